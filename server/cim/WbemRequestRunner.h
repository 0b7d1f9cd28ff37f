#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "host/CIMInstance.h"

namespace hvk::server {

// Runs one fresh request for one class and hands over each committed
// instance in commit order; throws NZORHVK20::THVKException when the request
// fails. The server calls it from several worker threads at once, at most
// one inventory of a class at a time.
using WbemRequestRunner =
    std::function<void(const std::string& className,
                       const std::function<void(const NZORHVK20::ICIMInstance&)>& onInstance)>;

// Runs one fresh request for one class narrowed to the processes with these
// pids, as the class's plug-in offers it: the instances the full request
// would give for them, in its order. Returns false, having run nothing, when
// the plug-in takes no narrowed request; the caller runs the full one then.
// Called from several worker threads at once, each request its own.
using WbemProcessRunner =
    std::function<bool(const std::string& className, const std::vector<pid_t>& pids,
                       const std::function<void(const NZORHVK20::ICIMInstance&)>& onInstance)>;

// The ZORQM_UnixProcess instances of some processes only (the plug-in's
// narrowed request): none for a pid without a process.
using WbemUnixProcessRunner =
    std::function<void(const std::vector<pid_t>& pids,
                       const std::function<void(const NZORHVK20::ICIMInstance&)>& onInstance)>;

}  // namespace hvk::server
