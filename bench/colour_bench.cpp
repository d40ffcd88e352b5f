// Cost of converting a picture to sRGB by its profile, as the batch does for targets that
// cannot hold the profile: a 12-MP 24-bit picture and its 16-bit twin with a wide-gamut RGB
// profile, against the copy of the picture the batch makes anyway, and against lcms2 without
// its precalculated transforms (what the step would cost without them).
//   colour_bench [MEGAPIXELS]   (default 12; KOLVEX_BENCH_RUNS=5 runs, best taken)
#include <lcms2.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "BenchSupport.h"
#include "batch/Colour.h"
#include "image/ImageFormat.h"
#include "image/KvImage.h"

namespace {

// Returns the profile as ICC bytes, since both the pictures' metadata and cmsOpenProfileFromMem
// take it in that form. One gamma 2.2 curve serves all three channels.
std::vector<uint8_t> WideProfile()
{
    const cmsCIExyY white = {0.3127, 0.3290, 1.0};
    const cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}};
    cmsToneCurve* curve = cmsBuildGamma(nullptr, 2.2);
    cmsToneCurve* curves[3] = {curve, curve, curve};
    cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
    cmsFreeToneCurve(curve);
    cmsUInt32Number size = 0;
    // With a null buffer the call only reports the size needed; the second call fills the vector
    // allocated to that size.
    cmsSaveProfileToMem(profile, nullptr, &size);
    std::vector<uint8_t> bytes(size);
    cmsSaveProfileToMem(profile, bytes.data(), &size);
    cmsCloseProfile(profile);
    return bytes;
}

}  // namespace

int main(int argc, char** argv)
{
    const double megapixels = argc > 1 ? std::atof(argv[1]) : 12.0;
    const uint32_t width = 4000;
    // The fraction is cut off: 12 gives 12e6 / 4000 = 3000 rows, while anything below 0.004 gives
    // none.
    const uint32_t height = static_cast<uint32_t>(megapixels * 1e6 / width);
    const int runs = bench::Runs();
    const std::vector<uint8_t> profile = WideProfile();

    KvImage picture(width, height, 24, FORMAT_PNG);
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t* row = picture.RowPointer(y);
        for (uint32_t x = 0; x < width; ++x) {
            // The casts keep the low byte, so the ramps wrap: x = 37 gives 259, stored as 3.
            row[3 * x] = static_cast<uint8_t>(x * 7);
            row[3 * x + 1] = static_cast<uint8_t>(y * 3);
            row[3 * x + 2] = static_cast<uint8_t>(x ^ y);
        }
    }
    picture.SetMetadataBlob(KvMetadata::kIcc, profile.data(), profile.size());
    KvImage deep(FORMAT_PNG);
    uint16_t* samples = deep.CreateDeep(width, height, 3, FORMAT_PNG);
    if (!samples) return 1;
    // Runs through the samples as one block, so it relies on rows without padding. The cast keeps
    // bits 16 to 31 of the product: i = 1 gives 40503, i = 2 gives 15470.
    for (size_t i = 0; i < size_t{width} * height * 3; ++i) samples[i] = static_cast<uint16_t>(i * 2654435761u >> 16);
    deep.SetMetadataBlob(KvMetadata::kIcc, profile.data(), profile.size());
    const uint64_t pixels = uint64_t{width} * height;

    const double copy = bench::BestSeconds("copy", runs, [&] {
        KvImage copied(picture);
        return copied.HasPixels();
    });
    bench::Report("copy of the 24-bit picture", copy, pixels, pixels * 3);
    // Each run converts a fresh copy, so no run starts from a picture already in sRGB. The copy is
    // therefore part of the measured time.
    const double eight = bench::BestSeconds("sRGB 8", runs, [&] {
        KvImage copied(picture);
        return ConvertToSrgb(copied);
    });
    bench::Report("copy + sRGB, 24-bit", eight, pixels, pixels * 3);
    const double sixteen = bench::BestSeconds("sRGB 16", runs, [&] {
        KvImage copied(deep);
        return ConvertToSrgb(copied);
    });
    bench::Report("copy + sRGB, 48-bit", sixteen, pixels, pixels * 6);

    cmsHPROFILE source = cmsOpenProfileFromMem(profile.data(), static_cast<cmsUInt32Number>(profile.size()));
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    // A single run, so unlike the figures above it has no best-of filtering. Building the
    // transform is timed, opening the two profiles is not.
    const double exact = bench::BestSeconds("unoptimised", 1, [&] {
        KvImage copied(picture);
        cmsHTRANSFORM transform =
            cmsCreateTransform(source, TYPE_BGR_8, srgb, TYPE_BGR_8, INTENT_PERCEPTUAL, cmsFLAGS_NOOPTIMIZE);
        // Converts in place, which works because input and output share one pixel layout; the last
        // argument counts pixels, not bytes.
        for (uint32_t y = 0; y < height; ++y) cmsDoTransform(transform, copied.RowPointer(y), copied.RowPointer(y), width);
        cmsDeleteTransform(transform);
        return true;
    });
    bench::Report("copy + sRGB without precalculation", exact, pixels, pixels * 3);
    cmsCloseProfile(srgb);
    cmsCloseProfile(source);
    // Both times in the first two ratios include the copy: 0.03 s over 0.01 s prints 3.0x, of
    // which the conversion itself is 2.
    std::printf("conversion over copy: 24-bit %.1fx, 48-bit %.1fx; unoptimised over ours %.1fx\n", eight / copy,
                sixteen / copy, exact / eight);
    return 0;
}
