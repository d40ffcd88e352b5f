// WebP: a RIFF file holding one VP8 (lossy) or VP8L (lossless) bit stream, optionally with an
// alpha stream, or an animation of such frames (VP8X with ANIM/ANMF chunks).
//
// Reads still pictures into 24-bit colour, with an alpha plane when the file has alpha; the
// header's dimensions are checked against the picture cap before anything is decoded. A file
// that ends early keeps the rows decoded so far (noted as damage). Animations are composed
// frame by frame on a transparent canvas of the canvas size (the ANIM background is not
// used); FrameCount() tells how many there are and FrameIndex() picks the one returned.
// A lossless file sets kLosslessOption in the WebP option word. The ICCP, EXIF and XMP chunks
// go to the image's metadata; the EXIF orientation is left for the writer to apply.
// Writes 8-bit pictures (palette and grey through their colours) lossy at Quality() or
// lossless, with alpha when some pixel is not opaque; pixels under full transparency are
// kept in lossless files. Sides above 16383 are refused. Animations are not written. An RGB
// profile, the EXIF block (from its TIFF header on, no "Exif" mark) and the XMP packet go into
// ICCP, EXIF and XMP chunks through libwebpmux, which writes the VP8X header flagging them.
#include "codecs/library/KvImageWEBP.h"

#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <span>
#include <vector>

#include "codecs/common/CodecBoundary.h"
#include "codecs/common/EmbeddedMetadata.h"
#include "codecs/common/IccProfile.h"
#include "codecs/common/MetadataBlocks.h"
#include "codecs/common/Samples8.h"
#include "image/KvFile.h"
#include "image/Limits.h"

namespace {

constexpr const char* kAllocationText = "WebP: out of memory";
// Bytes handed to the incremental decoder at a time: the interrupt is looked at in between.
constexpr size_t kFeedBytes = 1 << 16;

struct IncrementalDecoderDeleter {
    void operator()(WebPIDecoder* decoder) const { WebPIDelete(decoder); }
};
struct DemuxDeleter {
    void operator()(WebPDemuxer* demux) const { WebPDemuxDelete(demux); }
};
struct AnimDecoderDeleter {
    void operator()(WebPAnimDecoder* decoder) const { WebPAnimDecoderDelete(decoder); }
};
struct MuxDeleter {
    void operator()(WebPMux* mux) const { WebPMuxDelete(mux); }
};
struct AssembledData {
    WebPData data;
    AssembledData() { WebPDataInit(&data); }
    ~AssembledData() { WebPDataClear(&data); }
    AssembledData(const AssembledData&) = delete;
    AssembledData& operator=(const AssembledData&) = delete;
};

// Owns the encoder's picture and the memory writer's output.
struct EncodeBuffers {
    WebPPicture picture;
    WebPMemoryWriter writer;
    bool pictureReady = false;
    EncodeBuffers() { WebPMemoryWriterInit(&writer); }
    ~EncodeBuffers()
    {
        if (pictureReady) WebPPictureFree(&picture);
        WebPMemoryWriterClear(&writer);
    }
    EncodeBuffers(const EncodeBuffers&) = delete;
    EncodeBuffers& operator=(const EncodeBuffers&) = delete;
};

const char* StatusText(VP8StatusCode status)
{
    switch (status) {
    case VP8_STATUS_OUT_OF_MEMORY: return kAllocationText;
    case VP8_STATUS_INVALID_PARAM: return "WebP: invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR: return "WebP: corrupt bit stream";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "WebP: unsupported feature";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "WebP: premature end of data";
    default: return "WebP: decoding failed";
    }
}

const char* EncodingErrorText(WebPEncodingError error)
{
    switch (error) {
    case VP8_ENC_ERROR_OUT_OF_MEMORY:
    case VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY: return kAllocationText;
    case VP8_ENC_ERROR_BAD_DIMENSION: return "WebP cannot hold pictures wider or taller than 16383 pixels";
    case VP8_ENC_ERROR_PARTITION0_OVERFLOW:
    case VP8_ENC_ERROR_PARTITION_OVERFLOW: return "WebP: the picture does not fit the format's partitions";
    case VP8_ENC_ERROR_FILE_TOO_BIG: return "WebP: the file would exceed 4 GiB";
    default: return "WebP: encoding failed";
    }
}

// The header step: dimensions, alpha and animation without decoding pixels.
const char* ReadBitstreamHeader(const std::vector<uint8_t>& bytes, WebPBitstreamFeatures& features)
{
    const VP8StatusCode status = WebPGetFeatures(bytes.data(), bytes.size(), &features);
    if (status != VP8_STATUS_OK) return StatusText(status);
    if (features.width <= 0 || features.height <= 0) return "WebP: invalid dimensions";
    // Every picture comes out 24-bit; an animation's canvas is also held twice by the library,
    // four bytes a pixel each time.
    const uint64_t pixels = static_cast<uint64_t>(features.width) * static_cast<uint64_t>(features.height);
    if (pixels > limits::Pixels() || !FitsImageCap(features.width, features.height, SampleLayout::Rgb) ||
        (features.has_animation && pixels * 8 > limits::LibraryBytes()))
        return "KVIMAGE_MAX_MEMORY exceeded";
    return nullptr;
}

}  // namespace

