// Uncompressed files that store the top row first, read into and written from the image's
// bottom-up rows, rowBytes a row (the file's rows are unpadded).
#pragma once

#include <cstddef>
#include <cstdint>

#include "codecs/common/ByteReader.h"
#include "image/KvImage.h"

// Reads rows until the stream runs out; the rows a short file leaves out stay as they were.
inline void ReadRowsTopFirst(StreamReader& reader, KvImage& image, size_t rowBytes)
{
    const uint32_t height = image.Height();
    for (uint32_t row = 0; row < height; ++row)
        if (reader.Read(image.RowPointer(height - 1 - row), rowBytes) != rowBytes) return;
}

inline bool WriteRowsTopFirst(KvFile* stream, const KvImage& image, size_t rowBytes)
{
    const uint32_t height = image.Height();
    for (uint32_t row = 0; row < height; ++row)
        if (!WriteAll(stream, image.RowPointer(height - 1 - row), rowBytes)) return false;
    return true;
}
