// PNG: deflate-compressed, filtered raster in CRC-checked chunks, optionally Adam7-interlaced.
// libpng reads the bit stream; our chunk writer (PngWriter, compressing with libdeflate) writes
// it. This module decides how each PNG layout lands in a KvImage and back.
//
// Reads every colour type and depth: grey 1/2/4/8/16 (2-bit widened to a 4-bit image, 16-bit
// narrowed to the high byte), palette 1/2/4/8, grey + alpha and RGB(A) 8/16 (alpha into the
// alpha plane). tRNS becomes a transparent index, a transparent colour or palette alpha; pHYs
// the resolution; an interlaced file sets the PNG option word so it is written interlaced again.
// A caller that keeps deep samples gets 16-bit files as a deep picture (the tRNS key as an
// alpha channel). eXIf, iCCP and the XMP packet of iTXt are kept as the image's metadata.
// Writes palette 1/4/8, grey 8 (identity palette), RGB 8, grey + alpha 8 and RGBA 8 with PLTE,
// tRNS, bKGD, pHYs and the image's ICC profile (iCCP) when it is the written samples'
// colour space (with gAMA and cHRM when libpng knows it as sRGB), eXIf and the XMP packet
// as iTXt, and deep pictures as 16-bit grey, grey + alpha, RGB or RGBA (with sBIT when their
// maximum is a whole number of bits below 16). Gamma, other text and time chunks are not read.
#include "codecs/library/KvImagePNG.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <vector>

#include "codecs/common/ByteReader.h"
#include "codecs/common/CodecBoundary.h"
#include "codecs/common/IccProfile.h"
#include "codecs/common/MetadataBlocks.h"
#include "codecs/library/PngAdaptor.h"
#include "codecs/library/PngWriter.h"
#include "image/KvFile.h"

static_assert(sizeof(png_color) == 3, "PLTE entries are read as packed red, green, blue triples");

namespace {

// What an allocation failure outside libpng has always read as.
constexpr const char* kAllocationText = "std::bad_alloc";

// The 2-bit layout has no KvImage form, so a 2-bit row is widened in place to 4 bits: value v
// becomes index v. Working from the right end, no packed byte is overwritten before it is read.
void Widen2BitRow(uint8_t* row, uint32_t width)
{
    for (uint32_t x = width; x-- > 0;) {
        const uint8_t value = static_cast<uint8_t>((row[x / 4] >> (6 - 2 * (x % 4))) & 3);
        uint8_t& target = row[x / 2];
        target = (x % 2 == 0) ? static_cast<uint8_t>((target & 0x0F) | (value << 4))
                              : static_cast<uint8_t>((target & 0xF0) | value);
    }
    // The nibble after an odd last pixel lies beyond what libpng wrote: stale memory that
    // encoders would copy into their files.
    if (width % 2 != 0) row[width / 2] &= 0xF0;
}

uint8_t IndexInRow(const uint8_t* row, uint32_t x, uint32_t depth)
{
    switch (depth) {
    case 8: return row[x];
    case 4: return static_cast<uint8_t>((x % 2 == 0) ? row[x / 2] >> 4 : row[x / 2] & 0x0F);
    default: return static_cast<uint8_t>((row[x / 8] >> (7 - x % 8)) & 1);
    }
}

}  // namespace

// What a read works with: the image, the stream, libpng's two handles (owned by the caller's
// PngHandle) and the row buffer, which belongs to the caller's frame.
struct KvImagePNG::Session {
    KvImagePNG& image;
    KvFile* stream;
    png_structp png;
    png_infop info;
    std::unique_ptr<uint8_t[]>& rowBuffer;
};

KvImagePNG::KvImagePNG() : KvImage(FORMAT_PNG)
{
}

// --- reading ---

// Everything here runs below the recovery point, so it holds only trivially destructible
// locals; the row buffer belongs to Decode's frame.
struct KvImagePNG::Reader : Session {
    bool probed = false;

    png_uint_32 width = 0;
    png_uint_32 height = 0;
    int bitDepth = 0;
    int colorType = 0;
    size_t rowBytes = 0;
    // A 16-bit grey or RGB key, compared with whole samples before they are narrowed (two
    // samples with the same high byte are different colours); it becomes alpha 0.
    bool wideKey = false;
    uint16_t keySamples[3] = {};  // grey, or blue, green, red as the rows deliver them (red,
                                  // green, blue for a deep picture)
    // 16-bit samples kept as they are (the caller asked for deep samples).
    bool deep = false;

    static bool Run(void* context) { return static_cast<Reader*>(context)->Read(); }

