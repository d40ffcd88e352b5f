// Photographs through the batch into JPEG XL and back: the tags, XMP and profile read back
// by independent tools, a JPEG recompressed from its own coefficients and given back byte for
// byte (by us and by djxl) unless the batch changed the picture, 16-bit pictures kept exactly,
// and the code stream's orientation applied once.
#include <gtest/gtest.h>
#include <lcms2.h>

#include <set>
#include <sstream>

#include "ModernFixtures.h"
#include "batch/ConvertBatch.h"
#include "codecs/common/EmbeddedMetadata.h"
#include "codecs/library/KvImageJXL.h"
#include "image/ImageFormat.h"
#include "image/KvImage.h"
#include "support/ColourProfiles.h"
#include "support/TestSupport.h"

namespace {

using kvtest::TempDir;

// An RGB profile no named colour space matches (wide primaries, gamma 2.2), so that libjxl
// has to store it as it is.
std::vector<uint8_t> WideGamutProfile() { return kvtest::RgbProfile({0.66, 0.32, 0.20, 0.72, 0.15, 0.05}); }

// exiftool's warnings and errors about a file, without numbers and format names.
std::set<std::string> Findings(const std::string& path)
{
    std::string out;
    kvtest::Run("exiftool -validate -warning -error -a -s " + kvtest::Quote(path) + " 2>&1", &out);
    std::set<std::string> findings;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Warning", 0) != 0 && line.rfind("Error", 0) != 0) continue;
        std::string text;
        for (char c : line.substr(line.find(':') + 1))
            if (!(c >= '0' && c <= '9')) text += c;
        for (const char* format : {"JPEG ", "JXL "})
            for (size_t at; (at = text.find(format)) != std::string::npos;) text.erase(at, std::strlen(format));
        // What the source never had is not the metadata's doing.
        if (text.find("Missing required") == std::string::npos) findings.insert(line.substr(0, 5) + text);
    }
    return findings;
}

// Both tools read the output's metadata without a fault the source did not have already.
void ExpectToolsAccept(const std::string& source, const std::string& output)
{
    const std::set<std::string> before = Findings(source);
    for (const std::string& finding : Findings(output)) EXPECT_TRUE(before.count(finding)) << output << ": " << finding;
    if (!kvtest::HaveTool("exiv2")) return;
    std::string said;
    const int status = kvtest::Run("exiv2 -q -pa " + kvtest::Quote(output) + " 2>&1 >/dev/null", &said);
    EXPECT_TRUE(status == 0 || status == 253 * 256) << output << ": " << said;  // 253: no metadata
    EXPECT_EQ(said.find("rror"), std::string::npos) << output << ": " << said;
}

std::vector<uint8_t> ProfileIn(const std::string& jxl)
{
    const std::vector<uint8_t> bytes = kvtest::ReadFile(jxl);
    EmbeddedMetadata metadata;
    EXPECT_TRUE(KvImageJXL::ReadMetadata(bytes.data(), bytes.size(), metadata)) << jxl;
    return metadata.icc;
}

bool HoldsJpeg(const std::string& jxl)
{
    std::vector<uint8_t> jpeg;
    return KvImageJXL::ReconstructJpeg(kvtest::ReadFile(jxl), jpeg) == nullptr;
}

