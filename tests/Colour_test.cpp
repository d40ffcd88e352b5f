// Colour profiles through the batch: written into every target that holds one, the pixels
// converted to sRGB for the others (and for all with --colour srgb).
#include <gtest/gtest.h>
#include <lcms2.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "batch/Colour.h"
#include "batch/ConvertBatch.h"
#include "codecs/common/IccProfile.h"
#include "image/ImageFormat.h"
#include "image/KvImage.h"
#include "support/ColourProfiles.h"
#include "support/TestSupport.h"

namespace {

using kvtest::TempDir;

// Takes ownership of the profile: it is closed here on each path, so callers must not use the
// handle afterwards. A null profile, or one that cannot be saved, gives an empty vector.
std::vector<uint8_t> SaveProfile(cmsHPROFILE profile)
{
    std::vector<uint8_t> bytes;
    cmsUInt32Number size = 0;
    // lcms2 serialises in two calls: with a null buffer it only reports the size needed, and the
    // second call fills a buffer of that size. If that second call fails, the zero-filled bytes
    // are dropped so that they cannot pass for a profile.
    if (profile && cmsSaveProfileToMem(profile, nullptr, &size)) {
        bytes.resize(size);
        if (!cmsSaveProfileToMem(profile, bytes.data(), &size)) bytes.clear();
    }
    if (profile) cmsCloseProfile(profile);
    return bytes;
}

// A wide-gamut RGB profile (the Adobe RGB primaries, gamma 2.2); description padded to
// descriptionLength characters, so that a long one makes a profile of many JPEG segments.
std::vector<uint8_t> WideRgbProfile(size_t descriptionLength = 0)
{
    // Chromaticities with the white point of daylight D65; the last number of each triple is the
    // luminance Y.
    const cmsCIExyY white = {0.3127, 0.3290, 1.0};
    const cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}};
    cmsToneCurve* curve = cmsBuildGamma(nullptr, 2.2);
    // One curve serves the three channels. The profile stores its own copy of it, so the curve is
    // freed once, right after the profile is made.
    cmsToneCurve* curves[3] = {curve, curve, curve};
    cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
    cmsFreeToneCurve(curve);
    // The longer text replaces the description that lcms2 gave the profile. Only this tag grows;
    // primaries and curves stay the same, so the long and the short profile describe the same
    // colours.
    if (profile && descriptionLength > 0) {
        cmsMLU* text = cmsMLUalloc(nullptr, 1);
        const std::string description = "Wide test " + std::string(descriptionLength, 'w');
        cmsMLUsetASCII(text, "en", "US", description.c_str());
        cmsWriteTag(profile, cmsSigProfileDescriptionTag, text);
        cmsMLUfree(text);
    }
    return SaveProfile(profile);
}

// A one-channel profile with a pure power curve and the D50 white point, the same white as the
// grey target in ExpectedSrgb, so that only the tone curves differ between the two.
std::vector<uint8_t> GreyProfile(double gamma)
{
    cmsToneCurve* curve = cmsBuildGamma(nullptr, gamma);
    cmsHPROFILE profile = cmsCreateGrayProfile(cmsD50_xyY(), curve);
    cmsFreeToneCurve(curve);
    return SaveProfile(profile);
}

std::vector<uint8_t> SrgbProfile()
{
    return SaveProfile(cmsCreate_sRGBProfile());
}

// A 24-bit ramp of colours, or an 8-bit grey ramp, with the given profile.
void MakePicture(KvImage& image, bool grey, const std::vector<uint8_t>& profile)
{
    // An ASSERT in a helper leaves only the helper, not the test that called it. After a failure
    // here the test is marked as failed but still runs on with an unfinished picture.
    ASSERT_NE(image.Create(40, 24, grey ? 8 : 24, FORMAT_PNG), nullptr);
    // The pixels of an 8-bit picture are palette indices. The grey ramp makes index and grey level
    // the same, so the values written below can be read as greys.
    if (grey) image.MakeGreyRamp();
    for (uint32_t y = 0; y < image.Height(); ++y) {
        uint8_t* row = image.RowPointer(y);
        for (uint32_t x = 0; x < image.Width(); ++x) {
            if (grey) {
                // Columns step by 6 and rows by 1, so neighbouring pixels differ. The sum passes
                // 255 only in the last column: x 39, y 23 gives 257, which the cast wraps to 1.
                row[x] = static_cast<uint8_t>(x * 6 + y);
            } else {
                // None of the three formulas wraps at 40 by 24: the first ends at 39 * 6 = 234,
                // the second at 23 * 10 = 230, and the third falls from 255 to 255 - 117 - 46 =
                // 92.
                row[3 * x] = static_cast<uint8_t>(x * 6);
                row[3 * x + 1] = static_cast<uint8_t>(y * 10);
                row[3 * x + 2] = static_cast<uint8_t>(255 - x * 3 - y * 2);
            }
        }
    }
    // The empty profile of SrgbProfileChangesNothing comes through here too, with size 0, and the
    // call must still report success for it.
    ASSERT_TRUE(image.SetMetadataBlob(KvMetadata::kIcc, profile.data(), profile.size()));
}

