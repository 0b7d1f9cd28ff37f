#include "server/MetricsRoute.h"
#include "server/metrics/Metrics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>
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

struct Row {
    std::string handle;
    std::string name;
    std::string user;
    std::optional<unsigned long long> rss;
    unsigned long long userMs;
    unsigned long long systemMs;
    unsigned short state;
    std::optional<TCIMDateTime> created;
};

TCIMDateTime Date(unsigned short hour, unsigned int microseconds, short offset) {
    TCIMDateTime date;
    date.Set(2026, 12, 22, hour, 11, 12, microseconds, offset);
    return date;
}

// Writes the properties the metrics read, as the plug-in types them.
Metrics Scrape(EMetricsMode mode, const std::vector<Row>& rows) {
    Metrics metrics(mode);
    NZORHVK20::TMemoryCIMClass cimClass("ZORQM_Process",
                                        [&](const auto& instance) { metrics.Add(instance); });
    for (const Row& row : rows) {
        const auto instance = cimClass.CreateInstance({});
        instance->SetProperty("Handle", TCIMValue(row.handle), {});
        instance->SetProperty("Name", TCIMValue(row.name), {});
        if (row.created) instance->SetProperty("CreationDate", TCIMValue(*row.created), {});
        instance->SetProperty("KernelModeTime", TCIMValue(row.systemMs), {});
        instance->SetProperty("UserModeTime", TCIMValue(row.userMs), {});
        if (row.rss) instance->SetProperty("WorkingSetSize", TCIMValue(*row.rss), {});
        instance->SetProperty("ExecutionState", TCIMValue(row.state), {});
        instance->SetProperty("User", TCIMValue(row.user), {});
        instance->Commit({});
    }
    return metrics;
}

const std::vector<Row> kRows = {
    {"1", "systemd", "root", 4096000ull, 1500, 250, 2, Date(10, 0, 60)},
    {"42", "bash", "alice", 100ull, 1, 0, 3, Date(12, 500000, 0)},
    {"43", "bash", "alice", 200ull, 1000, 2, 2, Date(11, 0, 0)},
    {"44", "bash", "root", 50ull, 10, 20, 2, std::nullopt},  // a group of its own
    {"7", "a\"b\\c\nd\xff", "", std::nullopt, 0, 5, 11, std::nullopt},
};
const ScrapeFacts kFacts{std::chrono::microseconds(12345), 2};

