// Deep pictures through the batch: one read, 16-bit samples kept by every target that holds
// them, the 8-bit form for the rest exactly as an 8-bit-only batch writes it; and the memory
// cap: a runtime figure, refusals in words, a shared budget for entries in flight.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <tiffio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "batch/ConvertBatch.h"
#include "batch/MemoryBudget.h"
#include "batch/ParallelBatch.h"
#include "image/CodecHeader.h"
#include "image/ImageFormat.h"
#include "image/KvImage.h"
#include "image/Limits.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using kvtest::TempDir;

// Samples that use all 16 bits, so a target that keeps only the high byte shows.
KvImage DeepPicture(uint32_t channels, uint32_t maximum = 65535)
{
    KvImage image(FORMAT_UNKNOWN);
    const uint32_t width = 13, height = 7;
    EXPECT_NE(image.CreateDeep(width, height, channels, FORMAT_PNG), nullptr) << image.LastError();
    image.SetDeepReduction(maximum == 65535 ? DeepReduction::kHighByte : DeepReduction::kMaxval,
                           maximum == 65535 ? 0 : maximum, maximum);
    uint32_t state = 77 + channels;
    for (uint32_t y = 0; y < height; ++y) {
        uint16_t* row = image.DeepRow(y);
        for (uint32_t i = 0; i < width * channels; ++i) {
            state = state * 1103515245u + 12345u;
            row[i] = static_cast<uint16_t>((state >> 8) % (maximum + 1));
        }
    }
    return image;
}

// The deep samples of a file read with deep samples kept; empty when it reads as 8 bits.
KvImage ReadDeep(const std::string& path)
{
    KvImage image(FORMAT_UNKNOWN);
    image.Info().keepDeepSamples = true;
    EXPECT_TRUE(image.Load(path.c_str(), FORMAT_UNKNOWN)) << path << ": " << image.LastError();
    return image;
}

// Same samples in the same channels, each on the full 16-bit scale.
void ExpectSameSamples(const KvImage& actual, const KvImage& expected, const std::string& what)
{
    ASSERT_TRUE(actual.IsDeep()) << what;
    // A reference may carry an opaque alpha channel the picture does not have.
    const uint32_t channels = actual.DeepChannels();
    const bool opaqueAlphaAdded = expected.DeepChannels() == channels + 1 && (channels == 1 || channels == 3);
    if (!opaqueAlphaAdded) {
        ASSERT_EQ(channels, expected.DeepChannels()) << what;
    }
    ASSERT_EQ(actual.Width(), expected.Width()) << what;
    ASSERT_EQ(actual.Height(), expected.Height()) << what;
    const uint32_t stride = expected.DeepChannels();
    for (uint32_t y = 0; y < expected.Height(); ++y) {
        const uint16_t* a = actual.DeepRow(y);
        const uint16_t* e = expected.DeepRow(y);
        for (size_t i = 0; i < size_t{expected.Width()} * channels; ++i) {
            const size_t x = i / channels, c = i % channels;
            if (opaqueAlphaAdded && c == 0 && e[x * stride + channels] != expected.DeepMaximum()) {
                ADD_FAILURE() << what << ": the reference's alpha is not opaque";
                return;
            }
            const uint32_t av = a[i] * 65535u / actual.DeepMaximum();
            const uint32_t ev = e[x * stride + c] * 65535u / expected.DeepMaximum();
            if (av != ev) {
                ADD_FAILURE() << what << ": row " << y << " sample " << i << " is " << a[i] << "/" << actual.DeepMaximum()
                              << ", expected " << e[x * stride + c] << "/" << expected.DeepMaximum();
                return;
            }
        }
    }
}

// A 16-bit contiguous TIFF read with libtiff alone, as a deep picture: our decoder keeps grey
// with alpha at 8 bits, and another reader checks what we wrote besides.
KvImage ReadTiff16(const std::string& path)
{
    KvImage image(FORMAT_UNKNOWN);
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (!tif) {
        ADD_FAILURE() << path << " does not open";
        return image;
    }
    uint32_t width = 0, height = 0;
    uint16_t bits = 0, samples = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    EXPECT_EQ(bits, 16) << path;
    if (bits == 16 && image.CreateDeep(width, height, samples, FORMAT_TIF)) {
        for (uint32_t y = 0; y < height; ++y) EXPECT_EQ(TIFFReadScanline(tif, image.DeepRow(y), y, 0), 1) << path;
    }
    TIFFClose(tif);
    return image;
}

