/*
 * Checks JPEG 2000 reading and writing through KvImage, for JP2 files and for bare code streams.
 * Pictures built by formula are written, read back and compared pixel by pixel, and corpus files
 * are compared with PNG references stored beside them. Hostile headers are made by cutting a valid
 * stream or overwriting its fields at fixed offsets, and must fail with a text and no pixels.
 * Component layouts that the writer does not produce come from opj_compress, wrapped in hand-built
 * JP2 boxes where the colour description matters. Tests that need the corpus or an outside tool
 * skip when it is absent.
 */
#include <gtest/gtest.h>
#include <lcms2.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/library/KvImageJ2K.h"
#include "image/KvFile.h"
#include "image/KvImage.h"
#include "support/TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;
using kvtest::Rgba;

// One step right adds 37 and one step down adds 11, so a transposed or flipped picture does not
// match. The cast keeps the low byte: x = 7, y = 0 gives 259, stored as 3.
KvImage GreyPicture(uint32_t width, uint32_t height)
{
    KvImage image(width, height, 8, FORMAT_UNKNOWN);
    image.MakeGreyRamp();
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) image.PutIndex(int32_t(x), int32_t(y), uint8_t(x * 37 + y * 11));
    return image;
}

// Smooth enough that the lossless stream is well under the raw size, with a sharp edge so a
// lossy stream could not pass for it.
KvImage ColourPicture(uint32_t width, uint32_t height)
{
    KvImage image(width, height, 24, FORMAT_UNKNOWN);
    // RGBQUAD lists blue first, so blue grows by 2 per column, green by 3 per row, and red jumps
    // from 20 to 230 at the middle column. At 64 by 48 the largest blue is 126 and the largest
    // green 141, so neither wraps.
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            image.PutColor(int32_t(x), int32_t(y),
                           RGBQUAD{uint8_t(x * 2), uint8_t(y * 3), uint8_t(x < width / 2 ? 20 : 230), 0});
    return image;
}

// Overwrites four bytes in place, highest first: 60000 is 0xEA60 and becomes 00 00 EA 60. There is
// no bounds check and the vector does not grow, so the caller must make sure that at + 3 lies
// inside it.
void PutBe32(Bytes& bytes, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i) bytes[at + i] = uint8_t(value >> (24 - 8 * i));
}

// Gives the offset of the first match only, or npos when there is none. Marker or box letters that
// happen to occur earlier in the data would be found instead.
size_t Find(const Bytes& bytes, const std::string& text)
{
    // Where char is signed, 0xFF in the text is -1 and would not equal the byte 255, hence the
    // cast before comparing.
    const auto at = std::search(bytes.begin(), bytes.end(), text.begin(), text.end(),
                                [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); });
    return at == bytes.end() ? std::string::npos : size_t(at - bytes.begin());
}

// ---------------------------------------------------------------------------------------
// Corpus: JP2 files and code streams decode by content like their references.

struct CorpusFile {
    std::string folder;
    std::string name;
};

std::vector<CorpusFile> Jpeg2000Files()
{
    std::vector<CorpusFile> files;
    for (const char* folder : {"jp2", "j2k"})
        for (const std::string& name : kvtest::CorpusFiles(folder)) files.push_back({folder, name});
    // An empty list would leave the parameterised suite without a test. The nameless placeholder
    // gives it one, which the test body then reports as skipped.
    if (files.empty()) files.push_back({"", ""});
    return files;
}

class Jpeg2000Corpus : public ::testing::TestWithParam<CorpusFile> {};

TEST_P(Jpeg2000Corpus, DecodesLikeReference)
{
    const CorpusFile& file = GetParam();
    const std::string dir = kvtest::CorpusDir();
    if (dir.empty() || file.name.empty()) GTEST_SKIP() << "corpus absent";
    const std::string path = dir + "/" + file.folder + "/" + file.name;
    KvImage image;
    // No format is given, so the decoder must tell a JP2 file from a code stream by its content.
    // The format check further down depends on this.
    const bool decoded = kvtest::DecodeFromMemory(kvtest::ReadFile(path), FORMAT_UNKNOWN, image);
    Rgba expected;
    // A file without a reference has no known right answer: it may decode or fail, but a failure
    // must leave an error text.
    if (!kvtest::ReadPngRgba(path + ".ref.png", expected)) {
        if (!decoded) {
            EXPECT_STRNE(image.LastError(), "");
        }
        return;
    }
    ASSERT_TRUE(decoded) << image.LastError();
    EXPECT_EQ(image.Format(), file.folder == "jp2" ? FORMAT_JP2 : FORMAT_JPC);
    // The references come from the same wavelet code; only colour conversions may round apart.
    const kvtest::Difference difference = kvtest::Compare(kvtest::ToRgba(image), expected, 1);
    EXPECT_FALSE(difference.sizeMismatch) << image.Width() << "x" << image.Height();
    EXPECT_EQ(difference.pixels, 0u) << kvtest::Describe(difference);
}

// GoogleTest accepts only letters, digits and underscores in a parameter name, so a-1.jp2 in
// folder jp2 becomes jp2_a_1_jp2. The folder in front keeps files of the same name in the two
// folders apart, as names must be unique within the suite.
std::string CorpusName(const ::testing::TestParamInfo<CorpusFile>& info)
{
    std::string name = info.param.name.empty() ? "absent" : info.param.folder + "_" + info.param.name;
    // isalnum is undefined for negative values, which bytes above 127 would be where char is
    // signed.
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Corpus, Jpeg2000Corpus, ::testing::ValuesIn(Jpeg2000Files()), CorpusName);

