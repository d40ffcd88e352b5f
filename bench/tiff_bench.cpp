// TIFF read + write throughput: a 12-megapixel LZW RGB page (4000 x 3000, horizontal
// predictor) is decoded and written again with the compression the decoder found, against the
// same decode and encode done by libtiff alone (scanline copy, as tiffcp copies) in this
// process and by the tiffcp program itself (`tiffcp -c lzw:2`), all on the same input in the
// same run. The input is written by our own encoder from a generated pattern.
//   build-bench/bench/tiff_bench [megapixels, default 12]
#include <tiffio.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "BenchSupport.h"
#include "image/KvImage.h"

namespace {

// Smooth gradients with a little deterministic noise: compressible, but not trivially.
bool MakeInput(const char* path, uint32_t width, uint32_t height)
{
    KvImage image(width, height, 24, 0);
    if (!image.HasPixels()) return false;
    uint32_t seed = 12345;
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t* row = image.RowPointer(y);
        for (uint32_t x = 0; x < width; ++x) {
            seed = seed * 1103515245u + 12345u;
            const uint8_t noise = static_cast<uint8_t>((seed >> 16) & 7);
            row[3 * x] = static_cast<uint8_t>((x * 255 / width) + noise);
            row[3 * x + 1] = static_cast<uint8_t>((y * 255 / height) + noise);
            row[3 * x + 2] = static_cast<uint8_t>(((x + y) / 16) + noise);
        }
    }
    image.SetOptionFor(COMPRESSION_LZW, FORMAT_TIF);
    return image.Save(path, FORMAT_TIF);
}

bool KolvexRoundTrip(const char* input, const char* output)
{
    KvImage image;
    return image.Load(input, FORMAT_TIF) && image.Save(output, FORMAT_TIF);
}

