// What the tests of the WebP, AVIF, HEIF and JPEG XL codecs share: small pictures built in the
// test, a peak signal-to-noise figure, decoding through the reference tools, and the sweeps
// over a corpus folder (references, cut and flipped files).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <cstdint>
#include <string>
#include <vector>

#include "image/ImageFormat.h"
#include "image/KvFile.h"
#include "image/KvImage.h"
#include "codecs/common/EmbeddedMetadata.h"
#include "support/TestSupport.h"

namespace modern {

enum class Shape { Rgb, Rgba, Grey, GreyAlpha };

// An ISO-media file of ours with the item's ispe property claiming sides beyond the picture cap.
inline std::vector<uint8_t> WithHugeIspe(std::vector<uint8_t> bytes, uint32_t side)
{
    for (size_t at = 0; at + 16 <= bytes.size(); ++at) {
        if (bytes[at] != 'i' || bytes[at + 1] != 's' || bytes[at + 2] != 'p' || bytes[at + 3] != 'e') continue;
        for (int field = 0; field < 2; ++field)
            for (int b = 0; b < 4; ++b) bytes[at + 8 + 4 * field + b] = static_cast<uint8_t>(side >> (24 - 8 * b));
    }
    return bytes;
}

// A picture with smooth gradients, edges and a little texture: what a photograph asks of a
// lossy coder, at a size that encodes quickly.
inline KvImage MakePicture(Shape shape, uint32_t width = 96, uint32_t height = 64)
{
    const bool grey = shape == Shape::Grey || shape == Shape::GreyAlpha;
    KvImage image(width, height, grey ? 8 : 24, FORMAT_BMP);
    if (grey) {
        for (uint32_t i = 0; i < 256; ++i)
            image.SetPaletteEntry(i, static_cast<uint8_t>(i), static_cast<uint8_t>(i), static_cast<uint8_t>(i));
    }
    if (shape == Shape::Rgba || shape == Shape::GreyAlpha) image.CreateAlpha();
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t* row = image.RowPointer(height - 1 - y);
        for (uint32_t x = 0; x < width; ++x) {
            const double fx = x / double(width), fy = y / double(height);
            const double texture = 6 * std::sin(x * 0.9) * std::cos(y * 0.7);
            const double r = 40 + 170 * fx + texture, g = 60 + 120 * fy + 30 * std::sin(fx * 6), b = 200 - 150 * fx * fy;
            const auto clamp = [](double v) { return static_cast<uint8_t>(std::lround(std::fmin(255, std::fmax(0, v)))); };
            if (grey) {
                row[x] = clamp((r + g + b) / 3);
            } else {
                row[3 * x] = clamp(b);
                row[3 * x + 1] = clamp(g);
                row[3 * x + 2] = clamp(r);
            }
            if (image.HasAlpha()) image.PutAlpha(static_cast<int32_t>(x), static_cast<int32_t>(height - 1 - y),
                                                 static_cast<uint8_t>(x < width / 4 ? 0 : (x * 255) / width | 1));
        }
    }
    return image;
}

// Peak signal-to-noise ratio of the colour channels, in dB.
inline double Psnr(const kvtest::Rgba& a, const kvtest::Rgba& b)
{
    if (a.width != b.width || a.height != b.height) return 0;
    double sum = 0;
    size_t count = 0;
    for (size_t i = 0; i < a.pixels.size(); i += 4)
        for (int c = 0; c < 3; ++c, ++count) {
            const double d = double(a.pixels[i + c]) - double(b.pixels[i + c]);
            sum += d * d;
        }
    if (sum == 0) return 99;
    return 10 * std::log10(255.0 * 255.0 / (sum / count));
}

inline bool EncodeWith(KvImage& image, uint32_t format, bool lossless, std::vector<uint8_t>& bytes)
{
    image.SetOptionFor(lossless ? kLosslessOption : 0, format);
    return kvtest::EncodeToMemory(image, format, bytes);
}

// Decodes bytes written to a file named name with a reference tool whose command line is
// command with IN and OUT (a PNG) filled in.
inline bool DecodeWithTool(const std::vector<uint8_t>& bytes, const std::string& name, const std::string& command,
                           kvtest::Rgba& out)
{
    kvtest::TempDir dir;
    const std::string in = dir.File(name), png = dir.File("out.png");
    if (!kvtest::WriteFile(in, bytes)) return false;
    std::string line = command;
    line.replace(line.find("IN"), 2, kvtest::Quote(in));
    line.replace(line.find("OUT"), 3, kvtest::Quote(png));
    if (kvtest::Run(line + " >/dev/null 2>&1") != 0) return false;
    return kvtest::ReadPngRgba(png, out);
}

