// PNG reading through libpng, writing through our own chunk writer (PngWriter).
#pragma once

#include "codecs/common/HeaderStep.h"
#include "image/CodecHeader.h"
#include "image/EncoderAccepts.h"
#include "image/KvImage.h"

class KvFile;

class KvImagePNG : public KvImage {
public:
    KvImagePNG();

    // Steps before the pixels (image/CodecSlot.h): the signature over the first bytes and the
    // header step, which reads what Decode would up to the pixels and fills found.
    static constexpr SignatureStrength kSignatureStrength = SignatureStrength::Strong;
    static bool HasSignature(const uint8_t* head, uint32_t size);
    bool ReadHeader(KvFile* stream, CodecHeader& found);
    // Palettes of any depth (not with an alpha plane: PNG has no such colour type), grey and 24
    // bits with or without alpha, deep pictures at 16 bits; the ICC profile, EXIF and XMP.
    static constexpr EncoderAccepts kAccepts{.paletteDepths = kAnyPalette, .grey = true, .colour = true,
                                             .alpha = true, .paletteWithAlpha = false, .deepSamples = true,
                                             .metadata = kMetadataIcc | kMetadataExif | kMetadataXmp};

    // Reads one PNG stream from the stream's current position.
    bool Decode(KvFile* stream);
    // Writes the image as one PNG stream at the stream's current position.
    bool Encode(KvFile* stream);

private:
    HeaderStep headerOnly;
    // Reading through libpng and writing through our chunk writer, defined in the source.
    struct Session;
    struct Reader;
    struct Writer;
};
