#pragma once

#include <sys/types.h>

#include <boost/shared_ptr.hpp>
#include <vector>

#include "host/CIMClass.h"
#include "host/CIMNamespace.h"
#include "host/Export.h"

namespace NZORHVK20 {

// A data request narrowed to some processes, which a plug-in may offer
// beside IPluginBasicQueryCallbacks (whose GetData stays the full request).
// A caller finds it by a cross-cast from the plug-in's object:
//
//   auto* narrowed = dynamic_cast<IPluginProcessQueryCallbacks*>(callbacks);
//   if (narrowed) narrowed->GetDataForProcesses(ns, classes, {1, 4711});
//   else basic->GetData(ns, classes);  // and filter by Handle as before
//
// Which classes are served, their checks and failures (THVKException code 2
// for a class not served, 6 for a null class or instance) are GetData's.
// Each committed instance, and each line, is the one GetData gives for that
// process, and instances come in the order GetData gives them; classes
// asked together are read in one pass, as GetData reads them. A pid with no
// process (never there, or gone before its directory was opened) gives no
// instance and no line; one that ends while it is read gives what GetData
// gives for a process that ended during the scan. Pids may repeat (each is
// read once) and may be zero or negative (nothing is read for them). An
// empty set asks for nothing.
class HVK_EXPORT IPluginProcessQueryCallbacks {
public:
    virtual ~IPluginProcessQueryCallbacks();
    virtual void GetDataForProcesses(boost::shared_ptr<ICIMNamespace> ns,
                                     std::vector<boost::shared_ptr<ICIMClass>>& classes,
                                     const std::vector<pid_t>& pids) = 0;
};

}  // namespace NZORHVK20
