// JPEG XL: a code stream (FF 0A) alone or in the ISO box container, lossy (XYB) or lossless
// (modular), optionally animated, with any number of extra channels.
//
// Reads the colour channels as libjxl delivers them without a colour-management system, the
// code stream's orientation applied and alpha made straight: grey files into the 8-bit grey
// ramp, colour into 24 bits, alpha into the alpha plane. Samples deeper than 8 bits are
// rounded to 8 (DeepRowTo8 is where wider pictures will branch off). The dimensions are
// checked against the picture cap before any pixel is decoded, and every allocation of the
// library is charged to a per-file budget. Animations are composed by the library;
// FrameCount() tells how many frames there are and FrameIndex() picks the one returned. A file
// that ends early keeps what the library could render of it (noted as damage). A file coded
// without XYB sets kLosslessOption in the JPEG XL option word. The interrupt stops a frame
// between groups of pixels.
// Writes 8-bit grey, grey + alpha, RGB and RGBA (palette pictures through their colours) as
// sRGB, at a distance derived from Quality() or lossless. The decoder runs on the calling
// thread: a batch already converts one file per processor.
#include "codecs/library/KvImageJXL.h"

#include <jxl/decode.h>
#include <jxl/encode.h>
#include <jxl/parallel_runner.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "codecs/common/CodecBoundary.h"
#include "codecs/common/EmbeddedMetadata.h"
#include "codecs/common/Samples8.h"
#include "image/KvFile.h"
#include "image/Limits.h"

namespace {

constexpr const char* kAllocationText = "JPEG XL: out of memory";

// Every allocation of one decoder, refused beyond the budget. The size rides in front of
// each block so that a free can give it back.
struct MemoryBudget {
    std::atomic<uint64_t> used{0};
    uint64_t limit = limits::JxlLibraryBytes();

    static constexpr size_t kPrefix = 16;

    static void* Allocate(void* opaque, size_t size)
    {
        auto* budget = static_cast<MemoryBudget*>(opaque);
        if (size > budget->limit || budget->used.fetch_add(size) + size > budget->limit) {
            if (size <= budget->limit) budget->used.fetch_sub(size);
            return nullptr;
        }
        auto* block = static_cast<uint8_t*>(std::malloc(size + kPrefix));
        if (!block) {
            budget->used.fetch_sub(size);
            return nullptr;
        }
        std::memcpy(block, &size, sizeof size);
        return block + kPrefix;
    }
    static void Free(void* opaque, void* address)
    {
        if (!address) return;
        uint8_t* block = static_cast<uint8_t*>(address) - kPrefix;
        size_t size;
        std::memcpy(&size, block, sizeof size);
        static_cast<MemoryBudget*>(opaque)->used.fetch_sub(size);
        std::free(block);
    }
    JxlMemoryManager Manager() { return JxlMemoryManager{this, Allocate, Free}; }
};

// The library's work items run one after another on the calling thread, the interrupt looked
// at before each (a group of pixels): a batch already keeps every processor busy with a file of
// its own, and this is the only place libjxl lets a caller stop a frame half-way.
JxlParallelRetCode RunOnCallingThread(void* runnerOpaque, void* jpegxlOpaque, JxlParallelRunInit init,
                                      JxlParallelRunFunction function, uint32_t startRange, uint32_t endRange)
{
    const KvImage& image = *static_cast<const KvImage*>(runnerOpaque);
    const JxlParallelRetCode started = init(jpegxlOpaque, 1);
    if (started != 0) return started;
    for (uint32_t value = startRange; value < endRange; ++value) {
        if (image.Interrupt() != 0) return JXL_PARALLEL_RET_RUNNER_ERROR;
        function(jpegxlOpaque, value, 0);
    }
    return 0;
}

struct DecoderDeleter {
    void operator()(JxlDecoder* decoder) const { JxlDecoderDestroy(decoder); }
};
struct EncoderDeleter {
    void operator()(JxlEncoder* encoder) const { JxlEncoderDestroy(encoder); }
};
using DecoderPtr = std::unique_ptr<JxlDecoder, DecoderDeleter>;

// One decoder over the whole file with its budget; the budget outlives the decoder.
struct Decoding {
    MemoryBudget budget;
    DecoderPtr decoder;

