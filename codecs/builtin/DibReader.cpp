// Shared reader for device-independent bitmap data (BMP files, icon entries, metafile
// bitmaps): palette, bit-field channels, uncompressed rows and the two run-length codings. Run-length streams address pixels by row
// and byte column; every store goes through one bounds check against the pixel buffer, so a
// hostile delta, run count or row index can only waste its own bytes.
#include "codecs/builtin/DibReader.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "codecs/common/ByteReader.h"
#include "image/KvFile.h"

namespace {

// Run-length codes come a byte at a time from the shared buffered reader.
class ByteSource {
public:
    explicit ByteSource(KvFile* stream) : reader(stream) {}

    bool Next(uint8_t& byte)
    {
        const int value = reader.Byte();
        if (value < 0) return false;
        byte = static_cast<uint8_t>(value);
        return true;
    }

private:
    StreamReader reader;
};

// The same over codes already in memory.
class SpanSource {
public:
    explicit SpanSource(std::span<const uint8_t> codes) : codes(codes) {}

    bool Next(uint8_t& byte)
    {
        if (at == codes.size()) return false;
        byte = codes[at++];
        return true;
    }

private:
    std::span<const uint8_t> codes;
    size_t at = 0;
};

// The pixel buffer as run-length decoders see it: rows of `stride` bytes, bottom row first.
// Positions are kept in 64 bits, so no amount of deltas can wrap them back into the buffer.
class RunTarget {
public:
    explicit RunTarget(KvImage& image)
        : pixels(image.RowPointer(0)), stride(image.RowStride()), height(pixels ? image.Height() : 0),
          size(stride * height)
    {
    }

    // Rows continue into the following row: a position is a linear offset, and anything
    // beyond the last row (or addressed to a row at or past the height) is dropped.
    uint8_t* At(uint64_t row, uint64_t column) const
    {
        if (row >= height) return nullptr;
        const uint64_t offset = row * stride + column;
        return offset < size ? pixels + offset : nullptr;
    }

    uint64_t Stride() const { return stride; }

private:
    uint8_t* pixels;
    uint64_t stride;
    uint64_t height;
    uint64_t size;
};

// Places 4-bit pixels one after another: the first of a pair fills the high nibble (clearing
// the low one), the second is OR-ed into the low nibble and moves to the next byte.
class NibbleCursor {
public:
    explicit NibbleCursor(const RunTarget& target) : target(target) {}

    void Put(uint8_t pixel)
    {
        if (uint8_t* byte = target.At(row, column)) {
            if (low) *byte = static_cast<uint8_t>(*byte | pixel);
            else *byte = static_cast<uint8_t>(pixel << 4);
        }
        Step(1);
    }

    void Step(uint64_t pixels)
    {
        const uint64_t position = column * 2 + (low ? 1 : 0) + pixels;
        column = position / 2;
        low = (position & 1) != 0;
    }

    void NextRows(uint64_t rows) { row += rows; }
    void NewLine()
    {
        row += 1;
        column = 0;
        low = false;
    }

private:
    const RunTarget& target;
    uint64_t row = 0;
    uint64_t column = 0;
    bool low = false;
};

template <typename Source>
bool Rle8(Source& source, KvImage& image)
{
    const RunTarget target(image);
    uint64_t row = 0;
    uint64_t column = 0;
    uint8_t count = 0;
    while (source.Next(count)) {
        if (count > 0) {
            uint8_t value = 0;
            if (!source.Next(value)) return false;
            // An encoded run stops at its row's end; only an absolute run spills over.
            if (uint8_t* line = target.At(row, 0)) {
                const uint64_t end = std::min<uint64_t>(column + count, target.Stride());
                if (column < end) {
                    std::memset(line + column, value, static_cast<size_t>(end - column));
                    column = end;
                }
            }
            continue;
        }
        uint8_t code = 0;
        if (!source.Next(code)) return false;
        if (code == 0) {
            row += 1;
            column = 0;
        } else if (code == 1) {
            return true;
        } else if (code == 2) {
            uint8_t dx = 0, dy = 0;
            if (!source.Next(dx) || !source.Next(dy)) return false;
            column += dx;
            row += dy;
        } else {
            for (uint32_t i = 0; i < code; ++i) {
                uint8_t value = 0;
                if (!source.Next(value)) return false;
                if (uint8_t* byte = target.At(row, column + i)) *byte = value;
            }
            if (code & 1) {
                uint8_t padding = 0;
                if (!source.Next(padding)) return false;
            }
            column += code;
        }
    }
    return false;
}

template <typename Source>
bool Rle4(Source& source, KvImage& image)
{
    const RunTarget target(image);
    NibbleCursor cursor(target);
    uint8_t count = 0;
    while (source.Next(count)) {
        if (count > 0) {
            uint8_t value = 0;
            if (!source.Next(value)) return false;
            for (uint32_t i = 0; i < count; ++i) cursor.Put((i & 1) ? (value & 15) : (value >> 4));
            continue;
        }
        uint8_t code = 0;
        if (!source.Next(code)) return false;
        if (code == 0) {
            cursor.NewLine();
        } else if (code == 1) {
            return true;
        } else if (code == 2) {
            uint8_t dx = 0, dy = 0;
            if (!source.Next(dx) || !source.Next(dy)) return false;
            cursor.Step(dx);
            cursor.NextRows(dy);
        } else {
            uint8_t data = 0;
            if (!source.Next(data)) return false;
            for (uint32_t i = 0; i < code; ++i) {
                cursor.Put((i & 1) ? (data & 15) : (data >> 4));
                if ((i & 1) && i + 1 < code && !source.Next(data)) return false;
            }
            // Absolute data is padded to a 16-bit boundary.
            if (((code + 1u) / 2) & 1) {
                uint8_t padding = 0;
                if (!source.Next(padding)) return false;
            }
        }
    }
    return false;
}

}  // namespace

