// Pixel operations of KvImage: nearest-colour search and its cache, grey ramps, byte order,
// alpha plane, flips, mirror, quarter turns, inversion and depth increase.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "image/KvImage.h"

namespace {

// Lets a test store a header value a decoder could have taken over from a file unchecked.
class RawHeaderImage : public KvImage {
public:
    using KvImage::KvImage;
    // Writes the header field directly, so no setter gets the chance to limit the count; a test
    // can then store 300 for a palette of two entries.
    void SetImportantColorsRaw(uint32_t count) { header.biClrImportant = count; }
};

// The arguments follow the memory order of RGBQUAD, blue first, while SetPaletteEntry takes red
// first. SetPaletteEntry(3, 255, 0, 0) and Bgra(0, 0, 255) therefore name the same red.
RGBQUAD Bgra(uint8_t blue, uint8_t green, uint8_t red, uint8_t reserved = 0)
{
    return RGBQUAD{blue, green, red, reserved};
}

// Depends only on its arguments, so a failing pixel fails again on every run. The unsigned
// products wrap, which is well defined, and the shifts bring high bits down into the low bytes
// that Paint uses.
uint32_t Hash(uint32_t x, uint32_t y, uint32_t salt)
{
    uint32_t h = x * 0x9E3779B1u ^ (y + salt) * 0x85EBCA77u;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    return h ^ (h >> 13);
}

// A picture whose every pixel (and alpha value, when asked) differs from its neighbours in a
// way a transposed or shifted copy cannot match by chance.
void Paint(KvImage& image, bool withAlpha)
{
    const uint32_t depth = image.BitDepth();
    // Red equals the index, so no two entries share a colour and a wrong index also shows up as a
    // wrong colour. The blue value i * 7 wraps at 256.
    for (uint32_t i = 0; i < image.ColorCount(); ++i)
        image.SetPaletteEntry(i, static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i * 7));
    // The plane has to exist before the loop writes alpha. A failed ASSERT leaves only Paint, not
    // the test that called it.
    if (withAlpha) {
        ASSERT_TRUE(image.CreateAlpha());
    }
    for (uint32_t y = 0; y < image.Height(); ++y) {
        for (uint32_t x = 0; x < image.Width(); ++x) {
            const uint32_t h = Hash(x, y, depth);
            const int32_t px = static_cast<int32_t>(x);
            const int32_t py = static_cast<int32_t>(y);
            // At 24 bits blue, green and red take the three low bytes of the hash. Palette images
            // pass a full byte even at depth 1 or 4, so tests read the stored index back instead
            // of comparing it with the hash.
            if (depth == 24)
                image.PutColor(px, py, Bgra(h & 0xFF, (h >> 8) & 0xFF, (h >> 16) & 0xFF));
            else
                image.PutIndex(px, py, static_cast<uint8_t>(h >> 8));
            // Alpha uses the top byte, which no colour channel uses. For a 24-bit picture with
            // alpha, Value therefore packs exactly the hash of that pixel.
            if (withAlpha)
                image.PutAlpha(px, py, static_cast<uint8_t>(h >> 24));
        }
    }
}

// What a pixel holds: the index for palette images, blue-green-red for 24-bit; alpha on top.
uint32_t Value(const KvImage& image, uint32_t x, uint32_t y)
{
    const int32_t px = static_cast<int32_t>(x);
    const int32_t py = static_cast<int32_t>(y);
    uint32_t value;
    // Comparing the index and not the colour keeps palette changes out of the result; tests that
    // care about the palette check it separately through PaletteOf.
    if (image.HasPalette()) {
        value = image.IndexAt(px, py);
    } else {
        const RGBQUAD c = image.ColorAt(px, py, false);
        value = c.rgbBlue | (c.rgbGreen << 8) | (c.rgbRed << 16);
    }
    // The cast comes before the shift because an alpha of 128 or more would otherwise reach the
    // sign bit of an int. Tests on images without a plane compare this value with a bare index or
    // colour, so they count on AlphaAt giving 0 there.
    return value | (static_cast<uint32_t>(image.AlphaAt(px, py)) << 24);
}

// Lists pixels row by row from y = 0, so element i is pixel (i % width, i / width). In a picture
// 13 wide, element 14 is (1, 1).
std::vector<uint32_t> Values(const KvImage& image)
{
    std::vector<uint32_t> values;
    for (uint32_t y = 0; y < image.Height(); ++y)
        for (uint32_t x = 0; x < image.Width(); ++x)
            values.push_back(Value(image, x, y));
    return values;
}

// Returns a copy, so the entries taken before an operation stay as they were when the image's own
// palette changes. An image without a palette gives an empty vector.
std::vector<RGBQUAD> PaletteOf(const KvImage& image)
{
    const RGBQUAD* palette = image.Palette();
    return palette ? std::vector<RGBQUAD>(palette, palette + image.ColorCount()) : std::vector<RGBQUAD>();
}

// Counts pixels of `result` that are not `source` (sx, sy) as `where` maps them; reports the first.
template <class Where>
size_t Mismatches(const KvImage& source, const KvImage& result, Where where, std::string* first)
{
    // The loops run over the size of the result, and an empty result would give 0 mismatches.
    // Callers whose operation may change the size assert width and height first.
    size_t count = 0;
    for (uint32_t y = 0; y < result.Height(); ++y) {
        for (uint32_t x = 0; x < result.Width(); ++x) {
            uint32_t sx = 0, sy = 0;
            where(x, y, sx, sy);
            // The && lets count++ run only for differing pixels, and its old value is 0 only for
            // the first of them. When nothing differs, the text in first keeps whatever it held
            // before.
            if (Value(result, x, y) != Value(source, sx, sy) && count++ == 0)
                *first = "new (" + std::to_string(x) + "," + std::to_string(y) + ") vs old (" +
                         std::to_string(sx) + "," + std::to_string(sy) + ")";
        }
    }
    return count;
}

