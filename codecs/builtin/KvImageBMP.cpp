// BMP: the Windows device-independent bitmap stored in a file, optionally behind a 14-byte
// "BM" file header. Reads OS/2 1.x (12-byte) and 2.x (64-byte) headers, the Windows 40-byte
// header and its longer successors (V2 to V5), 1, 4 and 8-bit palette images uncompressed or
// run-length coded (RLE8, RLE4), 24-bit, 16-bit (5-5-5 or bit fields) and 32-bit pixels (bit
// fields, or BI_RGB with the fourth byte as alpha), bottom-up or top-down; 2-bit pixels
// (widened to 4 bits); bit fields of any contiguous masks, an alpha mask included; JPEG and
// PNG payloads through those codecs. Short pixel data is kept and noted as damage. A V5
// header's embedded ICC profile is kept as the image's metadata.
// Writes 1, 4, 8 and 24-bit uncompressed files, and 32-bit ones for 24-bit images with alpha;
// an image with an RGB ICC profile gets a V5 header embedding it after the pixels.
// Refuses Huffman and RLE24 payloads and bit counts without a layout (0, 64 ...).
#include "codecs/builtin/KvImageBMP.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "codecs/builtin/DibReader.h"
#include "codecs/common/ByteReader.h"
#include "codecs/common/IccProfile.h"
#include "codecs/common/CodecBoundary.h"
#include "image/InnerDecode.h"
#include "codecs/library/KvImageJPG.h"
#include "codecs/library/KvImagePNG.h"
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
    void ReadEmbeddedProfile(bool hasFileHeader);
    void ReadPalette();
    const char* ReadPixels();
    const char* ReadEmbedded();
    void ReadTwoBit();
    const char* ReadBitfields16();
    const char* ReadPixels32();
    bool ReadMasks(uint32_t& red, uint32_t& green, uint32_t& blue, uint32_t& alpha);
    // Notes damage when the stream supplied fewer of the bytes the rows need than the last
    // row's padding accounts for (writers often leave that padding off).
    void CheckSupplied(uint64_t delivered, uint64_t rowBytes, uint64_t bitsPerPixel);

    // Fills the 24-bit pixel buffer from 16-bit or 32-bit pixels with the given channel
    // masks, and the alpha plane from the alpha mask when there is one. 16-bit source rows
    // are ((width + 1) / 2) x 4 bytes apart and may be the start of the pixel buffer itself
    // (widened in place from the end); 32-bit rows are width x 4 apart, and only the first
    // sourceRows of them arrived: the rest keep the pixels the reader cleared, and alpha 0.
    void ExpandBitfields(const uint8_t* source, uint32_t redMask, uint32_t greenMask, uint32_t blueMask,
                         uint32_t bitCount, uint32_t alphaMask = 0, uint32_t sourceRows = UINT32_MAX);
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
        header = DibReader::ParseCoreHeader(std::span<const uint8_t, DibReader::kCoreHeaderSize>(bytes, DibReader::kCoreHeaderSize));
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

// A bare bitmap starts with its header's size: 12 (OS/2 1.x) or 40 and more.
bool KvImageBMP::HasSignature(const uint8_t* head, uint32_t size)
{
    if (size < kFileHeaderSize) return false;
    const uint32_t headerSize = LoadLE32(head);
    return LoadLE16(head) == kFileType || headerSize == DibReader::kCoreHeaderSize ||
           headerSize >= DibReader::kInfoHeaderSize;
}

