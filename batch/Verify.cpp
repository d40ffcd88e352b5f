#include "batch/Verify.h"

#include <algorithm>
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
    double peak = 255;  // the largest sample value the error is measured against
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

// One deep row as red, green, blue, alpha at 16 bits, each sample stretched from the picture's
// maximum as the deep writers stretch it; grey stands for all three colours, alpha is 65535
// without a channel.
void DeepRowQuads(const KvImage& image, uint32_t top, std::vector<uint32_t>& quads)
{
    const uint32_t width = image.Width();
    const uint32_t channels = image.DeepChannels();
    const uint64_t maximum = std::max<uint32_t>(image.DeepMaximum(), 1);
    const auto stretched = [&](uint16_t v) {
        return static_cast<uint32_t>((std::min<uint64_t>(v, maximum) * 65535 + maximum / 2) / maximum);
    };
    quads.resize(static_cast<size_t>(width) * 4);
    const uint16_t* in = image.DeepRow(top);
    for (uint32_t x = 0; x < width; ++x, in += channels) {
        uint32_t* out = &quads[static_cast<size_t>(x) * 4];
        const bool grey = channels <= 2;
        out[0] = stretched(in[0]);
        out[1] = grey ? out[0] : stretched(in[1]);
        out[2] = grey ? out[0] : stretched(in[2]);
        out[3] = channels == 2 || channels == 4 ? stretched(in[channels - 1]) : 65535;
    }
}

// A deep picture against the deep decode of its output, at 16 bits. A writer may store a
// maximum short of whole bits stretched to them (PGX, JPEG 2000): a difference within one step
// of the coarser of the two precisions is that rounding, not a change.
Differences CompareDeep(const KvImage& written, const KvImage& decoded, bool withAlpha)
{
    Differences found;
    found.peak = 65535;
    const uint32_t coarser = std::max<uint32_t>(std::min(written.DeepMaximum(), decoded.DeepMaximum()), 1);
    const int64_t rounding = written.DeepMaximum() == decoded.DeepMaximum() ? 0 : (65535 + coarser - 1) / coarser;
    std::vector<uint32_t> a;
    std::vector<uint32_t> b;
    for (uint32_t top = 0; top < written.Height(); ++top) {
        DeepRowQuads(written, top, a);
        DeepRowQuads(decoded, top, b);
        for (size_t i = 0; i < a.size(); i += 4) {
            const auto differ = [&](size_t at) {
                const int64_t difference = int64_t{a[at]} - int64_t{b[at]};
                return difference > rounding || difference < -rounding ? difference : int64_t{0};
            };
            if (withAlpha && differ(i + 3) != 0) ++found.alphaMismatches;
            if (a[i + 3] == 0 && b[i + 3] == 0 && withAlpha) continue;
            for (size_t c = 0; c < 3; ++c) {
                const int64_t difference = differ(i + c);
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
    return 10.0 * std::log10(found.peak * found.peak / meanSquare);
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
    // A deep picture has no 8-bit rows to compare: its output is read back deep too.
    decoded.Info().keepDeepSamples = stored.IsDeep();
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
    const bool withAlpha = decoded.IsDeep() ? decoded.DeepChannels() % 2 == 0 : decoded.HasAlpha();
    Differences found;
    if (written.IsDeep() && decoded.IsDeep()) {
        found = CompareDeep(written, decoded, withAlpha);
    } else if (written.IsDeep() || decoded.IsDeep()) {
        // One side 8 bits only (a target that narrowed the samples): the 8-bit pictures.
        KvImage writtenView(FORMAT_UNKNOWN), decodedView(FORMAT_UNKNOWN);
        if (!written.EightBitView(writtenView) || !decoded.EightBitView(decodedView)) {
            result.text = "verification failed: out of memory";
            return result;
        }
        found = Compare(writtenView, decodedView, withAlpha);
    } else {
        found = Compare(written, decoded, withAlpha);
    }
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
