/*
 * Counts process starts and exits by group on one worker thread, which takes notes from the tap
 * and is the sole user of the pending and group maps. A start waits in the pending map until its
 * exec, its end or its deadline, then it is classified, remembered and counted; an exit looks up
 * the remembered group. Callers see the worker's progress only through the totals and flags
 * guarded by the mutex, so the maps need no lock. No lock is held while an instance is requested
 * or classified, as that may take long.
 */
#include "server/metrics/ProcessEventCounts.h"

#include <sys/wait.h>

#include <csignal>
#include <utility>

#include "host/CIMValue.h"
#include "host/HVKException.h"

namespace hvk::server {

namespace {

// The names of the standard signals, by number (Linux, all architectures
// this builds for).
const char* const kSignalNames[] = {
    nullptr,     "SIGHUP",  "SIGINT",    "SIGQUIT", "SIGILL",   "SIGTRAP", "SIGABRT", "SIGBUS",
    "SIGFPE",    "SIGKILL", "SIGUSR1",   "SIGSEGV", "SIGUSR2",  "SIGPIPE", "SIGALRM", "SIGTERM",
    "SIGSTKFLT", "SIGCHLD", "SIGCONT",   "SIGSTOP", "SIGTSTP",  "SIGTTIN", "SIGTTOU", "SIGURG",
    "SIGXCPU",   "SIGXFSZ", "SIGVTALRM", "SIGPROF", "SIGWINCH", "SIGIO",   "SIGPWR",  "SIGSYS"};

}  // namespace

// Takes a raw wait status, not an exit code: 9 gives SIGKILL, 139 (signal 11 with the core flag
// 128) gives SIGSEGV, and 256, a normal exit with code 1, gives none.
std::string ExitSignalLabel(const std::optional<int>& waitStatus) {
    if (!waitStatus) return "unknown";
    if (!WIFSIGNALED(*waitStatus)) return "none";
    const int signal = WTERMSIG(*waitStatus);
    if (signal > 0 && signal < static_cast<int>(sizeof(kSignalNames) / sizeof(kSignalNames[0])))
        return kSignalNames[signal];
    // SIGRTMIN is a runtime value in glibc, so these names cannot stand in the table. Where it is
    // 34, signal 36 becomes SIGRTMIN+2, and 32 falls through to SIG32.
    if (signal >= SIGRTMIN && signal <= SIGRTMAX)
        return "SIGRTMIN+" + std::to_string(signal - SIGRTMIN);
    return "SIG" + std::to_string(signal);
}

// ---- the tally ----------------------------------------------------------------

ProcessEventTally::ProcessEventTally(ProcessEventTap& tap, Classify classify, KnownGroups known,
                                     KnownVersion version, std::size_t groupLimit)
    : tap_(tap),
      classify_(std::move(classify)),
      known_(std::move(known)),
      version_(std::move(version)),
      groupLimit_(groupLimit) {
    // Started in the body, once every member is constructed, because Run uses them at once.
    thread_ = std::thread([this] { Run(); });
}

ProcessEventTally::~ProcessEventTally() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    // Joined after the lock is released, since Run needs it to see the flag. Nothing wakes the
    // tap, so an idle worker may take up to its 200 ms wait to stop; notes still queued are not
    // counted.
    thread_.join();
}

ProcessEventTotals ProcessEventTally::Totals() const {
    ProcessEventTotals totals;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        totals = totals_;
    }
    totals.source = tap_.Source();
    // Two kinds of loss add up: those the source reported as kLost notes, and those the full queue
    // dropped.
    totals.lost += tap_.Dropped();
    return totals;
}

bool ProcessEventTally::Settle(std::chrono::milliseconds limit) const {
    const std::uint64_t accepted = tap_.Accepted();
    std::unique_lock<std::mutex> lock(mutex_);
    // Only notes accepted before the call must be handled, but any waiting start holds the result
    // back, so a limit below kExecWait can run out on a single fresh start.
    return idle_.wait_for(lock, limit, [&] { return handled_ >= accepted && !waiting_; });
}

void ProcessEventTally::Run() {
    for (;;) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) return;
        }
        std::chrono::milliseconds wait{200};
        if (!pending_.empty()) {
            auto due = pending_.begin()->second.due;
            for (const auto& [pid, each] : pending_) due = std::min(due, each.due);
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                due - std::chrono::steady_clock::now());
            // The cast cuts 0.4 ms left down to 0, and an overdue start gives a negative value;
            // the 1 ms floor keeps the loop from spinning.
            wait = std::max(std::chrono::milliseconds(1), std::min(wait, left));
        }
        const std::optional<ProcessEventNote> note = tap_.Pop(wait);
        const auto now = std::chrono::steady_clock::now();
        for (auto at = pending_.begin(); at != pending_.end();) {
            if (at->second.due > now) {
                ++at;
                continue;
            }
            const pid_t pid = at->first;
            const pid_t parent = at->second.parent;
            at = pending_.erase(at);
            Place(pid, parent);
        }
        if (note) Handle(*note);
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (note) ++handled_;
            // Set under the same lock as the count, so Settle cannot see a start as handled before
            // it also sees it waiting.
            waiting_ = !pending_.empty();
        }
        idle_.notify_all();
    }
}

