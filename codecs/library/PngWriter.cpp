// PNG chunks and image data written by us, compression by libdeflate (see the header).
//
// Filters: palette pictures and samples below 8 bits keep filter None on every row, where
// prediction between packed indices only hurts; all others try the five filters on every row
// and keep the one whose bytes, read as signed, sum smallest in magnitude. libdeflate has no
// streaming interface, and a PNG holds one zlib stream across all its IDATs, so the filtered
// rows are gathered and deflated in one call: the picture's filtered copy and its compressed
// form are the memory this costs.
#include "codecs/library/PngWriter.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#endif

#include "image/CheckedSize.h"
#include "image/KvFile.h"
#include "image/Limits.h"

namespace {

// libdeflate's level 6 is smaller than zlib's and several times faster on photographs. On
// small pictures, mostly graphics with long repeats, it falls behind zlib's by up to a fifth,
// and level 9, whose extra search costs milliseconds there, is smaller than both.
constexpr int kPngLevel = 6;
constexpr int kSmallPictureLevel = 9;
constexpr uint64_t kSmallPictureBytes = uint64_t{1} << 20;

constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

uint32_t ChannelsOf(uint8_t colourType)
{
    switch (colourType) {
    case 0: return 1;
    case 2: return 3;
    case 3: return 1;
    case 4: return 2;
    case 6: return 4;
    default: return 0;
    }
}

void StoreBE32(uint8_t* out, uint32_t value)
{
    out[0] = static_cast<uint8_t>(value >> 24);
    out[1] = static_cast<uint8_t>(value >> 16);
    out[2] = static_cast<uint8_t>(value >> 8);
    out[3] = static_cast<uint8_t>(value);
}

// Which pixels a pass holds: the first column and row, and the steps between them.
struct Pass {
    uint32_t column;
    uint32_t row;
    uint32_t columnStep;
    uint32_t rowStep;
};
constexpr Pass kWholePicture[1] = {{0, 0, 1, 1}};
constexpr Pass kAdam7[7] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                            {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};

uint32_t PassSpan(uint32_t size, uint32_t start, uint32_t step)
{
    return size > start ? (size - start + step - 1) / step : 0;
}

// libpng's measure of a filtered row: the magnitude of its bytes read as signed, which is the
// smaller of v and 256 - v. It runs five times a row, so 16 bytes go at a time where SSE2 is.
uint64_t Cost(const uint8_t* row, size_t bytes)
{
    uint64_t sum = 0;
    size_t i = 0;
#if defined(__SSE2__) && defined(__x86_64__)
    const __m128i zero = _mm_setzero_si128();
    __m128i total = zero;
    for (; i + 16 <= bytes; i += 16) {
        const __m128i value = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
        const __m128i magnitude = _mm_min_epu8(value, _mm_sub_epi8(zero, value));
        total = _mm_add_epi64(total, _mm_sad_epu8(magnitude, zero));
    }
    sum = static_cast<uint64_t>(_mm_cvtsi128_si64(total)) +
          static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(total, total)));
#endif
    for (; i < bytes; ++i) sum += row[i] < 128 ? row[i] : 256u - row[i];
    return sum;
}

void FilterSub(const uint8_t* row, size_t bytes, size_t step, uint8_t* out)
{
    std::memcpy(out, row, std::min(step, bytes));
    for (size_t i = step; i < bytes; ++i) out[i] = static_cast<uint8_t>(row[i] - row[i - step]);
}

void FilterUp(const uint8_t* row, const uint8_t* above, size_t bytes, uint8_t* out)
{
    for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(row[i] - above[i]);
}

void FilterAverage(const uint8_t* row, const uint8_t* above, size_t bytes, size_t step, uint8_t* out)
{
    const size_t lead = std::min(step, bytes);
    for (size_t i = 0; i < lead; ++i) out[i] = static_cast<uint8_t>(row[i] - (above[i] >> 1));
    for (size_t i = step; i < bytes; ++i)
        out[i] = static_cast<uint8_t>(row[i] - ((unsigned{row[i - step]} + above[i]) >> 1));
}

