// Bitmap files assembled byte by byte, for the BMP tests and the shared raster-format suite.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "support/LittleEndian.h"

namespace kvbmp {

using Bytes = std::vector<uint8_t>;

using kvtest::Put16;
using kvtest::Put32;

inline Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Info {
    uint32_t size = 40;
    int32_t width = 1;
    int32_t height = 1;
    uint16_t bitCount = 8;
    uint32_t compression = 0;
    uint32_t imageSize = 0;
    uint32_t colorsUsed = 0;
    uint16_t planes = 1;
    int32_t pixelsPerMetre = 2835;
    Bytes extra = {};  // bytes after the first 40 of a longer header (bit-field masks ...)
};

// The information header; a 12-byte one carries only the 16-bit sizes, planes and bit count.
inline Bytes InfoHeader(const Info& info)
{
    Bytes out;
    Put32(out, info.size);
    if (info.size == 12) {
        Put16(out, static_cast<uint32_t>(info.width));
        Put16(out, static_cast<uint32_t>(info.height));
        Put16(out, info.planes);
        Put16(out, info.bitCount);
        return out;
    }
    Put32(out, static_cast<uint32_t>(info.width));
    Put32(out, static_cast<uint32_t>(info.height));
    Put16(out, info.planes);
    Put16(out, info.bitCount);
    Put32(out, info.compression);
    Put32(out, info.imageSize);
    Put32(out, static_cast<uint32_t>(info.pixelsPerMetre));
    Put32(out, static_cast<uint32_t>(info.pixelsPerMetre));
    Put32(out, info.colorsUsed);
    Put32(out, 0);
    out = out + info.extra;
    out.resize(std::max<size_t>(out.size(), info.size), 0);
    return out;
}

// "BM" file header + information header + palette/masks + pixels; the pixel offset points
// gap bytes past the palette.
inline Bytes FileOf(const Info& info, const Bytes& palette, const Bytes& pixels, uint32_t gap = 0)
{
    const Bytes header = InfoHeader(info);
    const uint32_t offset = static_cast<uint32_t>(14 + header.size() + palette.size() + gap);
    Bytes out = {'B', 'M'};
    Put32(out, offset + static_cast<uint32_t>(pixels.size()));
    Put32(out, 0);
    Put32(out, offset);
    return out + header + palette + Bytes(gap, 0xEE) + pixels;
}

inline Bytes BareDib(const Info& info, const Bytes& palette, const Bytes& pixels)
{
    return InfoHeader(info) + palette + pixels;
}

// Palette records (blue, green, red, reserved) from 0xRRGGBB values; 3-byte records for OS/2 1.x.
inline Bytes PaletteOf(std::initializer_list<uint32_t> colors, int recordBytes = 4)
{
    Bytes out;
    for (uint32_t c : colors) {
        out.push_back(static_cast<uint8_t>(c));
        out.push_back(static_cast<uint8_t>(c >> 8));
        out.push_back(static_cast<uint8_t>(c >> 16));
        if (recordBytes == 4) out.push_back(0x55);  // reserved: must not leak into the image
    }
    return out;
}

inline Bytes Masks(uint32_t red, uint32_t green, uint32_t blue)
{
    Bytes out;
    Put32(out, red);
    Put32(out, green);
    Put32(out, blue);
    return out;
}

constexpr uint32_t kRed = 0xFF0000, kGreen = 0x00FF00, kBlue = 0x0000FF, kWhite = 0xFFFFFF;

// A 3 x 2 palette picture used by several cases: indices 0 red, 1 green, 2 blue, 3 white.
inline Info PaletteInfo(uint16_t bitCount, uint32_t compression = 0, uint32_t size = 40, int32_t height = 2)
{
    Info info;
    info.size = size;
    info.width = 3;
    info.height = height;
    info.bitCount = bitCount;
    info.compression = compression;
    return info;
}

inline const Bytes kFourColors = PaletteOf({kRed, kGreen, kBlue, kWhite});

template <typename Change>
Info With(Info info, Change change)
{
    change(info);
    return info;
}

}  // namespace kvbmp
