// Windows metafile (16-bit) records, played directly. The window the records set (the
// placeable box until they set one) lands on the whole raster, as an anisotropic picture
// does when it is played into a rectangle; viewport records are therefore moot. Objects take
// the lowest free slot of the table when created, every kind of object alike, so records we
// cannot draw still take their slot and later indices stay right.
#include <cmath>

#include "codecs/metafile/Canvas.h"
#include "codecs/metafile/MetafilePlayer.h"
#include "codecs/metafile/RecordView.h"
#include "image/KvImage.h"
#include "image/Limits.h"

namespace metafile {

namespace {

// Walks the records of a 16-bit metafile and turns them into calls on a Canvas.
// PlayWindowsMetafile checks a record's length and hands the record, with its function number, to
// WmfPlayer::Play, which reads the parameter words through Params and then changes the device
// context, updates the object table or draws. Text and Bitmap take over the records whose layout
// varies. Whatever one record leaves for the next lives in the Canvas, so records must be played
// in file order, with Finish after the last.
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
    kPolyPolygon = 0x0538, kDibBitBlt = 0x0940, kDibStretchBlt = 0x0B41, kDibCreatePatternBrush = 0x0142,
    kStretchDib = 0x0F43, kDeleteObject = 0x01F0, kCreatePalette = 0x00F7, kCreatePatternBrush = 0x01F9,
    kCreatePenIndirect = 0x02FA, kCreateFontIndirect = 0x02FB, kCreateBrushIndirect = 0x02FC,
    kCreateRegion = 0x06FF,
};

// Parameters are 16-bit words after the 6-byte record head, many stored last-first.
class Params {
public:
    explicit Params(const RecordView& record) : record(record) {}
    int16_t I(size_t index) const { return record.I16(6 + 2 * index); }
    uint16_t U(size_t index) const { return record.U16(6 + 2 * index); }
    // The index still counts 16-bit words, so the value covers index and index + 1 and the next
    // parameter is at index + 2.
    uint32_t U32(size_t index) const { return record.U32(6 + 2 * index); }
    // Whole parameter words in the record. The size test keeps the unsigned subtraction from
    // wrapping on a record shorter than its head.
    size_t Words() const { return record.Size() >= 6 ? (record.Size() - 6) / 2 : 0; }
    // Left, top, right, bottom stored as bottom, right, top, left from index.
    Rect Box(size_t index) const { return Rect{double(I(index + 3)), double(I(index + 2)), double(I(index + 1)), double(I(index))}; }
    // A point stored y first, as these records do.
    Point YX(size_t index) const { return Point{double(I(index + 1)), double(I(index))}; }
    // The record's bytes from a parameter word to its end, empty when the record stops before that
    // word.
    std::span<const uint8_t> From(size_t index) const
    {
        const size_t offset = 6 + 2 * index;
        // This test is also what makes the dereference below valid: with offset inside the record,
        // Bytes always has a value.
        if (offset >= record.Size()) return {};
        return *record.Bytes(offset, record.Size() - offset);
    }

private:
    // Held by reference, so a Params must not outlive the RecordView it was made from.
    const RecordView& record;
};

// The length of BITMAPINFO (header, masks, colour table) at the start of a packed DIB.
size_t DibInfoBytes(std::span<const uint8_t> dib, uint16_t usage)
{
    // Zero means the header cannot be used, and callers then treat the bitmap as absent. Twelve
    // bytes are enough for the size field and the whole of the shortest header.
    if (dib.size() < 12) return 0;
    const uint32_t headerSize = LoadLE32(dib.data());
    uint32_t bitCount, colors = 0, compression = 0;
    // With usage 1 the table holds 16-bit palette indices instead of colours, hence 2 bytes an
    // entry. Otherwise an entry takes 4 bytes, or 3 after the 12-byte header.
    size_t entryBytes = usage == 1 ? 2 : 4;
    if (headerSize == 12) {
        bitCount = LoadLE16(dib.data() + 10);
        if (usage != 1) entryBytes = 3;
    } else {
        if (headerSize < 40 || dib.size() < 40) return 0;
        bitCount = LoadLE16(dib.data() + 14);
        compression = LoadLE32(dib.data() + 16);
        colors = LoadLE32(dib.data() + 32);
    }
    // A count of zero stands for a full table, and one too large for the depth is cut to it. An
    // 8-bit DIB with a 40-byte header and count 0 thus gives 40 + 256 * 4 = 1064 bytes.
    if (bitCount <= 8 && (colors == 0 || colors > (1u << bitCount))) colors = 1u << bitCount;
    if (bitCount > 8 && colors > 256) return 0;
    // Summed in 64 bits so that a huge header size cannot wrap before the comparison with the
    // bytes at hand.
    uint64_t bytes = headerSize + uint64_t{colors} * entryBytes;
    // Only the 40-byte header is followed by three separate 4-byte masks; longer headers contain
    // them. A 16-bit DIB of this kind without a colour table gives 40 + 12 = 52.
    if (compression == 3 && headerSize == 40) bytes += 12;
    return bytes <= dib.size() ? static_cast<size_t>(bytes) : 0;
}

// A region record: a 20-byte head (with the scan count at word 6), the bounding box, then
// scans of (count, top, bottom, count / 2 left-right pairs, count).
Region RegionFrom(const Params& p)
{
    Region region;
    const size_t words = p.Words();
    const uint16_t scans = p.U(5);
    size_t at = 11;  // after the head and the box
    // The rectangle limit is tested between scans, so the last scan accepted may carry the total
    // past it.
    for (uint16_t s = 0; s < scans && at + 3 <= words && region.rects.size() < (1u << 16); ++s) {
        const uint16_t count = p.U(at);
        const double top = p.I(at + 1), bottom = p.I(at + 2);
        // A scan that does not fit whole, closing count included, ends the reading; the rectangles
        // gathered so far are kept.
        if (at + 3 + count + 1 > words) break;
        // Here count is the number of x coordinates, two to a rectangle; the test on k + 1 leaves
        // out an unpaired last one.
        for (uint16_t k = 0; k + 1 < count; k += 2)
            region.rects.push_back(Rect{double(p.I(at + 3 + k)), top, double(p.I(at + 4 + k)), bottom});
        // Three leading words, the coordinates and the repeated count: a scan with count 2 takes 6
        // words, so after the first one at moves from 11 to 17.
        at += 3 + count + 1;
    }
    // The bounding box stands in only when the record declares no scans. If scans were declared
    // but none could be read, the region stays empty rather than growing to the whole box.
    if (region.rects.empty() && scans == 0) {
        const Rect box{double(p.I(7)), double(p.I(8)), double(p.I(9)), double(p.I(10))};
        if (box.right > box.left && box.bottom > box.top) region.rects.push_back(box);
    }
    return region;
}

class WmfPlayer {
public:
    explicit WmfPlayer(Canvas& canvas) : canvas(canvas) {}
    void Play(const RecordView& record, uint16_t function);

private:
    // When FreeSlot offers nothing the object is dropped. Cases that create objects should come
    // through here even with a substitute, because later records refer to objects by slot number.
    void Create(Object object)
    {
        if (const std::optional<uint32_t> slot = canvas.FreeSlot()) canvas.StoreObject(*slot, std::move(object));
    }
    void Text(const Params& p, bool extended);
    void Bitmap(const Params& p, uint16_t function, size_t recordWords);
    // Null when the slot gives no object or one of another kind, so callers must test the result.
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

// Plain text records put the string before the reference point, extended ones put the point first,
// then options, an optional rectangle, the string and optional advances. Both layouts are reduced
// to the same Canvas::Text call.
void WmfPlayer::Text(const Params& p, bool extended)
{
    Point reference;
    uint16_t count, options = 0;
    Rect rectangle;
    bool hasRectangle = false;
    size_t stringWord;
    if (extended) {
        reference = p.YX(0);
        count = p.U(2);
        options = p.U(3);
        stringWord = 4;
        // Either of these option bits means four rectangle words stand before the string, which
        // moves it from word 4 to word 8.
        if (options & 6) {
            rectangle = Rect{double(p.I(4)), double(p.I(5)), double(p.I(6)), double(p.I(7))};
            hasRectangle = true;
            stringWord = 8;
        }
    } else {
        count = p.U(0);
        stringWord = 1;
        // The point follows the string, padded to whole words: with count 5 the string fills words
        // 1 to 3, so y is word 4 and x is word 5.
        reference = p.YX(1 + (count + 1) / 2);
    }
    const std::span<const uint8_t> rest = p.From(stringWord);
    // A string longer than the record is not drawn at all, not even in part.
    if (count > rest.size()) return;
    std::vector<uint8_t> bytesPerChar;
    const std::vector<char32_t> text = DecodeCodePage(rest.first(count), canvas.State().font.charset, bytesPerChar);
    std::vector<double> advances;
    if (extended) {
        const size_t dxAt = (count + 1) / 2 * 2;  // the string is padded to a whole word
        // Advances are used only if there is one for every byte of the string. With count 5 they
        // begin at byte 6 and need 10 bytes, so rest must have at least 16; otherwise advances
        // stays empty.
        if (rest.size() >= dxAt + 2ull * count) {
            size_t unit = 0;
            // The record has one advance per byte, the canvas gets one per decoded character, so a
            // two-byte character receives the sum of its two values.
            for (uint8_t used : bytesPerChar) {
                double advance = 0;
                for (uint8_t k = 0; k < used && unit < count; ++k, ++unit)
                    advance += static_cast<int16_t>(LoadLE16(rest.data() + dxAt + 2 * unit));
                advances.push_back(advance);
            }
        }
    }
    // With this bit set the text starts at the current position and the point in the record is
    // ignored.
    const bool updatePosition = (canvas.State().textAlign & 1) != 0;
    canvas.Text(updatePosition ? canvas.State().position : reference, text, advances, options,
                hasRectangle ? &rectangle : nullptr, updatePosition);
}

// Reads the four blit layouts into one destination, source, operation and usage. Rectangles come
// as origin and extent, and the sums are made in double, so x 30000 with width 10000 gives 40000
// instead of overflowing 16 bits; a negative extent leaves right below left. The record length in
// words includes the 3-word head: function 0x0B41 has 11 fixed words, so a record of exactly 14
// has no bitmap.
void WmfPlayer::Bitmap(const Params& p, uint16_t function, size_t recordWords)
{
    // Blits whose record is no longer than its fixed fields carry no bitmap.
    const bool withoutBitmap = recordWords == static_cast<size_t>((function >> 8) + 3);
    Rect destination, source;
    uint32_t rop = 0x00CC0020;
    uint16_t usage = 0;
    size_t dibWord;
    switch (function) {
    case kStretchDib:
        rop = p.U32(0);
        usage = p.U(2);
        source = Rect{double(p.I(6)), double(p.I(5)), double(p.I(6)) + p.I(4), double(p.I(5)) + p.I(3)};
        destination = Rect{double(p.I(10)), double(p.I(9)), double(p.I(10)) + p.I(8), double(p.I(9)) + p.I(7)};
        dibWord = 11;
        break;
    case kDibStretchBlt:
        rop = p.U32(0);
        if (withoutBitmap) {
            destination = Rect{double(p.I(9)), double(p.I(8)), double(p.I(9)) + p.I(7), double(p.I(8)) + p.I(6)};
            canvas.PatternBlit(destination, rop);
            return;
        }
        source = Rect{double(p.I(5)), double(p.I(4)), double(p.I(5)) + p.I(3), double(p.I(4)) + p.I(2)};
        destination = Rect{double(p.I(9)), double(p.I(8)), double(p.I(9)) + p.I(7), double(p.I(8)) + p.I(6)};
        dibWord = 10;
        break;
    case kDibBitBlt:
        rop = p.U32(0);
        if (withoutBitmap) {
            destination = Rect{double(p.I(7)), double(p.I(6)), double(p.I(7)) + p.I(5), double(p.I(6)) + p.I(4)};
            canvas.PatternBlit(destination, rop);
            return;
        }
        destination = Rect{double(p.I(6)), double(p.I(5)), double(p.I(6)) + p.I(4), double(p.I(5)) + p.I(3)};
        source = Rect{double(p.I(3)), double(p.I(2)), double(p.I(3)) + p.I(4), double(p.I(2)) + p.I(3)};
        dibWord = 7;
        break;
    // This record has no raster operation, so the default set above stays. One width and height
    // serve both rectangles, so the bitmap is not scaled in logical units.
    case kSetDibToDev:
        usage = p.U(0);
        source = Rect{double(p.I(4)), double(p.I(3)), double(p.I(4)) + p.I(6), double(p.I(3)) + p.I(5)};
        destination = Rect{double(p.I(8)), double(p.I(7)), double(p.I(8)) + p.I(6), double(p.I(7)) + p.I(5)};
        dibWord = 9;
        break;
    default: return;
    }
    const std::span<const uint8_t> dib = p.From(dibWord);
    const size_t infoBytes = DibInfoBytes(dib, usage);
    if (!infoBytes) return;
    // A packed DIB has its pixels straight after the colour table, so infoBytes is also where they
    // begin.
    canvas.DrawDib(dib.first(infoBytes), dib.subspan(infoBytes), destination, source, rop, usage);
}

void WmfPlayer::Play(const RecordView& record, uint16_t function)
{
    const Params p(record);
    DeviceContext& dc = canvas.State();
    switch (function) {
    case kSetBkColor: dc.backgroundColor = p.U32(0); break;
    case kSetBkMode: dc.backgroundMode = p.U(0); break;
    case kSetMapMode: dc.mapMode = p.U(0); break;
    case kSetRop2: dc.rop2 = p.U(0); break;
    case kSetPolyFillMode: dc.fillMode = p.U(0); break;
    case kSetStretchBltMode: dc.stretchMode = p.U(0); break;
    case kSetTextCharExtra: dc.textSpacing = p.I(0); break;
    case kSetTextColor: dc.textColor = p.U32(0); break;
    case kSetTextAlign: dc.textAlign = p.U(0); break;
    case kSetWindowOrg: dc.windowOrg = p.YX(0); break;
    case kSetWindowExt: dc.windowExt = p.YX(0); break;
    case kOffsetWindowOrg: dc.windowOrg.x += p.I(1); dc.windowOrg.y += p.I(0); break;
    case kScaleWindowExt: {
        const int16_t yDenom = p.I(0), yNum = p.I(1), xDenom = p.I(2), xNum = p.I(3);
        // A zero denominator on either axis leaves both extents as they were.
        if (xDenom == 0 || yDenom == 0) break;
        dc.windowExt.x = dc.windowExt.x * xNum / xDenom;
        dc.windowExt.y = dc.windowExt.y * yNum / yDenom;
        break;
    }
    case kLineTo: canvas.LineTo(p.YX(0)); break;
    case kMoveTo: canvas.MoveTo(p.YX(0)); break;
    case kExcludeClipRect: canvas.ExcludeClipRect(p.Box(0)); break;
    case kIntersectClipRect: canvas.IntersectClipRect(p.Box(0)); break;
    // The end point is stored before the start point, so the start is read from word 2 and the end
    // from word 0.
    case kArc: canvas.Arc(p.Box(4), p.YX(2), p.YX(0), Canvas::ArcKind::kArc); break;
    case kPie: canvas.Arc(p.Box(4), p.YX(2), p.YX(0), Canvas::ArcKind::kPie); break;
    case kChord: canvas.Arc(p.Box(4), p.YX(2), p.YX(0), Canvas::ArcKind::kChord); break;
    case kEllipse: canvas.Ellipse(p.Box(0)); break;
    case kRectangle: canvas.Rectangle(p.Box(0)); break;
    case kRoundRect: canvas.RoundRect(p.Box(2), p.I(1), p.I(0)); break;
    case kPatBlt: {
        const Rect r{double(p.I(5)), double(p.I(4)), double(p.I(5)) + p.I(3), double(p.I(4)) + p.I(2)};
        canvas.PatternBlit(r, p.U32(0));
        break;
    }
    case kSaveDc: canvas.Save(); break;
    // Read as signed because RestoreDC takes negative numbers to count back from the latest save.
    case kRestoreDc: canvas.Restore(p.I(0)); break;
    case kSetPixel: canvas.SetPixel(p.YX(2), p.U32(0)); break;
    case kTextOut: Text(p, false); break;
    case kExtTextOut: Text(p, true); break;
    case kPolygon:
    case kPolyline: {
        const uint16_t count = p.U(0);
        // Points begin at byte 8, after the 6-byte head and the count word. A count larger than
        // the record can hold skips the whole figure.
        if (!record.Points(8, count, true, points)) break;
        if (function == kPolygon) canvas.Polygon(points);
        else canvas.Polyline(points, false);
        break;
    }
    case kPolyPolygon: {
        const uint16_t polygons = p.U(0);
        // Words past the end would read as 0 and pass for empty polygons, so a cut-off list of
        // counts is refused first.
        if (p.Words() < 1ull + polygons) break;
        std::vector<uint32_t> counts(polygons);
        uint64_t total = 0;
        for (uint16_t i = 0; i < polygons; ++i) total += counts[i] = p.U(1 + i);
        // The points follow all the counts. Two polygons of 3 and 4 points have their counts in
        // words 1 and 2, and 7 points from byte 12.
        if (!record.Points(8 + 2ull * polygons, total, true, points)) break;
        canvas.PolyPolygon(points, counts);
        break;
    }
    case kFillRegion:
    case kPaintRegion:
    case kInvertRegion: {
        const Region* region = RegionAt(p.U(0));
        if (!region) break;
        if (function == kInvertRegion) canvas.InvertRegion(*region, false);
        else if (function == kPaintRegion) canvas.FillRegion(*region, dc.brush, false);
        else if (const Brush* brush = BrushAt(p.U(1))) canvas.FillRegion(*region, *brush, false);
        break;
    }
    case kFrameRegion: {
        const Region* region = RegionAt(p.U(0));
        const Brush* brush = BrushAt(p.U(1));
        // Height is stored before width, so the two words are swapped for the call.
        if (region && brush) canvas.FrameRegion(*region, *brush, p.I(3), p.I(2), false);
        break;
    }
    case kSelectClipRegion: canvas.SelectClipRegion(RegionAt(p.U(0)), 5, false); break;
    case kSelectObject: canvas.SelectObject(p.U(0)); break;
    case kSelectPalette: canvas.SelectPalette(p.U(0)); break;
    case kDeleteObject: canvas.DeleteObject(p.U(0)); break;
    case kCreatePenIndirect: {
        Pen pen;
        pen.style = p.U(0);
        pen.width = p.I(1);
        // Word 2, the y part of the width, is passed over, which is why the colour starts at word
        // 3.
        pen.color = p.U32(3);
        pen.cosmetic = false;
        if (pen.width < 0) pen.width = 0;
        Create(pen);
        break;
    }
    case kCreateBrushIndirect: {
        Brush brush{p.U(0), p.U32(1), p.U(3), nullptr, false};
        // Styles this record cannot fully describe become solid in the given colour, so the brush
        // can still be selected.
        if (brush.style != kBrushSolid && brush.style != kBrushNull && brush.style != kBrushHatched) brush.style = kBrushSolid;
        Create(brush);
        break;
    }
    // The pattern is not read; a mid-grey brush takes its slot.
    case kCreatePatternBrush: Create(Brush{kBrushSolid, 0x808080, 0, nullptr, false}); break;
    case kDibCreatePatternBrush: {
        const std::span<const uint8_t> dib = p.From(2);
        const size_t infoBytes = DibInfoBytes(dib, p.U(1));
        std::optional<Brush> brush;
        if (infoBytes) brush = canvas.DibBrush(dib.first(infoBytes), dib.subspan(infoBytes), p.U(1));
        // An unreadable bitmap still creates a grey brush, so the slot is taken either way.
        Create(brush ? std::move(*brush) : Brush{kBrushSolid, 0x808080, 0, nullptr, false});
        break;
    }
    case kCreateFontIndirect: {
        Font font;
        font.height = p.I(0);
        font.width = p.I(1);
        font.escapement = p.I(2);
        font.weight = p.I(4);
        const std::span<const uint8_t> bytes = p.From(5);
        if (bytes.size() >= 4) {
            font.italic = bytes[0] != 0;
            font.underline = bytes[1] != 0;
            font.strikeOut = bytes[2] != 0;
            font.charset = bytes[3];
        }
        // The face name starts 8 bytes after word 5 and ends at a zero, at 32 bytes or at the
        // record's end. Bytes outside ASCII become a question mark each.
        for (size_t i = 8; i < bytes.size() && i < 8 + 32 && bytes[i]; ++i)
            font.face += bytes[i] < 0x80 ? static_cast<char>(bytes[i]) : '?';
        Create(font);
        break;
    }
    case kCreatePalette: {
        Palette palette;
        const uint16_t count = p.U(1);
        const std::span<const uint8_t> entries = p.From(2);
        // The declared count is only an upper bound: reading stops at the last whole 4-byte entry.
        // The first byte goes into the low bits of the colour and the fourth is left out.
        for (uint16_t i = 0; i < count && 4ull * i + 4 <= entries.size(); ++i)
            palette.entries.push_back(Color{entries[4 * i]} | Color{entries[4 * i + 1]} << 8 | Color{entries[4 * i + 2]} << 16);
        Create(palette);
        break;
    }
    case kCreateRegion: Create(RegionFrom(p)); break;
    case kStretchDib: case kDibStretchBlt: case kDibBitBlt: case kSetDibToDev:
        Bitmap(p, function, record.Size() / 2);
        break;
    // Functions without a case, kSetPalEntries among them, change nothing. A new case for a record
    // that creates an object has to call Create, or the slots of later objects shift.
    default: break;
    }
}

}  // namespace

const char* PlayWindowsMetafile(const WindowsPicture& picture, KvImage& image)
{
    // The window set here is only the starting state, so it must be in place before the first
    // record is played.
    Canvas canvas(image);
    canvas.SetWindowFillsRaster(true);
    canvas.State().mapMode = kMapAnisotropic;
    canvas.State().windowOrg = Point{double(picture.left), double(picture.top)};
    canvas.State().windowExt = Point{double(picture.right - picture.left), double(picture.bottom - picture.top)};
    const std::span<const uint8_t> records = picture.records;
    const RecordView header(records);
    // The object count in the header fixes the table's size before any record creates an object.
    canvas.ResizeObjects(header.U16(10));

    WmfPlayer player(canvas);
    // The header gives its own size in words; records follow it.
    size_t offset = std::max<size_t>(18, 2ull * header.U16(2));
    uint32_t played = 0;
    const char* note = nullptr;
    // Running out of records without an end record is not an error: the loop ends exactly at the
    // data's end and the note stays null.
    while (offset < records.size()) {
        if (records.size() - offset < 6) {
            note = "metafile ends inside a record";
            break;
        }
        // The length is in words and is doubled in 64 bits so it cannot wrap. A length below the
        // 6-byte head is refused below, which also ensures that offset advances on every pass.
        const uint64_t size = 2ull * LoadLE32(records.data() + offset);
        const uint16_t function = LoadLE16(records.data() + offset + 4);
        if (size < 6 || size > records.size() - offset) {
            note = "metafile ends inside a record";
            break;
        }
        // Tested after the length, so an end record with a bad length still produces the note.
        // Bytes after a good one are ignored.
        if (function == kEof) break;
        if (++played > limits::kMetafileRecords || !canvas.WithinBudget()) {
            note = "metafile drawing stopped at its work limit";
            break;
        }
        player.Play(RecordView(records.subspan(offset, size)), function);
        offset += size;
    }
    // Reached after an early stop as well, so what was drawn up to that point goes through Finish
    // too.
    canvas.Finish(image);
    return note;
}

}  // namespace metafile
