// Glue between LibRaw and KvFile: a data stream whose operations go straight to the caller's
// stream (never copied into memory, never closed), the library's diagnostics routed into the
// image instead of the terminal, and the move-only owner of the decoder state.
#pragma once

#include <cstdint>
#include <memory>

#include <libraw.h>

class KvFile;
class KvImage;

// The name the library puts in front of its messages ("KvImageRAW: Out of memory in ...").
inline constexpr const char* kRawDecoderName = "KvImageRAW";

// Positions are relative to where the stream stood when the decoder started, as for every
// other codec: a raw file embedded in a larger stream reads the same as on its own.
class RawStream final : public LibRaw_abstract_datastream {
public:
    explicit RawStream(KvFile* stream);
    RawStream(const RawStream&) = delete;
    RawStream& operator=(const RawStream&) = delete;

    int valid() override;
    int read(void* buffer, size_t size, size_t count) override;
    int seek(INT64 offset, int origin) override;
    INT64 tell() override;
    INT64 size() override;
    int get_char() override;
    char* gets(char* buffer, int length) override;
    int scanf_one(const char* format, void* target) override;
    int eof() override;
    // Only the RED cinema reader asks for this; there is no JPEG 2000 stream to give.
    void* make_jas_stream() override { return nullptr; }
    const char* fname() override { return kRawDecoderName; }

    // While the library unpacks it reads through here: a Cancel raised on image then sets the
    // processor's cancel flag, which its sensor-data loaders check on every row.
    void Watch(const KvImage* image, LibRaw* processor);

private:
    void PassOnCancel();

    KvFile* stream;  // the caller's; closing the data stream leaves it open
    int32_t start;   // the stream's position at the start of the decode
    const KvImage* watched = nullptr;
    LibRaw* processor = nullptr;
    uint32_t bytesRead = 0;  // single bytes since the last look at the interrupt
};

// The decoder state is large (hundreds of KiB), so it lives on the heap, one per Decode.
// Releasing it frees every buffer the library allocated for the file.
using RawProcessor = std::unique_ptr<LibRaw>;

// Where the library's diagnostics land: warnings about damaged data become the image's damage
// note, the out-of-memory message its last error. Nothing is printed.
struct RawDiagnostics {
    KvImage* image;
    bool outOfMemoryReported = false;
    // The library's last warning about damaged data; when it gives up after one, that is why.
    char dataMessage[256] = {};
};

// A fresh decoder state reporting to diagnostics, which must outlive it. Null when the state
// itself cannot be allocated.
RawProcessor MakeRawProcessor(RawDiagnostics& diagnostics);
