// JPEG XL reading and writing through libjxl.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image/KvImage.h"

class KvFile;
struct EmbeddedMetadata;

class KvImageJXL : public KvImage {
public:
    KvImageJXL() : KvImage(FORMAT_JXL) {}

    // A bare code stream (FF 0A) or the container's signature box.
    static bool IsJxl(const uint8_t* head, size_t got);

    // Reads the file from the stream's position to its end. An animation gives FrameCount()
    // frames and the composed frame FrameIndex() asks for.
    bool Decode(KvFile* stream);
    // The ICC profile the file was coded with (none when it names a colour space instead) and
    // its Exif and xml boxes (compressed ones expanded), from a whole file in memory; false when
    // it is no JPEG XL file or its header is damaged.
    static bool ReadMetadata(const uint8_t* data, size_t size, EmbeddedMetadata& metadata);
    // At the distance Quality() maps to, or lossless when the JPEG XL option word has
    // kLosslessOption.
    bool Encode(KvFile* stream);

    // The Butteraugli distance an encoder quality (0..100) stands for.
    static float DistanceForQuality(float quality);

private:
    const char* DecodeFile(KvFile* stream);
    const char* EncodeFile(KvFile* stream);
};
