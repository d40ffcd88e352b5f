/*
 * Drives the PGX, PNM and Sun raster codecs through KvImage, both decoding and encoding, with
 * files built in memory byte by byte, files from an optional corpus, and pictures drawn by the
 * tests. Most decodes pass FORMAT_UNKNOWN, so format detection by content is exercised together
 * with the codec. Tables of cases feed the parameterised suites, while single tests cover
 * dispatch, probing, frames, refusals and samples wider than 8 bits. Results are turned into
 * top-down RGB, RGBA, indices or 16-bit samples before comparison, so the checks do not depend on
 * how KvImage stores its rows. Tests that need the corpus or an external decoder skip when it is
 * absent.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/builtin/KvImagePNM.h"
#include "image/KvFile.h"
#include "image/KvImage.h"
#include "support/TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;
using kvtest::Rgba;

// Takes the characters without a terminating zero. A literal passed here ends at its first zero
// byte, so binary data is appended as Bytes instead of being written into the string.
Bytes Text(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// Lets a case be written as header + map + data. The left side is taken by value, so a chain of
// additions keeps extending a temporary and leaves named operands unchanged.
Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Writes the values most significant byte first, the order of Sun raster headers whatever the
// host's own order: 0x59A66A95 becomes 59 A6 6A 95.
Bytes Be32(std::initializer_list<uint32_t> values)
{
    Bytes out;
    for (uint32_t v : values) out.insert(out.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
    return out;
}

// Sun raster header: width, height, depth, type, map type, map bytes.
Bytes SunHeader(uint32_t width, uint32_t height, uint32_t depth, uint32_t type, uint32_t mapType = 0, uint32_t mapLength = 0)
{
    // The fifth word, the data length, is written as 0 throughout, so the decoder has to work out
    // how much data to expect from the width, height and depth.
    return Be32({0x59A66A95, width, height, depth, 0, type, mapType, mapLength});
}

// The picture's pixels, top row first, as red, green, blue triples.
std::vector<uint8_t> TopDownRgb(const KvImage& image)
{
    // Going through RGBA gives bilevel, palette, grey and colour pictures one common form. The
    // loop then steps over four bytes and copies three, which drops alpha.
    const Rgba rgba = kvtest::ToRgba(image);
    std::vector<uint8_t> out;
    for (size_t i = 0; i < rgba.pixels.size(); i += 4) out.insert(out.end(), rgba.pixels.begin() + i, rgba.pixels.begin() + i + 3);
    return out;
}

// ---------------------------------------------------------------------------------------
// Corpus: every file of the three family folders decodes by content like its reference.

struct CorpusFile {
    std::string folder;
    std::string name;
};

// Runs when gtest registers the tests, before any test body, so the corpus must already be in
// place at that point.
std::vector<CorpusFile> FamilyFiles()
{
    std::vector<CorpusFile> files;
    for (const char* folder : {"pgx", "pnm", "ras"})
        for (const std::string& name : kvtest::CorpusFiles(folder)) files.push_back({folder, name});
    // With an empty list the suite would hold no tests at all. One nameless entry keeps it visible
    // as a single skipped test.
    if (files.empty()) files.push_back({"", ""});
    return files;
}

class FamilyCorpus : public ::testing::TestWithParam<CorpusFile> {};

// Decodes by content alone, then compares with the picture stored beside the file as name.ref.png.
// A file with no readable reference only has to decode.
TEST_P(FamilyCorpus, DecodesLikeReference)
{
    const CorpusFile& file = GetParam();
    const std::string dir = kvtest::CorpusDir();
    if (dir.empty() || file.name.empty()) GTEST_SKIP() << "corpus absent";
    const std::string path = dir + "/" + file.folder + "/" + file.name;
    KvImage image;
    // The result is kept rather than asserted at once, because what is demanded of it depends on
    // whether a reference exists.
    const bool decoded = kvtest::DecodeFromMemory(kvtest::ReadFile(path), FORMAT_UNKNOWN, image);
    Rgba expected;
    if (!kvtest::ReadPngRgba(path + ".ref.png", expected)) {
        // Signed PGX has no agreed rendering; it must still read.
        EXPECT_TRUE(decoded) << image.LastError();
        return;
    }
    ASSERT_TRUE(decoded) << image.LastError();
    // The folder name states which codec must have claimed the file, so a file put in the wrong
    // folder fails here even when its pixels are right.
    const uint32_t format = file.folder == "pgx" ? FORMAT_PGX : file.folder == "pnm" ? FORMAT_PNM : FORMAT_RAS;
    EXPECT_EQ(image.Format(), format);
    EXPECT_FALSE(image.IsPartial()) << image.Damage();
    // PNM references scale maxvals other than 255 and 65535 with round-half-to-even; ours
    // rounds halves up, one level apart on exact halves.
    const kvtest::Difference difference = kvtest::Compare(kvtest::ToRgba(image), expected, format == FORMAT_PNM ? 1 : 0);
    EXPECT_FALSE(difference.sizeMismatch);
    EXPECT_EQ(difference.pixels, 0u) << kvtest::Describe(difference);
}

// gtest wants names of plain characters, without duplicates. "pnm" and "a.ppm" give "pnm_a_ppm";
// two files in one folder that differ only in punctuation would give the same name and must be
// avoided.
std::string CorpusName(const ::testing::TestParamInfo<CorpusFile>& info)
{
    std::string name = info.param.name.empty() ? "absent" : info.param.folder + "_" + info.param.name;
    // The cast matters for bytes above 127: isalnum has undefined behaviour for negative values,
    // which a signed char would pass.
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Corpus, FamilyCorpus, ::testing::ValuesIn(FamilyFiles()), CorpusName);

// Puts every damaged file through all three format ids, whatever its real format. Decoding may
// succeed, since some damage leaves a readable picture, but a failure has to come with an error
// text.
TEST(FamilyCorpusDamaged, DamagedFilesEndCleanly)
{
    const std::string dir = kvtest::CorpusDir();
    if (dir.empty()) GTEST_SKIP() << "corpus absent";
    for (const std::string& name : kvtest::CorpusFiles("damaged")) {
        for (uint32_t format : {FORMAT_PGX, FORMAT_PNM, FORMAT_RAS}) {
            KvImage image;
            if (!kvtest::DecodeFromMemory(kvtest::ReadFile(dir + "/damaged/" + name), format, image)) {
                EXPECT_STRNE(image.LastError(), "") << name;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------
// Layouts: small files of each variant and the pixels they must give (top row first, RGB).

struct LayoutCase {
    // Becomes part of the gtest name, so it must be unique in the table and hold only letters and
    // digits.
    const char* name;
    Bytes file;
    uint32_t format;
    uint32_t width;
    uint32_t height;
    // Bit depth the decoded picture reports, which can differ from the file's: 10-bit PGX gives 8,
    // and 8-bit Sun data with a coloured map gives 24.
    uint32_t depth;
    std::vector<uint8_t> rgb;
};

// Three grey pixels in a row as RGB triples, for the many cases that are 3 by 1.
Bytes Grey3(uint8_t a, uint8_t b, uint8_t c)
{
    return {a, a, a, b, b, b, c, c, c};
}

// Scaling rounds halves up: 500 of maxval 1000 is 127.5 and gives 128. A sample over maxval is
// clamped first, so 200 of 100 gives 255. Raw bilevel bits run from the high end, so 0xA0 (1010
// 0000) is black, white, black. For signed 10-bit PGX, bytes 00 FE are -512; adding 512 gives 0,
// while 511 becomes 1023 and shifts down to 255.
std::vector<LayoutCase> LayoutCases()
{
    // SunColourMapRunLength traced: the map holds planes, reds 10 20, greens 30 40, blues 50 60,
    // so index 1 is 20, 40, 60. In the data 80 02 01 is three 1s and 80 00 is a literal 0x80,
    // which expands to 1 1 1 80 | 80 0 1 0. Rows are padded to an even length, so the fourth byte
    // of each is dropped. Index 0x80 lies past the two map entries and reads black.
    return {
        {"PlainBitsWithoutSpaces", Text("P1\n3 1\n010"), FORMAT_PNM, 3, 1, 1, Grey3(255, 0, 255)},
        {"RawBitsSetIsBlack", Text("P4 3 1\n") + Bytes{0xA0}, FORMAT_PNM, 3, 1, 1, Grey3(0, 255, 0)},
        // Maxval 15 is stretched to the full range, not stored as 0..15.
        {"PlainGreyMaxval15", Text("P2 # comment\n3 1 15\n0 15 5"), FORMAT_PNM, 3, 1, 8, Grey3(0, 255, 85)},
        {"PlainColourMaxval1000", Text("P3\n1 1\n1000\n1000 500 0\n"), FORMAT_PNM, 1, 1, 24, {255, 128, 0}},
        {"RawGrey16HighByte", Text("P5\n2 1\n65535\n") + Bytes{0x12, 0x34, 0xFF, 0xFF}, FORMAT_PNM, 2, 1, 8,
         {0x12, 0x12, 0x12, 255, 255, 255}},
        {"RawColourTwoRows", Text("P6\t1\r2 255 ") + Bytes{1, 2, 3, 4, 5, 6}, FORMAT_PNM, 1, 2, 24, {1, 2, 3, 4, 5, 6}},
        {"RawColourSampleAboveMaxvalClamped", Text("P6 1 1 100\n") + Bytes{200, 50, 0}, FORMAT_PNM, 1, 1, 24,
         {255, 128, 0}},
        {"PgxBigEndianUnsigned8", Text("PG ML + 8 3 1\n") + Bytes{0, 128, 255}, FORMAT_PGX, 3, 1, 8, Grey3(0, 128, 255)},
        // Signed samples are offset by half the range: -512 is black, 0 mid-grey, 511 white.
        {"PgxLittleEndianSigned10", Text("PG LM -10 3 1\n") + Bytes{0x00, 0xFE, 0x00, 0x00, 0xFF, 0x01}, FORMAT_PGX, 3,
         1, 8, Grey3(0, 128, 255)},
        {"PgxFourBitsStretched", Text("PG ML +4 3 1\n") + Bytes{0, 15, 5}, FORMAT_PGX, 3, 1, 8, Grey3(0, 255, 85)},
        {"PgxSixteenBitsShifted", Text("PG ML 16 1 1\n") + Bytes{0xAB, 0xCD}, FORMAT_PGX, 1, 1, 8, {0xAB, 0xAB, 0xAB}},
        {"SunBitsSetIsBlack", SunHeader(3, 1, 1, 1) + Bytes{0xA0, 0}, FORMAT_RAS, 3, 1, 1, Grey3(0, 255, 0)},
        {"SunGreyStandard", SunHeader(3, 1, 8, 1) + Bytes{0, 128, 255, 0}, FORMAT_RAS, 3, 1, 8, Grey3(0, 128, 255)},
        {"SunColourMapRunLength",
         SunHeader(3, 2, 8, 2, 1, 6) + Bytes{10, 20, 30, 40, 50, 60} + Bytes{0x80, 2, 1, 0x80, 0, 0x80, 0, 0, 1, 0},
         FORMAT_RAS, 3, 2, 24, {20, 40, 60, 20, 40, 60, 20, 40, 60, 0, 0, 0, 10, 30, 50, 20, 40, 60}},
        {"SunGreyMapStaysGrey", SunHeader(2, 1, 8, 1, 1, 6) + Bytes{9, 99, 9, 99, 9, 99} + Bytes{1, 0},
         FORMAT_RAS, 2, 1, 8, {99, 99, 99, 9, 9, 9}},
        {"SunBlueFirst24", SunHeader(1, 1, 24, 1) + Bytes{1, 2, 3, 0}, FORMAT_RAS, 1, 1, 24, {3, 2, 1}},
        {"SunRedFirst24", SunHeader(1, 1, 24, 3) + Bytes{1, 2, 3, 0}, FORMAT_RAS, 1, 1, 24, {1, 2, 3}},
        {"SunPaddedBlueFirst32", SunHeader(1, 1, 32, 1) + Bytes{0, 1, 2, 3}, FORMAT_RAS, 1, 1, 24, {3, 2, 1}},
        {"SunPaddedRedFirst32", SunHeader(1, 1, 32, 3) + Bytes{0, 1, 2, 3}, FORMAT_RAS, 1, 1, 24, {1, 2, 3}},
    };
}

class FamilyLayouts : public ::testing::TestWithParam<LayoutCase> {};

// Pixels are compared as RGB, which would hide a grey picture stored as 24-bit, so the depth is
// checked separately.
TEST_P(FamilyLayouts, DecodeToExpectedPixels)
{
    const LayoutCase& c = GetParam();
    // Through the content-sniffing fallback, so each file is also claimed by the right codec.
    KvImage image;
    ASSERT_TRUE(kvtest::DecodeFromMemory(c.file, FORMAT_UNKNOWN, image)) << image.LastError();
    EXPECT_EQ(image.Format(), c.format);
    EXPECT_EQ(image.Width(), c.width);
    EXPECT_EQ(image.Height(), c.height);
    EXPECT_EQ(image.BitDepth(), c.depth);
    EXPECT_FALSE(image.IsPartial()) << image.Damage();
    EXPECT_EQ(TopDownRgb(image), c.rgb);
}

INSTANTIATE_TEST_SUITE_P(Variants, FamilyLayouts, ::testing::ValuesIn(LayoutCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// Hostile and broken headers fail with a text; data that ends early reads as damage.

struct BrokenCase {
    const char* name;
    Bytes file;
};

std::vector<BrokenCase> BrokenCases()
{
    // The sizes are picked to upset arithmetic. 4000000000 squared times 3 bytes is 4.8e19, more
    // than 64 bits hold, and a row of 0xFFFFFFFF pixels at 4 bytes wraps to 0xFFFFFFFC in 32 bits.
    // A map of 771 bytes means 257 entries, one more than an 8-bit index can reach, while 768 is a
    // legal length with only 10 bytes present.
    return {
        {"Empty", {}},
        {"PnmMagicOnly", Text("P6\n")},
        {"PnmNoHeight", Text("P5 12")},
        {"PnmZeroWidth", Text("P5 0 4 255\n")},
        {"PnmMaxvalZero", Text("P5 1 1 0\n") + Bytes{0}},
        {"PnmMaxvalTooLarge", Text("P5 1 1 65536\n") + Bytes{0, 0}},
        {"PnmWidthOverflows32Bits", Text("P5 99999999999 1 255\n")},
        {"PnmHugeDimensions", Text("P6 4000000000 4000000000 255\n")},
        {"PnmGarbageInHeader", Text("P5 1 x 255\n")},
        {"PgxBadByteOrder", Text("PG XY + 8 1 1\n") + Bytes{0}},
        {"PgxPrecisionZero", Text("PG ML + 0 1 1\n") + Bytes{0}},
        {"PgxPrecision32", Text("PG ML + 32 1 1\n") + Bytes{0, 0, 0, 0}},
        {"PgxHugeDimensions", Text("PG ML + 16 2000000000 2000000000\n")},
        {"PgxNoNewline", Text("PG ML + 8 1 1")},
        {"SunShortHeader", Be32({0x59A66A95, 1, 1})},
        {"SunZeroHeight", SunHeader(1, 0, 8, 1)},
        {"SunDepth16", SunHeader(1, 1, 16, 1) + Bytes{0, 0}},
        {"SunTiffType", SunHeader(1, 1, 8, 4) + Bytes{0, 0}},
        {"SunMapTooLong", SunHeader(1, 1, 8, 1, 1, 771) + Bytes(771, 0) + Bytes{0, 0}},
        {"SunMapCutShort", SunHeader(1, 1, 8, 1, 1, 768) + Bytes(10, 0)},
        {"SunHugeDimensions", SunHeader(0x7FFFFFFF, 0x7FFFFFFF, 32, 2)},
        {"SunWidthWrapsRowBytes", SunHeader(0xFFFFFFFF, 1, 32, 1)},
    };
}

class FamilyBroken : public ::testing::TestWithParam<BrokenCase> {};

// Runs each file by content and again with the PNM id, so a wrong or unhelpful id must not turn a
// broken header into a picture either.
TEST_P(FamilyBroken, FailsWithText)
{
    for (uint32_t format : {FORMAT_UNKNOWN, FORMAT_PNM}) {
        KvImage image;
        EXPECT_FALSE(kvtest::DecodeFromMemory(GetParam().file, format, image)) << format;
        EXPECT_STRNE(image.LastError(), "");
        // This separates a bad header from short data: here nothing may be left behind, whereas a
        // truncated file still yields a partial picture.
        EXPECT_FALSE(image.HasPixels());
    }
}

INSTANTIATE_TEST_SUITE_P(Headers, FamilyBroken, ::testing::ValuesIn(BrokenCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Decoding counts as a success here, and the loss shows only through IsPartial.
TEST(FamilyTruncated, RowsThatEndEarlyReadAsDamageWithTheRestBlack)
{
    // All five are 2 by 2 with the second row incomplete. In the first four the lone 9 is
    // discarded with its row, not shown as a pixel. In the last, the run marker 0x80 arrives
    // without its count. A width of 2 is already even, so the Sun rows carry no padding.
    const Bytes files[] = {
        Text("P5 2 2 255\n") + Bytes{7, 8, 9},
        Text("P2 2 2 255\n7 8 9"),
        Text("PG ML + 8 2 2\n") + Bytes{7, 8, 9},
        SunHeader(2, 2, 8, 1) + Bytes{7, 8, 9},
        SunHeader(2, 2, 8, 2) + Bytes{7, 8, 0x80},
    };
    for (const Bytes& file : files) {
        KvImage image;
        ASSERT_TRUE(kvtest::DecodeFromMemory(file, FORMAT_UNKNOWN, image)) << image.LastError();
        EXPECT_TRUE(image.IsPartial());
        const auto rows = kvtest::TopDownIndices(image);
        EXPECT_EQ(rows[0], (std::vector<uint8_t>{7, 8}));
        EXPECT_EQ(rows[1], (std::vector<uint8_t>{0, 0}));
    }
}

// Claims of the fallback: a family file with another family id still reads by content, and
// files of other formats are left to their own codecs.
TEST(FamilyDispatch, ContentDecidesWhateverIdWasAsked)
{
    // The id passed is RAS but the bytes are PNM. The picture must report the format found, not
    // the one requested.
    KvImage image;
    ASSERT_TRUE(kvtest::DecodeFromMemory(Text("P5 1 1 255\n") + Bytes{42}, FORMAT_RAS, image)) << image.LastError();
    EXPECT_EQ(image.Format(), FORMAT_PNM);

    KvImage text;
    EXPECT_FALSE(kvtest::DecodeFromMemory(Text("Plain text, not a picture\n"), FORMAT_PGX, text));
    // The message is compared letter for letter, so any change to the library's text has to be
    // made here too.
    EXPECT_STREQ(text.LastError(), "error: unknowm format");
}

// The file is a bare header with no pixel data, so success shows that decoding stops once the size
// is known.
TEST(FamilyProbe, GivesSizeAndFormatWithoutPixels)
{
    KvImage image;
    // Has to be set before decoding; -1 asks for the dimensions only.
    image.SetInterrupt(-1);
    ASSERT_TRUE(kvtest::DecodeFromMemory(SunHeader(300, 200, 24, 1), FORMAT_UNKNOWN, image));
    EXPECT_EQ(image.Width(), 300u);
    EXPECT_EQ(image.Height(), 200u);
    EXPECT_EQ(image.Format(), FORMAT_RAS);
    EXPECT_FALSE(image.HasPixels());
    // The call returns true, yet LastError holds this notice, so a non-empty text alone does not
    // mean failure.
    EXPECT_STREQ(image.LastError(), "output dimensions returned");
}

TEST(FamilyFrames, AGreyPictureHasOneComponent)
{
    KvImage image;
    // Frames count from zero, so a picture with a single component has no frame 1 and decoding is
    // refused.
    image.SetFrameIndex(1);
    EXPECT_FALSE(kvtest::DecodeFromMemory(Text("P5 1 1 255\n") + Bytes{1}, FORMAT_PNM, image));
    EXPECT_STREQ(image.LastError(), "wrong frame!");
}

// ---------------------------------------------------------------------------------------
// Writing.

KvImage GreyPicture(uint32_t width, uint32_t height)
{
    // The grey ramp makes index and grey level equal, which the writers insist on. Values wrap at
    // 256: in the 7 by 5 picture the corner x = 6, y = 4 gives 266, stored as 10.
    KvImage image(width, height, 8, FORMAT_UNKNOWN);
    image.MakeGreyRamp();
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) image.PutIndex(int32_t(x), int32_t(y), uint8_t(x * 37 + y * 11));
    return image;
}

KvImage ColourPicture(uint32_t width, uint32_t height)
{
    // RGBQUAD lists blue first, so blue follows x, green follows y and red their product. A
    // swapped channel or a flipped axis therefore changes the pixels.
    KvImage image(width, height, 24, FORMAT_UNKNOWN);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            image.PutColor(int32_t(x), int32_t(y), RGBQUAD{uint8_t(x * 40), uint8_t(y * 30), uint8_t(x * y), 0});
    return image;
}

struct WriteCase {
    const char* name;
    uint32_t format;
    bool colour;
    const char* start;  // the first bytes written
};

class FamilyWrite : public ::testing::TestWithParam<WriteCase> {};

// Encodes a drawn picture, checks the opening bytes, then decodes by content and demands identical
// pixels. The width of 5 is odd, so Sun rows need a padding byte: 5 grey bytes become 6, and 15
// colour bytes become 16.
TEST_P(FamilyWrite, RoundTripsExactly)
{
    const WriteCase& c = GetParam();
    KvImage source = c.colour ? ColourPicture(5, 3) : GreyPicture(5, 3);
    Bytes bytes;
    ASSERT_TRUE(kvtest::EncodeToMemory(source, c.format, bytes)) << source.LastError();
    // Must be an assertion that stops the test, as the next check builds a range of this length
    // from the start of the buffer. The length comes from strlen, so an expected start must not
    // contain a zero byte.
    ASSERT_GE(bytes.size(), std::strlen(c.start));
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + std::strlen(c.start)), c.start);
    KvImage back;
    ASSERT_TRUE(kvtest::DecodeFromMemory(bytes, FORMAT_UNKNOWN, back)) << back.LastError();
    EXPECT_EQ(back.Format(), c.format);
    EXPECT_EQ(back.BitDepth(), c.colour ? 24u : 8u);
    EXPECT_EQ(kvtest::Compare(kvtest::ToRgba(back), kvtest::ToRgba(source)).pixels, 0u);
}

INSTANTIATE_TEST_SUITE_P(Formats, FamilyWrite,
                         ::testing::Values(WriteCase{"PnmGrey", FORMAT_PNM, false, "P5\n5 3\n255\n"},
                                           WriteCase{"PnmColour", FORMAT_PNM, true, "P6\n5 3\n255\n"},
                                           WriteCase{"PgxGrey", FORMAT_PGX, false, "PG ML + 8 5 3\n"},
                                           WriteCase{"SunGrey", FORMAT_RAS, false, "\x59\xA6\x6A\x95"},
                                           WriteCase{"SunColour", FORMAT_RAS, true, "\x59\xA6\x6A\x95"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Grey means 8 bits with an unchanged ramp. A bilevel picture is refused even with a ramp, and so
// is an 8-bit one with a single altered palette entry.
TEST(FamilyWriteRefusals, OnlyRgbOrIdentityGreyAndPgxOnlyGrey)
{
    KvImage colour = ColourPicture(2, 2);
    Bytes bytes;
    EXPECT_FALSE(kvtest::EncodeToMemory(colour, FORMAT_PGX, bytes));
    EXPECT_STREQ(colour.LastError(), "PGX can save only GrayScale images");

    KvImage bilevel(4, 1, 1, FORMAT_UNKNOWN);
    bilevel.MakeGreyRamp();
    KvImage tinted(4, 1, 8, FORMAT_UNKNOWN);
    tinted.MakeGreyRamp();
    // One red entry is enough to spoil the ramp; the other 255 stay grey.
    tinted.SetPaletteEntry(3, 255, 0, 0);
    for (KvImage* image : {&bilevel, &tinted}) {
        for (uint32_t format : {FORMAT_PGX, FORMAT_PNM, FORMAT_RAS}) {
            // Emptied before every attempt so that the later check speaks for this format alone: a
            // refused save must not leave a partial header behind.
            bytes.clear();
            EXPECT_FALSE(kvtest::EncodeToMemory(*image, format, bytes));
            EXPECT_STREQ(image->LastError(), "JasPer can save only RGB or GrayScale images");
            EXPECT_TRUE(bytes.empty());
        }
    }
}

// What we write, read by independent decoders.
TEST(FamilyPeers, PeerDecodersSeeOurPixels)
{
    // Holds the written pictures and the converted PNGs, and has to outlive the whole loop.
    kvtest::TempDir dir;
    struct Peer {
        const char* name;
        uint32_t format;
        bool colour;
        std::string extension;
    };
    const Peer files[] = {{"pnm grey", FORMAT_PNM, false, "pgm"},
                          {"pnm colour", FORMAT_PNM, true, "ppm"},
                          {"sun grey", FORMAT_RAS, false, "ras"},
                          {"sun colour", FORMAT_RAS, true, "ras"},
                          {"pgx", FORMAT_PGX, false, "pgx"}};
    // Counts comparisons made, not files written, so zero at the end means that no outside decoder
    // took part.
    int checks = 0;
    for (const Peer& peer : files) {
        KvImage source = peer.colour ? ColourPicture(7, 5) : GreyPicture(7, 5);
        // Taken from the source in memory, so an error shared by our writer and reader cannot hide
        // as it could in a round trip.
        const Rgba expected = kvtest::ToRgba(source);
        const std::string path = dir.File(std::string("out") + std::to_string(checks) + "." + peer.extension);
        ASSERT_TRUE(source.Save(path.c_str(), peer.format)) << source.LastError();
        Rgba seen;
        // Each outside decoder is optional: when one gives no picture its comparison is passed
        // over, and the others still run.
        if (kvtest::ReadWithImageMagick(path, seen)) {
            EXPECT_EQ(kvtest::Compare(seen, expected).pixels, 0u) << peer.name << " ImageMagick";
            ++checks;
        }
        if (peer.format != FORMAT_PGX && kvtest::ReadWithPillow(path, seen)) {
            EXPECT_EQ(kvtest::Compare(seen, expected).pixels, 0u) << peer.name << " Pillow";
            ++checks;
        }
        // An empty name marks PGX, for which no netpbm converter is used here.
        const std::string tool = peer.format == FORMAT_RAS ? "rasttopnm" : peer.format == FORMAT_PNM ? "pamtopnm" : "";
        if (!tool.empty() && kvtest::HaveTool(tool) && kvtest::HaveTool("pnmtopng")) {
            const std::string png = path + ".png";
            // A shell pipeline returns the status of its last command, here pnmtopng. Trouble in
            // the first tool shows only if pnmtopng then fails or the pixels differ. Both paths
            // are quoted because they pass through a shell.
            ASSERT_EQ(kvtest::Run(tool + " " + kvtest::Quote(path) + " 2>/dev/null | pnmtopng > " + kvtest::Quote(png) +
                                  " 2>/dev/null"),
                      0)
                << peer.name;
            ASSERT_TRUE(kvtest::ReadPngRgba(png, seen));
            EXPECT_EQ(kvtest::Compare(seen, expected).pixels, 0u) << peer.name << " netpbm";
            ++checks;
        }
    }
    if (checks == 0) GTEST_SKIP() << "no peer decoder installed";
}

// --- deep samples ---

Bytes Be16(std::initializer_list<uint32_t> values)
{
    Bytes out;
    // High byte first, as 16-bit PNM samples and PGX files marked ML store them. Only the low 16
    // bits of a value are kept.
    for (uint32_t v : values) out.insert(out.end(), {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
    return out;
}

// Samples wider than 8 bits become a deep picture of the values as stored (over maxval
// clamped, signed PGX offset), and its 8-bit view is the 8-bit decode: maxval divided out,
// 65535 and PGX precision shifted.
TEST(FamilyDeep, WideSamplesKeepTheirValues)
{
    struct Case {
        const char* name;
        Bytes file;
        uint32_t format;
        uint32_t channels;
        // Channels are interleaved, so a colour pixel takes three consecutive values.
        std::vector<uint16_t> expected;  // top row first
        // The value that stands for full brightness: maxval for PNM, and two to the precision
        // minus one for PGX, so 4095 for 12 bits.
        uint32_t maximum;
    };
    // In the first case 1200 exceeds maxval and is held at 1000. In the signed 12-bit case bytes
    // 00 F8 are -2048 and FF 07 are 2047; adding 2048 gives 0 and 4095.
    const Case cases[] = {
        {"p5_maxval_1000", Text("P5 3 1 1000\n") + Be16({0, 501, 1200}), FORMAT_PNM, 1, {0, 501, 1000}, 1000},
        {"p6_maxval_65535", Text("P6 2 1 65535\n") + Be16({1, 2, 3, 0xFFFF, 0x8000, 0x7FFF}), FORMAT_PNM, 3,
         {1, 2, 3, 0xFFFF, 0x8000, 0x7FFF}, 65535},
        {"p3_plain_4095", Text("P3 1 2 4095\n4095 0 2048\n1 2 3\n"), FORMAT_PNM, 3, {4095, 0, 2048, 1, 2, 3}, 4095},
        {"pgx_12_signed", Text("PG LM -12 2 1\n") + Bytes{0x00, 0xF8, 0xFF, 0x07}, FORMAT_PGX, 1, {0, 4095}, 4095},
        {"pgx_16", Text("PG ML 16 2 2\n") + Be16({0x1234, 0xFFFF, 0, 0x00FF}), FORMAT_PGX, 1,
         {0x1234, 0xFFFF, 0, 0x00FF}, 65535},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KvImage deep;
        // Compares the deep decode with its 8-bit view and hands the deep picture back for the
        // checks below.
        kvtest::ExpectDeepViewMatches(c.file, c.format, true, &deep);
        // Depth and channel count are asserted, not merely expected, because the sample range read
        // next relies on both.
        ASSERT_TRUE(deep.IsDeep());
        ASSERT_EQ(deep.DeepChannels(), c.channels);
        EXPECT_EQ(deep.DeepMaximum(), c.maximum);
        // The samples are one block of width times height times channels. Widening the width to
        // size_t first keeps the product from being computed in 32 bits.
        const std::vector<uint16_t> got(deep.DeepSamples(),
                                        deep.DeepSamples() + size_t{deep.Width()} * deep.Height() * c.channels);
        EXPECT_EQ(got, c.expected);
    }
    // Up to 8 bits the file decodes as always.
    kvtest::ExpectDeepViewMatches(Text("P5 2 1 255\n") + Bytes{7, 9}, FORMAT_PNM, false);
}

// A deep picture cut short keeps its rows and reads black after them, marked as damaged.
TEST(FamilyDeep, RowsThatEndEarlyReadBlack)
{
    // Two by three pixels need six samples and only three are present. The 300 opens the second
    // row, which is incomplete, so it is dropped and reads 0.
    const Bytes file = Text("P5 2 3 1000\n") + Be16({100, 200, 300});
    KvImage deep;
    kvtest::ExpectDeepViewMatches(file, FORMAT_PNM, true, &deep);
    EXPECT_TRUE(deep.IsPartial());
    const std::vector<uint16_t> got(deep.DeepSamples(), deep.DeepSamples() + 6);
    EXPECT_EQ(got, (std::vector<uint16_t>{100, 200, 0, 0, 0, 0}));
}

TEST(FamilyDeep, CorpusSixteenBitFiles)
{
    if (kvtest::CorpusDir().empty()) GTEST_SKIP() << "corpus absent";
    size_t checked = 0;
    for (const std::string& name : kvtest::CorpusFiles("photo")) {
        // The length test comes first because size() - 4 is unsigned and would wrap for a shorter
        // name. The extension match is case-sensitive.
        if (name.size() < 4 || (name.compare(name.size() - 4, 4, ".ppm") != 0 && name.compare(name.size() - 4, 4, ".pgm") != 0))
            continue;
        SCOPED_TRACE(name);
        // A deep result is demanded, so a .ppm or .pgm file with samples of 8 bits or fewer does
        // not belong in this folder.
        kvtest::ExpectDeepViewMatches(kvtest::ReadFile(kvtest::CorpusDir() + "/photo/" + name), FORMAT_PNM, true);
        ++checked;
    }
    // Without this, a corpus that holds no matching file would pass although nothing was compared.
    if (checked == 0) GTEST_SKIP() << "no 16-bit PNM in the corpus";
}

}  // namespace
