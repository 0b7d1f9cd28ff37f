#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace hvk::server {

// A fixed set of threads running jobs from a bounded queue.
class WbemWorkerPool {
public:
    WbemWorkerPool(std::size_t workers, std::size_t queueCapacity);
    ~WbemWorkerPool();  // Stop
    WbemWorkerPool(const WbemWorkerPool&) = delete;
    WbemWorkerPool& operator=(const WbemWorkerPool&) = delete;

    // False, leaving job untouched, when the queue is full or the pool stops.
    bool TryPost(std::function<void()>& job);
    // Jobs running now.
    std::size_t Busy() const;
    std::size_t Workers() const noexcept { return threads_.size(); }
    // Refuses new jobs and destroys the queued ones on the calling thread.
    void DropQueued();
    // DropQueued, then waits for the running jobs and ends the threads.
    void Stop();

private:
    void Work();

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    std::size_t busy_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace hvk::server
