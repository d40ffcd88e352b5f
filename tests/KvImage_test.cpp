/*
 * Pins down the contract of KvImage, the in-memory picture that the codecs fill and read. The
 * first tests cover creation, the size cap and the layout of the bitmap block, then setters, pixel
 * access and the ways one image borrows, copies or takes over another's buffers. Later groups
 * cover the metadata that travels with a picture and deep pictures, whose 16-bit samples are
 * reduced to an 8-bit view on request. Each test builds its own images, so nothing is shared
 * between them but a few helpers and expected texts.
 */
#include <gtest/gtest.h>

#include <cstring>

#include <vector>

#include "image/KvFile.h"
#include "image/KvImage.h"
#include "image/Limits.h"

namespace {

// One request to Create and its outcome. Depth and stride are compared only when the picture is
// created; the error text is compared in both cases and is empty on success.
struct CreateCase {
    uint32_t width, height, requestedDepth;
    bool created;
    uint32_t depth, stride;
    const char* error;
};

class CreateTest : public ::testing::TestWithParam<CreateCase> {};

TEST_P(CreateTest, RoundsDepthComputesStrideAndHoldsTheCap)
{
    const CreateCase& c = GetParam();
    KvImage image;
    // Create reports failure by a null pointer, and a failed image must also hold no pixels.
    const bool created = image.Create(c.width, c.height, c.requestedDepth, FORMAT_BMP) != nullptr;
    EXPECT_EQ(created, c.created);
    EXPECT_STREQ(image.LastError(), c.error);
    if (!created) {
        EXPECT_FALSE(image.HasPixels());
        return;
    }
    EXPECT_EQ(image.BitDepth(), c.depth);
    EXPECT_EQ(image.RowStride(), c.stride);
    EXPECT_EQ(image.ImageSize(), c.stride * c.height);
    // Truecolour has no palette, so its colour count is 0 and not 1 << 24.
    EXPECT_EQ(image.ColorCount(), c.depth == 24 ? 0u : 1u << c.depth);
    EXPECT_EQ(image.Format(), uint32_t{FORMAT_BMP});
    // Header, palette and pixels lie in one block: 40 bytes of BITMAPINFOHEADER, then the palette,
    // then the row that RowPointer(0) returns.
    EXPECT_EQ(image.RowPointer(0), image.DibBlock() + 40 + image.PaletteBytes());
    for (uint32_t i = 0; i < image.ColorCount(); ++i) EXPECT_EQ(image.PaletteEntry(i), (RGBQUAD{0, 0, 0, 0}));
}

constexpr const char* kZero = "KvImage::Create : width and height must be greater than zero";
constexpr const char* kCap = "KVIMAGE_MAX_MEMORY exceeded";

// Depths round up to the next of 1, 4, 8 and 24, so 2 and 3 become 4, and 5 and 7 become 8; 16 and
// 32 become 24. Rows are padded to 4 bytes: 9 pixels at 8 bits take 12. The cap counts padded
// rows: 1 x 100000000 at 1 bit is 12.5 million bytes of pixel bits but 400 million of rows, so it
// is refused. 1 x 67108864 at 8 bits fills exactly 256 MiB and is accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, CreateTest,
    ::testing::Values(CreateCase{0, 10, 8, false, 0, 0, kZero}, CreateCase{10, 0, 8, false, 0, 0, kZero},
                      CreateCase{1, 1, 1, true, 1, 4, ""}, CreateCase{3, 2, 24, true, 24, 12, ""},
                      CreateCase{5, 2, 4, true, 4, 4, ""}, CreateCase{5, 1, 2, true, 4, 4, ""},
                      CreateCase{5, 1, 3, true, 4, 4, ""}, CreateCase{9, 1, 5, true, 8, 12, ""},
                      CreateCase{9, 1, 7, true, 8, 12, ""}, CreateCase{2, 2, 16, true, 24, 8, ""},
                      CreateCase{2, 2, 32, true, 24, 8, ""}, CreateCase{16385, 16384, 8, false, 0, 0, kCap},
                      CreateCase{65536, 65536, 24, false, 0, 0, kCap},
                      CreateCase{0xFFFFFFFF, 0xFFFFFFFF, 24, false, 0, 0, kCap},
                      // width x height x depth past 64 bits
                      CreateCase{0x7FFFFFFF, 0x7FFFFFFF, 24, false, 0, 0, kCap},
                      CreateCase{0x7FFFFFFF, 0x40000001, 8, false, 0, 0, kCap},
                      // Pass the pixel-bit cap but pad every bit to a 4-byte row.
                      CreateCase{1, 0x7FFFFFFF, 1, false, 0, 0, kCap},
                      CreateCase{1, 100000000, 1, false, 0, 0, kCap},
                      CreateCase{1, 1 << 26, 8, true, 8, 4, ""}));

