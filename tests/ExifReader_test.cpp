// The JPEG section walker and EXIF interpreter: section bookkeeping, both byte orders, the
// tag table, directory links and nesting, and hostile blocks that must fail cleanly without
// reading outside the section (the sanitizer build checks the latter).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "JpegFixtures.h"
#include "codecs/library/ExifReader.h"
#include "image/KvFile.h"

using namespace jpegfixture;

namespace {

const Bytes kSoi{0xFF, 0xD8};
// A start-of-scan header followed by a few bytes of "scan data".
const Bytes kScan{0xFF, 0xDA, 0x00, 0x02, 0x11, 0x22, 0x33, 0xFF, 0xD9};

Bytes Join(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// A copy of the reader's outcome, taken so that tests can look at it after the reader and its
// stream are gone. The types list holds the marker byte of each kept section in stream order,
// which shows at once what was dropped.
struct ReadResult {
    bool ok = false;
    std::string error;
    ExifInfoRecord record{};
    std::vector<int> types;
};

// The bytes are taken by value, so the stream works on a private buffer that stays alive until the
// walk is over. The outcome is copied out whether or not the walk succeeded, because failing tests
// check the text and the sections collected so far.
ReadResult ReadAll(Bytes bytes, int mode = ExifReader::kReadExif)
{
    KvMemFile stream(bytes.data(), int32_t(bytes.size()));
    ExifReader reader;
    ReadResult result;
    result.ok = reader.ReadSections(&stream, mode);
    result.error = reader.LastError();
    result.record = reader.Record();
    for (int i = 0; i < reader.SectionCount(); ++i) result.types.push_back(reader.SectionAt(i).type);
    return result;
}

// Runs ParseExifBlock on a heap copy of exactly the section's size, as ReadSections does,
// so any read past the end is caught by the sanitizers.
struct BlockResult {
    bool ok = false;
    std::string error;
    // The thumbnail pointer in this record leads into the buffer that was parsed, which ParseBlock
    // frees on return. Tests may compare it with null but must not read through it; one that needs
    // the bytes has to keep its own buffer, as the thumbnail test does.
    ExifInfoRecord record{};
};

BlockResult ParseBlock(const Bytes& section)
{
    // The length is the one a JPEG section stores, which counts its own two bytes. A payload of 14
    // bytes makes a section of 18 and a length of 16.
    const uint32_t length = uint32_t(section.size() - 2);  // without FF E1
    std::vector<uint8_t> data(section.begin() + 2, section.end());
    ExifReader reader;
    BlockResult result;
    // The pointer skips the two length bytes while the length still counts them, so only length -
    // 2 bytes may be read from here. Passing the payload size instead would cut two bytes off the
    // block.
    result.ok = reader.ParseExifBlock(data.data() + 2, length);
    result.error = reader.LastError();
    result.record = reader.Record();
    return result;
}

BlockResult ParseTiff(const Tiff& tiff)
{
    return ParseBlock(ExifSection(tiff));
}

}  // namespace

// --- sections ---

TEST(ExifReaderSections, StreamWithoutStartOfImageFailsAtOnceWithoutText)
{
    // A start-of-image marker does follow, but the walk accepts it only as the first two bytes and
    // does not search for it. The failure leaves no text, so a caller has only the return value to
    // go by.
    const ReadResult result = ReadAll(Bytes{0xFF, 0xD9, 0xFF, 0xD8});
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "");
    EXPECT_TRUE(result.types.empty());
}

TEST(ExifReaderSections, JfifHeaderIsDroppedAndWalkEndsAtStartOfScan)
{
    const Bytes jfif = Section(0xE0, Bytes{'J', 'F', 'I', 'F', 0, 1, 1, 1, 0, 72, 0, 72, 0, 0});
    const Bytes quant = Section(0xDB, Bytes(65, 1));
    const ReadResult result = ReadAll(Join({kSoi, jfif, quant, kScan}));
    EXPECT_TRUE(result.ok) << result.error;
    // The quantisation table and the scan header are kept, the JFIF header is not. Tests that
    // index sections have to count without it.
    EXPECT_EQ(result.types, (std::vector<int>{0xDB, 0xDA}));
    EXPECT_FALSE(result.record.isExif);
}

TEST(ExifReaderSections, FrameHeaderGivesSizeColourAndProcess)
{
    // precision 8, height 0x0102, width 0x0304, 3 components
    const Bytes frame = Section(0xC2, Bytes{8, 0x01, 0x02, 0x03, 0x04, 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1});
    const ReadResult result = ReadAll(Join({kSoi, frame, kScan}));
    ASSERT_TRUE(result.ok) << result.error;
    // The frame stores the height before the width, high byte first. The four size bytes all
    // differ, so a swap of fields or of bytes would show: 0x0102 is 258 and 0x0304 is 772.
    EXPECT_EQ(result.record.height, 0x0102);
    EXPECT_EQ(result.record.width, 0x0304);
    EXPECT_EQ(result.record.isColor, 1);
    // The process is simply the marker byte of the frame section, here 0xC2.
    EXPECT_EQ(result.record.process, 0xC2);
}

