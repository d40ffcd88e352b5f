/*
 * Decides which single conversion lets an encoder take a palette picture, and carries it out on
 * the picture in place. WideningFor only reads the picture and the encoder's declaration and
 * returns a Widening; Widen then does the work, through ExpandBpp or the helpers here for grey and
 * for palette transparency. The helpers rely on the checks made in WideningFor, so a Widening
 * should be applied to the picture it was chosen for.
 */
#include "batch/Widen.h"

#include <cstring>

#include "image/CodecSlot.h"
#include "image/ImageFormat.h"
#include "image/KvImage.h"

namespace {

bool PaletteIsGrey(const KvImage& image)
{
    const RGBQUAD* palette = image.Palette();
    if (!palette) return false;
    for (uint32_t i = 0; i < image.ColorCount(); ++i)
        if (palette[i].rgbRed != palette[i].rgbGreen || palette[i].rgbGreen != palette[i].rgbBlue) return false;
    return true;
}

// Each index equals its grey level here, so the pixel bytes can be written as grey samples without
// a lookup.
bool IsIdentityGrey(const KvImage& image)
{
    return image.BitDepth() == 8 && image.IsGreyRamp();
}

// An 8-bit identity-ramp picture whose pixels are the grey levels of image's palette.
bool WidenToGrey(KvImage& image)
{
    // The loop below reads one byte per pixel, so packed 1- and 4-bit rows are unpacked first.
    // This already alters image, even if a later step fails.
    if (image.BitDepth() < 8 && !image.ExpandBpp(8)) return false;
    KvImage grey(FORMAT_UNKNOWN);
    grey.CopySettings(image);
    if (!grey.Create(image.Width(), image.Height(), 8, image.Format())) {
        // The new picture is local, so its error text has to move to image, where the caller looks
        // for it.
        image.SetLastError(grey.LastError());
        return false;
    }
    grey.MakeGreyRamp();
    if (image.HasAlpha() && !grey.CopyAlphaFrom(image)) return false;
    uint8_t levels[256];
    const RGBQUAD* palette = image.Palette();
    // Red stands for all three channels because Grey8 is chosen only after PaletteIsGrey. Indexes
    // past the palette become 0, so every possible byte has an entry.
    for (uint32_t i = 0; i < 256; ++i) levels[i] = i < image.ColorCount() ? palette[i].rgbRed : 0;
    const uint32_t width = image.Width();
    for (uint32_t y = 0; y < image.Height(); ++y) {
        const uint8_t* source = image.RowPointer(y);
        uint8_t* target = grey.RowPointer(y);
        for (uint32_t x = 0; x < width; ++x) target[x] = levels[source[x]];
    }
    // Pixels now hold levels, so the transparent index is translated like them: index 3 with grey
    // 200 becomes 200.
    if (image.HasTransparentIndex()) {
        grey.SetTransparentIndex(levels[static_cast<uint8_t>(image.TransparentIndex())]);
    }
    return image.TakeOver(grey, true);
}

// Transparency a palette picture carries besides an alpha plane.
bool HasPaletteTransparency(const KvImage& image)
{
    if (!image.HasPalette() || image.HasAlpha()) return false;
    // A negative index turns into a huge unsigned value and fails this bound too.
    if (image.HasTransparentIndex() && static_cast<uint32_t>(image.TransparentIndex()) < image.ColorCount()) return true;
    return image.Info().paletteAlpha && image.PaletteHasAlpha();
}

bool IsBlackAndWhite(const KvImage& image)
{
    if (image.ColorCount() != 2) return false;
    const RGBQUAD first = image.PaletteEntry(0), second = image.PaletteEntry(1);
    const auto is = [](RGBQUAD entry, uint8_t level) {
        return entry.rgbRed == level && entry.rgbGreen == level && entry.rgbBlue == level;
    };
    // Either order counts, since both hold just black and white.
    return (is(first, 0) && is(second, 255)) || (is(first, 255) && is(second, 0));
}

// The alpha plane the palette's transparency gives each pixel; the picture then no longer
// carries that transparency in its palette.
bool PaletteTransparencyToAlphaPlane(KvImage& image)
{
    uint8_t alphaOf[256];
    const bool paletteAlpha = image.Info().paletteAlpha && image.PaletteHasAlpha();
    for (uint32_t i = 0; i < 256; ++i) {
        alphaOf[i] = i < image.ColorCount() && paletteAlpha ? image.PaletteEntry(i).rgbReserved : 255;
    }
    // Runs after the table is filled, so the transparent index wins over the palette's alpha: an
    // entry with alpha 128 ends at 0.
    if (image.HasTransparentIndex() && static_cast<uint32_t>(image.TransparentIndex()) < image.ColorCount()) {
        alphaOf[image.TransparentIndex()] = 0;
    }
    if (!image.CreateAlpha()) return false;
    const uint32_t width = image.Width();
    for (uint32_t y = 0; y < image.Height(); ++y) {
        uint8_t* alphaRow = image.AlphaPlane() + static_cast<size_t>(y) * width;
        for (uint32_t x = 0; x < width; ++x) alphaRow[x] = alphaOf[image.IndexAtUnchecked(int32_t(x), int32_t(y))];
    }
    // Cleared only once the plane is filled, so that the transparency isn't stated twice.
    image.SetTransparentIndex(-1);
    image.Info().paletteAlpha = false;
    for (uint32_t i = 0; i < image.ColorCount(); ++i) {
        RGBQUAD entry = image.PaletteEntry(i);
        entry.rgbReserved = 0;
        image.SetPaletteEntry(i, entry);
    }
    return true;
}

}  // namespace

