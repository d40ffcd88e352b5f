// The fields TIFF directories are made of, for the readers that walk directories themselves:
// the EXIF block inside a JPEG and camera raw's check for plain TIFF pictures. One byte order
// mark, one entry layout and one table of value sizes for both.
#pragma once

#include <cstdint>
#include <optional>

#include "codecs/common/ByteReader.h"

class TiffByteOrder {
public:
    explicit constexpr TiffByteOrder(bool bigEndian = false) : bigEndian(bigEndian) {}

    // The order a two-byte mark names: "II" little-endian, "MM" big-endian.
    static std::optional<TiffByteOrder> FromMark(const uint8_t* mark)
    {
        if (mark[0] == 'I' && mark[1] == 'I') return TiffByteOrder(false);
        if (mark[0] == 'M' && mark[1] == 'M') return TiffByteOrder(true);
        return std::nullopt;
    }

    uint16_t U16(const uint8_t* p) const { return bigEndian ? LoadBE16(p) : LoadLE16(p); }
    uint32_t U32(const uint8_t* p) const { return bigEndian ? LoadBE32(p) : LoadLE32(p); }

private:
    bool bigEndian;
};

// The classic TIFF version word after the mark.
constexpr uint16_t kTiffVersion = 42;

// One 12-byte directory entry: tag, field type, value count, and the four bytes that hold the
// value itself when it fits, else its offset.
constexpr uint32_t kTiffEntryBytes = 12;

struct TiffEntry {
    uint16_t tag;
    uint16_t type;
    uint32_t count;
    const uint8_t* field;

    static TiffEntry At(const uint8_t* entry, TiffByteOrder order)
    {
        return TiffEntry{order.U16(entry), order.U16(entry + 2), order.U32(entry + 4), entry + 8};
    }
};

// Bytes of one value of a field type: BYTE, ASCII, SHORT, LONG, RATIONAL, SBYTE, UNDEFINED,
// SSHORT, SLONG, SRATIONAL, FLOAT, DOUBLE (1 to 12) and IFD (13); 0 for any other type.
constexpr uint32_t TiffTypeBytes(uint32_t type)
{
    constexpr uint8_t kBytes[14] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4};
    return type < 14 ? kBytes[type] : 0;
}
