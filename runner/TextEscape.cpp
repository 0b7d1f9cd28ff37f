/*
 * Escapes text for three outputs (terminal, MOF and JSON) and measures or cuts terminal text by
 * display columns. The escapers walk the input by UTF-8 sequence or byte and replace what could
 * act as a control or break the quoting. Malformed bytes become hex escapes for the terminal,
 * while MOF and JSON strings are repaired to valid UTF-8 first. DisplayWidth and CutToWidth share
 * UnitAt, which reads an escape as one unit, so they expect text that has been through the
 * terminal escaper.
 */
#include "runner/TextEscape.h"

#include <locale.h>
#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cwchar>

#include "host/TextSanitize.h"

namespace hvk::runner {

using NZORHVK20::Utf8SequenceAt;

namespace {

void AppendHex(std::string& out, unsigned value, int digits) {
    // Room for the longest use: backslash, x, four digits and the terminating null make 7.
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "\\x%0*X", digits, value);
    out += buffer;
}

constexpr char kLowerHex[] = "0123456789abcdef";

void AppendJsonEscape(std::string& out, unsigned char code) {
    // The fixed "00" limits this to codes below 0x100, which is enough for the control characters
    // passed in.
    out.append("\\u00");
    out.push_back(kLowerHex[code >> 4]);
    out.push_back(kLowerHex[code & 0xF]);
}

// True for the second byte of a C1 control in UTF-8 (C2 80 to C2 9F).
bool IsC1Tail(unsigned char byte) { return byte >= 0x80 && byte <= 0x9F; }

}  // namespace

bool IsUnsafeForTerminal(std::uint32_t code) noexcept {
    // Besides the C0 controls, DEL and C1, this covers the Unicode line and paragraph separators
    // and the bidirectional controls, which can reorder the text shown around them.
    return code < 0x20 || (code >= 0x7F && code <= 0x9F) || code == 0x2028 || code == 0x2029 ||
           (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
}

std::string EscapeTerminalText(std::string_view text, bool keepLineBreaks) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::uint32_t code = 0;
        const std::size_t length = Utf8SequenceAt(text, i, code);
        // A byte that starts no valid sequence is shown as \xNN, and the scan moves on by that one
        // byte, so valid text right after it is still read properly.
        if (length == 0) {
            AppendHex(out, static_cast<unsigned char>(text[i]), 2);
            ++i;
            continue;
        }
        if (code == '\\') {
            // Doubling keeps the output unambiguous: a single backslash before x can only come
            // from an escape made here.
            out += "\\\\";
        } else if (keepLineBreaks && (code == '\n' || code == '\t')) {
            out += static_cast<char>(code);
        } else if (IsUnsafeForTerminal(code)) {
            // The bytes are escaped one at a time, not the code point: U+2028 becomes
            // \xE2\x80\xA8.
            for (std::size_t k = 0; k < length; ++k)
                AppendHex(out, static_cast<unsigned char>(text[i + k]), 2);
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
    }
    return out;
}

std::string JoinTerminalItems(const std::vector<std::string>& items) {
    std::string cell;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) cell += ' ';
        const std::string text = EscapeTerminalText(items[i]);
        // The items "a b", an empty one and c give "a b" "" c: quotes go only where a blank, a
        // quote or emptiness would blur the borders between items.
        if (!text.empty() && text.find_first_of(" \"") == std::string::npos) {
            cell += text;
            continue;
        }
        cell += '"';
        for (const char c : text) {
            if (c == '"') cell += '\\';  // backslashes are doubled by the escape already
            cell += c;
        }
        cell += '"';
    }
    return cell;
}

std::string EscapeMofString(std::string_view text) {
    const std::string valid = NZORHVK20::ToValidUtf8(text);
    std::string out;
    out.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size();) {
        std::uint32_t code = 0;
        const std::size_t length = Utf8SequenceAt(valid, i, code);
        if (length == 0) {  // not reached after ToValidUtf8; kept so no raw byte can slip through
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        switch (code) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (IsUnsafeForTerminal(code)) {
                    // Here the code point is written, not its bytes, so U+2028 becomes \x2028.
                    // Four digits suffice, as the highest code that IsUnsafeForTerminal picks is
                    // U+2069.
                    AppendHex(out, code, 4);
                } else {
                    out.append(valid, i, length);
                }
        }
        i += length;
    }
    return out;
}

