/*
 * Moves whole encoded files between stream and memory, and pixels between top-first 8-bit rows and
 * the image's bottom-up planes. For decoding, CreatePicture settles depth, palette and alpha
 * plane, and StoreSpan then adapts each span to what it finds there, so creation has to come
 * first. UnpremultiplyRow works on the samples alone, before they are stored. For encoding,
 * GatherPixels picks one layout for the whole picture and then expands each pixel into it.
 */
#include "codecs/common/Samples8.h"

#include <cstring>

#include "image/CheckedSize.h"
#include "image/KvFile.h"
#include "image/Limits.h"

const char* ReadRestOfStream(KvFile* stream, std::vector<uint8_t>& bytes)
{
    const int32_t start = stream->Tell();
    const int32_t size = stream->Size();
    // Checked before the subtraction, so a failed Tell or a position past the end cannot turn into
    // a huge unsigned count.
    if (start < 0 || size < start) return "cannot tell the size of the stream";
    const uint64_t count = static_cast<uint64_t>(size - start);
    if (count > limits::EncodedBytes()) return "file too large";
    bytes.resize(static_cast<size_t>(count));
    // An empty remainder skips the read and still succeeds. A short read is no refusal either:
    // bytes shrinks to what arrived, and the decoder meets the truncation.
    const size_t got = count ? stream->Read(bytes.data(), 1, bytes.size()) : 0;
    bytes.resize(got);
    return nullptr;
}

bool WriteWhole(KvFile* stream, const uint8_t* data, size_t size)
{
    return size == 0 || stream->Write(data, 1, size) == size;
}

bool FitsImageCap(uint64_t width, uint64_t height, SampleLayout layout)
{
    if (width == 0 || height == 0 || width > INT32_MAX || height > INT32_MAX) return false;
    const std::optional<uint64_t> stride = CheckedRowBytes(width, IsGreyLayout(layout) ? 8 : 24, 4);
    // Both products are checked, so an overflow yields no value and counts as not fitting instead
    // of wrapping to a small size.
    const std::optional<uint64_t> bytes = stride ? CheckedProduct(*stride, height) : std::nullopt;
    return bytes && *bytes <= limits::ImageBytes();
}

bool CreatePicture(KvImage& image, uint32_t width, uint32_t height, SampleLayout layout, uint32_t format)
{
    const bool grey = IsGreyLayout(layout);
    if (!image.Create(width, height, grey ? 8 : 24, format)) return false;
    // The ramp makes each index equal its grey level, which lets StoreSpan write grey samples
    // straight into the 8-bit plane.
    if (grey) {
        RGBQUAD* palette = image.Palette();
        for (uint32_t i = 0; i < 256; ++i)
            palette[i] = RGBQUAD{static_cast<uint8_t>(i), static_cast<uint8_t>(i), static_cast<uint8_t>(i), 0};
    }
    if (HasAlphaChannel(layout) && !image.CreateAlpha()) {
        image.SetLastError("cannot allocate the alpha plane");
        return false;
    }
    return true;
}

void StoreSpan(KvImage& image, uint32_t top, uint32_t x0, uint32_t count, const uint8_t* samples, SampleLayout layout)
{
    // Flips the row: in a picture 10 high, top 0 is stored in row 9 and top 9 in row 0. The alpha
    // plane uses the same flipped row.
    const uint32_t row = image.Height() - 1 - top;
    const uint32_t channels = ChannelsOf(layout);
    const bool greySource = IsGreyLayout(layout);
    if (image.BitDepth() == 8) {
        uint8_t* target = image.RowPointer(row) + x0;
        // A colour source kept as grey has equal channels: take the green one.
        const uint32_t channel = greySource ? 0 : 1;
        for (uint32_t x = 0; x < count; ++x) target[x] = samples[x * channels + channel];
    } else {
        uint8_t* target = image.RowPointer(row) + 3 * static_cast<size_t>(x0);
        for (uint32_t x = 0; x < count; ++x, target += 3) {
            const uint8_t* p = samples + static_cast<size_t>(x) * channels;
            if (greySource) {
                target[0] = target[1] = target[2] = p[0];
            } else {
                // Samples come as red, green, blue; the image keeps blue first.
                target[0] = p[2];
                target[1] = p[1];
                target[2] = p[0];
            }
        }
    }
    // The plane has no row padding, so its rows are width bytes apart, unlike the pixel rows.
    // Alpha is the last channel of a sample; a layout without it marks the span opaque rather than
    // leaving old values.
    if (uint8_t* alpha = image.AlphaPlane()) {
        uint8_t* plane = alpha + static_cast<size_t>(row) * image.Width() + x0;
        if (HasAlphaChannel(layout)) {
            for (uint32_t x = 0; x < count; ++x) plane[x] = samples[x * channels + channels - 1];
        } else {
            std::memset(plane, 255, count);
        }
    }
}

