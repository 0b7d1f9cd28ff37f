#pragma once

#include <set>
#include <string>
#include <vector>

#include "host/CIMInstance.h"

namespace hvk::runner {

// The filters of one run: an instance is written when it passes every
// filter that is given (a list passes when any of its values matches).
struct FilterOptions {
    std::vector<std::string> pids;   // Handle, decimal without leading zeros
    std::vector<std::string> users;  // User, exactly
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
    FilterOptions options_;
    std::set<std::string> pids_, users_;
    std::set<std::string> matchedPids_, matchedUsers_, matchedNames_;
};

}  // namespace hvk::runner