TEST(KvImage, CapBoundaryIsInclusive)
{
    // Exactly 256 MiB of pixels is allowed by the cap; allocation itself may still fail here.
    KvImage image;
    image.Create(16384, 16384, 8, 0);
    EXPECT_STRNE(image.LastError(), kCap);
}

TEST(KvImage, CreateReleasesTheEarlierPictureEvenWhenItFails)
{
    KvImage image(4, 4, 8, FORMAT_BMP);
    ASSERT_TRUE(image.CreateAlpha());
    // The zero width is refused, yet the earlier pixels and alpha plane are gone, so a caller
    // cannot fall back on the old picture after a failed Create.
    EXPECT_EQ(image.Create(0, 4, 8, FORMAT_BMP), nullptr);
    EXPECT_FALSE(image.HasPixels());
    EXPECT_FALSE(image.HasAlpha());
}

TEST(KvImage, ResolutionKeepsHeaderAndBlockInStep)
{
    KvImage image;
    EXPECT_EQ(image.ResolutionX(), 96);
    // The header stores pixels per metre: 96 / 0.0254 is 3779.5, rounded to 3780, and 300 dpi
    // gives 11811.
    EXPECT_EQ(image.Header().biXPelsPerMeter, 3780);
    EXPECT_EQ(image.Header().biYPelsPerMeter, 3780);
    image.Create(2, 2, 24, 0);
    image.SetResolutionX(300);
    EXPECT_EQ(image.Header().biXPelsPerMeter, 11811);
    BITMAPINFOHEADER copy;
    // The header exists twice, as a member and as the first 40 bytes of the block. A setter that
    // updated only one would leave code reading the block with the old resolution. Copying the
    // bytes out avoids reading them through a cast pointer.
    std::memcpy(&copy, image.DibBlock(), 40);
    EXPECT_EQ(copy.biXPelsPerMeter, 11811);
    image.SetResolutionX(INT32_MAX);  // from a hostile file: saturates instead of overflowing
    EXPECT_EQ(image.Header().biXPelsPerMeter, INT32_MAX);
    // Zero and negative values mean no usable resolution and bring back the default of 96.
    for (int dpi : {0, -5}) {
        image.SetResolutionY(dpi);
        EXPECT_EQ(image.ResolutionY(), 96);
        EXPECT_EQ(image.Header().biYPelsPerMeter, 3780);
    }
}

