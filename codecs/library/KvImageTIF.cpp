// TIFF (Tagged Image File Format) through libtiff.
// Reads one page of what the library opens, stripped or tiled: RGB, CMYK (8- or 16-bit, inks
// interleaved or in planes, through the page's own CMYK profile to sRGB when it has one), YCbCr and LogL/LogLuv through the
// library's RGBA reader; bilevel, grey (2 to 32 bits), palette (1 to 8 bits, and
// 9 to 24-bit "wide" palettes expanded to 24-bit), grey or palette with alpha and CIE L*a*b*
// through our own row conversions. 16-bit grey is narrowed so the page's brightest sample fills
// 8 bits; the Orientation tag is applied. A caller that keeps deep samples gets 16-bit grey,
// RGB and RGBA pages as a deep picture. The profile, XMP packet, IPTC records and EXIF
// and GPS directories are kept as the image's metadata (copied into an EXIF block of their
// own, see ExifBlockOfPage). Writes 1-bit (min-is-white), 4/8-bit grey or palette,
// 8-bit with alpha, RGB and RGBA pages, and deep pictures as 16-bit grey, grey + alpha, RGB or
// RGBA pages, compressed as the decoder found them or by depth: colour losslessly (Deflate with
// the horizontal predictor) unless the picture came from a JPEG file; with the image's ICC
// profile when it is the written samples' colour space.
// Refuses palettes wider than 24 bits and whatever the library cannot decode or encode.
#include "codecs/library/KvImageTIF.h"

#include <tiffio.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "codecs/common/ByteReader.h"
#include "codecs/common/CodecBoundary.h"
#include "codecs/common/IccProfile.h"
#include "codecs/common/MetadataBlocks.h"
#include "codecs/library/CmykProfile.h"
#include "image/KvFile.h"
#include "image/Limits.h"

namespace {

// Buffers the codec owns: within the library allowance, and never a size that wrapped.
template <class T>
std::unique_ptr<T[]> Allocate(uint64_t count, const char* failure, bool zeroed = false)
{
    const size_t bytes = AllocationOrFail(std::max<uint64_t>(count, 1), sizeof(T), limits::LibraryBytes(), failure);
    const size_t elements = bytes / sizeof(T);
    T* block = zeroed ? new (std::nothrow) T[elements]() : new (std::nothrow) T[elements];
    if (block == nullptr) FailCodec(failure);
    return std::unique_ptr<T[]>(block);
}

// Float fields of hostile files may hold anything; converting an out-of-range float to an
// integer is undefined, so those saturate (and NaN reads as 0).
int32_t TruncateToInt32(double value)
{
    if (!(value == value)) return 0;
    if (value >= 2147483647.0) return INT32_MAX;
    if (value <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(value);
}

// The library delivers 16-bit samples in the host's byte order.
inline uint16_t LoadSample16(const uint8_t* source)
{
    if constexpr (std::endian::native == std::endian::little) return LoadLE16(source);
    return LoadBE16(source);
}

struct PageFields {
    uint32_t width = 0;
    uint32_t height = 0;
    uint16_t samples = 1;
    uint16_t bits = 1;
    uint32_t rowsPerStrip = 0xFFFFFFFF;
    uint16_t photometric = 0;
    uint16_t orientation = 1;
    uint16_t resolutionUnit = RESUNIT_INCH;
    uint16_t compression = COMPRESSION_NONE;
    bool hasXResolution = false;
    bool hasYResolution = false;
    bool hasXPosition = false;
    bool hasYPosition = false;
    float xResolution = 0;
    float yResolution = 0;
    float xPosition = 0;
    float yPosition = 0;
    bool tiled = false;
    uint32_t tileWidth = 0;
    uint32_t tileLength = 0;
};

PageFields ReadPageFields(TIFF* tif)
{
    PageFields f;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &f.width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &f.height);
    TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &f.samples);
    TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &f.bits);
    TIFFGetField(tif, TIFFTAG_ROWSPERSTRIP, &f.rowsPerStrip);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &f.photometric);
    TIFFGetField(tif, TIFFTAG_ORIENTATION, &f.orientation);
    TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &f.resolutionUnit);
    f.hasXResolution = TIFFGetField(tif, TIFFTAG_XRESOLUTION, &f.xResolution) == 1;
    f.hasYResolution = TIFFGetField(tif, TIFFTAG_YRESOLUTION, &f.yResolution) == 1;
    f.hasXPosition = TIFFGetField(tif, TIFFTAG_XPOSITION, &f.xPosition) == 1;
    f.hasYPosition = TIFFGetField(tif, TIFFTAG_YPOSITION, &f.yPosition) == 1;
    TIFFGetField(tif, TIFFTAG_COMPRESSION, &f.compression);
    f.tiled = TIFFIsTiled(tif) != 0;
    if (f.tiled) {
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &f.tileWidth);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &f.tileLength);
    }
    return f;
}

int32_t ResolutionDpi(float value, uint16_t unit)
{
    double dpi = value;
    if (unit == RESUNIT_CENTIMETER) dpi = dpi * 2.54 + 0.5;
    return TruncateToInt32(dpi);
}

struct PageLayout {
    uint32_t depth;
    bool libraryRgba;  // the library's RGBA reader does the colour conversion
    bool widePalette;  // palette indices of 9 to 24 bits, expanded to 24-bit pixels
};

PageLayout Classify(const PageFields& f)
{
    switch (f.photometric) {
    case PHOTOMETRIC_RGB:
    case PHOTOMETRIC_SEPARATED:
    case PHOTOMETRIC_YCBCR:
    case PHOTOMETRIC_LOGL:
    case PHOTOMETRIC_LOGLUV:
        return {24, true, false};
    case PHOTOMETRIC_MINISWHITE:
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_PALETTE:
        if (f.bits == 1) return {1, false, false};
        if (f.bits == 4) return {4, false, false};
        if (f.photometric != PHOTOMETRIC_PALETTE || f.bits <= 8) return {8, false, false};
        if (f.bits <= 24) return {24, false, true};
        FailCodec("Too big palette to handle");
    default:
        return {f.bits == 4 ? 4u : 8u, false, false};
    }
}

// Copies `rows` rows of columnBytes each; the skews are what lies between one row's copied
// bytes and the next row's.
void CopyTileRows(uint8_t* out, const uint8_t* in, uint32_t rows, uint64_t columnBytes, uint64_t outSkew,
                  uint64_t inSkew)
{
    for (uint32_t row = 0; row < rows; ++row) {
        std::memcpy(out, in, columnBytes);
        out += columnBytes + outSkew;
        in += columnBytes + inSkew;
    }
}

// One byte per sample: narrow samples keep their value (the colour table gives it its grey),
// wider ones keep their 8 most significant bits.
void UnpackSamples(uint8_t* dest, const uint8_t* src, uint32_t count, uint32_t bits)
{
    if (bits == 8 || bits == 0) {
        // A page without sample bits has nothing to unpack: its indices are all 0.
        if (bits == 8) std::memcpy(dest, src, count);
        else std::memset(dest, 0, count);
        return;
    }
    if (bits == 32) {
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t value;
            std::memcpy(&value, src + 4 * static_cast<size_t>(i), 4);
            dest[i] = static_cast<uint8_t>(value >> 24);
        }
        return;
    }
    uint64_t bitOffset = 0;
    for (uint32_t i = 0; i < count; ++i, bitOffset += bits) {
        const uint32_t window = LoadBE32(src + bitOffset / 8);
        const uint32_t skip = static_cast<uint32_t>(bitOffset % 8);
        if (bits < 8) {
            dest[i] = static_cast<uint8_t>((window >> (32 - skip - bits)) & ((1u << bits) - 1));
        } else {
            dest[i] = static_cast<uint8_t>(window >> (24 - skip));
        }
    }
}

void ExpandWidePaletteRow(uint8_t* dest, const uint8_t* src, uint32_t count, uint32_t bits, const RGBQUAD* table)
{
    const uint32_t mask = (1u << bits) - 1;
    uint64_t bitOffset = 0;
    for (uint32_t i = 0; i < count; ++i, bitOffset += bits, dest += 3) {
        uint32_t index;
        if (bits == 16) {
            index = LoadSample16(src + 2 * static_cast<size_t>(i));
        } else {
            const uint32_t skip = static_cast<uint32_t>(bitOffset % 8);
            index = (LoadBE32(src + bitOffset / 8) >> (32 - skip - bits)) & mask;
        }
        const RGBQUAD& entry = table[index];
        dest[0] = entry.rgbBlue;
        dest[1] = entry.rgbGreen;
        dest[2] = entry.rgbRed;
    }
}

uint8_t LabChannelToByte(double channel)
{
    channel = channel > 0.00304 ? 1.055 * std::pow(channel, 0.41667) - 0.055 : 12.92 * channel;
    const double scaled = channel * 255.0;
    if (!(scaled > 0)) return 0;
    if (scaled >= 255.0) return 255;
    return static_cast<uint8_t>(scaled);
}

