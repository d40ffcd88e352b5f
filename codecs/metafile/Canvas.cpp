// Drawing for the metafile player. Cairo runs with an identity matrix throughout: every point
// is mapped to raster pixels here and clamped, curves are turned into Béziers in logical units
// first, so no hostile extent or transform can put the Cairo context into its sticky error
// state or hand it coordinates its fixed-point arithmetic would wrap.
#include "codecs/metafile/Canvas.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "codecs/common/CodecBoundary.h"
#include "image/KvImage.h"
#include "image/Limits.h"

namespace metafile {

namespace {

// Far enough outside any raster that nothing clamped here is visible, well inside what
// Cairo's 24.8 fixed point holds.
constexpr double kCoordinateLimit = 1 << 21;
constexpr double kPi = 3.14159265358979323846;
// Every drawing operation costs at least this much, so a flood of empty ones still ends.
constexpr double kOperationCost = 64;
// Below this a line leaves no visible trace; Cairo gets no width closer to zero.
constexpr double kThinnestPen = 1.0 / 64;
// Points added to a path between looks at the interrupt.
constexpr size_t kPointsBetweenChecks = 1 << 16;

// Limits one raster coordinate to plus or minus 2,097,152 before Cairo sees it. The first test is
// written as a negation because NaN fails every comparison: it therefore takes the lower limit
// instead of slipping through both tests.
double Clamp(double value)
{
    if (!(value > -kCoordinateLimit)) return -kCoordinateLimit;  // NaN too
    if (value > kCoordinateLimit) return kCoordinateLimit;
    return value;
}

// Colours here hold red in the low byte, then green, then blue. 0x00FF8000 therefore gives red 0,
// green 128/255 and blue 1.
void SetRgb(cairo_t* cairo, Color color)
{
    cairo_set_source_rgb(cairo, (color & 0xFF) / 255.0, ((color >> 8) & 0xFF) / 255.0, ((color >> 16) & 0xFF) / 255.0);
}

// The eight-by-eight hatch patterns: horizontal, vertical, forward diagonal, backward
// diagonal, cross, diagonal cross; one bit a pixel, leftmost pixel in the high bit.
const uint8_t kHatchRows[6][8] = {
    {0x00, 0x00, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00}, {0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08},
    {0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01}, {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80},
    {0x08, 0x08, 0x08, 0x08, 0xFF, 0x08, 0x08, 0x08}, {0x81, 0x42, 0x24, 0x18, 0x18, 0x24, 0x42, 0x81},
};

}  // namespace

Canvas::Canvas(KvImage& image)
    : target(image), width(image.Width()), height(image.Height()), budgetLeft(limits::kMetafileCoverage),
      pointsLeft(limits::kMetafilePoints)
{
    surface.reset(cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(width), static_cast<int>(height)));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) FailCodec("WMF Create failed");
    cairo.reset(cairo_create(surface.get()));
    if (cairo_status(cairo.get()) != CAIRO_STATUS_SUCCESS) FailCodec("WMF Create failed");
    cairo_set_source_rgb(cairo.get(), 1, 1, 1);
    cairo_paint(cairo.get());
    fonts = MakeFontCache();
}

bool Canvas::Cancelled() const { return target.Interrupt() != 0; }

void Canvas::Finish(KvImage& image)
{
    // Pending drawing must be flushed before the pixels are read directly from memory.
    cairo_surface_flush(surface.get());
    const uint8_t* data = cairo_image_surface_get_data(surface.get());
    const int stride = cairo_image_surface_get_stride(surface.get());
    if (!data) return;
    for (uint32_t y = 0; y < height; ++y) {
        const uint32_t* source = reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride);
        // Rows are stored in the opposite order: with a height of 10, Cairo's top row 0 goes to
        // image row 9.
        uint8_t* target = image.RowPointer(height - 1 - y);
        for (uint32_t x = 0; x < width; ++x) {
            const uint32_t pixel = source[x];
            // Cairo keeps an RGB24 pixel as a native 32-bit word with blue in the low byte.
            // Shifting the word, rather than copying its bytes, yields blue, green, red on either
            // byte order.
            target[3 * x] = static_cast<uint8_t>(pixel);
            target[3 * x + 1] = static_cast<uint8_t>(pixel >> 8);
            target[3 * x + 2] = static_cast<uint8_t>(pixel >> 16);
        }
    }
}

// Each axis is checked separately, and a zero, negative or non-finite value leaves that axis as it
// was. Transform multiplies by these numbers in the metric and English mapping modes.
void Canvas::SetDeviceResolution(double xPerMillimetre, double yPerMillimetre)
{
    if (std::isfinite(xPerMillimetre) && xPerMillimetre > 0) devicePerMillimetreX = xPerMillimetre;
    if (std::isfinite(yPerMillimetre) && yPerMillimetre > 0) devicePerMillimetreY = yPerMillimetre;
}

// Pushes a copy of the whole drawing state, including its clip list. At the depth limit nothing is
// pushed and the caller gets false.
bool Canvas::Save()
{
    if (saved.size() >= limits::kMetafileSaveDepth) return false;
    saved.push_back(state);
    return true;
}

void Canvas::Restore(int32_t which)
{
    // A negative number counts back from the newest saved state and a positive one counts from 1
    // at the oldest. With three saved, -1 picks index 2 and 1 picks index 0. Zero, or a number
    // beyond either end, changes nothing.
    const int64_t depth = static_cast<int64_t>(saved.size());
    int64_t keep;  // how many saved states remain after restoring
    if (which < 0) keep = depth + which;
    else keep = int64_t{which} - 1;
    if (keep < 0 || keep >= depth) return;
    state = saved[static_cast<size_t>(keep)];
    // The restored state and those saved after it are dropped, so each can be restored once.
    saved.resize(static_cast<size_t>(keep));
    // The clip list came back with the state, but Cairo's own clip still belongs to the state just
    // left; ApplyClip has to rebuild it before the next drawing.
    clipApplied = false;
}

// ------------------------------------------------------------------ objects

void Canvas::ResizeObjects(uint32_t count)
{
    // Empties the whole table as well as sizing it. The count is capped, so StoreObject can later
    // refuse an index that the requested count would have covered.
    objects.assign(std::min(count, limits::kMetafileObjects), std::nullopt);
}

bool Canvas::StoreObject(uint32_t index, Object object)
{
    if (index >= objects.size()) return false;
    objects[index] = std::move(object);
    return true;
}

// Returns the lowest empty slot, or nothing when the table is full or has no slots.
std::optional<uint32_t> Canvas::FreeSlot() const
{
    for (size_t i = 0; i < objects.size(); ++i)
        if (!objects[i]) return static_cast<uint32_t>(i);
    return std::nullopt;
}

void Canvas::DeleteObject(uint32_t index)
{
    if (index < objects.size()) objects[index].reset();
}

