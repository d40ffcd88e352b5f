#include "batch/Colour.h"

#include <lcms2.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "codecs/common/IccProfile.h"
#include "image/CodecSlot.h"
#include "image/ImageFormat.h"
#include "image/KvImage.h"

namespace {

struct ContextRelease {
    void operator()(cmsContext context) const { cmsDeleteContext(context); }
};
struct ProfileRelease {
    void operator()(cmsHPROFILE profile) const { cmsCloseProfile(profile); }
};
struct TransformRelease {
    void operator()(cmsHTRANSFORM transform) const { cmsDeleteTransform(transform); }
};
struct CurveRelease {
    void operator()(cmsToneCurve* curve) const { cmsFreeToneCurve(curve); }
};
using Context = std::unique_ptr<_cmsContext_struct, ContextRelease>;
using Profile = std::unique_ptr<void, ProfileRelease>;
using Transform = std::unique_ptr<void, TransformRelease>;
using Curve = std::unique_ptr<cmsToneCurve, CurveRelease>;

// A broken profile is the file's fault, not the batch's: it is ignored, not reported.
void IgnoreMessage(cmsContext, cmsUInt32Number, const char*) {}

// sRGB's grey: its tone curve over the D50 white of the profile connection space.
Profile SrgbGrey(cmsContext context)
{
    const cmsFloat64Number parameters[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
    Curve curve(cmsBuildParametricToneCurve(context, 4, parameters));
    if (!curve) return nullptr;
    return Profile(cmsCreateGrayProfileTHR(context, cmsD50_xyY(), curve.get()));
}

// Everything one picture's conversion holds: the library's context owns what it allocates.
struct Conversion {
    Context context{cmsCreateContext(nullptr, nullptr)};
    Profile source;
    Profile target;
    bool grey = false;

    bool Open(std::span<const uint8_t> profile, IccSpace space)
    {
        if (!context) return false;
        cmsSetLogErrorHandlerTHR(context.get(), IgnoreMessage);
        source.reset(cmsOpenProfileFromMemTHR(context.get(), profile.data(), static_cast<cmsUInt32Number>(profile.size())));
        if (!source) return false;
        grey = space == IccSpace::kGrey;
        const cmsColorSpaceSignature expected = grey ? cmsSigGrayData : cmsSigRgbData;
        if (cmsGetColorSpace(source.get()) != expected) return false;
        target = grey ? SrgbGrey(context.get()) : Profile(cmsCreate_sRGBProfileTHR(context.get()));
        return target != nullptr;
    }

    Transform Make(cmsUInt32Number format, cmsUInt32Number flags = 0) const
    {
        return Transform(cmsCreateTransformTHR(context.get(), source.get(), format, target.get(), format,
                                               INTENT_PERCEPTUAL, flags | cmsFLAGS_COPY_ALPHA));
    }

    // A profile that takes a grid of colours (a ramp of greys) to within 2 of themselves in
    // sRGB is sRGB for every purpose here; converting by it would only cost time.
    bool IsSrgbAlready() const
    {
        std::vector<uint8_t> grid;
        if (grey) {
            for (uint32_t v = 0; v < 256; v += 5) grid.push_back(static_cast<uint8_t>(v));
        } else {
            for (uint32_t r = 0; r < 256; r += 51)
                for (uint32_t g = 0; g < 256; g += 51)
                    for (uint32_t b = 0; b < 256; b += 51) grid.insert(grid.end(), {uint8_t(b), uint8_t(g), uint8_t(r)});
        }
        const Transform transform = Make(grey ? TYPE_GRAY_8 : TYPE_BGR_8);
        if (!transform) return true;  // nothing could convert it either
        std::vector<uint8_t> out(grid.size());
        const uint32_t pixels = static_cast<uint32_t>(grid.size() / (grey ? 1 : 3));
        cmsDoTransform(transform.get(), grid.data(), out.data(), pixels);
        for (size_t i = 0; i < grid.size(); ++i)
            if (std::abs(int{grid[i]} - int{out[i]}) > 2) return false;
        return true;
    }
};

// A table of 256 grey levels through the conversion; from an RGB profile the three
// converted channels of a neutral grey are averaged, so that a grey picture stays grey.
bool GreyLevels(const Conversion& conversion, uint8_t levels[256])
{
    uint8_t in[256 * 3];
    uint8_t out[256 * 3];
    const uint32_t channels = conversion.grey ? 1 : 3;
    for (uint32_t v = 0; v < 256; ++v)
        for (uint32_t c = 0; c < channels; ++c) in[v * channels + c] = static_cast<uint8_t>(v);
    const Transform transform = conversion.Make(conversion.grey ? TYPE_GRAY_8 : TYPE_BGR_8);
    if (!transform) return false;
    cmsDoTransform(transform.get(), in, out, 256);
    for (uint32_t v = 0; v < 256; ++v) {
        uint32_t sum = 0;
        for (uint32_t c = 0; c < channels; ++c) sum += out[v * channels + c];
        levels[v] = static_cast<uint8_t>((sum + channels / 2) / channels);
    }
    return true;
}

bool PaletteIsGrey(const KvImage& image)
{
    for (uint32_t i = 0; i < image.ColorCount(); ++i) {
        const RGBQUAD entry = image.PaletteEntry(i);
        if (entry.rgbRed != entry.rgbGreen || entry.rgbGreen != entry.rgbBlue) return false;
    }
    return true;
}

// Samples of 16 bits, rows top first without padding. Samples kept below their full range
// (a PNM maxval, a precision under 16 bits) are brought to it for the conversion and back.
void ConvertDeep(const Conversion& conversion, KvImage& image)
{
    const uint32_t channels = image.DeepChannels();
    const bool greySamples = channels <= 2;
    if (greySamples != conversion.grey) return;
    static constexpr cmsUInt32Number kFormats[4] = {TYPE_GRAY_16, TYPE_GRAYA_16, TYPE_RGB_16, TYPE_RGBA_16};
    const Transform transform = conversion.Make(kFormats[channels - 1]);
    if (!transform) return;
    const uint32_t maximum = image.DeepMaximum();
    const uint32_t width = image.Width();
    const size_t rowSamples = size_t{width} * channels;
    for (uint32_t y = 0; y < image.Height(); ++y) {
        uint16_t* row = image.DeepRow(y);
        if (maximum != 65535 && maximum != 0) {
            for (size_t i = 0; i < rowSamples; ++i)
                row[i] = static_cast<uint16_t>((std::min<uint32_t>(row[i], maximum) * 65535u + maximum / 2) / maximum);
        }
        cmsDoTransform(transform.get(), row, row, width);
        if (maximum != 65535 && maximum != 0) {
            for (size_t i = 0; i < rowSamples; ++i) row[i] = static_cast<uint16_t>((row[i] * maximum + 32767u) / 65535u);
        }
    }
}

// 8-bit pictures as the DIB holds them: blue, green, red (and alpha) rows, or indices into a
// palette, whose entries are converted instead of the pixels.
void ConvertEightBit(const Conversion& conversion, KvImage& image)
{
    const uint32_t depth = image.BitDepth();
    if (image.HasPalette()) {
        if (depth == 8 && image.IsGreyRamp()) {
            uint8_t levels[256];
            if (!GreyLevels(conversion, levels)) return;
            const uint32_t width = image.Width();
            for (uint32_t y = 0; y < image.Height(); ++y) {
                uint8_t* row = image.RowPointer(y);
                for (uint32_t x = 0; x < width; ++x) row[x] = levels[row[x]];
            }
            return;
        }
        RGBQUAD* palette = image.Palette();
        if (!palette) return;
        if (conversion.grey) {
            if (!PaletteIsGrey(image)) return;
            uint8_t levels[256];
            if (!GreyLevels(conversion, levels)) return;
            for (uint32_t i = 0; i < image.ColorCount(); ++i) {
                const uint8_t level = levels[palette[i].rgbRed];
                palette[i].rgbRed = palette[i].rgbGreen = palette[i].rgbBlue = level;
            }
            return;
        }
        const Transform transform = conversion.Make(TYPE_BGRA_8);
        if (transform) cmsDoTransform(transform.get(), palette, palette, image.ColorCount());
        return;
    }
    if (conversion.grey || (depth != 24 && depth != 32)) return;
    const Transform transform = conversion.Make(depth == 24 ? TYPE_BGR_8 : TYPE_BGRA_8);
    if (!transform) return;
    for (uint32_t y = 0; y < image.Height(); ++y) {
        uint8_t* row = image.RowPointer(y);
        cmsDoTransform(transform.get(), row, row, image.Width());
    }
    // A transparent colour key must still name the pixels it named (a key whose reserved
    // byte is set names none and stays so).
    if (image.HasTransparentIndex() && image.TransparentColor().rgbReserved == 0) {
        RGBQUAD key = image.TransparentColor();
        uint8_t pixel[4] = {key.rgbBlue, key.rgbGreen, key.rgbRed, 0};
        cmsDoTransform(transform.get(), pixel, pixel, 1);
        key.rgbBlue = pixel[0];
        key.rgbGreen = pixel[1];
        key.rgbRed = pixel[2];
        image.SetTransparentColor(key);
    }
}

}  // namespace

bool NeedsSrgb(const KvImage& image, uint32_t format, ColourOutput choice)
{
    const std::vector<uint8_t>& profile = image.Metadata().Icc();
    if (profile.empty() || image.Metadata().iccApplied) return false;
    if (choice == ColourOutput::kSrgb) return true;
    if ((EncoderAcceptsFor(format).metadata & kMetadataIcc) == 0) return true;
    // A target that holds profiles writes one only where it describes the written samples:
    // an RGB profile with a grey picture, or a grey one with colour (BMP's palette entries and
    // WebP's samples of a grey picture are RGB too), would be dropped and the colours with it.
    const bool greyPicture = image.IsDeep() ? image.DeepChannels() <= 2 : image.BitDepth() == 8 && image.IsGreyRamp();
    switch (IccSpaceOf(profile)) {
    case IccSpace::kRgb: return greyPicture;
    case IccSpace::kGrey: return !greyPicture || format == FORMAT_BMP || format == FORMAT_WEBP;
    default: return false;
    }
}

bool ConvertToSrgb(KvImage& image)
{
    const std::vector<uint8_t>& profile = image.Metadata().Icc();
    const IccSpace space = IccSpaceOf(profile);
    if (space == IccSpace::kRgb || space == IccSpace::kGrey) {
        Conversion conversion;
        if (conversion.Open(profile, space) && !conversion.IsSrgbAlready()) {
            if (image.IsDeep()) ConvertDeep(conversion, image);
            else if (image.HasPixels()) ConvertEightBit(conversion, image);
        }
    }
    if (!image.SetMetadataBlob(KvMetadata::kIcc, nullptr, 0)) {
        image.SetLastError("out of memory");
        return false;
    }
    return true;
}
