/*
 * Turns successive process inventories into per-group totals that carry over the usage of
 * processes that have ended. Update applies one inventory in a fixed order: refresh known
 * processes, fold vanished ones into their groups, name and place new ones, drop idle groups, then
 * build the snapshot. The count inventories_ is the clock: a process or group stamped with its
 * current value is live in this inventory. The public methods take mutex_, and the private helpers
 * rely on the caller holding it.
 */
#include "server/metrics/GroupCounters.h"

#include <algorithm>
#include <tuple>

namespace hvk::server {

// Taking the maximum keeps a counter from falling when a sample reads 0 for unknown: a last value
// of 500 raised by 0 stays 500.
void ProcessCounters::Raise(const ProcessCounters& other) {
    userMilliseconds = std::max(userMilliseconds, other.userMilliseconds);
    systemMilliseconds = std::max(systemMilliseconds, other.systemMilliseconds);
    readBytes = std::max(readBytes, other.readBytes);
    writeBytes = std::max(writeBytes, other.writeBytes);
    majorFaults = std::max(majorFaults, other.majorFaults);
    minorFaults = std::max(minorFaults, other.minorFaults);
    voluntarySwitches = std::max(voluntarySwitches, other.voluntarySwitches);
    involuntarySwitches = std::max(involuntarySwitches, other.involuntarySwitches);
}

void ProcessCounters::Add(const ProcessCounters& other) {
    userMilliseconds += other.userMilliseconds;
    systemMilliseconds += other.systemMilliseconds;
    readBytes += other.readBytes;
    writeBytes += other.writeBytes;
    majorFaults += other.majorFaults;
    minorFaults += other.minorFaults;
    voluntarySwitches += other.voluntarySwitches;
    involuntarySwitches += other.involuntarySwitches;
}

void ProcessGauges::Add(const ProcessGauges& other) {
    residentBytes += other.residentBytes;
    virtualBytes += other.virtualBytes;
    swappedBytes += other.swappedBytes;
    threads += other.threads;
    openFileDescriptors += other.openFileDescriptors;
}

// The start time is cast to unsigned so that the multiplication wraps instead of overflowing a
// signed type. A collision costs only lookup time, since Key's equality compares both fields.
std::size_t GroupCounters::KeyHash::operator()(const Key& key) const noexcept {
    return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(key.start) * 0x9E3779B97F4A7C15u ^
                                      key.pid);
}

GroupCounters::GroupCounters(std::size_t groupLimit, bool joinAncestors)
    : groupLimit_(groupLimit), joinAncestors_(joinAncestors) {}

