// A test plug-in that answers ZORQM_UnixProcess with the real collector from
// the fake /proc tree that HVK_FIXTURE_PROC names, for whole-output tests
// of what the runner draws from it (--tree). Its name is not the catalog's,
// so the runner asks it for the Unix classes when only it is loaded.
#include <cstdlib>

#include "host/HVKException.h"
#include "host/PluginBasicQueryCallbacks.h"
#include "host/PluginCallbacks.h"
#include "plugins/unixprocess/UnixProcessCollector.h"
#include "procfs/PluginRegistration.h"
#include "procfs/SystemProcessPlatform.h"

namespace {

class TProcFixturePlugin final : public NZORHVK20::IPluginCallbacks,
                                 public NZORHVK20::IPluginBasicQueryCallbacks {
public:
    TProcFixturePlugin() { hvk::procfs::RegisterPluginObject(this); }
    int GetType() override { return 0; }
    std::string GetName() override { return "ProcFixture"; }
    std::string GetVersion() override { return "0.1"; }
    std::string GetInterfaceVersion() override { return NZORHVK20::fdrPluginInterfaceVersion; }
    void PrepareForUnload() override { delete this; }
    void Init() override {}
    void DeInit() override {}

    void GetData(boost::shared_ptr<NZORHVK20::ICIMNamespace> ns,
                 std::vector<boost::shared_ptr<NZORHVK20::ICIMClass>>& classes) override {
        const char* root = std::getenv("HVK_FIXTURE_PROC");
        if (!root)
            throw NZORHVK20::THVKException(NZORHVK20::THVKStatusCode::kDataSourceUnavailable,
                                           "HVK_FIXTURE_PROC is not set");
        hvk::procfs::SystemProcessPlatform platform(root);
        hvk::unixprocess::CollectUnixProcesses(platform, std::move(ns), classes);
    }
};

void Init() { (void)new TProcFixturePlugin; }

__attribute__((constructor)) void Register() noexcept {
    hvk::procfs::RunPluginRegistration(Init, "ProcFixture");
}

}  // namespace
