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
#include <cstdlib>
#include <limits>
#include <memory>

#include "codecs/builtin/DibReader.h"
#include "codecs/common/ByteReader.h"
#include "codecs/common/CodecBoundary.h"
#include "image/KvFile.h"
#include "image/Limits.h"

namespace {

constexpr uint16_t kFileType = 0x4D42;  // "BM"
constexpr uint32_t kFileHeaderSize = 14;
constexpr const char* kNoMemory = "can't allocate memory";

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

uint64_t AbsoluteHeight(int32_t height)
{
    return static_cast<uint64_t>(std::abs(static_cast<int64_t>(height)));
}

// Bytes the rows of a header's picture take, uncompressed; saturates where no 64-bit value
// could hold it, which no real image size field reaches either.
uint64_t PixelBytes(const BITMAPINFOHEADER& header)
{
    return CheckedProduct(DibReader::RowBytes(static_cast<uint32_t>(header.biWidth), header.biBitCount),
                          AbsoluteHeight(header.biHeight))
        .value_or(std::numeric_limits<uint64_t>::max());
}

}  // namespace

// One decode: the header variants, the palette and the pixel layouts.
struct KvImageBMP::Reader {
    KvImageBMP& image;
    KvFile* stream;

    // What the decode learned from the file beyond the 40-byte header.
    int32_t start = 0;           // stream position of the bitmap
    uint32_t pixelOffset = 0;    // from the file header; 0: pixels follow palette or masks
    BITMAPINFOHEADER file{};     // the file's header in the 40-byte form
    bool coreHeader = false;     // OS/2 1.x: 3-byte palette entries

    // Failure text, "" to keep the text KvImage::Create left, or null on success.
    const char* Decode();

    // Reads any information-header variant into the 40-byte form and leaves the stream where
    // the palette starts (or, for BI_BITFIELDS, where the channel masks are). Headers longer
    // than 40 bytes must look like a bitmap's: without a file header in front they are the
    // only evidence that the stream is a bitmap at all, so they then also need colours used 0
    // and an image size that covers the rows.
    static bool ReadInfoHeader(KvFile* stream, BITMAPINFOHEADER& header, bool afterFileHeader);

    bool SeekToPixels() const;
    void ReadPalette();
    const char* ReadPixels();
    const char* ReadBitfields16();
    const char* ReadPixels32();
    bool ReadMasks(uint32_t& red, uint32_t& green, uint32_t& blue);

    // Fills the 24-bit pixel buffer from 16-bit or 32-bit pixels with the given channel
    // masks. 16-bit source rows are ((width + 1) / 2) x 4 bytes apart and may be the start of
    // the pixel buffer itself (widened in place from the end); 32-bit rows are width x 4 apart.
    void ExpandBitfields(const uint8_t* source, uint32_t redMask, uint32_t greenMask, uint32_t blueMask,
                         uint32_t bitCount);
};

bool KvImageBMP::Reader::ReadInfoHeader(KvFile* stream, BITMAPINFOHEADER& header, bool afterFileHeader)
{
    // The size field comes first so that a small OS/2 1.x file, whose header is 12 bytes,
    // is not refused for lacking the 28 bytes a 40-byte header would need.
    uint8_t bytes[DibReader::kInfoHeaderSize] = {};
    if (!ReadExact(stream, bytes, 4)) return false;
    const uint32_t size = LoadLE32(bytes);
    if (size == DibReader::kCoreHeaderSize) {
        if (!ReadExact(stream, bytes + 4, 8)) return false;
        const HeaderFields core({bytes, DibReader::kCoreHeaderSize});
        header = BITMAPINFOHEADER{};
        header.biSize = size;
        header.biWidth = core.U16(4);
        header.biHeight = core.U16(6);
        header.biPlanes = core.U16(8);
        header.biBitCount = core.U16(10);
    } else {
        if (size < DibReader::kInfoHeaderSize) return false;
        if (!ReadExact(stream, bytes + 4, DibReader::kInfoHeaderSize - 4)) return false;
        header = DibReader::ParseInfoHeader(bytes);
        DibReader reader(stream);
        if (size == DibReader::kOs2v2HeaderSize) {
            if (!reader.Skip(size - DibReader::kInfoHeaderSize)) return false;
        } else if (size > DibReader::kInfoHeaderSize) {
            if (header.biPlanes != 1) return false;
            if (!afterFileHeader && (header.biClrUsed != 0 || header.biSizeImage < PixelBytes(header))) return false;
            // BI_BITFIELDS keeps its masks, stored at offset 40 of the longer headers, next in
            // line; every other coding goes on after the whole header (an RLE palette included).
            if (header.biCompression != DibReader::kBitfields && !reader.Skip(size - DibReader::kInfoHeaderSize))
                return false;
        }
    }
    if (header.biSizeImage == 0)
        header.biSizeImage = static_cast<uint32_t>(std::min<uint64_t>(PixelBytes(header), UINT32_MAX));
    if (header.biClrUsed == 0 && header.biBitCount <= 8) header.biClrUsed = 1u << header.biBitCount;
    return true;
}

