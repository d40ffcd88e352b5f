// Every corpus source to every target of the drop-down: each readable source writes a file
// for every target that can hold the picture, and an independent decoder of that format shows
// our pixels: exactly for lossless targets that needed no reduction; a reduced or lossy output
// is measured (PSNR against the source). One file a folder by default; KOLVEX_MATRIX_ALL=N
// takes N, any other value every file (bench/target_matrix.sh); a table of the figures ends it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "batch/Colour.h"
#include "batch/ConvertBatch.h"
#include "batch/FormatNames.h"
#include "image/CodecSlot.h"
#include "image/ImageFormat.h"
#include "image/KvImage.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

using kvtest::Rgba;

// Folders whose files are not sources of one picture each, or read by no codec here.
bool IsSourceFolder(const std::string& name)
{
    return name != "damaged" && name != "tools";
}

bool IsSourceFile(const std::string& name)
{
    for (const char* suffix : {".png", ".tsv", ".md", ".txt", ".json"}) {
        const std::string end(suffix);
        if (name.size() >= end.size() && name.compare(name.size() - end.size(), end.size(), end) == 0 &&
            (end != ".png" || name.find(".ref") != std::string::npos || name.find(".srgb.") != std::string::npos ||
             name.find(".peer-") != std::string::npos || name.find(".alt-") != std::string::npos))
            return false;
    }
    return true;
}

// Reads path through a PNG an outside program wrote from it: false when the program is
// missing or fails.
bool ReadThroughPng(const std::string& command, const std::string& png, Rgba& out)
{
    if (kvtest::Run(command + " >/dev/null 2>&1") != 0 || !fs::exists(png)) return false;
    return kvtest::ReadPngRgba(png, out) || kvtest::ReadWithImageMagick(png, out);
}

