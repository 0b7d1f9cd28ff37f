#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "host/Export.h"

namespace NZORHVK20 {

// The text with each byte sequence that is not valid UTF-8 replaced by U+FFFD
// (one replacement per maximal invalid subpart, as Unicode recommends).
HVK_EXPORT std::string ToValidUtf8(std::string_view text);

// Length of the well-formed UTF-8 sequence that starts at text[pos], 0 when
// none does (the same rule as the two functions around it); code receives
// its code point.
HVK_EXPORT std::size_t Utf8SequenceAt(std::string_view text, std::size_t pos,
                                      std::uint32_t& code) noexcept;

// True when the text is valid UTF-8 throughout.
HVK_EXPORT bool IsValidUtf8(std::string_view text) noexcept;

}  // namespace NZORHVK20
