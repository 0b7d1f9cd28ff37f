#pragma once

#include <string>
#include <utility>
#include <vector>

#include "host/CIMValue.h"
#include "host/Export.h"
#include "host/HVKStatusCode.h"

namespace NZORHVK20 {

// Properties in first-write order.
using TCIMPropertyList = std::vector<std::pair<std::string, TCIMValue>>;

class HVK_EXPORT ICIMInstance {
public:
    virtual ~ICIMInstance();
    // A later write of the same name replaces the value in place.
    virtual THVKStatusCode SetProperty(const std::string& name, TCIMValue value,
                                       TCIMValueMap options) = 0;
    // Hands the instance to whoever the class delivers to.
    virtual THVKStatusCode Commit(TCIMValueMap options) = 0;

    virtual const std::string& GetClassName() const = 0;
    virtual const TCIMPropertyList& GetProperties() const = 0;
    // Null when the instance has no such property; names compare exactly.
    virtual const TCIMValue* FindProperty(const std::string& name) const = 0;
};

}  // namespace NZORHVK20
