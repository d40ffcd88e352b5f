// Photos written upright with their metadata carried: the orientation step on every picture
// kind, the EXIF and XMP edits, and whole conversions checked by independent metadata tools
// (exiftool, exiv2) and against the corpus's upright references.
#include <exiv2/exiv2.hpp>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <span>
#include <sstream>

#include "batch/ConvertBatch.h"
#include "batch/Upright.h"
#include "batch/metadata/OutputMetadata.h"
#include "image/ImageFormat.h"
#include "image/KvImage.h"
#include "support/TestSupport.h"

namespace {

using kvtest::Rgba;

// A storage position counted from the top left: column first, row second. StoredAt fills it by
// braces in that order.
struct Point {
    uint32_t x, y;
};

// Where the pixel a viewer shows at (x, y) is stored, in a w x h picture with orientation.
Point StoredAt(uint16_t orientation, uint32_t w, uint32_t h, uint32_t x, uint32_t y)
{
    // w and h are the stored sides, while x and y run over the shown picture, whose sides are
    // exchanged for 5 to 8. For orientation 6 on 5 x 3 stored pixels the shown picture is 3 x 5:
    // its corner (0, 0) comes from {0, 2}, the bottom of the first column, and its last pixel (2,
    // 4) from {4, 0}. The arithmetic is unsigned, so an x or y outside the shown picture wraps to
    // a huge index.
    switch (orientation) {
    case 2: return {w - 1 - x, y};
    case 3: return {w - 1 - x, h - 1 - y};
    case 4: return {x, h - 1 - y};
    case 5: return {y, x};
    case 6: return {y, h - 1 - x};
    case 7: return {w - 1 - y, h - 1 - x};
    case 8: return {w - 1 - y, x};
    // 1 and any value outside 2 to 8 leave the picture as it is, which agrees with Oriented
    // exchanging sides for 5 to 8 alone.
    default: return {x, y};
    }
}

const uint8_t* Shown(const Rgba& source, uint16_t orientation, uint32_t x, uint32_t y)
{
    const Point at = StoredAt(orientation, source.width, source.height, x, y);
    return source.At(at.x, at.y);
}

// Builds the expected picture by asking, for each shown pixel, where it is stored. Going from
// output to source fills each output pixel exactly once, and nothing of the code under test is
// used on the way.
Rgba Oriented(const Rgba& source, uint16_t orientation)
{
    Rgba out;
    // These four orientations exchange rows and columns, so 5 x 3 becomes 3 x 5; 2, 3 and 4 keep
    // the sides.
    const bool swaps = orientation >= 5 && orientation <= 8;
    out.width = swaps ? source.height : source.width;
    out.height = swaps ? source.width : source.height;
    // Four bytes a pixel. The cast comes first so that the product is formed in size_t and not in
    // 32 bits.
    out.pixels.resize(size_t{out.width} * out.height * 4);
    for (uint32_t y = 0; y < out.height; ++y)
        for (uint32_t x = 0; x < out.width; ++x)
            std::memcpy(&out.pixels[(size_t{y} * out.width + x) * 4], Shown(source, orientation, x, y), 4);
    return out;
}

// A picture no turn or mirror maps onto itself: every pixel its own colour.
void FillDistinct(KvImage& image)
{
    for (uint32_t row = 0; row < image.Height(); ++row) {
        uint8_t* pixel = image.RowPointer(row);
        for (uint32_t x = 0; x < image.Width(); ++x, pixel += 3) {
            // Needs a 24-bit picture, as the pointer advances three bytes a pixel. The first two
            // bytes alone tell pixels apart: x * 40 modulo 256 first repeats at x = 32 and row *
            // 70 at row 128, so a picture larger than 32 x 128 would have colours that recur.
            pixel[0] = static_cast<uint8_t>(x * 40);
            pixel[1] = static_cast<uint8_t>(row * 70);
            pixel[2] = static_cast<uint8_t>(x * 13 + row * 5);
        }
    }
}

// Each orientation is run twice, on 24-bit colour with an alpha plane and on a 16-bit two-channel
// picture, and both results are held against the positions StoredAt gives.
TEST(TurnUpright, EveryOrientationOfColourAlphaAndDeepPictures)
{
    for (uint16_t orientation = 1; orientation <= 8; ++orientation) {
        SCOPED_TRACE(orientation);
        // Unequal sides make an exchange of width and height visible; a square picture would hide
        // it.
        KvImage image(5, 3, 24, FORMAT_BMP);
        FillDistinct(image);
        ASSERT_TRUE(image.CreateAlpha());
        // One alpha value for each of the 5 * 3 pixels, all different: the last is 14 * 17 = 238,
        // which still fits a byte. A plane that was not turned along with the colours would show.
        for (uint32_t i = 0; i < 15; ++i) image.AlphaPlane()[i] = static_cast<uint8_t>(i * 17);
        // Taken before the turn, because TurnUpright changes the image in place.
        const Rgba stored = kvtest::ToRgba(image);
        ASSERT_TRUE(TurnUpright(image, orientation));
        const Rgba shown = kvtest::ToRgba(image);
        const Rgba expected = Oriented(stored, orientation);
        // With the width right, the equal pixel vectors of the next check also settle the height.
        EXPECT_EQ(shown.width, expected.width);
        EXPECT_EQ(shown.pixels, expected.pixels);

        KvImage deep(FORMAT_PNG);
        ASSERT_NE(deep.CreateDeep(5, 3, 2, FORMAT_PNG), nullptr);
        // 30 samples are 5 * 3 pixels of two channels. The largest, 29007, fits 16 bits, and the
        // steps of 1000 would not survive a detour through 8-bit samples.
        for (uint32_t i = 0; i < 30; ++i) deep.DeepSamples()[i] = static_cast<uint16_t>(i * 1000 + 7);
        std::vector<uint16_t> before(deep.DeepSamples(), deep.DeepSamples() + 30);
        ASSERT_TRUE(TurnUpright(deep, orientation));
        // The turn must not bring the picture down to 8 bits; the DeepRow reads below rely on
        // this.
        ASSERT_TRUE(deep.IsDeep());
        ASSERT_EQ(deep.Width(), expected.width);
        ASSERT_EQ(deep.Height(), expected.height);
        for (uint32_t y = 0; y < deep.Height(); ++y)
            for (uint32_t x = 0; x < deep.Width(); ++x) {
                // The sides passed are the stored 5 and 3, not deep.Width() and deep.Height(),
                // which are already exchanged for 5 to 8.
                const Point at = StoredAt(orientation, 5, 3, x, y);
                // The index into the samples kept from before: at orientation 6 the shown (0, 0)
                // is stored at (0, 2), so channel 0 is sample (2 * 5 + 0) * 2 = 20, with the value
                // 20007.
                for (uint32_t c = 0; c < 2; ++c)
                    EXPECT_EQ(deep.DeepRow(y)[x * 2 + c], before[(at.y * 5 + at.x) * 2 + c]) << x << "," << y;
            }
        // Inverting twice must lead back: the quarter turns 6 and 8 undo each other, and the
        // mirrors and the half turn undo themselves.
        EXPECT_EQ(InverseOrientation(InverseOrientation(orientation)), orientation);
    }
}

// An EXIF block with what cameras write: orientation, dimensions, a camera, a date, a
// location and a thumbnail.
std::vector<uint8_t> CameraExif(uint16_t orientation, uint32_t width, uint32_t height)
{
    // The block is put together by exiv2 and not by the code under test, so a shared misreading of
    // the EXIF layout cannot cancel out.
    Exiv2::ExifData exif;
    exif["Exif.Image.Make"] = "Kolvex Optics";
    exif["Exif.Image.Model"] = "K-1";
    // The uint16_t makes exiv2 store a SHORT, the type EXIF prescribes for this tag; the
    // dimensions below go in as LONG.
    exif["Exif.Image.Orientation"] = orientation;
    exif["Exif.Image.Copyright"] = "Test Photographer";
    exif["Exif.Photo.DateTimeOriginal"] = "2026:05:04 03:02:01";
    exif["Exif.Photo.PixelXDimension"] = width;
    exif["Exif.Photo.PixelYDimension"] = height;
    exif["Exif.GPSInfo.GPSVersionID"] = "2 3 0 0";
    exif["Exif.GPSInfo.GPSLatitudeRef"] = "N";
    // Degrees, minutes and seconds as fractions: 51 minutes 30 seconds are the 51.5 minutes of the
    // XMP packet in the next test, so both blocks name the same place.
    exif["Exif.GPSInfo.GPSLatitude"] = "48/1 51/1 30/1";
    const uint8_t thumbnail[] = {0xFF, 0xD8, 0xFF, 0xD9};
    // Must come before encode, which writes out what exif holds at that moment. The tests ask
    // whether the thumbnail is there and do not decode it.
    Exiv2::ExifThumb(exif).setJpegThumbnail(thumbnail, sizeof thumbnail);
    Exiv2::Blob blob;
    Exiv2::ExifParser::encode(blob, Exiv2::littleEndian, exif);
    return std::vector<uint8_t>(blob.begin(), blob.end());
}

Exiv2::ExifData Parse(const std::vector<uint8_t>& block)
{
    Exiv2::ExifData exif;
    Exiv2::ExifParser::decode(exif, block.data(), static_cast<uint32_t>(block.size()));
    return exif;
}

// findKey gives end() for a tag that is absent, which is the whole test.
bool Has(const Exiv2::ExifData& exif, const char* key) { return exif.findKey(Exiv2::ExifKey(key)) != exif.end(); }
// The key must be present: the iterator is dereferenced as it comes. Use Has first where a tag may
// be missing.
long Number(const Exiv2::ExifData& exif, const char* key) { return exif.findKey(Exiv2::ExifKey(key))->toLong(); }

// One source record goes through every choice of options. It is used again after each edit, so an
// edit that changed the source instead of a copy would upset the checks further down.
TEST(MetadataForOutput, EditsFollowWhatWasDoneAndAsked)
{
    // Holds a location, an orientation and a camera name, so that each edit has something to
    // change and something to leave alone.
    const std::string xmpPacket =
        "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
        "<rdf:Description rdf:about='' xmlns:exif='http://ns.adobe.com/exif/1.0/' xmlns:tiff='http://ns.adobe.com/tiff/1.0/'"
        " exif:GPSLatitude='48,51.5N' tiff:Orientation='6' tiff:Make='Kolvex Optics'/></rdf:RDF></x:xmpmeta>";
    KvImage image(FORMAT_JPG);
    // Stored as 600 x 400 with orientation 6, so upright means 400 x 600.
    const std::vector<uint8_t> exif = CameraExif(6, 600, 400);
    ASSERT_TRUE(image.SetMetadataBlob(KvMetadata::kExif, exif.data(), exif.size()));
    ASSERT_TRUE(image.SetMetadataBlob(KvMetadata::kXmp, reinterpret_cast<const uint8_t*>(xmpPacket.data()), xmpPacket.size()));
    const uint8_t iptc[] = {0x1C, 0x02, 0x74, 0x00, 0x02, 'K', 'v'};
    ASSERT_TRUE(image.SetMetadataBlob(KvMetadata::kIptc, iptc, sizeof iptc));
    // Fetched after all three blobs are set, so that it carries EXIF, XMP and IPTC together.
    const auto source = image.MetadataRecord();

    // Turned upright: orientation 1, the dimensions exchanged, no thumbnail; the rest kept.
    {
        // The braces give what to strip, whether the pixels were turned, and the width and height
        // of the picture as it goes out.
        const auto out = MetadataForOutput(source, {MetadataStrip::kNone, true, 400, 600});
        ASSERT_TRUE(out);
        const Exiv2::ExifData edited = Parse(out->Exif());
        EXPECT_EQ(Number(edited, "Exif.Image.Orientation"), 1);
        EXPECT_EQ(Number(edited, "Exif.Photo.PixelXDimension"), 400);
        EXPECT_EQ(Number(edited, "Exif.Photo.PixelYDimension"), 600);
        // This tag points to the embedded thumbnail. The thumbnail still shows the stored picture,
        // so beside turned pixels it would lie on its side.
        EXPECT_FALSE(Has(edited, "Exif.Thumbnail.JPEGInterchangeFormat"));
        EXPECT_TRUE(Has(edited, "Exif.GPSInfo.GPSLatitude"));
        EXPECT_EQ(edited.findKey(Exiv2::ExifKey("Exif.Image.Copyright"))->toString(), "Test Photographer");
        const std::string xmp(out->Xmp().begin(), out->Xmp().end());
        // The packet went in with single quotes and is looked for with double ones, as it is
        // written anew on the way. The match depends on that quoting, hence the packet in the
        // failure message.
        EXPECT_NE(xmp.find("Orientation=\"1\""), std::string::npos) << xmp;
        EXPECT_NE(xmp.find("GPSLatitude"), std::string::npos);
        EXPECT_EQ(out->Iptc(), source->Iptc());
    }
    // Kept as stored: the very record, thumbnail and orientation included.
    EXPECT_EQ(MetadataForOutput(source, {MetadataStrip::kNone, false, 600, 400}), source);
    // Location left out of EXIF and XMP, nothing else.
    {
        const auto out = MetadataForOutput(source, {MetadataStrip::kGps, false, 600, 400});
        ASSERT_TRUE(out);
        const Exiv2::ExifData edited = Parse(out->Exif());
        EXPECT_FALSE(Has(edited, "Exif.GPSInfo.GPSLatitude"));
        // The main directory's pointer to the GPS directory has to go as well, or it would lead to
        // entries that are no longer there.
        EXPECT_FALSE(Has(edited, "Exif.Image.GPSTag"));
        EXPECT_EQ(Number(edited, "Exif.Image.Orientation"), 6);
        EXPECT_TRUE(Has(edited, "Exif.Thumbnail.JPEGInterchangeFormat"));
        const std::string xmp(out->Xmp().begin(), out->Xmp().end());
        // Searches for the bare letters GPS, so any other location property left in the packet
        // would fail too, not just the latitude.
        EXPECT_EQ(xmp.find("GPS"), std::string::npos) << xmp;
        EXPECT_NE(xmp.find("Kolvex Optics"), std::string::npos);
    }
    // Stripping everything gives a null record rather than an empty one, even when a turn would
    // have called for edits.
    EXPECT_EQ(MetadataForOutput(source, {MetadataStrip::kAll, true, 400, 600}), nullptr);

    // A block that does not parse is not vouched for once location or orientation is at stake.
    KvImage broken(FORMAT_JPG);
    const uint8_t junk[] = {'I', 'I', 42, 0, 0xFF, 0xFF, 0xFF, 0x7F, 1, 2, 3};
    ASSERT_TRUE(broken.SetMetadataBlob(KvMetadata::kExif, junk, sizeof junk));
    // The location cannot be found in a block that does not parse, so it cannot be taken out
    // either: the record comes back, but its EXIF is empty.
    const auto cleaned = MetadataForOutput(broken.MetadataRecord(), {MetadataStrip::kGps, false, 1, 1});
    ASSERT_TRUE(cleaned);
    EXPECT_TRUE(cleaned->Exif().empty());

    // An orientation entry without a value, and one out of range: neither throws nor goes out
    // as it was.
    for (const uint8_t count : {uint8_t{0}, uint8_t{1}}) {
        SCOPED_TRACE(int{count});
        const uint8_t odd[] = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, count, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0};
        KvImage image(FORMAT_JPG);
        ASSERT_TRUE(image.SetMetadataBlob(KvMetadata::kExif, odd, sizeof odd));
        // Both ways are tried because the odd orientation must not go out even when the pixels
        // were not turned.
        for (const bool upright : {false, true}) {
            const auto out = MetadataForOutput(image.MetadataRecord(), {MetadataStrip::kNone, upright, 2, 2});
            ASSERT_TRUE(out);
            // Dropping the block altogether is an accepted outcome for either count.
            if (out->Exif().empty()) continue;
            const Exiv2::ExifData edited = Parse(out->Exif());
            // With a count of 0 it is enough that nothing threw, as the tag may have no value to
            // read. With a count of 1 the out-of-range value must have become 1.
            if (count == 1) {
                EXPECT_EQ(Number(edited, "Exif.Image.Orientation"), 1);
            }
        }
    }
}

