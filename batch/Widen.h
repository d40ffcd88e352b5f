// Every target takes every picture it can take without loss: an encoder that only takes
// 24-bit or grey pictures (JPEG, the JPEG 2000 family, PNM, Sun raster), 8-bit ones (TGA) or
// no palette with alpha (PNG) gets a widened copy of a palette picture instead of refusing
// it. A conversion that would lose information (colour to WBMP's one bit, 24 bits to SKA or
// PGX) is not widened and stays refused with the encoder's own text.
#pragma once

#include <cstdint>

class KvImage;

enum class Widening {
    None,
    Index8,  // 1- or 4-bit palette to 8-bit palette
    Grey8,   // palette of greys only to 8-bit grey (the identity ramp)
    Rgb24,   // palette to 24-bit colour, alpha kept
};

// What the encoder of format needs done to image before it takes it; None when it takes the
// image as it is or nothing lossless would help.
Widening WideningFor(const KvImage& image, uint32_t format);

// Widens image in place; false (with the image's text) when memory or the image cap refuse.
bool Widen(KvImage& image, Widening widening);
