#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/library/KvImageRAW.h"
#include "image/KvFile.h"
#include "image/KvImage.h"
#include "support/Cancel.h"
#include "support/TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The full refusal text, compared as a whole string. It separates "this is not sensor data" from
// failures that come later in decoding, so a change of wording in the codec must be made here too.
constexpr const char* kNotRaw = "KvImageRAW: not a raw image";

// Colour filter layouts, row by row: 0 red, 1 green, 2 blue.
constexpr uint8_t kRGGB[4] = {0, 1, 1, 2};
// The index is (row & 1) * 2 + (column & 1), so kBGGR puts blue at the top left of each 2x2 cell
// and red at the bottom right.
constexpr uint8_t kBGGR[4] = {2, 1, 1, 0};
constexpr uint8_t kGRBG[4] = {1, 0, 2, 1};
constexpr uint8_t kGBRG[4] = {1, 2, 0, 1};

// A small uncompressed DNG (or, without the DNG tags, a plain TIFF carrying a camera's name):
// one strip after the header, the directory after it, long values after the directory.
struct DngLayout {
    uint32_t width = 24;
    uint32_t height = 16;
    // Only the pointer is kept, so it must refer to four bytes that outlive the layout. The
    // constant tables above do.
    const uint8_t* pattern = kRGGB;
    // 16 writes two bytes a sample; a smaller value makes SensorData pack the samples into a bit
    // stream.
    uint16_t bits = 16;
    // Sets the order mark, the directory numbers and the 16-bit samples. Packed samples are not
    // affected, as their bits run most significant first in either case.
    bool bigEndian = false;
    uint16_t orientation = 1;
    // MakeDng writes the filter pattern tags only for this value, so changing it also drops the
    // pattern from the file.
    uint16_t photometric = 32803;  // colour filter array
    bool dngTags = true;
    const char* make = "TestCam";
    const char* model = "Mosaic 1";
    uint32_t claimedWidth = 0;  // a header that lies about the size, when not 0
    uint32_t claimedHeight = 0;
    double horizontalScale = 0;  // the default scale (pixel aspect), when not 0
};

// Collects directory entries, then lays out the whole file in one pass. Values are turned into
// bytes in the file's order as they are added, so the order has to be fixed in the constructor.
class TiffWriter {
public:
    explicit TiffWriter(bool bigEndian) : bigEndian(bigEndian) {}

    // The count passed on is the number of values, not bytes: {2, 2} gives count 2 and four raw
    // bytes, which still fit inside the entry.
    void Short(uint16_t tag, std::vector<uint16_t> values)
    {
        Bytes raw;
        for (uint16_t v : values) Put(raw, v, 2);
        Add(tag, 3, static_cast<uint32_t>(values.size()), raw);
    }
    void Long(uint16_t tag, std::vector<uint32_t> values)
    {
        Bytes raw;
        for (uint32_t v : values) Put(raw, v, 4);
        Add(tag, 4, static_cast<uint32_t>(values.size()), raw);
    }
    void Byte(uint16_t tag, Bytes values) { Add(tag, 1, static_cast<uint32_t>(values.size()), values); }
    // The terminating zero is part of the value and of the count, so "TestCam" is stored as 8
    // bytes.
    void Ascii(uint16_t tag, const char* text)
    {
        Bytes raw(text, text + std::strlen(text) + 1);
        Add(tag, 2, static_cast<uint32_t>(raw.size()), raw);
    }
    // Numerator over 10000; signed for type 10.
    void Rational(uint16_t tag, uint16_t type, std::vector<double> values)
    {
        Bytes raw;
        for (double v : values) {
            // Half a unit is added away from zero because the cast truncates: 3.2404542 becomes
            // 32405 and -0.4985314 becomes -4985. The cast through int32_t keeps a negative
            // numerator's two's complement bits for type 10.
            Put(raw, static_cast<uint32_t>(static_cast<int32_t>(v * 10000 + (v < 0 ? -0.5 : 0.5))), 4);
            Put(raw, 10000, 4);
        }
        Add(tag, type, static_cast<uint32_t>(values.size()), raw);
    }

    // Offsets are worked out before anything is appended, which is possible because the strip size
    // and the number of entries are already known. Calling it leaves the writer unchanged.
    Bytes Finish(const Bytes& strip) const
    {
        Bytes file;
        if (bigEndian) file = {'M', 'M', 0, 42}; else file = {'I', 'I', 42, 0};
        uint32_t directory = 8 + static_cast<uint32_t>(strip.size());
        // Rounds up to an even offset, as TIFF wants for a directory. A strip of 1375 bytes ends
        // at 1383, so the directory goes to 1384 and the resize below fills the gap with a zero.
        directory += directory & 1;
        Put(file, directory, 4);
        file.insert(file.end(), strip.begin(), strip.end());
        file.resize(directory, 0);
        // The directory takes 2 bytes for the count, 12 for each entry and 4 for the link to the
        // next one. With 23 entries, the long values start 282 bytes after the directory does.
        const uint32_t extraStart = directory + 2 + 12 * static_cast<uint32_t>(entries.size()) + 4;
        Bytes extra;
        Put(file, static_cast<uint32_t>(entries.size()), 2);
        for (const Entry& e : entries) {
            Put(file, e.tag, 2);
            Put(file, e.type, 2);
            Put(file, e.count, 4);
            // The strip offset is written as 8 whatever value was added, because the strip
            // directly follows the 8-byte header here.
            if (e.tag == 273) {
                Put(file, 8, 4);
            } else if (e.raw.size() <= 4) {
                // A short value sits at the front of the four-byte field in both byte orders, with
                // zeros behind it. A big-endian 16-bit 1 is therefore 00 01 00 00, not 00 00 00
                // 01.
                Bytes inlineValue = e.raw;
                inlineValue.resize(4, 0);
                file.insert(file.end(), inlineValue.begin(), inlineValue.end());
            } else {
                Put(file, extraStart + static_cast<uint32_t>(extra.size()), 4);
                extra.insert(extra.end(), e.raw.begin(), e.raw.end());
                // Keeps the next long value on an even offset: "Mosaic 1" with its zero takes 9
                // bytes, so one byte of padding follows. The padding is not counted in the entry.
                if (extra.size() & 1) extra.push_back(0);
            }
        }
        // A zero link ends the chain of directories. The four bytes must be present even so, since
        // extraStart counts them.
        Put(file, 0, 4);
        file.insert(file.end(), extra.begin(), extra.end());
        return file;
    }

private:
    struct Entry {
        uint16_t tag;
        uint16_t type;
        uint32_t count;
        Bytes raw;
    };

