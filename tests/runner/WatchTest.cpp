// The watch over recorded events and instances: whole outputs of both
// formats, the filters, the ends (count, duration, stop, a failed source)
// and the options that go with --watch.

#include "runner/WatchMode.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "host/HVKException.h"
#include "runner/RunnerOptions.h"

namespace {

using hvk::procfs::ProcessEvent;
using hvk::procfs::ProcessEventKind;
using hvk::runner::WatchSettings;
using NZORHVK20::TCIMValue;
using namespace std::chrono_literals;

// 2026-03-01T12:00:05Z plus `millis`.
std::chrono::system_clock::time_point At(int millis) {
    // from_time_t takes whole seconds, so the fraction comes from millis alone: At(10) appears in
    // JSON as 12:00:05.010000Z, while the table cuts it to 12:00:05.
    return std::chrono::system_clock::from_time_t(1772366405) + std::chrono::milliseconds(millis);
}

// Fills what the kinds used here have in common and leaves the rest at ProcessEvent's defaults.
// Ended and Lost build on it and add their own field; uid, effectiveUid and resynced are set by
// hand in QueueLifeCycles.
ProcessEvent Event(ProcessEventKind kind, pid_t pid, std::optional<pid_t> parent, int millis) {
    ProcessEvent event;
    event.kind = kind;
    event.pid = pid;
    event.parent = parent;
    event.time = At(millis);
    return event;
}

// waitStatus is the raw status as wait(2) encodes it, not an exit code: 3 << 8 is an exit with
// code 3, a bare SIGKILL is death by that signal, and nullopt is an end whose status is not known.
ProcessEvent Ended(pid_t pid, std::optional<int> waitStatus, int millis) {
    ProcessEvent event = Event(ProcessEventKind::kEnded, pid, std::nullopt, millis);
    event.waitStatus = waitStatus;
    return event;
}

// The pid 0 is a filler, as a loss belongs to no process: JSON leaves the pid out and the table
// shows "-". Without a count the output says "unknown".
ProcessEvent Lost(std::optional<std::uint64_t> count, int millis) {
    ProcessEvent event = Event(ProcessEventKind::kLost, 0, std::nullopt, millis);
    event.lostCount = count;
    return event;
}

// What one entry of the fake process table commits. The parent is text because it goes straight
// into the string property ParentProcessID.
struct Process {
    std::string name;
    std::string parent;
    std::string user;
    std::vector<std::string> parameters;
};

// The processes there are, changed by the events as they are handed out.
class FakeInstances : public hvk::runner::WatchInstances {
public:
    // Keyed by pid, so ReadAll commits in ascending pid order. The steps of FakeEvents change it
    // between reads.
    std::map<pid_t, Process> processes;
    int fullRequests = 0;
    std::vector<std::vector<pid_t>> narrowed;  // each narrowed request's pids

