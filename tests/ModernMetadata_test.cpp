// WebP and AVIF outputs carry the photo's EXIF, XMP and colour profile where independent
// readers (exiftool, exiv2, the formats' own tools) find them whole; AVIF reads and writes
// samples of more than 8 bits, and keeps its EXIF orientation from turning the picture twice.
#include <gtest/gtest.h>
#include <lcms2.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <span>
#include <sstream>

#include "ModernFixtures.h"
#include "batch/ConvertBatch.h"
#include "codecs/library/KvImageAVIF.h"
#include "codecs/library/KvImageWEBP.h"
#include "image/ImageFormat.h"
#include "image/KvImage.h"
#include "support/ColourProfiles.h"
#include "support/TestSupport.h"

namespace {

using kvtest::Rgba;
using kvtest::TempDir;

// An RGB profile that is not sRGB, with a description of its own so that a copy shows.
std::vector<uint8_t> WideRgbProfile() { return kvtest::RgbProfile({0.64, 0.33, 0.21, 0.71, 0.15, 0.06}, "Kolvex wide test RGB"); }

// exiftool -j -G -n: group:name to value, numbers as numbers.
std::map<std::string, std::string> ExiftoolJson(const std::string& path)
{
    std::string out;
    kvtest::Run("exiftool -j -G -n -a " + kvtest::Quote(path) + " 2>/dev/null", &out);
    std::map<std::string, std::string> tags;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const size_t open = line.find('"');
        const size_t close = open == std::string::npos ? open : line.find("\": ", open + 1);
        if (close == std::string::npos) continue;
        std::string value = line.substr(close + 3);
        while (!value.empty() && (value.back() == ',' || value.back() == ' ')) value.pop_back();
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        tags[line.substr(open + 1, close - open - 1)] = value;
    }
    return tags;
}

bool HasGpsTag(const std::map<std::string, std::string>& tags)
{
    for (const auto& [name, value] : tags)
        if (name.find(":GPS") != std::string::npos) return true;
    return false;
}

// Lines of exiftool's own validation that say something is wrong.
std::string ValidationComplaints(const std::string& path)
{
    std::string out;
    kvtest::Run("exiftool -q -q -validate -warning -error -a -s " + kvtest::Quote(path) + " 2>&1", &out);
    std::string complaints;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("Warning", 0) == 0 || line.rfind("Error", 0) == 0) complaints += line + "\n";
    return complaints;
}

// A 96 x 64 photo in a PNG, with a wide-gamut profile, the EXIF block of a camera (date,
// maker, model, copyright, location) and an XMP packet, tags written by exiftool.
class TaggedPhoto : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!kvtest::HaveTool("exiftool")) GTEST_SKIP() << "exiftool not installed";
        profile = WideRgbProfile();
        ASSERT_FALSE(profile.empty());
        KvImage picture = modern::MakePicture(modern::Shape::Rgb);
        ASSERT_TRUE(picture.SetMetadataBlob(KvMetadata::kIcc, profile.data(), profile.size()));
        ASSERT_TRUE(picture.Save(source().c_str(), FORMAT_PNG)) << picture.LastError();
        ASSERT_EQ(kvtest::Run("exiftool -q -overwrite_original -n -Make=Camerawright -Model='CW 7'"
                              " -DateTimeOriginal='2026:05:04 03:02:01' -EXIF:Copyright='Ada Photographer'"
                              " -GPSLatitude=48.8583 -GPSLatitudeRef=N -GPSLongitude=2.2945 -GPSLongitudeRef=E"
                              " -XMP-dc:Rights='Ada Photographer' -XMP-dc:Title='Tower' " +
                              kvtest::Quote(source())),
                  0);
        // The source as exiftool left it must read back as tagged, or the outputs prove nothing.
        KvImage check;
        ASSERT_TRUE(check.Load(source().c_str(), FORMAT_PNG)) << check.LastError();
        ASSERT_FALSE(check.Metadata().Exif().empty());
        ASSERT_FALSE(check.Metadata().Xmp().empty());
        ASSERT_TRUE(check.Metadata().Icc() == profile);
    }

    std::string source() const { return dir.File("photo.png"); }

    std::vector<EntryOutcome> Convert(const EntryOptions& options = {})
    {
        const std::vector<std::string> items = {"WEBP", "AVIF"};
        std::vector<EntryOutcome> outcomes = ConvertEntry(source(), items, options);
        EXPECT_EQ(outcomes.size(), items.size());
        for (const EntryOutcome& outcome : outcomes) EXPECT_EQ(outcome.result, EntryResult::Converted) << outcome.text;
        return outcomes;
    }

    TempDir dir;
    std::vector<uint8_t> profile;
};