std::vector<EntryOutcome> Convert(const std::string& source, const std::vector<std::string>& items, const std::string& dir)
{
    EntryOptions options;
    options.outputDir = dir;
    options.quality = 100;
    return ConvertEntry(source, items, options);
}

TEST(DeepTargets, KeepEveryChannelAt16BitsAndGiveTheRestTheEightBitForm)
{
    struct Case {
        uint32_t channels;
        std::vector<std::string> deepTargets;  // those that hold all of these channels
    };
    const std::vector<std::string> all = {"PNG", "TIF", "PNM", "PGX", "JP2", "JPC", "JPG", "BMP"};
    for (const Case& c : {Case{1, {"PNG", "TIF", "PNM", "PGX", "JP2", "JPC"}}, Case{2, {"PNG", "TIF"}},
                          Case{3, {"PNG", "TIF", "PNM", "JP2", "JPC"}}, Case{4, {"PNG", "TIF"}}}) {
        SCOPED_TRACE(c.channels);
        TempDir dir;
        KvImage picture = DeepPicture(c.channels);
        const std::string source = dir.File("source.png");
        ASSERT_TRUE(picture.Save(source.c_str(), FORMAT_PNG)) << picture.LastError();
        ExpectSameSamples(ReadDeep(source), picture, "source");

        fs::create_directory(dir.File("mixed"));
        fs::create_directory(dir.File("eight"));
        const std::vector<EntryOutcome> mixed = Convert(source, all, dir.File("mixed"));
        ASSERT_EQ(mixed.size(), all.size());
        for (size_t i = 0; i < all.size(); ++i) {
            const std::string& item = all[i];
            SCOPED_TRACE(item);
            ASSERT_EQ(mixed[i].result, EntryResult::Converted) << mixed[i].text;
            const bool deep = std::find(c.deepTargets.begin(), c.deepTargets.end(), item) != c.deepTargets.end();
            if (deep) {
                ExpectSameSamples(item == "TIF" ? ReadTiff16(mixed[i].output) : ReadDeep(mixed[i].output), picture, item);
            } else {
                // What a batch that only writes 8-bit targets (and so reads 8 bits) writes.
                const std::vector<EntryOutcome> eight = Convert(source, {item}, dir.File("eight"));
                ASSERT_EQ(eight.size(), 1u);
                EXPECT_EQ(kvtest::ReadFile(mixed[i].output), kvtest::ReadFile(eight[0].output));
            }
        }
    }
}

// A maximum that is not 65535 (a PNM maxval) stays the file's maximum in PNM and is
// stretched where the format's samples span whole bits.
TEST(DeepTargets, PnmKeepsTheSourceMaxval)
{
    TempDir dir;
    KvImage picture = DeepPicture(3, 1000);
    const std::string source = dir.File("source.ppm");
    ASSERT_TRUE(picture.Save(source.c_str(), FORMAT_PNM)) << picture.LastError();
    const std::vector<uint8_t> bytes = kvtest::ReadFile(source);
    ASSERT_GE(bytes.size(), 13u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 13), "P6\n13 7\n1000\n");
    const KvImage read = ReadDeep(source);
    EXPECT_EQ(read.DeepMaximum(), 1000u);
    ExpectSameSamples(read, picture, "PNM");
    const std::vector<EntryOutcome> outcomes = Convert(source, {"PNG", "TIF"}, dir.Path());
    for (const EntryOutcome& outcome : outcomes) {
        ASSERT_EQ(outcome.result, EntryResult::Converted) << outcome.text;
        const KvImage written = ReadDeep(outcome.output);
        ASSERT_TRUE(written.IsDeep());
        // Stretched to 65535 with rounding: every level comes back to the same 1000ths.
        for (uint32_t y = 0; y < picture.Height(); ++y)
            for (uint32_t i = 0; i < picture.Width() * 3; ++i)
                ASSERT_EQ((written.DeepRow(y)[i] * 1000u + 32767) / 65535, picture.DeepRow(y)[i]) << outcome.output;
    }
}

