// What the TGA, PCX, WBMP and SKA codecs share in shape: corpus conformance, what we write read
// back by our decoder and by peer decoders for every image state, refusals by depth, probing,
// and bad or hostile headers (BMP's as well), run counts and truncations that must fail or
// decode cleanly.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "BmpFixtures.h"
#include "image/KvFile.h"
#include "image/KvImage.h"
#include "support/TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------------------------
// Pictures in every state the writers distinguish. 101 pixels wide (odd, and rows of one value
// longer than a 63-byte run), rows of one value every third row, runs that grow with the row.

enum class State { Bw1, Wb1, Pal4, Grey8, Pal8, Pal8Alpha, Rgb24, Rgba24 };

constexpr uint32_t kWidth = 101;
// Rows 0, 3 and 6 are the flat ones; the four between them have runs of 2, 3, 5 and 6 pixels.
constexpr uint32_t kHeight = 7;

// The alpha plane does not count towards the depth: Pal8Alpha is still 8 and Rgba24 still 24.
uint32_t DepthOf(State state)
{
    switch (state) {
    case State::Bw1: case State::Wb1: return 1;
    case State::Pal4: return 4;
    case State::Grey8: case State::Pal8: case State::Pal8Alpha: return 8;
    default: return 24;
    }
}

// The content depends on the arguments alone, so a case gives the same picture on each run.
std::unique_ptr<KvImage> Picture(State state, uint32_t width = kWidth, uint32_t height = kHeight)
{
    const uint32_t depth = DepthOf(state);
    auto image = std::make_unique<KvImage>(width, height, depth, FORMAT_BMP);
    const uint32_t colors = image->ColorCount();
    if (state == State::Bw1 || state == State::Wb1) {
        // Bw1 has black at entry 0 and white at entry 1, Wb1 the reverse. The indices are drawn
        // alike, so the two states differ in the palette only.
        const uint8_t first = state == State::Bw1 ? 0 : 255;
        image->SetPaletteEntry(0, first, first, first);
        image->SetPaletteEntry(1, 255 - first, 255 - first, 255 - first);
    } else if (state == State::Grey8) {
        for (uint32_t i = 0; i < 256; ++i) image->SetPaletteEntry(i, i, i, i);
    } else {
        // The values wrap at 256 by intent of the casts, yet no two entries agree: 37 is odd, so i
        // * 37 + 16 takes a different value for each i below 256. A wrong index therefore shows as
        // a wrong colour.
        for (uint32_t i = 0; i < colors; ++i)
            image->SetPaletteEntry(i, static_cast<uint8_t>(i * 37 + 16), static_cast<uint8_t>(i * 91),
                                   static_cast<uint8_t>(255 - i * 13));
    }
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            const bool flat = y % 3 == 0;
            // Gives runs of y + 1 pixels: in row 1, x = 0 and 1 yield 1, and x = 2 and 3 yield 2.
            const uint32_t step = x / (y + 1) + y;
            if (depth <= 8) {
                // On a flat row 256 colours give 255 - 50 = 205, 16 colours give 15 - 2 = 13, and
                // 2 colours give 1. A byte of 205 has both top bits set, which in PCX data marks a
                // count, so a PCX writer has to put a count in front of it.
                const uint32_t index = flat ? colors - 1 - (colors > 2 ? 50 % colors : 0) : (step * 7) % colors;
                image->PutIndex(static_cast<int32_t>(x), static_cast<int32_t>(y), static_cast<uint8_t>(index));
            } else {
                // The three channels of the flat colour differ, so exchanged channels would show
                // even on a row of one value.
                const RGBQUAD color = flat ? RGBQUAD{200, 201, 202, 0}
                                           : RGBQUAD{static_cast<uint8_t>(x * 2 + y), static_cast<uint8_t>(step * 40),
                                                     static_cast<uint8_t>(255 - x), 0};
                image->PutColor(static_cast<int32_t>(x), static_cast<int32_t>(y), color);
            }
        }
    }
    if (state == State::Pal8Alpha || state == State::Rgba24) {
        image->CreateAlpha();
        // In row 1 every fourth pixel is fully transparent. Elsewhere the value follows the
        // position, such as 3 * 5 + 2 * 40 = 95 at (3, 2), so a plane that is shifted or upside
        // down is noticed.
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width; ++x)
                image->PutAlpha(static_cast<int32_t>(x), static_cast<int32_t>(y),
                                static_cast<uint8_t>(y == 1 && x % 4 == 0 ? 0 : (x * 5 + y * 40) & 0xFF));
    }
    return image;
}

// Any format other than the first three is named ska. The result serves as a file extension for
// the peers and as a label in traces.
const char* Extension(uint32_t format)
{
    switch (format) {
    case FORMAT_TGA: return "tga";
    case FORMAT_PCX: return "pcx";
    case FORMAT_WBMP: return "wbmp";
    default: return "ska";
    }
}

// ---------------------------------------------------------------------------------------------
// Writing: every state of the writing tables, read back by us and by the peers.

// Peer decoders, each turning our file into a PNG we can compare.
enum Peer : unsigned { kMagick = 1, kPillow = 2, kNetpbm = 4 };

struct WriteCase {
    const char* name;
    uint32_t format;
    State state;
    const char* refusal;  // null: written
    // Peer bits joined by |. With 0 the file is read back by our own decoder alone.
    unsigned peers;
    // Last and with a default, so most rows of the table can leave it out. At 101 pixels a bit
    // plane takes (101 + 7) / 8 = 13 bytes, an odd count that PCX pads; at 109 it takes 14, which
    // is already even.
    uint32_t width = kWidth;
};

