// libpng's I/O and error hooks over KvFile, and the owners of its structures.
#include "codecs/library/PngAdaptor.h"

#include <strings.h>

#include <csetjmp>
#include <cstring>
#include <initializer_list>

#include "image/KvFile.h"
#include "image/Limits.h"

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

// The pixel cap of KvImage::Create is what bounds the picture; libpng's own side limit (a
// million pixels) would refuse pictures the cap allows, so it is raised to what a PNG header
// can state. Chunk counts and sizes come from the engine's limits.
void ApplyLimits(png_structp png)
{
    png_set_user_limits(png, limits::kPngSide, limits::kPngSide);
    png_set_chunk_cache_max(png, limits::kPngChunkCache);
    png_set_chunk_malloc_max(png, static_cast<png_alloc_size_t>(limits::kPngChunkBytes));
}

bool ContainsIgnoringCase(const char* text, const char* part)
{
    const size_t length = std::strlen(part);
    for (; *text != '\0'; ++text) {
        if (strncasecmp(text, part, length) == 0) return true;
    }
    return false;
}

}  // namespace

void PngStreamRead(png_structp png, png_bytep buffer, size_t length)
{
    auto* stream = static_cast<KvFile*>(png_get_io_ptr(png));
    const bool ok = stream != nullptr && StreamCall([&] { return stream->Read(buffer, 1, length) == length; });
    if (!ok) png_error(png, "Read Error");
}

void PngErrorExit(png_structp png, png_const_charp message)
{
    auto* messages = static_cast<PngMessages*>(png_get_error_ptr(png));
    if (messages != nullptr && messages->errorText != nullptr) {
        const size_t length = message != nullptr ? strnlen(message, 255) : 0;
        if (length > 0) memcpy(messages->errorText, message, length);
        messages->errorText[length] = '\0';
    }
    png_longjmp(png, 1);
}

void PngWarning(png_structp png, png_const_charp message)
{
    auto* messages = static_cast<PngMessages*>(png_get_error_ptr(png));
    if (messages == nullptr || message == nullptr || messages->damage[0] != '\0') return;
    // libpng's texts for data it dropped (a chunk failing its CRC) or could not have (a cut
    // or damaged compressed stream). Data beyond what the picture needs ("Extra compressed
    // data", "Too much image data") leaves the picture whole, and the rest concern metadata.
    for (const char* part : {"CRC error", "Not enough", "Truncated", "Decompression error", "damaged"}) {
        if (ContainsIgnoringCase(message, part)) {
            const size_t length = strnlen(message, 255);
            memcpy(messages->damage, message, length);
            messages->damage[length] = '\0';
            return;
        }
    }
}

PngHandle::PngHandle(Direction direction, PngMessages* messages)
    : direction(direction),
      png(direction == Direction::Read
              ? png_create_read_struct(PNG_LIBPNG_VER_STRING, messages, PngErrorExit, PngWarning)
              : png_create_write_struct(PNG_LIBPNG_VER_STRING, messages, PngErrorExit, PngWarning)),
      info(png != nullptr ? png_create_info_struct(png) : nullptr)
{
    if (png != nullptr) ApplyLimits(png);
}

PngHandle::~PngHandle()
{
    if (png == nullptr) return;
    if (direction == Direction::Read) png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
    else png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
}

PngHandle::PngHandle(PngHandle&& other) noexcept : direction(other.direction), png(other.png), info(other.info)
{
    other.png = nullptr;
    other.info = nullptr;
}

GuardedOutcome PngRunGuarded(png_structp png, bool (*body)(void* context), void* context)
{
    if (setjmp(png_jmpbuf(png))) return GuardedOutcome::Failed;
    return body(context) ? GuardedOutcome::Finished : GuardedOutcome::Stopped;
}
