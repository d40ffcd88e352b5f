/*
 * Builds a LittleCMS transform from CMYK inks to sRGB in a context of its own and runs it over
 * rows of pixels. Open has to succeed before Convert, which uses the transform without checking
 * it.
 */
#include "codecs/library/CmykProfile.h"

#include <lcms2.h>

#include <new>

namespace {

void IgnoreMessage(cmsContext, cmsUInt32Number, const char*) {}

}  // namespace

// The context owns whatever the library allocates for the profiles and the transform.
struct CmykToSrgb::Library {
    cmsContext context = nullptr;
    ~Library()
    {
        if (context) cmsDeleteContext(context);
    }
};

CmykToSrgb::CmykToSrgb() = default;

CmykToSrgb::~CmykToSrgb()
{
    // Runs before the library member is destroyed, so the transform goes while its context still
    // exists.
    if (transform) cmsDeleteTransform(transform);
}

bool CmykToSrgb::Open(std::span<const uint8_t> profile, bool inverted, bool sixteenBit)
{
    // An object opens once; a second call fails and leaves the first transform in place.
    if (transform || profile.empty()) return false;
    std::unique_ptr<Library> opened(new (std::nothrow) Library);
    if (!opened) return false;
    opened->context = cmsCreateContext(nullptr, nullptr);
    if (!opened->context) return false;
    cmsSetLogErrorHandlerTHR(opened->context, IgnoreMessage);
    cmsHPROFILE source =
        cmsOpenProfileFromMemTHR(opened->context, profile.data(), static_cast<cmsUInt32Number>(profile.size()));
    if (!source) return false;
    cmsHPROFILE target = nullptr;
    if (cmsGetColorSpace(source) == cmsSigCmykData) target = cmsCreate_sRGBProfileTHR(opened->context);
    if (target) {
        const cmsUInt32Number inks = sixteenBit ? (inverted ? TYPE_CMYK_16_REV : TYPE_CMYK_16)
                                                : (inverted ? TYPE_CMYK_8_REV : TYPE_CMYK_8);
        transform = cmsCreateTransformTHR(opened->context, source, inks, target, TYPE_BGR_8, INTENT_PERCEPTUAL, 0);
        // The finished transform no longer needs the profiles, so both are closed whether or not
        // it was created.
        cmsCloseProfile(target);
    }
    cmsCloseProfile(source);
    if (!transform) return false;
    // Ownership passes only on success; on earlier returns, opened deletes the context.
    library = std::move(opened);
    return true;
}

void CmykToSrgb::Convert(const void* inks, uint8_t* bgr, uint32_t width) const
{
    cmsDoTransform(transform, inks, bgr, width);
}
