/*
 * Finds, loads and queries the plug-ins that supply CIM instances. Load brings the libraries in
 * and initialises them; Request then maps each class to its plug-ins through the catalog, groups
 * neighbouring classes that share one, and passes the committed instances to the caller's sink in
 * class order. The plug-in manager is shared with TRootObject for the host's lifetime. Callback
 * pointers handed out by PluginsFor and Plugins belong to the manager and must not be used after
 * Unload.
 */
#include "runner/PluginHost.h"

#include <dirent.h>
#include <unistd.h>
#include <algorithm>
#include <boost/make_shared.hpp>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "catalog/ClassCatalog.h"
#include "host/CIMNamespace.h"
#include "host/HVKException.h"
#include "host/PluginBasicQueryCallbacks.h"
#include "host/PluginProcessQueryCallbacks.h"
#include "host/RootObject.h"

namespace hvk::runner {

using NZORHVK20::THVKException;
using NZORHVK20::THVKStatusCode;

std::vector<std::string> DiscoverPlugins(const std::string& directory) {
    std::vector<std::string> files;
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(directory.c_str()), closedir);
    // A directory that cannot be opened counts as one without plug-ins, not as an error.
    if (!dir) return files;
    static const std::string suffix = ".pi.so";
    while (const dirent* entry = readdir(dir.get())) {
        const std::string name = entry->d_name;
        // The strict comparison leaves out a file named just ".pi.so".
        if (name.size() > suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            files.push_back(directory + "/" + name);
        }
    }
    // readdir gives no fixed order; sorting makes the load order the same on each run.
    std::sort(files.begin(), files.end());
    return files;
}

std::string DefaultPluginDirectory(const std::string& fromProgram) {
    char buffer[PATH_MAX];
    // readlink adds no terminating zero, so the string below is built from the returned length.
    const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0) {
        throw THVKException(THVKStatusCode::kDataSourceUnavailable,
                            std::string("/proc/self/exe: ") + std::strerror(errno));
    }
    std::string exe(buffer, static_cast<std::size_t>(length));
    const std::size_t slash = exe.rfind('/');
    // For a program at /opt/x/bin/run and "../lib" this gives /opt/x/bin/../lib; the result is not
    // normalised.
    return (slash == std::string::npos ? std::string(".") : exe.substr(0, slash)) + "/" +
           fromProgram;
}

namespace {

// Whether the catalog routes some class to a plug-in of that name.
bool IsCatalogPlugin(const std::string& name) {
    for (const ClassFact& fact : kClasses) {
        if (fact.source == ClassSource::kPlugin && fact.plugin == name) return true;
    }
    return false;
}

std::string RealPath(const std::string& file) {
    // realpath allocates the result with malloc, so it is released with free, after the return
    // below has copied it into a string.
    const std::unique_ptr<char, void (*)(void*)> resolved(realpath(file.c_str(), nullptr),
                                                          std::free);
    if (!resolved)
        throw THVKException(THVKStatusCode::kFileNotReadable, file + ": " + std::strerror(errno));
    return resolved.get();
}

}  // namespace

PluginHost::PluginHost() : manager_(boost::make_shared<NZORHVK20::TPluginManagerNamespace>()) {
    NZORHVK20::TRootObject::SetPluginManager(manager_);
}

PluginHost::~PluginHost() {
    // The plug-ins go first, so that TRootObject still has the manager while their DeInit runs.
    Unload();
    NZORHVK20::TRootObject::SetPluginManager({});
}

void PluginHost::Load(const std::vector<std::string>& files) {
    // Resolve all names first, so that a missing file loads nothing at all;
    // the real path also keeps dlopen from searching the library path.
    std::vector<std::string> paths;
    for (const std::string& file : files) {
        std::string path = RealPath(file);
        // Compared after resolving, so a file and a symbolic link to it are loaded once.
        if (std::find(paths.begin(), paths.end(), path) == paths.end())
            paths.push_back(std::move(path));
    }
    try {
        for (const std::string& path : paths) {
            // One library may bring several plug-ins. All of them are initialised before the next
            // library is loaded.
            for (NZORHVK20::IPluginCallbacks* plugin : manager_->LoadPlugin(path)) plugin->Init();
        }
    } catch (const THVKException&) {
        // All or nothing: this also drops plug-ins that an earlier Load call brought in.
        Unload();
        throw;
    }
}

