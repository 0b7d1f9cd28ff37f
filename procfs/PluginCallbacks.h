#pragma once

#include <boost/shared_ptr.hpp>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "host/CIMClass.h"
#include "host/CIMNamespace.h"
#include "host/PluginBasicQueryCallbacks.h"
#include "host/PluginCallbacks.h"
#include "host/PluginProcessQueryCallbacks.h"
#include "procfs/PluginRegistration.h"
#include "procfs/SystemProcessPlatform.h"

namespace hvk::procfs {

// The member bodies every plug-in object of this tree shares. An object whose
// contract fixes its bases and members (TProcessPluginCallbacks) calls them
// one by one; the others are a TPluginCallbacks.

constexpr int kPluginType = 0;

inline std::string PluginInterfaceVersion() { return NZORHVK20::fdrPluginInterfaceVersion; }

// One request of `collect` against the real machine; the platform lives for
// this call only, so plug-in objects keep no state.
template <class TCollect>
void CollectFromSystem(TCollect collect, boost::shared_ptr<NZORHVK20::ICIMNamespace> ns,
                       std::vector<boost::shared_ptr<NZORHVK20::ICIMClass>>& classes) {
    SystemProcessPlatform platform;
    collect(platform, std::move(ns), classes);
}

// The narrowed request, for a plug-in whose TPlugin has CollectFor(platform,
// ns, classes, pids); nothing for the others.
template <class TPlugin, class = void>
class TProcessQuery {};

template <class TPlugin>
class TProcessQuery<TPlugin, std::void_t<decltype(&TPlugin::CollectFor)>>
    : public NZORHVK20::IPluginProcessQueryCallbacks {
public:
    void GetDataForProcesses(boost::shared_ptr<NZORHVK20::ICIMNamespace> ns,
                             std::vector<boost::shared_ptr<NZORHVK20::ICIMClass>>& classes,
                             const std::vector<pid_t>& pids) override {
        SystemProcessPlatform platform;
        TPlugin::CollectFor(platform, std::move(ns), classes, pids);
    }
};

// A plug-in object made and registered while its library loads, owned by the
// host from then on. No data members. TPlugin gives the identity (kName,
// kVersion) and the request: static void Collect(ProcessPlatform&, ns, classes),
// and may give CollectFor (TProcessQuery).
template <class TPlugin>
class TPluginCallbacks final : public NZORHVK20::IPluginCallbacks,
                               public NZORHVK20::IPluginBasicQueryCallbacks,
                               public TProcessQuery<TPlugin> {
public:
    TPluginCallbacks() { RegisterPluginObject(this); }
    ~TPluginCallbacks() override = default;

    int GetType() override { return kPluginType; }
    std::string GetName() override { return TPlugin::kName; }
    std::string GetVersion() override { return TPlugin::kVersion; }
    std::string GetInterfaceVersion() override { return PluginInterfaceVersion(); }
    void PrepareForUnload() override { delete this; }
    void Init() override {}
    void DeInit() override {}

    void GetData(boost::shared_ptr<NZORHVK20::ICIMNamespace> ns,
                 std::vector<boost::shared_ptr<NZORHVK20::ICIMClass>>& classes) override {
        CollectFromSystem(TPlugin::Collect, std::move(ns), classes);
    }
};

}  // namespace hvk::procfs