// --- nearest palette index ---

TEST(NearestPaletteIndex, TiesGoToLowestIndexAndCacheKeyIncludesReservedByte)
{
    // All 256 entries start as the same blue, then 3 and 7 become the same red. Both match the
    // query exactly, so the answer 3 shows that the lower index wins.
    KvImage image(4, 4, 8, FORMAT_BMP);
    for (uint32_t i = 0; i < 256; ++i)
        image.SetPaletteEntry(i, 0, 0, 200);
    image.SetPaletteEntry(3, 255, 0, 0);
    image.SetPaletteEntry(7, 255, 0, 0);
    const RGBQUAD red = Bgra(0, 0, 255);
    EXPECT_EQ(image.NearestPaletteIndex(red), 3);

    // A direct write through Palette() does not clear the cache, so a repeat of the same key
    // still answers from it; the same colour with another reserved byte is a new key.
    image.Palette()[1] = red;
    EXPECT_EQ(image.NearestPaletteIndex(red), 3);
    RGBQUAD redWithReserved = red;
    redWithReserved.rgbReserved = 9;
    // The new key forces a fresh search, which now finds the red written straight into entry 1
    // ahead of the one in entry 3.
    EXPECT_EQ(image.NearestPaletteIndex(redWithReserved), 1);

    // A palette setter clears it.
    image.SetPaletteEntry(0, 255, 0, 0);
    EXPECT_EQ(image.NearestPaletteIndex(redWithReserved), 0);
}

TEST(NearestPaletteIndex, EqualDistancesPickTheLowerEntry)
{
    KvImage image(1, 1, 4, FORMAT_BMP);
    for (uint32_t i = 0; i < 16; ++i)
        image.SetPaletteEntry(i, 255, 255, 255);
    image.SetPaletteEntry(4, 100, 0, 0);
    image.SetPaletteEntry(9, 0, 100, 0);
    // The query is 50 away from entry 4 in both red and green, and equally far from entry 9, while
    // the white entries are much further off. The result 4 thus comes from the tie rule and also
    // needs red and green to count alike.
    EXPECT_EQ(image.NearestPaletteIndex(Bgra(0, 50, 50)), 4);
    image.SetPaletteEntry(2, 0, 100, 0);
    // Entry 2 now ties as well and has the lowest index. The same colour can be asked again
    // because the palette setter has dropped the cached 4.
    EXPECT_EQ(image.NearestPaletteIndex(Bgra(0, 50, 50)), 2);
}

TEST(NearestPaletteIndex, ImportantColorCountLimitsTheSearch)
{
    KvImage image(2, 2, 8, FORMAT_BMP);
    for (uint32_t i = 0; i < 256; ++i)
        image.SetPaletteEntry(i, static_cast<uint8_t>(i), 0, 0);
    // Only entries 0 to 15 take part in the search now. Red equals the index, so the closest one
    // to red 200 is the last allowed, 15.
    image.SetImportantColors(16);
    EXPECT_EQ(image.NearestPaletteIndex(Bgra(0, 0, 200)), 15);
    // A count of 0 means the whole palette is searched. Entry 255 is then rewritten with the value
    // it already holds, purely to drop the 15 cached for this same colour.
    image.SetImportantColors(0);
    image.SetPaletteEntry(255, 255, 0, 0);  // clears the cache
    EXPECT_EQ(image.NearestPaletteIndex(Bgra(0, 0, 200)), 200);
}

TEST(NearestPaletteIndex, ImportantCountBeyondThePaletteStaysInside)
{
    RawHeaderImage image(8, 1, 1, FORMAT_BMP);
    image.SetPaletteEntry(0, 0, 0, 0);
    image.SetPaletteEntry(1, 255, 255, 255);
    image.Fill(0);
    // A 1-bit image has two palette entries, so a search that believed the stored 300 would run
    // past them. The answers must still be the dark entry 0 for 9 and the light entry 1 for 250.
    image.SetImportantColorsRaw(300);
    EXPECT_EQ(image.NearestPaletteIndex(Bgra(9, 9, 9)), 0);
    EXPECT_EQ(image.NearestPaletteIndex(Bgra(250, 250, 250)), 1);
}

// The result 0 is also a valid index, so a caller cannot tell from it alone whether the image has
// a palette.
TEST(NearestPaletteIndex, NoPaletteGivesZero)
{
    KvImage empty;
    EXPECT_EQ(empty.NearestPaletteIndex(Bgra(1, 2, 3)), 0);
    KvImage trueColor(2, 2, 24, FORMAT_BMP);
    EXPECT_EQ(trueColor.NearestPaletteIndex(Bgra(1, 2, 3)), 0);
}

// --- grey ramps ---

struct RampCase {
    // The step is 255 divided by the last index: 255 / 1 = 255, 255 / 15 = 17 and 255 / 255 = 1.
    // The identity flag says whether entry i ends up as grey i, which needs a step of 1.
    uint32_t depth;
    uint32_t step;
    bool identity;
};

class GreyRamp : public testing::TestWithParam<RampCase> {};

