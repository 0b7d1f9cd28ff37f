#include "server/metrics/GroupCounters.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

using hvk::server::GroupCounters;
using hvk::server::GroupSnapshot;
using hvk::server::GroupTotals;
using hvk::server::ProcessCounters;
using hvk::server::ProcessSample;

namespace {

constexpr std::int64_t kStart = 1798237911000000;

auto Fields(const ProcessCounters& c) {
    return std::make_tuple(c.userMilliseconds, c.systemMilliseconds, c.readBytes, c.writeBytes,
                           c.majorFaults, c.minorFaults, c.voluntarySwitches,
                           c.involuntarySwitches);
}

// Counters that differ in every field, so a field mixed up shows.
ProcessCounters Used(std::uint64_t n) {
    return {n, 2 * n, 3 * n, 4 * n, 5 * n, 6 * n, 7 * n, 8 * n};
}

// A process of a fake inventory and the group its classifier gives it.
struct Proc {
    std::uint32_t pid;
    std::optional<std::string> group;
    std::uint64_t used = 0;  // see Used
    std::int64_t start = kStart;
    std::uint32_t parent = 1;
};

class Inventories {
public:
    explicit Inventories(std::size_t limit = GroupCounters::kDefaultGroupLimit,
                         bool joinAncestors = false)
        : counters_(limit, joinAncestors) {}

    std::shared_ptr<const GroupSnapshot> Next(const std::vector<Proc>& procs) {
        std::vector<ProcessSample> samples;
        for (const Proc& proc : procs) {
            ProcessSample sample;
            sample.pid = proc.pid;
            sample.parentPid = proc.parent;
            sample.startMicroseconds = proc.start;
            sample.counters = Used(proc.used);
            samples.push_back(sample);
        }
        return counters_.Update(++generation_, samples, [&](std::size_t index) {
            ++classified_;
            return procs[index].group;
        });
    }

