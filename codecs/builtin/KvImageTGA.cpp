// TGA (Truevision Targa): one picture behind an 18-byte header, stored uncompressed or as
// run-length packets that may run on from one row into the next.
// Reads image types 1, 2, 3 (colour-mapped, true colour, grey) and their run-length forms 9, 10,
// 11 with 8, 15, 16, 24 or 32-bit pixels and 15/16, 24 or 32-bit colour-map entries, in all four
// row orders; a colour map may start at any first index. 32-bit pixels, 16-bit grey pixels (grey
// and alpha) and 32-bit map entries bring an alpha plane, opaque where every alpha byte is 0;
// 15/16-bit channels widen by a shift of 3, so 5-bit white reads as 0xF8. Pixel data that ends
// inside a row is kept and noted as damage.
// Writes uncompressed files only: 8-bit images with a 256-entry 24-bit colour map, 24-bit images
// as true colour, 32-bit (8 alpha bits) when the image has an alpha plane. Refuses to write 1-
// and 4-bit images and pictures whose sides do not fit the header's 16-bit fields.
#include "codecs/builtin/KvImageTGA.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <vector>

#include "codecs/common/ByteReader.h"
#include "codecs/common/CodecBoundary.h"
#include "image/KvFile.h"

namespace {

constexpr size_t kHeaderSize = 18;
constexpr uint8_t kNoCarriedPacket = 255;
constexpr uint32_t kMaxSide = 65535;

struct TgaHeader {
    uint8_t idLength;
    uint8_t colorMapType;
    uint8_t imageType;
    uint16_t colorMapFirst;
    uint16_t colorMapLength;
    uint8_t colorMapEntryBits;
    uint16_t width;
    uint16_t height;
    uint8_t pixelDepth;
    uint8_t descriptor;
};

TgaHeader ParseHeader(const uint8_t* bytes)
{
    const HeaderFields fields({bytes, kHeaderSize});
    return TgaHeader{fields.U8(0),   fields.U8(1),   fields.U8(2),  fields.U16(3), fields.U16(5),
                     fields.U8(7),   fields.U16(12), fields.U16(14), fields.U8(16), fields.U8(17)};
}

// How one file pixel becomes one image pixel.
enum class PixelKind { Index8, GreyAlpha16, Rgb15, Bgr24, Bgra32 };

struct PixelLayout {
    PixelKind kind;
    uint32_t fileBytes;   // one pixel in the file
    uint32_t imageBytes;  // one pixel in an image row
    bool alpha;           // the pixel carries an alpha value
};

PixelLayout LayoutFor(uint8_t pixelDepth, bool grey)
{
    switch (pixelDepth) {
    case 8: return {PixelKind::Index8, 1, 1, false};
    // A 16-bit grey pixel is a grey byte and an alpha byte, not a 5-5-5 colour.
    case 16:
        if (grey) return {PixelKind::GreyAlpha16, 2, 1, true};
        return {PixelKind::Rgb15, 2, 3, false};
    case 15: return {PixelKind::Rgb15, 2, 3, false};
    case 24: return {PixelKind::Bgr24, 3, 3, false};
    default: return {PixelKind::Bgra32, 4, 3, true};
    }
}

// Blue in bits 0-4, green 5-9, red 10-14; bit 15 (the attribute bit) is ignored.
void Rgb15ToBgr(uint32_t value, uint8_t* target)
{
    target[0] = static_cast<uint8_t>((value & 0x1F) << 3);
    target[1] = static_cast<uint8_t>((value >> 2) & 0xF8);
    target[2] = static_cast<uint8_t>((value >> 7) & 0xF8);
}

// Where decoded pixels go: the image row and its alpha row (null without an alpha plane).
struct RowTarget {
    uint8_t* pixels;
    uint8_t* alpha;
};

void ConvertPixels(const PixelLayout& layout, const uint8_t* source, uint32_t count, RowTarget row,
                   uint32_t column)
{
    uint8_t* target = row.pixels + static_cast<size_t>(column) * layout.imageBytes;
    uint8_t* alpha = row.alpha ? row.alpha + column : nullptr;
    switch (layout.kind) {
    case PixelKind::Index8: std::memcpy(target, source, count); break;
    case PixelKind::Bgr24: std::memcpy(target, source, static_cast<size_t>(count) * 3); break;
    case PixelKind::GreyAlpha16:
        for (uint32_t i = 0; i < count; ++i) {
            target[i] = source[2 * i];
            if (alpha) alpha[i] = source[2 * i + 1];
        }
        break;
    case PixelKind::Rgb15:
        for (uint32_t i = 0; i < count; ++i)
            Rgb15ToBgr(LoadLE16(source + 2 * i), target + 3 * i);
        break;
    case PixelKind::Bgra32:
        for (uint32_t i = 0; i < count; ++i) {
            std::memcpy(target + 3 * i, source + 4 * i, 3);
            if (alpha) alpha[i] = source[4 * i + 3];
        }
        break;
    }
}

void RepeatPixel(const PixelLayout& layout, const uint8_t* value, uint32_t count, RowTarget row, uint32_t column)
{
    ConvertPixels(layout, value, 1, row, column);
    uint8_t* first = row.pixels + static_cast<size_t>(column) * layout.imageBytes;
    for (uint32_t i = 1; i < count; ++i)
        std::memcpy(first + static_cast<size_t>(i) * layout.imageBytes, first, layout.imageBytes);
    if (row.alpha) std::memset(row.alpha + column + 1, row.alpha[column], count - 1);
}

// A packet that did not fit into its row continues at the start of the next. A run keeps its
// pixel value here instead of reading it again.
struct CarriedPacket {
    uint8_t header = kNoCarriedPacket;
    std::array<uint8_t, 4> runValue{};