    void FillHeader(CodecHeader& found) const
    {
        found.format = FORMAT_PNG;
        found.width = width;
        found.height = height;
        found.palette = colorType == PNG_COLOR_TYPE_PALETTE;
        found.samplesPerPixel = static_cast<uint16_t>(png_get_channels(png, info));
        found.bitsPerSample = static_cast<uint16_t>(bitDepth);
        found.alpha = (colorType & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(png, info, PNG_INFO_tRNS) != 0;
        if (png_get_valid(png, info, PNG_INFO_iCCP)) found.metadata |= kMetadataIcc;
        if (png_get_valid(png, info, PNG_INFO_eXIf)) found.metadata |= kMetadataExif;
        png_textp texts = nullptr;
        const int count = png_get_text(png, info, &texts, nullptr);
        for (int i = 0; i < count; ++i)
            if (std::strcmp(texts[i].key, "XML:com.adobe.xmp") == 0) found.metadata |= kMetadataXmp;
    }

    bool Cancelled()
    {
        image.SetLastError("Cancelled");
        return false;
    }

    bool Read()
    {
        png_set_read_fn(png, stream, PngStreamRead);
        png_read_info(png, info);
        png_get_IHDR(png, info, &width, &height, &bitDepth, &colorType, nullptr, nullptr, nullptr);

        if (image.headerOnly) {
            FillHeader(*image.headerOnly);
            probed = true;
            return false;
        }
        deep = image.info.keepDeepSamples && bitDepth == 16;
        if (deep) return ReadDeep();
        if (!CreateImage()) return false;
        ReadResolution();
        ReadPalette();
        ReadTransparency();
        const bool withAlpha = (colorType & PNG_COLOR_MASK_ALPHA) != 0;
        if ((withAlpha || wideKey) && !image.CreateAlpha()) png_error(png, "Insufficient memory for the alpha plane");
        if ((colorType & PNG_COLOR_MASK_COLOR) != 0) png_set_bgr(png);
        if (image.Interrupt() != 0) return Cancelled();

        const int passes = png_set_interlace_handling(png);
        png_read_update_info(png, info);
        rowBytes = png_get_rowbytes(png, info);
        image.SetOptionFor(passes > 1 ? 1 : 0, FORMAT_PNG);
        if (!ReadRows(passes)) return false;
        png_read_end(png, info);
        ReadMetadata();
        return true;
    }

    // eXIf, iCCP (libpng inflates it within its chunk allowance) and the XMP packet of iTXt,
    // wherever they stood in the file.
    void ReadMetadata()
    {
#ifdef PNG_eXIf_SUPPORTED
        png_uint_32 exifLength = 0;
        png_bytep exif = nullptr;
        if (png_get_eXIf_1(png, info, &exifLength, &exif) != 0 && exif != nullptr) {
            StoreExifBlock(image, {exif, exifLength});
        }
#endif
        png_charp profileName = nullptr;
        int compression = 0;
        png_bytep profile = nullptr;
        png_uint_32 profileLength = 0;
        if (png_get_iCCP(png, info, &profileName, &compression, &profile, &profileLength) != 0 && profile != nullptr) {
            image.SetMetadataBlob(KvMetadata::kIcc, profile, profileLength);
        }
        png_textp texts = nullptr;
        const int count = png_get_text(png, info, &texts, nullptr);
        for (int i = 0; i < count && texts != nullptr; ++i) {
            const png_text& text = texts[i];
            if (text.key == nullptr || text.text == nullptr || std::strcmp(text.key, "XML:com.adobe.xmp") != 0) continue;
            const bool international = text.compression == PNG_ITXT_COMPRESSION_NONE || text.compression == PNG_ITXT_COMPRESSION_zTXt;
            const size_t length = international ? text.itxt_length : text.text_length;
            StoreXmpPacket(image, {reinterpret_cast<const uint8_t*>(text.text), length});
        }
    }

    // 16-bit samples into a deep picture: grey, grey + alpha, RGB, RGBA, and a tRNS key as an
    // alpha channel (0 where the key matches), so that the 8-bit view is the 8-bit decode's
    // picture (high bytes, and the key's alpha plane).
    bool ReadDeep()
    {
        const uint32_t fileChannels = png_get_channels(png, info);
        ReadResolution();
        ReadTransparency();
        const uint32_t channels = fileChannels + (wideKey ? 1 : 0);
        if (channels < 1 || channels > 4) png_error(png, "unknown PNG color type");
        if (!image.CreateDeep(width, height, channels, FORMAT_PNG)) return false;
        if (wideKey && colorType != PNG_COLOR_TYPE_GRAY) std::swap(keySamples[0], keySamples[2]);
        if constexpr (std::endian::native == std::endian::little) png_set_swap(png);
        if (image.Interrupt() != 0) return false;

        const int passes = png_set_interlace_handling(png);
        png_read_update_info(png, info);
        rowBytes = png_get_rowbytes(png, info);
        image.SetOptionFor(passes > 1 ? 1 : 0, FORMAT_PNG);
        if (rowBytes != size_t{width} * fileChannels * 2) png_error(png, "PNG row larger than image row");
        if (wideKey) {
            rowBuffer.reset(new (std::nothrow) uint8_t[rowBytes + 8]());
            if (!rowBuffer) png_error(png, "Insufficient memory for the row buffer");
        }
        for (int pass = 0; pass < passes; ++pass) {
            for (png_uint_32 y = 0; y < height; ++y) {
                if (image.Interrupt() != 0) return false;
                uint16_t* target = image.DeepRow(y);
                if (!wideKey) {
                    // libpng merges the Adam7 passes into the row itself.
                    if (passes > 1 && pass == 0) std::memset(target, 0, rowBytes);
                    png_read_row(png, reinterpret_cast<png_bytep>(target), nullptr);
                } else {
                    ReadDeepKeyedRow(target, y, fileChannels, passes > 1 ? pass : -1);
                }
            }
        }
        png_read_end(png, info);
        ReadMetadata();
        return true;
    }

    void ReadDeepKeyedRow(uint16_t* target, uint32_t fileRow, uint32_t fileChannels, int pass)
    {
        auto* buffer = reinterpret_cast<uint16_t*>(rowBuffer.get());
        const uint32_t channels = fileChannels + 1;
        // From the second Adam7 pass on, libpng merges into what the row already holds.
        if (pass <= 0) std::memset(target, 0, size_t{width} * channels * 2);
        for (uint32_t x = 0; x < width; ++x)
            for (uint32_t c = 0; c < fileChannels; ++c) buffer[x * fileChannels + c] = target[x * channels + c];
        png_read_row(png, rowBuffer.get(), nullptr);
        const bool rowDelivered = pass < 0 || PNG_ROW_IN_INTERLACE_PASS(fileRow, pass);
        for (uint32_t x = 0; x < width; ++x) {
            bool match = true;
            for (uint32_t c = 0; c < fileChannels; ++c) {
                target[x * channels + c] = buffer[x * fileChannels + c];
                match = match && buffer[x * fileChannels + c] == keySamples[c];
            }
            if (rowDelivered && (pass < 0 || PNG_COL_IN_INTERLACE_PASS(x, pass)))
                target[x * channels + fileChannels] = match ? 0 : 65535;
        }
    }

    bool CreateImage()
    {
        uint32_t depth = 0;
        switch (colorType) {
        case PNG_COLOR_TYPE_GRAY: depth = std::min(bitDepth, 8); break;
        case PNG_COLOR_TYPE_PALETTE: depth = static_cast<uint32_t>(bitDepth); break;
        case PNG_COLOR_TYPE_GRAY_ALPHA: depth = 8; break;
        case PNG_COLOR_TYPE_RGB:
        case PNG_COLOR_TYPE_RGB_ALPHA: depth = 24; break;
        default: image.SetLastError("unknown PNG color type"); return false;
        }
        return image.Create(width, height, depth, FORMAT_PNG) != nullptr;
    }

    void ReadResolution()
    {
        png_uint_32 x = 0;
        png_uint_32 y = 0;
        int unit = PNG_RESOLUTION_UNKNOWN;
        png_get_pHYs(png, info, &x, &y, &unit);
        if (unit == PNG_RESOLUTION_METER) {
            image.SetResolutionX(static_cast<int32_t>(std::floor(x * 0.0254 + 0.5)));
            image.SetResolutionY(static_cast<int32_t>(std::floor(y * 0.0254 + 0.5)));
        } else if (unit == PNG_RESOLUTION_UNKNOWN) {
            // Unitless pHYs only gives an aspect ratio; without pHYs both are 0 and become 96.
            image.SetResolutionX(static_cast<int32_t>(x));
            image.SetResolutionY(static_cast<int32_t>(y));
        }
    }

    void ReadPalette()
    {
        png_colorp palette = nullptr;
        int count = 0;
        if (png_get_PLTE(png, info, &palette, &count) != 0 && count > 0) {
            image.SetPaletteRgb(&palette[0].red, static_cast<uint32_t>(count));
            image.SetImportantColors(static_cast<uint32_t>(count));
        } else if (bitDepth == 2) {
            // A 2-bit grey file lands in a 16-entry palette; only its four levels are used.
            for (uint8_t level = 0; level < 4; ++level) {
                const uint8_t grey = static_cast<uint8_t>(level * 85);
                image.SetPaletteEntry(level, grey, grey, grey, 0);
            }
        } else {
            image.MakeGreyRamp();
        }
    }

    void ReadTransparency()
    {
        png_bytep alphas = nullptr;
        int count = 0;
        png_color_16p key = nullptr;
        if (png_get_tRNS(png, info, &alphas, &count, &key) == 0) return;
        const bool palette = colorType == PNG_COLOR_TYPE_PALETTE;
        if (bitDepth == 16 && key != nullptr && !palette) {
            wideKey = true;
            if (colorType == PNG_COLOR_TYPE_GRAY) {
                keySamples[0] = key->gray;
            } else {
                keySamples[0] = key->blue;
                keySamples[1] = key->green;
                keySamples[2] = key->red;
            }
            return;
        }

        if (palette && count >= 1 && alphas != nullptr && (count > 1 || alphas[0] != 0)) {
            // A single tRNS entry that is not fully transparent is a real alpha value for
            // entry 0, not a transparency key; it goes the palette-alpha way.
            if (image.Palette() != nullptr) {
                const uint32_t colors = image.ColorCount();
                const uint32_t given = std::min(colors, static_cast<uint32_t>(count));
                for (uint32_t i = 0; i < colors; ++i) {
                    RGBQUAD entry = image.PaletteEntry(i);
                    entry.rgbReserved = i < given ? alphas[i] : 255;
                    image.SetPaletteEntry(i, entry);
                }
                image.info.paletteAlpha = true;
            }
        } else if (count == 1 && key != nullptr && palette) {
            image.SetTransparentIndex(key->index);
        } else if (count == 1 && key != nullptr) {
            uint32_t grey = key->gray;
            // Writers put out-of-range keys into low-depth files; libpng matches only the
            // sample's own bits, so the key is cut to them rather than clamped to index 0.
            if (bitDepth < 8) grey &= (1u << bitDepth) - 1;
            if (grey <= 255) image.SetTransparentIndex(static_cast<int32_t>(grey));
        }

        if (colorType == PNG_COLOR_TYPE_RGB && key != nullptr) {
            RGBQUAD color{};
            color.rgbRed = static_cast<uint8_t>(key->red);
            color.rgbGreen = static_cast<uint8_t>(key->green);
            color.rgbBlue = static_cast<uint8_t>(key->blue);
            image.SetTransparentColor(color);
            // A 24-bit image with index 0 uses its transparent colour.
            image.info.transparentIndex = 0;
        }
    }

    bool ReadRows(int passes)
    {
        const bool withAlpha = (colorType & PNG_COLOR_MASK_ALPHA) != 0;
        const bool wide = bitDepth == 16;
        // Rows of 8 bits or less without alpha have the image's own layout (2-bit rows are
        // widened after the last pass), so libpng writes them in place and merges the passes
        // of an interlaced file itself.
        const bool direct = !withAlpha && !wide;
        if (direct && rowBytes > image.RowStride()) png_error(png, "PNG row larger than image row");
        if (!direct) {
            // Room for a second copy of the whole samples when a wide key is compared.
            rowBuffer.reset(new (std::nothrow) uint8_t[2 * rowBytes + 8]());
            if (!rowBuffer) png_error(png, "Insufficient memory for the row buffer");
        }
        for (int pass = 0; pass < passes; ++pass) {
            const bool merge = pass > 0;
            const bool lastPass = pass == passes - 1;
            for (png_uint_32 y = 0; y < height; ++y) {
                if (image.Interrupt() != 0) return Cancelled();
                const uint32_t imageRow = height - 1 - y;
                uint8_t* target = image.RowPointer(imageRow);
                if (direct) {
                    // libpng merges each Adam7 pass into the row bit by bit and never writes
                    // the padding bits after the last pixel: cleared first, so no stale heap
                    // bits reach an output written from this row.
                    if (passes > 1 && pass == 0) std::memset(target, 0, image.RowStride());
                    png_read_row(png, target, nullptr);
                    if (bitDepth == 2 && lastPass) Widen2BitRow(target, width);
                } else if (withAlpha) {
                    ReadAlphaRow(target, imageRow, merge);
                } else {
                    ReadWideRow(target, merge);
                    if (wideKey) KeyToAlpha(y, imageRow, passes > 1 ? pass : -1);
                }
            }
        }
        return true;
    }

    // Grey + alpha or RGBA, 8 or 16 bits a sample: colour into the pixel row, alpha into the
    // plane. From the second Adam7 pass on, libpng writes only the new pass's pixels, so the
    // buffer is first rebuilt from what the image already holds.
    void ReadAlphaRow(uint8_t* target, uint32_t imageRow, bool merge)
    {
        uint8_t* buffer = rowBuffer.get();
        uint8_t* alphaRow = image.alpha + static_cast<size_t>(imageRow) * width;
        const size_t sample = static_cast<size_t>(bitDepth) / 8;
        const bool grey = colorType == PNG_COLOR_TYPE_GRAY_ALPHA;
        const size_t pixel = sample * (grey ? 2 : 4);
        if (merge) {
            for (size_t x = 0; x < width; ++x) {
                uint8_t* out = buffer + x * pixel;
                if (grey) {
                    out[0] = target[x];
                    out[sample] = alphaRow[x];
                } else {
                    out[0] = target[3 * x];
                    out[sample] = target[3 * x + 1];
                    out[2 * sample] = target[3 * x + 2];
                    out[3 * sample] = alphaRow[x];
                }
            }
        }
        png_read_row(png, buffer, nullptr);
        for (size_t x = 0; x < width; ++x) {
            const uint8_t* in = buffer + x * pixel;
            if (grey) {
                target[x] = in[0];
                alphaRow[x] = in[sample];
            } else {
                target[3 * x] = in[0];
                target[3 * x + 1] = in[sample];
                target[3 * x + 2] = in[2 * sample];
                alphaRow[x] = in[3 * sample];
            }
        }
    }

    // 16-bit grey or RGB: each sample keeps its most significant (first) byte. The whole
    // samples stay in the upper half of the buffer for KeyToAlpha.
    void ReadWideRow(uint8_t* target, bool merge)
    {
        uint8_t* buffer = rowBuffer.get();
        const size_t samples = static_cast<size_t>(width) * png_get_channels(png, info);
        // The narrowed samples only: the rest of the buffer still holds the wide row, which
        // must not reach the row's padding.
        const size_t copy = std::min<size_t>(samples, image.RowStride());
        if (merge) {
            memcpy(buffer, target, copy);
            for (size_t i = samples; i-- > 0;) buffer[2 * i] = buffer[i];
        }
        png_read_row(png, buffer, nullptr);
        if (wideKey) memcpy(buffer + rowBytes, buffer, rowBytes);
        for (size_t i = 0; i < samples; ++i) buffer[i] = buffer[2 * i];
        memcpy(target, buffer, copy);
    }

    // Alpha of the pixels the row just delivered: 0 where every 16-bit sample equals the key.
    // pass: the Adam7 pass, whose pixels alone were delivered; -1 for a file not interlaced.
    void KeyToAlpha(uint32_t fileRow, uint32_t imageRow, int pass)
    {
        if (pass >= 0 && !PNG_ROW_IN_INTERLACE_PASS(fileRow, pass)) return;
        const uint8_t* wide = rowBuffer.get() + rowBytes;
        uint8_t* alphaRow = image.alpha + static_cast<size_t>(imageRow) * width;
        const size_t channels = png_get_channels(png, info);
        for (uint32_t x = 0; x < width; ++x) {
            if (pass >= 0 && !PNG_COL_IN_INTERLACE_PASS(x, pass)) continue;
            const uint8_t* pixel = wide + 2 * channels * x;
            bool match = true;
            for (size_t c = 0; c < channels && match; ++c) match = LoadBE16(pixel + 2 * c) == keySamples[c];
            alphaRow[x] = match ? 0 : 255;
        }
    }
};

bool KvImagePNG::HasSignature(const uint8_t* head, uint32_t size)
{
    return size >= 8 && png_sig_cmp(head, 0, 8) == 0;
}

bool KvImagePNG::ReadHeader(KvFile* stream, CodecHeader& found)
{
    return headerOnly.Run(found, [&] { return Decode(stream); });
}

bool KvImagePNG::Decode(KvFile* stream)
{
    return RunCodecStep(*this, kAllocationText, [&] {
        PngMessages messages{info.lastError, ""};
        PngHandle handle(PngHandle::Direction::Read, &messages);
        if (handle.Png() == nullptr) return "Failed to create PNG structure";
        if (handle.Info() == nullptr) return "Failed to initialize PNG info structure";
        std::unique_ptr<uint8_t[]> rowBuffer;
        Reader reader{{*this, stream, handle.Png(), handle.Info(), rowBuffer}};
        const GuardedOutcome outcome = PngRunGuarded(handle.Png(), &Reader::Run, &reader);
        if (outcome == GuardedOutcome::Stopped && reader.probed) return static_cast<const char*>(nullptr);
        // An empty text keeps the library's message, or the one a step left.
        if (outcome != GuardedOutcome::Finished) return "";
        // libpng dropped or skipped data it could not use: the picture stands, marked.
        if (messages.damage[0] != '\0') NoteDamage(messages.damage);
        return static_cast<const char*>(nullptr);
    });
}

// --- writing ---

namespace {

void AppendBE16(std::vector<uint8_t>& out, uint32_t value)
{
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

void AppendBE32(std::vector<uint8_t>& out, uint32_t value)
{
    AppendBE16(out, value >> 16);
    AppendBE16(out, value & 0xFFFF);
}

// What libpng makes of a profile for the written colour type: it refuses one whose header or
// tag table is broken or whose colour space is not the samples', and a profile it knows as
// sRGB also gets gAMA and cHRM for readers without colour management. Our files keep to its
// judgement, so it is asked without writing anything.
struct ProfileVerdict {
    std::span<const uint8_t> profile;
    int colourType = 0;
    int bitDepth = 8;
    bool accepted = false;
    bool gamma = false;
    png_fixed_point gammaValue = 0;
    bool chromaticities = false;
    png_fixed_point points[8] = {};
    png_structp png = nullptr;
    png_infop info = nullptr;

    static bool Run(void* context) { return static_cast<ProfileVerdict*>(context)->Judge(); }

    bool Judge()
    {
        png_set_IHDR(png, info, 1, 1, bitDepth, colourType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE,
                     PNG_FILTER_TYPE_BASE);
        // A refusal is a warning that costs the profile, not the picture.
        png_set_benign_errors(png, 1);
        png_set_iCCP(png, info, "ICC profile", PNG_COMPRESSION_TYPE_BASE, profile.data(),
                     static_cast<png_uint_32>(profile.size()));
        accepted = png_get_valid(png, info, PNG_INFO_iCCP) != 0;
        if (!accepted) return true;
        gamma = png_get_gAMA_fixed(png, info, &gammaValue) != 0;
        chromaticities = png_get_cHRM_fixed(png, info, &points[0], &points[1], &points[2], &points[3], &points[4],
                                            &points[5], &points[6], &points[7]) != 0;
        return true;
    }
};

ProfileVerdict JudgeProfile(std::span<const uint8_t> profile, int colourType, int bitDepth)
{
    ProfileVerdict verdict;
    verdict.profile = profile;
    verdict.colourType = colourType;
    verdict.bitDepth = bitDepth;
    if (profile.empty() || profile.size() > 0x7FFFFFFF) return verdict;
    char libraryText[256] = "";
    PngMessages messages{libraryText, ""};
    PngHandle handle(PngHandle::Direction::Write, &messages);
    if (handle.Png() == nullptr || handle.Info() == nullptr) return verdict;
    verdict.png = handle.Png();
    verdict.info = handle.Info();
    if (PngRunGuarded(handle.Png(), &ProfileVerdict::Run, &verdict) != GuardedOutcome::Finished)
        verdict.accepted = false;
    verdict.png = nullptr;
    verdict.info = nullptr;
    return verdict;
}

}  // namespace

// Plans the file from the image (colour type, depth, palette, transparency), then writes its
// chunks in the order they have always had: IHDR, gAMA, iCCP, sBIT, cHRM, PLTE, tRNS, bKGD,
// eXIf, pHYs, iTXt, IDAT, IEND.
struct KvImagePNG::Writer {
    Writer(KvImagePNG& image, KvFile* stream) : image(image), stream(stream) {}