TEST(ExifReaderSections, ShortFrameHeaderIsKeptButNotRead)
{
    // The two payload bytes end before the width, so the size stays 0 instead of being read past
    // the section. The walk still succeeds and the section stays in the list.
    const ReadResult result = ReadAll(Join({kSoi, Section(0xC0, Bytes{8, 0}), kScan}));
    EXPECT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.record.width, 0);
    EXPECT_EQ(result.types, (std::vector<int>{0xC0, 0xDA}));
}

// One stream and the outcome of walking it. The name becomes part of the test name, so it must be
// unique in the table and hold only letters and digits, as GoogleTest requires. A row that
// succeeds expects an empty error.
struct SectionCase {
    const char* name;
    Bytes bytes;
    int mode;
    bool ok;
    const char* error;
};

class ExifReaderWalk : public testing::TestWithParam<SectionCase> {};

TEST_P(ExifReaderWalk, EndsAsExpected)
{
    const SectionCase& c = GetParam();
    const ReadResult result = ReadAll(c.bytes, c.mode);
    EXPECT_EQ(result.ok, c.ok) << result.error;
    EXPECT_EQ(result.error, c.error);
}

// Makes the given number of tiny quantisation sections, a type the walk keeps, so each one uses up
// a slot. The payload is the running number, which makes the sections distinguishable; the walk
// does not look into it.
Bytes Kept(int count)
{
    Bytes out;
    for (int i = 0; i < count; ++i) {
        const Bytes section = Section(0xDB, Bytes{uint8_t(i)});
        out.insert(out.end(), section.begin(), section.end());
    }
    return out;
}

// The marker that follows brings an FF of its own, so the run is one longer than the count:
// Padding(5) gives six in a row, which is still accepted, and Padding(6) gives seven.
Bytes Padding(int count)
{
    return Bytes(size_t(count), 0xFF);
}