void UnpremultiplyRow(uint8_t* samples, uint32_t width, SampleLayout layout)
{
    if (!HasAlphaChannel(layout)) return;
    const uint32_t channels = ChannelsOf(layout);
    for (uint32_t x = 0; x < width; ++x) {
        uint8_t* p = samples + static_cast<size_t>(x) * channels;
        const uint32_t a = p[channels - 1];
        if (a == 255) continue;
        for (uint32_t c = 0; c + 1 < channels; ++c) {
            // Rounded division, with zero alpha giving 0 instead of dividing by it. With alpha
            // 128, a stored 64 becomes (16320 + 64) / 128 = 128. A colour above its alpha, such as
            // 200 with alpha 100, would give 510 and is held at 255.
            const uint32_t v = a == 0 ? 0 : (p[c] * 255u + a / 2) / a;
            p[c] = static_cast<uint8_t>(v > 255 ? 255 : v);
        }
    }
}

namespace {

// The alpha of pixel x in bottom-up row, from the plane or a transparent palette index.
bool AnyTransparent(const KvImage& image)
{
    // An alpha plane decides alone: when it is fully opaque the answer is false, even if a
    // transparent index is set.
    if (const uint8_t* alpha = image.AlphaPlane()) {
        const size_t count = static_cast<size_t>(image.Width()) * image.Height();
        for (size_t i = 0; i < count; ++i)
            if (alpha[i] != 255) return true;
        return false;
    }
    return image.BitDepth() <= 8 && image.HasTransparentIndex();
}

}  // namespace

const char* GatherPixels(const KvImage& image, bool allowGrey, GatheredPixels& pixels)
{
    if (!image.HasPixels()) return "null image!!!";
    const uint32_t depth = image.BitDepth();
    if (depth != 1 && depth != 4 && depth != 8 && depth != 24) return "unsupported bit depth";
    const uint32_t width = image.Width();
    const uint32_t height = image.Height();
    const bool withAlpha = AnyTransparent(image);
    const bool grey = allowGrey && depth == 8 && image.IsGreyRamp();
    pixels.width = width;
    pixels.height = height;
    pixels.layout = grey ? (withAlpha ? SampleLayout::GreyAlpha : SampleLayout::Grey)
                         : (withAlpha ? SampleLayout::Rgba : SampleLayout::Rgb);
    const uint32_t channels = ChannelsOf(pixels.layout);
    // RowBytes depends on width and layout, so both are set before this.
    pixels.samples.resize(pixels.RowBytes() * height);
    const RGBQUAD* palette = depth <= 8 ? image.Palette() : nullptr;
    const uint32_t colors = depth <= 8 ? image.ColorCount() : 0;
    // -1 matches no index, so pictures without a transparent index stay opaque in the test below.
    const int32_t transparent = image.HasTransparentIndex() ? image.TransparentIndex() : -1;
    const uint8_t* alpha = image.AlphaPlane();
    for (uint32_t top = 0; top < height; ++top) {
        const uint32_t row = height - 1 - top;
        const uint8_t* source = image.RowPointer(row);
        const uint8_t* plane = alpha ? alpha + static_cast<size_t>(row) * width : nullptr;
        uint8_t* out = pixels.samples.data() + top * pixels.RowBytes();
        for (uint32_t x = 0; x < width; ++x, out += channels) {
            uint8_t r, g, b, a = 255;
            if (depth == 24) {
                b = source[3 * x];
                g = source[3 * x + 1];
                r = source[3 * x + 2];
            } else {
                uint32_t index;
                // Packed pixels run from the high bits down: at 4 bits, pixel 0 is the high nibble
                // of byte 0; at 1 bit, pixel 10 is byte 1 shifted right by 5.
                if (depth == 8) index = source[x];
                else if (depth == 4) index = (x % 2 == 0) ? source[x / 2] >> 4 : source[x / 2] & 0x0F;
                else index = (source[x / 8] >> (7 - x % 8)) & 1;
                // An index beyond the palette reads as black instead of running past its end.
                const RGBQUAD entry = index < colors ? palette[index] : RGBQUAD{0, 0, 0, 0};
                r = entry.rgbRed;
                g = entry.rgbGreen;
                b = entry.rgbBlue;
                if (!plane && static_cast<int32_t>(index) == transparent) a = 0;
            }
            if (plane) a = plane[x];
            if (grey) {
                out[0] = r;
            } else {
                out[0] = r;
                out[1] = g;
                out[2] = b;
            }
            if (withAlpha) out[channels - 1] = a;
        }
    }
    return nullptr;
}
