// ICO and CUR: a 6-byte directory header, 16-byte entries, and per entry either a
// device-independent bitmap (header with doubled height, palette, colour rows, then a 1-bit
// AND mask where 1 marks a transparent pixel) or a complete PNG stream.
//
// Reads icons and cursors (a cursor's hot spot is ignored): the entry named by frameIndex,
// bitmap entries of 1, 4, 8, 24 and 32 bits (32-bit alpha into the alpha plane) at the size
// their own header gives, and PNG entries (data that starts with the PNG signature) through
// the PNG codec. The AND mask becomes alpha, a transparent colour or a
// transparent palette index. Writes one-image icons: a bitmap entry with its mask, or a PNG
// entry when a side is above 255 (the directory's size bytes cannot hold it). Refuses palette
// depths without a palette and several-image writes.
#include "codecs/builtin/KvImageICO.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "codecs/builtin/DibReader.h"
#include "codecs/common/ByteReader.h"
#include "codecs/common/CodecBoundary.h"
#include "image/InnerDecode.h"
#include "codecs/library/KvImagePNG.h"
#include "image/KvFile.h"

namespace {

constexpr uint32_t kDirectoryBytes = 6;
constexpr uint32_t kEntryBytes = 16;
constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// Running out of memory anywhere in a decode or encode leaves the allocator's own word.
constexpr const char* kNoMemory = "std::bad_alloc";

// AND mask rows are 1 bit a pixel, padded to 4 bytes, bottom-up like the colour rows.
uint32_t MaskRowBytes(uint32_t width)
{
    return static_cast<uint32_t>(DibReader::RowBytes(width, 1));
}

struct Size {
    uint32_t width;
    uint32_t height;
};

// The bitmap's own header decides its size, as it decides the layout of the rows and the mask
// after it; the directory's size bytes only stand in for a header that gives no usable size.
// The header's height covers the colour rows and the mask.
Size BitmapSize(const BITMAPINFOHEADER& bitmap, uint32_t directoryWidth, uint32_t directoryHeight)
{
    const bool usable = bitmap.biWidth > 0 && bitmap.biHeight > 1;
    if (!usable) return {directoryWidth, directoryHeight};
    return {static_cast<uint32_t>(bitmap.biWidth), static_cast<uint32_t>(bitmap.biHeight) / 2};
}

bool MaskBit(const uint8_t* mask, uint32_t rowBytes, uint32_t x, uint32_t y)
{
    return ((mask[static_cast<size_t>(y) * rowBytes + x / 8] >> (7 - x % 8)) & 1) != 0;
}

}  // namespace

// The directory's reserved word 0 and type 1 (icon) or 2 (cursor).
bool KvImageICO::HasSignature(const uint8_t* head, uint32_t size)
{
    if (size < kDirectoryBytes) return false;
    const uint16_t type = LoadLE16(head + 2);
    return LoadLE16(head) == 0 && (type == 1 || type == 2);
}

bool KvImageICO::ReadHeader(KvFile* stream, CodecHeader& found)
{
    return headerOnly.Run(found, [&] { return Decode(stream); });
}

bool KvImageICO::Decode(KvFile* stream)
{
    return RunCodecStep(*this, kNoMemory, [&] { return DecodeEntry(stream); });
}