// --- whole conversions, read back by independent tools ---

struct ToolTags {
    std::map<std::string, std::string> tags;  // exiftool -s -n: name to value
    bool Has(const std::string& name) const { return tags.count(name) != 0; }
    // Gives an empty string for an absent tag, so a comparison fails with a readable message where
    // at() would throw.
    std::string Get(const std::string& name) const { return Has(name) ? tags.at(name) : std::string(); }
    // rfind with position 0 can match at the start of the name alone, so this counts names that
    // begin with GPS and not those that merely contain it.
    bool HasLocation() const
    {
        for (const auto& [name, value] : tags)
            if (name.rfind("GPS", 0) == 0) return true;
        return false;
    }
};

ToolTags ExiftoolTags(const std::string& path) { return ToolTags{kvtest::ExiftoolTags(path)}; }

// A 400 x 600 portrait as a phone stores it: the sensor's landscape rows, EXIF orientation 6,
// camera, date, copyright, location and a thumbnail in EXIF, XMP and IPTC.
class PhoneJpeg : public ::testing::Test {
protected:
    // The order matters: the file is saved, decoded for the reference pixels, and only then tagged
    // by exiftool. A skip or a failed ASSERT here also keeps the test body from running.
    void SetUp() override
    {
        if (!kvtest::HaveTool("exiftool")) GTEST_SKIP() << "exiftool not installed";
        KvImage upright = kvtest::BlockPortrait();
        KvImage stored(upright);
        // The 400 x 600 portrait becomes 600 x 400 rows. Orientation 6 tells a viewer to turn them
        // clockwise, which undoes this step.
        ASSERT_TRUE(stored.RotateCounterClockwise());
        ASSERT_TRUE(stored.Save(source().c_str(), FORMAT_JPG)) << stored.LastError();
        // The picture as the source decodes, turned as its tag will say.
        KvImage decoded;
        ASSERT_TRUE(decoded.Load(source().c_str(), FORMAT_JPG));
        // The reference comes from the decoded JPEG and not from the drawn picture, so the loss of
        // this first compression does not count against the conversions.
        storedPixels = kvtest::ToRgba(decoded);
        expected = Oriented(storedPixels, 6);
        const std::string thumb = dir.File("thumb.jpg");
        ASSERT_TRUE(stored.Save(thumb.c_str(), FORMAT_JPG));
        // With -n exiftool takes the 6 as a number, not as a description. The thumbnail is read
        // from a file of its own, and the location is written to both EXIF and XMP, so a strip
        // must reach both.
        ASSERT_EQ(kvtest::Run("exiftool -q -overwrite_original -n -EXIF:Orientation=6 -Make=Phonemaker -Model='Phone 9'"
                              " -DateTimeOriginal='2026:05:04 03:02:01' -EXIF:Copyright='Ada Photographer'"
                              " -ExifImageWidth=600 -ExifImageHeight=400"
                              " -GPSLatitude=48.8583 -GPSLatitudeRef=N -GPSLongitude=2.2945 -GPSLongitudeRef=E"
                              " -XMP-dc:Rights='Ada Photographer' -XMP-dc:Title='Tower' -XMP-exif:GPSLatitude=48.8583"
                              " -IPTC:CopyrightNotice='Ada Photographer' -IPTC:City=Paris"
                              " '-ThumbnailImage<=" + thumb + "' " + kvtest::Quote(source())),
                  0);
    }