bool KvImageWEBP::IsWebp(const uint8_t* head, size_t got)
{
    return got >= 12 && std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "WEBP", 4) == 0;
}

bool KvImageWEBP::ReadMetadata(const uint8_t* data, size_t size, EmbeddedMetadata& metadata)
{
    if (!IsWebp(data, size)) return false;
    const WebPData whole{data, size};
    std::unique_ptr<WebPDemuxer, DemuxDeleter> demux(WebPDemux(&whole));
    if (!demux) return false;
    const auto chunk = [&](const char* fourcc) {
        std::vector<uint8_t> block;
        WebPChunkIterator iterator;
        if (WebPDemuxGetChunk(demux.get(), fourcc, 1, &iterator) && iterator.chunk.size <= limits::kMetadataBytes)
            block.assign(iterator.chunk.bytes, iterator.chunk.bytes + iterator.chunk.size);
        WebPDemuxReleaseChunkIterator(&iterator);
        return block;
    };
    metadata.icc = chunk("ICCP");
    const std::vector<uint8_t> exif = chunk("EXIF");
    metadata.exif = ExifFromTiffHeader(exif.data(), exif.size());
    metadata.xmp = chunk("XMP ");
    return true;
}

bool KvImageWEBP::ReadHeader(KvFile* stream, CodecHeader& found)
{
    return headerOnly.Run(found, [&] { return Decode(stream); });
}

bool KvImageWEBP::Decode(KvFile* stream)
{
    if (!stream) {
        SetLastError("null file handler");
        return false;
    }
    if (RunCodecStep(*this, kAllocationText, [&] { return DecodeFile(stream); })) return true;
    // A still picture is made before the decoder fills it: a file that fails leaves no
    // half-written picture behind.
    if (!headerOnly) Release();
    return false;
}

const char* KvImageWEBP::DecodeFile(KvFile* stream)
{
    uint8_t head[12];
    const int32_t start = stream->Tell();
    const size_t got = stream->Read(head, 1, sizeof head);
    if (!IsWebp(head, got)) return "Not a WebP file";
    stream->Seek(start, 0);
    std::vector<uint8_t> bytes;
    if (const char* failure = ReadRestOfStream(stream, bytes)) return failure;

    WebPBitstreamFeatures features;
    if (const char* failure = ReadBitstreamHeader(bytes, features)) return failure;
    const uint32_t width = static_cast<uint32_t>(features.width);
    const uint32_t height = static_cast<uint32_t>(features.height);
    if (headerOnly) {
        // Samples and frames are known only once the pixels are decoded (grey is found in
        // them, frames are composed): the header step says so.
        headerOnly->Describe(FORMAT_WEBP, static_cast<uint32_t>(width), static_cast<uint32_t>(height), 0, 8, false);
        headerOnly->frameCount = kFramesUnknown;
        return nullptr;
    }
    SetOptionFor(features.format == 2 ? kLosslessOption : 0, FORMAT_WEBP);
    const char* failure = features.has_animation ? DecodeAnimation(bytes) : DecodeStill(bytes, features);
    if (failure) return failure;
    // The EXIF, XMP and ICCP chunks travel with the picture; the EXIF orientation is applied
    // by whoever writes it upright, as for JPEG.
    EmbeddedMetadata metadata;
    if (ReadMetadata(bytes.data(), bytes.size(), metadata)) {
        if (!metadata.icc.empty()) SetMetadataBlob(KvMetadata::kIcc, metadata.icc.data(), metadata.icc.size());
        if (!metadata.exif.empty()) StoreExifBlock(*this, metadata.exif);
        if (!metadata.xmp.empty()) StoreXmpPacket(*this, metadata.xmp);
    }
    return nullptr;
}

