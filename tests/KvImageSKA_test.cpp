/*
 * Encodes images to SKA bytes in memory and decodes such bytes back, comparing both directions
 * with exact values. Header builds the nine header bytes, used as the encoder's expected output
 * and, with fields altered, as input the decoder must refuse. The layout checked is that header,
 * 256 palette entries of three bytes, then one index per pixel, top row first and without row
 * padding.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "image/KvImage.h"
#include "support/TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Both sides go low byte first, so Header(3, 2) is 3, 0, 2, 0, 3, 0, 0, 0, 1. A signature shorter
// than four bytes leaves zeros behind it.
Bytes Header(uint16_t width, uint16_t height, uint8_t depthCode = 3, Bytes signature = {0, 0, 0, 1})
{
    Bytes out{static_cast<uint8_t>(width), static_cast<uint8_t>(width >> 8), static_cast<uint8_t>(height),
              static_cast<uint8_t>(height >> 8), depthCode, 0, 0, 0, 0};
    for (size_t i = 0; i < 4 && i < signature.size(); ++i) out[5 + i] = signature[i];
    return out;
}

TEST(SkaCodec, ThreeByTwoIsWrittenTopRowFirstAndReadsBackPadded)
{
    KvImage image(3, 2, 8, FORMAT_BMP);
    for (uint32_t i = 0; i < 256; ++i) image.SetPaletteEntry(i, static_cast<uint8_t>(i), 7, static_cast<uint8_t>(255 - i));
    const uint8_t top[] = {1, 2, 3}, bottom[] = {4, 5, 6};
    for (int x = 0; x < 3; ++x) {
        // Row 0 of KvImage is the bottom one, so the top row goes to y = 1.
        image.PutIndex(x, 1, top[x]);
        image.PutIndex(x, 0, bottom[x]);
    }
    Bytes file;
    ASSERT_TRUE(kvtest::EncodeToMemory(image, FORMAT_SKA, file)) << image.LastError();
    ASSERT_EQ(file.size(), 777u + 6);
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 9), Header(3, 2));
    // Entry 200 was set to red 200, green 7, blue 255 - 200 = 55, so a swapped channel would show.
    EXPECT_EQ(Bytes(file.begin() + 9 + 3 * 200, file.begin() + 9 + 3 * 201), (Bytes{200, 7, 55}));
    EXPECT_EQ(Bytes(file.begin() + 777, file.end()), (Bytes{1, 2, 3, 4, 5, 6}));

    KvImage back;
    ASSERT_TRUE(kvtest::DecodeFromMemory(file, FORMAT_SKA, back)) << back.LastError();
    EXPECT_EQ(back.BitDepth(), 8u);
    // Three pixels are padded to a four-byte row in memory, hence the comparisons of three bytes
    // only.
    EXPECT_EQ(back.RowStride(), 4u);
    EXPECT_EQ(back.Format(), static_cast<uint32_t>(FORMAT_SKA));
    EXPECT_EQ(std::memcmp(back.RowPointer(1), top, 3), 0);
    EXPECT_EQ(std::memcmp(back.RowPointer(0), bottom, 3), 0);
    EXPECT_EQ(back.PaletteEntry(200), image.PaletteEntry(200));
}

TEST(SkaCodec, OneBitImageIsWidenedWithItsTwoEntriesAndBlackAfter)
{
    KvImage image(9, 1, 1, FORMAT_BMP);
    image.SetPaletteEntry(0, 10, 20, 30);
    image.SetPaletteEntry(1, 200, 100, 50);
    for (int x = 0; x < 9; ++x) image.PutIndex(x, 0, x % 3 == 0);
    Bytes file;
    ASSERT_TRUE(kvtest::EncodeToMemory(image, FORMAT_SKA, file)) << image.LastError();
    ASSERT_EQ(file.size(), 777u + 9);
    EXPECT_EQ(Bytes(file.begin() + 9, file.begin() + 15), (Bytes{10, 20, 30, 200, 100, 50}));
    // The 254 entries a 1-bit image lacks take 762 bytes.
    EXPECT_EQ(Bytes(file.begin() + 15, file.begin() + 777), Bytes(762, 0));
    EXPECT_EQ(Bytes(file.begin() + 777, file.end()), (Bytes{1, 0, 0, 1, 0, 0, 1, 0, 0}));
    EXPECT_EQ(image.BitDepth(), 1u);  // the caller's image keeps its depth
}

TEST(SkaCodec, SidesOurReaderRefusesAreNotWritten)
{
    KvImage image(32768, 1, 8, FORMAT_BMP);
    Bytes file;
    EXPECT_FALSE(kvtest::EncodeToMemory(image, FORMAT_SKA, file));
    EXPECT_STREQ(image.LastError(), "SKA width and height must be at most 32767");
    EXPECT_TRUE(file.empty());
}

struct NotSka {
    const char* name;
    Bytes file;
};

class NotSkaFiles : public ::testing::TestWithParam<NotSka> {};

// A header that does not match is simply not an SKA file: no text of its own.
TEST_P(NotSkaFiles, FailLeavingTheTextAsItWas)
{
    KvImage image;
    image.SetLastError("earlier");
    Bytes file = GetParam().file;
    // A whole palette and four pixel bytes follow, so too little data cannot be the cause of the
    // failure. ShortHeader gains a 0 where the last signature byte should be 1.
    file.resize(file.size() + 768 + 4, 0);
    EXPECT_FALSE(kvtest::DecodeFromMemory(file, FORMAT_SKA, image));
    EXPECT_STREQ(image.LastError(), "earlier");
}

const NotSka kNotSka[] = {
    {"DepthCodeFour", Header(2, 2, 4)},
    {"SignatureBytesSwapped", Header(2, 2, 3, {0, 0, 1, 0})},
    {"WidthAbove32767", Header(32768, 1)},
    {"HeightAbove32767", Header(1, 32768)},
    {"ShortHeader", Bytes{2, 0, 2, 0, 3, 0, 0, 0}},
};

INSTANTIATE_TEST_SUITE_P(Ska, NotSkaFiles, ::testing::ValuesIn(kNotSka),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SkaDecode, ZeroWidthKeepsTheCreationText)
{
    KvImage image;
    // The header itself matches, so the failure comes from creating the image, whose text must
    // survive.
    EXPECT_FALSE(kvtest::DecodeFromMemory(Header(0, 5), FORMAT_SKA, image));
    EXPECT_STREQ(image.LastError(), "KvImage::Create : width and height must be greater than zero");
}

}  // namespace
