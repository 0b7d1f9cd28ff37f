#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/CIMInstance.h"

namespace hvk::server {

// What the metrics take of one process event.
struct ProcessEventNote {
    enum class Kind { kStarted, kExec, kEnded, kLost };
    Kind kind = Kind::kStarted;
    pid_t pid = 0;
    pid_t parent = 0;               // 0 where the source does not give it
    std::optional<int> waitStatus;  // kEnded, where the source gives it
    std::uint64_t lost = 0;         // kLost: how many, where known
};

// The signal label of an exit: the terminating signal's name ("SIGKILL"),
// "none" for a normal exit, "unknown" without a wait status.
std::string ExitSignalLabel(const std::optional<int>& waitStatus);

// Where the event thread hands process events to the metrics: a bounded
// queue that never blocks it (a note past the capacity is counted as lost),
// and the name of the source in use. Safe from several threads. Defined
// here whole: the runner makes it, apart from the server's module.
class ProcessEventTap {
public:
    // The Unix plug-in's request narrowed to these pids; empty: none.
    using Completion = std::function<void(
        const std::vector<pid_t>&, const std::function<void(const NZORHVK20::ICIMInstance&)>&)>;

    explicit ProcessEventTap(Completion complete, std::size_t capacity = 4096)
        : complete_(std::move(complete)), capacity_(capacity) {}

    const Completion& Complete() const noexcept { return complete_; }

    void Opened(std::string source) {
        const std::lock_guard<std::mutex> lock(mutex_);
        source_ = std::move(source);
    }
    std::string Source() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return source_;
    }
    void Record(const ProcessEventNote& note) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (notes_.size() >= capacity_) {
                ++dropped_;
                return;
            }
            notes_.push_back(note);
            ++accepted_;
        }
        ready_.notify_one();
    }

    // The oldest note, waiting up to limit; nullopt on the timeout.
    std::optional<ProcessEventNote> Pop(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait_for(lock, limit, [this] { return !notes_.empty(); });
        if (notes_.empty()) return std::nullopt;
        ProcessEventNote note = notes_.front();
        notes_.pop_front();
        return note;
    }
    std::uint64_t Dropped() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return dropped_;
    }
    // Notes queued so far, the dropped ones not included.
    std::uint64_t Accepted() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return accepted_;
    }

private:
    const Completion complete_;
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<ProcessEventNote> notes_;
    std::uint64_t dropped_ = 0;
    std::uint64_t accepted_ = 0;
    std::string source_;
};

// What the families of the process events show.
struct ProcessEventTotals {
    std::string source;                                                 // empty until it opened
    std::map<std::string, std::uint64_t> starts;                        // by group key
    std::map<std::string, std::map<std::string, std::uint64_t>> exits;  // group, signal
    std::uint64_t lost = 0;
    std::uint64_t groupLimitErrors = 0;
};

// Reads a tap on a thread of its own and counts starts and exits by group,
// each in the group it had when it started. A start is classified once the
// process ran its program (or after kExecWait); a process without an
// instance by then, or that its classification leaves without a group,
// takes its parent's. An exit of a process started before the counting
// began takes the group the scrapes' counters gave it. Past groupLimit
// groups, a new group's events are counted as group-limit errors.
class ProcessEventTally {
public:
    static constexpr std::chrono::milliseconds kExecWait{100};
    static constexpr std::size_t kRememberedProcesses = 65536;

    // The group key of an instance, empty for none.
    using Classify = std::function<std::string(const NZORHVK20::ICIMInstance&)>;
    // The group of each process the scrapes know, by pid, and a number that
    // changes when that can have changed.
    using KnownGroups = std::function<std::unordered_map<std::uint32_t, std::string>()>;
    using KnownVersion = std::function<std::uint64_t()>;

    ProcessEventTally(ProcessEventTap& tap, Classify classify, KnownGroups known,
                      KnownVersion version, std::size_t groupLimit);
    ~ProcessEventTally();
    ProcessEventTally(const ProcessEventTally&) = delete;
    ProcessEventTally& operator=(const ProcessEventTally&) = delete;

    ProcessEventTotals Totals() const;
    // True once every note recorded so far is counted, within limit.
    bool Settle(std::chrono::milliseconds limit) const;

private:
    void Run();
    void Handle(const ProcessEventNote& note);
    void Place(pid_t pid, pid_t parent);
    std::optional<std::string> GroupOf(pid_t pid);
    void Remember(pid_t pid, std::optional<std::string> group);
    // Whether group may be counted under the lock: false past the limit.
    bool Admit(const std::string& group);

    ProcessEventTap& tap_;
    const Classify classify_;
    const KnownGroups known_;
    const KnownVersion version_;
    const std::size_t groupLimit_;

    // The worker's own.
    struct Pending {
        std::chrono::steady_clock::time_point due;
        pid_t parent = 0;
    };
    std::map<pid_t, Pending> pending_;
    std::unordered_map<pid_t, std::optional<std::string>> groups_;
    std::deque<pid_t> groupsOrder_;
    std::unordered_map<std::uint32_t, std::string> knownGroups_;
    std::optional<std::uint64_t> knownVersion_;

    mutable std::mutex mutex_;
    mutable std::condition_variable idle_;
    std::uint64_t handled_ = 0;
    bool waiting_ = false;  // starts wait for their program
    bool stopping_ = false;
    ProcessEventTotals totals_;
    std::thread thread_;
};

}  // namespace hvk::server
