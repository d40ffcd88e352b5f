/*
 * Turns arbitrary bytes into text that can be shown or stored: escaped for a terminal, checked as
 * UTF-8, or encoded as base64. Escaping and checking walk the input with the same sequence
 * decoder, so they agree on which bytes are well-formed. The decoder reports a length, by which
 * the caller advances, or 0, which the escaper answers with a byte escape and the checker with
 * false. Base64 works on the raw bytes and needs no decoding.
 */
#include "cli/ReportText.h"

#include <cstdint>
#include <cstdio>

namespace {

// The length of the well-formed UTF-8 sequence that starts at text[at] and its code point; 0
// when none starts there.
size_t SequenceAt(std::string_view text, size_t at, char32_t& code)
{
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) {
        code = lead;
        return 1;
    }
    size_t length;
    char32_t smallest;
    // C0 and C1 could only start overlong forms, and leads above F4 would pass U+10FFFF, so they
    // fall through to 0.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1F;
        smallest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0F;
        smallest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07;
        smallest = 0x10000;
    } else {
        return 0;
    }
    // Callers keep at below the size, so the subtraction cannot wrap; a sequence cut off by the
    // end of the text counts as malformed.
    if (text.size() - at < length) return 0;
    for (size_t k = 1; k < length; ++k) {
        const unsigned char next = static_cast<unsigned char>(text[at + k]);
        if ((next & 0xC0) != 0x80) return 0;
        code = (code << 6) | (next & 0x3F);
    }
    // The lead byte alone does not rule these out: E0 80 80 decodes to 0, below 0x800, and ED A0
    // 80 to the surrogate D800.
    if (code < smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

void AppendEscape(std::string& out, const char* format, unsigned value)
{
    char escape[8];
    std::snprintf(escape, sizeof escape, format, value);
    out += escape;
}

}  // namespace

std::string EscapeForTerminal(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    size_t at = 0;
    while (at < text.size()) {
        char32_t code = 0;
        const size_t length = SequenceAt(text, at, code);
        if (length == 0) {
            AppendEscape(out, "\\x%02x", static_cast<unsigned char>(text[at]));
            // Only one byte is passed over, so a good character right after a broken lead
            // survives: E2 41 gives \xe2 and then A.
            ++at;
            continue;
        }
        if (code == '\t') {
            out += "\\t";
        } else if (code == '\n') {
            out += "\\n";
        } else if (code == '\r') {
            out += "\\r";
        } else if (code < 0x20 || code == 0x7F) {
            AppendEscape(out, "\\x%02x", static_cast<unsigned>(code));
        } else if (code >= 0x80 && code <= 0x9F) {
            AppendEscape(out, "\\u%04x", static_cast<unsigned>(code));
        } else {
            out.append(text.substr(at, length));
        }
        at += length;
    }
    return out;
}

bool IsValidUtf8(std::string_view text)
{
    size_t at = 0;
    while (at < text.size()) {
        char32_t code;
        const size_t length = SequenceAt(text, at, code);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

std::string Base64(std::string_view bytes)
{
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t at = 0;
    for (; at + 3 <= bytes.size(); at += 3) {
        const uint32_t group = static_cast<unsigned char>(bytes[at]) << 16 |
                               static_cast<unsigned char>(bytes[at + 1]) << 8 | static_cast<unsigned char>(bytes[at + 2]);
        out += kAlphabet[group >> 18];
        out += kAlphabet[(group >> 12) & 63];
        out += kAlphabet[(group >> 6) & 63];
        out += kAlphabet[group & 63];
    }
    const size_t rest = bytes.size() - at;
    if (rest > 0) {
        // The missing low bytes count as zero: "M" gives TQ== and "Ma" gives TWE=.
        uint32_t group = static_cast<unsigned char>(bytes[at]) << 16;
        if (rest == 2) group |= static_cast<unsigned char>(bytes[at + 1]) << 8;
        out += kAlphabet[group >> 18];
        out += kAlphabet[(group >> 12) & 63];
        out += rest == 2 ? kAlphabet[(group >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}
