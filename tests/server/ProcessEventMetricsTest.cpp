// The starts and exits by group on GET /metrics: events from a scripted
// source, through the stream and the tap the server uses, grouped by the
// narrowed request's instances and by the scrapes' groups, then scraped.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "host/HVKException.h"
#include "host/MemoryCIMClass.h"
#include "procfs/EventStream.h"
#include "procfs/ProcTree.h"
#include "server/IndicationDelivery.h"
#include "server/metrics/Metrics.h"
#include "tests/support/TempDir.h"

using namespace hvk::server;
using hvk::procfs::ProcessEvent;
using hvk::procfs::ProcessEventKind;
using NZORHVK20::ICIMInstance;
using NZORHVK20::TCIMDateTime;
using NZORHVK20::TCIMValue;
using namespace std::chrono_literals;

namespace {

// Hands out its events in one batch, then nothing.
class ScriptedSource : public hvk::procfs::ProcessEventSource {
public:
    // Takes the script by value and keeps it, so the caller's vector need not outlive the source.
    explicit ScriptedSource(std::vector<ProcessEvent> events) : events_(std::move(events)) {}
    // Comes back as the source label of hvk_process_events_source_info, where the expected samples
    // look for it.
    const char* Name() const noexcept override { return "connector"; }
    void Start() override {}
    void Read(std::vector<ProcessEvent>& out, std::chrono::milliseconds limit) override {
        // exchange sets the flag and tells its old value in one step, so just the first Read hands
        // out the script. Later calls leave out as it was and sleep for 5 ms at most, so that a
        // reader polling the source does not spin.
        if (!done_.exchange(true)) {
            out = events_;
            return;
        }
        std::this_thread::sleep_for(std::min(limit, std::chrono::milliseconds(5)));
    }

private:
    std::vector<ProcessEvent> events_;
    std::atomic<bool> done_{false};
};

ProcessEvent Event(ProcessEventKind kind, pid_t pid, pid_t parent = 1) {
    ProcessEvent e;
    e.kind = kind;
    e.pid = pid;
    e.parent = parent;
    return e;
}
// An empty status stands for an exit whose outcome the source could not tell; it is expected under
// signal="unknown", not under "none".
ProcessEvent Ended(pid_t pid, std::optional<int> status) {
    ProcessEvent e = Event(ProcessEventKind::kEnded, pid);
    e.waitStatus = status;
    return e;
}
// A started process that runs its program, then ends with status.
std::vector<ProcessEvent> Life(pid_t pid, std::optional<int> status, pid_t parent = 1) {
    return {Event(ProcessEventKind::kStarted, pid, parent), Event(ProcessEventKind::kExec, pid),
            Ended(pid, status)};
}
// A wait status keeps the exit code in its second byte and the ending signal in the low bits:
// Exited(3) is 768, with no signal, while a bare SIGKILL passed as a status means killed by it.
constexpr int Exited(int code) { return code << 8; }

// ZORQM_UnixProcess instances by pid: the program each runs.
using Table = std::map<pid_t, std::string>;

// With only null it emits the whole table, as an inventory does; otherwise just the pids asked
// for. A pid that is asked for but not in the table gives no instance and no error, which is how a
// test plays a process that was gone before it could be read.
void Emit(const Table& table, const std::vector<pid_t>* only,
          const std::function<void(const ICIMInstance&)>& onInstance) {
    NZORHVK20::TMemoryCIMClass process("ZORQM_UnixProcess", onInstance);
    for (const auto& [pid, name] : table) {
        if (only && std::find(only->begin(), only->end(), pid) == only->end()) continue;
        const auto instance = process.CreateInstance({});
        TCIMDateTime date;
        // The remainder keeps the seconds within 0 to 59 and gives the pids used in one test
        // different start times: 101 starts at 10:11:41 and 102 at 10:11:42.
        date.Set(2026, 12, 22, 10, 11, static_cast<unsigned short>(pid % 60), 0, 0);
        instance->SetProperty("Handle", TCIMValue(std::to_string(pid)), {});
        instance->SetProperty("Name", TCIMValue(name), {});
        instance->SetProperty("CreationDate", TCIMValue(date), {});
        instance->SetProperty("User", TCIMValue(std::string("root")), {});
        instance->SetProperty("ParentProcessID", TCIMValue(std::string("1")), {});
        instance->SetProperty("Parameters", TCIMValue(std::vector<std::string>{name}), {});
        instance->SetProperty("KernelThread", TCIMValue(false), {});
        instance->Commit({});
    }
}

// A server's metrics with a tap: the narrowed request answers from
// `running`, a scrape's inventory from `scraped`.
struct Fixture {
    // The tap's callback holds this, so a Fixture must stay where it was made. It reads running
    // when it is called, not now, so a test can fill or replace that table before each Feed.
    explicit Fixture(std::size_t groupLimit = GroupCounters::kDefaultGroupLimit,
                     EMetricsNames names = EMetricsNames::kHvk) {
        tap = std::make_shared<ProcessEventTap>(
            [this](const std::vector<pid_t>& pids, const auto& onInstance) {
                Emit(running, &pids, onInstance);
            });
        MetricsSettings settings;
        settings.groupLimit = groupLimit;
        settings.names = names;
        settings.events = tap;
        state = std::make_unique<MetricsState>(settings);
    }