    bool HoldsRun() const { return header != kNoCarriedPacket && (header & 0x80) != 0; }
};

// Reads count literal pixels into the row from column firstColumn on. A stream that ends early
// leaves the rest of the row as it was and sets cutShort.
void ReadRawPixels(RowTarget row, const PixelLayout& layout, StreamReader& reader, uint32_t count,
                   uint32_t firstColumn, std::vector<uint8_t>& scratch, bool& cutShort)
{
    const size_t wanted = static_cast<size_t>(count) * layout.fileBytes;
    const size_t got = reader.Read(scratch.data(), wanted);
    if (got < wanted) cutShort = true;
    ConvertPixels(layout, scratch.data(), static_cast<uint32_t>(got / layout.fileBytes), row, firstColumn);
}

// Fills count pixels of one row from run-length packets; gives the packet byte to carry into
// the next row (kNoCarriedPacket: none). Sets cutShort when the stream ends inside the row.
uint8_t ReadRlePixels(RowTarget row, const PixelLayout& layout, StreamReader& reader, uint32_t count,
                      CarriedPacket& carried, std::vector<uint8_t>& scratch, bool& cutShort)
{
    uint32_t x = 0;
    while (x < count) {
        uint8_t packet;
        const bool continued = carried.header != kNoCarriedPacket;
        if (continued) {
            packet = carried.header;
            carried.header = kNoCarriedPacket;
        } else {
            const int byte = reader.Byte();
            if (byte < 0) {
                cutShort = true;
                break;
            }
            packet = static_cast<uint8_t>(byte);
        }
        const uint32_t remaining = count - x;
        if (packet & 0x80) {
            uint32_t length = packet - 127u;
            if (!continued) {
                carried.runValue.fill(0);
                if (reader.Read(carried.runValue.data(), layout.fileBytes) == 0) {
                    cutShort = true;
                    break;
                }
            }
            if (length > remaining) {
                carried.header = static_cast<uint8_t>(128 + (length - remaining) - 1);
                length = remaining;
            }
            RepeatPixel(layout, carried.runValue.data(), length, row, x);
            x += length;
        } else {
            uint32_t length = packet + 1u;
            if (length > remaining) {
                carried.header = static_cast<uint8_t>(length - remaining - 1);
                length = remaining;
            }
            ReadRawPixels(row, layout, reader, length, x, scratch, cutShort);
            x += length;
        }
    }
    return carried.header;
}

// Colour-map entries are stored at their declared size; 16- and 32-bit entries are as common
// as 24-bit ones and reading them as 3 bytes would shift every pixel after the map.
uint32_t MapEntryBytes(uint8_t entryBits)
{
    if (entryBits == 15 || entryBits == 16) return 2;
    if (entryBits == 32) return 4;
    return 3;
}

}  // namespace

// One decode, step by step: the header, the picture, the colour map, the rows, then what the
// whole picture decides (map alpha, alpha that means nothing, row direction).
struct KvImageTGA::Reader {
    KvImageTGA& image;
    StreamReader reader;
    TgaHeader file{};
    bool compressed = false;
    bool grey = false;
    bool mapAlpha = false;  // alpha comes from 32-bit colour-map entries
    PixelLayout layout{};
    std::array<uint8_t, 256> entryAlpha{};
    bool cutShort = false;

    Reader(KvImageTGA& image, KvFile* stream) : image(image), reader(stream) {}

