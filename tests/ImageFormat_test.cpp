/*
 * Checks how extension text maps to a format constant and how a format id maps to an option slot.
 * Two tests run table rows through FormatFromExtension, one mainly for the short keys and one for
 * extensions matched whole; the third pins FormatIndex at its edges. They share no state, so their
 * order does not matter.
 */
#include <gtest/gtest.h>

#include "image/ImageFormat.h"

namespace {

TEST(ImageFormat, ExtensionTable)
{
    struct Case {
        const char* text;
        uint32_t format;
    };
    // Case is ignored, and text after a three-letter key may be anything: "bmpx" still reads as
    // BMP. 0 means no match, as for "jp", which is too short.
    const Case cases[] = {
        {"JPEG", FORMAT_JPG}, {"Tiff", FORMAT_TIF}, {"wbmp", FORMAT_WBMP}, {"jbg", FORMAT_JBG},
        {"pbm", 0},           {"", 0},               {"jp", 0},             {"RAW ", FORMAT_RAW},
        {"PNM ", FORMAT_PNM}, {"bmpx", FORMAT_BMP},  {"jfif", FORMAT_JPG},  {"cur", FORMAT_ICO},
        {"EMF", FORMAT_WMF},  {"j2k", FORMAT_JP2},   {"J2C", FORMAT_JPC},   {"ppm", FORMAT_PNM},
        {"pgm", FORMAT_PNM},  {"ras", FORMAT_RAS},   {"jng", FORMAT_MNG},   {"ska", FORMAT_SKA},
        {"orf", FORMAT_RAW},  {"3FR", FORMAT_RAW},   {"x3f", FORMAT_RAW},   {"WBMP ", FORMAT_WBMP},
        {"JBG ", FORMAT_JBG},        {"photos\\picture", 0}, {"gif", FORMAT_GIF},  {"pgx", FORMAT_PGX},
    };
    // The quotes make a trailing blank visible in a failure message.
    for (const Case& c : cases) EXPECT_EQ(FormatFromExtension(c.text), c.format) << '"' << c.text << '"';
}

// The later formats' extensions are matched whole (or as item text, with one blank); texts that
// merely start like them, or that the three-letter keys read, keep their meaning.
TEST(ImageFormat, WholeExtensions)
{
    struct Case {
        const char* text;
        uint32_t format;
    };
    const Case cases[] = {
        {"heic", FORMAT_HEIC}, {"HEIF", FORMAT_HEIC}, {"avif", FORMAT_AVIF}, {"AVIFS", FORMAT_AVIF},
        {"webp", FORMAT_WEBP}, {"WebP", FORMAT_WEBP}, {"jxl", FORMAT_JXL},   {"JXL", FORMAT_JXL},
        {"heicx", 0},          {"hei", 0},            {"avi", 0},            {"web", 0},
        {"webp  ", 0},         {"WEBP ", FORMAT_WEBP}, {"jxl ", FORMAT_JXL},  {"jxlx", 0},
        {"avifx", 0},          {" jxl", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(FormatFromExtension(c.text), c.format) << '"' << c.text << '"';
}

TEST(ImageFormat, OptionSlots)
{
    // Id 16 has no slot of its own and gives 0, so ids 17 to 23 sit one lower: 17 gives 16, 23
    // gives 22.
    for (uint32_t id = 0; id <= 15; ++id) EXPECT_EQ(FormatIndex(id), id);
    EXPECT_EQ(FormatIndex(16), 0u);
    EXPECT_EQ(FormatIndex(17), 16u);
    EXPECT_EQ(FormatIndex(18), 17u);
    EXPECT_EQ(FormatIndex(19), 18u);
    for (uint32_t id = 20; id <= 23; ++id) EXPECT_EQ(FormatIndex(id), id - 1);
    EXPECT_EQ(FormatIndex(24), 0u);
    EXPECT_EQ(FormatIndex(0xFFFFFFFF), 0u);
}

}  // namespace