// CIE L*a*b* (D65) to sRGB; L from 0 to 255, a and b signed.
void LabToBgr(uint8_t lightness, int8_t a, int8_t b, uint8_t* bgr)
{
    const double fy = (lightness * 0.3921568627450981 + 16) * 0.008620689655172414;
    const double fx = a * 0.002 + fy;
    const double fz = fy - b * 0.005;
    const double y = fy * fy * fy;
    const double x = fx * fx * fx * 0.95047;
    const double z = fz * fz * fz * 1.0883;
    bgr[2] = LabChannelToByte(3.240479 * x - 1.53715 * y - 0.498535 * z);
    bgr[1] = LabChannelToByte(-0.969256 * x + 1.875992 * y + 0.041556 * z);
    bgr[0] = LabChannelToByte(0.055648 * x - 0.204043 * y + 1.057311 * z);
}

// Orientation as TIFF 6.0 defines it; every step carries the alpha plane along.
bool ApplyOrientation(KvImage& image, uint16_t orientation)
{
    switch (orientation) {
    case ORIENTATION_TOPRIGHT: return image.MirrorHorizontal();
    case ORIENTATION_BOTRIGHT: return image.FlipVertical() && image.MirrorHorizontal();
    case ORIENTATION_BOTLEFT: return image.FlipVertical();
    case ORIENTATION_LEFTTOP: return image.RotateClockwise() && image.MirrorHorizontal();
    case ORIENTATION_RIGHTTOP: return image.RotateClockwise();
    case ORIENTATION_RIGHTBOT: return image.RotateCounterClockwise() && image.MirrorHorizontal();
    case ORIENTATION_LEFTBOT: return image.RotateCounterClockwise();
    default: return true;
    }
}

// The RGBA reader hands out colour multiplied by alpha: associated alpha as stored, and
// unassociated alpha multiplied by the reader itself, which loses colour in translucent
// pixels. The image keeps colour and alpha apart, so unassociated alpha is relabelled as
// associated for the reader (it then passes the samples through untouched), and associated
// alpha is divided out afterwards. Gives whether the raster needs that division. A fourth
// sample the file does not call alpha is passed through as stored.
bool PrepareAlphaForReader(TIFF* tif)
{
    uint16_t count = 0;
    uint16_t* kinds = nullptr;
    if (TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &count, &kinds) != 1 || count == 0 || kinds == nullptr) {
        return false;
    }
    if (kinds[0] == EXTRASAMPLE_ASSOCALPHA) return true;
    if (kinds[0] == EXTRASAMPLE_UNASSALPHA) {
        std::vector<uint16_t> relabelled(kinds, kinds + count);
        relabelled[0] = EXTRASAMPLE_ASSOCALPHA;
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, count, relabelled.data());
    }
    return false;
}

void Unpremultiply(uint8_t* bgr, const uint8_t* alpha, uint32_t width)
{
    for (uint32_t x = 0; x < width; ++x, bgr += 3) {
        const uint32_t a = alpha[x];
        if (a == 0 || a == 255) continue;
        for (int c = 0; c < 3; ++c) bgr[c] = static_cast<uint8_t>(std::min<uint32_t>(bgr[c] * 255u / a, 255));
    }
}

// The library's RGBA reading state, ended on every path. The library's state comes first, so
// that a put routine of ours, handed the state, finds the rest.
struct RgbaImage {
    // Whether the library's RGBA reader takes the page; its refusal text is not kept, as the
    // caller's own text says more.
    bool Begin(TIFF* tif)
    {
        char message[1024] = {};
        begun = TIFFRGBAImageOK(tif, message) && TIFFRGBAImageBegin(&state, tif, 1, message);
        return begun;
    }
    ~RgbaImage()
    {
        if (begun) TIFFRGBAImageEnd(&state);
    }
    RgbaImage() = default;
    RgbaImage(const RgbaImage&) = delete;
    RgbaImage& operator=(const RgbaImage&) = delete;

    TIFFRGBAImage state{};
    bool begun = false;
    // 8-bit CMYK pages with their own CMYK profile: the inks through it instead of the
    // library's plain formula, by a put routine of ours (PutProfiledCmyk).
    CmykToSrgb inks;
    std::vector<uint8_t> converted;
};

// The library's routine for contiguous 8-bit CMYK, with the profile's colours: w pixels of h
// rows from pp (samplesperpixel bytes each, fromskew pixels left out after each row) into the
// raster (toskew words after each row), packed as the library packs them, opaque.
void PutProfiledCmyk(TIFFRGBAImage* state, uint32_t* raster, uint32_t, uint32_t, uint32_t w, uint32_t h,
                     int32_t fromskew, int32_t toskew, unsigned char* pp)
{
    RgbaImage& reader = *reinterpret_cast<RgbaImage*>(state);
    const uint32_t samples = static_cast<uint32_t>(state->samplesperpixel);
    if (reader.converted.size() < size_t{w} * 7) reader.converted.resize(size_t{w} * 7);
    uint8_t* inks = reader.converted.data();
    uint8_t* bgr = inks + size_t{w} * 4;
    for (; h > 0; --h) {
        for (uint32_t x = 0; x < w; ++x) std::memcpy(inks + 4 * x, pp + size_t{x} * samples, 4);
        reader.inks.Convert(inks, bgr, w);
        for (uint32_t x = 0; x < w; ++x)
            *raster++ = uint32_t{bgr[3 * x + 2]} | uint32_t{bgr[3 * x + 1]} << 8 | uint32_t{bgr[3 * x]} << 16 | 0xFF000000u;
        raster += toskew;
        pp += (size_t{w} + static_cast<size_t>(fromskew)) * samples;
    }
}

// Takes the page's CMYK profile for the reader, when the page is contiguous 8-bit CMYK.
void UseCmykProfile(RgbaImage& reader, const KvImage& image, TIFF* tif, const PageFields& f)
{
    uint16_t inkSet = INKSET_CMYK;
    TIFFGetFieldDefaulted(tif, TIFFTAG_INKSET, &inkSet);
    if (f.photometric != PHOTOMETRIC_SEPARATED || f.bits != 8 || f.samples < 4 || inkSet != INKSET_CMYK ||
        reader.state.isContig == 0 || reader.state.put.contig == nullptr)
        return;
    if (reader.inks.Open(image.Metadata().Icc(), false)) reader.state.put.contig = PutProfiledCmyk;
}

// The library's RGBA reader, a band of whole strips or tile rows at a time into one reused
// buffer rather than a raster of the whole page, whose fresh pages would cost as much as the
// decoding. It is asked for the rows in the file's own order, so the orientation is applied
// afterwards the same way as on our own rows: the library would otherwise only flip, and
// leave pages stored on their side (orientations 5 to 8) sideways and mirrored.
void ReadLibraryRgba(KvImage& image, TIFF* tif, const PageFields& f)
{
    const uint32_t width = f.width;
    const uint32_t height = f.height;
    uint8_t* alpha = f.samples == 4 ? image.AlphaPlane() : nullptr;
    const bool premultiplied = alpha != nullptr && PrepareAlphaForReader(tif);

    RgbaImage reader;
    if (!reader.Begin(tif)) FailCodec("Corrupted TIFF file!");
    UseCmykProfile(reader, image, tif, f);
    reader.state.req_orientation = f.orientation >= ORIENTATION_TOPLEFT && f.orientation <= ORIENTATION_LEFTBOT
                                       ? f.orientation
                                       : ORIENTATION_TOPLEFT;
    if (reader.state.width != width || reader.state.height != height) FailCodec("Corrupted TIFF file!");

    // Bands start on strip (tile) boundaries, so no strip is decoded twice, and stay near
    // 256 KiB where the strips allow, so the buffer's pages stay few and warm.
    const uint32_t unit = std::max<uint32_t>(1, f.tiled ? f.tileLength : f.rowsPerStrip);
    const uint64_t rowsWanted = std::max<uint64_t>(1, (256 * 1024) / (uint64_t{width} * 4));
    const uint64_t band = std::min<uint64_t>(height, uint64_t{unit} * std::max<uint64_t>(1, rowsWanted / unit));
    auto raster = Allocate<uint32_t>(ProductOrFail(band, width, "No space for raster buffer"), "No space for raster buffer");

    for (uint64_t top = 0; top < height; top += band) {
        const auto rows = static_cast<uint32_t>(std::min<uint64_t>(band, height - top));
        reader.state.row_offset = static_cast<int>(top);
        reader.state.col_offset = 0;
        if (!TIFFRGBAImageGet(&reader.state, raster.get(), width, rows)) FailCodec("Corrupted TIFF file!");
        for (uint32_t k = 0; k < rows; ++k) {
            if (image.Interrupt() != 0) FailCodec("Cancelled");
            const auto row = static_cast<uint32_t>(height - 1 - (top + k));
            const uint32_t* source = raster.get() + static_cast<size_t>(k) * width;
            uint8_t* target = image.RowPointer(row);
            for (uint32_t x = 0; x < width; ++x, target += 3) {
                const uint32_t word = source[x];
                target[0] = static_cast<uint8_t>(word >> 16);
                target[1] = static_cast<uint8_t>(word >> 8);
                target[2] = static_cast<uint8_t>(word);
            }
            if (alpha != nullptr) {
                uint8_t* alphaRow = alpha + static_cast<size_t>(row) * width;
                for (uint32_t x = 0; x < width; ++x) alphaRow[x] = static_cast<uint8_t>(source[x] >> 24);
                if (premultiplied) Unpremultiply(image.RowPointer(row), alphaRow, width);
            }
        }
    }
}

