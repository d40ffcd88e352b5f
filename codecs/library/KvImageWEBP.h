// WebP reading and writing through libwebp (animations through its demuxer).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "codecs/common/HeaderStep.h"
#include "image/CodecHeader.h"
#include "image/EncoderAccepts.h"
#include "image/KvImage.h"

class KvFile;
struct EmbeddedMetadata;
struct WebPBitstreamFeatures;

class KvImageWEBP : public KvImage {
public:
    KvImageWEBP() : KvImage(FORMAT_WEBP) {}

    // "RIFF", a length, "WEBP": the only thing a WebP file is known by.
    static bool IsWebp(const uint8_t* head, size_t got);

    // Steps before the pixels (image/CodecSlot.h): the signature and the header step, which
    // reads what Decode would up to the pixels.
    static constexpr SignatureStrength kSignatureStrength = SignatureStrength::Strong;
    static bool HasSignature(const uint8_t* head, uint32_t size) { return IsWebp(head, size); }
    bool ReadHeader(KvFile* stream, CodecHeader& found);
    // Palettes are read through their colours, a transparent index as alpha; a palette of
    // greys is written as grey. Lossy unless asked for lossless.
    static constexpr EncoderAccepts kAccepts{.paletteDepths = kAnyPalette, .grey = true, .colour = true, .alpha = true,
                                             .greyPaletteAsGrey = true,
                                             .metadata = kMetadataIcc | kMetadataExif | kMetadataXmp,
                                             .largestSide = 16383, .lossless = false};

    // Reads the WebP file from the stream's position to its end. An animation gives
    // FrameCount() frames and the frame FrameIndex() asks for, composed on the canvas.
    bool Decode(KvFile* stream);
    // The ICCP, EXIF and XMP chunks of a whole file in memory; false when it is no WebP file.
    static bool ReadMetadata(const uint8_t* data, size_t size, EmbeddedMetadata& metadata);
    // Lossy at Quality(), or lossless when the WebP option word has kLosslessOption.
    bool Encode(KvFile* stream);

private:
    HeaderStep headerOnly;
    const char* DecodeFile(KvFile* stream);
    // The pixel steps, after the header step (WebPGetFeatures, checked against the cap).
    const char* DecodeAnimation(const std::vector<uint8_t>& bytes);
    const char* DecodeStill(const std::vector<uint8_t>& bytes, const WebPBitstreamFeatures& features);
    const char* EncodeFile(KvFile* stream);
    // Whether the alpha plane or a transparent palette index makes some pixel not opaque.
    bool AnyPixelTransparent() const;
    // The picture as top-first ARGB words (alpha from the plane or the transparent index).
    void FillArgb(uint32_t* argb, size_t stride) const;
    // The encoded bit stream written with the image's profile, EXIF and XMP chunks.
    const char* WriteWithMetadata(KvFile* stream, const uint8_t* encoded, size_t size);
};
