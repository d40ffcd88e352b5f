// The batch on several threads against the batch on one: the same outcomes in the same order
// and the same bytes in every output, duplicates and colliding output names included.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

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
    EXPECT_GT(expected.size(), 3u * items.size());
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

}  // namespace
