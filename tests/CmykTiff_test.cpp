// CMYK TIFF pages the library's RGBA reader cannot take through their profile: inks in
// separate planes and 16-bit inks, stripped or tiled, each written here by libtiff itself and
// compared with LittleCMS converting the same inks (or, without a profile, with the plain
// formula, which libtiff's own reader gives for 8-bit planes).
#include <gtest/gtest.h>
#include <lcms2.h>
#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "image/ImageFormat.h"
#include "image/KvImage.h"
#include "support/ColourProfiles.h"
#include "support/TestSupport.h"

namespace {

constexpr uint32_t kWidth = 40;
constexpr uint32_t kHeight = 24;
constexpr uint32_t kPatches = 4;

// Ink patches at 16 bits; the 8-bit pages take their high bytes. The last one is no multiple
// of 257, so that a page read at 8 bits would show it.
const uint16_t kInks[kPatches][4] = {
    {0, 65535, 65535, 0}, {0, 32896, 49344, 32896}, {55255, 14135, 8995, 1285}, {12345, 23456, 34567, 4567}};

uint32_t PatchAt(uint32_t x) { return std::min(x / 10, kPatches - 1); }

struct Layout {
    const char* name;
    uint16_t bits;
    bool planes;  // PlanarConfiguration 2
    bool tiled;
    bool profile;
};

// The page as libtiff writes it, LZW-compressed; 8-bit rows are strips of 5, tiles 16 x 16.
void WriteCmykTiff(const std::string& path, const Layout& layout, const std::vector<uint8_t>& profile)
{
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tif, nullptr);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kWidth);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, kHeight);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 4);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, layout.bits);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_SEPARATED);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, layout.planes ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    if (layout.profile) TIFFSetField(tif, TIFFTAG_ICCPROFILE, static_cast<uint32_t>(profile.size()), profile.data());
    const uint32_t sampleBytes = layout.bits / 8;
    // One plane's (or all planes' interleaved) samples of a region: the inks of each column.
    const auto fill = [&](uint8_t* out, uint32_t left, uint32_t columns, uint32_t plane) {
        const uint32_t perPixel = layout.planes ? 1 : 4;
        for (uint32_t x = 0; x < columns; ++x) {
            const uint32_t patch = PatchAt(std::min(left + x, kWidth - 1));
            for (uint32_t s = 0; s < perPixel; ++s) {
                const uint16_t ink = kInks[patch][layout.planes ? plane : s];
                uint8_t* at = out + (size_t{x} * perPixel + s) * sampleBytes;
                if (sampleBytes == 2) std::memcpy(at, &ink, 2);
                else *at = static_cast<uint8_t>(ink >> 8);
            }
        }
    };
    const uint32_t planes = layout.planes ? 4 : 1;
    if (layout.tiled) {
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, 16);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, 16);
        const size_t tileRow = size_t{16} * (layout.planes ? 1 : 4) * sampleBytes;
        std::vector<uint8_t> tile(tileRow * 16);
        for (uint32_t plane = 0; plane < planes; ++plane)
            for (uint32_t left = 0; left < kWidth; left += 16) {
                for (uint32_t y = 0; y < 16; ++y) fill(&tile[y * tileRow], left, 16, plane);
                for (uint32_t top = 0; top < kHeight; top += 16)
                    ASSERT_GE(TIFFWriteTile(tif, tile.data(), left, top, 0, static_cast<uint16_t>(plane)), 0);
            }
    } else {
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 5);
        std::vector<uint8_t> row(size_t{kWidth} * 4 * sampleBytes);
        for (uint32_t plane = 0; plane < planes; ++plane) {
            fill(row.data(), 0, kWidth, plane);
            for (uint32_t y = 0; y < kHeight; ++y) ASSERT_EQ(TIFFWriteScanline(tif, row.data(), y, static_cast<uint16_t>(plane)), 1);
        }
    }
    TIFFClose(tif);
}

// What each patch should show: the profile's colours by LittleCMS from the page's own inks,
// or the plain formula.
void ExpectedPatches(const Layout& layout, const std::vector<uint8_t>& profile, uint8_t rgb[kPatches][3])
{
    if (!layout.profile) {
        // At 8 bits truncated, as libtiff's reader has it; at 16 rounded to the nearest level.
        for (uint32_t p = 0; p < kPatches; ++p)
            for (int c = 0; c < 3; ++c) {
                if (layout.bits == 8) {
                    rgb[p][c] = static_cast<uint8_t>((255u - (kInks[p][c] >> 8)) * (255u - (kInks[p][3] >> 8)) / 255u);
                } else {
                    const uint64_t level = uint64_t{65535u - kInks[p][c]} * (65535u - kInks[p][3]) / 65535u;
                    rgb[p][c] = static_cast<uint8_t>((level + 128) / 257);
                }
            }
        return;
    }
    cmsHPROFILE source = cmsOpenProfileFromMem(profile.data(), static_cast<cmsUInt32Number>(profile.size()));
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    cmsHTRANSFORM transform =
        cmsCreateTransform(source, layout.bits == 16 ? TYPE_CMYK_16 : TYPE_CMYK_8, srgb, TYPE_RGB_8, INTENT_PERCEPTUAL, 0);
    ASSERT_NE(transform, nullptr);
    for (uint32_t p = 0; p < kPatches; ++p) {
        uint8_t narrow[4];
        for (int c = 0; c < 4; ++c) narrow[c] = static_cast<uint8_t>(kInks[p][c] >> 8);
        if (layout.bits == 16) cmsDoTransform(transform, kInks[p], rgb[p], 1);
        else cmsDoTransform(transform, narrow, rgb[p], 1);
    }
    cmsDeleteTransform(transform);
    cmsCloseProfile(srgb);
    cmsCloseProfile(source);
}

