// AVIF: AV1 intra frames (or an AV1 sequence) in the ISO base media container, with an
// optional auxiliary alpha picture, grids and transformative item properties.
//
// Reads the primary picture (of a sequence, the frame FrameIndex() asks for; FrameCount() says
// how many) converted by libavif to RGB with its default chroma upsampling and alpha made
// straight, then applies the clean aperture, rotation and mirror the file asks for, in that
// order (libavif only reports them). 4:0:0 pictures become the 8-bit grey ramp, others 24 bits;
// alpha goes to the alpha plane. Samples of 10 and 12 bits are rounded to 8, or, when the
// caller keeps deep samples, stretched to 16 (v x 65535 / max) with an 8-bit view that is the
// rounded picture bit for bit. The profile, EXIF and XMP go to the image's metadata; the EXIF
// orientation counts as applied, as irot and imir govern in this format. libavif decodes whole
// items: of a cut grid the rows of the cells that arrived whole are kept (noted as damage, the
// rest cleared); any other cut file gives no picture, only its text. libavif is held to the
// picture cap and to limits::kIsoMediaSide before it allocates. A file with the identity matrix sets
// kLosslessOption in the AVIF option word.
// Writes 8-bit pictures as 4:4:4 (grey ones as 4:0:0), full range: lossy at a quantizer from
// Quality(), or lossless (identity matrix, quantizer 0); deep pictures at 10 bits, or at 12
// when lossless; alpha when some pixel is not opaque. Colours are sRGB in nclx, or described
// by the image's profile with nclx primaries and transfer left unspecified; EXIF (whose
// orientation libavif turns into irot and imir) and XMP go with them. The encoder runs on the
// calling thread: a batch already converts one file per processor.
#include "codecs/library/KvImageAVIF.h"

#include <avif/avif.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "codecs/common/CodecBoundary.h"
#include "codecs/common/EmbeddedMetadata.h"
#include "codecs/common/IccProfile.h"
#include "codecs/common/IsoBrands.h"
#include "codecs/common/MetadataBlocks.h"
#include "codecs/common/Samples8.h"
#include "image/CheckedSize.h"
#include "image/KvFile.h"
#include "image/Limits.h"

