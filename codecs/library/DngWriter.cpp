// Linear DNG writing through libtiff, over the stream adaptor of the TIFF codec.
// Samples are sRGB-encoded in the image (8 bits, or 16 in a deep picture) and linear in a DNG:
// each goes through the sRGB transfer function into a linear 16-bit value, by a table built
// once a file. The fields are the few a DNG reader needs for a rendered linear picture:
// version, camera model, colour matrix and calibration illuminant, the as-shot neutral, black
// and white levels. The library knows the DNG tags it needs to write; any it does not know is
// registered on the handle before it is set.
#include "codecs/library/DngWriter.h"

#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "codecs/library/TiffAdaptor.h"
#include "image/KvImage.h"

namespace {

constexpr const char* kWriteFailed = "Error saving DNG file";
// PhotometricInterpretation LinearRaw, which the library's header does not name.
constexpr uint16_t kLinearRaw = 34892;

// The DNG fields we set, as the DNG format declares them, for a library that lacks them.
const TIFFFieldInfo kDngFields[] = {
    {TIFFTAG_DNGVERSION, 4, 4, TIFF_BYTE, FIELD_CUSTOM, 1, 0, const_cast<char*>("DNGVersion")},
    {TIFFTAG_DNGBACKWARDVERSION, 4, 4, TIFF_BYTE, FIELD_CUSTOM, 1, 0, const_cast<char*>("DNGBackwardVersion")},
    {TIFFTAG_UNIQUECAMERAMODEL, -1, -1, TIFF_ASCII, FIELD_CUSTOM, 1, 0, const_cast<char*>("UniqueCameraModel")},
    {TIFFTAG_COLORMATRIX1, -1, -1, TIFF_SRATIONAL, FIELD_CUSTOM, 1, 1, const_cast<char*>("ColorMatrix1")},
    {TIFFTAG_CALIBRATIONILLUMINANT1, 1, 1, TIFF_SHORT, FIELD_CUSTOM, 1, 0, const_cast<char*>("CalibrationIlluminant1")},
    {TIFFTAG_ASSHOTNEUTRAL, -1, -1, TIFF_RATIONAL, FIELD_CUSTOM, 1, 1, const_cast<char*>("AsShotNeutral")},
    {TIFFTAG_BLACKLEVEL, -1, -1, TIFF_RATIONAL, FIELD_CUSTOM, 1, 1, const_cast<char*>("BlackLevel")},
    {TIFFTAG_WHITELEVEL, -1, -1, TIFF_LONG, FIELD_CUSTOM, 1, 1, const_cast<char*>("WhiteLevel")},
};

bool RegisterMissingFields(TIFF* tif)
{
    for (const TIFFFieldInfo& field : kDngFields) {
        if (TIFFFindField(tif, field.field_tag, TIFF_ANY) != nullptr) continue;
        if (TIFFMergeFieldInfo(tif, &field, 1) != 0) return false;
    }
    return true;
}

// XYZ to camera under D65: the inverse of the linear-sRGB-to-XYZ matrix of the sRGB primaries
// with their D65 white, so that the camera space is linear sRGB and a reader's camera-to-sRGB
// conversion is the identity.
void XyzToLinearSrgb(float (&out)[9])
{
    const double m[3][3] = {{0.412453, 0.357580, 0.180423}, {0.212671, 0.715160, 0.072169}, {0.019334, 0.119193, 0.950227}};
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                       m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            // The cofactor of (c, r), over the determinant.
            const int r1 = (c + 1) % 3, r2 = (c + 2) % 3, c1 = (r + 1) % 3, c2 = (r + 2) % 3;
            out[3 * r + c] = static_cast<float>((m[r1][c1] * m[r2][c2] - m[r1][c2] * m[r2][c1]) / det);
        }
    }
}

double SrgbToLinear(double encoded)
{
    return encoded <= 0.04045 ? encoded / 12.92 : std::pow((encoded + 0.055) / 1.055, 2.4);
}

// The linear 16-bit value of every encoded level from 0 to top.
std::vector<uint16_t> LinearTable(uint32_t top)
{
    std::vector<uint16_t> table(size_t{top} + 1);
    for (uint32_t level = 0; level <= top; ++level) {
        table[level] = static_cast<uint16_t>(std::lround(SrgbToLinear(double(level) / top) * 65535.0));
    }
    return table;
}