bool DibReader::Skip(uint64_t count)
{
    constexpr uint64_t kStep = std::numeric_limits<int32_t>::max();
    while (count > 0) {
        const uint64_t step = std::min(count, kStep);
        if (!stream->Seek(static_cast<int32_t>(step), 1)) return false;
        count -= step;
    }
    return true;
}

void DibReader::ReadPalette(KvImage& image, uint64_t entries, uint32_t entryBytes, bool clearReserved)
{
    RGBQUAD* palette = image.Palette();
    const uint64_t stored = palette ? std::min<uint64_t>(entries, image.ColorCount()) : 0;
    uint8_t records[256 * 4];
    const uint64_t wanted = std::min<uint64_t>(stored, 256) * entryBytes;
    const size_t got = ReadSome(stream, records, static_cast<size_t>(wanted));
    const size_t complete = got / entryBytes;
    for (size_t i = 0; i < complete; ++i) {
        const uint8_t* record = records + i * entryBytes;
        palette[i].rgbBlue = record[0];
        palette[i].rgbGreen = record[1];
        palette[i].rgbRed = record[2];
        palette[i].rgbReserved = (entryBytes == 4 && !clearReserved) ? record[3] : 0;
    }
    if (got == wanted && entries > stored) Skip((entries - stored) * entryBytes);
}

size_t DibReader::ReadPixelBuffer(KvImage& image)
{
    uint8_t* pixels = image.RowPointer(0);
    if (!pixels) return 0;
    const size_t got = ReadSome(stream, pixels, image.ImageSize());
    std::memset(pixels + got, 0, image.ImageSize() - got);
    return got;
}

std::unique_ptr<uint8_t[]> DibReader::ReadBlock(uint64_t bytes, size_t* delivered)
{
    if (bytes > std::numeric_limits<size_t>::max()) return nullptr;
    const size_t length = static_cast<size_t>(bytes);
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[length ? length : 1]);
    if (!block) return nullptr;
    const size_t got = ReadSome(stream, block.get(), length);
    std::memset(block.get() + got, 0, length - got);
    if (delivered) *delivered = got;
    return block;
}

bool DibReader::DecodeRle8(KvImage& image)
{
    ByteSource source(stream);
    return Rle8(source, image);
}

bool DibReader::DecodeRle4(KvImage& image)
{
    ByteSource source(stream);
    return Rle4(source, image);
}

bool DibReader::DecodeRle8(std::span<const uint8_t> codes, KvImage& image)
{
    SpanSource source(codes);
    return Rle8(source, image);
}

bool DibReader::DecodeRle4(std::span<const uint8_t> codes, KvImage& image)
{
    SpanSource source(codes);
    return Rle4(source, image);
}

BITMAPINFOHEADER DibReader::ParseInfoHeader(std::span<const uint8_t, kInfoHeaderSize> bytes)
{
    const HeaderFields fields(bytes);
    BITMAPINFOHEADER header{};
    header.biSize = fields.U32(0);
    header.biWidth = static_cast<int32_t>(fields.U32(4));
    header.biHeight = static_cast<int32_t>(fields.U32(8));
    header.biPlanes = fields.U16(12);
    header.biBitCount = fields.U16(14);
    header.biCompression = fields.U32(16);
    header.biSizeImage = fields.U32(20);
    header.biXPelsPerMeter = static_cast<int32_t>(fields.U32(24));
    header.biYPelsPerMeter = static_cast<int32_t>(fields.U32(28));
    header.biClrUsed = fields.U32(32);
    header.biClrImportant = fields.U32(36);
    return header;
}

void DibReader::StoreInfoHeader(const BITMAPINFOHEADER& header, std::span<uint8_t, kInfoHeaderSize> bytes)
{
    HeaderBuilder out(bytes);
    out.Put32(0, header.biSize);
    out.Put32(4, static_cast<uint32_t>(header.biWidth));
    out.Put32(8, static_cast<uint32_t>(header.biHeight));
    out.Put16(12, header.biPlanes);
    out.Put16(14, header.biBitCount);
    out.Put32(16, header.biCompression);
    out.Put32(20, header.biSizeImage);
    out.Put32(24, static_cast<uint32_t>(header.biXPelsPerMeter));
    out.Put32(28, static_cast<uint32_t>(header.biYPelsPerMeter));
    out.Put32(32, header.biClrUsed);
    out.Put32(36, header.biClrImportant);
}

