// HEIF: HEVC-coded pictures (single items or grids of tiles, optionally with an auxiliary
// alpha picture) in the ISO base media container, with transformative item properties.
//
// Reads the primary picture as libheif delivers it, clean aperture, rotation and mirror
// applied, alpha made straight: into 24 bits, or into the 8-bit grey ramp when every pixel is
// grey; alpha to the alpha plane. Samples of 10 and 12 bits are rounded to 8 (DeepRowTo8 is
// where wider pictures will branch off). The item's dimensions are checked against the
// picture cap before anything is decoded, and libheif refuses sides beyond
// limits::kIsoMediaSide. Image sequences are not read; FrameCount() is 1.
// Writes 8-bit pictures (palette through their colours, identity grey as monochrome) as HEVC
// at Quality(), with an alpha picture when some pixel is not opaque. Needs an HEVC encoder in
// libheif.
#include "codecs/library/KvImageHEIF.h"

#include <libheif/heif.h>

#include <algorithm>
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

constexpr const char* kAllocationText = "HEIF: out of memory";

struct ContextDeleter {
    void operator()(heif_context* context) const { heif_context_free(context); }
};
struct HandleDeleter {
    void operator()(heif_image_handle* handle) const { heif_image_handle_release(handle); }
};
struct ImageDeleter {
    void operator()(heif_image* image) const { heif_image_release(image); }
};
struct EncoderDeleter {
    void operator()(heif_encoder* encoder) const { heif_encoder_release(encoder); }
};
struct DecodingOptionsDeleter {
    void operator()(heif_decoding_options* options) const { heif_decoding_options_free(options); }
};
struct EncodingOptionsDeleter {
    void operator()(heif_encoding_options* options) const { heif_encoding_options_free(options); }
};
using ContextPtr = std::unique_ptr<heif_context, ContextDeleter>;
using HandlePtr = std::unique_ptr<heif_image_handle, HandleDeleter>;
using ImagePtr = std::unique_ptr<heif_image, ImageDeleter>;

// Our words and the library's into the last error; the empty text keeps them there.
const char* LibraryFailure(KvImage& image, const char* what, const heif_error& error)
{
    std::string text = std::string("HEIF: ") + what;
    if (error.message && error.message[0]) text += std::string(": ") + error.message;
    image.SetLastError(text.c_str());
    return "";
}

// Where deep samples narrow to today's 8-bit rows.
void DeepRowTo8(const uint8_t* row, size_t count, uint32_t bits, uint8_t* out)
{
    const uint32_t max = (1u << bits) - 1;
    for (size_t i = 0; i < count; ++i) {
        const uint32_t v = static_cast<uint32_t>(row[2 * i]) | static_cast<uint32_t>(row[2 * i + 1]) << 8;
        out[i] = RoundTo8(std::min(v, max), max);
    }
}

heif_error WriteToStream(heif_context*, const void* data, size_t size, void* userdata)
{
    auto* stream = static_cast<KvFile*>(userdata);
    if (WriteWhole(stream, static_cast<const uint8_t*>(data), size)) return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
    return heif_error{heif_error_Encoding_error, heif_suberror_Cannot_write_output_data, "cannot write the file"};
}

}  // namespace

bool KvImageHEIF::IsHeif(const uint8_t* head, size_t got)
{
    return IsoFamilyOf(head, got) == IsoFamily::Heif;
}

