#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/CIMInstance.h"

namespace hvk::runner {

// The filters of one run: an instance is written when it passes every
// filter that is given (a list passes when any of its values matches).
struct FilterOptions {
    std::vector<std::string> pids;  // Handle, decimal without leading zeros
    // User, exactly; a number N matches RealUserID where the instance has
    // it, else a User that is N's name or N itself.
    std::vector<std::string> users;
    std::vector<std::string> names;  // shell globs (fnmatch) on Name
};

class InstanceFilter {
public:
    explicit InstanceFilter(FilterOptions options);

    // True when the instance is to be written; then each value it matched
    // counts as matched.
    bool Accept(const NZORHVK20::ICIMInstance& instance);

    // One line per value that no written instance matched, in the order of
    // the options: "no process with pid 7", "no process of user alice",
    // "no process whose name matches 'x*'".
    std::vector<std::string> Unmatched() const;

private:
    struct User {
        std::string given;
        std::optional<std::uint64_t> uid;  // when given is a number
        std::string name;                  // the uid's name in the user database, if any
    };

    // The values of users that the instance matches.
    std::vector<const std::string*> MatchedUsers(const NZORHVK20::ICIMInstance& instance) const;

    FilterOptions options_;
    std::set<std::string> pids_;
    std::vector<User> users_;
    std::set<std::string> matchedPids_, matchedUsers_, matchedNames_;
};

}  // namespace hvk::runner
