// The SKA codec: a private uncompressed 8-bit palette format (9-byte header, 768-byte
// palette, one index per pixel, rows top first).
#pragma once

#include "codecs/common/HeaderStep.h"
#include "image/CodecHeader.h"
#include "image/EncoderAccepts.h"
#include "image/KvImage.h"

class KvFile;

class KvImageSKA : public KvImage {
public:
    KvImageSKA() : KvImage(FORMAT_SKA) {}

    // Steps before the pixels (image/CodecSlot.h): the signature over the first bytes and the
    // header step, which reads what Decode would up to the pixels and fills found.
    static constexpr SignatureStrength kSignatureStrength = SignatureStrength::Strong;
    static bool HasSignature(const uint8_t* head, uint32_t size);
    bool ReadHeader(KvFile* stream, CodecHeader& found);
    // Palette pictures of any depth (1 and 4 bits widened to 8 on the way out).
    static constexpr EncoderAccepts kAccepts{.paletteDepths = kAnyPalette, .grey = true, .largestSide = 32767};

    // An 8-bit image with a 256-entry palette. A header that does not match fails without a
    // text of its own.
    bool Decode(KvFile* stream);
    // 8-bit images as they are, 1- and 4-bit images widened to 8 bits; 24-bit is refused.
    bool Encode(KvFile* stream);

private:
    HeaderStep headerOnly;
    const char* DecodeImage(KvFile* stream);
    const char* EncodeImage(KvFile* stream);
};
