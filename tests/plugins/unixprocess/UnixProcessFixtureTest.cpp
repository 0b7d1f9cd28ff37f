// Fixture trees through the real platform and the real collector: a /proc
// made in a temporary directory, one process per defect, each of which may
// cost only its own property. Local time is UTC here.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/make_shared.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/CIMNamespace.h"
#include "host/OSSpecific.h"
#include "plugins/unixprocess/UnixProcessCollector.h"
#include "procfs/SystemCalls.h"
#include "procfs/SystemProcessPlatform.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ProcessTestSupport.h"
#include "tests/support/TempDir.h"

namespace procfs = hvk::procfs;
using hvk::procfs::SystemProcessPlatform;
using hvk::unixprocess::CollectUnixProcesses;

namespace {

// procfs's system calls, put back after the test; local time is UTC.
class CallsSwap {
public:
    CallsSwap() : saved_(procfs::Calls()) { procfs::Calls().localtime_r = ::gmtime_r; }
    ~CallsSwap() { procfs::Calls() = saved_; }

private:
    const procfs::SystemCalls saved_;
};

// The host's capture calls, put back after the test.
class HostCallsSwap {
public:
    HostCallsSwap() : saved_(NZORHVK20::TOSSpecific::SystemCalls()) {}
    ~HostCallsSwap() { NZORHVK20::TOSSpecific::SystemCalls() = saved_; }

private:
    const NZORHVK20::TOSSpecific::TSystemCalls saved_;
};

// The path that `name` under the directory descriptor `dir` names, as the
// calling thread's own descriptor table knows it.
std::string PathAt(int dir, const char* name) {
    char target[4096];
    const std::string link = "/proc/thread-self/fd/" + std::to_string(dir);
    const ssize_t got = ::readlink(link.c_str(), target, sizeof target);
    if (got < 0) return name;
    return std::string(target, static_cast<std::size_t>(got)) + "/" + name;
}

struct FixtureProcess {
    const char* pid;
    const char* label;
    std::map<int, std::string> statFields;
    std::optional<std::string> status;   // none: no file
    std::optional<std::string> cmdline;  // none: no file
    std::optional<std::string> exe;      // the link's target; none: no link
    std::string wchan;
    std::map<std::string, std::string> expected;  // property -> ToString(); "" for an empty array
    std::vector<std::string> null;                // properties left out
};

std::string Status(const std::string& threadsLine) {
    return "Name:\tx\nUid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\n" + threadsLine + "SigQ:\t0/1\n";
}

// 2 MiB of arguments: 2048 of 1023 letters each.
std::string HugeCommandLine() {
    std::string text;
    for (int i = 0; i < 2048; ++i)
        text += std::string(1023, static_cast<char>('a' + i % 26)) + '\0';
    return text;
}

void MakeProcess(const TempDir& dir, const FixtureProcess& p) {
    const std::string entry = std::string("proc/") + p.pid;
    ASSERT_EQ(::mkdir((dir.Path() + "/" + entry).c_str(), 0755), 0);
    dir.Write(entry + "/stat", StatLine(p.pid, "(fixture)", 'S', p.statFields));
    if (p.status) dir.Write(entry + "/status", *p.status);
    if (p.cmdline) dir.Write(entry + "/cmdline", *p.cmdline);
    if (p.exe) {
        ASSERT_EQ(::symlink(p.exe->c_str(), (dir.Path() + "/" + entry + "/exe").c_str()), 0);
    }
    dir.Write(entry + "/wchan", p.wchan);
}

// One request for the classes `asked` through a fresh real platform on
// `root`, as GetData makes it.
void Collect(const std::string& root, std::initializer_list<CollectingClass*> asked) {
    std::vector<boost::shared_ptr<NZORHVK20::ICIMClass>> classes;
    for (CollectingClass* cimClass : asked) classes.push_back(cimClass->cimClass);
    SystemProcessPlatform platform(root);
    CollectUnixProcesses(platform, boost::make_shared<NZORHVK20::TCIMNamespace>("root/cimv2"),
                         classes);
}

// Each committed instance as text: its class, then every property with its type.
std::string Render(const std::vector<CommittedInstance>& instances) {
    std::string text;
    for (const CommittedInstance& instance : instances) {
        text += instance.className + "\n";
        for (const auto& [name, value] : instance.properties)
            text += "  " + name + " " + std::to_string(static_cast<int>(value.GetType())) + " " +
                    value.ToString() + "\n";
    }
    return text;
}

// The instances of `handles` (the Handle or, for threads, ProcessHandle) only.
std::vector<CommittedInstance> Of(const CollectingClass& collected,
                                  const std::vector<std::string>& handles) {
    std::vector<CommittedInstance> kept;
    for (const CommittedInstance& instance : collected.committed) {
        const std::string owner =
            instance.Find("ProcessHandle") && instance.className == "ZORQM_UnixThread"
                ? instance.Text("ProcessHandle")
                : instance.Text("Handle");
        if (std::find(handles.begin(), handles.end(), owner) != handles.end())
            kept.push_back(instance);
    }
    return kept;
}

TEST(UnixFixtureTree, EachDefectCostsOnlyItsProperty) {
    using namespace std::string_literals;
    const std::string pts5 = std::to_string((136 << 8) | 5);
    const std::string noName = std::to_string((204 << 8) | 64);
    const std::string huge = HugeCommandLine();
    const FixtureProcess processes[] = {
        {"100",
         "no cmdline file",
         {},
         Status("Threads:\t1\n"),
         std::nullopt,
         "/bin/true",
         "do_wait",
         {{"ModulePath", "/bin/true"}, {"ThreadCount", "1"}},
         {"Parameters"}},
        {"101",
         "an empty cmdline",
         {},
         Status("Threads:\t1\n"),
         ""s,
         std::nullopt,
         "0",
         {{"Parameters", ""}},
         {"ModulePath", "ProcessWaitingForEvent"}},
        {"102",
         "no final NUL",
         {},
         Status("Threads:\t1\n"),
         "nginx: worker\0extra"s,
         "/usr/sbin/nginx",
         "ep_poll",
         {{"Parameters", "nginx: worker extra"}},
         {}},
        {"103",
         "2 MiB of arguments",
         {},
         Status("Threads:\t1\n"),
         huge,
         "/bin/big",
         "ep_poll",
         {{"ModulePath", "/bin/big"}},
         {}},
        {"104",
         "a dangling exe",
         {},
         Status("Threads:\t1\n"),
         "x\0"s,
         "/gone/prog (deleted)",
         "ep_poll",
         {{"ModulePath", "/gone/prog (deleted)"}},
         {}},
        {"105",
         "an unreadable exe",
         {},
         Status("Threads:\t1\n"),
         "x\0"s,
         "/usr/bin/secret",
         "ep_poll",
         {{"Parameters", "x"}},
         {"ModulePath"}},
        {"106",
         "a terminal with no name",
         {{6, noName}},
         Status("Threads:\t1\n"),
         "x\0"s,
         "/bin/x",
         "ep_poll",
         {{"ProcessGroupID", "0"}},
         {"ProcessTTY"}},
        {"107",
         "wchan 0",
         {},
         Status("Threads:\t2\n"),
         "x\0"s,
         "/bin/x",
         "0",
         {{"ThreadCount", "2"}},
         {"ProcessWaitingForEvent"}},
        {"108",
         "status without Threads",
         {},
         Status(""),
         "x\0"s,
         "/bin/x",
         "ep_poll",
         {{"User", "root"}, {"RealUserID", "0"}},
         {"ThreadCount"}},
        {"109",
         "a terminal, an odd program path",
         {{3, "1"}, {4, "109"}, {5, "100"}, {6, pts5}},
         Status("Threads:\t4\n"),
         "-bash\0\0a b\0"s,
         "/opt/odd\nname",
         "do_select",
         {{"ProcessTTY", "pts/5"},
          {"ModulePath", "/opt/odd\nname"},
          {"ParentProcessID", "1"},
          {"ProcessGroupID", "109"},
          {"ProcessSessionID", "100"},
          {"ProcessWaitingForEvent", "do_select"},
          {"ThreadCount", "4"}},
         {}},
    };
    TempDir dir;
    ASSERT_EQ(::mkdir((dir.Path() + "/proc").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir.Path() + "/proc/tty").c_str(), 0755), 0);
    dir.Write("proc/tty/drivers",
              "/dev/tty             /dev/tty        5       0 system:/dev/tty\n"
              "pty_slave            /dev/pts      136 0-1048575 pty:slave\n");
    dir.Write("proc/stat", "cpu  1 2 3 4\nbtime 1700000000\nprocesses 5\n");
    ASSERT_EQ(::mkdir((dir.Path() + "/proc/self").c_str(), 0755), 0);
    for (const FixtureProcess& p : processes) MakeProcess(dir, p);

