// Glue between libmng and KvFile: the owner of a library handle, the allocation and stream
// callbacks, and the chunk-structure walk that vets a stream before the library sees it.
//
// libmng is a C library that reports through result codes and callbacks; nothing here throws
// into it. Callbacks reach their per-call state through the handle's user-data pointer.
#pragma once

// jpeglib.h, which libmng.h includes, needs FILE declared first.
#include <cstdio>

#include <libmng.h>

#include <cstdint>

class KvFile;
class KvImage;

// What every stream callback needs from the user data: the codec's user data starts with it.
struct MngStreamContext {
    KvFile* stream = nullptr;
    // The image whose Cancel ends the reading: the library decodes the data as it reads it,
    // so a read that delivers nothing stops it within the picture.
    const KvImage* watched = nullptr;
};

// Allocation callbacks: zero-filled blocks, one block never larger than the library budget
// (libmng sizes some buffers from file fields in 32-bit arithmetic).
mng_ptr MNG_DECL MngAlloc(mng_size_t size);
void MNG_DECL MngFree(mng_ptr block, mng_size_t size);

// Stream callbacks over the KvFile in the user data; the stream is never opened or closed.
mng_bool MNG_DECL MngTrue(mng_handle handle);
mng_bool MNG_DECL MngReadData(mng_handle handle, mng_ptr buffer, mng_uint32 size, mng_uint32p read);
mng_bool MNG_DECL MngWriteData(mng_handle handle, mng_ptr buffer, mng_uint32 size, mng_uint32p written);

// Milliseconds of a steady clock: libmng only measures intervals with it.
mng_uint32 MNG_DECL MngTickCount(mng_handle handle);

// Move-only owner of a libmng handle, released with the library's cleanup call.
class MngHandle {
public:
    // Initialises the library with our allocation callbacks and no trace callback; the handle
    // is null when that fails.
    explicit MngHandle(void* userData);
    ~MngHandle();
    MngHandle(MngHandle&& other) noexcept;
    MngHandle& operator=(MngHandle&&) = delete;
    MngHandle(const MngHandle&) = delete;
    MngHandle& operator=(const MngHandle&) = delete;

    mng_handle Get() const { return handle; }
    explicit operator bool() const { return handle != nullptr; }

    // The library's own text for a result code, from its error table.
    const char* MessageFor(mng_retcode code);

private:
    mng_handle handle;
};

// Result of the chunk walk: success, a result code whose text comes from the library's error
// table (signature, truncation, CRC, length), or a limit of ours with its own text.
struct MngStructure {
    mng_retcode code = MNG_NOERROR;
    const char* text = nullptr;
    // The stream ends before its end chunk: what came before it passed every check.
    bool cutShort = false;
    // Images (PNG or JNG inside the stream) whose data arrived up to their IEND.
    uint32_t images = 0;
    bool Ok() const { return code == MNG_NOERROR && text == nullptr; }
};

// Walks the chunks from the stream's position to the end chunk (MEND, or IEND of a PNG or JNG
// datastream): signature, every length against what the stream holds, every CRC, the sizes
// of the canvas and of every image object, and the display work the animation asks for,
// against image/Limits.h. A stream that ends early after its first chunk is vetted as far as
// it goes and marked cut short. The stream is left wherever the walk stopped.
MngStructure WalkMngStructure(KvFile* stream);
