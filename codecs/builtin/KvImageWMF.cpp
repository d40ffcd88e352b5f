// WMF and EMF: metafiles are lists of drawing commands, not pixels. Placeable Windows
// metafiles (a 22-byte header with a box and its units per inch, then the 16-bit records) and
// enhanced metafiles (a header record with the bounds in reference-device pixels) are read;
// a bare Windows metafile without the placeable header gives no size and is refused. The
// raster size comes from the header alone, at most 4000 pixels a side; the picture is drawn
// onto white by our own player (codecs/metafile) and the result is 24-bit. Pictures are
// written as a placeable metafile holding one bitmap record (codecs/builtin/WmfWriter.cpp).
#include "codecs/builtin/KvImageWMF.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "codecs/builtin/WmfWriter.h"
#include "codecs/common/ByteReader.h"
#include "codecs/common/CodecBoundary.h"
#include "codecs/metafile/MetafilePlayer.h"
#include "image/KvFile.h"
#include "image/Limits.h"

namespace {

constexpr uint32_t kPlaceableKey = 0x9AC6CDD7;
constexpr size_t kPlaceableBytes = 22;
constexpr size_t kMetafileHeaderBytes = 18;
constexpr size_t kEnhancedHeaderBytes = 100;
constexpr uint32_t kEnhancedSignature = 0x464D4520;  // " EMF"
// The smallest header record an enhanced metafile can have (up to the palette fields).
constexpr uint32_t kEnhancedHeaderRecordMin = 88;

// Signed division truncating toward zero, as the arithmetic the sizes are defined with.
int64_t TruncatingDivide(int64_t a, int64_t b) { return a / b; }

}  // namespace

PlaceableHeader KvImageWMF::ParsePlaceableHeader(const uint8_t* bytes)
{
    PlaceableHeader header;
    header.key = LoadLE32(bytes);
    header.handle = LoadLE16(bytes + 4);
    header.left = static_cast<int16_t>(LoadLE16(bytes + 6));
    header.top = static_cast<int16_t>(LoadLE16(bytes + 8));
    header.right = static_cast<int16_t>(LoadLE16(bytes + 10));
    header.bottom = static_cast<int16_t>(LoadLE16(bytes + 12));
    header.unitsPerInch = LoadLE16(bytes + 14);
    header.reserved = LoadLE32(bytes + 16);
    header.checksum = LoadLE16(bytes + 20);
    return header;
}

bool KvImageWMF::CheckPlaceableHeader(const PlaceableHeader& header)
{
    if (header.key != kPlaceableKey) return false;
    if (header.unitsPerInch < 1 || header.unitsPerInch > 2540) return false;
    const uint16_t words[10] = {
        static_cast<uint16_t>(header.key),          static_cast<uint16_t>(header.key >> 16),
        header.handle,
        static_cast<uint16_t>(header.left),         static_cast<uint16_t>(header.top),
        static_cast<uint16_t>(header.right),        static_cast<uint16_t>(header.bottom),
        header.unitsPerInch,
        static_cast<uint16_t>(header.reserved),     static_cast<uint16_t>(header.reserved >> 16),
    };
    uint16_t sum = 0;
    for (uint16_t word : words) sum ^= word;
    return sum == header.checksum;
}

void KvImageWMF::ClampRasterSize(int32_t& width, int32_t& height)
{
    if (width > kMaxRasterSide) {
        height = static_cast<int32_t>(TruncatingDivide(int64_t{height} * kMaxRasterSide, width));
        width = kMaxRasterSide;
    }
    if (height > kMaxRasterSide) {
        width = static_cast<int32_t>(TruncatingDivide(int64_t{width} * kMaxRasterSide, height));
        height = kMaxRasterSide;
    }
}

int32_t KvImageWMF::PlaceableExtent(int32_t low, int32_t high, int32_t unitsPerInch)
{
    const int64_t units = int64_t{high} - low;
    return static_cast<int32_t>(TruncatingDivide(units * kScreenDpi + unitsPerInch / 2, unitsPerInch));
}

bool KvImageWMF::ReadPlaceableMetafile(KvFile* stream, int32_t start, std::vector<uint8_t>& records,
                                       PlaceableHeader& placeable)
{
    uint8_t head[kPlaceableBytes + kMetafileHeaderBytes];
    if (stream->Read(head, 1, sizeof head) != sizeof head) return false;
    placeable = ParsePlaceableHeader(head);
    if (!CheckPlaceableHeader(placeable)) return false;
    const HeaderFields metafileHeader({head + kPlaceableBytes, kMetafileHeaderBytes});
    const uint16_t type = metafileHeader.U16(0);
    if (type != 1 && type != 2) return false;
    const uint64_t claimed = 2ull * metafileHeader.U32(6);
    const int64_t recordsStart = int64_t{start} + static_cast<int64_t>(kPlaceableBytes);
    const int64_t streamSize = stream->Size();
    if (streamSize < recordsStart || claimed < kMetafileHeaderBytes) return false;
    // Writers often count the placeable header in the size as well, so the records would end
    // past the file, and files cut short claim what they lost; the records are what the stream
    // holds, up to the size claimed. Playing stops at the end record, or notes a record cut off.
    const uint64_t bytes = std::min<uint64_t>(claimed, static_cast<uint64_t>(streamSize - recordsStart));
    if (bytes < kMetafileHeaderBytes || bytes > limits::MetafileBytes()) return false;
    // The records begin with the metafile header itself, right after the placeable header of
    // this stream (which may start inside a larger file).
    if (!stream->Seek(start + static_cast<int32_t>(kPlaceableBytes), 0)) return false;
    records.resize(bytes);
    return stream->Read(records.data(), 1, bytes) == bytes;
}