bool KvImageICO::DecodeEntry(KvFile* stream)
{
    if (stream == nullptr) return false;
    const int64_t start = stream->Tell();
    DibReader reader(stream);
    uint8_t directory[kDirectoryBytes];
    if (!ReadExact(stream, directory, sizeof directory)) return false;
    const uint16_t type = LoadLE16(directory + 2);
    if (LoadLE16(directory) != 0 || (type != 1 && type != 2)) return false;
    const uint16_t entries = LoadLE16(directory + 4);
    info.frameCount = entries;

    const int32_t wanted = info.frameIndex;
    if (wanted < 0 || wanted >= entries) return false;
    // Only the wanted entry matters; the ones before it are passed over unread.
    uint8_t entry[kEntryBytes];
    if (!reader.Skip(static_cast<uint64_t>(wanted) * kEntryBytes) || !ReadExact(stream, entry, sizeof entry))
        return false;
    // A size byte of 0 stands for 256, the one size the byte cannot hold.
    const uint32_t width = entry[0] != 0 ? entry[0] : 256;
    const uint32_t height = entry[1] != 0 ? entry[1] : 256;
    const int64_t dataStart = start + LoadLE32(entry + 12);
    if (start < 0 || dataStart > std::numeric_limits<int32_t>::max()) return false;
    if (!stream->Seek(static_cast<int32_t>(dataStart), 0)) return false;
    // The data's own signature tells a PNG entry: size bytes of 0 mean 256, which bitmap
    // entries have too, and writers give PNG entries their real size as often as not.
    uint8_t signature[8] = {};
    const bool pngEntry = ReadExact(stream, signature, sizeof signature) &&
                          std::memcmp(signature, kPngSignature, sizeof signature) == 0;
    if (!stream->Seek(static_cast<int32_t>(dataStart), 0)) return false;

    if (headerOnly) {
        CodecHeader& found = *headerOnly;
        if (pngEntry) {
            KvImagePNG entry;
            if (!RunInnerDecode(*this, entry, false, InnerFailure::Text,
                                [&](KvImage&) { return entry.ReadHeader(stream, found); }))
                return false;
            info.frameCount = entries;
        } else {
            uint8_t headerBytes[DibReader::kInfoHeaderSize];
            const bool bitmapHeader = ReadExact(stream, headerBytes, sizeof headerBytes);
            const BITMAPINFOHEADER bitmap = bitmapHeader ? DibReader::ParseInfoHeader(headerBytes) : BITMAPINFOHEADER{};
            const Size size = bitmapHeader ? BitmapSize(bitmap, width, height) : Size{width, height};
            found.width = size.width;
            found.height = size.height;
            found.palette = bitmap.biBitCount <= 8;
            found.samplesPerPixel = bitmap.biBitCount <= 8 ? 1 : bitmap.biBitCount > 24 ? 4 : 3;
            found.bitsPerSample = bitmap.biBitCount <= 8 ? bitmap.biBitCount : 8;
            found.alpha = bitmap.biBitCount > 24;
        }
        found.format = FORMAT_ICO;
        found.frameCount = entries;
        found.probeText = nullptr;
        return true;
    }

    if (pngEntry) return DecodePngEntry(stream, entries);
    return DecodeBitmapEntry(stream, width, height);
}

// A PNG entry that does not decode is a failed decode with the PNG codec's reason: reporting
// success would hand the caller an image without pixels.
bool KvImageICO::DecodePngEntry(KvFile* stream, uint16_t entries)
{
    KvImagePNG picture;
    if (!RunInnerDecode(*this, picture, false, InnerFailure::Text, [&](KvImage&) { return picture.Decode(stream); }))
        return false;
    info.frameCount = entries;
    SetFormat(FORMAT_ICO);
    return true;
}

