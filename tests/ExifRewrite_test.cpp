// EXIF that the batch writes anew (turned upright, dimensions restated, location left out, or
// embedded into a finished TIFF or JPEG 2000) keeps every tag a reader could take from the
// source, also when the source holds entries of no TIFF type among them.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <span>
#include <sstream>

#include "batch/ConvertBatch.h"
#include "batch/metadata/OutputMetadata.h"
#include "image/ImageFormat.h"
#include "image/KvImage.h"
#include "support/LittleEndian.h"
#include "support/TestSupport.h"

namespace {

using kvtest::Put16;
using kvtest::Put32;

struct Entry {
    uint16_t tag;
    uint16_t type;
    uint32_t count;
    std::vector<uint8_t> value;  // the value's bytes; 4 bytes of offset for a sub-directory
};

std::vector<uint8_t> Text(const std::string& text)
{
    std::vector<uint8_t> bytes(text.begin(), text.end());
    bytes.push_back(0);
    return bytes;
}

std::vector<uint8_t> Words(std::initializer_list<uint32_t> values, bool shorts)
{
    std::vector<uint8_t> bytes;
    for (uint32_t value : values) shorts ? Put16(bytes, value) : Put32(bytes, value);
    return bytes;
}

// A little-endian TIFF structure of directories in the order given (the first is IFD0), the
// entries of each as listed, unsorted; values that do not fit an entry follow the directories.
// pointers[i] names the entry of directory 0 whose value is the offset of directory i + 1.
std::vector<uint8_t> TiffBlock(const std::vector<std::vector<Entry>>& directories, const std::vector<uint16_t>& pointers)
{
    std::vector<uint32_t> at;
    uint32_t offset = 8;
    for (const auto& entries : directories) {
        at.push_back(offset);
        offset += 2 + 12 * static_cast<uint32_t>(entries.size()) + 4;
    }
    std::vector<uint8_t> out = {'I', 'I', 42, 0};
    Put32(out, 8);
    std::vector<uint8_t> values;
    for (size_t d = 0; d < directories.size(); ++d) {
        Put16(out, static_cast<uint32_t>(directories[d].size()));
        for (const Entry& entry : directories[d]) {
            Put16(out, entry.tag);
            Put16(out, entry.type);
            Put32(out, entry.count);
            std::vector<uint8_t> value = entry.value;
            for (size_t p = 0; d == 0 && p < pointers.size(); ++p)
                if (pointers[p] == entry.tag) value = Words({at[p + 1]}, false);
            if (value.size() <= 4) {
                value.resize(4);
                out.insert(out.end(), value.begin(), value.end());
            } else {
                Put32(out, offset + static_cast<uint32_t>(values.size()));
                values.insert(values.end(), value.begin(), value.end());
                if (values.size() % 2) values.push_back(0);
            }
        }
        Put32(out, 0);
    }
    out.insert(out.end(), values.begin(), values.end());
    return out;
}

// A camera's EXIF after a raw developer wrote it: IFD0 with the camera, orientation 6 and an
// entry of type 0 out of tag order, an EXIF directory with the date and an entry of a type
// beyond TIFF's (16, BigTIFF's LONG8) that sorts first, and a GPS directory.
std::vector<uint8_t> DeveloperExif()
{
    const std::vector<Entry> ifd0 = {
        {0x010f, 2, 10, Text("Cameracorp")},
        {0x0110, 2, 8, Text("Model 7")},
        {0x0112, 3, 1, Words({6}, true)},
        {0x0001, 0, 1, {0}},
        {0x8298, 2, 12, Text("Ada Shooter")},
        {0x8769, 4, 1, {}},
        {0x8825, 4, 1, {}},
    };
    const std::vector<Entry> exif = {
        {0x9003, 2, 20, Text("2021:06:07 08:09:10")},
        {0x829a, 5, 1, Words({1, 250}, false)},
        {0x0002, 16, 1, Words({0, 0}, false)},
    };
    const std::vector<Entry> gps = {
        {0x0000, 1, 4, {2, 3, 0, 0}},
        {0x0001, 2, 2, Text("N")},
        {0x0002, 5, 3, Words({48, 1, 51, 1, 30, 1}, false)},
    };
    return TiffBlock({ifd0, exif, gps}, {0x8769, 0x8825});
}

// exiftool's reading: group:name to value, numbers unformatted.
std::string Get(const std::map<std::string, std::string>& tags, const std::string& key)
{
    const auto found = tags.find(key);
    return found == tags.end() ? std::string("(absent)") : found->second;
}

// What exiftool says is wrong with a directory entry's format (it gives up on the directory
// when that is its first entry).
std::string FormatWarnings(const std::string& path)
{
    std::string out;
    kvtest::Run("exiftool -validate -warning -a -s " + kvtest::Quote(path) + " 2>&1", &out);
    std::string found;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (line.find("Bad format") != std::string::npos) found += line + "\n";
    return found;
}

class DeveloperPhoto : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!kvtest::HaveTool("exiftool")) GTEST_SKIP() << "exiftool not installed";
        KvImage stored(24, 16, 24, FORMAT_JPG);
        for (uint32_t row = 0; row < 16; ++row) {
            uint8_t* pixel = stored.RowPointer(row);
            for (uint32_t x = 0; x < 24; ++x, pixel += 3) pixel[0] = pixel[1] = pixel[2] = static_cast<uint8_t>(x * 10);
        }
        const std::vector<uint8_t> exif = DeveloperExif();
        ASSERT_TRUE(stored.SetMetadataBlob(KvMetadata::kExif, exif.data(), exif.size()));
        ASSERT_TRUE(stored.Save(source().c_str(), FORMAT_JPG)) << stored.LastError();
        // The source as exiftool reads it: every directory, the odd entries skipped.
        const auto tags = kvtest::ExiftoolTags(source(), true);
        ASSERT_EQ(Get(tags, "IFD0:Make"), "Cameracorp");
        ASSERT_EQ(Get(tags, "ExifIFD:DateTimeOriginal"), "2021:06:07 08:09:10");
        ASSERT_EQ(Get(tags, "GPS:GPSLatitude"), "48.8583333333333");
    }

    std::string source() const { return dir.File("developed.jpg"); }

    kvtest::TempDir dir;
};

