/*
 * Checks the PCX codec in both directions against bytes laid out by hand. For reading, a Layout is
 * turned into a 128-byte header, pixel data and, where wanted, a colour map trailer are appended,
 * and the decoded image is compared with known indices, palettes and resolution. For writing,
 * small images are encoded and the resulting header fields and run-length bytes are compared one
 * by one. One further test has GraphicsMagick write and read back a file, and takes its reading as
 * the reference.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image/KvImage.h"
#include "support/TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The left operand is taken by value, so appending changes a copy and the caller's vector stays as
// it was. This lets a file be written as Header(...) + data + Trailer().
Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The test cases fill this by position, as in {8, 3, 1, 1, 4} for bits, width, height, planes and
// bytes per line, and leave the rest at the defaults. Moving a field would silently change the
// meaning of those lists.
struct Layout {
    uint8_t bits = 8;
    uint16_t width = 1;
    uint16_t height = 1;
    uint8_t planes = 1;
    // Counted for one plane of one row, pad byte included. A three-pixel 8-bit row therefore uses
    // 4.
    uint16_t bytesPerLine = 2;
    const Bytes* map = nullptr;  // header colour map, red, green, blue triples
    uint8_t encoding = 1;
    uint16_t dpi = 0;
};

// Starts from 128 zero bytes, so any field not set here reads as 0. Two-byte fields are
// little-endian: a dpi of 300, which is 0x012C, becomes 0x2C followed by 0x01.
Bytes Header(const Layout& layout)
{
    Bytes out(128, 0);
    out[0] = 10;
    out[1] = 5;
    out[2] = layout.encoding;
    out[3] = layout.bits;
    // The header holds the last column and row, not the size. With the first column and row left
    // at 0, a width of 10 is stored as 9.
    out[8] = static_cast<uint8_t>(layout.width - 1);
    out[9] = static_cast<uint8_t>((layout.width - 1) >> 8);
    out[10] = static_cast<uint8_t>(layout.height - 1);
    out[11] = static_cast<uint8_t>((layout.height - 1) >> 8);
    out[12] = out[14] = static_cast<uint8_t>(layout.dpi);
    out[13] = out[15] = static_cast<uint8_t>(layout.dpi >> 8);
    // Room for 16 entries of three bytes. A null map leaves them all black, and a shorter one
    // leaves the remaining entries black.
    for (size_t i = 0; layout.map && i < layout.map->size() && i < 48; ++i) out[16 + i] = (*layout.map)[i];
    out[65] = layout.planes;
    out[66] = static_cast<uint8_t>(layout.bytesPerLine);
    out[67] = static_cast<uint8_t>(layout.bytesPerLine >> 8);
    return out;
}

// One signature byte and 256 triples, 769 bytes in all. Entry i has red i, green 0 and blue 255 -
// i, so an entry read from the wrong place or with red and blue exchanged shows up.
Bytes Trailer(uint8_t signature = 12)
{
    Bytes out{signature};
    for (int i = 0; i < 256; ++i) out.insert(out.end(), {static_cast<uint8_t>(i), 0, static_cast<uint8_t>(255 - i)});
    return out;
}

using kvtest::TopDownIndices;
// Drops the header only, so it suits files that carry no trailer. The file must hold at least 128
// bytes.
Bytes Data(const Bytes& file)
{
    return Bytes(file.begin() + 128, file.end());
}

// ---------------------------------------------------------------------------------------------
// Reading: every plane layout.

struct LayoutCase {
    // Becomes part of the GoogleTest name, so it must be unique in the table and made of letters,
    // digits and underscores.
    const char* name;
    Layout layout;
    Bytes data;
    // The depth the decoder reports, which can differ from the file's: a 2-bit file is expected as
    // a 4-bit image.
    uint32_t depth;
    std::vector<Bytes> expected;  // indices, top row first
};

class PlaneLayouts : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(PlaneLayouts, GiveTheirIndices)
{
    const LayoutCase& c = GetParam();
    Bytes file = Header(c.layout) + c.data;
    // Only a one-plane 8-bit picture has more colours than the 16 header entries can hold, so it
    // alone gets the 256-entry trailer.
    if (c.layout.bits == 8 && c.layout.planes == 1) file = file + Trailer();
    KvImage image;
    ASSERT_TRUE(kvtest::DecodeFromMemory(file, FORMAT_PCX, image)) << image.LastError();
    EXPECT_EQ(image.BitDepth(), c.depth);
    EXPECT_EQ(TopDownIndices(image), c.expected);
}

const Bytes kMap = {0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 9, 9, 9, 50, 50, 50, 70, 70, 70, 90, 90, 90};

// In run-length data a byte with both top bits set is a count in its low six bits, and the next
// byte is the value. Runs may cross a row end: in the second case 0xC4 7 gives four sevens, the
// last pixel and pad byte of row one and the first two pixels of row two. In FourPlanes the first
// pixel has its bit set in planes 2 and 3, so its index is 4 + 8 = 12.
const LayoutCase kLayoutCases[] = {
    // 0xC3 0x05 is three bytes of 5; the pad byte of the odd row follows.
    {"EightBitRun", {8, 3, 1, 1, 4}, {0xC3, 5, 0}, 8, {{5, 5, 5}}},
    {"EightBitLiteralsAndRunAcrossRows", {8, 3, 2, 1, 4}, {1, 0xC1, 0xC8, 0xC4, 7, 9, 8}, 8, {{1, 0xC8, 7}, {7, 7, 9}}},
    {"PackedTwoBit", {2, 5, 1, 1, 2, &kMap}, {0x1B, 0xC1, 0xC0}, 4, {{0, 1, 2, 3, 3}}},
    {"PackedFourBit", {4, 3, 1, 1, 2, &kMap}, {0x1F, 0x20}, 4, {{1, 15, 2}}},
    {"PackedOneBit", {1, 10, 1, 1, 2}, {0xA5, 0xC1, 0x80}, 1, {{1, 0, 1, 0, 0, 1, 0, 1, 1, 0}}},
    // Bit planes: plane i gives bit i of the index. 2 and 3 planes make 4 and 8-colour pictures.
    {"TwoPlanes", {1, 4, 1, 2, 2, &kMap}, {0x50, 0, 0x30, 0}, 4, {{0, 1, 2, 3}}},
    {"ThreePlanes", {1, 8, 1, 3, 2, &kMap}, {0x55, 0, 0x33, 0, 0x0F, 0}, 4, {{0, 1, 2, 3, 4, 5, 6, 7}}},
    {"FourPlanes", {1, 3, 1, 4, 2, &kMap}, {0x20, 0, 0x40, 0, 0x80, 0, 0xC1, 0xE0, 0}, 4, {{12, 10, 9}}},
    // Encoding 0: rows stored as they are, so bytes of 0xC0 and above are pixels, not runs.
    {"StoredEightBit", {8, 3, 2, 1, 4, nullptr, 0}, {0xC8, 0xC1, 7, 0, 9, 0xFF, 1, 0}, 8, {{0xC8, 0xC1, 7}, {9, 0xFF, 1}}},
    {"StoredOneBit", {1, 10, 1, 1, 2, nullptr, 0}, {0xFF, 0xC0}, 1, {{1, 1, 1, 1, 1, 1, 1, 1, 1, 1}}},
    {"StoredFourPlanes", {1, 3, 1, 4, 1, &kMap, 0}, {0x20, 0x40, 0x80, 0xE0}, 4, {{12, 10, 9}}},
};

INSTANTIATE_TEST_SUITE_P(Pcx, PlaneLayouts, ::testing::ValuesIn(kLayoutCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Writers pick stored rows when runs would not pay; their own reader must agree with ours.
TEST(PcxDecode, StoredFilesFromAnotherWriterReadAsThatWriterReadsThem)
{
    if (!kvtest::HaveTool("gm")) GTEST_SKIP() << "GraphicsMagick missing";
    kvtest::TempDir directory;
    const std::string source = directory.File("source.ppm");
    std::string ppm = "P6\n23 9\n255\n";
    // Since 7 and 16 share no factor, the sequence visits all 16 colours, and reducing to 16 later
    // has nothing to merge. Reducing to 2 covers the 1-bit case.
    for (int i = 0; i < 23 * 9; ++i) {
        const int colour = (i * 7) % 16;
        ppm += static_cast<char>(colour * 16);
        ppm += static_cast<char>(255 - colour * 9);
        ppm += static_cast<char>(colour % 3 * 120);
    }
    ASSERT_TRUE(kvtest::WriteFile(source, Bytes(ppm.begin(), ppm.end())));
    // From a deflated source the writer keeps its rows stored.
    const std::string deflated = directory.File("source.png");
    ASSERT_EQ(kvtest::Run("gm convert " + kvtest::Quote(source) + " " + kvtest::Quote(deflated)), 0);
    for (const char* colours : {"16", "2"}) {
        SCOPED_TRACE(colours);
        const std::string pcx = directory.File(std::string("gm") + colours + ".pcx");
        const std::string png = directory.File(std::string("gm") + colours + ".png");
        ASSERT_EQ(kvtest::Run("gm convert " + kvtest::Quote(deflated) + " -colors " + colours + " " + kvtest::Quote(pcx)), 0);
        // The reference is the tool's own reading of the PCX, not the source picture, so colours
        // lost in the reduction do not count as differences.
        ASSERT_EQ(kvtest::Run("gm convert " + kvtest::Quote(pcx) + " -depth 8 PNG32:" + kvtest::Quote(png)), 0);
        const Bytes file = kvtest::ReadFile(pcx);
        ASSERT_GT(file.size(), 128u);
        // Proves that the stored-row path is the one under test. A failure here is reported, but
        // the pixel comparison still runs.
        EXPECT_EQ(file[2], 0) << "the writer chose run-length coding after all";
        KvImage image;
        ASSERT_TRUE(kvtest::DecodeFromMemory(file, FORMAT_PCX, image)) << image.LastError();
        kvtest::Rgba expected;
        ASSERT_TRUE(kvtest::ReadPngRgba(png, expected));
        const kvtest::Difference difference = kvtest::Compare(kvtest::ToRgba(image), expected);
        EXPECT_FALSE(difference.sizeMismatch);
        EXPECT_EQ(difference.pixels, 0u) << kvtest::Describe(difference) << " encoding " << int{file[2]};
    }
}

TEST(PcxDecode, PalettesComeFromTheHeaderTheTrailerOrBlackAndWhite)
{
    KvImage planes;
    ASSERT_TRUE(kvtest::DecodeFromMemory(Header({1, 4, 1, 2, 2, &kMap}) + Bytes{0x50, 0, 0x30, 0}, FORMAT_PCX, planes));
    EXPECT_EQ(planes.PaletteEntry(2), (RGBQUAD{0, 255, 0, 0}));
    // RGBQUAD lists blue first, so the map's fourth triple 0, 0, 255 is expected as {255, 0, 0,
    // 0}.
    EXPECT_EQ(planes.PaletteEntry(3), (RGBQUAD{255, 0, 0, 0}));

    KvImage trailer;
    // A header map is supplied as well, which shows that the trailer wins for an 8-bit picture.
    ASSERT_TRUE(kvtest::DecodeFromMemory(Header({8, 1, 1, 1, 2, &kMap}) + Bytes{7, 0} + Trailer(), FORMAT_PCX, trailer));
    EXPECT_EQ(trailer.PaletteEntry(7), (RGBQUAD{248, 0, 7, 0}));
    EXPECT_FALSE(trailer.IsPartial());

    // A trailer cut short keeps the entries it holds, the rest black, and says so.
    Bytes cut = Header({8, 1, 1, 1, 2, &kMap}) + Bytes{7, 0} + Trailer();
    // Taking 600 of the 769 bytes leaves the signature and 168 bytes, which is 56 whole entries.
    // Entry 7 survives and entry 200 does not.
    cut.erase(cut.end() - 600, cut.end());
    KvImage shortTrailer;
    ASSERT_TRUE(kvtest::DecodeFromMemory(cut, FORMAT_PCX, shortTrailer)) << shortTrailer.LastError();
    EXPECT_EQ(shortTrailer.PaletteEntry(7), (RGBQUAD{248, 0, 7, 0}));
    EXPECT_EQ(shortTrailer.PaletteEntry(200), (RGBQUAD{0, 0, 0, 0}));
    EXPECT_STREQ(shortTrailer.Damage(), "PCX colour map cut short");

    // A one-plane 1-bit file is black and white whatever its header map says.
    KvImage bilevel;
    const Bytes ignoredMap = {9, 9, 9, 1, 1, 1};
    ASSERT_TRUE(kvtest::DecodeFromMemory(Header({1, 8, 1, 1, 2, &ignoredMap}) + Bytes{0xC1, 0xF0, 0}, FORMAT_PCX,
                                         bilevel));
    EXPECT_EQ(bilevel.PaletteEntry(0), (RGBQUAD{0, 0, 0, 0}));
    EXPECT_EQ(bilevel.PaletteEntry(1), (RGBQUAD{255, 255, 255, 0}));
}

TEST(PcxDecode, ColourPlanesWithAndWithoutAlpha)
{
    for (uint8_t planes : {3, 4}) {
        SCOPED_TRACE(static_cast<int>(planes));
        Bytes data;
        for (uint8_t plane = 0; plane < planes; ++plane)  // red, green, blue, alpha; pad byte per plane
            data.insert(data.end(), {static_cast<uint8_t>(10 + plane), static_cast<uint8_t>(20 + plane),
                                     static_cast<uint8_t>(30 + plane), 0});
        KvImage image;
        ASSERT_TRUE(kvtest::DecodeFromMemory(Header({8, 3, 1, planes, 4}) + data, FORMAT_PCX, image))
            << image.LastError();
        EXPECT_EQ(image.BitDepth(), 24u);
        // Pixel 1 holds 20 in the red plane, 21 in green and 22 in blue. The sample bytes are all
        // below 0xC0, so under run-length coding they stand for themselves.
        EXPECT_EQ(image.ColorAt(1, 0, false), (RGBQUAD{22, 21, 20, 0}));
        ASSERT_EQ(image.HasAlpha(), planes == 4);
        if (planes == 4) {
            EXPECT_EQ(image.AlphaAt(2, 0), 33);
        }
    }
}

TEST(PcxDecode, ResolutionIsStoredAsItStands)
{
    // 0 must come back as 0 instead of being replaced by a default, and 300 needs both bytes of
    // the field.
    for (uint16_t dpi : {0, 300}) {
        KvImage image;
        ASSERT_TRUE(kvtest::DecodeFromMemory(Header({8, 1, 1, 1, 2, {}, 1, dpi}) + Bytes{1, 0} + Trailer(), FORMAT_PCX,
                                             image));
        EXPECT_EQ(image.ResolutionX(), dpi);
        EXPECT_EQ(image.ResolutionY(), dpi);
    }
}

// ---------------------------------------------------------------------------------------------
// Writing: the run-length coder and the header.

Bytes EncodeEightBitRow(const Bytes& indices)
{
    // A one-row image keeps row order out of the result. The check below is an EXPECT because
    // ASSERT returns without a value, which a function returning Bytes cannot do.
    KvImage image(static_cast<uint32_t>(indices.size()), 1, 8, FORMAT_BMP);
    for (size_t x = 0; x < indices.size(); ++x) image.PutIndex(static_cast<int32_t>(x), 0, indices[x]);
    Bytes file;
    EXPECT_TRUE(kvtest::EncodeToMemory(image, FORMAT_PCX, file)) << image.LastError();
    return file;
}

TEST(PcxEncode, RunLengthCoderForEightBitRows)
{
    // High literals take a count byte; odd rows end in a literal 0 pad byte.
    Bytes file = EncodeEightBitRow({0xC5, 7, 7});
    // The last 769 bytes are the colour map trailer, so the slice between header and trailer is
    // the coded row alone.
    EXPECT_EQ(Bytes(file.begin() + 128, file.end() - 769), (Bytes{0xC1, 0xC5, 0xC2, 7, 0}));
    EXPECT_EQ(file[66], 4);  // bytes per line rounded up to even
    EXPECT_EQ(file[file.size() - 769], 12);

    // A run of 100 is a run of 63 and a run of 37.
    file = EncodeEightBitRow(Bytes(100, 9));
    // A count has six bits, so 63 is the longest run: 0xC0 + 63 is 0xFF and 0xC0 + 37 is 0xE5. The
    // width of 100 is even and needs no pad byte.
    EXPECT_EQ(Bytes(file.begin() + 128, file.end() - 769), (Bytes{0xFF, 9, 0xE5, 9}));
    EXPECT_EQ(file[66], 100);

    file = EncodeEightBitRow({1, 2, 3, 4});
    EXPECT_EQ(Bytes(file.begin() + 128, file.end() - 769), (Bytes{1, 2, 3, 4}));
}

TEST(PcxEncode, OddWidthColourPlanesEachEndInAPadByte)
{
    KvImage image(3, 1, 24, FORMAT_BMP);
    for (int x = 0; x < 3; ++x)
        image.PutColor(x, 0, RGBQUAD{static_cast<uint8_t>(30 + x), static_cast<uint8_t>(20 + x),
                                     static_cast<uint8_t>(10 + x), 0});
    Bytes file;
    ASSERT_TRUE(kvtest::EncodeToMemory(image, FORMAT_PCX, file)) << image.LastError();
    EXPECT_EQ(file[3], 8);
    EXPECT_EQ(file[65], 3);
    EXPECT_EQ(file[66], 4);
    EXPECT_EQ(file[68], 1);  // no palette
    // The planes follow in the order red, green, blue although the image stores blue first.
    // Neighbouring values differ and stay below 0xC0, so no count bytes appear.
    EXPECT_EQ(Data(file), (Bytes{10, 11, 12, 0, 20, 21, 22, 0, 30, 31, 32, 0}));
}

// Entry 0 brighter than entry 1: the bits are stored inverted under the fixed black/white map,
// so the picture looks the same.
TEST(PcxEncode, WhiteOnBlackPaletteIsWrittenInverted)
{
    KvImage image(10, 1, 1, FORMAT_BMP);
    image.SetPaletteEntry(0, 255, 255, 255);
    image.SetPaletteEntry(1, 0, 0, 0);
    for (int x = 0; x < 10; ++x) image.PutIndex(x, 0, x < 3 ? 1 : 0);
    Bytes file;
    ASSERT_TRUE(kvtest::EncodeToMemory(image, FORMAT_PCX, file)) << image.LastError();
    EXPECT_EQ(file[3], 1);
    EXPECT_EQ(file[65], 1);
    EXPECT_EQ(file[66], 2);
    EXPECT_EQ(Bytes(file.begin() + 16, file.begin() + 22), (Bytes{0, 0, 0, 255, 255, 255}));
    // Pixels 0 to 2 are black and the other seven white, which gives the bits 00011111 11, or 0x1F
    // and 0xC0. The second byte looks like a count, so it is written as a run of one.
    EXPECT_EQ(Data(file), (Bytes{0x1F, 0xC1, 0xC0}));
    KvImage back;
    ASSERT_TRUE(kvtest::DecodeFromMemory(file, FORMAT_PCX, back)) << back.LastError();
    EXPECT_EQ(kvtest::Compare(kvtest::ToRgba(back), kvtest::ToRgba(image)).pixels, 0u);
    EXPECT_EQ(image.IndexAt(0, 0), 1);  // the caller's image is untouched
}

TEST(PcxEncode, FourBitImageIsFourPlanesWithItsPaletteInTheHeader)
{
    KvImage image(3, 1, 4, FORMAT_BMP);
    for (uint32_t i = 0; i < 16; ++i) image.SetPaletteEntry(i, static_cast<uint8_t>(i), static_cast<uint8_t>(i * 2), 7);
    image.PutIndex(0, 0, 12);
    image.PutIndex(1, 0, 10);
    image.PutIndex(2, 0, 9);
    Bytes file;
    ASSERT_TRUE(kvtest::EncodeToMemory(image, FORMAT_PCX, file)) << image.LastError();
    EXPECT_EQ(file[65], 4);
    EXPECT_EQ(file[68], 0);
    // Skips 16 header bytes and 15 entries to reach entry 15, whose colour was set to 15, 30, 7.
    EXPECT_EQ(Bytes(file.begin() + 16 + 3 * 15, file.begin() + 16 + 3 * 16), (Bytes{15, 30, 7}));
    // The mirror of the FourPlanes reading case: indices 12, 10 and 9 split into one bit per
    // plane, each plane padded to two bytes.
    EXPECT_EQ(Data(file), (Bytes{0x20, 0, 0x40, 0, 0x80, 0, 0xC1, 0xE0, 0}));
}

TEST(PcxEncode, SidesBeyondTheHeaderFieldsAreRefused)
{
    KvImage image(65535, 1, 8, FORMAT_BMP);  // bytes per line would round up to 65536
    Bytes file;
    EXPECT_FALSE(kvtest::EncodeToMemory(image, FORMAT_PCX, file));
    EXPECT_STREQ(image.LastError(), "PCX image too large");
}

}  // namespace