bool KvImageBMP::ReadHeader(KvFile* stream, CodecHeader& found)
{
    return headerOnly.Run(found, [&] { return Decode(stream); });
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

    // OS/2 2.x headers give these two codings other meanings (RLE24, and none for 5).
    const bool embedded = file.biCompression == DibReader::kJpeg || file.biCompression == DibReader::kPng;
    const bool embeddedPicture = embedded && file.biSize != DibReader::kOs2v2HeaderSize && !coreHeader;
    // An embedded picture's header is read with the picture: the bitmap's own header answers.
    if (image.headerOnly) {
        CodecHeader& found = *image.headerOnly;
        found.format = FORMAT_BMP;
        found.width = width;
        found.height = height;
        const uint32_t bits = embeddedPicture ? 0 : file.biBitCount;
        found.palette = bits != 0 && bits <= 8;
        found.samplesPerPixel = bits == 0 ? 0 : bits <= 8 ? 1 : bits == 32 ? 4 : 3;
        found.bitsPerSample = bits == 0 ? 0 : bits <= 8 ? bits : 8;
        found.alpha = bits == 32;
        found.probeText = "output dimensions returned";
        return nullptr;
    }
    if (embeddedPicture) return ReadEmbedded();
    switch (file.biBitCount) {
    case 1: case 2: case 4: case 8: case 16: case 24: case 32:
        break;
    default:
        // No layout to read them by (0, 64 ...): an all-black picture would hide the refusal.
        return "bit count not supported";
    }

    if (!image.Create(width, height, file.biBitCount, FORMAT_BMP)) return "";
    // Every pixel the stream does not supply is 0. An uncompressed block read clears its own
    // unread tail, which spares the largest files a second pass over their pixels.
    const bool blockRead = file.biCompression == DibReader::kRgb &&
                           (file.biBitCount == 1 || file.biBitCount == 4 || file.biBitCount == 8 || file.biBitCount == 24);
    if (!blockRead) image.Fill(0);
    image.SetResolutionX(DotsPerInch(file.biXPelsPerMeter));
    image.SetResolutionY(DotsPerInch(file.biYPelsPerMeter));
    if (image.Interrupt() != 0) return "Cancelled";

    if (image.HasPalette()) ReadPalette();
    if (image.Interrupt() != 0) return "Cancelled";

    if (const char* failure = ReadPixels()) return failure;
    if (topDown && !image.FlipVertical()) return kNoMemory;
    ReadEmbeddedProfile(hasFileHeader);
    return nullptr;
}

// A V5 header whose colour space is PROFILE_EMBEDDED ("MBED") gives the offset of an ICC
// profile from the header's start and its size; it is kept as the image's metadata. A profile
// that is not wholly in the stream is left out: the picture does not depend on it.
void KvImageBMP::Reader::ReadEmbeddedProfile(bool hasFileHeader)
{
    constexpr uint32_t kV5HeaderSize = 124;
    constexpr uint32_t kProfileEmbedded = 0x4D424544;
    if (file.biSize < kV5HeaderSize || coreHeader) return;
    const int64_t headerStart = int64_t{start} + (hasFileHeader ? kFileHeaderSize : 0);
    uint8_t fields[4 + 8];
    if (!stream->Seek(static_cast<int32_t>(headerStart + 56), 0) || !ReadExact(stream, fields, 4)) return;
    if (LoadLE32(fields) != kProfileEmbedded) return;
    if (!stream->Seek(static_cast<int32_t>(headerStart + 112), 0) || !ReadExact(stream, fields + 4, 8)) return;
    const uint32_t offset = LoadLE32(fields + 4);
    const uint32_t size = LoadLE32(fields + 8);
    const int64_t at = headerStart + offset;
    if (size == 0 || size > limits::kIccBytes || at + size > stream->Size() || !stream->Seek(static_cast<int32_t>(at), 0))
        return;
    try {
        std::vector<uint8_t> profile(size);
        if (ReadExact(stream, profile.data(), size)) image.SetMetadataBlob(KvMetadata::kIcc, profile.data(), size);
    } catch (const std::bad_alloc&) {
    }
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
            if (positioned) CheckSupplied(reader.ReadPixelBuffer(image), image.RowStride(), file.biBitCount);
            else image.Fill(0);
        } else if (file.biCompression == DibReader::kRle8) {
            if (positioned && !reader.DecodeRle8(image)) image.NoteDamage("run-length data cut short");
        } else if (file.biCompression == DibReader::kRle4) {
            if (positioned && !reader.DecodeRle4(image)) image.NoteDamage("run-length data cut short");
        } else {
            return "compression type not supported";
        }
        if (!positioned) image.NoteDamage("pixel data missing");
        return nullptr;
    }
    case 2:
        if (file.biCompression != DibReader::kRgb) {
            SeekToPixels();
            return "compression type not supported";
        }
        ReadTwoBit();
        return nullptr;
    case 16:
        return ReadBitfields16();
    case 24: {
        const bool positioned = SeekToPixels();
        if (file.biCompression != DibReader::kRgb) return "unknown compression";
        if (positioned) {
            CheckSupplied(reader.ReadPixelBuffer(image), image.RowStride(), 24);
        } else {
            image.Fill(0);
            image.NoteDamage("pixel data missing");
        }
        return nullptr;
    }
    default:
        return ReadPixels32();
    }
}

void KvImageBMP::Reader::CheckSupplied(uint64_t delivered, uint64_t rowBytes, uint64_t bitsPerPixel)
{
    const uint64_t needed = rowBytes * image.Height();
    const uint64_t padding = rowBytes - (image.Width() * bitsPerPixel + 7) / 8;
    if (delivered + padding < needed) image.NoteDamage("pixel data cut short");
}

