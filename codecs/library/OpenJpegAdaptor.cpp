// OpenJPEG's I/O and message hooks over KvFile. The library calls these from C frames, so
// nothing here throws: failures are reported through the return values the library expects.
#include "codecs/library/OpenJpegAdaptor.h"

#include <cstdio>

#include "image/KvFile.h"
#include "image/KvImage.h"

namespace {

// Big enough that the library's many small header reads do not each cost a stream call.
constexpr OPJ_SIZE_T kStreamChunk = 1 << 16;

OPJ_SIZE_T StreamRead(void* buffer, OPJ_SIZE_T count, void* user)
{
    auto* source = static_cast<OpenJpegSource*>(user);
    const int32_t interrupt = source->watched != nullptr ? source->watched->Interrupt() : 0;
    if (interrupt != 0 && interrupt != -1) return static_cast<OPJ_SIZE_T>(-1);
    const unsigned delivered = source->stream->Read(buffer, 1, static_cast<unsigned>(count));
    // The library reads "nothing" as the end only through (OPJ_SIZE_T)-1.
    return delivered == 0 ? static_cast<OPJ_SIZE_T>(-1) : delivered;
}

OPJ_SIZE_T StreamWrite(void* buffer, OPJ_SIZE_T count, void* user)
{
    auto* source = static_cast<OpenJpegSource*>(user);
    return source->stream->Write(buffer, 1, static_cast<unsigned>(count));
}

OPJ_BOOL StreamSeek(OPJ_OFF_T offset, void* user)
{
    auto* source = static_cast<OpenJpegSource*>(user);
    const int64_t target = source->base + offset;
    if (offset < 0 || target > INT32_MAX) return OPJ_FALSE;
    return source->stream->Seek(static_cast<int32_t>(target), 0) ? OPJ_TRUE : OPJ_FALSE;
}

// The library asks to skip forward (and, when writing, back); it expects the distance moved or -1.
OPJ_OFF_T StreamSkip(OPJ_OFF_T distance, void* user)
{
    auto* source = static_cast<OpenJpegSource*>(user);
    const int64_t target = static_cast<int64_t>(source->stream->Tell()) + distance;
    if (target < source->base || target > INT32_MAX) return -1;
    return source->stream->Seek(static_cast<int32_t>(target), 0) ? distance : -1;
}

void KeepFirstError(const char* message, void* user)
{
    auto* messages = static_cast<OpenJpegMessages*>(user);
    if (messages->error[0] != 0 || message == nullptr) return;
    std::snprintf(messages->error, sizeof messages->error, "%s", message);
    // The library ends its messages with a line feed; the last-error text is one line.
    for (char* at = messages->error; *at; ++at)
        if (*at == '\n') *at = 0;
}

void Ignore(const char*, void*) {}

OpenJpegStream MakeStream(OpenJpegSource* source, bool reading)
{
    OpenJpegStream stream(opj_stream_create(kStreamChunk, reading ? OPJ_TRUE : OPJ_FALSE));
    if (!stream) return stream;
    opj_stream_set_user_data(stream.get(), source, nullptr);
    opj_stream_set_skip_function(stream.get(), StreamSkip);
    opj_stream_set_seek_function(stream.get(), StreamSeek);
    if (reading) {
        opj_stream_set_read_function(stream.get(), StreamRead);
        const int64_t size = source->stream->Size();
        if (size > source->base)
            opj_stream_set_user_data_length(stream.get(), static_cast<OPJ_UINT64>(size - source->base));
    } else {
        opj_stream_set_write_function(stream.get(), StreamWrite);
    }
    return stream;
}

}  // namespace

OpenJpegStream OpenJpegReadStream(OpenJpegSource* source)
{
    return MakeStream(source, true);
}

OpenJpegStream OpenJpegWriteStream(OpenJpegSource* source)
{
    return MakeStream(source, false);
}

void OpenJpegRouteMessages(opj_codec_t* codec, OpenJpegMessages* messages)
{
    opj_set_error_handler(codec, KeepFirstError, messages);
    opj_set_warning_handler(codec, Ignore, nullptr);
    opj_set_info_handler(codec, Ignore, nullptr);
}