// CMYK pages the library's RGBA reader leaves to us: 16-bit inks, which it cannot read, and
// inks in separate planes, which it reads only by its plain formula. Both go through the
// page's CMYK profile when it has one, else through the plain formula (the inks' complements
// multiplied). Contiguous 8-bit CMYK stays with the library (and PutProfiledCmyk).
bool OwnCmykPage(TIFF* tif, const PageFields& f)
{
    uint16_t inkSet = INKSET_CMYK;
    uint16_t planar = PLANARCONFIG_CONTIG;
    uint16_t format = SAMPLEFORMAT_UINT;
    TIFFGetFieldDefaulted(tif, TIFFTAG_INKSET, &inkSet);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
    if (f.photometric != PHOTOMETRIC_SEPARATED || inkSet != INKSET_CMYK || f.samples < 4 || format != SAMPLEFORMAT_UINT)
        return false;
    return f.bits == 16 || (f.bits == 8 && planar == PLANARCONFIG_SEPARATE);
}

// The plain formula, where no profile says better: each channel the complements of its ink
// and of black multiplied.
void PlainCmykRow(const uint8_t* inks, uint8_t* bgr, uint32_t width)
{
    for (uint32_t x = 0; x < width; ++x, inks += 4, bgr += 3) {
        const uint32_t white = 255u - inks[3];
        bgr[0] = static_cast<uint8_t>((255u - inks[2]) * white / 255u);
        bgr[1] = static_cast<uint8_t>((255u - inks[1]) * white / 255u);
        bgr[2] = static_cast<uint8_t>((255u - inks[0]) * white / 255u);
    }
}

void PlainCmykRow16(const uint16_t* inks, uint8_t* bgr, uint32_t width)
{
    for (uint32_t x = 0; x < width; ++x, inks += 4, bgr += 3) {
        const uint64_t white = 65535u - inks[3];
        for (int c = 0; c < 3; ++c) {
            const uint64_t level = (65535u - inks[2 - c]) * white / 65535u;
            bgr[c] = static_cast<uint8_t>((level + 128) / 257);
        }
    }
}

// Reads the page a band at a time (a strip's or a tile row's rows), every plane of the band
// into its own buffer, then gathers each row's four inks and converts them. False when a
// strip or tile was cut short or could not be decoded: the rows it should have filled stay 0.
bool ReadCmykPage(KvImage& image, TIFF* tif, const PageFields& f)
{
    const char* failure = "KvImageTIF can't allocate memory";
    uint16_t planar = PLANARCONFIG_CONTIG;
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    const bool separate = planar == PLANARCONFIG_SEPARATE;
    const bool deep = f.bits == 16;
    const uint32_t sampleBytes = deep ? 2 : 1;
    const uint32_t width = f.width;
    const uint32_t height = f.height;
    // Bytes of one row of one buffer: the plane's samples, or all samples interleaved.
    const uint32_t samplesInBuffer = separate ? 1 : f.samples;
    const uint64_t rowBytes = ProductOrFail(ProductOrFail(width, samplesInBuffer, failure), sampleBytes, failure);
    const uint32_t planes = separate ? 4 : 1;
    const uint32_t band = std::max<uint32_t>(1, f.tiled ? f.tileLength : f.rowsPerStrip);
    const uint64_t bandBytes = ProductOrFail(rowBytes, std::min(band, height), failure);
    auto buffers = Allocate<uint8_t>(ProductOrFail(bandBytes, planes, failure), failure, true);

    std::unique_ptr<uint8_t[]> tile;
    uint64_t tileRowBytes = 0;
    uint64_t tileBytes = 0;
    if (f.tiled) {
        tileBytes = static_cast<uint64_t>(TIFFTileSize64(tif));
        tileRowBytes = static_cast<uint64_t>(TIFFTileRowSize64(tif));
        if (f.tileWidth == 0 || tileBytes == 0 || tileRowBytes == 0 ||
            ProductOrFail(tileRowBytes, f.tileLength, failure) > tileBytes)
            FailCodec("Corrupted tiled TIFF file!");
        tile = Allocate<uint8_t>(tileBytes, failure);
    }

    CmykToSrgb inks;
    inks.Open(image.Metadata().Icc(), false, deep);
    // One row's inks, four samples a pixel.
    auto gathered = Allocate<uint8_t>(ProductOrFail(ProductOrFail(width, 4, failure), sampleBytes, failure), failure);
    uint8_t* alpha = image.AlphaPlane();
    bool whole = true;

    for (uint32_t top = 0; top < height; top += band) {
        if (image.Interrupt() != 0) FailCodec("Cancelled");
        const uint32_t rows = std::min(band, height - top);
        const uint64_t wanted = rowBytes * rows;
        for (uint32_t plane = 0; plane < planes; ++plane) {
            uint8_t* target = buffers.get() + plane * bandBytes;
            if (!f.tiled) {
                const uint32_t strip = TIFFComputeStrip(tif, top, static_cast<uint16_t>(plane));
                const tmsize_t got = TIFFReadEncodedStrip(tif, strip, target, static_cast<tmsize_t>(wanted));
                if (got < 0 || static_cast<uint64_t>(got) < wanted) {
                    whole = false;
                    std::memset(target + std::max<tmsize_t>(got, 0), 0, wanted - static_cast<uint64_t>(std::max<tmsize_t>(got, 0)));
                }
                continue;
            }
            uint64_t column = 0;
            for (uint32_t left = 0; left < width && column < rowBytes; left += f.tileWidth, column += tileRowBytes) {
                if (TIFFReadTile(tif, tile.get(), left, top, 0, static_cast<uint16_t>(plane)) < 0) {
                    whole = false;
                    std::memset(tile.get(), 0, tileBytes);
                }
                // The rightmost tile reaches past the picture; only its part inside is copied.
                const uint64_t bytes = std::min(tileRowBytes, rowBytes - column);
                CopyTileRows(target + column, tile.get(), rows, bytes, rowBytes - bytes, tileRowBytes - bytes);
            }
        }
        for (uint32_t k = 0; k < rows; ++k) {
            const uint32_t row = height - 1 - (top + k);
            uint8_t* inksRow = gathered.get();
            if (separate) {
                for (uint32_t plane = 0; plane < 4; ++plane) {
                    const uint8_t* source = buffers.get() + plane * bandBytes + k * rowBytes;
                    for (uint32_t x = 0; x < width; ++x)
                        std::memcpy(inksRow + (size_t{x} * 4 + plane) * sampleBytes, source + size_t{x} * sampleBytes, sampleBytes);
                }
            } else {
                const uint8_t* source = buffers.get() + k * rowBytes;
                const size_t pixelBytes = size_t{f.samples} * sampleBytes;
                for (uint32_t x = 0; x < width; ++x)
                    std::memcpy(inksRow + size_t{x} * 4 * sampleBytes, source + x * pixelBytes, 4 * sampleBytes);
            }
            uint8_t* target = image.RowPointer(row);
            if (inks.Ready()) inks.Convert(inksRow, target, width);
            else if (deep) PlainCmykRow16(reinterpret_cast<const uint16_t*>(inksRow), target, width);
            else PlainCmykRow(inksRow, target, width);
            // The inks are opaque; an alpha plane made for the four samples says so.
            if (alpha) std::memset(alpha + size_t{row} * width, 255, width);
        }
    }
    return whole;
}

// Pages whose 16-bit samples a deep picture keeps: grey (min-is-black), RGB and RGB with
// unassociated alpha, unsigned, samples interleaved, upright or needing only flips (a deep
// picture is not rotated). Any other page decodes to 8 bits as always.
bool KeepsDeepSamples(TIFF* tif, const PageFields& f)
{
    if (f.bits != 16 || (f.orientation >= ORIENTATION_LEFTTOP && f.orientation <= ORIENTATION_LEFTBOT)) return false;
    uint16_t planar = PLANARCONFIG_CONTIG;
    uint16_t format = SAMPLEFORMAT_UINT;
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
    if (planar != PLANARCONFIG_CONTIG || format != SAMPLEFORMAT_UINT) return false;
    if (f.photometric == PHOTOMETRIC_MINISBLACK) return f.samples == 1;
    if (f.photometric != PHOTOMETRIC_RGB) return false;
    if (f.samples == 3) return true;
    uint16_t count = 0;
    uint16_t* kinds = nullptr;
    return f.samples == 4 && TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &count, &kinds) == 1 && count == 1 && kinds &&
           kinds[0] == EXTRASAMPLE_UNASSALPHA;
}

// --- metadata ---

// Bytes of one value of each TIFF field type; 0 for types a copied directory cannot carry.
uint32_t FieldTypeBytes(uint16_t type)
{
    switch (type) {
    case TIFF_BYTE: case TIFF_ASCII: case TIFF_SBYTE: case TIFF_UNDEFINED: return 1;
    case TIFF_SHORT: case TIFF_SSHORT: return 2;
    case TIFF_LONG: case TIFF_SLONG: case TIFF_FLOAT: return 4;
    case TIFF_RATIONAL: case TIFF_SRATIONAL: case TIFF_DOUBLE: return 8;
    default: return 0;
    }
}

