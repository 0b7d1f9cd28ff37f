/*
 * Turns a process inventory into the text of a metrics page. ScrapeMetrics feeds the instances to
 * Metrics::Add, which joins process and statistics instances by handle; Write then has the state's
 * counters sum them by group key and prints the result through Exposition, under hvk names or the
 * exporter's. Metrics lives for one scrape. MetricsState outlives it and keeps the counters, the
 * error totals, the cache of user names and the optional event tally; its mutex guards the cache
 * and the error totals. Instances have to be added before Write, which groups the finished list.
 */
#include "server/metrics/Metrics.h"

#include <pwd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "catalog/ClassCatalog.h"
#include "host/CIMValue.h"
#include "host/HVKException.h"
#include "host/TextSanitize.h"
#include "hvk/Version.h"
#include "server/http/AsciiText.h"
#include "server/metrics/LabelValue.h"

namespace hvk::server {

using NZORHVK20::ECIMType;
using NZORHVK20::ICIMInstance;
using NZORHVK20::TCIMValue;

namespace {

// ---- content negotiation ----------------------------------------------------

// A quality value in thousandths ("0.5" -> 500); nullopt when malformed.
std::optional<int> ParseQuality(std::string_view text) {
    text = Trim(text);
    // Only 0 or 1 may lead, so an empty text, ".5" and "2" are malformed.
    if (text.empty() || (text[0] != '0' && text[0] != '1')) return std::nullopt;
    int value = (text[0] - '0') * 1000;
    if (text.size() == 1) return value;
    // Five characters leave room for three decimals, the finest step a thousandth can hold. "0."
    // passes too and counts as 0.
    if (text[1] != '.' || text.size() > 5) return std::nullopt;
    int scale = 100;
    for (char c : text.substr(2)) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
        // "0.25" adds 2 * 100 and 5 * 10, giving 250.
        value += (c - '0') * scale;
        scale /= 10;
    }
    // The digits after a leading 1 may only be zeros: "1.000" gives 1000, while "1.5" gives 1500
    // and is refused.
    return value <= 1000 ? std::optional<int>(value) : std::nullopt;
}

// One entry of an Accept header. The views point into the header's own text, so a MediaRange must
// not outlive it. Without a q parameter the quality is 1000, the full preference.
struct MediaRange {
    std::string_view type;
    std::optional<std::string_view> version;
    int quality = 1000;
};

// Cuts the item at its semicolons: the first piece is the type, the rest are parameters, of which
// q and version are kept. A malformed q makes the whole range nullopt, so the caller drops it
// instead of guessing a preference. If a parameter is repeated, the last one counts.
std::optional<MediaRange> ParseMediaRange(std::string_view item) {
    MediaRange range;
    std::size_t semicolon = item.find(';');
    range.type = Trim(item.substr(0, semicolon));
    while (semicolon != std::string_view::npos) {
        // Both the prefix and the next semicolon are settled before the parameter is looked at, so
        // the continue below still moves the loop forward.
        item.remove_prefix(semicolon + 1);
        semicolon = item.find(';');
        const std::string_view parameter = item.substr(0, semicolon);
        const std::size_t equals = parameter.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string_view name = Trim(parameter.substr(0, equals));
        std::string_view value = Trim(parameter.substr(equals + 1));
        // A quoted value is compared without its quotes, so version="1.0.0" equals version=1.0.0.
        // The size test keeps a lone quote from being taken for both ends.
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
    // Works in integers, so no digit is lost to floating point. With 1050 and 3 decimals the unit
    // is 1000, the whole part 1 and the fraction 50.
    std::uint64_t unit = 1;
    for (int i = 0; i < decimals; ++i) unit *= 10;
    if (negative) out += '-';
    AppendUnsigned(out, magnitude / unit);
    const std::uint64_t fraction = magnitude % unit;
    if (fraction == 0) return;
    std::string digits = std::to_string(fraction);
    // The fraction lost its leading zeros as a number and gets them back here: 50 becomes "050".
    // Without this, 1.05 would be written as 1.5. The erase then leaves "05". The fraction is not
    // zero at this point, so a digit always remains.
    digits.insert(0, static_cast<std::size_t>(decimals) - digits.size(), '0');
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
}

// ---- reading the instances ----------------------------------------------------

std::optional<std::uint64_t> UnsignedProperty(const ICIMInstance& instance, const char* name) {
    // An absent property and one of another type both give nullopt, so a caller can tell "not
    // reported" from a reported 0. The three widths are widened to 64 bits.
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

// Empty when the property is absent or not a string; callers can't tell these from a string that
// is empty.
std::string StringProperty(const ICIMInstance& instance, const char* name) {
    const TCIMValue* value = instance.FindProperty(name);
    if (value == nullptr || value->GetType() != ECIMType::kString) return {};
    return value->GetString();
}

// Start time in microseconds since the Unix epoch. An interval is a length of time, not a point in
// it, so it gives nullopt as a missing date does.
std::optional<std::int64_t> StartMicroseconds(const ICIMInstance& instance) {
    const TCIMValue* value = instance.FindProperty("CreationDate");
    if (value == nullptr || value->GetType() != ECIMType::kDateTime) return std::nullopt;
    const auto& date = value->GetDateTime();
    if (date.IsInterval()) return std::nullopt;
    return date.ToEpochSeconds() * 1000000 + static_cast<std::int64_t>(date.Microseconds());
}

// Reads the leading decimal digits. from_chars leaves pid untouched when there are none or the
// number is too big for 32 bits, so such a text gives 0.
std::uint32_t PidOf(const std::string& text) {
    std::uint32_t pid = 0;
    std::from_chars(text.data(), text.data() + text.size(), pid);
    return pid;
}

// Our name of a kernel state letter, as the kernel's own table spells it.
std::string_view KernelStateName(char letter) {
    // Case matters: 'T' and 't' are different states. Letters not listed here, and the '\0' that
    // Add stores for a missing state, share "other", so callers have to add up counts by name.
    switch (letter) {
        case 'R':
            return "running";
        case 'S':
            return "sleeping";
        case 'D':
            return "disk-sleep";
        case 'T':
            return "stopped";
        case 't':
            return "tracing-stop";
        case 'Z':
            return "zombie";
        case 'X':
            return "dead";
        case 'I':
            return "idle";
        case 'P':
            return "parked";
        default:
            return "other";
    }
}

// The exporter's five state labels; an idle kernel thread is Other.
constexpr std::array<std::string_view, 5> kExporterStates = {"Other", "Running", "Sleeping",
                                                             "Waiting", "Zombie"};
// Folds stopped, traced, dead, parked and unknown letters into Other as well. The names returned
// must be among kExporterStates, or WriteNamedProcess would write a state beyond the ones it fills
// with zero.
std::string_view ExporterState(char letter) {
    switch (letter) {
        case 'R':
            return "Running";
        case 'S':
            return "Sleeping";
        case 'D':
            return "Waiting";
        case 'Z':
            return "Zombie";
        default:
            return "Other";
    }
}

// ---- writing --------------------------------------------------------------------

struct Family {
    const char* name;  // without the _total of a counter's samples
    // Begin compares this text with "counter" to decide about the _total suffix.
    const char* type;
    const char* unit;  // OpenMetrics UNIT, "" for none
    // Written as it stands, so the text must hold no line break or backslash, which the formats
    // want escaped.
    const char* help;
    bool asNamed = false;  // a counter whose samples keep the family's name
};

// The families under our own names. Where a unit is given, the name ends in it, as OpenMetrics
// demands of a family with a UNIT line; a rename has to keep the two in step.
const Family kGroupProcesses{"hvk_group_processes", "gauge", "", "Live processes of the group."};
const Family kGroupResident{"hvk_group_resident_bytes", "gauge", "bytes",
                            "Resident memory (VmRSS) of the group's processes, summed."};
const Family kGroupMemory{"hvk_group_memory_bytes", "gauge", "bytes",
                          "Memory of the group's processes by memtype: resident (VmRSS), "
                          "virtual (VmSize), swapped (VmSwap)."};
const Family kGroupCpu{"hvk_group_cpu_seconds", "counter", "seconds",
                       "CPU time of the group's processes, ended ones included, by mode."};
const Family kGroupRead{"hvk_group_read_bytes", "counter", "bytes",
                        "Bytes the group's processes fetched from storage."};
const Family kGroupWrite{"hvk_group_write_bytes", "counter", "bytes",
                         "Bytes the group's processes sent to storage."};
const Family kGroupMajor{"hvk_group_major_page_faults", "counter", "",
                         "Page faults of the group's processes that read from storage."};
const Family kGroupMinor{"hvk_group_minor_page_faults", "counter", "",
                         "Page faults of the group's processes served without I/O."};
const Family kGroupSwitches{"hvk_group_context_switches", "counter", "",
                            "Context switches of the group's processes, by ctxswitchtype."};
const Family kGroupThreads{"hvk_group_threads", "gauge", "",
                           "Threads of the group's live processes."};
const Family kGroupFds{"hvk_group_open_filedesc", "gauge", "",
                       "Open file descriptors of the group's live processes."};
const Family kGroupFdRatio{"hvk_group_worst_fd_ratio", "gauge", "",
                           "Open descriptors over the soft limit, the highest of the group."};
const Family kGroupOldest{"hvk_group_oldest_start_time_seconds", "gauge", "seconds",
                          "Start time of the group's oldest process, since the Unix epoch."};
const Family kGroupStates{"hvk_group_state_processes", "gauge", "",
                          "Processes of the group by the kernel's state name."};
const Family kProcessResident{"hvk_process_resident_bytes", "gauge", "bytes",
                              "Resident memory of the process."};
const Family kProcessCpu{"hvk_process_cpu_seconds", "counter", "seconds",
                         "CPU time of the process."};
const Family kProcessStart{"hvk_process_start_time_seconds", "gauge", "seconds",
                           "Start time of the process, since the Unix epoch."};
const Family kScrapeDuration{"hvk_scrape_duration_seconds", "gauge", "seconds",
                             "Time the inventory of this scrape took."};
// Totals over the life of the MetricsState. The gauge kScrapeLost below carries the figure of a
// single inventory instead.
const Family kScrapeErrors{"hvk_scrape_errors", "counter", "",
                           "Processes or inventories lost to errors so far, by cause: "
                           "group_limit (no group could be made), lost_to_races, "
                           "inventory_failed."};
const Family kScrapeSeen{"hvk_scrape_processes_seen", "gauge", "",
                         "Processes in the inventory of this scrape."};
const Family kScrapeLost{"hvk_scrape_processes_lost_to_races", "gauge", "",
                         "Processes that ended while this scrape's inventory read them."};
const Family kProcessStarts{"hvk_process_starts", "counter", "",
                            "Processes of the group that started, by the process events."};
const Family kProcessExits{"hvk_process_exits", "counter", "",
                           "Processes of the group that ended, by the signal that ended them: "
                           "none for an exit, unknown where the source gives no status."};
const Family kEventsLost{"hvk_process_events_lost", "counter", "",
                         "Process events the counts missed: lost by the source, or past the "
                         "counting's full queue."};
// An info metric: the label carries the information, and the constant 1 only gives it a sample to
// hang on.
const Family kEventsSource{"hvk_process_events_source_info", "gauge", "",
                           "The source of the process events, connector or polling; always 1."};
const Family kBuildInfo{"hvk_build_info", "gauge", "", "The version of hvk-inventory; always 1."};

// The exporter's families, in its order (by name).
const Family kNpSwitches{"namedprocess_namegroup_context_switches", "counter", "",
                         "Context switches of the group's processes."};
// The exporter's families leave the unit empty even where the name ends in one: they are written
// in the text format, which gets no UNIT line.
const Family kNpCpu{"namedprocess_namegroup_cpu_seconds", "counter", "",
                    "CPU time of the group's processes, by mode."};
const Family kNpMajor{"namedprocess_namegroup_major_page_faults", "counter", "",
                      "Major page faults of the group's processes."};
const Family kNpMemory{"namedprocess_namegroup_memory_bytes", "gauge", "",
                       "Memory of the group's processes by memtype."};
const Family kNpMinor{"namedprocess_namegroup_minor_page_faults", "counter", "",
                      "Minor page faults of the group's processes."};
const Family kNpProcs{"namedprocess_namegroup_num_procs", "gauge", "",
                      "Live processes of the group."};
const Family kNpThreads{"namedprocess_namegroup_num_threads", "gauge", "",
                        "Threads of the group's processes."};
const Family kNpOldest{"namedprocess_namegroup_oldest_start_time_seconds", "gauge", "",
                       "Start time of the group's oldest process, since the Unix epoch."};
const Family kNpFds{"namedprocess_namegroup_open_filedesc", "gauge", "",
                    "Open file descriptors of the group's processes."};
const Family kNpRead{"namedprocess_namegroup_read_bytes", "counter", "",
                     "Bytes the group's processes read from storage."};
const Family kNpStates{"namedprocess_namegroup_states", "gauge", "",
                       "Processes of the group by state (a process counts once)."};
const Family kNpWchan{"namedprocess_namegroup_threads_wchan", "gauge", "",
                      "Processes of the group by the kernel function they wait in."};
const Family kNpFdRatio{"namedprocess_namegroup_worst_fd_ratio", "gauge", "",
                        "Open descriptors over the soft limit, the highest of the group."};
const Family kNpWrite{"namedprocess_namegroup_write_bytes", "counter", "",
                      "Bytes the group's processes wrote to storage."};
// With asNamed set, the samples are called namedprocess_scrape_errors, without _total, and so is
// the family in its TYPE line.
const Family kNpErrors{"namedprocess_scrape_errors", "counter", "", "Inventories that failed.",
                       true};
const Family kNpPartial{"namedprocess_scrape_partial_errors", "counter", "",
                        "Processes left out because no group could be made.", true};
const Family kNpProcread{"namedprocess_scrape_procread_errors", "counter", "",
                         "Processes that ended while an inventory read them.", true};

// Appended to the help of labelled families, hence the leading space. It spells out
// kLabelValueLimit and kLabelCutMarker, so a change to either has to be made here too.
constexpr char kCutNote[] = " Label values are cut at 1024 bytes, ending in U+2026.";

// Writes one exposition into a string owned by the caller. Begin opens a family and fixes the
// sample name for the value calls after it, so a family's samples must follow its Begin directly,
// before the next one. Finish comes last.
class Exposition {
public:
    explicit Exposition(std::string& out, EMetricsFormat format) : out_(out), format_(format) {}

    void Begin(const Family& family, bool labelled = false) {
        // Comparing as a string_view compares the characters; comparing the two char pointers
        // would compare addresses.
        const bool counter = std::string_view(family.type) == "counter";
        // The text format names a counter's family after its samples.
        const std::string name =
            std::string(family.name) +
            (counter && !family.asNamed && format_ == EMetricsFormat::kText ? "_total" : "");
        out_ += "# HELP " + name + " " + family.help + (labelled ? kCutNote : "") + "\n";
        out_ += "# TYPE " + name + " " + family.type + "\n";
        if (format_ == EMetricsFormat::kOpenMetrics && *family.unit != '\0')
            out_ += "# UNIT " + name + " " + family.unit + "\n";
        // Samples of a counter end in _total in both formats. For kGroupCpu the samples are
        // hvk_group_cpu_seconds_total either way, while the HELP and TYPE lines name
        // hvk_group_cpu_seconds in OpenMetrics and hvk_group_cpu_seconds_total in the text format.
        sample_ = std::string(family.name) + (counter && !family.asNamed ? "_total" : "");
    }

    // labels, then extra (each "k=\"v\"", either may be empty).
    void Unsigned(std::string_view labels, std::string_view extra, std::uint64_t value) {
        Start(labels, extra);
        AppendUnsigned(out_, value);
        out_ += '\n';
    }
    // Written in seconds: 1250 gives 1.25.
    void Milliseconds(std::string_view labels, std::string_view extra, std::uint64_t value) {
        Start(labels, extra);
        AppendScaled(out_, false, value, 3);
        out_ += '\n';
    }
    // Written in seconds; negative values are times before the epoch.
    void Microseconds(std::string_view labels, std::string_view extra, std::int64_t value) {
        Start(labels, extra);
        // The magnitude is formed by unsigned subtraction, because negating the smallest int64
        // would overflow. -1500000 becomes 1500000 with the sign passed apart, and is written as
        // -1.5.
        AppendScaled(
            out_, value < 0,
            value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value),
            6);
        out_ += '\n';
    }
    void Float(std::string_view labels, std::string_view extra, double value) {
        Start(labels, extra);
        out_ += GoFloat(value);
        out_ += '\n';
    }

    // OpenMetrics requires this line at the very end, so a reader can tell a complete page from a
    // truncated one. Nothing may be written after it.
    void Finish() {
        if (format_ == EMetricsFormat::kOpenMetrics) out_ += "# EOF\n";
    }

private:
    // Writes the sample name, the labels and the space before the value. The label texts go in as
    // they stand, so they must be escaped already. With both empty no braces are written; the
    // comma appears only between two texts that are there.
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

    std::string& out_;
    EMetricsFormat format_;
    // Set by Begin and used by each sample until the next Begin.
    std::string sample_;
};

constexpr std::string_view kUserMode = "mode=\"user\"";
constexpr std::string_view kSystemMode = "mode=\"system\"";

// A group key of our default names: the two label values, each escaped
// (so no NUL), apart by a NUL.
constexpr char kKeySeparator = '\0';

// Turns a group key back into labels: "sh", NUL, "root" gives name="sh",user="root". A key without
// a NUL comes from the configured grouping and gives the name alone. Since the parts hold no NUL
// of their own, the first one found is the separator. They were escaped when the key was made and
// must not be escaped again.
std::string HvkLabels(const std::string& key) {
    const std::size_t separator = key.find(kKeySeparator);
    if (separator == std::string::npos) return "name=\"" + key + "\"";
    return "name=\"" + key.substr(0, separator) + "\",user=\"" + key.substr(separator + 1) + "\"";
}

// For the exporter's names, whose values go through GoFloat. Our own names use
// Exposition::Milliseconds, which stays exact.
double Seconds(std::uint64_t milliseconds) { return static_cast<double>(milliseconds) / 1000.0; }

}  // namespace

EMetricsFormat NegotiateMetricsFormat(std::string_view accept) {
    int openMetrics = 0;
    int text = 0;
    while (!accept.empty()) {
        const std::size_t comma = accept.find(',');
        const std::optional<MediaRange> range = ParseMediaRange(accept.substr(0, comma));
        // Advances before the range is judged, so a malformed entry is skipped and not read again.
        // Only the view moves; the range's own views stay valid.
        accept.remove_prefix(comma == std::string_view::npos ? accept.size() : comma + 1);
        if (!range) continue;
        if (EqualsNoCase(range->type, "application/openmetrics-text")) {
            // A range without a version is accepted; one asking for another version, such as
            // 0.0.1, is passed over as if it weren't in the header.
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

// Must be given the same format as Metrics::Write, since a scraper picks its parser by this text.
const char* MetricsContentType(EMetricsFormat format) {
    return format == EMetricsFormat::kOpenMetrics
               ? "application/openmetrics-text; version=1.0.0; charset=utf-8"
               : "text/plain; version=0.0.4; charset=utf-8";
}

// Makes a text fit to stand between double quotes. It must be applied once: a second pass would
// double the backslashes of the first.
std::string EscapeLabelValue(std::string_view value) {
    const std::string valid =
        NZORHVK20::IsValidUtf8(value) ? std::string(value) : NZORHVK20::ToValidUtf8(value);
    std::string out;
    out.reserve(valid.size() + 8);
    // Going byte by byte is sound in UTF-8: the bytes of a multi-byte character are all 0x80 or
    // above, so none can be mistaken for a quote, backslash, newline or NUL.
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

// Writes a double with the fewest digits that read back as the same value, in the layout Go uses
// for its shortest form. The scientific text is made first because its exponent decides between
// the two layouts.
std::string GoFloat(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    char buffer[64];
    const auto scientific =
        std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::scientific);
    const std::string_view text(buffer, static_cast<std::size_t>(scientific.ptr - buffer));
    int exponent = 0;
    const std::size_t e = text.find('e');
    const char* digits = text.data() + e + 1;
    // from_chars takes a minus sign but not a plus, and would leave the exponent at 0 for "e+06".
    if (*digits == '+') ++digits;
    std::from_chars(digits, text.data() + text.size(), exponent);
    // 123456 has exponent 5 and stays "123456"; 1234567 has exponent 6 and becomes "1.234567e+06".
    // At the small end 0.0001 stays fixed and 0.00001 becomes "1e-05".
    if (exponent < -4 || exponent >= 6) return std::string(text);
    // Reuses the buffer, so text and digits no longer hold the scientific form from here on.
    const auto fixed =
        std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed);
    return std::string(buffer, static_cast<std::size_t>(fixed.ptr - buffer));
}

// counters_ is built from settings_, not from the parameter, which has been moved from by then.
// This needs settings_ to be declared ahead of counters_ in the class.
MetricsState::MetricsState(MetricsSettings settings)
    : settings_(std::move(settings)),
      counters_(settings_.groupLimit, settings_.config != nullptr) {
    // The exporter has no such families: its names leave them out.
    if (settings_.events && settings_.names == EMetricsNames::kHvk) {
        // The callbacks capture this, so the object must stay where it is while the tally exists.
        // Keys come from GroupKeyOf, so that starts and exits are counted under the same group
        // names as the inventory's figures.
        tally_ = std::make_unique<ProcessEventTally>(
            *settings_.events,
            [this](const ICIMInstance& instance) { return Metrics::GroupKeyOf(*this, instance); },
            [this] { return counters_.GroupsByPid(); }, [this] { return counters_.Inventories(); },
            settings_.groupLimit);
    }
}

// Gives the account name of a uid, or its decimal number when there is none. Either answer is
// cached, so an account added or renamed later shows up only after the cache has been emptied.
std::string MetricsState::UserName(std::uint64_t uid) {
    {
        // The lock ends with this block: the lookup below can be slow and shouldn't hold up other
        // threads. Two threads may then look up the same uid at once, which is harmless because
        // emplace keeps the entry already there.
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto found = users_.find(uid);
        if (found != users_.end()) return found->second;
    }
    std::string name = std::to_string(uid);
    passwd entry{};
    passwd* result = nullptr;
    std::vector<char> buffer(16384);
    // The range test comes first, since the cast would otherwise cut a large value down to some
    // other user's uid. getpwuid_r also returns 0 for an unknown uid, so result must be checked
    // too. pw_name points into buffer and is copied before that goes. A record too big for the
    // buffer counts as a failure and leaves the number.
    if (uid <= std::numeric_limits<uid_t>::max() &&
        getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &result) == 0 &&
        result != nullptr)
        name = result->pw_name;
    const std::lock_guard<std::mutex> lock(mutex_);
    // Users seldom change; a bound keeps a hostile id space from growing it.
    if (users_.size() >= 4096) users_.clear();
    users_.emplace(uid, name);
    return name;
}

// Adds an inventory's losses to the running total and returns a copy of the totals, taken under
// the same lock. Scrapes can share one inventory run and then bring the same generation: if two
// bring generation 5 with 3 losses, the first adds 3 and the second only reads.
MetricsState::Errors MetricsState::CountInventory(std::uint64_t generation,
                                                  std::uint64_t lostToRaces) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (generation > countedGeneration_) {
        countedGeneration_ = generation;
        errors_.lostToRaces += lostToRaces;
    }
    return errors_;
}

// A failed scrape answers without metrics, so the new total is first seen in the next one that
// succeeds.
void MetricsState::CountFailure() {
    const std::lock_guard<std::mutex> lock(mutex_);
    ++errors_.failedInventories;
}

// Keeps a reference, so the state has to outlive this object.
Metrics::Metrics(MetricsState& state) : state_(state) {}

// Finds or creates the entry for a handle, which is how the instances of the two classes meet in
// one Process. Instances without a string Handle share the entry of the empty text.
Metrics::Process& Metrics::Of(const std::string& handle) {
    // Stores a position, not a pointer, so it stays right as processes_ grows. The size is read
    // before the entry is appended and so is the new entry's index; swapping the two steps would
    // make it one too high.
    const auto [found, inserted] = byHandle_.try_emplace(handle, processes_.size());
    if (inserted) {
        processes_.emplace_back().handle = handle;
        processes_.back().sample.pid = PidOf(handle);
        processes_.back().facts.pid = processes_.back().sample.pid;
    }
    return processes_[found->second];
}

// Takes an instance of the process class or of the statistics class, in either order for the same
// process. Each branch fills its own fields; resident memory is the one both can supply, and
// hasResident settles which figure stays.
void Metrics::Add(const ICIMInstance& instance) {
    Process& process = Of(StringProperty(instance, "Handle"));
    ProcessSample& sample = process.sample;
    // Tells the classes apart by the presence of this property; its value isn't read.
    if (instance.FindProperty("ProcessCreationClassName") != nullptr) {
        // The statistics class.
        ProcessCounters& counters = sample.counters;
        counters.readBytes = UnsignedProperty(instance, "ReadBytes").value_or(0);
        counters.writeBytes = UnsignedProperty(instance, "WriteBytes").value_or(0);
        counters.majorFaults = UnsignedProperty(instance, "MajorPageFaults").value_or(0);
        counters.minorFaults = UnsignedProperty(instance, "MinorPageFaults").value_or(0);
        counters.voluntarySwitches =
            UnsignedProperty(instance, "VoluntaryContextSwitches").value_or(0);
        counters.involuntarySwitches =
            UnsignedProperty(instance, "InvoluntaryContextSwitches").value_or(0);
        // Set without looking at hasResident, so this figure replaces one already taken from
        // WorkingSetSize. The flag also separates a reported 0 from no report, which decides
        // whether the process gets its own sample.
        if (const auto resident = UnsignedProperty(instance, "ResidentSetSize")) {
            sample.gauges.residentBytes = *resident;
            process.hasResident = true;
        }
        sample.gauges.virtualBytes = UnsignedProperty(instance, "VirtualMemorySize").value_or(0);
        sample.gauges.swappedBytes = UnsignedProperty(instance, "SwappedSize").value_or(0);
        sample.gauges.openFileDescriptors =
            UnsignedProperty(instance, "OpenFileDescriptors").value_or(0);
        sample.fileDescriptorLimit = UnsignedProperty(instance, "FileDescriptorLimit").value_or(0);
        return;
    }
    process.facts.comm = StringProperty(instance, "Name");
    process.user = StringProperty(instance, "User");
    sample.parentPid = PidOf(StringProperty(instance, "ParentProcessID"));
    if (const auto start = StartMicroseconds(instance)) {
        sample.startMicroseconds = *start;
        process.hasStartTime = true;
    }
    const auto user = UnsignedProperty(instance, "UserModeTime");
    const auto system = UnsignedProperty(instance, "KernelModeTime");
    // Tests whether the times were reported, not whether they are above 0. If just one is there,
    // the other is written as 0.
    process.hasCpu = user || system;
    sample.counters.userMilliseconds = user.value_or(0);
    sample.counters.systemMilliseconds = system.value_or(0);
    // The statistics' VmRSS wins; this is the same figure when both are there.
    if (!process.hasResident) {
        if (const auto resident = UnsignedProperty(instance, "WorkingSetSize")) {
            sample.gauges.residentBytes = *resident;
            process.hasResident = true;
        }
    }
    sample.gauges.threads = UnsignedProperty(instance, "ThreadCount").value_or(0);
    const std::string state = StringProperty(instance, "KernelState");
    // Only the first letter counts. '\0' stands for a missing state and is later named "other" or
    // "Other".
    sample.kernelState = state.empty() ? '\0' : state[0];
    sample.waitChannel = StringProperty(instance, "ProcessWaitingForEvent");
    // A missing or wrongly typed property leaves the fact as it was, here and for the arguments
    // below.
    if (const TCIMValue* mark = instance.FindProperty("KernelThread");
        mark != nullptr && mark->GetType() == ECIMType::kBoolean)
        process.facts.kernelThread = mark->GetBoolean();
    if (const TCIMValue* arguments = instance.FindProperty("Parameters");
        arguments != nullptr && arguments->GetType() == ECIMType::kStringArray)
        process.facts.arguments = arguments->GetStringArray();
    // Without a uid the User property stands in, so process.user has to be set before this point.
    if (const auto uid = UnsignedProperty(instance, "EffectiveUserID"))
        process.facts.effectiveUser = state_.UserName(*uid);
    else process.facts.effectiveUser = process.user;
}

// Finds the key of a single instance by running it through a Metrics of its own, so the grouping
// rules exist once. Add creates an entry for whatever it is given, so front() is there. The
// instance should be of the process class, because the statistics branch fills neither the command
// name nor the user.
std::string Metrics::GroupKeyOf(MetricsState& state, const ICIMInstance& instance) {
    Metrics metrics(state);
    metrics.Add(instance);
    return metrics.GroupKey(metrics.processes_.front());
}

// The key is made of escaped label values and is written to the page without further escaping. An
// empty key means that the process belongs to no group.
std::string Metrics::GroupKey(const Process& process) const {
    const MetricsSettings& settings = state_.Settings();
    if (settings.config) {
        const std::optional<std::string> group = settings.config->Classify(process.facts);
        return group ? LabelValue(*group) : std::string();
    }
    if (settings.names == EMetricsNames::kNamedProcess)
        return LabelValue(DefaultGroupName(process.facts));
    // Each part is limited by itself, so a very long group name can't push the user out of the
    // key.
    return LabelValue(DefaultGroupName(process.facts)) + kKeySeparator + LabelValue(process.user);
}

// Groups the collected processes, updates the totals that outlive this scrape and writes the page.
// The format matters for our own names only.
std::string Metrics::Write(EMetricsFormat format, const ScrapeFacts& facts) {
    std::vector<ProcessSample> samples;
    samples.reserve(processes_.size());
    // Copied in the order of processes_, because Update hands back an index into samples and the
    // callback uses it for processes_.
    for (const Process& process : processes_) samples.push_back(process.sample);
    const auto groups = state_.Counters().Update(
        facts.generation, samples, [&](std::size_t index) -> std::optional<std::string> {
            std::string key = GroupKey(processes_[index]);
            if (key.empty()) return std::nullopt;
            return key;
        });
    // Counted before writing, so this inventory's losses are already in the totals on the page.
    const MetricsState::Errors errors = state_.CountInventory(facts.generation, facts.lostToRaces);
    std::string out;
    // A guess to save reallocations, not a limit: 10 groups and 200 processes reserve 4096 + 15000
    // + 80000 = 99096 bytes.
    out.reserve(4096 + groups->groups.size() * 1500 + processes_.size() * 400);
    if (state_.Settings().names == EMetricsNames::kNamedProcess) {
        WriteNamedProcess(out, *groups, errors);
    } else {
        // Holds the totals for the length of the WriteHvk call, which gets a pointer into it, or
        // null when no events are counted.
        std::optional<ProcessEventTotals> events;
        if (ProcessEventTally* tally = state_.Events()) events = tally->Totals();
        WriteHvk(out, format, *groups, facts, errors, events ? &*events : nullptr);
    }
    return out;
}

// Writes the page under our own names: build info, groups, then single processes if asked for, the
// scrape's own figures and the events. Values that are whole or scaled integers are written
// exactly, without passing through a double.
void Metrics::WriteHvk(std::string& text, EMetricsFormat format, const GroupSnapshot& snapshot,
                       const ScrapeFacts& facts, const MetricsState::Errors& errors,
                       const ProcessEventTotals* events) const {
    Exposition out(text, format);
    // Built once per group and reused by the families below; labels[i] belongs to
    // snapshot.groups[i].
    std::vector<std::string> labels;
    labels.reserve(snapshot.groups.size());
    for (const GroupTotals& group : snapshot.groups) labels.push_back(HvkLabels(group.group));
    // Runs over the groups once per family, not once in total, because both formats want the
    // samples of a family to stand together.
    const auto each = [&](const auto& write) {
        for (std::size_t i = 0; i < snapshot.groups.size(); ++i)
            write(labels[i], snapshot.groups[i]);
    };

    out.Begin(kBuildInfo);
    out.Unsigned({}, "version=\"" HVK_VERSION "\"", 1);
    out.Begin(kGroupProcesses, true);
    each([&](const std::string& l, const GroupTotals& g) { out.Unsigned(l, {}, g.processes); });
    out.Begin(kGroupResident, true);
    each([&](const std::string& l, const GroupTotals& g) {
        out.Unsigned(l, {}, g.gauges.residentBytes);
    });
    out.Begin(kGroupMemory, true);
    each([&](const std::string& l, const GroupTotals& g) {
        out.Unsigned(l, "memtype=\"resident\"", g.gauges.residentBytes);
        out.Unsigned(l, "memtype=\"swapped\"", g.gauges.swappedBytes);
        out.Unsigned(l, "memtype=\"virtual\"", g.gauges.virtualBytes);
    });
    out.Begin(kGroupCpu, true);
    each([&](const std::string& l, const GroupTotals& g) {
        out.Milliseconds(l, kUserMode, g.counters.userMilliseconds);
        out.Milliseconds(l, kSystemMode, g.counters.systemMilliseconds);
    });
    out.Begin(kGroupRead, true);
    each([&](const std::string& l, const GroupTotals& g) {
        out.Unsigned(l, {}, g.counters.readBytes);
    });
    out.Begin(kGroupWrite, true);
    each([&](const std::string& l, const GroupTotals& g) {
        out.Unsigned(l, {}, g.counters.writeBytes);
    });
    out.Begin(kGroupMajor, true);
    each([&](const std::string& l, const GroupTotals& g) {
        out.Unsigned(l, {}, g.counters.majorFaults);
    });
    out.Begin(kGroupMinor, true);
    each([&](const std::string& l, const GroupTotals& g) {
        out.Unsigned(l, {}, g.counters.minorFaults);
    });
    out.Begin(kGroupSwitches, true);
    each([&](const std::string& l, const GroupTotals& g) {
        out.Unsigned(l, "ctxswitchtype=\"voluntary\"", g.counters.voluntarySwitches);
        out.Unsigned(l, "ctxswitchtype=\"nonvoluntary\"", g.counters.involuntarySwitches);
    });
    out.Begin(kGroupThreads, true);
    each(
        [&](const std::string& l, const GroupTotals& g) { out.Unsigned(l, {}, g.gauges.threads); });
    out.Begin(kGroupFds, true);
    each([&](const std::string& l, const GroupTotals& g) {
        out.Unsigned(l, {}, g.gauges.openFileDescriptors);
    });
    out.Begin(kGroupFdRatio, true);
    each([&](const std::string& l, const GroupTotals& g) { out.Float(l, {}, g.worstFdRatio); });
    out.Begin(kGroupOldest, true);
    each([&](const std::string& l, const GroupTotals& g) {
        // A group whose start time isn't known gets no sample, since 0 would read as a start in
        // 1970.
        if (g.oldestStartMicroseconds) out.Microseconds(l, {}, *g.oldestStartMicroseconds);
    });
    out.Begin(kGroupStates, true);
    each([&](const std::string& l, const GroupTotals& g) {
        // Sums by name first: two unlisted letters both become "other", and writing them one by
        // one would give two samples with the same labels. States without processes are left out.
        // The keys are views of string literals, so they stay valid.
        std::map<std::string_view, std::uint64_t> named;
        for (const auto& [letter, count] : g.states) named[KernelStateName(letter)] += count;
        for (const auto& [name, count] : named)
            out.Unsigned(l, "state=\"" + std::string(name) + "\"", count);
    });

    // One set of series per process, which can be many; hence a mode of its own.
    if (state_.Settings().mode == EMetricsMode::kPerProcess) {
        std::vector<std::string> processLabels;
        processLabels.reserve(processes_.size());
        for (const Process& process : processes_) {
            // The handle is what keeps the labels apart: processes with the same name and user
            // would otherwise produce duplicate samples.
            processLabels.push_back("handle=\"" + LabelValue(process.handle) + "\",name=\"" +
                                    LabelValue(process.facts.comm) + "\",user=\"" +
                                    LabelValue(process.user) + "\"");
        }
        out.Begin(kProcessResident, true);
        for (std::size_t i = 0; i < processes_.size(); ++i) {
            // A process that didn't report the figure gets no sample here, while in the group's
            // sum it counts as 0. CPU time and start time below are skipped in the same way.
            if (processes_[i].hasResident)
                out.Unsigned(processLabels[i], {}, processes_[i].sample.gauges.residentBytes);
        }
        out.Begin(kProcessCpu, true);
        for (std::size_t i = 0; i < processes_.size(); ++i) {
            if (!processes_[i].hasCpu) continue;
            const ProcessCounters& counters = processes_[i].sample.counters;
            out.Milliseconds(processLabels[i], kUserMode, counters.userMilliseconds);
            out.Milliseconds(processLabels[i], kSystemMode, counters.systemMilliseconds);
        }
        out.Begin(kProcessStart, true);
        for (std::size_t i = 0; i < processes_.size(); ++i) {
            if (processes_[i].hasStartTime)
                out.Microseconds(processLabels[i], {}, processes_[i].sample.startMicroseconds);
        }
    }

    out.Begin(kScrapeDuration);
    // Covers the inventory alone; ScrapeMetrics stops the clock before the page is written.
    out.Microseconds({}, {}, facts.duration.count());
    out.Begin(kScrapeErrors);
    // Inventories and event counting each refuse groups at their own limit, so the two counts are
    // added.
    out.Unsigned({}, "cause=\"group_limit\"",
                 snapshot.groupLimitErrors + (events ? events->groupLimitErrors : 0));
    out.Unsigned({}, "cause=\"inventory_failed\"", errors.failedInventories);
    out.Unsigned({}, "cause=\"lost_to_races\"", errors.lostToRaces);
    out.Begin(kScrapeSeen);
    out.Unsigned({}, {}, processes_.size());
    out.Begin(kScrapeLost);
    // The losses of this inventory, not the running total in errors.
    out.Unsigned({}, {}, facts.lostToRaces);
    if (events) {
        out.Begin(kProcessStarts, true);
        // These groups come from the event counts and need not be in the snapshot, so their labels
        // are built from the key and not taken from the list above.
        for (const auto& [group, count] : events->starts) out.Unsigned(HvkLabels(group), {}, count);
        out.Begin(kProcessExits, true);
        for (const auto& [group, bySignal] : events->exits) {
            for (const auto& [signal, count] : bySignal)
                out.Unsigned(HvkLabels(group), "signal=\"" + signal + "\"", count);
        }
        out.Begin(kEventsLost);
        out.Unsigned({}, {}, events->lost);
        // Without a known source the whole family is left out, its HELP and TYPE lines included.
        if (!events->source.empty()) {
            out.Begin(kEventsSource);
            out.Unsigned({}, "source=\"" + LabelValue(events->source) + "\"", 1);
        }
    }
    out.Finish();
}

// Writes the page under the exporter's names. The values go through Float, so that large numbers
// look as a Go program prints them: 1234567 bytes become 1.234567e+06. The families run in order
// by name.
void Metrics::WriteNamedProcess(std::string& text, const GroupSnapshot& snapshot,
                                const MetricsState::Errors& errors) const {
    Exposition out(text, EMetricsFormat::kText);
    std::vector<std::string> labels;
    labels.reserve(snapshot.groups.size());
    // The group key is a single escaped value under these names, so it can go straight between the
    // quotes.
    for (const GroupTotals& group : snapshot.groups)
        labels.push_back("groupname=\"" + group.group + "\"");
    const auto each = [&](const auto& write) {
        for (std::size_t i = 0; i < snapshot.groups.size(); ++i)
            write(labels[i], snapshot.groups[i]);
    };
    // Writes a whole counter family from one field of ProcessCounters, chosen by a member pointer.
    const auto counter = [&](const Family& family, std::uint64_t ProcessCounters::*field) {
        out.Begin(family, true);
        each([&](const std::string& l, const GroupTotals& g) {
            out.Float(l, {}, static_cast<double>(g.counters.*field));
        });
    };
    // The same for gauges. These are spread over GroupTotals and its gauges member, so the value
    // is fetched by a function instead of a member pointer.
    const auto gauge = [&](const Family& family, const auto& value) {
        out.Begin(family, true);
        each([&](const std::string& l, const GroupTotals& g) {
            out.Float(l, {}, static_cast<double>(value(g)));
        });
    };

    // Ours, ahead of the exporter's names as the order by name puts it.
    out.Begin(kBuildInfo);
    out.Unsigned({}, "version=\"" HVK_VERSION "\"", 1);
    // Labels in order by name: ctxswitchtype before groupname.
    out.Begin(kNpSwitches, true);
    each([&](const std::string& l, const GroupTotals& g) {
        out.Float("ctxswitchtype=\"nonvoluntary\"", l,
                  static_cast<double>(g.counters.involuntarySwitches));
        out.Float("ctxswitchtype=\"voluntary\"", l,
                  static_cast<double>(g.counters.voluntarySwitches));
    });
    out.Begin(kNpCpu, true);
    each([&](const std::string& l, const GroupTotals& g) {
        // System before user, since samples of a family are ordered by label value here; WriteHvk
        // puts user first.
        out.Float(l, kSystemMode, Seconds(g.counters.systemMilliseconds));
        out.Float(l, kUserMode, Seconds(g.counters.userMilliseconds));
    });
    counter(kNpMajor, &ProcessCounters::majorFaults);
    out.Begin(kNpMemory, true);
    each([&](const std::string& l, const GroupTotals& g) {
        out.Float(l, "memtype=\"resident\"", static_cast<double>(g.gauges.residentBytes));
        out.Float(l, "memtype=\"swapped\"", static_cast<double>(g.gauges.swappedBytes));
        out.Float(l, "memtype=\"virtual\"", static_cast<double>(g.gauges.virtualBytes));
    });
    counter(kNpMinor, &ProcessCounters::minorFaults);
    gauge(kNpProcs, [](const GroupTotals& g) { return g.processes; });
    gauge(kNpThreads, [](const GroupTotals& g) { return g.gauges.threads; });
    out.Begin(kNpOldest, true);
    each([&](const std::string& l, const GroupTotals& g) {
        // The exporter writes 0 for a group without a live process.
        out.Float(l, {},
                  g.oldestStartMicroseconds ? static_cast<double>(*g.oldestStartMicroseconds) / 1e6
                                            : 0.0);
    });
    gauge(kNpFds, [](const GroupTotals& g) { return g.gauges.openFileDescriptors; });
    counter(kNpRead, &ProcessCounters::readBytes);
    out.Begin(kNpStates, true);
    each([&](const std::string& l, const GroupTotals& g) {
        std::map<std::string_view, std::uint64_t> named;
        // Starts every state at 0, so each group has all five samples in each scrape. With R:2,
        // I:3 and T:1 the result is Other 4, Running 2, and 0 for Sleeping, Waiting and Zombie.
        for (const std::string_view state : kExporterStates) named[state] = 0;
        for (const auto& [letter, count] : g.states) named[ExporterState(letter)] += count;
        for (const auto& [name, count] : named)
            out.Float(l, "state=\"" + std::string(name) + "\"", static_cast<double>(count));
    });
    out.Begin(kNpWchan, true);
    each([&](const std::string& l, const GroupTotals& g) {
        // The channel is raw text from the inventory, unlike the group key, and is limited and
        // escaped here.
        for (const auto& [channel, count] : g.waitChannels)
            out.Float(l, "wchan=\"" + LabelValue(channel) + "\"", static_cast<double>(count));
    });
    gauge(kNpFdRatio, [](const GroupTotals& g) { return g.worstFdRatio; });
    counter(kNpWrite, &ProcessCounters::writeBytes);
    out.Begin(kNpErrors);
    out.Float({}, {}, static_cast<double>(errors.failedInventories));
    out.Begin(kNpPartial);
    // Only the inventory's count: the constructor of MetricsState makes no event tally for these
    // names.
    out.Float({}, {}, static_cast<double>(snapshot.groupLimitErrors));
    out.Begin(kNpProcread);
    out.Float({}, {}, static_cast<double>(errors.lostToRaces));
    // Adds nothing in the text format.
    out.Finish();
}

// Answers one scrape: runs the inventory, times it, picks the format and writes the page. Failures
// of the inventory become a plain-text reply instead of an exception, as long as they are
// THVKException; other exceptions pass through.
MetricsReply ScrapeMetrics(std::string_view accept, MetricsState& state,
                           const SharedMetricsInventory& inventory) {
    Metrics metrics(state);
    ScrapeFacts facts;
    // A steady clock, so that setting the system time during the inventory can't bend the
    // duration.
    const auto start = std::chrono::steady_clock::now();
    try {
        const SharedInventoryRun run =
            inventory([&](const ICIMInstance& instance) { metrics.Add(instance); });
        facts.lostToRaces = run.lostToRaces;
        facts.generation = run.generation;
    } catch (const NZORHVK20::THVKException& error) {
        const auto& code = error.GetStatusCode();
        // A missing plug-in means the service isn't available here, so it answers 503 and isn't
        // counted among the failed inventories.
        if (code.GetCode() == NZORHVK20::THVKStatusCode::kClassNotSupported) {
            return {503, "text/plain; charset=utf-8",
                    "/metrics needs the Unix process plug-in (ZORQM_UnixProcess and "
                    "ZORQM_UnixProcessStatisticalInformation), which is not loaded\n",
                    0};
        }
        // What was collected up to the failure is dropped without calling Write. The lasting group
        // counters therefore don't see a partial list, in which the missing processes would look
        // as if they had ended. Only the number seen so far goes into the reply.
        state.CountFailure();
        return {500, "text/plain; charset=utf-8",
                "the inventory failed with status " + std::to_string(code.GetCode()) + ": " +
                    code.TranslateStatusCode() + "\n",
                metrics.ProcessesSeen()};
    }
    // Taken before Write, so the time spent on grouping and formatting stays out.
    facts.duration = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start);
    // The exporter answers the text format whatever Accept says.
    const EMetricsFormat format = state.Settings().names == EMetricsNames::kNamedProcess
                                      ? EMetricsFormat::kText
                                      : NegotiateMetricsFormat(accept);
    std::string body = metrics.Write(format, facts);
    // The content type is derived from the same format the body was written in, so the two agree.
    return {200, MetricsContentType(format), std::move(body), metrics.ProcessesSeen()};
}

}  // namespace hvk::server
