// SKA: a private format with no published description. Layout, little-endian: width (2 bytes,
// at most 32767), height (2), depth code 3 (1 byte: 8 bits per pixel), signature 00 00 00 01,
// 256 palette entries of red, green, blue, then width x height indices, rows top first and
// unpadded; a file is exactly 777 + width x height bytes.
// Reads that layout only; a short file reads with the missing indices 0. Writes 8-bit images as
// they are and 1- and 4-bit images widened to 8 bits; refuses 24-bit images and pictures our
// reader would refuse (sides above 32767).
#include "codecs/builtin/KvImageSKA.h"

#include <array>
#include <cstdint>
#include <new>

#include "codecs/common/ByteReader.h"
#include "codecs/common/CodecBoundary.h"
#include "codecs/common/TopFirstRows.h"
#include "image/KvFile.h"

namespace {

constexpr size_t kHeaderSize = 9;
constexpr size_t kPaletteBytes = 256 * 3;
constexpr uint8_t kDepthCode8 = 3;
constexpr uint32_t kSignature = 0x01000000;
constexpr uint32_t kMaxSide = 32767;

}  // namespace

// The fixed word at offset 5 and the depth code of 8 bits at offset 4.
bool KvImageSKA::HasSignature(const uint8_t* head, uint32_t size)
{
    if (size < kHeaderSize) return false;
    const HeaderFields fields({head, kHeaderSize});
    return fields.U32(5) == kSignature && fields.U8(4) == kDepthCode8;
}

bool KvImageSKA::ReadHeader(KvFile* stream, CodecHeader& found)
{
    return headerOnly.Run(found, [&] { return Decode(stream); });
}

bool KvImageSKA::Decode(KvFile* stream)
{
    return RunCodecStep(*this, nullptr, [&] { return DecodeImage(stream); });
}

// Failures return an empty text: a mismatching header is simply not an SKA file, and a failed
// creation has left its own text.
const char* KvImageSKA::DecodeImage(KvFile* stream)
{
    StreamReader reader(stream);
    uint8_t headerBytes[kHeaderSize];
    if (reader.Read(headerBytes, kHeaderSize) != kHeaderSize) return "";
    const HeaderFields fields({headerBytes, kHeaderSize});
    const uint32_t width = fields.U16(0);
    const uint32_t height = fields.U16(2);
    if (fields.U32(5) != kSignature || width > kMaxSide || height > kMaxSide || fields.U8(4) != kDepthCode8)
        return "";
    if (headerOnly) {
        headerOnly->Describe(FORMAT_SKA, width, height, 1, 8, true);
        return nullptr;
    }

    Create(width, height, 8, FORMAT_SKA);
    if (!HasPixels()) return "";
    Fill(0);
    std::array<uint8_t, kPaletteBytes> palette{};
    reader.Read(palette.data(), palette.size());
    SetPaletteRgb(palette.data(), 256);
    ReadRowsTopFirst(reader, *this, width);
    return nullptr;
}

bool KvImageSKA::Encode(KvFile* stream)
{
    if (EncodeBlocked(stream)) return false;
    return RunCodecStep(*this, "cannot write SKA data", [&] { return EncodeImage(stream); });
}

const char* KvImageSKA::EncodeImage(KvFile* stream)
{
    if (BitDepth() > 8) return "SKA Images must be 8 bit or less";
    const uint32_t width = Width();
    const uint32_t height = Height();
    // Our own reader refuses larger sides, and the header keeps only 16 bits of each.
    if (width > kMaxSide || height > kMaxSide) return "SKA width and height must be at most 32767";

    std::array<uint8_t, kHeaderSize> headerBytes{};
    HeaderBuilder fields(headerBytes);
    fields.Put16(0, static_cast<uint16_t>(width));
    fields.Put16(2, static_cast<uint16_t>(height));
    fields.Put8(4, kDepthCode8);
    fields.Put32(5, kSignature);
    if (!WriteAll(stream, headerBytes.data(), headerBytes.size())) return "cannot write SKA data";

    // This image is a borrowed view and cannot be widened in place: a 1- or 4-bit picture is
    // copied into an 8-bit image of our own.
    KvImage widened(FORMAT_SKA);
    const KvImage* source = this;
    if (BitDepth() < 8) {
        widened.Create(width, height, 8, FORMAT_SKA);
        if (!widened.HasPixels()) {
            SetLastError(widened.LastError());
            return "";
        }
        widened.SetPaletteEntries(Palette(), ColorCount());
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width; ++x)
                widened.PutIndexUnchecked(static_cast<int32_t>(x), static_cast<int32_t>(y),
                                          IndexAtUnchecked(static_cast<int32_t>(x), static_cast<int32_t>(y)));
        source = &widened;
    }

    std::array<uint8_t, kPaletteBytes> palette{};
    for (uint32_t i = 0; i < 256; ++i)
        source->PaletteEntryRgb(i, &palette[3 * i], &palette[3 * i + 1], &palette[3 * i + 2]);
    if (!WriteAll(stream, palette.data(), palette.size())) return "cannot write SKA data";
    if (!WriteRowsTopFirst(stream, *source, width)) return "cannot write SKA data";
    return nullptr;
}
