// A batch's Cancel raises the image's interrupt signal from another thread while a decoder
// works: every decoder of a format that can hold a very large picture must notice it within
// a group of rows (or a tile) and stop with "Cancelled", not finish the picture first. The
// signal goes up once the decoder has read a tenth of the file, so no timing decides the
// outcome; the pictures are large (up to a hundred megapixels) so that stopping early is
// worth something.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "image/KvFile.h"
#include "image/KvImage.h"
#include "support/Cancel.h"
#include "support/TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kSide = 10000;  // 100 megapixels, one byte a pixel

void PutBE(Bytes& out, uint32_t value, int bytes)
{
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

void PutLE(Bytes& out, uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A text header followed by kSide x kSide samples of one byte.
Bytes WithSamples(const std::string& head)
{
    Bytes out(head.begin(), head.end());
    out.resize(out.size() + size_t{kSide} * kSide, 0x5A);
    return out;
}

Bytes SunRaster()
{
    Bytes out;
    for (uint32_t field : {0x59A66A95u, kSide, kSide, 8u, kSide * kSide, 1u, 0u, 0u}) PutBE(out, field, 4);
    out.resize(out.size() + size_t{kSide} * kSide, 0x5A);
    return out;
}

Bytes Ska()
{
    Bytes out(9 + 768 + size_t{kSide} * kSide, 0x5A);
    const uint8_t header[9] = {kSide & 0xFF, kSide >> 8, kSide & 0xFF, kSide >> 8, 3, 0, 0, 0, 1};
    std::memcpy(out.data(), header, sizeof header);
    return out;
}

// 10000 as a multi-byte integer is 0xCE 0x10; rows of 1250 bytes.
Bytes Wbmp()
{
    Bytes out(6 + size_t{kSide / 8} * kSide, 0x5A);
    const uint8_t header[6] = {0, 0, 0xCE, 0x10, 0xCE, 0x10};
    std::memcpy(out.data(), header, sizeof header);
    return out;
}

// Uncompressed grey TIFF with the whole picture in one strip (the library hands it out in
// small strips of its own).
Bytes Tiff()
{
    Bytes out = {'I', 'I', 42, 0};
    PutLE(out, 8, 4);
    struct Entry {
        uint16_t tag, type;
        uint32_t value;
    };
    const uint32_t dataOffset = 128;
    const Entry entries[] = {{256, 4, kSide}, {257, 4, kSide}, {258, 3, 8},     {259, 3, 1},    {262, 3, 1},
                             {273, 4, dataOffset}, {277, 3, 1}, {278, 4, kSide}, {279, 4, kSide * kSide}};
    PutLE(out, sizeof entries / sizeof entries[0], 2);
    for (const Entry& entry : entries) {
        PutLE(out, entry.tag, 2);
        PutLE(out, entry.type, 2);
        PutLE(out, 1, 4);
        PutLE(out, entry.value, entry.type == 3 ? 2 : 4);
        if (entry.type == 3) PutLE(out, 0, 2);
    }
    PutLE(out, 0, 4);
    out.resize(dataOffset, 0);
    out.resize(out.size() + size_t{kSide} * kSide, 0x5A);
    return out;
}

// A baseline grey JPEG whose Huffman tables hold one 1-bit code each (DC difference 0, end of
// block): every 8 x 8 block is two zero bits, so the picture costs 390 KB to hold and a full
// decode to show.
Bytes Jpeg()
{
    Bytes out;
    out.reserve(1 << 19);
    out.insert(out.end(), {0xFF, 0xD8, 0xFF, 0xDB, 0, 67, 0});
    out.insert(out.end(), 64, 1);
    out.insert(out.end(), {0xFF, 0xC0, 0, 11, 8});
    PutBE(out, kSide, 2);
    PutBE(out, kSide, 2);
    out.insert(out.end(), {1, 1, 0x11, 0});
    for (uint8_t table : {0x00, 0x10}) {
        out.insert(out.end(), {0xFF, 0xC4, 0, 20, table, 1});
        out.insert(out.end(), 15, 0);
        out.push_back(0);
    }
    out.insert(out.end(), {0xFF, 0xDA, 0, 8, 1, 1, 0x00, 0, 63, 0});
    const size_t blocks = size_t{kSide / 8} * (kSide / 8);
    out.insert(out.end(), (blocks * 2 + 7) / 8, 0);
    out.insert(out.end(), {0xFF, 0xD9});
    return out;
}

Bytes PngChunk(const char* type, const Bytes& data)
{
    Bytes out;
    out.reserve(data.size() + 12);
    PutBE(out, static_cast<uint32_t>(data.size()), 4);
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    PutBE(out, static_cast<uint32_t>(crc32(0, out.data() + 4, static_cast<uInt>(out.size() - 4))), 4);
    return out;
}

// IHDR to IEND of a grey picture of slowly changing rows, deflated row by row, the data cut
// into IDAT chunks of at most partBytes.
Bytes GreyChunks(uint32_t width, uint32_t height, size_t partBytes)
{
    z_stream zip{};
    EXPECT_EQ(deflateInit(&zip, 1), Z_OK);
    Bytes packed(1 << 20);
    Bytes row(width + 1, 0);
    size_t used = 0;
    for (uint32_t y = 0; y < height; ++y) {
        std::memset(row.data() + 1, static_cast<int>(y & 0xFF), width);
        zip.next_in = row.data();
        zip.avail_in = static_cast<uInt>(row.size());
        const int flush = y + 1 == height ? Z_FINISH : Z_NO_FLUSH;
        do {
            if (packed.size() - used < 65536) packed.resize(packed.size() * 2);
            zip.next_out = packed.data() + used;
            zip.avail_out = static_cast<uInt>(packed.size() - used);
            deflate(&zip, flush);
            used = packed.size() - zip.avail_out;
        } while (zip.avail_in != 0 || (flush == Z_FINISH && zip.avail_out == 0));
    }
    deflateEnd(&zip);
    Bytes header;
    PutBE(header, width, 4);
    PutBE(header, height, 4);
    header.insert(header.end(), {8, 0, 0, 0, 0});
    Bytes out = PngChunk("IHDR", header);
    for (size_t at = 0; at < used; at += partBytes) {
        const Bytes part(packed.begin() + static_cast<std::ptrdiff_t>(at),
                         packed.begin() + static_cast<std::ptrdiff_t>(std::min(used, at + partBytes)));
        const Bytes chunk = PngChunk("IDAT", part);
        out.insert(out.end(), chunk.begin(), chunk.end());
    }
    const Bytes last = PngChunk("IEND", {});
    out.insert(out.end(), last.begin(), last.end());
    return out;
}

Bytes Png()
{
    Bytes out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    const Bytes chunks = GreyChunks(kSide, kSide, 1 << 20);
    out.insert(out.end(), chunks.begin(), chunks.end());
    return out;
}

// A still MNG: the library paints onto a 24-bit canvas with alpha, so 12 megapixels; the data
// comes in many chunks, which the library reads as it paints.
Bytes Mng()
{
    Bytes out = {0x8A, 'M', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    Bytes header;
    for (uint32_t field : {4000u, 3000u, 100u, 0u, 0u, 0u, 0u}) PutBE(header, field, 4);
    const Bytes chunks = GreyChunks(4000, 3000, 2048);
    for (const Bytes& part : {PngChunk("MHDR", header), chunks, PngChunk("MEND", {})})
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// One 256 x 256 tile made by our encoder, repeated as every tile of a picture of side x side:
// the tile's packets do not depend on where it sits.
Bytes Jpeg2000(uint32_t tilesAcross)
{
    KvImage tile(256, 256, 8, 0);
    tile.MakeGreyRamp();
    for (uint32_t y = 0; y < 256; ++y)
        for (uint32_t x = 0; x < 256; ++x) tile.RowPointer(y)[x] = static_cast<uint8_t>((x * 7) ^ (y * 13));
    Bytes stream;
    EXPECT_TRUE(kvtest::EncodeToMemory(tile, FORMAT_JPC, stream)) << tile.LastError();
    size_t sot = 0;
    while (sot + 1 < stream.size() && !(stream[sot] == 0xFF && stream[sot + 1] == 0x90)) ++sot;
    const size_t eoc = stream.size() - 2;
    if (sot + 12 > eoc || stream[eoc] != 0xFF || stream[eoc + 1] != 0xD9) {
        ADD_FAILURE() << "no single tile-part in the encoded stream";
        return {};
    }
    Bytes out(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(sot));
    const uint32_t side = 256 * tilesAcross;
    for (size_t at : {size_t{8}, size_t{12}})
        for (int i = 0; i < 4; ++i) out[at + static_cast<size_t>(i)] = static_cast<uint8_t>(side >> (24 - 8 * i));
    Bytes part(stream.begin() + static_cast<std::ptrdiff_t>(sot), stream.begin() + static_cast<std::ptrdiff_t>(eoc));
    const uint32_t length = static_cast<uint32_t>(part.size());
    for (int i = 0; i < 4; ++i) part[6 + static_cast<size_t>(i)] = static_cast<uint8_t>(length >> (24 - 8 * i));
    for (uint32_t t = 0; t < tilesAcross * tilesAcross; ++t) {
        part[4] = static_cast<uint8_t>(t >> 8);
        part[5] = static_cast<uint8_t>(t);
        out.insert(out.end(), part.begin(), part.end());
    }
    out.insert(out.end(), {0xFF, 0xD9});
    return out;
}

// A progressive file is read whole before the library hands out its first row; 0x10 is the
// JPEG option for progressive writing. Noise, so that the scans are large.
Bytes ProgressiveJpeg()
{
    KvImage picture(3000, 2000, 8, 0);
    picture.MakeGreyRamp();
    uint32_t seed = 12345;
    for (uint32_t y = 0; y < 2000; ++y) {
        uint8_t* row = picture.RowPointer(y);
        for (uint32_t x = 0; x < 3000; ++x) {
            seed = seed * 1103515245u + 12345u;
            row[x] = static_cast<uint8_t>(seed >> 24);
        }
    }
    picture.SetOptionFor(0x10, FORMAT_JPG);
    Bytes out;
    EXPECT_TRUE(kvtest::EncodeToMemory(picture, FORMAT_JPG, out)) << picture.LastError();
    return out;
}

struct CancelCase {
    const char* name;
    uint32_t format;
    Bytes (*make)();
    // Where the signal goes up, in file lengths: MNG is read once whole (to vet its chunks)
    // before the library reads it again.
    double start = 0.1;
};

Bytes Pnm() { return WithSamples("P5\n10000 10000\n255\n"); }
Bytes Pgx() { return WithSamples("PG ML +8 10000 10000\n"); }
// 6144 x 6144: our cap on a picture three bytes a pixel would take holds a bigger one only
// as grey, and the library holds four bytes a sample.
Bytes Jp2Tiles() { return Jpeg2000(24); }

class CancelMidway : public ::testing::TestWithParam<CancelCase> {};

TEST_P(CancelMidway, StopsTheDecodeWithItsText)
{
    const CancelCase& test = GetParam();
    const Bytes file = test.make();
    ASSERT_FALSE(file.empty());
    // The picture is whole: a decode without the signal would read it.
    KvImage probe;
    probe.SetInterrupt(-1);
    ASSERT_TRUE(kvtest::DecodeFromMemory(file, test.format, probe)) << probe.LastError();

    const auto startBytes = static_cast<size_t>(test.start * static_cast<double>(file.size()));
    const kvtest::CancelledDecode result = kvtest::DecodeCancelledMidway(file, test.format, startBytes);
    ASSERT_TRUE(result.raised);
    EXPECT_FALSE(result.decoded);
    EXPECT_EQ(result.text, "Cancelled");
    // It stopped where it was, not after reading the rest of the picture.
    EXPECT_LT(result.bytesRead, startBytes + file.size() / 2);
    std::printf("%s: stopped %.1f ms after the signal\n", test.name, result.stopMilliseconds);
}

INSTANTIATE_TEST_SUITE_P(Decoders, CancelMidway,
                         ::testing::Values(CancelCase{"PNM", FORMAT_PNM, Pnm}, CancelCase{"PGX", FORMAT_PGX, Pgx},
                                           CancelCase{"SunRaster", FORMAT_RAS, SunRaster}, CancelCase{"SKA", FORMAT_SKA, Ska},
                                           CancelCase{"WBMP", FORMAT_WBMP, Wbmp},
                                           CancelCase{"TIFF", FORMAT_TIF, Tiff}, CancelCase{"JPEG", FORMAT_JPG, Jpeg},
                                           CancelCase{"ProgressiveJPEG", FORMAT_JPG, ProgressiveJpeg},
                                           CancelCase{"PNG", FORMAT_PNG, Png}, CancelCase{"MNG", FORMAT_MNG, Mng, 1.1},
                                           CancelCase{"JPEG2000", FORMAT_JPC, Jp2Tiles}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
