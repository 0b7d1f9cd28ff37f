#pragma once

#include <chrono>

#include "procfs/ProcTree.h"
#include "procfs/ProcessEventSource.h"
#include "procfs/ProcessSnapshot.h"

namespace hvk::procfs {

// Starts and ends found by comparing two scans of a /proc root, one every
// `interval`. It cannot see exit statuses, execs or changes, nor a process
// that lived between two scans; a reused pid (same pid, another start time)
// is an end and a start.
class PollingEventSource : public ProcessEventSource {
public:
    explicit PollingEventSource(ProcTree tree = ProcTree(),
                                std::chrono::milliseconds interval = std::chrono::seconds(1));

    const char* Name() const noexcept override { return "polling"; }
    // Takes the first scan; throws when the root cannot be scanned at all.
    void Start() override;
    // Scans when the interval is up within `limit`, else sleeps `limit`.
    void Read(std::vector<ProcessEvent>& out, std::chrono::milliseconds limit) override;

private:
    ProcTree tree_;
    std::chrono::milliseconds interval_;
    std::chrono::steady_clock::time_point nextScan_;
    ProcessSnapshot last_;
};

}  // namespace hvk::procfs
