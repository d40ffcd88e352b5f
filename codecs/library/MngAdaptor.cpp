// libmng's allocation and stream hooks over KvFile, the owner of its handle, and the chunk walk
// that keeps malformed streams away from it.
#include "codecs/library/MngAdaptor.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codecs/common/ByteReader.h"
#include "image/CheckedSize.h"
#include "image/KvFile.h"
#include "image/KvImage.h"
#include "image/Limits.h"

// The library's error-table lookup: exported, but declared only in its internal headers (where
// the handle has its internal type, the same pointer).
extern "C" mng_retcode MNG_DECL mng_store_error(mng_handle handle, mng_retcode error, mng_retcode extra1,
                                                mng_retcode extra2);

namespace {

// Calls a KvFile operation without letting a C++ exception reach libmng's C frames.
template <class Operation>
size_t StreamCall(Operation operation) noexcept
{
    try {
        return operation();
    } catch (...) {
        return 0;
    }
}

KvFile* StreamOf(mng_handle handle)
{
    auto* context = static_cast<MngStreamContext*>(mng_get_userdata(handle));
    return context != nullptr ? context->stream : nullptr;
}

}  // namespace

mng_ptr MNG_DECL MngAlloc(mng_size_t size)
{
    if (size == 0 || size > limits::LibraryBytes()) return nullptr;
    return calloc(1, size);
}

void MNG_DECL MngFree(mng_ptr block, mng_size_t)
{
    free(block);
}

mng_bool MNG_DECL MngTrue(mng_handle)
{
    return MNG_TRUE;
}

mng_bool MNG_DECL MngReadData(mng_handle handle, mng_ptr buffer, mng_uint32 size, mng_uint32p read)
{
    const auto* context = static_cast<MngStreamContext*>(mng_get_userdata(handle));
    const int32_t interrupt = context != nullptr && context->watched != nullptr ? context->watched->Interrupt() : 0;
    if (interrupt != 0 && interrupt != -1) {
        *read = 0;
        return MNG_TRUE;
    }
    KvFile* stream = StreamOf(handle);
    *read = stream != nullptr ? static_cast<mng_uint32>(StreamCall([&] { return stream->Read(buffer, 1, size); })) : 0;
    return MNG_TRUE;
}

mng_bool MNG_DECL MngWriteData(mng_handle handle, mng_ptr buffer, mng_uint32 size, mng_uint32p written)
{
    KvFile* stream = StreamOf(handle);
    *written =
        stream != nullptr ? static_cast<mng_uint32>(StreamCall([&] { return stream->Write(buffer, 1, size); })) : 0;
    return MNG_TRUE;
}

