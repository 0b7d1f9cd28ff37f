/*
 * Hands a long list of reply items to a client in batches and keeps the unread rest under a random
 * id. Open gives the first batch and stores a context only if items remain; Pull, Count and Close
 * reach it through Find, which drops expired contexts first. Requests and one background thread
 * share contexts_ and bytes_, so the public instance methods lock mutex_, and Expire, Find, Take,
 * Forget and NewId rely on their caller holding it. bytes_ is the sum of what the stored contexts
 * hold, lowered by Pull and Forget.
 */
#include "server/cim/CimEnumerations.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace hvk::server::internal {

namespace {

// What an item costs beyond its text: the string itself and its slot.
constexpr std::size_t kItemOverhead = sizeof(std::string);

}  // namespace

constexpr std::size_t CimEnumerations::kMaxContexts;
constexpr std::size_t CimEnumerations::kMaxContextsPerOwner;
constexpr std::size_t CimEnumerations::kMaxBytes;
constexpr std::chrono::seconds CimEnumerations::kDefaultTimeout;
constexpr std::chrono::seconds CimEnumerations::kMaxTimeout;

CimEnumerations::CimEnumerations(Clock now) : now_(std::move(now)) {}

CimEnumerations::~CimEnumerations() {
    {
        // The flag is set under the lock so that FreeExpired cannot test it and then miss the
        // wake-up before it waits. The join comes after the lock is released, because the thread
        // needs mutex_ to leave its wait.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // Not joinable when no context was ever kept or no thread could be started.
    if (freeing_.joinable()) freeing_.join();
}

std::chrono::seconds CimEnumerations::Timeout(const std::optional<std::uint32_t>& seconds) {
    if (!seconds) return kDefaultTimeout;
    if (*seconds == 0 || *seconds > kMaxTimeout.count()) {
        throw Refusal{
            ECimStatus::kInvalidOperationTimeout,
            "OperationTimeout must be 1 to " + std::to_string(kMaxTimeout.count()) + " seconds"};
    }
    return std::chrono::seconds(*seconds);
}

CimEnumerations::Batch CimEnumerations::Open(Kind kind, const std::string& nameSpace,
                                             std::vector<std::string> items,
                                             std::uint32_t maxObjectCount,
                                             std::chrono::seconds timeout,
                                             const std::string& owner) {
    std::lock_guard<std::mutex> lock(mutex_);
    Expire();
    Context context{kind, nameSpace, owner, std::move(items), 0, 0, timeout, {}};
    Batch batch;
    // Take runs while context.bytes is still 0, so these items are not charged. With 10 items and
    // maxObjectCount 4 it hands out items 0 to 3, next becomes 4, and the loop below charges items
    // 4 to 9.
    Take(context, maxObjectCount, batch);
    // A list that fits the first batch ends here without an id, so the limits below do not apply
    // to it.
    if (batch.endOfSequence) return batch;
    for (std::size_t i = context.next; i < context.items.size(); ++i) {
        context.bytes += context.items[i].size() + kItemOverhead;
    }
    if (contexts_.size() >= kMaxContexts) {
        throw Refusal{ECimStatus::kServerLimitsExceeded,
                      "already " + std::to_string(kMaxContexts) + " open enumeration contexts"};
    }
    std::size_t owned = 0;
    for (const auto& [id, held] : contexts_) owned += held.owner == owner;
    if (owned >= kMaxContextsPerOwner) {
        throw Refusal{ECimStatus::kServerLimitsExceeded,
                      "already " + std::to_string(kMaxContextsPerOwner) +
                          " open enumeration contexts of this user or client"};
    }
    if (bytes_ + context.bytes > kMaxBytes) {
        throw Refusal{ECimStatus::kServerLimitsExceeded,
                      "the open enumeration contexts would hold more than " +
                          std::to_string(kMaxBytes >> 20) + " MiB"};
    }
    context.expires = now_() + timeout;
    batch.context = NewId();
    bytes_ += context.bytes;
    contexts_.emplace(batch.context, std::move(context));
    // Started once and then kept. If starting fails the context stays, and the next Open that
    // keeps one tries again.
    if (!freeing_.joinable()) {
        try {
            freeing_ = std::thread(&CimEnumerations::FreeExpired, this);
        } catch (const std::system_error&) {
            // No thread to be had: contexts still expire at the next operation.
        }
    }
    // The new context may expire before the one the thread is sleeping for, so the thread must
    // work out its wait anew.
    wake_.notify_all();
    return batch;
}

CimEnumerations::Batch CimEnumerations::Pull(const std::string& id, Kind kind,
                                             const std::string& nameSpace,
                                             std::uint32_t maxObjectCount,
                                             const std::string& owner) {
    std::lock_guard<std::mutex> lock(mutex_);
    Context& context = Find(id, nameSpace, owner);
    if (context.kind != kind) {
        throw Refusal{ECimStatus::kInvalidEnumerationContext,
                      "the enumeration context was opened by another operation"};
    }
    Batch batch;
    const std::size_t before = context.bytes;
    Take(context, maxObjectCount, batch);
    // Takes off just what this batch released. At the end of the sequence context.bytes is 0, so
    // Forget subtracts nothing a second time.
    bytes_ -= before - context.bytes;
    if (batch.endOfSequence) {
        // context refers into the map and dangles after this call.
        Forget(contexts_.find(id));
    } else {
        batch.context = id;
        context.expires = now_() + context.timeout;
    }
    return batch;
}

void CimEnumerations::Close(const std::string& id, const std::string& nameSpace,
                            const std::string& owner) {
    std::lock_guard<std::mutex> lock(mutex_);
    Find(id, nameSpace, owner);
    Forget(contexts_.find(id));
}

std::uint64_t CimEnumerations::Count(const std::string& id, const std::string& nameSpace,
                                     const std::string& owner) {
    std::lock_guard<std::mutex> lock(mutex_);
    Context& context = Find(id, nameSpace, owner);
    // Asking for the count renews the lifetime, as a pull does.
    context.expires = now_() + context.timeout;
    return context.items.size() - context.next;
}

std::size_t CimEnumerations::OpenContexts() {
    std::lock_guard<std::mutex> lock(mutex_);
    Expire();
    return contexts_.size();
}

CimEnumerations::Holding CimEnumerations::Held() {
    std::lock_guard<std::mutex> lock(mutex_);
    return {contexts_.size(), bytes_};
}

void CimEnumerations::FreeExpired() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        Expire();
        if (contexts_.empty()) {
            wake_.wait(lock);
            continue;
        }
        auto next = contexts_.begin()->second.expires;
        for (const auto& [id, context] : contexts_) next = std::min(next, context.expires);
        // A pull that moves an expiry later sends no wake-up: the thread wakes at the old time,
        // finds that context still alive and waits again.
        wake_.wait_for(lock, next - now_());
    }
}

