/*
 * Checks how process instances become a metrics exposition, from label escaping and the choice of
 * format up to concurrent scrapes of the route. The exposition tests build instances from rows of
 * plain values, feed them through an in-memory CIM class into a Metrics object and compare the
 * whole text, so a change to a family's help, order or number format shows up here. Counter totals
 * live in a MetricsState, so a test that expects exact totals starts with a new one. The later
 * tests put a counting, sleeping inventory behind ScrapeMetrics or MetricsRoute, to see how often
 * it runs and what its results turn into.
 */
#include "server/MetricsRoute.h"
#include "server/metrics/Metrics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "host/HVKException.h"
#include "host/MemoryCIMClass.h"
#include "tests/server/FakeInventory.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

using namespace hvk::server;
using NZORHVK20::TCIMDateTime;
using NZORHVK20::TCIMValue;

namespace {

// One process as a test states it. An empty rss or created leaves the property off the instance
// altogether, which is not the same as zero: the per-process families then have no series for the
// process, while the group's resident sum still gets one.
struct Row {
    std::string handle;
    std::string name;
    std::string user;
    // In bytes, as the resident families print it: 4096000 here is 4096000 in the exposition, with
    // no scaling.
    std::optional<unsigned long long> rss;
    // Both CPU times are in milliseconds and come out in seconds: 1500 is written as 1.5, and 5 as
    // 0.005.
    unsigned long long userMs;
    unsigned long long systemMs;
    char state;  // the kernel's letter
    std::optional<TCIMDateTime> created;
};

// The day, minute and second are fixed, so rows differ by hour, fraction and UTC offset alone. The
// offset is in minutes east of UTC: Date(10, 0, 60) is 10:11:12 at +01:00, which is 09:11:12 UTC
// and is expected as 1797930672. Date(11, 0, 0) is two hours later, 1797937872.
TCIMDateTime Date(unsigned short hour, unsigned int microseconds, short offset) {
    TCIMDateTime date;
    date.Set(2026, 12, 22, hour, 11, 12, microseconds, offset);
    return date;
}

// The 12345 microseconds are expected as hvk_scrape_duration_seconds 0.012345. The 2 is expected
// twice, as this scrape's gauge of processes lost to races and, because the state is new, as the
// running total of the same cause.
const ScrapeFacts kFacts{std::chrono::microseconds(12345), 2, 1};

// Writes the ZORQM_UnixProcess properties the metrics read, as the plug-in
// types them, and gives one scrape's exposition.
std::string Scrape(EMetricsMode mode, const std::vector<Row>& rows,
                   EMetricsFormat format = EMetricsFormat::kText) {
    MetricsSettings settings;
    settings.mode = mode;
    // A new state for each call, so the counters start at zero and the expected totals are the
    // plain sums over the rows. With a shared state, the second call in a test would see the first
    // call's processes too.
    MetricsState state(settings);
    Metrics metrics(state);
    // The class hands each committed instance to metrics, so metrics has to be declared first and
    // outlive it.
    NZORHVK20::TMemoryCIMClass cimClass("ZORQM_UnixProcess",
                                        [&](const auto& instance) { metrics.Add(instance); });
    for (const Row& row : rows) {
        const auto instance = cimClass.CreateInstance({});
        instance->SetProperty("Handle", TCIMValue(row.handle), {});
        instance->SetProperty("Name", TCIMValue(row.name), {});
        // A missing date is left unset rather than written as some zero date; the expected text
        // then has no start time series for that process, and none for a group in which no process
        // has a date.
        if (row.created) instance->SetProperty("CreationDate", TCIMValue(*row.created), {});
        instance->SetProperty("KernelModeTime", TCIMValue(row.systemMs), {});
        instance->SetProperty("UserModeTime", TCIMValue(row.userMs), {});
        if (row.rss) instance->SetProperty("WorkingSetSize", TCIMValue(*row.rss), {});
        instance->SetProperty("User", TCIMValue(row.user), {});
        instance->SetProperty("KernelState", TCIMValue(std::string(1, row.state)), {});
        // Commit delivers the instance to metrics.Add, so every property must be set before it.
        instance->Commit({});
    }
    // Guards the comparison that follows: a row that did not reach metrics would otherwise show
    // only as a puzzling difference in a long text.
    EXPECT_EQ(metrics.ProcessesSeen(), rows.size());
    return metrics.Write(format, kFacts);
}

// Handles 42 and 43 share name and user, so they test the sums, the oldest start and two states
// within one group. Handle 44 has the same name under another user and must stay apart. Handle 7
// has a quote, a backslash, a line feed and a byte that is not UTF-8 in its name, an empty user,
// and neither memory nor date.
const std::vector<Row> kRows = {
    {"1", "systemd", "root", 4096000ull, 1500, 250, 'S', Date(10, 0, 60)},
    {"42", "bash", "alice", 100ull, 1, 0, 'R', Date(12, 500000, 0)},
    {"43", "bash", "alice", 200ull, 1000, 2, 'S', Date(11, 0, 0)},
    {"44", "bash", "root", 50ull, 10, 20, 'I', std::nullopt},  // a group of its own
    {"7", "a\"b\\c\nd\xff", "", std::nullopt, 0, 5, 'D', std::nullopt},
};

// Quote, backslash and line feed are escaped; carriage return, tab, ESC and DEL pass unchanged.
// NUL becomes U+FFFD although it is valid UTF-8. Invalid input is replaced byte by byte: the
// encoded surrogate ED A0 80 gives three U+FFFD, while C3 followed by a parenthesis gives one and
// keeps the parenthesis. In the last case the backslashes on both sides of a repaired byte are
// still doubled.
TEST(MetricsLabelTest, EscapesWhatTheFormatsNeedAndRepairsUtf8) {
    struct Case {
        const char* name;
        // A std::string, since the NUL case needs its explicit length of 3; as a C string it would
        // end after the first letter.
        std::string raw;
        // The NUL case splits its literal before the final b because a hex escape takes every hex
        // digit that follows, and b is one.
        std::string escaped;
    } cases[] = {
        {"plain", "kworker/0:1", "kworker/0:1"},
        {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c"},
        {"line feed", "a\nb", "a\\nb"},
        {"other controls kept", "a\r\t\x1b[1m\x7f", "a\r\t\x1b[1m\x7f"},
        {"NUL", std::string("a\0b", 3),
         "a\xEF\xBF\xBD"
         "b"},
        {"invalid UTF-8", "\xff(\xc3(\xed\xa0\x80",
         "\xEF\xBF\xBD(\xEF\xBF\xBD(\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"valid UTF-8 kept", "\xC3\xA9\xE2\x80\xAE\xF0\x9F\x98\x80",
         "\xC3\xA9\xE2\x80\xAE\xF0\x9F\x98\x80"},
        {"escape of a repaired backslash run", "\\\xff\\", "\\\\\xEF\xBF\xBD\\\\"},
    };
    for (const auto& c : cases) EXPECT_EQ(EscapeLabelValue(c.raw), c.escaped) << c.name;
}

// OpenMetrics is given only when it is asked for by name, with version 1.0.0 or none, and with a
// weight above that of text/plain: 0.6 against 0.5 wins, 0.4 against 0.5 loses. A missing q counts
// as 1. A weight of 0, one out of range (2) or one that is no number (x) rules the entry out.
// Media types compare without regard to case, a quoted version is accepted, and whatever else is
// asked, even application/json, gets the text format instead of a refusal.
TEST(MetricsFormatTest, AcceptHeaderChoosesTheFormat) {
    struct Case {
        const char* accept;
        EMetricsFormat format;
    } cases[] = {
        // What Prometheus 2.42 sends.
        {"application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;"
         "q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
         EMetricsFormat::kOpenMetrics},
        {"", EMetricsFormat::kText},
        {"*/*", EMetricsFormat::kText},
        {"text/plain", EMetricsFormat::kText},
        {"Application/OpenMetrics-Text", EMetricsFormat::kOpenMetrics},
        {"application/openmetrics-text; version=\"1.0.0\"", EMetricsFormat::kOpenMetrics},
        {"application/openmetrics-text;version=0.0.1", EMetricsFormat::kText},
        {"application/openmetrics-text;q=0.4, text/plain;q=0.5", EMetricsFormat::kText},
        {"text/plain;q=0.5, application/openmetrics-text;q=0.6", EMetricsFormat::kOpenMetrics},
        {"application/openmetrics-text;q=0", EMetricsFormat::kText},
        {"application/openmetrics-text;q=2", EMetricsFormat::kText},
        {"application/openmetrics-text;q=x,text/plain;q=0.1", EMetricsFormat::kText},
        {"application/json", EMetricsFormat::kText},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NegotiateMetricsFormat(c.accept), c.format) << "'" << c.accept << "'";
    // EXPECT_STREQ compares the characters; EXPECT_EQ on two C strings would compare their
    // addresses.
    EXPECT_STREQ(MetricsContentType(EMetricsFormat::kText),
                 "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_STREQ(MetricsContentType(EMetricsFormat::kOpenMetrics),
                 "application/openmetrics-text; version=1.0.0; charset=utf-8");
}

// The fourth row's name after escaping; U+FFFD stands for its bad byte.
const char kEscapedName[] = "a\\\"b\\\\c\\nd\xEF\xBF\xBD";

// Puts the escaped name in place of each NAME. The expected texts are raw literals, in which a hex
// escape would stay as typed, so the three bytes of U+FFFD cannot be written there directly. The
// search restarts from the beginning after each replacement and still ends, because the
// replacement does not contain NAME itself.
std::string WithName(std::string text) {
    for (std::size_t at; (at = text.find("NAME")) != std::string::npos;)
        text.replace(at, 4, kEscapedName);
    return text;
}

// The group of bash and alice shows the arithmetic: 100 + 200 bytes give 300, 1 + 1000 ms of user
// time give 1.001, and the oldest start is that of handle 43, 11:11:12 UTC, not the 12:11:12.5 of
// handle 42. Families whose properties the rows leave unset, such as threads or page faults, are
// written as 0 for every group. Start time is the exception: bash of root and the escaped name
// have no date, hence no series. Groups are ordered by name, then user.
const std::string kGroupedText =
    WithName(R"(# HELP hvk_build_info The version of hvk-inventory; always 1.
# TYPE hvk_build_info gauge
hvk_build_info{version="1.10"} 1
# HELP hvk_group_processes Live processes of the group. Label values are cut at 1024 bytes, ending in U+2026.
# TYPE hvk_group_processes gauge
hvk_group_processes{name="NAME",user=""} 1
hvk_group_processes{name="bash",user="alice"} 2
hvk_group_processes{name="bash",user="root"} 1
hvk_group_processes{name="systemd",user="root"} 1
# HELP hvk_group_resident_bytes Resident memory (VmRSS) of the group's processes, summed. Label values are cut at 1024 bytes, ending in U+2026.
# TYPE hvk_group_resident_bytes gauge
hvk_group_resident_bytes{name="NAME",user=""} 0
hvk_group_resident_bytes{name="bash",user="alice"} 300
hvk_group_resident_bytes{name="bash",user="root"} 50
hvk_group_resident_bytes{name="systemd",user="root"} 4096000
# HELP hvk_group_memory_bytes Memory of the group's processes by memtype: resident (VmRSS), virtual (VmSize), swapped (VmSwap). Label values are cut at 1024 bytes, ending in U+2026.
# TYPE hvk_group_memory_bytes gauge
hvk_group_memory_bytes{name="NAME",user="",memtype="resident"} 0
hvk_group_memory_bytes{name="NAME",user="",memtype="swapped"} 0
hvk_group_memory_bytes{name="NAME",user="",memtype="virtual"} 0
hvk_group_memory_bytes{name="bash",user="alice",memtype="resident"} 300
hvk_group_memory_bytes{name="bash",user="alice",memtype="swapped"} 0
hvk_group_memory_bytes{name="bash",user="alice",memtype="virtual"} 0
hvk_group_memory_bytes{name="bash",user="root",memtype="resident"} 50
hvk_group_memory_bytes{name="bash",user="root",memtype="swapped"} 0
hvk_group_memory_bytes{name="bash",user="root",memtype="virtual"} 0
hvk_group_memory_bytes{name="systemd",user="root",memtype="resident"} 4096000
hvk_group_memory_bytes{name="systemd",user="root",memtype="swapped"} 0
hvk_group_memory_bytes{name="systemd",user="root",memtype="virtual"} 0
# HELP hvk_group_cpu_seconds_total CPU time of the group's processes, ended ones included, by mode. Label values are cut at 1024 bytes, ending in U+2026.
# TYPE hvk_group_cpu_seconds_total counter
hvk_group_cpu_seconds_total{name="NAME",user="",mode="user"} 0
hvk_group_cpu_seconds_total{name="NAME",user="",mode="system"} 0.005
hvk_group_cpu_seconds_total{name="bash",user="alice",mode="user"} 1.001
hvk_group_cpu_seconds_total{name="bash",user="alice",mode="system"} 0.002
hvk_group_cpu_seconds_total{name="bash",user="root",mode="user"} 0.01
hvk_group_cpu_seconds_total{name="bash",user="root",mode="system"} 0.02
hvk_group_cpu_seconds_total{name="systemd",user="root",mode="user"} 1.5
hvk_group_cpu_seconds_total{name="systemd",user="root",mode="system"} 0.25
# HELP hvk_group_read_bytes_total Bytes the group's processes fetched from storage. Label values are cut at 1024 bytes, ending in U+2026.
# TYPE hvk_group_read_bytes_total counter
hvk_group_read_bytes_total{name="NAME",user=""} 0
hvk_group_read_bytes_total{name="bash",user="alice"} 0
hvk_group_read_bytes_total{name="bash",user="root"} 0
hvk_group_read_bytes_total{name="systemd",user="root"} 0
# HELP hvk_group_write_bytes_total Bytes the group's processes sent to storage. Label values are cut at 1024 bytes, ending in U+2026.
# TYPE hvk_group_write_bytes_total counter
hvk_group_write_bytes_total{name="NAME",user=""} 0
hvk_group_write_bytes_total{name="bash",user="alice"} 0
hvk_group_write_bytes_total{name="bash",user="root"} 0
hvk_group_write_bytes_total{name="systemd",user="root"} 0
# HELP hvk_group_major_page_faults_total Page faults of the group's processes that read from storage. Label values are cut at 1024 bytes, ending in U+2026.
# TYPE hvk_group_major_page_faults_total counter
hvk_group_major_page_faults_total{name="NAME",user=""} 0
hvk_group_major_page_faults_total{name="bash",user="alice"} 0
hvk_group_major_page_faults_total{name="bash",user="root"} 0
hvk_group_major_page_faults_total{name="systemd",user="root"} 0
# HELP hvk_group_minor_page_faults_total Page faults of the group's processes served without I/O. Label values are cut at 1024 bytes, ending in U+2026.
# TYPE hvk_group_minor_page_faults_total counter
hvk_group_minor_page_faults_total{name="NAME",user=""} 0
hvk_group_minor_page_faults_total{name="bash",user="alice"} 0
hvk_group_minor_page_faults_total{name="bash",user="root"} 0
hvk_group_minor_page_faults_total{name="systemd",user="root"} 0
# HELP hvk_group_context_switches_total Context switches of the group's processes, by ctxswitchtype. Label values are cut at 1024 bytes, ending in U+2026.
# TYPE hvk_group_context_switches_total counter
hvk_group_context_switches_total{name="NAME",user="",ctxswitchtype="voluntary"} 0
hvk_group_context_switches_total{name="NAME",user="",ctxswitchtype="nonvoluntary"} 0
hvk_group_context_switches_total{name="bash",user="alice",ctxswitchtype="voluntary"} 0
hvk_group_context_switches_total{name="bash",user="alice",ctxswitchtype="nonvoluntary"} 0
hvk_group_context_switches_total{name="bash",user="root",ctxswitchtype="voluntary"} 0
hvk_group_context_switches_total{name="bash",user="root",ctxswitchtype="nonvoluntary"} 0
hvk_group_context_switches_total{name="systemd",user="root",ctxswitchtype="voluntary"} 0
hvk_group_context_switches_total{name="systemd",user="root",ctxswitchtype="nonvoluntary"} 0
# HELP hvk_group_threads Threads of the group's live processes. Label values are cut at 1024 bytes, ending in U+2026.
# TYPE hvk_group_threads gauge
hvk_group_threads{name="NAME",user=""} 0
hvk_group_threads{name="bash",user="alice"} 0
hvk_group_threads{name="bash",user="root"} 0
hvk_group_threads{name="systemd",user="root"} 0
# HELP hvk_group_open_filedesc Open file descriptors of the group's live processes. Label values are cut at 1024 bytes, ending in U+2026.
# TYPE hvk_group_open_filedesc gauge
hvk_group_open_filedesc{name="NAME",user=""} 0
hvk_group_open_filedesc{name="bash",user="alice"} 0
hvk_group_open_filedesc{name="bash",user="root"} 0
hvk_group_open_filedesc{name="systemd",user="root"} 0
# HELP hvk_group_worst_fd_ratio Open descriptors over the soft limit, the highest of the group. Label values are cut at 1024 bytes, ending in U+2026.
# TYPE hvk_group_worst_fd_ratio gauge
hvk_group_worst_fd_ratio{name="NAME",user=""} 0
hvk_group_worst_fd_ratio{name="bash",user="alice"} 0
hvk_group_worst_fd_ratio{name="bash",user="root"} 0
hvk_group_worst_fd_ratio{name="systemd",user="root"} 0
# HELP hvk_group_oldest_start_time_seconds Start time of the group's oldest process, since the Unix epoch. Label values are cut at 1024 bytes, ending in U+2026.
# TYPE hvk_group_oldest_start_time_seconds gauge
hvk_group_oldest_start_time_seconds{name="bash",user="alice"} 1797937872
hvk_group_oldest_start_time_seconds{name="systemd",user="root"} 1797930672
# HELP hvk_group_state_processes Processes of the group by the kernel's state name. Label values are cut at 1024 bytes, ending in U+2026.
# TYPE hvk_group_state_processes gauge
hvk_group_state_processes{name="NAME",user="",state="disk-sleep"} 1
hvk_group_state_processes{name="bash",user="alice",state="running"} 1
hvk_group_state_processes{name="bash",user="alice",state="sleeping"} 1
hvk_group_state_processes{name="bash",user="root",state="idle"} 1
hvk_group_state_processes{name="systemd",user="root",state="sleeping"} 1
)");

// Follows the group families in per-process mode. Handle 7 has no resident series and handles 7
// and 44 have no start time, since a value that was not read is left out here rather than shown as
// 0. The half second of handle 42 survives as 1797941472.5, while whole seconds are written
// without a fraction.
const std::string kPerProcessText = WithName(
    R"(# HELP hvk_process_resident_bytes Resident memory of the process. Label values are cut at 1024 bytes, ending in U+2026.
# TYPE hvk_process_resident_bytes gauge
hvk_process_resident_bytes{handle="1",name="systemd",user="root"} 4096000
hvk_process_resident_bytes{handle="42",name="bash",user="alice"} 100
hvk_process_resident_bytes{handle="43",name="bash",user="alice"} 200
hvk_process_resident_bytes{handle="44",name="bash",user="root"} 50
# HELP hvk_process_cpu_seconds_total CPU time of the process. Label values are cut at 1024 bytes, ending in U+2026.
# TYPE hvk_process_cpu_seconds_total counter
hvk_process_cpu_seconds_total{handle="1",name="systemd",user="root",mode="user"} 1.5
hvk_process_cpu_seconds_total{handle="1",name="systemd",user="root",mode="system"} 0.25
hvk_process_cpu_seconds_total{handle="42",name="bash",user="alice",mode="user"} 0.001
hvk_process_cpu_seconds_total{handle="42",name="bash",user="alice",mode="system"} 0
hvk_process_cpu_seconds_total{handle="43",name="bash",user="alice",mode="user"} 1
hvk_process_cpu_seconds_total{handle="43",name="bash",user="alice",mode="system"} 0.002
hvk_process_cpu_seconds_total{handle="44",name="bash",user="root",mode="user"} 0.01
hvk_process_cpu_seconds_total{handle="44",name="bash",user="root",mode="system"} 0.02
hvk_process_cpu_seconds_total{handle="7",name="NAME",user="",mode="user"} 0
hvk_process_cpu_seconds_total{handle="7",name="NAME",user="",mode="system"} 0.005
# HELP hvk_process_start_time_seconds Start time of the process, since the Unix epoch. Label values are cut at 1024 bytes, ending in U+2026.
# TYPE hvk_process_start_time_seconds gauge
hvk_process_start_time_seconds{handle="1",name="systemd",user="root"} 1797930672
hvk_process_start_time_seconds{handle="42",name="bash",user="alice"} 1797941472.5
hvk_process_start_time_seconds{handle="43",name="bash",user="alice"} 1797937872
)");

// Ends the text in both modes and holds no label taken from a row, so it needs no WithName. Causes
// with no errors are still written as 0, which gives a rate over them a starting point.
const std::string kScrapeText =
    R"(# HELP hvk_scrape_duration_seconds Time the inventory of this scrape took.
# TYPE hvk_scrape_duration_seconds gauge
hvk_scrape_duration_seconds 0.012345
# HELP hvk_scrape_errors_total Processes or inventories lost to errors so far, by cause: group_limit (no group could be made), lost_to_races, inventory_failed.
# TYPE hvk_scrape_errors_total counter
hvk_scrape_errors_total{cause="group_limit"} 0
hvk_scrape_errors_total{cause="inventory_failed"} 0
hvk_scrape_errors_total{cause="lost_to_races"} 2
# HELP hvk_scrape_processes_seen Processes in the inventory of this scrape.
# TYPE hvk_scrape_processes_seen gauge
hvk_scrape_processes_seen 5
# HELP hvk_scrape_processes_lost_to_races Processes that ended while this scrape's inventory read them.
# TYPE hvk_scrape_processes_lost_to_races gauge
hvk_scrape_processes_lost_to_races 2
)";

// Per-process mode adds to the group families and does not replace them; its block goes between
// them and the scrape's own figures.
TEST(MetricsTest, TextExpositionInBothModes) {
    EXPECT_EQ(Scrape(EMetricsMode::kGrouped, kRows), kGroupedText + kScrapeText);
    EXPECT_EQ(Scrape(EMetricsMode::kPerProcess, kRows),
              kGroupedText + kPerProcessText + kScrapeText);
}

// OpenMetrics: a counter's family is named without _total, the unit of each
// family whose name ends in one is given, and # EOF ends the exposition.
TEST(MetricsTest, OpenMetricsDiffersOnlyInItsMetadata) {
    // Rather than hold a second copy of the expected text, the test turns the OpenMetrics output
    // back into the text format, takes out the UNIT lines and compares with the same constants.
    const std::string open = Scrape(EMetricsMode::kPerProcess, kRows, EMetricsFormat::kOpenMetrics);
    // Without this stop, the subtraction below would wrap round on a short output and substr would
    // throw.
    ASSERT_GE(open.size(), 6u);
    EXPECT_EQ(open.substr(open.size() - 6), "# EOF\n");
    const std::string body = open.substr(0, open.size() - 6);
    // The counters are gathered in a pass of their own because a family's HELP line comes before
    // the TYPE line that tells its kind.
    std::set<std::string> counters;
    std::istringstream types(body);
    for (std::string line; std::getline(types, line);) {
        // The prefix has 7 characters and the suffix 8, so a line longer than 15 has a name
        // between them, and the offset of compare cannot wrap. From "# TYPE hvk_group_read_bytes
        // counter" this takes hvk_group_read_bytes.
        if (line.rfind("# TYPE ", 0) == 0 && line.size() > 15 &&
            line.compare(line.size() - 8, 8, " counter") == 0)
            counters.insert(line.substr(7, line.size() - 15));
    }
    std::istringstream lines(body);
    std::string text, units;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("# UNIT ", 0) == 0) {
            units += line + "\n";
            continue;
        }
        for (const std::string& counter : counters) {
            for (const char* kind : {"# HELP ", "# TYPE "}) {
                // The space at the end makes the whole name match, so a counter whose name begins
                // another family's name leaves that one alone. It also keeps a line already given
                // its _total from matching again.
                const std::string prefix = kind + counter + " ";
                if (line.rfind(prefix, 0) == 0)
                    line = kind + counter + "_total " + line.substr(prefix.size());
            }
        }
        text += line + "\n";
    }
    // Sample lines were copied untouched, so equality here also proves that the values and labels
    // are the same in both formats.
    EXPECT_EQ(text, kGroupedText + kPerProcessText + kScrapeText);
    // The unit is judged by the name without _total, which is why the CPU and byte counters are
    // listed. Families that count things, such as processes or page faults, have no UNIT line, and
    // neither has the descriptor ratio.
    EXPECT_EQ(units,
              "# UNIT hvk_group_resident_bytes bytes\n"
              "# UNIT hvk_group_memory_bytes bytes\n"
              "# UNIT hvk_group_cpu_seconds seconds\n"
              "# UNIT hvk_group_read_bytes bytes\n"
              "# UNIT hvk_group_write_bytes bytes\n"
              "# UNIT hvk_group_oldest_start_time_seconds seconds\n"
              "# UNIT hvk_process_resident_bytes bytes\n"
              "# UNIT hvk_process_cpu_seconds seconds\n"
              "# UNIT hvk_process_start_time_seconds seconds\n"
              "# UNIT hvk_scrape_duration_seconds seconds\n");
}

