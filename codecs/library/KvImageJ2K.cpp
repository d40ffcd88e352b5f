// JPEG 2000: wavelet-coded components in a code stream, bare (.j2k/.jpc) or boxed in a JP2
// file with its colour description. OpenJPEG decodes and encodes the bit stream; this module
// bounds what a header may make the library allocate, turns the components into a picture and
// builds the components of a picture for writing.
//
// Reads any precision (above 8 bits shifted to the top byte, below stretched to 0..255), signed
// components offset to unsigned, sub-sampled components widened to the full grid, sYCC and
// e-sYCC and unmarked sub-sampled luma/chroma streams converted to RGB, CMYK to RGB, an RGB ICC
// profile applied towards sRGB, a fourth (or flagged) component as alpha. One or two
// components, or three that are not alike, take the component path: the component frameIndex
// as a grey picture. A caller that keeps deep samples gets components of 9 to 16 bits as a deep
// picture where no colour conversion applies; the colour box's profile is kept as metadata
// (marked applied when it was), and so are the EXIF, XMP and IPTC of a JP2 file's uuid and
// "xml " boxes. JP2 files are written with the image's ICC profile in the colour box (the batch
// adds EXIF, XMP and IPTC to the finished file).
// Writes 24-bit images as three sRGB components and identity-grey images as
// one (deep ones at their precision), reversible 5/3 wavelet, one quality layer; refuses
// other palette images.
#include "codecs/library/KvImageJ2K.h"

#include <lcms2.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string_view>
#include <vector>

#include "codecs/common/ByteReader.h"
#include "codecs/common/CodecBoundary.h"
#include "codecs/common/IccProfile.h"
#include "codecs/common/MetadataBlocks.h"
#include "codecs/library/OpenJpegAdaptor.h"
#include "image/KvFile.h"

