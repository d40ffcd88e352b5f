// Cost of the PNG glue: encoding and decoding a 24-bit picture through KvImage against bare
// libpng doing the same work with the same settings (8-bit RGB, no interlacing, default
// compression level and filters, the same bKGD and pHYs chunks) on a plain RGB buffer.
// Deflate dominates both; the difference is row handling, the BGR transform and stream calls.
// Times are processor time of this thread, best of the runs (see BestTimes).
//   png_bench [MEGAPIXELS]   (default 12; KOLVEX_BENCH_RUNS=5 runs, best taken)
#include <png.h>

#include <sys/resource.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "BenchSupport.h"
#include "image/ImageFormat.h"
#include "image/KvImage.h"

namespace {

// A picture that compresses like a photograph more than like a test card: smooth gradients
// with a little deterministic noise.
void FillPicture(KvImage& image)
{
    uint32_t noise = 12345;
    for (uint32_t y = 0; y < image.Height(); ++y) {
        uint8_t* row = image.RowPointer(y);
        for (uint32_t x = 0; x < image.Width(); ++x) {
            noise = noise * 1103515245u + 12345u;
            const uint32_t jitter = (noise >> 16) & 7;
            row[3 * x] = static_cast<uint8_t>(x / 16 + jitter);
            row[3 * x + 1] = static_cast<uint8_t>(y / 12 + jitter);
            row[3 * x + 2] = static_cast<uint8_t>((x + y) / 24 + jitter);
        }
    }
}

// The same picture as bare libpng takes it: top row first, red, green, blue (or, for the
// baseline that asks libpng for the BGR transform too, blue, green, red).
std::unique_ptr<uint8_t[]> TopDownRows(const KvImage& image, bool bgr)
{
    const size_t rowBytes = size_t{image.Width()} * 3;
    std::unique_ptr<uint8_t[]> rgb(new uint8_t[rowBytes * image.Height()]);
    for (uint32_t y = 0; y < image.Height(); ++y) {
        const uint8_t* source = image.RowPointer(image.Height() - 1 - y);
        uint8_t* target = rgb.get() + y * rowBytes;
        for (uint32_t x = 0; x < image.Width(); ++x) {
            target[3 * x] = source[bgr ? 3 * x : 3 * x + 2];
            target[3 * x + 1] = source[3 * x + 1];
            target[3 * x + 2] = source[bgr ? 3 * x + 2 : 3 * x];
        }
    }
    return rgb;
}

void Quiet(png_structp, png_const_charp) {}

// Bare libpng, written the way its manual shows. Nothing here has a destructor: libpng may
// long-jump out of any call.
bool BareEncode(const char* path, const uint8_t* rgb, uint32_t width, uint32_t height, bool bgr)
{
    FILE* file = std::fopen(path, "wb");
    if (!file) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, Quiet);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(file);
        return false;
    }
    png_init_io(png, file);
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_color_16 background{};
    background.red = background.green = background.blue = 255;
    png_set_bKGD(png, info, &background);
    png_set_pHYs(png, info, 3780, 3780, PNG_RESOLUTION_METER);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE,
                 PNG_FILTER_TYPE_BASE);
    png_write_info(png, info);
    if (bgr) png_set_bgr(png);
    for (uint32_t y = 0; y < height; ++y) png_write_row(png, rgb + size_t{y} * width * 3);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return std::fclose(file) == 0;
}

bool BareDecode(const char* path, uint8_t* rgb, uint32_t width, uint32_t height, bool bgr)
{
    FILE* file = std::fopen(path, "rb");
    if (!file) return false;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, Quiet);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(file);
        return false;
    }
    png_init_io(png, file);
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_read_info(png, info);
    const bool fits = png_get_image_width(png, info) == width && png_get_image_height(png, info) == height;
    if (fits) {
        if (bgr) png_set_bgr(png);
        png_read_update_info(png, info);
        for (uint32_t y = 0; y < height; ++y) png_read_row(png, rgb + size_t{y} * width * 3, nullptr);
        png_read_end(png, nullptr);
    }
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(file);
    return fits;
}

double ThreadSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// Best processor time of `runs` calls of each piece of work, taking turns so that all see
// the same load on a shared machine; processor time rather than wall time, because the other
// processes of a busy machine stretch the wall clock of whichever side they happen to hit.
std::vector<double> BestTimes(int runs, const std::vector<std::function<bool()>>& work)
{
    std::vector<double> best(work.size(), 1e300);
    for (int run = 0; run < runs; ++run) {
        for (size_t i = 0; i < work.size(); ++i) {
            const double start = ThreadSeconds();
            if (!work[i]()) {
                std::fprintf(stderr, "measurement %zu failed\n", i);
                std::exit(1);
            }
            best[i] = std::min(best[i], ThreadSeconds() - start);
        }
    }
    return best;
}