    KvImagePNG& image;
    KvFile* stream;

    PngHeader header;
    int channels = 3;
    int32_t transparent = -1;
    RGBQUAD transparentColor{};
    // The file's index for each of the image's: the transparent entry and entry 0 trade
    // places in the file, never in the caller's image.
    uint8_t fileIndex[256] = {};
    // The same exchange applied to whole packed bytes of the image's rows.
    uint8_t packedIndex[256] = {};
    bool remapped = false;
    // Chunk bodies, empty when the chunk is not written.
    std::vector<uint8_t> significantBits;
    std::vector<uint8_t> palette;
    std::vector<uint8_t> transparency;
    std::vector<uint8_t> background;

    bool Write()
    {
        for (uint32_t i = 0; i < 256; ++i) fileIndex[i] = static_cast<uint8_t>(i);
        if (image.IsDeep()) {
            PlanDeep();
        } else {
            ChooseLayout();
            PlanBackground();
            PlanPalette();
        }
        PngWriter file(stream);
        file.Signature();
        file.Header(header);
        WriteColourChunks(file);
        if (!palette.empty()) file.Chunk("PLTE", palette);
        if (!transparency.empty()) file.Chunk("tRNS", transparency);
        if (!background.empty()) file.Chunk("bKGD", background);
        WriteMetadataChunks(file);
        if (image.IsDeep()) {
            WriteDeepRows(file);
        } else {
            WriteRows(file);
        }
        file.End();
        return file.Ok();
    }

