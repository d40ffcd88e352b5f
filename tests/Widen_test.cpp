// Palette pictures to targets whose encoders take only wider pictures: widened when nothing is
// lost, refused as before when something would be.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "batch/ConvertBatch.h"
#include "batch/Widen.h"
#include "image/CodecSlot.h"
#include "image/KvImage.h"
#include "support/TestSupport.h"

namespace {

using kvtest::TempDir;

// Colour gives entries that are never grey, since red and green add up to 255. Greys stretches a
// scale from 0 to 255 over however many entries the depth has, and Ramp makes entry i the grey
// level i. At 8 bits Greys and Ramp come out the same.
enum class Palette { Colour, Greys, Ramp };

// A depth-bit palette picture whose pixels walk through the palette.
void MakePalettePicture(KvImage& image, uint32_t depth, Palette kind, bool alpha)
{
    // The fatal assertions are why this function returns void. One that fails ends only this
    // function, with the failure on record for the running test.
    ASSERT_TRUE(image.Create(9, 5, depth, FORMAT_BMP));
    const uint32_t colours = 1u << depth;
    for (uint32_t i = 0; i < colours; ++i) {
        // Multiplying before dividing keeps the steps: at 4 bits entry 5 gets 255 * 5 / 15 = 85,
        // and at 1 bit the two entries get 0 and 255.
        const uint8_t level = static_cast<uint8_t>(kind == Palette::Ramp ? i : 255 * i / (colours - 1));
        // Level 85 becomes red 85, green 170, blue 42, so exchanged channels would show up in a
        // comparison of pixels.
        if (kind == Palette::Colour)
            image.SetPaletteEntry(i, level, static_cast<uint8_t>(255 - level), static_cast<uint8_t>(level / 2));
        else
            image.SetPaletteEntry(i, level, level, level);
    }
    // The sum x + 3 * y runs from 0 to 20, so 1 and 4 bit pictures use their whole palette,
    // wrapping at its end (20 % 16 is 4), while an 8 bit picture uses just entries 0 to 20.
    for (uint32_t y = 0; y < 5; ++y)
        for (uint32_t x = 0; x < 9; ++x) image.PutIndex(static_cast<int32_t>(x), static_cast<int32_t>(y), static_cast<uint8_t>((x + 3 * y) % colours));
    if (alpha) {
        ASSERT_TRUE(image.CreateAlpha());
        // Alpha rises from 0 in the left column to 8 * 30 = 240 in the right one, which still fits
        // a byte.
        for (uint32_t y = 0; y < 5; ++y)
            for (uint32_t x = 0; x < 9; ++x) image.PutAlpha(static_cast<int32_t>(x), static_cast<int32_t>(y), static_cast<uint8_t>(x * 30));
    }
}

TEST(Widen, WhatEachTargetNeeds)
{
    struct Case {
        uint32_t depth;
        Palette palette;
        bool alpha;
        uint32_t format;
        Widening expected;
    };
    // Widening::None stands for two situations: the target takes the picture as it is (8 bit Ramp
    // to JPG), or widening could not help (4 bit Colour to WBMP, which the next test expects to be
    // refused). Rows that differ in one property show what decides: for JPG a 4 bit Colour picture
    // needs Rgb24 but a 1 bit Greys one only Grey8, and for PNG it is alpha that makes an 8 bit
    // Colour picture need Rgb24.
    const Case cases[] = {
        {1, Palette::Greys, false, FORMAT_JPG, Widening::Grey8},   {4, Palette::Colour, false, FORMAT_JPG, Widening::Rgb24},
        {8, Palette::Ramp, false, FORMAT_JPG, Widening::None},     {4, Palette::Greys, false, FORMAT_RAS, Widening::Grey8},
        {8, Palette::Colour, false, FORMAT_PGX, Widening::None},   {4, Palette::Greys, false, FORMAT_PGX, Widening::Grey8},
        {1, Palette::Colour, false, FORMAT_TGA, Widening::Index8}, {8, Palette::Colour, false, FORMAT_TGA, Widening::None},
        {8, Palette::Colour, true, FORMAT_PNG, Widening::Rgb24},   {4, Palette::Greys, true, FORMAT_PNG, Widening::Grey8},
        {4, Palette::Colour, false, FORMAT_PNG, Widening::None},   {8, Palette::Ramp, false, FORMAT_MNG, Widening::Rgb24},
        {4, Palette::Colour, false, FORMAT_WBMP, Widening::None},  {8, Palette::Colour, false, FORMAT_SKA, Widening::None},
        {4, Palette::Colour, false, FORMAT_BMP, Widening::None},
        {4, Palette::Greys, false, FORMAT_JXL, Widening::Grey8},   {8, Palette::Ramp, false, FORMAT_AVIF, Widening::None},
        {8, Palette::Colour, true, FORMAT_WEBP, Widening::None},   {1, Palette::Greys, true, FORMAT_HEIC, Widening::Grey8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.depth) + " bits, format " + std::to_string(c.format));
        KvImage image;
        MakePalettePicture(image, c.depth, c.palette, c.alpha);
        EXPECT_EQ(WideningFor(image, c.format), c.expected);
    }
    KvImage colour(4, 4, 24, FORMAT_BMP);
    EXPECT_EQ(WideningFor(colour, FORMAT_SKA), Widening::None) << "narrowing is never done";
}

