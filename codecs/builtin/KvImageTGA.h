// The TGA codec: Truevision Targa files, one picture each.
#pragma once

#include "codecs/common/HeaderStep.h"
#include "image/CodecHeader.h"
#include "image/EncoderAccepts.h"
#include "image/KvImage.h"

class KvFile;

class KvImageTGA : public KvImage {
public:
    KvImageTGA() : KvImage(FORMAT_TGA) {}

    // Steps before the pixels (image/CodecSlot.h): the signature over the first bytes and the
    // header step, which reads what Decode would up to the pixels and fills found.
    static constexpr SignatureStrength kSignatureStrength = SignatureStrength::Weak;
    static bool HasSignature(const uint8_t* head, uint32_t size);
    bool ReadHeader(KvFile* stream, CodecHeader& found);
    // 8-bit palettes (as a colour map) and 24 bits, an alpha plane as 32 bits.
    // Colour-mapped files have no transparency of their own: a palette's, or an alpha plane
    // beside a palette, goes to 32 bits.
    static constexpr EncoderAccepts kAccepts{.paletteDepths = kPalette8, .grey = true, .colour = true, .alpha = true,
                                             .paletteWithAlpha = false, .greyWithAlpha = false, .paletteTransparency = false};

    // Uncompressed and run-length files: colour-mapped, true colour and grey, any row order.
    bool Decode(KvFile* stream);
    // Uncompressed: 8-bit images colour-mapped, 24-bit images as true colour (32-bit with the
    // alpha plane as fourth byte). 1- and 4-bit images are refused.
    bool Encode(KvFile* stream);

private:
    HeaderStep headerOnly;
    // The decoding steps, defined in the source.
    struct Reader;
    const char* EncodeImage(KvFile* stream);
};