    // Writes the low bytes of value, as many as size says. With size 2, 0x1234 gives 12 34 in a
    // big-endian file and 34 12 in a little-endian one.
    void Put(Bytes& out, uint32_t value, int size) const
    {
        for (int i = 0; i < size; ++i) {
            const int shift = bigEndian ? 8 * (size - 1 - i) : 8 * i;
            out.push_back(static_cast<uint8_t>(value >> shift));
        }
    }
    // Entries must be in tag order; the fixtures add them so.
    void Add(uint16_t tag, uint16_t type, uint32_t count, Bytes raw) { entries.push_back({tag, type, count, std::move(raw)}); }

    bool bigEndian;
    std::vector<Entry> entries;
};

// A scene with edges and texture in every channel, so interpolation and orientation errors
// show, mosaicked through the pattern and scaled to the sample width.
uint32_t SceneSample(uint32_t x, uint32_t y, int colour, uint16_t bits)
{
    // Valid for 1 to 16 bits as used here: 12 bits give 4095 and 16 bits give 65535. MakeDng
    // writes the same number as the white level.
    const uint32_t white = (1u << bits) - 1;
    uint32_t level = (x * 29 + y * 13 + static_cast<uint32_t>(colour) * 71) % 200;
    // Flips the slope in alternate blocks of 5 by 3 pixels, which makes the edges. At x = 5, y = 0
    // for red, 145 becomes 230 - 72 = 158.
    if ((x / 5 + y / 3) % 2) level = 230 - level / 2;
    // The product wraps at 32 bits by design and serves as a repeatable hash that adds 0 to 30.
    // The level was at most 230, so it ends at 260 or less, which the division below maps to
    // white.
    level = (level * 2654435761u >> 7) % 31 + level;  // texture
    return std::min<uint32_t>(white, static_cast<uint32_t>(uint64_t(level) * white / 260));
}

// Returns samples for the real width and height only. The claimed sizes are ignored, and that is
// how a header can promise more data than the file holds.
Bytes SensorData(const DngLayout& layout)
{
    Bytes data;
    for (uint32_t y = 0; y < layout.height; ++y) {
        // The buffer starts afresh for each row, so no bits carry over and each row begins on a
        // new byte.
        uint64_t bitBuffer = 0;
        int bitCount = 0;
        for (uint32_t x = 0; x < layout.width; ++x) {
            // Each pixel gets only the colour its filter lets through. At (3, 2) the index is 0 *
            // 2 + 1 = 1, which is red in kGRBG.
            const uint32_t v = SceneSample(x, y, layout.pattern[(y & 1) * 2 + (x & 1)], layout.bits);
            if (layout.bits == 16) {
                if (layout.bigEndian) data.insert(data.end(), {uint8_t(v >> 8), uint8_t(v)});
                else data.insert(data.end(), {uint8_t(v), uint8_t(v >> 8)});
                continue;
            }
            // Narrower samples are packed most significant bit first, rows starting on a byte.
            bitBuffer = bitBuffer << layout.bits | v;
            bitCount += layout.bits;
            // At most 7 bits are left from before, so the 64-bit buffer has ample room, and old
            // bits above bitCount are cut off by the cast. Two 12-bit samples ABC and DEF come out
            // as AB, then CD and EF.
            while (bitCount >= 8) {
                data.push_back(static_cast<uint8_t>(bitBuffer >> (bitCount - 8)));
                bitCount -= 8;
            }
        }
        // The leftover bits move to the top of a last byte with zeros below. A row of 33 samples
        // at 12 bits is 396 bits: 49 full bytes and 4 bits in the fiftieth.
        if (bitCount > 0) data.push_back(static_cast<uint8_t>(bitBuffer << (8 - bitCount)));
    }
    return data;
}

// Tags are added in rising order, and a new one must go in its numeric place because TiffWriter
// does not sort. UnknownCompressionHasNoDecoder also relies on compression staying the fifth
// entry.
Bytes MakeDng(const DngLayout& layout)
{
    const Bytes strip = SensorData(layout);
    TiffWriter tiff(layout.bigEndian);
    tiff.Long(254, {0});
    // Only the two size tags take the claimed values. The rows per strip and the strip's byte
    // count below still describe the data really written.
    tiff.Long(256, {layout.claimedWidth ? layout.claimedWidth : layout.width});
    tiff.Long(257, {layout.claimedHeight ? layout.claimedHeight : layout.height});
    tiff.Short(258, {layout.bits});
    tiff.Short(259, {1});
    tiff.Short(262, {layout.photometric});
    tiff.Ascii(271, layout.make);
    tiff.Ascii(272, layout.model);
    tiff.Long(273, {8});
    tiff.Short(274, {layout.orientation});
    tiff.Short(277, {1});
    tiff.Long(278, {layout.height});
    tiff.Long(279, {static_cast<uint32_t>(strip.size())});
    tiff.Short(284, {1});
    // The repeat size of 2 by 2 and the four colour bytes go together. Any other photometric value
    // leaves both out, which gives a one-channel picture.
    if (layout.photometric == 32803) {
        tiff.Short(33421, {2, 2});
        tiff.Byte(33422, Bytes(layout.pattern, layout.pattern + 4));
    }
    if (layout.dngTags) {
        tiff.Byte(50706, {1, 4, 0, 0});
        tiff.Byte(50707, {1, 1, 0, 0});
        tiff.Ascii(50708, layout.model);
        tiff.Long(50717, {(1u << layout.bits) - 1});
        // Written as two fractions, horizontal then vertical. A scale of 0.5 against 1.0 means
        // pixels twice as tall as wide, so the decoder doubles the rows.
        if (layout.horizontalScale != 0) tiff.Rational(50718, 5, {layout.horizontalScale, 1.0});
        // XYZ (D65) to linear sRGB: the camera's space is linear sRGB.
        tiff.Rational(50721, 10, {3.2404542, -1.5371385, -0.4985314, -0.9692660, 1.8760108, 0.0415560,
                                  0.0556434, -0.2040259, 1.0572252});
        tiff.Rational(50728, 5, {0.5, 1.0, 0.7});
        tiff.Short(50778, {21});
    }
    return tiff.Finish(strip);
}

