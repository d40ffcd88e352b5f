// Whole-image pixel operations of KvImage: colour matching against the palette, grey ramps,
// red/blue byte order, alpha-plane utilities and the transforms decoders apply when a file
// stores its rows or orientation differently (flip, mirror, quarter turns, inversion, depth
// increase). Inner loops work on raw rows; the checked accessors are for single pixels.
#include <algorithm>
#include <cstring>

#include "image/KvImage.h"

namespace {

// One plane of packed pixels as the transforms see it: rows bottom-up, stride bytes apart.
struct Plane {
    uint8_t* base;
    size_t stride;
};

template <uint32_t Depth>
inline uint8_t ReadIndex(const uint8_t* row, uint32_t x)
{
    if constexpr (Depth == 8) {
        return row[x];
    } else if constexpr (Depth == 4) {
        const uint8_t packed = row[x >> 1];
        return (x & 1) ? (packed & 0x0F) : (packed >> 4);
    } else {
        return (row[x >> 3] >> (7 - (x & 7))) & 1;
    }
}

// Writes into a nibble or bit keep the other pixels of the byte.
template <uint32_t Depth>
inline void WriteIndex(uint8_t* row, uint32_t x, uint8_t index)
{
    if constexpr (Depth == 8) {
        row[x] = index;
    } else if constexpr (Depth == 4) {
        uint8_t& packed = row[x >> 1];
        packed = (x & 1) ? static_cast<uint8_t>((packed & 0xF0) | (index & 0x0F))
                         : static_cast<uint8_t>((packed & 0x0F) | (index << 4));
    } else {
        const uint8_t bit = static_cast<uint8_t>(0x80 >> (x & 7));
        uint8_t& packed = row[x >> 3];
        packed = (index & 1) ? (packed | bit) : (packed & ~bit);
    }
}

template <uint32_t Depth>
void ExchangeRowIndices(uint8_t* row, uint32_t width, uint8_t a, uint8_t b)
{
    for (uint32_t x = 0; x < width; ++x) {
        const uint8_t index = ReadIndex<Depth>(row, x);
        if (index == a)
            WriteIndex<Depth>(row, x, b);
        else if (index == b)
            WriteIndex<Depth>(row, x, a);
    }
}

template <uint32_t Depth>
void MirrorIndexRow(const uint8_t* source, uint8_t* target, uint32_t width)
{
    for (uint32_t x = 0; x < width; ++x)
        WriteIndex<Depth>(target, x, ReadIndex<Depth>(source, width - 1 - x));
}

template <uint32_t FromDepth, uint32_t ToDepth>
void WidenIndexRow(const uint8_t* source, uint8_t* target, uint32_t width)
{
    for (uint32_t x = 0; x < width; ++x)
        WriteIndex<ToDepth>(target, x, ReadIndex<FromDepth>(source, x));
}

// Quarter turn of one plane, visiting the target in square tiles so that the source is read
// in a small block too instead of striding down whole columns. Bytes is the pixel size for
// byte-aligned planes (1 for 8-bit and alpha, 3 for 24-bit); Depth 1 and 4 move indices and
// expect a target cleared to 0.
constexpr uint32_t kTile = 64;

template <uint32_t Depth, uint32_t Bytes>
void RotatePlane(const Plane& source, uint32_t oldWidth, uint32_t oldHeight, const Plane& target,
                 bool clockwise)
{
    const uint32_t newWidth = oldHeight;
    const uint32_t newHeight = oldWidth;
    for (uint32_t tileY = 0; tileY < newHeight; tileY += kTile) {
        const uint32_t endY = std::min(newHeight, tileY + kTile);
        for (uint32_t tileX = 0; tileX < newWidth; tileX += kTile) {
            const uint32_t endX = std::min(newWidth, tileX + kTile);
            for (uint32_t y = tileY; y < endY; ++y) {
                // counter-clockwise: new (x, y) = old (y, H - 1 - x); clockwise: old (W - 1 - y, x)
                const uint32_t sourceX = clockwise ? oldWidth - 1 - y : y;
                const uint32_t firstSourceRow = clockwise ? tileX : oldHeight - 1 - tileX;
                const ptrdiff_t step = clockwise ? static_cast<ptrdiff_t>(source.stride)
                                                 : -static_cast<ptrdiff_t>(source.stride);
                const uint8_t* sourceRow = source.base + firstSourceRow * source.stride;
                uint8_t* targetRow = target.base + y * target.stride;
                // The source pointer steps only between pixels: one step past the last row
                // would point before the plane.
                if constexpr (Depth == 24 || Depth == 8) {
                    const uint8_t* from = sourceRow + static_cast<size_t>(sourceX) * Bytes;
                    uint8_t* to = targetRow + static_cast<size_t>(tileX) * Bytes;
                    for (uint32_t x = tileX;;) {
                        for (uint32_t k = 0; k < Bytes; ++k)
                            to[k] = from[k];
                        if (++x == endX)
                            break;
                        to += Bytes;
                        from += step;
                    }
                } else {
                    for (uint32_t x = tileX;;) {
                        const uint8_t index = ReadIndex<Depth>(sourceRow, sourceX);
                        if constexpr (Depth == 1) {
                            if (index)
                                targetRow[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
                        } else {
                            targetRow[x >> 1] |= (x & 1) ? index : static_cast<uint8_t>(index << 4);
                        }
                        if (++x == endX)
                            break;
                        sourceRow += step;
                    }
                }
            }
        }
    }
}

// Row padding has no meaning, but leaving it as the allocator left it would make written
// files differ from run to run.
void ClearRowPadding(const Plane& plane, uint32_t usedBytes, uint32_t rows)
{
    if (usedBytes >= plane.stride)
        return;
    for (uint32_t y = 0; y < rows; ++y)
        std::memset(plane.base + y * plane.stride + usedBytes, 0, plane.stride - usedBytes);
}

uint32_t UsedRowBytes(uint32_t width, uint32_t depth)
{
    return static_cast<uint32_t>((static_cast<uint64_t>(width) * depth + 7) / 8);
}

// The transforms that build a new picture start from a fresh image carrying this one's
// settings. Its header starts from defaults, so the stored resolution is put back in step with
// the settings it inherited. A borrowed view hands its mark on with the settings, so creation
// is refused for one.
bool CreateLike(KvImage& fresh, const KvImage& image, uint32_t width, uint32_t height, uint32_t depth)
{
    fresh.CopySettings(image);
    if (!fresh.Create(width, height, depth, image.Format()))
        return false;
    // Settings do not carry metadata; the transformed picture is still the file's.
    fresh.ShareMetadata(image.MetadataRecord());
    fresh.SetResolutionX(image.ResolutionX());
    fresh.SetResolutionY(image.ResolutionY());
    return true;
}

bool Rotate(KvImage& image, KvImage* target, bool clockwise)
{
    if (image.RefuseDeep(clockwise ? "RotateClockwise" : "RotateCounterClockwise"))
        return false;
    if (!image.HasPixels())
        return false;
    const uint32_t oldWidth = image.Width();
    const uint32_t oldHeight = image.Height();
    const uint32_t depth = image.BitDepth();

    KvImage rotated;
    if (!CreateLike(rotated, image, oldHeight, oldWidth, depth))
        return false;
    if (image.HasPalette())
        rotated.SetPaletteEntries(image.Palette(), 256);
    if (image.HasAlpha() && !rotated.CreateAlpha())
        return false;

    const Plane source{image.Info().pixels, image.RowStride()};
    const Plane turned{rotated.Info().pixels, rotated.RowStride()};
    switch (depth) {
    case 24:
        RotatePlane<24, 3>(source, oldWidth, oldHeight, turned, clockwise);
        ClearRowPadding(turned, UsedRowBytes(oldHeight, 24), oldWidth);
        break;
    case 8:
        RotatePlane<8, 1>(source, oldWidth, oldHeight, turned, clockwise);
        ClearRowPadding(turned, UsedRowBytes(oldHeight, 8), oldWidth);
        break;
    case 4:
        std::memset(turned.base, 0, rotated.ImageSize());
        RotatePlane<4, 0>(source, oldWidth, oldHeight, turned, clockwise);
        break;
    default:
        std::memset(turned.base, 0, rotated.ImageSize());
        RotatePlane<1, 0>(source, oldWidth, oldHeight, turned, clockwise);
        break;
    }
    if (image.HasAlpha()) {
        RotatePlane<8, 1>(Plane{image.AlphaPlane(), oldWidth}, oldWidth, oldHeight,
                          Plane{rotated.AlphaPlane(), oldHeight}, clockwise);
    }
    return (target ? target : &image)->TakeOver(rotated, true);
}

}  // namespace

// --- colour matching and palettes ---

uint8_t KvImage::NearestPaletteIndex(RGBQUAD color)
{
    if (!dib || !HasPalette())
        return 0;
    if (info.nearestCacheValid && info.nearestCacheColor == color)
        return info.nearestCacheIndex;
    info.nearestCacheColor = color;
    info.nearestCacheValid = true;

    // A count taken over from a file may exceed the palette; never search past its end.
    uint32_t count = ImportantColors() ? ImportantColors() : ColorCount();
    count = std::min(count, ColorCount());
    const RGBQUAD* palette = Palette();
    int32_t best = 200000;  // above 3 * 255^2, so entry 0 always wins over the start value
    uint8_t result = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const int32_t red = palette[i].rgbRed - color.rgbRed;
        const int32_t green = palette[i].rgbGreen - color.rgbGreen;
        const int32_t blue = palette[i].rgbBlue - color.rgbBlue;
        const int32_t distance = red * red + green * green + blue * blue;
        if (distance == 0) {
            result = static_cast<uint8_t>(i);
            break;
        }
        if (distance < best) {
            best = distance;
            result = static_cast<uint8_t>(i);
        }
    }
    info.nearestCacheIndex = result;
    return result;
}

