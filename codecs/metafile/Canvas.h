// The drawing side of the metafile player: a Cairo image surface of the raster size, the
// device-context state (mapping, colours, modes, selected objects, clipping, the current
// position, the path being recorded) with save and restore, the object table, and the
// drawing operations both record formats share. Coordinates reach it in logical units; it
// owns the mapping from logical units to raster pixels.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

class KvImage;

namespace metafile {

using Color = uint32_t;  // 0x00BBGGRR, or 0x01nnnnnn for an index into the metafile's palette

struct Point {
    double x = 0, y = 0;
};

struct Rect {
    double left = 0, top = 0, right = 0, bottom = 0;
};

// Move-only owners of Cairo objects; states share them through shared_ptr.
struct SurfaceDeleter {
    void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
using SurfaceOwner = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;
struct PathDeleter {
    void operator()(cairo_path_t* path) const { cairo_path_destroy(path); }
};
using PathOwner = std::unique_ptr<cairo_path_t, PathDeleter>;
struct ContextDeleter {
    void operator()(cairo_t* context) const { cairo_destroy(context); }
};
using ContextOwner = std::unique_ptr<cairo_t, ContextDeleter>;

enum PenStyle : uint32_t {
    kPenSolid = 0, kPenDash = 1, kPenDot = 2, kPenDashDot = 3, kPenDashDotDot = 4, kPenNull = 5,
    kPenInsideFrame = 6, kPenUserStyle = 7, kPenAlternate = 8,
};

struct Pen {
    uint32_t style = kPenSolid;  // the whole style word: style, end cap, join, geometric bit
    double width = 0;            // logical units; 0 is one pixel
    Color color = 0;
    bool cosmetic = true;
    std::vector<double> userDashes;
};

enum BrushStyle : uint32_t { kBrushSolid = 0, kBrushNull = 1, kBrushHatched = 2, kBrushPattern = 3 };

struct Brush {
    uint32_t style = kBrushSolid;
    Color color = 0xFFFFFF;
    uint32_t hatch = 0;
    std::shared_ptr<SurfaceOwner> pattern;  // the pattern bitmap, top row first
    // A bitmap pattern without colours of its own: its dark pixels take the text colour and
    // the light ones the background colour (the tile is drawn as a mask of its dark pixels).
    bool monochrome = false;
};

struct Font {
    double height = 0;
    double width = 0;
    double escapement = 0;  // tenths of a degree, counter-clockwise
    int32_t weight = 400;
    bool italic = false, underline = false, strikeOut = false;
    uint8_t charset = 1;
    std::string face;  // UTF-8
};

struct Palette {
    std::vector<Color> entries;
};

// A region as the rectangles it is made of, in the units it was given in.
struct Region {
    std::vector<Rect> rects;
};

using Object = std::variant<Pen, Brush, Font, Palette, Region>;

// One clipping step in raster pixels: the area is intersected with (or, excluding, reduced
// by) a path. An empty list clips nothing.
struct ClipStep {
    std::shared_ptr<PathOwner> path;
    bool exclude = false;
    bool evenOdd = false;
};

enum MapMode : uint32_t {
    kMapText = 1, kMapLoMetric = 2, kMapHiMetric = 3, kMapLoEnglish = 4, kMapHiEnglish = 5, kMapTwips = 6,
    kMapIsotropic = 7, kMapAnisotropic = 8,
};

struct DeviceContext {
    uint32_t mapMode = kMapText;
    Point windowOrg, windowExt{1, 1}, viewportOrg, viewportExt{1, 1};
    cairo_matrix_t world{1, 0, 0, 1, 0, 0};
    uint32_t backgroundMode = 2;  // 1 transparent, 2 opaque
    Color backgroundColor = 0xFFFFFF;
    Color textColor = 0;
    uint32_t textAlign = 0;
    uint32_t fillMode = 1;  // 1 alternate (even-odd), 2 winding
    uint32_t rop2 = 13;     // copy pen
    uint32_t stretchMode = 1;
    double textSpacing = 0;
    Point position;
    Pen pen;
    Brush brush;
    Font font;
    Palette palette;
    bool arcClockwise = false;
    std::vector<ClipStep> clip;
    Point brushOrigin;
};

// Fonts resolved through fontconfig for one player; see CanvasText.cpp.
class FontCache;
std::shared_ptr<FontCache> MakeFontCache();

// Characters of text in a font's code page (ANSI text records), and how many bytes each took
// (the advances of such records come one per byte). Symbol fonts map to Unicode symbols.
std::vector<char32_t> DecodeCodePage(std::span<const uint8_t> bytes, uint8_t charset, std::vector<uint8_t>& bytesPerChar);
// UTF-16 text of the wide records; lone surrogates become U+FFFD.
std::vector<char32_t> DecodeUtf16(std::span<const uint8_t> bytes, std::vector<uint8_t>& unitsPerChar);

class Canvas {
public:
    // Fails (FailCodec) when the surface cannot be made.
    explicit Canvas(KvImage& image);
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;

