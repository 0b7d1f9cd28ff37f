/*
 * Gives each catalog class a flattened view of its properties, with lookup by name and its keys in
 * schema order, and holds the class and pid helpers for reading instances. ViewOf builds the views
 * once for the whole catalog and finds them by the position of the ClassFact.
 */
#include "server/cim/CimClassView.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <utility>

namespace hvk::server::internal {

namespace {

// Where a key was declared a key: how far up the chain (the root first) and
// its place in that class's list. Instance names list keys in this order, as
// the schema does (a CIM_Service's Name comes after its CreationClassName).
std::pair<std::size_t, std::size_t> KeyPlace(const ClassFact& fact, std::string_view name) {
    std::vector<const ClassFact*> chain;
    for (const ClassFact* at = &fact; at; at = FindClass(at->superclass)) chain.push_back(at);
    // The chain runs from the class up to its root, so counting down starts at the root and the
    // earliest key declaration wins. With three classes the root gives 1 and the class itself 3.
    for (std::size_t level = chain.size(); level-- > 0;) {
        const auto& own = chain[level]->properties;
        for (std::size_t i = 0; i < own.size(); ++i) {
            if (own[i].key && CimNameEquals(own[i].name, name)) return {chain.size() - level, i};
        }
    }
    // Beyond every real level, so a key not found sorts last.
    return {chain.size() + 1, 0};
}

}  // namespace

CimClassView::CimClassView(const ClassFact& fact) : fact_(&fact) {
    ForEachProperty(fact, [this](const PropertyFact& property, const ClassFact& origin) {
        // The size before push_back is the index this property is about to get.
        if (property.key) keys_.push_back(properties_.size());
        byName_.emplace(property.name, properties_.size());
        properties_.push_back(CimPropertyView{&property, &origin});
    });
    std::stable_sort(keys_.begin(), keys_.end(), [&](std::size_t a, std::size_t b) {
        return KeyPlace(fact, properties_[a].fact->name) <
               KeyPlace(fact, properties_[b].fact->name);
    });
}

std::optional<std::size_t> CimClassView::IndexOf(std::string_view exactName) const {
    const auto found = byName_.find(exactName);
    if (found == byName_.end()) return std::nullopt;
    return found->second;
}

std::optional<std::size_t> CimClassView::Find(std::string_view name) const {
    // The exact lookup serves the usual spelling; only other spellings pay for the scan.
    if (const auto exact = IndexOf(name)) return exact;
    for (std::size_t i = 0; i < properties_.size(); ++i) {
        if (CimNameEquals(properties_[i].fact->name, name)) return i;
    }
    return std::nullopt;
}

const CimClassView& ViewOf(const ClassFact& fact) {
    static const std::vector<CimClassView> views = [] {
        std::vector<CimClassView> all;
        for (const ClassFact& each : kClasses) all.emplace_back(each);
        return all;
    }();
    // The address is the index, so fact must be an element of kClasses, not a copy.
    return views[static_cast<std::size_t>(&fact - std::begin(kClasses))];
}

std::vector<const ClassFact*> InstanceClassesBelow(const ClassFact& base, unsigned nameSpace) {
    std::vector<const ClassFact*> classes;
    for (const ClassFact& fact : kClasses) {
        if (fact.source != ClassSource::kNone && (fact.namespaces & nameSpace) &&
            IsSubclassOf(fact, base)) {
            classes.push_back(&fact);
        }
    }
    return classes;
}

bool HandleIsPid(const ClassFact& fact) {
    const ClassFact* process = FindClass("CIM_Process");
    return (process && IsSubclassOf(fact, *process)) ||
           fact.name == kUnixProcessStatisticsClassName;
}

std::optional<pid_t> PidOfHandle(std::string_view text) {
    // The largest 32-bit pid, 2147483647, has 10 digits, so this limit also keeps value from
    // overflowing. Leading zeros are refused: 042 is not the text of pid 42.
    if (text.empty() || text.size() > 10 || text[0] == '0') return std::nullopt;
    long long value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value > std::numeric_limits<pid_t>::max()) return std::nullopt;
    return static_cast<pid_t>(value);
}

}  // namespace hvk::server::internal