namespace {

constexpr const char* kAllocationText = "AVIF: out of memory";

struct DecoderDeleter {
    void operator()(avifDecoder* decoder) const { avifDecoderDestroy(decoder); }
};
struct EncoderDeleter {
    void operator()(avifEncoder* encoder) const { avifEncoderDestroy(encoder); }
};
struct ImageDeleter {
    void operator()(avifImage* image) const { avifImageDestroy(image); }
};
struct EncodedData {
    avifRWData data = AVIF_DATA_EMPTY;
    EncodedData() = default;
    EncodedData(const EncodedData&) = delete;
    EncodedData& operator=(const EncodedData&) = delete;
    ~EncodedData() { avifRWDataFree(&data); }
};

// Our words and the library's into the last error; the empty text keeps them there.
const char* LibraryFailure(KvImage& image, const char* what, avifResult result, const avifDiagnostics* diag)
{
    std::string text = std::string("AVIF: ") + what + ": " + avifResultToString(result);
    if (diag && diag->error[0]) text += std::string(" (") + diag->error + ")";
    image.SetLastError(text.c_str());
    return "";
}

// Top-first packed rows of pixelBytes a pixel (8-bit samples, or 16-bit ones in host order),
// transformed in place of the buffer.
struct Raster {
    uint32_t width;
    uint32_t height;
    uint32_t pixelBytes;
    std::vector<uint8_t> samples;
    uint8_t* At(uint32_t x, uint32_t y) { return samples.data() + (static_cast<size_t>(y) * width + x) * pixelBytes; }
};

// The clean aperture rounded as HEIF readers commonly do: the centre and the size are exact
// fractions; the left and top edges are rounded half up, the right and bottom edges likewise,
// and the rectangle is clipped to the picture.
bool CleanAperture(const avifCleanApertureBox& clap, uint32_t width, uint32_t height, uint32_t& left, uint32_t& top,
                   uint32_t& cropWidth, uint32_t& cropHeight)
{
    if (clap.widthD == 0 || clap.heightD == 0 || clap.horizOffD == 0 || clap.vertOffD == 0) return false;
    const double cleanW = static_cast<double>(clap.widthN) / clap.widthD;
    const double cleanH = static_cast<double>(clap.heightN) / clap.heightD;
    const double offX = static_cast<double>(static_cast<int32_t>(clap.horizOffN)) / clap.horizOffD;
    const double offY = static_cast<double>(static_cast<int32_t>(clap.vertOffN)) / clap.vertOffD;
    const double leftEdge = offX + (width - 1) / 2.0 - (cleanW - 1) / 2.0;
    const double topEdge = offY + (height - 1) / 2.0 - (cleanH - 1) / 2.0;
    double l = std::floor(leftEdge + 0.5), r = std::floor(leftEdge + cleanW - 1 + 0.5);
    double t = std::floor(topEdge + 0.5), b = std::floor(topEdge + cleanH - 1 + 0.5);
    l = std::max(l, 0.0);
    t = std::max(t, 0.0);
    r = std::min(r, width - 1.0);
    b = std::min(b, height - 1.0);
    if (!(r >= l && b >= t)) return false;
    left = static_cast<uint32_t>(l);
    top = static_cast<uint32_t>(t);
    cropWidth = static_cast<uint32_t>(r - l + 1);
    cropHeight = static_cast<uint32_t>(b - t + 1);
    return true;
}

void Crop(Raster& raster, uint32_t left, uint32_t top, uint32_t width, uint32_t height)
{
    std::vector<uint8_t> out(static_cast<size_t>(width) * height * raster.pixelBytes);
    for (uint32_t y = 0; y < height; ++y)
        std::memcpy(out.data() + static_cast<size_t>(y) * width * raster.pixelBytes, raster.At(left, top + y),
                    static_cast<size_t>(width) * raster.pixelBytes);
    raster.samples = std::move(out);
    raster.width = width;
    raster.height = height;
}

// One quarter turn anti-clockwise: the source's right column becomes the top row.
void RotateAnticlockwise(Raster& raster)
{
    Raster out{raster.height, raster.width, raster.pixelBytes, {}};
    out.samples.resize(raster.samples.size());
    for (uint32_t y = 0; y < out.height; ++y)
        for (uint32_t x = 0; x < out.width; ++x)
            std::memcpy(out.At(x, y), raster.At(raster.width - 1 - y, x), raster.pixelBytes);
    raster = std::move(out);
}

void Mirror(Raster& raster, bool topBottom)
{
    const uint32_t c = raster.pixelBytes;
    if (topBottom) {
        const size_t rowBytes = static_cast<size_t>(raster.width) * c;
        std::vector<uint8_t> row(rowBytes);
        for (uint32_t y = 0; y < raster.height / 2; ++y) {
            uint8_t* a = raster.At(0, y);
            uint8_t* b = raster.At(0, raster.height - 1 - y);
            std::memcpy(row.data(), a, rowBytes);
            std::memcpy(a, b, rowBytes);
            std::memcpy(b, row.data(), rowBytes);
        }
        return;
    }
    for (uint32_t y = 0; y < raster.height; ++y)
        for (uint32_t x = 0; x < raster.width / 2; ++x)
            std::swap_ranges(raster.At(x, y), raster.At(x, y) + c, raster.At(raster.width - 1 - x, y));
}

// Samples of depth bits as 8-bit ones, rounded to the nearest level.
void NarrowTo8(const uint16_t* samples, size_t count, uint32_t depth, uint8_t* out)
{
    const uint32_t max = (1u << depth) - 1;
    for (size_t i = 0; i < count; ++i) out[i] = RoundTo8(std::min<uint32_t>(samples[i], max), max);
}

// Samples of depth bits stretched in place to 16 (v x 65535 / max, rounded). Each 16-bit value
// rounds back to its 8-bit level as NarrowTo8 does (DeepReduction::kRound257), for 9 to 12 bits.
void WidenTo16(uint16_t* samples, size_t count, uint32_t depth)
{
    const uint32_t max = (1u << depth) - 1;
    for (size_t i = 0; i < count; ++i)
        samples[i] = static_cast<uint16_t>((std::min<uint32_t>(samples[i], max) * 65535u + max / 2) / max);
}

// The transformed 16-bit raster as the image's deep picture.
const char* StoreDeep(KvImage& image, const Raster& raster, bool grey, bool withAlpha)
{
    // libavif gives every picture as RGB(A); a 4:0:0 one has its grey in all three.
    const uint32_t inChannels = withAlpha ? 4 : 3;
    const uint32_t outChannels = grey ? (withAlpha ? 2 : 1) : inChannels;
    if (!image.CreateDeep(raster.width, raster.height, outChannels, FORMAT_AVIF)) return "";
    image.SetDeepReduction(DeepReduction::kRound257);
    const uint16_t* in = reinterpret_cast<const uint16_t*>(raster.samples.data());
    for (uint32_t y = 0; y < raster.height; ++y) {
        uint16_t* out = image.DeepRow(y);
        const uint16_t* row = in + static_cast<size_t>(y) * raster.width * inChannels;
        if (!grey) {
            std::memcpy(out, row, static_cast<size_t>(raster.width) * inChannels * 2);
            continue;
        }
        for (uint32_t x = 0; x < raster.width; ++x, row += inChannels) {
            *out++ = row[1];
            if (withAlpha) *out++ = row[3];
        }
    }
    return nullptr;
}

// Every decoder of ours: one thread, held to the picture cap, and lenient where other readers
// are (a missing pixi, an odd clap).
void HoldToLimits(avifDecoder& decoder, bool withMetadata)
{
    decoder.maxThreads = 1;
    // libavif answers "Not implemented" to a size limit above its own default (and a cap of
    // 4 GiB would wrap to 0 in its 32-bit field), so the machine's cap only ever lowers it; our
    // header step holds the picture's bytes to the cap before this decoder runs.
    decoder.imageSizeLimit = static_cast<uint32_t>(std::min<uint64_t>(limits::Pixels(), AVIF_DEFAULT_IMAGE_SIZE_LIMIT));
    decoder.imageDimensionLimit = std::min<uint32_t>(limits::kIsoMediaSide, AVIF_DEFAULT_IMAGE_DIMENSION_LIMIT);
    decoder.ignoreExif = withMetadata ? AVIF_FALSE : AVIF_TRUE;
    decoder.ignoreXMP = withMetadata ? AVIF_FALSE : AVIF_TRUE;
    decoder.strictFlags = AVIF_STRICT_DISABLED;
}

// Bytes past the end of a cut file read as not yet arrived, so that libavif keeps what it has
// decoded rather than failing the whole picture.
avifResult ReadWhatArrived(avifIO* io, uint32_t readFlags, uint64_t offset, size_t size, avifROData* out)
{
    const auto& bytes = *static_cast<const std::vector<uint8_t>*>(io->data);
    if (readFlags != 0) return AVIF_RESULT_IO_ERROR;
    if (offset > bytes.size() || size > bytes.size() - offset) return AVIF_RESULT_WAITING_ON_IO;
    out->data = bytes.data() + offset;
    out->size = size;
    return AVIF_RESULT_OK;
}

// The frame of a cut file decoded as far as its data goes: libavif decodes whole items, so only
// the cells of a grid that arrived whole give rows, counted from the top. 0 when none do.
// reader must outlive decoder, which refers to it.
uint32_t DecodeWhatArrived(const std::vector<uint8_t>& bytes, uint32_t frame, avifIO& reader,
                           std::unique_ptr<avifDecoder, DecoderDeleter>& decoder)
{
    decoder.reset(avifDecoderCreate());
    if (!decoder) return 0;
    HoldToLimits(*decoder, false);
    decoder->allowIncremental = AVIF_TRUE;
    reader = avifIO{};
    reader.read = ReadWhatArrived;
    // Items may claim more than arrived; the hint only bounds what libavif believes of them.
    reader.sizeHint = std::max<uint64_t>(bytes.size(), limits::EncodedBytes());
    reader.persistent = AVIF_TRUE;
    reader.data = const_cast<std::vector<uint8_t>*>(&bytes);
    avifDecoderSetIO(decoder.get(), &reader);
    if (avifDecoderParse(decoder.get()) != AVIF_RESULT_OK) return 0;
    if (avifDecoderNthImage(decoder.get(), frame) != AVIF_RESULT_WAITING_ON_IO) return 0;
    return std::min(avifDecoderDecodedRowCount(decoder.get()), decoder->image->height);
}

}  // namespace

