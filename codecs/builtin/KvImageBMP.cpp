// BMP: the Windows device-independent bitmap stored in a file, optionally behind a 14-byte
// "BM" file header. Reads OS/2 1.x (12-byte) and 2.x (64-byte) headers, the Windows 40-byte
// header and its longer successors (V2 to V5), 1, 4 and 8-bit palette images uncompressed or
// run-length coded (RLE8, RLE4), 24-bit, 16-bit (5-5-5 or bit fields) and 32-bit pixels (bit
// fields, or BI_RGB with the fourth byte as alpha), bottom-up or top-down.
// Writes 1, 4, 8 and 24-bit uncompressed files, and 32-bit ones for 24-bit images with alpha.
// Refuses Huffman, RLE24, JPEG and PNG payloads and alpha bit fields; bit counts it does not
// know (0, 2, 64 ...) give an image of zero pixels rather than a failure.
#include "codecs/builtin/KvImageBMP.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <new>

#include "codecs/common/ByteReader.h"
#include "codecs/builtin/DibReader.h"
#include "image/KvFile.h"

namespace {

constexpr uint16_t kFileType = 0x4D42;  // "BM"
constexpr uint32_t kFileHeaderSize = 14;

int32_t DotsPerInch(int32_t pixelsPerMetre)
{
    return static_cast<int32_t>(std::floor(pixelsPerMetre * 0.0254 + 0.5));
}

// Shifts that leave their range give 0 for the channel, as 16-bit layouts other than 5-5-5
// and 5-6-5 would otherwise shift by negative or oversized amounts.
uint8_t ShiftLeft(uint32_t value, int shift)
{
    return (shift < 0 || shift >= 8) ? 0 : static_cast<uint8_t>(value << shift);
}

uint8_t ShiftRight(uint32_t value, int shift)
{
    return (shift < 0 || shift >= 32) ? 0 : static_cast<uint8_t>(value >> shift);
}

// Which byte of a little-endian 32-bit pixel holds the channel of a mask.
int MaskByte(uint32_t mask)
{
    return ((mask >> 8) != 0) + ((mask >> 16) != 0) + ((mask >> 24) != 0);
}

}  // namespace

bool KvImageBMP::ReadInfoHeader(KvFile* stream, BITMAPINFOHEADER& header, bool afterFileHeader)
{
    // The size field comes first so that a small OS/2 1.x file, whose header is 12 bytes,
    // is not refused for lacking the 28 bytes a 40-byte header would need.
    DibReader reader(stream);
    uint8_t bytes[DibReader::kInfoHeaderSize] = {};
    if (!reader.ReadExact(bytes, 4)) return false;
    const uint32_t size = DibReader::Get32(bytes);
    if (size == DibReader::kCoreHeaderSize) {
        if (!reader.ReadExact(bytes + 4, 8)) return false;
        header = BITMAPINFOHEADER{};
        header.biSize = size;
        header.biWidth = DibReader::Get16(bytes + 4);
        header.biHeight = DibReader::Get16(bytes + 6);
        header.biPlanes = DibReader::Get16(bytes + 8);
        header.biBitCount = DibReader::Get16(bytes + 10);
    } else {
        if (size < DibReader::kInfoHeaderSize) return false;
        if (!reader.ReadExact(bytes + 4, DibReader::kInfoHeaderSize - 4)) return false;
        header = DibReader::ParseInfoHeader(bytes);
        const uint64_t rows = static_cast<uint64_t>(std::abs(static_cast<int64_t>(header.biHeight)));
        const uint64_t needed = DibReader::RowBytes(static_cast<uint32_t>(header.biWidth), header.biBitCount) * rows;
        if (size == DibReader::kOs2v2HeaderSize) {
            if (!reader.Skip(size - DibReader::kInfoHeaderSize)) return false;
        } else if (size > DibReader::kInfoHeaderSize) {
            if (header.biPlanes != 1) return false;
            if (!afterFileHeader && (header.biClrUsed != 0 || header.biSizeImage < needed)) return false;
            // BI_BITFIELDS keeps its masks, stored at offset 40 of the longer headers, next in
            // line; every other coding goes on after the whole header (an RLE palette included).
            if (header.biCompression != DibReader::kBitfields && !reader.Skip(size - DibReader::kInfoHeaderSize))
                return false;
        }
    }
    if (header.biSizeImage == 0) {
        const uint64_t rows = static_cast<uint64_t>(std::abs(static_cast<int64_t>(header.biHeight)));
        const uint64_t bytes64 = DibReader::RowBytes(static_cast<uint32_t>(header.biWidth), header.biBitCount) * rows;
        header.biSizeImage = static_cast<uint32_t>(std::min<uint64_t>(bytes64, std::numeric_limits<uint32_t>::max()));
    }
    if (header.biClrUsed == 0 && header.biBitCount <= 8) header.biClrUsed = 1u << header.biBitCount;
    return true;
}

