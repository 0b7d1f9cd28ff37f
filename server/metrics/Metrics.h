#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/CIMInstance.h"
#include "server/metrics/ExporterConfig.h"
#include "server/metrics/GroupCounters.h"
#include "server/metrics/ProcessEventCounts.h"

namespace hvk::server {

// Grouped series only (by name and user), or those and one set per process.
enum class EMetricsMode { kGrouped, kPerProcess };

// The Prometheus text format 0.0.4, or OpenMetrics 1.0.0.
enum class EMetricsFormat { kText, kOpenMetrics };

// Our own family names (hvk_*, labels name and user), or the per-process
// exporter's (namedprocess_namegroup_*, label groupname) for its dashboards.
enum class EMetricsNames { kHvk, kNamedProcess };

// What GET /metrics serves, fixed at start.
struct MetricsSettings {
    EMetricsMode mode = EMetricsMode::kGrouped;
    EMetricsNames names = EMetricsNames::kHvk;
    // The exporter's grouping; null: by name and user, kernel threads by
    // DefaultGroupName. With it, an unmatched process joins its nearest
    // matched ancestor's group, as the exporter's -children does.
    std::shared_ptr<const ExporterConfig> config;
    std::size_t groupLimit = GroupCounters::kDefaultGroupLimit;
    // Where the server's process events come: with it (and our own names),
    // the starts and exits by group are counted and written.
    std::shared_ptr<ProcessEventTap> events;
};

// What the instances cannot tell about the scrape that produced them.
struct ScrapeFacts {
    std::chrono::microseconds duration{0};
    // Stat captures that failed because the process had already ended.
    std::uint64_t lostToRaces = 0;
    // Which inventory it was: scrapes that shared one give the same number,
    // and the counters apply each number once.
    std::uint64_t generation = 0;
};

// OpenMetrics when the Accept header ranks application/openmetrics-text
// (version 1.0.0 or none) at least as high as the text format, else text.
EMetricsFormat NegotiateMetricsFormat(std::string_view accept);

// The Content-Type of a reply in that format.
const char* MetricsContentType(EMetricsFormat format);

// A label value as both formats want it: valid UTF-8 (bad bytes and NUL
// become U+FFFD), with backslash, double quote and line feed escaped.
std::string EscapeLabelValue(std::string_view value);

// What outlives one scrape: the settings, the counters of the groups, the
// scrape errors so far and the names of user ids. Safe from several threads.
class MetricsState {
public:
    explicit MetricsState(MetricsSettings settings);

    const MetricsSettings& Settings() const noexcept { return settings_; }
    GroupCounters& Counters() noexcept { return counters_; }

    // The user's name, else the uid in decimal; looked up once per uid.
    std::string UserName(std::uint64_t uid);

    struct Errors {
        std::uint64_t lostToRaces = 0;
        std::uint64_t failedInventories = 0;
    };
    // Adds a generation's lost processes once, however many scrapes share it.
    Errors CountInventory(std::uint64_t generation, std::uint64_t lostToRaces);
    void CountFailure();

    // The counts of the process events; null without a tap.
    ProcessEventTally* Events() noexcept { return tally_.get(); }

private:
    const MetricsSettings settings_;
    GroupCounters counters_;
    std::mutex mutex_;
    std::map<std::uint64_t, std::string> users_;
    std::uint64_t countedGeneration_ = 0;
    Errors errors_;
    // Last: its thread uses the rest, and stops first.
    std::unique_ptr<ProcessEventTally> tally_;
};

// One scrape: the Unix plug-in's process and statistics instances (joined by
// Handle, in any order) are reduced to what the series need as they arrive;
// Write applies them to the state's counters and gives the exposition.
class Metrics {
public:
    explicit Metrics(MetricsState& state);

    void Add(const NZORHVK20::ICIMInstance& instance);
    std::uint64_t ProcessesSeen() const noexcept { return processes_.size(); }
    // The group key of one ZORQM_UnixProcess instance, as a scrape gives
    // it; empty for none.
    static std::string GroupKeyOf(MetricsState& state, const NZORHVK20::ICIMInstance& instance);

    std::string Write(EMetricsFormat format, const ScrapeFacts& facts);

private:
    struct Process {
        ProcessSample sample;
        ProcessFacts facts;
        std::string handle;
        std::string user;  // the real user's name, as ZORQM_UnixProcess writes it
        bool hasStartTime = false;
        bool hasCpu = false;
        bool hasResident = false;
    };
    Process& Of(const std::string& handle);
    std::string GroupKey(const Process& process) const;
    void WriteHvk(std::string& out, EMetricsFormat format, const GroupSnapshot& groups,
                  const ScrapeFacts& facts, const MetricsState::Errors& errors,
                  const ProcessEventTotals* events) const;
    void WriteNamedProcess(std::string& out, const GroupSnapshot& groups,
                           const MetricsState::Errors& errors) const;

    MetricsState& state_;
    std::vector<Process> processes_;
    std::unordered_map<std::string, std::size_t> byHandle_;
};

// A value as the exporter writes it (Go's strconv 'g', precision -1): the
// shortest digits that read back the same, in exponent form below 1e-4 and
// from 1e6 on ("1.2345678e+07").
std::string GoFloat(double value);

// Runs one fresh inventory of ZORQM_UnixProcess and its statistics class in
// one request, hands every committed instance to onInstance, and returns how many processes of
// that inventory were lost to races. Throws NZORHVK20::THVKException when
// the request fails.
using MetricsInventory = std::function<std::uint64_t(
    const std::function<void(const NZORHVK20::ICIMInstance&)>& onInstance)>;

// A MetricsInventory shared among the scrapes that wait at the same time:
// with the number of the inventory, the same for each that shared it.
struct SharedInventoryRun {
    std::uint64_t lostToRaces = 0;
    std::uint64_t generation = 0;
};
using SharedMetricsInventory = std::function<SharedInventoryRun(
    const std::function<void(const NZORHVK20::ICIMInstance&)>& onInstance)>;

struct MetricsReply {
    int status = 200;
    std::string contentType;
    std::string body;
    std::uint64_t instances = 0;
};

// Answers one GET /metrics: a fresh inventory, in the format the Accept
// header asks for (the text format always with the exporter's names); 503
// when the Unix plug-in is not loaded (the inventory throws
// kClassNotSupported), 500 with the failure's status for other failures.
// generation gives the number of the inventory the call read.
MetricsReply ScrapeMetrics(std::string_view accept, MetricsState& state,
                           const SharedMetricsInventory& inventory);

}  // namespace hvk::server
