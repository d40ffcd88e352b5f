// The TGA codec: Truevision Targa files, one picture each.
#pragma once

#include "image/KvImage.h"

class KvFile;

class KvImageTGA : public KvImage {
public:
    KvImageTGA() : KvImage(FORMAT_TGA) {}

    // Uncompressed and run-length files: colour-mapped, true colour and grey, any row order.
    bool Decode(KvFile* stream);
    // Uncompressed: 8-bit images colour-mapped, 24-bit images as true colour (32-bit with the
    // alpha plane as fourth byte). 1- and 4-bit images are refused.
    bool Encode(KvFile* stream);

private:
    // The decoding steps, defined in the source.
    struct Reader;
    const char* EncodeImage(KvFile* stream);
};
