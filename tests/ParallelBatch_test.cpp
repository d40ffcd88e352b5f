// The batch on several threads against the batch on one: the same outcomes in the same order
// and the same bytes in every output, duplicates and colliding output names included.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "batch/ParallelBatch.h"
#include "image/KvImage.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using kvtest::TempDir;

void WriteBmp(const std::string& path, uint32_t width, uint32_t height, uint8_t value)
{
    KvImage image(width, height, 24, 0);
    image.Fill(value);
    ASSERT_TRUE(image.Save(path.c_str(), FORMAT_BMP)) << image.LastError();
}

struct BatchRun {
    std::vector<size_t> order;
    std::vector<EntryOutcome> outcomes;
};

BatchRun Convert(const std::vector<std::string>& entries, const std::vector<std::string>& items, const std::string& outputDir,
            unsigned jobs)
{
    BatchRun run;
    EntryOptions options;
    options.outputDir = outputDir;
    ConvertEntries(entries, items, options, jobs, [&](EntryReport&& report) {
        run.order.push_back(report.index);
        EXPECT_GE(report.milliseconds, 0.0);
        for (EntryOutcome& outcome : report.outcomes) run.outcomes.push_back(std::move(outcome));
    });
    return run;
}

std::map<std::string, std::vector<uint8_t>> FolderBytes(const std::string& folder)
{
    std::map<std::string, std::vector<uint8_t>> files;
    for (const auto& file : fs::directory_iterator(folder))
        files[file.path().filename().string()] = kvtest::ReadFile(file.path().string());
    return files;
}

TEST(ParallelBatch, SeveralThreadsGiveTheOutcomesAndBytesOfOne)
{
    TempDir sources, one, several;
    WriteBmp(sources.File("a.bmp"), 40, 30, 0x20);
    WriteBmp(sources.File("b.bmp"), 3, 700, 0x90);
    WriteBmp(sources.File("c"), 500, 2, 0xf0);
    ASSERT_TRUE(kvtest::WriteFile(sources.File("notes.txt"), {'n', 'o'}));
    fs::create_directory(sources.File("folder.png"));
    std::vector<std::string> entries = {
        sources.File("a.bmp"), sources.File("notes.txt"), sources.File("b.bmp"), sources.File("a.bmp"),
        sources.File("missing.gif"), sources.File("folder.png"), sources.Path() + "/./c", sources.File("c"),
    };
    // A sample of the corpus; files of different folders that share a name write the same
    // output, and the last one listed must win as it does on one thread.
    const std::string corpus = kvtest::CorpusDir();
    if (!corpus.empty()) {
        size_t n = 0;
        for (const auto& folder : fs::directory_iterator(corpus)) {
            if (!folder.is_directory()) continue;
            for (const std::string& name : kvtest::CorpusFiles(folder.path().filename().string()))
                if (n++ % 9 == 0) entries.push_back(folder.path().string() + "/" + name);
        }
    }
    const std::vector<std::string> items = {"PNG ", "TIF ", "JPG ", "GIF "};

    const BatchRun serial = Convert(entries, items, one.Path(), 1);
    const BatchRun parallel = Convert(entries, items, several.Path(), 3);
    ASSERT_EQ(parallel.order.size(), entries.size());
    for (size_t i = 0; i < parallel.order.size(); ++i) EXPECT_EQ(parallel.order[i], i) << "reported out of order";
    ASSERT_EQ(serial.outcomes.size(), parallel.outcomes.size());
    for (size_t i = 0; i < serial.outcomes.size(); ++i) {
        const EntryOutcome& a = serial.outcomes[i];
        const EntryOutcome& b = parallel.outcomes[i];
        SCOPED_TRACE(a.source + " " + a.output);
        EXPECT_EQ(a.source, b.source);
        EXPECT_EQ(a.result, b.result);
        EXPECT_EQ(a.text, b.text);
        EXPECT_EQ(fs::path(a.output).filename(), fs::path(b.output).filename());
    }
    const auto expected = FolderBytes(one.Path());
    const auto actual = FolderBytes(several.Path());
    // Three readable pictures of our own, and the corpus sample beside them when it is there.
    EXPECT_GE(expected.size(), 3u * items.size());
    if (!corpus.empty()) {
        EXPECT_GT(expected.size(), 3u * items.size());
    }
    EXPECT_EQ(expected.size(), actual.size());
    for (const auto& [name, bytes] : expected) {
        const auto found = actual.find(name);
        ASSERT_NE(found, actual.end()) << name;
        EXPECT_TRUE(found->second == bytes) << name << " differs";
    }
    // Nothing was written beside the sources.
    EXPECT_EQ(std::distance(fs::directory_iterator(sources.Path()), fs::directory_iterator()), 5);
}

