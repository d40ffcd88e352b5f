// Enhanced metafile records. The picture frame of the header (0.01 mm) is turned into
// reference-device pixels and mapped onto the whole raster, the way a platform player fills
// the rectangle it is given; the records' own mapping modes, windows, viewports and world
// transforms sit in front of that. Comment records are skipped whole, so EMF+ drawing inside
// them is ignored and their EMF fallback records are what is drawn.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "codecs/metafile/Canvas.h"
#include "codecs/metafile/MetafilePlayer.h"
#include "codecs/metafile/RecordView.h"
#include "image/KvImage.h"
#include "image/Limits.h"

namespace metafile {

namespace {

// Plays an enhanced metafile onto an image: the entry point at the end works out the playback
// matrix, sizes the object table, then walks the records and hands each one after the header to
// the player's dispatcher. The dispatcher changes the canvas's device context directly or decodes
// the fields and calls a canvas drawing method, with helpers for polygons, pens, text and bitmaps.
// Drawing state lives in the canvas, so record order matters: an object must be stored before it
// is selected, and text is decoded with the font selected at that moment. Field offsets count from
// the start of the record, type and size words included, so a record's own data begins at 8.
enum EmfRecord : uint32_t {
    kHeader = 1, kPolyBezier = 2, kPolygon = 3, kPolyline = 4, kPolyBezierTo = 5, kPolylineTo = 6,
    kPolyPolyline = 7, kPolyPolygon = 8, kSetWindowExt = 9, kSetWindowOrg = 10, kSetViewportExt = 11,
    kSetViewportOrg = 12, kSetBrushOrg = 13, kEof = 14, kSetPixel = 15, kSetMapMode = 17, kSetBkMode = 18,
    kSetPolyFillMode = 19, kSetRop2 = 20, kSetStretchBltMode = 21, kSetTextAlign = 22, kSetTextColor = 24,
    kSetBkColor = 25, kOffsetClipRgn = 26, kMoveTo = 27, kExcludeClipRect = 29, kIntersectClipRect = 30,
    kScaleViewportExt = 31, kScaleWindowExt = 32, kSaveDc = 33, kRestoreDc = 34, kSetWorldTransform = 35,
    kModifyWorldTransform = 36, kSelectObject = 37, kCreatePen = 38, kCreateBrush = 39, kDeleteObject = 40,
    kAngleArc = 41, kEllipse = 42, kRectangle = 43, kRoundRect = 44, kArc = 45, kChord = 46, kPie = 47,
    kSelectPalette = 48, kCreatePalette = 49, kSetPaletteEntries = 50, kLineTo = 54, kArcTo = 55, kPolyDraw = 56,
    kSetArcDirection = 57, kBeginPath = 59, kEndPath = 60, kCloseFigure = 61, kFillPath = 62,
    kStrokeAndFillPath = 63, kStrokePath = 64, kFlattenPath = 65, kWidenPath = 66, kSelectClipPath = 67,
    kAbortPath = 68, kComment = 70, kFillRgn = 71, kFrameRgn = 72, kInvertRgn = 73, kPaintRgn = 74,
    kExtSelectClipRgn = 75, kBitBlt = 76, kStretchBlt = 77, kSetDiBitsToDevice = 80, kStretchDiBits = 81,
    kCreateFont = 82, kExtTextOutA = 83, kExtTextOutW = 84, kPolyBezier16 = 85, kPolygon16 = 86,
    kPolyline16 = 87, kPolyBezierTo16 = 88, kPolylineTo16 = 89, kPolyPolyline16 = 90, kPolyPolygon16 = 91,
    kPolyDraw16 = 92, kCreateMonoBrush = 93, kCreateDibPatternBrush = 94, kExtCreatePen = 95,
    kSetTextCharExtra = 0x6C,
};

// The top bit of an object index marks a built-in object rather than a slot in the metafile's
// table; 0x80000005 means stock object 5 once the bit is masked off.
constexpr uint32_t kStockObject = 0x80000000u;

// Left, top, right and bottom as signed 32-bit values. They become doubles at once, so later sums
// and differences of edges cannot overflow an int.
Rect RectAt(const RecordView& r, size_t offset)
{
    return Rect{double(r.I32(offset)), double(r.I32(offset + 4)), double(r.I32(offset + 8)), double(r.I32(offset + 12))};
}

Point PointAt(const RecordView& r, size_t offset) { return Point{double(r.I32(offset)), double(r.I32(offset + 4))}; }

// A region's rectangles from RGNDATA: a 32-byte header, then count rectangles.
Region RegionAt(const RecordView& r, size_t offset, uint32_t dataBytes)
{
    Region region;
    // Both subtractions below are unsigned, and this test keeps them from wrapping: the record
    // must hold the 32-byte header and the declared size must cover it. Otherwise the region is
    // returned empty.
    if (!r.Holds(offset, 32) || dataBytes < 32) return region;
    const uint32_t count = r.U32(offset + 8);
    const uint64_t available = std::min<uint64_t>(dataBytes - 32, r.Size() - offset - 32) / 16;
    // The smallest of three numbers wins: the declared count, what the bytes can hold and the
    // limit. With 80 data bytes there is room for (80 - 32) / 16 = 3 rectangles, so a declared
    // count of 1000 still reads 3 and reserves memory for 3.
    const uint64_t used = std::min<uint64_t>({uint64_t{count}, available, limits::kMetafileRegionRects});
    region.rects.reserve(used);
    for (uint64_t i = 0; i < used; ++i) region.rects.push_back(RectAt(r, offset + 32 + 16 * i));
    return region;
}

// A DIB carried by a record: offsets and sizes of the header and of the bits, both inside.
bool DibParts(const RecordView& r, uint32_t infoOffset, uint32_t infoBytes, uint32_t bitsOffset, uint32_t bitsBytes,
              std::span<const uint8_t>& info, std::span<const uint8_t>& bits)
{
    const auto infoBlock = r.Bytes(infoOffset, infoBytes);
    const auto bitsBlock = r.Bytes(bitsOffset, bitsBytes);
    // An empty header block counts as no DIB, but an empty bits block at a valid offset is
    // accepted. The output spans are set only on success, and they point into the record's bytes
    // without copying them.
    if (!infoBlock || !bitsBlock || infoBytes == 0) return false;
    info = *infoBlock;
    bits = *bitsBlock;
    return true;
}

// The record stores the six floats in the order cairo_matrix_init takes them: xx, yx, xy, yy, x0,
// y0. Fields past the record's end read as 0, so a record with none of them gives an all-zero
// matrix, which UsableTransform refuses.
cairo_matrix_t XformAt(const RecordView& r, size_t offset)
{
    cairo_matrix_t m;
    cairo_matrix_init(&m, r.F32(offset), r.F32(offset + 4), r.F32(offset + 8), r.F32(offset + 12), r.F32(offset + 16),
                      r.F32(offset + 20));
    return m;
}

// Keeps NaN, infinite, huge and non-invertible matrices out of the device context, since Cairo
// reports an error for a matrix it cannot invert. A scale of 0.001 on both axes has determinant
// 1e-6 and passes; 1e-7 on both gives 1e-14 and is refused.
bool UsableTransform(const cairo_matrix_t& m)
{
    for (double value : {m.xx, m.yx, m.xy, m.yy, m.x0, m.y0})
        if (!std::isfinite(value) || std::fabs(value) > 1e7) return false;
    const double determinant = m.xx * m.yy - m.xy * m.yx;
    return std::fabs(determinant) > 1e-12;
}

// Holds no drawing state of its own, only a reference to the canvas, which must outlive the
// player.
class EmfPlayer {
public:
    EmfPlayer(Canvas& canvas) : canvas(canvas) {}
    void Play(const RecordView& record, uint32_t type);

private:
    void Poly(const RecordView& r, uint32_t type);
    void PolyPoly(const RecordView& r, uint32_t type);
    void Text(const RecordView& r, bool wide);
    void CreatePen(const RecordView& r, bool extended);
    void Bitmap(const RecordView& r, uint32_t type);
    void SetWindowExtent(double x, double y);

