// Windows metafile (16-bit) records, played directly. The window the records set (the
// placeable box until they set one) lands on the whole raster, as an anisotropic picture
// does when it is played into a rectangle; viewport records are therefore moot. Objects take
// the lowest free slot of the table when created, every kind of object alike, so records we
// cannot draw still take their slot and later indices stay right.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "codecs/builtin/DibReader.h"
#include "codecs/metafile/Canvas.h"
#include "codecs/metafile/MetafilePlayer.h"
#include "codecs/metafile/RecordView.h"
#include "image/KvImage.h"
#include "image/Limits.h"

namespace metafile {

namespace {

enum WmfRecord : uint16_t {
    kEof = 0x0000, kSetBkColor = 0x0201, kSetBkMode = 0x0102, kSetMapMode = 0x0103, kSetRop2 = 0x0104,
    kSetPolyFillMode = 0x0106, kSetStretchBltMode = 0x0107, kSetTextCharExtra = 0x0108, kSetTextColor = 0x0209,
    kSetWindowOrg = 0x020B, kSetWindowExt = 0x020C, kOffsetWindowOrg = 0x020F, kScaleWindowExt = 0x0410,
    kLineTo = 0x0213, kMoveTo = 0x0214, kExcludeClipRect = 0x0415, kIntersectClipRect = 0x0416, kArc = 0x0817,
    kEllipse = 0x0418, kPie = 0x081A, kRectangle = 0x041B, kRoundRect = 0x061C, kPatBlt = 0x061D, kSaveDc = 0x001E,
    kSetPixel = 0x041F, kTextOut = 0x0521, kPolygon = 0x0324, kPolyline = 0x0325, kRestoreDc = 0x0127,
    kFillRegion = 0x0228, kFrameRegion = 0x0429, kInvertRegion = 0x012A, kPaintRegion = 0x012B,
    kSelectClipRegion = 0x012C, kSelectObject = 0x012D, kSetTextAlign = 0x012E, kChord = 0x0830,
    kExtTextOut = 0x0A32, kSetDibToDev = 0x0D33, kSelectPalette = 0x0234, kSetPalEntries = 0x0037,
    kPolyPolygon = 0x0538, kBitBlt = 0x0922, kStretchBlt = 0x0B23, kDibBitBlt = 0x0940, kDibStretchBlt = 0x0B41, kDibCreatePatternBrush = 0x0142,
    kStretchDib = 0x0F43, kDeleteObject = 0x01F0, kCreatePalette = 0x00F7, kCreatePatternBrush = 0x01F9,
    kCreatePenIndirect = 0x02FA, kCreateFontIndirect = 0x02FB, kCreateBrushIndirect = 0x02FC,
    kCreateRegion = 0x06FF,
};

// Parameters follow the 6-byte record head; each record's fields are read, in the order the
// record stores them, into a struct named after the record. Fields past the record's end read
// as 0 and arrays are handed out only when the record holds them whole.
class Fields {
public:
    explicit Fields(const RecordView& record) : record(record) {}
    uint16_t U16() { return record.U16(Advance(2)); }
    int16_t I16() { return record.I16(Advance(2)); }
    uint32_t U32() { return record.U32(Advance(4)); }
    uint8_t U8() { return record.U8(Advance(1)); }
    // Everything from here to the record's end.
    std::span<const uint8_t> Rest() const
    {
        if (at >= record.Size()) return {};
        return *record.Bytes(at, record.Size() - at);
    }
    size_t Offset() const { return at; }
    // Words of parameters the record holds.
    size_t Words() const { return record.Size() >= 6 ? (record.Size() - 6) / 2 : 0; }

private:
    size_t Advance(size_t bytes)
    {
        const size_t offset = at;
        at += bytes;
        return offset;
    }