// Two raw names that repair to the same label value are one group: two
// series with equal labels would make the scrape fail.
TEST(MetricsTest, NamesEqualAfterRepairMakeOneGroup) {
    // An invalid FF, an invalid FE and a NUL all turn into U+FFFD, so the three names become one:
    // 3 processes and 10 + 20 + 30 = 60 bytes. Grouping by the raw name would give three series of
    // one process each.
    const std::string out =
        Scrape(EMetricsMode::kGrouped,
               {{"1", "a\xff", "root", 10ull, 0, 0, 'S', std::nullopt},
                {"2", "a\xfe", "root", 20ull, 0, 0, 'S', std::nullopt},
                {"3", std::string("a\0", 2), "root", 30ull, 0, 0, 'S', std::nullopt}});
    EXPECT_NE(out.find("hvk_group_processes{name=\"a\xEF\xBF\xBD\",user=\"root\"} 3\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("hvk_group_resident_bytes{name=\"a\xEF\xBF\xBD\",user=\"root\"} 60\n"),
              std::string::npos);
}

// The value of an unlabelled sample, -1 when it is missing.
double SampleValue(const std::string& exposition, const std::string& name) {
    const std::size_t at = exposition.find("\n" + name + " ");
    return at == std::string::npos ? -1 : std::stod(exposition.substr(at + name.size() + 2));
}

TEST(ScrapeMetricsTest, OneFreshInventoryWithItsFacts) {
    const WbemRequestRunner fake =
        FakeRunner({{"1", "(systemd)"}, {"2", "a"}, {"3", "a"}}, {"ZORQM_UnixProcess"});
    int inventories = 0;
    // Counts its runs and sleeps for 20 ms so that the measured duration has a known lower bound.
    // The 5 is the number of processes lost to races; the other value grows with each run.
    const SharedMetricsInventory inventory = [&](const auto& onInstance) {
        ++inventories;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        fake("ZORQM_UnixProcess", onInstance);
        return SharedInventoryRun{5, static_cast<std::uint64_t>(inventories)};
    };
    MetricsState grouped(MetricsSettings{});
    const MetricsReply text = ScrapeMetrics("", grouped, inventory);
    EXPECT_EQ(text.status, 200);
    EXPECT_EQ(text.contentType, MetricsContentType(EMetricsFormat::kText));
    EXPECT_EQ(text.instances, 3u);
    EXPECT_EQ(SampleValue(text.body, "hvk_scrape_processes_seen"), 3);
    EXPECT_EQ(SampleValue(text.body, "hvk_scrape_processes_lost_to_races"), 5);
    const double seconds = SampleValue(text.body, "hvk_scrape_duration_seconds");
    // The upper bound is loose enough for a slow machine and still catches a wrong unit: 20 ms
    // written as milliseconds would be 20.
    EXPECT_GE(seconds, 0.02);
    EXPECT_LT(seconds, 10);
    EXPECT_NE(text.body.find("hvk_group_processes{name=\"a\",user=\"root\"} 2\n"),
              std::string::npos);

    MetricsSettings perProcess;
    perProcess.mode = EMetricsMode::kPerProcess;
    MetricsState perProcessState(perProcess);
    const MetricsReply open =
        ScrapeMetrics("application/openmetrics-text", perProcessState, inventory);
    EXPECT_EQ(open.contentType, MetricsContentType(EMetricsFormat::kOpenMetrics));
    EXPECT_NE(open.body.find("hvk_process_resident_bytes{handle=\"3\",name=\"a\",user=\"root\"}"),
              std::string::npos);
    // One inventory for each of the two scrapes: ScrapeMetrics neither runs it twice nor reuses
    // the earlier one.
    EXPECT_EQ(inventories, 2);
}

// A failed inventory must not look like a scrape with no processes, so the reply is a plain
// message with no metric name in it, and its content type lacks the version that marks an
// exposition. The return type of the lambda is spelled out because one that only throws would be
// deduced as void.
TEST(ScrapeMetricsTest, FailedInventoryIsAServerError) {
    MetricsState state(MetricsSettings{});
    const MetricsReply reply = ScrapeMetrics("", state, [](const auto&) -> SharedInventoryRun {
        throw NZORHVK20::THVKException(NZORHVK20::THVKStatusCode::kDataSourceUnavailable);
    });
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.contentType, "text/plain; charset=utf-8");
    EXPECT_EQ(reply.body.rfind("the inventory failed with status 3: ", 0), 0u) << reply.body;
    EXPECT_EQ(reply.body.find("hvk_"), std::string::npos);
}