    Canvas& canvas;
    // Scratch buffer shared by the polygon and PolyDraw records so its storage is reused. A failed
    // read leaves the previous record's points in it, so callers must stop when Points returns
    // false.
    std::vector<Point> points;
};

// Expects one of the ten single-polygon types that Play routes here. The point count is at 24 and
// the points follow at 28.
void EmfPlayer::Poly(const RecordView& r, uint32_t type)
{
    const bool sixteen = type >= kPolyBezier16;
    const uint32_t count = r.U32(24);
    if (!r.Points(28, count, sixteen, points)) return;
    // The 16-bit types run in the same order as the 32-bit ones, 83 higher, so one subtraction
    // folds them together: 86 becomes 3 (polygon) and 89 becomes 6 (polyline to). Reordering the
    // enum values would break this.
    switch (sixteen ? type - (kPolyBezier16 - kPolyBezier) : type) {
    case kPolyBezier: canvas.PolyBezier(points, false); break;
    case kPolygon: canvas.Polygon(points); break;
    case kPolyline: canvas.Polyline(points, false); break;
    case kPolyBezierTo: canvas.PolyBezier(points, true); break;
    case kPolylineTo: canvas.Polyline(points, true); break;
    default: break;
    }
}

// The record holds the number of polygons, the total of points, one count per polygon, then all
// points in a single run. With 2 polygons the counts fill 32 to 39 and the points start at 40.
void EmfPlayer::PolyPoly(const RecordView& r, uint32_t type)
{
    const bool sixteen = type == kPolyPolyline16 || type == kPolyPolygon16;
    const uint32_t polygons = r.U32(24), total = r.U32(28);
    // Proves that the record really contains this many counts before the vector below is sized
    // from the number.
    const auto countBytes = r.Bytes(32, polygons, 4);
    if (!countBytes) return;
    std::vector<uint32_t> counts(polygons);
    // Summed in 64 bits because 32 bits could wrap: counts of 0xFFFFFFFF and 2 would add up to 1
    // and pass the test against the total.
    uint64_t sum = 0;
    for (uint32_t i = 0; i < polygons; ++i) {
        counts[i] = LoadLE32(countBytes->data() + 4 * i);
        sum += counts[i];
    }
    // The counts may claim fewer points than the record carries but not more, so walking the
    // points by these counts stays inside the array.
    if (sum > total) return;
    if (!r.Points(32 + 4ull * polygons, total, sixteen, points)) return;
    if (type == kPolyPolygon || type == kPolyPolygon16) canvas.PolyPolygon(points, counts);
    else canvas.PolyPolyline(points, counts);
}

void EmfPlayer::CreatePen(const RecordView& r, bool extended)
{
    const uint32_t index = r.U32(8);
    Pen pen;
    if (extended) {
        pen.style = r.U32(28);
        pen.width = r.U32(32);
        pen.color = r.U32(40);
        // In an extended pen the 0x10000 bit marks a geometric pen; when it is clear the pen is
        // cosmetic.
        pen.cosmetic = (pen.style & 0x10000) == 0;
        // A pen whose brush is null draws nothing, so the line style in the low four bits is
        // replaced by the null style while the other style bits stay. This comes before the dash
        // test, so such a pen reads no dashes.
        if (r.U32(36) == kBrushNull) pen.style = (pen.style & ~0xFu) | kPenNull;
        const uint32_t entries = r.U32(48);
        // A dash list that is over the limit or does not fit in the record is dropped whole, not
        // shortened; the pen is still stored with its user style and no dashes.
        if ((pen.style & 0xF) == kPenUserStyle && entries <= limits::kMetafileDashes) {
            if (const auto dashes = r.Bytes(52, entries, 4))
                for (uint32_t i = 0; i < entries; ++i) pen.userDashes.push_back(LoadLE32(dashes->data() + 4 * i));
        }
        // Cosmetic pens are a pixel wide whatever width they claim.
        if (pen.cosmetic) pen.width = 0;
    } else {
        pen.style = r.U32(12);
        pen.width = r.I32(16);
        pen.color = r.U32(24);
        pen.cosmetic = false;
        if (pen.width < 0) pen.width = 0;
    }
    // A stock index names no slot in the table, so a pen created under one is discarded.
    if (index & kStockObject) return;
    canvas.StoreObject(index, pen);
}

// Decodes the string, turns per-unit spacing into one advance per decoded character and passes
// both to the canvas. The A and W records share this layout and differ only in the size of a code
// unit.
void EmfPlayer::Text(const RecordView& r, bool wide)
{
    const Point reference = PointAt(r, 36);
    const uint32_t chars = r.U32(44), stringOffset = r.U32(48), options = r.U32(52);
    const Rect rectangle = RectAt(r, 56);
    const uint32_t dxOffset = r.U32(72);
    std::vector<char32_t> text;
    // The decoders fill this with the number of code units each character used, which is what ties
    // the spacing array to the characters below.
    std::vector<uint8_t> unitsPerChar;
    const auto stringBytes = r.Bytes(stringOffset, chars, wide ? 2 : 1);
    // A non-empty string that lies outside the record drops the whole record. With zero characters
    // it goes on, so the canvas still gets the options and the rectangle.
    if (chars && !stringBytes) return;
    if (stringBytes) {
        if (wide) text = DecodeUtf16(*stringBytes, unitsPerChar);
        else text = DecodeCodePage(*stringBytes, canvas.State().font.charset, unitsPerChar);
    }
    // One advance per code unit (two per character with ETO_PDY, the second vertical).
    std::vector<double> advances;
    const bool pairs = (options & 0x2000) != 0;
    if (dxOffset) {
        // If the spacing array does not fit in the record, the advances stay empty and the text is
        // still passed on.
        if (const auto dx = r.Bytes(dxOffset, uint64_t{chars} * (pairs ? 2 : 1), 4)) {
            size_t unit = 0;
            for (uint8_t used : unitsPerChar) {
                double advance = 0;
                // Characters made of several units get the sum of their advances: a surrogate pair
                // with 5 and 7 moves on by 12. With pairs only the horizontal value is taken, so
                // unit 3 reads element 6. The test against chars keeps the index inside the array.
                for (uint8_t k = 0; k < used && unit < chars; ++k, ++unit)
                    advance += static_cast<int32_t>(LoadLE32(dx->data() + 4 * (pairs ? 2 * unit : unit)));
                advances.push_back(advance);
            }
        }
    }
    // Either the opaque (2) or the clipped (4) option makes the rectangle count. An empty or
    // inverted rectangle is passed as null.
    const bool hasRectangle = (options & 6) != 0 && rectangle.right > rectangle.left && rectangle.bottom > rectangle.top;
    // Bit 1 of the text alignment asks for drawing at the current position, in which case the
    // record's own reference point is ignored.
    const bool updatePosition = (canvas.State().textAlign & 1) != 0;
    canvas.Text(updatePosition ? canvas.State().position : reference, text, advances, options,
                hasRectangle ? &rectangle : nullptr, updatePosition);
}

// Reads the differing layouts of four bitmap records into one destination, one source and a DIB.
// Each edge is computed in double, so a position near the int limit plus a width cannot overflow.
void EmfPlayer::Bitmap(const RecordView& r, uint32_t type)
{
    std::span<const uint8_t> info, bits;
    switch (type) {
    case kStretchDiBits: {
        const Rect destination{double(r.I32(24)), double(r.I32(28)), double(r.I32(24)) + r.I32(72),
                               double(r.I32(28)) + r.I32(76)};
        const Rect source{double(r.I32(32)), double(r.I32(36)), double(r.I32(32)) + r.I32(40),
                          double(r.I32(36)) + r.I32(44)};
        // Without a usable DIB there is no source, so only the raster operation is applied to the
        // destination.
        if (!DibParts(r, r.U32(48), r.U32(52), r.U32(56), r.U32(60), info, bits)) {
            canvas.PatternBlit(destination, r.U32(68));
            return;
        }
        canvas.DrawDib(info, bits, destination, source, r.U32(68), r.U32(64));
        return;
    }
    case kSetDiBitsToDevice: {
        // This record has a single size, used for both source and destination, so nothing is
        // scaled. It has no raster operation either, hence the constant below, which is plain
        // source copy. Without a DIB there is nothing to copy and the record is skipped.
        const double width = r.I32(40), height = r.I32(44);
        const Rect destination{double(r.I32(24)), double(r.I32(28)), r.I32(24) + width, r.I32(28) + height};
        const Rect source{double(r.I32(32)), double(r.I32(36)), r.I32(32) + width, r.I32(36) + height};
        if (!DibParts(r, r.U32(48), r.U32(52), r.U32(56), r.U32(60), info, bits)) return;
        canvas.DrawDib(info, bits, destination, source, 0x00CC0020, r.U32(64));
        return;
    }
    case kBitBlt:
    case kStretchBlt: {
        const Rect destination{double(r.I32(24)), double(r.I32(28)), double(r.I32(24)) + r.I32(32),
                               double(r.I32(28)) + r.I32(36)};
        const uint32_t rop = r.U32(40);
        // A header size of 0 is the normal form of a blit without a source, such as a pattern
        // fill, and not an error.
        if (r.U32(88) == 0 || !DibParts(r, r.U32(84), r.U32(88), r.U32(92), r.U32(96), info, bits)) {
            canvas.PatternBlit(destination, rop);
            return;
        }
        // Only the stretching record carries a source size of its own, at 100 and 104; the plain
        // blit takes the destination's, so it copies one to one in logical units.
        const double sourceWidth = type == kStretchBlt ? r.I32(100) : r.I32(32);
        const double sourceHeight = type == kStretchBlt ? r.I32(104) : r.I32(36);
        const Rect source{double(r.I32(44)), double(r.I32(48)), r.I32(44) + sourceWidth, r.I32(48) + sourceHeight};
        canvas.DrawDib(info, bits, destination, source, rop, r.U32(80));
        return;
    }
    default: return;
    }
}

void EmfPlayer::Play(const RecordView& r, uint32_t type)
{
    // Fetched afresh for each record. The save and restore cases do not touch this reference after
    // the canvas call, and new code there should not either unless Canvas guarantees that it stays
    // valid.
    DeviceContext& dc = canvas.State();
    switch (type) {
    case kPolyBezier: case kPolygon: case kPolyline: case kPolyBezierTo: case kPolylineTo:
    case kPolyBezier16: case kPolygon16: case kPolyline16: case kPolyBezierTo16: case kPolylineTo16:
        Poly(r, type);
        break;
    case kPolyPolyline: case kPolyPolygon: case kPolyPolyline16: case kPolyPolygon16:
        PolyPoly(r, type);
        break;
    case kPolyDraw:
    case kPolyDraw16: {
        const uint32_t count = r.U32(24);
        const bool sixteen = type == kPolyDraw16;
        if (!r.Points(28, count, sixteen, points)) break;
        // One type byte per point follows the points directly. With 3 points the types start at 28
        // + 12 = 40 for 16-bit coordinates and at 28 + 24 = 52 for 32-bit ones.
        if (const auto types = r.Bytes(28 + uint64_t{count} * (sixteen ? 4 : 8), count)) canvas.PolyDraw(points, *types);
        break;
    }
    case kSetWindowExt: dc.windowExt = Point{double(r.I32(8)), double(r.I32(12))}; break;
    case kSetWindowOrg: dc.windowOrg = Point{double(r.I32(8)), double(r.I32(12))}; break;
    case kSetViewportExt: dc.viewportExt = Point{double(r.I32(8)), double(r.I32(12))}; break;
    case kSetViewportOrg: dc.viewportOrg = Point{double(r.I32(8)), double(r.I32(12))}; break;
    case kScaleViewportExt:
    case kScaleWindowExt: {
        const int32_t xNum = r.I32(8), xDenom = r.I32(12), yNum = r.I32(16), yDenom = r.I32(20);
        // A zero denominator on either axis leaves both axes as they were.
        if (xDenom == 0 || yDenom == 0) break;
        Point& extent = type == kScaleViewportExt ? dc.viewportExt : dc.windowExt;
        // Works in double, so fractions survive: an extent of 100 scaled by 1/3 becomes 33.33 and
        // not 33, and later scalings do not pile up rounding.
        extent.x = extent.x * xNum / xDenom;
        extent.y = extent.y * yNum / yDenom;
        break;
    }
    case kSetBrushOrg: dc.brushOrigin = PointAt(r, 8); break;
    case kSetPixel: canvas.SetPixel(PointAt(r, 8), r.U32(16)); break;
    case kSetMapMode: {
        const uint32_t mode = r.U32(8);
        // An unknown mode is ignored and the current one stays in force.
        if (mode >= kMapText && mode <= kMapAnisotropic) dc.mapMode = mode;
        break;
    }
    case kSetBkMode: dc.backgroundMode = r.U32(8); break;
    case kSetPolyFillMode: dc.fillMode = r.U32(8); break;
    case kSetRop2: dc.rop2 = r.U32(8); break;
    case kSetStretchBltMode: dc.stretchMode = r.U32(8); break;
    case kSetTextAlign: dc.textAlign = r.U32(8); break;
    case kSetTextColor: dc.textColor = r.U32(8); break;
    case kSetBkColor: dc.backgroundColor = r.U32(8); break;
    case kSetTextCharExtra: dc.textSpacing = r.I32(8); break;
    case kMoveTo: canvas.MoveTo(PointAt(r, 8)); break;
    case kLineTo: canvas.LineTo(PointAt(r, 8)); break;
    case kExcludeClipRect: canvas.ExcludeClipRect(RectAt(r, 8)); break;
    case kIntersectClipRect: canvas.IntersectClipRect(RectAt(r, 8)); break;
    case kSaveDc: canvas.Save(); break;
    case kRestoreDc: canvas.Restore(r.I32(8)); break;
    case kSetWorldTransform: {
        const cairo_matrix_t m = XformAt(r, 8);
        if (UsableTransform(m)) dc.world = m;
        break;
    }
    case kModifyWorldTransform: {
        const cairo_matrix_t m = XformAt(r, 8);
        const uint32_t mode = r.U32(32);
        // Mode 1 resets to identity without looking at the matrix in the record, so it must come
        // before the usability test.
        if (mode == 1) {
            cairo_matrix_init_identity(&dc.world);
            break;
        }
        if (!UsableTransform(m)) break;
        // Starting from the current transform means an unknown mode changes nothing.
        cairo_matrix_t result = dc.world;
        if (mode == 2) cairo_matrix_multiply(&result, &m, &dc.world);       // new transform applies first
        else if (mode == 3) cairo_matrix_multiply(&result, &dc.world, &m);
        else if (mode == 4) result = m;
        // Two usable matrices can have an unusable product: scaling by 10000 twice gives 1e8,
        // above the 1e7 bound. The old transform is then kept.
        if (UsableTransform(result)) dc.world = result;
        break;
    }
    case kSelectObject: {
        const uint32_t index = r.U32(8);
        if (index & kStockObject) canvas.SelectStockObject(index & ~kStockObject);
        else canvas.SelectObject(index);
        break;
    }
    case kDeleteObject: canvas.DeleteObject(r.U32(8)); break;
    case kCreatePen: CreatePen(r, false); break;
    case kExtCreatePen: CreatePen(r, true); break;
    case kCreateBrush: {
        Brush brush{r.U32(12), r.U32(16), r.U32(20), nullptr, false};
        // Styles other than solid, null and hatched fall back to solid, in the record's colour;
        // pattern brushes arrive through the two DIB records below.
        if (brush.style != kBrushSolid && brush.style != kBrushNull && brush.style != kBrushHatched) brush.style = kBrushSolid;
        canvas.StoreObject(r.U32(8), brush);
        break;
    }
    case kCreateMonoBrush:
    case kCreateDibPatternBrush: {
        std::span<const uint8_t> info, bits;
        if (!DibParts(r, r.U32(16), r.U32(20), r.U32(24), r.U32(28), info, bits)) break;
        // When the canvas cannot make a brush from the DIB, nothing is stored.
        if (std::optional<Brush> brush = canvas.DibBrush(info, bits, r.U32(12), type == kCreateMonoBrush))
            canvas.StoreObject(r.U32(8), std::move(*brush));
        break;
    }
    case kCreateFont: {
        Font font;
        font.height = r.I32(12);
        font.width = r.I32(16);
        font.escapement = r.I32(20);
        font.weight = r.I32(28);
        font.italic = r.U8(32) != 0;
        font.underline = r.U8(33) != 0;
        font.strikeOut = r.U8(34) != 0;
        font.charset = r.U8(35);
        // The face name is a fixed field of 32 UTF-16 units, cut at the first zero. If the record
        // ends before the whole field, no name is read, but the font is stored all the same.
        if (const auto face = r.Bytes(40, 32, 2)) {
            std::vector<uint8_t> units;
            for (char32_t c : DecodeUtf16(*face, units)) {
                if (c == 0) break;
                // The name is kept in plain ASCII; other characters each become a question mark.
                if (c < 0x80) font.face += static_cast<char>(c);
                else font.face += '?';
            }
        }
        canvas.StoreObject(r.U32(8), font);
        break;
    }
    case kCreatePalette: {
        Palette palette;
        const uint16_t count = r.U16(14);
        if (const auto entries = r.Bytes(16, count, 4))
            for (uint16_t i = 0; i < count; ++i) {
                const uint8_t* e = entries->data() + 4 * i;
                // Each entry is red, green, blue and a flag byte that is dropped. Red goes into
                // the lowest byte, so 10 20 30 in hex becomes 0x302010.
                palette.entries.push_back(Color{e[0]} | Color{e[1]} << 8 | Color{e[2]} << 16);
            }
        canvas.StoreObject(r.U32(8), palette);
        break;
    }
    case kSelectPalette: {
        const uint32_t index = r.U32(8);
        // Stock object 15 is the default palette, the only stock palette there is, so the number
        // under the stock bit is not looked at.
        if (index & kStockObject) canvas.SelectStockObject(15);
        else canvas.SelectPalette(index);
        break;
    }
    case kAngleArc: canvas.AngleArc(PointAt(r, 8), r.U32(16), r.F32(20), r.F32(24)); break;
    case kEllipse: canvas.Ellipse(RectAt(r, 8)); break;
    case kRectangle: canvas.Rectangle(RectAt(r, 8)); break;
    case kRoundRect: canvas.RoundRect(RectAt(r, 8), r.I32(24), r.I32(28)); break;
    case kArc: canvas.Arc(RectAt(r, 8), PointAt(r, 24), PointAt(r, 32), Canvas::ArcKind::kArc); break;
    case kChord: canvas.Arc(RectAt(r, 8), PointAt(r, 24), PointAt(r, 32), Canvas::ArcKind::kChord); break;
    case kPie: canvas.Arc(RectAt(r, 8), PointAt(r, 24), PointAt(r, 32), Canvas::ArcKind::kPie); break;
    case kArcTo: canvas.Arc(RectAt(r, 8), PointAt(r, 24), PointAt(r, 32), Canvas::ArcKind::kArcTo); break;
    // The value 2 means clockwise; anything else sets counter-clockwise.
    case kSetArcDirection: dc.arcClockwise = r.U32(8) == 2; break;
    case kBeginPath: canvas.BeginPath(); break;
    case kEndPath: canvas.EndPath(); break;
    case kCloseFigure: canvas.CloseFigure(); break;
    case kFillPath: canvas.FillPath(); break;
    case kStrokeAndFillPath: canvas.StrokeAndFillPath(); break;
    case kStrokePath: canvas.StrokePath(); break;
    case kAbortPath: canvas.AbortPath(); break;
    case kSelectClipPath: canvas.SelectClipPath(r.U32(8)); break;
    case kFillRgn: {
        const Object* object = canvas.ObjectAt(r.U32(28));
        // The slot may be empty or hold a pen, font or palette; get_if then gives null and the
        // record is skipped.
        const Brush* brush = object ? std::get_if<Brush>(object) : nullptr;
        if (brush) canvas.FillRegion(RegionAt(r, 32, r.U32(24)), *brush, true);
        break;
    }
    case kFrameRgn: {
        const Object* object = canvas.ObjectAt(r.U32(28));
        const Brush* brush = object ? std::get_if<Brush>(object) : nullptr;
        // The region data starts at 40 here, not at 32 as in the fill record, because the frame's
        // width and height sit in between.
        if (brush) canvas.FrameRegion(RegionAt(r, 40, r.U32(24)), *brush, r.I32(32), r.I32(36), true);
        break;
    }
    case kInvertRgn: canvas.InvertRegion(RegionAt(r, 28, r.U32(24)), true); break;
    // This record names no brush, so the currently selected one is used and the region data moves
    // up to 28.
    case kPaintRgn: canvas.FillRegion(RegionAt(r, 28, r.U32(24)), dc.brush, true); break;
    case kExtSelectClipRgn: {
        const uint32_t bytes = r.U32(8);
        const Region region = RegionAt(r, 16, bytes);
        // Zero bytes means no region at all and is passed as null, which differs from a region
        // without rectangles: a size from 1 to 31 gives an empty region but still a non-null
        // pointer.
        canvas.SelectClipRegion(bytes ? &region : nullptr, r.U32(12), true);
        break;
    }
    case kBitBlt: case kStretchBlt: case kSetDiBitsToDevice: case kStretchDiBits:
        Bitmap(r, type);
        break;
    case kExtTextOutA: Text(r, false); break;
    case kExtTextOutW: Text(r, true); break;
    default: break;  // comments (EMF+ among them) and records we do not draw
    }
}

}  // namespace

// Must set the resolution, the playback matrix and the object table before the first record is
// played. The returned note is a string literal, so the caller never frees it.
const char* PlayEnhancedMetafile(const EnhancedPicture& picture, KvImage& image)
{
    Canvas canvas(image);
    // Spans the whole metafile and not just the first record; header fields past its end read as
    // 0.
    const RecordView header(picture.records);
    // Reference device resolution; the micrometre size, when the header has it, is exact.
    // Writers that put the description there instead are caught by comparing the two sizes.
    double millimetresX = picture.deviceMillimeters[0], millimetresY = picture.deviceMillimeters[1];
    // The micrometre fields exist only when the header record is at least 108 bytes long. They
    // replace the millimetres only when both axes agree within 1 mm: 320 mm against 320040 gives
    // 320.04 and is accepted.
    if (header.U32(4) >= 108 && std::fabs(header.I32(100) / 1000.0 - millimetresX) <= 1 &&
        std::fabs(header.I32(104) / 1000.0 - millimetresY) <= 1 && header.I32(100) > 0 && header.I32(104) > 0) {
        millimetresX = header.I32(100) / 1000.0;
        millimetresY = header.I32(104) / 1000.0;
    }
    // Without a physical size 96 dots per inch is assumed, about 3.78 pixels per millimetre. A
    // frame edge at 10000 (100 mm) then lands at pixel 378.
    const double perMillimetreX = millimetresX > 0 ? picture.deviceSize[0] / millimetresX : 96 / 25.4;
    const double perMillimetreY = millimetresY > 0 ? picture.deviceSize[1] / millimetresY : 96 / 25.4;
    canvas.SetDeviceResolution(perMillimetreX, perMillimetreY);

    // The frame in reference-device pixels onto the raster; the bounds when the frame is empty.
    double left = picture.frame[0] * perMillimetreX / 100, top = picture.frame[1] * perMillimetreY / 100;
    double right = picture.frame[2] * perMillimetreX / 100, bottom = picture.frame[3] * perMillimetreY / 100;
    // The comparisons are written negated so that a NaN width or height also falls back to the
    // bounds.
    if (!(right - left > 0.5) || !(bottom - top > 0.5) || !std::isfinite(perMillimetreX) || !std::isfinite(perMillimetreY)) {
        left = header.I32(8);
        top = header.I32(12);
        right = header.I32(16);
        bottom = header.I32(20);
    }
    cairo_matrix_t playback;
    const double width = right - left, height = bottom - top;
    // Scales the frame to the raster, with 1 standing in for an empty axis to avoid dividing by
    // zero. For a frame from 50 to 450 on an 800-pixel raster the scale is 2 and the offset -100,
    // so 50 maps to 0 and 450 to 800.
    cairo_matrix_init(&playback, width != 0 ? image.Width() / width : 1, 0, 0, height != 0 ? image.Height() / height : 1, 0, 0);
    playback.x0 = -left * playback.xx;
    playback.y0 = -top * playback.yy;
    canvas.SetPlayback(playback);
    // The header's 16-bit handle count sizes the table, with at least one slot even when it says
    // 0.
    canvas.ResizeObjects(std::max<uint32_t>(header.U16(56), 1));

    EmfPlayer player(canvas);
    const std::span<const uint8_t> records = picture.records;
    size_t offset = 0;
    uint32_t played = 0;
    const char* note = nullptr;
    // Reaching the end of the data exactly, without an end record, is a normal finish and gives no
    // note.
    while (offset < records.size()) {
        if (records.size() - offset < 8) {
            note = "metafile ends inside a record";
            break;
        }
        const uint32_t type = LoadLE32(records.data() + offset);
        const uint32_t size = LoadLE32(records.data() + offset + 4);
        // The minimum of 8 also guarantees progress, since a size of 0 would repeat the same
        // record for ever. The last test compares with the bytes left rather than adding to the
        // offset, so it cannot overflow.
        if (size < 8 || size % 4 != 0 || size > records.size() - offset) {
            note = "metafile ends inside a record";
            break;
        }
        if (type == kEof) break;
        // The header counts as one record here. Whatever was drawn before the limit is kept.
        if (++played > limits::kMetafileRecords || !canvas.WithinBudget()) {
            note = "metafile drawing stopped at its work limit";
            break;
        }
        // True for records 1, 65, 129 and so on, so a drawing cancelled beforehand stops before
        // anything is played.
        if (played % kRecordsBetweenChecks == 1 && canvas.Cancelled()) {
            note = "drawing cancelled";
            break;
        }
        // The record at offset 0 is the header: its size is checked like the others, but it is not
        // played. Each view covers one record only, so a bad offset inside it cannot reach its
        // neighbours.
        if (offset != 0) player.Play(RecordView(records.subspan(offset, size)), type);
        offset += size;
    }
    // Runs after an early stop too, so a damaged or cancelled metafile goes through the same
    // finishing step as a complete one.
    canvas.Finish(image);
    return note;
}

}  // namespace metafile
