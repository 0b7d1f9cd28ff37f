// ZORQM_UnixProcess reading ahead: the files of later processes are read on
// reader threads, yet every instance, value and line is the one an inline
// read gives, in scan order, whatever the readers meet and whenever their
// reads finish.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/make_shared.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "host/CIMNamespace.h"
#include "host/RootObject.h"
#include "host/ThreadBudget.h"
#include "plugins/unixprocess/UnixProcessCollector.h"
#include "procfs/ReadAhead.h"
#include "tests/support/ProcessTestSupport.h"

namespace procfs = hvk::procfs;
using hvk::unixprocess::CollectUnixProcesses;

namespace {

using Classes = std::vector<boost::shared_ptr<NZORHVK20::ICIMClass>>;

// 2,000 processes; one in seven is hostile in its own way, and some vanish
// at a scripted point: before any file, after stat, after status, before
// the link, before wchan.
FakeProcessPlatform Machine() {
    FakeProcessPlatform platform;
    platform.bootTime = 1700000000;
    platform.users = {{0, "root"}, {1000, "alice"}};
    platform.files["/proc/tty/drivers"] =
        "pty_slave            /dev/pts      136 0-1048575 pty:slave\n";
    for (const char* other : {".", "..", "acpi", "self", "sys"}) platform.AddEntry(other);
    for (int i = 0; i < 2000; ++i) {
        const std::string pid = std::to_string(100 + i);
        const std::string dir = "/proc/" + pid + "/";
        std::string comm = "(worker " + std::to_string(i) + ")";
        if (i % 7 == 1) comm = "(\x1b[31mred\n\xff) R 1 1 1)";
        if (i % 7 == 2) comm = std::string("(nul\0in)", 8);
        platform.AddEntry(pid);
        platform.files[dir + "stat"] =
            StatLine(pid, comm, i % 5 == 0 ? 'R' : 'S',
                     {{3, "1"}, {6, i % 3 == 0 ? "34816" : "0"}, {21, std::to_string(i * 37)}});
        platform.files[dir + "status"] = "Name:\tw\nUid:\t" + std::to_string(i % 2 ? 1000 : 0) +
                                         "\t0\t0\t0\nThreads:\t" + std::to_string(1 + i % 4) + "\n";
        platform.files[dir + "cmdline"] =
            i % 7 == 3 ? std::string(1 << 16, 'x') : std::string("worker\0-n\0", 10);
        platform.files[dir + "wchan"] = i % 2 ? "do_select" : "0";
        platform.links[dir + "exe"] = i % 7 == 4 ? "/bin/with\nnewline (deleted)" : "/usr/bin/w";
        switch (i % 41) {
            case 5:  // gone before anything was read
                platform.ended.insert(pid);
                platform.files.erase(dir + "stat");
                break;
            case 6:  // gone after its stat file
                platform.ended.insert(pid);
                platform.files.erase(dir + "status");
                platform.files.erase(dir + "cmdline");
                break;
            case 7:  // gone after its status file
                platform.ended.insert(pid);
                platform.files.erase(dir + "cmdline");
                break;
            case 8:  // gone before its wait channel
                platform.ended.insert(pid);
                platform.files.erase(dir + "wchan");
                break;
            case 9:  // still there, but its stat file cannot be read
                platform.files.erase(dir + "stat");
                break;
            case 10:  // still there, status and cmdline refused
                platform.files.erase(dir + "status");
                platform.files.erase(dir + "cmdline");
                break;
            case 11:  // a stat text the record cannot be built from
                platform.files[dir + "stat"] = pid + " (short) S 1";
                break;
        }
    }
    return platform;
}

// Everything the request gave, as one text: each instance's properties with
// their types, then each line with its severity.
struct Outcome {
    std::string output;
    std::string log;
    std::set<std::thread::id> readers;
    std::size_t instances = 0;
};

std::string Render(const CollectingClass& collected, const std::vector<LogLine>& lines) {
    std::ostringstream text;
    for (const CommittedInstance& instance : collected.committed) {
        text << instance.className << "\n";
        for (const auto& [name, value] : instance.properties)
            text << "  " << name << " " << static_cast<int>(value.GetType()) << " "
                 << value.ToString() << "\n";
    }
    for (const LogLine& line : lines) text << line << "\n";
    return text.str();
}

Outcome Collect(FakeProcessPlatform platform, const char* readers) {
    setenv("HVK_READERS", readers, 1);
    Outcome run;
    std::mutex mutex;
    auto previous = platform.beforeRead;
    platform.beforeRead = [&](const std::string& path) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            run.readers.insert(std::this_thread::get_id());
        }
        if (previous) previous(path);
    };
    LoggerCapture log;
    CollectingClass unixClass{"ZORQM_UnixProcess"};
    Classes classes{unixClass.cimClass};
    std::string failure;
    try {
        CollectUnixProcesses(platform, boost::make_shared<NZORHVK20::TCIMNamespace>("root/cimv2"),
                             classes);
    } catch (const std::exception& error) {
        failure = std::string("request ended: ") + error.what() + "\n";
    }
    unsetenv("HVK_READERS");
    run.output = Render(unixClass, {});
    run.log = Render(CollectingClass{"none"}, log.Lines()) + failure;
    run.instances = unixClass.committed.size();
    return run;
}