// Null stands for both an index out of range and an empty slot. The pointer leads into the table
// itself, so it must not be kept across a store, a delete or a resize.
const Object* Canvas::ObjectAt(uint32_t index) const
{
    if (index >= objects.size() || !objects[index]) return nullptr;
    return &*objects[index];
}

// The object is copied into the drawing state, so deleting or replacing its slot afterwards leaves
// the selected pen, brush, font or palette as it was. A region has no place of its own in the
// state: it replaces the clip (mode 5), mapped from logical units.
void Canvas::SelectObject(uint32_t index)
{
    const Object* object = ObjectAt(index);
    if (!object) return;
    if (const Pen* pen = std::get_if<Pen>(object)) state.pen = *pen;
    else if (const Brush* brush = std::get_if<Brush>(object)) state.brush = *brush;
    else if (const Font* font = std::get_if<Font>(object)) state.font = *font;
    else if (const Palette* palette = std::get_if<Palette>(object)) state.palette = *palette;
    else if (const Region* region = std::get_if<Region>(object)) SelectClipRegion(region, 5, false);
}

void Canvas::SelectPalette(uint32_t index)
{
    if (const Object* object = ObjectAt(index))
        if (const Palette* palette = std::get_if<Palette>(object)) state.palette = *palette;
}

// Numbers 0 to 4 are solid brushes from white to black, 5 the empty brush, 6 and 7 the white and
// black pens, 8 the empty pen, 15 the default palette, and the rest of 10 to 17 fonts. Other
// numbers leave the state alone.
void Canvas::SelectStockObject(uint32_t stock)
{
    static constexpr Color kGreys[] = {0xFFFFFF, 0xC0C0C0, 0x808080, 0x404040, 0x000000};
    if (stock <= 4) {
        state.brush = Brush{kBrushSolid, kGreys[stock], 0, nullptr, false};
    } else if (stock == 5) {
        state.brush = Brush{kBrushNull, 0, 0, nullptr, false};
    } else if (stock == 6 || stock == 7) {
        state.pen = Pen{};
        state.pen.color = stock == 6 ? 0xFFFFFF : 0;
    } else if (stock == 8) {
        state.pen = Pen{};
        state.pen.style = kPenNull;
    } else if (stock >= 10 && stock <= 17 && stock != 15) {
        state.font = Font{};
        state.font.face = (stock == 10 || stock == 11 || stock == 16) ? "Courier New" : "Arial";
    } else if (stock == 15) {
        state.palette = Palette{};
    }
}

Color Canvas::Resolve(Color color) const
{
    // The high byte says how to read the colour. With 1, the low 16 bits index the selected
    // palette: 0x01000003 means entry 3, or black when the palette is shorter. With another value
    // the high byte is dropped and the rest taken as the colour.
    const uint32_t kind = color >> 24;
    if (kind == 1) {
        const uint32_t index = color & 0xFFFF;
        if (index < state.palette.entries.size()) return state.palette.entries[index] & 0xFFFFFF;
        return 0;
    }
    return color & 0xFFFFFF;
}

// ------------------------------------------------------------------ mapping

cairo_matrix_t Canvas::Transform() const
{
    // Builds the full mapping from logical units to raster pixels out of the current state. It is
    // computed anew on each call, so a change of window, viewport or world transform takes effect
    // with the next point.
    double scaleX = 1, scaleY = 1;
    Point viewportOrg = state.viewportOrg;
    // An extent of zero counts as 1, which keeps the divisions below finite.
    const double windowX = state.windowExt.x != 0 ? state.windowExt.x : 1;
    const double windowY = state.windowExt.y != 0 ? state.windowExt.y : 1;
    if (windowFillsRaster) {
        // The window lands on the whole raster (playback maps nothing further).
        scaleX = width / windowX;
        scaleY = height / windowY;
        viewportOrg = Point{};
        // Isotropic mapping uses the smaller scale on both axes so the picture keeps its
        // proportions, while each axis keeps its own direction. Scales of 2 and -1 become 1 and
        // -1.
        if (state.mapMode == kMapIsotropic) {
            const double scale = std::min(std::fabs(scaleX), std::fabs(scaleY));
            scaleX = std::copysign(scale, scaleX);
            scaleY = std::copysign(scale, scaleY);
        }
    } else {
        switch (state.mapMode) {
        // These five modes first give millimetres per logical unit. One twip, for example, is
        // 1/1440 inch, so 1440 of them make 25.4 mm.
        case kMapLoMetric: scaleX = 0.1; scaleY = 0.1; break;
        case kMapHiMetric: scaleX = 0.01; scaleY = 0.01; break;
        case kMapLoEnglish: scaleX = 0.254; scaleY = 0.254; break;
        case kMapHiEnglish: scaleX = 0.0254; scaleY = 0.0254; break;
        case kMapTwips: scaleX = 25.4 / 1440; scaleY = 25.4 / 1440; break;
        case kMapIsotropic:
        case kMapAnisotropic:
            scaleX = state.viewportExt.x / windowX;
            scaleY = state.viewportExt.y / windowY;
            break;
        // Remaining modes keep a scale of 1, one logical unit to one device pixel.
        default: break;
        }
        if (state.mapMode >= kMapLoMetric && state.mapMode <= kMapTwips) {
            // Millimetres to device pixels; y grows upwards in these modes.
            scaleX *= devicePerMillimetreX;
            scaleY *= -devicePerMillimetreY;
        } else if (state.mapMode == kMapIsotropic) {
            const double scale = std::min(std::fabs(scaleX), std::fabs(scaleY));
            scaleX = std::copysign(scale, scaleX);
            scaleY = std::copysign(scale, scaleY);
        }
    }
    cairo_matrix_t page;
    // The translation makes the window origin land on the viewport origin. With a scale of 2, a
    // window origin of 100 and a viewport origin of 10 it is 10 - 200 = -190, and logical 100 maps
    // to 200 - 190 = 10.
    cairo_matrix_init(&page, scaleX, 0, 0, scaleY, viewportOrg.x - state.windowOrg.x * scaleX,
                      viewportOrg.y - state.windowOrg.y * scaleY);
    cairo_matrix_t pageOnRaster, full;
    // Cairo's multiply applies its second argument first and its third afterwards. A point thus
    // passes through the world transform, then the page mapping, then playback; swapping the
    // arguments would change the result.
    cairo_matrix_multiply(&pageOnRaster, &page, &playback);
    cairo_matrix_multiply(&full, &state.world, &pageOnRaster);
    return full;
}

// Maps one point and clamps each axis separately. Each call builds the matrix again, which is why
// AddPolyline does the same work with a single matrix for its whole list.
Point Canvas::ToRaster(Point p) const
{
    const cairo_matrix_t m = Transform();
    double x = p.x, y = p.y;
    cairo_matrix_transform_point(&m, &x, &y);
    return Point{Clamp(x), Clamp(y)};
}