bool KvImageBMP::Decode(KvFile* stream)
{
    const char* failure = nullptr;
    try {
        failure = DecodeBitmap(stream);
    } catch (const std::bad_alloc&) {
        failure = "can't allocate memory";
    } catch (...) {
        failure = "Error reading BMP info";
    }
    if (!failure) return true;
    SetLastError(failure);
    return false;
}

// Failure text, "" to keep the text KvImage::Create left, or null on success.
const char* KvImageBMP::DecodeBitmap(KvFile* stream)
{
    if (!stream) return "null file handler";
    start = stream->Tell();
    uint8_t fileHeader[kFileHeaderSize];
    if (start < 0 || stream->Read(fileHeader, 1, kFileHeaderSize) != kFileHeaderSize) return "Not a BMP";
    const bool hasFileHeader = DibReader::Get16(fileHeader) == kFileType;
    pixelOffset = hasFileHeader ? DibReader::Get32(fileHeader + 10) : 0;
    if (!hasFileHeader && !stream->Seek(start, 0)) return "Not a BMP";

    if (!ReadInfoHeader(stream, file, hasFileHeader)) return "Error reading BMP info";
    coreHeader = file.biSize == DibReader::kCoreHeaderSize;
    const bool topDown = file.biHeight < 0;
    const uint32_t width = static_cast<uint32_t>(file.biWidth);
    const uint32_t height = static_cast<uint32_t>(std::abs(static_cast<int64_t>(file.biHeight)));

    if (info.interrupt == -1) {
        header.biWidth = static_cast<int32_t>(width);
        header.biHeight = static_cast<int32_t>(height);
        SetFormat(FORMAT_BMP);
        SetLastError("output dimensions returned");
        return nullptr;
    }

    if (!Create(width, height, file.biBitCount, FORMAT_BMP)) return "";
    // Every pixel the stream does not supply is 0. An uncompressed block read clears its own
    // unread tail, which spares the largest files a second pass over their pixels.
    const bool blockRead = file.biCompression == DibReader::kRgb &&
                           (file.biBitCount == 1 || file.biBitCount == 4 || file.biBitCount == 8 || file.biBitCount == 24);
    if (!blockRead) Fill(0);
    SetResolutionX(DotsPerInch(file.biXPelsPerMeter));
    SetResolutionY(DotsPerInch(file.biYPelsPerMeter));
    if (Interrupt() != 0) return "Cancelled";

    if (HasPalette()) ReadPalette(stream);
    if (Interrupt() != 0) return "Cancelled";

    if (const char* failure = ReadPixels(stream)) return failure;
    if (topDown && !FlipVertical()) return "can't allocate memory";
    return nullptr;
}

bool KvImageBMP::SeekToPixels(KvFile* stream) const
{
    if (pixelOffset == 0) return true;
    const int64_t target = static_cast<int64_t>(start) + pixelOffset;
    // A position no 32-bit stream can reach holds no pixels: they stay 0 like a short file's.
    if (target > std::numeric_limits<int32_t>::max()) return false;
    return stream->Seek(static_cast<int32_t>(target), 0);
}

void KvImageBMP::ReadPalette(KvFile* stream)
{
    DibReader reader(stream);
    if (coreHeader) reader.ReadPalette(*this, uint64_t{1} << file.biBitCount, 3, true);
    else reader.ReadPalette(*this, file.biClrUsed, 4, true);
}

const char* KvImageBMP::ReadPixels(KvFile* stream)
{
    DibReader reader(stream);
    switch (file.biBitCount) {
    case 1:
    case 4:
    case 8: {
        const bool positioned = SeekToPixels(stream);
        if (file.biCompression == DibReader::kRgb) {
            if (positioned) reader.ReadPixelBuffer(*this);
            else Fill(0);
        } else if (file.biCompression == DibReader::kRle8) {
            if (positioned) reader.DecodeRle8(*this);
        } else if (file.biCompression == DibReader::kRle4) {
            if (positioned) reader.DecodeRle4(*this);
        } else {
            return "compression type not supported";
        }
        return nullptr;
    }
    case 16:
        return ReadBitfields16(stream);
    case 24: {
        const bool positioned = SeekToPixels(stream);
        if (file.biCompression != DibReader::kRgb) return "unknown compression";
        if (positioned) reader.ReadPixelBuffer(*this);
        else Fill(0);
        return nullptr;
    }
    case 32:
        return ReadPixels32(stream);
    default:
        // Bit counts without a layout here (0, 2, 64 ...): the picture stays all 0.
        return nullptr;
    }
}