// The option and the interrupt value are set before decoding starts, since decoding reads them
// from the image. Option 0 is compared with the converter's quality 0 and option 3 with its
// quality 3; an interrupt of -1 asks for the dimensions only.
bool DecodeRaw(const Bytes& file, KvImage& image, uint32_t option = 0, int32_t interrupt = 0)
{
    image.SetOptionFor(option, FORMAT_RAW);
    image.SetInterrupt(interrupt);
    return kvtest::DecodeFromMemory(file, FORMAT_RAW, image);
}

// Straight to the raw decoder, without the fallback that would hand a DNG to the TIFF reader.
bool DecodeRawFile(const std::string& path, KvImage& image)
{
    KvIOFile stream;
    // A file that cannot be opened returns before the image is touched, so it cannot pass for a
    // refusal in tests that also compare the error text.
    if (!stream.Open(path.c_str(), "rb")) return false;
    image.SetOptionFor(0, FORMAT_RAW);
    return image.Decode(&stream, FORMAT_RAW);
}

// The library's own converter with the same settings, as the independent decoder: false when
// it is not installed or fails.
bool DecodeWithPeer(const std::string& path, int quality, kvtest::Rgba& out, const std::string& extra = "")
{
    if (!kvtest::HaveTool("dcraw_emu")) return false;
    kvtest::TempDir dir;
    const std::string ppm = dir.File("peer.ppm");
    const std::string command = "dcraw_emu -q " + std::to_string(quality) + " -H 0 -o 1 " + extra + " -Z " + kvtest::Quote(ppm) +
                                " " + kvtest::Quote(path) + " >/dev/null 2>&1";
    if (kvtest::Run(command) != 0) return false;
    const Bytes bytes = kvtest::ReadFile(ppm);
    // P6 for colour, P5 for a one-channel sensor.
    unsigned kind = 0, width = 0, height = 0, maxval = 0;
    int consumed = 0;
    std::string head(bytes.begin(), bytes.begin() + std::min<size_t>(bytes.size(), 64));
    if (std::sscanf(head.c_str(), "P%u %u %u %u%n", &kind, &width, &height, &maxval, &consumed) != 4 ||
        (kind != 5 && kind != 6) || maxval != 255)
        return false;
    const size_t channels = kind == 6 ? 3 : 1;
    const size_t start = static_cast<size_t>(consumed) + 1;
    if (bytes.size() < start + size_t(width) * height * channels) return false;
    out.width = width;
    out.height = height;
    out.pixels.clear();
    for (size_t i = 0; i < size_t(width) * height; ++i) {
        const uint8_t* p = &bytes[start + channels * i];
        out.pixels.insert(out.pixels.end(), {p[0], p[channels / 2], p[channels - 1], 255});
    }
    return true;
}

// --- decoding against the library's own converter ---

struct MosaicCase {
    const char* name;
    DngLayout layout;
};

class Mosaics : public ::testing::TestWithParam<MosaicCase> {};

// Checks the size and format first, so these still count when the converter is missing. The file
// is written to disk only because the converter needs a path.
TEST_P(Mosaics, DecodeUprightLikeTheLibrarysConverter)
{
    const DngLayout& layout = GetParam().layout;
    const Bytes file = MakeDng(layout);
    KvImage image;
    ASSERT_TRUE(DecodeRaw(file, image)) << image.LastError();
    // Orientations 5 to 8 include a quarter turn and swap the sides: 33 by 23 with orientation 6
    // comes out as 23 by 33.
    const bool turned = layout.orientation >= 5;
    EXPECT_EQ(image.Width(), turned ? layout.height : layout.width);
    EXPECT_EQ(image.Height(), turned ? layout.width : layout.height);
    EXPECT_EQ(image.BitDepth(), 24u);
    EXPECT_EQ(image.Format(), uint32_t{FORMAT_RAW});
    EXPECT_FALSE(image.IsPartial()) << image.Damage();

    kvtest::TempDir dir;
    const std::string path = dir.File("fixture.dng");
    ASSERT_TRUE(kvtest::WriteFile(path, file));
    kvtest::Rgba peer;
    if (!DecodeWithPeer(path, 0, peer)) GTEST_SKIP() << "dcraw_emu not available";
    const kvtest::Difference difference = kvtest::Compare(kvtest::ToRgba(image), peer);
    EXPECT_EQ(difference.pixels, 0u) << kvtest::Describe(difference);
    EXPECT_FALSE(difference.sizeMismatch);
}

DngLayout SensorLayout(uint32_t width, uint32_t height, const uint8_t* pattern, uint16_t bits, uint16_t orientation = 1,
             bool bigEndian = false)
{
    DngLayout layout;
    layout.width = width;
    layout.height = height;
    layout.pattern = pattern;
    layout.bits = bits;
    layout.orientation = orientation;
    layout.bigEndian = bigEndian;
    return layout;
}

