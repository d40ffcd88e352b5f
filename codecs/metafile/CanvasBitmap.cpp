// Bitmaps for the metafile player: device-independent bitmaps embedded in records become
// Cairo surfaces, read in place from the record through the DIB reader BMP uses (its header
// variants, its bit-field channels, its run-length decoders), then are drawn stretched onto
// the destination with the record's raster operation.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "codecs/builtin/DibReader.h"
#include "codecs/common/ByteReader.h"
#include "codecs/metafile/Canvas.h"
#include "image/KvImage.h"
#include "image/Limits.h"

namespace metafile {

namespace {

// Rows as stored, each whole or, for the last one a short block reaches into, padded with
// zeros in a scratch row; rows past the block read as zeros throughout.
class StoredRows {
public:
    StoredRows(std::span<const uint8_t> bits, uint64_t rowBytes) : bits(bits), rowBytes(rowBytes), scratch(rowBytes, 0) {}

    const uint8_t* Row(uint32_t row)
    {
        const uint64_t offset = rowBytes * row;
        if (offset + rowBytes <= bits.size()) return bits.data() + offset;
        std::fill(scratch.begin(), scratch.end(), 0);
        if (offset < bits.size()) std::memcpy(scratch.data(), bits.data() + offset, static_cast<size_t>(bits.size() - offset));
        return scratch.data();
    }

private:
    std::span<const uint8_t> bits;
    uint64_t rowBytes;
    std::vector<uint8_t> scratch;
};

// Rows between looks at the interrupt while a large bitmap is converted.
constexpr uint32_t kRowsBetweenChecks = 256;

}  // namespace

SurfaceOwner Canvas::DibSurface(std::span<const uint8_t> info, std::span<const uint8_t> bits, uint32_t usage)
{
    const std::optional<DibLayout> layout = DibReader::ParsePacked(info, usage == 1);
    if (!layout) return nullptr;
    const BITMAPINFOHEADER& header = layout->header;
    const uint32_t w = layout->width, h = layout->height;
    const uint16_t bitCount = header.biBitCount;
    const uint32_t compression = header.biCompression;
    if (w < 1 || h < 1 || w > limits::kMetafileBitmapSide || h > limits::kMetafileBitmapSide) return nullptr;
    if (uint64_t{w} * h * 4 > limits::ImageBytes()) return nullptr;

    const bool bitfields = compression == DibReader::kBitfields || compression == DibReader::kAlphaBitfields;
    if (bitCount == 16 || bitCount == 32) {
        if (compression != DibReader::kRgb && !bitfields) return nullptr;
    } else {
        if (bitCount != 1 && bitCount != 4 && bitCount != 8 && bitCount != 24) return nullptr;
        if (compression == DibReader::kRle8 && bitCount != 8) return nullptr;
        if (compression == DibReader::kRle4 && bitCount != 4) return nullptr;
        if (compression > DibReader::kRle4) return nullptr;
    }

    SurfaceOwner out(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(w), static_cast<int>(h)));
    if (cairo_surface_status(out.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
    cairo_surface_flush(out.get());
    uint8_t* data = cairo_image_surface_get_data(out.get());
    const size_t stride = static_cast<size_t>(cairo_image_surface_get_stride(out.get()));
    // Rows as the bitmap stores them: bottom-up unless the height is negative.
    auto targetRow = [&](uint32_t storedRow) {
        const uint32_t y = layout->topDown ? storedRow : h - 1 - storedRow;
        return reinterpret_cast<uint32_t*>(data + y * stride);
    };

    if (bitCount == 16 || bitCount == 32) {
        // Metafile blits draw opaque: an alpha mask has no say here.
        const BitfieldPixel decoder(bitCount, layout->masks[0], layout->masks[1], layout->masks[2]);
        StoredRows rows(bits, DibReader::RowBytes(w, bitCount));
        for (uint32_t row = 0; row < h; ++row) {
            if (row % kRowsBetweenChecks == 0 && Cancelled()) return nullptr;
            const uint8_t* source = rows.Row(row);
            uint32_t* target = targetRow(row);
            if (bitCount == 16) {
                for (uint32_t x = 0; x < w; ++x) target[x] = 0xFF000000u | decoder.Rgb(LoadLE16(source + 2 * x));
            } else {
                for (uint32_t x = 0; x < w; ++x) target[x] = 0xFF000000u | decoder.Rgb(LoadLE32(source + 4 * x));
            }
        }
        cairo_surface_mark_dirty(out.get());
        return out;
    }

    // Colours: RGB quads, or with DIB_PAL_COLORS 16-bit indices into the selected palette.
    uint32_t colors[256] = {};
    const uint32_t listed = bitCount <= 8 ? std::min<uint32_t>(layout->colors, 1u << bitCount) : 0;
    for (uint32_t i = 0; i < listed; ++i) {
        const uint64_t at = layout->colorOffset + uint64_t{i} * layout->colorBytes;
        if (at + layout->colorBytes > info.size()) break;
        const uint8_t* entry = info.data() + at;
        if (usage == 1) {
            const Color color = Resolve(0x01000000u | LoadLE16(entry));
            colors[i] = (color & 0xFF) << 16 | (color & 0xFF00) | ((color >> 16) & 0xFF);
        } else {
            colors[i] = uint32_t{entry[2]} << 16 | uint32_t{entry[1]} << 8 | entry[0];
        }
    }

    // Run-length bitmaps are expanded into stored rows first; plain ones are read in place.
    KvImage expanded;
    std::span<const uint8_t> rowBits = bits;
    if (compression == DibReader::kRle8 || compression == DibReader::kRle4) {
        if (!expanded.Create(w, h, bitCount, 0)) return nullptr;
        expanded.Fill(0);
        if (compression == DibReader::kRle8) DibReader::DecodeRle8(bits, expanded);
        else DibReader::DecodeRle4(bits, expanded);
        rowBits = std::span<const uint8_t>(expanded.RowPointer(0), expanded.ImageSize());
    }
    StoredRows rows(rowBits, DibReader::RowBytes(w, bitCount));
    for (uint32_t row = 0; row < h; ++row) {
        if (row % kRowsBetweenChecks == 0 && Cancelled()) return nullptr;
        const uint8_t* source = rows.Row(row);
        uint32_t* target = targetRow(row);
        if (bitCount == 24) {
            for (uint32_t x = 0; x < w; ++x, source += 3)
                target[x] = 0xFF000000u | uint32_t{source[2]} << 16 | uint32_t{source[1]} << 8 | source[0];
        } else {
            const uint32_t perByte = 8 / bitCount;
            const uint32_t valueMask = (1u << bitCount) - 1;
            for (uint32_t x = 0; x < w; ++x) {
                const uint32_t shift = 8 - bitCount * (x % perByte + 1);
                target[x] = 0xFF000000u | colors[(source[x / perByte] >> shift) & valueMask];
            }
        }
    }
    cairo_surface_mark_dirty(out.get());
    return out;
}

void Canvas::DrawDib(std::span<const uint8_t> info, std::span<const uint8_t> bits, Rect destination, Rect source,
                     uint32_t rop, uint32_t usage)
{
    if (recordingPath || !BeginShape()) return;
    if (rop == 0x00AA0029) return;  // leaves the destination as it is
    SurfaceOwner bitmap = DibSurface(info, bits, usage);
    if (!bitmap) return;
    const double bitmapHeight = cairo_image_surface_get_height(bitmap.get());
    const double sourceWidth = source.right - source.left, sourceHeight = source.bottom - source.top;
    const double targetWidth = destination.right - destination.left, targetHeight = destination.bottom - destination.top;
    if (sourceWidth == 0 || sourceHeight == 0 || targetWidth == 0 || targetHeight == 0) return;
    Charge(static_cast<double>(cairo_image_surface_get_width(bitmap.get())) * bitmapHeight);

    // Source pixels (top row first) to logical units, then to the raster.
    cairo_matrix_t sourceToLogical;
    cairo_matrix_init(&sourceToLogical, targetWidth / sourceWidth, 0, 0, targetHeight / sourceHeight,
                      destination.left - source.left * targetWidth / sourceWidth,
                      destination.top - source.top * targetHeight / sourceHeight);
    const cairo_matrix_t logicalToRaster = Transform();
    cairo_matrix_t sourceToRaster;
    cairo_matrix_multiply(&sourceToRaster, &sourceToLogical, &logicalToRaster);
    cairo_matrix_t rasterToSource = sourceToRaster;
    if (cairo_matrix_invert(&rasterToSource) != CAIRO_STATUS_SUCCESS) return;
    for (double value : {rasterToSource.xx, rasterToSource.yx, rasterToSource.xy, rasterToSource.yy, rasterToSource.x0, rasterToSource.y0})
        if (!std::isfinite(value) || std::fabs(value) > 1e9) return;

    cairo_t* c = cairo.get();
    cairo_new_path(c);
    const Point corners[] = {{destination.left, destination.top}, {destination.right, destination.top},
                             {destination.right, destination.bottom}, {destination.left, destination.bottom}};
    AddPolyline(corners, true, false);
    Charge(CurrentExtentsArea());
    // Stretching onto a large raster is one long step that cannot be stopped once begun.
    if (Cancelled()) {
        cairo_new_path(c);
        return;
    }
    cairo_pattern_t* pattern = cairo_pattern_create_for_surface(bitmap.get());
    cairo_pattern_set_matrix(pattern, &rasterToSource);
    cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
    cairo_pattern_set_filter(pattern, CAIRO_FILTER_GOOD);
    switch (rop) {
    case 0x008800C6: cairo_set_operator(c, CAIRO_OPERATOR_MULTIPLY); break;    // source and destination
    case 0x00EE0086: cairo_set_operator(c, CAIRO_OPERATOR_LIGHTEN); break;     // source or destination
    case 0x00660046: cairo_set_operator(c, CAIRO_OPERATOR_DIFFERENCE); break;  // source xor destination
    default: cairo_set_operator(c, CAIRO_OPERATOR_OVER); break;
    }
    cairo_set_source(c, pattern);
    cairo_set_fill_rule(c, CAIRO_FILL_RULE_WINDING);
    cairo_fill(c);
    cairo_pattern_destroy(pattern);
    cairo_set_operator(c, CAIRO_OPERATOR_OVER);
}

std::optional<Brush> Canvas::DibBrush(std::span<const uint8_t> info, std::span<const uint8_t> bits, uint32_t usage,
                                      bool monochrome)
{
    SurfaceOwner bitmap = DibSurface(info, bits, usage);
    if (!bitmap) return std::nullopt;
    if (monochrome) {
        // The fill paints the text colour through the tile's opaque pixels: the dark ones.
        cairo_surface_flush(bitmap.get());
        uint8_t* data = cairo_image_surface_get_data(bitmap.get());
        const int tileWidth = cairo_image_surface_get_width(bitmap.get());
        const int tileHeight = cairo_image_surface_get_height(bitmap.get());
        const size_t stride = static_cast<size_t>(cairo_image_surface_get_stride(bitmap.get()));
        for (int y = 0; y < tileHeight; ++y) {
            uint32_t* row = reinterpret_cast<uint32_t*>(data + static_cast<size_t>(y) * stride);
            for (int x = 0; x < tileWidth; ++x) {
                const uint32_t pixel = row[x];
                const uint32_t luma = ((pixel >> 16) & 0xFF) * 3 + ((pixel >> 8) & 0xFF) * 6 + (pixel & 0xFF);
                row[x] = luma < 128 * 10 ? 0xFF000000u : 0;
            }
        }
        cairo_surface_mark_dirty(bitmap.get());
    }
    Brush brush;
    brush.style = kBrushPattern;
    brush.pattern = std::make_shared<SurfaceOwner>(std::move(bitmap));
    brush.monochrome = monochrome;
    return brush;
}

}  // namespace metafile
