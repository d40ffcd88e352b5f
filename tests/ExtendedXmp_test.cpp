// XMP beyond one JPEG segment: split into the main packet and its extension when a JPEG is
// written, joined again when one is read, checked part by part, and read back whole by an
// independent metadata tool from every target.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "batch/ConvertBatch.h"
#include "codecs/common/MetadataBlocks.h"
#include "image/ImageFormat.h"
#include "image/KvImage.h"
#include "support/TestSupport.h"

namespace {

std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// Over 200 KB of XMP: small properties, a long description, a bag of many keywords and a
// property of a namespace of the test's own.
std::string LargeXmp()
{
    std::string keywords;
    // Fewer than the 1,000 items exiftool lists of one array.
    for (int i = 0; i < 900; ++i) keywords += "<rdf:li>keyword number " + std::to_string(i) + " of the harbour series</rdf:li>";
    std::string description;
    for (int i = 0; i < 2500; ++i) description += "line " + std::to_string(i) + " of a long caption; ";
    // The 2,500 lines come to 71,390 characters, and resize fills up with z to exactly 150,000.
    // That is more than two full JPEG segments, so this one property cannot fit in any single
    // segment.
    description.resize(150000, 'z');
    // The packet mixes forms on purpose of coverage: CreatorTool and Shelf are attributes, while
    // title, description and subject are nested elements. A split has to carry both forms and keep
    // the namespace declarations they rely on.
    return "<?xpacket begin='\xEF\xBB\xBF' id='W5M0MpCehiHzreSzNTczkc9d'?>"
           "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
           "<rdf:Description rdf:about='' xmlns:dc='http://purl.org/dc/elements/1.1/'"
           " xmlns:xmp='http://ns.adobe.com/xap/1.0/' xmlns:kvt='http://kolvex.test/ns/1.0/'"
           " xmp:CreatorTool='Kolvex test' kvt:Shelf='B7'>"
           "<dc:title><rdf:Alt><rdf:li xml:lang='x-default'>Harbour at dawn</rdf:li></rdf:Alt></dc:title>"
           "<dc:description><rdf:Alt><rdf:li xml:lang='x-default'>" + description + "</rdf:li></rdf:Alt></dc:description>"
           "<dc:subject><rdf:Bag>" + keywords + "</rdf:Bag></dc:subject>"
           "</rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end='w'?>";
}

// exiftool's reading: tag name to value (-n, one line each), and its warnings.
struct ToolReading {
    // Filled with emplace, so when exiftool prints a name twice the first value stays.
    std::map<std::string, std::string> tags;
    std::vector<std::string> warnings;
    // A missing tag reads as an empty string, which lets a test ask for absence by comparing with
    // "".
    std::string Get(const std::string& name) const { return tags.count(name) ? tags.at(name) : std::string(); }
};

// Runs exiftool once and takes its output apart line by line. List items come joined by '|', and
// stderr is read along with stdout, so messages written there pass through the same parser.
ToolReading ReadWithExiftool(const std::string& path)
{
    std::string out;
    kvtest::Run("exiftool -q -q -s -n -a -sep '|' -validate -warning -XMP:all " + kvtest::Quote(path) + " 2>&1", &out);
    ToolReading reading;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        // Lines look like "Title      : Harbour at dawn". Only the first colon divides name from
        // value, so colons inside a value survive; the padding behind the name is trimmed.
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        name.erase(name.find_last_not_of(' ') + 1);
        // The value starts two characters after the colon. A line that ends at its colon would put
        // substr past the end, which throws, so it gives an empty value instead.
        const std::string value = colon + 2 <= line.size() ? line.substr(colon + 2) : std::string();
        // The TIFF writer's JPEG compression of a JPEG's pixels is not the metadata's doing.
        if (name == "Warning" && value.find("Compression") == std::string::npos) reading.warnings.push_back(value);
        else if (name != "Validate" && name != "Warning") reading.tags.emplace(name, value);
    }
    return reading;
}

// The JPEG's APP1 segments before the scan: the main packet's size and the extension parts.
struct JpegXmpSegments {
    size_t mainBytes = 0;
    size_t extensionParts = 0;
};