namespace {

constexpr const char* kUnknownFormat = "error: unknowm format";
constexpr const char* kCannotLoad = "error: cannot load image data";
constexpr const char* kTooManyComponents = "error: too many components";
constexpr const char* kCannotEncode = "error: cannot encode image";

constexpr uint8_t kJp2Signature[12] = {0, 0, 0, 12, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A};
constexpr uint8_t kCodeStreamStart[4] = {0xFF, 0x4F, 0xFF, 0x51};

// What OpenJPEG 2.5 allocates per tile and per tile component for the coding parameters
// (progression orders, rates, quantisation step sizes), rounded up.
constexpr uint64_t kTileRecordBytes = 6144;
constexpr uint64_t kTileComponentRecordBytes = 2048;

// The SIZ marker segment fields the budget needs, in front of the library.
struct SizFacts {
    uint32_t components = 0;
    uint64_t tiles = 0;
};

// Reads the SIZ segment at the stream's position (just after SOC).
const char* ReadSiz(KvFile* stream, SizFacts& facts)
{
    uint8_t block[40];
    if (stream->Read(block, 1, sizeof block) != sizeof block) return kCannotLoad;
    const HeaderFields siz(block);
    if (siz.U16BE(0) != 0xFF51) return kCannotLoad;
    const uint64_t width = siz.U32BE(6), height = siz.U32BE(10);
    const uint64_t tileWidth = siz.U32BE(22), tileHeight = siz.U32BE(26);
    const uint64_t tileX = siz.U32BE(30), tileY = siz.U32BE(34);
    facts.components = siz.U16BE(38);
    if (facts.components > limits::kJp2Components) return kTooManyComponents;
    // The library refuses these itself; the tile count below would divide by zero.
    if (tileWidth == 0 || tileHeight == 0 || tileX > width || tileY > height) return kCannotLoad;
    facts.tiles = ((width - tileX + tileWidth - 1) / tileWidth) * ((height - tileY + tileHeight - 1) / tileHeight);
    return nullptr;
}

// The head of one top-level box of a JP2 file.
struct BoxHead {
    char type[4] = {};
    int64_t contents = 0;  // where the contents start
    uint64_t length = 0;   // bytes of contents, when fits
    bool toEnd = false;    // length 0: the box runs to the end of the file, as only the last may
    bool fits = false;     // the length covers the head and stays within what a stream position addresses
};

// False when the head at position cannot be read.
bool ReadBoxHead(KvFile* stream, int64_t position, BoxHead& box)
{
    uint8_t head[16];
    if (position < 0 || position > INT32_MAX || !stream->Seek(static_cast<int32_t>(position), 0) ||
        !ReadExact(stream, head, 8))
        return false;
    uint64_t length = LoadBE32(head);
    uint64_t headLength = 8;
    if (length == 1) {
        if (!ReadExact(stream, head + 8, 8)) return false;
        length = static_cast<uint64_t>(LoadBE32(head + 8)) << 32 | LoadBE32(head + 12);
        headLength = 16;
    }
    std::memcpy(box.type, head + 4, 4);
    box.contents = position + static_cast<int64_t>(headLength);
    box.toEnd = length == 0;
    box.fits = !box.toEnd && length >= headLength && length <= static_cast<uint64_t>(INT32_MAX - position);
    box.length = box.fits ? length - headLength : 0;
    return true;
}

bool IsBox(const BoxHead& box, const char (&type)[5]) { return std::memcmp(box.type, type, 4) == 0; }

// Top-level boxes a file may hold; a walk stops after this many.
constexpr int kTopLevelBoxes = 1024;

// A JP2 file holds the code stream in its top-level jp2c box; the boxes in front are walked
// by their lengths.
const char* FindCodeStream(KvFile* stream, int64_t base)
{
    int64_t position = base;
    for (int box = 0; box < kTopLevelBoxes; ++box) {
        BoxHead head;
        if (!ReadBoxHead(stream, position, head)) return kCannotLoad;
        if (IsBox(head, "jp2c")) {
            uint8_t start[2];
            if (!ReadExact(stream, start, 2) || LoadBE16(start) != 0xFF4F) return kCannotLoad;
            return nullptr;
        }
        if (!head.fits) return kCannotLoad;
        position = head.contents + static_cast<int64_t>(head.length);
    }
    return kCannotLoad;
}

// EXIF, XMP and IPTC sit in top-level boxes, before the code stream or after it (editors
// append them): uuid boxes named by the UUIDs below, and the "xml " box, which holds XMP for
// some writers and other XML for others. The first box of each kind counts; a box that is cut
// short, runs past the file or exceeds its kind's limit is passed over and the picture stands.
struct Jp2Metadata {
    std::vector<uint8_t> exif;  // TIFF structure, any "Exif\0\0" mark in front removed
    std::vector<uint8_t> xmp;
    std::vector<uint8_t> iptc;  // IPTC-IIM records
    uint8_t kinds = 0;          // MetadataKind flags of what was found
};

constexpr uint8_t kExifUuid[16] = {'J', 'p', 'g', 'T', 'i', 'f', 'f', 'E', 'x', 'i', 'f', '-', '>', 'J', 'P', '2'};
// EXIF as one image editor's JPEG 2000 plug-in writes it.
constexpr uint8_t kExifUuidOfEditor[16] = {0x05, 0x37, 0xCD, 0xAB, 0x9D, 0x0C, 0x44, 0x31,
                                           0xA7, 0x2A, 0xFA, 0x56, 0x1F, 0x2A, 0x11, 0x3E};
constexpr uint8_t kXmpUuid[16] = {0xBE, 0x7A, 0xCF, 0xCB, 0x97, 0xA9, 0x42, 0xE8,
                                  0x9C, 0x71, 0x99, 0x94, 0x91, 0xE3, 0xAF, 0xAC};
constexpr uint8_t kIptcUuid[16] = {0x33, 0xC7, 0xA4, 0xD2, 0xB8, 0x1D, 0x47, 0x23,
                                   0xA0, 0xBA, 0xF1, 0xA3, 0xE0, 0x97, 0xAD, 0x38};
// IPTC and Photoshop image resources (IPTC inside them) as the same plug-in writes them.
constexpr uint8_t kIptcUuidOfEditor[16] = {0x09, 0xA1, 0x4E, 0x97, 0xC0, 0xB4, 0x42, 0xE0,
                                           0xBE, 0xBF, 0x36, 0xDF, 0x6F, 0x0C, 0xE3, 0x6F};
constexpr uint8_t kPhotoshopUuid[16] = {0x2C, 0x4C, 0x01, 0x00, 0x85, 0x04, 0x40, 0xB9,
                                        0xA0, 0x3E, 0x56, 0x21, 0x48, 0xD6, 0xDF, 0xEB};

bool IsTiffStructure(std::span<const uint8_t> block)
{
    return block.size() >= 8 && (std::memcmp(block.data(), "II*\0", 4) == 0 || std::memcmp(block.data(), "MM\0*", 4) == 0);
}

bool LooksLikeXmp(std::span<const uint8_t> xml)
{
    for (const std::string_view mark : {std::string_view("<x:xmpmeta"), std::string_view("<rdf:RDF")})
        if (std::search(xml.begin(), xml.end(), mark.begin(), mark.end()) != xml.end()) return true;
    return false;
}

// Reads count bytes at position into bytes; false when count exceeds limit (nothing is
// allocated then) or the stream holds fewer.
bool ReadContents(KvFile* stream, int64_t position, uint64_t count, uint64_t limit, std::vector<uint8_t>& bytes)
{
    bytes.clear();
    if (count > limit || !stream->Seek(static_cast<int32_t>(position), 0)) return false;
    bytes.resize(static_cast<size_t>(count));
    if (ReadExact(stream, bytes.data(), bytes.size())) return true;
    bytes.clear();
    return false;
}

Jp2Metadata ReadMetadataBoxes(KvFile* stream, int64_t base)
{
    Jp2Metadata found;
    std::vector<uint8_t> xmlXmp;  // stands only where no XMP box does
    std::vector<uint8_t> contents;
    const int64_t end = stream->Size();
    int64_t position = base;
    for (int box = 0; box < kTopLevelBoxes; ++box) {
        BoxHead head;
        if (!ReadBoxHead(stream, position, head) || !head.fits) break;
        const int64_t next = head.contents + static_cast<int64_t>(head.length);
        // Nothing is allocated for a box the file does not hold whole.
        if (next > end) break;
        position = next;
        uint8_t uuid[16] = {};
        uint64_t skip = 0;
        uint8_t kind = 0;
        if (IsBox(head, "uuid") && head.length >= sizeof uuid) {
            if (!stream->Seek(static_cast<int32_t>(head.contents), 0) || !ReadExact(stream, uuid, sizeof uuid)) break;
            skip = sizeof uuid;
            if (std::memcmp(uuid, kExifUuid, 16) == 0 || std::memcmp(uuid, kExifUuidOfEditor, 16) == 0) kind = kMetadataExif;
            else if (std::memcmp(uuid, kXmpUuid, 16) == 0) kind = kMetadataXmp;
            else if (std::memcmp(uuid, kIptcUuid, 16) == 0 || std::memcmp(uuid, kIptcUuidOfEditor, 16) == 0 ||
                     std::memcmp(uuid, kPhotoshopUuid, 16) == 0)
                kind = kMetadataIptc;
        } else if (IsBox(head, "xml ") && xmlXmp.empty() && found.xmp.empty()) {
            if (ReadContents(stream, head.contents, head.length, limits::kXmpBytes, contents) && LooksLikeXmp(contents))
                xmlXmp.swap(contents);
            continue;
        }
        if (kind == 0 || (found.kinds & kind) != 0) continue;
        // Image resources carry more than IPTC; the IPTC within them is held to its limit below.
        const bool resources = std::memcmp(uuid, kPhotoshopUuid, 16) == 0;
        const uint64_t limit = kind == kMetadataExif ? limits::kExifBytes + 6
                               : kind == kMetadataXmp ? limits::kXmpBytes
                               : resources            ? limits::kMetadataBytes
                                                      : limits::kIptcBytes;
        if (!ReadContents(stream, head.contents + static_cast<int64_t>(skip), head.length - skip,
                          std::min(limit, limits::kMetadataBytes), contents))
            continue;
        std::span<const uint8_t> block(contents);
        if (kind == kMetadataExif) {
            if (block.size() >= 6 && std::memcmp(block.data(), "Exif\0\0", 6) == 0) block = block.subspan(6);
            if (!IsTiffStructure(block) || block.size() > limits::kExifBytes) continue;
            found.exif.assign(block.begin(), block.end());
        } else if (kind == kMetadataXmp) {
            if (block.empty()) continue;
            found.xmp.swap(contents);
            xmlXmp.clear();
        } else {
            if (resources) block = IptcFromPhotoshopResources(block);
            if (block.empty() || block.size() > limits::kIptcBytes) continue;
            found.iptc.assign(block.begin(), block.end());
        }
        found.kinds |= kind;
    }
    if (found.xmp.empty() && !xmlXmp.empty()) {
        found.xmp.swap(xmlXmp);
        found.kinds |= kMetadataXmp;
    }
    return found;
}

// What OpenJPEG sets up for one header: a coding record per tile and one per tile component,
// all before a single sample is decoded. A hostile header asks for millions of them.
const char* CheckHeaderBudget(KvFile* stream, int64_t base, uint32_t kind)
{
    const char* failure = nullptr;
    if (kind == FORMAT_JP2) {
        failure = FindCodeStream(stream, base);
    } else {
        uint8_t start[2];
        if (!stream->Seek(static_cast<int32_t>(base), 0) || stream->Read(start, 1, 2) != 2) failure = kCannotLoad;
    }
    SizFacts facts;
    if (!failure) failure = ReadSiz(stream, facts);
    if (!failure && facts.tiles * (kTileRecordBytes + facts.components * kTileComponentRecordBytes) >
                        limits::Jp2HeaderBytes())
        failure = "error: cannot load image data: too many tiles";
    stream->Seek(static_cast<int32_t>(base), 0);
    return failure;
}

// Component sample to byte: offset to unsigned, clamp to the precision, then shift down
// (above 8 bits) or stretch (below).
struct SampleScale {
    int64_t offset = 0;
    int64_t maximum = 255;
    uint32_t precision = 8;

