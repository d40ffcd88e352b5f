// How the dispatch reaches a codec. The table itself lives with the codecs (CodecTable.cpp),
// so the image core never includes a codec header.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "image/KvImage.h"

struct CodecSlot {
    // ids this slot serves, inclusive: one codec may serve a range of related formats
    uint32_t firstFormat;
    uint32_t lastFormat;
    std::unique_ptr<KvImage> (*make)();  // null: no codec yet, every call fails
    // format is the id asked for, or 0 when the fallback is sniffing content
    bool (*decode)(KvImage& codec, KvFile* stream, uint32_t format);
    bool (*encode)(KvImage& codec, KvFile* stream, uint32_t format);
    bool reportsFrameCount;  // a failed attempt still tells the caller how many frames it saw

    bool Serves(uint32_t format) const { return format >= firstFormat && format <= lastFormat; }
};

// Decoders in the order the content-sniffing fallback tries them.
std::span<const CodecSlot> CodecFallbackOrder();

// Adaptors for the common shapes of codec classes: Decode(KvFile*) / Encode(KvFile*), or
// the same with the format id as a second argument.
template <class Codec>
constexpr CodecSlot MakeSlot(uint32_t format, bool reportsFrameCount = false)
{
    return CodecSlot{
        format, format, [] { return std::unique_ptr<KvImage>(new Codec()); },
        [](KvImage& codec, KvFile* stream, uint32_t) { return static_cast<Codec&>(codec).Decode(stream); },
        [](KvImage& codec, KvFile* stream, uint32_t) { return static_cast<Codec&>(codec).Encode(stream); },
        reportsFrameCount};
}

template <class Codec>
constexpr CodecSlot MakeSlotWithFormat(uint32_t firstFormat, uint32_t lastFormat)
{
    return CodecSlot{
        firstFormat, lastFormat, [] { return std::unique_ptr<KvImage>(new Codec()); },
        [](KvImage& codec, KvFile* stream, uint32_t format) { return static_cast<Codec&>(codec).Decode(stream, format); },
        [](KvImage& codec, KvFile* stream, uint32_t format) { return static_cast<Codec&>(codec).Encode(stream, format); },
        false};
}

// A format whose codec has not been built: decoding and encoding fail.
constexpr CodecSlot MissingSlot(uint32_t firstFormat, uint32_t lastFormat = 0)
{
    return CodecSlot{firstFormat, lastFormat ? lastFormat : firstFormat, nullptr, nullptr, nullptr, false};
}
