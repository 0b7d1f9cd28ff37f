#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "procfs/ProcTree.h"
#include "procfs/ProcessEvent.h"

namespace hvk::procfs {

// What tells one process from another that reuses its pid later.
struct ProcessIdentity {
    std::optional<pid_t> parent;
    std::optional<std::uint64_t> startTicks;  // stat field 22; nullopt: unknown
};

// The processes of a /proc root at one moment, by pid.
using ProcessSnapshot = std::map<pid_t, ProcessIdentity>;

// The pid, parent and start time of a stat text, read after the last ')' so
// that a command name cannot shift them:
//   4242 (sleep) S 4100 4242 4100 34816 4242 4194304 ... 0 20 0 1 0 123456 ...
// nullopt when a field is missing or not a plain decimal.
struct StatIdentity {
    pid_t pid = 0;
    pid_t parent = 0;
    std::uint64_t startTicks = 0;
};
std::optional<StatIdentity> ParseStatIdentity(std::string_view stat);

// Every numeric entry of the root whose stat file reads and parses; an
// entry that vanishes during the scan is left out. An empty snapshot when
// the root cannot be scanned.
ProcessSnapshot TakeSnapshot(const ProcTree& tree);

// Appends the ends (pids gone, or reused by a process with another start
// time) and then the starts of `after` against `before`, each in pid order,
// dated `time`. A start time that either side does not know matches any.
void DiffSnapshots(const ProcessSnapshot& before, const ProcessSnapshot& after,
                   std::chrono::system_clock::time_point time, std::vector<ProcessEvent>& out);

}  // namespace hvk::procfs
