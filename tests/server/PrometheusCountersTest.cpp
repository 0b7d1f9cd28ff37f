// A real Prometheus server scrapes hvk-inventory --metrics-names namedprocess
// --metrics-config every second, while this test's own children burn CPU
// and write: Prometheus's rate() must match the CPU the test reads from
// /proc itself, resets() must stay 0 when one burner ends, and the
// dashboard query quoted in README.md must answer for the test's group.
//
// The test runs itself again as pid 1 of a private pid namespace (with its
// own /proc), so the server lists only the test's processes whatever runs
// on the machine. Prometheus runs in there too; the network is shared, so
// everything stays on loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <limits.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/server/PrometheusServer.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

namespace {

using namespace prometheus_test;

constexpr long kTmpfsMagic = 0x01021994;
constexpr char kInsideVariable[] = "HVK_TEST_IN_PID_NAMESPACE";

// A forked child under a name of the test's choosing that runs `body`
// until it is killed by its pid (or its parent ends).
template <typename Body>
pid_t Spawn(const char* name, Body body) {
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_NAME, name);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        body();
        _exit(0);
    }
    return pid;
}

void End(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// utime + stime of a live child, in seconds.
double CpuSeconds(pid_t pid) {
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double WallSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The query README.md quotes between its dashboard-query markers, without
// the backquotes of its code span.
std::string ReadmeQuery() {
    const std::string readme = ReadFile(HVK_SOURCE_DIR "/README.md");
    const std::string open = "<!-- dashboard-query -->", close = "<!-- /dashboard-query -->";
    const std::size_t begin = readme.find(open), end = readme.find(close);
    if (begin == std::string::npos || end == std::string::npos || end < begin) return {};
    const std::string span = readme.substr(begin + open.size(), end - begin - open.size());
    const std::size_t first = span.find('`'), last = span.rfind('`');
    if (first == std::string::npos || last <= first) return {};
    return span.substr(first + 1, last - first - 1);
}

// What Grafana does with a dashboard variable before it sends the query.
std::string Substitute(std::string text, const std::string& variable, const std::string& value) {
    for (std::size_t at = text.find(variable); at != std::string::npos;
         at = text.find(variable, at + value.size()))
        text.replace(at, variable.size(), value);
    return text;
}

// The result vector of an instant query, empty when there is no answer.
nlohmann::json Query(const PrometheusServer& prometheus, const std::string& query,
                     double at = 0) {
    std::string target = "/api/v1/query?query=" + UrlEncode(query);
    if (at > 0) target += "&time=" + std::to_string(at);
    const auto data = prometheus.Api(target);
    return data ? (*data)["result"] : nlohmann::json::array();
}

double SumOfValues(const nlohmann::json& result) {
    double sum = 0;
    for (const auto& series : result) sum += std::stod(series["value"][1].get<std::string>());
    return sum;
}

// The body of the test, as pid 1 of the namespace.
void RunInside() {
    const std::string prometheusBinary = FindPrometheus();
    ASSERT_FALSE(prometheusBinary.empty());
    ASSERT_EQ(getpid(), 1) << "not in a pid namespace of its own";
    const TempDir directory("hvk-prometheus-counters", HVK_BINARY_DIR);
    struct statfs fs {};
    ASSERT_EQ(statfs(directory.Path().c_str(), &fs), 0);
    ASSERT_NE(fs.f_type, kTmpfsMagic);
    const std::string config = directory.Write("pe.yml",
                                               "process_names:\n"
                                               "  - name: burner\n"
                                               "    comm: [burner]\n"
                                               "  - name: writer\n"
                                               "    comm: [writer]\n");
    const std::string outPath = directory.Path() + "/written";
    std::vector<char> block(64 * 1024, 'x');

    // Children first, before any thread of this process exists.
    std::vector<pid_t> burners;
    for (int i = 0; i < 2; ++i)
        burners.push_back(Spawn("burner", [] {
            for (volatile unsigned long n = 0;; n = n + 1) {
            }
        }));
    const pid_t writer = Spawn("writer", [&] {
        const int fd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        for (;;) {
            if (write(fd, block.data(), block.size()) < 0 || fsync(fd) != 0) _exit(1);
            lseek(fd, 0, SEEK_SET);
            usleep(100 * 1000);
        }
    });
    struct Reaper {
        std::vector<pid_t> pids;
        ~Reaper() {
            for (const pid_t pid : pids) End(pid);
        }
    } reaper{{burners[0], burners[1], writer}};
    for (const pid_t pid : reaper.pids) ASSERT_GT(pid, 0);

    ChildProcess server({HVK_BINARY_DIR "/bin/hvk-inventory", "--serve", "127.0.0.1:0", "--plugin",
                         HVK_PLUGIN_BUILD_DIR "/libunixprocess.pi.so", "--metrics-names",
                         "namedprocess", "--metrics-config", config});
    const std::optional<std::string> listening =
        server.WaitForErrLine("serving CIM-XML on http://127.0.0.1:", std::chrono::seconds(20));
    ASSERT_TRUE(listening) << server.Err();
    const int port = std::atoi(listening->c_str() + listening->rfind(':') + 1);
    ASSERT_EQ(HttpGet(port, "/metrics").status, 200);

    const PrometheusServer prometheus(prometheusBinary, port);
    ASSERT_TRUE(prometheus.Running()) << prometheus.Log();
    const std::string selector = "namedprocess_namegroup_cpu_seconds_total{groupname=\"burner\"}";
    // Until Prometheus holds a few samples of the group.
    const auto deadline = Clock::now() + std::chrono::seconds(15);
    while (Query(prometheus, "count_over_time(" + selector + "[1m])").empty() ||
           SumOfValues(Query(prometheus, "min(count_over_time(" + selector + "[1m]))")) < 3) {
        ASSERT_LT(Clock::now(), deadline) << prometheus.Log() << server.Err();
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }

    // The burners' CPU over the 10 s that rate() will cover.
    const double startWall = WallSeconds();
    const double startCpu = CpuSeconds(burners[0]) + CpuSeconds(burners[1]);
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const double endCpu = CpuSeconds(burners[0]) + CpuSeconds(burners[1]);
    const double endWall = WallSeconds();
    const double measured = (endCpu - startCpu) / (endWall - startWall);
    ASSERT_GT(measured, 0.2) << "the burners hardly ran";
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the last scrape stored
    const nlohmann::json rate = Query(prometheus, "rate(" + selector + "[10s])", endWall);
    ASSERT_FALSE(rate.empty()) << prometheus.Log();
    const double reported = SumOfValues(rate);
    EXPECT_LE(std::fabs(reported - measured), 0.2 * measured)
        << "Prometheus: " << reported << " CPU s/s, /proc: " << measured;

    // The dashboard's query, with Grafana's variables filled in as it would.
    const std::string dashboardQuery = ReadmeQuery();
    ASSERT_NE(dashboardQuery.find("namedprocess_namegroup_"), std::string::npos)
        << "no query between README.md's dashboard-query markers";
    const nlohmann::json dashboard = Query(
        prometheus, Substitute(Substitute(dashboardQuery, "$processes", "burner"), "$interval", "10s"));
    ASSERT_EQ(dashboard.size(), 1u) << dashboard.dump();
    EXPECT_EQ(dashboard[0]["metric"].value("groupname", ""), "burner");
    EXPECT_GT(SumOfValues(dashboard), 0.2 * measured);

    // One burner ends; what it used stays in the group's counter.
    End(burners[0]);
    reaper.pids.erase(reaper.pids.begin());
    const double endedAt = WallSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const nlohmann::json procs =
        Query(prometheus, "namedprocess_namegroup_num_procs{groupname=\"burner\"}");
    ASSERT_EQ(procs.size(), 1u);
    EXPECT_EQ(SumOfValues(procs), 1) << "the ended burner is still counted";
    const nlohmann::json resets = Query(prometheus, "resets(" + selector + "[1m])");
    ASSERT_FALSE(resets.empty());
    for (const auto& series : resets)
        EXPECT_EQ(series["value"][1], "0") << series.dump() << " (a burner ended at "
                                           << std::to_string(endedAt) << ")";

    const nlohmann::json written =
        Query(prometheus, "namedprocess_namegroup_write_bytes_total{groupname=\"writer\"}");
    ASSERT_EQ(written.size(), 1u) << written.dump();
    EXPECT_GT(SumOfValues(written), 0);
    EXPECT_EQ(server.Stop(), 0) << server.Err();
}

TEST(PrometheusCountersTest, RateMatchesOwnCpuAndNoResetWhenAProcessEnds) {
    if (std::getenv(kInsideVariable)) return RunInside();

    if (FindPrometheus().empty())
        GTEST_SKIP() << "no prometheus binary: the Debian package prometheus is not installed "
                        "(scripts/deps.sh installs it)";
    if (geteuid() != 0) GTEST_SKIP() << "a private pid namespace needs root";
    if (RunChild({"unshare", "--pid", "--fork", "--mount-proc", "true"}).status != 0)
        GTEST_SKIP() << "unshare --pid --fork --mount-proc is not allowed here";
    struct statfs fs {};
    ASSERT_EQ(statfs(HVK_BINARY_DIR, &fs), 0);
    if (fs.f_type == kTmpfsMagic)
        GTEST_SKIP() << "the build tree is on tmpfs: write_bytes stays 0 there";

    char self[PATH_MAX] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
    ChildOptions options;
    options.env.emplace_back(kInsideVariable, "1");
    options.timeLimit = std::chrono::seconds(55);
    const ChildResult run = RunChild(
        {"unshare", "--pid", "--fork", "--mount-proc", "--kill-child", self,
         "--gtest_filter=PrometheusCountersTest.RateMatchesOwnCpuAndNoResetWhenAProcessEnds"},
        options);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out << run.err;
}

}  // namespace