// Runs whole conversions through ConvertEntry, from a file on disk to a file read back, where the
// test above looks only at the decision.
TEST(Widen, WidenedPicturesConvertWithTheirPixelsAndLossyOnesStayRefused)
{
    TempDir dir;
    struct Case {
        const char* name;
        uint32_t depth;
        Palette palette;
        bool alpha;
        const char* item;
        uint32_t format;
        bool lossless;  // read back, every pixel must match the source
    };
    const Case cases[] = {
        {"grey1.bmp", 1, Palette::Greys, false, "JPG ", FORMAT_JPG, false},
        {"colour4.bmp", 4, Palette::Colour, false, "JPG ", FORMAT_JPG, false},
        {"colour4.bmp", 4, Palette::Colour, false, "TGA ", FORMAT_TGA, true},
        {"alpha8.png", 8, Palette::Colour, true, "PNG ", FORMAT_PNG, true},
        {"greyalpha4.png", 4, Palette::Greys, true, "PNG ", FORMAT_PNG, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " to " + c.item);
        KvImage source;
        MakePalettePicture(source, c.depth, c.palette, c.alpha);
        const std::string path = dir.File(c.name);
        ASSERT_TRUE(source.Save(path.c_str(), c.alpha ? FORMAT_PNG : FORMAT_BMP)) << source.LastError();
        // The file is read back and serves as the reference, because it is what ConvertEntry sees.
        // Anything Save changed on the way is then not blamed on the conversion.
        KvImage read;
        ASSERT_TRUE(read.Load(path.c_str(), FORMAT_UNKNOWN));

        // A named string, so that the one-element span has an object to point to for the whole
        // call.
        const std::string item = c.item;
        const std::vector<EntryOutcome> outcomes = ConvertEntry(path, std::span<const std::string>(&item, 1));
        ASSERT_EQ(outcomes.size(), 1u);
        ASSERT_EQ(outcomes[0].result, EntryResult::Converted) << outcomes[0].text;
        KvImage written;
        ASSERT_TRUE(written.Load(outcomes[0].output.c_str(), c.format)) << written.LastError();
        ASSERT_EQ(written.Width(), 9u);
        ASSERT_EQ(written.Height(), 5u);
        // Two measures are gathered in one pass: the largest difference of a single channel for
        // lossless targets, and the channel sums of both pictures for lossy ones, whose single
        // pixels may differ.
        int largest = 0;
        long sums[2][3] = {};
        for (int32_t y = 0; y < 5; ++y)
            for (int32_t x = 0; x < 9; ++x) {
                const RGBQUAD a = read.ColorAt(x, y), b = written.ColorAt(x, y);
                // The first pair names the type and the other two take it over. The bytes are
                // promoted to int before the subtraction, so a negative difference does not wrap.
                for (const auto& [p, q] : {std::pair{a.rgbRed, b.rgbRed}, {a.rgbGreen, b.rgbGreen}, {a.rgbBlue, b.rgbBlue}})
                    largest = std::max(largest, std::abs(p - q));
                const RGBQUAD both[2] = {a, b};
                for (int k = 0; k < 2; ++k) {
                    sums[k][0] += both[k].rgbRed;
                    sums[k][1] += both[k].rgbGreen;
                    sums[k][2] += both[k].rgbBlue;
                }
                if (c.alpha) {
                    EXPECT_EQ(read.AlphaAt(x, y), written.AlphaAt(x, y)) << x << "," << y;
                }
            }
        if (c.lossless) {
            EXPECT_EQ(largest, 0);
        } else {
            // The division is by whole numbers over 45 pixels: sums that lie 404 apart give 8 and
            // pass, 405 give 9 and fail.
            for (int channel = 0; channel < 3; ++channel) {  // a lossy coder keeps the mean colour
                EXPECT_LE(std::abs(sums[0][channel] - sums[1][channel]) / (9 * 5), 8) << "not the same picture";
            }
        }
    }

    // Colour to one bit and 24 bits to SKA would lose information: without reduction they are
    // refused, nothing written.
    KvImage colour;
    MakePalettePicture(colour, 4, Palette::Colour, false);
    ASSERT_TRUE(colour.Save(dir.File("c.bmp").c_str(), FORMAT_BMP));
    KvImage deep(6, 6, 24, FORMAT_BMP);
    deep.Fill(0x33);
    ASSERT_TRUE(deep.Save(dir.File("deep.bmp").c_str(), FORMAT_BMP));
    // Each source has more information than its target can hold. The result must be Refused with a
    // text that is not empty, so that the user can be told why.
    for (const auto& [file, target] : {std::pair{"c.bmp", "WBMP "}, {"deep.bmp", "SKA "}}) {
        const std::string item = target;
        EntryOptions refuse;
        refuse.reduce = false;
        const std::vector<EntryOutcome> outcomes =
            ConvertEntry(dir.File(file), std::span<const std::string>(&item, 1), refuse);
        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_EQ(outcomes[0].result, EntryResult::Refused) << file;
        EXPECT_FALSE(outcomes[0].text.empty());
    }
}

