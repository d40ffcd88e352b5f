// HEIF/HEIC reading and writing through libheif (HEVC decoded by libde265, encoded by x265).
#pragma once

#include <cstddef>
#include <cstdint>

#include "codecs/common/HeaderStep.h"
#include "codecs/common/Samples8.h"
#include "image/CodecHeader.h"
#include "image/EncoderAccepts.h"
#include "image/KvImage.h"

class KvFile;
struct heif_image_handle;
struct heif_image;
struct EmbeddedMetadata;

class KvImageHEIF : public KvImage {
public:
    KvImageHEIF() : KvImage(FORMAT_HEIC) {}

    // An ftyp box whose brands name HEVC pictures or the generic HEIF brands (and not AV1).
    static bool IsHeif(const uint8_t* head, size_t got);

    // Steps before the pixels (image/CodecSlot.h): the signature and the header step, which
    // reads what Decode would up to the pixels.
    static constexpr SignatureStrength kSignatureStrength = SignatureStrength::Strong;
    static bool HasSignature(const uint8_t* head, uint32_t size) { return IsHeif(head, size); }
    bool ReadHeader(KvFile* stream, CodecHeader& found);
    // The longest side written (HEVC levels go no further).
    static constexpr uint32_t kLargestSide = 16384;
    // Palettes are read through their colours, a transparent index as alpha; a palette of
    // greys is written as grey; deep pictures at kDeepBits. The colour profile, EXIF and XMP.
    // Lossy.
    static constexpr EncoderAccepts kAccepts{.paletteDepths = kAnyPalette, .grey = true, .colour = true, .alpha = true,
                                             .greyPaletteAsGrey = true, .deepSamples = true,
                                             .metadata = kMetadataIcc | kMetadataExif | kMetadataXmp,
                                             .largestSide = kLargestSide, .lossless = false};
    // HEVC Main 10: the depth deep pictures are written at.
    static constexpr int kDeepBits = 10;

    // Reads the primary picture with its crop, rotation and mirror applied, with its profile,
    // EXIF and XMP; samples of more than 8 bits are kept when keepDeepSamples asks.
    bool Decode(KvFile* stream);
    // The primary item's colour profile, EXIF and XMP, from a whole file in memory; false when
    // it does not parse.
    static bool ReadMetadata(const uint8_t* data, size_t size, EmbeddedMetadata& metadata);
    // HEVC at Quality(), with the metadata the picture carries.
    bool Encode(KvFile* stream);

private:
    HeaderStep headerOnly;
    // What the header step finds: the primary item as it will be shown.
    struct HeifHeader {
        int width = 0;
        int height = 0;
        int lumaBits = 8;
        bool alpha = false;
    };

    const char* DecodeFile(KvFile* stream);
    // The primary item's properties under the limits; nothing is decoded.
    const char* ReadHeader(heif_image_handle& handle, HeifHeader& picture);
    // Decodes the primary item, transformations applied, into this image.
    const char* DecodePixels(heif_image_handle& handle, const HeifHeader& picture);
    // The decoded plane of 16-bit samples (layout as decoded, samples up to max) into a deep
    // picture, grey when every pixel is.
    const char* StoreDeep(const uint8_t* plane, size_t stride, uint32_t w, uint32_t h, SampleLayout layout, uint32_t max);
    const char* EncodeFile(KvFile* stream);
    // The picture to code: its 8-bit pixels, or its deep samples at kDeepBits. Says whether it
    // went grey (monochrome) and whether it kept an alpha channel.
    const char* EightBitPicture(heif_image*& out, bool& grey, bool& withAlpha);
    const char* DeepPicture(heif_image*& out, bool& grey, bool& withAlpha);
};
