// Reading outputs back: every target that writes a picture must read back as written (exact
// for lossless ones, a PSNR for lossy ones), and a damaged output must be caught.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "batch/ConvertBatch.h"
#include "batch/FormatNames.h"
#include "batch/Verify.h"
#include "image/KvFile.h"
#include "image/KvImage.h"
#include "support/TestSupport.h"

namespace {

using kvtest::TempDir;

KvImage Busy(uint32_t width, uint32_t height)
{
    KvImage picture(width, height, 24, 0);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width * 3; ++x) picture.RowPointer(y)[x] = static_cast<uint8_t>((x * 5 + y * 7) / 3);
    return picture;
}

Verification VerifyBytes(const KvImage& written, std::vector<uint8_t> bytes, uint32_t format)
{
    KvMemFile stream(bytes.data(), static_cast<int32_t>(bytes.size()));
    return VerifyOutput(written, stream, format);
}

TEST(Verify, DamagedOrWrongOutputsFail)
{
    KvImage picture = Busy(24, 16);
    std::vector<uint8_t> bmp;
    ASSERT_TRUE(kvtest::EncodeToMemory(picture, FORMAT_BMP, bmp));
    const Verification good = VerifyBytes(picture, bmp, FORMAT_BMP);
    EXPECT_TRUE(good.matched) << good.text;
    EXPECT_FALSE(good.psnr);

    std::vector<uint8_t> flipped = bmp;
    ASSERT_GT(flipped.size(), 54u);
    flipped.at(flipped.size() - 1) ^= 0x01;  // one bit of the last pixel
    EXPECT_EQ(VerifyBytes(picture, flipped, FORMAT_BMP).text, "verification failed: the colours differ from the picture written");
    std::vector<uint8_t> empty;
    EXPECT_EQ(VerifyBytes(picture, empty, FORMAT_BMP).text.rfind("verification failed: the output does not read back", 0), 0u);

    KvImage other = Busy(24, 17);
    EXPECT_EQ(VerifyBytes(other, bmp, FORMAT_BMP).text, "verification failed: the output reads back as 24 x 16 instead of 24 x 17");

    // A lossy output of another picture is no output of this one.
    std::vector<uint8_t> jpeg;
    ASSERT_TRUE(kvtest::EncodeToMemory(picture, FORMAT_JPG, jpeg));
    const Verification close = VerifyBytes(picture, jpeg, FORMAT_JPG);
    EXPECT_TRUE(close.matched) << close.text;
    ASSERT_TRUE(close.psnr);
    EXPECT_GT(*close.psnr, 30.0);
    KvImage inverted = Busy(24, 16);
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 24 * 3; ++x) inverted.RowPointer(y)[x] = static_cast<uint8_t>(255 - inverted.RowPointer(y)[x]);
    const Verification wrong = VerifyBytes(inverted, jpeg, FORMAT_JPG);
    EXPECT_FALSE(wrong.matched);
    EXPECT_EQ(wrong.text.rfind("verification failed: PSNR ", 0), 0u) << wrong.text;
}

// Every target, from a true-colour picture, a palette picture with transparency and one with
// an alpha plane: nothing the encoders legitimately do may count as a mismatch.
TEST(Verify, EveryWrittenTargetReadsBackAsWritten)
{
    TempDir dir;
    KvImage colour = Busy(40, 30);
    KvImage palette(33, 17, 8, 0);
    for (uint32_t i = 0; i < 256; ++i) palette.SetPaletteEntry(i, static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i * 3));
    for (uint32_t y = 0; y < 17; ++y)
        for (uint32_t x = 0; x < 33; ++x) palette.RowPointer(y)[x] = static_cast<uint8_t>(x * 7 + y);
    palette.SetTransparentIndex(5);
    KvImage withAlpha = Busy(20, 12);
    ASSERT_TRUE(withAlpha.CreateAlpha());
    for (uint32_t i = 0; i < 20 * 12; ++i) withAlpha.AlphaPlane()[i] = static_cast<uint8_t>(i * 17);
    const struct {
        const char* name;
        KvImage* picture;
        uint32_t format;
    } sources[] = {{"colour.bmp", &colour, FORMAT_BMP}, {"palette.bmp", &palette, FORMAT_BMP}, {"alpha.png", &withAlpha, FORMAT_PNG}};
    std::vector<std::string> items;
    for (const FormatName& format : kFormatNames) items.push_back(ItemText(format));
    EntryOptions options;
    options.verify = true;
    int verified = 0;
    for (const auto& source : sources) {
        const std::string path = dir.File(source.name);
        ASSERT_TRUE(source.picture->Save(path.c_str(), source.format)) << source.picture->LastError();
        const std::vector<EntryOutcome> outcomes = ConvertEntry(path, items, options);
        ASSERT_EQ(outcomes.size(), items.size());
        for (size_t i = 0; i < outcomes.size(); ++i) {
            const EntryOutcome& outcome = outcomes[i];
            SCOPED_TRACE(std::string(source.name) + " to " + items[i] + ": " + outcome.text);
            // A DNG is developed when read, and the raw library reads none under 22 pixels a
            // side: reading it back says nothing of what was written.
            if (items[i] == "RAW ") continue;
            EXPECT_EQ(outcome.text.find("verification"), std::string::npos);
            if (outcome.result != EntryResult::Converted) continue;
            EXPECT_TRUE(outcome.verified);
            const std::set<std::string> lossy = {"JPG ", "JP2 ", "JPC ", "AVIF ", "HEIC ", "JXL ", "WEBP "};
            if (lossy.count(items[i])) {
                ASSERT_TRUE(outcome.psnr);
                EXPECT_GT(*outcome.psnr, 20.0);
            }
            ++verified;
        }
    }
    EXPECT_GT(verified, 30);
}

}  // namespace
