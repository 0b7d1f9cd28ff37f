#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hvk::runner {

// Text from /proc is untrusted: these make it safe for one output each.

// True for what must never reach a terminal raw: the C0 controls, DEL, the
// C1 controls, the line and paragraph separators (U+2028, U+2029) and the
// bidirectional embeddings, overrides and isolates (U+202A-U+202E,
// U+2066-U+2069), which can reorder or hide the text around them.
bool IsUnsafeForTerminal(std::uint32_t code) noexcept;

// For a terminal (table and CSV cells, standard error): every byte of an
// unsafe character, bytes that are not valid UTF-8 and the backslash itself
// become \xNN escapes and "\\", so the result is unambiguous and no byte of
// it can drive a terminal. With keepLineBreaks, line feed and tab pass
// through unchanged.
std::string EscapeTerminalText(std::string_view text, bool keepLineBreaks = false);

// String array elements for one table or CSV cell: EscapeTerminalText of
// each, one blank between them; an element that is empty or holds a blank or
// a quote is quoted, with \" inside, so the elements can be told apart.
std::string JoinTerminalItems(const std::vector<std::string>& items);

// The body of a MOF string literal (without the quotes): \" \\ \n \t \r,
// \xHHHH for any other unsafe character; invalid UTF-8 becomes U+FFFD.
std::string EscapeMofString(std::string_view text);

// Appends text as a JSON string with its quotes, as nlohmann's dump writes
// it (UTF-8 kept; \b \t \n \f \r, other C0 controls as \u00xx), and DEL and
// the C1 controls as \u00xx too; invalid UTF-8 becomes U+FFFD first.
void AppendJsonString(std::string& out, std::string_view text);

// The same for JSON text that nlohmann's dump wrote: DEL and the C1
// controls, which can only stand inside its strings, become \u00xx.
void EscapeJsonDelAndC1(std::string& json);

// The terminal columns that text made by EscapeTerminalText takes: wcwidth
// of each character under C.UTF-8 (for character types only: collation and
// everything else stay C), so a wide CJK character counts 2 and a combining
// mark 0; a character wcwidth does not know counts 1.
std::size_t DisplayWidth(std::string_view text);

// Text made by EscapeTerminalText cut to at most width columns: what fits
// in width - 1, then "…". Escapes (\xNN, \\) are never split.
std::string CutToWidth(std::string_view text, std::size_t width);

}  // namespace hvk::runner