// libtiff on its own: every scanline decoded and encoded again with LZW and the predictor.
bool LibtiffCopy(const char* input, const char* output)
{
    TIFF* in = TIFFOpen(input, "r");
    if (in == nullptr) return false;
    TIFF* out = TIFFOpen(output, "w");
    if (out == nullptr) {
        TIFFClose(in);
        return false;
    }
    uint32_t width = 0, height = 0;
    uint16_t samples = 0, bits = 0, photometric = 0;
    TIFFGetField(in, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(in, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetField(in, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetField(in, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetField(in, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFSetField(out, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(out, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(out, TIFFTAG_PHOTOMETRIC, photometric);
    TIFFSetField(out, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(out, static_cast<uint32_t>(-1)));
    TIFFSetField(out, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    TIFFSetField(out, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    std::vector<uint8_t> row(static_cast<size_t>(TIFFScanlineSize(in)));
    bool ok = true;
    for (uint32_t y = 0; y < height && ok; ++y) {
        ok = TIFFReadScanline(in, row.data(), y, 0) >= 0 && TIFFWriteScanline(out, row.data(), y, 0) >= 0;
    }
    TIFFClose(in);
    TIFFClose(out);
    return ok;
}

// Decode alone, into one buffer of the whole page, as a reader must deliver it.
bool LibtiffRead(const char* input, std::vector<uint8_t>& page)
{
    TIFF* in = TIFFOpen(input, "r");
    if (in == nullptr) return false;
    uint32_t height = 0;
    TIFFGetField(in, TIFFTAG_IMAGELENGTH, &height);
    const size_t scanline = static_cast<size_t>(TIFFScanlineSize(in));
    page.resize(scanline * height);
    bool ok = true;
    for (uint32_t y = 0; y < height && ok; ++y) ok = TIFFReadScanline(in, page.data() + y * scanline, y, 0) >= 0;
    TIFFClose(in);
    return ok;
}

bool LibtiffRgbaRead(const char* input, std::vector<uint32_t>& raster)
{
    TIFF* in = TIFFOpen(input, "r");
    if (in == nullptr) return false;
    uint32_t width = 0, height = 0;
    TIFFGetField(in, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(in, TIFFTAG_IMAGELENGTH, &height);
    raster.resize(size_t{width} * height);
    const bool ok = TIFFReadRGBAImageOriented(in, width, height, raster.data(), ORIENTATION_TOPLEFT, 1) != 0;
    TIFFClose(in);
    return ok;
}

double Seconds(const timeval& t)
{
    return t.tv_sec + t.tv_usec / 1e6;
}

// Processor time (user + system) of this process, or of the children waited for.
double ProcessorSeconds(int who)
{
    rusage usage{};
    getrusage(who, &usage);
    return Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
}

double WallSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool TiffcpCopy(const char* input, const char* output)
{
    const std::string command = std::string("tiffcp -c lzw:2 ") + input + " " + output;
    return std::system(command.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const double megapixels = argc > 1 ? std::atof(argv[1]) : 12.0;
    const uint32_t height = 3000;
    const uint32_t width = static_cast<uint32_t>(megapixels * 1e6 / height);
    const uint64_t pixels = uint64_t{width} * height;
    const int runs = bench::Runs();

    bench::ScratchFile input(".in.tif");
    bench::ScratchFile ours(".ours.tif");
    bench::ScratchFile library(".libtiff.tif");
    bench::ScratchFile copied(".tiffcp.tif");
    if (!MakeInput(input.Path(), width, height)) {
        std::fprintf(stderr, "cannot write the input\n");
        return 1;
    }
    std::printf("%u x %u LZW RGB, best of %d\n", width, height, runs);

    KvImage decoded;
    const double kolvexRead = bench::BestSeconds("kolvex read", runs, [&] { return decoded.Load(input.Path(), FORMAT_TIF); });
    const double kolvexWrite = bench::BestSeconds("kolvex write", runs, [&] { return decoded.Save(ours.Path(), FORMAT_TIF); });
    std::vector<uint8_t> page;
    const double libtiffRead = bench::BestSeconds("libtiff read", runs, [&] { return LibtiffRead(input.Path(), page); });
    std::vector<uint32_t> raster;
    const double rgbaRead = bench::BestSeconds("libtiff rgba", runs, [&] { return LibtiffRgbaRead(input.Path(), raster); });
    bench::Report("libtiff RGBA read", rgbaRead, pixels, pixels * 3);
    bench::Report("kolvex TIFF read", kolvexRead, pixels, pixels * 3);
    bench::Report("libtiff scanline read", libtiffRead, pixels, pixels * 3);
    bench::Report("kolvex TIFF write", kolvexWrite, pixels, pixels * 3);
    const double kolvex = bench::BestSeconds("kolvex", runs, [&] { return KolvexRoundTrip(input.Path(), ours.Path()); });
    const double libtiff = bench::BestSeconds("libtiff", runs, [&] { return LibtiffCopy(input.Path(), library.Path()); });
    bench::Report("kolvex TIFF read + write", kolvex, pixels, pixels * 3);
    bench::Report("libtiff scanline copy", libtiff, pixels, pixels * 3);
    bench::ReportRatio("kolvex / libtiff copy", kolvex, libtiff);
    if (std::system("command -v tiffcp >/dev/null 2>&1") != 0) return 0;

    // The machines are shared: ours and tiffcp alternate, and processor time is reported
    // beside wall time because it does not count the time other jobs hold the cores.
    double bestWall[2] = {1e300, 1e300};
    double bestProcessor[2] = {1e300, 1e300};
    for (int run = 0; run < runs; ++run) {
        for (int which = 0; which < 2; ++which) {
            const int who = which == 0 ? RUSAGE_SELF : RUSAGE_CHILDREN;
            const double processorStart = ProcessorSeconds(who);
            const double wallStart = WallSeconds();
            const bool ok = which == 0 ? KolvexRoundTrip(input.Path(), ours.Path()) : TiffcpCopy(input.Path(), copied.Path());
            if (!ok) {
                std::fprintf(stderr, "%s failed\n", which == 0 ? "kolvex" : "tiffcp");
                return 1;
            }
            bestWall[which] = std::min(bestWall[which], WallSeconds() - wallStart);
            bestProcessor[which] = std::min(bestProcessor[which], ProcessorSeconds(who) - processorStart);
        }
    }
    bench::Report("kolvex read + write (alternating)", bestWall[0], pixels, pixels * 3);
    bench::Report("tiffcp -c lzw:2 (alternating)", bestWall[1], pixels, pixels * 3);
    bench::ReportRatio("kolvex / tiffcp, wall", bestWall[0], bestWall[1]);
    std::printf("%-34s %9.4f s vs %.4f s\n", "processor time kolvex vs tiffcp", bestProcessor[0], bestProcessor[1]);
    bench::ReportRatio("kolvex / tiffcp, processor", bestProcessor[0], bestProcessor[1]);
    return 0;
}