// The reader has 20 slots. Nineteen tables and the scan header just fit, while 20 tables leave
// none for the scan. A section length counts its own two bytes, so anything below 2 is invalid,
// and the length 0x0100 claims 256 bytes where three follow. The rows are built before main runs
// and use kSoi and kScan, so those constants must stay defined above the table.
const SectionCase kWalkCases[] = {
    {"NineteenSectionsReachTheScan", Join({kSoi, Kept(19), kScan}), ExifReader::kReadExif, true, ""},
    {"TwentySectionsAreTooMany", Join({kSoi, Kept(20), kScan}), ExifReader::kReadExif, false,
     "Too many sections in jpg file"},
    // The scan takes the last slot, so the image data has none left.
    {"ImageDataNeedsASlotOfItsOwn", Join({kSoi, Kept(19), kScan}), ExifReader::kReadImage, false,
     "Too many sections in jpg file"},
    {"SixPaddingBytesAreAccepted", Join({kSoi, Padding(5), kScan}), ExifReader::kReadExif, true, ""},
    {"SevenPaddingBytesAreTooMany", Join({kSoi, Padding(6), kScan}), ExifReader::kReadExif, false,
     "too many padding bytes"},
    {"EndOfImageBeforeAnyScan", Join({kSoi, Bytes{0xFF, 0xD9, 0x00, 0x02}}), ExifReader::kReadExif, false,
     "No image in jpeg!"},
    {"LengthBelowTwo", Join({kSoi, Bytes{0xFF, 0xDB, 0x00, 0x01}}), ExifReader::kReadExif, false, "invalid marker"},
    {"SectionLongerThanTheFile", Join({kSoi, Bytes{0xFF, 0xDB, 0x01, 0x00, 1, 2, 3}}), ExifReader::kReadExif, false,
     "Premature end of file?"},
    {"StreamEndsInsideTheLength", Join({kSoi, Bytes{0xFF, 0xDB, 0x01}}), ExifReader::kReadExif, false,
     "Premature end of file?"},
    {"StreamEndsBeforeAMarker", kSoi, ExifReader::kReadExif, false, "Premature end of file?"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ExifReaderWalk, testing::ValuesIn(kWalkCases),
                         [](const testing::TestParamInfo<SectionCase>& info) { return std::string(info.param.name); });

TEST(ExifReaderSections, OnlyTheFirstCommentIsTakenAndCleanedUp)
{
    const Bytes first = Section(0xFE, Bytes{'a', '\r', '\n', 'b', 0x01, '\t', 'c', 0xC3, '\r', 'x'});
    const Bytes second = Section(0xFE, Bytes{'z'});
    const ReadResult result = ReadAll(Join({kSoi, first, second, kScan}));
    ASSERT_TRUE(result.ok) << result.error;
    // A CR directly before LF vanishes and LF and tab stay. The control byte 0x01, the byte 0xC3
    // and the CR that stands alone each turn into a question mark.
    EXPECT_STREQ(result.record.comments, "a\nb?\tc??x");
    // The second comment is dropped from the list as well, not merely left out of the record.
    EXPECT_EQ(result.types, (std::vector<int>{0xFE, 0xDA}));
}

TEST(ExifReaderSections, CommentIsCutAtAThousandBytesOfSection)
{
    const ReadResult result = ReadAll(Join({kSoi, Section(0xFE, Bytes(3000, 'w')), kScan}));
    ASSERT_TRUE(result.ok);
    // The limit of 1000 covers the two length bytes of the section, which leaves 998 characters of
    // text.
    EXPECT_EQ(std::string(result.record.comments), std::string(998, 'w'));
}

TEST(ExifReaderSections, ImageModeKeepsTheScanDataAndRewritesTheFile)
{
    Tiff tiff(false);
    // Only the horizontal resolution is given, yet the header written below carries 300, or
    // 0x012C, for both axes.
    tiff.AddDirectory({tiff.Rational(0x011A, 300, 1)});
    const Bytes exif = ExifSection(tiff);
    const Bytes comment = Section(0xFE, Bytes{'h', 'i'});
    const Bytes quant = Section(0xDB, Bytes(65, 7));
    const Bytes jfif = Section(0xE0, Bytes{'J', 'F', 'I', 'F', 0, 1, 1, 1, 0, 72, 0, 72, 0, 0});
    Bytes file = Join({kSoi, jfif, quant, exif, comment, kScan});

    KvMemFile input(file.data(), int32_t(file.size()));
    ExifReader reader;
    // Both flags are needed: the image flag makes the walk store what follows the scan header, and
    // the EXIF flag fills in the resolution that the writer uses.
    ASSERT_TRUE(reader.ReadSections(&input, ExifReader::kReadExif | ExifReader::kReadImage)) << reader.LastError();
    // The file has six parts after the start marker, counting the scan header and its data
    // separately. The JFIF header is dropped, which leaves five, with the scan header at index 3
    // and the data at 4.
    ASSERT_EQ(reader.SectionCount(), 5);
    EXPECT_EQ(reader.SectionAt(4).type, ExifReader::kImageDataMarker);
    EXPECT_EQ(reader.SectionAt(4).size, 5u);  // 11 22 33 FF D9
    EXPECT_EQ(reader.FindSectionByType(0xDA), &reader.SectionAt(3));
    // A null result therefore does not prove that a type is absent; to reach the image data, take
    // the last section by index.
    EXPECT_EQ(reader.FindSectionByType(ExifReader::kImageDataMarker), nullptr);  // the last one is not searched

    KvMemFile output;
    ASSERT_TRUE(output.OpenGrowable());
    ASSERT_TRUE(reader.WriteSections(&output));
    const Bytes written(output.Buffer(), output.Buffer() + output.Size());
    // Sections in their order; the JFIF header read was dropped, and since neither APP0 nor
    // APP1 leads, the writer puts its own (300 dpi) in front.
    EXPECT_EQ(written, Join({kSoi, Bytes{0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0, 1, 1, 1, 1, 0x2C, 1, 0x2C, 0, 0},
                             quant, exif, comment, kScan}));

    // Everything except the EXIF and comment sections goes, including the scan data. The reader
    // can no longer write a whole file after this call.
    reader.KeepExifSections();
    ASSERT_EQ(reader.SectionCount(), 2);
    EXPECT_EQ(reader.SectionAt(0).type, 0xE1);
    EXPECT_EQ(reader.SectionAt(1).type, 0xFE);
    KvMemFile again;
    ASSERT_TRUE(again.OpenGrowable());
    EXPECT_FALSE(reader.WriteSections(&again));
    EXPECT_STREQ(reader.LastError(), "Can't write exif : didn't read all");
    // The refusal comes before the first byte is written, so the output is not left with half a
    // file.
    EXPECT_EQ(again.Size(), 0);
}

// --- EXIF block ---

struct ByteOrderCase {
    bool bigEndian;
    uint32_t unit;
    float factor;
};

class ExifByteOrder : public testing::TestWithParam<ByteOrderCase> {};

TEST_P(ExifByteOrder, ResolutionAndUnitFactor)
{
    const ByteOrderCase& c = GetParam();
    Tiff tiff(c.bigEndian);
    // The second rational is 600 / 2, so both axes must come out as 300. Reading the numerator
    // alone would pass for the first axis and fail for the second.
    tiff.AddDirectory({tiff.Ascii(0x010F, "Maker"), tiff.Rational(0x011A, 300, 1), tiff.Rational(0x011B, 600, 2),
                       tiff.Short(0x0128, c.unit)});
    const BlockResult result = ParseTiff(tiff);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_STREQ(result.record.cameraMake, "Maker");
    EXPECT_FLOAT_EQ(result.record.xResolution, 300.0f);
    EXPECT_FLOAT_EQ(result.record.yResolution, 300.0f);
    EXPECT_FLOAT_EQ(result.record.resolutionUnit, c.factor);
}

INSTANTIATE_TEST_SUITE_P(Orders, ExifByteOrder,
                         testing::Values(ByteOrderCase{false, 2, 1.0f}, ByteOrderCase{true, 2, 1.0f},
                                         ByteOrderCase{true, 3, 0.3937007874f}, ByteOrderCase{false, 4, 0.03937007874f},
                                         ByteOrderCase{false, 5, 0.00003937007874f},
                                         ByteOrderCase{true, 9, 0.0f}));

TEST(ExifBlock, TagTableFillsTheRecord)
{
    Tiff tiff(true);
    // The eight bytes in front name the character set and the spaces at the end are padding;
    // neither may reach the comment, which has to read just "word".
    const Bytes comment{'A', 'S', 'C', 'I', 'I', 0, 0, 0, 'w', 'o', 'r', 'd', ' ', ' ', ' '};
    // The third entry, index 2, points to the EXIF directory. Its offset is not known until that
    // directory has been added, so it starts as 0.
    const uint32_t ifd0 = tiff.AddDirectory({tiff.Ascii(0x0110, std::string(60, 'm')), tiff.Short(0x0112, 6),
                                             tiff.Raw(0x8769, LONG, 1, 0)});
    const uint32_t exifDir = tiff.AddDirectory({
        tiff.Undefined(0x9000, Bytes{'0', '2', '3', '0'}),
        tiff.Ascii(0x9003, "2024:01:02 03:04:05 extra"),
        tiff.Rational(0x829D, 28, 10),
        tiff.Rational(0x829A, 1, 250),
        tiff.Rational(0x9201, 7, 1),   // ignored: the exposure time is already set
        tiff.Rational(0x9202, 4, 1),   // ignored: the f-number is already set
        tiff.Rational(0x9205, 6, 1),   // likewise
        tiff.Short(0x8827, 2),         // below 50: times 200
        tiff.Short(0x9209, 0x19),
        tiff.Rational(0x920A, 50, 1),
        tiff.Short(0x9207, 5),
        tiff.Short(0x9208, 3),
        tiff.Short(0x8822, 2),
        tiff.Rational(0x9102, 4, 1),
        {0x9204, SRATIONAL, 1, [&] { Bytes b; tiff.Put32(b, uint32_t(-1)); tiff.Put32(b, 3); return b; }()},
        tiff.Undefined(0x9286, comment),
        tiff.Long(0xA002, 4000),
        tiff.Long(0xA003, 3000),
        tiff.Rational(0xA20E, 2000, 1),
        tiff.Short(0xA210, 2),
    });
    // Without this patch the pointer would stay 0, and the tags of the second directory would not
    // be reached through it.
    tiff.Patch32(Tiff::ValueField(ifd0, 2), exifDir);

    const BlockResult result = ParseTiff(tiff);
    ASSERT_TRUE(result.ok) << result.error;
    const ExifInfoRecord& r = result.record;
    // Sixty characters go in and 39 come out: text that is too long is cut, not rejected.
    EXPECT_EQ(std::string(r.cameraModel), std::string(39, 'm'));
    EXPECT_EQ(r.orientation, 6);
    EXPECT_STREQ(r.exifVersion, "0230");
    // The date is cut after its 19 characters, which removes the trailing " extra".
    EXPECT_STREQ(r.dateTime, "2024:01:02 03:04:05");
    EXPECT_FLOAT_EQ(r.apertureFNumber, 2.8f);
    EXPECT_FLOAT_EQ(r.exposureTime, 1.0f / 250);
    // The stored value 2 is below 50 and so is multiplied by 200, giving 400.
    EXPECT_EQ(r.isoEquivalent, 400);
    // The raw value 0x19 is reduced to a flag of 1 and not passed on.
    EXPECT_EQ(r.flashUsed, 1);
    EXPECT_FLOAT_EQ(r.focalLength, 50.0f);
    EXPECT_EQ(r.meteringMode, 5);
    EXPECT_EQ(r.lightSource, 3);
    EXPECT_EQ(r.exposureProgram, 2);
    EXPECT_EQ(r.compressionLevel, 4);
    // The numerator is stored as the 32-bit pattern of -1, so reading it as unsigned would give a
    // huge positive bias.
    EXPECT_FLOAT_EQ(r.exposureBias, -1.0f / 3);
    EXPECT_STREQ(r.comments, "word");
    // The width is the pixel count over the focal plane resolution, times the unit factor: 4000 *
    // 1 / 2000 = 2 inches.
    EXPECT_FLOAT_EQ(r.ccdWidth, 4000.0f * 1.0f / 2000.0f);
}

TEST(ExifBlock, ApexValuesFillEmptyExposureAndAperture)
{
    Tiff tiff(false);
    // The order of the entries matters. The APEX shutter speed comes first here and the explicit
    // time last, the reverse of the tag table test. Together the two tests show that the explicit
    // exposure time wins whichever comes first.
    tiff.AddDirectory({tiff.Rational(0x9201, 7, 1), tiff.Rational(0x9205, 4, 1), tiff.Rational(0x829A, 1, 60)});
    const BlockResult result = ParseTiff(tiff);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_FLOAT_EQ(result.record.apertureFNumber, 4.0f);     // 2^(4/2)
    EXPECT_FLOAT_EQ(result.record.exposureTime, 1.0f / 60);   // the explicit time still wins afterwards
}

TEST(ExifBlock, OrientationOutsideOneToEightIsZeroAndTheBlockStillCounts)
{
    Tiff tiff(false);
    tiff.AddDirectory({tiff.Short(0x0112, 9), tiff.Ascii(0x010F, "after")});
    const BlockResult result = ParseTiff(tiff);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.record.orientation, 0);
    // An error text does not mean failure here: the block still counts and the entries after the
    // bad one are read. Callers must go by the return value.
    EXPECT_EQ(result.error, "Undefined rotation value");
    EXPECT_STREQ(result.record.cameraMake, "after");
}

