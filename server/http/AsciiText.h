#pragma once

#include <optional>
#include <string>
#include <string_view>

// Text rules of HTTP header fields and command-line lists, which are ASCII
// whatever the locale. The inline ones need nothing linked, so the runner
// uses them too.
namespace hvk::server {

// The lower case of an ASCII capital; every other byte as it is.
constexpr char LowerAscii(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Equal apart from the case of ASCII letters.
inline bool EqualsNoCase(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    }
    return true;
}

// Without the spaces and tabs (optional whitespace) at either end.
inline std::string_view Trim(std::string_view text) noexcept {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// Standard base64 with its padding, as Basic credentials carry it: nullopt
// for any other character (whitespace included), a length that is not a
// multiple of four, or '=' anywhere but the last two places.
std::optional<std::string> DecodeBase64(std::string_view text);

}  // namespace hvk::server
