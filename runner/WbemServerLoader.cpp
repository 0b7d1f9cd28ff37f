// The runner's ParseServeAddress, RunWbemServer, MetricsRoute and LoadMetricsConfig: the server module is
// opened on the first call (only --serve makes one) and the call passed on.
#include <dlfcn.h>
#include <link.h>

#include <stdexcept>
#include <string>

#include "server/WbemServerModule.h"

namespace hvk::runner {

namespace {

// The module sits in the runner's private directory below the host
// libraries (build/lib/hvk-inventory, or <libdir>/hvk-inventory once
// installed), so its path is taken from where libhvkcore was loaded. A bare
// name would be looked up through the run path of whoever calls dlopen, and
// a sanitizer's interceptor is that caller, not this program.
std::string ServerModulePath() {
    std::string path = server::kWbemServerModule;
    void* core = dlopen(HVK_CORE_SONAME, RTLD_LAZY | RTLD_NOLOAD);
    if (core == nullptr) return path;
    link_map* map = nullptr;
    if (dlinfo(core, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr) {
        const std::string corePath = map->l_name;
        const std::size_t slash = corePath.rfind('/');
        if (slash != std::string::npos)
            path = corePath.substr(0, slash + 1) + HVK_SERVER_MODULE_FROM_CORE;
    }
    dlclose(core);
    return path;
}

// Kept open for the rest of the process.
const server::WbemServerEntry& ServerModule() {
    static const server::WbemServerEntry* const entry = []() -> const server::WbemServerEntry* {
        void* module = dlopen(ServerModulePath().c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) throw std::runtime_error(dlerror());
        using TEntry = const server::WbemServerEntry* (*)();
        const auto find = reinterpret_cast<TEntry>(dlsym(module, server::kWbemServerEntrySymbol));
        if (find == nullptr) throw std::runtime_error(dlerror());
        return find();
    }();
    return *entry;
}

}  // namespace

}  // namespace hvk::runner

// The server's own declarations, defined here by opening its module.
namespace hvk::server {

using runner::ServerModule;

WbemServerOptions ParseServeAddress(const std::string& value) {
    const WbemServerEntry* entry = nullptr;
    try {
        entry = &ServerModule();
    } catch (const std::runtime_error& error) {
        throw std::invalid_argument(std::string("--serve: the server module cannot be loaded: ") +
                                    error.what());
    }
    return entry->parseServeAddress(value);
}

int RunWbemServer(const WbemServerOptions& options, const WbemRequestRunner& run,
                  std::ostream& err) {
    const WbemServerEntry* entry = nullptr;
    try {
        entry = &ServerModule();
    } catch (const std::runtime_error& error) {
        err << "hvk-inventory: the server module cannot be loaded: " << error.what() << '\n';
        return 2;
    }
    return entry->runWbemServer(options, run, err);
}

// Called after ParseServeAddress has opened the module.
WbemGetHandler MetricsRoute(MetricsSettings settings, MetricsInventory inventory) {
    return ServerModule().metricsRoute(std::move(settings), std::move(inventory));
}

std::shared_ptr<const ExporterConfig> LoadMetricsConfig(const std::string& path) {
    return ServerModule().loadMetricsConfig(path);
}

}  // namespace hvk::server