    // Counted so that a test can tell a read of the whole table from a narrowed one; under a pid
    // filter the count has to stay 0.
    void ReadAll(const NZORHVK20::TCommitSink& sink) override {
        ++fullRequests;
        for (const auto& [pid, process] : processes) Commit(pid, process, sink);
    }
    void Read(const std::vector<pid_t>& pids, const NZORHVK20::TCommitSink& sink) override {
        // Recorded before the lookup, so a request for a pid that is already gone still shows, as
        // {202} does in JsonLinesWholeOutput.
        narrowed.push_back(pids);
        for (const pid_t pid : pids) {
            const auto found = processes.find(pid);
            // A pid without an entry commits nothing and raises no error. This is how the watch
            // meets a process gone before it could be read; its line then has no class and no
            // properties.
            if (found != processes.end()) Commit(pid, found->second, sink);
        }
    }

private:
    // The instance lives in this stack frame and is gone when Commit returns, so the sink has to
    // take what it needs during the call. The order of the SetProperty calls is the order of the
    // properties in the expected JSON.
    static void Commit(pid_t pid, const Process& process, const NZORHVK20::TCommitSink& sink) {
        NZORHVK20::TMemoryCIMInstance instance("ZORQM_UnixProcess", nullptr);
        instance.SetProperty("Handle", TCIMValue(std::to_string(pid)), {});
        instance.SetProperty("Name", TCIMValue(process.name), {});
        instance.SetProperty("ParentProcessID", TCIMValue(process.parent), {});
        instance.SetProperty("User", TCIMValue(process.user), {});
        // Leaving the property off, rather than setting an empty list, makes the expected JSON end
        // at User; the table then falls back to the name in brackets.
        if (!process.parameters.empty())
            instance.SetProperty("Parameters", TCIMValue(process.parameters), {});
        sink(instance);
    }
};

// Events in order, each with what changes in the process table as it comes
// out; once they are all out, Next waits its limit and gives none.
class FakeEvents : public hvk::runner::WatchEvents {
public:
    struct Step {
        ProcessEvent event;
        std::function<void()> change;
    };
    std::deque<Step> steps;
    std::optional<std::string> failure;  // thrown once the steps are out
    // Reached only by handing out a step, so it is not called when the queue is empty from the
    // start.
    std::function<void()> afterLast;

    const char* SourceName() const override { return "connector"; }
    // Plays one step per call. The failure and the idle wait are reached only with an empty queue,
    // so what was queued comes out before either.
    std::optional<ProcessEvent> Next(std::chrono::milliseconds limit) override {
        if (steps.empty()) {
            if (failure)
                throw NZORHVK20::THVKException(NZORHVK20::THVKStatusCode::kDataSourceUnavailable,
                                               *failure);
            // Waiting out the limit makes this a quiet source; returning at once would let a
            // caller spin until its duration is over.
            std::this_thread::sleep_for(limit);
            return std::nullopt;
        }
        Step step = std::move(steps.front());
        steps.pop_front();
        // The change comes before the event is returned, so a read made in answer to the event
        // sees the table as it is afterwards. For an end the entry is then already erased, and the
        // watch can print only an instance it read earlier.
        if (step.change) step.change();
        // Runs while the last event is still in hand. A stop raised here is set before RunWatch
        // receives that event, and the tests expect the event to be written all the same.
        if (steps.empty() && afterLast) afterLast();
        return step.event;
    }
};

struct Outcome {
    // Matches neither status the tests expect, 0 or 1.
    int status = -1;
    std::string out;
    std::string err;
};

class Watch : public ::testing::Test {
protected:
    void SetUp() override {
        // The expected table rows show the UTC time of day, so the zone is pinned; tzset makes the
        // C library take it up.
        setenv("TZ", "UTC", 1);
        tzset();
        // The one process there before a watch begins. When it ends in QueueLifeCycles, its line
        // is printed from what the first request read.
        instances_.processes[100] = {"daemon", "1", "root", {"/usr/sbin/daemon", "-f"}};
    }

    // Events, instances and the stop flag belong to the fixture, so a second Run in the same test
    // goes on from where the first left them: steps not taken are still queued and a raised stop_
    // stays raised.
    Outcome Run(const WatchSettings& settings, const hvk::procfs::ProcessSnapshot& parents = {}) {
        std::ostringstream out, err;
        Outcome outcome;
        outcome.status =
            hvk::runner::RunWatch(events_, instances_, parents, settings, out, err, stop_);
        outcome.out = out.str();
        outcome.err = err.str();
        return outcome;
    }

