// The image object: lifetime, the one-block bitmap, settings, palette, pixel and alpha access.
#include "image/KvImage.h"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>

#include "image/CheckedSize.h"
#include "image/KvFile.h"

namespace {

// Rounds a requested depth up to one the bitmap can store: 2 becomes 4, 5 becomes 8, and 16 or 32
// become 24. A request of 0 gives 1.
uint32_t RoundDepth(uint32_t bitsPerPixel)
{
    if (bitsPerPixel <= 1) return 1;
    if (bitsPerPixel <= 4) return 4;
    if (bitsPerPixel <= 8) return 8;
    return 24;
}

// Resolutions come from files; one near the top of the int32 range must not overflow.
int32_t PelsPerMeter(int32_t dpi)
{
    // Rounds to the nearest integer: 96 dpi gives 3779.53, plus 0.5 and floored 3780; 72 dpi gives
    // 2835. The range test is made on the double, because converting an out-of-range double to
    // int32_t is undefined. There is no lower bound here, as both setters replace zero and
    // negative values with 96 first.
    const double pels = std::floor(dpi * 39.37007874015748 + 0.5);
    return pels >= 2147483647.0 ? INT32_MAX : static_cast<int32_t>(pels);
}

// Pixel blocks of photos are tens of megabytes; with small pages, first touching them costs
// more than decoding into them. Ask for huge pages where the kernel gives them on request.
void* AllocatePixels(size_t size)
{
    // The block comes from malloc with its contents unset, and its owner releases it with
    // std::free.
    void* block = std::malloc(size);
    constexpr uintptr_t kHugePage = 2u << 20;
    if (block && size >= 2 * kHugePage) {
        // madvise needs a page-aligned start, so the range shrinks inwards to whole 2 MiB pages. A
        // 5 MiB block starting 1 MiB past a boundary is advised from 2 MiB to 6 MiB. The 4 MiB
        // threshold guarantees at least one whole page inside the block. The result is ignored,
        // since the block works just as well without the hint.
        const uintptr_t start = (reinterpret_cast<uintptr_t>(block) + kHugePage - 1) & ~(kHugePage - 1);
        const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + size) & ~(kHugePage - 1);
        if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
    }
    return block;
}

}  // namespace

KvImage::KvImage(uint32_t format)
{
    InitDefaults(format);
}

// A constructor cannot return Create's failure, so the caller has to check whether the image has
// pixels; the reason is in lastError.
KvImage::KvImage(uint32_t width, uint32_t height, uint32_t bitsPerPixel, uint32_t format)
{
    InitDefaults(format);
    Create(width, height, bitsPerPixel, format);
}

KvImage::KvImage(const KvImage& source, bool withPixels, bool withAlpha)
{
    // The defaults must come first: CopyFrom releases the old buffers and frames, and would
    // otherwise read uninitialised pointers and an uninitialised borrowedFrom.
    InitDefaults(source.info.format);
    CopyFrom(source, withPixels, withAlpha);
}

// On a view both calls refuse, so the buffers and frames stay with the image they were borrowed
// from.
KvImage::~KvImage()
{
    ReleaseFrames();
    Release();
}

// Overwrites the owning pointers without freeing them, so it belongs in constructors and not on an
// image that already holds buffers.
void KvImage::InitDefaults(uint32_t format)
{
    dib = nullptr;
    alpha = nullptr;
    frames = nullptr;
    metadata.reset();
    deep = nullptr;
    deepChannels = 0;
    deepRule = DeepReduction::kHighByte;
    deepParameter = 0;
    deepMaximum = 65535;
    std::memset(&header, 0, sizeof header);
    std::memset(&info, 0, sizeof info);
    info.format = format;
    info.quality = 90.0f;
    info.alphaMax = 255;
    info.transparentIndex = -1;
    info.littleEndianHost = true;
    // Must follow both memsets, which would wipe the resolution, and the reset of dib, which the
    // setters test before writing into the block.
    SetResolutionX(96);
    SetResolutionY(96);
}

