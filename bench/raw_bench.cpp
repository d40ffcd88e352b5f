// Camera raw decode: a generated 24-megapixel uncompressed DNG (6000 x 4000, RGGB, 16-bit)
// read through the codec (bilinear, no white balance, sRGB, 8-bit gamma output) against the
// library's own converter with the same settings, dcraw_emu -q 0 -H 0 -o 1, its picture
// written to /dev/null. Both sides pay for reading the file from the page cache, unpacking,
// demosaicing and the output curve; the difference is our glue and row conversion.
//   raw_bench [width height]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "BenchSupport.h"
#include "image/ImageFormat.h"
#include "image/KvImage.h"

namespace {

// Appends the low `size` bytes of value, lowest first: 32803 (0x8023) in two bytes becomes 0x23,
// 0x80. Higher bytes are dropped.
void Put(std::vector<uint8_t>& out, uint32_t value, int size)
{
    for (int i = 0; i < size; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Little-endian DNG: header, strip, one directory, long values after it.
std::vector<uint8_t> MakeDng(uint32_t width, uint32_t height)
{
    std::vector<uint8_t> file{'I', 'I', 42, 0};
    const uint64_t stripBytes = uint64_t{width} * height * 2;
    // The directory follows the 8-byte header and the strip: 48,000,008 for 6000 x 4000. Offsets
    // are 32-bit, so the strip has to stay below 4 GiB.
    const uint32_t directory = static_cast<uint32_t>(8 + stripBytes);
    Put(file, directory, 4);
    // The directory, strings and matrix take 234 + 32 + 72 = 338 bytes, so 512 spare bytes spare
    // the vector any regrowth.
    file.reserve(directory + 512);
    uint32_t noise = 12345;
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            noise = noise * 1103515245u + 12345u;
            const int colour = (y & 1) * 2 + (x & 1);  // R G / G B
            // Each filter colour gets its own offset of 9000. The largest sum is 49999 + 3999 +
            // 2000 = 55998, which fits the 16 bits written.
            const uint32_t level = (x * 7 + y * 3 + colour * 9000) % 50000 + (noise >> 20) % 4000 + 2000;
            Put(file, level, 2);
        }
    }
    // One 12-byte directory entry. The value field holds the data itself when it fits in four
    // bytes, otherwise its file offset.
    struct Entry {
        uint16_t tag, type;
        uint32_t count, value;
    };
    const char make[] = "BenchCam";
    const char model[] = "Bench 24";
    // Where the long values start: entry count (2), 19 entries of 12 bytes, next-directory offset
    // (4). The 19 must match the table below, or the string and matrix offsets point to the wrong
    // place.
    const uint32_t extra = directory + 2 + 12 * 19 + 4;
    // TIFF wants entries in ascending tag order. Packed values rely on low-byte-first output:
    // 0x02010100 is written as 0, 1, 1, 2, the RGGB pattern.
    const Entry entries[] = {
        {254, 4, 1, 0}, {256, 4, 1, width}, {257, 4, 1, height}, {258, 3, 1, 16}, {259, 3, 1, 1},
        {262, 3, 1, 32803}, {271, 2, sizeof make, extra}, {272, 2, sizeof model, extra + 16}, {273, 4, 1, 8},
        {274, 3, 1, 1}, {277, 3, 1, 1}, {278, 4, 1, height}, {279, 4, 1, static_cast<uint32_t>(stripBytes)},
        {284, 3, 1, 1}, {33421, 3, 2, 2 | 2u << 16}, {33422, 1, 4, 0x02010100}, {50706, 1, 4, 0x00000401},
        {50717, 4, 1, 65535}, {50721, 10, 9, extra + 32},
    };
    Put(file, sizeof entries / sizeof entries[0], 2);
    for (const Entry& e : entries) {
        Put(file, e.tag, 2);
        Put(file, e.type, 2);
        Put(file, e.count, 4);
        Put(file, e.value, 4);
    }
    // A next-directory offset of zero ends the chain.
    Put(file, 0, 4);
    // Fixed 16-byte slots keep the offsets in the table true: make at extra, model at extra + 16,
    // matrix at extra + 32.
    auto padded = [&](const char* text, size_t size) {
        for (size_t i = 0; i < 16; ++i) file.push_back(i < size ? static_cast<uint8_t>(text[i]) : 0);
    };
    padded(make, sizeof make);
    padded(model, sizeof model);
    // XYZ (D65) to linear sRGB, over 10000.
    const int32_t matrix[9] = {32405, -15371, -4985, -9693, 18760, 416, 556, -2040, 10572};
    for (int32_t v : matrix) {
        // The cast keeps the two's complement bits, so -15371 is written as F5 C3 FF FF and reads
        // back as a signed numerator.
        Put(file, static_cast<uint32_t>(v), 4);
        Put(file, 10000, 4);
    }
    return file;
}

}  // namespace