void AppendJsonString(std::string& out, std::string_view text) {
    // Most text needs neither repair nor escapes: then it is copied whole.
    static constexpr struct TNeedsCare {
        bool is[256] = {};
        constexpr TNeedsCare() {
            // Bytes from 0x7F up count as needing care, so text that passes is pure ASCII and the
            // quick path can skip the UTF-8 check.
            for (int c = 0; c < 256; ++c) is[c] = c < 0x20 || c >= 0x7F || c == '"' || c == '\\';
        }
    } kNeedsCare;
    bool plain = true;
    for (const char byte : text) {
        if (kNeedsCare.is[static_cast<unsigned char>(byte)]) {
            plain = false;
            break;
        }
    }
    if (plain) {
        out.push_back('"');
        out.append(text);
        out.push_back('"');
        return;
    }
    // Declared outside the if because text is pointed at it and must stay valid to the end of the
    // function.
    std::string repaired;
    if (!NZORHVK20::IsValidUtf8(text)) {
        repaired = NZORHVK20::ToValidUtf8(text);
        text = repaired;
    }
    out.push_back('"');
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // The text is valid UTF-8 here, so C2 before 80-9F is a whole C1 control.
        const bool c1 =
            c == 0xC2 && i + 1 < text.size() && IsC1Tail(static_cast<unsigned char>(text[i + 1]));
        if (c >= 0x20 && c != '"' && c != '\\' && c != 0x7F && !c1) continue;
        // Copies the untouched stretch before this character in one go; run then starts after it,
        // so the character itself is left to the escape below.
        out.append(text.data() + run, i - run);
        run = i + 1;
        if (c1) {
            AppendJsonEscape(out, static_cast<unsigned char>(text[++i]));
            run = i + 1;
            continue;
        }
        switch (c) {
            case '"':
                out.append("\\\"");
                break;
            case '\\':
                out.append("\\\\");
                break;
            case '\b':
                out.append("\\b");
                break;
            case '\t':
                out.append("\\t");
                break;
            case '\n':
                out.append("\\n");
                break;
            case '\f':
                out.append("\\f");
                break;
            case '\r':
                out.append("\\r");
                break;
            default:
                AppendJsonEscape(out, c);
        }
    }
    out.append(text.data() + run, text.size() - run);
    out.push_back('"');
}

void EscapeJsonDelAndC1(std::string& json) {
    // Works on finished JSON, where these characters can only stand inside strings, so replacing
    // them leaves the structure alone. Text with neither byte is returned untouched.
    std::size_t at = json.find_first_of("\x7F\xC2");
    if (at == std::string::npos) return;
    std::string out(json, 0, at);
    for (; at < json.size(); ++at) {
        const unsigned char c = static_cast<unsigned char>(json[at]);
        if (c == 0x7F) {
            AppendJsonEscape(out, c);
        } else if (c == 0xC2 && at + 1 < json.size() &&
                   IsC1Tail(static_cast<unsigned char>(json[at + 1]))) {
            AppendJsonEscape(out, static_cast<unsigned char>(json[++at]));
        } else {
            // C2 also starts ordinary characters such as C2 A9, which are copied as they are.
            out.push_back(json[at]);
        }
    }
    json = std::move(out);
}

namespace {

// C.UTF-8's character classes for this thread while it lives; without that
// locale every character counts one column.
class Utf8CharacterTypes {
public:
    Utf8CharacterTypes() {
        // Created once and kept for later objects; uselocale switches the calling thread only, so
        // other threads keep their own locale.
        static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
        if (utf8 != nullptr) previous_ = uselocale(utf8);
    }
    ~Utf8CharacterTypes() {
        if (previous_ != nullptr) uselocale(previous_);
    }
    Utf8CharacterTypes(const Utf8CharacterTypes&) = delete;
    Utf8CharacterTypes& operator=(const Utf8CharacterTypes&) = delete;

private:
    locale_t previous_ = nullptr;
};

// The width of the unit at text[i] (an escape, or one UTF-8 sequence) and its length.
std::size_t UnitAt(std::string_view text, std::size_t i, std::size_t& width) {
    if (text[i] == '\\') {
        // \xNN counts as 4 columns and a doubled backslash or \" as 2. The min below stops an
        // escape broken off at the end of the text from leading past it.
        const std::size_t length = i + 1 < text.size() && text[i + 1] == 'x' ? 4 : 2;
        width = std::min(length, text.size() - i);
        return width;
    }
    std::uint32_t code = 0;
    const std::size_t length = Utf8SequenceAt(text, i, code);
    if (length == 0) return width = 1;
    const int columns = code < 0x80 ? 1 : wcwidth(static_cast<wchar_t>(code));
    // wcwidth gives 2 for wide characters and 0 for combining marks; its -1 for unprintable ones
    // is counted as 1.
    width = columns < 0 ? 1 : static_cast<std::size_t>(columns);
    return length;
}

}  // namespace

std::size_t DisplayWidth(std::string_view text) {
    // Has to live through the loop, since wcwidth in UnitAt goes by the thread's current locale.
    const Utf8CharacterTypes types;
    std::size_t total = 0;
    for (std::size_t i = 0, width = 0; i < text.size(); total += width) i += UnitAt(text, i, width);
    return total;
}

std::string CutToWidth(std::string_view text, std::size_t width) {
    if (DisplayWidth(text) <= width) return std::string(text);
    if (width == 0) return {};
    const Utf8CharacterTypes types;
    std::size_t used = 0, end = 0;
    for (std::size_t unit = 0, length; end < text.size(); end += length, used += unit) {
        length = UnitAt(text, end, unit);
        // One column is held back for the mark: "abcdef" cut to 4 gives "abc…". A wide character
        // that does not fit is left out whole, so the result may be a column short.
        if (used + unit > width - 1) break;
    }
    return std::string(text.substr(0, end)) + "\xE2\x80\xA6";
}

}  // namespace hvk::runner