TEST(KvImage, SettersFollowTheirRules)
{
    KvImage image(4, 4, 8, 0);
    // Index 300 does not exist in a 256-colour picture and ends up as 0, while -1 means that no
    // index is transparent. A truecolour picture has no indices, so its value becomes 0 as well.
    image.SetTransparentIndex(300);
    EXPECT_EQ(image.TransparentIndex(), 0);
    image.SetTransparentIndex(-1);
    EXPECT_FALSE(image.HasTransparentIndex());
    KvImage truecolour(4, 4, 24, 0);
    truecolour.SetTransparentIndex(5);
    EXPECT_EQ(truecolour.TransparentIndex(), 0);

    // A refused number leaves the format as it was, here 0.
    EXPECT_FALSE(image.SetFormat(16));
    EXPECT_EQ(image.Format(), 0u);
    EXPECT_TRUE(image.SetFormat(19));
    EXPECT_EQ(image.Format(), 19u);

    // Counts beyond the palette do not share one result: 300 at 8 bits gives 0, while 5 at 1 bit
    // gives 2, the size of that palette.
    image.SetImportantColors(300);
    EXPECT_EQ(image.ImportantColors(), 0u);
    KvImage mono(4, 4, 1, 0);
    mono.SetImportantColors(5);
    EXPECT_EQ(mono.ImportantColors(), 2u);

    // The fourth byte is not part of the colour and is cleared on storing.
    image.SetTransparentColor(RGBQUAD{1, 2, 3, 4});
    EXPECT_EQ(image.Info().transparentColor, (RGBQUAD{1, 2, 3, 0}));
}

TEST(KvImage, OptionWordsFallBackToTheImagesOwnFormat)
{
    KvImage image(FORMAT_PNG);
    image.SetOptionFor(7, FORMAT_TIF);
    EXPECT_EQ(image.OptionFor(FORMAT_TIF), 7u);
    image.SetOptionFor(9, FORMAT_JBG);  // no slot of its own: the image's format takes it
    EXPECT_EQ(image.OptionFor(FORMAT_PNG), 9u);
    // Format 0 is also answered from the word of the image's own format.
    EXPECT_EQ(image.OptionFor(0), 9u);
}

TEST(KvImage, ReadsOutsideTheImageFallBack)
{
    KvImage image(4, 2, 4, 0);
    image.Fill(0);
    // One byte holds two 4-bit pixels, the left one in the high half: x = 0 is 5 and x = 1 is 10.
    image.RowPointer(0)[0] = 0x5A;
    EXPECT_EQ(image.IndexAt(-1, 0), 0x5A);  // the first byte of the pixel area
    image.SetTransparentIndex(3);
    // With a transparent index set, a read outside the picture gives that index instead of the raw
    // first byte. Reads inside are not affected.
    EXPECT_EQ(image.IndexAt(-1, 0), 3);
    EXPECT_EQ(image.IndexAt(1, 0), 0x0A);

    KvImage truecolour(2, 2, 24, 0);
    truecolour.Fill(0);
    uint8_t* p = truecolour.PixelPointer24(0, 0);
    // Bytes lie in memory as blue, green, red, the same order as in RGBQUAD. The read at (5, 5)
    // below falls back to this first pixel, its alpha included.
    p[0] = 10, p[1] = 20, p[2] = 30;
    ASSERT_TRUE(truecolour.CreateAlpha());
    truecolour.PutAlpha(0, 0, 77);
    EXPECT_EQ(truecolour.ColorAt(5, 5), (RGBQUAD{10, 20, 30, 77}));
}

TEST(KvImage, FillReplicatesSubByteIndices)
{
    KvImage mono(9, 2, 1, 0);
    mono.Fill(1);
    KvImage nibbles(3, 2, 4, 0);
    // Only the low four bits count at this depth: 0x23 becomes index 3, written to both halves as
    // 0x33. In the same way, index 1 fills 1-bit rows with 0xFF.
    nibbles.Fill(0x23);
    // Runs over the whole pixel area from row 0, so the padding at the end of each row is expected
    // to be filled too.
    for (uint32_t i = 0; i < mono.ImageSize(); ++i) EXPECT_EQ(mono.RowPointer(0)[i], 0xFF);
    for (uint32_t i = 0; i < nibbles.ImageSize(); ++i) EXPECT_EQ(nibbles.RowPointer(0)[i], 0x33);
}

