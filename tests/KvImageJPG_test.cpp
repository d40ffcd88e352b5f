// The JPEG codec: conformance with reference renders, resolution from EXIF and JFIF, colour
// models, library options, damaged and short files, and files we write as other decoders
// read them.
#include <gtest/gtest.h>
#include <lcms2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "JpegFixtures.h"
#include "support/ColourProfiles.h"
#include "codecs/library/KvImageJPG.h"
#include "image/KvFile.h"
#include "image/KvImage.h"
#include "support/TestSupport.h"

using namespace jpegfixture;
using namespace kvtest;

namespace {

// A smooth picture with soft edges and gentle texture, the kind of content JPEG is made for.
void PaintPhoto(KvImage& image)
{
    const uint32_t width = image.Width();
    const uint32_t height = image.Height();
    for (uint32_t y = 0; y < height; ++y) {
        // The loop counts y from the top of the picture while the buffer keeps the bottom row
        // first, so y = 0 lands in row height - 1. Writing to row y directly would turn the
        // picture upside down, and the tests that compare with other decoders would then fail.
        uint8_t* row = image.RowPointer(height - 1 - y);
        for (uint32_t x = 0; x < width; ++x) {
            const double fx = double(x) / width;
            const double fy = double(y) / height;
            // A round bump of height 1 centred at 60% of the width and 40% of the height. It fades
            // with the squared distance: at a distance of 0.5 it is exp(-3), about 0.05, so the
            // picture has no hard edge that would ring after compression.
            const double blob = std::exp(-((fx - 0.6) * (fx - 0.6) + (fy - 0.4) * (fy - 0.4)) * 12);
            const double red = 40 + 150 * fx + 60 * blob + 6 * std::sin(x * 0.21) * std::cos(y * 0.17);
            const double green = 60 + 120 * fy + 40 * blob + 5 * std::sin((x + y) * 0.13);
            const double blue = 200 - 140 * fx * fy + 30 * blob;
            // Pixels are stored blue, green, red. With the formulas above red peaks near 205 and
            // the other two stay below it, so the clamp is only a guard for the cast to a byte and
            // no area is cut off flat at 255.
            row[3 * x + 0] = uint8_t(std::lround(std::clamp(blue, 0.0, 255.0)));
            row[3 * x + 1] = uint8_t(std::lround(std::clamp(green, 0.0, 255.0)));
            row[3 * x + 2] = uint8_t(std::lround(std::clamp(red, 0.0, 255.0)));
        }
    }
}

// Peak signal-to-noise ratio in decibels over red, green and blue; alpha is skipped. Pictures of
// different size give 0, which fails any "greater than" check, and identical ones give 99 instead
// of a division by zero. A limit of 40 dB means a mean squared error of about 6.5, since 65025 /
// 6.5 is about 10^4, or roughly 2.5 levels a channel; 45 dB means about 2.1.
double Psnr(const Rgba& a, const Rgba& b)
{
    if (a.width != b.width || a.height != b.height) return 0;
    double sum = 0;
    size_t count = 0;
    for (size_t i = 0; i < a.pixels.size(); i += 4) {
        for (int c = 0; c < 3; ++c) {
            const double d = double(a.pixels[i + c]) - double(b.pixels[i + c]);
            sum += d * d;
            ++count;
        }
    }
    if (sum == 0) return 99;
    return 10 * std::log10(255.0 * 255.0 / (sum / double(count)));
}

// Encodes with the given JPEG option bits. They are set on the caller's own image, which is why it
// is not const, and afterwards put back to 0 rather than to their former value: options a test set
// earlier do not survive this call. A failed encode is recorded as a test failure but does not
// stop the caller, which then gets whatever bytes there are.
Bytes Encode(KvImage& image, uint32_t options = 0)
{
    image.SetOptionFor(options, FORMAT_JPG);
    Bytes bytes;
    EXPECT_TRUE(EncodeToMemory(image, FORMAT_JPG, bytes)) << image.LastError();
    image.SetOptionFor(0, FORMAT_JPG);
    return bytes;
}

// The standard input of these tests. The resolution ends up in the JFIF header, so a test can pass
// a dpi that differs both from the default of 96 and from the value it puts in EXIF, and then tell
// which source the decoder used.
Bytes PhotoJpeg(uint32_t width, uint32_t height, int32_t dpi = 96)
{
    KvImage image(width, height, 24, FORMAT_BMP);
    PaintPhoto(image);
    image.SetResolutionX(dpi);
    image.SetResolutionY(dpi);
    return Encode(image);
}

// Through the codec class itself, so settings can be given before decoding.
bool DecodeWith(KvImageJPG& codec, Bytes bytes)
{
    // The parameter is taken by value so that the stream has a writable buffer of its own that
    // lives until Decode returns; the caller's bytes stay as they were for a later decode.
    KvMemFile stream(bytes.data(), int32_t(bytes.size()));
    return codec.Decode(&stream);
}

// Reads a binary PPM or PGM (as djpeg writes them) into RGBA.
bool ReadPnm(const std::string& path, Rgba& out)
{
    const Bytes data = ReadFile(path);
    // P6 is binary colour with three bytes a pixel, P5 binary grey with one. Other kinds are
    // refused.
    if (data.size() < 3 || data[0] != 'P' || (data[1] != '6' && data[1] != '5')) return false;
    const int channels = data[1] == '6' ? 3 : 1;
    size_t at = 2;
    uint32_t fields[3] = {0, 0, 0};
    // Reads width, height and the largest sample value, in that order. Comment lines are not
    // skipped: a '#' stops both loops, the remaining fields stay 0, and the check for 255 below
    // then refuses the file.
    for (uint32_t& field : fields) {
        while (at < data.size() && std::isspace(data[at])) ++at;
        while (at < data.size() && std::isdigit(data[at])) field = field * 10 + (data[at++] - '0');
    }
    // Exactly one whitespace byte separates the header from the samples. Skipping more would
    // swallow samples whose value happens to be that of a space or a line feed.
    ++at;
    // The sample data must fill the rest of the file exactly. A 203 x 157 colour picture needs 203
    // x 157 x 3 = 95613 bytes; one more or less and the read fails, so a truncated peer output
    // cannot pass for a picture.
    if (fields[2] != 255 || data.size() - at != size_t(fields[0]) * fields[1] * channels) return false;
    out.width = fields[0];
    out.height = fields[1];
    out.pixels.clear();
    for (size_t i = at; i < data.size(); i += channels) {
        // A grey sample is repeated into red, green and blue and alpha is set to 255, so that one
        // comparison works for both kinds of file.
        for (int c = 0; c < 3; ++c) out.pixels.push_back(data[i + (channels == 3 ? c : 0)]);
        out.pixels.push_back(255);
    }
    return true;
}

// Component count and sampling of the first component, from the frame header.
struct Frame {
    // Stays 0 when no known frame header was found, which makes a comparison with an expected
    // marker fail.
    uint8_t marker = 0;
    int components = 0;
    int sampling = 0;  // h << 4 | v of component 0
};

// Looks for the frame headers in turn: baseline, extended and progressive Huffman, then sequential
// and progressive arithmetic. The position found is that of the 0xFF byte, so the fields are
// length at +2, precision at +4, height at +5, width at +7, component count at +9, and for the
// first component its id at +10 and sampling at +11. The tests that patch a frame use the same
// offsets.
Frame ReadFrame(const Bytes& jpeg)
{
    for (uint8_t marker : {0xC0, 0xC1, 0xC2, 0xC9, 0xCA}) {
        const size_t at = FindMarker(jpeg, marker);
        if (at != std::string::npos) return Frame{marker, jpeg[at + 9], jpeg[at + 11]};
    }
    return {};
}

}  // namespace

// --- conformance ---

// The references are renders by other decoders. Two conforming decoders may differ: the IDCT
// accuracy bound allows 1 level per component sample, and the YCbCr to RGB transform
// multiplies a chroma error by up to 1.772 (blue) before rounding, so a colour channel may be
// off by up to 3. CMYK references round where the codec truncates (c x k / 255): 1 more.
constexpr int kIdctTolerance = 3;
constexpr int kCmykTolerance = kIdctTolerance + 1;

// The parameter is a file name in the corpus's jpeg folder; its reference render is the same name
// with ".ref.png" added.
class JpegConformance : public testing::TestWithParam<std::string> {};

