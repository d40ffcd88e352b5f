// EXIF, XMP and IPTC of JP2 files: the boxes the readers find them in (before or after the
// code stream, in the forms that editors write), boxes that are cut short, oversized or
// malformed passed over without costing the picture, and whole conversions from a JPEG to
// JP2 and on to JPEG and PNG read back by exiftool.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "batch/ConvertBatch.h"
#include "codecs/library/KvImageJ2K.h"
#include "image/KvFile.h"
#include "image/KvImage.h"
#include "image/Limits.h"
#include "support/TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kExifUuid[16] = {'J', 'p', 'g', 'T', 'i', 'f', 'f', 'E', 'x', 'i', 'f', '-', '>', 'J', 'P', '2'};
constexpr uint8_t kXmpUuid[16] = {0xBE, 0x7A, 0xCF, 0xCB, 0x97, 0xA9, 0x42, 0xE8,
                                  0x9C, 0x71, 0x99, 0x94, 0x91, 0xE3, 0xAF, 0xAC};
constexpr uint8_t kIptcUuid[16] = {0x33, 0xC7, 0xA4, 0xD2, 0xB8, 0x1D, 0x47, 0x23,
                                   0xA0, 0xBA, 0xF1, 0xA3, 0xE0, 0x97, 0xAD, 0x38};
constexpr uint8_t kPhotoshopUuid[16] = {0x2C, 0x4C, 0x01, 0x00, 0x85, 0x04, 0x40, 0xB9,
                                        0xA0, 0x3E, 0x56, 0x21, 0x48, 0xD6, 0xDF, 0xEB};

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The left operand is taken by value, so a chain of + keeps appending to a temporary and leaves
// named blocks such as kTiff unchanged.
Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Takes 64 bits so that a size_t can be passed directly, but only the low 32 bits are written,
// highest byte first: 0x100 gives 00 00 01 00.
Bytes Be32(uint64_t value)
{
    return {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
}

// The length counts the whole box, its own 4 bytes and the 4 of the type included, so type must be
// exactly four characters ("xml " needs its blank).
Bytes Box(const char* type, const Bytes& contents) { return Be32(8 + contents.size()) + Text(type) + contents; }

// The array reference accepts nothing but 16-byte names. With the 26 bytes of kTiff the contents
// are 16 + 26 = 42 and the box length is 50.
Bytes UuidBox(const uint8_t (&uuid)[16], const Bytes& contents) { return Box("uuid", Bytes(uuid, uuid + 16) + contents); }

// Big-endian TIFF structure, one directory: Orientation 6.
const Bytes kTiff = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, 6, 0, 0, 0, 0, 0, 0};
// Little-endian, Orientation 3.
const Bytes kOtherTiff = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0};
const Bytes kXmp = Text(
    "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
    "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description xmlns:dc='http://purl.org/dc/elements/1.1/'>"
    "<dc:title><rdf:Alt><rdf:li xml:lang='x-default'>Tower</rdf:li></rdf:Alt></dc:title></rdf:Description></rdf:RDF>"
    "</x:xmpmeta><?xpacket end='w'?>");
const Bytes kOtherXmp = Text("<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF/></x:xmpmeta>");
// City = Paris, one IPTC-IIM record.
const Bytes kIptc = {0x1C, 0x02, 0x5A, 0x00, 0x05, 'P', 'a', 'r', 'i', 's'};

// Gives the same pixels on each call, so a test can build the expected picture anew instead of
// keeping the source. The products stay below 256 (31 * 7 = 217, 23 * 9 = 207), so no channel
// wraps; the third one jumps at x = 16 to give a hard edge.
KvImage Picture()
{
    KvImage image(32, 24, 24, FORMAT_UNKNOWN);
    for (uint32_t y = 0; y < 24; ++y)
        for (uint32_t x = 0; x < 32; ++x)
            image.PutColor(int32_t(x), int32_t(y), RGBQUAD{uint8_t(x * 7), uint8_t(y * 9), uint8_t(x < 16 ? 30 : 220), 0});
    return image;
}

// A JP2 file of our writer, which leaves EXIF, XMP and IPTC to the batch: none of its own.
Bytes PlainJp2()
{
    KvImage image = Picture();
    Bytes bytes;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and works only in void
    // functions.
    EXPECT_TRUE(kvtest::EncodeToMemory(image, FORMAT_JP2, bytes));
    return bytes;
}

// Boxes appended after the code stream, as an editor adds them to a finished file.
Bytes After(const Bytes& boxes) { return PlainJp2() + boxes; }