// Pixels differing by more than tolerance: alpha everywhere, colour where both alphas are
// above the tolerance. Deep alpha is rounded to 8 bits where the references take the high
// byte, so a nearly transparent pixel may be 1 here and 0 there; its colour means nothing.
inline size_t CountDifferences(const kvtest::Rgba& actual, const kvtest::Rgba& expected, int tolerance)
{
    if (actual.width != expected.width || actual.height != expected.height) return SIZE_MAX;
    size_t count = 0;
    for (size_t i = 0; i + 3 < actual.pixels.size(); i += 4) {
        const uint8_t* a = &actual.pixels[i];
        const uint8_t* e = &expected.pixels[i];
        int worst = std::abs(int(a[3]) - int(e[3]));
        if (a[3] > tolerance && e[3] > tolerance)
            for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(int(a[c]) - int(e[c])));
        if (worst > tolerance) ++count;
    }
    return count;
}

// Every file of the folder with a reference decodes by content like the reference, within
// tolerance (a wider one for files that another codec of the family decodes, with a chroma
// upsampling other than the reference's), and the probe alone gives its size.
inline void ExpectCorpusLikeReferences(const std::string& folder, uint32_t format, int tolerance, int crossTolerance)
{
    const std::string dir = kvtest::CorpusDir();
    if (dir.empty()) GTEST_SKIP() << "corpus absent";
    size_t compared = 0, matched = 0;
    for (const std::string& name : kvtest::CorpusFiles(folder)) {
        const std::string path = dir + "/" + folder + "/" + name;
        kvtest::Rgba reference;
        if (!kvtest::ReadPngRgba(path + ".ref.png", reference)) continue;
        SCOPED_TRACE(name);
        ++compared;
        KvImage image;
        if (!image.Load(path.c_str(), FORMAT_UNKNOWN)) {
            ADD_FAILURE() << "not read: " << image.LastError();
            continue;
        }
        EXPECT_FALSE(image.IsPartial()) << image.Damage();
        // The header step alone gives the size the pixels come in, transformations included.
        KvImage probe;
        probe.SetInterrupt(-1);
        KvIOFile file;
        ASSERT_TRUE(file.Open(path.c_str(), "rb"));
        if (probe.Decode(&file, image.Format())) {
            EXPECT_EQ(probe.Width(), image.Width());
            EXPECT_EQ(probe.Height(), image.Height());
        } else {
            ADD_FAILURE() << "probe failed: " << probe.LastError();
        }
        const int allowed = image.Format() == format ? tolerance : crossTolerance;
        const size_t differing = CountDifferences(kvtest::ToRgba(image), reference, allowed);
        EXPECT_EQ(differing, 0u) << (differing == SIZE_MAX ? "size differs" : "pixels differ");
        if (differing == 0) ++matched;
    }
    std::printf("%s: %zu of %zu like their references\n", folder.c_str(), matched, compared);
    EXPECT_GT(compared, 0u);
}

// Every file of the folder cut at a table of points and with a few bits flipped: each attempt,
// by content and by the format's own id, fails with a text or gives a picture, a partial one
// saying why.
inline void ExpectDamagedFilesEndCleanly(const std::string& folder, uint32_t format)
{
    const std::string dir = kvtest::CorpusDir();
    if (dir.empty()) GTEST_SKIP() << "corpus absent";
    for (const std::string& name : kvtest::CorpusFiles(folder)) {
        const std::vector<uint8_t> whole = kvtest::ReadFile(dir + "/" + folder + "/" + name);
        if (whole.size() < 16) continue;
        SCOPED_TRACE(name);
        std::vector<std::vector<uint8_t>> damaged;
        for (const size_t cut : {size_t{12}, size_t{20}, size_t{40}, size_t{100}, whole.size() / 4, whole.size() / 2,
                                 whole.size() * 3 / 4, whole.size() - 1})
            if (cut < whole.size()) damaged.emplace_back(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(cut));
        for (const size_t at : {whole.size() / 3, whole.size() / 2, whole.size() * 7 / 8}) {
            damaged.push_back(whole);
            damaged.back()[at] ^= 0x5A;
        }
        for (const std::vector<uint8_t>& bytes : damaged) {
            for (const uint32_t id : {uint32_t{FORMAT_UNKNOWN}, format}) {
                KvImage image;
                if (!kvtest::DecodeFromMemory(bytes, id, image)) {
                    EXPECT_STRNE(image.LastError(), "") << "size " << bytes.size();
                    continue;
                }
                EXPECT_GT(image.Width(), 0u);
                if (image.IsPartial()) {
                    EXPECT_STRNE(image.Damage(), "");
                }
            }
        }
    }
}