    CallsSwap calls;
    // The kernel refuses another user's exe link to an unprivileged reader.
    static std::string refused;
    refused = dir.Path() + "/proc/105/exe";
    procfs::Calls().readlinkat = [](int dir, const char* name, char* buffer,
                                    std::size_t size) -> ssize_t {
        if (PathAt(dir, name) == refused) {
            errno = EACCES;
            return -1;
        }
        return ::readlinkat(dir, name, buffer, size);
    };

    LoggerCapture log;
    CollectingClass unixClass{"ZORQM_UnixProcess"};
    Collect(dir.Path() + "/proc", {&unixClass});

    ASSERT_EQ(unixClass.committed.size(), std::size(processes));
    for (std::size_t i = 0; i < std::size(processes); ++i) {
        const FixtureProcess& p = processes[i];
        const CommittedInstance& instance = unixClass.committed[i];
        SCOPED_TRACE(p.label);
        EXPECT_EQ(instance.Text("Handle"), p.pid);
        EXPECT_EQ(instance.Text("CreationDate"), "20231114221320.000000+000");
        // Every process here writes KernelState, KernelThread and EffectiveUserID too.
        EXPECT_EQ(instance.Names().size(), 27u - p.null.size() - (p.statFields.count(6) ? 0 : 1));
        for (const auto& [name, value] : p.expected) EXPECT_EQ(instance.Text(name), value) << name;
        for (const std::string& name : p.null) EXPECT_EQ(instance.Find(name), nullptr) << name;
    }
    const auto* parameters = unixClass.committed[3].Find("Parameters");
    ASSERT_NE(parameters, nullptr);
    std::vector<std::string> split;
    std::size_t at = 0;
    while (at < huge.size()) {
        split.push_back(huge.substr(at, huge.find('\0', at) - at));
        at = huge.find('\0', at) + 1;
    }
    EXPECT_EQ(parameters->GetStringArray(), split) << "2 MiB of arguments, whole";
    EXPECT_EQ(unixClass.committed[9].Find("Parameters")->GetStringArray(),
              (std::vector<std::string>{"-bash", "", "a b"}));
    EXPECT_EQ(log.Lines(), (std::vector<LogLine>{{3, "Unable to read /proc/100/cmdline"},
                                                 {1, "No Threads line in /proc/108/status"}}));
}