Widening WideningFor(const KvImage& image, const EncoderAccepts& accepts)
{
    const uint32_t depth = image.BitDepth();
    if (!image.HasPixels() || depth > 8) return Widening::None;
    // Transparency such a target holds only beside colour (GIF: by the reduction to a palette
    // with a transparent index).
    if (image.HasAlpha() && !accepts.paletteWithAlpha && !accepts.greyWithAlpha && accepts.colour) {
        return Widening::Rgb24;
    }
    if (!accepts.paletteTransparency && accepts.alpha && accepts.colour && HasPaletteTransparency(image)) {
        return Widening::PaletteTransparencyToAlpha;
    }
    if (!accepts.colourPalette1 && depth == 1 && !IsBlackAndWhite(image)) {
        // The smallest deeper palette comes first; grey and 24 bits are fallbacks for targets
        // without one.
        if (accepts.paletteDepths & kPalette4) return Widening::Index4;
        if (accepts.paletteDepths & kPalette8) return Widening::Index8;
        if (accepts.grey && PaletteIsGrey(image)) return Widening::Grey8;
        return accepts.colour ? Widening::Rgb24 : Widening::None;
    }
    // Must precede the grey tests below, which would otherwise convert a finished ramp again.
    if (accepts.grey && IsIdentityGrey(image)) return Widening::None;
    // Targets that prefer grey get it before the palette is considered; for others, grey waits
    // until no palette depth fits.
    if (accepts.grey && accepts.greyPaletteAsGrey && PaletteIsGrey(image)) return Widening::Grey8;
    // Palette pictures the target takes as they are, at their depth or widened to 8 bits.
    if (!image.HasAlpha() || accepts.paletteWithAlpha) {
        // A 4-bit picture for a target with only 8-bit palettes fails this test and becomes
        // Index8.
        if (accepts.paletteDepths & PaletteDepthBit(depth)) return Widening::None;
        if (accepts.paletteDepths & kPalette8) return Widening::Index8;
    }
    if (accepts.grey && PaletteIsGrey(image)) return Widening::Grey8;
    return accepts.colour ? Widening::Rgb24 : Widening::None;
}

Widening WideningFor(const KvImage& image, uint32_t format)
{
    return WideningFor(image, EncoderAcceptsFor(format));
}

bool Widen(KvImage& image, Widening widening)
{
    switch (widening) {
    case Widening::None: return true;
    case Widening::Index8: return image.ExpandBpp(8);
    case Widening::Grey8: return WidenToGrey(image);
    case Widening::Rgb24: return image.ExpandBpp(24);
    case Widening::Index4: return image.ExpandBpp(4);
    case Widening::PaletteTransparencyToAlpha:
        // The plane is built while pixels are still palette indexes; expanding to 24 bits first
        // would lose them.
        if (!PaletteTransparencyToAlphaPlane(image)) return false;
        return IsIdentityGrey(image) || image.ExpandBpp(24);
    }
    return false;
}
