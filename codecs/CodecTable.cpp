// The codecs the dispatch knows, in the order the content-sniffing fallback tries them.
// Order is part of the contract: a file that two decoders would accept is read by the earlier
// one (a BMP without its file header would otherwise be claimed by a looser reader).
#include "image/CodecSlot.h"

#include "codecs/builtin/KvImageBMP.h"
#include "codecs/builtin/KvImageICO.h"
#include "codecs/builtin/KvImagePCX.h"
#include "codecs/builtin/KvImageSKA.h"
#include "codecs/builtin/KvImageTGA.h"
#include "codecs/builtin/KvImageWBMP.h"
#include "codecs/builtin/KvImageWMF.h"
#include "codecs/builtin/KvImageGIF.h"
#include "codecs/library/KvImageTIF.h"
#include "codecs/library/KvImageJPG.h"
#include "codecs/library/KvImageMNG.h"
#include "codecs/library/KvImagePNG.h"
#include "codecs/library/KvImageRAW.h"
#include "codecs/builtin/KvImagePNM.h"
#include "codecs/library/KvImageJ2K.h"
#include "codecs/library/KvImageWEBP.h"
#include "codecs/library/KvImageAVIF.h"
#include "codecs/library/KvImageHEIF.h"
#include "codecs/library/KvImageJXL.h"
#include "image/KvFile.h"

namespace {

// JPEG 2000 and the PNM family (PGX, PNM, Sun raster) share the ids 11..15 and one step of the
// fallback; the stream's first bytes pick the codec, whichever of the five ids was asked for.
template <class Step>
bool WithJasperCodec(KvFile* stream, Step&& step)
{
    const int32_t start = stream->Tell();
    uint8_t head[12];
    const unsigned got = stream->Read(head, 1, sizeof head);
    stream->Seek(start, 0);
    if (KvImageJ2K::FormatOfContent(head, got) != FORMAT_UNKNOWN) {
        KvImageJ2K codec;
        return step(codec);
    }
    KvImagePNM codec;
    return step(codec);
}

bool DecodeJasperFormats(KvImage& target, KvFile* stream, uint32_t format)
{
    if (!stream) return false;
    return WithJasperCodec(stream, [&](auto& codec) {
        codec.CopySettings(target);
        const bool decoded = codec.Decode(stream, format);
        if (decoded) return target.TakeOver(codec, true);
        target.SetLastError(codec.LastError());
        target.Info().frameCount = codec.FrameCount();
        return false;
    });
}

bool EncodeJasperFormats(KvImage& source, KvFile* stream, uint32_t format)
{
    const auto encode = [&](auto& codec) {
        codec.BorrowFrom(&source);
        if (codec.Encode(stream, format)) return true;
        source.SetLastError(codec.LastError());
        return false;
    };
    if (format == FORMAT_JP2 || format == FORMAT_JPC) {
        KvImageJ2K codec;
        return encode(codec);
    }
    KvImagePNM codec;
    return encode(codec);
}

constexpr CodecSlot kJasperFormats{
    FORMAT_JP2, FORMAT_RAS, [] { return std::unique_ptr<KvImage>(new KvImage(FORMAT_UNKNOWN)); },
    DecodeJasperFormats, EncodeJasperFormats, false};

constexpr CodecSlot kFallbackOrder[] = {
    MakeSlot<KvImageBMP>(FORMAT_BMP),
    MakeSlot<KvImageJPG>(FORMAT_JPG),
    MakeSlot<KvImageICO>(FORMAT_ICO, true),
    MakeSlot<KvImageGIF>(FORMAT_GIF, true),
    MakeSlot<KvImagePNG>(FORMAT_PNG),
    MakeSlot<KvImageTIF>(FORMAT_TIF, true),
    MakeSlot<KvImageMNG>(FORMAT_MNG, true),
    // Strong signatures, tried before the formats that accept almost any bytes (TGA, WBMP).
    MakeSlot<KvImageWEBP>(FORMAT_WEBP, true),
    MakeSlot<KvImageAVIF>(FORMAT_AVIF, true),
    MakeSlot<KvImageHEIF>(FORMAT_HEIC),
    MakeSlot<KvImageJXL>(FORMAT_JXL, true),
    MakeSlot<KvImageTGA>(FORMAT_TGA),
    MakeSlot<KvImagePCX>(FORMAT_PCX),
    MakeSlot<KvImageWBMP>(FORMAT_WBMP),
    MakeSlot<KvImageWMF>(FORMAT_WMF),
    kJasperFormats,
    MakeSlot<KvImageSKA>(FORMAT_SKA),
    MakeSlot<KvImageRAW>(FORMAT_RAW),
};

}  // namespace

std::span<const CodecSlot> CodecFallbackOrder()
{
    return kFallbackOrder;
}