    explicit SampleScale(const opj_image_comp_t& component)
        : offset(component.sgnd ? int64_t{1} << (component.prec - 1) : 0),
          maximum((int64_t{1} << component.prec) - 1),
          precision(component.prec)
    {
    }
    // v already offset and clamped to 0..maximum.
    uint8_t Byte(int64_t v) const
    {
        if (precision > 8) return static_cast<uint8_t>(v >> (precision - 8));
        if (precision == 8) return static_cast<uint8_t>(v);
        return static_cast<uint8_t>((v * 255 + maximum / 2) / maximum);
    }
    int64_t Unsigned(int32_t sample) const { return std::clamp<int64_t>(sample + offset, 0, maximum); }
};

// Where each column and row of the output grid finds its sample in a component that may be
// sub-sampled relative to the first.
struct ComponentGrid {
    std::vector<uint32_t> columns;
    std::vector<uint32_t> rows;

    ComponentGrid(const opj_image_comp_t& first, const opj_image_comp_t& component)
    {
        columns = Map(first.w, first.x0, first.dx, component.w, component.x0, component.dx);
        rows = Map(first.h, first.y0, first.dy, component.h, component.y0, component.dy);
    }

    static std::vector<uint32_t> Map(uint32_t count, uint32_t start, uint32_t step, uint32_t size, uint32_t ownStart,
                                     uint32_t ownStep)
    {
        std::vector<uint32_t> map(count);
        for (uint32_t i = 0; i < count; ++i) {
            const uint64_t reference = (static_cast<uint64_t>(start) + i) * step;
            const uint64_t own = reference / ownStep;
            map[i] = static_cast<uint32_t>(std::min<uint64_t>(own > ownStart ? own - ownStart : 0, size - 1));
        }
        return map;
    }
};

struct LcmsContextRelease {
    void operator()(cmsContext context) const { cmsDeleteContext(context); }
};
struct LcmsProfileRelease {
    void operator()(void* profile) const { cmsCloseProfile(profile); }
};
struct LcmsTransformRelease {
    void operator()(void* transform) const { cmsDeleteTransform(transform); }
};

void IgnoreLcmsMessage(cmsContext, cmsUInt32Number, const char*) {}

}  // namespace

bool KvImageJ2K::HasSignature(const uint8_t* head, uint32_t size)
{
    return FormatOfContent(head, size) != FORMAT_UNKNOWN;
}

bool KvImageJ2K::ReadHeader(KvFile* stream, CodecHeader& found)
{
    return headerOnly.Run(found, [&] { return Decode(stream, FORMAT_UNKNOWN); });
}

uint32_t KvImageJ2K::FormatOfContent(const uint8_t* start, size_t length)
{
    if (length >= sizeof kJp2Signature && std::memcmp(start, kJp2Signature, sizeof kJp2Signature) == 0)
        return FORMAT_JP2;
    if (length >= sizeof kCodeStreamStart && std::memcmp(start, kCodeStreamStart, sizeof kCodeStreamStart) == 0)
        return FORMAT_JPC;
    return FORMAT_UNKNOWN;
}

