// Bitmaps inside metafiles: every WMF and EMF record that draws or makes one, checked by the
// pixels it leaves; bit-field channels widened alike in a BMP file and in an EMF bitmap; and
// the player stopping when the image's interrupt is raised.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "BmpFixtures.h"
#include "codecs/metafile/MetafilePlayer.h"
#include "image/KvImage.h"
#include "MetafileFixtures.h"
#include "support/TestSupport.h"

namespace {

using kvtest::Bytes;
using kvtest::EmfFile;
using kvtest::EmfRecord;
using kvtest::PlaceableWmf;
using kvtest::Put16;
using kvtest::Put32;
using kvtest::WmfBody;
using kvtest::WmfRecord;

constexpr uint32_t kRed = 0x0000FF, kGreen = 0x00FF00, kBlue = 0xFF0000, kWhite = 0xFFFFFF;  // as 0xBBGGRR
constexpr uint32_t kSrcCopy = 0x00CC0020, kPatCopy = 0x00F00021;

enum : uint16_t {
    kWmfSetWindowOrg = 0x020B, kWmfSetWindowExt = 0x020C, kWmfRectangle = 0x041B, kWmfSelectObject = 0x012D,
    kWmfCreateBrush = 0x02FC, kWmfCreatePen = 0x02FA, kWmfPatBlt = 0x061D, kWmfDibBitBlt = 0x0940,
    kWmfDibStretchBlt = 0x0B41, kWmfStretchDib = 0x0F43, kWmfSetDibToDev = 0x0D33, kWmfDibCreatePatternBrush = 0x0142,
    kWmfBitBlt = 0x0922, kWmfStretchBlt = 0x0B23, kWmfCreatePatternBrush = 0x01F9, kWmfSetTextColor = 0x0209, kWmfSetBkColor = 0x0201,
};
enum : uint32_t {
    kEmfSetMapMode = 17, kEmfSetWindowExt = 9, kEmfSetViewportExt = 11, kEmfCreateBrush = 39, kEmfSelectObject = 37,
    kEmfRectangle = 43, kEmfBitBlt = 76, kEmfStretchBlt = 77, kEmfSetDiBitsToDevice = 80, kEmfStretchDiBits = 81,
    kEmfCreateMonoBrush = 93, kEmfCreateDibPatternBrush = 94, kEmfSetTextColor = 24, kEmfCreatePalette = 49,
    kEmfSelectPalette = 48,
};
constexpr uint32_t kNullPen = 0x80000008;

Bytes Join(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A 2 x 2 24-bit DIB, rows bottom-up: blue, green at the bottom; red, white at the top.
Bytes Info24()
{
    kvbmp::Info info;
    info.width = 2;
    info.height = 2;
    info.bitCount = 24;
    return kvbmp::InfoHeader(info);
}
const Bytes kBits24 = {255, 0, 0, 0, 255, 0, 0, 0, 0, 0, 255, 255, 255, 255, 0, 0};

// The same picture as 1-bit palette indices with a red/white palette: bottom row 0 1, top 1 0.
Bytes Info1()
{
    kvbmp::Info info;
    info.width = 2;
    info.height = 2;
    info.bitCount = 1;
    info.colorsUsed = 2;
    return Join(kvbmp::InfoHeader(info), kvbmp::PaletteOf({0xFF0000, 0xFFFFFF}));
}
const Bytes kBits1 = {0x40, 0, 0, 0, 0x80, 0, 0, 0};

// Device-dependent bitmaps of the older blits: type, width, height, bytes a row, planes, bits
// a pixel, rows top first padded to words. The 1-bit one is 1 0 over 0 1; the 24-bit one is
// red, white over blue, green.
Bytes DeviceBitmap(uint8_t bitsPixel)
{
    Bytes out;
    Put16(out, 0);
    Put16(out, 2);
    Put16(out, 2);
    Put16(out, bitsPixel == 1 ? 2 : 6);
    out.push_back(1);
    out.push_back(bitsPixel);
    const Bytes rows = bitsPixel == 1 ? Bytes{0x40, 0, 0x80, 0} : Bytes{0, 0, 255, 255, 255, 255, 255, 0, 0, 0, 255, 0};
    out.insert(out.end(), rows.begin(), rows.end());
    return out;
}

// The same picture as run-length codes (RLE8, then RLE4) over the palette red, green, blue,
// white: bottom row blue, green; top row red, white.
Bytes InfoRle(uint16_t bitCount)
{
    kvbmp::Info info;
    info.width = 2;
    info.height = 2;
    info.bitCount = bitCount;
    info.compression = bitCount == 8 ? 1 : 2;
    info.colorsUsed = 4;
    return Join(kvbmp::InfoHeader(info), kvbmp::PaletteOf({0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF}));
}
const Bytes kRle8 = {1, 2, 1, 1, 0, 0, 1, 0, 1, 3, 0, 1};
const Bytes kRle4 = {2, 0x21, 0, 0, 2, 0x03, 0, 1};

// 1-bit indices whose colour table holds indices into the selected palette (DIB_PAL_COLORS):
// 0 is palette entry 2, 1 is entry 3.
Bytes Info1PaletteIndices()
{
    kvbmp::Info info;
    info.width = 2;
    info.height = 2;
    info.bitCount = 1;
    info.colorsUsed = 2;
    Bytes out = kvbmp::InfoHeader(info);
    Put16(out, 2);
    Put16(out, 3);
    return out;
}

// A palette of red, green, blue, white in slot 3, selected.
std::vector<Bytes> EmfPalette()
{
    return {EmfRecord(kEmfCreatePalette, {3, 0x00040300, 0x0000FF, 0x00FF00, 0xFF0000, 0xFFFFFF}),
            EmfRecord(kEmfSelectPalette, {3})};
}

// A WMF record whose fixed words are followed by bytes (a packed DIB), padded to a word.
Bytes WmfWithBytes(uint16_t function, std::initializer_list<int32_t> words, const Bytes& bytes)
{
    Bytes out = WmfRecord(function, words);
    out.insert(out.end(), bytes.begin(), bytes.end());
    if (out.size() % 2) out.push_back(0);
    const uint32_t size = static_cast<uint32_t>(out.size() / 2);
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(size >> (8 * i));
    return out;
}

int32_t Low(uint32_t value) { return static_cast<int32_t>(value & 0xFFFF); }
int32_t High(uint32_t value) { return static_cast<int32_t>(value >> 16); }

// A 96 x 96 raster whose window is 2 x 2 units, so a bitmap pixel per unit fills a quadrant;
// a red brush and a null pen selected (slots 0 and 1).
Bytes Wmf2x2(std::vector<Bytes> records)
{
    std::vector<Bytes> head = {WmfRecord(kWmfSetWindowOrg, {0, 0}), WmfRecord(kWmfSetWindowExt, {2, 2}),
                               WmfRecord(kWmfCreateBrush, {0, Low(kRed), High(kRed), 0}), WmfRecord(kWmfSelectObject, {0}),
                               WmfRecord(kWmfCreatePen, {5, 0, 0, 0, 0}), WmfRecord(kWmfSelectObject, {1})};
    head.insert(head.end(), records.begin(), records.end());
    return PlaceableWmf(0, 0, 1440, 1440, 1440, WmfBody(head));
}

// A 100 x 100 raster mapped from 2 x 2 logical units, a red brush in slot 1 and the null pen.
Bytes Emf2x2(std::vector<Bytes> records)
{
    std::vector<Bytes> head = {EmfRecord(kEmfSetMapMode, {8}), EmfRecord(kEmfSetWindowExt, {2, 2}),
                               EmfRecord(kEmfSetViewportExt, {100, 100}), EmfRecord(kEmfCreateBrush, {1, 0, kRed, 0}),
                               EmfRecord(kEmfSelectObject, {1}), EmfRecord(kEmfSelectObject, {kNullPen})};
    head.insert(head.end(), records.begin(), records.end());
    return EmfFile({0, 0, 100, 100}, {0, 0, 2646, 2646}, head);
}

// An EMF record: fixed 32-bit fields, then the DIB description and bits, whose offsets and
// sizes go into the fields at infoField (offBmi, cbBmi, offBits, cbBits).
Bytes EmfWithDib(uint32_t type, std::vector<uint32_t> fields, size_t infoField, const Bytes& info, const Bytes& bits)
{
    const uint32_t fixed = static_cast<uint32_t>(8 + 4 * fields.size());
    if (!info.empty()) {
        fields[infoField] = fixed;
        fields[infoField + 1] = static_cast<uint32_t>(info.size());
        fields[infoField + 2] = static_cast<uint32_t>(fixed + info.size());
        fields[infoField + 3] = static_cast<uint32_t>(bits.size());
    }
    Bytes out;
    Put32(out, type);
    Put32(out, static_cast<uint32_t>(fixed + info.size() + bits.size()));
    for (uint32_t field : fields) Put32(out, field);
    out.insert(out.end(), info.begin(), info.end());
    out.insert(out.end(), bits.begin(), bits.end());
    while (out.size() % 4) out.push_back(0);
    const uint32_t size = static_cast<uint32_t>(out.size());
    std::memcpy(out.data() + 4, &size, 4);  // the fixtures and hosts are little-endian
    return out;
}

// BitBlt and StretchBlt: bounds, destination x, y, cx, cy, rop, source x, y, transform, colour,
// usage, the four DIB fields (from the twentieth field after the head), and StretchBlt's
// source size.
Bytes EmfBlt(uint32_t type, uint32_t rop, const Bytes& info, const Bytes& bits)
{
    std::vector<uint32_t> fields = {0, 0, 0, 0, 0, 0, 2, 2, rop, 0, 0, 0x3F800000, 0, 0, 0x3F800000, 0, 0, 0, 0, 0, 0, 0, 0};
    if (type == kEmfStretchBlt) fields.insert(fields.end(), {2, 2});
    return EmfWithDib(type, fields, 19, info, bits);
}

// StretchDIBits of the whole 2 x 2 bitmap over the whole raster.
Bytes EmfStretchDiBitsOf(const Bytes& info, const Bytes& bits, uint32_t usage = 0)
{
    return EmfWithDib(kEmfStretchDiBits, {0, 0, 0, 0, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, usage, kSrcCopy, 2, 2}, 10, info, bits);
}

uint32_t ColorAt(const kvtest::Rgba& image, uint32_t x, uint32_t y)
{
    const uint8_t* p = image.At(x, y);
    return p[0] | p[1] << 8 | p[2] << 16;
}

// Stretched bitmaps are smoothed a little even inside a stretched pixel.
::testing::AssertionResult Near(uint32_t actual, uint32_t expected)
{
    for (int shift = 0; shift < 24; shift += 8) {
        const int a = (actual >> shift) & 0xFF, e = (expected >> shift) & 0xFF;
        if (a - e > 6 || e - a > 6)
            return ::testing::AssertionFailure() << "colour " << actual << " is not near " << expected << " (0xBBGGRR)";
    }
    return ::testing::AssertionSuccess();
}

kvtest::Rgba Render(const Bytes& file)
{
    KvImage image;
    EXPECT_TRUE(kvtest::DecodeFromMemory(file, FORMAT_WMF, image)) << image.LastError();
    return kvtest::ToRgba(image);
}

struct BitmapCase {
    const char* name;
    Bytes file;
    uint32_t topLeft, topRight, bottomLeft, bottomRight;  // quadrant centres, or a tile's pixels
    bool tile = false;  // a pattern brush: its bitmap repeats pixel for pixel from the raster's origin
};

std::vector<BitmapCase> BitmapCases()
{
    const Bytes dib24 = Join(Info24(), kBits24);
    const Bytes dib1 = Join(Info1(), kBits1);
    const int32_t srcLo = Low(kSrcCopy), srcHi = High(kSrcCopy), patLo = Low(kPatCopy), patHi = High(kPatCopy);
    return {
        // WMF: rop, then (source) y, x, height, width, destination y, x, the DIB last.
        {"WmfDibBitBlt", Wmf2x2({WmfWithBytes(kWmfDibBitBlt, {srcLo, srcHi, 0, 0, 2, 2, 0, 0}, dib24)}),
         kRed, kWhite, kBlue, kGreen},
        {"WmfDibBitBltSourceOffset", Wmf2x2({WmfWithBytes(kWmfDibBitBlt, {srcLo, srcHi, 1, 1, 1, 1, 0, 0}, dib24)}),
         kGreen, kWhite, kWhite, kWhite},
        {"WmfDibStretchBlt",
         Wmf2x2({WmfWithBytes(kWmfDibStretchBlt, {srcLo, srcHi, 2, 2, 0, 0, 2, 2, 0, 0}, dib24)}),
         kRed, kWhite, kBlue, kGreen},
        {"WmfStretchDib",
         Wmf2x2({WmfWithBytes(kWmfStretchDib, {srcLo, srcHi, 0, 2, 2, 0, 0, 2, 2, 0, 0}, dib1)}),
         kWhite, kRed, kRed, kWhite},
        {"WmfSetDibToDev", Wmf2x2({WmfWithBytes(kWmfSetDibToDev, {0, 2, 0, 0, 0, 2, 2, 0, 0}, dib24)}),
         kRed, kWhite, kBlue, kGreen},
        // Without a bitmap the blits keep a reserved word and paint with the brush, as PatBlt.
        {"WmfPatBltTopRow", Wmf2x2({WmfRecord(kWmfPatBlt, {patLo, patHi, 1, 2, 0, 0})}), kRed, kRed, kWhite, kWhite},
        {"WmfDibBitBltWithoutBitmap", Wmf2x2({WmfRecord(kWmfDibBitBlt, {patLo, patHi, 0, 0, 0, 1, 2, 0, 0})}),
         kRed, kRed, kWhite, kWhite},
        {"WmfDibStretchBltWithoutBitmap",
         Wmf2x2({WmfRecord(kWmfDibStretchBlt, {patLo, patHi, 0, 0, 0, 0, 0, 1, 2, 0, 0})}), kRed, kRed, kWhite, kWhite},
        // The older blits with a device bitmap; a monochrome one takes the text colour for its 0
        // bits and the background colour for its 1 bits.
        {"WmfBitBltMonochrome",
         Wmf2x2({WmfRecord(kWmfSetTextColor, {Low(kBlue), High(kBlue)}), WmfRecord(kWmfSetBkColor, {Low(kGreen), High(kGreen)}),
                 WmfWithBytes(kWmfBitBlt, {srcLo, srcHi, 0, 0, 2, 2, 0, 0}, DeviceBitmap(1))}),
         kBlue, kGreen, kGreen, kBlue},
        {"WmfStretchBlt24", Wmf2x2({WmfWithBytes(kWmfStretchBlt, {srcLo, srcHi, 2, 2, 0, 0, 2, 2, 0, 0}, DeviceBitmap(24))}),
         kRed, kWhite, kBlue, kGreen},
        {"WmfBitBltWithoutBitmap", Wmf2x2({WmfRecord(kWmfBitBlt, {patLo, patHi, 0, 0, 0, 1, 2, 0, 0})}), kRed, kRed, kWhite, kWhite},
        {"WmfStretchBltWithoutBitmap",
         Wmf2x2({WmfRecord(kWmfStretchBlt, {patLo, patHi, 0, 0, 0, 0, 0, 1, 2, 0, 0})}), kRed, kRed, kWhite, kWhite},
        {"WmfPatternBrush24",
         Wmf2x2({WmfWithBytes(kWmfCreatePatternBrush, {},
                              [] {
                                  // The device bitmap's fields with its (unused) bits pointer, 18
                                  // reserved bytes, then the rows.
                                  const Bytes bitmap = DeviceBitmap(24);
                                  Bytes out(bitmap.begin(), bitmap.begin() + 10);
                                  out.resize(32, 0);
                                  out.insert(out.end(), bitmap.begin() + 10, bitmap.end());
                                  return out;
                              }()),
                 WmfRecord(kWmfSelectObject, {2}), WmfRecord(kWmfRectangle, {3, 3, 0, 0})}),
         kRed, kWhite, kBlue, kGreen, true},
        {"WmfDibPatternBrush",
         Wmf2x2({WmfWithBytes(kWmfDibCreatePatternBrush, {5, 0}, dib24), WmfRecord(kWmfSelectObject, {2}),
                 WmfRecord(kWmfRectangle, {3, 3, 0, 0})}),
         kRed, kWhite, kBlue, kGreen, true},
        // EMF.
        {"EmfBitBlt", Emf2x2({EmfBlt(kEmfBitBlt, kSrcCopy, Info24(), kBits24)}), kRed, kWhite, kBlue, kGreen},
        {"EmfStretchBlt", Emf2x2({EmfBlt(kEmfStretchBlt, kSrcCopy, Info1(), kBits1)}), kWhite, kRed, kRed, kWhite},
        {"EmfBitBltWithoutBitmap", Emf2x2({EmfBlt(kEmfBitBlt, kPatCopy, {}, {})}), kRed, kRed, kRed, kRed},
        {"EmfSetDiBitsToDevice",
         Emf2x2({EmfWithDib(kEmfSetDiBitsToDevice, {0, 0, 0, 0, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 0, 0, 2}, 10, Info24(), kBits24)}),
         kRed, kWhite, kBlue, kGreen},
        {"EmfStretchDiBits",
         Emf2x2({EmfStretchDiBitsOf(Info1(), kBits1)}),
         kWhite, kRed, kRed, kWhite},
        {"EmfStretchDiBitsRle8", Emf2x2({EmfStretchDiBitsOf(InfoRle(8), kRle8)}), kRed, kWhite, kBlue, kGreen},
        {"EmfStretchDiBitsRle4", Emf2x2({EmfStretchDiBitsOf(InfoRle(4), kRle4)}), kRed, kWhite, kBlue, kGreen},
        {"EmfStretchDiBitsPaletteIndices",
         Emf2x2({EmfPalette()[0], EmfPalette()[1], EmfStretchDiBitsOf(Info1PaletteIndices(), kBits1, 1)}),
         kWhite, kBlue, kBlue, kWhite},
        {"EmfDibPatternBrush",
         Emf2x2({EmfWithDib(kEmfCreateDibPatternBrush, {2, 0, 0, 0, 0, 0}, 2, Info24(), kBits24),
                 EmfRecord(kEmfSelectObject, {2}), EmfRecord(kEmfRectangle, {0, 0, 3, 3})}),
         kRed, kWhite, kBlue, kGreen, true},
    };
}

class MetafileBitmaps : public ::testing::TestWithParam<BitmapCase> {};

TEST_P(MetafileBitmaps, DrawWhereTheRecordSays)
{
    const BitmapCase& c = GetParam();
    const kvtest::Rgba image = Render(c.file);
    ASSERT_GE(image.width, 90u);
    const uint32_t low = c.tile ? 24 : image.width / 4, high = c.tile ? 25 : image.width * 3 / 4;
    EXPECT_TRUE(Near(ColorAt(image, low, low), c.topLeft));
    EXPECT_TRUE(Near(ColorAt(image, high, low), c.topRight));
    EXPECT_TRUE(Near(ColorAt(image, low, high), c.bottomLeft));
    EXPECT_TRUE(Near(ColorAt(image, high, high), c.bottomRight));
}

INSTANTIATE_TEST_SUITE_P(Records, MetafileBitmaps, ::testing::ValuesIn(BitmapCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MetafileBitmaps, MonochromeBrushTakesTheTextAndBackgroundColours)
{
    // The 1-bit pattern's dark pixels (red, index 0) take the text colour, green here; its
    // light ones the background colour, white by default.
    const kvtest::Rgba image =
        Render(Emf2x2({EmfRecord(kEmfSetTextColor, {kGreen}),
                       EmfWithDib(kEmfCreateMonoBrush, {2, 0, 0, 0, 0, 0}, 2, Info1(), kBits1),
                       EmfRecord(kEmfSelectObject, {2}), EmfRecord(kEmfRectangle, {0, 0, 3, 3})}));
    EXPECT_EQ(ColorAt(image, 24, 24), kWhite);
    EXPECT_EQ(ColorAt(image, 25, 24), kGreen);
    EXPECT_EQ(ColorAt(image, 24, 25), kGreen);
    EXPECT_EQ(ColorAt(image, 25, 25), kWhite);
}

// Bit-field channels: a field of n bits widens as (v x 255 + max / 2) / max, the same in a
// BMP file and in a bitmap inside an EMF; the standard 16-bit 5-5-5 layout keeps its bits in
// the top of the byte in both.
struct FieldCase {
    uint16_t bitCount;
    uint32_t redMask;
    uint32_t value;  // of the red field
    uint8_t red;
};

// A 1 x 1 bitmap; 32-bit ones carry their masks (red only), 16-bit ones are 5-5-5.
kvbmp::Info BitfieldInfo(const FieldCase& c)
{
    kvbmp::Info info;
    info.width = 1;
    info.height = 1;
    info.bitCount = c.bitCount;
    info.compression = c.bitCount == 32 ? 3 : 0;
    return info;
}

Bytes BitfieldMasks(const FieldCase& c) { return c.bitCount == 32 ? kvbmp::Masks(c.redMask, 0, 0) : Bytes{}; }

Bytes BitfieldPixel(const FieldCase& c)
{
    const uint32_t shift = static_cast<uint32_t>(__builtin_ctz(c.redMask));
    Bytes pixel;
    Put32(pixel, c.value << shift);
    return pixel;
}

TEST(MetafileBitmaps, BitfieldChannelsWidenAlikeInBmpFilesAndEmfBitmaps)
{
    const FieldCase cases[] = {
        {32, 0x7, 0, 0},      {32, 0x7, 1, 36},       {32, 0x7, 4, 146},     {32, 0x7, 7, 255},
        {32, 0x1F0, 0, 0},    {32, 0x1F0, 1, 8},      {32, 0x1F0, 16, 132},  {32, 0x1F0, 31, 255},
        {32, 0x3F, 0, 0},     {32, 0x3F, 1, 4},       {32, 0x3F, 32, 130},   {32, 0x3F, 63, 255},
        {32, 0x3FF000, 0, 0}, {32, 0x3FF000, 3, 1},   {32, 0x3FF000, 512, 128}, {32, 0x3FF000, 1023, 255},
        // 5-5-5 without masks: top bits.
        {16, 0x7C00, 1, 8},   {16, 0x7C00, 12, 96},   {16, 0x7C00, 31, 248},
    };
    for (const FieldCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.bitCount) + "-bit pixel, red mask " + std::to_string(c.redMask) + ", value " +
                     std::to_string(c.value));
        const Bytes pixel = BitfieldPixel(c);  // a 16-bit row is padded to four bytes too
        KvImage bmp;
        ASSERT_TRUE(kvtest::DecodeFromMemory(kvbmp::FileOf(BitfieldInfo(c), BitfieldMasks(c), pixel), FORMAT_BMP, bmp))
            << bmp.LastError();
        EXPECT_EQ(kvtest::ToRgba(bmp).At(0, 0)[0], c.red) << "BMP";

        const Bytes info = Join(kvbmp::InfoHeader(BitfieldInfo(c)), BitfieldMasks(c));
        const kvtest::Rgba emf = Render(Emf2x2(
            {EmfWithDib(kEmfStretchDiBits, {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, kSrcCopy, 2, 2}, 10, info, pixel)}));
        EXPECT_EQ(emf.At(50, 50)[0], c.red) << "EMF";
    }
}

// The interrupt reaches the player itself: a raised signal stops the drawing before the
// records are played, not after.
TEST(MetafilePlayerInterrupt, RaisedSignalStopsTheDrawing)
{
    std::vector<Bytes> records = {WmfRecord(kWmfSetWindowOrg, {0, 0}), WmfRecord(kWmfSetWindowExt, {2, 2}),
                                  WmfRecord(kWmfCreateBrush, {0, Low(kRed), High(kRed), 0}),
                                  WmfRecord(kWmfSelectObject, {0})};
    for (int i = 0; i < 1000; ++i) records.push_back(WmfRecord(kWmfRectangle, {3, 3, 0, 0}));
    const Bytes body = WmfBody(records);
    for (const bool raised : {false, true}) {
        SCOPED_TRACE(raised ? "raised" : "not raised");
        std::atomic<int32_t> signal{raised ? 1 : 0};
        KvImage image;
        ASSERT_TRUE(image.Create(20, 20, 24, FORMAT_WMF));
        image.Fill(0xFF);
        image.SetInterruptSignal(&signal);
        metafile::WindowsPicture picture;
        picture.records = body;
        picture.right = 2;
        picture.bottom = 2;
        const char* note = metafile::PlayWindowsMetafile(picture, image);
        const uint8_t* pixel = image.RowPointer(10) + 30;
        if (raised) {
            ASSERT_NE(note, nullptr);
            EXPECT_STREQ(note, "drawing cancelled");
            EXPECT_EQ(pixel[2], 0xFF);
            EXPECT_EQ(pixel[1], 0xFF);  // nothing was drawn
        } else {
            EXPECT_EQ(note, nullptr);
            EXPECT_EQ(pixel[2], 0xFF);
            EXPECT_EQ(pixel[1], 0);  // red
        }
    }

    // The same for an enhanced metafile, through the codec: cancelled, no picture.
    std::atomic<int32_t> signal{1};
    std::vector<Bytes> emfRecords;
    for (int i = 0; i < 1000; ++i) emfRecords.push_back(EmfRecord(kEmfRectangle, {0, 0, 2, 2}));
    KvImage image;
    image.SetInterruptSignal(&signal);
    EXPECT_FALSE(kvtest::DecodeFromMemory(Emf2x2(emfRecords), FORMAT_WMF, image));
    EXPECT_STREQ(image.LastError(), "Cancelled");
}

}  // namespace
