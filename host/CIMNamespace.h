#pragma once

#include <string>

#include "host/CIMValue.h"
#include "host/Export.h"

namespace NZORHVK20 {

class HVK_EXPORT ICIMNamespace {
public:
    virtual ~ICIMNamespace();
    virtual const std::string& GetName(TCIMValueMap options) = 0;
};

// A namespace that is only a name, such as root/cimv2.
class HVK_EXPORT TCIMNamespace : public ICIMNamespace {
public:
    explicit TCIMNamespace(std::string name);
    ~TCIMNamespace() override;
    const std::string& GetName(TCIMValueMap options) override;

private:
    std::string name_;
};

}  // namespace NZORHVK20