void KvImage::MakeGreyRamp()
{
    RGBQUAD* palette = Palette();
    const uint32_t count = ColorCount();
    if (!palette || count < 2)
        return;
    const uint32_t step = 255 / (count - 1);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t grey = static_cast<uint8_t>(step * i);
        palette[i].rgbBlue = grey;
        palette[i].rgbGreen = grey;
        palette[i].rgbRed = grey;
    }
    info.nearestCacheValid = false;
}

bool KvImage::IsGreyRamp() const
{
    const RGBQUAD* palette = Palette();
    if (!palette)
        return false;
    for (uint32_t i = 0; i < ColorCount(); ++i) {
        if (palette[i].rgbBlue != i || palette[i].rgbGreen != i || palette[i].rgbRed != i)
            return false;
    }
    return true;
}

void KvImage::ExchangeIndices(uint8_t a, uint8_t b)
{
    // An index the palette does not have cannot occur in a pixel either; swapping with the
    // all-zero fallback entry would only wipe the other entry.
    if (!dib || !HasPalette() || a >= ColorCount() || b >= ColorCount() || a == b)
        return;
    const RGBQUAD first = PaletteEntry(a);
    SetPaletteEntry(a, PaletteEntry(b));
    SetPaletteEntry(b, first);

    const uint32_t width = Width();
    for (uint32_t y = 0; y < Height(); ++y) {
        uint8_t* row = info.pixels + static_cast<size_t>(y) * info.rowStride;
        switch (BitDepth()) {
        case 8: ExchangeRowIndices<8>(row, width, a, b); break;
        case 4: ExchangeRowIndices<4>(row, width, a, b); break;
        case 1: ExchangeRowIndices<1>(row, width, a, b); break;
        default: return;
        }
    }
}

