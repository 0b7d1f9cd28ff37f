#include "server/http/AsciiText.h"

#include <openssl/evp.h>

#include <vector>

namespace hvk::server {

namespace {

bool IsBase64Digit(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '+' || c == '/';
}

}  // namespace

std::optional<std::string> DecodeBase64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
        ++padding;
    }
    // EVP_DecodeBlock skips whitespace and takes '=' where it ends a block,
    // so every character is checked here first.
    for (std::size_t i = 0; i < text.size() - padding; ++i) {
        if (!IsBase64Digit(text[i])) return std::nullopt;
    }
    if (text.empty()) return std::string();
    std::vector<unsigned char> bytes(text.size() / 4 * 3);
    const int decoded = EVP_DecodeBlock(bytes.data(),
                                        reinterpret_cast<const unsigned char*>(text.data()),
                                        static_cast<int>(text.size()));
    if (decoded < 0 || static_cast<std::size_t>(decoded) < padding) return std::nullopt;
    // It counts the padding as decoded zero bytes.
    return std::string(bytes.begin(), bytes.begin() + (decoded - static_cast<int>(padding)));
}

}  // namespace hvk::server
