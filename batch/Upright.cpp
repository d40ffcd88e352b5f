#include "batch/Upright.h"

#include <cstring>
#include <new>
#include <vector>

#include "image/KvImage.h"

namespace {

// Deep samples have no rotation of their own in the image core: each output pixel is fetched
// from where the orientation puts it, row by row.
bool TurnDeep(KvImage& image, uint16_t orientation)
{
    const uint32_t width = image.Width();
    const uint32_t height = image.Height();
    const uint32_t channels = image.DeepChannels();
    const bool swapsSides = orientation >= 5;
    const uint32_t outWidth = swapsSides ? height : width;
    const uint32_t outHeight = swapsSides ? width : height;
    std::vector<uint16_t> turned;
    try {
        turned.resize(static_cast<size_t>(outWidth) * outHeight * channels);
    } catch (const std::bad_alloc&) {
        return false;
    }
    const uint16_t* source = image.DeepSamples();
    for (uint32_t y = 0; y < outHeight; ++y) {
        uint16_t* row = turned.data() + static_cast<size_t>(y) * outWidth * channels;
        for (uint32_t x = 0; x < outWidth; ++x) {
            // (sx, sy): the stored pixel shown at (x, y).
            uint32_t sx = x, sy = y;
            switch (orientation) {
            case 2: sx = width - 1 - x; break;
            case 3: sx = width - 1 - x, sy = height - 1 - y; break;
            case 4: sy = height - 1 - y; break;
            case 5: sx = y, sy = x; break;
            case 6: sx = y, sy = height - 1 - x; break;
            case 7: sx = width - 1 - y, sy = height - 1 - x; break;
            case 8: sx = width - 1 - y, sy = x; break;
            default: break;
            }
            std::memcpy(row + static_cast<size_t>(x) * channels,
                        source + (static_cast<size_t>(sy) * width + sx) * channels, channels * sizeof(uint16_t));
        }
    }
    if (!swapsSides) {
        std::memcpy(image.DeepSamples(), turned.data(), turned.size() * sizeof(uint16_t));
        return true;
    }
    KvImage fresh(image, false, false);
    if (!fresh.CreateDeep(outWidth, outHeight, channels, image.Format())) return false;
    std::memcpy(fresh.DeepSamples(), turned.data(), turned.size() * sizeof(uint16_t));
    return image.TakeOver(fresh, false);
}

}  // namespace

uint16_t InverseOrientation(uint16_t orientation)
{
    return orientation == 6 ? 8 : orientation == 8 ? 6 : orientation;
}

bool TurnUpright(KvImage& image, uint16_t orientation)
{
    if (orientation < 2 || orientation > 8) return true;
    if (image.IsDeep()) return TurnDeep(image, orientation);
    // Each step carries the alpha plane; a quarter turn builds a new picture and so either
    // happens whole or not at all.
    switch (orientation) {
    case 2: return image.MirrorHorizontal();
    case 3: return image.FlipVertical() && image.MirrorHorizontal();
    case 4: return image.FlipVertical();
    case 5: return image.RotateClockwise() && image.MirrorHorizontal();
    case 6: return image.RotateClockwise();
    case 7: return image.RotateCounterClockwise() && image.MirrorHorizontal();
    case 8: return image.RotateCounterClockwise();
    default: return true;
    }
}