void SetFields(TIFF* tif, const KvImage& image)
{
    TIFFSetField(tif, TIFFTAG_SUBFILETYPE, 0u);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, image.Width());
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, image.Height());
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, kLinearRaw);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, static_cast<uint32_t>(-1)));
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, static_cast<double>(image.ResolutionX()));
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, static_cast<double>(image.ResolutionY()));
    TIFFSetField(tif, TIFFTAG_MAKE, "Kolvex");
    TIFFSetField(tif, TIFFTAG_MODEL, "Kolvex");
    TIFFSetField(tif, TIFFTAG_SOFTWARE, "Kolvex");

    static const uint8_t version[4] = {1, 4, 0, 0};
    static const uint8_t backward[4] = {1, 1, 0, 0};
    TIFFSetField(tif, TIFFTAG_DNGVERSION, version);
    TIFFSetField(tif, TIFFTAG_DNGBACKWARDVERSION, backward);
    TIFFSetField(tif, TIFFTAG_UNIQUECAMERAMODEL, "Kolvex");
    float matrix[9];
    XyzToLinearSrgb(matrix);
    TIFFSetField(tif, TIFFTAG_COLORMATRIX1, 9, matrix);
    TIFFSetField(tif, TIFFTAG_CALIBRATIONILLUMINANT1, uint16_t{21});  // D65
    static const float neutral[3] = {1.0f, 1.0f, 1.0f};
    TIFFSetField(tif, TIFFTAG_ASSHOTNEUTRAL, 3, neutral);
    static const float black[1] = {0.0f};
    TIFFSetField(tif, TIFFTAG_BLACKLEVEL, 1, black);
    static const uint32_t white[1] = {65535};
    TIFFSetField(tif, TIFFTAG_WHITELEVEL, 1, white);
}

}  // namespace

const char* WriteLinearDng(const KvImage& image, KvFile* stream)
{
    if (!image.IsDeep() && image.BitDepth() != 24) return "DNG takes 24-bit pictures";
    TiffMessages messages;
    TiffHandle handle = OpenTiffStream(stream, "w", &messages);
    if (!handle) return "initialization fail";
    TIFF* tif = handle.get();
    if (!RegisterMissingFields(tif)) return kWriteFailed;
    SetFields(tif, image);

    const uint32_t width = image.Width();
    const uint32_t height = image.Height();
    if (TIFFScanlineSize64(tif) != uint64_t{width} * 6) return kWriteFailed;
    std::unique_ptr<uint16_t[]> row(new (std::nothrow) uint16_t[size_t{width} * 3]);
    if (!row) return "";
    const bool deep = image.IsDeep();
    // A deep picture's samples reach up to its maximum (a PNM maxval), not always 65535.
    const uint32_t top = deep ? std::max<uint32_t>(image.DeepMaximum(), 1) : 255;
    const std::vector<uint16_t> table = LinearTable(top);
    const uint32_t channels = deep ? image.DeepChannels() : 3;
    for (uint32_t fileRow = 0; fileRow < height; ++fileRow) {
        uint16_t* out = row.get();
        if (deep) {
            const uint16_t* samples = image.DeepRow(fileRow);
            for (uint32_t x = 0; x < width; ++x, samples += channels) {
                const auto linear = [&](uint16_t value) { return table[std::min<uint32_t>(value, top)]; };
                if (channels >= 3) {
                    out[3 * x] = linear(samples[0]);
                    out[3 * x + 1] = linear(samples[1]);
                    out[3 * x + 2] = linear(samples[2]);
                } else {
                    out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = linear(samples[0]);
                }
            }
        } else {
            // Our rows are bottom-up, blue, green, red.
            const uint8_t* pixels = image.RowPointer(height - 1 - fileRow);
            for (uint32_t x = 0; x < width; ++x) {
                out[3 * x] = table[pixels[3 * x + 2]];
                out[3 * x + 1] = table[pixels[3 * x + 1]];
                out[3 * x + 2] = table[pixels[3 * x]];
            }
        }
        if (TIFFWriteScanline(tif, out, fileRow, 0) == -1) return kWriteFailed;
    }
    // Closing writes the directory but cannot report a failure; flushing first can.
    if (!TIFFFlush(tif)) return kWriteFailed;
    return nullptr;
}