bool KvImageAVIF::IsAvif(const uint8_t* head, size_t got)
{
    return IsoFamilyOf(head, got) == IsoFamily::Avif;
}

int KvImageAVIF::QuantizerForQuality(float quality)
{
    // Linear over the quantizer range: quality 100 is quantizer 0, quality 0 is 63; quality
    // 90 gives 6, which keeps photographs above 40 dB.
    const float q = std::clamp(quality, 0.0f, 100.0f);
    return static_cast<int>(std::lround((100 - q) * AVIF_QUANTIZER_WORST_QUALITY / 100.0f));
}

bool KvImageAVIF::ReadMetadata(const uint8_t* data, size_t size, EmbeddedMetadata& metadata)
{
    if (!IsAvif(data, size)) return false;
    std::unique_ptr<avifDecoder, DecoderDeleter> decoder(avifDecoderCreate());
    if (!decoder) return false;
    HoldToLimits(*decoder, true);
    if (avifDecoderSetIOMemory(decoder.get(), data, size) != AVIF_RESULT_OK || avifDecoderParse(decoder.get()) != AVIF_RESULT_OK)
        return false;
    const avifImage* image = decoder->image;
    const auto block = [](const avifRWData& raw) {
        return raw.size <= limits::kMetadataBytes ? std::vector<uint8_t>(raw.data, raw.data + raw.size) : std::vector<uint8_t>();
    };
    metadata.icc = block(image->icc);
    metadata.exif = ExifFromTiffHeader(image->exif.data, image->exif.size);
    metadata.xmp = block(image->xmp);
    return true;
}