// A file we wrote, named as a JPEG, is read by content: the JPEG attempt fails and the
// sniffing dispatch finds the format.
inline void ExpectFoundUnderWrongName(const std::vector<uint8_t>& bytes, uint32_t format)
{
    kvtest::TempDir dir;
    for (const char* name : {"picture.jpg", "picture.tga", "picture"}) {
        const std::string path = dir.File(name);
        ASSERT_TRUE(kvtest::WriteFile(path, bytes));
        KvImage image;
        const uint32_t claimed = FormatFromExtension(std::string(name).substr(std::string(name).rfind('.') + 1));
        ASSERT_TRUE(image.Load(path.c_str(), claimed)) << name << ": " << image.LastError();
        EXPECT_EQ(image.Format(), format) << name;
    }
}

// The corpus index's note for each file of folder: the metadata exiftool saw in it.
inline std::map<std::string, std::string> IndexNotes(const std::string& folder)
{
    std::map<std::string, std::string> notes;
    std::ifstream index(kvtest::CorpusDir() + "/index.tsv");
    std::string line;
    while (std::getline(index, line)) {
        std::vector<std::string> fields;
        for (size_t start = 0;;) {
            const size_t tab = line.find('\t', start);
            fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
            if (tab == std::string::npos) break;
            start = tab + 1;
        }
        if (fields.size() >= 6 && fields[0] == folder) notes[fields[1]] = fields[5];
    }
    return notes;
}

// Every indexed file of the folder gives at least the blocks its note names: an EXIF block
// (from its TIFF header) where exiftool saw EXIF tags, an XMP packet where it saw XMP groups,
// and a profile where it saw one (checkProfiles false where the format may name a colour space in
// place of a stored profile).
template <class Reader>
void ExpectMetadataAsIndexed(const std::string& folder, Reader read, bool checkProfiles)
{
    if (kvtest::CorpusDir().empty()) GTEST_SKIP() << "corpus absent";
    size_t withMetadata = 0;
    for (const auto& [name, note] : IndexNotes(folder)) {
        const std::vector<uint8_t> bytes = kvtest::ReadFile(kvtest::CorpusDir() + "/" + folder + "/" + name);
        if (bytes.empty()) continue;
        SCOPED_TRACE(name);
        EmbeddedMetadata metadata;
        if (!read(bytes.data(), bytes.size(), metadata)) continue;  // damaged or foreign files
        const bool exif = note.find("Orientation ") != std::string::npos || note.find("Make/Model") != std::string::npos;
        const bool xmp = note.find("XMP (") != std::string::npos;
        const bool icc = note.find("ICC \"") != std::string::npos;
        if (exif || xmp || icc) ++withMetadata;
        // exiftool names only the tags it knows: a block it said nothing of may still be there,
        // and then it must look like what it claims to be.
        if (exif) {
            EXPECT_FALSE(metadata.exif.empty()) << note;
        }
        if (!metadata.exif.empty()) {
            EXPECT_TRUE(metadata.exif[0] == 'I' || metadata.exif[0] == 'M');
        }
        if (xmp) {
            EXPECT_FALSE(metadata.xmp.empty()) << note;
        }
        if (!metadata.xmp.empty()) {
            EXPECT_NE(std::string(metadata.xmp.begin(), metadata.xmp.end()).find("x:xmpmeta"), std::string::npos);
        }
        if (checkProfiles && icc) {
            EXPECT_FALSE(metadata.icc.empty()) << note;
        }
        if (!metadata.icc.empty()) {
            EXPECT_GE(metadata.icc.size(), 128u);
        }
    }
    std::printf("%s: %zu files with metadata\n", folder.c_str(), withMetadata);
}

}  // namespace modern