// The picture as a faithful reader of our file shows it.
kvtest::Rgba Expected(const WriteCase& c, const KvImage& image)
{
    kvtest::Rgba expected = kvtest::ToRgba(image);
    // Starts at 3 and steps by 4 to reach the alpha bytes alone, and makes them opaque.
    if (c.state == State::Pal8Alpha)  // a palette image's alpha plane is not written
        for (size_t i = 3; i < expected.pixels.size(); i += 4) expected.pixels[i] = 255;
    // WBMP has no palette, so a 0 bit reads back as black even where Wb1's entry 0 is white. The
    // alpha byte, i % 4 == 3, stays as it is.
    if (c.format == FORMAT_WBMP && c.state == State::Wb1)  // bits as stored: black and white exchange
        for (size_t i = 0; i < expected.pixels.size(); ++i)
            if (i % 4 != 3) expected.pixels[i] = static_cast<uint8_t>(255 - expected.pixels[i]);
    return expected;
}

// ImageMagick records the TGA origin as an orientation instead of applying it, so its picture is
// taken auto-oriented (as the corpus references were checked).
bool ReadWithPeer(Peer peer, uint32_t format, const std::string& path, const kvtest::TempDir& dir, kvtest::Rgba& out)
{
    // False means either that a tool is missing or that the reading failed. Written asks
    // PeerInstalled beforehand, so that it can treat false as a failure.
    const std::string png = dir.File("peer.png");
    std::string command;
    if (peer == kMagick) {
        if (!kvtest::HaveTool("convert")) return false;
        // [0] picks the first image in the file, and PNG32 forces a PNG with four 8-bit channels
        // whatever the picture's depth.
        command = "convert " + kvtest::Quote(path + "[0]") + " -auto-orient PNG32:" + kvtest::Quote(png);
    } else if (peer == kPillow) {
        // Pillow delivers the pixels straight into out, without the PNG in between.
        return kvtest::ReadWithPillow(path, out);
    } else {
        const char* tool = format == FORMAT_PCX ? "pcxtoppm" : format == FORMAT_WBMP ? "wbmptopbm" : "tgatoppm";
        if (!kvtest::HaveTool(tool) || !kvtest::HaveTool("pnmtopng")) return false;
        // The exit status of a pipe is that of its last command, so a decoder that delivers
        // nothing is noticed by pnmtopng or when the PNG is read.
        command = std::string(tool) + " " + kvtest::Quote(path) + " | pnmtopng > " + kvtest::Quote(png);
    }
    return kvtest::Run(command + " 2>/dev/null") == 0 && kvtest::ReadPngRgba(png, out);
}

const char* PeerName(Peer peer)
{
    return peer == kMagick ? "ImageMagick" : peer == kPillow ? "Pillow" : "netpbm";
}

bool PeerInstalled(Peer peer, uint32_t format)
{
    if (peer == kMagick) return kvtest::HaveTool("convert");
    if (peer == kPillow) return !kvtest::PythonWithPillow().empty();
    // The same choice of tool as in ReadWithPeer; a format added there needs its decoder named
    // here too.
    return kvtest::HaveTool(format == FORMAT_PCX ? "pcxtoppm" : format == FORMAT_WBMP ? "wbmptopbm" : "tgatoppm");
}

class Written : public ::testing::TestWithParam<WriteCase> {};

// Encodes the picture in memory, decodes it with our own codec, and then hands the same bytes to
// each installed peer as a file. All of them are held against one expected picture.
TEST_P(Written, ReadsBackTheSameInOurDecoderAndThePeers)
{
    const WriteCase& c = GetParam();
    std::unique_ptr<KvImage> image = Picture(c.state, c.width);
    // Copied before the encoder sees the image, to prove afterwards that the encoder left it
    // alone.
    const kvtest::Rgba before = kvtest::ToRgba(*image);
    Bytes file;
    const bool written = kvtest::EncodeToMemory(*image, c.format, file);
    // A refusal has to give its exact text and leave the output empty, with no half-written
    // header.
    if (c.refusal) {
        EXPECT_FALSE(written);
        EXPECT_STREQ(image->LastError(), c.refusal);
        EXPECT_TRUE(file.empty());
        return;
    }
    ASSERT_TRUE(written) << image->LastError();
    // The image handed to the encoder is only borrowed: it must come out unchanged.
    EXPECT_EQ(image->BitDepth(), DepthOf(c.state));
    EXPECT_EQ(kvtest::Compare(kvtest::ToRgba(*image), before).pixels, 0u);

    const kvtest::Rgba expected = Expected(c, *image);
    KvImage back;
    ASSERT_TRUE(kvtest::DecodeFromMemory(file, c.format, back)) << back.LastError();
    const kvtest::Difference ours = kvtest::Compare(kvtest::ToRgba(back), expected);
    EXPECT_EQ(ours.pixels, 0u) << "our decoder: " << kvtest::Describe(ours);
    // A difference in size is reported apart from the pixel count, so both have to be checked.
    EXPECT_FALSE(ours.sizeMismatch);

    if (c.peers == 0) return;
    kvtest::TempDir dir;
    // TGA has no signature at its start, so tools tell it by the extension; the name has to fit
    // the format.
    const std::string path = dir.File(std::string("w.") + Extension(c.format));
    ASSERT_TRUE(kvtest::WriteFile(path, file));
    int peers = 0;
    for (Peer peer : {kMagick, kPillow, kNetpbm}) {
        // Skips a peer the case does not list and one that is not installed. Once past this,
        // failing to read the file is a fault and no longer a reason to skip.
        if (!(c.peers & peer) || !PeerInstalled(peer, c.format)) continue;
        ++peers;
        kvtest::Rgba theirs;
        ASSERT_TRUE(ReadWithPeer(peer, c.format, path, dir, theirs)) << PeerName(peer) << " cannot read our file";
        const kvtest::Difference difference = kvtest::Compare(theirs, expected);
        EXPECT_EQ(difference.pixels, 0u) << PeerName(peer) << ": " << kvtest::Describe(difference);
        EXPECT_FALSE(difference.sizeMismatch) << PeerName(peer);
    }
    // By now our own decoder's checks have run; the skip merely tells that no peer confirmed them.
    if (peers == 0) GTEST_SKIP() << "no peer decoder installed";
}

