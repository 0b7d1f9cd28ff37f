#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "procfs/EventQueue.h"
#include "procfs/ProcTree.h"
#include "procfs/ProcessEventSource.h"
#include "procfs/ProcessSnapshot.h"

namespace hvk::procfs {

// What completes events: called on the consumer's thread, one event at a
// time, in order.
class ProcessEventConsumer {
public:
    virtual ~ProcessEventConsumer();
    virtual void Consume(const ProcessEvent& event) = 0;
};

// A started source read on a thread of its own into a bounded queue, and the
// events handed to the consumer in order. After every kLost record (the
// kernel's or the queue's) the stream rescans the root and hands out what
// changed meanwhile against what the consumer was told: ends and starts
// marked `resynced`, ends without a status. A start or end that was queued
// before the rescan and that the rescan already reported is not handed out
// again.
class EventStream {
public:
    // `tree` is the root the rescans read, the source's own.
    EventStream(std::unique_ptr<ProcessEventSource> source, ProcTree tree,
                std::size_t queueCapacity = 65536);
    ~EventStream();
    EventStream(const EventStream&) = delete;
    EventStream& operator=(const EventStream&) = delete;

    const char* SourceName() const noexcept { return source_->Name(); }
    // The next event, waiting up to `limit`; nullopt when none came. Throws
    // the source's NZORHVK20::THVKException once it failed and everything
    // before the failure has been handed out.
    std::optional<ProcessEvent> Next(std::chrono::milliseconds limit);
    // Hands `consumer` every event that comes within `limit`; returns how many.
    std::size_t Deliver(ProcessEventConsumer& consumer, std::chrono::milliseconds limit);

    std::uint64_t Malformed() const noexcept { return source_->Malformed(); }
    std::uint64_t Dropped() const { return queue_.Dropped(); }

private:
    void ReadLoop();
    void Resync(std::chrono::system_clock::time_point time);
    // Brings the consumer's picture up to `event`; false when the rescan
    // already reported it.
    bool Track(const ProcessEvent& event);

    std::unique_ptr<ProcessEventSource> source_;
    ProcTree tree_;
    EventQueue queue_;
    std::atomic<bool> stopping_{false};
    std::mutex failureMutex_;
    std::optional<std::string> failure_;
    // Consumer side: the processes it was told of, and what a rescan handed
    // out that the queue may still bring.
    ProcessSnapshot known_;
    std::deque<ProcessEvent> rescanned_;
    std::set<pid_t> rescanEnded_;
    std::set<pid_t> rescanStarted_;
    std::size_t queuedAtRescan_ = 0;  // records still to pop that the rescan may repeat
    std::thread reader_;
};

}  // namespace hvk::procfs
