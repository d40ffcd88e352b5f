// JPEG (JFIF/EXIF, ITU T.81) through libjpeg. Reads: baseline, extended, progressive and
// arithmetic-coded files with 1 (grey), 3 (YCbCr or RGB) or 4 (CMYK or YCCK, Adobe-inverted;
// through the file's CMYK profile to sRGB when it has one) components, optionally scaled down
// or colour-quantised by the library; resolution from the EXIF block, else from the JFIF
// density. Short files decode as far as their data goes. The EXIF block and XMP packet (APP1,
// with its extension when the packet names one), ICC profile (APP2) and IPTC records (APP13)
// are kept as the image's metadata; the orientation is recorded, not applied.
// Writes: 24-bit images as YCbCr with 2 x 2 chroma sampling and 8-bit grey-ramp images as one
// grey component, JFIF density in dots per inch, quality from the image (90 by default), the
// image's ICC profile (APP2) when it is the written samples' colour space, EXIF, XMP (with
// its extension, when it comes split) and IPTC.
// Refuses to write palette images that are not the identity grey ramp and 1- or 4-bit images.
#include "codecs/library/KvImageJPG.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "codecs/common/CodecBoundary.h"
#include "codecs/common/IccProfile.h"
#include "codecs/common/MetadataBlocks.h"
#include "codecs/library/CmykProfile.h"
#include "codecs/library/JpegAdaptor.h"
#include "image/CheckedSize.h"
#include "image/KvFile.h"
#include "image/Limits.h"