long FileSize(const char* path)
{
    FILE* file = std::fopen(path, "rb");
    if (!file) return 0;
    std::fseek(file, 0, SEEK_END);
    const long size = std::ftell(file);
    std::fclose(file);
    return size;
}

}  // namespace

int main(int argc, char** argv)
{
    const double megapixels = argc > 1 ? std::atof(argv[1]) : 12.0;
    const uint32_t width = 4000;
    const uint32_t height = static_cast<uint32_t>(megapixels * 1e6 / width + 0.5);
    const int runs = bench::Runs();

    KvImage image;
    if (!image.Create(width, height, 24, FORMAT_PNG)) {
        std::fprintf(stderr, "cannot create a %ux%u image: %s\n", width, height, image.LastError());
        return 1;
    }
    FillPicture(image);
    const std::unique_ptr<uint8_t[]> rgb = TopDownRows(image, false);
    const std::unique_ptr<uint8_t[]> bgr = TopDownRows(image, true);
    const size_t pictureBytes = size_t{width} * height * 3;
    const uint64_t pixels = uint64_t{width} * height;

    bench::ScratchFile ours(".png");
    bench::ScratchFile bare(".bare.png");
    bench::ScratchFile bareBgr(".bgr.png");
    const std::vector<double> encode = BestTimes(
        runs, {[&] { return image.Save(ours.Path(), FORMAT_PNG); },
               [&] { return BareEncode(bare.Path(), rgb.get(), width, height, false); },
               [&] { return BareEncode(bareBgr.Path(), bgr.get(), width, height, true); }});
    if (FileSize(ours.Path()) != FileSize(bare.Path()) || FileSize(ours.Path()) != FileSize(bareBgr.Path())) {
        std::fprintf(stderr, "the encoders wrote different sizes (%ld, %ld, %ld): not the same settings\n",
                     FileSize(ours.Path()), FileSize(bare.Path()), FileSize(bareBgr.Path()));
        return 1;
    }
    // Every side allocates the picture it decodes into, as a decoder must, and frees the
    // previous one, as our side frees its image at the end of each run.
    std::unique_ptr<uint8_t[]> lastPlain, lastBgr;
    const auto bareDecode = [&](std::unique_ptr<uint8_t[]>& last, bool withBgr) {
        std::unique_ptr<uint8_t[]> decoded(new uint8_t[pictureBytes]);
        if (!BareDecode(bare.Path(), decoded.get(), width, height, withBgr)) return false;
        last = std::move(decoded);
        return true;
    };
    const std::vector<double> decode = BestTimes(
        runs, {[&] {
                   KvImage back;
                   return back.Load(ours.Path(), FORMAT_PNG) && back.Width() == width;
               },
               [&] { return bareDecode(lastPlain, false); }, [&] { return bareDecode(lastBgr, true); }});
    if (std::memcmp(lastPlain.get(), rgb.get(), pictureBytes) != 0 || std::memcmp(lastBgr.get(), bgr.get(), pictureBytes) != 0) {
        std::fprintf(stderr, "bare decode does not give the picture back\n");
        return 1;
    }

    const uint64_t fileBytes = static_cast<uint64_t>(FileSize(ours.Path()));
    std::printf("%u x %u RGB, %.1f MB PNG; processor time, best of %d\n", width, height, fileBytes / 1e6, runs);
    bench::Report("kolvex PNG encode", encode[0], pixels, fileBytes);
    bench::Report("libpng encode, RGB rows", encode[1], pixels, fileBytes);
    bench::Report("libpng encode, BGR transform", encode[2], pixels, fileBytes);
    bench::Report("kolvex PNG decode", decode[0], pixels, fileBytes);
    bench::Report("libpng decode, RGB rows", decode[1], pixels, fileBytes);
    bench::Report("libpng decode, BGR transform", decode[2], pixels, fileBytes);
    // The BGR baseline asks libpng for exactly what the codec asks it; the RGB one also
    // charges the codec for the byte order a DIB needs.
    bench::ReportRatio("encode: kolvex / libpng BGR", encode[0], encode[2]);
    bench::ReportRatio("decode: kolvex / libpng BGR", decode[0], decode[2]);
    bench::ReportRatio("both: kolvex / libpng BGR", encode[0] + decode[0], encode[2] + decode[2]);
    bench::ReportRatio("both: kolvex / libpng RGB", encode[0] + decode[0], encode[1] + decode[1]);
    return 0;
}