bool KvImageAVIF::ReadHeader(KvFile* stream, CodecHeader& found)
{
    return headerOnly.Run(found, [&] { return Decode(stream); });
}

bool KvImageAVIF::Decode(KvFile* stream)
{
    if (!stream) {
        SetLastError("null file handler");
        return false;
    }
    return RunCodecStep(*this, kAllocationText, [&] { return DecodeFile(stream); });
}

const char* KvImageAVIF::DecodeFile(KvFile* stream)
{
    uint8_t head[64];
    const int32_t start = stream->Tell();
    const size_t got = stream->Read(head, 1, sizeof head);
    if (!IsAvif(head, got)) return "Not an AVIF file";
    stream->Seek(start, 0);
    std::vector<uint8_t> bytes;
    if (const char* failure = ReadRestOfStream(stream, bytes)) return failure;

    std::unique_ptr<avifDecoder, DecoderDeleter> decoder(avifDecoderCreate());
    if (!decoder) return kAllocationText;
    AvifHeader picture;
    if (const char* failure = ReadHeader(*decoder, bytes, picture)) return failure;
    if (headerOnly) {
        // Frames are known only once they are composed: the header step says so. Samples
        // and depth are the container's (4:0:0 is grey), which a caller that keeps deep samples
        // and one that budgets memory ask about.
        const uint16_t samples = static_cast<uint16_t>((picture.grey ? 1 : 3) + (picture.alpha ? 1 : 0));
        headerOnly->Describe(FORMAT_AVIF, static_cast<uint32_t>(picture.width), static_cast<uint32_t>(picture.height),
                             samples, static_cast<uint16_t>(picture.depth), false);
        headerOnly->alpha = picture.alpha;
        headerOnly->frameCount = kFramesUnknown;
        return nullptr;
    }
    SetOptionFor(picture.lossless ? kLosslessOption : 0, FORMAT_AVIF);
    info.frameCount = picture.frames;
    if (info.frameIndex < 0 || info.frameIndex >= info.frameCount) return "AVIF frame index out of range";
    if (picture.depth > 8 && info.keepDeepSamples) {
        const uint64_t channels = (picture.grey ? 1 : 3) + (picture.alpha ? 1 : 0);
        const std::optional<uint64_t> deepBytes = CheckedProduct(picture.width, picture.height, channels * 2);
        if (!deepBytes || *deepBytes > limits::DeepImageBytes()) return "KVIMAGE_MAX_MEMORY exceeded";
    }
    if (const char* failure = DecodePixels(*decoder, picture, bytes)) return failure;
    StoreMetadata(*decoder->image, bytes);
    return nullptr;
}

