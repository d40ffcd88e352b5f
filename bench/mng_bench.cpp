// Cost of reading a still MNG against reading the same picture as PNG: both files are written
// by our own encoders from one 24-bit picture, then decoded from memory through the dispatch,
// the runs of the two interleaved so that machine noise falls on both. The MNG path adds the
// chunk walk, libmng's object buffer and canvas, and the copy into the image.
// Times are processor time of this thread, best of the runs.
//   mng_bench [MEGAPIXELS]   (default 12; KOLVEX_BENCH_RUNS=5 runs, best taken)
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "image/ImageFormat.h"
#include "image/KvFile.h"
#include "image/KvImage.h"

namespace {

// Smooth gradients with a little deterministic noise: compresses like a photograph.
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

double ThreadSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

bool EncodeTo(KvImage& image, uint32_t format, std::vector<uint8_t>& bytes)
{
    KvMemFile stream;
    if (!stream.OpenGrowable() || !image.Encode(&stream, format)) return false;
    const uint8_t* data = stream.Buffer();
    bytes.assign(data, data + stream.Size());
    return true;
}

// The PNG datastream inside a still MNG: the signature, then the chunks between MHDR and MEND.
std::vector<uint8_t> InnerDatastream(const std::vector<uint8_t>& mng)
{
    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    std::vector<uint8_t> png(kSignature, kSignature + 8);
    for (size_t at = 8; at + 12 <= mng.size();) {
        const size_t length = size_t{mng[at]} << 24 | size_t{mng[at + 1]} << 16 | size_t{mng[at + 2]} << 8 | mng[at + 3];
        if (length > mng.size() - at - 12) break;
        const std::string type(reinterpret_cast<const char*>(&mng[at + 4]), 4);
        if (type != "MHDR" && type != "MEND") png.insert(png.end(), mng.begin() + at, mng.begin() + at + 12 + length);
        at += 12 + length;
    }
    return png;
}

bool DecodeFrom(std::vector<uint8_t>& bytes, uint32_t format, uint32_t width)
{
    KvMemFile stream(bytes.data(), static_cast<int32_t>(bytes.size()));
    KvImage image;
    if (image.Decode(&stream, format) && image.Width() == width) return true;
    std::fprintf(stderr, "%s\n", image.LastError());
    return false;
}

}  // namespace

int main(int argc, char** argv)
{
    const double megapixels = argc > 1 ? std::atof(argv[1]) : 12.0;
    const uint32_t width = static_cast<uint32_t>(std::lround(std::sqrt(megapixels * 1e6 * 4 / 3)));
    const uint32_t height = width * 3 / 4;
    KvImage picture(width, height, 24, FORMAT_BMP);
    FillPicture(picture);

    std::vector<uint8_t> mng, png;
    if (!EncodeTo(picture, FORMAT_MNG, mng) || !EncodeTo(picture, FORMAT_PNG, png)) {
        std::fprintf(stderr, "mng_bench: encoding failed: %s\n", picture.LastError());
        return 1;
    }
    std::printf("%u x %u, MNG %zu bytes, PNG %zu bytes\n", width, height, mng.size(), png.size());

    // The MNG writer codes every row unfiltered; the same rows as a PNG file separate what
    // libmng and our glue cost from what that coding costs zlib.
    std::vector<uint8_t> inner = InnerDatastream(mng);

    double bestMng = 1e300, bestPng = 1e300, bestInner = 1e300;
    for (int run = 0; run < bench::Runs(); ++run) {
        double start = ThreadSeconds();
        if (!DecodeFrom(mng, FORMAT_MNG, width)) return std::fprintf(stderr, "MNG decode failed\n"), 1;
        bestMng = std::min(bestMng, ThreadSeconds() - start);
        start = ThreadSeconds();
        if (!DecodeFrom(png, FORMAT_PNG, width)) return std::fprintf(stderr, "PNG decode failed\n"), 1;
        bestPng = std::min(bestPng, ThreadSeconds() - start);
        start = ThreadSeconds();
        if (!DecodeFrom(inner, FORMAT_PNG, width)) return std::fprintf(stderr, "inner PNG decode failed\n"), 1;
        bestInner = std::min(bestInner, ThreadSeconds() - start);
    }
    const uint64_t pixels = uint64_t{width} * height;
    bench::Report("decode MNG (libmng)", bestMng, pixels, mng.size());
    bench::Report("decode PNG (libpng)", bestPng, pixels, png.size());
    bench::Report("decode its rows as PNG (libpng)", bestInner, pixels, inner.size());
    bench::ReportRatio("MNG decode / PNG decode", bestMng, bestPng);
    bench::ReportRatio("MNG decode / same rows as PNG", bestMng, bestInner);
    return 0;
}
