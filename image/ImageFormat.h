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
};

constexpr uint32_t kFormatSlots = 19;

// Only the first three characters count, ignoring ASCII case; 0 when nothing matches.
uint32_t FormatFromExtension(std::string_view text);

// Option-word slot of a format: 0..15 map to themselves, 17..19 to 16..18, the rest to 0.
uint32_t FormatIndex(uint32_t format);