bool KvImageBMP::ReadMasks(KvFile* stream, uint32_t& red, uint32_t& green, uint32_t& blue)
{
    uint8_t masks[12];
    if (!DibReader(stream).ReadExact(masks, sizeof masks)) return false;
    red = DibReader::Get32(masks);
    green = DibReader::Get32(masks + 4);
    blue = DibReader::Get32(masks + 8);
    return true;
}

const char* KvImageBMP::ReadBitfields16(KvFile* stream)
{
    uint32_t red = 0x7C00, green = 0x03E0, blue = 0x001F;
    // Masks that are not there mean the pixels after them are not there either.
    if (file.biCompression == DibReader::kBitfields && !ReadMasks(stream, red, green, blue)) return nullptr;
    if (!SeekToPixels(stream)) return nullptr;
    // The 16-bit rows are read into the start of the 24-bit buffer and widened in place.
    const uint64_t sourceBytes = static_cast<uint64_t>(Height()) * ((Width() + 1ull) / 2 * 4);
    DibReader(stream).ReadSome(RowPointer(0), static_cast<size_t>(std::min<uint64_t>(sourceBytes, ImageSize())));
    ExpandBitfields(RowPointer(0), red, green, blue, 16);
    return nullptr;
}

const char* KvImageBMP::ReadPixels32(KvFile* stream)
{
    uint32_t red = 0x00FF0000, green = 0x0000FF00, blue = 0x000000FF;
    const bool withAlpha = file.biCompression == DibReader::kRgb;
    if (file.biCompression == DibReader::kBitfields) {
        if (!ReadMasks(stream, red, green, blue)) return nullptr;
    } else if (!withAlpha) {
        SeekToPixels(stream);
        return "unknown compression";
    }
    if (!SeekToPixels(stream)) return nullptr;

    const uint64_t sourceBytes = static_cast<uint64_t>(Width()) * Height() * 4;
    DibReader reader(stream);
    std::unique_ptr<uint8_t[]> source = reader.ReadBlock(sourceBytes);
    if (!source) return "can't allocate memory";

    if (withAlpha) {
        if (!CreateAlpha()) return "can't allocate memory";
        const size_t count = static_cast<size_t>(Width()) * Height();
        uint8_t* plane = AlphaPlane();
        uint8_t seen = 0;
        for (size_t i = 0; i < count; ++i) {
            plane[i] = source[i * 4 + 3];
            seen |= plane[i];
        }
        // Writers that leave the fourth byte unused fill it with 0: that means opaque.
        if (seen == 0) InvertAlpha();
    }
    ExpandBitfields(source.get(), red, green, blue, 32);
    return nullptr;
}

void KvImageBMP::ExpandBitfields(const uint8_t* source, uint32_t redMask, uint32_t greenMask, uint32_t blueMask,
                                 uint32_t bitCount)
{
    if (!HasPixels() || !source) return;
    const uint32_t width = Width();
    if (bitCount == 16) {
        const int redBits = std::popcount(redMask & 0xFFFF);
        const int greenBits = std::popcount(greenMask & 0xFFFF);
        const int blueBits = std::popcount(blueMask & 0xFFFF);
        const int blueShift = 8 - redBits;
        const int greenShift = redBits + greenBits - 8;
        const int redShift = redBits + greenBits + blueBits - 8;
        const size_t sourceStride = (width + 1ull) / 2 * 4;
        // From the last row and pixel to the first: the source may be this buffer's own start.
        for (uint32_t row = Height(); row-- > 0;) {
            const uint8_t* in = source + row * sourceStride;
            uint8_t* out = RowPointer(row);
            for (uint32_t x = width; x-- > 0;) {
                const uint32_t word = static_cast<uint32_t>(in[2 * x] | in[2 * x + 1] << 8);
                uint8_t* pixel = out + 3 * static_cast<size_t>(x);
                pixel[0] = ShiftLeft(word & blueMask, blueShift);
                pixel[1] = ShiftRight(word & greenMask, greenShift);
                pixel[2] = ShiftRight(word & redMask, redShift);
            }
        }
    } else if (bitCount == 32) {
        const int red = MaskByte(redMask), green = MaskByte(greenMask), blue = MaskByte(blueMask);
        const size_t sourceStride = static_cast<size_t>(width) * 4;
        for (uint32_t row = 0; row < Height(); ++row) {
            const uint8_t* in = source + row * sourceStride;
            uint8_t* out = RowPointer(row);
            for (uint32_t x = 0; x < width; ++x, in += 4, out += 3) {
                out[0] = in[blue];
                out[1] = in[green];
                out[2] = in[red];
            }
        }
    }
}