// The output as a decoder independent of ours shows it; name says which. False when no
// decoder for the format is installed or it fails.
bool ReadIndependently(uint32_t format, std::string_view targetName, const std::string& output, const std::string& work,
                       const Rgba& ours, Rgba& out, std::string& name)
{
    std::error_code error;
    const auto linked = [&](const char* extension) {
        const std::string path = work + "/peer." + extension;
        fs::remove(path, error);
        fs::create_symlink(output, path, error);
        return path;
    };
    switch (format) {
    case FORMAT_TGA:
        // ImageMagick 6 turns bottom-up TGA files upside down.
        name = "Pillow";
        return kvtest::ReadWithPillow(linked("tga"), out);
    case FORMAT_WBMP: name = "ImageMagick"; return kvtest::ReadWithImageMagick(linked("wbmp"), out);
    // Pillow shows a 32-bit BMP without a bit-field mask as opaque.
    case FORMAT_BMP: name = "ImageMagick"; return kvtest::ReadWithImageMagick(linked("bmp"), out);
    case FORMAT_JP2:
    case FORMAT_JPC:
    case FORMAT_PGX: {
        name = "OpenJPEG";
        const std::string png = work + "/peer_opj.png";
        fs::remove(png, error);
        if (!kvtest::HaveTool("opj_decompress") || !kvtest::HaveTool("opj_compress")) return false;
        std::string input = linked(format == FORMAT_JP2 ? "jp2" : "j2k");
        if (format == FORMAT_PGX) {
            // Its decoder takes code streams only; its encoder reads PGX, losslessly by default.
            input = work + "/peer_pgx.j2k";
            fs::remove(input, error);
            if (kvtest::Run("opj_compress -n 1 -i " + kvtest::Quote(linked("pgx")) + " -o " + kvtest::Quote(input) +
                            " >/dev/null 2>&1") != 0)
                return false;
        }
        // Eight bits a sample as the file states, however few levels the picture uses.
        return ReadThroughPng("opj_decompress -p 8 -i " + kvtest::Quote(input) + " -o " + kvtest::Quote(png), png, out);
    }
    case FORMAT_JBG: {
        name = "jbgtopbm";
        const std::string pbm = work + "/peer.pbm";
        fs::remove(pbm, error);
        return kvtest::HaveTool("jbgtopbm") &&
               kvtest::Run("jbgtopbm " + kvtest::Quote(output) + " " + kvtest::Quote(pbm) + " >/dev/null 2>&1") == 0 &&
               kvtest::ReadWithImageMagick(pbm, out);
    }
    case FORMAT_WMF: {
        name = "wmf2gd";
        const std::string png = work + "/peer_wmf.png";
        fs::remove(png, error);
        return kvtest::HaveTool("wmf2gd") &&
               // It draws at 72 pixels an inch unless told the size.
               ReadThroughPng("wmf2gd --maxwidth=" + std::to_string(ours.width) + " --maxheight=" +
                                  std::to_string(ours.height) + " --maxsize -t png -o " + kvtest::Quote(png) + " " +
                                  kvtest::Quote(linked("wmf")),
                              png, out);
    }
    case FORMAT_RAW: {
        // The picture in linear light shown through the sRGB curve, as stored: no automatic
        // brightness, and the white level the file states even when no sample reaches it.
        name = "dcraw_emu";
        const std::string tiff = work + "/peer.dng.tiff";
        fs::remove(tiff, error);
        const std::string dng = linked("dng");
        return kvtest::HaveTool("dcraw_emu") &&
               kvtest::Run("dcraw_emu -W -c 0 -g 2.4 12.92 -o 1 -T -Z " + kvtest::Quote(tiff) + " " + kvtest::Quote(dng) +
                           " >/dev/null 2>&1") == 0 &&
               kvtest::ReadWithPillow(tiff, out);
    }
    case FORMAT_SKA: return false;  // no decoder of it exists outside this program
    default: {
        // Targets known by name only here: each through its own library's command-line decoder.
        static const struct {
            const char* name;
            const char* extension;
            const char* command;  // INPUT and OUTPUT (a PNG) follow
        } kByName[] = {{"WEBP", "webp", "dwebp -o"}, {"AVIF", "avif", "avifdec"}, {"HEIC", "heic", "heif-convert"},
                       {"JXL", "jxl", "djxl"}};
        for (const auto& decoder : kByName) {
            if (targetName != decoder.name) continue;
            const std::string tool(decoder.command, std::strcspn(decoder.command, " "));
            name = tool;
            const std::string png = work + "/peer_named.png", input = linked(decoder.extension);
            fs::remove(png, error);
            if (!kvtest::HaveTool(tool)) return false;
            const std::string command = std::string(decoder.command) == "dwebp -o"
                                            ? "dwebp " + kvtest::Quote(input) + " -o " + kvtest::Quote(png)
                                            : std::string(decoder.command) + " " + kvtest::Quote(input) + " " + kvtest::Quote(png);
            return ReadThroughPng(command, png, out);
        }
        const char* extension = format == FORMAT_MNG ? "png" : format == FORMAT_PNM ? "pnm" : format == FORMAT_RAS ? "ras"
                              : format == FORMAT_ICO ? "ico" : format == FORMAT_PCX ? "pcx" : format == FORMAT_TIF ? "tif"
                              : format == FORMAT_GIF ? "gif" : format == FORMAT_JPG ? "jpg" : format == FORMAT_BMP ? "bmp" : "png";
        const std::string path = linked(extension);
        if (kvtest::ReadWithPillow(path, out)) {
            name = "Pillow";
            return true;
        }
        name = "ImageMagick";
        return kvtest::ReadWithImageMagick(path, out);
    }
    }
}

// PSNR over red, green and blue of the pixels the source shows (alpha above 0); 99 when equal.
double Psnr(const Rgba& source, const Rgba& written, bool withAlpha)
{
    double squares = 0;
    size_t samples = 0;
    for (size_t i = 0; i + 3 < source.pixels.size() && i + 3 < written.pixels.size(); i += 4) {
        if (withAlpha && source.pixels[i + 3] == 0) continue;
        for (size_t c = 0; c < 3; ++c) {
            const double d = double(source.pixels[i + c]) - double(written.pixels[i + c]);
            squares += d * d;
        }
        samples += 3;
    }
    if (samples == 0 || squares == 0) return 99;
    return 10 * std::log10(255.0 * 255.0 / (squares / double(samples)));
}

struct TargetFigures {
    int written = 0, exact = 0, measured = 0, unread = 0, mismatched = 0, refused = 0, notHeld = 0;
    double worstPsnr = 99, psnrSum = 0;
    std::string worstSource;
};

// Why a target cannot exist for the picture, or empty when it can.
std::string CannotHold(const KvImage& picture, uint32_t format)
{
    const uint32_t largest = EncoderAcceptsFor(format).largestSide;
    if (largest != 0 && (picture.Width() > largest || picture.Height() > largest))
        return "larger than " + std::to_string(largest) + " pixels a side";
    return {};
}