    std::string source() const { return dir.File("phone.jpg"); }

    // A single ConvertEntry call handles all five targets; the outcomes carry the paths the tests
    // go on to read.
    std::vector<EntryOutcome> Convert(const EntryOptions& options)
    {
        const std::vector<std::string> items = {"PNG", "TIF", "JPG", "BMP", "JP2"};
        return ConvertEntry(source(), items, options);
    }

    kvtest::TempDir dir;
    Rgba storedPixels;
    Rgba expected;
};

// Lossless targets within 1; lossy ones within JPEG's error on flat blocks, on all but the
// pixels next to block edges.
void ExpectShows(const std::string& path, const Rgba& expected, bool lossy)
{
    // Loaded as FORMAT_UNKNOWN, so the format has to be recognised from the file. The ASSERTs
    // leave this helper and not the calling test, which goes on with its next output.
    KvImage image;
    ASSERT_TRUE(image.Load(path.c_str(), FORMAT_UNKNOWN)) << path << ": " << image.LastError();
    const Rgba shown = kvtest::ToRgba(image);
    ASSERT_EQ(shown.width, expected.width) << path;
    ASSERT_EQ(shown.height, expected.height) << path;
    const kvtest::Difference difference = kvtest::Compare(shown, expected, lossy ? 48 : 1);
    // The vector's size over 4 is the pixel count, and a twentieth of it may differ: 12000 of the
    // 240000 pixels in 400 x 600. Lossless targets get no such allowance.
    EXPECT_LE(difference.pixels, lossy ? expected.pixels.size() / 4 / 20 : 0u) << path << ": " << kvtest::Describe(difference);
}

