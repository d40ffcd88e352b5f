// The mechanics of converting a picture into one its target takes. What a target takes is the
// encoder's own declaration (EncoderAccepts, beside each codec); from it follows the one
// lossless step that helps: a 1- or 4-bit palette widened to 8 bits (TGA), a palette of
// greys to the grey ramp or a colour palette to 24 bits (JPEG, the JPEG 2000 family, PNM,
// Sun raster, MNG; PNG for a palette with an alpha plane), a two-colour palette to 4 bits
// where one bit means black and white (TIFF, PCX), and a palette's transparency to an alpha
// plane where only alpha planes are written (TIFF, TGA). A target that would need a step
// that loses information (colour to WBMP's one bit, 24 bits to SKA, a colour palette to PGX)
// gets the picture as it is and refuses it with its own text.
#pragma once

#include <cstdint>

class KvImage;
struct EncoderAccepts;

enum class Widening {
    None,
    Index8,  // 1- or 4-bit palette to 8-bit palette
    Grey8,   // palette of greys only to 8-bit grey (the identity ramp)
    Rgb24,   // palette to 24-bit colour, alpha kept
    Index4,  // 1-bit palette to 4-bit palette
    PaletteTransparencyToAlpha,  // the palette's transparency into an alpha plane, then 24 bits
                                 // (grey pictures stay 8-bit grey)
};

// What an encoder that takes what accepts says needs done to image first; None when it takes
// the image as it is or nothing lossless would help.
Widening WideningFor(const KvImage& image, const EncoderAccepts& accepts);
// The same for the encoder of format.
Widening WideningFor(const KvImage& image, uint32_t format);

// Widens image in place; false (with the image's text) when memory or the image cap refuse.
bool Widen(KvImage& image, Widening widening);