namespace {

// What an allocation failure outside the library's own pools has always read as.
constexpr const char* kAllocationText = "std::bad_alloc";

enum JpegOption : uint32_t {
    OPTION_BASELINE = 0x1,
    OPTION_ARITHMETIC = 0x2,
    OPTION_GREYSCALE = 0x4,
    OPTION_OPTIMIZE = 0x8,
    OPTION_PROGRESSIVE = 0x10,
    OPTION_SMOOTHING = 0x40,
    OPTION_DECODE_GREYSCALE = 0x80,
    OPTION_QUANTIZE = 0x100,
    OPTION_DITHER = 0x200,
    OPTION_ONE_PASS = 0x400,
    OPTION_NO_FANCY_UPSAMPLING = 0x800,
    OPTION_SAMPLING_422 = 0x1000,
    OPTION_SAMPLING_444 = 0x2000,
};

// The image's scale setting as the denominator of the classic 1/1, 1/2, 1/4, 1/8 choices.
// Newer libraries scale by M/8 for any denominator and reject 0, so map it here.
unsigned ScaleDenominator(uint8_t scale)
{
    if (scale >= 8) return 8;
    if (scale >= 4) return 4;
    if (scale >= 2) return 2;
    return 1;
}

int32_t ClampDpi(double dpi)
{
    if (std::isnan(dpi)) return 0;
    if (dpi >= std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (dpi <= std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(dpi);  // truncated, as the resolution tags are read
}

// The metadata kinds the saved application markers carry, each known by its marker's name.
uint8_t MetadataOf(jpeg_saved_marker_ptr marker)
{
    const auto named = [](jpeg_saved_marker_ptr m, const char* name, size_t length) {
        return m->data_length >= length && std::memcmp(m->data, name, length) == 0;
    };
    uint8_t kinds = 0;
    for (; marker != nullptr; marker = marker->next) {
        if (marker->marker == JPEG_APP0 + 1 && named(marker, "Exif\0", 5)) kinds |= kMetadataExif;
        if (marker->marker == JPEG_APP0 + 1 && named(marker, "http://ns.adobe.com/xap/1.0/\0", 29)) kinds |= kMetadataXmp;
        if (marker->marker == JPEG_APP0 + 2 && named(marker, "ICC_PROFILE\0", 12)) kinds |= kMetadataIcc;
        if (marker->marker == JPEG_APP0 + 13 && named(marker, "Photoshop 3.0\0", 14)) kinds |= kMetadataIptc;
    }
    return kinds;
}

// The metadata segments libjpeg saved while reading the header: the first EXIF block and XMP
// packet of APP1 with the extension the packet names (its parts joined, and only when whole),
// the ICC profile of the APP2 segments (joined in their numbered order, and
// only when whole), and the IPTC records of the Photoshop resources of APP13 (whose blocks
// may run on from one segment to the next). Calls no library function, so nothing here can
// be skipped by the library's error exit.
void KeepMarkerMetadata(KvImage& image, jpeg_saved_marker_ptr marker)
{
    static constexpr char kExif[] = "Exif\0";  // and the terminator: "Exif\0\0"
    static constexpr char kXmp[] = "http://ns.adobe.com/xap/1.0/";
    static constexpr char kIcc[] = "ICC_PROFILE";
    static constexpr char kPhotoshop[] = "Photoshop 3.0";
    static constexpr char kXmpExtension[] = "http://ns.adobe.com/xmp/extension/";
    bool exifTaken = false;
    bool xmpTaken = false;
    IccSegments profile;
    XmpExtensionChunks extension;
    std::vector<uint8_t> resources;
    try {
        for (; marker != nullptr; marker = marker->next) {
            const std::span<const uint8_t> data(marker->data, marker->data_length);
            const auto startsWith = [&](const char* mark, size_t size) {
                return data.size() >= size && std::memcmp(data.data(), mark, size) == 0;
            };
            if (marker->marker == JPEG_APP0 + 1 && !exifTaken && startsWith(kExif, sizeof kExif)) {
                exifTaken = StoreExifBlock(image, data);
            } else if (marker->marker == JPEG_APP0 + 1 && !xmpTaken && startsWith(kXmp, sizeof kXmp)) {
                xmpTaken = StoreXmpPacket(image, data.subspan(sizeof kXmp));
            } else if (marker->marker == JPEG_APP0 + 1 && startsWith(kXmpExtension, sizeof kXmpExtension)) {
                extension.Add(data.subspan(sizeof kXmpExtension));
            } else if (marker->marker == JPEG_APP0 + 2 && startsWith(kIcc, sizeof kIcc)) {
                profile.Add(data.subspan(sizeof kIcc));
            } else if (marker->marker == JPEG_APP0 + 13 && startsWith(kPhotoshop, sizeof kPhotoshop)) {
                if (resources.size() + data.size() <= limits::kIptcBytes + 65536)
                    resources.insert(resources.end(), data.begin() + sizeof kPhotoshop, data.end());
            }
        }
        std::vector<uint8_t> joined;
        // The extension named by the main packet, whole; without it the main packet stands alone.
        if (xmpTaken && extension.Assemble(ExtendedXmpGuid(image.Metadata().Xmp()), joined))
            image.SetMetadataBlob(KvMetadata::kXmpExtension, joined.data(), joined.size());
        if (profile.Assemble(joined)) image.SetMetadataBlob(KvMetadata::kIcc, joined.data(), joined.size());
        const std::span<const uint8_t> iptc = IptcFromPhotoshopResources(resources);
        if (!iptc.empty()) image.SetMetadataBlob(KvMetadata::kIptc, iptc.data(), iptc.size());
    } catch (const std::bad_alloc&) {
        // Metadata is not the picture: without memory for it the picture still decodes.
    }
}

// A metadata segment as written: its marker and the bytes behind the marker's length.
struct MarkerSegment {
    int marker;
    std::vector<uint8_t> bytes;
};

// The extension of a split XMP packet, in parts behind its own mark, each with the GUID the
// main packet gives it, the full length and the part's offset.
void AddXmpExtension(const KvMetadata& metadata, std::vector<MarkerSegment>& segments)
{
    static constexpr char kMark[] = "http://ns.adobe.com/xmp/extension/";  // and its NUL
    const std::vector<uint8_t>& extension = metadata.XmpExtension();
    const std::string guid = ExtendedXmpGuid(metadata.Xmp());
    if (extension.empty() || guid.empty() || extension.size() > limits::kXmpBytes) return;
    constexpr size_t kHead = sizeof kMark + 32 + 4 + 4;
    constexpr size_t kPart = 65533 - kHead;
    const auto length = static_cast<uint32_t>(extension.size());
    for (uint32_t offset = 0; offset < length; offset += kPart) {
        const size_t part = std::min<size_t>(kPart, length - offset);
        std::vector<uint8_t> segment(kHead + part);
        std::memcpy(segment.data(), kMark, sizeof kMark);
        std::memcpy(segment.data() + sizeof kMark, guid.data(), 32);
        for (int i = 0; i < 4; ++i) {
            segment[sizeof kMark + 32 + i] = static_cast<uint8_t>(length >> (24 - 8 * i));
            segment[sizeof kMark + 36 + i] = static_cast<uint8_t>(offset >> (24 - 8 * i));
        }
        std::memcpy(segment.data() + kHead, extension.data() + offset, part);
        segments.push_back(MarkerSegment{JPEG_APP0 + 1, std::move(segment)});
    }
}

// EXIF and XMP in APP1, IPTC in APP13 wrapped as a Photoshop resource, each behind its marker
// name. A blob too long for one segment is left out rather than cut: a cut block would be
// unreadable. XMP beyond one segment comes split (the batch's metadata step moves properties
// into an extension and names it in the main packet). Built before the library runs, since
// its error exit jumps past destructors.
std::vector<MarkerSegment> MetadataSegments(const KvMetadata& metadata)
{
    constexpr size_t kSegmentData = 65533;
    std::vector<MarkerSegment> segments;
    const auto add = [&](int marker, std::string_view name, std::span<const uint8_t> body) {
        if (body.empty() || name.size() + body.size() > kSegmentData) return false;
        std::vector<uint8_t> segment(name.begin(), name.end());
        segment.insert(segment.end(), body.begin(), body.end());
        segments.push_back(MarkerSegment{marker, std::move(segment)});
        return true;
    };
    add(JPEG_APP0 + 1, std::string_view("Exif\0\0", 6), metadata.Exif());
    if (add(JPEG_APP0 + 1, std::string_view("http://ns.adobe.com/xap/1.0/\0", 29), metadata.Xmp()))
        AddXmpExtension(metadata, segments);
    const std::vector<uint8_t>& iptc = metadata.Iptc();
    if (!iptc.empty() && iptc.size() <= kSegmentData) {
        // 8BIM, resource 0x0404, an empty name padded to two bytes, the length, the records
        // padded to an even length.
        std::vector<uint8_t> resource{'8', 'B', 'I', 'M', 0x04, 0x04, 0, 0};
        const uint32_t size = static_cast<uint32_t>(iptc.size());
        for (int shift = 24; shift >= 0; shift -= 8) resource.push_back(static_cast<uint8_t>(size >> shift));
        resource.insert(resource.end(), iptc.begin(), iptc.end());
        if (size % 2 != 0) resource.push_back(0);
        add(JPEG_APP0 + 13, std::string_view("Photoshop 3.0\0", 14), resource);
    }
    return segments;
}

}  // namespace

KvImageJPG::KvImageJPG() : KvImage(FORMAT_JPG)
{
    std::memset(&exifInfo, 0, sizeof exifInfo);
}

// The reader goes first: the record's thumbnail points into its sections.
KvImageJPG::~KvImageJPG() = default;

bool KvImageJPG::ReadExifBlock(KvFile* stream)
{
    exifReader.reset(new (std::nothrow) ExifReader(&exifInfo));
    if (!exifReader) return false;
    // A reused codec object must not carry an earlier file's findings into this one.
    std::memset(&exifInfo, 0, sizeof exifInfo);
    const int32_t position = stream->Tell();
    exifReader->ReadSections(stream, ExifReader::kReadExif);
    stream->Seek(position, 0);
    return exifInfo.isExif;
}

// --- decoding ---

// Everything here runs below the recovery point, so it holds only trivially destructible
// locals; the library objects belong to Decode's frame.
struct KvImageJPG::Reader {
    KvImageJPG& image;
    JpegDecompressor& jpeg;
    JpegStreamManager& manager;
    bool exifPresent;
    CmykToSrgb& inks;

    static bool Run(void* context) { return static_cast<Reader*>(context)->Read(); }

    bool Read()
    {
        jpeg_decompress_struct& library = jpeg.library;
        jpeg.Create();
        jpeg.progress.watched = &image;
        manager.AttachSource(&library);
        // Saved in the library's image pool, each at most one segment (64 KiB).
        jpeg_save_markers(&library, JPEG_APP0 + 1, 0xFFFF);
        jpeg_save_markers(&library, JPEG_APP0 + 2, 0xFFFF);
        jpeg_save_markers(&library, JPEG_APP0 + 13, 0xFFFF);
        jpeg_read_header(&library, TRUE);
        ApplyOptions();

        if (image.headerOnly) {
            jpeg_calc_output_dimensions(&library);
            CodecHeader& found = *image.headerOnly;
            found.format = FORMAT_JPG;
            found.width = library.output_width;
            found.height = library.output_height;
            found.samplesPerPixel = static_cast<uint16_t>(library.num_components);
            found.bitsPerSample = static_cast<uint16_t>(library.data_precision);
            found.palette = library.quantize_colors;
            found.metadata = MetadataOf(library.marker_list);
            if (exifPresent) {
                found.metadata |= kMetadataExif;
                found.orientation = static_cast<uint8_t>(image.exifInfo.orientation);
            }
            return true;
        }

        // Refuse before the library allocates whole-image buffers for a picture we could not hold.
        jpeg_calc_output_dimensions(&library);
        const std::optional<uint64_t> outputBytes = CheckedProduct(
            library.output_width, library.output_height, static_cast<uint64_t>(library.output_components));
        if (!outputBytes || *outputBytes > limits::ImageBytes()) {
            image.SetLastError("KVIMAGE_MAX_MEMORY exceeded");
            return false;
        }

        KeepMarkerMetadata(image, library.marker_list);
        // CMYK and YCCK files with their printing profile: the inks through it to sRGB. The
        // samples are taken as inverted, as the plain formula below takes them.
        if (library.out_color_space == JCS_CMYK) inks.Open(image.Metadata().Icc(), true);
        jpeg_start_decompress(&library);
        if (!image.Create(library.output_width, library.output_height,
                          8 * static_cast<uint32_t>(library.output_components), FORMAT_JPG)) {
            return false;
        }
        TakeResolution();

        if (library.quantize_colors) {
            // A one-component colour map has a single row: green and blue repeat it.
            const bool oneRow = library.out_color_components < 3;
            image.SetPaletteChannels(static_cast<uint32_t>(library.actual_number_of_colors), library.colormap[0],
                                     oneRow ? nullptr : library.colormap[1], oneRow ? nullptr : library.colormap[2]);
        } else if (library.out_color_space == JCS_GRAYSCALE) {
            image.MakeGreyRamp();
        }

        if (!ReadRows()) return false;
        jpeg_finish_decompress(&library);
        return true;
    }

    void ApplyOptions()
    {
        jpeg_decompress_struct& library = jpeg.library;
        const uint32_t options = image.OptionFor(FORMAT_JPG);
        if (options & OPTION_DECODE_GREYSCALE) library.out_color_space = JCS_GRAYSCALE;
        if (options & OPTION_QUANTIZE) {
            library.quantize_colors = TRUE;
            library.desired_number_of_colors = image.QualityPercent() & 0xFF;
        }
        if (options & OPTION_DITHER) library.dither_mode = static_cast<J_DITHER_MODE>(image.ditherMode);
        if (options & OPTION_ONE_PASS) library.two_pass_quantize = FALSE;
        if (options & OPTION_NO_FANCY_UPSAMPLING) library.do_fancy_upsampling = FALSE;
        library.scale_num = 1;
        library.scale_denom = ScaleDenominator(image.JpegScale());
#ifdef JCS_EXTENSIONS
        // The image stores blue, green, red: let the colour converter write that order directly.
        if (library.out_color_space == JCS_RGB && !library.quantize_colors) library.out_color_space = JCS_EXT_BGR;
#endif
    }

    void TakeResolution()
    {
        const jpeg_decompress_struct& library = jpeg.library;
        const ExifInfoRecord& exif = image.exifInfo;
        if (exifPresent) {
            if (exif.xResolution != 0 && exif.resolutionUnit != 0) {
                image.SetResolutionX(ClampDpi(static_cast<double>(exif.xResolution) / exif.resolutionUnit));
            }
            if (exif.yResolution != 0 && exif.resolutionUnit != 0) {
                image.SetResolutionY(ClampDpi(static_cast<double>(exif.yResolution) / exif.resolutionUnit));
            }
            return;
        }
        switch (library.density_unit) {
        case 0:  // aspect ratio only: keep the horizontal resolution, scale the vertical one
            if (library.X_density != 0 && library.Y_density != 0) {
                image.SetResolutionY(
                    ClampDpi(static_cast<double>(int64_t{image.ResolutionX()} * library.Y_density / library.X_density)));
            }
            break;
        case 2:  // dots per centimetre
            image.SetResolutionX(static_cast<int32_t>(std::floor(library.X_density * 2.54 + 0.5)));
            image.SetResolutionY(static_cast<int32_t>(std::floor(library.Y_density * 2.54 + 0.5)));
            break;
        default:
            image.SetResolutionX(library.X_density);
            image.SetResolutionY(library.Y_density);
            break;
        }
    }

    bool ReadRows()
    {
        jpeg_decompress_struct& library = jpeg.library;
        const uint32_t width = library.output_width;
        const uint32_t height = library.output_height;
        const bool cmyk = library.output_components == 4;
        const size_t libraryRowBytes = size_t{width} * static_cast<uint32_t>(library.output_components);
        // Rows the library can write in place go straight into the image; CMYK always needs a
        // scratch row, even where four bytes a pixel would fit a narrow row's padding.
        const bool direct = !cmyk && libraryRowBytes <= image.RowStride();
        JSAMPARRAY scratch = direct ? nullptr
                                    : (*library.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&library),
                                                                   JPOOL_IMAGE, static_cast<JDIMENSION>(libraryRowBytes), 1);

        while (library.output_scanline < height) {
            if (image.Interrupt() != 0) JpegFail(reinterpret_cast<j_common_ptr>(&library), "Cancelled");
            uint8_t* target = image.RowPointer(height - 1 - library.output_scanline);
            JSAMPROW row = direct ? target : scratch[0];
            jpeg_read_scanlines(&library, &row, 1);
            if (direct) continue;
            if (cmyk && inks.Ready()) {
                inks.Convert(row, target, width);
            } else if (cmyk) {
                // Adobe writers store inverted inks, so each channel is ink x black / 255.
                const uint8_t* in = row;
                uint8_t* out = target;
                for (uint32_t x = 0; x < width; ++x, in += 4, out += 3) {
                    const uint32_t black = in[3];
                    out[0] = static_cast<uint8_t>(in[2] * black / 255);
                    out[1] = static_cast<uint8_t>(in[1] * black / 255);
                    out[2] = static_cast<uint8_t>(in[0] * black / 255);
                }
            } else {
                std::memcpy(target, row, image.RowStride());
            }
        }
#ifndef JCS_EXTENSIONS
        if (library.output_components == 3 && !library.quantize_colors) {
            for (uint32_t y = 0; y < height; ++y) {
                if (image.Interrupt() != 0) JpegFail(reinterpret_cast<j_common_ptr>(&library), "Cancelled");
                image.SwapRedBlue(image.RowPointer(y), 3 * width);
            }
        }
#endif
        return true;
    }
};

// Start of image: FF D8, then the next marker's FF.
bool KvImageJPG::HasSignature(const uint8_t* head, uint32_t size)
{
    return size >= 2 && head[0] == 0xFF && head[1] == 0xD8;
}

bool KvImageJPG::ReadHeader(KvFile* stream, CodecHeader& found)
{
    return headerOnly.Run(found, [&] { return Decode(stream); });
}

bool KvImageJPG::Decode(KvFile* stream)
{
    if (!stream) {
        SetLastError("null file handler");
        return false;
    }
    return RunCodecStep(*this, kAllocationText, [&] {
        const bool exifPresent = ReadExifBlock(stream);
        JpegStreamManager manager(stream);
        JpegDecompressor jpeg(info.lastError);
        CmykToSrgb inks;
        Reader reader{*this, jpeg, manager, exifPresent, inks};
        if (JpegRunGuarded(jpeg.error, &Reader::Run, &reader) != GuardedOutcome::Finished) return false;
        // The library filled in for what was missing or corrupt: the picture stands, marked.
        if (jpeg.error.damage[0] != '\0') NoteDamage(jpeg.error.damage);
        return true;
    });
}

// --- encoding ---

// Same rule as the Reader: nothing below the recovery point owns anything with a destructor.
struct KvImageJPG::Writer {
    KvImageJPG& image;
    JpegCompressor& jpeg;
    JpegStreamManager& manager;
    bool grey;
    const std::vector<MarkerSegment>& segments;

