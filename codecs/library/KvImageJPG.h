// JPEG through libjpeg: decoding to grey or 24-bit images, encoding 24-bit and grey-ramp images.
#pragma once

#include <cstdint>
#include <memory>

#include "codecs/library/ExifReader.h"
#include "image/KvImage.h"

class JpegStreamManager;
struct JpegCompressor;
struct JpegDecompressor;

class KvImageJPG : public KvImage {
public:
    KvImageJPG();
    ~KvImageJPG() override;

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
    bool DecodeGuarded(JpegDecompressor& jpeg, JpegStreamManager& manager, bool exifPresent);
    bool DecodeSteps(JpegDecompressor& jpeg, JpegStreamManager& manager, bool exifPresent);
    void ApplyDecoderOptions(JpegDecompressor& jpeg);
    void TakeResolution(const JpegDecompressor& jpeg, bool exifPresent);
    bool ReadRows(JpegDecompressor& jpeg);
    bool EncodeGuarded(JpegCompressor& jpeg, JpegStreamManager& manager, bool grey);
    void EncodeSteps(JpegCompressor& jpeg, JpegStreamManager& manager, bool grey);
    void CarryExifOver(KvFile* stream, int32_t start);

    std::unique_ptr<ExifReader> exifReader;
    ExifInfoRecord exifInfo;
    int smoothingFactor = 0;
    int ditherMode = 0;
};
