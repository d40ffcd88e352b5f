// HEIC as a photo target and source: the profile, EXIF and XMP carried both ways and read back
// by independent tools (exiftool, exiv2, libheif's own programs), the orientation turned once,
// and pictures of more than 8 bits kept deep through HEVC Main 10.
#include <gtest/gtest.h>
#include <lcms2.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ModernFixtures.h"
#include "batch/ConvertBatch.h"
#include "codecs/common/EmbeddedMetadata.h"
#include "codecs/library/KvImageHEIF.h"
#include "image/CodecHeader.h"
#include "image/ImageFormat.h"
#include "image/KvImage.h"
#include "image/KvFile.h"
#include "support/ColourProfiles.h"
#include "support/TestSupport.h"

namespace {

using kvtest::Rgba;

// A wide-gamut RGB profile of our own, so that "the same profile" means these bytes.
std::vector<uint8_t> WideProfile() { return kvtest::RgbProfile({0.68, 0.32, 0.265, 0.69, 0.15, 0.06}); }

bool HasLocation(const std::map<std::string, std::string>& tags)
{
    for (const auto& [name, value] : tags)
        if (name.rfind("GPS", 0) == 0) return true;
    return false;
}

// What exiftool's validation and exiv2 find wrong with a file; empty when nothing.
std::string ToolFindings(const std::string& path)
{
    std::string findings;
    std::string out;
    kvtest::Run("exiftool -validate -warning -error -a -s " + kvtest::Quote(path) + " 2>&1", &out);
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        // The source's JPEG-era requirements (a ColorSpace tag, a GPS version) are not ours.
        if (line.rfind("Validate", 0) == 0 || line.find("Missing required") != std::string::npos) continue;
        findings += "exiftool: " + line + "\n";
    }
    if (kvtest::HaveTool("exiv2")) {
        std::string said;
        const int status = kvtest::Run("exiv2 -q -pa " + kvtest::Quote(path) + " 2>&1 >/dev/null", &said);
        if (status != 0 || said.find("Error") != std::string::npos) findings += "exiv2: " + said + "\n";
    }
    return findings;
}

EmbeddedMetadata HeifMetadataOf(const std::string& path)
{
    const std::vector<uint8_t> bytes = kvtest::ReadFile(path);
    EmbeddedMetadata metadata;
    EXPECT_TRUE(KvImageHEIF::ReadMetadata(bytes.data(), bytes.size(), metadata)) << path;
    return metadata;
}

// A 400 x 600 portrait as a phone stores it: the sensor's landscape rows, EXIF orientation 6,
// camera, date, copyright and location in EXIF, rights and title in XMP, a wide-gamut profile.
class HeifPhoto : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!kvtest::HaveTool("exiftool")) GTEST_SKIP() << "exiftool not installed";
        KvImage upright = kvtest::BlockPortrait();
        KvImage stored(upright);
        ASSERT_TRUE(stored.RotateCounterClockwise());
        profile = WideProfile();
        ASSERT_FALSE(profile.empty());
        ASSERT_TRUE(stored.SetMetadataBlob(KvMetadata::kIcc, profile.data(), profile.size()));
        ASSERT_TRUE(stored.Save(source().c_str(), FORMAT_JPG)) << stored.LastError();
        ASSERT_EQ(kvtest::Run("exiftool -q -overwrite_original -n -EXIF:Orientation=6 -Make=Phonemaker -Model='Phone 9'"
                              " -DateTimeOriginal='2026:05:04 03:02:01' -EXIF:Copyright='Ada Photographer'"
                              " -GPSLatitude=48.8583 -GPSLatitudeRef=N -GPSLongitude=2.2945 -GPSLongitudeRef=E"
                              " -XMP-dc:Rights='Ada Photographer' -XMP-dc:Title='Tower' " +
                              kvtest::Quote(source())),
                  0);
        KvImage decoded;
        ASSERT_TRUE(decoded.Load(source().c_str(), FORMAT_JPG));
        ASSERT_TRUE(decoded.RotateClockwise());
        expected = kvtest::ToRgba(decoded);
    }

    std::string source() const { return dir.File("phone.jpg"); }

    std::string ConvertTo(const std::string& path, const std::string& item, const EntryOptions& options = {})
    {
        const std::vector<EntryOutcome> outcomes = ConvertEntry(path, std::span<const std::string>(&item, 1), options);
        EXPECT_EQ(outcomes.size(), 1u);
        if (outcomes.size() != 1) return {};
        EXPECT_EQ(outcomes[0].result, EntryResult::Converted) << outcomes[0].text;
        return outcomes[0].output;
    }

    // Within the two lossy passes' error on flat blocks, on all but the pixels near block edges.
    static void ExpectShows(const Rgba& shown, const Rgba& expected, const char* what)
    {
        ASSERT_EQ(shown.width, expected.width) << what;
        ASSERT_EQ(shown.height, expected.height) << what;
        const kvtest::Difference difference = kvtest::Compare(shown, expected, 24);
        EXPECT_LE(difference.pixels, expected.pixels.size() / 4 / 20) << what << ": " << kvtest::Describe(difference);
    }

    kvtest::TempDir dir;
    std::vector<uint8_t> profile;
    Rgba expected;
};