// Allocates header, palette and rows as one block and returns its start, not the first pixel. The
// old picture is released before the arguments are checked, so a failed call loses it as well. A
// view is refused at once.
uint8_t* KvImage::Create(uint32_t width, uint32_t height, uint32_t bitsPerPixel, uint32_t format)
{
    if (!Release()) return nullptr;
    if (width == 0 || height == 0) {
        SetLastError("KvImage::Create : width and height must be greater than zero");
        return nullptr;
    }
    const uint32_t depth = RoundDepth(bitsPerPixel);
    // Exact arithmetic: width x height x depth takes up to 69 bits. The cap holds for the
    // pixel bits and for the rows as stored, padding included (a one-pixel-wide 1-bit picture
    // pads every bit to 4 bytes, so a tiny file could otherwise claim 32 times the cap).
    // Width and height above INT32_MAX cannot be described by the signed header fields.
    const std::optional<uint64_t> pixelBits = CheckedProduct(width, height, depth);
    // Rows are padded to 4 bytes: 10 pixels at 24 bits are 240 bits, and (240 + 31) / 32 * 4 gives
    // 32 bytes for 30 bytes of pixels.
    const std::optional<uint64_t> stride = CheckedRowBytes(width, depth, 4);
    const std::optional<uint64_t> imageSize = stride ? CheckedProduct(*stride, height) : std::nullopt;
    if (width > INT32_MAX || height > INT32_MAX || !pixelBits || *pixelBits / 8 > limits::ImageBytes() || !imageSize ||
        *imageSize > limits::ImageBytes()) {
        SetLastError("KVIMAGE_MAX_MEMORY exceeded");
        return nullptr;
    }

    // A biClrUsed of 0 is what marks a picture without a palette; the pixel accessors test it
    // rather than the depth. Depths 1, 4 and 8 give 2, 16 and 256 entries.
    header.biClrUsed = depth == 24 ? 0 : (1u << depth);
    info.rowStride = static_cast<uint32_t>(*stride);
    info.format = format;
    header.biSize = 40;
    header.biWidth = static_cast<int32_t>(width);
    header.biHeight = static_cast<int32_t>(height);
    header.biPlanes = 1;
    header.biBitCount = static_cast<uint16_t>(depth);
    header.biCompression = 0;
    header.biSizeImage = static_cast<uint32_t>(*imageSize);

    dib = static_cast<uint8_t*>(AllocatePixels(static_cast<size_t>(DibSize())));
    if (!dib) {
        SetLastError("KvImage::Create can't allocate memory");
        return nullptr;
    }
    // The palette starts out black. The pixels themselves are left unset, so whoever calls Create
    // has to write each row or call Fill.
    std::memset(dib + 40, 0, PaletteBytes());
    // The block carries its own copy of the header. Later changes to the member do not reach it by
    // themselves, which is why the resolution setters write to both.
    std::memcpy(dib, &header, 40);
    info.pixels = dib + 40 + PaletteBytes();
    info.nearestCacheValid = false;
    // Decoders fill the pixels of each row, not the padding after them; zeroed padding keeps
    // every writer that copies whole rows from writing leftover heap bytes. The last byte of a
    // row that ends inside it is zeroed too: libpng keeps the bits after the row's last pixel
    // as it finds them.
    const size_t usedBytes = static_cast<size_t>(uint64_t{width} * depth / 8);
    if (usedBytes < info.rowStride && info.rowStride <= 64) {
        // Rows of a few bytes (a tall, thin picture) are cleared whole in one step: a step a row
        // would cost a call for every few bytes.
        std::memset(info.pixels, 0, static_cast<size_t>(info.rowStride) * height);
    } else if (usedBytes < info.rowStride) {
        uint8_t* row = info.pixels;
        // A 1-bit row of 1001 pixels has 125 whole bytes and a stride of 128. Bytes 125 to 127 are
        // cleared, and byte 125 is the one that holds the last pixel.
        for (uint32_t y = 0; y < height; ++y, row += info.rowStride) std::memset(row + usedBytes, 0, info.rowStride - usedBytes);
    }
    return dib;
}

// Frees the pixel block, the alpha plane and the deep samples, but keeps header, settings,
// metadata and frames. False means this is a view and nothing was touched; Create, CreateDeep and
// TakeOver give up on that answer.
bool KvImage::Release()
{
    if (info.borrowedFrom) return false;
    std::free(alpha);
    alpha = nullptr;
    std::free(dib);
    dib = nullptr;
    info.pixels = nullptr;
    std::free(deep);
    deep = nullptr;
    deepChannels = 0;
    return true;
}

bool KvImage::ReleaseFrames()
{
    if (info.borrowedFrom) return false;
    // Without a list the count is left alone, because a decoder may report a frame count and keep
    // no frames.
    if (!frames) return true;
    // The frames are objects from new, while the list holding them is freed with free, so whoever
    // builds the list must allocate it with malloc or a relative.
    for (int32_t i = 0; i < info.frameCount; ++i) delete frames[i];
    std::free(frames);
    frames = nullptr;
    info.frameCount = 0;
    return true;
}

