// Outputs through temporaries: what a killed run leaves is recognised by name and lock and
// removed, and nothing else ever is.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "batch/ConvertBatch.h"
#include "batch/OutputFile.h"
#include "image/KvImage.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using kvtest::TempDir;

std::set<std::string> Names(const std::string& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

TEST(OutputFile, TemporaryNamesAreRecognisedExactly)
{
    const struct {
        const char* name;
        bool temporary;
    } cases[] = {
        {".a.png_Kolvex.PNG.kolvex-tmp-Ab3dE9", true},
        {".x.kolvex-tmp-000000", true},
        {".kolvex-tmp-Ab3dE9", false},                     // no name before the marker
        {"a.png_Kolvex.PNG.kolvex-tmp-Ab3dE9", false},     // not hidden
        {".a.png_Kolvex.PNG.kolvex-tmp-Ab3dE", false},     // five letters
        {".a.png_Kolvex.PNG.kolvex-tmp-Ab3dE99", false},   // seven letters
        {".a.png_Kolvex.PNG.kolvex-tmp-Ab3d-9", false},
        {".a.png_Kolvex.PNG.kolvex-tmp-Ab3dE9.bak", false},
        {".a.png_Kolvex.PNG.Ab3dE9xy", false},             // an older run's naming: not ours to judge
    };
    for (const auto& c : cases) EXPECT_EQ(IsTemporaryName(c.name), c.temporary) << c.name;
}

// Only unlocked files of our exact temporary and claim patterns go; a live writer's locked
// temporary, links, folders and look-alikes stay.
TEST(OutputFile, StaleTemporariesAreRemovedAndNothingElse)
{
    TempDir dir;
    const std::string stale = ".a.bmp_Kolvex.PNG.kolvex-tmp-Stale1";
    const std::string live = ".b.bmp_Kolvex.PNG.kolvex-tmp-Live01";
    const std::string claim = ".c.bmp_Kolvex.PNG.kolvex-new-Claim1";
    const std::string lookAlike = ".e.bmp_Kolvex.PNG.kolvex-tmp-Stale1.keep";
    const std::string visible = "f.bmp_Kolvex.PNG.kolvex-tmp-Stale1";
    const std::string folder = ".g.kolvex-tmp-Folder";
    const std::string link = ".h.kolvex-tmp-Link01";
    const std::string victim = "victim.txt";
    for (const std::string& name : {stale, live, claim, lookAlike, visible, victim})
        ASSERT_TRUE(kvtest::WriteFile(dir.File(name), {'x'}));
    fs::create_directory(dir.File(folder));
    fs::create_symlink(victim, dir.File(link));
    const int held = open(dir.File(live).c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);

    EXPECT_EQ(RemoveStaleTemporaries(dir.Path()), 2u);
    EXPECT_EQ(Names(dir.Path()),
              (std::set<std::string>{live, lookAlike, visible, folder, link, victim}));
    EXPECT_EQ(kvtest::ReadFile(dir.File(victim)), std::vector<uint8_t>{'x'});
    close(held);
    // Once its writer is gone the lock can be taken, and the leftover goes too.
    EXPECT_EQ(RemoveStaleTemporaries(dir.Path()), 1u);
    EXPECT_EQ(Names(dir.Path()).count(live), 0u);
}

// The first output a run writes into a folder clears what a killed run left there.
TEST(OutputFile, WritingIntoAFolderRemovesAKilledRunsTemporaries)
{
    TempDir dir;
    KvImage picture(3, 2, 24, 0);
    picture.Fill(9);
    const std::string source = dir.File("a.bmp");
    ASSERT_TRUE(picture.Save(source.c_str(), FORMAT_BMP));
    const std::string leftover = dir.File(".a.bmp_Kolvex.PNG.kolvex-tmp-k1lled");
    ASSERT_TRUE(kvtest::WriteFile(leftover, {'h', 'a', 'l', 'f'}));
    const std::vector<EntryOutcome> outcomes = ConvertEntry(source, std::vector<std::string>{"PNG "});
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].result, EntryResult::Converted) << outcomes[0].text;
    EXPECT_EQ(Names(dir.Path()), (std::set<std::string>{"a.bmp", "a.bmp_Kolvex.PNG"}));
}

// While the encoder writes, the temporary carries our name and our lock: another run's sweep
// cannot take it, and after the commit nothing but the output is left.
TEST(OutputFile, TheTemporaryIsLockedWhileWrittenAndGoneAfterwards)
{
    TempDir dir;
    const std::string path = dir.File("out.bin");
    for (bool commit : {true, false}) {
        OutputFile output;
        ASSERT_EQ(output.Create(path), "");
        output.Stream().Write("data", 1, 4);
        std::string temporary;
        for (const std::string& name : Names(dir.Path()))
            if (IsTemporaryName(name)) temporary = name;
        ASSERT_FALSE(temporary.empty());
        EXPECT_EQ(temporary.rfind(".out.bin.kolvex-tmp-", 0), 0u) << temporary;
        EXPECT_EQ(RemoveStaleTemporaries(dir.Path()), 0u);
        if (commit) {
            EXPECT_EQ(output.Commit(), "");
            EXPECT_EQ(kvtest::ReadFile(path), (std::vector<uint8_t>{'d', 'a', 't', 'a'}));
        } else {
            output.Discard();
        }
        EXPECT_EQ(Names(dir.Path()), (std::set<std::string>{"out.bin"}));
    }
}

TEST(OutputFile, FoldersAreMadeWithTheirParents)
{
    TempDir dir;
    EXPECT_EQ(MakeFolders(dir.File("a/b/c")), "");
    EXPECT_TRUE(fs::is_directory(dir.File("a/b/c")));
    EXPECT_EQ(MakeFolders(dir.File("a/b/c/")), "");
    ASSERT_TRUE(kvtest::WriteFile(dir.File("file"), {'x'}));
    EXPECT_EQ(MakeFolders(dir.File("file")), SystemReason(ENOTDIR));
    EXPECT_EQ(MakeFolders(dir.File("file/below")), SystemReason(ENOTDIR));
}

}  // namespace
