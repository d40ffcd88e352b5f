// EXIF and XMP are parsed and re-encoded by Exiv2 only when something in them has to change;
// a record that goes out as it came in is shared, not copied. IPTC holds neither orientation
// nor location and is carried byte for byte.
#include "batch/metadata/OutputMetadata.h"

#include <exiv2/exiv2.hpp>
#include <nettle/md5.h>

#include <algorithm>
#include <exception>
#include <map>
#include <mutex>
#include <new>
#include <vector>

#include "image/Limits.h"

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
        // The property that names a JPEG's XMP extension.
        try {
            Exiv2::XmpProperties::nsInfo("xmpNote");
        } catch (const std::exception&) {
            Exiv2::XmpProperties::registerNs("http://ns.adobe.com/xmp/note/", "xmpNote");
        }
    });
}

constexpr const char* kExtensionKey = "Xmp.xmpNote.HasExtendedXMP";

bool DecodeXmp(Exiv2::XmpData& xmp, const std::vector<uint8_t>& packet)
{
    return Exiv2::XmpParser::decode(xmp, std::string(packet.begin(), packet.end())) == 0;
}

// The main packet of a JPEG file with the properties of its extension joined in, and without
// the note that named the extension: one packet, as every other target holds it. False when
// either part does not parse.
bool JoinXmpExtension(const std::vector<uint8_t>& main, const std::vector<uint8_t>& extension, std::vector<uint8_t>& joined)
{
    Exiv2::XmpData xmp;
    Exiv2::XmpData extra;
    if (!DecodeXmp(xmp, main) || !DecodeXmp(extra, extension)) return false;
    const auto note = xmp.findKey(Exiv2::XmpKey(kExtensionKey));
    if (note != xmp.end()) xmp.erase(note);
    for (const Exiv2::Xmpdatum& datum : extra)
        if (xmp.findKey(Exiv2::XmpKey(datum.key())) == xmp.end()) xmp.add(datum);
    std::string encoded;
    if (Exiv2::XmpParser::encode(encoded, xmp, Exiv2::XmpParser::useCompactFormat) != 0 || encoded.empty()) return false;
    joined.assign(encoded.begin(), encoded.end());
    return true;
}

// The top-level property a datum belongs to (Xmp.ns.name of Xmp.ns.name[2]/ns:field): a
// property moves into the extension whole, never some of its fields.
std::string TopLevelProperty(const std::string& key)
{
    const size_t name = key.find('.', 4);
    if (name == std::string::npos) return key;
    const size_t end = key.find_first_of("[/", name + 1);
    return end == std::string::npos ? key : key.substr(0, end);
}

std::string Md5Hex(const std::string& bytes)
{
    md5_ctx context;
    md5_init(&context);
    md5_update(&context, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()));
    uint8_t digest[MD5_DIGEST_SIZE];
    md5_digest(&context, sizeof digest, digest);
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string hex;
    for (uint8_t byte : digest) hex += {kHex[byte >> 4], kHex[byte & 15]};
    return hex;
}

// What one JPEG segment holds of an XMP packet, behind the segment's length and mark.
constexpr size_t kJpegXmpRoom = 65533 - 29;