// ImageMagick 6.9 shows every 1-bit PCX inverted, whatever its colour map says (the corpus
// records the same for other writers' files); Pillow and netpbm vouch for those instead.
// Pillow finds the bit planes of a 4-plane PCX (width + 7) / 8 bytes apart instead of bytes
// per line apart, so it only reads them when that count is already even.
const WriteCase kWriteCases[] = {
    {"TgaBw1", FORMAT_TGA, State::Bw1, "Bit depth must be 8 or 24", 0},
    {"TgaPal4", FORMAT_TGA, State::Pal4, "Bit depth must be 8 or 24", 0},
    {"TgaGrey8", FORMAT_TGA, State::Grey8, nullptr, kMagick | kPillow},
    {"TgaPal8", FORMAT_TGA, State::Pal8, nullptr, kMagick | kPillow},
    {"TgaPal8Alpha", FORMAT_TGA, State::Pal8Alpha, nullptr, kMagick | kPillow},
    {"TgaRgb24", FORMAT_TGA, State::Rgb24, nullptr, kMagick | kPillow},
    {"TgaRgba24", FORMAT_TGA, State::Rgba24, nullptr, kMagick | kPillow},
    {"PcxBw1", FORMAT_PCX, State::Bw1, nullptr, kPillow | kNetpbm},
    {"PcxWb1", FORMAT_PCX, State::Wb1, nullptr, kPillow | kNetpbm},
    {"PcxPal4", FORMAT_PCX, State::Pal4, nullptr, kMagick | kNetpbm},
    {"PcxPal4EvenPlaneBytes", FORMAT_PCX, State::Pal4, nullptr, kMagick | kPillow | kNetpbm, 109},
    {"PcxGrey8", FORMAT_PCX, State::Grey8, nullptr, kMagick | kPillow},
    {"PcxPal8", FORMAT_PCX, State::Pal8, nullptr, kMagick | kPillow},
    {"PcxPal8Alpha", FORMAT_PCX, State::Pal8Alpha, nullptr, kMagick | kPillow},
    {"PcxRgb24", FORMAT_PCX, State::Rgb24, nullptr, kMagick | kPillow},
    {"PcxRgba24", FORMAT_PCX, State::Rgba24, nullptr, kMagick},
    {"WbmpBw1", FORMAT_WBMP, State::Bw1, nullptr, kMagick | kNetpbm},
    {"WbmpWb1", FORMAT_WBMP, State::Wb1, nullptr, kMagick | kNetpbm},
    {"WbmpPal4", FORMAT_WBMP, State::Pal4, "Can't save this image as WBMP", 0},
    {"WbmpGrey8", FORMAT_WBMP, State::Grey8, "Can't save this image as WBMP", 0},
    {"WbmpRgb24", FORMAT_WBMP, State::Rgb24, "Can't save this image as WBMP", 0},
    {"SkaBw1", FORMAT_SKA, State::Bw1, nullptr, 0},
    {"SkaPal4", FORMAT_SKA, State::Pal4, nullptr, 0},
    {"SkaGrey8", FORMAT_SKA, State::Grey8, nullptr, 0},
    {"SkaPal8", FORMAT_SKA, State::Pal8, nullptr, 0},
    {"SkaRgb24", FORMAT_SKA, State::Rgb24, "SKA Images must be 8 bit or less", 0},
};

// The names become part of the test names, so they must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Raster, Written, ::testing::ValuesIn(kWriteCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RasterEncode, NoImageAndNoStreamAreRefusedByEveryWriter)
{
    for (uint32_t format : {FORMAT_TGA, FORMAT_PCX, FORMAT_WBMP, FORMAT_SKA}) {
        SCOPED_TRACE(Extension(format));
        // An image without pixels has to be refused before anything is written.
        KvImage empty;
        Bytes file;
        EXPECT_FALSE(kvtest::EncodeToMemory(empty, format, file));
        EXPECT_STREQ(empty.LastError(), "null image!!!");
        // One bit is a depth TGA refuses, yet the text expected below is the one about the missing
        // stream. The stream must therefore be checked before the depth.
        KvImage image(3, 2, 1, FORMAT_BMP);
        // The cast gives the null pointer the stream type and so settles which Encode is meant.
        EXPECT_FALSE(image.Encode(static_cast<KvFile*>(nullptr), format));
        EXPECT_STREQ(image.LastError(), "null file handler");
    }
}

// ---------------------------------------------------------------------------------------------
// Reading: probing, hostile headers, run counts past the image, truncation at every byte.

TEST(RasterDecode, ProbeGivesTheSizeWithoutPixels)
{
    for (uint32_t format : {FORMAT_TGA, FORMAT_PCX, FORMAT_WBMP, FORMAT_SKA}) {
        SCOPED_TRACE(Extension(format));
        // WBMP accepts 1-bit pictures alone; the other three formats take the 8-bit palette
        // picture.
        std::unique_ptr<KvImage> picture = Picture(format == FORMAT_WBMP ? State::Bw1 : State::Pal8, 9, 5);
        Bytes file;
        ASSERT_TRUE(kvtest::EncodeToMemory(*picture, format, file));
        KvImage probe;
        // Set before decoding: it asks the decoder to stop once the size is known. That counts as
        // success, so the result is true although no pixels are there.
        probe.SetInterrupt(-1);
        ASSERT_TRUE(kvtest::DecodeFromMemory(file, format, probe)) << probe.LastError();
        EXPECT_FALSE(probe.HasPixels());
        EXPECT_EQ(probe.Width(), 9u);
        EXPECT_EQ(probe.Height(), 5u);
        EXPECT_EQ(probe.Format(), format);
    }
}