TEST(ParallelBatch, MoreThreadsThanEntriesAndNoEntries)
{
    TempDir dir;
    WriteBmp(dir.File("only.bmp"), 2, 2, 1);
    const std::vector<std::string> items = {"BMP "};
    const BatchRun run = Convert({dir.File("only.bmp")}, items, std::string(), 16);
    ASSERT_EQ(run.outcomes.size(), 1u);
    EXPECT_EQ(run.outcomes[0].result, EntryResult::Converted) << run.outcomes[0].text;
    EXPECT_EQ(run.outcomes[0].output, dir.File("only.bmp_Kolvex.BMP"));
    EXPECT_TRUE(Convert({}, items, std::string(), 4).order.empty());
    EXPECT_GE(DefaultJobs(), 1u);
}

// Two sources whose outputs would be one file never both claim it: the first listed writes,
// the later one is refused and names it, on any number of threads. The same file under two
// spellings is one source, and an earlier source that wrote nothing leaves the name free.
TEST(ParallelBatch, CollidingOutputsAreRefusedNotOverwritten)
{
    TempDir sources, base;
    fs::create_directories(sources.File("x"));
    fs::create_directories(sources.File("y"));
    fs::create_directories(sources.File("z"));
    WriteBmp(sources.File("x/p.bmp"), 4, 4, 0x10);
    WriteBmp(sources.File("y/p.bmp"), 5, 5, 0x20);
    ASSERT_TRUE(kvtest::WriteFile(sources.File("z/q.bmp"), {'n', 'o'}));
    WriteBmp(sources.File("y/q.bmp"), 6, 6, 0x30);
    const std::vector<std::string> entries = {sources.File("x/p.bmp"), sources.File("y/p.bmp"), sources.File("x/./p.bmp"),
                                              sources.File("z/q.bmp"), sources.File("y/q.bmp")};
    for (unsigned jobs : {1u, 3u}) {
        SCOPED_TRACE(jobs);
        const std::string out = base.File("out" + std::to_string(jobs) + "/not/yet");
        const BatchRun run = Convert(entries, {"BMP "}, out, jobs);
        ASSERT_EQ(run.outcomes.size(), 5u);
        EXPECT_EQ(run.outcomes[0].result, EntryResult::Converted);
        EXPECT_EQ(run.outcomes[1].result, EntryResult::Refused);
        EXPECT_EQ(run.outcomes[1].text, "would replace the output of " + entries[0]);
        EXPECT_EQ(run.outcomes[2].result, EntryResult::Converted) << run.outcomes[2].text;
        EXPECT_EQ(run.outcomes[3].result, EntryResult::Skipped);
        EXPECT_EQ(run.outcomes[4].result, EntryResult::Converted) << run.outcomes[4].text;
        KvImage back;
        ASSERT_TRUE(back.Load((out + "/p.bmp_Kolvex.BMP").c_str(), FORMAT_BMP));
        EXPECT_EQ(back.Width(), 4u) << "the later source replaced the earlier one's output";
        EXPECT_EQ(FolderBytes(out).size(), 2u);
    }
}

