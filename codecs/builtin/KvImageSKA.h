// The SKA codec: a private uncompressed 8-bit palette format (9-byte header, 768-byte
// palette, one index per pixel, rows top first).
#pragma once

#include "image/KvImage.h"

class KvFile;

class KvImageSKA : public KvImage {
public:
    KvImageSKA() : KvImage(FORMAT_SKA) {}

    // An 8-bit image with a 256-entry palette. A header that does not match fails without a
    // text of its own.
    bool Decode(KvFile* stream);
    // 8-bit images as they are, 1- and 4-bit images widened to 8 bits; 24-bit is refused.
    bool Encode(KvFile* stream);

private:
    const char* DecodeImage(KvFile* stream);
    const char* EncodeImage(KvFile* stream);
};
