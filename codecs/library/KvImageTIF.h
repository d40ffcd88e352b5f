// The TIFF codec over libtiff: one page (image file directory) read into the image, and
// one page written, or several appended to one open file.
#pragma once

#include <cstdint>

#include "codecs/library/TiffAdaptor.h"
#include "codecs/common/HeaderStep.h"
#include "image/CodecHeader.h"
#include "image/EncoderAccepts.h"
#include "image/KvImage.h"

class KvFile;

class KvImageTIF : public KvImage {
public:
    KvImageTIF() : KvImage(FORMAT_TIF) {}

    // Steps before the pixels (image/CodecSlot.h): the signature over the first bytes and the
    // header step, which reads what Decode would up to the pixels and fills found.
    static constexpr SignatureStrength kSignatureStrength = SignatureStrength::Strong;
    static bool HasSignature(const uint8_t* head, uint32_t size);
    bool ReadHeader(KvFile* stream, CodecHeader& found);
    // Every palette depth, grey and 24 bits, with alpha, deep pictures; the ICC profile, XMP
    // and IPTC (EXIF goes in by the batch's metadata step once the file is whole). One bit is
    // black and white (min-is-white); transparency is an alpha sample beside grey or RGB,
    // which every reader takes, not a palette's, which few do.
    static constexpr EncoderAccepts kAccepts{.paletteDepths = kAnyPalette, .grey = true, .colour = true, .alpha = true,
                                             .paletteWithAlpha = false, .paletteTransparency = false,
                                             .colourPalette1 = false, .deepSamples = true,
                                             .metadata = kMetadataIcc | kMetadataXmp | kMetadataIptc};

    // Reads page frameIndex; frameCount reports the pages even when the page is missing.
    bool Decode(KvFile* stream);
    // Writes the image as one page. With append the file stays open for further pages on the
    // same stream; the next call without append writes the last page and closes it.
    bool Encode(KvFile* stream, bool append = false);

private:
    HeaderStep headerOnly;
    // Writes one page into the open file; defined with the library calls in the source.
    struct PageWriter;

    void ResetWriter();

    TiffMessages writerMessages;  // the client data of tiffHandle: declared first, released last
    TiffHandle tiffHandle;   // open only between appended pages
    bool multiPage = false;  // pages carry page number and name
    int pageCount = 0;       // pages written into tiffHandle
};