// Walks the marker segments from behind the two-byte start marker up to the start of scan (0xDA).
// Every step reads a marker, then a big-endian length that counts its own two bytes but not the
// marker.
JpegXmpSegments XmpSegmentsOf(const std::vector<uint8_t>& jpeg)
{
    JpegXmpSegments found;
    for (size_t at = 2; at + 4 <= jpeg.size() && jpeg[at] == 0xFF && jpeg[at + 1] != 0xDA;) {
        const size_t length = size_t{jpeg[at + 2]} << 8 | jpeg[at + 3];
        // Takes at most 35 bytes, the size of the longer of the two marks, and fewer where the
        // file ends sooner.
        const std::string head(jpeg.begin() + static_cast<std::ptrdiff_t>(at + 4),
                               jpeg.begin() + static_cast<std::ptrdiff_t>(std::min(jpeg.size(), at + 4 + 35)));
        // The mark's 29 bytes include its closing null, so the length is spelled out; a plain
        // literal would stop before it. The packet's size is what remains after the length field
        // and the mark, at most 65,535 - 2 - 29 = 65,504.
        if (jpeg[at + 1] == 0xE1 && head.rfind(std::string("http://ns.adobe.com/xap/1.0/\0", 29), 0) == 0) found.mainBytes = length - 2 - 29;
        if (jpeg[at + 1] == 0xE1 && head == std::string("http://ns.adobe.com/xmp/extension/\0", 35)) ++found.extensionParts;
        at += 2 + length;
    }
    return found;
}

// Checks the contents of LargeXmp after a journey, whatever the container: the small properties by
// value, the description by its full length, and the keywords by number and by the last one, which
// a list cut short would lack.
void ExpectWholeXmp(const std::string& path, const ToolReading& reading)
{
    SCOPED_TRACE(path);
    for (const std::string& warning : reading.warnings) ADD_FAILURE() << "exiftool: " << warning;
    EXPECT_EQ(reading.Get("Title"), "Harbour at dawn");
    EXPECT_EQ(reading.Get("CreatorTool"), "Kolvex test");
    EXPECT_EQ(reading.Get("Shelf"), "B7");
    EXPECT_EQ(reading.Get("Description").size(), 150000u);
    const std::string subjects = reading.Get("Subject");
    EXPECT_EQ(std::count(subjects.begin(), subjects.end(), '|'), 899);
    EXPECT_NE(subjects.find("keyword number 899 of"), std::string::npos);
}

TEST(ExtendedXmp, LargePacketsTravelWholeThroughJpegAndOn)
{
    if (!kvtest::HaveTool("exiftool")) GTEST_SKIP() << "exiftool not installed";
    kvtest::TempDir dir;
    const std::string xmp = LargeXmp();
    ASSERT_GT(xmp.size(), 200000u);
    {
        KvImage picture(48, 32, 24, FORMAT_PNG);
        picture.Fill(90);
        // The starting point is a PNG, so the first JPEG written from it has to do the splitting
        // itself.
        ASSERT_TRUE(picture.SetMetadataBlob(KvMetadata::kXmp, reinterpret_cast<const uint8_t*>(xmp.data()), xmp.size()));
        ASSERT_TRUE(picture.Save(dir.File("large.png").c_str(), FORMAT_PNG)) << picture.LastError();
    }
    // Converts into a folder of its own and returns the output paths in item order. It uses EXPECT
    // because gtest's ASSERT macros return without a value and cannot stand in a lambda that
    // returns one. An empty "reduced" text is required as well as success, so a conversion that
    // reports a loss fails.
    const auto convert = [&](const std::string& source, const std::vector<std::string>& items, const std::string& folder) {
        std::filesystem::create_directory(dir.File(folder));
        EntryOptions options;
        options.outputDir = dir.File(folder);
        const std::vector<EntryOutcome> outcomes = ConvertEntry(source, items, options);
        std::vector<std::string> outputs;
        for (const EntryOutcome& outcome : outcomes) {
            EXPECT_EQ(outcome.result, EntryResult::Converted) << outcome.output << ": " << outcome.text;
            EXPECT_EQ(outcome.reduced, "") << outcome.output;
            outputs.push_back(outcome.output);
        }
        return outputs;
    };
    // PNG to JPEG splits the packet; JPEG to JPEG joins and splits it again; JPEG to PNG and
    // TIFF joins it into one packet.
    const std::vector<std::string> first = convert(dir.File("large.png"), {"JPG"}, "first");
    ASSERT_EQ(first.size(), 1u);
    const std::vector<std::string> second = convert(first[0], {"JPG", "PNG", "TIF"}, "second");
    ASSERT_EQ(second.size(), 3u);
    // The first JPEG was split from a whole packet, the second from one that had been joined on
    // reading; both must meet the same checks.
    for (const std::string& jpeg : {first[0], second[0]}) {
        SCOPED_TRACE(jpeg);
        const JpegXmpSegments segments = XmpSegmentsOf(kvtest::ReadFile(jpeg));
        EXPECT_GT(segments.mainBytes, 0u);
        // 65,504 is the most a segment holds beside its length field and the 29-byte mark.
        EXPECT_LE(segments.mainBytes, 65504u);
        // A part carries at most 65,535 - 2 - 35 - 40 = 65,458 bytes of XMP. The packet is about
        // 202,000 bytes and the main segment takes 65,504 at most, so over 130,916 bytes remain
        // and two parts are not enough.
        EXPECT_GE(segments.extensionParts, 3u);
        const ToolReading reading = ReadWithExiftool(jpeg);
        // The main packet names its extension by a GUID of 32 hexadecimal digits.
        EXPECT_EQ(reading.Get("HasExtendedXMP").size(), 32u);
        ExpectWholeXmp(jpeg, reading);
        // Our own reading joins it again.
        KvImage image;
        ASSERT_TRUE(image.Load(jpeg.c_str(), FORMAT_JPG));
        EXPECT_FALSE(image.Metadata().XmpExtension().empty());
    }
    // Indexes 1 and 2 are the PNG and the TIFF, which hold one joined packet. The GUID note has to
    // be gone there, because no separate extension exists for it to point to.
    for (const std::string& whole : {second[1], second[2]}) {
        const ToolReading reading = ReadWithExiftool(whole);
        EXPECT_EQ(reading.Get("HasExtendedXMP"), "") << whole << ": the note names nothing in one packet";
        ExpectWholeXmp(whole, reading);
    }
}

