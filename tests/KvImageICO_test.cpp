/*
 * Tests the ICO codec of KvImage by feeding it icon and cursor files built in memory, plus files
 * from a corpus directory when one is found. Bitmap makes the data of one entry, BuildIco wraps
 * entries in a directory, and DecodeIco runs the decoder on the result. Because transparency can
 * come back as a palette index, a key colour or an alpha plane, View reduces each form to RGBA
 * before pictures are compared. The encoding tests check the written bytes at fixed offsets, then
 * read files back and pass them to ExpectPeersShow with the same expected pixels.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "codecs/builtin/KvImageICO.h"
#include "image/KvFile.h"
#include "support/LittleEndian.h"
#include "support/TestSupport.h"

using namespace kvtest;

namespace {

// --- icon files built byte by byte ---

struct Entry {
    // The raw size bytes of the directory, which are independent of the size in data. A byte can't
    // hold 256, so 0 stands for it, and tests also pass bytes that contradict the bitmap on
    // purpose.
    uint8_t width, height;
    std::vector<uint8_t> data;
};

// Lays out a 6-byte header, one 16-byte directory record per entry, then the entries' data back to
// back in the same order. Type 1 is an icon and 2 a cursor; other types and a nonzero reserved
// field are accepted so that tests can build files the decoder must refuse.
std::vector<uint8_t> BuildIco(const std::vector<Entry>& entries, uint16_t type = 1, uint16_t reserved = 0)
{
    std::vector<uint8_t> out;
    Put16(out, reserved);
    Put16(out, type);
    Put16(out, static_cast<uint32_t>(entries.size()));
    uint32_t offset = static_cast<uint32_t>(6 + 16 * entries.size());
    for (const Entry& e : entries) {
        out.insert(out.end(), {e.width, e.height, 0, 0});
        Put16(out, type == 2 ? 3 : 1);  // hot spot x of a cursor
        // For icons this always claims 32 bits, whatever depth the bitmap really has, so a decoder
        // that took the depth from the directory would misread the 1-, 4-, 8- and 24-bit entries.
        Put16(out, type == 2 ? 5 : 32);
        Put32(out, static_cast<uint32_t>(e.data.size()));
        Put32(out, offset);
        // Offsets count from the start of the file and must follow the order of the copying loop
        // below. Two entries of 100 and 50 bytes get offsets 38 (6 + 2 * 16) and 138.
        offset += static_cast<uint32_t>(e.data.size());
    }
    for (const Entry& e : entries) out.insert(out.end(), e.data.begin(), e.data.end());
    return out;
}

// A bitmap entry: pixel(x, y) gives a palette index, or 0xAARRGGBB at 24 and 32 bits; y counts
// from the top. masked(x, y) sets the AND bit.
std::vector<uint8_t> Bitmap(uint32_t width, uint32_t height, uint16_t bits, const std::vector<uint32_t>& palette,
                            const std::function<uint32_t(uint32_t, uint32_t)>& pixel,
                            const std::function<bool(uint32_t, uint32_t)>& masked)
{
    std::vector<uint8_t> out;
    Put32(out, 40);
    Put32(out, width);
    // The header's height covers the colour rows and the mask rows together, so an icon 8 pixels
    // high stores 16.
    Put32(out, height * 2);
    Put16(out, 1);
    Put16(out, bits);
    // The last 24 bytes of the 40-byte header. Among them is the count of colours used, and 0
    // there means a full palette, so callers must pass exactly 2, 16 or 256 colours at 1, 4 or 8
    // bits and an empty palette at 24 or 32 bits.
    for (int i = 0; i < 6; ++i) Put32(out, 0);
    for (uint32_t color : palette) Put32(out, color & 0xFFFFFF);
    // Rows are padded to a multiple of 4 bytes: 5 pixels at 24 bits are 120 bits, and (120 + 31) /
    // 32 * 4 gives 16 bytes for 15 bytes of colour.
    const uint32_t stride = (width * bits + 31) / 32 * 4;
    for (uint32_t row = 0; row < height; ++row) {
        // The first row in the file is the bottom row of the picture, so file row 0 asks pixel()
        // for y = height - 1.
        const uint32_t y = height - 1 - row;
        std::vector<uint8_t> line(stride, 0);
        for (uint32_t x = 0; x < width; ++x) {
            const uint32_t v = pixel(x, y);
            switch (bits) {
            // The leftmost pixel goes into the highest bit of its byte; at 4 bits, below, even
            // columns likewise take the high half.
            case 1: line[x / 8] |= static_cast<uint8_t>((v & 1) << (7 - x % 8)); break;
            case 4: line[x / 2] |= static_cast<uint8_t>((v & 15) << (x % 2 ? 0 : 4)); break;
            case 8: line[x] = static_cast<uint8_t>(v); break;
            default:
                // Little-endian order gives blue, green, red and then alpha. 0x80102030 becomes 30
                // 20 10 80 at 32 bits, while at 24 bits the loop stops after three bytes and drops
                // the top one.
                for (uint32_t c = 0; c < bits / 8u; ++c) line[x * bits / 8 + c] = static_cast<uint8_t>(v >> (8 * c));
            }
        }
        out.insert(out.end(), line.begin(), line.end());
    }
    // The mask has 1 bit per pixel at every colour depth, with its own padding to 4 bytes: a row 8
    // pixels wide takes 4 bytes and uses one. It runs bottom row first, like the colours.
    const uint32_t maskStride = (width + 31) / 32 * 4;
    for (uint32_t row = 0; row < height; ++row) {
        std::vector<uint8_t> line(maskStride, 0);
        for (uint32_t x = 0; x < width; ++x)
            if (masked(x, height - 1 - row)) line[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
        out.insert(out.end(), line.begin(), line.end());
    }
    return out;
}

bool kNoMask(uint32_t, uint32_t)
{
    return false;
}

// Names the format outright, so the result depends on the ICO decoder alone and not on recognising
// the content.
bool DecodeIco(const std::vector<uint8_t>& bytes, KvImage& image)
{
    return DecodeFromMemory(bytes, FORMAT_ICO, image);
}

// The picture as the codec's transparency rules mean it (a 24-bit image's transparent colour
// counts too).
Rgba View(const KvImage& image)
{
    Rgba out = ToRgba(image);
    // Only a 24-bit image without an alpha plane needs the extra pass. There the transparent index
    // merely says that a key colour is set, and the colour itself comes from TransparentColor().
    if (image.HasAlpha() || image.BitDepth() != 24 || !image.HasTransparentIndex()) return out;
    const RGBQUAD key = image.TransparentColor();
    for (size_t i = 0; i < out.pixels.size(); i += 4)
        if (out.pixels[i] == key.rgbRed && out.pixels[i + 1] == key.rgbGreen && out.pixels[i + 2] == key.rgbBlue)
            out.pixels[i + 3] = 0;
    return out;
}

// --- conformance over the shared corpus ---

TEST(KvImageICOCorpus, EveryIconMatchesItsReference)
{
    if (CorpusDir().empty()) GTEST_SKIP() << "corpus not found";
    int matched = 0, compared = 0;
    for (const std::string& name : CorpusFiles("ico")) {
        SCOPED_TRACE(name);
        const std::string path = CorpusDir() + "/ico/" + name;
        KvImage image;
        // Runs before the reference is looked up, so an icon without a reference is still put
        // through the decoder, though its result is not judged.
        const bool ok = image.Load(path.c_str(), FORMAT_ICO);
        Rgba reference;
        if (!ReadPngRgba(path + ".ref.png", reference)) continue;  // no agreed answer
        ++compared;
        // An icon that has a reference but does not decode ends the whole test here. A pixel
        // mismatch further down is only recorded, and the loop goes on to the next file.
        ASSERT_TRUE(ok) << image.LastError();
        EXPECT_EQ(image.Format(), uint32_t{FORMAT_ICO});
        const Difference difference = Compare(View(image), reference);
        EXPECT_EQ(difference.pixels, 0u) << Describe(difference);
        if (difference.pixels == 0 && !difference.sizeMismatch) ++matched;
    }
    // Without this, a corpus with no icons or no references would pass without having compared
    // anything.
    EXPECT_GT(compared, 0);
    std::printf("ICO corpus: %d of %d files match their references\n", matched, compared);
}

TEST(KvImageICOCorpus, DamagedIconsComeBackWithoutHarm)
{
    if (CorpusDir().empty()) GTEST_SKIP() << "corpus not found";
    for (const std::string& name : CorpusFiles("damaged")) {
        if (name.find(".ico") == std::string::npos && name.find(".cur") == std::string::npos) continue;
        SCOPED_TRACE(name);
        KvImage image;
        const bool ok = DecodeIco(ReadFile(CorpusDir() + "/damaged/" + name), image);
        // Damaged input may decode or fail, and both are accepted. What must hold is that the
        // return value agrees with the image: success without pixels fails the test, and so does
        // failure that leaves pixels behind.
        EXPECT_EQ(ok, image.HasPixels());
    }
}

// --- directory ---

TEST(KvImageICODecode, DirectoryAndFrameSelection)
{
    std::vector<Entry> three;
    // The three sizes differ so that the decoded width alone tells which entry was chosen. Every
    // pixel has index 1 rather than 0, so an image that was merely zeroed would not pass.
    for (uint8_t size : {16, 8, 4})
        three.push_back({size, size, Bitmap(size, size, 8, std::vector<uint32_t>(256, size * 0x010101u),
                                            [](uint32_t, uint32_t) { return 1u; }, kNoMask)});
    const std::vector<uint8_t> file = BuildIco(three);

    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        int32_t frameIndex;
        bool decodes;
        uint32_t width;
    };
    std::vector<uint8_t> cursor = BuildIco({three[1]}, 2);
    std::vector<uint8_t> badReserved = BuildIco({three[0]}, 1, 1);
    std::vector<uint8_t> badType = BuildIco({three[0]}, 3);
    // The shortened file ends at byte 30: the 6-byte header, one whole record of 16 bytes and 8
    // bytes of the second. Frame 2 therefore has no record to read, whereas the full directory
    // would run to byte 54.
    const Case cases[] = {
        {"first entry", file, 0, true, 16},
        {"third entry", file, 2, true, 4},
        {"past the directory", file, 3, false, 0},
        {"negative index", file, -1, false, 0},
        {"cursor", cursor, 0, true, 8},
        {"reserved not 0", badReserved, 0, false, 0},
        {"type 3", badType, 0, false, 0},
        {"directory cut short", std::vector<uint8_t>(file.begin(), file.begin() + 30), 2, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KvImage image;
        image.Info().frameIndex = c.frameIndex;
        // Plants a known text before decoding, since an empty error could not show whether the
        // decoder had left the field alone or cleared it.
        std::strcpy(image.Info().lastError, "before");
        KvMemFile stream(const_cast<uint8_t*>(c.bytes.data()), static_cast<int32_t>(c.bytes.size()));
        EXPECT_EQ(image.Decode(&stream, FORMAT_ICO), c.decodes);
        if (c.decodes) {
            EXPECT_EQ(image.Width(), c.width);
            EXPECT_EQ(image.IndexAt(0, 0), 1);
        } else {
            // A bad directory or frame number leaves no text of its own.
            EXPECT_STREQ(image.LastError(), "before");
        }
    }

    // The frame count reaches the caller even from a failed attempt.
    KvImage image;
    // Index 5 is past the three entries, so the decode fails, but the count has already been read
    // from the directory. A caller can use it to pick a valid frame.
    image.Info().frameIndex = 5;
    EXPECT_FALSE(DecodeIco(file, image));
    EXPECT_EQ(image.FrameCount(), 3);
    KvImage first;
    ASSERT_TRUE(DecodeIco(file, first));
    EXPECT_EQ(first.FrameCount(), 3);
}

// Passes FORMAT_UNKNOWN, so the icon has to be recognised by its content, for both directory
// types. The colour check proves that pixels were decoded too: blue at x = 4 is 4 * 3 = 0x0C.
TEST(KvImageICODecode, ContentFallbackClaimsIconsAndCursors)
{
    for (uint16_t type : {1, 2}) {
        const std::vector<uint8_t> file =
            BuildIco({{5, 3, Bitmap(5, 3, 24, {}, [](uint32_t x, uint32_t) { return 0x10203u * x; }, kNoMask)}}, type);
        KvImage image;
        ASSERT_TRUE(DecodeFromMemory(file, FORMAT_UNKNOWN, image)) << type;
        EXPECT_EQ(image.Format(), uint32_t{FORMAT_ICO});
        EXPECT_EQ(image.ColorAt(4, 0).rgbBlue, 0x0C);
    }
}

// In a cursor record the two fields after the size and colour bytes hold the hot spot, and in an
// icon record planes and bit count. BuildIco sets the hot spot's x to 3, so a writer that carried
// it over would leave 3 in byte 10 (6 + 4).
TEST(KvImageICODecode, CursorIsWrittenBackAsAnIcon)
{
    const std::vector<uint8_t> cursor =
        BuildIco({{8, 8, Bitmap(8, 8, 1, {0x000000, 0xFFFFFF}, [](uint32_t x, uint32_t) { return x & 1; },
                                [](uint32_t x, uint32_t y) { return x == y; })}},
                 2);
    KvImage image;
    ASSERT_TRUE(DecodeIco(cursor, image));
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(EncodeToMemory(image, FORMAT_ICO, bytes));
    // The 6-byte header plus one 16-byte record, checked first because the fixed offsets below
    // would otherwise read past the end.
    ASSERT_GE(bytes.size(), 22u);
    EXPECT_EQ(bytes[2], 1);  // type: icon
    EXPECT_EQ(bytes[10], 0);  // planes, not the hot spot
    KvImage back;
    ASSERT_TRUE(DecodeIco(bytes, back));
    EXPECT_EQ(Compare(View(back), View(image)).pixels, 0u);
}

// --- bitmap entries and their masks ---

using MaskFunction = bool (*)(uint32_t, uint32_t);

// Each case pairs one entry with the form its transparency must take: key colour, palette index,
// alpha plane or none. The masked function in a case is the expected result, which differs from
// the mask in the file where alpha overrules it.
TEST(KvImageICODecode, MaskRules)
{
    const MaskFunction diagonal = [](uint32_t x, uint32_t y) { return x == y; };
    const MaskFunction leftHalf = [](uint32_t x, uint32_t) { return x < 4; };
    const MaskFunction none = [](uint32_t, uint32_t) { return false; };
    struct Case {
        const char* what;
        std::vector<uint8_t> entry;
        MaskFunction masked;
        bool alpha;  // alpha plane kept
        int32_t transparentIndex;
        uint32_t keyRgb;  // expected transparent colour of a 24-bit image without alpha plane
    };
    const Case cases[] = {
        // 32-bit, masked pixels one colour: transparent colour instead of a plane.
        {"32-bit single colour",
         Bitmap(8, 8, 32, {}, [](uint32_t x, uint32_t y) { return x == y ? 0x00102030u : 0xFF000000u | x * 20; }, diagonal),
         diagonal, false, 0, 0x102030},
        // 32-bit alpha is finer than the mask and wins over it: only x = 0 has alpha 0.
        {"32-bit alpha",
         Bitmap(8, 8, 32, {}, [](uint32_t x, uint32_t y) { return (x * 30u << 24) | (y << 8) | x; }, leftHalf),
         [](uint32_t x, uint32_t) { return x == 0; }, true, -1, 0},
        // A fourth byte that is 0 everywhere is unused: the mask decides.
        {"32-bit unused fourth byte",
         Bitmap(8, 8, 32, {}, [](uint32_t x, uint32_t y) { return (y << 8) | x; }, leftHalf), leftHalf, true, -1, 0},
        // 8-bit, pixels use indices 0..7: masked pixels get 255, the highest unused index.
        {"8-bit unused index",
         Bitmap(8, 8, 8, std::vector<uint32_t>(256, 0x808080), [](uint32_t x, uint32_t) { return x; }, leftHalf),
         leftHalf, false, 255, 0},
        // 1-bit with both indices in use and masked pixels of both colours: nothing to spare.
        {"1-bit no spare index",
         Bitmap(8, 8, 1, {0x000000, 0xFFFFFF}, [](uint32_t x, uint32_t) { return x & 1; }, leftHalf), leftHalf,
         true, -1, 0},
        {"no mask bits",
         Bitmap(8, 8, 4, std::vector<uint32_t>(16, 0x112233), [](uint32_t x, uint32_t) { return x; }, none), none,
         false, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KvImage image;
        ASSERT_TRUE(DecodeIco(BuildIco({{8, 8, c.entry}}), image)) << image.LastError();
        EXPECT_EQ(image.HasAlpha(), c.alpha);
        EXPECT_EQ(image.TransparentIndex(), c.transparentIndex);
        if (!c.alpha && image.BitDepth() == 24) {
            const RGBQUAD key = image.TransparentColor();
            EXPECT_EQ(uint32_t(key.rgbRed) << 16 | key.rgbGreen << 8 | key.rgbBlue, c.keyRgb);
        }
        // Whatever form the transparency took, the masked pixels are the transparent ones.
        const Rgba view = View(image);
        // Checks both directions over all 64 pixels: a pixel must be fully transparent exactly
        // where the case says so, which also catches an opaque pixel that happens to share the key
        // colour or the spare index.
        for (uint32_t y = 0; y < 8; ++y)
            for (uint32_t x = 0; x < 8; ++x) EXPECT_EQ(view.At(x, y)[3] == 0, c.masked(x, y)) << x << "," << y;
    }
    KvImage image;
    ASSERT_TRUE(DecodeIco(BuildIco({{8, 8, cases[1].entry}}), image));
    // Alpha in this entry is x * 30, so column 5 has 150 and column 2 has 60. The loop above only
    // looks at alpha 0, and these two lines pin partial values to show that they are not rounded
    // to clear or opaque.
    EXPECT_EQ(View(image).At(5, 2)[3], 150);
    EXPECT_EQ(View(image).At(2, 0)[3], 60);  // masked, but the file's alpha says 60
}

TEST(KvImageICODecode, FullMaskGivesTheNegative)
{
    KvImage image;
    // 32 pixels wide, so no row padding: every mask byte is 0xFF.
    ASSERT_TRUE(DecodeIco(BuildIco({{32, 2, Bitmap(32, 2, 1, {0x000000, 0xFFFFFF}, [](uint32_t x, uint32_t) { return x & 1; },
                                                  [](uint32_t, uint32_t) { return true; })}}),
                          image));
    EXPECT_EQ(image.TransparentIndex(), 0);
    EXPECT_EQ(image.PaletteEntry(0).rgbRed, 255);  // palette inverted, indices kept
    EXPECT_EQ(image.IndexAt(1, 0), 1);
    EXPECT_EQ(image.PaletteEntry(1).rgbRed, 0);
}

TEST(KvImageICODecode, ShortEntriesKeepWhatArrived)
{
    const std::vector<uint8_t> full =
        BuildIco({{4, 4, Bitmap(4, 4, 8, std::vector<uint32_t>(256, 0x405060), [](uint32_t, uint32_t) { return 7u; },
                                [](uint32_t x, uint32_t) { return x == 0; })}});
    // The file is 22 + 40 + 1024 + 16 + 16 = 1118 bytes, so the mask starts at 1102. The cut at
    // maskStart + 5 leaves one whole mask row and a byte of the next, and even that part of the
    // mask is not applied.
    const size_t maskStart = full.size() - 16;  // 4 rows of 4 mask bytes
    struct Case {
        size_t cut;
        bool decodes;
        bool masked;
    };
    // cut in the mask: opaque; cut in the pixels: zeros; cut in the header: refused.
    for (const Case& c : {Case{full.size(), true, true}, Case{maskStart + 5, true, false}, Case{maskStart - 8, true, false},
                          Case{22 + 20, false, false}}) {
        SCOPED_TRACE(c.cut);
        KvImage image;
        EXPECT_EQ(DecodeIco(std::vector<uint8_t>(full.begin(), full.begin() + c.cut), image), c.decodes);
        if (!c.decodes) continue;
        EXPECT_EQ(image.HasTransparentIndex(), c.masked);
        // IndexAt counts y from the bottom, so y = 0 is the first row in the file and survives a
        // cut that loses y = 3. Column 1 is used because column 0 is masked and may have been
        // given a spare index.
        EXPECT_EQ(image.IndexAt(1, 0), 7);  // rows are stored bottom row first
        EXPECT_EQ(image.IndexAt(1, 3), c.cut < maskStart ? 0 : 7);
        // Missing pixels are damage; a missing mask is not (the entry is whole without it).
        EXPECT_STREQ(image.Damage(), c.cut < maskStart ? "pixel data cut short" : "");
    }
}

// A 32-bit entry cut inside its third row keeps the rows and pixels that arrived; the rest is
// clear black. A few bytes claiming a huge entry end at the first missing row, without reading
// a block of the claimed size first.
TEST(KvImageICODecode, ShortTrueColourEntriesKeepWhatArrived)
{
    const std::vector<uint8_t> full = BuildIco(
        {{4, 4, Bitmap(4, 4, 32, {}, [](uint32_t x, uint32_t) { return 0x80102030u + x; }, kNoMask)}});
    const size_t pixelStart = 6 + 16 + 40;
    KvImage image;
    // Rows take 16 bytes, so this keeps two whole rows and 9 bytes of the third: two full pixels
    // and one byte of the next. That single byte is not enough for a pixel, so at(2, 1) below must
    // be clear.
    ASSERT_TRUE(DecodeIco(std::vector<uint8_t>(full.begin(), full.begin() + pixelStart + 2 * 16 + 9), image));
    EXPECT_STREQ(image.Damage(), "pixel data cut short");
    const Rgba pixels = ToRgba(image);
    // Rgba counts y from the top, unlike IndexAt, so the third row in the file is y = 1 of 4.
    const auto at = [&](uint32_t x, uint32_t y) {
        const uint8_t* p = pixels.At(x, y);
        return std::vector<int>{p[0], p[1], p[2], p[3]};
    };
    EXPECT_EQ(at(3, 3), (std::vector<int>{0x10, 0x20, 0x33, 0x80}));  // first row in the file
    EXPECT_EQ(at(1, 1), (std::vector<int>{0x10, 0x20, 0x31, 0x80}));  // third row, second pixel
    EXPECT_EQ(at(2, 1), (std::vector<int>{0, 0, 0, 0}));
    EXPECT_EQ(at(0, 0), (std::vector<int>{0, 0, 0, 0}));

    std::vector<uint8_t> huge = std::vector<uint8_t>(full.begin(), full.begin() + pixelStart + 64);
    // Patches the bitmap's own header, which starts at 22: the width is 4 bytes in and the height
    // 8. The height becomes 0x02000000, halved to 1 << 24 rows, while the 64 bytes of pixels cover
    // only 16 rows of one 4-byte pixel.
    huge[6 + 16 + 4] = 1;                                                 // 1 pixel wide
    for (int i = 0; i < 4; ++i) huge[6 + 16 + 8 + i] = i == 3 ? 0x02 : 0;  // 2 x 16,777,216 rows high
    KvImage tall;
    ASSERT_TRUE(DecodeIco(huge, tall));
    EXPECT_EQ(tall.Height(), 1u << 24);
    EXPECT_STREQ(tall.Damage(), "pixel data cut short");
}

// The bitmap's own header gives the size: size bytes of 0 mean 256 (a bitmap, not PNG), and a
// directory that disagrees with its bitmap does not change the picture or where its mask lies.
TEST(KvImageICODecode, BitmapEntriesTakeTheirOwnSize)
{
    const auto corner = [](uint32_t x, uint32_t y) { return x == 0 && y == 0; };
    struct Case {
        uint8_t sizeByte;
        uint32_t side;
    };
    // The directory byte is 0 for 256, then too large (16 for 8) and then too small (4 for 8). A
    // decoder that trusted it would get the wrong size or look for the mask at the wrong place.
    for (const Case c : {Case{0, 256}, Case{16, 8}, Case{4, 8}}) {
        SCOPED_TRACE(c.side);
        const std::vector<uint8_t> file = BuildIco(
            {{c.sizeByte, c.sizeByte, Bitmap(c.side, c.side, 1, {0x000000, 0xFFFFFF}, [](uint32_t x, uint32_t) { return x & 1; }, corner)}});
        KvImage image;
        ASSERT_TRUE(DecodeIco(file, image)) << image.LastError();
        ASSERT_EQ(image.Width(), c.side);
        ASSERT_EQ(image.Height(), c.side);
        const Rgba view = View(image);
        EXPECT_EQ(view.At(0, 0)[3], 0);  // the masked corner, top left
        EXPECT_EQ(view.At(1, 0)[3], 255);
        EXPECT_EQ(view.At(1, 0)[0], 255);  // odd columns white
        EXPECT_EQ(view.At(c.side - 2, c.side - 1)[0], 0);

        KvImage probe;
        // An interrupt value of -1 asks for the size without the pixels. The probe takes its own
        // path to the size, so it has to agree with the full decode here.
        probe.SetInterrupt(-1);
        ASSERT_TRUE(DecodeIco(file, probe));
        EXPECT_EQ(probe.Width(), c.side);
        EXPECT_EQ(probe.Height(), c.side);
    }
}

// --- PNG entries ---

std::vector<uint8_t> PngBytes(uint32_t width, uint32_t height)
{
    KvImage picture(width, height, 24, FORMAT_BMP);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            uint8_t* p = picture.PixelPointer24(x, y);
            p[0] = static_cast<uint8_t>(x);
            p[1] = static_cast<uint8_t>(y);
            p[2] = 77;
        }
    picture.CreateAlpha();
    picture.PutAlpha(0, 0, 0);
    std::vector<uint8_t> bytes;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and can't be used in a
    // function that returns one.
    EXPECT_TRUE(EncodeToMemory(picture, FORMAT_PNG, bytes));
    return bytes;
}

TEST(KvImageICODecode, PngEntries)
{
    const std::vector<uint8_t> png = PngBytes(64, 48);
    // The first record says 0 x 0, which would mean 256 x 256, while the PNG is 64 x 48: the size
    // has to come from the PNG itself. The second entry is a bitmap, so the probes below cover
    // both kinds in one file.
    const std::vector<Entry> entries = {{0, 0, png}, {16, 16, Bitmap(16, 16, 4, std::vector<uint32_t>(16, 0), [](uint32_t, uint32_t) { return 0u; }, kNoMask)}};
    const std::vector<uint8_t> file = BuildIco(entries);

    KvImage image;
    ASSERT_TRUE(DecodeIco(file, image)) << image.LastError();
    EXPECT_EQ(image.Width(), 64u);
    EXPECT_EQ(image.Height(), 48u);
    EXPECT_EQ(image.Format(), uint32_t{FORMAT_ICO});
    EXPECT_EQ(image.FrameCount(), 2);
    EXPECT_EQ(image.AlphaAt(0, 0), 0);
    EXPECT_EQ(image.ColorAt(5, 6).rgbBlue, 5);

    KvImage probe;
    probe.SetInterrupt(-1);
    ASSERT_TRUE(DecodeIco(file, probe));
    EXPECT_EQ(probe.Width(), 64u);
    EXPECT_FALSE(probe.HasPixels());
    // The entry's data is a PNG, but the file is an icon, and the probe must report the file's
    // format.
    EXPECT_EQ(probe.Format(), uint32_t{FORMAT_ICO});
    KvImage bitmapProbe;
    bitmapProbe.SetInterrupt(-1);
    bitmapProbe.Info().frameIndex = 1;
    ASSERT_TRUE(DecodeIco(file, bitmapProbe));
    EXPECT_EQ(bitmapProbe.Width(), 16u);
    EXPECT_FALSE(bitmapProbe.HasPixels());

    // Writers also give PNG entries their real size: the signature decides.
    KvImage sized;
    ASSERT_TRUE(DecodeIco(BuildIco({{64, 48, png}}), sized)) << sized.LastError();
    EXPECT_EQ(sized.Width(), 64u);
    EXPECT_EQ(sized.AlphaAt(0, 0), 0);

    // A PNG entry that does not decode is a failed decode with the PNG reason, not an empty
    // image reported as a success.
    std::vector<uint8_t> broken = png;
    // The PNG is cut before BuildIco records its size, so directory and data agree and the fault
    // lies inside the PNG alone.
    broken.resize(broken.size() / 2);
    KvImage bad;
    EXPECT_FALSE(DecodeIco(BuildIco({{0, 0, broken}}), bad));
    EXPECT_STREQ(bad.LastError(), "Read Error");
    EXPECT_FALSE(bad.HasPixels());
}

// --- encoding ---

TEST(KvImageICOEncode, TransparentEntryIsWrittenBlackAndMasked)
{
    KvImage image(10, 3, 8, FORMAT_BMP);
    for (uint32_t i = 0; i < 256; ++i) image.SetPaletteEntry(i, static_cast<uint8_t>(i), 100, 200);
    for (uint32_t y = 0; y < 3; ++y)
        for (uint32_t x = 0; x < 10; ++x) image.PutIndex(x, y, static_cast<uint8_t>(x));
    image.SetTransparentIndex(5);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(EncodeToMemory(image, FORMAT_ICO, bytes)) << image.LastError();
    // The header and one record take 22 bytes, the bitmap header 40 and the palette 256 * 4. Ten
    // 8-bit pixels pad to 12 bytes a row, and the mask needs 4 bytes a row.
    ASSERT_EQ(bytes.size(), 22u + 40 + 1024 + 3 * 12 + 3 * 4);
    EXPECT_EQ(bytes[6], 10);
    EXPECT_EQ(bytes[7], 3);
    EXPECT_EQ(bytes[8], 0);  // 256 colours
    EXPECT_EQ(bytes[12], 8);  // bit count
    EXPECT_EQ(bytes[14] | bytes[15] << 8, 40 + 1024 + 36 + 12);
    EXPECT_EQ(bytes[18], 22);
    const size_t palette = 22 + 40;
    // Palette entries are stored as blue, green, red, 0, so + 1 is green. It is 100 in every entry
    // set above, which makes a 0 the mark of the blackened one. Black matters because masked
    // pixels are combined with the background by XOR, and only 0 leaves it unchanged.
    EXPECT_EQ(bytes[palette + 5 * 4 + 1], 0);  // entry 5 black
    EXPECT_EQ(bytes[palette + 6 * 4 + 1], 100);
    const size_t mask = bytes.size() - 12;
    for (int row = 0; row < 3; ++row) {
        // The highest bit is x = 0, so x = 5 is 0x80 >> 5 = 0x04. All three rows are alike, so
        // this does not depend on the row order.
        EXPECT_EQ(bytes[mask + row * 4], 0x04);  // x = 5 only
        EXPECT_EQ(bytes[mask + row * 4 + 1], 0x00);
    }
    EXPECT_EQ(image.PaletteEntry(5).rgbGreen, 100);  // restored after the write
}

TEST(KvImageICOEncode, LargeImagesBecomePngEntries)
{
    KvImage image(256, 256, 24, FORMAT_BMP);
    image.Fill(0x5A);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(EncodeToMemory(image, FORMAT_ICO, bytes));
    EXPECT_EQ(bytes[6], 0);
    EXPECT_EQ(bytes[7], 0);
    // The size field is little-endian. The top byte is widened before the shift because a value of
    // 0x80 or more would otherwise run into the sign bit of an int.
    const uint32_t resource = bytes[14] | bytes[15] << 8 | bytes[16] << 16 | uint32_t(bytes[17]) << 24;
    EXPECT_EQ(resource, bytes.size() - 22);
    // The first two bytes of the PNG signature. The entry holds the PNG stream directly, with no
    // bitmap header before it.
    EXPECT_EQ(bytes[22], 0x89);
    EXPECT_EQ(bytes[23], 'P');
}

TEST(KvImageICOEncode, Refusals)
{
    KvImage empty;
    std::vector<uint8_t> bytes;
    EXPECT_FALSE(EncodeToMemory(empty, FORMAT_ICO, bytes));
    EXPECT_STREQ(empty.LastError(), "null image!!!");
    KvImage image(4, 4, 24, FORMAT_BMP);
    KvImageICO codec;
    // The codec encodes the pixels of the image it borrowed from, so the refusals below come from
    // the arguments and not from an empty picture.
    codec.BorrowFrom(&image);
    EXPECT_FALSE(codec.Encode(nullptr));
    EXPECT_STREQ(codec.LastError(), "null file handler");
    KvMemFile stream;
    stream.OpenGrowable();
    EXPECT_FALSE(codec.Encode(&stream, true, 2));

    // A stream that takes nothing: the failure is reported, not hidden.
    KvMemFile full(nullptr, 0);
    KvImageICO writer;
    writer.BorrowFrom(&image);
    EXPECT_FALSE(writer.Encode(&full));
    EXPECT_STREQ(writer.LastError(), "Write Error");
}

// One image for the parameterised write test. make is a plain function pointer, so the lambdas in
// the table can't capture anything, and each image is built only when its test runs.
struct WriteCase {
    const char* name;
    KvImage (*make)();
    // Whether both size bytes in the directory must be 0, which in this table happens only for the
    // 256 x 256 image.
    bool pngEntry;
};

// At 4 bits, 13 pixels take 52 bits and pad to 8 bytes, so an odd width tests both the half-filled
// byte and the row padding. The index shifts by 2 from row to row, which exposes swapped or
// flipped rows.
KvImage SmallBitmap()
{
    KvImage image(13, 7, 4, FORMAT_BMP);
    for (uint32_t i = 0; i < 16; ++i) image.SetPaletteEntry(i, static_cast<uint8_t>(i * 16), static_cast<uint8_t>(255 - i * 8), 40);
    for (uint32_t y = 0; y < 7; ++y)
        for (uint32_t x = 0; x < 13; ++x) image.PutIndex(x, y, static_cast<uint8_t>((x + 2 * y) % 16));
    return image;
}

KvImage AlphaImage(uint32_t size)
{
    KvImage image(size, size, 24, FORMAT_BMP);
    image.CreateAlpha();
    for (uint32_t y = 0; y < size; ++y)
        for (uint32_t x = 0; x < size; ++x) {
            uint8_t* p = image.PixelPointer24(x, y);
            p[0] = static_cast<uint8_t>(x * 3);
            p[1] = static_cast<uint8_t>(y * 5);
            p[2] = static_cast<uint8_t>(x + y);
            // Every fifth diagonal is fully clear, and the other pixels have alpha 100 to 249. No
            // pixel is opaque, so losing the alpha plane would change all of them.
            image.PutAlpha(x, y, (x + y) % 5 == 0 ? 0 : static_cast<uint8_t>(100 + x % 150));
        }
    return image;
}

const WriteCase kWriteCases[] = {
    {"small_bitmap", SmallBitmap, false},
    {"png_256", [] { return AlphaImage(256); }, true},
    {"alpha32", [] { return AlphaImage(32); }, false},
    {"transparent_index8",
     [] {
         KvImage image(24, 20, 8, FORMAT_BMP);
         for (uint32_t i = 0; i < 256; ++i) image.SetPaletteEntry(i, static_cast<uint8_t>(i), static_cast<uint8_t>(i * 3), 9);
         // Index 3 turns up only where x * y is 3 or 323 (323 % 40 = 3), so a few scattered pixels
         // are transparent among many opaque ones.
         for (uint32_t y = 0; y < 20; ++y)
             for (uint32_t x = 0; x < 24; ++x) image.PutIndex(x, y, static_cast<uint8_t>((x * y) % 40));
         image.SetTransparentIndex(3);
         return image;
     },
     false},
};

class KvImageICOWrite : public testing::TestWithParam<WriteCase> {};

TEST_P(KvImageICOWrite, ReadsBackHereAndElsewhere)
{
    const WriteCase& c = GetParam();
    KvImage image = c.make();
    // Taken before encoding, because the encoder blackens the transparent palette entry while it
    // writes; the expected picture must not depend on the entry being restored.
    const Rgba expected = View(image);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(EncodeToMemory(image, FORMAT_ICO, bytes)) << image.LastError();
    EXPECT_EQ(bytes[6] == 0 && bytes[7] == 0, c.pngEntry);

    KvImage back;
    ASSERT_TRUE(DecodeIco(bytes, back)) << back.LastError();
    Difference difference = Compare(View(back), expected);
    EXPECT_EQ(difference.pixels, 0u) << "own decoder: " << Describe(difference);

    TempDir dir;
    const std::string path = dir.File(std::string(c.name) + ".ico");
    ASSERT_TRUE(WriteFile(path, bytes));
    ExpectPeersShow(path, expected);
}

// GoogleTest allows only letters, digits and underscores in these names, so a new case needs a
// unique name of that kind. The same name also becomes the file name in the temporary directory.
INSTANTIATE_TEST_SUITE_P(Icons, KvImageICOWrite, testing::ValuesIn(kWriteCases),
                         [](const testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.name); });

}  // namespace
