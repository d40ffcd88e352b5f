#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "batch/ConvertBatch.h"
#include "batch/FormatNames.h"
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
}

// The batch maps an item to its format the way the drop-down text always was mapped; the
// table's ids must say the same, or the window and the command line would disagree.
TEST(ConvertBatch, FormatNameTableAgreesWithTheExtensionMapping)
{
    for (const FormatName& format : kFormatNames) {
        EXPECT_EQ(FormatFromExtension(ItemText(format)), format.format) << format.name;
        EXPECT_EQ(ItemText(format), std::string(format.name) + " ");
        EXPECT_EQ(FindFormatName(format.name), &format);
    }
    EXPECT_EQ(FindFormatName("wbmp")->format, FORMAT_WBMP);
    EXPECT_EQ(FindFormatName("WBMP ")->format, FORMAT_WBMP);
    for (const char* unknown : {"", " ", "WBM", "JPEG", "PNG  ", "TIFF"}) EXPECT_EQ(FindFormatName(unknown), nullptr) << unknown;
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
        EXPECT_EQ(outcome.result, EntryResult::Converted) << sources[i] << ": " << outcome.text;
        EXPECT_EQ(outcome.output, sources[i] + "_Kolvex.BMP");
        KvImage back;
        EXPECT_TRUE(back.Load(outcome.output.c_str(), FORMAT_BMP));
        EXPECT_EQ(back.Width(), 4u);
        EXPECT_EQ(kvtest::ReadFile(sources[i]), bmp);
    }
}

// Each reason comes from what opening the file found, so a user can tell a typo from a
// folder from a file that lost its content.
TEST(ConvertBatch, UnreadableFilesAreSkippedWithTheirReasonAndNoOutput)
{
    TempDir dir;
    const std::string text = dir.File("readme.txt");
    ASSERT_TRUE(kvtest::WriteFile(text, {'h', 'e', 'l', 'l', 'o', '\n'}));
    const std::string folder = dir.File("folder.png");
    fs::create_directory(folder);
    const std::string empty = dir.File("empty.png");
    ASSERT_TRUE(kvtest::WriteFile(empty, {}));
    const std::string pipe = dir.File("pipe.bmp");
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    const std::string locked = dir.File("locked.bmp");
    ASSERT_TRUE(kvtest::WriteFile(locked, SmallBmp()));
    fs::permissions(locked, fs::perms::none);
    const bool lockWorks = access(locked.c_str(), R_OK) != 0;  // not for root
    const struct {
        std::string path;
        std::string text;
    } cases[] = {
        {text, "Decode: Unknown or wrong format"},
        {dir.File("gone.bmp"), "no such file or directory"},
        {folder, "is a directory"},
        {empty, "empty file"},
        {pipe, "not a regular file"},
        {locked, lockWorks ? "permission denied" : ""},
    };
    for (const auto& unreadable : cases) {
        if (unreadable.text.empty()) continue;
        const std::vector<EntryOutcome> outcomes =
            ConvertEntry(unreadable.path, std::vector<std::string>{"PNG ", "BMP "});
        ASSERT_EQ(outcomes.size(), 1u) << unreadable.path;
        EXPECT_EQ(outcomes[0].result, EntryResult::Skipped);
        EXPECT_EQ(outcomes[0].text, unreadable.text);
        EXPECT_TRUE(outcomes[0].output.empty());
        EXPECT_FALSE(Exists(unreadable.path + "_Kolvex.PNG"));
        EXPECT_FALSE(Exists(unreadable.path + "_Kolvex.BMP"));
    }
}

// A refusal must neither leave an empty file that looks like a result nor destroy the output
// an earlier run wrote under the same name.
TEST(ConvertBatch, RefusalsLeaveNoFileAndKeepAnEarlierOutput)
{
    TempDir dir;
    const std::string source = dir.File("a.bmp");
    ASSERT_TRUE(kvtest::WriteFile(source, SmallBmp()));
    const std::vector<uint8_t> earlier = {'e', 'a', 'r', 'l', 'i', 'e', 'r'};
    const struct {
        const char* item;
        const char* text;
    } cases[] = {
        {"JBG ", "no encoder for JBG"},
        {"RAW ", nullptr},
        {"WBMP ", nullptr},  // 24 bits: the WBMP encoder takes only 1-bit pictures
    };
    for (const auto& refusal : cases) {
        for (bool withEarlier : {false, true}) {
            const std::string output = OnDiskPath(OutputPathFor(source, refusal.item));
            if (withEarlier) {
                ASSERT_TRUE(kvtest::WriteFile(output, earlier));
            }
            const std::vector<EntryOutcome> outcomes = ConvertEntry(source, std::vector<std::string>{refusal.item});
            ASSERT_EQ(outcomes.size(), 1u);
            EXPECT_EQ(outcomes[0].result, EntryResult::Refused) << refusal.item;
            EXPECT_EQ(outcomes[0].output, output);
            if (refusal.text) {
                EXPECT_EQ(outcomes[0].text, refusal.text);
            }
            EXPECT_FALSE(outcomes[0].text.empty()) << refusal.item;
            if (withEarlier) {
                EXPECT_EQ(kvtest::ReadFile(output), earlier) << refusal.item;
            } else {
                EXPECT_FALSE(Exists(output)) << refusal.item;
            }
            fs::remove(output);
            // Nothing but the source remains: no temporary file left behind.
            EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1) << refusal.item;
        }
    }
}

TEST(ConvertBatch, OutputsReplaceLinksAndNeverWriteThroughThem)
{
    TempDir dir;
    const std::string source = dir.File("a.bmp");
    const std::vector<uint8_t> bmp = SmallBmp(8);
    ASSERT_TRUE(kvtest::WriteFile(source, bmp));
    const std::string output = source + "_Kolvex.BMP";

    // The same entry twice: the second output replaces the first.
    RecordingHost twice;
    ConvertBatch({source, source}, "BMP ", twice);
    ASSERT_EQ(twice.outcomes.size(), 2u);
    EXPECT_EQ(twice.outcomes[1].result, EntryResult::Converted);
    const std::vector<uint8_t> converted = kvtest::ReadFile(output);

    // An output name that links elsewhere, to the source itself or to any other file: the
    // link is replaced by the output and what it pointed to stays as it was.
    const std::string victim = dir.File("victim");
    ASSERT_TRUE(kvtest::WriteFile(victim, {'v'}));
    for (const std::string& target : {source, victim}) {
        fs::remove(output);
        fs::create_symlink(target, output);
        const std::vector<EntryOutcome> outcomes = ConvertEntry(source, std::vector<std::string>{"BMP "});
        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_EQ(outcomes[0].result, EntryResult::Converted) << outcomes[0].text;
        EXPECT_FALSE(fs::is_symlink(output));
        EXPECT_EQ(kvtest::ReadFile(output), converted);
    }
    EXPECT_EQ(kvtest::ReadFile(source), bmp);
    EXPECT_EQ(kvtest::ReadFile(victim), std::vector<uint8_t>{'v'});

    // A source that is itself a link to its output name would lose its picture: refused.
    const std::string linkedSource = dir.File("b.bmp");
    const std::string linkedOutput = linkedSource + "_Kolvex.BMP";
    ASSERT_TRUE(kvtest::WriteFile(linkedOutput, bmp));
    fs::create_symlink(linkedOutput, linkedSource);
    const std::vector<EntryOutcome> outcomes = ConvertEntry(linkedSource, std::vector<std::string>{"BMP "});
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].result, EntryResult::Refused);
    EXPECT_EQ(kvtest::ReadFile(linkedOutput), bmp);
}

}  // namespace
