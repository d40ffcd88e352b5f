// PCX: a 128-byte header, then run-length coded rows, each row the planes of that row one
// after another, then for 8-bit one-plane files a 256-colour palette behind the byte 12.
// Reads packed pixels of 1, 2, 4 or 8 bits, 2 to 4 planes of 1 bit (colour indices, bit i from
// plane i), 3 planes of 8 bits (red, green, blue) and 4 (with alpha), run-length coded
// (encoding 1) or stored as they are (encoding 0, which some writers choose when runs would not
// pay). Refuses more than 4 planes and other encodings.
// Writes 1-bit images as one plane with a black/white map, 4-bit images as 4 bit planes with
// the palette in the header, 8-bit images with the palette trailer, 24-bit images as 3 planes
// of 8 bits (4 with the alpha plane). Rows are coded into a memory stream first and copied out
// in one write.
#include "codecs/builtin/KvImagePCX.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <vector>

#include "codecs/common/ByteReader.h"
#include "codecs/common/CodecBoundary.h"
#include "image/KvFile.h"

namespace {

constexpr size_t kHeaderSize = 128;
constexpr size_t kHeaderMapOffset = 16;
constexpr uint8_t kPaletteSignature = 12;
constexpr uint32_t kMaxField = 65535;

struct PcxHeader {
    uint8_t manufacturer;
    uint8_t encoding;
    uint8_t bitsPerPixel;
    int32_t width;
    int32_t height;
    uint16_t horizontalDpi;
    uint16_t verticalDpi;
    uint8_t planes;
    uint16_t bytesPerLine;
};

PcxHeader ParseHeader(const uint8_t* bytes)
{
    const HeaderFields fields({bytes, kHeaderSize});
    PcxHeader file{};
    file.manufacturer = fields.U8(0);
    file.encoding = fields.U8(2);
    file.bitsPerPixel = fields.U8(3);
    file.width = fields.U16(8) - fields.U16(4) + 1;
    file.height = fields.U16(10) - fields.U16(6) + 1;
    file.horizontalDpi = fields.U16(12);
    file.verticalDpi = fields.U16(14);
    file.planes = fields.U8(65);
    file.bytesPerLine = fields.U16(66);
    return file;
}

// How the planes of one row turn into pixels.
enum class RowLayout { RgbPlanes, Packed, BitPlanes, Unsupported };

// Run-length data of the whole picture, handed out row by row; a run may cross rows. Stored
// (uncoded) data is handed out as it stands.
class RunDecoder {
public:
    RunDecoder(StreamReader& reader, uint64_t total, bool coded) : reader(reader), missing(total), coded(coded) {}