// The name becomes part of the test's name, so it must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    KvImageRAW, Mosaics,
    ::testing::Values(MosaicCase{"rggb_16", SensorLayout(32, 24, kRGGB, 16)},
                      MosaicCase{"bggr_16_big_endian", SensorLayout(32, 24, kBGGR, 16, 1, true)},
                      MosaicCase{"grbg_12_packed", SensorLayout(40, 24, kGRBG, 12)},
                      MosaicCase{"gbrg_14_packed", SensorLayout(36, 22, kGBRG, 14)},
                      // Odd sizes end rows inside a byte and the pattern inside a cell.
                      MosaicCase{"odd_rggb_12", SensorLayout(33, 23, kRGGB, 12)},
                      MosaicCase{"odd_gbrg_14", SensorLayout(31, 25, kGBRG, 14)},
                      MosaicCase{"odd_grbg_16", SensorLayout(27, 23, kGRBG, 16)},
                      MosaicCase{"orientation_3", SensorLayout(30, 24, kRGGB, 16, 3)},
                      MosaicCase{"orientation_6_odd", SensorLayout(33, 23, kBGGR, 12, 6)},
                      MosaicCase{"orientation_8", SensorLayout(30, 24, kGBRG, 14, 8)},
                      MosaicCase{"orientation_5", SensorLayout(30, 24, kGRBG, 16, 5)},
                      MosaicCase{"orientation_7", SensorLayout(30, 24, kRGGB, 16, 7)}),
    [](const ::testing::TestParamInfo<MosaicCase>& info) { return std::string(info.param.name); });

// A sensor without a colour filter gives one channel; the picture is grey in 24 bits, the same
// levels as the library's converter writes in its grey output.
TEST(KvImageRAW, MonochromeSensorGivesGreyPixels)
{
    DngLayout layout = SensorLayout(30, 24, kRGGB, 16);
    layout.photometric = 34892;  // linear raw, one sample a pixel
    const Bytes file = MakeDng(layout);
    KvImage image;
    ASSERT_TRUE(DecodeRaw(file, image)) << image.LastError();
    ASSERT_EQ(image.Width(), 30u);
    const kvtest::Rgba decoded = kvtest::ToRgba(image);
    // The second count guards the first: a picture of a single flat level would also have no
    // coloured pixels. It counts pixels that differ from the top left one.
    size_t coloured = 0, levels = 0;
    for (uint32_t y = 0; y < decoded.height; ++y) {
        for (uint32_t x = 0; x < decoded.width; ++x) {
            const uint8_t* p = decoded.At(x, y);
            if (p[0] != p[1] || p[1] != p[2]) ++coloured;
            if (p[0] != decoded.At(0, 0)[0]) ++levels;
        }
    }
    EXPECT_EQ(coloured, 0u);
    EXPECT_GT(levels, 0u);

    kvtest::TempDir dir;
    const std::string path = dir.File("grey.dng");
    ASSERT_TRUE(kvtest::WriteFile(path, file));
    kvtest::Rgba peer;
    if (!DecodeWithPeer(path, 0, peer)) GTEST_SKIP() << "dcraw_emu not available";
    const kvtest::Difference difference = kvtest::Compare(decoded, peer);
    EXPECT_EQ(difference.pixels, 0u) << kvtest::Describe(difference);
}

// The turn is applied to the finished picture: every orientation is the upright picture's
// pixels moved, nothing else (brightness and interpolation do not depend on it).
TEST(KvImageRAW, OrientationsMoveTheUprightPicture)
{
    const Bytes uprightFile = MakeDng(SensorLayout(26, 22, kRGGB, 16, 1));
    KvImage uprightImage;
    ASSERT_TRUE(DecodeRaw(uprightFile, uprightImage)) << uprightImage.LastError();
    const kvtest::Rgba upright = kvtest::ToRgba(uprightImage);
    const uint32_t w = upright.width, h = upright.height;

    struct Turn {
        uint16_t orientation;
        // Where output pixel (x, y) comes from in the upright picture.
        void (*source)(uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t& sx, uint32_t& sy);
    };
    // For the 26 by 22 picture, output pixel (0, 0) comes from (25, 21) under orientation 3, from
    // (0, 21) under 6 and from (25, 0) under 8.
    const Turn turns[] = {
        {3, [](uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t& sx, uint32_t& sy) { sx = w - 1 - x; sy = h - 1 - y; }},
        // A quarter turn clockwise: the portrait picture's top row is the upright's left column, bottom first.
        {6, [](uint32_t x, uint32_t y, uint32_t, uint32_t h, uint32_t& sx, uint32_t& sy) { sx = y; sy = h - 1 - x; }},
        {8, [](uint32_t x, uint32_t y, uint32_t w, uint32_t, uint32_t& sx, uint32_t& sy) { sx = w - 1 - y; sy = x; }},
    };
    for (const Turn& turn : turns) {
        KvImage image;
        ASSERT_TRUE(DecodeRaw(MakeDng(SensorLayout(26, 22, kRGGB, 16, turn.orientation)), image)) << image.LastError();
        const kvtest::Rgba turned = kvtest::ToRgba(image);
        const bool portrait = turn.orientation >= 5;
        ASSERT_EQ(turned.width, portrait ? h : w) << turn.orientation;
        ASSERT_EQ(turned.height, portrait ? w : h) << turn.orientation;
        size_t wrong = 0;
        for (uint32_t y = 0; y < turned.height; ++y) {
            for (uint32_t x = 0; x < turned.width; ++x) {
                uint32_t sx = 0, sy = 0;
                turn.source(x, y, w, h, sx, sy);
                // Compares the three colour bytes and leaves out the fourth.
                if (std::memcmp(turned.At(x, y), upright.At(sx, sy), 3) != 0) ++wrong;
            }
        }
        EXPECT_EQ(wrong, 0u) << "orientation " << turn.orientation;
    }
}

