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
#include "codecs/library/KvImageJBG.h"
#include "image/InnerDecode.h"
#include "codecs/library/KvImageWEBP.h"
#include "codecs/library/KvImageAVIF.h"
#include "codecs/library/KvImageHEIF.h"
#include "codecs/library/KvImageJXL.h"
#include "image/KvFile.h"

namespace {

// JPEG 2000 and the PNM family (PGX, PNM, Sun raster) share the ids 11..15 and one step of the
// fallback; the stream's first bytes pick the codec, whichever of the five ids was asked for.
template <class Step>
bool WithContentPickedCodec(KvFile* stream, Step&& step)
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

bool HasJpeg2000OrPnmSignature(const uint8_t* head, uint32_t size)
{
    return KvImageJ2K::FormatOfContent(head, size) != FORMAT_UNKNOWN ||
           KvImagePNM::FormatOfContent(head, size) != FORMAT_UNKNOWN;
}

bool HeaderOfJpeg2000OrPnm(KvImage& target, KvFile* stream, uint32_t, CodecHeader& found)
{
    if (!stream) return false;
    return WithContentPickedCodec(stream, [&](auto& codec) {
        return RunInnerDecode(target, codec, true, InnerFailure::TextAndFrames,
                              [&](KvImage&) { return codec.ReadHeader(stream, found); });
    });
}

bool DecodeJpeg2000OrPnm(KvImage& target, KvFile* stream, uint32_t format)
{
    if (!stream) return false;
    return WithContentPickedCodec(stream, [&](auto& codec) {
        return RunInnerDecode(target, codec, true, InnerFailure::TextAndFrames,
                              [&](KvImage&) { return codec.Decode(stream, format); });
    });
}

bool EncodeJpeg2000OrPnm(KvImage& source, KvFile* stream, uint32_t format)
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

const EncoderAccepts& Jpeg2000OrPnmAccepts(uint32_t format)
{
    if (format == FORMAT_JP2) return KvImageJ2K::kAcceptsJp2;
    return format == FORMAT_JPC ? KvImageJ2K::kAccepts : KvImagePNM::AcceptsFor(format);
}

constexpr CodecSlot kJpeg2000AndPnm{
    FORMAT_JP2,
    FORMAT_RAS,
    [] { return std::unique_ptr<KvImage>(new KvImage(FORMAT_UNKNOWN)); },
    HasJpeg2000OrPnmSignature,
    SignatureStrength::Strong,
    HeaderOfJpeg2000OrPnm,
    DecodeJpeg2000OrPnm,
    EncodeJpeg2000OrPnm,
    Jpeg2000OrPnmAccepts,
    false};

// The metafile codec keeps probe mode inside its own decode: its header step is that probe.
constexpr CodecSlot kMetafile{
    FORMAT_WMF,
    FORMAT_WMF,
    [] { return std::unique_ptr<KvImage>(new KvImageWMF()); },
    [](const uint8_t*, uint32_t) { return true; },
    SignatureStrength::Weak,
    [](KvImage& codec, KvFile* stream, uint32_t, CodecHeader& found) {
        const int32_t interrupt = codec.Info().interrupt;
        codec.SetInterrupt(-1);
        const bool read = static_cast<KvImageWMF&>(codec).Decode(stream, 0, 0);
        codec.SetInterrupt(interrupt);
        if (!read) return false;
        found.format = FORMAT_WMF;
        found.width = codec.Width();
        found.height = codec.Height();
        found.samplesPerPixel = 3;
        found.bitsPerSample = 8;
        return true;
    },
    [](KvImage& codec, KvFile* stream, uint32_t) { return static_cast<KvImageWMF&>(codec).Decode(stream, 0, 0); },
    [](KvImage& codec, KvFile* stream, uint32_t) { return static_cast<KvImageWMF&>(codec).Encode(stream); },
    [](uint32_t) -> const EncoderAccepts& { return KvImageWMF::kAccepts; },
    false};

constexpr CodecSlot kJbig{
    FORMAT_JBG,
    FORMAT_JBG,
    [] { return std::unique_ptr<KvImage>(new KvImageJBG()); },
    KvImageJBG::HasSignature,
    KvImageJBG::kSignatureStrength,
    [](KvImage& codec, KvFile* stream, uint32_t, CodecHeader& found) {
        return static_cast<KvImageJBG&>(codec).ReadHeader(stream, found);
    },
    [](KvImage& codec, KvFile* stream, uint32_t format) { return static_cast<KvImageJBG&>(codec).Decode(stream, format); },
    [](KvImage& codec, KvFile* stream, uint32_t format) { return static_cast<KvImageJBG&>(codec).Encode(stream, format); },
    [](uint32_t) -> const EncoderAccepts& { return KvImageJBG::kAccepts; },
    false};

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
    kMetafile,
    kJpeg2000AndPnm,
    MakeSlot<KvImageSKA>(FORMAT_SKA),
    MakeSlot<KvImageRAW>(FORMAT_RAW),
    // JBIG has no magic number: no signature lets the fallback try it, so it is reached only
    // by its id.
    kJbig,
};

}  // namespace

std::span<const CodecSlot> CodecFallbackOrder()
{
    return kFallbackOrder;
}

const EncoderAccepts& EncoderAcceptsFor(uint32_t format)
{
    // By the slots, not the option-word table: JBG has a codec but no option word.
    for (const CodecSlot& slot : kFallbackOrder)
        if (slot.Serves(format)) return slot.accepts(format);
    return kWritesNothing;
}