TEST_F(TaggedPhoto, ReadersFindTheTagsAndTheProfileWhole)
{
    for (const EntryOutcome& outcome : Convert()) {
        SCOPED_TRACE(outcome.output);
        const auto tags = ExiftoolJson(outcome.output);
        EXPECT_EQ(tags.count("ExifTool:Warning"), 0u) << tags.at("ExifTool:Warning");
        EXPECT_EQ(tags.count("ExifTool:Error"), 0u) << tags.at("ExifTool:Error");
        EXPECT_EQ(tags.count("EXIF:DateTimeOriginal") ? tags.at("EXIF:DateTimeOriginal") : "", "2026:05:04 03:02:01");
        EXPECT_EQ(tags.count("EXIF:Make") ? tags.at("EXIF:Make") : "", "Camerawright");
        EXPECT_EQ(tags.count("EXIF:Model") ? tags.at("EXIF:Model") : "", "CW 7");
        EXPECT_EQ(tags.count("EXIF:Copyright") ? tags.at("EXIF:Copyright") : "", "Ada Photographer");
        EXPECT_EQ(tags.count("EXIF:GPSLatitude") ? tags.at("EXIF:GPSLatitude").substr(0, 7) : "", "48.8583");
        EXPECT_EQ(tags.count("XMP:Rights") ? tags.at("XMP:Rights") : "", "Ada Photographer");
        EXPECT_EQ(tags.count("XMP:Title") ? tags.at("XMP:Title") : "", "Tower");
        EXPECT_EQ(tags.count("ICC_Profile:ProfileDescription") ? tags.at("ICC_Profile:ProfileDescription") : "",
                  "Kolvex wide test RGB");
        EXPECT_EQ(ValidationComplaints(outcome.output), "");

        const std::string extracted = dir.File("extracted.icc");
        ASSERT_EQ(kvtest::Run("exiftool -q -b -ICC_Profile " + kvtest::Quote(outcome.output) + " > " + kvtest::Quote(extracted)), 0);
        EXPECT_TRUE(kvtest::ReadFile(extracted) == profile);
        if (kvtest::HaveTool("exiv2")) {
            std::string said;
            const int status = kvtest::Run("exiv2 -q -pa " + kvtest::Quote(outcome.output) + " 2>&1 >/dev/null", &said);
            EXPECT_EQ(status, 0) << said;
            EXPECT_EQ(said, "");
            std::string exif;
            kvtest::Run("exiv2 -q -pa -K Exif.Image.Make " + kvtest::Quote(outcome.output) + " 2>/dev/null", &exif);
            EXPECT_NE(exif.find("Camerawright"), std::string::npos) << exif;
        }
        // Our own reader gives the same blocks back.
        KvImage back;
        ASSERT_TRUE(back.Load(outcome.output.c_str(), FORMAT_UNKNOWN)) << back.LastError();
        EXPECT_TRUE(back.Metadata().Icc() == profile);
        EXPECT_FALSE(back.Metadata().Exif().empty());
        EXPECT_FALSE(back.Metadata().Xmp().empty());
    }
}

TEST_F(TaggedPhoto, StripGpsLeavesNoLocationAndStripAllNoBlocks)
{
    EntryOptions options;
    options.strip = MetadataStrip::kGps;
    for (const EntryOutcome& outcome : Convert(options)) {
        SCOPED_TRACE(outcome.output);
        const auto tags = ExiftoolJson(outcome.output);
        EXPECT_FALSE(HasGpsTag(tags));
        EXPECT_EQ(tags.count("EXIF:Make") ? tags.at("EXIF:Make") : "", "Camerawright");
        EXPECT_EQ(tags.count("ICC_Profile:ProfileDescription"), 1u);
    }
    options.strip = MetadataStrip::kAll;
    for (const EntryOutcome& outcome : Convert(options)) {
        SCOPED_TRACE(outcome.output);
        const auto tags = ExiftoolJson(outcome.output);
        EXPECT_FALSE(HasGpsTag(tags));
        for (const char* name : {"EXIF:Make", "XMP:Rights", "ICC_Profile:ProfileDescription"}) EXPECT_EQ(tags.count(name), 0u) << name;
    }
}

