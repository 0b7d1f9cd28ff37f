#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/CIMInstance.h"

namespace hvk::server {

// Grouped series only (by name and user), or those and one set per process.
enum class EMetricsMode { kGrouped, kPerProcess };

// The Prometheus text format 0.0.4, or OpenMetrics 1.0.0.
enum class EMetricsFormat { kText, kOpenMetrics };

// What the instances cannot tell about the scrape that produced them.
struct ScrapeFacts {
    std::chrono::microseconds duration{0};
    // Stat captures that failed because the process had already ended.
    std::uint64_t lostToRaces = 0;
};

// OpenMetrics when the Accept header ranks application/openmetrics-text
// (version 1.0.0 or none) at least as high as the text format, else text.
EMetricsFormat NegotiateMetricsFormat(std::string_view accept);

// The Content-Type of a reply in that format.
const char* MetricsContentType(EMetricsFormat format);

// A label value as both formats want it: valid UTF-8 (bad bytes and NUL
// become U+FFFD), with backslash, double quote and line feed escaped.
std::string EscapeLabelValue(std::string_view value);

// One scrape: each committed instance is reduced, as it arrives, to what the
// series need; Write then gives the whole exposition.
class Metrics {
public:
    explicit Metrics(EMetricsMode mode);

    void Add(const NZORHVK20::ICIMInstance& instance);
    std::uint64_t ProcessesSeen() const noexcept { return seen_; }

    std::string Write(EMetricsFormat format, const ScrapeFacts& facts) const;

private:
    struct Group {
        std::string labels;  // name="…",user="…"
        std::uint64_t processes = 0;
        std::uint64_t residentBytes = 0;
        std::uint64_t userMilliseconds = 0;
        std::uint64_t systemMilliseconds = 0;
        std::optional<std::int64_t> oldestStartMicroseconds;
        std::map<std::uint16_t, std::uint64_t> states;
    };
    struct Process {
        std::string labels;  // handle="…",name="…",user="…"
        std::optional<std::uint64_t> residentBytes;
        std::optional<std::uint64_t> userMilliseconds;
        std::optional<std::uint64_t> systemMilliseconds;
        std::optional<std::int64_t> startMicroseconds;
    };

    EMetricsMode mode_;
    std::uint64_t seen_ = 0;
    // Keyed by the escaped label values, so names that differ only in bytes
    // the repair replaces still make one series, never two with equal labels.
    std::map<std::pair<std::string, std::string>, Group> groups_;
    std::vector<Process> processes_;
};

// Runs one fresh inventory of the process class, hands every committed
// instance to onInstance in commit order, and returns how many processes of
// that inventory were lost to races. Throws NZORHVK20::THVKException when
// the request fails.
using MetricsInventory = std::function<std::uint64_t(
    const std::function<void(const NZORHVK20::ICIMInstance&)>& onInstance)>;

struct MetricsReply {
    int status = 200;
    std::string contentType;
    std::string body;
    std::uint64_t instances = 0;
};

// Answers one GET /metrics: a fresh inventory, in the format the Accept
// header asks for; 500 with the failure's status when the request fails.
MetricsReply ScrapeMetrics(std::string_view accept, EMetricsMode mode,
                           const MetricsInventory& inventory);

}  // namespace hvk::server