    // The events through the stream and the tap, as the server's event
    // thread hands them, until every one is counted.
    void Feed(const std::vector<ProcessEvent>& events) {
        TempDir root("hvk-evmet");
        // The process tree is rooted in a temporary directory, so the real processes of the
        // machine cannot mix with the script.
        hvk::procfs::EventStream stream(std::make_unique<ScriptedSource>(events),
                                        hvk::procfs::ProcTree(root.Path()), 64);
        tap->Opened(stream.SourceName());
        std::size_t seen = 0;
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        // Next gives nothing when no event came within 10 ms; that is not the end, so the loop
        // goes on until every event was seen or the deadline has passed.
        while (seen < events.size() && std::chrono::steady_clock::now() < deadline) {
            if (const auto event = stream.Next(10ms)) {
                TapEvent(*tap, *event);
                ++seen;
            }
        }
        ASSERT_EQ(seen, events.size()) << "the stream did not hand out the script within 30 s";
        // There is no tally when the metrics use the other exporter's names; then nothing is
        // counted and there is nothing to wait for.
        if (ProcessEventTally* tally = state->Events()) {
            ASSERT_TRUE(tally->Settle(30s)) << "the events were not counted within 30 s";
        }
    }

    std::string Scrape() {
        const SharedMetricsInventory inventory = [this](const auto& onInstance) {
            Emit(scraped, nullptr, onInstance);
            // Each inventory gets a new generation, so two scrapes do not pass for readings of the
            // same one.
            return SharedInventoryRun{0, ++generation};
        };
        const MetricsReply reply = ScrapeMetrics("", *state, inventory);
        // EXPECT and not ASSERT, which cannot be used in a function that returns a value.
        EXPECT_EQ(reply.status, 200) << reply.body;
        return reply.body;
    }

    // Both tables are declared before the tap and the state, so they are destroyed after them and
    // stay valid for the callback.
    Table running;
    Table scraped;
    std::uint64_t generation = 0;
    std::shared_ptr<ProcessEventTap> tap;
    std::unique_ptr<MetricsState> state;
};

// The samples of the families the events add, and the group-limit errors.
std::map<std::string, std::string> EventSamples(const std::string& text) {
    std::map<std::string, std::string> samples;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        if (line.rfind("hvk_process_", 0) != 0 &&
            line.rfind("hvk_scrape_errors_total{cause=\"group_limit\"}", 0) != 0)
            continue;
        // These are the per-process families, which share the prefix but do not come from events.
        // The underscore after start matters: hvk_process_starts_total does not match and is kept.
        if (line.rfind("hvk_process_start_time", 0) == 0 ||
            line.rfind("hvk_process_resident", 0) == 0 || line.rfind("hvk_process_cpu", 0) == 0)
            continue;
        // Splits at the last space, since a label value may hold spaces of its own.
        const std::size_t space = line.rfind(' ');
        samples[line.substr(0, space)] = line.substr(space + 1);
    }
    return samples;
}

const std::string kAlpha = "name=\"alpha\",user=\"root\"";
const std::string kBeta = "name=\"beta\",user=\"root\"";

