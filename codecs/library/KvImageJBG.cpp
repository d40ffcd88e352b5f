// JBIG1 (ITU-T T.82) through JBIG-KIT. A file is one bi-level image entity: a 20-byte header
// (planes, width, height, stripe height, progression order and options) and the coded
// stripes. Reads any number of resolution layers (the full resolution is kept), sequential or
// interleaved, with typical prediction, deterministic prediction, the LRLTWO template and a
// NEWLEN marker that shortens a file written before its height was known. One plane is black
// and white (bit 1 black); two to sixteen planes are a grey picture in Gray code, as the
// format's tools write it. JBIG has no magic number, so a file is read only when its name says
// JBIG, never by the content fallback. Writes 1-bit pictures as one plane and 8-bit grey ones
// as eight planes; anything else is refused. A file that ends before the last stripe is
// refused, since the library gives no picture before the image is complete.
#include "codecs/library/KvImageJBG.h"

extern "C" {
#include <jbig.h>
}

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "codecs/common/ByteReader.h"
#include "codecs/common/CodecBoundary.h"
#include "image/KvFile.h"
#include "image/Limits.h"

namespace {

constexpr const char* kAllocationText = "JBIG Create failed";
constexpr const char* kWriteText = "cannot write JBIG data";
constexpr size_t kHeaderBytes = 20;
constexpr int kMostPlanes = 16;
// Input handed to the library at a time: the interrupt is looked at between pieces, and a
// piece of a few kilobytes decodes in well under a millisecond however well it compresses.
constexpr size_t kFeedBytes = 4096;

// The bi-level image header (BIH), fields as named by the standard.
struct BiLevelHeader {
    uint8_t lowestLayer;   // DL
    uint8_t highestLayer;  // D
    uint8_t planes;        // P
    uint32_t width;        // XD
    uint32_t height;       // YD
    uint32_t stripeRows;   // L0
    uint8_t order;
    uint8_t options;
};

BiLevelHeader ReadBiLevelHeader(std::span<const uint8_t> file)
{
    const HeaderFields fields(file);
    return BiLevelHeader{fields.U8(0), fields.U8(1), fields.U8(2), fields.U32BE(4), fields.U32BE(8),
                         fields.U32BE(12), fields.U8(18), fields.U8(19)};
}

// The decoder's state, released on every path.
class DecoderState {
public:
    DecoderState() { jbg_dec_init(&state); }
    ~DecoderState() { jbg_dec_free(&state); }
    DecoderState(const DecoderState&) = delete;
    DecoderState& operator=(const DecoderState&) = delete;
    jbg_dec_state* operator->() { return &state; }
    jbg_dec_state* get() { return &state; }

private:
    jbg_dec_state state;
};

class EncoderState {
public:
    EncoderState() = default;
    ~EncoderState()
    {
        if (started) jbg_enc_free(&state);
    }
    EncoderState(const EncoderState&) = delete;
    EncoderState& operator=(const EncoderState&) = delete;
    jbg_enc_state* Start()
    {
        started = true;
        return &state;
    }

private:
    jbg_enc_state state{};
    bool started = false;
};

// The whole file: JBIG-KIT resolves a NEWLEN marker only over a buffer that holds it. Coded
// data is never larger than the picture it codes, so the image cap bounds it.
std::vector<uint8_t> ReadWholeFile(KvFile* stream)
{
    std::vector<uint8_t> file;
    StreamReader reader(stream);
    uint8_t piece[65536];
    for (;;) {
        const size_t got = reader.Read(piece, sizeof piece);
        if (got == 0) break;
        if (got > limits::ImageBytes() - file.size()) FailCodec("JBIG file is larger than the image limit");
        file.insert(file.end(), piece, piece + got);
    }
    return file;
}

// Receives the merged planes of a grey picture, top row first, one byte a sample (two, most
// significant first, above eight planes), and lays them into the image's bottom-up rows. Each
// row is a step down from the one before, not a lookup: a picture one pixel wide has as many
// rows as samples.
struct GreySink {
    GreySink(KvImage& image, uint32_t bytesPerSample, uint32_t maximum)
        : bytesPerSample(bytesPerSample), maximum(maximum), width(image.Width()), height(image.Height()),
          stride(image.RowStride()), target(image.RowPointer(image.Height() - 1))
    {
    }