// The corpus's 16-bit photographs, written by each deep target, read back as their 16-bit
// references show them.
TEST(DeepTargets, SixteenBitPhotosComeBackExactly)
{
    std::vector<std::string> photos;
    for (const std::string& name : kvtest::CorpusFiles("photo"))
        if (name.find("16bit") != std::string::npos && name.size() > 4 && name.substr(name.size() - 4) == ".png")
            photos.push_back(name);
    if (photos.empty()) GTEST_SKIP() << "no 16-bit photographs in the corpus";
    TempDir dir;
    for (const std::string& name : photos) {
        const std::string path = kvtest::CorpusDir() + "/photo/" + name;
        const std::string reference = path + ".ref16.png";
        if (!fs::exists(reference)) continue;
        SCOPED_TRACE(name);
        const KvImage expected = ReadDeep(reference);
        if (!expected.IsDeep()) continue;
        // These photographs carry their own profiles: PNG and TIF keep the profile with the
        // samples as they are, while PNM (which holds none) gets them converted to sRGB and a
        // JP2 with a profile is read back through it. The built pictures above cover PNM and
        // JP2 without a profile.
        const std::vector<EntryOutcome> outcomes = Convert(path, {"PNG", "TIF"}, dir.Path());
        for (const EntryOutcome& outcome : outcomes) {
            ASSERT_EQ(outcome.result, EntryResult::Converted) << outcome.text;
            ExpectSameSamples(ReadDeep(outcome.output), expected, outcome.output);
        }
    }
}

// Camera raw to a 16-bit target: the library's 16-bit output with the settings of the 8-bit
// decode (gamma, automatic brightness, interpolation), as its own command-line tool gives it.
TEST(DeepTargets, CameraRawAtSixteenBitsIsTheLibrarysOwn)
{
    const std::vector<std::string> files = kvtest::CorpusFiles("raw");
    if (files.empty() || !kvtest::HaveTool("dcraw_emu")) GTEST_SKIP() << "no raw files or no dcraw_emu";
    TempDir dir;
    for (const std::string& name : files) {
        SCOPED_TRACE(name);
        const std::string copy = dir.File(name);
        fs::copy_file(kvtest::CorpusDir() + "/raw/" + name, copy);
        const std::vector<EntryOutcome> outcomes = Convert(copy, {"TIF"}, dir.Path());
        ASSERT_EQ(outcomes.size(), 1u);
        ASSERT_EQ(outcomes[0].result, EntryResult::Converted) << outcomes[0].text;
        ASSERT_EQ(kvtest::Run("dcraw_emu -6 -T -q 0 " + kvtest::Quote(copy)), 0);
        ExpectSameSamples(ReadTiff16(outcomes[0].output), ReadTiff16(copy + ".tiff"), name);
    }
}

// A 64-byte BMP claiming 100,000 x 100,000 pixels: refused in words before anything of its
// size is allocated.
TEST(MemoryCap, DecompressionBombIsRefusedBeforeAllocating)
{
    TempDir dir;
    std::vector<uint8_t> bytes(64, 0);
    const auto put32 = [&](size_t at, uint32_t value) {
        for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
    };
    bytes[0] = 'B';
    bytes[1] = 'M';
    put32(2, 64);
    put32(10, 54);
    put32(14, 40);
    put32(18, 100000);
    put32(22, 100000);
    bytes[26] = 1;
    bytes[28] = 24;
    const std::string path = dir.File("bomb.bmp");
    ASSERT_TRUE(kvtest::WriteFile(path, bytes));
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    const std::vector<EntryOutcome> outcomes = Convert(path, {"PNG", "JPG"}, dir.Path());
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].result, EntryResult::Skipped);
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "kilobytes";
    EXPECT_EQ(outcomes[0].text, "too large: 100000 \u00d7 100000 needs 28611 MB, the limit is 256 MB; see --memory-limit");
}

