#pragma once

#include <sys/types.h>

#include <boost/shared_ptr.hpp>
#include <string>
#include <vector>

#include "host/MemoryCIMClass.h"
#include "host/PluginBasicQueryCallbacks.h"
#include "host/PluginManagerNamespace.h"

namespace hvk::runner {

// Every *.pi.so in the directory, sorted by name (byte order). Reads only
// that directory.
std::vector<std::string> DiscoverPlugins(const std::string& directory);

// <directory of this executable>/fromProgram, the executable found through
// /proc/self/exe. Throws NZORHVK20::THVKException (code 3) when the link
// cannot be read.
std::string DefaultPluginDirectory(const std::string& fromProgram);

// The pids that decimal Handle texts name; texts that name no possible pid
// (zero, out of range) are left out.
std::vector<pid_t> PidsOf(const std::vector<std::string>& handles);

// The plug-in manager of this process and the plug-ins it loaded. Installs
// its manager as the root object's plug-in manager for its lifetime.
class PluginHost {
public:
    PluginHost();
    ~PluginHost();
    PluginHost(const PluginHost&) = delete;
    PluginHost& operator=(const PluginHost&) = delete;

    // Loads each file once (two names of one file count once: same real
    // path) and calls Init on what it registers. All or nothing: on the
    // first failure every plug-in is unloaded again and the THVKException
    // (code 5, Detail "file: reason") leaves.
    void Load(const std::vector<std::string>& files);

    std::vector<NZORHVK20::TPluginManagerNamespace::TPlugin> Plugins() const;

    // Where a request for a class goes: to the loaded plug-in that the class
    // catalog names for it (by its GetName); for a class whose catalog
    // plug-in is not loaded, or that the catalog does not know, to every
    // loaded plug-in that the catalog names for no class (one built elsewhere
    // against the host's headers, which refuses what it does not serve).
    // Only plug-ins that answer data requests; empty when none is left.
    std::vector<NZORHVK20::IPluginBasicQueryCallbacks*> PluginsFor(
        const std::string& className) const;

    // The catalog's classes that a loaded plug-in serves, in catalog order.
    std::vector<std::string> ServedClasses() const;

    // "no plug-in serves class X; served: A, B" (or "served: none").
    std::string NotServedText(const std::string& className) const;

    // For each distinct class in the order given, one GetData on namespace
    // root/cimv2 with one in-memory class, named as the catalog spells it,
    // on each of PluginsFor(class) in load order; classes in a row that the
    // catalog gives to one plug-in share one GetData. Each committed instance
    // of the first class of a request goes to sink at its commit, the others'
    // after the request, class by class in the order given. What a plug-in throws leaves; THVKException
    // (code 2, Detail NotServedText) when no plug-in serves a class, before
    // any request.
    // With pids, a request whose classes all have a pid for Handle (the
    // process classes, the statistics class) goes, on each plug-in that
    // offers IPluginProcessQueryCallbacks, to GetDataForProcesses: what
    // GetData gives for those processes only, in its order. Every other
    // request is the full GetData, so the caller still filters by Handle.
    void Request(const std::vector<std::string>& classNames, const NZORHVK20::TCommitSink& sink,
                 const std::vector<pid_t>* pids = nullptr);

    // True when every plug-in of PluginsFor(className) (at least one) offers
    // the request narrowed to pids.
    bool Narrows(const std::string& className) const;

    // DeInit and PrepareForUnload on every object, then the libraries are closed.
    void Unload();

private:
    boost::shared_ptr<NZORHVK20::TPluginManagerNamespace> manager_;
};

}  // namespace hvk::runner
