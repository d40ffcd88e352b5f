#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "app/ConvertBatch.h"
#include "image/KvImage.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using kvtest::TempDir;

class RecordingHost : public BatchHost {
public:
    void RequestFormatChoice() override { ++requests; }
    void EntryDone(const EntryOutcome& outcome) override { outcomes.push_back(outcome); }
    int requests = 0;
    std::vector<EntryOutcome> outcomes;
};

std::vector<uint8_t> SmallBmp(uint32_t depth = 24)
{
    KvImage image(4, 3, depth, 0);
    image.Fill(1);
    if (depth <= 8) image.MakeGreyRamp();
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(kvtest::EncodeToMemory(image, FORMAT_BMP, bytes));
    return bytes;
}

bool Exists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

TEST(ConvertBatch, NamesAndExtensions)
{
    EXPECT_EQ(ExtensionOf("C:\\pics\\cat.PNG"), "PNG");
    EXPECT_EQ(ExtensionOf("/data/image"), "");
    EXPECT_EQ(ExtensionOf("/my.photos/picture"), "photos/picture");
    EXPECT_EQ(OutputPathFor("/pics/cat.png", "JPG "), "/pics/cat.png_Kolvex.JPG ");
    EXPECT_EQ(OnDiskPath(OutputPathFor("/pics/cat.png", "JPG ")), "/pics/cat.png_Kolvex.JPG");
    ASSERT_EQ(FormatItems().size(), 19u);
    EXPECT_EQ(FormatItems()[9], "WBMP ");
}

TEST(ConvertBatch, NoFormatChosenAsksOnceAndWritesNothing)
{
    TempDir dir;
    const std::string source = dir.File("a.bmp");
    ASSERT_TRUE(kvtest::WriteFile(source, SmallBmp()));
    RecordingHost host;
    ConvertBatch({source, source}, "", host);
    EXPECT_EQ(host.requests, 1);
    EXPECT_TRUE(host.outcomes.empty());
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1);

    RecordingHost idle;
    ConvertBatch({}, "BMP ", idle);
    EXPECT_EQ(idle.requests, 0);
    EXPECT_TRUE(idle.outcomes.empty());
}

TEST(ConvertBatch, ConvertsByExtensionThenByContentAndLeavesSourcesAlone)
{
    TempDir dir;
    fs::create_directory(dir.File("my.photos"));
    const std::vector<uint8_t> bmp = SmallBmp();
    const std::vector<std::string> sources = {
        dir.File("cat.BMP"), dir.File("photo.jpg"), dir.File("noextension"), dir.File("my.photos/picture"),
        dir.File("图片 (копия) é.bmp"),
    };
    for (const std::string& source : sources) ASSERT_TRUE(kvtest::WriteFile(source, bmp));
    RecordingHost host;
    ConvertBatch(sources, "BMP ", host);
    ASSERT_EQ(host.outcomes.size(), sources.size());
    for (size_t i = 0; i < sources.size(); ++i) {
        const EntryOutcome& outcome = host.outcomes[i];
        EXPECT_EQ(outcome.result, EntryResult::Written) << sources[i] << ": " << outcome.text;
        EXPECT_EQ(outcome.output, sources[i] + "_Kolvex.BMP");
        KvImage back;
        EXPECT_TRUE(back.Load(outcome.output.c_str(), FORMAT_BMP));
        EXPECT_EQ(back.Width(), 4u);
        EXPECT_EQ(kvtest::ReadFile(sources[i]), bmp);
    }
}

TEST(ConvertBatch, UnreadableFilesAreSkippedWithoutOutput)
{
    TempDir dir;
    const std::string text = dir.File("readme.txt");
    ASSERT_TRUE(kvtest::WriteFile(text, {'h', 'e', 'l', 'l', 'o', '\n'}));
    const std::string missing = dir.File("gone.bmp");
    RecordingHost host;
    ConvertBatch({text, missing}, "PNG ", host);
    ASSERT_EQ(host.outcomes.size(), 2u);
    EXPECT_EQ(host.outcomes[0].result, EntryResult::ReadFailed);
    EXPECT_EQ(host.outcomes[0].text, "Decode: Unknown or wrong format");
    EXPECT_EQ(host.outcomes[1].result, EntryResult::ReadFailed);
    EXPECT_FALSE(host.outcomes[1].text.empty());
    EXPECT_FALSE(Exists(text + "_Kolvex.PNG"));
    EXPECT_FALSE(Exists(missing + "_Kolvex.PNG"));
}

TEST(ConvertBatch, TargetsWithoutAnEncoderLeaveEmptyFiles)
{
    TempDir dir;
    const std::string source = dir.File("a.bmp");
    ASSERT_TRUE(kvtest::WriteFile(source, SmallBmp()));
    for (const char* item : {"JBG ", "WMF ", "RAW ", "WBMP "}) {
        RecordingHost host;
        ConvertBatch({source}, item, host);
        ASSERT_EQ(host.outcomes.size(), 1u);
        EXPECT_EQ(host.outcomes[0].result, EntryResult::Refused) << item;
        EXPECT_FALSE(host.outcomes[0].text.empty()) << item;
        const std::string output = OnDiskPath(OutputPathFor(source, item));
        EXPECT_TRUE(Exists(output)) << item;
        EXPECT_TRUE(kvtest::ReadFile(output).empty()) << item;
    }
}

TEST(ConvertBatch, SameEntryTwiceOverwritesAndALinkedOutputNeverTruncatesTheSource)
{
    TempDir dir;
    const std::string source = dir.File("a.bmp");
    const std::vector<uint8_t> bmp = SmallBmp(8);
    ASSERT_TRUE(kvtest::WriteFile(source, bmp));
    RecordingHost twice;
    ConvertBatch({source, source}, "BMP ", twice);
    ASSERT_EQ(twice.outcomes.size(), 2u);
    EXPECT_EQ(twice.outcomes[1].result, EntryResult::Written);

    fs::remove(source + "_Kolvex.BMP");
    fs::create_symlink(source, source + "_Kolvex.BMP");
    RecordingHost linked;
    ConvertBatch({source}, "BMP ", linked);
    ASSERT_EQ(linked.outcomes.size(), 1u);
    EXPECT_NE(linked.outcomes[0].result, EntryResult::Written);
    EXPECT_EQ(kvtest::ReadFile(source), bmp);
}

}  // namespace
