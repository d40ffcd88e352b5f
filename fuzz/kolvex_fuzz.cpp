// libFuzzer harness over the decode dispatch. Each input goes through the content-sniffing
// fallback (format 0) and then through every format id on its own, each time from a fresh
// copy of the bytes so no attempt sees another's leftovers. Whatever decodes is encoded to
// every format into a memory stream, which reaches the encoders with hostile shapes
// (odd sizes, palettes, alpha) that no fixture thinks of. The metadata readers of the ISO-media,
// RIFF and JPEG XL containers see every input too. Built with KOLVEX_FUZZ_FORMATS (a
// comma-separated list of ids) it tries the sniffing dispatch and those ids only. Whatever
// decodes is also decoded keeping deep samples.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "codecs/common/EmbeddedMetadata.h"
#include "codecs/library/KvImageAVIF.h"
#include "codecs/library/KvImageHEIF.h"
#include "codecs/library/KvImageJXL.h"
#include "codecs/library/KvImageWEBP.h"
#include "image/ImageFormat.h"
#include "image/KvFile.h"
#include "image/KvImage.h"

namespace {

#ifdef KOLVEX_FUZZ_FORMATS
constexpr uint32_t kFormatsTried[] = {0, KOLVEX_FUZZ_FORMATS};
#else
constexpr auto kFormatsTried = [] {
    std::array<uint32_t, kFormatSlots + 1> all{};
    for (uint32_t format = 0; format <= kFormatSlots; ++format) all[format] = format;
    return all;
}();
#endif

// Encoding a large image to every format makes each input slow without finding more.
constexpr uint64_t kMaxEncodePixels = 1u << 20;
constexpr uint64_t kMaxDecodePixels = 1u << 24;
// AVIF, HEIC, JPEG XL and WebP spend their time in the libraries' own encoders: at a megapixel
// the four take over a second under the sanitizers, and the fallback makes one of a few bytes
// (a WBMP whose missing rows read black), so one input would cost more than a user's whole
// conversion, to every format at once. Our side of them (shape checks, gathering the samples)
// sees the same shapes at a quarter of that.
constexpr uint64_t kMaxLibraryEncodePixels = 1u << 18;

bool EncodedByLibrary(uint32_t format)
{
    return format == FORMAT_AVIF || format == FORMAT_HEIC || format == FORMAT_JXL || format == FORMAT_WEBP;
}

void EncodeToEveryFormat(KvImage& image)
{
    const uint64_t pixels = uint64_t{image.Width()} * image.Height();
    if (!image.HasPixels() || pixels > kMaxEncodePixels) {
        return;
    }
    for (uint32_t format = 1; format <= kFormatSlots; ++format) {
        if (pixels > kMaxLibraryEncodePixels && EncodedByLibrary(format)) {
            continue;
        }
        KvMemFile output;
        if (!output.OpenGrowable()) {
            return;
        }
        image.Encode(&output, format);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > INT32_MAX) {
        return 0;
    }
    // A buffer of exactly the input's size, so the sanitizer sees any read past its end.
    const size_t allocated = size ? size : 1;
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[allocated]);

    // A format is re-encoded once per input, however many decode attempts produce it.
    uint32_t encodedFormats = 0;
    for (const uint32_t format : kFormatsTried) {
        if (size) {
            std::memcpy(bytes.get(), data, size);
        }
        KvMemFile input(bytes.get(), static_cast<int32_t>(size));
        // A few bytes can claim a picture near the memory cap, and clearing that takes seconds
        // without reaching any new code; probe the size first and skip such claims.
        KvImage probe;
        probe.SetInterrupt(-1);
        if (probe.Decode(&input, format) && uint64_t{probe.Width()} * probe.Height() > kMaxDecodePixels) {
            continue;
        }
        if (size) {
            std::memcpy(bytes.get(), data, size);
        }
        input.Seek(0, 0);
        KvImage image;
        if (!image.Decode(&input, format)) {
            continue;
        }
        // What decoded is decoded again keeping samples wider than 8 bits, and such a
        // picture's 8-bit view and flips are made: the deep paths read the same hostile rows.
        if (size) {
            std::memcpy(bytes.get(), data, size);
        }
        input.Seek(0, 0);
        KvImage deep;
        deep.Info().keepDeepSamples = true;
        if (deep.Decode(&input, format) && deep.IsDeep()) {
            KvImage view;
            deep.EightBitView(view);
            deep.FlipVertical();
            deep.MirrorHorizontal();
        }
        const uint32_t bit = 1u << (image.Format() < 32 ? image.Format() : 0);
        if (encodedFormats & bit) {
            continue;
        }
        encodedFormats |= bit;
        EncodeToEveryFormat(image);
        // A JPEG that decodes, and is not too large to re-encode, is recompressed as the batch
        // would do it for a JPEG XL target.
        if (image.Format() == FORMAT_JPG && uint64_t{image.Width()} * image.Height() <= kMaxEncodePixels) {
            std::memcpy(bytes.get(), data, size);
            std::vector<uint8_t> jxl;
            KvImageJXL::RecompressJpeg(std::span<const uint8_t>(bytes.get(), size), jxl);
        }
    }
    // The metadata readers parse the same containers on a road of their own.
    if (size) {
        std::memcpy(bytes.get(), data, size);
        EmbeddedMetadata metadata;
        KvImageWEBP::ReadMetadata(bytes.get(), size, metadata);
        KvImageAVIF::ReadMetadata(bytes.get(), size, metadata);
        KvImageHEIF::ReadMetadata(bytes.get(), size, metadata);
        KvImageJXL::ReadMetadata(bytes.get(), size, metadata);
        // And the way from JPEG XL back to the JPEG it holds, which skips the pixels.
        std::vector<uint8_t> jpeg;
        KvImageJXL::ReconstructJpeg(std::span<const uint8_t>(bytes.get(), size), jpeg);
    }
    return 0;
}
