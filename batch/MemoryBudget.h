// How much decoded picture memory a batch on several threads holds at once. Each entry
// reserves what its header says its pictures will take before it decodes, and returns it when
// done; an entry that would overrun the budget waits for others to return theirs, and one
// larger than the whole budget runs alone.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

struct CodecHeader;

class MemoryBudget {
public:
    explicit MemoryBudget(uint64_t total) : total(total) {}
    // Blocks until bytes fit beside what is reserved, or nothing is.
    void Reserve(uint64_t bytes);
    void Return(uint64_t bytes);
    uint64_t Reserved() const;

private:
    mutable std::mutex mutex;
    std::condition_variable returned;
    const uint64_t total;
    uint64_t reserved = 0;
};

// Bytes one entry's pictures take while it converts, from its header: the picture as decoded
// (deep samples at two bytes each when kept), its 8-bit form and its alpha plane.
uint64_t PictureBytesEstimate(const CodecHeader& found, bool keepDeep);

// The 8-bit pixel bytes the header's picture needs, as the image cap counts them.
uint64_t PictureBytesNeeded(const CodecHeader& found);

// Why a picture was refused for its size: "too large: W × H needs N MB, the limit is L MB;
// see --memory-limit" (MB of 2^20 bytes).
std::string TooLargeText(const CodecHeader& found, uint64_t limit);
