// Reading an output back before it replaces anything: the file is decoded by our own reader
// of its format and compared with the picture that was handed to the encoder. Lossless
// targets must give every colour back exactly (and the alpha, where the file keeps one);
// lossy ones are measured by their PSNR and fail only when they are plainly not the picture.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

class KvFile;
class KvImage;

// Below this a lossy output is taken for a broken one: ordinary JPEG and JPEG 2000 outputs,
// even of noise, stay far above it, while a wrong layout or swapped planes fall below.
inline constexpr double kLowestLossyPsnr = 12.0;

struct Verification {
    bool matched = false;
    std::optional<double> psnr;  // lossy targets only; infinity when identical
    std::string text;            // why it did not match
};

// True when the encoder of format may change pixels of written (JPEG, JPEG 2000, 24-bit TIFF).
bool IsLossyTarget(const KvImage& written, uint32_t format);

// Decodes stream (read from its start) as format and compares it with written.
Verification VerifyOutput(const KvImage& written, KvFile& stream, uint32_t format);

// The PSNR in dB of the colour channels of decoded against written, infinity when identical;
// empty when their sizes differ.
std::optional<double> ColourPsnr(const KvImage& written, const KvImage& decoded);
