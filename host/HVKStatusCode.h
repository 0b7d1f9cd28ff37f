#pragma once

#include <cstdint>
#include <string>

#include "host/Export.h"

namespace NZORHVK20 {

class HVK_EXPORT THVKStatusCode {
public:
    enum : std::uint32_t {
        kSuccess = 0,
        kGeneralFailure = 1,
        kClassNotSupported = 2,
        kDataSourceUnavailable = 3,
        kInvalidArgument = 4,
        kFileNotReadable = 5,
        kNullObject = 6,
    };

    THVKStatusCode(std::uint32_t code = kSuccess) noexcept : code_(code) {}

    std::uint32_t GetCode() const noexcept { return code_; }

    // The fixed text of the code, held by the host; unknown codes share one text.
    const std::string& TranslateStatusCode() const noexcept;

private:
    std::uint32_t code_;
};

}  // namespace NZORHVK20
