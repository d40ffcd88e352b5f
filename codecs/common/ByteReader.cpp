// Byte-level reading and writing shared by the built-in codecs.
#include "codecs/common/ByteReader.h"

#include <algorithm>
#include <cstring>

#include "image/KvFile.h"

namespace {

// Large enough that a per-byte decoder rarely refills, small enough to be cheap for a probe.
constexpr size_t kReadChunk = 65536;

}  // namespace

StreamReader::StreamReader(KvFile* stream) : stream(stream), buffer(kReadChunk) {}

bool StreamReader::Refill()
{
    // Once the stream has given 0 bytes, exhausted stays set and the stream is not asked again.
    if (exhausted || !stream) return false;
    // Callers refill only when position equals filled, so the whole old block counts as delivered
    // and Delivered() stays right across the swap. Unread cannot reach back beyond this point.
    consumedBefore += filled;
    position = 0;
    filled = stream->Read(buffer.data(), 1, buffer.size());
    if (filled == 0) exhausted = true;
    return filled != 0;
}

size_t StreamReader::Read(uint8_t* target, size_t count)
{
    size_t delivered = 0;
    while (delivered < count) {
        if (position == filled && !Refill()) break;
        // Take is at least 1 here, because a successful refill leaves unread bytes; the loop
        // therefore always advances.
        const size_t take = std::min(count - delivered, filled - position);
        std::memcpy(target + delivered, buffer.data() + position, take);
        position += take;
        delivered += take;
    }
    return delivered;
}

uint64_t StreamReader::Skip(uint64_t count)
{
    uint64_t skipped = 0;
    while (skipped < count) {
        if (position == filled && !Refill()) break;
        const size_t take = static_cast<size_t>(std::min<uint64_t>(count - skipped, filled - position));
        position += take;
        skipped += take;
    }
    return skipped;
}

size_t StreamReader::Unread(size_t count)
{
    const size_t given = std::min(count, position);
    position -= given;
    return given;
}

std::optional<uint32_t> StreamReader::Number(uint32_t limit)
{
    int byte = Byte();
    for (;;) {
        if (byte == '#') {
            while (byte != -1 && byte != '\n' && byte != '\r') byte = Byte();
        } else if (byte == ' ' || (byte >= '\t' && byte <= '\r')) {
            byte = Byte();
        } else {
            break;
        }
    }
    if (byte < '0' || byte > '9') {
        if (byte != -1) Unread(1);
        return std::nullopt;
    }
    uint64_t value = 0;
    while (byte >= '0' && byte <= '9') {
        value = value * 10 + static_cast<uint64_t>(byte - '0');
        // Checked after each digit, so value is at most 32 bits wide before the next
        // multiplication and the 64-bit sum cannot overflow. With limit 255, "256" fails at its
        // third digit, and the digits read so far stay consumed.
        if (value > limit) return std::nullopt;
        byte = Byte();
    }
    // The byte that ended the number belongs to the caller. At the end of the stream Byte() moved
    // nothing, so there is nothing to give back.
    if (byte != -1) Unread(1);
    return static_cast<uint32_t>(value);
}

size_t ReadSome(KvFile* stream, void* target, size_t count)
{
    if (count == 0) return 0;
    return stream->Read(target, 1, count);
}

bool WriteAll(KvFile* stream, const void* data, size_t size)
{
    if (size == 0) return true;
    return stream->Write(data, 1, size) == size;
}
