// Text for the metafile player: fonts resolved through fontconfig (the common Windows families
// find their metric-compatible substitutes there, and text a font cannot show picks a font
// that can, CJK included), code-page text decoded with iconv, glyphs placed one by one so the
// records' advance arrays hold.
//
// Each player opens its own font files with its own FreeType library. Cairo's faces made from
// fontconfig patterns live in one process-wide map that closes idle faces behind the backs of
// other threads, which crashed pictures rendered side by side; faces we open ourselves are
// never closed by that map, and no face is shared between two pictures.
#include <cairo-ft.h>
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "codecs/metafile/Canvas.h"
#include "image/Limits.h"

namespace metafile {

namespace {

// FontCache keeps faces in its map through this owner. cairo_font_face_destroy drops one
// reference, so a face that Cairo still uses elsewhere outlives the owner.
struct FaceDeleter {
    void operator()(cairo_font_face_t* face) const { cairo_font_face_destroy(face); }
};
using FaceOwner = std::unique_ptr<cairo_font_face_t, FaceDeleter>;
struct PatternDeleter {
    void operator()(FcPattern* pattern) const { FcPatternDestroy(pattern); }
};
using PatternOwner = std::unique_ptr<FcPattern, PatternDeleter>;
struct CharSetDeleter {
    void operator()(FcCharSet* set) const { FcCharSetDestroy(set); }
};
using CharSetOwner = std::unique_ptr<FcCharSet, CharSetDeleter>;

// Holds one iconv descriptor for one source code page. Copying is deleted because two owners would
// close the same handle twice.
class IconvOwner {
public:
    // The target names its byte order, so iconv writes four bytes per character with no byte order
    // mark in front, which DecodeCodePage relies on when it reads the first four bytes.
    explicit IconvOwner(const char* from) : handle(iconv_open("UTF-32LE", from)) {}
    ~IconvOwner()
    {
        // A failed iconv_open returns -1 cast to the handle type, not null, and that value must
        // not reach iconv_close.
        if (Valid()) iconv_close(handle);
    }
    IconvOwner(const IconvOwner&) = delete;
    IconvOwner& operator=(const IconvOwner&) = delete;
    bool Valid() const { return handle != reinterpret_cast<iconv_t>(-1); }
    iconv_t Get() const { return handle; }

private:
    iconv_t handle;
};

// False for control codes, the space and the no-break space. One test serves three places that
// must agree: which characters count as missing from a font, which are asked of fontconfig, and
// which get a glyph in DrawText.
bool Visible(char32_t c) { return c > 0x20 && c != 0xA0 && !(c >= 0x7F && c < 0xA0); }

// The symbol font's code points that have a Unicode counterpart in common fonts.
char32_t SymbolToUnicode(uint8_t code)
{
    // Indexed by Latin letter, so the order is that of the symbol font's keys and not of the Greek
    // alphabet: 'C' gives index 2, which is 0x3A7, capital chi.
    static const char32_t kUpper[26] = {0x391, 0x392, 0x3A7, 0x394, 0x395, 0x3A6, 0x393, 0x397, 0x399,
                                        0x3D1, 0x39A, 0x39B, 0x39C, 0x39D, 0x39F, 0x3A0, 0x398, 0x3A1,
                                        0x3A3, 0x3A4, 0x3A5, 0x3C2, 0x3A9, 0x39E, 0x3A8, 0x396};
    static const char32_t kLower[26] = {0x3B1, 0x3B2, 0x3C7, 0x3B4, 0x3B5, 0x3C6, 0x3B3, 0x3B7, 0x3B9,
                                        0x3D5, 0x3BA, 0x3BB, 0x3BC, 0x3BD, 0x3BF, 0x3C0, 0x3B8, 0x3C1,
                                        0x3C3, 0x3C4, 0x3C5, 0x3D6, 0x3C9, 0x3BE, 0x3C8, 0x3B6};
    if (code >= 'A' && code <= 'Z') return kUpper[code - 'A'];
    if (code >= 'a' && code <= 'z') return kLower[code - 'a'];
    static const std::pair<uint8_t, char32_t> kOthers[] = {
        {0x22, 0x2200}, {0x24, 0x2203}, {0x27, 0x220B}, {0x2A, 0x2217}, {0x2D, 0x2212}, {0x40, 0x2245},
        {0x5C, 0x2234}, {0x5E, 0x22A5}, {0x60, 0xF8E5}, {0xA1, 0x3D2}, {0xA2, 0x2032}, {0xA3, 0x2264},
        {0xA4, 0x2044}, {0xA5, 0x221E}, {0xA6, 0x192}, {0xA7, 0x2663}, {0xA8, 0x2666}, {0xA9, 0x2665},
        {0xAA, 0x2660}, {0xAB, 0x2194}, {0xAC, 0x2190}, {0xAD, 0x2191}, {0xAE, 0x2192}, {0xAF, 0x2193},
        {0xB0, 0xB0},   {0xB1, 0xB1},   {0xB2, 0x2033}, {0xB3, 0x2265}, {0xB4, 0xD7},   {0xB5, 0x221D},
        {0xB6, 0x2202}, {0xB7, 0x2022}, {0xB8, 0xF7},   {0xB9, 0x2260}, {0xBA, 0x2261}, {0xBB, 0x2248},
        {0xBC, 0x2026}, {0xC0, 0x2135}, {0xC1, 0x2111}, {0xC2, 0x211C}, {0xC3, 0x2118}, {0xC4, 0x2297},
        {0xC5, 0x2295}, {0xC6, 0x2205}, {0xC7, 0x2229}, {0xC8, 0x222A}, {0xC9, 0x2283}, {0xCA, 0x2287},
        {0xCB, 0x2284}, {0xCC, 0x2282}, {0xCD, 0x2286}, {0xCE, 0x2208}, {0xCF, 0x2209}, {0xD0, 0x2220},
        {0xD1, 0x2207}, {0xD2, 0xAE},   {0xD3, 0xA9},   {0xD4, 0x2122}, {0xD5, 0x220F}, {0xD6, 0x221A},
        {0xD7, 0x22C5}, {0xD8, 0xAC},   {0xD9, 0x2227}, {0xDA, 0x2228}, {0xDB, 0x21D4}, {0xDC, 0x21D0},
        {0xDD, 0x21D1}, {0xDE, 0x21D2}, {0xDF, 0x21D3}, {0xE0, 0x25CA}, {0xE1, 0x2329}, {0xE5, 0x2211},
        {0xF1, 0x232A}, {0xF2, 0x222B},
    };
    for (const auto& [symbol, unicode] : kOthers)
        if (symbol == code) return unicode;
    // Codes in none of the tables, such as the digits, stand for themselves.
    return code;
}

// Maps a font's charset byte to an iconv name. Charset 2 does not get here from DecodeCodePage,
// which handles it first; values without a case, 0 among them, are read as CP1252.
const char* CodePageOf(uint8_t charset)
{
    switch (charset) {
    case 77: return "MACINTOSH";
    case 128: return "CP932";
    case 129: return "CP949";
    case 130: return "JOHAB";
    case 134: return "GBK";
    case 136: return "BIG5";
    case 161: return "CP1253";
    case 162: return "CP1254";
    case 163: return "CP1258";
    case 177: return "CP1255";
    case 178: return "CP1256";
    case 186: return "CP1257";
    case 204: return "CP1251";
    case 222: return "CP874";
    case 238: return "CP1250";
    case 255: return "CP437";
    default: return "CP1252";
    }
}

}  // namespace

// Returns the code points and fills bytesPerChar in step with them, one entry for each. The
// entries add up to bytes.size(), even for undecodable input, so values given per byte can be
// matched to characters.
std::vector<char32_t> DecodeCodePage(std::span<const uint8_t> bytes, uint8_t charset, std::vector<uint8_t>& bytesPerChar)
{
    std::vector<char32_t> text;
    bytesPerChar.clear();
    if (charset == 2) {
        for (uint8_t byte : bytes) {
            text.push_back(SymbolToUnicode(byte));
            bytesPerChar.push_back(1);
        }
        return text;
    }
    // If iconv does not know the code page, the converter is invalid and each byte becomes one
    // 0xFFFD, which keeps the text's length and its byte counts usable.
    IconvOwner converter(CodePageOf(charset));
    size_t at = 0;
    while (at < bytes.size()) {
        char32_t decoded = 0xFFFD;
        uint8_t used = 1;
        if (converter.Valid()) {
            // One character at a time: one byte, or two for a lead byte of a double-byte set.
            for (size_t length = 1; length <= 2 && at + length <= bytes.size(); ++length) {
                char* in = const_cast<char*>(reinterpret_cast<const char*>(bytes.data() + at));
                size_t inLeft = length;
                char out[8];
                char* outAt = out;
                size_t outLeft = sizeof out;
                // Puts the converter back in its initial state, so that nothing from an earlier
                // character or from the one-byte attempt leaks into this one.
                iconv(converter.Get(), nullptr, nullptr, nullptr, nullptr);
                const size_t result = iconv(converter.Get(), &in, &inLeft, &outAt, &outLeft);
                if (result != static_cast<size_t>(-1) && outAt - out >= 4) {
                    // The bytes are joined by hand as little-endian, whatever the host's order.
                    // Going through uint8_t keeps a signed char from spreading its sign bit over
                    // the higher bytes.
                    decoded = static_cast<char32_t>(static_cast<uint8_t>(out[0]) | static_cast<uint8_t>(out[1]) << 8 |
                                                    static_cast<uint8_t>(out[2]) << 16 | static_cast<uint8_t>(out[3]) << 24);
                    used = static_cast<uint8_t>(length);
                    break;
                }
                // With CP932 bytes 82 A0, length 1 fails with EINVAL and length 2 decodes to
                // U+3042 with two bytes used. A lead byte at the very end has no second byte to
                // try, so it stays 0xFFFD with one byte used.
                if (errno != EINVAL) break;  // not an incomplete sequence: the byte is invalid
            }
        }
        text.push_back(decoded);
        bytesPerChar.push_back(used);
        // At least 1, so the loop always ends. After a bad byte, decoding starts afresh at the
        // next one.
        at += used;
    }
    return text;
}

// Reads little-endian UTF-16 from bytes of any alignment. unitsPerChar runs in step with the
// result, with 2 for a surrogate pair and 1 otherwise, and adds up to the number of whole units.
std::vector<char32_t> DecodeUtf16(std::span<const uint8_t> bytes, std::vector<uint8_t>& unitsPerChar)
{
    std::vector<char32_t> text;
    unitsPerChar.clear();
    // An odd last byte is dropped by the division.
    const size_t units = bytes.size() / 2;
    for (size_t i = 0; i < units; ++i) {
        const char32_t unit = static_cast<char32_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
        if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < units) {
            const char32_t low = static_cast<char32_t>(bytes[2 * i + 2] | bytes[2 * i + 3] << 8);
            if (low >= 0xDC00 && low < 0xE000) {
                // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
                // 0x1F600.
                text.push_back(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                unitsPerChar.push_back(2);
                ++i;
                continue;
            }
        }
        // A surrogate without its partner becomes 0xFFFD and uses up just itself, so the unit
        // after a lone high half is still decoded in its own right.
        text.push_back(unit >= 0xD800 && unit < 0xE000 ? 0xFFFD : unit);
        unitsPerChar.push_back(1);
    }
    return text;
}

namespace {

// One player's FreeType library. Its faces are opened on the player's thread, but Cairo may
// keep a face in its font caches after the player is done and close it on whichever thread
// drops it last; FreeType needs opening and closing faces of one library never to overlap, so
// both take the lock, and every open face keeps the library alive.
class FaceLibrary : public std::enable_shared_from_this<FaceLibrary> {
public:
    static std::shared_ptr<FaceLibrary> Make()
    {
        FT_Library library = nullptr;
        if (FT_Init_FreeType(&library) != 0) return nullptr;
        // The library must be owned by a shared_ptr from the start, because Open calls
        // shared_from_this. make_shared could not reach the private constructor.
        return std::shared_ptr<FaceLibrary>(new FaceLibrary(library));
    }
    // Runs once the last reference is gone. Each open face holds one, so no face is left open
    // here.
    ~FaceLibrary() { FT_Done_FreeType(library); }
    FaceLibrary(const FaceLibrary&) = delete;
    FaceLibrary& operator=(const FaceLibrary&) = delete;

