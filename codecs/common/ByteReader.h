// The engine's one byte reader for hostile input: little- and big-endian fields of fixed headers
// read whole, and a buffered reader over a KvFile that says when it runs out, reads exact
// blocks, gives unread bytes back and reads the numbers of text headers (PNM and kin).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

class KvFile;

// Fields at a pointer the caller has already checked to hold them.
inline uint16_t LoadLE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t LoadLE32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
inline uint16_t LoadBE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t LoadBE32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           static_cast<uint32_t>(p[3]);
}

inline void StoreBE32(uint8_t* p, uint32_t value)
{
    p[0] = static_cast<uint8_t>(value >> 24);
    p[1] = static_cast<uint8_t>(value >> 16);
    p[2] = static_cast<uint8_t>(value >> 8);
    p[3] = static_cast<uint8_t>(value);
}

// A four-character code as the big-endian number its bytes make (PNG and MNG chunk types).
constexpr uint32_t FourCC(const char (&name)[5])
{
    return static_cast<uint32_t>(static_cast<uint8_t>(name[0])) << 24 |
           static_cast<uint32_t>(static_cast<uint8_t>(name[1])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(name[2])) << 8 | static_cast<uint32_t>(static_cast<uint8_t>(name[3]));
}

// Fields of a fixed-layout header that was read whole. A field that would reach past the
// block reads as 0, so a short header can never be read out of bounds.
class HeaderFields {
public:
    explicit HeaderFields(std::span<const uint8_t> block) : block(block) {}

    uint8_t U8(size_t offset) const { return offset < block.size() ? block[offset] : 0; }
    uint16_t U16(size_t offset) const { return Holds(offset, 2) ? LoadLE16(block.data() + offset) : 0; }
    uint32_t U32(size_t offset) const { return Holds(offset, 4) ? LoadLE32(block.data() + offset) : 0; }
    uint16_t U16BE(size_t offset) const { return Holds(offset, 2) ? LoadBE16(block.data() + offset) : 0; }
    uint32_t U32BE(size_t offset) const { return Holds(offset, 4) ? LoadBE32(block.data() + offset) : 0; }
    size_t Size() const { return block.size(); }
    bool Holds(size_t offset, size_t count) const { return count <= block.size() && offset <= block.size() - count; }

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
    // Copies exactly count bytes, or reports that the stream ran out first.
    bool ReadExact(uint8_t* target, size_t count) { return Read(target, count) == count; }
    // Fields read in order; nothing when the stream ends inside one.
    std::optional<uint16_t> LE16() { return Field<uint16_t, LoadLE16>(); }
    std::optional<uint32_t> LE32() { return Field<uint32_t, LoadLE32>(); }
    std::optional<uint16_t> BE16() { return Field<uint16_t, LoadBE16>(); }
    std::optional<uint32_t> BE32() { return Field<uint32_t, LoadBE32>(); }
    // Gives back up to count bytes of those delivered since the last refill; gives how many.
    size_t Unread(size_t count);
    // Text headers: skips white space and comments running from '#' to the end of the line,
    // then reads a decimal number. Nothing when no digit follows or the value exceeds limit.
    std::optional<uint32_t> Number(uint32_t limit = UINT32_MAX);
    // Bytes delivered so far.
    uint64_t Delivered() const { return consumedBefore + position; }
    // Bytes fetched from the stream but not yet delivered: how far the stream stands ahead.
    size_t Buffered() const { return filled - position; }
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
    template <typename T, T (*Load)(const uint8_t*)>
    std::optional<T> Field()
    {
        uint8_t bytes[sizeof(T)];
        if (!ReadExact(bytes, sizeof bytes)) return std::nullopt;
        return Load(bytes);
    }

    KvFile* stream;
    std::vector<uint8_t> buffer;
    size_t position = 0;
    size_t filled = 0;
    uint64_t consumedBefore = 0;
    bool exhausted = false;
};

// Direct block reads for codecs that also seek: up to count bytes (gives how many arrived),
// or exactly count bytes.
size_t ReadSome(KvFile* stream, void* target, size_t count);
inline bool ReadExact(KvFile* stream, void* target, size_t count) { return ReadSome(stream, target, count) == count; }

// Writes the whole block; false on a short write.
bool WriteAll(KvFile* stream, const void* data, size_t size);