// A JPEG or PNG stream in place of the rows: our own codec for that format reads it.
const char* KvImageBMP::Reader::ReadEmbedded()
{
    if (!SeekToPixels()) return "embedded picture missing";
    const int32_t here = stream->Tell();
    const int32_t size = stream->Size();
    const uint64_t available = here >= 0 && size > here ? static_cast<uint64_t>(size - here) : 0;
    const size_t length = AllocationOrFail(available, 1, limits::ImageBytes(), kNoMemory);
    std::vector<uint8_t> embedded(length);
    const size_t got = ReadSome(stream, embedded.data(), length);
    KvMemFile memory(embedded.data(), static_cast<int32_t>(got));
    KvImageJPG jpeg;
    KvImagePNG png;
    KvImage& picture = file.biCompression == DibReader::kJpeg ? static_cast<KvImage&>(jpeg) : png;
    const bool isJpeg = file.biCompression == DibReader::kJpeg;
    const bool decoded = RunInnerDecode(image, picture, false, InnerFailure::Drop,
                                        [&](KvImage&) { return isJpeg ? jpeg.Decode(&memory) : png.Decode(&memory); });
    if (!decoded) return "embedded picture unreadable";
    // What the embedded stream's own codec noted about it (its damage) came over with its picture.
    image.SetFormat(FORMAT_BMP);
    return nullptr;
}

// Two bits a pixel, four to a byte, widened to the 4-bit layout: each source byte gives two.
void KvImageBMP::Reader::ReadTwoBit()
{
    if (!SeekToPixels()) {
        image.NoteDamage("pixel data missing");
        return;
    }
    const uint32_t width = image.Width();
    const uint64_t sourceRow = DibReader::RowBytes(width, 2);
    const size_t bytes = AllocationOrFail(sourceRow, image.Height(), limits::ImageBytes(), kNoMemory);
    size_t delivered = 0;
    const std::unique_ptr<uint8_t[]> source = DibReader(stream).ReadBlock(bytes, &delivered);
    if (!source) FailCodec(kNoMemory);
    CheckSupplied(delivered, sourceRow, 2);
    const size_t pairs = (width + 1) / 2;
    uint8_t* const rows = image.RowPointer(0);
    for (uint32_t row = 0; row < image.Height(); ++row) {
        const uint8_t* in = source.get() + row * sourceRow;
        uint8_t* out = rows + static_cast<size_t>(row) * image.RowStride();
        for (size_t k = 0; k < pairs; ++k) {
            const uint8_t byte = in[k / 2];
            const int high = (k & 1) ? 2 : 6;
            out[k] = static_cast<uint8_t>(((byte >> high) & 3) << 4 | ((byte >> (high - 2)) & 3));
        }
    }
}

// Headers from 56 bytes on hold an alpha mask after the three colour masks.
bool KvImageBMP::Reader::ReadMasks(uint32_t& red, uint32_t& green, uint32_t& blue, uint32_t& alpha)
{
    uint8_t masks[16];
    const size_t count = file.biSize >= 56 ? 16 : 12;
    if (!ReadExact(stream, masks, count)) return false;
    red = LoadLE32(masks);
    green = LoadLE32(masks + 4);
    blue = LoadLE32(masks + 8);
    alpha = count == 16 ? LoadLE32(masks + 12) : 0;
    return true;
}

const char* KvImageBMP::Reader::ReadBitfields16()
{
    uint32_t red = 0x7C00, green = 0x03E0, blue = 0x001F, alpha = 0;
    // Masks that are not there mean the pixels after them are not there either.
    if ((file.biCompression == DibReader::kBitfields && !ReadMasks(red, green, blue, alpha)) || !SeekToPixels()) {
        image.NoteDamage("pixel data missing");
        return nullptr;
    }
    // The 16-bit rows are read into the start of the 24-bit buffer and widened in place.
    const uint64_t sourceRow = (image.Width() + 1ull) / 2 * 4;
    const uint64_t sourceBytes = ProductOrFail(image.Height(), sourceRow, kNoMemory);
    const size_t delivered =
        ReadSome(stream, image.RowPointer(0), static_cast<size_t>(std::min<uint64_t>(sourceBytes, image.ImageSize())));
    CheckSupplied(delivered, sourceRow, 16);
    ExpandBitfields(image.RowPointer(0), red, green, blue, 16, alpha);
    return nullptr;
}