// Boxes in front of the code stream box, where the batch's metadata library writes them.
Bytes Before(const Bytes& boxes)
{
    Bytes file = PlainJp2();
    const Bytes mark = Text("jp2c");
    // The search stops at the box type, but the box begins with the 4-byte length in front of it.
    // Without the step back, the new boxes would land between length and type and break the code
    // stream box.
    const auto at = std::search(file.begin(), file.end(), mark.begin(), mark.end()) - 4;
    file.insert(at, boxes.begin(), boxes.end());
    return file;
}

// Photoshop image resources holding IPTC-IIM (resource 0x0404, empty name).
Bytes PhotoshopResources(const Bytes& iptc)
{
    // The two zero bytes after the id are the empty name with its padding. The length gives the
    // data without the pad byte, which is added only for odd sizes; kIptc has 10 bytes and gets
    // none.
    return Text("8BIM") + Bytes{0x04, 0x04, 0, 0} + Be32(iptc.size()) + iptc + (iptc.size() % 2 ? Bytes{0} : Bytes{});
}

struct BoxCase {
    const char* name;
    // Plain function pointer, so the lambdas in the table capture nothing. The file is built when
    // the test runs, not when the table is, so a failed encode is reported inside that test.
    Bytes (*make)();
    Bytes exif;  // what the image is to keep; empty: nothing of that kind
    Bytes xmp;
    Bytes iptc;
    // 0 when no EXIF is to be kept; otherwise the value in the kept TIFF block.
    uint16_t orientation;
};

std::vector<BoxCase> BoxCases()
{
    // Some rows fix precedence: of two EXIF boxes the first wins (6, not 3), while an XMP uuid box
    // wins over an xml box even when it comes later in the file. The broken rows separate two
    // outcomes. A box with a usable length but bad contents is skipped and the next one still
    // counts, as with the 10-byte uuid box. A length of 4 cannot cover even the 8-byte head, so
    // nothing after it is found. Length 1 announces a 64-bit length, here 0x100 followed by 32
    // zero bits, far beyond the file.
    return {
        {"AfterCodeStream",
         [] { return After(UuidBox(kExifUuid, kTiff) + UuidBox(kIptcUuid, kIptc) + UuidBox(kXmpUuid, kXmp)); }, kTiff,
         kXmp, kIptc, 6},
        {"BeforeCodeStream",
         [] { return Before(UuidBox(kExifUuid, kTiff) + UuidBox(kIptcUuid, kIptc) + UuidBox(kXmpUuid, kXmp)); }, kTiff,
         kXmp, kIptc, 6},
        {"ExifWithJpegMark", [] { return After(UuidBox(kExifUuid, Text(std::string("Exif\0\0", 6)) + kTiff)); }, kTiff,
         {}, {}, 6},
        {"FirstExifCounts", [] { return Before(UuidBox(kExifUuid, kTiff)) + UuidBox(kExifUuid, kOtherTiff); }, kTiff, {},
         {}, 6},
        {"XmlBoxHoldingXmp", [] { return After(Box("xml ", kXmp)); }, {}, kXmp, {}, 0},
        {"XmlBoxOfOtherXml", [] { return After(Box("xml ", Text("<gml:FeatureCollection/>"))); }, {}, {}, {}, 0},
        {"XmpBoxBeforeXmlBox", [] { return After(Box("xml ", kOtherXmp) + UuidBox(kXmpUuid, kXmp)); }, {}, kXmp, {}, 0},
        {"IptcInPhotoshopResources", [] { return After(UuidBox(kPhotoshopUuid, PhotoshopResources(kIptc))); }, {}, {},
         kIptc, 0},
        // What is cut short, oversized or malformed is passed over; the boxes before it count.
        {"BoxRunsPastTheEnd",
         [] {
             Bytes file = After(UuidBox(kXmpUuid, kXmp) + UuidBox(kExifUuid, kTiff));
             // Cuts into the EXIF box only: 45 of its 50 bytes remain while its length still says
             // 50. The XMP box ahead of it stays whole.
             file.resize(file.size() - 5);
             return file;
         },
         {}, kXmp, {}, 0},
        {"LengthFarPastTheEnd",
         [] { return After(Be32(0x7FFFFF00) + Text("uuid") + Bytes(kExifUuid, kExifUuid + 16) + kTiff); }, {}, {}, {}, 0},
        {"ExtendedLengthPastTheEnd",
         [] { return After(Be32(1) + Text("uuid") + Be32(0x100) + Be32(0) + Bytes(kExifUuid, kExifUuid + 16) + kTiff); },
         {}, {}, {}, 0},
        {"LengthShorterThanTheHead",
         [] { return After(UuidBox(kIptcUuid, kIptc) + Be32(4) + Text("uuid") + UuidBox(kXmpUuid, kXmp)); }, {}, {},
         kIptc, 0},
        {"UuidBoxShorterThanItsName",
         [] { return After(Box("uuid", Bytes(kExifUuid, kExifUuid + 10)) + UuidBox(kXmpUuid, kXmp)); }, {}, kXmp, {}, 0},
        {"ExifThatIsNoTiff", [] { return After(UuidBox(kExifUuid, Text("not a TIFF structure at all"))); }, {}, {}, {}, 0},
        {"BoxRunningToTheEnd", [] { return After(Be32(0) + Text("uuid") + Bytes(kExifUuid, kExifUuid + 16) + kTiff); },
         {}, {}, {}, 0},
        {"ExifBeyondTheLimit",
         [] {
             Bytes block = kTiff;
             // The block still starts as a valid TIFF, so its size, one byte over the limit, is
             // the only reason to refuse it. The IPTC box behind it shows that reading goes on
             // after the refusal.
             block.resize(limits::kMetadataBytes + 1);
             return After(UuidBox(kExifUuid, block) + UuidBox(kIptcUuid, kIptc));
         },
         {}, {}, kIptc, 0},
    };
}

