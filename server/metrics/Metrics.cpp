#include "server/metrics/Metrics.h"

#include <algorithm>
#include <cctype>

#include "catalog/ClassCatalog.h"
#include "host/CIMValue.h"
#include "host/HVKException.h"
#include "host/TextSanitize.h"
#include "server/http/AsciiText.h"

namespace hvk::server {

using NZORHVK20::ECIMType;
using NZORHVK20::ICIMInstance;
using NZORHVK20::TCIMValue;

namespace {

// ---- content negotiation ----------------------------------------------------

// A quality value in thousandths ("0.5" -> 500); nullopt when malformed.
std::optional<int> ParseQuality(std::string_view text) {
    text = Trim(text);
    if (text.empty() || (text[0] != '0' && text[0] != '1')) return std::nullopt;
    int value = (text[0] - '0') * 1000;
    if (text.size() == 1) return value;
    if (text[1] != '.' || text.size() > 5) return std::nullopt;
    int scale = 100;
    for (char c : text.substr(2)) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
        value += (c - '0') * scale;
        scale /= 10;
    }
    return value <= 1000 ? std::optional<int>(value) : std::nullopt;
}

struct MediaRange {
    std::string_view type;
    std::optional<std::string_view> version;
    int quality = 1000;
};

std::optional<MediaRange> ParseMediaRange(std::string_view item) {
    MediaRange range;
    std::size_t semicolon = item.find(';');
    range.type = Trim(item.substr(0, semicolon));
    while (semicolon != std::string_view::npos) {
        item.remove_prefix(semicolon + 1);
        semicolon = item.find(';');
        const std::string_view parameter = item.substr(0, semicolon);
        const std::size_t equals = parameter.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string_view name = Trim(parameter.substr(0, equals));
        std::string_view value = Trim(parameter.substr(equals + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        if (EqualsNoCase(name, "q")) {
            const std::optional<int> quality = ParseQuality(value);
            if (!quality) return std::nullopt;
            range.quality = *quality;
        } else if (EqualsNoCase(name, "version")) {
            range.version = value;
        }
    }
    return range;
}

// ---- numbers ------------------------------------------------------------------

void AppendUnsigned(std::string& out, std::uint64_t value) { out += std::to_string(value); }

// magnitude / 10^decimals as a decimal number, without trailing zeros.
void AppendScaled(std::string& out, bool negative, std::uint64_t magnitude, int decimals) {
    std::uint64_t unit = 1;
    for (int i = 0; i < decimals; ++i) unit *= 10;
    if (negative) out += '-';
    AppendUnsigned(out, magnitude / unit);
    const std::uint64_t fraction = magnitude % unit;
    if (fraction == 0) return;
    std::string digits = std::to_string(fraction);
    digits.insert(0, static_cast<std::size_t>(decimals) - digits.size(), '0');
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
}

// ---- reading the instances ----------------------------------------------------

std::optional<std::uint64_t> UnsignedProperty(const ICIMInstance& instance, const char* name) {
    const TCIMValue* value = instance.FindProperty(name);
    if (value == nullptr) return std::nullopt;
    switch (value->GetType()) {
        case ECIMType::kUInt16:
            return value->GetUInt16();
        case ECIMType::kUInt32:
            return value->GetUInt32();
        case ECIMType::kUInt64:
            return value->GetUInt64();
        default:
            return std::nullopt;
    }
}

std::string StringProperty(const ICIMInstance& instance, const char* name) {
    const TCIMValue* value = instance.FindProperty(name);
    if (value == nullptr || value->GetType() != ECIMType::kString) return {};
    return value->GetString();
}

std::optional<std::int64_t> StartMicroseconds(const ICIMInstance& instance) {
    const TCIMValue* value = instance.FindProperty("CreationDate");
    if (value == nullptr || value->GetType() != ECIMType::kDateTime) return std::nullopt;
    const auto& date = value->GetDateTime();
    if (date.IsInterval()) return std::nullopt;
    return date.ToEpochSeconds() * 1000000 + static_cast<std::int64_t>(date.Microseconds());
}

// The state's name in the class catalog ("Ready"), the number for any other.
std::string StateLabel(std::uint16_t state) {
    const std::string_view name = ValueNameOf(kExecutionStates, state);
    return name.empty() ? std::to_string(state) : std::string(name);
}

// ---- writing --------------------------------------------------------------------

struct Family {
    const char* name;  // without the _total of a counter's samples
    const char* type;
    const char* unit;  // OpenMetrics UNIT, "" for none
    const char* help;
};

const Family kGroupProcesses{"hvk_group_processes", "gauge", "",
                             "Processes of the group (same name and user)."};
const Family kGroupResident{"hvk_group_resident_bytes", "gauge", "bytes",
                            "Resident memory of the group's processes, summed."};
const Family kGroupCpu{"hvk_group_cpu_seconds", "gauge", "seconds",
                       "CPU time of the group's live processes, summed; falls when one ends."};
const Family kGroupOldest{"hvk_group_oldest_start_time_seconds", "gauge", "seconds",
                          "Start time of the group's oldest process, since the Unix epoch."};
const Family kGroupStates{"hvk_group_state_processes", "gauge", "",
                          "Processes of the group in each execution state."};
const Family kProcessResident{"hvk_process_resident_bytes", "gauge", "bytes",
                              "Resident memory of the process."};
const Family kProcessCpu{"hvk_process_cpu_seconds", "counter", "seconds",
                         "CPU time of the process."};
const Family kProcessStart{"hvk_process_start_time_seconds", "gauge", "seconds",
                           "Start time of the process, since the Unix epoch."};
const Family kScrapeDuration{"hvk_scrape_duration_seconds", "gauge", "seconds",
                             "Time the inventory of this scrape took."};
const Family kScrapeSeen{"hvk_scrape_processes_seen", "gauge", "",
                         "Processes in the inventory of this scrape."};
const Family kScrapeLost{"hvk_scrape_processes_lost_to_races", "gauge", "",
                         "Processes that ended while this scrape's inventory read them."};

class Exposition {
public:
    explicit Exposition(EMetricsFormat format) : format_(format) {}

    void Begin(const Family& family) {
        const bool counter = std::string_view(family.type) == "counter";
        // The text format names a counter's family after its samples.
        const std::string name = std::string(family.name) +
                                 (counter && format_ == EMetricsFormat::kText ? "_total" : "");
        out_ += "# HELP " + name + " " + family.help + "\n";
        out_ += "# TYPE " + name + " " + family.type + "\n";
        if (format_ == EMetricsFormat::kOpenMetrics && *family.unit != '\0')
            out_ += "# UNIT " + name + " " + family.unit + "\n";
        sample_ = std::string(family.name) + (counter ? "_total" : "");
    }

    void Unsigned(std::string_view labels, std::string_view extra, std::uint64_t value) {
        Start(labels, extra);
        AppendUnsigned(out_, value);
        out_ += '\n';
    }
    void Milliseconds(std::string_view labels, std::string_view extra, std::uint64_t value) {
        Start(labels, extra);
        AppendScaled(out_, false, value, 3);
        out_ += '\n';
    }
    void Microseconds(std::string_view labels, std::string_view extra, std::int64_t value) {
        Start(labels, extra);
        AppendScaled(
            out_, value < 0,
            value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value),
            6);
        out_ += '\n';
    }

    std::string Finish() {
        if (format_ == EMetricsFormat::kOpenMetrics) out_ += "# EOF\n";
        return std::move(out_);
    }

    void Reserve(std::size_t bytes) { out_.reserve(bytes); }

private:
    // name{labels,extra} and the blank before the value.
    void Start(std::string_view labels, std::string_view extra) {
        out_ += sample_;
        if (!labels.empty() || !extra.empty()) {
            out_ += '{';
            out_ += labels;
            if (!labels.empty() && !extra.empty()) out_ += ',';
            out_ += extra;
            out_ += '}';
        }
        out_ += ' ';
    }

    EMetricsFormat format_;
    std::string sample_;
    std::string out_;
};

constexpr std::string_view kUserMode = "mode=\"user\"";
constexpr std::string_view kSystemMode = "mode=\"system\"";

std::string StateExtra(std::uint16_t state) { return "state=\"" + StateLabel(state) + "\""; }

}  // namespace

EMetricsFormat NegotiateMetricsFormat(std::string_view accept) {
    int openMetrics = 0;
    int text = 0;
    while (!accept.empty()) {
        const std::size_t comma = accept.find(',');
        const std::optional<MediaRange> range = ParseMediaRange(accept.substr(0, comma));
        accept.remove_prefix(comma == std::string_view::npos ? accept.size() : comma + 1);
        if (!range) continue;
        if (EqualsNoCase(range->type, "application/openmetrics-text")) {
            if (!range->version || *range->version == "1.0.0")
                openMetrics = std::max(openMetrics, range->quality);
        } else if (EqualsNoCase(range->type, "text/plain") || EqualsNoCase(range->type, "text/*") ||
                   range->type == "*/*") {
            text = std::max(text, range->quality);
        }
    }
    return openMetrics > 0 && openMetrics >= text ? EMetricsFormat::kOpenMetrics
                                                  : EMetricsFormat::kText;
}

const char* MetricsContentType(EMetricsFormat format) {
    return format == EMetricsFormat::kOpenMetrics
               ? "application/openmetrics-text; version=1.0.0; charset=utf-8"
               : "text/plain; version=0.0.4; charset=utf-8";
}

std::string EscapeLabelValue(std::string_view value) {
    const std::string valid =
        NZORHVK20::IsValidUtf8(value) ? std::string(value) : NZORHVK20::ToValidUtf8(value);
    std::string out;
    out.reserve(valid.size() + 8);
    for (char c : valid) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\0':
                // Valid UTF-8, but some parsers take a NUL for the end of their input.
                out += "\xEF\xBF\xBD";
                break;
            default:
                out += c;
        }
    }
    return out;
}