void ProcessEventTally::Handle(const ProcessEventNote& note) {
    using Kind = ProcessEventNote::Kind;
    switch (note.kind) {
        case Kind::kStarted:
            // A bound on what waits for its program; past it, placed now.
            if (pending_.size() >= kRememberedProcesses) return Place(note.pid, note.parent);
            pending_[note.pid] = {std::chrono::steady_clock::now() + kExecWait, note.parent};
            return;
        case Kind::kExec:
            // An exec without a waiting start changes nothing: the process keeps the group it
            // started in.
            if (const auto at = pending_.find(note.pid); at != pending_.end()) {
                const pid_t parent = at->second.parent;
                pending_.erase(at);
                Place(note.pid, parent);
            }
            return;
        case Kind::kEnded: {
            // A process that ends while waiting is placed first, so its start is counted and its
            // exit finds a group.
            if (const auto at = pending_.find(note.pid); at != pending_.end()) {
                const pid_t parent = at->second.parent;
                pending_.erase(at);
                Place(note.pid, parent);
            }
            const std::optional<std::string> group = GroupOf(note.pid);
            // Forgotten once read, so that a later process with the same pid does not take over
            // this group.
            groups_.erase(note.pid);
            if (!group) return;
            const std::string signal = ExitSignalLabel(note.waitStatus);
            const std::lock_guard<std::mutex> lock(mutex_);
            if (Admit(*group)) ++totals_.exits[*group][signal];
            return;
        }
        case Kind::kLost: {
            const std::lock_guard<std::mutex> lock(mutex_);
            totals_.lost += note.lost;
            return;
        }
    }
}

void ProcessEventTally::Place(pid_t pid, pid_t parent) {
    std::string key;
    if (tap_.Complete()) {
        const std::string handle = std::to_string(pid);
        try {
            tap_.Complete()({pid}, [&](const NZORHVK20::ICIMInstance& instance) {
                const NZORHVK20::TCIMValue* value = instance.FindProperty("Handle");
                if (key.empty() && value != nullptr && value->ToString() == handle)
                    key = classify_(instance);
            });
        } catch (const NZORHVK20::THVKException&) {
            key.clear();  // gone, or the request failed: its parent's group will do
        }
    }
    std::optional<std::string> group;
    if (!key.empty()) group = key;
    else if (parent != 0) group = GroupOf(parent);
    // Remembered even without a group: GroupOf then answers with none instead of an older
    // process's group from the scrapes.
    Remember(pid, group);
    if (!group) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    if (Admit(*group)) ++totals_.starts[*group];
}

std::optional<std::string> ProcessEventTally::GroupOf(pid_t pid) {
    if (const auto at = groups_.find(pid); at != groups_.end()) return at->second;
    // Started before the counting: as the scrapes grouped it, read again
    // only when a scrape has happened since.
    const std::uint64_t version = version_();
    // The version is read before the groups; a scrape in between leaves the older number stored,
    // which costs another read later but keeps no stale map.
    if (!knownVersion_ || *knownVersion_ != version) {
        knownGroups_ = known_();
        knownVersion_ = version;
    }
    if (const auto at = knownGroups_.find(static_cast<std::uint32_t>(pid));
        at != knownGroups_.end())
        return at->second;
    return std::nullopt;
}

void ProcessEventTally::Remember(pid_t pid, std::optional<std::string> group) {
    // Only a pid new to the map joins the order; a replaced group keeps its place in it.
    if (groups_.insert_or_assign(pid, std::move(group)).second) groupsOrder_.push_back(pid);
    while (groups_.size() > kRememberedProcesses && !groupsOrder_.empty()) {
        groups_.erase(groupsOrder_.front());
        groupsOrder_.pop_front();
    }
    // Ended processes leave the map but not the order: trim what is stale.
    if (groupsOrder_.size() > 2 * kRememberedProcesses) {
        std::deque<pid_t> kept;
        for (const pid_t each : groupsOrder_)
            if (groups_.count(each)) kept.push_back(each);
        groupsOrder_ = std::move(kept);
    }
}

// The caller holds the mutex. Groups are counted over both maps without doubles: starts of a and b
// with exits of b and c make 2 + 1 = 3, so at a limit of 3 a new d is refused while a still
// counts.
bool ProcessEventTally::Admit(const std::string& group) {
    if (totals_.starts.count(group) || totals_.exits.count(group)) return true;
    std::size_t groups = totals_.starts.size();
    for (const auto& [name, bySignal] : totals_.exits) groups += totals_.starts.count(name) ? 0 : 1;
    if (groups < groupLimit_) return true;
    ++totals_.groupLimitErrors;
    return false;
}

}  // namespace hvk::server
