#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace hvk::server {

// What a process has used so far; each only grows while the process lives.
struct ProcessCounters {
    std::uint64_t userMilliseconds = 0;
    std::uint64_t systemMilliseconds = 0;
    std::uint64_t readBytes = 0;
    std::uint64_t writeBytes = 0;
    std::uint64_t majorFaults = 0;
    std::uint64_t minorFaults = 0;
    std::uint64_t voluntarySwitches = 0;
    std::uint64_t involuntarySwitches = 0;

    // Field by field, the larger of the two.
    void Raise(const ProcessCounters& other);
    void Add(const ProcessCounters& other);
};

// What a process holds now; a group's are its live processes' summed.
struct ProcessGauges {
    std::uint64_t residentBytes = 0;
    std::uint64_t virtualBytes = 0;
    std::uint64_t swappedBytes = 0;
    std::uint64_t threads = 0;
    std::uint64_t openFileDescriptors = 0;

    void Add(const ProcessGauges& other);
};

// One process of one inventory.
struct ProcessSample {
    std::uint32_t pid = 0;
    std::uint32_t parentPid = 0;
    // CreationDate; with the pid, what tells a reused pid's new process apart.
    std::int64_t startMicroseconds = 0;
    // 0 where unknown: a process's counter keeps its highest value seen.
    ProcessCounters counters;
    ProcessGauges gauges;
    std::uint64_t fileDescriptorLimit = 0;  // the soft limit; 0 when unlimited or unknown
    char kernelState = '\0';                // stat field 3 ('R', 'S', 'I', ...); 0 unknown
    std::string waitChannel;                // the kernel function it sleeps in; empty for none
};

// One group after an inventory: its live processes' gauges, and counters
// that add its ended processes' last values to its live ones'.
struct GroupTotals {
    std::string group;  // as the classifier named it
    std::uint64_t processes = 0;
    ProcessCounters counters;
    ProcessGauges gauges;
    double worstFdRatio = 0;  // open over the soft limit, the highest of the group
    std::optional<std::int64_t> oldestStartMicroseconds;
    std::map<char, std::uint64_t> states;  // processes by kernel state letter
    std::map<std::string, std::uint64_t> waitChannels;  // processes by wait channel
};

struct GroupSnapshot {
    std::uint64_t generation = 0;
    std::vector<GroupTotals> groups;  // by group name, ascending
    // Processes left out because no group could be made, over all inventories.
    std::uint64_t groupLimitErrors = 0;
};

// The per-group state that makes counters never fall, across inventories.
//
// A process is identified by its pid and start time. It stays in the group
// it was first given (so an exec that renames it never moves its counters),
// or without one when it first matched none. When it is gone from an
// inventory, its last counters are added to its group's total. A group with
// no live process for kIdleInventories inventories is dropped; at groupLimit
// groups, making a new one first drops the group without a live process that
// has been idle longest (the first made among equals); when every group has
// one, the new group is not made and its processes count as group-limit
// errors in each inventory until one can be.
class GroupCounters {
public:
    static constexpr std::size_t kDefaultGroupLimit = 10000;
    static constexpr std::uint64_t kIdleInventories = 10;

    // With joinAncestors, a process first seen without a group takes its
    // nearest ancestor's in the same inventory that has one (the exporter's
    // -children).
    explicit GroupCounters(std::size_t groupLimit = kDefaultGroupLimit, bool joinAncestors = false);

    // The group of samples[index], nullopt for none.
    using Classifier = std::function<std::optional<std::string>(std::size_t index)>;

    // Applies one inventory and returns the groups after it. Each generation
    // counts once: a generation no newer than the last applied one changes
    // nothing and returns the last snapshot, so concurrent scrapes of one
    // shared inventory may each call it. classify is called, under the lock,
    // only for processes never seen before; it must not call back.
    std::shared_ptr<const GroupSnapshot> Update(std::uint64_t generation,
                                                const std::vector<ProcessSample>& samples,
                                                const Classifier& classify);

    // The group of each grouped process of the last inventory, by pid; and
    // how many inventories were applied, which tells when that changed.
    std::unordered_map<std::uint32_t, std::string> GroupsByPid();
    std::uint64_t Inventories();

private:
    struct Group {
        std::uint64_t made = 0;      // a sequence number
        std::uint64_t lastLive = 0;  // the last inventory with a live process
        ProcessCounters ended;       // what its ended processes used
    };
    using Groups = std::map<std::string, Group>;

    struct Key {
        std::uint32_t pid;
        std::int64_t start;
        bool operator==(const Key& other) const { return pid == other.pid && start == other.start; }
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const noexcept;
    };
    struct Tracked {
        Groups::iterator group;  // groups_.end() for none
        bool grouped = false;
        ProcessCounters last;
        std::uint64_t seen = 0;  // the last inventory it was in
    };

    void RetireEnded();
    std::vector<std::optional<std::string>> NamesOfNew(const std::vector<ProcessSample>& samples,
                                                       const std::vector<Tracked*>& known,
                                                       const Classifier& classify) const;
    std::optional<Groups::iterator> MakeGroup(const std::string& name,
                                              std::vector<Groups::iterator>& evictable);
    std::vector<Groups::iterator> Evictable();
    void DropIdle();
    std::shared_ptr<const GroupSnapshot> Snapshot(std::uint64_t generation,
                                                  const std::vector<ProcessSample>& samples,
                                                  const std::vector<Tracked*>& placed) const;

    const std::size_t groupLimit_;
    const bool joinAncestors_;

    std::mutex mutex_;
    std::optional<std::uint64_t> lastGeneration_;
    std::shared_ptr<const GroupSnapshot> last_;
    std::uint64_t inventories_ = 0;
    std::uint64_t groupsMade_ = 0;
    std::uint64_t groupLimitErrors_ = 0;
    Groups groups_;
    std::unordered_map<Key, Tracked, KeyHash> processes_;
};

}  // namespace hvk::server
