#pragma once

#include <string>
#include <string_view>

#include "host/Export.h"

namespace NZORHVK20 {

// The text with each byte sequence that is not valid UTF-8 replaced by U+FFFD
// (one replacement per maximal invalid subpart, as Unicode recommends).
HVK_EXPORT std::string ToValidUtf8(std::string_view text);

// True when the text is valid UTF-8 throughout.
HVK_EXPORT bool IsValidUtf8(std::string_view text) noexcept;

}  // namespace NZORHVK20