void KvImageAVIF::StoreMetadata(const avifImage& picture, const std::vector<uint8_t>& bytes)
{
    // The profile is a property of the picture, which the pixel decode has parsed; EXIF and XMP
    // are items of their own, read apart so that a damaged one costs only itself.
    if (picture.icc.size > 0 && picture.icc.size <= limits::kMetadataBytes)
        SetMetadataBlob(KvMetadata::kIcc, picture.icc.data, picture.icc.size);
    EmbeddedMetadata metadata;
    if (ReadMetadata(bytes.data(), bytes.size(), metadata)) {
        if (!metadata.exif.empty()) StoreExifBlock(*this, metadata.exif);
        if (!metadata.xmp.empty()) StoreXmpPacket(*this, metadata.xmp);
    }
    // The picture is already as irot and imir show it, and a reader of the format lets them
    // govern over an EXIF orientation: whatever the blocks state, nothing is left to turn.
    if (Metadata().orientation != 0) SetOrientation(Metadata().orientation, true);
}

const char* KvImageAVIF::ReadHeader(avifDecoder& decoder, const std::vector<uint8_t>& bytes, AvifHeader& picture)
{
    HoldToLimits(decoder, false);
    avifResult result = avifDecoderSetIOMemory(&decoder, bytes.data(), bytes.size());
    if (result != AVIF_RESULT_OK) return LibraryFailure(*this, "cannot read", result, &decoder.diag);
    result = avifDecoderParse(&decoder);
    if (result != AVIF_RESULT_OK) return LibraryFailure(*this, "invalid file", result, &decoder.diag);

    // What the container says, before any AV1 data is decoded.
    const avifImage* described = decoder.image;
    if (described->width == 0 || described->height == 0) return "AVIF: invalid dimensions";
    if (uint64_t{described->width} * described->height > limits::Pixels()) return "KVIMAGE_MAX_MEMORY exceeded";
    picture.width = described->width;
    picture.height = described->height;
    uint32_t left, top;
    if (described->transformFlags & AVIF_TRANSFORM_CLAP)
        CleanAperture(described->clap, described->width, described->height, left, top, picture.width, picture.height);
    if ((described->transformFlags & AVIF_TRANSFORM_IROT) && (described->irot.angle & 1))
        std::swap(picture.width, picture.height);
    picture.grey = described->yuvFormat == AVIF_PIXEL_FORMAT_YUV400;
    picture.alpha = decoder.alphaPresent != 0;
    if (!FitsImageCap(described->width, described->height, picture.grey ? SampleLayout::Grey : SampleLayout::Rgb))
        return "KVIMAGE_MAX_MEMORY exceeded";
    picture.depth = described->depth;
    picture.lossless = described->matrixCoefficients == AVIF_MATRIX_COEFFICIENTS_IDENTITY;
    picture.frames = std::max(1, std::min(decoder.imageCount, static_cast<int>(limits::kFrames)));
    return nullptr;
}

