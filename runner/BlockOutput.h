#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>

namespace hvk::runner {

// Whole lines for one stream, written in blocks: a block goes out when it is
// full, at the latest `delay` after its first line (a timer thread of its
// own sees to that while the caller is busy elsewhere), and on Flush. The
// timer runs only while a block waits; Flush and the destructor join it, so
// after either nothing writes to the stream behind the caller's back.
class BlockOutput {
public:
    static constexpr std::chrono::milliseconds kDelay{100};
    static constexpr std::size_t kBlockSize = 64 * 1024;

    explicit BlockOutput(std::ostream& out, std::chrono::milliseconds delay = kDelay,
                         std::size_t blockSize = kBlockSize);
    ~BlockOutput();
    BlockOutput(const BlockOutput&) = delete;
    BlockOutput& operator=(const BlockOutput&) = delete;

    void Append(std::string_view text);
    // Writes and flushes what waits, and stops the timer.
    void Flush();

private:
    void WriteHeld();  // with mutex_ held
    void Wait();

    std::ostream& out_;
    const std::chrono::milliseconds delay_;
    const std::size_t blockSize_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::string held_;
    std::chrono::steady_clock::time_point due_;
    bool stopping_ = false;
    std::thread timer_;
};

}  // namespace hvk::runner