// The WebP container: VP8X with the flags of the chunks present, EXIF from its TIFF header on.
TEST_F(TaggedPhoto, WebpChunksAreWhereReadersLookForThem)
{
    const std::vector<EntryOutcome> outcomes = Convert();
    ASSERT_FALSE(outcomes.empty());
    const std::vector<uint8_t> file = kvtest::ReadFile(outcomes[0].output);
    ASSERT_GT(file.size(), 30u);
    ASSERT_EQ(std::memcmp(file.data() + 12, "VP8X", 4), 0);
    const uint8_t flags = file[20];
    EXPECT_EQ(flags & 0x20, 0x20) << "ICC";
    EXPECT_EQ(flags & 0x08, 0x08) << "EXIF";
    EXPECT_EQ(flags & 0x04, 0x04) << "XMP";
    bool exifSeen = false;
    for (size_t at = 12; at + 8 <= file.size();) {
        const uint32_t size = file[at + 4] | file[at + 5] << 8 | file[at + 6] << 16 | uint32_t{file[at + 7]} << 24;
        if (std::memcmp(file.data() + at, "EXIF", 4) == 0) {
            exifSeen = true;
            ASSERT_GE(size, 4u);
            EXPECT_TRUE(std::memcmp(file.data() + at + 8, "II*\0", 4) == 0 || std::memcmp(file.data() + at + 8, "MM\0*", 4) == 0);
        }
        at += 8 + size + (size & 1);
    }
    EXPECT_TRUE(exifSeen);
    if (kvtest::HaveTool("webpinfo")) {
        std::string report;
        EXPECT_EQ(kvtest::Run("webpinfo " + kvtest::Quote(outcomes[0].output) + " 2>&1", &report), 0) << report;
    }
}

// avifdec --info: each " * Name : value" line of the first picture, by name.
std::map<std::string, std::string> AvifInfo(const std::string& path)
{
    std::string out;
    std::map<std::string, std::string> fields;
    if (kvtest::Run("avifdec --info " + kvtest::Quote(path) + " 2>&1", &out) != 0) return fields;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const size_t star = line.find("* "), colon = line.find(':');
        if (star == std::string::npos || colon == std::string::npos || colon < star) continue;
        std::string name = line.substr(star + 2, colon - star - 2);
        name.erase(name.find_last_not_of(' ') + 1);
        const size_t value = line.find_first_not_of(' ', colon + 1);
        fields.emplace(name, value == std::string::npos ? std::string() : line.substr(value));
    }
    return fields;
}

// A profile names the colours; sRGB nclx without one.
TEST(AvifColour, ProfileOrSrgbNclxNeverBoth)
{
    if (!kvtest::HaveTool("avifdec")) GTEST_SKIP() << "avifdec absent";
    const std::vector<uint8_t> profile = WideRgbProfile();
    for (const bool withProfile : {false, true}) {
        SCOPED_TRACE(withProfile);
        KvImage picture = modern::MakePicture(modern::Shape::Rgb, 32, 16);
        if (withProfile) {
            ASSERT_TRUE(picture.SetMetadataBlob(KvMetadata::kIcc, profile.data(), profile.size()));
        }
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(modern::EncodeWith(picture, FORMAT_AVIF, false, bytes)) << picture.LastError();
        TempDir dir;
        const std::string path = dir.File("out.avif");
        ASSERT_TRUE(kvtest::WriteFile(path, bytes));
        const auto info = AvifInfo(path);
        ASSERT_FALSE(info.empty());
        if (withProfile) {
            EXPECT_EQ(info.at("ICC Profile"), "Present (" + std::to_string(profile.size()) + " bytes)");
            EXPECT_EQ(info.at("Color Primaries"), "2");
            EXPECT_EQ(info.at("Transfer Char."), "2");
        } else {
            EXPECT_EQ(info.at("ICC Profile"), "Absent");
            EXPECT_EQ(info.at("Color Primaries"), "1");
            EXPECT_EQ(info.at("Transfer Char."), "13");
        }
    }
}

// A grey picture's grey profile cannot describe WebP's RGB samples: the colours go to sRGB
// rather than lose their profile; AVIF writes grey as 4:0:0 and keeps it.
TEST(ModernProfiles, GreyProfileIsKeptByAvifAndAppliedForWebp)
{
    cmsToneCurve* curve = cmsBuildGamma(nullptr, 1.8);
    cmsHPROFILE grey = cmsCreateGrayProfile(cmsD50_xyY(), curve);
    cmsFreeToneCurve(curve);
    std::vector<uint8_t> profile;
    cmsUInt32Number size = 0;
    if (grey && cmsSaveProfileToMem(grey, nullptr, &size)) {
        profile.resize(size);
        if (!cmsSaveProfileToMem(grey, profile.data(), &size)) profile.clear();
    }
    if (grey) cmsCloseProfile(grey);
    ASSERT_FALSE(profile.empty());
    TempDir dir;
    KvImage picture = modern::MakePicture(modern::Shape::Grey, 48, 32);
    ASSERT_TRUE(picture.SetMetadataBlob(KvMetadata::kIcc, profile.data(), profile.size()));
    const std::string source = dir.File("grey.png");
    ASSERT_TRUE(picture.Save(source.c_str(), FORMAT_PNG));
    EntryOptions options;
    options.lossless = true;
    const std::vector<std::string> items = {"WEBP", "AVIF"};
    const std::vector<EntryOutcome> outcomes = ConvertEntry(source, items, options);
    ASSERT_EQ(outcomes.size(), 2u);
    for (const EntryOutcome& outcome : outcomes) {
        SCOPED_TRACE(outcome.output);
        ASSERT_EQ(outcome.result, EntryResult::Converted) << outcome.text;
        KvImage back;
        ASSERT_TRUE(back.Load(outcome.output.c_str(), FORMAT_UNKNOWN)) << back.LastError();
        const size_t changed = kvtest::Compare(kvtest::ToRgba(back), kvtest::ToRgba(picture)).pixels;
        if (outcome.output.ends_with("AVIF")) {
            EXPECT_TRUE(back.Metadata().Icc() == profile);
            EXPECT_EQ(changed, 0u);
        } else {
            EXPECT_TRUE(back.Metadata().Icc().empty());
            EXPECT_GT(changed, 0u) << "the gamma 1.8 greys were not taken to sRGB";
        }
    }
}

