// The PNM family, one reader for three simple uncompressed raster layouts:
// - PNM: "P1".."P6" and a text header of width, height and (not for bit maps) maxval, with
//   '#' comments and any white space; P1-P3 hold text samples, P4-P6 binary ones (two bytes,
//   big-endian, when maxval exceeds 255). Maxval 1..65535. Only the first image of a file.
// - PGX: "PG", the byte order ("ML" big-endian, "LM" little-endian), an optional sign, the
//   precision (1..16 bits here), width and height on one text line, then one sample per pixel
//   in one byte (up to 8 bits) or two. Signed samples are offset to unsigned.
// - Sun raster: a 32-byte big-endian header (magic, width, height, depth, length, type, map
//   type, map length), an optional colour map of three planes, rows padded to 16 bits. Reads
//   the old, standard, byte-encoded (run-length) and RGB-ordered types at depths 1, 8, 24, 32.
// Samples are scaled to 0..255: maxval or precision below 8 bits stretched, above 8 bits
// shifted down to the top byte (a PNM maxval other than 65535 is divided out instead, since its
// samples are fractions of maxval, not of a power of two).
//
// A caller that keeps deep samples gets PNM samples of a maxval above 255 and PGX samples of
// more than 8 bits as a deep picture, each sample as the file gives it (DeepMaximum).
// Writes binary P5/P6 with maxval 255, 8-bit unsigned big-endian PGX, and standard Sun raster
// files (8 bits with a grey map, or 24 bits); deep grey and colour pictures as P5/P6 with their
// own maxval and as PGX of the precision that holds it; refuses palette images that are not the
// identity grey ramp, and colour as PGX.
#include "codecs/builtin/KvImagePNM.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <vector>

#include "codecs/common/ByteReader.h"
#include "codecs/common/CodecBoundary.h"
#include "image/KvFile.h"

namespace {

constexpr const char* kUnknownFormat = "error: unknowm format";
constexpr const char* kBadHeader = "error: cannot load image data: malformed header";
constexpr const char* kShortHeader = "error: cannot load image data: the header ends early";
constexpr const char* kTruncated = "premature end of image data";
constexpr const char* kCannotEncode = "error: cannot encode image";
// Returned by a reader that stopped after the header for the header step: a success, and the
// text a probe leaves.
constexpr const char* kProbed = "output dimensions returned";

constexpr uint32_t kSunMagic = 0x59A66A95;
constexpr uint32_t kSunMapEntries = 256;

enum class Layout { Bilevel, Grey, Colour };

bool IsSpace(int byte)
{
    return byte == ' ' || (byte >= '\t' && byte <= '\r');
}

// A byte for every sample value up to maxval. Values the header's precision cannot reach are
// never looked up: callers clamp to maxval first.
std::vector<uint8_t> ScaleTable(uint32_t maxval, int shift)
{
    std::vector<uint8_t> table(static_cast<size_t>(maxval) + 1);
    for (uint32_t value = 0; value <= maxval; ++value) {
        table[value] = shift > 0 ? static_cast<uint8_t>(value >> shift)
                                 : static_cast<uint8_t>((value * 255u + maxval / 2) / maxval);
    }
    return table;
}

// PNM samples are fractions of maxval; 65535 keeps its high byte as everywhere else in the
// engine (the two differ by at most one level).
std::vector<uint8_t> PnmScale(uint32_t maxval)
{
    return ScaleTable(maxval, maxval == 65535 ? 8 : 0);
}

// PGX and kin: precision bits, shifted down above 8, stretched below.
std::vector<uint8_t> PrecisionScale(uint32_t bits)
{
    const uint32_t maxval = (1u << bits) - 1;
    return ScaleTable(maxval, bits > 8 ? static_cast<int>(bits - 8) : 0);
}

// Byte-encoded Sun raster: 0x80 n v repeats v n + 1 times, 0x80 0 is a single 0x80, any other
// byte stands for itself. Runs carry across rows.
class SunRunLength {
public:
    explicit SunRunLength(StreamReader& in) : in(in) {}

