// libpng's I/O and error hooks over KvFile, and the owners of its structures.
#include "codecs/library/PngAdaptor.h"

#include <csetjmp>
#include <cstring>

#include "image/KvFile.h"

namespace {

// Calls a KvFile operation without letting a C++ exception reach libpng's C frames; a throw
// counts as a failed operation.
template <class Operation>
bool StreamCall(Operation operation) noexcept
{
    try {
        return operation();
    } catch (...) {
        return false;
    }
}

void ApplyLimits(png_structp png)
{
    png_set_user_limits(png, kPngMaxSide, kPngMaxSide);
}

}  // namespace

void PngStreamRead(png_structp png, png_bytep buffer, size_t length)
{
    auto* stream = static_cast<KvFile*>(png_get_io_ptr(png));
    const bool ok = stream != nullptr && StreamCall([&] { return stream->Read(buffer, 1, length) == length; });
    if (!ok) png_error(png, "Read Error");
}

void PngStreamWrite(png_structp png, png_bytep buffer, size_t length)
{
    auto* stream = static_cast<KvFile*>(png_get_io_ptr(png));
    const bool ok = stream != nullptr && StreamCall([&] { return stream->Write(buffer, 1, length) == length; });
    if (!ok) png_error(png, "Write Error");
}

void PngStreamFlush(png_structp png)
{
    auto* stream = static_cast<KvFile*>(png_get_io_ptr(png));
    const bool ok = stream != nullptr && StreamCall([&] { return stream->Flush(); });
    if (!ok) png_error(png, "Flush Error");
}

void PngErrorExit(png_structp png, png_const_charp message)
{
    if (auto* text = static_cast<char*>(png_get_error_ptr(png))) {
        const size_t length = message != nullptr ? strnlen(message, 255) : 0;
        if (length > 0) memcpy(text, message, length);
        text[length] = '\0';
    }
    png_longjmp(png, 1);
}

void PngWarningIgnore(png_structp, png_const_charp)
{
}

PngReadHandle::PngReadHandle(char* errorText)
    : png(png_create_read_struct(PNG_LIBPNG_VER_STRING, errorText, PngErrorExit, PngWarningIgnore)),
      info(png != nullptr ? png_create_info_struct(png) : nullptr)
{
    if (png != nullptr) ApplyLimits(png);
}

PngReadHandle::~PngReadHandle()
{
    if (png != nullptr) png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
}

PngReadHandle::PngReadHandle(PngReadHandle&& other) noexcept : png(other.png), info(other.info)
{
    other.png = nullptr;
    other.info = nullptr;
}

PngWriteHandle::PngWriteHandle(char* errorText)
    : png(png_create_write_struct(PNG_LIBPNG_VER_STRING, errorText, PngErrorExit, PngWarningIgnore)),
      info(png != nullptr ? png_create_info_struct(png) : nullptr)
{
    if (png != nullptr) ApplyLimits(png);
}

PngWriteHandle::~PngWriteHandle()
{
    if (png != nullptr) png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
}

PngWriteHandle::PngWriteHandle(PngWriteHandle&& other) noexcept : png(other.png), info(other.info)
{
    other.png = nullptr;
    other.info = nullptr;
}

PngOutcome PngRunGuarded(png_structp png, bool (*body)(void* context), void* context)
{
    if (setjmp(png_jmpbuf(png))) return PngOutcome::Failed;
    return body(context) ? PngOutcome::Finished : PngOutcome::Stopped;
}