    // Failure text or null; the steps run in this order.
    const char* Decode()
    {
        if (const char* failure = ReadHeader()) return failure;
        if (image.headerOnly) {
            CodecHeader& found = *image.headerOnly;
            found.format = FORMAT_TGA;
            found.width = file.width;
            found.height = file.height;
            found.palette = file.imageType == 1 || file.imageType == 9;
            found.samplesPerPixel = found.palette || grey ? 1 : file.pixelDepth == 32 ? 4 : 3;
            found.bitsPerSample = found.palette || grey ? file.pixelDepth : file.pixelDepth >= 24 ? 8 : 5;
            found.alpha = layout.alpha || (file.colorMapType != 0 && file.colorMapEntryBits == 32 && found.palette);
            return nullptr;
        }
        reader.Skip(file.idLength);
        if (const char* failure = CreatePicture()) return failure;
        if (image.Interrupt() != 0) return "Cancelled";
        ReadColorMap();
        if (const char* failure = ReadRows()) return failure;
        if (cutShort) image.NoteDamage("TGA pixel data cut short");
        return Finish();
    }

    const char* ReadHeader();
    const char* CreatePicture();
    void ReadColorMap();
    const char* ReadRows();
    const char* Finish();
};

// No signature: a known image type, a colour map flag of 0 or 1 and a size that is not 0 only
// make a header plausible.
bool KvImageTGA::HasSignature(const uint8_t* head, uint32_t size)
{
    if (size < 16) return false;
    const uint8_t type = head[2];
    const bool knownType = (type >= 1 && type <= 3) || (type >= 9 && type <= 11);
    return knownType && head[1] <= 1 && LoadLE16(head + 12) != 0 && LoadLE16(head + 14) != 0;
}

bool KvImageTGA::ReadHeader(KvFile* stream, CodecHeader& found)
{
    return headerOnly.Run(found, [&] { return Decode(stream); });
}

bool KvImageTGA::Decode(KvFile* stream)
{
    return RunCodecStep(*this, "TGA Create failed", [&] { return Reader(*this, stream).Decode(); });
}

const char* KvImageTGA::Reader::ReadHeader()
{
    uint8_t headerBytes[kHeaderSize];
    if (reader.Read(headerBytes, kHeaderSize) != kHeaderSize) return "Not a TGA";
    file = ParseHeader(headerBytes);
    switch (file.imageType) {
    case 1: case 2: case 3: compressed = false; break;
    case 9: case 10: case 11: compressed = true; break;
    default: return "Unknown TGA image type";
    }
    if (file.width == 0 || file.height == 0 || file.pixelDepth == 0 || file.colorMapLength > 256)
        return "bad TGA header";
    if (file.pixelDepth != 8 && file.pixelDepth != 15 && file.pixelDepth != 16 && file.pixelDepth != 24 &&
        file.pixelDepth != 32)
        return "bad TGA header";
    grey = file.imageType == 3 || file.imageType == 11;
    layout = LayoutFor(file.pixelDepth, grey);
    return nullptr;
}

const char* KvImageTGA::Reader::CreatePicture()
{
    image.Create(file.width, file.height, layout.imageBytes == 1 ? 8 : 24, FORMAT_TGA);
    if (!image.HasPixels()) return "TGA Create failed";
    // Alpha from 32-bit map entries only means something for indices that use the map.
    mapAlpha = file.colorMapType != 0 && file.colorMapEntryBits == 32 && layout.kind == PixelKind::Index8 && !grey;
    if ((layout.alpha || mapAlpha) && !image.CreateAlpha()) return "TGA Create failed";
    image.Fill(0);
    return nullptr;
}

// Entry i of the map is palette index first index + i; indices past 255 have no entry.
void KvImageTGA::Reader::ReadColorMap()
{
    entryAlpha.fill(255);
    if (file.colorMapType != 0) {
        const uint32_t entryBytes = MapEntryBytes(file.colorMapEntryBits);
        std::vector<uint8_t> map(static_cast<size_t>(file.colorMapLength) * entryBytes);
        const size_t entries = reader.Read(map.data(), map.size()) / entryBytes;
        for (size_t i = 0; i < entries && file.colorMapFirst + i < 256; ++i) {
            const size_t index = file.colorMapFirst + i;
            const uint8_t* entry = &map[i * entryBytes];
            uint8_t bgr[3];
            if (entryBytes == 2) Rgb15ToBgr(LoadLE16(entry), bgr);
            else std::memcpy(bgr, entry, 3);
            if (entryBytes == 4) entryAlpha[index] = entry[3];
            image.SetPaletteEntry(static_cast<uint32_t>(index), bgr[2], bgr[1], bgr[0], 0);
        }
    }
    if (grey) image.MakeGreyRamp();
}

