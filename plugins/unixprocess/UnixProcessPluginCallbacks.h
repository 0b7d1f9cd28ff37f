#pragma once

#include "plugins/unixprocess/UnixProcessCollector.h"
#include "procfs/PluginCallbacks.h"

namespace hvk::unixprocess {

struct UnixProcessPlugin {
    static constexpr char kName[] = "UnixProcess";
    static constexpr char kVersion[] = "1.0";
    // Its three classes only; throws THVKException (code 2) for any other.
    static constexpr auto& Collect = CollectUnixProcesses;
    // The same narrowed to some pids (NZORHVK20::IPluginProcessQueryCallbacks).
    static constexpr auto& CollectFor = CollectUnixProcessesFor;
};

// The Unix process plug-in's one object.
using TUnixProcessPluginCallbacks = procfs::TPluginCallbacks<UnixProcessPlugin>;

}  // namespace hvk::unixprocess