std::vector<NZORHVK20::TPluginManagerNamespace::TPlugin> PluginHost::Plugins() const {
    return manager_->GetPlugins();
}

namespace {

// Two classes that the catalog gives to one plug-in: one request serves both.
// A plug-in built elsewhere gets one class a request, as it always did.
bool SameCatalogPlugin(const std::string& a, const std::string& b) {
    // FindClass gives null for a class the catalog does not know; such a class is never grouped.
    const ClassFact* first = FindClass(a);
    const ClassFact* second = FindClass(b);
    return first && second && first->source == ClassSource::kPlugin &&
           second->source == ClassSource::kPlugin && first->plugin == second->plugin;
}

}  // namespace

// The catalog's plug-in for the class wins alone when it is loaded. Otherwise every plug-in whose
// name the catalog does not know is returned, as it may serve the class. A catalog plug-in that
// belongs to other classes is never returned.
std::vector<NZORHVK20::IPluginBasicQueryCallbacks*> PluginHost::PluginsFor(
    const std::string& className) const {
    const ClassFact* fact = FindClass(className);
    const std::string_view owner =
        fact && fact->source == ClassSource::kPlugin ? fact->plugin : std::string_view();
    std::vector<NZORHVK20::IPluginBasicQueryCallbacks*> named, foreign;
    for (const auto& plugin : manager_->GetPlugins()) {
        auto* query = dynamic_cast<NZORHVK20::IPluginBasicQueryCallbacks*>(plugin.callbacks);
        // A plug-in without the basic query interface cannot answer GetData.
        if (!query) continue;
        const std::string name = plugin.callbacks->GetName();
        if (!owner.empty() && name == owner) {
            named.push_back(query);
        } else if (!IsCatalogPlugin(name)) {
            foreign.push_back(query);
        }
    }
    return named.empty() ? foreign : named;
}

std::vector<std::string> PluginHost::ServedClasses() const {
    std::vector<std::string> served;
    for (const ClassFact& fact : kClasses) {
        if (fact.source != ClassSource::kPlugin) continue;
        for (const auto& plugin : manager_->GetPlugins()) {
            // Only catalog classes can be listed, in catalog order; what a plug-in unknown to the
            // catalog serves does not show up here.
            if (plugin.callbacks->GetName() == fact.plugin &&
                dynamic_cast<NZORHVK20::IPluginBasicQueryCallbacks*>(plugin.callbacks)) {
                served.emplace_back(fact.name);
                break;
            }
        }
    }
    return served;
}

std::string PluginHost::NotServedText(const std::string& className) const {
    std::string served;
    for (const std::string& name : ServedClasses()) served += (served.empty() ? "" : ", ") + name;
    return "no plug-in serves class " + className +
           "; served: " + (served.empty() ? std::string("none") : served);
}

std::vector<pid_t> PidsOf(const std::vector<std::string>& handles) {
    std::vector<pid_t> pids;
    for (const std::string& handle : handles) {
        errno = 0;
        char* end = nullptr;
        const long value = std::strtol(handle.c_str(), &end, 10);
        // strtol accepts an empty string as 0 and stops quietly at the first bad character, hence
        // the checks. "42" is kept, while "", "42x", "0", "-5" and "2147483648" are dropped
        // without an error, so the result can be shorter than the input or empty.
        if (errno == 0 && !handle.empty() && *end == '\0' && value > 0 && value <= INT_MAX)
            pids.push_back(static_cast<pid_t>(value));
    }
    return pids;
}

namespace {

// The classes whose Handle is a process's pid: those a pid set narrows.
bool HandleIsPid(const std::string& name) {
    const ClassFact* fact = FindClass(name);
    const ClassFact* process = FindClass("CIM_Process");
    return fact &&
           ((process && IsSubclassOf(*fact, *process)) || name == kUnixProcessStatisticsClassName);
}

}  // namespace