bool KvImageBMP::Decode(KvFile* stream)
{
    return RunCodecStep(*this, kNoMemory, [&] { return Reader{*this, stream}.Decode(); });
}

const char* KvImageBMP::Reader::Decode()
{
    if (!stream) return "null file handler";
    start = stream->Tell();
    uint8_t fileHeader[kFileHeaderSize];
    if (start < 0 || !ReadExact(stream, fileHeader, kFileHeaderSize)) return "Not a BMP";
    const bool hasFileHeader = LoadLE16(fileHeader) == kFileType;
    pixelOffset = hasFileHeader ? LoadLE32(fileHeader + 10) : 0;
    if (!hasFileHeader && !stream->Seek(start, 0)) return "Not a BMP";

    if (!ReadInfoHeader(stream, file, hasFileHeader)) return "Error reading BMP info";
    coreHeader = file.biSize == DibReader::kCoreHeaderSize;
    const bool topDown = file.biHeight < 0;
    const uint32_t width = static_cast<uint32_t>(file.biWidth);
    const uint32_t height = static_cast<uint32_t>(AbsoluteHeight(file.biHeight));

    if (image.info.interrupt == -1) {
        image.header.biWidth = static_cast<int32_t>(width);
        image.header.biHeight = static_cast<int32_t>(height);
        image.SetFormat(FORMAT_BMP);
        image.SetLastError("output dimensions returned");
        return nullptr;
    }

    if (!image.Create(width, height, file.biBitCount, FORMAT_BMP)) return "";
    // Every pixel the stream does not supply is 0. An uncompressed block read clears its own
    // unread tail, which spares the largest files a second pass over their pixels.
    const bool blockRead = file.biCompression == DibReader::kRgb &&
                           (file.biBitCount == 1 || file.biBitCount == 4 || file.biBitCount == 8 || file.biBitCount == 24);
    if (!blockRead) image.Fill(0);
    image.SetResolutionX(DotsPerInch(file.biXPelsPerMeter));
    image.SetResolutionY(DotsPerInch(file.biYPelsPerMeter));
    if (image.info.interrupt != 0) return "Cancelled";

    if (image.HasPalette()) ReadPalette();
    if (image.info.interrupt != 0) return "Cancelled";

    if (const char* failure = ReadPixels()) return failure;
    if (topDown && !image.FlipVertical()) return kNoMemory;
    return nullptr;
}

bool KvImageBMP::Reader::SeekToPixels() const
{
    if (pixelOffset == 0) return true;
    const int64_t target = static_cast<int64_t>(start) + pixelOffset;
    // A position no 32-bit stream can reach holds no pixels: they stay 0 like a short file's.
    if (target > std::numeric_limits<int32_t>::max()) return false;
    return stream->Seek(static_cast<int32_t>(target), 0);
}

void KvImageBMP::Reader::ReadPalette()
{
    DibReader reader(stream);
    if (coreHeader) reader.ReadPalette(image, uint64_t{1} << file.biBitCount, 3, true);
    else reader.ReadPalette(image, file.biClrUsed, 4, true);
}

const char* KvImageBMP::Reader::ReadPixels()
{
    DibReader reader(stream);
    switch (file.biBitCount) {
    case 1:
    case 4:
    case 8: {
        const bool positioned = SeekToPixels();
        if (file.biCompression == DibReader::kRgb) {
            if (positioned) reader.ReadPixelBuffer(image);
            else image.Fill(0);
        } else if (file.biCompression == DibReader::kRle8) {
            if (positioned) reader.DecodeRle8(image);
        } else if (file.biCompression == DibReader::kRle4) {
            if (positioned) reader.DecodeRle4(image);
        } else {
            return "compression type not supported";
        }
        return nullptr;
    }
    case 16:
        return ReadBitfields16();
    case 24: {
        const bool positioned = SeekToPixels();
        if (file.biCompression != DibReader::kRgb) return "unknown compression";
        if (positioned) reader.ReadPixelBuffer(image);
        else image.Fill(0);
        return nullptr;
    }
    case 32:
        return ReadPixels32();
    default:
        // Bit counts without a layout here (0, 2, 64 ...): the picture stays all 0.
        return nullptr;
    }
}