// promtool parses the text format as Prometheus does and lints it.
TEST(MetricsPromtoolTest, HostileInventoryPassesCheckMetrics) {
    // command is built into the shell, so it is run through sh. Its status is nonzero when the
    // tool is not found.
    if (RunChild({"sh", "-c", "command -v promtool"}).status != 0)
        GTEST_SKIP() << "promtool is not installed (Debian package prometheus; scripts/deps.sh)";
    // Names chosen to break a parser: a line feed that could end a sample early, a NUL, and bytes
    // that are not UTF-8. The NUL name carries its length, 5, to keep the x after the NUL.
    const WbemRequestRunner fake = FakeRunner({{"1", "(systemd)"},
                                               {"42", "a\"b\\c\nd"},
                                               {"43", std::string("nul\0x", 5)},
                                               {"44", "\xff\xfe\xc3"},
                                               {"4242", kHostileName}},
                                              {"ZORQM_UnixProcess"});
    const TempDir directory("hvk-metrics");
    for (const EMetricsMode mode : {EMetricsMode::kGrouped, EMetricsMode::kPerProcess}) {
        MetricsSettings settings;
        settings.mode = mode;
        MetricsState state(settings);
        Metrics metrics(state);
        fake("ZORQM_UnixProcess", [&](const auto& instance) { metrics.Add(instance); });
        const std::string path =
            directory.Write("metrics.prom", metrics.Write(EMetricsFormat::kText, kFacts));
        // promtool check metrics reads standard input, hence the file and the redirection. Its
        // remarks are printed, so the output must be empty as well as the status 0.
        const ChildResult check = RunChild({"sh", "-c", "promtool check metrics < " + path});
        EXPECT_EQ(check.status, 0)
            << "mode " << static_cast<int>(mode) << ": " << check.out << check.err;
        EXPECT_EQ(check.out + check.err, "") << "mode " << static_cast<int>(mode);
    }
}

}  // namespace

