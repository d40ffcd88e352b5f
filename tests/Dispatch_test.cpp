/*
 * Checks how an image finds a decoder, which error text it keeps, and how a decode is stopped. The
 * tests hand over a picture under a wrong format id or file name, or partway into a stream, and
 * expect the content to decide. When nothing can read the data, the text must still tell the
 * caller why the format it asked for failed. The last two tests put a shared atomic signal on an
 * image before decoding and expect a false return without pixels, also when one codec runs inside
 * another.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <utility>
#include <vector>

#include "image/KvFile.h"
#include "image/KvImage.h"
#include "support/TestSupport.h"

namespace {

using kvtest::TempDir;

// A small 24-bit picture with distinct pixels, written by our BMP encoder.
std::vector<uint8_t> SmallBmp()
{
    KvImage image(5, 3, 24, 0);
    // Blue gives the column and green the row, so a shifted or mirrored picture shows. The last
    // pixel (4, 2) gets 4 * 40 = 160, 2 * 80 = 160 and 4 + 2 = 6, so no channel wraps past 255.
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x)
            image.PutColor(x, y, RGBQUAD{uint8_t(x * 40), uint8_t(y * 80), uint8_t(x + y), 0});
    std::vector<uint8_t> bytes;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function returns
    // a vector.
    EXPECT_TRUE(kvtest::EncodeToMemory(image, FORMAT_BMP, bytes));
    return bytes;
}

const std::vector<uint8_t> kText = {'t', 'h', 'i', 's', ' ', 'i', 's', ' ', 'n', 'o', 't', ' ', 'a', 'n', ' ',
                                    'i', 'm', 'a', 'g', 'e', ' ', 'b', 'u', 't', ' ', 'p', 'l', 'a', 'i', 'n', ' ',
                                    't', 'e', 'x', 't', ' ', 'o', 'f', ' ', 's', 'o', 'm', 'e', ' ', 'l', 'e', 'n',
                                    'g', 't', 'h', '.', '\n'};

TEST(Dispatch, LoadReportsWhyTheClaimedFormatFailed)
{
    TempDir dir;
    const std::string path = dir.File("notes.bmp");
    ASSERT_TRUE(kvtest::WriteFile(path, kText));

    // The claimed decoder's own message has to survive the failed attempts by content that follow
    // it. The general text here would hide why the BMP could not be read.
    KvImage claimed;
    EXPECT_FALSE(claimed.Load(path.c_str(), FORMAT_BMP));
    EXPECT_STRNE(claimed.LastError(), "");
    EXPECT_STRNE(claimed.LastError(), "Decode: Unknown or wrong format");

    // With no format claimed there is no single decoder to blame, so the general text is the right
    // answer.
    KvImage sniffed;
    EXPECT_FALSE(sniffed.Load(path.c_str(), FORMAT_UNKNOWN));
    EXPECT_STREQ(sniffed.LastError(), "Decode: Unknown or wrong format");

    // JBIG is read only when asked for: its own text comes back, not the fallback's.
    KvImage jbig;
    EXPECT_FALSE(jbig.Load(path.c_str(), FORMAT_JBG));
    EXPECT_STRNE(jbig.LastError(), "");
    EXPECT_STRNE(jbig.LastError(), "Decode: Unknown or wrong format");
}

TEST(Dispatch, MissingFileLeavesTheErrorTextAlone)
{
    KvImage image;
    // A marker text: if either call cleared or replaced the error when the path cannot be opened,
    // the comparison would show it.
    image.SetLastError("before");
    EXPECT_FALSE(image.Load("/nonexistent/kolvex/picture.bmp", FORMAT_BMP));
    EXPECT_STREQ(image.LastError(), "before");
    // The image has no pixels either, yet the text stays, so opening the path comes before the
    // check for an empty image.
    EXPECT_FALSE(image.Save("/nonexistent/kolvex/out.bmp", FORMAT_BMP));
    EXPECT_STREQ(image.LastError(), "before");
}

TEST(Dispatch, WrongExtensionFallsBackToContent)
{
    TempDir dir;
    const std::string path = dir.File("really-a-bitmap.gif");
    ASSERT_TRUE(kvtest::WriteFile(path, SmallBmp()));
    KvImage image;
    ASSERT_TRUE(image.Load(path.c_str(), FORMAT_GIF)) << image.LastError();
    // The format reported is the one found in the content, not the GIF that was asked for.
    EXPECT_EQ(image.Format(), uint32_t{FORMAT_BMP});
    EXPECT_EQ(image.Width(), 5u);
}

TEST(Dispatch, SaveCreatesTheFileEvenWhenTheEncoderRefuses)
{
    TempDir dir;
    KvImage image(2, 2, 24, 0);
    image.Fill(0);
    const std::string jbig = dir.File("x.jbg");
    EXPECT_FALSE(image.Save(jbig.c_str(), 99));  // an id no codec serves
    EXPECT_STREQ(image.LastError(), "Encode: Unknown format");
    EXPECT_TRUE(kvtest::ReadFile(jbig).empty());
    // An empty read alone might also come from a missing file, so the file's presence is checked
    // separately. Opening comes before the codec lookup, which is why a refused save leaves a file
    // of no bytes.
    EXPECT_EQ(access(jbig.c_str(), F_OK), 0);

    KvImage empty;
    const std::string nothing = dir.File("empty.bmp");
    EXPECT_FALSE(empty.Save(nothing.c_str(), FORMAT_BMP));
    EXPECT_STREQ(empty.LastError(), "null image!!!");
    // This image is empty too, but the missing file is what gets reported, so the handler is
    // checked before the pixels. The cast gives the null a type, as Decode also takes a FILE
    // pointer.
    EXPECT_FALSE(empty.Encode(static_cast<KvFile*>(nullptr), FORMAT_BMP));
    EXPECT_STREQ(empty.LastError(), "null file handler");
    EXPECT_FALSE(empty.Decode(static_cast<KvFile*>(nullptr), FORMAT_BMP));
    EXPECT_STREQ(empty.LastError(), "null file handler");
}

TEST(Dispatch, FallbackStartsWhereTheStreamStood)
{
    std::vector<uint8_t> bytes(100, 0xEE);
    const std::vector<uint8_t> bmp = SmallBmp();
    bytes.insert(bytes.end(), bmp.begin(), bmp.end());
    KvMemFile stream(bytes.data(), static_cast<int32_t>(bytes.size()));
    // The 100 filler bytes are no part of the picture. Decoding from offset 0 would meet 0xEE
    // instead of the BMP signature.
    ASSERT_TRUE(stream.Seek(100, 0));
    KvImage image;
    ASSERT_TRUE(image.Decode(&stream, FORMAT_UNKNOWN)) << image.LastError();
    EXPECT_EQ(image.Width(), 5u);
    // The values SmallBmp computes for x = 4, y = 2, which shows that the pixels too were read
    // relative to offset 100.
    EXPECT_EQ(image.ColorAt(4, 2), (RGBQUAD{160, 160, 6, 0}));
}

TEST(Dispatch, FallbackRewindsToTheStartBetweenAttempts)
{
    // GIF is tried fourth: BMP, JPEG and ICO each read from offset 100 and fail first.
    KvImage picture(6, 4, 8, 0);
    picture.MakeGreyRamp();
    // Indices run from 0 to 5 * 10 + 3 = 53 without repeating, so a misplaced pixel changes the
    // comparison below.
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x) picture.PutIndex(x, y, static_cast<uint8_t>(x * 10 + y));
    std::vector<uint8_t> gif;
    ASSERT_TRUE(kvtest::EncodeToMemory(picture, FORMAT_GIF, gif)) << picture.LastError();
    std::vector<uint8_t> bytes(100, 'B');
    bytes.insert(bytes.end(), gif.begin(), gif.end());
    KvMemFile stream(bytes.data(), static_cast<int32_t>(bytes.size()));
    // Each failed attempt may have moved the stream. The next must return to 100: going to 0 would
    // find filler, and staying put would miss the GIF signature.
    ASSERT_TRUE(stream.Seek(100, 0));
    KvImage image;
    ASSERT_TRUE(image.Decode(&stream, FORMAT_UNKNOWN)) << image.LastError();
    EXPECT_EQ(image.Format(), uint32_t{FORMAT_GIF});
    // Both sides are compared as RGBA, so a reordered palette does not count. A default Difference
    // stands for equal pictures, and comparing descriptions makes a failure readable.
    EXPECT_EQ(kvtest::Describe(kvtest::Compare(kvtest::ToRgba(image), kvtest::ToRgba(picture))),
              kvtest::Describe(kvtest::Difference{}));
}

TEST(Dispatch, PngNamedBmpIsFoundByContent)
{
    TempDir dir;
    KvImage picture(3, 3, 24, 0);
    picture.Fill(0x7F);
    std::vector<uint8_t> png;
    ASSERT_TRUE(kvtest::EncodeToMemory(picture, FORMAT_PNG, png));
    const std::string path = dir.File("x.bmp");
    ASSERT_TRUE(kvtest::WriteFile(path, png));
    KvImage image;
    ASSERT_TRUE(image.Load(path.c_str(), FORMAT_BMP)) << image.LastError();
    EXPECT_EQ(image.Format(), uint32_t{FORMAT_PNG});
}

TEST(Dispatch, CallersSettingsReachTheDecoder)
{
    const std::vector<uint8_t> bmp = SmallBmp();
    KvImage probe;
    // With -1 the decoder succeeds after filling in the dimensions and leaves the pixels out.
    // Width 5 without pixels therefore proves that the setting reached it.
    probe.SetInterrupt(-1);
    ASSERT_TRUE(kvtest::DecodeFromMemory(bmp, FORMAT_BMP, probe));
    EXPECT_EQ(probe.Width(), 5u);
    EXPECT_FALSE(probe.HasPixels());
}

TEST(Dispatch, StdioStreamStaysOpenAfterDecode)
{
    TempDir dir;
    const std::string path = dir.File("a.bmp");
    ASSERT_TRUE(kvtest::WriteFile(path, SmallBmp()));
    FILE* stream = std::fopen(path.c_str(), "rb");
    ASSERT_NE(stream, nullptr);
    KvImage image;
    EXPECT_TRUE(image.Decode(stream, FORMAT_BMP));
    // Seeking and reading work only on a stream that is still open, and 'B' is the first byte of a
    // BMP. The caller keeps ownership and closes it.
    EXPECT_EQ(std::fseek(stream, 0, SEEK_SET), 0);
    EXPECT_EQ(std::fgetc(stream), 'B');
    std::fclose(stream);
}

TEST(Dispatch, PathsWithSpacesAndNonAsciiNames)
{
    TempDir dir;
    const char* names[] = {"with space (1).bmp", "图片 猫.bmp", "картинка.bmp", "crème brûlée.bmp"};
    const std::vector<uint8_t> bmp = SmallBmp();
    for (const char* name : names) {
        const std::string path = dir.File(name);
        KvImage image;
        ASSERT_TRUE(kvtest::DecodeFromMemory(bmp, FORMAT_BMP, image));
        ASSERT_TRUE(image.Save(path.c_str(), FORMAT_BMP)) << name;
        KvImage back;
        ASSERT_TRUE(back.Load(path.c_str(), FORMAT_BMP)) << name;
        EXPECT_EQ(kvtest::Describe(kvtest::Compare(kvtest::ToRgba(back), kvtest::ToRgba(image))),
                  kvtest::Describe(kvtest::Difference{}));
    }
}

}  // namespace

namespace {

// A batch's Cancel raises a signal from another thread; every decoder that looks at its
// interrupt while it works must see it through the image it was handed.
TEST(Dispatch, ARaisedInterruptSignalStopsEveryDecoderThatChecksItsInterrupt)
{
    TempDir dir;
    KvImage picture(40, 30, 24, 0);
    picture.Fill(0x66);
    for (const uint32_t format : {FORMAT_BMP, FORMAT_TGA, FORMAT_PCX, FORMAT_PNG, FORMAT_JPG, FORMAT_TIF, FORMAT_GIF,
                                  FORMAT_WEBP, FORMAT_AVIF, FORMAT_HEIC, FORMAT_JXL}) {
        SCOPED_TRACE(format);
        const std::string path = dir.File("picture" + std::to_string(format));
        ASSERT_TRUE(picture.Save(path.c_str(), format)) << picture.LastError();
        // Declared before the images that are given its address, so it is destroyed after them.
        std::atomic<int32_t> signal{0};
        KvImage calm;
        calm.SetInterruptSignal(&signal);
        // This load is the control: it shows that the file is readable, so the failure below comes
        // from the signal and not from a missing codec.
        EXPECT_TRUE(calm.Load(path.c_str(), format)) << calm.LastError();
        signal.store(1);
        KvImage stopped;
        stopped.SetInterruptSignal(&signal);
        // False also means that the fallback by content did not rescue the stopped load.
        EXPECT_FALSE(stopped.Load(path.c_str(), format));
        EXPECT_FALSE(stopped.HasPixels());
    }
}

// A bitmap whose rows are a PNG stream (compression 5, bit count 0).
std::vector<uint8_t> BitmapAroundPng(const std::vector<uint8_t>& png, uint32_t width, uint32_t height)
{
    // 14 bytes of file header and 40 of info header. Fields not set below stay 0, among them the
    // bit count at offset 28.
    std::vector<uint8_t> bytes(54, 0);
    const auto put32 = [&](size_t at, uint32_t value) {
        // Low byte first, as BMP stores its numbers: a width of 300 (0x12C) becomes 2C 01 00 00.
        for (size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
    };
    bytes[0] = 'B';
    bytes[1] = 'M';
    put32(2, static_cast<uint32_t>(54 + png.size()));
    // The pixel data, here the PNG stream, starts right after both headers.
    put32(10, 54);
    put32(14, 40);
    put32(18, width);
    put32(22, height);
    bytes[26] = 1;
    put32(30, 5);
    put32(34, static_cast<uint32_t>(png.size()));
    bytes.insert(bytes.end(), png.begin(), png.end());
    return bytes;
}

// The codec inside another runs with the outer image's settings: a batch's Cancel stops a
// PNG inside an icon (a side above 255 makes a PNG entry) or a bitmap as it stops a PNG file.
TEST(Dispatch, ARaisedInterruptReachesThePngInsideAnIconOrABitmap)
{
    KvImage picture(300, 4, 24, 0);
    picture.Fill(0x44);
    std::vector<uint8_t> png, icon;
    ASSERT_TRUE(kvtest::EncodeToMemory(picture, FORMAT_PNG, png));
    ASSERT_TRUE(kvtest::EncodeToMemory(picture, FORMAT_ICO, icon));
    for (const auto& [format, file] : {std::pair{FORMAT_ICO, icon}, std::pair{FORMAT_BMP, BitmapAroundPng(png, 300, 4)}}) {
        SCOPED_TRACE(format);
        std::atomic<int32_t> signal{0};
        KvImage calm;
        calm.SetInterruptSignal(&signal);
        ASSERT_TRUE(kvtest::DecodeFromMemory(file, format, calm)) << calm.LastError();
        EXPECT_EQ(calm.Width(), 300u);
        // The outer format must remain: the PNG decoder running inside must not leave its own id
        // on the image.
        EXPECT_EQ(calm.Format(), format);
        signal.store(1);
        KvImage stopped;
        stopped.SetInterruptSignal(&signal);
        // If the inner decoder ran without the outer image's signal, it would finish the PNG and
        // this would return true.
        EXPECT_FALSE(kvtest::DecodeFromMemory(file, format, stopped));
        EXPECT_FALSE(stopped.HasPixels());
    }
}

}  // namespace
