// Reading the parts of a device-independent bitmap that BMP files and icon entries share:
// little-endian header fields, the palette, uncompressed and run-length pixel rows.
//
// Every read is checked against the bytes that actually arrived. A stream that ends early is
// not an error here: reading stops and the rest of the image keeps what it held, so callers
// Fill(0) the image first. Nothing is ever stored outside the image's palette or pixel buffer,
// whatever the stream says.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "image/CheckedSize.h"
#include "image/KvImage.h"

class KvFile;

class DibReader {
public:
    enum Compression : uint32_t { kRgb = 0, kRle8 = 1, kRle4 = 2, kBitfields = 3, kJpeg = 4, kPng = 5 };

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

    // The 40-byte information header from (and to) its little-endian bytes, whatever the host.
    static BITMAPINFOHEADER ParseInfoHeader(std::span<const uint8_t, kInfoHeaderSize> bytes);
    static void StoreInfoHeader(const BITMAPINFOHEADER& header, std::span<uint8_t, kInfoHeaderSize> bytes);

    // Bytes of one stored row: ((bitCount x width + 31) / 32) x 4. A 32-bit width times a
    // 16-bit bit count cannot wrap 64 bits.
    static uint64_t RowBytes(uint32_t width, uint16_t bitCount) { return *CheckedRowBytes(width, bitCount, 4); }

private:
    KvFile* stream;
};