void KvImage::CopyFrom(const KvImage& source, bool withPixels, bool withAlpha)
{
    // A copy of a view becomes a view too, so the buffers it points at must outlive both.
    if (source.info.borrowedFrom) {
        BorrowFrom(const_cast<KvImage*>(&source));
        return;
    }
    // Frames are never copied; drop our own list first so the copied count cannot describe it.
    ReleaseFrames();
    // Our own buffers are released by Create below; keep the pointers out of the copied record.
    const ImageInfo saved = info;
    info = source.info;
    // The source's pixel pointer leads into the source's block and must not stay here. Keeping our
    // own borrowedFrom lets the Release inside Create still recognise a view and refuse.
    info.pixels = saved.pixels;
    info.borrowedFrom = saved.borrowedFrom;
    header = source.header;
    metadata = source.metadata;
    // A deep picture holds its alpha as a channel among the samples, so withAlpha plays no part in
    // this branch.
    if (source.deep) {
        if (!CreateDeep(source.Width(), source.Height(), source.deepChannels, source.info.format)) return;
        // CreateDeep rewrites the size and colour fields and resets the reduction rule, so the
        // source's header and rule have to be put in place after it.
        header = source.header;
        deepRule = source.deepRule;
        deepParameter = source.deepParameter;
        deepMaximum = source.deepMaximum;
        if (withPixels) {
            std::memcpy(deep, source.deep, static_cast<size_t>(source.Width()) * source.Height() * deepChannels * 2);
        }
        return;
    }
    if (!Create(source.Width(), source.Height(), source.BitDepth(), source.info.format)) return;
    if (withPixels && source.dib) {
        // One copy brings header, palette and rows across, since both blocks have the same size
        // and depth.
        std::memcpy(dib, source.dib, static_cast<size_t>(DibSize()));
    } else if (source.dib) {
        // Without pixels the palette is still copied. The count of 256 is an upper bound that
        // SetPaletteEntries cuts to the real palette size.
        SetPaletteEntries(source.Palette(), 256);
    }
    if (withAlpha && source.alpha) {
        const size_t planeSize = static_cast<size_t>(Width()) * Height();
        auto* copy = static_cast<uint8_t*>(std::malloc(planeSize));
        // If the allocation fails, the copy goes without an alpha plane.
        if (copy) std::memcpy(copy, source.alpha, planeSize);
        std::free(alpha);
        alpha = copy;
    }
}

// The settings record only: metadata and pixels are findings about a picture, not settings,
// so a codec object handed the caller's settings starts without the caller's metadata.
void KvImage::CopySettings(const KvImage& source)
{
    // The record also holds the pixel pointer and stride, so it is not replaced once this image
    // has a block they describe.
    if (!dib) info = source.info;
}

// Moves the picture instead of copying it: the pointers change hands and the source is emptied, so
// its destructor has nothing of ours to free. The whole settings record comes along, including
// lastError and the damage note. Returns false, with both images unchanged, when this one is a
// view.
bool KvImage::TakeOver(KvImage& source, bool takeFrames)
{
    if (!Release()) return false;
    if (takeFrames) ReleaseFrames();
    header = source.header;
    const int32_t ownFrameCount = info.frameCount;
    info = source.info;
    dib = source.dib;
    alpha = source.alpha;
    deep = source.deep;
    deepChannels = source.deepChannels;
    deepRule = source.deepRule;
    deepParameter = source.deepParameter;
    deepMaximum = source.deepMaximum;
    metadata = std::move(source.metadata);
    std::memset(&source.header, 0, sizeof source.header);
    std::memset(&source.info, 0, sizeof source.info);
    source.dib = nullptr;
    source.alpha = nullptr;
    source.deep = nullptr;
    source.deepChannels = 0;
    source.metadata.reset();
    if (takeFrames) {
        frames = source.frames;
        source.frames = nullptr;
    } else {
        // Without frames both images keep their own lists, and the counts that describe them.
        source.info.frameCount = info.frameCount;
        info.frameCount = ownFrameCount;
    }
    return true;
}

// Makes this image a view that shares the source's buffers and frames without owning them, as
// Encode does for its codec object. The pointers are overwritten without being freed, so call it
// on an object that has no buffers of its own, and keep the source alive while the view is in use.
void KvImage::BorrowFrom(KvImage* source)
{
    if (!source) return;
    header = source->header;
    info = source->info;
    dib = source->dib;
    alpha = source->alpha;
    frames = source->frames;
    deep = source->deep;
    deepChannels = source->deepChannels;
    deepRule = source->deepRule;
    deepParameter = source->deepParameter;
    deepMaximum = source->deepMaximum;
    metadata = source->metadata;
    // Must come after the record is copied, which would overwrite it. This mark is what makes
    // Release and ReleaseFrames refuse.
    info.borrowedFrom = source;
}

// --- metadata ---

bool KvMetadata::Empty() const
{
    for (const std::vector<uint8_t>& blob : blobs)
        if (!blob.empty()) return false;
    // orientationApplied needs no test, because SetOrientation sets it only together with a
    // nonzero orientation.
    return orientation == 0;
}

const KvMetadata& KvImage::Metadata() const
{
    // Images without metadata share this one empty record, so callers get a valid reference and
    // need no null test.
    static const KvMetadata kNone;
    return metadata ? *metadata : kNone;
}

void KvImage::ShareMetadata(std::shared_ptr<const KvMetadata> record)
{
    metadata = std::move(record);
    // The frames are given the same record, so the picture and its frames agree. A view stops
    // here, since its frames belong to the image it borrows from.
    if (!frames || info.borrowedFrom) return;
    for (int32_t i = 0; i < info.frameCount; ++i)
        if (frames[i] && frames[i] != this) frames[i]->metadata = metadata;
}

namespace {

// Limits apply to one blob at a time: the XMP packet and its extension may each reach kXmpBytes.
// The default serves the ICC profile, as the caller has already rejected kinds out of range.
uint64_t MetadataLimit(KvMetadata::Kind kind)
{
    switch (kind) {
    case KvMetadata::kExif: return limits::kExifBytes;
    case KvMetadata::kXmp:
    case KvMetadata::kXmpExtension: return limits::kXmpBytes;
    case KvMetadata::kIptc: return limits::kIptcBytes;
    default: return limits::kIccBytes;
    }
}

}  // namespace

