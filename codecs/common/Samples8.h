// What the codecs whose libraries work on whole pictures in memory (WebP, HEIF, AVIF, JPEG XL)
// share: the encoded file read into memory under the file cap, decoded 8-bit rows stored into
// the image's bottom-up planes, and the image's pixels gathered as top-first 8-bit samples
// for an encoder. Palette pictures are read through their palette, so an encoder never sees
// an index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "image/KvImage.h"

class KvFile;

// Reads the stream from its position to its end into bytes. Refused (with a text) beyond
// limits::EncodedBytes(), before anything is allocated.
const char* ReadRestOfStream(KvFile* stream, std::vector<uint8_t>& bytes);

// Writes every byte or fails.
bool WriteWhole(KvFile* stream, const uint8_t* data, size_t size);

// Channels of a top-first row of 8-bit samples: grey, grey + alpha, RGB or RGBA.
enum class SampleLayout : uint8_t { Grey = 1, GreyAlpha = 2, Rgb = 3, Rgba = 4 };

inline uint32_t ChannelsOf(SampleLayout layout) { return static_cast<uint32_t>(layout); }
inline bool HasAlphaChannel(SampleLayout layout)
{
    return layout == SampleLayout::GreyAlpha || layout == SampleLayout::Rgba;
}
inline bool IsGreyLayout(SampleLayout layout)
{
    return layout == SampleLayout::Grey || layout == SampleLayout::GreyAlpha;
}

// A deep sample v of a picture whose samples run to max, rounded to 8 bits.
inline uint8_t RoundTo8(uint32_t v, uint32_t max)
{
    return static_cast<uint8_t>((v * 255u + max / 2) / max);
}

// Whether CreatePicture could hold width x height in layout under the image cap: the header
// step asks before the library or we allocate anything for the pixels.
bool FitsImageCap(uint64_t width, uint64_t height, SampleLayout layout);

// Creates an 8-bit identity-grey or a 24-bit picture of format, with an alpha plane when the
// layout has alpha. Null with the image's text when the cap or memory refuse.
bool CreatePicture(KvImage& image, uint32_t width, uint32_t height, SampleLayout layout, uint32_t format);

// Stores count pixels of samples in layout into picture row top (0 = top) from column x on,
// converting between grey and colour if the picture was created otherwise. The caller keeps
// x + count within the width.
void StoreSpan(KvImage& image, uint32_t top, uint32_t x, uint32_t count, const uint8_t* samples, SampleLayout layout);

// A whole row: StoreSpan from column 0 over the width.
inline void StoreRow(KvImage& image, uint32_t top, const uint8_t* samples, SampleLayout layout)
{
    StoreSpan(image, top, 0, image.Width(), samples, layout);
}

// Straight alpha from premultiplied samples, in place over a row of width pixels.
void UnpremultiplyRow(uint8_t* samples, uint32_t width, SampleLayout layout);

// The image's pixels for an encoder: top-first, packed rows, layout chosen from the image
// (grey for identity-grey pictures, alpha only when some pixel is not opaque).
struct GatheredPixels {
    uint32_t width = 0;
    uint32_t height = 0;
    SampleLayout layout = SampleLayout::Rgb;
    std::vector<uint8_t> samples;
    size_t RowBytes() const { return static_cast<size_t>(width) * ChannelsOf(layout); }
};

// allowGrey false gives RGB(A) for grey pictures too. Null on success, or the refusal.
const char* GatherPixels(const KvImage& image, bool allowGrey, GatheredPixels& pixels);
