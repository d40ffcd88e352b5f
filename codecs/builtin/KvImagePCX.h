// The PCX codec: run-length coded packed-pixel and bit-plane pictures, one per file.
#pragma once

#include "codecs/common/HeaderStep.h"
#include "image/CodecHeader.h"
#include "image/EncoderAccepts.h"
#include "image/KvImage.h"

class KvFile;

class KvImagePCX : public KvImage {
public:
    KvImagePCX() : KvImage(FORMAT_PCX) {}

    // Steps before the pixels (image/CodecSlot.h): the signature over the first bytes and the
    // header step, which reads what Decode would up to the pixels and fills found.
    static constexpr SignatureStrength kSignatureStrength = SignatureStrength::Strong;
    static bool HasSignature(const uint8_t* head, uint32_t size);
    bool ReadHeader(KvFile* stream, CodecHeader& found);
    // Every palette depth and 24 bits, an alpha plane as a fourth plane.
    // One plane of one bit is black and white to readers: other two-colour palettes go to
    // 4 bit planes with the palette in the header.
    static constexpr EncoderAccepts kAccepts{.paletteDepths = kAnyPalette, .grey = true, .colour = true, .alpha = true,
                                             .colourPalette1 = false};

    // Packed pixels of 1, 2, 4 or 8 bits, 2-4 bit planes, 3 or 4 planes of 8 bits.
    bool Decode(KvFile* stream);
    // 1-bit and 4-bit images as bit planes, 8-bit images with the 256-colour trailer, 24-bit
    // images as 3 planes (4 with the alpha plane).
    bool Encode(KvFile* stream);

private:
    HeaderStep headerOnly;
    // The decoding steps, defined in the source.
    struct Reader;
    const char* EncodeImage(KvFile* stream);
};