    GroupCounters& Counters() { return counters_; }
    int Classified() const { return classified_; }

private:
    GroupCounters counters_;
    std::uint64_t generation_ = 0;
    int classified_ = 0;
};

// name: processes and the user time of each group, the other counters checked
// against Used of it.
std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> Groups(
    const GroupSnapshot& snapshot) {
    std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> groups;
    for (const GroupTotals& group : snapshot.groups) {
        EXPECT_EQ(Fields(group.counters), Fields(Used(group.counters.userMilliseconds)))
            << group.group;
        groups.emplace_back(group.group, group.processes, group.counters.userMilliseconds);
    }
    return groups;
}

using G = std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>>;

TEST(GroupCountersTest, EndedProcessesKeepTheirGroupsTotals) {
    Inventories inventories;
    EXPECT_EQ(Groups(*inventories.Next({{10, "web", 100}, {11, "web", 50}, {12, "db", 7}})),
              (G{{"db", 1, 7}, {"web", 2, 150}}));
    EXPECT_EQ(Groups(*inventories.Next({{10, "web", 150}, {12, "db", 9}})),
              (G{{"db", 1, 9}, {"web", 1, 200}}));
    EXPECT_EQ(Groups(*inventories.Next({{12, "db", 9}})), (G{{"db", 1, 9}, {"web", 0, 200}}));
    // A new process of the group adds to what the ended ones used.
    EXPECT_EQ(Groups(*inventories.Next({{12, "db", 9}, {13, "web", 1}})),
              (G{{"db", 1, 9}, {"web", 1, 201}}));
}

TEST(GroupCountersTest, AReusedPidIsANewProcess) {
    Inventories inventories;
    inventories.Next({{10, "web", 100}});
    // Same pid, another start: the first process ended with 100.
    EXPECT_EQ(Groups(*inventories.Next({{10, "web", 5, kStart + 1}})), (G{{"web", 1, 105}}));
    EXPECT_EQ(Groups(*inventories.Next({{10, "web", 7, kStart + 1}})), (G{{"web", 1, 107}}));
    // Listed twice in one inventory, it counts once.
    EXPECT_EQ(Groups(*inventories.Next({{10, "web", 8, kStart + 1}, {10, "web", 8, kStart + 1}})),
              (G{{"web", 1, 108}}));
}

TEST(GroupCountersTest, AProcessKeepsItsFirstGroupAndItsHighestCounters) {
    Inventories inventories;
    inventories.Next({{10, "bash", 40}, {11, std::nullopt, 3}});
    EXPECT_EQ(inventories.Classified(), 2);
    // After an exec its classifier would say "sleep", and a counter it could
    // not read comes as 0: neither moves nor lowers the group's counters.
    EXPECT_EQ(Groups(*inventories.Next({{10, "sleep", 0}, {11, "late", 3}})), (G{{"bash", 1, 40}}));
    EXPECT_EQ(inventories.Classified(), 2);
    EXPECT_EQ(Groups(*inventories.Next({{10, "sleep", 45}})), (G{{"bash", 1, 45}}));
}

TEST(GroupCountersTest, EachGenerationCountsOnce) {
    GroupCounters counters;
    ProcessSample sample;
    sample.pid = 10;
    sample.counters = Used(5);
    const auto web = [](std::size_t) { return std::optional<std::string>("web"); };
    const auto first = counters.Update(7, {sample}, web);
    // The same inventory again, and an older one that finished late.
    EXPECT_EQ(counters.Update(7, {}, web), first);
    EXPECT_EQ(counters.Update(6, {}, web), first);
    const auto next = counters.Update(8, {}, web);
    EXPECT_EQ(next->generation, 8u);
    ASSERT_EQ(next->groups.size(), 1u);
    EXPECT_EQ(next->groups[0].processes, 0u);
    EXPECT_EQ(next->groups[0].counters.userMilliseconds, 5u);
}

TEST(GroupCountersTest, AGroupIdleForTenInventoriesIsDropped) {
    Inventories inventories;
    inventories.Next({{10, "web", 1}, {11, "db", 1}});
    for (std::uint64_t idle = 1; idle < GroupCounters::kIdleInventories; ++idle)
        EXPECT_EQ(Groups(*inventories.Next({{11, "db", 1}})), (G{{"db", 1, 1}, {"web", 0, 1}}))
            << idle;
    EXPECT_EQ(Groups(*inventories.Next({{11, "db", 1}})), (G{{"db", 1, 1}}));
    // Made again, it starts from nothing.
    EXPECT_EQ(Groups(*inventories.Next({{11, "db", 1}, {12, "web", 2}})),
              (G{{"db", 1, 1}, {"web", 1, 2}}));
}

TEST(GroupCountersTest, PastTheCapIdleGroupsGoOldestFirstElseTheProcessIsAnError) {
    Inventories inventories(3);
    inventories.Next({{1, "a", 1}, {2, "b", 1}, {3, "c", 1}});
    inventories.Next({{1, "a", 1}, {3, "c", 1}});  // b idle from here
    inventories.Next({{3, "c", 1}});               // a idle from here
    auto snapshot = inventories.Next({{3, "c", 1}, {4, "d", 1}});
    EXPECT_EQ(Groups(*snapshot), (G{{"a", 0, 1}, {"c", 1, 1}, {"d", 1, 1}}));
    snapshot = inventories.Next({{3, "c", 1}, {4, "d", 1}, {5, "e", 1}});
    EXPECT_EQ(Groups(*snapshot), (G{{"c", 1, 1}, {"d", 1, 1}, {"e", 1, 1}}));
    EXPECT_EQ(snapshot->groupLimitErrors, 0u);

    // Every group has a process: the new one is left out, in each inventory.
    snapshot = inventories.Next({{3, "c", 1}, {4, "d", 1}, {5, "e", 1}, {6, "f", 1}, {7, "f", 1}});
    EXPECT_EQ(Groups(*snapshot), (G{{"c", 1, 1}, {"d", 1, 1}, {"e", 1, 1}}));
    EXPECT_EQ(snapshot->groupLimitErrors, 2u);
    snapshot = inventories.Next({{3, "c", 1}, {4, "d", 1}, {5, "e", 1}, {6, "f", 2}});
    EXPECT_EQ(snapshot->groupLimitErrors, 3u);

    // e ends: f takes its place.
    snapshot = inventories.Next({{3, "c", 1}, {4, "d", 1}, {6, "f", 2}});
    EXPECT_EQ(Groups(*snapshot), (G{{"c", 1, 1}, {"d", 1, 1}, {"f", 1, 2}}));
    // f idle, and a new process of it comes after one of a new group g: f is
    // not dropped for g.
    snapshot = inventories.Next({{3, "c", 1}, {4, "d", 1}, {9, "g", 1}, {10, "f", 1}});
    EXPECT_EQ(Groups(*snapshot), (G{{"c", 1, 1}, {"d", 1, 1}, {"f", 1, 3}}));
    EXPECT_EQ(snapshot->groupLimitErrors, 4u);
}

TEST(GroupCountersTest, GaugesOfTheLiveProcesses) {
    GroupCounters counters;
    std::vector<ProcessSample> samples(3);
    const char states[] = {'R', 'I', 'I'};
    for (std::uint32_t i = 0; i < 3; ++i) {
        samples[i].pid = 10 + i;
        samples[i].startMicroseconds = kStart - i;
        samples[i].gauges.residentBytes = 1000u << i;
        samples[i].gauges.virtualBytes = 3000u << i;
        samples[i].gauges.swappedBytes = 5u << i;
        samples[i].gauges.threads = 1 + i;
        samples[i].gauges.openFileDescriptors = 10u * (i + 1);
        samples[i].fileDescriptorLimit = i == 1 ? 40 : (i == 2 ? 0 : 1024);
        samples[i].kernelState = states[i];
    }
    const auto snapshot = counters.Update(1, samples, [](std::size_t index) {
        return std::optional<std::string>(index < 2 ? "g" : "h");
    });
    ASSERT_EQ(snapshot->groups.size(), 2u);
    const GroupTotals& g = snapshot->groups[0];
    EXPECT_EQ(g.group, "g");
    EXPECT_EQ(
        std::make_tuple(g.processes, g.gauges.residentBytes, g.gauges.virtualBytes,
                        g.gauges.swappedBytes, g.gauges.threads, g.gauges.openFileDescriptors),
        std::make_tuple(2u, 3000u, 9000u, 15u, 3u, 30u));
    EXPECT_DOUBLE_EQ(g.worstFdRatio, 0.5);
    EXPECT_EQ(g.oldestStartMicroseconds, kStart - 1);
    EXPECT_EQ(g.states, (std::map<char, std::uint64_t>{{'I', 1}, {'R', 1}}));
    // Unlimited descriptors make no ratio.
    EXPECT_EQ(snapshot->groups[1].worstFdRatio, 0.0);

    const auto idle = counters.Update(2, {}, [](std::size_t) { return std::nullopt; });
    const GroupTotals& empty = idle->groups[0];
    EXPECT_EQ(std::make_tuple(empty.processes, empty.gauges.residentBytes, empty.gauges.threads,
                              empty.oldestStartMicroseconds.has_value(), empty.states.size()),
              std::make_tuple(0u, 0u, 0u, false, 0u));
}

TEST(GroupCountersTest, JoiningAncestorsTakesTheNearestGroupedOne) {
    for (const bool join : {true, false}) {
        Inventories inventories(GroupCounters::kDefaultGroupLimit, join);
        // 1 (none) -> 100 svc -> 101 (none) -> 102 (none); 101 -> 103 own;
        // 200 (none) under 1; 300 under a parent not in the inventory.
        const auto snapshot = inventories.Next({{1, std::nullopt, 1, kStart, 0},
                                                {100, "svc", 10, kStart, 1},
                                                {101, std::nullopt, 1, kStart, 100},
                                                {102, std::nullopt, 1, kStart, 101},
                                                {103, "own", 5, kStart, 101},
                                                {200, std::nullopt, 1, kStart, 1},
                                                {300, std::nullopt, 1, kStart, 299}});
        EXPECT_EQ(Groups(*snapshot),
                  (join ? G{{"own", 1, 5}, {"svc", 3, 12}} : G{{"own", 1, 5}, {"svc", 1, 10}}))
            << join;
        // Seen later, a child joins its known parent's group.
        EXPECT_EQ(Groups(*inventories.Next(
                      {{100, "svc", 10, kStart, 1}, {104, std::nullopt, 2, kStart, 100}})),
                  (join ? G{{"own", 0, 5}, {"svc", 2, 14}} : G{{"own", 0, 5}, {"svc", 1, 10}}))
            << join;
    }
}

TEST(GroupCountersTest, ConcurrentUpdatesOfOneInventoryCountOnce) {
    GroupCounters counters;
    constexpr std::uint64_t kInventories = 200;
    // Inventory n has one process, pid n, that used 1 ms: it ends in the next.
    const auto inventory = [](std::uint64_t n) {
        ProcessSample sample;
        sample.pid = static_cast<std::uint32_t>(n);
        sample.counters.userMilliseconds = 1;
        return std::vector<ProcessSample>{sample};
    };
    std::atomic<std::uint64_t> next{1};
    std::vector<std::thread> scrapers;
    for (int t = 0; t < 4; ++t) {
        scrapers.emplace_back([&] {
            for (std::uint64_t n = next.load(); n <= kInventories; n = next.load()) {
                // Scrapers that share inventory n each apply it.
                counters.Update(n, inventory(n),
                                [](std::size_t) { return std::optional<std::string>("g"); });
                std::uint64_t expected = n;
                next.compare_exchange_strong(expected, n + 1);
            }
        });
    }
    for (std::thread& scraper : scrapers) scraper.join();
    const auto last = counters.Update(kInventories, {}, [](std::size_t) { return std::nullopt; });
    ASSERT_EQ(last->groups.size(), 1u);
    EXPECT_EQ(last->generation, kInventories);
    EXPECT_EQ(last->groups[0].counters.userMilliseconds, kInventories);
    EXPECT_EQ(last->groups[0].processes, 1u);
}

}  // namespace
