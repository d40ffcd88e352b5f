// Metafiles built byte by byte for the codec and player tests: placeable WMF files and
// enhanced metafiles with whatever records a test needs.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "support/LittleEndian.h"

namespace kvtest {

using Bytes = std::vector<uint8_t>;

// A 16-bit record: size in words, function, parameters as given (most are stored last-first).
inline Bytes WmfRecord(uint16_t function, std::initializer_list<int32_t> words)
{
    Bytes out;
    Put32(out, static_cast<uint32_t>(3 + words.size()));
    Put16(out, function);
    for (int32_t word : words) Put16(out, static_cast<uint32_t>(word) & 0xFFFF);
    return out;
}

// The 18-byte metafile header followed by the records and the end record.
inline Bytes WmfBody(const std::vector<Bytes>& records, uint16_t objects = 8)
{
    Bytes body;
    for (const Bytes& record : records) body.insert(body.end(), record.begin(), record.end());
    const Bytes end = WmfRecord(0, {});
    body.insert(body.end(), end.begin(), end.end());
    Bytes out;
    Put16(out, 1);   // in memory
    Put16(out, 9);   // header words
    Put16(out, 0x300);
    Put32(out, static_cast<uint32_t>((18 + body.size()) / 2));
    Put16(out, objects);
    Put32(out, 0);
    Put16(out, 0);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// The 22-byte placeable header with a right checksum (or a wrong one), then the body.
inline Bytes PlaceableWmf(int16_t left, int16_t top, int16_t right, int16_t bottom, uint16_t unitsPerInch,
                          const Bytes& body, bool goodChecksum = true)
{
    Bytes out;
    Put32(out, 0x9AC6CDD7);
    Put16(out, 0);
    Put16(out, static_cast<uint16_t>(left));
    Put16(out, static_cast<uint16_t>(top));
    Put16(out, static_cast<uint16_t>(right));
    Put16(out, static_cast<uint16_t>(bottom));
    Put16(out, unitsPerInch);
    Put32(out, 0);
    uint16_t sum = 0;
    for (size_t i = 0; i < 20; i += 2) sum ^= static_cast<uint16_t>(out[i] | out[i + 1] << 8);
    Put16(out, goodChecksum ? sum : sum ^ 1);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

inline Bytes EmfRecord(uint32_t type, std::initializer_list<uint32_t> fields)
{
    Bytes out;
    Put32(out, type);
    Put32(out, static_cast<uint32_t>(8 + 4 * fields.size()));
    for (uint32_t field : fields) Put32(out, field);
    return out;
}

// An enhanced metafile: 108-byte header (reference device 96 pixels per inch: 960 pixels in
// 254 mm), the records and the end record. frame in 0.01 mm.
inline Bytes EmfFile(std::initializer_list<int32_t> bounds, std::initializer_list<int32_t> frame,
                     const std::vector<Bytes>& records, uint16_t handles = 8)
{
    Bytes body;
    for (const Bytes& record : records) body.insert(body.end(), record.begin(), record.end());
    const Bytes end = EmfRecord(14, {0, 16, 20});
    body.insert(body.end(), end.begin(), end.end());
    Bytes out;
    Put32(out, 1);
    Put32(out, 108);
    for (int32_t value : bounds) Put32(out, static_cast<uint32_t>(value));
    for (int32_t value : frame) Put32(out, static_cast<uint32_t>(value));
    Put32(out, 0x464D4520);
    Put32(out, 0x10000);
    Put32(out, static_cast<uint32_t>(108 + body.size()));
    Put32(out, static_cast<uint32_t>(records.size() + 2));
    Put16(out, handles);
    Put16(out, 0);
    Put32(out, 0);  // description
    Put32(out, 0);
    Put32(out, 0);  // palette entries
    Put32(out, 960);
    Put32(out, 960);
    Put32(out, 254);
    Put32(out, 254);
    Put32(out, 0);  // pixel format
    Put32(out, 0);
    Put32(out, 0);  // OpenGL
    Put32(out, 254000);
    Put32(out, 254000);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

}  // namespace kvtest
