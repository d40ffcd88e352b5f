// Load/Save by path and Decode/Encode by stream: the one road from a file to a codec and back.
#include <cstring>
#include <memory>

#include "image/CodecSlot.h"
#include "image/InnerDecode.h"
#include "image/KvFile.h"
#include "image/KvImage.h"

namespace {

// Finds the codec slot for a format id, runs a fresh codec object on the stream and moves the
// decoded picture into the calling image. Load, Save and the FILE* overloads wrap their input in a
// KvIOFile and end in the KvFile versions of Decode and Encode. Decoding hands the buffers over
// through TakeOver, while encoding lends the caller's buffers to the codec through BorrowFrom.
constexpr const char* kUnknownDecodeFormat = "Decode: Unknown or wrong format";
constexpr const char* kUnknownEncodeFormat = "Encode: Unknown format";

const CodecSlot* SlotFor(uint32_t format)
{
    for (const CodecSlot& slot : CodecFallbackOrder())
        if (slot.Serves(format)) return &slot;
    return nullptr;
}

// One attempt: a fresh codec object decodes with the caller's settings and, on success, the
// caller takes its picture over. A probe (interrupt -1) runs the codec's header step instead.
bool TryDecode(const CodecSlot& slot, KvImage& caller, KvFile* stream, uint32_t format, InnerFailure failure)
{
    std::unique_ptr<KvImage> codec = slot.make();
    const bool probe = caller.Info().interrupt == -1;
    return RunInnerDecode(caller, *codec, true, failure, [&](KvImage& inner) {
        if (!probe) return slot.decode(inner, stream, format);
        CodecHeader found;
        if (!slot.header(inner, stream, format, found)) return false;
        inner.AnswerProbe(found);
        return true;
    });
}

// The fallback: every decoder in order from where the stream stood, the first that reads the
// stream wins. A strong signature that is absent rules its decoder out without running it.
bool DecodeByContent(KvImage& caller, KvFile* stream)
{
    const int32_t start = stream->Tell();
    uint8_t head[kSignatureBytes] = {};
    const uint32_t got = stream->Read(head, 1, sizeof head);
    stream->Seek(start, 0);
    for (const CodecSlot& slot : CodecFallbackOrder()) {
        if (!slot.MayRead(head, got)) continue;
        if (TryDecode(slot, caller, stream, FORMAT_UNKNOWN, InnerFailure::Drop)) return true;
        stream->Seek(start, 0);
    }
    return false;
}

}  // namespace

void KvImage::AnswerProbe(const CodecHeader& found)
{
    header.biWidth = static_cast<int32_t>(found.width);
    header.biHeight = static_cast<int32_t>(found.height);
    SetFormat(found.format);
    if (found.probeText) SetLastError(found.probeText);
}

bool KvImage::Decode(KvFile* stream, uint32_t format)
{
    if (!stream) {
        SetLastError("null file handler");
        return false;
    }
    if (format == FORMAT_UNKNOWN) {
        if (DecodeByContent(*this, stream)) return true;
        SetLastError(kUnknownDecodeFormat);
        return false;
    }
    const CodecSlot* slot = SlotFor(format);
    if (!slot) {
        SetLastError(kUnknownDecodeFormat);
        return false;
    }
    return TryDecode(*slot, *this, stream, format,
                     slot->reportsFrameCount ? InnerFailure::TextAndFrames : InnerFailure::Text);
}

bool KvImage::Encode(KvFile* stream, uint32_t format)
{
    const CodecSlot* slot = SlotFor(format);
    if (!slot) {
        SetLastError(kUnknownEncodeFormat);
        return false;
    }
    std::unique_ptr<KvImage> codec = slot->make();
    codec->BorrowFrom(this);
    if (slot->encode(*codec, stream, format)) return true;
    SetLastError(codec->LastError());
    return false;
}

bool KvImage::Decode(FILE* stream, uint32_t format)
{
    KvIOFile file(stream);
    // A null stream has to arrive as a null pointer, since a wrapper around it would pass the null
    // check in Decode.
    return Decode(stream ? static_cast<KvFile*>(&file) : nullptr, format);
}

bool KvImage::Encode(FILE* stream, uint32_t format)
{
    KvIOFile file(stream);
    return Encode(stream ? static_cast<KvFile*>(&file) : nullptr, format);
}

bool KvImage::DecodeAsClaimed(KvFile* stream, uint32_t format)
{
    const int32_t start = stream ? stream->Tell() : 0;
    if (SlotFor(format)) {
        if (Decode(stream, format)) return true;
        if (stream) stream->Seek(start, 0);
    }
    // The claimed format's failure says more than "unknown format" about a file named for it.
    char firstAttempt[sizeof info.lastError];
    std::memcpy(firstAttempt, info.lastError, sizeof firstAttempt);
    const bool decoded = Decode(stream, FORMAT_UNKNOWN);
    if (!decoded && format != FORMAT_UNKNOWN) std::memcpy(info.lastError, firstAttempt, sizeof firstAttempt);
    return decoded;
}

bool KvImage::ReadHeaderAsClaimed(KvFile* stream, uint32_t format, CodecHeader& found)
{
    if (!stream) return false;
    const int32_t start = stream->Tell();
    const auto attempt = [&](const CodecSlot& slot, uint32_t id) {
        std::unique_ptr<KvImage> codec = slot.make();
        codec->Info().interrupt = -1;
        found = CodecHeader();
        bool read = false;
        try {
            read = slot.header(*codec, stream, id, found);
        } catch (...) {
            // A header step that fails by throwing has read nothing usable.
        }
        stream->Seek(start, 0);
        return read;
    };
    if (const CodecSlot* slot = SlotFor(format); slot && attempt(*slot, format)) return true;
    uint8_t head[kSignatureBytes] = {};
    const uint32_t got = stream->Read(head, 1, sizeof head);
    stream->Seek(start, 0);
    for (const CodecSlot& slot : CodecFallbackOrder())
        if (slot.MayRead(head, got) && attempt(slot, FORMAT_UNKNOWN)) return true;
    return false;
}

bool KvImage::Load(const char* path, uint32_t format)
{
    KvIOFile file;
    if (!file.Open(path, "rb")) return false;
    return DecodeAsClaimed(&file, format);
}

bool KvImage::Save(const char* path, uint32_t format)
{
    KvIOFile file;
    if (!file.Open(path, "wb")) return false;
    return Encode(&file, format);
}
