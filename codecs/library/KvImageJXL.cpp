// JPEG XL: a code stream (FF 0A) alone or in the ISO box container, lossy (XYB) or lossless
// (modular), optionally animated, with any number of extra channels.
//
// Reads the colour channels as libjxl delivers them without a colour-management system, the
// code stream's orientation applied and alpha made straight: grey files into the 8-bit grey
// ramp, colour into 24 bits, alpha into the alpha plane. Samples deeper than 8 bits are
// rounded to 8, or kept as a deep picture of 16-bit samples when the caller asks for them
// (keepDeepSamples); the deep picture's 8-bit view is that rounding. The profile of the
// samples as delivered is kept (none for sRGB), with the Exif and xml boxes; the orientation
// counts as applied, since the code stream's is, whatever the EXIF block says. The dimensions
// are checked against the picture cap before any pixel is decoded, and every allocation of the
// library is charged to a per-file budget. Animations are composed by the library;
// FrameCount() tells how many frames there are and FrameIndex() picks the one returned. A file
// that ends early keeps what the library could render of it (noted as damage). A file coded
// without XYB sets kLosslessOption in the JPEG XL option word. The interrupt stops a frame
// between groups of pixels.
// Writes 8-bit grey, grey + alpha, RGB and RGBA (palette pictures through their colours) and
// deep pictures at their precision (16 bits at most), at a distance derived from Quality() or
// lossless; the ICC profile where it fits the samples (sRGB otherwise), EXIF and XMP as boxes
// of the container, an orientation the pixels still wait for in the code stream. A JPEG file
// is also recompressed from its own coefficients, so that the JPEG can be given back byte for
// byte, and such a file gives that JPEG back (RecompressJpeg, ReconstructJpeg). The decoder
// runs on the calling thread: a batch already converts one file per processor.
#include "codecs/library/KvImageJXL.h"

#include <jxl/decode.h>
#include <jxl/encode.h>
#include <jxl/parallel_runner.h>

#include <algorithm>
#include <bit>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "codecs/common/ByteReader.h"
#include "codecs/common/CodecBoundary.h"
#include "codecs/common/EmbeddedMetadata.h"
#include "codecs/common/IccProfile.h"
#include "codecs/common/MetadataBlocks.h"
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

// Where deep samples narrow to 8-bit rows: libjxl delivers them scaled to 16 bits. A deep
// picture's 8-bit view reduces by the same rule (DeepReduction::kMaxval over 65535).
void DeepRowTo8(const uint16_t* samples, size_t count, uint8_t* out)
{
    for (size_t i = 0; i < count; ++i) out[i] = RoundTo8(samples[i], 65535);
}

// Where the library hands over decoded pixels, a run of one row at a time: stored straight
// into the picture (narrowed first when deep samples go to an 8-bit picture), so no second
// copy of the frame is ever held.
struct PixelSink {
    KvImage& image;
    SampleLayout layout;
    bool deep;      // the library delivers 16-bit samples
    bool keepDeep;  // and the picture holds them as they are
    std::vector<uint8_t> narrow;

    static void Receive(void* opaque, size_t x, size_t y, size_t count, const void* pixels)
    {
        auto& sink = *static_cast<PixelSink*>(opaque);
        const uint32_t width = sink.image.Width();
        if (y >= sink.image.Height() || x >= width || count > width - x) return;
        const size_t channels = ChannelsOf(sink.layout);
        if (sink.keepDeep) {
            std::memcpy(sink.image.DeepRow(static_cast<uint32_t>(y)) + x * channels, pixels,
                        count * channels * sizeof(uint16_t));
            return;
        }
        const uint8_t* samples = static_cast<const uint8_t*>(pixels);
        if (sink.deep) {
            DeepRowTo8(static_cast<const uint16_t*>(pixels), count * channels, sink.narrow.data());
            samples = sink.narrow.data();
        }
        StoreSpan(sink.image, static_cast<uint32_t>(y), static_cast<uint32_t>(x), static_cast<uint32_t>(count), samples,
                  sink.layout);
    }
};