TEST(UnixReadAheadTest, ParallelAndInlineGiveTheSameInstancesAndLines) {
    const Outcome inline_ = Collect(Machine(), "1");
    const Outcome parallel = Collect(Machine(), "8");
    EXPECT_EQ(inline_.readers.size(), 1u) << "HVK_READERS=1 read on other threads";
    ASSERT_GT(parallel.readers.size(), 1u) << "no reader thread read anything";
    EXPECT_GT(inline_.instances, 1600u);
    EXPECT_LT(inline_.instances, 2000u) << "no process was left out";
    EXPECT_NE(inline_.log.find("ended during the scan"), std::string::npos);
    EXPECT_NE(inline_.log.find("Unable to read /proc/"), std::string::npos);
    EXPECT_NE(inline_.log.find("Unable to build process record"), std::string::npos);
    EXPECT_EQ(parallel.output, inline_.output);
    EXPECT_EQ(parallel.log, inline_.log);
}

// The first process's reads wait until a process far behind it (in a later
// batch) has been read: its files arrive last, and it is still the first one
// committed.
TEST(UnixReadAheadTest, OrderHoldsWhenLaterReadsFinishFirst) {
    FakeProcessPlatform platform = Machine();
    std::mutex mutex;
    std::condition_variable later;
    bool laterRead = false;
    bool waitedForLater = false;
    platform.beforeRead = [&](const std::string& path) {
        std::unique_lock<std::mutex> lock(mutex);
        if (path == "/proc/140/wchan") {
            laterRead = true;
            later.notify_all();
        } else if (path == "/proc/100/stat") {
            waitedForLater =
                later.wait_for(lock, std::chrono::seconds(30), [&] { return laterRead; });
        }
    };
    const Outcome parallel = Collect(platform, "4");
    EXPECT_TRUE(waitedForLater) << "process 140 was not read before process 100";
    platform.beforeRead = nullptr;
    const Outcome inline_ = Collect(platform, "1");
    EXPECT_EQ(parallel.output, inline_.output);
    EXPECT_EQ(parallel.log, inline_.log);
    EXPECT_EQ(parallel.output.find("ZORQM_UnixProcess\n"), 0u);
    EXPECT_NE(parallel.output.find("Handle 0 100\n"), std::string::npos);
    EXPECT_LT(parallel.output.find("Handle 0 100\n"), parallel.output.find("Handle 0 101\n"));
}

// A read that fails with something other than the host's exception ends the
// request where an inline read would: after the processes before it,
// however far the readers had gone.
TEST(UnixReadAheadTest, AFailedReadEndsTheRequestAtItsOwnProcess) {
    FakeProcessPlatform platform = Machine();
    platform.beforeRead = [](const std::string& path) {
        if (path == "/proc/1510/status") throw std::runtime_error("the machine broke");
    };
    const Outcome parallel = Collect(platform, "8");
    const Outcome inline_ = Collect(platform, "1");
    EXPECT_EQ(parallel.output, inline_.output);
    EXPECT_EQ(parallel.log, inline_.log);
    EXPECT_NE(inline_.log.find("request ended: the machine broke"), std::string::npos);
    EXPECT_EQ(inline_.output.find("Handle 0 1510\n"), std::string::npos);
    EXPECT_NE(inline_.output.find("Handle 0 1509\n"), std::string::npos);
}

// The readers come from the host's thread budget: with none free the
// request reads inline, and what it took is given back.
TEST(UnixReadAheadTest, NoFreeThreadsMeansInlineAndTheBudgetIsGivenBack) {
    NZORHVK20::TThreadBudget& budget = NZORHVK20::TRootObject::GetThreadBudget();
    const std::size_t free = budget.Free();
    const std::size_t held = budget.Take(free);
    const Outcome starved = Collect(Machine(), "8");
    budget.Give(held);
    EXPECT_EQ(starved.readers.size(), 1u);
    const Outcome parallel = Collect(Machine(), "8");
    EXPECT_GT(parallel.readers.size(), 1u);
    EXPECT_EQ(budget.Free(), free);
    EXPECT_EQ(starved.output, parallel.output);
}

TEST(UnixReadAheadTest, ReadersWantedFollowTheSettingAndTheCores) {
    struct Case {
        const char* setting;
        std::size_t expected;  // 0: the cores, at most 8
    } cases[] = {{"1", 1}, {"3", 3}, {"8", 8}, {"9", 0}, {"0", 0}, {"2x", 0}, {"", 0}};
    setenv("HVK_READERS", "8", 1);
    unsetenv("HVK_READERS");
    const std::size_t byCores = procfs::ReaderThreadsWanted();
    EXPECT_GE(byCores, 1u);
    EXPECT_LE(byCores, 8u);
    for (const Case& c : cases) {
        setenv("HVK_READERS", c.setting, 1);
        EXPECT_EQ(procfs::ReaderThreadsWanted(), c.expected ? c.expected : byCores) << c.setting;
    }
    unsetenv("HVK_READERS");
}

}  // namespace