// A process listed by the scan whose directory is gone before its files are
// read ended during the scan: an info line, and the request goes on.
TEST(UnixFixtureTree, AProcessThatEndedDuringTheScanIsLeftOutQuietly) {
    TempDir dir;
    ASSERT_EQ(::mkdir((dir.Path() + "/proc").c_str(), 0755), 0);
    dir.Write("proc/stat", "btime 1700000000\n");
    MakeProcess(dir,
                {"5", "", {}, Status("Threads:\t1\n"), std::string("x", 1), "/bin/x", "0", {}, {}});
    CallsSwap calls;
    procfs::Calls().scandir = [](const char* path, dirent*** entries, int (*filter)(const dirent*),
                                 int (*compare)(const dirent**, const dirent**)) {
        // What the directory held a moment ago: 4 has ended since.
        const std::string root(path);
        ::mkdir((root + "/4").c_str(), 0755);
        const int count = ::scandir(path, entries, filter, compare);
        ::rmdir((root + "/4").c_str());
        return count;
    };
    LoggerCapture log;
    CollectingClass unixClass{"ZORQM_UnixProcess"};
    Collect(dir.Path() + "/proc", {&unixClass});
    ASSERT_EQ(unixClass.committed.size(), 1u);
    EXPECT_EQ(unixClass.committed[0].Text("Handle"), "5");
    EXPECT_EQ(log.Lines(), (std::vector<LogLine>{{3, "/proc/4 ended during the scan"}}));
}

