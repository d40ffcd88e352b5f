// WebP reading and writing through libwebp (animations through its demuxer).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "image/KvImage.h"

class KvFile;
struct EmbeddedMetadata;
struct WebPBitstreamFeatures;

class KvImageWEBP : public KvImage {
public:
    KvImageWEBP() : KvImage(FORMAT_WEBP) {}

    // "RIFF", a length, "WEBP": the only thing a WebP file is known by.
    static bool IsWebp(const uint8_t* head, size_t got);

    // Reads the WebP file from the stream's position to its end. An animation gives
    // FrameCount() frames and the frame FrameIndex() asks for, composed on the canvas.
    bool Decode(KvFile* stream);
    // The ICCP, EXIF and XMP chunks of a whole file in memory; false when it is no WebP file.
    static bool ReadMetadata(const uint8_t* data, size_t size, EmbeddedMetadata& metadata);
    // Lossy at Quality(), or lossless when the WebP option word has kLosslessOption.
    bool Encode(KvFile* stream);

private:
    const char* DecodeFile(KvFile* stream);
    // The pixel steps, after the header step (WebPGetFeatures, checked against the cap).
    const char* DecodeAnimation(const std::vector<uint8_t>& bytes);
    const char* DecodeStill(const std::vector<uint8_t>& bytes, const WebPBitstreamFeatures& features);
    const char* EncodeFile(KvFile* stream);
};
