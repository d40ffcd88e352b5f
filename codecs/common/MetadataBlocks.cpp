/*
 * Takes metadata blocks that were cut out of image files, stores EXIF and XMP in the image and
 * finds the orientation, IPTC data or extension GUID inside them. The EXIF and XMP store functions
 * keep the block first and then pass on the orientation it states; XMP's counts only when the
 * stored EXIF gives no valid one. IccSegments and XmpExtensionChunks gather split data through
 * Add, in whatever order it comes, and Assemble joins the pieces only when they are complete.
 */
#include "codecs/common/MetadataBlocks.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "codecs/common/ByteReader.h"
#include "image/KvImage.h"
#include "image/Limits.h"

// Searches the first directory only. The result is 0 for a missing tag, a cut-off block or a value
// outside 1 to 8, so callers read 0 as no orientation stated.
uint16_t ExifOrientation(std::span<const uint8_t> tiff)
{
    if (tiff.size() < 8) return 0;
    const bool little = tiff[0] == 'I' && tiff[1] == 'I';
    if (!little && !(tiff[0] == 'M' && tiff[1] == 'M')) return 0;
    auto u16 = [&](size_t at) { return little ? LoadLE16(tiff.data() + at) : LoadBE16(tiff.data() + at); };
    auto u32 = [&](size_t at) { return little ? LoadLE32(tiff.data() + at) : LoadBE32(tiff.data() + at); };
    if (u16(2) != 42) return 0;
    const uint64_t directory = u32(4);
    // The size is at least 8 here, so the subtraction cannot wrap, and two bytes remain for the
    // entry count.
    if (directory > tiff.size() - 2) return 0;
    const uint32_t entries = u16(static_cast<size_t>(directory));
    for (uint32_t i = 0; i < entries; ++i) {
        // Entries are 12 bytes each after the two-byte count: with the directory at 8, entry 2
        // starts at 8 + 2 + 24 = 34. The sum is 64-bit so that it cannot wrap before the bounds
        // check.
        const uint64_t entry = directory + 2 + 12ull * i;
        if (entry + 12 > tiff.size()) return 0;
        const auto at = static_cast<size_t>(entry);
        if (u16(at) != 0x0112) continue;
        // SHORT, one value, held in the entry itself.
        if (u16(at + 2) != 3 || u32(at + 4) < 1) return 0;
        // A SHORT fills the first two bytes of the four-byte value field in either byte order, so
        // offset 8 suits both.
        const uint16_t value = u16(at + 8);
        return value >= 1 && value <= 8 ? value : 0;
    }
    return 0;
}

bool StoreExifBlock(KvImage& image, std::span<const uint8_t> block)
{
    // The block is stored from its TIFF header on, because ExifOrientation expects the byte-order
    // mark at offset 0.
    if (block.size() >= 6 && std::memcmp(block.data(), "Exif\0\0", 6) == 0) block = block.subspan(6);
    if (block.size() < 8) return false;
    if (!image.SetMetadataBlob(KvMetadata::kExif, block.data(), block.size())) return false;
    const uint16_t orientation = ExifOrientation(block);
    if (orientation != 0) image.SetOrientation(orientation, false);
    return true;
}

uint16_t XmpOrientation(std::span<const uint8_t> packet)
{
    static constexpr char kName[] = "tiff:Orientation";
    const size_t nameLength = sizeof kName - 1;
    const auto start = std::search(packet.begin(), packet.end(), kName, kName + nameLength);
    if (start == packet.end()) return 0;
    auto at = start + static_cast<std::ptrdiff_t>(nameLength);
    // ="6", ='6' or >6<, with white space allowed around the sign.
    while (at != packet.end() && (*at == ' ' || *at == '\t' || *at == '\r' || *at == '\n' || *at == '=' || *at == '"' ||
                                  *at == '\'' || *at == '>'))
        ++at;
    if (at == packet.end() || *at < '1' || *at > '8') return 0;
    const uint16_t value = static_cast<uint16_t>(*at - '0');
    ++at;
    // A second digit means a larger number, so "12" gives 0 rather than 1.
    if (at != packet.end() && *at >= '0' && *at <= '9') return 0;
    return value;
}

bool StoreXmpPacket(KvImage& image, std::span<const uint8_t> packet)
{
    if (!image.SetMetadataBlob(KvMetadata::kXmp, packet.data(), packet.size())) return false;
    if (ExifOrientation(image.Metadata().Exif()) != 0) return true;
    const uint16_t orientation = XmpOrientation(packet);
    if (orientation != 0) image.SetOrientation(orientation, false);
    return true;
}

// Walks the resources until the IPTC one turns up or an entry does not fit. The result is a view
// into the caller's bytes and lives only as long as they do.
std::span<const uint8_t> IptcFromPhotoshopResources(std::span<const uint8_t> resources)
{
    size_t at = 0;
    // Twelve bytes is the smallest resource: signature 4, id 2, empty name 2, size 4. Testing the
    // total size first keeps the subtraction from wrapping.
    while (resources.size() >= 12 && at <= resources.size() - 12) {
        if (std::memcmp(resources.data() + at, "8BIM", 4) != 0) break;
        const uint16_t id = LoadBE16(resources.data() + at + 4);
        // A Pascal name padded so that length byte and text take an even count.
        const size_t nameBytes = (size_t{resources[at + 6]} + 2) & ~size_t{1};
        // A three-letter name takes 4 bytes and puts the size field at 10 from the signature; an
        // empty name takes 2 and puts it at 8.
        const uint64_t sizeAt = uint64_t{at} + 6 + nameBytes;
        if (sizeAt + 4 > resources.size()) break;
        const uint32_t size = LoadBE32(resources.data() + sizeAt);
        const uint64_t dataAt = sizeAt + 4;
        if (size > resources.size() - dataAt) break;
        if (id == 0x0404) return resources.subspan(static_cast<size_t>(dataAt), size);
        // Data is padded to an even length, so a size of 5 moves on by 6.
        at = static_cast<size_t>(dataAt + size + (size & 1));
    }
    return {};
}