// A pid whose directory is replaced (the process ended, and its pid went to
// a new one) after the entry was taken: every file still comes from the one
// directory taken, so the instance is wholly the first process's; when that
// directory is gone, the process is left out as ended, never mixed.
TEST(UnixFixtureTree, APidReusedMidReadGivesOneProcessOrEnded) {
    struct Case {
        const char* label;
        bool oldKept;  // the first process's directory outlives the swap
    } cases[] = {{"the old directory kept", true}, {"the old directory removed", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        const std::string root = dir.Path() + "/proc";
        ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
        dir.Write("proc/stat", "btime 1700000000\n");
        const auto make = [&](const char* pid, const char* name, const char* uid) {
            const std::string entry = std::string("proc/") + pid;
            ::mkdir((dir.Path() + "/" + entry).c_str(), 0755);
            dir.Write(entry + "/stat", StatLine(pid, name, 'S'));
            dir.Write(entry + "/status",
                      std::string("Name:\tx\nUid:\t") + uid + "\t0\t0\t0\nThreads:\t1\n");
            dir.Write(entry + "/cmdline", std::string(name) + '\0');
            dir.Write(entry + "/wchan", "0");
        };
        make("7", "(first)", "0");
        make("8", "(other)", "0");

        CallsSwap calls;
        static std::string swapped, moved;
        static bool keep;
        static std::function<void()> newcomer;
        swapped = root + "/7";
        moved = dir.Path() + "/7.gone";
        keep = c.oldKept;
        newcomer = [&] { make("7", "(newcomer)", "5"); };
        procfs::Calls().openat = [](int at, const char* path, int flags) {
            const int fd = ::openat(at, path, flags);
            if (path == swapped) {
                ::rename(swapped.c_str(), moved.c_str());
                if (!keep) std::filesystem::remove_all(moved);
                newcomer();
            }
            return fd;
        };
        LoggerCapture log;
        CollectingClass unixClass{"ZORQM_UnixProcess"};
        Collect(root, {&unixClass});
        newcomer = nullptr;

        ASSERT_EQ(unixClass.committed.size(), c.oldKept ? 2u : 1u);
        EXPECT_EQ(unixClass.committed.back().Text("Handle"), "8");
        if (c.oldKept) {
            const CommittedInstance& first = unixClass.committed[0];
            EXPECT_EQ(first.Text("Handle"), "7");
            EXPECT_EQ(first.Text("Name"), "first");
            EXPECT_EQ(first.Text("RealUserID"), "0");
            EXPECT_EQ(first.Find("Parameters")->GetStringArray(),
                      std::vector<std::string>{"(first)"});
            EXPECT_EQ(log.Lines(), std::vector<LogLine>{});
        } else {
            EXPECT_EQ(log.Lines(), (std::vector<LogLine>{{3, "/proc/7 ended during the scan"}}));
        }
    }
}

// What a file of a kind /proc never holds gives: never a blocked read; a
// refusal costs what an unreadable file costs, and what reads as empty (a
// FIFO without a writer) costs what an empty text costs.
TEST(UnixFixtureTree, FilesOfOtherKindsNeverBlockAndCostTheirProcessOrProperty) {
    TempDir dir;
    const std::string root = dir.Path() + "/proc";
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    dir.Write("proc/stat", "btime 1700000000\n");
    const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0);
    ASSERT_EQ(::grantpt(terminal), 0);
    ASSERT_EQ(::unlockpt(terminal), 0);
    const std::string slave = ::ptsname(terminal);
    std::vector<int> writers;

    using Make = std::function<bool(const std::string& path)>;
    const Make lonely = [](const std::string& path) { return ::mkfifo(path.c_str(), 0600) == 0; };
    const Make written = [&](const std::string& path) {
        if (::mkfifo(path.c_str(), 0600) != 0) return false;
        writers.push_back(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
        return writers.back() >= 0 && ::write(writers.back(), "1 (x) S", 7) == 7;
    };
    const Make tty = [&](const std::string& path) {
        return ::symlink(slave.c_str(), path.c_str()) == 0;
    };
    const Make zero = [](const std::string& path) {
        return ::symlink("/dev/zero", path.c_str()) == 0;
    };
    const Make directory = [](const std::string& path) { return ::mkdir(path.c_str(), 0700) == 0; };
    const Make loop = [](const std::string& path) {
        return ::symlink(path.c_str(), path.c_str()) == 0;
    };
    struct Case {
        const char* pid;
        const char* file;
        const char* kind;
        Make make;
        std::vector<std::string> lines;  // severity 1, in order; "~" marks a prefix
    };
    const std::vector<std::string> refusedStat = {"Unable to read /proc/%/stat"};
    const std::vector<std::string> refusedStatus = {"Unable to read /proc/%/status"};
    const Case cases[] = {
        {"11",
         "stat",
         "FIFO without a writer",
         lonely,
         {"~Unable to build process record for /proc/11/stat: "}},
        {"12", "stat", "FIFO with a writer", written, refusedStat},
        {"13", "stat", "terminal", tty, refusedStat},
        {"14", "stat", "/dev/zero", zero, refusedStat},
        {"15", "stat", "directory", directory, refusedStat},
        {"16", "stat", "symlink loop", loop, refusedStat},
        {"21",
         "status",
         "FIFO without a writer",
         lonely,
         {"No Uid line in /proc/21/status", "No Threads line in /proc/21/status"}},
        {"22", "status", "FIFO with a writer", written, refusedStatus},
        {"23", "status", "terminal", tty, refusedStatus},
        {"24", "status", "/dev/zero", zero, refusedStatus},
        {"25", "status", "directory", directory, refusedStatus},
        {"26", "status", "symlink loop", loop, refusedStatus},
    };
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        const std::string entry = std::string("proc/") + c.pid;
        ASSERT_EQ(::mkdir((dir.Path() + "/" + entry).c_str(), 0755), 0);
        const std::string bad = dir.Path() + "/" + entry + "/" + c.file;
        if (std::string(c.file) != "stat") dir.Write(entry + "/stat", StatLine(c.pid, "(ok)", 'S'));
        if (std::string(c.file) != "status") dir.Write(entry + "/status", Status("Threads:\t1\n"));
        ASSERT_TRUE(c.make(bad)) << c.kind << ": " << std::strerror(errno);
        for (std::string line : c.lines) {
            const std::size_t mark = line.find('%');
            if (mark != std::string::npos) line.replace(mark, 1, c.pid);
            expected.push_back(line);
        }
    }

    CallsSwap calls;
    LoggerCapture log;
    CollectingClass unixClass{"ZORQM_UnixProcess"};
    ::alarm(30);  // a read that blocks ends the test program here
    Collect(root, {&unixClass});
    ::alarm(0);
    for (const int writer : writers) ::close(writer);
    ::close(terminal);

    std::vector<std::string> handles;
    for (const CommittedInstance& instance : unixClass.committed) {
        handles.push_back(instance.Text("Handle"));
        EXPECT_EQ(instance.Text("User"), "") << handles.back() << ": its status is bad";
    }
    EXPECT_EQ(handles, (std::vector<std::string>{"21", "22", "23", "24", "25", "26"}));
    std::vector<std::string> losses;
    for (const LogLine& line : log.Lines())
        if (line.severity < 3) losses.push_back(line.text);
    ASSERT_EQ(losses.size(), expected.size()) << ::testing::PrintToString(losses);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (expected[i][0] == '~') {
            EXPECT_EQ(losses[i].rfind(expected[i].substr(1), 0), 0u) << losses[i];
        } else {
            EXPECT_EQ(losses[i], expected[i]);
        }
    }
}

