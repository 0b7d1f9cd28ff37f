#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "server/cim/CimRequest.h"
#include "server/cim/CimStatus.h"
#include "server/cim/IndicationDestinations.h"
#include "server/cim/IndicationQuery.h"

namespace hvk::server::internal {

// The indication subscriptions of root/interop: CIM_IndicationFilter,
// CIM_ListenerDestinationCIMXML and CIM_IndicationSubscription, created,
// read, listed and deleted by their owner (the authenticated user) only.
// Safe for concurrent requests.
class CimIndications {
public:
    // A refused operation, answered as a CIM error.
    struct Failure {
        ECimStatus code;
        std::string description;
    };
    // The state file cannot be read or does not hold what this server wrote.
    class StateError : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // Of each of the three classes, per user.
    static constexpr std::size_t kMaxPerOwner = 100;

    struct Filter {
        std::string owner, name, systemCreationClassName, systemName, query, language;
        std::vector<std::string> sourceNamespaces;
        std::shared_ptr<const IndicationQuery> parsed;
    };
    struct Destination {
        std::string owner, name, systemCreationClassName, systemName;
        IndicationTarget target;
    };
    struct Subscription {
        std::string owner, filter, handler;  // by Name
    };
    // A subscription as delivery needs it.
    struct Active {
        std::string destination;  // its Name
        std::shared_ptr<const IndicationQuery> query;
        IndicationTarget target;
    };

    // authenticated: whether requests come from authenticated users (an
    // auth file is in use); without, nobody may create. stateFile empty:
    // kept in memory only.
    CimIndications(bool authenticated, DestinationRule rule, std::string stateFile);

    // Reads the state file when there is one; a missing file is an empty
    // state. Throws StateError.
    void Load();

    // Whether the call (already known to be in root/interop) is one of these
    // classes' instance operations.
    static bool Handles(const CimRequest& request, std::string_view body);
    // Answers it: the response body. Throws Failure.
    std::string Answer(const CimRequest& request, std::string_view body, const std::string& owner);

    std::vector<Active> ActiveSubscriptions() const;
    // Called after every change, outside the lock.
    void OnChange(std::function<void()> observer);

private:
    struct Call;
    std::string Create(const Call& call);
    std::string Delete(const Call& call);
    std::string Get(const Call& call);
    std::string Enumerate(const Call& call, bool names);
    void Save() const;  // under the lock; throws Failure

    const bool authenticated_;
    const DestinationRule rule_;
    const std::string stateFile_;
    mutable std::mutex mutex_;
    std::vector<Filter> filters_;
    std::vector<Destination> destinations_;
    std::vector<Subscription> subscriptions_;
    std::function<void()> observer_;
};

}  // namespace hvk::server::internal