struct HostileCase {
    const char* name;
    uint32_t format;
    Bytes file;
    const char* text;  // null: decodes
};

// Joins a header, a map and data in the order given; the parts may be empty.
Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// The 18 fixed bytes of a TGA header with 16-bit values low byte first: a width of 300 becomes 44,
// 1. The ID length and the colour map fields are 0 until the two helpers below fill them in.
Bytes TgaHeader(uint8_t type, uint16_t width, uint16_t height, uint8_t depth, uint8_t descriptor = 0)
{
    return {0, 0, type, 0, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(width), static_cast<uint8_t>(width >> 8),
            static_cast<uint8_t>(height), static_cast<uint8_t>(height >> 8), depth, descriptor};
}

// Changes the length byte and adds no ID bytes, so a case can promise a field that is not there.
// The header is passed by value, which leaves the caller's copy alone.
Bytes WithIdLength(Bytes header, uint8_t length)
{
    header[0] = length;
    return header;
}

// Only declares the map. Its entries have to follow through Concat, and a case may supply fewer
// than declared.
Bytes WithColourMap(Bytes header, uint16_t length, uint8_t entryBits)
{
    header[1] = 1;
    header[5] = static_cast<uint8_t>(length);
    header[6] = static_cast<uint8_t>(length >> 8);
    header[7] = entryBits;
    return header;
}

// PCX stores the last column and row, not the sides: xMax 9 with xMin 0 makes 10 columns.
// bytesPerLine counts one plane, so a full row is planes times that.
Bytes PcxHeader(uint8_t bits, uint16_t xMax, uint16_t yMax, uint8_t planes, uint16_t bytesPerLine,
                uint16_t xMin = 0)
{
    // The 128-byte header starts as zeros, so yMin and the 16-colour palette stay 0 unless a case
    // changes them.
    Bytes out(128, 0);
    out[0] = 10;
    out[1] = 5;
    out[2] = 1;
    out[3] = bits;
    out[4] = static_cast<uint8_t>(xMin);
    out[5] = static_cast<uint8_t>(xMin >> 8);
    out[8] = static_cast<uint8_t>(xMax);
    out[9] = static_cast<uint8_t>(xMax >> 8);
    out[10] = static_cast<uint8_t>(yMax);
    out[11] = static_cast<uint8_t>(yMax >> 8);
    out[65] = planes;
    out[66] = static_cast<uint8_t>(bytesPerLine);
    out[67] = static_cast<uint8_t>(bytesPerLine >> 8);
    return out;
}

// Nine bytes with the sides low byte first. The 768 palette bytes come next and then the pixels,
// which is why SkaPixelsShort adds 768 + 3 bytes and gets just three pixels.
Bytes SkaHeader(uint16_t width, uint16_t height)
{
    return {static_cast<uint8_t>(width), static_cast<uint8_t>(width >> 8), static_cast<uint8_t>(height),
            static_cast<uint8_t>(height >> 8), 3, 0, 0, 0, 1};
}

// Overwrites one byte of an otherwise valid file, so the refusal can be put down to that byte. The
// offset must lie inside the file.
Bytes WithByte(Bytes file, size_t offset, uint8_t value)
{
    file[offset] = value;
    return file;
}

