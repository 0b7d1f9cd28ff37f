#include "server/MetricsRoute.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "catalog/ClassCatalog.h"
#include "server/WbemSharedInventory.h"
#include "server/http/AsciiText.h"

namespace hvk::server {

using internal::WbemSharedInventory;


WbemGetHandler MetricsRoute(EMetricsMode mode, MetricsInventory own) {
    // Concurrent scrapes share one inventory, as CIM-XML requests do.
    auto shared = std::make_shared<WbemSharedInventory>(WbemSharedInventory::CountingRunner(
        [own = std::move(own)](const std::string&, const auto& onInstance) {
            return own(onInstance);
        }));
    MetricsInventory inventory = [shared](const auto& onInstance) {
        return shared->Run(kProcessClassName, onInstance);
    };
    return [mode, inventory = std::move(inventory)](const WbemGetRequest& request) {
        std::string_view accept;
        for (const auto& [name, value] : request.headers) {
            if (EqualsNoCase(name, "Accept")) accept = value;
        }
        MetricsReply reply = ScrapeMetrics(accept, mode, inventory);
        WbemGetResponse response;
        response.status = reply.status;
        response.contentType = std::move(reply.contentType);
        response.body = std::move(reply.body);
        response.headers.emplace_back("Vary", "Accept");
        response.instances = reply.instances;
        return response;
    };
}

}  // namespace hvk::server
