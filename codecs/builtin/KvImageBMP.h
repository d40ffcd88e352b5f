// The BMP codec: Windows and OS/2 bitmap files and bare device-independent bitmaps.
#pragma once

#include "codecs/common/HeaderStep.h"
#include "image/CodecHeader.h"
#include "image/EncoderAccepts.h"
#include "image/KvImage.h"

class KvFile;

class KvImageBMP : public KvImage {
public:
    KvImageBMP() : KvImage(FORMAT_BMP) {}

    // Steps before the pixels (image/CodecSlot.h): the signature over the first bytes and the
    // header step, which reads what Decode would up to the pixels and fills found.
    static constexpr SignatureStrength kSignatureStrength = SignatureStrength::Weak;
    static bool HasSignature(const uint8_t* head, uint32_t size);
    bool ReadHeader(KvFile* stream, CodecHeader& found);
    // Every palette depth and 24 bits; an alpha plane goes out as the fourth byte of 32 bits;
    // an RGB ICC profile (BMP colours are RGB, so a grey profile is not held). Transparency has
    // no place in a palette BMP: a palette's, or an alpha plane beside a palette (an icon's
    // mask), goes to 32 bits.
    static constexpr EncoderAccepts kAccepts{.paletteDepths = kAnyPalette, .grey = true, .colour = true, .alpha = true,
                                             .paletteWithAlpha = false, .greyWithAlpha = false, .paletteTransparency = false,
                                             .metadata = kMetadataIcc};

    // One bitmap from the stream's current position. A failure leaves the stream where the
    // dispatcher can seek back to and try the next decoder.
    bool Decode(KvFile* stream);
    // A BMP file at the stream's current position: 1, 4, 8 or 24 bits as the image holds
    // them, or 32 bits with the alpha plane as fourth byte for a 24-bit image with alpha.
    bool Encode(KvFile* stream);

private:
    HeaderStep headerOnly;
    // Each direction's steps and what they learn from the file, defined in the source.
    struct Reader;
    struct Writer;
};