const char* KvImageBMP::Reader::ReadPixels32()
{
    uint32_t red = 0x00FF0000, green = 0x0000FF00, blue = 0x000000FF, alpha = 0;
    const bool withAlpha = file.biCompression == DibReader::kRgb;
    if (file.biCompression == DibReader::kBitfields) {
        if (!ReadMasks(red, green, blue, alpha)) {
            image.NoteDamage("pixel data missing");
            return nullptr;
        }
    } else if (!withAlpha) {
        SeekToPixels();
        return "unknown compression";
    }
    if (!SeekToPixels()) {
        image.NoteDamage("pixel data missing");
        return nullptr;
    }

    const size_t pixels = static_cast<size_t>(image.Width()) * image.Height();
    const size_t sourceBytes = AllocationOrFail(pixels, 4, limits::LibraryBytes(), kNoMemory);
    size_t delivered = 0;
    std::unique_ptr<uint8_t[]> source = DibReader(stream).ReadBlock(sourceBytes, &delivered);
    if (!source) return kNoMemory;
    const uint64_t sourceRow = static_cast<uint64_t>(image.Width()) * 4;
    CheckSupplied(delivered, sourceRow, 32);
    // Rows that never arrived are 0 throughout; only those that did are worth a pass.
    const uint32_t sourceRows = static_cast<uint32_t>((delivered + sourceRow - 1) / sourceRow);
    const size_t suppliedPixels = std::min<size_t>(pixels, static_cast<size_t>(sourceRows) * image.Width());

    if (withAlpha) {
        if (!image.CreateAlpha()) return kNoMemory;
        uint8_t* plane = image.AlphaPlane();
        uint8_t seen = 0;
        for (size_t i = 0; i < suppliedPixels; ++i) {
            plane[i] = source[i * 4 + 3];
            seen |= plane[i];
        }
        std::memset(plane + suppliedPixels, 0, pixels - suppliedPixels);
        // Writers that leave the fourth byte unused fill it with 0: that means opaque.
        if (seen == 0) image.InvertAlpha();
    }
    ExpandBitfields(source.get(), red, green, blue, 32, alpha, sourceRows);
    return nullptr;
}

void KvImageBMP::Reader::ExpandBitfields(const uint8_t* source, uint32_t redMask, uint32_t greenMask,
                                         uint32_t blueMask, uint32_t bitCount, uint32_t alphaMask,
                                         uint32_t sourceRows)
{
    if (!image.HasPixels() || !source) return;
    const uint32_t width = image.Width();
    // Rows by offset from the first: asking the image for each row's address costs more than
    // the row itself on a tall, narrow picture.
    uint8_t* const rows = image.RowPointer(0);
    const size_t rowStride = image.RowStride();
    const BitfieldPixel decoder(static_cast<uint16_t>(bitCount), redMask, greenMask, blueMask, alphaMask);
    const bool hasAlpha = decoder.HasAlpha();
    if (hasAlpha && !image.CreateAlpha()) FailCodec(kNoMemory);
    uint8_t alphaSeen = 0;
    if (bitCount == 16) {
        const size_t sourceStride = (width + 1ull) / 2 * 4;
        // From the last row and pixel to the first: the source may be this buffer's own start.
        for (uint32_t row = image.Height(); row-- > 0;) {
            const uint8_t* in = source + row * sourceStride;
            uint8_t* out = rows + row * rowStride;
            uint8_t* opacity = hasAlpha ? image.AlphaPlane() + static_cast<size_t>(row) * width : nullptr;
            for (uint32_t x = width; x-- > 0;) {
                const uint32_t word = LoadLE16(in + 2 * static_cast<size_t>(x));
                if (opacity) alphaSeen |= opacity[x] = decoder.Alpha(word);
                decoder.Decode(word, out + 3 * static_cast<size_t>(x));
            }
        }
    } else if (bitCount == 32) {
        const size_t sourceStride = static_cast<size_t>(width) * 4;
        const uint32_t height = image.Height();
        const uint32_t supplied = std::min(sourceRows, height);
        if (hasAlpha) {
            std::memset(image.AlphaPlane() + static_cast<size_t>(supplied) * width, 0,
                        static_cast<size_t>(height - supplied) * width);
        }
        for (uint32_t row = 0; row < supplied; ++row) {
            const uint8_t* in = source + row * sourceStride;
            uint8_t* out = rows + row * rowStride;
            uint8_t* opacity = hasAlpha ? image.AlphaPlane() + static_cast<size_t>(row) * width : nullptr;
            for (uint32_t x = 0; x < width; ++x, in += 4, out += 3) {
                const uint32_t word = LoadLE32(in);
                if (opacity) alphaSeen |= opacity[x] = decoder.Alpha(word);
                decoder.Decode(word, out);
            }
        }
    }
    // An alpha mask over bytes that are 0 everywhere is unused, not "all transparent".
    if (hasAlpha && alphaSeen == 0) image.InvertAlpha();
}