    const RecordView& record;
    size_t at = 6;
};

// A point stored y first, and a rectangle stored bottom, right, top, left, as most records do.
Point ReadYX(Fields& f)
{
    const int16_t y = f.I16(), x = f.I16();
    return Point{double(x), double(y)};
}

Rect ReadBox(Fields& f)
{
    const int16_t bottom = f.I16(), right = f.I16(), top = f.I16(), left = f.I16();
    return Rect{double(left), double(top), double(right), double(bottom)};
}

// A rectangle given by its corner and size.
Rect Extent(int16_t x, int16_t y, int16_t width, int16_t height)
{
    return Rect{double(x), double(y), double(x) + width, double(y) + height};
}

struct ScaleWindowExtRecord {
    int16_t yDenom, yNum, xDenom, xNum;
    static ScaleWindowExtRecord Read(Fields f)
    {
        ScaleWindowExtRecord r{};
        r.yDenom = f.I16();
        r.yNum = f.I16();
        r.xDenom = f.I16();
        r.xNum = f.I16();
        return r;
    }
};

// Arc, Pie and Chord.
struct ArcRecord {
    Point end, start;
    Rect box;
    static ArcRecord Read(Fields f)
    {
        ArcRecord r;
        r.end = ReadYX(f);
        r.start = ReadYX(f);
        r.box = ReadBox(f);
        return r;
    }
};

struct RoundRectRecord {
    int16_t height, width;
    Rect box;
    static RoundRectRecord Read(Fields f)
    {
        RoundRectRecord r{};
        r.height = f.I16();
        r.width = f.I16();
        r.box = ReadBox(f);
        return r;
    }
};

struct PatBltRecord {
    uint32_t rop;
    int16_t height, width, y, x;
    static PatBltRecord Read(Fields f)
    {
        PatBltRecord r{};
        r.rop = f.U32();
        r.height = f.I16();
        r.width = f.I16();
        r.y = f.I16();
        r.x = f.I16();
        return r;
    }
};

struct SetPixelRecord {
    uint32_t color;
    Point point;
    static SetPixelRecord Read(Fields f)
    {
        SetPixelRecord r{};
        r.color = f.U32();
        r.point = ReadYX(f);
        return r;
    }
};

// TextOut: the string padded to a whole word, then the start point.
struct TextOutRecord {
    uint16_t length;
    std::span<const uint8_t> text;
    Point start;
    bool complete;
    static TextOutRecord Read(const RecordView& record)
    {
        Fields f(record);
        TextOutRecord r{};
        r.length = f.U16();
        const size_t textAt = f.Offset();
        const auto text = record.Bytes(textAt, r.length);
        r.complete = text.has_value();
        if (text) r.text = *text;
        Fields after(record);
        after.U16();
        for (size_t i = 0; i < (r.length + 1u) / 2; ++i) after.U16();
        r.start = ReadYX(after);
        return r;
    }
};

// ExtTextOut: the start point, the options, the rectangle (left, top, right, bottom) when the
// options clip or fill, the string padded to a whole word, then optionally an advance per byte.
struct ExtTextOutRecord {
    Point start;
    uint16_t length, options;
    bool hasRectangle;
    Rect rectangle;
    std::span<const uint8_t> text;
    std::span<const uint8_t> advances;  // 16-bit, one per byte of text, when present
    bool complete;
    static ExtTextOutRecord Read(const RecordView& record)
    {
        Fields f(record);
        ExtTextOutRecord r{};
        r.start = ReadYX(f);
        r.length = f.U16();
        r.options = f.U16();
        r.hasRectangle = (r.options & 6) != 0;
        if (r.hasRectangle) {
            const int16_t left = f.I16(), top = f.I16(), right = f.I16(), bottom = f.I16();
            r.rectangle = Rect{double(left), double(top), double(right), double(bottom)};
        }
        const size_t textAt = f.Offset();
        const auto text = record.Bytes(textAt, r.length);
        r.complete = text.has_value();
        if (!text) return r;
        r.text = *text;
        if (const auto dx = record.Bytes(textAt + (r.length + 1u) / 2 * 2, r.length, 2)) r.advances = *dx;
        return r;
    }
};

// Polygon and Polyline: a count, then the points.
struct PolyRecord {
    uint16_t count;
    size_t pointsAt;
    static PolyRecord Read(Fields f)
    {
        PolyRecord r{};
        r.count = f.U16();
        r.pointsAt = f.Offset();
        return r;
    }
};

// PolyPolygon: a count of polygons, the points of each, then all the points.
struct PolyPolygonRecord {
    uint16_t polygons;
    std::vector<uint32_t> counts;
    uint64_t total = 0;
    size_t pointsAt = 0;
    bool complete = false;
    static PolyPolygonRecord Read(Fields f)
    {
        PolyPolygonRecord r;
        r.polygons = f.U16();
        if (f.Words() < 1ull + r.polygons) return r;
        r.counts.resize(r.polygons);
        for (uint16_t i = 0; i < r.polygons; ++i) r.total += r.counts[i] = f.U16();
        r.pointsAt = f.Offset();
        r.complete = true;
        return r;
    }
};

// FillRegion, FrameRegion, InvertRegion and PaintRegion.
struct RegionRecord {
    uint16_t region, brush;
    int16_t height, width;  // FrameRegion's frame
    static RegionRecord Read(Fields f)
    {
        RegionRecord r{};
        r.region = f.U16();
        r.brush = f.U16();
        r.height = f.I16();
        r.width = f.I16();
        return r;
    }
};

// LOGPEN: style, width as a point (only x counts), colour.
struct CreatePenRecord {
    uint16_t style;
    int16_t width;
    uint32_t color;
    static CreatePenRecord Read(Fields f)
    {
        CreatePenRecord r{};
        r.style = f.U16();
        r.width = f.I16();
        f.I16();
        r.color = f.U32();
        return r;
    }
};

// LOGBRUSH: style, colour, hatch.
struct CreateBrushRecord {
    uint16_t style;
    uint32_t color;
    uint16_t hatch;
    static CreateBrushRecord Read(Fields f)
    {
        CreateBrushRecord r{};
        r.style = f.U16();
        r.color = f.U32();
        r.hatch = f.U16();
        return r;
    }
};

// LOGFONT with a face name of up to 32 bytes.
struct CreateFontRecord {
    int16_t height, width, escapement, orientation, weight;
    uint8_t italic, underline, strikeOut, charset;
    std::span<const uint8_t> face;
    static CreateFontRecord Read(Fields f)
    {
        CreateFontRecord r{};
        r.height = f.I16();
        r.width = f.I16();
        r.escapement = f.I16();
        r.orientation = f.I16();
        r.weight = f.I16();
        r.italic = f.U8();
        r.underline = f.U8();
        r.strikeOut = f.U8();
        r.charset = f.U8();
        for (int i = 0; i < 4; ++i) f.U8();  // precisions, quality, pitch and family
        const std::span<const uint8_t> rest = f.Rest();
        r.face = rest.first(std::min<size_t>(rest.size(), 32));
        return r;
    }
};

struct CreatePaletteRecord {
    uint16_t start, count;
    std::span<const uint8_t> entries;
    static CreatePaletteRecord Read(Fields f)
    {
        CreatePaletteRecord r{};
        r.start = f.U16();
        r.count = f.U16();
        r.entries = f.Rest();
        return r;
    }
};

struct DibCreatePatternBrushRecord {
    uint16_t style, usage;
    std::span<const uint8_t> dib;
    static DibCreatePatternBrushRecord Read(Fields f)
    {
        DibCreatePatternBrushRecord r{};
        r.style = f.U16();
        r.usage = f.U16();
        r.dib = f.Rest();
        return r;
    }
};

// The blits. DibBitBlt and DibStretchBlt without a bitmap (a record no longer than their fixed
// fields) keep a reserved word where the bitmap forms have none, and draw with the brush
// alone; BitBlt and StretchBlt have the same fields with a device-dependent bitmap instead.
struct BlitRecord {
    uint32_t rop = 0x00CC0020;
    uint16_t usage = 0;
    Rect source, destination;
    std::span<const uint8_t> dib;
    bool brushOnly = false;  // the form without a bitmap
};

BlitRecord ReadStretchDib(Fields f)
{
    BlitRecord r;
    r.rop = f.U32();
    r.usage = f.U16();
    const int16_t srcHeight = f.I16(), srcWidth = f.I16(), ySrc = f.I16(), xSrc = f.I16();
    const int16_t destHeight = f.I16(), destWidth = f.I16(), yDest = f.I16(), xDest = f.I16();
    r.source = Extent(xSrc, ySrc, srcWidth, srcHeight);
    r.destination = Extent(xDest, yDest, destWidth, destHeight);
    r.dib = f.Rest();
    return r;
}

BlitRecord ReadDibStretchBlt(Fields f, bool withBitmap)
{
    BlitRecord r;
    r.rop = f.U32();
    const int16_t srcHeight = f.I16(), srcWidth = f.I16(), ySrc = f.I16(), xSrc = f.I16();
    if (!withBitmap) f.U16();
    const int16_t destHeight = f.I16(), destWidth = f.I16(), yDest = f.I16(), xDest = f.I16();
    r.source = Extent(xSrc, ySrc, srcWidth, srcHeight);
    r.destination = Extent(xDest, yDest, destWidth, destHeight);
    if (withBitmap) r.dib = f.Rest();
    r.brushOnly = !withBitmap;
    return r;
}

BlitRecord ReadDibBitBlt(Fields f, bool withBitmap)
{
    BlitRecord r;
    r.rop = f.U32();
    const int16_t ySrc = f.I16(), xSrc = f.I16();
    if (!withBitmap) f.U16();
    const int16_t height = f.I16(), width = f.I16(), yDest = f.I16(), xDest = f.I16();
    r.source = Extent(xSrc, ySrc, width, height);
    r.destination = Extent(xDest, yDest, width, height);
    if (withBitmap) r.dib = f.Rest();
    r.brushOnly = !withBitmap;
    return r;
}

BlitRecord ReadSetDibToDev(Fields f)
{
    BlitRecord r;
    r.usage = f.U16();
    f.U16();  // scan count
    f.U16();  // start scan
    const int16_t yDib = f.I16(), xDib = f.I16(), height = f.I16(), width = f.I16(), yDest = f.I16(), xDest = f.I16();
    r.source = Extent(xDib, yDib, width, height);
    r.destination = Extent(xDest, yDest, width, height);
    r.dib = f.Rest();
    return r;
}

// A region object: a 20-byte head (the scan count at word 5), the bounding box (left, top,
// right, bottom), then scans of (count, top, bottom, count / 2 left-right pairs, count).
Region ReadRegion(const RecordView& record)
{
    Fields f(record);
    f.U16();  // next in chain
    f.I16();  // object type
    f.U32();  // object count
    f.I16();  // region size
    const uint16_t scans = f.U16();
    f.I16();  // largest scan
    const int16_t left = f.I16(), top = f.I16(), right = f.I16(), bottom = f.I16();
    Region region;
    const size_t words = f.Words();
    size_t at = 11;  // words read so far
    for (uint16_t s = 0; s < scans && at + 3 <= words && region.rects.size() < limits::kMetafileRegionRects; ++s) {
        const uint16_t count = f.U16();
        const double scanTop = f.I16(), scanBottom = f.I16();
        if (at + 3 + count + 1 > words) break;
        for (uint16_t k = 0; k + 1 < count; k += 2) {
            const int16_t x0 = f.I16(), x1 = f.I16();
            region.rects.push_back(Rect{double(x0), scanTop, double(x1), scanBottom});
        }
        if (count & 1) f.I16();
        f.U16();  // the count again
        at += 3 + count + 1;
    }
    if (region.rects.empty() && scans == 0 && right > left && bottom > top)
        region.rects.push_back(Rect{double(left), double(top), double(right), double(bottom)});
    return region;
}

class WmfPlayer {
public:
    explicit WmfPlayer(Canvas& canvas) : canvas(canvas) {}
    void Play(const RecordView& record, uint16_t function);

private:
    void Create(Object object)
    {
        if (const std::optional<uint32_t> slot = canvas.FreeSlot()) canvas.StoreObject(*slot, std::move(object));
    }
    void Text(Point start, std::span<const uint8_t> bytes, std::span<const uint8_t> dx, uint16_t options,
              const Rect* rectangle);
    void Blit(const BlitRecord& blit, bool deviceBitmap = false);
    // A pattern brush from a packed DIB; nothing when the DIB cannot be read.
    std::optional<Brush> PatternBrush(std::span<const uint8_t> dib, uint16_t usage, bool monochrome);
    const Brush* BrushAt(uint16_t index) const
    {
        const Object* object = canvas.ObjectAt(index);
        return object ? std::get_if<Brush>(object) : nullptr;
    }
    const Region* RegionAt(uint16_t index) const
    {
        const Object* object = canvas.ObjectAt(index);
        return object ? std::get_if<Region>(object) : nullptr;
    }

