// Bitmaps for the metafile player: device-independent bitmaps embedded in records become
// Cairo surfaces (the rows of 1-, 4-, 8- and 24-bit and run-length bitmaps through the DIB
// reader BMP uses; 16- and 32-bit rows with their masks here), then are drawn stretched onto
// the destination with the record's raster operation.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "codecs/builtin/DibReader.h"
#include "codecs/common/ByteReader.h"
#include "codecs/metafile/Canvas.h"
#include "image/KvFile.h"
#include "image/KvImage.h"
#include "image/Limits.h"

namespace metafile {

namespace {

// Shift and width of a colour mask, to widen its field to 8 bits.
struct MaskField {
    uint32_t mask = 0;
    int shift = 0;
    int bits = 0;

    // Finds the lowest set bit and the length of the run above it: 0x7E0 gives shift 5 and 6 bits.
    // The bound 32 - shift keeps the second loop from shifting by 32 or more.
    explicit MaskField(uint32_t value) : mask(value)
    {
        // Without this return the loop below would never meet a set bit. Bits stays 0, and Extract
        // then yields 0 for that channel.
        if (!mask) return;
        while (!((mask >> shift) & 1)) ++shift;
        while (bits < 32 - shift && ((mask >> (shift + bits)) & 1)) ++bits;
    }
    uint8_t Extract(uint32_t pixel) const
    {
        if (!bits) return 0;
        const uint32_t value = (pixel & mask) >> shift;
        const uint32_t top = (1u << std::min(bits, 31)) - 1;
        // Scales the field so that its largest value becomes 255: in a 5-bit field 31 gives 255
        // and 16 gives 16 * 255 / 31 = 131. An 8-bit field comes out unchanged.
        return static_cast<uint8_t>(value * 255 / (top ? top : 1));
    }
};

}  // namespace

// Decodes a packed DIB into an opaque surface whose row 0 is the top of the picture, or returns
// null when the header, size or format is not accepted. 16- and 32-bit pixels are unpacked
// straight from the bits; the other depths go through a KvImage filled by DibReader and then
// through the colour table. Short pixel data is not a failure for 16 and 32 bits.
SurfaceOwner Canvas::DibSurface(std::span<const uint8_t> info, std::span<const uint8_t> bits, uint32_t usage)
{
    // The core header fields read below end at byte 12, so a smaller block cannot even hold those.
    if (info.size() < 12) return nullptr;
    const uint32_t headerSize = LoadLE32(info.data());
    int64_t dibWidth, dibHeight;
    uint32_t bitCount, compression = DibReader::kRgb, colorsUsed = 0;
    uint32_t paletteEntryBytes = 4;
    if (headerSize == DibReader::kCoreHeaderSize) {
        dibWidth = LoadLE16(info.data() + 4);
        dibHeight = static_cast<int16_t>(LoadLE16(info.data() + 6));
        bitCount = LoadLE16(info.data() + 10);
        paletteEntryBytes = 3;
    } else {
        // Larger headers are accepted too, but just their leading part is parsed; headerSize still
        // decides where the colour table starts.
        if (headerSize < DibReader::kInfoHeaderSize || info.size() < DibReader::kInfoHeaderSize) return nullptr;
        const BITMAPINFOHEADER header = DibReader::ParseInfoHeader(info.first<DibReader::kInfoHeaderSize>());
        dibWidth = header.biWidth;
        dibHeight = header.biHeight;
        bitCount = header.biBitCount;
        compression = header.biCompression;
        colorsUsed = header.biClrUsed;
    }
    const bool topDown = dibHeight < 0;
    // The height is held in 64 bits, so negating even the lowest 32-bit value does not overflow.
    const int64_t rows = topDown ? -dibHeight : dibHeight;
    if (dibWidth < 1 || rows < 1 || dibWidth > 65535 || rows > 65535) return nullptr;
    // Checked in 64 bits and before the surface is made, at the 4 bytes each ARGB32 pixel takes,
    // so the header alone cannot force a huge allocation.
    if (static_cast<uint64_t>(dibWidth) * static_cast<uint64_t>(rows) * 4 > limits::kImageBytes) return nullptr;
    const uint32_t w = static_cast<uint32_t>(dibWidth), h = static_cast<uint32_t>(rows);

    SurfaceOwner out(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(w), static_cast<int>(h)));
    // Cairo reports a failed creation through an error surface, not a null pointer, so the status
    // has to be asked for.
    if (cairo_surface_status(out.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
    cairo_surface_flush(out.get());
    uint8_t* data = cairo_image_surface_get_data(out.get());
    const size_t stride = static_cast<size_t>(cairo_image_surface_get_stride(out.get()));
    // Rows as the file stores them: bottom-up unless the height is negative.
    auto targetRow = [&](uint32_t storedRow) {
        // With 3 rows stored bottom-up, stored row 0 lands on y = 2 and stored row 2 on y = 0.
        const uint32_t y = topDown ? storedRow : h - 1 - storedRow;
        return reinterpret_cast<uint32_t*>(data + y * stride);
    };
    // The header size comes from the data and may exceed the block. Clamped to the end, it makes
    // the bounds checks in the colour loop stop at once.
    const uint32_t start = std::min<uint32_t>(headerSize, static_cast<uint32_t>(info.size()));

    if (bitCount == 16 || bitCount == 32) {
        if (compression != DibReader::kRgb && compression != DibReader::kBitfields) return nullptr;
        // Layouts used when no masks are given: 5-5-5 for 16 bits and 8-8-8 for 32 bits, in red,
        // green, blue order.
        uint32_t masks[3] = {bitCount == 16 ? 0x7C00u : 0xFF0000u, bitCount == 16 ? 0x3E0u : 0xFF00u,
                             bitCount == 16 ? 0x1Fu : 0xFFu};
        if (compression == DibReader::kBitfields) {
            // The masks follow a 40-byte header and sit inside the larger ones.
            const size_t at = headerSize == DibReader::kInfoHeaderSize ? headerSize : 40;
            if (info.size() < at + 12) return nullptr;
            for (int i = 0; i < 3; ++i) masks[i] = LoadLE32(info.data() + at + 4 * i);
        }
        const MaskField red(masks[0]), green(masks[1]), blue(masks[2]);
        const uint64_t rowBytes = DibReader::RowBytes(w, bitCount);
        for (uint32_t row = 0; row < h; ++row) {
            uint32_t* target = targetRow(row);
            const uint64_t offset = rowBytes * row;
            // A row that is not wholly inside the data is decoded from zero pixels and comes out
            // opaque black, so a truncated bitmap still shows the rows it has.
            const bool present = offset + rowBytes <= bits.size();
            for (uint32_t x = 0; x < w; ++x) {
                uint32_t pixel = 0;
                if (present) {
                    const uint8_t* p = bits.data() + offset + static_cast<uint64_t>(x) * (bitCount / 8);
                    pixel = bitCount == 16 ? LoadLE16(p) : LoadLE32(p);
                }
                // Alpha is forced to full, so the spare byte of a 32-bit pixel has no effect.
                // ARGB32 holds premultiplied colour, and at full alpha that equals the plain
                // colour.
                target[x] = 0xFF000000u | red.Extract(pixel) << 16 | green.Extract(pixel) << 8 | blue.Extract(pixel);
            }
        }
        cairo_surface_mark_dirty(out.get());
        return out;
    }
    if (bitCount != 1 && bitCount != 4 && bitCount != 8 && bitCount != 24) return nullptr;
    // A run-length format is tied to its depth: RLE8 needs 8 bits and RLE4 needs 4. Uncompressed
    // rows may have any of the four depths left here.
    if (compression == DibReader::kRle8 && bitCount != 8) return nullptr;
    if (compression == DibReader::kRle4 && bitCount != 4) return nullptr;
    if (compression > DibReader::kRle4) return nullptr;

    // Colours: RGB quads, or with DIB_PAL_COLORS 16-bit indices into the selected palette.
    RGBQUAD colors[256] = {};
    const uint32_t paletteSize = bitCount <= 8 ? (1u << bitCount) : 0;
    // A count of 0 means the full table, and a count above it is capped: a 4-bit bitmap claiming
    // 300 colours reads 16. Entries not read stay black.
    const uint32_t listed = colorsUsed && colorsUsed < paletteSize ? colorsUsed : paletteSize;
    for (uint32_t i = 0; i < listed; ++i) {
        if (usage == 1) {
            if (start + 2ull * i + 2 > info.size()) break;
            // The 0x01 in the top byte marks the value as a palette index for Resolve. The result
            // has red in its low byte, while RGBQUAD starts with blue, hence the reversed shifts.
            const Color color = Resolve(0x01000000u | LoadLE16(info.data() + start + 2 * i));
            colors[i] = RGBQUAD{static_cast<uint8_t>(color >> 16), static_cast<uint8_t>(color >> 8), static_cast<uint8_t>(color), 0};
        } else {
            const uint64_t at = start + static_cast<uint64_t>(i) * paletteEntryBytes;
            if (at + paletteEntryBytes > info.size()) break;
            // Core headers list 3-byte entries and the others 4-byte ones, but both begin blue,
            // green, red, so just the step between entries differs.
            colors[i] = RGBQUAD{info[at], info[at + 1], info[at + 2], 0};
        }
    }

    KvImage pixels;
    if (!pixels.Create(w, h, bitCount, 0)) return nullptr;
    // Run-length data can jump over pixels, so the image is filled first to give the skipped ones
    // a defined value.
    if (compression != DibReader::kRgb) pixels.Fill(0);
    // The stream works on this copy, so the copy must live until decoding is done. The length is
    // capped because the stream takes a signed 32-bit size.
    std::vector<uint8_t> copy(bits.begin(), bits.end());
    KvMemFile stream(copy.empty() ? nullptr : copy.data(), static_cast<int32_t>(std::min<size_t>(copy.size(), INT32_MAX)));
    DibReader reader(&stream);
    if (compression == DibReader::kRle8) reader.DecodeRle8(pixels);
    else if (compression == DibReader::kRle4) reader.DecodeRle4(pixels);
    else reader.ReadPixelBuffer(pixels);

    for (uint32_t row = 0; row < h; ++row) {
        // The image keeps stored row 0 at RowPointer(0), whatever the direction.
        const uint8_t* source = pixels.RowPointer(row);
        uint32_t* target = targetRow(row);
        for (uint32_t x = 0; x < w; ++x) {
            RGBQUAD color;
            if (bitCount == 24) {
                color = RGBQUAD{source[3 * x], source[3 * x + 1], source[3 * x + 2], 0};
            } else {
                const uint32_t perByte = 8 / bitCount;
                // Pixels are packed from the high bits down. For 1-bit data x = 10 is in byte 1 at
                // shift 8 - 1 * (2 + 1) = 5; for 4-bit data even x takes the high nibble and odd x
                // the low one.
                const uint32_t shift = 8 - bitCount * (x % perByte + 1);
                color = colors[(source[x / perByte] >> shift) & ((1u << bitCount) - 1)];
            }
            target[x] = 0xFF000000u | uint32_t{color.rgbRed} << 16 | uint32_t{color.rgbGreen} << 8 | color.rgbBlue;
        }
    }
    cairo_surface_mark_dirty(out.get());
    return out;
}

// Fills the destination's outline with the decoded bitmap as the Cairo source, so a rotating or
// skewing mapping applies to outline and pixels alike. Nothing is drawn while a path is being
// recorded.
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
    // Zero sizes would divide by zero or leave a matrix without an inverse. Negative ones pass and
    // mirror the picture through a negative scale.
    if (sourceWidth == 0 || sourceHeight == 0 || targetWidth == 0 || targetHeight == 0) return;
    // Decoding costs by the size of the bitmap and filling by the area covered, so both are
    // charged; a large bitmap drawn very small still uses up budget.
    Charge(static_cast<double>(cairo_image_surface_get_width(bitmap.get())) * bitmapHeight);

    // Source pixels (top row first) to logical units, then to the raster.
    cairo_matrix_t sourceToLogical;
    // For source x 10 to 60 onto destination 100 to 300 the scale is 4 and the offset 100 - 10 * 4
    // = 60, which sends 10 to 100 and 60 to 300.
    cairo_matrix_init(&sourceToLogical, targetWidth / sourceWidth, 0, 0, targetHeight / sourceHeight,
                      destination.left - source.left * targetWidth / sourceWidth,
                      destination.top - source.top * targetHeight / sourceHeight);
    const cairo_matrix_t logicalToRaster = Transform();
    cairo_matrix_t sourceToRaster;
    cairo_matrix_multiply(&sourceToRaster, &sourceToLogical, &logicalToRaster);
    cairo_matrix_t rasterToSource = sourceToRaster;
    // Cairo wants the matrix that leads from the drawing space back to the pattern, so the mapping
    // is inverted. A flattened mapping has no inverse and draws nothing.
    if (cairo_matrix_invert(&rasterToSource) != CAIRO_STATUS_SUCCESS) return;
    // A destination squeezed to almost nothing is still invertible but yields enormous factors;
    // those and non-finite values are stopped before they reach Cairo.
    for (double value : {rasterToSource.xx, rasterToSource.yx, rasterToSource.xy, rasterToSource.yy, rasterToSource.x0, rasterToSource.y0})
        if (!std::isfinite(value) || std::fabs(value) > 1e9) return;

    cairo_t* c = cairo.get();
    cairo_new_path(c);
    const Point corners[] = {{destination.left, destination.top}, {destination.right, destination.top},
                             {destination.right, destination.bottom}, {destination.left, destination.bottom}};
    AddPolyline(corners, true, false);
    Charge(CurrentExtentsArea());
    cairo_pattern_t* pattern = cairo_pattern_create_for_surface(bitmap.get());
    cairo_pattern_set_matrix(pattern, &rasterToSource);
    // Padding repeats the edge pixels, so the filter does not blend the border with transparency
    // outside the bitmap.
    cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
    cairo_pattern_set_filter(pattern, CAIRO_FILTER_GOOD);
    // The blend operators match the bitwise operations exactly where channels are 0 or 255:
    // multiply acts as and, lighten as or, difference as xor. In-between values are
    // approximations. Other raster operations are drawn as a plain copy, since the bitmap is
    // opaque.
    switch (rop) {
    case 0x008800C6: cairo_set_operator(c, CAIRO_OPERATOR_MULTIPLY); break;    // source and destination
    case 0x00EE0086: cairo_set_operator(c, CAIRO_OPERATOR_LIGHTEN); break;     // source or destination
    case 0x00660046: cairo_set_operator(c, CAIRO_OPERATOR_DIFFERENCE); break;  // source xor destination
    default: cairo_set_operator(c, CAIRO_OPERATOR_OVER); break;
    }
    cairo_set_source(c, pattern);
    cairo_set_fill_rule(c, CAIRO_FILL_RULE_WINDING);
    cairo_fill(c);
    // The context took its own reference in cairo_set_source, and the pattern holds one on the
    // surface, so this call and the end of bitmap's scope just drop ours.
    cairo_pattern_destroy(pattern);
    cairo_set_operator(c, CAIRO_OPERATOR_OVER);
}

std::optional<Brush> Canvas::DibBrush(std::span<const uint8_t> info, std::span<const uint8_t> bits, uint32_t usage)
{
    SurfaceOwner bitmap = DibSurface(info, bits, usage);
    if (!bitmap) return std::nullopt;
    Brush brush;
    brush.style = kBrushPattern;
    // Brushes are copied when selected and when the state is saved; the shared pointer lets the
    // copies use one surface, freed with the last of them.
    brush.pattern = std::make_shared<SurfaceOwner>(std::move(bitmap));
    return brush;
}

}  // namespace metafile