mng_uint32 MNG_DECL MngTickCount(mng_handle)
{
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    // libmng works with wrapping 32-bit tick counts, like the platform counter it expects.
    return static_cast<mng_uint32>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

// --- the handle ---

MngHandle::MngHandle(void* userData) : handle(mng_initialize(userData, MngAlloc, MngFree, MNG_NULL))
{
}

MngHandle::~MngHandle()
{
    if (handle != nullptr) mng_cleanup(&handle);
}

MngHandle::MngHandle(MngHandle&& other) noexcept : handle(other.handle)
{
    other.handle = nullptr;
}

const char* MngHandle::MessageFor(mng_retcode code)
{
    mng_int8 severity = 0;
    mng_chunkid chunk = 0;
    mng_uint32 sequence = 0;
    mng_int32 extra1 = 0;
    mng_int32 extra2 = 0;
    mng_pchar text = nullptr;
    // The last error is the code's own after a failed call; a code of ours is stored first.
    mng_retcode last = mng_getlasterror(handle, &severity, &chunk, &sequence, &extra1, &extra2, &text);
    if (last != code) {
        mng_store_error(handle, code, 0, 0);
        mng_getlasterror(handle, &severity, &chunk, &sequence, &extra1, &extra2, &text);
    }
    return text != nullptr && text[0] != '\0' ? text : "Unknown error";
}

// --- the chunk walk ---

namespace {

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
constexpr uint8_t kMngSignature[8] = {0x8A, 'M', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
constexpr uint8_t kJngSignature[8] = {0x8B, 'J', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// Bytes of a chunk's fixed fields the walk looks at; the rest only goes through the CRC.
constexpr size_t kFieldBytes = 32;
// Pixels one painted image or frame is charged at least, about the library's fixed cost of
// one pass through a loop body.
constexpr uint64_t kPaintMinimum = 4096;
// Nesting of LOOP blocks followed; deeper blocks count as repeating as often as the deepest.
constexpr size_t kLoopDepth = 256;

// Object buffers hold up to 8 bytes a pixel (16-bit RGBA), sized in 32-bit arithmetic inside
// the library; both limits keep those products far from wrapping.
bool ImageSizeAllowed(uint64_t width, uint64_t height)
{
    if (width == 0 || height == 0) return true;  // the library refuses these itself
    const std::optional<uint64_t> pixels = CheckedProduct(width, height);
    return pixels && *pixels <= limits::Pixels() && CheckedAllocation(*pixels, 8, limits::LibraryBytes()).has_value();
}

class Walk {
public:
    explicit Walk(KvFile* stream) : reader(stream) {}

    MngStructure Run()
    {
        uint8_t signature[8];
        if (!reader.ReadExact(signature, sizeof signature)) return Code(MNG_UNEXPECTEDEOF);
        if (memcmp(signature, kMngSignature, 8) == 0) {
            endChunk = FourCC("MEND");
        } else if (memcmp(signature, kPngSignature, 8) == 0 || memcmp(signature, kJngSignature, 8) == 0) {
            endChunk = FourCC("IEND");
        } else {
            return Code(MNG_INVALIDSIG);
        }
        for (uint32_t chunks = 0;; ++chunks) {
            if (chunks == limits::kMngChunks) return Text("MNG stream has too many chunks");
            const MngStructure step = Chunk();
            if (step.code == MNG_UNEXPECTEDEOF && chunks > 0) {
                MngStructure arrived = Finish();
                arrived.cutShort = true;
                arrived.images = images;
                return arrived;
            }
            if (!step.Ok()) return step;
            if (ended) break;
        }
        return Finish();
    }

private:
    static MngStructure Code(mng_retcode code) { return MngStructure{code, nullptr}; }
    static MngStructure Text(const char* text) { return MngStructure{MNG_NOERROR, text}; }

    MngStructure Chunk()
    {
        uint8_t head[8];
        if (!reader.ReadExact(head, sizeof head)) return Code(MNG_UNEXPECTEDEOF);
        const uint32_t length = LoadBE32(head);
        const uint32_t id = LoadBE32(head + 4);
        if (length > 0x7FFFFFFFu) return Code(MNG_INVALIDLENGTH);

        uint32_t crc = static_cast<uint32_t>(crc32(0, head + 4, 4));
        uint8_t fields[kFieldBytes] = {};
        const size_t fieldBytes = std::min<size_t>(length, kFieldBytes);
        if (!reader.ReadExact(fields, fieldBytes)) return Code(MNG_UNEXPECTEDEOF);
        crc = static_cast<uint32_t>(crc32(crc, fields, static_cast<uInt>(fieldBytes)));
        uint64_t rest = length - fieldBytes;
        while (rest > 0) {
            const size_t block = static_cast<size_t>(std::min<uint64_t>(rest, buffer.size()));
            if (!reader.ReadExact(buffer.data(), block)) return Code(MNG_UNEXPECTEDEOF);
            crc = static_cast<uint32_t>(crc32(crc, buffer.data(), static_cast<uInt>(block)));
            rest -= block;
        }
        const std::optional<uint32_t> stored = reader.BE32();
        if (!stored) return Code(MNG_UNEXPECTEDEOF);
        if (*stored != crc) return Code(MNG_INVALIDCRC);

        return Fields(id, HeaderFields(std::span<const uint8_t>(fields, fieldBytes)));
    }

    MngStructure Fields(uint32_t id, const HeaderFields& fields)
    {
        if (id == endChunk) {
            ended = true;
        } else if (id == FourCC("IEND")) {
            ++images;
        } else if (id == FourCC("MHDR")) {
            sawHeader = true;
            canvasWidth = fields.U32BE(0);
            canvasHeight = fields.U32BE(4);
            const std::optional<uint64_t> row = CheckedRowBytes(canvasWidth, 24, 4);
            const std::optional<uint64_t> pixels = CheckedProduct(canvasWidth, canvasHeight);
            if (!row || !pixels || *pixels > limits::Pixels() || !CheckedAllocation(*row, canvasHeight, limits::ImageBytes()))
                return Text("MNG frame size exceeds the limit");
        } else if (id == FourCC("IHDR") || id == FourCC("JHDR") || id == FourCC("BASI")) {
            return Image(fields.U32BE(0), fields.U32BE(4));
        } else if (id == FourCC("DHDR") && fields.Size() >= 12) {
            // A delta image's block may be larger than the object it changes.
            return Image(fields.U32BE(4), fields.U32BE(8));
        } else if (id == FourCC("MAGN") && fields.Size() >= 7) {
            // Magnified objects are rebuilt at their new size, each factor up to 65535.
            const uint16_t x = fields.U16BE(5);
            const uint16_t y = fields.Size() >= 9 ? fields.U16BE(7) : x;
            const uint16_t left = fields.Size() >= 11 ? fields.U16BE(9) : x;
            const uint16_t right = fields.Size() >= 13 ? fields.U16BE(11) : left;
            const uint16_t top = fields.Size() >= 15 ? fields.U16BE(13) : y;
            const uint16_t bottom = fields.Size() >= 17 ? fields.U16BE(15) : top;
            magnifyX = std::max<uint64_t>({magnifyX, x, left, right});
            magnifyY = std::max<uint64_t>({magnifyY, y, top, bottom});
        } else if (id == FourCC("LOOP") && fields.Size() >= 5) {
            Repeat(fields.U32BE(1));
        } else if (id == FourCC("ENDL")) {
            if (!loops.empty()) loops.pop_back();
        } else if (id == FourCC("FRAM")) {
            return Paint();
        }
        return MngStructure{};
    }

    MngStructure Image(uint64_t width, uint64_t height)
    {
        if (!ImageSizeAllowed(width, height)) return Text("MNG image size exceeds the limit");
        if (!sawHeader) {
            // A bare PNG or JNG datastream: the canvas is the image.
            canvasWidth = static_cast<uint32_t>(width);
            canvasHeight = static_cast<uint32_t>(height);
        }
        widest = std::max(widest, width);
        tallest = std::max(tallest, height);
        return Paint();
    }

    // A LOOP repeats its block: everything painted inside counts that many times over.
    void Repeat(uint32_t iterations)
    {
        const uint64_t outer = loops.empty() ? 1 : loops.back();
        const std::optional<uint64_t> product = CheckedProduct(outer, std::max<uint32_t>(iterations, 1));
        const uint64_t repeat = product ? *product : UINT64_MAX;
        if (loops.size() < kLoopDepth) {
            loops.push_back(repeat);
        } else {
            loops.back() = std::max(loops.back(), repeat);
        }
    }

    // Each image or frame may make the library paint the whole canvas (backgrounds are
    // restored per frame), so the walk charges a canvas for each, repeated as its loops are.
    // A small canvas is charged more: each pass through a loop costs the library a fixed
    // amount of work whatever it paints.
    MngStructure Paint()
    {
        const uint64_t canvas = std::max<uint64_t>(uint64_t{canvasWidth} * canvasHeight, kPaintMinimum);
        const uint64_t repeat = loops.empty() ? 1 : loops.back();
        const std::optional<uint64_t> cost = CheckedProduct(canvas, repeat);
        const std::optional<uint64_t> total = cost ? CheckedSum(painted, *cost) : std::nullopt;
        if (!total || *total > limits::MngDisplayPixels()) return Text("MNG animation exceeds the display limit");
        painted = *total;
        return MngStructure{};
    }

    MngStructure Finish()
    {
        const std::optional<uint64_t> width = CheckedProduct(widest, magnifyX);
        const std::optional<uint64_t> height = CheckedProduct(tallest, magnifyY);
        if (!width || !height || !ImageSizeAllowed(*width, *height)) return Text("MNG image size exceeds the limit");
        return MngStructure{};
    }

    StreamReader reader;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(65536);
    uint32_t endChunk = 0;
    bool ended = false;
    bool sawHeader = false;
    uint32_t canvasWidth = 0;
    uint32_t canvasHeight = 0;
    uint64_t widest = 0;
    uint64_t tallest = 0;
    uint64_t magnifyX = 1;
    uint64_t magnifyY = 1;
    std::vector<uint64_t> loops;
    uint64_t painted = 0;
    uint32_t images = 0;
};

}  // namespace

MngStructure WalkMngStructure(KvFile* stream)
{
    return Walk(stream).Run();
}