bool IccSegments::Add(std::span<const uint8_t> payload)
{
    // One bad segment spoils the whole profile: later segments are refused and Assemble fails.
    if (broken) return false;
    if (payload.size() < 2) {
        broken = true;
        return false;
    }
    const uint32_t number = payload[0];
    const uint32_t segments = payload[1];
    const std::span<const uint8_t> part = payload.subspan(2);
    // Segments number from 1, and each must repeat the count the first one gave. The running total
    // is checked before anything is copied.
    if (number == 0 || segments == 0 || number > segments || (count != 0 && segments != count) ||
        total + part.size() > limits::kIccBytes) {
        broken = true;
        return false;
    }
    if (count == 0) {
        count = segments;
        parts.resize(count);
        seen.assign(count, false);
    }
    if (seen[number - 1]) {
        broken = true;
        return false;
    }
    seen[number - 1] = true;
    parts[number - 1].assign(part.begin(), part.end());
    total += part.size();
    return true;
}

bool IccSegments::Assemble(std::vector<uint8_t>& profile) const
{
    // Cleared before the checks, so a failure leaves an empty profile and not the caller's old
    // bytes.
    profile.clear();
    if (broken || count == 0) return false;
    for (bool present : seen)
        if (!present) return false;
    profile.reserve(static_cast<size_t>(total));
    for (const std::vector<uint8_t>& part : parts) profile.insert(profile.end(), part.begin(), part.end());
    return !profile.empty();
}

std::string ExtendedXmpGuid(std::span<const uint8_t> packet)
{
    static constexpr char kName[] = "xmpNote:HasExtendedXMP";
    const size_t nameLength = sizeof kName - 1;
    const auto start = std::search(packet.begin(), packet.end(), kName, kName + nameLength);
    if (start == packet.end()) return std::string();
    auto at = start + static_cast<std::ptrdiff_t>(nameLength);
    // ="GUID", ='GUID' or >GUID<, with white space allowed around the sign.
    while (at != packet.end() && (*at == ' ' || *at == '\t' || *at == '\r' || *at == '\n' || *at == '=' || *at == '"' ||
                                  *at == '\'' || *at == '>'))
        ++at;
    std::string guid;
    // Collecting up to 33 digits lets the length test below reject a run that is too long instead
    // of cutting it to 32.
    for (; at != packet.end() && guid.size() < 33; ++at) {
        const char c = static_cast<char>(*at);
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) break;
        guid += c;
    }
    return guid.size() == 32 ? guid : std::string();
}

bool XmpExtensionChunks::Add(std::span<const uint8_t> payload)
{
    // The fixed part is a 32-byte GUID, the full length and this part's offset, four bytes each.
    if (payload.size() < 40) return false;
    const std::string guid(payload.begin(), payload.begin() + 32);
    const uint32_t length = LoadBE32(payload.data() + 32);
    const uint32_t offset = LoadBE32(payload.data() + 36);
    const std::span<const uint8_t> bytes = payload.subspan(40);
    auto found = std::find_if(extensions.begin(), extensions.end(), [&](const Extension& e) { return e.guid == guid; });
    if (found == extensions.end()) {
        // A file may hold the parts of a few extensions; more than that is not a picture's.
        if (extensions.size() >= 8) return false;
        extensions.push_back(Extension{guid, length, 0, false, {}});
        found = extensions.end() - 1;
    }
    Extension& extension = *found;
    if (extension.broken) return false;
    // The offset is compared with the length before the subtraction, which therefore cannot wrap.
    // With length 100 and offset 60, a part of 50 bytes is refused because only 40 fit.
    if (length != extension.length || length > limits::kXmpBytes || bytes.empty() || offset > length ||
        bytes.size() > length - offset || extension.carried + bytes.size() > length) {
        // Only this GUID's extension is given up; its entry stays, so that later parts of it are
        // refused too.
        extension.broken = true;
        extension.parts.clear();
        return false;
    }
    extension.parts.push_back(Part{offset, std::vector<uint8_t>(bytes.begin(), bytes.end())});
    extension.carried += bytes.size();
    return true;
}

bool XmpExtensionChunks::Assemble(const std::string& guid, std::vector<uint8_t>& extension) const
{
    extension.clear();
    const auto found = std::find_if(extensions.begin(), extensions.end(), [&](const Extension& e) { return e.guid == guid; });
    if (guid.empty() || found == extensions.end() || found->broken || found->length == 0 ||
        found->carried != found->length)
        return false;
    // The parts carry exactly the length between them; in order of their offsets each must
    // start where the one before ended, or some bytes came twice and others never.
    std::vector<const Part*> ordered;
    for (const Part& part : found->parts) ordered.push_back(&part);
    std::sort(ordered.begin(), ordered.end(), [](const Part* a, const Part* b) { return a->offset < b->offset; });
    uint64_t next = 0;
    for (const Part* part : ordered) {
        // With length 100, parts of 60 bytes at 0 and 40 bytes at 40 add up correctly, but the
        // second starts at 40 where 60 is due, so the extension is refused.
        if (part->offset != next) return false;
        next += part->bytes.size();
    }
    extension.reserve(found->length);
    for (const Part* part : ordered) extension.insert(extension.end(), part->bytes.begin(), part->bytes.end());
    return true;
}