void CimEnumerations::Expire() {
    const auto now = now_();
    for (auto at = contexts_.begin(); at != contexts_.end();) {
        // Forget erases at, so the next position is taken first.
        const auto next = std::next(at);
        if (at->second.expires <= now) Forget(at);
        at = next;
    }
}

CimEnumerations::Context& CimEnumerations::Find(const std::string& id, const std::string& nameSpace,
                                                const std::string& owner) {
    Expire();
    const auto found = contexts_.find(id);
    // Another owner's context is answered like an unknown one.
    if (found == contexts_.end() || found->second.owner != owner) {
        throw Refusal{ECimStatus::kInvalidEnumerationContext,
                      "no open enumeration context by that name (expired, closed or never opened)"};
    }
    // Checked after the owner, so only the owner can get this answer.
    if (found->second.nameSpace != nameSpace) {
        throw Refusal{ECimStatus::kInvalidEnumerationContext,
                      "the enumeration context belongs to another namespace"};
    }
    return found->second;
}

void CimEnumerations::Take(Context& context, std::uint32_t maxObjectCount, Batch& batch) {
    const std::size_t left = context.items.size() - context.next;
    const std::size_t count = std::min<std::size_t>(left, maxObjectCount);
    for (std::size_t i = 0; i < count; ++i) {
        std::string& item = context.items[context.next++];
        // Zero means that Open has not charged the items yet; subtracting then would wrap around.
        if (context.bytes > 0) context.bytes -= item.size() + kItemOverhead;
        batch.items.push_back(std::move(item));
        // A moved-from string may keep a buffer; the swap gives it back while the context lives
        // on.
        std::string().swap(item);
    }
    batch.endOfSequence = context.next == context.items.size();
}

void CimEnumerations::Forget(std::map<std::string, Context>::iterator at) {
    bytes_ -= at->second.bytes;
    contexts_.erase(at);
}

// 128 bits from the kernel's generator: a context is reachable only by
// whoever opened it.
std::string CimEnumerations::NewId() {
    for (;;) {
        unsigned char bytes[16];
        std::size_t got = 0;
        while (got < sizeof bytes) {
            const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
            if (n < 0 && errno != EINTR) throw std::runtime_error("getrandom failed");
            if (n > 0) got += static_cast<std::size_t>(n);
        }
        // Two hex digits for each of 16 bytes and a closing null make 33 characters. Each snprintf
        // ends with a null that the next one overwrites.
        char text[2 * sizeof bytes + 1];
        for (std::size_t i = 0; i < sizeof bytes; ++i) {
            std::snprintf(text + 2 * i, 3, "%02x", bytes[i]);
        }
        if (contexts_.count(text) == 0) return text;
    }
}

}  // namespace hvk::server::internal