TEST(KvImage, IndexStoresKeepNeighbouringPixels)
{
    for (uint32_t depth : {1u, 4u, 8u}) {
        KvImage image(11, 3, depth, 0);
        image.Fill(0);
        // The highest index has all its bits set: 1, 15 or 255. A store that spilled into the next
        // pixel would therefore be noticed.
        const uint8_t top = static_cast<uint8_t>((1u << depth) - 1);
        // Writes the even columns only. At 1 and 4 bits they share bytes with the odd ones, which
        // have to stay 0.
        for (int x = 0; x < 11; x += 2) image.PutIndex(x, 1, top);
        for (int x = 0; x < 11; ++x) EXPECT_EQ(image.IndexAt(x, 1), x % 2 == 0 ? top : 0) << depth << " " << x;
        EXPECT_EQ(image.IndexAt(0, 0), 0);
        image.PutIndex(11, 1, 1);  // outside: ignored
    }
}

TEST(KvImage, BorrowedViewOwnsNothingAndRefusesToReplaceBuffers)
{
    KvImage owner(4, 4, 24, FORMAT_BMP);
    owner.Fill(9);
    {
        // The inner scope destroys the view before the owner is examined, so a destructor that
        // freed the shared block would be caught below.
        KvImage view;
        view.BorrowFrom(&owner);
        EXPECT_TRUE(view.IsBorrowed());
        EXPECT_EQ(view.DibBlock(), owner.DibBlock());
        // A view may not free or replace buffers that belong to another image, so Release,
        // ReleaseFrames, Create and TakeOver all fail on it.
        EXPECT_FALSE(view.Release());
        EXPECT_FALSE(view.ReleaseFrames());
        EXPECT_EQ(view.Create(2, 2, 8, 0), nullptr);
        KvImage other(2, 2, 8, 0);
        EXPECT_FALSE(view.TakeOver(other, true));
        // A refused TakeOver must leave the offered image intact, or its picture would be lost to
        // both sides.
        EXPECT_TRUE(other.HasPixels());
    }
    EXPECT_TRUE(owner.HasPixels());
    EXPECT_EQ(owner.RowPointer(0)[0], 9);
}

TEST(KvImage, TakeOverMovesEverythingAndEmptiesTheSource)
{
    KvImage source(3, 3, 8, FORMAT_GIF);
    // The setter takes red, green, blue, while RGBQUAD lists blue first, so these values are read
    // back below as {3, 2, 1, 0}.
    source.SetPaletteEntry(5, 1, 2, 3);
    source.CreateAlpha();
    source.SetResolutionX(200);
    KvImage target;
    ASSERT_TRUE(target.TakeOver(source, true));
    EXPECT_EQ(target.Width(), 3u);
    EXPECT_EQ(target.Format(), uint32_t{FORMAT_GIF});
    EXPECT_EQ(target.ResolutionX(), 200);
    EXPECT_TRUE(target.HasAlpha());
    EXPECT_EQ(target.PaletteEntry(5), (RGBQUAD{3, 2, 1, 0}));
    EXPECT_FALSE(source.HasPixels());
    EXPECT_FALSE(source.HasAlpha());
    // The source's header is reset along with its buffers, so it does not go on describing a
    // picture it has given away.
    EXPECT_EQ(source.Width(), 0u);
}

TEST(KvImage, CopyKeepsSizePaletteAndOptionallyPixelsAndAlpha)
{
    KvImage source(5, 4, 8, FORMAT_PCX);
    source.Fill(7);
    source.SetPaletteEntry(7, 40, 50, 60);
    source.CreateAlpha();
    source.PutAlpha(1, 1, 12);

    KvImage full(source);
    EXPECT_EQ(full.IndexAt(4, 3), 7);
    EXPECT_EQ(full.AlphaAt(1, 1), 12);
    // A different block address shows that the pixels were duplicated, so that later changes to
    // one image do not reach the other.
    EXPECT_NE(full.DibBlock(), source.DibBlock());

    // Leaves out pixels and alpha but keeps size, format and palette, which suits a result that is
    // about to be filled.
    KvImage shape(source, false, false);
    EXPECT_EQ(shape.Width(), 5u);
    EXPECT_EQ(shape.Format(), uint32_t{FORMAT_PCX});
    EXPECT_EQ(shape.PaletteEntry(7), (RGBQUAD{60, 50, 40, 0}));
    EXPECT_FALSE(shape.HasAlpha());

    KvImage view;
    view.BorrowFrom(&source);
    // Copying a view gives another view of the same block and no picture of its own, so the owner
    // must outlive the copy as well.
    KvImage copyOfView(view);
    EXPECT_TRUE(copyOfView.IsBorrowed());
    EXPECT_EQ(copyOfView.DibBlock(), source.DibBlock());
}