// The picture the pixels go into, cleared, so that what a cut file never delivers is defined.
bool CreateClearedPicture(KvImage& image, const JxlHeader& pictureHeader, bool keepDeep)
{
    const SampleLayout layout = pictureHeader.layout;
    if (!keepDeep) {
        if (!CreatePicture(image, pictureHeader.width, pictureHeader.height, layout, FORMAT_JXL)) return false;
        image.Fill(0);
        return true;
    }
    uint16_t* samples = image.CreateDeep(pictureHeader.width, pictureHeader.height, ChannelsOf(layout), FORMAT_JXL);
    if (!samples) return false;
    std::memset(samples, 0, size_t{pictureHeader.width} * pictureHeader.height * ChannelsOf(layout) * sizeof(uint16_t));
    image.SetDeepReduction(DeepReduction::kMaxval, 65535);
    return true;
}

// The pixel step: the frame the decoder stands before, into image.
const char* DecodePixels(KvImage& image, JxlDecoder* decoder, const JxlHeader& pictureHeader)
{
    const SampleLayout layout = pictureHeader.layout;
    const bool deep = pictureHeader.basic.bits_per_sample > 8;
    const bool keepDeep = deep && image.Info().keepDeepSamples;
    if (!CreateClearedPicture(image, pictureHeader, keepDeep)) return "";
    const size_t narrowSamples = deep && !keepDeep ? size_t{pictureHeader.width} * ChannelsOf(layout) : 0;
    PixelSink sink{image, layout, deep, keepDeep, std::vector<uint8_t>(narrowSamples)};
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

bool IsSrgb(const JxlColorEncoding& encoding)
{
    const bool primaries = encoding.color_space == JXL_COLOR_SPACE_GRAY ||
                           (encoding.color_space == JXL_COLOR_SPACE_RGB && encoding.primaries == JXL_PRIMARIES_SRGB);
    return primaries && encoding.white_point == JXL_WHITE_POINT_D65 &&
           encoding.transfer_function == JXL_TRANSFER_FUNCTION_SRGB;
}

// The profile of the samples as the decoder delivers them: the file's own ICC profile where
// it has one and the samples are in it; for a colour space the file names (Display P3, PQ,
// linear light...) or for XYB samples decoded to linear sRGB, the profile libjxl makes of
// it, since without one every reader would take the samples for sRGB. None for sRGB.
const char* ReadSamplesProfile(JxlDecoder* decoder, std::vector<uint8_t>& profile)
{
    for (;;) {
        const JxlDecoderStatus status = JxlDecoderProcessInput(decoder);
        if (status == JXL_DEC_COLOR_ENCODING) break;
        if (status == JXL_DEC_NEED_MORE_INPUT) return "JPEG XL: premature end of data";
        return "JPEG XL: corrupt header";
    }
    JxlColorEncoding named;
    if (JxlDecoderGetColorAsEncodedProfile(decoder, nullptr, JXL_COLOR_PROFILE_TARGET_DATA, &named) == JXL_DEC_SUCCESS &&
        IsSrgb(named))
        return nullptr;
    size_t size = 0;
    if (JxlDecoderGetICCProfileSize(decoder, nullptr, JXL_COLOR_PROFILE_TARGET_DATA, &size) != JXL_DEC_SUCCESS || size == 0 ||
        size > limits::kMetadataBytes)
        return nullptr;
    profile.resize(size);
    if (JxlDecoderGetColorAsICCProfile(decoder, nullptr, JXL_COLOR_PROFILE_TARGET_DATA, profile.data(), size) !=
        JXL_DEC_SUCCESS)
        profile.clear();
    return nullptr;
}

bool IsContainer(const std::vector<uint8_t>& bytes)
{
    return bytes.size() >= 2 && !(bytes[0] == 0xFF && bytes[1] == 0x0A);
}

// Everything the encoder produces, into output (resized to what was written).
const char* DrainEncoder(JxlEncoder* encoder, std::vector<uint8_t>& output)
{
    output.resize(1 << 16);
    size_t used = 0;
    for (;;) {
        uint8_t* next = output.data() + used;
        size_t available = output.size() - used;
        const JxlEncoderStatus status = JxlEncoderProcessOutput(encoder, &next, &available);
        used = static_cast<size_t>(next - output.data());
        if (status == JXL_ENC_SUCCESS) break;
        if (status != JXL_ENC_NEED_MORE_OUTPUT)
            return JxlEncoderGetError(encoder) == JXL_ENC_ERR_OOM ? kAllocationText : "JPEG XL: encoding failed";
        output.resize(output.size() * 2);
    }
    output.resize(used);
    return nullptr;
}

// The samples an encoder takes: top-first rows without padding, 8 or 16 bits a sample.
struct EncoderSamples {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t channels = 0;
    uint32_t bits = 8;  // the precision written
    bool deep = false;
    const void* data = nullptr;
    size_t size = 0;
    GatheredPixels gathered;        // an 8-bit picture's samples
    std::vector<uint16_t> stretched;  // deep samples of a maximum other than 65535, stretched to it

    bool Grey() const { return channels <= 2; }
    bool Alpha() const { return channels == 2 || channels == 4; }
};

// A deep picture goes as its 16-bit buffer. Samples that run to 2^P - 1 are written at P
// bits: the library takes 16-bit input over the full range, so they are stretched to it, and
// come back as the same P-bit values. Other maxima are stretched and written at 16 bits.
const char* CollectSamples(const KvImage& image, EncoderSamples& samples)
{
    if (!image.IsDeep()) {
        if (const char* failure = GatherPixels(image, true, samples.gathered)) return failure;
        samples.width = samples.gathered.width;
        samples.height = samples.gathered.height;
        samples.channels = ChannelsOf(samples.gathered.layout);
        samples.data = samples.gathered.samples.data();
        samples.size = samples.gathered.samples.size();
        return nullptr;
    }
    samples.width = image.Width();
    samples.height = image.Height();
    samples.channels = image.DeepChannels();
    if (samples.channels < 1 || samples.channels > 4) return "JPEG XL: unsupported pixel layout";
    samples.deep = true;
    const uint32_t maximum = image.DeepMaximum();
    const size_t count = size_t{samples.width} * samples.height * samples.channels;
    samples.bits = 16;
    samples.data = image.DeepSamples();
    if (maximum != 65535) {
        if (((maximum + 1) & maximum) == 0 && maximum > 255) samples.bits = static_cast<uint32_t>(std::bit_width(maximum));
        samples.stretched.resize(count);
        const uint16_t* in = image.DeepSamples();
        for (size_t i = 0; i < count; ++i) {
            const uint32_t value = std::min<uint32_t>(in[i], maximum);
            samples.stretched[i] = static_cast<uint16_t>((value * 65535ull + maximum / 2) / maximum);
        }
        samples.data = samples.stretched.data();
    }
    samples.size = count * sizeof(uint16_t);
    return nullptr;
}

// The colour encoding: the image's profile where it describes the samples, else sRGB. A
// profile the library refuses costs the profile, not the picture.
const char* SetColour(JxlEncoder* encoder, const KvImage& image, bool grey)
{
    const std::span<const uint8_t> profile = ProfileToWrite(image, grey);
    if (!profile.empty() && JxlEncoderSetICCProfile(encoder, profile.data(), profile.size()) == JXL_ENC_SUCCESS)
        return nullptr;
    JxlColorEncoding colour;
    JxlColorEncodingSetToSRGB(&colour, grey ? JXL_TRUE : JXL_FALSE);
    if (JxlEncoderSetColorEncoding(encoder, &colour) != JXL_ENC_SUCCESS) return "JPEG XL: cannot set the colour encoding";
    return nullptr;
}

// EXIF as the "Exif" box holds it (the offset of the TIFF header first, here 0) and the XMP
// packet as "xml ", uncompressed so that readers without Brotli find them too.
const char* AddMetadataBoxes(JxlEncoder* encoder, const KvMetadata& metadata)
{
    const std::vector<uint8_t>& exif = metadata.Exif();
    const std::vector<uint8_t>& xmp = metadata.Xmp();
    if (!exif.empty()) {
        std::vector<uint8_t> box(4 + exif.size(), 0);
        std::memcpy(box.data() + 4, exif.data(), exif.size());
        if (JxlEncoderAddBox(encoder, "Exif", box.data(), box.size(), JXL_FALSE) != JXL_ENC_SUCCESS)
            return "JPEG XL: cannot add the EXIF box";
    }
    if (!xmp.empty() && JxlEncoderAddBox(encoder, "xml ", xmp.data(), xmp.size(), JXL_FALSE) != JXL_ENC_SUCCESS)
        return "JPEG XL: cannot add the XMP box";
    JxlEncoderCloseBoxes(encoder);
    return nullptr;
}

// The contents of the box the decoder stands at, the buffer doubled whenever the library asks
// for more room, up to the metadata limit.
struct BoxBuffer {
    std::vector<uint8_t> bytes;

    bool Start(JxlDecoder* decoder)
    {
        bytes.assign(1 << 12, 0);
        return JxlDecoderSetBoxBuffer(decoder, bytes.data(), bytes.size()) == JXL_DEC_SUCCESS;
    }
    // False when the box is too large to keep or the library refuses the buffer.
    bool Grow(JxlDecoder* decoder)
    {
        const size_t filled = bytes.size() - JxlDecoderReleaseBoxBuffer(decoder);
        if (bytes.size() * 2 > limits::kMetadataBytes) return false;
        bytes.resize(bytes.size() * 2);
        return JxlDecoderSetBoxBuffer(decoder, bytes.data() + filled, bytes.size() - filled) == JXL_DEC_SUCCESS;
    }
    void Finish(JxlDecoder* decoder) { bytes.resize(bytes.size() - JxlDecoderReleaseBoxBuffer(decoder)); }
};

// Whether the JPEG's frame is one JPEG XL takes over: Huffman-coded (baseline, extended or
// progressive), 8-bit, grey or three components, with its ICC profile (if any) in numbered
// segments in order before the frame. Asked first, because libjxl reports such refusals on the
// standard error stream. Bytes between segments are skipped, as JPEG readers do.
bool JpegFrameFits(std::span<const uint8_t> jpeg)
{
    if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return false;
    static const uint8_t kIccMark[12] = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0};
    bool frameFits = false, frameSeen = false;
    uint32_t iccSegments = 0;
    size_t at = 2;
    for (;;) {
        while (at < jpeg.size() && !(jpeg[at] == 0xFF && at + 1 < jpeg.size() && jpeg[at + 1] != 0xFF && jpeg[at + 1] != 0))
            ++at;
        if (jpeg.size() - at < 4) return false;
        const uint8_t marker = jpeg[at + 1];
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            at += 2;
            continue;
        }
        if (marker == 0xDA) return frameFits;
        if (marker == 0xD9) return false;
        const size_t length = LoadBE16(jpeg.data() + at + 2);
        if (length < 2 || length > jpeg.size() - at - 2) return false;
        const HeaderFields segment(jpeg.subspan(at + 4, length - 2));
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
            if (frameSeen) return false;
            frameSeen = true;
            const uint8_t components = segment.U8(5);
            frameFits = marker <= 0xC2 && segment.Size() >= 6 && segment.U8(0) == 8 && (components == 1 || components == 3);
        } else if (marker == 0xE2 && segment.Size() >= 14 && std::memcmp(jpeg.data() + at + 4, kIccMark, 12) == 0) {
            if (frameSeen || segment.U8(12) != ++iccSegments || segment.U8(13) < iccSegments) return false;
        }
        at += 2 + length;
    }
}

