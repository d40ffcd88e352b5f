// Transparency and palettes in the targets that can hold them, written through the batch's
// widening and read back by the peer readers (ImageMagick, Pillow) with our pixels.

#include <gtest/gtest.h>

#include <filesystem>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "batch/ConvertBatch.h"
#include "batch/Reduce.h"
#include "batch/Widen.h"
#include "image/ImageFormat.h"
#include "image/KvImage.h"
#include "support/TestSupport.h"

namespace {

using kvtest::Rgba;
using kvtest::TempDir;

constexpr uint32_t kWidth = 12;
constexpr uint32_t kHeight = 7;

// A palette picture of depth bits, each pixel's index from its place.
KvImage PalettePicture(uint32_t bits, const std::vector<RGBQUAD>& entries)
{
    KvImage image(kWidth, kHeight, bits, FORMAT_BMP);
    for (uint32_t i = 0; i < entries.size(); ++i) image.SetPaletteEntry(i, entries[i]);
    for (uint32_t y = 0; y < kHeight; ++y)
        for (uint32_t x = 0; x < kWidth; ++x)
            image.PutIndexUnchecked(int32_t(x), int32_t(y), uint8_t((x / 2 + y) % entries.size()));
    return image;
}

// What the picture shows: the palette colour, with the alpha of its entry.
Rgba Shown(const KvImage& image, const std::vector<uint8_t>& alphaOfEntry)
{
    Rgba shown = kvtest::ToRgba(image);
    for (uint32_t y = 0; y < kHeight; ++y)
        for (uint32_t x = 0; x < kWidth; ++x)
            shown.pixels[(size_t(y) * kWidth + x) * 4 + 3] = alphaOfEntry[image.IndexAtUnchecked(int32_t(x), int32_t(kHeight - 1 - y))];
    return shown;
}

// Writes image as format the way the batch does (widened by the target's declaration), with
// lossless compression where the target has a choice; the peers must show expected.
void ExpectTargetShows(KvImage image, uint32_t format, const Rgba& expected, const char* name)
{
    SCOPED_TRACE(name);
    ASSERT_TRUE(Widen(image, WideningFor(image, format))) << image.LastError();
    image.SetOptionFor(5, FORMAT_TIF);  // LZW: exact pixels to compare
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(kvtest::EncodeToMemory(image, format, bytes)) << image.LastError();
    TempDir dir;
    const std::string path = dir.File(std::string("out.") + name);
    ASSERT_TRUE(kvtest::WriteFile(path, bytes));
    if (format != FORMAT_TGA && format != FORMAT_BMP) {
        if (kvtest::ExpectPeersShow(path, expected) == 0) GTEST_SKIP() << "no peer reader installed";
        return;
    }
    // ImageMagick 6 shows every TGA whose rows start at the bottom upside down, its own
    // included; Pillow reads the origin the file states. Pillow shows a 32-bit BMP without a
    // bit-field mask as opaque.
    Rgba read;
    const bool readIt = format == FORMAT_TGA ? kvtest::ReadWithPillow(path, read) : kvtest::ReadWithImageMagick(path, read);
    if (!readIt) GTEST_SKIP() << "no peer reader installed";
    const kvtest::Difference difference = kvtest::Compare(read, expected);
    EXPECT_EQ(difference.pixels, 0u) << kvtest::Describe(difference);
    EXPECT_FALSE(difference.sizeMismatch);
}

const std::vector<RGBQUAD> kColours = {{0, 0, 255, 0}, {0, 200, 0, 0}, {255, 40, 10, 0}, {90, 90, 90, 0}};

// A transparent index (GIF, PNG with one tRNS entry) and alpha in the palette (PNG tRNS) reach
// TIFF and TGA as an alpha sample: palette TIFF and colour-mapped TGA have no transparency
// that readers take.
TEST(TargetLayouts, PaletteTransparencyBecomesAlphaInTiffAndTga)
{
    for (const uint32_t format : {uint32_t{FORMAT_TIF}, uint32_t{FORMAT_TGA}}) {
        const char* name = format == FORMAT_TIF ? "tif" : "tga";
        KvImage keyed = PalettePicture(8, kColours);
        keyed.SetTransparentIndex(1);
        ExpectTargetShows(keyed, format, Shown(keyed, {255, 0, 255, 255}), name);

        KvImage graded = PalettePicture(4, kColours);
        const uint8_t alphas[] = {255, 0, 128, 40};
        for (uint32_t i = 0; i < 4; ++i) {
            RGBQUAD entry = kColours[i];
            entry.rgbReserved = alphas[i];
            graded.SetPaletteEntry(i, entry);
        }
        graded.Info().paletteAlpha = true;
        ExpectTargetShows(graded, format, Shown(graded, {255, 0, 128, 40}), name);
    }
    // An alpha plane beside a palette, as an icon's mask gives it, black and white or colour:
    // 32 bits in BMP and TGA.
    for (const auto& entries : {std::vector<RGBQUAD>{{0, 0, 0, 0}, {255, 255, 255, 0}}, kColours}) {
        KvImage masked = PalettePicture(entries.size() == 2 ? 1 : 8, entries);
        ASSERT_TRUE(masked.CreateAlpha());
        for (uint32_t y = 0; y < kHeight; ++y)
            for (uint32_t x = 0; x < kWidth; ++x) masked.PutAlpha(int32_t(x), int32_t(y), (x + y) % 3 == 0 ? 0 : 255);
        for (const uint32_t format : {uint32_t{FORMAT_BMP}, uint32_t{FORMAT_TGA}, uint32_t{FORMAT_TIF}}) {
            ExpectTargetShows(masked, format, kvtest::ToRgba(masked), format == FORMAT_BMP ? "bmp" : format == FORMAT_TGA ? "tga" : "tif");
        }
    }
    // A grey picture with a transparent index stays grey, with an alpha sample.
    KvImage grey(kWidth, kHeight, 8, FORMAT_BMP);
    grey.MakeGreyRamp();
    for (uint32_t y = 0; y < kHeight; ++y)
        for (uint32_t x = 0; x < kWidth; ++x) grey.PutIndexUnchecked(int32_t(x), int32_t(y), uint8_t(x * 20));
    grey.SetTransparentIndex(40);
    KvImage widened(grey);
    ASSERT_TRUE(Widen(widened, WideningFor(widened, FORMAT_TIF)));
    EXPECT_EQ(widened.BitDepth(), 8u);
    EXPECT_TRUE(widened.HasAlpha());
    EXPECT_EQ(kvtest::Compare(kvtest::ToRgba(widened), kvtest::ToRgba(grey)).pixels, 0u);
}

// Two colours that are not black and white stay those colours in TIFF and PCX, whose one-bit
// pages readers show black and white.
TEST(TargetLayouts, TwoColourPalettesStayColourInTiffAndPcx)
{
    const std::vector<RGBQUAD> pairs[] = {{{0, 0, 255, 0}, {0, 255, 255, 0}}, {{60, 60, 60, 0}, {200, 200, 200, 0}}};
    for (const auto& entries : pairs) {
        const KvImage image = PalettePicture(1, entries);
        ExpectTargetShows(image, FORMAT_TIF, kvtest::ToRgba(image), "tif");
        ExpectTargetShows(image, FORMAT_PCX, kvtest::ToRgba(image), "pcx");
    }
    // Black and white stays one bit.
    const KvImage bilevel = PalettePicture(1, {{255, 255, 255, 0}, {0, 0, 0, 0}});
    EXPECT_EQ(WideningFor(bilevel, FORMAT_TIF), Widening::None);
    EXPECT_EQ(WideningFor(bilevel, FORMAT_PCX), Widening::None);
    EXPECT_EQ(ReductionFor(bilevel, FORMAT_JBG), Reduction::None);
    // JBIG's one plane is black and white too: other greys go to grey planes, colours are
    // mapped by brightness (a one-entry palette included).
    EXPECT_EQ(WideningFor(PalettePicture(1, pairs[1]), FORMAT_JBG), Widening::Grey8);
    EXPECT_EQ(ReductionFor(PalettePicture(1, pairs[0]), FORMAT_JBG), Reduction::OneBit);
    EXPECT_EQ(ReductionFor(PalettePicture(1, {{255, 64, 64, 0}}), FORMAT_JBG), Reduction::OneBit);
}

// Through the batch: true colour with alpha becomes a GIF whose transparent index holds the
// clear pixels; a min-is-white Group 4 TIFF keeps its look in WBMP.
TEST(TargetLayouts, BatchKeepsTransparencyInGifAndTheLookOfMinIsWhiteInWbmp)
{
    TempDir dir;
    Rgba clear;
    clear.width = kWidth;
    clear.height = kHeight;
    for (uint32_t y = 0; y < kHeight; ++y) {
        for (uint32_t x = 0; x < kWidth; ++x) {
            const bool transparent = (x + y) % 3 == 0;
            clear.pixels.insert(clear.pixels.end(), {uint8_t(x * 20), uint8_t(y * 30), 99, uint8_t(transparent ? 0 : 255)});
        }
    }
    ASSERT_TRUE(kvtest::WritePngRgba(dir.File("clear.png"), clear));

    // White as 0 in the file: our TIFF writer stores one bit min-is-white, Group 4.
    KvImage ink = PalettePicture(1, {{0, 0, 0, 0}, {255, 255, 255, 0}});
    ASSERT_TRUE(ink.Save(dir.File("ink.tif").c_str(), FORMAT_TIF)) << ink.LastError();
    std::string info;
    if (kvtest::HaveTool("tiffinfo")) {
        ASSERT_EQ(kvtest::Run("tiffinfo " + kvtest::Quote(dir.File("ink.tif")), &info), 0);
        EXPECT_NE(info.find("min-is-white"), std::string::npos) << info;
        EXPECT_NE(info.find("CCITT Group 4"), std::string::npos) << info;
    }

    for (const auto& [source, item, expected] : {std::tuple{"clear.png", "GIF ", clear},
                                                 std::tuple{"ink.tif", "WBMP ", kvtest::ToRgba(ink)}}) {
        SCOPED_TRACE(item);
        const std::string entry = dir.File(source);
        const std::string target = item;
        const std::vector<EntryOutcome> outcomes = ConvertEntry(entry, std::span<const std::string>(&target, 1));
        ASSERT_EQ(outcomes.size(), 1u);
        ASSERT_EQ(outcomes[0].result, EntryResult::Converted) << outcomes[0].text;
        Rgba read;
        if (!kvtest::ReadWithImageMagick(outcomes[0].output, read)) GTEST_SKIP() << "ImageMagick not installed";
        const kvtest::Difference difference = kvtest::Compare(read, expected);
        EXPECT_EQ(difference.pixels, 0u) << kvtest::Describe(difference);
        EXPECT_FALSE(difference.sizeMismatch);
    }
}

// An MNG decodes to 24 bits with an alpha plane; the icon keeps that alpha (32-bit entry).
TEST(TargetLayouts, IconsKeepTheAlphaOfMngSources)
{
    KvImage picture(kWidth, kHeight, 24, FORMAT_BMP);
    ASSERT_TRUE(picture.CreateAlpha());
    for (uint32_t y = 0; y < kHeight; ++y) {
        for (uint32_t x = 0; x < kWidth; ++x) {
            picture.PutColor(int32_t(x), int32_t(y), RGBQUAD{uint8_t(x * 20), uint8_t(y * 30), 200, 0});
            picture.PutAlpha(int32_t(x), int32_t(y), uint8_t(x * 23));
        }
    }
    TempDir dir;
    ASSERT_TRUE(picture.Save(dir.File("clear.mng").c_str(), FORMAT_MNG)) << picture.LastError();
    KvImage decoded;
    ASSERT_TRUE(decoded.Load(dir.File("clear.mng").c_str(), FORMAT_MNG)) << decoded.LastError();
    ASSERT_EQ(decoded.BitDepth(), 24u);
    ASSERT_TRUE(decoded.HasAlpha());
    const std::string item = "ICO ";
    const std::vector<EntryOutcome> outcomes = ConvertEntry(dir.File("clear.mng"), std::span<const std::string>(&item, 1));
    ASSERT_EQ(outcomes.size(), 1u);
    ASSERT_EQ(outcomes[0].result, EntryResult::Converted) << outcomes[0].text;
    const std::string icon = dir.File("out.ico");
    std::filesystem::rename(outcomes[0].output, icon);
    if (kvtest::ExpectPeersShow(icon, kvtest::ToRgba(picture)) == 0) GTEST_SKIP() << "no peer reader installed";
}

}  // namespace
