// Camera raw files (NEF, CR2, DNG, ARW, RAF, ORF and the rest LibRaw knows) through LibRaw.
// The library identifies the camera, unpacks and demosaics the sensor data and builds the
// 8-bit sRGB picture with its gamma curve; this codec fixes the settings, keeps the library
// within our memory budgets, and moves the finished rows into a 24-bit image turned upright.
// Refuses what is not sensor data even where the library would take it (plain JPEG and TIFF
// pictures). A caller that keeps deep samples gets the library's 16-bit output as a deep
// picture. Writes linear DNG files (DngWriter.h).
#include "codecs/library/KvImageRAW.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "codecs/common/ByteReader.h"
#include "codecs/common/CodecBoundary.h"
#include "codecs/common/TiffFields.h"
#include "codecs/library/DngWriter.h"
#include "codecs/library/RawAdaptor.h"
#include "image/CheckedSize.h"
#include "image/KvFile.h"
#include "image/Limits.h"

namespace {

constexpr const char* kNotRaw = "KvImageRAW: not a raw image";
constexpr const char* kNoDecoder = "KvImageRAW: missing raw decoder";
constexpr const char* kTooLarge = "KvImageRAW: image too large";
// Our own buffers are named like the library's steps.
constexpr const char* kOwnOutOfMemory = "KvImageRAW: Out of memory in KvImageRAW";

// Stores why the library gave up: its out-of-memory message (already in the last error), else
// its warning about the damaged data it stopped at (a file ending inside the sensor data),
// else its text for the error code, with our name in front. The empty text keeps it.
const char* LibraryFailure(int status, const RawDiagnostics& diagnostics)
{
    if (diagnostics.outOfMemoryReported) return "";
    if (diagnostics.dataMessage[0] != 0) {
        diagnostics.image->SetLastError(diagnostics.dataMessage);
        return "";
    }
    char text[256];
    std::snprintf(text, sizeof text, "%s: %s", kRawDecoderName, LibRaw::strerror(status));
    diagnostics.image->SetLastError(text);
    return "";
}

bool ReadAt(RawStream& input, int64_t offset, uint8_t* buffer, size_t size)
{
    return input.seek(offset, SEEK_SET) == 0 && input.read(buffer, 1, size) == static_cast<int>(size);
}

// The library reads the camera's name from the EXIF block of any JPEG and may then take the
// file for that camera's sensor dump; a JPEG stream is a finished picture, whatever made it.
bool IsJpegPicture(RawStream& input)
{
    uint8_t head[3];
    return ReadAt(input, 0, head, sizeof head) && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF;
}

bool IsClassicTiff(RawStream& input)
{
    uint8_t head[4];
    if (!ReadAt(input, 0, head, sizeof head)) return false;
    return (head[0] == 'I' && head[1] == 'I' && head[2] == 42 && head[3] == 0) ||
           (head[0] == 'M' && head[1] == 'M' && head[2] == 0 && head[3] == 42);
}

// The library named a camera but found no way to read its data. A DNG is sensor data by
// definition, and so is a maker's own container; a JPEG or a classic TIFF that merely names a
// camera (every camera JPEG does) is an ordinary picture.
bool HasCameraWithoutDecoder(LibRaw& raw, RawStream& input)
{
    const libraw_iparams_t& camera = raw.imgdata.idata;
    if (camera.dng_version != 0) return true;
    if (camera.make[0] == 0 || raw.imgdata.sizes.raw_width == 0) return false;
    return !IsJpegPicture(input) && !IsClassicTiff(input);
}

// A plain TIFF's image directory: the photometric interpretation of the directory whose data
// starts where the library's raw data does. Sensor data is marked as a colour filter array or
// linear raw, or (older cameras) carries no interpretation at all; a TIFF directory that
// describes an ordinary picture (grey, RGB, palette, CMYK, YCbCr, L*a*b*) is that picture,
// even when a camera name in it makes the library take it for raw.
class TiffDirectoryWalk {
public:
    explicit TiffDirectoryWalk(RawStream& input) : input(input) {}