    uint32_t bytesPerSample;
    uint32_t maximum;
    uint32_t width;
    uint32_t height;
    size_t stride;
    uint8_t* target;  // the row being filled
    uint32_t column = 0;
    uint32_t row = 0;  // rows from the top
    uint32_t pending = 0;
    uint32_t pendingBytes = 0;

    void Take(const uint8_t* data, size_t length)
    {
        for (size_t i = 0; i < length; ++i) {
            pending = (pending << 8) | data[i];
            if (++pendingBytes < bytesPerSample) continue;
            if (row >= height) return;
            target[column] = static_cast<uint8_t>((pending * 255 + maximum / 2) / maximum);
            pending = 0;
            pendingBytes = 0;
            if (++column == width) {
                column = 0;
                if (++row < height) target -= stride;
            }
        }
    }

    static void Out(unsigned char* start, size_t length, void* self)
    {
        static_cast<GreySink*>(self)->Take(start, length);
    }
};

struct StreamSink {
    KvFile* stream;
    bool failed = false;

    static void Out(unsigned char* start, size_t length, void* self)
    {
        auto& sink = *static_cast<StreamSink*>(self);
        if (!sink.failed && !WriteAll(sink.stream, start, length)) sink.failed = true;
    }
};

// Whether palette entry 1 is darker than entry 0: JBIG's 1 is black.
bool OneIsDarker(const KvImage& image)
{
    const auto luminance = [&](uint32_t index) {
        const RGBQUAD entry = image.PaletteEntry(index);
        return 299u * entry.rgbRed + 587u * entry.rgbGreen + 114u * entry.rgbBlue;
    };
    return luminance(1) < luminance(0);
}

}  // namespace

bool KvImageJBG::ReadHeader(KvFile* stream, CodecHeader& found)
{
    return headerOnly.Run(found, [&] { return Decode(stream, FORMAT_JBG); });
}

bool KvImageJBG::Decode(KvFile* stream, uint32_t format)
{
    if (format == FORMAT_UNKNOWN) {
        SetLastError("JBIG is read by file name only");
        return false;
    }
    if (!stream) {
        SetLastError("null file handler");
        return false;
    }
    return RunCodecStep(*this, kAllocationText, [&] { return DecodeImage(stream); });
}

const char* KvImageJBG::DecodeImage(KvFile* stream)
{
    std::vector<uint8_t> file = ReadWholeFile(stream);
    if (file.size() < kHeaderBytes) return "Not a JBIG file: header too short";
    if (file.size() > SIZE_MAX / 2) return "JBIG file is larger than the image limit";
    jbg_newlen(file.data(), file.size());

    const BiLevelHeader bih = ReadBiLevelHeader(file);
    if (bih.planes == 0 || bih.width == 0 || bih.height == 0 || bih.height == 0xFFFFFFFF ||
        bih.lowestLayer > bih.highestLayer || bih.stripeRows == 0)
        return "Not a JBIG file: impossible header";
    if (bih.planes > kMostPlanes) return "JBIG files with more than 16 planes are not supported";
    // The library keeps every plane of the full-resolution layer plus one of the layer below.
    const uint64_t planeBytes = ProductOrFail((static_cast<uint64_t>(bih.width) + 7) / 8, bih.height,
                                              "JBIG picture too large");
    if (static_cast<uint64_t>(bih.width) * bih.height > limits::Pixels() ||
        planeBytes > limits::LibraryBytes() / (bih.planes + 1u))
        return "JBIG picture too large";
    if (headerOnly) {
        headerOnly->Describe(FORMAT_JBG, bih.width, bih.height, 1, bih.planes, bih.planes == 1);
        return nullptr;
    }

    DecoderState decoder;
    jbg_dec_maxsize(decoder.get(), bih.width, bih.height);
    int result = JBG_EAGAIN;
    size_t offset = 0;
    while (offset < file.size() && result == JBG_EAGAIN) {
        if (Interrupt() != 0) return "Cancelled";
        const size_t piece = std::min(kFeedBytes, file.size() - offset);
        size_t used = 0;
        result = jbg_dec_in(decoder.get(), file.data() + offset, piece, &used);
        offset += used;
        if (used == 0 && result == JBG_EAGAIN) break;
    }
    if (result == JBG_EAGAIN) return "JBIG file ends before the picture is complete";
    if (result != JBG_EOK && result != JBG_EOK_INTR) {
        SetLastError(jbg_strerror(result));
        return "";
    }
    const unsigned long width = jbg_dec_getwidth(decoder.get());
    const unsigned long height = jbg_dec_getheight(decoder.get());
    const int planes = jbg_dec_getplanes(decoder.get());
    if (width != bih.width || height > bih.height || height == 0 || planes != bih.planes)
        return "JBIG file disagrees with its header";

    if (planes == 1) {
        if (!Create(width, height, 1, FORMAT_JBG)) return "";
        MakeGreyRamp();
        const unsigned char* bits = jbg_dec_getimage(decoder.get(), 0);
        if (!bits) return "JBIG file ends before the picture is complete";
        const size_t rowBytes = (width + 7) / 8;
        // Bits past the width stay clear, as in every other 1-bit picture.
        const uint8_t lastMask = static_cast<uint8_t>(0xFF << ((8 - width % 8) % 8));
        // One step a row from the bottom, as the rows lie in memory, rather than a lookup for each.
        uint8_t* target = RowPointer(0);
        for (uint32_t y = 0; y < height; ++y, target += RowStride()) {
            const uint8_t* source = bits + (static_cast<size_t>(height) - 1 - y) * rowBytes;
            for (size_t i = 0; i < rowBytes; ++i) target[i] = static_cast<uint8_t>(~source[i]);
            target[rowBytes - 1] &= lastMask;
        }
        return nullptr;
    }

    if (!Create(width, height, 8, FORMAT_JBG)) return "";
    MakeGreyRamp();
    GreySink sink(*this, planes > 8 ? 2u : 1u, (1u << planes) - 1);
    jbg_dec_merge_planes(decoder.get(), 1, GreySink::Out, &sink);
    if (sink.row != height) return "JBIG file ends before the picture is complete";
    return nullptr;
}