bool KvImage::SetMetadataBlob(KvMetadata::Kind kind, const uint8_t* data, size_t size)
{
    // Size 0 is allowed even with null data and empties the blob of that kind.
    if (kind < 0 || kind >= KvMetadata::kKinds || (size != 0 && !data) || size > MetadataLimit(kind)) return false;
    // The record may be shared with other images: a changed one is a new record.
    try {
        // Working on a copy also means that a failed allocation leaves the existing record as it
        // was.
        auto record = metadata ? std::make_shared<KvMetadata>(*metadata) : std::make_shared<KvMetadata>();
        record->blobs[kind].assign(data, data + size);
        ShareMetadata(std::move(record));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void KvImage::SetOrientation(uint16_t orientation, bool applied)
{
    try {
        auto record = metadata ? std::make_shared<KvMetadata>(*metadata) : std::make_shared<KvMetadata>();
        // Values outside 1 to 8 are stored as 0, and applied is then dropped too: 9 with applied
        // set becomes 0 and false. If memory runs out, the former orientation stays.
        record->orientation = orientation >= 1 && orientation <= 8 ? orientation : 0;
        record->orientationApplied = applied && record->orientation != 0;
        ShareMetadata(std::move(record));
    } catch (const std::bad_alloc&) {
    }
}

// --- deep pictures ---

uint16_t* KvImage::DeepRow(uint32_t topRow) const
{
    if (!deep || topRow >= Height()) return nullptr;
    // The offset counts 16-bit samples and there is no row padding: row 2 of a picture 100 wide
    // with 4 channels starts at sample 800.
    return deep + static_cast<size_t>(topRow) * Width() * deepChannels;
}

uint16_t* KvImage::CreateDeep(uint32_t width, uint32_t height, uint32_t channels, uint32_t format)
{
    if (!Release()) return nullptr;
    if (width == 0 || height == 0) {
        SetLastError("KvImage::Create : width and height must be greater than zero");
        return nullptr;
    }
    if (channels < 1 || channels > 4) return nullptr;
    // Two bytes a sample: 4000 x 3000 pixels with 4 channels take 96,000,000 bytes.
    const std::optional<uint64_t> bytes = CheckedProduct(width, height, uint64_t{channels} * 2);
    if (width > INT32_MAX || height > INT32_MAX || !bytes || *bytes > limits::DeepImageBytes()) {
        SetLastError("KVIMAGE_MAX_MEMORY exceeded");
        return nullptr;
    }
    deep = static_cast<uint16_t*>(AllocatePixels(static_cast<size_t>(*bytes)));
    if (!deep) {
        SetLastError("KvImage::Create can't allocate memory");
        return nullptr;
    }
    deepChannels = channels;
    deepRule = DeepReduction::kHighByte;
    deepParameter = 0;
    deepMaximum = 65535;
    // The header describes the 8-bit view: grey 8 bits, colour 24; no block backs it.
    const uint32_t viewDepth = channels <= 2 ? 8 : 24;
    header.biSize = 40;
    header.biWidth = static_cast<int32_t>(width);
    header.biHeight = static_cast<int32_t>(height);
    header.biPlanes = 1;
    header.biBitCount = static_cast<uint16_t>(viewDepth);
    header.biCompression = 0;
    // This announces 256 colours although there is no palette in memory, so code reaching for the
    // palette has to test dib first, as Palette does.
    header.biClrUsed = viewDepth == 8 ? 256 : 0;
    const uint64_t stride = (uint64_t{width} * viewDepth + 31) / 32 * 4;
    // Stride and size only describe the 8-bit view here and do not size the allocation, so a value
    // too large for the field is capped instead of refused.
    info.rowStride = static_cast<uint32_t>(std::min<uint64_t>(stride, UINT32_MAX));
    header.biSizeImage = static_cast<uint32_t>(std::min<uint64_t>(stride * height, UINT32_MAX));
    info.format = format;
    info.pixels = nullptr;
    return deep;
}

// Call this after CreateDeep, which sets the rule back to the high byte. A maximum of 0 or above
// 65535 is stored as 65535.
void KvImage::SetDeepReduction(DeepReduction rule, uint32_t parameter, uint32_t maximum)
{
    deepRule = rule;
    deepParameter = parameter;
    deepMaximum = maximum == 0 || maximum > 65535 ? 65535 : maximum;
}

// True means the picture is deep and the operation must stop; the error text is already set by
// then.
bool KvImage::RefuseDeep(const char* operation)
{
    if (!deep) return false;
    char text[256];
    std::snprintf(text, sizeof text, "%s needs a picture of 8-bit samples", operation);
    SetLastError(text);
    return true;
}

namespace {

// One row of 16-bit samples brought to 8 bits by the picture's rule.
void ReduceSamples(const uint16_t* in, uint8_t* out, size_t count, DeepReduction rule, uint32_t parameter)
{
    switch (rule) {
    case DeepReduction::kHighByte:
        for (size_t i = 0; i < count; ++i) out[i] = static_cast<uint8_t>(in[i] >> 8);
        break;
    case DeepReduction::kShift: {
        // The result keeps its low 8 bits, so the shift has to be the sample depth less 8: 12-bit
        // samples need 4, and 4095 >> 4 is 255. The cap at 16 keeps the shift below the 32 bits of
        // the operand, beyond which it is undefined.
        const uint32_t shift = std::min<uint32_t>(parameter, 16);
        for (size_t i = 0; i < count; ++i) out[i] = static_cast<uint8_t>(uint32_t{in[i]} >> shift);
        break;
    }
    case DeepReduction::kRound257:
        // Since 65535 is 255 x 257, this rounds to the nearest 8-bit value: 128 gives 0, 129 gives
        // 1 and 65535 gives 255.
        for (size_t i = 0; i < count; ++i) out[i] = static_cast<uint8_t>((uint32_t{in[i]} + 128) / 257);
        break;
    case DeepReduction::kMaxval: {
        const uint32_t maxval = parameter == 0 ? 65535 : parameter;
        for (size_t i = 0; i < count; ++i) {
            // Samples above maxval count as maxval, so the result stays within 255. With maxval
            // 1023, a sample of 512 gives (130560 + 511) / 1023 = 128.
            const uint32_t value = std::min<uint32_t>(in[i], maxval);
            out[i] = static_cast<uint8_t>((value * 255u + maxval / 2) / maxval);
        }
        break;
    }
    }
}

}  // namespace

bool KvImage::EightBitView(KvImage& view) const
{
    // Writing the view into the picture itself would release the samples it is made from.
    if (&view == this) return false;
    if (!deep) {
        view.CopyFrom(*this);
        // CopyFrom returns nothing, so a failed copy shows in the view lacking pixels that the
        // source has.
        return view.HasPixels() == HasPixels();
    }
    if (!view.Release()) return false;
    view.ReleaseFrames();
    const ImageInfo saved = view.info;
    view.info = info;
    view.info.pixels = saved.pixels;
    view.info.borrowedFrom = saved.borrowedFrom;
    view.info.frameCount = 0;
    view.header = header;
    view.metadata = metadata;
    const uint32_t width = Width();
    const uint32_t height = Height();
    const bool grey = deepChannels <= 2;
    const bool withAlpha = deepChannels == 2 || deepChannels == 4;
    if (!view.Create(width, height, grey ? 8 : 24, info.format)) return false;
    // The reduced samples are stored as palette indices, so the palette must map each index to the
    // grey of the same value.
    if (grey) view.MakeGreyRamp();
    if (withAlpha && !view.CreateAlpha()) {
        view.SetLastError("KvImage::Create can't allocate memory");
        return false;
    }
    const size_t samples = size_t{width} * deepChannels;
    std::unique_ptr<uint8_t[]> narrow(new (std::nothrow) uint8_t[samples]);
    if (!narrow) {
        view.SetLastError("KvImage::Create can't allocate memory");
        return false;
    }
    for (uint32_t top = 0; top < height; ++top) {
        // Turns the picture over, because deep rows run from the top and bitmap rows from the
        // bottom: with height 4, top 0 goes to row 3.
        const uint32_t row = height - 1 - top;
        ReduceSamples(DeepRow(top), narrow.get(), samples, deepRule, deepParameter);
        uint8_t* target = view.RowPointer(row);
        uint8_t* alphaRow = withAlpha ? view.alpha + static_cast<size_t>(row) * width : nullptr;
        const uint8_t* in = narrow.get();
        switch (deepChannels) {
        case 1: std::memcpy(target, in, width); break;
        case 2:
            for (uint32_t x = 0; x < width; ++x, in += 2) {
                target[x] = in[0];
                alphaRow[x] = in[1];
            }
            break;
        // Covers 3 and 4 channels. Deep samples are in red, green, blue order and the bitmap
        // stores blue first, so the outer two are swapped.
        default:
            for (uint32_t x = 0; x < width; ++x, in += deepChannels, target += 3) {
                target[0] = in[2];
                target[1] = in[1];
                target[2] = in[0];
                if (alphaRow) alphaRow[x] = in[3];
            }
            break;
        }
    }
    return true;
}

void KvImage::Fill(uint8_t value)
{
    if (!dib) return;
    // The value is one pixel's index and is repeated across the byte: at 1 bit a nonzero value
    // gives 0xFF, at 4 bits 10 gives 10 x 17 = 0xAA. At 24 bits it goes into all three colour
    // bytes.
    if (header.biBitCount == 1) value = value ? 0xFF : 0;
    else if (header.biBitCount == 4) value = static_cast<uint8_t>((value & 15) * 17);
    std::memset(info.pixels, value, header.biSizeImage);
}

void KvImage::NoteDamage(const char* text)
{
    // The first note is kept and later ones are ignored, whereas SetLastError keeps the latest
    // text. RunInnerDecode clears the note so that an inner decode starts with its own.
    if (!text || !*text || info.damage[0]) return;
    std::snprintf(info.damage, sizeof info.damage, "%s", text);
}

void KvImage::SetLastError(const char* text)
{
    if (!text || !*text) return;
    std::strncpy(info.lastError, text, sizeof info.lastError - 1);
    // strncpy leaves out the terminator when the text fills the buffer.
    info.lastError[sizeof info.lastError - 1] = '\0';
}

uint8_t* KvImage::RowPointer(uint32_t row) const
{
    if (!dib) return nullptr;
    uint32_t headerSize;
    std::memcpy(&headerSize, dib, 4);
    uint8_t* start = dib + headerSize + PaletteBytes();
    if (row == 0) return start;
    if (row >= Height()) return nullptr;
    return start + static_cast<size_t>(row) * info.rowStride;
}

void KvImage::SetImportantColors(uint32_t count)
{
    info.nearestCacheValid = false;  // the count limits the nearest-colour search
    // In a bitmap header 0 means that all colours are important. Other counts are limited to what
    // the depth can hold, and a 24-bit picture keeps its old value.
    if (count == 0 || count > 256) {
        header.biClrImportant = 0;
        return;
    }
    switch (header.biBitCount) {
    case 1: header.biClrImportant = count < 2 ? count : 2; break;
    case 4: header.biClrImportant = count < 16 ? count : 16; break;
    case 8: header.biClrImportant = count; break;
    default: break;
    }
}

bool KvImage::SetFormat(uint32_t format)
{
    // FormatIndex gives 0 for an id without an option slot. Such an id, 16 among them, is stored
    // as 0 and the call returns false.
    if (FormatIndex(format) != 0) {
        info.format = format;
        return true;
    }
    info.format = 0;
    return false;
}

void KvImage::SetTransparentIndex(int32_t index)
{
    // Negative means no transparency and passes through; without the signed cast, -1 would compare
    // as a huge number. An index past the palette becomes 0. At 24 bits there are no entries, so
    // any index from 0 up ends as 0 and merely switches transparentColor on.
    info.transparentIndex = index < static_cast<int32_t>(header.biClrUsed) ? index : 0;
}

void KvImage::SetTransparentColor(RGBQUAD color)
{
    color.rgbReserved = 0;
    info.transparentColor = color;
}

RGBQUAD KvImage::TransparentColor() const
{
    if (header.biBitCount < 24 && info.transparentIndex >= 0)
        return PaletteEntry(static_cast<uint32_t>(info.transparentIndex));
    return info.transparentColor;
}

void KvImage::SetResolutionX(int32_t dpi)
{
    if (dpi <= 0) dpi = 96;
    info.dpiX = dpi;
    header.biXPelsPerMeter = PelsPerMeter(dpi);
    // Keeps the header copy inside the block in step with the member.
    if (dib) std::memcpy(dib + offsetof(BITMAPINFOHEADER, biXPelsPerMeter), &header.biXPelsPerMeter, 4);
}

void KvImage::SetResolutionY(int32_t dpi)
{
    if (dpi <= 0) dpi = 96;
    info.dpiY = dpi;
    header.biYPelsPerMeter = PelsPerMeter(dpi);
    if (dib) std::memcpy(dib + offsetof(BITMAPINFOHEADER, biYPelsPerMeter), &header.biYPelsPerMeter, 4);
}

uint32_t KvImage::OptionFor(uint32_t format) const
{
    uint32_t slot = FormatIndex(format);
    // An id without a slot of its own falls back to the image's format: asking for format 0 on a
    // PNG reads slot 4. SetOptionFor picks the slot the same way, so a value is read back from
    // where it was written.
    if (slot == 0) slot = FormatIndex(info.format);
    return info.codecOptions[slot];
}

bool KvImage::SetOptionFor(uint32_t value, uint32_t format)
{
    uint32_t slot = FormatIndex(format);
    if (slot == 0) slot = FormatIndex(info.format);
    info.codecOptions[slot] = value;
    return true;
}

// True means the encoder must stop and the reason is in lastError. A deep picture passes only when
// the encoder says it takes one.
bool KvImage::EncodeBlocked(KvFile* stream, bool takesDeep)
{
    if (!stream) {
        SetLastError("null file handler");
        return true;
    }
    if (deep && takesDeep) return false;
    // A deep picture has no DIB for an 8-bit writer to read; it writes the EightBitView.
    if (RefuseDeep("This encoder")) return true;
    if (!dib) {
        SetLastError("null image!!!");
        return true;
    }
    return false;
}

// --- palette ---

RGBQUAD* KvImage::Palette() const
{
    // The dib test matters for deep pictures, whose header may name 256 colours with no block
    // behind it.
    if (!dib || header.biClrUsed == 0) return nullptr;
    return reinterpret_cast<RGBQUAD*>(dib + 40);
}

RGBQUAD KvImage::PaletteEntry(uint32_t index) const
{
    RGBQUAD* palette = Palette();
    if (!palette || index >= header.biClrUsed) return RGBQUAD{0, 0, 0, 0};
    return palette[index];
}

bool KvImage::PaletteEntryRgb(uint32_t index, uint8_t* red, uint8_t* green, uint8_t* blue) const
{
    RGBQUAD* palette = Palette();
    if (!palette) return false;
    if (index >= header.biClrUsed) index = 0;  // callers pass valid indices; never read outside
    *red = palette[index].rgbRed;
    *green = palette[index].rgbGreen;
    *blue = palette[index].rgbBlue;
    return true;
}

void KvImage::SetPaletteEntry(uint32_t index, uint8_t red, uint8_t green, uint8_t blue, uint8_t alphaValue)
{
    SetPaletteEntry(index, RGBQUAD{blue, green, red, alphaValue});
}

void KvImage::SetPaletteEntry(uint32_t index, RGBQUAD color)
{
    RGBQUAD* palette = Palette();
    if (!palette || index >= header.biClrUsed) return;
    palette[index] = color;
    // Cached nearest-colour results depend on the palette, so each palette setter here clears the
    // flag. Code that writes through the pointer from Palette has to do so itself.
    info.nearestCacheValid = false;
}

void KvImage::SetPaletteChannels(uint32_t count, const uint8_t* red, const uint8_t* green, const uint8_t* blue)
{
    RGBQUAD* palette = Palette();
    if (!palette || !red) return;
    // Missing channels repeat the one before, so red alone makes a grey palette. The reserved byte
    // of each entry is left as it was.
    if (!green) green = red;
    if (!blue) blue = green;
    const uint32_t n = count < header.biClrUsed ? count : header.biClrUsed;
    for (uint32_t i = 0; i < n; ++i) {
        palette[i].rgbRed = red[i];
        palette[i].rgbGreen = green[i];
        palette[i].rgbBlue = blue[i];
    }
    info.nearestCacheValid = false;
}

void KvImage::SetPaletteRgb(const uint8_t* triples, uint32_t count)
{
    RGBQUAD* palette = Palette();
    if (!palette || !triples) return;
    const uint32_t n = count < header.biClrUsed ? count : header.biClrUsed;
    for (uint32_t i = 0; i < n; ++i) {
        palette[i].rgbRed = triples[3 * i];
        palette[i].rgbGreen = triples[3 * i + 1];
        palette[i].rgbBlue = triples[3 * i + 2];
    }
    info.nearestCacheValid = false;
}

void KvImage::SetPaletteEntries(const RGBQUAD* entries, uint32_t count)
{
    RGBQUAD* palette = Palette();
    if (!palette || !entries) return;
    // Computed in 64 bits so that a large count cannot wrap before it is limited to the palette's
    // size.
    const uint64_t bytes = static_cast<uint64_t>(count) * 4;
    std::memcpy(palette, entries, static_cast<size_t>(bytes < PaletteBytes() ? bytes : PaletteBytes()));
    info.nearestCacheValid = false;
}

// --- pixels ---

uint8_t KvImage::IndexAt(int32_t x, int32_t y) const
{
    if (!dib || header.biClrUsed == 0) return 0;
    if (!Contains(x, y)) {
        // A point outside the picture reads as the transparent index when there is one, and as the
        // first stored byte otherwise.
        if (info.transparentIndex >= 0) return static_cast<uint8_t>(info.transparentIndex);
        return *info.pixels;
    }
    return IndexAtUnchecked(x, y);
}

uint8_t KvImage::IndexAtUnchecked(int32_t x, int32_t y) const
{
    // The caller guarantees that the point is inside and that pixels exist. The leftmost pixel
    // sits in the highest bits: at 4 bits x = 5 is the low half of byte 2, and at 1 bit x = 10 is
    // bit 5 of byte 1.
    const uint8_t* row = info.pixels + static_cast<size_t>(y) * info.rowStride;
    switch (header.biBitCount) {
    case 8: return row[x];
    case 4: {
        const uint8_t byte = row[x >> 1];
        return (x & 1) ? (byte & 0x0F) : (byte >> 4);
    }
    case 1: return (row[x >> 3] >> (7 - (x & 7))) & 1;
    default: return 0;
    }
}

RGBQUAD KvImage::ColorAt(int32_t x, int32_t y, bool withAlpha) const
{
    if (dib && Contains(x, y)) {
        RGBQUAD color;
        if (header.biClrUsed) {
            color = Palette()[IndexAtUnchecked(x, y)];
        } else {
            const uint8_t* p = info.pixels + static_cast<size_t>(y) * info.rowStride + 3 * static_cast<size_t>(x);
            color = RGBQUAD{p[0], p[1], p[2], info.transparentColor.rgbReserved};
        }
        if (withAlpha && alpha) color.rgbReserved = AlphaAtUnchecked(x, y);
        return color;
    }
    if (info.transparentIndex >= 0) {
        if (header.biBitCount < 24) return PaletteEntry(static_cast<uint32_t>(info.transparentIndex));
        return info.transparentColor;
    }
    // Outside the picture with no transparency, the first stored pixel stands in. The recursion
    // ends after one step, because Create refuses empty sizes and (0, 0) is therefore inside.
    if (dib) return ColorAt(0, 0, true);
    return info.transparentColor;
}

RGBQUAD KvImage::ColorAtUnchecked(int32_t x, int32_t y, bool withAlpha) const
{
    RGBQUAD color;
    if (header.biClrUsed) {
        color = Palette()[IndexAtUnchecked(x, y)];
    } else {
        const uint8_t* p = info.pixels + static_cast<size_t>(y) * info.rowStride + 3 * static_cast<size_t>(x);
        // The reserved byte is 0 here, while ColorAt takes it from the transparent colour.
        color = RGBQUAD{p[0], p[1], p[2], 0};
    }
    if (withAlpha && alpha) color.rgbReserved = AlphaAtUnchecked(x, y);
    return color;
}

void KvImage::PutIndex(int32_t x, int32_t y, uint8_t index)
{
    if (!dib || header.biClrUsed == 0 || !Contains(x, y)) return;
    PutIndexUnchecked(x, y, index);
}

void KvImage::PutIndexUnchecked(int32_t x, int32_t y, uint8_t index)
{
    uint8_t* row = info.pixels + static_cast<size_t>(y) * info.rowStride;
    switch (header.biBitCount) {
    case 8: row[x] = index; break;
    case 4: {
        uint8_t& byte = row[x >> 1];
        // The neighbour sharing the byte must survive: writing 3 into 0xAB gives 0xA3 at an odd x
        // and 0x3B at an even one. Bits of the index beyond the depth are dropped.
        if (x & 1) byte = static_cast<uint8_t>((byte & 0xF0) | (index & 0x0F));
        else byte = static_cast<uint8_t>((byte & 0x0F) | ((index & 0x0F) << 4));
        break;
    }
    case 1: {
        uint8_t& byte = row[x >> 3];
        const uint8_t mask = static_cast<uint8_t>(0x80 >> (x & 7));
        byte = (index & 1) ? static_cast<uint8_t>(byte | mask) : static_cast<uint8_t>(byte & ~mask);
        break;
    }
    default: break;
    }
}

void KvImage::PutColor(int32_t x, int32_t y, RGBQUAD color, bool withAlpha)
{
    if (!dib || !Contains(x, y)) return;
    PutColorUnchecked(x, y, color, withAlpha);
}

void KvImage::PutColorUnchecked(int32_t x, int32_t y, RGBQUAD color, bool withAlpha)
{
    if (header.biClrUsed) {
        // A palette picture cannot take a new colour, so the closest existing entry is written and
        // the colour read back may differ.
        PutIndexUnchecked(x, y, NearestPaletteIndex(color));
    } else {
        uint8_t* p = info.pixels + static_cast<size_t>(y) * info.rowStride + 3 * static_cast<size_t>(x);
        p[0] = color.rgbBlue;
        p[1] = color.rgbGreen;
        p[2] = color.rgbRed;
    }
    // PutAlpha checks the plane itself, so this does nothing on a picture without alpha.
    if (withAlpha) PutAlpha(x, y, color.rgbReserved);
}

void KvImage::PutColorRef(int32_t x, int32_t y, uint32_t colorRef)
{
    PutColor(x, y, ColorRefToEntry(colorRef), false);
}

uint8_t* KvImage::PixelPointer24(int32_t x, int32_t y) const
{
    // Null for palette pictures and for deep ones, which have no pixel block. The coordinates are
    // not checked, so the caller must keep them inside.
    if (header.biClrUsed || !info.pixels) return nullptr;
    return info.pixels + static_cast<size_t>(y) * info.rowStride + 3 * static_cast<size_t>(x);
}

// --- alpha plane ---

bool KvImage::CreateAlpha()
{
    // A view cannot own a plane: one made here would never be freed.
    if (!alpha && info.borrowedFrom) return false;
    if (!alpha) {
        const size_t planeSize = static_cast<size_t>(Width()) * Height();
        if (planeSize == 0) return false;
        alpha = static_cast<uint8_t*>(AllocatePixels(planeSize));
        // A new plane starts fully opaque, so adding one does not change how the picture looks. An
        // existing plane is kept with its values.
        if (alpha) std::memset(alpha, 255, planeSize);
    }
    return alpha != nullptr;
}

void KvImage::DropAlpha()
{
    if (info.borrowedFrom) {
        alpha = nullptr;  // a view owns nothing; it only stops seeing the plane
        return;
    }
    std::free(alpha);
    alpha = nullptr;
}

void KvImage::PutAlpha(int32_t x, int32_t y, uint8_t value)
{
    // Alpha rows have no padding, unlike pixel rows: with width 10, the point (3, 2) is byte 23.
    if (alpha && Contains(x, y)) alpha[static_cast<size_t>(y) * Width() + static_cast<uint32_t>(x)] = value;
}

uint8_t KvImage::AlphaAt(int32_t x, int32_t y) const
{
    // 0 is also the answer when there is no plane, so callers must test for a plane before reading
    // 0 as transparent.
    if (!alpha || !Contains(x, y)) return 0;
    return AlphaAtUnchecked(x, y);
}

uint8_t* KvImage::AlphaPointer(int32_t x, int32_t y) const
{
    if (!alpha || !Contains(x, y)) return nullptr;
    // Rows follow each other directly, so the pointer can be walked across row ends up to the end
    // of the plane.
    return alpha + static_cast<size_t>(y) * Width() + static_cast<uint32_t>(x);
}
