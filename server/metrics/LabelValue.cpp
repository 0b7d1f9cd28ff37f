/*
 * Turns raw bytes into a bounded, escaped metrics label value: a valid, short, NUL-free input goes
 * straight to escaping, others are repaired and cut first.
 */
#include "server/metrics/LabelValue.h"

#include "host/TextSanitize.h"
#include "server/metrics/Metrics.h"

namespace hvk::server {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string LabelValue(std::string_view raw) {
    const bool valid = NZORHVK20::IsValidUtf8(raw);
    if (valid && raw.size() <= kLabelValueLimit && raw.find('\0') == std::string_view::npos)
        return EscapeLabelValue(raw);

    // Repaired first, so the limit holds for what is finally written.
    std::string value = valid ? std::string(raw) : NZORHVK20::ToValidUtf8(raw);
    for (std::size_t nul = value.find('\0'); nul != std::string::npos; nul = value.find('\0', nul))
        value.replace(nul, 1, kReplacement);
    if (value.size() > kLabelValueLimit) {
        // 1024 less the 3-byte marker gives 1021. If byte 1021 continues a character, the cut
        // steps back to its lead byte, so the whole character goes.
        std::size_t cut = kLabelValueLimit - kLabelCutMarker.size();
        while (cut > 0 && IsContinuationByte(value[cut])) --cut;
        value.resize(cut);
        value += kLabelCutMarker;
    }
    return EscapeLabelValue(value);
}

}  // namespace hvk::server
