// The built hvk-inventory --watch against children of the test, on the
// source the machine allows: the connector as root in the initial
// namespaces, polling elsewhere. Only the test's own children are watched
// (--pid), so nothing here grows with the processes of the machine.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

namespace {

using namespace std::chrono_literals;

const std::string kRunner = HVK_BINARY_DIR "/bin/hvk-inventory";
constexpr auto kLimit = 30s;  // past it the test fails instead of waiting on

// The records of JSON Lines output; a line cut short (still being written) is left out.
std::vector<nlohmann::json> Records(const std::string& out) {
    std::vector<nlohmann::json> records;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
        if (!record.is_discarded()) records.push_back(std::move(record));
    }
    return records;
}

// The first record of this event and pid, or of this event and parent when pid is 0.
const nlohmann::json* Find(const std::vector<nlohmann::json>& records, const char* event, int pid,
                           int parent = 0) {
    for (const nlohmann::json& record : records) {
        if (record.value("event", "") != event) continue;
        if (pid != 0 && record.value("pid", 0) == pid) return &record;
        if (pid == 0 && record.value("parent", 0) == parent) return &record;
    }
    return nullptr;
}

// Opens the fifo for writing once the child reads it, and writes a line.
bool Release(const std::string& fifo) {
    const auto end = std::chrono::steady_clock::now() + kLimit;
    while (std::chrono::steady_clock::now() < end) {
        const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            const bool written = write(fd, "go\n", 3) == 3;
            close(fd);
            return written;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(WatchLive, GrandchildStartAndExitStatusesThenSigintEndsIt) {
    TempDir temp("hvk-watch");
    const std::string fifo = temp.Path() + "/go";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Waits for the watch, then starts two grandchildren that live long
    // enough for a poll to see them: one exits with 3, one kills itself.
    ChildOptions quiet;
    quiet.timeLimit = kLimit;
    ChildProcess child(
        {"/bin/sh", "-c",
         "read x < '" + fifo + "'; (sleep 1.5; exit 3); sh -c 'sleep 1.5; kill -9 $$'; read y < '" +
             fifo + "'"},
        quiet);
    ChildProcess watch({kRunner, "--watch", "--pid", std::to_string(child.Pid())}, quiet);
    const std::optional<std::string> source = watch.WaitForErrLine("event source: ", kLimit);
    ASSERT_TRUE(source) << watch.Err();
    const bool connector = source->find("event source: connector") != std::string::npos;
    ASSERT_TRUE(connector || source->find("event source: polling (") != std::string::npos)
        << *source;
    ASSERT_TRUE(Release(fifo));

    // Each grandchild's start and end, the second's after the first's.
    const auto end = std::chrono::steady_clock::now() + kLimit;
    std::vector<nlohmann::json> records;
    const nlohmann::json* first = nullptr;
    const nlohmann::json* second = nullptr;
    int firstPid = 0, secondPid = 0;
    while (std::chrono::steady_clock::now() < end) {
        records = Records(watch.Out());
        first = Find(records, "started", 0, child.Pid());
        firstPid = first ? first->value("pid", 0) : 0;
        for (const nlohmann::json& record : records) {
            if (record.value("event", "") == "started" &&
                record.value("parent", 0) == child.Pid() && record.value("pid", 0) != firstPid)
                secondPid = record.value("pid", 0);
        }
        if (firstPid && secondPid && Find(records, "ended", secondPid)) break;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_NE(firstPid, 0) << watch.Out() << watch.Err();
    ASSERT_NE(secondPid, 0) << watch.Out() << watch.Err();
    const nlohmann::json* firstEnd = Find(records, "ended", firstPid);
    const nlohmann::json* secondEnd = Find(records, "ended", secondPid);
    ASSERT_TRUE(firstEnd && secondEnd) << watch.Out();
    // The instance of a start is the process's own, read through its pid.
    EXPECT_EQ(first->at("properties").at("Handle"), std::to_string(firstPid)) << *first;
    EXPECT_EQ(firstEnd->at("class"), "ZORQM_UnixProcess") << *firstEnd;

    // SIGINT ends it cleanly: status 0, every record whole.
    EXPECT_EQ(watch.Stop(SIGINT), 0) << watch.Err();
    const std::string out = watch.Out();
    EXPECT_TRUE(out.empty() || out.back() == '\n') << out;

    if (!connector) {
        EXPECT_FALSE(firstEnd->contains("exitCode")) << *firstEnd;
        GTEST_SKIP() << "exit statuses not checked, the connector is not here: " << *source;
    }
    EXPECT_EQ(firstEnd->value("exitCode", -1), 3) << *firstEnd;
    EXPECT_EQ(secondEnd->value("signal", -1), SIGKILL) << *secondEnd;
    second = Find(records, "exec", secondPid);
    EXPECT_TRUE(second) << "no exec of the second grandchild\n" << out;
}

TEST(WatchLive, UsageErrors) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{"--watch", "--format", "json"},
         "hvk-inventory: --watch writes jsonl or table, not json\n"},
        {{"--watch", "-f", "csv"}, "hvk-inventory: --watch writes jsonl or table, not csv\n"},
        {{"--watch", "--format=mof"}, "hvk-inventory: --watch writes jsonl or table, not mof\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{kRunner};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const ChildResult result = RunChild(argv);
        EXPECT_EQ(result.status, 2) << c.args[2];
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, c.err + "Try 'hvk-inventory --help' for more information.\n");
    }
}

}  // namespace