TEST_F(PhoneJpeg, EveryTargetIsUprightAndCarriesTheMetadataItCanHold)
{
    const std::vector<EntryOutcome> outcomes = Convert({});
    ASSERT_EQ(outcomes.size(), 5u);
    for (const EntryOutcome& outcome : outcomes) {
        SCOPED_TRACE(outcome.output);
        ASSERT_EQ(outcome.result, EntryResult::Converted) << outcome.text;
        EXPECT_EQ(outcome.reduced, "");
        // All five target names have three letters, so the last three characters of the path name
        // the format.
        const std::string ext = outcome.output.substr(outcome.output.size() - 3);
        ExpectShows(outcome.output, expected, ext == "JPG" || ext == "TIF");
        // For BMP the picture alone is checked.
        if (ext == "BMP") continue;
        const ToolTags tags = ExiftoolTags(outcome.output);
        EXPECT_EQ(tags.Get("DateTimeOriginal"), "2026:05:04 03:02:01");
        EXPECT_EQ(tags.Get("Make"), "Phonemaker");
        EXPECT_EQ(tags.Get("Model"), "Phone 9");
        EXPECT_EQ(tags.Get("Copyright"), "Ada Photographer");
        EXPECT_EQ(tags.Get("Rights"), "Ada Photographer");
        EXPECT_EQ(tags.Get("Title"), "Tower");
        EXPECT_NE(tags.Get("GPSLatitude").substr(0, 7), "");
        // The seven characters of 48.8583; the stored fractions may print further digits. substr
        // on an empty string at position 0 does not throw, so an absent tag fails here as a
        // mismatch.
        EXPECT_EQ(tags.Get("GPSLatitude").substr(0, 7), "48.8583");
        EXPECT_EQ(tags.Get("Orientation"), "1");
        // An output without this tag passes. One that has it must state the upright width, 400,
        // and not the 600 of the source.
        EXPECT_EQ(tags.Get("ExifImageWidth").empty() ? "400" : tags.Get("ExifImageWidth"), "400");
        EXPECT_FALSE(tags.Has("ThumbnailImage")) << "the thumbnail shows the stored picture, on its side";
        // PNG has no IPTC chunk.
        if (ext != "PNG") {
            EXPECT_EQ(tags.Get("CopyrightNotice"), "Ada Photographer");
            EXPECT_EQ(tags.Get("City"), "Paris");
        }
    }
}