TEST(ExifBlock, ThumbnailDirectoryOverridesResolutionAndLocatesTheThumbnail)
{
    Tiff tiff(false);
    const uint32_t ifd0 = tiff.AddDirectory({tiff.Rational(0x011A, 72, 1), tiff.Rational(0x011B, 72, 1),
                                             tiff.Short(0x0128, 2)});
    const uint32_t ifd1 = tiff.AddDirectory({tiff.Rational(0x011A, 200, 1), tiff.Rational(0x011B, 150, 1),
                                             tiff.Long(0x0201, 0), tiff.Long(0x0202, 4)});
    const uint32_t thumbnail = uint32_t(tiff.bytes.size());
    tiff.bytes.insert(tiff.bytes.end(), {0xFF, 0xD8, 0xFF, 0xD9});
    // The link follows the entries of its directory, so the field is found with the entry count,
    // 3. The value field below takes an entry index instead: 2 is the thumbnail offset.
    tiff.Patch32(Tiff::LinkField(ifd0, 3), ifd1);
    tiff.Patch32(Tiff::ValueField(ifd1, 2), thumbnail);

    const Bytes section = ExifSection(tiff);
    std::vector<uint8_t> data(section.begin() + 2, section.end());
    ExifReader reader;
    // The buffer belongs to this test and not to ParseBlock, because the record points into it and
    // the bytes are read below. Its size equals the section length, as the two marker bytes are
    // already gone.
    ASSERT_TRUE(reader.ParseExifBlock(data.data() + 2, uint32_t(data.size()))) << reader.LastError();
    const ExifInfoRecord& r = reader.Record();
    // Both directories carry the resolution, and the one read later replaces the 72 of the first.
    EXPECT_FLOAT_EQ(r.xResolution, 200.0f);
    EXPECT_FLOAT_EQ(r.yResolution, 150.0f);
    ASSERT_EQ(r.thumbnailSize, 4u);
    // Offsets in the block count from the byte order mark. The pointer therefore skips the two
    // length bytes, then the six bytes of the Exif signature, then the offset itself.
    ASSERT_EQ(r.thumbnail, data.data() + 2 + 6 + thumbnail);
    EXPECT_EQ(r.thumbnail[1], 0xD8);
}