// A 256 x 192 photograph as a camera leaves it: EXIF with camera, date, copyright and
// location, XMP and a wide-gamut profile; orientation as the test asks.
class JpegPhoto : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!kvtest::HaveTool("exiftool")) GTEST_SKIP() << "exiftool not installed";
        profile = WideGamutProfile();
        ASSERT_FALSE(profile.empty());
        ASSERT_TRUE(kvtest::WriteFile(dir.File("wide.icc"), profile));
    }

    std::string MakeJpeg(const std::string& name, int orientation)
    {
        KvImage picture = modern::MakePicture(modern::Shape::Rgb, 256, 192);
        const std::string path = dir.File(name);
        EXPECT_TRUE(picture.Save(path.c_str(), FORMAT_JPG)) << picture.LastError();
        EXPECT_EQ(kvtest::Run("exiftool -q -overwrite_original -n -EXIF:Orientation=" + std::to_string(orientation) +
                              " -Make=Phonemaker -Model='Phone 9' -DateTimeOriginal='2026:05:04 03:02:01'"
                              " -EXIF:Copyright='Ada Photographer' -GPSLatitude=48.8583 -GPSLatitudeRef=N"
                              " -GPSLongitude=2.2945 -GPSLongitudeRef=E -XMP-dc:Rights='Ada Photographer'"
                              " -XMP-dc:Title='Tower' '-ICC_Profile<=" + dir.File("wide.icc") + "' " +
                              kvtest::Quote(path)),
                  0);
        return path;
    }

    EntryOutcome ConvertTo(const std::string& source, const std::string& item, EntryOptions options = {})
    {
        const std::vector<EntryOutcome> outcomes = ConvertEntry(source, std::vector<std::string>{item}, options);
        EXPECT_EQ(outcomes.size(), 1u);
        EXPECT_EQ(outcomes[0].result, EntryResult::Converted) << outcomes[0].text;
        return outcomes[0];
    }

    TempDir dir;
    std::vector<uint8_t> profile;
};

TEST_F(JpegPhoto, GoesIntoJpegXlLosslesslyAndComesBackByteForByte)
{
    const std::string jpeg = MakeJpeg("photo.jpg", 1);
    const std::vector<uint8_t> original = kvtest::ReadFile(jpeg);
    const std::string jxl = ConvertTo(jpeg, "JXL").output;
    const std::vector<uint8_t> recompressed = kvtest::ReadFile(jxl);
    std::printf("JPEG %zu bytes, recompressed JPEG XL %zu bytes (%.1f %%)\n", original.size(), recompressed.size(),
                100.0 * recompressed.size() / original.size());
    EXPECT_LT(recompressed.size(), original.size());
    std::vector<uint8_t> reconstructed;
    ASSERT_EQ(KvImageJXL::ReconstructJpeg(recompressed, reconstructed), nullptr);
    EXPECT_TRUE(reconstructed == original);
    EXPECT_TRUE(ProfileIn(jxl) == profile);

    const std::map<std::string, std::string> tags = kvtest::ExiftoolTags(jxl);
    for (const auto& [name, value] : std::map<std::string, std::string>{{"Make", "Phonemaker"},
                                                                       {"Model", "Phone 9"},
                                                                       {"DateTimeOriginal", "2026:05:04 03:02:01"},
                                                                       {"Copyright", "Ada Photographer"},
                                                                       {"GPSLatitude", "48.8583"},
                                                                       {"Rights", "Ada Photographer"}}) {
        EXPECT_EQ(tags.count(name) ? tags.at(name) : "(none)", value) << name;
    }
    ExpectToolsAccept(jpeg, jxl);

    if (kvtest::HaveTool("djxl")) {
        ASSERT_EQ(kvtest::Run("djxl " + kvtest::Quote(jxl) + " " + dir.File("djxl.jpg") + " >/dev/null 2>&1"), 0);
        EXPECT_TRUE(kvtest::ReadFile(dir.File("djxl.jpg")) == original);
    }
    // The way back, from a file that is not named like an output of ours; to JPEG XL again it
    // stays the recompressed JPEG.
    ASSERT_TRUE(kvtest::WriteFile(dir.File("back.jxl"), recompressed));
    EXPECT_TRUE(kvtest::ReadFile(ConvertTo(dir.File("back.jxl"), "JPG").output) == original);
    std::vector<uint8_t> again;
    ASSERT_EQ(KvImageJXL::ReconstructJpeg(kvtest::ReadFile(ConvertTo(dir.File("back.jxl"), "JXL").output), again), nullptr);
    EXPECT_TRUE(again == original);
}

