#include "runner/InstanceFilter.h"

#include <fnmatch.h>

#include <utility>

namespace hvk::runner {

using NZORHVK20::ECIMType;

namespace {

// The property's text, or nothing when it is missing or not a string.
const std::string* TextOf(const NZORHVK20::ICIMInstance& instance, const char* property) {
    const NZORHVK20::TCIMValue* value = instance.FindProperty(property);
    return value && value->GetType() == ECIMType::kString ? &value->GetString() : nullptr;
}

}  // namespace

InstanceFilter::InstanceFilter(FilterOptions options)
    : options_(std::move(options)),
      pids_(options_.pids.begin(), options_.pids.end()),
      users_(options_.users.begin(), options_.users.end()) {}

bool InstanceFilter::Accept(const NZORHVK20::ICIMInstance& instance) {
    const std::string* handle = nullptr;
    const std::string* user = nullptr;
    if (!pids_.empty()) {
        // A thread belongs to the process its ProcessHandle names.
        handle = TextOf(instance, "ProcessHandle");
        if (!handle) handle = TextOf(instance, "Handle");
        if (!handle || pids_.count(*handle) == 0) return false;
    }
    if (!users_.empty()) {
        user = TextOf(instance, "User");
        if (!user || users_.count(*user) == 0) return false;
    }
    std::vector<const std::string*> globs;
    if (!options_.names.empty()) {
        const std::string* name = TextOf(instance, "Name");
        if (!name) return false;
        for (const std::string& glob : options_.names) {
            if (fnmatch(glob.c_str(), name->c_str(), 0) == 0) globs.push_back(&glob);
        }
        if (globs.empty()) return false;
    }
    if (handle) matchedPids_.insert(*handle);
    if (user) matchedUsers_.insert(*user);
    for (const std::string* glob : globs) matchedNames_.insert(*glob);
    return true;
}

std::vector<std::string> InstanceFilter::Unmatched() const {
    std::vector<std::string> lines;
    for (const std::string& pid : options_.pids)
        if (matchedPids_.count(pid) == 0) lines.push_back("no process with pid " + pid);
    for (const std::string& user : options_.users)
        if (matchedUsers_.count(user) == 0) lines.push_back("no process of user " + user);
    for (const std::string& glob : options_.names)
        if (matchedNames_.count(glob) == 0)
            lines.push_back("no process whose name matches '" + glob + "'");
    return lines;
}

}  // namespace hvk::runner