    // gAMA, iCCP, sBIT and cHRM, in libpng's order. iCCP comes under a plain keyword: the
    // profile's own description may be any text, which a chunk name (Latin-1, at most 79
    // characters, no leading or doubled spaces) cannot be.
    void WriteColourChunks(PngWriter& file)
    {
        const std::span<const uint8_t> profile = ProfileToWrite(image, (header.colourType & PNG_COLOR_MASK_COLOR) == 0);
        const ProfileVerdict verdict = JudgeProfile(profile, header.colourType, header.bitDepth);
        if (verdict.accepted && verdict.gamma) {
            std::vector<uint8_t> gamma;
            AppendBE32(gamma, static_cast<uint32_t>(verdict.gammaValue));
            file.Chunk("gAMA", gamma);
        }
        if (verdict.accepted) file.Profile(profile);
        if (!significantBits.empty()) file.Chunk("sBIT", significantBits);
        if (verdict.accepted && verdict.chromaticities) {
            std::vector<uint8_t> points;
            for (const png_fixed_point point : verdict.points) AppendBE32(points, static_cast<uint32_t>(point));
            file.Chunk("cHRM", points);
        }
    }

    // eXIf, pHYs and the XMP packet as the uncompressed iTXt its readers look for.
    void WriteMetadataChunks(PngWriter& file)
    {
        const KvMetadata& metadata = image.Metadata();
        const std::vector<uint8_t>& exif = metadata.Exif();
        if (!exif.empty() && exif.size() <= 0x7FFFFFFF) file.Chunk("eXIf", exif);
        std::vector<uint8_t> resolution;
        AppendBE32(resolution, static_cast<uint32_t>(image.header.biXPelsPerMeter));
        AppendBE32(resolution, static_cast<uint32_t>(image.header.biYPelsPerMeter));
        resolution.push_back(PNG_RESOLUTION_METER);
        file.Chunk("pHYs", resolution);
        const std::vector<uint8_t>& xmp = metadata.Xmp();
        if (!xmp.empty()) {
            // The packet is text: it ends at a NUL, as it always has in our files.
            const auto end = std::find(xmp.begin(), xmp.end(), uint8_t{0});
            file.InternationalText("XML:com.adobe.xmp", {xmp.data(), static_cast<size_t>(end - xmp.begin())});
        }
    }

