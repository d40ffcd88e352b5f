// MNG (animated network graphics), JNG (JPEG with an optional deflated alpha channel) and plain
// PNG datastreams, all through libmng, which reads and composes the stream onto a canvas
// (8-bit red, green, blue rows and a separate alpha row per line) the way a viewer would.
//
// Reading: a chunk walk vets the stream first (signature, lengths, CRCs, canvas and object
// sizes, chunk count and the painting work loops ask for), then the library reads and
// displays it. Animation timers never sleep: the timer callback only records the delay, and
// the first display and each display step the library asks for while it is still reading count
// as one frame each. The kept picture is the canvas of frame frameIndex (0: the first display),
// with the canvas's alpha as the library composed it. The library's background (white) becomes
// the transparent colour only of a canvas without alpha: a key next to a real alpha plane would
// make writers turn every opaque white pixel transparent. A stream cut short keeps the frames
// whose data arrived whole, marked as damaged.
// Writing: 24-bit images as MHDR, IHDR (8-bit truecolour, with alpha when the image has an
// alpha plane), the zlib stream (libdeflate's level 9, filter type 0 on every row) in IDATs
// of at most 1 MiB, IEND and MEND. Palette images are refused.
#include "codecs/library/KvImageMNG.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "codecs/common/CodecBoundary.h"
#include "codecs/library/MngAdaptor.h"
#include "codecs/library/PngWriter.h"
#include "image/KvFile.h"

namespace {
constexpr const char* kAllocationText = "could not allocate memory for MNG";
constexpr size_t kIdatBytes = PngWriter::kIdatBytes;
// Unfiltered rows leave all the work to the compressor, so it searches hardest.
constexpr int kMngLevel = 9;

struct FreeBlock {
    void operator()(uint8_t* block) const { free(block); }
};
}  // namespace

// Zero-filled by calloc: large blocks come as fresh zero pages, not a pass of memset over the
// canvas that the library paints anyway.
using ZeroedBuffer = std::unique_ptr<uint8_t[], FreeBlock>;

// The user data of one decode or encode, reached from every callback.
struct MngSession : MngStreamContext {
    ZeroedBuffer canvas;  // red, green, blue rows, bottom-up like the image
    ZeroedBuffer alpha;   // width bytes a line, bottom-up
    uint32_t delay = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t rowBytes = 0;
    int16_t bitDepth = 24;
    int32_t backgroundIndex = -1;
    RGBQUAD backgroundColor{};
    // A refusal of ours inside a callback; the library then stops with an error of its own.
    const char* failure = nullptr;
};