// Reads exactly count bytes at a stream offset; false past the end.
bool ReadAt(KvFile* stream, uint64_t offset, uint8_t* out, size_t count)
{
    if (offset > static_cast<uint64_t>(INT32_MAX)) return false;
    if (!stream->Seek(static_cast<int32_t>(offset), SEEK_SET)) return false;
    return stream->Read(out, 1, count) == count;
}

// Writes a TIFF-structured block's fields in its byte order.
struct BlockOrder {
    bool big;
    uint16_t Load16(const uint8_t* p) const { return big ? LoadBE16(p) : LoadLE16(p); }
    uint32_t Load32(const uint8_t* p) const { return big ? LoadBE32(p) : LoadLE32(p); }
    void Put16(std::vector<uint8_t>& block, size_t at, uint32_t v) const
    {
        block[at + (big ? 0 : 1)] = static_cast<uint8_t>(v >> 8);
        block[at + (big ? 1 : 0)] = static_cast<uint8_t>(v);
    }
    void Put32(std::vector<uint8_t>& block, size_t at, uint32_t v) const
    {
        for (size_t i = 0; i < 4; ++i) block[at + (big ? 3 - i : i)] = static_cast<uint8_t>(v >> (8 * i));
    }
};

// Appends a copy of the directory at a stream offset to the block, its values moved behind
// it; gives the copy's offset in the block, or 0 (and the block as it was) when the
// directory cannot be read whole, holds nothing, or would take the block past its limit.
// Links to further directories (interoperability) are left out, since what they point at is
// not copied; maker notes are copied as the bytes they are.
uint32_t AppendDirectory(KvFile* stream, uint64_t directory, const BlockOrder& order, std::vector<uint8_t>& block)
{
    uint8_t countField[2];
    if (!ReadAt(stream, directory, countField, 2)) return 0;
    const uint32_t entries = order.Load16(countField);
    std::vector<uint8_t> table(size_t{entries} * 12);
    if (entries == 0 || !ReadAt(stream, directory + 2, table.data(), table.size())) return 0;
    const size_t at = block.size() + (block.size() & 1);
    const size_t original = block.size();
    // Room for every entry: the count of those kept is known only after the walk.
    if (at + 2 + 12ull * entries + 4 > limits::kExifBytes) return 0;
    block.resize(at + 2 + 12 * size_t{entries} + 4, 0);
    uint32_t kept = 0;
    for (uint32_t i = 0; i < entries; ++i) {
        const uint8_t* entry = &table[size_t{i} * 12];
        const uint16_t tag = order.Load16(entry);
        const uint32_t typeBytes = FieldTypeBytes(order.Load16(entry + 2));
        if (tag == 0xA005 || typeBytes == 0) continue;
        const uint64_t bytes = uint64_t{order.Load32(entry + 4)} * typeBytes;
        const size_t field = at + 2 + size_t{kept} * 12;
        std::memcpy(&block[field], entry, 8);
        if (bytes > 4) {
            const size_t value = block.size();
            if (value + bytes + 1 > limits::kExifBytes) {
                block.resize(original);
                return 0;
            }
            block.resize(value + static_cast<size_t>(bytes) + (bytes & 1), 0);
            if (!ReadAt(stream, order.Load32(entry + 8), &block[value], static_cast<size_t>(bytes))) {
                block.resize(original);
                return 0;
            }
            order.Put32(block, field + 8, static_cast<uint32_t>(value));
        } else {
            std::memcpy(&block[field + 8], entry + 8, 4);
        }
        ++kept;
    }
    if (kept == 0) {
        block.resize(original);
        return 0;
    }
    order.Put16(block, at, kept);
    return static_cast<uint32_t>(at);
}