    // A deep picture: 16-bit samples in the channels it holds. A sample always spans the full
    // 16-bit range in PNG, so a smaller maximum (a PNM maxval, a JPEG 2000 precision) is
    // stretched to it, and sBIT records a precision of whole bits for readers that undo it.
    void PlanDeep()
    {
        static constexpr uint8_t kColourTypes[5] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA,
                                                    PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_RGB_ALPHA};
        const uint32_t deepChannels = std::min<uint32_t>(image.DeepChannels(), 4);
        const uint32_t maximum = image.DeepMaximum();
        header = {image.Width(), image.Height(), 16, kColourTypes[deepChannels], image.OptionFor(FORMAT_PNG) == 1};
        channels = static_cast<int>(std::max<uint32_t>(deepChannels, 1));
        if (maximum != 0 && maximum != 65535 && ((maximum + 1) & maximum) == 0) {
            const auto bits = static_cast<uint8_t>(std::bit_width(maximum));
            const size_t entries = (header.colourType & PNG_COLOR_MASK_COLOR ? 3 : 1) +
                                   (header.colourType & PNG_COLOR_MASK_ALPHA ? 1 : 0);
            significantBits.assign(entries, bits);
        }
    }

    void WriteDeepRows(PngWriter& file)
    {
        const size_t samples = static_cast<size_t>(image.Width()) * static_cast<uint32_t>(channels);
        const uint32_t maximum = image.DeepMaximum();
        file.ImageData(header, [&](uint32_t row, uint8_t* out) {
            const uint16_t* in = image.DeepRow(row);
            for (size_t i = 0; i < samples; ++i) {
                uint32_t value = in[i];
                if (maximum != 65535)
                    value = maximum == 0 ? 0 : (std::min(value, maximum) * 65535ull + maximum / 2) / maximum;
                out[2 * i] = static_cast<uint8_t>(value >> 8);
                out[2 * i + 1] = static_cast<uint8_t>(value);
            }
        });
    }

