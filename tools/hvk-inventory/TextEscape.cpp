#include "tools/hvk-inventory/TextEscape.h"

#include <cstdint>
#include <cstdio>

#include "host/TextSanitize.h"

namespace {

// Length of the well-formed UTF-8 sequence that starts at text[i], 0 when
// none does (overlong forms, surrogates and values above U+10FFFF are not
// well formed); code receives its value.
std::size_t Utf8SequenceAt(std::string_view text, std::size_t i, std::uint32_t& code) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
        code = lead;
        return 1;
    }
    std::size_t length;
    std::uint32_t min;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, min = 0x80, code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, min = 0x800, code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, min = 0x10000, code = lead & 0x07;
    } else {
        return 0;
    }
    if (i + length > text.size()) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        code = (code << 6) | (byte(i + k) & 0x3F);
    }
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

bool IsControl(std::uint32_t code) { return code < 0x20 || (code >= 0x7F && code <= 0x9F); }

void AppendHex(std::string& out, unsigned value, int digits) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "\\x%0*X", digits, value);
    out += buffer;
}

}  // namespace

std::string EscapeTerminalText(std::string_view text, bool keepLineBreaks) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::uint32_t code = 0;
        const std::size_t length = Utf8SequenceAt(text, i, code);
        if (length == 0) {
            AppendHex(out, static_cast<unsigned char>(text[i]), 2);
            ++i;
            continue;
        }
        if (code == '\\') {
            out += "\\\\";
        } else if (keepLineBreaks && (code == '\n' || code == '\t')) {
            out += static_cast<char>(code);
        } else if (IsControl(code)) {
            for (std::size_t k = 0; k < length; ++k) AppendHex(out, static_cast<unsigned char>(text[i + k]), 2);
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
    }
    return out;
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
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default:
                if (IsControl(code)) {
                    AppendHex(out, code, 4);
                } else {
                    out.append(valid, i, length);
                }
        }
        i += length;
    }
    return out;
}

std::size_t DisplayWidth(std::string_view text) {
    std::size_t width = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) != 0x80) ++width;
    }
    return width;
}