bool KvImage::PaletteHasAlpha() const
{
    const RGBQUAD* palette = Palette();
    if (!palette)
        return false;
    for (uint32_t i = 0; i < ColorCount(); ++i) {
        if (palette[i].rgbReserved != 0)
            return true;
    }
    return false;
}

int KvImage::CompareLuminance(const RGBQUAD* a, const RGBQUAD* b)
{
    // Integer luma weights that add up to 1024, so white maps to exactly 255.
    const auto luminance = [](const RGBQUAD* c) {
        return (c->rgbRed * 306 + c->rgbGreen * 601 + c->rgbBlue * 117) >> 10;
    };
    return luminance(a) - luminance(b);
}

// --- byte order ---

void KvImage::SwapRedBlue(uint8_t* buffer, uint32_t length)
{
    if (HasPalette() || !buffer)
        return;
    length = std::min(length, info.rowStride);
    length = static_cast<uint32_t>(std::min<uint64_t>(length, 3ull * Width()));
    // Only whole groups: a trailing partial group would reach past the caller's length.
    for (uint32_t i = 0; i + 3 <= length; i += 3)
        std::swap(buffer[i], buffer[i + 2]);
}

void KvImage::SwapRedBlueAll()
{
    if (!dib)
        return;
    if (HasPalette()) {
        RGBQUAD* palette = Palette();
        for (uint32_t i = 0; i < ColorCount(); ++i)
            std::swap(palette[i].rgbBlue, palette[i].rgbRed);
        info.nearestCacheValid = false;
        return;
    }
    // The memory cap keeps 3 * width far below 2^32.
    for (uint32_t y = 0; y < Height(); ++y)
        SwapRedBlue(info.pixels + static_cast<size_t>(y) * info.rowStride, 3 * Width());
}