    void ChooseLayout()
    {
        const uint32_t depth = image.BitDepth();
        channels = depth > 8 ? 3 : 1;
        int bitDepth = static_cast<int>(depth) / channels;
        // Only at 8 bits does the identity ramp mean what PNG grey means: a 1 or 4-bit grey
        // sample is scaled to the full range, which would turn index 1 of (1, 1, 1) white.
        const bool grey = image.IsGreyRamp() && depth == 8;
        int colourType = image.ColorCount() != 0 ? (grey ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_PALETTE)
                                                 : PNG_COLOR_TYPE_RGB;
        if (image.HasAlpha()) {
            // PNG has no palette-plus-alpha-channel type: a colour palette with an alpha
            // plane is written as RGBA.
            colourType = colourType == PNG_COLOR_TYPE_GRAY ? PNG_COLOR_TYPE_GRAY_ALPHA : PNG_COLOR_TYPE_RGB_ALPHA;
            channels = colourType == PNG_COLOR_TYPE_GRAY_ALPHA ? 2 : 4;
            bitDepth = 8;
        }
        header = {image.Width(), image.Height(), static_cast<uint8_t>(bitDepth), static_cast<uint8_t>(colourType),
                  image.OptionFor(FORMAT_PNG) == 1};
        transparent = image.TransparentIndex();
        transparentColor = image.TransparentColor();
    }