// Thousands of small properties, none large enough to move alone: enough of them move into
// the extension, and every one is read back.
TEST(ExtendedXmp, ManySmallPropertiesAreSplitToo)
{
    if (!kvtest::HaveTool("exiftool")) GTEST_SKIP() << "exiftool not installed";
    kvtest::TempDir dir;
    std::string properties;
    // An attribute takes 15 characters plus its number twice, so the 5,000 come to 112,780 bytes,
    // well over the 65,504 of one segment, though none is longer than 23.
    for (int i = 0; i < 5000; ++i) properties += " kvt:p" + std::to_string(i) + "='value " + std::to_string(i) + "'";
    const std::string xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
                            "<rdf:Description rdf:about='' xmlns:kvt='http://kolvex.test/ns/1.0/'" + properties +
                            "/></rdf:RDF></x:xmpmeta>";
    ASSERT_GT(xmp.size(), 100000u);
    {
        KvImage picture(8, 8, 24, FORMAT_PNG);
        picture.Fill(30);
        ASSERT_TRUE(picture.SetMetadataBlob(KvMetadata::kXmp, reinterpret_cast<const uint8_t*>(xmp.data()), xmp.size()));
        ASSERT_TRUE(picture.Save(dir.File("small.png").c_str(), FORMAT_PNG));
    }
    const std::string item = "JPG";
    const std::vector<EntryOutcome> outcomes = ConvertEntry(dir.File("small.png"), std::span<const std::string>(&item, 1), {});
    ASSERT_EQ(outcomes.size(), 1u);
    ASSERT_EQ(outcomes[0].result, EntryResult::Converted) << outcomes[0].text;
    EXPECT_GE(XmpSegmentsOf(kvtest::ReadFile(outcomes[0].output)).extensionParts, 1u);
    const ToolReading reading = ReadWithExiftool(outcomes[0].output);
    for (const std::string& warning : reading.warnings) ADD_FAILURE() << "exiftool: " << warning;
    size_t found = 0;
    for (int i = 0; i < 5000; ++i) {
        const std::string number = std::to_string(i);
        // exiftool shows a property's name with a capital first letter, so p12 is looked up as
        // P12.
        std::string name = "P";
        name += number;
        std::string value = "value ";
        value += number;
        // Matches are counted and compared once, so a lost extension gives one failure with a
        // number in it and not thousands of lines.
        found += reading.Get(name) == value ? 1 : 0;
    }
    EXPECT_EQ(found, 5000u);
}