RGBQUAD KvImage::ColorRefToEntry(uint32_t colorRef)
{
    RGBQUAD entry;
    entry.rgbRed = static_cast<uint8_t>(colorRef & 0xFF);
    entry.rgbGreen = static_cast<uint8_t>((colorRef >> 8) & 0xFF);
    entry.rgbBlue = static_cast<uint8_t>((colorRef >> 16) & 0xFF);
    entry.rgbReserved = 0;
    return entry;
}

// --- alpha plane ---

void KvImage::InvertAlpha()
{
    if (!alpha)
        return;
    const size_t size = static_cast<size_t>(Width()) * Height();
    for (size_t i = 0; i < size; ++i)
        alpha[i] = static_cast<uint8_t>(~alpha[i]);
}

bool KvImage::CopyAlphaFrom(const KvImage& source)
{
    if (!source.alpha || source.Width() != Width() || source.Height() != Height())
        return false;
    // A borrowed view owns no plane, so one allocated here would never be freed.
    if (!alpha && IsBorrowed())
        return false;
    if (!alpha && !CreateAlpha())
        return false;
    // memmove: a borrowed view and its owner share one plane.
    std::memmove(alpha, source.alpha, static_cast<size_t>(Width()) * Height());
    info.alphaMax = source.info.alphaMax;
    return true;
}

bool KvImage::AlphaFromGrey(const KvImage& source)
{
    if (!source.IsGreyRamp() || source.Width() != Width() || source.Height() != Height())
        return false;
    if (!alpha && IsBorrowed())
        return false;
    if (!alpha && !CreateAlpha())
        return false;
    if (!source.dib || !alpha)
        return false;
    const uint32_t width = Width();
    for (uint32_t y = 0; y < Height(); ++y) {
        const uint8_t* row = source.info.pixels + static_cast<size_t>(y) * source.info.rowStride;
        uint8_t* target = alpha + static_cast<size_t>(y) * width;
        // Identity ramps exist at depths 1 and 4 too; their rows are shorter than width bytes,
        // so they are read index by index.
        switch (source.BitDepth()) {
        case 8: std::memcpy(target, row, width); break;
        case 4: for (uint32_t x = 0; x < width; ++x) target[x] = ReadIndex<4>(row, x); break;
        default: for (uint32_t x = 0; x < width; ++x) target[x] = ReadIndex<1>(row, x); break;
        }
    }
    return true;
}

bool KvImage::FlipAlphaRows()
{
    if (!alpha)
        return false;
    const size_t width = Width();
    const uint32_t height = Height();
    for (uint32_t i = 0; i < height / 2; ++i) {
        uint8_t* low = alpha + i * width;
        uint8_t* high = alpha + static_cast<size_t>(height - 1 - i) * width;
        std::swap_ranges(low, low + width, high);
    }
    return true;
}

