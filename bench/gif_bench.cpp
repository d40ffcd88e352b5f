// GIF codec against its peers on one 8-bit palette picture (default 4000 x 3000):
//   decoding our own LZW file: Load vs giflib's DGifSlurp on the same file (libgif.so.7,
//   found at run time; giftools/libgif7 install it), and
//   encoding: Save vs ImageMagick's GIF writer on the same palette image (`convert`, timed as
//   a whole process, and with the time it takes only to read its input taken off).
//   gif_bench [WIDTH HEIGHT]   (KOLVEX_BENCH_RUNS=5 runs, best taken)
#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "BenchSupport.h"
#include "image/ImageFormat.h"
#include "image/KvImage.h"

namespace {

// A picture GIF is made for: smooth areas, edges, and a little dither noise.
void FillPalettePicture(KvImage& image)
{
    // The first component equals the index, so no two entries are alike. Entry 100 becomes 100, 44
    // (300 modulo 256) and 155.
    for (uint32_t i = 0; i < 256; ++i) {
        image.SetPaletteEntry(i, static_cast<uint8_t>(i), static_cast<uint8_t>((i * 3) & 0xFF),
                              static_cast<uint8_t>(255 - i));
    }
    // A fixed seed yields the same picture for a given size on every run, so results can be
    // compared between runs.
    std::mt19937 random(12345);
    const uint32_t width = image.Width();
    const uint32_t height = image.Height();
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t* row = image.RowPointer(y);
        for (uint32_t x = 0; x < width; ++x) {
            // A checkerboard of tiles 64 wide and 48 high: x = 70, y = 10 gives 1 ^ 0 = 1 and so
            // the diagonal ramp, value 80 / 24 = 3.
            const uint32_t band = ((x / 64) ^ (y / 48)) & 1;
            uint32_t value = band ? (x + y) / 24 : (x * 7 / 40 + y / 90);
            // About one pixel in eight draws a second number and moves up by 0 to 3.
            if ((random() & 7) == 0) value += random() & 3;
            // Values wrap past 255: the far corner of the default size reaches 699 + 33 = 732
            // before noise, which is stored as 220.
            row[x] = static_cast<uint8_t>(value);
        }
    }
}

// giflib's own decoding of a whole file into memory (every frame's raster).
class Giflib {
public:
    Giflib()
    {
        // Loading at run time keeps giflib optional: without the library the pointers stay null
        // and Available reports false.
        handle = dlopen("libgif.so.7", RTLD_NOW);
        if (!handle) return;
        open = reinterpret_cast<OpenFn>(dlsym(handle, "DGifOpenFileName"));
        slurp = reinterpret_cast<SlurpFn>(dlsym(handle, "DGifSlurp"));
        close = reinterpret_cast<CloseFn>(dlsym(handle, "DGifCloseFile"));
    }
    ~Giflib()
    {
        if (handle) dlclose(handle);
    }
    Giflib(const Giflib&) = delete;
    Giflib& operator=(const Giflib&) = delete;

    // Decode calls through these pointers unchecked, so this has to be true before Decode is used.
    bool Available() const { return open && slurp && close; }

    bool Decode(const char* path) const
    {
        int error = 0;
        void* file = open(path, &error);
        if (!file) return false;
        const int slurped = slurp(file);
        // Closing comes before the result is judged, so a failed slurp does not leave the file
        // open.
        close(file, &error);
        return slurped == 1;  // GIF_OK
    }

private:
    using OpenFn = void* (*)(const char*, int*);
    using SlurpFn = int (*)(void*);
    using CloseFn = int (*)(void*, int*);
    void* handle = nullptr;
    OpenFn open = nullptr;
    SlurpFn slurp = nullptr;
    CloseFn close = nullptr;
};

bool RunQuiet(const std::string& command)
{
    // The redirection goes at the end, so it silences a single command, not the earlier parts of a
    // chain. A missing program gives a non-zero shell status and thus false.
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Best times of two jobs run alternately, so load that comes and goes on a shared machine
// falls on both alike.
template <class A, class B>
bool BestAlternating(int runs, A&& first, B&& second, double& bestFirst, double& bestSecond)
{
    bestFirst = bestSecond = 1e300;
    for (int run = 0; run < runs; ++run) {
        // One run per call keeps the two jobs interleaved; BestSeconds ends the process if a job
        // fails, so no failed run enters the minimum.
        bestFirst = std::min(bestFirst, bench::BestSeconds("first", 1, first));
        bestSecond = std::min(bestSecond, bench::BestSeconds("second", 1, second));
    }
    return true;
}

long FileSize(const char* path)
{
    FILE* file = std::fopen(path, "rb");
    if (!file) return -1;
    std::fseek(file, 0, SEEK_END);
    const long size = std::ftell(file);
    std::fclose(file);
    return size;
}

}  // namespace