TEST_F(PhoneJpeg, StripGpsLeavesOutTheLocationOnlyAndStripAllEverything)
{
    EntryOptions options;
    options.strip = MetadataStrip::kGps;
    for (const EntryOutcome& outcome : Convert(options)) {
        SCOPED_TRACE(outcome.output);
        ASSERT_EQ(outcome.result, EntryResult::Converted) << outcome.text;
        if (outcome.output.ends_with("BMP")) continue;
        const ToolTags tags = ExiftoolTags(outcome.output);
        // Covers the EXIF and the XMP location at once, as exiftool lists both under names that
        // begin with GPS. Make and Rights below show that the two blocks themselves survived.
        EXPECT_FALSE(tags.HasLocation());
        EXPECT_EQ(tags.Get("Make"), "Phonemaker");
        EXPECT_EQ(tags.Get("Rights"), "Ada Photographer");
    }
    options.strip = MetadataStrip::kAll;
    for (const EntryOutcome& outcome : Convert(options)) {
        SCOPED_TRACE(outcome.output);
        ASSERT_EQ(outcome.result, EntryResult::Converted) << outcome.text;
        const ToolTags tags = ExiftoolTags(outcome.output);
        // The names come from EXIF, XMP and IPTC. XMPToolkit would betray a packet left behind
        // with nothing else in it.
        for (const char* name : {"Make", "DateTimeOriginal", "Rights", "CopyrightNotice", "Copyright", "XMPToolkit"})
            EXPECT_FALSE(tags.Has(name)) << name;
        EXPECT_FALSE(tags.HasLocation());
        // The orientation still steers the turn although it is not written: the pixels must be
        // upright without any tag.
        ExpectShows(outcome.output, expected, outcome.output.ends_with("JPG") || outcome.output.ends_with("TIF"));
    }
}

