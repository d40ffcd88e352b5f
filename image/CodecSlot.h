// How the dispatch reaches a codec. The table itself lives with the codecs (CodecTable.cpp),
// so the image core never includes a codec header.
//
// Every codec offers three reading steps: a signature check over the first few bytes that
// allocates nothing, a header step that fills a CodecHeader and stops before the pixels, and
// the pixel step (its Decode). A probe (interrupt -1) is answered from the header step, so no
// codec needs to know about probing.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "image/CodecHeader.h"
#include "image/EncoderAccepts.h"
#include "image/KvImage.h"

struct CodecSlot {
    // ids this slot serves, inclusive: one codec may serve a range of related formats
    uint32_t firstFormat;
    uint32_t lastFormat;
    std::unique_ptr<KvImage> (*make)();
    // head holds the first size bytes of the stream (at most kSignatureBytes)
    bool (*hasSignature)(const uint8_t* head, uint32_t size);
    SignatureStrength signature;
    // format is the id asked for, or 0 when the fallback is sniffing content
    bool (*header)(KvImage& codec, KvFile* stream, uint32_t format, CodecHeader& found);
    bool (*decode)(KvImage& codec, KvFile* stream, uint32_t format);
    bool (*encode)(KvImage& codec, KvFile* stream, uint32_t format);
    const EncoderAccepts& (*accepts)(uint32_t format);
    bool reportsFrameCount;  // a failed attempt still tells the caller how many frames it saw

    bool Serves(uint32_t format) const { return format >= firstFormat && format <= lastFormat; }
    // False only when the bytes prove the codec cannot read the stream.
    bool MayRead(const uint8_t* head, uint32_t size) const
    {
        if (signature == SignatureStrength::None) return false;
        return signature == SignatureStrength::Weak || hasSignature(head, size);
    }
};

// Decoders in the order the content-sniffing fallback tries them.
std::span<const CodecSlot> CodecFallbackOrder();

// What the encoder of format takes as it is; kWritesNothing for a format without an encoder.
const EncoderAccepts& EncoderAcceptsFor(uint32_t format);

// The slot of a codec class with the usual members: HasSignature, kSignatureStrength, ReadHeader,
// Decode (KvFile*), Encode (KvFile*) and kAccepts.
template <class Codec>
constexpr CodecSlot MakeSlot(uint32_t format, bool reportsFrameCount = false)
{
    return CodecSlot{
        format,
        format,
        [] { return std::unique_ptr<KvImage>(new Codec()); },
        Codec::HasSignature,
        Codec::kSignatureStrength,
        [](KvImage& codec, KvFile* stream, uint32_t, CodecHeader& found) {
            return static_cast<Codec&>(codec).ReadHeader(stream, found);
        },
        [](KvImage& codec, KvFile* stream, uint32_t) { return static_cast<Codec&>(codec).Decode(stream); },
        [](KvImage& codec, KvFile* stream, uint32_t) { return static_cast<Codec&>(codec).Encode(stream); },
        [](uint32_t) -> const EncoderAccepts& { return Codec::kAccepts; },
        reportsFrameCount};
}