int main(int argc, char** argv)
{
    const uint32_t width = argc > 2 ? static_cast<uint32_t>(std::atoi(argv[1])) : 6000;
    const uint32_t height = argc > 2 ? static_cast<uint32_t>(std::atoi(argv[2])) : 4000;
    const int runs = bench::Runs(3);
    bench::ScratchFile dng(".dng");
    {
        // The inner scope releases this buffer, about 48 MB by default, before timing starts.
        const std::vector<uint8_t> bytes = MakeDng(width, height);
        FILE* out = std::fopen(dng.Path(), "wb");
        if (!out || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size() || std::fclose(out) != 0) {
            std::fprintf(stderr, "cannot write %s\n", dng.Path());
            return 1;
        }
    }
    const uint64_t pixels = uint64_t{width} * height;
    const uint64_t fileBytes = pixels * 2;

    const double ownStart = bench::CpuSeconds(RUSAGE_SELF);
    const double ours = bench::BestSeconds("KvImageRAW decode", runs, [&] {
        KvImage image;
        // The format and width checks make a run fail if the load yields something other than the
        // full-width raw picture.
        return image.Load(dng.Path(), FORMAT_RAW) && image.Format() == FORMAT_RAW && image.Width() == width;
    });
    // CPU time is averaged over the runs, unlike the best-of-runs figure beside it.
    const double ownCpu = (bench::CpuSeconds(RUSAGE_SELF) - ownStart) / runs;
    bench::Report("KvImageRAW decode", ours, pixels, fileBytes);

    const std::string command = std::string("dcraw_emu -q 0 -H 0 -o 1 -Z - ") + dng.Path() + " > /dev/null";
    // Without the program, our own figures are already printed and the benchmark still ends
    // successfully.
    if (std::system("command -v dcraw_emu > /dev/null") != 0) {
        std::printf("dcraw_emu not installed (libraw-bin): no baseline\n");
        return 0;
    }
    // Children count only once waited for, which std::system does. Starting here leaves out the
    // shell that looked for the program.
    const double peerStart = bench::CpuSeconds(RUSAGE_CHILDREN);
    const double peer = bench::BestSeconds("dcraw_emu -q 0 -H 0 -o 1", runs, [&] { return std::system(command.c_str()) == 0; });
    bench::Report("dcraw_emu -q 0 -H 0 -o 1", peer, pixels, fileBytes);
    const double peerCpu = (bench::CpuSeconds(RUSAGE_CHILDREN) - peerStart) / runs;
    bench::ReportRatio("KvImageRAW / dcraw_emu (wall)", ours, peer);
    std::printf("%-34s %9.4f s\n%-34s %9.4f s\n", "KvImageRAW CPU per decode", ownCpu, "dcraw_emu CPU per run", peerCpu);
    bench::ReportRatio("KvImageRAW / dcraw_emu (CPU)", ownCpu, peerCpu);
    return 0;
}
