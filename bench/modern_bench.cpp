// WebP, AVIF, HEIC and JPEG XL at their default settings (quality 90): our encode and decode
// of a generated photo-like RGB picture, against the reference tool decoding the same file
// (dwebp, avifdec, heif-convert, djxl, one thread where it has the choice) to PPM or Y4M in
// $TMPDIR. Processor time, best of the runs: the codecs run on the calling thread
// (x265 excepted, which keeps its own thread pool), the tools as their defaults or options say.
//   modern_bench [MP]   (default 4; the AVIF and HEIC encoders take seconds a megapixel)
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "BenchSupport.h"
#include "image/ImageFormat.h"
#include "image/KvFile.h"
#include "image/KvImage.h"

namespace {

void FillPhotoLike(KvImage& image)
{
    uint32_t noise = 12345;
    for (uint32_t y = 0; y < image.Height(); ++y) {
        uint8_t* row = image.RowPointer(y);
        for (uint32_t x = 0; x < image.Width(); ++x) {
            noise = noise * 1103515245u + 12345u;
            const uint8_t grain = static_cast<uint8_t>((noise >> 16) & 7);
            row[3 * x] = static_cast<uint8_t>((x / 16) + grain);
            row[3 * x + 1] = static_cast<uint8_t>((y / 12) + grain);
            row[3 * x + 2] = static_cast<uint8_t>(((x + y) / 24) + grain + 40 * std::sin(x * 0.01));
        }
    }
}

template <class Work>
double BestProcessorSeconds(int runs, int who, Work&& work)
{
    double best = 1e300;
    for (int run = 0; run < runs; ++run) {
        const double start = bench::CpuSeconds(who);
        if (!work()) {
            std::fprintf(stderr, "failed\n");
            std::exit(1);
        }
        best = std::min(best, bench::CpuSeconds(who) - start);
    }
    return best;
}

struct Target {
    const char* name;
    uint32_t format;
    const char* suffix;
    const char* tool;  // IN and OUT are replaced
    const char* toolOut;
};

}  // namespace

int main(int argc, char** argv)
{
    const double megapixels = argc > 1 ? std::atof(argv[1]) : 4.0;
    const uint32_t width = 2000;
    const uint32_t height = static_cast<uint32_t>(megapixels * 1e6 / width);
    const int runs = bench::Runs(3);
    KvImage picture(width, height, 24, FORMAT_BMP);
    FillPhotoLike(picture);
    const uint64_t pixels = uint64_t{width} * height;
    std::printf("%u x %u, best of %d, processor seconds\n", width, height, runs);

    const Target targets[] = {
        {"WEBP", FORMAT_WEBP, ".webp", "dwebp -quiet IN -ppm -o OUT", ".ppm"},
        {"AVIF", FORMAT_AVIF, ".avif", "avifdec -j 1 IN OUT", ".y4m"},
        {"HEIC", FORMAT_HEIC, ".heic", "heif-convert IN OUT", ".y4m"},
        {"JXL", FORMAT_JXL, ".jxl", "djxl IN OUT --num_threads=1", ".ppm"},
    };
    for (const Target& target : targets) {
        bench::ScratchFile file(target.suffix);
        bench::ScratchFile out(target.toolOut);
        const double encode = BestProcessorSeconds(runs, RUSAGE_SELF, [&] { return picture.Save(file.Path(), target.format); });
        const double decode = BestProcessorSeconds(runs, RUSAGE_SELF, [&] {
            KvImage back;
            return back.Load(file.Path(), target.format);
        });
        std::string command = target.tool;
        command.replace(command.find("IN"), 2, file.Path());
        command.replace(command.find("OUT"), 3, out.Path());
        command += " >/dev/null 2>&1";
        const double tool = BestProcessorSeconds(runs, RUSAGE_CHILDREN, [&] { return std::system(command.c_str()) == 0; });
        const std::string label = target.name;
        bench::Report((label + " encode").c_str(), encode, pixels, pixels * 3);
        bench::Report((label + " decode").c_str(), decode, pixels, pixels * 3);
        bench::Report((label + " reference tool decode").c_str(), tool, pixels, pixels * 3);
        bench::ReportRatio((label + " decode, ours / tool").c_str(), decode, tool);
    }
    return 0;
}
