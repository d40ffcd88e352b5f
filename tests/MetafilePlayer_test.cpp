// The metafile player through the codec: mapping, device-context state, objects, clipping,
// text and bitmaps, each checked by the pixels it leaves, and hostile record lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "image/KvImage.h"
#include "MetafileFixtures.h"
#include "support/TestSupport.h"

namespace {

using kvtest::Bytes;
using kvtest::EmfFile;
using kvtest::EmfRecord;
using kvtest::PlaceableWmf;
using kvtest::WmfBody;
using kvtest::WmfRecord;

// Colours are held as 0x00BBGGRR, red in the low byte, which is how metafile records store them.
// ColorAt packs pixels the same way, so one constant serves both as a record's input and as the
// expected pixel.
constexpr uint32_t kRed = 0x0000FF, kBlue = 0xFF0000, kGreen = 0x00FF00;

// WMF functions and EMF record types the fixtures use.
enum : uint16_t {
    kWmfSetWindowOrg = 0x020B, kWmfSetWindowExt = 0x020C, kWmfRectangle = 0x041B, kWmfSelectObject = 0x012D,
    kWmfCreateBrush = 0x02FC, kWmfCreatePen = 0x02FA, kWmfDeleteObject = 0x01F0, kWmfSaveDc = 0x001E,
    kWmfRestoreDc = 0x0127, kWmfIntersectClip = 0x0416, kWmfExcludeClip = 0x0415, kWmfPolygon = 0x0324,
    kWmfMoveTo = 0x0214, kWmfLineTo = 0x0213,
};
enum : uint32_t {
    kEmfRectangle = 43, kEmfSelectObject = 37, kEmfCreateBrush = 39, kEmfCreatePen = 38, kEmfSetWorldTransform = 35,
    kEmfSaveDc = 33, kEmfRestoreDc = 34, kEmfCreatePalette = 49, kEmfSelectPalette = 48, kEmfExtTextOutW = 84,
    kEmfStretchDiBits = 81, kEmfSetMapMode = 17, kEmfSetWindowExt = 9, kEmfSetViewportExt = 11, kEmfPolygon = 3,
    kEmfBeginPath = 59, kEmfEndPath = 60, kEmfFillPath = 62, kEmfSelectClipPath = 67, kEmfSetBkMode = 18,
};
// The high bit marks a stock object, so selecting this pen takes no slot in the handle table and
// needs no create record.
constexpr uint32_t kNullPen = 0x80000008;

// Brush (solid, colour) and null pen selected, as WMF records into slots 0 and 1.
std::vector<Bytes> WmfFill(uint32_t color)
{
    // The colour is split into low and high words: kBlue, 0xFF0000, becomes 0 and 0xFF. WMF create
    // records name no slot; each object takes the lowest free one, so the order here fixes brush 0
    // and pen 1, and the next object a case creates lands in slot 2.
    return {WmfRecord(kWmfCreateBrush, {0, int32_t(color & 0xFFFF), int32_t(color >> 16), 0}),
            WmfRecord(kWmfSelectObject, {0}), WmfRecord(kWmfCreatePen, {5, 0, 0, 0, 0}), WmfRecord(kWmfSelectObject, {1})};
}

// Unlike the WMF variant, the create record names its slot itself. The null pen removes the
// outline, so a sampled pixel shows the brush or the untouched background and nothing else.
std::vector<Bytes> EmfFill(uint32_t slot, uint32_t color)
{
    return {EmfRecord(kEmfCreateBrush, {slot, 0, color, 0}), EmfRecord(kEmfSelectObject, {slot}),
            EmfRecord(kEmfSelectObject, {kNullPen})};
}

// Rectangle records store bottom, right, top, left.
Bytes WmfRect(int l, int t, int r, int b) { return WmfRecord(kWmfRectangle, {b, r, t, l}); }
// Coordinates go in reading order here, left first. Negative values wrap to their two's complement
// form, which the hostile cases rely on.
Bytes EmfRect(int l, int t, int r, int b) { return EmfRecord(kEmfRectangle, {uint32_t(l), uint32_t(t), uint32_t(r), uint32_t(b)}); }

// A 96 x 96 raster (1440 x 1440 units at 1440 per inch) whose window is 100 x 100 units.
Bytes Wmf100(std::vector<Bytes> records)
{
    // The window records go in front so that the mapping is set before anything the caller draws.
    // The list is taken by value, so the caller's copy stays as it was.
    records.insert(records.begin(), {WmfRecord(kWmfSetWindowOrg, {0, 0}), WmfRecord(kWmfSetWindowExt, {100, 100})});
    return PlaceableWmf(0, 0, 1440, 1440, 1440, WmfBody(records));
}

// A 100 x 100 raster whose frame is 100 x 100 reference pixels.
Bytes Emf100(const std::vector<Bytes>& records) { return EmfFile({0, 0, 100, 100}, {0, 0, 2646, 2646}, records); }

// Packs a pixel in the order of the colour constants and ignores alpha. Row 0 is the top of the
// picture.
uint32_t ColorAt(const kvtest::Rgba& image, uint32_t x, uint32_t y)
{
    const uint8_t* p = image.At(x, y);
    return p[0] | p[1] << 8 | p[2] << 16;
}

// Enhanced metafiles are decoded under the same format id as placeable ones. A failed decode is
// only recorded, because a fatal assertion cannot be used in a function that returns a value; the
// caller goes on with whatever the image holds, so tests should check the size before reading
// pixels.
kvtest::Rgba Render(const Bytes& file)
{
    KvImage image;
    EXPECT_TRUE(kvtest::DecodeFromMemory(file, FORMAT_WMF, image)) << image.LastError();
    return kvtest::ToRgba(image);
}

// One metafile and the pixels it must leave. The name becomes part of the test's name, so it has
// to be unique and made of letters, digits or underscores.
struct PixelCase {
    const char* name;
    Bytes file;
    std::vector<std::pair<std::pair<uint32_t, uint32_t>, uint32_t>> expected;  // (x, y) -> colour
};

// Sample points keep well away from shape edges, so smoothing at an edge cannot change a result.
// In the 100-unit window on 96 pixels, a rectangle to 50 units ends at pixel 48: point 10 is
// inside and point 70 outside. White is the background no record has painted.
std::vector<PixelCase> PixelCases()
{
    // Joins two record lists, head first. The order matters because each record acts on the state
    // left by those before it: brushes and transforms must precede the shapes they affect.
    auto wmf = [](std::vector<Bytes> head, std::vector<Bytes> tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    // The same helper under a second name; both kinds of record are plain byte vectors, so nothing
    // in it depends on the format.
    auto emf = wmf;
    const std::vector<Bytes> red = WmfFill(kRed);
    // Some values worked out: with window origin y 100 and extent -100, y 0 maps to row 96 and y
    // 50 to row 48, so the rectangle fills the lower left quarter. The world transform holds the
    // float bits of 0.5 and 50, taking x 0..100 to 50..100 and y 0..100 to 0..50. Colour
    // 0x01000001 means palette entry 1, which is green. Restoring to 1 returns to the first of two
    // saves, made before the blue brush was selected, while -1 in the WMF case counts back from
    // the latest save.
    return {
        {"WmfWindowFillsTheRaster", Wmf100(wmf(red, {WmfRect(0, 0, 50, 50)})), {{{10, 10}, kRed}, {{70, 70}, 0xFFFFFF}, {{70, 10}, 0xFFFFFF}}},
        {"WmfWindowWithYUp",
         PlaceableWmf(0, 0, 1440, 1440, 1440,
                      WmfBody(wmf({WmfRecord(kWmfSetWindowOrg, {100, 0}), WmfRecord(kWmfSetWindowExt, {-100, 100})},
                                  wmf(red, {WmfRect(0, 0, 50, 50)})))),
         {{{10, 80}, kRed}, {{10, 10}, 0xFFFFFF}}},
        {"WmfPlaceableBoxIsTheDefaultWindow", PlaceableWmf(0, 0, 1440, 1440, 1440, WmfBody(wmf(red, {WmfRect(0, 0, 720, 720)}))),
         {{{10, 10}, kRed}, {{70, 70}, 0xFFFFFF}}},
        {"WmfSaveRestoreKeepsTheBrush",
         Wmf100(wmf(red, {WmfRecord(kWmfSaveDc, {}), WmfRecord(kWmfCreateBrush, {0, int32_t(kBlue & 0xFFFF), int32_t(kBlue >> 16), 0}),
                          WmfRecord(kWmfSelectObject, {2}), WmfRecord(kWmfRestoreDc, {-1}), WmfRect(0, 0, 100, 100)})),
         {{{50, 50}, kRed}}},
        {"WmfClipIntersectAndExclude",
         Wmf100(wmf(red, {WmfRecord(kWmfIntersectClip, {50, 50, 0, 0}), WmfRecord(kWmfExcludeClip, {25, 25, 0, 0}),
                          WmfRect(0, 0, 100, 100)})),
         {{{10, 10}, 0xFFFFFF}, {{40, 10}, kRed}, {{10, 40}, kRed}, {{70, 70}, 0xFFFFFF}}},
        {"WmfDeletedSlotIsReused",
         Wmf100(wmf(red, {WmfRecord(kWmfDeleteObject, {0}),
                          WmfRecord(kWmfCreateBrush, {0, int32_t(kBlue & 0xFFFF), int32_t(kBlue >> 16), 0}),
                          WmfRecord(kWmfSelectObject, {0}), WmfRect(0, 0, 100, 100)})),
         {{{50, 50}, kBlue}}},
        {"WmfEvenOddPolygonLeavesItsHole",
         // A five-point star: the pentagon in the middle stays empty under even-odd filling.
         Wmf100(wmf(red, {WmfRecord(kWmfPolygon, {5, 50, 0, 80, 100, 0, 35, 100, 35, 20, 100})})),
         {{{48, 50}, 0xFFFFFF}, {{48, 12}, kRed}}},
        {"EmfFrameFillsTheRaster", Emf100(emf(EmfFill(1, kRed), {EmfRect(0, 0, 50, 50)})), {{{10, 10}, kRed}, {{70, 70}, 0xFFFFFF}}},
        {"EmfHighResolutionFrame",
         // Bounds at 96 dpi, records at four times that: the frame puts them on the raster.
         EmfFile({0, 0, 100, 100}, {0, 0, 2646, 2646},
                 emf({EmfRecord(kEmfSetMapMode, {8}), EmfRecord(kEmfSetWindowExt, {400, 400}), EmfRecord(kEmfSetViewportExt, {100, 100})},
                     emf(EmfFill(1, kRed), {EmfRect(0, 0, 200, 200)}))),
         {{{10, 10}, kRed}, {{70, 70}, 0xFFFFFF}}},
        {"EmfWorldTransform",
         Emf100(emf(EmfFill(1, kRed), {EmfRecord(kEmfSetWorldTransform, {0x3F000000, 0, 0, 0x3F000000, 0x42480000, 0}),
                                         EmfRect(0, 0, 100, 100)})),
         {{{75, 25}, kRed}, {{25, 25}, 0xFFFFFF}, {{75, 75}, 0xFFFFFF}}},
        {"EmfSaveDepthRestoredAbsolutely",
         Emf100(emf(EmfFill(1, kRed), {EmfRecord(kEmfSaveDc, {}), EmfRecord(kEmfSaveDc, {}), EmfRecord(kEmfCreateBrush, {2, 0, kBlue, 0}),
                                         EmfRecord(kEmfSelectObject, {2}), EmfRecord(kEmfRestoreDc, {1}), EmfRect(0, 0, 100, 100)})),
         {{{50, 50}, kRed}}},
        {"EmfPaletteIndexColour",
         Emf100(emf({EmfRecord(kEmfCreatePalette, {3, 0x00020300, 0x000000FF, 0x0000FF00}), EmfRecord(kEmfSelectPalette, {3})},
                    emf(EmfFill(1, 0x01000001), {EmfRect(0, 0, 100, 100)}))),
         {{{50, 50}, kGreen}}},
        {"EmfClipPath",
         Emf100(emf(EmfFill(1, kRed), {EmfRecord(kEmfBeginPath, {}), EmfRect(0, 0, 50, 100), EmfRecord(kEmfEndPath, {}),
                                         EmfRecord(kEmfSelectClipPath, {5}), EmfRect(0, 0, 100, 100)})),
         {{{25, 50}, kRed}, {{75, 50}, 0xFFFFFF}}},
        {"EmfFilledPath",
         Emf100(emf(EmfFill(1, kRed), {EmfRecord(kEmfBeginPath, {}), EmfRect(50, 0, 100, 100), EmfRecord(kEmfEndPath, {}),
                                         EmfRecord(kEmfFillPath, {0, 0, 100, 100})})),
         {{{25, 50}, 0xFFFFFF}, {{75, 50}, kRed}}},
    };
}

class PlayerPixels : public ::testing::TestWithParam<PixelCase> {};

TEST_P(PlayerPixels, LandWhereTheStateSays)
{
    const kvtest::Rgba image = Render(GetParam().file);
    ASSERT_GT(image.width, 0u);
    // Non-fatal checks, so one run reports every wrong point of a case.
    for (const auto& [at, color] : GetParam().expected)
        EXPECT_EQ(ColorAt(image, at.first, at.second), color) << "at " << at.first << "," << at.second;
}

// The case list is built while the tests are being registered, before any of them runs, so
// building it must not depend on set-up done inside a test.
INSTANTIATE_TEST_SUITE_P(Metafile, PlayerPixels, ::testing::ValuesIn(PixelCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MetafilePlayer, ZeroWidthPenDrawsOnePixel)
{
    // A pen of width 0 in a window four times the raster still leaves a line of dark pixels.
    const Bytes file = PlaceableWmf(0, 0, 1440, 1440, 1440,
                                    WmfBody({WmfRecord(kWmfSetWindowOrg, {0, 0}), WmfRecord(kWmfSetWindowExt, {400, 400}),
                                             WmfRecord(kWmfCreatePen, {0, 0, 0, 0, 0}), WmfRecord(kWmfSelectObject, {0}),
                                             WmfRecord(kWmfMoveTo, {200, 0}), WmfRecord(kWmfLineTo, {200, 400})}));
    const kvtest::Rgba image = Render(file);
    int darkRows = 0;
    // Points are stored y first, so the line is horizontal at y 200, which maps to 200 * 96 / 400
    // = row 48. Column 10 is scanned over all rows, and the limit of 160 also counts a row that is
    // only half covered (about 127); hence two dark rows are accepted.
    for (uint32_t y = 0; y < image.height; ++y)
        if (image.At(10, y)[0] < 160) ++darkRows;
    EXPECT_GE(darkRows, 1);
    EXPECT_LE(darkRows, 2);
}

TEST(MetafilePlayer, PenNarrowerThanAPixelDrawsFaint)
{
    // A vertical line at x = 10 pixels in a window four times the raster: width 0 is a full
    // pixel (column 10), width 1 (a quarter pixel) only its coverage, width 8 two full pixels
    // (columns 9 and 10).
    struct Case {
        int width;
        int darkest, lightest;  // the darkest value in the column, inclusive bounds
    };
    // Four units make one pixel, so x 40 is pixel 10. Width 1 covers a quarter of the column,
    // leaving about 255 * 3/4 = 191, inside 150..235; a player that rounded thin pens up to a full
    // pixel would give a value near 0 and fail.
    for (const Case& c : {Case{0, 0, 60}, Case{1, 150, 235}, Case{8, 0, 60}}) {
        const Bytes file = PlaceableWmf(
            0, 0, 1440, 1440, 1440,
            WmfBody({WmfRecord(kWmfSetWindowOrg, {0, 0}), WmfRecord(kWmfSetWindowExt, {384, 384}),
                     WmfRecord(kWmfCreatePen, {0, c.width, 0, 0, 0}), WmfRecord(kWmfSelectObject, {0}),
                     WmfRecord(kWmfMoveTo, {0, 40}), WmfRecord(kWmfLineTo, {384, 40})}));
        const kvtest::Rgba image = Render(file);
        ASSERT_EQ(image.width, 96u);
        // Row 48 is halfway down, far from the line's ends. The pen is black, so one channel is
        // enough.
        const int value = image.At(10, 48)[0];
        EXPECT_GE(value, c.darkest) << "width " << c.width;
        EXPECT_LE(value, c.lightest) << "width " << c.width;
    }
}

TEST(MetafilePlayer, OnePixelLineLightsTheColumnItsCoordinateNames)
{
    // Window and raster one to one: a zero-width pen at x = 10 darkens pixel column 10 alone,
    // not half of column 9 and half of column 10.
    const Bytes file = PlaceableWmf(0, 0, 1440, 1440, 1440,
                                    WmfBody({WmfRecord(kWmfSetWindowOrg, {0, 0}), WmfRecord(kWmfSetWindowExt, {96, 96}),
                                             WmfRecord(kWmfCreatePen, {0, 0, 0, 0, 0}), WmfRecord(kWmfSelectObject, {0}),
                                             WmfRecord(kWmfMoveTo, {0, 10}), WmfRecord(kWmfLineTo, {96, 10})}));
    const kvtest::Rgba image = Render(file);
    ASSERT_EQ(image.width, 96u);
    // A line centred on the boundary at 10.0 would leave both column 9 and column 10 near 127,
    // failing this limit and the next. Passing needs the stroke to cover the pixel from 10 to 11.
    EXPECT_LT(image.At(10, 48)[0], 40);
    EXPECT_GT(image.At(9, 48)[0], 215);
    EXPECT_GT(image.At(11, 48)[0], 215);
}

// Pads to a multiple of four bytes, as enhanced metafile records require. The result's size may
// therefore include a padding character: "Arial" is 10 bytes and comes back as 12, so a character
// count must come from the text and not from this size.
Bytes Utf16Text(const std::u16string& text)
{
    Bytes out;
    for (char16_t c : text) kvtest::Put16(out, c);
    if (out.size() % 4) kvtest::Put16(out, 0);
    return out;
}

TEST(MetafilePlayer, TextLandsAtItsReferenceWithItsAdvances)
{
    // "II" with advances of 60 units: the second stroke lands 60 pixels right of the first.
    Bytes record;
    const Bytes text = Utf16Text(u"II");
    kvtest::Put32(record, kEmfExtTextOutW);
    // The fixed part is 76 bytes, then 4 bytes of text and two 4-byte advances, 88 in all. The
    // offsets written below count from the start of the record and must change together with this
    // layout.
    kvtest::Put32(record, static_cast<uint32_t>(76 + text.size() + 8));
    for (int i = 0; i < 4; ++i) kvtest::Put32(record, 0);  // bounds
    kvtest::Put32(record, 1);                               // graphics mode
    kvtest::Put32(record, 0);
    kvtest::Put32(record, 0);
    kvtest::Put32(record, 10);  // reference x, y
    kvtest::Put32(record, 10);
    kvtest::Put32(record, 2);   // characters
    kvtest::Put32(record, 76);  // string offset
    kvtest::Put32(record, 0);   // options
    for (int i = 0; i < 4; ++i) kvtest::Put32(record, 0);  // rectangle
    kvtest::Put32(record, static_cast<uint32_t>(76 + text.size()));  // advances offset
    record.insert(record.end(), text.begin(), text.end());
    // One advance for each character. The first puts the second stroke at 10 + 60 = 70; the second
    // only moves past the end of the text.
    kvtest::Put32(record, 60);
    kvtest::Put32(record, 60);
    // A 40-pixel font, transparent background.
    Bytes font;
    kvtest::Put32(font, 82);
    kvtest::Put32(font, 12 + 92);
    kvtest::Put32(font, 1);
    // A negative height asks for the size of the characters themselves, a positive one for the
    // whole line cell.
    kvtest::Put32(font, static_cast<uint32_t>(-40));
    for (int i = 0; i < 3; ++i) kvtest::Put32(font, 0);
    kvtest::Put32(font, 700);
    kvtest::Put32(font, 0);
    kvtest::Put32(font, 0);
    const Bytes face = Utf16Text(u"Arial");
    font.insert(font.end(), face.begin(), face.end());
    // Fills the record up to the size declared in its second field. The zeros also end the face
    // name, which starts at byte 40.
    font.resize(12 + 92, 0);
    // The frame of 2646 by 1588 hundredths of a millimetre is 100 by 60 pixels on the reference
    // device. The font has to be created and selected before the text record, which uses whatever
    // font is current.
    const kvtest::Rgba image =
        Render(EmfFile({0, 0, 100, 60}, {0, 0, 2646, 1588},
                       {font, EmfRecord(kEmfSelectObject, {1}), EmfRecord(kEmfSetBkMode, {1}), record}));
    // Collects the columns holding at least one dark pixel, in rising order, so front and back are
    // the outer edges of the ink.
    std::vector<uint32_t> inkColumns;
    for (uint32_t x = 0; x < image.width; ++x) {
        bool ink = false;
        for (uint32_t y = 0; y < image.height; ++y) ink |= image.At(x, y)[0] < 128;
        if (ink) inkColumns.push_back(x);
    }
    // Must be fatal: front and back of an empty vector are undefined.
    ASSERT_FALSE(inkColumns.empty());
    // The limits leave room for the space a font puts before a stroke and for the stroke's own
    // width, as the installed face may vary.
    EXPECT_GE(inkColumns.front(), 10u);
    EXPECT_LE(inkColumns.front(), 20u);
    EXPECT_GE(inkColumns.back(), 70u);
    EXPECT_LE(inkColumns.back(), 85u);
    // Nothing between the two strokes.
    EXPECT_TRUE(std::none_of(inkColumns.begin(), inkColumns.end(), [](uint32_t x) { return x > 30 && x < 65; }));
}

TEST(MetafilePlayer, StretchDibitsScalesTheBitmap)
{
    // A 2 x 2 24-bit bitmap, bottom-up: blue, green below red, white; stretched over the raster.
    Bytes record;
    kvtest::Put32(record, kEmfStretchDiBits);
    // 80 bytes of fixed fields, a 40-byte bitmap header and 16 bytes of pixels. The offsets 80 and
    // 120 in the next list point at the last two.
    kvtest::Put32(record, 80 + 40 + 16);
    for (int i = 0; i < 4; ++i) kvtest::Put32(record, 0);
    for (uint32_t value : {0u, 0u, 0u, 0u, 2u, 2u, 80u, 40u, 120u, 16u, 0u, 0x00CC0020u, 100u, 100u}) kvtest::Put32(record, value);
    for (uint32_t value : {40u, 2u, 2u}) kvtest::Put32(record, value);
    kvtest::Put16(record, 1);
    kvtest::Put16(record, 24);
    for (int i = 0; i < 6; ++i) kvtest::Put32(record, 0);
    // Pixels are stored blue, green, red. A row of two takes 6 bytes and is padded to 8, and the
    // first row is the bottom one.
    const uint8_t bits[16] = {255, 0, 0, 0, 255, 0, 0, 0, 0, 0, 255, 255, 255, 255, 0, 0};
    record.insert(record.end(), bits, bits + 16);
    const kvtest::Rgba image = Render(Emf100({record}));
    // Each source pixel covers a 50 by 50 quarter. The points lie outward of the quarter centres
    // at 25 and 75, so a smoothing scaler that clamps at the edges still gives pure colours there.
    EXPECT_EQ(ColorAt(image, 20, 80), kBlue);
    EXPECT_EQ(ColorAt(image, 80, 80), kGreen);
    EXPECT_EQ(ColorAt(image, 20, 20), kRed);
    EXPECT_EQ(ColorAt(image, 80, 20), 0xFFFFFFu);
}

struct HostileCase {
    const char* name;
    Bytes file;
};

// Metafiles with absurd counts, indexes, extents and transforms, or very many records. Each is
// still expected to decode, so bad records have to be skipped or limited without failing the whole
// picture.
std::vector<HostileCase> HostileCases()
{
    // The two restores reach far outside the 5000 saved levels, one as an absolute level and one
    // counted back from the top.
    std::vector<Bytes> saves(5000, EmfRecord(kEmfSaveDc, {}));
    saves.push_back(EmfRecord(kEmfRestoreDc, {0x7FFFFFFF}));
    saves.push_back(EmfRecord(kEmfRestoreDc, {static_cast<uint32_t>(-100000)}));
    std::vector<Bytes> fills = EmfFill(1, kRed);
    // Every rectangle covers the whole 4000 by 4000 raster. Painting all 200000 in full would be
    // 16 million pixels each, far beyond the time limit, so the player has to bound its total
    // work.
    for (int i = 0; i < 200000; ++i) fills.push_back(EmfRect(-100000, -100000, 100000, 100000));
    Bytes truncated = Emf100(EmfFill(1, kRed));
    // The end record is 20 bytes, so the cut also takes 10 of the 12 bytes of the last select
    // record.
    truncated.erase(truncated.end() - 30, truncated.end());
    return {
        {"HugePolygonCount", Emf100({EmfRecord(kEmfPolygon, {0, 0, 10, 10, 0xFFFFFFFF, 1, 2})})},
        {"HugeWmfPolygonCount", Wmf100({WmfRecord(kWmfPolygon, {0xFFFF, 1, 2})})},
        {"DeepSaves", Emf100(saves)},
        {"ObjectIndexOutOfRange", Emf100({EmfRecord(kEmfSelectObject, {0x7FFFFFF0}), EmfRecord(kEmfCreateBrush, {0xFFFFFF, 0, 0, 0})})},
        {"ZeroAndExtremeExtents",
         Emf100({EmfRecord(kEmfSetMapMode, {8}), EmfRecord(kEmfSetWindowExt, {0, 0x80000000}),
                 EmfRecord(kEmfSetViewportExt, {0x7FFFFFFF, 1}), EmfRect(-2147483647, 0, 2147483647, 100)})},
        {"SingularWorldTransform", Emf100({EmfRecord(kEmfSetWorldTransform, {0, 0, 0, 0, 0x7F800000, 0}), EmfRect(0, 0, 50, 50)})},
        {"WmfWindowOfZero", PlaceableWmf(0, 0, 1440, 1440, 1440, WmfBody({WmfRecord(kWmfSetWindowExt, {0, 0}), WmfRect(0, 0, 50, 50)}))},
        {"TruncatedRecordList", truncated},
        {"EndlessFullRasterFills", EmfFile({0, 0, 4000, 4000}, {0, 0, 105833, 105833}, fills, 4)},
    };
}

class HostileRecords : public ::testing::TestWithParam<HostileCase> {};

// The clock covers only the decode, since the file was built beforehand. It counts the processor
// time of the whole process, so work moved to other threads would still add up.
TEST_P(HostileRecords, RenderWithinLimitsQuickly)
{
    // Processor time, not wall time: the machines running the tests are shared.
    const std::clock_t start = std::clock();
    KvImage image;
    const bool decoded = kvtest::DecodeFromMemory(GetParam().file, FORMAT_WMF, image);
    const double seconds = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
    EXPECT_TRUE(decoded) << image.LastError();
    EXPECT_LT(seconds, 2.0);
}

INSTANTIATE_TEST_SUITE_P(Metafile, HostileRecords, ::testing::ValuesIn(HostileCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MetafilePlayer, WmfWhoseSizeFieldRunsPastTheFileDrawsWhatItHolds)
{
    // Writers that count the placeable header in the metafile size (the records would end 22
    // bytes past the file) still give a whole picture; a file cut inside a record gives the
    // records before the cut and says it is partial.
    std::vector<Bytes> records = WmfFill(kRed);
    records.push_back(WmfRect(0, 0, 50, 50));
    Bytes whole = Wmf100(records);
    const uint32_t words = static_cast<uint32_t>(whole.size() / 2);
    // The size field follows three 16-bit fields of the metafile header, which itself starts after
    // the 22-byte placeable header, hence 22 + 6, low byte first. Counting the whole file makes it
    // 11 words too large. The placeable checksum covers only its own header and stays right.
    for (int i = 0; i < 4; ++i) whole[22 + 6 + i] = static_cast<uint8_t>(words >> (8 * i));
    KvImage image;
    ASSERT_TRUE(kvtest::DecodeFromMemory(whole, FORMAT_WMF, image)) << image.LastError();
    EXPECT_FALSE(image.IsPartial());
    kvtest::Rgba pixels = kvtest::ToRgba(image);
    EXPECT_EQ(ColorAt(pixels, 10, 10), kRed);
    EXPECT_EQ(ColorAt(pixels, 70, 70), 0xFFFFFFu);

    records.push_back(WmfRect(50, 50, 100, 100));
    // Built afresh, because the earlier bytes carry the altered size field; here only the missing
    // tail is wrong.
    Bytes cut = Wmf100(records);
    // The end record is 6 bytes, so 4 more come off the 14-byte rectangle and remove its top and
    // left.
    cut.erase(cut.end() - 10, cut.end());  // the end record and half the last rectangle
    KvImage partial;
    ASSERT_TRUE(kvtest::DecodeFromMemory(cut, FORMAT_WMF, partial)) << partial.LastError();
    EXPECT_TRUE(partial.IsPartial());
    pixels = kvtest::ToRgba(partial);
    EXPECT_EQ(ColorAt(pixels, 10, 10), kRed);
    // The second rectangle would have painted this point red, so white shows that the incomplete
    // record was not drawn with made-up coordinates.
    EXPECT_EQ(ColorAt(pixels, 70, 70), 0xFFFFFFu);
}

// The same cut as the hostile truncated case, which checks only that decoding succeeds in time;
// this one checks that the loss is reported to the caller.
TEST(MetafilePlayer, DamageIsNoted)
{
    Bytes truncated = Emf100(EmfFill(1, kRed));
    truncated.erase(truncated.end() - 30, truncated.end());
    KvImage image;
    ASSERT_TRUE(kvtest::DecodeFromMemory(truncated, FORMAT_WMF, image));
    EXPECT_TRUE(image.IsPartial());
}

}  // namespace