    const char* Start(const std::vector<uint8_t>& bytes, int events)
    {
        const JxlMemoryManager manager = budget.Manager();
        decoder.reset(JxlDecoderCreate(&manager));
        if (!decoder) return kAllocationText;
        if (JxlDecoderSubscribeEvents(decoder.get(), events) != JXL_DEC_SUCCESS ||
            JxlDecoderSetInput(decoder.get(), bytes.data(), bytes.size()) != JXL_DEC_SUCCESS)
            return "JPEG XL: decoder setup failed";
        // The input stays open: a cut file then asks for more input, and what was decoded of
        // the frame so far can still be flushed, where a closed input gives only an error.
        return nullptr;
    }
};


// The picture as it will be shown: orientations 5 to 8 exchange width and height.
struct JxlHeader {
    JxlBasicInfo basic;
    uint32_t width;
    uint32_t height;
    SampleLayout layout;
};

// The header step: basic information only, checked against the cap.
const char* ReadPictureHeader(Decoding& decoding, JxlHeader& header)
{
    for (;;) {
        const JxlDecoderStatus status = JxlDecoderProcessInput(decoding.decoder.get());
        if (status == JXL_DEC_BASIC_INFO) break;
        if (status == JXL_DEC_NEED_MORE_INPUT) return "JPEG XL: premature end of data";
        return "JPEG XL: corrupt header";
    }
    if (JxlDecoderGetBasicInfo(decoding.decoder.get(), &header.basic) != JXL_DEC_SUCCESS)
        return "JPEG XL: corrupt header";
    const JxlBasicInfo& basic = header.basic;
    const bool transposed = basic.orientation >= JXL_ORIENT_TRANSPOSE;
    header.width = transposed ? basic.ysize : basic.xsize;
    header.height = transposed ? basic.xsize : basic.ysize;
    if (header.width == 0 || header.height == 0) return "JPEG XL: invalid dimensions";
    const bool grey = basic.num_color_channels == 1;
    const bool alpha = basic.alpha_bits != 0;
    header.layout = grey ? (alpha ? SampleLayout::GreyAlpha : SampleLayout::Grey)
                         : (alpha ? SampleLayout::Rgba : SampleLayout::Rgb);
    if (uint64_t{header.width} * header.height > limits::Pixels() || !FitsImageCap(header.width, header.height, header.layout))
        return "KVIMAGE_MAX_MEMORY exceeded";
    return nullptr;
}

// Frames of an animation: a second decoder walks the frame headers without decoding pixels.
const char* CountFrames(const std::vector<uint8_t>& bytes, int32_t& count)
{
    Decoding decoding;
    if (const char* failure = decoding.Start(bytes, JXL_DEC_FRAME)) return failure;
    count = 0;
    for (;;) {
        const JxlDecoderStatus status = JxlDecoderProcessInput(decoding.decoder.get());
        if (status == JXL_DEC_FRAME) {
            if (++count >= static_cast<int32_t>(limits::kFrames)) return nullptr;
            continue;
        }
        if (status == JXL_DEC_SUCCESS) return nullptr;
        // A cut or damaged animation still has the frames seen so far.
        return count > 0 ? nullptr : "JPEG XL: corrupt frame header";
    }
}

// Where deep samples narrow to today's 8-bit rows: libjxl delivers them scaled to 16 bits.
void DeepRowTo8(const uint16_t* samples, size_t count, uint8_t* out)
{
    for (size_t i = 0; i < count; ++i) out[i] = RoundTo8(samples[i], 65535);
}

// The pixel step: the frame the decoder stands before, into image.
// Where the library hands over decoded pixels, a run of one row at a time: narrowed if deep
// and stored straight into the picture, so no second copy of the frame is ever held.
struct PixelSink {
    KvImage& image;
    SampleLayout layout;
    bool deep;
    std::vector<uint8_t> narrow;

