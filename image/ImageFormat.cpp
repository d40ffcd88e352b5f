// Format ids from file-name extensions, and the option-word slot of each id.
#include "image/ImageFormat.h"

namespace {

// Maps a file extension to a format id by its first three letters, and a format id to a small
// array index. The two lookups are independent, and both give 0 for input they do not know.
struct ExtensionKey {
    const char* key;
    uint32_t format;
};

// Searched in this order; the first key equal to the text's first three letters wins.
constexpr ExtensionKey kExtensions[] = {
    {"bmp", FORMAT_BMP}, {"jpg", FORMAT_JPG}, {"jpe", FORMAT_JPG}, {"jfi", FORMAT_JPG},
    {"gif", FORMAT_GIF}, {"png", FORMAT_PNG}, {"ico", FORMAT_ICO}, {"cur", FORMAT_ICO},
    {"tif", FORMAT_TIF}, {"tga", FORMAT_TGA}, {"pcx", FORMAT_PCX}, {"wbm", FORMAT_WBMP},
    {"wmf", FORMAT_WMF}, {"emf", FORMAT_WMF}, {"jp2", FORMAT_JP2}, {"j2k", FORMAT_JP2},
    {"jpc", FORMAT_JPC}, {"j2c", FORMAT_JPC}, {"pgx", FORMAT_PGX}, {"ras", FORMAT_RAS},
    {"pnm", FORMAT_PNM}, {"pgm", FORMAT_PNM}, {"ppm", FORMAT_PNM}, {"mng", FORMAT_MNG},
    {"jng", FORMAT_MNG}, {"ska", FORMAT_SKA}, {"nef", FORMAT_RAW}, {"crw", FORMAT_RAW},
    {"cr2", FORMAT_RAW}, {"dng", FORMAT_RAW}, {"arw", FORMAT_RAW}, {"erf", FORMAT_RAW},
    {"3fr", FORMAT_RAW}, {"dcr", FORMAT_RAW}, {"raw", FORMAT_RAW}, {"x3f", FORMAT_RAW},
    {"mef", FORMAT_RAW}, {"raf", FORMAT_RAW}, {"mrw", FORMAT_RAW}, {"pef", FORMAT_RAW},
    {"sr2", FORMAT_RAW}, {"orf", FORMAT_RAW}, {"jbg", FORMAT_JBG}, {"jbi", FORMAT_JBG},
};

// Matched whole, before the three-letter keys, so that no text the keys read changes meaning.
constexpr ExtensionKey kWholeExtensions[] = {
    {"heic", FORMAT_HEIC}, {"heif", FORMAT_HEIC}, {"avif", FORMAT_AVIF},
    {"avifs", FORMAT_AVIF}, {"webp", FORMAT_WEBP}, {"jxl", FORMAT_JXL},
};

char LowerAscii(char c)
{
    // Plain range arithmetic keeps the result independent of the C locale.
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool MatchesKey(std::string_view text, const char* key)
{
    // The caller must pass at least three characters, because text[i] is not bounds-checked.
    for (int i = 0; i < 3; ++i)
        if (LowerAscii(text[i]) != key[i]) return false;
    return true;
}

}  // namespace

uint32_t FormatFromExtension(std::string_view text)
{
    if (text.size() < 3) return FORMAT_UNKNOWN;
    // The drop-down's item text is the name followed by one blank.
    const std::string_view whole = text.back() == ' ' ? text.substr(0, text.size() - 1) : text;
    for (const ExtensionKey& entry : kWholeExtensions) {
        const std::string_view key(entry.key);
        if (whole.size() != key.size()) continue;
        bool equal = true;
        for (size_t i = 0; i < key.size() && equal; ++i) equal = LowerAscii(whole[i]) == key[i];
        if (equal) return entry.format;
    }
    for (const ExtensionKey& entry : kExtensions)
        if (MatchesKey(text, entry.key)) return entry.format;
    return FORMAT_UNKNOWN;
}

uint32_t FormatIndex(uint32_t format)
{
    if (format <= 15) return format;
    if (format >= 17 && format <= 23) return format - 1;
    return 0;
}
