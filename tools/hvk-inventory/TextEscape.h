#pragma once

#include <string>
#include <string_view>

// Text from /proc is untrusted: these make it safe for one output each.

// For a terminal (table cells, standard error): control characters (C0,
// DEL and the C1 range), bytes that are not valid UTF-8 and the backslash
// itself become \xNN escapes and "\\", so the result is unambiguous and no
// byte of it can drive a terminal. With keepLineBreaks, line feed and tab
// pass through unchanged.
std::string EscapeTerminalText(std::string_view text, bool keepLineBreaks = false);

// The body of a MOF string literal (without the quotes): \" \\ \n \t \r,
// \xHHHH for any other control character; invalid UTF-8 becomes U+FFFD.
std::string EscapeMofString(std::string_view text);

// The number of characters a terminal shows for text made by
// EscapeTerminalText (code points; wide characters are not measured).
std::size_t DisplayWidth(std::string_view text);
