// The codecs the dispatch knows, in the order the content-sniffing fallback tries them.
// Order is part of the contract: a file that two decoders would accept is read by the earlier
// one (a BMP without its file header would otherwise be claimed by a looser reader).
#include "image/CodecSlot.h"

#include "codecs/builtin/KvImageBMP.h"
#include "codecs/library/KvImageTIF.h"
#include "codecs/library/KvImageJPG.h"

namespace {

constexpr CodecSlot kFallbackOrder[] = {
    MakeSlot<KvImageBMP>(FORMAT_BMP),
    MakeSlot<KvImageJPG>(FORMAT_JPG),
    MissingSlot(FORMAT_ICO),
    MissingSlot(FORMAT_GIF),
    MissingSlot(FORMAT_PNG),
    MakeSlot<KvImageTIF>(FORMAT_TIF, true),
    MissingSlot(FORMAT_MNG),
    MissingSlot(FORMAT_TGA),
    MissingSlot(FORMAT_PCX),
    MissingSlot(FORMAT_WBMP),
    MissingSlot(FORMAT_WMF),
    MissingSlot(FORMAT_JP2, FORMAT_RAS),
    MissingSlot(FORMAT_SKA),
    MissingSlot(FORMAT_RAW),
};

}  // namespace

std::span<const CodecSlot> CodecFallbackOrder()
{
    return kFallbackOrder;
}