// What each encoder declares it takes as it is must be what it writes: the batch converts by
// the declaration alone, so a declaration that claims too much leaves an empty file and one
// that claims too little loses a widening that was needed.
TEST(Widen, EveryEncoderWritesWhatItDeclaresAndRefusesTheRest)
{
    // Puts the declaration into a yes or no for one picture, and the order of the checks matters.
    // An 8 bit grey ramp is accepted by a target that takes grey before alpha is looked at, while
    // a Colour palette with alpha falls through to the alpha check and needs paletteWithAlpha.
    const auto declaredAsIs = [](const KvImage& image, const EncoderAccepts& accepts) {
        if (image.BitDepth() == 24) return accepts.colour;
        if (accepts.grey && image.BitDepth() == 8 && image.IsGreyRamp()) return true;
        if (image.HasAlpha() && !accepts.paletteWithAlpha) return false;
        return (accepts.paletteDepths & PaletteDepthBit(image.BitDepth())) != 0;
    };
    for (uint32_t format = 1; format <= FORMAT_RAW; ++format) {
        if (FormatIndex(format) == 0) continue;
        const EncoderAccepts& accepts = EncoderAcceptsFor(format);
        for (const uint32_t depth : {1u, 4u, 8u, 24u}) {
            for (const Palette palette : {Palette::Colour, Palette::Ramp}) {
                // IsGreyRamp counts only at 8 bits in the expectation above, and 24 bit pictures
                // have no palette, so Ramp at other depths is left out.
                if (palette == Palette::Ramp && depth != 8) continue;
                for (const bool alpha : {false, true}) {
                    SCOPED_TRACE(std::to_string(format) + " at " + std::to_string(depth) + (alpha ? " with alpha" : ""));
                    KvImage image;
                    if (depth == 24) {
                        ASSERT_TRUE(image.Create(9, 5, 24, FORMAT_BMP));
                        image.Fill(0x3C);
                        if (alpha) {
                            ASSERT_TRUE(image.CreateAlpha());
                        }
                    } else {
                        MakePalettePicture(image, depth, palette, alpha);
                    }
                    // The batch would widen such a picture first, so its encoder never gets it in
                    // this form. What remains is either taken as it is or has to be refused, and
                    // the comparison below covers both.
                    if (WideningFor(image, format) != Widening::None) continue;
                    std::vector<uint8_t> bytes;
                    EXPECT_EQ(kvtest::EncodeToMemory(image, format, bytes), declaredAsIs(image, accepts))
                        << image.LastError();
                }
            }
        }
    }
    // The loop compares declaration and encoder only with each other, so a change made to both
    // alike would pass it. These two lines pin fixed values.
    EXPECT_EQ(EncoderAcceptsFor(FORMAT_JBG).colour, false);
    EXPECT_EQ(EncoderAcceptsFor(FORMAT_RAW).colour, true);
}

}  // namespace
