// Pictures reduced for targets that cannot hold them as they are, the way every image tool
// does it: one-bit targets get the luminance, error-diffused (Floyd-Steinberg), or split at
// the middle when the picture has only two colours; palette targets get 256 colours chosen
// and dithered by a quantizer; grey-only targets get the luminance. Unlike widening this
// loses information, so the batch says what it did.
#pragma once

#include <cstdint>
#include <string>

class KvImage;

enum class Reduction {
    None,
    OneBit,      // black and white: a threshold for two colours, error diffusion otherwise
    Palette256,  // at most 256 colours, transparency kept as one transparent index
    Grey,        // 8-bit luminance
};

struct ReductionChoice {
    // GIF: keep true-colour pictures in the lossless tiled form of many frames.
    bool gifTrueColour = false;
};

// What the encoder of format needs done to image before it can write it; None when it takes
// the image as it is (after any lossless widening).
Reduction ReductionFor(const KvImage& image, uint32_t format, const ReductionChoice& choice = {});

// Reduces image in place. Gives what was done ("1 bit, dithered", "2 colours", "256 colours",
// "grey"), or empty with the image's last error set when memory or the quantizer refuse.
std::string Reduce(KvImage& image, Reduction reduction);
