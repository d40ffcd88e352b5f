// AVIF reading and writing through libavif (AV1 decoded by dav1d, encoded by aom).
#pragma once

#include <cstddef>
#include <cstdint>

#include "image/KvImage.h"

class KvFile;

class KvImageAVIF : public KvImage {
public:
    KvImageAVIF() : KvImage(FORMAT_AVIF) {}

    // An ftyp box whose brands name AV1 pictures (avif, avis).
    static bool IsAvif(const uint8_t* head, size_t got);

    // Reads the primary picture, or the frame FrameIndex() asks for of an image sequence
    // (FrameCount() frames), with its crop, rotation and mirror applied.
    bool Decode(KvFile* stream);
    // Lossy at the quantizer Quality() maps to, or lossless when the AVIF option word has
    // kLosslessOption.
    bool Encode(KvFile* stream);

    // The AV1 quantizer (0 best .. 63) an encoder quality (0..100) stands for.
    static int QuantizerForQuality(float quality);

private:
    const char* DecodeFile(KvFile* stream);
    const char* EncodeFile(KvFile* stream);
};