// The picture converted by lcms2 itself, without its precalculated (optimised) transforms.
kvtest::Rgba ExpectedSrgb(const KvImage& image, const std::vector<uint8_t>& profile, bool grey)
{
    // The reference starts from the picture's unconverted samples, so image must be the one that
    // still has its original pixels, not a converted copy.
    kvtest::Rgba rgba = kvtest::ToRgba(image);
    cmsHPROFILE source = cmsOpenProfileFromMem(profile.data(), static_cast<cmsUInt32Number>(profile.size()));
    cmsHPROFILE target = nullptr;
    if (grey) {
        // The sRGB tone curve as lcms2's parametric type 4: a power of 2.4 from 0.04045 upwards
        // and a straight line below. An input of 0.5 gives ((0.5 + 0.055) / 1.055) ^ 2.4, about
        // 0.214. A grey target with this curve keeps grey pictures in one channel.
        const cmsFloat64Number parameters[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
        cmsToneCurve* curve = cmsBuildParametricToneCurve(nullptr, 4, parameters);
        target = cmsCreateGrayProfile(cmsD50_xyY(), curve);
        cmsFreeToneCurve(curve);
    } else {
        target = cmsCreate_sRGBProfile();
    }
    // The grey layout is two bytes a pixel, grey then alpha, while the pixels of rgba take four.
    // Hence the repacking below before and after the transform.
    const cmsUInt32Number format = grey ? TYPE_GRAYA_8 : TYPE_RGBA_8;
    cmsHTRANSFORM transform = cmsCreateTransform(source, format, target, format, INTENT_PERCEPTUAL,
                                                 cmsFLAGS_NOOPTIMIZE | cmsFLAGS_COPY_ALPHA);
    EXPECT_NE(transform, nullptr);
    if (grey) {
        std::vector<uint8_t> pairs;
        // Red stands for the grey level, since the three colour samples of a grey pixel are equal.
        // The alpha goes along as the second byte of the pair.
        for (size_t i = 0; i < rgba.pixels.size(); i += 4) pairs.insert(pairs.end(), {rgba.pixels[i], rgba.pixels[i + 3]});
        cmsDoTransform(transform, pairs.data(), pairs.data(), rgba.width * rgba.height);
        // A pixel takes four bytes in rgba and two in pairs, so its grey is at half the offset:
        // the pixel at i = 12 reads pairs[6]. The alpha at i + 3 is left as it was.
        for (size_t i = 0; i < rgba.pixels.size(); i += 4)
            rgba.pixels[i] = rgba.pixels[i + 1] = rgba.pixels[i + 2] = pairs[i / 2];
    } else {
        cmsDoTransform(transform, rgba.pixels.data(), rgba.pixels.data(), rgba.width * rgba.height);
    }
    cmsDeleteTransform(transform);
    cmsCloseProfile(source);
    cmsCloseProfile(target);
    return rgba;
}

// Writes image as a PNG source file and converts it to the targets through the batch.
std::vector<EntryOutcome> ConvertThroughBatch(KvImage& image, const TempDir& dir, std::vector<std::string> targets,
                                             ColourOutput colour = ColourOutput::kKeepProfile)
{
    // The source is encoded as PNG because that format carries the profile into the batch. It gets
    // the same name on each call, so a second call with the same directory replaces the source of
    // the first.
    std::vector<uint8_t> bytes;
    // EXPECT rather than ASSERT, because gtest's fatal checks can only be used in functions that
    // return void.
    EXPECT_TRUE(kvtest::EncodeToMemory(image, FORMAT_PNG, bytes));
    const std::string source = dir.File("source.png");
    EXPECT_TRUE(kvtest::WriteFile(source, bytes));
    EntryOptions options;
    options.colour = colour;
    return ConvertEntry(source, targets, options);
}

bool Load(const std::string& path, KvImage& image)
{
    return image.Load(path.c_str(), FORMAT_UNKNOWN);
}

TEST(Colour, ProfileHeaderDecidesWhatItDescribes)
{
    const std::vector<uint8_t> rgb = WideRgbProfile();
    EXPECT_EQ(IccSpaceOf(rgb), IccSpace::kRgb);
    EXPECT_EQ(IccSpaceOf(GreyProfile(1.8)), IccSpace::kGrey);
    // One byte is cut from the end while the size field in the header still counts it, so the
    // stated size is one more than the length.
    std::vector<uint8_t> cut(rgb.begin(), rgb.end() - 1);
    EXPECT_EQ(IccSpaceOf(cut), IccSpace::kNone);  // stated size is not its length
    std::vector<uint8_t> cmyk = rgb;
    // Bytes 16 to 19 of an ICC header name the colour space of the data. Only this label changes;
    // the tags are still those of an RGB profile, which shows that the header alone decides the
    // answer.
    cmyk[16] = 'C', cmyk[17] = 'M', cmyk[18] = 'Y', cmyk[19] = 'K';
    EXPECT_EQ(IccSpaceOf(cmyk), IccSpace::kOther);
    EXPECT_EQ(IccSpaceOf({}), IccSpace::kNone);
}

// The profile comes back byte for byte from every target that holds one, for colour and grey
// pictures and for a profile longer than one JPEG segment.
TEST(Colour, ProfileTravelsIntoEveryTargetThatHoldsOne)
{
    struct Case {
        bool grey;
        std::vector<uint8_t> profile;
    };
    const std::vector<Case> cases = {{false, WideRgbProfile()}, {true, GreyProfile(1.8)}, {false, WideRgbProfile(150000)}};
    // A JPEG segment has room for 65533 bytes after its length field, and the ICC marker's own
    // head takes 14 of them, leaving 65519. The description is stored as UTF-16, so its 150010
    // characters need 300020 bytes, which spreads the profile over five segments.
    ASSERT_GT(cases[2].profile.size(), 3u * 65519u);
    for (const Case& c : cases) {
        for (const uint32_t format : {FORMAT_JPG, FORMAT_PNG, FORMAT_TIF, FORMAT_JP2, FORMAT_BMP}) {
            if (format == FORMAT_BMP && c.grey) continue;  // BMP colours are RGB: converted instead
            SCOPED_TRACE(std::to_string(format) + (c.grey ? " grey" : " colour") + " " + std::to_string(c.profile.size()));
            KvImage image;
            MakePicture(image, c.grey, c.profile);
            std::vector<uint8_t> bytes;
            // Encoder and decoder are called directly here, without the batch, so no conversion to
            // sRGB comes between the picture and its file.
            ASSERT_TRUE(kvtest::EncodeToMemory(image, format, bytes));
            KvImage back;
            ASSERT_TRUE(kvtest::DecodeFromMemory(bytes, format, back)) << back.LastError();
            EXPECT_TRUE(back.Metadata().Icc() == c.profile);
            if (format == FORMAT_JP2 && !c.grey) {
                // Our JPEG 2000 decoder applies an RGB profile: the pixels are sRGB, and the
                // profile, still the file's, is no longer written with them.
                EXPECT_TRUE(back.Metadata().iccApplied);
                // Writing the decoded picture once more shows what the flag is for: PNG could hold
                // the profile, but attaching it to pixels already in sRGB would have readers apply
                // it twice.
                std::vector<uint8_t> again;
                ASSERT_TRUE(kvtest::EncodeToMemory(back, FORMAT_PNG, again));
                KvImage png;
                ASSERT_TRUE(kvtest::DecodeFromMemory(again, FORMAT_PNG, png));
                EXPECT_TRUE(png.Metadata().Icc().empty());
                // GIF with a profile that is not yet applied does need the conversion, as
                // SrgbProfileChangesNothing checks. Here the applied flag alone turns the answer
                // to no.
                EXPECT_FALSE(NeedsSrgb(back, FORMAT_GIF, ColourOutput::kKeepProfile));
            }
            // Exact equality is asked only of these two. JPEG loses detail, and a colour JP2 comes
            // back with converted pixels.
            if (format == FORMAT_PNG || format == FORMAT_BMP) {
                // The decoded picture carries the format it was read as, BMP in one case, while
                // the original was created as PNG. Setting both alike keeps that from counting as
                // a difference.
                back.SetFormat(image.Format());
                EXPECT_EQ(kvtest::PictureDifference(back, image), "");
            }
        }
    }
}

// A profile that does not describe the written samples (an RGB one with a grey picture, a
// CMYK one whose inks were already made RGB) is not written.
TEST(Colour, ProfileOfAnotherColourSpaceIsNotWritten)
{
    std::vector<uint8_t> cmyk = WideRgbProfile();
    cmyk[16] = 'C', cmyk[17] = 'M', cmyk[18] = 'Y', cmyk[19] = 'K';
    for (const uint32_t format : {FORMAT_JPG, FORMAT_PNG, FORMAT_TIF, FORMAT_JP2}) {
        for (const bool grey : {false, true}) {
            KvImage image;
            // Each kind of picture gets a profile that does not fit it: the grey one a sound RGB
            // profile, the colour one the profile labelled CMYK. The decoded file must then have
            // no profile at all.
            MakePicture(image, grey, grey ? WideRgbProfile() : cmyk);
            std::vector<uint8_t> bytes;
            ASSERT_TRUE(kvtest::EncodeToMemory(image, format, bytes));
            KvImage back;
            ASSERT_TRUE(kvtest::DecodeFromMemory(bytes, format, back));
            EXPECT_TRUE(back.Metadata().Icc().empty()) << format << (grey ? " grey" : " colour");
        }
    }
    // JPEG's greyscale option makes a grey file of a colour picture: its RGB profile stays out.
    KvImage image;
    MakePicture(image, false, WideRgbProfile());
    image.SetOptionFor(0x4, FORMAT_JPG);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(kvtest::EncodeToMemory(image, FORMAT_JPG, bytes));
    KvImage back;
    ASSERT_TRUE(kvtest::DecodeFromMemory(bytes, FORMAT_JPG, back));
    // Makes sure that the option really produced a grey file, so that the missing profile below
    // has the reason tested here.
    EXPECT_TRUE(back.BitDepth() == 8 && back.IsGreyRamp());
    EXPECT_TRUE(back.Metadata().Icc().empty());
}

// A profile whose header passes but whose tag table is nonsense costs at most the profile:
// every target still writes the picture.
TEST(Colour, BrokenProfileNeverCostsThePicture)
{
    std::vector<uint8_t> broken = WideRgbProfile();
    // The tag count is a big-endian 32-bit number right after the 128-byte header. With its three
    // high bytes at 0xFF it is at least 4294967040, far more entries than the profile has bytes.
    broken[128] = broken[129] = broken[130] = 0xFF;  // tag count
    // The header must still pass. Were the profile turned away at this first check, the rest of
    // the test would never reach the code that meets the bad tag table.
    ASSERT_EQ(IccSpaceOf(broken), IccSpace::kRgb);
    for (const uint32_t format : {FORMAT_JPG, FORMAT_PNG, FORMAT_TIF, FORMAT_JP2, FORMAT_BMP}) {
        KvImage image;
        MakePicture(image, false, broken);
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(kvtest::EncodeToMemory(image, format, bytes)) << format << " " << image.LastError();
        KvImage back;
        // Only a readable picture is asked for. Whether the broken profile is in the file is left
        // open, as either outcome is allowed.
        EXPECT_TRUE(kvtest::DecodeFromMemory(bytes, format, back)) << format << " " << back.LastError();
    }
    KvImage image;
    MakePicture(image, false, broken);
    KvImage converted(image);
    ASSERT_TRUE(ConvertToSrgb(converted));  // unreadable: the samples stay, the profile goes
    EXPECT_TRUE(converted.Metadata().Icc().empty());
    // The two pictures may differ in their metadata, since one has lost its profile. Only a
    // difference report that mentions pixels counts as a failure.
    EXPECT_EQ(kvtest::PictureDifference(converted, image).find("pixel"), std::string::npos);
}

// A 24-bit picture's transparent colour key is converted with its pixels.
TEST(Colour, ColourKeyFollowsThePixels)
{
    KvImage image;
    MakePicture(image, false, WideRgbProfile());
    // The key is the colour of a real pixel, whose samples are 30, 50 and 230 by MakePicture's
    // formulas. The same pixel can then be read after the conversion to learn what the key must
    // have become.
    const RGBQUAD key = image.ColorAt(5, 5, false);
    image.SetTransparentIndex(0);
    image.SetTransparentColor(key);
    KvImage converted(image);
    ASSERT_TRUE(ConvertToSrgb(converted));
    const RGBQUAD after = converted.ColorAt(5, 5, false);
    const RGBQUAD convertedKey = converted.TransparentColor();
    // The colour must really have moved. If the conversion left it alone, a key that was forgotten
    // would still match the pixel and the checks below would prove nothing.
    EXPECT_FALSE(after.rgbRed == key.rgbRed && after.rgbGreen == key.rgbGreen && after.rgbBlue == key.rgbBlue);
    EXPECT_EQ(convertedKey.rgbRed, after.rgbRed);
    EXPECT_EQ(convertedKey.rgbGreen, after.rgbGreen);
    EXPECT_EQ(convertedKey.rgbBlue, after.rgbBlue);
}

// Independent readers find our profiles whole and without complaint.
TEST(Colour, PeersReadTheWrittenProfiles)
{
    if (!kvtest::HaveTool("exiftool")) GTEST_SKIP() << "exiftool not installed";
    // Both rounds share one directory and the same source name, so the grey outputs replace the
    // colour ones. The tool checks after the loop therefore see the grey files.
    TempDir dir;
    for (const bool grey : {false, true}) {
        const std::vector<uint8_t> profile = grey ? GreyProfile(1.8) : WideRgbProfile(150000);
        KvImage image;
        MakePicture(image, grey, profile);
        std::vector<std::string> targets = {"JPG", "PNG", "TIF", "JP2"};
        // BMP takes part only with the colour picture; a grey one is converted to sRGB for BMP and
        // has no profile to extract.
        if (!grey) targets.push_back("BMP");
        for (const EntryOutcome& outcome : ConvertThroughBatch(image, dir, targets)) {
            SCOPED_TRACE(outcome.output);
            ASSERT_EQ(outcome.result, EntryResult::Converted) << outcome.text;
            const std::string extracted = dir.File("extracted.icc");
            ASSERT_EQ(kvtest::Run("exiftool -q -b -ICC_Profile " + kvtest::Quote(outcome.output) + " > " +
                                  kvtest::Quote(extracted)),
                      0);
            EXPECT_TRUE(kvtest::ReadFile(extracted) == profile);
            std::string warnings;
            // The exit code is ignored and the output is searched for "ICC" only, so complaints
            // about other parts of the file do not fail the test.
            kvtest::Run("exiftool -q -q -validate -warning -error -s3 " + kvtest::Quote(outcome.output) + " 2>&1",
                        &warnings);
            EXPECT_EQ(warnings.find("ICC"), std::string::npos) << warnings;
            // exiv2 reads no BMP.
            if (kvtest::HaveTool("exiv2") && outcome.output.find(".BMP") == std::string::npos) {
                // The second reader writes over the same extracted file, which has already been
                // compared for the first one.
                ASSERT_EQ(kvtest::Run("exiv2 -q -pC " + kvtest::Quote(outcome.output) + " > " + kvtest::Quote(extracted)), 0);
                EXPECT_TRUE(kvtest::ReadFile(extracted) == profile);
            }
        }
    }
    if (kvtest::HaveTool("pngcheck")) {
        std::string report;
        // The exit code shows that the whole file is accepted, and the verbose report must list
        // iCCP, the PNG chunk that holds a profile.
        EXPECT_EQ(kvtest::Run("pngcheck -v " + kvtest::Quote(dir.File("source.png_Kolvex.PNG")), &report), 0) << report;
        EXPECT_NE(report.find("iCCP"), std::string::npos) << report;
    }
    if (kvtest::HaveTool("tiffinfo")) {
        std::string report;
        EXPECT_EQ(kvtest::Run("tiffinfo " + kvtest::Quote(dir.File("source.png_Kolvex.TIF")) + " 2>&1", &report), 0);
        EXPECT_NE(report.find("ICC Profile"), std::string::npos) << report;
    }
    // The JP2 boxes around the code stream are our own: a peer decoder must read the file
    // (the grey one, written last) as it reads the library's.
    if (kvtest::HaveTool("convert")) {
        kvtest::Rgba seen;
        ASSERT_TRUE(kvtest::ReadWithImageMagick(dir.File("source.png_Kolvex.JP2"), seen));
        EXPECT_EQ(seen.width, 40u);
        EXPECT_EQ(seen.height, 24u);
    }
    if (kvtest::HaveTool("opj_dump")) {
        std::string report;
        EXPECT_EQ(kvtest::Run("opj_dump -i " + kvtest::Quote(dir.File("source.png_Kolvex.JP2")) + " 2>&1", &report), 0)
            << report;
    }
}

// Targets that cannot hold a profile get the pixels in sRGB and keep grey pictures grey;
// --colour srgb does the same for every target and writes no profile.
TEST(Colour, TargetsWithoutProfileGetSrgbPixels)
{
    for (const bool grey : {false, true}) {
        SCOPED_TRACE(grey ? "grey" : "colour");
        const std::vector<uint8_t> profile = grey ? GreyProfile(1.8) : WideRgbProfile();
        KvImage image;
        MakePicture(image, grey, profile);
        // One reference serves each target and both colour modes of this round, because the
        // expected sRGB pixels do not depend on the file format.
        const kvtest::Rgba expected = ExpectedSrgb(image, profile, grey);
        TempDir dir;
        for (const ColourOutput colour : {ColourOutput::kKeepProfile, ColourOutput::kSrgb}) {
            std::vector<std::string> targets = {"PNG", "PNM", "BMP"};
            // With the profile kept, only formats without room for one are converted, and BMP
            // joins them for grey. With kSrgb the list keeps PNG and BMP, which could hold a
            // profile, to show that none is written there either.
            if (colour == ColourOutput::kKeepProfile) targets = {"PNM", "TGA", "RAS", "PCX"};
            if (colour == ColourOutput::kKeepProfile && grey) targets.push_back("BMP");
            for (const EntryOutcome& outcome : ConvertThroughBatch(image, dir, targets, colour)) {
                SCOPED_TRACE(outcome.output);
                ASSERT_EQ(outcome.result, EntryResult::Converted) << outcome.text;
                KvImage back;
                ASSERT_TRUE(Load(outcome.output, back)) << back.LastError();
                EXPECT_TRUE(back.Metadata().Icc().empty());
                if (grey) {
                    EXPECT_TRUE(back.BitDepth() == 8 && back.IsGreyRamp());
                }
                // Up to 2 levels of difference a sample are accepted, because the reference comes
                // from an lcms2 transform without precalculation and may round differently.
                const kvtest::Difference difference = kvtest::Compare(kvtest::ToRgba(back), expected, 2);
                EXPECT_EQ(difference.pixels, 0u) << kvtest::Describe(difference);
            }
        }
    }
}

// An sRGB profile, or none, leaves the pixels as they are.
TEST(Colour, SrgbProfileChangesNothing)
{
    KvImage image;
    MakePicture(image, false, SrgbProfile());
    // An sRGB profile is not treated as a special case here: a target that cannot hold it, or
    // kSrgb, still asks for the conversion. That conversion then drops the profile and leaves the
    // pixels alone.
    EXPECT_TRUE(NeedsSrgb(image, FORMAT_GIF, ColourOutput::kKeepProfile));
    EXPECT_FALSE(NeedsSrgb(image, FORMAT_PNG, ColourOutput::kKeepProfile));
    EXPECT_TRUE(NeedsSrgb(image, FORMAT_PNG, ColourOutput::kSrgb));
    KvImage converted(image);
    ASSERT_TRUE(ConvertToSrgb(converted));
    EXPECT_TRUE(converted.Metadata().Icc().empty());
    EXPECT_FALSE(image.Metadata().Icc().empty());  // the source's record is untouched
    EXPECT_EQ(kvtest::PictureDifference(converted, image).find("pixel"), std::string::npos);

    KvImage plain;
    MakePicture(plain, false, {});
    // Without a profile there is nothing to convert from, so the answer is no even when sRGB is
    // asked for and the target holds no profile.
    EXPECT_FALSE(NeedsSrgb(plain, FORMAT_GIF, ColourOutput::kSrgb));
}

// A palette picture has its palette converted, and its alpha kept.
TEST(Colour, PaletteEntriesAreConverted)
{
    const std::vector<uint8_t> profile = WideRgbProfile();
    KvImage image(4, 2, 8, FORMAT_PNG);
    // The samples stay in range for the eight entries; the last one, i = 7, is 210, 60, 35.
    for (uint32_t i = 0; i < 8; ++i) image.SetPaletteEntry(i, uint8_t(i * 30), uint8_t(200 - i * 20), uint8_t(i * 5), 0);
    // Index i goes to column i % 4 and row i / 4, so index 5 lands at column 1, row 1. Each of the
    // eight entries is used by exactly one pixel, so comparing the pixels checks all eight.
    for (uint32_t i = 0; i < 8; ++i) image.PutIndex(int32_t(i % 4), int32_t(i / 4), uint8_t(i));
    ASSERT_TRUE(image.SetMetadataBlob(KvMetadata::kIcc, profile.data(), profile.size()));
    const kvtest::Rgba expected = ExpectedSrgb(image, profile, false);
    KvImage converted(image);
    ASSERT_TRUE(ConvertToSrgb(converted));
    // The conversion must change the palette in place and not turn the picture into a true-colour
    // one, which the pixel comparison alone would not notice.
    ASSERT_TRUE(converted.HasPalette());
    const kvtest::Difference difference = kvtest::Compare(kvtest::ToRgba(converted), expected, 2);
    EXPECT_EQ(difference.pixels, 0u) << kvtest::Describe(difference);
}

// An 8-bit CMYK TIFF page with its CMYK profile, written by libtiff, stripped or tiled: the inks
// go through the profile, not the library's plain formula.
TEST(Colour, CmykTiffWithProfileGoesThroughIt)
{
    const std::vector<uint8_t> profile = kvtest::DimmedRedCmykProfile();
    ASSERT_FALSE(profile.empty());
    // Ink amounts in the order cyan, magenta, yellow, black, where 255 is full ink. The first
    // patch is full magenta and yellow, a pure red under the plain formula.
    const uint8_t patches[3][4] = {{0, 255, 255, 0}, {0, 128, 192, 128}, {215, 55, 35, 5}};
    constexpr uint32_t kSide = 32;
    cmsHPROFILE source = cmsOpenProfileFromMem(profile.data(), static_cast<cmsUInt32Number>(profile.size()));
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    // The pixels are compared exactly further down, without the tolerance of 2 used elsewhere, so
    // the intent and flags chosen here matter to the result.
    cmsHTRANSFORM transform = cmsCreateTransform(source, TYPE_CMYK_8, srgb, TYPE_RGB_8, INTENT_PERCEPTUAL, 0);
    ASSERT_NE(transform, nullptr);
    TempDir dir;
    for (const bool tiled : {false, true}) {
        SCOPED_TRACE(tiled ? "tiled" : "stripped");
        const std::string path = dir.File(tiled ? "tiled.tif" : "stripped.tif");
        TIFF* tif = TIFFOpen(path.c_str(), "w");
        ASSERT_NE(tif, nullptr);
        // The fields that describe the layout have to be set before the first strip or tile is
        // written; libtiff refuses to change them once writing has begun.
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kSide);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, kSide);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 4);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_SEPARATED);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
        TIFFSetField(tif, TIFFTAG_ICCPROFILE, static_cast<uint32_t>(profile.size()), profile.data());
        // Rows of patches: a patch a third of the row each.
        std::vector<uint8_t> row(kSide * 4);
        // Columns 0 to 10 get the first patch, 11 to 21 the second and 22 to 31 the third. At this
        // width x / 11 is at most 2; the min would keep a wider row inside the table.
        for (uint32_t x = 0; x < kSide; ++x) std::copy(patches[std::min(x / 11, 2u)], patches[std::min(x / 11, 2u)] + 4, &row[4 * x]);
        if (tiled) {
            // TIFF requires tile sides to be multiples of 16, so the 32 by 32 page becomes four
            // tiles.
            TIFFSetField(tif, TIFFTAG_TILEWIDTH, 16);
            TIFFSetField(tif, TIFFTAG_TILELENGTH, 16);
            std::vector<uint8_t> tile(16 * 16 * 4);
            for (uint32_t tx = 0; tx < kSide; tx += 16) {
                // A tile row is 16 pixels of 4 bytes, hence the step of 64. All rows of the page
                // are alike, so the tile built for one tx is written unchanged at both values of
                // ty.
                for (uint32_t y = 0; y < 16; ++y) std::copy(&row[4 * tx], &row[4 * (tx + 16)], &tile[y * 64]);
                for (uint32_t ty = 0; ty < kSide; ty += 16) ASSERT_GE(TIFFWriteTile(tif, tile.data(), tx, ty, 0, 0), 0);
            }
        } else {
            // Strips of 8 rows split the page into four, so reading it has to cross strip borders.
            TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 8);
            for (uint32_t y = 0; y < kSide; ++y) ASSERT_EQ(TIFFWriteScanline(tif, row.data(), y, 0), 1);
        }
        // Closing writes the directory that describes the page, so it has to come before the file
        // is loaded.
        TIFFClose(tif);

        KvImage image;
        ASSERT_TRUE(Load(path, image)) << image.LastError();
        EXPECT_TRUE(image.Metadata().Icc() == profile);
        for (uint32_t i = 0; i < 3; ++i) {
            uint8_t expected[3];
            cmsDoTransform(transform, patches[i], expected, 1);
            // The sampled columns are 3, 14 and 25, one inside each patch. Rows 0, 17 and 31 reach
            // the first, third and last strip, or both rows of tiles.
            for (const uint32_t y : {0u, 17u, 31u}) {
                const RGBQUAD pixel = image.ColorAt(static_cast<int32_t>(11 * i + 3), static_cast<int32_t>(y));
                EXPECT_EQ(pixel.rgbRed, expected[0]) << i;
                EXPECT_EQ(pixel.rgbGreen, expected[1]) << i;
                EXPECT_EQ(pixel.rgbBlue, expected[2]) << i;
            }
        }
        EXPECT_LT(image.ColorAt(3, 3).rgbRed, 215);  // the formula's red would be 255
    }
    cmsDeleteTransform(transform);
    cmsCloseProfile(srgb);
    cmsCloseProfile(source);
}