    Canvas& canvas;
    // Kept between records to reuse its memory. A failed RecordView::Points leaves the previous
    // record's points in it, so it may be used only after that call returns true.
    std::vector<Point> points;
};

void WmfPlayer::Text(Point start, std::span<const uint8_t> bytes, std::span<const uint8_t> dx, uint16_t options,
                     const Rect* rectangle)
{
    std::vector<uint8_t> bytesPerChar;
    const std::vector<char32_t> text = DecodeCodePage(bytes, canvas.State().font.charset, bytesPerChar);
    // One advance per byte; a character of several bytes moves by their sum.
    std::vector<double> advances;
    if (!dx.empty()) {
        size_t unit = 0;
        for (uint8_t used : bytesPerChar) {
            double advance = 0;
            for (uint8_t k = 0; k < used && unit < bytes.size(); ++k, ++unit)
                advance += static_cast<int16_t>(LoadLE16(dx.data() + 2 * unit));
            advances.push_back(advance);
        }
    }
    const bool updatePosition = (canvas.State().textAlign & 1) != 0;
    canvas.Text(updatePosition ? canvas.State().position : start, text, advances, options, rectangle, updatePosition);
}

// A device-dependent bitmap (type, width, height, bytes a row, planes, bits a pixel, then rows
// top first, each a whole number of words) as the packed DIB it stands for. A monochrome one
// is drawn in the text colour (0 bits) and the background colour (1 bits), as the platform
// draws one into a colour picture; deeper ones other than 24-bit took their colours from
// the writer's screen and are not drawn.
std::vector<uint8_t> DibFromDeviceBitmap(std::span<const uint8_t> bitmap, Color text, Color background)
{
    const HeaderFields fields(bitmap);
    if (bitmap.size() < 10) return {};
    const int16_t width = static_cast<int16_t>(fields.U16(2)), height = static_cast<int16_t>(fields.U16(4));
    const uint16_t rowBytes = fields.U16(6);
    const uint8_t planes = fields.U8(8), bitsPixel = fields.U8(9);
    if (width <= 0 || height <= 0 || planes != 1 || (bitsPixel != 1 && bitsPixel != 24)) return {};
    const uint64_t dibRowBytes = DibReader::RowBytes(static_cast<uint32_t>(width), bitsPixel);
    if (rowBytes < (uint64_t{static_cast<uint32_t>(width)} * bitsPixel + 7) / 8) return {};
    // The drawing surface it becomes holds four bytes a pixel: no larger than that may hold.
    if (uint64_t{static_cast<uint32_t>(width)} * static_cast<uint32_t>(height) * 4 > limits::ImageBytes()) return {};
    const uint32_t colors = bitsPixel == 1 ? 2 : 0;
    std::vector<uint8_t> dib(DibReader::kInfoHeaderSize + 4 * colors + dibRowBytes * static_cast<uint32_t>(height), 0);
    BITMAPINFOHEADER header{};
    header.biSize = DibReader::kInfoHeaderSize;
    header.biWidth = width;
    header.biHeight = -height;
    header.biPlanes = 1;
    header.biBitCount = bitsPixel;
    header.biClrUsed = colors;
    DibReader::StoreInfoHeader(header, std::span<uint8_t, DibReader::kInfoHeaderSize>(dib.data(), DibReader::kInfoHeaderSize));
    const Color entries[2] = {text, background};
    for (uint32_t i = 0; i < colors; ++i) {
        uint8_t* entry = dib.data() + DibReader::kInfoHeaderSize + 4 * i;
        entry[0] = static_cast<uint8_t>(entries[i] >> 16);
        entry[1] = static_cast<uint8_t>(entries[i] >> 8);
        entry[2] = static_cast<uint8_t>(entries[i]);
    }
    const size_t copied = std::min<size_t>(rowBytes, static_cast<size_t>(dibRowBytes));
    uint8_t* rows = dib.data() + DibReader::kInfoHeaderSize + 4 * colors;
    for (int16_t y = 0; y < height; ++y) {
        const uint64_t at = 10 + uint64_t{rowBytes} * static_cast<uint16_t>(y);
        if (at + copied > bitmap.size()) break;
        std::memcpy(rows + dibRowBytes * static_cast<uint16_t>(y), bitmap.data() + at, copied);
    }
    return dib;
}

void WmfPlayer::Blit(const BlitRecord& blit, bool deviceBitmap)
{
    if (blit.brushOnly) {
        canvas.PatternBlit(blit.destination, blit.rop);
        return;
    }
    if (deviceBitmap) {
        const DeviceContext& dc = canvas.State();
        const std::vector<uint8_t> dib =
            DibFromDeviceBitmap(blit.dib, canvas.Resolve(dc.textColor), canvas.Resolve(dc.backgroundColor));
        if (dib.empty()) return;
        BlitRecord converted = blit;
        converted.dib = dib;
        Blit(converted, false);
        return;
    }
    const std::optional<DibLayout> layout = DibReader::ParsePacked(blit.dib, blit.usage == 1);
    if (!layout || layout->infoBytes > blit.dib.size()) return;
    const size_t infoBytes = static_cast<size_t>(layout->infoBytes);
    canvas.DrawDib(blit.dib.first(infoBytes), blit.dib.subspan(infoBytes), blit.destination, blit.source, blit.rop,
                   blit.usage);
}

std::optional<Brush> WmfPlayer::PatternBrush(std::span<const uint8_t> dib, uint16_t usage, bool monochrome)
{
    const std::optional<DibLayout> layout = DibReader::ParsePacked(dib, usage == 1);
    if (!layout || layout->infoBytes > dib.size()) return std::nullopt;
    const size_t infoBytes = static_cast<size_t>(layout->infoBytes);
    return canvas.DibBrush(dib.first(infoBytes), dib.subspan(infoBytes), usage, monochrome);
}

void WmfPlayer::Play(const RecordView& record, uint16_t function)
{
    Fields f(record);
    DeviceContext& dc = canvas.State();
    // Blits whose record is no longer than their fixed fields carry no bitmap.
    const bool withBitmap = record.Size() / 2 != static_cast<size_t>((function >> 8) + 3);
    switch (function) {
    case kSetBkColor: dc.backgroundColor = f.U32(); break;
    case kSetBkMode: dc.backgroundMode = f.U16(); break;
    case kSetMapMode: dc.mapMode = f.U16(); break;
    case kSetRop2: dc.rop2 = f.U16(); break;
    case kSetPolyFillMode: dc.fillMode = f.U16(); break;
    case kSetStretchBltMode: dc.stretchMode = f.U16(); break;
    case kSetTextCharExtra: dc.textSpacing = f.I16(); break;
    case kSetTextColor: dc.textColor = f.U32(); break;
    case kSetTextAlign: dc.textAlign = f.U16(); break;
    case kSetWindowOrg: dc.windowOrg = ReadYX(f); break;
    case kSetWindowExt: dc.windowExt = ReadYX(f); break;
    case kOffsetWindowOrg: {
        const Point offset = ReadYX(f);
        dc.windowOrg.x += offset.x;
        dc.windowOrg.y += offset.y;
        break;
    }
    case kScaleWindowExt: {
        const ScaleWindowExtRecord r = ScaleWindowExtRecord::Read(f);
        if (r.xDenom == 0 || r.yDenom == 0) break;
        dc.windowExt.x = dc.windowExt.x * r.xNum / r.xDenom;
        dc.windowExt.y = dc.windowExt.y * r.yNum / r.yDenom;
        break;
    }
    case kLineTo: canvas.LineTo(ReadYX(f)); break;
    case kMoveTo: canvas.MoveTo(ReadYX(f)); break;
    case kExcludeClipRect: canvas.ExcludeClipRect(ReadBox(f)); break;
    case kIntersectClipRect: canvas.IntersectClipRect(ReadBox(f)); break;
    case kArc:
    case kPie:
    case kChord: {
        const ArcRecord r = ArcRecord::Read(f);
        const Canvas::ArcKind kind =
            function == kArc ? Canvas::ArcKind::kArc : function == kPie ? Canvas::ArcKind::kPie : Canvas::ArcKind::kChord;
        canvas.Arc(r.box, r.start, r.end, kind);
        break;
    }
    case kEllipse: canvas.Ellipse(ReadBox(f)); break;
    case kRectangle: canvas.Rectangle(ReadBox(f)); break;
    case kRoundRect: {
        const RoundRectRecord r = RoundRectRecord::Read(f);
        canvas.RoundRect(r.box, r.width, r.height);
        break;
    }
    case kPatBlt: {
        const PatBltRecord r = PatBltRecord::Read(f);
        canvas.PatternBlit(Extent(r.x, r.y, r.width, r.height), r.rop);
        break;
    }
    case kSaveDc: canvas.Save(); break;
    case kRestoreDc: canvas.Restore(f.I16()); break;
    case kSetPixel: {
        const SetPixelRecord r = SetPixelRecord::Read(f);
        canvas.SetPixel(r.point, r.color);
        break;
    }
    case kTextOut: {
        const TextOutRecord r = TextOutRecord::Read(record);
        if (r.complete) Text(r.start, r.text, {}, 0, nullptr);
        break;
    }
    case kExtTextOut: {
        const ExtTextOutRecord r = ExtTextOutRecord::Read(record);
        if (r.complete) Text(r.start, r.text, r.advances, r.options, r.hasRectangle ? &r.rectangle : nullptr);
        break;
    }
    case kPolygon:
    case kPolyline: {
        const PolyRecord r = PolyRecord::Read(f);
        if (!record.Points(r.pointsAt, r.count, true, points)) break;
        if (function == kPolygon) canvas.Polygon(points);
        else canvas.Polyline(points, false);
        break;
    }
    case kPolyPolygon: {
        const PolyPolygonRecord r = PolyPolygonRecord::Read(f);
        if (!r.complete || !record.Points(r.pointsAt, r.total, true, points)) break;
        canvas.PolyPolygon(points, r.counts);
        break;
    }
    case kFillRegion:
    case kPaintRegion:
    case kInvertRegion: {
        const RegionRecord r = RegionRecord::Read(f);
        const Region* region = RegionAt(r.region);
        if (!region) break;
        if (function == kInvertRegion) canvas.InvertRegion(*region, false);
        else if (function == kPaintRegion) canvas.FillRegion(*region, dc.brush, false);
        else if (const Brush* brush = BrushAt(r.brush)) canvas.FillRegion(*region, *brush, false);
        break;
    }
    case kFrameRegion: {
        const RegionRecord r = RegionRecord::Read(f);
        const Region* region = RegionAt(r.region);
        const Brush* brush = BrushAt(r.brush);
        if (region && brush) canvas.FrameRegion(*region, *brush, r.width, r.height, false);
        break;
    }
    case kSelectClipRegion: canvas.SelectClipRegion(RegionAt(f.U16()), 5, false); break;
    case kSelectObject: canvas.SelectObject(f.U16()); break;
    case kSelectPalette: canvas.SelectPalette(f.U16()); break;
    case kDeleteObject: canvas.DeleteObject(f.U16()); break;
    case kCreatePenIndirect: {
        const CreatePenRecord r = CreatePenRecord::Read(f);
        Pen pen;
        pen.style = r.style;
        pen.width = r.width < 0 ? 0 : r.width;
        pen.color = r.color;
        pen.cosmetic = false;
        Create(pen);
        break;
    }
    case kCreateBrushIndirect: {
        const CreateBrushRecord r = CreateBrushRecord::Read(f);
        Brush brush{r.style, r.color, r.hatch, nullptr, false};
        if (brush.style != kBrushSolid && brush.style != kBrushNull && brush.style != kBrushHatched) brush.style = kBrushSolid;
        Create(brush);
        break;
    }
    case kCreatePatternBrush: {
        // A device bitmap's fields (its bits pointer unused), 18 reserved bytes, the rows. A
        // monochrome pattern takes the text and background colours where it is drawn.
        const std::span<const uint8_t> rest = f.Rest();
        std::optional<Brush> brush;
        if (rest.size() >= 32) {
            std::vector<uint8_t> bitmap(rest.begin(), rest.begin() + 10);
            bitmap.insert(bitmap.end(), rest.begin() + 32, rest.end());
            const std::vector<uint8_t> dib = DibFromDeviceBitmap(bitmap, 0x000000, 0xFFFFFF);
            brush = PatternBrush(dib, 0, rest[9] == 1);
        }
        Create(brush ? std::move(*brush) : Brush{kBrushSolid, 0x808080, 0, nullptr, false});
        break;
    }
    case kDibCreatePatternBrush: {
        const DibCreatePatternBrushRecord r = DibCreatePatternBrushRecord::Read(f);
        std::optional<Brush> brush = PatternBrush(r.dib, r.usage, false);
        Create(brush ? std::move(*brush) : Brush{kBrushSolid, 0x808080, 0, nullptr, false});
        break;
    }
    case kCreateFontIndirect: {
        const CreateFontRecord r = CreateFontRecord::Read(f);
        Font font;
        font.height = r.height;
        font.width = r.width;
        font.escapement = r.escapement;
        font.weight = r.weight;
        font.italic = r.italic != 0;
        font.underline = r.underline != 0;
        font.strikeOut = r.strikeOut != 0;
        font.charset = r.charset;
        for (size_t i = 0; i < r.face.size() && r.face[i]; ++i)
            font.face += r.face[i] < 0x80 ? static_cast<char>(r.face[i]) : '?';
        Create(font);
        break;
    }
    case kCreatePalette: {
        const CreatePaletteRecord r = CreatePaletteRecord::Read(f);
        Palette palette;
        for (uint16_t i = 0; i < r.count && 4ull * i + 4 <= r.entries.size(); ++i) {
            const uint8_t* e = r.entries.data() + 4 * i;
            palette.entries.push_back(Color{e[0]} | Color{e[1]} << 8 | Color{e[2]} << 16);
        }
        Create(palette);
        break;
    }
    case kCreateRegion: Create(ReadRegion(record)); break;
    case kStretchDib: Blit(ReadStretchDib(f)); break;
    case kDibStretchBlt: Blit(ReadDibStretchBlt(f, withBitmap)); break;
    case kDibBitBlt: Blit(ReadDibBitBlt(f, withBitmap)); break;
    case kStretchBlt: Blit(ReadDibStretchBlt(f, withBitmap), true); break;
    case kBitBlt: Blit(ReadDibBitBlt(f, withBitmap), true); break;
    case kSetDibToDev: Blit(ReadSetDibToDev(f)); break;
    default: break;
    }
}

}  // namespace

const char* PlayWindowsMetafile(const WindowsPicture& picture, KvImage& image)
{
    Canvas canvas(image);
    canvas.SetWindowFillsRaster(true);
    canvas.State().mapMode = kMapAnisotropic;
    canvas.State().windowOrg = Point{double(picture.left), double(picture.top)};
    canvas.State().windowExt = Point{double(picture.right - picture.left), double(picture.bottom - picture.top)};
    const std::span<const uint8_t> records = picture.records;
    const RecordView header(records);
    canvas.ResizeObjects(header.U16(10));

    WmfPlayer player(canvas);
    // The header gives its own size in words; records follow it.
    size_t offset = std::max<size_t>(18, 2ull * header.U16(2));
    uint32_t played = 0;
    const char* note = nullptr;
    while (offset < records.size()) {
        if (records.size() - offset < 6) {
            note = "metafile ends inside a record";
            break;
        }
        const uint64_t size = 2ull * LoadLE32(records.data() + offset);
        const uint16_t function = LoadLE16(records.data() + offset + 4);
        if (size < 6 || size > records.size() - offset) {
            note = "metafile ends inside a record";
            break;
        }
        if (function == kEof) break;
        if (++played > limits::kMetafileRecords || !canvas.WithinBudget()) {
            note = "metafile drawing stopped at its work limit";
            break;
        }
        if (played % kRecordsBetweenChecks == 1 && canvas.Cancelled()) {
            note = "drawing cancelled";
            break;
        }
        player.Play(RecordView(records.subspan(offset, size)), function);
        offset += size;
    }
    canvas.Finish(image);
    return note;
}

}  // namespace metafile