bool KvImageICO::DecodeBitmapEntry(KvFile* stream, uint32_t width, uint32_t height)
{
    DibReader reader(stream);
    uint8_t headerBytes[DibReader::kInfoHeaderSize];
    // Without its header an entry has no depth to read the rest by.
    if (!ReadExact(stream, headerBytes, sizeof headerBytes)) return false;
    const BITMAPINFOHEADER bitmap = DibReader::ParseInfoHeader(headerBytes);
    const Size size = BitmapSize(bitmap, width, height);
    width = size.width;
    height = size.height;

    if (Create(width, height, bitmap.biBitCount, FORMAT_ICO) == nullptr) return false;
    Fill(0);  // a short file leaves the rest of the pixels 0
    reader.ReadPalette(*this, bitmap.biClrUsed != 0 ? bitmap.biClrUsed : ColorCount(), 4, false);

    // Rows are read one at a time, so a few bytes that claim a huge entry cost no more than the
    // picture itself; a short entry keeps what arrived, and no mask can follow it.
    if (bitmap.biBitCount > 24) {
        if (!CreateAlpha()) {
            SetLastError("KvImage::Create can't allocate memory");
            return false;
        }
        std::vector<uint8_t> line(static_cast<size_t>(width) * 4);
        uint8_t* row = RowPointer(0);
        uint8_t* alphaRow = alpha;
        for (uint32_t y = 0; y < height; ++y, row += RowStride(), alphaRow += width) {
            const size_t got = ReadSome(stream, line.data(), line.size());
            const uint8_t* source = line.data();
            for (size_t x = 0; x < got / 4; ++x, source += 4) {
                row[3 * x] = source[0];
                row[3 * x + 1] = source[1];
                row[3 * x + 2] = source[2];
                alphaRow[x] = source[3];
            }
            if (got < line.size()) {
                // What never arrived is clear.
                uint8_t* const cut = alphaRow + got / 4;
                std::memset(cut, 0, static_cast<size_t>(width) * height - static_cast<size_t>(cut - alpha));
                NoteDamage("pixel data cut short");
                return true;
            }
        }
    } else if (reader.ReadPixelBuffer(*this) < ImageSize()) {
        NoteDamage("pixel data cut short");
        return true;
    }

    const uint32_t maskRowBytes = MaskRowBytes(width);
    std::vector<uint8_t> mask(static_cast<size_t>(height) * maskRowBytes);
    if (!ReadExact(stream, mask.data(), mask.size())) return true;  // no mask: opaque
    bool allSet = true;
    for (uint8_t byte : mask) allSet = allSet && byte == 0xFF;
    if (allSet) {
        // Every pixel XOR-ed onto the screen: the closest still picture is the negative.
        SetTransparentIndex(0);
        InvertColors();
        return true;
    }
    ApplyMask(mask.data(), maskRowBytes, bitmap.biBitCount);
    return true;
}

void KvImageICO::ApplyMask(const uint8_t* mask, uint32_t maskRowBytes, uint32_t bitCount)
{
    const uint32_t width = Width();
    const uint32_t height = Height();
    const size_t pixels = static_cast<size_t>(width) * height;
    // 32-bit data carries its own alpha, which is finer than the mask and wins over it
    // (a mask bit would turn a half-transparent pixel fully transparent). A fourth byte that
    // is 0 everywhere is unused, not "all transparent": then the mask alone decides.
    bool fileAlpha = HasAlpha();
    if (fileAlpha && std::all_of(alpha, alpha + pixels, [](uint8_t value) { return value == 0; })) {
        std::memset(alpha, 255, pixels);
        fileAlpha = false;
    }
    bool alphaNeeded = fileAlpha;
    if (!HasAlpha()) CreateAlpha();
    if (!fileAlpha)
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width; ++x)
                if (MaskBit(mask, maskRowBytes, x, y)) {
                    PutAlpha(static_cast<int32_t>(x), static_cast<int32_t>(y), 0);
                    alphaNeeded = true;
                }
    if (!alphaNeeded) DropAlpha();

    // When every masked pixel has one colour, that colour is a cheaper description of the
    // transparency than an alpha plane, but only where it says the same: a key that also
    // matches opaque pixels, or a plane with partial alpha, would lose part of the picture.
    bool found = false;
    bool single = true;
    RGBQUAD first{};
    uint8_t firstIndex = 0;
    for (uint32_t y = 0; y < height && single; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            if (!MaskBit(mask, maskRowBytes, x, y)) continue;
            const RGBQUAD color = ColorAt(static_cast<int32_t>(x), static_cast<int32_t>(y), false);
            if (!found) {
                first = color;
                firstIndex = IndexAt(static_cast<int32_t>(x), static_cast<int32_t>(y));
                found = true;
            } else if (!(color == first)) {
                single = false;
                break;
            }
        }
    if (found && single && KeyIsExact(first, firstIndex)) {
        SetTransparentColor(first);
        SetTransparentIndex(firstIndex);
        DropAlpha();
    }

    if (bitCount > 8) return;
    // A palette image can carry the mask as an index of its own: the highest one no pixel uses.
    bool used[256] = {};
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) used[IndexAtUnchecked(static_cast<int32_t>(x), static_cast<int32_t>(y))] = true;
    for (int32_t unused = static_cast<int32_t>(ColorCount()) - 1; unused >= 0; --unused) {
        if (used[unused]) continue;
        bool recoloured = false;
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width; ++x)
                if (MaskBit(mask, maskRowBytes, x, y)) {
                    PutIndex(static_cast<int32_t>(x), static_cast<int32_t>(y), static_cast<uint8_t>(unused));
                    recoloured = true;
                }
        if (recoloured) SetTransparentIndex(unused);
        DropAlpha();
        return;
    }
}

