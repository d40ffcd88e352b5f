// How much one file may make the engine allocate or do. Every codec and every library limit
// reads its figure from here, derived from the image cap where it can be, so raising the cap
// raises the rest with it and no codec invents a budget of its own.
#pragma once

#include <cstdint>

namespace limits {

// Pixel bits (rows padded as stored) of one image, and of its alpha plane. The figure is set
// once as a program starts, before any file is read: the converters take it from the machine
// (MachineImageBytes) or from the user; until then, and in anything that never sets it, it is
// kDefaultImageBytes.
inline constexpr uint64_t kDefaultImageBytes = 268435456;
// The image object describes its pixel rows in a 32-bit header field that writers of DIB-based
// formats read as signed: no picture's rows x stride may exceed 2^31 bytes, whatever the
// machine holds.
inline constexpr uint64_t kImageBytesCeiling = uint64_t{1} << 31;
uint64_t ImageBytes();
// bytes: clamped to 1 MiB .. kImageBytesCeiling. Not for use while files are being read.
void SetImageBytes(uint64_t bytes);
// A quarter of the physical memory, at most 4 GiB (and so at most kImageBytesCeiling);
// kDefaultImageBytes when the system does not say.
uint64_t MachineImageBytes();

// Working memory a library may hold for one image besides our pixel block: decoders keep
// wider intermediate rows, tiles or coefficient buffers (libjpeg's, libtiff's strip buffers,
// OpenJPEG's code blocks, LibRaw's 8-byte-per-pixel working picture).
inline uint64_t LibraryBytes() { return 2 * ImageBytes(); }

// Pixels of one picture whatever its depth: a 1-bit image of ImageBytes bytes holds eight
// times as many, but no decoder needs a picture we could not widen to 8 bits.
inline uint64_t Pixels() { return ImageBytes(); }

// Deep pictures (16 bits a sample, up to four samples a pixel): twice the 8-bit cap, which is
// what the same picture takes at 16 bits where its 8-bit form takes three or four bytes a pixel.
inline uint64_t DeepImageBytes() { return 2 * ImageBytes(); }

// Decoded pictures a batch keeps in memory at once, however many files it converts together:
// twice one picture's cap, half the physical memory by default.
inline uint64_t BatchBytes() { return 2 * ImageBytes(); }

// Metadata blobs an image keeps, each checked before its bytes are allocated. An EXIF block
// in a JPEG fits one 64 KiB segment, but TIFF and PNG files carry maker notes and previews far
// beyond it; XMP packets grow with edit histories; profiles with large tables run to a few
// MiB. IPTC-IIM records are text. A file asking for more is not describing its picture.
inline constexpr uint64_t kExifBytes = 16u << 20;
inline constexpr uint64_t kXmpBytes = 16u << 20;
inline constexpr uint64_t kIptcBytes = 4u << 20;
inline constexpr uint64_t kIccBytes = 16u << 20;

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

// EXIF: directories parsed per block (a directory may link any other one many times over;
// without a budget a 64 KiB block of self-links costs entries ^ nesting parses, and real
// files have fewer than ten), nesting depth of sub-directories, JPEG marker sections kept.
inline constexpr int kExifDirectories = 64;
inline constexpr int kExifNesting = 4;
inline constexpr int kExifSections = 20;

// JPEG 2000: components of one picture (the format allows 16384; no picture we can show has
// more than a handful), and the bytes of coding records OpenJPEG sets up from a header alone,
// one per tile and one per tile component, before any sample is decoded.
inline constexpr uint32_t kJp2Components = 64;
inline uint64_t Jp2HeaderBytes() { return LibraryBytes() / 4; }

// MNG: chunks walked in front of the library, and display steps counted.
inline constexpr uint32_t kMngChunks = 1u << 20;
// MNG: canvas pixels the library may paint for one file, each image or frame charged a whole
// canvas and repeated as often as its loops ask; bounds the work of loops with no delays,
// which the library plays without ever returning.
inline uint64_t MngDisplayPixels() { return 8 * Pixels(); }

// Metafiles: records played, entries of the object table, depth of saved device contexts.
inline constexpr uint32_t kMetafileRecords = 1u << 22;
inline constexpr uint32_t kMetafileObjects = 65535;
inline constexpr uint32_t kMetafileSaveDepth = 1024;
// Metafiles: rectangles kept of one region; clipping steps kept in a device context (past
// it the oldest and newest halves are kept, the clip only shrinking between them); font
// faces looked up for one file; the largest text size drawn, in raster pixels; the furthest
// one character advance may move the pen, in logical units; the longest side of one bitmap
// (Cairo's largest image surface); dash entries of a user-styled pen.
inline constexpr uint32_t kMetafileRegionRects = 1u << 16;
inline constexpr uint32_t kMetafileClipSteps = 64;
inline constexpr uint32_t kMetafileFonts = 256;
inline constexpr double kMetafileTextPixels = 20000;
inline constexpr double kMetafileTextAdvance = 1 << 20;
inline constexpr uint32_t kMetafileBitmapSide = 32767;
inline constexpr uint32_t kMetafileDashes = 16;
// Bytes of one metafile held in memory while it plays.
inline uint64_t MetafileBytes() { return ImageBytes(); }
// Drawing work of one metafile: raster pixels covered by fills, strokes, text and bitmaps
// summed over every operation, and points transformed. Thirty-two fills of the largest raster
// (a thousand of a screen-sized one) take well under a second; hostile files ask for millions.
inline constexpr double kMetafileCoverage = 1u << 29;
inline constexpr uint64_t kMetafilePoints = 1u << 24;

// Camera raw: the library's working picture (four 16-bit channels a pixel) and the unpacked
// sensor data each stay within the library budget, checked before the library allocates
// them; the library's own allocation limit (in MiB) is the same figure.
inline uint64_t RawWorkingBytes() { return LibraryBytes(); }
inline uint32_t RawLibraryMegabytes() { return static_cast<uint32_t>(LibraryBytes() >> 20); }
// Camera raw: TIFF directories visited, and sub-directory depth, when telling a plain TIFF
// picture from sensor data; chains and sub-directory lists of hostile files can loop.
inline constexpr int kRawTiffDirectories = 64;
inline constexpr int kRawTiffDepth = 3;

// Threads one encoder may run for one picture (x265's pool): the processors the batch may use
// shared among the pictures it converts at once, so that one file alone gets them all and a
// full batch gets one each. Set as a batch starts, before any file is read; 1 until then.
unsigned EncoderThreads();
void SetEncoderThreads(unsigned threads);

// Encoded files that a library reads from memory (WebP, HEIF, AVIF, JPEG XL): bytes of one
// file held at once. A file as large as a whole picture is far beyond any real compression.
inline uint64_t EncodedBytes() { return ImageBytes(); }
// HEIF and AVIF: the longest side libheif and libavif accept for an item or a grid before they
// allocate; the picture itself is held to kPixels from the item's dimensions.
inline constexpr int kIsoMediaSide = 1 << 16;
// JPEG XL: memory the decoder may hold at once for one file, its frames and extra channels
// included, charged through the memory manager we hand it.
inline uint64_t JxlLibraryBytes() { return LibraryBytes(); }

// Colour profile, EXIF and XMP blocks of one file (WebP, HEIF, AVIF, JPEG XL): bytes of one
// block, compressed boxes included once expanded; larger blocks are left out.
inline constexpr uint64_t kMetadataBytes = 16u << 20;

}  // namespace limits
