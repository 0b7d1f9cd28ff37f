#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "procfs/ProcessEvent.h"

namespace hvk::procfs {

// The bounded queue between a source and the slower consumer that completes
// each event. When it is full, the events that follow are counted, not
// kept, and the consumer later receives one kLost record with that exact
// count where they were missing. Lost records take no room: they are never
// dropped, and one next to another merges into it. Safe between one pushing
// and any number of popping threads.
class EventQueue {
public:
    explicit EventQueue(std::size_t capacity);

    void Push(ProcessEvent event);
    // The next event, waiting up to `limit`; nullopt when none came in
    // time, or when the queue is closed and empty.
    std::optional<ProcessEvent> Pop(std::chrono::milliseconds limit);
    // No more pushes: Pop then hands out what is left and returns at once.
    void Close();
    // Records waiting now, lost records included.
    std::size_t Size() const;
    // Events dropped so far, over the queue's life.
    std::uint64_t Dropped() const;

private:
    // Puts a lost record at the back, merged into one that is there.
    void AppendLost(const ProcessEvent& lost);

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<ProcessEvent> events_;
    std::size_t kept_ = 0;       // events_ without the lost records
    std::uint64_t missing_ = 0;  // dropped since the last lost record
    std::uint64_t dropped_ = 0;
    bool closed_ = false;
};

}  // namespace hvk::procfs
