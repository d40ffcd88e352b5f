#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <map>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codecs/builtin/KvImageBMP.h"
#include "image/KvFile.h"
#include "image/KvImage.h"
#include "BmpFixtures.h"
#include "support/TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace kvbmp;


// The image is kept even when decoding fails, so that a test can still read LastError, Damage and
// the size from it.
struct Decoded {
    bool ok = false;
    std::unique_ptr<KvImageBMP> image = std::make_unique<KvImageBMP>();
};

// Takes its own copy of the bytes because the stream wants a pointer to writable memory. The
// stream and the copy end with this call, while the returned image lives on. An interrupt of 0
// decodes normally, -1 asks for the dimensions alone and 1 cancels.
Decoded DecodeBytes(Bytes bytes, int32_t interrupt = 0)
{
    Decoded result;
    result.image->SetInterrupt(interrupt);
    KvMemFile stream(bytes.empty() ? nullptr : bytes.data(), static_cast<int32_t>(bytes.size()));
    result.ok = result.image->Decode(&stream);
    return result;
}

// 0xRRGGBBAA per pixel, top row first, as a viewer shows the picture.
std::vector<uint32_t> Pixels(const KvImage& image)
{
    // ToRgba yields four bytes per pixel in the order red, green, blue, alpha. Packed into one
    // number they read in that order: an opaque red pixel is 0xFF0000FF.
    const kvtest::Rgba rgba = kvtest::ToRgba(image);
    std::vector<uint32_t> out;
    for (size_t i = 0; i + 3 < rgba.pixels.size(); i += 4)
        out.push_back(uint32_t{rgba.pixels[i]} << 24 | uint32_t{rgba.pixels[i + 1]} << 16 |
                      uint32_t{rgba.pixels[i + 2]} << 8 | rgba.pixels[i + 3]);
    return out;
}

// Opaque colours in the packing of Pixels, with alpha 0xFF in the last byte; K is black. In the
// cases below kFourColors gives red, green, blue and white for indexes 0 to 3.
constexpr uint32_t R = 0xFF0000FF, G = 0x00FF00FF, B = 0x0000FFFF, W = 0xFFFFFFFF, K = 0x000000FF;

// A plain brace list cannot stand beside an operator +, so this gives the run-length codes a type
// that can be joined with other Bytes.
Bytes Rle(std::initializer_list<uint8_t> codes)
{
    return Bytes(codes);
}


// ---------------------------------------------------------------------------------------------
// Files that decode: header variants, depths, codings.

struct GoodCase {
    const char* name;
    Bytes bytes;
    // The size as the decoded image reports it, so the height is positive even for a top-down
    // file.
    uint32_t width, height;
    std::vector<uint32_t> pixels;  // top row first
};

class GoodFiles : public ::testing::TestWithParam<GoodCase> {};

// Format and size are checked before the pixels. A wrong size ends the test there, since a pixel
// comparison would only repeat the failure in a less readable form.
TEST_P(GoodFiles, DecodeToTheExpectedPicture)
{
    const GoodCase& c = GetParam();
    Decoded decoded = DecodeBytes(c.bytes);
    ASSERT_TRUE(decoded.ok) << decoded.image->LastError();
    EXPECT_EQ(decoded.image->Format(), uint32_t{FORMAT_BMP});
    ASSERT_EQ(decoded.image->Width(), c.width);
    ASSERT_EQ(decoded.image->Height(), c.height);
    EXPECT_EQ(Pixels(*decoded.image), c.pixels);
    // The fourth byte of a palette record must come out as 0, also for the 3-byte records of the
    // 12-byte header, which have none.
    for (uint32_t i = 0; i < decoded.image->ColorCount(); ++i)
        EXPECT_EQ(decoded.image->PaletteEntry(i).rgbReserved, 0) << "palette entry " << i;
}


