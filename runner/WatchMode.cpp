/*
 * Follows process events and writes a record for those that pass the filters. Watch installs the
 * stop signals, opens the event source and wraps stream and plug-ins in adapters, then hands them
 * to RunWatch. RunWatch primes a Watcher with one broad request and then feeds it one event per
 * turn, until the count, the duration, the stop flag, a bad output stream or a failed source ends
 * the loop. For a start, exec or change the Watcher reads the process's instance, filters it and
 * keeps it in InstanceCache; an end is written from that cache, because the process can no longer
 * be read.
 */
#include "runner/WatchMode.h"

#include <signal.h>

#include <algorithm>
#include <boost/make_shared.hpp>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

#include "catalog/ClassCatalog.h"
#include "host/CIMNamespace.h"
#include "host/HVKException.h"
#include "host/PluginProcessQueryCallbacks.h"
#include "procfs/EventStream.h"
#include "procfs/OpenEventSource.h"
#include "runner/TextEscape.h"

namespace hvk::runner {

using NZORHVK20::ICIMInstance;
using NZORHVK20::THVKException;
using NZORHVK20::TMemoryCIMInstance;
using procfs::ProcessEvent;
using procfs::ProcessEventKind;

WatchEvents::~WatchEvents() = default;
WatchInstances::~WatchInstances() = default;

namespace {

constexpr std::chrono::milliseconds kStopCheck(100);  // how soon a stop or the duration is seen

// Escapes the whole message, since it may carry exception details or the text given for --pid.
// Line breaks are escaped too, so a message stays on one line.
void Complain(std::ostream& err, const std::string& text) {
    err << "hvk-inventory: " << EscapeTerminalText(text) << '\n';
}

std::string FailureText(const THVKException& error) {
    std::string text =
        "status " + std::to_string(error.GetStatusCode().GetCode()) + ": " + error.what();
    if (!error.Detail().empty()) text += " (" + error.Detail() + ")";
    return text;
}

// Sets the same properties on a new instance, so that the result can be kept after the sink call
// that supplied the original has returned.
boost::shared_ptr<TMemoryCIMInstance> CopyOf(const ICIMInstance& instance) {
    auto copy = boost::make_shared<TMemoryCIMInstance>(instance.GetClassName(), nullptr);
    for (const auto& [property, value] : instance.GetProperties())
        copy->SetProperty(property, value, {});
    return copy;
}

// A decimal process number; 0 for anything else, or one past what pid_t holds.
pid_t ParsePid(const std::string& text) {
    pid_t pid = 0;
    for (const char digit : text) {
        // Tested before the multiplication so that it cannot overflow. With a 32-bit pid_t the
        // bound is 214748363, and 214748363 * 10 + 9 = 2147483639 still fits. An empty text skips
        // the loop and gives 0 as well.
        if (digit < '0' || digit > '9' || pid > (std::numeric_limits<pid_t>::max() - 9) / 10)
            return 0;
        pid = pid * 10 + (digit - '0');
    }
    return pid;
}

// The pid an instance is of (its Handle); 0 when it has none.
pid_t PidOf(const ICIMInstance& instance) {
    const NZORHVK20::TCIMValue* handle = instance.FindProperty("Handle");
    if (!handle || handle->GetType() != NZORHVK20::ECIMType::kString) return 0;
    return ParsePid(handle->GetString());
}

// The last instance of each process that passed the filters, bounded: past
// the limit the entry updated longest ago goes.
class InstanceCache {
public:
    // A limit of at least 1 means that Put evicts an older entry, not the one it has just added.
    explicit InstanceCache(std::size_t limit) : limit_(std::max<std::size_t>(limit, 1)) {}

