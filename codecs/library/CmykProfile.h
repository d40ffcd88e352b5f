// Inks to sRGB through a file's own CMYK profile (LittleCMS, perceptual intent), for the
// decoders that meet CMYK pixels (JPEG, TIFF). Without a usable profile they keep their plain
// formula; with one the colours are those the profile describes, as printers proofed them.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

class CmykToSrgb {
public:
    CmykToSrgb();
    ~CmykToSrgb();
    CmykToSrgb(const CmykToSrgb&) = delete;
    CmykToSrgb& operator=(const CmykToSrgb&) = delete;

    // Prepares the conversion; false (and nothing prepared) when profile is not a readable
    // CMYK profile. inverted: the samples store 255 - ink (Adobe's JPEG files). sixteenBit:
    // the inks are 16-bit samples in the host's byte order (TIFF pages of 16 bits).
    bool Open(std::span<const uint8_t> profile, bool inverted, bool sixteenBit = false);
    bool Ready() const { return transform != nullptr; }
    // width pixels of four inks (bytes, or 16-bit samples when so opened) into blue, green,
    // red bytes.
    void Convert(const void* inks, uint8_t* bgr, uint32_t width) const;

private:
    struct Library;
    std::unique_ptr<Library> library;
    void* transform = nullptr;
};