TEST(ExifBlock, FirstDirectoryOffsetBeyondEightParsesBothDirectories)
{
    Tiff tiff(false, 0);
    tiff.AddDirectory({tiff.Ascii(0x010F, "first")});
    const uint32_t second = tiff.AddDirectory({tiff.Ascii(0x0110, "second")});
    // Bytes 4 to 7 of the TIFF header hold the offset of the first directory. It now names the
    // second one, and nothing links to the directory at 8, yet both are expected to be read.
    tiff.Patch32(4, second);
    const BlockResult result = ParseTiff(tiff);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_STREQ(result.record.cameraMake, "first");
    EXPECT_STREQ(result.record.cameraModel, "second");
}

TEST(ExifBlock, BrokenBytesAtOffsetEightSpoilTheBlockEvenWithAnotherFirstOffset)
{
    Tiff tiff(false, 0);
    // The count is stored low byte first, so FF 7F is 0x7FFF. At 12 bytes an entry that needs
    // 393204 bytes, far more than the block has.
    tiff.bytes.insert(tiff.bytes.end(), {0xFF, 0x7F});  // claims 32767 entries
    tiff.bytes.resize(20, 0);
    const uint32_t real = tiff.AddDirectory({tiff.Ascii(0x010F, "real")});
    // The header now names a directory that is well formed, so the failure can only come from the
    // bytes at offset 8.
    tiff.Patch32(4, real);
    const BlockResult result = ParseTiff(tiff);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "Illegally sized directory");
}

