// Several scrapes of a fake inventory of the Unix classes: counters that
// outlive their processes, the exporter's exposition, the transport's HEAD
// and 405, and --metrics-config refused at start.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host/HVKException.h"
#include "host/MemoryCIMClass.h"
#include "server/MetricsRoute.h"
#include "server/metrics/Metrics.h"
#include "tests/server/FakeServer.h"
#include "tests/server/HttpTestClient.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

using namespace hvk::server;
using NZORHVK20::TCIMDateTime;
using NZORHVK20::TCIMValue;

namespace {

// The tests fill this by position, so the order of the fields matters: {"10", "web", 1, 1000, 100}
// is pid 10 named web, started at second 1, with 1000 ms of user time and 100 bytes written.
// Fields left out keep their defaults.
struct FakeUnixProcess {
    std::string handle;
    std::string name;
    unsigned short startSecond;  // makes the CreationDate, so a reused pid differs
    unsigned long long userMs = 0;
    unsigned long long writeBytes = 0;
    unsigned long long residentBytes = 0;
    char state = 'S';
    std::string parent = "1";
};

// One scrape of both classes, the statistics after the processes as the
// host commits them.
std::string Scrape(MetricsState& state, std::uint64_t generation,
                   const std::vector<FakeUnixProcess>& processes) {
    // Metrics is new for each scrape while `state` belongs to the caller. What has to last from
    // one scrape to the next, such as the totals of ended processes, can only come from there.
    Metrics metrics(state);
    // Both classes hand each committed instance straight to the same Metrics, so nothing is
    // counted before Commit.
    NZORHVK20::TMemoryCIMClass process("ZORQM_UnixProcess",
                                       [&](const auto& instance) { metrics.Add(instance); });
    NZORHVK20::TMemoryCIMClass statistics("ZORQM_UnixProcessStatisticalInformation",
                                          [&](const auto& instance) { metrics.Add(instance); });
    for (const FakeUnixProcess& p : processes) {
        // The values that are the same for all processes, such as 2 threads and no kernel time,
        // are part of the sums the tests expect.
        const auto instance = process.CreateInstance({});
        TCIMDateTime date;
        date.Set(2026, 12, 22, 10, 11, p.startSecond, 0, 0);
        instance->SetProperty("Handle", TCIMValue(p.handle), {});
        instance->SetProperty("Name", TCIMValue(p.name), {});
        instance->SetProperty("CreationDate", TCIMValue(date), {});
        instance->SetProperty("KernelModeTime", TCIMValue(0ull), {});
        instance->SetProperty("UserModeTime", TCIMValue(p.userMs), {});
        instance->SetProperty("User", TCIMValue(std::string("root")), {});
        instance->SetProperty("ParentProcessID", TCIMValue(p.parent), {});
        instance->SetProperty("Parameters", TCIMValue(std::vector<std::string>{p.name}), {});
        instance->SetProperty("ThreadCount", TCIMValue(2u), {});
        instance->SetProperty("KernelState", TCIMValue(std::string(1, p.state)), {});
        instance->SetProperty("KernelThread", TCIMValue(false), {});
        instance->Commit({});
    }
    for (const FakeUnixProcess& p : processes) {
        const auto instance = statistics.CreateInstance({});
        // The Handle is what links these figures to the process committed above.
        instance->SetProperty("Handle", TCIMValue(p.handle), {});
        instance->SetProperty("ProcessCreationClassName", TCIMValue(std::string("x")), {});
        instance->SetProperty("ResidentSetSize", TCIMValue(p.residentBytes), {});
        instance->SetProperty("WriteBytes", TCIMValue(p.writeBytes), {});
        // 10 open descriptors of 1024 give the ratio 0.009765625 that the exposition test looks
        // for.
        instance->SetProperty("OpenFileDescriptors", TCIMValue(10ull), {});
        instance->SetProperty("FileDescriptorLimit", TCIMValue(1024ull), {});
        instance->Commit({});
    }
    // The generation tells the state whether this is a new inventory or one it has already
    // counted; passing the same number twice stands for two scrapes sharing one inventory.
    return metrics.Write(EMetricsFormat::kText, ScrapeFacts{{}, 0, generation});
}

// The value of the sample with exactly these labels, -1 when missing.
double Value(const std::string& exposition, const std::string& series) {
    // The newline before and the space after the series keep it from matching inside a longer
    // name. They are also the 2 added to skip to the number, where stod stops at the line's end.
    const std::size_t at = exposition.find("\n" + series + " ");
    return at == std::string::npos ? -1 : std::stod(exposition.substr(at + series.size() + 2));
}

// Switches to the namedprocess names; tests of the hvk names build their MetricsState from default
// settings instead.
MetricsState NamedProcessState(std::size_t groupLimit = GroupCounters::kDefaultGroupLimit) {
    MetricsSettings settings;
    settings.names = EMetricsNames::kNamedProcess;
    settings.groupLimit = groupLimit;
    return MetricsState(settings);
}

// The labels have to stand in the order they are written, by name, because Value compares the
// series as text.
const std::string kWebCpu =
    "namedprocess_namegroup_cpu_seconds_total{groupname=\"web\",mode=\"user\"}";
const std::string kWebWrite = "namedprocess_namegroup_write_bytes_total{groupname=\"web\"}";
const std::string kWebProcs = "namedprocess_namegroup_num_procs{groupname=\"web\"}";

// Counters must keep what ended processes used, while gauges such as the number of processes
// follow the current scrape. The same state goes through all four scrapes, so each expected value
// builds on the one before.
TEST(MetricsScrapesTest, EndedAndReusedProcessesNeverMakeACounterFallOrCountTwice) {
    MetricsState state = NamedProcessState();
    const std::string first =
        Scrape(state, 1, {{"10", "web", 1, 1000, 100}, {"11", "web", 2, 500, 50}});
    // 1000 ms and 500 ms of user time make 1.5 s.
    EXPECT_EQ(Value(first, kWebCpu), 1.5) << first;
    EXPECT_EQ(Value(first, kWebProcs), 2);
    // 11 ends: its last figures stay in the total.
    const std::string second = Scrape(state, 2, {{"10", "web", 1, 1500, 150}});
    // Process 10 went from 1.0 to 1.5 s and 11 leaves its 0.5 s behind, so the sum is 2.0. The
    // bytes follow the same way: 150 + 50 = 200.
    EXPECT_EQ(Value(second, kWebCpu), 2.0) << second;
    EXPECT_EQ(Value(second, kWebWrite), 200);
    EXPECT_EQ(Value(second, kWebProcs), 1);
    // A scrape that shared the same inventory changes nothing.
    EXPECT_EQ(Value(Scrape(state, 2, {{"10", "web", 1, 1500, 150}}), kWebCpu), 2.0);
    // Pid 11 again, started later: a new process, its figures added once.
    const std::string third =
        Scrape(state, 3, {{"10", "web", 1, 1500, 150}, {"11", "web", 9, 100, 0}});
    // 1.5 s of process 10, 0.5 s of the old 11 and 0.1 s of the new one. If the pid alone
    // identified a process, the new 11 would look like a counter that fell from 500 to 100 ms.
    EXPECT_EQ(Value(third, kWebCpu), 2.1) << third;
    EXPECT_EQ(Value(third, kWebProcs), 2);
}

// With room for two groups, a and b are taken in, and both processes of c are turned away. The
// error count is 2 because it counts processes and not groups.
TEST(MetricsScrapesTest, PastTheGroupCapProcessesCountAsErrors) {
    MetricsState state = NamedProcessState(2);
    const std::string out =
        Scrape(state, 1, {{"10", "a", 1}, {"11", "b", 1}, {"12", "c", 1}, {"13", "c", 1}});
    EXPECT_EQ(Value(out, "namedprocess_scrape_partial_errors"), 2) << out;
    // -1 means that the series is missing altogether, so a refused group isn't written with a 0
    // either.
    EXPECT_EQ(Value(out, "namedprocess_namegroup_num_procs{groupname=\"c\"}"), -1);
    // Once a group has been idle, the next new group takes its place.
    Scrape(state, 2, {{"11", "b", 1}});
    const std::string later = Scrape(state, 3, {{"11", "b", 1}, {"12", "c", 1}});
    // Only b ran in the second scrape, which left a idle, so c gets its place in the third and the
    // series of a disappears.
    EXPECT_EQ(Value(later, "namedprocess_namegroup_num_procs{groupname=\"c\"}"), 1) << later;
    EXPECT_EQ(Value(later, "namedprocess_namegroup_num_procs{groupname=\"a\"}"), -1);

    // The same limit under the default names: one group fits, so process 11 is the one error,
    // reported under its cause.
    MetricsSettings ours;
    ours.groupLimit = 1;
    MetricsState hvk(ours);
    const std::string capped = Scrape(hvk, 1, {{"10", "a", 1}, {"11", "b", 1}});
    EXPECT_EQ(Value(capped, "hvk_scrape_errors_total{cause=\"group_limit\"}"), 1) << capped;
}

// The exporter's shape: families by name, each TYPE as it writes it,
// labels by name, all five states, Go's float form.
TEST(MetricsScrapesTest, NamedProcessExpositionHasTheExportersShape) {
    MetricsState state = NamedProcessState();
    const std::string out = Scrape(
        state, 1, {{"10", "web", 1, 1000, 0, 12345678, 'R'}, {"11", "web", 2, 0, 0, 0, 'I'}});
    // Collects what follows each "# TYPE ", 7 characters long, up to the end of its line, such as
    // "hvk_build_info gauge".
    std::vector<std::string> types;
    for (std::size_t at = out.find("# TYPE "); at != std::string::npos;
         at = out.find("# TYPE ", at + 1))
        types.push_back(out.substr(at + 7, out.find('\n', at) - at - 7));
    // Compared as a whole, so a family that is added, missing, out of order or of another type
    // fails the test.
    const std::vector<std::string> want = {
        "hvk_build_info gauge",
        "namedprocess_namegroup_context_switches_total counter",
        "namedprocess_namegroup_cpu_seconds_total counter",
        "namedprocess_namegroup_major_page_faults_total counter",
        "namedprocess_namegroup_memory_bytes gauge",
        "namedprocess_namegroup_minor_page_faults_total counter",
        "namedprocess_namegroup_num_procs gauge",
        "namedprocess_namegroup_num_threads gauge",
        "namedprocess_namegroup_oldest_start_time_seconds gauge",
        "namedprocess_namegroup_open_filedesc gauge",
        "namedprocess_namegroup_read_bytes_total counter",
        "namedprocess_namegroup_states gauge",
        "namedprocess_namegroup_threads_wchan gauge",
        "namedprocess_namegroup_worst_fd_ratio gauge",
        "namedprocess_namegroup_write_bytes_total counter",
        "namedprocess_scrape_errors counter",
        "namedprocess_scrape_partial_errors counter",
        "namedprocess_scrape_procread_errors counter",
    };
    EXPECT_EQ(types, want);
    for (const char* line : {
             "namedprocess_namegroup_context_switches_total{ctxswitchtype=\"nonvoluntary\","
             "groupname=\"web\"} 0\n",
             "namedprocess_namegroup_memory_bytes{groupname=\"web\",memtype=\"resident\"} "
             "1.2345678e+07\n",
             "namedprocess_namegroup_states{groupname=\"web\",state=\"Other\"} 1\n",
             "namedprocess_namegroup_states{groupname=\"web\",state=\"Running\"} 1\n",
             "namedprocess_namegroup_states{groupname=\"web\",state=\"Sleeping\"} 0\n",
             "namedprocess_namegroup_states{groupname=\"web\",state=\"Waiting\"} 0\n",
             "namedprocess_namegroup_states{groupname=\"web\",state=\"Zombie\"} 0\n",
             "namedprocess_namegroup_num_threads{groupname=\"web\"} 4\n",
             "namedprocess_namegroup_worst_fd_ratio{groupname=\"web\"} 0.009765625\n",
             "namedprocess_namegroup_oldest_start_time_seconds{groupname=\"web\"} "
             "1.797934261e+09\n",
         })
        EXPECT_NE(out.find(line), std::string::npos) << line << out;
}

// The cases stand on both sides of the two points where the form changes: 999999 stays plain and
// 1e6 does not, 0.0001 stays plain and 0.00001 becomes 1e-05. 2.1 checks that the shortest digits
// are used and not the exact binary value.
TEST(MetricsScrapesTest, GoFloatForm) {
    const struct {
        double value;
        const char* text;
    } cases[] = {{0, "0"},           {1, "1"},           {0.5, "0.5"},
                 {999999, "999999"}, {1e6, "1e+06"},     {12345678, "1.2345678e+07"},
                 {0.0001, "0.0001"}, {0.00001, "1e-05"}, {2.1, "2.1"},
                 {-3, "-3"}};
    for (const auto& c : cases) EXPECT_EQ(GoFloat(c.value), c.text) << c.value;
}

TEST(MetricsScrapesTest, WithoutTheUnixPluginTheAnswerIs503) {
    MetricsState state(MetricsSettings{});
    // The runner throws as it would when no plugin offers the class. ScrapeMetrics has to turn
    // that into a reply that names the class. The return type is spelled out because a body that
    // only throws would be deduced as void.
    const MetricsReply reply = ScrapeMetrics("", state, [](const auto&) -> SharedInventoryRun {
        throw NZORHVK20::THVKException(NZORHVK20::THVKStatusCode::kClassNotSupported);
    });
    EXPECT_EQ(reply.status, 503);
    EXPECT_NE(reply.body.find("ZORQM_UnixProcess"), std::string::npos) << reply.body;
}

// Over the transport: HEAD has GET's length and no body; other methods 405.
TEST(MetricsHttpTest, HeadLikeGetWithoutBodyOtherMethods405) {
    // The GET goes first and supplies the length that the HEAD is compared with.
    FakeServer server({"127.0.0.1:0"});
    ASSERT_GT(server.Port(), 0) << server.Err();
    const auto get = HttpExchange(server.Port(), false, HttpRequestText("GET", "/metrics", {}));
    ASSERT_TRUE(get);
    ASSERT_EQ(get->status, 200);
    // The whole answer up to the server's close: a body would follow the
    // blank line.
    const int fd = ConnectLoopback(server.Port());
    ASSERT_GE(fd, 0);
    // Written by hand on a raw socket so that any stray body bytes become visible. Connection:
    // close makes the server end the connection, which is what ends the read loop below.
    const std::string head =
        "HEAD /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof(buffer))) > 0;) answer.append(buffer, n);
    close(fd);
    // rfind from position 0 can only match at the very start, so this checks the beginning of the
    // answer.
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    const std::size_t end = answer.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << answer;
    // The blank line takes 4 bytes and must be the last thing sent.
    EXPECT_EQ(answer.size(), end + 4) << answer;
    const std::size_t length = answer.find("Content-Length: ");
    ASSERT_NE(length, std::string::npos) << answer;
    // The scrape duration's digits may differ from the GET's.
    const std::size_t bytes = std::stoul(answer.substr(length + 16));
    // 16 bytes either way leave room for numbers that print shorter or longer, but not for the 0
    // of a HEAD that measured its own empty body.
    EXPECT_GT(bytes, get->body.size() - 16);
    EXPECT_LT(bytes, get->body.size() + 16);
    EXPECT_NE(answer.find("Content-Type: text/plain; version=0.0.4"), std::string::npos);
    for (const char* method : {"POST", "PUT", "DELETE"}) {
        const auto refused =
            HttpExchange(server.Port(), false, HttpRequestText(method, "/metrics", {}));
        ASSERT_TRUE(refused) << method;
        EXPECT_EQ(refused->status, 405) << method;
        // Stays empty when the header is missing, which then fails the comparison.
        std::string allow;
        for (const auto& [name, value] : refused->headers)
            if (name == "Allow") allow = value;
        EXPECT_EQ(allow, "GET, HEAD") << method;
    }
}

TEST(MetricsConfigCliTest, ABadConfigurationExitsTwoNamingItsLine) {
    const TempDir directory("hvk-metrics-config");
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"process_names:\n  - name: x\n    bogus: [a]\n", ":3:"},
        {"process_names:\n  - cmdline: ['(?P<x']\n", ":2:"},
        {"process_names:\n  - name: '{{.StartTime}}'\n    comm: [a]\n", ":2:"},
    };
    for (const auto& c : cases) {
        // Each case overwrites the same file, so the path in the expected message stays the same
        // and only the line changes.
        const std::string path = directory.Write("bad.yml", c.text);
        const ChildResult result =
            RunChild({HVK_BINARY_DIR "/bin/hvk-inventory", "--serve", "127.0.0.1:0", "--plugin",
                      HVK_PLUGIN_BUILD_DIR "/libunixprocess.pi.so", "--metrics-config", path});
        EXPECT_EQ(result.status, 2) << c.text << result.err;
        EXPECT_NE(result.err.find(path + c.error), std::string::npos) << c.text << result.err;
    }
    // A file that doesn't exist is refused with the same status as a bad one.
    const ChildResult missing =
        RunChild({HVK_BINARY_DIR "/bin/hvk-inventory", "--serve", "127.0.0.1:0", "--plugin",
                  HVK_PLUGIN_BUILD_DIR "/libunixprocess.pi.so", "--metrics-config",
                  directory.Path() + "/none.yml"});
    EXPECT_EQ(missing.status, 2) << missing.err;
}

}  // namespace

namespace {

// Checks the rules file shipped in docs with Prometheus's own tool and skips where that isn't
// installed. `command -v` is built into the shell, which is why it runs through sh.
TEST(MetricsRulesTest, ExampleRulesPassPromtool) {
    if (RunChild({"sh", "-c", "command -v promtool"}).status != 0)
        GTEST_SKIP() << "promtool is not installed (Debian package prometheus; scripts/deps.sh)";
    const ChildResult check =
        RunChild({"promtool", "check", "rules", HVK_SOURCE_DIR "/docs/prometheus-rules.yml"});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    // The number is fixed here, so adding or removing a rule in the file means changing it too. It
    // also catches a file that parses but yields fewer rules than intended.
    EXPECT_NE(check.out.find("SUCCESS: 3 rules found"), std::string::npos) << check.out;
}

}  // namespace