// Whatever the batch does to the picture or its metadata, the JPEG XL file is made from the
// pixels and says what the user asked for; a picture left as it was is recompressed.
TEST_F(JpegPhoto, ChangedPicturesAreEncodedFromTheirPixels)
{
    struct Case {
        const char* name;
        int orientation;
        bool recompressed;
        void (*choose)(EntryOptions&);
    };
    const Case cases[] = {
        {"kept orientation", 6, true, [](EntryOptions& options) { options.keepOrientation = true; }},
        {"turned upright", 6, false, [](EntryOptions&) {}},
        {"no location", 1, false, [](EntryOptions& options) { options.strip = MetadataStrip::kGps; }},
        {"no metadata", 1, false, [](EntryOptions& options) { options.strip = MetadataStrip::kAll; }},
        {"sRGB", 1, false, [](EntryOptions& options) { options.colour = ColourOutput::kSrgb; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string jpeg = MakeJpeg(std::string(c.name) + ".jpg", c.orientation);
        EntryOptions options;
        options.verify = true;
        c.choose(options);
        const EntryOutcome outcome = ConvertTo(jpeg, "JXL", options);
        EXPECT_TRUE(outcome.verified);
        const std::string jxl = outcome.output;
        EXPECT_EQ(HoldsJpeg(jxl), c.recompressed);
        KvImage back;
        ASSERT_TRUE(back.Load(jxl.c_str(), FORMAT_JXL)) << back.LastError();
        // Upright either way: by the batch, or by the code stream's orientation.
        EXPECT_EQ(back.Width(), c.orientation == 6 ? 192u : 256u);
        const std::map<std::string, std::string> tags = kvtest::ExiftoolTags(jxl);
        const bool stripped = options.strip == MetadataStrip::kAll;
        EXPECT_EQ(tags.count("Make"), stripped ? 0u : 1u);
        EXPECT_EQ(tags.count("Rights"), stripped ? 0u : 1u);
        EXPECT_EQ(tags.count("GPSLatitude"), options.strip == MetadataStrip::kNone ? 1u : 0u);
        if (!stripped) {
            EXPECT_EQ(tags.at("Orientation"), c.recompressed ? std::to_string(c.orientation) : "1");
            ExpectToolsAccept(jpeg, jxl);
        }
        const bool keepsProfile = !stripped && options.colour == ColourOutput::kKeepProfile;
        EXPECT_EQ(ProfileIn(jxl) == profile, keepsProfile);
        EXPECT_EQ(back.Metadata().Icc().empty(), !keepsProfile);
    }
}

// A 16-bit PNG goes into a lossless JPEG XL file sample for sample, as djxl reads it too.
TEST(JxlPhotos, SixteenBitPicturesStayExact)
{
    TempDir dir;
    KvImage picture(FORMAT_UNKNOWN);
    ASSERT_NE(picture.CreateDeep(31, 9, 3, FORMAT_PNG), nullptr);
    for (uint32_t y = 0; y < 9; ++y)
        for (uint32_t i = 0; i < 31 * 3; ++i) picture.DeepRow(y)[i] = static_cast<uint16_t>((y * 7919 + i * 104729) & 0xFFFF);
    const std::string source = dir.File("deep.png");
    ASSERT_TRUE(picture.Save(source.c_str(), FORMAT_PNG)) << picture.LastError();
    EntryOptions options;
    options.lossless = true;
    const std::vector<EntryOutcome> outcomes = ConvertEntry(source, std::vector<std::string>{"JXL"}, options);
    ASSERT_EQ(outcomes.size(), 1u);
    ASSERT_EQ(outcomes[0].result, EntryResult::Converted) << outcomes[0].text;
    std::vector<std::string> readBack = {outcomes[0].output};
    if (kvtest::HaveTool("djxl")) {
        ASSERT_EQ(kvtest::Run("djxl " + kvtest::Quote(outcomes[0].output) + " " + dir.File("djxl.png") + " >/dev/null 2>&1"), 0);
        readBack.push_back(dir.File("djxl.png"));
    }
    for (const std::string& path : readBack) {
        SCOPED_TRACE(path);
        KvImage back(FORMAT_UNKNOWN);
        back.Info().keepDeepSamples = true;
        ASSERT_TRUE(back.Load(path.c_str(), FORMAT_UNKNOWN)) << back.LastError();
        ASSERT_TRUE(back.IsDeep());
        ASSERT_EQ(back.DeepChannels(), 3u);
        for (uint32_t y = 0; y < 9; ++y)
            ASSERT_TRUE(std::equal(back.DeepRow(y), back.DeepRow(y) + 31 * 3, picture.DeepRow(y))) << "row " << y;
    }
}

// The corpus's recompressed JPEGs give their JPEG back through the batch, as djxl does.
TEST(JxlPhotos, CorpusRecompressedJpegsComeBackAsDjxlGivesThem)
{
    const std::string corpus = kvtest::CorpusDir();
    if (corpus.empty() || !kvtest::HaveTool("djxl")) GTEST_SKIP() << "corpus or djxl absent";
    size_t checked = 0;
    for (const std::string& name : kvtest::CorpusFiles("jxl")) {
        if (!name.ends_with(".jxl")) continue;
        const std::vector<uint8_t> bytes = kvtest::ReadFile(corpus + "/jxl/" + name);
        std::vector<uint8_t> jpeg;
        if (KvImageJXL::ReconstructJpeg(bytes, jpeg) != nullptr) continue;
        SCOPED_TRACE(name);
        ++checked;
        TempDir dir;
        const std::string copy = dir.File(name);
        ASSERT_TRUE(kvtest::WriteFile(copy, bytes));
        ASSERT_EQ(kvtest::Run("djxl " + kvtest::Quote(copy) + " " + dir.File("djxl.jpg") + " >/dev/null 2>&1"), 0);
        EXPECT_TRUE(jpeg == kvtest::ReadFile(dir.File("djxl.jpg")));
        const std::vector<EntryOutcome> outcomes = ConvertEntry(copy, std::vector<std::string>{"JPG"});
        ASSERT_EQ(outcomes.size(), 1u);
        ASSERT_EQ(outcomes[0].result, EntryResult::Converted) << outcomes[0].text;
        EXPECT_TRUE(kvtest::ReadFile(outcomes[0].output) == jpeg);
    }
    EXPECT_GT(checked, 0u);
}

// A file whose code stream says it is shown turned comes out of the batch as its reference
// shows it, turned once, with its EXIF saying so.
TEST(JxlPhotos, CorpusOrientedFilesAreTurnedOnce)
{
    const std::string corpus = kvtest::CorpusDir();
    if (corpus.empty()) GTEST_SKIP() << "corpus absent";
    size_t checked = 0;
    for (const std::string& name : kvtest::CorpusFiles("jxl")) {
        if (!name.ends_with(".jxl")) continue;
        const std::string path = corpus + "/jxl/" + name;
        kvtest::Rgba reference;
        KvImage image;
        if (!kvtest::ReadPngRgba(path + ".ref.png", reference) || !image.Load(path.c_str(), FORMAT_JXL) ||
            image.Metadata().orientation < 2)
            continue;
        SCOPED_TRACE(name);
        ++checked;
        EXPECT_TRUE(image.Metadata().orientationApplied);
        TempDir dir;
        const std::string copy = dir.File(name);
        ASSERT_TRUE(kvtest::WriteFile(copy, kvtest::ReadFile(path)));
        const std::vector<EntryOutcome> outcomes = ConvertEntry(copy, std::vector<std::string>{"PNG"});
        ASSERT_EQ(outcomes.size(), 1u);
        ASSERT_EQ(outcomes[0].result, EntryResult::Converted) << outcomes[0].text;
        KvImage png;
        ASSERT_TRUE(png.Load(outcomes[0].output.c_str(), FORMAT_PNG));
        const kvtest::Difference difference = kvtest::Compare(kvtest::ToRgba(png), reference, 1);
        EXPECT_EQ(difference.pixels, 0u) << kvtest::Describe(difference);
        if (!png.Metadata().Exif().empty()) {
            EXPECT_EQ(png.Metadata().orientation, 1);
        }
    }
    EXPECT_GT(checked, 0u);
}

}  // namespace