TEST(ExifBlock, SixthNestedDirectoryFailsAndTheLevelsAboveKeepTheirValues)
{
    // Level n links level n + 1 through an EXIF-directory pointer; level 4 sets Make, level 5 Model.
    Tiff tiff(false);
    std::vector<uint32_t> levels;
    for (int level = 0; level < 6; ++level) {
        // The pointer is entry 0 on each level, so the loop below can patch it with the same index
        // everywhere.
        std::vector<Entry> entries{tiff.Raw(0x8769, LONG, 1, 0)};
        if (level == 4) entries.push_back(tiff.Ascii(0x010F, "level4"));
        if (level == 5) entries.push_back(tiff.Ascii(0x0110, "level5"));
        levels.push_back(tiff.AddDirectory(entries));
    }
    // The last level has nothing to point to and keeps its 0; the reader does not get that far.
    for (int level = 0; level < 5; ++level) tiff.Patch32(Tiff::ValueField(levels[level], 0), levels[level + 1]);

    const Bytes section = ExifSection(tiff);
    std::vector<uint8_t> data(section.begin() + 2, section.end());
    ExifReader reader;
    // Going too deep only ends that branch. The call still returns true, level 4 has delivered its
    // Make, and level 5, the sixth directory, is not read, so Model stays empty.
    EXPECT_TRUE(reader.ParseExifBlock(data.data() + 2, uint32_t(data.size())));
    EXPECT_STREQ(reader.LastError(), "Maximum directory nesting exceeded (corrupt exif header)");
    EXPECT_STREQ(reader.Record().cameraMake, "level4");
    EXPECT_STREQ(reader.Record().cameraModel, "");
}

TEST(ExifBlock, UserCommentForms)
{
    struct Case {
        Bytes value;
        const char* comment;
    };
    // A value that is just the five letters of the prefix gives an empty comment, while "AS" is
    // too short to be the prefix and is kept as text. Trailing spaces go with or without a prefix,
    // so a value of spaces alone ends up empty.
    const Case cases[] = {
        {{'A', 'S', 'C', 'I', 'I', 0, 0, 0, 'w', 'o', 'r', 'd', ' ', ' ', ' '}, "word"},
        {{'A', 'S', 'C', 'I', 'I', 0, 0, 0, 0, 0, 'x'}, ""},  // nothing starts within offsets 5..9
        {{'A', 'S', 'C', 'I', 'I'}, ""},
        {{'p', 'l', 'a', 'i', 'n', ' '}, "plain"},
        {{' ', ' ', ' '}, ""},
        {{'A', 'S'}, "AS"},
        {Bytes(300, 'c'), nullptr},
    };
    for (const Case& c : cases) {
        Tiff tiff(false);
        tiff.AddDirectory({tiff.Undefined(0x9286, c.value)});
        const BlockResult result = ParseTiff(tiff);
        ASSERT_TRUE(result.ok) << result.error;
        // The null entry stands for the long value, whose 300 characters are cut to 199.
        EXPECT_EQ(std::string(result.record.comments), c.comment ? std::string(c.comment) : std::string(199, 'c'));
    }
}

TEST(ExifBlock, ConvertValueByFormat)
{
    ExifReader reader;
    Tiff big(true);
    // ParseExifBlock sets the byte order; parse a minimal big-endian block first.
    big.AddDirectory({});
    Bytes section = ExifSection(big);
    std::vector<uint8_t> data(section.begin() + 2, section.end());
    ASSERT_TRUE(reader.ParseExifBlock(data.data() + 2, uint32_t(data.size())));

    const float single = 1.5f;
    const double twice = -2.25;
    uint8_t singleBytes[4];
    uint8_t twiceBytes[8];
    // The two floating-point values are copied in the byte order of the machine, although the
    // reader is set to big-endian. Formats 11 and 12 are thus expected back as stored, unlike the
    // integers, which follow the order of the block.
    std::memcpy(singleBytes, &single, 4);
    std::memcpy(twiceBytes, &twice, 8);
    // One pattern serves several formats. Its first two bytes are 0xFFFE, which is 65534 unsigned
    // and -2 signed; its first four are 0xFFFE0002, which is 4294836226 or -131070. The last four
    // are zero and act as the denominator in the division case.
    const uint8_t u[8] = {0xFF, 0xFE, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00};
    const uint8_t rational[8] = {0xFF, 0xFF, 0xFF, 0xFA, 0x00, 0x00, 0x00, 0x04};
    EXPECT_EQ(reader.ConvertValue(u, 1), 255.0);
    EXPECT_EQ(reader.ConvertValue(u, 6), -1.0);
    EXPECT_EQ(reader.ConvertValue(u, 3), 65534.0);
    EXPECT_EQ(reader.ConvertValue(u, 8), -2.0);
    EXPECT_EQ(reader.ConvertValue(u, 4), 4294836226.0);
    EXPECT_EQ(reader.ConvertValue(u, 9), -131070.0);
    // The numerator is the pattern of -6 and the denominator is 4. Format 5 is expected to give
    // -1.5 just like the signed format 10, so both read their parts as signed.
    EXPECT_EQ(reader.ConvertValue(rational, 5), -1.5);
    EXPECT_EQ(reader.ConvertValue(rational, 10), -1.5);
    EXPECT_EQ(reader.ConvertValue(u, 5), 0.0);  // denominator 0
    EXPECT_EQ(reader.ConvertValue(singleBytes, 11), 1.5);
    EXPECT_EQ(reader.ConvertValue(twiceBytes, 12), -2.25);
    // Formats 2 and 7 are text and raw bytes, which have no numeric value and give 0.
    EXPECT_EQ(reader.ConvertValue(u, 2), 0.0);
    EXPECT_EQ(reader.ConvertValue(u, 7), 0.0);
}

