// The WBMP codec: wireless bitmaps of type 0 (uncompressed black and white).
#pragma once

#include "codecs/common/HeaderStep.h"
#include "image/CodecHeader.h"
#include "image/EncoderAccepts.h"
#include "image/KvImage.h"

class KvFile;

class KvImageWBMP : public KvImage {
public:
    KvImageWBMP() : KvImage(FORMAT_WBMP) {}

    // Steps before the pixels (image/CodecSlot.h): the signature over the first bytes and the
    // header step, which reads what Decode would up to the pixels and fills found.
    static constexpr SignatureStrength kSignatureStrength = SignatureStrength::Weak;
    static bool HasSignature(const uint8_t* head, uint32_t size);
    bool ReadHeader(KvFile* stream, CodecHeader& found);
    // 1-bit pictures only.
    static constexpr EncoderAccepts kAccepts{.paletteDepths = kPalette1};

    // A 1-bit image with the palette black, white.
    bool Decode(KvFile* stream);
    // 1-bit images only, bits as stored whatever the palette holds.
    bool Encode(KvFile* stream);

private:
    HeaderStep headerOnly;
    const char* DecodeImage(KvFile* stream);
    const char* EncodeImage(KvFile* stream);
};