TEST(KvImageRAW, OptionThreeSelectsAhdInterpolation)
{
    const Bytes file = MakeDng(SensorLayout(40, 28, kGBRG, 16));
    KvImage bilinear, ahd;
    ASSERT_TRUE(DecodeRaw(file, bilinear, 0)) << bilinear.LastError();
    ASSERT_TRUE(DecodeRaw(file, ahd, 3)) << ahd.LastError();
    const kvtest::Difference between = kvtest::Compare(kvtest::ToRgba(ahd), kvtest::ToRgba(bilinear));
    // Without this check, an option that was ignored would go unnoticed wherever the converter is
    // not installed.
    EXPECT_GT(between.pixels, 0u) << "interpolation did not change";

    kvtest::TempDir dir;
    const std::string path = dir.File("fixture.dng");
    ASSERT_TRUE(kvtest::WriteFile(path, file));
    kvtest::Rgba peer;
    if (!DecodeWithPeer(path, 3, peer)) GTEST_SKIP() << "dcraw_emu not available";
    const kvtest::Difference difference = kvtest::Compare(kvtest::ToRgba(ahd), peer);
    EXPECT_EQ(difference.pixels, 0u) << kvtest::Describe(difference);
}

TEST(KvImageRAW, CorpusMatchesReferencesAndTheLibrarysConverter)
{
    const std::vector<std::string> files = kvtest::CorpusFiles("raw");
    if (files.empty()) GTEST_SKIP() << "corpus not available";
    const std::string folder = kvtest::CorpusDir() + "/raw/";
    // The converter's runs are counted apart from the files, because it may be missing or fail on
    // a file that our decoder reads.
    size_t referenceMatches = 0, peerMatches = 0, peerRuns = 0;
    for (const std::string& name : files) {
        KvImage image;
        ASSERT_TRUE(DecodeRawFile(folder + name, image)) << name << ": " << image.LastError();
        EXPECT_EQ(image.Format(), uint32_t{FORMAT_RAW}) << name;
        const kvtest::Rgba decoded = kvtest::ToRgba(image);
        kvtest::Rgba reference;
        ASSERT_TRUE(kvtest::ReadPngRgba(folder + name + ".ref.png", reference)) << name;
        const kvtest::Difference toReference = kvtest::Compare(decoded, reference);
        EXPECT_EQ(toReference.pixels, 0u) << name << ": " << kvtest::Describe(toReference);
        if (toReference.pixels == 0 && !toReference.sizeMismatch) ++referenceMatches;
        kvtest::Rgba peer;
        if (DecodeWithPeer(folder + name, 0, peer)) {
            ++peerRuns;
            const kvtest::Difference toPeer = kvtest::Compare(decoded, peer);
            EXPECT_EQ(toPeer.pixels, 0u) << name << ": " << kvtest::Describe(toPeer);
            if (toPeer.pixels == 0 && !toPeer.sizeMismatch) ++peerMatches;
        }
    }
    std::printf("raw corpus: %zu of %zu match their references, %zu of %zu match dcraw_emu\n", referenceMatches,
                files.size(), peerMatches, peerRuns);
}

// --- probe, refusals, damage ---

// A caller that guards against large pictures with a probe must be told the size the decode
// will give: a sensor stored on its side comes out turned.
TEST(KvImageRAW, ProbeGivesTheTurnedSizeTheDecodeGives)
{
    KvImage image;
    ASSERT_TRUE(DecodeRaw(MakeDng(SensorLayout(33, 23, kBGGR, 12, 6)), image, 0, -1)) << image.LastError();
    EXPECT_EQ(image.Width(), 23u);
    EXPECT_EQ(image.Height(), 33u);
    EXPECT_EQ(image.Format(), uint32_t{FORMAT_RAW});
    EXPECT_FALSE(image.HasPixels());
    EXPECT_STREQ(image.LastError(), "output dimensions returned");
}

// A batch's Cancel, raised while the sensor data is read, stops the unpacking where it is,
// instead of after the whole demosaic and colour pipeline.
TEST(KvImageRAW, RaisedSignalStopsTheDecode)
{
    const Bytes file = MakeDng(SensorLayout(4000, 3000, kRGGB, 16));
    const kvtest::CancelledDecode result = kvtest::DecodeCancelledMidway(file, FORMAT_RAW, file.size() / 2);
    ASSERT_TRUE(result.raised);
    EXPECT_FALSE(result.decoded);
    EXPECT_EQ(result.text, "Cancelled");
    EXPECT_LT(result.bytesRead, file.size() * 3 / 4);
    std::printf("camera raw: stopped %.1f ms after the signal\n", result.stopMilliseconds);
}

