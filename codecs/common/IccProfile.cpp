/*
 * Reads the colour space an ICC profile's header states, and gives an encoder the stored profile
 * only when that space matches the kind of samples it is about to write.
 */
#include "codecs/common/IccProfile.h"

#include "image/KvImage.h"

IccSpace IccSpaceOf(std::span<const uint8_t> profile)
{
    // 128 bytes of header and the tag count.
    if (profile.size() < 132) return IccSpace::kNone;
    const auto word = [&](size_t at) {
        return uint32_t{profile[at]} << 24 | uint32_t{profile[at + 1]} << 16 | uint32_t{profile[at + 2]} << 8 | profile[at + 3];
    };
    // The stated size must equal the buffer's length exactly, so trailing bytes disqualify a
    // profile just as truncation does.
    if (word(0) != profile.size() || word(36) != 0x61637370) return IccSpace::kNone;  // "acsp"
    switch (word(16)) {
    case 0x52474220: return IccSpace::kRgb;   // "RGB "
    case 0x47524159: return IccSpace::kGrey;  // "GRAY"
    default: return IccSpace::kOther;
    }
}

std::span<const uint8_t> ProfileToWrite(const KvImage& image, bool greySamples)
{
    if (image.Metadata().iccApplied) return {};
    const std::vector<uint8_t>& profile = image.Metadata().Icc();
    const IccSpace space = IccSpaceOf(profile);
    if (space == (greySamples ? IccSpace::kGrey : IccSpace::kRgb)) return profile;
    return {};
}
