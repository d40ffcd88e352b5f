// AVIF: AV1 intra frames (or an AV1 sequence) in the ISO base media container, with an
// optional auxiliary alpha picture, grids and transformative item properties.
//
// Reads the primary picture (of a sequence, the frame FrameIndex() asks for; FrameCount() says
// how many) converted by libavif to RGB with its default chroma upsampling and alpha made
// straight, then applies the clean aperture, rotation and mirror the file asks for, in that
// order (libavif only reports them). 4:0:0 pictures become the 8-bit grey ramp, others 24 bits;
// alpha goes to the alpha plane. Samples of 10 and 12 bits are rounded to 8 (DeepRowTo8 is
// where wider pictures will branch off). libavif is held to the picture cap and to
// limits::kIsoMediaSide before it allocates. A file with the identity matrix sets
// kLosslessOption in the AVIF option word.
// Writes 8-bit pictures as 4:4:4 (grey ones as 4:0:0), full range, sRGB: lossy at a quantizer
// from Quality(), or lossless (identity matrix, quantizer 0); alpha when some pixel is not
// opaque. The encoder runs on the calling thread: a batch already converts one file per
// processor.
#include "codecs/library/KvImageAVIF.h"

#include <avif/avif.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codecs/common/CodecBoundary.h"
#include "codecs/common/EmbeddedMetadata.h"
#include "codecs/common/IsoBrands.h"
#include "codecs/common/Samples8.h"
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

// Top-first packed rows of channels bytes a pixel, transformed in place of the buffer.
struct Raster {
    uint32_t width;
    uint32_t height;
    uint32_t channels;
    std::vector<uint8_t> samples;
    uint8_t* At(uint32_t x, uint32_t y) { return samples.data() + (static_cast<size_t>(y) * width + x) * channels; }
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
    std::vector<uint8_t> out(static_cast<size_t>(width) * height * raster.channels);
    for (uint32_t y = 0; y < height; ++y)
        std::memcpy(out.data() + static_cast<size_t>(y) * width * raster.channels, raster.At(left, top + y),
                    static_cast<size_t>(width) * raster.channels);
    raster.samples = std::move(out);
    raster.width = width;
    raster.height = height;
}

// One quarter turn anti-clockwise: the source's right column becomes the top row.
void RotateAnticlockwise(Raster& raster)
{
    Raster out{raster.height, raster.width, raster.channels, {}};
    out.samples.resize(raster.samples.size());
    for (uint32_t y = 0; y < out.height; ++y)
        for (uint32_t x = 0; x < out.width; ++x)
            std::memcpy(out.At(x, y), raster.At(raster.width - 1 - y, x), raster.channels);
    raster = std::move(out);
}

void Mirror(Raster& raster, bool topBottom)
{
    const uint32_t c = raster.channels;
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

// Where deep samples narrow to today's 8-bit rows.
void DeepRowTo8(const uint16_t* samples, size_t count, uint32_t depth, uint8_t* out)
{
    const uint32_t max = (1u << depth) - 1;
    for (size_t i = 0; i < count; ++i) out[i] = RoundTo8(std::min<uint32_t>(samples[i], max), max);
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
    decoder->maxThreads = 1;
    decoder->imageSizeLimit = static_cast<uint32_t>(limits::Pixels());
    decoder->imageDimensionLimit = limits::kIsoMediaSide;
    decoder->strictFlags = AVIF_STRICT_DISABLED;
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
        // Samples and frames are known only once the pixels are decoded (grey is found in
        // them, frames are composed): the header step says so.
        headerOnly->Describe(FORMAT_AVIF, static_cast<uint32_t>(picture.width), static_cast<uint32_t>(picture.height), 0, 8, false);
        headerOnly->frameCount = kFramesUnknown;
        return nullptr;
    }
    SetOptionFor(picture.lossless ? kLosslessOption : 0, FORMAT_AVIF);
    info.frameCount = picture.frames;
    if (info.frameIndex < 0 || info.frameIndex >= info.frameCount) return "AVIF frame index out of range";
    return DecodePixels(*decoder, picture);
}

