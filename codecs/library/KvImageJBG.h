// The JBIG codec (JBIG1, ITU-T T.82) over JBIG-KIT.
#pragma once

#include <cstdint>

#include "codecs/common/HeaderStep.h"
#include "image/CodecHeader.h"
#include "image/EncoderAccepts.h"
#include "image/KvImage.h"

class KvFile;

class KvImageJBG : public KvImage {
public:
    KvImageJBG() : KvImage(FORMAT_JBG) {}

    // JBIG has no magic number: no bytes prove a file is one, so the content fallback never
    // runs this codec and only a file named .jbg or .jbig reaches it.
    static constexpr SignatureStrength kSignatureStrength = SignatureStrength::None;
    static bool HasSignature(const uint8_t*, uint32_t) { return false; }
    bool ReadHeader(KvFile* stream, CodecHeader& found);
    // One plane is black and white: a one-bit picture of other greys goes to grey planes.
    static constexpr EncoderAccepts kAccepts{.paletteDepths = kPalette1, .grey = true, .colourPalette1 = false};

    // One bit plane as a 1-bit image (palette black, white); two to sixteen planes as 8-bit
    // grey. JBIG has no magic number: asked to sniff (format 0) it declines at once, so only
    // a file named .jbg or .jbig reaches it.
    bool Decode(KvFile* stream, uint32_t format);
    // 1-bit images as one plane (the darker palette entry black), 8-bit grey images as eight
    // Gray-coded planes; other pictures are refused.
    bool Encode(KvFile* stream, uint32_t format);

private:
    HeaderStep headerOnly;
    const char* DecodeImage(KvFile* stream);
    const char* EncodeImage(KvFile* stream);
};