    // bKGD: palette entry 0, grey 0, or the transparent colour (white without one).
    void PlanBackground()
    {
        if (header.colourType == PNG_COLOR_TYPE_PALETTE) {
            background = {0};
        } else if ((header.colourType & PNG_COLOR_MASK_COLOR) == 0) {
            background = {0, 0};
        } else {
            const bool keyed = transparent >= 0;
            AppendBE16(background, keyed ? transparentColor.rgbRed : 255);
            AppendBE16(background, keyed ? transparentColor.rgbGreen : 255);
            AppendBE16(background, keyed ? transparentColor.rgbBlue : 255);
        }
    }

    // PLTE and tRNS.
    void PlanPalette()
    {
        uint8_t alphas[256] = {};
        int keyEntries = 0;
        if (transparent >= 0) {
            keyEntries = 1;
            // A one-entry tRNS can only describe entry 0, so the transparent entry moves there.
            if (header.colourType == PNG_COLOR_TYPE_PALETTE && transparent > 0 &&
                static_cast<uint32_t>(transparent) < image.ColorCount()) {
                BuildExchange(static_cast<uint8_t>(transparent), image.BitDepth());
            }
        }
        uint32_t count = 0;
        if (image.Palette() != nullptr) {
            count = image.ImportantColors() != 0 ? image.ImportantColors() : image.ColorCount();
            count = std::min({count, image.ColorCount(), 256u});
            if (image.info.paletteAlpha) {
                for (uint32_t i = 0; i < count; ++i) alphas[i] = image.PaletteEntry(fileIndex[i]).rgbReserved;
                keyEntries = static_cast<int>(count);
            }
            if (header.colourType == PNG_COLOR_TYPE_PALETTE) {
                palette.resize(size_t{count} * 3);
                for (uint32_t i = 0; i < count; ++i)
                    image.PaletteEntryRgb(fileIndex[i], &palette[3 * i], &palette[3 * i + 1], &palette[3 * i + 2]);
            }
        }
        if (keyEntries == 0 || (header.colourType & PNG_COLOR_MASK_ALPHA) != 0) return;
        switch (header.colourType) {
        case PNG_COLOR_TYPE_PALETTE:
            // More alphas than entries is no tRNS a reader accepts.
            if (static_cast<uint32_t>(keyEntries) <= count) transparency.assign(alphas, alphas + keyEntries);
            break;
        case PNG_COLOR_TYPE_GRAY: {
            // The key is the transparent index (0 when only palette alpha asked for tRNS); one
            // beyond the samples' range describes no grey.
            const uint32_t grey = transparent >= 0 ? static_cast<uint16_t>(transparent) : 0;
            if (grey < (1u << header.bitDepth)) AppendBE16(transparency, grey);
            break;
        }
        default:
            AppendBE16(transparency, transparent >= 0 ? transparentColor.rgbRed : 0);
            AppendBE16(transparency, transparent >= 0 ? transparentColor.rgbGreen : 0);
            AppendBE16(transparency, transparent >= 0 ? transparentColor.rgbBlue : 0);
            break;
        }
    }

