// The PCX codec: run-length coded packed-pixel and bit-plane pictures, one per file.
#pragma once

#include "image/KvImage.h"

class KvFile;

class KvImagePCX : public KvImage {
public:
    KvImagePCX() : KvImage(FORMAT_PCX) {}

    // Packed pixels of 1, 2, 4 or 8 bits, 2-4 bit planes, 3 or 4 planes of 8 bits.
    bool Decode(KvFile* stream);
    // 1-bit and 4-bit images as bit planes, 8-bit images with the 256-colour trailer, 24-bit
    // images as 3 planes (4 with the alpha plane).
    bool Encode(KvFile* stream);

private:
    // The decoding steps, defined in the source.
    struct Reader;
    const char* EncodeImage(KvFile* stream);
};