// The EXIF thumbnail of a first page: the next directory, when it is a reduced-resolution
// image stored as a JPEG by interchange format (as cameras and EXIF writers lay it out), its
// JPEG bytes; empty when there is none or it cannot be read whole. At most what one JPEG
// segment can carry, as the block is to travel into JPEG files too.
std::vector<uint8_t> ThumbnailAfterPage(KvFile* stream, TIFF* tif, const BlockOrder& order)
{
    constexpr uint32_t kLargestThumbnail = 60000;
    const uint64_t page = TIFFCurrentDirOffset(tif);
    uint8_t field[4];
    if (page == 0 || !ReadAt(stream, page, field, 2)) return {};
    const uint64_t nextAt = page + 2 + 12ull * order.Load16(field);
    if (!ReadAt(stream, nextAt, field, 4)) return {};
    const uint64_t next = order.Load32(field);
    if (next == 0 || next == page || !ReadAt(stream, next, field, 2)) return {};
    const uint32_t entries = order.Load16(field);
    if (entries == 0 || entries > 256) return {};
    std::vector<uint8_t> table(size_t{entries} * 12);
    if (!ReadAt(stream, next + 2, table.data(), table.size())) return {};
    uint32_t subfileType = 0;
    uint32_t offset = 0;
    uint32_t length = 0;
    for (uint32_t i = 0; i < entries; ++i) {
        const uint8_t* entry = &table[size_t{i} * 12];
        const uint16_t type = order.Load16(entry + 2);
        if ((type != TIFF_SHORT && type != TIFF_LONG) || order.Load32(entry + 4) != 1) continue;
        const uint32_t value = type == TIFF_SHORT ? order.Load16(entry + 8) : order.Load32(entry + 8);
        switch (order.Load16(entry)) {
        case TIFFTAG_SUBFILETYPE: subfileType = value; break;
        case TIFFTAG_JPEGIFOFFSET: offset = value; break;
        case TIFFTAG_JPEGIFBYTECOUNT: length = value; break;
        default: break;
        }
    }
    if ((subfileType & FILETYPE_REDUCEDIMAGE) == 0 || offset == 0 || length < 4 || length > kLargestThumbnail) return {};
    std::vector<uint8_t> jpeg(length);
    if (!ReadAt(stream, offset, jpeg.data(), length) || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return {};
    return jpeg;
}

// The page's EXIF and GPS directories as a TIFF-structured EXIF block of its own, in the
// file's byte order, laid out as a JPEG's EXIF block is: a first directory holding the page's
// Orientation (when it has one), the texts that describe the picture (camera, date, author,
// copyright) and the links to the copied directories, and the thumbnail of a first page in a
// second directory. Empty when the page has none of these or its directories cannot be read
// whole.
std::vector<uint8_t> ExifBlockOfPage(KvFile* stream, TIFF* tif)
{
    uint64_t exifDirectory = 0;
    uint64_t gpsDirectory = 0;
    if (TIFFIsBigTIFF(tif)) return {};
    if (TIFFGetField(tif, TIFFTAG_EXIFIFD, &exifDirectory) != 1) exifDirectory = 0;
    if (TIFFGetField(tif, TIFFTAG_GPSIFD, &gpsDirectory) != 1) gpsDirectory = 0;
    // In ascending tag order, as directories hold them.
    struct Text {
        uint16_t tag;
        std::string value;
    };
    std::vector<Text> texts;
    for (const uint16_t tag : {TIFFTAG_IMAGEDESCRIPTION, TIFFTAG_MAKE, TIFFTAG_MODEL, TIFFTAG_SOFTWARE,
                               TIFFTAG_DATETIME, TIFFTAG_ARTIST, TIFFTAG_COPYRIGHT}) {
        const char* value = nullptr;
        if (TIFFGetField(tif, tag, &value) == 1 && value && value[0] != 0 && std::strlen(value) < 4096)
            texts.push_back({tag, value});
    }
    const BlockOrder order{TIFFIsBigEndian(tif) != 0};
    const int32_t start = stream->Tell();
    const std::vector<uint8_t> thumbnail = TIFFCurrentDirectory(tif) == 0 ? ThumbnailAfterPage(stream, tif, order)
                                                                          : std::vector<uint8_t>();
    stream->Seek(start, SEEK_SET);
    if (exifDirectory == 0 && gpsDirectory == 0 && texts.empty() && thumbnail.empty()) return {};
    uint16_t orientation = 0;
    const bool hasOrientation = TIFFGetField(tif, TIFFTAG_ORIENTATION, &orientation) == 1;

    const int32_t position = stream->Tell();
    const uint32_t firstEntries = static_cast<uint32_t>(texts.size()) + (hasOrientation ? 1 : 0) +
                                  (exifDirectory ? 1 : 0) + (gpsDirectory ? 1 : 0);
    std::vector<uint8_t> block(8 + 2 + 12 * size_t{firstEntries} + 4, 0);
    const uint32_t exifAt = exifDirectory ? AppendDirectory(stream, exifDirectory, order, block) : 0;
    const uint32_t gpsAt = gpsDirectory ? AppendDirectory(stream, gpsDirectory, order, block) : 0;
    stream->Seek(position, SEEK_SET);
    if (exifAt == 0 && gpsAt == 0 && texts.empty() && thumbnail.empty()) return {};

    block[0] = block[1] = order.big ? 'M' : 'I';
    order.Put16(block, 2, 42);
    order.Put32(block, 4, 8);
    uint32_t written = 0;
    const auto entry = [&](uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
        const size_t at = 10 + 12 * size_t{written++};
        order.Put16(block, at, tag);
        order.Put16(block, at + 2, type);
        order.Put32(block, at + 4, count);
        if (type == TIFF_SHORT) order.Put16(block, at + 8, value);
        else order.Put32(block, at + 8, value);
    };
    const auto text = [&](const Text& field) {
        // With its terminating NUL; four bytes or fewer sit in the entry itself.
        const uint32_t count = static_cast<uint32_t>(field.value.size() + 1);
        if (count <= 4) {
            entry(field.tag, TIFF_ASCII, count, 0);
            std::memcpy(&block[10 + 12 * size_t{written - 1} + 8], field.value.c_str(), count);
            return;
        }
        const size_t at = block.size() + (block.size() & 1);
        block.resize(at + count, 0);
        std::memcpy(&block[at], field.value.c_str(), count);
        entry(field.tag, TIFF_ASCII, count, static_cast<uint32_t>(at));
    };
    size_t next = 0;
    for (; next < texts.size() && texts[next].tag < TIFFTAG_ORIENTATION; ++next) text(texts[next]);
    if (hasOrientation) entry(TIFFTAG_ORIENTATION, TIFF_SHORT, 1, orientation);
    for (; next < texts.size(); ++next) text(texts[next]);
    if (exifAt) entry(TIFFTAG_EXIFIFD, TIFF_LONG, 1, exifAt);
    if (gpsAt) entry(TIFFTAG_GPSIFD, TIFF_LONG, 1, gpsAt);
    order.Put16(block, 8, written);
    if (!thumbnail.empty()) {
        // The second directory, as a JPEG's EXIF block holds its thumbnail: compression 6 and
        // where the JPEG bytes are; linked from the first directory's end.
        const size_t directory = block.size() + (block.size() & 1);
        const size_t data = directory + 2 + 3 * 12 + 4;
        block.resize(data + thumbnail.size(), 0);
        order.Put32(block, 10 + 12 * size_t{written}, static_cast<uint32_t>(directory));
        order.Put16(block, directory, 3);
        const auto put = [&](size_t at, uint16_t tag, uint16_t type, uint32_t value) {
            order.Put16(block, at, tag);
            order.Put16(block, at + 2, type);
            order.Put32(block, at + 4, 1);
            if (type == TIFF_SHORT) order.Put16(block, at + 8, value);
            else order.Put32(block, at + 8, value);
        };
        put(directory + 2, TIFFTAG_COMPRESSION, TIFF_SHORT, COMPRESSION_OJPEG);
        put(directory + 14, TIFFTAG_JPEGIFOFFSET, TIFF_LONG, static_cast<uint32_t>(data));
        put(directory + 26, TIFFTAG_JPEGIFBYTECOUNT, TIFF_LONG, static_cast<uint32_t>(thumbnail.size()));
        std::memcpy(&block[data], thumbnail.data(), thumbnail.size());
    }
    if (block.size() > limits::kExifBytes) return {};
    return block;
}

// Profile, XMP packet, IPTC records and the EXIF and GPS directories of the page; the
// orientation is recorded as applied, since the decoder turns every page upright.
void KeepPageMetadata(KvImage& image, TIFF* tif, KvFile* stream)
{
    uint32_t size = 0;
    const uint8_t* data = nullptr;
    if (TIFFGetField(tif, TIFFTAG_ICCPROFILE, &size, &data) == 1 && data) image.SetMetadataBlob(KvMetadata::kIcc, data, size);
    if (TIFFGetField(tif, TIFFTAG_XMLPACKET, &size, &data) == 1 && data) StoreXmpPacket(image, {data, size});
    // Rich TIFF IPTC counts its values as the field type has them: bytes, or 32-bit words.
    if (TIFFGetField(tif, TIFFTAG_RICHTIFFIPTC, &size, &data) == 1 && data) {
        const TIFFField* field = TIFFFieldWithTag(tif, TIFFTAG_RICHTIFFIPTC);
        const uint64_t bytes = uint64_t{size} * (field && TIFFFieldDataType(field) == TIFF_LONG ? 4 : 1);
        if (bytes <= limits::kIptcBytes) image.SetMetadataBlob(KvMetadata::kIptc, data, static_cast<size_t>(bytes));
    }
    try {
        const std::vector<uint8_t> exif = ExifBlockOfPage(stream, tif);
        if (!exif.empty()) image.SetMetadataBlob(KvMetadata::kExif, exif.data(), exif.size());
    } catch (const std::bad_alloc&) {
        // Without memory for the EXIF copy the page still decodes.
    }
    uint16_t orientation = 0;
    if (TIFFGetField(tif, TIFFTAG_ORIENTATION, &orientation) == 1) image.SetOrientation(orientation, true);
}

// Our own conversion of strips or tiles into rows: colour tables, narrowing of 16-bit
// samples, grey with alpha and L*a*b*.
class OwnRowsReader {
public:
    OwnRowsReader(KvImage& image, TIFF* tif, const PageFields& f, const PageLayout& layout)
        : image(image), tif(tif), f(f), layout(layout)
    {
    }

    // False when a strip was cut short or could not be decoded: the rows it should have
    // filled stay 0.
    bool Run()
    {
        BuildColorTable();
        AllocateBuffers();
        if (f.tiled) {
            ReadTiles();
        } else {
            ReadStrips();
        }
        EqualizeRowShifts();
        return whole;
    }

private:
    void BuildColorTable();
    void AllocateBuffers();
    void ReadStrips();
    void ReadTiles();
    void ProcessRow(const uint8_t* fileRow, uint32_t row);
    const uint8_t* NarrowRow(const uint8_t* fileRow, uint32_t row);
    void EqualizeRowShifts();
    void SetDeepReduction();

    bool Narrowing() const { return f.bits == 16 && !layout.widePalette; }

    KvImage& image;
    TIFF* tif;
    const PageFields& f;
    const PageLayout& layout;

    std::unique_ptr<RGBQUAD[]> wideTable;
    std::unique_ptr<uint8_t[]> stripBuffer;   // rows as the file holds them (raw 16-bit ones too)
    std::unique_ptr<uint8_t[]> tileBuffer;
    std::unique_ptr<uint8_t[]> narrowBuffer;  // one row of 16-bit samples cut to 8 bits
    std::unique_ptr<uint8_t[]> rowShifts;     // per image row, for stripped 16-bit pages
    uint64_t fileRowBytes = 0;                // L: one row of the file's samples
    uint64_t tileRowBytes = 0;                // T
    uint64_t scanlineBytes = 0;               // S: rows of the strip buffer on the tile path
    uint64_t stripBufferBytes = 0;
    uint64_t tileBufferBytes = 0;
    bool whole = true;
};

void OwnRowsReader::BuildColorTable()
{
    const char* failure = "Unable to allocate TIFF palette";
    const uint32_t tableEntries = layout.widePalette ? 1u << f.bits : 256u;
    auto table = Allocate<RGBQUAD>(tableEntries, failure, true);
    const uint32_t narrowBits = std::min<uint32_t>(f.bits, 8);
    const uint32_t entries = 1u << narrowBits;

    if (f.photometric == PHOTOMETRIC_MINISBLACK || f.photometric == PHOTOMETRIC_MINISWHITE) {
        const bool minIsWhite = f.photometric == PHOTOMETRIC_MINISWHITE;
        if (f.bits == 1) {
            table[minIsWhite ? 0 : 1] = RGBQUAD{255, 255, 255, 0};
        } else if (entries > 1) {
            const uint32_t step = 255 / (entries - 1);
            for (uint32_t i = 0; i < entries; ++i) {
                const auto grey = static_cast<uint8_t>(minIsWhite ? 255 - i * step : i * step);
                table[i] = RGBQUAD{grey, grey, grey, 0};
            }
        }
    } else if (f.photometric == PHOTOMETRIC_PALETTE) {
        uint16_t* red = nullptr;
        uint16_t* green = nullptr;
        uint16_t* blue = nullptr;
        // The library keeps 2^BitsPerSample entries per channel.
        if (TIFFGetField(tif, TIFFTAG_COLORMAP, &red, &green, &blue) == 1 && red && green && blue) {
            bool sixteenBit = layout.widePalette;
            for (uint32_t i = 0; i < entries && !sixteenBit; ++i) {
                sixteenBit = red[i] >= 256 || green[i] >= 256 || blue[i] >= 256;
            }
            const uint32_t filled = layout.widePalette ? tableEntries : entries;
            for (uint32_t i = 0; i < filled; ++i) {
                if (sixteenBit) {
                    table[i] = RGBQUAD{static_cast<uint8_t>(blue[i] * 255u / 65535u),
                                       static_cast<uint8_t>(green[i] * 255u / 65535u),
                                       static_cast<uint8_t>(red[i] * 255u / 65535u), 0};
                } else {
                    table[i] = RGBQUAD{static_cast<uint8_t>(blue[i]), static_cast<uint8_t>(green[i]),
                                       static_cast<uint8_t>(red[i]), 0};
                }
            }
        }
    }
    if (layout.widePalette) {
        wideTable = std::move(table);
    } else {
        image.SetPaletteEntries(table.get(), entries);
    }
}

void OwnRowsReader::AllocateBuffers()
{
    const char* failure = "KvImageTIF can't allocate memory";
    const uint64_t width = f.width;
    fileRowBytes = ProductOrFail(ProductOrFail(f.samples, f.bits, failure), width, failure);
    fileRowBytes = SumOrFail(fileRowBytes, 7, failure) / 8;

    uint64_t rowsInBuffer = f.rowsPerStrip;
    uint64_t pitch = fileRowBytes;
    if (f.tiled) {
        scanlineBytes = static_cast<uint64_t>(TIFFScanlineSize64(tif));
        tileRowBytes = static_cast<uint64_t>(TIFFTileRowSize64(tif));
        tileBufferBytes = static_cast<uint64_t>(TIFFTileSize64(tif));
        if (f.tileWidth == 0 || f.tileLength == 0 || scanlineBytes == 0 || tileRowBytes == 0 ||
            tileBufferBytes == 0) {
            FailCodec("Corrupted tiled TIFF file!");
        }
        rowsInBuffer = f.tileLength;
        pitch = scanlineBytes;
        tileBuffer = Allocate<uint8_t>(tileBufferBytes, failure);
    }

    // The most any row conversion reads from one row of the buffer, whatever the fields
    // claim: whole padded image rows are copied, 16-bit samples are two bytes, and grey with
    // alpha or L*a*b* take one byte per sample even where the file's samples are narrower.
    const uint64_t samplesPerRow = ProductOrFail(f.samples, width, failure);
    uint64_t rowRead = std::max({fileRowBytes, pitch, uint64_t{image.RowStride()}, ProductOrFail(samplesPerRow, 2, failure),
                                 ProductOrFail(width, 4, failure)});
    rowRead = SumOrFail(rowRead, 8, failure);  // bit-stream windows read up to 4 bytes past a sample
    stripBufferBytes = SumOrFail(ProductOrFail(rowsInBuffer - 1, pitch, failure), rowRead, failure);
    stripBuffer = Allocate<uint8_t>(stripBufferBytes, failure, true);

    if (Narrowing()) {
        const uint64_t narrowBytes =
            SumOrFail(std::max({samplesPerRow, uint64_t{image.RowStride()}, ProductOrFail(width, 4, failure)}), 8, failure);
        narrowBuffer = Allocate<uint8_t>(narrowBytes, failure, true);
        if (!f.tiled) {
            rowShifts = Allocate<uint8_t>(f.height, failure);
            std::memset(rowShifts.get(), 8, f.height);
        }
    }
}

void OwnRowsReader::ReadStrips()
{
    for (uint64_t top = 0; top < f.height; top += f.rowsPerStrip) {
        if (image.Interrupt() != 0) FailCodec("Cancelled");
        const auto rows = static_cast<uint32_t>(std::min<uint64_t>(f.rowsPerStrip, f.height - top));
        const uint64_t wanted = fileRowBytes * rows;  // fits: the buffer holds at least this
        const uint32_t strip = TIFFComputeStrip(tif, static_cast<uint32_t>(top), 0);
        const tmsize_t got = TIFFReadEncodedStrip(tif, strip, stripBuffer.get(), static_cast<tmsize_t>(wanted));
        if (got < 0) {
            whole = false;
            break;  // a damaged strip ends the page; the rows before it stand
        }
        if (static_cast<uint64_t>(got) < wanted) {
            // A strip of one plane of a separated page is rightly shorter than our row reckoning;
            // only less than the library's own size for the strip is data gone missing.
            const uint64_t stripSize = TIFFVStripSize64(tif, rows);
            if (static_cast<uint64_t>(got) < std::min(wanted, stripSize)) whole = false;
            std::memset(stripBuffer.get() + got, 0, wanted - static_cast<uint64_t>(got));
        }
        for (uint32_t k = 0; k < rows; ++k) {
            const auto fileRow = static_cast<uint32_t>(top + k);
            ProcessRow(stripBuffer.get() + k * fileRowBytes, f.height - 1 - fileRow);
        }
    }
}

void OwnRowsReader::ReadTiles()
{
    for (uint64_t top = 0; top < f.height; top += f.tileLength) {
        if (image.Interrupt() != 0) FailCodec("Cancelled");
        const auto rows = static_cast<uint32_t>(std::min<uint64_t>(f.tileLength, f.height - top));
        if (ProductOrFail(rows, tileRowBytes, "Corrupted tiled TIFF file!") > tileBufferBytes) {
            FailCodec("Corrupted tiled TIFF file!");
        }
        uint64_t column = 0;
        for (uint64_t left = 0; left < f.width && column < scanlineBytes; left += f.tileWidth, column += tileRowBytes) {
            if (TIFFReadTile(tif, tileBuffer.get(), static_cast<uint32_t>(left), static_cast<uint32_t>(top), 0, 0) < 0) {
                FailCodec("Corrupted tiled TIFF file!");
            }
            // The rightmost tile reaches past the picture; only its part inside is copied.
            const uint64_t bytes = std::min(tileRowBytes, scanlineBytes - column);
            CopyTileRows(stripBuffer.get() + column, tileBuffer.get(), rows, bytes, scanlineBytes - bytes,
                         tileRowBytes - bytes);
        }
        for (uint32_t k = 0; k < rows; ++k) {
            const auto fileRow = static_cast<uint32_t>(top + k);
            ProcessRow(stripBuffer.get() + k * scanlineBytes, f.height - 1 - fileRow);
        }
    }
}

// 16-bit samples in host order, as the library delivers them. A stripped page scales each
// row so that its brightest sample fills 8 bits and remembers the shift; EqualizeRowShifts
// then brings every row to the scale of the brightest row. Tiles keep the high byte.
const uint8_t* OwnRowsReader::NarrowRow(const uint8_t* fileRow, uint32_t row)
{
    const uint32_t count = f.samples * f.width;
    uint8_t* narrow = narrowBuffer.get();
    if (f.tiled) {
        for (uint32_t i = 0; i < count; ++i) narrow[i] = static_cast<uint8_t>(LoadSample16(fileRow + 2 * size_t{i}) >> 8);
        return narrow;
    }
    uint32_t highest = 0;
    for (uint32_t i = 0; i < count; ++i) highest = std::max<uint32_t>(highest, LoadSample16(fileRow + 2 * size_t{i}) >> 8);
    const uint32_t shift = highest == 0 ? 8 : static_cast<uint32_t>(std::countl_zero(static_cast<uint8_t>(highest)));
    for (uint32_t i = 0; i < count; ++i) {
        narrow[i] = static_cast<uint8_t>(LoadSample16(fileRow + 2 * size_t{i}) >> (8 - shift));
    }
    rowShifts[row] = static_cast<uint8_t>(shift);
    return narrow;
}

void OwnRowsReader::ProcessRow(const uint8_t* fileRow, uint32_t row)
{
    const uint32_t width = f.width;
    if (image.IsDeep()) {
        // Samples as the library delivers them, in host order; rows of a deep picture run top-down.
        std::memcpy(image.DeepRow(f.height - 1 - row), fileRow, size_t{width} * f.samples * 2);
        return;
    }
    const uint8_t* samples = Narrowing() ? NarrowRow(fileRow, row) : fileRow;
    uint8_t* target = image.RowPointer(row);

    if (f.samples == 1) {
        if (layout.widePalette) {
            ExpandWidePaletteRow(target, fileRow, width, f.bits, wideTable.get());
        } else if (f.bits == image.BitDepth() || f.bits == 16) {
            std::memcpy(target, samples, image.RowStride());
        } else {
            UnpackSamples(target, samples, width, f.bits);
        }
        return;
    }
    if (f.samples == 2) {
        if (!image.HasAlpha()) image.CreateAlpha();
        uint8_t* alpha = image.AlphaPlane();
        const bool indexed = image.HasPalette();
        for (uint32_t x = 0; x < width; ++x) {
            if (indexed) image.PutIndexUnchecked(static_cast<int32_t>(x), static_cast<int32_t>(row), samples[2 * x]);
            if (alpha) alpha[static_cast<size_t>(row) * width + x] = samples[2 * x + 1];
        }
        return;
    }
    uint8_t* alpha = f.samples == 4 && image.AlphaPlane() ? image.AlphaPlane() + static_cast<size_t>(row) * width
                                                          : nullptr;
    for (uint32_t x = 0; x < width; ++x, samples += f.samples, target += 3) {
        LabToBgr(samples[0], static_cast<int8_t>(samples[1]), static_cast<int8_t>(samples[2]), target);
        if (alpha) alpha[x] = samples[3];
    }
}

// The 8-bit decode of the same page: grey strips scaled so the page's brightest sample fills
// 8 bits (every row's shift brought to the brightest row's is one shift of the whole page),
// grey tiles cut to the high byte, colour rounded to the nearest level as the library's RGBA
// reader rounds it.
void OwnRowsReader::SetDeepReduction()
{
    if (f.photometric == PHOTOMETRIC_RGB) {
        image.SetDeepReduction(DeepReduction::kRound257);
        return;
    }
    if (f.tiled) {
        image.SetDeepReduction(DeepReduction::kHighByte);
        return;
    }
    uint32_t highest = 0;
    const uint16_t* samples = image.DeepSamples();
    const size_t count = size_t{f.width} * f.height;
    for (size_t i = 0; i < count; ++i) highest = std::max<uint32_t>(highest, samples[i] >> 8);
    const uint32_t shift = highest == 0 ? 8 : static_cast<uint32_t>(std::countl_zero(static_cast<uint8_t>(highest)));
    image.SetDeepReduction(DeepReduction::kShift, 8 - shift);
}

void OwnRowsReader::EqualizeRowShifts()
{
    if (image.IsDeep()) {
        SetDeepReduction();
        return;
    }
    if (!rowShifts || f.samples != 1) return;
    const uint8_t smallest = *std::min_element(rowShifts.get(), rowShifts.get() + f.height);
    for (uint32_t row = 0; row < f.height; ++row) {
        const uint32_t extra = rowShifts[row] - smallest;
        if (extra == 0) continue;
        uint8_t* pixels = image.RowPointer(row);
        for (uint32_t x = 0; x < f.width; ++x) pixels[x] = static_cast<uint8_t>(pixels[x] >> extra);
    }
}

// What the page's directory says; a page stored on its side (orientations 5 to 8) is turned
// upright by the decode, so its sides swap.
void FillHeader(CodecHeader& found, TIFF* tif, const PageFields& f, int32_t pages)
{
    const bool sideways = f.orientation >= ORIENTATION_LEFTTOP && f.orientation <= ORIENTATION_LEFTBOT;
    found.format = FORMAT_TIF;
    found.width = sideways ? f.height : f.width;
    found.height = sideways ? f.width : f.height;
    found.samplesPerPixel = f.samples;
    found.bitsPerSample = f.bits;
    found.palette = f.photometric == PHOTOMETRIC_PALETTE;
    found.alpha = f.samples == 4 || (f.samples == 2 && f.bits == 8);
    found.frameCount = pages;
    found.orientation = f.orientation >= ORIENTATION_TOPLEFT && f.orientation <= ORIENTATION_LEFTBOT
                            ? static_cast<uint8_t>(f.orientation)
                            : 0;
    uint64_t exifDirectory = 0;
    uint32_t count = 0;
    void* data = nullptr;
    if (TIFFGetField(tif, TIFFTAG_EXIFIFD, &exifDirectory) && exifDirectory != 0) found.metadata |= kMetadataExif;
    if (TIFFGetField(tif, TIFFTAG_XMLPACKET, &count, &data) && count != 0) found.metadata |= kMetadataXmp;
    if (TIFFGetField(tif, TIFFTAG_RICHTIFFIPTC, &count, &data) && count != 0) found.metadata |= kMetadataIptc;
    if (TIFFGetField(tif, TIFFTAG_ICCPROFILE, &count, &data) && count != 0) found.metadata |= kMetadataIcc;
    found.probeText = "output dimensions returned";
}

}  // namespace

