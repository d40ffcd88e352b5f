#include <gtest/gtest.h>

#include <filesystem>

#include "image/KvImage.h"
#include "support/TestSupport.h"

namespace {

using kvtest::Quote;
using kvtest::TempDir;

int Convert(const std::string& arguments, std::string* messages = nullptr)
{
    return kvtest::Run(std::string(KOLVEX_CONVERT_PATH) + " " + arguments + " 2>&1", messages);
}

std::string WriteBmp(const TempDir& dir, const std::string& name)
{
    KvImage image(3, 2, 24, 0);
    image.Fill(0x40);
    const std::string path = dir.File(name);
    EXPECT_TRUE(image.Save(path.c_str(), FORMAT_BMP));
    return path;
}

TEST(KolvexConvert, UsageErrorsExitWithTwo)
{
    std::string messages;
    EXPECT_EQ(Convert("", &messages), 2);
    EXPECT_EQ(Convert("-t XYZ a.bmp", &messages), 2);
    EXPECT_NE(messages.find("XYZ"), std::string::npos);
    EXPECT_EQ(Convert("-t png"), 2);
    for (const char* targets : {"PNG,,TIF", "PNG,", ",PNG", "PNG,XYZ", "PNG,png"}) {
        messages.clear();
        EXPECT_EQ(Convert(std::string("-t ") + targets + " a.bmp", &messages), 2) << targets;
        EXPECT_NE(messages.find("(see --help)"), std::string::npos) << targets;
    }
    EXPECT_EQ(Convert("--help"), 0);
    std::string version;
    EXPECT_EQ(Convert("--version", &version), 0);
    EXPECT_NE(version.find("1.0"), std::string::npos);
}

TEST(KolvexConvert, ConvertsReportsAndSetsTheExitStatus)
{
    TempDir dir;
    const std::string good = WriteBmp(dir, "good (1) 猫.bmp");
    std::string messages;
    EXPECT_EQ(Convert("-t bmp " + Quote(good), &messages), 0) << messages;
    KvImage back;
    EXPECT_TRUE(back.Load((good + "_Kolvex.BMP").c_str(), FORMAT_BMP));
    EXPECT_NE(messages.find("1 converted"), std::string::npos) << messages;

    messages.clear();
    const std::string missing = dir.File("missing.bmp");
    EXPECT_EQ(Convert("-t BMP " + Quote(good) + " " + Quote(missing), &messages), 1);
    EXPECT_NE(messages.find("missing.bmp: skipped"), std::string::npos) << messages;

    messages.clear();
    EXPECT_EQ(Convert("-t jbg " + Quote(good), &messages), 1);
    EXPECT_NE(messages.find("no encoder for JBG"), std::string::npos) << messages;
}

// Several targets, a damaged source and an unreadable one in one call: each outcome on its
// own line, all of them in the summary, and a status that does not claim success.
TEST(KolvexConvert, ReportsEveryOutcomeOfSeveralTargets)
{
    TempDir dir;
    const std::string good = WriteBmp(dir, "good.bmp");
    KvImage busy(48, 48, 24, 0);
    for (uint32_t y = 0; y < 48; ++y)
        for (uint32_t x = 0; x < 48 * 3; ++x) busy.RowPointer(y)[x] = static_cast<uint8_t>(x * 5 + y * 11);
    std::vector<uint8_t> jpeg;
    ASSERT_TRUE(kvtest::EncodeToMemory(busy, FORMAT_JPG, jpeg));
    jpeg.resize(jpeg.size() * 3 / 4);
    const std::string cut = dir.File("cut.jpg");
    ASSERT_TRUE(kvtest::WriteFile(cut, jpeg));
    const std::string folder = dir.File("folder.png");
    std::filesystem::create_directory(folder);

    std::string messages;
    EXPECT_EQ(Convert("-t png,BMP " + Quote(good) + " " + Quote(cut) + " " + Quote(folder), &messages), 1);
    for (const std::string& line : {good + " -> " + good + "_Kolvex.PNG\n", good + " -> " + good + "_Kolvex.BMP\n",
                                    cut + " -> " + cut + "_Kolvex.PNG: partial: ", folder + ": skipped: is a directory\n",
                                    std::string("2 converted, 2 partial, 1 skipped, 0 not written\n")})
        EXPECT_NE(messages.find(line), std::string::npos) << line << "\nin:\n" << messages;

    messages.clear();
    EXPECT_EQ(Convert("-t PNG,BMP " + Quote(good), &messages), 0) << messages;
}

// Peers disagree on what the fourth byte of a 32-bit bitmap means; colours must agree.
kvtest::Rgba Opaque(kvtest::Rgba image)
{
    for (size_t i = 3; i < image.pixels.size(); i += 4) image.pixels[i] = 255;
    return image;
}

TEST(KolvexConvert, CorpusBitmapsWrittenAsBmpReadTheSameInPeerDecoders)
{
    const std::vector<std::string> files = kvtest::CorpusFiles("bmp");
    if (files.empty()) GTEST_SKIP() << "corpus not available";
    const bool magick = kvtest::HaveTool("convert");
    const bool pillow = !kvtest::PythonWithPillow().empty();
    if (!magick && !pillow) GTEST_SKIP() << "no peer decoder installed";
    TempDir dir;
    int compared = 0;
    for (const std::string& name : files) {
        if (!std::filesystem::exists(kvtest::CorpusDir() + "/bmp/" + name + ".ref.png")) continue;
        const std::string source = dir.File(name);
        std::filesystem::copy_file(kvtest::CorpusDir() + "/bmp/" + name, source);
        KvImage decoded;
        if (!decoded.Load(source.c_str(), FORMAT_BMP)) continue;  // refused files have no output to check
        std::string messages;
        ASSERT_EQ(Convert("-t BMP " + Quote(source), &messages), 0) << messages;
        const std::string output = source + "_Kolvex.BMP";
        const kvtest::Rgba ours = Opaque(kvtest::ToRgba(decoded));
        for (const kvtest::PeerPicture& theirs : kvtest::ReadWithPeers(output)) {
            EXPECT_EQ(kvtest::Describe(kvtest::Compare(Opaque(theirs.picture), ours)), kvtest::Describe({}))
                << name << " (" << theirs.peer << ")";
        }
        ++compared;
    }
    EXPECT_GT(compared, 0);
}

}  // namespace
