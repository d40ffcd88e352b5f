// The ICO codec: Windows icon and cursor files.
#pragma once

#include <cstdint>

#include "codecs/common/HeaderStep.h"
#include "image/CodecHeader.h"
#include "image/EncoderAccepts.h"
#include "image/KvImage.h"

class KvFile;

class KvImageICO : public KvImage {
public:
    KvImageICO() : KvImage(FORMAT_ICO) {}

    // Steps before the pixels (image/CodecSlot.h): the signature over the first bytes and the
    // header step, which reads what Decode would up to the pixels and fills found.
    static constexpr SignatureStrength kSignatureStrength = SignatureStrength::Strong;
    static bool HasSignature(const uint8_t* head, uint32_t size);
    bool ReadHeader(KvFile* stream, CodecHeader& found);
    // Every palette depth and 24 bits, with an alpha plane (32-bit entries) or a mask.
    // A palette entry's AND mask is all or nothing: graded alpha beside a palette or grey
    // goes to a 32-bit entry.
    static constexpr EncoderAccepts kAccepts{.paletteDepths = kAnyPalette, .grey = true, .colour = true, .alpha = true,
                                             .paletteWithAlpha = false, .greyWithAlpha = false};

    // Reads the directory entry numbered frameIndex (0 unless the caller set it) and records
    // the number of entries in frameCount, also when the entry cannot be read.
    bool Decode(KvFile* stream);
    // Writes a whole icon file holding this one image (append false, page count 0, as the
    // dispatch calls it): a bitmap entry, or a PNG entry when a side is above 255.
    bool Encode(KvFile* stream, bool append = false, int pageCount = 0);

private:
    HeaderStep headerOnly;
    bool DecodeEntry(KvFile* stream);
    bool EncodeIcon(KvFile* stream, bool append, int pageCount);
    bool DecodePngEntry(KvFile* stream, uint16_t entries);
    bool DecodeBitmapEntry(KvFile* stream, uint32_t width, uint32_t height);
    void ApplyMask(const uint8_t* mask, uint32_t maskRowBytes, uint32_t bitCount);
    bool KeyIsExact(RGBQUAD key, uint8_t keyIndex) const;
    bool WriteBitmapEntry(KvFile* stream, uint32_t bitCount, uint32_t dataBytes, uint32_t maskRowBytes);
};