// Every 8-bit level of every channel, and mixed colours: the linear DNG holds the picture in
// linear light, which a raw developer shown it through the sRGB curve without automatic
// brightness and with the file's white level turns back into the same levels, within the rounding of 16-bit linear values.
// Our reader renders raw files with the library's defaults (its own curve, automatic
// brightness), as it does every camera's file, and reads our DNG as the library's converter
// does with those settings.
TEST(KvImageRAW, WritesLinearDngThatReadsBackAsThePicture)
{
    // Raw readers take nothing smaller than 22 pixels a side.
    KvImage image(256, 24, 24, FORMAT_BMP);
    for (uint32_t y = 0; y < 24; ++y) {
        for (uint32_t x = 0; x < 256; ++x) {
            // Below white: a reader must keep the white level the file states.
            const uint8_t v = static_cast<uint8_t>(x * 250 / 255);
            const RGBQUAD colours[6] = {{v, 0, 0, 0}, {0, v, 0, 0}, {0, 0, v, 0}, {v, v, v, 0},
                                        {v, uint8_t(255 - v), uint8_t(v / 2), 0}, {uint8_t(v ^ 0x55), 40, 200, 0}};
            image.PutColor(int32_t(x), int32_t(y), colours[y % 6]);
        }
    }
    Bytes out;
    ASSERT_TRUE(kvtest::EncodeToMemory(image, FORMAT_RAW, out)) << image.LastError();
    KvImage decoded;
    ASSERT_TRUE(DecodeRaw(out, decoded)) << decoded.LastError();
    const kvtest::Rgba source = kvtest::ToRgba(image);
    const kvtest::Rgba ours = kvtest::ToRgba(decoded);
    const kvtest::Difference toSource = kvtest::Compare(source, ours);
    EXPECT_FALSE(toSource.sizeMismatch);
    std::printf("linear DNG through our reader: largest difference %d from the picture\n", toSource.largest);

    kvtest::TempDir dir;
    const std::string path = dir.File("picture.dng");
    ASSERT_TRUE(kvtest::WriteFile(path, out));
    kvtest::Rgba peer, shown;
    if (!DecodeWithPeer(path, 0, peer) || !DecodeWithPeer(path, 0, shown, "-W -c 0 -g 2.4 12.92")) {
        GTEST_SKIP() << "dcraw_emu not available";
    }
    const kvtest::Difference toPeer = kvtest::Compare(ours, peer);
    EXPECT_EQ(toPeer.pixels, 0u) << kvtest::Describe(toPeer);
    const kvtest::Difference asStored = kvtest::Compare(source, shown);
    EXPECT_FALSE(asStored.sizeMismatch);
    EXPECT_LE(asStored.largest, 1) << kvtest::Describe(asStored);
}

// A deep picture keeps its 16 bits: the library's converter, asked for linear 16-bit output,
// gives back the sRGB-decoded samples. Alpha has no place in a DNG and is left out.
TEST(KvImageRAW, WritesDeepPicturesAndRefusesPalettes)
{
    KvImage deep;
    constexpr uint32_t kSide = 24;
    uint16_t* samples = deep.CreateDeep(kSide, kSide, 4, FORMAT_PNG);
    ASSERT_NE(samples, nullptr);
    for (size_t i = 0; i < kSide * kSide * 4; ++i) samples[i] = static_cast<uint16_t>(i * 4099 + 1234);
    Bytes out;
    ASSERT_TRUE(kvtest::EncodeToMemory(deep, FORMAT_RAW, out)) << deep.LastError();
    kvtest::TempDir dir;
    const std::string path = dir.File("deep.dng"), ppm = dir.File("linear.ppm");
    ASSERT_TRUE(kvtest::WriteFile(path, out));
    if (kvtest::HaveTool("dcraw_emu")) {
        ASSERT_EQ(kvtest::Run("dcraw_emu -4 -H 0 -o 1 -Z " + kvtest::Quote(ppm) + " " + kvtest::Quote(path) +
                              " >/dev/null 2>&1"), 0);
        const Bytes bytes = kvtest::ReadFile(ppm);
        unsigned width = 0, height = 0, maxval = 0;
        int consumed = 0;
        const std::string head(bytes.begin(), bytes.begin() + std::min<size_t>(bytes.size(), 64));
        ASSERT_EQ(std::sscanf(head.c_str(), "P6 %u %u %u%n", &width, &height, &maxval, &consumed), 3);
        ASSERT_EQ(width, kSide);
        ASSERT_EQ(height, kSide);
        ASSERT_EQ(maxval, 65535u);
        const size_t start = size_t(consumed) + 1;
        ASSERT_GE(bytes.size(), start + kSide * kSide * 6);
        for (size_t pixel = 0; pixel < kSide * kSide; ++pixel) {
            for (size_t c = 0; c < 3; ++c) {
                const double encoded = samples[pixel * 4 + c] / 65535.0;
                const double linear = encoded <= 0.04045 ? encoded / 12.92 : std::pow((encoded + 0.055) / 1.055, 2.4);
                const size_t at = start + (pixel * 3 + c) * 2;
                const int read = bytes[at] << 8 | bytes[at + 1];
                // The colour matrix goes through the file as rationals: its identity is
                // within a few parts in a thousand.
                EXPECT_NEAR(read, linear * 65535, 2 + linear * 65535 * 0.005) << "pixel " << pixel << " channel " << c;
            }
        }
    }

    KvImage palette(4, 4, 8, FORMAT_BMP);
    palette.SetPaletteEntry(0, 10, 200, 30);
    EXPECT_FALSE(kvtest::EncodeToMemory(palette, FORMAT_RAW, out));
    EXPECT_STREQ(palette.LastError(), "DNG takes 24-bit pictures");
    KvImageRAW codec;
    EXPECT_FALSE(codec.Encode(nullptr));
    EXPECT_FALSE(codec.Decode(nullptr));
}

