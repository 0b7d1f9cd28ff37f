#pragma once

#include <ostream>
#include <string>

#include "server/MetricsRoute.h"
#include "server/WbemServer.h"

namespace hvk::server {

// The server as a module of its own (<libdir>/hvk-inventory/libhvkwbemserver.so),
// opened only by a run with --serve: every other run then neither loads nor
// relocates the HTTP, TLS and XML libraries, which cost more than a small request.
struct WbemServerEntry {
    WbemServerOptions (*parseServeAddress)(const std::string& value);
    int (*runWbemServer)(const WbemServerOptions& options, const WbemRequestRunner& run,
                         std::ostream& err);
    WbemGetHandler (*metricsRoute)(MetricsSettings settings, MetricsInventory inventory);
    std::shared_ptr<const ExporterConfig> (*loadMetricsConfig)(const std::string& path);
};

inline constexpr char kWbemServerModule[] = "libhvkwbemserver.so";
// extern "C" const WbemServerEntry* hvk_wbem_server_entry(): the module's one export.
inline constexpr char kWbemServerEntrySymbol[] = "hvk_wbem_server_entry";

}  // namespace hvk::server