bool KvImage::MirrorAlphaRows()
{
    if (!alpha)
        return false;
    // Reversed in place: a borrowed view shares the plane and must not replace it.
    const size_t width = Width();
    for (uint32_t y = 0; y < Height(); ++y)
        std::reverse(alpha + y * width, alpha + (y + 1) * width);
    return true;
}

// --- whole-image transforms ---

// Deep pictures: whole rows of samples trade places, as the DIB rows do.
static bool FlipDeepRows(uint16_t* samples, uint32_t rowSamples, uint32_t height)
{
    for (uint32_t i = 0; i < height / 2; ++i) {
        uint16_t* low = samples + static_cast<size_t>(i) * rowSamples;
        uint16_t* high = samples + static_cast<size_t>(height - 1 - i) * rowSamples;
        std::swap_ranges(low, low + rowSamples, high);
    }
    return true;
}

static bool MirrorDeepRows(uint16_t* samples, uint32_t width, uint32_t channels, uint32_t height)
{
    for (uint32_t y = 0; y < height; ++y) {
        uint16_t* row = samples + static_cast<size_t>(y) * width * channels;
        for (uint32_t left = 0, right = width - 1; left < right; ++left, --right)
            std::swap_ranges(row + size_t{left} * channels, row + size_t{left + 1} * channels, row + size_t{right} * channels);
    }
    return true;
}

bool KvImage::FlipVertical()
{
    if (deep)
        return FlipDeepRows(deep, Width() * deepChannels, Height());
    if (!dib)
        return false;
    const size_t stride = info.rowStride;
    const uint32_t height = Height();
    for (uint32_t i = 0; i < height / 2; ++i) {
        uint8_t* low = info.pixels + i * stride;
        uint8_t* high = info.pixels + static_cast<size_t>(height - 1 - i) * stride;
        std::swap_ranges(low, low + stride, high);
    }
    FlipAlphaRows();
    return true;
}

bool KvImage::MirrorHorizontal()
{
    // The mirror is built beside the picture and taken over; a borrowed view can take over
    // nothing, and its copy would share (and overwrite) the very rows being read.
    if (deep && !IsBorrowed())
        return MirrorDeepRows(deep, Width(), deepChannels, Height());
    if (!dib || IsBorrowed())
        return false;
    KvImage mirrored(*this, false, true);
    if (!mirrored.dib || mirrored.IsBorrowed())
        return false;

    const uint32_t width = Width();
    const uint32_t depth = BitDepth();
    const uint32_t usedBytes = UsedRowBytes(width, depth);
    for (uint32_t y = 0; y < Height(); ++y) {
        const uint8_t* source = info.pixels + static_cast<size_t>(y) * info.rowStride;
        uint8_t* target = mirrored.info.pixels + static_cast<size_t>(y) * mirrored.info.rowStride;
        std::memset(target, 0, mirrored.info.rowStride);
        switch (depth) {
        case 24:
            for (uint32_t x = 0; x < width; ++x)
                std::memcpy(target + 3 * static_cast<size_t>(x), source + 3 * static_cast<size_t>(width - 1 - x), 3);
            break;
        case 8: std::reverse_copy(source, source + usedBytes, target); break;
        case 4: MirrorIndexRow<4>(source, target, width); break;
        default: MirrorIndexRow<1>(source, target, width); break;
        }
    }
    mirrored.MirrorAlphaRows();
    return TakeOver(mirrored, true);
}


bool KvImage::RotateCounterClockwise(KvImage* target)
{
    return Rotate(*this, target, false);
}

bool KvImage::RotateClockwise(KvImage* target)
{
    return Rotate(*this, target, true);
}