// An XMP packet over one JPEG segment, split as the XMP standard splits it for JPEG: the
// small properties stay in the main packet, up to what a segment holds; the largest go into
// the extension, a serialized XMP of its own, whose MD5 the main packet states as
// xmpNote:HasExtendedXMP. False when the packet does not parse or cannot be split so.
bool SplitXmpForJpeg(const std::vector<uint8_t>& packet, std::vector<uint8_t>& main, std::vector<uint8_t>& extension)
{
    Exiv2::XmpData xmp;
    if (!DecodeXmp(xmp, packet)) return false;
    const auto note = xmp.findKey(Exiv2::XmpKey(kExtensionKey));
    if (note != xmp.end()) xmp.erase(note);
    std::string encoded;
    if (Exiv2::XmpParser::encode(encoded, xmp, Exiv2::XmpParser::useCompactFormat) != 0) return false;
    // Re-encoded without the packet's padding it may fit after all.
    if (encoded.size() <= kJpegXmpRoom) {
        main.assign(encoded.begin(), encoded.end());
        extension.clear();
        return true;
    }
    // Each property's share of the serialization, roughly: its keys and values.
    std::map<std::string, size_t> sizes;
    for (const Exiv2::Xmpdatum& datum : xmp) sizes[TopLevelProperty(datum.key())] += datum.key().size() + datum.size() + 32;
    std::vector<std::pair<size_t, std::string>> bySize;
    for (const auto& [property, size] : sizes) bySize.emplace_back(size, property);
    std::sort(bySize.begin(), bySize.end());
    // The smallest first, while a segment's worth of them is surely below the room; then the
    // largest of those kept move out until the main packet fits.
    std::map<std::string, bool> inMain;
    size_t estimate = 0;
    for (const auto& [size, property] : bySize) {
        inMain[property] = estimate + size <= kJpegXmpRoom / 2;
        if (inMain[property]) estimate += size;
    }
    // The largest property still in the main packet moves out; false when none is left.
    const auto moveLargest = [&] {
        const auto largest = std::find_if(bySize.rbegin(), bySize.rend(), [&](const auto& entry) { return inMain[entry.second]; });
        if (largest == bySize.rend()) return false;
        inMain[largest->second] = false;
        return true;
    };
    for (;;) {
        Exiv2::XmpData kept;
        Exiv2::XmpData moved;
        for (const Exiv2::Xmpdatum& datum : xmp) (inMain[TopLevelProperty(datum.key())] ? kept : moved).add(datum);
        // Many small properties that fill the segment between them: some of them move.
        if (moved.empty()) {
            if (!moveLargest()) return false;
            continue;
        }
        std::string extended;
        if (Exiv2::XmpParser::encode(extended, moved, Exiv2::XmpParser::useCompactFormat | Exiv2::XmpParser::omitPacketWrapper) != 0 ||
            extended.empty() || extended.size() > limits::kXmpBytes)
            return false;
        kept[kExtensionKey] = Md5Hex(extended);
        std::string encodedMain;
        if (Exiv2::XmpParser::encode(encodedMain, kept, Exiv2::XmpParser::useCompactFormat) != 0) return false;
        if (encodedMain.size() <= kJpegXmpRoom) {
            main.assign(encodedMain.begin(), encodedMain.end());
            extension.assign(extended.begin(), extended.end());
            return true;
        }
        if (!moveLargest()) return false;
    }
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
    if (!source.Exif().empty() || !source.XmpExtension().empty()) return true;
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

// The size, component count and luma sampling of a JPEG, from its frame header; false when
// none is found within the bytes or the picture is neither grey nor three components.
struct JpegFrame {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t components = 0;
    uint16_t horizontal = 1;
    uint16_t vertical = 1;
};

bool ReadJpegFrame(const uint8_t* data, size_t size, JpegFrame& frame)
{
    if (size < 4 || data[0] != 0xFF || data[1] != 0xD8) return false;
    size_t at = 2;
    while (at + 4 <= size) {
        if (data[at] != 0xFF) return false;
        const uint8_t marker = data[at + 1];
        if (marker == 0xFF) {
            ++at;  // fill byte
            continue;
        }
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            at += 2;
            continue;
        }
        if (marker == 0xD9 || marker == 0xDA) return false;  // the scan, and no frame before it
        const size_t length = size_t{data[at + 2]} << 8 | data[at + 3];
        if (length < 2 || length > size - at - 2) return false;
        const bool frameHeader = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frameHeader) {
            const uint8_t* header = data + at + 4;
            if (length < 8) return false;
            frame.height = uint32_t{header[1]} << 8 | header[2];
            frame.width = uint32_t{header[3]} << 8 | header[4];
            frame.components = header[5];
            if (frame.components != 1 && frame.components != 3) return false;
            if (length < 8 + 3 * size_t{frame.components}) return false;
            frame.horizontal = static_cast<uint16_t>(header[7] >> 4);
            frame.vertical = static_cast<uint16_t>(header[7] & 15);
            return frame.width != 0 && frame.height != 0;
        }
        at += 2 + length;
    }
    return false;
}

