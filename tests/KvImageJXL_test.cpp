/*
 * Puts the JPEG XL codec through both directions: pictures made in memory are encoded, decoded
 * again and compared, and corpus files are held against stored references. The usual path is a
 * source KvImage, a byte vector filled by EncodeWith or EncodeToMemory, a second KvImage filled by
 * DecodeFromMemory, and a verdict from kvtest::Compare on RGBA copies. Samples deeper than 8 bits
 * take a path of their own through DeepPicture and DeepDifference, since an 8-bit comparison would
 * hide lost precision. Settings such as the frame index, the interrupt value or keepDeepSamples go
 * onto an image before it decodes. The last test works without pixels, from JPEG bytes to JPEG XL
 * and back.
 */
#include <gtest/gtest.h>

#include "JpegFixtures.h"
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
    // Three fifths must leave the header and some picture data, or the decode below would fail
    // instead of ending partial. The product comes before the division: 1000 bytes become 600.
    bytes.resize(bytes.size() * 3 / 5);
    KvImage image;
    // Success here means that there is something to show, not that the file was whole; a caller
    // has to ask IsPartial for that.
    ASSERT_TRUE(kvtest::DecodeFromMemory(bytes, FORMAT_JXL, image)) << image.LastError();
    EXPECT_TRUE(image.IsPartial());
    EXPECT_NE(std::string(image.Damage()).find("premature end"), std::string::npos) << image.Damage();
    // A partial picture keeps its full width, not the width of what arrived.
    EXPECT_EQ(image.Width(), 512u);
}

TEST(KvImageJXL, DamagedFilesEndCleanly)
{
    modern::ExpectDamagedFilesEndCleanly("jxl", FORMAT_JXL);
}

