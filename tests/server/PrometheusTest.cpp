// A real Prometheus server scrapes hvk-inventory --serve on loopback: both
// on free ports chosen now, Prometheus with a temporary configuration and
// storage. The test starts three children with one hostile name and waits
// until Prometheus reports their group with a count of three.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/TextSanitize.h"
#include "tests/server/HttpTestClient.h"
#include "tests/server/PrometheusServer.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

namespace {

using namespace prometheus_test;

// What the plug-in writes as User for this test's processes.
std::string OwnUserName() {
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(getuid(), &entry, buffer, sizeof(buffer), &found) == 0 && found)
        return found->pw_name;
    return std::to_string(getuid());
}

// Children that only wait, under a name of the test's choosing; each is
// ended by its pid.
class NamedChildren {
public:
    NamedChildren(const std::string& name, int count) {
        for (int i = 0; i < count; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                prctl(PR_SET_NAME, name.c_str());
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                for (;;) pause();
            }
            if (pid > 0) pids_.push_back(pid);
        }
    }
    ~NamedChildren() {
        for (const pid_t pid : pids_) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    std::size_t Count() const { return pids_.size(); }

private:
    std::vector<pid_t> pids_;
};

TEST(PrometheusScrapeTest, GroupOfOwnChildrenAppearsWithItsCount) {
    const std::string prometheus = FindPrometheus();
    if (prometheus.empty())
        GTEST_SKIP() << "no prometheus binary: the Debian package prometheus is not installed "
                        "(scripts/deps.sh installs it)";

    // Quotes, a backslash, a line feed, a bad byte and ESC, made unique by
    // the pid; the kernel keeps 15 bytes of it.
    const std::string name = "h\"\\\n\xff\x1b" + std::to_string(getpid());
    ASSERT_LE(name.size(), 15u);
    const NamedChildren children(name, 3);
    ASSERT_EQ(children.Count(), 3u);

    ChildProcess server({HVK_BINARY_DIR "/bin/hvk-inventory", "--serve", "127.0.0.1:0", "--plugin",
                         HVK_PLUGIN_BUILD_DIR "/libunixprocess.pi.so"});
    const std::optional<std::string> listening =
        server.WaitForErrLine("serving CIM-XML on http://127.0.0.1:", std::chrono::seconds(20));
    ASSERT_TRUE(listening) << server.Err();
    const int port = std::atoi(listening->c_str() + listening->rfind(':') + 1);
    const HttpResult direct = HttpGet(port, "/metrics");
    ASSERT_EQ(direct.status, 200) << direct.body;

    const PrometheusServer scraper(prometheus, port);
    ASSERT_TRUE(scraper.Running()) << scraper.Log();

    const std::string wantName = NZORHVK20::ToValidUtf8(name);
    const std::string wantUser = OwnUserName();
    std::string last;
    bool found = false;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!found && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const auto data = scraper.Api("/api/v1/query?query=" + UrlEncode("hvk_group_processes"));
        if (!data) continue;
        last = data->dump();
        for (const auto& series : (*data)["result"]) {
            const auto& metric = series["metric"];
            if (metric.value("name", "") == wantName && metric.value("user", "") == wantUser &&
                metric.value("job", "") == "hvk")
                found = series["value"][1] == "3";
        }
    }
    EXPECT_TRUE(found) << "last answer: " << last << "\nprometheus log:\n"
                       << scraper.Log() << "\nserver:\n"
                       << server.Err();

    // Units exist only in OpenMetrics, which Prometheus asks for first.
    const auto metadata = scraper.Api("/api/v1/metadata?metric=hvk_group_resident_bytes");
    ASSERT_TRUE(metadata);
    EXPECT_EQ((*metadata)["hvk_group_resident_bytes"][0].value("unit", ""), "bytes")
        << metadata->dump();
    EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
