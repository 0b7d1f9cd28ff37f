/*
 * Runs jobs on worker threads that sleep on one condition variable; the mutex guards the queue,
 * the busy count and the stop flag, and is free while a job runs.
 */
#include "server/http/WbemWorkerPool.h"

#include <utility>

namespace hvk::server {

WbemWorkerPool::WbemWorkerPool(std::size_t workers, std::size_t queueCapacity)
    : capacity_(queueCapacity) {
    threads_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { Work(); });
}

WbemWorkerPool::~WbemWorkerPool() { Stop(); }

// Takes the job by reference and moves from it only once there is room, so a refused caller still
// has it.
bool WbemWorkerPool::TryPost(std::function<void()>& job) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_ || queue_.size() >= capacity_) return false;
        queue_.push_back(std::move(job));
    }
    wake_.notify_one();
    return true;
}

std::size_t WbemWorkerPool::Busy() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return busy_;
}

void WbemWorkerPool::DropQueued() {
    // Declared outside the locked block, so the jobs are destroyed after the mutex is released; a
    // destructor that calls back into the pool would otherwise deadlock.
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        dropped.swap(queue_);
    }
    wake_.notify_all();
}

// Must not run on a worker, which would then join itself. A second call finds no threads left.
void WbemWorkerPool::Stop() {
    DropQueued();
    for (auto& thread : threads_) {
        if (thread.joinable()) thread.join();
    }
    threads_.clear();
}

void WbemWorkerPool::Work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopping
        std::function<void()> job = std::move(queue_.front());
        queue_.pop_front();
        ++busy_;
        lock.unlock();
        // An exception that leaves a job would leave the thread function too and end the process.
        job();
        job = nullptr;  // what it holds goes before the pool counts it done
        lock.lock();
        --busy_;
    }
}

}  // namespace hvk::server
