// The out-of-line destructors of the host interfaces: each type's run-time
// type information is emitted here once, so dynamic_cast across library
// borders sees one type.
#include "host/CIMClass.h"
#include "host/CIMInstance.h"
#include "host/CIMNamespace.h"
#include "host/Logger.h"
#include "host/PluginBasicQueryCallbacks.h"
#include "host/PluginCallbacks.h"
#include "host/PluginProcessQueryCallbacks.h"

namespace NZORHVK20 {

ICIMNamespace::~ICIMNamespace() = default;
ICIMClass::~ICIMClass() = default;
ICIMInstance::~ICIMInstance() = default;
ILogger::~ILogger() = default;
IPluginCallbacks::~IPluginCallbacks() = default;
IPluginBasicQueryCallbacks::~IPluginBasicQueryCallbacks() = default;
IPluginProcessQueryCallbacks::~IPluginProcessQueryCallbacks() = default;

}  // namespace NZORHVK20