// Warnings of exiftool's validation without their numbers and format names, so that the
// source's and an output's say the same about the same fault; errors are counted apart.
std::set<std::string> ValidationFindings(const std::string& path, bool* error)
{
    std::string out;
    kvtest::Run("exiftool -validate -warning -error -a -s " + kvtest::Quote(path) + " 2>&1", &out);
    std::set<std::string> findings;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Error", 0) == 0) *error = true;
        if (line.rfind("Warning", 0) != 0) continue;
        std::string text;
        for (char c : line.substr(line.find(':') + 1))
            if (!(c >= '0' && c <= '9')) text += c;
        for (const char* format : {"JPEG ", "TIFF ", "PNG ", "WebP ", "AVIF "})
            for (size_t at; (at = text.find(format)) != std::string::npos;) text.erase(at, std::strlen(format));
        if (text.find("Missing required") != std::string::npos) continue;
        findings.insert(text);
    }
    return findings;
}

// The corpus's photos with EXIF to WebP and AVIF: the camera, date and profile come through
// wherever they reach the PNG written beside them (the batch edits the block the same way for
// every target), and neither exiftool nor exiv2 finds a fault the source did not have.
TEST(ModernPhotoCorpus, CameraTagsAndProfilesComeThrough)
{
    const std::string corpus = kvtest::CorpusDir();
    if (corpus.empty() || !kvtest::HaveTool("exiftool")) GTEST_SKIP() << "corpus or exiftool absent";
    const std::vector<std::string> items = {"PNG", "WEBP", "AVIF"};
    size_t checked = 0;
    for (const std::string& name : kvtest::CorpusFiles("photo")) {
        const std::string path = corpus + "/photo/" + name;
        KvImage source;
        if (!source.Load(path.c_str(), FORMAT_UNKNOWN) || source.Metadata().Exif().empty()) continue;
        SCOPED_TRACE(name);
        ++checked;
        const auto before = ExiftoolJson(path);
        bool sourceError = false;
        const std::set<std::string> sourceFindings = ValidationFindings(path, &sourceError);
        TempDir dir;
        EntryOptions options;
        options.outputDir = dir.Path();
        const std::vector<EntryOutcome> outcomes = ConvertEntry(path, items, options);
        ASSERT_EQ(outcomes.size(), items.size());
        ASSERT_EQ(outcomes[0].result, EntryResult::Converted) << outcomes[0].text;
        const auto beside = ExiftoolJson(outcomes[0].output);
        for (size_t i = 1; i < outcomes.size(); ++i) {
            const EntryOutcome& outcome = outcomes[i];
            SCOPED_TRACE(outcome.output);
            ASSERT_EQ(outcome.result, EntryResult::Converted) << outcome.text;
            const auto after = ExiftoolJson(outcome.output);
            for (const char* tag : {"EXIF:Make", "EXIF:Model", "EXIF:DateTimeOriginal", "EXIF:Copyright"}) {
                if (!before.count(tag) || !beside.count(tag)) continue;
                EXPECT_EQ(after.count(tag) ? after.at(tag) : "", before.at(tag)) << tag;
            }
            if (after.count("EXIF:Orientation")) {
                EXPECT_EQ(after.at("EXIF:Orientation"), "1");
            }
            bool outputError = false;
            for (const std::string& finding : ValidationFindings(outcome.output, &outputError))
                EXPECT_TRUE(sourceFindings.count(finding)) << "new warning:" << finding;
            EXPECT_FALSE(outputError && !sourceError);
            if (kvtest::HaveTool("exiv2")) {
                std::string said;
                kvtest::Run("exiv2 -q -pa " + kvtest::Quote(outcome.output) + " 2>&1 >/dev/null", &said);
                EXPECT_EQ(said.find("Error"), std::string::npos) << said;
            }
            // A profile written is the source's, byte for byte.
            KvImage back;
            ASSERT_TRUE(back.Load(outcome.output.c_str(), FORMAT_UNKNOWN)) << back.LastError();
            if (!back.Metadata().Icc().empty()) {
                EXPECT_TRUE(back.Metadata().Icc() == source.Metadata().Icc());
            }
        }
    }
    EXPECT_GT(checked, 3u);
}

