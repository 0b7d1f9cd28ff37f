#include "procfs/PollingEventSource.h"

#include <thread>
#include <utility>

#include "host/HVKException.h"

namespace hvk::procfs {

PollingEventSource::PollingEventSource(ProcTree tree, std::chrono::milliseconds interval)
    : tree_(std::move(tree)), interval_(interval) {}

void PollingEventSource::Start() {
    if (tree_.Scan().count < 0)
        throw NZORHVK20::THVKException(NZORHVK20::THVKStatusCode::kDataSourceUnavailable,
                                       "cannot scan " + tree_.Root());
    last_ = TakeSnapshot(tree_);
    nextScan_ = std::chrono::steady_clock::now() + interval_;
}

void PollingEventSource::Read(std::vector<ProcessEvent>& out, std::chrono::milliseconds limit) {
    const auto now = std::chrono::steady_clock::now();
    if (nextScan_ > now + limit) {
        std::this_thread::sleep_for(limit);
        return;
    }
    std::this_thread::sleep_until(nextScan_);
    // The next scan is due an interval after this one began, however long
    // it took, so a slow scan does not pile up behind itself.
    nextScan_ = std::chrono::steady_clock::now() + interval_;
    ProcessSnapshot current = TakeSnapshot(tree_);
    DiffSnapshots(last_, current, std::chrono::system_clock::now(), out);
    last_ = std::move(current);
}

}  // namespace hvk::procfs
