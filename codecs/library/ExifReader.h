// Marker-section walker for JPEG streams and the EXIF block interpreter that the JPEG codec
// runs before decoding (resolution, camera data, thumbnail position, comment).
#pragma once

#include <cstdint>
#include <memory>

#include "codecs/common/ByteReader.h"
#include "codecs/common/TiffFields.h"
#include "image/Limits.h"

class KvFile;

// What the EXIF block and the first comment section of a JPEG say. Text fields are
// zero-terminated and hold one character less than their size.
struct ExifInfoRecord {
    char exifVersion[5];
    char cameraMake[32];
    char cameraModel[40];
    char dateTime[20];
    int height;
    int width;
    int orientation;
    int isColor;
    int process;
    int flashUsed;
    float focalLength;
    float exposureTime;
    float apertureFNumber;
    float distance;
    float ccdWidth;
    float exposureBias;
    int lightSource;
    int meteringMode;
    int exposureProgram;
    int isoEquivalent;
    int compressionLevel;
    float focalPlaneXResolution;
    float focalPlaneYResolution;
    float focalPlaneUnits;
    float xResolution;
    float yResolution;
    float resolutionUnit;
    float brightness;
    char comments[1000];
    uint8_t* thumbnail;  // points into the reader's section data; valid while the reader lives
    unsigned thumbnailSize;
    bool isExif;
};

class ExifReader {
public:
    // Pseudo marker of the section that holds everything after the start-of-scan header.
    static constexpr int kImageDataMarker = 0x123;
    // ReadSections modes, combinable.
    static constexpr int kReadExif = 1;
    static constexpr int kReadImage = 2;

    struct Section {
        std::unique_ptr<uint8_t[]> data;  // starts with the two big-endian length bytes
        int type = 0;
        uint32_t size = 0;
    };

    // Without a record the reader keeps a zeroed one of its own.
    explicit ExifReader(ExifInfoRecord* record = nullptr);
    ~ExifReader();
    ExifReader(const ExifReader&) = delete;
    ExifReader& operator=(const ExifReader&) = delete;

    bool ReadSections(KvFile* stream, int mode);
    // block starts after the section's two length bytes; length is the section's length field.
    bool ParseExifBlock(uint8_t* block, uint32_t length);
    // directory is an offset from base; last collects the end of the furthest value seen.
    bool ParseDirectory(uint32_t directory, uint8_t* base, uint32_t length, ExifInfoRecord* record,
                        uint32_t* last, int nesting);
    double ConvertValue(const uint8_t* value, int format) const;
    void ParseComment(const uint8_t* data, uint32_t length);
    void ParseFrameHeader(const uint8_t* data, uint32_t length, int marker);

    void KeepExifSections();
    bool WriteSections(KvFile* stream);
    // The first section of that type among all but the last, or null.
    const Section* FindSectionByType(int type) const;

    const char* LastError() const { return lastError; }
    ExifInfoRecord& Record() { return *record; }
    int SectionCount() const { return sectionsInUse; }
    const Section& SectionAt(int index) const { return sections[index]; }

private:
    void SetError(const char* text);
    bool AddSection(std::unique_ptr<uint8_t[]> data, int type, uint32_t size);
    void DropLastSection();
    bool ReadImageData(KvFile* stream);
    bool ApplyTag(int tag, int format, uint32_t components, uint8_t* value, uint32_t byteCount,
                  uint8_t* base, uint32_t length, ExifInfoRecord* target, uint32_t* last, int nesting,
                  uint32_t* thumbnailOffset, uint32_t* thumbnailLength);
    void ApplyUserComment(uint8_t* value, uint32_t byteCount, ExifInfoRecord* target);

    std::unique_ptr<ExifInfoRecord> ownRecord;
    ExifInfoRecord* record;
    char lastError[256];
    int largestExifDimension = 0;
    // Fields of the block in its own byte order ("II" or "MM").
    TiffByteOrder order;
    int directoriesParsed = 0;
    Section sections[limits::kExifSections];
    int sectionsInUse = 0;
};