// --- deep samples ---

// A 16-bit RGBA picture whose samples use all 16 bits, with a gradient alpha.
KvImage DeepPicture(uint32_t channels, uint32_t width = 23, uint32_t height = 11)
{
    KvImage image(FORMAT_UNKNOWN);
    EXPECT_NE(image.CreateDeep(width, height, channels, FORMAT_PNG), nullptr) << image.LastError();
    image.SetDeepReduction(DeepReduction::kHighByte);
    uint32_t state = 91 + channels;
    for (uint32_t y = 0; y < height; ++y) {
        uint16_t* row = image.DeepRow(y);
        for (uint32_t x = 0; x < width; ++x)
            for (uint32_t c = 0; c < channels; ++c) {
                state = state * 1103515245u + 12345u;
                const bool alpha = (channels == 2 || channels == 4) && c == channels - 1;
                // Smooth colour with a little noise: what a lossy coder keeps close.
                const uint32_t base = alpha ? 65535 - x * 2000 : (x * 2500 + y * 1700 + c * 9000) % 60000;
                row[x * channels + c] = static_cast<uint16_t>(std::min<uint32_t>(base + (state >> 8) % 512, 65535));
            }
    }
    return image;
}

// Samples of 16 bits brought to depth bits and back, as a file of that depth holds them.
uint16_t Through(uint16_t v, uint32_t depth)
{
    const uint32_t max = (1u << depth) - 1;
    const uint32_t narrow = (v * max + 32767u) / 65535u;
    return static_cast<uint16_t>((narrow * 65535u + max / 2) / max);
}

KvImage DecodeDeep(const std::vector<uint8_t>& bytes)
{
    KvImage image(FORMAT_UNKNOWN);
    image.Info().keepDeepSamples = true;
    EXPECT_TRUE(kvtest::DecodeFromMemory(bytes, FORMAT_AVIF, image)) << image.LastError();
    return image;
}

TEST(AvifDeep, LosslessKeepsTwelveBitsExactly)
{
    for (const uint32_t channels : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(channels);
        KvImage source = DeepPicture(channels);
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(modern::EncodeWith(source, FORMAT_AVIF, true, bytes)) << source.LastError();
        const KvImage back = DecodeDeep(bytes);
        ASSERT_TRUE(back.IsDeep());
        ASSERT_EQ(back.DeepChannels(), channels);
        ASSERT_EQ(back.Width(), source.Width());
        size_t differing = 0;
        for (uint32_t y = 0; y < source.Height(); ++y)
            for (uint32_t i = 0; i < source.Width() * channels; ++i)
                if (back.DeepRow(y)[i] != Through(source.DeepRow(y)[i], KvImageAVIF::kLosslessDeepDepth)) ++differing;
        EXPECT_EQ(differing, 0u);
    }
}

TEST(AvifDeep, LossyIsTenBitsAndCloseToTheSource)
{
    KvImage source = DeepPicture(4, 64, 48);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(modern::EncodeWith(source, FORMAT_AVIF, false, bytes)) << source.LastError();
    const KvImage back = DecodeDeep(bytes);
    ASSERT_TRUE(back.IsDeep());
    ASSERT_EQ(back.DeepChannels(), 4u);
    double sum = 0;
    size_t count = 0;
    for (uint32_t y = 0; y < source.Height(); ++y)
        for (uint32_t i = 0; i < source.Width() * 4; ++i, ++count) {
            const double d = double(back.DeepRow(y)[i]) - double(source.DeepRow(y)[i]);
            sum += d * d;
        }
    const double psnr = 10 * std::log10(65535.0 * 65535.0 / (sum / count));
    std::printf("AVIF 10-bit q90: %zu bytes, %.2f dB\n", bytes.size(), psnr);
    EXPECT_GE(psnr, 40.0);
    if (kvtest::HaveTool("avifdec")) {
        TempDir dir;
        const std::string path = dir.File("deep.avif");
        ASSERT_TRUE(kvtest::WriteFile(path, bytes));
        const auto info = AvifInfo(path);
        ASSERT_EQ(info.count("Bit Depth"), 1u);
        EXPECT_EQ(info.at("Bit Depth"), "10");
    }
}

