// EXIF thumbnails kept wherever they still show the picture: in every target that holds EXIF
// (TIFF's as a second, reduced-resolution directory that TIFF readers take whole), read back
// from TIFF sources, and left out once the picture was turned upright.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "batch/ConvertBatch.h"
#include "image/ImageFormat.h"
#include "image/KvImage.h"
#include "support/TestSupport.h"

namespace {

// Has exiftool write the embedded thumbnail to stdout as raw bytes (-b), so a caller can compare
// it byte for byte with the file that was embedded. A failing run and a picture without a
// thumbnail both give an empty vector.
std::vector<uint8_t> ThumbnailOf(const std::string& path)
{
    std::string out;
    if (kvtest::Run("exiftool -q -q -b -ThumbnailImage " + kvtest::Quote(path) + " 2>/dev/null", &out) != 0) return {};
    return std::vector<uint8_t>(out.begin(), out.end());
}

// Makes two sources with the same pixels, which differ in their EXIF orientation: camera1.jpg says
// 1 (upright) and camera6.jpg says 6 (to be turned). Both carry the same small JPEG as thumbnail,
// kept in memory for comparison.
class CameraJpeg : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip raised in SetUp also keeps the test body from running, so the tests need not ask
        // for exiftool again.
        if (!kvtest::HaveTool("exiftool")) GTEST_SKIP() << "exiftool not installed";
        KvImage picture(96, 64, 24, FORMAT_JPG);
        for (uint32_t row = 0; row < 64; ++row) {
            uint8_t* pixel = picture.RowPointer(row);
            for (uint32_t x = 0; x < 96; ++x, pixel += 3) {
                // The ramps stay inside a byte: x * 2 ends at 190 and row * 4 at 252, so no sample
                // wraps.
                pixel[0] = static_cast<uint8_t>(x * 2);
                pixel[1] = static_cast<uint8_t>(row * 4);
                pixel[2] = 120;
            }
        }
        ASSERT_TRUE(picture.Save(Source(1).c_str(), FORMAT_JPG));
        // 12 x 8 is the picture's 3:2 shape at an eighth of its size. The upright test looks for
        // these very numbers in the TIFF's second directory.
        KvImage small(12, 8, 24, FORMAT_JPG);
        small.Fill(60);
        ASSERT_TRUE(small.Save(dir.File("thumb.jpg").c_str(), FORMAT_JPG));
        thumbnail = kvtest::ReadFile(dir.File("thumb.jpg"));
        // Copied before any tag is written, so both sources hold the same compressed pixels.
        std::filesystem::copy_file(Source(1), Source(6));
        // With -n exiftool takes the orientation as a number, and <= reads the thumbnail's value
        // from the named file.
        for (const int orientation : {1, 6})
            ASSERT_EQ(kvtest::Run("exiftool -q -overwrite_original -n -Make=Camera -EXIF:Orientation=" + std::to_string(orientation) +
                                  " '-ThumbnailImage<=" + dir.File("thumb.jpg") + "' " + kvtest::Quote(Source(orientation))),
                      0);
        // The source must already give back the exact bytes; otherwise a later mismatch could come
        // from exiftool's writing and not from the conversion.
        ASSERT_EQ(ThumbnailOf(Source(1)), thumbnail);
    }

    std::string Source(int orientation) const { return dir.File("camera" + std::to_string(orientation) + ".jpg"); }

    // Each call names its output folder, which keeps outputs made from the same source apart. A
    // folder that already exists is no error to create_directory, so a loop may name the same one
    // again.
    std::vector<EntryOutcome> Convert(const std::string& source, const std::vector<std::string>& items,
                                      const std::string& folder, bool keepOrientation = false)
    {
        std::filesystem::create_directory(dir.File(folder));
        EntryOptions options;
        options.outputDir = dir.File(folder);
        options.keepOrientation = keepOrientation;
        return ConvertEntry(source, items, options);
    }

    kvtest::TempDir dir;
    std::vector<uint8_t> thumbnail;
};

TEST_F(CameraJpeg, AnUprightPhotosThumbnailReachesEveryTargetWithExif)
{
    const std::vector<EntryOutcome> outcomes = Convert(Source(1), {"JPG", "PNG", "TIF", "JP2"}, "out");
    ASSERT_EQ(outcomes.size(), 4u);
    for (const EntryOutcome& outcome : outcomes) {
        SCOPED_TRACE(outcome.output);
        ASSERT_EQ(outcome.result, EntryResult::Converted) << outcome.text;
        EXPECT_EQ(ThumbnailOf(outcome.output), thumbnail);
    }
    // The TIFF's second directory is whole: TIFF readers open every directory, and the
    // thumbnail's shows the thumbnail's size.
    const std::string tiff = outcomes[2].output;
    // Outcomes stand in the order of the items asked for, so index 2 is the TIFF.
    if (kvtest::HaveTool("tiffinfo")) {
        std::string said;
        EXPECT_EQ(kvtest::Run("tiffinfo " + kvtest::Quote(tiff) + " 2>&1", &said), 0) << said;
        // Leaving off the first letter matches both "Error" and "error"; stderr was joined to the
        // output so that the library's complaints are searched too.
        EXPECT_EQ(said.find("rror"), std::string::npos) << said;
        EXPECT_NE(said.find("reduced-resolution image"), std::string::npos) << said;
        EXPECT_NE(said.find("Image Width: 12 Image Length: 8"), std::string::npos) << said;
    }
    if (kvtest::HaveTool("identify")) {
        std::string said;
        EXPECT_EQ(kvtest::Run("identify -format '%w %h,' " + kvtest::Quote(tiff) + " 2>/dev/null", &said), 0);
        // identify prints one "width height," for each directory: the photo first, then the
        // thumbnail.
        EXPECT_EQ(said, "96 64,12 8,");
    }
    KvImage image;
    ASSERT_TRUE(image.Load(tiff.c_str(), FORMAT_TIF)) << image.LastError();
    // The width tells which directory was loaded: 96 is the photo, 12 would be the thumbnail.
    EXPECT_EQ(image.Width(), 96u);

    // A TIFF source gives its thumbnail on.
    const std::vector<EntryOutcome> again = Convert(tiff, {"JPG", "PNG", "TIF"}, "again");
    ASSERT_EQ(again.size(), 3u);
    for (const EntryOutcome& outcome : again) {
        SCOPED_TRACE(outcome.output);
        ASSERT_EQ(outcome.result, EntryResult::Converted) << outcome.text;
        EXPECT_EQ(ThumbnailOf(outcome.output), thumbnail);
    }
}

