// How much one file may make the engine allocate or do. Every codec and every library limit
// reads its figure from here, derived from the image cap where it can be, so raising the cap
// raises the rest with it and no codec invents a budget of its own.
#pragma once

#include <cstdint>

namespace limits {

// Pixel bits (rows padded as stored) of one image, and of its alpha plane.
inline constexpr uint64_t kImageBytes = 268435456;

// Working memory a library may hold for one image besides our pixel block: decoders keep
// wider intermediate rows, tiles or coefficient buffers (libjpeg's, libtiff's strip buffers,
// OpenJPEG's code blocks, LibRaw's 8-byte-per-pixel working picture).
inline constexpr uint64_t kLibraryBytes = 2 * kImageBytes;

// Pixels of one picture whatever its depth: a 1-bit image of kImageBytes bytes holds eight
// times as many, but no decoder needs a picture we could not widen to 8 bits.
inline constexpr uint64_t kPixels = kImageBytes;

// Frames kept or counted in one animated file (GIF, MNG) and images in an icon directory.
inline constexpr uint32_t kFrames = 4096;

// JPEG: progressive files with more scans than this are refused; each scan re-reads the
// whole coefficient buffer, so thousands of tiny scans cost minutes.
inline constexpr int kJpegScans = 500;

// PNG: ancillary chunks cached, the largest chunk libpng will buffer (decompressed text and
// profiles included; image data is streamed and bounded by the image cap), and the longest
// side a header may state: any, since the image cap is what bounds the picture.
inline constexpr uint32_t kPngChunkCache = 1000;
inline constexpr uint64_t kPngChunkBytes = 8000000;
inline constexpr uint32_t kPngSide = 0x7FFFFFFF;

// EXIF: directories parsed per block (self-links fan out otherwise), nesting depth of
// sub-directories, JPEG marker sections kept.
inline constexpr int kExifDirectories = 64;
inline constexpr int kExifNesting = 4;
inline constexpr int kExifSections = 20;

// JPEG 2000: components of one picture, and the bytes the library may hold while decoding.
inline constexpr uint32_t kJp2Components = 16384;

// MNG: chunks walked in front of the library, and display steps counted.
inline constexpr uint32_t kMngChunks = 1u << 20;

// Metafiles: records played, entries of the object table, depth of saved device contexts.
inline constexpr uint32_t kMetafileRecords = 1u << 22;
inline constexpr uint32_t kMetafileObjects = 65535;
inline constexpr uint32_t kMetafileSaveDepth = 1024;

}  // namespace limits
