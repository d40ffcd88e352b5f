// Glue between libpng and KvFile: the read callback, the error exit into an image's
// last-error text, move-only owners of the read and write structures, and the one place that
// sets libpng's recovery point.
//
// libpng reports errors by long-jumping to the recovery point. A long jump skips destructors,
// so the recovery frame (PngRunGuarded) and every frame below it own nothing with a
// destructor: the owners below live in the caller, one frame up, and release on every path.
#pragma once

#include <png.h>

#include <cstdint>

#include "codecs/common/CodecBoundary.h"

class KvFile;

// Where libpng's messages go: errors into a 256-byte text (an image's last-error text, or a
// scratch buffer), and the first warning that says data was lost into damage.
struct PngMessages {
    char* errorText;
    char damage[256];
};

// Stream callback for reading (our own chunk writer writes PNG files): the KvFile is libpng's
// I/O pointer and is never closed here.
void PngStreamRead(png_structp png, png_bytep buffer, size_t length);

// Error exit: the error pointer is the handle's PngMessages; the message is cut to 255
// characters into its error text, then libpng unwinds.
void PngErrorExit(png_structp png, png_const_charp message);
// Nothing inside a codec prints. A warning that data was lost (an ancillary chunk dropped
// for its CRC, a cut or damaged compressed stream) is kept as the damage text.
void PngWarning(png_structp png, png_const_charp message);

// libpng's read or write structure with its info structure, released together.
class PngHandle {
public:
    enum class Direction { Read, Write };
    // messages: where PngErrorExit and PngWarning write; outlives the handle.
    PngHandle(Direction direction, PngMessages* messages);
    ~PngHandle();
    PngHandle(PngHandle&& other) noexcept;
    PngHandle& operator=(PngHandle&&) = delete;
    PngHandle(const PngHandle&) = delete;
    PngHandle& operator=(const PngHandle&) = delete;

    png_structp Png() const { return png; }
    png_infop Info() const { return info; }

private:
    Direction direction;
    png_structp png;
    png_infop info;
};

// Sets the recovery point and runs body(context) under it. body and everything it calls
// must hold only trivially destructible locals; anything that needs releasing belongs to
// the caller's frame and is reached through context.
GuardedOutcome PngRunGuarded(png_structp png, bool (*body)(void* context), void* context);
