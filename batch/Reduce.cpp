#include "batch/Reduce.h"

#include <libimagequant.h>
#include <omp.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "image/ImageFormat.h"
#include "image/KvImage.h"

namespace {

// The quantizer's speed: 1 is the slowest and best, 10 the fastest. At 6 a 12-megapixel photo
// quantizes in well under a second with no visible loss against the slowest setting.
constexpr int kQuantizerSpeed = 6;

// Rec. 601 luma, as grey conversions in the field compute it, rounded.
inline uint8_t Luminance(uint8_t red, uint8_t green, uint8_t blue)
{
    return static_cast<uint8_t>((299u * red + 587u * green + 114u * blue + 500u) / 1000u);
}

// One row of the picture as colours, alpha from the alpha plane or the transparent index.
// Palette pictures are expanded through a table; 24-bit rows are read in place.
class RowReader {
public:
    explicit RowReader(const KvImage& image) : image(image)
    {
        if (image.HasPalette()) {
            for (uint32_t i = 0; i < image.ColorCount() && i < 256; ++i) {
                const RGBQUAD entry = image.PaletteEntry(i);
                palette[i] = liq_color{entry.rgbRed, entry.rgbGreen, entry.rgbBlue, 255};
            }
            if (image.HasTransparentIndex() && image.TransparentIndex() < 256)
                palette[static_cast<size_t>(image.TransparentIndex())].a = 0;
        }
    }