TEST_P(JpegConformance, DecodesLikeTheReference)
{
    if (CorpusDir().empty()) GTEST_SKIP() << "corpus absent";
    const std::string folder = CorpusDir() + "/jpeg/";
    const std::string& name = GetParam();
    Rgba reference;
    ASSERT_TRUE(ReadPngRgba(folder + name + ".ref.png", reference));
    KvImage image;
    ASSERT_TRUE(image.Load((folder + name).c_str(), FORMAT_JPG)) << image.LastError();
    EXPECT_EQ(image.Format(), uint32_t{FORMAT_JPG});
    // The tolerance is chosen by file name, so a CMYK file added to the corpus needs "cmyk" in
    // lower case in its name to get the wider limit.
    const bool cmyk = name.find("cmyk") != std::string::npos;
    const Difference difference = Compare(ToRgba(image), reference, cmyk ? kCmykTolerance : kIdctTolerance);
    EXPECT_EQ(difference.pixels, 0u) << Describe(difference);
    EXPECT_FALSE(difference.sizeMismatch);
}

std::vector<std::string> CorpusJpegs()
{
    std::vector<std::string> names;
    const std::string dir = CorpusDir();
    if (dir.empty()) return {"(corpus absent)"};
    for (const std::string& name : CorpusFiles("jpeg")) {
        // Only files with a reference beside them take part. A picture without one is left out
        // silently, and so are the reference files themselves, which have no reference of their
        // own.
        if (!ReadFile(dir + "/jpeg/" + name + ".ref.png").empty()) names.push_back(name);
    }
    return names;
}

INSTANTIATE_TEST_SUITE_P(Corpus, JpegConformance, testing::ValuesIn(CorpusJpegs()),
                         [](const testing::TestParamInfo<std::string>& info) {
                             // Test names may hold only letters, digits and underscores, so other
                             // characters become '_' and "(corpus absent)" turns into
                             // "_corpus_absent_". Names must also be unique: "a-b.jpg" and
                             // "a_b.jpg" would both become "a_b_jpg" and clash.
                             std::string id;
                             for (char c : info.param) id += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return id;
                         });

TEST(JpegCorpus, DamagedFilesFailOrDecodeWithoutCrashing)
{
    if (CorpusDir().empty()) GTEST_SKIP() << "corpus absent";
    for (const std::string& name : CorpusFiles("damaged")) {
        KvImageJPG codec;
        Bytes bytes = ReadFile(CorpusDir() + "/damaged/" + name);
        // Either outcome is accepted, but it has to be consistent: a refusal leaves an error text
        // and a success leaves pixels. Which of the two a given file gives is not fixed here.
        if (!DecodeWith(codec, bytes)) {
            EXPECT_STRNE(codec.LastError(), "") << name;
        } else {
            EXPECT_TRUE(codec.HasPixels()) << name;
        }
    }
}

// --- colour models ---

TEST(JpegDecode, GreyFileGivesGreyRampAndWritesOneComponentAgain)
{
    KvImage grey(37, 21, 8, FORMAT_BMP);
    grey.MakeGreyRamp();
    for (uint32_t y = 0; y < 21; ++y)
        for (uint32_t x = 0; x < 37; ++x) grey.RowPointer(y)[x] = uint8_t(x * 6 + y);
    // The largest value painted is 36 x 6 + 20 = 236, so no sample wraps around in the byte. An
    // 8-bit image whose palette is a grey ramp must be written with one component.
    const Bytes first = Encode(grey);
    EXPECT_EQ(ReadFrame(first).components, 1);

    KvImage decoded;
    ASSERT_TRUE(DecodeFromMemory(first, FORMAT_JPG, decoded)) << decoded.LastError();
    EXPECT_EQ(decoded.BitDepth(), 8u);
    EXPECT_TRUE(decoded.IsGreyRamp());
    int largest = 0;
    for (uint32_t y = 0; y < 21; ++y)
        for (uint32_t x = 0; x < 37; ++x)
            largest = std::max(largest, std::abs(decoded.RowPointer(y)[x] - grey.RowPointer(y)[x]));
    EXPECT_LE(largest, 4);

    // Encoding the decoded image again shows that the palette the decoder builds is itself
    // accepted as a grey ramp by the encoder, so a grey file does not turn into a colour one on
    // the way.
    const Bytes second = Encode(decoded);
    EXPECT_EQ(ReadFrame(second).components, 1);
}

// An Adobe CMYK file written by the library itself, with flat 8 x 8 blocks so the values
// survive compression: inks come back inverted, as Adobe writers store them.
// width: pixels a row, cut from the blocks' pixels (0: every block whole).
Bytes CmykJpeg(const std::vector<std::array<uint8_t, 4>>& blocks, uint32_t width = 0, bool ycck = false,
               const std::vector<uint8_t>& profile = {})
{
    jpeg_compress_struct library;
    jpeg_error_mgr error;
    library.err = jpeg_std_error(&error);
    jpeg_create_compress(&library);
    // With a null buffer and size 0 the library allocates the output with malloc and enlarges it
    // as needed. Pointer and size are final only after jpeg_finish_compress, and the memory
    // belongs to the caller, not to the compress object.
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&library, &buffer, &size);
    library.image_width = JDIMENSION(width != 0 ? width : 8 * blocks.size());
    library.image_height = 8;
    library.input_components = 4;
    library.in_color_space = JCS_CMYK;
    // The defaults depend on in_color_space, which therefore has to be set first. They also choose
    // the colour space of the file, so the switch to YCCK must come after them or it would be
    // overwritten.
    jpeg_set_defaults(&library);
    if (ycck) jpeg_set_colorspace(&library, JCS_YCCK);
    jpeg_set_quality(&library, 100, TRUE);
    jpeg_start_compress(&library, TRUE);
    // The profile goes into application markers, which the library takes only after
    // jpeg_start_compress and before the first scan line.
    if (!profile.empty()) jpeg_write_icc_profile(&library, profile.data(), static_cast<unsigned>(profile.size()));
    // One row is built and written eight times, which makes flat 8 x 8 blocks.
    std::vector<uint8_t> row;
    for (const auto& block : blocks)
        for (int i = 0; i < 8; ++i) row.insert(row.end(), block.begin(), block.end());
    // Cuts the row to the width asked for. One block gives 8 x 4 = 32 bytes; a width of 5 keeps
    // the first 20.
    row.resize(size_t{library.image_width} * 4);
    while (library.next_scanline < 8) {
        JSAMPROW pointer = row.data();
        jpeg_write_scanlines(&library, &pointer, 1);
    }
    jpeg_finish_compress(&library);
    jpeg_destroy_compress(&library);
    // The bytes are copied out before the library's buffer is released with free, the counterpart
    // of the malloc behind jpeg_mem_dest.
    Bytes bytes(buffer, buffer + size);
    free(buffer);
    return bytes;
}

TEST(JpegDecode, AdobeCmykBecomesRgbByInkTimesBlack)
{
    // Stored values are inverted, so 255 means no ink. The first block has full magenta only, the
    // second full black only, and the third is a mix in which both factors of the product matter.
    const Bytes jpeg = CmykJpeg({{255, 0, 255, 255}, {255, 255, 255, 0}, {255, 128, 64, 128}});
    ASSERT_NE(FindMarker(jpeg, 0xEE), std::string::npos) << "no Adobe marker";
    KvImage image;
    ASSERT_TRUE(DecodeFromMemory(jpeg, FORMAT_JPG, image)) << image.LastError();
    ASSERT_EQ(image.BitDepth(), 24u);
    // Column 3 lies inside the first block, 11 in the second and 19 in the third. The rows are all
    // alike, so the choice of row 3 does not depend on which end is counted from.
    const RGBQUAD magenta = image.ColorAt(3, 3);
    EXPECT_NEAR(magenta.rgbRed, 255, 1);
    EXPECT_NEAR(magenta.rgbGreen, 0, 1);
    EXPECT_NEAR(magenta.rgbBlue, 255, 1);
    const RGBQUAD black = image.ColorAt(11, 3);
    EXPECT_LE(black.rgbRed + black.rgbGreen + black.rgbBlue, 3);
    const RGBQUAD mixed = image.ColorAt(19, 3);  // 255x128/255, 128x128/255, 64x128/255
    EXPECT_NEAR(mixed.rgbRed, 128, 1);
    EXPECT_NEAR(mixed.rgbGreen, 64, 1);
    EXPECT_NEAR(mixed.rgbBlue, 32, 1);
}