bool KvImageBMP::Encode(KvFile* stream)
{
    if (EncodeBlocked(stream)) return false;
    try {
        if ((HasPalette() || !HasAlpha()) ? WriteBitmap(stream) : WriteWithAlpha(stream)) return true;
    } catch (const std::bad_alloc&) {
        SetLastError("can't allocate memory");
        return false;
    }
    return false;
}

namespace {

// The 14-byte file header; false when the file would not fit the 32-bit size field.
bool StoreFileHeader(uint8_t* bytes, uint64_t pixelOffset, uint64_t pixelBytes)
{
    const uint64_t fileSize = pixelOffset + pixelBytes;
    if (fileSize > std::numeric_limits<uint32_t>::max()) return false;
    DibReader::Put16(bytes, kFileType);
    DibReader::Put32(bytes + 2, static_cast<uint32_t>(fileSize));
    DibReader::Put32(bytes + 6, 0);
    DibReader::Put32(bytes + 10, static_cast<uint32_t>(pixelOffset));
    return true;
}

}  // namespace

bool KvImageBMP::WriteBitmap(KvFile* stream)
{
    const uint64_t pixelOffset = kFileHeaderSize + DibReader::kInfoHeaderSize + PaletteBytes();
    uint8_t headers[kFileHeaderSize + DibReader::kInfoHeaderSize];
    if (!StoreFileHeader(headers, pixelOffset, ImageSize())) {
        SetLastError("image too large for BMP");
        return false;
    }
    DibReader::StoreInfoHeader(header, headers + kFileHeaderSize);
    // The palette and the rows are adjacent in the image block, as they are in the file.
    if (!WriteAll(stream, headers, sizeof headers) ||
        !WriteAll(stream, Palette() ? reinterpret_cast<const uint8_t*>(Palette()) : RowPointer(0),
                  static_cast<size_t>(PaletteBytes()) + ImageSize())) {
        SetLastError("Error writing BMP");
        return false;
    }
    return true;
}

bool KvImageBMP::WriteWithAlpha(KvFile* stream)
{
    const uint32_t width = Width();
    const uint32_t height = Height();
    const uint64_t rowBytes = static_cast<uint64_t>(width) * 4;
    const uint64_t pixelBytes = rowBytes * height;
    const uint64_t pixelOffset = kFileHeaderSize + DibReader::kInfoHeaderSize;
    uint8_t headers[kFileHeaderSize + DibReader::kInfoHeaderSize];
    if (!StoreFileHeader(headers, pixelOffset, pixelBytes)) {
        SetLastError("image too large for BMP");
        return false;
    }
    BITMAPINFOHEADER written = header;
    written.biBitCount = 32;
    written.biCompression = DibReader::kRgb;
    written.biSizeImage = static_cast<uint32_t>(pixelBytes);
    written.biClrUsed = 0;
    DibReader::StoreInfoHeader(written, headers + kFileHeaderSize);
    if (!WriteAll(stream, headers, sizeof headers)) {
        SetLastError("Error writing BMP");
        return false;
    }
    std::unique_ptr<uint8_t[]> line(new (std::nothrow) uint8_t[static_cast<size_t>(rowBytes)]);
    if (!line) {
        SetLastError("can't allocate memory");
        return false;
    }
    for (uint32_t row = 0; row < height; ++row) {
        const uint8_t* pixel = RowPointer(row);
        const uint8_t* opacity = AlphaPlane() + static_cast<size_t>(row) * width;
        uint8_t* out = line.get();
        for (uint32_t x = 0; x < width; ++x, pixel += 3, out += 4) {
            out[0] = pixel[0];
            out[1] = pixel[1];
            out[2] = pixel[2];
            out[3] = opacity[x];
        }
        if (!WriteAll(stream, line.get(), static_cast<size_t>(rowBytes))) {
            SetLastError("Error writing BMP");
            return false;
        }
    }
    return true;
}