const char* KvImageAVIF::DecodePixels(avifDecoder& decoder, const AvifHeader& described, const std::vector<uint8_t>& bytes)
{
    if (Interrupt() != 0) return "Cancelled";
    const uint32_t frame = static_cast<uint32_t>(info.frameIndex);
    avifResult result = avifDecoderNthImage(&decoder, frame);
    const avifImage* picture = decoder.image;
    uint32_t arrivedRows = UINT32_MAX;
    avifIO cutReader{};
    std::unique_ptr<avifDecoder, DecoderDeleter> cutDecoder;
    if (result == AVIF_RESULT_TRUNCATED_DATA) {
        arrivedRows = DecodeWhatArrived(bytes, frame, cutReader, cutDecoder);
        if (arrivedRows == 0) return LibraryFailure(*this, "cannot decode the picture", result, &decoder.diag);
        picture = cutDecoder->image;
    } else if (result != AVIF_RESULT_OK) {
        return LibraryFailure(*this, "cannot decode the picture", result, &decoder.diag);
    }
    if (Interrupt() != 0) return "Cancelled";

    const bool withAlpha = described.alpha;
    avifRGBImage rgb;
    avifRGBImageSetDefaults(&rgb, picture);
    rgb.format = withAlpha ? AVIF_RGB_FORMAT_RGBA : AVIF_RGB_FORMAT_RGB;
    rgb.alphaPremultiplied = AVIF_FALSE;
    const uint32_t channels = withAlpha ? 4 : 3;
    const size_t samplesPerRow = static_cast<size_t>(picture->width) * channels;
    // Deep pictures come at their own depth in 16-bit samples: kept when the caller asks for
    // them, narrowed here otherwise.
    const bool wide = picture->depth > 8;
    const bool keepDeep = wide && info.keepDeepSamples;
    const size_t sampleBytes = wide ? 2 : 1;
    std::vector<uint8_t> converted(samplesPerRow * picture->height * sampleBytes);
    rgb.pixels = converted.data();
    rgb.rowBytes = static_cast<uint32_t>(samplesPerRow * sampleBytes);
    result = avifImageYUVToRGB(picture, &rgb);
    if (result != AVIF_RESULT_OK) return LibraryFailure(*this, "cannot convert the picture", result, &decoder.diag);
    if (arrivedRows < picture->height) {
        // Rows no cell of the cut file reached are cleared, colour and alpha alike.
        std::memset(converted.data() + static_cast<size_t>(arrivedRows) * rgb.rowBytes, 0,
                    static_cast<size_t>(picture->height - arrivedRows) * rgb.rowBytes);
        NoteDamage("premature end of AVIF data");
    }

    Raster raster{picture->width, picture->height, static_cast<uint32_t>(channels * (keepDeep ? 2 : 1)), {}};
    if (keepDeep) {
        WidenTo16(reinterpret_cast<uint16_t*>(converted.data()), samplesPerRow * picture->height, picture->depth);
        raster.samples = std::move(converted);
    } else if (wide) {
        raster.samples.resize(samplesPerRow * picture->height);
        NarrowTo8(reinterpret_cast<const uint16_t*>(converted.data()), raster.samples.size(), picture->depth,
                  raster.samples.data());
    } else {
        raster.samples = std::move(converted);
    }
    converted = {};
    if (picture->transformFlags & AVIF_TRANSFORM_CLAP) {
        uint32_t left, top, cropWidth, cropHeight;
        if (CleanAperture(picture->clap, raster.width, raster.height, left, top, cropWidth, cropHeight))
            Crop(raster, left, top, cropWidth, cropHeight);
    }
    if (picture->transformFlags & AVIF_TRANSFORM_IROT)
        for (uint8_t turn = 0; turn < (picture->irot.angle & 3); ++turn) RotateAnticlockwise(raster);
    if (picture->transformFlags & AVIF_TRANSFORM_IMIR) Mirror(raster, picture->imir.mode == 0);

    if (keepDeep) return StoreDeep(*this, raster, described.grey, withAlpha);
    const SampleLayout stored = withAlpha ? SampleLayout::Rgba : SampleLayout::Rgb;
    const SampleLayout created = described.grey ? (withAlpha ? SampleLayout::GreyAlpha : SampleLayout::Grey) : stored;
    if (!CreatePicture(*this, raster.width, raster.height, created, FORMAT_AVIF)) return "";
    for (uint32_t y = 0; y < raster.height; ++y) StoreRow(*this, y, raster.At(0, y), stored);
    return nullptr;
}