TEST(Jpeg2000CorpusDamaged, DamagedFilesEndCleanly)
{
    const std::string dir = kvtest::CorpusDir();
    if (dir.empty()) GTEST_SKIP() << "corpus absent";
    for (const std::string& name : kvtest::CorpusFiles("damaged")) {
        // The format is forced, so each damaged file is tried as a JP2 and as a code stream
        // whatever its content looks like. Decoding in spite of the damage is accepted.
        for (uint32_t format : {FORMAT_JP2, FORMAT_JPC}) {
            KvImage image;
            if (!kvtest::DecodeFromMemory(kvtest::ReadFile(dir + "/damaged/" + name), format, image)) {
                EXPECT_STRNE(image.LastError(), "") << name;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------
// Writing and reading back.

struct RoundTrip {
    const char* name;
    uint32_t format;
    bool colour;
    uint32_t width;
    uint32_t height;
};

class Jpeg2000RoundTrip : public ::testing::TestWithParam<RoundTrip> {};

// At the default quality a picture whose lossless stream fits in 90 % of the raw size comes
// back exactly.
TEST_P(Jpeg2000RoundTrip, DefaultQualityIsExact)
{
    const RoundTrip& c = GetParam();
    KvImage source = c.colour ? ColourPicture(c.width, c.height) : GreyPicture(c.width, c.height);
    Bytes bytes;
    ASSERT_TRUE(kvtest::EncodeToMemory(source, c.format, bytes)) << source.LastError();
    // The written bytes must be recognisable on their own, because the decode below is given no
    // format either.
    EXPECT_EQ(KvImageJ2K::FormatOfContent(bytes.data(), bytes.size()), c.format);
    KvImage back;
    ASSERT_TRUE(kvtest::DecodeFromMemory(bytes, FORMAT_UNKNOWN, back)) << back.LastError();
    EXPECT_EQ(back.Format(), c.format);
    // The component count survives the trip: colour returns as 24 bits and grey as 8 bits, not
    // widened to RGB.
    EXPECT_EQ(back.BitDepth(), c.colour ? 24u : 8u);
    EXPECT_FALSE(back.HasAlpha());
    const kvtest::Difference difference = kvtest::Compare(kvtest::ToRgba(back), kvtest::ToRgba(source));
    EXPECT_FALSE(difference.sizeMismatch);
    EXPECT_EQ(difference.pixels, 0u) << kvtest::Describe(difference);
}

// Besides even sizes the list has odd ones and sides of a single pixel, where halving in the
// wavelet transform leaves uneven or empty halves.
INSTANTIATE_TEST_SUITE_P(Shapes, Jpeg2000RoundTrip,
                         ::testing::Values(RoundTrip{"Jp2Colour", FORMAT_JP2, true, 64, 48},
                                           RoundTrip{"Jp2Grey", FORMAT_JP2, false, 40, 30},
                                           RoundTrip{"CodeStreamColour", FORMAT_JPC, true, 64, 48},
                                           RoundTrip{"CodeStreamGrey", FORMAT_JPC, false, 33, 17},
                                           RoundTrip{"OnePixel", FORMAT_JP2, true, 1, 1},
                                           RoundTrip{"OneColumn", FORMAT_JPC, false, 1, 19}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Jpeg2000Write, Jp2ColourIsMarkedSrgbAndGreyAsGrey)
{
    for (const bool colour : {true, false}) {
        KvImage source = colour ? ColourPicture(8, 8) : GreyPicture(8, 8);
        Bytes bytes;
        ASSERT_TRUE(kvtest::EncodeToMemory(source, FORMAT_JP2, bytes));
        // Find gives the place of the box type, so the payload starts 4 bytes on: method,
        // precedence and approximation take one byte each, then the colour space takes four,
        // big-endian. Its lowest byte is therefore at colr + 10.
        const size_t colr = Find(bytes, "colr");
        ASSERT_NE(colr, std::string::npos);
        ASSERT_LT(colr + 11, bytes.size());
        EXPECT_EQ(bytes[colr + 4], 1);  // enumerated colour space
        EXPECT_EQ(bytes[colr + 10], colour ? 16 : 17);  // sRGB, greyscale
        // Components: one for grey, three for colour (the SIZ count follows its 36 bytes).
        const size_t siz = Find(bytes, "\xFF\x51");
        ASSERT_NE(siz, std::string::npos);
        // The count takes two bytes, at siz + 38 and siz + 39. Only the low one is read, which is
        // enough for 1 or 3.
        EXPECT_EQ(bytes[siz + 39], colour ? 3 : 1);
    }
}

TEST(Jpeg2000Write, LowQualityGivesASmallerLossyStream)
{
    KvImage source = GreyPicture(64, 64);
    Bytes exact;
    ASSERT_TRUE(kvtest::EncodeToMemory(source, FORMAT_JPC, exact));
    // The quality is changed on the same picture after the exact stream was made, so the two sizes
    // differ through this setting alone.
    source.SetQuality(5);
    Bytes small;
    ASSERT_TRUE(kvtest::EncodeToMemory(source, FORMAT_JPC, small));
    // Quality 5 is taken as about 5 percent of the raw size: 64 * 64 * 5 / 100 is 204 in whole
    // numbers, and 200 bytes are allowed for headers, so the stream must stay below 404 bytes.
    EXPECT_LT(small.size(), 64u * 64u * 5u / 100u + 200u);
    EXPECT_LT(small.size(), exact.size());
    KvImage back;
    ASSERT_TRUE(kvtest::DecodeFromMemory(small, FORMAT_JPC, back)) << back.LastError();
    EXPECT_EQ(back.Width(), 64u);
}

TEST(Jpeg2000Write, RefusesPalettesThatAreNotTheGreyRamp)
{
    // A grey ramp is not enough by itself: at one bit per pixel the picture is refused all the
    // same.
    KvImage bilevel(4, 1, 1, FORMAT_UNKNOWN);
    bilevel.MakeGreyRamp();
    KvImage tinted(4, 1, 8, FORMAT_UNKNOWN);
    tinted.MakeGreyRamp();
    // One changed palette entry out of 256 is enough to make the picture no longer grey. No pixel
    // has to use the entry.
    tinted.SetPaletteEntry(3, 255, 0, 0);
    for (KvImage* image : {&bilevel, &tinted}) {
        for (uint32_t format : {FORMAT_JP2, FORMAT_JPC}) {
            Bytes bytes;
            EXPECT_FALSE(kvtest::EncodeToMemory(*image, format, bytes));
            EXPECT_STREQ(image->LastError(), "JasPer can save only RGB or GrayScale images");
            // The refusal must come before any output, so that a caller is not left with a partial
            // file.
            EXPECT_TRUE(bytes.empty());
        }
    }
}

TEST(Jpeg2000Probe, GivesSizeAndFormatWithoutDecoding)
{
    KvImage source = ColourPicture(30, 20);
    Bytes bytes;
    ASSERT_TRUE(kvtest::EncodeToMemory(source, FORMAT_JP2, bytes));
    KvImage image;
    // Has to be set before decoding: -1 asks for the header only, and the call still reports
    // success.
    image.SetInterrupt(-1);
    ASSERT_TRUE(kvtest::DecodeFromMemory(bytes, FORMAT_UNKNOWN, image)) << image.LastError();
    EXPECT_EQ(image.Width(), 30u);
    EXPECT_EQ(image.Height(), 20u);
    EXPECT_EQ(image.Format(), FORMAT_JP2);
    EXPECT_FALSE(image.HasPixels());
    // A successful probe leaves this text as well, so a non-empty LastError alone does not mean
    // that decoding failed.
    EXPECT_STREQ(image.LastError(), "output dimensions returned");
}

// A stream inside a larger one: the library's seeks count from where the stream stood.
TEST(Jpeg2000Stream, DecodesFromAnOffsetAndLeavesTheStreamOpen)
{
    KvImage source = GreyPicture(40, 30);
    Bytes bytes;
    ASSERT_TRUE(kvtest::EncodeToMemory(source, FORMAT_JP2, bytes));
    // The picture is preceded by 100 bytes of 0xEE, which is no valid signature. A seek counted
    // from the start of the whole stream would land in them or at the wrong place in the file.
    Bytes padded(100 + bytes.size(), 0xEE);
    std::copy(bytes.begin(), bytes.end(), padded.begin() + 100);
    KvMemFile stream(padded.data(), static_cast<int32_t>(padded.size()));
    // Decoding starts wherever the stream stands, so it must be placed at the first byte of the
    // picture beforehand.
    ASSERT_TRUE(stream.Seek(100, 0));
    KvImage image;
    ASSERT_TRUE(image.Decode(&stream, FORMAT_JP2)) << image.LastError();
    EXPECT_EQ(kvtest::Compare(kvtest::ToRgba(image), kvtest::ToRgba(source)).pixels, 0u);
    EXPECT_TRUE(stream.Seek(0, 0));  // still usable: the codec did not close it
}

// ---------------------------------------------------------------------------------------
// Hostile headers: each fails with a text before the library allocates anything large.

Bytes ValidStream()
{
    // A bare code stream is used because its SIZ fields lie at fixed offsets from the start of the
    // file. The hostile cases write at those offsets without a bounds check, so they rely on this
    // encode having succeeded.
    KvImage source = GreyPicture(16, 16);
    Bytes bytes;
    kvtest::EncodeToMemory(source, FORMAT_JPC, bytes);
    return bytes;
}

// A case holds a function and not the bytes, so listing the cases while tests are registered
// encodes nothing; each stream is made when its own test runs. The lambdas must stay without
// captures to convert to this plain pointer.
struct HostileCase {
    const char* name;
    Bytes (*make)();
};

// SIZ fields of a code stream, by file offset: width 8, height 12, tile size 24/28, count 40.
std::vector<HostileCase> HostileCases()
{
    // Cutting to 30 bytes ends the stream inside the tile height, before the component count at 40
    // is reached. The later cut to a third leaves more of the stream but drops its end.
    return {
        {"Empty", [] { return Bytes{}; }},
        {"SignatureOnly", [] { return Bytes{0xFF, 0x4F, 0xFF, 0x51}; }},
        {"CutInsideSiz", [] { Bytes b = ValidStream(); b.resize(30); return b; }},
        {"CutAfterHeader", [] { Bytes b = ValidStream(); b.resize(b.size() / 3); return b; }},
        {"ZeroWidth", [] { Bytes b = ValidStream(); PutBe32(b, 8, 0); return b; }},
        {"HugeDimensions",
         [] { Bytes b = ValidStream(); PutBe32(b, 8, 0x7FFFFFF0); PutBe32(b, 12, 0x7FFFFFF0);
              // The tile is made as large as the picture, so there is just one tile and the case
              // tests the dimensions, not the number of tiles.
              PutBe32(b, 24, 0x7FFFFFF0); PutBe32(b, 28, 0x7FFFFFF0); return b; }},
        {"MillionsOfTiles",
         [] { Bytes b = ValidStream(); PutBe32(b, 8, 60000); PutBe32(b, 12, 60000); PutBe32(b, 24, 1);
              // Tiles of one pixel in a picture of 60000 by 60000 make 3,600,000,000 tiles, which
              // must be refused before a table with an entry for each is set up.
              PutBe32(b, 28, 1); return b; }},
        {"ZeroTileSize", [] { Bytes b = ValidStream(); PutBe32(b, 24, 0); return b; }},
        {"TooManyComponents", [] { Bytes b = ValidStream(); b[40] = 0; b[41] = 65; return b; }},
        {"ZeroComponents", [] { Bytes b = ValidStream(); b[40] = 0; b[41] = 0; return b; }},
        {"Jp2BoxLengthPastEnd",
         [] { KvImage s = GreyPicture(8, 8); Bytes b; kvtest::EncodeToMemory(s, FORMAT_JP2, b);
              // The signature box takes the first 12 bytes, so offset 12 is the length of the
              // second box, which now claims far more than the file holds.
              PutBe32(b, 12, 0x7FFFFFF0); return b; }},
        {"Jp2WithoutCodeStream",
         [] { KvImage s = GreyPicture(8, 8); Bytes b; kvtest::EncodeToMemory(s, FORMAT_JP2, b);
              // The four bytes before the type are the length of the code stream box. Cutting
              // there removes the whole box and leaves the header boxes intact.
              b.resize(Find(b, "jp2c") - 4); return b; }},
    };
}

class Jpeg2000Hostile : public ::testing::TestWithParam<HostileCase> {};

TEST_P(Jpeg2000Hostile, FailsWithText)
{
    const Bytes file = GetParam().make();
    // Forcing a format must not get round the checks that run when the format is found by content,
    // so each file is tried in all three ways.
    for (uint32_t format : {FORMAT_UNKNOWN, FORMAT_JP2, FORMAT_JPC}) {
        KvImage image;
        EXPECT_FALSE(kvtest::DecodeFromMemory(file, format, image)) << format;
        EXPECT_STRNE(image.LastError(), "") << format;
        EXPECT_FALSE(image.HasPixels());
    }
}

INSTANTIATE_TEST_SUITE_P(Headers, Jpeg2000Hostile, ::testing::ValuesIn(HostileCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Built like the TooManyComponents case, but holds the exact text. The parameterised tests run
// under the name Headers/Jpeg2000Hostile, so this plain test forms a suite of its own.
TEST(Jpeg2000Hostile, TooManyComponentsSaysSo)
{
    Bytes bytes = ValidStream();
    // The count is big-endian over bytes 40 and 41, so 0 and 65 claim 65 components while the
    // stream still has data for one.
    bytes[40] = 0;
    bytes[41] = 65;
    KvImage image;
    EXPECT_FALSE(kvtest::DecodeFromMemory(bytes, FORMAT_JPC, image));
    EXPECT_STREQ(image.LastError(), "error: too many components");
}

// ---------------------------------------------------------------------------------------
// Streams made by the reference encoder: component layouts our writer never produces.

class Jpeg2000Peer : public ::testing::Test {
protected:
    // A skip raised here keeps the test body from running, so the tests of this fixture can call
    // Compress without looking for the tool themselves.
    void SetUp() override
    {
        if (!kvtest::HaveTool("opj_compress")) GTEST_SKIP() << "opj_compress absent";
    }
    // The extension of name tells opj_compress how to read the input: a .raw file has no header
    // and needs its layout in an -F option, while .pam and .pgx describe themselves. The .j2k
    // output name asks for a bare code stream.
    Bytes Compress(const std::string& name, const Bytes& input, const std::string& options)
    {
        const std::string in = dir.File(name);
        const std::string out = in + ".j2k";
        kvtest::WriteFile(in, input);
        // The function returns a value, so a fatal ASSERT cannot be used in it. The failure is
        // recorded, the run goes on, and several callers stop by themselves on an empty stream.
        EXPECT_EQ(kvtest::Run("opj_compress -i " + kvtest::Quote(in) + " -o " + kvtest::Quote(out) + " " + options +
                              " >/dev/null 2>&1"),
                  0);
        return kvtest::ReadFile(out);
    }
    // GoogleTest builds a new fixture for each test, so tests do not share files; within one test,
    // a name used twice would overwrite the earlier input.
    kvtest::TempDir dir;
};

// Full-size luma with quarter-size chroma and no colour space: converted to RGB at full size.
TEST_F(Jpeg2000Peer, SubsampledLumaChromaBecomesFullSizeRgb)
{
    // The raw file holds one plane after another: 64 luma samples of 82, then 16 of 90 and 16 of
    // 240 for the quarter-size chroma.
    Bytes raw(8 * 8, 82);
    raw.insert(raw.end(), 4 * 4, 90);
    raw.insert(raw.end(), 4 * 4, 240);
    // The 1x1:2x2:2x2 part gives the sampling step of each component. With -mct 0 the encoder
    // stores the components as given, and -n 1 keeps a single resolution, as a picture this small
    // cannot be halved many times.
    const Bytes stream = Compress("ycc.raw", raw, "-F 8,8,3,8,u@1x1:2x2:2x2 -mct 0 -n 1");
    KvImage image;
    ASSERT_TRUE(kvtest::DecodeFromMemory(stream, FORMAT_UNKNOWN, image)) << image.LastError();
    ASSERT_EQ(image.BitDepth(), 24u);
    ASSERT_EQ(image.Width(), 8u);
    ASSERT_EQ(image.Height(), 8u);
    for (int32_t y = 0; y < 8; ++y) {
        for (int32_t x = 0; x < 8; ++x) {
            const RGBQUAD colour = image.ColorAt(x, y);
            // Chroma is centred on 128, so red is 82 + 1.402 * 112 = 239, green 82 + 0.344 * 38 -
            // 0.714 * 112 = 15, and blue 82 - 1.772 * 38 = 15.
            EXPECT_NEAR(colour.rgbRed, 239, 1);
            EXPECT_NEAR(colour.rgbGreen, 15, 1);
            EXPECT_NEAR(colour.rgbBlue, 15, 1);
        }
    }
}

// Grey and alpha: two components, the first as a grey picture with the second as alpha;
// frameIndex picks a component, one past the last is refused.
TEST_F(Jpeg2000Peer, TwoComponentsTakeTheComponentPath)
{
    Bytes pam = {'P', '7', '\n'};
    const std::string head = "WIDTH 3\nHEIGHT 1\nDEPTH 2\nMAXVAL 255\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n";
    pam.insert(pam.end(), head.begin() + 0, head.end());
    // PAM interleaves its samples, so these are the pairs 10/255, 20/0 and 30/128: the first
    // component is 10, 20, 30 and the second 255, 0, 128.
    pam.insert(pam.end(), {10, 255, 20, 0, 30, 128});
    const Bytes stream = Compress("ya.pam", pam, "-n 1");
    ASSERT_FALSE(stream.empty());

    KvImage first;
    ASSERT_TRUE(kvtest::DecodeFromMemory(stream, FORMAT_JPC, first)) << first.LastError();
    EXPECT_EQ(first.FrameCount(), 2);
    EXPECT_EQ(kvtest::TopDownIndices(first)[0], (std::vector<uint8_t>{10, 20, 30}));

    KvImage second;
    second.SetFrameIndex(1);
    ASSERT_TRUE(kvtest::DecodeFromMemory(stream, FORMAT_JPC, second)) << second.LastError();
    EXPECT_EQ(kvtest::TopDownIndices(second)[0], (std::vector<uint8_t>{255, 0, 128}));

    KvImage beyond;
    // The components count from 0, so with two of them index 2 is the first one out of range.
    beyond.SetFrameIndex(2);
    EXPECT_FALSE(kvtest::DecodeFromMemory(stream, FORMAT_JPC, beyond));
    EXPECT_STREQ(beyond.LastError(), "wrong frame!");
}

// Grey and alpha where one of the two is sub-sampled: both are widened to the full grid and
// the alpha is kept.
TEST_F(Jpeg2000Peer, SubsampledGreyOrAlphaKeepsTheAlpha)
{
    struct Case {
        const char* name;
        const char* layout;
        bool greyHalved;
    };
    for (const Case& c : {Case{"halfgrey.raw", "-F 8,6,2,8,u@2x2:1x1", true}, Case{"halfalpha.raw", "-F 8,6,2,8,u@1x1:2x2", false}}) {
        SCOPED_TRACE(c.name);
        // The largest grey is 20 * 7 + 7 * 5 + 1 = 176, so the values do not wrap and each pixel
        // of the 8 by 6 grid has its own place in the pattern. The alpha cycles through 0, 120 and
        // 240.
        const auto greyAt = [](uint32_t x, uint32_t y) { return static_cast<uint8_t>(20 * x + 7 * y + 1); };
        const auto alphaAt = [](uint32_t x, uint32_t y) { return static_cast<uint8_t>((x + y) % 3 * 120); };
        Bytes raw;
        // Exactly one of the two planes is stored at half size. That plane has 4 * 3 = 12 samples
        // and the other 48, so each raw file is 60 bytes long.
        const uint32_t greyStep = c.greyHalved ? 2 : 1, alphaStep = c.greyHalved ? 1 : 2;
        for (uint32_t y = 0; y < 6; y += greyStep)
            for (uint32_t x = 0; x < 8; x += greyStep) raw.push_back(greyAt(x, y));
        for (uint32_t y = 0; y < 6; y += alphaStep)
            for (uint32_t x = 0; x < 8; x += alphaStep) raw.push_back(alphaAt(x, y));
        const Bytes stream = Compress(c.name, raw, std::string(c.layout) + " -n 1");
        ASSERT_FALSE(stream.empty());
        KvImage probed;
        // The size must be that of the full grid even when the first component, the grey, has only
        // 4 by 3 samples.
        probed.SetInterrupt(-1);
        ASSERT_TRUE(kvtest::DecodeFromMemory(stream, FORMAT_UNKNOWN, probed)) << probed.LastError();
        EXPECT_EQ(probed.Width(), 8u);
        EXPECT_EQ(probed.Height(), 6u);
        KvImage image;
        ASSERT_TRUE(kvtest::DecodeFromMemory(stream, FORMAT_UNKNOWN, image)) << image.LastError();
        ASSERT_EQ(image.Width(), 8u);
        ASSERT_EQ(image.Height(), 6u);
        ASSERT_TRUE(image.HasAlpha());
        const kvtest::Rgba pixels = kvtest::ToRgba(image);
        for (uint32_t y = 0; y < 6; ++y)
            for (uint32_t x = 0; x < 8; ++x) {
                const uint8_t* p = pixels.At(x, y);
                // Widening repeats the sample at the top left of each 2 by 2 block. With the grey
                // halved, pixel (5, 3) takes the sample of (4, 2), which is 80 + 14 + 1 = 95, and
                // not its own 122.
                EXPECT_EQ(p[0], greyAt(x / greyStep * greyStep, y / greyStep * greyStep)) << x << "," << y;
                EXPECT_EQ(p[3], alphaAt(x / alphaStep * alphaStep, y / alphaStep * alphaStep)) << x << "," << y;
            }
    }
}

// Precision below 8 bits is stretched to the full range, above 8 shifted to the top byte.
TEST_F(Jpeg2000Peer, PrecisionIsScaledToBytes)
{
    struct Case {
        int bits;
        std::vector<uint16_t> samples;
        std::vector<uint8_t> expected;
    };
    // At 4 bits the value 5 becomes 5 * 255 / 15 = 85, so the top value 15 reaches 255. At 12 bits
    // 0x123 loses its low four bits and leaves 0x12.
    for (const Case& c : {Case{4, {0, 15, 5}, {0, 255, 85}}, Case{12, {0, 4095, 0x123}, {0, 255, 0x12}}}) {
        std::string head = "PG ML + " + std::to_string(c.bits) + " 3 1\n";
        Bytes pgx(head.begin(), head.end());
        for (uint16_t v : c.samples) {
            // The ML in the header declares the high byte first. PGX stores samples of up to 8
            // bits in one byte and wider ones in two.
            if (c.bits > 8) pgx.push_back(uint8_t(v >> 8));
            pgx.push_back(uint8_t(v));
        }
        std::string name = "p";
        name += std::to_string(c.bits) + ".pgx";
        const Bytes stream = Compress(name, pgx, "-n 1");
        KvImage image;
        ASSERT_TRUE(kvtest::DecodeFromMemory(stream, FORMAT_UNKNOWN, image)) << image.LastError();
        EXPECT_EQ(image.Format(), FORMAT_JPC);
        EXPECT_EQ(kvtest::TopDownIndices(image)[0], c.expected) << c.bits;
    }
}

// ---------------------------------------------------------------------------------------
// Colour descriptions in the JP2 header: a code stream from the reference encoder, boxed with
// the colour box under test.

void PutBox(Bytes& file, const char* type, const Bytes& payload)
{
    // The position is noted before the vector grows, as the length goes there. The length counts
    // its own 8 header bytes: a payload of 4 gives a box of 12.
    const size_t at = file.size();
    file.resize(at + 8);
    PutBe32(file, at, uint32_t(payload.size() + 8));
    std::memcpy(file.data() + at + 4, type, 4);
    file.insert(file.end(), payload.begin(), payload.end());
}

// A JP2 file around `stream` (8-bit components) whose colour box holds `colour`.
Bytes Boxed(const Bytes& stream, uint32_t width, uint32_t height, uint16_t components, const Bytes& colour)
{
    Bytes file;
    PutBox(file, "jP  ", {0x0d, 0x0a, 0x87, 0x0a});
    PutBox(file, "ftyp", {'j', 'p', '2', ' ', 0, 0, 0, 0, 'j', 'p', '2', ' '});
    Bytes header(14, 0);
    // This box stores the height before the width. Its last two bytes stay 0 from the initial
    // fill.
    PutBe32(header, 0, height);
    PutBe32(header, 4, width);
    header[8] = uint8_t(components >> 8);
    header[9] = uint8_t(components);
    header[10] = 7;  // 8 bits, unsigned
    header[11] = 7;  // wavelet-coded
    Bytes boxes;
    // The image header and the colour box are gathered first, because they lie inside the jp2h
    // box, whose length must cover both. That box must come before the code stream.
    PutBox(boxes, "ihdr", header);
    PutBox(boxes, "colr", colour);
    PutBox(file, "jp2h", boxes);
    PutBox(file, "jp2c", stream);
    return file;
}

Bytes Enumerated(uint32_t space)
{
    // The first byte, 1, selects an enumerated space, and the number itself goes in the last four:
    // space 16 gives 1, 0, 0, 0, 0, 0, 16.
    Bytes colour = {1, 0, 0, 0, 0, 0, 0};
    PutBe32(colour, 3, space);
    return colour;
}

struct ColourCase {
    const char* name;
    uint32_t space;                     // enumerated colour space of the colour box
    std::vector<uint8_t> planes;        // component planes, two pixels each
    std::vector<RGBQUAD> expected;      // the two pixels as sRGB
};

// CMYK ink with its key, and luma/chroma in both the sYCC and the extended e-sYCC spaces.
const ColourCase kColourCases[] = {
    {"cmyk", 12, {0, 128, 255, 0, 255, 0, 0, 64}, {{0, 0, 255, 0}, {191, 191, 95, 0}}},
    {"sycc", 18, {82, 128, 90, 128, 240, 128}, {{15, 15, 239, 0}, {128, 128, 128, 0}}},
    {"esycc", 24, {82, 128, 90, 128, 240, 128}, {{15, 15, 239, 0}, {128, 128, 128, 0}}},
};

TEST_F(Jpeg2000Peer, EnumeratedColourSpacesComeOutAsSrgb)
{
    for (const ColourCase& c : kColourCases) {
        SCOPED_TRACE(c.name);
        // Each plane has two samples, so half the byte count is the number of components: 8 bytes
        // for cmyk make 4, and 6 bytes for the other two make 3.
        const uint16_t components = uint16_t(c.planes.size() / 2);
        const Bytes stream = Compress(std::string(c.name) + ".raw", c.planes,
                                      "-F 2,1," + std::to_string(components) + ",8,u -mct 0 -n 1");
        ASSERT_FALSE(stream.empty());
        KvImage image;
        ASSERT_TRUE(kvtest::DecodeFromMemory(Boxed(stream, 2, 1, components, Enumerated(c.space)), FORMAT_UNKNOWN, image))
            << image.LastError();
        EXPECT_EQ(image.Format(), FORMAT_JP2);
        ASSERT_EQ(image.BitDepth(), 24u);
        EXPECT_FALSE(image.HasAlpha()) << "the key is ink, not coverage";
        for (int32_t x = 0; x < 2; ++x) {
            const RGBQUAD seen = image.ColorAt(x, 0);
            // For the second cmyk pixel the inks are 128, 0, 0 and the key 64: red is 127 * 191 /
            // 255 = 95, while green and blue are 191. Rounding may differ by one.
            EXPECT_NEAR(seen.rgbRed, c.expected[x].rgbRed, 1) << x;
            EXPECT_NEAR(seen.rgbGreen, c.expected[x].rgbGreen, 1) << x;
            EXPECT_NEAR(seen.rgbBlue, c.expected[x].rgbBlue, 1) << x;
        }
    }
}

// An RGB profile whose red and blue primaries are sRGB's blue and red: stored red is sRGB blue.
Bytes SwappedPrimariesProfile()
{
    const cmsCIExyY white = {0.3127, 0.3290, 1.0};
    const cmsCIExyYTRIPLE primaries = {{0.15, 0.06, 1.0}, {0.30, 0.60, 1.0}, {0.64, 0.33, 1.0}};
    // Type 4 takes its parameters in the order gamma, a, b, c, d: at d = 0.04045 or above it is (a
    // * x + b) to the power gamma, and below that c * x. These are the sRGB values, so only the
    // primaries differ from sRGB.
    const double srgbCurve[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
    cmsToneCurve* curve = cmsBuildParametricToneCurve(nullptr, 4, srgbCurve);
    // One curve serves all three channels, so it is freed once, after the profile has been saved
    // and closed.
    cmsToneCurve* curves[3] = {curve, curve, curve};
    cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
    cmsUInt32Number size = 0;
    Bytes bytes;
    // The first save has no buffer and only reports the size needed; the second fills a buffer of
    // that size. A failure at either step returns empty bytes, which the caller checks for.
    if (profile && cmsSaveProfileToMem(profile, nullptr, &size)) {
        bytes.resize(size);
        if (!cmsSaveProfileToMem(profile, bytes.data(), &size)) bytes.clear();
    }
    if (profile) cmsCloseProfile(profile);
    cmsFreeToneCurve(curve);
    return bytes;
}

TEST_F(Jpeg2000Peer, EmbeddedRgbProfileIsAppliedTowardsSrgb)
{
    const Bytes profile = SwappedPrimariesProfile();
    ASSERT_FALSE(profile.empty());
    // Red, green and a grey, as three planes.
    const Bytes planes = {255, 0, 128, 0, 255, 128, 0, 0, 128};
    const Bytes stream = Compress("icc.raw", planes, "-F 3,1,3,8,u -mct 0 -n 1");
    ASSERT_FALSE(stream.empty());
    // Method 2 says that an ICC profile follows, in place of the number of an enumerated space.
    Bytes colour = {2, 0, 0};
    colour.insert(colour.end(), profile.begin(), profile.end());

    KvImage image;
    ASSERT_TRUE(kvtest::DecodeFromMemory(Boxed(stream, 3, 1, 3, colour), FORMAT_JP2, image)) << image.LastError();
    EXPECT_TRUE(image.Metadata().Icc() == profile);  // kept as the file's, though applied
    // RGBQUAD lists blue first, so the first entry is pure blue: that is what stored red means
    // under the swapped primaries. Green and the neutral grey stay as they were.
    const RGBQUAD expected[3] = {{255, 0, 0, 0}, {0, 255, 0, 0}, {128, 128, 128, 0}};
    for (int32_t x = 0; x < 3; ++x) {
        const RGBQUAD seen = image.ColorAt(x, 0);
        EXPECT_NEAR(seen.rgbRed, expected[x].rgbRed, 2) << x;
        EXPECT_NEAR(seen.rgbGreen, expected[x].rgbGreen, 2) << x;
        EXPECT_NEAR(seen.rgbBlue, expected[x].rgbBlue, 2) << x;
    }

    // The same stream with an sRGB box keeps the stored colours.
    KvImage plain;
    // This is the control: with space 16 no profile is involved, so red stays red, which shows
    // that the swap above came from the profile and not from the order of the planes.
    ASSERT_TRUE(kvtest::DecodeFromMemory(Boxed(stream, 3, 1, 3, Enumerated(16)), FORMAT_JP2, plain)) << plain.LastError();
    EXPECT_EQ(plain.ColorAt(0, 0).rgbRed, 255);
    EXPECT_EQ(plain.ColorAt(0, 0).rgbBlue, 0);
}

// Components of 9 to 16 bits become a deep picture of the samples (signed ones offset), whose
// 8-bit view is the 8-bit decode: grey, grey with alpha, RGB and RGBA, planes given to the
// reference encoder big-endian.
TEST_F(Jpeg2000Peer, WideComponentsKeepTheirSamples)
{
    struct Case {
        const char* name;
        uint32_t components;
        uint32_t bits;
        bool isSigned;
        uint32_t channels;  // of the deep picture
    };
    const Case cases[] = {{"grey12", 1, 12, false, 1}, {"grey_alpha16", 2, 16, false, 2}, {"rgb10", 3, 10, false, 3},
                          {"rgba16", 4, 16, false, 4}, {"rgb12_signed", 3, 12, true, 3}};
    const uint32_t width = 5;
    const uint32_t height = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint32_t> planes;  // unsigned values, component planes one after the other
        uint32_t seed = 7;
        for (uint32_t i = 0; i < width * height * c.components; ++i) {
            // A fixed seed gives the same samples on each run, and unsigned overflow wraps by
            // definition. The shift drops the low bits, which vary least in such a generator.
            seed = seed * 1103515245u + 12345u;
            planes.push_back((seed >> 8) % (1u << c.bits));
        }
        Bytes raw;
        for (uint32_t v : planes) {
            // For signed 12-bit samples half the range, 2048, is taken off: 0 is stored as 0xF800
            // and 2048 as 0. The decoder has to add it back, so the result is compared with the
            // unsigned planes.
            const uint32_t stored = c.isSigned ? v - (1u << (c.bits - 1)) : v;
            raw.push_back(uint8_t(stored >> 8));
            raw.push_back(uint8_t(stored));
        }
        const std::string format = "-F " + std::to_string(width) + "," + std::to_string(height) + "," +
                                   std::to_string(c.components) + "," + std::to_string(c.bits) + (c.isSigned ? ",s" : ",u");
        const Bytes stream = Compress(std::string(c.name) + ".raw", raw, format + " -mct 0 -n 1");
        ASSERT_FALSE(stream.empty());
        KvImage deep;
        kvtest::ExpectDeepViewMatches(stream, FORMAT_JPC, true, &deep);
        ASSERT_TRUE(deep.IsDeep());
        ASSERT_EQ(deep.DeepChannels(), c.channels);
        // The maximum follows the stored precision and not the 16-bit container: 12 bits give 4095
        // and 10 bits give 1023.
        EXPECT_EQ(deep.DeepMaximum(), (1u << c.bits) - 1);
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width; ++x)
                for (uint32_t ch = 0; ch < c.channels; ++ch)
                    ASSERT_EQ(deep.DeepRow(y)[x * c.channels + ch], planes[ch * width * height + y * width + x]);
    }
    // Eight bits stay eight bits.
    const Bytes eight = Compress("eight.raw", Bytes(6, 77), "-F 2,1,3,8,u -mct 0 -n 1");
    kvtest::ExpectDeepViewMatches(eight, FORMAT_JPC, false);
}

// What we write, read by independent decoders.
TEST(Jpeg2000Peers, PeerDecodersSeeOurPixels)
{
    kvtest::TempDir dir;
    // Counts the comparisons really made. If it is still 0 at the end, the test is reported as
    // skipped, because a pass would claim an agreement that nothing checked.
    int checks = 0;
    int written = 0;
    for (const bool colour : {true, false}) {
        for (const uint32_t format : {FORMAT_JP2, FORMAT_JPC}) {
            KvImage source = colour ? ColourPicture(37, 23) : GreyPicture(37, 23);
            const Rgba expected = kvtest::ToRgba(source);
            // The running number gives each of the four files its own name, so a decoder cannot be
            // handed the output of an earlier round.
            const std::string path = dir.File("out" + std::to_string(written++) + (format == FORMAT_JP2 ? ".jp2" : ".j2k"));
            ASSERT_TRUE(source.Save(path.c_str(), format)) << source.LastError();
            Rgba seen;
            if (kvtest::ReadWithImageMagick(path, seen)) {
                EXPECT_EQ(kvtest::Compare(seen, expected).pixels, 0u) << path << " ImageMagick";
                ++checks;
            }
            if (kvtest::ReadWithPillow(path, seen)) {
                EXPECT_EQ(kvtest::Compare(seen, expected).pixels, 0u) << path << " Pillow";
                ++checks;
            }
            if (kvtest::HaveTool("opj_decompress")) {
                const std::string png = path + ".png";
                // Unlike the two readers above, which may return false without harm, this tool is
                // known to be present here, so a failed run is an error.
                ASSERT_EQ(kvtest::Run("opj_decompress -i " + kvtest::Quote(path) + " -o " + kvtest::Quote(png) +
                                      " >/dev/null 2>&1"),
                          0);
                ASSERT_TRUE(kvtest::ReadPngRgba(png, seen));
                EXPECT_EQ(kvtest::Compare(seen, expected).pixels, 0u) << path << " opj_decompress";
                ++checks;
            }
        }
    }
    if (checks == 0) GTEST_SKIP() << "no peer decoder installed";
}

}  // namespace
