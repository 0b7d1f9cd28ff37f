#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "procfs/ConnectorEventSource.h"
#include "procfs/ProcTree.h"
#include "procfs/ProcessEventSource.h"

namespace hvk::procfs {

// A started source, and why it is not the connector.
struct OpenedSource {
    std::unique_ptr<ProcessEventSource> source;
    // Set when the connector could not work here and polling stands in: the
    // reason, for the caller to say once.
    std::optional<std::string> fallback;
};

// The connector where it works, else polling `tree` every `interval`.
// Throws NZORHVK20::THVKException when polling cannot start either.
OpenedSource OpenEventSource(ProcTree tree = ProcTree(),
                             std::chrono::milliseconds interval = std::chrono::seconds(1),
                             ConnectorCalls calls = SystemConnectorCalls());

}  // namespace hvk::procfs