TEST_F(PhoneJpeg, KeepOrientationWritesTheStoredPixelsAndTheTag)
{
    EntryOptions options;
    options.keepOrientation = true;
    for (const EntryOutcome& outcome : Convert(options)) {
        SCOPED_TRACE(outcome.output);
        ASSERT_EQ(outcome.result, EntryResult::Converted) << outcome.text;
        // A TIFF's own Orientation field is the carried tag, which TIFF readers (ours too)
        // apply: it shows upright.
        const bool tiff = outcome.output.ends_with("TIF");
        // Apart from TIFF, loading gives the pixels as stored, 600 x 400, whatever the tag says,
        // so those outputs are held against storedPixels.
        ExpectShows(outcome.output, tiff ? expected : storedPixels, outcome.output.ends_with("JPG") || tiff);
        if (outcome.output.ends_with("BMP")) continue;
        const ToolTags tags = ExiftoolTags(outcome.output);
        EXPECT_EQ(tags.Get("Orientation"), "6");
        EXPECT_TRUE(tags.Has("ThumbnailImage")) << "the thumbnail shows the stored picture, as the pixels are";
    }
}

// The source is first converted to a TIFF that keeps its orientation, and that TIFF is then
// converted with the default options.
TEST_F(PhoneJpeg, ATiffSourceIsTurnedOnceAndKeepsItsCameraAndDate)
{
    // A TIFF as stored, with Orientation 6 in its own directory and the camera's texts there.
    EntryOptions keep;
    keep.keepOrientation = true;
    const std::string item = "TIF";
    // The span looks at the one string without copying it, so item has to outlive the call.
    const std::vector<EntryOutcome> stored = ConvertEntry(source(), std::span<const std::string>(&item, 1), keep);
    ASSERT_EQ(stored.size(), 1u);
    ASSERT_EQ(stored[0].result, EntryResult::Converted) << stored[0].text;
    const std::vector<std::string> items = {"JPG", "PNG"};
    for (const EntryOutcome& outcome : ConvertEntry(stored[0].output, items)) {
        SCOPED_TRACE(outcome.output);
        ASSERT_EQ(outcome.result, EntryResult::Converted) << outcome.text;
        // Turning both on loading the TIFF and again in the conversion would give 600 x 400 and
        // fail on the width. The lossy tolerance holds for PNG too, because the TIFF between has
        // already lost something.
        ExpectShows(outcome.output, expected, true);
        const ToolTags tags = ExiftoolTags(outcome.output);
        EXPECT_EQ(tags.Get("Orientation"), "1");
        EXPECT_EQ(tags.Get("Make"), "Phonemaker");
        EXPECT_EQ(tags.Get("Copyright"), "Ada Photographer");
        EXPECT_EQ(tags.Get("DateTimeOriginal"), "2026:05:04 03:02:01");
        EXPECT_EQ(tags.Get("Rights"), "Ada Photographer");
    }
}