TEST_F(HeifPhoto, TheOutputIsUprightAndToolsReadItsMetadataWithoutFault)
{
    const std::string heic = ConvertTo(source(), "HEIC");
    ASSERT_FALSE(heic.empty());
    const auto tags = kvtest::ExiftoolTags(heic);
    const auto get = [&](const char* name) { return tags.count(name) ? tags.at(name) : std::string(); };
    EXPECT_EQ(get("DateTimeOriginal"), "2026:05:04 03:02:01");
    EXPECT_EQ(get("Make"), "Phonemaker");
    EXPECT_EQ(get("Model"), "Phone 9");
    EXPECT_EQ(get("Copyright"), "Ada Photographer");
    EXPECT_EQ(get("GPSLatitude").substr(0, 7), "48.8583");
    EXPECT_EQ(get("Rights"), "Ada Photographer");
    EXPECT_EQ(get("Title"), "Tower");
    EXPECT_EQ(get("Orientation"), "1");
    EXPECT_EQ(ToolFindings(heic), "");
    // The very profile, in the item's colour property.
    EXPECT_TRUE(HeifMetadataOf(heic).icc == profile);

    KvImage ours;
    ASSERT_TRUE(ours.Load(heic.c_str(), FORMAT_UNKNOWN)) << ours.LastError();
    ExpectShows(kvtest::ToRgba(ours), expected, "ours");
    EXPECT_TRUE(ours.Metadata().Icc() == profile);
    if (kvtest::HaveTool("heif-info")) {
        EXPECT_EQ(kvtest::Run("heif-info " + kvtest::Quote(heic) + " >/dev/null 2>&1"), 0);
    }
    if (kvtest::HaveTool("heif-convert")) {
        Rgba theirs;
        ASSERT_TRUE(modern::DecodeWithTool(kvtest::ReadFile(heic), "in.heic", "heif-convert IN OUT", theirs));
        const kvtest::Difference difference = kvtest::Compare(theirs, kvtest::ToRgba(ours));
        EXPECT_EQ(difference.pixels, 0u) << kvtest::Describe(difference);
    }
}

TEST_F(HeifPhoto, StripGpsLeavesOutTheLocationOnly)
{
    EntryOptions options;
    options.strip = MetadataStrip::kGps;
    const std::string heic = ConvertTo(source(), "HEIC", options);
    ASSERT_FALSE(heic.empty());
    const auto tags = kvtest::ExiftoolTags(heic);
    EXPECT_FALSE(HasLocation(tags));
    EXPECT_EQ(tags.count("Make") ? tags.at("Make") : "", "Phonemaker");
    EXPECT_EQ(tags.count("Rights") ? tags.at("Rights") : "", "Ada Photographer");
    EXPECT_EQ(ToolFindings(heic), "");
}

