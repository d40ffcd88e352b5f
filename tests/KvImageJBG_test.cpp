/*
 * Checks JBIG writing and reading by encoding small generated pictures to memory, decoding them
 * again and comparing both sides as RGBA, so palette order and bit depth do not get in the way.
 * The round-trip test also hands the written file to jbgtopbm when that tool is installed, which
 * catches an encoder and decoder that share the same mistake. Other tests cover refused input, cut
 * files and header-only probing. The last one compares files on disk with reference PNGs and is
 * skipped when there is no corpus.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image/KvFile.h"
#include "image/KvImage.h"
#include "support/TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;
using kvtest::Rgba;

// A 1-bit picture with a pattern that shows any bit order, row order or colour swap.
KvImage Bilevel(uint32_t width, uint32_t height)
{
    KvImage image(width, height, 1, FORMAT_BMP);
    image.MakeGreyRamp();
    image.Fill(0);
    // Index 1 goes where (7x + 3y) is a multiple of 5 and along the diagonal. In row 0 that sets x
    // = 0, 5, 10 and so on; in row 1 it sets x = 1, 6, 11, so neighbouring rows differ.
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            image.PutIndex(static_cast<int32_t>(x), static_cast<int32_t>(y), ((x * 7 + y * 3) % 5 == 0 || x == y) ? 1 : 0);
    return image;
}

KvImage Grey(uint32_t width, uint32_t height)
{
    KvImage image(width, height, 8, FORMAT_BMP);
    image.MakeGreyRamp();
    // At 8 bits a pixel is one byte, so the row is written directly. The mask wraps the value: x =
    // 7, y = 0 gives 259, stored as 3. Steps of 37 across and 11 down make swapped axes visible.
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) image.RowPointer(y)[x] = static_cast<uint8_t>((x * 37 + y * 11) & 0xFF);
    return image;
}

void ExpectSamePicture(const KvImage& actual, const KvImage& expected)
{
    const kvtest::Difference difference = kvtest::Compare(kvtest::ToRgba(actual), kvtest::ToRgba(expected));
    EXPECT_EQ(difference.pixels, 0u) << kvtest::Describe(difference);
    // Size is checked apart from the pixel count, so pictures of different dimensions cannot pass
    // on a count of zero.
    EXPECT_FALSE(difference.sizeMismatch);
}

struct RoundTrip {
    const char* name;
    KvImage (*make)(uint32_t, uint32_t);
    // depth is what the decoded picture must report; it is not passed to make, so it has to match
    // the depth that function builds.
    uint32_t width, height, depth;
};

class JbgRoundTrip : public testing::TestWithParam<RoundTrip> {};

// What we write reads back as the same picture in our decoder and in the format's own tool.
TEST_P(JbgRoundTrip, OursAndTheReferenceToolShowThePicture)
{
    const RoundTrip& trip = GetParam();
    KvImage source = trip.make(trip.width, trip.height);
    Bytes file;
    ASSERT_TRUE(kvtest::EncodeToMemory(source, FORMAT_JBG, file)) << source.LastError();

    KvImage back;
    ASSERT_TRUE(kvtest::DecodeFromMemory(file, FORMAT_JBG, back)) << back.LastError();
    // The RGBA comparison cannot tell a 1-bit picture from the same picture widened to 8 bits, so
    // the depth needs its own check.
    EXPECT_EQ(back.BitDepth(), trip.depth);
    ExpectSamePicture(back, source);

    // The skip returns from the test here, after our own decoder has been checked, so a machine
    // without the tool still runs the first half.
    if (!kvtest::HaveTool("jbgtopbm")) GTEST_SKIP() << "jbgtopbm is not installed";
    kvtest::TempDir dir;
    ASSERT_TRUE(kvtest::WriteFile(dir.File("ours.jbg"), file));
    ASSERT_EQ(kvtest::Run("jbgtopbm " + kvtest::Quote(dir.File("ours.jbg")) + " " + kvtest::Quote(dir.File("ours.pnm"))), 0);
    KvImage peer;
    ASSERT_TRUE(peer.Load(dir.File("ours.pnm").c_str(), FORMAT_PNM)) << peer.LastError();
    ExpectSamePicture(peer, source);
}

// The widths matter: 101 pixels end 5 bits into a byte, while 64 fill whole bytes. The name of
// each entry becomes part of the test name, so it must be unique and hold only letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Pictures, JbgRoundTrip,
                         testing::Values(RoundTrip{"Bilevel101x45", Bilevel, 101, 45, 1},
                                         RoundTrip{"BilevelOnePixel", Bilevel, 1, 1, 1},
                                         RoundTrip{"BilevelByteWide", Bilevel, 64, 3, 1},
                                         RoundTrip{"Grey37x29", Grey, 37, 29, 8},
                                         // Rows reached by stepping, in the order they lie.
                                         RoundTrip{"BilevelOnePixelWide", Bilevel, 1, 300, 1},
                                         RoundTrip{"GreyOnePixelWide", Grey, 1, 300, 8}),
                         [](const auto& info) { return std::string(info.param.name); });

// JBIG's 1 is black whatever order the picture's palette has.
TEST(JbgEncode, DarkerPaletteEntryIsBlack)
{
    KvImage normal = Bilevel(20, 4);
    KvImage swapped = Bilevel(20, 4);
    swapped.SetPaletteEntry(0, 255, 255, 255);
    swapped.SetPaletteEntry(1, 0, 0, 0);
    // Flipping the indexes along with the palette leaves the visible picture unchanged. The loop
    // covers the whole stride, so the unused bits after pixel 20 differ too, and equal files
    // require that they do not reach the output.
    for (uint32_t y = 0; y < 4; ++y)
        for (uint32_t i = 0; i < swapped.RowStride(); ++i) swapped.RowPointer(y)[i] ^= 0xFF;
    Bytes a, b;
    ASSERT_TRUE(kvtest::EncodeToMemory(normal, FORMAT_JBG, a));
    ASSERT_TRUE(kvtest::EncodeToMemory(swapped, FORMAT_JBG, b));
    EXPECT_EQ(a, b);
}

TEST(JbgEncode, ColourPicturesAreRefused)
{
    KvImage colour(8, 8, 24, FORMAT_BMP);
    Bytes file;
    EXPECT_FALSE(kvtest::EncodeToMemory(colour, FORMAT_JBG, file));
    // The encoder leaves its error text on the picture being encoded, so it is read from there.
    EXPECT_STREQ(colour.LastError(), "JBIG holds only black-and-white and grey pictures");
}

// No magic number: content sniffing never reads a JBIG file, asking for it by id does.
TEST(JbgDecode, ReadOnlyWhenAskedFor)
{
    KvImage source = Bilevel(30, 10);
    Bytes file;
    ASSERT_TRUE(kvtest::EncodeToMemory(source, FORMAT_JBG, file));
    KvImage sniffed;
    EXPECT_FALSE(kvtest::DecodeFromMemory(file, FORMAT_UNKNOWN, sniffed));
    KvImage named;
    EXPECT_TRUE(kvtest::DecodeFromMemory(file, FORMAT_JBG, named)) << named.LastError();
    EXPECT_EQ(FormatFromExtension("jbg"), static_cast<uint32_t>(FORMAT_JBG));
    EXPECT_EQ(FormatFromExtension("JBIG"), static_cast<uint32_t>(FORMAT_JBG));
}

// Every cut of a file fails with a text or decodes; none crashes or reads past the data.
TEST(JbgDecode, TruncatedAndDamagedFilesEndCleanly)
{
    KvImage source = Grey(40, 40);
    Bytes file;
    ASSERT_TRUE(kvtest::EncodeToMemory(source, FORMAT_JBG, file));
    // The JBIG header is 20 bytes long, so 19, 20 and 21 cut just before, at and just after its
    // end. A cut that still decodes is accepted; a failing one must leave an error text.
    for (size_t cut : {size_t{0}, size_t{5}, size_t{19}, size_t{20}, size_t{21}, file.size() / 2, file.size() - 1}) {
        KvImage image;
        const Bytes head(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(cut));
        if (!kvtest::DecodeFromMemory(head, FORMAT_JBG, image)) {
            EXPECT_STRNE(image.LastError(), "") << cut;
        }
    }
    // A header claiming a picture far beyond the pixel limit is refused before decoding.
    Bytes huge = file;
    // Bytes 4 to 11 of the header hold the width and height, four bytes each, so both become
    // 0x7F7F7F7F, over two thousand million.
    for (int i = 4; i < 12; ++i) huge[static_cast<size_t>(i)] = 0x7F;
    KvImage image;
    EXPECT_FALSE(kvtest::DecodeFromMemory(huge, FORMAT_JBG, image));
    EXPECT_STREQ(image.LastError(), "JBIG picture too large");
}

TEST(JbgDecode, ProbeGivesTheHeaderOnly)
{
    KvImage source = Grey(33, 17);
    Bytes file;
    ASSERT_TRUE(kvtest::EncodeToMemory(source, FORMAT_JBG, file));
    KvImage probe;
    // Must be set before decoding: with -1 the load still succeeds and fills in the dimensions,
    // but leaves no pixels.
    probe.SetInterrupt(-1);
    ASSERT_TRUE(kvtest::DecodeFromMemory(file, FORMAT_JBG, probe)) << probe.LastError();
    EXPECT_EQ(probe.Width(), 33u);
    EXPECT_EQ(probe.Height(), 17u);
    EXPECT_FALSE(probe.HasPixels());
}

// The corpus: files from several writers, sequential and progressive, one to eight planes.
TEST(JbgCorpus, DecodesLikeTheReferences)
{
    if (kvtest::CorpusDir().empty()) GTEST_SKIP() << "corpus absent";
    size_t compared = 0;
    for (const std::string& name : kvtest::CorpusFiles("jbg")) {
        const std::string path = kvtest::CorpusDir() + "/jbg/" + name;
        Rgba reference;
        // A file without a reference PNG is passed over and not counted.
        if (!kvtest::ReadPngRgba(path + ".ref.png", reference)) continue;
        KvImage image;
        ASSERT_TRUE(image.Load(path.c_str(), FORMAT_JBG)) << name << ": " << image.LastError();
        const kvtest::Difference difference = kvtest::Compare(kvtest::ToRgba(image), reference);
        EXPECT_EQ(difference.pixels, 0u) << name << ": " << kvtest::Describe(difference);
        ++compared;
    }
    // Without this, a corpus with no usable references would pass having compared nothing.
    EXPECT_GT(compared, 0u);
}

}  // namespace