const char* KvImageWEBP::DecodeAnimation(const std::vector<uint8_t>& bytes)
{
    WebPAnimDecoderOptions options;
    if (!WebPAnimDecoderOptionsInit(&options)) return "WebP: library version mismatch";
    options.color_mode = MODE_RGBA;
    options.use_threads = 0;
    const WebPData data{bytes.data(), bytes.size()};
    std::unique_ptr<WebPAnimDecoder, AnimDecoderDeleter> decoder(WebPAnimDecoderNew(&data, &options));
    if (!decoder) return "WebP: corrupt animation";
    WebPAnimInfo anim;
    if (!WebPAnimDecoderGetInfo(decoder.get(), &anim)) return "WebP: corrupt animation";
    if (uint64_t{anim.canvas_width} * anim.canvas_height > limits::Pixels()) return "KVIMAGE_MAX_MEMORY exceeded";
    info.frameCount = static_cast<int32_t>(std::min<uint32_t>(anim.frame_count, limits::kFrames));
    if (info.frameCount == 0) return "WebP: animation without frames";
    if (info.frameIndex < 0 || info.frameIndex >= info.frameCount) return "WebP frame index out of range";
    uint8_t* canvas = nullptr;
    int timestamp = 0;
    for (int32_t frame = 0; frame <= info.frameIndex; ++frame) {
        if (Interrupt() != 0) return "Cancelled";
        if (!WebPAnimDecoderGetNext(decoder.get(), &canvas, &timestamp)) return "WebP: corrupt animation frame";
    }
    if (!CreatePicture(*this, anim.canvas_width, anim.canvas_height, SampleLayout::Rgba, FORMAT_WEBP)) return "";
    for (uint32_t y = 0; y < anim.canvas_height; ++y)
        StoreRow(*this, y, canvas + static_cast<size_t>(y) * anim.canvas_width * 4, SampleLayout::Rgba);
    return nullptr;
}

const char* KvImageWEBP::DecodeStill(const std::vector<uint8_t>& bytes, const WebPBitstreamFeatures& features)
{
    const uint32_t width = static_cast<uint32_t>(features.width);
    const uint32_t height = static_cast<uint32_t>(features.height);
    const bool withAlpha = features.has_alpha != 0;
    if (!CreatePicture(*this, width, height, withAlpha ? SampleLayout::Rgba : SampleLayout::Rgb, FORMAT_WEBP))
        return "";
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) return "WebP: library version mismatch";
    WebPDecBuffer& output = config.output;
    output.is_external_memory = 1;
    // Opaque pictures decode straight into the bottom-up rows, which the decoder fills from
    // the top when told to flip. Alpha has a plane of its own in the image, so those pictures
    // go through one interleaved buffer that is split afterwards.
    std::vector<uint8_t> interleaved;
    const size_t interleavedRow = static_cast<size_t>(width) * 4;
    if (withAlpha) {
        interleaved.resize(AllocationOrFail(interleavedRow, height, limits::LibraryBytes(), "KVIMAGE_MAX_MEMORY exceeded"));
        output.colorspace = MODE_BGRA;
        output.u.RGBA.rgba = interleaved.data();
        output.u.RGBA.stride = static_cast<int>(interleavedRow);
        output.u.RGBA.size = interleaved.size();
    } else {
        output.colorspace = MODE_BGR;
        output.u.RGBA.rgba = RowPointer(0);
        output.u.RGBA.stride = static_cast<int>(RowStride());
        output.u.RGBA.size = static_cast<size_t>(RowStride()) * height;
        config.options.flip = 1;
    }
    std::unique_ptr<WebPIDecoder, IncrementalDecoderDeleter> decoder(WebPIDecode(nullptr, 0, &config));
    if (!decoder) return kAllocationText;
    VP8StatusCode status = VP8_STATUS_SUSPENDED;
    for (size_t fed = 0; fed < bytes.size() && status == VP8_STATUS_SUSPENDED;) {
        if (Interrupt() != 0) return "Cancelled";
        // The whole file is in memory already: the decoder reads it in place, growing, rather
        // than keeping a copy of what it was handed.
        fed += std::min(kFeedBytes, bytes.size() - fed);
        status = WebPIUpdate(decoder.get(), bytes.data(), fed);
    }
    int lastRow = 0;
    WebPIDecGetRGB(decoder.get(), &lastRow, nullptr, nullptr, nullptr);
    if (status != VP8_STATUS_OK) {
        if (lastRow <= 0 || (status != VP8_STATUS_SUSPENDED && status != VP8_STATUS_NOT_ENOUGH_DATA))
            return StatusText(status == VP8_STATUS_SUSPENDED ? VP8_STATUS_NOT_ENOUGH_DATA : status);
        NoteDamage("premature end of WebP data");
    }
    decoder.reset();
    const uint32_t decoded = std::min<uint32_t>(static_cast<uint32_t>(lastRow), height);
    // Rows the file did not reach are black (and opaque): in the bottom-up rows they are the
    // first height - decoded.
    const uint32_t missing = height - decoded;
    if (missing > 0) {
        std::memset(RowPointer(0), 0, static_cast<size_t>(RowStride()) * missing);
        if (uint8_t* plane = AlphaPlane()) std::memset(plane, 255, static_cast<size_t>(width) * missing);
    }
    if (!withAlpha) return nullptr;
    uint8_t* plane = AlphaPlane();
    for (uint32_t top = 0; top < decoded; ++top) {
        const uint32_t row = height - 1 - top;
        const uint8_t* source = interleaved.data() + top * interleavedRow;
        uint8_t* target = RowPointer(row);
        uint8_t* alpha = plane + static_cast<size_t>(row) * width;
        for (uint32_t x = 0; x < width; ++x, source += 4, target += 3) {
            target[0] = source[0];
            target[1] = source[1];
            target[2] = source[2];
            alpha[x] = source[3];
        }
    }
    return nullptr;
}

