// The batch's per-run options: the encoder quality, the hook that sees entries start, and
// the interrupt that stops a batch before entries it has not reached.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>

#include "batch/ParallelBatch.h"
#include "image/KvImage.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using kvtest::TempDir;

// Noise compresses differently at every quality, so a quality that is not passed on shows.
void WriteNoiseBmp(const std::string& path, uint32_t width, uint32_t height)
{
    KvImage image(width, height, 24, 0);
    uint32_t state = 12345;
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t* row = image.RowPointer(y);
        for (uint32_t x = 0; x < width * 3; ++x) {
            state = state * 1103515245u + 12345u;
            row[x] = static_cast<uint8_t>(state >> 16);
        }
    }
    ASSERT_TRUE(image.Save(path.c_str(), FORMAT_BMP)) << image.LastError();
}

std::vector<uint8_t> ConvertedBytes(const std::string& source, const std::string& item, int quality, const std::string& dir)
{
    EntryOptions options;
    options.outputDir = dir;
    options.quality = quality;
    const std::vector<EntryOutcome> outcomes = ConvertEntry(source, std::span<const std::string>(&item, 1), options);
    EXPECT_EQ(outcomes.size(), 1u);
    if (outcomes.size() != 1) return {};
    EXPECT_EQ(outcomes[0].result, EntryResult::Converted) << outcomes[0].text;
    return kvtest::ReadFile(outcomes[0].output);
}

TEST(EntryOptions, QualityReachesTheEncodersThatTakeOne)
{
    TempDir dir;
    WriteNoiseBmp(dir.File("noise.bmp"), 64, 48);
    struct Case {
        const char* item;
        bool takesQuality;
    };
    // A colour TIFF from a lossless source is written losslessly, whatever the quality.
    for (const Case& c : {Case{"JPG ", true}, Case{"JP2 ", true}, Case{"JPC ", true}, Case{"TIF ", false},
                          Case{"PNG ", false}, Case{"BMP ", false}}) {
        SCOPED_TRACE(c.item);
        int run = 0;
        auto bytes = [&](int quality) {
            std::string out = dir.File(c.item);
            out += std::to_string(run++);
            fs::create_directory(out);
            return ConvertedBytes(dir.File("noise.bmp"), c.item, quality, out);
        };
        const std::vector<uint8_t> unset = bytes(0), ninety = bytes(90), low = bytes(20), high = bytes(100);
        ASSERT_FALSE(unset.empty());
        EXPECT_EQ(unset, ninety) << "0 leaves the image's own quality, which is 90";
        if (c.takesQuality) {
            EXPECT_LT(low.size(), ninety.size());
            EXPECT_GT(high.size(), ninety.size());
        } else {
            EXPECT_EQ(low, ninety);
            EXPECT_EQ(high, ninety);
        }
    }
    // Above 100 is 100.
    fs::create_directory(dir.File("over"));
    fs::create_directory(dir.File("full"));
    EXPECT_EQ(ConvertedBytes(dir.File("noise.bmp"), "JPG ", 250, dir.File("over")),
              ConvertedBytes(dir.File("noise.bmp"), "JPG ", 100, dir.File("full")));
}

TEST(EntryOptions, EntriesStartingAfterTheInterruptAreSkippedUnopened)
{
    TempDir dir;
    std::vector<std::string> entries;
    for (int i = 0; i < 12; ++i) {
        entries.push_back(dir.File("e"));
        entries.back() += std::to_string(10 + i) + ".bmp";
        WriteNoiseBmp(entries.back(), 8, 8);
    }
    for (const unsigned jobs : {1u, 4u}) {
        SCOPED_TRACE(jobs);
        std::string out = dir.File("out");
        out += std::to_string(jobs);
        fs::create_directory(out);
        std::atomic<int32_t> interrupt{0};
        std::mutex mutex;
        std::vector<std::string> started, ended;
        EntryOptions options;
        options.outputDir = out;
        options.interrupt = &interrupt;
        // The fourth entry to start raises the signal, as Cancel would while it is read.
        options.started = [&](const std::string& entry) {
            std::lock_guard lock(mutex);
            started.push_back(entry);
            if (started.size() == 4) interrupt.store(1);
        };
        options.ended = [&](const std::string& entry) {
            std::lock_guard lock(mutex);
            ended.push_back(entry);
        };
        std::vector<EntryOutcome> outcomes;
        const std::string item = "PNG ";
        ConvertEntries(entries, std::span<const std::string>(&item, 1), options, jobs, [&](EntryReport&& report) {
            for (EntryOutcome& outcome : report.outcomes) outcomes.push_back(std::move(outcome));
        });
        // Entries the signal kept from starting are not reported: the caller counts them.
        ASSERT_LE(outcomes.size(), entries.size());
        ASSERT_GE(outcomes.size(), 4u);
        // At most one entry per thread was under way when the signal went up; every entry
        // that started also ended.
        EXPECT_GE(started.size(), 4u);
        EXPECT_LE(started.size(), 3u + jobs);
        std::sort(started.begin(), started.end());
        std::sort(ended.begin(), ended.end());
        EXPECT_EQ(started, ended);
        size_t written = 0;
        for (const EntryOutcome& outcome : outcomes) {
            const bool wasStarted = std::find(started.begin(), started.end(), outcome.source) != started.end();
            if (outcome.result == EntryResult::Converted) {
                EXPECT_TRUE(wasStarted) << outcome.source;
                EXPECT_TRUE(fs::exists(outcome.output));
                ++written;
                continue;
            }
            EXPECT_EQ(outcome.result, EntryResult::Skipped) << outcome.source;
            if (!wasStarted) {
                EXPECT_EQ(outcome.text, "interrupted") << outcome.source;
                EXPECT_TRUE(outcome.interrupted) << outcome.source;
            }
        }
        // On one thread the three before it were converted whole.
        if (jobs == 1) {
            EXPECT_EQ(written, 3u);
        }
        EXPECT_EQ(static_cast<size_t>(std::distance(fs::directory_iterator(out), fs::directory_iterator())), written);
    }
}

}  // namespace