// Scrapes that arrive while an inventory runs wait for one more, shared by
// all of them: eight concurrent scrapes cost two inventories, not eight.
TEST(MetricsRouteTest, ConcurrentScrapesShareOneInventory) {
    // The first scrape starts an inventory of 300 ms at once; the other seven arrive about 50 ms
    // later, while it runs. What it has read may be older than their requests, so they may not
    // share it, and one second run serves them all. The two sleeps must stay well apart, or the
    // late scrapes could miss the first run and change the count.
    const WbemRequestRunner fake =
        FakeRunner({{"1", "(systemd)"}, {"42", "(bash)"}}, {"ZORQM_UnixProcess"});
    // Atomic because the inventory is run on behalf of scrapes in several threads.
    std::atomic<int> inventories{0};
    const WbemGetHandler route =
        MetricsRoute(MetricsSettings{}, [&](const auto& onInstance) -> std::uint64_t {
            ++inventories;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            fake("ZORQM_UnixProcess", onInstance);
            return 7;
        });
    // Sized before the threads start: each writes its own element and the vector does not grow, so
    // no lock is needed. The elements are read only after all threads are joined.
    std::vector<WbemGetResponse> responses(8);
    std::vector<std::thread> scrapes;
    for (std::size_t i = 0; i < responses.size(); ++i) {
        scrapes.emplace_back([&, i] {
            if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            responses[i] = route(WbemGetRequest{"GET", "/metrics", "", {}});
        });
    }
    for (auto& scrape : scrapes) scrape.join();
    EXPECT_EQ(inventories.load(), 2);
    for (const WbemGetResponse& response : responses) {
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.instances, 2u);
        // 7 and not 14: the gauge tells what this scrape's inventory lost, not a sum over both
        // runs.
        EXPECT_NE(response.body.find("hvk_scrape_processes_lost_to_races 7"), std::string::npos)
            << response.body;
    }
}