TEST(KvImageJXL, LosslessRoundTripsExactly)
{
    // The four shapes cover one to four channels, with and without alpha. SCOPED_TRACE names the
    // shape, because a failure inside the loop would otherwise not tell which one it was.
    for (const Shape shape : {Shape::Rgb, Shape::Rgba, Shape::Grey, Shape::GreyAlpha}) {
        SCOPED_TRACE(static_cast<int>(shape));
        KvImage source = modern::MakePicture(shape, 37, 21);
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(modern::EncodeWith(source, FORMAT_JXL, true, bytes)) << source.LastError();
        KvImage back;
        ASSERT_TRUE(kvtest::DecodeFromMemory(bytes, FORMAT_JXL, back)) << back.LastError();
        // The mask leaves other option bits out of the check. The decoded image has to report the
        // lossless option by itself, as nothing but the bytes links it to the source.
        EXPECT_EQ(back.OptionFor(FORMAT_JXL) & kLosslessOption, kLosslessOption);
        const kvtest::Difference difference = kvtest::Compare(kvtest::ToRgba(back), kvtest::ToRgba(source));
        EXPECT_EQ(difference.pixels, 0u) << kvtest::Describe(difference);
        // Checked apart from the pixels: an RGBA copy has an alpha byte for each pixel whether or
        // not the picture has an alpha channel.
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
    // The counterpart of the lossless test: a file written with loss must not come back marked
    // lossless.
    EXPECT_EQ(back.OptionFor(FORMAT_JXL) & kLosslessOption, 0u);
    const double psnr = modern::Psnr(kvtest::ToRgba(back), kvtest::ToRgba(source));
    std::printf("JXL q90: %zu bytes, %.2f dB\n", bytes.size(), psnr);
    // For 8-bit samples 40 dB is a mean squared error of 255 * 255 / 10000, about 6.5, or an error
    // of roughly 2.5 levels per sample.
    EXPECT_GE(psnr, 40.0);
}

TEST(KvImageJXL, OurFilesDecodeInDjxlWithOurPixels)
{
    if (!kvtest::HaveTool("djxl")) GTEST_SKIP() << "djxl absent";
    // Zero differing pixels can be asked of the lossy file too, because djxl's result is compared
    // with our decoding of the same bytes and not with the source picture.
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
    // Counts the files that were really tested; the check after the loop fails if there were none,
    // so the test cannot pass by skipping through the corpus.
    size_t animations = 0;
    for (const std::string& name : kvtest::CorpusFiles("jxl")) {
        const std::string path = dir + "/jxl/" + name;
        KvImage first;
        // Files that do not load and still pictures are passed over without a failure; other tests
        // judge them.
        if (!first.Load(path.c_str(), FORMAT_JXL) || first.FrameCount() < 2) continue;
        SCOPED_TRACE(name);
        ++animations;
        KvImage last;
        // Frames count from 0 and the index must be set before Load. With 5 frames, index 4 is the
        // last and has to load, while index 5, tried below, has to be refused.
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
    // An interrupt value of -1, set before decoding, asks for the header alone: the decode
    // succeeds and fills in the size, but no pixels are made.
    probe.SetInterrupt(-1);
    ASSERT_TRUE(kvtest::DecodeFromMemory(bytes, FORMAT_JXL, probe));
    EXPECT_EQ(probe.Width(), 33u);
    EXPECT_EQ(probe.Height(), 17u);
    EXPECT_FALSE(probe.HasPixels());
}

TEST(KvImageJXL, QualityMapsToDistances)
{
    // A higher quality gives a smaller distance. The three exact values lie on one line, 0.09 per
    // quality step: 0.1 + (100 - 90) * 0.09 = 1.0 and 0.1 + (100 - 30) * 0.09 = 6.4. Quality 100
    // stays at 0.1 and not 0, the distance that stands for lossless, so lossless files are asked
    // for by kLosslessOption and not by quality.
    EXPECT_NEAR(KvImageJXL::DistanceForQuality(90), 1.0f, 1e-5);
    EXPECT_NEAR(KvImageJXL::DistanceForQuality(100), 0.1f, 1e-5);
    EXPECT_NEAR(KvImageJXL::DistanceForQuality(30), 6.4f, 1e-4);
    EXPECT_LE(KvImageJXL::DistanceForQuality(0), 15.0f);
    EXPECT_GT(KvImageJXL::DistanceForQuality(10), KvImageJXL::DistanceForQuality(20));
}

TEST(KvImageJXL, KnowsBothSignatures)
{
    const uint8_t code[] = {0xFF, 0x0A, 0x00};
    // The container form opens with a 12-byte box whose first four bytes give its own length,
    // 0x0C. The bare codestream above is known by its first two bytes alone.
    const uint8_t box[] = {0, 0, 0, 0x0C, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A};
    EXPECT_TRUE(KvImageJXL::IsJxl(code, sizeof code));
    EXPECT_TRUE(KvImageJXL::IsJxl(box, sizeof box));
    // One byte short of the whole box, and below one byte short of the codestream mark: a prefix
    // that fits so far is no match, and the length given must bound what is read.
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
    // The exact text shows that the codec's own size check refused the picture, not a failure
    // inside libjxl after memory had been claimed.
    EXPECT_STREQ(thin.LastError(), "JPEG XL: picture too long and thin for the encoder's memory");
}

}  // namespace

namespace {

// Reads a header through the codec itself, without decoding. The bytes come by value, which gives
// the memory file a writable buffer that outlives it. A failure is recorded but does not stop the
// caller, because gtest's ASSERT macros cannot be used in a function that returns a value; the
// caller then gets the header as the codec left it.
CodecHeader HeaderOf(std::vector<uint8_t> bytes)
{
    KvImageJXL codec;
    KvMemFile file(bytes.data(), static_cast<int32_t>(bytes.size()));
    CodecHeader found;
    EXPECT_TRUE(codec.ReadHeader(&file, found)) << codec.LastError();
    return found;
}

// Samples spread over the whole range of maximum, different in every channel.
KvImage DeepPicture(uint32_t channels, uint32_t maximum, uint32_t width = 29, uint32_t height = 11)
{
    KvImage image(FORMAT_UNKNOWN);
    EXPECT_NE(image.CreateDeep(width, height, channels, FORMAT_PNG), nullptr) << image.LastError();
    image.SetDeepReduction(DeepReduction::kMaxval, maximum, maximum);
    // A fixed start makes the picture the same on every run, and adding the channel count gives
    // each layout other samples: one channel starts from 12, three from 14.
    uint32_t state = 11 + channels;
    for (uint32_t y = 0; y < height; ++y) {
        uint16_t* row = image.DeepRow(y);
        for (uint32_t i = 0; i < width * channels; ++i) {
            state = state * 1103515245u + 12345u;
            // The lowest bits of this generator repeat after a few steps, so they are shifted out
            // first. The remainder by maximum + 1 lets maximum itself occur: 4095 gives 0 to 4095.
            row[i] = static_cast<uint16_t>((state >> 8) % (maximum + 1));
        }
    }
    return image;
}

// Deep samples of actual against expected's, at expected's precision: libjxl widens P-bit
// samples to 16 bits in floating point, so a level may come out one above exact rounding.
std::string DeepDifference(const KvImage& actual, const KvImage& expected)
{
    // The result is a text, empty for a match, so that a failing EXPECT_EQ prints the first place
    // that differs.
    if (!actual.IsDeep()) return "not deep";
    // Must come before the loops, which take their bounds from expected but read actual's rows as
    // well.
    if (actual.DeepChannels() != expected.DeepChannels() || actual.Width() != expected.Width() ||
        actual.Height() != expected.Height())
        return "another shape";
    // Adding from / 2 rounds to the nearest level. A 12-bit 1 widened to 16 may also arrive as 17:
    // (17 * 4095 + 32767) / 65535 is still 1. With equal maxima the formula returns the sample
    // unchanged, so the comparison is then exact.
    const uint64_t from = actual.DeepMaximum(), to = expected.DeepMaximum();
    for (uint32_t y = 0; y < expected.Height(); ++y)
        for (uint32_t i = 0; i < expected.Width() * expected.DeepChannels(); ++i)
            if ((actual.DeepRow(y)[i] * to + from / 2) / from != expected.DeepRow(y)[i])
                return "row " + std::to_string(y) + " sample " + std::to_string(i) + ": " +
                       std::to_string(actual.DeepRow(y)[i]) + " for " + std::to_string(expected.DeepRow(y)[i]);
    return "";
}

// Deep pictures of every layout, 16-bit and 12-bit, come back sample for sample from a
// lossless file, at the precision they were written with, in djxl as well; the 8-bit view of
// the deep read is the 8-bit read.
TEST(KvImageJXL, DeepPicturesComeBackExactlyAtTheirPrecision)
{
    // maximum is the highest sample and bits the depth the header has to report for it: 4095 goes
    // with 12 and 1023 with 10.
    struct Case {
        uint32_t channels;
        uint32_t maximum;
        uint16_t bits;
    };
    for (const Case c : {Case{1, 65535, 16}, Case{2, 65535, 16}, Case{3, 65535, 16}, Case{4, 65535, 16},
                         Case{3, 4095, 12}, Case{1, 1023, 10}}) {
        SCOPED_TRACE(std::to_string(c.channels) + " channels, maximum " + std::to_string(c.maximum));
        KvImage source = DeepPicture(c.channels, c.maximum);
        // Without this option the encoder may change samples and the exact comparison below would
        // not hold.
        source.SetOptionFor(kLosslessOption, FORMAT_JXL);
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(kvtest::EncodeToMemory(source, FORMAT_JXL, bytes)) << source.LastError();
        KvImage deep;
        kvtest::ExpectDeepViewMatches(bytes, FORMAT_JXL, true, &deep);
        EXPECT_EQ(DeepDifference(deep, source), "");
        const CodecHeader found = HeaderOf(bytes);
        EXPECT_EQ(found.bitsPerSample, c.bits);
        EXPECT_EQ(found.samplesPerPixel, c.channels);

        // Leaves out just the djxl part for this case; GTEST_SKIP would end the test and drop the
        // cases still to come.
        if (!kvtest::HaveTool("djxl") || c.maximum != 65535) continue;
        kvtest::TempDir dir;
        ASSERT_TRUE(kvtest::WriteFile(dir.File("deep.jxl"), bytes));
        ASSERT_EQ(kvtest::Run("djxl " + dir.File("deep.jxl") + " " + dir.File("djxl.png") + " >/dev/null 2>&1"), 0);
        KvImage theirs;
        // Set before Load so that the 16-bit samples are kept; DeepDifference would otherwise
        // answer "not deep".
        theirs.Info().keepDeepSamples = true;
        ASSERT_TRUE(theirs.Load(dir.File("djxl.png").c_str(), FORMAT_PNG)) << theirs.LastError();
        EXPECT_EQ(DeepDifference(theirs, source), "");
    }
}

// The corpus's files deeper than 8 bits: the deep read is the 16-bit reference where there is
// one, and its 8-bit view is the 8-bit read, bit for bit.
TEST(KvImageJXL, DeepCorpusFilesMatchTheirSixteenBitReferences)
{
    const std::string dir = kvtest::CorpusDir();
    if (dir.empty()) GTEST_SKIP() << "corpus absent";
    size_t deepFiles = 0, references = 0;
    for (const std::string& name : kvtest::CorpusFiles("jxl")) {
        // The references lie beside the pictures under names such as a.jxl.ref16.png, so the
        // ending decides what is a picture.
        if (!name.ends_with(".jxl")) continue;
        const std::string path = dir + "/jxl/" + name;
        const std::vector<uint8_t> bytes = kvtest::ReadFile(path);
        SCOPED_TRACE(name);
        if (HeaderOf(bytes).bitsPerSample <= 8) continue;
        KvImage deep;
        kvtest::ExpectDeepViewMatches(bytes, FORMAT_JXL, true, &deep);
        // A partial picture has rows that never arrived and cannot be held against a full
        // reference.
        if (deep.IsPartial() || !deep.IsDeep()) continue;
        ++deepFiles;
        KvImage reference;
        reference.Info().keepDeepSamples = true;
        // A missing reference, or one without deep samples, leaves the file with the 8-bit view
        // check alone.
        if (!reference.Load((path + ".ref16.png").c_str(), FORMAT_PNG) || !reference.IsDeep()) continue;
        ++references;
        // These three have to stop the test: the loop steps through the reference four samples at
        // a time and within the deep picture's size.
        ASSERT_EQ(reference.DeepChannels(), 4u);
        ASSERT_EQ(deep.Width(), reference.Width());
        ASSERT_EQ(deep.Height(), reference.Height());
        // The reference is RGBA: grey stands in all three colours, a missing alpha as 65535.
        const uint32_t channels = deep.DeepChannels();
        size_t differing = 0;
        for (uint32_t y = 0; y < deep.Height(); ++y) {
            const uint16_t* ours = deep.DeepRow(y);
            const uint16_t* theirs = reference.DeepRow(y);
            for (uint32_t x = 0; x < deep.Width(); ++x, ours += channels, theirs += 4) {
                // One or two channels mean grey, where index 0 is used for all three colours. For
                // grey with alpha, got becomes ours[0] three times and then ours[1], the last
                // channel.
                const bool grey = channels <= 2;
                const uint16_t expected[4] = {theirs[0], theirs[grey ? 0 : 1], theirs[grey ? 0 : 2], theirs[3]};
                const uint16_t got[4] = {ours[0], ours[grey ? 0 : 1], ours[grey ? 0 : 2],
                                         channels == 2 || channels == 4 ? ours[channels - 1] : uint16_t{65535}};
                // Counts pixels and not samples: a pixel wrong in three channels adds one.
                differing += !std::equal(got, got + 4, expected);
            }
        }
        EXPECT_EQ(differing, 0u);
    }
    std::printf("jxl: %zu deep files, %zu with 16-bit references\n", deepFiles, references);
    EXPECT_GT(references, 0u);
}

// What a picture carries goes into the container and comes back: EXIF from its TIFF header,
// XMP, and a profile libjxl stores as it is (lossless files keep every profile); a picture
// whose orientation still waits is turned by the reader, which says it has done so.
TEST(KvImageJXL, MetadataAndOrientationComeBack)
{
    // A little-endian TIFF header with one directory entry: Orientation 6.
    const std::vector<uint8_t> exif = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0};
    const std::string packet = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/"
                               "22-rdf-syntax-ns#\"/></x:xmpmeta>";
    const std::vector<uint8_t> xmp(packet.begin(), packet.end());
    for (const bool lossless : {true, false}) {
        SCOPED_TRACE(lossless ? "lossless" : "lossy");
        KvImage source = modern::MakePicture(Shape::Rgb, 40, 24);
        ASSERT_TRUE(source.SetMetadataBlob(KvMetadata::kExif, exif.data(), exif.size()));
        ASSERT_TRUE(source.SetMetadataBlob(KvMetadata::kXmp, xmp.data(), xmp.size()));
        // The false marks the turn as not yet done, so the 40 x 24 pixels go into the file as they
        // are stored.
        source.SetOrientation(6, false);
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(modern::EncodeWith(source, FORMAT_JXL, lossless, bytes)) << source.LastError();
        KvImage back;
        ASSERT_TRUE(kvtest::DecodeFromMemory(bytes, FORMAT_JXL, back)) << back.LastError();
        EXPECT_TRUE(back.Metadata().Exif() == exif);
        EXPECT_TRUE(back.Metadata().Xmp() == xmp);
        EXPECT_TRUE(back.Metadata().Icc().empty()) << "sRGB needs no profile";
        // The value stays 6 after the turn; orientationApplied is what tells a caller not to turn
        // the picture again.
        EXPECT_EQ(back.Metadata().orientation, 6);
        EXPECT_TRUE(back.Metadata().orientationApplied);
        ASSERT_EQ(back.Width(), 24u);
        ASSERT_EQ(back.Height(), 40u);
        // Lossy coding changes colours, so exact pixels can be asked of the lossless file alone.
        if (lossless) {
            // Orientation 6: the stored top row is the shown right-hand column.
            const kvtest::Rgba shown = kvtest::ToRgba(back), stored = kvtest::ToRgba(source);
            // Stored pixel (x, 0) has to appear at (23, x), 23 being the last column of the 24
            // shown: (39, 0) lands in the bottom right corner at (23, 39).
            for (uint32_t x = 0; x < 40; ++x)
                ASSERT_TRUE(std::equal(shown.At(23, x), shown.At(23, x) + 4, stored.At(x, 0))) << x;
        }
    }
}

}  // namespace