namespace {

MngSession& SessionOf(mng_handle handle)
{
    return *static_cast<MngSession*>(static_cast<MngStreamContext*>(mng_get_userdata(handle)));
}

mng_bool MNG_DECL MngErrorProc(mng_handle, mng_int32, mng_int8, mng_chunkid, mng_uint32, mng_int32, mng_int32,
                               mng_pchar)
{
    return MNG_FALSE;
}

mng_bool MNG_DECL MngRefresh(mng_handle, mng_uint32, mng_uint32, mng_uint32, mng_uint32)
{
    return MNG_TRUE;
}

mng_bool MNG_DECL MngSetTimer(mng_handle handle, mng_uint32 milliseconds)
{
    SessionOf(handle).delay = milliseconds;
    return MNG_TRUE;
}

// Sizes the canvas from the stream header. Both buffers are checked against the image cap
// before they are allocated; a refusal returns false, which stops the library with an error.
mng_bool MNG_DECL MngProcessHeader(mng_handle handle, mng_uint32 width, mng_uint32 height)
{
    MngSession& session = SessionOf(handle);
    const std::optional<uint64_t> rowBytes = CheckedRowBytes(width, 24, 4);
    const std::optional<uint64_t> pixels = CheckedProduct(width, height);
    const std::optional<size_t> canvasBytes =
        rowBytes ? CheckedAllocation(*rowBytes, height, limits::ImageBytes()) : std::nullopt;
    if (width == 0 || height == 0) {
        session.failure = "MNG frame has no pixels";
        return MNG_FALSE;
    }
    if (!pixels || *pixels > limits::Pixels() || !canvasBytes) {
        session.failure = "MNG frame size exceeds the limit";
        return MNG_FALSE;
    }
    session.width = width;
    session.height = height;
    session.bitDepth = 24;
    session.rowBytes = static_cast<uint32_t>(*rowBytes);
    if (mng_get_usebkgd(handle)) {
        mng_uint16 red = 0;
        mng_uint16 green = 0;
        mng_uint16 blue = 0;
        mng_get_bgcolor(handle, &red, &green, &blue);
        session.backgroundIndex = 0;
        session.backgroundColor.rgbRed = static_cast<uint8_t>(red >> 8);
        session.backgroundColor.rgbGreen = static_cast<uint8_t>(green >> 8);
        session.backgroundColor.rgbBlue = static_cast<uint8_t>(blue >> 8);
    }
    session.canvas.reset(static_cast<uint8_t*>(calloc(*canvasBytes, 1)));
    mng_set_canvasstyle(handle, MNG_CANVAS_RGB8_A8);
    session.alpha.reset(static_cast<uint8_t*>(calloc(*pixels, 1)));
    if (!session.canvas || !session.alpha) {
        session.failure = kAllocationText;
        return MNG_FALSE;
    }
    return MNG_TRUE;
}

// Line 0 is the top of the picture and lands in the last row, as the image's rows are
// bottom-up. The library never asks past the header's height; a line that did would be
// clamped rather than written outside the canvas.
mng_ptr MNG_DECL MngGetCanvasLine(mng_handle handle, mng_uint32 line)
{
    MngSession& session = SessionOf(handle);
    const uint32_t row = session.height - 1 - std::min(line, session.height - 1);
    return session.canvas.get() + static_cast<size_t>(row) * session.rowBytes;
}

mng_ptr MNG_DECL MngGetAlphaLine(mng_handle handle, mng_uint32 line)
{
    MngSession& session = SessionOf(handle);
    const uint32_t row = session.height - 1 - std::min(line, session.height - 1);
    return session.alpha.get() + static_cast<size_t>(row) * session.width;
}

// Settings and callbacks of a read, in the order the library is given them.
void PrepareReading(mng_handle handle)
{
    mng_set_srgb(handle, MNG_TRUE);
    mng_set_bgcolor(handle, 0xFFFF, 0xFFFF, 0xFFFF);
    mng_set_usebkgd(handle, MNG_TRUE);
    mng_set_storechunks(handle, MNG_FALSE);
    mng_set_suspensionmode(handle, MNG_FALSE);
    // Nobody watches the canvas fill: painting each image once it is complete, instead of row
    // by row as it arrives, halves the library's work on a large still picture.
    mng_set_doprogressive(handle, MNG_FALSE);
    // The walk has bounded every size already; the library's own canvas limit follows ours.
    mng_set_maxcanvassize(handle, static_cast<mng_uint32>(limits::Pixels()), static_cast<mng_uint32>(limits::Pixels()));

    mng_setcb_errorproc(handle, MngErrorProc);
    mng_setcb_openstream(handle, MngTrue);
    mng_setcb_closestream(handle, MngTrue);
    mng_setcb_readdata(handle, MngReadData);
    mng_setcb_processheader(handle, MngProcessHeader);
    mng_setcb_getcanvasline(handle, MngGetCanvasLine);
    mng_setcb_refresh(handle, MngRefresh);
    mng_setcb_gettickcount(handle, MngTickCount);
    mng_setcb_settimer(handle, MngSetTimer);
    mng_setcb_refresh(handle, MngRefresh);
    mng_setcb_getalphaline(handle, MngGetAlphaLine);
}

bool Displayed(mng_retcode result)
{
    return result == MNG_NOERROR || result == MNG_NEEDTIMERWAIT;
}

}  // namespace

KvImageMNG::KvImageMNG() : KvImage(FORMAT_MNG)
{
}

// --- reading ---

// The PNG, MNG and JNG signatures differ only in their first four bytes.
bool KvImageMNG::HasSignature(const uint8_t* head, uint32_t size)
{
    if (size < 8 || std::memcmp(head + 4, "\r\n\x1a\n", 4) != 0) return false;
    return std::memcmp(head, "\x89PNG", 4) == 0 || std::memcmp(head, "\x8aMNG", 4) == 0 ||
           std::memcmp(head, "\x8bJNG", 4) == 0;
}

bool KvImageMNG::ReadHeader(KvFile* stream, CodecHeader& found)
{
    return headerOnly.Run(found, [&] { return Decode(stream); });
}