TEST_F(DeveloperPhoto, EveryTargetKeepsTheCameraDateAndLocationReadable)
{
    struct Case {
        const char* name;
        EntryOptions options;
        const char* orientation;
        bool location;
    };
    EntryOptions keep;
    keep.keepOrientation = true;
    EntryOptions strip;
    strip.strip = MetadataStrip::kGps;
    // Turned upright the EXIF is written anew; kept as stored it goes out as it came, and the
    // TIFF and JPEG 2000 writers still hand it to Exiv2.
    const Case cases[] = {
        {"upright", {}, "1", true},
        {"kept as stored", keep, "6", true},
        {"without location", strip, "1", false},
    };
    const std::vector<std::string> items = {"JPG", "PNG", "TIF", "JP2"};
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        EntryOptions options = test.options;
        options.outputDir = dir.File(test.name);
        const std::vector<EntryOutcome> outcomes = ConvertEntry(source(), items, options);
        ASSERT_EQ(outcomes.size(), items.size());
        for (const EntryOutcome& outcome : outcomes) {
            SCOPED_TRACE(outcome.output);
            ASSERT_EQ(outcome.result, EntryResult::Converted) << outcome.text;
            const auto tags = kvtest::ExiftoolTags(outcome.output, true);
            EXPECT_EQ(Get(tags, "IFD0:Make"), "Cameracorp");
            EXPECT_EQ(Get(tags, "IFD0:Model"), "Model 7");
            EXPECT_EQ(Get(tags, "IFD0:Copyright"), "Ada Shooter");
            EXPECT_EQ(Get(tags, "IFD0:Orientation"), test.orientation);
            EXPECT_EQ(Get(tags, "ExifIFD:DateTimeOriginal"), "2021:06:07 08:09:10");
            EXPECT_EQ(Get(tags, "ExifIFD:ExposureTime"), "0.004");
            EXPECT_EQ(Get(tags, "GPS:GPSLatitude"), test.location ? "48.8583333333333" : "(absent)");
            // Carried unchanged, the block says what the source's said; written anew, nothing.
            const std::string warnings = FormatWarnings(outcome.output);
            if (!warnings.empty()) {
                EXPECT_EQ(warnings, FormatWarnings(source()));
            }
        }
    }
}