TEST(KvImage, CopySettingsOnlyIntoAnEmptyImage)
{
    KvImage source;
    source.SetQuality(55);
    source.SetFrameIndex(3);
    KvImage empty;
    empty.CopySettings(source);
    EXPECT_EQ(empty.QualityPercent(), 55);
    EXPECT_EQ(empty.FrameIndex(), 3);
    KvImage holding(2, 2, 8, 0);
    // An image that already holds a picture ignores the settings and keeps its default quality of
    // 90 instead of taking 55.
    holding.CopySettings(source);
    EXPECT_EQ(holding.QualityPercent(), 90);
}

TEST(KvImage, EncodeBlockedNamesWhatIsMissing)
{
    KvImage empty;
    // Both the stream and the picture are lacking here, and the stream is the one reported first.
    EXPECT_TRUE(empty.EncodeBlocked(nullptr));
    EXPECT_STREQ(empty.LastError(), "null file handler");
}

TEST(KvImage, LastErrorIsCutTo255Characters)
{
    KvImage image;
    const std::string longText(400, 'x');
    image.SetLastError(longText.c_str());
    EXPECT_EQ(std::strlen(image.LastError()), 255u);
    // An empty text does not clear the error; the earlier 255 characters stay.
    image.SetLastError("");
    EXPECT_EQ(std::strlen(image.LastError()), 255u);
}

// Writers copy whole rows; the padding after the last pixel must not carry old heap bytes.
TEST(KvImage, RowPaddingStartsZeroed)
{
    for (const uint32_t depth : {1u, 4u, 8u, 24u}) {
        SCOPED_TRACE(depth);
        // Leave a dirty block of the same size behind for the allocator to hand out again.
        KvImage dirty(5, 40, depth, 0);
        // Dirties the whole pixel area, padding included, before giving it back to the allocator.
        std::memset(dirty.RowPointer(0), 0xA5, dirty.ImageSize());
        dirty.Release();
        KvImage image(5, 40, depth, 0);
        // Bytes that hold pixel bits, rounded up. Five pixels use 1, 3, 5 and 15 bytes at the four
        // depths, against strides of 4, 4, 8 and 16, so each depth has padding to check.
        const size_t used = (5 * depth + 7) / 8;
        for (uint32_t y = 0; y < image.Height(); ++y)
            for (size_t i = used; i < image.RowStride(); ++i) ASSERT_EQ(image.RowPointer(y)[i], 0) << y << " " << i;
    }
}

}  // namespace

// --- metadata ---

namespace {

std::vector<uint8_t> Blob(size_t size, uint8_t fill) { return std::vector<uint8_t>(size, fill); }

}  // namespace