// True when "colour is key" (palette images: "index is key") marks exactly the pixels whose
// alpha is 0, and every other pixel is fully opaque.
bool KvImageICO::KeyIsExact(RGBQUAD key, uint8_t keyIndex) const
{
    if (!HasAlpha()) return true;
    const uint32_t width = Width();
    const bool palette = HasPalette();
    for (uint32_t y = 0; y < Height(); ++y) {
        const uint8_t* row = RowPointer(y);
        const uint8_t* alphaRow = alpha + static_cast<size_t>(y) * width;
        for (uint32_t x = 0; x < width; ++x) {
            if (alphaRow[x] != 0 && alphaRow[x] != 255) return false;
            const bool keyed = palette ? IndexAtUnchecked(static_cast<int32_t>(x), static_cast<int32_t>(y)) == keyIndex
                                       : row[3 * x] == key.rgbBlue && row[3 * x + 1] == key.rgbGreen &&
                                             row[3 * x + 2] == key.rgbRed;
            if (keyed != (alphaRow[x] == 0)) return false;
        }
    }
    return true;
}

bool KvImageICO::Encode(KvFile* stream, bool append, int pageCount)
{
    return RunCodecStep(*this, kNoMemory, [&] { return EncodeIcon(stream, append, pageCount); });
}

bool KvImageICO::EncodeIcon(KvFile* stream, bool append, int pageCount)
{
    if (EncodeBlocked(stream)) return false;
    if (append || pageCount != 0) {
        SetLastError("ICO: only single-image files are written");
        return false;
    }
    const uint32_t width = Width();
    const uint32_t height = Height();
    const uint32_t depth = BitDepth();
    if (depth <= 8 && !HasPalette()) return false;

    const uint32_t maskRowBytes = MaskRowBytes(width);
    const uint64_t maskBytes = uint64_t{height} * maskRowBytes;
    uint32_t bitCount = depth;
    uint64_t dataBytes = ImageSize();
    if (HasAlpha() && !HasPalette()) {
        bitCount = 32;
        dataBytes = uint64_t{width} * height * 4;
    }
    uint64_t resourceBytes = 40 + uint64_t{PaletteBytes()} + dataBytes + maskBytes;

    uint8_t entry[kEntryBytes] = {};
    entry[0] = static_cast<uint8_t>(width);
    entry[1] = static_cast<uint8_t>(height);
    entry[2] = static_cast<uint8_t>(ColorCount());
    HeaderBuilder fields(entry);
    fields.Put16(6, static_cast<uint16_t>(bitCount));
    fields.Put32(12, kDirectoryBytes + kEntryBytes);

    KvMemFile png;
    const bool pngEntry = width > 255 || height > 255;
    if (pngEntry) {
        KvImage copy(*this);
        KvImagePNG writer;
        writer.BorrowFrom(&copy);
        if (!png.OpenGrowable() || !writer.Encode(&png)) {
            SetLastError(writer.LastError());
            return false;
        }
        entry[0] = entry[1] = 0;
        resourceBytes = static_cast<uint32_t>(png.Size());
    }
    fields.Put32(8, static_cast<uint32_t>(resourceBytes));

    const uint8_t directory[kDirectoryBytes] = {0, 0, 1, 0, 1, 0};
    bool written = WriteAll(stream, directory, sizeof directory) && WriteAll(stream, entry, sizeof entry);
    if (written && pngEntry) written = WriteAll(stream, png.Buffer(), static_cast<size_t>(png.Size()));
    if (written && !pngEntry) written = WriteBitmapEntry(stream, bitCount, static_cast<uint32_t>(dataBytes), maskRowBytes);
    if (!written) {
        SetLastError("Write Error");
        return false;
    }
    return true;
}