double Canvas::PixelsPerLogical() const
{
    const cairo_matrix_t m = Transform();
    // The root of the determinant is the geometric mean of the two scales: 4 across and 1 down
    // give 2. A mapping that overflows gives 0, which PenPixels raises to its thinnest width.
    const double determinant = std::fabs(m.xx * m.yy - m.xy * m.yx);
    return std::isfinite(determinant) ? std::sqrt(determinant) : 0;
}

// ------------------------------------------------------------------ drawing core

void Canvas::Charge(double pixels)
{
    // The fixed part is charged even when the area is zero. The work is charged once a shape has
    // been let through by BeginShape, so the shape that uses up the budget is still drawn.
    budgetLeft -= kOperationCost + std::max(0.0, pixels);
}

void Canvas::ApplyClip()
{
    // Cairo's clip is rebuilt only after the clip list or the state has changed. Rebuilding uses
    // the context's current path, so it has to happen before a shape's points are added;
    // BeginShape keeps that order.
    if (clipApplied) return;
    cairo_t* c = cairo.get();
    cairo_reset_clip(c);
    cairo_new_path(c);
    for (const ClipStep& step : state.clip) {
        if (!step.path || !*step.path) continue;
        // To exclude an area, a rectangle covering the whole coordinate range is added and the
        // even-odd rule set. A point inside an excluded rectangle then lies in two outlines and
        // falls out of the clip, while a point outside it lies in one and stays.
        if (step.exclude) {
            cairo_set_fill_rule(c, CAIRO_FILL_RULE_EVEN_ODD);
            cairo_rectangle(c, -kCoordinateLimit, -kCoordinateLimit, 2 * kCoordinateLimit, 2 * kCoordinateLimit);
        } else {
            cairo_set_fill_rule(c, step.evenOdd ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING);
        }
        cairo_append_path(c, step.path->get());
        // Each call intersects with the clip so far and clears the path, leaving it empty for the
        // next step.
        cairo_clip(c);
    }
    clipApplied = true;
}

void Canvas::AddClip(ClipStep step)
{
    state.clip.push_back(std::move(step));
    // A long list of steps costs every later operation; the oldest ones are kept, as the
    // clip can only shrink with each intersection anyway.
    if (state.clip.size() > limits::kMetafileClipSteps)
        state.clip.erase(state.clip.begin() + limits::kMetafileClipSteps / 2, state.clip.end() - limits::kMetafileClipSteps / 2);
    clipApplied = false;
}

// Gate for the shape methods, which must stop when it returns false. While a path is being
// recorded it lets the shape through without touching Cairo's path, so figures accumulate.
// Otherwise it brings the clip up to date and starts an empty path.
bool Canvas::BeginShape()
{
    if (recordingPath) return true;
    if (!WithinBudget() || state.rop2 == 11) return false;  // R2_NOP draws nothing
    ApplyClip();
    cairo_new_path(cairo.get());
    return true;
}

void Canvas::MoveToRaster(Point p) { cairo_move_to(cairo.get(), p.x, p.y); }

void Canvas::LineToRaster(Point p)
{
    // Without a current point the line has nowhere to start, so the point opens a new figure
    // instead.
    if (cairo_has_current_point(cairo.get())) cairo_line_to(cairo.get(), p.x, p.y);
    else cairo_move_to(cairo.get(), p.x, p.y);
}

// Cairo's operator and colour for the common ROP2 modes; false when the mode draws nothing.
bool Canvas::SetDrawColor(Color color)
{
    // Sets both operator and source, starting from the plain operator so that a mode left by an
    // earlier drawing does not carry over. The caller must skip its fill or stroke when the result
    // is false.
    cairo_t* c = cairo.get();
    cairo_set_operator(c, CAIRO_OPERATOR_OVER);
    switch (state.rop2) {
    case 1: SetRgb(c, 0); return true;            // black
    case 16: SetRgb(c, 0xFFFFFF); return true;    // white
    case 11: return false;                        // nothing
    case 6:                                       // invert the destination
    case 10:
        // The difference from white is the inverse: a channel of 0x30 becomes 0xFF - 0x30 = 0xCF.
        // Both modes therefore ignore the colour passed in.
        cairo_set_operator(c, CAIRO_OPERATOR_DIFFERENCE);
        SetRgb(c, 0xFFFFFF);
        return true;
    case 7:                                       // xor with the pen
        // Difference stands in for a bitwise xor. The two agree wherever the source or the
        // destination channel is 0 or 255, and differ for some values in between.
        cairo_set_operator(c, CAIRO_OPERATOR_DIFFERENCE);
        SetRgb(c, Resolve(color));
        return true;
    // With source channels of 0 and 255 these two match the bitwise results: multiplying by 255
    // keeps the destination and by 0 clears it; the lighter of two values keeps it for 0 and gives
    // 255 for 255.
    case 9: cairo_set_operator(c, CAIRO_OPERATOR_MULTIPLY); break;   // and
    case 15: cairo_set_operator(c, CAIRO_OPERATOR_LIGHTEN); break;   // or
    default: break;
    }
    SetRgb(c, Resolve(color));
    return true;
}

