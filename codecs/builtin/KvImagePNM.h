// The PNM family codec: PNM (portable bit, grey and pix maps), PGX and Sun raster, read by one
// family reader and written in the layouts the converter has always produced.
#pragma once

#include <cstdint>

#include "codecs/common/HeaderStep.h"
#include "image/CodecHeader.h"
#include "image/EncoderAccepts.h"
#include "image/KvImage.h"

class KvFile;

class KvImagePNM : public KvImage {
public:
    KvImagePNM() : KvImage(FORMAT_PNM) {}

    // Steps before the pixels (image/CodecSlot.h): the signature over the first bytes and the
    // header step, which reads what Decode would up to the pixels and fills found.
    static constexpr SignatureStrength kSignatureStrength = SignatureStrength::Strong;
    static bool HasSignature(const uint8_t* head, uint32_t size);
    bool ReadHeader(KvFile* stream, CodecHeader& found);
    // PNM and Sun raster: 24 bits and the identity grey ramp; PGX: grey only.
    static const EncoderAccepts& AcceptsFor(uint32_t format);

    // format: FORMAT_PGX, FORMAT_PNM or FORMAT_RAS; 0 tells the three apart by their content.
    // A colour picture becomes a 24-bit image, a grey one an 8-bit image with the identity grey
    // palette (a 1-bit one a black-and-white image); samples are scaled to 0..255.
    bool Decode(KvFile* stream, uint32_t format);
    // 24-bit images and images with the identity grey palette only; PGX takes grey only. Deep
    // grey and colour pictures are written at their own precision (not to Sun raster).
    bool Encode(KvFile* stream, uint32_t format);

    // The family member the stream's first bytes name, or 0; the stream is not moved.
    static uint32_t FormatOfContent(const uint8_t* start, size_t length);

private:
    HeaderStep headerOnly;
    struct Reader;
    const char* DecodeImage(KvFile* stream, uint32_t format);
    const char* EncodeDeep(KvFile* stream, uint32_t format);
    const char* EncodeImage(KvFile* stream, uint32_t format);
};
