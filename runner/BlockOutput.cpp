/*
 * Gathers appended text in one buffer and writes it out when the block size is reached, the
 * deadline passes or Flush is called. Text entering an empty buffer sets the deadline and starts
 * the timer thread if none is running. One mutex guards the buffer, deadline, stop flag and stream
 * writes.
 */
#include "runner/BlockOutput.h"

namespace hvk::runner {

BlockOutput::BlockOutput(std::ostream& out, std::chrono::milliseconds delay, std::size_t blockSize)
    : out_(out), delay_(delay), blockSize_(blockSize) {}

BlockOutput::~BlockOutput() { Flush(); }

void BlockOutput::Append(std::string_view text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (held_.empty()) {
        due_ = std::chrono::steady_clock::now() + delay_;
        if (!timer_.joinable()) timer_ = std::thread([this] { Wait(); });
        wake_.notify_one();
    }
    held_.append(text);
    if (held_.size() >= blockSize_) WriteHeld();
}

void BlockOutput::Flush() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        WriteHeld();
        stopping_ = true;
    }
    wake_.notify_one();
    // Joined without mutex_ held, since Wait needs it to see stopping_ and return.
    if (timer_.joinable()) timer_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = false;
}

void BlockOutput::WriteHeld() {
    if (held_.empty()) return;
    out_.write(held_.data(), static_cast<std::streamsize>(held_.size()));
    out_.flush();
    held_.clear();
}

// Sleeps until the waiting block is due, writes it, and waits for the next.
void BlockOutput::Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        if (held_.empty()) {
            wake_.wait(lock);
        } else if (wake_.wait_until(lock, due_) == std::cv_status::timeout && !held_.empty() &&
                   std::chrono::steady_clock::now() >= due_) {
            // due_ is checked again because a full block may have gone out meanwhile and newer
            // text moved the deadline.
            WriteHeld();
        }
    }
}

}  // namespace hvk::runner