// --- hostile blocks ---

struct HostileCase {
    const char* name;
    Bytes section;  // a whole APP1 section
    // True means that the block as a whole counts. The error may still hold text then, because
    // faults such as a bad orientation or too deep nesting are noted without rejecting the block.
    bool ok;
    const char* error;
};

// Puts the signature in front of the given bytes and nothing else, so a row can break the TIFF
// header itself, which the Tiff helper would write correctly.
Bytes RawBlock(const Bytes& afterExif)
{
    Bytes payload{'E', 'x', 'i', 'f', 0, 0};
    payload.insert(payload.end(), afterExif.begin(), afterExif.end());
    return Section(0xE1, payload);
}

// The last argument is stored as the link to the next directory; 0 ends the chain. Rows can thus
// spoil either the entry or the link while the rest of the block stays valid.
Bytes OneEntry(bool big, const Entry& entry, uint32_t next = 0)
{
    Tiff tiff(big);
    tiff.AddDirectory({entry}, next);
    return ExifSection(tiff);
}

// A directory whose next-directory link points back at itself.
Bytes SelfLinked()
{
    Tiff tiff(false, 16);
    tiff.bytes.resize(16, 0);  // an empty directory at 8, the real one at 16
    const uint32_t dir = tiff.AddDirectory({tiff.Short(0x0112, 1)}, 16);
    // The link was written as a fixed 16 before the position was known. If the helper placed the
    // directory elsewhere, the block would no longer link to itself and the row would test
    // something else.
    EXPECT_EQ(dir, 16u);
    return ExifSection(tiff);
}

// Directories that link each other in a cycle through several pointers each: without a
// bound on the work this fans out exponentially within the nesting limit.
Bytes FanOut()
{
    Tiff tiff(false, 16);
    tiff.bytes.resize(16, 0);  // links must point beyond offset 8 to be followed
    std::vector<Entry> entries;
    // Each entry leads back to the same directory. Nesting alone allows five levels, so the fifth
    // would already mean 1000^4, or 10^12, visits; a separate limit on the number of directories
    // has to end the walk.
    for (int i = 0; i < 1000; ++i) entries.push_back(tiff.Raw(0x8769, LONG, 1, 16));
    const uint32_t dir = tiff.AddDirectory(entries, 16);
    EXPECT_EQ(dir, 16u);
    return ExifSection(tiff);
}

Bytes TinyEndOfBlockRational()
{
    // The only entry is a rational with no components at the very end of the block: its
    // inline field holds 4 bytes while a rational needs 8.
    Tiff tiff(false);
    tiff.AddDirectory({tiff.Raw(0x011A, RATIONAL, 0, 0x01020304)});
    // The value sits inside the entry, so the last four bytes are the link. With them gone the
    // block ends right after the value field, and reading a full rational there would run four
    // bytes past the end.
    tiff.bytes.erase(tiff.bytes.end() - 4, tiff.bytes.end());  // no room for a next link
    return ExifSection(tiff);
}