bool KvImageWEBP::Encode(KvFile* stream)
{
    if (EncodeBlocked(stream)) return false;
    return RunCodecStep(*this, kAllocationText, [&] { return EncodeFile(stream); });
}

const char* KvImageWEBP::EncodeFile(KvFile* stream)
{
    if (!HasPixels()) return "null image!!!";
    const uint32_t depth = BitDepth();
    if (depth != 1 && depth != 4 && depth != 8 && depth != 24) return "unsupported bit depth";
    if (Width() > WEBP_MAX_DIMENSION || Height() > WEBP_MAX_DIMENSION)
        return "WebP cannot hold pictures wider or taller than 16383 pixels";

    const bool lossless = (OptionFor(FORMAT_WEBP) & kLosslessOption) != 0;
    WebPConfig config;
    if (!WebPConfigInit(&config)) return "WebP: library version mismatch";
    config.quality = std::clamp(info.quality, 0.0f, 100.0f);
    config.lossless = lossless ? 1 : 0;
    // What lies under transparent pixels survives a lossless file, as it does in PNG.
    config.exact = lossless ? 1 : 0;
    if (!WebPValidateConfig(&config)) return "WebP: invalid settings";

    EncodeBuffers buffers;
    if (!WebPPictureInit(&buffers.picture)) return "WebP: library version mismatch";
    buffers.pictureReady = true;
    WebPPicture& picture = buffers.picture;
    picture.width = static_cast<int>(Width());
    picture.height = static_cast<int>(Height());
    if (!lossless && depth == 24 && !AnyPixelTransparent()) {
        // The common photograph: the bottom-up rows, read from the top row down, convert
        // straight to the lossy coder's YUV planes without a whole-picture copy in between.
        picture.use_argb = 0;
        const uint8_t* topRow = RowPointer(Height() - 1);
        if (!WebPPictureImportBGR(&picture, topRow, -static_cast<int>(RowStride()))) return kAllocationText;
    } else {
        picture.use_argb = 1;
        if (!WebPPictureAlloc(&picture)) return kAllocationText;
        FillArgb(picture.argb, static_cast<size_t>(picture.argb_stride));
    }
    picture.writer = WebPMemoryWrite;
    picture.custom_ptr = &buffers.writer;
    if (!WebPEncode(&config, &picture)) return EncodingErrorText(picture.error_code);
    WebPPictureFree(&picture);
    buffers.pictureReady = false;
    return WriteWithMetadata(stream, buffers.writer.mem, buffers.writer.size);
}

bool KvImageWEBP::AnyPixelTransparent() const
{
    if (const uint8_t* plane = AlphaPlane()) {
        const size_t count = static_cast<size_t>(Width()) * Height();
        return std::any_of(plane, plane + count, [](uint8_t a) { return a != 255; });
    }
    return BitDepth() <= 8 && HasTransparentIndex();
}