    // Erasing first removes the pid's old stamp, so entries_ and order_ keep matching one to one.
    // With a limit of 2, putting 5, 7, 5, 9 gives stamps 1 to 4; the second 5 moves that pid to
    // stamp 3, so adding 9 evicts 7, whose stamp 2 is now the lowest.
    void Put(pid_t pid, boost::shared_ptr<TMemoryCIMInstance> instance) {
        Erase(pid);
        entries_[pid] = Entry{std::move(instance), ++stamp_};
        order_[stamp_] = pid;
        if (entries_.size() > limit_) Erase(order_.begin()->second);
    }
    // The pointer belongs to the cache and dies with the entry, so use it before the next Put or
    // Erase. Looking an entry up does not make it newer.
    const ICIMInstance* Find(pid_t pid) const {
        const auto found = entries_.find(pid);
        return found == entries_.end() ? nullptr : found->second.instance.get();
    }
    void Erase(pid_t pid) {
        const auto found = entries_.find(pid);
        if (found == entries_.end()) return;
        order_.erase(found->second.stamp);
        entries_.erase(found);
    }

private:
    struct Entry {
        boost::shared_ptr<TMemoryCIMInstance> instance;
        std::uint64_t stamp = 0;
    };
    std::size_t limit_;
    std::uint64_t stamp_ = 0;
    std::unordered_map<pid_t, Entry> entries_;
    std::map<std::uint64_t, pid_t> order_;  // stamp -> pid, oldest first
};

// Completes, filters and writes events one at a time.
class Watcher {
public:
    Watcher(WatchInstances& instances, const WatchSettings& settings, WatchWriter& writer,
            std::ostream& err)
        : instances_(instances),
          writer_(writer),
          err_(err),
          filter_(FilterOptions{{}, settings.filter.users, settings.filter.names}),
          byInstance_(!settings.filter.users.empty() || !settings.filter.names.empty()),
          byPid_(!settings.filter.pids.empty()),
          cache_(settings.cacheLimit) {}

    // One request for every process the filters may pass: with --pid, only
    // those and their descendants in `parents`. False when the request
    // failed, or none of the --pid processes exists.
    bool Prime(const std::vector<std::string>& pids, const procfs::ProcessSnapshot& parents) {
        // The pid goes into seen_ even when the filter rejects the instance, so that "no process
        // with pid" below speaks of existence and not of the user or name filter.
        const NZORHVK20::TCommitSink keep = [this](const ICIMInstance& instance) {
            const pid_t pid = PidOf(instance);
            if (pid > 0 && filter_.Accept(instance)) cache_.Put(pid, CopyOf(instance));
            seen_.insert(pid);
        };
        try {
            if (!byPid_) {
                instances_.ReadAll(keep);
                return true;
            }
            // Parent to children, the reverse of what the snapshot stores, so that the walk below
            // can go downwards.
            std::multimap<pid_t, pid_t> children;
            for (const auto& [pid, identity] : parents) {
                if (identity.parent) children.emplace(*identity.parent, pid);
            }
            std::vector<pid_t> roots;
            for (const std::string& pid : pids) roots.push_back(ParsePid(pid));
            std::vector<pid_t> pending = roots;
            // Depth-first walk with its own stack. With --pid 10, where 10 started 11 and 11
            // started 12, tracked_ ends as 10, 11 and 12.
            while (!pending.empty()) {
                const pid_t pid = pending.back();
                pending.pop_back();
                // The insert doubles as the visited check: a pid given twice, or one that is also
                // a descendant of another, is expanded once, and a loop in the parent data cannot
                // keep the walk going.
                if (!tracked_.insert(pid).second) continue;
                const auto range = children.equal_range(pid);
                for (auto child = range.first; child != range.second; ++child)
                    pending.push_back(child->second);
            }
            instances_.Read(std::vector<pid_t>(tracked_.begin(), tracked_.end()), keep);
            bool any = false;
            // roots and pids run in parallel, so the message shows the text as it was given. One
            // existing process is enough to go on; the missing ones are reported and no longer
            // tracked.
            for (std::size_t i = 0; i < roots.size(); ++i) {
                if (roots[i] > 0 && seen_.count(roots[i]) > 0) {
                    any = true;
                } else {
                    Complain(err_, "no process with pid " + pids[i]);
                    tracked_.erase(roots[i]);
                }
            }
            return any;
        } catch (const THVKException& error) {
            Complain(err_, "request failed: " + FailureText(error));
            return false;
        }
    }

