// Uncompressed files that store the top row first, read into and written from the image's
// bottom-up rows, rowBytes a row (the file's rows are unpadded).
#pragma once

#include <cstddef>
#include <cstdint>

#include "codecs/common/ByteReader.h"
#include "codecs/common/CodecBoundary.h"
#include "image/KvImage.h"

// Reads rows until the stream runs out; the rows a short file leaves out stay as they were.
// The rows are walked with a pointer stepped down by the stride, from the top (last) row to row 0.
// A raised Cancel stops the reading with "Cancelled", raised for the codec's own step to catch.
inline void ReadRowsTopFirst(StreamReader& reader, KvImage& image, size_t rowBytes)
{
    const uint32_t height = image.Height();
    if (height == 0) return;
    const uint8_t* bottom = image.RowPointer(0);
    for (uint8_t* row = image.RowPointer(height - 1);; row -= image.RowStride()) {
        if (image.Interrupt() != 0) FailCodec("Cancelled");
        if (reader.Read(row, rowBytes) != rowBytes || row == bottom) return;
    }
}

inline bool WriteRowsTopFirst(KvFile* stream, const KvImage& image, size_t rowBytes)
{
    const uint32_t height = image.Height();
    if (height == 0) return true;
    const uint8_t* bottom = image.RowPointer(0);
    for (const uint8_t* row = image.RowPointer(height - 1);; row -= image.RowStride()) {
        if (!WriteAll(stream, row, rowBytes)) return false;
        if (row == bottom) return true;
    }
}