bool KvImageWMF::ReadEnhancedMetafile(KvFile* stream, int32_t start, std::vector<uint8_t>& records,
                                      EnhancedHeader& header)
{
    uint8_t head[kEnhancedHeaderBytes];
    if (stream->Read(head, 1, sizeof head) != sizeof head) return false;
    const HeaderFields fields({head, sizeof head});
    if (fields.U32(0) != 1 || fields.U32(40) != kEnhancedSignature) return false;
    const uint32_t headerRecordBytes = fields.U32(4);
    for (int side = 0; side < 4; ++side) {
        header.bounds[side] = static_cast<int32_t>(fields.U32(8 + 4 * side));
        header.frame[side] = static_cast<int32_t>(fields.U32(24 + 4 * side));
    }
    header.deviceSize[0] = static_cast<int32_t>(fields.U32(72));
    header.deviceSize[1] = static_cast<int32_t>(fields.U32(76));
    header.deviceMillimeters[0] = static_cast<int32_t>(fields.U32(80));
    header.deviceMillimeters[1] = static_cast<int32_t>(fields.U32(84));

    const int32_t streamSize = stream->Size();
    if (streamSize <= start) return false;
    const uint64_t bytes = static_cast<uint64_t>(streamSize - start);
    if (headerRecordBytes < kEnhancedHeaderRecordMin || headerRecordBytes > bytes) return false;
    if (bytes > limits::MetafileBytes()) return false;
    if (!stream->Seek(start, 0)) return false;
    records.resize(bytes);
    return stream->Read(records.data(), 1, bytes) == bytes;
}

bool KvImageWMF::Decode(KvFile* stream, int32_t forcedWidth, int32_t forcedHeight)
{
    if (!stream) {
        SetLastError("null file handler");
        return false;
    }
    return RunCodecStep(*this, "WMF Create failed",
                        [&] { return DecodeImage(stream, forcedWidth, forcedHeight); });
}

const char* KvImageWMF::DecodeImage(KvFile* stream, int32_t forcedWidth, int32_t forcedHeight)
{
    const int32_t start = stream->Tell();
    std::vector<uint8_t> records;
    PlaceableHeader placeable;
    EnhancedHeader enhanced;
    int32_t width = 0, height = 0;
    bool enhancedInput = false;
    if (ReadPlaceableMetafile(stream, start, records, placeable)) {
        width = PlaceableExtent(placeable.left, placeable.right, placeable.unitsPerInch);
        height = PlaceableExtent(placeable.top, placeable.bottom, placeable.unitsPerInch);
    } else {
        records.clear();
        if (!stream->Seek(start, 0) || !ReadEnhancedMetafile(stream, start, records, enhanced))
            return "corrupted WMF";
        enhancedInput = true;
        const int64_t wide = int64_t{enhanced.bounds[2]} - enhanced.bounds[0];
        const int64_t high = int64_t{enhanced.bounds[3]} - enhanced.bounds[1];
        // Bounds that span more than an int are not a picture anyone drew.
        if (wide > INT32_MAX || high > INT32_MAX || wide < INT32_MIN || high < INT32_MIN) return "corrupted WMF";
        width = static_cast<int32_t>(wide);
        height = static_cast<int32_t>(high);
    }
    // A box drawn from its right or bottom edge backwards gives no raster to draw into.
    if (width < 0 || height < 0) return "empty WMF";

    if (info.interrupt == -1) {
        header.biWidth = width;
        header.biHeight = height;
        SetFormat(FORMAT_WMF);
        SetLastError("output dimensions returned");
        return nullptr;
    }
    if (width == 0 || height == 0) return "empty WMF";
    if (forcedWidth > 0) width = forcedWidth;
    if (forcedHeight > 0) height = forcedHeight;
    ClampRasterSize(width, height);
    if (width < 1) width = 1;
    if (height < 1) height = 1;

    if (!Create(static_cast<uint32_t>(width), static_cast<uint32_t>(height), 24, FORMAT_WMF)) return "";
    // The window colour of a default desktop: white.
    Fill(0xFF);

    const char* note = nullptr;
    if (enhancedInput) {
        metafile::EnhancedPicture picture;
        picture.records = records;
        std::memcpy(picture.frame, enhanced.frame, sizeof picture.frame);
        std::memcpy(picture.deviceSize, enhanced.deviceSize, sizeof picture.deviceSize);
        std::memcpy(picture.deviceMillimeters, enhanced.deviceMillimeters, sizeof picture.deviceMillimeters);
        note = metafile::PlayEnhancedMetafile(picture, *this);
    } else {
        metafile::WindowsPicture picture;
        picture.records = records;
        picture.left = placeable.left;
        picture.top = placeable.top;
        picture.right = placeable.right;
        picture.bottom = placeable.bottom;
        note = metafile::PlayWindowsMetafile(picture, *this);
    }
    if (Interrupt() != 0) {
        Release();
        return "Cancelled";
    }
    if (note) NoteDamage(note);
    return nullptr;
}

bool KvImageWMF::Encode(KvFile* stream)
{
    if (EncodeBlocked(stream)) return false;
    return RunCodecStep(*this, "cannot write WMF data", [&] { return WritePlaceableMetafile(*this, stream); });
}