std::shared_ptr<const GroupSnapshot> GroupCounters::Update(
    std::uint64_t generation, const std::vector<ProcessSample>& samples,
    const Classifier& classify) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Returning before inventories_ moves means repeated calls do not age idle groups. After
    // generation 7, a call with 7 or 6 gets the snapshot of 7.
    if (lastGeneration_ && generation <= *lastGeneration_) return last_;
    // Ages are counted in applied inventories, not generations: going from generation 3 to 9 ages
    // an idle group by one.
    ++inventories_;

    // Known processes first: their groups are live in this inventory.
    std::vector<Tracked*> placed(samples.size(), nullptr);
    std::vector<bool> duplicate(samples.size(), false);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const auto found = processes_.find({samples[i].pid, samples[i].startMicroseconds});
        if (found == processes_.end()) continue;
        Tracked& tracked = found->second;
        // Already stamped in this loop, so the sample repeats a pid and start time. Its placed
        // slot stays null, which keeps Snapshot from counting the process twice.
        if (tracked.seen == inventories_) {
            duplicate[i] = true;
            continue;
        }
        tracked.seen = inventories_;
        tracked.last.Raise(samples[i].counters);
        if (tracked.grouped) tracked.group->second.lastLive = inventories_;
        // Elements of an unordered_map keep their address when others are inserted or erased, so
        // this pointer survives RetireEnded and the insertions below.
        placed[i] = &tracked;
    }
    // Needs the stamps set above, and must precede any dropping of groups: afterwards each tracked
    // process is live, so no group iterator refers to a group that may be evicted.
    RetireEnded();

    std::vector<std::optional<std::string>> names = NamesOfNew(samples, placed, classify);
    // Joining the groups that exist first, so that none of them is dropped
    // to make room while a new process of this inventory belongs to it.
    std::optional<std::vector<Groups::iterator>> evictable;
    // With a limit of 2, "a" idle and "b" live, take new processes for "c" and then "a". The first
    // pass revives "a", so in the second "c" finds nothing to evict and counts as an error.
    for (const bool making : {false, true}) {
        for (std::size_t i = 0; i < samples.size(); ++i) {
            if (placed[i] != nullptr || duplicate[i]) continue;
            const ProcessSample& sample = samples[i];
            Groups::iterator group = groups_.end();
            if (names[i]) {
                group = groups_.find(*names[i]);
                if (group == groups_.end()) {
                    if (!making) continue;
                    // Computed once, after the first pass has stamped the joined groups. Groups
                    // made later carry the current stamp, so the list needs no refresh.
                    if (!evictable) evictable = Evictable();
                    const std::optional<Groups::iterator> made = MakeGroup(*names[i], *evictable);
                    if (!made) {
                        // The process stays untracked, so the next inventory that lists it
                        // classifies it and tries for a group again.
                        ++groupLimitErrors_;
                        continue;
                    }
                    group = *made;
                }
                group->second.lastLive = inventories_;
            } else if (making) {
                continue;
            }
            // Processes without a group are tracked too, which makes that outcome stick. If a new
            // process is listed twice, only the first insertion succeeds and the repeat stays
            // unplaced.
            const auto [entry, inserted] = processes_.try_emplace(
                Key{sample.pid, sample.startMicroseconds},
                Tracked{group, names[i].has_value(), sample.counters, inventories_});
            if (inserted) placed[i] = &entry->second;
        }
    }
    // Runs after placing, so a new process can still revive a group on the inventory that would
    // have dropped it.
    DropIdle();

    last_ = Snapshot(generation, samples, placed);
    lastGeneration_ = generation;
    return last_;
}

std::unordered_map<std::uint32_t, std::string> GroupCounters::GroupsByPid() {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::unordered_map<std::uint32_t, std::string> groups;
    groups.reserve(processes_.size());
    for (const auto& [key, tracked] : processes_) {
        if (tracked.grouped) groups.insert_or_assign(key.pid, tracked.group->first);
    }
    return groups;
}

std::uint64_t GroupCounters::Inventories() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return inventories_;
}

void GroupCounters::RetireEnded() {
    for (auto it = processes_.begin(); it != processes_.end();) {
        if (it->second.seen == inventories_) {
            ++it;
            continue;
        }
        // Moving the last values over as the entry is erased keeps the group's sum unchanged: 200
        // ended plus 300 live becomes 500 ended.
        if (it->second.grouped) it->second.group->second.ended.Add(it->second.last);
        it = processes_.erase(it);
    }
}

std::vector<std::optional<std::string>> GroupCounters::NamesOfNew(
    const std::vector<ProcessSample>& samples, const std::vector<Tracked*>& known,
    const Classifier& classify) const {
    std::vector<std::optional<std::string>> names(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (known[i] == nullptr) names[i] = classify(i);
    }
    if (!joinAncestors_) return names;

    std::unordered_map<std::uint32_t, std::size_t> byPid;
    for (std::size_t i = 0; i < samples.size(); ++i) byPid.emplace(samples[i].pid, i);
    // The walk below consults the classifier's own answers, not names inherited earlier in the
    // loop, so sample order does not matter.
    const std::vector<std::optional<std::string>> own = names;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (known[i] != nullptr || own[i]) continue;
        // Bounded by the inventory's size, should its parent links loop.
        std::uint32_t parent = samples[i].parentPid;
        for (std::size_t step = 0; step < samples.size() && parent != 0; ++step) {
            const auto found = byPid.find(parent);
            if (found == byPid.end()) break;
            const std::size_t j = found->second;
            // A known ancestor lends the group it was placed in. One without a group is passed
            // over: if 30's parent 20 has none and 20's parent 10 is in "web", 30 joins "web".
            if (known[j] != nullptr && known[j]->grouped) {
                names[i] = known[j]->group->first;
                break;
            }
            if (known[j] == nullptr && own[j]) {
                names[i] = own[j];
                break;
            }
            parent = samples[j].parentPid;
        }
    }
    return names;
}

