/*
 * Checks the PNG codec against streams built here, a shared corpus and other programs' readers.
 * For decoding, a PngLayout describes a file, BuildPng turns it into bytes, and the decoded image
 * is compared with the samples that went in. For encoding, images from small factory functions are
 * written, their chunks are taken apart with Chunks, ChunkOrder and FilteredRows, and the file is
 * decoded again. View brings the several ways of holding transparency down to one RGBA form, so
 * that pictures can be compared whatever their storage. The last groups cover 16-bit samples kept
 * at full depth and the Exif, ICC and XMP blobs.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "codecs/common/ByteReader.h"
#include "codecs/library/KvImagePNG.h"
#include "image/KvFile.h"
#include "support/TestSupport.h"

using namespace kvtest;

namespace {

// --- a small PNG writer of our own, so fixtures can hold layouts our encoder never writes ---

void Put32(std::vector<uint8_t>& out, uint32_t value)
{
    // PNG integers are big-endian, so the highest byte goes out first: 600 becomes 0, 0, 2, 0x58.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

// The length counts the payload alone, while the CRC covers the type and the payload. That is why
// the start is noted after the length has been written. The type must have at least four
// characters, of which four are used.
void AddChunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data)
{
    Put32(out, static_cast<uint32_t>(data.size()));
    const size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    Put32(out, static_cast<uint32_t>(crc32(0, out.data() + start, static_cast<uInt>(out.size() - start))));
}

// One test fills this by position, so the field order matters. Nothing here is checked: the
// builder writes what it is given, which allows deliberately odd files.
struct PngLayout {
    uint32_t width = 1;
    uint32_t height = 1;
    int bitDepth = 8;
    int colorType = 0;
    bool interlaced = false;
    // Needs width x height x channels values, since packing indexes it without a check. At depths
    // below 8 each value must fit in the bit depth.
    std::vector<uint16_t> samples;  // top row first, channels per pixel
    std::vector<uint8_t> plte;      // red, green, blue triples
    std::vector<uint8_t> trns;
    std::vector<uint8_t> phys;      // raw pHYs payload
    // Further chunks (type, payload) in front of and after the image data.
    std::vector<std::pair<std::string, std::vector<uint8_t>>> before;
    std::vector<std::pair<std::string, std::vector<uint8_t>>> after;
};

// Samples per pixel for a PNG colour type. Grey (0) and palette (3) both take the default of one.
int Channels(int colorType)
{
    switch (colorType) {
    case 2: return 3;
    case 4: return 2;
    case 6: return 4;
    default: return 1;
    }
}

// Packs the chosen pixels of one row, filter type 0.
void PackRow(const PngLayout& layout, uint32_t y, uint32_t x0, uint32_t dx, std::vector<uint8_t>& raw)
{
    // Every PNG row begins with its filter byte. The start column and step let the same routine
    // write a whole row (0 and 1) or the columns of one Adam7 pass.
    raw.push_back(0);
    const int channels = Channels(layout.colorType);
    uint32_t bits = 0;
    int used = 0;
    for (uint32_t x = x0; x < layout.width; x += dx) {
        for (int c = 0; c < channels; ++c) {
            const uint16_t v = layout.samples[(static_cast<size_t>(y) * layout.width + x) * channels + c];
            if (layout.bitDepth == 16) {
                raw.push_back(static_cast<uint8_t>(v >> 8));
                raw.push_back(static_cast<uint8_t>(v));
            } else if (layout.bitDepth == 8) {
                raw.push_back(static_cast<uint8_t>(v));
            } else {
                // Samples narrower than a byte are shifted in from the right, so the leftmost
                // pixel ends in the highest bits: 0, 1, 2, 3 at two bits give 0x1B. The value is
                // not masked, and one too large would spill into its neighbour.
                bits = (bits << layout.bitDepth) | v;
                used += layout.bitDepth;
                if (used == 8) {
                    raw.push_back(static_cast<uint8_t>(bits));
                    bits = 0;
                    used = 0;
                }
            }
        }
    }
    // A partly filled last byte is moved up to the high end, leaving zeros below. A single 2-bit
    // sample of 2 is written as 0x80.
    if (used > 0) raw.push_back(static_cast<uint8_t>(bits << (8 - used)));
}

// Chunks go out in a fixed order: IHDR, pHYs, PLTE, tRNS, the extra ones, one IDAT, the trailing
// ones and IEND. The PNG standard wants tRNS after PLTE and iCCP before it, so an iCCP passed as
// an extra chunk suits layouts without a palette.
std::vector<uint8_t> BuildPng(const PngLayout& layout)
{
    std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    std::vector<uint8_t> ihdr;
    Put32(ihdr, layout.width);
    Put32(ihdr, layout.height);
    // Depth and colour type are followed by the compression and filter methods, for which PNG
    // defines only 0, and then the interlace flag.
    ihdr.insert(ihdr.end(), {static_cast<uint8_t>(layout.bitDepth), static_cast<uint8_t>(layout.colorType), 0, 0,
                             static_cast<uint8_t>(layout.interlaced ? 1 : 0)});
    AddChunk(out, "IHDR", ihdr);
    if (!layout.phys.empty()) AddChunk(out, "pHYs", layout.phys);
    if (!layout.plte.empty()) AddChunk(out, "PLTE", layout.plte);
    if (!layout.trns.empty()) AddChunk(out, "tRNS", layout.trns);
    for (const auto& [type, data] : layout.before) AddChunk(out, type.c_str(), data);

    std::vector<uint8_t> raw;
    if (!layout.interlaced) {
        for (uint32_t y = 0; y < layout.height; ++y) PackRow(layout, y, 0, 1, raw);
    } else {
        // First column and row, then column and row steps, of the seven Adam7 passes. Pass 0 takes
        // every eighth pixel of every eighth row, and pass 6 takes all pixels of the odd rows.
        const uint32_t x0[] = {0, 4, 0, 2, 0, 1, 0}, y0[] = {0, 0, 4, 0, 2, 0, 1};
        const uint32_t dx[] = {8, 8, 4, 4, 2, 2, 1}, dy[] = {8, 8, 8, 4, 4, 2, 2};
        for (int pass = 0; pass < 7; ++pass) {
            if (x0[pass] >= layout.width) continue;  // empty passes have no rows at all
            // A pass that starts below the picture needs no test of its own, as this loop then
            // does not run.
            for (uint32_t y = y0[pass]; y < layout.height; y += dy[pass]) PackRow(layout, y, x0[pass], dx[pass], raw);
        }
    }
    // The variable goes in as the room available and comes back as the bytes used. The buffer must
    // be cut to that size, or the IDAT would end in unused bytes.
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::vector<uint8_t> packed(size);
    compress(packed.data(), &size, raw.data(), static_cast<uLong>(raw.size()));
    packed.resize(size);
    AddChunk(out, "IDAT", packed);
    for (const auto& [type, data] : layout.after) AddChunk(out, type.c_str(), data);
    AddChunk(out, "IEND", {});
    return out;
}

// Chunks of a PNG stream by type, in file order.
std::multimap<std::string, std::vector<uint8_t>> Chunks(const std::vector<uint8_t>& png)
{
    // The map sorts by type, and chunks of the same type keep the order in which they were
    // inserted. The order between different types is lost here, which is why ChunkOrder walks the
    // stream itself.
    std::multimap<std::string, std::vector<uint8_t>> chunks;
    // Starts after the eight signature bytes. The stream must be at least that long, because the
    // remaining size is computed without a sign.
    size_t pos = 8;
    while (png.size() - pos >= 12) {
        const uint32_t length = static_cast<uint32_t>(png[pos] << 24 | png[pos + 1] << 16 | png[pos + 2] << 8 | png[pos + 3]);
        // A length that runs past the end stops the walk. The bound is taken from what is left, so
        // a huge length cannot wrap around and pass.
        if (length > png.size() - pos - 12) break;
        chunks.emplace(std::string(png.begin() + pos + 4, png.begin() + pos + 8),
                       std::vector<uint8_t>(png.begin() + pos + 8, png.begin() + pos + 8 + length));
        // Twelve bytes surround each payload: four of length, four of type and four of CRC.
        pos += 12 + length;
    }
    return chunks;
}

std::vector<uint8_t> Chunk(const std::vector<uint8_t>& png, const std::string& type)
{
    // The map is held in a local so that the found entry is still alive when its payload is copied
    // out. A missing chunk gives an empty vector, and tests use that to check for absence.
    const auto chunks = Chunks(png);
    const auto found = chunks.find(type);
    return found == chunks.end() ? std::vector<uint8_t>{} : found->second;
}

// Chunk types in file order, a run of IDATs as one.
std::string ChunkOrder(const std::vector<uint8_t>& png)
{
    std::string order;
    size_t pos = 8;
    while (png.size() - pos >= 12) {
        const uint32_t length = static_cast<uint32_t>(png[pos] << 24 | png[pos + 1] << 16 | png[pos + 2] << 8 | png[pos + 3]);
        if (length > png.size() - pos - 12) break;
        const std::string type(png.begin() + pos + 4, png.begin() + pos + 8);
        // Only neighbouring IDATs merge. If another chunk stood between two of them, IDAT would
        // appear twice in the result and the order check would fail.
        if (!(type == "IDAT" && order.ends_with("IDAT"))) order += (order.empty() ? "" : " ") + type;
        pos += 12 + length;
    }
    return order;
}

// The picture as the codec's transparency rules mean it: palette alpha from the reserved
// bytes, a 24-bit image's transparent colour, a palette image's transparent index.
Rgba View(const KvImage& image)
{
    // Starts from the plain conversion and overwrites alpha only where needed. An image with an
    // alpha plane is returned as converted, and palette alpha takes precedence over a transparent
    // colour.
    Rgba out = ToRgba(image);
    if (image.HasAlpha()) return out;
    const bool paletteAlpha = image.Info().paletteAlpha && image.HasPalette();
    const bool keyed = image.BitDepth() == 24 && image.HasTransparentIndex();
    const RGBQUAD key = image.TransparentColor();
    for (uint32_t y = 0; y < out.height; ++y) {
        for (uint32_t x = 0; x < out.width; ++x) {
            uint8_t* p = &out.pixels[(static_cast<size_t>(y) * out.width + x) * 4];
            // The RGBA picture runs from the top row down, while image rows count from the bottom.
            // With a height of 3, output row 0 reads image row 2.
            const int32_t row = static_cast<int32_t>(out.height - 1 - y);
            if (paletteAlpha)
                p[3] = image.PaletteEntry(image.IndexAtUnchecked(static_cast<int32_t>(x), row)).rgbReserved;
            else if (keyed && p[0] == key.rgbRed && p[1] == key.rgbGreen && p[2] == key.rgbBlue)
                p[3] = 0;
        }
    }
    return out;
}

bool DecodePng(const std::vector<uint8_t>& bytes, KvImage& image)
{
    return DecodeFromMemory(bytes, FORMAT_PNG, image);
}

// Reports a failed encode without stopping the caller, because ASSERT cannot be used in a function
// that returns a value. Callers that index into the result check its size or the size of a chunk
// first.
std::vector<uint8_t> EncodePng(KvImage& image)
{
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(EncodeToMemory(image, FORMAT_PNG, bytes)) << image.LastError();
    return bytes;
}

// --- conformance over the shared corpus ---

TEST(KvImagePNGCorpus, EveryFileMatchesItsReference)
{
    if (CorpusDir().empty()) GTEST_SKIP() << "corpus not found";
    int matched = 0, compared = 0;
    for (const std::string& name : CorpusFiles("png")) {
        SCOPED_TRACE(name);
        const std::string path = CorpusDir() + "/png/" + name;
        Rgba reference;
        // A file without a readable reference is passed over and not counted, so the count below
        // is what shows that the test did any work.
        if (!ReadPngRgba(path + ".ref.png", reference)) continue;
        ++compared;
        KvImage image;
        ASSERT_TRUE(image.Load(path.c_str(), FORMAT_PNG)) << image.LastError();
        EXPECT_EQ(image.Format(), uint32_t{FORMAT_PNG});
        const Difference difference = Compare(View(image), reference);
        EXPECT_EQ(difference.pixels, 0u) << Describe(difference);
        if (difference.pixels == 0 && !difference.sizeMismatch) ++matched;
    }
    // Keeps the test from passing when no file in the directory had a reference.
    EXPECT_GT(compared, 0);
    std::printf("PNG corpus: %d of %d files match their references\n", matched, compared);
}

TEST(KvImagePNGCorpus, DamagedFilesFailWithTheLibraryMessage)
{
    if (CorpusDir().empty()) GTEST_SKIP() << "corpus not found";
    int failed = 0;
    for (const std::string& name : CorpusFiles("damaged")) {
        // Tests for a prefix: a search that starts and may only match at position 0. These files
        // must be refused, while the other PNG files in the directory may decode or fail.
        const bool suite = name.rfind("pngsuite-x", 0) == 0;
        if (!suite && name.find(".png") == std::string::npos) continue;
        SCOPED_TRACE(name);
        KvImage image;
        const bool ok = DecodePng(ReadFile(CorpusDir() + "/damaged/" + name), image);
        if (!suite) continue;  // other broken files only have to come back without harm
        EXPECT_FALSE(ok);
        const std::string text = image.LastError();
        EXPECT_FALSE(text.empty());
        EXPECT_NE(text, "unknown PNG color type");
        failed += !ok;
    }
    std::printf("PNG damaged: %d deliberately corrupt files refused\n", failed);
}

// --- decoding fixtures ---

TEST(KvImagePNGDecode, ContentFallbackClaimsPng)
{
    PngLayout layout;
    layout.width = 3;
    layout.colorType = 2;
    layout.samples.assign(9, 200);
    KvImage image;
    // With no format named, the decoder has to recognise the stream from its content.
    ASSERT_TRUE(DecodeFromMemory(BuildPng(layout), FORMAT_UNKNOWN, image));
    EXPECT_EQ(image.Format(), uint32_t{FORMAT_PNG});
}

TEST(KvImagePNGDecode, ProbeFillsSizeOnly)
{
    PngLayout layout;
    layout.width = 7;
    layout.height = 3;
    layout.samples.assign(21, 9);
    KvImage image;
    // An interrupt value of -1 set before decoding asks for the header alone. The call is still
    // expected to succeed, with the size and format filled in and no pixels.
    image.SetInterrupt(-1);
    ASSERT_TRUE(DecodePng(BuildPng(layout), image));
    EXPECT_EQ(image.Width(), 7u);
    EXPECT_EQ(image.Height(), 3u);
    EXPECT_EQ(image.Format(), uint32_t{FORMAT_PNG});
    EXPECT_FALSE(image.HasPixels());
}

TEST(KvImagePNGDecode, SixteenBitRgbKeepsHighBytes)
{
    PngLayout layout;
    layout.width = 2;
    layout.colorType = 2;
    layout.bitDepth = 16;
    // The first pixel's blue tells dropping the low byte from rounding: 0xFF01 gives 0xFF by its
    // high byte, while 65281 / 257 rounds to 254, or 0xFE.
    layout.samples = {0x1234, 0xABCD, 0xFF01, 0x0A0B, 0x1415, 0x1E1F};
    KvImage image;
    ASSERT_TRUE(DecodePng(BuildPng(layout), image)) << image.LastError();
    EXPECT_EQ(image.BitDepth(), 24u);
    const uint8_t* row = image.RowPointer(0);
    EXPECT_EQ(row[0], 0xFF);  // blue, green, red
    EXPECT_EQ(row[1], 0xAB);
    EXPECT_EQ(row[2], 0x12);
    EXPECT_EQ(row[3], 0x1E);
    EXPECT_EQ(row[5], 0x0A);
    EXPECT_FALSE(image.HasAlpha());
}

// A 16-bit key names one exact colour: samples that share only its high bytes stay opaque.
// The narrowed picture cannot tell them apart, so the key becomes alpha.
TEST(KvImagePNGDecode, SixteenBitKeyComparesWholeSamples)
{
    struct Case {
        const char* name;
        int colorType;
        bool interlaced;
    };
    const Case cases[] = {{"grey", 0, false}, {"rgb", 2, false}, {"grey_interlaced", 0, true}, {"rgb_interlaced", 2, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PngLayout layout;
        layout.width = 5;
        layout.height = 3;
        layout.colorType = c.colorType;
        layout.bitDepth = 16;
        layout.interlaced = c.interlaced;
        const int channels = c.colorType == 2 ? 3 : 1;
        // Pixel x of each row: the key, or one low byte off, or one high byte off.
        const uint16_t key[3] = {0x1234, 0x5678, 0x9ABC};
        std::vector<bool> transparent;
        for (uint32_t y = 0; y < 3; ++y)
            for (uint32_t x = 0; x < 5; ++x) {
                // Key and other pixels alternate like a chessboard, so each row and each interlace
                // pass mixes both kinds.
                const bool isKey = (x + y) % 2 == 0;
                for (int ch = 0; ch < channels; ++ch) {
                    uint16_t sample = key[ch];
                    // Only the last channel is altered, so in RGB the first two still match the
                    // key. In column 1 the low bit flips, 0x9ABC to 0x9ABD, which an 8-bit
                    // comparison could not see. In the other columns the high byte changes.
                    if (!isKey && ch == channels - 1) sample = static_cast<uint16_t>(sample ^ (x % 4 == 1 ? 0x0001 : 0x0100));
                    layout.samples.push_back(sample);
                }
                transparent.push_back(isKey);
            }
        for (int ch = 0; ch < channels; ++ch) {
            layout.trns.push_back(static_cast<uint8_t>(key[ch] >> 8));
            layout.trns.push_back(static_cast<uint8_t>(key[ch]));
        }
        KvImage image;
        ASSERT_TRUE(DecodePng(BuildPng(layout), image)) << image.LastError();
        ASSERT_TRUE(image.HasAlpha());
        // The transparency now lives in the alpha plane, and no index may be set beside it.
        EXPECT_EQ(image.TransparentIndex(), -1);
        for (uint32_t y = 0; y < 3; ++y)
            for (uint32_t x = 0; x < 5; ++x)
                EXPECT_EQ(image.AlphaAt(x, 2 - y), transparent[y * 5 + x] ? 0 : 255) << x << "," << y;
        EXPECT_EQ(image.ColorAt(0, 2, false).rgbRed, 0x12);
    }
}

TEST(KvImagePNGDecode, TwoBitGreyBecomesFourBitIndices)
{
    PngLayout layout;
    layout.width = 9;  // odd widths end in a partial byte at both depths
    layout.bitDepth = 2;
    layout.samples = {0, 1, 2, 3, 3, 2, 1, 0, 2};
    for (bool interlaced : {false, true}) {
        layout.interlaced = interlaced;
        KvImage image;
        ASSERT_TRUE(DecodePng(BuildPng(layout), image)) << image.LastError();
        EXPECT_EQ(image.BitDepth(), 4u);
        // Two-bit grey spreads evenly over the byte range: 0, 85, 170 and 255. The sample itself
        // stays the index, and the grey value sits in the palette.
        for (uint8_t i = 0; i < 4; ++i) EXPECT_EQ(image.PaletteEntry(i).rgbRed, i * 85);
        for (uint32_t x = 0; x < 9; ++x) EXPECT_EQ(image.IndexAt(x, 0), layout.samples[x]) << x;
        // The interlacing of the file is remembered as the image's PNG option, so saving the image
        // again would keep it.
        EXPECT_EQ(image.OptionFor(FORMAT_PNG), interlaced ? 1u : 0u);
    }
}

TEST(KvImagePNGDecode, PaletteTransparency)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> trns;
        int32_t transparentIndex;
        bool paletteAlpha;
        // A tRNS chunk may be shorter than the palette, and entries it does not reach are opaque.
        // That is where the trailing 255 values in the cases come from.
        std::vector<uint8_t> alphas;  // of entries 0..3 when paletteAlpha
    };
    const Case cases[] = {
        {"three entries", {0, 128, 200}, -1, true, {0, 128, 200, 255}},
        {"one transparent entry", {0}, 0, false, {}},
        // One entry that is not fully transparent is an alpha value, not a key.
        {"one half-transparent entry", {90}, -1, true, {90, 255, 255, 255}},
        {"none", {}, -1, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PngLayout layout;
        layout.width = 4;
        layout.colorType = 3;
        layout.bitDepth = 8;
        layout.samples = {0, 1, 2, 3};
        layout.plte = {10, 11, 12, 20, 21, 22, 30, 31, 32, 40, 41, 42};
        layout.trns = c.trns;
        KvImage image;
        ASSERT_TRUE(DecodePng(BuildPng(layout), image)) << image.LastError();
        EXPECT_EQ(image.TransparentIndex(), c.transparentIndex);
        EXPECT_EQ(image.Info().paletteAlpha, c.paletteAlpha);
        EXPECT_EQ(image.ImportantColors(), 4u);
        EXPECT_EQ(image.PaletteEntry(2).rgbRed, 30);
        for (size_t i = 0; i < c.alphas.size(); ++i) EXPECT_EQ(image.PaletteEntry(i).rgbReserved, c.alphas[i]) << i;
        if (c.paletteAlpha) {
            EXPECT_EQ(image.PaletteEntry(3).rgbReserved, c.alphas[3]);
        }
    }
}

TEST(KvImagePNGDecode, GreyKeysBecomeTransparentIndices)
{
    struct Case {
        int bitDepth;
        uint16_t key;
        int32_t transparentIndex;
    };
    // At low depths the key is cut to the sample's bits: 255 at one bit is 1, and 6 at two bits is
    // 2. At eight bits 300 matches no sample and no index is set.
    const Case cases[] = {
        {4, 5, 5},
        {16, 0x1234, -1},    // compared at full depth: alpha, not an index
        {1, 255, 1},         // out of range: libpng compares the sample's own bits
        {2, 6, 2},
        {8, 300, -1},        // no 8-bit sample can match it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "depth " << c.bitDepth << " key " << c.key);
        PngLayout layout;
        layout.bitDepth = c.bitDepth;
        layout.samples = {0};
        // A grey key takes two big-endian bytes in tRNS at any bit depth, so 300 is stored as
        // 0x01, 0x2C.
        layout.trns = {static_cast<uint8_t>(c.key >> 8), static_cast<uint8_t>(c.key)};
        KvImage image;
        ASSERT_TRUE(DecodePng(BuildPng(layout), image)) << image.LastError();
        EXPECT_EQ(image.TransparentIndex(), c.transparentIndex);
    }
}

TEST(KvImagePNGDecode, ResolutionFromPhys)
{
    struct Case {
        std::vector<uint8_t> phys;
        int32_t dpiX, dpiY;
    };
    // Each payload is the x and y density and a unit byte, where 1 means per metre. 3780 per metre
    // x 0.0254 is 96.01, giving 96, and 2835 gives 72. Without the chunk, or with zero densities,
    // the result is 96.
    const Case cases[] = {
        {{0, 0, 0x0E, 0xC4, 0, 0, 0x0B, 0x13, 1}, 96, 72},  // 3780 and 2835 per metre
        {{}, 96, 96},
        {{0, 0, 0, 3, 0, 0, 0, 2, 0}, 3, 2},  // unitless values pass through unchanged
        {{0, 0, 0, 0, 0, 0, 0, 0, 0}, 96, 96},
    };
    for (const Case& c : cases) {
        PngLayout layout;
        layout.samples = {5};
        layout.phys = c.phys;
        KvImage image;
        ASSERT_TRUE(DecodePng(BuildPng(layout), image)) << image.LastError();
        EXPECT_EQ(image.ResolutionX(), c.dpiX);
        EXPECT_EQ(image.ResolutionY(), c.dpiY);
    }
}

// Every layout that takes its own row path, interlaced and not: Adam7 must give the same
// picture, whether libpng merges the passes in place or the codec rebuilds its row buffer.
TEST(KvImagePNGDecode, InterlacedEqualsItsTwin)
{
    struct Case {
        int colorType, bitDepth;
    };
    const Case cases[] = {{0, 1}, {0, 2}, {0, 4}, {0, 8}, {0, 16}, {2, 8}, {2, 16}, {3, 1},
                          {3, 2}, {3, 4}, {3, 8}, {4, 8}, {4, 16}, {6, 8}, {6, 16}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.colorType << " depth " << c.bitDepth);
        PngLayout layout;
        layout.width = 13;
        layout.height = 11;
        layout.colorType = c.colorType;
        layout.bitDepth = c.bitDepth;
        const uint32_t maxValue = (1u << c.bitDepth) - 1;
        const size_t count = size_t{13} * 11 * Channels(c.colorType);
        // Scrambles the position into a sample and masks it to the bit depth. The values look
        // random but are the same on each run, and neighbours differ, so a pixel put in the wrong
        // place by an interlace pass is likely to show.
        for (size_t i = 0; i < count; ++i) layout.samples.push_back(static_cast<uint16_t>((i * 2654435761u >> 7) & maxValue));
        if (c.colorType == 3)
            for (uint32_t i = 0; i <= maxValue; ++i) layout.plte.insert(layout.plte.end(), {uint8_t(i), uint8_t(3 * i), uint8_t(255 - i)});
        KvImage plain, interlaced;
        ASSERT_TRUE(DecodePng(BuildPng(layout), plain)) << plain.LastError();
        layout.interlaced = true;
        ASSERT_TRUE(DecodePng(BuildPng(layout), interlaced)) << interlaced.LastError();
        EXPECT_EQ(interlaced.OptionFor(FORMAT_PNG), 1u);
        EXPECT_EQ(plain.OptionFor(FORMAT_PNG), 0u);
        const Difference difference = Compare(View(interlaced), View(plain));
        EXPECT_EQ(difference.pixels, 0u) << Describe(difference);
        // Palette rows whole, the bits after the last pixel included (the plain file's are 0):
        // encoders write them as they stand, so stale memory there would make outputs differ
        // from run to run.
        if (c.colorType == 3) {
            ASSERT_EQ(interlaced.BitDepth(), plain.BitDepth());
            // Bytes that hold 13 pixels at the decoded depth: 2 at one bit, 7 at four bits and 13
            // at eight. Padding beyond them is not compared.
            const size_t used = (size_t{13} * plain.BitDepth() + 7) / 8;
            for (uint32_t y = 0; y < 11; ++y)
                EXPECT_EQ(std::memcmp(interlaced.RowPointer(y), plain.RowPointer(y), used), 0) << "row " << y;
        }
        // Spot-check the decoded values against the samples (top-left and bottom-right).
        const Rgba view = View(plain);
        const uint16_t first = layout.samples[0];
        const uint8_t high = static_cast<uint8_t>(c.bitDepth == 16 ? first >> 8 : first);
        if (c.colorType == 2 || c.colorType == 6) {
            EXPECT_EQ(view.At(0, 0)[0], high);
        }
        if (c.colorType == 4 || c.colorType == 6) {
            // In types 4 and 6 alpha is the last channel, so the last sample of the list is the
            // alpha of the bottom right pixel.
            const uint16_t a = layout.samples[count - 1];
            EXPECT_EQ(view.At(12, 10)[3], static_cast<uint8_t>(c.bitDepth == 16 ? a >> 8 : a));
        }
        if (c.colorType == 0 && c.bitDepth >= 8) {
            EXPECT_EQ(view.At(0, 0)[0], high);
        }
    }
}

TEST(KvImagePNGDecode, BrokenStreamsFailCleanly)
{
    PngLayout layout;
    layout.width = 40;
    layout.height = 40;
    layout.colorType = 2;
    layout.samples.assign(40 * 40 * 3, 77);
    const std::vector<uint8_t> good = BuildPng(layout);

    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        std::string text;
    };
    std::vector<Case> cases;
    // The cuts fall before and inside the signature, right after it, inside IHDR, after the whole
    // IHDR (8 + 25 = 33), halfway, and one byte before the end of the last IDAT's CRC, as IEND
    // takes 12 bytes.
    for (size_t cut : {size_t{0}, size_t{4}, size_t{8}, size_t{20}, size_t{33}, good.size() / 2, good.size() - 13})
        cases.push_back({"cut short", std::vector<uint8_t>(good.begin(), good.begin() + cut), "Read Error"});
    std::vector<uint8_t> badSignature = good;
    badSignature[1] = 'Q';
    cases.push_back({"bad signature", badSignature, "Not a PNG file"});
    std::vector<uint8_t> badCrc = good;
    // Byte 29 is the first of the IHDR CRC: 8 of signature, 4 of length, 4 of type and 13 of data
    // come before it.
    badCrc[29] ^= 1;
    cases.push_back({"IHDR CRC", badCrc, "IHDR: CRC error"});
    std::vector<uint8_t> badType = good;
    // IHDR data begins at byte 16, and the colour type is ten bytes in. The stored CRC no longer
    // fits either, so the case asks for a message without fixing its words.
    badType[25] = 5;
    cases.push_back({"colour type 5", badType, ""});

    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.what << " at " << c.bytes.size());
        KvImage image;
        EXPECT_FALSE(DecodePng(c.bytes, image));
        if (!c.text.empty()) {
            EXPECT_EQ(std::string(image.LastError()), c.text);
        } else {
            EXPECT_STRNE(image.LastError(), "");
        }
    }
}

TEST(KvImagePNGDecode, SizeIsBoundedByTheImageCapNotByLibpngDefaults)
{
    // Wider than libpng's default limit of a million, far inside the pixel cap.
    PngLayout wide;
    wide.width = 1500000;
    wide.bitDepth = 1;
    wide.samples.assign(wide.width, 1);
    KvImage image;
    // One row of 1.5 million one-bit pixels takes under 200 KB, so only a limit on the width
    // itself could stand in the way.
    ASSERT_TRUE(DecodePng(BuildPng(wide), image)) << image.LastError();
    EXPECT_EQ(image.Width(), 1500000u);
    EXPECT_EQ(image.IndexAt(1499999, 0), 1);

    // Over the cap: the header alone must not make anything allocate the picture.
    std::vector<uint8_t> huge = BuildPng(PngLayout{1, 1, 8, 2, false, {1, 2, 3}, {}, {}, {}, {}, {}});
    // Those dimensions need 65536 x 16384 x 3 bytes, which is 3 GiB, while the file itself remains
    // tiny.
    const uint8_t big[8] = {0, 0x01, 0, 0, 0, 0, 0x40, 0};  // 65536 x 16384 RGB
    std::memcpy(&huge[16], big, 8);
    // Covers the four type bytes and 13 data bytes from offset 12. Without a matching CRC the file
    // would be refused for damage before its size was looked at.
    const uint32_t crc = static_cast<uint32_t>(crc32(0, &huge[12], 17));
    for (int i = 0; i < 4; ++i) huge[29 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
    KvImage tooBig;
    EXPECT_FALSE(DecodePng(huge, tooBig));
    EXPECT_STREQ(tooBig.LastError(), "KVIMAGE_MAX_MEMORY exceeded");
}

// --- encoding ---

KvImage PaletteImage(uint32_t depth, uint32_t width, uint32_t height)
{
    // Colours and indices follow from the position alone, so two calls with the same arguments
    // give equal images. The remainder keeps each index inside the palette, 2 colours at depth 1
    // and 16 at depth 4.
    KvImage image(width, height, depth, FORMAT_BMP);
    for (uint32_t i = 0; i < image.ColorCount(); ++i)
        image.SetPaletteEntry(i, static_cast<uint8_t>(i * 37), static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i * 5));
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) image.PutIndex(x, y, static_cast<uint8_t>((x * 7 + y * 3) % image.ColorCount()));
    return image;
}

KvImage TrueColorImage(uint32_t width, uint32_t height, bool withAlpha)
{
    KvImage image(width, height, 24, FORMAT_BMP);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            // Bytes are blue, green, red. Pixel (1, 1) therefore has blue 9, green 13 and red 0,
            // the colour that later tests name as transparent.
            uint8_t* p = image.PixelPointer24(x, y);
            p[0] = static_cast<uint8_t>(x * 9);
            p[1] = static_cast<uint8_t>(y * 13);
            p[2] = static_cast<uint8_t>(x ^ y);
        }
    if (withAlpha) {
        image.CreateAlpha();
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width; ++x) image.PutAlpha(x, y, static_cast<uint8_t>((x + y) % 3 == 0 ? 0 : x * 20));
    }
    return image;
}

KvImage GreyImage(bool withAlpha)
{
    // The largest index is 22 * 11 + 8 = 250, so nothing wraps. With the grey ramp as palette the
    // index is the brightness, and the encoder is expected to write a grey file instead of a
    // palette one.
    KvImage image(23, 9, 8, FORMAT_BMP);
    image.MakeGreyRamp();
    for (uint32_t y = 0; y < 9; ++y)
        for (uint32_t x = 0; x < 23; ++x) image.PutIndex(x, y, static_cast<uint8_t>(x * 11 + y));
    if (withAlpha) {
        image.CreateAlpha();
        for (uint32_t y = 0; y < 9; ++y)
            for (uint32_t x = 0; x < 23; ++x) image.PutAlpha(x, y, static_cast<uint8_t>(y * 30));
    }
    return image;
}

// The colour type and depth are those expected in the IHDR of the written file, not properties of
// the source image.
struct WriteCase {
    const char* name;
    // A plain function pointer, so the lambdas in the table may not capture anything. The image is
    // built when the test runs, and a table entry holds no pixels.
    KvImage (*make)();
    int colorType;
    int bitDepth;
    // The chunks in file order, when the case is about them.
    const char* order = nullptr;
};

// A profile libpng accepts for colour samples: header fields it checks, no tags.
std::vector<uint8_t> RgbProfile()
{
    std::vector<uint8_t> profile(400);
    const auto put = [&](size_t at, const char* text) { std::memcpy(&profile[at], text, 4); };
    profile[2] = 0x01;
    profile[3] = 0x90;  // 400
    profile[8] = 2;
    put(12, "mntr");
    put(16, "RGB ");
    put(20, "XYZ ");
    put(36, "acsp");
    const uint8_t d50[12] = {0, 0, 0xF6, 0xD6, 0, 1, 0, 0, 0, 0, 0xD3, 0x2D};
    std::memcpy(&profile[68], d50, 12);
    // Starts past the 128-byte header and the tag count behind it, so the count stays 0. The
    // changing bytes let a cut or shifted profile be noticed.
    for (size_t i = 132; i < profile.size(); ++i) profile[i] = static_cast<uint8_t>(i * 3);
    return profile;
}

// The same block that ExifWithOrientation builds for the value 1, so carrying it around asks for
// no turning of the picture.
const std::vector<uint8_t> kExifBlock = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0};
const std::string kXmpPacket = "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF/></x:xmpmeta>";

// Puts all three kinds of blob on one image, so a chunk order check sees iCCP, eXIf and iTXt
// together.
void AttachMetadata(KvImage& image)
{
    const std::vector<uint8_t> profile = RgbProfile();
    image.SetMetadataBlob(KvMetadata::kIcc, profile.data(), profile.size());
    image.SetMetadataBlob(KvMetadata::kExif, kExifBlock.data(), kExifBlock.size());
    image.SetMetadataBlob(KvMetadata::kXmp, reinterpret_cast<const uint8_t*>(kXmpPacket.data()), kXmpPacket.size());
}

// Takes its image by value and hands it back changed, which lets a table entry wrap a factory call
// in one expression. Option 1 for PNG means interlaced.
KvImage Interlaced(KvImage image)
{
    image.SetOptionFor(1, FORMAT_PNG);
    return image;
}

// PNG has no type that pairs a palette with an alpha plane, so palette4 with alpha is expected as
// RGBA at 8 bits. Transparency held per entry or as an index stays with the palette and goes to
// tRNS.
const WriteCase kWriteCases[] = {
    {"palette1", [] { return PaletteImage(1, 19, 7); }, 3, 1},
    {"palette4", [] { return PaletteImage(4, 21, 8); }, 3, 4},
    {"palette8", [] { return PaletteImage(8, 33, 12); }, 3, 8},
    {"grey_ramp", [] { return GreyImage(false); }, 0, 8},
    // The identity palette at 4 bits is not PNG grey: sample 15 would read as white.
    {"identity_palette4",
     [] {
         KvImage image = PaletteImage(4, 9, 5);
         for (uint8_t i = 0; i < 16; ++i) image.SetPaletteEntry(i, i, i, i);
         return image;
     },
     3, 4},
    {"rgb24", [] { return TrueColorImage(17, 10, false); }, 2, 8},
    {"rgb24_alpha", [] { return TrueColorImage(17, 10, true); }, 6, 8},
    {"grey_alpha", [] { return GreyImage(true); }, 4, 8},
    {"transparent_index",
     [] {
         KvImage image = PaletteImage(8, 20, 10);
         image.SetTransparentIndex(5);
         return image;
     },
     3, 8},
    {"rgb24_transparent_colour",
     [] {
         KvImage image = TrueColorImage(17, 10, false);
         image.SetTransparentColor(RGBQUAD{0, 0, 0, 0});  // x = y = 0 and every x = y pixel
         image.SetTransparentIndex(0);
         return image;
     },
     2, 8},
    {"interlaced",
     [] {
         KvImage image = TrueColorImage(29, 31, false);
         image.SetOptionFor(1, FORMAT_PNG);
         return image;
     },
     2, 8},
    {"interlaced_palette4_alpha",
     [] {
         KvImage image = PaletteImage(4, 29, 31);
         image.CreateAlpha();
         // One whole row becomes transparent, so the alpha differs between interlace passes.
         for (uint32_t x = 0; x < 29; ++x) image.PutAlpha(x, 3, 0);
         image.SetOptionFor(1, FORMAT_PNG);
         return image;
     },
     6, 8},
    // Adam7 packs the pixels of each pass again: sub-byte samples, and pictures so small that
    // passes are empty and have no rows at all.
    {"interlaced_palette1", [] { return Interlaced(PaletteImage(1, 19, 13)); }, 3, 1},
    {"interlaced_palette4_tiny", [] { return Interlaced(PaletteImage(4, 3, 2)); }, 3, 4},
    {"interlaced_single_pixel", [] { return Interlaced(TrueColorImage(1, 1, true)); }, 6, 8},
    {"interlaced_grey", [] { return Interlaced(GreyImage(false)); }, 0, 8},
    {"palette_alpha",
     [] {
         KvImage image = PaletteImage(8, 20, 6);
         for (uint32_t i = 0; i < image.ColorCount(); ++i) {
             RGBQUAD entry = image.PaletteEntry(i);
             // Runs from 255 down to 0 at entry 85 and then wraps, entry 86 giving 253. Many
             // different alphas are in use, which a single transparent index could not express.
             entry.rgbReserved = static_cast<uint8_t>(255 - i * 3);
             image.SetPaletteEntry(i, entry);
         }
         // The reserved bytes count as alpha only while this flag is set, both here in View and in
         // the expected tRNS chunk.
         image.Info().paletteAlpha = true;
         return image;
     },
     3, 8, "IHDR PLTE tRNS bKGD pHYs IDAT IEND"},
    {"rgb24_metadata",
     [] {
         KvImage image = TrueColorImage(17, 10, false);
         AttachMetadata(image);
         return image;
     },
     2, 8, "IHDR iCCP bKGD eXIf pHYs iTXt IDAT IEND"},
    {"palette4_metadata",
     [] {
         KvImage image = PaletteImage(4, 9, 5);
         image.SetTransparentIndex(3);
         AttachMetadata(image);
         return image;
     },
     3, 4, "IHDR iCCP PLTE tRNS bKGD eXIf pHYs iTXt IDAT IEND"},
};

class KvImagePNGWrite : public testing::TestWithParam<WriteCase> {};

TEST_P(KvImagePNGWrite, RoundTripsAndReadsTheSameElsewhere)
{
    const WriteCase& c = GetParam();
    KvImage image = c.make();
    // Taken before encoding, so the file is held against the picture as it was handed in.
    const Rgba expected = View(image);
    const std::vector<uint8_t> bytes = EncodePng(image);
    ASSERT_GT(bytes.size(), 8u);
    const std::vector<uint8_t> ihdr = Chunk(bytes, "IHDR");
    ASSERT_EQ(ihdr.size(), 13u);
    // IHDR data: bytes 0 to 7 are the size, 8 the depth, 9 the colour type and 12 the interlace
    // flag.
    EXPECT_EQ(ihdr[8], c.bitDepth);
    EXPECT_EQ(ihdr[9], c.colorType);
    EXPECT_EQ(ihdr[12], image.OptionFor(FORMAT_PNG) == 1 ? 1 : 0);
    if (c.order != nullptr) {
        EXPECT_EQ(ChunkOrder(bytes), c.order);
    }

    KvImage back;
    ASSERT_TRUE(DecodePng(bytes, back)) << back.LastError();
    Difference difference = Compare(View(back), expected);
    EXPECT_EQ(difference.pixels, 0u) << "own decoder: " << Describe(difference);
    // Holds for every case. An image without metadata must also come back without any.
    EXPECT_TRUE(back.Metadata().Exif() == image.Metadata().Exif());
    EXPECT_TRUE(back.Metadata().Xmp() == image.Metadata().Xmp());
    EXPECT_TRUE(back.Metadata().Icc() == image.Metadata().Icc());

    TempDir dir;
    const std::string path = dir.File(std::string(c.name) + ".png");
    ASSERT_TRUE(WriteFile(path, bytes));
    if (HaveTool("pngcheck")) {
        std::string report;
        // Error output is folded into the report so that a failure prints all that the tool said.
        EXPECT_EQ(kvtest::Run("pngcheck " + Quote(path) + " 2>&1", &report), 0) << report;
    }
    ExpectPeersShow(path, expected);
}

INSTANTIATE_TEST_SUITE_P(States, KvImagePNGWrite, testing::ValuesIn(kWriteCases),
                         [](const testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.name); });

// The filtered rows of a file we wrote, as (filter type, row bytes) per row; not interlaced.
std::vector<std::pair<uint8_t, std::vector<uint8_t>>> FilteredRows(const std::vector<uint8_t>& png, size_t rowBytes)
{
    std::vector<uint8_t> packed;
    size_t pos = 8;
    while (png.size() - pos >= 12) {
        const uint32_t length = static_cast<uint32_t>(png[pos] << 24 | png[pos + 1] << 16 | png[pos + 2] << 8 | png[pos + 3]);
        if (std::string(png.begin() + pos + 4, png.begin() + pos + 8) == "IDAT")
            packed.insert(packed.end(), png.begin() + pos + 8, png.begin() + pos + 8 + length);
        pos += 12 + length;
    }
    // The inflated size is not known beforehand, so room for 20 times the packed size is set
    // aside. A picture that packs better than that makes uncompress return an error, which the
    // next check reports, and would need a larger factor.
    std::vector<uint8_t> raw(packed.size() * 20 + 1024);
    uLongf rawSize = raw.size();
    EXPECT_EQ(uncompress(raw.data(), &rawSize, packed.data(), static_cast<uLong>(packed.size())), Z_OK);
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> rows;
    // Each row takes its filter byte and its data, 193 bytes for 64 RGB pixels. An incomplete row
    // at the end is left out, so callers check the number of rows.
    for (size_t at = 0; at + rowBytes + 1 <= rawSize; at += rowBytes + 1)
        rows.emplace_back(raw[at], std::vector<uint8_t>(raw.begin() + at + 1, raw.begin() + at + 1 + rowBytes));
    return rows;
}

// Each row gets the filter that leaves the least to code: the left neighbour for a ramp, the
// row above for a repeated row. Palette rows stay unfiltered, as prediction between indices
// only hurts.
TEST(KvImagePNGEncode, FilterFollowsTheRows)
{
    KvImage ramp(64, 1, 24, FORMAT_BMP);
    for (uint32_t x = 0; x < 64; ++x) {
        uint8_t* p = ramp.PixelPointer24(x, 0);
        // Each byte is 3 more than the one a pixel to its left, so the Sub filter leaves a row of
        // nearly equal small values.
        p[0] = p[1] = p[2] = static_cast<uint8_t>(x * 3);
    }
    auto rows = FilteredRows(EncodePng(ramp), 64 * 3);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].first, 1) << "Sub";

    KvImage repeated(64, 4, 24, FORMAT_BMP);
    uint32_t seed = 7;
    for (uint32_t x = 0; x < 64; ++x) {
        // A fixed seed makes noise that repeats from run to run. The value depends on the column
        // only: there is nothing to predict from the left, while the rows are identical.
        seed = seed * 1103515245u + 12345u;
        for (uint32_t y = 0; y < 4; ++y) {
            uint8_t* p = repeated.PixelPointer24(x, y);
            p[0] = static_cast<uint8_t>(seed >> 8);
            p[1] = static_cast<uint8_t>(seed >> 16);
            p[2] = static_cast<uint8_t>(seed >> 24);
        }
    }
    rows = FilteredRows(EncodePng(repeated), 64 * 3);
    ASSERT_EQ(rows.size(), 4u);
    // Row 0 has no row above it to repeat, so its filter is left open. From row 1 on, the Up
    // filter must leave nothing but zeros.
    for (size_t y = 1; y < rows.size(); ++y) {
        EXPECT_EQ(rows[y].first, 2) << "Up, row " << y;
        EXPECT_EQ(rows[y].second, std::vector<uint8_t>(64 * 3, 0));
    }

    KvImage palette = PaletteImage(8, 64, 4);
    for (const auto& [type, bytes] : FilteredRows(EncodePng(palette), 64)) EXPECT_EQ(type, 0);
}

// A picture that does not compress: its data spans many IDAT chunks, none above 1 MiB, and
// comes back whole.
TEST(KvImagePNGEncode, ImageDataIsCutIntoChunksOfAtMostOneMebibyte)
{
    // 1200 x 3 x 1000 gives 3.6 million bytes of noise, enough to fill more than three chunks of 1
    // MiB.
    KvImage image(1200, 1000, 24, FORMAT_BMP);
    uint32_t seed = 99;
    for (uint32_t y = 0; y < 1000; ++y) {
        uint8_t* row = image.RowPointer(y);
        for (uint32_t i = 0; i < 3600; ++i) {
            seed = seed * 1103515245u + 12345u;
            row[i] = static_cast<uint8_t>(seed >> 16);
        }
    }
    const std::vector<uint8_t> bytes = EncodePng(image);
    size_t idats = 0;
    size_t total = 0;
    for (const auto& [type, data] : Chunks(bytes)) {
        if (type != "IDAT") continue;
        ++idats;
        total += data.size();
        EXPECT_LE(data.size(), size_t{1} << 20);
    }
    // 3,600,000 / 1,048,576 is about 3.4, so at least four chunks are needed when none may exceed
    // the limit.
    EXPECT_GE(idats, 4u);
    // Confirms that the noise really did not compress. If it had, the chunk count above would say
    // little.
    EXPECT_GT(total, 3600u * 1000);
    KvImage back;
    ASSERT_TRUE(DecodePng(bytes, back)) << back.LastError();
    EXPECT_EQ(Compare(View(back), View(image)).pixels, 0u) << "own decoder";
    TempDir dir;
    const std::string path = dir.File("noise.png");
    ASSERT_TRUE(WriteFile(path, bytes));
    if (HaveTool("pngcheck")) {
        std::string report;
        EXPECT_EQ(kvtest::Run("pngcheck " + Quote(path) + " 2>&1", &report), 0) << report;
    }
}

// Deep pictures at 16 bits in every channel layout, plain and interlaced, full range or
// stretched from a smaller maximum (with sBIT): our decoder and ImageMagick read the samples
// back exactly, Pillow the same picture, and the metadata chunks travel with them.
TEST(KvImagePNGDeepWrite, EveryLayoutReadsBackAtSixteenBits)
{
    struct Case {
        const char* name;
        uint32_t channels;
        uint32_t maximum;
        bool interlaced;
        int colorType;
        const char* order;
    };
    const Case cases[] = {
        {"grey", 1, 65535, false, 0, "IHDR eXIf pHYs iTXt IDAT IEND"},
        {"grey_alpha", 2, 65535, false, 4, "IHDR eXIf pHYs iTXt IDAT IEND"},
        {"rgb", 3, 65535, false, 2, "IHDR iCCP eXIf pHYs iTXt IDAT IEND"},
        {"rgba_interlaced", 4, 65535, true, 6, "IHDR iCCP eXIf pHYs iTXt IDAT IEND"},
        {"rgb_12_bits", 3, 4095, false, 2, "IHDR iCCP sBIT eXIf pHYs iTXt IDAT IEND"},
        {"grey_10_bits_interlaced", 1, 1023, true, 0, "IHDR sBIT eXIf pHYs iTXt IDAT IEND"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t width = 13, height = 9;
        KvImage image(FORMAT_UNKNOWN);
        ASSERT_NE(image.CreateDeep(width, height, c.channels, FORMAT_PNG), nullptr) << image.LastError();
        // Samples that fill 16 bits are reduced by taking the high byte. Smaller ranges state
        // their maximum, and the expected chunk list then has an sBIT.
        image.SetDeepReduction(c.maximum == 65535 ? DeepReduction::kHighByte : DeepReduction::kMaxval,
                               c.maximum == 65535 ? 0 : c.maximum, c.maximum);
        uint32_t seed = 5 + c.channels;
        for (uint32_t y = 0; y < height; ++y) {
            uint16_t* row = image.DeepRow(y);
            for (uint32_t i = 0; i < width * c.channels; ++i) {
                seed = seed * 1103515245u + 12345u;
                // The remainder by maximum + 1 keeps each sample from 0 to the maximum, both ends
                // included.
                row[i] = static_cast<uint16_t>((seed >> 8) % (c.maximum + 1));
            }
        }
        if (c.interlaced) image.SetOptionFor(1, FORMAT_PNG);
        AttachMetadata(image);
        const std::vector<uint8_t> bytes = EncodePng(image);
        const std::vector<uint8_t> ihdr = Chunk(bytes, "IHDR");
        ASSERT_EQ(ihdr.size(), 13u);
        EXPECT_EQ(ihdr[8], 16);
        EXPECT_EQ(ihdr[9], c.colorType);
        EXPECT_EQ(ihdr[12], c.interlaced ? 1 : 0);
        EXPECT_EQ(ChunkOrder(bytes), c.order);
        EXPECT_TRUE(Chunk(bytes, "eXIf") == kExifBlock);

        // What every reader should see: the samples stretched to 16 bits, as RGBA.
        const auto stretched = [&](uint16_t value) {
            // Scales with rounding, so the maximum lands on 65535. For 4095 a sample of 1 becomes
            // (65535 + 2047) / 4095 = 16, and with a maximum of 65535 the value does not change.
            return static_cast<uint16_t>((uint64_t{value} * 65535 + c.maximum / 2) / c.maximum);
        };
        std::vector<uint16_t> expected;
        for (uint32_t y = 0; y < height; ++y) {
            const uint16_t* row = image.DeepRow(y);
            for (uint32_t x = 0; x < width; ++x) {
                const uint16_t* pixel = row + x * c.channels;
                // One or two channels mean grey, and an even count means the last channel is
                // alpha. Grey is repeated for red, green and blue, and a missing alpha counts as
                // opaque, so each reader can be held against the same list.
                const bool grey = c.channels < 3;
                const bool alpha = c.channels % 2 == 0;
                for (uint32_t k = 0; k < 3; ++k) expected.push_back(stretched(pixel[grey ? 0 : k]));
                expected.push_back(alpha ? stretched(pixel[c.channels - 1]) : 65535);
            }
        }

        KvImage back(FORMAT_UNKNOWN);
        // Must be set before decoding. Without it a 16-bit file is reduced to an 8-bit picture.
        back.Info().keepDeepSamples = true;
        ASSERT_TRUE(DecodePng(bytes, back)) << back.LastError();
        ASSERT_TRUE(back.IsDeep());
        ASSERT_EQ(back.DeepChannels(), c.channels);
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width; ++x)
                for (uint32_t k = 0; k < c.channels; ++k) {
                    // Finds a deep channel's place in the RGBA list. For grey with alpha, channel
                    // 1 is the alpha and sits at position 3. Deep rows count from the top, so y is
                    // not turned round here.
                    const uint32_t channel = c.channels < 3 ? (k == 0 ? 0 : 3) : k;
                    ASSERT_EQ(back.DeepRow(y)[x * c.channels + k], expected[(y * width + x) * 4 + channel])
                        << x << "," << y;
                }
        EXPECT_TRUE(back.Metadata().Exif() == kExifBlock);

        TempDir dir;
        const std::string path = dir.File(std::string(c.name) + ".png");
        ASSERT_TRUE(WriteFile(path, bytes));
        if (HaveTool("pngcheck")) {
            std::string report;
            EXPECT_EQ(kvtest::Run("pngcheck " + Quote(path) + " 2>&1", &report), 0) << report;
        }
        if (HaveTool("convert")) {
            std::string raw;
            // Standard output carries the raw samples, so error output is thrown away to keep it
            // from mixing with them.
            ASSERT_EQ(kvtest::Run("convert " + Quote(path) + " -depth 16 rgba:- 2>/dev/null", &raw), 0);
            ASSERT_EQ(raw.size(), expected.size() * 2);
            size_t differing = 0;
            for (size_t i = 0; i < expected.size(); ++i) {
                // ImageMagick writes its raw samples in the host's order; the test runs on a
                // little-endian machine, as the project does.
                const uint16_t value = static_cast<uint16_t>(static_cast<uint8_t>(raw[2 * i]) |
                                                             static_cast<uint8_t>(raw[2 * i + 1]) << 8);
                differing += value != expected[i];
            }
            EXPECT_EQ(differing, 0u) << "ImageMagick";
        }
        // Pillow keeps the high byte of colour samples; its 16-bit grey has no 8-bit form here.
        if (c.channels >= 3) {
            Rgba view;
            view.width = width;
            view.height = height;
            for (const uint16_t value : expected) view.pixels.push_back(static_cast<uint8_t>(value >> 8));
            Rgba read;
            if (ReadWithPillow(path, read)) {
                EXPECT_EQ(Compare(read, view).pixels, 0u) << "Pillow";
            }
        }
    }
}

TEST(KvImagePNGEncode, TransparentColourGoesToTrnsAndBkgd)
{
    KvImage image = TrueColorImage(4, 4, false);
    image.SetTransparentColor(RGBQUAD{30, 20, 10, 0});
    image.SetTransparentIndex(0);
    std::vector<uint8_t> bytes = EncodePng(image);
    EXPECT_EQ(Chunk(bytes, "IHDR")[9], 2);
    // Red comes first, and each 8-bit value takes two bytes with a zero in front. Red 10 of the
    // RGBQUAD {30, 20, 10} therefore becomes 0, 10.
    EXPECT_EQ(Chunk(bytes, "tRNS"), (std::vector<uint8_t>{0, 10, 0, 20, 0, 30}));
    EXPECT_EQ(Chunk(bytes, "bKGD"), (std::vector<uint8_t>{0, 10, 0, 20, 0, 30}));
    // pHYs always, in pixels per metre.
    EXPECT_EQ(Chunk(bytes, "pHYs"), (std::vector<uint8_t>{0, 0, 0x0E, 0xC4, 0, 0, 0x0E, 0xC4, 1}));

    // With the index at -1 the image has no transparent colour any more, even though the colour
    // itself is still stored. The tRNS chunk must go and the background turns white.
    image.SetTransparentIndex(-1);
    bytes = EncodePng(image);
    EXPECT_TRUE(Chunk(bytes, "tRNS").empty());
    EXPECT_EQ(Chunk(bytes, "bKGD"), (std::vector<uint8_t>{0, 255, 0, 255, 0, 255}));
}

TEST(KvImagePNGEncode, TransparentEntryMovesToZeroAndComesBack)
{
    KvImage image = PaletteImage(8, 20, 10);
    image.SetTransparentIndex(5);
    // A byte copy of the whole bitmap block, compared again after encoding to show that the
    // reordering below happens in the file only.
    const std::vector<uint8_t> before(image.DibBlock(), image.DibBlock() + image.DibSize());
    const std::vector<uint8_t> bytes = EncodePng(image);
    const std::vector<uint8_t> plte = Chunk(bytes, "PLTE");
    ASSERT_EQ(plte.size(), 256u * 3);
    const RGBQUAD entry5 = image.PaletteEntry(5), entry0 = image.PaletteEntry(0);
    // Entries 0 and 5 have changed places, and entry 5 starts at byte 5 * 3 = 15. As tRNS lists
    // alphas from entry 0 on, a transparent entry at the front needs one byte where entry 5 would
    // need six.
    EXPECT_EQ(plte[0], entry5.rgbRed);
    EXPECT_EQ(plte[15], entry0.rgbRed);
    EXPECT_EQ(Chunk(bytes, "tRNS"), std::vector<uint8_t>{0});
    EXPECT_EQ(Chunk(bytes, "bKGD"), std::vector<uint8_t>{0});
    EXPECT_EQ(std::vector<uint8_t>(image.DibBlock(), image.DibBlock() + image.DibSize()), before);

    KvImage back;
    ASSERT_TRUE(DecodePng(bytes, back));
    EXPECT_EQ(back.TransparentIndex(), 0);
    // The pixel that held index 5 now holds index 0, with the same colour.
    for (uint32_t x = 0; x < 20; ++x)
        if (image.IndexAt(x, 0) == 5) {
            EXPECT_EQ(back.IndexAt(x, 0), 0);
        }
    EXPECT_EQ(Compare(View(back), View(image)).pixels, 0u);
}

TEST(KvImagePNGEncode, PaletteAlphaWritesOneAlphaPerEntry)
{
    KvImage image = PaletteImage(4, 8, 2);
    for (uint32_t i = 0; i < 16; ++i) {
        RGBQUAD entry = image.PaletteEntry(i);
        // Alphas go from 0 to 240 in steps of 16, so entry 3 has 3 * 16 = 48, the value looked for
        // in the chunk and again after decoding.
        entry.rgbReserved = static_cast<uint8_t>(i * 16);
        image.SetPaletteEntry(i, entry);
    }
    image.Info().paletteAlpha = true;
    const std::vector<uint8_t> bytes = EncodePng(image);
    const std::vector<uint8_t> trns = Chunk(bytes, "tRNS");
    ASSERT_EQ(trns.size(), 16u);
    EXPECT_EQ(trns[3], 48);
    KvImage back;
    ASSERT_TRUE(DecodePng(bytes, back));
    EXPECT_TRUE(back.Info().paletteAlpha);
    EXPECT_EQ(back.PaletteEntry(3).rgbReserved, 48);
}

// A stream that accepts a limited number of bytes, then refuses.
class ShortStream : public KvMemFile {
public:
    // Opens the memory file at once, so a test can pass the stream straight to the encoder.
    explicit ShortStream(size_t budget) : budget(budget) { OpenGrowable(); }
    size_t Write(const void* buffer, size_t size, size_t count) override
    {
        // A write that does not fit is refused whole and takes nothing from the budget. It returns
        // 0, the short count by which a caller can tell that the write failed.
        if (size * count > budget) return 0;
        budget -= size * count;
        return KvMemFile::Write(buffer, size, count);
    }

private:
    size_t budget;
};

TEST(KvImagePNGEncode, FailuresReportAndLeaveTheImageAlone)
{
    KvImage image = PaletteImage(8, 64, 64);
    image.SetTransparentIndex(5);
    const std::vector<uint8_t> before(image.DibBlock(), image.DibBlock() + image.DibSize());
    // 0 refuses the first byte, 10 has room for the signature but not for IHDR, and 900 exceeds
    // the 813 bytes of signature, IHDR and a 256-entry PLTE, so the failures come at different
    // stages.
    for (size_t budget : {size_t{0}, size_t{10}, size_t{900}}) {
        ShortStream stream(budget);
        EXPECT_FALSE(image.Encode(&stream, FORMAT_PNG));
        EXPECT_STREQ(image.LastError(), "Error saving PNG file");
        EXPECT_EQ(std::vector<uint8_t>(image.DibBlock(), image.DibBlock() + image.DibSize()), before) << budget;
    }

    KvImage empty;
    KvMemFile stream;
    stream.OpenGrowable();
    EXPECT_FALSE(empty.Encode(&stream, FORMAT_PNG));
    EXPECT_STREQ(empty.LastError(), "null image!!!");
    KvImagePNG codec;
    // The codec is driven directly here, with a valid image borrowed, so that the null file is all
    // that is wrong with the call.
    codec.BorrowFrom(&image);
    EXPECT_FALSE(codec.Encode(nullptr));
    EXPECT_STREQ(codec.LastError(), "null file handler");
}

TEST(KvImagePNGEncode, AlphaPlaneAbsorbsTheTransparentColour)
{
    KvImage image = TrueColorImage(6, 6, true);
    // This pixel's own alpha is 20, as 1 + 1 is not divisible by 3. An alpha of 0 after the round
    // trip can only come from the transparent colour, while its neighbour (1, 0) must keep its 20.
    image.SetTransparentColor(RGBQUAD{9, 13, 0, 0});  // pixel (1, 1)
    image.SetTransparentIndex(0);
    const std::vector<uint8_t> bytes = EncodePng(image);
    EXPECT_TRUE(Chunk(bytes, "tRNS").empty());
    KvImage back;
    ASSERT_TRUE(DecodePng(bytes, back));
    EXPECT_EQ(back.AlphaAt(1, 1), 0);
    EXPECT_EQ(back.AlphaAt(1, 0), 20);
}

// The encoder works on its own copies: the caller's pixels, palette and alpha plane are the
// same afterwards, so encoding twice (or to several targets) gives the same file.
TEST(KvImagePNGEncode, SourceStaysUntouchedAndOutputRepeats)
{
    // Odd widths leave unused bits at the end of packed rows, and each case has a transparent
    // index or colour, so the encoder has something to rearrange.
    struct Case {
        const char* name;
        KvImage (*make)();
    };
    const Case cases[] = {
        {"palette1_odd_width",
         [] {
             KvImage image = PaletteImage(1, 13, 3);
             image.SetTransparentIndex(1);
             return image;
         }},
        {"palette4_odd_width",
         [] {
             KvImage image = PaletteImage(4, 9, 5);
             image.SetTransparentIndex(7);
             return image;
         }},
        {"palette8_interlaced",
         [] {
             KvImage image = PaletteImage(8, 20, 10);
             image.SetTransparentIndex(5);
             image.SetOptionFor(1, FORMAT_PNG);
             return image;
         }},
        {"rgb_alpha_with_key",
         [] {
             KvImage image = TrueColorImage(6, 6, true);
             image.SetTransparentColor(RGBQUAD{9, 13, 0, 0});
             image.SetTransparentIndex(0);
             return image;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KvImage image = c.make();
        // Zero without an alpha plane, which makes the copies below empty ranges and lets one loop
        // serve all cases.
        const size_t alphaBytes = image.HasAlpha() ? size_t{image.Width()} * image.Height() : 0;
        const std::vector<uint8_t> dib(image.DibBlock(), image.DibBlock() + image.DibSize());
        const std::vector<uint8_t> alpha(image.AlphaPlane(), image.AlphaPlane() + alphaBytes);
        const Rgba picture = View(image);

        const std::vector<uint8_t> first = EncodePng(image);
        EXPECT_EQ(std::vector<uint8_t>(image.DibBlock(), image.DibBlock() + image.DibSize()), dib);
        EXPECT_EQ(std::vector<uint8_t>(image.AlphaPlane(), image.AlphaPlane() + alphaBytes), alpha);
        // Compares whole files, so any trace the first encode left in the image, or any
        // uninitialised byte in the output, would show.
        EXPECT_EQ(EncodePng(image), first);

        if (image.HasPalette()) {
            KvImage back;
            ASSERT_TRUE(DecodePng(first, back));
            EXPECT_EQ(back.TransparentIndex(), 0);
            EXPECT_EQ(Compare(View(back), picture).pixels, 0u);
        }
    }
}

// libpng drops an ancillary chunk that fails its CRC and reads on: the picture is returned,
// marked with the library's reason. A whole file is not marked.
TEST(KvImagePNGDecode, DroppedChunkIsReportedAsDamage)
{
    PngLayout layout;
    layout.width = 3;
    layout.samples = {10, 20, 30};
    layout.phys = {0, 0, 0x0E, 0xC4, 0, 0, 0x0E, 0xC4, 1};
    std::vector<uint8_t> bytes = BuildPng(layout);
    KvImage whole;
    ASSERT_TRUE(DecodePng(bytes, whole)) << whole.LastError();
    EXPECT_FALSE(whole.IsPartial()) << whole.Damage();

    // The search leaves out the terminating zero of the literal, which is not in the stream.
    const auto phys = std::search(bytes.begin(), bytes.end(), std::begin("pHYs"), std::end("pHYs") - 1);
    ASSERT_NE(phys, bytes.end());
    // From the start of the type: 4 bytes of type, 9 of payload and 3 of the CRC lead to its last
    // byte.
    bytes[static_cast<size_t>(phys - bytes.begin()) + 4 + 9 + 3] ^= 0xFF;  // last CRC byte
    KvImage damaged;
    ASSERT_TRUE(DecodePng(bytes, damaged)) << damaged.LastError();
    EXPECT_TRUE(damaged.IsPartial());
    EXPECT_NE(std::string(damaged.Damage()).find("CRC error"), std::string::npos) << damaged.Damage();
    EXPECT_EQ(damaged.IndexAt(2, 0), 30);
}

// --- deep samples and metadata ---

// Every 16-bit layout, plain and interlaced, with and without a tRNS key: the deep picture
// holds the file's samples (a key as an alpha channel) and its 8-bit view is the 8-bit decode.
TEST(KvImagePNGDeep, SixteenBitLayoutsKeepTheirSamples)
{
    struct Case {
        const char* name;
        int colorType;
        bool interlaced;
        bool keyed;
    };
    const Case cases[] = {{"grey", 0, false, false},       {"grey_alpha", 4, false, false},
                          {"rgb", 2, false, false},        {"rgba", 6, false, false},
                          {"grey_key", 0, false, true},    {"rgb_key", 2, false, true},
                          {"rgba_interlaced", 6, true, false}, {"rgb_key_interlaced", 2, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PngLayout layout;
        layout.width = 11;
        layout.height = 9;
        layout.colorType = c.colorType;
        layout.bitDepth = 16;
        layout.interlaced = c.interlaced;
        layout.phys = {0, 0, 0x0B, 0x13, 0, 0, 0x0B, 0x13, 1};
        const int channels = Channels(c.colorType);
        uint32_t seed = 12345;
        // One flat run over all samples in file order, top row first, the order in which PackRow
        // reads them.
        for (uint32_t i = 0; i < layout.width * layout.height * static_cast<uint32_t>(channels); ++i) {
            seed = seed * 1103515245u + 12345u;
            layout.samples.push_back(static_cast<uint16_t>(seed >> 8));
        }
        if (c.keyed) {
            // Pixel 3 of the top row is the key; pixel 4 shares only its high bytes.
            for (int ch = 0; ch < channels; ++ch) {
                const uint16_t key = layout.samples[3 * channels + ch];
                layout.samples[4 * channels + ch] = static_cast<uint16_t>(key ^ 1);
                layout.trns.push_back(static_cast<uint8_t>(key >> 8));
                layout.trns.push_back(static_cast<uint8_t>(key));
            }
        }
        KvImage deep;
        ExpectDeepViewMatches(BuildPng(layout), FORMAT_PNG, true, &deep);
        ASSERT_TRUE(deep.IsDeep());
        // A key adds an alpha channel behind the file's own channels, so a keyed grey picture has
        // 2 and a keyed RGB picture 4.
        const uint32_t deepChannels = static_cast<uint32_t>(channels) + (c.keyed ? 1 : 0);
        ASSERT_EQ(deep.DeepChannels(), deepChannels);
        EXPECT_EQ(deep.ResolutionX(), 72);
        for (uint32_t y = 0; y < layout.height; ++y) {
            const uint16_t* row = deep.DeepRow(y);
            for (uint32_t x = 0; x < layout.width; ++x)
                for (int ch = 0; ch < channels; ++ch)
                    ASSERT_EQ(row[x * deepChannels + ch], layout.samples[(y * layout.width + x) * channels + ch])
                        << x << "," << y;
        }
        if (c.keyed) {
            // Skips three pixels of the top row and then the colour channels to reach the alpha.
            // The key pixel must be 0 and its near twin 65535, which needs a comparison of all 16
            // bits.
            EXPECT_EQ(deep.DeepRow(0)[3 * deepChannels + channels], 0);
            EXPECT_EQ(deep.DeepRow(0)[4 * deepChannels + channels], 65535);
        }
    }
}

// Asked for deep samples, an 8-bit file still gives today's 8-bit picture.
TEST(KvImagePNGDeep, EightBitFilesStayEightBit)
{
    PngLayout layout;
    layout.width = 3;
    layout.colorType = 2;
    layout.samples = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    // The false states that no deep picture is expected, although deep samples are asked for.
    ExpectDeepViewMatches(BuildPng(layout), FORMAT_PNG, false);
}

std::vector<uint8_t> Latin(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// A big-endian TIFF block whose first directory holds Orientation = value.
std::vector<uint8_t> ExifWithOrientation(uint16_t value)
{
    // The directory has one entry, tag 0x0112, holding one 16-bit value. The value fills the front
    // half of a four-byte field, and the last four zeros say that no further directory follows.
    return {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1,
            static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value), 0, 0, 0, 0, 0, 0};
}

// eXIf before the image data, iCCP inflated, the XMP packet of an iTXt chunk after the data.
TEST(KvImagePNGMetadata, ChunksBecomeBlobs)
{
    const std::vector<uint8_t> exif = ExifWithOrientation(6);
    // libpng checks the header of a profile it inflates: size, signature, spaces, illuminant.
    std::vector<uint8_t> profile(600);
    for (size_t i = 132; i < profile.size(); ++i) profile[i] = static_cast<uint8_t>(i * 7);
    const auto put = [&](size_t at, const char* text) { std::memcpy(&profile[at], text, 4); };
    profile[2] = 0x02;
    // With the byte before it this is 0x0258, the profile's length. The number must be changed
    // together with the vector's size.
    profile[3] = 0x58;  // 600
    profile[8] = 2;
    put(12, "mntr");
    put(16, "GRAY");
    put(20, "XYZ ");
    put(36, "acsp");
    const uint8_t d50[12] = {0, 0, 0xF6, 0xD6, 0, 1, 0, 0, 0, 0, 0xD3, 0x2D};
    std::memcpy(&profile[68], d50, 12);
    uLongf packedSize = compressBound(static_cast<uLong>(profile.size()));
    std::vector<uint8_t> packed(packedSize);
    compress(packed.data(), &packedSize, profile.data(), static_cast<uLong>(profile.size()));
    packed.resize(packedSize);
    std::vector<uint8_t> iccp = Latin("test profile");
    // The first zero ends the profile name and the second is the compression method, followed by
    // the zlib data.
    iccp.insert(iccp.end(), {0, 0});
    iccp.insert(iccp.end(), packed.begin(), packed.end());
    const std::string xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF/></x:xmpmeta>";
    std::vector<uint8_t> itxt = Latin("XML:com.adobe.xmp");
    // Ends the keyword, marks the text as not compressed with method 0, and gives an empty
    // language tag and an empty translated keyword, each closed by a zero.
    itxt.insert(itxt.end(), {0, 0, 0, 0, 0});
    itxt.insert(itxt.end(), xmp.begin(), xmp.end());

    PngLayout layout;
    layout.width = 2;
    layout.samples = {10, 20};
    layout.before = {{"iCCP", iccp}, {"eXIf", exif}};
    layout.after = {{"iTXt", itxt}};
    KvImage image;
    ASSERT_TRUE(DecodePng(BuildPng(layout), image)) << image.LastError();
    EXPECT_TRUE(image.Metadata().Exif() == exif);
    // Compared with the inflated profile: the blob holds the profile itself, not the chunk's name
    // and packed bytes.
    EXPECT_TRUE(image.Metadata().Icc() == profile);
    EXPECT_EQ(std::string(image.Metadata().Xmp().begin(), image.Metadata().Xmp().end()), xmp);
    EXPECT_EQ(image.Metadata().orientation, 6);
    // The orientation is read and reported, but the pixels have not been turned.
    EXPECT_FALSE(image.Metadata().orientationApplied);
    EXPECT_EQ(image.IndexAt(1, 0), 20);

    // A file without them leaves none, even decoded into an image that held some.
    PngLayout plain;
    plain.samples = {5};
    // Decodes into the image that was just filled, so blobs left over from the first file would be
    // found.
    ASSERT_TRUE(DecodeFromMemory(BuildPng(plain), FORMAT_PNG, image));
    EXPECT_TRUE(image.Metadata().Empty());
}

// The corpus's 16-bit files: the deep samples are the exact 16-bit reference (which is RGBA
// with alpha 65535 where the file has none), and the 8-bit view is the 8-bit decode.
TEST(KvImagePNGDeep, CorpusSixteenBitFiles)
{
    if (CorpusDir().empty()) GTEST_SKIP() << "corpus absent";
    size_t checked = 0;
    for (const std::string& name : CorpusFiles("photo")) {
        if (name.size() < 4 || name.compare(name.size() - 4, 4, ".png") != 0) continue;
        // The first dot must be the one of the extension, so a name such as a.tif.png is passed
        // over.
        if (name.find('.') != name.size() - 4) continue;  // renders made from other files
        const std::string path = CorpusDir() + "/photo/" + name;
        const std::vector<uint8_t> bytes = ReadFile(path);
        KvImage deep;
        {
            SCOPED_TRACE(name);
            // Byte 24 of a PNG is the bit depth in IHDR. It decides whether a deep picture is
            // expected, and the length check keeps a missing or tiny file from being indexed.
            ExpectDeepViewMatches(bytes, FORMAT_PNG, bytes.size() > 24 && bytes[24] == 16, &deep);
            // Files named for their profile carry it in iCCP: kept, whole (its size field is its length).
            if (name.find("icc") != std::string::npos) {
                const std::vector<uint8_t>& icc = deep.Metadata().Icc();
                ASSERT_GE(icc.size(), 132u);
                EXPECT_EQ(LoadBE32(icc.data()), icc.size());
                EXPECT_EQ(std::memcmp(icc.data() + 36, "acsp", 4), 0);
            }
        }
        // Only colour files are held against a 16-bit reference. Grey ones have had their view
        // checked above and stop here.
        if (!deep.IsDeep() || deep.DeepChannels() < 3) continue;
        const std::vector<uint8_t> refBytes = ReadFile(path + ".ref16.png");
        if (refBytes.empty()) continue;
        SCOPED_TRACE(name);
        KvImage reference;
        reference.Info().keepDeepSamples = true;
        ASSERT_TRUE(DecodeFromMemory(refBytes, FORMAT_PNG, reference));
        ASSERT_TRUE(reference.IsDeep());
        ASSERT_EQ(reference.DeepChannels(), 4u);
        ASSERT_EQ(reference.Width(), deep.Width());
        ASSERT_EQ(reference.Height(), deep.Height());
        size_t differing = 0;
        for (uint32_t y = 0; y < deep.Height(); ++y)
            for (uint32_t x = 0; x < deep.Width(); ++x)
                for (uint32_t c = 0; c < 3; ++c)
                    differing += deep.DeepRow(y)[x * deep.DeepChannels() + c] != reference.DeepRow(y)[x * 4 + c];
        EXPECT_EQ(differing, 0u);
        ++checked;
    }
    // Reports a skip when no reference was compared, so an incomplete corpus does not look like a
    // pass.
    if (checked == 0) GTEST_SKIP() << "no 16-bit colour PNG with a 16-bit reference";
}

}  // namespace