    // A Cairo face for the font file (face index as fontconfig gives it), which owns the
    // FreeType face until Cairo destroys it; nullptr when the file does not open.
    FaceOwner Open(const char* file, int index)
    {
        FT_Face face = nullptr;
        {
            // The lock covers only the opening of the file. The failure paths below call Close,
            // which takes the same non-recursive mutex and would deadlock if it were still held.
            std::lock_guard<std::mutex> hold(lock);
            if (FT_New_Face(library, file, index, &face) != 0) return nullptr;
        }
        auto open = std::make_unique<OpenFace>(OpenFace{shared_from_this(), face});
        FaceOwner cairoFace(cairo_ft_font_face_create_for_ft_face(face, 0));
        if (cairo_font_face_status(cairoFace.get()) != CAIRO_STATUS_SUCCESS) {
            // Cairo has not taken over the FreeType face at this point, so it is closed by hand.
            Close(open.release());
            return nullptr;
        }
        // Cairo tells user data apart by the address of the key, so its contents do not matter but
        // it has to be static.
        static const cairo_user_data_key_t kOwner{};
        // Ties the FreeType face's life to the Cairo face: Cairo calls Close with this pointer
        // when the last reference to its face goes.
        if (cairo_font_face_set_user_data(cairoFace.get(), &kOwner, open.get(), Close) != CAIRO_STATUS_SUCCESS) {
            // The Cairo face goes first because it still refers to the FreeType face that Close is
            // about to free.
            cairoFace.reset();
            Close(open.release());
            return nullptr;
        }
        // Close now owns the object through Cairo. Keeping the unique_ptr armed would free it a
        // second time.
        open.release();
        return cairoFace;
    }

private:
    struct OpenFace {
        std::shared_ptr<FaceLibrary> library;
        FT_Face face;
    };

