// HEIF/HEIC reading and writing through libheif (HEVC decoded by libde265, encoded by x265).
#pragma once

#include <cstddef>
#include <cstdint>

#include "image/KvImage.h"

class KvFile;

class KvImageHEIF : public KvImage {
public:
    KvImageHEIF() : KvImage(FORMAT_HEIC) {}

    // An ftyp box whose brands name HEVC pictures or the generic HEIF brands (and not AV1).
    static bool IsHeif(const uint8_t* head, size_t got);

    // Reads the primary picture with its crop, rotation and mirror applied.
    bool Decode(KvFile* stream);
    // HEVC at Quality().
    bool Encode(KvFile* stream);

private:
    const char* DecodeFile(KvFile* stream);
    const char* EncodeFile(KvFile* stream);
};