    static bool Run(void* context)
    {
        static_cast<Writer*>(context)->Write();
        return true;
    }

    void Write()
    {
        jpeg_compress_struct& library = jpeg.library;
        jpeg.Create();
        manager.AttachDestination(&library);
        library.image_width = image.Width();
        library.image_height = image.Height();
        if (grey) {
            library.input_components = 1;
            library.in_color_space = JCS_GRAYSCALE;
        } else {
            library.input_components = 3;
#ifdef JCS_EXTENSIONS
            library.in_color_space = JCS_EXT_BGR;  // the stored order, no swap pass
#else
            library.in_color_space = JCS_RGB;
#endif
        }
        jpeg_set_defaults(&library);
        ApplyOptions();
        jpeg_start_compress(&library, TRUE);
        WriteProfile();
        WriteMetadataMarkers();
        WriteRows();
        jpeg_finish_compress(&library);
    }

    void ApplyOptions()
    {
        jpeg_compress_struct& library = jpeg.library;
        const uint32_t options = image.OptionFor(FORMAT_JPG);
        if (options & OPTION_ARITHMETIC) library.arith_code = TRUE;
        if (options & OPTION_OPTIMIZE) library.optimize_coding = TRUE;
        if (options & OPTION_GREYSCALE) jpeg_set_colorspace(&library, JCS_GRAYSCALE);
        if (options & OPTION_SMOOTHING) library.smoothing_factor = image.smoothingFactor;
        jpeg_set_quality(&library, image.QualityPercent() & 0xFF, (options & OPTION_BASELINE) ? TRUE : FALSE);
        if (options & OPTION_PROGRESSIVE) jpeg_simple_progression(&library);

        // The component array always has room for three entries, whatever the colour space.
        library.comp_info[0].h_samp_factor = 2;
        library.comp_info[0].v_samp_factor = 2;
        library.comp_info[1].h_samp_factor = 1;
        library.comp_info[1].v_samp_factor = 1;
        library.comp_info[2].h_samp_factor = 1;
        library.comp_info[2].v_samp_factor = 1;
        if (options & OPTION_SAMPLING_422) library.comp_info[0].v_samp_factor = 1;
        if (options & OPTION_SAMPLING_444) {
            library.comp_info[0].h_samp_factor = 1;
            library.comp_info[0].v_samp_factor = 1;
        }

        library.density_unit = 1;
        library.X_density = static_cast<UINT16>(image.ResolutionX());
        library.Y_density = static_cast<UINT16>(image.ResolutionY());
    }

