/*
 * Feeds hand-built TGA files to the decoder and compares the resulting indices, colours, alpha and
 * damage flag with worked-out values, then checks the encoder's output byte by byte. A decoding
 * test joins an 18-byte Header to map, packet or pixel bytes with operator+, patching single
 * header bytes where a colour map or an id field is needed. Expected rows are listed top first,
 * while KvImage counts y from the bottom, so the tests convert between the two.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "image/KvImage.h"
#include "support/TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Sides are stored low byte first at offsets 12 to 15. The default descriptor 0x20 means top row
// first; 0x10 means right to left, and the low four bits give the number of alpha bits. The bytes
// left at 0 here are the ones that tests patch: 0 is the id length, 1 the map flag, 3 the first
// map index, 5 and 6 the map length, 7 the bits per map entry.
Bytes Header(uint8_t type, uint16_t width, uint16_t height, uint8_t depth, uint8_t descriptor = 0x20)
{
    return {0, 0, type, 0, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(width), static_cast<uint8_t>(width >> 8),
            static_cast<uint8_t>(height), static_cast<uint8_t>(height >> 8), depth, descriptor};
}

// The left side is taken by value, so a chain such as header + map + pixels extends copies and
// leaves the named operands unchanged.
Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes WithIdLength(Bytes header, uint8_t length)
{
    // Only the length is set; the caller must put that many id bytes directly after the header.
    header[0] = length;
    return header;
}

using kvtest::TopDownIndices;
// ---------------------------------------------------------------------------------------------
// Packets, row order: 8-bit grey files whose indices show where every value landed.

struct RowCase {
    const char* name;
    Bytes file;
    std::vector<Bytes> expected;  // top row first
};

class GreyRows : public ::testing::TestWithParam<RowCase> {};

TEST_P(GreyRows, PutEveryValueInItsPlace)
{
    const RowCase& c = GetParam();
    KvImage image;
    ASSERT_TRUE(kvtest::DecodeFromMemory(c.file, FORMAT_TGA, image)) << image.LastError();
    EXPECT_EQ(image.BitDepth(), 8u);
    // Indices equal grey values only with an identity ramp, so this check gives the index
    // comparison its meaning.
    EXPECT_TRUE(image.IsGreyRamp());
    EXPECT_EQ(TopDownIndices(image), c.expected);
}

// A packet starts with a head byte: with the high bit set it is a run, otherwise a literal, and
// the low seven bits hold the count minus one. So 0x89 repeats the next byte 10 times and 0x03 is
// followed by 4 values. Types 3 and 11 are raw and run-length grey.
const RowCase kRowCases[] = {
    // A run of 10 that starts 4 pixels before the end of a row: 4 here, 6 in the next row.
    {"RunCrossesIntoTheNextRow", Header(11, 8, 2, 8) + Bytes{0x03, 1, 2, 3, 4, 0x89, 9, 0x01, 5, 6},
     {{1, 2, 3, 4, 9, 9, 9, 9}, {9, 9, 9, 9, 9, 9, 5, 6}}},
    {"LiteralCrossesIntoTheNextRow", Header(11, 4, 2, 8) + Bytes{0x05, 1, 2, 3, 4, 5, 6, 0x81, 7},
     {{1, 2, 3, 4}, {5, 6, 7, 7}}},
    {"RunOverSeveralRowsOfANarrowImage", Header(11, 1, 5, 8) + Bytes{0x84, 8}, {{8}, {8}, {8}, {8}, {8}}},
    // The run's value is the last byte of the file; the rows it still owes are filled.
    {"RunCarriedToTheEndOfTheFile", Header(11, 2, 3, 8) + Bytes{0x85, 5}, {{5, 5}, {5, 5}, {5, 5}}},
    {"PacketsPerRowBottomUp", Header(11, 3, 2, 8, 0x00) + Bytes{0x82, 1, 0x02, 4, 5, 6}, {{4, 5, 6}, {1, 1, 1}}},
    {"UncompressedBottomUp", Header(3, 2, 2, 8, 0x00) + Bytes{1, 2, 3, 4}, {{3, 4}, {1, 2}}},
    {"UncompressedRightToLeft", Header(3, 3, 2, 8, 0x30) + Bytes{1, 2, 3, 4, 5, 6}, {{3, 2, 1}, {6, 5, 4}}},
    {"RunLengthRightToLeftBottomUp", Header(11, 3, 2, 8, 0x10) + Bytes{0x02, 1, 2, 3, 0x82, 4}, {{4, 4, 4}, {3, 2, 1}}},
    // A file that ends inside a row still decodes; the missing pixels are 0.
    {"EndsInsideARow", Header(3, 3, 2, 8) + Bytes{1, 2, 3, 4}, {{1, 2, 3}, {4, 0, 0}}},
    {"IdFieldIsSkipped", WithIdLength(Header(3, 2, 1, 8), 3) + Bytes{0xEE, 0xEE, 0xEE, 7, 8}, {{7, 8}}},
};

INSTANTIATE_TEST_SUITE_P(Tga, GreyRows, ::testing::ValuesIn(kRowCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Alpha travels with its pixel through every row order, raw and run-length (one literal packet
// across all rows), for 32-bit colour and 16-bit grey-plus-alpha pixels.

struct AlphaCase {
    // The alpha tests combine the order bits 0x20 (top row first) and 0x10 (right to left) here.
    uint8_t descriptor;
    bool compressed;
    bool grey;
};

class AlphaOrders : public ::testing::TestWithParam<AlphaCase> {};

// Builds the same picture in the storage order the descriptor asks for, so the expected values
// depend on the picture position alone and not on the order.
TEST_P(AlphaOrders, AlphaStaysWithItsPixel)
{
    const AlphaCase& c = GetParam();
    const uint32_t width = 3, height = 2;
    // Picture pixel (x, top row t): value 10 * (t * width + x) + 10, alpha 200 + pixel number.
    auto value = [&](uint32_t x, uint32_t t) { return static_cast<uint8_t>(10 * (t * width + x) + 10); };
    auto alphaOf = [&](uint32_t x, uint32_t t) { return static_cast<uint8_t>(200 + t * width + x); };
    const bool topDown = c.descriptor & 0x20;
    const bool rightToLeft = c.descriptor & 0x10;
    Bytes pixels;
    for (uint32_t r = 0; r < height; ++r) {
        // r and i count in file order, t and x in picture order. With descriptor 0x00 the first
        // file row is t = 1, the bottom row.
        const uint32_t t = topDown ? r : height - 1 - r;
        for (uint32_t i = 0; i < width; ++i) {
            const uint32_t x = rightToLeft ? width - 1 - i : i;
            if (c.grey) pixels.insert(pixels.end(), {value(x, t), alphaOf(x, t)});
            else pixels.insert(pixels.end(), {value(x, t), static_cast<uint8_t>(value(x, t) + 1),
                                              static_cast<uint8_t>(value(x, t) + 2), alphaOf(x, t)});
        }
    }
    // Adding 8 turns raw type 2 or 3 into its run-length form, 10 or 11.
    const uint8_t type = static_cast<uint8_t>((c.grey ? 3 : 2) + (c.compressed ? 8 : 0));
    Bytes file = Header(type, width, height, c.grey ? 16 : 32, c.descriptor);
    // One literal head covers all six pixels: 6 - 1 = 5, high bit clear. The packet therefore
    // crosses the row border.
    if (c.compressed) file.push_back(static_cast<uint8_t>(width * height - 1));
    file = file + pixels;

    KvImage image;
    ASSERT_TRUE(kvtest::DecodeFromMemory(file, FORMAT_TGA, image)) << image.LastError();
    ASSERT_TRUE(image.HasAlpha());
    EXPECT_EQ(image.BitDepth(), c.grey ? 8u : 24u);
    for (uint32_t t = 0; t < height; ++t) {
        for (uint32_t x = 0; x < width; ++x) {
            SCOPED_TRACE(testing::Message() << "x " << x << " top row " << t);
            const int32_t y = static_cast<int32_t>(height - 1 - t);
            const RGBQUAD color = image.ColorAt(static_cast<int32_t>(x), y, false);
            EXPECT_EQ(color.rgbBlue, value(x, t));
            // Colour pixels are stored blue, green, red, alpha, so red is the value plus 2. A grey
            // pixel has the same value in each channel.
            EXPECT_EQ(color.rgbRed, c.grey ? value(x, t) : value(x, t) + 2);
            EXPECT_EQ(image.AlphaAt(static_cast<int32_t>(x), y), alphaOf(x, t));
        }
    }
}

// The 32-bit cases leave the alpha count in the low four descriptor bits at 0 and still expect
// alpha; the grey ones declare 8.
const AlphaCase kAlphaCases[] = {
    {0x00, false, false}, {0x10, false, false}, {0x20, false, false}, {0x30, false, false},
    {0x00, true, false},  {0x10, true, false},  {0x20, true, false},  {0x30, true, false},
    {0x28, false, true},  {0x08, true, true},   {0x38, true, true},
};

INSTANTIATE_TEST_SUITE_P(Tga, AlphaOrders, ::testing::ValuesIn(kAlphaCases), [](const auto& info) {
    const AlphaCase& c = info.param;
    return std::string(c.grey ? "Grey16" : "Rgba32") + (c.compressed ? "Rle" : "Raw") +
           ((c.descriptor & 0x20) ? "TopDown" : "BottomUp") + ((c.descriptor & 0x10) ? "RightToLeft" : "");
});

// ---------------------------------------------------------------------------------------------
// Pixel and colour-map encodings.

TEST(TgaDecode, FiveBitChannelsShiftByThreeAndIgnoreTheAttributeBit)
{
    for (uint8_t depth : {15, 16}) {
        SCOPED_TRACE(static_cast<int>(depth));
        // The three pixels are 0x7FFF, 0x801F and 0x7C00, low byte first. A full channel is 31,
        // and 31 << 3 is 0xF8, not 0xFF. In the second pixel the top bit is set, yet only blue
        // comes out and no alpha appears.
        const Bytes file = Header(2, 3, 1, depth) + Bytes{0xFF, 0x7F, 0x1F, 0x80, 0x00, 0x7C};
        KvImage image;
        ASSERT_TRUE(kvtest::DecodeFromMemory(file, FORMAT_TGA, image)) << image.LastError();
        EXPECT_EQ(image.BitDepth(), 24u);
        EXPECT_FALSE(image.HasAlpha());
        EXPECT_EQ(image.ColorAt(0, 0), (RGBQUAD{0xF8, 0xF8, 0xF8, 0}));
        EXPECT_EQ(image.ColorAt(1, 0), (RGBQUAD{0xF8, 0, 0, 0}));
        EXPECT_EQ(image.ColorAt(2, 0), (RGBQUAD{0, 0, 0xF8, 0}));
    }
}

// Map entries are read at their declared size: reading a 2- or 4-byte map as 3-byte entries
// would shift every pixel that follows it.
TEST(TgaDecode, ColourMapEntriesOfEverySize)
{
    struct MapCase {
        uint8_t entryBits;
        Bytes entries;  // two entries: a red and a half-transparent blue
        bool alpha;
    };
    const MapCase cases[] = {
        {16, {0x00, 0x7C, 0x1F, 0x00}, false},
        {24, {0, 0, 0xF8, 0xF8, 0, 0}, false},
        {32, {0, 0, 0xF8, 255, 0xF8, 0, 0, 128}, true},
    };
    for (const MapCase& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.entryBits));
        Bytes file = Header(1, 3, 1, 8);
        // These three bytes announce a map, its two entries and their size in bits.
        file[1] = 1;
        file[5] = 2;
        file[7] = c.entryBits;
        file = file + c.entries + Bytes{1, 0, 1};
        KvImage image;
        ASSERT_TRUE(kvtest::DecodeFromMemory(file, FORMAT_TGA, image)) << image.LastError();
        // The reserved byte stays 0 even for 32-bit maps; their alpha has to show up per pixel in
        // the alpha plane instead.
        EXPECT_EQ(image.PaletteEntry(0), (RGBQUAD{0, 0, 0xF8, 0}));
        EXPECT_EQ(image.PaletteEntry(1), (RGBQUAD{0xF8, 0, 0, 0}));
        EXPECT_EQ(TopDownIndices(image), (std::vector<Bytes>{{1, 0, 1}}));
        ASSERT_EQ(image.HasAlpha(), c.alpha);
        if (c.alpha) {
            // Pixel 0 has index 1, the half-transparent blue, and pixel 1 has index 0, the opaque
            // red.
            EXPECT_EQ(image.AlphaAt(0, 0), 128);
            EXPECT_EQ(image.AlphaAt(1, 0), 255);
        }
    }
}

// The map's first entry is palette index "first index", not 0.
TEST(TgaDecode, ColourMapStartsAtItsFirstIndex)
{
    Bytes file = Header(1, 3, 1, 8);
    file[1] = 1;
    file[3] = 3;  // first index
    file[5] = 2;
    file[7] = 24;
    file = file + Bytes{0, 0, 0xF8, 0xF8, 0, 0} + Bytes{3, 4, 3};
    KvImage image;
    ASSERT_TRUE(kvtest::DecodeFromMemory(file, FORMAT_TGA, image)) << image.LastError();
    EXPECT_EQ(image.PaletteEntry(3), (RGBQUAD{0, 0, 0xF8, 0}));
    EXPECT_EQ(image.PaletteEntry(4), (RGBQUAD{0xF8, 0, 0, 0}));
    // Entries below the first index are not in the file and remain black. The pixel values 3 and 4
    // are palette indices as they stand, not offsets into the map.
    EXPECT_EQ(image.PaletteEntry(0), (RGBQUAD{0, 0, 0, 0}));
    EXPECT_EQ(TopDownIndices(image), (std::vector<Bytes>{{3, 4, 3}}));
}

// Alpha bytes that are 0 everywhere, in the pixels or in a 32-bit map, mean no alpha: the
// picture is opaque, not invisible. One non-zero byte makes them real.
TEST(TgaDecode, AlphaThatIsZeroEverywhereMeansOpaque)
{
    Bytes mapped = Header(1, 2, 1, 8);
    mapped[1] = 1;
    mapped[5] = 2;
    mapped[7] = 32;
    struct Case {
        Bytes file;
        uint8_t left, right;  // alpha expected
    };
    // Each pair differs in one alpha byte. With 0, 0 both pixels become 255; with 0, 1 the zero
    // beside the 1 is kept as real transparency. The mapped pair does the same through entries 0
    // and 1.
    const Case cases[] = {
        {Header(2, 2, 1, 32) + Bytes{1, 2, 3, 0, 4, 5, 6, 0}, 255, 255},
        {Header(2, 2, 1, 32) + Bytes{1, 2, 3, 0, 4, 5, 6, 1}, 0, 1},
        {mapped + Bytes{1, 2, 3, 0, 4, 5, 6, 0} + Bytes{0, 1}, 255, 255},
        {mapped + Bytes{1, 2, 3, 0, 4, 5, 6, 9} + Bytes{0, 1}, 0, 9},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        KvImage image;
        ASSERT_TRUE(kvtest::DecodeFromMemory(cases[i].file, FORMAT_TGA, image)) << i << ": " << image.LastError();
        // An alpha plane is expected even when the stored alpha is all zero; it is then filled
        // with 255.
        ASSERT_TRUE(image.HasAlpha()) << i;
        EXPECT_EQ(image.AlphaAt(0, 0), cases[i].left) << i;
        EXPECT_EQ(image.AlphaAt(1, 0), cases[i].right) << i;
    }
}

// Pixel data that ends inside a row keeps the picture and says so.
TEST(TgaDecode, ShortPixelDataIsNotedAsDamage)
{
    // The flag tells whether damage must be noted. A head 0x82 with no value after it counts as
    // damage, while 0x85, 5 is complete: one value serves all six pixels although the file ends
    // there.
    const std::pair<Bytes, bool> cases[] = {
        {Header(3, 3, 2, 8) + Bytes{1, 2, 3, 4, 5, 6}, false},
        {Header(3, 3, 2, 8) + Bytes{1, 2, 3, 4}, true},
        {Header(11, 3, 2, 8) + Bytes{0x82, 1, 0x02, 4}, true},
        {Header(11, 3, 2, 8) + Bytes{0x82, 1, 0x82}, true},
        {Header(11, 2, 3, 8) + Bytes{0x85, 5}, false},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        KvImage image;
        ASSERT_TRUE(kvtest::DecodeFromMemory(cases[i].first, FORMAT_TGA, image)) << i << ": " << image.LastError();
        EXPECT_EQ(image.IsPartial(), cases[i].second) << i << ": " << image.Damage();
    }
}

TEST(TgaDecode, TrueColourFileSkipsItsColourMap)
{
    Bytes file = Header(2, 1, 1, 24);
    file[1] = 1;
    file[5] = 2;
    file[7] = 24;
    // If the six map bytes were not skipped, the pixel would read 9, 9, 9.
    file = file + Bytes{9, 9, 9, 9, 9, 9} + Bytes{1, 2, 3};
    KvImage image;
    ASSERT_TRUE(kvtest::DecodeFromMemory(file, FORMAT_TGA, image)) << image.LastError();
    EXPECT_EQ(image.ColorAt(0, 0), (RGBQUAD{1, 2, 3, 0}));
}

TEST(TgaDecode, InterruptCancels)
{
    KvImage image;
    // The interrupt is set before decoding starts, so even this small file must stop with the
    // cancel text.
    image.SetInterrupt(1);
    EXPECT_FALSE(kvtest::DecodeFromMemory(Header(3, 1, 1, 8) + Bytes{0}, FORMAT_TGA, image));
    EXPECT_STREQ(image.LastError(), "Cancelled");
}

// ---------------------------------------------------------------------------------------------
// Writing.

Bytes WithMapLength(Bytes header, uint16_t length)
{
    header[1] = 1;
    // A length of 256 does not fit one byte: it is stored as 0, 1.
    header[5] = static_cast<uint8_t>(length);
    header[6] = static_cast<uint8_t>(length >> 8);
    header[7] = 24;
    return header;
}

TEST(TgaEncode, GreyImageIsWrittenColourMapped)
{
    KvImage image(3, 2, 8, FORMAT_BMP);
    image.MakeGreyRamp();
    // i runs along the bottom row first, which is also the order of the file, so the pixel bytes
    // come out as 0, 40, 80 and so on without reordering.
    for (int i = 0; i < 6; ++i) image.PutIndex(i % 3, i / 3, static_cast<uint8_t>(i * 40));
    Bytes file;
    ASSERT_TRUE(kvtest::EncodeToMemory(image, FORMAT_TGA, file)) << image.LastError();
    ASSERT_EQ(file.size(), 18u + 768 + 6);
    // Type 1 with a 256-entry map of 24 bits is expected although the image is a grey ramp;
    // descriptor 0 means bottom row first.
    Bytes header = Header(1, 3, 2, 8, 0);
    header = WithMapLength(header, 256);
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 18), header);
    for (int i = 0; i < 256; ++i) {
        ASSERT_EQ(file[18 + 3 * i], i);
        ASSERT_EQ(file[18 + 3 * i + 2], i);
    }
    EXPECT_EQ(Bytes(file.begin() + 18 + 768, file.end()), (Bytes{0, 40, 80, 120, 160, 200}));
}

TEST(TgaEncode, AlphaPlaneMakesThirtyTwoBitRowsBottomUp)
{
    KvImage image(2, 2, 24, FORMAT_BMP);
    for (int i = 0; i < 4; ++i)
        image.PutColor(i % 2, i / 2, RGBQUAD{static_cast<uint8_t>(i), static_cast<uint8_t>(i + 10),
                                             static_cast<uint8_t>(i + 20), 0});
    // Pixels not set afterwards must be written with alpha 255, so a new plane starts opaque.
    ASSERT_TRUE(image.CreateAlpha());
    image.PutAlpha(1, 0, 0);
    image.PutAlpha(0, 1, 77);
    Bytes file;
    ASSERT_TRUE(kvtest::EncodeToMemory(image, FORMAT_TGA, file)) << image.LastError();
    // Type 2 with 32 bits per pixel; the descriptor holds the alpha count and no order bit.
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 18), Header(2, 2, 2, 32, 8));  // 8 alpha bits
    EXPECT_EQ(Bytes(file.begin() + 18, file.end()),
              (Bytes{0, 10, 20, 255, 1, 11, 21, 0, 2, 12, 22, 77, 3, 13, 23, 255}));
}

TEST(TgaEncode, SidesBeyondTheHeaderFieldsAreRefused)
{
    // 65536 is the first width that a 16-bit field cannot hold. The empty file shows that the
    // refusal comes before any byte is written.
    KvImage image(65536, 1, 8, FORMAT_BMP);
    Bytes file;
    EXPECT_FALSE(kvtest::EncodeToMemory(image, FORMAT_TGA, file));
    EXPECT_STREQ(image.LastError(), "TGA width and height must be at most 65535");
    EXPECT_TRUE(file.empty());
}

}  // namespace
