// libtiff over KvFile. The stream belongs to whoever called Decode or Encode: the close
// callback leaves it open, and there is no memory mapping, so every byte goes through the
// stream's own Read, Write and Seek.
#include "codecs/library/TiffAdaptor.h"

#include <tiffio.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <limits>
#include <system_error>

#include "image/KvFile.h"
#include "image/Limits.h"

namespace {

KvFile* StreamOf(thandle_t client)
{
    return static_cast<TiffMessages*>(client)->stream;
}

// Keeps the reason of the first failed write or seek; stdio leaves it in errno only until the
// next call.
void NoteSystemError(thandle_t client)
{
    TiffMessages& messages = *static_cast<TiffMessages*>(client);
    if (messages.systemError == 0 && errno != 0) messages.systemError = errno;
}

tmsize_t TiffStreamRead(thandle_t client, void* buffer, tmsize_t size)
{
    if (size <= 0) {
        return 0;
    }
    return static_cast<tmsize_t>(StreamOf(client)->Read(buffer, 1, static_cast<size_t>(size)));
}

tmsize_t TiffStreamWrite(thandle_t client, void* buffer, tmsize_t size)
{
    if (size <= 0) {
        return 0;
    }
    errno = 0;
    const size_t written = StreamOf(client)->Write(buffer, 1, static_cast<size_t>(size));
    if (written != static_cast<size_t>(size)) NoteSystemError(client);
    return static_cast<tmsize_t>(written);
}

// KvFile positions are signed 32-bit: an offset the stream cannot express is a failed seek,
// which the library reports as a damaged file instead of reading from a wrapped position.
toff_t TiffStreamSeek(thandle_t client, toff_t offset, int whence)
{
    constexpr toff_t kFailed = static_cast<toff_t>(-1);
    if (offset == kFailed || offset == 0xFFFFFFFFu) {
        return kFailed;
    }
    const auto signedOffset = static_cast<int64_t>(offset);
    if (signedOffset > std::numeric_limits<int32_t>::max() || signedOffset < std::numeric_limits<int32_t>::min()) {
        return kFailed;
    }
    KvFile* stream = StreamOf(client);
    errno = 0;
    // A seek flushes what stdio holds of earlier writes, so a full disk may show here first.
    if (!stream->Seek(static_cast<int32_t>(signedOffset), whence)) {
        NoteSystemError(client);
        return kFailed;
    }
    if (whence == SEEK_SET) {
        return offset;
    }
    const int32_t position = stream->Tell();
    return position < 0 ? kFailed : static_cast<toff_t>(position);
}

int TiffStreamClose(thandle_t)
{
    return 0;
}

toff_t TiffStreamSize(thandle_t client)
{
    const int32_t size = StreamOf(client)->Size();
    return size < 0 ? 0 : static_cast<toff_t>(size);
}

int TiffStreamMap(thandle_t, void**, toff_t*)
{
    return 0;
}

void TiffStreamUnmap(thandle_t, void*, toff_t) {}

// Non-zero tells the library the message was handled, so it never reaches the process-wide
// handlers (which print).
int KeepMessage(TIFF*, void* messages, const char* module, const char* format, va_list arguments)
{
    if (messages != nullptr) static_cast<TiffMessages*>(messages)->Keep(module, format, arguments);
    return 1;
}

struct OptionsFree {
    void operator()(TIFFOpenOptions* options) const { TIFFOpenOptionsFree(options); }
};

}  // namespace

void TiffMessages::Keep(const char* module, const char* format, va_list arguments)
{
    if (Any() || format == nullptr) return;
    int used = 0;
    if (module != nullptr && *module != '\0') used = std::snprintf(first, sizeof first, "%s: ", module);
    if (used < 0 || static_cast<size_t>(used) >= sizeof first) used = 0;
    std::vsnprintf(first + used, sizeof first - static_cast<size_t>(used), format, arguments);
}

const char* TiffMessages::SystemReason()
{
    if (systemError == 0) return "";
    std::snprintf(reason, sizeof reason, "%s", std::generic_category().message(systemError).c_str());
    if (reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
    return reason;
}

void TiffCloser::operator()(tiff* handle) const
{
    TIFFClose(handle);
}

TiffHandle OpenTiffStream(KvFile* stream, const char* mode, TiffMessages* messages)
{
    if (stream == nullptr || messages == nullptr) {
        return nullptr;
    }
    messages->stream = stream;
    std::unique_ptr<TIFFOpenOptions, OptionsFree> options(TIFFOpenOptionsAlloc());
    if (!options) {
        return nullptr;
    }
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), static_cast<tmsize_t>(limits::LibraryBytes()));
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), KeepMessage, messages);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), KeepMessage, messages);
    return TiffHandle(TIFFClientOpenExt("TIFF IMAGE", mode, messages, TiffStreamRead, TiffStreamWrite,
                                        TiffStreamSeek, TiffStreamClose, TiffStreamSize, TiffStreamMap,
                                        TiffStreamUnmap, options.get()));
}