    // True when the file is a classic TIFF (not DNG, which the library checks) whose
    // directory holding dataOffset declares an ordinary picture.
    bool HoldsPlainPicture(int64_t dataOffset)
    {
        uint8_t head[8];
        if (!ReadAt(input, 0, head, sizeof head)) return false;
        const std::optional<TiffByteOrder> mark = TiffByteOrder::FromMark(head);
        if (!mark || mark->U16(head + 2) != kTiffVersion) return false;
        order = *mark;
        target = dataOffset;
        Walk(order.U32(head + 4), 0);
        return found && IsPictureInterpretation(photometric);
    }

private:
    static constexpr uint16_t kNoInterpretation = 0xFFFF;

    static bool IsPictureInterpretation(uint32_t value) { return value <= 10; }

    // The first value of an entry: inline when it fits in four bytes, else at its offset.
    bool FirstValue(const TiffEntry& entry, uint32_t& value)
    {
        if (entry.count == 0 || (entry.type != 3 && entry.type != 4)) return false;
        const size_t size = TiffTypeBytes(entry.type);
        uint8_t buffer[4];
        if (static_cast<uint64_t>(entry.count) * size <= 4) {
            std::memcpy(buffer, entry.field, 4);
        } else if (!ReadAt(input, order.U32(entry.field), buffer, size)) {
            return false;
        }
        value = size == 2 ? order.U16(buffer) : order.U32(buffer);
        return true;
    }

    void Walk(uint32_t offset, int depth)
    {
        while (offset != 0 && !found && visited < limits::kRawTiffDirectories && depth <= limits::kRawTiffDepth) {
            ++visited;
            uint8_t countBytes[2];
            if (!ReadAt(input, offset, countBytes, 2)) return;
            const uint16_t count = order.U16(countBytes);
            uint16_t interpretation = kNoInterpretation;
            bool holdsData = false;
            uint32_t children[8];
            int childCount = 0;
            for (uint16_t i = 0; i < count; ++i) {
                uint8_t bytes[kTiffEntryBytes];
                if (!ReadAt(input, static_cast<int64_t>(offset) + 2 + kTiffEntryBytes * i, bytes, sizeof bytes)) return;
                const TiffEntry entry = TiffEntry::At(bytes, order);
                const uint16_t tag = entry.tag;
                uint32_t value = 0;
                if (tag == 262 && FirstValue(entry, value)) interpretation = static_cast<uint16_t>(value);
                if ((tag == 273 || tag == 324) && FirstValue(entry, value) && value == target) holdsData = true;
                if (tag == 330) childCount = SubDirectories(entry, children);
            }
            if (holdsData) {
                found = true;
                photometric = interpretation;
                return;
            }
            for (int i = 0; i < childCount && !found; ++i) Walk(children[i], depth + 1);
            uint8_t next[4];
            if (!ReadAt(input, static_cast<int64_t>(offset) + 2 + kTiffEntryBytes * count, next, 4)) return;
            offset = order.U32(next);
        }
    }

    int SubDirectories(const TiffEntry& entry, uint32_t (&children)[8])
    {
        if (entry.count == 0 || (entry.type != 4 && entry.type != 13)) return 0;
        if (entry.count == 1) {
            children[0] = order.U32(entry.field);
            return 1;
        }
        const int kept = entry.count < 8 ? static_cast<int>(entry.count) : 8;
        uint8_t buffer[32];
        if (!ReadAt(input, order.U32(entry.field), buffer, 4 * static_cast<size_t>(kept))) return 0;
        for (int i = 0; i < kept; ++i) children[i] = order.U32(buffer + 4 * i);
        return kept;
    }

    RawStream& input;
    TiffByteOrder order;
    int64_t target = 0;
    int visited = 0;
    bool found = false;
    uint16_t photometric = kNoInterpretation;
};

bool IsPlainPicture(LibRaw& raw, RawStream& input)
{
    if (IsJpegPicture(input)) return true;
    if (raw.imgdata.idata.dng_version != 0) return false;
    return TiffDirectoryWalk(input).HoldsPlainPicture(raw.get_internal_data_pointer()->unpacker_data.data_offset);
}

// Kodak's YCbCr raw data comes in 2x2 blocks: a picture of odd size is decoded one row or
// column larger.
void RoundUpKodakYCbCr(LibRaw& raw)
{
    libraw_decoder_info_t decoder{};
    if (raw.get_decoder_info(&decoder) != LIBRAW_SUCCESS || decoder.decoder_name == nullptr) return;
    if (std::strcmp(decoder.decoder_name, "kodak_ycbcr_load_raw()") != 0) return;
    libraw_image_sizes_t& sizes = raw.imgdata.sizes;
    sizes.width = static_cast<ushort>(sizes.width + (sizes.width & 1));
    sizes.height = static_cast<ushort>(sizes.height + (sizes.height & 1));
}

}  // namespace