// Every level of a 12-bit file: the 8-bit view of the deep decode is the 8-bit decode, in grey
// and in colour with alpha.
TEST(AvifDeep, EightBitViewIsTheEightBitDecodeAtEveryLevel)
{
    for (const uint32_t channels : {1u, 4u}) {
        SCOPED_TRACE(channels);
        KvImage source(FORMAT_UNKNOWN);
        ASSERT_NE(source.CreateDeep(64, 64, channels, FORMAT_PNG), nullptr);
        for (uint32_t y = 0; y < 64; ++y)
            for (uint32_t x = 0; x < 64; ++x)
                for (uint32_t c = 0; c < channels; ++c) {
                    const uint32_t level = (y * 64 + x + c * 1031) % 4096;
                    source.DeepRow(y)[x * channels + c] = static_cast<uint16_t>((level * 65535u + 2047) / 4095);
                }
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(modern::EncodeWith(source, FORMAT_AVIF, true, bytes)) << source.LastError();
        const KvImage deep = DecodeDeep(bytes);
        ASSERT_TRUE(deep.IsDeep());
        KvImage eight;
        ASSERT_TRUE(kvtest::DecodeFromMemory(bytes, FORMAT_AVIF, eight)) << eight.LastError();
        ASSERT_FALSE(eight.IsDeep());
        KvImage view;
        ASSERT_TRUE(deep.EightBitView(view));
        EXPECT_EQ(view.BitDepth(), eight.BitDepth());
        const Rgba viewed = kvtest::ToRgba(view), decoded = kvtest::ToRgba(eight);
        EXPECT_TRUE(viewed.pixels == decoded.pixels) << kvtest::Describe(kvtest::Compare(viewed, decoded));
    }
}

// A 16-bit PNG through the batch: the AVIF holds 10-bit samples, read back deep within the
// rounding to 10 bits plus what the coder changes, and peers read it as 10-bit.
TEST(AvifDeep, SixteenBitPngThroughTheBatch)
{
    TempDir dir;
    KvImage source = DeepPicture(3, 64, 40);
    const std::string png = dir.File("deep.png");
    ASSERT_TRUE(source.Save(png.c_str(), FORMAT_PNG)) << source.LastError();
    for (const bool lossless : {false, true}) {
        SCOPED_TRACE(lossless);
        EntryOptions options;
        options.lossless = lossless;
        const std::string item = "AVIF";
        const std::vector<EntryOutcome> outcomes = ConvertEntry(png, std::span<const std::string>(&item, 1), options);
        ASSERT_EQ(outcomes.size(), 1u);
        ASSERT_EQ(outcomes[0].result, EntryResult::Converted) << outcomes[0].text;
        const KvImage back = DecodeDeep(kvtest::ReadFile(outcomes[0].output));
        ASSERT_TRUE(back.IsDeep());
        ASSERT_EQ(back.DeepChannels(), 3u);
        const uint32_t depth = lossless ? KvImageAVIF::kLosslessDeepDepth : KvImageAVIF::kDeepDepth;
        int worst = 0;
        for (uint32_t y = 0; y < source.Height(); ++y)
            for (uint32_t i = 0; i < source.Width() * 3; ++i)
                worst = std::max(worst, std::abs(int(back.DeepRow(y)[i]) - int(Through(source.DeepRow(y)[i], depth))));
        if (lossless) {
            EXPECT_EQ(worst, 0);
        } else {
            // A few 10-bit steps (64 each) on smooth, lightly noisy colour.
            EXPECT_LE(worst, 64 * 24);
        }
        if (kvtest::HaveTool("avifdec")) {
            const auto info = AvifInfo(outcomes[0].output);
            ASSERT_EQ(info.count("Bit Depth"), 1u);
            EXPECT_EQ(info.at("Bit Depth"), std::to_string(depth));
        }
    }
}

