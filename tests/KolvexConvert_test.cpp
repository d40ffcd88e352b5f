#include <gtest/gtest.h>

#include "app/ConvertBatch.h"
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
    EXPECT_NE(messages.find("Encode: Unknown format"), std::string::npos) << messages;
}

}  // namespace