// The record handed to the encoders, for the targets that write it as it is.
TEST_F(DeveloperPhoto, TheEditedRecordHoldsOnlyEntriesOfTiffTypes)
{
    KvImage image;
    ASSERT_TRUE(image.Load(source().c_str(), FORMAT_JPG));
    const auto record = MetadataForOutput(image.MetadataRecord(), {MetadataStrip::kNone, true, 16, 24});
    ASSERT_TRUE(record);
    ASSERT_FALSE(record->Exif().empty());
    const std::string block = dir.File("edited.exif");
    ASSERT_TRUE(kvtest::WriteFile(block, record->Exif()));
    const auto tags = kvtest::ExiftoolTags(block, true);
    EXPECT_EQ(Get(tags, "IFD0:Make"), "Cameracorp");
    EXPECT_EQ(Get(tags, "IFD0:Orientation"), "1");
    EXPECT_EQ(Get(tags, "ExifIFD:DateTimeOriginal"), "2021:06:07 08:09:10");
    EXPECT_EQ(FormatWarnings(block), "");
}

// The corpus's photos: what exiftool reads of the camera, date, exposure and location in the
// source, it reads the same in the JPEG and TIFF outputs.
TEST(ExifRewriteCorpus, CameraDateAndLocationSurviveEveryRewrite)
{
    const std::string corpus = kvtest::CorpusDir();
    if (corpus.empty() || !std::filesystem::is_directory(corpus + "/photo")) GTEST_SKIP() << "corpus absent";
    if (!kvtest::HaveTool("exiftool")) GTEST_SKIP() << "exiftool not installed";
    const char* kKeys[] = {"IFD0:Make", "IFD0:Model", "IFD0:Artist", "IFD0:Copyright", "ExifIFD:DateTimeOriginal",
                           "ExifIFD:ExposureTime", "ExifIFD:FNumber", "GPS:GPSLatitude", "GPS:GPSLongitude"};
    const std::vector<std::string> items = {"JPG", "PNG", "TIF"};
    size_t checked = 0;
    for (const std::string& name : kvtest::CorpusFiles("photo")) {
        SCOPED_TRACE(name);
        const std::string path = corpus + "/photo/" + name;
        const auto before = kvtest::ExiftoolTags(path, true);
        if (!before.count("IFD0:Make") && !before.count("ExifIFD:DateTimeOriginal")) continue;
        kvtest::TempDir dir;
        EntryOptions options;
        options.outputDir = dir.Path();
        const std::vector<EntryOutcome> outcomes = ConvertEntry(path, items, options);
        if (outcomes.size() == 1 && outcomes[0].result == EntryResult::Skipped) continue;  // a format not read here
        ASSERT_EQ(outcomes.size(), items.size());
        for (const EntryOutcome& outcome : outcomes) {
            SCOPED_TRACE(outcome.output);
            ASSERT_EQ(outcome.result, EntryResult::Converted) << outcome.text;
            const auto after = kvtest::ExiftoolTags(outcome.output, true);
            for (const char* key : kKeys) {
                if (!before.count(key)) continue;
                EXPECT_EQ(Get(after, key), before.at(key)) << key;
            }
        }
        ++checked;
    }
    EXPECT_GT(checked, 5u);
}

}  // namespace