// The corpus's 10 and 12-bit files decoded deep: libavif's own 16-bit decode within the
// rounding through the file's depth, and the 8-bit view what the 8-bit decode gives.
TEST(AvifDeep, CorpusDeepFilesAgreeWithAvifdecAndTheEightBitDecode)
{
    const std::string corpus = kvtest::CorpusDir();
    if (corpus.empty()) GTEST_SKIP() << "corpus absent";
    size_t deepFiles = 0;
    for (const std::string& name : kvtest::CorpusFiles("avif")) {
        const std::string path = corpus + "/avif/" + name;
        KvImage eight(FORMAT_UNKNOWN);
        if (!eight.Load(path.c_str(), FORMAT_AVIF)) continue;
        KvImage deep(FORMAT_UNKNOWN);
        deep.Info().keepDeepSamples = true;
        ASSERT_TRUE(deep.Load(path.c_str(), FORMAT_AVIF)) << name << ": " << deep.LastError();
        if (!deep.IsDeep()) continue;
        SCOPED_TRACE(name);
        ++deepFiles;
        KvImage view;
        ASSERT_TRUE(deep.EightBitView(view));
        const Rgba viewed = kvtest::ToRgba(view), decoded = kvtest::ToRgba(eight);
        EXPECT_EQ(viewed.width, decoded.width);
        EXPECT_TRUE(viewed.pixels == decoded.pixels) << kvtest::Describe(kvtest::Compare(viewed, decoded));
        EXPECT_EQ(view.HasAlpha(), eight.HasAlpha());

        if (!kvtest::HaveTool("avifdec")) continue;
        // avifdec widens by scaling from the YUV samples; we round RGB at the file's depth
        // first: half a step of that depth apart at most, and the roundings.
        TempDir dir;
        const std::string out = dir.File("out.png");
        if (kvtest::Run("avifdec -d 16 " + kvtest::Quote(path) + " " + kvtest::Quote(out) + " >/dev/null 2>&1") != 0) continue;
        const auto info = AvifInfo(path);
        const int depth = info.count("Bit Depth") ? std::atoi(info.at("Bit Depth").c_str()) : 0;
        ASSERT_GT(depth, 8);
        // ImageMagick reads the 16-bit PNG sample by sample.
        std::string pixels;
        if (!kvtest::HaveTool("convert") ||
            kvtest::Run("convert " + kvtest::Quote(out) + " -depth 16 rgba:- | od -An -v -tu2 -w8", &pixels) != 0)
            continue;
        std::istringstream values(pixels);
        const uint32_t channels = deep.DeepChannels();
        const int allowed = 65535 / ((1 << depth) - 1) / 2 + 2;
        int worst = 0;
        size_t compared = 0;
        for (uint32_t y = 0; y < deep.Height(); ++y)
            for (uint32_t x = 0; x < deep.Width(); ++x) {
                int rgba[4];
                for (int& v : rgba) values >> v;
                ASSERT_TRUE(values) << "short output at " << x << "," << y;
                const uint16_t* ours = deep.DeepRow(y) + x * channels;
                const int theirs[4] = {rgba[0], channels >= 3 ? rgba[1] : rgba[0], channels >= 3 ? rgba[2] : rgba[0], rgba[3]};
                for (uint32_t c = 0; c < channels; ++c) {
                    const bool alpha = (channels == 2 || channels == 4) && c == channels - 1;
                    const int expected = alpha ? theirs[3] : theirs[channels >= 3 ? c : 0];
                    worst = std::max(worst, std::abs(int(ours[c]) - expected));
                    ++compared;
                }
            }
        std::printf("%s: %d-bit, %zu samples within %d of avifdec's 16-bit decode\n", name.c_str(), depth, compared, worst);
        EXPECT_LE(worst, allowed);
    }
    EXPECT_GT(deepFiles, 0u);
}

// --- orientation ---

// The corpus's AVIF with EXIF orientation 6 (and no irot) shows as its reference, and
// through the batch it is not turned by that orientation: its output shows the same.
TEST(AvifOrientation, ExifOrientationDoesNotTurnThePictureAgain)
{
    const std::string corpus = kvtest::CorpusDir();
    if (corpus.empty()) GTEST_SKIP() << "corpus absent";
    size_t checked = 0;
    for (const std::string& name : kvtest::CorpusFiles("avif")) {
        const std::string path = corpus + "/avif/" + name;
        KvImage image;
        if (!image.Load(path.c_str(), FORMAT_AVIF) || image.Metadata().orientation <= 1) continue;
        SCOPED_TRACE(name);
        ++checked;
        EXPECT_TRUE(image.Metadata().orientationApplied);
        Rgba reference;
        if (!kvtest::ReadPngRgba(path + ".ref.png", reference)) continue;
        TempDir dir;
        EntryOptions options;
        options.outputDir = dir.Path();
        const std::vector<std::string> items = {"PNG"};
        const std::vector<EntryOutcome> outcomes = ConvertEntry(path, items, options);
        ASSERT_EQ(outcomes.size(), 1u);
        ASSERT_EQ(outcomes[0].result, EntryResult::Converted) << outcomes[0].text;
        KvImage written;
        ASSERT_TRUE(written.Load(outcomes[0].output.c_str(), FORMAT_PNG));
        EXPECT_EQ(modern::CountDifferences(kvtest::ToRgba(written), reference, 2), 0u);
        if (kvtest::HaveTool("exiftool")) {
            const auto tags = ExiftoolJson(outcomes[0].output);
            EXPECT_EQ(tags.count("EXIF:Orientation") ? tags.at("EXIF:Orientation") : "1", "1");
        }
    }
    EXPECT_GT(checked, 0u);
}

