#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/cim/CimStatus.h"

namespace hvk::server::internal {

// The open enumeration contexts of the pull operations. Each holds the
// reply items of the inventory taken when it was opened, already written as
// CIM-XML, and hands them out in order. Contexts are bounded in number (in
// all and for each owner), in the bytes all of them hold together, and in
// lifetime: one expires once its timeout has passed since the end of the
// last operation on it, and a thread of its own frees it then. A context
// answers only its owner (the authenticated user, or the client's address
// without authentication); to anyone else it is unknown. Safe for
// concurrent requests.
class CimEnumerations {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr std::size_t kMaxContexts = 64;
    static constexpr std::size_t kMaxContextsPerOwner = 16;
    static constexpr std::size_t kMaxBytes = 64u << 20;
    static constexpr std::chrono::seconds kDefaultTimeout{30};
    static constexpr std::chrono::seconds kMaxTimeout{300};

    // What a context's items are, so that a pull of another kind is refused.
    enum class Kind { kInstancesWithPath, kInstancePaths, kInstances };

    // A refused call: the CIM status code and a description.
    struct Refusal {
        ECimStatus code;
        std::string description;
    };

    struct Batch {
        std::vector<std::string> items;
        bool endOfSequence = false;
        std::string context;  // empty once the sequence has ended
    };

    explicit CimEnumerations(Clock now = &std::chrono::steady_clock::now);
    // Stops the thread that frees expired contexts.
    ~CimEnumerations();
    CimEnumerations(const CimEnumerations&) = delete;
    CimEnumerations& operator=(const CimEnumerations&) = delete;

    // The timeout an Open asks for (nullopt: the default); throws Refusal
    // (kInvalidOperationTimeout) for 0 or more than kMaxTimeout.
    static std::chrono::seconds Timeout(const std::optional<std::uint32_t>& seconds);

    // Hands out up to maxObjectCount items at once and keeps the rest in a new
    // context of owner. Throws Refusal (kServerLimitsExceeded) when the
    // contexts, or the owner's, are full.
    Batch Open(Kind kind, const std::string& nameSpace, std::vector<std::string> items,
               std::uint32_t maxObjectCount, std::chrono::seconds timeout,
               const std::string& owner);

    // The next items of a context. Throws Refusal (kInvalidEnumerationContext)
    // for an unknown, expired or closed context, another owner's, or one of
    // another kind or namespace.
    Batch Pull(const std::string& context, Kind kind, const std::string& nameSpace,
               std::uint32_t maxObjectCount, const std::string& owner);

    void Close(const std::string& context, const std::string& nameSpace, const std::string& owner);

    // The items left in a context.
    std::uint64_t Count(const std::string& context, const std::string& nameSpace,
                        const std::string& owner);

    // The contexts open once the expired ones are gone.
    std::size_t OpenContexts();

    // What the contexts hold now, expired or not: what the freeing thread
    // has not yet given back.
    struct Holding {
        std::size_t contexts = 0;
        std::size_t bytes = 0;
    };
    Holding Held();

private:
    struct Context {
        Kind kind;
        std::string nameSpace;
        std::string owner;
        std::vector<std::string> items;
        std::size_t next = 0;
        std::size_t bytes = 0;
        std::chrono::seconds timeout;
        std::chrono::steady_clock::time_point expires;
    };

    void Expire();
    // The freeing thread: sleeps until the next context expires.
    void FreeExpired();
    Context& Find(const std::string& context, const std::string& nameSpace,
                  const std::string& owner);
    void Take(Context& context, std::uint32_t maxObjectCount, Batch& batch);
    void Forget(std::map<std::string, Context>::iterator at);
    std::string NewId();

    Clock now_;
    std::mutex mutex_;
    std::map<std::string, Context> contexts_;
    std::size_t bytes_ = 0;
    // Started with the first context kept.
    std::thread freeing_;
    std::condition_variable wake_;
    bool stopping_ = false;
};

}  // namespace hvk::server::internal