    // The ICC profile in numbered APP2 segments, which the library cuts and heads; the file's
    // own colour space decides (the greyscale option makes a grey file of a colour picture).
    void WriteProfile()
    {
        const std::span<const uint8_t> profile = ProfileToWrite(image, jpeg.library.jpeg_color_space == JCS_GRAYSCALE);
        if (!profile.empty())
            jpeg_write_icc_profile(&jpeg.library, profile.data(), static_cast<unsigned int>(profile.size()));
    }

    // The metadata segments, built before the library ran (see MetadataSegments).
    void WriteMetadataMarkers()
    {
        for (const MarkerSegment& segment : segments)
            jpeg_write_marker(&jpeg.library, segment.marker, segment.bytes.data(), static_cast<unsigned>(segment.bytes.size()));
    }

    void WriteRows()
    {
        jpeg_compress_struct& library = jpeg.library;
        const uint32_t height = image.Height();
#ifndef JCS_EXTENSIONS
        JSAMPARRAY scratch = (*library.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&library), JPOOL_IMAGE,
                                                          image.RowStride() + 8, 1);
#endif
        while (library.next_scanline < height) {
            // The library only reads the row; the image's rows go in as they are.
            JSAMPROW row = image.RowPointer(height - 1 - library.next_scanline);
#ifndef JCS_EXTENSIONS
            if (!grey) {
                std::memcpy(scratch[0], row, image.RowStride());
                image.SwapRedBlue(scratch[0], image.RowStride());
                row = scratch[0];
            }
#endif
            jpeg_write_scanlines(&library, &row, 1);
        }
    }
};