// The thread and statistics classes over the committed tree with one defect
// a process, asked together with the process class in one request. What
// cannot be committed is made here: a task gone between the scan of task/
// and its read, an io file the kernel refuses, an fd/ of 100,000 entries.
TEST(UnixFixtureTree, EachDefectCostsOnlyItsPropertyOrItsTask) {
    using Values = std::map<std::string, std::optional<std::string>>;  // nullopt: left out
    struct Row {
        const char* pid;
        const char* label;
        std::vector<std::string> threads;  // the tids listed, in order
        Values statistics;                 // in place of the ordinary figures
    };
    // WriteChars and VirtualMemorySize pass 2^32, as on a 64-bit kernel.
    const std::string shared = std::to_string(704L * ::getpagesize());
    const Values ordinary = {{"OpenFileDescriptors", "1"},        {"FileDescriptorLimit", "1024"},
                             {"SharedResidentSize", shared},      {"ReadBytes", "4096"},
                             {"WriteChars", "5497558138880"},     {"ResidentSetSize", "3407872"},
                             {"VirtualMemorySize", "8589934592"}, {"MinorPageFaults", "120"},
                             {"VoluntaryContextSwitches", "150"}};
    const Row rows[] = {
        {"10", "ordinary", {"10", "11"}, {{"OpenFileDescriptors", "3"}}},
        {"20", "a task gone between scan and read", {"20"}, {}},
        {"30", "a task whose stat does not convert", {"30"}, {}},
        {"40",
         "io refused",
         {"40"},
         {{"ReadBytes", std::nullopt}, {"WriteChars", std::nullopt}, {"WriteCalls", std::nullopt}}},
        {"50", "100,000 descriptors", {"50"}, {{"OpenFileDescriptors", "100000"}}},
        {"60", "limits without Max open files", {"60"}, {{"FileDescriptorLimit", std::nullopt}}},
        {"70", "statm of three fields", {"70"}, {{"SharedResidentSize", std::nullopt}}},
        {"80", "a hostile thread name", {"80", "81"}, {}},
    };

    // 100,000 names take seconds on a disk file system, a fraction of one in
    // memory; hard links to one file cost no inode each.
    TempDir dir("hvk-stats-tree", ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "");
    const std::string root = dir.Path() + "/proc";
    std::filesystem::copy(std::string(HVK_SOURCE_DIR) + "/tests/fixtures/proc-threads-stats", root,
                          std::filesystem::copy_options::recursive);
    ASSERT_EQ(::mkdir((root + "/50/fd").c_str(), 0755), 0);
    dir.Write("proc/50/fd/0", "");
    const int fdDir = ::open((root + "/50/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fdDir, 0);
    for (int fd = 1; fd < 100000; ++fd)
        ASSERT_EQ(::linkat(fdDir, "0", fdDir, std::to_string(fd).c_str(), 0), 0) << fd;
    ::close(fdDir);

    CallsSwap calls;
    static std::string taskDir, refused;
    taskDir = root + "/20/task";
    refused = root + "/40/io";
    procfs::Calls().scandirat = [](int dir, const char* path, dirent*** entries,
                                   int (*filter)(const dirent*),
                                   int (*compare)(const dirent**, const dirent**)) {
        // task/ listed a moment ago held 21, which has ended since.
        const bool ending = PathAt(dir, path) == taskDir;
        if (ending) ::mkdir((taskDir + "/21").c_str(), 0755);
        const int count = ::scandirat(dir, path, entries, filter, compare);
        if (ending) ::rmdir((taskDir + "/21").c_str());
        return count;
    };
    HostCallsSwap hostCalls;
    NZORHVK20::TOSSpecific::SystemCalls().openat = [](int dir, const char* name, int flags) {
        if (PathAt(dir, name) == refused) {
            errno = EACCES;
            return -1;
        }
        return ::openat(dir, name, flags);
    };

    LoggerCapture log;
    CollectingClass processes{"ZORQM_UnixProcess"};
    CollectingClass threads{"ZORQM_UnixThread"};
    CollectingClass statistics{"ZORQM_UnixProcessStatisticalInformation"};
    Collect(root, {&processes, &threads, &statistics});

    ASSERT_EQ(processes.committed.size(), std::size(rows));
    ASSERT_EQ(statistics.committed.size(), std::size(rows));
    std::size_t thread = 0;
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.label);
        EXPECT_EQ(processes.committed[i].Text("Handle"), row.pid);
        const CommittedInstance& figures = statistics.committed[i];
        EXPECT_EQ(figures.Text("Handle"), row.pid);
        Values expected = ordinary;
        for (const auto& [name, value] : row.statistics) expected[name] = value;
        for (const auto& [name, value] : expected)
            EXPECT_EQ(figures.Text(name), value.value_or("<unset>")) << name;
        for (const std::string& tid : row.threads) {
            ASSERT_LT(thread, threads.committed.size());
            EXPECT_EQ(threads.committed[thread].Text("ProcessHandle"), row.pid);
            EXPECT_EQ(threads.committed[thread].Text("Handle"), tid);
            ++thread;
        }
    }
    EXPECT_EQ(thread, threads.committed.size());

    // The name is the text between the first "(" and the last ")", bytes
    // kept; the fields after it are the task's own.
    const CommittedInstance& hostile = threads.committed.back();
    EXPECT_EQ(hostile.Text("Name"), "x) R 1 1 1 \x1b[2J\xff");
    EXPECT_EQ(hostile.Text("KernelState"), "S");
    EXPECT_EQ(hostile.Text("ExecutionState"), "2");
    EXPECT_EQ(hostile.Text("UserModeTime"), "860");
    EXPECT_EQ(hostile.Text("KernelModeTime"), "810");

    // The conversion report of the stat that does not convert is severity 3,
    // as a process's is; these are the lines that name a loss.
    std::vector<LogLine> losses;
    for (const LogLine& line : log.Lines())
        if (line.severity < 3 || line.text.find("ended") != std::string::npos)
            losses.push_back(line);
    ASSERT_EQ(losses.size(), 4u) << ::testing::PrintToString(losses);
    EXPECT_EQ(losses[0], (LogLine{3, "/proc/20/task/21 ended during the scan"}));
    EXPECT_EQ(losses[1].severity, 1);
    EXPECT_EQ(losses[1].text.rfind("Unable to build process record for /proc/30/task/31/stat: ", 0),
              0u)
        << losses[1].text;
    EXPECT_EQ(losses[2], (LogLine{2, "No Max open files line in /proc/60/limits"}));
    EXPECT_EQ(losses[3], (LogLine{2, "No seven page counts in /proc/70/statm"}));
}