void FilterPaeth(const uint8_t* row, const uint8_t* above, size_t bytes, size_t step, uint8_t* out)
{
    const size_t lead = std::min(step, bytes);
    // Left and upper left are 0 in the first pixel, so the predictor is the byte above.
    for (size_t i = 0; i < lead; ++i) out[i] = static_cast<uint8_t>(row[i] - above[i]);
    for (size_t i = step; i < bytes; ++i) {
        const int left = row[i - step];
        const int up = above[i];
        const int upperLeft = above[i - step];
        const int towardsLeft = std::abs(up - upperLeft);
        const int towardsUp = std::abs(left - upperLeft);
        const int towardsUpperLeft = std::abs(left + up - 2 * upperLeft);
        int predictor = upperLeft;
        if (towardsLeft <= towardsUp && towardsLeft <= towardsUpperLeft)
            predictor = left;
        else if (towardsUp <= towardsUpperLeft)
            predictor = up;
        out[i] = static_cast<uint8_t>(row[i] - predictor);
    }
}

// Pixels column, column + step, ... of a full row, packed again at the pass's width.
void TakeColumns(const uint8_t* full, const Pass& pass, uint32_t passWidth, uint32_t bitsPerPixel, uint8_t* out)
{
    if (bitsPerPixel >= 8) {
        const size_t pixelBytes = bitsPerPixel / 8;
        for (uint32_t i = 0; i < passWidth; ++i) {
            const size_t x = pass.column + size_t{i} * pass.columnStep;
            std::memcpy(out + i * pixelBytes, full + x * pixelBytes, pixelBytes);
        }
        return;
    }
    std::memset(out, 0, (size_t{passWidth} * bitsPerPixel + 7) / 8);
    const uint32_t mask = (1u << bitsPerPixel) - 1;
    for (uint32_t i = 0; i < passWidth; ++i) {
        const size_t from = (pass.column + size_t{i} * pass.columnStep) * bitsPerPixel;
        const size_t to = size_t{i} * bitsPerPixel;
        const uint32_t value = (full[from / 8] >> (8 - bitsPerPixel - from % 8)) & mask;
        out[to / 8] = static_cast<uint8_t>(out[to / 8] | (value << (8 - bitsPerPixel - to % 8)));
    }
}

// Scratch rows of one pass width, plus the row the filler fills at the picture's width.
struct RowScratch {
    std::unique_ptr<uint8_t[]> block;
    uint8_t* full = nullptr;
    uint8_t* above = nullptr;
    uint8_t* current = nullptr;
    uint8_t* candidates[4] = {};

    bool Allocate(size_t fullBytes)
    {
        // One more byte a row so that a row of no bytes still has an address.
        const size_t rowBytes = fullBytes + 1;
        block.reset(new (std::nothrow) uint8_t[rowBytes * 7]());
        if (!block) return false;
        full = block.get();
        above = full + rowBytes;
        current = above + rowBytes;
        for (size_t i = 0; i < 4; ++i) candidates[i] = current + rowBytes * (i + 1);
        return true;
    }
};

// Writes filter type and filtered row to out; above is the previous row of the pass (zeros
// for its first row).
void FilterRow(const uint8_t* row, const uint8_t* above, size_t bytes, size_t step, bool adaptive,
               uint8_t* const candidates[4], uint8_t* out)
{
    if (!adaptive) {
        out[0] = 0;
        std::memcpy(out + 1, row, bytes);
        return;
    }
    FilterSub(row, bytes, step, candidates[0]);
    FilterUp(row, above, bytes, candidates[1]);
    FilterAverage(row, above, bytes, step, candidates[2]);
    FilterPaeth(row, above, bytes, step, candidates[3]);
    const uint8_t* best = row;
    uint8_t bestType = 0;
    uint64_t bestCost = Cost(row, bytes);
    for (uint8_t type = 1; type <= 4; ++type) {
        const uint64_t cost = Cost(candidates[type - 1], bytes);
        if (cost < bestCost) {
            bestCost = cost;
            best = candidates[type - 1];
            bestType = type;
        }
    }
    out[0] = bestType;
    std::memcpy(out + 1, best, bytes);
}

}  // namespace