// Why the independent decoder cannot show a file that was written, or empty.
std::string PeerCannotShow(const KvImage& picture, uint32_t format)
{
    if (format == FORMAT_RAW && (picture.Width() < 22 || picture.Height() < 22))
        return "written, but LibRaw reads no DNG under 22 pixels a side";
    // The metafile's box is the picture's size at its resolution, which wmf2gd draws at 72
    // pixels an inch: under one pixel it draws nothing.
    if (format == FORMAT_WMF && (uint64_t{picture.Width()} * 72 < uint64_t(std::max(picture.ResolutionX(), 1)) ||
                                 uint64_t{picture.Height()} * 72 < uint64_t(std::max(picture.ResolutionY(), 1))))
        return "written, but wmf2gd draws its box (the picture at " + std::to_string(picture.ResolutionX()) +
               " dpi) under one pixel";
    return {};
}

bool IsJpegTiff(const std::string& path)
{
    std::string info;
    return kvtest::Run("tiffinfo " + kvtest::Quote(path) + " 2>/dev/null", &info) == 0 &&
           info.find("Compression Scheme: JPEG") != std::string::npos;
}

TEST(TargetMatrix, EveryReadableSourceWritesEveryTargetThatPeersShow)
{
    const std::string corpus = kvtest::CorpusDir();
    if (corpus.empty()) GTEST_SKIP() << "corpus not available";
    // KOLVEX_MATRIX_ALL=N takes N files a folder; any other value every file.
    size_t perFolder = 1;
    if (const char* all = std::getenv("KOLVEX_MATRIX_ALL")) {
        const long count = std::atol(all);
        perFolder = count > 0 ? size_t(count) : SIZE_MAX;
    }

    std::vector<std::string> folders;
    for (const auto& entry : fs::directory_iterator(corpus))
        if (entry.is_directory() && IsSourceFolder(entry.path().filename().string())) folders.push_back(entry.path().filename().string());
    std::sort(folders.begin(), folders.end());

    std::vector<std::string> items;
    for (const FormatName& format : kFormatNames) items.push_back(ItemText(format));
    std::map<std::string, TargetFigures> figures;
    std::vector<std::string> exceptions;
    kvtest::TempDir work;
    size_t sources = 0, unreadable = 0;

    for (const std::string& folder : folders) {
        size_t taken = 0;
        for (const std::string& name : kvtest::CorpusFiles(folder)) {
            if (taken >= perFolder) break;
            if (!IsSourceFile(name)) continue;
            const std::string path = corpus + "/" + folder + "/" + name;
            KvImage picture;
            const std::string extension = fs::path(name).extension().string();
            if (!picture.Load(path.c_str(), FormatFromExtension(extension.empty() ? "" : extension.substr(1)))) {
                ++unreadable;
                continue;
            }
            ++taken;
            ++sources;
            const Rgba ours = kvtest::ToRgba(picture);
            EntryOptions options;
            options.outputDir = work.File("out");
            fs::create_directories(options.outputDir);
            const std::vector<EntryOutcome> outcomes = ConvertEntry(path, items, options);
            ASSERT_EQ(outcomes.size(), items.size()) << name;
            for (size_t i = 0; i < outcomes.size(); ++i) {
                const FormatName& target = kFormatNames[i];
                const EntryOutcome& outcome = outcomes[i];
                TargetFigures& row = figures[std::string(target.name)];
                const std::string where = folder + "/" + name + " -> " + std::string(target.name);
                const std::string reason = CannotHold(picture, target.format);
                if (!reason.empty()) {
                    ++row.notHeld;
                    exceptions.push_back(where + ": " + reason);
                    EXPECT_EQ(outcome.result, EntryResult::Refused) << where;
                    continue;
                }
                if (outcome.result != EntryResult::Converted && outcome.result != EntryResult::Partial) {
                    ++row.refused;
                    ADD_FAILURE() << where << ": " << outcome.text;
                    continue;
                }
                ++row.written;
                if (const std::string unseen = PeerCannotShow(picture, target.format); !unseen.empty()) {
                    exceptions.push_back(where + ": " + unseen);
                    fs::remove(outcome.output);
                    continue;
                }
                const bool jpegTiff = target.format == FORMAT_TIF && IsJpegTiff(outcome.output);
                Rgba shown;
                std::string peer;
                if (!ReadIndependently(target.format, target.name, outcome.output, work.Path(), ours, shown, peer)) {
                    if (target.format != FORMAT_SKA) {
                        ++row.unread;
                        ADD_FAILURE() << where << ": " << peer << " cannot read it";
                    }
                    fs::remove(outcome.output);
                    continue;
                }
                // A deep source to a deep target is written at 16 bits, which peers bring down to
                // 8 bits each in their own way (Pillow clips 16-bit grey): measured, not exact.
                // The deep round trips are checked sample for sample in DeepTargets.
                KvImage written;
                written.Info().keepDeepSamples = true;
                const bool deepOutput = written.Load(outcome.output.c_str(), target.format) && written.IsDeep();
                fs::remove(outcome.output);
                if (shown.width != ours.width || shown.height != ours.height) {
                    ++row.mismatched;
                    ADD_FAILURE() << where << ": " << peer << " shows " << shown.width << "x" << shown.height
                                  << " for " << ours.width << "x" << ours.height;
                    continue;
                }
                const EncoderAccepts& accepts = EncoderAcceptsFor(target.format);
                // Alpha where the target holds it and peers show it: only then do transparent
                // pixels' colours not count. PCX readers take three planes, never a fourth.
                const bool withAlpha = (accepts.alpha && target.format != FORMAT_PCX) || target.format == FORMAT_GIF ||
                                       target.format == FORMAT_PNG || target.format == FORMAT_ICO;
                Rgba expected = ours;
                if (!withAlpha) {
                    // The colour of a fully transparent pixel is nobody's: a target without
                    // alpha may write any.
                    for (size_t p = 3; p < expected.pixels.size() && p < shown.pixels.size(); p += 4)
                        if (expected.pixels[p] == 0)
                            for (size_t c = 1; c <= 3; ++c) shown.pixels[p - c] = expected.pixels[p - c];
                    for (size_t p = 3; p < expected.pixels.size(); p += 4) expected.pixels[p] = 255;
                    for (size_t p = 3; p < shown.pixels.size(); p += 4) shown.pixels[p] = 255;
                }
                // Lossy as written: JPEG-compressed TIFF pages, JPEG 2000 at a quality below 100,
                // a metafile drawn by another player, and the gamma round trip of a linear DNG.
                // A picture with its own profile goes to sRGB for targets that cannot hold one.
                const bool colourManaged = NeedsSrgb(picture, target.format, ColourOutput::kKeepProfile);
                // Pillow reads a one-pixel-wide PCX's padded plane rows one byte off (ImageMagick
                // shows our file right): measured, not exact.
                const bool peerQuirk = target.format == FORMAT_PCX && ours.width == 1;
                const bool lossless = accepts.lossless && outcome.reduced.empty() && !jpegTiff && !deepOutput &&
                                      !colourManaged && !peerQuirk &&
                                      target.format != FORMAT_RAW && target.format != FORMAT_JP2 &&
                                      target.format != FORMAT_JPC && target.format != FORMAT_WMF;
                const double psnr = Psnr(expected, shown, withAlpha);
                if (lossless) {
                    const kvtest::Difference difference = kvtest::Compare(shown, expected);
                    if (difference.pixels == 0) {
                        ++row.exact;
                    } else {
                        ++row.mismatched;
                        ADD_FAILURE() << where << ": " << peer << ": " << kvtest::Describe(difference);
                    }
                } else {
                    ++row.measured;
                    row.psnrSum += psnr;
                    if (psnr < row.worstPsnr) {
                        row.worstPsnr = psnr;
                        row.worstSource = folder + "/" + name;
                    }
                    if (target.format == FORMAT_RAW && !colourManaged && !deepOutput) {
                        // The gamma round trip through 16-bit linear samples.
                        const kvtest::Difference difference = kvtest::Compare(shown, expected, 1);
                        EXPECT_EQ(difference.pixels, 0u) << where << ": " << kvtest::Describe(difference);
                    }
                }
            }
        }
    }

    std::printf("%zu sources (%zu unreadable files left out)\n", sources, unreadable);
    std::printf("%-5s %7s %6s %8s %9s %9s %7s %8s %8s  %s\n", "target", "written", "exact", "measured", "mean PSNR",
                "worst", "unread", "mismatch", "not held", "worst source");
    for (const FormatName& target : kFormatNames) {
        const TargetFigures& row = figures[std::string(target.name)];
        std::printf("%-6s %7d %6d %8d %9.1f %9.1f %7d %8d %8d  %s\n", std::string(target.name).c_str(), row.written, row.exact,
                    row.measured, row.measured ? row.psnrSum / row.measured : 0.0, row.measured ? row.worstPsnr : 0.0,
                    row.unread, row.mismatched, row.notHeld, row.worstSource.c_str());
    }
    for (const std::string& exception : exceptions) std::printf("cannot exist: %s\n", exception.c_str());
}

}  // namespace
