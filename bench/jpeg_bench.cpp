// Cost of the JPEG codec against libjpeg's own command-line tools on the same files in the
// same run, with equal settings: decoding with the integer IDCT and fancy upsampling, encoding
// at quality 90 with 2 x 2 chroma sampling, Huffman tables not optimised, sequential.
//   decode: KvImage::Load of the JPEG (read the file, decode)  vs  djpeg -outfile /dev/null
//   encode: Load of a 24-bit BMP + Save as JPEG                vs  cjpeg (BMP in, JPEG out)
// The peers run as whole processes, so their times include process start (a few ms) and
// djpeg's PPM output to /dev/null; ours include the stream and image-object work.
//   jpeg_bench [MEGAPIXELS]   (default 12; KOLVEX_BENCH_RUNS=5 runs, best taken)
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "BenchSupport.h"
#include "image/ImageFormat.h"
#include "image/KvImage.h"

namespace {

// Smooth gradients, soft shapes, fine texture and a little noise: compresses at about the
// rate of a photograph at quality 90, unlike a flat test card.
void FillPhoto(KvImage& image)
{
    const uint32_t width = image.Width();
    const uint32_t height = image.Height();
    uint32_t noise = 2463534242u;
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t* row = image.RowPointer(height - 1 - y);
        const double fy = double(y) / height;
        for (uint32_t x = 0; x < width; ++x) {
            const double fx = double(x) / width;
            noise ^= noise << 13;
            noise ^= noise >> 17;
            noise ^= noise << 5;
            const int jitter = int(noise & 15) - 8;
            const double blob = std::exp(-((fx - 0.6) * (fx - 0.6) + (fy - 0.4) * (fy - 0.4)) * 10);
            const double texture = 12 * std::sin(x * 0.09) * std::cos(y * 0.07);
            const double red = 30 + 160 * fx + 50 * blob + texture + jitter;
            const double green = 50 + 130 * fy + 40 * blob - texture + jitter;
            const double blue = 210 - 150 * fx * fy + 30 * blob + jitter;
            row[3 * x] = uint8_t(std::lround(std::fmin(std::fmax(blue, 0), 255)));
            row[3 * x + 1] = uint8_t(std::lround(std::fmin(std::fmax(green, 0), 255)));
            row[3 * x + 2] = uint8_t(std::lround(std::fmin(std::fmax(red, 0), 255)));
        }
    }
}

bool Have(const char* tool)
{
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

bool Shell(const std::string& command)
{
    return std::system(command.c_str()) == 0;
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
    const int runs = bench::Runs();
    if (!Have("djpeg") || !Have("cjpeg")) {
        std::fprintf(stderr, "jpeg_bench: djpeg and cjpeg are needed (Debian: libjpeg-turbo-progs)\n");
        return 1;
    }
    // 4:3, both sides multiples of 16 so no partial blocks favour either side.
    const uint32_t height = uint32_t(std::sqrt(megapixels * 1e6 * 3 / 4)) / 16 * 16;
    const uint32_t width = height * 4 / 3 / 16 * 16;
    const uint64_t pixels = uint64_t{width} * height;

    KvImage photo(width, height, 24, FORMAT_BMP);
    if (!photo.HasPixels()) {
        std::fprintf(stderr, "jpeg_bench: cannot allocate %ux%u\n", width, height);
        return 1;
    }
    FillPhoto(photo);
    bench::ScratchFile bmp(".bmp");
    bench::ScratchFile jpeg(".jpg");
    bench::ScratchFile ourOutput(".out.jpg");
    bench::ScratchFile peerOutput(".peer.jpg");
    if (!photo.Save(bmp.Path(), FORMAT_BMP) || !photo.Save(jpeg.Path(), FORMAT_JPG)) {
        std::fprintf(stderr, "jpeg_bench: cannot write the inputs: %s\n", photo.LastError());
        return 1;
    }
    std::printf("picture: %ux%u (%.1f MP), %d runs, best taken\n", width, height, pixels / 1e6, runs);

    const std::string djpeg = std::string("djpeg -dct int -outfile /dev/null ") + jpeg.Path();
    const std::string cjpeg = std::string("cjpeg -quality 90 -sample 2x2 -dct int -outfile ") + peerOutput.Path() +
                              " " + bmp.Path();

    // Alternate ours and the peer within each run so drifting machine load hits both alike.
    double ourDecode = 1e300, peerDecode = 1e300, ourEncode = 1e300, peerEncode = 1e300, ourEncodeOnly = 1e300;
    for (int run = 0; run < runs; ++run) {
        ourDecode = std::min(ourDecode, bench::BestSeconds("ours decode", 1, [&] {
            KvImage image;
            return image.Load(jpeg.Path(), FORMAT_JPG) && image.Width() == width;
        }));
        peerDecode = std::min(peerDecode, bench::BestSeconds("djpeg", 1, [&] { return Shell(djpeg); }));
        ourEncode = std::min(ourEncode, bench::BestSeconds("ours encode", 1, [&] {
            KvImage image;
            return image.Load(bmp.Path(), FORMAT_BMP) && image.Save(ourOutput.Path(), FORMAT_JPG);
        }));
        peerEncode = std::min(peerEncode, bench::BestSeconds("cjpeg", 1, [&] { return Shell(cjpeg); }));
        ourEncodeOnly = std::min(ourEncodeOnly, bench::BestSeconds("ours encode only", 1, [&] {
            return photo.Save(ourOutput.Path(), FORMAT_JPG);
        }));
    }

    const long jpegBytes = FileSize(jpeg.Path());
    // Equal settings give files of nearly equal size; a gap means the comparison is off.
    std::printf("encoded sizes: ours %ld bytes, cjpeg %ld bytes\n", FileSize(ourOutput.Path()),
                FileSize(peerOutput.Path()));
    bench::Report("decode: KvImage::Load JPG", ourDecode, pixels, uint64_t(jpegBytes));
    bench::Report("decode: djpeg", peerDecode, pixels, uint64_t(jpegBytes));
    bench::ReportRatio("decode ratio ours / djpeg", ourDecode, peerDecode);
    bench::Report("encode: Load BMP + Save JPG", ourEncode, pixels, pixels * 3);
    bench::Report("encode: cjpeg (BMP in)", peerEncode, pixels, pixels * 3);
    bench::ReportRatio("encode ratio ours / cjpeg", ourEncode, peerEncode);
    bench::Report("encode: Save JPG from memory", ourEncodeOnly, pixels, pixels * 3);
    return 0;
}
