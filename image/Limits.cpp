#include "image/Limits.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace limits {

namespace {

// Set before the first file is read and only read afterwards; atomic so that a reader on
// another thread never sees half a value.
std::atomic<uint64_t> imageBytes{kDefaultImageBytes};
std::atomic<unsigned> encoderThreads{1};

}  // namespace

uint64_t ImageBytes()
{
    return imageBytes.load(std::memory_order_relaxed);
}

void SetImageBytes(uint64_t bytes)
{
    imageBytes.store(std::clamp<uint64_t>(bytes, uint64_t{1} << 20, kImageBytesCeiling), std::memory_order_relaxed);
}

unsigned EncoderThreads()
{
    return encoderThreads.load(std::memory_order_relaxed);
}

void SetEncoderThreads(unsigned threads)
{
    // x265 takes at most 256 threads a pool.
    encoderThreads.store(std::clamp(threads, 1u, 256u), std::memory_order_relaxed);
}

uint64_t MachineImageBytes()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return kDefaultImageBytes;
    const uint64_t physical = static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
    return std::clamp<uint64_t>(physical / 4, uint64_t{1} << 20, std::min<uint64_t>(uint64_t{4} << 30, kImageBytesCeiling));
}

}  // namespace limits
