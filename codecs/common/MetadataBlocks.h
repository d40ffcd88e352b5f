// Metadata blocks as files wrap them, unwrapped into what KvImage keeps (KvMetadata): the EXIF
// orientation of a TIFF-structured block, IPTC-IIM records inside Photoshop image resources,
// ICC profiles cut into numbered JPEG segments and the extended XMP a JPEG carries in parts.
// Every reader checks each length against the bytes it was given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

class KvImage;

// Orientation (1 to 8) of the first directory of a TIFF-structured EXIF block; 0 when the
// block states none or is malformed.
uint16_t ExifOrientation(std::span<const uint8_t> tiff);

// Keeps a TIFF-structured EXIF block and the orientation it states (not applied to the pixels).
// A block that starts with the JPEG "Exif\0\0" mark has it removed first. False when refused.
bool StoreExifBlock(KvImage& image, std::span<const uint8_t> block);

// Orientation (1 to 8) an XMP packet states as tiff:Orientation, attribute or element; 0 when
// none.
uint16_t XmpOrientation(std::span<const uint8_t> packet);

// Keeps an XMP packet; its orientation counts only where no EXIF block stated one (EXIF is
// what writers keep in step with the pixels). False when refused.
bool StoreXmpPacket(KvImage& image, std::span<const uint8_t> packet);

// The payload of resource 0x0404 (IPTC-IIM) among Photoshop "8BIM" image resources; empty
// when there is none.
std::span<const uint8_t> IptcFromPhotoshopResources(std::span<const uint8_t> resources);

// The GUID an XMP packet gives for its extension (xmpNote:HasExtendedXMP, attribute or
// element): 32 upper-case hexadecimal digits, or empty when it names none.
std::string ExtendedXmpGuid(std::span<const uint8_t> packet);

// JPEG APP1 "http://ns.adobe.com/xmp/extension/" segments: each holds the 32-digit GUID of the
// extension, its full length and the offset of the part it carries (both 32-bit big-endian).
// The extension stands only when the parts of the wanted GUID cover its full length exactly
// once; parts of other GUIDs are passed over.
class XmpExtensionChunks {
public:
    // payload: the segment after the "http://ns.adobe.com/xmp/extension/\0" mark. False when
    // it is malformed, disagrees with an earlier part of its GUID or exceeds the limit.
    bool Add(std::span<const uint8_t> payload);
    // The joined extension of guid, or false when parts are missing, overlap or disagree.
    bool Assemble(const std::string& guid, std::vector<uint8_t>& extension) const;

private:
    struct Part {
        uint32_t offset;
        std::vector<uint8_t> bytes;
    };
    struct Extension {
        std::string guid;
        uint32_t length = 0;
        uint64_t carried = 0;
        bool broken = false;
        std::vector<Part> parts;
    };
    std::vector<Extension> extensions;
};

// JPEG APP2 "ICC_PROFILE" segments: each holds its 1-based number, the count of segments and a
// part of the profile. The profile stands only when every segment from 1 to the count came
// exactly once with the same count; the parts are joined in their numbered order.
class IccSegments {
public:
    // payload: the segment after the "ICC_PROFILE\0" mark. False when it is malformed or the
    // profile would exceed its limit; the profile is then refused as a whole.
    bool Add(std::span<const uint8_t> payload);
    // The joined profile, or false when segments are missing, repeated or disagree.
    bool Assemble(std::vector<uint8_t>& profile) const;
    bool Any() const { return !parts.empty() || broken; }

private:
    std::vector<std::vector<uint8_t>> parts;  // index: segment number - 1
    std::vector<bool> seen;
    uint32_t count = 0;
    uint64_t total = 0;
    bool broken = false;
};