TEST(MetricsLabelTest, EscapesWhatTheFormatsNeedAndRepairsUtf8) {
    struct Case {
        const char* name;
        std::string raw;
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
    EXPECT_STREQ(MetricsContentType(EMetricsFormat::kText),
                 "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_STREQ(MetricsContentType(EMetricsFormat::kOpenMetrics),
                 "application/openmetrics-text; version=1.0.0; charset=utf-8");
}

// The fourth row's name after escaping; U+FFFD stands for its bad byte.
const char kEscapedName[] = "a\\\"b\\\\c\\nd\xEF\xBF\xBD";

std::string WithName(std::string text) {
    for (std::size_t at; (at = text.find("NAME")) != std::string::npos;)
        text.replace(at, 4, kEscapedName);
    return text;
}

const std::string kGroupedText =
    WithName(R"(# HELP hvk_group_processes Processes of the group (same name and user).
# TYPE hvk_group_processes gauge
hvk_group_processes{name="NAME",user=""} 1
hvk_group_processes{name="bash",user="alice"} 2
hvk_group_processes{name="bash",user="root"} 1
hvk_group_processes{name="systemd",user="root"} 1
# HELP hvk_group_resident_bytes Resident memory of the group's processes, summed.
# TYPE hvk_group_resident_bytes gauge
hvk_group_resident_bytes{name="NAME",user=""} 0
hvk_group_resident_bytes{name="bash",user="alice"} 300
hvk_group_resident_bytes{name="bash",user="root"} 50
hvk_group_resident_bytes{name="systemd",user="root"} 4096000
# HELP hvk_group_cpu_seconds CPU time of the group's live processes, summed; falls when one ends.
# TYPE hvk_group_cpu_seconds gauge
hvk_group_cpu_seconds{name="NAME",user="",mode="user"} 0
hvk_group_cpu_seconds{name="NAME",user="",mode="system"} 0.005
hvk_group_cpu_seconds{name="bash",user="alice",mode="user"} 1.001
hvk_group_cpu_seconds{name="bash",user="alice",mode="system"} 0.002
hvk_group_cpu_seconds{name="bash",user="root",mode="user"} 0.01
hvk_group_cpu_seconds{name="bash",user="root",mode="system"} 0.02
hvk_group_cpu_seconds{name="systemd",user="root",mode="user"} 1.5
hvk_group_cpu_seconds{name="systemd",user="root",mode="system"} 0.25
# HELP hvk_group_oldest_start_time_seconds Start time of the group's oldest process, since the Unix epoch.
# TYPE hvk_group_oldest_start_time_seconds gauge
hvk_group_oldest_start_time_seconds{name="bash",user="alice"} 1797937872
hvk_group_oldest_start_time_seconds{name="systemd",user="root"} 1797930672
# HELP hvk_group_state_processes Processes of the group in each execution state.
# TYPE hvk_group_state_processes gauge
hvk_group_state_processes{name="NAME",user="",state="Hung"} 1
hvk_group_state_processes{name="bash",user="alice",state="Ready"} 1
hvk_group_state_processes{name="bash",user="alice",state="Running"} 1
hvk_group_state_processes{name="bash",user="root",state="Ready"} 1
hvk_group_state_processes{name="systemd",user="root",state="Ready"} 1
)");

const std::string kPerProcessText =
    WithName(R"(# HELP hvk_process_resident_bytes Resident memory of the process.
# TYPE hvk_process_resident_bytes gauge
hvk_process_resident_bytes{handle="1",name="systemd",user="root"} 4096000
hvk_process_resident_bytes{handle="42",name="bash",user="alice"} 100
hvk_process_resident_bytes{handle="43",name="bash",user="alice"} 200
hvk_process_resident_bytes{handle="44",name="bash",user="root"} 50
# HELP hvk_process_cpu_seconds_total CPU time of the process.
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
# HELP hvk_process_start_time_seconds Start time of the process, since the Unix epoch.
# TYPE hvk_process_start_time_seconds gauge
hvk_process_start_time_seconds{handle="1",name="systemd",user="root"} 1797930672
hvk_process_start_time_seconds{handle="42",name="bash",user="alice"} 1797941472.5
hvk_process_start_time_seconds{handle="43",name="bash",user="alice"} 1797937872
)");

const std::string kScrapeText =
    R"(# HELP hvk_scrape_duration_seconds Time the inventory of this scrape took.
# TYPE hvk_scrape_duration_seconds gauge
hvk_scrape_duration_seconds 0.012345
# HELP hvk_scrape_processes_seen Processes in the inventory of this scrape.
# TYPE hvk_scrape_processes_seen gauge
hvk_scrape_processes_seen 5
# HELP hvk_scrape_processes_lost_to_races Processes that ended while this scrape's inventory read them.
# TYPE hvk_scrape_processes_lost_to_races gauge
hvk_scrape_processes_lost_to_races 2
)";

TEST(MetricsTest, TextExpositionInBothModes) {
    const Metrics grouped = Scrape(EMetricsMode::kGrouped, kRows);
    EXPECT_EQ(grouped.ProcessesSeen(), 5u);
    EXPECT_EQ(grouped.Write(EMetricsFormat::kText, kFacts), kGroupedText + kScrapeText);
    const Metrics perProcess = Scrape(EMetricsMode::kPerProcess, kRows);
    EXPECT_EQ(perProcess.Write(EMetricsFormat::kText, kFacts),
              kGroupedText + kPerProcessText + kScrapeText);
}

// OpenMetrics: a counter's family is named without _total, the unit of each
// family whose name ends in one is given, and # EOF ends the exposition.
TEST(MetricsTest, OpenMetricsDiffersOnlyInItsMetadata) {
    const std::string open =
        Scrape(EMetricsMode::kPerProcess, kRows).Write(EMetricsFormat::kOpenMetrics, kFacts);
    ASSERT_GE(open.size(), 6u);
    EXPECT_EQ(open.substr(open.size() - 6), "# EOF\n");
    std::istringstream lines(open.substr(0, open.size() - 6));
    std::string text, units;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("# UNIT ", 0) == 0) {
            units += line + "\n";
            continue;
        }
        if (line == "# HELP hvk_process_cpu_seconds CPU time of the process.")
            line = "# HELP hvk_process_cpu_seconds_total CPU time of the process.";
        if (line == "# TYPE hvk_process_cpu_seconds counter")
            line = "# TYPE hvk_process_cpu_seconds_total counter";
        text += line + "\n";
    }
    EXPECT_EQ(text, kGroupedText + kPerProcessText + kScrapeText);
    EXPECT_EQ(units,
              "# UNIT hvk_group_resident_bytes bytes\n"
              "# UNIT hvk_group_cpu_seconds seconds\n"
              "# UNIT hvk_group_oldest_start_time_seconds seconds\n"
              "# UNIT hvk_process_resident_bytes bytes\n"
              "# UNIT hvk_process_cpu_seconds seconds\n"
              "# UNIT hvk_process_start_time_seconds seconds\n"
              "# UNIT hvk_scrape_duration_seconds seconds\n");
}