// Makes the brush Cairo's source, and returns false when there is nothing to paint with. Solid
// brushes go through SetDrawColor and follow the ROP2 mode; hatches and pattern bitmaps are laid
// over the destination whatever that mode is.
bool Canvas::SetBrushSource(const Brush& brush)
{
    cairo_t* c = cairo.get();
    if (brush.style == kBrushNull) return false;
    if (brush.style == kBrushSolid) return SetDrawColor(brush.color);
    cairo_set_operator(c, CAIRO_OPERATOR_OVER);
    if (brush.style == kBrushHatched) {
        // A hatch number past the table is drawn as its last pattern, the diagonal cross, which
        // keeps the index in range.
        const uint32_t hatch = std::min<uint32_t>(brush.hatch, 5);
        SurfaceOwner tile(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 8, 8));
        if (cairo_surface_status(tile.get()) != CAIRO_STATUS_SUCCESS) return false;
        cairo_surface_flush(tile.get());
        uint8_t* data = cairo_image_surface_get_data(tile.get());
        const int stride = cairo_image_surface_get_stride(tile.get());
        const Color line = Resolve(brush.color);
        const Color back = Resolve(state.backgroundColor);
        const bool opaque = state.backgroundMode == 2;
        for (int y = 0; y < 8; ++y) {
            uint32_t* row = reinterpret_cast<uint32_t*>(data + y * stride);
            for (int x = 0; x < 8; ++x) {
                // The leftmost pixel is the high bit: x = 0 reads bit 7 and x = 7 reads bit 0.
                const bool set = (kHatchRows[hatch][y] >> (7 - x)) & 1;
                const Color color = set ? line : back;
                // Cairo's pixel word has red above green above blue, the reverse of a Color, so
                // the outer bytes swap: 0x0000FF, red, becomes 0xFF0000.
                const uint32_t rgb = ((color & 0xFF) << 16) | (color & 0xFF00) | ((color >> 16) & 0xFF);
                // Gaps are transparent unless the background mode is opaque. Cairo expects
                // premultiplied colour, and the two cases used here, full alpha or a word of zero,
                // need no multiplication.
                row[x] = set || opaque ? 0xFF000000u | rgb : 0;
            }
        }
        // Cairo has to be told that the pixels were written behind its back before it uses the
        // tile.
        cairo_surface_mark_dirty(tile.get());
        cairo_pattern_t* pattern = cairo_pattern_create_for_surface(tile.get());
        cairo_pattern_set_extend(pattern, CAIRO_EXTEND_REPEAT);
        cairo_pattern_set_filter(pattern, CAIRO_FILTER_NEAREST);
        cairo_set_source(c, pattern);
        // This gives up only our own reference. The context holds the pattern and the pattern
        // holds the tile, so both outlive this function for as long as they are the source.
        cairo_pattern_destroy(pattern);
        return true;
    }
    if (brush.pattern && *brush.pattern) {
        cairo_surface_t* tile = brush.pattern->get();
        cairo_pattern_t* pattern = cairo_pattern_create_for_surface(tile);
        cairo_pattern_set_extend(pattern, CAIRO_EXTEND_REPEAT);
        cairo_pattern_set_filter(pattern, CAIRO_FILTER_NEAREST);
        cairo_set_source(c, pattern);
        cairo_pattern_destroy(pattern);
        return true;
    }
    // A pattern brush without a bitmap is painted in its plain colour.
    return SetDrawColor(brush.color);
}

// Estimates the cost of the current path as the part of its bounding box that lies on the raster.
// On a raster 80 wide and at least 20 high, a path from x = -50 to 100 and y = 0 to 20 counts 80 *
// 20 = 1600. A path wholly outside counts 0.
double Canvas::CurrentExtentsArea()
{
    double x1, y1, x2, y2;
    cairo_path_extents(cairo.get(), &x1, &y1, &x2, &y2);
    x1 = std::max(x1, 0.0);
    y1 = std::max(y1, 0.0);
    x2 = std::min(x2, static_cast<double>(width));
    y2 = std::min(y2, static_cast<double>(height));
    return (x2 > x1 && y2 > y1) ? (x2 - x1) * (y2 - y1) : 0;
}

// Fills the current path and leaves it in place, because Draw may stroke the same path next. The
// caller clears it.
void Canvas::FillCurrent(const Brush& brush)
{
    cairo_t* c = cairo.get();
    if (brush.style == kBrushNull) return;
    // The rule has to be set before the monochrome branch too, as clipping to the path obeys it as
    // well.
    cairo_set_fill_rule(c, state.fillMode == 2 ? CAIRO_FILL_RULE_WINDING : CAIRO_FILL_RULE_EVEN_ODD);
    Charge(CurrentExtentsArea());
    // A monochrome pattern takes its colours from the state at the time of drawing: the background
    // colour covers the shape, then the text colour is painted through the pattern as a mask.
    if (brush.style == kBrushPattern && brush.monochrome) {
        // The clip to the shape is undone by the matching restore. Cairo does not save the path
        // with the rest of its state, so the path survives both calls.
        cairo_save(c);
        cairo_clip_preserve(c);
        SetRgb(c, Resolve(state.backgroundColor));
        cairo_paint(c);
        SetRgb(c, Resolve(state.textColor));
        cairo_pattern_t* pattern = cairo_pattern_create_for_surface(brush.pattern->get());
        cairo_pattern_set_extend(pattern, CAIRO_EXTEND_REPEAT);
        cairo_pattern_set_filter(pattern, CAIRO_FILTER_NEAREST);
        cairo_mask(c, pattern);
        cairo_pattern_destroy(pattern);
        cairo_restore(c);
        return;
    }
    if (!SetBrushSource(brush)) return;
    cairo_fill_preserve(c);
}

// A pen of width 0 (and a cosmetic pen) is one pixel wide whatever the mapping; a geometric
// pen keeps its mapped width, so one narrower than a pixel comes out as a faint line, its
// coverage, as anti-aliased players show it.
double Canvas::PenPixels(const Pen& pen) const
{
    // The thin case is decided before any scaling. Otherwise, a width of 3 at a scale of 0.1 gives
    // 0.3 pixels, and anything under 1/64 is raised to that.
    if (pen.cosmetic || pen.width <= 0) return 1;
    return std::max(kThinnestPen, pen.width * PixelsPerLogical());
}

// Shifts the current path by editing a copy and putting it in place of the original. If the copy
// fails, the path stays where it was.
void Canvas::OffsetCurrentPath(double dx, double dy)
{
    cairo_t* c = cairo.get();
    PathOwner path(cairo_copy_path(c));
    if (!path || path->status != CAIRO_STATUS_SUCCESS) return;
    // Each element is a header followed by its points, and the header's length counts itself. A
    // curve has length 4 and three points to move; a close has length 1 and none.
    for (int i = 0; i < path->num_data; i += path->data[i].header.length)
        for (int k = 1; k < path->data[i].header.length; ++k) {
            path->data[i + k].point.x += dx;
            path->data[i + k].point.y += dy;
        }
    cairo_new_path(c);
    cairo_append_path(c, path.get());
}