// Bitmaps that must fail, with the text that says why.
std::vector<HostileCase> BmpHostileCases()
{
    using namespace kvbmp;
    const char* const info = "Error reading BMP info";
    // Cuts a bitmap short; min keeps a length beyond the end from running past it.
    // BmpShortOs2Header keeps 21 bytes: the 14-byte file header and 7 of the 12 bytes its info
    // header declares.
    const auto prefix = [](const Bytes& bytes, size_t length) {
        return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(length, bytes.size())));
    };
    // Each side that cannot be used must end in the text for empty sides or in the memory cap,
    // before any pixels exist. INT_MIN is in the list because a negative height means rows from
    // the top, and this one has no positive counterpart in an int.
    return {
        {"BmpEmpty", FORMAT_BMP, {}, "Not a BMP"},
        {"BmpShorterThanAFileHeader", FORMAT_BMP, {'B', 'M', 1, 2, 3}, "Not a BMP"},
        {"BmpHeaderSizeBetween12And40", FORMAT_BMP, FileOf(PaletteInfo(8, 0, 16), {}, {}), info},
        {"BmpHeaderSizeZero", FORMAT_BMP, FileOf(PaletteInfo(8, 0, 0), {}, {}), info},
        {"BmpBareV5WithImageSizeZero", FORMAT_BMP, BareDib(PaletteInfo(24, 0, 124), {}, Bytes(24, 0)), info},
        {"BmpBareV4WithColorsUsed", FORMAT_BMP, BareDib(With(PaletteInfo(8, 0, 108), [](Info& i) { i.imageSize = 8; i.colorsUsed = 4; }),
                                         kFourColors, Bytes(8, 0)),
         info},
        {"BmpLongHeaderWithTwoPlanes", FORMAT_BMP, FileOf(With(PaletteInfo(24, 0, 108), [](Info& i) { i.planes = 2; }), {}, Bytes(24, 0)),
         info},
        {"BmpZeroWidth", FORMAT_BMP, FileOf(With(PaletteInfo(8), [](Info& i) { i.width = 0; }), {}, {}),
         "KvImage::Create : width and height must be greater than zero"},
        {"BmpNegativeWidth", FORMAT_BMP, FileOf(With(PaletteInfo(8), [](Info& i) { i.width = -3; }), {}, {}), "KVIMAGE_MAX_MEMORY exceeded"},
        {"BmpMinimumHeight", FORMAT_BMP, FileOf(With(PaletteInfo(8), [](Info& i) { i.height = INT_MIN; }), {}, {}), "KVIMAGE_MAX_MEMORY exceeded"},
        {"BmpHugeDimensions", FORMAT_BMP, FileOf(With(PaletteInfo(24), [](Info& i) { i.width = 100000; i.height = 100000; }), {}, {}),
         "KVIMAGE_MAX_MEMORY exceeded"},
        {"BmpCore16BitSizesOverTheCap", FORMAT_BMP, FileOf(With(PaletteInfo(24, 0, 12), [](Info& i) { i.width = 65535; i.height = 65535; }), {}, {}),
         "KVIMAGE_MAX_MEMORY exceeded"},
        {"BmpPaletteImageWithHuffman", FORMAT_BMP, FileOf(PaletteInfo(1, 3), {}, Bytes(8, 0)), "compression type not supported"},
        {"BmpOs2v2PaletteImageWithRle24", FORMAT_BMP, FileOf(PaletteInfo(8, 4, 64), kFourColors, Bytes(8, 0)),
         "compression type not supported"},
        {"BmpRle24", FORMAT_BMP, FileOf(PaletteInfo(24, 4, 64), {}, Bytes(8, 0)), "unknown compression"},
        {"BmpEmbeddedJpegThatIsNot", FORMAT_BMP, FileOf(PaletteInfo(8, 4), kFourColors, Bytes(8, 0)), "embedded picture unreadable"},
        {"BmpTwoBitRunLength", FORMAT_BMP, FileOf(PaletteInfo(2, 1), kFourColors, Bytes(8, 0)), "compression type not supported"},
        // No layout to read them by: a black picture would hide the refusal.
        {"BmpBitCountZero", FORMAT_BMP, FileOf(PaletteInfo(0), {}, Bytes(64, 0xAB)), "bit count not supported"},
        {"BmpBitCountThree", FORMAT_BMP, FileOf(PaletteInfo(3), {}, Bytes(64, 0xAB)), "bit count not supported"},
        {"BmpBitCount64", FORMAT_BMP, FileOf(PaletteInfo(64), {}, Bytes(64, 0xAB)), "bit count not supported"},
        // The OS/2 1.x header declares 12 bytes; the file ends inside them.
        {"BmpShortOs2Header", FORMAT_BMP, prefix(FileOf(PaletteInfo(8, 0, 12), {}, {}), 21), info},
        {"BmpRgb24WithRle8", FORMAT_BMP, FileOf(PaletteInfo(24, 1), {}, Bytes(8, 0)), "unknown compression"},
        {"BmpRgb32AlphaBitfields", FORMAT_BMP, FileOf(PaletteInfo(32, 6), Masks(0xFF0000, 0xFF00, 0xFF), Bytes(24, 0)), "unknown compression"},
    };
}

