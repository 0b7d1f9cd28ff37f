/*
 * Decides for each instance whether it passes the process, user and name filters, and remembers
 * which filter values were met. The constructor resolves numeric users once, so that Accept only
 * compares. Accept collects the matches of each filter first and records them only when all
 * filters pass. Unmatched therefore gives its final answer only after the last instance has gone
 * through Accept.
 */
#include "runner/InstanceFilter.h"

#include <fnmatch.h>
#include <pwd.h>

#include <limits>
#include <utility>
#include <vector>

namespace hvk::runner {

using NZORHVK20::ECIMType;

namespace {

// The property's text, or nothing when it is missing or not a string.
const std::string* TextOf(const NZORHVK20::ICIMInstance& instance, const char* property) {
    const NZORHVK20::TCIMValue* value = instance.FindProperty(property);
    return value && value->GetType() == ECIMType::kString ? &value->GetString() : nullptr;
}

// The decimal number that is all of text (a user id), or nothing.
std::optional<std::uint64_t> UserId(const std::string& text) {
    // Ten digits are enough for a 32-bit id and keep stoull from overflowing; an empty text, a
    // sign or a letter makes the value a plain name.
    if (text.empty() || text.size() > 10 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const std::uint64_t number = std::stoull(text);
    if (number > std::numeric_limits<uid_t>::max()) return std::nullopt;
    return number;
}

// The name of uid in the user database, or empty.
std::string UserNameOf(std::uint64_t uid) {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    // A failed lookup and an unknown id both give an empty name, which MatchedUsers skips, so the
    // number itself can still match.
    if (getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr)
        return {};
    return found->pw_name;
}

}  // namespace

InstanceFilter::InstanceFilter(FilterOptions options)
    : options_(std::move(options)), pids_(options_.pids.begin(), options_.pids.end()) {
    for (const std::string& given : options_.users) {
        User user{given, UserId(given), {}};
        if (user.uid) user.name = UserNameOf(*user.uid);
        users_.push_back(std::move(user));
    }
}

std::vector<const std::string*> InstanceFilter::MatchedUsers(
    const NZORHVK20::ICIMInstance& instance) const {
    const std::string* name = TextOf(instance, "User");
    const NZORHVK20::TCIMValue* realUid = instance.FindProperty("RealUserID");
    const bool hasUid = realUid && realUid->GetType() == ECIMType::kUInt64;
    std::vector<const std::string*> matched;
    for (const User& user : users_) {
        // With both a numeric value and a RealUserID, only the numbers count and User is ignored.
        // Otherwise User decides: the value 0 matches a User of "0", or "root" if the user
        // database gives id 0 that name.
        const bool match =
            user.uid && hasUid
                ? realUid->GetUInt64() == *user.uid
                : name && (*name == user.given || (!user.name.empty() && *name == user.name));
        // The pointers refer to strings in users_, which stays unchanged after construction.
        if (match) matched.push_back(&user.given);
    }
    return matched;
}

bool InstanceFilter::Accept(const NZORHVK20::ICIMInstance& instance) {
    const std::string* handle = nullptr;
    std::vector<const std::string*> users;
    if (!pids_.empty()) {
        // A thread belongs to the process its ProcessHandle names.
        handle = TextOf(instance, "ProcessHandle");
        // Handle is used only when ProcessHandle is absent or not a string, so a process id
        // selects all threads of that process too.
        if (!handle) handle = TextOf(instance, "Handle");
        if (!handle || pids_.count(*handle) == 0) return false;
    }
    if (!users_.empty()) {
        users = MatchedUsers(instance);
        if (users.empty()) return false;
    }
    std::vector<const std::string*> globs;
    if (!options_.names.empty()) {
        const std::string* name = TextOf(instance, "Name");
        if (!name) return false;
        for (const std::string& glob : options_.names) {
            // The loop goes on after a hit, so that overlapping globs such as a* and ab* both
            // count as matched by "abc".
            if (fnmatch(glob.c_str(), name->c_str(), 0) == 0) globs.push_back(&glob);
        }
        if (globs.empty()) return false;
    }
    // Reached only when every given filter passed; an instance that has the right pid but the
    // wrong user leaves that pid unmatched.
    if (handle) matchedPids_.insert(*handle);
    for (const std::string* user : users) matchedUsers_.insert(*user);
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
