// ISO base media files that open with an ftyp box: which still-image family the brands name.
// HEIF (HEVC-coded) and AVIF (AV1-coded) share the container; a file whose brands name AV1
// belongs to AVIF even when its major brand is the generic mif1/msf1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

enum class IsoFamily { None, Heif, Avif };

inline IsoFamily IsoFamilyOf(const uint8_t* head, size_t got)
{
    if (got < 16 || std::memcmp(head + 4, "ftyp", 4) != 0) return IsoFamily::None;
    const uint32_t boxSize = static_cast<uint32_t>(head[0]) << 24 | static_cast<uint32_t>(head[1]) << 16 |
                             static_cast<uint32_t>(head[2]) << 8 | head[3];
    if (boxSize < 16) return IsoFamily::None;
    const auto isAvif = [](const uint8_t* b) { return !std::memcmp(b, "avif", 4) || !std::memcmp(b, "avis", 4); };
    const auto isHevc = [](const uint8_t* b) {
        static const char* const kBrands[] = {"heic", "heix", "hevc", "hevx", "heim", "heis", "hevm", "hevs"};
        for (const char* brand : kBrands)
            if (!std::memcmp(b, brand, 4)) return true;
        return false;
    };
    const auto isGeneric = [](const uint8_t* b) { return !std::memcmp(b, "mif1", 4) || !std::memcmp(b, "msf1", 4); };
    const uint8_t* major = head + 8;
    if (isHevc(major)) return IsoFamily::Heif;
    if (isAvif(major)) return IsoFamily::Avif;
    // Compatible brands follow the minor version, as far as the box and the bytes at hand go.
    const size_t end = boxSize < got ? boxSize : got;
    bool generic = isGeneric(major), hevc = false;
    for (size_t at = 16; at + 4 <= end; at += 4) {
        if (isAvif(head + at)) return IsoFamily::Avif;
        hevc = hevc || isHevc(head + at);
        generic = generic || isGeneric(head + at);
    }
    return (hevc || generic) ? IsoFamily::Heif : IsoFamily::None;
}