    // Writes the event if it passes the filters; the records written so far.
    std::uint64_t Handle(const ProcessEvent& event) {
        switch (event.kind) {
            case ProcessEventKind::kLost:
                // A lost record stands for no single process, so no filter is applied, but it
                // counts towards the total like the others.
                Write(event, nullptr);
                break;
            case ProcessEventKind::kStarted:
                if (byPid_) {
                    // A child of a tracked process becomes tracked itself, so its own children
                    // will match later. With 10 tracked, the start of 20 with parent 10 adds 20,
                    // and then a start with parent 20 passes too. A pid that Prime already found
                    // is accepted without looking at its parent.
                    const bool child = event.parent && tracked_.count(*event.parent) > 0;
                    if (!child && tracked_.count(event.pid) == 0) break;
                    tracked_.insert(event.pid);
                }
                // Has to come before Complete, which takes a cache entry as proof that this
                // process has passed the filters.
                cache_.Erase(event.pid);  // a pid reused after an end that was missed
                Complete(event);
                break;
            case ProcessEventKind::kExec:
            case ProcessEventKind::kChanged:
                if (byPid_ && tracked_.count(event.pid) == 0) break;
                Complete(event);
                break;
            case ProcessEventKind::kEnded: {
                // One call tests membership and forgets the pid, so a later process that reuses
                // the number is not taken for this one.
                if (byPid_ && tracked_.erase(event.pid) == 0) break;
                const ICIMInstance* last = cache_.Find(event.pid);
                // Without a user or name filter the end is written even if no instance was kept.
                // With one, a missing entry means nothing shows that the process passed, so the
                // end is left out.
                if (last || !byInstance_) Write(event, last);
                // Comes after Write because last points into this entry.
                cache_.Erase(event.pid);
                break;
            }
        }
        return written_;
    }

private:
    // The event with the process's instance as it is now, if that passes;
    // a process already gone is written without one, unless a user or name
    // filter needed its instance and it never passed.
    void Complete(const ProcessEvent& event) {
        boost::shared_ptr<TMemoryCIMInstance> now;
        try {
            instances_.Read({event.pid}, [&](const ICIMInstance& instance) {
                if (PidOf(instance) == event.pid) now = CopyOf(instance);
            });
        } catch (const THVKException& error) {
            // A failed request is reported but does not end the watch: now stays null, and the
            // event is treated like that of a process already gone.
            Complain(err_, "request for pid " + std::to_string(event.pid) +
                               " failed: " + FailureText(error));
        }
        if (!now) {
            // A cache entry shows that the process passed earlier, so its event is still written,
            // though without properties.
            if (!byInstance_ || cache_.Find(event.pid)) Write(event, nullptr);
            return;
        }
        if (!filter_.Accept(*now)) {
            // The process passed before but no longer does, for example after its user changed.
            // Dropping the entry also keeps its end from being written under a user or name
            // filter.
            cache_.Erase(event.pid);
            return;
        }
        // Write comes first because the move into the cache leaves now null.
        Write(event, now.get());
        cache_.Put(event.pid, std::move(now));
    }

    void Write(const ProcessEvent& event, const ICIMInstance* instance) {
        writer_.Write(event, instance);
        ++written_;
    }

