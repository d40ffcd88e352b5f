// EXIF and XMP are parsed and re-encoded by Exiv2 only when something in them has to change;
// a record that goes out as it came in is shared, not copied. IPTC holds neither orientation
// nor location and is carried byte for byte.
#include "batch/metadata/OutputMetadata.h"

#include <exiv2/exiv2.hpp>

#include <exception>
#include <mutex>
#include <new>
#include <vector>

namespace {

// XMP's toolkit is global: it is set up once, and told to serialise its work, since entries
// are converted on several threads at once.
std::mutex xmpToolkitLock;

void LockXmpToolkit(void*, bool lock)
{
    if (lock) xmpToolkitLock.lock();
    else xmpToolkitLock.unlock();
}

void InitialiseExiv2()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // A damaged block is our caller's to report, not the library's to print.
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
        Exiv2::XmpParser::initialize(LockXmpToolkit, nullptr);
    });
}

bool IsLocation(const std::string& group, const std::string& key)
{
    return group == "GPSInfo" || key == "Exif.Image.GPSTag";
}

// Sets a tag that the EXIF states already, as the type the file gave it; true when that
// changed it.
bool Restate(Exiv2::ExifData& exif, const char* key, uint32_t value)
{
    const auto found = exif.findKey(Exiv2::ExifKey(key));
    if (found == exif.end() || (found->count() == 1 && found->toLong() == static_cast<long>(value))) return false;
    if (found->typeId() == Exiv2::unsignedShort && value <= 0xFFFF) found->setValue(std::to_string(value));
    else exif[key] = static_cast<uint32_t>(value);
    return true;
}

// TIFF's field types run from 1 (BYTE) to 13 (IFD). An entry of any other type (a raw
// developer's files carry one of type 0) holds nothing a reader can take, and Exiv2 writes it
// back among the rest in tag order: as the first entry of its directory it makes readers drop
// the whole directory, camera, dates and all. Such entries stay out of whatever Exiv2 writes.
void DropUntypedEntries(Exiv2::ExifData& exif)
{
    for (auto datum = exif.begin(); datum != exif.end();) {
        const auto type = static_cast<int>(datum->typeId());
        if (type < Exiv2::unsignedByte || type > Exiv2::tiffIfd) datum = exif.erase(datum);
        else ++datum;
    }
}

// The EXIF block as the output is to carry it: edited, or the source's own bytes when nothing
// in it had to change. False when it cannot be parsed or re-encoded.
bool EditExif(const std::vector<uint8_t>& block, const MetadataEdit& edit, std::vector<uint8_t>& edited)
{
    Exiv2::ExifData exif;
    const Exiv2::ByteOrder order = Exiv2::ExifParser::decode(exif, block.data(), static_cast<uint32_t>(block.size()));
    if (exif.empty()) return false;
    bool changed = false;
    if (edit.strip == MetadataStrip::kGps) {
        for (auto datum = exif.begin(); datum != exif.end();) {
            if (IsLocation(datum->groupName(), datum->key())) {
                datum = exif.erase(datum);
                changed = true;
            } else {
                ++datum;
            }
        }
    }
    // An orientation outside 1 to 8 means "as stored" to viewers, but a TIFF reader refuses it.
    const auto orientation = exif.findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
    const bool validOrientation = orientation == exif.end() ||
                                  (orientation->count() == 1 && orientation->toLong() >= 1 && orientation->toLong() <= 8);
    if (edit.upright || !validOrientation) changed |= Restate(exif, "Exif.Image.Orientation", 1);
    // Dimensions that another program left stale (a resize that kept the EXIF) are put right
    // along with those a quarter turn exchanged.
    if (edit.width != 0 && edit.height != 0) {
        changed |= Restate(exif, "Exif.Photo.PixelXDimension", edit.width);
        changed |= Restate(exif, "Exif.Photo.PixelYDimension", edit.height);
        changed |= Restate(exif, "Exif.Image.ImageWidth", edit.width);
        changed |= Restate(exif, "Exif.Image.ImageLength", edit.height);
    }
    if (edit.upright) {
        // The thumbnail shows the picture as stored, turned or mirrored.
        Exiv2::ExifThumb thumbnail(exif);
        if (thumbnail.copy().size_ != 0 || exif.findKey(Exiv2::ExifKey("Exif.Thumbnail.JPEGInterchangeFormat")) != exif.end()) {
            thumbnail.erase();
            changed = true;
        }
    }
    if (!changed) {
        edited = block;
        return true;
    }
    DropUntypedEntries(exif);
    Exiv2::Blob encoded;
    Exiv2::ExifParser::encode(encoded, order == Exiv2::invalidByteOrder ? Exiv2::littleEndian : order, exif);
    if (encoded.empty()) return false;
    edited.assign(encoded.begin(), encoded.end());
    return true;
}

