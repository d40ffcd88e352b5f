// LibRaw over KvFile. The library calls these operations from its parsers and raw loaders;
// results follow its own file stream's conventions (items read, 0 for a successful seek, -1
// at the end). Nothing here throws: the library's error path handles short reads itself.
#include "codecs/library/RawAdaptor.h"

#include <cstdio>
#include <limits>
#include <new>

#include "image/KvFile.h"
#include "image/KvImage.h"

RawStream::RawStream(KvFile* stream) : stream(stream), start(stream ? stream->Tell() : 0)
{
    if (start < 0) start = 0;
}

int RawStream::valid()
{
    return stream != nullptr;
}

void RawStream::Watch(const KvImage* image, LibRaw* owner)
{
    watched = image;
    processor = owner;
}

void RawStream::PassOnCancel()
{
    if (watched == nullptr || processor == nullptr) return;
    const int32_t interrupt = watched->Interrupt();
    if (interrupt != 0 && interrupt != -1) processor->setCancelFlag();
}

int RawStream::read(void* buffer, size_t size, size_t count)
{
    PassOnCancel();
    if (size == 0 || count == 0) return 0;
    const size_t items = stream->Read(buffer, size, count);
    return items > static_cast<size_t>(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max()
                                                                          : static_cast<int>(items);
}

// KvFile positions are signed 32-bit: an offset outside that range is a failed seek, which
// the library treats as damaged data instead of reading from a wrapped position.
int RawStream::seek(INT64 offset, int origin)
{
    if (origin == SEEK_SET) {
        if (offset < 0) return -1;
        offset += start;
    } else if (origin != SEEK_CUR && origin != SEEK_END) {
        return -1;
    }
    if (offset > std::numeric_limits<int32_t>::max() || offset < std::numeric_limits<int32_t>::min()) return -1;
    return stream->Seek(static_cast<int32_t>(offset), origin) ? 0 : -1;
}

INT64 RawStream::tell()
{
    const int32_t position = stream->Tell();
    return position < 0 ? -1 : static_cast<INT64>(position) - start;
}

INT64 RawStream::size()
{
    const int32_t size = stream->Size();
    return size < start ? 0 : static_cast<INT64>(size) - start;
}

int RawStream::get_char()
{
    // Compressed sensor data is read a byte at a time: a look every 64 KiB is enough.
    if (++bytesRead == 65536) {
        bytesRead = 0;
        PassOnCancel();
    }
    return stream->GetC();
}

char* RawStream::gets(char* buffer, int length)
{
    return stream->GetS(buffer, length);
}

int RawStream::scanf_one(const char* format, void* target)
{
    return stream->Scanf(format, target);
}

int RawStream::eof()
{
    return stream->Eof() ? 1 : 0;
}

namespace {

// The library's own words, with its name for the stream in front; written straight into the
// last error because the library gives up right after this call.
void OutOfMemory(void* data, const char* name, const char* step)
{
    auto* diagnostics = static_cast<RawDiagnostics*>(data);
    char text[256];
    std::snprintf(text, sizeof text, "%s: Out of memory in %s", name ? name : kRawDecoderName,
                  step ? step : kRawDecoderName);
    diagnostics->image->SetLastError(text);
    diagnostics->outOfMemoryReported = true;
}

// Damaged sensor data: the library goes on with what it could read, so this is a note on the
// picture, not a failure. A negative offset means the file ended early.
void DamagedData(void* data, const char* name, int offset)
{
    auto* diagnostics = static_cast<RawDiagnostics*>(data);
    char* text = diagnostics->dataMessage;
    if (offset < 0) {
        std::snprintf(text, sizeof diagnostics->dataMessage, "%s: Unexpected end of file", name ? name : kRawDecoderName);
    } else {
        std::snprintf(text, sizeof diagnostics->dataMessage, "%s: data corrupted at %d", name ? name : kRawDecoderName,
                      offset);
    }
    diagnostics->image->NoteDamage(text);
}

// Between the library's steps and within its longer loops: a non-zero answer makes it stop
// with its cancelled status.
int Progress(void* data, LibRaw_progress, int, int)
{
    const int32_t interrupt = static_cast<RawDiagnostics*>(data)->image->Interrupt();
    return interrupt != 0 && interrupt != -1 ? 1 : 0;
}

}  // namespace

RawProcessor MakeRawProcessor(RawDiagnostics& diagnostics)
{
    RawProcessor processor(new (std::nothrow) LibRaw(LIBRAW_OPTIONS_NONE));
    if (!processor) return nullptr;
    processor->set_memerror_handler(OutOfMemory, &diagnostics);
    processor->set_dataerror_handler(DamagedData, &diagnostics);
    processor->set_progress_handler(Progress, &diagnostics);
    return processor;
}