TEST_P(GreyRamp, EvenStepsKeepReservedAndOnlyIdentityPasses)
{
    const RampCase c = GetParam();
    KvImage image(3, 3, c.depth, FORMAT_PNG);
    const uint32_t count = image.ColorCount();
    // Every entry gets the same colour but its own reserved byte, so the test can see that the
    // ramp replaces colours only. At i = 255 the byte wraps to 0.
    for (uint32_t i = 0; i < count; ++i)
        image.SetPaletteEntry(i, 1, 2, 3, static_cast<uint8_t>(i + 1));
    EXPECT_EQ(image.NearestPaletteIndex(Bgra(255, 255, 255)), 0);  // primes the cache

    image.MakeGreyRamp();
    for (uint32_t i = 0; i < count; ++i) {
        // The last entry reaches 255 at each tested depth, for example 17 * 15, so the cast loses
        // nothing.
        const uint8_t grey = static_cast<uint8_t>(c.step * i);
        EXPECT_EQ(image.PaletteEntry(i), Bgra(grey, grey, grey, static_cast<uint8_t>(i + 1))) << "entry " << i;
    }
    // At 4 bits entry 1 is grey 17 and at 1 bit it is 255, so neither ramp maps an index to
    // itself.
    EXPECT_EQ(image.IsGreyRamp(), c.identity);
    // The same white was answered with 0 before the ramp was built. Getting the last entry now
    // proves that MakeGreyRamp drops the cached answer.
    EXPECT_EQ(image.NearestPaletteIndex(Bgra(255, 255, 255)), count - 1);
}

INSTANTIATE_TEST_SUITE_P(Depths, GreyRamp,
                         testing::Values(RampCase{1, 255, false}, RampCase{4, 17, false}, RampCase{8, 1, true}));

TEST(IsGreyRamp, IdentityAtLowDepthsOnlyAndNeverWithoutPalette)
{
    // Entry 0 is never set: a new palette starts black, which is already right for the identity
    // ramp. Setting entry 1 to (1, 1, 1) completes it.
    KvImage bilevel(1, 1, 1, FORMAT_BMP);
    bilevel.SetPaletteEntry(1, 1, 1, 1);
    EXPECT_TRUE(bilevel.IsGreyRamp());
    bilevel.SetPaletteEntry(1, 1, 1, 2);
    EXPECT_FALSE(bilevel.IsGreyRamp());

    KvImage grey(1, 1, 8, FORMAT_BMP);
    grey.MakeGreyRamp();
    // Only the blue of one middle entry is off by one, so a check of the first and last entries,
    // or of a single channel, would miss it.
    grey.SetPaletteEntry(128, 128, 128, 129);
    EXPECT_FALSE(grey.IsGreyRamp());

    EXPECT_FALSE(KvImage(1, 1, 24, FORMAT_BMP).IsGreyRamp());
    EXPECT_FALSE(KvImage().IsGreyRamp());
}