// CMYK and YCCK files with their profile: the inks go through it, not through the formula;
// the profile stays the image's metadata (it is not written with the RGB pixels).
TEST(JpegDecode, CmykWithProfileGoesThroughIt)
{
    const std::vector<uint8_t> profile = DimmedRedCmykProfile();
    ASSERT_FALSE(profile.empty());
    const std::vector<std::array<uint8_t, 4>> blocks = {{255, 0, 0, 255}, {255, 128, 64, 128}, {40, 200, 220, 250}};
    cmsHPROFILE source = cmsOpenProfileFromMem(profile.data(), static_cast<cmsUInt32Number>(profile.size()));
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    // The expected colours come straight from Little CMS. The _REV layout reads 255 as no ink,
    // matching the inverted values in the file; with the plain layout the expectation would be for
    // the opposite inks.
    cmsHTRANSFORM transform = cmsCreateTransform(source, TYPE_CMYK_8_REV, srgb, TYPE_RGB_8, INTENT_PERCEPTUAL, 0);
    ASSERT_NE(transform, nullptr);
    // YCCK adds a colour transform before the inks are reached, and both paths must end in the
    // same profile conversion. The tolerance of 3 below leaves room for the losses of that
    // transform and of the compression.
    for (const bool ycck : {false, true}) {
        SCOPED_TRACE(ycck ? "YCCK" : "CMYK");
        KvImage image;
        ASSERT_TRUE(DecodeFromMemory(CmykJpeg(blocks, 0, ycck, profile), FORMAT_JPG, image)) << image.LastError();
        EXPECT_TRUE(image.Metadata().Icc() == profile);
        for (size_t i = 0; i < blocks.size(); ++i) {
            uint8_t expected[3];
            cmsDoTransform(transform, blocks[i].data(), expected, 1);
            const RGBQUAD pixel = image.ColorAt(static_cast<int32_t>(8 * i + 3), 3);
            EXPECT_NEAR(pixel.rgbRed, expected[0], 3) << i;
            EXPECT_NEAR(pixel.rgbGreen, expected[1], 3) << i;
            EXPECT_NEAR(pixel.rgbBlue, expected[2], 3) << i;
        }
        // The formula would give red 255 for the first block: the profile's dimmed red shows.
        EXPECT_LT(image.ColorAt(3, 3).rgbRed, 215);
        // PNG is able to carry a profile, which makes it a good probe: a CMYK profile attached to
        // pixels that are already RGB would make readers interpret them wrongly.
        std::vector<uint8_t> written;
        ASSERT_TRUE(EncodeToMemory(image, FORMAT_PNG, written));
        KvImage back;
        ASSERT_TRUE(DecodeFromMemory(written, FORMAT_PNG, back));
        EXPECT_TRUE(back.Metadata().Icc().empty());
    }
    cmsDeleteTransform(transform);
    cmsCloseProfile(srgb);
    cmsCloseProfile(source);
}

// Rows of one to three CMYK pixels fit the padded 24-bit row; they still need converting.
TEST(JpegDecode, NarrowCmykAndYcckRowsAreConverted)
{
    for (const bool ycck : {false, true}) {
        // A 24-bit row is padded to a multiple of 4 bytes. Widths 1, 2 and 3 give 4, 8 and 12
        // bytes, exactly what the same number of four-byte CMYK pixels takes, so a size comparison
        // alone cannot tell that conversion is needed. Width 5 gives 16 bytes against 20 and
        // covers the case that does not fit.
        for (const uint32_t width : {1u, 2u, 3u, 5u}) {
            SCOPED_TRACE(testing::Message() << (ycck ? "YCCK " : "CMYK ") << width);
            const Bytes jpeg = CmykJpeg({{255, 128, 64, 128}}, width, ycck);
            KvImage image;
            ASSERT_TRUE(DecodeFromMemory(jpeg, FORMAT_JPG, image)) << image.LastError();
            ASSERT_EQ(image.Width(), width);
            for (uint32_t x = 0; x < width; ++x) {
                const RGBQUAD mixed = image.ColorAt(static_cast<int32_t>(x), 3);
                EXPECT_NEAR(mixed.rgbRed, 128, 2) << x;
                EXPECT_NEAR(mixed.rgbGreen, 64, 2) << x;
                EXPECT_NEAR(mixed.rgbBlue, 32, 2) << x;
            }
        }
    }
}

TEST(JpegDecode, ColourOrderSurvivesTheRoundTrip)
{
    // RGBQUAD lists blue first, so {0, 0, 255, 0} is red. The left half is red and the right half
    // blue; a swap of the two channels in either direction of the codec would reverse the checks
    // below.
    KvImage image(32, 16, 24, FORMAT_BMP);
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 32; ++x)
            image.PutColor(int32_t(x), int32_t(y), x < 16 ? RGBQUAD{0, 0, 255, 0} : RGBQUAD{255, 0, 0, 0});
    KvImage decoded;
    ASSERT_TRUE(DecodeFromMemory(Encode(image), FORMAT_JPG, decoded));
    // The edge at column 16 falls on the border of the 16 x 16 units that the default chroma
    // subsampling works in, and columns 4 and 27 are far from it, so colour bleeding does not
    // reach the samples.
    EXPECT_GT(decoded.ColorAt(4, 8).rgbRed, 200);
    EXPECT_LT(decoded.ColorAt(4, 8).rgbBlue, 40);
    EXPECT_GT(decoded.ColorAt(27, 8).rgbBlue, 200);
    EXPECT_LT(decoded.ColorAt(27, 8).rgbRed, 40);
}

// --- resolution ---

// Sets the JFIF density of a file we wrote (unit at offset 13, densities at 14 and 16).
Bytes WithJfifDensity(Bytes jpeg, uint8_t unit, uint16_t x, uint16_t y)
{
    // After the two-byte start marker come the JFIF marker, its length at 4 and the identifier at
    // 6; the version fills 11 and 12. The fixed offsets hold only while the JFIF section is the
    // first one, which this check confirms. Densities are big-endian.
    EXPECT_EQ(std::memcmp(&jpeg[6], "JFIF", 4), 0);
    jpeg[13] = unit;
    jpeg[14] = uint8_t(x >> 8);
    jpeg[15] = uint8_t(x);
    jpeg[16] = uint8_t(y >> 8);
    jpeg[17] = uint8_t(y);
    return jpeg;
}

// One density as stored in the file and the dots per inch expected from it. Unit 1 is dots per
// inch, 2 dots per centimetre, and 0 says that the numbers are only an aspect ratio.
struct DensityCase {
    uint8_t unit;
    uint16_t x, y;
    int32_t dpiX, dpiY;
};

class JpegJfifDensity : public testing::TestWithParam<DensityCase> {};

TEST_P(JpegJfifDensity, GivesResolution)
{
    const DensityCase& c = GetParam();
    KvImage image;
    ASSERT_TRUE(DecodeFromMemory(WithJfifDensity(PhotoJpeg(16, 16), c.unit, c.x, c.y), FORMAT_JPG, image));
    EXPECT_EQ(image.ResolutionX(), c.dpiX);
    EXPECT_EQ(image.ResolutionY(), c.dpiY);
}

// 118 per centimetre is 299.72 dpi and gives 300 here, rounded, unlike the EXIF path, which
// truncates. A ratio of 1:2 scales the default 96 to 96 x 192, and a ratio or density with a zero
// in it falls back to 96. An unknown unit such as 7 is taken as dots per inch.
INSTANTIATE_TEST_SUITE_P(Units, JpegJfifDensity,
                         testing::Values(DensityCase{2, 118, 118, 300, 300}, DensityCase{0, 1, 2, 96, 192},
                                         DensityCase{0, 0, 2, 96, 96}, DensityCase{1, 72, 150, 72, 150},
                                         DensityCase{1, 0, 0, 96, 96}, DensityCase{7, 200, 100, 200, 100}));

TEST(JpegResolution, WriterStoresDotsPerInch)
{
    const Bytes jpeg = PhotoJpeg(8, 8, 300);
    EXPECT_EQ(jpeg[13], 1);
    EXPECT_EQ((jpeg[14] << 8) | jpeg[15], 300);
    EXPECT_EQ((jpeg[16] << 8) | jpeg[17], 300);
}

