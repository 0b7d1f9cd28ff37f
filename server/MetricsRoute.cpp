/*
 * Answers metrics requests from an inventory that concurrent scrapes share. An inventory run files
 * its count of lost processes under a new number, the shared inventory passes that number to each
 * scrape it serves, and the scrape looks the count up again. The handler owns all of this through
 * shared pointers, so copies of it work on the same state.
 */
#include "server/MetricsRoute.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "server/WbemSharedInventory.h"
#include "server/http/AsciiText.h"

namespace hvk::server {

using internal::WbemSharedInventory;

namespace {

// The runner's count of processes lost to races, by inventory number: the
// shared inventory hands every scrape that shares it one number only.
class Generations {
public:
    // Numbers start at 1 and rise, so the map's first entry is the oldest and goes first:
    // recording number 65 removes number 1, for which LostIn then answers 0.
    std::uint64_t Record(std::uint64_t lostToRaces) {
        const std::lock_guard<std::mutex> lock(mutex_);
        const std::uint64_t generation = ++last_;
        lost_[generation] = lostToRaces;
        // A scrape reads its entry right after its inventory; a few suffice.
        while (lost_.size() > 64) lost_.erase(lost_.begin());
        return generation;
    }
    std::uint64_t LostIn(std::uint64_t generation) const {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto found = lost_.find(generation);
        return found == lost_.end() ? 0 : found->second;
    }

private:
    mutable std::mutex mutex_;
    std::uint64_t last_ = 0;
    std::map<std::uint64_t, std::uint64_t> lost_;
};

// The same key for every scrape, which is what lets them share a run.
constexpr char kInventoryKey[] = "metrics";

}  // namespace

WbemGetHandler MetricsRoute(MetricsSettings settings, MetricsInventory own) {
    auto generations = std::make_shared<Generations>();
    // Concurrent scrapes share one inventory, as CIM-XML requests do.
    auto shared = std::make_shared<WbemSharedInventory>(WbemSharedInventory::CountingRunner(
        [own = std::move(own), generations](const std::string&, const auto& onInstance) {
            // If the fifth run loses 3 processes, this returns 5, and every scrape sharing that
            // run finds the 3 under 5.
            return generations->Record(own(onInstance));
        }));
    SharedMetricsInventory inventory = [shared, generations](const auto& onInstance) {
        SharedInventoryRun run;
        run.generation = shared->Run(kInventoryKey, onInstance);
        run.lostToRaces = generations->LostIn(run.generation);
        return run;
    };
    auto state = std::make_shared<MetricsState>(std::move(settings));
    return [state, inventory = std::move(inventory)](const WbemGetRequest& request) {
        WbemGetResponse response;
        if (request.method != "GET" && request.method != "HEAD") {
            response.status = 405;
            response.body = "/metrics answers GET and HEAD\n";
            response.headers.emplace_back("Allow", "GET, HEAD");
            return response;
        }
        // Stays empty without an Accept header; of several, the last one counts. It is a view into
        // the request, so it must not be kept beyond this call.
        std::string_view accept;
        for (const auto& [name, value] : request.headers) {
            if (EqualsNoCase(name, "Accept")) accept = value;
        }
        MetricsReply reply = ScrapeMetrics(accept, *state, inventory);
        response.status = reply.status;
        response.contentType = std::move(reply.contentType);
        response.body = std::move(reply.body);
        // The reply depends on Accept, so a cache must not hand one client's format to another.
        response.headers.emplace_back("Vary", "Accept");
        response.instances = reply.instances;
        return response;
    };
}

std::shared_ptr<const ExporterConfig> LoadMetricsConfig(const std::string& path) {
    return std::make_shared<const ExporterConfig>(ExporterConfig::FromFile(path));
}

}  // namespace hvk::server
