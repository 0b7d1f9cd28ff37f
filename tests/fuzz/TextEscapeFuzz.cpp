// The escapes that stand between a /proc text and a terminal, a MOF file or
// a JSON document. Each output must be valid UTF-8 and free of what could
// drive or rearrange a terminal (controls everywhere; in the terminal and
// MOF forms also the line separators and bidi controls), and must undo to
// exactly what went in: nothing lost, nothing ambiguous.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "host/TextSanitize.h"
#include "runner/TextEscape.h"

using namespace hvk::runner;

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

// Length of the well-formed UTF-8 sequence at text[i] (Unicode table 3-7), 0 if none.
std::size_t SequenceAt(std::string_view text, std::size_t i, std::uint32_t& code) {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char b0 = at(i);
    if (b0 < 0x80) return code = b0, 1;
    std::size_t n;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) n = 2, code = b0 & 0x1F;
    else if (b0 == 0xE0) n = 3, lo = 0xA0, code = b0 & 0x0F;
    else if (b0 == 0xED) n = 3, hi = 0x9F, code = b0 & 0x0F;
    else if (b0 >= 0xE1 && b0 <= 0xEF) n = 3, code = b0 & 0x0F;
    else if (b0 == 0xF0) n = 4, lo = 0x90, code = b0 & 0x07;
    else if (b0 == 0xF4) n = 4, hi = 0x8F, code = b0 & 0x07;
    else if (b0 >= 0xF1 && b0 <= 0xF3) n = 4, code = b0 & 0x07;
    else return 0;
    if (i + n > text.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        const unsigned char b = at(i + k);
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
        code = (code << 6) | (b & 0x3F);
    }
    return n;
}

bool Valid(std::string_view text) {
    std::uint32_t code;
    for (std::size_t i = 0, n; i < text.size(); i += n)
        if ((n = SequenceAt(text, i, code)) == 0) return false;
    return true;
}

bool IsControl(std::uint32_t code) { return code < 0x20 || (code >= 0x7F && code <= 0x9F); }

// Line and paragraph separators; bidi embeddings, overrides and isolates.
bool IsLayoutControl(std::uint32_t code) {
    return code == 0x2028 || code == 0x2029 || (code >= 0x202A && code <= 0x202E) ||
           (code >= 0x2066 && code <= 0x2069);
}

// No control character left, but for those `allowed` names; with layout,
// no layout control either.
bool Quiet(std::string_view text, std::string_view allowed, bool layout = true) {
    std::uint32_t code;
    for (std::size_t i = 0, n; i < text.size(); i += n) {
        n = SequenceAt(text, i, code);
        if (n == 0) return false;
        if (IsControl(code) && allowed.find(static_cast<char>(code)) == std::string_view::npos)
            return false;
        if (layout && IsLayoutControl(code)) return false;
    }
    return true;
}

int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::string Utf8(std::uint32_t code) {
    std::string out;
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
    return out;
}

// Reads \\ and \xNN (one byte each) back; anything else after '\' fails.
bool UndoTerminal(std::string_view text, std::string& out) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
        } else if (i + 1 < text.size() && text[i + 1] == '\\') {
            out += '\\';
            ++i;
        } else if (i + 3 < text.size() && text[i + 1] == 'x' && Hex(text[i + 2]) >= 0 &&
                   Hex(text[i + 3]) >= 0) {
            out += static_cast<char>(Hex(text[i + 2]) * 16 + Hex(text[i + 3]));
            i += 3;
        } else {
            return false;
        }
    }
    return true;
}

// Reads a MOF string body back: \" \\ \n \t \r and \xHHHH; a raw quote fails.
bool UndoMof(std::string_view text, std::string& out) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') return false;
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i == text.size()) return false;
        switch (text[i]) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'r':
                out += '\r';
                break;
            case 'x': {
                if (i + 4 >= text.size()) return false;
                std::uint32_t code = 0;
                for (int k = 1; k <= 4; ++k) {
                    const int digit = Hex(text[i + k]);
                    if (digit < 0) return false;
                    code = code * 16 + static_cast<std::uint32_t>(digit);
                }
                out += Utf8(code);
                i += 4;
                break;
            }
            default:
                return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const std::string valid = NZORHVK20::ToValidUtf8(text);
    Check(Valid(valid));
    Check(NZORHVK20::IsValidUtf8(text) == Valid(text));
    if (Valid(text)) Check(valid == text);

    for (const bool keepLineBreaks : {false, true}) {
        const std::string shown = EscapeTerminalText(text, keepLineBreaks);
        Check(Quiet(shown, keepLineBreaks ? "\n\t" : ""));
        std::string undone;
        Check(UndoTerminal(shown, undone) && undone == text);
        // A table's last cell cut to fit: a prefix of whole escapes and characters.
        if (!keepLineBreaks) {
            const std::size_t width = size % 23;
            const std::string cut = CutToWidth(shown, width);
            Check(Quiet(cut, ""));
            Check(DisplayWidth(cut) <= width);
            if (cut != shown && !cut.empty()) {
                const std::string kept = cut.substr(0, cut.size() - 3);  // without the ellipsis
                Check(cut.compare(kept.size(), 3, "\xE2\x80\xA6") == 0);
                Check(shown.compare(0, kept.size(), kept) == 0);
                std::string part;
                Check(UndoTerminal(kept, part));
            }
        }
    }

    const std::string mof = EscapeMofString(text);
    Check(Quiet(mof, ""));
    std::string undone;
    Check(UndoMof(mof, undone) && undone == valid);

    // JSON: the same string value as nlohmann's own dump, no control raw.
    std::string json;
    AppendJsonString(json, text);
    Check(Quiet(json, "", false));
    const auto parsed = nlohmann::json::parse(json, nullptr, false);
    Check(parsed.is_string() && parsed.get<std::string>() == valid);
    std::string dumped = nlohmann::json(valid).dump();
    EscapeJsonDelAndC1(dumped);
    Check(dumped == json);
    return 0;
}