// Corpus photos with profiles: the profile identical in every target that holds one, the
// pixels within 2 of the sRGB reference in targets that cannot, and with --colour srgb.
TEST(Colour, CorpusPhotosKeepTheirColours)
{
    const std::string corpus = kvtest::CorpusDir();
    if (corpus.empty()) GTEST_SKIP() << "corpus absent";
    size_t checked = 0;
    for (const std::string& name : kvtest::CorpusFiles("photo")) {
        const std::string path = corpus + "/photo/" + name;
        kvtest::Rgba reference;
        // A photo takes part only if a reference picture lies beside it. This also passes over the
        // reference files themselves, unless they have a reference of their own.
        if (!kvtest::ReadPngRgba(path + ".srgb.png", reference)) continue;
        SCOPED_TRACE(name);
        KvImage source;
        ASSERT_TRUE(Load(path, source)) << source.LastError();
        const std::vector<uint8_t> profile = source.Metadata().Icc();
        ASSERT_FALSE(profile.empty());
        TempDir dir;
        const std::string copy = dir.File(name);
        // The batch puts its outputs beside the source, so it works on a copy in the temporary
        // directory and the corpus is not written to.
        ASSERT_TRUE(kvtest::WriteFile(copy, kvtest::ReadFile(path)));
        for (const ColourOutput colour : {ColourOutput::kKeepProfile, ColourOutput::kSrgb}) {
            EntryOptions options;
            options.colour = colour;
            // For kSrgb, PNG alone is enough: it can hold a profile, so a missing one there is the
            // work of the option and not a limit of the format.
            const std::vector<std::string> targets = colour == ColourOutput::kSrgb
                                                         ? std::vector<std::string>{"PNG"}
                                                         : std::vector<std::string>{"JPG", "PNG", "TIF", "JP2", "BMP", "PNM", "TGA"};
            for (const EntryOutcome& outcome : ConvertEntry(copy, targets, options)) {
                SCOPED_TRACE(outcome.output);
                ASSERT_EQ(outcome.result, EntryResult::Converted) << outcome.text;
                KvImage back;
                ASSERT_TRUE(Load(outcome.output, back)) << back.LastError();
                const uint32_t format = back.Format();
                const bool greyProfile = IccSpaceOf(profile) == IccSpace::kGrey;
                // Decided from the format read back from the output, not from the target's name.
                // BMP counts as holding a profile only if that profile is not grey.
                const bool holds = colour == ColourOutput::kKeepProfile &&
                                   (format == FORMAT_JPG || format == FORMAT_PNG || format == FORMAT_TIF ||
                                    format == FORMAT_JP2 || (format == FORMAT_BMP && !greyProfile));
                if (holds) {
                    EXPECT_TRUE(back.Metadata().Icc() == profile);
                    // The pixels are not compared with the sRGB reference here, because they are
                    // still in the colours of the profile that travels with them.
                    continue;
                }
                EXPECT_TRUE(back.Metadata().Icc().empty());
                const kvtest::Difference difference = kvtest::Compare(kvtest::ToRgba(back), reference, 2);
                EXPECT_EQ(difference.pixels, 0u) << kvtest::Describe(difference);
            }
        }
        ++checked;
    }
    // If no photo had a reference, the loop would pass over them all and the test would succeed
    // without checking anything.
    EXPECT_GT(checked, 0u);
}

}  // namespace
