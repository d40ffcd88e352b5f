// Format ids, the extension table and the option-word slots.
#pragma once

#include <cstdint>
#include <string_view>

enum ImageFormat : uint32_t {
    FORMAT_UNKNOWN = 0,
    FORMAT_BMP = 1,
    FORMAT_GIF = 2,
    FORMAT_JPG = 3,
    FORMAT_PNG = 4,
    FORMAT_ICO = 5,
    FORMAT_TIF = 6,
    FORMAT_TGA = 7,
    FORMAT_PCX = 8,
    FORMAT_WBMP = 9,
    FORMAT_WMF = 10,
    FORMAT_JP2 = 11,
    FORMAT_JPC = 12,
    FORMAT_PGX = 13,
    FORMAT_PNM = 14,
    FORMAT_RAS = 15,
    FORMAT_JBG = 16,
    FORMAT_MNG = 17,
    FORMAT_SKA = 18,
    FORMAT_RAW = 19,
    FORMAT_AVIF = 20,
    FORMAT_HEIC = 21,
    FORMAT_JXL = 22,
    FORMAT_WEBP = 23,
};

constexpr uint32_t kFormatSlots = 23;

// The extensions of the formats added after the three-letter table (heic, heif, avif, avifs,
// webp, jxl) are matched whole, alone or followed by one blank as in the drop-down's item
// text; everything else by its first three characters. ASCII case is
// ignored; 0 when nothing matches.
uint32_t FormatFromExtension(std::string_view text);

// Option-word slot of a format: 0..15 map to themselves, 17..23 to 16..22, the rest to 0.
uint32_t FormatIndex(uint32_t format);

// Option-word bit of the AVIF, JPEG XL and WebP encoders: write losslessly. Their decoders set
// it for a lossless file, so a lossless file written again in its own format stays lossless.
constexpr uint32_t kLosslessOption = 1;