// Our own writers' output: none of it is sensor data, whatever the library would make of it.
TEST(KvImageRAW, OurOtherFormatsAreNotRaw)
{
    // The size keeps red and green from wrapping (36 * 7 = 252, 22 * 11 = 242), while blue wraps:
    // 36 * 22 = 792 is stored as 24.
    KvImage picture(37, 23, 24, FORMAT_BMP);
    for (uint32_t y = 0; y < picture.Height(); ++y)
        for (uint32_t x = 0; x < picture.Width(); ++x)
            picture.PutColor(static_cast<int32_t>(x), static_cast<int32_t>(y),
                             RGBQUAD{uint8_t(x * 7), uint8_t(y * 11), uint8_t(x * y), 0});
    int encoded = 0;
    for (uint32_t format : {FORMAT_BMP, FORMAT_JPG, FORMAT_PNG, FORMAT_ICO, FORMAT_TIF, FORMAT_TGA, FORMAT_PCX,
                            FORMAT_GIF, FORMAT_SKA, FORMAT_WBMP}) {
        KvImage copy(picture);
        Bytes file;
        // A format that cannot be written is passed over here. The minimum of six after the loop
        // keeps the test from succeeding with hardly anything checked.
        if (!kvtest::EncodeToMemory(copy, format, file)) continue;
        ++encoded;
        KvImage image;
        EXPECT_FALSE(DecodeRaw(file, image)) << format;
        EXPECT_STREQ(image.LastError(), kNotRaw) << format;
        // The content-sniffing fallback gives them to their own decoders.
        KvImage sniffed;
        ASSERT_TRUE(kvtest::DecodeFromMemory(file, FORMAT_UNKNOWN, sniffed)) << format;
        EXPECT_NE(sniffed.Format(), uint32_t{FORMAT_RAW}) << format;
    }
    EXPECT_GE(encoded, 6);
}

// A 16-bit grey TIFF that names a camera the library knows is taken by the library for that
// camera's sensor dump; it is a grey picture, and refused. The same data marked as a colour
// filter array is raw.
TEST(KvImageRAW, CameraNamedGreyTiffIsNotRaw)
{
    DngLayout grey = SensorLayout(32, 32, kRGGB, 16);
    grey.dngTags = false;
    grey.photometric = 1;
    grey.make = "Canon";
    grey.model = "Canon EOS 5D";
    KvImage image;
    EXPECT_FALSE(DecodeRaw(MakeDng(grey), image));
    EXPECT_STREQ(image.LastError(), kNotRaw);

    // Changing the photometric value alone also brings in the two filter pattern tags through
    // MakeDng, while the camera's name and the samples stay the same.
    DngLayout mosaic = grey;
    mosaic.photometric = 32803;
    KvImage raw;
    EXPECT_TRUE(DecodeRaw(MakeDng(mosaic), raw)) << raw.LastError();
    EXPECT_EQ(raw.Width(), 32u);
}

TEST(KvImageRAW, CorpusFilesOfOtherFormatsAreNotRaw)
{
    if (kvtest::CorpusDir().empty()) GTEST_SKIP() << "corpus not available";
    size_t checked = 0;
    for (const char* folder : {"bmp", "gif", "png", "jpeg", "ico", "tiff", "tga", "pcx", "wbmp", "wmf", "emf", "jp2",
                               "j2k", "pgx", "pnm", "ras", "mng", "ska", "damaged"}) {
        for (const std::string& name : kvtest::CorpusFiles(folder)) {
            const std::string path = kvtest::CorpusDir() + "/" + folder + "/" + name;
            // The folders may hold DNG files, which are sensor data and must not be expected to
            // give the refusal. The damaged ones have their own test below.
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".dng") == 0) continue;
            KvImage image;
            EXPECT_FALSE(DecodeRawFile(path, image)) << path;
            EXPECT_STREQ(image.LastError(), kNotRaw) << path;
            ++checked;
        }
    }
    EXPECT_GT(checked, 100u);
}

TEST(KvImageRAW, CutFilesFailOrDecodeWithDamageNoted)
{
    const Bytes whole = MakeDng(SensorLayout(48, 32, kRGGB, 16));
    const size_t strip = 48 * 32 * 2;
    // Inside the header, inside the sensor data, inside the directory, just short of the end.
    for (size_t length : {size_t{4}, size_t{9}, size_t{8 + strip / 3}, size_t{8 + strip + 20}, whole.size() - 1}) {
        const Bytes cut(whole.begin(), whole.begin() + static_cast<long>(length));
        KvImage image;
        // Either outcome is accepted, but not a half one: success must bring the right width and
        // pixels, and failure must bring a message.
        if (DecodeRaw(cut, image)) {
            EXPECT_EQ(image.Width(), 48u) << length;
            EXPECT_TRUE(image.HasPixels()) << length;
        } else {
            EXPECT_STRNE(image.LastError(), "") << length;
        }
    }
}

// The directory is intact but claims three times the rows the file holds: the library stops
// at the end of the file, and its own message says why.
TEST(KvImageRAW, SensorDataEndingEarlyFailsWithTheLibrarysMessage)
{
    DngLayout layout = SensorLayout(40, 24, kBGGR, 16);
    // The 40 by 24 samples fill 1920 bytes where 72 rows need 5760. The directory behind the strip
    // is far too small to make up the difference, so reading must reach the end of the file.
    layout.claimedHeight = 72;
    KvImage image;
    EXPECT_FALSE(DecodeRaw(MakeDng(layout), image));
    EXPECT_STREQ(image.LastError(), "KvImageRAW: Unexpected end of file");
}

TEST(KvImageRAW, DamagedCorpusFilesFailCleanly)
{
    const std::vector<std::string> files = kvtest::CorpusFiles("damaged");
    if (files.empty()) GTEST_SKIP() << "corpus not available";
    for (const std::string& name : files) {
        if (name.size() < 4 || name.compare(name.size() - 4, 4, ".dng") != 0) continue;
        KvImage image;
        // Unlike the cut fixtures above, a damaged file that still decodes must be marked as
        // partial.
        if (DecodeRawFile(kvtest::CorpusDir() + "/damaged/" + name, image)) {
            EXPECT_TRUE(image.IsPartial()) << name;
        } else {
            EXPECT_STRNE(image.LastError(), "") << name;
        }
    }
}

TEST(KvImageRAW, HugeClaimedSizeFailsBeforeAllocating)
{
    DngLayout layout = SensorLayout(16, 16, kRGGB, 16);
    // The claim is 3.6 billion pixels over a strip of 512 bytes. Getting the size message rather
    // than the end-of-file one shows that the limit is tested before the samples are read.
    layout.claimedWidth = 60000;
    layout.claimedHeight = 60000;
    KvImage image;
    EXPECT_FALSE(DecodeRaw(MakeDng(layout), image));
    EXPECT_STREQ(image.LastError(), "KvImageRAW: image too large");
}

