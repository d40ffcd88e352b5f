/*
 * Drives the WebP codec through whole round trips: synthetic pictures are encoded into a byte
 * vector, decoded again and compared after both sides are expanded to RGBA. The damage and header
 * tests change that vector between the two steps, so they depend on the encoder succeeding first.
 * Other tests hand the work to shared corpus helpers, or to an external decoder as a second
 * opinion. No state passes from one test to another, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "ModernFixtures.h"
#include "codecs/library/KvImageWEBP.h"

namespace {

using modern::Shape;

TEST(KvImageWEBP, CorpusDecodesLikeReferences)
{
    modern::ExpectCorpusLikeReferences("webp", FORMAT_WEBP, 0, 0);
}

// A file cut short keeps what was decoded before the cut, top rows first and exactly as the
// whole file gives them, and says so; the rows never reached are opaque black. Opaque and
// transparent pictures take different ways into the image, and both are held to it.
TEST(KvImageWEBP, ACutFileComesBackPartial)
{
    for (const Shape shape : {Shape::Rgb, Shape::Rgba}) {
        SCOPED_TRACE(static_cast<int>(shape));
        KvImage source = modern::MakePicture(shape, 513, 384);
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(modern::EncodeWith(source, FORMAT_WEBP, false, bytes)) << source.LastError();
        // The full file has to be decoded before the vector is shortened below, because both
        // decodes read the same buffer.
        KvImage whole;
        ASSERT_TRUE(kvtest::DecodeFromMemory(bytes, FORMAT_WEBP, whole)) << whole.LastError();
        // Keeps the first three fifths of the file, so 10000 bytes become 6000.
        bytes.resize(bytes.size() * 3 / 5);
        KvImage image;
        // A partial picture still counts as a success: the decode returns true, and only IsPartial
        // and the Damage text tell the caller that rows are lacking.
        ASSERT_TRUE(kvtest::DecodeFromMemory(bytes, FORMAT_WEBP, image)) << image.LastError();
        EXPECT_TRUE(image.IsPartial());
        EXPECT_NE(std::string(image.Damage()).find("premature end"), std::string::npos) << image.Damage();
        ASSERT_EQ(image.Width(), 513u);
        ASSERT_EQ(image.Height(), 384u);
        const kvtest::Rgba cut = kvtest::ToRgba(image);
        const kvtest::Rgba full = kvtest::ToRgba(whole);
        const size_t rowBytes = size_t{cut.width} * 4;
        // The row length of the cut picture serves for both pictures, which holds because a cut
        // file must still report the full size.
        const auto rowOf = [&](const kvtest::Rgba& picture, uint32_t y) { return picture.pixels.data() + y * rowBytes; };
        // Counts the leading rows that match byte for byte. Lossy coding does not blur this, as
        // both pictures come from the decoder and not from the source.
        uint32_t kept = 0;
        while (kept < cut.height && std::equal(rowOf(cut, kept), rowOf(cut, kept) + rowBytes, rowOf(full, kept))) ++kept;
        EXPECT_GT(kept, 0u);
        // Matching every row would mean the cut had cost nothing, and the check of black rows
        // below would then have no rows to look at.
        EXPECT_LT(kept, cut.height);
        // The decoder may leave one band half done at the cut; below it all is black.
        for (uint32_t y = std::min(kept + 16, cut.height); y < cut.height; ++y)
            for (uint32_t x = 0; x < cut.width; ++x) {
                // With 200 rows kept, this looks at rows 216 to 383; with 368 or more kept, no row
                // is left to look at. Alpha must be 255 here even for the picture with
                // transparency.
                const uint8_t* p = cut.At(x, y);
                ASSERT_TRUE(p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 255) << x << "," << y;
            }
    }
}

// Cut before its first row, a file fails and leaves no picture made for it behind.
TEST(KvImageWEBP, AFileCutBeforeItsFirstRowFailsWithoutAPicture)
{
    for (const Shape shape : {Shape::Rgb, Shape::Rgba}) {
        SCOPED_TRACE(static_cast<int>(shape));
        KvImage source = modern::MakePicture(shape, 513, 384);
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(modern::EncodeWith(source, FORMAT_WEBP, false, bytes)) << source.LastError();
        int failed = 0;
        // Tries 58 lengths, from 40 to 1180 bytes, so the cut falls at many places near the start.
        // The encoded file has to be at least 1180 bytes long for the iterators to stay in range.
        for (size_t cut = 40; cut < 1200; cut += 20) {
            const std::vector<uint8_t> head(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
            KvImage image;
            // A longer head may already yield a partial picture; that is a valid outcome, so only
            // the failures are examined.
            if (kvtest::DecodeFromMemory(head, FORMAT_WEBP, image)) continue;
            ++failed;
            EXPECT_STRNE(image.LastError(), "") << cut;
            EXPECT_FALSE(image.HasPixels()) << cut;
        }
        // Without this the test would pass even if each head had decoded and no failure had been
        // examined.
        EXPECT_GT(failed, 0);
    }
}

TEST(KvImageWEBP, DamagedFilesEndCleanly)
{
    modern::ExpectDamagedFilesEndCleanly("webp", FORMAT_WEBP);
}

TEST(KvImageWEBP, LosslessRoundTripsExactly)
{
    for (const Shape shape : {Shape::Rgb, Shape::Rgba, Shape::Grey, Shape::GreyAlpha}) {
        SCOPED_TRACE(static_cast<int>(shape));
        KvImage source = modern::MakePicture(shape, 37, 21);
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(modern::EncodeWith(source, FORMAT_WEBP, true, bytes)) << source.LastError();
        KvImage back;
        ASSERT_TRUE(kvtest::DecodeFromMemory(bytes, FORMAT_WEBP, back)) << back.LastError();
        // The decoder notes in the image's WebP option word that the file was lossless. The mask
        // leaves other option bits out of the comparison.
        EXPECT_EQ(back.OptionFor(FORMAT_WEBP) & kLosslessOption, kLosslessOption);
        const kvtest::Difference difference = kvtest::Compare(kvtest::ToRgba(back), kvtest::ToRgba(source));
        EXPECT_EQ(difference.pixels, 0u) << kvtest::Describe(difference);
        // The RGBA comparison cannot tell an opaque alpha plane from none at all, so its presence
        // is checked separately.
        EXPECT_EQ(back.HasAlpha(), source.HasAlpha());
    }
}

// A palette picture is written through its colours, its transparent index as alpha.
TEST(KvImageWEBP, PalettePicturesAreWrittenThroughTheirColours)
{
    KvImage source(9, 5, 4, FORMAT_BMP);
    // The products stay within a byte for all 16 entries: entry 3 becomes red 48, green 231, blue
    // 9, and entry 15 becomes 240, 135, 45.
    for (uint32_t i = 0; i < 16; ++i)
        source.SetPaletteEntry(i, static_cast<uint8_t>(i * 16), static_cast<uint8_t>(255 - i * 8), static_cast<uint8_t>(i * 3));
    // Draws diagonal stripes. x + y runs from 0 to 12, so the transparent index 3 does appear, for
    // example at (3, 0).
    for (uint32_t y = 0; y < 5; ++y)
        for (uint32_t x = 0; x < 9; ++x) source.PutIndex(static_cast<int32_t>(x), static_cast<int32_t>(y), static_cast<uint8_t>((x + y) % 16));
    source.SetTransparentIndex(3);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(modern::EncodeWith(source, FORMAT_WEBP, true, bytes)) << source.LastError();
    KvImage back;
    ASSERT_TRUE(kvtest::DecodeFromMemory(bytes, FORMAT_WEBP, back)) << back.LastError();
    ASSERT_TRUE(back.HasAlpha());
    const kvtest::Difference difference = kvtest::Compare(kvtest::ToRgba(back), kvtest::ToRgba(source));
    EXPECT_EQ(difference.pixels, 0u) << kvtest::Describe(difference);
}

TEST(KvImageWEBP, DefaultQualityKeepsPhotographsAbove40dB)
{
    KvImage source = modern::MakePicture(Shape::Rgb, 256, 192);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(modern::EncodeWith(source, FORMAT_WEBP, false, bytes)) << source.LastError();
    KvImage back;
    ASSERT_TRUE(kvtest::DecodeFromMemory(bytes, FORMAT_WEBP, back)) << back.LastError();
    // A lossy file must come back without the lossless bit, the counterpart of the check in the
    // lossless round trip.
    EXPECT_EQ(back.OptionFor(FORMAT_WEBP) & kLosslessOption, 0u);
    const double psnr = modern::Psnr(kvtest::ToRgba(back), kvtest::ToRgba(source));
    std::printf("WebP q90: %zu bytes, %.2f dB\n", bytes.size(), psnr);
    // By the usual definition for 8-bit samples, 40 dB is a mean squared error of about 6.5.
    EXPECT_GE(psnr, 40.0);
}

TEST(KvImageWEBP, OurFilesDecodeInDwebpWithOurPixels)
{
    if (!kvtest::HaveTool("dwebp")) GTEST_SKIP() << "dwebp absent";
    // An odd width pads the image's rows, which the encoder reads in place.
    for (const Shape shape : {Shape::Rgb, Shape::Rgba, Shape::Grey})
    for (const bool lossless : {true, false}) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(shape) << (lossless ? " lossless" : " lossy"));
        // 41 pixels of 24 bits take 123 bytes, so each row ends in one padding byte that must not
        // reach the file as picture data.
        KvImage source = modern::MakePicture(shape, 41, 31);
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(modern::EncodeWith(source, FORMAT_WEBP, lossless, bytes));
        KvImage ours;
        ASSERT_TRUE(kvtest::DecodeFromMemory(bytes, FORMAT_WEBP, ours));
        kvtest::Rgba theirs;
        ASSERT_TRUE(modern::DecodeWithTool(bytes, "in.webp", "dwebp IN -o OUT", theirs));
        // Both sides decode the same bytes, so even the lossy files must agree exactly; the source
        // picture is not part of this comparison.
        const kvtest::Difference difference = kvtest::Compare(theirs, kvtest::ToRgba(ours));
        EXPECT_EQ(difference.pixels, 0u) << kvtest::Describe(difference);
    }
}

TEST(KvImageWEBP, FoundByContentUnderAnotherName)
{
    KvImage source = modern::MakePicture(Shape::Rgb, 20, 10);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(modern::EncodeWith(source, FORMAT_WEBP, false, bytes));
    modern::ExpectFoundUnderWrongName(bytes, FORMAT_WEBP);
}

TEST(KvImageWEBP, AnimationCountsFramesAndGivesTheOneAskedFor)
{
    const std::string dir = kvtest::CorpusDir();
    if (dir.empty()) GTEST_SKIP() << "corpus absent";
    size_t animations = 0;
    for (const std::string& name : kvtest::CorpusFiles("webp")) {
        const std::string path = dir + "/webp/" + name;
        KvImage first;
        // Still pictures and files that fail to load are passed over, as only animations matter
        // here.
        if (!first.Load(path.c_str(), FORMAT_WEBP) || first.FrameCount() < 2) continue;
        SCOPED_TRACE(name);
        ++animations;
        KvImage last;
        // Frame indices start at 0 and are set before Load. For five frames, 4 is the last one and
        // 5 must make the load fail.
        last.SetFrameIndex(first.FrameCount() - 1);
        ASSERT_TRUE(last.Load(path.c_str(), FORMAT_WEBP)) << last.LastError();
        EXPECT_EQ(last.FrameCount(), first.FrameCount());
        EXPECT_EQ(last.Width(), first.Width());
        KvImage beyond;
        beyond.SetFrameIndex(first.FrameCount());
        EXPECT_FALSE(beyond.Load(path.c_str(), FORMAT_WEBP));
    }
    EXPECT_GT(animations, 0u);
}

TEST(KvImageWEBP, ProbeGivesSizeWithoutPixels)
{
    KvImage source = modern::MakePicture(Shape::Rgb, 33, 17);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(modern::EncodeWith(source, FORMAT_WEBP, false, bytes));
    KvImage probe;
    // An interrupt value of -1 asks for the size alone: the decode succeeds and fills width and
    // height but allocates no pixels.
    probe.SetInterrupt(-1);
    ASSERT_TRUE(kvtest::DecodeFromMemory(bytes, FORMAT_WEBP, probe));
    EXPECT_EQ(probe.Width(), 33u);
    EXPECT_EQ(probe.Height(), 17u);
    EXPECT_FALSE(probe.HasPixels());
}

TEST(KvImageWEBP, RefusesSidesTheFormatCannotHold)
{
    // One pixel past the limit is enough, and a single row keeps the picture down to 49152 bytes.
    KvImage wide(16384, 1, 24, FORMAT_BMP);
    std::vector<uint8_t> bytes;
    EXPECT_FALSE(kvtest::EncodeToMemory(wide, FORMAT_WEBP, bytes));
    EXPECT_STREQ(wide.LastError(), "WebP cannot hold pictures wider or taller than 16383 pixels");
}

// A lossless header may claim 16383 x 16383 in a few bytes: the 24-bit picture would pass the
// image cap, so the claim is refused before anything is decoded or allocated.
TEST(KvImageWEBP, HeadersBeyondTheCapAreRefusedBeforeDecoding)
{
    KvImage source = modern::MakePicture(Shape::Rgb, 16, 16);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(modern::EncodeWith(source, FORMAT_WEBP, true, bytes));
    ASSERT_GE(bytes.size(), 25u);
    // Makes sure the lossless chunk comes first, since the patch below relies on its layout: tag
    // at 12, chunk size at 16, signature byte at 20, dimensions from 21.
    ASSERT_EQ(std::string(bytes.begin() + 12, bytes.begin() + 16), "VP8L");
    // Width and height are stored minus one in 14 bits each, so 16382 claims 16383. The top four
    // bits become zero, which also clears the alpha flag. At 24 bits a row takes 49152 bytes, and
    // 16383 rows need about 805 million bytes, far over the cap of 256 MiB.
    const uint32_t claim = 16382u | 16382u << 14;
    for (int b = 0; b < 4; ++b) bytes[21 + b] = static_cast<uint8_t>(claim >> (8 * b));
    KvImage image;
    EXPECT_FALSE(kvtest::DecodeFromMemory(bytes, FORMAT_WEBP, image));
    EXPECT_STREQ(image.LastError(), "KVIMAGE_MAX_MEMORY exceeded");
    // A probe would not allocate pixels, yet it is refused as well, so a caller never receives a
    // size that cannot be decoded.
    KvImage probe;
    probe.SetInterrupt(-1);
    EXPECT_FALSE(kvtest::DecodeFromMemory(bytes, FORMAT_WEBP, probe));
}

TEST(KvImageWEBP, ReadsTheMetadataBlocksTheFileCarries)
{
    modern::ExpectMetadataAsIndexed("webp", KvImageWEBP::ReadMetadata, true);
}

}  // namespace
