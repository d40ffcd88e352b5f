// Turning a picture the way its EXIF orientation says a viewer shows it, so that the output
// is upright for every program, including those that never read the tag.
#pragma once

#include <cstdint>

class KvImage;

// Applies orientation (2 to 8, as EXIF and TIFF number them) to the pixels, alpha plane and
// deep samples included; 0, 1 and values above 8 leave the picture as it is. False when the
// memory for the turned picture runs out (the picture is then unchanged).
bool TurnUpright(KvImage& image, uint16_t orientation);

// The orientation that undoes orientation: the two quarter turns undo each other, every other
// one is its own inverse.
uint16_t InverseOrientation(uint16_t orientation);