// Pixels ten times as tall as wide are stretched after demosaicing: a picture whose working
// copy fits becomes one ten times larger, refused before anything is read.
TEST(KvImageRAW, StretchBeyondTheBudgetFailsBeforeAllocating)
{
    DngLayout layout = SensorLayout(24, 24, kRGGB, 16);
    // 4000 by 2000 is 8 million pixels; at a scale of 0.1 the rows grow to 20000 and the picture
    // to 80 million. The limit must therefore be applied to the stretched size as well as the
    // sensor's.
    layout.claimedWidth = 4000;
    layout.claimedHeight = 2000;
    layout.horizontalScale = 0.1;
    KvImage stretched;
    EXPECT_FALSE(DecodeRaw(MakeDng(layout), stretched));
    EXPECT_STREQ(stretched.LastError(), "KvImageRAW: image too large");
    // Square pixels fit the budget; the same header then fails for want of sensor data.
    layout.horizontalScale = 0;
    KvImage square;
    EXPECT_FALSE(DecodeRaw(MakeDng(layout), square));
    EXPECT_STREQ(square.LastError(), "KvImageRAW: Unexpected end of file");
}

TEST(KvImageRAW, NonSquarePixelsAreStretchedLikeTheLibrarysConverter)
{
    DngLayout layout = SensorLayout(30, 24, kGRBG, 16);
    layout.horizontalScale = 0.5;
    const Bytes file = MakeDng(layout);
    KvImage image;
    ASSERT_TRUE(DecodeRaw(file, image)) << image.LastError();
    EXPECT_EQ(image.Width(), 30u);
    // The width stays and the height grows by 1.0 / 0.5, from 24 to 48 rows.
    EXPECT_EQ(image.Height(), 48u);
    kvtest::TempDir dir;
    const std::string path = dir.File("tall.dng");
    ASSERT_TRUE(kvtest::WriteFile(path, file));
    kvtest::Rgba peer;
    if (!DecodeWithPeer(path, 0, peer)) GTEST_SKIP() << "dcraw_emu not available";
    const kvtest::Difference difference = kvtest::Compare(kvtest::ToRgba(image), peer);
    EXPECT_EQ(difference.pixels, 0u) << kvtest::Describe(difference);
}

TEST(KvImageRAW, UnknownCompressionHasNoDecoder)
{
    Bytes file = MakeDng(SensorLayout(24, 16, kRGGB, 16));
    // Compression is the fifth entry of the directory; 5 (LZW) has no raw decoder.
    const uint32_t directory = file[4] | file[5] << 8 | file[6] << 16 | uint32_t(file[7]) << 24;
    // Skips the 2-byte count and four entries of 12 bytes, giving 826. The check below confirms
    // the tag's low byte (259 is 0x0103, so 3) before the file is altered.
    const size_t compression = directory + 2 + 12 * 4;
    ASSERT_EQ(file[compression], 259 & 0xFF);
    // The value follows the tag, type and count, 2 + 2 + 4 bytes into the entry. Its high byte is
    // already 0.
    file[compression + 8] = 5;
    KvImage image;
    EXPECT_FALSE(DecodeRaw(file, image));
    EXPECT_STREQ(image.LastError(), "KvImageRAW: missing raw decoder");
}

// Offsets in the file are from its own start, wherever the stream stood when decoding began.
TEST(KvImageRAW, FileInsideALargerStreamDecodesTheSame)
{
    const Bytes file = MakeDng(SensorLayout(26, 24, kGRBG, 14, 6));
    KvImage alone;
    ASSERT_TRUE(DecodeRaw(file, alone)) << alone.LastError();

    // The filler shifts everything by 100 bytes, so the strip the file places at 8 lies at 108 in
    // the stream. A decoder that ignored the starting position would read the filler as a header.
    Bytes embedded(100, 0xAB);
    embedded.insert(embedded.end(), file.begin(), file.end());
    KvMemFile stream(embedded.data(), static_cast<int32_t>(embedded.size()));
    // The stream must stand at the embedded file's first byte before Decode is called, since that
    // position is taken as the file's start.
    ASSERT_TRUE(stream.Seek(100, SEEK_SET));
    KvImage inside;
    inside.SetOptionFor(0, FORMAT_RAW);
    ASSERT_TRUE(inside.Decode(&stream, FORMAT_RAW)) << inside.LastError();
    const kvtest::Difference difference = kvtest::Compare(kvtest::ToRgba(inside), kvtest::ToRgba(alone));
    EXPECT_EQ(difference.pixels, 0u) << kvtest::Describe(difference);
    EXPECT_FALSE(difference.sizeMismatch);
}

// --- deep samples ---

// Asked for deep samples, the library's 16-bit output: its 8-bit view is the 8-bit decode,
// for our mosaics (one turned on its side) and every corpus file.
TEST(KvImageRAW, DeepSamplesViewAsTheEightBitDecode)
{
    for (const DngLayout& layout : {SensorLayout(32, 24, kBGGR, 12), SensorLayout(33, 23, kBGGR, 12, 6)}) {
        KvImage deep;
        kvtest::ExpectDeepViewMatches(MakeDng(layout), FORMAT_RAW, true, &deep);
        EXPECT_EQ(deep.DeepChannels(), 3u);
    }
    const std::vector<std::string> files = kvtest::CorpusFiles("raw");
    for (const std::string& name : files) {
        SCOPED_TRACE(name);
        kvtest::ExpectDeepViewMatches(kvtest::ReadFile(kvtest::CorpusDir() + "/raw/" + name), FORMAT_RAW, true);
    }
}

}  // namespace
