// MNG and JNG through libmng: animations, JNG and plain PNG datastreams read onto a 24-bit
// canvas with an alpha plane; 24-bit images written as single-frame MNG files.
#pragma once

#include "image/KvImage.h"

class KvFile;
struct MngSession;

class KvImageMNG : public KvImage {
public:
    KvImageMNG();

    // Reads one MNG, JNG or PNG datastream from the stream's current position and keeps the
    // frame frameIndex display steps past the end of reading. frameCount is the number of
    // display steps the stream took to read. In probe mode (interrupt -1) only width, height
    // and format are filled.
    bool Decode(KvFile* stream);
    // Writes the 24-bit image (with its alpha plane when it has one) as a single-frame MNG.
    bool Encode(KvFile* stream);

private:
    const char* ReadStream(KvFile* stream);
    const char* WriteStream(KvFile* stream);
    // Copies the library's canvas and alpha into the image, creating it on first use.
    bool KeepCanvas(const MngSession& session);
};
