// JPEG XL reading and writing through libjxl.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image/KvImage.h"

class KvFile;

class KvImageJXL : public KvImage {
public:
    KvImageJXL() : KvImage(FORMAT_JXL) {}

    // A bare code stream (FF 0A) or the container's signature box.
    static bool IsJxl(const uint8_t* head, size_t got);

    // Reads the file from the stream's position to its end. An animation gives FrameCount()
    // frames and the composed frame FrameIndex() asks for.
    bool Decode(KvFile* stream);
    // At the distance Quality() maps to, or lossless when the JPEG XL option word has
    // kLosslessOption.
    bool Encode(KvFile* stream);

    // The Butteraugli distance an encoder quality (0..100) stands for.
    static float DistanceForQuality(float quality);

private:
    const char* DecodeFile(KvFile* stream);
    const char* EncodeFile(KvFile* stream);
};
