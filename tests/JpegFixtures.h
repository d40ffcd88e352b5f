// Fixture builders for the JPEG and EXIF tests: a little TIFF writer for EXIF blocks in either
// byte order, APP sections, and splicing sections into a JPEG stream.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace jpegfixture {

using Bytes = std::vector<uint8_t>;

enum Format : uint16_t {
    BYTE = 1, ASCII = 2, SHORT = 3, LONG = 4, RATIONAL = 5, UNDEFINED = 7, SRATIONAL = 10, DOUBLE = 12,
};

// One directory entry. Values longer than 4 bytes are stored after their directory.
struct Entry {
    uint16_t tag;
    uint16_t format;
    uint32_t count;
    Bytes value;               // already in the block's byte order
    bool rawField = false;     // value is the 4-byte field itself (an offset chosen by the test)
};

class Tiff {
public:
    explicit Tiff(bool bigEndian, uint32_t firstDirectory = 8) : big(bigEndian)
    {
        bytes = big ? Bytes{'M', 'M'} : Bytes{'I', 'I'};
        Put16(bytes, 42);
        Put32(bytes, firstDirectory);
    }

    void Put16(Bytes& out, uint32_t v) const
    {
        if (big) { out.push_back(uint8_t(v >> 8)); out.push_back(uint8_t(v)); }
        else { out.push_back(uint8_t(v)); out.push_back(uint8_t(v >> 8)); }
    }
    void Put32(Bytes& out, uint32_t v) const
    {
        if (big) { for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(v >> s)); }
        else { for (int s = 0; s <= 24; s += 8) out.push_back(uint8_t(v >> s)); }
    }
    void Patch32(uint32_t at, uint32_t v)
    {
        Bytes field;
        Put32(field, v);
        std::memcpy(&bytes[at], field.data(), 4);
    }

    Entry Short(uint16_t tag, uint32_t v) const { Bytes b; Put16(b, v); return {tag, SHORT, 1, b}; }
    Entry Long(uint16_t tag, uint32_t v) const { Bytes b; Put32(b, v); return {tag, LONG, 1, b}; }
    Entry Rational(uint16_t tag, uint32_t numerator, uint32_t denominator) const
    {
        Bytes b;
        Put32(b, numerator);
        Put32(b, denominator);
        return {tag, RATIONAL, 1, b};
    }
    Entry Ascii(uint16_t tag, const std::string& text) const
    {
        Bytes b(text.begin(), text.end());
        b.push_back(0);
        return {tag, ASCII, uint32_t(b.size()), b};
    }
    Entry Undefined(uint16_t tag, const Bytes& b) const { return {tag, UNDEFINED, uint32_t(b.size()), b}; }
    // An entry whose value field holds exactly what the test says (offsets, counts).
    Entry Raw(uint16_t tag, uint16_t format, uint32_t count, uint32_t field) const
    {
        Bytes b;
        Put32(b, field);
        return {tag, format, count, b, true};
    }

    // Appends a directory; gives its offset. Entry i's value field is at offset + 2 + 12i + 8,
    // the next-directory link at offset + 2 + 12n.
    uint32_t AddDirectory(const std::vector<Entry>& entries, uint32_t next = 0)
    {
        const uint32_t start = uint32_t(bytes.size());
        const uint32_t dataStart = start + 2 + 12 * uint32_t(entries.size()) + 4;
        Bytes data;
        Put16(bytes, uint32_t(entries.size()));
        for (const Entry& e : entries) {
            Put16(bytes, e.tag);
            Put16(bytes, e.format);
            Put32(bytes, e.count);
            if (e.rawField || e.value.size() <= 4) {
                Bytes field = e.value;
                field.resize(4, 0);
                bytes.insert(bytes.end(), field.begin(), field.end());
            } else {
                Put32(bytes, dataStart + uint32_t(data.size()));
                data.insert(data.end(), e.value.begin(), e.value.end());
            }
        }
        Put32(bytes, next);
        bytes.insert(bytes.end(), data.begin(), data.end());
        return start;
    }
    static uint32_t ValueField(uint32_t directory, uint32_t index) { return directory + 2 + 12 * index + 8; }
    static uint32_t LinkField(uint32_t directory, uint32_t entries) { return directory + 2 + 12 * entries; }

    bool big;
    Bytes bytes;
};

inline Bytes Section(uint8_t marker, const Bytes& payload)
{
    const size_t length = payload.size() + 2;
    Bytes out(2 + length);
    out[0] = 0xFF;
    out[1] = marker;
    out[2] = uint8_t(length >> 8);
    out[3] = uint8_t(length);
    std::copy(payload.begin(), payload.end(), out.begin() + 4);
    return out;
}

inline Bytes ExifSection(const Tiff& tiff)
{
    Bytes payload{'E', 'x', 'i', 'f', 0, 0};
    payload.insert(payload.end(), tiff.bytes.begin(), tiff.bytes.end());
    return Section(0xE1, payload);
}

// The JPEG with the sections inserted right after its JFIF header (or after SOI without one).
inline Bytes Splice(const Bytes& jpeg, const Bytes& sections)
{
    size_t at = 2;
    if (jpeg.size() > 5 && jpeg[2] == 0xFF && jpeg[3] == 0xE0) at = 4 + ((jpeg[4] << 8) | jpeg[5]);
    Bytes out(jpeg.begin(), jpeg.begin() + long(at));
    out.insert(out.end(), sections.begin(), sections.end());
    out.insert(out.end(), jpeg.begin() + long(at), jpeg.end());
    return out;
}

// Offset of the first marker of that type (the 0xFF byte), or npos. Walks the sections, so
// scan data cannot fake a marker.
inline size_t FindMarker(const Bytes& jpeg, uint8_t marker)
{
    size_t at = 2;
    while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF) {
        if (jpeg[at + 1] == marker) return at;
        if (jpeg[at + 1] == 0xDA) break;
        at += 2 + ((jpeg[at + 2] << 8) | jpeg[at + 3]);
    }
    return std::string::npos;
}

}  // namespace jpegfixture
