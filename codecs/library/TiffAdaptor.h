// Glue between libtiff and KvFile: a client-open whose callbacks read, write and seek the
// caller's stream (and never close it), with the library's messages discarded per handle,
// and the move-only owner of the TIFF handle.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <memory>

class KvFile;
struct tiff;  // the library's TIFF handle type

// The first message the library gave about one handle since the last Clear(); the codec
// clears it once the directory is read, so what remains is about the pixel data.
class TiffMessages {
public:
    void Clear() { first[0] = '\0'; }
    bool Any() const { return first[0] != '\0'; }
    const char* First() const { return first; }
    void Keep(const char* module, const char* format, va_list arguments);

    // The stream the handle reads or writes; the handle's client data.
    KvFile* stream = nullptr;
    // The error number of the first stream write or seek that failed (a full disk): the
    // library only says that it failed.
    int systemError = 0;
    // The system's text for it, in lower case like our other texts; empty when none.
    const char* SystemReason();

private:
    char first[256] = "";
    char reason[128] = "";
};

struct TiffCloser {
    void operator()(tiff* handle) const;
};

// Closing a handle opened for writing writes its pending directory.
using TiffHandle = std::unique_ptr<tiff, TiffCloser>;

// mode "rb" reads; "a" appends pages to the TIFF already in the stream, or starts a new file
// in the host byte order when the stream holds none. Null when the library refuses. The
// library's errors and warnings about the handle go to messages (which must outlive it), or
// nowhere; never to its process-wide handlers, which print.
TiffHandle OpenTiffStream(KvFile* stream, const char* mode, TiffMessages* messages);