bool KvImageBMP::Reader::ReadMasks(uint32_t& red, uint32_t& green, uint32_t& blue)
{
    uint8_t masks[12];
    if (!ReadExact(stream, masks, sizeof masks)) return false;
    red = LoadLE32(masks);
    green = LoadLE32(masks + 4);
    blue = LoadLE32(masks + 8);
    return true;
}

const char* KvImageBMP::Reader::ReadBitfields16()
{
    uint32_t red = 0x7C00, green = 0x03E0, blue = 0x001F;
    // Masks that are not there mean the pixels after them are not there either.
    if (file.biCompression == DibReader::kBitfields && !ReadMasks(red, green, blue)) return nullptr;
    if (!SeekToPixels()) return nullptr;
    // The 16-bit rows are read into the start of the 24-bit buffer and widened in place.
    const uint64_t sourceBytes = ProductOrFail(image.Height(), (image.Width() + 1ull) / 2 * 4, kNoMemory);
    ReadSome(stream, image.RowPointer(0), static_cast<size_t>(std::min<uint64_t>(sourceBytes, image.ImageSize())));
    ExpandBitfields(image.RowPointer(0), red, green, blue, 16);
    return nullptr;
}

const char* KvImageBMP::Reader::ReadPixels32()
{
    uint32_t red = 0x00FF0000, green = 0x0000FF00, blue = 0x000000FF;
    const bool withAlpha = file.biCompression == DibReader::kRgb;
    if (file.biCompression == DibReader::kBitfields) {
        if (!ReadMasks(red, green, blue)) return nullptr;
    } else if (!withAlpha) {
        SeekToPixels();
        return "unknown compression";
    }
    if (!SeekToPixels()) return nullptr;

    const size_t pixels = static_cast<size_t>(image.Width()) * image.Height();
    const size_t sourceBytes = AllocationOrFail(pixels, 4, limits::kLibraryBytes, kNoMemory);
    std::unique_ptr<uint8_t[]> source = DibReader(stream).ReadBlock(sourceBytes);
    if (!source) return kNoMemory;

    if (withAlpha) {
        if (!image.CreateAlpha()) return kNoMemory;
        uint8_t* plane = image.AlphaPlane();
        uint8_t seen = 0;
        for (size_t i = 0; i < pixels; ++i) {
            plane[i] = source[i * 4 + 3];
            seen |= plane[i];
        }
        // Writers that leave the fourth byte unused fill it with 0: that means opaque.
        if (seen == 0) image.InvertAlpha();
    }
    ExpandBitfields(source.get(), red, green, blue, 32);
    return nullptr;
}

void KvImageBMP::Reader::ExpandBitfields(const uint8_t* source, uint32_t redMask, uint32_t greenMask,
                                         uint32_t blueMask, uint32_t bitCount)
{
    if (!image.HasPixels() || !source) return;
    const uint32_t width = image.Width();
    if (bitCount == 16) {
        const int redBits = std::popcount(redMask & 0xFFFF);
        const int greenBits = std::popcount(greenMask & 0xFFFF);
        const int blueBits = std::popcount(blueMask & 0xFFFF);
        const int blueShift = 8 - redBits;
        const int greenShift = redBits + greenBits - 8;
        const int redShift = redBits + greenBits + blueBits - 8;
        const size_t sourceStride = (width + 1ull) / 2 * 4;
        // From the last row and pixel to the first: the source may be this buffer's own start.
        for (uint32_t row = image.Height(); row-- > 0;) {
            const uint8_t* in = source + row * sourceStride;
            uint8_t* out = image.RowPointer(row);
            for (uint32_t x = width; x-- > 0;) {
                const uint32_t word = LoadLE16(in + 2 * static_cast<size_t>(x));
                uint8_t* pixel = out + 3 * static_cast<size_t>(x);
                pixel[0] = ShiftLeft(word & blueMask, blueShift);
                pixel[1] = ShiftRight(word & greenMask, greenShift);
                pixel[2] = ShiftRight(word & redMask, redShift);
            }
        }
    } else if (bitCount == 32) {
        const int red = MaskByte(redMask), green = MaskByte(greenMask), blue = MaskByte(blueMask);
        const size_t sourceStride = static_cast<size_t>(width) * 4;
        for (uint32_t row = 0; row < image.Height(); ++row) {
            const uint8_t* in = source + row * sourceStride;
            uint8_t* out = image.RowPointer(row);
            for (uint32_t x = 0; x < width; ++x, in += 4, out += 3) {
                out[0] = in[blue];
                out[1] = in[green];
                out[2] = in[red];
            }
        }
    }
}