void Canvas::StrokeCurrent(const Pen& pen)
{
    cairo_t* c = cairo.get();
    // The style word packs several fields: the dash style in the low four bits, the cap in 0xF00,
    // the join in 0xF000 and the geometric flag in 0x10000.
    const uint32_t style = pen.style & 0xF;
    if (style == kPenNull) return;
    const double lineWidth = std::min(PenPixels(pen), kCoordinateLimit);
    // The cost is an estimate: an eighth of the bounding box plus the square of the line width, so
    // a very wide pen on a tiny path is still paid for.
    Charge(CurrentExtentsArea() / 8 + lineWidth * lineWidth);
    if (!SetDrawColor(pen.color)) return;
    cairo_set_line_width(c, lineWidth);
    const bool geometric = (pen.style & 0x10000) != 0;
    // A line one pixel wide (or less) is drawn the way the platform draws its thin lines:
    // through the pixels its coordinates name, so the path moves to their centres, and from
    // its first point up to its last, without caps.
    const bool thin = lineWidth <= 1;
    // This moves the path itself, so a fill of the same shape has to come first, as it does in
    // Draw.
    if (thin) OffsetCurrentPath(0.5, 0.5);
    switch (thin ? 0x200 : pen.style & 0xF00) {
    case 0x100: cairo_set_line_cap(c, CAIRO_LINE_CAP_SQUARE); break;
    case 0x200: cairo_set_line_cap(c, CAIRO_LINE_CAP_BUTT); break;
    default: cairo_set_line_cap(c, CAIRO_LINE_CAP_ROUND); break;
    }
    switch (pen.style & 0xF000) {
    case 0x1000: cairo_set_line_join(c, CAIRO_LINE_JOIN_BEVEL); break;
    case 0x2000: cairo_set_line_join(c, CAIRO_LINE_JOIN_MITER); break;
    default: cairo_set_line_join(c, CAIRO_LINE_JOIN_ROUND); break;
    }
    cairo_set_miter_limit(c, 10);
    // Styled pens draw their dashes only when they come out a pixel wide; wider ones draw
    // solid, geometric and user-styled ones included, as the platform's player does.
    std::vector<double> dashes;
    if (lineWidth <= 1.5) {
        switch (style) {
        case kPenDash: dashes = {18, 6}; break;
        case kPenDot: dashes = {3, 3}; break;
        case kPenDashDot: dashes = {9, 6, 3, 6}; break;
        case kPenDashDotDot: dashes = {9, 3, 3, 3, 3, 3}; break;
        case kPenAlternate: dashes = {1, 1}; break;
        case kPenUserStyle:
            // A geometric pen gives its dashes in logical units, so they are scaled to pixels; a
            // length of 10 at a scale of 0.5 becomes 5. The lower bound matters because Cairo goes
            // into its error state on negative dashes or a list of zeros.
            for (double dash : pen.userDashes) dashes.push_back(std::clamp(dash * (geometric ? PixelsPerLogical() : 1), 0.5, 4096.0));
            break;
        default: break;
        }
    }
    // Round caps extend past both ends of each dash and would eat into the gaps.
    if (cairo_get_line_cap(c) == CAIRO_LINE_CAP_ROUND && !dashes.empty()) cairo_set_line_cap(c, CAIRO_LINE_CAP_BUTT);
    cairo_set_dash(c, dashes.empty() ? nullptr : dashes.data(), static_cast<int>(dashes.size()), 0);
    cairo_stroke_preserve(c);
    // The dash pattern stays in the context until changed, so it is cleared for later strokes.
    cairo_set_dash(c, nullptr, 0, 0);
}

void Canvas::Draw(bool fill, bool stroke)
{
    if (recordingPath) return;
    // A huge shape's fill is one long step that cannot be stopped once begun.
    if (Cancelled()) {
        cairo_new_path(cairo.get());
        return;
    }
    if (fill) FillCurrent(state.brush);
    if (stroke) StrokeCurrent(state.pen);
    cairo_new_path(cairo.get());
}

void Canvas::AddPolyline(std::span<const Point> points, bool close, bool continueFigure)
{
    if (points.empty()) return;
    pointsLeft -= std::min<uint64_t>(pointsLeft, points.size());
    if (pointsLeft == 0) budgetLeft = 0;
    const cairo_matrix_t m = Transform();
    bool first = true;
    size_t added = 0;
    for (const Point& p : points) {
        // A figure of millions of points takes a while to build; a cancelled drawing needs none.
        if (++added % kPointsBetweenChecks == 0 && Cancelled()) return;
        double x = p.x, y = p.y;
        cairo_matrix_transform_point(&m, &x, &y);
        const Point raster{Clamp(x), Clamp(y)};
        if (first && !continueFigure) MoveToRaster(raster);
        else LineToRaster(raster);
        first = false;
    }
    if (close) cairo_close_path(cairo.get());
}

// Adds curves of two control points and an end point each. When continuing without a current
// point, the curves start at the state's position. One or two points left after the last full
// group are ignored: eight points with a start use 1 + 6 and drop one.
void Canvas::AddBeziers(std::span<const Point> points, bool continueFigure)
{
    // points: a start point (unless continuing) then groups of three
    if (points.empty()) return;
    pointsLeft -= std::min<uint64_t>(pointsLeft, points.size());
    if (pointsLeft == 0) budgetLeft = 0;
    size_t i = 0;
    if (!continueFigure) {
        MoveToRaster(ToRaster(points[0]));
        i = 1;
    } else if (!cairo_has_current_point(cairo.get())) {
        MoveToRaster(ToRaster(state.position));
    }
    for (; i + 3 <= points.size(); i += 3) {
        const Point a = ToRaster(points[i]), b = ToRaster(points[i + 1]), e = ToRaster(points[i + 2]);
        cairo_curve_to(cairo.get(), a.x, a.y, b.x, b.y, e.x, e.y);
    }
}

// An elliptical arc of the ellipse inscribed in r, from angle a0 sweeping by sweep (radians,
// in logical space, y as the logical axis runs), as Béziers of at most a quarter turn.
void Canvas::AddEllipticArc(Rect r, double a0, double sweep, bool connect)
{
    const double cx = (r.left + r.right) / 2, cy = (r.top + r.bottom) / 2;
    const double rx = (r.right - r.left) / 2, ry = (r.bottom - r.top) / 2;
    // Subtracting the tiny amount keeps rounding from adding a segment: a full turn comes to 4
    // quarter turns, not 5. A sweep of zero still gets one segment.
    const int segments = std::max(1, static_cast<int>(std::ceil(std::fabs(sweep) / (kPi / 2) - 1e-9)));
    const double step = sweep / segments;
    // The standard handle length for approximating an arc by a Bézier; for a quarter turn it is
    // about 0.5523 of the radius. It takes the sign of the step, so arcs in the negative direction
    // need no separate case.
    const double k = 4.0 / 3.0 * std::tan(step / 4);
    double angle = a0;
    Point start{cx + rx * std::cos(angle), cy + ry * std::sin(angle)};
    if (connect) LineToRaster(ToRaster(start));
    else MoveToRaster(ToRaster(start));
    // Eight quarter turns are two full turns, the widest sweep AngleArc lets through.
    for (int s = 0; s < segments && s < 8; ++s) {
        const double next = angle + step;
        const Point p1{cx + rx * (std::cos(angle) - k * std::sin(angle)), cy + ry * (std::sin(angle) + k * std::cos(angle))};
        const Point p2{cx + rx * (std::cos(next) + k * std::sin(next)), cy + ry * (std::sin(next) - k * std::cos(next))};
        const Point p3{cx + rx * std::cos(next), cy + ry * std::sin(next)};
        // The points are mapped after the curve is worked out in logical units, so a rotation or
        // skew in the transform also shapes the arc.
        const Point a = ToRaster(p1), b = ToRaster(p2), e = ToRaster(p3);
        cairo_curve_to(cairo.get(), a.x, a.y, b.x, b.y, e.x, e.y);
        angle = next;
    }
}

// ------------------------------------------------------------------ drawing operations

void Canvas::MoveTo(Point p)
{
    // Outside a recording this just remembers the position: each later shape starts a path of its
    // own from it.
    state.position = p;
    if (recordingPath) MoveToRaster(ToRaster(p));
}

