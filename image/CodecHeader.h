// What a decoder learns from a file's header, before any pixel is read or allocated: the
// header step of every codec fills one of these, and the dispatch answers a probe from it.
#pragma once

#include <cstdint>

// Kinds of metadata a file carries (header step) or an encoder writes (its declaration).
enum MetadataKind : uint8_t {
    kMetadataExif = 1,
    kMetadataXmp = 2,
    kMetadataIptc = 4,
    kMetadataIcc = 8,
};

struct CodecHeader {
    uint32_t format = 0;  // the ImageFormat id of what was found
    uint32_t width = 0;   // the size the pixel step gives the picture
    uint32_t height = 0;
    uint16_t samplesPerPixel = 0;  // as stored in the file: 1 for indices or grey, 3 or 4 for colour
    uint16_t bitsPerSample = 0;    // as stored in the file (a 16-bit PNG says 16)
    bool palette = false;          // the file stores palette indices
    bool alpha = false;            // the file carries transparency beyond a single index
    int32_t frameCount = 0;        // what the pixel step leaves in frameCount (0: a still format),
                                   // or kFramesUnknown
    uint8_t orientation = 0;       // EXIF orientation 1 to 8; 0 when the file says nothing
    uint8_t metadata = 0;          // MetadataKind flags present in the file
    // The text a probe of this codec leaves in lastError; null leaves the text as it was.
    const char* probeText = nullptr;

    // The fields every header step fills.
    void Describe(uint32_t id, uint32_t wide, uint32_t high, uint16_t samples, uint16_t bits, bool indexed)
    {
        format = id;
        width = wide;
        height = high;
        samplesPerPixel = samples;
        bitsPerSample = bits;
        palette = indexed;
    }
};

// A format whose frames only a decode can count (an animation's display steps).
constexpr int32_t kFramesUnknown = -1;

// How much a signature check proves. A strong signature is a few fixed bytes no other format
// starts with: without them the codec cannot read the file. A weak one (a bare count or a
// byte that many files start with) only says the header is not impossible. A format with none
// (JBIG has no magic number) is never tried by content, only when its id is asked for.
enum class SignatureStrength : uint8_t { Strong, Weak, None };

// Bytes a signature check gets to see: enough for every codec's fixed bytes.
constexpr uint32_t kSignatureBytes = 64;
