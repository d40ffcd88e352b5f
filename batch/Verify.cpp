#include "batch/Verify.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <vector>

#include "batch/Upright.h"
#include "image/CodecSlot.h"
#include "image/ImageFormat.h"
#include "image/KvFile.h"
#include "image/KvImage.h"

namespace {

// One stored row as blue, green, red, alpha quads, whatever the depth; alpha 255 without a
// plane.
void RowQuads(const KvImage& image, uint32_t row, std::vector<uint8_t>& quads)
{
    const uint32_t width = image.Width();
    quads.resize(static_cast<size_t>(width) * 4);
    const uint8_t* pixels = image.RowPointer(row);
    const uint32_t depth = image.BitDepth();
    const RGBQUAD* palette = image.HasPalette() ? image.Palette() : nullptr;
    uint8_t* out = quads.data();
    for (uint32_t x = 0; x < width; ++x, out += 4) {
        if (depth == 24 || !palette) {
            const uint8_t* p = pixels + 3 * static_cast<size_t>(x);
            out[0] = p[0];
            out[1] = p[1];
            out[2] = p[2];
        } else {
            uint8_t index = 0;
            if (depth == 8) index = pixels[x];
            else if (depth == 4) index = (x & 1) ? (pixels[x >> 1] & 0x0F) : (pixels[x >> 1] >> 4);
            else index = (pixels[x >> 3] >> (7 - (x & 7))) & 1;
            const RGBQUAD colour = index < image.ColorCount() ? palette[index] : RGBQUAD{0, 0, 0, 0};
            out[0] = colour.rgbBlue;
            out[1] = colour.rgbGreen;
            out[2] = colour.rgbRed;
        }
        out[3] = 255;
    }
    if (const uint8_t* alpha = image.AlphaPlane()) {
        const uint8_t* alphaRow = alpha + static_cast<size_t>(row) * width;
        for (uint32_t x = 0; x < width; ++x) quads[4 * static_cast<size_t>(x) + 3] = alphaRow[x];
    }
}

struct Differences {
    uint64_t squaredError = 0;  // over the colour channels of visible pixels
    uint64_t samples = 0;
    uint64_t alphaMismatches = 0;
};

// Colour under a pixel that is fully transparent in both is no part of the picture: writers
// may store anything there.
Differences Compare(const KvImage& written, const KvImage& decoded, bool withAlpha)
{
    Differences found;
    std::vector<uint8_t> a;
    std::vector<uint8_t> b;
    for (uint32_t row = 0; row < written.Height(); ++row) {
        RowQuads(written, row, a);
        RowQuads(decoded, row, b);
        for (size_t i = 0; i < a.size(); i += 4) {
            if (withAlpha && a[i + 3] != b[i + 3]) ++found.alphaMismatches;
            if (a[i + 3] == 0 && b[i + 3] == 0 && withAlpha) continue;
            for (size_t c = 0; c < 3; ++c) {
                const int64_t difference = int64_t{a[i + c]} - int64_t{b[i + c]};
                found.squaredError += static_cast<uint64_t>(difference * difference);
            }
            found.samples += 3;
        }
    }
    return found;
}

double PsnrOf(const Differences& found)
{
    if (found.squaredError == 0 || found.samples == 0) return std::numeric_limits<double>::infinity();
    const double meanSquare = static_cast<double>(found.squaredError) / static_cast<double>(found.samples);
    return 10.0 * std::log10(255.0 * 255.0 / meanSquare);
}

}  // namespace

bool IsLossyTarget(const KvImage& written, uint32_t format)
{
    switch (format) {
    case FORMAT_JPG:
    case FORMAT_JP2:
    case FORMAT_JPC: return true;
    // True colour goes into a TIFF as JPEG unless the source was a TIFF compressed otherwise;
    // which one it was only the file can tell, so the PSNR says it.
    case FORMAT_TIF: return written.BitDepth() == 24;
    // Lossy unless written losslessly, which only the file can tell: the PSNR says it.
    default: return !EncoderAcceptsFor(format).lossless;
    }
}

std::optional<double> ColourPsnr(const KvImage& written, const KvImage& decoded)
{
    if (written.Width() != decoded.Width() || written.Height() != decoded.Height()) return std::nullopt;
    return PsnrOf(Compare(written, decoded, false));
}

Verification VerifyOutput(const KvImage& stored, KvFile& stream, uint32_t format)
{
    Verification result;
    KvImage decoded(FORMAT_UNKNOWN);
    if (!stream.Seek(0, SEEK_SET) || !decoded.Decode(&stream, format)) {
        result.text = std::string("verification failed: the output does not read back") +
                      (decoded.LastError()[0] ? std::string(" (") + decoded.LastError() + ")" : std::string());
        return result;
    }
    // Pixels written as stored, with an orientation that a reader of the format must apply
    // (JPEG XL's code stream), read back turned: they are compared with the picture turned so.
    const KvMetadata& kept = stored.Metadata();
    const KvMetadata& read = decoded.Metadata();
    std::unique_ptr<KvImage> turned;
    if (!kept.orientationApplied && kept.orientation > 1 && read.orientationApplied && read.orientation == kept.orientation) {
        turned = std::make_unique<KvImage>(stored);
        if (!TurnUpright(*turned, kept.orientation)) {
            result.text = "verification failed: out of memory";
            return result;
        }
    }
    const KvImage& written = turned ? *turned : stored;
    if (decoded.IsPartial()) {
        result.text = std::string("verification failed: the output reads back damaged (") + decoded.Damage() + ")";
        return result;
    }
    if (decoded.Width() != written.Width() || decoded.Height() != written.Height()) {
        result.text = "verification failed: the output reads back as " + std::to_string(decoded.Width()) + " x " +
                      std::to_string(decoded.Height()) + " instead of " + std::to_string(written.Width()) + " x " +
                      std::to_string(written.Height());
        return result;
    }
    // Alpha counts where the file kept a plane; a target without one shows the colours only.
    const bool withAlpha = decoded.HasAlpha();
    const Differences found = Compare(written, decoded, withAlpha);
    if (IsLossyTarget(written, format)) {
        result.psnr = PsnrOf(found);
        if (*result.psnr < kLowestLossyPsnr) {
            char text[96];
            std::snprintf(text, sizeof text, "verification failed: PSNR %.1f dB", *result.psnr);
            result.text = text;
            return result;
        }
    } else if (found.squaredError != 0 || found.alphaMismatches != 0) {
        result.text = found.squaredError != 0 ? "verification failed: the colours differ from the picture written"
                                              : "verification failed: the alpha differs from the picture written";
        return result;
    }
    result.matched = true;
    return result;
}