TEST(CmykTiff, PlanesAndSixteenBitInksGoThroughTheProfile)
{
    const std::vector<uint8_t> profile = kvtest::DimmedRedCmykProfile();
    ASSERT_FALSE(profile.empty());
    const Layout layouts[] = {
        {"8-bit planes", 8, true, false, true},          {"8-bit planes, tiled", 8, true, true, true},
        {"16-bit interleaved", 16, false, false, true},  {"16-bit planes", 16, true, false, true},
        {"16-bit interleaved, tiled", 16, false, true, true}, {"16-bit planes, tiled", 16, true, true, true},
        {"8-bit planes, no profile", 8, true, false, false}, {"16-bit, no profile", 16, false, false, false},
        {"16-bit planes, tiled, no profile", 16, true, true, false},
    };
    kvtest::TempDir dir;
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        const std::string path = dir.File("cmyk.tif");
        WriteCmykTiff(path, layout, profile);
        uint8_t expected[kPatches][3];
        ExpectedPatches(layout, profile, expected);

        KvImage image;
        ASSERT_TRUE(image.Load(path.c_str(), FORMAT_TIF)) << image.LastError();
        ASSERT_EQ(image.Width(), kWidth);
        ASSERT_EQ(image.Height(), kHeight);
        EXPECT_FALSE(image.IsPartial()) << image.Damage();
        EXPECT_EQ(image.Metadata().Icc().empty(), !layout.profile);
        for (uint32_t y = 0; y < kHeight; ++y)
            for (uint32_t x = 0; x < kWidth; ++x) {
                const RGBQUAD pixel = image.ColorAt(static_cast<int32_t>(x), static_cast<int32_t>(y));
                const uint8_t* want = expected[PatchAt(x)];
                ASSERT_EQ(pixel.rgbRed, want[0]) << x << "," << y;
                ASSERT_EQ(pixel.rgbGreen, want[1]) << x << "," << y;
                ASSERT_EQ(pixel.rgbBlue, want[2]) << x << "," << y;
            }
        if (image.HasAlpha()) {
            EXPECT_EQ(image.AlphaPlane()[0], 255);
        }

        // Without a profile, 8-bit planes show what libtiff's own reader makes of them.
        if (!layout.profile && layout.bits == 8) {
            TIFF* tif = TIFFOpen(path.c_str(), "r");
            ASSERT_NE(tif, nullptr);
            std::vector<uint32_t> raster(size_t{kWidth} * kHeight);
            ASSERT_TRUE(TIFFReadRGBAImageOriented(tif, kWidth, kHeight, raster.data(), ORIENTATION_TOPLEFT, 1));
            TIFFClose(tif);
            for (uint32_t x = 0; x < kWidth; x += 7) {
                const RGBQUAD pixel = image.ColorAt(static_cast<int32_t>(x), 3);
                EXPECT_NEAR(pixel.rgbRed, TIFFGetR(raster[3 * kWidth + x]), 1) << x;
                EXPECT_NEAR(pixel.rgbGreen, TIFFGetG(raster[3 * kWidth + x]), 1) << x;
                EXPECT_NEAR(pixel.rgbBlue, TIFFGetB(raster[3 * kWidth + x]), 1) << x;
            }
        }
    }
}

// Damaged ink data anywhere in a page decodes as far as it goes, marked, or is refused;
// nothing is read past what the strips and tiles hold.
TEST(CmykTiff, DamagedInksNeverCostMoreThanTheirRows)
{
    const std::vector<uint8_t> profile = kvtest::DimmedRedCmykProfile();
    kvtest::TempDir dir;
    for (const Layout& layout : {Layout{"16-bit planes", 16, true, false, true}, Layout{"16-bit planes, tiled", 16, true, true, true},
                                 Layout{"8-bit planes", 8, true, false, false}}) {
        SCOPED_TRACE(layout.name);
        const std::string path = dir.File("whole.tif");
        WriteCmykTiff(path, layout, profile);
        const std::vector<uint8_t> whole = kvtest::ReadFile(path);
        // libtiff writes the directory behind the data: the data runs from byte 8 to there.
        uint32_t directory = 0;
        std::memcpy(&directory, &whole[4], 4);
        ASSERT_GT(directory, 64u);
        ASSERT_LT(directory, whole.size());
        size_t damaged = 0;
        for (size_t at = 8; at + 8 < directory; at += directory / 17) {
            std::vector<uint8_t> bytes = whole;
            std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + 8), 0xFF);
            KvImage image;
            if (!kvtest::DecodeFromMemory(bytes, FORMAT_TIF, image)) continue;
            EXPECT_EQ(image.Width(), kWidth) << at;
            EXPECT_EQ(image.Height(), kHeight) << at;
            damaged += image.IsPartial() ? 1 : 0;
        }
        EXPECT_GT(damaged, 0u) << "no damage was noticed";
    }
}

}  // namespace
