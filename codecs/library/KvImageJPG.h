// JPEG through libjpeg: decoding to grey or 24-bit images, encoding 24-bit and grey-ramp images.
#pragma once

#include <cstdint>
#include <memory>

#include "codecs/library/ExifReader.h"
#include "codecs/common/HeaderStep.h"
#include "image/CodecHeader.h"
#include "image/EncoderAccepts.h"
#include "image/KvImage.h"

class KvImageJPG : public KvImage {
public:
    KvImageJPG();
    ~KvImageJPG() override;

    // Steps before the pixels (image/CodecSlot.h): the signature over the first bytes and the
    // header step, which reads what Decode would up to the pixels and fills found.
    static constexpr SignatureStrength kSignatureStrength = SignatureStrength::Strong;
    static bool HasSignature(const uint8_t* head, uint32_t size);
    bool ReadHeader(KvFile* stream, CodecHeader& found);
    // 24 bits and the identity grey ramp, lossy; the image's EXIF, XMP, IPTC and ICC profile.
    static constexpr EncoderAccepts kAccepts{.grey = true, .colour = true,
                                             .metadata = kMetadataExif | kMetadataXmp | kMetadataIptc | kMetadataIcc,
                                             .largestSide = 65500, .lossless = false};

    bool Decode(KvFile* stream);
    bool Encode(KvFile* stream);
    // Reads the stream's EXIF block into ExifInfo() and seeks back; true when it was valid.
    bool ReadExifBlock(KvFile* stream);

    const ExifInfoRecord& ExifInfo() const { return exifInfo; }
    // Used by the encoder when option bit 0x40 is set.
    void SetSmoothingFactor(int factor) { smoothingFactor = factor; }
    // A libjpeg J_DITHER_MODE, used by the decoder when option bit 0x200 is set.
    void SetDitherMode(int mode) { ditherMode = mode; }

private:
    HeaderStep headerOnly;
    // The libjpeg side of each direction, defined with the library glue in the source.
    struct Reader;
    struct Writer;

    void CarryExifOver(KvFile* stream, int32_t start);

    std::unique_ptr<ExifReader> exifReader;
    ExifInfoRecord exifInfo;
    int smoothingFactor = 0;
    int ditherMode = 0;
};