// --- reading ---

// The decoded components and how they become the picture.
struct KvImageJ2K::Picture {
    KvImageJ2K& image;
    opj_image_t& decoded;
    uint32_t width = 0;
    uint32_t height = 0;

    const opj_image_comp_t& Component(uint32_t index) const { return decoded.comps[index]; }

    void StopWhenCancelled() const
    {
        if (image.Interrupt() != 0) FailCodec("Cancelled");
    }

    bool LooksLikeColour() const
    {
        if (decoded.numcomps < 3 || decoded.color_space == OPJ_CLRSPC_GRAY) return false;
        const opj_image_comp_t& first = Component(0);
        for (uint32_t c = 1; c < 3; ++c) {
            if (Component(c).prec != first.prec || Component(c).sgnd != first.sgnd) return false;
        }
        return true;
    }

    // Luma and two chroma components: marked so, or a bare code stream whose chroma is
    // sub-sampled (nothing else is stored that way).
    bool IsLumaChroma() const
    {
        if (decoded.color_space == OPJ_CLRSPC_SYCC || decoded.color_space == OPJ_CLRSPC_EYCC) return true;
        if (decoded.color_space != OPJ_CLRSPC_UNSPECIFIED && decoded.color_space != OPJ_CLRSPC_UNKNOWN) return false;
        const opj_image_comp_t& luma = Component(0);
        return luma.dx == 1 && luma.dy == 1 && (Component(1).dx > 1 || Component(1).dy > 1) &&
               Component(1).dx == Component(2).dx && Component(1).dy == Component(2).dy;
    }

    int32_t AlphaComponent() const
    {
        for (uint32_t c = 0; c < decoded.numcomps; ++c)
            if (Component(c).alpha) return static_cast<int32_t>(c);
        if (decoded.numcomps == 4 && decoded.color_space != OPJ_CLRSPC_CMYK) return 3;
        return -1;
    }

    // Deep pictures hold components of 9 to 16 bits whose 8-bit form is their samples shifted
    // down: one precision for all, no conversion of colour spaces and no profile to apply.
    static bool DeepPrecision(const opj_image_comp_t& component) { return component.prec > 8 && component.prec <= 16; }

    bool DeepColourWanted(bool converted) const
    {
        if (!image.info.keepDeepSamples || converted) return false;
        if (decoded.icc_profile_buf != nullptr && decoded.icc_profile_len != 0) return false;
        const int32_t alpha = AlphaComponent();
        for (uint32_t c = 0; c < 3; ++c)
            if (!DeepPrecision(Component(c)) || Component(c).prec != Component(0).prec) return false;
        return alpha < 0 || (Component(static_cast<uint32_t>(alpha)).prec == Component(0).prec &&
                             Component(static_cast<uint32_t>(alpha)).sgnd == Component(0).sgnd);
    }

    // Components (index: red, green, blue, alpha; -1 for none) into a deep picture of the
    // first component's grid.
    void StoreDeep(const int32_t (&index)[4], uint32_t channels, uint32_t deepWidth, uint32_t deepHeight)
    {
        if (!image.CreateDeep(deepWidth, deepHeight, channels, image.info.format)) FailCodec("");
        const uint32_t precision = Component(static_cast<uint32_t>(index[0])).prec;
        image.SetDeepReduction(DeepReduction::kShift, precision - 8, (1u << precision) - 1);
        std::vector<ComponentGrid> grids;
        std::vector<SampleScale> scales;
        for (uint32_t c = 0; c < channels; ++c) {
            grids.emplace_back(Component(static_cast<uint32_t>(index[0])), Component(static_cast<uint32_t>(index[c])));
            scales.emplace_back(Component(static_cast<uint32_t>(index[c])));
        }
        for (uint32_t y = 0; y < deepHeight; ++y) {
            uint16_t* target = image.DeepRow(y);
            for (uint32_t c = 0; c < channels; ++c) {
                const opj_image_comp_t& component = Component(static_cast<uint32_t>(index[c]));
                const int32_t* row = component.data + static_cast<size_t>(grids[c].rows[y]) * component.w;
                for (uint32_t x = 0; x < deepWidth; ++x)
                    target[size_t{x} * channels + c] = static_cast<uint16_t>(scales[c].Unsigned(row[grids[c].columns[x]]));
            }
        }
    }

