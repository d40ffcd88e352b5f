/*
 * Keeps one mutex-guarded count of reserved bytes, so threads sharing a budget block in Reserve
 * until Return frees enough. The free functions turn a header into byte counts and a refusal text.
 * Return must get the amount reserved, since no record is kept per caller.
 */
#include "batch/MemoryBudget.h"

#include <algorithm>

#include "image/CodecHeader.h"

void MemoryBudget::Reserve(uint64_t bytes)
{
    std::unique_lock lock(mutex);
    // The first comparison keeps total - reserved from wrapping: a lone 150-byte entry on a total
    // of 100 leaves reserved above total.
    returned.wait(lock, [&] { return reserved == 0 || (reserved <= total && bytes <= total - reserved); });
    reserved += bytes;
}

void MemoryBudget::Return(uint64_t bytes)
{
    {
        std::lock_guard lock(mutex);
        reserved -= std::min(bytes, reserved);
    }
    // Waiters want different amounts; waking just one could pick one that still does not fit.
    returned.notify_all();
}

uint64_t MemoryBudget::Reserved() const
{
    std::lock_guard lock(mutex);
    return reserved;
}

namespace {

// Bits a pixel of the 8-bit picture takes: palette indices as stored, grey in a byte, colour
// in three.
uint32_t EightBitDepth(const CodecHeader& found)
{
    const uint32_t samples = std::max<uint32_t>(found.samplesPerPixel, 1);
    if (found.palette) return std::clamp<uint32_t>(found.bitsPerSample, 1, 8);
    if (samples >= 3) return 24;
    return std::clamp<uint32_t>(found.bitsPerSample, 1, 8);
}

}  // namespace

uint64_t PictureBytesNeeded(const CodecHeader& found)
{
    // Width and height are 32-bit, the depth at most 24: the product fits in 64 bits.
    return (uint64_t{found.width} * found.height * EightBitDepth(found) + 7) / 8;
}

uint64_t PictureBytesEstimate(const CodecHeader& found, bool keepDeep)
{
    const uint64_t pixels = uint64_t{found.width} * found.height;
    const uint32_t samples = std::max<uint32_t>(found.samplesPerPixel, 1);
    const bool withAlpha = found.alpha || samples == 2 || samples == 4;
    uint64_t bytes = PictureBytesNeeded(found) + (withAlpha ? pixels : 0);
    // Without alpha, 1000 × 1000 pixels of three 16-bit samples give 3,000,000 + 6,000,000 bytes.
    if (keepDeep && found.bitsPerSample > 8 && !found.palette) bytes += pixels * std::min<uint32_t>(samples, 4) * 2;
    return bytes;
}

std::string TooLargeText(const CodecHeader& found, uint64_t limit)
{
    constexpr uint64_t kMegabyte = uint64_t{1} << 20;
    // Rounded up, so one byte over a 64 MB limit reads as 65.
    const uint64_t needed = (PictureBytesNeeded(found) + kMegabyte - 1) / kMegabyte;
    return "too large: " + std::to_string(found.width) + " \u00d7 " + std::to_string(found.height) + " needs " +
           std::to_string(needed) + " MB, the limit is " + std::to_string(limit / kMegabyte) +
           " MB; see --memory-limit";
}