BITMAPINFOHEADER DibReader::ParseCoreHeader(std::span<const uint8_t, kCoreHeaderSize> bytes)
{
    const HeaderFields core(bytes);
    BITMAPINFOHEADER header{};
    header.biSize = core.U32(0);
    header.biWidth = core.U16(4);
    header.biHeight = core.U16(6);
    header.biPlanes = core.U16(8);
    header.biBitCount = core.U16(10);
    return header;
}

std::optional<DibLayout> DibReader::ParsePacked(std::span<const uint8_t> info, bool paletteIndices)
{
    if (info.size() < 4) return std::nullopt;
    DibLayout layout;
    const uint32_t headerSize = LoadLE32(info.data());
    if (headerSize == kCoreHeaderSize && info.size() >= kCoreHeaderSize) {
        layout.header = ParseCoreHeader(info.first<kCoreHeaderSize>());
        layout.colorBytes = 3;
    } else if (headerSize >= kInfoHeaderSize && info.size() >= kInfoHeaderSize) {
        layout.header = ParseInfoHeader(info.first<kInfoHeaderSize>());
    } else {
        return std::nullopt;
    }
    if (paletteIndices) layout.colorBytes = 2;
    const BITMAPINFOHEADER& header = layout.header;
    if (header.biWidth < 0) return std::nullopt;
    layout.width = static_cast<uint32_t>(header.biWidth);
    layout.topDown = header.biHeight < 0;
    layout.height = static_cast<uint32_t>(std::abs(static_cast<int64_t>(header.biHeight)));

    // Masks follow a 40-byte header and sit inside the longer ones at the same place.
    uint64_t end = headerSize;
    const uint16_t bitCount = header.biBitCount;
    if (bitCount == 16 || bitCount == 32) {
        const uint32_t maskCount = header.biCompression == kBitfields ? 3 : header.biCompression == kAlphaBitfields ? 4 : 0;
        if (maskCount) {
            if (info.size() < kInfoHeaderSize + 4 * maskCount) return std::nullopt;
            for (uint32_t i = 0; i < maskCount; ++i) layout.masks[i] = LoadLE32(info.data() + kInfoHeaderSize + 4 * i);
            if (headerSize == kInfoHeaderSize) end += 4 * maskCount;
        } else if (bitCount == 16) {
            layout.masks[0] = 0x7C00;
            layout.masks[1] = 0x03E0;
            layout.masks[2] = 0x001F;
        } else {
            layout.masks[0] = 0xFF0000;
            layout.masks[1] = 0xFF00;
            layout.masks[2] = 0xFF;
        }
    }
    // An indexed bitmap lists up to its depth's colours (all of them when it says 0); deeper
    // ones may list some as a hint for palette displays, which are skipped (a count no table
    // could have puts the bits of a packed DIB past its end).
    uint32_t colors = header.biClrUsed;
    if (bitCount <= 8 && (colors == 0 || colors > (1u << bitCount))) colors = 1u << bitCount;
    layout.colorOffset = end;
    layout.colors = colors;
    layout.infoBytes = end + uint64_t{colors} * layout.colorBytes;
    return layout;
}

BitfieldChannel::BitfieldChannel(uint32_t mask, bool topBits) : mask(mask)
{
    if (mask == 0) return;
    shift = std::countr_zero(mask);
    const int count = std::popcount(mask);
    if ((mask >> shift) != (count == 32 ? UINT32_MAX : (1u << count) - 1)) return;
    bits = count;
    if (topBits && bits < 8) {
        table.resize(size_t{1} << bits);
        for (uint32_t v = 0; v < table.size(); ++v) table[v] = static_cast<uint8_t>(v << (8 - bits));
    } else if (bits != 8 && bits <= 16) {
        table.resize(size_t{1} << bits);
        for (uint32_t v = 0; v < table.size(); ++v) table[v] = Scale(v, bits);
    }
}

BitfieldPixel::BitfieldPixel(uint16_t bitCount, uint32_t redMask, uint32_t greenMask, uint32_t blueMask, uint32_t alphaMask)
{
    const uint32_t used = bitCount == 16 ? 0xFFFFu : 0xFFFFFFFFu;
    // 5-5-5 and 5-6-5 keep their channel bits in the top of the byte.
    const bool standard = bitCount == 16 && blueMask == 0x1F &&
                          ((redMask == 0x7C00 && greenMask == 0x03E0) || (redMask == 0xF800 && greenMask == 0x07E0));
    red = BitfieldChannel(redMask & used, standard);
    green = BitfieldChannel(greenMask & used, standard);
    blue = BitfieldChannel(blueMask & used, standard);
    alpha = BitfieldChannel(alphaMask & used);
}