// --keep-tree: each source's folders below the output folder, relative to the common parent
// or to the base given; a source outside the base is skipped, and no path climbs out.
TEST(ParallelBatch, KeptTreesStayBelowTheOutputFolder)
{
    TempDir sources, out;
    fs::create_directories(sources.File("a/x"));
    fs::create_directories(sources.File("a/y/deep"));
    fs::create_directories(sources.File("b"));
    WriteBmp(sources.File("a/x/p.bmp"), 2, 2, 1);
    WriteBmp(sources.File("a/y/deep/p.bmp"), 2, 2, 2);
    WriteBmp(sources.File("b/p.bmp"), 2, 2, 3);
    EntryOptions options;
    options.outputDir = out.File("tree");
    options.keepTree = true;
    std::vector<EntryOutcome> outcomes;
    const auto collect = [&](EntryReport&& report) {
        for (EntryOutcome& outcome : report.outcomes) outcomes.push_back(std::move(outcome));
    };
    ConvertEntries({sources.File("a/x/p.bmp"), sources.File("a/y/deep/../deep/p.bmp")}, {{"BMP "}}, options, 2, collect);
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[0].output, out.File("tree/x/p.bmp_Kolvex.BMP"));
    EXPECT_EQ(outcomes[1].output, out.File("tree/y/deep/p.bmp_Kolvex.BMP"));
    for (const EntryOutcome& outcome : outcomes) {
        EXPECT_EQ(outcome.result, EntryResult::Converted) << outcome.text;
        EXPECT_TRUE(fs::exists(outcome.output)) << outcome.output;
    }

    outcomes.clear();
    options.base = sources.File("a");
    ConvertEntries({sources.File("a/x/p.bmp"), sources.File("b/p.bmp"), sources.File("a/../b/p.bmp"), sources.File("a/x/../../b/p.bmp")},
                   {{"PNG "}}, options, 1, collect);
    ASSERT_EQ(outcomes.size(), 4u);
    EXPECT_EQ(outcomes[0].result, EntryResult::Converted) << outcomes[0].text;
    EXPECT_EQ(outcomes[0].output, out.File("tree/x/p.bmp_Kolvex.PNG"));
    for (size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(outcomes[i].result, EntryResult::Skipped);
        EXPECT_EQ(outcomes[i].text, "is outside the base folder " + sources.File("a"));
    }
    // Nothing was written anywhere but below the output folder.
    EXPECT_FALSE(fs::exists(out.File("b")));
    EXPECT_FALSE(fs::exists(out.File("p.bmp_Kolvex.PNG")));
    EXPECT_EQ(CommonParent({sources.File("a/x/p.bmp"), sources.File("a/y/deep/p.bmp")}), sources.File("a"));
    EXPECT_EQ(CommonParent({"/a/b/c.bmp", "/d/e.bmp"}), "/");
}

// An interrupt stops the batch: entries not started are not reported, nothing in flight is
// left behind, and what finished before stays.
TEST(ParallelBatch, AnInterruptLeavesFinishedOutputsAndNoTemporaries)
{
    TempDir sources;
    std::vector<std::string> entries;
    for (const char letter : std::string("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN")) {
        entries.push_back(sources.File(std::string(1, letter) + ".bmp"));
        WriteBmp(entries.back(), 300, 200, static_cast<uint8_t>(letter));
    }
    for (unsigned jobs : {1u, 3u}) {
        SCOPED_TRACE(jobs);
        std::atomic<int32_t> interrupt{0};
        EntryOptions options;
        options.outputDir = sources.File("out" + std::to_string(jobs));
        options.interrupt = &interrupt;
        options.stop = &interrupt;
        // Raised as soon as the first temporary appears, so most entries are still to come.
        std::thread raiser([&] {
            std::error_code error;
            while (fs::is_empty(options.outputDir, error) || error) std::this_thread::sleep_for(std::chrono::microseconds(200));
            interrupt.store(SIGINT);
        });
        size_t reported = 0;
        std::vector<std::string> written;
        ConvertEntries(entries, {{"PNG ", "TIF "}}, options, jobs, [&](EntryReport&& report) {
            ++reported;
            for (const EntryOutcome& outcome : report.outcomes) {
                if (outcome.interrupted) continue;
                EXPECT_EQ(outcome.result, EntryResult::Converted) << outcome.text;
                written.push_back(outcome.output);
            }
        });
        raiser.join();
        EXPECT_GE(reported, 1u);
        EXPECT_LT(reported, entries.size());
        std::set<std::string> names;
        for (const auto& file : fs::directory_iterator(options.outputDir)) names.insert(file.path().string());
        EXPECT_EQ(names, std::set<std::string>(written.begin(), written.end()));
    }
}