// Warnings without their numbers and format names, so that the source's and an output's
// say the same about the same fault.
std::set<std::string> ValidationFindings(const std::string& path, bool* error)
{
    // error is set when an error line turns up but not cleared otherwise, so the caller must start
    // it at false.
    std::string out;
    kvtest::Run("exiftool -validate -warning -error -a -s " + kvtest::Quote(path) + " 2>&1", &out);
    std::set<std::string> findings;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Error", 0) == 0) *error = true;
        if (line.rfind("Warning", 0) != 0) continue;
        std::string text;
        // Takes what follows the colon; without a colon npos + 1 wraps to 0 and the whole line is
        // used. A line "Warning : Bad JPEG offset 12" ends up as " Bad offset " after the digits
        // and the format name are gone.
        for (char c : line.substr(line.find(':') + 1))
            if (!(c >= '0' && c <= '9')) text += c;
        for (const char* format : {"JPEG ", "TIFF ", "PNG "})
            for (size_t at; (at = text.find(format)) != std::string::npos;) text.erase(at, std::strlen(format));
        // What a format requires that the source never had, and the TIFF writer's own JPEG
        // compression, are not the metadata's doing.
        if (text.find("Missing required") != std::string::npos || text.find("Compression") != std::string::npos) continue;
        // A set, so a warning repeated for several tags counts once and the comparison is about
        // kinds of fault, not their number.
        findings.insert(text);
    }
    return findings;
}

