// Byte streams over stdio and over a growable memory buffer.
#include "image/KvFile.h"

#include <cstdlib>
#include <cstring>

// Moves bytes to and from either a stdio stream or a block of memory behind one interface. A null
// stream or buffer pointer means closed, and reads and writes on a closed object transfer nothing.
// Each class records whether it owns its stream or buffer, and Close, which the destructor also
// runs, releases only what is owned. KvMemFile keeps position, size and capacity apart: writes
// beyond the capacity go through Grow, and size follows the furthest byte written.
bool KvFile::PutC(uint8_t byte)
{
    return Write(&byte, 1, 1) == 1;
}

// --- KvIOFile ---

KvIOFile::KvIOFile(FILE* stream) : stream(stream), ownsStream(stream == nullptr) {}

KvIOFile::~KvIOFile()
{
    Close();
}

bool KvIOFile::Open(const char* path, const char* mode)
{
    // Opening again is refused while a stream is attached, so a borrowed or owned stream is not
    // dropped.
    if (stream) return false;
    stream = std::fopen(path, mode);
    if (!stream) return false;
    ownsStream = true;
    return true;
}

bool KvIOFile::Close()
{
    // A borrowed stream stays open and attached, and closing it counts as success.
    if (!stream || !ownsStream) return true;
    const bool closed = std::fclose(stream) == 0;
    stream = nullptr;
    return closed;
}

size_t KvIOFile::Read(void* buffer, size_t size, size_t count)
{
    return stream ? std::fread(buffer, size, count, stream) : 0;
}

size_t KvIOFile::Write(const void* buffer, size_t size, size_t count)
{
    return stream ? std::fwrite(buffer, size, count, stream) : 0;
}

bool KvIOFile::Seek(int32_t offset, int origin)
{
    return stream && std::fseek(stream, offset, origin) == 0;
}

int32_t KvIOFile::Tell()
{
    return stream ? static_cast<int32_t>(std::ftell(stream)) : 0;
}

int32_t KvIOFile::Size()
{
    if (!stream) return -1;
    // The size is found by going to the end and asking for the position, so the old position is
    // saved and then restored.
    const long position = std::ftell(stream);
    std::fseek(stream, 0, SEEK_END);
    const long size = std::ftell(stream);
    std::fseek(stream, position, SEEK_SET);
    return static_cast<int32_t>(size);
}

bool KvIOFile::Flush()
{
    return stream && std::fflush(stream) == 0;
}

bool KvIOFile::Eof()
{
    // feof turns true only after a read has hit the end, whereas KvMemFile::Eof is true as soon as
    // the position reaches the size.
    return stream ? std::feof(stream) != 0 : true;
}

int32_t KvIOFile::Error()
{
    return stream ? std::ferror(stream) : -1;
}

bool KvIOFile::PutC(uint8_t byte)
{
    // fputc returns the byte as an unsigned value, so 0xFF comes back as 255 and is not mistaken
    // for EOF.
    return stream && std::fputc(byte, stream) == byte;
}

int32_t KvIOFile::GetC()
{
    return stream ? std::fgetc(stream) : -1;
}

char* KvIOFile::GetS(char* buffer, int n)
{
    return stream ? std::fgets(buffer, n, stream) : nullptr;
}

int32_t KvIOFile::Scanf(const char* format, void* target)
{
    if (!stream) return -1;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    return std::fscanf(stream, format, target);
#pragma GCC diagnostic pop
}

// --- KvMemFile ---

KvMemFile::KvMemFile(uint8_t* buffer, int32_t size)
    : buffer(buffer),
      size(size < 0 ? 0 : size),
      ownsBuffer(buffer == nullptr),
      position(0),
      capacity(static_cast<uint32_t>(size < 0 ? 0 : size))
{
}

KvMemFile::~KvMemFile()
{
    Close();
}

bool KvMemFile::OpenGrowable()
{
    if (buffer) return false;
    capacity = 0;
    size = 0;
    position = 0;
    // A non-null buffer marks the file as open, so one byte is allocated although capacity stays
    // 0; the first write then calls Grow.
    buffer = static_cast<uint8_t*>(std::malloc(1));
    ownsBuffer = true;
    return buffer != nullptr;
}

uint8_t* KvMemFile::Buffer(bool detach)
{
    // After detaching, Close leaves the buffer alone and Grow refuses to resize it.
    if (detach) ownsBuffer = false;
    return buffer;
}

