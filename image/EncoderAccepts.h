// What an encoder takes as it is. Each codec declares it beside its encoder; the batch asks the
// target before saving and converts a picture the target would refuse or misread into one it
// takes, when that loses nothing (batch/Widen.h).
#pragma once

#include <cstdint>

// Palette depths, as a mask.
constexpr uint8_t kPalette1 = 1;
constexpr uint8_t kPalette4 = 2;
constexpr uint8_t kPalette8 = 4;
constexpr uint8_t kAnyPalette = kPalette1 | kPalette4 | kPalette8;

constexpr uint8_t PaletteDepthBit(uint32_t depth)
{
    return depth == 1 ? kPalette1 : depth == 4 ? kPalette4 : depth == 8 ? kPalette8 : 0;
}

struct EncoderAccepts {
    uint8_t paletteDepths = 0;      // palette pictures of these depths (kPalette... mask)
    bool grey = false;              // an 8-bit identity grey ramp, written as grey
    bool colour = false;            // 24-bit pictures
    bool alpha = false;             // an alpha plane is written with grey or colour pictures
    bool paletteWithAlpha = true;   // false: a palette picture with an alpha plane is refused or misread
    bool greyWithAlpha = true;      // false: the same for grey pictures (the identity ramp included)
    bool greyPaletteAsGrey = false;  // a palette of greys is widened to grey rather than written as a palette
    // false: a palette's transparency (a transparent index, alpha in the palette) is not
    // written; such a picture goes to colour with an alpha plane when the target has alpha.
    bool paletteTransparency = true;
    // false: 1-bit pictures are written black and white; other two-colour palettes are
    // widened to a palette depth that keeps their colours.
    bool colourPalette1 = true;
    bool deepSamples = false;       // more than 8 bits a sample
    uint8_t metadata = 0;           // MetadataKind flags written (image/CodecHeader.h)
    uint32_t largestSide = 0;       // widest or tallest picture it writes; 0: its format's own limit only
    bool lossless = true;           // false: the pixels come back changed
};

// A target that writes nothing (read-only formats, and ids without a codec).
constexpr EncoderAccepts kWritesNothing{};