    WatchInstances& instances_;
    WatchWriter& writer_;
    std::ostream& err_;
    InstanceFilter filter_;  // users and names; pids are tracked_
    // Whether an event needs an instance to be judged. When false, Complete and the end case write
    // events for which no instance is at hand.
    const bool byInstance_;
    const bool byPid_;
    InstanceCache cache_;
    std::set<pid_t> tracked_;  // with --pid: those processes and their descendants
    std::set<pid_t> seen_;     // pids the first request gave
    std::uint64_t written_ = 0;
};

}  // namespace

int RunWatch(WatchEvents& events, WatchInstances& instances, const procfs::ProcessSnapshot& parents,
             const WatchSettings& settings, std::ostream& out, std::ostream& err,
             const std::atomic<bool>& stop) {
    // Made before the first request; the table writer emits its header on construction, so that
    // line comes out even when Prime then fails.
    const std::unique_ptr<WatchWriter> writer =
        settings.table ? MakeTableWatchWriter(out, settings.writer)
                       : MakeJsonLinesWatchWriter(out, settings.writer);
    Watcher watcher(instances, settings, *writer, err);
    int status = 0;
    if (!watcher.Prime(settings.filter.pids, parents)) status = 1;
    // The duration starts after Prime, so a slow first request does not use it up. Without a
    // duration, the largest time point stands for no end.
    const auto end = settings.duration ? std::chrono::steady_clock::now() + *settings.duration
                                       : std::chrono::steady_clock::time_point::max();
    std::uint64_t written = 0;
    // A failed Prime skips the loop but still reaches Finish. A count of 0 stops before the first
    // event, as 0 >= 0 holds.
    while (status == 0 && !stop && out && !(settings.count && written >= *settings.count)) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) break;
        // Waiting in short turns lets the loop look at stop and the end time while no events come.
        // With 30 ms left the wait is 30 ms instead of 100.
        const auto limit = std::min<std::chrono::steady_clock::duration>(kStopCheck, end - now);
        std::optional<ProcessEvent> event;
        try {
            event = events.Next(std::chrono::duration_cast<std::chrono::milliseconds>(limit));
        } catch (const THVKException& error) {
            Complain(err, std::string(events.SourceName()) +
                              " event source failed: " + FailureText(error));
            status = 1;
            break;
        }
        if (event) written = watcher.Handle(*event);
    }
    // Runs after a source failure too, so records still held in a block are written. It must
    // precede the check of out, because this flush may be the write that fails.
    writer->Finish();
    if (!out) {
        Complain(err, "cannot write standard output");
        return 1;
    }
    return status;
}

namespace {

// At namespace scope because a signal handler gets no context argument; Watch passes it to
// RunWatch as stop.
std::atomic<bool> stopRequested{false};

extern "C" void RequestStop(int) { stopRequested = true; }

// SIGINT and SIGTERM set stopRequested while it lives.
class StopSignals {
public:
    StopSignals() {
        // Cleared before the handlers go in: a stop from an earlier watch must not end this one,
        // and a signal that comes right after installation must not be wiped out.
        stopRequested = false;
        struct sigaction action {};
        action.sa_handler = RequestStop;
        sigemptyset(&action.sa_mask);
        // Lets restartable system calls, such as a write of output, resume after the signal
        // instead of failing with EINTR. The stop is noticed through the flag.
        action.sa_flags = SA_RESTART;
        sigaction(SIGINT, &action, &oldInt_);
        sigaction(SIGTERM, &action, &oldTerm_);
    }
    ~StopSignals() {
        sigaction(SIGINT, &oldInt_, nullptr);
        sigaction(SIGTERM, &oldTerm_, nullptr);
    }
    // A copy would put the old handlers back a second time, at the wrong moment.
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

private:
    struct sigaction oldInt_ {};
    struct sigaction oldTerm_ {};
};

class StreamEvents : public WatchEvents {
public:
    explicit StreamEvents(procfs::EventStream& stream) : stream_(stream) {}
    const char* SourceName() const override { return stream_.SourceName(); }
    std::optional<ProcessEvent> Next(std::chrono::milliseconds limit) override {
        return stream_.Next(limit);
    }

private:
    procfs::EventStream& stream_;
};

// The loaded plug-ins' ZORQM_UnixProcess request, narrowed to pids where
// a plug-in offers that.
class PluginInstances : public WatchInstances {
public:
    explicit PluginInstances(PluginHost& host)
        : host_(host),
          plugins_(host.PluginsFor(kUnixProcessClassName)),
          ns_(boost::make_shared<NZORHVK20::TCIMNamespace>("root/cimv2")) {}

