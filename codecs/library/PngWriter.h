// The PNG datastream as our encoders write it: the signature, chunks with their CRCs, and the
// picture as filtered rows in one zlib stream, deflated by libdeflate and cut into IDAT chunks
// of at most 1 MiB. libpng cannot hand its compression to another library, so PNG writing
// happens here and libpng is kept for reading only.
//
// The writer never owns the stream. The first refused write or failed allocation stops it:
// later calls write nothing and Ok() stays false, so a caller checks once at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

class KvFile;
struct libdeflate_compressor;

// What IHDR states; the rows the filler delivers have this layout.
struct PngHeader {
    uint32_t width = 0;
    uint32_t height = 0;
    uint8_t bitDepth = 8;
    uint8_t colourType = 2;
    bool interlaced = false;
};

// Fills one picture row (0 = top) in the file's sample layout, unfiltered, full width:
// (width x channels x bitDepth + 7) / 8 bytes.
using PngRowFiller = std::function<void(uint32_t row, uint8_t* out)>;

// One libdeflate compressor at a level, released with its owner.
class PngDeflater {
public:
    explicit PngDeflater(int level);
    ~PngDeflater();
    PngDeflater(const PngDeflater&) = delete;
    PngDeflater& operator=(const PngDeflater&) = delete;

    explicit operator bool() const { return compressor != nullptr; }
    // input as one zlib stream; false when memory runs out (out is then cleared).
    bool ZlibStream(std::span<const uint8_t> input, std::vector<uint8_t>& out);
    // The same into a buffer of the caller's: the compressed size, 0 when it does not fit.
    size_t ZlibStream(std::span<const uint8_t> input, uint8_t* out, size_t capacity);
    size_t ZlibBound(size_t inputBytes) const;

private:
    libdeflate_compressor* compressor;
};

class PngWriter {
public:
    // Readers refuse larger chunks (libmng above 16 MiB); other writers keep to this size too.
    static constexpr size_t kIdatBytes = size_t{1} << 20;

    explicit PngWriter(KvFile* stream);

    bool Ok() const { return ok; }

    void Signature();
    void Chunk(const char (&type)[5], std::span<const uint8_t> data);
    void Header(const PngHeader& header);
    // iCCP: the profile deflated, under a plain keyword.
    void Profile(std::span<const uint8_t> profile);
    // An uncompressed iTXt without language: the form XMP readers look for.
    void InternationalText(const char* keyword, std::span<const uint8_t> text);
    // IDAT chunks: every row filtered (Adam7 passes when the header says so), one zlib stream.
    void ImageData(const PngHeader& header, const PngRowFiller& fill);
    // IEND, then the stream is flushed.
    void End();

private:
    void Write(const void* data, size_t size);
    KvFile* stream;
    bool ok = true;
};

// Bytes of one unfiltered row of width pixels.
uint64_t PngRowBytes(uint64_t width, const PngHeader& header);