// WBMP sides are written seven bits to a byte, with the top bit set while more follow. 0x87, three
// times 0xFF and 0x7F give 2147483647, the largest 31-bit value, which reaches the image cap; with
// 0x8F in front the value is 4294967295 and is refused as corrupted.
std::vector<HostileCase> HostileCases()
{
    // How much data arrives decides the result. TgaNoPixelRows has no pixel byte and fails, while
    // TgaLastRowShort has 10 of its 18 bytes, one row of 9 and one byte more, and decodes. In PCX
    // data 0xC7 is a count of 7: after two single bytes it reaches 9 in rows of 2 * 4 = 8 bytes
    // and fails. A TGA 0xFF is a run of 128 pixels, and on a 1 x 1 picture the other 127 are
    // dropped.
    std::vector<HostileCase> cases = {
        // Headers each format refuses, with the text that says why.
        {"TgaShortHeader", FORMAT_TGA, Bytes(17, 0), "Not a TGA"},
        {"TgaImageTypeZero", FORMAT_TGA, TgaHeader(0, 1, 1, 8), "Unknown TGA image type"},
        {"TgaImageTypeFour", FORMAT_TGA, TgaHeader(4, 1, 1, 8), "Unknown TGA image type"},
        {"TgaWidthZero", FORMAT_TGA, TgaHeader(2, 0, 1, 24), "bad TGA header"},
        {"TgaHeightZero", FORMAT_TGA, TgaHeader(2, 1, 0, 24), "bad TGA header"},
        {"TgaDepthZero", FORMAT_TGA, TgaHeader(2, 1, 1, 0), "bad TGA header"},
        {"TgaDepthThirteen", FORMAT_TGA, TgaHeader(2, 1, 1, 13), "bad TGA header"},
        {"TgaThreeHundredMapEntries", FORMAT_TGA,
         Concat({WithColourMap(TgaHeader(1, 1, 1, 8), 300, 24), Bytes(900, 0), {0}}), "bad TGA header"},
        {"TgaNoPixelRows", FORMAT_TGA, TgaHeader(2, 2, 2, 24), "corrupted TGA"},
        {"PcxShortHeader", FORMAT_PCX, Bytes(127, 10), "Can't read PCX image"},
        {"PcxWrongManufacturer", FORMAT_PCX, WithByte(PcxHeader(8, 0, 0, 1, 2), 0, 11), "Error: Not a PCX file"},
        {"PcxEncodingTwo", FORMAT_PCX, WithByte(PcxHeader(8, 0, 0, 1, 2), 2, 2),
         "PCX file has unknown encoding scheme"},
        {"PcxFivePlanes", FORMAT_PCX, PcxHeader(1, 7, 0, 5, 2), "Can't handle image with more than 4 planes"},
        {"PcxEndsInsideTheData", FORMAT_PCX, Concat({PcxHeader(8, 3, 1, 1, 4), {1, 2, 3}}), "corrupted PCX"},
        {"PcxRunPastTheEndOfTheRows", FORMAT_PCX, Concat({PcxHeader(8, 3, 1, 1, 4), {1, 2, 0xC7, 3}}),
         "repeat count spans end of image"},
        {"PcxTrailerWithoutSignature", FORMAT_PCX, Concat({PcxHeader(8, 1, 0, 1, 2), {1, 2, 11}, Bytes(768, 0)}),
         "bad color map signature"},
        {"PcxTrailerMissing", FORMAT_PCX, Concat({PcxHeader(8, 1, 0, 1, 2), {1, 2}}), "bad color map signature"},
        {"PcxTwoPlanesOfEightBits", FORMAT_PCX, Concat({PcxHeader(8, 1, 0, 2, 2), {1, 2, 3, 4}}),
         "PCX_PlanesToPixels: more than 4 planes or more than 1 bit per pixel"},
        {"WbmpEmpty", FORMAT_WBMP, {}, "Not a WBMP"},
        {"WbmpOnlyTheFourHeaderBytes", FORMAT_WBMP, {0, 0, 1, 1}, "Not a WBMP"},
        {"WbmpHeaderIntegerRunsOut", FORMAT_WBMP, {0, 0, 0x81, 0x80}, "Not a WBMP"},
        {"WbmpTypeOne", FORMAT_WBMP, {1, 0, 1, 1, 0}, "Unsupported WBMP type"},
        {"WbmpWidthZero", FORMAT_WBMP, {0, 0, 0, 1, 0}, "Corrupted WBMP"},
        {"WbmpHeightZero", FORMAT_WBMP, {0, 0, 1, 0, 0}, "Corrupted WBMP"},
        // Sides the image cap refuses before anything is allocated.
        {"TgaHugeSides", FORMAT_TGA, TgaHeader(2, 65535, 65535, 32), "TGA Create failed"},
        {"PcxHugeSides", FORMAT_PCX, PcxHeader(8, 65535, 65535, 4, 65535), "KVIMAGE_MAX_MEMORY exceeded"},
        {"PcxLastColumnBeforeFirst", FORMAT_PCX, PcxHeader(8, 3, 3, 1, 4, 10),
         "KvImage::Create : width and height must be greater than zero"},
        {"WbmpHugeSides", FORMAT_WBMP, {0, 0, 0x87, 0xFF, 0xFF, 0xFF, 0x7F, 0x87, 0xFF, 0xFF, 0xFF, 0x7F, 0},
         "WBMP Create failed"},
        {"WbmpSidesPast31Bits", FORMAT_WBMP, {0, 0, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F, 1, 0}, "Corrupted WBMP"},
        {"WbmpEndlessInteger", FORMAT_WBMP, Bytes(5000, 0x80), "Not a WBMP"},
        {"SkaHugeSides", FORMAT_SKA, SkaHeader(32767, 32767), "KVIMAGE_MAX_MEMORY exceeded"},
        // Headers that promise more data than the file holds: what arrived is kept, the rest is 0.
        {"TgaIdFieldPastTheEnd", FORMAT_TGA, WithIdLength(TgaHeader(3, 2, 2, 8), 200), "corrupted TGA"},
        {"TgaColourMapPastTheEnd", FORMAT_TGA, Concat({WithColourMap(TgaHeader(1, 2, 2, 8), 256, 24), Bytes(10, 0)}),
         "corrupted TGA"},
        {"TgaLastRowShort", FORMAT_TGA, Concat({TgaHeader(2, 3, 2, 24), Bytes(10, 7)}), nullptr},
        {"SkaPixelsShort", FORMAT_SKA, Concat({SkaHeader(5, 5), Bytes(768 + 3, 9)}), nullptr},
        {"WbmpRowsShort", FORMAT_WBMP, {0, 0, 20, 30, 0xFF}, nullptr},
        {"PcxDataShort", FORMAT_PCX, Concat({PcxHeader(8, 9, 9, 1, 10), Bytes(30, 1)}), "corrupted PCX"},
        // Run counts past the image: the surplus is never stored.
        {"TgaRunPastLastRow", FORMAT_TGA, Concat({TgaHeader(10, 1, 1, 24), {0xFF, 1, 2, 3}}), nullptr},
        {"TgaLiteralPastLastRow", FORMAT_TGA, Concat({TgaHeader(11, 2, 1, 8), {0x7F}, Bytes(128, 5)}), nullptr},
        {"TgaRunPastLastRow32", FORMAT_TGA, Concat({TgaHeader(10, 3, 2, 32, 0x20), {0xFF, 1, 2, 3, 4}}), nullptr},
        {"PcxRunPastTheImage", FORMAT_PCX, Concat({PcxHeader(8, 1, 0, 1, 2), {0xC3, 7}}),
         "repeat count spans end of image"},
        {"PcxPlanesShorterThanWidth", FORMAT_PCX, Concat({PcxHeader(8, 9, 0, 3, 2), {0xC6, 9}}), nullptr},
        {"PcxColourPlanesWithoutBytes", FORMAT_PCX, PcxHeader(8, 3, 1, 4, 0), nullptr},
        {"PcxPackedWithoutBytes", FORMAT_PCX, Concat({PcxHeader(8, 3, 1, 1, 0), {12}, Bytes(768, 1)}), nullptr},
        {"PcxPackedShorterThanWidth", FORMAT_PCX, Concat({PcxHeader(8, 99, 1, 1, 2), {0xC4, 9, 12}, Bytes(768, 1)}),
         nullptr},
    };
    // The returned vector lives until the loop ends, so its elements can be moved out rather than
    // copied.
    for (HostileCase& c : BmpHostileCases()) cases.push_back(std::move(c));
    return cases;
}

