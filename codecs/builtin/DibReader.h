// Reading the parts of a device-independent bitmap that BMP files, icon entries and the
// bitmaps inside metafile records share: little-endian header fields, the palette, bit-field
// channels, uncompressed and run-length pixel rows, from a stream or from bytes in memory.
//
// Every read is checked against the bytes that actually arrived. A stream that ends early is
// not an error here: reading stops and the rest of the image keeps what it held, so callers
// Fill(0) the image first. Nothing is ever stored outside the image's palette or pixel buffer,
// whatever the stream says.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "image/CheckedSize.h"
#include "image/KvImage.h"

class KvFile;

// One channel of a bit-field pixel: where its bits lie and how they widen to 8 bits, value
// v of an n-bit field becoming (v x 255 + max / 2) / max with max = 2^n - 1. A mask whose bits
// are not contiguous describes no channel a writer could mean; it reads as 0. topBits places
// the field in the top bits of the byte instead (v << (8 - n)), which is how the two standard
// 16-bit layouts, 5-5-5 and 5-6-5, are widened.
class BitfieldChannel {
public:
    BitfieldChannel() = default;
    explicit BitfieldChannel(uint32_t mask, bool topBits = false);

    bool Present() const { return bits != 0; }
    int Bits() const { return bits; }
    uint8_t Extract(uint32_t word) const
    {
        if (bits == 0) return 0;
        const uint32_t value = (word & mask) >> shift;
        if (!table.empty()) return table[value];
        if (bits == 8) return static_cast<uint8_t>(value);
        return Scale(value, bits);
    }
    // The rounded widening of an n-bit value (1 <= n <= 32).
    static uint8_t Scale(uint64_t value, int bits)
    {
        const uint64_t maximum = (uint64_t{1} << bits) - 1;
        return static_cast<uint8_t>((value * 255 + maximum / 2) / maximum);
    }

private:
    uint32_t mask = 0;
    int shift = 0;
    int bits = 0;
    std::vector<uint8_t> table;  // every value of a field of up to 16 bits other than 8
};

// The channels of a 16- or 32-bit bit-field pixel, decoded the one way every reader of such
// pixels uses. A 16-bit pixel sees only the low 16 bits of each mask.
class BitfieldPixel {
public:
    BitfieldPixel(uint16_t bitCount, uint32_t red, uint32_t green, uint32_t blue, uint32_t alpha = 0);

    // Blue, green and red of the pixel's little-endian value, in that order.
    void Decode(uint32_t word, uint8_t* bgr) const
    {
        bgr[0] = blue.Extract(word);
        bgr[1] = green.Extract(word);
        bgr[2] = red.Extract(word);
    }
    // 0xRRGGBB.
    uint32_t Rgb(uint32_t word) const
    {
        return uint32_t{red.Extract(word)} << 16 | uint32_t{green.Extract(word)} << 8 | blue.Extract(word);
    }
    bool HasAlpha() const { return alpha.Present(); }
    uint8_t Alpha(uint32_t word) const { return alpha.Extract(word); }

private:
    BitfieldChannel red, green, blue, alpha;
};

// A packed device-independent bitmap's description (BITMAPINFO: header, masks, colour table)
// as metafile records carry it in memory.
struct DibLayout {
    BITMAPINFOHEADER header{};  // any header variant in the 40-byte form
    uint32_t width = 0;
    uint32_t height = 0;         // rows, whatever the direction
    bool topDown = false;        // a negative height: the first stored row is the top one
    uint32_t masks[4] = {};      // red, green, blue, alpha of 16- and 32-bit pixels
    uint64_t colorOffset = 0;    // where the colour table starts
    uint32_t colors = 0;         // its entries as announced
    uint32_t colorBytes = 4;     // 4, 3 after an OS/2 1.x header, 2 for palette indices
    uint64_t infoBytes = 0;      // header, masks and colour table: where the bits of a packed DIB start
};

class DibReader {
public:
    enum Compression : uint32_t { kRgb = 0, kRle8 = 1, kRle4 = 2, kBitfields = 3, kJpeg = 4, kPng = 5, kAlphaBitfields = 6 };

    static constexpr uint32_t kCoreHeaderSize = 12;  // OS/2 1.x: 16-bit sizes, 3-byte palette
    static constexpr uint32_t kInfoHeaderSize = 40;
    static constexpr uint32_t kOs2v2HeaderSize = 64;

    explicit DibReader(KvFile* stream) : stream(stream) {}

    // Moves count bytes forward from the current position; a 64-bit count is walked in steps
    // a 32-bit seek offset can hold.
    bool Skip(uint64_t count);

    // Reads `entries` palette records of entryBytes (3 after an OS/2 1.x header, else 4:
    // blue, green, red, reserved) into image.Palette(). Only as many as the palette holds are
    // stored; surplus records are consumed; entries the stream does not supply are left alone.
    // clearReserved stores 0 as each entry's reserved byte instead of the file's.
    void ReadPalette(KvImage& image, uint64_t entries, uint32_t entryBytes, bool clearReserved);

    // Fills the image's pixel buffer (rows bottom-up, padded to 4 bytes, exactly as the file
    // stores uncompressed 1, 4, 8 and 24-bit rows) with one block read; bytes the stream does
    // not supply become 0, so the buffer need not be cleared first. Gives the bytes read.
    size_t ReadPixelBuffer(KvImage& image);

    // Reads `bytes` bytes into a new buffer whose unread tail is zero; null when the buffer
    // cannot be allocated (callers compute bytes with checked 64-bit arithmetic). delivered,
    // when given, receives how many bytes the stream supplied.
    std::unique_ptr<uint8_t[]> ReadBlock(uint64_t bytes, size_t* delivered = nullptr);

    // Run-length pixel data (BI_RLE8, BI_RLE4) into the image's pixel buffer from the current
    // position to the end-of-bitmap code or the end of the stream. True when the
    // end-of-bitmap code came; false when the stream ran out first.
    bool DecodeRle8(KvImage& image);
    bool DecodeRle4(KvImage& image);
    // The same from run-length codes in memory.
    static bool DecodeRle8(std::span<const uint8_t> codes, KvImage& image);
    static bool DecodeRle4(std::span<const uint8_t> codes, KvImage& image);

    // The description at the start of a packed DIB; nothing when the block does not hold the
    // header and masks it announces (whether it holds the colour table too is infoBytes). paletteIndices: the colour table holds
    // 16-bit indices into a palette (DIB_PAL_COLORS) rather than colours.
    static std::optional<DibLayout> ParsePacked(std::span<const uint8_t> info, bool paletteIndices);

    // The 40-byte information header from (and to) its little-endian bytes, whatever the host.
    static BITMAPINFOHEADER ParseInfoHeader(std::span<const uint8_t, kInfoHeaderSize> bytes);
    static void StoreInfoHeader(const BITMAPINFOHEADER& header, std::span<uint8_t, kInfoHeaderSize> bytes);
    // The OS/2 1.x header widened into the 40-byte form: 16-bit unsigned sizes, later fields 0.
    static BITMAPINFOHEADER ParseCoreHeader(std::span<const uint8_t, kCoreHeaderSize> bytes);

    // Bytes of one stored row: ((bitCount x width + 31) / 32) x 4. A 32-bit width times a
    // 16-bit bit count cannot wrap 64 bits.
    static uint64_t RowBytes(uint32_t width, uint16_t bitCount) { return *CheckedRowBytes(width, bitCount, 4); }

private:
    KvFile* stream;
};
