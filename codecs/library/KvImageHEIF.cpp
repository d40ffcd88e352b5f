// HEIF: HEVC-coded pictures (single items or grids of tiles, optionally with an auxiliary
// alpha picture) in the ISO base media container, with transformative item properties.
//
// Reads the primary picture as libheif delivers it, clean aperture, rotation and mirror
// applied, alpha made straight: into 24 bits, or into the 8-bit grey ramp when every pixel is
// grey; alpha to the alpha plane. Samples of 10 and 12 bits are rounded to 8, or kept as a deep
// picture (up to their own maximum) when the caller keeps deep samples; premultiplied deep
// pictures are read at 8 bits. The primary item's ICC profile, first EXIF block and first XMP
// packet go to the image's metadata; an EXIF orientation counts as applied, since the item's
// rotation and mirror are what HEIF readers follow. The item's dimensions are checked against
// the picture cap before anything is decoded, and libheif refuses sides beyond
// limits::kIsoMediaSide. Image sequences are not read; FrameCount() is 1. A file cut short is
// refused with how short it is: libheif opens no file whose items' data lie past its end, so
// not even the tiles of a grid that are whole can be had.
// Writes 8-bit pictures (palette through their colours, identity grey as monochrome) as HEVC
// Main at Quality(), deep pictures as Main 10, with an alpha picture when some pixel is not
// opaque, the profile where it fits the samples, the EXIF block and the XMP packet; pixels
// kept as stored under an EXIF orientation get the rotation and mirror that show them
// upright. x265 runs on one thread. Needs an HEVC encoder in libheif.
#include "codecs/library/KvImageHEIF.h"

#include <libheif/heif.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <utility>
#include <string>
#include <vector>

#include "codecs/common/ByteReader.h"
#include "codecs/common/CodecBoundary.h"
#include "codecs/common/EmbeddedMetadata.h"
#include "codecs/common/IccProfile.h"
#include "codecs/common/IsoBrands.h"
#include "codecs/common/MetadataBlocks.h"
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
    // Some of the library's texts end in a line break.
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    image.SetLastError(text.c_str());
    return "";
}

// The size a file's top-level boxes declare, when they run past its end (a file cut short in
// transfer, the usual damage), or 0. libheif checks every item's data against the file as it
// opens it, so no tile of a cut file can be decoded; the caller says so plainly.
uint64_t SizeDeclaredPastEnd(const std::vector<uint8_t>& bytes)
{
    const uint64_t size = bytes.size();
    uint64_t at = 0;
    while (size - at >= 8) {
        uint64_t box = LoadBE32(bytes.data() + at);
        if (box == 1) {
            if (size - at < 16) return at + 16;
            box = uint64_t{LoadBE32(bytes.data() + at + 8)} << 32 | LoadBE32(bytes.data() + at + 12);
        }
        // A box that runs to the end of the file, or a size no box can have (damage of
        // another kind).
        if (box == 0 || box < 8) return 0;
        if (box > size - at) return at + box < at ? UINT64_MAX : at + box;
        at += box;
    }
    return 0;
}

// The library's refusal of bytes, or, when they are cut short, how short.
const char* ReadFailure(KvImage& image, const std::vector<uint8_t>& bytes, const char* what, const heif_error& error)
{
    const uint64_t declared = SizeDeclaredPastEnd(bytes);
    if (declared == 0) return LibraryFailure(image, what, error);
    char text[160];
    std::snprintf(text, sizeof text,
                  "HEIF: the file is cut short (%llu bytes, at least %llu expected); no picture can be read from it",
                  static_cast<unsigned long long>(bytes.size()), static_cast<unsigned long long>(declared));
    image.SetLastError(text);
    return "";
}

// Deep samples rounded to 8 bits: the 8-bit decode, and the rule of a deep picture's 8-bit view.
void DeepRowTo8(const uint8_t* row, size_t count, uint32_t max, uint8_t* out)
{
    for (size_t i = 0; i < count; ++i) {
        const uint32_t v = static_cast<uint32_t>(row[2 * i]) | static_cast<uint32_t>(row[2 * i + 1]) << 8;
        out[i] = RoundTo8(std::min(v, max), max);
    }
}