Metrics::Metrics(EMetricsMode mode) : mode_(mode) {}

void Metrics::Add(const ICIMInstance& instance) {
    ++seen_;
    std::string name = EscapeLabelValue(StringProperty(instance, "Name"));
    std::string user = EscapeLabelValue(StringProperty(instance, "User"));
    const std::optional<std::uint64_t> resident = UnsignedProperty(instance, "WorkingSetSize");
    const std::optional<std::uint64_t> userTime = UnsignedProperty(instance, "UserModeTime");
    const std::optional<std::uint64_t> systemTime = UnsignedProperty(instance, "KernelModeTime");
    const std::optional<std::uint64_t> state = UnsignedProperty(instance, "ExecutionState");
    const std::optional<std::int64_t> start = StartMicroseconds(instance);

    if (mode_ == EMetricsMode::kPerProcess) {
        Process process;
        process.labels = "handle=\"" + EscapeLabelValue(StringProperty(instance, "Handle")) +
                         "\",name=\"" + name + "\",user=\"" + user + "\"";
        process.residentBytes = resident;
        process.userMilliseconds = userTime;
        process.systemMilliseconds = systemTime;
        process.startMicroseconds = start;
        processes_.push_back(std::move(process));
    }

    auto [entry, inserted] = groups_.try_emplace({std::move(name), std::move(user)});
    Group& group = entry->second;
    if (inserted)
        group.labels = "name=\"" + entry->first.first + "\",user=\"" + entry->first.second + "\"";
    ++group.processes;
    group.residentBytes += resident.value_or(0);
    group.userMilliseconds += userTime.value_or(0);
    group.systemMilliseconds += systemTime.value_or(0);
    if (start && (!group.oldestStartMicroseconds || *start < *group.oldestStartMicroseconds))
        group.oldestStartMicroseconds = start;
    if (state) ++group.states[static_cast<std::uint16_t>(*state)];
}