    size_t Read(uint8_t* target, size_t count)
    {
        size_t filled = 0;
        while (filled < count) {
            if (repeat > 0) {
                const size_t take = std::min<size_t>(repeat, count - filled);
                std::memset(target + filled, value, take);
                repeat -= static_cast<uint32_t>(take);
                filled += take;
                continue;
            }
            const int byte = in.Byte();
            if (byte < 0) break;
            if (byte != 0x80) {
                target[filled++] = static_cast<uint8_t>(byte);
                continue;
            }
            const int length = in.Byte();
            if (length < 0) break;
            if (length == 0) {
                target[filled++] = 0x80;
                continue;
            }
            const int repeated = in.Byte();
            if (repeated < 0) break;
            value = static_cast<uint8_t>(repeated);
            repeat = static_cast<uint32_t>(length) + 1;
        }
        return filled;
    }

private:
    StreamReader& in;
    uint32_t repeat = 0;
    uint8_t value = 0;
};

}  // namespace

bool KvImagePNM::HasSignature(const uint8_t* head, uint32_t size)
{
    return FormatOfContent(head, size) != FORMAT_UNKNOWN;
}

bool KvImagePNM::ReadHeader(KvFile* stream, CodecHeader& found)
{
    return headerOnly.Run(found, [&] { return Decode(stream, FORMAT_UNKNOWN); });
}

const EncoderAccepts& KvImagePNM::AcceptsFor(uint32_t format)
{
    static constexpr EncoderAccepts kGreyOrColour{.grey = true, .colour = true, .deepSamples = true};
    static constexpr EncoderAccepts kGreyOnly{.grey = true, .deepSamples = true};
    static constexpr EncoderAccepts kSun{.grey = true, .colour = true};
    return format == FORMAT_PGX ? kGreyOnly : format == FORMAT_RAS ? kSun : kGreyOrColour;
}

uint32_t KvImagePNM::FormatOfContent(const uint8_t* start, size_t length)
{
    if (length >= 3 && start[0] == 'P' && start[1] >= '1' && start[1] <= '6' && IsSpace(start[2])) return FORMAT_PNM;
    if (length >= 3 && start[0] == 'P' && start[1] == 'G' && IsSpace(start[2])) return FORMAT_PGX;
    if (length >= 4 && LoadBE32(start) == kSunMagic) return FORMAT_RAS;
    return FORMAT_UNKNOWN;
}

// --- reading ---

// What the three readers share: the header step's stop, the frame rule, the image they fill and the rows
// they store top first.
struct KvImagePNM::Reader {
    KvImagePNM& image;
    StreamReader& in;
    uint32_t format = FORMAT_UNKNOWN;
    uint32_t width = 0;
    uint32_t height = 0;
    Layout layout = Layout::Grey;
    // Above 0: the samples are kept in a deep picture, each up to this value.
    uint32_t deepMaximum = 0;
    DeepReduction deepRule = DeepReduction::kHighByte;
    uint32_t deepParameter = 0;

    // Null to go on reading rows; a text to fail; kProbed after a probe, which has nothing more to do.
    const char* Begin()
    {
        if (width == 0 || height == 0) return "error: cannot load image data: zero width or height";
        if (width > INT32_MAX || height > INT32_MAX) return "KVIMAGE_MAX_MEMORY exceeded";
        if (image.headerOnly) {
            CodecHeader& found = *image.headerOnly;
            found.format = format;
            found.width = width;
            found.height = height;
            found.samplesPerPixel = layout == Layout::Colour ? 3 : 1;
            found.bitsPerSample = layout == Layout::Bilevel ? 1 : 8;
            // A grey picture is one component, and a decode says so in the frame count.
            found.frameCount = layout == Layout::Colour ? 0 : 1;
            found.probeText = kProbed;
            return kProbed;
        }
        // A grey picture is one component; the frame index picks a component.
        if (layout != Layout::Colour) {
            image.info.frameCount = 1;
            if (image.info.frameIndex != 0) return "wrong frame!";
        }
        if (deepMaximum > 0) {
            const uint32_t channels = layout == Layout::Colour ? 3 : 1;
            if (!image.CreateDeep(width, height, channels, format)) FailCodec("");
            image.SetDeepReduction(deepRule, deepParameter, deepMaximum);
            return nullptr;
        }
        const uint32_t depth = layout == Layout::Colour ? 24 : layout == Layout::Bilevel ? 1 : 8;
        if (!image.Create(width, height, depth, format)) FailCodec("");
        if (layout != Layout::Colour) image.MakeGreyRamp();
        return nullptr;
    }

    // Every row loop fetches its row here, so this is where a raised Cancel stops the reading.
    uint8_t* Row(uint32_t topRow) const
    {
        if (image.Interrupt() != 0) FailCodec("Cancelled");
        return image.RowPointer(height - 1 - topRow);
    }