void KvImageWEBP::FillArgb(uint32_t* argb, size_t stride) const
{
    const uint32_t width = Width();
    const uint32_t height = Height();
    const uint32_t depth = BitDepth();
    // A palette picture goes through its colours once, a transparent index as alpha 0 unless
    // an alpha plane says otherwise; an index beyond the palette reads as black.
    uint32_t colours[256];
    std::fill(std::begin(colours), std::end(colours), 0xFF000000u);
    if (depth <= 8) {
        const RGBQUAD* palette = Palette();
        const uint32_t count = std::min<uint32_t>(ColorCount(), 256);
        for (uint32_t i = 0; i < count; ++i)
            colours[i] = 0xFF000000u | uint32_t{palette[i].rgbRed} << 16 | uint32_t{palette[i].rgbGreen} << 8 |
                         palette[i].rgbBlue;
        const int32_t transparent = HasTransparentIndex() && !HasAlpha() ? TransparentIndex() : -1;
        if (transparent >= 0 && transparent < 256) colours[transparent] &= 0x00FFFFFFu;
    }
    const uint8_t* plane = AlphaPlane();
    for (uint32_t top = 0; top < height; ++top) {
        const uint32_t row = height - 1 - top;
        const uint8_t* source = RowPointer(row);
        uint32_t* out = argb + top * stride;
        if (depth == 24) {
            for (uint32_t x = 0; x < width; ++x, source += 3)
                out[x] = 0xFF000000u | uint32_t{source[2]} << 16 | uint32_t{source[1]} << 8 | source[0];
        } else if (depth == 8) {
            for (uint32_t x = 0; x < width; ++x) out[x] = colours[source[x]];
        } else if (depth == 4) {
            for (uint32_t x = 0; x < width; ++x) out[x] = colours[(x % 2 == 0) ? source[x / 2] >> 4 : source[x / 2] & 0x0F];
        } else {
            for (uint32_t x = 0; x < width; ++x) out[x] = colours[(source[x / 8] >> (7 - x % 8)) & 1];
        }
        if (plane) {
            const uint8_t* alpha = plane + static_cast<size_t>(row) * width;
            for (uint32_t x = 0; x < width; ++x) out[x] = (out[x] & 0x00FFFFFFu) | uint32_t{alpha[x]} << 24;
        }
    }
}

const char* KvImageWEBP::WriteWithMetadata(KvFile* stream, const uint8_t* encoded, size_t size)
{
    // Decoders hand every WebP picture out as RGB, so only an RGB profile describes them.
    const std::span<const uint8_t> profile = ProfileToWrite(*this, false);
    const KvMetadata& metadata = Metadata();
    // The EXIF chunk holds the block from its TIFF header on, as the record keeps it.
    const std::vector<uint8_t>& exif = metadata.Exif();
    const std::vector<uint8_t>& xmp = metadata.Xmp();
    if (profile.empty() && exif.empty() && xmp.empty()) {
        if (!WriteWhole(stream, encoded, size)) return "WebP: cannot write the file";
        return nullptr;
    }
    // The muxer wraps the bit stream in VP8X, whose flags it sets for the chunks added.
    std::unique_ptr<WebPMux, MuxDeleter> mux(WebPMuxNew());
    if (!mux) return kAllocationText;
    const WebPData bitstream{encoded, size};
    if (WebPMuxSetImage(mux.get(), &bitstream, 0) != WEBP_MUX_OK) return "WebP: cannot add the picture to the file";
    const auto add = [&](const char* fourcc, const uint8_t* data, size_t bytes) {
        if (bytes == 0) return true;
        const WebPData chunk{data, bytes};
        return WebPMuxSetChunk(mux.get(), fourcc, &chunk, 0) == WEBP_MUX_OK;
    };
    if (!add("ICCP", profile.data(), profile.size()) || !add("EXIF", exif.data(), exif.size()) ||
        !add("XMP ", xmp.data(), xmp.size()))
        return "WebP: cannot add the metadata to the file";
    AssembledData assembled;
    const WebPMuxError assembly = WebPMuxAssemble(mux.get(), &assembled.data);
    if (assembly == WEBP_MUX_MEMORY_ERROR) return kAllocationText;
    if (assembly != WEBP_MUX_OK) return "WebP: cannot assemble the file";
    if (!WriteWhole(stream, assembled.data.bytes, assembled.data.size)) return "WebP: cannot write the file";
    return nullptr;
}
