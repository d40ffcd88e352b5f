// PNG reading and writing through libpng.
#pragma once

#include "image/KvImage.h"

class KvFile;

class KvImagePNG : public KvImage {
public:
    KvImagePNG();

    // Reads one PNG stream from the stream's current position. In probe mode (interrupt -1)
    // only width, height and format are filled.
    bool Decode(KvFile* stream);
    // Writes the image as one PNG stream at the stream's current position.
    bool Encode(KvFile* stream);

private:
    // The libpng side of each direction, defined with the library glue in the source.
    struct Session;
    struct Reader;
    struct Writer;
};