    // The file ended inside the rows: what was not read stays black, and the image says why.
    // Rows are stored bottom-up, so the rows from topRow down are the block's first ones.
    const char* EndEarly(uint32_t topRow)
    {
        if (image.IsDeep()) {
            const size_t rowSamples = static_cast<size_t>(width) * image.DeepChannels();
            std::memset(image.DeepRow(topRow), 0, rowSamples * 2 * (height - topRow));
            image.NoteDamage(kTruncated);
            return nullptr;
        }
        std::memset(image.RowPointer(0), 0, static_cast<size_t>(image.RowStride()) * (height - topRow));
        image.NoteDamage(kTruncated);
        return nullptr;
    }

    // Bit maps whose set bits are black become the grey ramp's black 0, white 1.
    void StoreInvertedBits(uint32_t topRow, const uint8_t* bits)
    {
        uint8_t* target = Row(topRow);
        const size_t count = (static_cast<size_t>(width) + 7) / 8;
        for (size_t i = 0; i < count; ++i) target[i] = static_cast<uint8_t>(~bits[i]);
    }

    // --- PNM ---

    const char* ReadPnm()
    {
        in.Byte();
        const int kind = in.Byte() - '0';
        const std::optional<uint32_t> w = in.Number();
        const std::optional<uint32_t> h = in.Number();
        const bool bitMap = kind == 1 || kind == 4;
        const std::optional<uint32_t> maxval = bitMap ? std::optional<uint32_t>(1) : in.Number(65535);
        if (!w || !h || !maxval) return in.AtEnd() ? kShortHeader : kBadHeader;
        if (*maxval == 0) return "error: cannot load image data: PNM maxval 0";
        // Binary samples start after exactly one white-space byte.
        if (kind >= 4 && !IsSpace(in.Byte())) return in.AtEnd() ? kShortHeader : kBadHeader;
        width = *w;
        height = *h;
        layout = bitMap ? Layout::Bilevel : (kind == 3 || kind == 6) ? Layout::Colour : Layout::Grey;
        if (!bitMap && *maxval > 255 && image.info.keepDeepSamples) {
            // The 8-bit decode keeps the high byte of 65535ths and divides any other maxval out.
            deepMaximum = *maxval;
            deepRule = *maxval == 65535 ? DeepReduction::kHighByte : DeepReduction::kMaxval;
            deepParameter = *maxval;
        }
        if (const char* stop = Begin()) return stop;

        switch (kind) {
        case 1: return ReadPlainBits();
        case 2:
        case 3: return ReadPlainSamples(*maxval);
        case 4: return ReadRawBits();
        default: return ReadRawSamples(*maxval);
        }
    }

    const char* ReadRawBits()
    {
        const size_t rowBytes = (static_cast<size_t>(width) + 7) / 8;
        std::vector<uint8_t> row(rowBytes);
        for (uint32_t y = 0; y < height; ++y) {
            if (!in.ReadExact(row.data(), rowBytes)) return EndEarly(y);
            StoreInvertedBits(y, row.data());
        }
        return nullptr;
    }