bool KvImageMNG::Decode(KvFile* stream)
{
    return RunCodecStep(*this, kAllocationText, [&] { return ReadStream(stream); });
}

const char* KvImageMNG::ReadStream(KvFile* stream)
{
    if (stream == nullptr) return "null file handler";
    const int32_t start = stream->Tell();
    const MngStructure structure = WalkMngStructure(stream);
    if (!stream->Seek(start, 0)) return "Encountered unexpected end-of-file";

    MngSession session;
    session.stream = stream;
    session.watched = this;
    MngHandle handle(static_cast<MngStreamContext*>(&session));
    if (!handle) return "could not initialize libmng";
    // Texts from the handle's error table live in the handle: they are stored before it goes.
    const auto libraryFailure = [&](mng_retcode code) {
        SetLastError(handle.MessageFor(code));
        return "";
    };
    if (structure.text != nullptr) return structure.text;
    if (structure.code != MNG_NOERROR) return libraryFailure(structure.code);

    const mng_handle library = handle.Get();
    PrepareReading(library);
    info.frameCount = 0;
    mng_retcode result = mng_readdisplay(library);
    if (session.failure != nullptr) return session.failure;
    if (info.interrupt != -1 && Interrupt() != 0) return "Cancelled";
    // A stream cut short ends where its data does; the frames displayed before stand.
    bool ended = false;
    if (!Displayed(result)) {
        // The first picture is on the canvas once its data has arrived whole.
        if (!structure.cutShort) return libraryFailure(result);
        if (structure.images == 0) return libraryFailure(MNG_UNEXPECTEDEOF);
        ended = true;
    }

    if (headerOnly) {
        CodecHeader& found = *headerOnly;
        found.Describe(FORMAT_MNG, mng_get_imagewidth(library), mng_get_imageheight(library), 4, 8, false);
        found.alpha = true;
        found.frameCount = kFramesUnknown;  // frames are display steps: only showing them counts them
        return nullptr;
    }
    if (Interrupt() != 0) return "Cancelled";

    // readdisplay shows the first frame; each further step the library asks for while it is
    // still reading shows one more. The frame asked for is kept when it is on the canvas. The
    // walk has bounded the work; the frame limit bounds the steps of an animation with delays.
    int32_t frames = 1;
    if (info.frameIndex == 0 && !KeepCanvas(session)) return "KvImageMNG::Decode cannot create image";
    bool stepped = false;
    while (!ended && mng_status_reading(library)) {
        if (Interrupt() != 0) return "Cancelled";
        if (frames == static_cast<int32_t>(limits::kFrames)) {
            NoteDamage("MNG display stopped at the frame limit");
            result = MNG_NEEDTIMERWAIT;
            break;
        }
        result = mng_display_resume(library);
        stepped = true;
        if (session.failure != nullptr) return session.failure;
        if (Interrupt() != 0) return "Cancelled";
        if (!Displayed(result)) {
            if (!structure.cutShort) return libraryFailure(result);
            // The step that ran into the end showed a picture of its own only when that
            // picture's data arrived whole (the library looks for the next chunk before its
            // timer break).
            ended = true;
            if (structure.images <= static_cast<uint32_t>(frames)) break;
        }
        if (frames == info.frameIndex && !KeepCanvas(session)) return "KvImageMNG::Decode cannot create image";
        ++frames;
    }
    // A last step that ends without a timer break has only finished reading the stream.
    if (stepped && !ended && result != MNG_NEEDTIMERWAIT) --frames;
    info.frameCount = frames;
    if (structure.cutShort) NoteDamage("MNG stream ends early");
    if (info.frameIndex < 0 || info.frameIndex >= info.frameCount) return "Error: frame not present in MNG file";

    if (session.backgroundIndex >= 0 && !HasAlpha()) {
        info.transparentIndex = session.backgroundIndex;
        SetTransparentColor(session.backgroundColor);
    }
    return nullptr;
}

