// Glue between libpng and KvFile: the stream callbacks, the error exit into an image's
// last-error text, move-only owners of the read and write structures, and the one place that
// sets libpng's recovery point.
//
// libpng reports errors by long-jumping to the recovery point. A long jump skips destructors,
// so the recovery frame (PngRunGuarded) and every frame below it own nothing with a
// destructor: the owners below live in the caller, one frame up, and release on every path.
#pragma once

#include <png.h>

#include <cstdint>

class KvFile;

// Longest side libpng accepts when reading or writing. The pixel cap of KvImage::Create is
// what bounds the picture; libpng's own defaults (a million pixels a side) would refuse
// pictures the cap allows, so its limits are raised to what a PNG header can state.
constexpr png_uint_32 kPngMaxSide = PNG_UINT_31_MAX;

// Stream callbacks: the KvFile is libpng's I/O pointer and is never closed here.
void PngStreamRead(png_structp png, png_bytep buffer, size_t length);
void PngStreamWrite(png_structp png, png_bytep buffer, size_t length);
void PngStreamFlush(png_structp png);

// Error exit: the error pointer is a 256-byte text buffer (an image's last-error text, or a
// scratch buffer); the message is cut to 255 characters, then libpng unwinds.
void PngErrorExit(png_structp png, png_const_charp message);
// Library warnings never reach the image, and nothing inside a codec prints.
void PngWarningIgnore(png_structp png, png_const_charp message);

class PngReadHandle {
public:
    // errorText: the 256-byte buffer PngErrorExit writes into.
    explicit PngReadHandle(char* errorText);
    ~PngReadHandle();
    PngReadHandle(PngReadHandle&& other) noexcept;
    PngReadHandle& operator=(PngReadHandle&&) = delete;
    PngReadHandle(const PngReadHandle&) = delete;
    PngReadHandle& operator=(const PngReadHandle&) = delete;

    png_structp Png() const { return png; }
    png_infop Info() const { return info; }

private:
    png_structp png;
    png_infop info;
};

class PngWriteHandle {
public:
    explicit PngWriteHandle(char* errorText);
    ~PngWriteHandle();
    PngWriteHandle(PngWriteHandle&& other) noexcept;
    PngWriteHandle& operator=(PngWriteHandle&&) = delete;
    PngWriteHandle(const PngWriteHandle&) = delete;
    PngWriteHandle& operator=(const PngWriteHandle&) = delete;

    png_structp Png() const { return png; }
    png_infop Info() const { return info; }

private:
    png_structp png;
    png_infop info;
};

enum class PngOutcome {
    Finished,  // body returned true
    Stopped,   // body returned false (a decision of ours, not a library error)
    Failed,    // libpng raised an error and unwound to the recovery point
};

// Sets the recovery point and runs body(context) under it. body and everything it calls
// must hold only trivially destructible locals; anything that needs releasing belongs to
// the caller's frame and is reached through context.
PngOutcome PngRunGuarded(png_structp png, bool (*body)(void* context), void* context);