bool EditXmp(const std::vector<uint8_t>& packet, const MetadataEdit& edit, std::vector<uint8_t>& edited)
{
    Exiv2::XmpData xmp;
    if (Exiv2::XmpParser::decode(xmp, std::string(packet.begin(), packet.end())) != 0) return false;
    bool changed = false;
    for (auto datum = xmp.begin(); datum != xmp.end();) {
        if (edit.strip == MetadataStrip::kGps && datum->key().rfind("Xmp.exif.GPS", 0) == 0) {
            datum = xmp.erase(datum);
            changed = true;
        } else {
            ++datum;
        }
    }
    if (edit.upright) {
        const auto orientation = xmp.findKey(Exiv2::XmpKey("Xmp.tiff.Orientation"));
        if (orientation != xmp.end()) {
            orientation->setValue("1");
            changed = true;
        }
        for (const char* key : {"Xmp.exif.PixelXDimension", "Xmp.tiff.ImageWidth"})
            if (xmp.findKey(Exiv2::XmpKey(key)) != xmp.end()) xmp[key] = std::to_string(edit.width), changed = true;
        for (const char* key : {"Xmp.exif.PixelYDimension", "Xmp.tiff.ImageLength"})
            if (xmp.findKey(Exiv2::XmpKey(key)) != xmp.end()) xmp[key] = std::to_string(edit.height), changed = true;
    }
    if (!changed) {
        edited = packet;
        return true;
    }
    std::string encoded;
    if (Exiv2::XmpParser::encode(encoded, xmp, Exiv2::XmpParser::useCompactFormat) != 0 || encoded.empty()) return false;
    edited.assign(encoded.begin(), encoded.end());
    return true;
}

// EXIF is always looked at (its orientation and dimensions must be right); XMP only when
// something is asked of it.
bool NeedsEditing(const KvMetadata& source, const MetadataEdit& edit)
{
    if (!source.Exif().empty()) return true;
    return !source.Xmp().empty() && (edit.strip == MetadataStrip::kGps || edit.upright);
}

// Tags of the first directory that describe the picture rather than its storage: these may go
// into a file another encoder laid out, the rest (strips, sizes, samples) are that file's own.
bool DescribesPicture(const Exiv2::Exifdatum& datum)
{
    if (datum.groupName() != "Image") return datum.groupName() != "Thumbnail";
    static const uint16_t kDescriptive[] = {0x010e, 0x010f, 0x0110, 0x0112, 0x011a, 0x011b, 0x0128, 0x0131,
                                            0x0132, 0x013b, 0x8298, 0x9c9b, 0x9c9c, 0x9c9d, 0x9c9e, 0x9c9f};
    for (uint16_t tag : kDescriptive)
        if (datum.tag() == tag) return true;
    return false;
}

bool AllowedInTiff(const Exiv2::Exifdatum& datum)
{
    if (datum.groupName() == "Iop") return false;
    if (datum.groupName() != "Photo") return true;
    const uint16_t tag = datum.tag();
    return tag != 0x9101 && tag != 0x9102 && tag != 0xa002 && tag != 0xa003 && tag != 0xa005;
}

}  // namespace

