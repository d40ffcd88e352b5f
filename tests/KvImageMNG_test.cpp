/*
 * Checks the MNG codec against corpus references, streams built by hand and other programs. Chunk
 * wraps data in a length and a CRC, PngImage turns pixels into an embedded image, and Animation
 * joins both into a complete stream that the decoding tests use whole, cut at computed offsets or
 * altered. A refusal is expected to leave its text in LastError, a picture saved from a broken
 * stream to leave it in Damage. The encoding tests run the other way, from a KvImage to bytes,
 * which our own decoder reads back and, where they are installed, pngcheck, ImageMagick and
 * GraphicsMagick as well.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/library/KvImageMNG.h"
#include "image/KvFile.h"
#include "support/TestSupport.h"

using namespace kvtest;

namespace {

// --- chunk fixtures of our own ---

using Bytes = std::vector<uint8_t>;

const Bytes kMngSignature = {0x8A, 'M', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// Appends the highest byte first, the order PNG and MNG use for numbers: 0x01020304 goes out as 1,
// 2, 3, 4.
void Put32(Bytes& out, uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

// The length field counts the data alone, while the CRC covers type and data and so starts four
// bytes in, after the length. A chunk is therefore 12 bytes longer than its data; the tests that
// cut or walk a stream rely on this. type has to supply at least four characters.
Bytes Chunk(const char* type, const Bytes& data = {})
{
    Bytes out;
    out.reserve(data.size() + 12);
    Put32(out, static_cast<uint32_t>(data.size()));
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    Put32(out, static_cast<uint32_t>(crc32(0, out.data() + 4, static_cast<uInt>(out.size() - 4))));
    return out;
}

Bytes Fields(std::initializer_list<uint32_t> words)
{
    Bytes out;
    for (uint32_t word : words) Put32(out, word);
    return out;
}

Bytes Mhdr(uint32_t width, uint32_t height)
{
    // Seven words make 28 bytes of data, a size HostileCases uses to find this chunk's CRC. The
    // 100 is the number of ticks per second by which Fram's delays are counted.
    return Chunk("MHDR", Fields({width, height, 100, 0, 0, 0, 0}));
}

// An 8-bit RGB image of the given size (every row filter 0, one IDAT), IHDR to IEND.
Bytes PngImage(uint32_t width, uint32_t height, uint8_t seed = 0)
{
    Bytes raw;
    for (uint32_t y = 0; y < height; ++y) {
        raw.push_back(0);
        // The cast keeps the low eight bits. As 37 is odd, two seeds below 256 never give the same
        // sample at the same place, so frames with different seeds differ everywhere.
        for (uint32_t x = 0; x < 3 * width; ++x) raw.push_back(static_cast<uint8_t>((x * 7 + y * 13 + seed) * 37));
    }
    // compressBound gives room for the worst case; compress2 then replaces packedSize with the
    // length really used, and the buffer is cut to it. Without that cut the IDAT would end in
    // stray zeros.
    uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
    Bytes packed(packedSize);
    compress2(packed.data(), &packedSize, raw.data(), static_cast<uLong>(raw.size()), 9);
    packed.resize(packedSize);
    Bytes ihdr = Fields({width, height});
    // Bit depth 8 and colour type 2, which is RGB without alpha; the three zeros are the
    // compression, filter and interlace methods.
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
    Bytes out = Chunk("IHDR", ihdr);
    for (const Bytes& part : {Chunk("IDAT", packed), Chunk("IEND")}) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Framing mode with a new default delay (in ticks of 1/100 s).
Bytes Fram(uint8_t mode, uint32_t delay)
{
    // The 0 after the mode ends an empty subframe name, and the 2 announces a new default delay,
    // which follows as four bytes. The last three zeros leave timeout, clipping and sync ids
    // unchanged.
    Bytes data = {mode, 0, 2, 0, 0, 0};
    Put32(data, delay);
    return Chunk("FRAM", data);
}

Bytes Loop(uint32_t iterations)
{
    // The leading byte is the nesting level; the ENDL chunk that closes the loop has to carry the
    // same one.
    Bytes data = {0};
    Put32(data, iterations);
    return Chunk("LOOP", data);
}

Bytes Join(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Builds a whole stream with a delay of 10 ticks, a tenth of a second, between frames. Image i is
// made with seed i, so a test can rebuild it by calling PngImage with the same arguments. The seed
// is a byte, which makes frame 256 look like frame 0 again.
Bytes Animation(uint32_t frames, uint32_t width = 4, uint32_t height = 3)
{
    Bytes out = Join({kMngSignature, Mhdr(width, height), Fram(1, 10)});
    for (uint32_t i = 0; i < frames; ++i) {
        const Bytes image = PngImage(width, height, static_cast<uint8_t>(i));
        out.insert(out.end(), image.begin(), image.end());
    }
    const Bytes end = Chunk("MEND");
    out.insert(out.end(), end.begin(), end.end());
    return out;
}

bool DecodeMng(const Bytes& bytes, KvImage& image)
{
    return DecodeFromMemory(bytes, FORMAT_MNG, image);
}

// A 24-bit picture with distinct channels in every pixel, optionally with an alpha ramp.
KvImage MakePicture(uint32_t width, uint32_t height, bool withAlpha)
{
    KvImage image(width, height, 24, FORMAT_BMP);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            image.PutColor(static_cast<int32_t>(x), static_cast<int32_t>(y),
                           RGBQUAD{static_cast<uint8_t>(x * 9), static_cast<uint8_t>(y * 17),
                                   static_cast<uint8_t>(x * y + 3), 0});
    if (withAlpha) {
        EXPECT_TRUE(image.CreateAlpha());
        // The ramp wraps in the widest picture: at x = 12 alpha is 15, at x = 13 it is 255 - 260,
        // stored as 251. For the sizes used below it never comes out as 0, so no pixel's colour
        // escapes the comparison.
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width; ++x)
                image.PutAlpha(static_cast<int32_t>(x), static_cast<int32_t>(y), static_cast<uint8_t>(255 - x * 20 - y));
    }
    return image;
}

// Our own decoder shows transparent pixels' colour too; Compare ignores it where alpha is 0.
void ExpectSamePicture(const Rgba& actual, const Rgba& expected)
{
    const Difference difference = Compare(actual, expected);
    EXPECT_FALSE(difference.sizeMismatch);
    EXPECT_EQ(difference.pixels, 0u) << Describe(difference);
    // Steps over the alpha bytes alone, from index 3 in fours, so that alpha is compared exactly
    // even if Compare allows for something. The smaller size bounds the loop because a size
    // mismatch above is recorded without stopping.
    for (size_t i = 3; i < std::min(actual.pixels.size(), expected.pixels.size()); i += 4)
        ASSERT_EQ(actual.pixels[i], expected.pixels[i]) << "alpha differs at byte " << i;
}

// --- corpus ---

TEST(KvImageMNGCorpus, EveryFileMatchesItsReference)
{
    if (CorpusDir().empty()) GTEST_SKIP() << "corpus not found";
    int matched = 0, compared = 0;
    for (const std::string& name : CorpusFiles("mng")) {
        SCOPED_TRACE(name);
        const std::string path = CorpusDir() + "/mng/" + name;
        Rgba reference;
        // A file without a readable reference is passed over; compared counts the rest and must
        // not end at zero.
        if (!ReadPngRgba(path + ".ref.png", reference)) continue;
        ++compared;
        KvImage image;
        ASSERT_TRUE(image.Load(path.c_str(), FORMAT_MNG)) << image.LastError();
        EXPECT_EQ(image.Format(), uint32_t{FORMAT_MNG});
        // The decoder is expected to give an alpha plane even for opaque files and to set no
        // transparent index, so transparency has one source.
        EXPECT_TRUE(image.HasAlpha());
        EXPECT_EQ(image.TransparentIndex(), -1);
        const Difference difference = Compare(ToRgba(image), reference);
        EXPECT_EQ(difference.pixels, 0u) << Describe(difference);
        if (difference.pixels == 0 && !difference.sizeMismatch) ++matched;
    }
    EXPECT_GT(compared, 0);
    std::printf("MNG corpus: %d of %d files match their references\n", matched, compared);
}

TEST(KvImageMNGCorpus, FrameCountsMatchImageMagick)
{
    if (CorpusDir().empty()) GTEST_SKIP() << "corpus not found";
    if (!HaveTool("identify")) GTEST_SKIP() << "ImageMagick missing";
    int animations = 0;
    for (const std::string& name : CorpusFiles("mng")) {
        SCOPED_TRACE(name);
        const std::string path = CorpusDir() + "/mng/" + name;
        std::string listing;
        // identify prints the format once per frame and adds no line break, so the length of the
        // output is the frame count: "xxx" means three.
        ASSERT_EQ(kvtest::Run("identify -format 'x' " + Quote(path) + " 2>/dev/null", &listing), 0);
        KvImage image;
        ASSERT_TRUE(image.Load(path.c_str(), FORMAT_MNG)) << image.LastError();
        EXPECT_EQ(image.FrameCount(), static_cast<int32_t>(listing.size()));
        animations += image.FrameCount() > 1;
    }
    EXPECT_GE(animations, 2);
}

TEST(KvImageMNGCorpus, DamagedFilesComeBackWithoutHarm)
{
    if (CorpusDir().empty()) GTEST_SKIP() << "corpus not found";
    int refused = 0, files = 0;
    for (const std::string& name : CorpusFiles("damaged")) {
        SCOPED_TRACE(name);
        KvImage image;
        ++files;
        // These files are read as MNG whatever they hold, and either outcome is accepted. What
        // fails is a refusal without a text, or a crash.
        if (!DecodeMng(ReadFile(CorpusDir() + "/damaged/" + name), image)) {
            ++refused;
            EXPECT_STRNE(image.LastError(), "");
        }
    }
    std::printf("MNG decoder on damaged files: %d of %d refused with a text\n", refused, files);
}

// --- decoding ---

TEST(KvImageMNGDecode, FrameIndexCountsFromTheFirstFrame)
{
    const Bytes file = Animation(3);
    std::vector<Rgba> frames;
    for (int32_t index = 0; index < 3; ++index) {
        KvImage image;
        // The index goes in before decoding, and a new image is used for each one, so nothing
        // carries over from the frame before.
        image.SetFrameIndex(index);
        ASSERT_TRUE(DecodeMng(file, image)) << image.LastError();
        EXPECT_EQ(image.FrameCount(), 3);
        frames.push_back(ToRgba(image));
    }
    // Frame 0 is the first image of the stream, drawn in RGB order by our fixture.
    const uint8_t* first = frames[0].At(1, 0);
    // Pixel (1, 0) starts at sample 3 of row 0, made with seed 0: 3 * 7 * 37 = 777, whose low byte
    // is 9.
    EXPECT_EQ(first[0], static_cast<uint8_t>((3 * 7) * 37));
    EXPECT_NE(frames[0].pixels, frames[1].pixels);
    EXPECT_NE(frames[1].pixels, frames[2].pixels);

    KvImage beyond;
    beyond.SetFrameIndex(3);
    EXPECT_FALSE(DecodeMng(file, beyond));
    EXPECT_STREQ(beyond.LastError(), "Error: frame not present in MNG file");
    EXPECT_EQ(beyond.FrameCount(), 3);  // the dispatch passes the count on even from a failure
}

TEST(KvImageMNGDecode, ProbeGivesSizeOnly)
{
    KvImage image;
    // An interrupt value of -1 asks for the size alone: the decode must succeed without creating
    // pixels.
    image.SetInterrupt(-1);
    ASSERT_TRUE(DecodeMng(Animation(2, 7, 5), image)) << image.LastError();
    EXPECT_EQ(image.Width(), 7u);
    EXPECT_EQ(image.Height(), 5u);
    EXPECT_EQ(image.Format(), uint32_t{FORMAT_MNG});
    EXPECT_FALSE(image.HasPixels());
}

TEST(KvImageMNGDecode, ContentFallbackClaimsMngAndKeepsPngForPng)
{
    KvImage mng;
    // Format 0 names no codec, so the content has to decide.
    ASSERT_TRUE(DecodeFromMemory(Animation(1), 0, mng)) << mng.LastError();
    EXPECT_EQ(mng.Format(), uint32_t{FORMAT_MNG});

    // A bare PNG datastream is read by this decoder when asked, but the fallback's earlier
    // PNG codec claims it.
    const Bytes png = Join({{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, PngImage(3, 2)});
    KvImage asMng;
    ASSERT_TRUE(DecodeMng(png, asMng)) << asMng.LastError();
    EXPECT_EQ(asMng.FrameCount(), 1);
    EXPECT_TRUE(asMng.HasAlpha());
    KvImage sniffed;
    ASSERT_TRUE(DecodeFromMemory(png, 0, sniffed));
    EXPECT_EQ(sniffed.Format(), uint32_t{FORMAT_PNG});
}

// The canvas's alpha is the whole truth about transparency: opaque white (the library's
// background colour) stays opaque in every target that keeps transparency.
TEST(KvImageMNGDecode, OpaqueWhiteStaysOpaqueInTargetsWithTransparency)
{
    KvImage picture(3, 2, 24, FORMAT_BMP);
    // White everywhere, then one coloured pixel and one cleared through alpha, which leaves four
    // white pixels that must stay opaque.
    picture.Fill(0xFF);
    picture.PutColor(1, 0, RGBQUAD{10, 20, 30, 0});
    ASSERT_TRUE(picture.CreateAlpha());
    // One alpha byte for each of the 3 x 2 pixels.
    std::memset(picture.AlphaPlane(), 255, 6);
    picture.PutAlpha(2, 1, 0);
    Bytes bytes;
    ASSERT_TRUE(EncodeToMemory(picture, FORMAT_MNG, bytes)) << picture.LastError();
    KvImage decoded;
    ASSERT_TRUE(DecodeMng(bytes, decoded)) << decoded.LastError();
    EXPECT_EQ(decoded.TransparentIndex(), -1);
    for (const uint32_t target : {FORMAT_PNG, FORMAT_TGA, FORMAT_ICO}) {
        SCOPED_TRACE(target);
        Bytes written;
        ASSERT_TRUE(EncodeToMemory(decoded, target, written)) << decoded.LastError();
        KvImage back;
        ASSERT_TRUE(DecodeFromMemory(written, target, back)) << back.LastError();
        const Rgba pixels = ToRgba(back);
        // Six pixels of four bytes. The two counts below add up to six as well, which rules out
        // any alpha between 0 and 255.
        ASSERT_EQ(pixels.pixels.size(), 24u);
        int clear = 0, opaque = 0;
        for (size_t i = 0; i < pixels.pixels.size(); i += 4) {
            clear += pixels.pixels[i + 3] == 0;
            opaque += pixels.pixels[i + 3] == 255;
        }
        EXPECT_EQ(clear, 1);
        EXPECT_EQ(opaque, 5);
    }
}

// --- hostile input ---

struct HostileCase {
    // name goes into the failure trace; bytes is the complete stream handed to the decoder.
    const char* name;
    Bytes bytes;
    bool decodes;          // true: decodes, with the text as its damage note
    const char* text;      // expected last error (or damage) text
};

// Each case is meant to fail for a single reason, so that its text shows which check caught it;
// the parts around the fault are well formed.
std::vector<HostileCase> HostileCases()
{
    const Bytes good = Animation(1);
    Bytes badCrc = good;
    // Signature, then 8 bytes of length and type, then 28 bytes of data: index 44 is the first CRC
    // byte. Flipping one bit is certain to make the CRC wrong.
    badCrc[kMngSignature.size() + 8 + 28] ^= 0x01;  // MHDR's CRC
    Bytes huge;
    std::vector<HostileCase> cases;
    cases.push_back({"short signature", Bytes(good.begin(), good.begin() + 5), false,
                     "Encountered unexpected end-of-file"});
    cases.push_back({"wrong signature", Join({{'G', 'I', 'F', '8', '9', 'a', 0, 0}, Mhdr(1, 1)}), false,
                     "The signature is invalid"});
    // MEND takes 12 bytes, so cutting 20 also removes the last 8 of IEND. The image is never
    // finished and there is nothing to keep.
    cases.push_back({"truncated in a chunk", Bytes(good.begin(), good.end() - 20), false,
                     "Encountered unexpected end-of-file"});
    // Exactly MEND is missing. The one image arrived whole, so the decode succeeds and the loss is
    // reported as damage.
    cases.push_back({"truncated before MEND", Bytes(good.begin(), good.end() - 12), true, "MNG stream ends early"});
    cases.push_back({"wrong CRC", badCrc, false, "The CRC for this chunk is invalid"});
    // The top bit alone gives a length of 2^31, one more than a PNG or MNG chunk may have.
    cases.push_back({"chunk length past 2^31", Join({kMngSignature, {0x80, 0, 0, 0, 'M', 'H', 'D', 'R'}}), false,
                     "Chunk-length is invalid"});
    cases.push_back({"empty frame", Join({kMngSignature, Mhdr(0, 0), PngImage(2, 2), Chunk("MEND")}), false,
                     "MNG frame has no pixels"});
    // 2^20 by 2^20 is 2^40 pixels, a product that becomes 0 in 32 bits, so a limit check done in
    // 32 bits would let it through.
    cases.push_back({"huge MHDR", Join({kMngSignature, Mhdr(1u << 20, 1u << 20), PngImage(2, 2), Chunk("MEND")}),
                     false, "MNG frame size exceeds the limit"});
    // The frame is 2 x 2 and passes its own limit, which leaves the image header to be caught. No
    // IDAT follows, so the refusal cannot wait for pixel data.
    cases.push_back({"huge IHDR in a small frame",
                     Join({kMngSignature, Mhdr(2, 2),
                           Chunk("IHDR", Join({Fields({0x10000000, 0x10000000}), {8, 6, 0, 0, 0}})), Chunk("MEND")}),
                     false, "MNG image size exceeds the limit"});
    cases.push_back({"huge magnification",
                     Join({kMngSignature, Mhdr(2, 2), PngImage(2, 2),
                           Chunk("MAGN", {0, 1, 0, 1, 1, 0xFF, 0xFF, 0xFF, 0xFF}), Chunk("MEND")}),
                     false, "MNG image size exceeds the limit"});
    // Over two thousand million rounds with a delay of 0: neither the end of the data nor the
    // passing of display time would stop this soon, so the decoder needs a limit on the work
    // itself.
    cases.push_back({"endless loop without delays",
                     Join({kMngSignature, Mhdr(4, 3), Loop(0x7FFFFFFF), Fram(3, 0), PngImage(4, 3), Chunk("ENDL", {0}),
                           Chunk("MEND")}),
                     false, "MNG animation exceeds the display limit"});
    // Counts from the limit constant, so the case still exceeds it if the constant changes; 1 x 1
    // images keep the stream small. Reaching this limit keeps the frames so far, unlike the
    // display limit above.
    cases.push_back({"thousands of frames", Animation(limits::kFrames + 50, 1, 1), true,
                     "MNG display stopped at the frame limit"});
    return cases;
}

// An animation cut short keeps the frames that arrived whole, marked as damaged; one cut in
// its first picture has nothing to show.
TEST(KvImageMNGDecode, CutShortAnimationKeepsTheFramesThatArrived)
{
    const Bytes whole = Animation(5);
    KvImage reference;
    reference.SetFrameIndex(2);
    ASSERT_TRUE(DecodeMng(whole, reference)) << reference.LastError();
    ASSERT_EQ(reference.FrameCount(), 5);
    // The fourth picture's data starts after the signature, MHDR, FRAM and three pictures.
    const size_t start = kMngSignature.size() + Mhdr(4, 3).size() + Fram(1, 10).size();
    size_t fourth = start;
    // Compressed sizes can vary with the pixels, so each image is rebuilt with the seed Animation
    // gave it.
    for (uint8_t i = 0; i < 3; ++i) fourth += PngImage(4, 3, i).size();
    struct Cut {
        size_t length;
        int32_t frames;
    };
    // Thirty bytes into the fourth picture is past its 25-byte IHDR chunk and inside the IDAT
    // header, so that picture is lost. A cut at its very start also leaves three frames, and
    // dropping the 12 bytes of MEND leaves five.
    for (const Cut cut : {Cut{fourth + 30, 3}, Cut{fourth, 3}, Cut{whole.size() - 12, 5}}) {
        SCOPED_TRACE(cut.length);
        const Bytes bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut.length));
        KvImage image;
        // Index 2 is the third frame, the last one present in each of the cuts.
        image.SetFrameIndex(2);
        ASSERT_TRUE(DecodeMng(bytes, image)) << image.LastError();
        EXPECT_EQ(image.FrameCount(), cut.frames);
        EXPECT_STREQ(image.Damage(), "MNG stream ends early");
        ExpectSamePicture(ToRgba(image), ToRgba(reference));
        KvImage beyond;
        // One past the last frame that arrived. It must be refused as absent, though for the first
        // two cuts the whole animation had a frame there.
        beyond.SetFrameIndex(cut.frames);
        EXPECT_FALSE(DecodeMng(bytes, beyond));
        EXPECT_STREQ(beyond.LastError(), "Error: frame not present in MNG file");
    }
    KvImage first;
    // Half of the picture's length falls inside its IDAT chunk, after the header and before any
    // complete pixel data.
    const size_t inFirst = start + PngImage(4, 3).size() / 2;
    EXPECT_FALSE(DecodeMng(Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(inFirst)), first));
    EXPECT_STREQ(first.LastError(), "Encountered unexpected end-of-file");
}

TEST(KvImageMNGHostile, EndsWithATextWithinLimits)
{
    for (const HostileCase& test : HostileCases()) {
        SCOPED_TRACE(test.name);
        KvImage image;
        // A steady clock does not jump when the system time is set, so the measured span cannot
        // come out wrong for that reason.
        const auto start = std::chrono::steady_clock::now();
        const bool decoded = DecodeMng(test.bytes, image);
        const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_LT(seconds, 20.0);
        EXPECT_EQ(decoded, test.decodes) << image.LastError();
        // The same expected text is looked for in two places: a decoded file carries it as damage,
        // a refused one as its error.
        EXPECT_STREQ(decoded ? image.Damage() : image.LastError(), test.text);
    }
}

// --- encoding ---

struct RoundTripCase {
    uint32_t width;
    uint32_t height;
    bool withAlpha;
};

// Adds nothing of its own; it gives TEST_P a class through which GetParam hands over the size.
class KvImageMNGRoundTrip : public testing::TestWithParam<RoundTripCase> {};

// Odd widths leave padding at the end of each image row, which must not reach the file.
INSTANTIATE_TEST_SUITE_P(Sizes, KvImageMNGRoundTrip,
                         testing::Values(RoundTripCase{5, 3, false}, RoundTripCase{7, 4, true},
                                         RoundTripCase{1, 1, false}, RoundTripCase{16, 2, true}));

TEST_P(KvImageMNGRoundTrip, WritesAnMngThatPeersReadBack)
{
    const RoundTripCase& test = GetParam();
    KvImage picture = MakePicture(test.width, test.height, test.withAlpha);
    // Taken before encoding, so an encoder that altered its input picture would be found out by
    // the comparisons below.
    Rgba expected = ToRgba(picture);
    Bytes bytes;
    ASSERT_TRUE(EncodeToMemory(picture, FORMAT_MNG, bytes)) << picture.LastError();
    // Has to stop the test if it fails, because std::equal reads eight bytes without knowing where
    // the file ends.
    ASSERT_GE(bytes.size(), 8u);
    EXPECT_TRUE(std::equal(kMngSignature.begin(), kMngSignature.end(), bytes.begin()));

    KvImage decoded;
    ASSERT_TRUE(DecodeMng(bytes, decoded)) << decoded.LastError();
    EXPECT_EQ(decoded.FrameCount(), 1);
    ExpectSamePicture(ToRgba(decoded), expected);

    TempDir directory;
    const std::string path = directory.File("written.mng");
    ASSERT_TRUE(WriteFile(path, bytes));
    // Each outside program is optional. If one is absent its block is left out and the test can
    // still pass on our own decoder's result.
    if (HaveTool("pngcheck")) {
        std::string report;
        EXPECT_EQ(kvtest::Run("pngcheck " + Quote(path), &report), 0) << report;
    }
    Rgba peer;
    if (ReadWithImageMagick(path, peer)) {
        SCOPED_TRACE("ImageMagick");
        ExpectSamePicture(peer, expected);
    }
    if (HaveTool("gm")) {
        SCOPED_TRACE("GraphicsMagick");
        const std::string png = directory.File("gm.png");
        // The PNG32 prefix makes the output RGBA even for an opaque picture, so both kinds of case
        // are read in the same form.
        ASSERT_EQ(kvtest::Run("gm convert " + Quote(path) + " -depth 8 PNG32:" + Quote(png) + " 2>&1"), 0);
        ASSERT_TRUE(ReadPngRgba(png, peer));
        ExpectSamePicture(peer, expected);
    }
}

// Readers refuse chunks above 16 MiB, so the compressed data must be cut up; noise does not
// compress, which makes a 1.4 MB picture need two chunks of at most 1 MiB.
TEST(KvImageMNGEncode, CutsTheDataIntoChunksReadersAccept)
{
    KvImage noise(700, 700, 24, FORMAT_BMP);
    uint32_t state = 1;
    for (uint32_t y = 0; y < noise.Height(); ++y) {
        uint8_t* row = noise.RowPointer(y);
        for (uint32_t i = 0; i < 3 * noise.Width(); ++i) {
            state = state * 1103515245u + 12345u;
            // The higher bits are used because the lowest ones of this generator repeat quickly; a
            // repeating pattern would compress, and one chunk might then be enough. The pixels
            // come to 700 * 700 * 3 = 1,470,000 bytes against 1,048,576 in 1 MiB.
            row[i] = static_cast<uint8_t>(state >> 23);
        }
    }
    Bytes bytes;
    ASSERT_TRUE(EncodeToMemory(noise, FORMAT_MNG, bytes)) << noise.LastError();
    int idats = 0;
    // Starts after the 8-byte signature. The condition leaves room for a chunk's 12 fixed bytes,
    // so length and type can be read without running past the end; each step then skips those 12
    // and the data.
    for (size_t at = 8; at + 12 <= bytes.size();) {
        const uint32_t length = static_cast<uint32_t>(bytes[at] << 24 | bytes[at + 1] << 16 | bytes[at + 2] << 8 | bytes[at + 3]);
        // Applied to whatever chunk is met, not to IDAT alone.
        EXPECT_LE(length, 1u << 20);
        idats += std::memcmp(&bytes[at + 4], "IDAT", 4) == 0;
        at += 12 + size_t{length};
    }
    EXPECT_GE(idats, 2);
    KvImage decoded;
    ASSERT_TRUE(DecodeMng(bytes, decoded)) << decoded.LastError();
    // Shows that data split over several chunks is joined again without loss at the seams.
    ExpectSamePicture(ToRgba(decoded), ToRgba(noise));
}

TEST(KvImageMNGEncode, RefusesPaletteImagesAndMissingInput)
{
    KvImage palette(4, 4, 8, FORMAT_BMP);
    palette.MakeGreyRamp();
    Bytes bytes;
    EXPECT_FALSE(EncodeToMemory(palette, FORMAT_MNG, bytes));
    EXPECT_STREQ(palette.LastError(), "MNG encoder can save only RGB images");
    // A refusal must come before anything is written, so no half-made file is left behind.
    EXPECT_TRUE(bytes.empty());

    KvImage empty;
    EXPECT_FALSE(EncodeToMemory(empty, FORMAT_MNG, bytes));
    EXPECT_STREQ(empty.LastError(), "null image!!!");

    // Called on the codec directly, because EncodeToMemory has a destination of its own and would
    // not pass a null file.
    KvImageMNG codec;
    EXPECT_FALSE(codec.Encode(nullptr));
    EXPECT_STREQ(codec.LastError(), "null file handler");
}

}  // namespace