// GoogleTest finds this overload by the argument's type and prints the case name instead of a dump
// of the struct's bytes.
void PrintTo(const BoxCase& c, std::ostream* out) { *out << c.name; }

class Jp2MetadataBoxes : public ::testing::TestWithParam<BoxCase> {};

// Reads each file twice, by a full decode and by the codec's header step, and holds both to the
// same expectations, so the two paths cannot drift apart unnoticed.
TEST_P(Jp2MetadataBoxes, KeepsWhatTheFileHoldsWhole)
{
    const BoxCase& c = GetParam();
    const Bytes file = c.make();
    KvImage image;
    ASSERT_TRUE(kvtest::DecodeFromMemory(file, FORMAT_UNKNOWN, image)) << image.LastError();
    KvImage expected = Picture();
    // Picture() is compared unturned even where orientation is 6: the value is only recorded, and
    // applying it would have made the 32 x 24 picture 24 x 32.
    EXPECT_EQ(kvtest::Compare(kvtest::ToRgba(image), kvtest::ToRgba(expected)).pixels, 0u);
    const KvMetadata& kept = image.Metadata();
    EXPECT_EQ(kept.Exif(), c.exif);
    EXPECT_EQ(kept.Xmp(), c.xmp);
    EXPECT_EQ(kept.Iptc(), c.iptc);
    EXPECT_EQ(kept.orientation, c.orientation);
    EXPECT_FALSE(kept.orientationApplied);

    // The header step finds the same kinds and orientation without the pixels.
    Bytes copy = file;
    KvMemFile stream(copy.data(), static_cast<int32_t>(copy.size()));
    KvImageJ2K codec;
    CodecHeader found;
    ASSERT_TRUE(codec.ReadHeader(&stream, found));
    // One bit for each kind expected. A refused block must not be announced either:
    // ExifBeyondTheLimit expects the IPTC bit alone.
    const uint8_t kinds = (c.exif.empty() ? 0 : kMetadataExif) | (c.xmp.empty() ? 0 : kMetadataXmp) |
                          (c.iptc.empty() ? 0 : kMetadataIptc);
    EXPECT_EQ(found.metadata, kinds);
    EXPECT_EQ(found.orientation, c.orientation);
    // Shows that the header step got its answer without decoding the picture.
    EXPECT_FALSE(codec.HasPixels());
}

// The case names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Boxes, Jp2MetadataBoxes, ::testing::ValuesIn(BoxCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A bare code stream has no boxes: bytes after it that look like one are not metadata.
TEST(Jp2Metadata, ACodeStreamHasNone)
{
    KvImage source = Picture();
    Bytes stream;
    ASSERT_TRUE(kvtest::EncodeToMemory(source, FORMAT_JPC, stream));
    KvImage image;
    // The same box appended to a JP2 file is read, as the AfterCodeStream case shows; here only
    // the container is missing.
    ASSERT_TRUE(kvtest::DecodeFromMemory(stream + UuidBox(kXmpUuid, kXmp), FORMAT_UNKNOWN, image)) << image.LastError();
    EXPECT_TRUE(image.Metadata().Empty());
}

// --- whole conversions, read back by exiftool ---