    const char* Fill(uint8_t* target, size_t count)
    {
        if (!coded) return reader.ReadExact(target, count) ? nullptr : "corrupted PCX";
        size_t filled = 0;
        while (filled < count) {
            if (runLeft != 0) {
                const size_t take = std::min<size_t>(runLeft, count - filled);
                std::memset(target + filled, runValue, take);
                runLeft -= static_cast<uint32_t>(take);
                filled += take;
                continue;
            }
            const int byte = reader.Byte();
            if (byte < 0) return "corrupted PCX";
            if (byte < 0xC0) {
                target[filled++] = static_cast<uint8_t>(byte);
                --missing;
                continue;
            }
            const uint32_t repeat = static_cast<uint32_t>(byte) & 0x3F;
            if (repeat > missing) return "repeat count spans end of image";
            const int value = reader.Byte();
            if (value < 0) return "corrupted PCX";
            runValue = static_cast<uint8_t>(value);
            runLeft = repeat;
            missing -= repeat;
        }
        return nullptr;
    }

private:
    StreamReader& reader;
    uint64_t missing;  // bytes of the picture not yet produced or promised by a run
    bool coded;
    uint8_t runValue = 0;
    uint32_t runLeft = 0;
};

// One-plane rows into one byte per pixel, most significant bits first. Other bit counts
// leave the pixels as they are.
bool PCX_UnpackPixels(uint8_t* pixels, const uint8_t* planeData, uint32_t bytesPerLine, uint32_t planes,
                      uint32_t bitsPerPixel)
{
    if (planes != 1) return false;
    switch (bitsPerPixel) {
    case 8:
        if (bytesPerLine != 0) std::memcpy(pixels, planeData, bytesPerLine);
        break;
    case 4:
        for (uint32_t i = 0; i < bytesPerLine; ++i) {
            *pixels++ = planeData[i] >> 4;
            *pixels++ = planeData[i] & 0x0F;
        }
        break;
    case 2:
        for (uint32_t i = 0; i < bytesPerLine; ++i)
            for (int shift = 6; shift >= 0; shift -= 2) *pixels++ = (planeData[i] >> shift) & 3;
        break;
    case 1:
        for (uint32_t i = 0; i < bytesPerLine; ++i)
            for (int shift = 7; shift >= 0; --shift) *pixels++ = (planeData[i] >> shift) & 1;
        break;
    default: break;
    }
    return true;
}

// 1-bit planes into one byte per pixel: plane i gives bit i of each index.
bool PCX_PlanesToPixels(uint8_t* pixels, const uint8_t* planeData, uint32_t bytesPerLine, uint32_t planes,
                        uint32_t bitsPerPixel)
{
    if (planes > 4 || bitsPerPixel != 1) return false;
    std::memset(pixels, 0, static_cast<size_t>(bytesPerLine) * 8);
    for (uint32_t plane = 0; plane < planes; ++plane) {
        const uint8_t* bytes = planeData + static_cast<size_t>(plane) * bytesPerLine;
        const uint8_t bit = static_cast<uint8_t>(1u << plane);
        uint8_t* pixel = pixels;
        for (uint32_t i = 0; i < bytesPerLine; ++i)
            for (int shift = 7; shift >= 0; --shift, ++pixel)
                if ((bytes[i] >> shift) & 1) *pixel |= bit;
    }
    return true;
}

// The run-length state machine of the 8-bit and 24-bit encoders. value -1 ends a row, -2 ends
// a row of odd width with its pad byte; neither equals a data value, so both flush the run.
void PCX_EncodeValue(int value, uint8_t& lastValue, uint8_t& runCount, std::vector<uint8_t>& out)
{
    if (value != lastValue && runCount != 0) {
        if (runCount == 1 && lastValue < 0xC0) {
            out.push_back(lastValue);
        } else {
            out.push_back(static_cast<uint8_t>(0xC0 | runCount));
            out.push_back(lastValue);
        }
        runCount = 0;
    }
    if (runCount == 63) {
        out.push_back(0xFF);
        out.push_back(lastValue);
        runCount = 0;
    }
    if (value == -2) out.push_back(0);
    lastValue = static_cast<uint8_t>(value);
    ++runCount;
}

// Run-length codes one plane row of the 1-bit and 4-bit encoder.
void PCX_EncodePlaneRow(const uint8_t* bytes, uint32_t count, std::vector<uint8_t>& out)
{
    uint32_t i = 0;
    while (i < count) {
        const uint8_t value = bytes[i];
        uint32_t length = 1;
        while (length < 63 && i + length < count && bytes[i + length] == value) ++length;
        if (length == 1 && value < 0xC0) {
            out.push_back(value);
        } else {
            out.push_back(static_cast<uint8_t>(0xC0 | length));
            out.push_back(value);
        }
        i += length;
    }
}

// Packs the given bit of each pixel index into a plane row, most significant bit first.
void PCX_SplitPlane(const uint8_t* pixels, uint32_t count, uint8_t* planeBytes, uint32_t bit)
{
    for (uint32_t x = 0; x < count; ++x)
        if ((pixels[x] >> bit) & 1) planeBytes[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
}

// Stores one byte per pixel as indices of a 1, 4 or 8-bit row (the row was cleared).
void StoreIndices(uint8_t* row, const uint8_t* indices, uint32_t width, uint32_t depth)
{
    switch (depth) {
    case 8: std::memcpy(row, indices, width); break;
    case 4:
        for (uint32_t x = 0; x < width; ++x)
            row[x >> 1] |= static_cast<uint8_t>((indices[x] & 0x0F) << ((x & 1) ? 0 : 4));
        break;
    case 1:
        for (uint32_t x = 0; x < width; ++x)
            if (indices[x] & 1) row[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
        break;
    default: break;
    }
}

// Red, green, blue (and alpha) planes of one row into a 24-bit row and its alpha row. Pixels
// past a short bytes-per-line stay black rather than read the next plane.
void StoreColourPlanes(uint8_t* row, uint8_t* alphaRow, const uint8_t* planes, uint32_t bytesPerLine,
                       uint32_t count)
{
    const uint8_t* red = planes;
    const uint8_t* green = red + bytesPerLine;
    const uint8_t* blue = green + bytesPerLine;
    for (uint32_t x = 0; x < count; ++x) {
        row[3 * x] = blue[x];
        row[3 * x + 1] = green[x];
        row[3 * x + 2] = red[x];
    }
    if (alphaRow && count != 0) std::memcpy(alphaRow, blue + bytesPerLine, count);
}

RowLayout LayoutFor(const PcxHeader& file)
{
    if (file.planes >= 3 && file.bitsPerPixel == 8) return RowLayout::RgbPlanes;
    if (file.planes == 1) return RowLayout::Packed;
    if (file.bitsPerPixel == 1) return RowLayout::BitPlanes;
    return RowLayout::Unsupported;
}

// Index pixels one row's data can define; the rest of the row stays 0 as the image was
// cleared. Bounding the work by the data keeps a tiny file with huge sides cheap.
uint32_t DefinedPixels(const PcxHeader& file, RowLayout layout, uint32_t width)
{
    if (file.planes == 0) return 0;
    uint64_t pixels = 0;
    if (layout == RowLayout::BitPlanes) {
        pixels = uint64_t{file.bytesPerLine} * 8;
    } else if (layout == RowLayout::Packed) {
        const uint32_t bits = file.bitsPerPixel;
        if (bits == 1 || bits == 2 || bits == 4 || bits == 8) pixels = uint64_t{file.bytesPerLine} * 8 / bits;
    }
    return static_cast<uint32_t>(std::min<uint64_t>(pixels, width));
}

uint32_t DepthFor(const PcxHeader& file)
{
    if (file.planes >= 3 && file.bitsPerPixel == 8) return 24;
    // 2 and 3 bit planes make 4 and 8-colour pictures; a 1-bit image would keep plane 0 only.
    if (file.bitsPerPixel == 1 && file.planes >= 2) return file.planes;
    return file.bitsPerPixel;
}

// How a picture is laid out in planes when written.
struct PlaneShape {
    uint32_t bitsPerPixel;
    uint32_t planes;
    uint64_t bytesPerLine;  // even, as readers expect
};

PlaneShape ShapeFor(const KvImage& image)
{
    PlaneShape shape{};
    if (image.BitDepth() >= 8) {
        shape.bitsPerPixel = 8;
        shape.planes = image.HasPalette() ? 1 : image.HasAlpha() ? 4 : 3;
        shape.bytesPerLine = image.Width();
    } else {
        shape.bitsPerPixel = 1;
        shape.planes = image.ColorCount() == 16 ? 4 : 1;
        shape.bytesPerLine = (uint64_t{image.Width()} + 7) / 8;
    }
    shape.bytesPerLine += shape.bytesPerLine & 1;
    return shape;
}

std::array<uint8_t, kHeaderSize> BuildHeader(const KvImage& image, const PlaneShape& shape)
{
    std::array<uint8_t, kHeaderSize> bytes{};
    HeaderBuilder fields(bytes);
    fields.Put8(0, 10);
    fields.Put8(1, 5);
    fields.Put8(2, 1);
    fields.Put8(3, static_cast<uint8_t>(shape.bitsPerPixel));
    fields.Put16(8, static_cast<uint16_t>(image.Width() - 1));
    fields.Put16(10, static_cast<uint16_t>(image.Height() - 1));
    fields.Put16(12, static_cast<uint16_t>(image.Info().dpiX));
    fields.Put16(14, static_cast<uint16_t>(image.Info().dpiY));
    if (shape.bitsPerPixel == 1 && shape.planes == 1) {
        for (size_t i = 0; i < 3; ++i) fields.Put8(kHeaderMapOffset + 3 + i, 255);  // black, white
    } else if (shape.bitsPerPixel == 1) {
        for (uint32_t i = 0; i < 16; ++i) {
            const RGBQUAD entry = image.PaletteEntry(i);
            fields.Put8(kHeaderMapOffset + 3 * i, entry.rgbRed);
            fields.Put8(kHeaderMapOffset + 3 * i + 1, entry.rgbGreen);
            fields.Put8(kHeaderMapOffset + 3 * i + 2, entry.rgbBlue);
        }
    }
    fields.Put8(65, static_cast<uint8_t>(shape.planes));
    fields.Put16(66, static_cast<uint16_t>(shape.bytesPerLine));
    fields.Put16(68, image.HasPalette() ? 0 : 1);
    return bytes;
}

// Codes the planes of one image row at a time.
class RowCoder {
public:
    RowCoder(const KvImage& image, const PlaneShape& shape)
        : image(image), shape(shape), width(image.Width()), rowEnd((width & 1) ? -2 : -1),
          // A 1-bit picture whose entry 0 is the bright one is stored inverted, as the map is fixed.
          invert(image.BitDepth() == 1 &&
                 KvImage::CompareLuminance(&image.Palette()[0], &image.Palette()[1]) > 0),
          indices(image.BitDepth() < 8 ? width : 0), planeBytes(static_cast<size_t>(shape.bytesPerLine))
    {
    }

    void Code(uint32_t y, std::vector<uint8_t>& out)
    {
        const uint8_t* row = image.RowPointer(y);
        switch (image.BitDepth()) {
        case 8: CodeBytes(row, 1, out); break;
        case 24:
            CodeBytes(row + 2, 3, out);  // red, green, blue planes from blue, green, red pixels
            CodeBytes(row + 1, 3, out);
            CodeBytes(row, 3, out);
            if (shape.planes == 4) CodeBytes(image.AlphaPlane() + static_cast<size_t>(y) * width, 1, out);
            break;
        default: CodeBitPlanes(y, out); break;
        }
    }

private:
    // One plane row of 8-bit values, step bytes apart, closed by its row end (and pad byte).
    void CodeBytes(const uint8_t* values, size_t step, std::vector<uint8_t>& out) const
    {
        uint8_t lastValue = 0, runCount = 0;
        for (uint32_t x = 0; x < width; ++x) PCX_EncodeValue(values[x * step], lastValue, runCount, out);
        PCX_EncodeValue(rowEnd, lastValue, runCount, out);
    }

    void CodeBitPlanes(uint32_t y, std::vector<uint8_t>& out)
    {
        for (uint32_t x = 0; x < width; ++x)
            indices[x] = static_cast<uint8_t>(
                image.IndexAtUnchecked(static_cast<int32_t>(x), static_cast<int32_t>(y)) ^ (invert ? 1 : 0));
        for (uint32_t plane = 0; plane < shape.planes; ++plane) {
            std::fill(planeBytes.begin(), planeBytes.end(), 0);
            PCX_SplitPlane(indices.data(), width, planeBytes.data(), plane);
            PCX_EncodePlaneRow(planeBytes.data(), static_cast<uint32_t>(shape.bytesPerLine), out);
        }
    }

    const KvImage& image;
    const PlaneShape shape;
    const uint32_t width;
    const int rowEnd;
    const bool invert;
    std::vector<uint8_t> indices;
    std::vector<uint8_t> planeBytes;
};

}  // namespace

// One decode, step by step: the header, the picture, the rows, then the palette (header map
// or 256-colour trailer).
struct KvImagePCX::Reader {
    KvImagePCX& image;
    StreamReader reader;
    uint8_t headerBytes[kHeaderSize] = {};
    PcxHeader file{};
    RowLayout layout = RowLayout::Unsupported;
    // A row layout we cannot convert is reported only once the data has proven complete.
    const char* layoutFailure = nullptr;

    Reader(KvImagePCX& image, KvFile* stream) : image(image), reader(stream) {}

    // Failure text, "" to keep the text KvImage::Create left, or null on success.
    const char* Decode()
    {
        if (const char* failure = ReadHeader()) return failure;
        image.info.dpiX = file.horizontalDpi;
        image.info.dpiY = file.verticalDpi;
        if (image.headerOnly) {
            CodecHeader& found = *image.headerOnly;
            found.format = FORMAT_PCX;
            found.width = static_cast<uint32_t>(file.width);
            found.height = static_cast<uint32_t>(file.height);
            found.palette = DepthFor(file) <= 8;
            found.samplesPerPixel = found.palette ? 1 : file.planes;
            found.bitsPerSample = found.palette ? static_cast<uint16_t>(DepthFor(file)) : 8;
            found.alpha = file.planes == 4 && file.bitsPerPixel == 8;
            return nullptr;
        }
        if (file.planes > 4) return "Can't handle image with more than 4 planes";
        if (const char* failure = CreatePicture()) return failure;
        if (image.Interrupt() != 0) return "Cancelled";
        if (const char* failure = ReadRows()) return failure;
        return ReadPalette();
    }

    const char* ReadHeader();
    const char* CreatePicture();
    const char* ReadRows();
    const char* ReadPalette();
};

// The manufacturer byte 10 and an encoding of 1 (run-length) or 0 (stored rows, as one
// writer leaves them) at the start of a 128-byte header.
bool KvImagePCX::HasSignature(const uint8_t* head, uint32_t size)
{
    return size >= 3 && head[0] == 10 && head[2] <= 1;
}

bool KvImagePCX::ReadHeader(KvFile* stream, CodecHeader& found)
{
    return headerOnly.Run(found, [&] { return Decode(stream); });
}

bool KvImagePCX::Decode(KvFile* stream)
{
    return RunCodecStep(*this, "PCX Create failed", [&] { return Reader(*this, stream).Decode(); });
}

const char* KvImagePCX::Reader::ReadHeader()
{
    if (reader.Read(headerBytes, kHeaderSize) != kHeaderSize) return "Can't read PCX image";
    file = ParseHeader(headerBytes);
    if (file.manufacturer != 10) return "Error: Not a PCX file";
    if (file.encoding > 1) return "PCX file has unknown encoding scheme";
    layout = LayoutFor(file);
    if (layout == RowLayout::Unsupported)
        layoutFailure = "PCX_PlanesToPixels: more than 4 planes or more than 1 bit per pixel";
    return nullptr;
}

const char* KvImagePCX::Reader::CreatePicture()
{
    const uint32_t width = file.width > 0 ? static_cast<uint32_t>(file.width) : 0;
    const uint32_t height = file.height > 0 ? static_cast<uint32_t>(file.height) : 0;
    image.Create(width, height, DepthFor(file), FORMAT_PCX);
    if (!image.HasPixels()) return "";  // the text creation left stands
    if (file.planes == 4 && file.bitsPerPixel == 8 && !image.CreateAlpha()) return "PCX Create failed";
    image.Fill(0);
    return nullptr;
}

const char* KvImagePCX::Reader::ReadRows()
{
    const uint32_t width = image.Width();
    const uint32_t height = image.Height();
    const uint32_t bytesPerLine = file.bytesPerLine;
    const size_t rowBytes = static_cast<size_t>(file.planes) * bytesPerLine;
    std::vector<uint8_t> rowData(rowBytes);
    std::vector<uint8_t> indices(width + static_cast<size_t>(bytesPerLine) * 8);
    RunDecoder runs(reader, static_cast<uint64_t>(height) * rowBytes, file.encoding == 1);
    const uint32_t definedPixels = DefinedPixels(file, layout, width);
    for (uint32_t y = 0; y < height; ++y) {
        if (image.Interrupt() != 0) return "Cancelled";
        if (const char* failure = runs.Fill(rowData.data(), rowBytes)) return failure;
        if (layoutFailure) continue;
        const uint32_t target = height - 1 - y;
        uint8_t* row = image.RowPointer(target);
        if (layout == RowLayout::RgbPlanes) {
            StoreColourPlanes(row, image.alpha ? image.alpha + static_cast<size_t>(target) * width : nullptr,
                              rowData.data(), bytesPerLine, std::min(width, bytesPerLine));
            continue;
        }
        if (definedPixels == 0) continue;
        if (layout == RowLayout::Packed)
            PCX_UnpackPixels(indices.data(), rowData.data(), bytesPerLine, file.planes, file.bitsPerPixel);
        else
            PCX_PlanesToPixels(indices.data(), rowData.data(), bytesPerLine, file.planes, file.bitsPerPixel);
        StoreIndices(row, indices.data(), definedPixels, image.BitDepth());
    }
    return nullptr;
}

const char* KvImagePCX::Reader::ReadPalette()
{
    std::array<uint8_t, 256 * 3> palette{};
    std::memcpy(palette.data(), headerBytes + kHeaderMapOffset, 48);
    if (file.bitsPerPixel == 8 && file.planes == 1) {
        if (reader.Byte() != kPaletteSignature) return "bad color map signature";
        // Entries the file does not hold stay black; the picture is kept but noted.
        if (reader.Read(palette.data(), palette.size()) < palette.size())
            image.NoteDamage("PCX colour map cut short");
    }
    if (layoutFailure) return layoutFailure;
    if (file.bitsPerPixel == 1 && file.planes == 1) {
        std::fill(palette.begin(), palette.begin() + 6, 0);
        std::fill(palette.begin() + 3, palette.begin() + 6, 255);
    }
    for (uint32_t i = 0; i < image.ColorCount() && i < 256; ++i)
        image.SetPaletteEntry(i, palette[3 * i], palette[3 * i + 1], palette[3 * i + 2], 0);
    return nullptr;
}

bool KvImagePCX::Encode(KvFile* stream)
{
    if (EncodeBlocked(stream)) return false;
    return RunCodecStep(*this, "cannot write PCX data", [&] { return EncodeImage(stream); });
}

const char* KvImagePCX::EncodeImage(KvFile* stream)
{
    const PlaneShape shape = ShapeFor(*this);
    // The header holds the last column, the last row and bytes per line in 16 bits each.
    if (Width() - 1 > kMaxField || Height() - 1 > kMaxField || shape.bytesPerLine > kMaxField)
        return "PCX image too large";
    const std::array<uint8_t, kHeaderSize> headerBytes = BuildHeader(*this, shape);
    if (!WriteAll(stream, headerBytes.data(), headerBytes.size())) return "cannot write PCX header";

    KvMemFile data;
    if (!data.OpenGrowable()) return "cannot write PCX data";
    RowCoder coder(*this, shape);
    std::vector<uint8_t> coded;
    for (uint32_t y = Height(); y-- > 0;) {
        coded.clear();
        coder.Code(y, coded);
        if (data.Write(coded.data(), 1, coded.size()) != coded.size()) return "cannot write PCX data";
    }
    if (!WriteAll(stream, data.Buffer(), static_cast<size_t>(data.Size()))) return "cannot write PCX data";

    if (BitDepth() == 8) {
        std::array<uint8_t, 1 + 256 * 3> trailer{};
        trailer[0] = kPaletteSignature;
        for (uint32_t i = 0; i < 256; ++i) {
            const RGBQUAD entry = PaletteEntry(i);
            trailer[1 + 3 * i] = entry.rgbRed;
            trailer[2 + 3 * i] = entry.rgbGreen;
            trailer[3 + 3 * i] = entry.rgbBlue;
        }
        if (!WriteAll(stream, trailer.data(), trailer.size())) return "cannot write PCX data";
    }
    return nullptr;
}
