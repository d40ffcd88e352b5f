// The BMP codec: Windows and OS/2 bitmap files and bare device-independent bitmaps.
#pragma once

#include <cstdint>

#include "image/KvImage.h"

class KvFile;

class KvImageBMP : public KvImage {
public:
    KvImageBMP() : KvImage(FORMAT_BMP) {}

    // One bitmap from the stream's current position. A failure leaves the stream where the
    // dispatcher can seek back to and try the next decoder.
    bool Decode(KvFile* stream);
    // A BMP file at the stream's current position: 1, 4, 8 or 24 bits as the image holds
    // them, or 32 bits with the alpha plane as fourth byte for a 24-bit image with alpha.
    bool Encode(KvFile* stream);

    // Reads any information-header variant into the 40-byte form and leaves the stream where
    // the palette starts (or, for BI_BITFIELDS, where the channel masks are). Headers longer
    // than 40 bytes must look like a bitmap's: without a file header in front they are the only
    // evidence that the stream is a bitmap at all, so they then also need colours used 0 and an
    // image size that covers the rows.
    static bool ReadInfoHeader(KvFile* stream, BITMAPINFOHEADER& header, bool afterFileHeader = false);

    // Fills the 24-bit pixel buffer from 16-bit or 32-bit pixels with the given channel masks.
    // 16-bit source rows are ((width + 1) / 2) x 4 bytes apart and may be the start of the
    // pixel buffer itself (widened in place from the end); 32-bit rows are width x 4 apart.
    void ExpandBitfields(const uint8_t* source, uint32_t redMask, uint32_t greenMask, uint32_t blueMask,
                         uint32_t bitCount);

private:
    const char* DecodeBitmap(KvFile* stream);
    bool SeekToPixels(KvFile* stream) const;
    void ReadPalette(KvFile* stream);
    const char* ReadPixels(KvFile* stream);
    const char* ReadBitfields16(KvFile* stream);
    const char* ReadPixels32(KvFile* stream);
    bool ReadMasks(KvFile* stream, uint32_t& red, uint32_t& green, uint32_t& blue);
    bool WriteBitmap(KvFile* stream);
    bool WriteWithAlpha(KvFile* stream);

    // What the current decode learned from the file beyond the 40-byte header.
    int32_t start = 0;           // stream position of the bitmap
    uint32_t pixelOffset = 0;    // from the file header; 0: pixels follow palette or masks
    BITMAPINFOHEADER file{};     // the file's header in the 40-byte form
    bool coreHeader = false;     // OS/2 1.x: 3-byte palette entries
};
