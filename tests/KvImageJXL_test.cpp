#include <gtest/gtest.h>

#include "ModernFixtures.h"
#include "codecs/library/KvImageJXL.h"

namespace {

using modern::Shape;

TEST(KvImageJXL, CorpusDecodesLikeReferences)
{
    modern::ExpectCorpusLikeReferences("jxl", FORMAT_JXL, 2, 2);
}

// A file cut short keeps what was decoded before the cut, and says so.
TEST(KvImageJXL, ACutFileComesBackPartial)
{
    KvImage source = modern::MakePicture(Shape::Rgb, 512, 384);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(modern::EncodeWith(source, FORMAT_JXL, false, bytes)) << source.LastError();
    bytes.resize(bytes.size() * 3 / 5);
    KvImage image;
    ASSERT_TRUE(kvtest::DecodeFromMemory(bytes, FORMAT_JXL, image)) << image.LastError();
    EXPECT_TRUE(image.IsPartial());
    EXPECT_NE(std::string(image.Damage()).find("premature end"), std::string::npos) << image.Damage();
    EXPECT_EQ(image.Width(), 512u);
}

TEST(KvImageJXL, DamagedFilesEndCleanly)
{
    modern::ExpectDamagedFilesEndCleanly("jxl", FORMAT_JXL);
}

TEST(KvImageJXL, LosslessRoundTripsExactly)
{
    for (const Shape shape : {Shape::Rgb, Shape::Rgba, Shape::Grey, Shape::GreyAlpha}) {
        SCOPED_TRACE(static_cast<int>(shape));
        KvImage source = modern::MakePicture(shape, 37, 21);
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(modern::EncodeWith(source, FORMAT_JXL, true, bytes)) << source.LastError();
        KvImage back;
        ASSERT_TRUE(kvtest::DecodeFromMemory(bytes, FORMAT_JXL, back)) << back.LastError();
        EXPECT_EQ(back.OptionFor(FORMAT_JXL) & kLosslessOption, kLosslessOption);
        const kvtest::Difference difference = kvtest::Compare(kvtest::ToRgba(back), kvtest::ToRgba(source));
        EXPECT_EQ(difference.pixels, 0u) << kvtest::Describe(difference);
        EXPECT_EQ(back.HasAlpha(), source.HasAlpha());
    }
}

TEST(KvImageJXL, DefaultQualityKeepsPhotographsAbove40dB)
{
    KvImage source = modern::MakePicture(Shape::Rgb, 256, 192);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(modern::EncodeWith(source, FORMAT_JXL, false, bytes)) << source.LastError();
    KvImage back;
    ASSERT_TRUE(kvtest::DecodeFromMemory(bytes, FORMAT_JXL, back)) << back.LastError();
    EXPECT_EQ(back.OptionFor(FORMAT_JXL) & kLosslessOption, 0u);
    const double psnr = modern::Psnr(kvtest::ToRgba(back), kvtest::ToRgba(source));
    std::printf("JXL q90: %zu bytes, %.2f dB\n", bytes.size(), psnr);
    EXPECT_GE(psnr, 40.0);
}

TEST(KvImageJXL, OurFilesDecodeInDjxlWithOurPixels)
{
    if (!kvtest::HaveTool("djxl")) GTEST_SKIP() << "djxl absent";
    for (const bool lossless : {true, false}) {
        KvImage source = modern::MakePicture(Shape::Rgba, 40, 30);
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(modern::EncodeWith(source, FORMAT_JXL, lossless, bytes));
        KvImage ours;
        ASSERT_TRUE(kvtest::DecodeFromMemory(bytes, FORMAT_JXL, ours));
        kvtest::Rgba theirs;
        ASSERT_TRUE(modern::DecodeWithTool(bytes, "in.jxl", "djxl IN OUT", theirs));
        const kvtest::Difference difference = kvtest::Compare(theirs, kvtest::ToRgba(ours));
        EXPECT_EQ(difference.pixels, 0u) << kvtest::Describe(difference);
    }
}

TEST(KvImageJXL, FoundByContentUnderAnotherName)
{
    KvImage source = modern::MakePicture(Shape::Rgb, 20, 10);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(modern::EncodeWith(source, FORMAT_JXL, false, bytes));
    modern::ExpectFoundUnderWrongName(bytes, FORMAT_JXL);
}

TEST(KvImageJXL, AnimationCountsFramesAndGivesTheOneAskedFor)
{
    const std::string dir = kvtest::CorpusDir();
    if (dir.empty()) GTEST_SKIP() << "corpus absent";
    size_t animations = 0;
    for (const std::string& name : kvtest::CorpusFiles("jxl")) {
        const std::string path = dir + "/jxl/" + name;
        KvImage first;
        if (!first.Load(path.c_str(), FORMAT_JXL) || first.FrameCount() < 2) continue;
        SCOPED_TRACE(name);
        ++animations;
        KvImage last;
        last.SetFrameIndex(first.FrameCount() - 1);
        ASSERT_TRUE(last.Load(path.c_str(), FORMAT_JXL)) << last.LastError();
        EXPECT_EQ(last.FrameCount(), first.FrameCount());
        EXPECT_EQ(last.Width(), first.Width());
        KvImage beyond;
        beyond.SetFrameIndex(first.FrameCount());
        EXPECT_FALSE(beyond.Load(path.c_str(), FORMAT_JXL));
    }
    EXPECT_GT(animations, 0u);
}

TEST(KvImageJXL, ProbeGivesSizeWithoutPixels)
{
    KvImage source = modern::MakePicture(Shape::Rgb, 33, 17);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(modern::EncodeWith(source, FORMAT_JXL, false, bytes));
    KvImage probe;
    probe.SetInterrupt(-1);
    ASSERT_TRUE(kvtest::DecodeFromMemory(bytes, FORMAT_JXL, probe));
    EXPECT_EQ(probe.Width(), 33u);
    EXPECT_EQ(probe.Height(), 17u);
    EXPECT_FALSE(probe.HasPixels());
}

TEST(KvImageJXL, QualityMapsToDistances)
{
    EXPECT_NEAR(KvImageJXL::DistanceForQuality(90), 1.0f, 1e-5);
    EXPECT_NEAR(KvImageJXL::DistanceForQuality(100), 0.1f, 1e-5);
    EXPECT_NEAR(KvImageJXL::DistanceForQuality(30), 6.4f, 1e-4);
    EXPECT_LE(KvImageJXL::DistanceForQuality(0), 15.0f);
    EXPECT_GT(KvImageJXL::DistanceForQuality(10), KvImageJXL::DistanceForQuality(20));
}

TEST(KvImageJXL, KnowsBothSignatures)
{
    const uint8_t code[] = {0xFF, 0x0A, 0x00};
    const uint8_t box[] = {0, 0, 0, 0x0C, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A};
    EXPECT_TRUE(KvImageJXL::IsJxl(code, sizeof code));
    EXPECT_TRUE(KvImageJXL::IsJxl(box, sizeof box));
    EXPECT_FALSE(KvImageJXL::IsJxl(box, 11));
    EXPECT_FALSE(KvImageJXL::IsJxl(code, 1));
}

TEST(KvImageJXL, ReadsTheMetadataBlocksTheFileCarries)
{
    modern::ExpectMetadataAsIndexed("jxl", KvImageJXL::ReadMetadata, false);
}

}  // namespace

namespace {

// A long, thin picture would cost the encoder its padded groups' area, far beyond its own.
TEST(KvImageJXL, LongThinPicturesAreRefusedBeforeTheEncoderRuns)
{
    KvImage thin(1, 300000, 8, FORMAT_BMP);
    thin.MakeGreyRamp();
    thin.Fill(0);
    std::vector<uint8_t> bytes;
    EXPECT_FALSE(kvtest::EncodeToMemory(thin, FORMAT_JXL, bytes));
    EXPECT_STREQ(thin.LastError(), "JPEG XL: picture too long and thin for the encoder's memory");
}

}  // namespace