// Pixels kept as stored go out with the rotation HEIF readers follow, beside the EXIF tag;
// read again, the picture is turned once, by libheif, and not a second time by the tag.
TEST_F(HeifPhoto, AKeptOrientationIsShownByTheItemRotationAndTurnedOnlyOnce)
{
    EntryOptions keep;
    keep.keepOrientation = true;
    const std::string heic = ConvertTo(source(), "HEIC", keep);
    ASSERT_FALSE(heic.empty());
    EXPECT_EQ(kvtest::ExiftoolTags(heic)["Orientation"], "6");
    KvImage shown;
    ASSERT_TRUE(shown.Load(heic.c_str(), FORMAT_UNKNOWN)) << shown.LastError();
    ExpectShows(kvtest::ToRgba(shown), expected, "ours");
    EXPECT_EQ(shown.Metadata().orientation, 6);
    EXPECT_TRUE(shown.Metadata().orientationApplied);
    if (kvtest::HaveTool("heif-convert")) {
        Rgba theirs;
        ASSERT_TRUE(modern::DecodeWithTool(kvtest::ReadFile(heic), "in.heic", "heif-convert IN OUT", theirs));
        ExpectShows(theirs, expected, "heif-convert");
    }
    for (const char* item : {"PNG", "HEIC"}) {
        SCOPED_TRACE(item);
        kvtest::TempDir out;
        EntryOptions options;
        options.outputDir = out.Path();
        const std::string again = ConvertTo(heic, item, options);
        ASSERT_FALSE(again.empty());
        KvImage image;
        ASSERT_TRUE(image.Load(again.c_str(), FORMAT_UNKNOWN)) << image.LastError();
        ExpectShows(kvtest::ToRgba(image), expected, item);
        EXPECT_EQ(kvtest::ExiftoolTags(again)["Orientation"], "1");
    }
}

// --- deep samples ---

// A smooth deep picture in channels (1 grey, 2 grey + alpha, 3 RGB, 4 RGBA) of 16-bit samples,
// alpha graded where there is one: ramps too gentle for 8 bits to follow, which HEVC keeps
// within a 10-bit level or two.
KvImage DeepGradient(uint32_t channels, uint32_t width = 96, uint32_t height = 64)
{
    KvImage image(FORMAT_PNG);
    EXPECT_NE(image.CreateDeep(width, height, channels, FORMAT_PNG), nullptr);
    for (uint32_t y = 0; y < height; ++y) {
        uint16_t* row = image.DeepRow(y);
        for (uint32_t x = 0; x < width; ++x, row += channels) {
            const uint32_t r = 4000 + x * 60, g = 60000 - y * 80, b = 20000 + (x + y) * 20;
            const uint32_t a = 65535 - y * 500;
            switch (channels) {
            case 1: row[0] = static_cast<uint16_t>(r); break;
            case 2: row[0] = static_cast<uint16_t>(r), row[1] = static_cast<uint16_t>(a); break;
            default:
                row[0] = static_cast<uint16_t>(r), row[1] = static_cast<uint16_t>(g), row[2] = static_cast<uint16_t>(b);
                if (channels == 4) row[3] = static_cast<uint16_t>(a);
            }
        }
    }
    return image;
}

struct DeepError {
    double largest = 0;  // in 16-bit steps
    double rms = 0;
};

// How far a deep picture is from another of the same size, each sample scaled to 16 bits.
DeepError DeepDifference(const KvImage& a, const KvImage& b)
{
    DeepError error;
    const uint32_t channels = a.DeepChannels();
    double sum = 0;
    for (uint32_t y = 0; y < a.Height(); ++y)
        for (uint32_t i = 0; i < a.Width() * channels; ++i) {
            const double d = a.DeepRow(y)[i] * 65535.0 / a.DeepMaximum() - b.DeepRow(y)[i] * 65535.0 / b.DeepMaximum();
            error.largest = std::max(error.largest, std::fabs(d));
            sum += d * d;
        }
    error.rms = std::sqrt(sum / (static_cast<double>(a.Width()) * a.Height() * channels));
    return error;
}