    // Plain bit maps need no white space between the digits.
    const char* ReadPlainBits()
    {
        for (uint32_t y = 0; y < height; ++y) {
            uint8_t* target = Row(y);
            std::memset(target, 0, image.RowStride());
            for (uint32_t x = 0; x < width; ++x) {
                int byte = in.Byte();
                while (IsSpace(byte) || byte == '#') {
                    if (byte == '#')
                        while (byte != -1 && byte != '\n' && byte != '\r') byte = in.Byte();
                    byte = in.Byte();
                }
                if (byte != '0' && byte != '1') return EndEarly(y);
                if (byte == '0') target[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
            }
        }
        return nullptr;
    }

    const char* ReadPlainSamples(uint32_t maxval)
    {
        const std::vector<uint8_t> scale = PnmScale(maxval);
        const uint32_t channels = layout == Layout::Colour ? 3 : 1;
        for (uint32_t y = 0; y < height; ++y) {
            if (image.IsDeep()) {
                uint16_t* deepRow = image.DeepRow(y);
                for (size_t i = 0; i < static_cast<size_t>(width) * channels; ++i) {
                    const std::optional<uint32_t> value = in.Number();
                    if (!value) return EndEarly(y);
                    deepRow[i] = static_cast<uint16_t>(std::min(*value, maxval));
                }
                continue;
            }
            uint8_t* target = Row(y);
            for (uint32_t x = 0; x < width; ++x) {
                for (uint32_t c = 0; c < channels; ++c) {
                    const std::optional<uint32_t> value = in.Number();
                    if (!value) return EndEarly(y);
                    // Colour rows are stored blue first.
                    target[static_cast<size_t>(x) * channels + (channels - 1 - c)] = scale[std::min(*value, maxval)];
                }
            }
        }
        return nullptr;
    }

    const char* ReadRawSamples(uint32_t maxval)
    {
        const uint32_t channels = layout == Layout::Colour ? 3 : 1;
        const uint32_t sampleBytes = maxval > 255 ? 2 : 1;
        const size_t samples = static_cast<size_t>(width) * channels;
        const size_t rowBytes = AllocationOrFail(samples, sampleBytes, limits::ImageBytes(), "KVIMAGE_MAX_MEMORY exceeded");
        std::vector<uint8_t> row(rowBytes);
        const std::vector<uint8_t> scale = PnmScale(maxval);
        for (uint32_t y = 0; y < height; ++y) {
            if (!in.ReadExact(row.data(), rowBytes)) return EndEarly(y);
            if (image.IsDeep()) {
                // Two bytes a sample, big-endian: a deep picture comes only from maxval above 255.
                uint16_t* deepRow = image.DeepRow(y);
                for (size_t i = 0; i < samples; ++i)
                    deepRow[i] = static_cast<uint16_t>(std::min<uint32_t>(LoadBE16(&row[2 * i]), maxval));
                continue;
            }
            uint8_t* target = Row(y);
            if (sampleBytes == 1 && maxval == 255 && channels == 1) {
                std::memcpy(target, row.data(), samples);
            } else if (sampleBytes == 1 && maxval == 255) {
                for (size_t i = 0; i < samples; i += 3) {
                    target[i] = row[i + 2];
                    target[i + 1] = row[i + 1];
                    target[i + 2] = row[i];
                }
            } else {
                StoreScaledRow(target, row.data(), samples, channels, sampleBytes, maxval, scale);
            }
        }
        return nullptr;
    }

    static void StoreScaledRow(uint8_t* target, const uint8_t* row, size_t samples, uint32_t channels,
                               uint32_t sampleBytes, uint32_t maxval, const std::vector<uint8_t>& scale)
    {
        for (size_t i = 0; i < samples; i += channels) {
            for (uint32_t c = 0; c < channels; ++c) {
                const uint8_t* at = row + (i + c) * sampleBytes;
                const uint32_t value = sampleBytes == 2 ? LoadBE16(at) : *at;
                target[i + channels - 1 - c] = scale[std::min(value, maxval)];
            }
        }
    }

    // --- PGX ---

    const char* ReadPgx()
    {
        in.Byte();
        in.Byte();
        int byte = in.Byte();
        while (byte == ' ' || byte == '\t') byte = in.Byte();
        const int second = in.Byte();
        bool bigEndian;
        if (byte == 'M' && second == 'L') bigEndian = true;
        else if (byte == 'L' && second == 'M') bigEndian = false;
        else return in.AtEnd() ? kShortHeader : kBadHeader;
        bool isSigned = false;
        byte = in.Byte();
        while (byte == ' ' || byte == '\t' || byte == '+' || byte == '-') {
            if (byte == '+' || byte == '-') isSigned = byte == '-';
            byte = in.Byte();
        }
        if (byte != -1) in.Unread(1);
        const std::optional<uint32_t> bits = in.Number(64);
        const std::optional<uint32_t> w = in.Number();
        const std::optional<uint32_t> h = in.Number();
        if (!bits || !w || !h) return in.AtEnd() ? kShortHeader : kBadHeader;
        if (*bits < 1 || *bits > 16) return "error: cannot load image data: PGX precision outside 1..16 bits";
        if (!IsSpace(in.Byte())) return in.AtEnd() ? kShortHeader : kBadHeader;
        width = *w;
        height = *h;
        layout = Layout::Grey;
        if (*bits > 8 && image.info.keepDeepSamples) {
            // The 8-bit decode shifts the precision down to 8 bits; signed samples are offset.
            deepMaximum = (1u << *bits) - 1;
            deepRule = DeepReduction::kShift;
            deepParameter = *bits - 8;
        }
        if (const char* stop = Begin()) return stop;
        return ReadPgxRows(*bits, bigEndian, isSigned);
    }

    const char* ReadPgxRows(uint32_t bits, bool bigEndian, bool isSigned)
    {
        const uint32_t sampleBytes = bits > 8 ? 2 : 1;
        const size_t rowBytes = AllocationOrFail(width, sampleBytes, limits::ImageBytes(), "KVIMAGE_MAX_MEMORY exceeded");
        const int32_t maxval = static_cast<int32_t>((1u << bits) - 1);
        const int32_t offset = isSigned ? 1 << (bits - 1) : 0;
        const std::vector<uint8_t> scale = PrecisionScale(bits);
        std::vector<uint8_t> row(rowBytes);
        for (uint32_t y = 0; y < height; ++y) {
            if (!in.ReadExact(row.data(), rowBytes)) return EndEarly(y);
            uint16_t* deepRow = image.IsDeep() ? image.DeepRow(y) : nullptr;
            uint8_t* target = deepRow ? nullptr : Row(y);
            for (uint32_t x = 0; x < width; ++x) {
                int32_t value;
                if (sampleBytes == 1) {
                    value = isSigned ? static_cast<int8_t>(row[x]) : row[x];
                } else {
                    const uint8_t* at = &row[static_cast<size_t>(x) * 2];
                    const uint16_t raw = bigEndian ? LoadBE16(at) : LoadLE16(at);
                    value = isSigned ? static_cast<int16_t>(raw) : raw;
                }
                if (deepRow) deepRow[x] = static_cast<uint16_t>(std::clamp(value + offset, 0, maxval));
                else target[x] = scale[std::clamp(value + offset, 0, maxval)];
            }
        }
        return nullptr;
    }

    // --- Sun raster ---

    const char* ReadSun()
    {
        uint8_t block[32];
        if (!in.ReadExact(block, sizeof block)) return kShortHeader;
        const HeaderFields fields(block);
        width = fields.U32BE(4);
        height = fields.U32BE(8);
        const uint32_t depth = fields.U32BE(12);
        const uint32_t type = fields.U32BE(20);
        const uint32_t mapType = fields.U32BE(24);
        const uint32_t mapLength = fields.U32BE(28);
        if (depth != 1 && depth != 8 && depth != 24 && depth != 32)
            return "error: cannot load image data: Sun raster depth other than 1, 8, 24, 32";
        if (type > 3) return "error: cannot load image data: unsupported Sun raster type";
        if (mapType > 2) return "error: cannot load image data: unsupported Sun raster colour map";

        // Three planes of up to 256 entries; a raw map means nothing to us and is skipped.
        std::vector<uint8_t> map;
        if (mapType == 1 && mapLength > 0) {
            if (mapLength % 3 != 0 || mapLength > 3 * kSunMapEntries)
                return "error: cannot load image data: Sun raster colour map of a wrong length";
            map.resize(mapLength);
            if (!in.ReadExact(map.data(), mapLength)) return kShortHeader;
        } else if (in.Skip(mapLength) != mapLength) {
            return kShortHeader;
        }
        const bool mapped = !map.empty() && depth <= 8;
        const uint32_t entries = static_cast<uint32_t>(map.size() / 3);
        bool greyMap = true;
        for (uint32_t i = 0; i < entries; ++i)
            greyMap = greyMap && map[i] == map[entries + i] && map[i] == map[2 * entries + i];

        if (depth == 1 && !mapped) layout = Layout::Bilevel;
        else if (depth == 8 && !mapped) layout = Layout::Grey;
        else if (mapped) layout = greyMap ? Layout::Grey : Layout::Colour;
        else layout = Layout::Colour;
        if (const char* stop = Begin()) return stop;
        return ReadSunRows(depth, type, mapped ? map : std::vector<uint8_t>());
    }

    const char* ReadSunRows(uint32_t depth, uint32_t type, const std::vector<uint8_t>& map)
    {
        const std::optional<uint64_t> padded = CheckedRowBytes(width, depth, 2);
        const size_t rowBytes = AllocationOrFail(padded.value_or(UINT64_MAX), 1, limits::ImageBytes(),
                                                 "KVIMAGE_MAX_MEMORY exceeded");
        std::vector<uint8_t> row(rowBytes);
        SunRunLength runs(in);
        // Every palette entry the file does not fill is black.
        uint8_t palette[3][kSunMapEntries] = {};
        const uint32_t entries = static_cast<uint32_t>(map.size() / 3);
        for (uint32_t plane = 0; plane < 3 && entries > 0; ++plane)
            std::memcpy(palette[plane], map.data() + plane * entries, entries);
        const bool rgbOrder = type == 3;

        for (uint32_t y = 0; y < height; ++y) {
            const size_t got = type == 2 ? runs.Read(row.data(), rowBytes) : in.Read(row.data(), rowBytes);
            if (got != rowBytes) return EndEarly(y);
            uint8_t* target = Row(y);
            if (layout == Layout::Bilevel) {
                StoreInvertedBits(y, row.data());
            } else if (!map.empty()) {
                for (uint32_t x = 0; x < width; ++x) {
                    const uint8_t index = depth == 8 ? row[x] : static_cast<uint8_t>((row[x / 8] >> (7 - x % 8)) & 1);
                    if (layout == Layout::Grey) {
                        target[x] = palette[0][index];
                    } else {
                        target[3 * x] = palette[2][index];
                        target[3 * x + 1] = palette[1][index];
                        target[3 * x + 2] = palette[0][index];
                    }
                }
            } else if (depth == 8) {
                std::memcpy(target, row.data(), width);
            } else {
                StoreSunColourRow(target, row.data(), depth / 8, rgbOrder);
            }
        }
        return nullptr;
    }

    // 24 bits blue, green, red (red first in the RGB type); 32 bits the same after a pad byte.
    void StoreSunColourRow(uint8_t* target, const uint8_t* row, uint32_t pixelBytes, bool rgbOrder) const
    {
        const uint32_t skip = pixelBytes - 3;
        for (uint32_t x = 0; x < width; ++x) {
            const uint8_t* pixel = row + static_cast<size_t>(x) * pixelBytes + skip;
            uint8_t* out = target + static_cast<size_t>(x) * 3;
            if (rgbOrder) {
                out[0] = pixel[2];
                out[1] = pixel[1];
                out[2] = pixel[0];
            } else {
                std::memcpy(out, pixel, 3);
            }
        }
    }
};

bool KvImagePNM::Decode(KvFile* stream, uint32_t format)
{
    if (!stream) return false;
    return RunCodecStep(*this, "KvImage::Create can't allocate memory", [&] { return DecodeImage(stream, format); });
}

// The content decides the reader whatever id was asked for: a PNM file named .pgx is still read.
const char* KvImagePNM::DecodeImage(KvFile* stream, uint32_t)
{
    StreamReader in(stream);
    uint8_t start[4];
    const size_t got = in.Read(start, sizeof start);
    in.Unread(got);
    Reader reader{*this, in};
    reader.format = FormatOfContent(start, got);
    const char* failure = kUnknownFormat;
    switch (reader.format) {
    case FORMAT_PNM: failure = reader.ReadPnm(); break;
    case FORMAT_PGX: failure = reader.ReadPgx(); break;
    case FORMAT_RAS: failure = reader.ReadSun(); break;
    default: break;
    }
    return failure == kProbed ? nullptr : failure;
}

// --- writing ---

bool KvImagePNM::Encode(KvFile* stream, uint32_t format)
{
    if (EncodeBlocked(stream, AcceptsFor(format).deepSamples)) return false;
    return RunCodecStep(*this, "error : can't allocate memory", [&] {
        return IsDeep() ? EncodeDeep(stream, format) : EncodeImage(stream, format);
    });
}

// Deep pictures keep their samples: PNM with the picture's own maximum as maxval (P5 grey,
// P6 colour), PGX at the precision that holds the maximum, both big-endian. Neither format has
// an alpha channel, so a picture with one is refused here (the batch hands such a picture's
// 8-bit form to these writers).
const char* KvImagePNM::EncodeDeep(KvFile* stream, uint32_t format)
{
    const uint32_t channels = DeepChannels();
    if (format != FORMAT_PGX && format != FORMAT_PNM) return kCannotEncode;
    if (channels != 1 && channels != 3) return "PNM and PGX hold no alpha channel";
    if (format == FORMAT_PGX && channels != 1) return "PGX can save only GrayScale images";
    const uint32_t width = Width();
    const uint32_t height = Height();
    const uint32_t maximum = DeepMaximum();
    // A PGX precision counts whole bits: a maximum short of filling them (a PNM maxval of 1000)
    // is stretched to the bits that hold it.
    const int precision = std::bit_width(maximum);
    const uint32_t fileMaximum = format == FORMAT_PGX ? (1u << precision) - 1 : maximum;
    char text[64];
    int length = 0;
    if (format == FORMAT_PNM) {
        length = std::snprintf(text, sizeof text, "P%c\n%u %u\n%u\n", channels == 1 ? '5' : '6', width, height, maximum);
    } else {
        length = std::snprintf(text, sizeof text, "PG ML + %d %u %u\n", precision, width, height);
    }
    if (!WriteAll(stream, text, static_cast<size_t>(length))) return kCannotEncode;
    // Samples of 8 bits or fewer take one byte in both formats.
    const bool wide = fileMaximum > 255;
    const size_t count = static_cast<size_t>(width) * channels;
    std::vector<uint8_t> row(count * (wide ? 2 : 1));
    for (uint32_t y = 0; y < height; ++y) {
        const uint16_t* samples = DeepRow(y);
        for (size_t i = 0; i < count; ++i) {
            uint32_t value = std::min<uint32_t>(samples[i], maximum);
            if (fileMaximum != maximum) value = (value * fileMaximum + maximum / 2) / maximum;
            if (wide) {
                row[2 * i] = static_cast<uint8_t>(value >> 8);
                row[2 * i + 1] = static_cast<uint8_t>(value);
            } else {
                row[i] = static_cast<uint8_t>(value);
            }
        }
        if (!WriteAll(stream, row.data(), row.size())) return kCannotEncode;
    }
    return nullptr;
}

const char* KvImagePNM::EncodeImage(KvFile* stream, uint32_t format)
{
    if (HasPalette() && !IsGreyRamp()) return "JasPer can save only RGB or GrayScale images";
    const bool grey = HasPalette();
    if (format == FORMAT_PGX && !grey) return "PGX can save only GrayScale images";
    if (format != FORMAT_PGX && format != FORMAT_PNM && format != FORMAT_RAS) return kCannotEncode;
    const uint32_t width = Width();
    const uint32_t height = Height();
    const size_t pixelBytes = grey ? 1 : 3;
    const size_t samples = static_cast<size_t>(width) * pixelBytes;
    // Sun raster rows are padded to 16 bits.
    const size_t fileRowBytes = format == FORMAT_RAS ? (samples + 1) / 2 * 2 : samples;

    std::vector<uint8_t> start;
    char text[64];
    if (format == FORMAT_PNM) {
        const int length = std::snprintf(text, sizeof text, "P%c\n%u %u\n255\n", grey ? '5' : '6', width, height);
        start.assign(text, text + length);
    } else if (format == FORMAT_PGX) {
        const int length = std::snprintf(text, sizeof text, "PG ML + 8 %u %u\n", width, height);
        start.assign(text, text + length);
    } else {
        start.resize(32 + (grey ? 3 * kSunMapEntries : 0));
        const uint32_t fields[8] = {kSunMagic, width, height, grey ? 8u : 24u,
                                    static_cast<uint32_t>(fileRowBytes * height), 1, grey ? 1u : 0u,
                                    grey ? 3 * kSunMapEntries : 0u};
        for (int i = 0; i < 8; ++i) StoreBE32(&start[4 * i], fields[i]);
        for (uint32_t i = 0; i < (grey ? 3 * kSunMapEntries : 0); ++i) start[32 + i] = static_cast<uint8_t>(i);
    }
    if (!WriteAll(stream, start.data(), start.size())) return kCannotEncode;

    std::vector<uint8_t> row(fileRowBytes, 0);
    for (uint32_t y = 0; y < height; ++y) {
        const uint32_t storedRow = height - 1 - y;
        const uint8_t* source = RowPointer(storedRow);
        if (grey && BitDepth() == 8) {
            std::memcpy(row.data(), source, samples);
        } else if (grey) {
            for (uint32_t x = 0; x < width; ++x)
                row[x] = IndexAtUnchecked(static_cast<int32_t>(x), static_cast<int32_t>(storedRow));
        } else if (format == FORMAT_RAS) {
            std::memcpy(row.data(), source, samples);  // standard Sun order is ours: blue first
        } else {
            for (size_t i = 0; i < samples; i += 3) {
                row[i] = source[i + 2];
                row[i + 1] = source[i + 1];
                row[i + 2] = source[i];
            }
        }
        if (!WriteAll(stream, row.data(), row.size())) return kCannotEncode;
    }
    return nullptr;
}
