// JPEG marker sections and the EXIF block (APP1 "Exif", a little TIFF file of directories in
// either byte order). Reads: every section up to the start of scan, optionally the scan data
// behind it; interprets the EXIF directories (main, EXIF, interoperability, thumbnail) and the
// first comment section. Writes: the kept sections in front of an image's scan data.
// Refuses: directories nested deeper than five levels, values or links outside the block,
// more than 20 sections. Nothing here prints; every failure is a text in LastError.
#include "codecs/library/ExifReader.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <utility>

#include "codecs/common/ByteReader.h"
#include "codecs/common/TiffFields.h"
#include "image/KvFile.h"
#include "image/Limits.h"

namespace {

// Padding 0xFF bytes allowed in front of a marker code.
constexpr int kMaxPadding = 6;

// Equals the size of ExifInfoRecord::comments, so the text that ParseComment builds, terminator
// included, fits the record.
constexpr uint32_t kMaxComment = 1000;
// Counts characters without the terminator; CopyText needs one byte more in the target.
constexpr uint32_t kMaxUserComment = 199;

// The tags ApplyTag interprets. Other tags are skipped there without an error, though
// ParseDirectory still checks where their values lie.
enum Tag : int {
    TAG_MAKE = 0x010F,
    TAG_MODEL = 0x0110,
    TAG_ORIENTATION = 0x0112,
    TAG_X_RESOLUTION = 0x011A,
    TAG_Y_RESOLUTION = 0x011B,
    TAG_RESOLUTION_UNIT = 0x0128,
    TAG_THUMBNAIL_OFFSET = 0x0201,
    TAG_THUMBNAIL_LENGTH = 0x0202,
    TAG_EXPOSURETIME = 0x829A,
    TAG_FNUMBER = 0x829D,
    TAG_EXIF_OFFSET = 0x8769,
    TAG_EXPOSURE_PROGRAM = 0x8822,
    TAG_ISO_EQUIVALENT = 0x8827,
    TAG_EXIF_VERSION = 0x9000,
    TAG_DATETIME_ORIGINAL = 0x9003,
    TAG_COMPRESSION_LEVEL = 0x9102,
    TAG_SHUTTERSPEED = 0x9201,
    TAG_APERTURE = 0x9202,
    TAG_BRIGHTNESS = 0x9203,
    TAG_EXPOSURE_BIAS = 0x9204,
    TAG_MAXAPERTURE = 0x9205,
    TAG_SUBJECT_DISTANCE = 0x9206,
    TAG_METERING_MODE = 0x9207,
    TAG_LIGHT_SOURCE = 0x9208,
    TAG_FLASH = 0x9209,
    TAG_FOCALLENGTH = 0x920A,
    TAG_USERCOMMENT = 0x9286,
    TAG_EXIF_IMAGEWIDTH = 0xA002,
    TAG_EXIF_IMAGELENGTH = 0xA003,
    TAG_INTEROP_OFFSET = 0xA005,
    TAG_FOCALPLANEXRES = 0xA20E,
    TAG_FOCALPLANEYRES = 0xA20F,
    TAG_FOCALPLANEUNITS = 0xA210,
};

// Hostile values must not reach an out-of-range float-to-int conversion.
int ToInt(double value)
{
    // NaN fails both comparisons below and would reach the cast, so it has to be caught first.
    if (std::isnan(value)) return 0;
    // Saturates instead of wrapping: 3e9 becomes 2147483647.
    if (value >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
    if (value <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
    return static_cast<int>(value);
}

// Used for the thumbnail position and length. Negative and NaN input gives 0, which ParseDirectory
// takes to mean that there is no thumbnail.
uint32_t ToUnsigned(double value)
{
    if (std::isnan(value) || value <= 0) return 0;
    if (value >= static_cast<double>(std::numeric_limits<uint32_t>::max())) return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(value);
}

float ToFloat(double value)
{
    if (std::isnan(value)) return 0.0f;
    // Infinities are finite after the clamp too, for example when a huge negative shutter speed
    // value makes the exposure time overflow.
    const double limit = std::numeric_limits<float>::max();
    return static_cast<float>(std::clamp(value, -limit, limit));
}

// Inches per unit of the resolution-unit tags; unknown units keep the previous factor.
float UnitFactor(int unit, float current)
{
    // A resolution divided by this factor is per inch: 100 per centimetre (unit 3) is 100 / 0.3937
    // = 254 per inch.
    switch (unit) {
    case 1:
    case 2: return 1.0f;
    case 3: return 0.3937007874f;
    case 4: return 0.03937007874f;
    case 5: return 0.00003937007874f;
    default: return current;
    }
}

// At most maxChars characters, stopping at a zero byte and at the value's end.
void CopyText(char* target, uint32_t maxChars, const uint8_t* value, uint32_t byteCount)
{
    // The terminator goes behind the last character, so target must have room for maxChars + 1
    // bytes: 31 characters for the 32 bytes of cameraMake.
    const uint32_t limit = std::min(maxChars, byteCount);
    uint32_t i = 0;
    for (; i < limit && value[i] != 0; ++i) target[i] = static_cast<char>(value[i]);
    target[i] = '\0';
}

}  // namespace

// A record passed in is neither cleared nor owned. Fields whose tags never turn up keep what the
// caller put there, and the fallbacks in ApplyTag test for 0, so the caller should hand over a
// zeroed record that outlives the reader.
ExifReader::ExifReader(ExifInfoRecord* givenRecord) : record(givenRecord)
{
    if (!record) {
        ownRecord = std::make_unique<ExifInfoRecord>();
        // Zero means "not seen" for the exposure time, the f-number and the focal plane
        // resolution.
        std::memset(ownRecord.get(), 0, sizeof(ExifInfoRecord));
        record = ownRecord.get();
    }
    lastError[0] = '\0';
}

ExifReader::~ExifReader() = default;

void ExifReader::SetError(const char* text)
{
    // strncpy leaves no terminator when the text fills the buffer, hence the explicit one below.
    std::strncpy(lastError, text, sizeof lastError - 1);
    lastError[sizeof lastError - 1] = '\0';
}

// Takes ownership of data. If the table is full, the buffer is freed on return and the table stays
// as it was.
bool ExifReader::AddSection(std::unique_ptr<uint8_t[]> data, int type, uint32_t size)
{
    if (sectionsInUse >= limits::kExifSections) {
        SetError("Too many sections in jpg file");
        return false;
    }
    Section& slot = sections[sectionsInUse++];
    slot.data = std::move(data);
    slot.type = type;
    slot.size = size;
    return true;
}

// Takes back the section added last and frees its bytes, so pointers into it die here. There must
// be at least one section in use.
void ExifReader::DropLastSection()
{
    Section& slot = sections[--sectionsInUse];
    slot.data.reset();
    slot.type = 0;
    slot.size = 0;
}

// Appends to the sections already held and never clears them. That lets a caller keep the metadata
// of one stream with KeepExifSections, read a second stream with kReadImage alone, and write both
// together. On failure the sections read so far stay in the table.
bool ExifReader::ReadSections(KvFile* stream, int mode)
{
    // Every JPEG stream opens with the start-of-image marker FF D8; it is not stored, and
    // WriteSections puts it back.
    if (!stream || stream->GetC() != 0xFF || stream->GetC() != 0xD8) return false;

    bool commentTaken = false;
    for (;;) {
        // Checked before anything is read, so the AddSection call further down cannot fail and its
        // result needs no test.
        if (sectionsInUse >= limits::kExifSections) {
            SetError("Too many sections in jpg file");
            return false;
        }
        int marker = 0;
        // Skips the run of 0xFF bytes and stops at the first other byte, which is the marker code.
        // Six such bytes pass; a seventh ends the read.
        for (int padding = 0;; ++padding) {
            marker = stream->GetC();
            if (marker != 0xFF) break;
            if (padding >= kMaxPadding) {
                SetError("too many padding bytes");
                return false;
            }
        }
        const int high = stream->GetC();
        const int low = stream->GetC();
        // The end of the stream within the marker code shows up here too, since the reads after it
        // also come back negative.
        if (high < 0 || low < 0) {
            SetError("Premature end of file?");
            return false;
        }
        const uint32_t length = static_cast<uint32_t>(high) * 256 + static_cast<uint32_t>(low);
        // The length field counts its own two bytes. A smaller value would make length - 2 wrap
        // around in the read below.
        if (length < 2) {
            SetError("invalid marker");
            return false;
        }
        // At most 65535 bytes, as the length has 16 bits. The nothrow form turns a failed
        // allocation into an error text.
        std::unique_ptr<uint8_t[]> data(new (std::nothrow) uint8_t[length]);
        if (!data) {
            SetError("Could not allocate memory");
            return false;
        }
        // The length bytes stay in front of the payload, so WriteSections can put a section out
        // unchanged behind its marker. The parsers therefore find the payload at offset 2.
        data[0] = static_cast<uint8_t>(high);
        data[1] = static_cast<uint8_t>(low);
        if (stream->Read(data.get() + 2, 1, length - 2) != length - 2) {
            SetError("Premature end of file?");
            return false;
        }
        // Taken before the move: the heap block keeps its address when the section table becomes
        // its owner.
        uint8_t* bytes = data.get();
        AddSection(std::move(data), marker, length);

        switch (marker) {
        // The frame headers. C4, C8 and CC lie in the same range but are Huffman tables, a
        // reserved code and arithmetic conditioning, so they must not be parsed as frames.
        case 0xC0: case 0xC1: case 0xC2: case 0xC3:
        case 0xC5: case 0xC6: case 0xC7:
        case 0xC9: case 0xCA: case 0xCB:
        case 0xCD: case 0xCE: case 0xCF:
            ParseFrameHeader(bytes, length, marker);
            break;
        case 0xD9:
            SetError("No image in jpeg!");
            return false;
        case 0xDA:
            // The start of scan ends the walk, because entropy-coded data without a length
            // follows. Without kReadImage the stream is left at the first byte of that data.
            return !(mode & kReadImage) || ReadImageData(stream);
        case 0xE0:
            DropLastSection();  // JFIF: the writer puts its own back
            break;
        case 0xE1:
            // APP1 also carries other payloads such as XMP, so the name is compared. Length 6 is
            // the least that holds the two length bytes and the four letters.
            if ((mode & kReadExif) && length >= 6 && std::memcmp(bytes + 2, "Exif", 4) == 0) {
                // A broken block only leaves isExif false. The section is kept and the walk goes
                // on, so the picture can still be read.
                record->isExif = ParseExifBlock(bytes + 2, length);
            } else {
                DropLastSection();
            }
            break;
        case 0xFE:
            // Only the first comment is interpreted and kept; later ones are dropped, as are all
            // of them when kReadExif is not set.
            if ((mode & kReadExif) && !commentTaken) {
                ParseComment(bytes, length);
                commentTaken = true;
            } else {
                DropLastSection();
            }
            break;
        default:
            break;
        }
    }
}

// Stores the rest of the stream, from the current position to its end, as one section of type
// kImageDataMarker. It must directly follow the start-of-scan section, since WriteSections takes
// the last section for the raw tail.
bool ExifReader::ReadImageData(KvFile* stream)
{
    const int32_t position = stream->Tell();
    // The size is found by seeking to the end and back. If that seek fails, end equals position
    // and the size comes out as 0.
    const int32_t end = stream->Seek(0, 2) ? stream->Tell() : position;
    stream->Seek(position, 0);
    const uint32_t size = end > position ? static_cast<uint32_t>(end - position) : 0;
    // An empty tail still gets one byte, so that the section holds a real buffer.
    std::unique_ptr<uint8_t[]> data(new (std::nothrow) uint8_t[size ? size : 1]);
    if (!data) {
        SetError("could not allocate data for entire image");
        return false;
    }
    if (stream->Read(data.get(), 1, size) != size) {
        SetError("could not read the rest of the image");
        return false;
    }
    // The start-of-scan section may have taken the last slot.
    return AddSection(std::move(data), kImageDataMarker, size);
}

void ExifReader::ParseFrameHeader(const uint8_t* data, uint32_t length, int marker)
{
    // Length bytes 0-1, precision 2, height 3-4, width 5-6, component count 7.
    if (length < 8) return;
    record->height = LoadBE16(data + 3);
    record->width = LoadBE16(data + 5);
    // Three components count as colour, one as grey.
    record->isColor = data[7] == 3 ? 1 : 0;
    record->process = marker;
}

// Writes to the same record field as the EXIF user comment, so the section read later replaces the
// text of the earlier one.
void ExifReader::ParseComment(const uint8_t* data, uint32_t length)
{
    const uint32_t n = std::min(length, kMaxComment);
    char text[kMaxComment];
    uint32_t out = 0;
    // Starts behind the length bytes, so at most 998 characters are stored and the terminator
    // fits.
    for (uint32_t a = 2; a < n; ++a) {
        const uint8_t ch = data[a];
        // Turns CR LF into LF: "a", CR, LF, "b" becomes "a", LF, "b". A CR on its own is replaced
        // by a question mark below.
        if (ch == '\r' && a + 1 < length && data[a + 1] == '\n') continue;
        const bool printable = (ch >= 0x20 && ch <= 0x7E) || ch == '\n' || ch == '\t';
        text[out++] = printable ? static_cast<char>(ch) : '?';
    }
    text[out] = '\0';
    std::memcpy(record->comments, text, out + 1);
}

// Checks the "Exif" name and the TIFF header, then walks the directories from there. Sets order,
// directoriesParsed and largestExifDimension, on which ParseDirectory and ApplyTag rely. Fields
// filled before a failure stay in the record.
bool ExifReader::ParseExifBlock(uint8_t* block, uint32_t length)
{
    record->flashUsed = 0;
    record->comments[0] = '\0';
    // Both counters belong to one block, so a second block starts afresh.
    largestExifDimension = 0;
    directoriesParsed = 0;

    // The length field includes its own two bytes, which lie in front of block.
    const uint32_t available = length >= 2 ? length - 2 : 0;
    if (available < 6 || std::memcmp(block, "Exif\0\0", 6) != 0) {
        SetError("Incorrect Exif header");
        return false;
    }
    // The byte order mark is the first thing in the TIFF part, behind the six bytes of "Exif" and
    // two zeros.
    const std::optional<TiffByteOrder> mark = available >= 8 ? TiffByteOrder::FromMark(block + 6) : std::nullopt;
    if (!mark) {
        SetError("Invalid Exif alignment marker.");
        return false;
    }
    order = *mark;
    // 14 bytes are the six of the name and the eight of the TIFF header, whose last four hold the
    // offset of the first directory.
    if (available < 14 || order.U16(block + 8) != kTiffVersion) {
        SetError("Invalid Exif start (1)");
        return false;
    }
    // Offsets with the top bit set turn negative here and fail the test against 8 below, so only
    // the directory at 8 is read for them.
    const int32_t firstOffset = static_cast<int32_t>(order.U32(block + 10));

    // Offsets inside the block count from the byte order mark, not from the "Exif" name.
    uint8_t* base = block + 6;
    const uint32_t tiffLength = available - 6;
    uint32_t last = 0;
    // Writers put the first directory right after the header whatever the offset says.
    if (!ParseDirectory(8, base, tiffLength, record, &last, 0)) return false;
    if (firstOffset > 8 && !ParseDirectory(static_cast<uint32_t>(firstOffset), base, tiffLength, record, &last, 0)) {
        return false;
    }
    // Done after all directories, since the tags may come in any order. Pixels divided by pixels
    // per unit, times inches per unit, gives inches: 4000 pixels at 2000 per inch make 2.0.
    if (record->focalPlaneXResolution != 0) {
        record->ccdWidth = ToFloat(static_cast<double>(largestExifDimension) * record->focalPlaneUnits /
                                   record->focalPlaneXResolution);
    }
    return true;
}

// Reads one directory: a 16-bit entry count, 12 bytes an entry, then an optional 32-bit link to
// the next. Calls itself for the link, and through ApplyTag for subdirectories.
bool ExifReader::ParseDirectory(uint32_t directory, uint8_t* base, uint32_t length, ExifInfoRecord* target,
                                uint32_t* last, int nesting)
{
    // Ends chains that loop, such as a directory that links to itself.
    if (nesting > limits::kExifNesting) {
        SetError("Maximum directory nesting exceeded (corrupt exif header)");
        return false;
    }
    // The nesting limit alone is not enough: a directory may hold several links, and their number
    // multiplies with each level. This count covers the whole block.
    if (++directoriesParsed > limits::kExifDirectories) {
        SetError("Too many directories (corrupt exif header)");
        return false;
    }
    // Compared by subtraction, because directory + 2 could wrap around for an offset near 4 GiB.
    if (directory > length || length - directory < 2) {
        SetError("Illegally sized directory");
        return false;
    }
    const uint32_t entries = order.U16(base + directory);
    const uint32_t entriesEnd = directory + 2 + 12 * entries;  // at most 64 KiB past a 32-bit offset
    // Once this holds, entriesEnd is at most length, so every entry can be read and the
    // subtraction behind the loop cannot wrap.
    if (uint64_t{12} * entries > length - directory - 2) {
        SetError("Illegally sized directory");
        return false;
    }

    // Local to this directory, so offset and length must both come from the same one to give a
    // thumbnail.
    uint32_t thumbnailOffset = 0;
    uint32_t thumbnailLength = 0;
    for (uint32_t i = 0; i < entries; ++i) {
        uint8_t* entry = base + directory + 2 + kTiffEntryBytes * i;
        const TiffEntry fields = TiffEntry::At(entry, order);
        const int tag = fields.tag;
        const int format = fields.type;
        const uint32_t components = fields.count;
        if (format - 1 >= 12) {
            SetError("Illegal format code in EXIF dir");
            return false;
        }
        // Computed in 64 bits: 0x20000001 rationals of 8 bytes would wrap to 8 in 32 bits and pass
        // the bounds check.
        const uint64_t byteCount = uint64_t{components} * TiffTypeBytes(format);
        uint8_t* value;
        uint32_t valueOffset;
        // Up to four bytes sit in the entry's own value field; for anything longer that field
        // holds an offset from base.
        if (byteCount > 4) {
            valueOffset = order.U32(entry + 8);
            if (valueOffset > length || byteCount > length - valueOffset) {
                SetError("Illegal pointer offset value in EXIF.");
                return false;
            }
            value = base + valueOffset;
        } else {
            valueOffset = static_cast<uint32_t>(entry + 8 - base);
            value = entry + 8;
        }
        // Both cases lie inside the block, so the sum fits.
        *last = std::max(*last, valueOffset + static_cast<uint32_t>(byteCount));
        if (!ApplyTag(tag, format, components, value, static_cast<uint32_t>(byteCount), base, length, target, last,
                      nesting, &thumbnailOffset, &thumbnailLength)) {
            return false;
        }
    }

    // A directory may end at the end of the block without a link; that is no error.
    if (length - entriesEnd >= 4) {
        const uint32_t link = order.U32(base + entriesEnd);
        if (link != 0) {
            if (link > length) {
                SetError("Illegal subdirectory link");
                return false;
            }
            // The thumbnail directory hangs here; its resolution tags overwrite the main ones.
            ParseDirectory(link, base, length, target, last, nesting + 1);
        }
    }

    // Offset and length come from the file, so a thumbnail reaching outside the block is ignored.
    // The subtraction keeps the check free of overflow.
    if (thumbnailOffset && thumbnailLength && thumbnailOffset <= length && thumbnailLength <= length - thumbnailOffset) {
        target->thumbnail = base + thumbnailOffset;
        target->thumbnailSize = thumbnailLength;
    }
    return true;
}

bool ExifReader::ApplyTag(int tag, int format, uint32_t components, uint8_t* value, uint32_t byteCount,
                          uint8_t* base, uint32_t length, ExifInfoRecord* target, uint32_t* last, int nesting,
                          uint32_t* thumbnailOffset, uint32_t* thumbnailLength)
{
    // A value without components has no bytes to convert (a rational would reach past the entry).
    const double number = components ? ConvertValue(value, format) : 0.0;
    switch (tag) {
    // Text is copied from the raw bytes; number is not used for it.
    case TAG_MAKE: CopyText(target->cameraMake, 31, value, byteCount); break;
    case TAG_MODEL: CopyText(target->cameraModel, 39, value, byteCount); break;
    case TAG_EXIF_VERSION: CopyText(target->exifVersion, 4, value, byteCount); break;
    case TAG_DATETIME_ORIGINAL: CopyText(target->dateTime, 19, value, byteCount); break;
    case TAG_ORIENTATION: {
        int orientation = ToInt(number);
        if (orientation < 1 || orientation > 8) {
            orientation = 0;
            // Leaves a text in LastError although parsing goes on and can succeed, so a text there
            // does not by itself mean failure.
            SetError("Undefined rotation value");
        }
        target->orientation = orientation;
        break;
    }
    case TAG_X_RESOLUTION: target->xResolution = ToFloat(number); break;
    case TAG_Y_RESOLUTION: target->yResolution = ToFloat(number); break;
    case TAG_RESOLUTION_UNIT: target->resolutionUnit = UnitFactor(ToInt(number), target->resolutionUnit); break;
    // Only remembered here; ParseDirectory checks the pair once it has seen all entries.
    case TAG_THUMBNAIL_OFFSET: *thumbnailOffset = ToUnsigned(number); break;
    case TAG_THUMBNAIL_LENGTH: *thumbnailLength = ToUnsigned(number); break;
    case TAG_EXPOSURETIME: target->exposureTime = ToFloat(number); break;
    case TAG_FNUMBER: target->apertureFNumber = ToFloat(number); break;
    case TAG_EXPOSURE_PROGRAM: target->exposureProgram = ToInt(number); break;
    case TAG_ISO_EQUIVALENT: {
        // Held in 64 bits because a large negative value times 200 would overflow an int. A stored
        // 2 becomes ISO 400.
        int64_t iso = ToInt(number);
        if (iso < 50) iso *= 200;  // some cameras store a multiple of 200
        target->isoEquivalent = static_cast<int>(std::max<int64_t>(iso, std::numeric_limits<int>::min()));
        break;
    }
    case TAG_COMPRESSION_LEVEL: target->compressionLevel = ToInt(number); break;
    case TAG_SHUTTERSPEED:
        // The value is a base-2 logarithm: 7 gives 1/128 second. It is only a fallback, since a
        // plain exposure time is more exact and overwrites it if it comes later.
        if (target->exposureTime == 0) target->exposureTime = ToFloat(1.0 / std::exp2(number));
        break;
    case TAG_APERTURE:
    case TAG_MAXAPERTURE:
        // Here the f-number is 2 to the power of half the value, so 4 gives f/4. An f-number
        // already known is kept.
        if (target->apertureFNumber == 0) target->apertureFNumber = ToFloat(std::exp2(number / 2));
        break;
    case TAG_BRIGHTNESS: target->brightness = ToFloat(number); break;
    case TAG_EXPOSURE_BIAS: target->exposureBias = ToFloat(number); break;
    case TAG_SUBJECT_DISTANCE: target->distance = ToFloat(number); break;
    case TAG_METERING_MODE: target->meteringMode = ToInt(number); break;
    case TAG_LIGHT_SOURCE: target->lightSource = ToInt(number); break;
    // Tests the low three bits only: 25 counts as used, 16 does not.
    case TAG_FLASH: target->flashUsed = (ToInt(number) & 7) ? 1 : 0; break;
    case TAG_FOCALLENGTH: target->focalLength = ToFloat(number); break;
    case TAG_USERCOMMENT: ApplyUserComment(value, byteCount, target); break;
    case TAG_EXIF_IMAGEWIDTH:
    // Keeps the larger side whichever tag comes first; ParseExifBlock uses it for the sensor
    // width.
    case TAG_EXIF_IMAGELENGTH: largestExifDimension = std::max(largestExifDimension, ToInt(number)); break;
    case TAG_FOCALPLANEXRES: target->focalPlaneXResolution = ToFloat(number); break;
    case TAG_FOCALPLANEYRES: target->focalPlaneYResolution = ToFloat(number); break;
    case TAG_FOCALPLANEUNITS: target->focalPlaneUnits = UnitFactor(ToInt(number), target->focalPlaneUnits); break;
    case TAG_EXIF_OFFSET:
    case TAG_INTEROP_OFFSET: {
        // Inline values have 4 bytes, values stored elsewhere more than 4.
        const uint32_t link = order.U32(value);
        // Offset 8 is the first directory, which ParseExifBlock reads itself, and lower ones lie
        // in the header.
        if (link > 8) {
            if (link > length) {
                SetError("Illegal subdirectory link");
                return false;
            }
            // A broken subdirectory does not spoil what its parent holds.
            ParseDirectory(link, base, length, target, last, nesting + 1);
        }
        break;
    }
    default: break;
    }
    return true;
}

// Changes the block in place: trailing spaces become zeros in the stored section, and
// WriteSections puts them out that way.
void ExifReader::ApplyUserComment(uint8_t* value, uint32_t byteCount, ExifInfoRecord* target)
{
    if (byteCount == 0) return;
    // Some cameras pad the comment with trailing spaces.
    for (uint32_t a = byteCount; a-- > 0;) {
        if (value[a] != ' ') break;
        value[a] = '\0';
    }
    // The value starts with a character code padded to eight bytes. The search skips zeros and
    // spaces from byte 5: with "ASCII", three zeros and "Hello", it stops at 8 and copies "Hello".
    if (byteCount >= 5 && std::memcmp(value, "ASCII", 5) == 0) {
        for (uint32_t a = 5; a < 10 && a < byteCount; ++a) {
            if (value[a] != '\0' && value[a] != ' ') {
                CopyText(target->comments, kMaxUserComment, value + a, byteCount - a);
                return;
            }
        }
        // Nothing but padding in bytes 5 to 9 counts as no comment, and the field keeps its
        // content.
        return;
    }
    CopyText(target->comments, kMaxUserComment, value, byteCount);
}

// Converts the first component only. The caller must make sure that its bytes are there, eight of
// them for a rational.
double ExifReader::ConvertValue(const uint8_t* value, int format) const
{
    switch (format) {
    case 1: return value[0];
    case 3: return order.U16(value);
    case 4: return order.U32(value);
    case 5:
    case 10: {
        const int32_t numerator = static_cast<int32_t>(order.U32(value));
        const int32_t denominator = static_cast<int32_t>(order.U32(value + 4));
        // A zero denominator gives 0 instead of a division by zero; 10/2000 gives 0.005.
        return denominator == 0 ? 0.0 : static_cast<double>(numerator) / denominator;
    }
    // The cast restores the sign: byte 0xFF is -1, not 255.
    case 6: return static_cast<int8_t>(value[0]);
    case 8: return static_cast<int16_t>(order.U16(value));
    case 9: return static_cast<int32_t>(order.U32(value));
    case 11: {
        float single;
        std::memcpy(&single, value, sizeof single);
        return single;
    }
    case 12: {
        double twice;
        std::memcpy(&twice, value, sizeof twice);
        return twice;
    }
    default: return 0.0;
    }
}

// Keeps the first APP1 and the first comment section and frees all others, scan data included.
// Thumbnail pointers into the kept APP1 section stay valid, because only ownership of its buffer
// moves.
void ExifReader::KeepExifSections()
{
    // Held in locals until the loop is through, as their new slots may still contain other
    // sections.
    Section exif;
    Section comment;
    for (int i = 0; i < sectionsInUse; ++i) {
        Section& section = sections[i];
        if (section.type == 0xE1 && !exif.data) {
            exif = std::move(section);
        } else if (section.type == 0xFE && !comment.data) {
            comment = std::move(section);
        }
        // Moving empties only data; type and size are copied, so a moved-from slot needs clearing
        // as well.
        section.data.reset();
        section.type = 0;
        section.size = 0;
    }
    sectionsInUse = 0;
    // EXIF goes first, because WriteSections looks at slot 0 to decide on the JFIF header.
    if (exif.data) sections[sectionsInUse++] = std::move(exif);
    if (comment.data) sections[sectionsInUse++] = std::move(comment);
}

const ExifReader::Section* ExifReader::FindSectionByType(int type) const
{
    // The last section is left out because it should be the scan data. A start-of-scan header in
    // last place, as after a read without kReadImage, is thus not found.
    for (int i = 0; i + 1 < sectionsInUse; ++i) {
        if (sections[i].type == type) return &sections[i];
    }
    return nullptr;
}

bool ExifReader::WriteSections(KvFile* stream)
{
    // A start of scan that is not last means at least two sections, so the accesses to slot 0 and
    // to the last slot below are valid.
    if (!stream || !FindSectionByType(0xDA)) {
        SetError("Can't write exif : didn't read all");
        return false;
    }
    // JFIF 1.01, dots per inch, 300 x 300, no thumbnail.
    static constexpr uint8_t kJfifHeader[18] = {0xFF, 0xE0, 0x00, 0x10, 0x4A, 0x46, 0x49, 0x46, 0x00,
                                                0x01, 0x01, 0x01, 0x01, 0x2C, 0x01, 0x2C, 0x00, 0x00};
    bool written = stream->PutC(0xFF) && stream->PutC(0xD8);
    // A file that starts with an application section of its own gets no JFIF header in front of
    // it.
    if (sections[0].type != 0xE1 && sections[0].type != 0xE0) {
        written = written && stream->Write(kJfifHeader, 1, sizeof kJfifHeader) == sizeof kJfifHeader;
    }
    for (int i = 0; written && i + 1 < sectionsInUse; ++i) {
        const Section& section = sections[i];
        // Sections carry their length bytes, so only the marker is added.
        written = stream->PutC(0xFF) && stream->PutC(static_cast<uint8_t>(section.type & 0xFF)) &&
                  stream->Write(section.data.get(), 1, section.size) == section.size;
    }
    // The scan data goes out raw: kImageDataMarker is no real marker, and this section has no
    // length bytes.
    const Section& image = sections[sectionsInUse - 1];
    written = written && stream->Write(image.data.get(), 1, image.size) == image.size;
    if (!written) {
        SetError("Could not write jpeg sections");
        return false;
    }
    return true;
}
