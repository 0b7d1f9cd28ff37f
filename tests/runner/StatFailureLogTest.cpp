// The stat capture failures of a request, as the process plug-in's own
// collector logs them on a fake machine, and the count of ended processes.
#include "runner/StatFailureLog.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <set>
#include <thread>

#include "host/CIMNamespace.h"
#include "host/CoreLogger.h"
#include "host/RootObject.h"
#include "plugins/process/ProcessCollector.h"
#include "runner/ProcessPluginLines.h"
#include "tests/support/ProcessTestSupport.h"

using namespace hvk::runner;

namespace {

using hvk::process::CollectProcesses;
using NZORHVK20::ILogger;

class StatFailureLogTest : public ::testing::Test {
protected:
    StatFailureLogTest() {
        logger->AddSink(1, StatFailureLog::Sink());
        NZORHVK20::TRootObject::SetCoreLogger(logger);
    }
    ~StatFailureLogTest() override { NZORHVK20::TRootObject::SetCoreLogger(nullptr); }

    void Log(ILogger::EHVKLogSeverity severity, const std::string& line) {
        NZORHVK20::TRootObject::GetCoreLogger()->Log(severity, line);
    }

    boost::shared_ptr<NZORHVK20::TCoreLogger> logger = boost::make_shared<NZORHVK20::TCoreLogger>();
};

TEST_F(StatFailureLogTest, KeepsTheStatFailuresOfTheWatchedRequestOnly) {
    FakeProcessPlatform platform;
    platform.AddProcess("1", StatLine("1", "(systemd)", 'S'));
    platform.AddEntry("7");   // ended after the scan: no stat file
    platform.AddEntry("+5");  // passes the number test, is no process
    platform.AddProcess("9", StatLine("9", "(sh)", 'S'));
    platform.files.erase("/proc/9/status");  // a failure of another file
    platform.AddEntry("12");
    CollectingClass process;
    std::vector<boost::shared_ptr<NZORHVK20::ICIMClass>> classes{process.cimClass};
    const auto ns = boost::make_shared<NZORHVK20::TCIMNamespace>("root/cimv2");

    Log(ILogger::kError, "Unable to capture /proc/3/stat");  // before: not this request's
    const std::vector<std::string> failed = StatFailureLog::Watch([&] {
        CollectProcesses(platform, ns, classes);
        std::thread([&] { Log(ILogger::kError, "Unable to capture /proc/4/stat"); }).join();
        Log(ILogger::kWarning, "Unable to capture /proc/5/stat");
        Log(ILogger::kError, "Unable to capture /proc/6/stat: more");
    });
    Log(ILogger::kError, "Unable to capture /proc/8/stat");  // after

    EXPECT_EQ(failed, (std::vector<std::string>{"/proc/7/stat", "/proc/12/stat"}));
    EXPECT_EQ(process.committed.size(), 2u);
}

// A request that throws still ends its watch: the lines after it belong to
// the request around it again.
TEST_F(StatFailureLogTest, WatchEndsWhenTheRequestThrows) {
    const std::vector<std::string> outer = StatFailureLog::Watch([&] {
        try {
            StatFailureLog::Watch([&] {
                Log(ILogger::kError, "Unable to capture /proc/3/stat");
                throw std::runtime_error("request failed");
            });
        } catch (const std::runtime_error&) {}
        Log(ILogger::kError, "Unable to capture /proc/4/stat");
    });
    EXPECT_EQ(outer, std::vector<std::string>{"/proc/4/stat"});
}

// The collector's own lines, not copies of their wording: a changed line is
// no longer recognised and fails here.
TEST(ProcessPluginLinesTest, EveryLineTheCollectorWritesIsRecognised) {
    using Kind = EProcessPluginLine;
    FakeProcessPlatform platform;
    platform.AddProcess("1", StatLine("1", "(systemd)", 'S'));
    platform.AddEntry("7");  // no stat file
    platform.AddProcess("9", StatLine("9", "(sh)", 'S'));
    platform.files.erase("/proc/9/status");
    CollectingClass process;
    std::vector<boost::shared_ptr<NZORHVK20::ICIMClass>> classes{process.cimClass};
    LoggerCapture log;
    CollectProcesses(platform, boost::make_shared<NZORHVK20::TCIMNamespace>("root/cimv2"), classes);

    std::vector<std::pair<Kind, std::string>> seen;
    for (const LogLine& line : log.Lines()) {
        const ProcessPluginLine kind = ProcessPluginLineOf(line.severity, line.text);
        if (kind.kind != Kind::kOther) seen.emplace_back(kind.kind, std::string(kind.path));
    }
    EXPECT_EQ(seen, (std::vector<std::pair<Kind, std::string>>{
                        {Kind::kStart, ""},
                        {Kind::kCount, ""},
                        {Kind::kStatCaptureFailure, "/proc/7/stat"},
                        {Kind::kStatusCaptureFailure, "/proc/9/status"},
                        {Kind::kCompletion, ""}}));

    // The wording alone is not enough: the severity and a process number count too.
    const struct {
        int severity;
        const char* line;
    } others[] = {
        {2, "Unable to capture /proc/7/stat"},    {1, "Unable to capture /proc/+5/stat"},
        {1, "Unable to capture /proc/7/stat: x"}, {1, "Unable to capture /proc//stat"},
        {1, "Unable to capture /proc/7/status"},  {4, "Collecting Process List..."},
        {3, "Collect Process List complete."},
    };
    for (const auto& other : others)
        EXPECT_EQ(ProcessPluginLineOf(other.severity, other.line).kind, Kind::kOther)
            << other.severity << " " << other.line;
}

TEST(CountEndedProcessesTest, CountsTheDirectoriesThatAreGone) {
    const std::set<std::string> alive = {"/proc/12"};
    std::vector<std::string> asked;
    const auto exists = [&](const std::string& directory) {
        asked.push_back(directory);
        return alive.count(directory) > 0;
    };
    EXPECT_EQ(CountEndedProcesses({"/proc/7/stat", "/proc/12/stat", "/proc/13/stat"}, exists), 2u);
    EXPECT_EQ(asked, (std::vector<std::string>{"/proc/7", "/proc/12", "/proc/13"}));
    EXPECT_EQ(CountEndedProcesses({}, exists), 0u);
}

}  // namespace
