// JPEG XL reading and writing through libjxl.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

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
    // greys is written as grey. Deep pictures at their precision; the ICC profile, EXIF and
    // XMP. Lossy unless asked for lossless.
    static constexpr EncoderAccepts kAccepts{.paletteDepths = kAnyPalette, .grey = true, .colour = true, .alpha = true,
                                             .greyPaletteAsGrey = true, .deepSamples = true,
                                             .metadata = kMetadataIcc | kMetadataExif | kMetadataXmp, .largestSide = 0,
                                             .lossless = false};

    // Reads the file from the stream's position to its end. An animation gives FrameCount()
    // frames and the composed frame FrameIndex() asks for; samples wider than 8 bits stay deep
    // with keepDeepSamples.
    bool Decode(KvFile* stream);
    // The ICC profile the file was coded with (none when it names a colour space instead) and
    // its Exif and xml boxes (compressed ones expanded), from a whole file in memory; false when
    // it is no JPEG XL file or its header is damaged.
    static bool ReadMetadata(const uint8_t* data, size_t size, EmbeddedMetadata& metadata);
    // At the distance Quality() maps to, or lossless when the JPEG XL option word has
    // kLosslessOption.
    bool Encode(KvFile* stream);

    // A JPEG file recompressed losslessly from its own coefficients, with the data to give the
    // JPEG back byte for byte. Null on success, else why not (arithmetic coding, CMYK, 12-bit
    // or damaged JPEG files).
    static const char* RecompressJpeg(std::span<const uint8_t> jpeg, std::vector<uint8_t>& jxl);
    // The JPEG file a recompressed one stands for, byte for byte, from its reconstruction data.
    // Null on success, else why not (most files hold no JPEG).
    static const char* ReconstructJpeg(std::span<const uint8_t> file, std::vector<uint8_t>& jpeg);

    // The Butteraugli distance an encoder quality (0..100) stands for.
    static float DistanceForQuality(float quality);

private:
    HeaderStep headerOnly;
    const char* DecodeFile(KvFile* stream);
    const char* EncodeFile(KvFile* stream);
};
