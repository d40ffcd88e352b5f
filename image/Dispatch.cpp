// Load/Save by path and Decode/Encode by stream: the one road from a file to a codec and back.
#include <cstring>
#include <memory>

#include "image/CodecSlot.h"
#include "image/KvFile.h"
#include "image/KvImage.h"

namespace {

constexpr const char* kUnknownDecodeFormat = "Decode: Unknown or wrong format";
constexpr const char* kUnknownEncodeFormat = "Encode: Unknown format";

const CodecSlot* SlotFor(uint32_t format)
{
    for (const CodecSlot& slot : CodecFallbackOrder())
        if (slot.Serves(format)) return &slot;
    return nullptr;
}

// Whether a codec serves format; JBIG has a codec but no option slot of its own.
bool HasCodec(uint32_t format)
{
    return format != FORMAT_UNKNOWN && SlotFor(format) != nullptr;
}

// One attempt: a fresh codec object decodes with the caller's settings. On success the
// codec is returned still holding the picture; on failure it is returned empty-handed.
std::unique_ptr<KvImage> TryDecode(const CodecSlot& slot, const KvImage& caller, KvFile* stream, uint32_t format,
                                   bool& decoded)
{
    decoded = false;
    if (!slot.make) return nullptr;
    std::unique_ptr<KvImage> codec = slot.make();
    codec->CopySettings(caller);
    codec->Info().damage[0] = 0;  // damage belongs to this attempt, not to an earlier picture
    decoded = slot.decode(*codec, stream, format);
    return codec;
}

}  // namespace

bool KvImage::Decode(KvFile* stream, uint32_t format)
{
    if (!stream) {
        SetLastError("null file handler");
        return false;
    }
    if (format == FORMAT_UNKNOWN) {
        const int32_t start = stream->Tell();
        for (const CodecSlot& slot : CodecFallbackOrder()) {
            bool decoded;
            std::unique_ptr<KvImage> codec = TryDecode(slot, *this, stream, 0, decoded);
            if (decoded) return TakeOver(*codec, true);
            stream->Seek(start, 0);
        }
        SetLastError(kUnknownDecodeFormat);
        return false;
    }
    const CodecSlot* slot = HasCodec(format) ? SlotFor(format) : nullptr;
    if (!slot || !slot->make) {
        SetLastError(kUnknownDecodeFormat);
        return false;
    }
    bool decoded;
    std::unique_ptr<KvImage> codec = TryDecode(*slot, *this, stream, format, decoded);
    if (decoded) return TakeOver(*codec, true);
    SetLastError(codec->LastError());
    if (slot->reportsFrameCount) info.frameCount = codec->FrameCount();
    return false;
}

bool KvImage::Encode(KvFile* stream, uint32_t format)
{
    const CodecSlot* slot = HasCodec(format) ? SlotFor(format) : nullptr;
    if (!slot || !slot->make) {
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
    return Decode(stream ? static_cast<KvFile*>(&file) : nullptr, format);
}

bool KvImage::Encode(FILE* stream, uint32_t format)
{
    KvIOFile file(stream);
    return Encode(stream ? static_cast<KvFile*>(&file) : nullptr, format);
}

bool KvImage::Load(const char* path, uint32_t format)
{
    if (HasCodec(format)) {
        KvIOFile file;
        if (!file.Open(path, "rb")) return false;
        if (Decode(&file, format)) return true;
    }
    char firstAttempt[sizeof info.lastError];
    std::memcpy(firstAttempt, info.lastError, sizeof firstAttempt);

    KvIOFile file;
    if (!file.Open(path, "rb")) return false;
    const bool decoded = Decode(&file, FORMAT_UNKNOWN);
    if (!decoded && format != FORMAT_UNKNOWN) std::memcpy(info.lastError, firstAttempt, sizeof firstAttempt);
    return decoded;
}

bool KvImage::Save(const char* path, uint32_t format)
{
    KvIOFile file;
    if (!file.Open(path, "wb")) return false;
    return Encode(&file, format);
}
