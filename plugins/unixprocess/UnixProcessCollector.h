#pragma once

#include <sys/types.h>

#include <boost/shared_ptr.hpp>
#include <vector>

#include "host/CIMClass.h"
#include "host/CIMNamespace.h"
#include "procfs/ProcessPlatform.h"

namespace hvk::unixprocess {

// One data request of class ZORQM_UnixProcess, top to bottom: class check,
// what the request reads once (scan, keys, start-up instant), then one pass
// per process entry in scan order: its files, its record, its instance.
// Throws THVKException: code 2 for another class, 6 for a null class or
// instance, 3 when the directory cannot be scanned.
void CollectUnixProcesses(procfs::ProcessPlatform& platform,
                          boost::shared_ptr<NZORHVK20::ICIMNamespace> ns,
                          std::vector<boost::shared_ptr<NZORHVK20::ICIMClass>>& classes);

// The same request for the processes `pids` only, read by their directories
// without a scan (NZORHVK20::IPluginProcessQueryCallbacks says what it gives).
void CollectUnixProcessesFor(procfs::ProcessPlatform& platform,
                             boost::shared_ptr<NZORHVK20::ICIMNamespace> ns,
                             std::vector<boost::shared_ptr<NZORHVK20::ICIMClass>>& classes,
                             const std::vector<pid_t>& pids);

}  // namespace hvk::unixprocess