    void Colour()
    {
        const bool converted = (decoded.color_space == OPJ_CLRSPC_CMYK && decoded.numcomps >= 4) || IsLumaChroma();
        if (DeepColourWanted(converted)) {
            const int32_t alpha = AlphaComponent();
            StoreDeep({0, 1, 2, alpha}, alpha >= 0 ? 4 : 3, width, height);
            return;
        }
        if (!image.Create(width, height, 24, image.info.format)) FailCodec("");
        const bool cmyk = decoded.color_space == OPJ_CLRSPC_CMYK && decoded.numcomps >= 4;
        const bool lumaChroma = !cmyk && IsLumaChroma();
        const uint32_t used = cmyk ? 4 : 3;
        std::vector<ComponentGrid> grids;
        std::vector<SampleScale> scales;
        for (uint32_t c = 0; c < used; ++c) {
            grids.emplace_back(Component(0), Component(c));
            scales.emplace_back(Component(c));
        }
        const SampleScale& scale = scales[0];
        const double maximum = static_cast<double>(scale.maximum);
        const double half = static_cast<double>(int64_t{1} << (scale.precision - 1));
        for (uint32_t y = 0; y < height; ++y) {
            StopWhenCancelled();
            uint8_t* target = image.RowPointer(height - 1 - y);
            const int32_t* rows[4];
            for (uint32_t c = 0; c < used; ++c)
                rows[c] = Component(c).data + static_cast<size_t>(grids[c].rows[y]) * Component(c).w;
            for (uint32_t x = 0; x < width; ++x) {
                int64_t v[4];
                for (uint32_t c = 0; c < used; ++c) v[c] = scales[c].Unsigned(rows[c][grids[c].columns[x]]);
                uint8_t* out = target + static_cast<size_t>(x) * 3;
                if (lumaChroma) {
                    const double luma = static_cast<double>(v[0]);
                    const double blue = static_cast<double>(v[1]) - half;
                    const double red = static_cast<double>(v[2]) - half;
                    const auto level = [&](double value) {
                        return scale.Byte(static_cast<int64_t>(std::clamp(std::lround(value), 0L, static_cast<long>(maximum))));
                    };
                    out[2] = level(luma + 1.402 * red);
                    out[1] = level(luma - 0.344136 * blue - 0.714136 * red);
                    out[0] = level(luma + 1.772 * blue);
                } else if (cmyk) {
                    const double white = (1.0 - static_cast<double>(v[3]) / static_cast<double>(scales[3].maximum)) * 255.0;
                    for (int c = 0; c < 3; ++c)
                        out[2 - c] = static_cast<uint8_t>(std::lround((1.0 - static_cast<double>(v[c]) / maximum) * white));
                } else {
                    out[2] = scales[0].Byte(v[0]);
                    out[1] = scales[1].Byte(v[1]);
                    out[0] = scales[2].Byte(v[2]);
                }
            }
        }
        if (!cmyk && !lumaChroma) ApplyProfile();
        const int32_t alpha = AlphaComponent();
        if (alpha >= 0) StoreAlpha(static_cast<uint32_t>(alpha));
    }

    // An embedded RGB profile takes the colours to sRGB; profiles that cannot be read or are
    // not RGB leave the colours as stored.
    void ApplyProfile()
    {
        if (decoded.icc_profile_buf == nullptr || decoded.icc_profile_len == 0) return;
        std::unique_ptr<_cmsContext_struct, LcmsContextRelease> context(cmsCreateContext(nullptr, nullptr));
        if (!context) return;
        cmsSetLogErrorHandlerTHR(context.get(), IgnoreLcmsMessage);
        std::unique_ptr<void, LcmsProfileRelease> source(
            cmsOpenProfileFromMemTHR(context.get(), decoded.icc_profile_buf, decoded.icc_profile_len));
        if (!source || cmsGetColorSpace(source.get()) != cmsSigRgbData) return;
        std::unique_ptr<void, LcmsProfileRelease> target(cmsCreate_sRGBProfileTHR(context.get()));
        if (!target) return;
        std::unique_ptr<void, LcmsTransformRelease> transform(cmsCreateTransformTHR(
            context.get(), source.get(), TYPE_BGR_8, target.get(), TYPE_BGR_8, INTENT_PERCEPTUAL, 0));
        if (!transform) return;
        for (uint32_t y = 0; y < height; ++y) {
            StopWhenCancelled();
            uint8_t* row = image.RowPointer(y);
            cmsDoTransform(transform.get(), row, row, width);
        }
        // The colours are sRGB now: the profile stays the file's but no longer describes
        // them, and a writer that carried it on would have them read as its space twice over.
        try {
            auto record = std::make_shared<KvMetadata>(image.Metadata());
            record->iccApplied = true;
            image.ShareMetadata(std::move(record));
        } catch (const std::bad_alloc&) {
            image.SetMetadataBlob(KvMetadata::kIcc, nullptr, 0);
        }
    }

    void StoreAlpha(uint32_t component) { StoreAlpha(component, Component(0)); }

    // The alpha component widened (or narrowed) to the grid of the reference.
    void StoreAlpha(uint32_t component, const opj_image_comp_t& reference)
    {
        if (!image.CreateAlpha()) FailCodec("error: cannot allocate memory");
        const ComponentGrid grid(reference, Component(component));
        const SampleScale scale(Component(component));
        for (uint32_t y = 0; y < height; ++y) {
            StopWhenCancelled();
            uint8_t* target = image.AlphaPointer(0, static_cast<int32_t>(height - 1 - y));
            const int32_t* row = Component(component).data + static_cast<size_t>(grid.rows[y]) * Component(component).w;
            for (uint32_t x = 0; x < width; ++x) target[x] = scale.Byte(scale.Unsigned(row[grid.columns[x]]));
        }
    }

    // One component as a grey picture of its own size.
    void Grey(uint32_t index)
    {
        const opj_image_comp_t& component = Component(index);
        const bool withAlpha = index == 0 && decoded.numcomps == 2;
        // Deep grey and alpha share one full-resolution grid; any other pair is widened to
        // the picture's grid in 8 bits, so a sub-sampled alpha still arrives.
        const bool deepAlpha = withAlpha && Component(1).w == component.w && Component(1).h == component.h &&
                               component.dx == 1 && component.dy == 1 && Component(1).prec == component.prec &&
                               Component(1).sgnd == component.sgnd;
        const bool deep = image.info.keepDeepSamples && DeepPrecision(component) && (!withAlpha || deepAlpha);
        if (withAlpha && !deep) {
            GreyWithAlpha();
            return;
        }
        if (deep) {
            StoreDeep({static_cast<int32_t>(index), 1, -1, -1}, withAlpha ? 2 : 1, component.w, component.h);
            return;
        }
        if (!image.Create(component.w, component.h, 8, image.info.format)) FailCodec("");
        image.MakeGreyRamp();
        const SampleScale scale(component);
        for (uint32_t y = 0; y < component.h; ++y) {
            StopWhenCancelled();
            uint8_t* target = image.RowPointer(component.h - 1 - y);
            const int32_t* row = component.data + static_cast<size_t>(y) * component.w;
            for (uint32_t x = 0; x < component.w; ++x) target[x] = scale.Byte(scale.Unsigned(row[x]));
        }
    }