// A JPEG whose extension an independent writer laid out is read whole.
TEST(ExtendedXmp, APeerWritersExtensionIsJoined)
{
    if (!kvtest::HaveTool("exiftool")) GTEST_SKIP() << "exiftool not installed";
    kvtest::TempDir dir;
    {
        KvImage picture(40, 30, 24, FORMAT_JPG);
        picture.Fill(200);
        ASSERT_TRUE(picture.Save(dir.File("peer.jpg").c_str(), FORMAT_JPG));
    }
    const std::string caption(150000, 'c');
    ASSERT_TRUE(kvtest::WriteFile(dir.File("caption.txt"), Bytes(caption)));
    // The caption is handed over in a file through <=, since 150,000 characters are more than
    // Linux accepts as a single command argument.
    ASSERT_EQ(kvtest::Run("exiftool -q -overwrite_original -XMP-dc:Title=Peer '-XMP-dc:Description<=" + dir.File("caption.txt") +
                          "' " + kvtest::Quote(dir.File("peer.jpg"))),
              0);
    // Makes sure that the source really has a split packet; without one the conversion below would
    // have nothing to join and would prove nothing.
    ASSERT_GE(XmpSegmentsOf(kvtest::ReadFile(dir.File("peer.jpg"))).extensionParts, 2u) << "exiftool wrote no extension";
    const std::string item = "PNG";
    const std::vector<EntryOutcome> outcomes = ConvertEntry(dir.File("peer.jpg"), std::span<const std::string>(&item, 1), {});
    ASSERT_EQ(outcomes.size(), 1u);
    ASSERT_EQ(outcomes[0].result, EntryResult::Converted) << outcomes[0].text;
    const ToolReading reading = ReadWithExiftool(outcomes[0].output);
    EXPECT_TRUE(reading.warnings.empty());
    EXPECT_EQ(reading.Get("Title"), "Peer");
    EXPECT_EQ(reading.Get("Description"), caption);
}

// One extension part: mark, GUID, full length, offset, bytes.
std::vector<uint8_t> Part(const std::string& guid, uint32_t length, uint32_t offset, const std::string& bytes)
{
    std::vector<uint8_t> part(guid.begin(), guid.end());
    for (const uint32_t value : {length, offset})
        for (int shift = 24; shift >= 0; shift -= 8) part.push_back(static_cast<uint8_t>(value >> shift));
    part.insert(part.end(), bytes.begin(), bytes.end());
    return part;
}