bool KvImageAVIF::Encode(KvFile* stream)
{
    if (EncodeBlocked(stream, kAccepts.deepSamples)) return false;
    return RunCodecStep(*this, kAllocationText, [&] { return EncodeFile(stream); });
}

const char* KvImageAVIF::EncodeFile(KvFile* stream)
{
    const bool lossless = (OptionFor(FORMAT_AVIF) & kLosslessOption) != 0;
    const bool grey = IsDeep() ? DeepChannels() <= 2 : BitDepth() == 8 && IsGreyRamp();
    // 8-bit samples, or a deep picture's as 16-bit ones at the depth written.
    GatheredPixels pixels;
    std::vector<uint16_t> deepPixels;
    uint32_t depth = 8;
    bool withAlpha = false;
    if (IsDeep()) {
        depth = lossless ? kLosslessDeepDepth : kDeepDepth;
        withAlpha = GatherDeepPixels(depth, deepPixels);
    } else {
        if (const char* failure = GatherPixels(*this, false, pixels)) return failure;
        withAlpha = HasAlphaChannel(pixels.layout);
    }

    std::unique_ptr<avifImage, ImageDeleter> image(
        avifImageCreate(Width(), Height(), depth, grey ? AVIF_PIXEL_FORMAT_YUV400 : AVIF_PIXEL_FORMAT_YUV444));
    if (!image) return kAllocationText;
    image->yuvRange = AVIF_RANGE_FULL;
    // A profile says what the colours are; the nclx primaries and transfer would say it a second
    // time, and perhaps otherwise, so they are left unspecified beside one.
    const std::span<const uint8_t> profile = ProfileToWrite(*this, grey);
    image->colorPrimaries = profile.empty() ? AVIF_COLOR_PRIMARIES_BT709 : AVIF_COLOR_PRIMARIES_UNSPECIFIED;
    image->transferCharacteristics =
        profile.empty() ? AVIF_TRANSFER_CHARACTERISTICS_SRGB : AVIF_TRANSFER_CHARACTERISTICS_UNSPECIFIED;
    // Identity keeps RGB as it is, which lossless needs; a grey picture's Y is its grey level
    // under any matrix.
    image->matrixCoefficients = lossless && !grey ? AVIF_MATRIX_COEFFICIENTS_IDENTITY : AVIF_MATRIX_COEFFICIENTS_BT601;
    avifRGBImage rgb;
    avifRGBImageSetDefaults(&rgb, image.get());
    rgb.format = withAlpha ? AVIF_RGB_FORMAT_RGBA : AVIF_RGB_FORMAT_RGB;
    rgb.depth = depth;
    const uint32_t channels = withAlpha ? 4 : 3;
    if (IsDeep()) {
        rgb.pixels = reinterpret_cast<uint8_t*>(deepPixels.data());
        rgb.rowBytes = Width() * channels * 2;
    } else {
        rgb.pixels = pixels.samples.data();
        rgb.rowBytes = static_cast<uint32_t>(pixels.RowBytes());
    }
    avifResult result = avifImageRGBToYUV(image.get(), &rgb);
    if (result != AVIF_RESULT_OK) return LibraryFailure(*this, "cannot convert the picture", result, nullptr);
    pixels.samples = {};
    deepPixels = {};

    if (!profile.empty()) avifImageSetProfileICC(image.get(), profile.data(), profile.size());
    const KvMetadata& metadata = Metadata();
    // libavif turns the EXIF orientation into irot and imir, so that readers which let those
    // govern show the picture as the EXIF block says.
    if (!metadata.Exif().empty()) avifImageSetMetadataExif(image.get(), metadata.Exif().data(), metadata.Exif().size());
    if (!metadata.Xmp().empty()) avifImageSetMetadataXMP(image.get(), metadata.Xmp().data(), metadata.Xmp().size());

    const int quantizer = lossless ? AVIF_QUANTIZER_LOSSLESS : QuantizerForQuality(info.quality);
    const auto encode = [&](EncodedData& output, avifResult& outcome) -> const char* {
        std::unique_ptr<avifEncoder, EncoderDeleter> encoder(avifEncoderCreate());
        if (!encoder) return kAllocationText;
        encoder->maxThreads = 1;
        encoder->speed = 6;
        encoder->minQuantizer = encoder->maxQuantizer = quantizer;
        encoder->minQuantizerAlpha = encoder->maxQuantizerAlpha = quantizer;
        outcome = avifEncoderWrite(encoder.get(), image.get(), &output.data);
        if (outcome != AVIF_RESULT_OK && outcome != AVIF_RESULT_INVALID_EXIF_PAYLOAD)
            return LibraryFailure(*this, "cannot encode the picture", outcome, &encoder->diag);
        return nullptr;
    };
    EncodedData output;
    if (const char* failure = encode(output, result)) return failure;
    if (result == AVIF_RESULT_INVALID_EXIF_PAYLOAD) {
        // An EXIF block libavif cannot place costs the block, not the picture.
        avifRWDataFree(&image->exif);
        image->transformFlags &= ~static_cast<avifTransformFlags>(AVIF_TRANSFORM_IROT | AVIF_TRANSFORM_IMIR);
        EncodedData retried;
        if (const char* failure = encode(retried, result)) return failure;
        if (result != AVIF_RESULT_OK) return LibraryFailure(*this, "cannot encode the picture", result, nullptr);
        std::swap(output.data, retried.data);
    }
    if (!WriteWhole(stream, output.data.data, output.data.size)) return "AVIF: cannot write the file";
    return nullptr;
}

