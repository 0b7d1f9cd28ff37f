#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace hvk::procfs {

// The reader threads a request may use: the cores this process may run on
// (sched_getaffinity, so that taskset counts), at most 8; HVK_READERS, when
// it holds a number from 1 to 8, instead. 1 means the request reads inline.
std::size_t ReaderThreadsWanted();

// Reader threads taken from the host's thread budget for one request and
// given back when it ends; none when fewer than two are wanted or none is free.
class ReaderThreads {
public:
    explicit ReaderThreads(std::size_t wanted);
    ~ReaderThreads();
    ReaderThreads(const ReaderThreads&) = delete;
    ReaderThreads& operator=(const ReaderThreads&) = delete;

    std::size_t Count() const noexcept { return count_; }

private:
    std::size_t count_ = 0;
};

// Gives the calling thread a descriptor table of its own that holds only
// 0, 1 and 2, so that its opens and closes do not queue on the process's
// table lock and it keeps no copy of anyone's sockets or logs. False, and
// the thread shares the table as before, when the kernel refuses.
bool TakeOwnDescriptorTable() noexcept;

// False under ThreadSanitizer, whose descriptor model is per process.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kReadersOwnDescriptorTables = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kReadersOwnDescriptorTables = false;
#else
inline constexpr bool kReadersOwnDescriptorTables = true;
#endif
#else
inline constexpr bool kReadersOwnDescriptorTables = true;
#endif

// Reads items 0 to count-1 ahead of the caller on `threads` reader threads,
// in batches of `batch` consecutive items, never more than `window` batches
// past the one the caller takes from, and hands them back strictly in order
// through Next. Without threads, Next reads each item itself when asked for
// it.
//
// Each reader is a thread of its own for this object (never one that runs
// other work), with its own descriptor table (TakeOwnDescriptorTable).
// `read` runs on the reader threads, several at once: it must be safe to run
// concurrently, must say nothing (what it finds is for the caller to
// report, in order), and must leave no descriptor open past its return.
// What read(i) throws, Next throws for item i. The destructor stops the
// readers and joins them, so none outlives the object.
template <class T>
class ReadAhead {
public:
    using TRead = std::function<T(std::size_t)>;

    ReadAhead(std::size_t count, TRead read, std::size_t threads, std::size_t window,
              std::size_t batch = 1)
        : count_(count),
          batch_(batch > 0 ? batch : 1),
          batches_((count + batch_ - 1) / batch_),
          read_(std::move(read)),
          slots_(threads > 0 ? window : 0) {
        if (threads == 0 || window == 0) return;
        readers_.reserve(threads);
        try {
            for (std::size_t i = 0; i < threads && i < batches_; ++i)
                readers_.emplace_back([this] {
                    TakeOwnDescriptorTable();
                    Run();
                });
        } catch (...) {
            Stop();
            throw;
        }
    }
    ~ReadAhead() { Stop(); }
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // The next item, in order; call it at most count times.
    T Next() {
        if (readers_.empty()) return read_(taken_++);
        if (at_ == current_.size()) TakeBatch();
        Item& item = current_[at_++];
        ++taken_;
        if (item.failure) std::rethrow_exception(item.failure);
        return std::move(*item.value);
    }

private:
    struct Item {
        std::optional<T> value;
        std::exception_ptr failure;
    };
    struct Slot {
        bool full = false;
        std::vector<Item> items;
    };

    // Waits for the next batch and moves it out of its slot, which a reader
    // may then fill with a later one.
    void TakeBatch() {
        std::unique_lock<std::mutex> lock(mutex_);
        Slot& slot = slots_[batchesTaken_ % slots_.size()];
        filled_.wait(lock, [&] { return slot.full; });
        current_.swap(slot.items);
        slot.items.clear();
        slot.full = false;
        ++batchesTaken_;
        lock.unlock();
        freed_.notify_one();
        at_ = 0;
    }

    void Run() {
        std::vector<Item> items;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            freed_.wait(lock, [&] {
                return stopping_ || next_ >= batches_ || next_ < batchesTaken_ + slots_.size();
            });
            if (stopping_ || next_ >= batches_) return;
            const std::size_t batch = next_++;
            lock.unlock();
            const std::size_t first = batch * batch_;
            const std::size_t end = std::min(count_, first + batch_);
            items.resize(end - first);
            for (std::size_t i = first; i < end; ++i) {
                Item& item = items[i - first];
                try {
                    item.value.emplace(read_(i));
                } catch (...) {
                    item.failure = std::current_exception();
                }
            }
            lock.lock();
            Slot& slot = slots_[batch % slots_.size()];
            slot.items.swap(items);
            slot.full = true;
            filled_.notify_one();
            items.clear();
        }
    }

    void Stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        freed_.notify_all();
        for (std::thread& reader : readers_) reader.join();
        readers_.clear();
    }

    const std::size_t count_;
    const std::size_t batch_;
    const std::size_t batches_;
    const TRead read_;
    std::mutex mutex_;
    std::condition_variable freed_;   // a slot was taken, or the readers stop
    std::condition_variable filled_;  // a slot was filled
    std::vector<Slot> slots_;
    std::size_t next_ = 0;          // the next batch a reader claims
    std::size_t batchesTaken_ = 0;  // batches moved out of their slots
    std::vector<Item> current_;     // the batch Next hands out, at at_
    std::size_t at_ = 0;
    std::size_t taken_ = 0;  // the next item Next hands back
    bool stopping_ = false;
    std::vector<std::thread> readers_;
};

}  // namespace hvk::procfs
