#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "host/MemoryCIMClass.h"
#include "procfs/ProcessEvent.h"
#include "procfs/ProcessSnapshot.h"
#include "runner/InstanceFilter.h"
#include "runner/PluginHost.h"
#include "runner/RunnerOptions.h"
#include "runner/WatchWriter.h"

namespace hvk::runner {

// Where the watch's events come from: the process-event stream, or a
// recorded list in tests.
class WatchEvents {
public:
    virtual ~WatchEvents();
    // "connector" or "polling".
    virtual const char* SourceName() const = 0;
    // The next event, waiting up to `limit`; nullopt when none came. Throws
    // NZORHVK20::THVKException when the source failed for good.
    virtual std::optional<procfs::ProcessEvent> Next(std::chrono::milliseconds limit) = 0;
};

// The ZORQM_UnixProcess instances that complete the events.
class WatchInstances {
public:
    virtual ~WatchInstances();
    // Every process's instance, to sink.
    virtual void ReadAll(const NZORHVK20::TCommitSink& sink) = 0;
    // The instances of just these pids (none for a pid with no process).
    virtual void Read(const std::vector<pid_t>& pids, const NZORHVK20::TCommitSink& sink) = 0;
};

struct WatchSettings {
    bool table = false;  // else JSON Lines
    WatchWriterOptions writer;
    FilterOptions filter;                // pids: those processes and their descendants
    std::optional<std::uint64_t> count;  // records to write, then stop
    std::optional<std::chrono::milliseconds> duration;  // then stop
    // Processes whose last instance is kept for their end; past it the one
    // updated longest ago is forgotten (its end comes without properties).
    std::size_t cacheLimit = 16384;
};

// The watch over given events and instances, until the count or duration is
// reached, `stop` is set, or the source fails. `parents` is every process's
// parent at the start, for the descendants of the --pid processes (unused
// without --pid). Returns the exit status: 0, or 1 when the source failed,
// no --pid process exists, or the output could not be written.
int RunWatch(WatchEvents& events, WatchInstances& instances, const procfs::ProcessSnapshot& parents,
             const WatchSettings& settings, std::ostream& out, std::ostream& err,
             const std::atomic<bool>& stop);

// hvk-inventory --watch: the connector where it works, else polling (said
// once on err), the loaded plug-ins' ZORQM_UnixProcess request narrowed to
// each event's pid, until SIGINT or SIGTERM, the count or the duration.
int Watch(PluginHost& host, const RunnerOptions& options, std::ostream& out, std::ostream& err);

}  // namespace hvk::runner
