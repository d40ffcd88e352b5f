// What an output carries of its source's metadata: the record the encoders are handed, edited
// for what the batch did to the picture (turned upright: orientation 1, the new dimensions,
// no thumbnail of the old picture) and for what the user asked to leave out (location, or
// everything), with a JPEG's extended XMP joined into one packet. Also writes the EXIF, XMP and IPTC a finished file of a format whose encoder
// cannot store them itself (TIFF's EXIF directory, JPEG 2000's boxes). Exiv2 lives here only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "image/KvImage.h"

enum class MetadataStrip : uint8_t {
    kNone,  // everything the source carries
    kGps,   // the location: the GPS directory and XMP's exif:GPS properties
    kAll,   // no metadata at all
};

struct MetadataEdit {
    MetadataStrip strip = MetadataStrip::kNone;
    // The pixels were turned upright (by the batch or by the decoder): the carried EXIF and
    // XMP then say orientation 1 and the EXIF thumbnail, which shows the stored picture, goes.
    bool upright = false;
    uint32_t width = 0;  // the output's pixel dimensions, for the EXIF tags that state them
    uint32_t height = 0;
};

// The record for the output; the source's own (shared, not copied) when nothing changes, null
// for kAll. A blob that cannot be parsed is carried unchanged except when location is to go,
// then it is left out, since what it holds cannot be vouched for.
std::shared_ptr<const KvMetadata> MetadataForOutput(const std::shared_ptr<const KvMetadata>& source,
                                                    const MetadataEdit& edit);

// The record a JPEG file is to carry: an XMP packet longer than one segment split into the
// main packet and its extension (the large properties, named in the main packet by MD5), as
// the JPEG encoder writes them. The record itself when the packet fits or cannot be split.
std::shared_ptr<const KvMetadata> MetadataForJpeg(const std::shared_ptr<const KvMetadata>& record);

// Writes the record's EXIF, XMP and IPTC into the finished file at path (TIFF, JP2), keeping
// the file's pixels and its ICC profile. Empty on success, else why not.
std::string EmbedMetadataInFile(const std::string& path, const KvMetadata& record);