bool KvImageICO::WriteBitmapEntry(KvFile* stream, uint32_t bitCount, uint32_t dataBytes, uint32_t maskRowBytes)
{
    const uint32_t width = Width();
    const uint32_t height = Height();
    BITMAPINFOHEADER bitmap{};
    bitmap.biSize = DibReader::kInfoHeaderSize;
    bitmap.biWidth = static_cast<int32_t>(width);
    bitmap.biHeight = static_cast<int32_t>(height * 2);
    bitmap.biPlanes = 1;
    bitmap.biBitCount = static_cast<uint16_t>(bitCount);
    bitmap.biSizeImage = dataBytes;
    uint8_t headerBytes[DibReader::kInfoHeaderSize];
    DibReader::StoreInfoHeader(bitmap, headerBytes);
    if (!WriteAll(stream, headerBytes, sizeof headerBytes)) return false;

    if (HasPalette()) {
        // The transparent entry is written black: with its mask bit set, black leaves the
        // screen untouched where a colour would be XOR-ed onto it.
        const bool keyed = HasTransparentIndex();
        const int32_t transparent = TransparentIndex();
        const RGBQUAD saved = TransparentColor();
        if (keyed) SetPaletteEntry(static_cast<uint32_t>(transparent), 0, 0, 0, 0);
        const bool ok = WriteAll(stream, Palette(), PaletteBytes());
        if (keyed) SetPaletteEntry(static_cast<uint32_t>(transparent), saved);
        if (!ok) return false;
    }

    if (bitCount == 32) {
        std::vector<uint8_t> row(static_cast<size_t>(width) * 4);
        for (uint32_t y = 0; y < height; ++y) {
            const uint8_t* source = RowPointer(y);
            const uint8_t* alphaRow = alpha + static_cast<size_t>(y) * width;
            for (uint32_t x = 0; x < width; ++x) {
                row[4 * x] = source[3 * x];
                row[4 * x + 1] = source[3 * x + 1];
                row[4 * x + 2] = source[3 * x + 2];
                row[4 * x + 3] = alphaRow[x];
            }
            if (!WriteAll(stream, row.data(), row.size())) return false;
        }
    } else if (!WriteAll(stream, RowPointer(0), ImageSize())) {
        return false;
    }

    std::vector<uint8_t> mask(static_cast<size_t>(height) * maskRowBytes, 0);
    const bool paletteAlpha = PaletteHasAlpha();
    const bool keyed = HasTransparentIndex();
    const RGBQUAD key = TransparentColor();
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            const int32_t px = static_cast<int32_t>(x);
            const int32_t py = static_cast<int32_t>(y);
            bool transparent = HasAlpha() && AlphaAtUnchecked(px, py) == 0;
            if (!transparent && paletteAlpha) transparent = ColorAt(px, py, true).rgbReserved == 0;
            if (!transparent && keyed) transparent = ColorAt(px, py, false) == key;
            if (transparent) mask[static_cast<size_t>(y) * maskRowBytes + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
        }
    return WriteAll(stream, mask.data(), mask.size());
}