// Measures the output against its source: faults the source already had are tolerated, and new
// ones fail.
void ExpectToolsAccept(const std::string& source, const std::string& output)
{
    bool sourceError = false, outputError = false;
    const std::set<std::string> before = ValidationFindings(source, &sourceError);
    const std::set<std::string> after = ValidationFindings(output, &outputError);
    EXPECT_FALSE(outputError && !sourceError) << output;
    for (const std::string& finding : after)
        EXPECT_TRUE(before.count(finding)) << output << ": new warning" << finding;
    if (kvtest::HaveTool("exiv2")) {
        std::string said;
        // The order of the redirections matters: stderr goes to the captured stream first, then
        // stdout alone is dropped. The other way round, both would be lost.
        const int status = kvtest::Run("exiv2 -q -pa " + kvtest::Quote(output) + " 2>&1 >/dev/null", &said);
        // The status may arrive as the plain exit code or as a raw wait status with the code in
        // the upper byte, 253 * 256, so both forms pass.
        EXPECT_TRUE(status == 0 || status == 253 * 256 || status == 253) << output << ": " << said;  // 253: no metadata
        EXPECT_EQ(said.find("Error"), std::string::npos) << output << ": " << said;
    }
}

TEST_F(PhoneJpeg, MetadataToolsFindNoFaultInTheOutputs)
{
    for (const EntryOutcome& outcome : Convert({})) {
        if (outcome.output.ends_with("BMP")) continue;
        ExpectToolsAccept(source(), outcome.output);
    }
}

// --- the corpus's photos ---

bool Lossy(const std::string& item) { return item == "JPG" || item == "TIF" || item == "JP2"; }

TEST(PhotoCorpus, EveryOrientationComesOutUprightAndValid)
{
    const std::string corpus = kvtest::CorpusDir();
    if (corpus.empty() || !std::filesystem::is_directory(corpus + "/photo")) GTEST_SKIP() << "corpus absent";
    // Without exiftool the pixel checks still run; only the validation is left out.
    const bool validate = kvtest::HaveTool("exiftool");
    const std::vector<std::string> items = {"PNG", "TIF", "JPG", "BMP", "JP2"};
    size_t checked = 0;
    for (const std::string& name : kvtest::CorpusFiles("photo")) {
        SCOPED_TRACE(name);
        Rgba reference;
        // A photo without an upright reference has nothing to be compared with and is not counted
        // as checked.
        if (!kvtest::ReadPngRgba(corpus + "/photo/" + name + ".ref.png", reference)) continue;
        kvtest::TempDir dir;
        EntryOptions options;
        // Outputs go to a directory made for this photo, not beside the corpus files.
        options.outputDir = dir.Path();
        const std::vector<EntryOutcome> outcomes = ConvertEntry(corpus + "/photo/" + name, items, options);
        if (outcomes.size() == 1 && outcomes[0].result == EntryResult::Skipped) continue;  // a format not read here
        // The loop below pairs outcomes with items by index, so the counts have to agree first.
        ASSERT_EQ(outcomes.size(), items.size());
        for (size_t i = 0; i < items.size(); ++i) {
            SCOPED_TRACE(items[i]);
            ASSERT_EQ(outcomes[i].result, EntryResult::Converted) << outcomes[i].text;
            KvImage image;
            ASSERT_TRUE(image.Load(outcomes[i].output.c_str(), FORMAT_UNKNOWN)) << image.LastError();
            const Rgba shown = kvtest::ToRgba(image);
            ASSERT_EQ(shown.width, reference.width);
            ASSERT_EQ(shown.height, reference.height);
            // Small sharp-edged files lose up to a tenth of their pixels to a second JPEG pass;
            // a wrong turn or mirror changes far more of them (29 % on the least of these).
            const size_t allowed = Lossy(items[i]) ? size_t{reference.width} * reference.height * 15 / 100 : 0u;
            kvtest::Difference difference = kvtest::Compare(shown, reference, Lossy(items[i]) ? 48 : 1);
            // A picture with a profile may come back in sRGB: converted for a target that cannot
            // describe it, or read back through the profile the target kept (JP2).
            Rgba converted;
            // The second reference is read only when the first comparison fails. Its lossless
            // tolerance is 3 instead of 1, which leaves room for rounding in the colour
            // conversion.
            if (difference.pixels > allowed && kvtest::ReadPngRgba(corpus + "/photo/" + name + ".srgb.png", converted))
                difference = kvtest::Compare(shown, converted, Lossy(items[i]) ? 48 : 3);
            EXPECT_LE(difference.pixels, allowed) << kvtest::Describe(difference);
            if (validate && items[i] != "BMP") ExpectToolsAccept(corpus + "/photo/" + name, outcomes[i].output);
        }
        ++checked;
    }
    // Keeps the test from passing on a corpus where nearly every photo was passed over for want of
    // a reference or a decoder.
    EXPECT_GT(checked, 10u);
}

}  // namespace
