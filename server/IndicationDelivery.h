#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "host/CIMInstance.h"
#include "procfs/ProcessEvent.h"
#include "server/cim/IndicationQuery.h"
#include "server/cim/WbemRequestRunner.h"
#include "server/metrics/ProcessEventCounts.h"

namespace hvk::server {

namespace internal {
class CimIndications;
}  // namespace internal

// What one destination was sent: delivered, given up after the retries, and
// dropped from its full queue. Counters that never fall.
struct IndicationCounts {
    std::string destination;  // its Name
    std::uint64_t sent = 0;
    std::uint64_t failed = 0;
    std::uint64_t dropped = 0;
};

// Appends hvk_indications_{sent,failed,dropped}_total, one series per
// destination, to a Prometheus or OpenMetrics text (before its # EOF).
// Nothing without destinations.
void AppendIndicationCounts(std::string& text, bool openMetrics,
                            const std::vector<IndicationCounts>& counts);

// A destination's messages in order; past its capacity the oldest goes.
class IndicationQueue {
public:
    explicit IndicationQueue(std::size_t capacity) : capacity_(capacity) {}
    void Push(std::string message);
    // The oldest message, waiting up to limit; nullopt on the timeout and
    // once closed.
    std::optional<std::string> Pop(std::chrono::milliseconds limit);
    void Close();
    bool Closed() const;
    std::uint64_t Dropped() const;

private:
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::string> messages_;
    std::uint64_t dropped_ = 0;
    bool closed_ = false;
};

// The CIM-XML export request of one indication (ExportIndication with
// NewIndication), SourceInstance and PreviousInstance embedded as
// ZORQM_UnixProcess instances.
std::string WriteExportIndication(std::uint64_t messageId, internal::IndicationKind kind,
                                  const NZORHVK20::TCIMPropertyList& source,
                                  const NZORHVK20::TCIMPropertyList* previous,
                                  std::chrono::system_clock::time_point time);

struct IndicationDeliverySettings {
    WbemUnixProcessRunner processes;  // none: run, filtered by Handle
    WbemRequestRunner run;
    std::chrono::milliseconds pollInterval{1000};
    std::size_t queueCapacity = 1000;         // per destination
    std::chrono::milliseconds timeout{5000};  // per attempt
    // With it, the event source runs from the start, and every event is
    // handed here too (the metrics' counts); without, only while a
    // subscription exists.
    std::shared_ptr<ProcessEventTap> tap;
};

// What the metrics take of one event, recorded in tap; a change of ids or
// name is not theirs.
void TapEvent(ProcessEventTap& tap, const procfs::ProcessEvent& event);

// Reads the process events while a subscription exists, completes them
// with their instances, and sends the matching indications to each
// destination from a thread of its own.
class IndicationDelivery {
public:
    IndicationDelivery(internal::CimIndications& indications, IndicationDeliverySettings settings,
                       std::ostream& err);
    ~IndicationDelivery();
    IndicationDelivery(const IndicationDelivery&) = delete;
    IndicationDelivery& operator=(const IndicationDelivery&) = delete;

    // Takes the subscriptions as they are now; starts the event source on
    // the first one.
    void Refresh();
    std::vector<IndicationCounts> Counts() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace hvk::server