void Canvas::LineTo(Point p)
{
    if (recordingPath) {
        if (!cairo_has_current_point(cairo.get())) MoveToRaster(ToRaster(state.position));
        LineToRaster(ToRaster(p));
    } else if (BeginShape()) {
        const Point points[] = {state.position, p};
        AddPolyline(points, false, false);
        Draw(false, true);
    }
    // The position advances even when BeginShape refused the line, so the lines that follow start
    // in the right place.
    state.position = p;
}

void Canvas::Polyline(std::span<const Point> points, bool fromCurrent)
{
    if (points.empty() || !BeginShape()) return;
    if (fromCurrent) {
        // In a recording the figure under way goes on from Cairo's current point. Otherwise the
        // path is still empty and the state's position supplies the start.
        if (!recordingPath || !cairo_has_current_point(cairo.get())) MoveToRaster(ToRaster(state.position));
        AddPolyline(points, false, true);
        state.position = points.back();
    } else {
        AddPolyline(points, false, false);
    }
    Draw(false, true);
}

void Canvas::PolyPolyline(std::span<const Point> points, std::span<const uint32_t> counts)
{
    if (!BeginShape()) return;
    size_t at = 0;
    for (uint32_t count : counts) {
        // Ends at the first count that asks for more points than remain; the figures before it are
        // still drawn. With 10 points and counts of 4 and 8, the second is dropped as 6 are left.
        // Comparing against the remainder also avoids an overflowing sum.
        if (count > points.size() - at) break;
        AddPolyline(points.subspan(at, count), false, false);
        at += count;
    }
    Draw(false, true);
}

void Canvas::Polygon(std::span<const Point> points)
{
    if (points.empty() || !BeginShape()) return;
    AddPolyline(points, true, false);
    Draw(true, true);
}

// The polygons share one path, so the fill mode decides where they overlap: with even-odd, a
// polygon inside another cuts a hole, which separate fills would not.
void Canvas::PolyPolygon(std::span<const Point> points, std::span<const uint32_t> counts)
{
    if (!BeginShape()) return;
    size_t at = 0;
    for (uint32_t count : counts) {
        if (count > points.size() - at) break;
        AddPolyline(points.subspan(at, count), true, false);
        at += count;
    }
    Draw(true, true);
}

void Canvas::PolyBezier(std::span<const Point> points, bool fromCurrent)
{
    if (points.empty() || !BeginShape()) return;
    if (fromCurrent && !recordingPath) MoveToRaster(ToRaster(state.position));
    AddBeziers(points, fromCurrent);
    if (fromCurrent) {
        // Counts the points in full groups of three, matching what AddBeziers draws: 7 points give
        // 6, and the position becomes the sixth.
        const size_t used = points.size() / 3 * 3;
        if (used) state.position = points[used - 1];
    }
    Draw(false, true);
}

void Canvas::PolyDraw(std::span<const Point> points, std::span<const uint8_t> types)
{
    if (points.empty() || !BeginShape()) return;
    if (!recordingPath || !cairo_has_current_point(cairo.get())) MoveToRaster(ToRaster(state.position));
    for (size_t i = 0; i < points.size() && i < types.size(); ++i) {
        // The lowest bit is a flag to close the figure and the rest names the kind, so 3 is a line
        // followed by a close.
        const uint8_t type = types[i] & ~1;
        if (type == 6) {  // move to
            MoveToRaster(ToRaster(points[i]));
        } else if (type == 2) {  // line to
            LineToRaster(ToRaster(points[i]));
        } else if (type == 4 && i + 2 < points.size()) {  // three Bézier points
            const Point a = ToRaster(points[i]), b = ToRaster(points[i + 1]), e = ToRaster(points[i + 2]);
            cairo_curve_to(cairo.get(), a.x, a.y, b.x, b.y, e.x, e.y);
            // The loop adds the third step. The close flag below is thus read from the curve's
            // last point, and the index is limited in case the type list is shorter than the point
            // list.
            i += 2;
        }
        if (types[std::min(i, types.size() - 1)] & 1) cairo_close_path(cairo.get());
        state.position = points[std::min(i, points.size() - 1)];
    }
    Draw(false, true);
}

void Canvas::Rectangle(Rect r)
{
    if (!BeginShape()) return;
    const Point corners[] = {{r.left, r.top}, {r.right, r.top}, {r.right, r.bottom}, {r.left, r.bottom}};
    AddPolyline(corners, true, false);
    Draw(true, true);
}

void Canvas::RoundRect(Rect r, double cornerWidth, double cornerHeight)
{
    if (!BeginShape()) return;
    const double left = std::min(r.left, r.right), right = std::max(r.left, r.right);
    const double top = std::min(r.top, r.bottom), bottom = std::max(r.top, r.bottom);
    // A corner ellipse cannot exceed the box: corners of 60 by 60 in a box of 100 by 40 become 60
    // by 40. If either size is zero, a plain rectangle is drawn.
    const double w = std::min(std::fabs(cornerWidth), right - left), h = std::min(std::fabs(cornerHeight), bottom - top);
    if (w <= 0 || h <= 0) {
        const Point corners[] = {{left, top}, {right, top}, {right, bottom}, {left, bottom}};
        AddPolyline(corners, true, false);
    } else {
        // The corners run top right, bottom right, bottom left, top left. Each arc after the first
        // is connected to the previous one, which draws the straight sides, and closing the path
        // adds the last.
        AddEllipticArc(Rect{right - w, top, right, top + h}, -kPi / 2, kPi / 2, false);
        AddEllipticArc(Rect{right - w, bottom - h, right, bottom}, 0, kPi / 2, true);
        AddEllipticArc(Rect{left, bottom - h, left + w, bottom}, kPi / 2, kPi / 2, true);
        AddEllipticArc(Rect{left, top, left + w, top + h}, kPi, kPi / 2, true);
        cairo_close_path(cairo.get());
    }
    Draw(true, true);
}

void Canvas::Ellipse(Rect r)
{
    if (!BeginShape()) return;
    AddEllipticArc(r, 0, 2 * kPi, false);
    cairo_close_path(cairo.get());
    Draw(true, true);
}