    // Copies the surface into the image's rows.
    void Finish(KvImage& image);

    // The picture's placement: the reference device space (where the EMF's page lands) onto
    // raster pixels.
    void SetPlayback(const cairo_matrix_t& matrix) { playback = matrix; }
    // WMF: the window maps onto the whole raster whatever the records say about viewports.
    void SetWindowFillsRaster(bool fills) { windowFillsRaster = fills; }
    // The reference device's pixels per millimetre, for the metric and English modes.
    void SetDeviceResolution(double xPerMillimetre, double yPerMillimetre);

    DeviceContext& State() { return state; }
    bool Save();
    // relative < 0 counts back from the top; absolute values count from the bottom (1 = first saved)
    void Restore(int32_t which);

    // Object table: created objects live in slots; a selected object is copied into the state.
    void ResizeObjects(uint32_t count);
    bool StoreObject(uint32_t index, Object object);
    // The lowest free slot (WMF), or nothing when the table is full.
    std::optional<uint32_t> FreeSlot() const;
    void DeleteObject(uint32_t index);
    void SelectObject(uint32_t index);
    void SelectStockObject(uint32_t stock);
    void SelectPalette(uint32_t index);
    const Object* ObjectAt(uint32_t index) const;

    // Colours, palette indices resolved.
    Color Resolve(Color color) const;

    // Drawing in logical units.
    void MoveTo(Point p);
    void LineTo(Point p);
    void Polyline(std::span<const Point> points, bool fromCurrent);
    void Polygon(std::span<const Point> points);
    void PolyPolygon(std::span<const Point> points, std::span<const uint32_t> counts);
    void PolyPolyline(std::span<const Point> points, std::span<const uint32_t> counts);
    void PolyBezier(std::span<const Point> points, bool fromCurrent);
    // PolyDraw: points with their types (move, line, bezier, close figure).
    void PolyDraw(std::span<const Point> points, std::span<const uint8_t> types);
    void Rectangle(Rect r);
    void RoundRect(Rect r, double cornerWidth, double cornerHeight);
    void Ellipse(Rect r);
    enum class ArcKind { kArc, kChord, kPie, kArcTo };
    void Arc(Rect r, Point start, Point end, ArcKind kind);
    void AngleArc(Point center, double radius, double startDegrees, double sweepDegrees);
    void FillRect(Rect r, const Brush& brush);
    void SetPixel(Point p, Color color);
    // Region operations: the region's rectangles in logical units (WMF) or raster-mapped
    // device units (EMF).
    void FillRegion(const Region& region, const Brush& brush, bool deviceUnits);
    void FrameRegion(const Region& region, const Brush& brush, double width, double height, bool deviceUnits);
    void InvertRegion(const Region& region, bool deviceUnits);

    // Paths.
    void BeginPath();
    void EndPath();
    void CloseFigure();
    void AbortPath();
    void FillPath();
    void StrokePath();
    void StrokeAndFillPath();

