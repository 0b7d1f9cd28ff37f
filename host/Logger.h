#pragma once

#include <string>

#include "host/Export.h"
#include "host/HVKStatusCode.h"

namespace NZORHVK20 {

class HVK_EXPORT ILogger {
public:
    enum EHVKLogSeverity {
        kFatal = 0,    // a failure that ends a request
        kError = 1,    // a failure that costs one item its data
        kWarning = 2,  // a host failure covered by a fallback
        kInfo = 3,     // progress and trace lines
        kDebug = 4,    // bulk dumps
    };

    virtual ~ILogger();
    virtual THVKStatusCode Log(EHVKLogSeverity severity, const std::string& message) = 0;
};

}  // namespace NZORHVK20