uint64_t PngRowBytes(uint64_t width, const PngHeader& header)
{
    return (width * ChannelsOf(header.colourType) * header.bitDepth + 7) / 8;
}

// --- deflate ---

PngDeflater::PngDeflater(int level) : compressor(libdeflate_alloc_compressor(level))
{
}

PngDeflater::~PngDeflater()
{
    if (compressor != nullptr) libdeflate_free_compressor(compressor);
}

size_t PngDeflater::ZlibBound(size_t inputBytes) const
{
    return libdeflate_zlib_compress_bound(compressor, inputBytes);
}

size_t PngDeflater::ZlibStream(std::span<const uint8_t> input, uint8_t* out, size_t capacity)
{
    if (compressor == nullptr) return 0;
    return libdeflate_zlib_compress(compressor, input.data(), input.size(), out, capacity);
}

bool PngDeflater::ZlibStream(std::span<const uint8_t> input, std::vector<uint8_t>& out)
{
    out.clear();
    if (compressor == nullptr) return false;
    try {
        out.resize(ZlibBound(input.size()));
    } catch (const std::bad_alloc&) {
        return false;
    }
    out.resize(ZlibStream(input, out.data(), out.size()));
    return !out.empty();
}

// --- chunks ---

PngWriter::PngWriter(KvFile* stream) : stream(stream)
{
    ok = stream != nullptr;
}

void PngWriter::Write(const void* data, size_t size)
{
    if (!ok || size == 0) return;
    ok = stream->Write(data, 1, size) == size;
}

void PngWriter::Signature()
{
    Write(kSignature, sizeof kSignature);
}

void PngWriter::Chunk(const char (&type)[5], std::span<const uint8_t> data)
{
    if (data.size() > 0x7FFFFFFFu) ok = false;
    if (!ok) return;
    uint8_t head[8];
    StoreBE32(head, static_cast<uint32_t>(data.size()));
    std::memcpy(head + 4, type, 4);
    // The CRC covers the chunk type and its data, not the length.
    uint32_t crc = libdeflate_crc32(0, head + 4, 4);
    // An empty chunk's data may have no address, which libdeflate takes as a new checksum.
    if (!data.empty()) crc = libdeflate_crc32(crc, data.data(), data.size());
    uint8_t tail[4];
    StoreBE32(tail, crc);
    Write(head, sizeof head);
    Write(data.data(), data.size());
    Write(tail, sizeof tail);
}

void PngWriter::Header(const PngHeader& header)
{
    // The depths each colour type allows, as bits: bit n set for depth n.
    uint32_t depths = 0;
    switch (header.colourType) {
    case 0: depths = 0x10116; break;  // 1, 2, 4, 8, 16
    case 3: depths = 0x00116; break;  // 1, 2, 4, 8
    case 2:
    case 4:
    case 6: depths = 0x10100; break;  // 8, 16
    default: break;
    }
    const bool valid = header.bitDepth <= 16 && (depths >> header.bitDepth & 1) != 0 && header.width != 0 &&
                       header.height != 0 && header.width <= 0x7FFFFFFF && header.height <= 0x7FFFFFFF;
    if (!valid) ok = false;
    uint8_t data[13];
    StoreBE32(data, header.width);
    StoreBE32(data + 4, header.height);
    data[8] = header.bitDepth;
    data[9] = header.colourType;
    data[10] = 0;  // deflate
    data[11] = 0;  // adaptive filtering
    data[12] = header.interlaced ? 1 : 0;
    Chunk("IHDR", data);
}

void PngWriter::Profile(std::span<const uint8_t> profile)
{
    static constexpr char kKeyword[] = "ICC profile";
    std::vector<uint8_t> packed;
    if (!ok) return;
    PngDeflater deflater(kSmallPictureLevel);
    if (!deflater.ZlibStream(profile, packed)) {
        ok = false;
        return;
    }
    std::vector<uint8_t> data(kKeyword, kKeyword + sizeof kKeyword);  // with its terminator
    data.push_back(0);                                                // deflate
    data.insert(data.end(), packed.begin(), packed.end());
    Chunk("iCCP", data);
}

