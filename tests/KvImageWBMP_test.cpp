/*
 * Checks the 1-bit WBMP codec by decoding byte vectors and encoding small images in memory. The
 * decode tests read rows back top first as palette indices, which pins both the bit order and the
 * row order. The encode tests share one helper and compare the header integers and row bytes it
 * returns.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "image/KvImage.h"
#include "support/TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Pixels as 0/1 indices (1 white), top row first.
using kvtest::TopDownIndices;
// 0xA5 0x40 is 10100101 01 followed by six padding bits, which must not turn up as pixels.
TEST(WbmpDecode, RowsTopFirstWithBlackAndWhitePalette)
{
    // 10 pixels wide: two bytes a row.
    const Bytes file{0, 0, 10, 2, 0xA5, 0x40, 0xFF, 0xC0};
    KvImage image;
    ASSERT_TRUE(kvtest::DecodeFromMemory(file, FORMAT_WBMP, image)) << image.LastError();
    EXPECT_EQ(image.BitDepth(), 1u);
    EXPECT_EQ(image.PaletteEntry(0), (RGBQUAD{0, 0, 0, 0}));
    EXPECT_EQ(image.PaletteEntry(1), (RGBQUAD{255, 255, 255, 0}));
    EXPECT_EQ(TopDownIndices(image),
              (std::vector<Bytes>{{1, 0, 1, 0, 0, 1, 0, 1, 0, 1}, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}}));
}

TEST(WbmpDecode, MultiByteIntegersInEveryField)
{
    // A fixed-header byte with bit 7 set takes the next byte into the same integer; width 200
    // is 0x81 0x48.
    Bytes file(6 + 25, 0xFF);
    const uint8_t header[] = {0, 0x80, 0x00, 0x81, 0x48, 1};
    std::copy(std::begin(header), std::end(header), file.begin());
    KvImage image;
    ASSERT_TRUE(kvtest::DecodeFromMemory(file, FORMAT_WBMP, image)) << image.LastError();
    EXPECT_EQ(image.Width(), 200u);
    EXPECT_EQ(image.Height(), 1u);
    EXPECT_EQ(image.IndexAt(199, 0), 1);
}

// One data byte fills the top row of an 8 x 3 image; decoding still succeeds and the missing rows
// stay at index 0.
TEST(WbmpDecode, ShortRowsLeaveBlack)
{
    KvImage image;
    ASSERT_TRUE(kvtest::DecodeFromMemory(Bytes{0, 0, 8, 3, 0xFF}, FORMAT_WBMP, image)) << image.LastError();
    EXPECT_EQ(TopDownIndices(image), (std::vector<Bytes>{Bytes(8, 1), Bytes(8, 0), Bytes(8, 0)}));
}

Bytes Encoded(uint32_t width, uint32_t height)
{
    KvImage image(width, height, 1, FORMAT_BMP);
    image.MakeGreyRamp();
    image.Fill(0);
    // Rows count from the bottom, so y = height - 1 marks the top left pixel, the highest bit of
    // the first byte written.
    image.PutIndex(0, static_cast<int32_t>(height) - 1, 1);
    Bytes file;
    EXPECT_TRUE(kvtest::EncodeToMemory(image, FORMAT_WBMP, file)) << image.LastError();
    return file;
}

TEST(WbmpEncode, SizesAsMultiByteIntegersAndRowsWithoutPadding)
{
    const Bytes twoHundred = Encoded(200, 1);
    EXPECT_EQ(Bytes(twoHundred.begin(), twoHundred.begin() + 5), (Bytes{0, 0, 0x81, 0x48, 1}));
    const Bytes wide = Encoded(127, 1);
    EXPECT_EQ(Bytes(wide.begin(), wide.begin() + 4), (Bytes{0, 0, 0x7F, 1}));
    EXPECT_EQ(wide.size(), 4u + 16);
    // 20000 is 1 * 16384 + 28 * 128 + 32, hence 0x81 0x9C 0x20.
    const Bytes tall = Encoded(10, 20000);
    EXPECT_EQ(Bytes(tall.begin(), tall.begin() + 6), (Bytes{0, 0, 10, 0x81, 0x9C, 0x20}));
    ASSERT_EQ(tall.size(), 6u + 2 * 20000);
    EXPECT_EQ(tall[6], 0x80);  // the first row written is the top one
    EXPECT_EQ(tall[8], 0);
}

}  // namespace