    // A child of 100 that execs and exits with code 3; one killed by SIGKILL
    // that went before its end could be read; one gone before its start
    // could; a changed uid; losses of a known and an unknown count; and the
    // end of 100 found by a rescan, without a status.
    void QueueLifeCycles() {
        // The queued lambdas run after this function has returned. They reach the fixture's own
        // map through this reference, not a local copy, so their changes are what the next read
        // sees.
        auto& table = instances_.processes;
        ProcessEvent changed = Event(ProcessEventKind::kChanged, 201, std::nullopt, 45);
        changed.uid = 1000;
        changed.effectiveUid = 1000;
        // An end without a wait status: JSON writes "resynced":true where an exit code or signal
        // would stand, and the table's EXIT column shows "-".
        ProcessEvent rescanned = Ended(100, std::nullopt, 90);
        rescanned.resynced = true;
        events_.steps = {
            {Event(ProcessEventKind::kStarted, 200, 100, 10),
             [&] {
                 // Still the parent's name and arguments, as after a fork. The exec step replaces
                 // them, so the two lines of pid 200 must show different commands.
                 table[200] = {"daemon", "100", "root", {"/usr/sbin/daemon", "-f"}};
             }},
            {Event(ProcessEventKind::kExec, 200, std::nullopt, 20),
             [&] {
                 table[200] = {"job", "100", "root", {"/bin/job", "a b"}};
             }},
            {Ended(200, 3 << 8, 30), [&] { table.erase(200); }},
            {Event(ProcessEventKind::kStarted, 201, 100, 40),
             [&] {
                 table[201] = {"worker", "100", "root", {}};
             }},
            {changed, [&] { table[201].user = "alice"; }},
            {Ended(201, SIGKILL, 50), [&] { table.erase(201); }},
            {Event(ProcessEventKind::kStarted, 202, 100, 60), nullptr},
            {Ended(202, 0, 61), nullptr},
            {Lost(7, 70), nullptr},
            {Lost(std::nullopt, 80), nullptr},
            {rescanned, [&] { table.erase(100); }},
        };
    }

    // Ends a run by the number of events alone; duration and filters keep their defaults.
    WatchSettings Until(std::uint64_t count, bool table = false) {
        WatchSettings settings;
        settings.table = table;
        settings.count = count;
        return settings;
    }

    FakeEvents events_;
    FakeInstances instances_;
    std::atomic<bool> stop_{false};
};

TEST_F(Watch, JsonLinesWholeOutput) {
    QueueLifeCycles();
    // Eleven is the number of steps queued, so the run ends with the last of them and needs
    // neither a duration nor a stop.
    const Outcome outcome = Run(Until(11));
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, "");
    // These fragments start after the event's own fields and close both the properties and the
    // outer object. The end of 200 repeats the job text, and the end of 201 the alice text,
    // although their entries are erased by then.
    const std::string daemon =
        R"("class":"ZORQM_UnixProcess","properties":{"Handle":"200","Name":"daemon",)"
        R"("ParentProcessID":"100","User":"root","Parameters":["/usr/sbin/daemon","-f"]}})";
    const std::string job =
        R"("class":"ZORQM_UnixProcess","properties":{"Handle":"200","Name":"job",)"
        R"("ParentProcessID":"100","User":"root","Parameters":["/bin/job","a b"]}})";
    const std::string worker =
        R"("class":"ZORQM_UnixProcess","properties":{"Handle":"201","Name":"worker",)"
        R"("ParentProcessID":"100","User":"root"}})";
    const std::string alice =
        R"("class":"ZORQM_UnixProcess","properties":{"Handle":"201","Name":"worker",)"
        R"("ParentProcessID":"100","User":"alice"}})";
    EXPECT_EQ(
        outcome.out,
        R"({"event":"started","time":"2026-03-01T12:00:05.010000Z","pid":200,"parent":100,)" +
            daemon + "\n" + R"({"event":"exec","time":"2026-03-01T12:00:05.020000Z","pid":200,)" +
            job + "\n" +
            R"({"event":"ended","time":"2026-03-01T12:00:05.030000Z","pid":200,"exitCode":3,)" +
            job + "\n" +
            R"({"event":"started","time":"2026-03-01T12:00:05.040000Z","pid":201,"parent":100,)" +
            worker + "\n" +
            R"({"event":"changed","time":"2026-03-01T12:00:05.045000Z","pid":201,"uid":1000,"effectiveUid":1000,)" +
            alice + "\n" +
            R"({"event":"ended","time":"2026-03-01T12:00:05.050000Z","pid":201,"signal":9,)" +
            alice + "\n" +
            R"({"event":"started","time":"2026-03-01T12:00:05.060000Z","pid":202,"parent":100})"
            "\n"
            R"({"event":"ended","time":"2026-03-01T12:00:05.061000Z","pid":202,"exitCode":0})"
            "\n"
            R"({"event":"lost","time":"2026-03-01T12:00:05.070000Z","count":7})"
            "\n"
            R"({"event":"lost","time":"2026-03-01T12:00:05.080000Z","count":"unknown"})"
            "\n"
            R"({"event":"ended","time":"2026-03-01T12:00:05.090000Z","pid":100,"resynced":true,)"
            R"("class":"ZORQM_UnixProcess","properties":{"Handle":"100","Name":"daemon",)"
            R"("ParentProcessID":"1","User":"root","Parameters":["/usr/sbin/daemon","-f"]}})"
            "\n");
    // One full request at the start, then one narrowed to its pid for each
    // start, exec and change.
    EXPECT_EQ(instances_.fullRequests, 1);
    // The ends and the losses add no request: an end is written from the instance already held.
    // The request for 202 finds nothing, and its end does not bring another.
    EXPECT_EQ(instances_.narrowed,
              (std::vector<std::vector<pid_t>>{{200}, {200}, {201}, {201}, {202}}));
}