std::string Metrics::Write(EMetricsFormat format, const ScrapeFacts& facts) const {
    Exposition out(format);
    out.Reserve(2048 + groups_.size() * 600 + processes_.size() * 400);

    out.Begin(kGroupProcesses);
    for (const auto& [key, group] : groups_) out.Unsigned(group.labels, {}, group.processes);
    out.Begin(kGroupResident);
    for (const auto& [key, group] : groups_) out.Unsigned(group.labels, {}, group.residentBytes);
    out.Begin(kGroupCpu);
    for (const auto& [key, group] : groups_) {
        out.Milliseconds(group.labels, kUserMode, group.userMilliseconds);
        out.Milliseconds(group.labels, kSystemMode, group.systemMilliseconds);
    }
    out.Begin(kGroupOldest);
    for (const auto& [key, group] : groups_) {
        if (group.oldestStartMicroseconds)
            out.Microseconds(group.labels, {}, *group.oldestStartMicroseconds);
    }
    out.Begin(kGroupStates);
    for (const auto& [key, group] : groups_) {
        for (const auto& [state, count] : group.states)
            out.Unsigned(group.labels, StateExtra(state), count);
    }

    if (mode_ == EMetricsMode::kPerProcess) {
        out.Begin(kProcessResident);
        for (const Process& process : processes_) {
            if (process.residentBytes) out.Unsigned(process.labels, {}, *process.residentBytes);
        }
        out.Begin(kProcessCpu);
        for (const Process& process : processes_) {
            if (process.userMilliseconds)
                out.Milliseconds(process.labels, kUserMode, *process.userMilliseconds);
            if (process.systemMilliseconds)
                out.Milliseconds(process.labels, kSystemMode, *process.systemMilliseconds);
        }
        out.Begin(kProcessStart);
        for (const Process& process : processes_) {
            if (process.startMicroseconds)
                out.Microseconds(process.labels, {}, *process.startMicroseconds);
        }
    }

    out.Begin(kScrapeDuration);
    out.Microseconds({}, {}, facts.duration.count());
    out.Begin(kScrapeSeen);
    out.Unsigned({}, {}, seen_);
    out.Begin(kScrapeLost);
    out.Unsigned({}, {}, facts.lostToRaces);
    return out.Finish();
}

MetricsReply ScrapeMetrics(std::string_view accept, EMetricsMode mode,
                           const MetricsInventory& inventory) {
    Metrics metrics(mode);
    ScrapeFacts facts;
    const auto start = std::chrono::steady_clock::now();
    try {
        facts.lostToRaces = inventory([&](const ICIMInstance& instance) { metrics.Add(instance); });
    } catch (const NZORHVK20::THVKException& error) {
        const auto& code = error.GetStatusCode();
        return {500, "text/plain; charset=utf-8",
                "the inventory failed with status " + std::to_string(code.GetCode()) + ": " +
                    code.TranslateStatusCode() + "\n",
                metrics.ProcessesSeen()};
    }
    facts.duration = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start);
    const EMetricsFormat format = NegotiateMetricsFormat(accept);
    return {200, MetricsContentType(format), metrics.Write(format, facts), metrics.ProcessesSeen()};
}

}  // namespace hvk::server