bool PluginHost::Narrows(const std::string& className) const {
    const auto plugins = PluginsFor(className);
    // all_of is true for an empty list, so a class with no plug-in needs the separate check. One
    // plug-in that cannot take pids is enough for false.
    return !plugins.empty() && std::all_of(plugins.begin(), plugins.end(), [](auto* query) {
        return dynamic_cast<NZORHVK20::IPluginProcessQueryCallbacks*>(query) != nullptr;
    });
}

void PluginHost::Request(const std::vector<std::string>& classNames,
                         const NZORHVK20::TCommitSink& sink, const std::vector<pid_t>* pids) {
    std::vector<std::string> names;
    for (const std::string& requested : classNames) {
        const ClassFact* fact = FindClass(requested);
        // The catalog's spelling replaces the caller's, so two spellings FindClass resolves to one
        // class count as duplicates, and the first keeps its place.
        std::string name = fact ? std::string(fact->name) : requested;
        if (std::find(names.begin(), names.end(), name) != names.end()) continue;
        // Checked for all classes before any plug-in is asked, so an unserved class fails the
        // request with nothing written.
        if (PluginsFor(name).empty())
            throw THVKException(THVKStatusCode::kClassNotSupported, NotServedText(requested));
        names.push_back(std::move(name));
    }
    const boost::shared_ptr<NZORHVK20::ICIMNamespace> ns =
        boost::make_shared<NZORHVK20::TCIMNamespace>("root/cimv2");
    // Classes in a row that go to the same plug-ins are asked in one GetData,
    // so that one pass serves them all. The first streams to the sink; the
    // others' instances wait and follow in the order given.
    for (std::size_t first = 0; first < names.size();) {
        const auto plugins = PluginsFor(names[first]);
        std::size_t end = first + 1;
        while (end < names.size() && SameCatalogPlugin(names[first], names[end])) ++end;
        // Sized once and never resized, because the sinks below keep references to its elements.
        // Element 0 stays empty: that class streams.
        std::vector<std::vector<boost::shared_ptr<NZORHVK20::ICIMInstance>>> held(end - first);
        std::vector<boost::shared_ptr<NZORHVK20::ICIMClass>> classes{
            boost::make_shared<NZORHVK20::TMemoryCIMClass>(names[first], sink)};
        for (std::size_t i = first + 1; i < end; ++i) {
            auto& kept = held[i - first];
            classes.push_back(boost::make_shared<NZORHVK20::TMemoryCIMClass>(
                names[i], [&kept, name = names[i]](const NZORHVK20::ICIMInstance& instance) {
                    // The instance is only lent to the sink for the call, so what has to wait is
                    // copied.
                    auto copy = boost::make_shared<NZORHVK20::TMemoryCIMInstance>(name, nullptr);
                    for (const auto& [property, value] : instance.GetProperties())
                        copy->SetProperty(property, value, {});
                    kept.push_back(std::move(copy));
                }));
        }
        // One GetData covers the group, so a single class whose Handle is not a pid turns
        // narrowing off for all of it. An empty pid list still narrows; only a null pointer means
        // no restriction.
        const bool narrow =
            pids && std::all_of(names.begin() + first, names.begin() + end, HandleIsPid);
        const auto writeHeld = [&] {
            for (const auto& kept : held) {
                for (const auto& instance : kept) sink(*instance);
            }
        };
        try {
            for (NZORHVK20::IPluginBasicQueryCallbacks* query : plugins) {
                auto* narrowed = narrow
                                     ? dynamic_cast<NZORHVK20::IPluginProcessQueryCallbacks*>(query)
                                     : nullptr;
                // GetData is not told the pids, so the sink can receive instances of other
                // processes; the caller still has to filter.
                if (narrowed) narrowed->GetDataForProcesses(ns, classes, *pids);
                else query->GetData(ns, classes);
            }
        } catch (...) {
            // What was committed before a failure is still delivered.
            writeHeld();
            // Rethrowing ends the request here, and the groups after this one are not asked.
            throw;
        }
        writeHeld();
        first = end;
    }
}

void PluginHost::Unload() {
    // DeInit has to run while the libraries are still loaded, so it comes before UnloadAll.
    for (const auto& plugin : manager_->GetPlugins()) plugin.callbacks->DeInit();
    manager_->UnloadAll();
}

}  // namespace hvk::runner
