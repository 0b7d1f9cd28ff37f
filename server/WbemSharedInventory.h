#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "server/WbemServer.h"
#include "server/http/WbemRoutes.h"

namespace hvk::server::internal {

// Lets requests that wait at the same time share one inventory: a caller
// gets the instances of an inventory of its class that started after it
// called, so each answer is as fresh as one of its own, and at most one
// inventory of a class runs at a time. The inventory is held once, as
// copies of its committed instances; each caller reads them as they are
// committed, at its own pace, and a slow one holds up neither the plug-in
// request nor the others. Safe from any number of threads.
class WbemSharedInventory {
public:
    using OnInstance = std::function<void(const NZORHVK20::ICIMInstance&)>;
    // A runner that also returns a count about its inventory (for metrics:
    // the processes lost to races), handed to every caller that shares it.
    using CountingRunner =
        std::function<std::uint64_t(const std::string& className, const OnInstance& onInstance)>;

    explicit WbemSharedInventory(WbemRequestRunner run);
    explicit WbemSharedInventory(CountingRunner run);

    // The WbemRequestRunner contract: every instance of one inventory, in
    // commit order; when it fails, its exception (after the instances this
    // caller had already read). Returns the runner's count.
    std::uint64_t Run(const std::string& className, const OnInstance& onInstance);
    // The same for a request that can give its worker back: where it would
    // wait for an inventory that has not started, it throws
    // WbemResumable::Parked instead and is resumed once that inventory is
    // done; its next run takes the same inventory again (and any it took
    // before). Null: Run above.
    std::uint64_t Run(const std::string& className, const OnInstance& onInstance,
                      WbemResumable* resumable);

    // Inventories run so far (for tests).
    std::size_t Inventories() const;

private:
    struct Batch;
    struct Slot {
        bool running = false;
        std::shared_ptr<Batch> next;  // waiting for the running one to end
    };

    void Fill(const std::string& className, Batch& batch);
    // Runs batch, the slot's next, which lock holds; returns with it held.
    void Lead(const std::string& className, Slot& slot, const std::shared_ptr<Batch>& batch,
              std::unique_lock<std::mutex>& lock);
    // A job for a worker: leads batch unless another caller already did.
    void Start(const std::string& className, const std::shared_ptr<Batch>& batch);

    CountingRunner run_;
    mutable std::mutex mutex_;
    std::condition_variable done_;
    std::map<std::string, Slot> slots_;
    std::size_t inventories_ = 0;
};

}  // namespace hvk::server::internal
