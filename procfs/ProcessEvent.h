#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace hvk::procfs {

enum class ProcessEventKind {
    kStarted,  // a new process (the fork of a new thread group)
    kExec,     // the process runs a new program
    kChanged,  // its real uid or its command name changed
    kEnded,    // the process ended
    kLost,     // events are missing here; what the consumer holds is stale
};

// "started", "exec", "changed", "ended", "lost".
const char* KindName(ProcessEventKind kind) noexcept;

// One change of the process table, as a source saw it. A pid is always a
// thread group id: threads are never reported.
struct ProcessEvent {
    ProcessEventKind kind = ProcessEventKind::kStarted;
    pid_t pid = 0;                // 0 for kLost
    std::optional<pid_t> parent;  // where the source gives it
    std::chrono::system_clock::time_point time;
    // The start time of stat field 22, in clock ticks after boot, where the
    // source read it: with the pid, the identity of the process.
    std::optional<std::uint64_t> startTicks;
    // kChanged: the new ids (real and effective) or the new command name.
    std::optional<uid_t> uid;
    std::optional<uid_t> effectiveUid;
    std::optional<std::string> comm;
    // kEnded: the wait status, where the source gives it.
    std::optional<int> waitStatus;
    // kLost: how many events are missing; nullopt when nobody can tell
    // (the kernel dropped them).
    std::optional<std::uint64_t> lostCount;
    // Found by the rescan that follows a loss, not seen as it happened.
    bool resynced = false;
};

// WEXITSTATUS of an ended process that exited; nullopt otherwise.
std::optional<int> ExitCode(const ProcessEvent& event) noexcept;
// WTERMSIG of an ended process that a signal ended; nullopt otherwise.
std::optional<int> TermSignal(const ProcessEvent& event) noexcept;

}  // namespace hvk::procfs
