// The camera raw codec: raw sensor files read through LibRaw into a 24-bit picture; never
// written.
#pragma once

#include "image/KvImage.h"

class KvFile;
class LibRaw;
struct RawDiagnostics;

class KvImageRAW : public KvImage {
public:
    KvImageRAW() : KvImage(FORMAT_RAW) {}

    // Demosaics with the interpolation OptionFor(FORMAT_RAW) & 3 selects (0 bilinear, 1 VNG,
    // 2 PPG, 3 AHD), no white balance, sRGB, 8 bits through the gamma curve with automatic
    // brightness, turned upright by the recorded orientation. In probe mode (interrupt -1)
    // width and height are the sensor's, before any turn.
    bool Decode(KvFile* stream);
    // Always refuses: "Save RAW not supported".
    bool Encode(KvFile* stream);

private:
    const char* DecodeImage(KvFile* stream);
    const char* CheckBudgets(LibRaw& raw) const;
    const char* MoveRows(LibRaw& raw, const RawDiagnostics& diagnostics);
    const char* MoveDeepRows(LibRaw& raw, const RawDiagnostics& diagnostics, int width, int height, int colors);
};
