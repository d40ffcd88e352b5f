// Glue between libjpeg and the engine: the source and destination managers over a KvFile,
// the error manager that leaves libjpeg's message in an image's lastError and keeps the first
// corrupt-data warning, the owners of the library's compress and decompress objects, and the
// one place that sets libjpeg's recovery point.
//
// libjpeg reports fatal errors by calling error_exit, which must not return. JpegErrorExit
// formats the message and long-jumps to the recovery point that JpegRunGuarded sets. A long
// jump skips destructors, so the recovery frame and every frame below it own nothing with a
// destructor: the owners below live in the caller, one frame up, and release the library
// objects on every path.
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>
#include <jerror.h>

#include "codecs/common/CodecBoundary.h"

class KvFile;
class KvImage;

struct JpegErrorManager {
    jpeg_error_mgr library;  // first member: libjpeg only sees this part
    std::jmp_buf jump;
    char* lastError;         // 256 characters, the image's own text
    // The first warning that says the data was damaged (premature end, corrupt entropy
    // data); empty when the stream was whole.
    char damage[JMSG_LENGTH_MAX];
};

// Replaces libjpeg's error_exit: message into lastError, then back to the setjmp.
void JpegErrorExit(j_common_ptr context);

// The same escape for failures the glue detects itself inside a library callback.
[[noreturn]] void JpegFail(j_common_ptr context, const char* text);

// Source and destination over one KvFile, with one 4,096-byte buffer. The stream is
// borrowed: the manager never closes it.
class JpegStreamManager {
public:
    static constexpr size_t kBufferSize = 4096;

    explicit JpegStreamManager(KvFile* stream);
    JpegStreamManager(const JpegStreamManager&) = delete;
    JpegStreamManager& operator=(const JpegStreamManager&) = delete;

    void AttachSource(j_decompress_ptr context);
    void AttachDestination(j_compress_ptr context);

private:
    static void InitDestination(j_compress_ptr context);
    static boolean EmptyOutputBuffer(j_compress_ptr context);
    static void TermDestination(j_compress_ptr context);
    static void InitSource(j_decompress_ptr context);
    static boolean FillInputBuffer(j_decompress_ptr context);
    static void SkipInputData(j_decompress_ptr context, long count);
    static void TermSource(j_decompress_ptr context);

    jpeg_destination_mgr destination;
    jpeg_source_mgr source;
    KvFile* stream;
    JOCTET buffer[kBufferSize];
    bool startOfFile = false;
};

// Owners of the library objects. They are zeroed and get their error manager on
// construction; creating the library object happens under the recovery point (it can fail),
// and destroying it is safe whether or not creation got through.
// The progress hook with the image whose Cancel it watches (none: nothing to watch).
struct JpegProgress {
    jpeg_progress_mgr library;  // first member: libjpeg only sees this part
    const KvImage* watched;
};

struct JpegDecompressor {
    explicit JpegDecompressor(char* lastError);
    ~JpegDecompressor();
    JpegDecompressor(const JpegDecompressor&) = delete;
    JpegDecompressor& operator=(const JpegDecompressor&) = delete;
    // Under the recovery point only: creation can fail through error_exit.
    void Create();

    jpeg_decompress_struct library;
    JpegErrorManager error;
    JpegProgress progress;
};

struct JpegCompressor {
    explicit JpegCompressor(char* lastError);
    ~JpegCompressor();
    JpegCompressor(const JpegCompressor&) = delete;
    JpegCompressor& operator=(const JpegCompressor&) = delete;
    void Create();  // under the recovery point only

    jpeg_compress_struct library;
    JpegErrorManager error;
};

// Sets the recovery point and runs body(context) under it. body and everything it calls
// must hold only trivially destructible locals; anything that needs releasing belongs to
// the caller's frame and is reached through context.
GuardedOutcome JpegRunGuarded(JpegErrorManager& error, bool (*body)(void* context), void* context);