TEST_F(Watch, TableWholeOutputFittedToWidth) {
    QueueLifeCycles();
    // Replaces the entry before the run. The blank in the user must come out as \x20, or it would
    // read as two cells; the ESC in the name is escaped even in the last column.
    instances_.processes[100] = {"da\x1b[2Jmon", "1", "a b", {}};
    WatchSettings settings = Until(11, true);
    // The columns before COMMAND take 50, blanks included, which leaves 16: "/usr/sbin/daemon -f"
    // has 19 and is cut to 15 characters and the ellipsis.
    settings.writer.width = 66;
    const Outcome outcome = Run(settings);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out,
              "TIME     EVENT       PID    PPID USER        EXIT COMMAND\n"
              "12:00:05 started     200     100 root           - /usr/sbin/daemo…\n"
              "12:00:05 exec        200     100 root           - /bin/job \"a b\"\n"
              "12:00:05 ended       200     100 root           3 /bin/job \"a b\"\n"
              "12:00:05 started     201     100 root           - [worker]\n"
              "12:00:05 changed     201     100 alice          - [worker]\n"
              "12:00:05 ended       201     100 alice    SIGKILL [worker]\n"
              "12:00:05 started     202     100 -              - -\n"
              "12:00:05 ended       202       - -              0 -\n"
              "12:00:05 lost          -       - -              - count=7\n"
              "12:00:05 lost          -       - -              - count=unknown\n"
              "12:00:05 ended       100       1 a\\x20b         - [da\\x1B[2Jmon]\n");
}