TEST(ProcessEventMetricsTest, StartsAndExitsByGroupAndSignal) {
    Fixture f;
    f.scraped = {{50, "alpha"}};  // started before the counting
    f.running = {{101, "alpha"}, {102, "alpha"}, {201, "beta"}, {202, "beta"}};
    // This scrape must come before the events: it is what ties pid 50 to the alpha group. Its
    // exit, and the start of its child 103, have no other source for a group, as running has
    // neither pid.
    f.Scrape();

    std::vector<ProcessEvent> events;
    for (const auto& life :
         {Life(101, Exited(3)), Life(102, SIGKILL), Life(201, std::nullopt), Life(202, Exited(0))})
        events.insert(events.end(), life.begin(), life.end());
    // No instance and no program of its own: its parent's group, that of a
    // process the scrape grouped.
    events.push_back(Event(ProcessEventKind::kStarted, 103, 50));
    events.push_back(Ended(103, Exited(0)));
    events.push_back(Ended(50, SIGTERM));
    f.Feed(events);

    // The starts of alpha are 101, 102 and 103; pid 50 began before the counting and adds only its
    // exit. Exit codes do not matter for the label: 101 with code 3 and 103 with code 0 both count
    // as "none", which makes 2. For beta, 201 has no status and goes to "unknown", 202 to "none".
    const std::map<std::string, std::string> expected = {
        {"hvk_process_starts_total{" + kAlpha + "}", "3"},
        {"hvk_process_starts_total{" + kBeta + "}", "2"},
        {"hvk_process_exits_total{" + kAlpha + ",signal=\"SIGKILL\"}", "1"},
        {"hvk_process_exits_total{" + kAlpha + ",signal=\"SIGTERM\"}", "1"},
        {"hvk_process_exits_total{" + kAlpha + ",signal=\"none\"}", "2"},
        {"hvk_process_exits_total{" + kBeta + ",signal=\"none\"}", "1"},
        {"hvk_process_exits_total{" + kBeta + ",signal=\"unknown\"}", "1"},
        {"hvk_process_events_lost_total", "0"},
        {"hvk_process_events_source_info{source=\"connector\"}", "1"},
        {"hvk_scrape_errors_total{cause=\"group_limit\"}", "0"},
    };
    const std::string second = f.Scrape();
    EXPECT_EQ(EventSamples(second), expected) << second;

    // Counters never fall: a later scrape, after more events, has each
    // series at least as high, and the new ones exactly.
    f.running = {{301, "beta"}};
    // Starts another stream on the same tap and state, so the totals must carry over: the starts
    // of beta go from 2 to 3, and its SIGKILL series appears for the first time.
    f.Feed(Life(301, SIGKILL));
    const std::map<std::string, std::string> third = EventSamples(f.Scrape());
    for (const auto& [series, value] : expected) {
        // Stops the test here when a series has vanished; at() would throw instead.
        ASSERT_TRUE(third.count(series)) << series;
        EXPECT_GE(std::stoull(third.at(series)), std::stoull(value)) << series;
    }
    EXPECT_EQ(third.at("hvk_process_starts_total{" + kBeta + "}"), "3");
    EXPECT_EQ(third.at("hvk_process_exits_total{" + kBeta + ",signal=\"SIGKILL\"}"), "1");
}

TEST(ProcessEventMetricsTest, GroupsPastTheLimitAreScrapeErrors) {
    // Room for two groups, which alpha and beta take because their events come first. Gamma then
    // gets no series at all, and its refused events are counted as errors; its exec adds none, so
    // three events make two errors.
    Fixture f(2);
    f.running = {{101, "alpha"}, {201, "beta"}, {301, "gamma"}};
    std::vector<ProcessEvent> events;
    for (const auto& life : {Life(101, Exited(0)), Life(201, Exited(0)), Life(301, Exited(0))})
        events.insert(events.end(), life.begin(), life.end());
    f.Feed(events);
    const std::map<std::string, std::string> samples = EventSamples(f.Scrape());
    EXPECT_EQ(samples.at("hvk_process_starts_total{" + kAlpha + "}"), "1");
    EXPECT_EQ(samples.at("hvk_process_starts_total{" + kBeta + "}"), "1");
    EXPECT_EQ(samples.count("hvk_process_starts_total{name=\"gamma\",user=\"root\"}"), 0u);
    // Its start and its exit.
    EXPECT_EQ(samples.at("hvk_scrape_errors_total{cause=\"group_limit\"}"), "2");
}

TEST(ProcessEventMetricsTest, SignalLabels) {
    // The core dump flag in a status must not change the signal's name. Real-time signals are
    // named relative to SIGRTMIN, whose number is settled at run time.
    const struct Case {
        std::optional<int> status;
        const char* label;
    } cases[] = {{Exited(0), "none"},          {Exited(3), "none"},
                 {SIGKILL, "SIGKILL"},         {SIGSEGV | WCOREFLAG, "SIGSEGV"},
                 {SIGRTMIN + 2, "SIGRTMIN+2"}, {std::nullopt, "unknown"}};
    for (const Case& c : cases)
        EXPECT_EQ(ExitSignalLabel(c.status), c.label) << (c.status ? *c.status : -1);
}

TEST(ProcessEventMetricsTest, TheExportersNamesLeaveThemOut) {
    Fixture f(GroupCounters::kDefaultGroupLimit, EMetricsNames::kNamedProcess);
    f.running = {{101, "alpha"}};
    // The tap still takes the events although nothing counts them, so this also checks that
    // feeding it without a tally does no harm.
    f.Feed(Life(101, SIGKILL));
    EXPECT_EQ(f.state->Events(), nullptr);
    const std::string text = f.Scrape();
    EXPECT_EQ(text.find("hvk_process_"), std::string::npos) << text;
    // Shows that the scrape did produce metrics; an empty text would pass the check above too.
    EXPECT_NE(text.find("namedprocess_namegroup_num_procs"), std::string::npos);
}

}  // namespace