const char* KvImageTGA::Reader::ReadRows()
{
    const uint32_t width = file.width;
    const uint32_t height = file.height;
    const bool topDown = (file.descriptor & 0x20) != 0;
    std::vector<uint8_t> scratch(static_cast<size_t>(width) * 4);
    CarriedPacket carried;
    for (uint32_t y = 0; y < height; ++y) {
        if (image.Interrupt() != 0) return "Cancelled";
        // A carried run re-uses its pixel value, so it still has data at the end of the file.
        if (reader.AtEnd() && !carried.HoldsRun()) return "corrupted TGA";
        const uint32_t target = topDown ? height - 1 - y : y;
        const RowTarget row{image.RowPointer(target),
                            image.alpha ? image.alpha + static_cast<size_t>(target) * width : nullptr};
        if (compressed) ReadRlePixels(row, layout, reader, width, carried, scratch, cutShort);
        else ReadRawPixels(row, layout, reader, width, 0, scratch, cutShort);
    }
    return nullptr;
}

const char* KvImageTGA::Reader::Finish()
{
    const uint32_t width = file.width;
    const size_t pixels = static_cast<size_t>(width) * file.height;
    if (mapAlpha) {
        for (uint32_t y = 0; y < file.height; ++y) {
            const uint8_t* indices = image.RowPointer(y);
            uint8_t* alphaRow = image.alpha + static_cast<size_t>(y) * width;
            for (uint32_t x = 0; x < width; ++x) alphaRow[x] = entryAlpha[indices[x]];
        }
    }
    // Writers that do not use the fourth byte leave it 0: alpha 0 everywhere means opaque,
    // not a picture nobody can see.
    if ((mapAlpha || layout.kind == PixelKind::Bgra32) &&
        std::all_of(image.alpha, image.alpha + pixels, [](uint8_t value) { return value == 0; }))
        std::memset(image.alpha, 255, pixels);
    const bool rightToLeft = (file.descriptor & 0x10) != 0;
    if (rightToLeft && width > 1 && !image.MirrorHorizontal()) return "TGA Create failed";
    return nullptr;
}

bool KvImageTGA::Encode(KvFile* stream)
{
    if (EncodeBlocked(stream)) return false;
    return RunCodecStep(*this, "cannot write TGA data", [&] { return EncodeImage(stream); });
}

const char* KvImageTGA::EncodeImage(KvFile* stream)
{
    const uint32_t depth = BitDepth();
    if (depth < 8) return "Bit depth must be 8 or 24";
    const uint32_t width = Width();
    const uint32_t height = Height();
    // The header has 16 bits per side; a wider picture would come out as a different one.
    if (width > kMaxSide || height > kMaxSide) return "TGA width and height must be at most 65535";
    const bool paletted = depth == 8;
    const bool withAlpha = depth == 24 && HasAlpha();

    std::array<uint8_t, kHeaderSize> headerBytes{};
    HeaderBuilder fields(headerBytes);
    fields.Put8(1, paletted ? 1 : 0);
    fields.Put8(2, paletted ? 1 : 2);
    fields.Put16(5, paletted ? 256 : 0);
    fields.Put8(7, paletted ? 24 : 0);
    fields.Put16(12, static_cast<uint16_t>(width));
    fields.Put16(14, static_cast<uint16_t>(height));
    fields.Put8(16, static_cast<uint8_t>(paletted ? 8 : withAlpha ? 32 : 24));
    // The descriptor's low bits count the alpha bits each pixel carries.
    fields.Put8(17, withAlpha ? 8 : 0);
    if (!WriteAll(stream, headerBytes.data(), headerBytes.size())) return "cannot write TGA data";

    if (paletted) {
        std::array<uint8_t, 256 * 3> map{};
        const RGBQUAD* palette = Palette();
        for (size_t i = 0; i < 256 && i < ColorCount(); ++i) {
            map[3 * i] = palette[i].rgbBlue;
            map[3 * i + 1] = palette[i].rgbGreen;
            map[3 * i + 2] = palette[i].rgbRed;
        }
        if (!WriteAll(stream, map.data(), map.size())) return "cannot write TGA data";
    }

    std::vector<uint8_t> packed(withAlpha ? static_cast<size_t>(width) * 4 : 0);
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* row = RowPointer(y);
        bool written;
        if (withAlpha) {
            const uint8_t* alphaRow = alpha + static_cast<size_t>(y) * width;
            for (uint32_t x = 0; x < width; ++x) {
                std::memcpy(&packed[4 * static_cast<size_t>(x)], row + 3 * static_cast<size_t>(x), 3);
                packed[4 * static_cast<size_t>(x) + 3] = alphaRow[x];
            }
            written = WriteAll(stream, packed.data(), packed.size());
        } else {
            written = WriteAll(stream, row, static_cast<size_t>(width) * (depth / 8));
        }
        if (!written) return "cannot write TGA data";
    }
    return nullptr;
}