// A directory with horizontal resolution, vertical resolution and unit, where unit 2 is the inch
// and 3 the centimetre. The resolutions are fractions with the denominator 1.
Tiff ResolutionTiff(uint32_t x, uint32_t y, uint32_t unit)
{
    Tiff tiff(true);
    tiff.AddDirectory({tiff.Rational(0x011A, x, 1), tiff.Rational(0x011B, y, 1), tiff.Short(0x0128, unit)});
    return tiff;
}

TEST(JpegResolution, ExifBeatsJfif)
{
    // JFIF says 72 and EXIF says 300, both different from the default of 96, so the result shows
    // which of the three was used.
    const Bytes jpeg = Splice(PhotoJpeg(16, 16, 72), ExifSection(ResolutionTiff(300, 300, 2)));
    KvImage image;
    ASSERT_TRUE(DecodeFromMemory(jpeg, FORMAT_JPG, image)) << image.LastError();
    EXPECT_EQ(image.ResolutionX(), 300);
    EXPECT_EQ(image.ResolutionY(), 300);
    // ... also when the fallback has to find the format.
    KvImage sniffed;
    ASSERT_TRUE(DecodeFromMemory(jpeg, FORMAT_UNKNOWN, sniffed));
    EXPECT_EQ(sniffed.Format(), uint32_t{FORMAT_JPG});
    EXPECT_EQ(sniffed.ResolutionX(), 300);
}

TEST(JpegResolution, CentimetreUnitIsConvertedAndTruncated)
{
    // 118 dots per cm / 0.3937007874 = 299.72 dpi
    const Bytes jpeg = Splice(PhotoJpeg(16, 16, 72), ExifSection(ResolutionTiff(118, 40, 3)));
    KvImage image;
    ASSERT_TRUE(DecodeFromMemory(jpeg, FORMAT_JPG, image));
    // 40 / 0.3937007874 is 101.6 and becomes 101; together with 299 this shows that the fraction
    // is dropped, not rounded.
    EXPECT_EQ(image.ResolutionX(), 299);
    EXPECT_EQ(image.ResolutionY(), 101);
}

TEST(JpegResolution, ThumbnailDirectoryResolutionWins)
{
    Tiff tiff(false);
    const uint32_t main = tiff.AddDirectory({tiff.Rational(0x011A, 300, 1), tiff.Rational(0x011B, 300, 1),
                                             tiff.Short(0x0128, 2)});
    const uint32_t thumbnail = tiff.AddDirectory({tiff.Rational(0x011A, 72, 1), tiff.Rational(0x011B, 180, 1)});
    // TIFF keeps the offset of the next directory right behind the entries of the current one,
    // hence the entry count 3. The second directory has no unit of its own, and its two values
    // differ from each other as well as from 300 and 96, so mixed-up axes or sources would show.
    tiff.Patch32(Tiff::LinkField(main, 3), thumbnail);
    KvImage image;
    ASSERT_TRUE(DecodeFromMemory(Splice(PhotoJpeg(16, 16, 96), ExifSection(tiff)), FORMAT_JPG, image));
    EXPECT_EQ(image.ResolutionX(), 72);
    EXPECT_EQ(image.ResolutionY(), 180);
}

TEST(JpegResolution, ValidExifWithoutResolutionKeepsDefaultsAndIgnoresJfif)
{
    Tiff tiff(false);
    // The only entry is a camera maker string. The block is valid, and that alone keeps the JFIF
    // value of 72 from being used: the result is the default 96.
    tiff.AddDirectory({tiff.Ascii(0x010F, "cam")});
    KvImage image;
    ASSERT_TRUE(DecodeFromMemory(Splice(PhotoJpeg(16, 16, 72), ExifSection(tiff)), FORMAT_JPG, image));
    EXPECT_EQ(image.ResolutionX(), 96);
    EXPECT_EQ(image.ResolutionY(), 96);
}

