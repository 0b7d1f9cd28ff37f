#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "procfs/ProcessEvent.h"

namespace hvk::procfs {

// Where process events come from: the kernel's connector, exact, or a diff
// of scans. One thread calls Start and then Read; Malformed may be read from
// any thread.
class ProcessEventSource {
public:
    virtual ~ProcessEventSource();

    // "connector" or "polling".
    virtual const char* Name() const noexcept = 0;
    // Makes the source ready. Throws NZORHVK20::THVKException code 3
    // (kDataSourceUnavailable) with the reason as its detail when it cannot
    // work here; the source is then of no further use.
    virtual void Start() = 0;
    // Appends the events that came, in order, waiting up to `limit` for the
    // first one; may return with none. Throws NZORHVK20::THVKException when
    // the source fails for good.
    virtual void Read(std::vector<ProcessEvent>& out, std::chrono::milliseconds limit) = 0;
    // Messages the source could not understand and skipped, so far.
    virtual std::uint64_t Malformed() const noexcept { return 0; }
};

}  // namespace hvk::procfs
