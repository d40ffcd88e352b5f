// MNG and JNG through libmng: animations, JNG and plain PNG datastreams read onto a 24-bit
// canvas with an alpha plane; 24-bit images written as single-frame MNG files.
#pragma once

#include "codecs/common/HeaderStep.h"
#include "image/CodecHeader.h"
#include "image/EncoderAccepts.h"
#include "image/KvImage.h"

class KvFile;
struct MngSession;

class KvImageMNG : public KvImage {
public:
    KvImageMNG();

    // Steps before the pixels (image/CodecSlot.h): the signature over the first bytes and the
    // header step, which reads what Decode would up to the pixels and fills found.
    static constexpr SignatureStrength kSignatureStrength = SignatureStrength::Strong;
    static bool HasSignature(const uint8_t* head, uint32_t size);
    bool ReadHeader(KvFile* stream, CodecHeader& found);
    // 24 bits only (with an alpha plane); palette and grey pictures are refused.
    static constexpr EncoderAccepts kAccepts{.colour = true, .alpha = true, .paletteTransparency = false};

    // Reads one MNG, JNG or PNG datastream from the stream's current position and keeps frame
    // frameIndex: the canvas after the first display, or after that many further display steps
    // taken while the library is still reading. frameCount is the number of frames shown.
    bool Decode(KvFile* stream);
    // Writes the 24-bit image (with its alpha plane when it has one) as a single-frame MNG.
    bool Encode(KvFile* stream);

private:
    HeaderStep headerOnly;
    const char* ReadStream(KvFile* stream);
    const char* WriteStream(KvFile* stream);
    // Copies the library's canvas and alpha into the image, creating it on first use.
    bool KeepCanvas(const MngSession& session);
};