class Jp2MetadataConversion : public ::testing::Test {
protected:
    // Leaves a tagged photo.jpg for the test body. A skip or a failed ASSERT in here keeps the
    // body from running at all.
    void SetUp() override
    {
        if (!kvtest::HaveTool("exiftool")) GTEST_SKIP() << "exiftool not installed";
        KvImage image = Picture();
        ASSERT_TRUE(image.Save(photo().c_str(), FORMAT_JPG)) << image.LastError();
        // The tags cover all three kinds: camera, date and position in EXIF, title and rights in
        // XMP, city in IPTC. ExpectCarried compares against these same literals, so the two must
        // change together.
        ASSERT_EQ(kvtest::Run("exiftool -q -overwrite_original -n -Make=Phonemaker -Model='Phone 9'"
                              " -DateTimeOriginal='2026:05:04 03:02:01'"
                              " -GPSLatitude=48.8583 -GPSLatitudeRef=N -GPSLongitude=2.2945 -GPSLongitudeRef=E"
                              " -XMP-dc:Title=Tower -XMP-dc:Rights='Ada Photographer' -IPTC:City=Paris " +
                              kvtest::Quote(photo())),
                  0);
    }

    std::string photo() const { return dir.File("photo.jpg"); }

    static void ExpectCarried(const std::string& path, bool iptc)
    {
        // Adds the path to each failure below, since one test checks several files through this
        // function.
        SCOPED_TRACE(path);
        const std::map<std::string, std::string> tags = kvtest::ExiftoolTags(path);
        // A missing tag becomes an empty string, so it shows up as a failed comparison instead of
        // an exception from at().
        const auto get = [&](const char* name) { return tags.count(name) ? tags.at(name) : std::string(); };
        EXPECT_EQ(get("Make"), "Phonemaker");
        EXPECT_EQ(get("Model"), "Phone 9");
        EXPECT_EQ(get("DateTimeOriginal"), "2026:05:04 03:02:01");
        // Only the leading digits count, 7 characters for 48.8583 and 6 for 2.2945, so further
        // decimals in the output do no harm.
        EXPECT_EQ(get("GPSLatitude").substr(0, 7), "48.8583");
        EXPECT_EQ(get("GPSLongitude").substr(0, 6), "2.2945");
        EXPECT_EQ(get("Title"), "Tower");
        EXPECT_EQ(get("Rights"), "Ada Photographer");
        if (iptc) {
            EXPECT_EQ(get("City"), "Paris");
        }
    }

    // The JP2 on to JPEG and PNG (PNG has no place for IPTC).
    static void ExpectSecondGenerationCarries(const std::string& jp2)
    {
        const std::vector<std::string> items = {"JPG", "PNG"};
        EntryOptions options;
        options.verify = true;
        for (const EntryOutcome& outcome : ConvertEntry(jp2, items, options)) {
            // A failed ASSERT leaves only this helper, not the calling test; the outputs after it
            // are then not checked.
            ASSERT_EQ(outcome.result, EntryResult::Converted) << outcome.output << ": " << outcome.text;
            // The output's ending decides whether City is expected, and the comparison is
            // case-sensitive: it has to be JPG in capitals.
            ExpectCarried(outcome.output, outcome.output.ends_with("JPG"));
        }
    }

    // GoogleTest builds a new fixture object for each test, so each has its own directory and
    // photo.
    kvtest::TempDir dir;
};

TEST_F(Jp2MetadataConversion, AJpegThroughJp2KeepsItsMetadata)
{
    const std::vector<std::string> items = {"JP2"};
    const std::vector<EntryOutcome> first = ConvertEntry(photo(), items);
    // Must be an ASSERT: the lines below index first[0].
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(first[0].result, EntryResult::Converted) << first[0].text;
    ExpectCarried(first[0].output, true);
    ExpectSecondGenerationCarries(first[0].output);
}

// Here exiftool, not the batch, puts the tags into a JP2 that had none, so the reading side is
// tested on boxes from another writer.
TEST_F(Jp2MetadataConversion, AJp2TaggedByExiftoolKeepsItsMetadata)
{
    const std::string jp2 = dir.File("tagged.jp2");
    ASSERT_TRUE(kvtest::WriteFile(jp2, PlainJp2()));
    ASSERT_EQ(kvtest::Run("exiftool -q -overwrite_original -tagsfromfile " + kvtest::Quote(photo()) + " " +
                          kvtest::Quote(jp2)),
              0);
    // Confirms that the tags arrived in the JP2 before converting it, so a later failure points to
    // the conversion.
    ExpectCarried(jp2, true);
    ExpectSecondGenerationCarries(jp2);
}

}  // namespace