// The item's profile, first EXIF block and first XMP packet, each refused past its limit
// before its bytes are allocated.
void MetadataOfItem(heif_image_handle& handle, EmbeddedMetadata& metadata)
{
    const size_t iccSize = heif_image_handle_get_raw_color_profile_size(&handle);
    if (iccSize > 0 && iccSize <= limits::kIccBytes) {
        metadata.icc.resize(iccSize);
        if (heif_image_handle_get_raw_color_profile(&handle, metadata.icc.data()).code != heif_error_Ok) metadata.icc.clear();
    }
    // A file may list any number of blocks; the first of each kind is the one readers show.
    const int count = std::min(heif_image_handle_get_number_of_metadata_blocks(&handle, nullptr), 64);
    std::vector<heif_item_id> ids(static_cast<size_t>(std::max(count, 0)));
    const int listed = count > 0 ? heif_image_handle_get_list_of_metadata_block_IDs(&handle, nullptr, ids.data(), count) : 0;
    for (int i = 0; i < std::min(listed, count); ++i) {
        const char* typeText = heif_image_handle_get_metadata_type(&handle, ids[i]);
        const char* contentText = heif_image_handle_get_metadata_content_type(&handle, ids[i]);
        const std::string type = typeText ? typeText : "", content = contentText ? contentText : "";
        const bool exif = type == "Exif";
        const bool xmp = type == "mime" && content == "application/rdf+xml";
        if ((!exif || !metadata.exif.empty()) && (!xmp || !metadata.xmp.empty())) continue;
        const size_t blockSize = heif_image_handle_get_metadata_size(&handle, ids[i]);
        if (blockSize == 0 || blockSize > (exif ? limits::kExifBytes : limits::kXmpBytes)) continue;
        std::vector<uint8_t> block(blockSize);
        if (heif_image_handle_get_metadata(&handle, ids[i], block.data()).code != heif_error_Ok) continue;
        if (exif) metadata.exif = ExifFromTiffHeader(block.data(), block.size());
        else metadata.xmp = std::move(block);
    }
}

