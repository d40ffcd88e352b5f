// JPEG XL reading and writing through libjxl.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codecs/common/HeaderStep.h"
#include "image/CodecHeader.h"
#include "image/EncoderAccepts.h"
#include "image/KvImage.h"

class KvFile;
struct EmbeddedMetadata;

class KvImageJXL : public KvImage {
public:
    KvImageJXL() : KvImage(FORMAT_JXL) {}

    // A bare code stream (FF 0A) or the container's signature box.
    static bool IsJxl(const uint8_t* head, size_t got);

    // Steps before the pixels (image/CodecSlot.h): the signature and the header step, which
    // reads what Decode would up to the pixels.
    static constexpr SignatureStrength kSignatureStrength = SignatureStrength::Strong;
    static bool HasSignature(const uint8_t* head, uint32_t size) { return IsJxl(head, size); }
    bool ReadHeader(KvFile* stream, CodecHeader& found);
    // Palettes are read through their colours, a transparent index as alpha; a palette of
    // greys is written as grey. Lossy unless asked for lossless.
    static constexpr EncoderAccepts kAccepts{.paletteDepths = kAnyPalette, .grey = true, .colour = true, .alpha = true,
                                             .greyPaletteAsGrey = true, .largestSide = 0, .lossless = false};

    // Reads the file from the stream's position to its end. An animation gives FrameCount()
    // frames and the composed frame FrameIndex() asks for.
    bool Decode(KvFile* stream);
    // The ICC profile the file was coded with (none when it names a colour space instead) and
    // its Exif and xml boxes (compressed ones expanded), from a whole file in memory; false when
    // it is no JPEG XL file or its header is damaged.
    static bool ReadMetadata(const uint8_t* data, size_t size, EmbeddedMetadata& metadata);
    // At the distance Quality() maps to, or lossless when the JPEG XL option word has
    // kLosslessOption.
    bool Encode(KvFile* stream);

    // The Butteraugli distance an encoder quality (0..100) stands for.
    static float DistanceForQuality(float quality);

private:
    HeaderStep headerOnly;
    const char* DecodeFile(KvFile* stream);
    const char* EncodeFile(KvFile* stream);
};