TEST(MemoryCap, FollowsTheFigureSetAtStart)
{
    struct Restore {
        ~Restore() { limits::SetImageBytes(limits::kDefaultImageBytes); }
    } restore;
    EXPECT_EQ(limits::ImageBytes(), limits::kDefaultImageBytes);
    limits::SetImageBytes(1u << 20);
    KvImage image(FORMAT_UNKNOWN);
    EXPECT_NE(image.Create(1024, 1024, 8, FORMAT_BMP), nullptr);
    EXPECT_EQ(image.Create(1025, 1024, 8, FORMAT_BMP), nullptr);
    EXPECT_STREQ(image.LastError(), "KVIMAGE_MAX_MEMORY exceeded");
    EXPECT_EQ(limits::LibraryBytes(), 2u << 20);
    // The image object's header cannot describe more than 2^31 bytes of rows.
    limits::SetImageBytes(uint64_t{64} << 30);
    EXPECT_EQ(limits::ImageBytes(), limits::kImageBytesCeiling);
    EXPECT_LE(limits::MachineImageBytes(), uint64_t{4} << 30);
    EXPECT_GE(limits::MachineImageBytes(), uint64_t{1} << 20);

    // The batch says what was too large and what the limit is.
    limits::SetImageBytes(limits::kDefaultImageBytes);
    TempDir dir;
    KvImage big(FORMAT_UNKNOWN);
    ASSERT_TRUE(big.Create(1024, 512, 24, FORMAT_BMP));
    big.Fill(0);
    const std::string path = dir.File("big.bmp");
    ASSERT_TRUE(big.Save(path.c_str(), FORMAT_BMP));
    limits::SetImageBytes(1u << 20);
    const std::vector<EntryOutcome> outcomes = Convert(path, {"PNG"}, dir.Path());
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].result, EntryResult::Skipped);
    EXPECT_EQ(outcomes[0].text, "too large: 1024 \u00d7 512 needs 2 MB, the limit is 1 MB; see --memory-limit");
}

TEST(MemoryBudget, AnEntryWaitsUntilItFitsAndALargeOneRunsAlone)
{
    MemoryBudget budget(100);
    budget.Reserve(80);
    std::atomic<bool> reserved{false};
    std::thread waiting([&] {
        budget.Reserve(50);
        reserved = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(reserved);
    budget.Return(80);
    waiting.join();
    EXPECT_TRUE(reserved);
    EXPECT_EQ(budget.Reserved(), 50u);
    budget.Return(50);
    // More than the whole budget: alone, without waiting for ever.
    budget.Reserve(500);
    EXPECT_EQ(budget.Reserved(), 500u);
    budget.Return(500);

    // Entries on several threads share it without stalling: six pictures of 1.5 MiB under a
    // budget of 4 MiB all convert.
    {
        struct Restore {
            ~Restore() { limits::SetImageBytes(limits::kDefaultImageBytes); }
        } restore;
        TempDir dir;
        KvImage picture(1024, 512, 24, FORMAT_BMP);
        picture.Fill(7);
        std::vector<std::string> entries;
        for (int i = 0; i < 6; ++i) {
            std::string name = "p0.bmp";
            name[1] = static_cast<char>('0' + i);
            entries.push_back(dir.File(name));
            ASSERT_TRUE(picture.Save(entries.back().c_str(), FORMAT_BMP));
        }
        limits::SetImageBytes(2u << 20);
        EntryOptions options;
        const std::string item = "TGA";
        size_t converted = 0;
        ConvertEntries(entries, std::span<const std::string>(&item, 1), options, 4, [&](EntryReport&& report) {
            for (const EntryOutcome& outcome : report.outcomes) converted += outcome.result == EntryResult::Converted;
        });
        EXPECT_EQ(converted, entries.size());
    }

    CodecHeader found;
    found.Describe(FORMAT_PNG, 1000, 100, 4, 16, false);
    EXPECT_EQ(PictureBytesNeeded(found), 300000u);
    EXPECT_EQ(PictureBytesEstimate(found, false), 400000u);
    EXPECT_EQ(PictureBytesEstimate(found, true), 1200000u);
}

}  // namespace