TEST(ExtendedXmp, PartsJoinOnlyWhenTheyCoverTheLengthOnce)
{
    const std::string guid = "0123456789ABCDEF0123456789ABCDEF";
    const std::string other = "FEDCBA9876543210FEDCBA9876543210";
    struct Case {
        const char* what;
        std::vector<std::vector<uint8_t>> parts;
        bool joined;
    };
    // Adding up sizes is not enough: the overlapping parts and the repeated part both bring 10
    // bytes for a length of 10, yet leave bytes uncovered. The part at offset 8 would end at 13,
    // and a part of 39 bytes is one short of its head.
    const Case cases[] = {
        {"in order", {Part(guid, 10, 0, "hello"), Part(guid, 10, 5, "world")}, true},
        {"in reverse order, among another GUID's",
         {Part(other, 3, 0, "abc"), Part(guid, 10, 5, "world"), Part(guid, 10, 0, "hello")}, true},
        {"a part missing", {Part(guid, 10, 0, "hello")}, false},
        {"overlapping parts", {Part(guid, 10, 0, "hello"), Part(guid, 10, 4, "oworl")}, false},
        {"the same part twice", {Part(guid, 10, 0, "hello"), Part(guid, 10, 0, "hello")}, false},
        {"a part past the length", {Part(guid, 10, 0, "hello"), Part(guid, 10, 8, "world")}, false},
        {"an offset past the length", {Part(guid, 10, 0, "hello"), Part(guid, 10, 0xFFFFFFF0u, "world")}, false},
        {"lengths that disagree", {Part(guid, 10, 0, "hello"), Part(guid, 11, 5, "world")}, false},
        {"a length over the limit", {Part(guid, 0xFFFFFFFFu, 0, "hello")}, false},
        {"only another GUID's", {Part(other, 10, 0, "hello"), Part(other, 10, 5, "world")}, false},
        {"a part shorter than its head", {std::vector<uint8_t>(39, 'A')}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case starts with a new collector, so no part is left over from the case before.
        XmpExtensionChunks chunks;
        for (const std::vector<uint8_t>& part : c.parts) chunks.Add(part);
        std::vector<uint8_t> joined;
        EXPECT_EQ(chunks.Assemble(guid, joined), c.joined);
        // A refused set must leave the output empty; half-joined bytes would look like an
        // extension to the caller.
        EXPECT_EQ(joined, c.joined ? Bytes("helloworld") : std::vector<uint8_t>());
    }

    // The GUID is accepted as an attribute or as an element. Lower-case digits, too few digits and
    // a 33rd digit all give an empty name, so a longer value is not cut down to its first 32.
    EXPECT_EQ(ExtendedXmpGuid(Bytes("<d xmpNote:HasExtendedXMP='" + guid + "'/>")), guid);
    EXPECT_EQ(ExtendedXmpGuid(Bytes("<xmpNote:HasExtendedXMP>" + guid + "</xmpNote:HasExtendedXMP>")), guid);
    EXPECT_EQ(ExtendedXmpGuid(Bytes("<d xmpNote:HasExtendedXMP='0123456789abcdef0123456789abcdef'/>")), "");
    EXPECT_EQ(ExtendedXmpGuid(Bytes("<d xmpNote:HasExtendedXMP='0123'/>")), "");
    EXPECT_EQ(ExtendedXmpGuid(Bytes("<d xmpNote:HasExtendedXMP='" + guid + "0'/>")), "");
    EXPECT_EQ(ExtendedXmpGuid(Bytes("<d/>")), "");
}

// Through the decoder: the extension the main packet names, whole, or nothing but the main
// packet.
TEST(ExtendedXmp, TheDecoderKeepsOnlyAWholeNamedExtension)
{
    const std::string guid = "0123456789ABCDEF0123456789ABCDEF";
    // A main packet whose only property is the note naming the extension, so each case below turns
    // on the parts that follow it.
    const std::string main = "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
                             "<rdf:Description rdf:about='' xmlns:xmpNote='http://ns.adobe.com/xmp/note/'"
                             " xmpNote:HasExtendedXMP='" + guid + "'/></rdf:RDF></x:xmpmeta>";
    KvImage picture(8, 8, 24, FORMAT_JPG);
    picture.Fill(50);
    std::vector<uint8_t> plain;
    ASSERT_TRUE(kvtest::EncodeToMemory(picture, FORMAT_JPG, plain));
    // Puts the payloads in as APP1 segments directly behind the two-byte start marker and leaves
    // the rest of the encoded picture as it was. The length written counts its own two bytes,
    // hence the + 2.
    const auto withSegments = [&](const std::vector<std::vector<uint8_t>>& payloads) {
        std::vector<uint8_t> jpeg(plain.begin(), plain.begin() + 2);
        for (const std::vector<uint8_t>& payload : payloads) {
            const size_t length = payload.size() + 2;
            jpeg.insert(jpeg.end(), {0xFF, 0xE1, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)});
            jpeg.insert(jpeg.end(), payload.begin(), payload.end());
        }
        jpeg.insert(jpeg.end(), plain.begin() + 2, plain.end());
        return jpeg;
    };
    const auto named = [](const std::string& mark, const std::vector<uint8_t>& body) {
        std::vector<uint8_t> payload(mark.begin(), mark.end());
        payload.insert(payload.end(), body.begin(), body.end());
        return payload;
    };
    // Both marks end in a null byte that belongs to them; the explicit sizes 29 and 35 keep it in
    // the string.
    const std::string mainMark("http://ns.adobe.com/xap/1.0/\0", 29);
    const std::string partMark("http://ns.adobe.com/xmp/extension/\0", 35);
    struct Case {
        const char* what;
        std::vector<std::vector<uint8_t>> payloads;
        std::string extension;
    };
    const Case cases[] = {
        {"whole", {named(mainMark, Bytes(main)), named(partMark, Part(guid, 10, 0, "hello")), named(partMark, Part(guid, 10, 5, "world"))},
         "helloworld"},
        {"a part missing", {named(mainMark, Bytes(main)), named(partMark, Part(guid, 10, 5, "world"))}, ""},
        {"parts of another GUID", {named(mainMark, Bytes(main)), named(partMark, Part("FEDCBA9876543210FEDCBA9876543210", 5, 0, "hello"))}, ""},
        {"no main packet to name it", {named(partMark, Part(guid, 5, 0, "hello"))}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KvImage image;
        // Loading has to succeed in every case: a missing or foreign extension costs the
        // extension, not the picture.
        ASSERT_TRUE(kvtest::DecodeFromMemory(withSegments(c.payloads), FORMAT_JPG, image)) << image.LastError();
        EXPECT_EQ(image.Width(), 8u);
        const std::vector<uint8_t>& extension = image.Metadata().XmpExtension();
        EXPECT_EQ(std::string(extension.begin(), extension.end()), c.extension);
        // Whether a main packet is expected is read from the case itself, by its first payload's
        // mark. In the last case that payload is an extension part, so the decoded XMP must not
        // equal the main packet.
        const bool hasMain = std::equal(mainMark.begin(), mainMark.end(), c.payloads[0].begin());
        EXPECT_EQ(image.Metadata().Xmp() == Bytes(main), hasMain);
    }
}

}  // namespace
