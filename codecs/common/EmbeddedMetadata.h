// Colour profile, EXIF and XMP blocks a file carries, as the codecs' libraries find them. The
// image object has no place for them yet; the codecs that read them offer ReadMetadata so that
// a caller (a writer carrying them over) can ask.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "image/Limits.h"

struct EmbeddedMetadata {
    std::vector<uint8_t> icc;   // an ICC profile, as stored
    std::vector<uint8_t> exif;  // starting at the TIFF header ("II*\0" or "MM\0*")
    std::vector<uint8_t> xmp;   // the XMP packet, as stored
};

// An EXIF block as the containers store it: ISO media files put a four-byte offset to the TIFF
// header in front, some writers the JPEG APP1 "Exif\0\0" mark. Gives the block from its TIFF
// header on, or nothing when there is none where one of those forms says.
inline std::vector<uint8_t> ExifFromTiffHeader(const uint8_t* data, size_t size)
{
    const auto tiffAt = [&](size_t at) {
        return at + 4 <= size && ((std::memcmp(data + at, "II*\0", 4) == 0) || std::memcmp(data + at, "MM\0*", 4) == 0);
    };
    size_t at = 0;
    if (size > limits::kMetadataBytes) return {};
    if (tiffAt(0)) at = 0;
    else if (size >= 6 && std::memcmp(data, "Exif\0\0", 6) == 0 && tiffAt(6)) at = 6;
    else if (size >= 4) {
        const uint64_t offset = static_cast<uint64_t>(data[0]) << 24 | static_cast<uint64_t>(data[1]) << 16 |
                                static_cast<uint64_t>(data[2]) << 8 | data[3];
        if (offset > size - 4) return {};
        at = 4 + static_cast<size_t>(offset);
        if (at + 6 <= size && std::memcmp(data + at, "Exif\0\0", 6) == 0) at += 6;
        if (!tiffAt(at)) return {};
    } else {
        return {};
    }
    return std::vector<uint8_t>(data + at, data + size);
}