// Camera files have no one signature: TIFF-based ones look like TIFF, others like nothing.
bool KvImageRAW::HasSignature(const uint8_t*, uint32_t)
{
    return true;
}

bool KvImageRAW::ReadHeader(KvFile* stream, CodecHeader& found)
{
    return headerOnly.Run(found, [&] { return Decode(stream); });
}

bool KvImageRAW::Decode(KvFile* stream)
{
    if (stream == nullptr) return false;
    return RunCodecStep(*this, kOwnOutOfMemory, [&] { return DecodeImage(stream); });
}

bool KvImageRAW::Encode(KvFile* stream)
{
    // Deep pictures are written with their 16-bit samples.
    if (!IsDeep() && EncodeBlocked(stream)) return false;
    if (stream == nullptr) {
        SetLastError("null file handler");
        return false;
    }
    return RunCodecStep(*this, "Error saving DNG file", [&] { return WriteLinearDng(*this, stream); });
}

const char* KvImageRAW::DecodeImage(KvFile* stream)
{
    // Declared first so it outlives the decoder state that points at it.
    RawStream input(stream);
    RawDiagnostics diagnostics{this};
    RawProcessor raw = MakeRawProcessor(diagnostics);
    if (!raw) return kOwnOutOfMemory;
    raw->imgdata.params.user_qual = static_cast<int>(OptionFor(FORMAT_RAW) & 3);
    raw->imgdata.params.max_raw_memory_mb = limits::RawLibraryMegabytes();
    // The library's 16-bit output passes through the same gamma table as its 8-bit output,
    // whose bytes are the table's high bytes: the 8-bit view of the deep picture is the picture
    // the 8-bit decode gives.
    if (info.keepDeepSamples) raw->imgdata.params.output_bps = 16;

    const int opened = raw->open_datastream(&input);
    if (opened == LIBRAW_UNSUFFICIENT_MEMORY || opened == LIBRAW_TOO_BIG) {
        return LibraryFailure(opened, diagnostics);
    }
    if (opened == LIBRAW_FILE_UNSUPPORTED && HasCameraWithoutDecoder(*raw, input)) return kNoDecoder;
    // Anything else the library could not identify, a file ending inside its header included.
    if (opened != LIBRAW_SUCCESS) return kNotRaw;
    if (IsPlainPicture(*raw, input)) return kNotRaw;
    RoundUpKodakYCbCr(*raw);

    const libraw_image_sizes_t& sizes = raw->imgdata.sizes;
    if (headerOnly) {
        // The picture a decode gives: the visible area, turned by the recorded orientation.
        int width = 0, height = 0, colors = 0, bits = 0;
        raw->get_mem_image_format(&width, &height, &colors, &bits);
        CodecHeader& found = *headerOnly;
        found.format = FORMAT_RAW;
        found.width = static_cast<uint32_t>(std::max(width, 0));
        found.height = static_cast<uint32_t>(std::max(height, 0));
        found.samplesPerPixel = static_cast<uint16_t>(raw->imgdata.idata.colors);
        found.bitsPerSample = 16;
        found.probeText = "output dimensions returned";
        static_cast<void>(sizes);
        return nullptr;
    }
    if (const char* refusal = CheckBudgets(*raw)) return refusal;
    input.Watch(this, raw.get());

    const int unpacked = raw->unpack();
    if (unpacked == LIBRAW_CANCELLED_BY_CALLBACK) return "Cancelled";
    if (unpacked != LIBRAW_SUCCESS) return LibraryFailure(unpacked, diagnostics);
    const int processed = raw->dcraw_process();
    if (processed == LIBRAW_CANCELLED_BY_CALLBACK) return "Cancelled";
    if (processed != LIBRAW_SUCCESS) return LibraryFailure(processed, diagnostics);
    if (Interrupt() != 0) return "Cancelled";
    return MoveRows(*raw, diagnostics);
}