bool KvImageAVIF::GatherDeepPixels(uint32_t depth, std::vector<uint16_t>& samples) const
{
    const uint32_t width = Width();
    const uint32_t height = Height();
    const uint32_t inChannels = DeepChannels();
    const bool grey = inChannels <= 2;
    const uint32_t maximum = std::max<uint32_t>(DeepMaximum(), 1);
    // Alpha is written only when some pixel is not opaque, as for 8-bit pictures.
    bool withAlpha = false;
    if (inChannels == 2 || inChannels == 4)
        for (uint32_t y = 0; y < height && !withAlpha; ++y) {
            const uint16_t* row = DeepRow(y);
            for (uint32_t x = 0; x < width; ++x)
                if (row[x * inChannels + inChannels - 1] < maximum) {
                    withAlpha = true;
                    break;
                }
        }
    const uint32_t outChannels = withAlpha ? 4 : 3;
    const uint32_t top = (1u << depth) - 1;
    const auto scale = [&](uint32_t v) {
        return static_cast<uint16_t>((std::min(v, maximum) * top + maximum / 2) / maximum);
    };
    samples.resize(static_cast<size_t>(width) * height * outChannels);
    uint16_t* out = samples.data();
    for (uint32_t y = 0; y < height; ++y) {
        const uint16_t* row = DeepRow(y);
        for (uint32_t x = 0; x < width; ++x, row += inChannels, out += outChannels) {
            if (grey) {
                out[0] = out[1] = out[2] = scale(row[0]);
            } else {
                out[0] = scale(row[0]);
                out[1] = scale(row[1]);
                out[2] = scale(row[2]);
            }
            if (withAlpha) out[3] = scale(row[inChannels - 1]);
        }
    }
    return withAlpha;
}