// The byte order mark and the version: 42, or 43 for the large-file variant.
bool KvImageTIF::HasSignature(const uint8_t* head, uint32_t size)
{
    if (size < 4) return false;
    if (head[0] == 'I' && head[1] == 'I') return head[3] == 0 && (head[2] == 42 || head[2] == 43);
    if (head[0] == 'M' && head[1] == 'M') return head[2] == 0 && (head[3] == 42 || head[3] == 43);
    return false;
}

bool KvImageTIF::ReadHeader(KvFile* stream, CodecHeader& found)
{
    return headerOnly.Run(found, [&] { return Decode(stream); });
}

bool KvImageTIF::Decode(KvFile* stream)
{
    return RunCodecStep(*this, "KvImageTIF can't allocate memory", [&] {
        TiffMessages messages;
        TiffHandle handle = OpenTiffStream(stream, "rb", &messages);
        if (!handle) FailCodec("Error encountered while opening TIFF file");
        TIFF* tif = handle.get();

        info.frameCount = TIFFNumberOfDirectories(tif) & 0xFFFF;
        if (!TIFFSetDirectory(tif, static_cast<tdir_t>(info.frameIndex & 0xFFFF))) {
            FailCodec("Error: page not present in TIFF file");
        }
        PageFields f = ReadPageFields(tif);

        if (headerOnly) {
            FillHeader(*headerOnly, tif, f, info.frameCount);
            return true;
        }
        if (f.hasXResolution) SetResolutionX(ResolutionDpi(f.xResolution, f.resolutionUnit));
        if (f.hasYResolution) SetResolutionY(ResolutionDpi(f.yResolution, f.resolutionUnit));
        if (f.hasXPosition) info.offsetX = TruncateToInt32(f.xPosition);
        if (f.hasYPosition) info.offsetY = TruncateToInt32(f.yPosition);

        info.transparentIndex = -1;
        if (f.rowsPerStrip > f.height) {
            f.rowsPerStrip = f.height;
            TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, f.rowsPerStrip);
        }
        if (f.rowsPerStrip == 0) f.rowsPerStrip = f.height;

        const PageLayout layout = Classify(f);
        // Pages of three or more samples on our own path are L*a*b*, which becomes 24-bit.
        const uint32_t depth = !layout.libraryRgba && f.samples >= 3 ? 24 : layout.depth;
        if (Interrupt() != 0) FailCodec("Cancelled");
        KeepPageMetadata(*this, tif, stream);
        const bool deepPage = info.keepDeepSamples && KeepsDeepSamples(tif, f);
        if (deepPage) {
            if (!CreateDeep(f.width, f.height, f.samples, FORMAT_TIF)) FailCodec("KvImageTIF can't create image");
            std::memset(DeepSamples(), 0, size_t{f.width} * f.height * f.samples * 2);
        } else {
            if (!Create(f.width, f.height, depth, FORMAT_TIF)) FailCodec("KvImageTIF can't create image");
            Fill(0);
            if (f.samples == 4 || (f.samples == 2 && f.bits == 8)) CreateAlpha();
        }
        SetOptionFor(f.compression, FORMAT_TIF);

        // What the directory said is behind us; from here on a library message is about the
        // pixel data (a cut strip, a bad code in the compressed stream).
        messages.Clear();
        bool whole = true;
        if (!deepPage && OwnCmykPage(tif, f)) {
            whole = ReadCmykPage(*this, tif, f);
        } else if (layout.libraryRgba && !deepPage) {
            ReadLibraryRgba(*this, tif, f);
        } else {
            whole = OwnRowsReader(*this, tif, f, layout).Run();
        }
        if (!whole || messages.Any()) NoteDamage(messages.Any() ? messages.First() : "TIFF strip data ends early");
        if (!ApplyOrientation(*this, f.orientation)) FailCodec("KvImageTIF can't allocate memory");
        return true;
    });
}

