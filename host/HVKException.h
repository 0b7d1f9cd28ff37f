#pragma once

#include <exception>
#include <string>

#include "host/Export.h"
#include "host/HVKStatusCode.h"

namespace NZORHVK20 {

// what() is always the fixed text of the code; Detail() carries what the
// thrower knew besides (a file name, the loader's reason), possibly empty.
class HVK_EXPORT THVKException : public std::exception {
public:
    explicit THVKException(THVKStatusCode code) noexcept;
    THVKException(THVKStatusCode code, std::string detail);
    ~THVKException() override;

    const char* what() const noexcept override;
    const THVKStatusCode& GetStatusCode() const noexcept { return code_; }
    const std::string& Detail() const noexcept { return detail_; }

private:
    THVKStatusCode code_;
    std::string detail_;
};

}  // namespace NZORHVK20