    // Clipping.
    void IntersectClipRect(Rect r);
    void ExcludeClipRect(Rect r);
    // mode: 1 and, 2 or, 3 xor, 4 diff, 5 copy; an empty region with copy clears the clip.
    void SelectClipRegion(const Region* region, uint32_t mode, bool deviceUnits);
    void SelectClipPath(uint32_t mode);

    // Text. utf32 holds the characters; advances (logical units, one per character) may be
    // empty. flags: ETO_OPAQUE 2, ETO_CLIPPED 4.
    void Text(Point reference, std::span<const char32_t> text, std::span<const double> advances, uint32_t flags,
              const Rect* rectangle, bool updatePosition);

    // Bitmaps: the DIB (BITMAPINFO + bits) drawn from the source rectangle (DIB pixels, top
    // row first) onto the destination (logical units) with a raster operation.
    void DrawDib(std::span<const uint8_t> info, std::span<const uint8_t> bits, Rect destination, Rect source,
                 uint32_t rop, uint32_t usage);
    // A blit without a source: the raster operation with the brush alone.
    void PatternBlit(Rect destination, uint32_t rop);
    // A DIB as a pattern brush; nothing when the bitmap cannot be read. A monochrome one
    // paints its dark pixels in the text colour and its light ones in the background colour.
    std::optional<Brush> DibBrush(std::span<const uint8_t> info, std::span<const uint8_t> bits, uint32_t usage,
                                  bool monochrome = false);

    // Work left in the drawing budget; false once it is spent, and playing should stop.
    bool WithinBudget() const { return budgetLeft > 0; }
    // The image's interrupt was raised (by its setting or by another thread's signal): the
    // drawing is no longer wanted, and playing should stop.
    bool Cancelled() const;

    // Logical to raster.
    cairo_matrix_t Transform() const;
    Point ToRaster(Point p) const;

private:
    bool BeginShape();
    void DrawText(Point reference, std::span<const char32_t> text, std::span<const double> advances,
                  bool updatePosition);
    SurfaceOwner DibSurface(std::span<const uint8_t> info, std::span<const uint8_t> bits, uint32_t usage);
    void MoveToRaster(Point p);
    void LineToRaster(Point p);
    void AddPolyline(std::span<const Point> points, bool close, bool continueFigure);
    void AddBeziers(std::span<const Point> points, bool continueFigure);
    void AddEllipticArc(Rect r, double startAngle, double sweep, bool connect);
    void AddRegionPath(const Region& region, bool deviceUnits);
    void Draw(bool fill, bool stroke);
    void FillCurrent(const Brush& brush);
    void StrokeCurrent(const Pen& pen);
    void OffsetCurrentPath(double dx, double dy);
    bool SetBrushSource(const Brush& brush);
    bool SetDrawColor(Color color);
    double PenPixels(const Pen& pen) const;
    double CurrentExtentsArea();
    bool UseRecordedPath();
    ClipStep RectangleStep(Rect r, bool exclude);
    void ApplyClip();
    void AddClip(ClipStep step);
    void Charge(double pixels);
    double PixelsPerLogical() const;

    const KvImage& target;
    SurfaceOwner surface;
    ContextOwner cairo;
    uint32_t width;
    uint32_t height;
    DeviceContext state;
    std::vector<DeviceContext> saved;
    std::vector<std::optional<Object>> objects;
    cairo_matrix_t playback{1, 0, 0, 1, 0, 0};
    bool windowFillsRaster = false;
    double devicePerMillimetreX = 96 / 25.4;
    double devicePerMillimetreY = 96 / 25.4;
    bool recordingPath = false;
    std::shared_ptr<PathOwner> recordedPath;
    bool clipApplied = false;
    double budgetLeft;
    uint64_t pointsLeft;
    std::shared_ptr<FontCache> fonts;
};

}  // namespace metafile
