// The JPEG 2000 codec against OpenJPEG's own command-line tools with the same parameters, on
// the same 12-megapixel picture in the same run: reversible 5/3 wavelet, six resolution
// levels, one quality layer at the default quality's rate (90 % of the raw size, which this
// picture's lossless stream fits), one thread on both sides. Both sides spend nearly all their
// time inside the library; the tools also start a process and write or read a PNM file.
//   jpeg2000_bench [MEGAPIXELS]   (default 12; KOLVEX_BENCH_RUNS=5 runs, best taken)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/resource.h>

#include "BenchSupport.h"
#include "image/ImageFormat.h"
#include "image/KvImage.h"

namespace {

// A smooth picture with some texture, so the lossless stream is a realistic fraction of raw.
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
            row[3 * x + 2] = static_cast<uint8_t>(((x + y) / 24) + grain);
        }
    }
}

bool Run(const std::string& command)
{
    return std::system(command.c_str()) == 0;
}

// The machines are shared: wall time counts other people's work, processor time only ours.
// Best processor time of `runs` calls, ours counted in this process, a tool's in its children.
template <class Work>
double BestProcessorSeconds(int runs, int who, Work&& work)
{
    double best = 1e300;
    for (int run = 0; run < runs; ++run) {
        const double start = bench::CpuSeconds(who);
        if (!work()) std::exit(1);
        best = std::min(best, bench::CpuSeconds(who) - start);
    }
    return best;
}

}  // namespace

int main(int argc, char** argv)
{
    const double megapixels = argc > 1 ? std::atof(argv[1]) : 12.0;
    const uint32_t width = 4000;
    const uint32_t height = static_cast<uint32_t>(megapixels * 1e6 / width + 0.5);
    const int runs = bench::Runs();

    KvImage image;
    if (!image.Create(width, height, 24, FORMAT_JP2)) {
        std::fprintf(stderr, "cannot create a %ux%u image: %s\n", width, height, image.LastError());
        return 1;
    }
    FillPhotoLike(image);
    const uint64_t pixels = uint64_t{width} * height;

    bench::ScratchFile ours(".jp2");
    bench::ScratchFile input(".ppm");
    bench::ScratchFile theirs(".jp2");
    bench::ScratchFile output(".ppm");
    if (!image.Save(input.Path(), FORMAT_PNM)) return 1;

    const double encode = bench::BestSeconds("encode", runs, [&] { return image.Save(ours.Path(), FORMAT_JP2); });
    // Our rate is quality x 0.01 of the raw size; the tool takes its inverse, a ratio.
    const std::string rate = std::to_string(1.0 / (90 * 0.01f));
    const double encodeTool = bench::BestSeconds("opj_compress", runs, [&] {
        return Run("opj_compress -threads 1 -n 6 -r " + rate + " -i " + input.Path() + " -o " + theirs.Path() +
                   " >/dev/null 2>&1");
    });
    const double decode = bench::BestSeconds("decode", runs, [&] {
        KvImage loaded;
        return loaded.Load(ours.Path(), FORMAT_JP2);
    });
    const double decodeTool = bench::BestSeconds("opj_decompress", runs, [&] {
        return Run(std::string("opj_decompress -threads 1 -i ") + ours.Path() + " -o " + output.Path() + " >/dev/null 2>&1");
    });

    const double encodeCpu = BestProcessorSeconds(runs, RUSAGE_SELF, [&] { return image.Save(ours.Path(), FORMAT_JP2); });
    const double encodeToolCpu = BestProcessorSeconds(runs, RUSAGE_CHILDREN, [&] {
        return Run("opj_compress -threads 1 -n 6 -r " + rate + " -i " + input.Path() + " -o " + theirs.Path() +
                   " >/dev/null 2>&1");
    });
    const double decodeCpu = BestProcessorSeconds(runs, RUSAGE_SELF, [&] {
        KvImage loaded;
        return loaded.Load(ours.Path(), FORMAT_JP2);
    });
    const double decodeToolCpu = BestProcessorSeconds(runs, RUSAGE_CHILDREN, [&] {
        return Run(std::string("opj_decompress -threads 1 -i ") + ours.Path() + " -o " + output.Path() + " >/dev/null 2>&1");
    });

    KvImage check;
    if (!check.Load(ours.Path(), FORMAT_JP2)) return 1;
    for (uint32_t y = 0; y < height; ++y) {
        if (std::memcmp(check.RowPointer(y), image.RowPointer(y), size_t{width} * 3) != 0) {
            std::fprintf(stderr, "the stream was not lossless: this bench compares lossless coding\n");
            return 1;
        }
    }
    std::printf("JP2, %ux%u (%.1f MP), lossless at the default quality, best of %d\n", width, height, pixels / 1e6,
                runs);
    bench::Report("JP2 encode (Save)", encode, pixels, pixels * 3);
    bench::Report("opj_compress, same parameters", encodeTool, pixels, pixels * 3);
    bench::Report("JP2 decode (Load)", decode, pixels, pixels * 3);
    bench::Report("opj_decompress", decodeTool, pixels, pixels * 3);
    bench::ReportRatio("encode / opj_compress", encode, encodeTool);
    bench::ReportRatio("decode / opj_decompress", decode, decodeTool);
    std::printf("processor time: encode %.3f s vs %.3f s, decode %.3f s vs %.3f s\n", encodeCpu, encodeToolCpu,
                decodeCpu, decodeToolCpu);
    bench::ReportRatio("encode / opj_compress, processor", encodeCpu, encodeToolCpu);
    bench::ReportRatio("decode / opj_decompress, processor", decodeCpu, decodeToolCpu);
    return 0;
}
