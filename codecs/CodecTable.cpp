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
#include "codecs/library/KvImagePNG.h"

namespace {

constexpr CodecSlot kFallbackOrder[] = {
    MakeSlot<KvImageBMP>(FORMAT_BMP),
    MakeSlot<KvImageJPG>(FORMAT_JPG),
    MakeSlot<KvImageICO>(FORMAT_ICO, true),
    MakeSlot<KvImageGIF>(FORMAT_GIF, true),
    MakeSlot<KvImagePNG>(FORMAT_PNG),
    MakeSlot<KvImageTIF>(FORMAT_TIF, true),
    MissingSlot(FORMAT_MNG),
    MakeSlot<KvImageTGA>(FORMAT_TGA),
    MakeSlot<KvImagePCX>(FORMAT_PCX),
    MakeSlot<KvImageWBMP>(FORMAT_WBMP),
    MakeSlot<KvImageWMF>(FORMAT_WMF),
    MissingSlot(FORMAT_JP2, FORMAT_RAS),
    MakeSlot<KvImageSKA>(FORMAT_SKA),
    MissingSlot(FORMAT_RAW),
};

}  // namespace

std::span<const CodecSlot> CodecFallbackOrder()
{
    return kFallbackOrder;
}