// ---- the narrowed request ------------------------------------------------

// The three classes narrowed to some pids, against the full request over
// the same tree: the same instances of those pids, in the same order, and
// the lines that name them; nothing for a pid that is not there.
TEST(UnixNarrowedRequest, GivesTheFullRequestsInstancesAndLinesOfThosePids) {
    const std::string root = std::string(HVK_SOURCE_DIR) + "/tests/fixtures/proc-threads-stats";
    const auto run = [&](const std::vector<pid_t>* pids, std::string& lines) {
        CallsSwap calls;
        LoggerCapture log;
        auto processes = std::make_unique<CollectingClass>("ZORQM_UnixProcess");
        auto threads = std::make_unique<CollectingClass>("ZORQM_UnixThread");
        auto statistics =
            std::make_unique<CollectingClass>("ZORQM_UnixProcessStatisticalInformation");
        std::vector<boost::shared_ptr<NZORHVK20::ICIMClass>> classes{
            statistics->cimClass, processes->cimClass, threads->cimClass};
        SystemProcessPlatform platform(root);
        const auto ns = boost::make_shared<NZORHVK20::TCIMNamespace>("root/cimv2");
        if (pids) {
            hvk::unixprocess::CollectUnixProcessesFor(platform, ns, classes, *pids);
        } else {
            CollectUnixProcesses(platform, ns, classes);
        }
        // The full request also reads the tree's other processes: only the
        // lines about 60 and 80 are compared (a 32-bit build adds a cast
        // failure, its stat line and its dump for each).
        const auto about = [](const std::string& text, const std::string& pid) {
            return text.find("/proc/" + pid + "/") != std::string::npos ||
                   text.find("pid=" + pid) != std::string::npos ||
                   text.find("pid:" + pid + " ") != std::string::npos ||
                   text.rfind(pid + " (", 0) == 0;
        };
        for (const LogLine& line : log.Lines()) {
            if (!about(line.text, "60") && !about(line.text, "80")) continue;
            lines += ::testing::PrintToString(line) + "\n";
        }
        const std::vector<std::string> handles{"60", "80"};
        return Render(Of(*statistics, handles)) + Render(Of(*processes, handles)) +
               Render(Of(*threads, handles));
    };
    std::string fullLines, narrowedLines;
    const std::string full = run(nullptr, fullLines);
    const std::vector<pid_t> pids{80, 60, 999999, 0, -3, 80};
    const std::string narrowed = run(&pids, narrowedLines);
    EXPECT_NE(full.find("Handle 0 80\n"), std::string::npos);
    EXPECT_NE(full.find("ProcessHandle 0 80\n"), std::string::npos);
    EXPECT_NE(fullLines, "") << "the tree's process 60 has a line of its own";
    EXPECT_EQ(narrowed, full);
    EXPECT_EQ(narrowedLines, fullLines);
}

