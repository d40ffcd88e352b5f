// AVIF reading and writing through libavif (AV1 decoded by dav1d, encoded by aom).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "codecs/common/HeaderStep.h"
#include "image/CodecHeader.h"
#include "image/EncoderAccepts.h"
#include "image/KvImage.h"

class KvFile;
struct avifDecoder;
struct avifImage;
struct EmbeddedMetadata;

class KvImageAVIF : public KvImage {
public:
    KvImageAVIF() : KvImage(FORMAT_AVIF) {}

    // An ftyp box whose brands name AV1 pictures (avif, avis).
    static bool IsAvif(const uint8_t* head, size_t got);

    // Steps before the pixels (image/CodecSlot.h): the signature and the header step, which
    // reads what Decode would up to the pixels.
    static constexpr SignatureStrength kSignatureStrength = SignatureStrength::Strong;
    static bool HasSignature(const uint8_t* head, uint32_t size) { return IsAvif(head, size); }
    bool ReadHeader(KvFile* stream, CodecHeader& found);
    // Palettes are read through their colours, a transparent index as alpha; a palette of
    // greys is written as grey. Lossy unless asked for lossless.
    static constexpr EncoderAccepts kAccepts{.paletteDepths = kAnyPalette, .grey = true, .colour = true, .alpha = true,
                                             .greyPaletteAsGrey = true, .deepSamples = true,
                                             .metadata = kMetadataIcc | kMetadataExif | kMetadataXmp, .largestSide = 0,
                                             .lossless = false};
    // Depths deep pictures are written at: lossy, and lossless (aom's professional profile).
    static constexpr uint32_t kDeepDepth = 10;
    static constexpr uint32_t kLosslessDeepDepth = 12;

    // Reads the primary picture, or the frame FrameIndex() asks for of an image sequence
    // (FrameCount() frames), with its crop, rotation and mirror applied.
    bool Decode(KvFile* stream);
    // The colour profile, EXIF and XMP of a whole file in memory; false when it does not parse.
    static bool ReadMetadata(const uint8_t* data, size_t size, EmbeddedMetadata& metadata);
    // Lossy at the quantizer Quality() maps to, or lossless when the AVIF option word has
    // kLosslessOption.
    bool Encode(KvFile* stream);

    // The AV1 quantizer (0 best .. 63) an encoder quality (0..100) stands for.
    static int QuantizerForQuality(float quality);

private:
    HeaderStep headerOnly;
    // What the header step finds: the picture as it will be shown (crop and rotation applied).
    struct AvifHeader {
        uint32_t width = 0;
        uint32_t height = 0;
        uint32_t depth = 8;
        bool grey = false;
        bool alpha = false;
        bool lossless = false;
        int32_t frames = 1;
    };

    const char* DecodeFile(KvFile* stream);
    // Parses the container under the limits; nothing is decoded.
    const char* ReadHeader(avifDecoder& decoder, const std::vector<uint8_t>& bytes, AvifHeader& picture);
    // Decodes the frame FrameIndex() asks for into this image; of a cut file (bytes), the rows
    // libavif could decode.
    const char* DecodePixels(avifDecoder& decoder, const AvifHeader& picture, const std::vector<uint8_t>& bytes);
    // The profile, EXIF and XMP of the decoded file on this image.
    void StoreMetadata(const avifImage& picture, const std::vector<uint8_t>& bytes);
    const char* EncodeFile(KvFile* stream);
    // The deep picture as top-first RGB(A) samples of depth bits (grey in all three); true
    // when alpha is among them.
    bool GatherDeepPixels(uint32_t depth, std::vector<uint16_t>& samples) const;
};