TEST(HeifDeep, SixteenBitPicturesGoThroughMain10AndComeBackDeep)
{
    for (const uint32_t channels : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(channels);
        kvtest::TempDir dir;
        KvImage source = DeepGradient(channels);
        const std::string png = dir.File("deep.png");
        ASSERT_TRUE(source.Save(png.c_str(), FORMAT_PNG)) << source.LastError();
        const std::string item = "HEIC";
        const std::vector<EntryOutcome> outcomes = ConvertEntry(png, std::span<const std::string>(&item, 1), {});
        ASSERT_EQ(outcomes.size(), 1u);
        ASSERT_EQ(outcomes[0].result, EntryResult::Converted) << outcomes[0].text;
        const std::vector<uint8_t> bytes = kvtest::ReadFile(outcomes[0].output);

        // The header says 10 bits before any pixel is decoded.
        {
            KvImageHEIF codec;
            std::vector<uint8_t> copy = bytes;
            KvMemFile stream(copy.data(), static_cast<int32_t>(copy.size()));
            CodecHeader found;
            ASSERT_TRUE(codec.ReadHeader(&stream, found)) << codec.LastError();
            EXPECT_EQ(found.bitsPerSample, 10);
        }
        KvImage deep;
        kvtest::ExpectDeepViewMatches(bytes, FORMAT_HEIC, true, &deep);
        ASSERT_TRUE(deep.IsDeep());
        EXPECT_EQ(deep.DeepChannels(), channels);
        EXPECT_EQ(deep.DeepMaximum(), 1023u);
        // HEVC at the default quality on gentle ramps: closer to the source than rounding it
        // to 8 bits would be, nowhere more than a few 10-bit levels off (4:2:0 chroma).
        const DeepError error = DeepDifference(deep, source);
        KvImage rounded(source);
        for (uint32_t y = 0; y < rounded.Height(); ++y)
            for (uint32_t i = 0; i < rounded.Width() * channels; ++i)
                rounded.DeepRow(y)[i] = static_cast<uint16_t>((rounded.DeepRow(y)[i] + 128) / 257 * 257);
        const double eightBitRms = DeepDifference(rounded, source).rms;
        std::printf("HEIC 10-bit, %u channels: rms %.1f, largest %.0f (16-bit steps; 8 bits: rms %.1f)\n", channels,
                    error.rms, error.largest, eightBitRms);
        EXPECT_LT(error.rms, eightBitRms);
        EXPECT_LE(error.largest, 6.0 * 64.0);

        // libheif's own program gives the same samples, shifted to 16 bits.
        if (!kvtest::HaveTool("heif-convert")) continue;
        const std::string heic = dir.File("deep.heic"), theirs = dir.File("theirs.png");
        ASSERT_TRUE(kvtest::WriteFile(heic, bytes));
        ASSERT_EQ(kvtest::Run("heif-convert " + kvtest::Quote(heic) + " " + kvtest::Quote(theirs) + " >/dev/null 2>&1"), 0);
        KvImage peer;
        peer.Info().keepDeepSamples = true;
        ASSERT_TRUE(peer.Load(theirs.c_str(), FORMAT_PNG)) << peer.LastError();
        ASSERT_TRUE(peer.IsDeep());
        ASSERT_EQ(peer.Width(), deep.Width());
        const uint32_t peerChannels = peer.DeepChannels();
        size_t differing = 0;
        for (uint32_t y = 0; y < deep.Height(); ++y)
            for (uint32_t x = 0; x < deep.Width(); ++x)
                for (uint32_t c = 0; c < channels; ++c) {
                    // heif-convert writes grey as colour; our grey sample stands for all three.
                    const uint32_t peerChannel = channels <= 2 && peerChannels >= 3 ? (c == 1 ? peerChannels - 1 : 0) : c;
                    differing += (peer.DeepRow(y)[x * peerChannels + peerChannel] >> 6) != deep.DeepRow(y)[x * channels + c];
                }
        EXPECT_EQ(differing, 0u);
    }
}