bool KvImageMNG::KeepCanvas(const MngSession& session)
{
    if (!session.canvas || !session.alpha) return false;
    if (!HasPixels() && Create(session.width, session.height, 24, FORMAT_MNG) == nullptr) return false;
    // The canvas holds red, green, blue; the image blue, green, red: copied and swapped in one pass.
    for (uint32_t y = 0; y < session.height; ++y) {
        const uint8_t* source = session.canvas.get() + static_cast<size_t>(y) * session.rowBytes;
        uint8_t* target = RowPointer(y);
        for (uint32_t x = 0; x < session.width; ++x, source += 3, target += 3) {
            target[0] = source[2];
            target[1] = source[1];
            target[2] = source[0];
        }
    }
    if (CreateAlpha() && HasAlpha()) memcpy(AlphaPlane(), session.alpha.get(), size_t{session.width} * session.height);
    return true;
}

// --- writing ---

bool KvImageMNG::Encode(KvFile* stream)
{
    if (EncodeBlocked(stream)) return false;
    return RunCodecStep(*this, kAllocationText, [&] { return WriteStream(stream); });
}

const char* KvImageMNG::WriteStream(KvFile* stream)
{
    if (HasPalette() || BitDepth() != 24) return "MNG encoder can save only RGB images";
    const uint32_t width = Width();
    const uint32_t height = Height();
    const bool withAlpha = HasAlpha();
    const uint32_t channels = withAlpha ? 4 : 3;

    // Filtered rows, top row first: filter type 0, then red, green, blue (and alpha).
    const uint64_t rowBytes = SumOrFail(ProductOrFail(width, channels, kAllocationText), 1, kAllocationText);
    const size_t rawBytes = AllocationOrFail(rowBytes, height, limits::LibraryBytes(), kAllocationText);
    std::unique_ptr<uint8_t[]> raw(new uint8_t[rawBytes]);
    for (uint32_t i = 0; i < height; ++i) {
        uint8_t* out = raw.get() + i * rowBytes;
        *out++ = 0;
        const uint32_t imageRow = height - 1 - i;
        const uint8_t* pixel = RowPointer(imageRow);
        const uint8_t* alphaRow = withAlpha ? AlphaPlane() + static_cast<size_t>(imageRow) * width : nullptr;
        for (uint32_t x = 0; x < width; ++x, pixel += 3) {
            *out++ = pixel[2];
            *out++ = pixel[1];
            *out++ = pixel[0];
            if (withAlpha) *out++ = alphaRow[x];
        }
    }
    // Sized by the compressor's own bound: a same-size buffer is too small for data that does
    // not compress.
    PngDeflater deflater(kMngLevel);
    if (!deflater) return kAllocationText;
    const size_t capacity = deflater.ZlibBound(rawBytes);
    std::unique_ptr<uint8_t[]> packed(new uint8_t[capacity]);
    const size_t packedBytes = deflater.ZlibStream({raw.get(), rawBytes}, packed.get(), capacity);
    if (packedBytes == 0) return "MNG compression failed";
    raw.reset();

    MngSession session;
    session.stream = stream;
    MngHandle handle(static_cast<MngStreamContext*>(&session));
    if (!handle) return "could not initialize libmng";
    const mng_handle library = handle.Get();
    mng_setcb_openstream(library, MngTrue);
    mng_setcb_closestream(library, MngTrue);
    mng_setcb_writedata(library, MngWriteData);

    // Simplicity profile: valid, no complex features; with alpha, transparency present.
    const mng_uint32 simplicity = withAlpha ? 0x49 : 0x01;
    mng_retcode result = mng_create(library);
    if (result == MNG_NOERROR) result = mng_putchunk_mhdr(library, width, height, 1, 1, 1, 0, simplicity);
    if (result == MNG_NOERROR) result = mng_putchunk_ihdr(library, width, height, 8, withAlpha ? 6 : 2, 0, 0, 0);
    // Readers refuse chunks above 16 MiB (libmng among them), so the data is cut into IDATs
    // of at most 1 MiB, as PNG writers do.
    for (size_t offset = 0; result == MNG_NOERROR && offset < packedBytes; offset += kIdatBytes) {
        const size_t part = std::min(kIdatBytes, packedBytes - offset);
        result = mng_putchunk_idat(library, static_cast<mng_uint32>(part), packed.get() + offset);
    }
    if (result == MNG_NOERROR) result = mng_putchunk_iend(library);
    if (result == MNG_NOERROR) result = mng_putchunk_mend(library);
    if (result == MNG_NOERROR) result = mng_write(library);
    if (result != MNG_NOERROR) {
        SetLastError(handle.MessageFor(result));
        return "";
    }
    return nullptr;
}