    explicit FaceLibrary(FT_Library library) : library(library) {}

    static void Close(void* data)
    {
        // Declared before the lock guard so that it is destroyed after it. Deleting the OpenFace
        // may drop the last reference to the library and destroy the mutex, which must be unlocked
        // by then.
        std::unique_ptr<OpenFace> open(static_cast<OpenFace*>(data));
        std::lock_guard<std::mutex> hold(open->library->lock);
        FT_Done_Face(open->face);
    }

    std::mutex lock;
    FT_Library library;
};

}  // namespace

// Looks up faces by a text key and keeps them for the life of the cache. Beside each face it
// records which characters the font covers, so that Face can decide whether a text needs another
// font.
class FontCache {
public:
    // The returned pointer is borrowed from the cache, so the caller must not destroy it. It is
    // null only when the named font itself cannot be had.
    cairo_font_face_t* Face(const Font& font, std::span<const char32_t> text)
    {
        // For example "Arial|700|i". Height, escapement and underline are left out because
        // DrawText applies them itself, so one face serves all sizes and angles.
        const std::string base = font.face + '|' + std::to_string(font.weight) + (font.italic ? "|i" : "|r");
        cairo_font_face_t* face = Find(base, font, {});
        if (!face) return nullptr;
        // Characters the named font lacks make fontconfig pick a font that has them all.
        std::vector<char32_t> missing;
        // Filled in by the Find call above under the same key, so this lookup has to come after
        // it.
        const auto covered = coverage.find(base);
        for (char32_t c : text)
            if (Visible(c) && covered != coverage.end() && !FcCharSetHasChar(covered->second.get(), c)) missing.push_back(c);
        if (missing.empty()) return face;
        // The whole text is asked for, not just the missing characters, because the fallback face
        // draws the entire string. Sorting and removing duplicates keeps the request short.
        std::vector<char32_t> all(text.begin(), text.end());
        std::sort(all.begin(), all.end());
        all.erase(std::unique(all.begin(), all.end()), all.end());
        std::string key = base + "|+";
        // Each missing character adds the number of its block of 128 code points, so U+4E2D adds
        // "156,". Texts with the same sequence of blocks reuse one fallback instead of opening a
        // font for each string.
        for (char32_t c : missing) key += std::to_string(c >> 7) + ',';
        cairo_font_face_t* fallback = Find(key, font, all);
        // Without a fallback the named font is still used, so the characters it does have are
        // drawn.
        return fallback ? fallback : face;
    }

private:
    // Returns the face kept under key, or matches one through fontconfig, opens it and keeps it.
    // An empty needed means that no particular characters are asked for. Failures are not kept in
    // faces, so the same key is tried again next time.
    cairo_font_face_t* Find(const std::string& key, const Font& font, std::span<const char32_t> needed)
    {
        const auto known = faces.find(key);
        if (known != faces.end()) return known->second.get();
        if (faces.size() > limits::kMetafileFonts) return nullptr;  // a file that asks for endless fonts gets no more
        PatternOwner pattern(FcPatternCreate());
        if (!pattern) return nullptr;
        std::string family = font.face;
        if (family.empty()) family = "Arial";
        FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
        // A weight of 0 means none was given and counts as 400. Fontconfig has its own weight
        // scale, so the value has to be converted: 400 becomes its regular and 700 its bold.
        FcPatternAddInteger(pattern.get(), FC_WEIGHT, FcWeightFromOpenType(std::clamp(font.weight ? font.weight : 400, 1, 1000)));
        FcPatternAddInteger(pattern.get(), FC_SLANT, font.italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
        FcPatternAddBool(pattern.get(), FC_SCALABLE, FcTrue);
        if (!needed.empty()) {
            CharSetOwner set(FcCharSetCreate());
            for (char32_t c : needed)
                if (Visible(c)) FcCharSetAddChar(set.get(), c);
            FcPatternAddCharSet(pattern.get(), FC_CHARSET, set.get());
        }
        // Both substitutions must run before FcFontMatch. The first applies the configured
        // aliases, which is where a family that is not installed gets its replacement; the second
        // fills in the properties left unset.
        FcConfigSubstitute(nullptr, pattern.get(), FcMatchPattern);
        FcDefaultSubstitute(pattern.get());
        FcResult result = FcResultNoMatch;
        PatternOwner matched(FcFontMatch(nullptr, pattern.get(), &result));
        if (!matched) return nullptr;
        FcCharSet* charset = nullptr;
        // The character set belongs to the matched pattern, which is freed on return, so the cache
        // stores a copy. A font that reports none gets an empty set, which makes each visible
        // character count as missing.
        if (FcPatternGetCharSet(matched.get(), FC_CHARSET, 0, &charset) == FcResultMatch && charset)
            coverage[key] = CharSetOwner(FcCharSetCopy(charset));
        else
            coverage[key] = CharSetOwner(FcCharSetCreate());
        FcChar8* file = nullptr;
        int index = 0;
        if (FcPatternGetString(matched.get(), FC_FILE, 0, &file) != FcResultMatch || !file) return nullptr;
        if (FcPatternGetInteger(matched.get(), FC_INDEX, 0, &index) != FcResultMatch) index = 0;
        // Created on first need, so a picture without text never starts FreeType.
        if (!library) library = FaceLibrary::Make();
        if (!library) return nullptr;
        FaceOwner face = library->Open(reinterpret_cast<const char*>(file), index);
        if (!face) return nullptr;
        // fontconfig asks for a bolder stroke where the family has no bold of its own.
        FcBool embolden = FcFalse;
        if (FcPatternGetBool(matched.get(), FC_EMBOLDEN, 0, &embolden) == FcResultMatch && embolden)
            cairo_ft_font_face_set_synthesize(face.get(), CAIRO_FT_SYNTHESIZE_BOLD);
        // Taken before the move, which leaves face empty.
        cairo_font_face_t* raw = face.get();
        faces[key] = std::move(face);
        return raw;
    }

    std::shared_ptr<FaceLibrary> library;
    std::map<std::string, FaceOwner> faces;
    std::map<std::string, CharSetOwner> coverage;
};

// The shared_ptr picks up its deleter here, where the class is complete, so its holders need no
// definition of it.
std::shared_ptr<FontCache> MakeFontCache() { return std::make_shared<FontCache>(); }

// Handles the rectangle around the text, then leaves the glyphs to DrawText. Bit 2 of flags fills
// the rectangle with the background colour and bit 4 clips the text to it; both are ignored
// without a rectangle.
void Canvas::Text(Point reference, std::span<const char32_t> text, std::span<const double> advances, uint32_t flags,
                  const Rect* rectangle, bool updatePosition)
{
    if (recordingPath || !BeginShape()) return;
    cairo_t* c = cairo.get();
    if (rectangle && (flags & 2)) {
        Brush background{kBrushSolid, state.backgroundColor, 0, nullptr, false};
        const uint32_t rop2 = state.rop2;
        // Set for this fill alone and put back right after, so that the text is drawn with the
        // mode the records chose.
        state.rop2 = 13;
        FillRect(*rectangle, background);
        state.rop2 = rop2;
    }
    // Comes after the fill, because a record with no text may still paint its rectangle.
    if (text.empty()) return;
    // Brackets the clip and the font settings. DrawText returns early in several places and relies
    // on the restore here.
    cairo_save(c);
    if (rectangle && (flags & 4)) {
        const Point corners[] = {{rectangle->left, rectangle->top}, {rectangle->right, rectangle->top},
                                 {rectangle->right, rectangle->bottom}, {rectangle->left, rectangle->bottom}};
        cairo_new_path(c);
        AddPolyline(corners, true, false);
        cairo_clip(c);
    }
    DrawText(reference, text, advances, updatePosition);
    cairo_restore(c);
    // Cairo does not save the current path with the rest of its state, so it is cleared
    // separately.
    cairo_new_path(c);
}

// Works in raster pixels: finds the size and baseline direction, measures the characters along
// that baseline, and only then places them, since centred and right-aligned text needs the total
// length first.
void Canvas::DrawText(Point reference, std::span<const char32_t> text, std::span<const double> advances,
                      bool updatePosition)
{
    cairo_t* c = cairo.get();
    cairo_font_face_t* face = fonts->Face(state.font, text);
    if (!face) return;
    const cairo_matrix_t m = Transform();
    // Raster lengths of one logical unit along x and y. hypot keeps them right under rotation,
    // where m.xx may be 0 while m.yx holds the scale.
    const double xScale = std::hypot(m.xx, m.yx), yScale = std::hypot(m.xy, m.yy);
    // Written as a negated comparison so that NaN is refused too.
    if (!(xScale > 0) || !(yScale > 0) || !std::isfinite(xScale) || !std::isfinite(yScale)) return;

    cairo_set_font_face(c, face);
    cairo_font_options_t* options = cairo_font_options_create();
    // Hinted metrics are rounded to whole pixels, which would ruin the measurements taken at size
    // 1 below.
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    cairo_set_font_options(c, options);
    cairo_font_options_destroy(options);
    cairo_set_font_size(c, 1);
    cairo_font_extents_t unit;
    cairo_font_extents(c, &unit);
    // Cell height as a multiple of the em. With ascent 0.9 and descent 0.2 it is 1.1, so a font
    // height of 22 gives an em of 20, while -22 gives an em of 22.
    const double cell = unit.ascent + unit.descent;
    if (!(cell > 0)) return;
    // Negative heights give the character (em) height, positive ones the cell height.
    double em = state.font.height < 0 ? -state.font.height : state.font.height / cell;
    if (state.font.height == 0) em = 12;
    const double size = em * yScale;
    if (!(size >= 0.5) || size > limits::kMetafileTextPixels) return;

    // The escapement turns the baseline counter-clockwise as if logical y pointed down; the
    // mapping then carries it to the raster, so a y-up window turns it the other way.
    const double angle = state.font.escapement / 10 * 3.14159265358979323846 / 180;
    // The direction is built in logical units and carried through the matrix. With an identity
    // mapping, an escapement of 900 is 90 degrees and gives (0, -1), straight up the raster.
    double dx = m.xx * std::cos(angle) - m.xy * std::sin(angle);
    double dy = m.yx * std::cos(angle) - m.yy * std::sin(angle);
    const double length = std::hypot(dx, dy);
    if (!(length > 0) || !std::isfinite(length)) return;
    dx /= length;
    dy /= length;
    if (m.xx < 0) {  // a mirrored x axis still writes left to right
        dx = -dx;
        dy = -dy;
    }
    // Down is the baseline turned a quarter in raster space: (1, 0) gives (0, 1). Deriving it from
    // the baseline and not from the matrix keeps glyphs from coming out mirrored.
    const double downX = -dy, downY = dx;
    cairo_matrix_t fontMatrix;
    cairo_matrix_init(&fontMatrix, size * dx, size * dy, size * downX, size * downY, 0, 0);
    cairo_set_font_matrix(c, &fontMatrix);
    // The context owns this scaled font, so it is not destroyed here.
    cairo_scaled_font_t* font = cairo_get_scaled_font(c);
    if (cairo_scaled_font_status(font) != CAIRO_STATUS_SUCCESS) return;

    std::vector<cairo_glyph_t> glyphs;
    glyphs.reserve(text.size());
    double along = 0;  // raster pixels along the baseline
    for (size_t i = 0; i < text.size(); ++i) {
        // Room for the longest sequence of four bytes and the terminator, which the zero fill
        // supplies. U+20AC becomes E2 82 AC.
        char utf8[5] = {};
        const char32_t ch = text[i] > 0x10FFFF ? 0xFFFD : text[i];
        if (ch < 0x80) {
            utf8[0] = static_cast<char>(ch);
        } else if (ch < 0x800) {
            utf8[0] = static_cast<char>(0xC0 | (ch >> 6));
            utf8[1] = static_cast<char>(0x80 | (ch & 0x3F));
        } else if (ch < 0x10000) {
            utf8[0] = static_cast<char>(0xE0 | (ch >> 12));
            utf8[1] = static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
            utf8[2] = static_cast<char>(0x80 | (ch & 0x3F));
        } else {
            utf8[0] = static_cast<char>(0xF0 | (ch >> 18));
            utf8[1] = static_cast<char>(0x80 | ((ch >> 12) & 0x3F));
            utf8[2] = static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
            utf8[3] = static_cast<char>(0x80 | (ch & 0x3F));
        }
        double advance = 0;
        // Other characters get no glyph and no width of their own, but an entry in advances still
        // moves the pen for them.
        if (Visible(ch) || ch == 0x20) {
            cairo_glyph_t* found = nullptr;
            int count = 0;
            if (cairo_scaled_font_text_to_glyphs(font, 0, 0, ch == 0 ? " " : utf8, -1, &found, &count, nullptr, nullptr,
                                                 nullptr) == CAIRO_STATUS_SUCCESS &&
                count > 0) {
                cairo_text_extents_t extents;
                cairo_scaled_font_glyph_extents(font, found, 1, &extents);
                advance = std::hypot(extents.x_advance, extents.y_advance);
                // x holds the distance along the baseline for now; the real position is worked out
                // once the start point is known.
                if (Visible(ch)) glyphs.push_back(cairo_glyph_t{found[0].index, along, 0});
            }
            cairo_glyph_free(found);
        }
        // Advances from the record are in logical units and replace the font's own width and the
        // extra spacing. The font's width is already in raster pixels, so only the spacing is
        // scaled.
        if (i < advances.size()) advance = advances[i] * xScale;
        else advance += state.textSpacing * xScale;
        if (!std::isfinite(advance)) advance = 0;
        along += std::clamp(advance, -limits::kMetafileTextAdvance, limits::kMetafileTextAdvance);
    }

    const Point origin = ToRaster(reference);
    double shift = 0;
    // For text 100 pixels long, 2 moves the start back by 100, so it ends at the reference point,
    // and 6 moves it back by 50 to centre it.
    switch (state.textAlign & 6) {
    case 2: shift = -along; break;
    case 6: shift = -along / 2; break;
    default: break;
    }
    double rise = 0;  // raster pixels below the reference point, along the down direction
    // The start point lies on the baseline. 0 puts the reference at the top of the cell, so the
    // baseline drops by the ascent; 8 puts it at the bottom, so the baseline rises by the descent;
    // otherwise the reference is on the baseline.
    switch (state.textAlign & 24) {
    case 0: rise = unit.ascent * size; break;
    case 8: rise = -unit.descent * size; break;
    default: break;
    }
    const double startX = origin.x + shift * dx + rise * downX, startY = origin.y + shift * dy + rise * downY;

    Charge(text.size() * size * size);
    // The box spans the full advance from ascent to descent and turns with the baseline. It has to
    // be painted before the glyphs or it would cover them.
    if (state.backgroundMode == 2) {
        cairo_new_path(c);
        const double top = -unit.ascent * size, bottom = unit.descent * size;
        cairo_move_to(c, startX + top * downX, startY + top * downY);
        cairo_line_to(c, startX + along * dx + top * downX, startY + along * dy + top * downY);
        cairo_line_to(c, startX + along * dx + bottom * downX, startY + along * dy + bottom * downY);
        cairo_line_to(c, startX + bottom * downX, startY + bottom * downY);
        cairo_close_path(c);
        cairo_set_operator(c, CAIRO_OPERATOR_OVER);
        const double r = (Resolve(state.backgroundColor) & 0xFF) / 255.0;
        const double g = ((Resolve(state.backgroundColor) >> 8) & 0xFF) / 255.0;
        const double b = ((Resolve(state.backgroundColor) >> 16) & 0xFF) / 255.0;
        cairo_set_source_rgb(c, r, g, b);
        cairo_fill(c);
    }
    for (cairo_glyph_t& glyph : glyphs) {
        // Read before glyph.x is overwritten, since y needs the same distance.
        const double offset = glyph.x;
        glyph.x = startX + offset * dx;
        glyph.y = startY + offset * dy;
    }
    if (!SetDrawColor(state.textColor)) return;
    cairo_show_glyphs(c, glyphs.data(), static_cast<int>(glyphs.size()));
    const double thickness = std::max(1.0, size / 14);
    for (int line = 0; line < 2; ++line) {
        const bool wanted = line == 0 ? state.font.underline : state.font.strikeOut;
        if (!wanted) continue;
        // Measured from the baseline, positive downwards: at size 50 the underline lies 6 pixels
        // below and the strike-out 14 above.
        const double below = line == 0 ? size * 0.12 : -size * 0.28;
        cairo_new_path(c);
        cairo_move_to(c, startX + below * downX, startY + below * downY);
        cairo_line_to(c, startX + along * dx + below * downX, startY + along * dy + below * downY);
        cairo_set_line_width(c, thickness);
        cairo_set_line_cap(c, CAIRO_LINE_CAP_BUTT);
        cairo_stroke(c);
    }
    cairo_set_operator(c, CAIRO_OPERATOR_OVER);
    // Turns the raster length back into logical units: 120 pixels at a scale of 2 move the
    // position by 60. With a mirrored x axis the text still runs to the right, which is towards
    // smaller logical x, hence the sign.
    if (updatePosition) state.position.x += along / xScale * (m.xx < 0 ? -1 : 1);
}

}  // namespace metafile
