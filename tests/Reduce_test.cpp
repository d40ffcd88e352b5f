/*
 * Checks how pictures are cut down to fewer colours for targets that can't hold them. ReductionFor
 * is asked which Reduction a picture needs for a format, and Reduce then changes the picture in
 * place and returns a short text naming the result, which most tests compare word for word. Photo
 * and Flat build the 24-bit inputs: a smooth gradient with many colours, or a repeating pattern of
 * a chosen few. Because Reduce overwrites its argument, tests that compare pixels take an Rgba
 * copy first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "batch/Reduce.h"
#include "image/KvImage.h"
#include "support/TestSupport.h"

namespace {

using kvtest::Rgba;

// A 24-bit picture: a colour gradient with every pixel different, as photos are.
KvImage Photo(uint32_t width, uint32_t height)
{
    // Both sides must be at least 2, since the gradients divide by width - 1 and height - 1.
    KvImage image(width, height, 24, FORMAT_BMP);
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t* row = image.RowPointer(y);
        for (uint32_t x = 0; x < width; ++x) {
            row[3 * x] = static_cast<uint8_t>(x * 255 / (width - 1));                // blue
            row[3 * x + 1] = static_cast<uint8_t>(y * 255 / (height - 1));           // green
            row[3 * x + 2] = static_cast<uint8_t>((x + y) * 255 / (width + height - 2));  // red
        }
    }
    return image;
}

// Colours run in blocks of three pixels, and each row starts one colour further on: with two
// colours, row 0 begins 0 0 0 1 1 1 and row 1 begins 1 1 1 0 0 0. The list must not be empty, as
// its size is the divisor.
KvImage Flat(uint32_t width, uint32_t height, std::vector<RGBQUAD> colours)
{
    KvImage image(width, height, 24, FORMAT_BMP);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            image.PutColor(static_cast<int32_t>(x), static_cast<int32_t>(y), colours[(x / 3 + y) % colours.size()]);
    return image;
}

// Peak signal-to-noise ratio in decibels over red, green and blue; every fourth byte, alpha, is
// skipped. Both pictures must have the same size, because b is read at a's positions.
double Psnr(const Rgba& a, const Rgba& b)
{
    double sum = 0;
    for (size_t i = 0; i < a.pixels.size(); ++i) {
        if (i % 4 == 3) continue;
        const double d = double(a.pixels[i]) - double(b.pixels[i]);
        sum += d * d;
    }
    const double mse = sum / (a.pixels.size() / 4 * 3);
    // Identical pictures have no error to divide by, so they get a fixed high score.
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

TEST(Reduce, WhatEachTargetNeeds)
{
    KvImage colour = Photo(8, 8);
    KvImage blackWhite(8, 8, 1, FORMAT_BMP);
    blackWhite.MakeGreyRamp();
    KvImage whiteBlack(8, 8, 1, FORMAT_BMP);
    // White at index 0 is the reverse of blackWhite. The table expects WBMP to need a reduction
    // for this order and JBG to take it as it is.
    whiteBlack.SetPaletteEntry(0, 255, 255, 255);
    whiteBlack.SetPaletteEntry(1, 0, 0, 0);
    KvImage grey(8, 8, 8, FORMAT_BMP);
    grey.MakeGreyRamp();
    KvImage greyPalette(8, 8, 4, FORMAT_BMP);
    // Steps of 17 spread the 16 entries evenly from 0 to 255.
    for (uint32_t i = 0; i < 16; ++i) greyPalette.SetPaletteEntry(i, i * 17, i * 17, i * 17);
    KvImage colourPalette(8, 8, 8, FORMAT_BMP);
    // One entry with unequal channels is enough for PGX to expect Grey; the test writes no pixels.
    colourPalette.SetPaletteEntry(1, 200, 10, 10);

    const struct {
        const char* name;
        // A reference, so the pictures above must outlive the table.
        const KvImage& image;
        uint32_t format;
        bool gifTrueColour;
        Reduction expected;
    } cases[] = {
        {"colour to WBMP", colour, FORMAT_WBMP, false, Reduction::OneBit},
        {"black-white to WBMP", blackWhite, FORMAT_WBMP, false, Reduction::None},
        {"white-black to WBMP", whiteBlack, FORMAT_WBMP, false, Reduction::OneBit},
        {"grey to WBMP", grey, FORMAT_WBMP, false, Reduction::OneBit},
        {"colour to JBG", colour, FORMAT_JBG, false, Reduction::OneBit},
        {"white-black to JBG", whiteBlack, FORMAT_JBG, false, Reduction::None},
        {"grey to JBG", grey, FORMAT_JBG, false, Reduction::None},
        {"colour to SKA", colour, FORMAT_SKA, false, Reduction::Palette256},
        {"palette to SKA", colourPalette, FORMAT_SKA, false, Reduction::None},
        {"colour to GIF", colour, FORMAT_GIF, false, Reduction::Palette256},
        {"colour to GIF, true colour", colour, FORMAT_GIF, true, Reduction::None},
        {"palette to GIF", colourPalette, FORMAT_GIF, false, Reduction::None},
        {"colour to PGX", colour, FORMAT_PGX, false, Reduction::Grey},
        {"colour palette to PGX", colourPalette, FORMAT_PGX, false, Reduction::Grey},
        {"grey palette to PGX", greyPalette, FORMAT_PGX, false, Reduction::None},
        {"colour to PNG", colour, FORMAT_PNG, false, Reduction::None},
        {"colour to PCX", colour, FORMAT_PCX, false, Reduction::None},
    };
    for (const auto& c : cases) {
        ReductionChoice choice;
        choice.gifTrueColour = c.gifTrueColour;
        EXPECT_EQ(ReductionFor(c.image, c.format, choice), c.expected) << c.name;
    }
}

// Error diffusion keeps the brightness of every region: a grey ramp comes out with as many
// white dots as its level asks for, black and white stay solid.
TEST(Reduce, OneBitDitheringKeepsTheBrightness)
{
    const uint32_t width = 64, height = 64;
    KvImage image(width, height, 24, FORMAT_BMP);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            const uint8_t level = static_cast<uint8_t>(x * 255 / (width - 1));
            image.PutColor(static_cast<int32_t>(x), static_cast<int32_t>(y), RGBQUAD{level, level, level, 0});
        }
    EXPECT_EQ(Reduce(image, Reduction::OneBit), "1 bit, dithered");
    ASSERT_EQ(image.BitDepth(), 1u);
    // The palette order matters below: with black at 0 and white at 1, adding up the indices
    // counts the white dots.
    EXPECT_EQ(image.PaletteEntry(0), (RGBQUAD{0, 0, 0, 0}));
    EXPECT_EQ(image.PaletteEntry(1), (RGBQUAD{255, 255, 255, 0}));
    for (uint32_t band = 0; band < width; band += 8) {
        double white = 0;
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = band; x < band + 8; ++x) white += image.IndexAt(static_cast<int32_t>(x), static_cast<int32_t>(y));
        // The mean of x over eight columns is band + 3.5, so band 0 expects 3.5 / 63, about 0.056,
        // and band 56 about 0.944. The tolerance of 0.05 is some 25 of the band's 512 pixels.
        const double expected = (band + 3.5) / (width - 1);
        EXPECT_NEAR(white / (8 * height), expected, 0.05) << "band " << band;
    }
    // The outer columns are pure black and pure white, so error carried over from neighbours must
    // not leave a stray dot there.
    for (uint32_t y = 0; y < height; ++y) {
        EXPECT_EQ(image.IndexAt(0, static_cast<int32_t>(y)), 0);
        EXPECT_EQ(image.IndexAt(static_cast<int32_t>(width - 1), static_cast<int32_t>(y)), 1);
    }
}

// Two colours are split by brightness without a dither pattern, whatever their order.
TEST(Reduce, TwoColoursAreAThreshold)
{
    KvImage image = Flat(20, 6, {RGBQUAD{200, 30, 30, 0}, RGBQUAD{20, 220, 250, 0}});  // blue, yellow
    const Rgba before = kvtest::ToRgba(image);
    EXPECT_EQ(Reduce(image, Reduction::OneBit), "2 colours");
    const Rgba after = kvtest::ToRgba(image);
    for (size_t i = 0; i < before.pixels.size(); i += 4) {
        // Red tells the two apart: 250 in yellow, 30 in blue.
        const bool yellow = before.pixels[i] == 250;
        EXPECT_EQ(after.pixels[i], yellow ? 255 : 0) << i / 4;
    }
}

// 600 columns in blocks of three put all 200 colours in every row. The blue values differ
// throughout, so the colours stay distinct even though i * 3 wraps past 255.
TEST(Reduce, PaletteKeepsAPictureOfFewColoursExactly)
{
    std::vector<RGBQUAD> colours;
    for (uint32_t i = 0; i < 200; ++i) colours.push_back(RGBQUAD{uint8_t(i), uint8_t(255 - i), uint8_t(i * 3), 0});
    KvImage image = Flat(600, 4, colours);
    const Rgba before = kvtest::ToRgba(image);
    EXPECT_EQ(Reduce(image, Reduction::Palette256), "200 colours");
    EXPECT_EQ(image.BitDepth(), 8u);
    const kvtest::Difference difference = kvtest::Compare(kvtest::ToRgba(image), before);
    EXPECT_EQ(difference.pixels, 0u) << kvtest::Describe(difference);
}

// The gradient has 19,200 different colours, so 256 entries can only approximate it. 30 dB allows
// a mean squared error of about 65, or roughly 8 levels per channel.
TEST(Reduce, PaletteOfAPhotoIsCloseToIt)
{
    KvImage image = Photo(160, 120);
    const Rgba before = kvtest::ToRgba(image);
    EXPECT_EQ(Reduce(image, Reduction::Palette256), "256 colours");
    EXPECT_EQ(image.ColorCount(), 256u);
    EXPECT_GT(Psnr(kvtest::ToRgba(image), before), 30.0);
}

// Transparency becomes one transparent index holding every transparent pixel.
TEST(Reduce, PaletteKeepsTransparencyAsOneIndex)
{
    KvImage image = Photo(40, 30);
    ASSERT_TRUE(image.CreateAlpha());
    for (uint32_t y = 0; y < 30; ++y)
        for (uint32_t x = 0; x < 40; ++x) image.PutAlpha(static_cast<int32_t>(x), static_cast<int32_t>(y), x < 10 ? 0 : 255);
    Reduce(image, Reduction::Palette256);
    ASSERT_TRUE(image.HasTransparentIndex());
    EXPECT_FALSE(image.HasAlpha());
    // Checked both ways: the ten clear columns must use the transparent index, and no opaque pixel
    // may share it, though the opaque part alone has 900 colours.
    for (uint32_t y = 0; y < 30; ++y)
        for (uint32_t x = 0; x < 40; ++x)
            EXPECT_EQ(image.IndexAt(static_cast<int32_t>(x), static_cast<int32_t>(y)) == image.TransparentIndex(), x < 10)
                << x << "," << y;
}

TEST(Reduce, GreyIsTheLuminance)
{
    KvImage image = Flat(6, 2, {RGBQUAD{0, 0, 255, 0}, RGBQUAD{0, 255, 0, 0}, RGBQUAD{255, 0, 0, 0}});
    EXPECT_EQ(Reduce(image, Reduction::Grey), "grey");
    // Only with a grey ramp is an index also the grey level, which the checks below rely on.
    ASSERT_TRUE(image.BitDepth() == 8 && image.IsGreyRamp());
    // red 0.299, green 0.587, blue 0.114 of 255, rounded
    EXPECT_EQ(image.IndexAt(0, 0), 76);
    // 0.587 * 255 is 149.685, so cutting off the fraction would give 149.
    EXPECT_EQ(image.IndexAt(3, 0), 150);
    // Row 1 starts one colour later, so its first block is green as well.
    EXPECT_EQ(image.IndexAt(0, 1), 150);
}

}  // namespace

namespace {

// A picture of one colour is one palette entry, whatever its size.
TEST(Reduce, OneColourIsOneEntry)
{
    for (const auto& [width, height] : {std::pair{40u, 30u}, std::pair{3u, 700u}}) {
        KvImage image(width, height, 24, FORMAT_BMP);
        image.Fill(0x90);
        EXPECT_EQ(Reduce(image, Reduction::Palette256), "1 colour");
        // Looks the colour up through a pixel, so the test doesn't depend on which index it was
        // given.
        EXPECT_EQ(image.PaletteEntry(image.IndexAt(0, 0)), (RGBQUAD{0x90, 0x90, 0x90, 0}));
    }
}

}  // namespace
