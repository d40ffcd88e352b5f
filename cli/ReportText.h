// How kolvex-convert shows file names and reasons. A file name is any string of bytes but NUL
// and "/": it may hold a line break, a terminal escape or bytes that are not UTF-8. A report
// line must stay one line and must not steer the terminal; a JSON record must stay valid JSON.
#pragma once

#include <string>
#include <string_view>

// The text as one safe line: control characters as escapes (\t, \n, \r, otherwise \xHH, so
// ESC is \x1b), C1 controls as \u0080 to \u009f, and bytes that are not well-formed UTF-8 as
// \xHH. Everything else, non-ASCII letters included, is left as it is.
std::string EscapeForTerminal(std::string_view text);

// Whether text is well-formed UTF-8: no stray continuation bytes, overlong forms, surrogates
// or code points past U+10FFFF.
bool IsValidUtf8(std::string_view text);

// Standard base64 (RFC 4648, with padding).
std::string Base64(std::string_view bytes);