    static void Receive(void* opaque, size_t x, size_t y, size_t count, const void* pixels)
    {
        auto& sink = *static_cast<PixelSink*>(opaque);
        const uint32_t width = sink.image.Width();
        if (y >= sink.image.Height() || x >= width || count > width - x) return;
        const uint8_t* samples = static_cast<const uint8_t*>(pixels);
        if (sink.deep) {
            DeepRowTo8(static_cast<const uint16_t*>(pixels), count * ChannelsOf(sink.layout), sink.narrow.data());
            samples = sink.narrow.data();
        }
        StoreSpan(sink.image, static_cast<uint32_t>(y), static_cast<uint32_t>(x), static_cast<uint32_t>(count), samples,
                  sink.layout);
    }
};

// The pixel step: the frame the decoder stands before, into image. The picture is cleared
// first, so what a cut file never delivers is defined.
const char* DecodePixels(KvImage& image, JxlDecoder* decoder, const JxlHeader& pictureHeader)
{
    const SampleLayout layout = pictureHeader.layout;
    const bool deep = pictureHeader.basic.bits_per_sample > 8;
    if (!CreatePicture(image, pictureHeader.width, pictureHeader.height, layout, FORMAT_JXL)) return "";
    image.Fill(0);
    PixelSink sink{image, layout, deep, std::vector<uint8_t>(deep ? size_t{pictureHeader.width} * ChannelsOf(layout) : 0)};
    const JxlPixelFormat format{ChannelsOf(layout), deep ? JXL_TYPE_UINT16 : JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
    bool outputSet = false;
    for (;;) {
        if (image.Interrupt() != 0) return "Cancelled";
        const JxlDecoderStatus status = JxlDecoderProcessInput(decoder);
        if (status == JXL_DEC_FRAME) continue;
        if (status == JXL_DEC_NEED_IMAGE_OUT_BUFFER) {
            if (JxlDecoderSetImageOutCallback(decoder, &format, PixelSink::Receive, &sink) != JXL_DEC_SUCCESS)
                return "JPEG XL: unsupported pixel layout";
            outputSet = true;
            continue;
        }
        if (status == JXL_DEC_FULL_IMAGE) return nullptr;
        if (status == JXL_DEC_NEED_MORE_INPUT) {
            if (!outputSet || JxlDecoderFlushImage(decoder) != JXL_DEC_SUCCESS) return "JPEG XL: premature end of data";
            image.NoteDamage("premature end of JPEG XL data");
            return nullptr;
        }
        if (status == JXL_DEC_SUCCESS) return "JPEG XL: no frame decoded";
        if (image.Interrupt() != 0) return "Cancelled";
        return outputSet ? "JPEG XL: corrupt image data" : "JPEG XL: corrupt frame header";
    }
}

}  // namespace

bool KvImageJXL::IsJxl(const uint8_t* head, size_t got)
{
    static const uint8_t kContainer[12] = {0, 0, 0, 0x0C, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A};
    if (got >= 2 && head[0] == 0xFF && head[1] == 0x0A) return true;
    return got >= sizeof kContainer && std::memcmp(head, kContainer, sizeof kContainer) == 0;
}

float KvImageJXL::DistanceForQuality(float quality)
{
    // Distance 1 (visually lossless) at quality 90, falling linearly by 0.09 a step to 0.1 at
    // 100 and rising to 6.4 at 30; below that it grows geometrically to 15 at 0.
    const float q = std::clamp(quality, 0.0f, 100.0f);
    if (q >= 30) return 0.1f + (100 - q) * 0.09f;
    return std::min(15.0f, 6.4f + std::pow(2.5f, (30 - q) / 5.0f) / 6.25f);
}

bool KvImageJXL::ReadMetadata(const uint8_t* data, size_t size, EmbeddedMetadata& metadata)
{
    if (!IsJxl(data, size)) return false;
    MemoryBudget budget;
    const JxlMemoryManager manager = budget.Manager();
    DecoderPtr decoder(JxlDecoderCreate(&manager));
    if (!decoder || JxlDecoderSubscribeEvents(decoder.get(), JXL_DEC_COLOR_ENCODING | JXL_DEC_BOX) != JXL_DEC_SUCCESS ||
        JxlDecoderSetDecompressBoxes(decoder.get(), JXL_TRUE) != JXL_DEC_SUCCESS ||
        JxlDecoderSetInput(decoder.get(), data, size) != JXL_DEC_SUCCESS)
        return false;
    JxlDecoderCloseInput(decoder.get());
    std::vector<uint8_t> box;
    std::vector<uint8_t>* target = nullptr;  // the block the current box fills, if any
    const auto finishBox = [&] {
        if (!target) return;
        box.resize(box.size() - JxlDecoderReleaseBoxBuffer(decoder.get()));
        if (target == &metadata.exif) metadata.exif = ExifFromTiffHeader(box.data(), box.size());
        else *target = box;
        target = nullptr;
    };
    bool colourSeen = false;
    for (;;) {
        const JxlDecoderStatus status = JxlDecoderProcessInput(decoder.get());
        if (status == JXL_DEC_COLOR_ENCODING) {
            colourSeen = true;
            JxlColorEncoding encoding;
            size_t iccSize = 0;
            const bool named = JxlDecoderGetColorAsEncodedProfile(decoder.get(), nullptr, JXL_COLOR_PROFILE_TARGET_ORIGINAL,
                                                                  &encoding) == JXL_DEC_SUCCESS;
            if (!named &&
                JxlDecoderGetICCProfileSize(decoder.get(), nullptr, JXL_COLOR_PROFILE_TARGET_ORIGINAL, &iccSize) == JXL_DEC_SUCCESS &&
                iccSize > 0 && iccSize <= limits::kMetadataBytes) {
                metadata.icc.resize(iccSize);
                if (JxlDecoderGetColorAsICCProfile(decoder.get(), nullptr, JXL_COLOR_PROFILE_TARGET_ORIGINAL,
                                                   metadata.icc.data(), iccSize) != JXL_DEC_SUCCESS)
                    metadata.icc.clear();
            }
            continue;
        }
        if (status == JXL_DEC_BOX) {
            finishBox();
            JxlBoxType type;
            if (JxlDecoderGetBoxType(decoder.get(), type, JXL_TRUE) != JXL_DEC_SUCCESS) continue;
            if (std::memcmp(type, "Exif", 4) == 0 && metadata.exif.empty()) target = &metadata.exif;
            else if (std::memcmp(type, "xml ", 4) == 0 && metadata.xmp.empty()) target = &metadata.xmp;
            if (!target) continue;
            box.assign(1 << 12, 0);
            if (JxlDecoderSetBoxBuffer(decoder.get(), box.data(), box.size()) != JXL_DEC_SUCCESS) target = nullptr;
            continue;
        }
        if (status == JXL_DEC_BOX_NEED_MORE_OUTPUT && target) {
            const size_t unused = JxlDecoderReleaseBoxBuffer(decoder.get());
            const size_t filled = box.size() - unused;
            if (box.size() * 2 > limits::kMetadataBytes) {
                target = nullptr;
                continue;
            }
            box.resize(box.size() * 2);
            if (JxlDecoderSetBoxBuffer(decoder.get(), box.data() + filled, box.size() - filled) != JXL_DEC_SUCCESS) {
                target = nullptr;
                continue;
            }
            continue;
        }
        finishBox();
        return colourSeen || status == JXL_DEC_SUCCESS;
    }
}

bool KvImageJXL::ReadHeader(KvFile* stream, CodecHeader& found)
{
    return headerOnly.Run(found, [&] { return Decode(stream); });
}

bool KvImageJXL::Decode(KvFile* stream)
{
    if (!stream) {
        SetLastError("null file handler");
        return false;
    }
    return RunCodecStep(*this, kAllocationText, [&] { return DecodeFile(stream); });
}

const char* KvImageJXL::DecodeFile(KvFile* stream)
{
    uint8_t head[12];
    const int32_t start = stream->Tell();
    const size_t got = stream->Read(head, 1, sizeof head);
    if (!IsJxl(head, got)) return "Not a JPEG XL file";
    stream->Seek(start, 0);
    std::vector<uint8_t> bytes;
    if (const char* failure = ReadRestOfStream(stream, bytes)) return failure;

    Decoding decoding;
    if (const char* failure = decoding.Start(bytes, JXL_DEC_BASIC_INFO | JXL_DEC_FRAME | JXL_DEC_FULL_IMAGE))
        return failure;
    JxlDecoder* decoder = decoding.decoder.get();
    if (JxlDecoderSetUnpremultiplyAlpha(decoder, JXL_TRUE) != JXL_DEC_SUCCESS ||
        JxlDecoderSetParallelRunner(decoder, RunOnCallingThread, this) != JXL_DEC_SUCCESS)
        return "JPEG XL: decoder setup failed";
    JxlHeader pictureHeader;
    if (const char* failure = ReadPictureHeader(decoding, pictureHeader)) return failure;
    if (headerOnly) {
        // Samples and frames are known only once the pixels are decoded (grey is found in
        // them, frames are composed): the header step says so.
        headerOnly->Describe(FORMAT_JXL, static_cast<uint32_t>(pictureHeader.width), static_cast<uint32_t>(pictureHeader.height), 0, 8, false);
        headerOnly->frameCount = kFramesUnknown;
        return nullptr;
    }
    SetOptionFor(pictureHeader.basic.uses_original_profile ? kLosslessOption : 0, FORMAT_JXL);
    info.frameCount = 1;
    if (pictureHeader.basic.have_animation) {
        if (const char* failure = CountFrames(bytes, info.frameCount)) return failure;
    }
    if (info.frameIndex < 0 || info.frameIndex >= info.frameCount) return "JPEG XL frame index out of range";
    if (info.frameIndex > 0) JxlDecoderSkipFrames(decoder, static_cast<size_t>(info.frameIndex));
    return DecodePixels(*this, decoder, pictureHeader);
}

bool KvImageJXL::Encode(KvFile* stream)
{
    if (EncodeBlocked(stream)) return false;
    return RunCodecStep(*this, kAllocationText, [&] { return EncodeFile(stream); });
}

const char* KvImageJXL::EncodeFile(KvFile* stream)
{
    // The encoder works in groups of 256 x 256 pixels and keeps several float planes of them:
    // a long, thin picture costs the area of its padded groups, not its own.
    const uint64_t area = uint64_t{Width()} * Height();
    const uint64_t paddedArea = ((uint64_t{Width()} + 255) / 256 * 256) * ((uint64_t{Height()} + 255) / 256 * 256);
    if (paddedArea > 4 * area + (uint64_t{1} << 20)) return "JPEG XL: picture too long and thin for the encoder's memory";
    GatheredPixels pixels;
    if (const char* failure = GatherPixels(*this, true, pixels)) return failure;
    const bool lossless = (OptionFor(FORMAT_JXL) & kLosslessOption) != 0;
    const bool grey = IsGreyLayout(pixels.layout);
    const bool alpha = HasAlphaChannel(pixels.layout);

    std::unique_ptr<JxlEncoder, EncoderDeleter> encoder(JxlEncoderCreate(nullptr));
    if (!encoder) return kAllocationText;
    JxlBasicInfo basic;
    JxlEncoderInitBasicInfo(&basic);
    basic.xsize = pixels.width;
    basic.ysize = pixels.height;
    basic.bits_per_sample = 8;
    basic.exponent_bits_per_sample = 0;
    basic.num_color_channels = grey ? 1 : 3;
    basic.num_extra_channels = alpha ? 1 : 0;
    basic.alpha_bits = alpha ? 8 : 0;
    basic.uses_original_profile = lossless ? JXL_TRUE : JXL_FALSE;
    if (JxlEncoderSetBasicInfo(encoder.get(), &basic) != JXL_ENC_SUCCESS)
        return "JPEG XL cannot hold a picture of this size";
    if (alpha) {
        JxlExtraChannelInfo channel;
        JxlEncoderInitExtraChannelInfo(JXL_CHANNEL_ALPHA, &channel);
        channel.bits_per_sample = 8;
        if (JxlEncoderSetExtraChannelInfo(encoder.get(), 0, &channel) != JXL_ENC_SUCCESS)
            return "JPEG XL: cannot describe the alpha channel";
    }
    JxlColorEncoding colour;
    JxlColorEncodingSetToSRGB(&colour, grey ? JXL_TRUE : JXL_FALSE);
    if (JxlEncoderSetColorEncoding(encoder.get(), &colour) != JXL_ENC_SUCCESS)
        return "JPEG XL: cannot set the colour encoding";
    JxlEncoderFrameSettings* settings = JxlEncoderFrameSettingsCreate(encoder.get(), nullptr);
    if (!settings) return kAllocationText;
    const JxlEncoderStatus set = lossless ? JxlEncoderSetFrameLossless(settings, JXL_TRUE)
                                          : JxlEncoderSetFrameDistance(settings, DistanceForQuality(info.quality));
    if (set != JXL_ENC_SUCCESS) return "JPEG XL: invalid settings";
    const JxlPixelFormat format{ChannelsOf(pixels.layout), JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
    if (JxlEncoderAddImageFrame(settings, &format, pixels.samples.data(), pixels.samples.size()) != JXL_ENC_SUCCESS)
        return JxlEncoderGetError(encoder.get()) == JXL_ENC_ERR_OOM ? kAllocationText : "JPEG XL: the encoder refused the picture";
    JxlEncoderCloseInput(encoder.get());
    pixels.samples = {};

    std::vector<uint8_t> output(1 << 16);
    size_t used = 0;
    for (;;) {
        uint8_t* next = output.data() + used;
        size_t available = output.size() - used;
        const JxlEncoderStatus status = JxlEncoderProcessOutput(encoder.get(), &next, &available);
        used = static_cast<size_t>(next - output.data());
        if (status == JXL_ENC_SUCCESS) break;
        if (status != JXL_ENC_NEED_MORE_OUTPUT)
            return JxlEncoderGetError(encoder.get()) == JXL_ENC_ERR_OOM ? kAllocationText : "JPEG XL: encoding failed";
        output.resize(output.size() * 2);
    }
    if (!WriteWhole(stream, output.data(), used)) return "JPEG XL: cannot write the file";
    return nullptr;
}