// PaletteInfo takes bit count, compression, header size and height, and the picture is 3 x 2
// unless a case changes it. In Rle8RunPastRowEndStops a run of 10 ones fills the bottom row and
// stops there; after the end-of-line code two 2s follow, and the untouched last pixel stays index
// 0, red. In Rle8AbsoluteRunCrossesIntoNextRow the five literal bytes 1 2 3 9 2 go straight on in
// memory: 9 falls into the padding byte and 2 becomes the first pixel of the top row.
const GoodCase kGoodCases[] = {
    // Rows bottom-up: row 0 (bottom) = 0 1 2, row 1 (top) = 3 0 1, each padded to 4 bytes.
    {"Bare40ByteHeaderPixelsAfterPalette",
     BareDib(With(PaletteInfo(8), [](Info& i) { i.colorsUsed = 4; }), kFourColors, {0, 1, 2, 9, 3, 0, 1, 9}), 3, 2,
     {W, R, G, R, G, B}},
    {"FileHeaderPixelOffsetIsHonoured",
     FileOf(With(PaletteInfo(8), [](Info& i) { i.colorsUsed = 4; }), kFourColors, {0, 1, 2, 9, 3, 0, 1, 9}, 7), 3, 2,
     {W, R, G, R, G, B}},
    {"NegativeHeightIsTopDown",
     FileOf(With(PaletteInfo(8, 0, 40, -2), [](Info& i) { i.colorsUsed = 4; }), kFourColors, {3, 0, 1, 9, 0, 1, 2, 9}),
     3, 2, {W, R, G, R, G, B}},
    {"Palette8WithoutColorsUsedReads256Entries",
     FileOf(PaletteInfo(8), kFourColors + Bytes(252 * 4, 0), {0, 1, 2, 9, 3, 0, 1, 9}), 3, 2, {W, R, G, R, G, B}},
    // OS/2 1.x: 3-byte palette records; the whole file is shorter than a 40-byte header.
    {"Os2CoreHeaderThreeBytePalette",
     FileOf(With(PaletteInfo(1, 0, 12), [](Info&) {}), PaletteOf({kBlue, kWhite}, 3),
            {0b10100000, 0, 0, 0, 0b01000000, 0, 0, 0}),
     3, 2, {B, W, B, W, B, W}},
    {"Os2v2Header64",
     FileOf(With(PaletteInfo(4, 0, 64), [](Info& i) { i.colorsUsed = 4; }), kFourColors, {0x01, 0x20, 0, 0, 0x30, 0x10, 0, 0}),
     3, 2, {W, R, G, R, G, B}},
    {"V4TopDownHeightIsTakenAsItsSize",
     FileOf(With(PaletteInfo(8, 0, 108, -2), [](Info& i) { i.imageSize = 8; }), kFourColors + Bytes(252 * 4, 0),
            {3, 0, 1, 9, 0, 1, 2, 9}),
     3, 2, {W, R, G, R, G, B}},
    {"V5PaletteImageWithColorsUsed",
     FileOf(With(PaletteInfo(8, 0, 124), [](Info& i) { i.colorsUsed = 4; }), kFourColors, {0, 1, 2, 9, 3, 0, 1, 9}), 3, 2,
     {W, R, G, R, G, B}},
    {"Depth4", FileOf(With(PaletteInfo(4), [](Info& i) { i.colorsUsed = 4; }), kFourColors, {0x01, 0x20, 0, 0, 0x30, 0x10, 0, 0}),
     3, 2, {W, R, G, R, G, B}},
    {"Depth24", FileOf(PaletteInfo(24), {}, {0, 0, 255, 0, 255, 0, 255, 0, 0, 0, 0, 0, 255, 255, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
     3, 2, {W, K, K, R, G, B}},

    // RLE8: an encoded run stops at the row's end; an absolute run goes on into the next row.
    {"Rle8RunPastRowEndStops",
     FileOf(PaletteInfo(8, 1), kFourColors, Rle({10, 1, 0, 0, 2, 2, 0, 1})), 3, 2, {B, B, R, G, G, G}},
    {"Rle8WithoutEndOfBitmap", FileOf(PaletteInfo(8, 1), kFourColors, Rle({3, 1, 0, 0, 1, 3})), 3, 2, {W, R, R, G, G, G}},
    {"Rle8AbsoluteRunCrossesIntoNextRow",
     FileOf(PaletteInfo(8, 1), kFourColors, Rle({0, 5, 1, 2, 3, 9, 2, 0, 0, 1})), 3, 2, {B, R, R, G, B, W}},
    {"Rle8DeltaSkipsToZero", FileOf(PaletteInfo(8, 1), kFourColors, Rle({0, 2, 1, 1, 1, 3, 0, 1})), 3, 2, {R, W, R, R, R, R}},
    {"Rle8HeaderLongerThan40KeepsThePaletteAfterIt",
     FileOf(With(PaletteInfo(8, 1, 108), [](Info& i) { i.imageSize = 64; }), kFourColors + Bytes(252 * 4, 0),
            Rle({3, 3, 0, 1})),
     3, 2, {R, R, R, W, W, W}},

    // RLE4: runs alternate the two nibbles and cross into the following row.
    {"Rle4RunCrossesIntoNextRow", FileOf(PaletteInfo(4, 2), kFourColors, Rle({10, 0x12, 0, 1})), 3, 2, {G, B, R, G, B, G}},
    {"Rle4AbsoluteRunWithPadding",
     FileOf(PaletteInfo(4, 2), kFourColors, Rle({0, 3, 0x12, 0x30, 0, 0, 0, 5, 0x32, 0x10, 0x20, 0, 0, 1})), 3, 2,
     {W, B, G, G, B, W}},
    {"Rle4DeltaMovesByPixels", FileOf(PaletteInfo(4, 2), kFourColors, Rle({0, 2, 1, 1, 1, 0x30, 0, 1})), 3, 2, {R, W, R, R, R, R}},

    // 16-bit: 5-5-5 without masks, 5-6-5 with them; channels land in the top bits.
    {"Rgb16Default555",
     FileOf(With(PaletteInfo(16), [](Info& i) { i.width = 2; i.height = 1; }), {}, {0x00, 0x7C, 0x1F, 0x00}), 2, 1,
     {0xF80000FF, 0x0000F8FF}},
    {"Rgb16Bitfields565",
     FileOf(With(PaletteInfo(16, 3), [](Info& i) { i.width = 2; i.height = 1; }), Masks(0xF800, 0x07E0, 0x001F),
            {0xE0, 0x07, 0x00, 0xF8}),
     2, 1, {0x00FC00FF, 0xF80000FF}},
    {"Rgb16BitfieldsInV5Header",
     FileOf(With(PaletteInfo(16, 3, 124), [](Info& i) {
                i.width = 2;
                i.height = 1;
                // A longer header has room for the masks inside it, so they go into extra and the
                // palette argument of FileOf stays empty. The green mask has 6 bits, so a full
                // green is 0x3F << 2 = 0xFC, while a full 5-bit red is 0x1F << 3 = 0xF8.
                i.extra = Masks(0xF800, 0x07E0, 0x001F);
            }),
            {}, {0xE0, 0x07, 0x00, 0xF8}),
     2, 1, {0x00FC00FF, 0xF80000FF}},

    // 32-bit: BI_RGB's fourth byte is alpha unless every one is 0; bit fields pick bytes.
    {"Rgb32ZeroFourthBytesAreOpaque",
     FileOf(With(PaletteInfo(32), [](Info& i) { i.width = 2; i.height = 1; }), {}, {0, 0, 255, 0, 255, 0, 0, 0}), 2, 1,
     {R, B}},
    {"Rgb32FourthBytesAreAlpha",
     FileOf(With(PaletteInfo(32), [](Info& i) { i.width = 2; i.height = 1; }), {}, {0, 0, 255, 0x80, 255, 0, 0, 0}), 2,
     1, {0xFF000080, 0x0000FF00}},
    {"Rgb32TopDownAlphaRowsFollowThePixels",
     FileOf(With(PaletteInfo(32), [](Info& i) { i.width = 1; i.height = -2; }), {}, {0, 0, 255, 0x10, 255, 0, 0, 0x20}),
     1, 2, {0xFF000010, 0x0000FF20}},
    {"Rgb32BitfieldsXbgrWithoutAlpha",
     FileOf(With(PaletteInfo(32, 3), [](Info& i) { i.width = 2; i.height = 1; }), Masks(0xFF, 0xFF00, 0xFF0000),
            {255, 0, 0, 7, 0, 0, 255, 7}),
     2, 1, {R, B}},
    {"V5BitfieldsWithImageSizeZeroAfterFileHeader",
     FileOf(With(PaletteInfo(32, 3, 124), [](Info& i) {
                i.width = 2;
                i.height = 1;
                // Three masks and no alpha mask: the 0x80 in the fourth byte of each pixel is then
                // ignored and both pixels are opaque.
                i.extra = Masks(0xFF0000, 0xFF00, 0xFF);
            }),
            {}, {0, 0, 255, 0x80, 0, 255, 0, 0x80}),
     2, 1, {R, G}},
    // Two bits a pixel: rows 0 1 2 and 3 0 1 as 00 01 10 and 11 00 01, four to a byte.
    {"TwoBitPixelsUseFourPaletteEntries", FileOf(PaletteInfo(2), kFourColors, {0x18, 0, 0, 0, 0xC4, 0, 0, 0}), 3, 2,
     {W, R, G, R, G, B}},
    // Masks other than 5-5-5/5-6-5/whole bytes: each channel scaled to 8 bits.
    {"Bitfields16FourFourFour",
     FileOf(With(PaletteInfo(16, 3), [](Info& i) { i.width = 1; i.height = 1; }), Masks(0xF00, 0xF0, 0xF),
            {0x81, 0x0F, 0, 0}),
     1, 1, {0xFF8811FF}},
    {"Bitfields32TenTenTen",
     FileOf(With(PaletteInfo(32, 3), [](Info& i) { i.width = 1; i.height = 1; }),
            Masks(0x3FF00000, 0xFFC00, 0x3FF), {0x04, 0x00, 0xF8, 0x3F}),
     1, 1, {0xFF8001FF}},
    // The alpha mask of a V4/V5 header is an alpha channel; 0 everywhere means opaque.
    {"V5AlphaMask32",
     FileOf(With(PaletteInfo(32, 3, 124), [](Info& i) {
                i.width = 2;
                i.height = 1;
                // The fourth mask marks the top byte as alpha. Bytes 1 2 3 0x80 form 0x80030201,
                // which gives red 3, green 2, blue 1 and alpha 0x80. The second pixel keeps its
                // alpha of 0, because not every alpha in the picture is 0.
                i.extra = Masks(0xFF0000, 0xFF00, 0xFF) + Bytes{0, 0, 0, 0xFF};
            }),
            {}, {1, 2, 3, 0x80, 4, 5, 6, 0}),
     2, 1, {0x03020180, 0x06050400}},
    {"V4AlphaMask16FourFourFourFour",
     FileOf(With(PaletteInfo(16, 3, 108), [](Info& i) {
                i.width = 1;
                i.height = 1;
                // The pixel 0x8F00 has alpha 8 and red 15 out of 15. Scaled to 8 bits these become
                // 8 * 17 = 0x88 and 0xFF.
                i.extra = Masks(0xF00, 0xF0, 0xF) + Bytes{0, 0xF0, 0, 0};
            }),
            {}, {0x00, 0x8F, 0, 0}),
     1, 1, {0xFF000088}},
    {"V5AlphaMaskAllZeroIsOpaque",
     FileOf(With(PaletteInfo(32, 3, 124), [](Info& i) {
                i.width = 1;
                i.height = 1;
                // The same masks as in V5AlphaMask32, but the one pixel has alpha 0. With no alpha
                // above 0 anywhere the picture is taken as opaque.
                i.extra = Masks(0xFF0000, 0xFF00, 0xFF) + Bytes{0, 0, 0, 0xFF};
            }),
            {}, {1, 2, 3, 0}),
     1, 1, {0x030201FF}},
};

// GoogleTest builds each test's name from the case name, so names must be unique within the table
// and consist of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Bmp, GoodFiles, ::testing::ValuesIn(kGoodCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BmpDecode, ThirtyTwoBitAlphaPlaneIsKeptEvenWhenOpaque)
{
    // With plain 32-bit pixels the fourth byte counts as alpha. When it is 0 throughout, the plane
    // is not dropped but filled with 255.
    const Bytes zero = FileOf(With(PaletteInfo(32), [](Info& i) { i.width = 2; i.height = 1; }), {}, {1, 2, 3, 0, 4, 5, 6, 0});
    Decoded opaque = DecodeBytes(zero);
    ASSERT_TRUE(opaque.ok);
    EXPECT_TRUE(opaque.image->HasAlpha());
    EXPECT_EQ(opaque.image->AlphaAt(0, 0), 255);
    EXPECT_EQ(opaque.image->AlphaAt(1, 0), 255);

    // Bit fields without an alpha mask leave the fourth byte without a meaning, so no alpha plane
    // is made at all.
    const Bytes fields = FileOf(With(PaletteInfo(32, 3), [](Info& i) { i.width = 2; i.height = 1; }),
                                Masks(0xFF0000, 0xFF00, 0xFF), {1, 2, 3, 0, 4, 5, 6, 0});
    Decoded noPlane = DecodeBytes(fields);
    ASSERT_TRUE(noPlane.ok);
    EXPECT_FALSE(noPlane.image->HasAlpha());
}

TEST(BmpDecode, NegativeHeightGivesTheSamePictureAsBottomUp)
{
    // A 24-bit picture with an odd width (row padding) stored both ways.
    Bytes bottomUp, topDown;
    // Five pixels of 3 bytes take 15 bytes, so each row needs one byte of padding to reach a
    // multiple of 4, which is the resize to 16 below.
    const int width = 5, height = 3;
    std::vector<Bytes> rows;
    for (int y = 0; y < height; ++y) {
        Bytes row;
        for (int x = 0; x < width * 3; ++x) row.push_back(static_cast<uint8_t>(y * 50 + x * 7));
        row.resize(16, 0);
        rows.push_back(row);
    }
    for (int y = 0; y < height; ++y) bottomUp = bottomUp + rows[y];
    // The same rows in reverse order. The condition tests y before lowering it, so the body sees
    // 2, 1 and 0.
    for (int y = height; y-- > 0;) topDown = topDown + rows[y];
    Info info = PaletteInfo(24);
    info.width = width;
    info.height = height;
    Decoded a = DecodeBytes(FileOf(info, {}, bottomUp));
    // Nothing but the sign of the height changes, so a difference between the pictures can come
    // only from the row order.
    info.height = -height;
    Decoded b = DecodeBytes(FileOf(info, {}, topDown));
    ASSERT_TRUE(a.ok && b.ok);
    EXPECT_EQ(Pixels(*a.image), Pixels(*b.image));
}

// A JPEG or PNG stream in place of the rows is read by that format's own codec.
TEST(BmpDecode, EmbeddedPngAndJpegDecodeThroughTheirCodecs)
{
    KvImage picture(5, 4, 24, FORMAT_BMP);
    for (int32_t y = 0; y < 4; ++y)
        for (int32_t x = 0; x < 5; ++x) picture.PutColor(x, y, RGBQUAD{0x30, 0x60, 0x90, 0});
    // Compression 5 announces a PNG stream and 4 a JPEG one. The header's bit count is 0, since
    // the embedded stream carries its own depth.
    for (const auto& [format, compression] : {std::pair{FORMAT_PNG, 5u}, std::pair{FORMAT_JPG, 4u}}) {
        Bytes stream;
        ASSERT_TRUE(kvtest::EncodeToMemory(picture, format, stream));
        const Info info = With(PaletteInfo(0, compression), [&](Info& i) {
            i.width = 5;
            i.height = 4;
            // The image size field holds the length of the embedded stream, not the size of
            // decoded rows.
            i.imageSize = static_cast<uint32_t>(stream.size());
        });
        Decoded decoded = DecodeBytes(FileOf(info, {}, stream));
        ASSERT_TRUE(decoded.ok) << format << ": " << decoded.image->LastError();
        // The container decides the format: the picture counts as a BMP although another codec
        // read its pixels.
        EXPECT_EQ(decoded.image->Format(), uint32_t{FORMAT_BMP});
        // The tolerance of 2 levels is for JPEG, which does not keep colours exactly. The single
        // flat colour keeps that loss small.
        const kvtest::Difference difference = kvtest::Compare(kvtest::ToRgba(*decoded.image), kvtest::ToRgba(picture), 2);
        EXPECT_EQ(difference.pixels, 0u) << format << ": " << kvtest::Describe(difference);
    }
}

// Pixel data that stops early keeps the picture but says so; only the last row's padding may
// be missing without a note, as many writers leave it off.
TEST(BmpDecode, ShortPixelDataIsNotedAsDamage)
{
    struct Case {
        Bytes file;
        bool partial;
    };
    // A 3 x 2 picture with 24 bits needs two rows of 9 + 3 padding bytes, 24 in all. With 21 bytes
    // just the final padding is absent and no damage is noted; with 20 a colour byte is gone and
    // it is. For the run-length cases the end-of-bitmap code 0 1 decides: without it the picture
    // is partial, and with it the second row, which no code ever filled, is no damage.
    const Case cases[] = {
        {FileOf(PaletteInfo(24), {}, Bytes(24, 0x40)), false},
        {FileOf(PaletteInfo(24), {}, Bytes(21, 0x40)), false},
        {FileOf(PaletteInfo(24), {}, Bytes(20, 0x40)), true},
        {FileOf(PaletteInfo(8), kFourColors, Bytes(5, 1)), true},
        {FileOf(PaletteInfo(8, 1), kFourColors, {3, 1, 0, 0}), true},  // no end-of-bitmap code
        {FileOf(PaletteInfo(8, 1), kFourColors, {3, 1, 0, 1}), false},
        {FileOf(With(PaletteInfo(16, 3), [](Info& i) { i.width = 1; }), Masks(0xF800, 0x7E0, 0x1F), Bytes(2, 0)),
         true},
        {FileOf(PaletteInfo(32), {}, Bytes(12, 0)), true},
    };
    // The cases have no names, so the index goes into the messages to tell them apart.
    for (size_t i = 0; i < std::size(cases); ++i) {
        Decoded decoded = DecodeBytes(cases[i].file);
        ASSERT_TRUE(decoded.ok) << i << ": " << decoded.image->LastError();
        EXPECT_EQ(decoded.image->IsPartial(), cases[i].partial) << i << ": " << decoded.image->Damage();
    }
}

// 32-bit rows that never arrived come out clear black (black where there is no alpha), however
// the channels are laid out, and the rows that did keep their pixels and alpha.
TEST(BmpDecode, Short32BitDataKeepsWhatArrived)
{
    // Stored as blue, green, red and alpha, which Pixels packs as 0x30201080. Four of these fill
    // the bottom row of the 3 x 3 picture and the first pixel of the middle row.
    const Bytes pixel = {0x10, 0x20, 0x30, 0x80};
    const Bytes arrived = pixel + pixel + pixel + pixel;  // the bottom row and one more pixel
    const uint32_t given = 0x30201080;
    struct Case {
        const char* name;
        Bytes file;
        uint32_t missing;
        uint32_t alphaOfGiven;
    };
    // The first layout has an alpha plane, so pixels that never arrived have alpha 0. The second
    // has none, so the same pixels show as opaque black, and the fourth byte 0x80 of the given
    // ones is replaced by 0xFF.
    const Case cases[] = {
        {"alpha in the fourth byte", FileOf(PaletteInfo(32, 0, 40, 3), {}, arrived), 0x00000000, 0x80},
        {"bit fields", FileOf(PaletteInfo(32, 3, 40, 3), Masks(kRed, kGreen, kBlue), arrived), 0x000000FF, 0xFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Decoded decoded = DecodeBytes(c.file);
        ASSERT_TRUE(decoded.ok) << decoded.image->LastError();
        EXPECT_STREQ(decoded.image->Damage(), "pixel data cut short");
        const uint32_t g = (given & 0xFFFFFF00) | c.alphaOfGiven;
        const uint32_t m = c.missing;
        // Top row first: three missing pixels, then one given and two missing, then the complete
        // bottom row, which the file stores first.
        EXPECT_EQ(Pixels(*decoded.image), (std::vector<uint32_t>{m, m, m, g, m, m, g, g, g}));
    }
}

// The pixel offset counts from where the bitmap starts, not from the start of the stream.
TEST(BmpDecode, BitmapInsideALargerStream)
{
    Bytes stream = Bytes(5, 0x77) + FileOf(With(PaletteInfo(8), [](Info& i) { i.colorsUsed = 4; }), kFourColors,
                                            {0, 1, 2, 9, 3, 0, 1, 9}, 3);
    KvMemFile file(stream.data(), static_cast<int32_t>(stream.size()));
    // Decoding has to begin at the stream's present position, so the five filler bytes in front
    // must neither be read as a header nor shift the pixel offset.
    ASSERT_TRUE(file.Seek(5, 0));
    KvImageBMP image;
    ASSERT_TRUE(image.Decode(&file)) << image.LastError();
    EXPECT_EQ(Pixels(image), (std::vector<uint32_t>{W, R, G, R, G, B}));
}

TEST(BmpDecode, ProbeAndInterrupt)
{
    const Bytes file = FileOf(PaletteInfo(8, 0, 40, -2), kFourColors, Bytes(8, 1));
    KvImage probe;
    probe.SetInterrupt(-1);
    EXPECT_TRUE(kvtest::DecodeFromMemory(file, FORMAT_BMP, probe));
    EXPECT_FALSE(probe.HasPixels());
    EXPECT_EQ(probe.Width(), 3u);
    EXPECT_EQ(probe.Height(), 2u);
    EXPECT_EQ(probe.Format(), uint32_t{FORMAT_BMP});
    EXPECT_STREQ(probe.LastError(), "output dimensions returned");

    Decoded cancelled = DecodeBytes(file, 1);
    EXPECT_FALSE(cancelled.ok);
    EXPECT_STREQ(cancelled.image->LastError(), "Cancelled");
}

TEST(BmpDecode, ResolutionComesFromPixelsPerMetre)
{
    Info info = PaletteInfo(24);
    // 11811 pixels per metre times 0.0254 is 299.9994 per inch, which must be rounded and not cut
    // to 299. A field of 0 falls back to 96, as checked below.
    info.pixelsPerMetre = 11811;
    Decoded decoded = DecodeBytes(FileOf(info, {}, Bytes(24, 0)));
    ASSERT_TRUE(decoded.ok);
    EXPECT_EQ(decoded.image->ResolutionX(), 300);
    info.pixelsPerMetre = 0;
    EXPECT_EQ(DecodeBytes(FileOf(info, {}, Bytes(24, 0))).image->ResolutionY(), 96);
}


// ---------------------------------------------------------------------------------------------
// Truncation: cut a file after every byte. Cuts before the pixels fail with the text of the
// header field they hit; later cuts decode, with every byte the file did not supply 0.

struct TruncationCase {
    const char* name;
    Bytes file;
    size_t paletteStart;  // where the palette (or masks) start
    // Where the first pixel byte lies in the file. Bytes from here on map one to one onto the
    // pixel buffer.
    size_t pixelStart;
    // Size of one palette record: 3 bytes with the 12-byte header, 4 with the longer ones.
    uint32_t recordBytes;
};

class Truncated : public ::testing::TestWithParam<TruncationCase> {};

// The complete file is decoded once as the yardstick. Each shortened copy must then either fail
// with the right text or agree with it wherever the file still has bytes and hold 0 elsewhere.
TEST_P(Truncated, AtEveryByte)
{
    const TruncationCase& c = GetParam();
    Decoded full = DecodeBytes(c.file);
    ASSERT_TRUE(full.ok) << full.image->LastError();
    const KvImage& whole = *full.image;
    // Starts with an empty file and ends one byte short of the full one.
    for (size_t cut = 0; cut < c.file.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        Decoded part = DecodeBytes(Bytes(c.file.begin(), c.file.begin() + static_cast<std::ptrdiff_t>(cut)));
        // Up to the palette there is not enough to know the picture, so decoding fails. Fewer than
        // 14 bytes are not even recognised as a BMP, while later cuts hit the information header.
        if (cut < c.paletteStart) {
            EXPECT_FALSE(part.ok);
            EXPECT_STREQ(part.image->LastError(), cut < 14 ? "Not a BMP" : "Error reading BMP info");
            continue;
        }
        ASSERT_TRUE(part.ok) << part.image->LastError();
        const KvImage& image = *part.image;
        for (uint32_t i = 0; i < whole.ColorCount(); ++i) {
            // A palette entry counts only when its last byte is there. In Info40 entry 0 takes
            // bytes 54 to 57, so it needs a cut of at least 58; at 57 the whole entry must be 0,
            // not just its missing byte.
            const bool supplied = c.paletteStart + (i + 1) * c.recordBytes <= cut;
            EXPECT_EQ(image.PaletteEntry(i), supplied ? whole.PaletteEntry(i) : RGBQUAD{}) << "entry " << i;
        }
        // RowPointer(0) is the start of the whole buffer, so the index runs across all rows and
        // their padding. The cases are uncompressed and bottom-up, which makes file order and
        // memory order the same.
        for (uint32_t i = 0; i < whole.ImageSize(); ++i) {
            const bool supplied = c.pixelStart + i < cut;
            ASSERT_EQ(image.RowPointer(0)[i], supplied ? whole.RowPointer(0)[i] : 0) << "pixel byte " << i;
        }
    }
}

// The two offsets follow from the header sizes. Info40 starts its palette at 14 + 40 = 54 and its
// pixels 4 records of 4 bytes later, at 70. Core12 gives 14 + 12 = 26 and, with 16 records of 3
// bytes, 74. Without a file header the palette follows at 40 and the pixels at 56.
const TruncationCase kTruncationCases[] = {
    {"Info40", FileOf(With(PaletteInfo(8), [](Info& i) { i.colorsUsed = 4; }), kFourColors, {0, 1, 2, 3, 3, 2, 1, 0}), 54, 70, 4},
    {"Core12", FileOf(PaletteInfo(4, 0, 12), PaletteOf({kRed, kGreen, kBlue, kWhite, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 3),
                      {0x01, 0x23, 0, 0, 0x32, 0x10, 0, 0}),
     26, 74, 3},
    {"BareInfo40", BareDib(With(PaletteInfo(8), [](Info& i) { i.colorsUsed = 4; }), kFourColors, {0, 1, 2, 3, 3, 2, 1, 0}), 40, 56, 4},
};

INSTANTIATE_TEST_SUITE_P(Bmp, Truncated, ::testing::ValuesIn(kTruncationCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Hostile run-length streams: whatever the codes say, nothing lands outside the pixel buffer
// (the sanitizer build checks that) and what lands inside is where the codes put it.

struct HostileRleCase {
    const char* name;
    uint16_t bitCount;
    uint32_t compression;
    // The run-length codes as they stand in the file, in place of rows.
    Bytes codes;
    std::vector<uint8_t> pixelBytes;  // the whole 3 x 2 buffer afterwards (8 bytes)
};

class HostileRle : public ::testing::TestWithParam<HostileRleCase> {};

// Damaged codes are no reason to refuse the file: decoding must succeed, and the raw buffer is
// compared so that writes into the row padding show as well.
TEST_P(HostileRle, StaysInsideThePixelBuffer)
{
    const HostileRleCase& c = GetParam();
    Decoded decoded = DecodeBytes(FileOf(PaletteInfo(c.bitCount, c.compression), kFourColors, c.codes));
    ASSERT_TRUE(decoded.ok) << decoded.image->LastError();
    const KvImage& image = *decoded.image;
    // Ends the test if the buffer has another size than expected, before it is read as a range.
    ASSERT_EQ(image.ImageSize(), c.pixelBytes.size());
    EXPECT_EQ(Bytes(image.RowPointer(0), image.RowPointer(0) + image.ImageSize()), c.pixelBytes);
}

// Used to push the position far out: 50 deltas of 255 add up to 12750 columns and 12750 rows.
Bytes Repeat(const Bytes& unit, int times)
{
    Bytes out;
    for (int i = 0; i < times; ++i) out = out + unit;
    return out;
}

// Rle8DeltaPastRowThenRun moves to column 200, where the run writes nothing; after the end-of-line
// code two 1s land at bytes 4 and 5, the start of the top row. In Rle8RunCountsFarPastTheImage a
// run also fills the padding byte, hence four 2s. In Rle4AbsoluteRunOffTheEnd the delta goes to
// column 3 of the top row, the low half of byte 5. The nibbles 2 1 2 1 2 fill the rest as 0x02
// 0x12 0x12, and the remainder of the 255 is dropped.
const HostileRleCase kHostileRleCases[] = {
    {"Rle8HugeDeltasThenRuns", 8, 1, Repeat({0, 2, 255, 255}, 50) + Repeat({255, 3}, 20), Bytes(8, 0)},
    {"Rle8DeltaPastRowThenRun", 8, 1, Rle({0, 2, 200, 0, 255, 3, 0, 0, 2, 1}), {0, 0, 0, 0, 1, 1, 0, 0}},
    {"Rle8AbsoluteRunOffTheEnd", 8, 1, Rle({0, 0, 0, 2, 2, 0, 0, 255}) + Bytes(255, 3) + Rle({0, 0, 2, 2}),
     {0, 0, 0, 0, 0, 0, 3, 3}},
    {"Rle8EndOfLinesPastTheHeight", 8, 1, Repeat({0, 0}, 1000) + Rle({3, 3}), Bytes(8, 0)},
    {"Rle8RunCountsFarPastTheImage", 8, 1, Repeat({255, 2}, 100), {2, 2, 2, 2, 0, 0, 0, 0}},
    {"Rle8CutInsideAbsoluteRun", 8, 1, Rle({0, 200, 1, 2, 3, 1, 2}), {1, 2, 3, 1, 2, 0, 0, 0}},
    {"Rle4RunsFarPastTheImage", 4, 2, Repeat({255, 0x12}, 100), {0x12, 0x12, 0x12, 0x12, 0x12, 0x12, 0x12, 0x12}},
    {"Rle4HugeDeltas", 4, 2, Repeat({0, 2, 255, 255}, 50) + Repeat({255, 0x33}, 4), Bytes(8, 0)},
    {"Rle4AbsoluteRunOffTheEnd", 4, 2, Rle({0, 2, 3, 1, 0, 255}) + Bytes(128, 0x21), {0, 0, 0, 0, 0, 0x02, 0x12, 0x12}},
    {"Rle4CutInsideAbsoluteRun", 4, 2, Rle({0, 9, 0x12}), {0x12, 0, 0, 0, 0, 0, 0, 0}},
    {"Rle8OnFourBitImage", 4, 1, Rle({255, 0x31, 0, 1}), {0x31, 0x31, 0x31, 0x31, 0, 0, 0, 0}},
};

INSTANTIATE_TEST_SUITE_P(Bmp, HostileRle, ::testing::ValuesIn(kHostileRleCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Pixel offsets and palette counts from the file cannot send the reader anywhere harmful.
TEST(BmpDecode, HostileOffsetsAndCountsLeavePixelsZero)
{
    Bytes file = FileOf(PaletteInfo(8), kFourColors, Bytes(8, 1));
    // The offsets lie far beyond the end of the file, and two of them come close to the limit of a
    // signed or unsigned 32-bit number, where adding to them could wrap around.
    for (uint32_t offset : {0x7FFFFFF0u, 0xFFFFFFFFu, 1000u}) {
        Bytes copy = file;
        // Bytes 10 to 13 of the file header hold the pixel offset. memcpy writes it in the
        // machine's own byte order, which matches the file on a little-endian host.
        std::memcpy(&copy[10], &offset, 4);
        Decoded decoded = DecodeBytes(copy);
        ASSERT_TRUE(decoded.ok) << offset;
        EXPECT_EQ(decoded.image->RowPointer(0)[0], 0) << offset;
    }
    Info huge = PaletteInfo(8);
    // The largest possible count must be limited to what an 8-bit palette can hold. The four
    // entries the file does have must still be read.
    huge.colorsUsed = 0xFFFFFFFF;
    Decoded decoded = DecodeBytes(FileOf(huge, kFourColors, Bytes(8, 1)));
    ASSERT_TRUE(decoded.ok);
    EXPECT_EQ(decoded.image->PaletteEntry(3), (RGBQUAD{255, 255, 255, 0}));
    EXPECT_EQ(decoded.image->RowPointer(0)[0], 1);  // the pixel offset still finds the rows
}

// ---------------------------------------------------------------------------------------------
// Writing.

struct WriteCase {
    const char* name;
    uint32_t depth;
    // Gives the picture an alpha plane. The encoder stores it for 24-bit pictures and drops it for
    // palette ones.
    bool alpha;
};

// A 5 x 3 picture (odd width: row padding at every depth) with a distinct value per pixel.
std::unique_ptr<KvImage> Picture(const WriteCase& c)
{
    auto image = std::make_unique<KvImage>(5, 3, c.depth, FORMAT_BMP);
    if (c.depth <= 8) {
        // The factors give entries that differ from each other in each colour channel, so that
        // swapped channels or entries become visible. The casts keep the low byte where a product
        // exceeds 255.
        for (uint32_t i = 0; i < image->ColorCount(); ++i)
            image->SetPaletteEntry(i, static_cast<uint8_t>(i * 37), static_cast<uint8_t>(255 - i * 11),
                                   static_cast<uint8_t>(i * 5), 0);
    }
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 5; ++x) {
            const int v = y * 5 + x;
            // The remainder keeps the index within the palette. With 256 or 16 entries the 15
            // pixels get 15 different indexes, while with 2 entries they alternate between 0 and
            // 1.
            if (c.depth <= 8) image->PutIndex(x, y, static_cast<uint8_t>(v * 17 % image->ColorCount()));
            else image->PutColor(x, y, RGBQUAD{static_cast<uint8_t>(v * 16), static_cast<uint8_t>(255 - v * 9),
                                               static_cast<uint8_t>(v * 3), 0});
        }
    }
    if (c.alpha) {
        // The plane has to exist before values are put into it. They run from 0 to 14 * 18 = 252;
        // as they are not all 0, the decoder will not take the picture for an opaque one.
        image->CreateAlpha();
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 5; ++x) image->PutAlpha(x, y, static_cast<uint8_t>((y * 5 + x) * 18));
    }
    return image;
}

class Written : public ::testing::TestWithParam<WriteCase> {};

// Checks the written file in three ways: header fields at their fixed offsets, our own decoder,
// and other programs. A mistake made alike in our encoder and decoder would pass the second check,
// so the third is needed.
TEST_P(Written, RoundTripsExactlyAndPeersReadTheSamePixels)
{
    const WriteCase& c = GetParam();
    std::unique_ptr<KvImage> image = Picture(c);
    Bytes file;
    ASSERT_TRUE(kvtest::EncodeToMemory(*image, FORMAT_BMP, file)) << image->LastError();

    // Alpha turns 24-bit pixels into 32-bit ones. Rows of 5 * 4 = 20 bytes need no padding, so
    // three rows take 60 bytes. Without alpha the buffer is expected in the file at its own size,
    // padding included.
    const bool thirtyTwo = c.alpha && c.depth == 24;
    const uint32_t pixelBytes = thirtyTwo ? 5 * 3 * 4 : image->ImageSize();
    // 54 is the 14-byte file header plus the 40-byte information header.
    const uint32_t offset = 54 + image->PaletteBytes();
    ASSERT_EQ(file.size(), offset + pixelBytes);
    EXPECT_EQ(file[0], 'B');
    EXPECT_EQ(file[1], 'M');
    // Three bytes of the size field are enough for files as small as these.
    EXPECT_EQ(file[2] | file[3] << 8 | file[4] << 16, static_cast<int>(file.size()));
    EXPECT_EQ(file[10] | file[11] << 8, static_cast<int>(offset));
    EXPECT_EQ(uint32_t{file[28]}, thirtyTwo ? 32u : c.depth);
    EXPECT_EQ(file[30], uint8_t{0});  // BI_RGB
    // The horizontal resolution in pixels per metre: 96 per inch divided by 0.0254 is 3779.5,
    // rounded to 3780.
    EXPECT_EQ(file[38] | file[39] << 8, 3780);

    Decoded back = DecodeBytes(file);
    ASSERT_TRUE(back.ok) << back.image->LastError();
    // The 32-bit file comes back as a 24-bit picture with a separate alpha plane, the form it had
    // before writing.
    EXPECT_EQ(back.image->BitDepth(), c.depth);
    EXPECT_EQ(back.image->HasAlpha(), thirtyTwo);
    EXPECT_EQ(Pixels(*back.image), Pixels(*image));
    // For palette pictures the indexes themselves must survive, not just the colours they lead to.
    if (c.depth <= 8) {
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 5; ++x) EXPECT_EQ(back.image->IndexAt(x, y), image->IndexAt(x, y));
    }

    kvtest::TempDir dir;
    const std::string path = dir.File("written.bmp");
    ASSERT_TRUE(kvtest::WriteFile(path, file));
    const kvtest::Rgba ours = kvtest::ToRgba(*back.image);
    std::vector<kvtest::PeerPicture> peers = kvtest::ReadWithPeers(path);
    for (kvtest::PeerPicture& theirs : peers) {
        // Pillow takes the fourth byte of a 32-bit BI_RGB pixel as padding: compare colours.
        if (thirtyTwo && std::string(theirs.peer) == "Pillow")
            for (size_t i = 3; i < theirs.picture.pixels.size() && i < ours.pixels.size(); i += 4)
                theirs.picture.pixels[i] = ours.pixels[i];
        const kvtest::Difference difference = kvtest::Compare(theirs.picture, ours);
        EXPECT_EQ(difference.pixels, 0u) << theirs.peer << ": " << kvtest::Describe(difference);
    }
    // Stands at the end so that the header and round-trip checks run even where no peer decoder is
    // installed.
    if (peers.empty()) GTEST_SKIP() << "neither ImageMagick nor Pillow is installed";
}

const WriteCase kWriteCases[] = {
    {"Depth1", 1, false}, {"Depth4", 4, false}, {"Depth8", 8, false}, {"Depth24", 24, false}, {"Depth24WithAlpha", 24, true},
};

INSTANTIATE_TEST_SUITE_P(Bmp, Written, ::testing::ValuesIn(kWriteCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BmpEncode, TwentyFourBitWithAlphaIsWrittenAsBgraRowsBottomUp)
{
    KvImage image(2, 2, 24, FORMAT_BMP);
    image.PutColor(0, 0, RGBQUAD{1, 2, 3, 0});
    image.PutColor(1, 0, RGBQUAD{4, 5, 6, 0});
    image.PutColor(0, 1, RGBQUAD{7, 8, 9, 0});
    image.PutColor(1, 1, RGBQUAD{10, 11, 12, 0});
    ASSERT_TRUE(image.CreateAlpha());
    image.PutAlpha(1, 0, 0x40);
    // Two pixels get an alpha of their own. The other two keep what CreateAlpha gave them, which
    // the expected bytes show to be 255.
    image.PutAlpha(0, 1, 0);
    Bytes file;
    ASSERT_TRUE(kvtest::EncodeToMemory(image, FORMAT_BMP, file));
    // Headers of 54 bytes and 2 x 2 pixels of 4 bytes: 70 in all, with no palette and no row
    // padding.
    ASSERT_EQ(file.size(), 54u + 4 * 2 * 2);
    EXPECT_EQ(file[10], uint8_t{54});
    EXPECT_EQ(file[34], uint8_t{16});  // image size width x 4 x height
    // The row with y = 0 comes first in the file, so y counts from the bottom row upwards. Each
    // pixel is stored as blue, green, red and alpha.
    EXPECT_EQ(Bytes(file.begin() + 54, file.end()), (Bytes{1, 2, 3, 255, 4, 5, 6, 0x40, 7, 8, 9, 0, 10, 11, 12, 255}));
}

TEST(BmpEncode, PaletteImageDropsItsAlphaPlane)
{
    std::unique_ptr<KvImage> image = Picture({"", 8, true});
    Bytes file;
    ASSERT_TRUE(kvtest::EncodeToMemory(*image, FORMAT_BMP, file));
    // 1024 is the palette of 256 records of 4 bytes. The pixel part has the plain 8-bit size, so
    // no alpha was added.
    EXPECT_EQ(file.size(), 54u + 1024 + image->ImageSize());
    EXPECT_EQ(file[28], uint8_t{8});
}

// A stream that takes nothing: the encoder must not report a file it did not write.
class FullDisk : public KvMemFile {
public:
    // Both ways of writing are overridden, so the encoder meets a failure whichever one it uses.
    // The rest of the stream works as usual.
    size_t Write(const void*, size_t, size_t) override { return 0; }
    bool PutC(uint8_t) override { return false; }
};

TEST(BmpEncode, RefusesWhatItCannotWrite)
{
    KvImageBMP codec;
    KvImage empty;
    // A picture without pixels must be refused before anything is written.
    codec.BorrowFrom(&empty);
    KvMemFile stream;
    ASSERT_TRUE(stream.OpenGrowable());
    EXPECT_FALSE(codec.Encode(&stream));
    EXPECT_STREQ(codec.LastError(), "null image!!!");

    // One palette picture and one with alpha, because the latter is stored as 32-bit rows and not
    // as the plain buffer. Both must notice the failed write.
    for (const WriteCase c : {WriteCase{"", 8, false}, WriteCase{"", 24, true}}) {
        std::unique_ptr<KvImage> image = Picture(c);
        KvImageBMP writer;
        writer.BorrowFrom(image.get());
        FullDisk disk;
        ASSERT_TRUE(disk.OpenGrowable());
        EXPECT_FALSE(writer.Encode(&disk)) << c.depth;
        // The caller needs a reason as well as the false result, but the wording is left open.
        EXPECT_STRNE(writer.LastError(), "");
    }
}

// ---------------------------------------------------------------------------------------------
// Conformance with the shared corpus. The references are what peer decoders show; where this
// codec's documented behaviour differs, the test checks that behaviour instead:
// - 5- and 6-bit channels are shifted into the top bits, not widened by bit replication, so
//   the reference's channel with its low bits cleared must match exactly;
// - other bit-field layouts (channels not at the 5-5-5/5-6-5 places, masks that are not whole
//   bytes) are scaled to 8 bits, within one level of the references' bit replication;
// - codings it does not read (Huffman, RLE24), bit counts without a layout (0, 64 ...) and
//   information headers shorter than 40 bytes other than OS/2's 12 must fail cleanly.

enum class Expect { Exact, TopBitsOf16, Scaled, Embedded, Refused };

// Text for failure messages and for the summary line. The switch has no default, so a compiler can
// warn when a new value is added without a name; the last return covers values outside the enum.
const char* Name(Expect expect)
{
    switch (expect) {
    case Expect::Exact: return "exact";
    case Expect::TopBitsOf16: return "16-bit top bits";
    case Expect::Scaled: return "bit fields scaled to 8 bits";
    case Expect::Embedded: return "embedded JPEG or PNG";
    case Expect::Refused: return "refused";
    }
    return "";
}

struct Layout {
    Expect expect = Expect::Exact;
    // Filled in for 16- and 32-bit files, where they decide between the kinds of comparison.
    // ApplyLayout needs the number of bits in each.
    uint32_t redMask = 0, greenMask = 0, blueMask = 0;
};

// Reads past the end give 0 instead of failing, which lets Classify look at any field of a short
// file without checking its length. The top byte is widened to unsigned first, because shifting it
// into the sign bit of an int is to be avoided.
uint32_t Le32(const Bytes& b, size_t at)
{
    return at + 4 <= b.size() ? (b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24) : 0;
}

uint32_t Le16(const Bytes& b, size_t at)
{
    return at + 2 <= b.size() ? (b[at] | b[at + 1] << 8) : 0;
}

// True for a mask that covers exactly one byte of the pixel. Such a channel is copied as it is and
// needs no scaling, wherever the byte stands.
bool WholeBytes(uint32_t mask)
{
    return mask == 0xFF || mask == 0xFF00 || mask == 0xFF0000 || mask == 0xFF000000u;
}

// What this codec is documented to do with a file, from its headers.
Layout Classify(const Bytes& file)
{
    Layout layout;
    // The information header follows the 14-byte file header, or starts the file when there is no
    // "BM".
    const size_t info = (file.size() >= 2 && file[0] == 'B' && file[1] == 'M') ? 14 : 0;
    const uint32_t size = Le32(file, info);
    // 12 is the one size below 40 that the codec reads. A missing size field reads as 0 and is
    // refused here too.
    if (size != 12 && size < 40) return {Expect::Refused};
    // Longer headers must show planes 1; without "BM" in front they must also have colours
    // used 0 and an image size covering the rows, as the only sign the bytes are a bitmap.
    if (size > 40 && size != 64) {
        const int64_t width = static_cast<int32_t>(Le32(file, info + 4));
        // Widened to 64 bits before abs, because the smallest 32-bit number has no positive
        // counterpart in 32 bits.
        const int64_t height = std::abs(static_cast<int64_t>(static_cast<int32_t>(Le32(file, info + 8))));
        // Rows are rounded up to whole 32-bit words: 5 pixels of 24 bits are 120 bits, (120 + 31)
        // / 32 = 4 words, 16 bytes.
        const uint64_t needed = (Le16(file, info + 14) * static_cast<uint64_t>(static_cast<uint32_t>(width)) + 31) / 32 * 4 *
                                static_cast<uint64_t>(height);
        if (Le16(file, info + 12) != 1) return {Expect::Refused};
        if (info == 0 && (Le32(file, info + 32) != 0 || Le32(file, info + 20) < needed)) return {Expect::Refused};
    }
    // The 12-byte header has 16-bit width and height fields, so its bit count stands 4 bytes
    // earlier, and it has no compression field at all.
    const uint32_t bitCount = size == 12 ? Le16(file, info + 10) : Le16(file, info + 14);
    const uint32_t compression = size == 12 ? 0 : Le32(file, info + 16);
    // OS/2 2.x headers use 3 and 4 for Huffman and RLE24; Windows ones for JPEG and PNG.
    if ((compression == 4 || compression == 5) && size != 64) return {Expect::Embedded};
    switch (bitCount) {
    case 1:
    case 4:
    case 8:
        // Compression 1 and 2 are the run-length codings, which are accepted here whatever the
        // palette depth.
        return {compression <= 2 ? Expect::Exact : Expect::Refused};
    case 2:
    case 24:
        return {compression == 0 ? Expect::Exact : Expect::Refused};
    case 16:
    case 32:
        // These two depths need their channel masks looked at, which happens after the switch.
        break;
    default:
        return {Expect::Refused};
    }
    if (bitCount == 32 && compression != 0 && compression != 3) return {Expect::Refused};
    // The layout without masks in the file: 5-5-5 for 16 bits and one byte per channel for 32.
    layout.redMask = bitCount == 16 ? 0x7C00 : 0xFF0000;
    layout.greenMask = bitCount == 16 ? 0x03E0 : 0xFF00;
    layout.blueMask = bitCount == 16 ? 0x001F : 0xFF;
    if (compression == 3) {
        // The masks start 40 bytes into the header in both arrangements, whether they follow a
        // 40-byte header or belong to a longer one.
        layout.redMask = Le32(file, info + 40);
        layout.greenMask = Le32(file, info + 44);
        layout.blueMask = Le32(file, info + 48);
    }
    if (bitCount == 16) {
        // Blue must fill the low 5 bits, with red and green at the places of 5-5-5 or 5-6-5. Any
        // other 16-bit layout, such as 4-4-4, is scaled instead of shifted.
        const bool standard = layout.blueMask == 0x1F && ((layout.redMask == 0x7C00 && layout.greenMask == 0x3E0) ||
                                                          (layout.redMask == 0xF800 && layout.greenMask == 0x7E0));
        layout.expect = standard ? Expect::TopBitsOf16 : Expect::Scaled;
    } else if (compression == 3) {
        // The order of the bytes does not matter here, so red and blue may be exchanged. A 32-bit
        // file without masks does not come this way and keeps the default, Exact.
        const bool bytes = WholeBytes(layout.redMask) && WholeBytes(layout.greenMask) && WholeBytes(layout.blueMask);
        layout.expect = bytes ? Expect::Exact : Expect::Scaled;
    }
    return layout;
}

int Bits(uint32_t mask)
{
    // The number of set bits is the width of the channel, 5 for 0x7C00 and 6 for 0x07E0.
    return __builtin_popcount(mask);
}

// The reference, and our decode, as far as this codec's documented behaviour lets them agree.
// Alpha bytes that are 0 everywhere mean no alpha here (peers show such a file as wholly
// transparent), so a wholly transparent reference is compared by its colours.
void ApplyLayout(const Layout& layout, kvtest::Rgba& reference)
{
    bool transparent = true;
    // Stops at the first alpha value that is not 0, so most pictures with visible pixels need only
    // a short look.
    for (size_t i = 3; i < reference.pixels.size() && transparent; i += 4) transparent = reference.pixels[i] == 0;
    for (size_t i = 0; i + 3 < reference.pixels.size(); i += 4) {
        uint8_t* p = &reference.pixels[i];
        if (layout.expect == Expect::TopBitsOf16) {
            // Builds a byte with as many top bits set as the channel is wide: 0xFF00 >> 5 is
            // 0x7F8, whose low byte is 0xF8, and 6 bits give 0xFC. A peer's 0xFF for a full 5-bit
            // channel thus becomes our 0xF8.
            p[0] &= static_cast<uint8_t>(0xFF00 >> Bits(layout.redMask));
            p[1] &= static_cast<uint8_t>(0xFF00 >> Bits(layout.greenMask));
            p[2] &= static_cast<uint8_t>(0xFF00 >> Bits(layout.blueMask));
        }
        if (transparent) p[3] = 255;
    }
}

bool SameAsAny(const Layout& layout, const kvtest::Rgba& ours, const std::vector<kvtest::Rgba>& references,
               std::string& why)
{
    // Each reference is copied by the loop, because ApplyLayout changes the picture it is given.
    // One match is enough; each miss adds its description to why, so a failure lists them all.
    for (kvtest::Rgba reference : references) {
        ApplyLayout(layout, reference);
        // Peers widen narrow channels by bit replication, this codec by rounding: at most
        // one level apart. Embedded JPEG goes through a different IDCT than the peers'.
        const int tolerance = layout.expect == Expect::Scaled ? 1 : layout.expect == Expect::Embedded ? 2 : 0;
        const kvtest::Difference difference = kvtest::Compare(ours, reference, tolerance);
        // The size is checked separately, so pictures of different sizes cannot pass with a count
        // of 0 differing pixels.
        if (difference.pixels == 0 && !difference.sizeMismatch) return true;
        why += " [" + kvtest::Describe(difference) + "]";
    }
    return false;
}

TEST(BmpConformance, CorpusFilesDecodeAsDocumented)
{
    const std::string corpus = kvtest::CorpusDir();
    if (corpus.empty()) GTEST_SKIP() << "corpus not found";
    const std::string folder = corpus + "/bmp/";
    std::map<Expect, int> matched;
    int withoutReference = 0, failedCleanly = 0;
    for (const std::string& name : kvtest::CorpusFiles("bmp")) {
        SCOPED_TRACE(name);
        const Bytes file = kvtest::ReadFile(folder + name);
        std::vector<kvtest::Rgba> references;
        kvtest::Rgba reference;
        // A file may have several valid renderings, for example with skipped pixels shown as
        // transparent, black or palette entry 0. The main reference goes first, since the size
        // check below uses references[0].
        if (kvtest::ReadPngRgba(folder + name + ".ref.png", reference)) references.push_back(reference);
        for (const char* kind : {"transparent", "index0", "black", "opaque", "alpha"})
            if (kvtest::ReadPngRgba(folder + name + ".alt-" + kind + ".png", reference)) references.push_back(reference);

        Decoded decoded = DecodeBytes(file);
        // Through the dispatch as well, so the fallback's first decoder sees every file.
        KvImage dispatched;
        // Decoding through the general entry point must succeed or fail just as the codec does
        // when called directly.
        EXPECT_EQ(kvtest::DecodeFromMemory(file, FORMAT_BMP, dispatched), decoded.ok);

        // Without a reference there is no picture to compare with. What remains to check is that a
        // refusal comes with a message.
        if (references.empty()) {
            ++withoutReference;
            if (!decoded.ok) {
                EXPECT_STRNE(decoded.image->LastError(), "");
            }
            continue;
        }
        const Layout layout = Classify(file);
        if (layout.expect == Expect::Refused) {
            EXPECT_FALSE(decoded.ok);
            EXPECT_STRNE(decoded.image->LastError(), "");
            // Counted only when the refusal really happened, so the summary does not include files
            // that were decoded against expectation.
            if (!decoded.ok) ++failedCleanly;
            continue;
        }
        if (!decoded.ok) {
            // ADD_FAILURE with continue records the problem and goes on to the next file, whereas
            // an ASSERT would end the test at the first one.
            ADD_FAILURE() << Name(layout.expect) << ": " << decoded.image->LastError();
            continue;
        }
        const kvtest::Rgba ours = kvtest::ToRgba(*decoded.image);
        // A wrong size is reported once here, instead of as a mismatch against each reference in
        // turn.
        if (ours.width != references[0].width || ours.height != references[0].height) {
            ADD_FAILURE() << "size " << ours.width << "x" << ours.height;
            continue;
        }
        std::string why;
        if (SameAsAny(layout, ours, references, why)) ++matched[layout.expect];
        else ADD_FAILURE() << Name(layout.expect) << ":" << why;
    }
    std::string summary;
    // The map is ordered by the enum, so the kinds appear in a fixed order, and a kind without a
    // match is left out.
    for (const auto& [expect, count] : matched) summary += std::string(" ") + Name(expect) + " " + std::to_string(count) + ";";
    std::printf("BMP corpus:%s refused as documented %d; without reference %d\n", summary.c_str(), failedCleanly,
                withoutReference);
}

}  // namespace

// A V5 header's embedded profile is kept; one that runs past the end of the file is left out.
TEST(BmpMetadata, EmbeddedProfileOfAVersion5Header)
{
    const Bytes profile = {'p', 'r', 'o', 'f', 'i', 'l', 'e', '!', 1, 2, 3};
    const auto build = [&](uint32_t claimedSize) {
        Bytes extra(84, 0);
        const Bytes embedded = {'D', 'E', 'B', 'M'};
        std::copy(embedded.begin(), embedded.end(), extra.begin() + 16);
        Bytes fields;
        Put32(fields, 124 + 4);  // from the header's start: behind the one padded pixel row
        Put32(fields, claimedSize);
        std::copy(fields.begin(), fields.end(), extra.begin() + 72);
        return FileOf(With(PaletteInfo(24, 0, 124, 1), [&](Info& i) { i.extra = extra; }), {}, {1, 2, 3, 0}) + profile;
    };
    KvImage image;
    ASSERT_TRUE(kvtest::DecodeFromMemory(build(static_cast<uint32_t>(profile.size())), FORMAT_BMP, image)) << image.LastError();
    EXPECT_TRUE(image.Metadata().Icc() == profile);
    EXPECT_EQ(image.ColorAt(0, 0).rgbRed, 3);

    KvImage cut;
    ASSERT_TRUE(kvtest::DecodeFromMemory(build(static_cast<uint32_t>(profile.size() + 1)), FORMAT_BMP, cut)) << cut.LastError();
    EXPECT_TRUE(cut.Metadata().Icc().empty());
}
