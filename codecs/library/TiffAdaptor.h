// Glue between libtiff and KvFile: a client-open whose callbacks read, write and seek the
// caller's stream (and never close it), with the library's messages discarded per handle,
// and the move-only owner of the TIFF handle.
#pragma once

#include <cstdint>
#include <memory>

class KvFile;
struct tiff;  // the library's TIFF handle type

// Largest single block the library may allocate for one handle, and the largest buffer the
// codec allocates itself: twice the image cap, because 16-bit samples take twice the bytes of
// the 8-bit picture they become.
constexpr uint64_t kTiffBufferLimit = 2 * 268435456ull;

struct TiffCloser {
    void operator()(tiff* handle) const;
};

// Closing a handle opened for writing writes its pending directory.
using TiffHandle = std::unique_ptr<tiff, TiffCloser>;

// mode "rb" reads; "a" appends pages to the TIFF already in the stream, or starts a new file
// in the host byte order when the stream holds none. Null when the library refuses.
TiffHandle OpenTiffStream(KvFile* stream, const char* mode);
