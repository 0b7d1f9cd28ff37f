#include "server/WbemSharedInventory.h"

#include <boost/make_shared.hpp>
#include <exception>
#include <utility>
#include <vector>

#include "host/MemoryCIMClass.h"

namespace hvk::server::internal {

// One inventory's committed instances, held once for every caller that
// shares it; callers read them while they are added, each at its own pace.
struct WbemSharedInventory::Batch {
    bool done = false;
    std::vector<boost::shared_ptr<NZORHVK20::TMemoryCIMInstance>> instances;
    std::exception_ptr failure;
    std::uint64_t count = 0;
    // Requests that gave their worker back to wait for it: run again once
    // it is done. The first one's starter runs it once the one before ends.
    std::vector<std::function<void()>> parked;
    std::function<void(std::function<void()>)> starter;
};

namespace {

// Readers are woken every this many instances (and at the end).
constexpr std::size_t kWakeEvery = 32;

}  // namespace

WbemSharedInventory::WbemSharedInventory(WbemRequestRunner run)
    : run_([run = std::move(run)](const std::string& className, const OnInstance& onInstance) {
          run(className, onInstance);
          return std::uint64_t{0};
      }) {}

WbemSharedInventory::WbemSharedInventory(CountingRunner run) : run_(std::move(run)) {}

void WbemSharedInventory::Fill(const std::string& className, Batch& batch) {
    std::exception_ptr failure;
    std::uint64_t count = 0;
    try {
        count = run_(className, [&](const NZORHVK20::ICIMInstance& instance) {
            auto copy = boost::make_shared<NZORHVK20::TMemoryCIMInstance>(
                instance.GetClassName(), boost::shared_ptr<const NZORHVK20::TCommitSink>());
            for (const auto& [name, value] : instance.GetProperties()) {
                copy->SetProperty(name, value, {});
            }
            const std::lock_guard<std::mutex> lock(mutex_);
            batch.instances.push_back(std::move(copy));
            if (batch.instances.size() % kWakeEvery == 0) done_.notify_all();
        });
    } catch (...) {
        failure = std::current_exception();
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    batch.failure = failure;
    batch.count = count;
    batch.done = true;
    done_.notify_all();
}

std::uint64_t WbemSharedInventory::Run(const std::string& className, const OnInstance& onInstance) {
    return Run(className, onInstance, nullptr);
}

std::uint64_t WbemSharedInventory::Run(const std::string& className, const OnInstance& onInstance,
                                       WbemResumable* resumable) {
    std::shared_ptr<Batch> batch;
    if (resumable) {
        if (resumable->next < resumable->taken.size()) {
            batch = std::static_pointer_cast<Batch>(resumable->taken[resumable->next]);
        }
        ++resumable->next;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    Slot& slot = slots_[className];
    if (!batch) {
        if (!slot.next) slot.next = std::make_shared<Batch>();
        batch = slot.next;
        if (resumable) resumable->taken.push_back(batch);
        if (slot.running && resumable && resumable->CanPark()) {
            if (batch->parked.empty()) batch->starter = resumable->Starter();
            batch->parked.push_back(resumable->Resumer());
            throw WbemResumable::Parked{};
        }
    }
    // The batch starts once the running inventory of the class has ended,
    // by whichever of its callers gets there first.
    done_.wait(lock, [&] { return slot.next != batch || !slot.running; });
    if (slot.next == batch) Lead(className, slot, batch, lock);
    for (std::size_t next = 0;; ++next) {
        done_.wait(lock, [&] { return batch->done || next < batch->instances.size(); });
        if (batch->failure) std::rethrow_exception(batch->failure);
        if (next == batch->instances.size()) return batch->count;
        const auto instance = batch->instances[next];
        lock.unlock();
        onInstance(*instance);
        lock.lock();
    }
}

void WbemSharedInventory::Lead(const std::string& className, Slot& slot,
                               const std::shared_ptr<Batch>& batch,
                               std::unique_lock<std::mutex>& lock) {
    slot.running = true;
    slot.next.reset();
    ++inventories_;
    lock.unlock();
    // The plug-in request never waits for a reader, this one included.
    Fill(className, *batch);
    lock.lock();
    slot.running = false;
    done_.notify_all();
    // No request parks on a batch once it has started.
    std::vector<std::function<void()>> resume = std::move(batch->parked);
    std::shared_ptr<Batch> following = slot.next;
    std::function<void(std::function<void()>)> starter;
    if (following && !following->parked.empty()) starter = following->starter;
    lock.unlock();
    for (auto& again : resume) again();
    if (starter) starter([this, className, following] { Start(className, following); });
    lock.lock();
}

void WbemSharedInventory::Start(const std::string& className, const std::shared_ptr<Batch>& batch) {
    std::unique_lock<std::mutex> lock(mutex_);
    Slot& slot = slots_[className];
    if (slot.next == batch && !slot.running) Lead(className, slot, batch, lock);
}

std::size_t WbemSharedInventory::Inventories() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return inventories_;
}

}  // namespace hvk::server::internal
