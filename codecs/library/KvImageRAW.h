// The camera raw codec: raw sensor files read through LibRaw into a 24-bit picture; pictures
// written as linear DNG files (codecs/library/DngWriter.h).
#pragma once

#include "codecs/common/HeaderStep.h"
#include "image/CodecHeader.h"
#include "image/EncoderAccepts.h"
#include "image/KvImage.h"

class KvFile;
class LibRaw;
struct RawDiagnostics;

class KvImageRAW : public KvImage {
public:
    KvImageRAW() : KvImage(FORMAT_RAW) {}

    // Steps before the pixels (image/CodecSlot.h): the signature over the first bytes and the
    // header step, which reads what Decode would up to the pixels and fills found.
    static constexpr SignatureStrength kSignatureStrength = SignatureStrength::Weak;
    static bool HasSignature(const uint8_t* head, uint32_t size);
    bool ReadHeader(KvFile* stream, CodecHeader& found);
    // 24-bit and deep colour; alpha has no place in a DNG.
    // A linear DNG: our reader develops it like any raw file, so it does not come back as written.
    static constexpr EncoderAccepts kAccepts{.colour = true, .deepSamples = true, .lossless = false};

    // Demosaics with the interpolation OptionFor(FORMAT_RAW) & 3 selects (0 bilinear, 1 VNG,
    // 2 PPG, 3 AHD), no white balance, sRGB, 8 bits through the gamma curve with automatic
    // brightness, turned upright by the recorded orientation.
    bool Decode(KvFile* stream);
    // Writes a linear DNG: three 16-bit linear sRGB samples a pixel.
    bool Encode(KvFile* stream);

private:
    HeaderStep headerOnly;
    const char* DecodeImage(KvFile* stream);
    const char* CheckBudgets(LibRaw& raw) const;
    const char* MoveRows(LibRaw& raw, const RawDiagnostics& diagnostics);
    const char* MoveDeepRows(LibRaw& raw, const RawDiagnostics& diagnostics, int width, int height, int colors);
};