const char* KvImageAVIF::ReadHeader(avifDecoder& decoder, const std::vector<uint8_t>& bytes, AvifHeader& picture)
{
    decoder.maxThreads = 1;
    decoder.imageSizeLimit = static_cast<uint32_t>(limits::Pixels());
    decoder.imageDimensionLimit = limits::kIsoMediaSide;
    decoder.ignoreExif = AVIF_TRUE;
    decoder.ignoreXMP = AVIF_TRUE;
    // Files that others read (a missing pixi, an odd clap) are read here too.
    decoder.strictFlags = AVIF_STRICT_DISABLED;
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

const char* KvImageAVIF::DecodePixels(avifDecoder& decoder, const AvifHeader& described)
{
    if (Interrupt() != 0) return "Cancelled";
    avifResult result = avifDecoderNthImage(&decoder, static_cast<uint32_t>(info.frameIndex));
    if (result != AVIF_RESULT_OK) return LibraryFailure(*this, "cannot decode the picture", result, &decoder.diag);
    if (Interrupt() != 0) return "Cancelled";

    const bool withAlpha = described.alpha;
    const avifImage* picture = decoder.image;
    avifRGBImage rgb;
    avifRGBImageSetDefaults(&rgb, picture);
    rgb.format = withAlpha ? AVIF_RGB_FORMAT_RGBA : AVIF_RGB_FORMAT_RGB;
    rgb.alphaPremultiplied = AVIF_FALSE;
    const uint32_t channels = withAlpha ? 4 : 3;
    const size_t samplesPerRow = static_cast<size_t>(picture->width) * channels;
    // Deep pictures come at their own depth in 16-bit samples and are narrowed here.
    const size_t sampleBytes = picture->depth > 8 ? 2 : 1;
    std::vector<uint8_t> converted(samplesPerRow * picture->height * sampleBytes);
    rgb.pixels = converted.data();
    rgb.rowBytes = static_cast<uint32_t>(samplesPerRow * sampleBytes);
    result = avifImageYUVToRGB(picture, &rgb);
    if (result != AVIF_RESULT_OK) return LibraryFailure(*this, "cannot convert the picture", result, &decoder.diag);

    Raster raster{picture->width, picture->height, channels, {}};
    if (picture->depth > 8) {
        raster.samples.resize(samplesPerRow * picture->height);
        DeepRowTo8(reinterpret_cast<const uint16_t*>(converted.data()), raster.samples.size(), picture->depth,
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

    const SampleLayout stored = withAlpha ? SampleLayout::Rgba : SampleLayout::Rgb;
    const SampleLayout created = described.grey ? (withAlpha ? SampleLayout::GreyAlpha : SampleLayout::Grey) : stored;
    if (!CreatePicture(*this, raster.width, raster.height, created, FORMAT_AVIF)) return "";
    for (uint32_t y = 0; y < raster.height; ++y) StoreRow(*this, y, raster.At(0, y), stored);
    return nullptr;
}

bool KvImageAVIF::Encode(KvFile* stream)
{
    if (EncodeBlocked(stream)) return false;
    return RunCodecStep(*this, kAllocationText, [&] { return EncodeFile(stream); });
}

const char* KvImageAVIF::EncodeFile(KvFile* stream)
{
    GatheredPixels pixels;
    if (const char* failure = GatherPixels(*this, false, pixels)) return failure;
    const bool grey = BitDepth() == 8 && IsGreyRamp();
    const bool lossless = (OptionFor(FORMAT_AVIF) & kLosslessOption) != 0;
    const bool withAlpha = HasAlphaChannel(pixels.layout);

    std::unique_ptr<avifImage, ImageDeleter> image(
        avifImageCreate(pixels.width, pixels.height, 8, grey ? AVIF_PIXEL_FORMAT_YUV400 : AVIF_PIXEL_FORMAT_YUV444));
    if (!image) return kAllocationText;
    image->yuvRange = AVIF_RANGE_FULL;
    image->colorPrimaries = AVIF_COLOR_PRIMARIES_BT709;
    image->transferCharacteristics = AVIF_TRANSFER_CHARACTERISTICS_SRGB;
    // Identity keeps RGB as it is, which lossless needs; a grey picture's Y is its grey level
    // under any matrix.
    image->matrixCoefficients = lossless && !grey ? AVIF_MATRIX_COEFFICIENTS_IDENTITY : AVIF_MATRIX_COEFFICIENTS_BT601;
    avifRGBImage rgb;
    avifRGBImageSetDefaults(&rgb, image.get());
    rgb.format = withAlpha ? AVIF_RGB_FORMAT_RGBA : AVIF_RGB_FORMAT_RGB;
    rgb.depth = 8;
    rgb.pixels = pixels.samples.data();
    rgb.rowBytes = static_cast<uint32_t>(pixels.RowBytes());
    avifResult result = avifImageRGBToYUV(image.get(), &rgb);
    if (result != AVIF_RESULT_OK) return LibraryFailure(*this, "cannot convert the picture", result, nullptr);
    pixels.samples = {};

    std::unique_ptr<avifEncoder, EncoderDeleter> encoder(avifEncoderCreate());
    if (!encoder) return kAllocationText;
    encoder->maxThreads = 1;
    encoder->speed = 6;
    const int quantizer = lossless ? AVIF_QUANTIZER_LOSSLESS : QuantizerForQuality(info.quality);
    encoder->minQuantizer = encoder->maxQuantizer = quantizer;
    encoder->minQuantizerAlpha = encoder->maxQuantizerAlpha = quantizer;
    EncodedData output;
    result = avifEncoderWrite(encoder.get(), image.get(), &output.data);
    if (result != AVIF_RESULT_OK) return LibraryFailure(*this, "cannot encode the picture", result, &encoder->diag);
    if (!WriteWhole(stream, output.data.data, output.data.size)) return "AVIF: cannot write the file";
    return nullptr;
}
