// A JPEG written as JPEG XL, and a JPEG XL file made from a JPEG written back as JPEG (or as
// JPEG XL again), without decoding the pictures: JPEG XL holds a JPEG's own coefficients (a
// fifth smaller or so) with what it takes to give the JPEG back byte for byte. The batch takes
// this road only when the picture goes out as it was read: not turned, not converted, no
// metadata left out.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

// The coded bytes of a source whose targets can carry them over, kept from the read on so
// that what is carried over is the file that was decoded.
struct SourceCoding {
    uint32_t format = 0;  // FORMAT_JPG or FORMAT_JXL; 0: nothing kept
    std::vector<uint8_t> bytes;
};

// Whether a source read as sourceFormat could be carried into target.
bool CarriesCoding(uint32_t sourceFormat, uint32_t target);

// Reads the whole file (from its start) into coding as a source of format; false, leaving
// coding empty, when it cannot be read or exceeds the encoded-file limit.
bool KeepCoding(FILE* file, uint32_t format, SourceCoding& coding);

// The output for target made from the source's coded bytes: the JPEG recompressed into JPEG
// XL, or the JPEG a JPEG XL file holds (recompressed again for a JPEG XL target). False when the coding cannot be carried over (the JPEG
// uses what JPEG XL cannot hold, the JPEG XL file holds no JPEG): the pixels are encoded then.
bool Transcode(const SourceCoding& coding, uint32_t target, std::vector<uint8_t>& output);