bool KvImageHEIF::ReadMetadata(const uint8_t* data, size_t size, EmbeddedMetadata& metadata)
{
    if (!IsHeif(data, size)) return false;
    ContextPtr context(heif_context_alloc());
    if (!context) return false;
    heif_context_set_maximum_image_size_limit(context.get(), limits::kIsoMediaSide);
    if (heif_context_read_from_memory_without_copy(context.get(), data, size, nullptr).code != heif_error_Ok) return false;
    heif_image_handle* primary = nullptr;
    if (heif_context_get_primary_image_handle(context.get(), &primary).code != heif_error_Ok) return false;
    HandlePtr handle(primary);
    const size_t iccSize = heif_image_handle_get_raw_color_profile_size(handle.get());
    if (iccSize > 0 && iccSize <= limits::kMetadataBytes) {
        metadata.icc.resize(iccSize);
        if (heif_image_handle_get_raw_color_profile(handle.get(), metadata.icc.data()).code != heif_error_Ok) metadata.icc.clear();
    }
    const int count = std::min(heif_image_handle_get_number_of_metadata_blocks(handle.get(), nullptr), 64);
    std::vector<heif_item_id> ids(static_cast<size_t>(std::max(count, 0)));
    const int listed = count > 0 ? heif_image_handle_get_list_of_metadata_block_IDs(handle.get(), nullptr, ids.data(), count) : 0;
    for (int i = 0; i < listed; ++i) {
        const std::string type = heif_image_handle_get_metadata_type(handle.get(), ids[i]);
        const std::string content = heif_image_handle_get_metadata_content_type(handle.get(), ids[i]);
        const bool exif = type == "Exif";
        const bool xmp = type == "mime" && content == "application/rdf+xml";
        if ((!exif || !metadata.exif.empty()) && (!xmp || !metadata.xmp.empty())) continue;
        const size_t blockSize = heif_image_handle_get_metadata_size(handle.get(), ids[i]);
        if (blockSize == 0 || blockSize > limits::kMetadataBytes) continue;
        std::vector<uint8_t> block(blockSize);
        if (heif_image_handle_get_metadata(handle.get(), ids[i], block.data()).code != heif_error_Ok) continue;
        if (exif) metadata.exif = ExifFromTiffHeader(block.data(), block.size());
        else metadata.xmp = std::move(block);
    }
    return true;
}

bool KvImageHEIF::ReadHeader(KvFile* stream, CodecHeader& found)
{
    return headerOnly.Run(found, [&] { return Decode(stream); });
}

bool KvImageHEIF::Decode(KvFile* stream)
{
    if (!stream) {
        SetLastError("null file handler");
        return false;
    }
    return RunCodecStep(*this, kAllocationText, [&] { return DecodeFile(stream); });
}

const char* KvImageHEIF::DecodeFile(KvFile* stream)
{
    uint8_t head[64];
    const int32_t start = stream->Tell();
    const size_t got = stream->Read(head, 1, sizeof head);
    if (!IsHeif(head, got)) return "Not a HEIF file";
    stream->Seek(start, 0);
    std::vector<uint8_t> bytes;
    if (const char* failure = ReadRestOfStream(stream, bytes)) return failure;

    ContextPtr context(heif_context_alloc());
    if (!context) return kAllocationText;
    heif_context_set_maximum_image_size_limit(context.get(), limits::kIsoMediaSide);
    heif_context_set_max_decoding_threads(context.get(), 0);
    heif_error error = heif_context_read_from_memory_without_copy(context.get(), bytes.data(), bytes.size(), nullptr);
    if (error.code != heif_error_Ok) return LibraryFailure(*this, "invalid file", error);
    heif_image_handle* primary = nullptr;
    error = heif_context_get_primary_image_handle(context.get(), &primary);
    if (error.code != heif_error_Ok) return LibraryFailure(*this, "no primary picture", error);
    HandlePtr handle(primary);

    HeifHeader picture;
    if (const char* failure = ReadHeader(*handle, picture)) return failure;
    if (headerOnly) {
        // Samples and frames are known only once the pixels are decoded (grey is found in
        // them, frames are composed): the header step says so.
        headerOnly->Describe(FORMAT_HEIC, static_cast<uint32_t>(picture.width), static_cast<uint32_t>(picture.height), 0, 8, false);
        headerOnly->frameCount = kFramesUnknown;
        return nullptr;
    }
    info.frameCount = 1;
    if (info.frameIndex != 0) return "HEIF frame index out of range";
    return DecodePixels(*handle, picture);
}

const char* KvImageHEIF::ReadHeader(heif_image_handle& handle, HeifHeader& picture)
{
    // The item's dimensions after its transformations, from its properties alone.
    picture.width = heif_image_handle_get_width(&handle);
    picture.height = heif_image_handle_get_height(&handle);
    if (picture.width <= 0 || picture.height <= 0) return "HEIF: invalid dimensions";
    // Judged as colour: whether the picture is grey is known only from its pixels.
    if (static_cast<uint64_t>(picture.width) * static_cast<uint64_t>(picture.height) > limits::Pixels() ||
        !FitsImageCap(static_cast<uint64_t>(picture.width), static_cast<uint64_t>(picture.height), SampleLayout::Rgb))
        return "KVIMAGE_MAX_MEMORY exceeded";
    picture.alpha = heif_image_handle_has_alpha_channel(&handle) != 0;
    picture.lumaBits = heif_image_handle_get_luma_bits_per_pixel(&handle);
    return nullptr;
}

