// The colour profile an encoder writes with a picture. A profile travels as the file stored it;
// it is written only where it describes the written samples: an RGB profile with colour and
// palette pictures, a grey one with grey pictures. A CMYK profile kept from a file whose inks
// were turned into RGB, a profile the decoder has already applied (the pixels are sRGB), or a
// profile whose header is cut short describes nothing we write.
#pragma once

#include <cstdint>
#include <span>

class KvImage;

enum class IccSpace : uint8_t { kNone, kRgb, kGrey, kOther };

// The data colour space a profile's header states; kNone when it is too short to be one or its
// stated size is not its length.
IccSpace IccSpaceOf(std::span<const uint8_t> profile);

// The image's profile when it fits samples written as grey (greySamples) or as colour; empty
// otherwise.
std::span<const uint8_t> ProfileToWrite(const KvImage& image, bool greySamples);