bool KvImageJPG::Encode(KvFile* stream)
{
    if (EncodeBlocked(stream)) return false;
    // Rows are handed to the library as they are stored: one byte per pixel or three.
    const bool grey = BitDepth() == 8 && IsGreyRamp();
    if (!grey && (HasPalette() || BitDepth() != 24)) {
        SetLastError("JPEG can save only RGB or GreyScale images");
        return false;
    }
    return RunCodecStep(*this, kAllocationText, [&] {
        const int32_t start = stream->Tell();
        {
            JpegStreamManager manager(stream);
            JpegCompressor jpeg(info.lastError);
            const std::vector<MarkerSegment> segments = MetadataSegments(Metadata());
            Writer writer{*this, jpeg, manager, grey, segments};
            if (JpegRunGuarded(jpeg.error, &Writer::Run, &writer) != GuardedOutcome::Finished) return false;
        }
        // The codec object's own reading of a file's EXIF goes out only when the image holds
        // none: the image's record, edited by its caller, says what the output is to carry.
        if (Metadata().Exif().empty()) CarryExifOver(stream, start);
        return true;
    });
}

// A codec object that decoded a file with EXIF data puts that data in front of what it wrote.
void KvImageJPG::CarryExifOver(KvFile* stream, int32_t start)
{
    if (!exifReader || !exifInfo.isExif) return;
    exifReader->KeepExifSections();
    stream->Seek(start, 0);
    exifReader->ReadSections(stream, ExifReader::kReadImage);
    stream->Seek(start, 0);
    exifReader->WriteSections(stream);
}
