#include "server/WbemServerModule.h"

// The symbol name is the module's contract with the runner: C linkage, outside
// the namespaces.
extern "C" __attribute__((visibility("default"))) const hvk::server::WbemServerEntry*
hvk_wbem_server_entry() {
    namespace server = hvk::server;
    static const server::WbemServerEntry entry{&server::ParseServeAddress, &server::RunWbemServer,
                                               &server::MetricsRoute, &server::LoadMetricsConfig};
    return &entry;
}
