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

// The same for the ZORQM_UnixProcess instances of some processes only (the
// plug-in's narrowed request): none for a pid without a process.
using WbemProcessRunner =
    std::function<void(const std::vector<pid_t>& pids,
                       const std::function<void(const NZORHVK20::ICIMInstance&)>& onInstance)>;

}  // namespace hvk::server