// Which operations carry the record: moves and copies of the picture do, settings do not (a
// codec object handed the caller's settings starts without metadata), and a borrowed view
// sees the picture's. Changing the record gives a new one; holders of the old keep theirs.
TEST(KvImageMetadata, TravelsWithThePictureNotWithSettings)
{
    KvImage source(4, 3, 24, FORMAT_PNG);
    // A minimal little-endian TIFF header: the byte order mark, the number 42, the directory
    // offset 8, and a directory of zero entries.
    const std::vector<uint8_t> exif = {'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0};
    ASSERT_TRUE(source.SetMetadataBlob(KvMetadata::kExif, exif.data(), exif.size()));
    ASSERT_TRUE(source.SetMetadataBlob(KvMetadata::kIcc, Blob(300, 7).data(), 300));
    source.SetOrientation(6, false);

    KvImage copy(source);
    EXPECT_TRUE(copy.Metadata().Exif() == exif);
    EXPECT_EQ(copy.Metadata().orientation, 6);

    KvImage settings;
    settings.CopySettings(source);
    // A codec given these settings must not mistake the metadata of one picture for that of the
    // next.
    EXPECT_TRUE(settings.Metadata().Empty());

    KvImage view;
    view.BorrowFrom(&source);
    EXPECT_EQ(view.Metadata().Icc().size(), 300u);

    KvImage taker;
    ASSERT_TRUE(taker.TakeOver(copy, true));
    EXPECT_TRUE(taker.Metadata().Exif() == exif);
    // Taking over moves the record too, so the emptied image reports no metadata.
    EXPECT_TRUE(copy.Metadata().Empty());

    ASSERT_TRUE(taker.SetMetadataBlob(KvMetadata::kXmp, Blob(5, 'x').data(), 5));
    EXPECT_EQ(taker.Metadata().Xmp().size(), 5u);
    // The record came to taker through a copy of source, so adding a block there must not show up
    // in source.
    EXPECT_TRUE(source.Metadata().Xmp().empty());

    // Orientation outside 1..8 is no orientation.
    taker.SetOrientation(9, true);
    EXPECT_EQ(taker.Metadata().orientation, 0);
    EXPECT_FALSE(taker.Metadata().orientationApplied);
}

// Blobs over their limit are refused before anything is allocated; the limit itself is taken.
TEST(KvImageMetadata, LimitsHold)
{
    KvImage image;
    const std::vector<uint8_t> iptc = Blob(limits::kIptcBytes, 1);
    EXPECT_TRUE(image.SetMetadataBlob(KvMetadata::kIptc, iptc.data(), iptc.size()));
    // The size alone is refused: no byte behind the pointer is read.
    EXPECT_FALSE(image.SetMetadataBlob(KvMetadata::kIptc, iptc.data(), limits::kIptcBytes + 1));
    // The Exif length is far from describing this buffer; the call works only because the length
    // is refused before the pointer is used.
    EXPECT_FALSE(image.SetMetadataBlob(KvMetadata::kExif, iptc.data(), limits::kExifBytes + 1));
    // A null pointer with a length above zero is refused as well.
    EXPECT_FALSE(image.SetMetadataBlob(KvMetadata::kIcc, nullptr, 4));
    // The refused calls must leave the block stored earlier at its full length.
    EXPECT_EQ(image.Metadata().Iptc().size(), limits::kIptcBytes);
}

// The transforms that build a new picture keep the file's metadata.
TEST(KvImageMetadata, TransformsKeepIt)
{
    KvImage image(3, 2, 4, FORMAT_BMP);
    ASSERT_TRUE(image.SetMetadataBlob(KvMetadata::kIcc, Blob(8, 3).data(), 8));
    // Each step replaces the picture built by the one before, growing it from 4 to 8 to 24 bits on
    // the way. One check at the end is therefore enough: a step that dropped the profile would
    // leave none for the last result.
    ASSERT_TRUE(image.RotateClockwise());
    ASSERT_TRUE(image.MirrorHorizontal());
    ASSERT_TRUE(image.ExpandBpp(8));
    ASSERT_TRUE(image.ExpandBpp(24));
    KvImage target;
    // The result goes to the target this time, so the metadata has to follow it into a second
    // image.
    ASSERT_TRUE(image.RotateCounterClockwise(&target));
    EXPECT_EQ(target.Metadata().Icc().size(), 8u);
}

// --- deep pictures ---

namespace {

// A 3 x 2 deep picture whose samples count up from `first` by 257 (so the high byte counts by one).
void FillDeep(KvImage& image, uint32_t channels)
{
    // A fatal assertion returns only from this helper, which must therefore return void; the
    // calling test carries on afterwards.
    ASSERT_NE(image.CreateDeep(3, 2, channels, FORMAT_PNG), nullptr);
    // The first sample is 257 + 3 = 260, or 0x0104, and the last of four channels is 6171, or
    // 0x181B. High and low bytes differ in each sample, so a view built from the wrong byte would
    // be noticed.
    for (uint32_t i = 0; i < 3 * 2 * channels; ++i) image.DeepSamples()[i] = static_cast<uint16_t>(257 * (i + 1) + 3);
}

}  // namespace

// Each channel layout's 8-bit view: grey with the grey ramp, grey + alpha, blue-green-red
// rows bottom-up, alpha plane; the header already describes the view.
TEST(KvImageDeep, EightBitViewOfEachLayout)
{
    for (uint32_t channels = 1; channels <= 4; ++channels) {
        SCOPED_TRACE(channels);
        KvImage deep;
        FillDeep(deep, channels);
        deep.SetResolutionX(300);
        ASSERT_TRUE(deep.IsDeep());
        // HasPixels speaks only for 8-bit pixels and stays false for a deep picture; callers have
        // to ask IsDeep as well.
        EXPECT_FALSE(deep.HasPixels());
        EXPECT_EQ(deep.BitDepth(), channels <= 2 ? 8u : 24u);
        KvImage view;
        ASSERT_TRUE(deep.EightBitView(view)) << view.LastError();
        ASSERT_FALSE(view.IsDeep());
        EXPECT_EQ(view.BitDepth(), channels <= 2 ? 8u : 24u);
        EXPECT_EQ(view.HasAlpha(), channels == 2 || channels == 4);
        EXPECT_EQ(view.ResolutionX(), 300);
        EXPECT_EQ(view.Header().biXPelsPerMeter, 11811);
        if (channels <= 2) {
            EXPECT_TRUE(view.IsGreyRamp());
        }
        for (uint32_t top = 0; top < 2; ++top)
            for (uint32_t x = 0; x < 3; ++x) {
                // For the last pixel of four channels, top = 1 and x = 2, this is (3 + 2) * 4 + 1
                // = 21, so red, green, blue and alpha are 21, 22, 23 and 24.
                const uint32_t first = (top * 3 + x) * channels + 1;  // high byte of the pixel's first sample
                // Samples are stored from the top row down but the view from the bottom up, so the
                // top row is read at y = 1.
                const RGBQUAD colour = view.ColorAt(static_cast<int32_t>(x), static_cast<int32_t>(1 - top), true);
                EXPECT_EQ(colour.rgbRed, first);
                EXPECT_EQ(colour.rgbGreen, channels >= 3 ? first + 1 : first);
                EXPECT_EQ(colour.rgbBlue, channels >= 3 ? first + 2 : first);
                if (channels == 2 || channels == 4) {
                    EXPECT_EQ(colour.rgbReserved, first + channels - 1);
                }
            }
    }
}

// The reduction rules the decoders declare.
TEST(KvImageDeep, ReductionRules)
{
    struct Case {
        DeepReduction rule;
        uint32_t parameter;
        uint16_t sample;
        uint8_t expected;
    };
    // The high byte is cut, not rounded: 0x12FF gives 0x12. A shift by 2 turns 0x0123 into 0x48.
    // Division by 257 rounds to nearest, so 129 becomes 1 and 128 becomes 0. With a maximum of
    // 1000, 500 scales to 127.5 and becomes 128, while 1200 lies above the maximum and is held at
    // 255.
    const Case cases[] = {{DeepReduction::kHighByte, 0, 0x12FF, 0x12}, {DeepReduction::kShift, 4, 0x0FFF, 0xFF},
                          {DeepReduction::kShift, 2, 0x0123, 0x48},    {DeepReduction::kRound257, 0, 0x807F, 0x80},
                          {DeepReduction::kRound257, 0, 129, 1}, {DeepReduction::kRound257, 0, 128, 0},       {DeepReduction::kMaxval, 1000, 500, 128},
                          {DeepReduction::kMaxval, 1000, 1200, 255}};
    for (const Case& c : cases) {
        KvImage deep;
        ASSERT_NE(deep.CreateDeep(1, 1, 1, FORMAT_PNM), nullptr);
        deep.DeepSamples()[0] = c.sample;
        // The rule is set after the sample is stored and still decides the outcome, so the sample
        // itself keeps its 16 bits.
        deep.SetDeepReduction(c.rule, c.parameter);
        KvImage view;
        ASSERT_TRUE(deep.EightBitView(view));
        EXPECT_EQ(view.IndexAt(0, 0), c.expected) << int(c.rule) << " " << c.sample;
    }
}

// Flips work on the samples; what needs 8-bit samples says so, and encoders are refused a
// picture they would read as empty. The 8-bit view of a flipped picture is the flipped view.
TEST(KvImageDeep, OperationsWorkOrSayTheyNeedEightBits)
{
    KvImage deep;
    FillDeep(deep, 3);
    KvImage before;
    // The view is taken before the flips and then flipped by the 8-bit code, which makes it the
    // reference for the deep flips.
    ASSERT_TRUE(deep.EightBitView(before));
    ASSERT_TRUE(deep.FlipVertical());
    ASSERT_TRUE(deep.MirrorHorizontal());
    ASSERT_TRUE(before.FlipVertical());
    ASSERT_TRUE(before.MirrorHorizontal());
    KvImage after;
    ASSERT_TRUE(deep.EightBitView(after));
    // Three pixels of three bytes are compared; the padding up to the stride of 12 is left out.
    EXPECT_EQ(std::memcmp(after.RowPointer(0), before.RowPointer(0), 9), 0);
    EXPECT_EQ(std::memcmp(after.RowPointer(1), before.RowPointer(1), 9), 0);

    EXPECT_FALSE(deep.RotateClockwise());
    EXPECT_STREQ(deep.LastError(), "RotateClockwise needs a picture of 8-bit samples");
    EXPECT_FALSE(deep.ExpandBpp(24));
    EXPECT_STREQ(deep.LastError(), "ExpandBpp needs a picture of 8-bit samples");
    EXPECT_FALSE(deep.InvertColors());
    // The refused operations must not have reduced or dropped the samples on their way to failing.
    EXPECT_TRUE(deep.IsDeep());

    KvMemFile stream;
    EXPECT_FALSE(deep.Encode(&stream, FORMAT_BMP));
    EXPECT_STREQ(deep.LastError(), "This encoder needs a picture of 8-bit samples");
    // A stream that was never written to may report a position of 0 or below, and both count as
    // empty.
    EXPECT_LE(stream.Tell(), 0);  // nothing written

    // One buffer: an 8-bit picture created in its place releases the samples.
    ASSERT_NE(deep.Create(2, 2, 8, FORMAT_BMP), nullptr);
    EXPECT_FALSE(deep.IsDeep());
    EXPECT_EQ(deep.DeepSamples(), nullptr);
}

// Copies of a deep picture are deep and own their samples; the cap holds before allocation.
TEST(KvImageDeep, CopiesAndCap)
{
    KvImage deep;
    FillDeep(deep, 2);
    KvImage copy(deep);
    ASSERT_TRUE(copy.IsDeep());
    EXPECT_NE(copy.DeepSamples(), deep.DeepSamples());
    // The length in bytes is 3 x 2 pixels, times 2 channels, times 2 bytes a sample: 24.
    EXPECT_EQ(std::memcmp(copy.DeepSamples(), deep.DeepSamples(), 3 * 2 * 2 * 2), 0);
    KvImage huge;
    // The samples would need 65536 * 65536 * 4 * 2 bytes, or 2 to the power of 35. In 32 bits that
    // product would wrap to 0 and slip under the cap, so the size has to be worked out in a wider
    // type.
    EXPECT_EQ(huge.CreateDeep(65536, 65536, 4, FORMAT_PNG), nullptr);
    EXPECT_STREQ(huge.LastError(), "KVIMAGE_MAX_MEMORY exceeded");
}