    // Grey and alpha: the second component is the first one's coverage. Either may be
    // sub-sampled; both are widened to the full grid of the picture so the alpha survives.
    void GreyWithAlpha()
    {
        opj_image_comp_t full{};
        full.dx = 1;
        full.dy = 1;
        full.x0 = decoded.x0;
        full.y0 = decoded.y0;
        full.w = decoded.x1 > decoded.x0 ? decoded.x1 - decoded.x0 : 0;
        full.h = decoded.y1 > decoded.y0 ? decoded.y1 - decoded.y0 : 0;
        const std::optional<uint64_t> pixels = CheckedProduct(full.w, full.h);
        if (!pixels || *pixels > limits::Pixels() || !CheckedAllocation(*pixels, 2, limits::ImageBytes()))
            FailCodec("KVIMAGE_MAX_MEMORY exceeded");
        width = full.w;
        height = full.h;
        if (!image.Create(width, height, 8, image.info.format)) FailCodec("");
        image.MakeGreyRamp();
        const opj_image_comp_t& grey = Component(0);
        const ComponentGrid grid(full, grey);
        const SampleScale scale(grey);
        for (uint32_t y = 0; y < height; ++y) {
            StopWhenCancelled();
            uint8_t* target = image.RowPointer(height - 1 - y);
            const int32_t* row = grey.data + static_cast<size_t>(grid.rows[y]) * grey.w;
            for (uint32_t x = 0; x < width; ++x) target[x] = scale.Byte(scale.Unsigned(row[grid.columns[x]]));
        }
        StoreAlpha(1, full);
    }
};

bool KvImageJ2K::Decode(KvFile* stream, uint32_t)
{
    if (!stream) return false;
    return RunCodecStep(*this, "error: cannot allocate memory", [&] { return DecodeImage(stream); });
}

const char* KvImageJ2K::DecodeImage(KvFile* stream)
{
    const int64_t base = stream->Tell();
    uint8_t start[12];
    const unsigned got = stream->Read(start, 1, sizeof start);
    const uint32_t kind = FormatOfContent(start, got);
    if (kind == FORMAT_UNKNOWN) return kUnknownFormat;
    if (const char* failure = CheckHeaderBudget(stream, base, kind)) return failure;

    OpenJpegMessages messages;
    OpenJpegSource source{stream, base, this};
    OpenJpegCodec codec(opj_create_decompress(kind == FORMAT_JP2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K));
    OpenJpegStream input = OpenJpegReadStream(&source);
    if (!codec || !input) return "error: cannot open standard input";
    OpenJpegRouteMessages(codec.get(), &messages);
    opj_dparameters_t parameters;
    opj_set_default_decoder_parameters(&parameters);
    if (!opj_setup_decoder(codec.get(), &parameters)) return kCannotLoad;

    // The library's own message says more than ours; ours stands when it said nothing.
    const auto failed = [&]() -> const char* {
        if (messages.error[0] == 0) return kCannotLoad;
        SetLastError(messages.error);
        return "";
    };
    opj_image_t* header = nullptr;
    if (!opj_read_header(input.get(), codec.get(), &header)) return failed();
    OpenJpegImage decoded(header);
    if (decoded->numcomps == 0 || decoded->comps == nullptr) return kCannotLoad;
    info.format = kind;

    const opj_image_comp_t& first = decoded->comps[0];
    if (headerOnly) {
        CodecHeader& found = *headerOnly;
        // Grey and alpha decode to the full grid, whichever of the two is sub-sampled.
        const bool full = decoded->numcomps == 2 && decoded->x1 > decoded->x0 && decoded->y1 > decoded->y0;
        found.format = kind;
        found.width = full ? decoded->x1 - decoded->x0 : first.w;
        found.height = full ? decoded->y1 - decoded->y0 : first.h;
        const bool colour = Picture{*this, *decoded, first.w, first.h}.LooksLikeColour();
        found.samplesPerPixel = static_cast<uint16_t>(decoded->numcomps);
        found.bitsPerSample = static_cast<uint16_t>(first.prec);
        found.alpha = colour && decoded->numcomps > 3;
        found.frameCount = colour ? 0 : static_cast<int32_t>(decoded->numcomps);
        found.probeText = "output dimensions returned";
        if (decoded->icc_profile_buf != nullptr && decoded->icc_profile_len != 0) found.metadata |= kMetadataIcc;
        if (kind == FORMAT_JP2) {
            const Jp2Metadata boxes = ReadMetadataBoxes(stream, base);
            found.metadata |= boxes.kinds;
            const uint16_t orientation = ExifOrientation(boxes.exif);
            found.orientation = static_cast<uint8_t>(orientation != 0 ? orientation : XmpOrientation(boxes.xmp));
        }
        return nullptr;
    }
    if (decoded->numcomps > limits::kJp2Components) return kTooManyComponents;
    uint64_t samples = 0;
    for (uint32_t c = 0; c < decoded->numcomps; ++c) {
        const opj_image_comp_t& component = decoded->comps[c];
        if (component.prec < 1 || component.prec > 31) return "error: cannot load image data: unsupported precision";
        samples = SumOrFail(samples, ProductOrFail(component.w, component.h, kCannotLoad), kCannotLoad);
    }
    // The library holds every component as 32-bit samples; our picture needs three bytes a pixel.
    if (!CheckedAllocation(samples, sizeof(int32_t), limits::LibraryBytes()) ||
        !CheckedAllocation(ProductOrFail(first.w, first.h, kCannotLoad), 3, limits::ImageBytes()))
        return "KVIMAGE_MAX_MEMORY exceeded";

    // Ending a JP2 file reads the boxes after the code stream, which hold no pixels: one there
    // that is malformed (metadata an editor appended, cut short) costs nothing of the picture.
    const bool whole = opj_decode(codec.get(), input.get(), decoded.get()) &&
                       (opj_end_decompress(codec.get(), input.get()) || kind == FORMAT_JP2);
    // A Cancel refuses the stream's reads; the library may then report a short stream, or none.
    if (Interrupt() != 0) return "Cancelled";
    if (!whole) return failed();
    for (uint32_t c = 0; c < decoded->numcomps; ++c)
        if (decoded->comps[c].data == nullptr || decoded->comps[c].w == 0 || decoded->comps[c].h == 0) return kCannotLoad;

    // The colour box's profile is kept as the file's, whatever the picture makes of it
    // (ApplyProfile marks it applied).
    if (decoded->icc_profile_buf != nullptr && decoded->icc_profile_len != 0)
        SetMetadataBlob(KvMetadata::kIcc, decoded->icc_profile_buf, decoded->icc_profile_len);
    if (kind == FORMAT_JP2) {
        const Jp2Metadata boxes = ReadMetadataBoxes(stream, base);
        if (!boxes.exif.empty()) StoreExifBlock(*this, boxes.exif);
        if (!boxes.xmp.empty()) StoreXmpPacket(*this, boxes.xmp);
        if (!boxes.iptc.empty()) SetMetadataBlob(KvMetadata::kIptc, boxes.iptc.data(), boxes.iptc.size());
    }
    Picture picture{*this, *decoded, decoded->comps[0].w, decoded->comps[0].h};
    if (picture.LooksLikeColour()) {
        picture.Colour();
        return nullptr;
    }
    info.frameCount = static_cast<int32_t>(decoded->numcomps);
    if (info.frameIndex < 0 || static_cast<uint32_t>(info.frameIndex) >= decoded->numcomps) return "wrong frame!";
    picture.Grey(static_cast<uint32_t>(info.frameIndex));
    return nullptr;
}