class Hostile : public ::testing::TestWithParam<HostileCase> {};

// Each case either fails with exactly its text and holds no pixels, or decodes. For those that
// decode, the values are not compared: what counts is that the surplus or the gap did no harm.
TEST_P(Hostile, FailsWithItsTextOrDecodesInsideTheImage)
{
    const HostileCase& c = GetParam();
    KvImage image;
    const bool decoded = kvtest::DecodeFromMemory(c.file, c.format, image);
    if (c.text) {
        EXPECT_FALSE(decoded);
        EXPECT_STREQ(image.LastError(), c.text);
        // A failed decode must not leave a partly filled picture behind.
        EXPECT_FALSE(image.HasPixels());
    } else {
        EXPECT_TRUE(decoded) << image.LastError();
    }
}

// ValuesIn copies the cases into its own storage, so the temporary vector may go.
INSTANTIATE_TEST_SUITE_P(Raster, Hostile, ::testing::ValuesIn(HostileCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Every prefix of a good file: a short header fails, anything longer fails with one of the
// format's texts or decodes; under the sanitizers nothing is read or written out of bounds.
struct TruncationCase {
    const char* name;
    uint32_t format;
    // Used only when compressedTga is false; otherwise the file comes from CompressedTga and this
    // value has no effect.
    State state;
    bool compressedTga;
};

// The packets in pixels: 0x8B is a run of 12, covering two rows and two pixels of the third; 0x03
// is a literal of 4, finishing the third row and starting the fourth; 0x84 is a run of 5 where
// four pixels are left. That makes 21 for a picture of 20.
Bytes CompressedTga()
{
    // 5 x 4 true colour: a run that ends two rows later, a literal that crosses a row, a run
    // that fills the last row.
    return Concat({TgaHeader(10, 5, 4, 24), {0x8B, 1, 2, 3, 0x03, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
                   {0x84, 16, 17, 18}});
}

class Truncated : public ::testing::TestWithParam<TruncationCase> {};

TEST_P(Truncated, AtEveryByte)
{
    const TruncationCase& c = GetParam();
    Bytes file;
    if (c.compressedTga) {
        file = CompressedTga();
    } else {
        // Kept small because each byte of the file costs one decode: the SKA file has 9 + 768 + 13
        // * 4 = 829 bytes.
        std::unique_ptr<KvImage> picture = Picture(c.state, 13, 4);
        ASSERT_TRUE(kvtest::EncodeToMemory(*picture, c.format, file));
    }
    // One set for all formats; the empty string admits a failure that leaves no text.
    const std::set<std::string> texts = {
        "Not a TGA", "corrupted TGA", "Can't read PCX image", "corrupted PCX", "bad color map signature",
        "Not a WBMP", "Corrupted WBMP", ""};
    // Starts at the empty file and stops one byte short of the whole one, which is decoded on its
    // own after the loop and has to succeed.
    for (size_t length = 0; length < file.size(); ++length) {
        SCOPED_TRACE(length);
        KvImage image;
        // A fresh vector of exactly this length, so that a read past the end leaves the allocation
        // and a sanitizer can see it.
        const Bytes prefix(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(length));
        if (!kvtest::DecodeFromMemory(prefix, c.format, image)) {
            EXPECT_TRUE(texts.count(image.LastError())) << image.LastError();
            continue;
        }
        // A prefix the decoder accepts must yield a picture, not success with nothing in it.
        EXPECT_TRUE(image.HasPixels());
    }
    KvImage whole;
    EXPECT_TRUE(kvtest::DecodeFromMemory(file, c.format, whole)) << whole.LastError();
}

const TruncationCase kTruncationCases[] = {
    {"TgaPal8", FORMAT_TGA, State::Pal8, false},   {"TgaRgba24", FORMAT_TGA, State::Rgba24, false},
    {"TgaRle", FORMAT_TGA, State::Rgb24, true},    {"PcxBw1", FORMAT_PCX, State::Bw1, false},
    {"PcxPal4", FORMAT_PCX, State::Pal4, false},   {"PcxPal8", FORMAT_PCX, State::Pal8, false},
    {"PcxRgba24", FORMAT_PCX, State::Rgba24, false}, {"Wbmp", FORMAT_WBMP, State::Bw1, false},
    {"Ska", FORMAT_SKA, State::Pal8, false},
};

INSTANTIATE_TEST_SUITE_P(Raster, Truncated, ::testing::ValuesIn(kTruncationCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Corpus conformance.

uint32_t FormatOfFolder(const std::string& folder)
{
    if (folder == "tga") return FORMAT_TGA;
    if (folder == "pcx") return FORMAT_PCX;
    if (folder == "wbmp") return FORMAT_WBMP;
    // Any other name falls to SKA, so callers pass one of the four folders.
    return FORMAT_SKA;
}

// 5-bit channels widen by a shift of 3 here, by bit replication in the references.
int ToleranceFor(const std::string& folder, const Bytes& file)
{
    // The length is checked before the header bytes below are read; a shorter file gets no
    // tolerance.
    if (folder != "tga" || file.size() < 18) return 0;
    const bool grey = file[2] == 3 || file[2] == 11;
    // Grey pictures are left out: a 16-bit grey pixel is not made of 5-bit channels.
    const bool fiveBitPixels = !grey && (file[16] == 15 || file[16] == 16);
    // A palette picture can have 5-bit channels in its map although its pixels are 8-bit indices.
    const bool fiveBitMap = file[1] != 0 && (file[7] == 15 || file[7] == 16);
    // The gap is widest at the top value: 31 shifted by 3 is 248, while replication gives 255, a
    // difference of 7.
    return fiveBitPixels || fiveBitMap ? 7 : 0;
}

// Files a documented rule refuses although peer decoders read them.
const char* DocumentedRefusal(const std::string& folder, const Bytes& file)
{
    // Byte 2 is the encoding; 0 and 1 are read, and anything above is refused. A null result means
    // the file has to decode.
    if (folder == "pcx" && file.size() > 2 && file[2] > 1) return "PCX file has unknown encoding scheme";
    return nullptr;
}

TEST(RasterConformance, CorpusFilesDecodeLikeTheirReferences)
{
    const std::string corpus = kvtest::CorpusDir();
    if (corpus.empty()) GTEST_SKIP() << "corpus not found";
    for (const std::string folder : {"tga", "pcx", "wbmp", "ska"}) {
        int matched = 0, refused = 0, withoutReference = 0, total = 0;
        for (const std::string& name : kvtest::CorpusFiles(folder)) {
            SCOPED_TRACE(folder + "/" + name);
            ++total;
            const std::string path = corpus + "/" + folder + "/" + name;
            const Bytes file = kvtest::ReadFile(path);
            KvImage image;
            const bool decoded = kvtest::DecodeFromMemory(file, FormatOfFolder(folder), image);
            // Asked before the check that decoding succeeded, because for these files the failure
            // is the expected result.
            if (const char* refusal = DocumentedRefusal(folder, file)) {
                EXPECT_FALSE(decoded);
                EXPECT_STREQ(image.LastError(), refusal);
                ++refused;
                continue;
            }
            // Ends the whole test at the first file that does not decode, whereas a picture that
            // differs is recorded below and the loop goes on.
            ASSERT_TRUE(decoded) << image.LastError();
            kvtest::Rgba reference;
            if (!kvtest::ReadPngRgba(path + ".ref.png", reference)) {
                // Such a file still had to decode; it just has no picture to be compared with.
                ++withoutReference;
                continue;
            }
            const kvtest::Difference difference =
                kvtest::Compare(kvtest::ToRgba(image), reference, ToleranceFor(folder, file));
            if (difference.pixels == 0 && !difference.sizeMismatch) ++matched;
            else ADD_FAILURE() << kvtest::Describe(difference);
        }
        // Printed on success too, so that a run shows how many files were really compared and how
        // many merely decoded.
        std::printf("%s corpus: %d files, %d match their reference, %d refused as documented, %d without "
                    "reference (decoded)\n",
                    folder.c_str(), total, matched, refused, withoutReference);
    }
}

TEST(RasterConformance, DamagedFilesFailWithTheirTextsOrDecode)
{
    const std::string corpus = kvtest::CorpusDir();
    if (corpus.empty()) GTEST_SKIP() << "corpus not found";
    // Wider than the set used for truncation: damage can hit any header field, so the refusals of
    // type, planes and size belong here too.
    const std::set<std::string> texts = {
        "Not a TGA", "Unknown TGA image type", "bad TGA header", "TGA Create failed", "corrupted TGA",
        "Can't read PCX image", "Error: Not a PCX file", "PCX file has unknown encoding scheme",
        "Can't handle image with more than 4 planes", "corrupted PCX", "repeat count spans end of image",
        "bad color map signature", "PCX_PlanesToPixels: more than 4 planes or more than 1 bit per pixel",
        "Not a WBMP", "Unsupported WBMP type", "Corrupted WBMP", "WBMP Create failed", "", "KVIMAGE_MAX_MEMORY exceeded",
        "KvImage::Create : width and height must be greater than zero"};
    int decoded = 0, failed = 0;
    for (const std::string& name : kvtest::CorpusFiles("damaged")) {
        // 0 stands for no match, and files of other formats in this folder are passed over below.
        uint32_t format = 0;
        // The format comes from the file name. If several of the four names occur in it, the last
        // in this list wins.
        for (const std::string folder : {"tga", "pcx", "wbmp", "ska"})
            if (name.find(folder) != std::string::npos) format = FormatOfFolder(folder);
        if (format == 0) continue;
        SCOPED_TRACE(name);
        KvImage image;
        if (kvtest::DecodeFromMemory(kvtest::ReadFile(corpus + "/damaged/" + name), format, image)) {
            // Success is accepted only with pixels, however little of the picture could be
            // recovered.
            EXPECT_TRUE(image.HasPixels());
            ++decoded;
        } else {
            EXPECT_TRUE(texts.count(image.LastError())) << image.LastError();
            ++failed;
        }
    }
    std::printf("damaged tga/pcx/wbmp/ska: %d decoded what they could, %d failed with their text\n", decoded, failed);
}

// Decodes each file and encodes it again. The result can match only if the palette, the pixels and
// every header byte survive both ways.
TEST(RasterConformance, SkaFilesRoundTripByteForByte)
{
    const std::string corpus = kvtest::CorpusDir();
    if (corpus.empty()) GTEST_SKIP() << "corpus not found";
    int same = 0;
    for (const std::string& name : kvtest::CorpusFiles("ska")) {
        SCOPED_TRACE(name);
        const Bytes file = kvtest::ReadFile(corpus + "/ska/" + name);
        KvImage image;
        ASSERT_TRUE(kvtest::DecodeFromMemory(file, FORMAT_SKA, image));
        Bytes again;
        ASSERT_TRUE(kvtest::EncodeToMemory(image, FORMAT_SKA, again)) << image.LastError();
        // 777 is the 9-byte header plus a 768-byte palette; the pixels follow at one byte each,
        // with no padding at the row ends. Checked apart from the content, so that a wrong length
        // is named as such.
        EXPECT_EQ(again.size(), 777u + image.Width() * image.Height());
        if (again == file) ++same;
        else ADD_FAILURE() << "re-encoded file differs";
    }
    std::printf("ska corpus: %d files re-encode byte for byte\n", same);
}

}  // namespace