int main(int argc, char** argv)
{
    // Sizes count only when both are given; a lone width is ignored.
    const uint32_t width = argc > 2 ? static_cast<uint32_t>(std::atoi(argv[1])) : 4000;
    const uint32_t height = argc > 2 ? static_cast<uint32_t>(std::atoi(argv[2])) : 3000;
    const int runs = bench::Runs();

    KvImage image;
    if (!image.Create(width, height, 8, FORMAT_BMP)) {
        std::fprintf(stderr, "cannot create a %ux%u image: %s\n", width, height, image.LastError());
        return 1;
    }
    FillPalettePicture(image);
    const uint64_t pixels = uint64_t{width} * height;

    bench::ScratchFile ours(".gif");
    bench::ScratchFile theirs(".gif");
    bench::ScratchFile input(".miff");

    const double encode = bench::BestSeconds("encode", runs, [&] { return image.Save(ours.Path(), FORMAT_GIF); });
    const long gifSize = FileSize(ours.Path());

    KvImage check;
    // The round trip is checked before any figure is printed, so the speeds reported belong to a
    // codec that kept the picture.
    if (!check.Load(ours.Path(), FORMAT_GIF) || check.Width() != width || check.Height() != height) {
        std::fprintf(stderr, "our GIF does not read back\n");
        return 1;
    }
    for (uint32_t y = 0; y < height; ++y) {
        // At 8 bits a row holds width bytes of pixels; comparing row by row leaves out any padding
        // between rows.
        if (std::memcmp(check.RowPointer(y), image.RowPointer(y), width) != 0) {
            std::fprintf(stderr, "our GIF reads back different pixels (row %u)\n", y);
            return 1;
        }
    }

    std::printf("8-bit GIF, %ux%u (%.1f MP, %.2f MB as our LZW), best of %d\n", width, height, pixels / 1e6,
                gifSize / 1e6, runs);
    auto decodeOurs = [&] {
        // A fresh image per call, so its setup and release count towards the time.
        KvImage loaded;
        return loaded.Load(ours.Path(), FORMAT_GIF);
    };
    const Giflib giflib;
    if (giflib.Available()) {
        // An untimed trial gives a clear message; a failure inside the timing would only print
        // "second: failed".
        if (!giflib.Decode(ours.Path())) {
            std::fprintf(stderr, "giflib cannot read our file\n");
            return 1;
        }
        double decode = 0, peer = 0;
        BestAlternating(runs, decodeOurs, [&] { return giflib.Decode(ours.Path()); }, decode, peer);
        // Both decoders are rated by the compressed size, so MB/s here means GIF bytes read, not
        // pixels produced.
        bench::Report("GIF decode (Load)", decode, pixels, static_cast<uint64_t>(gifSize));
        bench::Report("giflib DGifSlurp, same file", peer, pixels, static_cast<uint64_t>(gifSize));
        bench::ReportRatio("decode time / giflib", decode, peer);
    } else {
        bench::Report("GIF decode (Load)", bench::BestSeconds("decode", runs, decodeOurs), pixels,
                      static_cast<uint64_t>(gifSize));
        std::printf("giflib (libgif.so.7) not found: decode ratio skipped\n");
    }

    bench::Report("GIF encode (Save, LZW)", encode, pixels, static_cast<uint64_t>(gifSize));
    const std::string miff = input.Path();
    // This conversion prepares the input for both timed commands and also tells whether convert
    // can be used at all.
    if (RunQuiet("convert " + std::string(ours.Path()) + " " + miff)) {
        double whole = 0, readOnly = 0;
        BestAlternating(
            runs, [&] { return RunQuiet("convert " + miff + " " + std::string(theirs.Path())); },
            [&] { return RunQuiet("convert " + miff + " null:"); }, whole, readOnly);
        // With 0.9 s for the whole and 0.3 s for reading, the writer alone is 0.6 s. If noise
        // makes reading take as long as the whole or longer, the whole time is used, which avoids
        // a zero or negative divisor in the rates and ratio below.
        const double writer = whole > readOnly ? whole - readOnly : whole;
        bench::Report("ImageMagick convert MIFF -> GIF", whole, pixels, static_cast<uint64_t>(FileSize(theirs.Path())));
        bench::Report("ImageMagick GIF writer alone", writer, pixels, static_cast<uint64_t>(FileSize(theirs.Path())));
        bench::ReportRatio("encode time / ImageMagick process", encode, whole);
        bench::ReportRatio("encode time / ImageMagick writer", encode, writer);
    } else {
        std::printf("ImageMagick convert not found: encode ratio skipped\n");
    }
    return 0;
}