#if !defined(__SANITIZE_ADDRESS__)
// A square 24-bit BMP written row by row: this process never holds a large picture, whose freed
// memory the measured children would inherit as resident.
void WriteLargeBmp(const std::string& path, uint32_t side, uint8_t value)
{
    const uint32_t row = (side * 3 + 3) & ~3u;
    const uint32_t pixels = row * side;
    std::vector<uint8_t> header(54, 0);
    const auto put32 = [&](size_t at, uint32_t field) {
        for (int i = 0; i < 4; ++i) header[at + i] = static_cast<uint8_t>(field >> (8 * i));
    };
    header[0] = 'B';
    header[1] = 'M';
    put32(2, 54 + pixels);
    put32(10, 54);
    put32(14, 40);
    put32(18, side);
    put32(22, side);
    header[26] = 1;
    header[28] = 24;
    put32(34, pixels);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
    const std::vector<char> bytes(row, static_cast<char>(value));
    for (uint32_t y = 0; y < side; ++y) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

// The peak resident size, in kB, of a child process that converts the entries on `jobs` threads
// (0: converts nothing), so each run's peak is its own.
long ChildPeakKb(const std::vector<std::string>& entries, const std::string& outputDir, unsigned jobs)
{
    const pid_t child = fork();
    if (child == 0) {
        if (jobs > 0) {
            EntryOptions options;
            options.outputDir = outputDir;
            const std::vector<std::string> items = {"BMP "};
            ConvertEntries(entries, items, options, jobs, [](EntryReport&&) {});
        }
        _exit(0);
    }
    int status = 0;
    rusage usage{};
    if (child < 0 || wait4(child, &status, 0, &usage) != child || !WIFEXITED(status)) return -1;
    return usage.ru_maxrss;
}

// Each thread holds one entry's pictures at a time: two threads over six large pictures need
// about twice the memory of one thread, not six times. (Not under the address sanitizer, whose
// quarantine keeps freed memory resident.)
TEST(ParallelBatch, AtMostOnePictureAliveAThread)
{
    TempDir sources, out;
    std::vector<std::string> entries;
    for (int i = 0; i < 6; ++i) {
        entries.push_back(sources.File("big" + std::to_string(i) + ".bmp"));
        WriteLargeBmp(entries.back(), 2000, static_cast<uint8_t>(i * 40));  // 12 MB of pixels each
    }
    const long base = ChildPeakKb(entries, out.Path(), 0);
    const long one = ChildPeakKb(entries, out.Path(), 1) - base;
    const long two = ChildPeakKb(entries, out.Path(), 2) - base;
    ASSERT_GT(base, 0);
    EXPECT_GT(one, 12000) << "one picture is 12 MB";
    EXPECT_LT(two, 2 * one + 8192) << "one thread: " << one << " kB, two threads: " << two << " kB";
    EXPECT_EQ(std::distance(fs::directory_iterator(out.Path()), fs::directory_iterator()), 6);
}
#endif

}  // namespace
