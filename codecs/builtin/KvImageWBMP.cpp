// WBMP (wireless bitmap): a type and a fixed-header field, width and height, all as
// multi-byte integers (7 bits a byte, bit 7 set on every byte but the last), then the rows top
// first, (width + 7) / 8 bytes each, most significant bit leftmost, 1 white and 0 black.
// Reads type 0 only, the only type in use; a file that ends inside the rows reads with the
// missing pixels black. Writes 1-bit images only, their bits as stored; refuses other depths.
#include "codecs/builtin/KvImageWBMP.h"

#include <cstdint>
#include <new>
#include <vector>

#include "codecs/common/ByteReader.h"
#include "codecs/common/CodecBoundary.h"
#include "codecs/common/TopFirstRows.h"
#include "image/KvFile.h"

namespace {

// False when the reader is already at its end or runs out before the last byte. Values too
// long for 32 bits keep their low bits; the size checks after reading reject them.
bool ReadMultiByteInt(StreamReader& reader, uint32_t& value)
{
    value = 0;
    if (reader.AtEnd()) return false;
    for (;;) {
        const int byte = reader.Byte();
        if (byte < 0) return false;
        value = (value << 7) | (static_cast<uint32_t>(byte) & 0x7F);
        if ((byte & 0x80) == 0) return true;
        if (reader.AtEnd()) return false;
    }
}

// Values up to 127 take one byte; larger ones start with their highest non-zero 7-bit group.
void WriteMultiByteInt(std::vector<uint8_t>& out, uint32_t value)
{
    int shift = 28;
    while (shift > 0 && (value >> shift) == 0) shift -= 7;
    for (; shift > 0; shift -= 7) out.push_back(static_cast<uint8_t>(((value >> shift) & 0x7F) | 0x80));
    out.push_back(static_cast<uint8_t>(value & 0x7F));
}

}  // namespace

// Type 0 and a fixed header of 0: two zero bytes that very many files start with.
bool KvImageWBMP::HasSignature(const uint8_t* head, uint32_t size)
{
    return size >= 4 && head[0] == 0 && head[1] == 0;
}

bool KvImageWBMP::ReadHeader(KvFile* stream, CodecHeader& found)
{
    return headerOnly.Run(found, [&] { return Decode(stream); });
}

bool KvImageWBMP::Decode(KvFile* stream)
{
    return RunCodecStep(*this, "WBMP Create failed", [&] { return DecodeImage(stream); });
}

const char* KvImageWBMP::DecodeImage(KvFile* stream)
{
    StreamReader reader(stream);
    uint32_t type = 0, fixedHeader = 0, width = 0, height = 0;
    // A short header shows as the end of the stream below.
    ReadMultiByteInt(reader, type);
    ReadMultiByteInt(reader, fixedHeader);
    ReadMultiByteInt(reader, width);
    ReadMultiByteInt(reader, height);
    if (reader.AtEnd()) return "Not a WBMP";
    if (type != 0) return "Unsupported WBMP type";
    header.biWidth = static_cast<int32_t>(width);
    header.biHeight = static_cast<int32_t>(height);
    if (header.biWidth < 1 || header.biHeight < 1) return "Corrupted WBMP";
    if (headerOnly) {
        headerOnly->Describe(FORMAT_WBMP, width, height, 1, 1, true);
        return nullptr;
    }

    Create(width, height, 1, FORMAT_WBMP);
    if (!HasPixels()) return "WBMP Create failed";
    Fill(0);
    MakeGreyRamp();
    const size_t rowBytes = (static_cast<size_t>(width) + 7) / 8;
    ReadRowsTopFirst(reader, *this, rowBytes);
    return nullptr;
}

bool KvImageWBMP::Encode(KvFile* stream)
{
    if (EncodeBlocked(stream)) return false;
    return RunCodecStep(*this, "cannot write WBMP data", [&] { return EncodeImage(stream); });
}

const char* KvImageWBMP::EncodeImage(KvFile* stream)
{
    if (BitDepth() != 1) return "Can't save this image as WBMP";
    const uint32_t width = Width();
    const uint32_t height = Height();
    std::vector<uint8_t> start{0, 0};  // type 0, fixed header 0
    WriteMultiByteInt(start, width);
    WriteMultiByteInt(start, height);
    if (!WriteAll(stream, start.data(), start.size())) return "cannot write WBMP data";
    const size_t rowBytes = (static_cast<size_t>(width) + 7) / 8;
    if (!WriteRowsTopFirst(stream, *this, rowBytes)) return "cannot write WBMP data";
    return nullptr;
}