TEST(CompareLuminance, WeightsAddUpTo1024)
{
    struct Case {
        RGBQUAD a, b;
        int expected;
    };
    // The result is the luminance of the first colour minus that of the second, so swapping them
    // changes the sign. White against black gives the full 255, green outweighs red by 73, and the
    // last pair differs only in the reserved byte, which does not count.
    const Case cases[] = {
        {Bgra(255, 255, 255), Bgra(0, 0, 0), 255},
        {Bgra(0, 0, 0), Bgra(255, 255, 255), -255},
        {Bgra(0, 255, 0), Bgra(0, 0, 255), 73},
        {Bgra(255, 0, 0), Bgra(0, 0, 0), 29},
        {Bgra(10, 20, 30, 40), Bgra(10, 20, 30, 99), 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KvImage::CompareLuminance(&c.a, &c.b), c.expected);
}

// --- exchanging indices ---

class ExchangeIndices : public testing::TestWithParam<uint32_t> {};

// Thirteen pixels do not fill whole bytes below 8 bits: a row takes six and a half bytes at depth
// 4 and 13 bits at depth 1. The last pixel of a row therefore shares its byte with unused bits.
TEST_P(ExchangeIndices, SwapsEntriesAndEveryPixelOnce)
{
    const uint32_t depth = GetParam();
    KvImage image(13, 5, depth, FORMAT_BMP);
    Paint(image, false);
    const uint8_t a = 0;
    // A 1-bit image has only the indices 0 and 1, so the partner 3 is usable from 4 bits upwards.
    const uint8_t b = depth == 1 ? 1 : 3;
    const std::vector<uint32_t> before = Values(image);
    const std::vector<RGBQUAD> palette = PaletteOf(image);

    image.ExchangeIndices(a, b);
    // Entries and pixels are exchanged together, so the picture keeps its colours while its
    // numbering changes.
    EXPECT_EQ(image.PaletteEntry(a), palette[b]);
    EXPECT_EQ(image.PaletteEntry(b), palette[a]);
    const std::vector<uint32_t> after = Values(image);
    for (size_t i = 0; i < before.size(); ++i) {
        // Both directions are judged from the state before the call. A pixel exchanged twice would
        // read as its old index and fail here.
        const uint32_t expected = before[i] == a ? b : before[i] == b ? a : before[i];
        ASSERT_EQ(after[i], expected) << "pixel " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Depths, ExchangeIndices, testing::Values(1u, 4u, 8u));

TEST(ExchangeIndicesOutsidePalette, ChangesNothing)
{
    KvImage image(5, 2, 4, FORMAT_BMP);
    Paint(image, false);
    const std::vector<uint32_t> before = Values(image);
    const std::vector<RGBQUAD> palette = PaletteOf(image);
    // Index 3 exists but 20 lies beyond the 16 entries of a 4-bit palette. One bad index must stop
    // the whole exchange, with neither pixels nor entries half changed.
    image.ExchangeIndices(3, 20);
    EXPECT_EQ(Values(image), before);
    EXPECT_EQ(PaletteOf(image), palette);
}

// --- byte order ---

TEST(SwapRedBlue, LimitedToWholeGroupsOfTheRow)
{
    KvImage image(3, 1, 24, FORMAT_BMP);  // stride 12, 9 bytes of pixels
    struct Case {
        uint32_t length;
        std::vector<uint8_t> expected;
    };
    const Case cases[] = {
        {100, {3, 2, 1, 6, 5, 4, 9, 8, 7, 10, 11, 12}},  // capped at 3 x width
        {4, {3, 2, 1, 4, 5, 6, 7, 8, 9, 10, 11, 12}},    // a partial group stays as it is
        {0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
    };
    // The buffer is rebuilt for each case, since the call changes it in place. With length 100
    // only the 9 pixel bytes are swapped, and the padding 10, 11, 12 stays.
    for (const Case& c : cases) {
        std::vector<uint8_t> buffer = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
        image.SwapRedBlue(buffer.data(), c.length);
        EXPECT_EQ(buffer, c.expected) << "length " << c.length;
    }
    // The three bytes would form a whole group, so it is the 8-bit depth and not the length that
    // leaves them alone.
    KvImage indexed(3, 1, 8, FORMAT_BMP);
    std::vector<uint8_t> buffer = {1, 2, 3};
    indexed.SwapRedBlue(buffer.data(), 3);
    EXPECT_EQ(buffer, (std::vector<uint8_t>{1, 2, 3}));
}

TEST(SwapRedBlueAll, PaletteEntriesOrEveryRow)
{
    KvImage indexed(2, 2, 1, FORMAT_BMP);
    indexed.SetPaletteEntry(1, 10, 20, 30, 40);
    // The entry was set as red 10, green 20, blue 30, so after the exchange blue is 10 and red is
    // 30. Green and the reserved 40 stay in place.
    indexed.SwapRedBlueAll();
    EXPECT_EQ(indexed.PaletteEntry(1), Bgra(10, 20, 30, 40));

    // Five pixels take 15 bytes and each row is padded to 16. Swapping the block as one run of
    // triples would go out of step from the second row on.
    KvImage trueColor(5, 3, 24, FORMAT_BMP);
    Paint(trueColor, false);
    const std::vector<uint32_t> before = Values(trueColor);
    trueColor.SwapRedBlueAll();
    const std::vector<uint32_t> after = Values(trueColor);
    for (size_t i = 0; i < before.size(); ++i) {
        const uint32_t v = before[i];
        // Exchanges the outer two bytes and keeps the middle one: 0x112233 becomes 0x332211.
        ASSERT_EQ(after[i], ((v & 0xFF) << 16) | (v & 0xFF00) | ((v >> 16) & 0xFF)) << "pixel " << i;
    }
}

TEST(ColorRefToEntry, RedInTheLowByteAndTopByteIgnored)
{
    // The low byte 0x11 is red, 0x22 green and 0x33 blue. The 0xFF on top is dropped, so the
    // reserved byte is 0.
    EXPECT_EQ(KvImage::ColorRefToEntry(0xFF332211u), Bgra(0x33, 0x22, 0x11, 0));
}

// --- alpha plane ---

TEST(AlphaPlane, InvertAndCopyNeedMatchingPlanes)
{
    KvImage source(3, 2, 24, FORMAT_PNG);
    Paint(source, true);
    source.Info().alphaMax = 77;
    // The depths differ on purpose: a plane can be copied between a 24-bit and an 8-bit image as
    // long as width and height agree.
    KvImage copy(3, 2, 8, FORMAT_PNG);
    ASSERT_TRUE(copy.CopyAlphaFrom(source));
    // Six bytes for 3 by 2 pixels: the plane holds one byte per pixel and its rows have no
    // padding, unlike pixel rows.
    EXPECT_EQ(std::memcmp(copy.AlphaPlane(), source.AlphaPlane(), 6), 0);
    EXPECT_EQ(copy.Info().alphaMax, 77);

    copy.InvertAlpha();
    for (int32_t y = 0; y < 2; ++y)
        for (int32_t x = 0; x < 3; ++x)
            EXPECT_EQ(copy.AlphaAt(x, y), 255 - source.AlphaAt(x, y));

    // 2 by 3 has the same six pixels as 3 by 2, so comparing only the plane size would let it
    // through. The refusal must also leave no new plane behind.
    KvImage wrongSize(2, 3, 24, FORMAT_PNG);
    EXPECT_FALSE(wrongSize.CopyAlphaFrom(source));
    EXPECT_FALSE(wrongSize.HasAlpha());
    KvImage noPlane(3, 2, 24, FORMAT_PNG);
    EXPECT_FALSE(copy.CopyAlphaFrom(noPlane));
}

TEST(AlphaFromGrey, RowsOfTheGreySourceBecomeAlphaRows)
{
    KvImage grey(5, 3, 8, FORMAT_PNG);  // stride 8: rows must not be read as one run
    grey.MakeGreyRamp();
    for (int32_t y = 0; y < 3; ++y)
        for (int32_t x = 0; x < 5; ++x)
            grey.PutIndex(x, y, static_cast<uint8_t>(y * 50 + x));
    KvImage image(5, 3, 24, FORMAT_PNG);
    ASSERT_TRUE(image.AlphaFromGrey(grey));
    for (int32_t y = 0; y < 3; ++y)
        for (int32_t x = 0; x < 5; ++x)
            EXPECT_EQ(image.AlphaAt(x, y), y * 50 + x);

    KvImage coloured(5, 3, 8, FORMAT_PNG);
    KvImage other(5, 3, 24, FORMAT_PNG);
    EXPECT_FALSE(other.AlphaFromGrey(coloured));  // palette all black: not the identity ramp
    KvImage smaller(4, 3, 24, FORMAT_PNG);
    EXPECT_FALSE(smaller.AlphaFromGrey(grey));
}

TEST(AlphaFromGrey, BilevelIdentitySourceIsReadPixelByPixel)
{
    // Its rows are far shorter than width bytes; the last one ends the block.
    KvImage bilevel(40, 2, 1, FORMAT_PNG);
    // The entries (0, 0, 0) and (1, 1, 1) make this an identity ramp, which AlphaFromGrey requires
    // of its source. A row of 40 pixels takes 5 bytes, padded to 8.
    bilevel.SetPaletteEntry(1, 1, 1, 1);
    bilevel.Fill(0);
    bilevel.PutIndex(39, 1, 1);
    KvImage image(40, 2, 24, FORMAT_PNG);
    ASSERT_TRUE(image.AlphaFromGrey(bilevel));
    // Alpha receives the index as it is, so a set bit gives 1 and is not stretched to 255.
    EXPECT_EQ(image.AlphaAt(39, 1), 1);
    EXPECT_EQ(image.AlphaAt(38, 1), 0);
}

// --- flips and mirror ---

class FlipVertical : public testing::TestWithParam<uint32_t> {};

TEST_P(FlipVertical, ExchangesRowsAndAlphaRowsAroundTheMiddle)
{
    const uint32_t height = GetParam();
    for (uint32_t depth : {1u, 4u, 8u, 24u}) {
        KvImage image(7, height, depth, FORMAT_TGA);
        Paint(image, true);
        // This copy must own its pixels and alpha, since the flip changes the image itself and the
        // comparison needs the old state.
        const KvImage before(image);
        ASSERT_TRUE(image.FlipVertical());
        std::string first;
        EXPECT_EQ(Mismatches(before, image, [&](uint32_t x, uint32_t y, uint32_t& sx, uint32_t& sy) {
                      sx = x;
                      // With height 3, rows 0 and 2 change places and row 1 stays. Height 1 moves
                      // nothing, yet the call still succeeds.
                      sy = height - 1 - y;
                  }, &first), 0u) << "depth " << depth << " first " << first;
    }
}

INSTANTIATE_TEST_SUITE_P(Heights, FlipVertical, testing::Values(1u, 2u, 3u, 4u));

class MirrorHorizontal : public testing::TestWithParam<uint32_t> {};

TEST_P(MirrorHorizontal, ReversesRowsAndAlphaKeepingPaletteAndSettings)
{
    const uint32_t depth = GetParam();
    KvImage image(13, 3, depth, FORMAT_TGA);
    Paint(image, true);
    // 300 dots per inch is 300 / 0.0254, about 11811 pixels per metre, the number the header must
    // still hold after the mirror.
    image.SetResolutionX(300);
    // Index 1 is valid at every palette depth, even with two entries; a 24-bit image gets -1
    // instead.
    image.SetTransparentIndex(depth == 24 ? -1 : 1);
    const KvImage before(image);
    ASSERT_TRUE(image.MirrorHorizontal());
    ASSERT_EQ(image.Width(), 13u);
    ASSERT_EQ(image.BitDepth(), depth);
    EXPECT_EQ(PaletteOf(image), PaletteOf(before));
    EXPECT_EQ(image.ResolutionX(), 300);
    EXPECT_EQ(image.Header().biXPelsPerMeter, 11811);
    EXPECT_EQ(image.TransparentIndex(), before.TransparentIndex());
    std::string first;
    EXPECT_EQ(Mismatches(before, image, [](uint32_t x, uint32_t y, uint32_t& sx, uint32_t& sy) {
                  // Column 0 trades places with column 12 and column 6 stays. At depths 1 and 4
                  // this also means moving pixels to other positions inside their bytes.
                  sx = 12 - x;
                  sy = y;
              }, &first), 0u) << first;
}

INSTANTIATE_TEST_SUITE_P(Depths, MirrorHorizontal, testing::Values(1u, 4u, 8u, 24u));

// --- quarter turns ---

struct RotateCase {
    uint32_t depth;
    uint32_t width;
    uint32_t height;
};

class Rotate : public testing::TestWithParam<RotateCase> {};

TEST_P(Rotate, MapsPixelsAndAlphaAndTheOtherTurnRestores)
{
    const RotateCase c = GetParam();
    KvImage image(c.width, c.height, c.depth, FORMAT_JPG);
    Paint(image, true);
    image.SetResolutionX(300);
    const KvImage original(image);
    const uint32_t w = c.width;
    const uint32_t h = c.height;

    ASSERT_TRUE(image.RotateClockwise());
    ASSERT_EQ(image.Width(), h);
    ASSERT_EQ(image.Height(), w);
    ASSERT_EQ(image.BitDepth(), c.depth);
    ASSERT_TRUE(image.HasAlpha());
    EXPECT_EQ(image.Format(), static_cast<uint32_t>(FORMAT_JPG));
    EXPECT_EQ(PaletteOf(image), PaletteOf(original));
    EXPECT_EQ(image.Header().biXPelsPerMeter, 11811);
    std::string first;
    EXPECT_EQ(Mismatches(original, image, [&](uint32_t x, uint32_t y, uint32_t& sx, uint32_t& sy) {
                  // Row 0 is the bottom row. In a picture 3 wide, new (0, 0) comes from old (2,
                  // 0): the bottom right corner moves to the bottom left, which is a clockwise
                  // turn.
                  sx = w - 1 - y;
                  sy = x;
              }, &first), 0u) << "clockwise, first " << first;

    // The opposite turn must bring back every pixel and alpha value, so the image equals the
    // original again and the next turn can be compared with it directly.
    ASSERT_TRUE(image.RotateCounterClockwise());
    ASSERT_EQ(image.Width(), w);
    ASSERT_EQ(image.Height(), h);
    EXPECT_EQ(Values(image), Values(original));

    ASSERT_TRUE(image.RotateCounterClockwise());
    EXPECT_EQ(Mismatches(original, image, [&](uint32_t x, uint32_t y, uint32_t& sx, uint32_t& sy) {
                  // In a picture 2 high, new (0, 0) comes from old (0, 1): the top left corner
                  // moves to the bottom left.
                  sx = y;
                  sy = h - 1 - x;
              }, &first), 0u) << "counter-clockwise, first " << first;
}

// Neither 130 nor 67 is a multiple of 8, so at 1 bit both the old and the new rows end in a partly
// used byte. The case 1 by 65 turns a single column into a single row.
INSTANTIATE_TEST_SUITE_P(DepthsAndSizes, Rotate,
                         testing::Values(RotateCase{24, 3, 2}, RotateCase{8, 3, 2}, RotateCase{4, 3, 2},
                                         RotateCase{1, 3, 2}, RotateCase{24, 130, 67}, RotateCase{8, 130, 67},
                                         RotateCase{4, 130, 67}, RotateCase{1, 130, 67}, RotateCase{1, 67, 130},
                                         RotateCase{4, 1, 65}, RotateCase{24, 64, 64}),
                         [](const testing::TestParamInfo<RotateCase>& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names and needs each to be unique. Depth and size together give
                             // that, as in d24_130x67.
                             std::string name = "d";
                             name += std::to_string(info.param.depth);
                             name += '_';
                             name += std::to_string(info.param.width);
                             name += 'x';
                             name += std::to_string(info.param.height);
                             return name;
                         });

TEST(RotateSmall, ScreenViewOfBothTurns)
{
    // Screen rows top first: "ABC" over "DEF"; row 0 of the image is the bottom row.
    KvImage image(3, 2, 8, FORMAT_BMP);
    const char* screen[] = {"ABC", "DEF"};
    for (int32_t y = 0; y < 2; ++y)
        for (int32_t x = 0; x < 3; ++x)
            image.PutIndex(x, 1 - y, static_cast<uint8_t>(screen[y][x]));
    auto screenRows = [](const KvImage& turned) {
        std::vector<std::string> rows;
        // The counter is signed because the loop ends when y falls below 0, a condition an
        // unsigned value could never meet.
        for (int32_t y = static_cast<int32_t>(turned.Height()) - 1; y >= 0; --y) {
            std::string row;
            for (int32_t x = 0; x < static_cast<int32_t>(turned.Width()); ++x)
                row += static_cast<char>(turned.IndexAt(x, y));
            rows.push_back(row);
        }
        return rows;
    };

    // Given a target, the turn puts its result there and leaves the source alone, so both turns
    // below can start from the same picture. The left column read upwards, D then A, becomes the
    // top row of the clockwise result.
    KvImage clockwise;
    ASSERT_TRUE(image.RotateClockwise(&clockwise));
    EXPECT_EQ(screenRows(clockwise), (std::vector<std::string>{"DA", "EB", "FC"}));
    EXPECT_EQ(screenRows(image), (std::vector<std::string>{"ABC", "DEF"}));  // source untouched

    KvImage counter;
    ASSERT_TRUE(image.RotateCounterClockwise(&counter));
    EXPECT_EQ(screenRows(counter), (std::vector<std::string>{"CF", "BE", "AD"}));
}

// --- colour inversion ---

TEST(InvertColors, PaletteUnlessIdentityRamp)
{
    KvImage blackWhite(9, 1, 1, FORMAT_TIF);
    blackWhite.SetPaletteEntry(1, 255, 255, 255, 5);
    blackWhite.Fill(0);
    blackWhite.PutIndex(2, 0, 1);
    const std::vector<uint32_t> bits = Values(blackWhite);
    // Black and white is not an identity ramp, so the palette is inverted and the stored indices
    // stay. The reserved 5 of entry 1 survives.
    ASSERT_TRUE(blackWhite.InvertColors());
    EXPECT_EQ(Values(blackWhite), bits);
    EXPECT_EQ(blackWhite.PaletteEntry(0), Bgra(255, 255, 255, 0));
    EXPECT_EQ(blackWhite.PaletteEntry(1), Bgra(0, 0, 0, 5));

    KvImage identity(9, 1, 1, FORMAT_TIF);
    identity.SetPaletteEntry(1, 1, 1, 1);
    identity.Fill(0);
    identity.PutIndex(2, 0, 1);
    // Here the index itself is the grey value, and inverting the palette would destroy the
    // identity ramp. The indices are inverted instead: the one set pixel becomes 0 and the others
    // 1.
    ASSERT_TRUE(identity.InvertColors());
    EXPECT_EQ(identity.PaletteEntry(1), Bgra(1, 1, 1));
    for (int32_t x = 0; x < 9; ++x)
        EXPECT_EQ(identity.IndexAt(x, 0), x == 2 ? 0 : 1) << x;

    KvImage grey(4, 1, 8, FORMAT_TIF);
    grey.MakeGreyRamp();
    for (int32_t x = 0; x < 4; ++x)
        grey.PutIndex(x, 0, static_cast<uint8_t>(x * 60));
    // The indices 0, 60, 120 and 180 become 255, 195, 135 and 75.
    ASSERT_TRUE(grey.InvertColors());
    for (int32_t x = 0; x < 4; ++x)
        EXPECT_EQ(grey.IndexAt(x, 0), 255 - x * 60);
}

TEST(InvertColors, TrueColourPixelsAndTransparentColour)
{
    KvImage image(2, 2, 24, FORMAT_TIF);
    Paint(image, false);
    // The transparent colour has to be inverted along with the pixels, or it would no longer match
    // those it marks. Its reserved byte 40 is left as it was.
    image.Info().transparentColor = Bgra(10, 20, 30, 40);
    const std::vector<uint32_t> before = Values(image);
    ASSERT_TRUE(image.InvertColors());
    const std::vector<uint32_t> after = Values(image);
    for (size_t i = 0; i < before.size(); ++i)
        EXPECT_EQ(after[i], before[i] ^ 0xFFFFFFu);
    EXPECT_EQ(image.Info().transparentColor, Bgra(245, 235, 225, 40));
    EXPECT_FALSE(KvImage().InvertColors());
}

// --- depth increase ---

struct ExpandCase {
    // When result is false, depthAfter repeats the starting depth, because a refused call must
    // leave the image alone. Asking for the present depth counts as success; a smaller depth, or a
    // target of 2 or 16, does not.
    uint32_t depth;
    uint32_t bits;
    bool result;
    uint32_t depthAfter;
};

class ExpandBpp : public testing::TestWithParam<ExpandCase> {};

TEST_P(ExpandBpp, KeepsEveryColourAndAlpha)
{
    const ExpandCase c = GetParam();
    KvImage image(11, 3, c.depth, FORMAT_GIF);
    Paint(image, true);
    image.SetResolutionY(200);
    const KvImage before(image);
    EXPECT_EQ(image.ExpandBpp(c.bits), c.result);
    ASSERT_EQ(image.BitDepth(), c.depthAfter);
    ASSERT_TRUE(image.HasAlpha());
    // 200 / 0.0254 is about 7874 pixels per metre, which must carry over to the deeper image.
    EXPECT_EQ(image.Header().biYPelsPerMeter, 7874);
    for (int32_t y = 0; y < 3; ++y) {
        for (int32_t x = 0; x < 11; ++x) {
            // Passing true puts alpha into the reserved byte, so one comparison covers both colour
            // and alpha.
            ASSERT_EQ(image.ColorAt(x, y, true), before.ColorAt(x, y, true)) << x << "," << y;
            if (c.depthAfter < 24) {
                ASSERT_EQ(image.IndexAt(x, y), before.IndexAt(x, y)) << x << "," << y;
            }
        }
    }
    if (c.depthAfter < 24) {
        const std::vector<RGBQUAD> palette = PaletteOf(image);
        const std::vector<RGBQUAD> old = PaletteOf(before);
        // The old entries keep their places and the added ones are black: going from 4 to 8 bits,
        // entries 16 to 255 must be (0, 0, 0).
        for (size_t i = 0; i < palette.size(); ++i)
            EXPECT_EQ(palette[i], i < old.size() ? old[i] : Bgra(0, 0, 0)) << "entry " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Depths, ExpandBpp,
                         testing::Values(ExpandCase{1, 4, true, 4}, ExpandCase{1, 8, true, 8}, ExpandCase{4, 8, true, 8},
                                         ExpandCase{1, 24, true, 24}, ExpandCase{4, 24, true, 24},
                                         ExpandCase{8, 24, true, 24}, ExpandCase{8, 8, true, 8},
                                         ExpandCase{24, 24, true, 24}, ExpandCase{8, 4, false, 8},
                                         ExpandCase{24, 8, false, 24}, ExpandCase{8, 16, false, 8},
                                         ExpandCase{4, 2, false, 4}));

TEST(ExpandBppTo24, TransparentIndexBecomesTransparentColour)
{
    KvImage image(3, 1, 4, FORMAT_GIF);
    image.SetPaletteEntry(2, 10, 20, 30, 0);
    // A 24-bit pixel has no index to mark, so the colour of entry 2 must take over that role. The
    // index itself stays recorded as 2.
    image.SetTransparentIndex(2);
    image.Fill(2);
    ASSERT_TRUE(image.ExpandBpp(24));
    EXPECT_EQ(image.BitDepth(), 24u);
    EXPECT_EQ(image.TransparentIndex(), 2);
    EXPECT_EQ(image.TransparentColor(), Bgra(30, 20, 10, 0));
    // No palette entry carries a reserved byte other than 0, and no plane is made.
    EXPECT_FALSE(image.HasAlpha());
}

TEST(ExpandBppTo24, PaletteAlphaBecomesAPlane)
{
    KvImage image(3, 1, 8, FORMAT_PNG);
    image.SetPaletteEntry(0, 1, 2, 3, 0);
    image.SetPaletteEntry(1, 4, 5, 6, 128);
    image.SetPaletteEntry(2, 7, 8, 9, 255);
    // The indices run 2, 1, 0 against x, so the first pixel must take its colour and alpha 255
    // from entry 2. Looking alpha up by position would give 0 there.
    for (int32_t x = 0; x < 3; ++x)
        image.PutIndex(x, 0, static_cast<uint8_t>(2 - x));
    ASSERT_TRUE(image.ExpandBpp(24));
    ASSERT_TRUE(image.HasAlpha());
    EXPECT_EQ(image.ColorAt(0, 0, true), Bgra(9, 8, 7, 255));
    EXPECT_EQ(image.ColorAt(1, 0, true), Bgra(6, 5, 4, 128));
    EXPECT_EQ(image.ColorAt(2, 0, true), Bgra(3, 2, 1, 0));
}

TEST(ExpandBppFailure, CreationTextIsCopiedAndPictureKept)
{
    // 2^31 one-bit pixels sit exactly at the memory cap; any deeper copy is over it. The rows
    // are never touched, so the block costs address space only.
    KvImage image(65536, 32768, 1, FORMAT_TIF);
    ASSERT_TRUE(image.HasPixels()) << image.LastError();
    uint8_t* block = image.DibBlock();
    for (uint32_t bits : {4u, 8u, 24u}) {
        // The text is reset on every pass, otherwise the message left by the previous depth could
        // satisfy the check.
        image.SetLastError("earlier");
        EXPECT_FALSE(image.ExpandBpp(bits));
        EXPECT_STREQ(image.LastError(), "KVIMAGE_MAX_MEMORY exceeded") << bits;
        EXPECT_EQ(image.BitDepth(), 1u);
        // The same address shows that the picture was neither freed nor replaced when the larger
        // copy could not be created.
        EXPECT_EQ(image.DibBlock(), block);
    }
}

// --- what needs pixels, and what a borrowed view refuses ---

TEST(WholeImageTransforms, RefuseWithoutPixels)
{
    // A default image has no pixel block. Each call must report failure, and the last check shows
    // that none of them created one.
    KvImage empty;
    EXPECT_FALSE(empty.FlipVertical());
    EXPECT_FALSE(empty.MirrorHorizontal());
    EXPECT_FALSE(empty.RotateClockwise());
    EXPECT_FALSE(empty.RotateCounterClockwise());
    EXPECT_FALSE(empty.InvertColors());
    EXPECT_FALSE(empty.ExpandBpp(24));
    EXPECT_FALSE(empty.FlipAlphaRows());
    EXPECT_FALSE(empty.MirrorAlphaRows());
    EXPECT_FALSE(empty.HasPixels());
}

TEST(BorrowedView, RefusesTransformsThatReplaceBuffers)
{
    for (uint32_t depth : {4u, 24u}) {
        KvImage owner(6, 4, depth, FORMAT_PNG);
        Paint(owner, true);
        const KvImage original(owner);
        {
            // The view lives in an inner scope, so it is destroyed before the owner is read again.
            // Its destructor must leave the shared buffers alone.
            KvImage view;
            view.BorrowFrom(&owner);
            EXPECT_FALSE(view.MirrorHorizontal());
            EXPECT_FALSE(view.RotateClockwise());
            EXPECT_FALSE(view.RotateCounterClockwise());
            // At 24 bits a request for 8 would be refused for any image, so only the 4-bit pass
            // shows that borrowing is the reason.
            if (depth < 24) {
                EXPECT_FALSE(view.ExpandBpp(8));
            }
            EXPECT_TRUE(view.MirrorAlphaRows());  // in place: the shared plane stays where it is
            // The second mirror undoes the first, which is why the owner can be compared with its
            // original afterwards.
            EXPECT_TRUE(view.MirrorAlphaRows());
            EXPECT_EQ(view.DibBlock(), owner.DibBlock());
            EXPECT_EQ(view.AlphaPlane(), owner.AlphaPlane());
        }
        EXPECT_EQ(Values(owner), Values(original)) << "depth " << depth;
        EXPECT_EQ(owner.Width(), 6u);
        EXPECT_EQ(owner.BitDepth(), depth);
    }
}

TEST(BorrowedView, NeitherAllocatesAPlaneItWouldNeverFree)
{
    KvImage owner(3, 2, 8, FORMAT_PNG);
    owner.MakeGreyRamp();
    KvImage withAlpha(3, 2, 8, FORMAT_PNG);
    ASSERT_TRUE(withAlpha.CreateAlpha());
    KvImage view;
    view.BorrowFrom(&owner);
    // Sizes match, the source has a plane and the owner is an identity ramp, so both calls would
    // have what they need. The view has no plane to write into and must refuse to allocate one.
    EXPECT_FALSE(view.CopyAlphaFrom(withAlpha));
    EXPECT_FALSE(view.AlphaFromGrey(owner));
    EXPECT_FALSE(view.HasAlpha());
}

TEST(RotateIntoTarget, BorrowedTargetRefusesAndKeepsBoth)
{
    KvImage image(3, 2, 24, FORMAT_BMP);
    Paint(image, false);
    KvImage owner(2, 2, 24, FORMAT_BMP);
    Paint(owner, false);
    const std::vector<uint32_t> ownerBefore = Values(owner);
    const std::vector<uint32_t> imageBefore = Values(image);
    KvImage view;
    view.BorrowFrom(&owner);
    // The result would be 2 by 3 while the borrowed picture is 2 by 2, so the target would need a
    // new block. The refusal must come before either picture is changed.
    EXPECT_FALSE(image.RotateClockwise(&view));
    EXPECT_EQ(Values(owner), ownerBefore);
    EXPECT_EQ(Values(image), imageBefore);
}

}  // namespace
