/*
 * Checks how metafiles become rasters and how pictures are written back as metafiles. Small WMF
 * and EMF files are assembled in memory by the fixtures, then decoded either through the general
 * image entry point or by a codec object reading a memory stream. A table of header cases feeds
 * one parameterised test, which expects either a raster size or an exact failure text. The encoder
 * tests go the other way and compare pixels through our own player and, where installed, an
 * external one. The last test walks the generated corpus by its index.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "codecs/builtin/KvImageWMF.h"
#include "image/KvFile.h"
#include "image/KvImage.h"
#include "MetafileFixtures.h"
#include "support/TestSupport.h"

namespace {

using kvtest::Bytes;
using kvtest::EmfFile;
using kvtest::PlaceableWmf;
using kvtest::WmfBody;

// One row of the header table. The name becomes part of the test's name, so it must be unique and
// made of letters, digits or underscores. The size is read only when the file decodes, the text
// only when it does not.
struct SizeCase {
    const char* name;
    Bytes file;
    bool decodes;
    uint32_t width, height;
    const char* text;  // the failure text when it does not decode
};

// A metafile body with no placeable header in front, which the table expects to be refused.
Bytes BareWmfHeader()
{
    return WmfBody({});
}

// The size field counts the placeable header too, as some writers have it (or a few words
// more): the records would end past the file.
Bytes PlaceableWithSizeFieldPastTheEnd(uint32_t extraWords = 0)
{
    Bytes file = PlaceableWmf(0, 0, 1440, 720, 1440, WmfBody({}));
    // The size is counted in 16-bit words, so the 22 bytes of the placeable header add 11 words
    // too many. The field sits 6 bytes into the metafile header, low byte first. Only its two low
    // bytes are written, which is enough for files this small.
    const uint32_t words = static_cast<uint32_t>(file.size()) / 2 + extraWords;
    file[22 + 6] = static_cast<uint8_t>(words);
    file[22 + 7] = static_cast<uint8_t>(words >> 8);
    return file;
}

// A metafile header whose size field is smaller than the header itself.
Bytes PlaceableWithSizeFieldBelowTheHeader()
{
    Bytes file = PlaceableWmf(0, 0, 1440, 720, 1440, WmfBody({}));
    // A standard metafile header is 9 words, or 18 bytes, so 8 is the largest size that is still
    // too small.
    file[22 + 6] = 8;
    file[22 + 7] = 0;
    return file;
}

Bytes ShortEmf()
{
    const Bytes whole = EmfFile({0, 0, 10, 10}, {0, 0, 264, 264}, {});
    // The first 60 bytes still contain the EMF signature at offset 40 but fall short of the 88
    // bytes of the smallest EMF header, so the file is refused for its length and not for an
    // unknown kind.
    return Bytes(whole.begin(), whole.begin() + 60);
}

std::vector<SizeCase> SizeCases()
{
    // Placeable sizes are the extent times 96 over the units per inch: 1440 * 96 / 1440 gives 96.
    // In the rounding case the width is 1897 + 8 = 1905, giving 318.05 and so 318, while the
    // height of 692 gives 115.53 and so 116. Sides over 4000 shrink together: 100 x 9000 becomes
    // 44 x 4000. An extent of zero or less is reported as empty, a header that breaks a rule as
    // corrupted.
    return {
        {"PlaceableAt1440UnitsPerInch", PlaceableWmf(0, 0, 1440, 720, 1440, WmfBody({})), true, 96, 48, nullptr},
        {"PlaceableRoundsToNearest", PlaceableWmf(-8, -8, 1897, 684, 575, WmfBody({})), true, 318, 116, nullptr},
        {"WrongChecksum", PlaceableWmf(0, 0, 1440, 720, 1440, WmfBody({}), false), false, 0, 0, "corrupted WMF"},
        {"ZeroUnitsPerInch", PlaceableWmf(0, 0, 1440, 720, 0, WmfBody({})), false, 0, 0, "corrupted WMF"},
        {"UnitsPerInchAbove2540", PlaceableWmf(0, 0, 1440, 720, 2541, WmfBody({})), false, 0, 0, "corrupted WMF"},
        {"SizeFieldCountsThePlaceableHeader", PlaceableWithSizeFieldPastTheEnd(), true, 96, 48, nullptr},
        {"SizeFieldPastTheEnd", PlaceableWithSizeFieldPastTheEnd(1000), true, 96, 48, nullptr},
        {"SizeFieldBelowTheHeader", PlaceableWithSizeFieldBelowTheHeader(), false, 0, 0, "corrupted WMF"},
        {"BareMetafileHeader", BareWmfHeader(), false, 0, 0, "corrupted WMF"},
        {"EmfClampedTo4000", EmfFile({0, 0, 8000, 2000}, {0, 0, 211666, 52916}, {}), true, 4000, 1000, nullptr},
        {"EmfTallClamped", EmfFile({0, 0, 100, 9000}, {0, 0, 2645, 238125}, {}), true, 44, 4000, nullptr},
        {"EmfNegativeLeftBound", EmfFile({-50, -20, 50, 80}, {-1322, -529, 1322, 2116}, {}), true, 100, 100, nullptr},
        {"EmfZeroWidth", EmfFile({10, 0, 10, 50}, {0, 0, 0, 1322}, {}), false, 0, 0, "empty WMF"},
        {"EmfBoundsBackwards", EmfFile({50, 0, 10, 50}, {0, 0, 1000, 1322}, {}), false, 0, 0, "empty WMF"},
        {"PlaceableZeroHeight", PlaceableWmf(0, 0, 1440, 0, 1440, WmfBody({})), false, 0, 0, "empty WMF"},
        {"NotAMetafile", Bytes(200, 0x41), false, 0, 0, "corrupted WMF"},
        {"ShortEmfHeader", ShortEmf(), false, 0, 0, "corrupted WMF"},
    };
}

class HeaderArithmetic : public ::testing::TestWithParam<SizeCase> {};

TEST_P(HeaderArithmetic, GivesTheRasterOrTheText)
{
    const SizeCase& c = GetParam();
    KvImage image;
    const bool decoded = kvtest::DecodeFromMemory(c.file, FORMAT_WMF, image);
    // This must stop the test on a mismatch, because either branch below makes sense only for the
    // expected outcome.
    ASSERT_EQ(decoded, c.decodes) << image.LastError();
    if (c.decodes) {
        EXPECT_EQ(image.Width(), c.width);
        EXPECT_EQ(image.Height(), c.height);
        // The raster is 24 bits deep whichever kind of metafile it came from.
        EXPECT_EQ(image.BitDepth(), 24u);
        EXPECT_EQ(image.Format(), static_cast<uint32_t>(FORMAT_WMF));
    } else {
        EXPECT_STREQ(image.LastError(), c.text);
    }
}

INSTANTIATE_TEST_SUITE_P(Wmf, HeaderArithmetic, ::testing::ValuesIn(SizeCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WmfDecode, NothingDrawnIsWhite)
{
    KvImage image;
    ASSERT_TRUE(kvtest::DecodeFromMemory(PlaceableWmf(0, 0, 1440, 720, 1440, WmfBody({})), FORMAT_WMF, image));
    const kvtest::Rgba rgba = kvtest::ToRgba(image);
    // All four channels are compared, so the untouched background has to be opaque as well as
    // white.
    for (size_t i = 0; i < rgba.pixels.size(); ++i) ASSERT_EQ(rgba.pixels[i], 255) << "byte " << i;
}

TEST(WmfDecode, ProbeGivesTheSizeWithoutPixels)
{
    const Bytes file = EmfFile({0, 0, 8000, 2000}, {0, 0, 211666, 52916}, {});
    KvImageWMF codec;
    codec.SetInterrupt(-1);
    // KvMemFile takes a pointer to non-const bytes, hence the cast on a file that is only meant to
    // be read.
    KvMemFile stream(const_cast<uint8_t*>(file.data()), static_cast<int32_t>(file.size()));
    ASSERT_TRUE(codec.Decode(&stream));
    // The probe reports the header's size, before the raster limit.
    EXPECT_EQ(codec.Width(), 8000u);
    EXPECT_EQ(codec.Height(), 2000u);
    EXPECT_FALSE(codec.HasPixels());
    // The error text is filled although Decode returned true, so callers have to judge a probe by
    // the return value and not by the text.
    EXPECT_STREQ(codec.LastError(), "output dimensions returned");
}

TEST(WmfDecode, InterruptCancels)
{
    const Bytes file = PlaceableWmf(0, 0, 1440, 720, 1440, WmfBody({}));
    KvImageWMF codec;
    // Where -1 asks for the size, 1 cancels: Decode returns false and leaves no pixels behind.
    codec.SetInterrupt(1);
    KvMemFile stream(const_cast<uint8_t*>(file.data()), static_cast<int32_t>(file.size()));
    EXPECT_FALSE(codec.Decode(&stream));
    EXPECT_STREQ(codec.LastError(), "Cancelled");
    EXPECT_FALSE(codec.HasPixels());
}

TEST(WmfDecode, ForcedSizeReplacesTheHeadersAndIsClamped)
{
    const Bytes file = PlaceableWmf(0, 0, 1440, 720, 1440, WmfBody({}));
    KvImageWMF codec;
    KvMemFile stream(const_cast<uint8_t*>(file.data()), static_cast<int32_t>(file.size()));
    // The forced 9000 x 300 replaces the 96 x 48 of the header. Both sides are then scaled by 4000
    // / 9000, which makes the height 133.3 and so 133.
    ASSERT_TRUE(codec.Decode(&stream, 9000, 300)) << codec.LastError();
    EXPECT_EQ(codec.Width(), 4000u);
    EXPECT_EQ(codec.Height(), 133u);
}

TEST(WmfDecode, StreamStartingInsideALargerFile)
{
    // The records are found relative to where the stream stood, not at offset 22 of the file.
    Bytes file(100, 0xEE);
    const Bytes wmf = PlaceableWmf(0, 0, 1440, 720, 1440, WmfBody({}));
    file.insert(file.end(), wmf.begin(), wmf.end());
    KvMemFile stream(file.data(), static_cast<int32_t>(file.size()));
    // Decode begins where the stream stands, so the seek has to come first; reading from offset 0
    // would meet only the 0xEE filler.
    ASSERT_TRUE(stream.Seek(100, 0));
    KvImageWMF codec;
    ASSERT_TRUE(codec.Decode(&stream)) << codec.LastError();
    EXPECT_EQ(codec.Width(), 96u);
}

TEST(WmfDecode, FallbackFindsBothKinds)
{
    for (const Bytes& file : {PlaceableWmf(0, 0, 1440, 720, 1440, WmfBody({})), EmfFile({0, 0, 30, 20}, {0, 0, 793, 529}, {})}) {
        KvImage image;
        // With no format given, the decoder must recognise the file by its content. EMF has no
        // format number of its own here and is reported as WMF too.
        ASSERT_TRUE(kvtest::DecodeFromMemory(file, FORMAT_UNKNOWN, image)) << image.LastError();
        EXPECT_EQ(image.Format(), static_cast<uint32_t>(FORMAT_WMF));
    }
}

// Builds a picture whose pixels differ enough to reveal swapped channels, flipped rows or a wrong
// stride. The width of 23 leaves padding at 1, 8 and 24 bits: a 24-bit row is 69 bytes of pixels
// in 72.
KvImage WmfTestPicture(uint32_t depth)
{
    const uint32_t width = 23, height = 11;
    KvImage image(width, height, depth, FORMAT_BMP);
    if (depth <= 8) {
        for (uint32_t i = 0; i < (1u << depth); ++i)
            image.SetPaletteEntry(i, static_cast<uint8_t>(i * 37), static_cast<uint8_t>(255 - i * 11), static_cast<uint8_t>(i * 90));
    }
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            if (depth <= 8) {
                // x + 3 * y reaches 52, so the modulo wraps the indices at 1 and 4 bits and
                // changes nothing at 8 bits.
                image.PutIndex(static_cast<int32_t>(x), static_cast<int32_t>(y), static_cast<uint8_t>((x + 3 * y) % (1u << depth)));
            } else {
                // RGBQUAD lists blue first, so blue grows with x and green with y. The largest
                // values are 242, 230 and 220, so none of them wraps.
                image.PutColor(static_cast<int32_t>(x), static_cast<int32_t>(y),
                               RGBQUAD{uint8_t(x * 11), uint8_t(y * 23), uint8_t((x * y) & 0xFF), 0});
            }
        }
    return image;
}

class WmfEncode : public testing::TestWithParam<uint32_t> {};

// One bitmap record at 96 dpi: our player and libwmf both show the picture 1:1.
TEST_P(WmfEncode, PictureOpensAtItsSizeWithItsPixels)
{
    KvImage image = WmfTestPicture(GetParam());
    const kvtest::Rgba expected = kvtest::ToRgba(image);
    Bytes bytes;
    ASSERT_TRUE(kvtest::EncodeToMemory(image, FORMAT_WMF, bytes)) << image.LastError();
    // The placeable header's checksum covers its first ten words.
    uint16_t checksum = 0;
    // XORs the words at bytes 0 to 19, low byte first, and compares the result with the word
    // stored at bytes 20 and 21.
    for (size_t word = 0; word < 10; ++word) checksum ^= static_cast<uint16_t>(bytes[2 * word] | bytes[2 * word + 1] << 8);
    EXPECT_EQ(checksum, static_cast<uint16_t>(bytes[20] | bytes[21] << 8));

    KvImage back;
    ASSERT_TRUE(kvtest::DecodeFromMemory(bytes, FORMAT_WMF, back)) << back.LastError();
    const kvtest::Difference ours = kvtest::Compare(kvtest::ToRgba(back), expected);
    EXPECT_EQ(ours.pixels, 0u) << kvtest::Describe(ours);

    // Our own round trip has been checked by now; where the tool is absent the test still reports
    // itself as skipped.
    if (!kvtest::HaveTool("wmf2gd")) GTEST_SKIP() << "wmf2gd is not installed";
    kvtest::TempDir dir;
    ASSERT_TRUE(kvtest::WriteFile(dir.File("ours.wmf"), bytes));
    ASSERT_EQ(kvtest::Run("wmf2gd -t png -o " + kvtest::Quote(dir.File("peer.png")) + " " + kvtest::Quote(dir.File("ours.wmf")) + " >/dev/null"), 0);
    kvtest::Rgba peer;
    ASSERT_TRUE(kvtest::ReadPngRgba(dir.File("peer.png"), peer));
    const kvtest::Difference libwmf = kvtest::Compare(peer, expected);
    EXPECT_EQ(libwmf.pixels, 0u) << kvtest::Describe(libwmf);
}

INSTANTIATE_TEST_SUITE_P(Depths, WmfEncode, testing::Values(1u, 4u, 8u, 24u));

TEST(WmfEncodeLimits, SidesBeyondSixteenBitsAreRefused)
{
    // At 1 bit per pixel this row needs only 5000 bytes, so the refusal comes from the side length
    // and not from memory. The limit is the largest signed 16-bit number.
    KvImage image(40000, 1, 1, FORMAT_BMP);
    image.MakeGreyRamp();
    Bytes bytes;
    EXPECT_FALSE(kvtest::EncodeToMemory(image, FORMAT_WMF, bytes));
    EXPECT_STREQ(image.LastError(), "WMF holds pictures up to 32767 pixels a side");
    KvImageWMF codec;
    // A null stream has to be answered with false and not followed.
    EXPECT_FALSE(codec.Encode(nullptr));
}

TEST(WmfHeader, ChecksumCoversTheTenWords)
{
    Bytes file = PlaceableWmf(1, 2, 300, 400, 96, WmfBody({}));
    PlaceableHeader header = KvImageWMF::ParsePlaceableHeader(file.data());
    EXPECT_TRUE(KvImageWMF::CheckPlaceableHeader(header));
    header.handle ^= 0x100;  // any word of the ten, the handle and reserved words included
    EXPECT_FALSE(KvImageWMF::CheckPlaceableHeader(header));
    // Flipping the same bit again restores the handle, so the next failure can come only from the
    // reserved field. Its flipped bit lies in the upper half, which shows that both of its words
    // are covered.
    header.handle ^= 0x100;
    header.reserved ^= 0x10000;
    EXPECT_FALSE(KvImageWMF::CheckPlaceableHeader(header));
}

// The generated corpus folders have no reference renders; their index gives the raster size
// the header arithmetic must produce. Each file decodes at that size (clamped to 4000 pixels a
// side, aspect kept) and draws something on the white background.
TEST(KvImageWMFCorpus, GeneratedFilesDecodeAtTheirIndexedSizeAndDraw)
{
    const std::string corpus = kvtest::CorpusDir();
    if (corpus.empty()) GTEST_SKIP() << "corpus absent";
    std::ifstream index(corpus + "/index.tsv");
    std::string line;
    int checked = 0;
    while (std::getline(index, line)) {
        // The columns are separated by tabs: folder, then name, with the size after an arrow, as
        // in "-> 96x48". A line without a tab gives the whole line as its folder and is normally
        // passed over.
        const std::string folder = line.substr(0, line.find('\t'));
        if (folder != "wmf" && folder != "emf") continue;
        const size_t nameStart = line.find('\t') + 1;
        const std::string name = line.substr(nameStart, line.find('\t', nameStart) - nameStart);
        const size_t arrow = line.find("-> ");
        ASSERT_NE(arrow, std::string::npos) << line;
        uint32_t width = 0, height = 0;
        // Skips the three characters of the arrow and requires both numbers, since a half-read
        // size would test nothing.
        ASSERT_EQ(std::sscanf(line.c_str() + arrow + 3, "%ux%u", &width, &height), 2) << line;
        SCOPED_TRACE(folder + "/" + name);

        const std::string path = corpus + "/" + folder + "/" + name;
        KvImage image;
        // Placeable files whose metafile size counts the placeable header too are among them.
        ASSERT_TRUE(image.Load(path.c_str(), FORMAT_WMF)) << image.LastError();
        EXPECT_EQ(image.Format(), FORMAT_WMF);
        EXPECT_EQ(image.BitDepth(), 24u);
        if (std::max(width, height) <= 4000) {
            EXPECT_EQ(image.Width(), width);
            EXPECT_EQ(image.Height(), height);
        } else {
            // The longer side must land exactly on 4000, while the shorter one is rounded, so the
            // aspect is compared with a small tolerance.
            EXPECT_EQ(std::max(image.Width(), image.Height()), 4000u);
            EXPECT_NEAR(double(image.Width()) / image.Height(), double(width) / height, 0.01);
        }
        bool drawn = false;
        for (uint32_t y = 0; y < image.Height() && !drawn; ++y) {
            const uint8_t* row = image.RowPointer(y);
            // Only width * 3 bytes of each row are read, because the padding after them is not
            // white and would pass for something drawn.
            for (uint32_t x = 0; x < image.Width() * 3 && !drawn; ++x) drawn = row[x] != 0xFF;
        }
        EXPECT_TRUE(drawn) << "nothing drawn";
        ++checked;
    }
    // The exact count shows up a missing or shortened index. Adding wmf or emf entries to the
    // index means changing it here.
    EXPECT_EQ(checked, 11);
}

}  // namespace
