/*
 * Builds small TIFF files in memory, decodes them through KvImage and KvImageTIF, and checks
 * pixels, palettes, metadata, damage reports and error texts against values worked out by hand.
 * Encoding runs the other way: sample pictures are saved, then their tags are read through libtiff
 * and their pixels through our decoder and outside readers. TiffBuilder collects fields and pixel
 * blocks and lays the file out only in Bytes(); WithDirectory() then appends linked directories to
 * that result, relying on its first directory starting at byte 8. Corpus tests compare real files
 * with reference PNGs and skip themselves when the corpus is absent. Most of the other cases are
 * parameter tables, where an option of 0 leaves the compression to the image.
 */
#include <gtest/gtest.h>

#include <tiffio.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "codecs/library/ExifReader.h"
#include "codecs/library/KvImageTIF.h"
#include "image/KvFile.h"
#include "image/KvImage.h"
#include "support/TestSupport.h"

namespace {

using kvtest::Rgba;

// ---------------------------------------------------------------------------------------
// Fixture files: a little-endian classic TIFF with one page, its IFD first and the pixel
// blocks (strips or tiles) last, so cutting the tail damages the last blocks only.

class TiffBuilder {
public:
    // Values are held as 32 bits whatever the field type, and Bytes() narrows them when writing. A
    // SHORT of 257 * 20 = 5140 fits, while 65536 would be written as 0.
    TiffBuilder& Short(uint16_t tag, std::vector<uint32_t> values) { return Add(tag, 3, std::move(values)); }
    TiffBuilder& Long(uint16_t tag, std::vector<uint32_t> values) { return Add(tag, 4, std::move(values)); }
    // BYTE (1) or UNDEFINED (7) values, one byte each.
    TiffBuilder& Octets(uint16_t tag, uint16_t type, const std::vector<uint8_t>& bytes)
    {
        // Each byte becomes one 32-bit element, so the field's count is the number of octets and
        // ValueBytes() charges one byte for each.
        return Add(tag, type, std::vector<uint32_t>(bytes.begin(), bytes.end()));
    }
    TiffBuilder& Rational(uint16_t tag, uint32_t numerator, uint32_t denominator)
    {
        // One rational is held as two elements. Bytes() halves the element count for type 5, so
        // 29/10 is written with count 1 and 8 bytes of data.
        return Add(tag, 5, {numerator, denominator});
    }
    // Basic grey or palette page: width, height, bits, samples, photometric, one strip per
    // `rowsPerStrip` rows cut from `pixels` (file rows top first, as the file stores them).
    TiffBuilder& Page(uint32_t width, uint32_t height, uint32_t bits, uint32_t samples, uint32_t photometric)
    {
        // BitsPerSample needs one value per sample: three 8-bit samples give {8, 8, 8}, which is 6
        // bytes and so ends up outside the directory entry, while a single sample stays inside it.
        Long(256, {width}).Long(257, {height}).Short(258, std::vector<uint32_t>(samples, bits));
        // Compression is set to 1 (none) here, so a fixture with compressed strips has to set tag
        // 259 after Page(), or this call would overwrite it.
        Short(259, {1}).Short(262, {photometric}).Short(277, {samples});
        // Rows are padded to whole bytes: 4 pixels of 1 bit take (4 + 7) / 8 = 1 byte, and 7
        // pixels of 13 bits take (91 + 7) / 8 = 12.
        rowBytes = (width * bits * samples + 7) / 8;
        this->height = height;
        return *this;
    }
    // Page() must come first, because it sets the row size. With a row size of 0 the loop below
    // would step by 0 and never end for non-empty pixels.
    TiffBuilder& Strips(const std::vector<uint8_t>& pixels, uint32_t rowsPerStrip)
    {
        Long(278, {rowsPerStrip});
        blocks.clear();
        // A page 4 wide with 8-bit grey and 2 rows per strip gives 8 bytes per strip, so 24 bytes
        // of pixels become 3 blocks.
        const size_t stripBytes = size_t{rowBytes} * rowsPerStrip;
        for (size_t start = 0; start < pixels.size(); start += stripBytes) {
            // The last block may be short. The number of blocks follows from the bytes given and
            // not from the page height, which lets a fixture claim a huge page and supply 3 bytes.
            const size_t end = std::min(pixels.size(), start + stripBytes);
            blocks.emplace_back(pixels.begin() + static_cast<long>(start), pixels.begin() + static_cast<long>(end));
        }
        // Only the tag numbers are noted here. The offsets and counts themselves depend on the
        // final layout, so Bytes() fills them in.
        offsetsTag = 273;
        countsTag = 279;
        return *this;
    }
    // Blocks as given, one strip each (compressed strips).
    TiffBuilder& StripBlocks(std::vector<std::vector<uint8_t>> strips, uint32_t rowsPerStrip)
    {
        Long(278, {rowsPerStrip});
        // The strips are stored untouched and the row size plays no part, since a compressed strip
        // can have any length. The caller declares the compression itself.
        blocks = std::move(strips);
        offsetsTag = 273;
        countsTag = 279;
        return *this;
    }
    TiffBuilder& Tiles(uint32_t tileWidth, uint32_t tileLength, std::vector<std::vector<uint8_t>> tiles)
    {
        Long(322, {tileWidth}).Long(323, {tileLength});
        // Tiles are expected left to right, then top to bottom, with edge tiles at full size
        // including their padding. Nothing compares their length with the declared size, so a
        // fixture can hand in tiles that are too short.
        blocks = std::move(tiles);
        offsetsTag = 324;
        countsTag = 325;
        return *this;
    }
    TiffBuilder& Remove(uint16_t tag)
    {
        fields.erase(tag);
        return *this;
    }

    // Works in two passes because offsets must be known before anything is written: the first adds
    // up the sizes of out-of-line values, the second writes the entries. The result is header,
    // directory, out-of-line values, then blocks.
    std::vector<uint8_t> Bytes() const
    {
        // Works on a copy, so the block offsets added below do not enter the builder and Bytes()
        // can be called again after more fields are set.
        std::map<uint16_t, Field> all = fields;
        uint32_t blockBytes = 0;
        for (const auto& block : blocks) blockBytes += static_cast<uint32_t>(block.size());
        if (offsetsTag != 0) {
            // The offsets are still unknown, but the array must already have its final length:
            // with two or more blocks it lies outside the entry and shifts where the blocks start.
            all[offsetsTag] = Field{4, std::vector<uint32_t>(blocks.size(), 0)};
            std::vector<uint32_t> counts;
            for (const auto& block : blocks) counts.push_back(static_cast<uint32_t>(block.size()));
            all[countsTag] = Field{4, counts};
        }
        const uint32_t ifdOffset = 8;
        // Two bytes of entry count, 12 per entry and 4 for the link to the next directory. A
        // Page() plus Strips() fixture has 9 fields, so 2 + 108 + 4 = 114 bytes, and out-of-line
        // values start at 8 + 114 = 122.
        const uint32_t ifdBytes = 2 + 12 * static_cast<uint32_t>(all.size()) + 4;
        uint32_t extra = ifdOffset + ifdBytes;
        // Out-of-line values, then the blocks.
        uint32_t extraBytes = 0;
        for (const auto& [tag, field] : all) {
            const uint32_t size = ValueBytes(field);
            // A value of up to 4 bytes sits inside its entry. Longer ones are rounded up to an
            // even size so that the next value starts on an even offset: 5 bytes take up 6.
            if (size > 4) extraBytes += (size + 1) & ~1u;
        }
        uint32_t blockOffset = extra + extraBytes;
        if (offsetsTag != 0) {
            for (size_t i = 0; i < blocks.size(); ++i) {
                // Blocks follow one another without padding, in the order in which they are
                // appended at the end. Changing one of the two orders alone would make the offsets
                // point at the wrong pixels.
                all[offsetsTag].values[i] = blockOffset;
                blockOffset += static_cast<uint32_t>(blocks[i].size());
            }
        }
        // The buffer starts as zeros, which supplies the padding after odd-sized values and the
        // unused bytes of values shorter than 4 bytes.
        std::vector<uint8_t> out(extra + extraBytes);
        out[0] = 'I';
        out[1] = 'I';
        Put16(out, 2, 42);
        Put32(out, 4, ifdOffset);
        Put16(out, ifdOffset, static_cast<uint16_t>(all.size()));
        uint32_t entry = ifdOffset + 2;
        // TIFF wants directory entries in ascending tag order, and iterating a std::map delivers
        // that however the fixture added them.
        for (const auto& [tag, field] : all) {
            const uint32_t size = ValueBytes(field);
            const uint32_t count = field.type == 5 ? static_cast<uint32_t>(field.values.size() / 2)
                                                   : static_cast<uint32_t>(field.values.size());
            Put16(out, entry, tag);
            Put16(out, entry + 2, field.type);
            Put32(out, entry + 4, count);
            // Values start at the entry's own value field and are left-aligned there. Only a value
            // over 4 bytes moves to the out-of-line area, leaving its offset in the entry.
            uint32_t at = entry + 8;
            if (size > 4) {
                Put32(out, entry + 8, extra);
                at = extra;
                // Must use the same rounding as the sizing pass, or the last values would run past
                // the space reserved before the blocks.
                extra += (size + 1) & ~1u;
            }
            for (uint32_t value : field.values) {
                if (field.type == 1 || field.type == 7) {
                    out[at++] = static_cast<uint8_t>(value);
                } else if (field.type == 3) {
                    Put16(out, at, static_cast<uint16_t>(value));
                    at += 2;
                } else {
                    // Reached by LONG and by both halves of a RATIONAL, each 4 bytes.
                    Put32(out, at, value);
                    at += 4;
                }
            }
            entry += 12;
        }
        // A zero link ends the directory chain, so the file has exactly one page.
        Put32(out, entry, 0);
        // The buffer's size here equals the first block offset computed above, so the appended
        // blocks land where the offset field says.
        for (const auto& block : blocks) out.insert(out.end(), block.begin(), block.end());
        (void)blockBytes;
        return out;
    }

private:
    struct Field {
        uint16_t type = 0;
        std::vector<uint32_t> values;
    };

    TiffBuilder& Add(uint16_t tag, uint16_t type, std::vector<uint32_t> values)
    {
        // Setting a tag again replaces its value. The RowsPerStripZero fixture uses this to
        // overwrite what Strips() stored.
        fields[tag] = Field{type, std::move(values)};
        return *this;
    }
    static uint32_t ValueBytes(const Field& field)
    {
        // A RATIONAL falls under the 4-byte case, and because it holds two elements its size comes
        // out as 8.
        const uint32_t each = field.type == 1 || field.type == 7 ? 1 : field.type == 3 ? 2 : 4;
        return static_cast<uint32_t>(field.values.size()) * each;
    }
    static void Put16(std::vector<uint8_t>& out, size_t at, uint16_t value)
    {
        // The low byte goes first by explicit shifts, so the fixture is the same on a host of
        // either byte order. The caller must have sized the buffer beyond at + 1.
        out[at] = static_cast<uint8_t>(value);
        out[at + 1] = static_cast<uint8_t>(value >> 8);
    }
    static void Put32(std::vector<uint8_t>& out, size_t at, uint32_t value)
    {
        Put16(out, at, static_cast<uint16_t>(value));
        Put16(out, at + 2, static_cast<uint16_t>(value >> 16));
    }