TEST(JpegResolution, HostileExifFallsBackToJfif)
{
    // Three broken blocks: a sub-directory pointer far outside the data, a directory that claims
    // 65535 entries with none behind it, and a value count chosen to overflow. In the first the
    // resolution entry of 300 is readable, so the expected 150 shows that a bad block is dropped
    // as a whole and not used in part.
    const Bytes hostile[] = {
        ExifSection([] {
            Tiff t(false);
            t.AddDirectory({t.Rational(0x011A, 300, 1), t.Raw(0x8769, LONG, 1, 0xFFFFFF00)});
            return t;
        }()),
        Section(0xE1, Bytes{'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8, 0xFF, 0xFF}),
        ExifSection([] {
            Tiff t(true);
            // A rational takes 8 bytes, and 0x20000001 x 8 is 0x100000008. In 32 bits that wraps
            // to 8, which would pass a bounds check, so the size has to be computed in a wider
            // type.
            t.AddDirectory({t.Raw(0x011A, RATIONAL, 0x20000001, 8)});
            return t;
        }()),
    };
    for (const Bytes& section : hostile) {
        KvImage image;
        ASSERT_TRUE(DecodeFromMemory(Splice(PhotoJpeg(16, 16, 150), section), FORMAT_JPG, image)) << image.LastError();
        EXPECT_EQ(image.ResolutionX(), 150);
        EXPECT_EQ(image.Width(), 16u);
    }
}

TEST(JpegExif, SameCodecObjectCarriesExifIntoWhatItWrites)
{
    const Bytes source = Splice(PhotoJpeg(24, 16, 72), ExifSection(ResolutionTiff(300, 300, 2)));
    // Decoding and encoding go through one codec object here, so the EXIF data it read is still at
    // hand when it writes. The next test covers the other route, where the image's metadata record
    // supplies it.
    KvImageJPG codec;
    ASSERT_TRUE(DecodeWith(codec, source)) << codec.LastError();
    EXPECT_TRUE(codec.ExifInfo().isExif);

    KvMemFile output;
    ASSERT_TRUE(output.OpenGrowable());
    ASSERT_TRUE(codec.Encode(&output)) << codec.LastError();
    const Bytes written(output.Buffer(), output.Buffer() + output.Size());
    ASSERT_GT(written.size(), 4u);
    EXPECT_NE(FindMarker(written, 0xE1), std::string::npos);
    KvImage again;
    ASSERT_TRUE(DecodeFromMemory(written, FORMAT_JPG, again)) << again.LastError();
    EXPECT_EQ(again.Width(), 24u);
    EXPECT_EQ(again.ResolutionX(), 300);
}

TEST(JpegExif, DispatchEncodeWritesTheImagesMetadataAndNothingElse)
{
    KvImage image;
    ASSERT_TRUE(DecodeFromMemory(Splice(PhotoJpeg(16, 16), ExifSection(ResolutionTiff(300, 300, 2))), FORMAT_JPG, image));
    ASSERT_FALSE(image.Metadata().Exif().empty());
    const Bytes xmp = {'<', 'x', '/', '>'};
    const Bytes iptc = {0x1C, 0x02, 0x74, 0x00, 0x03, 'K', 'v', 'x'};  // 2:116 copyright notice
    // The blobs go in without the identifying strings that a JPEG section puts in front of them,
    // and must come back equally bare: the writer adds those strings and the reader strips them.
    ASSERT_TRUE(image.SetMetadataBlob(KvMetadata::kXmp, xmp.data(), xmp.size()));
    ASSERT_TRUE(image.SetMetadataBlob(KvMetadata::kIptc, iptc.data(), iptc.size()));
    const Bytes written = Encode(image);
    KvImage again;
    ASSERT_TRUE(DecodeFromMemory(written, FORMAT_JPG, again)) << again.LastError();
    EXPECT_EQ(again.Metadata().Exif(), image.Metadata().Exif());
    EXPECT_EQ(again.Metadata().Xmp(), xmp);
    EXPECT_EQ(again.Metadata().Iptc(), iptc);
    EXPECT_EQ(again.ResolutionX(), 300);

    // Without a record, no application marker but the JFIF one.
    image.ClearMetadata();
    // Bytes 2 and 3 are the first marker after the start of the image, so 0xE0 at index 3 is the
    // JFIF section. 0xE1 would hold EXIF or XMP and 0xED the IPTC data.
    const Bytes plain = Encode(image);
    EXPECT_EQ(FindMarker(plain, 0xE1), std::string::npos);
    EXPECT_EQ(FindMarker(plain, 0xED), std::string::npos);
    EXPECT_EQ(plain[3], 0xE0);
}

// --- options ---

TEST(JpegDecode, ScaleSettingPicksOneOfFourSizes)
{
    // Odd sizes show that scaled dimensions are rounded up: 67 x 35 gives 34 x 18 at a half, 17 x
    // 9 at a quarter and 9 x 5 at an eighth. Settings between the steps go down to the next one: 3
    // acts as 2, 7 as 4, 200 as 8, and 0 as 1.
    const Bytes jpeg = PhotoJpeg(67, 35);
    const struct {
        uint8_t scale;
        uint32_t width, height;
    } cases[] = {{0, 67, 35}, {1, 67, 35}, {2, 34, 18}, {3, 34, 18}, {4, 17, 9}, {7, 17, 9}, {8, 9, 5}, {200, 9, 5}};
    for (const auto& c : cases) {
        KvImageJPG codec;
        codec.SetJpegScale(c.scale);
        ASSERT_TRUE(DecodeWith(codec, jpeg)) << codec.LastError();
        EXPECT_EQ(codec.Width(), c.width) << int(c.scale);
        EXPECT_EQ(codec.Height(), c.height) << int(c.scale);
    }
}

TEST(JpegDecode, ProbeGivesSizeWithoutPixels)
{
    KvImage codec;
    // A negative interrupt value asks for the header only: the decode succeeds with size and
    // format filled in but without a pixel buffer. A positive value, as in the test for
    // cancelling, makes the decode fail instead.
    codec.SetInterrupt(-1);
    ASSERT_TRUE(kvtest::DecodeFromMemory(PhotoJpeg(67, 35), FORMAT_JPG, codec));
    EXPECT_EQ(codec.Width(), 67u);
    EXPECT_EQ(codec.Height(), 35u);
    EXPECT_EQ(codec.Format(), uint32_t{FORMAT_JPG});
    EXPECT_FALSE(codec.HasPixels());
}

// The header step names the metadata the file carries by the application markers that hold it.
TEST(JpegDecode, HeaderStepNamesTheMetadataKinds)
{
    // Inserts a section right behind the two-byte start marker. Its length field counts itself but
    // not the marker: for "ICC_PROFILE" the section is 4 + 11 + 1 + 6 = 22 bytes and the field
    // says 20. The six filler bytes are no real metadata, so the header step can only go by marker
    // and name.
    const auto withSegment = [](Bytes file, uint8_t marker, const std::string& name) {
        Bytes segment = {0xFF, marker, 0, 0};
        segment.insert(segment.end(), name.begin(), name.end());
        segment.push_back(0);
        segment.insert(segment.end(), 6, 0x55);
        segment[2] = static_cast<uint8_t>((segment.size() - 2) >> 8);
        segment[3] = static_cast<uint8_t>(segment.size() - 2);
        file.insert(file.begin() + 2, segment.begin(), segment.end());
        return file;
    };
    const Bytes plain = PhotoJpeg(12, 10);
    struct Case {
        Bytes file;
        uint8_t kinds;
    };
    const Case cases[] = {
        {plain, 0},
        {withSegment(plain, 0xE1, "http://ns.adobe.com/xap/1.0/"), kMetadataXmp},
        {withSegment(plain, 0xE2, "ICC_PROFILE"), kMetadataIcc},
        {withSegment(withSegment(plain, 0xED, "Photoshop 3.0"), 0xE2, "ICC_PROFILE"), kMetadataIptc | kMetadataIcc},
    };
    for (const Case& c : cases) {
        KvImageJPG codec;
        Bytes bytes = c.file;
        KvMemFile stream(bytes.data(), static_cast<int32_t>(bytes.size()));
        CodecHeader found;
        ASSERT_TRUE(codec.ReadHeader(&stream, found)) << codec.LastError();
        EXPECT_EQ(found.width, 12u);
        EXPECT_EQ(found.height, 10u);
        EXPECT_EQ(found.samplesPerPixel, 3u);
        // Compared for equality, so a kind that is reported without being in the file fails as
        // well as one that is missed.
        EXPECT_EQ(found.metadata, c.kinds);
        EXPECT_FALSE(codec.HasPixels());
    }
}

TEST(JpegDecode, InterruptStopsWithCancelled)
{
    KvImageJPG codec;
    codec.SetInterrupt(1);
    EXPECT_FALSE(DecodeWith(codec, PhotoJpeg(16, 16)));
    EXPECT_STREQ(codec.LastError(), "Cancelled");
}

TEST(JpegDecode, GreyscaleOutputOption)
{
    KvImageJPG codec;
    // The file has three components; bit 0x80 asks for grey output, which arrives as 8 bits a
    // pixel with a grey palette.
    codec.SetOptionFor(0x80, FORMAT_JPG);
    ASSERT_TRUE(DecodeWith(codec, PhotoJpeg(16, 16)));
    EXPECT_EQ(codec.BitDepth(), 8u);
    EXPECT_TRUE(codec.IsGreyRamp());
}

TEST(JpegDecode, QuantisationGivesAPaletteOfTheRequestedSize)
{
    // Bit 0x100 turns quantisation on. It is tried alone, with two more option bits, and together
    // with grey output, where the palette has to be grey too.
    for (uint32_t options : {0x100u, 0x100u | 0x200u | 0x400u, 0x100u | 0x80u}) {
        KvImageJPG codec;
        codec.SetOptionFor(options, FORMAT_JPG);
        // When quantising, the quality setting serves as the palette size. With 16 colours the
        // pixel indices must stay within 0 to 15, which the check on the largest index tests.
        codec.SetQuality(16);
        Bytes jpeg = PhotoJpeg(40, 30);
        ASSERT_TRUE(DecodeWith(codec, jpeg)) << codec.LastError();
        ASSERT_EQ(codec.BitDepth(), 8u);
        int largest = 0;
        for (uint32_t y = 0; y < 30; ++y)
            for (uint32_t x = 0; x < 40; ++x) largest = std::max(largest, int(codec.RowPointer(y)[x]));
        EXPECT_LT(largest, 16) << options;
        // The picture seen through the palette still resembles the photo on average.
        KvImage plain;
        ASSERT_TRUE(DecodeFromMemory(jpeg, FORMAT_JPG, plain));
        const Rgba seen = ToRgba(codec);
        const Rgba truth = ToRgba(plain);
        double difference = 0;
        for (size_t i = 0; i < seen.pixels.size(); i += 4) {
            const int luma = seen.pixels[i] + seen.pixels[i + 1] + seen.pixels[i + 2];
            const int trueLuma = truth.pixels[i] + truth.pixels[i + 1] + truth.pixels[i + 2];
            // The difference of the channel sums, divided by 3, is the mean error of the pixel in
            // levels. Averaged over 40 x 30 pixels it may reach almost 30: wide enough for 16
            // colours, but a palette in the wrong order or left empty would be likely to exceed
            // it.
            difference += std::abs(luma - trueLuma) / 3.0;
            if (options & 0x80) {
                EXPECT_EQ(seen.pixels[i], seen.pixels[i + 2]);
            }
        }
        EXPECT_LT(difference / (40 * 30), 30.0) << options;
    }
}

// Option bits and the frame header they should lead to. The sampling byte holds the horizontal
// factor in its high half and the vertical one in its low half, so 0x21 is two by one.
struct WriteOptionCase {
    uint32_t options;
    uint8_t marker;
    int components;
    int sampling;
};

class JpegWriteOptions : public testing::TestWithParam<WriteOptionCase> {};

TEST_P(JpegWriteOptions, ShapeTheFile)
{
    const WriteOptionCase& c = GetParam();
    KvImage image(40, 24, 24, FORMAT_BMP);
    PaintPhoto(image);
    const Bytes jpeg = Encode(image, c.options);
    const Frame frame = ReadFrame(jpeg);
    EXPECT_EQ(frame.marker, c.marker);
    EXPECT_EQ(frame.components, c.components);
    EXPECT_EQ(frame.sampling, c.sampling);
    KvImage decoded;
    ASSERT_TRUE(DecodeFromMemory(jpeg, FORMAT_JPG, decoded)) << decoded.LastError();
    EXPECT_EQ(decoded.Width(), 40u);
}

// Chroma is halved both ways by default, only horizontally with 0x1000, and not at all with
// 0x2000, which wins when both bits are set. 0x10 gives a progressive file, 0x2 arithmetic coding
// and 0x4 a single component. The cases 0x8 | 0x1 and 0x40 leave the header as it is by default.
// The arithmetic case needs a JPEG library built with that coding for both writing and reading.
INSTANTIATE_TEST_SUITE_P(Bits, JpegWriteOptions,
                         testing::Values(WriteOptionCase{0, 0xC0, 3, 0x22}, WriteOptionCase{0x1000, 0xC0, 3, 0x21},
                                         WriteOptionCase{0x2000, 0xC0, 3, 0x11},
                                         WriteOptionCase{0x3000, 0xC0, 3, 0x11},
                                         WriteOptionCase{0x10, 0xC2, 3, 0x22}, WriteOptionCase{0x4, 0xC0, 1, 0x22},
                                         WriteOptionCase{0x8 | 0x1, 0xC0, 3, 0x22},
                                         WriteOptionCase{0x2, 0xC9, 3, 0x22},
                                         WriteOptionCase{0x40, 0xC0, 3, 0x22}));

TEST(JpegEncode, QualityComesFromTheImage)
{
    KvImage image(64, 64, 24, FORMAT_BMP);
    PaintPhoto(image);
    // File size stands in for quality. The untouched image must fall strictly between 30 and 100,
    // which also shows that a quality set on the image reaches the encoder.
    const size_t standard = Encode(image).size();
    image.SetQuality(30);
    const size_t low = Encode(image).size();
    image.SetQuality(100);
    const size_t high = Encode(image).size();
    EXPECT_LT(low, standard);
    EXPECT_LT(standard, high);
}

// --- refusals and failures ---

TEST(JpegEncode, RefusesPaletteImagesThatAreNotGreyRamps)
{
    struct Case {
        uint32_t depth;
        bool greyPalette;
    };
    // Both conditions are needed for a palette image: 8 bits a pixel and a grey ramp. One case has
    // the depth without the ramp, two have a grey palette at 1 and 4 bits, and one has neither.
    // The stream must still be empty afterwards, so the refusal comes before the first byte is
    // written.
    for (const Case c : {Case{4, false}, Case{8, false}, Case{1, true}, Case{4, true}}) {
        KvImage image(5, 5, c.depth, FORMAT_BMP);
        if (c.greyPalette)
            for (uint32_t i = 0; i < image.ColorCount(); ++i) image.SetPaletteEntry(i, uint8_t(i), uint8_t(i), uint8_t(i));
        KvMemFile stream;
        ASSERT_TRUE(stream.OpenGrowable());
        EXPECT_FALSE(image.Encode(&stream, FORMAT_JPG)) << c.depth;
        EXPECT_STREQ(image.LastError(), "JPEG can save only RGB or GreyScale images");
        EXPECT_EQ(stream.Size(), 0);
    }
}

TEST(JpegEncode, OnePixelImageRoundTrips)
{
    KvImage image(1, 1, 24, FORMAT_BMP);
    image.PutColor(0, 0, RGBQUAD{10, 200, 30, 0});
    KvImage decoded;
    ASSERT_TRUE(DecodeFromMemory(Encode(image), FORMAT_JPG, decoded));
    EXPECT_EQ(decoded.Width(), 1u);
    EXPECT_EQ(decoded.Height(), 1u);
    EXPECT_NEAR(decoded.ColorAt(0, 0).rgbGreen, 200, 4);
}

TEST(JpegEncode, BlockedWithoutStreamOrPixels)
{
    // The two guards are tested apart: first a good stream with an image that has no pixels, then
    // a good image with no stream. Each has its own message.
    KvImageJPG empty;
    KvMemFile stream;
    ASSERT_TRUE(stream.OpenGrowable());
    EXPECT_FALSE(empty.Encode(&stream));
    EXPECT_STREQ(empty.LastError(), "null image!!!");
    KvImage image(2, 2, 24, FORMAT_BMP);
    EXPECT_FALSE(image.Encode(static_cast<KvFile*>(nullptr), FORMAT_JPG));
    EXPECT_STREQ(image.LastError(), "null file handler");
}

// A stream that takes only so many bytes.
class ShortFile : public KvMemFile {
public:
    explicit ShortFile(size_t room) : room(room) { OpenGrowable(); }
    size_t Write(const void* buffer, size_t size, size_t count) override
    {
        // Takes as many whole items as still fit and reports that number, as fwrite does. With
        // room for 100 bytes, a write of 4096 single bytes stores 100 and the next one returns 0.
        // An item size of 0 is replaced by 1 only to avoid dividing by zero.
        const size_t fits = std::min(count, room / (size ? size : 1));
        room -= fits * size;
        return fits ? KvMemFile::Write(buffer, size, fits) : 0;
    }

private:
    size_t room;
};

TEST(JpegEncode, ShortWritesFailWithTheLibraryText)
{
    KvImage image(200, 200, 24, FORMAT_BMP);
    PaintPhoto(image);
    const size_t whole = Encode(image).size();
    // No room at all, room for part of the file, and one byte too few. In the last case only the
    // end of the output is cut off, so the encoder has to check its final write too and not just
    // the earlier ones.
    for (size_t room : {size_t{0}, size_t{100}, whole - 1}) {
        ShortFile stream(room);
        EXPECT_FALSE(image.Encode(&stream, FORMAT_JPG)) << room;
        EXPECT_STREQ(image.LastError(), "Output file write error --- out of disk space?");
    }
}

struct DamagedCase {
    const char* name;
    Bytes bytes;
    const char* error;
};

// Overwrites bytes in a copy, from the given position on. Access goes through at(), so a position
// outside the file throws instead of writing past the end.
Bytes Patched(Bytes bytes, size_t at, std::initializer_list<uint8_t> values)
{
    for (uint8_t v : values) bytes.at(at++) = v;
    return bytes;
}

// Every section of that type taken out.
Bytes WithoutSections(Bytes jpeg, uint8_t marker)
{
    for (size_t at; (at = FindMarker(jpeg, marker)) != std::string::npos;) {
        // The length field does not count the two marker bytes, hence the 2 in front. The search
        // starts again after each removal because the later positions have moved.
        const size_t length = 2 + ((jpeg[at + 2] << 8) | jpeg[at + 3]);
        jpeg.erase(jpeg.begin() + long(at), jpeg.begin() + long(at + length));
    }
    return jpeg;
}

std::vector<DamagedCase> DamagedCases()
{
    // The patches count from the 0xFF of the frame header: length at +2, precision at +4, width at
    // +7, sampling at +11. Sampling 0x55 asks for factors of 5 where 4 is the most allowed, and a
    // length of 5 is shorter than the fixed part of the header.
    const Bytes good = PhotoJpeg(32, 32);
    const size_t frame = FindMarker(good, 0xC0);
    return {
        {"Empty", {}, "Empty input file"},
        {"NotAJpeg", {'B', 'M', 1, 2, 3, 4}, "Not a JPEG file: starts with 0x42 0x4d"},
        {"OnlyStartOfImage", {0xFF, 0xD8}, "JPEG datastream contains no image"},
        {"ZeroWidth", Patched(good, frame + 7, {0, 0}), "Empty JPEG image (DNL not supported)"},
        {"TwelveBitPrecision", Patched(good, frame + 4, {12}), "Unsupported JPEG data precision 12"},
        {"BadSampling", Patched(good, frame + 11, {0x55}), "Bogus sampling factors"},
        {"NoQuantisationTable", WithoutSections(good, 0xDB), "Quantization table 0x00 was not defined"},
        {"FrameLengthTooShort", Patched(good, frame + 2, {0, 5}), "Bogus marker length"},
    };
}

class JpegDamaged : public testing::TestWithParam<DamagedCase> {};

TEST_P(JpegDamaged, FailsWithTheLibraryMessage)
{
    const DamagedCase& c = GetParam();
    KvImage image;
    EXPECT_FALSE(DecodeFromMemory(c.bytes, FORMAT_JPG, image));
    // The texts are the JPEG library's own messages, passed on unchanged, so a library with
    // different wording would need other expectations here.
    EXPECT_STREQ(image.LastError(), c.error);
    EXPECT_FALSE(image.HasPixels());
}

INSTANTIATE_TEST_SUITE_P(Cases, JpegDamaged, testing::ValuesIn(DamagedCases()),
                         [](const testing::TestParamInfo<DamagedCase>& info) { return std::string(info.param.name); });

TEST(JpegDecode, HugeDimensionsFailBeforeTheLibraryAllocates)
{
    Bytes jpeg = PhotoJpeg(16, 16);
    const size_t frame = FindMarker(jpeg, 0xC0);
    // 65488 is just below the 65500 that the JPEG library accepts for a side, so the size gets
    // through its own check. At three bytes a pixel the picture would take about 12.9 GB, far more
    // than 32 bits can count, and the image's memory limit has to stop it.
    jpeg = Patched(jpeg, frame + 5, {0xFF, 0xD0, 0xFF, 0xD0});  // 65488 x 65488
    KvImage image;
    EXPECT_FALSE(DecodeFromMemory(jpeg, FORMAT_JPG, image));
    EXPECT_STREQ(image.LastError(), "KVIMAGE_MAX_MEMORY exceeded");
}

TEST(JpegDecode, EndlessProgressiveScansAreCutOff)
{
    // A progressive file whose first scan (DC, first pass) is repeated: each copy is one more
    // full pass for the decoder. A few hundred are allowed, thousands are refused.
    KvImage image(16, 16, 24, FORMAT_BMP);
    PaintPhoto(image);
    const Bytes progressive = Encode(image, 0x10);
    const size_t scan = FindMarker(progressive, 0xDA);
    ASSERT_NE(scan, std::string::npos);
    // Skips the scan header to reach the coded data, then walks to the next real marker. Inside
    // coded data 0xFF followed by 0 is an escaped data byte, and 0xFF followed by 0xD0 to 0xD7 is
    // a restart marker that belongs to the scan, so neither ends it.
    size_t end = scan + 2 + ((progressive[scan + 2] << 8) | progressive[scan + 3]);
    while (!(progressive[end] == 0xFF && progressive[end + 1] != 0 && (progressive[end + 1] < 0xD0 || progressive[end + 1] > 0xD7)))
        ++end;
    const Bytes firstScan(progressive.begin() + long(scan), progressive.begin() + long(end));
    for (const auto& [copies, ok] : {std::pair{100, true}, std::pair{2000, false}}) {
        // The copies go directly behind the original first scan and the remaining scans follow, so
        // the file stays well-formed apart from the repetition and ends normally. That way 100
        // copies must still decode.
        Bytes looping(progressive.begin(), progressive.begin() + long(end));
        for (int i = 0; i < copies; ++i) looping.insert(looping.end(), firstScan.begin(), firstScan.end());
        looping.insert(looping.end(), progressive.begin() + long(end), progressive.end());
        KvImage decoded;
        EXPECT_EQ(DecodeFromMemory(looping, FORMAT_JPG, decoded), ok) << copies;
        if (!ok) {
            EXPECT_STREQ(decoded.LastError(), "JPEG has too many scans");
        }
    }
}

TEST(JpegDecode, FileCutInTheScanStillDecodesItsFirstRows)
{
    const Bytes whole = PhotoJpeg(64, 64);
    KvImage full;
    ASSERT_TRUE(DecodeFromMemory(whole, FORMAT_JPG, full));
    EXPECT_FALSE(full.IsPartial()) << full.Damage();
    const size_t scan = FindMarker(whole, 0xDA);
    ASSERT_NE(scan, std::string::npos);
    // The fraction is taken of the bytes after the scan marker, so the headers stay whole and only
    // picture data is lost. The 64 rows are four rows of 16 x 16 blocks.
    for (double fraction : {0.6, 0.85}) {
        const Bytes cut(whole.begin(), whole.begin() + long(scan + double(whole.size() - scan) * fraction));
        KvImage image;
        ASSERT_TRUE(DecodeFromMemory(cut, FORMAT_JPG, image)) << image.LastError();
        ASSERT_EQ(image.Width(), 64u);
        ASSERT_EQ(image.Height(), 64u);
        EXPECT_TRUE(image.IsPartial());
        // Partial pictures count as decoded: size and pixels are there, and the damage text tells
        // why the rest is missing. Only 15 of the first 16 rows are compared below, because the
        // chroma of row 15 is interpolated with the block row beneath, which may already be lost.
        EXPECT_STREQ(image.Damage(), "Premature end of JPEG file");
        // The first row of 16 x 16 blocks lies before the cut and matches the whole file.
        for (uint32_t y = 0; y < 15; ++y)
            EXPECT_EQ(std::memcmp(image.RowPointer(63 - y), full.RowPointer(63 - y), 64 * 3), 0) << y;
    }
}

// A marker inside the entropy data cuts the scan short; the rest is filled in and marked.
TEST(JpegDecode, MarkerInsideTheScanIsReportedAsDamage)
{
    Bytes damaged = PhotoJpeg(64, 64);
    const size_t scan = FindMarker(damaged, 0xDA);
    ASSERT_NE(scan, std::string::npos);
    const size_t middle = scan + (damaged.size() - scan) / 2;
    damaged[middle] = 0xFF;
    damaged[middle + 1] = 0xD9;  // end of image where coded data should be
    KvImage image;
    ASSERT_TRUE(DecodeFromMemory(damaged, FORMAT_JPG, image)) << image.LastError();
    EXPECT_TRUE(image.IsPartial());
    // Only the start of the message is compared, since the library's text goes on with details
    // that depend on where the data broke off.
    EXPECT_EQ(std::string(image.Damage()).rfind("Corrupt JPEG data", 0), 0u) << image.Damage();
}

// --- files we write, read by others ---

TEST(JpegPeers, PhotoReadsBackCloseInOtherDecoders)
{
    // Neither side is a multiple of 16: 203 is 12 x 16 + 11 and 157 is 9 x 16 + 13. The last
    // blocks are therefore partly filled and the 609-byte rows need padding, both of which the
    // other decoders have to see correctly.
    KvImage image(203, 157, 24, FORMAT_BMP);
    PaintPhoto(image);
    const Rgba original = ToRgba(image);
    const Bytes jpeg = Encode(image);
    TempDir dir;
    const std::string path = dir.File("photo.jpg");
    ASSERT_TRUE(WriteFile(path, jpeg));

    KvImage ours;
    ASSERT_TRUE(DecodeFromMemory(jpeg, FORMAT_JPG, ours));
    EXPECT_GT(Psnr(ToRgba(ours), original), 40.0);

    int checked = 0;
    for (const kvtest::PeerPicture& theirs : kvtest::ReadWithPeers(path)) {
        EXPECT_GT(Psnr(theirs.picture, original), 40.0) << theirs.peer;
        // Stricter than the comparison with the original: both decoders start from the same file,
        // so the compression loss is common to them and only rounding and chroma interpolation may
        // differ.
        EXPECT_GT(Psnr(theirs.picture, ToRgba(ours)), 45.0) << theirs.peer;
        ++checked;
    }
    Rgba peer;
    if (HaveTool("djpeg") && kvtest::Run("djpeg -outfile " + Quote(dir.File("photo.ppm")) + " " + Quote(path)) == 0) {
        ASSERT_TRUE(ReadPnm(dir.File("photo.ppm"), peer));
        EXPECT_GT(Psnr(peer, original), 40.0) << "djpeg";
        EXPECT_GT(Psnr(peer, ToRgba(ours)), 45.0) << "djpeg";
        ++checked;
    }
    // The check of our own decoder has already run by now; the skip just tells that no outside
    // decoder confirmed it.
    if (checked == 0) GTEST_SKIP() << "no peer decoder installed";
}

TEST(JpegPeers, GreyRampImageIsOneComponentForOthersToo)
{
    KvImage grey(50, 30, 8, FORMAT_BMP);
    grey.MakeGreyRamp();
    for (uint32_t y = 0; y < 30; ++y)
        for (uint32_t x = 0; x < 50; ++x) grey.RowPointer(y)[x] = uint8_t(x * 5);
    TempDir dir;
    const std::string path = dir.File("grey.jpg");
    ASSERT_TRUE(WriteFile(path, Encode(grey)));
    if (!HaveTool("djpeg")) GTEST_SKIP() << "djpeg missing";
    ASSERT_EQ(kvtest::Run("djpeg -outfile " + Quote(dir.File("grey.pgm")) + " " + Quote(path)), 0);
    const Bytes pgm = ReadFile(dir.File("grey.pgm"));
    ASSERT_GE(pgm.size(), 2u);
    EXPECT_EQ(pgm[1], '5');  // djpeg writes PGM only for one-component files
    Rgba peer;
    ASSERT_TRUE(ReadPnm(dir.File("grey.pgm"), peer));
    EXPECT_GT(Psnr(peer, ToRgba(grey)), 40.0);
}

namespace {

// Each byte is widened before the shift. Without the cast it would become a signed int, and a
// first byte of 0x80 or more shifted by 24 would not fit.
uint32_t LoadBE32ForTest(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// The size is passed in because the identifying strings include their closing zero: 12 for
// "ICC_PROFILE", 14 for "Photoshop 3.0" and 29 for the XMP address. Taking the string length would
// drop that zero.
Bytes Text(const char* mark, size_t markSize, const Bytes& body)
{
    Bytes out(mark, mark + markSize);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// A profile too large for one section is split. After the name each part carries its number,
// counted from 1, and the total number of parts.
Bytes IccSegment(uint8_t number, uint8_t count, const Bytes& part)
{
    Bytes payload = Text("ICC_PROFILE", 12, {number, count});
    payload.insert(payload.end(), part.begin(), part.end());
    return Section(0xE2, payload);
}

// Photoshop resources: a resolution block first, then IPTC (0x0404) with an odd size, padded.
Bytes PhotoshopSection(const Bytes& iptc)
{
    Bytes payload = Text("Photoshop 3.0", 14, {'8', 'B', 'I', 'M', 0x03, 0xED, 0, 0, 0, 0, 0, 2, 0xAA, 0xBB});
    // Resource type, id, a name with its length in front, then a 32-bit big-endian size. Name and
    // length take 4 bytes, already even, so no padding is needed there. Only the lowest size byte
    // is filled in, which limits the IPTC data to 255 bytes.
    const Bytes head = {'8', 'B', 'I', 'M', 0x04, 0x04, 3, 'a', 'b', 'c', 0, 0, 0, static_cast<uint8_t>(iptc.size())};
    payload.insert(payload.end(), head.begin(), head.end());
    payload.insert(payload.end(), iptc.begin(), iptc.end());
    // The data of a resource is padded to an even length, but its size field does not count the
    // padding, so the blob read back must not contain it.
    if (iptc.size() % 2) payload.push_back(0);
    return Section(0xED, payload);
}

}  // namespace

// EXIF, XMP, a three-part profile stored out of order, and IPTC inside Photoshop resources.
TEST(KvImageJPGMetadata, SegmentsBecomeBlobs)
{
    Tiff tiff(false);
    tiff.AddDirectory({tiff.Short(0x0112, 8)});
    const Bytes xmp = {'<', 'x', ':', 'x', 'm', 'p', 'm', 'e', 't', 'a', '/', '>'};
    // Each part is filled with its own value and the lengths differ (23333, 500 and 7 bytes).
    // Joining them in file order, which is 2, 1, 3, instead of by number would not match the
    // expected profile.
    const Bytes part1(70000 / 3, 1), part2(500, 2), part3(7, 3);
    const Bytes iptc = {0x1C, 0x02, 0x78, 0x00, 0x03, 'c', 'a', 't'};
    Bytes sections = ExifSection(tiff);
    for (const Bytes& s : {Section(0xE1, Text("http://ns.adobe.com/xap/1.0/", 29, xmp)), IccSegment(2, 3, part2),
                           IccSegment(1, 3, part1), IccSegment(3, 3, part3), PhotoshopSection(iptc)})
        sections.insert(sections.end(), s.begin(), s.end());
    KvImage image;
    ASSERT_TRUE(DecodeFromMemory(Splice(PhotoJpeg(16, 8), sections), FORMAT_JPG, image)) << image.LastError();
    const KvMetadata& m = image.Metadata();
    // The blob starts at the TIFF header. Orientation 8 is a quarter turn, so applying it would
    // make the picture 8 x 16; the width of 16 below shows that it is only recorded.
    EXPECT_TRUE(m.Exif() == tiff.bytes);
    EXPECT_EQ(m.orientation, 8);
    EXPECT_FALSE(m.orientationApplied);
    EXPECT_TRUE(m.Xmp() == xmp);
    Bytes profile = part1;
    profile.insert(profile.end(), part2.begin(), part2.end());
    profile.insert(profile.end(), part3.begin(), part3.end());
    EXPECT_TRUE(m.Icc() == profile);
    EXPECT_TRUE(m.Iptc() == iptc);
    EXPECT_EQ(image.Width(), 16u);  // the picture itself is untouched
}

// A profile with a segment missing, repeated, or numbered against its count is not a profile.
TEST(KvImageJPGMetadata, IncompleteProfilesAreDropped)
{
    const Bytes part(40, 9);
    // In turn: part 2 of 3 missing, part 1 there twice, two parts that disagree on the total, a
    // part numbered 0 although counting starts at 1, and a section that ends before number and
    // total. The picture must decode in each case; just the profile is dropped.
    const std::vector<std::vector<Bytes>> cases = {
        {IccSegment(1, 3, part), IccSegment(3, 3, part)},
        {IccSegment(1, 2, part), IccSegment(1, 2, part), IccSegment(2, 2, part)},
        {IccSegment(1, 2, part), IccSegment(2, 3, part)},
        {IccSegment(0, 1, part)},
        {Section(0xE2, Text("ICC_PROFILE", 12, {}))},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        Bytes sections;
        for (const Bytes& s : cases[i]) sections.insert(sections.end(), s.begin(), s.end());
        KvImage image;
        ASSERT_TRUE(DecodeFromMemory(Splice(PhotoJpeg(8, 8), sections), FORMAT_JPG, image)) << image.LastError();
        EXPECT_TRUE(image.Metadata().Icc().empty());
    }
}

// The corpus's files with metadata written by exiftool keep it: every EXIF file its block and
// orientation, every profile file its profile (a real one: its size field is its length).
TEST(KvImageJPGMetadata, CorpusFilesKeepTheirMetadata)
{
    if (CorpusDir().empty()) GTEST_SKIP() << "corpus absent";
    size_t checked = 0;
    for (const std::string& name : CorpusFiles("photo")) {
        if (name.size() < 4 || name.compare(name.size() - 4, 4, ".jpg") != 0) continue;
        SCOPED_TRACE(name);
        const Bytes bytes = ReadFile(CorpusDir() + "/photo/" + name);
        KvImage image;
        ASSERT_TRUE(DecodeFromMemory(bytes, FORMAT_JPG, image)) << image.LastError();
        const KvMetadata& m = image.Metadata();
        const size_t orientationAt = name.find("orientation_");
        if (orientationAt != std::string::npos) {
            ASSERT_FALSE(m.Exif().empty());
            // "orientation_" is 12 characters long, and the single digit behind it is the value
            // the file was given, so "orientation_6" expects 6.
            EXPECT_EQ(m.orientation, name[orientationAt + 12] - '0');
            ++checked;
        }
        if (name.find("icc") != std::string::npos) {
            // A profile begins with a 128-byte header followed by a 4-byte tag count, so 132 bytes
            // is the least a real one can have. The check also has to come first because the lines
            // below read the size from bytes 0 to 3 and the signature from bytes 36 to 39.
            ASSERT_GE(m.Icc().size(), 132u);
            EXPECT_EQ(LoadBE32ForTest(m.Icc().data()), m.Icc().size());
            EXPECT_EQ(std::memcmp(m.Icc().data() + 36, "acsp", 4), 0);
            ++checked;
        }
        if (name.find("xmp") != std::string::npos) {
            const std::string packet(m.Xmp().begin(), m.Xmp().end());
            EXPECT_NE(packet.find("xmpmeta"), std::string::npos);
            ++checked;
        }
        if (name == "iptc.jpg") {
            EXPECT_FALSE(m.Iptc().empty());
            EXPECT_EQ(m.Iptc()[0], 0x1C);  // IIM records start with their tag marker
            ++checked;
        }
    }
    // Counts checks rather than files. When no name matched, the test reports a skip, so a corpus
    // without such files does not look like a pass.
    if (checked == 0) GTEST_SKIP() << "no metadata files in the corpus";
}
