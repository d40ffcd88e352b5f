/*
 * Checks the AVIF codec from both ends: pictures made in memory are encoded, decoded again and
 * compared as RGBA, while corpus files, hand-written header bytes and altered headers go straight
 * to the reading side. Most tests pass bytes between the encode and decode helpers, and an ASSERT
 * on each step stops a test before it looks at an image that was never filled. Tests that need the
 * corpus or an external tool skip themselves when it is absent. The byte cap on images is shared
 * by the whole process, so the test that changes it must put it back.
 */
#include <gtest/gtest.h>

#include "ModernFixtures.h"
#include "codecs/library/KvImageAVIF.h"
#include "image/Limits.h"

#include <string>

namespace {

using modern::Shape;

TEST(KvImageAVIF, CorpusDecodesLikeReferences)
{
    modern::ExpectCorpusLikeReferences("avif", FORMAT_AVIF, 2, 2);
}

TEST(KvImageAVIF, DamagedFilesEndCleanly)
{
    modern::ExpectDamagedFilesEndCleanly("avif", FORMAT_AVIF);
}

TEST(KvImageAVIF, LosslessRoundTripsExactly)
{
    for (const Shape shape : {Shape::Rgb, Shape::Rgba, Shape::Grey, Shape::GreyAlpha}) {
        SCOPED_TRACE(static_cast<int>(shape));
        // Both sides are odd, so the last column and row fall inside a 2x2 chroma block; an
        // encoder that subsampled colour or rounded sizes could not return these pixels exactly.
        KvImage source = modern::MakePicture(shape, 37, 21);
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(modern::EncodeWith(source, FORMAT_AVIF, true, bytes)) << source.LastError();
        KvImage back;
        ASSERT_TRUE(kvtest::DecodeFromMemory(bytes, FORMAT_AVIF, back)) << back.LastError();
        // Colour is kept by the identity matrix, which marks the file; a grey level is its own
        // luma under any matrix, so nothing tells a lossless grey file apart.
        if (shape == Shape::Rgb || shape == Shape::Rgba) {
            // The option value may hold other bits, so only the lossless one is masked out and
            // compared.
            EXPECT_EQ(back.OptionFor(FORMAT_AVIF) & kLosslessOption, kLosslessOption);
        }
        const kvtest::Difference difference = kvtest::Compare(kvtest::ToRgba(back), kvtest::ToRgba(source));
        EXPECT_EQ(difference.pixels, 0u) << kvtest::Describe(difference);
        // An RGBA buffer has an alpha byte for every pixel either way, so a lost or added alpha
        // channel has to be checked on the images themselves.
        EXPECT_EQ(back.HasAlpha(), source.HasAlpha());
    }
}

TEST(KvImageAVIF, DefaultQualityKeepsPhotographsAbove40dB)
{
    KvImage source = modern::MakePicture(Shape::Rgb, 256, 192);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(modern::EncodeWith(source, FORMAT_AVIF, false, bytes)) << source.LastError();
    KvImage back;
    ASSERT_TRUE(kvtest::DecodeFromMemory(bytes, FORMAT_AVIF, back)) << back.LastError();
    EXPECT_EQ(back.OptionFor(FORMAT_AVIF) & kLosslessOption, 0u);
    const double psnr = modern::Psnr(kvtest::ToRgba(back), kvtest::ToRgba(source));
    std::printf("AVIF q90: %zu bytes, %.2f dB\n", bytes.size(), psnr);
    // With a peak of 255, 40 dB is a mean squared error of 255 * 255 / 10000 = 6.5, or about 2.5
    // levels per channel.
    EXPECT_GE(psnr, 40.0);
}

TEST(KvImageAVIF, OurFilesDecodeInAvifdecWithOurPixels)
{
    if (!kvtest::HaveTool("avifdec")) GTEST_SKIP() << "avifdec absent";
    for (const bool lossless : {true, false}) {
        KvImage source = modern::MakePicture(Shape::Rgba, 40, 30);
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(modern::EncodeWith(source, FORMAT_AVIF, lossless, bytes));
        KvImage ours;
        ASSERT_TRUE(kvtest::DecodeFromMemory(bytes, FORMAT_AVIF, ours));
        kvtest::Rgba theirs;
        ASSERT_TRUE(modern::DecodeWithTool(bytes, "in.avif", "avifdec IN OUT", theirs));
        // Two decoders of the same bytes are compared, not the decoded picture with its source, so
        // the lossy file must match exactly too.
        const kvtest::Difference difference = kvtest::Compare(theirs, kvtest::ToRgba(ours));
        EXPECT_EQ(difference.pixels, 0u) << kvtest::Describe(difference);
    }
}

TEST(KvImageAVIF, FoundByContentUnderAnotherName)
{
    KvImage source = modern::MakePicture(Shape::Rgb, 20, 10);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(modern::EncodeWith(source, FORMAT_AVIF, false, bytes));
    modern::ExpectFoundUnderWrongName(bytes, FORMAT_AVIF);
}

TEST(KvImageAVIF, AnimationCountsFramesAndGivesTheOneAskedFor)
{
    const std::string dir = kvtest::CorpusDir();
    if (dir.empty()) GTEST_SKIP() << "corpus absent";
    size_t animations = 0;
    for (const std::string& name : kvtest::CorpusFiles("avif")) {
        const std::string path = dir + "/avif/" + name;
        KvImage first;
        // Stills and files that do not load are passed over here; the count after the loop keeps
        // the test from succeeding without having seen one animation.
        if (!first.Load(path.c_str(), FORMAT_AVIF) || first.FrameCount() < 2) continue;
        SCOPED_TRACE(name);
        ++animations;
        KvImage last;
        // Frame indexes start at 0, so the last frame is the count less one. The index has to be
        // set before Load, which picks the frame while decoding.
        last.SetFrameIndex(first.FrameCount() - 1);
        ASSERT_TRUE(last.Load(path.c_str(), FORMAT_AVIF)) << last.LastError();
        EXPECT_EQ(last.FrameCount(), first.FrameCount());
        EXPECT_EQ(last.Width(), first.Width());
        KvImage beyond;
        // The count itself is the first index past the end: with 5 frames, 4 loads and 5 must fail
        // rather than fall back to another frame.
        beyond.SetFrameIndex(first.FrameCount());
        EXPECT_FALSE(beyond.Load(path.c_str(), FORMAT_AVIF));
    }
    EXPECT_GT(animations, 0u);
}

TEST(KvImageAVIF, ProbeGivesSizeWithoutPixels)
{
    KvImage source = modern::MakePicture(Shape::Rgb, 33, 17);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(modern::EncodeWith(source, FORMAT_AVIF, false, bytes));
    KvImage probe;
    // An interrupt value of -1, set before decoding, asks for the dimensions only; the decode
    // still reports success but leaves no pixels.
    probe.SetInterrupt(-1);
    ASSERT_TRUE(kvtest::DecodeFromMemory(bytes, FORMAT_AVIF, probe));
    EXPECT_EQ(probe.Width(), 33u);
    EXPECT_EQ(probe.Height(), 17u);
    EXPECT_FALSE(probe.HasPixels());
}

TEST(KvImageAVIF, QualityMapsToQuantizers)
{
    EXPECT_EQ(KvImageAVIF::QuantizerForQuality(100), 0);
    // A linear scale gives (100 - 90) * 63 / 100 = 6.3, and 6 is expected. Quality runs against
    // the quantizer, so 100 maps to 0 and anything below 0 stays at 63.
    EXPECT_EQ(KvImageAVIF::QuantizerForQuality(90), 6);
    EXPECT_EQ(KvImageAVIF::QuantizerForQuality(0), 63);
    EXPECT_EQ(KvImageAVIF::QuantizerForQuality(-5), 63);
}

TEST(KvImageAVIF, AnHeifNamedAv1FileIsReadAsAvif)
{
    // ftyp mif1 with avif among the compatible brands belongs to AVIF, and heic to HEIF.
    const uint8_t avif[] = {0, 0, 0, 24, 'f', 't', 'y', 'p', 'm', 'i', 'f', '1', 0, 0, 0, 0, 'm', 'i', 'f', '1', 'a', 'v', 'i', 'f'};
    const uint8_t heic[] = {0, 0, 0, 24, 'f', 't', 'y', 'p', 'm', 'i', 'f', '1', 0, 0, 0, 0, 'm', 'i', 'f', '1', 'h', 'e', 'i', 'c'};
    // Neither the major brand nor the one compatible brand names AVIF, so a well-formed ftyp box
    // alone is not enough.
    const uint8_t bare[] = {0, 0, 0, 20, 'f', 't', 'y', 'p', 'm', 'p', '4', '2', 0, 0, 0, 0, 'i', 's', 'o', 'm'};
    EXPECT_TRUE(KvImageAVIF::IsAvif(avif, sizeof avif));
    EXPECT_FALSE(KvImageAVIF::IsAvif(heic, sizeof heic));
    EXPECT_FALSE(KvImageAVIF::IsAvif(bare, sizeof bare));
    // The first 12 bytes end after the major brand mif1; the avif brand sits at offset 20, so it
    // must not be found or read past the given length.
    EXPECT_FALSE(KvImageAVIF::IsAvif(avif, 12));
}

TEST(KvImageAVIF, HeadersBeyondTheCapAreRefusedBeforeDecoding)
{
    KvImage source = modern::MakePicture(Shape::Rgb, 16, 16);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(modern::EncodeWith(source, FORMAT_AVIF, false, bytes)) << source.LastError();
    // The last side is the largest signed 32-bit value, whose square times the bytes per pixel no
    // longer fits in 64 signed bits, so the size check itself must not wrap.
    for (const uint32_t side : {uint32_t{20000}, uint32_t{65535}, uint32_t{0x7FFFFFFF}}) {
        KvImage image;
        EXPECT_FALSE(kvtest::DecodeFromMemory(modern::WithHugeIspe(bytes, side), FORMAT_AVIF, image)) << side;
        EXPECT_STRNE(image.LastError(), "");
        EXPECT_FALSE(image.HasPixels());
    }
}

// The converters raise the cap to a quarter of the machine's memory; libraries with limits of
// their own must go on reading ordinary files at every cap a machine can give.
TEST(KvImageAVIF, EveryCapAMachineGivesStillReadsOrdinaryFiles)
{
    // A failed ASSERT returns from the test at once; the destructor still restores the default cap
    // then, so later tests do not inherit a changed one.
    struct CapGuard { ~CapGuard() { limits::SetImageBytes(limits::kDefaultImageBytes); } } guard;
    for (const int format : {FORMAT_AVIF, FORMAT_HEIC, FORMAT_JXL, FORMAT_WEBP}) {
        KvImage source = modern::MakePicture(Shape::Rgba, 16, 16);
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(modern::EncodeWith(source, format, true, bytes)) << source.LastError();
        // The smallest cap, 1 MiB, is still far above the 16 * 16 * 4 = 1024 bytes of the picture,
        // so no cap here is a reason to refuse it.
        for (const uint64_t cap : {uint64_t{1} << 20, limits::kDefaultImageBytes, limits::kDefaultImageBytes + 1,
                                   uint64_t{1} << 30, limits::kImageBytesCeiling}) {
            SCOPED_TRACE(std::to_string(format) + " at a cap of " + std::to_string(cap));
            limits::SetImageBytes(cap);
            KvImage back;
            EXPECT_TRUE(kvtest::DecodeFromMemory(bytes, format, back)) << back.LastError();
            EXPECT_EQ(back.Width(), 16u);
        }
        // The next format's picture is made and encoded under the default cap, not under the
        // ceiling left by the inner loop.
        limits::SetImageBytes(limits::kDefaultImageBytes);
    }
}

TEST(KvImageAVIF, ReadsTheMetadataBlocksTheFileCarries)
{
    modern::ExpectMetadataAsIndexed("avif", KvImageAVIF::ReadMetadata, true);
}

}  // namespace