// Deep outputs are read back deep and compared at 16 bits: exactly where the target is
// lossless, by PSNR where it is not.
TEST(HeifDeep, DeepOutputsAreVerifiedAtSixteenBits)
{
    kvtest::TempDir dir;
    KvImage source = DeepGradient(4);
    const std::string png = dir.File("deep.png");
    ASSERT_TRUE(source.Save(png.c_str(), FORMAT_PNG)) << source.LastError();
    EntryOptions options;
    options.verify = true;
    options.outputDir = dir.File("out");
    const std::vector<std::string> items = {"HEIC", "PNG", "TIF", "JP2"};
    const std::vector<EntryOutcome> outcomes = ConvertEntry(png, items, options);
    ASSERT_EQ(outcomes.size(), items.size());
    for (const EntryOutcome& outcome : outcomes) {
        SCOPED_TRACE(outcome.output);
        EXPECT_EQ(outcome.result, EntryResult::Converted) << outcome.text;
        EXPECT_TRUE(outcome.verified);
    }
    EXPECT_TRUE(outcomes[0].psnr && *outcomes[0].psnr > 50.0);
    EXPECT_FALSE(outcomes[1].psnr && std::isfinite(*outcomes[1].psnr));
}

// The corpus's 10-bit file: the deep samples as libheif decodes them, which the 8-bit
// reference shows shifted to 8 bits; the 8-bit view is the 8-bit decode.
TEST(HeifDeep, TheCorpusTenBitFileIsReadDeep)
{
    const std::string dir = kvtest::CorpusDir();
    const std::string path = dir + "/heic/he_rgb16_10bit_444_97x61.heic";
    const std::vector<uint8_t> bytes = dir.empty() ? std::vector<uint8_t>() : kvtest::ReadFile(path);
    Rgba reference;
    if (bytes.empty() || !kvtest::ReadPngRgba(path + ".ref.png", reference)) GTEST_SKIP() << "corpus absent";
    KvImage deep;
    kvtest::ExpectDeepViewMatches(bytes, FORMAT_HEIC, true, &deep);
    ASSERT_TRUE(deep.IsDeep());
    ASSERT_EQ(deep.DeepChannels(), 3u);
    EXPECT_EQ(deep.DeepMaximum(), 1023u);
    ASSERT_EQ(deep.Width(), reference.width);
    ASSERT_EQ(deep.Height(), reference.height);
    size_t differing = 0;
    for (uint32_t y = 0; y < deep.Height(); ++y)
        for (uint32_t x = 0; x < deep.Width(); ++x)
            for (uint32_t c = 0; c < 3; ++c) differing += (deep.DeepRow(y)[x * 3 + c] >> 2) != reference.At(x, y)[c];
    EXPECT_EQ(differing, 0u);
}

}  // namespace

namespace {

// A file cut anywhere after its header boxes says that it is cut short, and how short; the
// library gives nothing of a cut file, so nothing passes for a picture.
TEST(HeifDamage, ACutFileSaysItIsCutShort)
{
    // An odd size: the library writes it as a grid of one tile, as phones write their tiles.
    KvImage source = modern::MakePicture(modern::Shape::Rgba, 97, 61);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(modern::EncodeWith(source, FORMAT_HEIC, false, bytes)) << source.LastError();
    size_t cuts = 0, cutShort = 0;
    for (size_t keep = 16; keep < bytes.size(); keep += std::max<size_t>(1, bytes.size() / 37)) {
        SCOPED_TRACE(keep);
        ++cuts;
        const std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(keep));
        KvImage image;
        EXPECT_FALSE(kvtest::DecodeFromMemory(cut, FORMAT_HEIC, image));
        EXPECT_FALSE(image.HasPixels());
        const std::string text = image.LastError();
        EXPECT_NE(text, "");
        EXPECT_EQ(text.find('\n'), std::string::npos) << text;
        if (text.rfind("HEIF: the file is cut short (" + std::to_string(keep) + " bytes, at least ", 0) == 0) ++cutShort;
    }
    EXPECT_EQ(cutShort, cuts);
}

}  // namespace
