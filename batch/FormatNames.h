// The twenty-three target formats the converter offers, in the order of its drop-down before
// sorting. The window, the command line and the batch all read this one table.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "image/ImageFormat.h"

struct FormatName {
    std::string_view name;  // as the user types and the output name ends: "WBMP"
    uint32_t format;        // the id the name gives
};

inline constexpr std::array<FormatName, 23> kFormatNames = {{
    {"BMP", FORMAT_BMP},  {"GIF", FORMAT_GIF},   {"JPG", FORMAT_JPG}, {"PNG", FORMAT_PNG},
    {"MNG", FORMAT_MNG},  {"ICO", FORMAT_ICO},   {"TIF", FORMAT_TIF}, {"TGA", FORMAT_TGA},
    {"PCX", FORMAT_PCX},  {"WBMP", FORMAT_WBMP}, {"WMF", FORMAT_WMF}, {"JBG", FORMAT_JBG},
    {"JP2", FORMAT_JP2},  {"JPC", FORMAT_JPC},   {"PGX", FORMAT_PGX}, {"PNM", FORMAT_PNM},
    {"RAS", FORMAT_RAS},  {"SKA", FORMAT_SKA},   {"RAW", FORMAT_RAW},
    {"AVIF", FORMAT_AVIF}, {"HEIC", FORMAT_HEIC}, {"JXL", FORMAT_JXL}, {"WEBP", FORMAT_WEBP},
}};

// The drop-down's text for a format: its name followed by one blank ("WBMP ").
std::string ItemText(const FormatName& format);

// The entry whose name or item text equals text, ignoring ASCII case; null for anything else.
const FormatName* FindFormatName(std::string_view text);
