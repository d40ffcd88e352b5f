// Metafile render time per file: decodes each WMF/EMF file given, best of KOLVEX_BENCH_RUNS
// runs, and prints one line per file: process CPU seconds, raster size, result. With
// --out DIR each render is also written as DIR/NAME.png (the scoring script reads those).
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "image/ImageFormat.h"
#include "image/KvImage.h"

namespace {

std::string BaseName(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int main(int argc, char** argv)
{
    std::string out;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--out") == 0 && i + 1 < argc) out = argv[++i];
        else files.push_back(argv[i]);
    }
    if (files.empty()) {
        std::fprintf(stderr, "usage: metafile_bench [--out DIR] FILE...\n");
        return 2;
    }
    const int runs = bench::Runs(3);
    double total = 0;
    for (const std::string& file : files) {
        double best = 1e300;
        bool ok = false;
        std::string status;
        uint32_t width = 0, height = 0;
        for (int run = 0; run < runs; ++run) {
            KvImage image;
            const double start = bench::CpuSeconds();
            ok = image.Load(file.c_str(), FORMAT_WMF);
            best = std::min(best, bench::CpuSeconds() - start);
            status = ok ? (image.IsPartial() ? std::string("partial: ") + image.Damage() : "ok") : image.LastError();
            width = ok ? image.Width() : 0;
            height = ok ? image.Height() : 0;
            if (ok && run == 0 && !out.empty()) image.Save((out + "/" + BaseName(file) + ".png").c_str(), FORMAT_PNG);
            if (!ok) break;
        }
        total += best;
        std::printf("%s\t%.6f\t%ux%u\t%s\n", BaseName(file).c_str(), best, width, height, status.c_str());
    }
    std::printf("total\t%.4f\n", total);
    return 0;
}