void PngWriter::InternationalText(const char* keyword, std::span<const uint8_t> text)
{
    std::vector<uint8_t> data(keyword, keyword + std::strlen(keyword) + 1);
    // Not compressed, compression method 0, then empty language and translated keyword.
    const uint8_t fields[4] = {0, 0, 0, 0};
    data.insert(data.end(), fields, fields + 4);
    data.insert(data.end(), text.begin(), text.end());
    Chunk("iTXt", data);
}

void PngWriter::ImageData(const PngHeader& header, const PngRowFiller& fill)
{
    if (!ok) return;
    const uint32_t bitsPerPixel = ChannelsOf(header.colourType) * header.bitDepth;
    // Filters predict from the byte of the pixel to the left, or the byte before in packed rows.
    const size_t step = std::max<uint32_t>(1, bitsPerPixel / 8);
    const bool adaptive = header.colourType != 3 && header.bitDepth >= 8;
    const std::span<const Pass> passes = header.interlaced ? std::span<const Pass>(kAdam7) : kWholePicture;

    // A pass without columns or rows has no rows at all, not even their filter bytes.
    std::optional<uint64_t> filteredBytes = 0;
    for (const Pass& pass : passes) {
        const uint32_t columns = PassSpan(header.width, pass.column, pass.columnStep);
        const uint32_t rows = PassSpan(header.height, pass.row, pass.rowStep);
        if (columns == 0 || !filteredBytes) continue;
        const std::optional<uint64_t> passBytes = CheckedProduct(rows, PngRowBytes(columns, header) + 1);
        filteredBytes = passBytes ? CheckedSum(*filteredBytes, *passBytes) : std::nullopt;
    }
    const uint64_t fullBytes = PngRowBytes(header.width, header);
    // The picture is in memory already and its filtered rows take about as much (plus a
    // filter byte a row), so this stops only arithmetic gone wrong, never a picture we hold.
    const uint64_t cap = 2 * limits::LibraryBytes();
    if (!filteredBytes || *filteredBytes > cap || fullBytes > cap) {
        ok = false;
        return;
    }
    RowScratch scratch;
    std::unique_ptr<uint8_t[]> filtered(new (std::nothrow) uint8_t[*filteredBytes + 1]);
    if (!filtered || !scratch.Allocate(fullBytes)) {
        ok = false;
        return;
    }

    uint8_t* out = filtered.get();
    for (const Pass& pass : passes) {
        const uint32_t columns = PassSpan(header.width, pass.column, pass.columnStep);
        if (columns == 0) continue;
        const size_t bytes = PngRowBytes(columns, header);
        std::memset(scratch.above, 0, bytes);
        for (uint32_t row = pass.row; row < header.height; row += pass.rowStep) {
            const uint8_t* pixels = scratch.full;
            fill(row, scratch.full);
            if (header.interlaced) {
                TakeColumns(scratch.full, pass, columns, bitsPerPixel, scratch.current);
                pixels = scratch.current;
            }
            FilterRow(pixels, scratch.above, bytes, step, adaptive, scratch.candidates, out);
            // This row is the next one's row above.
            std::swap(header.interlaced ? scratch.current : scratch.full, scratch.above);
            out += bytes + 1;
        }
    }
    scratch.block.reset();

    PngDeflater deflater(*filteredBytes <= kSmallPictureBytes ? kSmallPictureLevel : kPngLevel);
    if (!deflater) {
        ok = false;
        return;
    }
    const size_t capacity = deflater.ZlibBound(*filteredBytes);
    std::unique_ptr<uint8_t[]> packed(new (std::nothrow) uint8_t[capacity]);
    if (!packed) {
        ok = false;
        return;
    }
    const size_t packedBytes = deflater.ZlibStream({filtered.get(), *filteredBytes}, packed.get(), capacity);
    filtered.reset();
    if (packedBytes == 0) {
        ok = false;
        return;
    }
    for (size_t offset = 0; offset < packedBytes; offset += kIdatBytes)
        Chunk("IDAT", {packed.get() + offset, std::min(kIdatBytes, packedBytes - offset)});
}

void PngWriter::End()
{
    Chunk("IEND", {});
    if (ok) ok = stream->Flush();
}