    void WriteRows(PngWriter& file)
    {
        const uint32_t width = image.Width();
        const uint32_t height = image.Height();
        const uint32_t depth = image.BitDepth();
        const bool withAlpha = (header.colourType & PNG_COLOR_MASK_ALPHA) != 0;
        const bool grey = header.colourType == PNG_COLOR_TYPE_GRAY_ALPHA;
        // With an alpha channel a tRNS key cannot be written, so the key colour becomes alpha
        // 0 in the written rows. A pixel's colour has reserved 0, so a key with another
        // reserved byte matches nothing.
        const bool keyToAlpha = withAlpha && depth == 24 && transparent >= 0 && transparentColor.rgbReserved == 0;
        const RGBQUAD* key = keyToAlpha ? &transparentColor : nullptr;
        const size_t packedBytes = (static_cast<size_t>(width) * depth + 7) / 8;
        file.ImageData(header, [&](uint32_t row, uint8_t* out) {
            const uint32_t imageRow = height - 1 - row;
            const uint8_t* pixels = image.RowPointer(imageRow);
            if (withAlpha) {
                FillAlphaRow(imageRow, grey, key, out);
            } else if (remapped) {
                RemapRow(pixels, packedBytes, depth, out);
            } else if (header.colourType == PNG_COLOR_TYPE_RGB) {
                // The image stores blue, green, red.
                for (uint32_t x = 0; x < width; ++x, pixels += 3, out += 3) {
                    out[0] = pixels[2];
                    out[1] = pixels[1];
                    out[2] = pixels[0];
                }
            } else {
                // Rows of 8 bits or less are the file's layout already.
                std::memcpy(out, pixels, packedBytes);
            }
        });
    }

    // Entry 0 and the transparent entry trade places in the file's palette and rows.
    void BuildExchange(uint8_t transparentEntry, uint32_t depth)
    {
        fileIndex[0] = transparentEntry;
        fileIndex[transparentEntry] = 0;
        for (uint32_t byte = 0; byte < 256; ++byte) {
            uint32_t mapped = 0;
            for (uint32_t shift = 0; shift < 8; shift += depth) {
                const uint32_t mask = (1u << depth) - 1;
                mapped |= uint32_t{fileIndex[(byte >> shift) & mask]} << shift;
            }
            packedIndex[byte] = static_cast<uint8_t>(mapped);
        }
        remapped = true;
    }

    // Bits past the last pixel of a packed row are written as the image holds them.
    void RemapRow(const uint8_t* row, size_t bytes, uint32_t depth, uint8_t* out) const
    {
        for (size_t i = 0; i < bytes; ++i) out[i] = packedIndex[row[i]];
        const uint32_t usedBits = static_cast<uint32_t>((uint64_t{image.Width()} * depth) % 8);
        if (usedBits != 0 && bytes > 0) {
            const auto keep = static_cast<uint8_t>(0xFF << (8 - usedBits));
            out[bytes - 1] = static_cast<uint8_t>((out[bytes - 1] & keep) | (row[bytes - 1] & ~keep));
        }
    }

    // key: the transparent colour that becomes alpha 0, or null.
    void FillAlphaRow(uint32_t imageRow, bool grey, const RGBQUAD* key, uint8_t* out) const
    {
        const uint8_t* row = image.RowPointer(imageRow);
        const uint8_t* alphaRow = image.alpha + static_cast<size_t>(imageRow) * image.Width();
        const uint32_t width = image.Width();
        const uint32_t depth = image.BitDepth();
        if (depth == 24) {
            for (uint32_t x = 0; x < width; ++x, out += 4) {
                const uint8_t* pixel = row + 3 * static_cast<size_t>(x);
                out[0] = pixel[2];
                out[1] = pixel[1];
                out[2] = pixel[0];
                out[3] = alphaRow[x];
                if (key && pixel[0] == key->rgbBlue && pixel[1] == key->rgbGreen && pixel[2] == key->rgbRed) out[3] = 0;
            }
            return;
        }
        const RGBQUAD* entries = image.Palette();
        for (uint32_t x = 0; x < width; ++x) {
            const RGBQUAD& entry = entries[IndexInRow(row, x, depth)];
            if (grey) {
                // On the identity ramp an entry's blue byte is its grey level.
                out[0] = entry.rgbBlue;
                out[1] = alphaRow[x];
                out += 2;
            } else {
                out[0] = entry.rgbRed;
                out[1] = entry.rgbGreen;
                out[2] = entry.rgbBlue;
                out[3] = alphaRow[x];
                out += 4;
            }
        }
    }
};

bool KvImagePNG::Encode(KvFile* stream)
{
    if (EncodeBlocked(stream, kAccepts.deepSamples)) return false;
    return RunCodecStep(*this, kAllocationText, [&] {
        // Every write failure reads the same to the caller.
        Writer writer{*this, stream};
        return writer.Write() ? nullptr : "Error saving PNG file";
    });
}