TEST_F(Watch, PidFollowsDescendantsAndNamesAndUsersFilterByInstance) {
    // The first number of each entry's value is the parent: 150 is under 100, while 300 is a
    // sibling of 100. Pids 200 and 301 are not here, so the watch can place them only by the
    // parent in their start events.
    const hvk::procfs::ProcessSnapshot parents = {
        {1, {0, 1}}, {100, {1, 2}}, {150, {100, 3}}, {300, {1, 4}}};
    struct Case {
        const char* label;
        std::vector<std::string> names;
        std::vector<std::string> users;
        std::string out;
    };
    // The same steps run under three filters. As sh, pid 200 does not match "jo*", so its start is
    // dropped and its lines begin once the exec has renamed it. With user root, bob's 200 is
    // dropped and only the end of 150 is left.
    const Case cases[] = {
        {"descendants of 100, not of 300",
         {},
         {},
         "12:00:05 started     200     150 bob            - [sh]\n"
         "12:00:05 exec        200     150 bob            - [job]\n"
         "12:00:05 ended       200     150 bob            3 [job]\n"
         "12:00:05 ended       150     100 root           0 [sh]\n"},
        {"and named job: from its exec on",
         {"jo*"},
         {},
         "12:00:05 exec        200     150 bob            - [job]\n"
         "12:00:05 ended       200     150 bob            3 [job]\n"},
        {"and of user root",
         {},
         {"root"},
         "12:00:05 ended       150     100 root           0 [sh]\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A copy, so the entries that one case's steps erase are there again for the next.
        FakeInstances instances = instances_;
        auto& table = instances.processes;
        table[150] = {"sh", "100", "root", {}};
        table[300] = {"other", "1", "root", {}};
        FakeEvents events;
        events.steps = {
            {Event(ProcessEventKind::kStarted, 200, 150, 10),
             [&] {
                 table[200] = {"sh", "150", "bob", {}};
             }},
            {Event(ProcessEventKind::kStarted, 301, 300, 20),
             [&] {
                 table[301] = {"sh", "300", "bob", {}};
             }},
            {Event(ProcessEventKind::kExec, 200, std::nullopt, 30),
             [&] { table[200].name = "job"; }},
            {Ended(301, 0, 40), [&] { table.erase(301); }},
            {Ended(300, 0, 50), [&] { table.erase(300); }},
            {Ended(200, 3 << 8, 60), [&] { table.erase(200); }},
            {Ended(150, 0, 70), [&] { table.erase(150); }},
        };
        std::atomic<bool> stop{false};
        // The filters let through 4, 2 and 1 lines, so the end is tied to the source running out
        // and not to a count.
        events.afterLast = [&] { stop = true; };
        WatchSettings settings;
        settings.table = true;
        settings.writer.header = false;
        settings.filter.pids = {"100"};
        settings.filter.names = c.names;
        settings.filter.users = c.users;
        std::ostringstream out, err;
        EXPECT_EQ(hvk::runner::RunWatch(events, instances, parents, settings, out, err, stop), 0);
        EXPECT_EQ(out.str(), c.out);
        EXPECT_EQ(err.str(), "");
        // The first request reads only 100 and its descendants; 301 is never read.
        EXPECT_EQ(instances.fullRequests, 0);
        // An assertion that ends the test, because front() on an empty vector is undefined.
        ASSERT_FALSE(instances.narrowed.empty());
        EXPECT_EQ(instances.narrowed.front(), (std::vector<pid_t>{100, 150}));
        for (const auto& pids : instances.narrowed)
            EXPECT_EQ(std::count(pids.begin(), pids.end(), 301), 0);
    }
}

TEST_F(Watch, APidThatDoesNotExistIsSaid) {
    WatchSettings settings;
    // No steps are queued, so only the duration can end the first run. A missing pid beside one
    // that exists is reported, and the watch still runs.
    settings.duration = 1ms;
    settings.filter.pids = {"100", "999"};
    Outcome outcome = Run(settings);
    EXPECT_EQ(outcome.err, "hvk-inventory: no process with pid 999\n");
    events_.steps.clear();
    // With no pid left to follow there is nothing to watch: the same message, but status 1 and no
    // output.
    settings.filter.pids = {"999"};
    outcome = Run(settings);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "hvk-inventory: no process with pid 999\n");
}