// One encode: the file header, the image's own header and palette, then the rows.
struct KvImageBMP::Writer {
    KvImageBMP& image;
    KvFile* stream;

    // Failure text or null.
    const char* Write()
    {
        return (image.HasPalette() || !image.HasAlpha()) ? WriteBitmap() : WriteWithAlpha();
    }
    const char* WriteBitmap();
    const char* WriteWithAlpha();
};

bool KvImageBMP::Encode(KvFile* stream)
{
    if (EncodeBlocked(stream)) return false;
    return RunCodecStep(*this, kNoMemory, [&] { return Writer{*this, stream}.Write(); });
}

namespace {

constexpr const char* kWriteError = "Error writing BMP";
using Headers = uint8_t[kFileHeaderSize + DibReader::kInfoHeaderSize];

// The 14-byte file header; false when the file would not fit the 32-bit size field.
bool StoreFileHeader(Headers& bytes, uint64_t pixelOffset, uint64_t pixelBytes)
{
    const std::optional<uint64_t> fileSize = CheckedSum(pixelOffset, pixelBytes);
    if (!fileSize || *fileSize > UINT32_MAX) return false;
    HeaderBuilder out({bytes, kFileHeaderSize});
    out.Put16(0, kFileType);
    out.Put32(2, static_cast<uint32_t>(*fileSize));
    out.Put32(6, 0);
    out.Put32(10, static_cast<uint32_t>(pixelOffset));
    return true;
}

std::span<uint8_t, DibReader::kInfoHeaderSize> InfoPart(Headers& bytes)
{
    return std::span<uint8_t, DibReader::kInfoHeaderSize>(bytes + kFileHeaderSize, DibReader::kInfoHeaderSize);
}

}  // namespace

const char* KvImageBMP::Writer::WriteBitmap()
{
    const uint64_t pixelOffset = kFileHeaderSize + DibReader::kInfoHeaderSize + image.PaletteBytes();
    Headers headers;
    if (!StoreFileHeader(headers, pixelOffset, image.ImageSize())) return "image too large for BMP";
    DibReader::StoreInfoHeader(image.header, InfoPart(headers));
    // The palette and the rows are adjacent in the image block, as they are in the file.
    const uint8_t* block = image.Palette() ? reinterpret_cast<const uint8_t*>(image.Palette()) : image.RowPointer(0);
    if (!WriteAll(stream, headers, sizeof headers) ||
        !WriteAll(stream, block, static_cast<size_t>(image.PaletteBytes()) + image.ImageSize()))
        return kWriteError;
    return nullptr;
}

const char* KvImageBMP::Writer::WriteWithAlpha()
{
    const uint32_t width = image.Width();
    const uint32_t height = image.Height();
    const uint64_t rowBytes = static_cast<uint64_t>(width) * 4;
    const uint64_t pixelBytes = ProductOrFail(rowBytes, height, "image too large for BMP");
    const uint64_t pixelOffset = kFileHeaderSize + DibReader::kInfoHeaderSize;
    Headers headers;
    if (!StoreFileHeader(headers, pixelOffset, pixelBytes)) return "image too large for BMP";
    BITMAPINFOHEADER written = image.header;
    written.biBitCount = 32;
    written.biCompression = DibReader::kRgb;
    written.biSizeImage = static_cast<uint32_t>(pixelBytes);
    written.biClrUsed = 0;
    DibReader::StoreInfoHeader(written, InfoPart(headers));
    if (!WriteAll(stream, headers, sizeof headers)) return kWriteError;
    std::unique_ptr<uint8_t[]> line(new uint8_t[static_cast<size_t>(rowBytes)]);
    for (uint32_t row = 0; row < height; ++row) {
        const uint8_t* pixel = image.RowPointer(row);
        const uint8_t* opacity = image.AlphaPlane() + static_cast<size_t>(row) * width;
        uint8_t* out = line.get();
        for (uint32_t x = 0; x < width; ++x, pixel += 3, out += 4) {
            out[0] = pixel[0];
            out[1] = pixel[1];
            out[2] = pixel[2];
            out[3] = opacity[x];
        }
        if (!WriteAll(stream, line.get(), static_cast<size_t>(rowBytes))) return kWriteError;
    }
    return nullptr;
}
