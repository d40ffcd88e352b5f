// The reading steps of every codec against each other: the fallback's fixed order, the
// signature checks the fallback trusts, and the header step against the pixel step over the
// whole corpus (a probe that says another size than the decode lets a size guard be fooled).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "image/CodecSlot.h"
#include "image/KvFile.h"
#include "image/KvImage.h"
#include "support/TestSupport.h"

namespace {

const CodecSlot* SlotServing(uint32_t format)
{
    for (const CodecSlot& slot : CodecFallbackOrder())
        if (slot.Serves(format)) return &slot;
    return nullptr;
}

// A metafile's header gives the frame's size; the render is that size cut down to the raster
// cap, which only drawing applies. Every other codec's header says the size of the picture.
void ExpectSizeAgrees(uint32_t width, uint32_t height, const KvImage& image)
{
    if (image.Format() == FORMAT_WMF) {
        EXPECT_GE(width, image.Width());
        EXPECT_GE(height, image.Height());
        return;
    }
    EXPECT_EQ(width, image.Width());
    EXPECT_EQ(height, image.Height());
}

bool RunHeaderStep(const CodecSlot& slot, const std::vector<uint8_t>& bytes, CodecHeader& found)
{
    std::vector<uint8_t> copy = bytes;
    KvMemFile stream(copy.empty() ? nullptr : copy.data(), static_cast<int32_t>(copy.size()));
    std::unique_ptr<KvImage> codec = slot.make();
    return slot.header(*codec, &stream, FORMAT_UNKNOWN, found);
}

TEST(CodecSteps, TheFallbackTriesTheDecodersInItsFixedOrder)
{
    const std::vector<std::pair<uint32_t, uint32_t>> expected = {
        {FORMAT_BMP, FORMAT_BMP}, {FORMAT_JPG, FORMAT_JPG}, {FORMAT_ICO, FORMAT_ICO},   {FORMAT_GIF, FORMAT_GIF},
        {FORMAT_PNG, FORMAT_PNG}, {FORMAT_TIF, FORMAT_TIF}, {FORMAT_MNG, FORMAT_MNG},   {FORMAT_WEBP, FORMAT_WEBP},
        {FORMAT_AVIF, FORMAT_AVIF}, {FORMAT_HEIC, FORMAT_HEIC}, {FORMAT_JXL, FORMAT_JXL}, {FORMAT_TGA, FORMAT_TGA},
        {FORMAT_PCX, FORMAT_PCX}, {FORMAT_WBMP, FORMAT_WBMP}, {FORMAT_WMF, FORMAT_WMF}, {FORMAT_JP2, FORMAT_RAS},
        {FORMAT_SKA, FORMAT_SKA}, {FORMAT_RAW, FORMAT_RAW}, {FORMAT_JBG, FORMAT_JBG}};
    std::vector<std::pair<uint32_t, uint32_t>> order;
    for (const CodecSlot& slot : CodecFallbackOrder()) order.emplace_back(slot.firstFormat, slot.lastFormat);
    EXPECT_EQ(order, expected);
    // JBIG has no signature: it is in the table for its id only, never tried by content.
    EXPECT_EQ(CodecFallbackOrder().back().signature, SignatureStrength::None);
}

// Files that a later decoder would read too go to the earlier one, probe or decode: a PNG
// stream is also an MNG reader's input, a TIFF one a camera-raw reader's, and nearly any
// file a plausible TGA or WBMP header.
TEST(CodecSteps, TheEarlierOfTwoDecodersThatReadAFileWins)
{
    KvImage picture(7, 5, 24, 0);
    picture.Fill(0x5A);
    for (const uint32_t format : {FORMAT_BMP, FORMAT_PNG, FORMAT_TIF, FORMAT_ICO, FORMAT_PCX}) {
        SCOPED_TRACE(format);
        std::vector<uint8_t> file;
        ASSERT_TRUE(kvtest::EncodeToMemory(picture, format, file)) << picture.LastError();
        for (const int32_t interrupt : {0, -1}) {
            KvImage image;
            image.SetInterrupt(interrupt);
            ASSERT_TRUE(kvtest::DecodeFromMemory(file, FORMAT_UNKNOWN, image)) << image.LastError();
            EXPECT_EQ(image.Format(), format);
            EXPECT_EQ(image.Width(), 7u);
            EXPECT_EQ(image.HasPixels(), interrupt == 0);
        }
    }
}

struct FolderCase {
    const char* folder;
};

class CorpusSteps : public ::testing::TestWithParam<FolderCase> {};

// For every file the fallback reads: the probe names the same codec and size, and that codec's
// header step agrees with the decoded picture on size, frames and the kind of pixels. For
// every strong signature: a codec whose header step reads a file finds its signature there,
// since the fallback passes over codecs whose signature is absent.
TEST_P(CorpusSteps, HeaderStepAgreesWithThePixelStep)
{
    if (kvtest::CorpusDir().empty()) GTEST_SKIP() << "corpus not present";
    const std::string folder = GetParam().folder;
    const std::vector<std::string> names = kvtest::CorpusFiles(folder);
    if (names.empty()) GTEST_SKIP() << "no files in " << folder;
    size_t decoded = 0;
    for (const std::string& name : names) {
        if (name.ends_with(".ref16.png") || name.ends_with(".srgb.png") || name.find(".peer-") != std::string::npos)
            continue;
        SCOPED_TRACE(folder + "/" + name);
        const std::vector<uint8_t> bytes = kvtest::ReadFile(kvtest::CorpusDir() + "/" + folder + "/" + name);

        for (const CodecSlot& slot : CodecFallbackOrder()) {
            if (slot.signature != SignatureStrength::Strong) continue;
            CodecHeader found;
            if (!RunHeaderStep(slot, bytes, found)) continue;
            const uint32_t head = static_cast<uint32_t>(std::min<size_t>(bytes.size(), kSignatureBytes));
            EXPECT_TRUE(slot.hasSignature(bytes.data(), head)) << "slot of format " << slot.firstFormat;
        }

        KvImage image;
        KvImage probe;
        probe.SetInterrupt(-1);
        const bool read = kvtest::DecodeFromMemory(bytes, FORMAT_UNKNOWN, image);
        const bool probed = kvtest::DecodeFromMemory(bytes, FORMAT_UNKNOWN, probe);
        if (!read) continue;
        ++decoded;
        ASSERT_TRUE(probed) << probe.LastError();
        EXPECT_FALSE(probe.HasPixels());
        EXPECT_EQ(probe.Format(), image.Format());
        ExpectSizeAgrees(probe.Width(), probe.Height(), image);

        const CodecSlot* slot = SlotServing(image.Format());
        ASSERT_NE(slot, nullptr);
        CodecHeader found;
        ASSERT_TRUE(RunHeaderStep(*slot, bytes, found));
        EXPECT_EQ(found.format, image.Format());
        ExpectSizeAgrees(found.width, found.height, image);
        if (found.frameCount != kFramesUnknown) {
            EXPECT_EQ(found.frameCount, image.FrameCount());
        }
        // Colour samples without a palette always decode to 24 bits.
        if (!found.palette && found.samplesPerPixel >= 3) {
            EXPECT_EQ(image.BitDepth(), 24u);
        }
        // One sample a pixel (indices, or grey of any width) decodes to a palette picture, but
        // for the true-colour tiles of a GIF, which only the frames tell apart.
        if (found.samplesPerPixel == 1 && !(image.Format() == FORMAT_GIF && image.FrameCount() > 1)) {
            EXPECT_LE(image.BitDepth(), 8u);
        }
    }
    std::printf("%s: %zu of %zu files decoded and checked\n", folder.c_str(), decoded, names.size());
}

INSTANTIATE_TEST_SUITE_P(
    Corpus, CorpusSteps,
    ::testing::Values(FolderCase{"bmp"}, FolderCase{"gif"}, FolderCase{"ico"}, FolderCase{"jpeg"}, FolderCase{"png"},
                      FolderCase{"tiff"}, FolderCase{"tga"}, FolderCase{"pcx"}, FolderCase{"wbmp"}, FolderCase{"wmf"},
                      FolderCase{"emf"}, FolderCase{"jp2"}, FolderCase{"j2k"}, FolderCase{"pgx"}, FolderCase{"pnm"},
                      FolderCase{"ras"}, FolderCase{"mng"}, FolderCase{"ska"}, FolderCase{"raw"}, FolderCase{"photo"},
                      FolderCase{"damaged"}, FolderCase{"jbg"}, FolderCase{"webp"}, FolderCase{"avif"},
                      FolderCase{"heic"}, FolderCase{"jxl"}, FolderCase{"wmf-real"}, FolderCase{"emf-real"}),
    [](const ::testing::TestParamInfo<FolderCase>& info) {
        std::string name = info.param.folder;
        for (char& c : name)
            if (c == '-') c = '_';
        return name;
    });

}  // namespace