// The interleaved little-endian samples of one decoded row into a deep row of channels
// samples a pixel (grey keeps the red sample, alpha the last), each held to max.
void StoreDeepRow(const uint8_t* row, uint32_t width, uint32_t decodedChannels, uint16_t* target, uint32_t channels,
                  uint32_t max)
{
    const auto sample = [&](uint32_t x, uint32_t c) {
        const uint8_t* at = row + 2 * (static_cast<size_t>(x) * decodedChannels + c);
        return static_cast<uint16_t>(std::min<uint32_t>(static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8, max));
    };
    if (channels == decodedChannels) {
        for (uint32_t x = 0; x < width; ++x)
            for (uint32_t c = 0; c < channels; ++c) target[static_cast<size_t>(x) * channels + c] = sample(x, c);
        return;
    }
    const bool alpha = channels == 2;
    for (uint32_t x = 0; x < width; ++x) {
        target[static_cast<size_t>(x) * channels] = sample(x, 0);
        if (alpha) target[static_cast<size_t>(x) * channels + 1] = sample(x, decodedChannels - 1);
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
    MetadataOfItem(*handle, metadata);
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
    if (error.code != heif_error_Ok) return ReadFailure(*this, bytes, "invalid file", error);
    heif_image_handle* primary = nullptr;
    error = heif_context_get_primary_image_handle(context.get(), &primary);
    if (error.code != heif_error_Ok) return ReadFailure(*this, bytes, "no primary picture", error);
    HandlePtr handle(primary);

    HeifHeader picture;
    if (const char* failure = ReadHeader(*handle, picture)) return failure;
    if (headerOnly) {
        // The sample count and frames are known only once the pixels are decoded (grey is
        // found in them, frames are composed): the header step says so. The depth is the
        // luma's: encoders code chroma at the same depth.
        headerOnly->Describe(FORMAT_HEIC, static_cast<uint32_t>(picture.width), static_cast<uint32_t>(picture.height), 0,
                             static_cast<uint16_t>(picture.lumaBits), false);
        headerOnly->frameCount = kFramesUnknown;
        return nullptr;
    }
    info.frameCount = 1;
    if (info.frameIndex != 0) return "HEIF frame index out of range";
    if (const char* failure = DecodePixels(*handle, picture)) return failure;
    // The profile, EXIF and XMP travel with the picture. libheif has already turned it by
    // the item's rotation and mirror, which are what HEIF readers follow; an EXIF orientation
    // beside them describes the same picture, so it counts as applied and the batch does
    // not turn the picture a second time.
    EmbeddedMetadata metadata;
    MetadataOfItem(*handle, metadata);
    if (!metadata.icc.empty()) SetMetadataBlob(KvMetadata::kIcc, metadata.icc.data(), metadata.icc.size());
    if (!metadata.exif.empty()) StoreExifBlock(*this, metadata.exif);
    if (!metadata.xmp.empty()) StoreXmpPacket(*this, metadata.xmp);
    if (Metadata().orientation != 0) SetOrientation(Metadata().orientation, true);
    return nullptr;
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
    // Undefined (-1) or odd depths are read as 8 bits; HEVC codes 8 to 16.
    const int lumaBits = heif_image_handle_get_luma_bits_per_pixel(&handle);
    picture.lumaBits = lumaBits > 8 && lumaBits <= 16 ? lumaBits : 8;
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
    const uint32_t max = (1u << static_cast<uint32_t>(bits > 8 && bits <= 16 ? bits : lumaBits)) - 1;
    // Premultiplied samples are made straight at 8 bits, which a deep picture could not match.
    if (deep && info.keepDeepSamples && !premultiplied) return StoreDeep(plane, static_cast<size_t>(stride), w, h, layout, max);

    // Rows narrowed to 8 bits once, then judged grey or colour, then stored.
    std::vector<uint8_t> rows(samplesPerRow * h);
    for (uint32_t y = 0; y < h; ++y) {
        const uint8_t* source = plane + static_cast<size_t>(y) * static_cast<size_t>(stride);
        uint8_t* target = rows.data() + y * samplesPerRow;
        if (deep) DeepRowTo8(source, samplesPerRow, max, target);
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

const char* KvImageHEIF::StoreDeep(const uint8_t* plane, size_t stride, uint32_t w, uint32_t h, SampleLayout layout,
                                   uint32_t max)
{
    const uint32_t decodedChannels = ChannelsOf(layout);
    const bool withAlpha = HasAlphaChannel(layout);
    // Grey when every pixel is (monochrome files come out of libheif with equal samples).
    bool grey = true;
    for (uint32_t y = 0; y < h && grey; ++y) {
        const uint8_t* row = plane + static_cast<size_t>(y) * stride;
        for (uint32_t x = 0; x < w && grey; ++x, row += 2 * decodedChannels)
            grey = row[0] == row[2] && row[0] == row[4] && row[1] == row[3] && row[1] == row[5];
    }
    const uint32_t channels = grey ? (withAlpha ? 2 : 1) : decodedChannels;
    if (!CreateDeep(w, h, channels, FORMAT_HEIC)) return "";
    SetDeepReduction(DeepReduction::kMaxval, max, max);
    for (uint32_t y = 0; y < h; ++y)
        StoreDeepRow(plane + static_cast<size_t>(y) * stride, w, decodedChannels, DeepRow(y), channels, max);
    return nullptr;
}

bool KvImageHEIF::Encode(KvFile* stream)
{
    if (EncodeBlocked(stream, kAccepts.deepSamples)) return false;
    return RunCodecStep(*this, kAllocationText, [&] { return EncodeFile(stream); });
}

const char* KvImageHEIF::EncodeFile(KvFile* stream)
{
    if (!heif_have_encoder_for_format(heif_compression_HEVC)) return "HEIC cannot be written: libheif has no HEVC encoder";
    // HEVC's levels stop well below this side; the encoder's working memory grows with the
    // padded coding blocks of a long, thin picture far beyond the picture itself.
    if (Width() > kLargestSide || Height() > kLargestSide) return "HEIC holds pictures up to 16384 pixels a side";

    ContextPtr context(heif_context_alloc());
    if (!context) return kAllocationText;
    heif_image* imageHandle = nullptr;
    bool grey = false, withAlpha = false;
    const char* built = IsDeep() ? DeepPicture(imageHandle, grey, withAlpha) : EightBitPicture(imageHandle, grey, withAlpha);
    ImagePtr image(imageHandle);
    if (built) return built;
    const std::span<const uint8_t> profile = ProfileToWrite(*this, grey);
    if (!profile.empty()) {
        const heif_error set = heif_image_set_raw_color_profile(image.get(), "prof", profile.data(), profile.size());
        if (set.code != heif_error_Ok) return LibraryFailure(*this, "cannot keep the colour profile", set);
    }

    heif_encoder* encoderHandle = nullptr;
    heif_error error = heif_context_get_encoder_for_format(context.get(), heif_compression_HEVC, &encoderHandle);
    if (error.code != heif_error_Ok) return LibraryFailure(*this, "no HEVC encoder", error);
    std::unique_ptr<heif_encoder, EncoderDeleter> encoder(encoderHandle);
    const int quality = static_cast<int>(std::clamp(info.quality, 0.0f, 100.0f) + 0.5f);
    error = heif_encoder_set_lossy_quality(encoder.get(), quality);
    if (error.code != heif_error_Ok) return LibraryFailure(*this, "invalid quality", error);
    // x265 would start a pool of workers and several frame encoders for every picture, one
    // per processor each; a batch already converts several files at once, so the encoder's
    // pool gets the processors the batch leaves to each picture (all of them for one file
    // alone, one each in a full batch). One frame encoder and no lookahead threads keep the
    // output the same, byte for byte, whatever the pool's size. Unknown names are ignored by
    // encoders other than x265.
    const std::string pool = std::to_string(limits::EncoderThreads());
    for (const auto& [name, value] : {std::pair{"x265:pools", pool.c_str()}, std::pair{"x265:frame-threads", "1"},
                                      std::pair{"x265:lookahead-threads", "0"}})
        heif_encoder_set_parameter_string(encoder.get(), name, value);

    std::unique_ptr<heif_encoding_options, EncodingOptionsDeleter> options(heif_encoding_options_alloc());
    if (!options) return kAllocationText;
    options->save_alpha_channel = withAlpha ? 1 : 0;
    // Pixels kept as stored (the user asked to keep the orientation) are shown turned by the
    // item's rotation and mirror: HEIF readers do not follow an EXIF orientation.
    const uint16_t orientation = Metadata().orientation;
    if (orientation >= 2 && orientation <= 8 && !Metadata().orientationApplied)
        options->image_orientation = static_cast<heif_orientation>(orientation);
    heif_image_handle* encodedHandle = nullptr;
    error = heif_context_encode_image(context.get(), image.get(), encoder.get(), options.get(), &encodedHandle);
    HandlePtr encoded(encodedHandle);
    if (error.code != heif_error_Ok) return LibraryFailure(*this, "cannot encode the picture", error);
    image.reset();

    // The EXIF block starts at its TIFF header; libheif puts the offset to it in front, as
    // the item holds it.
    const std::vector<uint8_t>& exif = Metadata().Exif();
    if (exif.size() >= 8 && encoded) {
        error = heif_context_add_exif_metadata(context.get(), encoded.get(), exif.data(), static_cast<int>(exif.size()));
        if (error.code != heif_error_Ok) return LibraryFailure(*this, "cannot keep the EXIF block", error);
    }
    const std::vector<uint8_t>& xmp = Metadata().Xmp();
    if (!xmp.empty() && encoded) {
        error = heif_context_add_XMP_metadata(context.get(), encoded.get(), xmp.data(), static_cast<int>(xmp.size()));
        if (error.code != heif_error_Ok) return LibraryFailure(*this, "cannot keep the XMP packet", error);
    }
    heif_writer writer{1, WriteToStream};
    error = heif_context_write(context.get(), &writer, stream);
    if (error.code != heif_error_Ok) return LibraryFailure(*this, "cannot write the file", error);
    return nullptr;
}

const char* KvImageHEIF::EightBitPicture(heif_image*& out, bool& grey, bool& withAlpha)
{
    GatheredPixels pixels;
    if (const char* failure = GatherPixels(*this, true, pixels)) return failure;
    withAlpha = HasAlphaChannel(pixels.layout);
    grey = IsGreyLayout(pixels.layout);

    // Grey pictures are coded as monochrome (4:0:0), with alpha as a plane of its own.
    const int width = static_cast<int>(pixels.width), height = static_cast<int>(pixels.height);
    heif_error error = grey ? heif_image_create(width, height, heif_colorspace_monochrome, heif_chroma_monochrome, &out)
                            : heif_image_create(width, height, heif_colorspace_RGB,
                                                withAlpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, &out);
    if (error.code != heif_error_Ok) return LibraryFailure(*this, "cannot hold the picture", error);
    // Copies channel (or, with -1, every channel interleaved) of the gathered rows into a plane.
    const auto fill = [&](heif_channel channel, int sample) -> const char* {
        heif_error added = heif_image_add_plane(out, channel, width, height, 8);
        if (added.code != heif_error_Ok) return LibraryFailure(*this, "cannot hold the picture", added);
        int stride = 0;
        uint8_t* plane = heif_image_get_plane(out, channel, &stride);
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
    return filled;
}

const char* KvImageHEIF::DeepPicture(heif_image*& out, bool& grey, bool& withAlpha)
{
    const uint32_t channels = DeepChannels();
    const uint32_t width = Width(), height = Height();
    const uint32_t max = std::max<uint32_t>(DeepMaximum(), 1);
    grey = channels <= 2;
    withAlpha = false;
    // An alpha channel that is opaque everywhere is left out, as for 8-bit pictures.
    if (channels == 2 || channels == 4) {
        for (uint32_t y = 0; y < height && !withAlpha; ++y) {
            const uint16_t* row = DeepRow(y);
            for (uint32_t x = 0; x < width && !withAlpha; ++x)
                withAlpha = row[static_cast<size_t>(x) * channels + channels - 1] < max;
        }
    }
    const int w = static_cast<int>(width), h = static_cast<int>(height);
    const heif_chroma colour = withAlpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE;
    heif_error error = grey ? heif_image_create(w, h, heif_colorspace_monochrome, heif_chroma_monochrome, &out)
                            : heif_image_create(w, h, heif_colorspace_RGB, colour, &out);
    if (error.code != heif_error_Ok) return LibraryFailure(*this, "cannot hold the picture", error);
    // Samples scaled from the picture's maximum to 10 bits, little-endian, into a plane of
    // the given channels (first: the first of them in the deep row; count: how many).
    const auto fill = [&](heif_channel channel, uint32_t first, uint32_t count) -> const char* {
        heif_error added = heif_image_add_plane(out, channel, w, h, kDeepBits);
        if (added.code != heif_error_Ok) return LibraryFailure(*this, "cannot hold the picture", added);
        int stride = 0;
        uint8_t* plane = heif_image_get_plane(out, channel, &stride);
        const size_t rowBytes = static_cast<size_t>(width) * count * 2;
        if (!plane || stride < 0 || static_cast<size_t>(stride) < rowBytes) return "HEIF: the library gave no pixel plane";
        constexpr uint32_t top = (1u << kDeepBits) - 1;
        for (uint32_t y = 0; y < height; ++y) {
            const uint16_t* source = DeepRow(y);
            uint8_t* target = plane + static_cast<size_t>(y) * static_cast<size_t>(stride);
            for (uint32_t x = 0; x < width; ++x) {
                const uint16_t* pixel = source + static_cast<size_t>(x) * channels + first;
                for (uint32_t c = 0; c < count; ++c, target += 2) {
                    const uint32_t value = (std::min<uint32_t>(pixel[c], max) * top + max / 2) / max;
                    target[0] = static_cast<uint8_t>(value);
                    target[1] = static_cast<uint8_t>(value >> 8);
                }
            }
        }
        return nullptr;
    };
    if (grey) {
        if (const char* failure = fill(heif_channel_Y, 0, 1)) return failure;
        return withAlpha ? fill(heif_channel_Alpha, 1, 1) : nullptr;
    }
    return fill(heif_channel_interleaved, 0, withAlpha ? 4 : 3);
}
