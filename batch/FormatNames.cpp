/*
 * Builds the drop-down text of a format entry and finds the entry again from typed or drop-down
 * text, returning a pointer into the constant table.
 */
#include "batch/FormatNames.h"

namespace {

bool EqualIgnoringCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
        if (x != y) return false;
    }
    return true;
}

}  // namespace

std::string ItemText(const FormatName& format)
{
    return std::string(format.name) + " ";
}

const FormatName* FindFormatName(std::string_view text)
{
    // Only one blank goes, undoing ItemText: "wbmp" plus one blank finds WBMP, plus two finds
    // nothing.
    if (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    for (const FormatName& format : kFormatNames)
        if (EqualIgnoringCase(format.name, text)) return &format;
    return nullptr;
}