void KvImageTIF::ResetWriter()
{
    tiffHandle.reset();
    multiPage = false;
    pageCount = 0;
}

// One page of the open file: its layout chosen from the image, its fields, then its rows.
struct KvImageTIF::PageWriter {
    KvImageTIF& image;
    TIFF* tif;

    uint32_t bitCount = 0;
    bool greyWithAlpha = false;
    uint16_t samples = 1;
    uint16_t bits = 1;
    uint16_t photometric = PHOTOMETRIC_RGB;
    uint16_t compression = COMPRESSION_NONE;
    // Min-is-white wants bit 0 to be the lighter colour; when entry 0 is the darker one the
    // written rows are inverted (the caller's image stays as it is).
    bool invertBits = false;

    bool Write(bool multiPageFile, int pageNumber, int pageTotal)
    {
        ChooseLayout();
        SetFields(multiPageFile, pageNumber, pageTotal);
        SetMetadataFields();
        return WriteRows();
    }

    void ChooseLayout()
    {
        if (image.IsDeep()) return ChooseDeepLayout();
        const uint32_t depth = image.BitDepth();
        bitCount = depth == 24 && image.HasAlpha() ? 32 : depth;
        greyWithAlpha = depth == 8 && image.HasAlpha();
        bits = static_cast<uint16_t>(bitCount);
        if (bitCount == 24 || bitCount == 32) {
            samples = static_cast<uint16_t>(bitCount / 8);
            bits = 8;
        } else if (greyWithAlpha) {
            samples = 2;
        }

        if (bitCount == 1) {
            photometric = PHOTOMETRIC_MINISWHITE;
            const RGBQUAD first = image.PaletteEntry(0);
            const RGBQUAD second = image.PaletteEntry(1);
            invertBits = CompareLuminance(&first, &second) < 0;
        } else if (bitCount == 4 || bitCount == 8) {
            photometric = image.IsGreyRamp() ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_PALETTE;
        }

        compression = static_cast<uint16_t>(image.OptionFor(FORMAT_TIF));
        // JPEG compression holds 8-bit grey and colour only; asked for anything else it gives
        // way to the lossless choice.
        const bool jpegFits = bitCount == 24 || bitCount == 32 || (bitCount == 8 && photometric == PHOTOMETRIC_MINISBLACK);
        if (compression == COMPRESSION_JPEG && !jpegFits) compression = 0;
        if (compression == 0) {
            switch (bitCount) {
            case 1: compression = COMPRESSION_CCITTFAX4; break;
            case 4:
            case 8: compression = COMPRESSION_LZW; break;
            // Colour stays as lossless as its source was: only a picture that came from a
            // JPEG file has already lost what JPEG compression would take again.
            case 24:
            case 32: compression = image.Format() == FORMAT_JPG ? COMPRESSION_JPEG : COMPRESSION_ADOBE_DEFLATE; break;
            default: compression = COMPRESSION_NONE; break;
            }
        }
    }