    void ReadAll(const NZORHVK20::TCommitSink& sink) override {
        host_.Request({kUnixProcessClassName}, sink);
    }

    // Calls the plug-ins directly rather than through the host, so that those with the narrower
    // interface can be given the pids.
    void Read(const std::vector<pid_t>& pids, const NZORHVK20::TCommitSink& sink) override {
        std::vector<boost::shared_ptr<NZORHVK20::ICIMClass>> classes{
            boost::make_shared<NZORHVK20::TMemoryCIMClass>(kUnixProcessClassName, sink)};
        for (NZORHVK20::IPluginBasicQueryCallbacks* plugin : plugins_) {
            // The cast gives null for a plug-in without the narrower interface, which then falls
            // through to the filtered full request.
            if (auto* narrowed = dynamic_cast<NZORHVK20::IPluginProcessQueryCallbacks*>(plugin)) {
                narrowed->GetDataForProcesses(ns_, classes, pids);
                continue;
            }
            // One built elsewhere: its full request, filtered.
            const std::set<pid_t> wanted(pids.begin(), pids.end());
            // The lambda holds wanted and sink by reference, so the class object must not be used
            // after this turn of the loop.
            std::vector<boost::shared_ptr<NZORHVK20::ICIMClass>> filtered{
                boost::make_shared<NZORHVK20::TMemoryCIMClass>(
                    kUnixProcessClassName, [&](const ICIMInstance& instance) {
                        if (wanted.count(PidOf(instance)) > 0) sink(instance);
                    })};
            plugin->GetData(ns_, filtered);
        }
    }

private:
    PluginHost& host_;
    std::vector<NZORHVK20::IPluginBasicQueryCallbacks*> plugins_;
    boost::shared_ptr<NZORHVK20::ICIMNamespace> ns_;
};

}  // namespace

int Watch(PluginHost& host, const RunnerOptions& options, std::ostream& out, std::ostream& err) {
    if (host.PluginsFor(kUnixProcessClassName).empty()) {
        Complain(err, host.NotServedText(kUnixProcessClassName));
        return 2;
    }
    // Installed before the source is opened, so a signal during the set-up or the first request
    // sets the flag and RunWatch still finishes in order. It must live until RunWatch returns.
    const StopSignals signals;
    procfs::OpenedSource opened;
    try {
        opened = procfs::OpenEventSource();
    } catch (const THVKException& error) {
        Complain(err, "no event source: " + FailureText(error));
        return 1;
    }
    // Reads the source's name before the stream takes ownership of it below.
    Complain(err, std::string("event source: ") + opened.source->Name() +
                      (opened.fallback ? " (" + *opened.fallback + ")" : ""));
    err.flush();
    procfs::EventStream stream(std::move(opened.source), procfs::ProcTree());
    StreamEvents events(stream);
    PluginInstances instances(host);
    // The parents are needed just to find descendants of the --pid processes, so without --pid the
    // walk through /proc is saved.
    const procfs::ProcessSnapshot parents = options.filter.pids.empty()
                                                ? procfs::ProcessSnapshot()
                                                : procfs::TakeSnapshot(procfs::ProcTree());
    WatchSettings settings;
    settings.table = options.format == EOutputFormat::kTable;
    settings.writer.properties = options.properties;
    settings.writer.header = options.header;
    settings.writer.width = options.wide ? 0 : options.terminalWidth;
    // A terminal gets its lines as they happen; a file or pipe gets larger blocks.
    settings.writer.blocks = !options.outputIsTerminal;
    settings.filter = options.filter;
    settings.count = options.watchCount;
    settings.duration = options.watchDuration;
    return RunWatch(events, instances, parents, settings, out, err, stopRequested);
}

}  // namespace hvk::runner