void Canvas::Arc(Rect r, Point start, Point end, ArcKind kind)
{
    const double cx = (r.left + r.right) / 2, cy = (r.top + r.bottom) / 2;
    const double rx = (r.right - r.left) / 2, ry = (r.bottom - r.top) / 2;
    // An ellipse without width or height has no angles; returning here also keeps the divisions
    // below away from zero.
    if (rx == 0 || ry == 0) return;
    // Angles of the radials through the start and end points, on the unit circle the
    // ellipse is stretched from.
    const double a0 = std::atan2((start.y - cy) / ry, (start.x - cx) / rx);
    const double a1 = std::atan2((end.y - cy) / ry, (end.x - cx) / rx);
    // Arcs run counter-clockwise as seen on the device unless the direction is set clockwise.
    const cairo_matrix_t m = Transform();
    // A negative determinant means the mapping mirrors the picture, as the upward y axis of the
    // metric modes does on its own. A mirrored rectangle reverses the direction once more, so two
    // mirrorings cancel out.
    const bool flipped = (m.xx * m.yy - m.xy * m.yx) < 0;
    bool increasing = state.arcClockwise;  // y down: clockwise on screen means growing angles
    if (flipped) increasing = !increasing;
    if (rx * ry < 0) increasing = !increasing;
    // The difference is brought to the side of zero that matches the direction. When start and end
    // lie on the same radial it is 0, and one full turn is added or subtracted, which draws the
    // whole ellipse.
    double sweep = a1 - a0;
    if (increasing) {
        while (sweep <= 0) sweep += 2 * kPi;
    } else {
        while (sweep >= 0) sweep -= 2 * kPi;
    }
    if (!BeginShape()) return;
    const bool connect = kind == ArcKind::kArcTo;
    if (connect && !cairo_has_current_point(cairo.get())) MoveToRaster(ToRaster(state.position));
    // Starting at the centre gives the first radial when the arc is connected, and closing the
    // path gives the second.
    if (kind == ArcKind::kPie) MoveToRaster(ToRaster(Point{cx, cy}));
    AddEllipticArc(r, a0, sweep, kind == ArcKind::kPie || connect);
    if (kind == ArcKind::kArcTo)
        state.position = Point{cx + rx * std::cos(a0 + sweep), cy + ry * std::sin(a0 + sweep)};
    if (kind == ArcKind::kChord || kind == ArcKind::kPie) cairo_close_path(cairo.get());
    Draw(kind == ArcKind::kChord || kind == ArcKind::kPie, true);
}

void Canvas::AngleArc(Point center, double radius, double startDegrees, double sweepDegrees)
{
    if (!BeginShape()) return;
    if (!std::isfinite(startDegrees) || !std::isfinite(sweepDegrees)) return;
    // Two turns at most, which is as much as AddEllipticArc draws in its eight segments.
    sweepDegrees = std::clamp(sweepDegrees, -720.0, 720.0);
    // Angles count counter-clockwise with y up in logical space.
    const Rect r{center.x - radius, center.y - radius, center.x + radius, center.y + radius};
    // The signs are turned because the arc helper's angles grow with y: a start of 90 degrees
    // becomes -pi/2, the point at center.y - radius.
    const double a0 = -startDegrees * kPi / 180, sweep = -sweepDegrees * kPi / 180;
    if (!cairo_has_current_point(cairo.get())) MoveToRaster(ToRaster(state.position));
    AddEllipticArc(r, a0, sweep, true);
    state.position = Point{center.x + radius * std::cos(a0 + sweep), center.y + radius * std::sin(a0 + sweep)};
    Draw(false, true);
}

void Canvas::FillRect(Rect r, const Brush& brush)
{
    // Takes no part in a recording: the recorded path shares Cairo's current path, which this
    // method would clear.
    if (recordingPath || !BeginShape()) return;
    const Point corners[] = {{r.left, r.top}, {r.right, r.top}, {r.right, r.bottom}, {r.left, r.bottom}};
    AddPolyline(corners, true, false);
    FillCurrent(brush);
    cairo_new_path(cairo.get());
}

void Canvas::SetPixel(Point p, Color color)
{
    if (recordingPath || !BeginShape()) return;
    const Point raster = ToRaster(p);
    // Rounding down selects one whole raster pixel whatever the mapping's scale, so nothing is
    // spread over its neighbours: (10.7, 3.2) fills the square from (10, 3).
    cairo_rectangle(cairo.get(), std::floor(raster.x), std::floor(raster.y), 1, 1);
    Charge(1);
    if (SetDrawColor(color)) cairo_fill(cairo.get());
    cairo_new_path(cairo.get());
}

void Canvas::AddRegionPath(const Region& region, bool deviceUnits)
{
    // Device units skip the window and world mapping and pass through playback alone. Two opposite
    // corners are mapped there, so the result has sides parallel to the raster; in logical units
    // all four corners are mapped.
    for (const Rect& r : region.rects) {
        if (deviceUnits) {
            double x1 = r.left, y1 = r.top, x2 = r.right, y2 = r.bottom;
            cairo_matrix_transform_point(&playback, &x1, &y1);
            cairo_matrix_transform_point(&playback, &x2, &y2);
            cairo_move_to(cairo.get(), Clamp(x1), Clamp(y1));
            cairo_line_to(cairo.get(), Clamp(x2), Clamp(y1));
            cairo_line_to(cairo.get(), Clamp(x2), Clamp(y2));
            cairo_line_to(cairo.get(), Clamp(x1), Clamp(y2));
            cairo_close_path(cairo.get());
        } else {
            const Point corners[] = {{r.left, r.top}, {r.right, r.top}, {r.right, r.bottom}, {r.left, r.bottom}};
            AddPolyline(corners, true, false);
        }
    }
}

void Canvas::FillRegion(const Region& region, const Brush& brush, bool deviceUnits)
{
    if (recordingPath || !BeginShape()) return;
    AddRegionPath(region, deviceUnits);
    const uint32_t fillMode = state.fillMode;
    // The winding rule makes overlapping rectangles of equal orientation fill as one area; under
    // even-odd, the overlap would become a hole. The caller's fill mode is put back afterwards.
    state.fillMode = 2;
    FillCurrent(brush);
    state.fillMode = fillMode;
    cairo_new_path(cairo.get());
}

void Canvas::FrameRegion(const Region& region, const Brush& brush, double frameWidth, double frameHeight,
                         bool deviceUnits)
{
    if (recordingPath || !BeginShape()) return;
    // The frame as the region minus the region shrunk by the frame size, per rectangle.
    for (const Rect& r : region.rects) {
        const Rect inner{r.left + frameWidth, r.top + frameHeight, r.right - frameWidth, r.bottom - frameHeight};
        Region ring;
        ring.rects = {r};
        AddRegionPath(ring, deviceUnits);
        // A rectangle from 0 to 100 with a frame of 5 gets an inner one from 5 to 95. If the frame
        // is too thick for anything to remain inside, the whole rectangle is filled.
        if (inner.right > inner.left && inner.bottom > inner.top) {
            ring.rects = {inner};
            AddRegionPath(ring, deviceUnits);
        }
    }
    const uint32_t fillMode = state.fillMode;
    // Even-odd turns each outer and inner pair into a ring, since the inside lies within two
    // outlines.
    state.fillMode = 1;
    FillCurrent(brush);
    state.fillMode = fillMode;
    cairo_new_path(cairo.get());
}