// Two raw names that repair to the same label value are one group: two
// series with equal labels would make the scrape fail.
TEST(MetricsTest, NamesEqualAfterRepairMakeOneGroup) {
    const std::string out =
        Scrape(EMetricsMode::kGrouped,
               {{"1", "a\xff", "root", 10ull, 0, 0, 2, std::nullopt},
                {"2", "a\xfe", "root", 20ull, 0, 0, 2, std::nullopt},
                {"3", std::string("a\0", 2), "root", 30ull, 0, 0, 2, std::nullopt}})
            .Write(EMetricsFormat::kText, kFacts);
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
    const WbemRequestRunner fake = FakeRunner({{"1", "(systemd)"}, {"2", "a"}, {"3", "a"}});
    int inventories = 0;
    const MetricsInventory inventory = [&](const auto& onInstance) -> std::uint64_t {
        ++inventories;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        fake("ZORQM_Process", onInstance);
        return 5;
    };
    const MetricsReply text = ScrapeMetrics("", EMetricsMode::kGrouped, inventory);
    EXPECT_EQ(text.status, 200);
    EXPECT_EQ(text.contentType, MetricsContentType(EMetricsFormat::kText));
    EXPECT_EQ(text.instances, 3u);
    EXPECT_EQ(SampleValue(text.body, "hvk_scrape_processes_seen"), 3);
    EXPECT_EQ(SampleValue(text.body, "hvk_scrape_processes_lost_to_races"), 5);
    const double seconds = SampleValue(text.body, "hvk_scrape_duration_seconds");
    EXPECT_GE(seconds, 0.02);
    EXPECT_LT(seconds, 10);
    EXPECT_NE(text.body.find("hvk_group_processes{name=\"a\",user=\"root\"} 2\n"),
              std::string::npos);

    const MetricsReply open =
        ScrapeMetrics("application/openmetrics-text", EMetricsMode::kPerProcess, inventory);
    EXPECT_EQ(open.contentType, MetricsContentType(EMetricsFormat::kOpenMetrics));
    EXPECT_NE(open.body.find("hvk_process_resident_bytes{handle=\"3\",name=\"a\",user=\"root\"}"),
              std::string::npos);
    EXPECT_EQ(inventories, 2);
}

TEST(ScrapeMetricsTest, FailedInventoryIsAServerError) {
    const MetricsReply reply =
        ScrapeMetrics("", EMetricsMode::kGrouped, [](const auto&) -> std::uint64_t {
            throw NZORHVK20::THVKException(NZORHVK20::THVKStatusCode::kDataSourceUnavailable);
        });
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.contentType, "text/plain; charset=utf-8");
    EXPECT_EQ(reply.body.rfind("the inventory failed with status 3: ", 0), 0u) << reply.body;
    EXPECT_EQ(reply.body.find("hvk_"), std::string::npos);
}

// promtool parses the text format as Prometheus does and lints it.
TEST(MetricsPromtoolTest, HostileInventoryPassesCheckMetrics) {
    if (RunChild({"sh", "-c", "command -v promtool"}).status != 0)
        GTEST_SKIP() << "promtool is not installed (Debian package prometheus; scripts/deps.sh)";
    const WbemRequestRunner fake = FakeRunner({{"1", "(systemd)"},
                                               {"42", "a\"b\\c\nd"},
                                               {"43", std::string("nul\0x", 5)},
                                               {"44", "\xff\xfe\xc3"},
                                               {"4242", kHostileName}});
    const TempDir directory("hvk-metrics");
    for (const EMetricsMode mode : {EMetricsMode::kGrouped, EMetricsMode::kPerProcess}) {
        Metrics metrics(mode);
        fake("ZORQM_Process", [&](const auto& instance) { metrics.Add(instance); });
        const std::string path =
            directory.Write("metrics.prom", metrics.Write(EMetricsFormat::kText, kFacts));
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
    const WbemRequestRunner fake = FakeRunner({{"1", "(systemd)"}, {"42", "(bash)"}});
    std::atomic<int> inventories{0};
    const WbemGetHandler route =
        MetricsRoute(EMetricsMode::kGrouped, [&](const auto& onInstance) -> std::uint64_t {
            ++inventories;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            fake("ZORQM_Process", onInstance);
            return 7;
        });
    std::vector<WbemGetResponse> responses(8);
    std::vector<std::thread> scrapes;
    for (std::size_t i = 0; i < responses.size(); ++i) {
        scrapes.emplace_back([&, i] {
            if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            responses[i] = route(WbemGetRequest{"/metrics", "", {}});
        });
    }
    for (auto& scrape : scrapes) scrape.join();
    EXPECT_EQ(inventories.load(), 2);
    for (const WbemGetResponse& response : responses) {
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.instances, 2u);
        EXPECT_NE(response.body.find("hvk_scrape_processes_lost_to_races 7"), std::string::npos)
            << response.body;
    }
}