namespace {

// JPEG files JPEG XL takes over come back byte for byte; the others are refused before libjxl
// sees them: frames it cannot hold, a profile whose segments are out of order or after the
// frame, a file that ends inside its segments.
TEST(KvImageJXL, RecompressesTheJpegFilesItCanGiveBack)
{
    using jpegfixture::Bytes;
    KvImage picture = modern::MakePicture(Shape::Rgb, 48, 32);
    Bytes jpeg;
    ASSERT_TRUE(kvtest::EncodeToMemory(picture, FORMAT_JPG, jpeg)) << picture.LastError();
    const size_t frame = jpegfixture::FindMarker(jpeg, 0xC0);
    ASSERT_NE(frame, std::string::npos);
    // Copies the JPEG with one byte of its frame header changed. Counted from the marker's 0xFF,
    // offset 1 is the marker code, 4 the sample precision and 9 the number of components. The scan
    // data stays as it was, so a refusal has to come from reading the header.
    const auto patched = [&](size_t offset, uint8_t value) {
        Bytes copy = jpeg;
        copy[frame + offset] = value;
        return copy;
    };
    // Builds one APP2 profile segment: the 12-byte identifier with its closing zero, the segment's
    // number counted from 1, the number of segments, and 16 filler bytes.
    const auto icc = [](uint8_t number, uint8_t count) {
        Bytes payload{'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, number, count};
        payload.resize(payload.size() + 16, 0);
        return jpegfixture::Section(0xE2, payload);
    };
    Bytes afterFrame = jpeg;
    const Bytes late = icc(1, 1);
    // Inserted just before the start of scan, the segment is well formed and wrong only in its
    // place.
    afterFrame.insert(afterFrame.begin() + static_cast<ptrdiff_t>(jpegfixture::FindMarker(jpeg, 0xDA)), late.begin(), late.end());
    Bytes outOfOrder = icc(2, 2);
    const Bytes first = icc(1, 2);
    outOfOrder.insert(outOfOrder.end(), first.begin(), first.end());
    struct Case {
        const char* name;
        Bytes bytes;
        bool recompressed;
    };
    // The last case keeps six bytes of the frame header, which ends it halfway through the
    // two-byte height.
    const Case cases[] = {
        {"baseline", jpeg, true},
        {"12-bit frame", patched(4, 12), false},
        {"four components", patched(9, 4), false},
        {"arithmetic coding", patched(1, 0xC9), false},
        {"profile after the frame", afterFrame, false},
        {"profile segments out of order", jpegfixture::Splice(jpeg, outOfOrder), false},
        {"cut in its segments", Bytes(jpeg.begin(), jpeg.begin() + static_cast<ptrdiff_t>(frame + 6)), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> jxl;
        // A null result means success; otherwise it is the text of the refusal.
        const char* failure = KvImageJXL::RecompressJpeg(c.bytes, jxl);
        EXPECT_EQ(failure == nullptr, c.recompressed) << (failure ? failure : "recompressed");
        if (!failure) {
            std::vector<uint8_t> back;
            ASSERT_EQ(KvImageJXL::ReconstructJpeg(jxl, back), nullptr);
            EXPECT_TRUE(back == c.bytes);
        }
    }
    // A file made from pixels holds no JPEG.
    std::vector<uint8_t> fromPixels, none;
    ASSERT_TRUE(modern::EncodeWith(picture, FORMAT_JXL, false, fromPixels));
    // Such a file is a valid JPEG XL picture, so the refusal must be about the missing JPEG data
    // and say so.
    EXPECT_STREQ(KvImageJXL::ReconstructJpeg(fromPixels, none), "JPEG XL file holds no JPEG to reconstruct");
}

}  // namespace