void Canvas::InvertRegion(const Region& region, bool deviceUnits)
{
    if (recordingPath || !BeginShape()) return;
    AddRegionPath(region, deviceUnits);
    Charge(CurrentExtentsArea());
    // Difference from white inverts what is already there, so inverting the same pixels twice
    // brings them back.
    cairo_set_operator(cairo.get(), CAIRO_OPERATOR_DIFFERENCE);
    SetRgb(cairo.get(), 0xFFFFFF);
    cairo_fill(cairo.get());
    cairo_set_operator(cairo.get(), CAIRO_OPERATOR_OVER);
}

// ------------------------------------------------------------------ paths

void Canvas::BeginPath()
{
    // From here until EndPath or AbortPath, Cairo's current path is the recording itself. Shape
    // methods append to it, while fills of their own and clip changes return early so as not to
    // wipe it. An earlier recorded path is discarded.
    recordingPath = true;
    recordedPath.reset();
    cairo_new_path(cairo.get());
}

void Canvas::EndPath()
{
    if (!recordingPath) return;
    recordingPath = false;
    // The copy holds raster coordinates, so later changes to the mapping do not move it. It is
    // shared because SelectClipPath can hand it to a clip step, which saved states may copy.
    recordedPath = std::make_shared<PathOwner>(cairo_copy_path(cairo.get()));
    cairo_new_path(cairo.get());
}

void Canvas::CloseFigure()
{
    if (recordingPath && cairo_has_current_point(cairo.get())) cairo_close_path(cairo.get());
}

void Canvas::AbortPath()
{
    recordingPath = false;
    recordedPath.reset();
    cairo_new_path(cairo.get());
}

bool Canvas::UseRecordedPath()
{
    if (recordingPath || !recordedPath || !*recordedPath) return false;
    // This has to come before the append, because it empties Cairo's current path. If it refuses,
    // the recorded path is kept.
    if (!BeginShape()) return false;
    cairo_append_path(cairo.get(), recordedPath->get());
    recordedPath.reset();  // a path is used once
    return true;
}

void Canvas::FillPath()
{
    if (UseRecordedPath()) Draw(true, false);
}

void Canvas::StrokePath()
{
    if (UseRecordedPath()) Draw(false, true);
}

void Canvas::StrokeAndFillPath()
{
    if (UseRecordedPath()) Draw(true, true);
}

// ------------------------------------------------------------------ clipping

ClipStep Canvas::RectangleStep(Rect r, bool exclude)
{
    // Cairo's current path serves as scratch space, so callers must not be recording. The step
    // keeps raster coordinates: a clip stays in place when the mapping changes later.
    cairo_t* c = cairo.get();
    cairo_new_path(c);
    const Point corners[] = {{r.left, r.top}, {r.right, r.top}, {r.right, r.bottom}, {r.left, r.bottom}};
    AddPolyline(corners, true, false);
    ClipStep step{std::make_shared<PathOwner>(cairo_copy_path(c)), exclude, false};
    cairo_new_path(c);
    return step;
}

void Canvas::IntersectClipRect(Rect r)
{
    if (recordingPath) return;
    AddClip(RectangleStep(r, false));
}

void Canvas::ExcludeClipRect(Rect r)
{
    if (recordingPath) return;
    AddClip(RectangleStep(r, true));
}

void Canvas::SelectClipRegion(const Region* region, uint32_t mode, bool deviceUnits)
{
    if (recordingPath) return;
    if (!region || region->rects.empty()) {
        // With no region, or an empty one, mode 5 removes the clip altogether; the other modes
        // leave it unchanged.
        if (mode == 5) {
            state.clip.clear();
            clipApplied = false;
        }
        return;
    }
    cairo_t* c = cairo.get();
    cairo_new_path(c);
    AddRegionPath(*region, deviceUnits);
    // Mode 4 subtracts the region and mode 5 replaces the clip. A mode with no case of its own
    // intersects, as that is what adding a step does.
    ClipStep step{std::make_shared<PathOwner>(cairo_copy_path(c)), mode == 4, false};
    cairo_new_path(c);
    if (mode == 5) state.clip.clear();
    if (mode == 2 || mode == 3) {
        // A union can only widen the clip; approximated by the new region alone when the
        // clip was one region, which is how these are written in practice.
        if (state.clip.size() > 1) return;
        state.clip.clear();
    }
    AddClip(std::move(step));
}

void Canvas::SelectClipPath(uint32_t mode)
{
    if (recordingPath || !recordedPath || !*recordedPath) return;
    // The fill rule is fixed now, so a later change of fill mode does not alter the clip. The
    // recorded path moves into the step and cannot be drawn afterwards.
    ClipStep step{recordedPath, mode == 4, state.fillMode != 2};
    recordedPath.reset();
    if (mode == 5) state.clip.clear();
    // Union and xor are approximated by the new path alone, which replaces the clip as mode 5
    // does.
    if (mode == 2 || mode == 3) state.clip.clear();
    AddClip(std::move(step));
}

// ------------------------------------------------------------------ blits without a source

void Canvas::PatternBlit(Rect destination, uint32_t rop)
{
    if (recordingPath || !BeginShape()) return;
    const Point corners[] = {{destination.left, destination.top}, {destination.right, destination.top},
                             {destination.right, destination.bottom}, {destination.left, destination.bottom}};
    AddPolyline(corners, true, false);
    Charge(CurrentExtentsArea());
    cairo_t* c = cairo.get();
    cairo_set_fill_rule(c, CAIRO_FILL_RULE_WINDING);
    // Operations are recognised by their full 32-bit code. Those without a case leave the
    // destination unchanged, though their area has been charged.
    switch (rop) {
    case 0x00000042:  // black
        cairo_set_operator(c, CAIRO_OPERATOR_OVER);
        SetRgb(c, 0);
        cairo_fill(c);
        break;
    case 0x00FF0062:  // white
        cairo_set_operator(c, CAIRO_OPERATOR_OVER);
        SetRgb(c, 0xFFFFFF);
        cairo_fill(c);
        break;
    case 0x00550009:  // invert the destination
        cairo_set_operator(c, CAIRO_OPERATOR_DIFFERENCE);
        SetRgb(c, 0xFFFFFF);
        cairo_fill(c);
        break;
    case 0x00F00021:  // the brush
    case 0x005A0049:  // brush xor destination, drawn as the brush
    {
        const uint32_t rop2 = state.rop2;
        // Mode 13 has no case in SetDrawColor and so paints the plain colour. It overrides the
        // state's own mode for this fill, as the blit brings its own operation.
        state.rop2 = 13;
        FillCurrent(state.brush);
        state.rop2 = rop2;
        break;
    }
    default: break;  // leaves the destination (0x00AA0029) or an operation we do not draw
    }
    // The operator stays in the context, so the inverting case must not leave its own behind.
    cairo_set_operator(c, CAIRO_OPERATOR_OVER);
    cairo_new_path(c);
}

}  // namespace metafile