// The EXIF thumbnail as a TIFF holds one: the second directory, a reduced-resolution image of
// the JPEG's own size compressed as JPEG by interchange format (Compression 6), so that TIFF
// readers see a whole directory, not one without dimensions, and EXIF readers their
// thumbnail. False when the thumbnail is not a JPEG whose frame we can describe.
bool AddTiffThumbnail(Exiv2::ExifData& own, const Exiv2::ExifData& carried)
{
    Exiv2::ExifThumbC source(carried);
    if (std::string(source.mimeType()) != "image/jpeg") return false;
    const Exiv2::DataBuf jpeg = source.copy();
    JpegFrame frame;
    if (jpeg.size_ <= 0 || !ReadJpegFrame(jpeg.pData_, static_cast<size_t>(jpeg.size_), frame)) return false;
    const bool colour = frame.components == 3;
    const auto sampling = [](uint16_t factor) { return factor == 1 || factor == 2 || factor == 4; };
    if (colour && (!sampling(frame.horizontal) || !sampling(frame.vertical) || frame.vertical > frame.horizontal)) return false;
    Exiv2::ExifThumb(own).setJpegThumbnail(jpeg.pData_, jpeg.size_);
    own["Exif.Thumbnail.NewSubfileType"] = static_cast<uint32_t>(1);
    own["Exif.Thumbnail.ImageWidth"] = frame.width;
    own["Exif.Thumbnail.ImageLength"] = frame.height;
    Exiv2::UShortValue bits;
    bits.read(colour ? "8 8 8" : "8");
    own["Exif.Thumbnail.BitsPerSample"] = bits;
    own["Exif.Thumbnail.PhotometricInterpretation"] = static_cast<uint16_t>(colour ? 6 : 1);
    own["Exif.Thumbnail.SamplesPerPixel"] = static_cast<uint16_t>(frame.components);
    own["Exif.Thumbnail.RowsPerStrip"] = frame.height;
    if (colour) {
        Exiv2::UShortValue subsampling;
        subsampling.read(std::to_string(frame.horizontal) + " " + std::to_string(frame.vertical));
        own["Exif.Thumbnail.YCbCrSubSampling"] = subsampling;
    }
    return true;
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
            // A JPEG's extension joins its main packet: every target takes the XMP whole.
            std::vector<uint8_t> joined;
            if (!source->XmpExtension().empty() && JoinXmpExtension(source->Xmp(), source->XmpExtension(), joined))
                record->blobs[KvMetadata::kXmp] = std::move(joined);
        } catch (const std::exception&) {
        }
        record->blobs[KvMetadata::kXmpExtension].clear();
        try {
            std::vector<uint8_t> edited;
            const std::vector<uint8_t> packet = record->Xmp();
            if (!packet.empty()) {
                if (EditXmp(packet, edit, edited)) record->blobs[KvMetadata::kXmp] = std::move(edited);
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
                // The thumbnail, which still shows the picture when the record kept it.
                AddTiffThumbnail(own, carried);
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

std::shared_ptr<const KvMetadata> MetadataForJpeg(const std::shared_ptr<const KvMetadata>& record)
{
    if (!record || record->Xmp().size() <= kJpegXmpRoom) return record;
    try {
        InitialiseExiv2();
        auto split = std::make_shared<KvMetadata>(*record);
        if (!SplitXmpForJpeg(record->Xmp(), split->blobs[KvMetadata::kXmp], split->blobs[KvMetadata::kXmpExtension]))
            return record;
        return split;
    } catch (const std::bad_alloc&) {
    } catch (const std::exception&) {
    }
    return record;
}