// Before the library allocates anything large: the unpacked sensor data (one 16-bit sample a
// photosite for a colour filter array, four otherwise) and the working picture (four 16-bit
// channels a pixel) within the library budget, the picture itself within the image cap. The
// working picture grows after demosaicing where the file says so: Fuji's diagonal sensors are
// turned into a larger square, and non-square pixels (a DNG's default scale, up to tenfold)
// are stretched to square ones.
const char* KvImageRAW::CheckBudgets(LibRaw& raw) const
{
    const libraw_image_sizes_t& sizes = raw.imgdata.sizes;
    const libraw_iparams_t& camera = raw.imgdata.idata;
    if (sizes.width == 0 || sizes.height == 0 || sizes.raw_width == 0 || sizes.raw_height == 0) return kNotRaw;
    const uint64_t sampleBytes = camera.filters != 0 || camera.colors == 1 ? 2 : 8;
    const uint64_t rawBytes = uint64_t{sizes.raw_width} * sizes.raw_height * sampleBytes;
    double pixels = double(sizes.width) * double(sizes.height);
    if (raw.is_fuji_rotated()) {
        const double side = double(sizes.width) + double(sizes.height);
        pixels = std::max(pixels, side * side / 2);
    }
    const double aspect = sizes.pixel_aspect;
    if (!(aspect > 0)) return kTooLarge;
    pixels = aspect < 1 ? pixels / aspect : pixels * aspect;
    if (rawBytes > limits::RawWorkingBytes() || pixels * 8 > double(limits::RawWorkingBytes())) return kTooLarge;
    if (pixels > double(limits::Pixels()) || pixels * 3 > double(limits::ImageBytes())) return kTooLarge;
    return nullptr;
}

// The library writes the finished rows top first, turned by the recorded orientation and
// through its gamma table with automatic brightness; our rows are bottom-up, so it starts at
// the last row and steps backwards.
const char* KvImageRAW::MoveRows(LibRaw& raw, const RawDiagnostics& diagnostics)
{
    int width = 0, height = 0, colors = 0, bits = 0;
    raw.get_mem_image_format(&width, &height, &colors, &bits);
    if (width <= 0 || height <= 0 || (bits != 8 && bits != 16) || (colors != 1 && colors != 3)) return kNotRaw;
    const uint64_t pixels = uint64_t(width) * uint64_t(height);
    if (pixels > limits::Pixels()) return kTooLarge;
    if (bits == 16) return MoveDeepRows(raw, diagnostics, width, height, colors);
    if (!Create(static_cast<uint32_t>(width), static_cast<uint32_t>(height), 24, FORMAT_RAW)) return "";

    const auto stride = static_cast<int>(RowStride());
    const int copied = raw.copy_mem_image(RowPointer(Height() - 1), -stride, 1);
    if (copied != LIBRAW_SUCCESS) return LibraryFailure(copied, diagnostics);
    const size_t used = size_t(width) * 3;
    for (uint32_t row = 0; row < Height(); ++row) {
        uint8_t* pixelsOfRow = RowPointer(row);
        // One grey byte a pixel at the start of the row: widened in place from the right.
        if (colors == 1) {
            for (size_t x = size_t(width); x-- > 0;) {
                const uint8_t grey = pixelsOfRow[x];
                pixelsOfRow[3 * x] = pixelsOfRow[3 * x + 1] = pixelsOfRow[3 * x + 2] = grey;
            }
        }
        std::memset(pixelsOfRow + used, 0, RowStride() - used);
    }
    return nullptr;
}

// 16-bit rows, top first as a deep picture holds them: red, green, blue, or one grey sample a
// pixel widened to three (the 8-bit decode gives a grey camera's picture as 24-bit grey).
const char* KvImageRAW::MoveDeepRows(LibRaw& raw, const RawDiagnostics& diagnostics, int width, int height, int colors)
{
    if (!CreateDeep(static_cast<uint32_t>(width), static_cast<uint32_t>(height), 3, FORMAT_RAW)) return "";
    const int stride = width * 3 * 2;
    const int copied = raw.copy_mem_image(DeepSamples(), stride, 0);
    if (copied != LIBRAW_SUCCESS) return LibraryFailure(copied, diagnostics);
    if (colors == 1) {
        for (uint32_t row = 0; row < Height(); ++row) {
            uint16_t* samples = DeepRow(row);
            for (size_t x = size_t(width); x-- > 0;) samples[3 * x] = samples[3 * x + 1] = samples[3 * x + 2] = samples[x];
        }
    }
    return nullptr;
}
