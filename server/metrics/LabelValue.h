#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace hvk::server {

// The longest label value written, in bytes, the cut marker included. It
// bounds what a scraper stores, so it applies before escaping.
inline constexpr std::size_t kLabelValueLimit = 1024;

// Ends a value cut at kLabelValueLimit: U+2026 (horizontal ellipsis).
inline constexpr std::string_view kLabelCutMarker = "\xE2\x80\xA6";

// A label value ready to go between double quotes: valid UTF-8 with NUL
// replaced (as EscapeLabelValue repairs it), cut at a character boundary to
// at most kLabelValueLimit bytes ending in kLabelCutMarker when longer, then
// escaped by EscapeLabelValue.
std::string LabelValue(std::string_view raw);

}  // namespace hvk::server
