#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "batch/ConvertBatch.h"
#include "batch/FormatNames.h"
#include "batch/OutputFile.h"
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
    std::ofstream{empty};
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
        {"JBG ", "JBIG holds only black-and-white and grey pictures"},
        {"WBMP ", nullptr},  // 24 bits: the WBMP encoder takes only 1-bit pictures
    };
    EntryOptions refuse;  // as with --no-reduce: a picture the target cannot hold is refused
    refuse.reduce = false;
    for (const auto& refusal : cases) {
        for (bool withEarlier : {false, true}) {
            const std::string output = OnDiskPath(OutputPathFor(source, refusal.item));
            if (withEarlier) {
                ASSERT_TRUE(kvtest::WriteFile(output, earlier));
            }
            const std::vector<EntryOutcome> outcomes = ConvertEntry(source, std::vector<std::string>{refusal.item}, refuse);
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

// The outputs of one entry, by item, read back and removed so the next run starts clean.
std::map<std::string, std::vector<uint8_t>> TakeOutputs(const std::vector<EntryOutcome>& outcomes,
                                                        const std::vector<std::string>& items)
{
    std::map<std::string, std::vector<uint8_t>> written;
    for (size_t i = 0; i < outcomes.size(); ++i) {
        const EntryOutcome& outcome = outcomes[i];
        const std::string key = outcome.result == EntryResult::Skipped ? "skipped" : items[i];
        if (outcome.result == EntryResult::Converted || outcome.result == EntryResult::Partial) {
            written[key] = kvtest::ReadFile(outcome.output);
            fs::remove(outcome.output);
        } else {
            written[key] = std::vector<uint8_t>(outcome.text.begin(), outcome.text.end());
        }
    }
    return written;
}

// Every target whose encoder takes a colour picture writes one that reads back at its size.
// The outputs go through a temporary file that the encoders may also read back (libtiff
// re-reads what it wrote while it completes a directory).
TEST(ConvertBatch, EveryTargetThatTakesColourWritesAReadableFile)
{
    TempDir dir;
    const std::string source = dir.File("colour.bmp");
    KvImage picture(40, 30, 24, 0);
    for (uint32_t y = 0; y < 30; ++y)
        for (uint32_t x = 0; x < 40 * 3; ++x) picture.RowPointer(y)[x] = static_cast<uint8_t>(x * 5 + y * 7);
    ASSERT_TRUE(picture.Save(source.c_str(), FORMAT_BMP)) << picture.LastError();

    const std::set<std::string> refused = {};
    // Targets that cannot hold 24-bit colour get the picture reduced, and say so.
    const std::set<std::string> reduced = {"WBMP", "JBG", "PGX", "SKA", "GIF"};
    std::vector<std::string> items;
    for (const FormatName& format : kFormatNames) items.push_back(ItemText(format));
    const std::vector<EntryOutcome> outcomes = ConvertEntry(source, items);
    ASSERT_EQ(outcomes.size(), items.size());
    for (size_t i = 0; i < outcomes.size(); ++i) {
        const std::string name(kFormatNames[i].name);
        const EntryOutcome& outcome = outcomes[i];
        if (refused.count(name)) {
            EXPECT_EQ(outcome.result, EntryResult::Refused) << name;
            EXPECT_FALSE(Exists(outcome.output)) << name;
            continue;
        }
        ASSERT_EQ(outcome.result, EntryResult::Converted) << name << ": " << outcome.text;
        EXPECT_EQ(outcome.reduced.empty(), !reduced.count(name)) << name << ": " << outcome.reduced;
        KvImage back;
        ASSERT_TRUE(back.Load(outcome.output.c_str(), kFormatNames[i].format)) << name << ": " << back.LastError();
        EXPECT_EQ(back.Width(), 40u) << name;
        EXPECT_EQ(back.Height(), 30u) << name;
    }
}

// --lossless: AVIF, JPEG XL and WebP come back with every pixel; without it they are lossy.
TEST(ConvertBatch, LosslessOptionWritesTheLossyFormatsExactly)
{
    TempDir dir;
    const std::string source = dir.File("colour.bmp");
    KvImage picture(40, 30, 24, 0);
    for (uint32_t y = 0; y < 30; ++y)
        for (uint32_t x = 0; x < 40 * 3; ++x) picture.RowPointer(y)[x] = static_cast<uint8_t>(x * 37 + y * 91);
    ASSERT_TRUE(picture.Save(source.c_str(), FORMAT_BMP)) << picture.LastError();
    for (const bool lossless : {true, false}) {
        EntryOptions options;
        options.lossless = lossless;
        const std::vector<std::string> items = {"AVIF ", "JXL ", "WEBP "};
        const std::vector<EntryOutcome> outcomes = ConvertEntry(source, items, options);
        ASSERT_EQ(outcomes.size(), items.size());
        for (const EntryOutcome& outcome : outcomes) {
            ASSERT_EQ(outcome.result, EntryResult::Converted) << outcome.output << ": " << outcome.text;
            KvImage back;
            ASSERT_TRUE(back.Load(outcome.output.c_str(), FORMAT_UNKNOWN)) << back.LastError();
            const kvtest::Difference difference = kvtest::Compare(kvtest::ToRgba(back), kvtest::ToRgba(picture));
            if (lossless) {
                EXPECT_EQ(difference.pixels, 0u) << outcome.output << ": " << kvtest::Describe(difference);
            } else {
                EXPECT_GT(difference.pixels, 0u) << outcome.output << " is lossless without the option";
            }
        }
    }
}

// Several targets from one read must give what separate runs give: an encoder that touches
// the picture it was handed would change every output written after it.
TEST(ConvertBatch, SeveralTargetsFromOneReadMatchSeparateRunsInAnyOrder)
{
    const std::string corpus = kvtest::CorpusDir();
    if (corpus.empty()) GTEST_SKIP() << "corpus not available";
    const std::vector<std::string> items = {"PNG ", "TIF ", "JPG ", "BMP ", "GIF ", "TGA "};
    const std::vector<std::string> reversed(items.rbegin(), items.rend());
    constexpr size_t kPerFolder = 6;
    TempDir dir;
    int compared = 0;
    for (const char* folder : {"bmp", "gif", "png", "jpeg", "tiff", "tga", "ico", "pcx", "wbmp"}) {
        const std::vector<std::string> names = kvtest::CorpusFiles(folder);
        const size_t stride = std::max<size_t>(1, names.size() / kPerFolder);
        for (size_t n = 0; n < names.size(); n += stride) {
            const std::string source = dir.File(names[n]);
            fs::copy_file(corpus + "/" + folder + "/" + names[n], source, fs::copy_options::overwrite_existing);
            const auto together = TakeOutputs(ConvertEntry(source, items), items);
            if (together.count("skipped")) continue;
            EXPECT_EQ(TakeOutputs(ConvertEntry(source, reversed), reversed), together) << folder << "/" << names[n];
            for (const std::string& item : items) {
                const auto alone = TakeOutputs(ConvertEntry(source, std::vector<std::string>{item}), {item});
                EXPECT_EQ(alone.at(item), together.at(item)) << folder << "/" << names[n] << " to " << item;
            }
            fs::remove(source);
            ++compared;
        }
    }
    EXPECT_GT(compared, 20);
}

// A picture recovered from a damaged source is written, but must never pass for a clean one.
TEST(ConvertBatch, DamagedSourcesAreWrittenAndReportedPartial)
{
    // Busy pixels, so most of the stream is scan data and the cut falls inside it.
    KvImage picture(64, 64, 24, 0);
    for (uint32_t y = 0; y < 64; ++y)
        for (uint32_t x = 0; x < 64 * 3; ++x) picture.RowPointer(y)[x] = static_cast<uint8_t>(x * 7 + y * 13);
    std::vector<uint8_t> jpeg;
    ASSERT_TRUE(kvtest::EncodeToMemory(picture, FORMAT_JPG, jpeg));
    jpeg.resize(jpeg.size() * 3 / 4);
    TempDir dir;
    const std::string source = dir.File("cut.jpg");
    ASSERT_TRUE(kvtest::WriteFile(source, jpeg));
    EntryOptions refuse;
    refuse.reduce = false;
    const std::vector<EntryOutcome> outcomes = ConvertEntry(source, std::vector<std::string>{"PNG ", "WBMP "}, refuse);
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[0].result, EntryResult::Partial);
    EXPECT_FALSE(outcomes[0].text.empty());
    KvImage back;
    EXPECT_TRUE(back.Load(outcomes[0].output.c_str(), FORMAT_PNG));
    EXPECT_EQ(back.Width(), 64u);
    // A refusal still wins over the damage: nothing was written for it.
    EXPECT_EQ(outcomes[1].result, EntryResult::Refused);
}

// A small file system of its own, so the test can fill it; unmounted however the test ends.
class SmallFileSystem {
public:
    SmallFileSystem(const std::string& path, const char* size) : path(path)
    {
        mounted = mount("tmpfs", path.c_str(), "tmpfs", 0, size) == 0;
    }
    ~SmallFileSystem()
    {
        if (mounted) umount2(path.c_str(), MNT_DETACH);
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;
    bool Mounted() const { return mounted; }
    uint64_t FreeBytes() const
    {
        struct statvfs status;
        return statvfs(path.c_str(), &status) == 0 ? uint64_t{status.f_bavail} * status.f_frsize : 0;
    }

private:
    std::string path;
    bool mounted = false;
};

TEST(ConvertBatch, AFullDiskFailsThatOutputCleanlyAndTheBatchGoesOn)
{
    TempDir dir;
    SmallFileSystem disk(dir.Path(), "size=256k");
    if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here (needs root): " << SystemReason(errno);
    KvImage large(120, 100, 24, 0);
    large.Fill(0x33);
    std::vector<uint8_t> largeBmp;
    ASSERT_TRUE(kvtest::EncodeToMemory(large, FORMAT_BMP, largeBmp));
    const std::string big = dir.File("big.bmp");
    const std::string small = dir.File("small.bmp");
    ASSERT_TRUE(kvtest::WriteFile(big, largeBmp));
    ASSERT_TRUE(kvtest::WriteFile(small, SmallBmp()));
    const std::string earlier = big + "_Kolvex.BMP";
    ASSERT_TRUE(kvtest::WriteFile(earlier, {'o', 'l', 'd'}));
    // Leave room for the small output only.
    const uint64_t room = 8192;
    ASSERT_GT(disk.FreeBytes(), room);
    ASSERT_TRUE(kvtest::WriteFile(dir.File("filler"), std::vector<uint8_t>(disk.FreeBytes() - room, 0)));
    ASSERT_LT(disk.FreeBytes(), largeBmp.size());

    RecordingHost host;
    ConvertBatch({big, small}, "BMP ", host);
    ASSERT_EQ(host.outcomes.size(), 2u);
    EXPECT_EQ(host.outcomes[0].result, EntryResult::Refused);
    EXPECT_EQ(host.outcomes[0].text, "no space left on device");
    EXPECT_EQ(kvtest::ReadFile(earlier), (std::vector<uint8_t>{'o', 'l', 'd'}));
    EXPECT_EQ(kvtest::ReadFile(big), largeBmp);
    EXPECT_EQ(host.outcomes[1].result, EntryResult::Converted) << host.outcomes[1].text;
    EXPECT_EQ(kvtest::ReadFile(small + "_Kolvex.BMP"), SmallBmp());
    // Only what we put there and the one finished output: no temporary file left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 5);
}

// A second run over a folder (find | kolvex-convert) must not convert the first run's outputs
// again: names ending in "_Kolvex." and one of our target names as we write them are skipped.
TEST(ConvertBatch, OurOwnOutputsAreNotTakenForSources)
{
    const struct {
        const char* name;
        bool output;
    } names[] = {
        {"/p/a.png_Kolvex.PNG", true},   {"a.bmp_Kolvex.WBMP", true},       {"/p/a_Kolvex.JPG", true},
        {"/p/a.png_Kolvex.png", false},  {"/p/a.png_Kolvex.JPEG", false},   {"/p/a.png_Kolvex.PNG.bak", false},
        {"/p_Kolvex.PNG/a.bmp", false},  {"/p/a.png_Kolvex.", false},       {"/p/a.png_kolvex.PNG", false},
    };
    for (const auto& name : names) EXPECT_EQ(IsEarlierOutputName(name.name), name.output) << name.name;

    TempDir dir;
    const std::string source = dir.File("a.bmp");
    ASSERT_TRUE(kvtest::WriteFile(source, SmallBmp()));
    ASSERT_EQ(ConvertEntry(source, std::vector<std::string>{"BMP "})[0].result, EntryResult::Converted);
    const std::string earlier = source + "_Kolvex.BMP";
    EntryOptions options;
    options.skipEarlierOutputs = true;
    const std::vector<EntryOutcome> skipped = ConvertEntry(earlier, std::vector<std::string>{"BMP "}, options);
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].result, EntryResult::Skipped);
    EXPECT_EQ(skipped[0].text, "is an output of an earlier run");
    EXPECT_TRUE(skipped[0].earlierOutput);
    EXPECT_FALSE(Exists(earlier + "_Kolvex.BMP"));
    options.skipEarlierOutputs = false;
    EXPECT_EQ(ConvertEntry(earlier, std::vector<std::string>{"BMP "}, options)[0].result, EntryResult::Converted);
    EXPECT_TRUE(Exists(earlier + "_Kolvex.BMP"));
}

// A new output gets what any new file gets under the umask, whatever the file it replaces had.
TEST(ConvertBatch, OutputsGetTheUmaskPermissionsOfANewFile)
{
    TempDir dir;
    const std::string source = dir.File("a.bmp");
    ASSERT_TRUE(kvtest::WriteFile(source, SmallBmp()));
    const std::string output = source + "_Kolvex.BMP";
    ASSERT_TRUE(kvtest::WriteFile(output, {'x'}));
    chmod(output.c_str(), 0600);
    const mode_t previous = umask(027);
    const std::vector<EntryOutcome> outcomes = ConvertEntry(source, std::vector<std::string>{"BMP "});
    umask(previous);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].result, EntryResult::Converted);
    struct stat status;
    ASSERT_EQ(stat(output.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0640u);
}

}  // namespace