std::shared_ptr<const KvMetadata> MetadataForOutput(const std::shared_ptr<const KvMetadata>& source,
                                                    const MetadataEdit& edit)
{
    if (edit.strip == MetadataStrip::kAll) return nullptr;
    if (!source || !NeedsEditing(*source, edit)) return source;
    try {
        InitialiseExiv2();
        auto record = std::make_shared<KvMetadata>(*source);
        if (edit.upright) record->orientation = 1, record->orientationApplied = true;
        const bool mustVouch = edit.strip == MetadataStrip::kGps;
        try {
            std::vector<uint8_t> edited;
            if (!source->Exif().empty()) {
                const bool ok = EditExif(source->Exif(), edit, edited);
                if (ok) record->blobs[KvMetadata::kExif] = std::move(edited);
                else if (mustVouch || edit.upright) record->blobs[KvMetadata::kExif].clear();
            }
        } catch (const std::exception&) {
            // Exiv2 throws its own errors and, for some malformed values, the standard ones.
            if (mustVouch || edit.upright) record->blobs[KvMetadata::kExif].clear();
        }
        try {
            std::vector<uint8_t> edited;
            if (!source->Xmp().empty()) {
                if (EditXmp(source->Xmp(), edit, edited)) record->blobs[KvMetadata::kXmp] = std::move(edited);
                else if (mustVouch) record->blobs[KvMetadata::kXmp].clear();
            }
        } catch (const std::exception&) {
            if (mustVouch) record->blobs[KvMetadata::kXmp].clear();
        }
        // Nothing changed: the source's record, shared.
        bool same = record->orientation == source->orientation && record->orientationApplied == source->orientationApplied;
        for (int kind = 0; same && kind < KvMetadata::kKinds; ++kind) same = record->blobs[kind] == source->blobs[kind];
        if (same) return source;
        return record;
    } catch (const std::bad_alloc&) {
        // Without memory to edit it, nothing that might say the wrong thing goes out.
        return nullptr;
    }
}

std::string EmbedMetadataInFile(const std::string& path, const KvMetadata& record)
{
    if (record.Exif().empty() && record.Xmp().empty() && record.Iptc().empty()) return std::string();
    try {
        InitialiseExiv2();
        Exiv2::Image::AutoPtr file = Exiv2::ImageFactory::open(path);
        if (!file.get()) return "cannot open the output for its metadata";
        file->readMetadata();
        if (!record.Exif().empty()) {
            Exiv2::ExifData carried;
            Exiv2::ExifParser::decode(carried, record.Exif().data(), static_cast<uint32_t>(record.Exif().size()));
            // A record carried unchanged still holds them; here Exiv2 writes it anew.
            DropUntypedEntries(carried);
            if (file->imageType() == Exiv2::ImageType::tiff) {
                // The EXIF shares the TIFF's first directory: only what describes the picture
                // joins it, and tags that EXIF reserves for compressed files stay out.
                Exiv2::ExifData& own = file->exifData();
                for (const Exiv2::Exifdatum& datum : carried) {
                    if (!DescribesPicture(datum) || !AllowedInTiff(datum)) continue;
                    own[datum.key()] = datum.value();
                }
            } else {
                file->setExifData(carried);
            }
        }
        if (!record.Xmp().empty()) {
            file->setXmpPacket(std::string(record.Xmp().begin(), record.Xmp().end()));
            file->writeXmpFromPacket(true);
        }
        if (!record.Iptc().empty()) {
            Exiv2::IptcData iptc;
            if (Exiv2::IptcParser::decode(iptc, record.Iptc().data(), static_cast<uint32_t>(record.Iptc().size())) == 0)
                file->setIptcData(iptc);
        }
        file->writeMetadata();
    } catch (const std::bad_alloc&) {
        return "cannot write metadata: out of memory";
    } catch (const std::exception& error) {
        return std::string("cannot write metadata: ") + error.what();
    }
    return std::string();
}
