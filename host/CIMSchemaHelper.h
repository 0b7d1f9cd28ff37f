#pragma once

#include <boost/shared_ptr.hpp>
#include <string>

#include "host/CIMNamespace.h"
#include "host/Export.h"

namespace NZORHVK20 {

class HVK_EXPORT TCIMSchemaHelper {
public:
    // "CIM_ComputerSystem"
    static std::string GetSystemCreationClassName(boost::shared_ptr<ICIMNamespace> ns);
    // The host name from gethostname (no DNS look-up); THVKException code 3 on failure.
    static std::string GetSystemName(boost::shared_ptr<ICIMNamespace> ns);
    // "CIM_OperatingSystem"
    static std::string GetOperatingSystemCreationClassName(boost::shared_ptr<ICIMNamespace> ns);
};

}  // namespace NZORHVK20
