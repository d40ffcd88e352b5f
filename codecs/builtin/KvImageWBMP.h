// The WBMP codec: wireless bitmaps of type 0 (uncompressed black and white).
#pragma once

#include "image/KvImage.h"

class KvFile;

class KvImageWBMP : public KvImage {
public:
    KvImageWBMP() : KvImage(FORMAT_WBMP) {}

    // A 1-bit image with the palette black, white.
    bool Decode(KvFile* stream);
    // 1-bit images only, bits as stored whatever the palette holds.
    bool Encode(KvFile* stream);

private:
    const char* DecodeImage(KvFile* stream);
    const char* EncodeImage(KvFile* stream);
};