bool KvImageJBG::Encode(KvFile* stream, uint32_t)
{
    if (EncodeBlocked(stream)) return false;
    return RunCodecStep(*this, kAllocationText, [&] { return EncodeImage(stream); });
}

const char* KvImageJBG::EncodeImage(KvFile* stream)
{
    const uint32_t width = Width();
    const uint32_t height = Height();
    const bool bilevel = BitDepth() == 1;
    if (!bilevel && !(BitDepth() == 8 && IsGreyRamp()))
        return "JBIG holds only black-and-white and grey pictures";
    const size_t rowBytes = (static_cast<size_t>(width) + 7) / 8;
    const int planeCount = bilevel ? 1 : 8;
    const size_t planeBytes = AllocationOrFail(rowBytes, height, limits::ImageBytes(), kAllocationText);

    std::vector<std::vector<uint8_t>> planes(planeCount, std::vector<uint8_t>(planeBytes));
    if (bilevel) {
        const uint8_t flip = OneIsDarker(*this) ? 0x00 : 0xFF;
        for (uint32_t row = 0; row < height; ++row) {
            const uint8_t* source = RowPointer(height - 1 - row);
            uint8_t* target = planes[0].data() + row * rowBytes;
            for (size_t i = 0; i < rowBytes; ++i) target[i] = source[i] ^ flip;
            if (width % 8) target[rowBytes - 1] &= static_cast<uint8_t>(0xFF << (8 - width % 8));
        }
    } else {
        // Gray code keeps neighbouring grey levels one bit apart, so each plane compresses.
        const size_t pixels = static_cast<size_t>(width) * height;
        std::vector<uint8_t> samples = std::vector<uint8_t>(AllocationOrFail(pixels, 1, limits::ImageBytes(), kAllocationText));
        for (uint32_t row = 0; row < height; ++row)
            std::memcpy(samples.data() + static_cast<size_t>(row) * width, RowPointer(height - 1 - row), width);
        unsigned char* targets[8];
        for (int plane = 0; plane < 8; ++plane) targets[plane] = planes[plane].data();
        jbg_split_planes(width, height, 8, 8, samples.data(), targets, 1);
    }

    unsigned char* pointers[8];
    for (int plane = 0; plane < planeCount; ++plane) pointers[plane] = planes[plane].data();
    StreamSink sink{stream};
    EncoderState encoder;
    jbg_enc_state* state = encoder.Start();
    jbg_enc_init(state, width, height, planeCount, pointers, StreamSink::Out, &sink);
    jbg_enc_out(state);
    if (sink.failed) return kWriteText;
    return nullptr;
}