bool KvImage::InvertColors()
{
    if (RefuseDeep("InvertColors"))
        return false;
    if (!dib)
        return false;
    if (BitDepth() == 24 || IsGreyRamp()) {
        // On the identity ramp index i and its complement are the complementary greys.
        const size_t size = ImageSize();
        for (size_t i = 0; i < size; ++i)
            info.pixels[i] = static_cast<uint8_t>(~info.pixels[i]);
        if (BitDepth() == 24) {
            RGBQUAD& key = info.transparentColor;
            key.rgbBlue = static_cast<uint8_t>(~key.rgbBlue);
            key.rgbGreen = static_cast<uint8_t>(~key.rgbGreen);
            key.rgbRed = static_cast<uint8_t>(~key.rgbRed);
        }
        return true;
    }
    RGBQUAD* palette = Palette();
    for (uint32_t i = 0; i < ColorCount(); ++i) {
        palette[i].rgbBlue = static_cast<uint8_t>(~palette[i].rgbBlue);
        palette[i].rgbGreen = static_cast<uint8_t>(~palette[i].rgbGreen);
        palette[i].rgbRed = static_cast<uint8_t>(~palette[i].rgbRed);
    }
    info.nearestCacheValid = false;
    return true;
}

bool KvImage::ExpandBpp(uint32_t bits)
{
    if (RefuseDeep("ExpandBpp"))
        return false;
    if (!dib)
        return false;
    if (bits != 4 && bits != 8 && bits != 24)
        return false;
    const uint32_t depth = BitDepth();
    if (depth == bits)
        return true;
    if (depth > bits)
        return false;

    KvImage deeper;
    if (!CreateLike(deeper, *this, Width(), Height(), bits)) {
        // Covers a borrowed view too: the fresh image inherited the mark and was refused.
        std::memcpy(info.lastError, deeper.info.lastError, sizeof(info.lastError));
        info.lastError[sizeof(info.lastError) - 1] = 0;
        return false;
    }

    const uint32_t width = Width();
    const RGBQUAD* palette = Palette();
    if (bits < 24) {
        deeper.SetPaletteEntries(palette, ColorCount());
        deeper.CopyAlphaFrom(*this);
        for (uint32_t y = 0; y < Height(); ++y) {
            const uint8_t* source = info.pixels + static_cast<size_t>(y) * info.rowStride;
            uint8_t* target = deeper.info.pixels + static_cast<size_t>(y) * deeper.info.rowStride;
            std::memset(target, 0, deeper.info.rowStride);
            if (depth == 1 && bits == 4)
                WidenIndexRow<1, 4>(source, target, width);
            else if (depth == 1)
                WidenIndexRow<1, 8>(source, target, width);
            else
                WidenIndexRow<4, 8>(source, target, width);
        }
        return TakeOver(deeper, true);
    }

    if (info.transparentIndex >= 0)
        deeper.info.transparentColor = PaletteEntry(static_cast<uint32_t>(info.transparentIndex));
    deeper.CopyAlphaFrom(*this);
    // Without a plane of its own the picture's transparency lives in the palette's reserved
    // bytes; the widened image keeps it as a plane.
    if (PaletteHasAlpha() && !alpha)
        deeper.CreateAlpha();
    uint8_t* deeperAlpha = deeper.alpha;
    const Plane target{deeper.info.pixels, deeper.info.rowStride};
    ClearRowPadding(target, UsedRowBytes(width, 24), Height());
    for (uint32_t y = 0; y < Height(); ++y) {
        const uint8_t* source = info.pixels + static_cast<size_t>(y) * info.rowStride;
        uint8_t* pixel = target.base + y * target.stride;
        const size_t alphaRow = static_cast<size_t>(y) * width;
        for (uint32_t x = 0; x < width; ++x, pixel += 3) {
            const RGBQUAD& entry = palette[depth == 8 ? ReadIndex<8>(source, x)
                                           : depth == 4 ? ReadIndex<4>(source, x)
                                                        : ReadIndex<1>(source, x)];
            pixel[0] = entry.rgbBlue;
            pixel[1] = entry.rgbGreen;
            pixel[2] = entry.rgbRed;
            if (deeperAlpha)
                deeperAlpha[alphaRow + x] = alpha ? alpha[alphaRow + x] : entry.rgbReserved;
        }
    }
    return TakeOver(deeper, true);
}