const char* KvImageHEIF::DecodePixels(heif_image_handle& handle, const HeifHeader& picture)
{
    const bool withAlpha = picture.alpha;
    const int lumaBits = picture.lumaBits;
    const bool deep = lumaBits > 8;
    if (Interrupt() != 0) return "Cancelled";

    std::unique_ptr<heif_decoding_options, DecodingOptionsDeleter> options(heif_decoding_options_alloc());
    if (!options) return kAllocationText;
    options->convert_hdr_to_8bit = 0;
    const heif_chroma chroma = deep ? (withAlpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE)
                                    : (withAlpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
    heif_image* decodedImage = nullptr;
    heif_error error = heif_decode_image(&handle, &decodedImage, heif_colorspace_RGB, chroma, options.get());
    if (error.code != heif_error_Ok) return LibraryFailure(*this, "cannot decode the picture", error);
    ImagePtr decoded(decodedImage);
    if (Interrupt() != 0) return "Cancelled";

    int stride = 0;
    const uint8_t* plane = heif_image_get_plane_readonly(decoded.get(), heif_channel_interleaved, &stride);
    const int planeWidth = heif_image_get_width(decoded.get(), heif_channel_interleaved);
    const int planeHeight = heif_image_get_height(decoded.get(), heif_channel_interleaved);
    if (!plane || planeWidth <= 0 || planeHeight <= 0 || stride <= 0) return "HEIF: the library gave no pixels";
    if (!FitsImageCap(static_cast<uint64_t>(planeWidth), static_cast<uint64_t>(planeHeight), SampleLayout::Rgb))
        return "KVIMAGE_MAX_MEMORY exceeded";
    const int bits = heif_image_get_bits_per_pixel_range(decoded.get(), heif_channel_interleaved);
    const SampleLayout layout = withAlpha ? SampleLayout::Rgba : SampleLayout::Rgb;
    const uint32_t w = static_cast<uint32_t>(planeWidth);
    const uint32_t h = static_cast<uint32_t>(planeHeight);
    const size_t samplesPerRow = static_cast<size_t>(w) * ChannelsOf(layout);
    const size_t sourceRowBytes = samplesPerRow * (deep ? 2 : 1);
    if (static_cast<size_t>(stride) < sourceRowBytes) return "HEIF: the library gave short rows";
    const bool premultiplied = withAlpha && heif_image_is_premultiplied_alpha(decoded.get());

    // Rows narrowed to 8 bits once, then judged grey or colour, then stored.
    std::vector<uint8_t> rows(samplesPerRow * h);
    for (uint32_t y = 0; y < h; ++y) {
        const uint8_t* source = plane + static_cast<size_t>(y) * static_cast<size_t>(stride);
        uint8_t* target = rows.data() + y * samplesPerRow;
        if (deep) DeepRowTo8(source, samplesPerRow, static_cast<uint32_t>(bits > 8 ? bits : lumaBits), target);
        else std::memcpy(target, source, samplesPerRow);
        if (premultiplied) UnpremultiplyRow(target, w, layout);
    }
    decoded.reset();
    const uint32_t channels = ChannelsOf(layout);
    bool grey = true;
    for (size_t i = 0; i < rows.size() && grey; i += channels) grey = rows[i] == rows[i + 1] && rows[i + 1] == rows[i + 2];
    const SampleLayout created = grey ? (withAlpha ? SampleLayout::GreyAlpha : SampleLayout::Grey) : layout;
    if (!CreatePicture(*this, w, h, created, FORMAT_HEIC)) return "";
    for (uint32_t y = 0; y < h; ++y) StoreRow(*this, y, rows.data() + y * samplesPerRow, layout);
    return nullptr;
}

bool KvImageHEIF::Encode(KvFile* stream)
{
    if (EncodeBlocked(stream)) return false;
    return RunCodecStep(*this, kAllocationText, [&] { return EncodeFile(stream); });
}

const char* KvImageHEIF::EncodeFile(KvFile* stream)
{
    if (!heif_have_encoder_for_format(heif_compression_HEVC)) return "HEIC cannot be written: libheif has no HEVC encoder";
    // HEVC's levels stop well below this side; the encoder's working memory grows with the
    // padded coding blocks of a long, thin picture far beyond the picture itself.
    if (Width() > kLargestSide || Height() > kLargestSide) return "HEIC holds pictures up to 16384 pixels a side";
    GatheredPixels pixels;
    if (const char* failure = GatherPixels(*this, true, pixels)) return failure;
    const bool withAlpha = HasAlphaChannel(pixels.layout);
    const bool grey = IsGreyLayout(pixels.layout);

    ContextPtr context(heif_context_alloc());
    if (!context) return kAllocationText;
    heif_encoder* encoderHandle = nullptr;
    heif_error error = heif_context_get_encoder_for_format(context.get(), heif_compression_HEVC, &encoderHandle);
    if (error.code != heif_error_Ok) return LibraryFailure(*this, "no HEVC encoder", error);
    std::unique_ptr<heif_encoder, EncoderDeleter> encoder(encoderHandle);
    const int quality = static_cast<int>(std::clamp(info.quality, 0.0f, 100.0f) + 0.5f);
    error = heif_encoder_set_lossy_quality(encoder.get(), quality);
    if (error.code != heif_error_Ok) return LibraryFailure(*this, "invalid quality", error);

    // Grey pictures are coded as monochrome (4:0:0), with alpha as a plane of its own.
    heif_image* imageHandle = nullptr;
    const int width = static_cast<int>(pixels.width), height = static_cast<int>(pixels.height);
    error = grey ? heif_image_create(width, height, heif_colorspace_monochrome, heif_chroma_monochrome, &imageHandle)
                 : heif_image_create(width, height, heif_colorspace_RGB,
                                     withAlpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, &imageHandle);
    if (error.code != heif_error_Ok) return LibraryFailure(*this, "cannot hold the picture", error);
    ImagePtr image(imageHandle);
    // Copies channel (or, with -1, every channel interleaved) of the gathered rows into a plane.
    const auto fill = [&](heif_channel channel, int sample) -> const char* {
        heif_error added = heif_image_add_plane(image.get(), channel, width, height, 8);
        if (added.code != heif_error_Ok) return LibraryFailure(*this, "cannot hold the picture", added);
        int stride = 0;
        uint8_t* plane = heif_image_get_plane(image.get(), channel, &stride);
        const size_t rowBytes = sample < 0 ? pixels.RowBytes() : pixels.width;
        if (!plane || stride < 0 || static_cast<size_t>(stride) < rowBytes) return "HEIF: the library gave no pixel plane";
        const uint32_t channels = ChannelsOf(pixels.layout);
        for (uint32_t y = 0; y < pixels.height; ++y) {
            const uint8_t* source = pixels.samples.data() + y * pixels.RowBytes();
            uint8_t* target = plane + static_cast<size_t>(y) * static_cast<size_t>(stride);
            if (sample < 0) {
                std::memcpy(target, source, rowBytes);
            } else {
                for (uint32_t x = 0; x < pixels.width; ++x) target[x] = source[x * channels + static_cast<uint32_t>(sample)];
            }
        }
        return nullptr;
    };
    const char* filled = grey ? fill(heif_channel_Y, 0) : fill(heif_channel_interleaved, -1);
    if (!filled && grey && withAlpha) filled = fill(heif_channel_Alpha, 1);
    if (filled) return filled;
    pixels.samples = {};

    std::unique_ptr<heif_encoding_options, EncodingOptionsDeleter> options(heif_encoding_options_alloc());
    if (!options) return kAllocationText;
    options->save_alpha_channel = withAlpha ? 1 : 0;
    error = heif_context_encode_image(context.get(), image.get(), encoder.get(), options.get(), nullptr);
    if (error.code != heif_error_Ok) return LibraryFailure(*this, "cannot encode the picture", error);
    heif_writer writer{1, WriteToStream};
    error = heif_context_write(context.get(), &writer, stream);
    if (error.code != heif_error_Ok) return LibraryFailure(*this, "cannot write the file", error);
    return nullptr;
}
