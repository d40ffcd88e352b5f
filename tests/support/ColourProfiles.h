// Colour profiles for the tests, made with LittleCMS.
#pragma once

#include <cstdint>
#include <vector>

namespace kvtest {

// An 8-bit CMYK printing profile (CMYK to Lab table) whose colours are the plain formula's
// R = (255 - C)(255 - K) / 255 with red dimmed to 70 %, so that its use shows.
std::vector<uint8_t> DimmedRedCmykProfile();

// A wide-gamut RGB profile (the Adobe RGB primaries, gamma 2.2): colours that differ from
// sRGB's once converted.
std::vector<uint8_t> WideGamutRgbProfile();

// An RGB profile of the given primaries (red, green, blue x and y) under D65 with gamma 2.2,
// and a description when one is given, so that a copy of its bytes shows.
std::vector<uint8_t> RgbProfile(const double (&primaries)[6], const char* description = nullptr);

}  // namespace kvtest
