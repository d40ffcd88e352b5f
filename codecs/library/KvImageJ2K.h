// The JPEG 2000 codec: JP2 files and bare code streams through OpenJPEG.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codecs/common/HeaderStep.h"
#include "image/CodecHeader.h"
#include "image/EncoderAccepts.h"
#include "image/KvImage.h"

class KvFile;

class KvImageJ2K : public KvImage {
public:
    KvImageJ2K() : KvImage(FORMAT_JP2) {}

    // Steps before the pixels (image/CodecSlot.h): the signature over the first bytes and the
    // header step, which reads what Decode would up to the pixels and fills found.
    static constexpr SignatureStrength kSignatureStrength = SignatureStrength::Strong;
    static bool HasSignature(const uint8_t* head, uint32_t size);
    bool ReadHeader(KvFile* stream, CodecHeader& found);
    // 24 bits as three components and the identity grey ramp as one; nothing else.
    static constexpr EncoderAccepts kAccepts{.grey = true, .colour = true, .deepSamples = true};
    // A JP2 file also holds the ICC profile in its colour box; a bare code stream cannot.
    static constexpr EncoderAccepts kAcceptsJp2{.grey = true, .colour = true, .deepSamples = true, .metadata = kMetadataIcc};

    // The content decides between a JP2 file and a code stream, whatever format asks for.
    // Three or more colour components give a 24-bit image (an alpha component the alpha plane);
    // one or two components give the component frameIndex as an 8-bit grey image. A JP2
    // file's ICC profile, EXIF, XMP and IPTC are kept on the image.
    bool Decode(KvFile* stream, uint32_t format);
    // FORMAT_JPC writes a bare code stream, anything else a JP2 file: reversible wavelet, one
    // quality layer of quality percent of the raw size. 24-bit and identity-grey images only.
    bool Encode(KvFile* stream, uint32_t format);

    // FORMAT_JP2 or FORMAT_JPC when the first bytes are a JP2 signature or a code stream start.
    static uint32_t FormatOfContent(const uint8_t* start, size_t length);

private:
    HeaderStep headerOnly;
    struct Picture;
    const char* DecodeImage(KvFile* stream);
    const char* EncodeImage(KvFile* stream, uint32_t format);
};
