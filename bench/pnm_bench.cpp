// Throughput of the PNM writer and reader against the floor for their work: a plain
// fwrite/fread of the same bytes. A binary P6 file is a short text header and packed
// red-green-blue rows, so both directions should cost little more than moving the bytes and
// swapping each pixel's byte order.
//   pnm_bench [MEGAPIXELS]   (default 50; KOLVEX_BENCH_RUNS=5 runs, best taken)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "BenchSupport.h"
#include "image/ImageFormat.h"
#include "image/KvImage.h"

namespace {

// Fills every pixel from its coordinates alone, so each run encodes the same picture. The casts
// keep the low byte: x = 300, y = 5 gives 44, 5 and 41 (300 ^ 5 = 297). It writes three bytes per
// pixel, so the image must be 24-bit.
void FillGradient(KvImage& image)
{
    for (uint32_t y = 0; y < image.Height(); ++y) {
        uint8_t* row = image.RowPointer(y);
        for (uint32_t x = 0; x < image.Width(); ++x) {
            row[3 * x] = static_cast<uint8_t>(x);
            row[3 * x + 1] = static_cast<uint8_t>(y);
            row[3 * x + 2] = static_cast<uint8_t>(x ^ y);
        }
    }
}

bool WriteBytes(const char* path, const uint8_t* bytes, size_t size)
{
    FILE* file = std::fopen(path, "wb");
    if (!file) return false;
    const bool ok = std::fwrite(bytes, 1, size, file) == size;
    // The close comes first so that the file is closed after a short write too. Its result counts
    // because buffered bytes may reach the file only here.
    return std::fclose(file) == 0 && ok;
}

bool ReadBytes(const char* path, size_t size)
{
    FILE* file = std::fopen(path, "rb");
    if (!file) return false;
    // Left uninitialised, so the floor pays for allocating the buffer in each run but not for
    // clearing it.
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[size]);
    const bool ok = std::fread(bytes.get(), 1, size, file) == size;
    std::fclose(file);
    return ok;
}

bool SamePixels(const KvImage& a, const KvImage& b)
{
    if (a.Width() != b.Width() || a.Height() != b.Height() || a.BitDepth() != b.BitDepth()) return false;
    // Compares width * 3 bytes of each row, which leaves out any row padding. This covers the
    // whole row only at 24 bits per pixel, the depth main creates.
    for (uint32_t y = 0; y < a.Height(); ++y)
        if (std::memcmp(a.RowPointer(y), b.RowPointer(y), size_t{a.Width()} * 3) != 0) return false;
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    const double megapixels = argc > 1 ? std::atof(argv[1]) : 50.0;
    const uint32_t width = 8192;
    // Rounds to the nearest whole row: 50 MP gives 6103.5 + 0.5, cut to 6104 rows. The pixel count
    // is therefore taken from width and height, not from the argument.
    const uint32_t height = static_cast<uint32_t>(megapixels * 1e6 / width + 0.5);
    const int runs = bench::Runs();

    KvImage image;
    if (!image.Create(width, height, 24, FORMAT_PNM)) {
        std::fprintf(stderr, "cannot create a %ux%u image: %s\n", width, height, image.LastError());
        return 1;
    }
    FillGradient(image);
    const uint64_t pixels = uint64_t{width} * height;

    bench::ScratchFile ours(".ppm");
    bench::ScratchFile plain(".raw");
    const double encode = bench::BestSeconds("encode", runs, [&] { return image.Save(ours.Path(), FORMAT_PNM); });
    // The encode runs must come first: the file they leave sets the byte count for both floor
    // measurements and is the input of the decode runs.
    FILE* written = std::fopen(ours.Path(), "rb");
    if (!written) return 1;
    std::fseek(written, 0, SEEK_END);
    const size_t fileSize = static_cast<size_t>(std::ftell(written));
    std::fclose(written);

    // The floor writes the same number of bytes from the image's own pixel block.
    std::unique_ptr<uint8_t[]> source(new uint8_t[fileSize]());
    // The pixel block and the file need not be equally long. The smaller size bounds the copy, and
    // the zeroed buffer supplies whatever is left.
    std::memcpy(source.get(), image.DibBlock(), std::min<size_t>(fileSize, image.DibSize()));
    const double fwriteTime =
        bench::BestSeconds("fwrite", runs, [&] { return WriteBytes(plain.Path(), source.get(), fileSize); });
    const double decode = bench::BestSeconds("decode", runs, [&] {
        KvImage loaded;
        return loaded.Load(ours.Path(), FORMAT_PNM);
    });
    // Reads the file the fwrite runs left behind, so it has to follow them.
    const double freadTime = bench::BestSeconds("fread", runs, [&] { return ReadBytes(plain.Path(), fileSize); });

    // One more load, outside the timing, proves that the measured code gives the picture back
    // before any figure is printed.
    KvImage check;
    if (!check.Load(ours.Path(), FORMAT_PNM) || !SamePixels(image, check)) {
        std::fprintf(stderr, "the decoded image differs from the encoded one\n");
        return 1;
    }
    std::printf("P6, %ux%u (%.1f MP, %.1f MB), best of %d\n", width, height, pixels / 1e6, fileSize / 1e6, runs);
    bench::Report("P6 encode (Save)", encode, pixels, fileSize);
    bench::Report("fwrite of the same bytes", fwriteTime, pixels, fileSize);
    bench::Report("P6 decode (Load)", decode, pixels, fileSize);
    bench::Report("fread of the same bytes", freadTime, pixels, fileSize);
    bench::ReportRatio("encode / fwrite", encode, fwriteTime);
    bench::ReportRatio("decode / fread", decode, freadTime);
    // Divides the summed times, so the slower direction weighs more than it would in a mean of the
    // two ratios.
    bench::ReportRatio("read + write / fread + fwrite", encode + decode, fwriteTime + freadTime);
    return 0;
}