// Our AVIF of a picture whose EXIF says 6 but that was not turned (--keep-orientation): the
// stored pixels with irot and imir from the tag, so that it shows upright, and the reader
// does not turn it once more.
TEST(AvifOrientation, KeptOrientationBecomesTheContainersTurn)
{
    KvImage picture = modern::MakePicture(modern::Shape::Rgb, 24, 16);
    // Orientation 6 in a minimal little-endian block.
    const uint8_t exif[] = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_TRUE(picture.SetMetadataBlob(KvMetadata::kExif, exif, sizeof exif));
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(modern::EncodeWith(picture, FORMAT_AVIF, true, bytes)) << picture.LastError();
    KvImage back;
    ASSERT_TRUE(kvtest::DecodeFromMemory(bytes, FORMAT_AVIF, back)) << back.LastError();
    EXPECT_EQ(back.Metadata().orientation, 6);
    EXPECT_TRUE(back.Metadata().orientationApplied);
    // Turned a quarter clockwise, as orientation 6 shows it.
    ASSERT_EQ(back.Width(), 16u);
    ASSERT_EQ(back.Height(), 24u);
    KvImage turned(picture);
    ASSERT_TRUE(turned.RotateClockwise());
    EXPECT_EQ(kvtest::Compare(kvtest::ToRgba(back), kvtest::ToRgba(turned)).pixels, 0u);
}

// --- damaged files ---

// Cut anywhere, an AVIF fails with a text that says what went wrong, and holds no pixels.
TEST(AvifDamage, CutFilesFailWithAText)
{
    KvImage picture = modern::MakePicture(modern::Shape::Rgba, 64, 48);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(modern::EncodeWith(picture, FORMAT_AVIF, false, bytes));
    for (size_t cut = 16; cut < bytes.size(); cut += std::max<size_t>(1, bytes.size() / 40)) {
        const std::vector<uint8_t> part(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(cut));
        KvImage image;
        const bool read = kvtest::DecodeFromMemory(part, FORMAT_AVIF, image);
        EXPECT_FALSE(read) << cut;
        EXPECT_NE(std::string(image.LastError()).find("AVIF"), std::string::npos) << cut << ": " << image.LastError();
        EXPECT_FALSE(image.HasPixels());
    }
}

// A grid whose last cells were cut off keeps the rows of the cells that arrived whole, says so,
// and clears the rest; a cut single picture has no such rows.
TEST(AvifDamage, CutGridKeepsTheRowsOfWholeCells)
{
    if (!kvtest::HaveTool("avifenc")) GTEST_SKIP() << "avifenc absent";
    TempDir dir;
    KvImage picture = modern::MakePicture(modern::Shape::Rgb, 64, 256);
    const std::string png = dir.File("tall.png"), avif = dir.File("grid.avif");
    ASSERT_TRUE(picture.Save(png.c_str(), FORMAT_PNG));
    ASSERT_EQ(kvtest::Run("avifenc -s 8 -g 1x4 " + kvtest::Quote(png) + " " + kvtest::Quote(avif) + " >/dev/null 2>&1"), 0);
    const std::vector<uint8_t> whole = kvtest::ReadFile(avif);
    KvImage full;
    ASSERT_TRUE(kvtest::DecodeFromMemory(whole, FORMAT_AVIF, full)) << full.LastError();
    ASSERT_FALSE(full.IsPartial());
    const Rgba fullPixels = kvtest::ToRgba(full);
    size_t partial = 0;
    for (const size_t cut : {whole.size() * 3 / 5, whole.size() * 4 / 5, whole.size() - 10}) {
        SCOPED_TRACE(cut);
        const std::vector<uint8_t> part(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(cut));
        KvImage image;
        ASSERT_TRUE(kvtest::DecodeFromMemory(part, FORMAT_AVIF, image)) << image.LastError();
        ASSERT_TRUE(image.IsPartial());
        ++partial;
        EXPECT_STREQ(image.Damage(), "premature end of AVIF data");
        const Rgba pixels = kvtest::ToRgba(image);
        ASSERT_EQ(pixels.width, 64u);
        ASSERT_EQ(pixels.height, 256u);
        // Whole cells of 64 rows: each is the full decode's or cleared.
        uint32_t kept = 0;
        for (uint32_t cell = 0; cell < 4; ++cell) {
            const auto begin = pixels.pixels.begin() + cell * 64 * 64 * 4, end = begin + 64 * 64 * 4;
            const bool same = std::equal(begin, end, fullPixels.pixels.begin() + cell * 64 * 64 * 4);
            const bool cleared = std::all_of(begin, end, [i = 0](uint8_t v) mutable { return (i++ % 4 == 3) || v == 0; });
            EXPECT_TRUE(same || cleared) << cell;
            EXPECT_FALSE(same && kept < cell) << "cell " << cell << " after a cleared one";
            if (same) ++kept;
        }
        EXPECT_GT(kept, 0u);
        EXPECT_LT(kept, 4u);
    }
    EXPECT_EQ(partial, 3u);
}

}  // namespace