// --- writing ---

namespace {

void PutBigEndian(std::vector<uint8_t>& out, uint32_t value, int bytes)
{
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

void PutBoxHead(std::vector<uint8_t>& out, uint32_t length, const char* type)
{
    PutBigEndian(out, length, 4);
    out.insert(out.end(), type, type + 4);
}

// OpenJPEG 2.5.0's JP2 writer announces a profile in the colour box but never copies it there
// (it stops on an assertion), so the boxes before the code stream are written here: signature,
// file type, and the header with the image header and the colour box by profile (method 2).
// The code stream box comes last, its length 0 until the stream is written.
std::vector<uint8_t> Jp2BoxesWithProfile(uint32_t width, uint32_t height, uint32_t components,
                                         std::span<const uint8_t> profile)
{
    std::vector<uint8_t> out;
    PutBoxHead(out, 12, "jP  ");
    PutBigEndian(out, 0x0D0A870A, 4);
    PutBoxHead(out, 20, "ftyp");
    out.insert(out.end(), {'j', 'p', '2', ' '});
    PutBigEndian(out, 0, 4);
    out.insert(out.end(), {'j', 'p', '2', ' '});
    const uint32_t colourBox = 8 + 3 + static_cast<uint32_t>(profile.size());
    PutBoxHead(out, 8 + 22 + colourBox, "jp2h");
    PutBoxHead(out, 22, "ihdr");
    PutBigEndian(out, height, 4);
    PutBigEndian(out, width, 4);
    PutBigEndian(out, components, 2);
    out.insert(out.end(), {7, 7, 0, 0});  // 8 bits unsigned, wavelet coded, space known, no rights
    PutBoxHead(out, colourBox, "colr");
    out.insert(out.end(), {2, 0, 0});
    out.insert(out.end(), profile.begin(), profile.end());
    PutBoxHead(out, 0, "jp2c");
    return out;
}

}  // namespace

bool KvImageJ2K::Encode(KvFile* stream, uint32_t format)
{
    if (EncodeBlocked(stream, kAccepts.deepSamples)) return false;
    return RunCodecStep(*this, "error : can't allocate memory", [&] { return EncodeImage(stream, format); });
}

const char* KvImageJ2K::EncodeImage(KvFile* stream, uint32_t format)
{
    if (IsDeep() && DeepChannels() != 1 && DeepChannels() != 3) return "JasPer can save only RGB or GrayScale images";
    if (!IsDeep() && HasPalette() && !IsGreyRamp()) return "JasPer can save only RGB or GrayScale images";
    const bool grey = IsDeep() ? DeepChannels() == 1 : HasPalette();
    const uint32_t width = Width();
    const uint32_t height = Height();
    const uint32_t count = grey ? 1 : 3;
    // A deep picture keeps its samples at the precision that holds its maximum (a maximum
    // short of filling whole bits is stretched to them).
    const uint32_t maximum = IsDeep() ? DeepMaximum() : 255;
    const uint32_t precision = static_cast<uint32_t>(std::bit_width(maximum));
    const uint32_t fileMaximum = (1u << precision) - 1;
    AllocationOrFail(ProductOrFail(width, height, "error : can't allocate memory"), count * sizeof(int32_t),
                     limits::LibraryBytes(), "error : can't allocate memory");

    opj_image_cmptparm_t parameters[3] = {};
    for (uint32_t c = 0; c < count; ++c) {
        parameters[c].dx = 1;
        parameters[c].dy = 1;
        parameters[c].w = width;
        parameters[c].h = height;
        parameters[c].prec = precision;
        parameters[c].sgnd = 0;
    }
    OpenJpegImage picture(opj_image_create(count, parameters, grey ? OPJ_CLRSPC_GRAY : OPJ_CLRSPC_SRGB));
    if (!picture) return "error : jas_image_create";
    picture->x0 = 0;
    picture->y0 = 0;
    picture->x1 = width;
    picture->y1 = height;
    // A JP2 file with a profile is boxed here around the library's bare code stream.
    const std::span<const uint8_t> profile = format == FORMAT_JPC ? std::span<const uint8_t>() : ProfileToWrite(*this, grey);
    const bool boxedHere = !profile.empty();
    int32_t codeStreamBox = -1;
    if (boxedHere) {
        const std::vector<uint8_t> boxes = Jp2BoxesWithProfile(width, height, count, profile);
        codeStreamBox = stream->Tell() + static_cast<int32_t>(boxes.size()) - 8;
        if (stream->Write(boxes.data(), 1, boxes.size()) != boxes.size()) return kCannotEncode;
    }

    // The library's rows run top first, as do a deep picture's.
    for (uint32_t y = 0; IsDeep() && y < height; ++y) {
        const uint16_t* row = DeepRow(y);
        const size_t at = static_cast<size_t>(y) * width;
        for (uint32_t c = 0; c < count; ++c) {
            int32_t* target = picture->comps[c].data + at;
            for (uint32_t x = 0; x < width; ++x) {
                uint32_t value = std::min<uint32_t>(row[size_t{x} * count + c], maximum);
                if (fileMaximum != maximum) value = (value * fileMaximum + maximum / 2) / maximum;
                target[x] = static_cast<int32_t>(value);
            }
        }
    }
    for (uint32_t y = 0; !IsDeep() && y < height; ++y) {
        const uint32_t stored = height - 1 - y;
        const uint8_t* row = RowPointer(stored);
        const size_t at = static_cast<size_t>(y) * width;
        if (grey) {
            int32_t* target = picture->comps[0].data + at;
            for (uint32_t x = 0; x < width; ++x)
                target[x] = BitDepth() == 8 ? row[x] : IndexAtUnchecked(static_cast<int32_t>(x), static_cast<int32_t>(stored));
        } else {
            int32_t* red = picture->comps[0].data + at;
            int32_t* green = picture->comps[1].data + at;
            int32_t* blue = picture->comps[2].data + at;
            for (uint32_t x = 0; x < width; ++x) {
                blue[x] = row[3 * x];
                green[x] = row[3 * x + 1];
                red[x] = row[3 * x + 2];
            }
        }
    }

    opj_cparameters_t settings;
    opj_set_default_encoder_parameters(&settings);
    settings.irreversible = 0;
    settings.tcp_numlayers = 1;
    settings.cp_disto_alloc = 1;
    // The layer may take quality percent of the raw size; a lossless stream that fits is kept
    // whole, so the picture comes back exactly. 100 and above: lossless whatever it takes.
    const float rate = info.quality * 0.01f;
    settings.tcp_rates[0] = rate >= 1.0f ? 0.0f : 1.0f / std::max(rate, 0.001f);
    settings.tcp_mct = grey ? 0 : 1;
    // Every resolution level halves the smaller side; the lowest must keep at least one sample.
    const uint32_t smaller = std::min(width, height);
    int levels = 1;
    while (levels < 6 && (smaller >> levels) > 0) ++levels;
    settings.numresolution = levels;
    // Code blocks of 64 x 64 on a picture a few pixels wide (or high) give thousands of
    // nearly empty blocks, each costing the rate allocation as much as a full one; blocks as
    // wide as the picture and as tall as the 4096-sample limit allows cover it with few.
    const auto blockSide = [](uint32_t side) {
        int block = 4;
        while (block < 64 && static_cast<uint32_t>(block) < side) block *= 2;
        return block;
    };
    settings.cblockw_init = blockSide(width);
    settings.cblockh_init = blockSide(height);
    if (settings.cblockw_init < 64) settings.cblockh_init = std::min(1024, 4096 / settings.cblockw_init);
    else if (settings.cblockh_init < 64) settings.cblockw_init = std::min(1024, 4096 / settings.cblockh_init);

    OpenJpegMessages messages;
    OpenJpegSource source{stream, stream->Tell()};
    OpenJpegCodec codec(opj_create_compress(format == FORMAT_JPC || boxedHere ? OPJ_CODEC_J2K : OPJ_CODEC_JP2));
    OpenJpegStream output = OpenJpegWriteStream(&source);
    if (!codec || !output) return "error: cannot open standard output";
    OpenJpegRouteMessages(codec.get(), &messages);
    if (!opj_setup_encoder(codec.get(), &settings, picture.get()) ||
        !opj_start_compress(codec.get(), picture.get(), output.get()) || !opj_encode(codec.get(), output.get()) ||
        !opj_end_compress(codec.get(), output.get())) {
        if (messages.error[0] == 0) return kCannotEncode;
        SetLastError(messages.error);
        return "";
    }
    output.reset();
    if (boxedHere) {
        // The code stream box's length, now that the stream is written.
        const int32_t end = stream->Tell();
        const uint32_t length = static_cast<uint32_t>(end - codeStreamBox);
        const uint8_t bytes[4] = {uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length)};
        if (end < codeStreamBox || !stream->Seek(codeStreamBox, SEEK_SET) || stream->Write(bytes, 1, 4) != 4 ||
            !stream->Seek(end, SEEK_SET))
            return kCannotEncode;
    }
    stream->Flush();
    return nullptr;
}