    // Keyed by tag, so a tag occurs once at most and Bytes() writes in sorted order.
    std::map<uint16_t, Field> fields;
    std::vector<std::vector<uint8_t>> blocks;
    // Zero means that no strips or tiles were given, in which case Bytes() writes neither an
    // offset nor a count field.
    uint16_t offsetsTag = 0;
    uint16_t countsTag = 0;
    uint32_t rowBytes = 0;
    uint32_t height = 0;
};

bool DecodeTiff(const std::vector<uint8_t>& bytes, KvImage& image)
{
    // The format is stated by the caller, so bytes of any origin can be handed to the TIFF
    // decoder. After a failure the reason is in the image's LastError().
    return kvtest::DecodeFromMemory(bytes, FORMAT_TIF, image);
}

std::vector<uint8_t> EncodeTiff(KvImage& image)
{
    std::vector<uint8_t> bytes;
    // A failed encode is recorded without stopping the test, and the caller then receives whatever
    // bytes were produced.
    EXPECT_TRUE(kvtest::EncodeToMemory(image, FORMAT_TIF, bytes)) << image.LastError();
    return bytes;
}

uint8_t GreyAt(const Rgba& picture, uint32_t x, uint32_t y)
{
    // Grey pixels carry the same value in red, green and blue, so red stands for all three. For a
    // coloured pixel this would be the red channel alone.
    return picture.At(x, y)[0];
}

int Quiet(TIFF*, void*, const char*, const char*, va_list)
{
    // A non-zero result tells libtiff that the message has been dealt with, so it does not go on
    // to the process-wide handler that prints it.
    return 1;
}

// The test reads tags through libtiff itself, without its messages.
TIFF* OpenQuietly(const std::string& path)
{
    // The handlers belong to this one handle and leave libtiff's global handlers, which the code
    // under test may use, as they were. libtiff takes over the settings while opening, so the
    // options can be freed straight away, also when the open fails and null is returned.
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options, Quiet, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options, Quiet, nullptr);
    TIFF* tif = TIFFOpenExt(path.c_str(), "r", options);
    TIFFOpenOptionsFree(options);
    return tif;
}

// Tags of a written file, read back through libtiff itself.
struct WrittenTags {
    // A tag missing from the file leaves its member as initialised, so predictor 0 in the
    // expectations means that no Predictor field was written.
    uint16_t samples = 0, bits = 0, photometric = 0, compression = 0, predictor = 0;
    // A subfile type of 99 tells a missing field apart from a stored 0, the value an ordinary save
    // must have.
    uint32_t rowsPerStrip = 0, subfileType = 99;
    bool hasExtraSamples = false, hasPageNumber = false, hasPageName = false;
    std::vector<uint16_t> red, green, blue;
};

WrittenTags ReadTags(const std::string& path)
{
    WrittenTags tags;
    TIFF* tif = OpenQuietly(path);
    // A failed open is recorded here, and the defaults are returned so that the caller's own
    // expectations still run.
    if (tif == nullptr) {
        ADD_FAILURE() << "libtiff cannot open " << path;
        return tags;
    }
    TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &tags.samples);
    TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &tags.bits);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &tags.photometric);
    TIFFGetField(tif, TIFFTAG_COMPRESSION, &tags.compression);
    TIFFGetField(tif, TIFFTAG_PREDICTOR, &tags.predictor);
    TIFFGetField(tif, TIFFTAG_ROWSPERSTRIP, &tags.rowsPerStrip);
    TIFFGetField(tif, TIFFTAG_SUBFILETYPE, &tags.subfileType);
    uint16_t count = 0;
    uint16_t* kinds = nullptr;
    // libtiff reports ExtraSamples only when the file holds the tag.
    tags.hasExtraSamples = TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &count, &kinds) == 1 && count > 0;
    // libtiff returns the page number and the total through two pointers. Both must be passed
    // although just the presence of the field matters here.
    uint16_t page = 0, total = 0;
    tags.hasPageNumber = TIFFGetField(tif, TIFFTAG_PAGENUMBER, &page, &total) == 1;
    char* name = nullptr;
    tags.hasPageName = TIFFGetField(tif, TIFFTAG_PAGENAME, &name) == 1;
    uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
    if (TIFFGetField(tif, TIFFTAG_COLORMAP, &red, &green, &blue) == 1) {
        // Each channel's table has 2 to the power of the bit depth entries, 256 for 8 bits, so the
        // bit depth has to be read before the colour map.
        const size_t entries = size_t{1} << tags.bits;
        // The tables belong to the libtiff handle and vanish with TIFFClose(), so they are copied
        // first.
        tags.red.assign(red, red + entries);
        tags.green.assign(green, green + entries);
        tags.blue.assign(blue, blue + entries);
    }
    TIFFClose(tif);
    return tags;
}

// ---------------------------------------------------------------------------------------
// Conformance with the corpus references.

class CorpusTiff : public ::testing::TestWithParam<std::string> {};

// The reference rules: 16-bit samples by their high byte, except that a stripped 16-bit grey
// page is scaled so that its brightest sample fills 8 bits (our narrowing); 1 level of
// tolerance for 16-bit reductions, CMYK and L*a*b*.
struct PageFacts {
    uint16_t bits = 0, samples = 0, photometric = 0;
    bool tiled = false;
};

PageFacts FirstPageFacts(const std::string& path)
{
    PageFacts facts;
    TIFF* tif = OpenQuietly(path);
    // A file that libtiff cannot open gives all zeros, which matches none of the special cases in
    // the comparison and therefore asks for an exact match.
    if (tif == nullptr) return facts;
    // The defaulted getter fills in TIFF's default of 1 where a file omits the field, as bilevel
    // files may. A plain getter would leave 0.
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &facts.bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &facts.samples);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &facts.photometric);
    facts.tiled = TIFFIsTiled(tif) != 0;
    TIFFClose(tif);
    return facts;
}

TEST_P(CorpusTiff, DecodesLikeTheReference)
{
    // The empty name is the placeholder that CorpusTiffFiles() supplies when there are no files.
    if (GetParam().empty()) GTEST_SKIP() << "corpus absent";
    const std::string path = kvtest::CorpusDir() + "/tiff/" + GetParam();
    Rgba expected;
    const bool hasReference = kvtest::ReadPngRgba(path + ".ref.png", expected);

    KvImage image;
    const bool decoded = image.Load(path.c_str(), FORMAT_TIF);
    if (!hasReference) {
        // No agreed answer: it must only end cleanly, with a text when it fails.
        if (!decoded) {
            EXPECT_STRNE(image.LastError(), "");
        }
        return;
    }
    const PageFacts facts = FirstPageFacts(path);
    // Reached only after a failed decode, so a 16-bit CMYK page that does decode is still compared
    // with its reference.
    if (!decoded && facts.photometric == PHOTOMETRIC_SEPARATED && facts.bits == 16) {
        GTEST_SKIP() << "the library's RGBA reader has no 16-bit CMYK: " << image.LastError();
    }
    ASSERT_TRUE(decoded) << image.LastError();
    EXPECT_EQ(image.Format(), FORMAT_TIF);
    Rgba actual = kvtest::ToRgba(image);

    int tolerance = 0;
    // These pages pass through a reduction or a colour conversion where two correct readers can
    // round differently by one level.
    if (facts.bits == 16 || facts.photometric == PHOTOMETRIC_SEPARATED || facts.photometric == PHOTOMETRIC_CIELAB) {
        tolerance = 1;
    }
    // The shift applies only to pages that the decoder rescales. Tiled pages keep the plain high
    // byte and go to the ordinary comparison.
    if (facts.bits == 16 && facts.samples == 1 && !facts.tiled && facts.photometric == PHOTOMETRIC_MINISBLACK) {
        // Ours = v >> (8 - t) where t makes the brightest sample reach bit 7; the reference
        // is v >> 8, so ours >> t must equal it.
        uint8_t brightest = 0;
        // Reads the red byte of each 4-byte pixel. The reference is grey, so that is the high byte
        // of the brightest sample.
        for (size_t i = 0; i < expected.pixels.size(); i += 4) brightest = std::max(brightest, expected.pixels[i]);
        // Example: a brightest sample of 4095 is 15 in the reference, with 4 leading zero bits, so
        // t = 4. Ours holds 4095 >> 4 = 255, and 255 >> 4 = 15 agrees. If the reference is all
        // zero, every sample was below 256, and shifting ours by 8 clears it to match.
        const int t = brightest == 0 ? 8 : std::countl_zero(brightest);
        for (size_t i = 0; i < actual.pixels.size(); i += 4) {
            // Alpha, the fourth byte, is left out because the scaling never touched it.
            for (int c = 0; c < 3; ++c) actual.pixels[i + c] = static_cast<uint8_t>(actual.pixels[i + c] >> t);
        }
        // Undoing the scale leaves exactly the bits of the reference, so the allowance for 16-bit
        // pages is withdrawn.
        tolerance = 0;
    }
    const kvtest::Difference difference = kvtest::Compare(actual, expected, tolerance);
    // Size is checked apart from the pixels, so a wrongly sized picture is named as such in the
    // report.
    EXPECT_FALSE(difference.sizeMismatch) << actual.width << "x" << actual.height << " vs " << expected.width << "x"
                                          << expected.height;
    EXPECT_EQ(difference.pixels, 0u) << kvtest::Describe(difference);
}

std::vector<std::string> CorpusTiffFiles()
{
    std::vector<std::string> names = kvtest::CorpusFiles("tiff");
    if (names.empty()) names.push_back("");  // one skipped case instead of an empty suite
    return names;
}

