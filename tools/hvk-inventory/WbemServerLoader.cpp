// The runner's ParseServeAddress and RunWbemServer: the server module is
// opened on the first call (only --serve makes one) and the call passed on.
#include <dlfcn.h>

#include <stdexcept>
#include <string>

#include "tools/wbem/WbemServerModule.h"

namespace {

// Found through the program's run path: build/lib, or lib/ once installed.
// Kept open for the rest of the process.
const WbemServerEntry& ServerModule() {
    static const WbemServerEntry* const entry = []() -> const WbemServerEntry* {
        void* module = dlopen(kWbemServerModule, RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) throw std::runtime_error(dlerror());
        using TEntry = const WbemServerEntry* (*)();
        const auto find = reinterpret_cast<TEntry>(dlsym(module, kWbemServerEntrySymbol));
        if (find == nullptr) throw std::runtime_error(dlerror());
        return find();
    }();
    return *entry;
}

}  // namespace

WbemServerOptions ParseServeAddress(const std::string& value) {
    const WbemServerEntry* entry = nullptr;
    try {
        entry = &ServerModule();
    } catch (const std::runtime_error& error) {
        throw std::invalid_argument(std::string("--serve: the server module cannot be loaded: ") + error.what());
    }
    return entry->parseServeAddress(value);
}

int RunWbemServer(const WbemServerOptions& options, const WbemRequestRunner& run, std::ostream& err) {
    const WbemServerEntry* entry = nullptr;
    try {
        entry = &ServerModule();
    } catch (const std::runtime_error& error) {
        err << "hvk-inventory: the server module cannot be loaded: " << error.what() << '\n';
        return 2;
    }
    return entry->runWbemServer(options, run, err);
}
