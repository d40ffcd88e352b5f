/*
 * Builds ICC profiles in memory with LittleCMS and returns their serialised bytes. The CMYK
 * profile is a lookup table that DimmedRedSampler fills point by point through an sRGB to Lab
 * transform; the RGB ones come from primaries and a single gamma curve. Both paths save twice,
 * first to learn the size and then into a buffer of that size, and give an empty vector when
 * saving fails.
 */
#include "support/ColourProfiles.h"

#include <lcms2.h>

namespace kvtest {

// A printing profile whose colours are not the plain formula's: the formula's red is dimmed
// to 70 %. Built as a CMYK to Lab table, as press profiles are.
namespace {

int DimmedRedSampler(const cmsUInt16Number in[], cmsUInt16Number out[], void* transform)
{
    cmsUInt16Number rgb[3];
    // Full ink is 65535 and leaves no light. The arithmetic must stay unsigned: the largest
    // product, 65535 * 65535 = 4294836225, fits 32 unsigned bits but not a signed int.
    for (int c = 0; c < 3; ++c) rgb[c] = static_cast<cmsUInt16Number>((65535u - in[c]) * (65535u - in[3]) / 65535u);
    rgb[0] = static_cast<cmsUInt16Number>(rgb[0] * 7 / 10);
    cmsDoTransform(transform, rgb, out, 1);
    return TRUE;
}

}  // namespace

std::vector<uint8_t> DimmedRedCmykProfile()
{
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    cmsHPROFILE lab = cmsCreateLab4Profile(nullptr);
    cmsHTRANSFORM toLab = cmsCreateTransform(srgb, TYPE_RGB_16, lab, TYPE_Lab_16, INTENT_PERCEPTUAL, cmsFLAGS_NOOPTIMIZE);
    cmsHPROFILE profile = cmsCreateProfilePlaceholder(nullptr);
    cmsSetProfileVersion(profile, 2.1);
    cmsSetDeviceClass(profile, cmsSigOutputClass);
    cmsSetColorSpace(profile, cmsSigCmykData);
    cmsSetPCS(profile, cmsSigLabData);
    cmsPipeline* pipeline = cmsPipelineAlloc(nullptr, 4, 3);
    cmsStage* table = cmsStageAllocCLut16bit(nullptr, 9, 4, 3, nullptr);
    // The transform reaches the sampler as its void pointer, so it must stay open until sampling
    // ends. Nine points for each of four inks make 6561 nodes.
    cmsStageSampleCLut16bit(table, DimmedRedSampler, toLab, 0);
    // The pipeline owns the table from here, so freeing the pipeline frees both.
    cmsPipelineInsertStage(pipeline, cmsAT_BEGIN, table);
    cmsWriteTag(profile, cmsSigAToB0Tag, pipeline);
    cmsWriteTag(profile, cmsSigMediaWhitePointTag, cmsD50_XYZ());
    std::vector<uint8_t> bytes;
    cmsUInt32Number size = 0;
    if (cmsSaveProfileToMem(profile, nullptr, &size)) {
        bytes.resize(size);
        if (!cmsSaveProfileToMem(profile, bytes.data(), &size)) bytes.clear();
    }
    cmsPipelineFree(pipeline);
    cmsCloseProfile(profile);
    cmsDeleteTransform(toLab);
    cmsCloseProfile(lab);
    cmsCloseProfile(srgb);
    return bytes;
}

std::vector<uint8_t> WideGamutRgbProfile() { return RgbProfile({0.64, 0.33, 0.21, 0.71, 0.15, 0.06}); }

std::vector<uint8_t> RgbProfile(const double (&xy)[6], const char* description)
{
    const cmsCIExyY white = {0.3127, 0.3290, 1.0};
    const cmsCIExyYTRIPLE primaries = {{xy[0], xy[1], 1.0}, {xy[2], xy[3], 1.0}, {xy[4], xy[5], 1.0}};
    cmsToneCurve* curve = cmsBuildGamma(nullptr, 2.2);
    cmsToneCurve* curves[3] = {curve, curve, curve};
    cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
    // The profile holds its own copies, and the three entries are one pointer, so it is freed
    // once.
    cmsFreeToneCurve(curve);
    if (profile && description) {
        cmsMLU* text = cmsMLUalloc(nullptr, 1);
        cmsMLUsetASCII(text, "en", "US", description);
        cmsWriteTag(profile, cmsSigProfileDescriptionTag, text);
        cmsMLUfree(text);
    }
    std::vector<uint8_t> bytes;
    cmsUInt32Number size = 0;
    if (profile && cmsSaveProfileToMem(profile, nullptr, &size)) {
        bytes.resize(size);
        if (!cmsSaveProfileToMem(profile, bytes.data(), &size)) bytes.clear();
    }
    if (profile) cmsCloseProfile(profile);
    return bytes;
}

}  // namespace kvtest