// One encode: the file header, the image's own header and palette, then the rows.
struct KvImageBMP::Writer {
    KvImageBMP& image;
    KvFile* stream;
    // An RGB profile makes the header a V5 one that embeds it after the pixels; without one
    // the file is the plain 40-byte header's, as always.
    std::span<const uint8_t> profile = ProfileToWrite(image, false);

    // Failure text or null.
    const char* Write()
    {
        return (image.HasPalette() || !image.HasAlpha()) ? WriteBitmap() : WriteWithAlpha();
    }
    const char* WriteBitmap();
    const char* WriteWithAlpha();
    static constexpr uint32_t kV5Extension = 124 - DibReader::kInfoHeaderSize;
    uint8_t extension[kV5Extension] = {};

    uint64_t HeaderExtension() const { return profile.empty() ? 0 : kV5Extension; }
    void PrepareV5(uint64_t pixelBytes, uint8_t* infoHeader);
    bool WriteV5Extension() { return profile.empty() || WriteAll(stream, extension, sizeof extension); }
    bool WriteProfile() { return profile.empty() || WriteAll(stream, profile.data(), profile.size()); }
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

// The V5 fields after the 40-byte header: no masks (the pixels stay BI_RGB), the colour space
// "MBED" with the perceptual intent, and where the profile lies from the header's start: after
// the palette and pixels. Also makes the stored header size 124.
void KvImageBMP::Writer::PrepareV5(uint64_t pixelBytes, uint8_t* infoHeader)
{
    if (profile.empty()) return;
    HeaderBuilder(std::span<uint8_t>(infoHeader, DibReader::kInfoHeaderSize)).Put32(0, 124);
    HeaderBuilder out(extension);
    out.Put32(56 - DibReader::kInfoHeaderSize, 0x4D424544);  // PROFILE_EMBEDDED
    out.Put32(108 - DibReader::kInfoHeaderSize, 4);           // LCS_GM_IMAGES
    out.Put32(112 - DibReader::kInfoHeaderSize, static_cast<uint32_t>(124 + image.PaletteBytes() + pixelBytes));
    out.Put32(116 - DibReader::kInfoHeaderSize, static_cast<uint32_t>(profile.size()));
}

const char* KvImageBMP::Writer::WriteBitmap()
{
    const uint64_t pixelOffset = kFileHeaderSize + DibReader::kInfoHeaderSize + HeaderExtension() + image.PaletteBytes();
    Headers headers;
    if (!StoreFileHeader(headers, pixelOffset, uint64_t{image.ImageSize()} + profile.size())) return "image too large for BMP";
    DibReader::StoreInfoHeader(image.header, InfoPart(headers));
    // The palette and the rows are adjacent in the image block, as they are in the file.
    const uint8_t* block = image.Palette() ? reinterpret_cast<const uint8_t*>(image.Palette()) : image.RowPointer(0);
    PrepareV5(image.ImageSize(), headers + kFileHeaderSize);
    if (!WriteAll(stream, headers, sizeof headers) || !WriteV5Extension() ||
        !WriteAll(stream, block, static_cast<size_t>(image.PaletteBytes()) + image.ImageSize()) || !WriteProfile())
        return kWriteError;
    return nullptr;
}

const char* KvImageBMP::Writer::WriteWithAlpha()
{
    const uint32_t width = image.Width();
    const uint32_t height = image.Height();
    const uint64_t rowBytes = static_cast<uint64_t>(width) * 4;
    const uint64_t pixelBytes = ProductOrFail(rowBytes, height, "image too large for BMP");
    const uint64_t pixelOffset = kFileHeaderSize + DibReader::kInfoHeaderSize + HeaderExtension();
    Headers headers;
    if (!StoreFileHeader(headers, pixelOffset, pixelBytes + profile.size())) return "image too large for BMP";
    BITMAPINFOHEADER written = image.header;
    written.biBitCount = 32;
    written.biCompression = DibReader::kRgb;
    written.biSizeImage = static_cast<uint32_t>(pixelBytes);
    written.biClrUsed = 0;
    DibReader::StoreInfoHeader(written, InfoPart(headers));
    PrepareV5(pixelBytes, headers + kFileHeaderSize);
    if (!WriteAll(stream, headers, sizeof headers) || !WriteV5Extension()) return kWriteError;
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
    return WriteProfile() ? nullptr : kWriteError;
}