bool KvMemFile::Close()
{
    if (buffer && ownsBuffer) {
        std::free(buffer);
        buffer = nullptr;
        size = 0;
    }
    return true;
}

size_t KvMemFile::Read(void* target, size_t itemSize, size_t count)
{
    if (!target || !buffer || position >= size) return 0;
    const uint64_t total = static_cast<uint64_t>(itemSize) * count;
    // Dividing back detects a product that wrapped around 64 bits.
    if (total == 0 || (count != 0 && total / count != itemSize)) return 0;
    const uint64_t available = static_cast<uint64_t>(size - position);
    const size_t copied = static_cast<size_t>(total < available ? total : available);
    std::memcpy(target, buffer + position, copied);
    position += static_cast<int32_t>(copied);
    // A partial last item is copied but not counted: with 10 bytes left, a request for 3 items of
    // 4 bytes copies 10 and returns 2.
    return copied / itemSize;
}

size_t KvMemFile::Write(const void* source, size_t itemSize, size_t count)
{
    if (!buffer || !source) return 0;
    const uint64_t total = static_cast<uint64_t>(itemSize) * count;
    if (total == 0 || total / count != itemSize) return 0;
    const uint64_t end = static_cast<uint64_t>(position) + total;
    if (end > INT32_MAX) return 0;  // positions are 32-bit signed
    // Growing comes before copying, so a failed write changes neither the data nor the position.
    if (end > capacity && !Grow(end)) return 0;
    std::memcpy(buffer + position, source, static_cast<size_t>(total));
    position = static_cast<int32_t>(end);
    if (position > size) size = position;
    return count;
}

bool KvMemFile::Seek(int32_t offset, int origin)
{
    if (!buffer) return false;
    int64_t target;
    switch (origin) {
    case 0: target = offset; break;
    case 1: target = static_cast<int64_t>(position) + offset; break;
    case 2: target = static_cast<int64_t>(size) + offset; break;
    default: return false;
    }
    // Targets are clamped rather than refused. A position beyond the size is allowed; Read then
    // returns 0 and Error returns 1.
    if (target < 0) target = 0;
    if (target > INT32_MAX) target = INT32_MAX;
    position = static_cast<int32_t>(target);
    return true;
}

int32_t KvMemFile::Tell()
{
    return buffer ? position : -1;
}

int32_t KvMemFile::Size()
{
    return buffer ? size : -1;
}

bool KvMemFile::Flush()
{
    return buffer != nullptr;
}

bool KvMemFile::Eof()
{
    return !buffer || position >= size;
}

int32_t KvMemFile::Error()
{
    if (!buffer) return -1;
    return position > size ? 1 : 0;
}

bool KvMemFile::PutC(uint8_t byte)
{
    if (!buffer) return false;
    if (position == INT32_MAX) return false;
    if (static_cast<uint32_t>(position) >= capacity && !Grow(static_cast<uint64_t>(position) + 1)) return false;
    buffer[position++] = byte;
    if (position > size) size = position;
    return true;
}

int32_t KvMemFile::GetC()
{
    if (Eof()) return -1;
    return buffer[position++];
}

char* KvMemFile::GetS(char* target, int n)
{
    if (n <= 1) {
        if (n == 1) target[0] = '\0';
        return n == 1 ? target : nullptr;
    }
    int stored = 0;
    while (stored < n - 1) {
        const int32_t c = GetC();
        if (c < 0) return nullptr;
        target[stored++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    target[stored] = '\0';
    return target;
}

int32_t KvMemFile::Scanf(const char*, void*)
{
    return 0;
}

bool KvMemFile::Grow(uint64_t needed)
{
    if (needed > capacity) {
        // A caller's buffer is not ours to resize.
        if (buffer && !ownsBuffer) return false;
        // Rounds to the next 64 KiB step strictly above the request: 1 gives 65536, and 65536
        // gives 131072.
        const uint64_t newCapacity = needed / 65536 * 65536 + 65536;
        if (newCapacity > UINT32_MAX) return false;
        auto* grown = static_cast<uint8_t*>(std::realloc(buffer, static_cast<size_t>(newCapacity)));
        if (!grown) return false;
        buffer = grown;
        capacity = static_cast<uint32_t>(newCapacity);
        ownsBuffer = true;
    }
    return buffer != nullptr;
}