std::vector<GroupCounters::Groups::iterator> GroupCounters::Evictable() {
    std::vector<Groups::iterator> idle;
    for (auto it = groups_.begin(); it != groups_.end(); ++it) {
        if (it->second.lastLive < inventories_) idle.push_back(it);
    }
    // The one to drop first at the back.
    std::sort(idle.begin(), idle.end(), [](Groups::iterator a, Groups::iterator b) {
        // Descending order lets MakeGroup pop from the back. Pairs of lastLive and made (5,1),
        // (7,3), (5,2) sort to (7,3), (5,2), (5,1), so (5,1) goes first.
        return std::tie(a->second.lastLive, a->second.made) >
               std::tie(b->second.lastLive, b->second.made);
    });
    return idle;
}

// The name must not exist yet, as emplace would leave an existing group untouched. An evicted
// group takes its ended totals with it, so the same name made again starts from zero.
std::optional<GroupCounters::Groups::iterator> GroupCounters::MakeGroup(
    const std::string& name, std::vector<Groups::iterator>& evictable) {
    if (groups_.size() >= groupLimit_) {
        if (evictable.empty()) return std::nullopt;
        groups_.erase(evictable.back());
        evictable.pop_back();
    }
    Group group;
    group.made = ++groupsMade_;
    group.lastLive = inventories_;
    return groups_.emplace(name, group).first;
}

void GroupCounters::DropIdle() {
    for (auto it = groups_.begin(); it != groups_.end();) {
        // lastLive never exceeds inventories_, so the unsigned difference cannot wrap. A group
        // last live in inventory 5 goes at 15.
        if (inventories_ - it->second.lastLive >= kIdleInventories) it = groups_.erase(it);
        else ++it;
    }
}

std::shared_ptr<const GroupSnapshot> GroupCounters::Snapshot(
    std::uint64_t generation, const std::vector<ProcessSample>& samples,
    const std::vector<Tracked*>& placed) const {
    auto snapshot = std::make_shared<GroupSnapshot>();
    snapshot->generation = generation;
    snapshot->groupLimitErrors = groupLimitErrors_;
    snapshot->groups.reserve(groups_.size());
    std::unordered_map<const Group*, std::size_t> slots;
    slots.reserve(groups_.size());
    for (const auto& [name, group] : groups_) {
        // Map nodes do not move, so a group's address identifies its slot. Idle groups get one as
        // well and report their ended counters with zero gauges.
        slots.emplace(&group, snapshot->groups.size());
        GroupTotals& totals = snapshot->groups.emplace_back();
        totals.group = name;
        totals.counters = group.ended;
    }
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (placed[i] == nullptr || !placed[i]->grouped) continue;
        const ProcessSample& sample = samples[i];
        GroupTotals& totals = snapshot->groups[slots.at(&placed[i]->group->second)];
        ++totals.processes;
        // Uses the raised values rather than the sample's, which may be lower; gauges come
        // straight from the sample.
        totals.counters.Add(placed[i]->last);
        totals.gauges.Add(sample.gauges);
        // Also avoids dividing by zero. Processes at 50 of 100 and 10 of 1000 descriptors give the
        // group 0.5.
        if (sample.fileDescriptorLimit > 0) {
            totals.worstFdRatio = std::max(totals.worstFdRatio,
                                           static_cast<double>(sample.gauges.openFileDescriptors) /
                                               static_cast<double>(sample.fileDescriptorLimit));
        }
        // 0: the start time is unknown.
        if (sample.startMicroseconds != 0 &&
            (!totals.oldestStartMicroseconds ||
             sample.startMicroseconds < *totals.oldestStartMicroseconds))
            totals.oldestStartMicroseconds = sample.startMicroseconds;
        if (sample.kernelState != '\0') ++totals.states[sample.kernelState];
        if (!sample.waitChannel.empty()) ++totals.waitChannels[sample.waitChannel];
    }
    // Update later replaces last_ rather than changing this object, so callers can read it without
    // the lock.
    return snapshot;
}

}  // namespace hvk::server