// Several rows aim at 32-bit overflow. An offset of 0xFFFFFFF8 plus 16 wraps to 8, and 0x40000000
// doubles of 8 bytes come to 2^33, which wraps to 0; both would look valid if the sum or product
// were not checked in a wider type. NoRoomForADirectory ends exactly at offset 8, so not even the
// entry count can be read.
const HostileCase kHostileCases[] = {
    {"NoExifSignature", Section(0xE1, Bytes{'E', 'x', 'i', 'f', 1, 0, 'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0}), false,
     "Incorrect Exif header"},
    {"SignatureOnly", RawBlock({}), false, "Invalid Exif alignment marker."},
    {"CutAfterSignature", Section(0xE1, Bytes{'E', 'x', 'i', 'f'}), false, "Incorrect Exif header"},
    {"UnknownByteOrder", RawBlock({'X', 'X', 0, 42, 0, 0, 0, 8}), false, "Invalid Exif alignment marker."},
    {"CutAfterByteOrder", RawBlock({'I', 'I'}), false, "Invalid Exif start (1)"},
    {"WrongMagic", RawBlock({'I', 'I', 43, 0, 8, 0, 0, 0}), false, "Invalid Exif start (1)"},
    {"NoRoomForADirectory", RawBlock({'I', 'I', 42, 0, 8, 0, 0, 0}), false, "Illegally sized directory"},
    {"EntryCountPastTheEnd", RawBlock({'M', 'M', 0, 42, 0, 0, 0, 8, 0xFF, 0xFF, 0, 0}), false,
     "Illegally sized directory"},
    {"FirstOffsetPastTheEnd", [] {
         Tiff t(false, 0x7FFFFFF0);
         // An empty directory is valid in itself, so the error comes from the first offset in the
         // header.
         t.AddDirectory({});
         return ExifSection(t);
     }(), false, "Illegally sized directory"},
    {"FormatCodeThirteen", OneEntry(false, {0x010F, 13, 1, {0, 0, 0, 0}}), false, "Illegal format code in EXIF dir"},
    {"ValueOffsetPastTheEnd", OneEntry(false, Tiff(false).Raw(0x010F, ASCII, 100, 0xFFFFFFF0)), false,
     "Illegal pointer offset value in EXIF."},
    {"ValueEndWrapsAround", OneEntry(true, Tiff(true).Raw(0x010F, ASCII, 16, 0xFFFFFFF8)), false,
     "Illegal pointer offset value in EXIF."},
    {"HugeCount", OneEntry(false, Tiff(false).Raw(0x9286, DOUBLE, 0x40000000, 8)), false,
     "Illegal pointer offset value in EXIF."},
    // 0x20000001 rationals are 8 bytes in 32-bit arithmetic.
    {"CountTimesSizeWrapsIn32Bits", OneEntry(false, Tiff(false).Raw(0x011A, RATIONAL, 0x20000001, 8)), false,
     "Illegal pointer offset value in EXIF."},
    {"SubdirectoryPastTheEnd", OneEntry(false, Tiff(false).Raw(0x8769, LONG, 1, 0x10000)), false,
     "Illegal subdirectory link"},
    {"NextLinkPastTheEnd", OneEntry(false, Tiff(false).Short(0x0112, 1), 0x7FFFFFFF), false,
     "Illegal subdirectory link"},
    {"SelfLinkedDirectoryEnds", SelfLinked(), true, "Maximum directory nesting exceeded (corrupt exif header)"},
    {"FanOutIsBounded", FanOut(), true, "Too many directories (corrupt exif header)"},
    {"RationalWithoutComponentsAtTheEnd", TinyEndOfBlockRational(), true, ""},
    {"DoubleOrientationFarOutOfRange", [] {
         Tiff t(false);
         Bytes value(8);
         // Converting a double that does not fit into an integer is undefined behaviour in C++, so
         // the range has to be checked before the conversion. Both integer tags get the value, and
         // the orientation accounts for the text.
         const double huge = 1e300;
         std::memcpy(value.data(), &huge, 8);
         t.AddDirectory({{0x0112, DOUBLE, 1, value}, {0x8827, DOUBLE, 1, value}});
         return ExifSection(t);
     }(), true, "Undefined rotation value"},
    {"ThumbnailPastTheEndIsIgnored", [] {
         Tiff t(false);
         // In 32 bits 20 + 0xFFFFFFF0 wraps to 4 and would seem to lie inside the block. The pair
         // is ignored without an error and the thumbnail stays null.
         t.AddDirectory({t.Long(0x0201, 20), t.Long(0x0202, 0xFFFFFFF0)});
         return ExifSection(t);
     }(), true, ""},
};

class ExifHostile : public testing::TestWithParam<HostileCase> {};

TEST_P(ExifHostile, FailsOrPassesCleanly)
{
    const HostileCase& c = GetParam();
    const BlockResult result = ParseBlock(c.section);
    EXPECT_EQ(result.ok, c.ok);
    EXPECT_EQ(result.error, c.error);
    // No row holds a usable thumbnail, so the pointer must stay null even where the block is
    // accepted.
    EXPECT_EQ(result.record.thumbnail, nullptr);

    // The same block inside a stream: the walk goes on, the flag tells the outcome.
    Bytes file = Join({kSoi, c.section, kScan});
    const ReadResult walk = ReadAll(file);
    EXPECT_TRUE(walk.ok);
    EXPECT_EQ(walk.record.isExif, c.ok);
}

INSTANTIATE_TEST_SUITE_P(Cases, ExifHostile, testing::ValuesIn(kHostileCases),
                         [](const testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });
