// A placeable Windows metafile holding one picture: the 22-byte placeable header (box and
// units per inch, XOR checksum), the 9-word metafile header, the window origin and extent in
// pixels, one META_STRETCHDIB record copying the DIB onto that window, and the end record.
// Every coordinate is a signed 16-bit value, so a side above 32767 pixels cannot be written.
#include "codecs/builtin/WmfWriter.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "codecs/common/ByteReader.h"
#include "image/KvImage.h"

namespace {

constexpr uint32_t kPlaceableKey = 0x9AC6CDD7;
constexpr uint16_t kSetWindowOrg = 0x020B;
constexpr uint16_t kSetWindowExt = 0x020C;
constexpr uint16_t kStretchDib = 0x0F43;
constexpr uint32_t kSourceCopy = 0x00CC0020;
constexpr uint16_t kDibRgbColors = 0;
constexpr int32_t kDefaultDpi = 96;
constexpr uint32_t kLargestSide = 32767;
// META_STRETCHDIB before its bitmap: size and function, then ten parameter words.
constexpr size_t kStretchDibFixedBytes = 6 + 4 + 2 + 8 * 2;

// The picture's rows as the record stores them: bottom-up, padded to four bytes, which is
// how the image keeps them too; 1- and 4-bit rows are widened to 8 bits.
struct DibRows {
    uint32_t bitCount;
    uint32_t stride;
    uint32_t colours;
};

DibRows RowsFor(const KvImage& image)
{
    const uint32_t bitCount = image.BitDepth() == 24 ? 24 : 8;
    return DibRows{bitCount, (image.Width() * bitCount / 8 + 3) & ~3u, bitCount == 8 ? image.ColorCount() : 0};
}

void WidenRow(const KvImage& image, uint32_t row, uint8_t* out)
{
    const uint8_t* in = image.RowPointer(row);
    const uint32_t width = image.Width();
    switch (image.BitDepth()) {
    case 1:
        for (uint32_t x = 0; x < width; ++x) out[x] = (in[x >> 3] >> (7 - (x & 7))) & 1;
        break;
    case 4:
        for (uint32_t x = 0; x < width; ++x) out[x] = (in[x >> 1] >> ((x & 1) ? 0 : 4)) & 0x0F;
        break;
    default:
        std::memcpy(out, in, RowsFor(image).stride);
        break;
    }
}

struct Record {
    std::vector<uint8_t> bytes;

    explicit Record(uint16_t function, size_t parameterBytes) : bytes(6 + parameterBytes)
    {
        HeaderBuilder fields(bytes);
        fields.Put32(0, static_cast<uint32_t>(bytes.size() / 2));
        fields.Put16(4, function);
    }
    void Put16(size_t parameter, uint16_t value) { HeaderBuilder(bytes).Put16(6 + parameter, value); }
    void Put32(size_t parameter, uint32_t value) { HeaderBuilder(bytes).Put32(6 + parameter, value); }
};

}  // namespace

const char* WritePlaceableMetafile(const KvImage& image, KvFile* stream)
{
    const uint32_t width = image.Width();
    const uint32_t height = image.Height();
    if (width > kLargestSide || height > kLargestSide) return "WMF holds pictures up to 32767 pixels a side";
    if (image.BitDepth() != 24 && !image.HasPalette()) return "Can't save this image as WMF";
    const DibRows rows = RowsFor(image);
    const uint64_t bitsBytes = static_cast<uint64_t>(rows.stride) * height;
    const uint64_t dibBytes = 40 + 4ull * rows.colours + bitsBytes;
    // Record sizes are counted in 16-bit words in 32 bits.
    if (dibBytes > 0xFFFFFFF0ull) return "picture too large for WMF";

    // Units per inch and the DIB's pixels per metre are 16 and 32 bits: a resolution beyond
    // them (only a damaged source has one) gives way to the default.
    const auto usableDpi = [](int32_t dpi) { return dpi > 0 && dpi <= 65535 ? dpi : 0; };
    const int32_t dpiX = usableDpi(image.ResolutionX()) ? image.ResolutionX() : kDefaultDpi;
    const int32_t dpiY = usableDpi(image.ResolutionY()) ? image.ResolutionY() : dpiX;

    Record origin(kSetWindowOrg, 4);  // y, x
    Record extent(kSetWindowExt, 4);
    extent.Put16(0, static_cast<uint16_t>(height));
    extent.Put16(2, static_cast<uint16_t>(width));

    // META_STRETCHDIB: raster operation, colour usage, source height, width, y, x, then the
    // destination height, width, y, x, then the bitmap.
    Record stretch(kStretchDib, kStretchDibFixedBytes - 6 + 40 + 4 * rows.colours);
    stretch.Put32(0, kSourceCopy);
    stretch.Put16(4, kDibRgbColors);
    stretch.Put16(6, static_cast<uint16_t>(height));
    stretch.Put16(8, static_cast<uint16_t>(width));
    stretch.Put16(14, static_cast<uint16_t>(height));
    stretch.Put16(16, static_cast<uint16_t>(width));
    {
        HeaderBuilder info(std::span<uint8_t>(stretch.bytes).subspan(kStretchDibFixedBytes));
        info.Put32(0, 40);
        info.Put32(4, width);
        info.Put32(8, height);
        info.Put16(12, 1);
        info.Put16(14, static_cast<uint16_t>(rows.bitCount));
        info.Put32(16, 0);
        info.Put32(20, static_cast<uint32_t>(bitsBytes));
        const auto perMetre = [](int32_t dpi) { return static_cast<uint32_t>((int64_t{dpi} * 10000 + 127) / 254); };
        info.Put32(24, perMetre(dpiX));
        info.Put32(28, perMetre(dpiY));
        info.Put32(32, rows.colours);
        info.Put32(36, 0);
        for (uint32_t i = 0; i < rows.colours; ++i) {
            const RGBQUAD entry = image.PaletteEntry(i);
            info.Put8(40 + 4 * i, entry.rgbBlue);
            info.Put8(41 + 4 * i, entry.rgbGreen);
            info.Put8(42 + 4 * i, entry.rgbRed);
        }
    }
    const uint64_t stretchWords = (stretch.bytes.size() + bitsBytes) / 2;
    HeaderBuilder(stretch.bytes).Put32(0, static_cast<uint32_t>(stretchWords));
    const Record end(0x0000, 0);

    const uint64_t fileWords = 9 + origin.bytes.size() / 2 + extent.bytes.size() / 2 + stretchWords + end.bytes.size() / 2;
    std::array<uint8_t, 22 + 18> head{};
    HeaderBuilder fields(head);
    fields.Put32(0, kPlaceableKey);
    fields.Put16(10, static_cast<uint16_t>(width));   // box: left 0, top 0, right, bottom
    fields.Put16(12, static_cast<uint16_t>(height));
    fields.Put16(14, static_cast<uint16_t>(dpiX));
    uint16_t checksum = 0;
    for (size_t word = 0; word < 10; ++word) checksum ^= static_cast<uint16_t>(head[2 * word] | head[2 * word + 1] << 8);
    fields.Put16(20, checksum);
    fields.Put16(22, 1);       // in memory
    fields.Put16(24, 9);       // header words
    fields.Put16(26, 0x0300);  // Windows 3.0 records
    fields.Put32(28, static_cast<uint32_t>(fileWords));
    fields.Put16(32, 0);       // no objects
    fields.Put32(34, static_cast<uint32_t>(stretchWords));
    fields.Put16(38, 0);

    if (!WriteAll(stream, head.data(), head.size()) || !WriteAll(stream, origin.bytes.data(), origin.bytes.size()) ||
        !WriteAll(stream, extent.bytes.data(), extent.bytes.size()) ||
        !WriteAll(stream, stretch.bytes.data(), stretch.bytes.size()))
        return "cannot write WMF data";
    std::vector<uint8_t> row(rows.stride);
    for (uint32_t y = 0; y < height; ++y) {
        if (rows.bitCount == 8 && image.BitDepth() != 8) {
            WidenRow(image, y, row.data());
            if (!WriteAll(stream, row.data(), row.size())) return "cannot write WMF data";
        } else if (!WriteAll(stream, image.RowPointer(y), rows.stride)) {
            return "cannot write WMF data";
        }
    }
    if (!WriteAll(stream, end.bytes.data(), end.bytes.size())) return "cannot write WMF data";
    return nullptr;
}