// On the machine: pid 1 and a child of this test, narrowed, give the
// instances a full request gives them; the full request's scan is held to
// those two entries, so the time does not grow with the machine's processes.
// A value pid 1 changes between the two reads (its times) makes the pair
// unequal; a few tries find a quiet moment.
TEST(UnixNarrowedRequest, PidOneAndAChildAsTheFullRequestGivesThem) {
    ChildProcess child({"sleep", "60"});
    const std::string pid = std::to_string(child.Pid());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        std::ifstream cmdline("/proc/" + pid + "/cmdline");
        std::string first;
        std::getline(cmdline, first, '\0');
        if (first == "sleep") break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the child never ran sleep";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    class TwoEntries : public SystemProcessPlatform {
    public:
        explicit TwoEntries(std::string child) : child_(std::move(child)) {}
        DirectoryListing ScanDirectory() override { return {4, {".", "..", "1", child_}}; }

    private:
        const std::string child_;
    };
    const auto run = [&](bool narrowed) {
        auto processes = std::make_unique<CollectingClass>("ZORQM_UnixProcess");
        auto statistics =
            std::make_unique<CollectingClass>("ZORQM_UnixProcessStatisticalInformation");
        std::vector<boost::shared_ptr<NZORHVK20::ICIMClass>> classes{processes->cimClass,
                                                                     statistics->cimClass};
        TwoEntries platform(pid);
        const auto ns = boost::make_shared<NZORHVK20::TCIMNamespace>("root/cimv2");
        if (narrowed) {
            hvk::unixprocess::CollectUnixProcessesFor(platform, ns, classes, {child.Pid(), 1});
        } else {
            CollectUnixProcesses(platform, ns, classes);
        }
        return std::make_pair(Render(processes->committed) + Render(statistics->committed),
                              processes->committed.size());
    };
    std::pair<std::string, std::size_t> full, narrowed;
    for (int attempt = 0; attempt < 5; ++attempt) {
        full = run(false);
        narrowed = run(true);
        if (narrowed.first == full.first) break;
    }
    EXPECT_EQ(full.second, 2u);
    EXPECT_NE(full.first.find("Handle 0 " + pid + "\n"), std::string::npos);
    EXPECT_EQ(narrowed.first, full.first);
}

}  // namespace