    // A deep picture: its channels at 16 bits, grey or RGB with the alpha channel last. JPEG
    // compression has no 16-bit form, so it gives way to Deflate.
    void ChooseDeepLayout()
    {
        samples = static_cast<uint16_t>(image.DeepChannels());
        bits = 16;
        bitCount = 16u * samples;
        photometric = samples <= 2 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB;
        compression = static_cast<uint16_t>(image.OptionFor(FORMAT_TIF));
        if (compression == 0 || compression == COMPRESSION_JPEG || compression == COMPRESSION_OJPEG ||
            compression == COMPRESSION_CCITTFAX3 || compression == COMPRESSION_CCITTFAX4 ||
            compression == COMPRESSION_CCITTRLE || compression == COMPRESSION_CCITTRLEW) {
            compression = COMPRESSION_ADOBE_DEFLATE;
        }
    }

    // The XMP packet (700) and the IPTC records (33723, counted in 32-bit words, so padded to
    // a multiple of four). The EXIF directory is not written here: its tags are typed
    // entries of their own, which the caller that edits them adds to the finished file.
    void SetMetadataFields()
    {
        const KvMetadata& metadata = image.Metadata();
        const std::vector<uint8_t>& xmp = metadata.Xmp();
        if (!xmp.empty() && xmp.size() <= 0xFFFFFFFFu)
            TIFFSetField(tif, TIFFTAG_XMLPACKET, static_cast<uint32_t>(xmp.size()), xmp.data());
        const std::vector<uint8_t>& iptc = metadata.Iptc();
        if (!iptc.empty() && iptc.size() <= 0xFFFFFFF0u) {
            std::vector<uint8_t> words(iptc.begin(), iptc.end());
            words.resize((words.size() + 3) / 4 * 4, 0);
            TIFFSetField(tif, TIFFTAG_RICHTIFFIPTC, static_cast<uint32_t>(words.size() / 4), words.data());
        }
    }

    void SetFields(bool multiPageFile, int pageNumber, int pageTotal)
    {
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, image.Width());
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, image.Height());
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, samples);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photometric);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
        const uint32_t rowsPerStrip = TIFFDefaultStripSize(tif, static_cast<uint32_t>(-1));
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
        TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
        TIFFSetField(tif, TIFFTAG_XRESOLUTION, static_cast<double>(image.ResolutionX()));
        TIFFSetField(tif, TIFFTAG_YRESOLUTION, static_cast<double>(image.ResolutionY()));
        TIFFSetField(tif, TIFFTAG_SUBFILETYPE, multiPageFile ? FILETYPE_PAGE : 0u);
        if (multiPageFile) {
            TIFFSetField(tif, TIFFTAG_PAGENUMBER, static_cast<uint16_t>(pageNumber), static_cast<uint16_t>(pageTotal));
            char pageName[32];
            std::snprintf(pageName, sizeof pageName, "Page %d", pageNumber);
            TIFFSetField(tif, TIFFTAG_PAGENAME, pageName);
        }
        if (photometric == PHOTOMETRIC_PALETTE) {
            uint16_t red[256] = {};
            uint16_t green[256] = {};
            uint16_t blue[256] = {};
            for (uint32_t i = 0; i < image.ColorCount() && i < 256; ++i) {
                const RGBQUAD entry = image.PaletteEntry(i);
                red[i] = static_cast<uint16_t>(entry.rgbRed * 257);
                green[i] = static_cast<uint16_t>(entry.rgbGreen * 257);
                blue[i] = static_cast<uint16_t>(entry.rgbBlue * 257);
            }
            TIFFSetField(tif, TIFFTAG_COLORMAP, red, green, blue);
        }
        if (samples == 2 || samples == 4) {
            // Without this field readers take the last sample for premultiplied alpha, or warn.
            const uint16_t extra = EXTRASAMPLE_UNASSALPHA;
            TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
        }
        // The ICC profile (tag 34675) where it describes the written samples.
        const std::span<const uint8_t> profile =
            ProfileToWrite(image, photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE);
        if (!profile.empty()) TIFFSetField(tif, TIFFTAG_ICCPROFILE, static_cast<uint32_t>(profile.size()), profile.data());
        TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
        if ((compression == COMPRESSION_LZW || compression == COMPRESSION_ADOBE_DEFLATE) && bitCount >= 8) {
            TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
        }
        if (compression == COMPRESSION_JPEG) {
            TIFFSetField(tif, TIFFTAG_JPEGQUALITY, image.QualityPercent() & 0xFF);
            // JPEG strips hold whole 8-row blocks.
            TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, (rowsPerStrip + 7) / 8 * 8);
        }
    }

    bool WriteRows()
    {
        if (image.IsDeep()) return WriteDeepRows();
        const uint32_t width = image.Width();
        const uint32_t height = image.Height();
        const uint32_t stride = image.RowStride();
        uint64_t rowBytes = stride;
        if (greyWithAlpha) rowBytes = 2ull * width;
        if (bitCount == 32) rowBytes = 4ull * width;
        // The library reads one scanline of its own reckoning from the buffer.
        const tmsize_t scanline = TIFFScanlineSize(tif);
        if (scanline <= 0 || static_cast<uint64_t>(scanline) > rowBytes) return false;
        std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[rowBytes]);
        if (!buffer) return false;

        // Rows go through the buffer even when they could be written as stored: the predictor
        // differences the row it is given in place.
        uint8_t* out = buffer.get();
        for (uint32_t fileRow = 0; fileRow < height; ++fileRow) {
            const uint32_t row = height - 1 - fileRow;
            const uint8_t* pixels = image.RowPointer(row);
            if (bitCount == 24) {
                for (uint32_t x = 0; x < width; ++x) {
                    out[3 * x] = pixels[3 * x + 2];
                    out[3 * x + 1] = pixels[3 * x + 1];
                    out[3 * x + 2] = pixels[3 * x];
                }
            } else if (bitCount == 32) {
                const uint8_t* alphaRow = image.AlphaPlane() + static_cast<size_t>(row) * width;
                for (uint32_t x = 0; x < width; ++x) {
                    out[4 * x] = pixels[3 * x + 2];
                    out[4 * x + 1] = pixels[3 * x + 1];
                    out[4 * x + 2] = pixels[3 * x];
                    out[4 * x + 3] = alphaRow[x];
                }
            } else if (greyWithAlpha) {
                const uint8_t* alphaRow = image.AlphaPlane() + static_cast<size_t>(row) * width;
                for (uint32_t x = 0; x < width; ++x) {
                    out[2 * x] = pixels[x];
                    out[2 * x + 1] = alphaRow[x];
                }
            } else if (invertBits) {
                for (uint32_t i = 0; i < stride; ++i) out[i] = static_cast<uint8_t>(~pixels[i]);
            } else {
                std::memcpy(out, pixels, stride);
            }
            if (TIFFWriteScanline(tif, out, fileRow, 0) == -1) return false;
        }
        return true;
    }

    // Samples in host order (the library swaps them for a file of the other order), stretched
    // to the full 16 bits when the picture's maximum is smaller, as BitsPerSample 16 means.
    bool WriteDeepRows()
    {
        const uint32_t height = image.Height();
        const size_t count = static_cast<size_t>(image.Width()) * image.DeepChannels();
        const tmsize_t scanline = TIFFScanlineSize(tif);
        if (scanline <= 0 || static_cast<uint64_t>(scanline) > count * 2) return false;
        std::unique_ptr<uint16_t[]> buffer(new (std::nothrow) uint16_t[count]);
        if (!buffer) return false;
        const uint32_t maximum = image.DeepMaximum();
        for (uint32_t fileRow = 0; fileRow < height; ++fileRow) {
            const uint16_t* samplesIn = image.DeepRow(fileRow);
            if (maximum == 65535) {
                std::memcpy(buffer.get(), samplesIn, count * 2);
            } else {
                for (size_t i = 0; i < count; ++i) {
                    const uint32_t value = std::min<uint32_t>(samplesIn[i], maximum);
                    buffer[i] = static_cast<uint16_t>((value * 65535ull + maximum / 2) / maximum);
                }
            }
            if (TIFFWriteScanline(tif, buffer.get(), fileRow, 0) == -1) return false;
        }
        return true;
    }
};

bool KvImageTIF::Encode(KvFile* stream, bool append)
{
    if (EncodeBlocked(stream, kAccepts.deepSamples)) {
        ResetWriter();
        return false;
    }
    const bool written = RunCodecStep(*this, "Error saving TIFF file", [&] {
        if (!tiffHandle) {
            writerMessages = TiffMessages();
            tiffHandle = OpenTiffStream(stream, "a", &writerMessages);
            if (!tiffHandle) FailCodec("initialization fail");
        }
        if (append || pageCount > 0) multiPage = true;
        ++pageCount;
        PageWriter page{*this, tiffHandle.get()};
        if (!page.Write(multiPage, pageCount, pageCount)) FailCodec("Error saving TIFF file");
        if (append) {
            if (!TIFFWriteDirectory(tiffHandle.get())) FailCodec("Error saving TIFF directory");
            return true;
        }
        // Closing writes the directory but cannot report a failure; flushing first can.
        if (!TIFFFlush(tiffHandle.get())) FailCodec("Error saving TIFF directory");
        ResetWriter();
        return true;
    });
    // A stream that refused a write or a seek says why better than the library can.
    if (!written) SetLastError(writerMessages.SystemReason());
    if (!written) ResetWriter();
    return written;
}
