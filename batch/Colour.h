// Colours a target can show as the source meant them. A picture keeps its ICC profile in its
// metadata; a target that writes the profile (its EncoderAccepts says kMetadataIcc) gets the
// samples as they are. A target that cannot hold one would leave viewers to take the samples
// for sRGB, so the picture is converted from its profile to sRGB first (perceptual intent,
// the profile's own tables), and a grey picture to the grey of sRGB's curve, staying grey.
// A profile that is sRGB already, or one that does not describe the samples (a CMYK profile
// whose inks the decoder has already turned into RGB), leaves the samples alone.
#pragma once

#include <cstdint>

class KvImage;

enum class ColourOutput : uint8_t {
    kKeepProfile,  // profiles are written where the target holds one, converted where not
    kSrgb,         // every output is sRGB and carries no profile
};

// Whether image needs converting before it is written as format.
bool NeedsSrgb(const KvImage& image, uint32_t format, ColourOutput choice);

// Converts image's samples from its profile to sRGB and removes the profile from its record
// (a new record; images sharing the old one keep it). A profile that is unreadable, sRGB
// already or not the samples' leaves the samples as they are; it is removed all the same, as
// nothing written after this should claim it. False, with the image's text, only when memory
// runs out for the new record; the image must then not be written.
bool ConvertToSrgb(KvImage& image);
