// The BMP codec: Windows and OS/2 bitmap files and bare device-independent bitmaps.
#pragma once

#include "image/KvImage.h"

class KvFile;

class KvImageBMP : public KvImage {
public:
    KvImageBMP() : KvImage(FORMAT_BMP) {}

    // One bitmap from the stream's current position. A failure leaves the stream where the
    // dispatcher can seek back to and try the next decoder.
    bool Decode(KvFile* stream);
    // A BMP file at the stream's current position: 1, 4, 8 or 24 bits as the image holds
    // them, or 32 bits with the alpha plane as fourth byte for a 24-bit image with alpha.
    bool Encode(KvFile* stream);

private:
    // Each direction's steps and what they learn from the file, defined in the source.
    struct Reader;
    struct Writer;
};
