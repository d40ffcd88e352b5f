// Byte-level reading and writing shared by the built-in codecs: little-endian fields of fixed
// headers, and a buffered reader over a KvFile that says when it runs out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <vector>

class KvFile;

// Fields of a fixed-layout header that was read whole. A field that would reach past the
// block reads as 0, so a short header can never be read out of bounds.
class HeaderFields {
public:
    explicit HeaderFields(std::span<const uint8_t> block) : block(block) {}

    uint8_t U8(size_t offset) const { return offset < block.size() ? block[offset] : 0; }
    uint16_t U16(size_t offset) const
    {
        if (2 > block.size() || offset > block.size() - 2) return 0;
        return static_cast<uint16_t>(block[offset] | block[offset + 1] << 8);
    }
    uint32_t U32(size_t offset) const
    {
        if (4 > block.size() || offset > block.size() - 4) return 0;
        return static_cast<uint32_t>(block[offset]) | static_cast<uint32_t>(block[offset + 1]) << 8 |
               static_cast<uint32_t>(block[offset + 2]) << 16 | static_cast<uint32_t>(block[offset + 3]) << 24;
    }

private:
    std::span<const uint8_t> block;
};

// Assembles a fixed-layout header; stores that would reach past the block are dropped.
class HeaderBuilder {
public:
    explicit HeaderBuilder(std::span<uint8_t> block) : block(block) {}

    void Put8(size_t offset, uint8_t value)
    {
        if (offset < block.size()) block[offset] = value;
    }
    void Put16(size_t offset, uint16_t value)
    {
        Put8(offset, static_cast<uint8_t>(value));
        Put8(offset + 1, static_cast<uint8_t>(value >> 8));
    }
    void Put32(size_t offset, uint32_t value)
    {
        Put16(offset, static_cast<uint16_t>(value));
        Put16(offset + 2, static_cast<uint16_t>(value >> 16));
    }

private:
    std::span<uint8_t> block;
};

// Sequential reader over a stream, buffered so that byte-at-a-time decoders do not make a
// virtual call per byte. "At the end" means no byte is left to deliver, whatever the stream's
// own end-of-file indicator says (stdio sets it only after a read has failed).
class StreamReader {
public:
    explicit StreamReader(KvFile* stream);

    // Copies up to count bytes; gives how many were delivered (fewer only at the end).
    size_t Read(uint8_t* target, size_t count);
    // The next byte, or -1 at the end.
    int Byte()
    {
        if (position == filled && !Refill()) return -1;
        return buffer[position++];
    }
    bool AtEnd() { return position == filled && !Refill(); }
    // Skips up to count bytes; gives how many were skipped.
    uint64_t Skip(uint64_t count);

private:
    bool Refill();

    KvFile* stream;
    std::vector<uint8_t> buffer;
    size_t position = 0;
    size_t filled = 0;
    bool exhausted = false;
};

// Writes the whole block; false on a short write.
bool WriteAll(KvFile* stream, const void* data, size_t size);

// Runs one decode or encode step that names its failure by a text (null on success). The text
// lands in the image; running out of memory inside the step becomes allocationText.
template <class Image, class Step>
bool RunCodecStep(Image& image, const char* allocationText, Step&& step)
{
    try {
        const char* failure = step();
        if (!failure) return true;
        image.SetLastError(failure);
    } catch (const std::bad_alloc&) {
        image.SetLastError(allocationText);
    }
    return false;
}