TEST_F(CameraJpeg, ATurnedPhotoLosesItsThumbnailEverywhere)
{
    for (const EntryOutcome& outcome : Convert(Source(6), {"JPG", "PNG", "TIF", "JP2"}, "turned")) {
        SCOPED_TRACE(outcome.output);
        ASSERT_EQ(outcome.result, EntryResult::Converted) << outcome.text;
        EXPECT_TRUE(ThumbnailOf(outcome.output).empty());
    }
    // Kept as stored, the TIFF keeps tag and thumbnail; read again it is turned upright by
    // its decoder, and the thumbnail goes then.
    const std::vector<EntryOutcome> stored = Convert(Source(6), {"TIF"}, "stored", true);
    ASSERT_EQ(stored.size(), 1u);
    ASSERT_EQ(stored[0].result, EntryResult::Converted) << stored[0].text;
    EXPECT_EQ(ThumbnailOf(stored[0].output), thumbnail);
    for (const EntryOutcome& outcome : Convert(stored[0].output, {"JPG", "PNG"}, "upright")) {
        SCOPED_TRACE(outcome.output);
        ASSERT_EQ(outcome.result, EntryResult::Converted) << outcome.text;
        EXPECT_TRUE(ThumbnailOf(outcome.output).empty());
    }
}

// A TIFF whose thumbnail directory points past the file, or names too long a thumbnail:
// the page decodes, without a thumbnail.
TEST_F(CameraJpeg, ATiffThumbnailThatCannotBeReadWholeIsLeftOut)
{
    const std::vector<EntryOutcome> outcomes = Convert(Source(1), {"TIF"}, "tiff");
    ASSERT_EQ(outcomes.size(), 1u);
    const std::vector<uint8_t> whole = kvtest::ReadFile(outcomes[0].output);
    // The JPEGInterchangeFormat entries of the second directory, in the file's byte order.
    const bool little = whole[0] == 'I';
    // Finds a directory entry by its first four bytes, tag and then type 4 (LONG), in the file's
    // byte order: 0x0201 is 01 02 04 00 in a little-endian file and 02 01 00 04 in a big-endian
    // one. The search starts behind the 8-byte header, so 0 is free to mean "not found".
    const auto find = [&](uint16_t tag) {
        const uint8_t key[2] = {static_cast<uint8_t>(little ? tag : tag >> 8), static_cast<uint8_t>(little ? tag >> 8 : tag)};
        for (size_t at = 8; at + 12 <= whole.size(); ++at)
            if (whole[at] == key[0] && whole[at + 1] == key[1] && whole[at + 2] == (little ? 4 : 0) && whole[at + 3] == (little ? 0 : 4))
                return at;
        return size_t{0};
    };
    const size_t offsetEntry = find(0x0201);
    const size_t lengthEntry = find(0x0202);
    ASSERT_NE(offsetEntry, 0u);
    ASSERT_NE(lengthEntry, 0u);
    // Three kinds of damage: an offset far behind the end, a length of 16,777,215 bytes, and an
    // offset two bytes before the end, where the thumbnail starts inside the file but cannot
    // finish there.
    for (const auto& [entry, value] : {std::pair{offsetEntry, 0x7FFFFFF0u}, std::pair{lengthEntry, 0x00FFFFFFu},
                                       std::pair{offsetEntry, static_cast<uint32_t>(whole.size() - 2)}}) {
        std::vector<uint8_t> bytes = whole;
        // A 12-byte entry holds tag (2), type (2), count (4) and value (4), so the value starts at
        // byte 8. The loop goes from the lowest byte up, which a big-endian file stores last,
        // hence 3 - i. Working on a fresh copy keeps the damage to one field per round.
        for (int i = 0; i < 4; ++i) bytes[entry + 8 + (little ? i : 3 - i)] = static_cast<uint8_t>(value >> (8 * i));
        const std::string path = dir.File("broken.tif");
        ASSERT_TRUE(kvtest::WriteFile(path, bytes));
        const std::vector<EntryOutcome> out = Convert(path, {"JPG"}, "broken");
        ASSERT_EQ(out.size(), 1u);
        ASSERT_EQ(out[0].result, EntryResult::Converted) << out[0].text;
        EXPECT_TRUE(ThumbnailOf(out[0].output).empty()) << value;
        std::string make;
        kvtest::Run("exiftool -q -q -s -s -s -Make " + kvtest::Quote(out[0].output), &make);
        // Three -s options print the bare value and a line end. The camera's name shows that only
        // the thumbnail was dropped, not the EXIF block around it.
        EXPECT_EQ(make, "Camera\n") << "the rest of the EXIF stands";
    }
}

}  // namespace