TEST_F(Watch, CountDurationStopAndFailureEndIt) {
    // Five losses with counts and milliseconds 0 to 4. The clear drops what an earlier run left,
    // so a refilled queue holds exactly five.
    const auto Queue = [&] {
        events_.steps.clear();
        for (int i = 0; i < 5; ++i) events_.steps.push_back({Lost(i, i), nullptr});
    };
    Queue();
    Outcome outcome = Run(Until(2));
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, R"({"event":"lost","time":"2026-03-01T12:00:05.000000Z","count":0})"
                           "\n"
                           R"({"event":"lost","time":"2026-03-01T12:00:05.001000Z","count":1})"
                           "\n");
    // The watch must not take more from the source than it writes. The three steps left here are
    // the whole input of the next run, which is why Queue is not called before it.
    EXPECT_EQ(events_.steps.size(), 3u);

    // The duration ends it once the events are out: all written, in blocks.
    WatchSettings settings;
    settings.duration = 300ms;
    settings.writer.blocks = true;
    const auto start = std::chrono::steady_clock::now();
    outcome = Run(settings);
    // Only a lower bound, as a loaded machine may take longer.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(std::count(outcome.out.begin(), outcome.out.end(), '\n'), 3);

    // A stop (SIGINT) ends it with what the blocks held written.
    Queue();
    events_.afterLast = [&] { stop_ = true; };
    outcome = Run(settings);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(std::count(outcome.out.begin(), outcome.out.end(), '\n'), 5);
    // Both this flag and afterLast have to be reset before the next run; otherwise a stop would
    // end it before the source reaches its failure.
    stop_ = false;

    // A source that fails: what came before it, then the reason, status 1.
    Queue();
    events_.afterLast = nullptr;
    events_.failure = "connector gone";
    outcome = Run(WatchSettings());
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(std::count(outcome.out.begin(), outcome.out.end(), '\n'), 5);
    // The message is put together from SourceName(), the exception's status and the text in
    // failure.
    EXPECT_EQ(outcome.err,
              "hvk-inventory: connector event source failed: status 3: data source unavailable "
              "(connector gone)\n");
}

TEST(WatchOptions, FormatsCountAndDuration) {
    // The words are taken by value, so putting the program name in front leaves the caller's list
    // as it was.
    const auto Parse = [](std::vector<const char*> args) {
        args.insert(args.begin(), "hvk-inventory");
        return hvk::runner::ParseRunnerOptions(static_cast<int>(args.size()), args.data());
    };
    hvk::runner::RunnerOptions options = Parse({"--watch"});
    EXPECT_EQ(options.format, hvk::runner::EOutputFormat::kJsonLines);
    EXPECT_EQ(options.classes, std::vector<std::string>{"ZORQM_UnixProcess"});
    EXPECT_FALSE(options.watchCount);
    // Property names are matched without regard to case and come back in the class's spelling; 1.5
    // seconds become 1500 ms.
    options = Parse(
        {"--watch", "-f", "table", "--count", "5", "--duration", "1.5", "-o", "name,parameters"});
    EXPECT_EQ(options.format, hvk::runner::EOutputFormat::kTable);
    EXPECT_EQ(options.watchCount, 5u);
    EXPECT_EQ(options.watchDuration, std::chrono::milliseconds(1500));
    EXPECT_EQ(options.properties, (std::vector<std::string>{"Name", "Parameters"}));
    // Refused are the formats other than JSON Lines and table, --count or --duration without
    // --watch, zero for either, and --serve, --sort or another class beside --watch.
    for (const std::vector<const char*>& args :
         std::vector<std::vector<const char*>>{{"--watch", "--format", "json"},
                                               {"--watch", "--format", "csv"},
                                               {"--watch", "--format", "mof"},
                                               {"--count", "3"},
                                               {"--duration", "3"},
                                               {"--watch", "--count", "0"},
                                               {"--watch", "--duration", "0"},
                                               {"--watch", "--serve", "8080"},
                                               {"--watch", "--sort", "Name"},
                                               {"--watch", "--class", "threads"}}) {
        SCOPED_TRACE(args[1]);
        EXPECT_THROW(Parse(args), hvk::runner::UsageError);
    }
}

}  // namespace