    void Read(uint32_t row, liq_color* out) const
    {
        const uint8_t* pixels = image.RowPointer(row);
        const uint32_t width = image.Width();
        switch (image.BitDepth()) {
        case 24:
            for (uint32_t x = 0; x < width; ++x, pixels += 3) out[x] = liq_color{pixels[2], pixels[1], pixels[0], 255};
            break;
        case 8:
            for (uint32_t x = 0; x < width; ++x) out[x] = palette[pixels[x]];
            break;
        case 4:
            for (uint32_t x = 0; x < width; ++x) out[x] = palette[(pixels[x >> 1] >> ((x & 1) ? 0 : 4)) & 0x0F];
            break;
        case 1:
            for (uint32_t x = 0; x < width; ++x) out[x] = palette[(pixels[x >> 3] >> (7 - (x & 7))) & 1];
            break;
        default:
            for (uint32_t x = 0; x < width; ++x) out[x] = liq_color{0, 0, 0, 255};
            break;
        }
        if (image.HasAlpha()) {
            const uint8_t* alpha = image.AlphaPlane() + static_cast<size_t>(row) * width;
            for (uint32_t x = 0; x < width; ++x) out[x].a = alpha[x];
        }
    }

private:
    const KvImage& image;
    std::array<liq_color, 256> palette{};
};

// Luminance of a row; transparent pixels count as white, the paper they would show.
void LuminanceRow(const RowReader& reader, uint32_t row, std::vector<liq_color>& colours, uint8_t* out)
{
    reader.Read(row, colours.data());
    for (size_t x = 0; x < colours.size(); ++x) {
        const liq_color& c = colours[x];
        out[x] = c.a < 128 ? 255 : Luminance(c.r, c.g, c.b);
    }
}

// The distinct luminances of the picture when there are at most two, else an empty list.
std::vector<uint8_t> TwoLevels(const KvImage& image, const RowReader& reader)
{
    std::vector<uint8_t> levels;
    std::vector<liq_color> colours(image.Width());
    std::vector<uint8_t> row(image.Width());
    for (uint32_t y = 0; y < image.Height(); ++y) {
        LuminanceRow(reader, y, colours, row.data());
        for (const uint8_t level : row) {
            if (levels.size() == 1 && levels[0] == level) continue;
            if (levels.size() == 2 && (levels[0] == level || levels[1] == level)) continue;
            if (levels.size() == 2) return {};
            levels.push_back(level);
        }
    }
    return levels;
}

// A 1-bit picture with the palette black, white; its rows are filled by the caller.
bool MakeBlackAndWhite(KvImage& target, const KvImage& source)
{
    target.CopySettings(source);
    if (!target.Create(source.Width(), source.Height(), 1, source.Format())) return false;
    target.MakeGreyRamp();
    target.SetTransparentIndex(-1);
    target.Fill(0);
    return true;
}

std::string ToOneBit(KvImage& image)
{
    const RowReader reader(image);
    KvImage result(FORMAT_UNKNOWN);
    if (!MakeBlackAndWhite(result, image)) {
        image.SetLastError(result.LastError());
        return {};
    }
    const uint32_t width = image.Width();
    const uint32_t height = image.Height();
    std::vector<liq_color> colours(width);
    std::vector<uint8_t> levels(width);
    const std::vector<uint8_t> two = TwoLevels(image, reader);
    std::string done;
    if (!two.empty()) {
        // Two colours stay two, the darker black and the lighter white; a single colour is
        // black or white by its brightness.
        const int white = two.size() == 2 ? std::max(two[0], two[1]) : (two[0] >= 128 ? two[0] : -1);
        for (uint32_t y = 0; y < height; ++y) {
            LuminanceRow(reader, y, colours, levels.data());
            uint8_t* bits = result.RowPointer(y);
            for (uint32_t x = 0; x < width; ++x)
                if (levels[x] == white) bits[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
        }
        done = "2 colours";
    } else {
        // Floyd-Steinberg from the top row down, each error shared 7/16 right, 3/16 below
        // left, 5/16 below, 1/16 below right; two rows of errors, with a guard column each side.
        std::vector<int> current(width + 2), next(width + 2);
        for (uint32_t top = 0; top < height; ++top) {
            const uint32_t y = height - 1 - top;
            LuminanceRow(reader, y, colours, levels.data());
            uint8_t* bits = result.RowPointer(y);
            std::fill(next.begin(), next.end(), 0);
            for (uint32_t x = 0; x < width; ++x) {
                const int wanted = levels[x] + current[x + 1] / 16;
                const int shown = wanted >= 128 ? 255 : 0;
                if (shown) bits[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
                const int error = wanted - shown;
                current[x + 2] += error * 7;
                next[x] += error * 3;
                next[x + 1] += error * 5;
                next[x + 2] += error;
            }
            current.swap(next);
        }
        done = "1 bit, dithered";
    }
    if (!image.TakeOver(result, false)) return {};
    return done;
}

std::string ToGrey(KvImage& image)
{
    const RowReader reader(image);
    KvImage result(FORMAT_UNKNOWN);
    result.CopySettings(image);
    if (!result.Create(image.Width(), image.Height(), 8, image.Format())) {
        image.SetLastError(result.LastError());
        return {};
    }
    result.MakeGreyRamp();
    result.SetTransparentIndex(-1);
    std::vector<liq_color> colours(image.Width());
    for (uint32_t y = 0; y < image.Height(); ++y) {
        reader.Read(y, colours.data());
        uint8_t* row = result.RowPointer(y);
        for (uint32_t x = 0; x < image.Width(); ++x) row[x] = Luminance(colours[x].r, colours[x].g, colours[x].b);
    }
    if (!image.TakeOver(result, false)) return {};
    return "grey";
}

struct AttrDeleter {
    void operator()(liq_attr* attr) const { liq_attr_destroy(attr); }
};
struct ImageDeleter {
    void operator()(liq_image* image) const { liq_image_destroy(image); }
};
struct ResultDeleter {
    void operator()(liq_result* result) const { liq_result_destroy(result); }
};

// The quantizer asks for rows as it needs them, so no RGBA copy of the picture is made.
// Transparency is all or nothing in every palette target, so alpha is split at the middle.
struct QuantizerSource {
    const RowReader* reader;
    static void Row(liq_color out[], int row, int width, void* self)
    {
        static_cast<QuantizerSource*>(self)->reader->Read(static_cast<uint32_t>(row), out);
        for (int x = 0; x < width; ++x) {
            out[x].a = out[x].a >= 128 ? 255 : 0;
            if (out[x].a == 0) out[x] = liq_color{0, 0, 0, 0};
        }
    }
};

std::string ToPalette(KvImage& image)
{
    const RowReader reader(image);
    const uint32_t width = image.Width();
    const uint32_t height = image.Height();
    KvImage result(FORMAT_UNKNOWN);
    result.CopySettings(image);
    if (!result.Create(width, height, 8, image.Format())) {
        image.SetLastError(result.LastError());
        return {};
    }
    // The batch converts one file per core already; the quantizer's own threads would only
    // compete with the other files.
    omp_set_num_threads(1);
    const std::unique_ptr<liq_attr, AttrDeleter> attr(liq_attr_create());
    if (!attr) {
        image.SetLastError("cannot start the colour quantizer");
        return {};
    }
    liq_set_speed(attr.get(), kQuantizerSpeed);
    liq_set_max_colors(attr.get(), 256);
    QuantizerSource source{&reader};
    const std::unique_ptr<liq_image, ImageDeleter> input(
        liq_image_create_custom(attr.get(), QuantizerSource::Row, &source, static_cast<int>(width), static_cast<int>(height), 0));
    if (!input) {
        image.SetLastError("the colour quantizer refused the picture size");
        return {};
    }
    liq_result* raw = nullptr;
    if (liq_image_quantize(input.get(), attr.get(), &raw) != LIQ_OK || !raw) {
        image.SetLastError("the colour quantizer failed");
        return {};
    }
    const std::unique_ptr<liq_result, ResultDeleter> quantized(raw);
    liq_set_dithering_level(quantized.get(), 1.0f);
    // The quantizer writes rows in the order it was given them: the image's own, bottom first.
    std::vector<unsigned char*> rows(height);
    for (uint32_t y = 0; y < height; ++y) rows[y] = result.RowPointer(y);
    if (liq_write_remapped_image_rows(quantized.get(), input.get(), rows.data()) != LIQ_OK) {
        image.SetLastError("the colour quantizer failed");
        return {};
    }
    const liq_palette* palette = liq_get_palette(quantized.get());
    result.SetTransparentIndex(-1);
    std::vector<RGBQUAD> entries(palette->count);
    for (unsigned i = 0; i < palette->count; ++i) {
        const liq_color& c = palette->entries[i];
        entries[i] = RGBQUAD{c.b, c.g, c.r, 0};
        if (c.a == 0 && !result.HasTransparentIndex()) result.SetTransparentIndex(static_cast<int32_t>(i));
    }
    result.SetPaletteEntries(entries.data(), palette->count);
    if (!image.TakeOver(result, false)) return {};
    return std::to_string(palette->count) + (palette->count == 1 ? " colour" : " colours");
}

bool IsBlackThenWhite(const KvImage& image)
{
    return image.BitDepth() == 1 && image.PaletteEntry(0) == (RGBQUAD{0, 0, 0, 0}) &&
           image.PaletteEntry(1) == (RGBQUAD{255, 255, 255, 0});
}

// Two entries, black and white in either order: what one bit plane holds as it is.
bool IsBlackAndWhite(const KvImage& image)
{
    if (image.BitDepth() != 1 || image.ColorCount() != 2) return false;
    const RGBQUAD black{0, 0, 0, 0}, white{255, 255, 255, 0};
    const RGBQUAD first = image.PaletteEntry(0), second = image.PaletteEntry(1);
    return (first == black && second == white) || (first == white && second == black);
}

bool IsIdentityGrey(const KvImage& image)
{
    return image.BitDepth() == 8 && image.IsGreyRamp();
}

bool PaletteIsGrey(const KvImage& image)
{
    if (!image.HasPalette()) return false;
    for (uint32_t i = 0; i < image.ColorCount(); ++i) {
        const RGBQUAD entry = image.PaletteEntry(i);
        if (entry.rgbRed != entry.rgbGreen || entry.rgbGreen != entry.rgbBlue) return false;
    }
    return true;
}

}  // namespace

Reduction ReductionFor(const KvImage& image, uint32_t format, const ReductionChoice& choice)
{
    if (!image.HasPixels()) return Reduction::None;
    switch (format) {
    case FORMAT_WBMP:
        // WBMP stores 0 black and 1 white whatever the palette says: any other 1-bit palette
        // (white first, or two colours) is mapped by brightness rather than written inverted.
        return IsBlackThenWhite(image) ? Reduction::None : Reduction::OneBit;
    case FORMAT_JBG:
        // Bit planes hold black and white or grey levels; grey palettes are widened instead.
        // A one-bit picture of other colours is mapped by brightness, as for WBMP.
        if (IsBlackAndWhite(image) || IsIdentityGrey(image)) return Reduction::None;
        if (PaletteIsGrey(image) && image.BitDepth() > 1) return Reduction::None;
        return Reduction::OneBit;
    case FORMAT_SKA:
        return image.BitDepth() > 8 ? Reduction::Palette256 : Reduction::None;
    case FORMAT_GIF:
        return image.BitDepth() > 8 && !choice.gifTrueColour ? Reduction::Palette256 : Reduction::None;
    case FORMAT_PGX:
        // One grey channel: grey palettes are widened without loss, colours become luminance.
        if (IsIdentityGrey(image) || PaletteIsGrey(image)) return Reduction::None;
        return Reduction::Grey;
    default:
        return Reduction::None;
    }
}

std::string Reduce(KvImage& image, Reduction reduction)
{
    switch (reduction) {
    case Reduction::OneBit: return ToOneBit(image);
    case Reduction::Palette256: return ToPalette(image);
    case Reduction::Grey: return ToGrey(image);
    case Reduction::None: break;
    }
    return {};
}
