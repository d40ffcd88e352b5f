// One record's bytes as the players read them: fixed fields read 0 past the record's end,
// arrays are handed out only when the record holds them whole.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "codecs/common/ByteReader.h"
#include "codecs/metafile/Canvas.h"

namespace metafile {

// Records played between looks at the image's interrupt: a look is one atomic load, and even
// the cheapest records cost far more than a sixty-fourth of one.
inline constexpr uint32_t kRecordsBetweenChecks = 64;

class RecordView {
public:
    explicit RecordView(std::span<const uint8_t> bytes) : bytes(bytes), fields(bytes) {}

    size_t Size() const { return bytes.size(); }
    bool Holds(uint64_t offset, uint64_t count) const { return count <= bytes.size() && offset <= bytes.size() - count; }
    uint8_t U8(size_t offset) const { return fields.U8(offset); }
    uint16_t U16(size_t offset) const { return fields.U16(offset); }
    int16_t I16(size_t offset) const { return static_cast<int16_t>(fields.U16(offset)); }
    uint32_t U32(size_t offset) const { return fields.U32(offset); }
    int32_t I32(size_t offset) const { return static_cast<int32_t>(fields.U32(offset)); }
    float F32(size_t offset) const
    {
        const uint32_t raw = fields.U32(offset);
        float value;
        std::memcpy(&value, &raw, sizeof value);
        return value;
    }
    // count elements of elementBytes at offset, or nothing when the record ends first.
    std::optional<std::span<const uint8_t>> Bytes(uint64_t offset, uint64_t count, uint64_t elementBytes = 1) const
    {
        if (elementBytes && count > bytes.size() / elementBytes) return std::nullopt;
        if (!Holds(offset, count * elementBytes)) return std::nullopt;
        return bytes.subspan(offset, count * elementBytes);
    }
    // Points of 32-bit (or 16-bit) x, y pairs.
    bool Points(uint64_t offset, uint64_t count, bool sixteenBit, std::vector<Point>& out) const
    {
        const uint64_t size = sixteenBit ? 4 : 8;
        const auto block = Bytes(offset, count, size);
        if (!block) return false;
        out.resize(count);
        for (uint64_t i = 0; i < count; ++i) {
            const uint8_t* p = block->data() + i * size;
            if (sixteenBit) out[i] = Point{double(int16_t(LoadLE16(p))), double(int16_t(LoadLE16(p + 2)))};
            else out[i] = Point{double(int32_t(LoadLE32(p))), double(int32_t(LoadLE32(p + 4)))};
        }
        return true;
    }

private:
    std::span<const uint8_t> bytes;
    HeaderFields fields;
};

}  // namespace metafile
