// The metafile codec: placeable Windows metafiles and enhanced metafiles, drawn by our own
// player into a white raster; pictures written as a placeable metafile of one bitmap.
#pragma once

#include <cstdint>
#include <vector>

#include "image/EncoderAccepts.h"
#include "image/KvImage.h"

class KvFile;

// The 22-byte header in front of a placeable Windows metafile.
struct PlaceableHeader {
    uint32_t key = 0;
    uint16_t handle = 0;
    int16_t left = 0;
    int16_t top = 0;
    int16_t right = 0;
    int16_t bottom = 0;
    uint16_t unitsPerInch = 0;
    uint32_t reserved = 0;
    uint16_t checksum = 0;
};

// The fields of an enhanced metafile's header record that decide the raster and its mapping.
struct EnhancedHeader {
    int32_t bounds[4] = {};  // left, top, right, bottom in reference-device pixels
    int32_t frame[4] = {};   // the picture frame in 0.01 mm
    int32_t deviceSize[2] = {};       // reference device in pixels
    int32_t deviceMillimeters[2] = {};  // and in millimetres
};

class KvImageWMF : public KvImage {
public:
    // The resolution that stands in for the screen's when a placeable metafile's units are
    // turned into pixels: there is no display to ask, and 96 dpi is what desktops report.
    static constexpr int32_t kScreenDpi = 96;
    static constexpr int32_t kMaxRasterSide = 4000;

    KvImageWMF() : KvImage(FORMAT_WMF) {}

    // forcedWidth and forcedHeight, when not 0, replace the computed raster size.
    bool Decode(KvFile* stream, int32_t forcedWidth = 0, int32_t forcedHeight = 0);
    bool Encode(KvFile* stream);
    // One bitmap record: palette pictures (written as 8-bit) and 24-bit colour, no alpha, at
    // most 32767 pixels a side.
    static constexpr EncoderAccepts kAccepts{
        .paletteDepths = kAnyPalette, .grey = true, .colour = true, .largestSide = 32767};

    static bool CheckPlaceableHeader(const PlaceableHeader& header);
    static PlaceableHeader ParsePlaceableHeader(const uint8_t* bytes);
    static void ClampRasterSize(int32_t& width, int32_t& height);
    // Pixels of a placeable metafile's box at kScreenDpi, rounded to nearest as the division
    // truncates toward zero.
    static int32_t PlaceableExtent(int32_t low, int32_t high, int32_t unitsPerInch);

private:
    // The 16-bit records (from the metafile header on), or nothing when the stream does not
    // hold a placeable metafile.
    bool ReadPlaceableMetafile(KvFile* stream, int32_t start, std::vector<uint8_t>& records,
                               PlaceableHeader& placeable);
    bool ReadEnhancedMetafile(KvFile* stream, int32_t start, std::vector<uint8_t>& records, EnhancedHeader& header);
    const char* DecodeImage(KvFile* stream, int32_t forcedWidth, int32_t forcedHeight);
};
