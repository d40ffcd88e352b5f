/*
 * Exercises the HEIC codec through KvImage, mostly by encoding a generated picture to memory and
 * decoding the bytes again. Lossy coding changes pixels, so a decoded picture is held to its
 * source by a PSNR floor, while two decoders of the same file must agree exactly. Other tests run
 * corpus files, bytes with altered size headers, and a picture too tall to encode, which must be
 * refused with an error text. Tests that depend on heif-convert or on a corpus file skip, or leave
 * out that comparison, when it is absent.
 */
#include <gtest/gtest.h>

#include "ModernFixtures.h"
#include "codecs/library/KvImageHEIF.h"
#include "image/Limits.h"

namespace {

using modern::Shape;

TEST(KvImageHEIF, CorpusDecodesLikeReferences)
{
    modern::ExpectCorpusLikeReferences("heic", FORMAT_HEIC, 2, 12);
}

TEST(KvImageHEIF, DamagedFilesEndCleanly)
{
    modern::ExpectDamagedFilesEndCleanly("heic", FORMAT_HEIC);
}

TEST(KvImageHEIF, DefaultQualityKeepsPhotographsAbove40dB)
{
    KvImage source = modern::MakePicture(Shape::Rgb, 256, 192);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(modern::EncodeWith(source, FORMAT_HEIC, false, bytes)) << source.LastError();
    KvImage back;
    ASSERT_TRUE(kvtest::DecodeFromMemory(bytes, FORMAT_HEIC, back)) << back.LastError();
    // The decoded picture carries an option word for the format it came from. A file written with
    // lossless off must not come back marked lossless.
    EXPECT_EQ(back.OptionFor(FORMAT_HEIC) & kLosslessOption, 0u);
    const double psnr = modern::Psnr(kvtest::ToRgba(back), kvtest::ToRgba(source));
    std::printf("HEIF q90: %zu bytes, %.2f dB\n", bytes.size(), psnr);
    // With a peak of 255, 40 dB is a mean squared error of about 6.5, so samples are off by
    // roughly 2.5 levels on average.
    EXPECT_GE(psnr, 40.0);
}

TEST(KvImageHEIF, OurFilesDecodeInHeifconvertWithOurPixels)
{
    if (!kvtest::HaveTool("heif-convert")) GTEST_SKIP() << "heif-convert absent";
    // Only lossy files are made. That is enough here, since both sides of the comparison are
    // decodes of the same bytes and the source picture is not consulted.
    for (const bool lossless : {false}) {
        KvImage source = modern::MakePicture(Shape::Rgba, 40, 30);
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(modern::EncodeWith(source, FORMAT_HEIC, lossless, bytes));
        KvImage ours;
        ASSERT_TRUE(kvtest::DecodeFromMemory(bytes, FORMAT_HEIC, ours));
        kvtest::Rgba theirs;
        ASSERT_TRUE(modern::DecodeWithTool(bytes, "in.heic", "heif-convert IN OUT", theirs));
        const kvtest::Difference difference = kvtest::Compare(theirs, kvtest::ToRgba(ours));
        EXPECT_EQ(difference.pixels, 0u) << kvtest::Describe(difference);
    }
}

// One file alone is encoded on every processor, a full batch on one each: the file is the
// same either way.
TEST(KvImageHEIF, TheEncodersThreadsDoNotChangeTheFile)
{
    // The thread count outlives this test. The destructor puts it back to 1 on every way out of
    // the body, including the early return of a failed ASSERT, so later tests do not inherit 8.
    struct ThreadsGuard { ~ThreadsGuard() { limits::SetEncoderThreads(1); } } guard;
    KvImage source = modern::MakePicture(Shape::Rgb, 300, 200);
    std::vector<uint8_t> files[2];
    for (int i = 0; i < 2; ++i) {
        limits::SetEncoderThreads(i == 0 ? 1 : 8);
        ASSERT_TRUE(modern::EncodeWith(source, FORMAT_HEIC, false, files[i])) << source.LastError();
    }
    // Two empty files would also compare equal, so the first is checked for content before the
    // pair is compared.
    EXPECT_FALSE(files[0].empty());
    EXPECT_EQ(files[0], files[1]);
}

TEST(KvImageHEIF, FoundByContentUnderAnotherName)
{
    KvImage source = modern::MakePicture(Shape::Rgb, 20, 10);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(modern::EncodeWith(source, FORMAT_HEIC, false, bytes));
    modern::ExpectFoundUnderWrongName(bytes, FORMAT_HEIC);
}

TEST(KvImageHEIF, AFileOfSeveralPicturesGivesThePrimaryOne)
{
    const std::string dir = kvtest::CorpusDir();
    if (dir.empty()) GTEST_SKIP() << "corpus absent";
    const std::string path = dir + "/heic/he_two_images.heic";
    KvImage image;
    if (!kvtest::ReadFile(path).size()) GTEST_SKIP() << "he_two_images.heic absent";
    ASSERT_TRUE(image.Load(path.c_str(), FORMAT_HEIC)) << image.LastError();
    EXPECT_EQ(image.FrameCount(), 1);
    KvImage second;
    // FrameCount is 1 for this file, so index 1 is out of range. It must be refused, not quietly
    // answered with the primary picture.
    second.SetFrameIndex(1);
    EXPECT_FALSE(second.Load(path.c_str(), FORMAT_HEIC));
}

TEST(KvImageHEIF, ProbeGivesSizeWithoutPixels)
{
    KvImage source = modern::MakePicture(Shape::Rgb, 33, 17);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(modern::EncodeWith(source, FORMAT_HEIC, false, bytes));
    KvImage probe;
    // An interrupt of -1 set before decoding asks for the dimensions alone: the decode succeeds,
    // yet no pixels are held afterwards.
    probe.SetInterrupt(-1);
    ASSERT_TRUE(kvtest::DecodeFromMemory(bytes, FORMAT_HEIC, probe));
    EXPECT_EQ(probe.Width(), 33u);
    EXPECT_EQ(probe.Height(), 17u);
    EXPECT_FALSE(probe.HasPixels());
}

// Grey is written as monochrome, alpha as its own plane, and read back as the grey ramp.
TEST(KvImageHEIF, GreyPicturesComeBackGrey)
{
    for (const Shape shape : {Shape::Grey, Shape::GreyAlpha}) {
        SCOPED_TRACE(static_cast<int>(shape));
        KvImage source = modern::MakePicture(shape, 64, 48);
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(modern::EncodeWith(source, FORMAT_HEIC, false, bytes)) << source.LastError();
        KvImage back;
        ASSERT_TRUE(kvtest::DecodeFromMemory(bytes, FORMAT_HEIC, back)) << back.LastError();
        EXPECT_EQ(back.BitDepth(), 8u);
        EXPECT_TRUE(back.IsGreyRamp());
        EXPECT_EQ(back.HasAlpha(), source.HasAlpha());
        EXPECT_GE(modern::Psnr(kvtest::ToRgba(back), kvtest::ToRgba(source)), 40.0);
        if (kvtest::HaveTool("heif-convert")) {
            kvtest::Rgba theirs;
            ASSERT_TRUE(modern::DecodeWithTool(bytes, "in.heic", "heif-convert IN OUT", theirs));
            const kvtest::Difference difference = kvtest::Compare(theirs, kvtest::ToRgba(back));
            EXPECT_EQ(difference.pixels, 0u) << kvtest::Describe(difference);
        }
    }
}

TEST(KvImageHEIF, HeadersBeyondTheCapAreRefusedBeforeDecoding)
{
    KvImage source = modern::MakePicture(Shape::Rgb, 16, 16);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(modern::EncodeWith(source, FORMAT_HEIC, false, bytes)) << source.LastError();
    // The sides end at the largest signed 32-bit value, whose square does not fit in 32 bits, so a
    // pixel count worked out in that width would wrap and could look small.
    for (const uint32_t side : {uint32_t{20000}, uint32_t{65535}, uint32_t{0x7FFFFFFF}}) {
        KvImage image;
        EXPECT_FALSE(kvtest::DecodeFromMemory(modern::WithHugeIspe(bytes, side), FORMAT_HEIC, image)) << side;
        EXPECT_STRNE(image.LastError(), "");
        EXPECT_FALSE(image.HasPixels());
    }
}

TEST(KvImageHEIF, ReadsTheMetadataBlocksTheFileCarries)
{
    modern::ExpectMetadataAsIndexed("heic", KvImageHEIF::ReadMetadata, true);
}

}  // namespace

namespace {

TEST(KvImageHEIF, SidesBeyondHevcLevelsAreRefusedBeforeTheEncoderRuns)
{
    // One pixel wide and 20000 high: over the 16384 limit on one side, yet only 20000 pixels, so
    // the refusal must come from the side and not from the total size.
    KvImage thin(1, 20000, 8, FORMAT_BMP);
    thin.MakeGreyRamp();
    thin.Fill(0);
    std::vector<uint8_t> bytes;
    EXPECT_FALSE(kvtest::EncodeToMemory(thin, FORMAT_HEIC, bytes));
    EXPECT_STREQ(thin.LastError(), "HEIC holds pictures up to 16384 pixels a side");
}

}  // namespace