// The plain box of type around contents, as ISO media writes it.
void AppendBox(std::vector<uint8_t>& file, const char* type, const std::vector<uint8_t>& contents)
{
    const uint64_t size = 8 + contents.size();
    const bool large = size > 0xFFFFFFFFu;
    const uint64_t stated = large ? size + 8 : size;
    const uint8_t head[4] = {uint8_t(large ? 0 : stated >> 24), uint8_t(large ? 0 : stated >> 16),
                             uint8_t(large ? 0 : stated >> 8), uint8_t(large ? 1 : stated)};
    file.insert(file.end(), head, head + 4);
    file.insert(file.end(), type, type + 4);
    for (int shift = 56; large && shift >= 0; shift -= 8) file.push_back(static_cast<uint8_t>(stated >> shift));
    file.insert(file.end(), contents.begin(), contents.end());
}

// libjxl 0.7 Brotli-compresses the EXIF and XMP boxes of a recompressed JPEG ("brob"), which
// readers without Brotli do not see at all; the same contents in plain boxes serve the JPEG's
// reconstruction just as well. Other boxes are copied as they are. The file is ours, written a
// moment ago, but its boxes are still walked with every size checked.
const char* UncompressMetadataBoxes(std::vector<uint8_t>& file)
{
    // The decompressed contents of every brob box, in file order; empty for other kinds.
    std::vector<std::pair<std::string, std::vector<uint8_t>>> expanded;
    {
        MemoryBudget budget;
        const JxlMemoryManager manager = budget.Manager();
        DecoderPtr decoder(JxlDecoderCreate(&manager));
        if (!decoder || JxlDecoderSubscribeEvents(decoder.get(), JXL_DEC_BOX) != JXL_DEC_SUCCESS ||
            JxlDecoderSetDecompressBoxes(decoder.get(), JXL_TRUE) != JXL_DEC_SUCCESS ||
            JxlDecoderSetInput(decoder.get(), file.data(), file.size()) != JXL_DEC_SUCCESS)
            return "JPEG XL: decoder setup failed";
        JxlDecoderCloseInput(decoder.get());
        BoxBuffer box;
        bool filling = false;
        for (;;) {
            const JxlDecoderStatus status = JxlDecoderProcessInput(decoder.get());
            if (filling && status != JXL_DEC_BOX_NEED_MORE_OUTPUT) {
                box.Finish(decoder.get());
                expanded.back().second = std::move(box.bytes);
                filling = false;
            }
            if (status == JXL_DEC_BOX) {
                JxlBoxType raw, type;
                if (JxlDecoderGetBoxType(decoder.get(), raw, JXL_FALSE) != JXL_DEC_SUCCESS ||
                    JxlDecoderGetBoxType(decoder.get(), type, JXL_TRUE) != JXL_DEC_SUCCESS)
                    return "JPEG XL: corrupt box";
                if (std::memcmp(raw, "brob", 4) != 0) continue;
                expanded.emplace_back(std::string(type, 4), std::vector<uint8_t>());
                filling = (expanded.back().first == "Exif" || expanded.back().first == "xml ") && box.Start(decoder.get());
                if (!filling) expanded.back().first.clear();
                continue;
            }
            if (status == JXL_DEC_BOX_NEED_MORE_OUTPUT) {
                if (!filling || !box.Grow(decoder.get())) return "JPEG XL: metadata box too large";
                continue;
            }
            if (status == JXL_DEC_SUCCESS) break;
            return "JPEG XL: corrupt box";
        }
    }
    std::vector<uint8_t> rewritten;
    rewritten.reserve(file.size());
    size_t at = 0, brob = 0;
    while (at < file.size()) {
        const size_t remaining = file.size() - at;
        if (remaining < 8) return "JPEG XL: corrupt box";
        const uint8_t* head = file.data() + at;
        uint64_t size = uint64_t{head[0]} << 24 | uint64_t{head[1]} << 16 | uint64_t{head[2]} << 8 | head[3];
        if (size == 1) {
            if (remaining < 16) return "JPEG XL: corrupt box";
            size = 0;
            for (int i = 8; i < 16; ++i) size = size << 8 | head[i];
        } else if (size == 0) {
            size = remaining;
        }
        if (size < 8 || size > remaining) return "JPEG XL: corrupt box";
        const bool compressed = std::memcmp(head + 4, "brob", 4) == 0;
        if (compressed && brob >= expanded.size()) return "JPEG XL: corrupt box";
        if (compressed && !expanded[brob].first.empty()) AppendBox(rewritten, expanded[brob].first.c_str(), expanded[brob].second);
        else rewritten.insert(rewritten.end(), head, head + size);
        brob += compressed ? 1 : 0;
        at += static_cast<size_t>(size);
    }
    file = std::move(rewritten);
    return nullptr;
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
    BoxBuffer box;
    std::vector<uint8_t>* target = nullptr;  // the block the current box fills, if any
    const auto finishBox = [&] {
        if (!target) return;
        box.Finish(decoder.get());
        if (target == &metadata.exif) metadata.exif = ExifFromTiffHeader(box.bytes.data(), box.bytes.size());
        else *target = std::move(box.bytes);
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
            if (target && !box.Start(decoder.get())) target = nullptr;
            continue;
        }
        if (status == JXL_DEC_BOX_NEED_MORE_OUTPUT && target) {
            if (!box.Grow(decoder.get())) target = nullptr;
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
    if (const char* failure =
            decoding.Start(bytes, JXL_DEC_BASIC_INFO | JXL_DEC_COLOR_ENCODING | JXL_DEC_FRAME | JXL_DEC_FULL_IMAGE))
        return failure;
    JxlDecoder* decoder = decoding.decoder.get();
    if (JxlDecoderSetUnpremultiplyAlpha(decoder, JXL_TRUE) != JXL_DEC_SUCCESS ||
        JxlDecoderSetParallelRunner(decoder, RunOnCallingThread, this) != JXL_DEC_SUCCESS)
        return "JPEG XL: decoder setup failed";
    JxlHeader pictureHeader;
    if (const char* failure = ReadPictureHeader(decoding, pictureHeader)) return failure;
    const JxlBasicInfo& basic = pictureHeader.basic;
    if (headerOnly) {
        // Frames are known only once they are composed: the header step says so.
        const bool alpha = HasAlphaChannel(pictureHeader.layout);
        headerOnly->Describe(FORMAT_JXL, pictureHeader.width, pictureHeader.height,
                             static_cast<uint16_t>(ChannelsOf(pictureHeader.layout)),
                             static_cast<uint16_t>(std::max<uint32_t>(basic.bits_per_sample, alpha ? basic.alpha_bits : 0)),
                             false);
        headerOnly->alpha = alpha;
        headerOnly->frameCount = kFramesUnknown;
        return nullptr;
    }
    SetOptionFor(basic.uses_original_profile ? kLosslessOption : 0, FORMAT_JXL);
    std::vector<uint8_t> profile;
    if (const char* failure = ReadSamplesProfile(decoder, profile)) return failure;
    info.frameCount = 1;
    if (basic.have_animation) {
        if (const char* failure = CountFrames(bytes, info.frameCount)) return failure;
    }
    if (info.frameIndex < 0 || info.frameIndex >= info.frameCount) return "JPEG XL frame index out of range";
    if (info.frameIndex > 0) JxlDecoderSkipFrames(decoder, static_cast<size_t>(info.frameIndex));
    if (const char* failure = DecodePixels(*this, decoder, pictureHeader)) return failure;

    if (!profile.empty()) SetMetadataBlob(KvMetadata::kIcc, profile.data(), profile.size());
    EmbeddedMetadata boxes;
    if (IsContainer(bytes) && ReadMetadata(bytes.data(), bytes.size(), boxes)) {
        if (!boxes.exif.empty()) StoreExifBlock(*this, boxes.exif);
        if (!boxes.xmp.empty()) StoreXmpPacket(*this, boxes.xmp);
    }
    // The code stream's orientation governs, and the library has applied it: an EXIF
    // orientation is then what the picture already shows, and the batch must not turn it again.
    const uint16_t stated = basic.orientation > JXL_ORIENT_IDENTITY ? static_cast<uint16_t>(basic.orientation)
                                                                    : Metadata().orientation;
    if (stated > 1) SetOrientation(stated, true);
    return nullptr;
}

bool KvImageJXL::Encode(KvFile* stream)
{
    if (EncodeBlocked(stream, true)) return false;
    return RunCodecStep(*this, kAllocationText, [&] { return EncodeFile(stream); });
}

const char* KvImageJXL::EncodeFile(KvFile* stream)
{
    // The encoder works in groups of 256 x 256 pixels and keeps several float planes of them:
    // a long, thin picture costs the area of its padded groups, not its own.
    const uint64_t area = uint64_t{Width()} * Height();
    const uint64_t paddedArea = ((uint64_t{Width()} + 255) / 256 * 256) * ((uint64_t{Height()} + 255) / 256 * 256);
    if (paddedArea > 4 * area + (uint64_t{1} << 20)) return "JPEG XL: picture too long and thin for the encoder's memory";
    EncoderSamples samples;
    if (const char* failure = CollectSamples(*this, samples)) return failure;
    const bool lossless = (OptionFor(FORMAT_JXL) & kLosslessOption) != 0;
    const KvMetadata& metadata = Metadata();
    const bool boxes = !metadata.Exif().empty() || !metadata.Xmp().empty();

    std::unique_ptr<JxlEncoder, EncoderDeleter> encoder(JxlEncoderCreate(nullptr));
    if (!encoder) return kAllocationText;
    if (boxes && (JxlEncoderUseContainer(encoder.get(), JXL_TRUE) != JXL_ENC_SUCCESS ||
                  JxlEncoderUseBoxes(encoder.get()) != JXL_ENC_SUCCESS))
        return "JPEG XL: cannot write the container";
    JxlBasicInfo basic;
    JxlEncoderInitBasicInfo(&basic);
    basic.xsize = samples.width;
    basic.ysize = samples.height;
    basic.bits_per_sample = samples.bits;
    basic.exponent_bits_per_sample = 0;
    basic.num_color_channels = samples.Grey() ? 1 : 3;
    basic.num_extra_channels = samples.Alpha() ? 1 : 0;
    basic.alpha_bits = samples.Alpha() ? samples.bits : 0;
    basic.uses_original_profile = lossless ? JXL_TRUE : JXL_FALSE;
    // Pixels kept as stored (the orientation left to viewers) are turned by every reader
    // through the code stream's orientation; an EXIF orientation alone is ignored there.
    if (!metadata.orientationApplied && metadata.orientation >= 2 && metadata.orientation <= 8)
        basic.orientation = static_cast<JxlOrientation>(metadata.orientation);
    if (JxlEncoderSetBasicInfo(encoder.get(), &basic) != JXL_ENC_SUCCESS)
        return "JPEG XL cannot hold a picture of this size";
    if (samples.Alpha()) {
        JxlExtraChannelInfo channel;
        JxlEncoderInitExtraChannelInfo(JXL_CHANNEL_ALPHA, &channel);
        channel.bits_per_sample = samples.bits;
        if (JxlEncoderSetExtraChannelInfo(encoder.get(), 0, &channel) != JXL_ENC_SUCCESS)
            return "JPEG XL: cannot describe the alpha channel";
    }
    if (const char* failure = SetColour(encoder.get(), *this, samples.Grey())) return failure;
    if (boxes) {
        if (const char* failure = AddMetadataBoxes(encoder.get(), metadata)) return failure;
    }
    JxlEncoderFrameSettings* settings = JxlEncoderFrameSettingsCreate(encoder.get(), nullptr);
    if (!settings) return kAllocationText;
    const JxlEncoderStatus set = lossless ? JxlEncoderSetFrameLossless(settings, JXL_TRUE)
                                          : JxlEncoderSetFrameDistance(settings, DistanceForQuality(info.quality));
    if (set != JXL_ENC_SUCCESS) return "JPEG XL: invalid settings";
    const JxlPixelFormat format{samples.channels, samples.deep ? JXL_TYPE_UINT16 : JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
    if (JxlEncoderAddImageFrame(settings, &format, samples.data, samples.size) != JXL_ENC_SUCCESS)
        return JxlEncoderGetError(encoder.get()) == JXL_ENC_ERR_OOM ? kAllocationText : "JPEG XL: the encoder refused the picture";
    JxlEncoderCloseInput(encoder.get());
    samples = EncoderSamples{};

    std::vector<uint8_t> output;
    if (const char* failure = DrainEncoder(encoder.get(), output)) return failure;
    if (!WriteWhole(stream, output.data(), output.size())) return "JPEG XL: cannot write the file";
    return nullptr;
}

const char* KvImageJXL::RecompressJpeg(std::span<const uint8_t> jpeg, std::vector<uint8_t>& jxl)
{
    if (!JpegFrameFits(jpeg)) return "JPEG XL cannot recompress this JPEG file";
    MemoryBudget budget;
    const JxlMemoryManager manager = budget.Manager();
    std::unique_ptr<JxlEncoder, EncoderDeleter> encoder(JxlEncoderCreate(&manager));
    if (!encoder) return kAllocationText;
    // The container holds the jbrd box (the JPEG's markers and the layout of its entropy-coded
    // data) and the EXIF and XMP boxes the library takes from the JPEG's own segments.
    if (JxlEncoderUseContainer(encoder.get(), JXL_TRUE) != JXL_ENC_SUCCESS ||
        JxlEncoderStoreJPEGMetadata(encoder.get(), JXL_TRUE) != JXL_ENC_SUCCESS)
        return "JPEG XL: cannot keep the JPEG's reconstruction data";
    JxlEncoderFrameSettings* settings = JxlEncoderFrameSettingsCreate(encoder.get(), nullptr);
    if (!settings) return kAllocationText;
    // Refused for what JPEG XL cannot carry over: arithmetic coding, more than three
    // components, 12-bit samples, damaged entropy-coded data.
    if (JxlEncoderAddJPEGFrame(settings, jpeg.data(), jpeg.size()) != JXL_ENC_SUCCESS)
        return JxlEncoderGetError(encoder.get()) == JXL_ENC_ERR_OOM ? kAllocationText
                                                                    : "JPEG XL cannot recompress this JPEG file";
    JxlEncoderCloseInput(encoder.get());
    if (const char* failure = DrainEncoder(encoder.get(), jxl)) return failure;
    return UncompressMetadataBoxes(jxl);
}

const char* KvImageJXL::ReconstructJpeg(std::span<const uint8_t> file, std::vector<uint8_t>& jpeg)
{
    if (!IsJxl(file.data(), file.size())) return "Not a JPEG XL file";
    MemoryBudget budget;
    const JxlMemoryManager manager = budget.Manager();
    DecoderPtr decoder(JxlDecoderCreate(&manager));
    if (!decoder) return kAllocationText;
    if (JxlDecoderSubscribeEvents(decoder.get(), JXL_DEC_JPEG_RECONSTRUCTION | JXL_DEC_FULL_IMAGE) != JXL_DEC_SUCCESS ||
        JxlDecoderSetInput(decoder.get(), file.data(), file.size()) != JXL_DEC_SUCCESS)
        return "JPEG XL: decoder setup failed";
    JxlDecoderCloseInput(decoder.get());
    constexpr const char* kNoJpeg = "JPEG XL file holds no JPEG to reconstruct";
    bool reconstructing = false;
    size_t written = 0;
    for (;;) {
        const JxlDecoderStatus status = JxlDecoderProcessInput(decoder.get());
        if (status == JXL_DEC_JPEG_RECONSTRUCTION || status == JXL_DEC_JPEG_NEED_MORE_OUTPUT) {
            if (status == JXL_DEC_JPEG_NEED_MORE_OUTPUT) {
                written = jpeg.size() - JxlDecoderReleaseJPEGBuffer(decoder.get());
                if (jpeg.size() * 2 > limits::EncodedBytes()) return "JPEG XL: reconstructed JPEG too large";
            }
            reconstructing = true;
            jpeg.resize(std::max<size_t>(jpeg.size() * 2, std::max<size_t>(file.size() * 2, 1 << 16)));
            if (JxlDecoderSetJPEGBuffer(decoder.get(), jpeg.data() + written, jpeg.size() - written) != JXL_DEC_SUCCESS)
                return "JPEG XL: decoder setup failed";
            continue;
        }
        // The JPEG is whole only at the end: its EXIF and XMP may come in boxes after the
        // code stream.
        if (status == JXL_DEC_FULL_IMAGE && reconstructing) continue;
        if (status == JXL_DEC_SUCCESS && reconstructing) {
            jpeg.resize(jpeg.size() - JxlDecoderReleaseJPEGBuffer(decoder.get()));
            return jpeg.empty() ? kNoJpeg : nullptr;
        }
        // Without reconstruction data the decoder asks for a buffer of pixels instead.
        if (status == JXL_DEC_NEED_IMAGE_OUT_BUFFER || status == JXL_DEC_FULL_IMAGE || status == JXL_DEC_SUCCESS)
            return kNoJpeg;
        return status == JXL_DEC_NEED_MORE_INPUT ? "JPEG XL: premature end of data" : "JPEG XL: corrupt reconstruction data";
    }
}