std::string CaseName(const ::testing::TestParamInfo<std::string>& info)
{
    // GoogleTest accepts only letters, digits and underscores here, so "a-b.tif" becomes
    // "a_b_tif". Two file names that differ only in punctuation would collide, and case names must
    // be unique.
    std::string name = info.param.empty() ? "absent" : info.param;
    for (char& c : name) {
        // The cast matters: std::isalnum is undefined for negative values, which a plain char
        // gives for non-ASCII bytes on many platforms.
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Corpus, CorpusTiff, ::testing::ValuesIn(CorpusTiffFiles()), CaseName);

// Every damaged file of any format goes straight to the TIFF decoder: it fails with a text
// or decodes what it can.
TEST(CorpusTiffDamaged, DamagedFilesEndCleanly)
{
    const std::string dir = kvtest::CorpusDir();
    if (dir.empty()) GTEST_SKIP() << "corpus absent";
    for (const std::string& name : kvtest::CorpusFiles("damaged")) {
        KvImage image;
        // Success is accepted without looking at the picture. What this loop demands is that a
        // refusal comes with a text and that no file brings the decoder down.
        if (!DecodeTiff(kvtest::ReadFile(dir + "/damaged/" + name), image)) {
            EXPECT_STRNE(image.LastError(), "") << name;
        }
    }
}

// ---------------------------------------------------------------------------------------
// Decoding: colour tables.

RGBQUAD Grey(uint8_t value)
{
    // RGBQUAD is ordered blue, green, red, reserved. The reserved byte is 0 because palette
    // entries are compared whole.
    return RGBQUAD{value, value, value, 0};
}

RGBQUAD Colour(uint8_t red, uint8_t green, uint8_t blue)
{
    // Takes the channels in the usual red, green, blue order and swaps them into RGBQUAD's order,
    // so expectations can be read naturally.
    return RGBQUAD{blue, green, red, 0};
}

struct TableCase {
    const char* name;
    uint32_t bits;
    uint32_t photometric;
    // The tables cover both readings of a colour map. One whose values all stay within 255 is
    // taken as 8-bit and used as it is, while one with larger values is scaled down to 8 bits.
    std::vector<uint32_t> colorMap;  // red, green, blue arrays of 2^bits each; empty: none
    std::vector<uint8_t> row;         // the one file row (4 pixels)
    // The depth of the decoded image, not of the file: 2-bit pages are expected to come out with 8
    // bits per pixel.
    uint32_t depth;
    std::vector<RGBQUAD> entries;     // the first palette entries expected
    std::vector<uint8_t> indices;     // the 4 indices expected
};

std::vector<uint32_t> Map4(std::vector<uint32_t> red, std::vector<uint32_t> green, std::vector<uint32_t> blue)
{
    // A TIFF colour map stores all reds, then all greens, then all blues. With 4 entries per
    // channel, entry 1 is made of elements 1, 5 and 9, which for the first palette case are 20, 50
    // and 80.
    std::vector<uint32_t> map = red;
    map.insert(map.end(), green.begin(), green.end());
    map.insert(map.end(), blue.begin(), blue.end());
    return map;
}

class ColourTables : public ::testing::TestWithParam<TableCase> {};

TEST_P(ColourTables, GivePaletteAndIndices)
{
    const TableCase& c = GetParam();
    TiffBuilder file;
    file.Page(4, 1, c.bits, 1, c.photometric).Strips(c.row, 1);
    // Left out when the case has no map, so grey pages are tested without the field.
    if (!c.colorMap.empty()) file.Short(320, c.colorMap);
    KvImage image;
    ASSERT_TRUE(DecodeTiff(file.Bytes(), image)) << image.LastError();
    ASSERT_EQ(image.BitDepth(), c.depth);
    // Checks just the entries that the case lists. The 4-bit case names two, enough to show the
    // direction and step of its ramp.
    for (uint32_t i = 0; i < c.entries.size(); ++i) {
        EXPECT_EQ(image.PaletteEntry(i), c.entries[i]) << "entry " << i;
    }
    for (int x = 0; x < 4; ++x) EXPECT_EQ(image.IndexAt(x, 0), c.indices[x]) << "x " << x;
}

// Pixels are packed from the high bits down: 0x50 is 0101 then padding, 0x1B is 00 01 10 11, and
// 0xE4 is the reverse order 3, 2, 1, 0. Grey ramps step by 255 / (levels - 1), so 85 for 2 bits
// and 17 for 4 bits, which makes entry 1 of the min-is-white page 255 - 17 = 238. In the scaled
// map 257 * 20 gives 20, while 256 must give 0: the scale divides by 257, and taking the high byte
// would give 1.
INSTANTIATE_TEST_SUITE_P(
    Decode, ColourTables,
    ::testing::Values(
        TableCase{"BilevelMinIsWhite", 1, 0, {}, {0x50}, 1, {Grey(255), Grey(0)}, {0, 1, 0, 1}},
        TableCase{"BilevelMinIsBlack", 1, 1, {}, {0x50}, 1, {Grey(0), Grey(255)}, {0, 1, 0, 1}},
        TableCase{"TwoBitGrey", 2, 1, {}, {0x1B}, 8, {Grey(0), Grey(85), Grey(170), Grey(255)}, {0, 1, 2, 3}},
        TableCase{"FourBitMinIsWhite", 4, 0, {}, {0x0F, 0x70}, 4, {Grey(255), Grey(238)}, {0, 15, 7, 0}},
        TableCase{"EightBitPaletteOf8BitValues", 2, 3,
                  Map4({10, 20, 30, 255}, {40, 50, 60, 0}, {70, 80, 90, 128}), {0x1B}, 8,
                  {Colour(10, 40, 70), Colour(20, 50, 80), Colour(30, 60, 90), Colour(255, 0, 128)}, {0, 1, 2, 3}},
        TableCase{"SixteenBitColorMapScaled", 2, 3,
                  Map4({0, 257 * 20, 65535, 256}, {65535, 0, 257 * 100, 0}, {0, 0, 0, 65535}), {0xE4}, 8,
                  {Colour(0, 255, 0), Colour(20, 0, 0), Colour(255, 100, 0), Colour(0, 0, 255)}, {3, 2, 1, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// Decoding: 16-bit samples.

std::vector<uint8_t> Samples16(const std::vector<uint16_t>& values)
{
    std::vector<uint8_t> bytes;
    for (uint16_t v : values) {
        // Low byte first, to agree with the "II" header that TiffBuilder writes: 4095 becomes FF
        // 0F.
        bytes.push_back(static_cast<uint8_t>(v));
        bytes.push_back(static_cast<uint8_t>(v >> 8));
    }
    return bytes;
}

// The brightest row sets the scale for the whole page: 4095 (12 significant bits) becomes 255,
// and a dim strip read later is brought to the same scale, not stretched on its own.
TEST(TiffDecode, SixteenBitGreyScaledByTheBrightestRow)
{
    TiffBuilder file;
    // One row per strip puts the dim second row in a strip of its own. The brightest sample needs
    // 12 bits, so every sample is shifted by 4: 2048 gives 128, 16 gives 1 and 255 in the second
    // strip gives 15.
    file.Page(3, 2, 16, 1, 1).Strips(Samples16({4095, 2048, 16, 255, 128, 0}), 1);
    KvImage image;
    ASSERT_TRUE(DecodeTiff(file.Bytes(), image)) << image.LastError();
    ASSERT_EQ(image.BitDepth(), 8u);
    const Rgba picture = kvtest::ToRgba(image);
    const uint8_t expected[2][3] = {{255, 128, 1}, {15, 8, 0}};
    for (uint32_t y = 0; y < 2; ++y)
        for (uint32_t x = 0; x < 3; ++x) EXPECT_EQ(GreyAt(picture, x, y), expected[y][x]) << x << "," << y;
}

TEST(TiffDecode, SixteenBitTilesKeepTheHighByte)
{
    // The page is 2 by 1, so just the first two samples of the 16 by 16 tile are visible and the
    // other 254 are padding.
    std::vector<uint16_t> tile(16 * 16, 0x0100);
    tile[0] = 0xFF00;
    tile[1] = 0x1234;
    TiffBuilder file;
    file.Page(2, 1, 16, 1, 1).Tiles(16, 16, {Samples16(tile)});
    KvImage image;
    ASSERT_TRUE(DecodeTiff(file.Bytes(), image)) << image.LastError();
    const Rgba picture = kvtest::ToRgba(image);
    EXPECT_EQ(GreyAt(picture, 0, 0), 0xFF);
    EXPECT_EQ(GreyAt(picture, 1, 0), 0x12);
}

// Tiles that reach past the right and bottom edges: only their inside lands in the picture.
TEST(TiffDecode, TiledGreyAcrossPartialTiles)
{
    // 20 by 18 needs a 2 by 2 grid of tiles, where the right-hand tiles contribute 4 columns and
    // the bottom ones 2 rows.
    const uint32_t width = 20, height = 18;
    std::vector<std::vector<uint8_t>> tiles;
    for (uint32_t ty = 0; ty < 2; ++ty)
        for (uint32_t tx = 0; tx < 2; ++tx) {
            std::vector<uint8_t> tile(16 * 16, 0xEE);
            // Each sample encodes its position on the page, 7 * row + column modulo 256. Page
            // pixel (17, 16) comes from the last tile at (1, 0) and must be 16 * 7 + 17 = 129, so
            // a tile put in the wrong place shows up.
            for (uint32_t y = 0; y < 16; ++y)
                for (uint32_t x = 0; x < 16; ++x) tile[y * 16 + x] = static_cast<uint8_t>((ty * 16 + y) * 7 + tx * 16 + x);
            tiles.push_back(tile);
        }
    TiffBuilder file;
    file.Page(width, height, 8, 1, 1).Tiles(16, 16, tiles);
    KvImage image;
    ASSERT_TRUE(DecodeTiff(file.Bytes(), image)) << image.LastError();
    ASSERT_EQ(image.Width(), width);
    ASSERT_EQ(image.Height(), height);
    const Rgba picture = kvtest::ToRgba(image);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) ASSERT_EQ(GreyAt(picture, x, y), static_cast<uint8_t>(y * 7 + x)) << x << "," << y;
}

TEST(TiffDecode, WidePaletteBecomes24Bit)
{
    // A 16-bit palette has 65536 entries per channel, stored channel after channel, so the green
    // of entry 7 is element 65536 + 7. That is more than an 8-bit index can address, hence the
    // 24-bit result.
    std::vector<uint32_t> map(3 * 65536, 0);
    map[1000] = 65535;              // red of entry 1000
    map[65536 + 7] = 257 * 10;      // green of entry 7
    map[2 * 65536 + 65535] = 65535; // blue of entry 65535
    TiffBuilder file;
    // The three samples are palette indices, chosen so that each pixel hits one of the entries
    // filled in above and picks up a single channel.
    file.Page(3, 1, 16, 1, 3).Strips(Samples16({1000, 7, 65535}), 1).Short(320, map);
    KvImage image;
    ASSERT_TRUE(DecodeTiff(file.Bytes(), image)) << image.LastError();
    ASSERT_EQ(image.BitDepth(), 24u);
    EXPECT_EQ(image.ColorAt(0, 0, false), Colour(255, 0, 0));
    EXPECT_EQ(image.ColorAt(1, 0, false), Colour(0, 10, 0));
    EXPECT_EQ(image.ColorAt(2, 0, false), Colour(0, 0, 255));
}

TEST(TiffDecode, GreyWithAlphaAndLab)
{
    TiffBuilder grey;
    // Samples are interleaved as grey, alpha: (10, 255) and (200, 0x40). No ExtraSamples field is
    // set, so the decoder has to treat the second of two samples as alpha unprompted.
    grey.Page(2, 1, 8, 2, 1).Strips({10, 255, 200, 0x40}, 1);
    KvImage greyImage;
    ASSERT_TRUE(DecodeTiff(grey.Bytes(), greyImage)) << greyImage.LastError();
    ASSERT_TRUE(greyImage.HasAlpha());
    EXPECT_EQ(greyImage.IndexAt(0, 0), 10);
    EXPECT_EQ(greyImage.IndexAt(1, 0), 200);
    EXPECT_EQ(greyImage.AlphaAt(0, 0), 255);
    EXPECT_EQ(greyImage.AlphaAt(1, 0), 0x40);

    // L* 0 is near black (the conversion has no linear toe, so it lifts to 8), L* 255 with
    // neutral a*, b* is white; a* > 0 leans red, b* < 0 blue.
    TiffBuilder lab;
    // Here a* and b* are signed bytes, so 0xC0 means -64. The four pixels are black, white, one
    // with a* = 60 and one with b* = -64.
    lab.Page(4, 1, 8, 3, PHOTOMETRIC_CIELAB).Strips({0, 0, 0, 255, 0, 0, 140, 60, 0, 140, 0, 0xC0}, 1);
    KvImage labImage;
    ASSERT_TRUE(DecodeTiff(lab.Bytes(), labImage)) << labImage.LastError();
    ASSERT_EQ(labImage.BitDepth(), 24u);
    EXPECT_EQ(labImage.ColorAt(0, 0, false), Colour(8, 8, 8));
    const RGBQUAD white = labImage.ColorAt(1, 0, false);
    // White may fall one level short through rounding in the conversion, and the two tinted pixels
    // below are checked by a margin between channels instead of by exact values.
    EXPECT_GE(std::min({white.rgbRed, white.rgbGreen, white.rgbBlue}), 254);
    const RGBQUAD reddish = labImage.ColorAt(2, 0, false);
    EXPECT_GT(reddish.rgbRed, reddish.rgbGreen + 60);
    const RGBQUAD bluish = labImage.ColorAt(3, 0, false);
    EXPECT_GT(bluish.rgbBlue, bluish.rgbRed + 40);
}

// The library's RGBA reader premultiplies; the image keeps colour and alpha apart.
struct AlphaCase {
    const char* name;
    std::vector<uint32_t> extraSamples;  // empty: no ExtraSamples field
    std::vector<uint8_t> stored;         // red, green, blue, alpha as the file holds them
    RGBQUAD expected;                    // colour with alpha in the reserved byte
};

class RgbaAlpha : public ::testing::TestWithParam<AlphaCase> {};

TEST_P(RgbaAlpha, KeepsColourApartFromAlpha)
{
    const AlphaCase& c = GetParam();
    TiffBuilder file;
    file.Page(1, 1, 8, 4, PHOTOMETRIC_RGB).Strips(c.stored, 1);
    if (!c.extraSamples.empty()) file.Short(338, c.extraSamples);
    KvImage image;
    ASSERT_TRUE(DecodeTiff(file.Bytes(), image)) << image.LastError();
    ASSERT_TRUE(image.HasAlpha());
    // Passing true asks for the alpha value in the reserved byte, so one comparison covers colour
    // and alpha together.
    EXPECT_EQ(image.ColorAt(0, 0, true), c.expected);
}

// Unassociated colour must come back exactly. Premultiplying 200 by 128 / 255 gives 100, and
// dividing that back gives 199, so a round trip through premultiplied values would fail.
// Associated colour is divided out with truncation: 100 * 255 / 128 = 199.2 becomes 199, and 50
// becomes 99. Alpha 0 has nothing to divide by and must give black. RGBQUAD lists blue first.
INSTANTIATE_TEST_SUITE_P(
    Decode, RgbaAlpha,
    ::testing::Values(AlphaCase{"Unassociated", {EXTRASAMPLE_UNASSALPHA}, {200, 100, 50, 128}, RGBQUAD{50, 100, 200, 128}},
                      AlphaCase{"Associated", {EXTRASAMPLE_ASSOCALPHA}, {100, 50, 25, 128}, RGBQUAD{49, 99, 199, 128}},
                      AlphaCase{"Unspecified", {EXTRASAMPLE_UNSPECIFIED}, {200, 100, 50, 128}, RGBQUAD{50, 100, 200, 128}},
                      AlphaCase{"NoField", {}, {200, 100, 50, 128}, RGBQUAD{50, 100, 200, 128}},
                      AlphaCase{"Transparent", {EXTRASAMPLE_ASSOCALPHA}, {0, 0, 0, 0}, RGBQUAD{0, 0, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// Decoding: orientation, on our own rows and through the library's RGBA reader alike.

struct OrientationCase {
    uint32_t orientation;
    bool rgb;
};

class Orientation : public ::testing::TestWithParam<OrientationCase> {};

TEST_P(Orientation, GivesTheUprightPicture)
{
    const auto [orientation, rgb] = GetParam();
    const uint32_t w = 4, h = 3;  // as stored
    std::vector<uint8_t> stored;
    // Each stored pixel gets its own value, 10 to 21, so any misplaced pixel is caught. In the RGB
    // cases all three samples are equal, which lets GreyAt() read both kinds.
    for (uint32_t r = 0; r < h; ++r)
        for (uint32_t c = 0; c < w; ++c)
            for (int s = 0; s < (rgb ? 3 : 1); ++s) stored.push_back(static_cast<uint8_t>(10 + r * w + c));
    TiffBuilder file;
    file.Page(w, h, 8, rgb ? 3 : 1, rgb ? 2 : 1).Strips(stored, h).Short(274, {orientation});
    KvImage image;
    ASSERT_TRUE(DecodeTiff(file.Bytes(), image)) << image.LastError();
    // Orientations 5 to 8 exchange rows and columns, so the upright picture is 3 wide and 4 high.
    const bool turned = orientation >= 5;
    ASSERT_EQ(image.Width(), turned ? h : w);
    ASSERT_EQ(image.Height(), turned ? w : h);
    const Rgba picture = kvtest::ToRgba(image);
    for (uint32_t r = 0; r < h; ++r)
        for (uint32_t c = 0; c < w; ++c) {
            uint32_t x = c, y = r;  // where stored (r, c) is seen
            // Orientation 1 has no case and keeps x = c, y = r. For orientation 6 the first stored
            // pixel goes to x = 3 - 1 - 0 = 2, y = 0, the top right corner, and the last stored
            // pixel of that row goes to the bottom right.
            switch (orientation) {
            case 2: x = w - 1 - c; break;
            case 3: x = w - 1 - c; y = h - 1 - r; break;
            case 4: y = h - 1 - r; break;
            case 5: x = r; y = c; break;
            case 6: x = h - 1 - r; y = c; break;
            case 7: x = h - 1 - r; y = w - 1 - c; break;
            case 8: x = r; y = w - 1 - c; break;
            }
            EXPECT_EQ(GreyAt(picture, x, y), 10 + r * w + c) << "stored " << r << "," << c;
        }
}

INSTANTIATE_TEST_SUITE_P(Decode, Orientation,
                         ::testing::ValuesIn([] {
                             std::vector<OrientationCase> cases;
                             // Each of the 8 orientations is run once as grey and once as RGB, 16
                             // cases in all, because the two kinds of page take different paths
                             // through the decoder.
                             for (uint32_t o = 1; o <= 8; ++o) {
                                 cases.push_back({o, false});
                                 cases.push_back({o, true});
                             }
                             return cases;
                         }()),
                         [](const auto& info) {
                             return std::string(info.param.rgb ? "Rgb" : "Grey") +
                                    std::to_string(info.param.orientation);
                         });

TEST(TiffDecode, OrientationSixOfAHundredByFifty)
{
    std::vector<uint8_t> stored(100 * 50, 0);
    stored[0] = 255;  // top-left as stored
    TiffBuilder file;
    file.Page(100, 50, 8, 1, 1).Strips(stored, 50).Short(274, {6});
    KvImage image;
    ASSERT_TRUE(DecodeTiff(file.Bytes(), image)) << image.LastError();
    ASSERT_EQ(image.Width(), 50u);
    ASSERT_EQ(image.Height(), 100u);
    EXPECT_EQ(GreyAt(kvtest::ToRgba(image), 49, 0), 255);  // a clockwise turn puts it top right
}

// ---------------------------------------------------------------------------------------
// Decoding: page fields, pages, probing, damage.

struct ResolutionCase {
    const char* name;
    uint32_t numerator, denominator, unit;  // unit 0: no ResolutionUnit field
    int32_t dpi;
};

class Resolution : public ::testing::TestWithParam<ResolutionCase> {};

TEST_P(Resolution, BecomesDotsPerInch)
{
    const ResolutionCase& c = GetParam();
    TiffBuilder file;
    // Both axes get the same value, so one expected number serves for both.
    file.Page(1, 1, 8, 1, 1).Strips({0}, 1).Rational(282, c.numerator, c.denominator).Rational(283, c.numerator, c.denominator);
    // Without the field the decoder has to fall back to inches, which the case with unit 0 checks.
    if (c.unit != 0) file.Short(296, {c.unit});
    KvImage image;
    ASSERT_TRUE(DecodeTiff(file.Bytes(), image)) << image.LastError();
    EXPECT_EQ(image.ResolutionX(), c.dpi);
    EXPECT_EQ(image.ResolutionY(), c.dpi);
}

// Centimetres are converted and inches truncated: 118.11 per centimetre * 2.54 = 299.9994 must
// give 300, yet 299.9 per inch must give 299. A resolution of 0 is replaced by 96.
INSTANTIATE_TEST_SUITE_P(Decode, Resolution,
                         ::testing::Values(ResolutionCase{"Centimetre", 11811, 100, 3, 300},
                                           ResolutionCase{"InchTruncated", 2999, 10, 2, 299},
                                           ResolutionCase{"NoUnitMeansInch", 72, 1, 0, 72},
                                           ResolutionCase{"ZeroFallsBackTo96", 0, 1, 2, 96}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TiffDecode, PositionBecomesOffset)
{
    TiffBuilder file;
    // The position 29/10 = 2.9 is truncated to offset 2. The second value is whole and different,
    // so swapped axes would be noticed.
    file.Page(1, 1, 8, 1, 1).Strips({0}, 1).Rational(286, 29, 10).Rational(287, 7, 1);
    KvImage image;
    ASSERT_TRUE(DecodeTiff(file.Bytes(), image)) << image.LastError();
    EXPECT_EQ(image.Info().offsetX, 2);
    EXPECT_EQ(image.Info().offsetY, 7);
}

TEST(TiffDecode, PagesAreCountedAndChosen)
{
    // A single writer object keeps the file open between appended pages.
    KvMemFile stream;
    ASSERT_TRUE(stream.OpenGrowable());
    {
        // The inner scope destroys the writer before the stream's bytes are copied, so nothing it
        // still holds is missing from the copy.
        KvImageTIF writer;
        for (uint32_t page = 1; page <= 3; ++page) {
            // Page n is 10n wide and n high and is filled with n, so its size and its pixels both
            // tell which page was decoded.
            writer.Create(page * 10, page, 8, FORMAT_TIF);
            writer.Fill(static_cast<uint8_t>(page));
            // The second argument says whether more pages follow. It is true for pages 1 and 2 and
            // false for the last one.
            ASSERT_TRUE(writer.Encode(&stream, page < 3)) << writer.LastError();
        }
    }
    const std::vector<uint8_t> bytes(stream.Buffer(), stream.Buffer() + stream.Size());

    KvImage first;
    ASSERT_TRUE(DecodeTiff(bytes, first)) << first.LastError();
    EXPECT_EQ(first.FrameCount(), 3);
    EXPECT_EQ(first.Width(), 10u);

    KvImage third;
    // Frame indices count from 0, so 2 selects the third page, 30 wide and filled with 3.
    third.SetFrameIndex(2);
    ASSERT_TRUE(DecodeTiff(bytes, third)) << third.LastError();
    EXPECT_EQ(third.Width(), 30u);
    EXPECT_EQ(third.IndexAt(0, 0), 3);

    KvImage missing;
    missing.SetFrameIndex(5);
    EXPECT_FALSE(DecodeTiff(bytes, missing));
    EXPECT_STREQ(missing.LastError(), "Error: page not present in TIFF file");
    // The number of pages is reported even though the requested one does not exist, so a caller
    // can correct its index.
    EXPECT_EQ(missing.FrameCount(), 3);
}

TEST(TiffDecode, ProbeAndCancel)
{
    TiffBuilder file;
    file.Page(7, 5, 8, 1, 1).Strips(std::vector<uint8_t>(35, 1), 5);
    KvImage probe;
    // An interrupt value of -1 asks for the dimensions alone. The call succeeds without pixels and
    // still leaves a text in LastError(), so a text there does not by itself mean failure.
    probe.SetInterrupt(-1);
    ASSERT_TRUE(DecodeTiff(file.Bytes(), probe));
    EXPECT_EQ(probe.Width(), 7u);
    EXPECT_EQ(probe.Height(), 5u);
    EXPECT_EQ(probe.Format(), FORMAT_TIF);
    EXPECT_FALSE(probe.HasPixels());
    EXPECT_STREQ(probe.LastError(), "output dimensions returned");

    KvImage cancelled;
    // A positive interrupt value set before decoding stops it, and the call counts as failed.
    cancelled.SetInterrupt(1);
    EXPECT_FALSE(DecodeTiff(file.Bytes(), cancelled));
    EXPECT_STREQ(cancelled.LastError(), "Cancelled");
}

TEST(TiffDecode, DamagedLastStripKeepsTheRowsBeforeIt)
{
    std::vector<uint8_t> rows(4 * 6);
    // Values run from 100 to 123. None is 0, so rows that were never read stand out from real
    // ones.
    for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<uint8_t>(100 + i);
    TiffBuilder file;
    file.Page(4, 6, 8, 1, 1).Strips(rows, 2);
    std::vector<uint8_t> bytes = file.Bytes();
    KvImage whole;
    ASSERT_TRUE(DecodeTiff(bytes, whole)) << whole.LastError();
    EXPECT_FALSE(whole.IsPartial()) << whole.Damage();

    // Six rows at two per strip make 3 strips of 8 bytes, and the builder puts the last one at the
    // very end, so cutting 8 bytes removes exactly rows 4 and 5.
    bytes.erase(bytes.end() - 8, bytes.end());  // the last strip is gone
    KvImage image;
    // A missing strip is no failure: the decode succeeds, IsPartial() marks the picture and the
    // rows that could not be read stay 0.
    ASSERT_TRUE(DecodeTiff(bytes, image)) << image.LastError();
    // The picture is returned, marked with the library's reason.
    EXPECT_TRUE(image.IsPartial());
    EXPECT_NE(std::string(image.Damage()).find("Read error"), std::string::npos) << image.Damage();
    const Rgba picture = kvtest::ToRgba(image);
    for (uint32_t y = 0; y < 6; ++y)
        for (uint32_t x = 0; x < 4; ++x) {
            const uint8_t expected = y < 4 ? static_cast<uint8_t>(100 + y * 4 + x) : 0;
            EXPECT_EQ(GreyAt(picture, x, y), expected) << x << "," << y;
        }
}

TEST(TiffDecode, LzwPageLeavesItsCompressionInTheOptionWord)
{
    KvImage grey(5, 4, 8, 0);
    grey.MakeGreyRamp();
    grey.Fill(9);
    const std::vector<uint8_t> bytes = EncodeTiff(grey);
    KvImage image;
    ASSERT_TRUE(DecodeTiff(bytes, image)) << image.LastError();
    // 5 is COMPRESSION_LZW, the writer's own choice for this 8-bit picture. The decoder stores a
    // page's compression in the option word, so saving again can keep it.
    EXPECT_EQ(image.OptionFor(FORMAT_TIF), 5u);
    EXPECT_EQ(image.TransparentIndex(), -1);
}

// Cut short anywhere in its header and directory, a file fails with a text or decodes what
// it still holds; the sanitizer build watches every byte read.
TEST(TiffDecode, TruncatedAnywhereEndsCleanly)
{
    TiffBuilder file;
    // The palette takes 768 values of 2 bytes, so most cuts fall inside the out-of-line colour map
    // and the others in the header, the directory or the pixel strips.
    file.Page(9, 4, 8, 1, 3).Strips(std::vector<uint8_t>(36, 2), 2).Short(320, std::vector<uint32_t>(768, 4000));
    const std::vector<uint8_t> whole = file.Bytes();
    // Starts with an empty file and stops one byte short of the whole, decoding afresh into a new
    // image each time so that no state carries over.
    for (size_t length = 0; length < whole.size(); ++length) {
        KvImage image;
        const std::vector<uint8_t> cut(whole.begin(), whole.begin() + static_cast<long>(length));
        if (!DecodeTiff(cut, image)) {
            EXPECT_STRNE(image.LastError(), "") << "length " << length;
        }
    }
}

struct MalformedCase {
    const char* name;
    // A function and not the bytes themselves, so each fixture is built when its own case runs.
    std::function<std::vector<uint8_t>()> bytes;
    const char* text;  // the failure expected; null: any failure with a text, or a clean decode
};

class Malformed : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(Malformed, FailsCleanly)
{
    const MalformedCase& c = GetParam();
    KvImage image;
    const bool decoded = DecodeTiff(c.bytes(), image);
    if (c.text != nullptr) {
        EXPECT_FALSE(decoded);
        EXPECT_STREQ(image.LastError(), c.text);
    } else if (!decoded) {
        // Reached for cases without a fixed text. Whether such a file decodes is left open, but a
        // failure must say something.
        EXPECT_STRNE(image.LastError(), "");
    }
}

// The first two cases are no TIFF at all (43 where 42 belongs, and no bytes), and the third claims
// 10 billion pixels. RowsPerStripZero overwrites the field after Strips() has set it.
// OddSampleWidths has rows of 7 * 13 = 91 bits, padded to 12 bytes, which makes 36 bytes for 3
// rows.
INSTANTIATE_TEST_SUITE_P(
    Decode, Malformed,
    ::testing::Values(
        MalformedCase{"NotATiff", [] { return std::vector<uint8_t>{'I', 'I', 43, 0, 8, 0, 0, 0, 0, 0}; },
                      "Error encountered while opening TIFF file"},
        MalformedCase{"Empty", [] { return std::vector<uint8_t>{}; }, "Error encountered while opening TIFF file"},
        MalformedCase{"HugeDimensions",
                      [] { return TiffBuilder().Page(100000, 100000, 8, 1, 1).Strips({1, 2, 3}, 1).Bytes(); },
                      "KvImageTIF can't create image"},
        MalformedCase{"StripsBeyondTheFile",
                      [] {
                          std::vector<uint8_t> bytes = TiffBuilder().Page(64, 64, 8, 1, 1).Strips(std::vector<uint8_t>(64 * 64, 7), 64).Bytes();
                          // The single strip holds 64 * 64 = 4096 bytes, so 96 remain: one and a
                          // half rows.
                          bytes.erase(bytes.end() - 4000, bytes.end());
                          return bytes;
                      },
                      nullptr},
        MalformedCase{"RowsPerStripZero",
                      [] { return TiffBuilder().Page(4, 4, 8, 1, 1).Strips(std::vector<uint8_t>(16, 1), 4).Long(278, {0}).Bytes(); },
                      nullptr},
        MalformedCase{"ManySamplesFewBytes",
                      [] { return TiffBuilder().Page(5000, 5000, 8, 1000, 1).Strips({1, 2, 3, 4}, 1).Bytes(); },
                      nullptr},
        MalformedCase{"OddSampleWidths",
                      [] { return TiffBuilder().Page(7, 3, 13, 1, 1).Strips(std::vector<uint8_t>(36, 0xA5), 3).Bytes(); },
                      nullptr},
        MalformedCase{"WideSamplesOnEveryPath",
                      [] { return TiffBuilder().Page(7, 3, 31, 2, 5).Strips(std::vector<uint8_t>(200, 0x5A), 3).Bytes(); },
                      nullptr},
        MalformedCase{"TilesShorterThanTheyClaim",
                      [] {
                          // 40 pixels need 3 tiles of 16 in each direction, hence 9 tiles. Each
                          // supplies 3 bytes where 256 are declared.
                          return TiffBuilder().Page(40, 40, 8, 1, 1).Tiles(16, 16, std::vector<std::vector<uint8_t>>(9, {1, 2, 3})).Bytes();
                      },
                      nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// Encoding: pictures of every kind the writer distinguishes.

KvImage Bilevel()
{
    // A width of 13 leaves 3 unused bits at the end of every row, so mistakes in handling the last
    // byte show up.
    KvImage image(13, 7, 1, 0);
    image.SetPaletteEntry(0, 0, 0, 0);
    image.SetPaletteEntry(1, 255, 255, 255);
    for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 13; ++x) image.PutIndex(x, y, static_cast<uint8_t>((x * 3 + y) % 5 == 0));
    return image;
}

KvImage Palette(uint32_t depth)
{
    // Odd widths leave the 4-bit rows ending in half a byte. The 8-bit picture has 17 * 16 = 272
    // pixels, more than its palette can have entries, so every index is used.
    KvImage image(depth == 4 ? 9 : 17, depth == 4 ? 5 : 16, depth, 0);
    for (uint32_t i = 0; i < image.ColorCount(); ++i) {
        // The casts wrap modulo 256. Green falls by one per entry, so no two entries are equal and
        // the palette is not a grey ramp.
        image.SetPaletteEntry(i, static_cast<uint8_t>(i * 37), static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i * 11));
    }
    for (int y = 0; y < static_cast<int>(image.Height()); ++y)
        for (int x = 0; x < static_cast<int>(image.Width()); ++x)
            image.PutIndex(x, y, static_cast<uint8_t>((x + y * image.Width()) % image.ColorCount()));
    return image;
}

KvImage PaletteWithAlpha()
{
    KvImage image = Palette(8);
    image.CreateAlpha();
    // Alpha runs from 0 in the first column to 16 * 15 = 240 in the last, so no pixel is fully
    // opaque and each column differs.
    for (int y = 0; y < static_cast<int>(image.Height()); ++y)
        for (int x = 0; x < static_cast<int>(image.Width()); ++x) image.PutAlpha(x, y, static_cast<uint8_t>(x * 15));
    return image;
}

KvImage GreyRamp(bool withAlpha)
{
    KvImage image(16, 16, 8, 0);
    image.MakeGreyRamp();
    // Every index from 0 to 255 occurs exactly once, and with the ramp palette an index is also
    // its grey level.
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) image.PutIndex(x, y, static_cast<uint8_t>(x + 16 * y));
    if (withAlpha) {
        image.CreateAlpha();
        // 17 steps across 16 columns reach both ends: 0 in the first column and 15 * 17 = 255 in
        // the last.
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) image.PutAlpha(x, y, static_cast<uint8_t>(x * 17));
    }
    return image;
}

// Smooth colours, so the JPEG-compressed default stays close to the original.
// withAlpha: 1 with a transparent column, 2 translucent only (JPEG would blur alpha 0).
KvImage TrueColour(int withAlpha)
{
    KvImage image(23, 17, 24, 0);
    // Red runs from 40 to 40 + 22 * 8 = 216 and green from 60 to 60 + 16 * 9 = 204, so neither
    // wraps and the picture stays a smooth gradient.
    for (int y = 0; y < 17; ++y)
        for (int x = 0; x < 23; ++x)
            image.PutColor(x, y, Colour(static_cast<uint8_t>(40 + x * 8), static_cast<uint8_t>(60 + y * 9), 128));
    if (withAlpha) {
        image.CreateAlpha();
        for (int y = 0; y < 17; ++y)
            for (int x = 0; x < 23; ++x) {
                // Alpha falls by 8 per row from 255 to 255 - 16 * 8 = 127. Mode 1 alone adds fully
                // transparent pixels, in column 0.
                image.PutAlpha(x, y, x == 0 && withAlpha == 1 ? 0 : static_cast<uint8_t>(255 - y * 8));
            }
    }
    return image;
}

struct FieldCase {
    const char* name;
    std::function<KvImage()> make;
    uint32_t option;  // the TIFF option word; 0: chosen by the image
    uint16_t samples, bits, photometric, compression, predictor;
};

class WrittenFields : public ::testing::TestWithParam<FieldCase> {};

TEST_P(WrittenFields, FollowTheImageState)
{
    const FieldCase& c = GetParam();
    KvImage image = c.make();
    // An option of 0 is not passed on, so it cannot override a choice that the image carries
    // already.
    if (c.option != 0) image.SetOptionFor(c.option, FORMAT_TIF);
    kvtest::TempDir dir;
    const std::string path = dir.File("out.tif");
    ASSERT_TRUE(image.Save(path.c_str(), FORMAT_TIF)) << image.LastError();
    // The fields are read through libtiff and not our decoder, so a mistake shared by our reader
    // and writer cannot hide here.
    const WrittenTags tags = ReadTags(path);
    EXPECT_EQ(tags.samples, c.samples);
    EXPECT_EQ(tags.bits, c.bits);
    EXPECT_EQ(tags.photometric, c.photometric);
    EXPECT_EQ(tags.compression, c.compression);
    EXPECT_EQ(tags.predictor, c.predictor);
    // Alpha is declared as such (unassociated), so readers neither guess nor warn.
    EXPECT_EQ(tags.hasExtraSamples, c.samples == 2 || c.samples == 4);
    // An ordinary save is one page without page fields.
    EXPECT_EQ(tags.subfileType, 0u);
    EXPECT_FALSE(tags.hasPageNumber);
    EXPECT_FALSE(tags.hasPageName);
    if (c.compression == COMPRESSION_JPEG) {
        // JPEG codes rows in blocks of 8, so strips must be cut at multiples of 8 rows.
        EXPECT_EQ(tags.rowsPerStrip % 8, 0u);
    }
}

// The predictor column follows the codec and depth: 8-bit samples with LZW or Deflate get
// horizontal differencing, while 4-bit, Group 4, JPEG and PackBits pages expect 0, meaning no
// field. The last case asks for JPEG on a palette image, where lossy indices would point at
// unrelated colours, and expects LZW.
INSTANTIATE_TEST_SUITE_P(
    Encode, WrittenFields,
    ::testing::Values(
        FieldCase{"BilevelIsGroup4MinIsWhite", Bilevel, 0, 1, 1, PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX4, 0},
        FieldCase{"FourBitPaletteIsLzwWithoutPredictor", [] { return Palette(4); }, 0, 1, 4, PHOTOMETRIC_PALETTE,
                  COMPRESSION_LZW, 0},
        FieldCase{"EightBitPaletteIsLzwWithPredictor", [] { return Palette(8); }, 0, 1, 8, PHOTOMETRIC_PALETTE,
                  COMPRESSION_LZW, PREDICTOR_HORIZONTAL},
        FieldCase{"IdentityGreyIsMinIsBlack", [] { return GreyRamp(false); }, 0, 1, 8, PHOTOMETRIC_MINISBLACK,
                  COMPRESSION_LZW, PREDICTOR_HORIZONTAL},
        FieldCase{"GreyWithAlphaIsTwoSamples", [] { return GreyRamp(true); }, 0, 2, 8, PHOTOMETRIC_MINISBLACK,
                  COMPRESSION_LZW, PREDICTOR_HORIZONTAL},
        // Colour stays lossless unless it was read from a JPEG file.
        FieldCase{"TrueColourIsDeflateWithPredictor", [] { return TrueColour(0); }, 0, 3, 8, PHOTOMETRIC_RGB,
                  COMPRESSION_ADOBE_DEFLATE, PREDICTOR_HORIZONTAL},
        FieldCase{"TrueColourWithAlphaIsFourSamples", [] { return TrueColour(1); }, 0, 4, 8, PHOTOMETRIC_RGB,
                  COMPRESSION_ADOBE_DEFLATE, PREDICTOR_HORIZONTAL},
        FieldCase{"TrueColourFromJpegIsJpeg",
                  [] {
                      KvImage image = TrueColour(0);
                      // Marks the picture as having come from a JPEG file without decoding one.
                      // The format it carries is what makes the writer choose JPEG.
                      image.SetFormat(FORMAT_JPG);
                      return image;
                  },
                  0, 3, 8, PHOTOMETRIC_RGB, COMPRESSION_JPEG, 0},
        FieldCase{"OptionWordWins", [] { return TrueColour(0); }, COMPRESSION_PACKBITS, 3, 8, PHOTOMETRIC_RGB,
                  COMPRESSION_PACKBITS, 0},
        FieldCase{"OptionWordJpegOnAPaletteGivesWayToLzw", [] { return Palette(8); }, COMPRESSION_JPEG, 1, 8,
                  PHOTOMETRIC_PALETTE, COMPRESSION_LZW, PREDICTOR_HORIZONTAL}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TiffEncode, ColorMapIsThePaletteTimes257)
{
    KvImage image = Palette(8);
    kvtest::TempDir dir;
    const std::string path = dir.File("palette.tif");
    ASSERT_TRUE(image.Save(path.c_str(), FORMAT_TIF)) << image.LastError();
    const WrittenTags tags = ReadTags(path);
    // Must stop the test when it fails: ReadTags() leaves the tables empty if there is no colour
    // map, and the loop would index past their end.
    ASSERT_EQ(tags.red.size(), 256u);
    for (uint32_t i = 0; i < 256; ++i) {
        const RGBQUAD entry = image.PaletteEntry(i);
        // Multiplying by 257 spreads 8 bits over the full 16-bit range, 255 * 257 = 65535, and
        // repeats the byte in both halves, so a reader that takes the high byte and one that
        // divides both get the original value.
        ASSERT_EQ(tags.red[i], entry.rgbRed * 257) << i;
        ASSERT_EQ(tags.green[i], entry.rgbGreen * 257) << i;
        ASSERT_EQ(tags.blue[i], entry.rgbBlue * 257) << i;
    }
}

// Min-is-white wants the lighter colour at bit 0: with a dark entry 0 the written bits are
// inverted, in the writer's own row, never in the image it was given.
TEST(TiffEncode, BilevelLeavesTheSourceAlone)
{
    for (const bool darkFirst : {true, false}) {
        SCOPED_TRACE(darkFirst ? "black, white" : "white, black");
        KvImage image = Bilevel();
        // Swaps the two colours and leaves the indices alone, so the second pass encodes the
        // negative of the first picture.
        if (!darkFirst) {
            image.SetPaletteEntry(0, 255, 255, 255);
            image.SetPaletteEntry(1, 0, 0, 0);
        }
        const Rgba before = kvtest::ToRgba(image);
        // Copies the whole bitmap block, header and palette included, so any change to the source
        // would be noticed and not just changed pixels.
        const std::vector<uint8_t> dib(image.DibBlock(), image.DibBlock() + image.DibSize());
        const std::vector<uint8_t> bytes = EncodeTiff(image);
        EXPECT_EQ(std::vector<uint8_t>(image.DibBlock(), image.DibBlock() + image.DibSize()), dib);
        // Encoding a second time must give identical bytes, which would fail if the first call had
        // left inverted bits or changed state behind.
        EXPECT_EQ(EncodeTiff(image), bytes);

        KvImage decoded;
        ASSERT_TRUE(DecodeTiff(bytes, decoded)) << decoded.LastError();
        EXPECT_EQ(decoded.PaletteEntry(0), Grey(255));
        // Colours are compared and not indices. The decoded palette has white at 0 in both passes,
        // so for the black-first source the indices are inverted while the picture stays the same.
        EXPECT_EQ(kvtest::Compare(kvtest::ToRgba(decoded), before).pixels, 0u);
    }
}

TEST(TiffEncode, AppendedPagesCarryPageFields)
{
    kvtest::TempDir dir;
    const std::string path = dir.File("pages.tif");
    {
        // The writer is declared after the file and is therefore destroyed first, while the stream
        // is still open. Both are gone before libtiff reopens the path.
        KvIOFile file;
        // Linking a page to the one before reads the file back: appending needs a stream
        // open for reading too.
        ASSERT_TRUE(file.Open(path.c_str(), "w+b"));
        KvImageTIF writer;
        for (int page = 1; page <= 3; ++page) {
            writer.Create(8, 8, 8, FORMAT_TIF);
            writer.Fill(static_cast<uint8_t>(page));
            ASSERT_TRUE(writer.Encode(&file, page < 3)) << writer.LastError();
        }
    }
    TIFF* tif = OpenQuietly(path);
    ASSERT_NE(tif, nullptr);
    EXPECT_EQ(TIFFNumberOfDirectories(tif), 3);
    for (uint16_t page = 1; page <= 3; ++page) {
        // libtiff numbers directories from 0, while the stored page numbers and names start at 1.
        ASSERT_TRUE(TIFFSetDirectory(tif, static_cast<tdir_t>(page - 1)));
        uint32_t subfileType = 0;
        uint16_t number = 0, total = 0;
        char* name = nullptr;
        TIFFGetField(tif, TIFFTAG_SUBFILETYPE, &subfileType);
        EXPECT_EQ(subfileType, static_cast<uint32_t>(FILETYPE_PAGE));
        ASSERT_EQ(TIFFGetField(tif, TIFFTAG_PAGENUMBER, &number, &total), 1);
        EXPECT_EQ(number, page);
        // Each page gives the total as it stood when that page was written, so page 2 stores the
        // pair (2, 2) and not (2, 3).
        EXPECT_EQ(total, page);
        ASSERT_EQ(TIFFGetField(tif, TIFFTAG_PAGENAME, &name), 1);
        EXPECT_EQ(std::string(name), "Page " + std::to_string(page));
    }
    TIFFClose(tif);
}

TEST(TiffEncode, RefusalsAndLibraryFailures)
{
    KvImageTIF writer;
    EXPECT_FALSE(writer.Encode(nullptr));
    // The missing stream is reported before the missing picture, since this writer has neither.
    EXPECT_STREQ(writer.LastError(), "null file handler");
    KvMemFile stream;
    ASSERT_TRUE(stream.OpenGrowable());
    EXPECT_FALSE(writer.Encode(&stream));
    EXPECT_STREQ(writer.LastError(), "null image!!!");

    // Group 4 cannot hold colour: the library refuses the rows.
    KvImage colour = TrueColour(0);
    colour.SetOptionFor(COMPRESSION_CCITTFAX4, FORMAT_TIF);
    std::vector<uint8_t> bytes;
    EXPECT_FALSE(kvtest::EncodeToMemory(colour, FORMAT_TIF, bytes));
    EXPECT_STREQ(colour.LastError(), "Error saving TIFF file");

    // A stream that takes no bytes: the failure is reported, not a truncated file as success.
    uint8_t none[1];
    // A fixed buffer of size 0, unlike the growable streams elsewhere in these tests, so it has no
    // room for even the header.
    KvMemFile full(none, 0);
    KvImage grey = GreyRamp(false);
    EXPECT_FALSE(grey.Encode(&full, FORMAT_TIF));
    EXPECT_STRNE(grey.LastError(), "");
}

// A disk that fills up: after a few bytes every write fails as the system's would.
class FillingDisk : public KvMemFile {
public:
    explicit FillingDisk(size_t room) : room(room) {}
    size_t Write(const void* buffer, size_t size, size_t count) override
    {
        // A write is taken whole or not at all. With 200 bytes of room an 8-byte write leaves 192,
        // and one of 1173 then fails and leaves the room as it was. A write with an element size
        // of 0 takes the failing branch too.
        if (size != 0 && count * size <= room) {
            room -= count * size;
            return KvMemFile::Write(buffer, size, count);
        }
        // The reason travels through errno, as it does with a real file, and the expected message
        // is the text for this code.
        errno = ENOSPC;
        return 0;
    }

private:
    size_t room;
};

// A full disk is reported as the system words it, whether the write itself or the seek that
// flushes buffered bytes finds out.
TEST(TiffEncode, AFullDiskSaysSo)
{
    for (const size_t room : {size_t{0}, size_t{200}, size_t{1000}}) {
        SCOPED_TRACE(room);
        KvImage picture = TrueColour(0);
        // Without compression the size is known: 23 * 17 * 3 = 1173 bytes of pixels, more than the
        // largest room tried below, so each of the three disks is certain to fill up.
        picture.SetOptionFor(COMPRESSION_NONE, FORMAT_TIF);
        FillingDisk disk(room);
        ASSERT_TRUE(disk.OpenGrowable());
        EXPECT_FALSE(picture.Encode(&disk, FORMAT_TIF));
        EXPECT_STREQ(picture.LastError(), "no space left on device");
    }
    // On Linux this device opens normally and refuses every write for lack of space. The stream
    // buffers its output, so the error may surface at a flush or seek and not at the write.
    FILE* device = std::fopen("/dev/full", "wb");
    if (device == nullptr) GTEST_SKIP() << "no /dev/full";
    {
        // Wraps a FILE that the test opened, and the test closes it after this scope, so the
        // wrapper must be gone before then.
        KvIOFile stream(device);
        KvImage picture = TrueColour(0);
        EXPECT_FALSE(picture.Encode(&stream, FORMAT_TIF));
        EXPECT_STREQ(picture.LastError(), "no space left on device");
    }
    std::fclose(device);
}

// ---------------------------------------------------------------------------------------
// Encoding: what we write reads back the same in our decoder, in libtiff's own checker and
// in two independent readers.

struct PeerCase {
    const char* name;
    std::function<KvImage()> make;
    uint32_t option;    // the TIFF option word; 0: chosen by the image
    int lossTolerance;  // against the original: 0 lossless, else JPEG
    // ImageMagick 6.9.11 reads JPEG-compressed pages through libtiff's RGBA reader and keeps
    // the colour that reader premultiplied by alpha, so translucent pixels come out darker.
    bool imageMagickPremultiplies = false;
};

class PeerReadBack : public ::testing::TestWithParam<PeerCase> {};

void ExpectSame(const char* reader, bool read, const Rgba& actual, const Rgba& expected, int tolerance)
{
    // Reports a reader that failed under its own name and returns, because there would be no
    // picture to compare.
    if (!read) {
        ADD_FAILURE() << reader << " could not read the file";
        return;
    }
    const kvtest::Difference difference = kvtest::Compare(actual, expected, tolerance);
    EXPECT_FALSE(difference.sizeMismatch) << reader;
    EXPECT_EQ(difference.pixels, 0u) << reader << ": " << kvtest::Describe(difference);
}

TEST_P(PeerReadBack, SamePixels)
{
    const PeerCase& c = GetParam();
    KvImage image = c.make();
    if (c.option != 0) image.SetOptionFor(c.option, FORMAT_TIF);
    const Rgba original = kvtest::ToRgba(image);
    kvtest::TempDir dir;
    const std::string path = dir.File("out.tif");
    ASSERT_TRUE(image.Save(path.c_str(), FORMAT_TIF)) << image.LastError();

    KvImage ours;
    ASSERT_TRUE(ours.Load(path.c_str(), FORMAT_TIF)) << ours.LastError();
    const Rgba decoded = kvtest::ToRgba(ours);
    // Our decoder is measured against the original picture and the other readers below against our
    // decoder, so loss from the compression is counted once and not again for every reader.
    ExpectSame("our decoder", true, decoded, original, c.lossTolerance);
    // Peers share the codec libraries, so even JPEG pages read back within a level of ours.
    const int peerTolerance = c.lossTolerance == 0 ? 0 : 1;

    if (kvtest::HaveTool("tiffinfo")) {
        std::string report;
        // The -D option makes tiffinfo read the image data as well as the tags. Its messages go to
        // standard error, so they are merged into the report that is searched below.
        EXPECT_EQ(kvtest::Run("tiffinfo -D " + kvtest::Quote(path) + " 2>&1", &report), 0) << report;
        EXPECT_EQ(report.find("Warning"), std::string::npos) << report;
        // Leaving out the first letter matches both "Error" and "error".
        EXPECT_EQ(report.find("rror"), std::string::npos) << report;
    }
    for (const kvtest::PeerPicture& theirs : kvtest::ReadWithPeers(path)) {
        if (c.imageMagickPremultiplies && std::string(theirs.peer) == "ImageMagick") continue;
        ExpectSame(theirs.peer, true, theirs.picture, decoded, peerTolerance);
    }
    // Comes last so that every reader present has been checked already. The case then shows as
    // skipped and not as passed, which tells that its coverage was incomplete.
    if (!kvtest::HaveTool("tiffinfo") || !kvtest::HaveTool("convert") || kvtest::PythonWithPillow().empty()) {
        GTEST_SKIP() << "a peer reader is missing";
    }
}

// A PackBits page as another writer would leave it: each row one literal run.
KvImage FromPackBitsFile()
{
    const uint32_t width = 6, height = 4;
    std::vector<uint8_t> packed;
    for (uint32_t y = 0; y < height; ++y) {
        // In PackBits a header byte n from 0 to 127 announces n + 1 literal bytes. A row of 6
        // pixels has 18 bytes, so the header is 17 and each packed row takes 19 bytes.
        packed.push_back(static_cast<uint8_t>(width * 3 - 1));
        for (uint32_t x = 0; x < width; ++x) {
            packed.push_back(static_cast<uint8_t>(x * 40));
            packed.push_back(static_cast<uint8_t>(y * 60));
            packed.push_back(static_cast<uint8_t>(200 - x * 10));
        }
    }
    TiffBuilder file;
    // The compression must be set after Page(), which has stored "none" in the same tag.
    file.Page(width, height, 8, 3, PHOTOMETRIC_RGB).StripBlocks({packed}, height).Short(259, {COMPRESSION_PACKBITS});
    KvImage image;
    EXPECT_TRUE(DecodeTiff(file.Bytes(), image)) << image.LastError();
    // Checks that the decoder noted the source's compression, which is what the tests that save
    // this picture depend on.
    EXPECT_EQ(image.OptionFor(FORMAT_TIF), static_cast<uint32_t>(COMPRESSION_PACKBITS));
    return image;
}

// The PackBits case passes option 0, so the test sets no option itself and the one left by
// decoding stays in force for the save.
INSTANTIATE_TEST_SUITE_P(
    Encode, PeerReadBack,
    ::testing::Values(PeerCase{"Bilevel", Bilevel, 0, 0}, PeerCase{"FourBitPalette", [] { return Palette(4); }, 0, 0},
                      PeerCase{"EightBitPalette", [] { return Palette(8); }, 0, 0},
                      PeerCase{"GreyRamp", [] { return GreyRamp(false); }, 0, 0},
                      PeerCase{"EightBitWithAlpha", [] { return GreyRamp(true); }, 0, 0},
                      PeerCase{"EightBitPaletteWithAlpha", PaletteWithAlpha, 0, 0},
                      PeerCase{"TrueColourLzw", [] { return TrueColour(0); }, COMPRESSION_LZW, 0},
                      PeerCase{"TrueColourJpeg", [] { return TrueColour(0); }, 0, 6},
                      PeerCase{"TrueColourWithAlphaLzw", [] { return TrueColour(1); }, COMPRESSION_LZW, 0},
                      PeerCase{"TrueColourWithAlphaJpeg", [] { return TrueColour(2); }, 0, 6, true},
                      PeerCase{"PackBitsSourceStaysPackBits", FromPackBitsFile, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TiffEncode, PackBitsSourceIsWrittenWithPackBits)
{
    KvImage image = FromPackBitsFile();
    kvtest::TempDir dir;
    const std::string path = dir.File("packbits.tif");
    ASSERT_TRUE(image.Save(path.c_str(), FORMAT_TIF)) << image.LastError();
    EXPECT_EQ(ReadTags(path).compression, COMPRESSION_PACKBITS);
}

// ---------------------------------------------------------------------------------------
// Metadata and deep samples.

// Appends a little-endian directory to a fixture and points the field `linkTag` (written as
// one LONG) at it. Entries: tag, type, count, 4-byte field or out-of-line value.
struct RawEntry {
    uint16_t tag;
    uint16_t type;
    // Counts values of the given type and not bytes: three rationals have count 3 and 24 bytes of
    // value.
    uint32_t count;
    std::vector<uint8_t> value;  // 4 bytes or fewer: in the entry; more: after the directory
};

// The link field must be in the first directory already, written as a LONG with a dummy 0. If it
// is missing, the directory is still appended but nothing points at it.
std::vector<uint8_t> WithDirectory(std::vector<uint8_t> file, uint16_t linkTag, const std::vector<RawEntry>& entries)
{
    const auto put16 = [](std::vector<uint8_t>& out, size_t at, uint32_t v) {
        out[at] = static_cast<uint8_t>(v);
        out[at + 1] = static_cast<uint8_t>(v >> 8);
    };
    const auto put32 = [&](std::vector<uint8_t>& out, size_t at, uint32_t v) {
        put16(out, at, v & 0xFFFF);
        put16(out, at + 2, v >> 16);
    };
    // Rounds up to an even offset, where TIFF wants a directory to start: a file of 151 bytes gets
    // its directory at 152.
    const uint32_t at = static_cast<uint32_t>(file.size() + (file.size() & 1));
    // Relies on TiffBuilder placing the first directory at byte 8, so the count is at 8 and the
    // entries start at 10. A file laid out in another way would be patched in the wrong place.
    const uint32_t count = file[8] | file[9] << 8;
    for (uint32_t i = 0; i < count; ++i) {
        const size_t entry = 10 + 12 * size_t{i};
        if ((file[entry] | file[entry + 1] << 8) == linkTag) put32(file, entry + 8, at);
    }
    // Growing with zeros pads an odd-sized file, clears the unused bytes of short values and
    // leaves the link to a next directory at 0.
    file.resize(at + 2 + 12 * entries.size() + 4, 0);
    put16(file, at, static_cast<uint32_t>(entries.size()));
    for (size_t i = 0; i < entries.size(); ++i) {
        const size_t entry = at + 2 + 12 * i;
        put16(file, entry, entries[i].tag);
        put16(file, entry + 2, entries[i].type);
        put32(file, entry + 4, entries[i].count);
        if (entries[i].value.size() <= 4) {
            std::copy(entries[i].value.begin(), entries[i].value.end(), file.begin() + static_cast<long>(entry + 8));
        } else {
            // The offset is the current end of the file, so it must be stored before the value is
            // appended there.
            put32(file, entry + 8, static_cast<uint32_t>(file.size()));
            file.insert(file.end(), entries[i].value.begin(), entries[i].value.end());
        }
    }
    return file;
}

// Profile, XMP, IPTC and the EXIF directory, on a page with Orientation 3 (turned upright).
TEST(TiffMetadata, TagsBecomeBlobs)
{
    const std::vector<uint8_t> profile = {0, 0, 0, 8, 'p', 'r', 'o', 'f'};
    const std::string xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>";
    const std::vector<uint8_t> iptc = {0x1C, 0x02, 0x05, 0x00, 0x02, 'h', 'i', 0};
    TiffBuilder file;
    file.Page(2, 1, 8, 1, 1).Strips({10, 20}, 1).Short(274, {3});
    file.Octets(34675, 7, profile).Octets(700, 1, std::vector<uint8_t>(xmp.begin(), xmp.end())).Octets(33723, 7, iptc);
    // These zeros reserve the EXIF and GPS links. Each WithDirectory() call below replaces one of
    // them with the real offset.
    file.Long(34665, {0}).Long(34853, {0});
    const std::string date = "2024:05:06 07:08:09";
    std::vector<uint8_t> dateBytes(date.begin(), date.end());
    // An ASCII value counts its closing NUL: 19 characters plus 1 make the 20 declared in the
    // entry below.
    dateBytes.push_back(0);
    std::vector<uint8_t> bytes = WithDirectory(file.Bytes(), 34665,
                                               {{0x829A, 5, 1, {1, 0, 0, 0, 250, 0, 0, 0}},  // 1/250 s
                                                {0x8827, 3, 1, {0x90, 0x01, 0, 0}},          // ISO 400
                                                {0x9003, 2, 20, dateBytes},
                                                {0xA005, 4, 1, {0, 0, 0, 0}}});
    // Starts from the result of the first call. Appending moves nothing in front of it, so the
    // first directory is still at byte 8 and the EXIF link stays valid.
    bytes = WithDirectory(bytes, 34853, {{0x0001, 2, 2, {'N', 0}}, {0x0002, 5, 3, std::vector<uint8_t>(24, 1)}});
    KvImage image;
    ASSERT_TRUE(DecodeTiff(bytes, image)) << image.LastError();
    const KvMetadata& m = image.Metadata();
    EXPECT_TRUE(m.Icc() == profile);
    EXPECT_EQ(std::string(m.Xmp().begin(), m.Xmp().end()), xmp);
    EXPECT_TRUE(m.Iptc() == iptc);
    // The stored orientation is kept as information although the pixels are already upright. The
    // flag on the next line tells a viewer not to turn them a second time.
    EXPECT_EQ(m.orientation, 3);
    EXPECT_TRUE(m.orientationApplied);
    EXPECT_EQ(kvtest::ToRgba(image).At(0, 0)[0], 20);  // upright: the mirror of the stored row

    // The EXIF block reads as any EXIF block does, in the JPEG's EXIF reader too.
    ASSERT_GT(m.Exif().size(), 8u);
    // The image keeps the block without the "Exif" prefix that a JPEG section has, so the prefix
    // is put in front before the JPEG reader gets it.
    std::vector<uint8_t> section = {'E', 'x', 'i', 'f', 0, 0};
    section.insert(section.end(), m.Exif().begin(), m.Exif().end());
    ExifInfoRecord record{};
    ExifReader reader(&record);
    // The length passed is two more than the buffer, as in a JPEG segment, whose length field
    // counts its own 2 bytes.
    ASSERT_TRUE(reader.ParseExifBlock(section.data(), static_cast<uint32_t>(section.size() + 2))) << reader.LastError();
    EXPECT_FLOAT_EQ(record.exposureTime, 0.004f);
    EXPECT_EQ(record.isoEquivalent, 400);
    EXPECT_STREQ(record.dateTime, date.c_str());
    EXPECT_EQ(record.orientation, 3);

    // The GPS directory comes along, linked from the first directory, its values moved with it.
    const std::vector<uint8_t>& exif = m.Exif();
    // The block starts with its own TIFF header, and the offsets in it count from that header.
    // These helpers read it as little-endian.
    const auto u16 = [&](size_t at) { return static_cast<uint32_t>(exif[at] | exif[at + 1] << 8); };
    const auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
    uint32_t gps = 0;
    // Walks the first directory, whose count is at byte 8 and whose 12-byte entries start at 10.
    // Tag 0x8825 is 34853, the GPS link, and its value is 8 bytes into the entry.
    for (uint32_t i = 0; i < u16(8); ++i)
        if (u16(10 + 12 * i) == 0x8825) gps = u32(10 + 12 * i + 8);
    ASSERT_GT(gps, 8u);
    // Two bytes of count and two entries of 12 bytes must fit before the lines below index into
    // them.
    ASSERT_LT(gps + 2 + 24u, exif.size());
    EXPECT_EQ(u16(gps), 2u);
    EXPECT_EQ(u16(gps + 2), 1u);
    EXPECT_EQ(exif[gps + 2 + 8], 'N');
    // Skips the count and the first entry to reach the value field of the second. Its offset must
    // refer to the new block and not to the original file, which is why it is followed to the 24
    // bytes of ones.
    const uint32_t latitude = u32(gps + 2 + 12 + 8);
    ASSERT_LE(latitude + 24, exif.size());
    EXPECT_EQ(std::vector<uint8_t>(exif.begin() + latitude, exif.begin() + latitude + 24), std::vector<uint8_t>(24, 1));
}

// A directory that points outside the file gives no EXIF block and does not fail the page.
TEST(TiffMetadata, BrokenExifDirectoryIsLeftOut)
{
    TiffBuilder file;
    file.Page(1, 1, 8, 1, 1).Strips({7}, 1).Long(34665, {0});
    std::vector<uint8_t> bytes = WithDirectory(file.Bytes(), 34665, {{0x829A, 5, 1, {1, 0, 0, 0, 250, 0, 0, 0}}});
    // Counting from the end there are 8 bytes of value, 4 of next link and 4 of value offset, so
    // position size - 13 is the offset's highest byte. Setting it to 0x7F makes the offset about 2
    // billion.
    bytes[bytes.size() - 9 - 4] = 0x7F;  // the value's offset, far past the end
    KvImage image;
    ASSERT_TRUE(DecodeTiff(bytes, image)) << image.LastError();
    EXPECT_TRUE(image.Metadata().Exif().empty());
}

// 16-bit grey (strips scaled by the brightest row, a dim strip, tiles), RGB and RGB with
// unassociated alpha, and a mirrored page: deep pictures of the file's samples, whose 8-bit
// view is the 8-bit decode.
TEST(TiffDeep, SixteenBitPagesKeepTheirSamples)
{
    struct Case {
        const char* name;
        uint32_t samples;
        uint32_t photometric;
        bool tiled;
        uint32_t orientation;
    };
    const Case cases[] = {{"grey", 1, 1, false, 1}, {"grey_tiled", 1, 1, true, 1}, {"rgb", 3, 2, false, 1},
                          {"rgba", 4, 2, false, 1}, {"grey_mirrored", 1, 1, false, 2}, {"rgb_flipped", 3, 2, false, 4}};
    const uint32_t width = 5;
    const uint32_t height = 4;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint16_t> samples;
        // A fixed seed gives the same samples on every run, so a failure can be repeated. The
        // unsigned arithmetic wraps modulo 2^32 by definition.
        uint32_t seed = 99;
        for (uint32_t i = 0; i < width * height * c.samples; ++i) {
            seed = seed * 1103515245u + 12345u;
            // Grey stays within 12 bits, and the last row far dimmer: the scaling shows.
            const uint32_t limit = c.samples == 1 ? (i >= width * (height - 1) ? 200 : 4096) : 65536;
            samples.push_back(static_cast<uint16_t>((seed >> 8) % limit));
        }
        TiffBuilder file;
        file.Page(width, height, 16, c.samples, c.photometric);
        if (c.samples == 4) file.Short(338, {2});
        if (c.orientation != 1) file.Short(274, {c.orientation});
        if (c.tiled) {
            std::vector<uint16_t> tile(16 * 16 * c.samples, 0);
            for (uint32_t y = 0; y < height; ++y)
                for (uint32_t i = 0; i < width * c.samples; ++i) tile[y * 16 * c.samples + i] = samples[y * width * c.samples + i];
            file.Tiles(16, 16, {Samples16(tile)});
        } else {
            file.Strips(Samples16(samples), 1);
        }
        KvImage deep;
        // The flag true says that a deep picture is expected. The decoded picture is also handed
        // back, so its samples can be compared with the file's below.
        kvtest::ExpectDeepViewMatches(file.Bytes(), FORMAT_TIF, true, &deep);
        ASSERT_TRUE(deep.IsDeep());
        ASSERT_EQ(deep.DeepChannels(), c.samples);
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width; ++x) {
                // Maps an upright position back to the stored one. Orientation 2 mirrors columns,
                // so x = 0 reads stored column 4, and orientation 4 flips rows, so y = 0 reads
                // stored row 3.
                const uint32_t fileX = c.orientation == 2 ? width - 1 - x : x;
                const uint32_t fileY = c.orientation == 4 ? height - 1 - y : y;
                for (uint32_t ch = 0; ch < c.samples; ++ch)
                    ASSERT_EQ(deep.DeepRow(y)[x * c.samples + ch], samples[(fileY * width + fileX) * c.samples + ch]);
            }
    }
}

// Pages a deep picture does not hold (rotated, palette, associated alpha) decode to 8 bits.
TEST(TiffDeep, OtherPagesStayEightBit)
{
    // Orientation 6 is a quarter turn. The mirrored and flipped pages in the test above stay deep,
    // so the refusal concerns turns that exchange width and height.
    TiffBuilder rotated;
    rotated.Page(3, 2, 16, 1, 1).Strips(Samples16({1, 2, 3, 4, 5, 6}), 2).Short(274, {6});
    TiffBuilder associated;
    // A value of 1 in ExtraSamples declares alpha that is already multiplied into the colour. The
    // value 2 in the test above is the unassociated kind, which does stay deep.
    associated.Page(1, 1, 16, 4, 2).Strips(Samples16({100, 200, 300, 400}), 1).Short(338, {1});
    TiffBuilder eight;
    eight.Page(2, 1, 8, 1, 1).Strips({1, 2}, 1);
    for (const TiffBuilder* file : {&rotated, &associated, &eight}) kvtest::ExpectDeepViewMatches(file->Bytes(), FORMAT_TIF, false);
}

// The corpus's 16-bit TIFF files and EXIF/profile photos that are TIFF.
TEST(TiffDeep, CorpusSixteenBitFiles)
{
    if (kvtest::CorpusDir().empty()) GTEST_SKIP() << "corpus absent";
    size_t checked = 0;
    for (const std::string& name : kvtest::CorpusFiles("photo")) {
        // The length test comes first because size() - 4 would wrap around for a shorter name. The
        // match is case-sensitive and covers ".tif" alone.
        if (name.size() < 4 || name.compare(name.size() - 4, 4, ".tif") != 0) continue;
        SCOPED_TRACE(name);
        const std::vector<uint8_t> bytes = kvtest::ReadFile(kvtest::CorpusDir() + "/photo/" + name);
        KvImage deep;
        kvtest::ExpectDeepViewMatches(bytes, FORMAT_TIF, true, &deep);
        ++checked;
    }
    // Without this a corpus holding no such file would look like a pass with nothing checked.
    if (checked == 0) GTEST_SKIP() << "no 16-bit TIFF in the corpus";
}

}  // namespace
