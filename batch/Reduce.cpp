#include "batch/Reduce.h"

#include <libimagequant.h>
#include <omp.h>

#include <algorithm>
#include <array>
#include <memory>
#include <unordered_map>
#include <vector>

#include "image/ImageFormat.h"
#include "image/KvImage.h"

namespace {

// The quantizer's speed: 1 is the slowest, 10 the fastest. On the 79-megapixel bench batch
// to GIF, one core: speed 6 took 29 s of processor time, 8 took 18 s and 10 took 13 s, and 10
// gave the best mean PSNR of the three (42.8 dB against 42.3 and 41.7; ImageMagick 42.1 in
// 25 s), so the fastest setting loses nothing here.
constexpr int kQuantizerSpeed = 10;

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

struct HistogramDeleter {
    void operator()(liq_histogram* histogram) const { liq_histogram_destroy(histogram); }
};

// Rows as the quantizer takes them: RGBA, alpha split at the middle, since transparency is
// all or nothing in every palette target.
void QuantizerRow(const RowReader& reader, uint32_t row, liq_color* out, uint32_t width)
{
    reader.Read(row, out);
    for (uint32_t x = 0; x < width; ++x) {
        out[x].a = out[x].a >= 128 ? 255 : 0;
        if (out[x].a == 0) out[x] = liq_color{0, 0, 0, 0};
    }
}

// The picture goes to the quantizer in bands of rows. Each band is a small image of its own,
// so only one band is ever copied to RGBA, and no band is large enough for the quantizer's
// low-memory mode, whose row buffers it does not always release. The palette comes from the
// histogram of every band; error diffusion starts afresh at each band, a few thousand rows
// apart at most, where it shows no seam.
constexpr uint64_t kBandPixels = 1u << 21;

uint32_t BandRows(uint32_t width)
{
    return static_cast<uint32_t>(std::max<uint64_t>(1, kBandPixels / std::max<uint32_t>(width, 1)));
}

class Band {
public:
    Band(const RowReader& reader, uint32_t width, uint32_t first, uint32_t count) : pixels(size_t{width} * count)
    {
        rows.resize(count);
        for (uint32_t y = 0; y < count; ++y) {
            liq_color* out = pixels.data() + size_t{y} * width;
            QuantizerRow(reader, first + y, out, width);
            rows[y] = out;
        }
    }
    void** Rows() { return rows.data(); }

private:
    std::vector<liq_color> pixels;
    std::vector<void*> rows;
};

std::string ColourCountText(uint32_t count)
{
    return std::to_string(count) + (count == 1 ? " colour" : " colours");
}

void SetPalette(KvImage& result, const liq_color* colours, uint32_t count)
{
    std::vector<RGBQUAD> palette(count);
    result.SetTransparentIndex(-1);
    for (uint32_t i = 0; i < count; ++i) {
        palette[i] = RGBQUAD{colours[i].b, colours[i].g, colours[i].r, 0};
        if (colours[i].a == 0 && !result.HasTransparentIndex()) result.SetTransparentIndex(static_cast<int32_t>(i));
    }
    result.SetPaletteEntries(palette.data(), count);
}

// A picture of at most 256 colours (transparency counting as one) needs no quantizer: each
// colour gets an entry, in the order first met, and the picture stays exact. Line art and
// drawings are mostly such pictures. Gives the count, or 0 for more colours.
uint32_t ExactPalette(const RowReader& reader, uint32_t width, uint32_t height, KvImage& result)
{
    std::unordered_map<uint32_t, uint8_t> indexOf;
    std::vector<liq_color> entries;
    std::vector<liq_color> row(width);
    const auto key = [](const liq_color& c) {
        return static_cast<uint32_t>(c.r) | static_cast<uint32_t>(c.g) << 8 | static_cast<uint32_t>(c.b) << 16 |
               static_cast<uint32_t>(c.a) << 24;
    };
    for (uint32_t y = 0; y < height; ++y) {
        QuantizerRow(reader, y, row.data(), width);
        uint8_t* out = result.RowPointer(y);
        uint32_t lastKey = 0;
        uint8_t lastIndex = 0;
        for (uint32_t x = 0; x < width; ++x) {
            const uint32_t k = key(row[x]);
            if (x > 0 && k == lastKey) {
                out[x] = lastIndex;
                continue;
            }
            auto found = indexOf.find(k);
            if (found == indexOf.end()) {
                if (entries.size() == 256) return 0;
                found = indexOf.emplace(k, static_cast<uint8_t>(entries.size())).first;
                entries.push_back(row[x]);
            }
            lastKey = k;
            lastIndex = found->second;
            out[x] = lastIndex;
        }
    }
    SetPalette(result, entries.data(), static_cast<uint32_t>(entries.size()));
    return static_cast<uint32_t>(entries.size());
}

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
    if (const uint32_t exact = ExactPalette(reader, width, height, result)) {
        if (!image.TakeOver(result, false)) return {};
        return ColourCountText(exact);
    }
    // The batch converts one file per core already; the quantizer's own threads would only
    // compete with the other files.
    omp_set_num_threads(1);
    const std::unique_ptr<liq_attr, AttrDeleter> attr(liq_attr_create());
    const std::unique_ptr<liq_histogram, HistogramDeleter> histogram(attr ? liq_histogram_create(attr.get()) : nullptr);
    if (!attr || !histogram) {
        image.SetLastError("cannot start the colour quantizer");
        return {};
    }
    liq_set_speed(attr.get(), kQuantizerSpeed);
    liq_set_max_colors(attr.get(), 256);
    const uint32_t bandRows = BandRows(width);
    for (uint32_t first = 0; first < height; first += bandRows) {
        const uint32_t count = std::min(bandRows, height - first);
        Band band(reader, width, first, count);
        const std::unique_ptr<liq_image, ImageDeleter> input(
            liq_image_create_rgba_rows(attr.get(), band.Rows(), static_cast<int>(width), static_cast<int>(count), 0));
        if (!input || liq_histogram_add_image(histogram.get(), attr.get(), input.get()) != LIQ_OK) {
            image.SetLastError("the colour quantizer refused the picture");
            return {};
        }
    }
    liq_result* raw = nullptr;
    if (liq_histogram_quantize(histogram.get(), attr.get(), &raw) != LIQ_OK || !raw) {
        image.SetLastError("the colour quantizer failed");
        return {};
    }
    const std::unique_ptr<liq_result, ResultDeleter> quantized(raw);
    liq_set_dithering_level(quantized.get(), 1.0f);
    // The quantizer writes rows in the order it was given them: the image's own, bottom first.
    std::vector<unsigned char*> rows(bandRows);
    for (uint32_t first = 0; first < height; first += bandRows) {
        const uint32_t count = std::min(bandRows, height - first);
        Band band(reader, width, first, count);
        const std::unique_ptr<liq_image, ImageDeleter> input(
            liq_image_create_rgba_rows(attr.get(), band.Rows(), static_cast<int>(width), static_cast<int>(count), 0));
        for (uint32_t y = 0; y < count; ++y) rows[y] = result.RowPointer(first + y);
        if (!input || liq_write_remapped_image_rows(quantized.get(), input.get(), rows.data()) != LIQ_OK) {
            image.SetLastError("the colour quantizer failed");
            return {};
        }
    }
    const liq_palette* palette = liq_get_palette(quantized.get());
    const uint32_t count = palette->count;
    SetPalette(result, palette->entries, count);
    if (!image.TakeOver(result, false)) return {};
    return ColourCountText(count);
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
