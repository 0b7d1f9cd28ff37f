/*
 * Sorts instances by a list of keys before handing them to the next writer. ParseSortKeys turns
 * the option text into keys, each with the kind of comparison its property needs. SortingWriter
 * keeps a copy of every instance in memory, and nothing reaches the next writer until Finish,
 * which sorts, writes and then finishes it. Before walks the keys in order, and the first one that
 * tells two instances apart decides.
 */
#include "runner/InstanceSorter.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <tuple>

#include "runner/ClassViews.h"
#include "runner/PropertySelection.h"

namespace hvk::runner {

using NZORHVK20::ECIMType;
using NZORHVK20::ICIMInstance;
using NZORHVK20::TCIMValue;

namespace {

ESortKind KindOf(const std::string& property) {
    // Asked before the catalog type, because these properties hold strings and would otherwise
    // sort as text, with "10" before "9".
    if (SortsAsNumber(property)) return ESortKind::kNumericText;
    const PropertyFact* fact = WrittenPropertyFact(property);
    if (!fact || fact->array) return ESortKind::kText;
    switch (fact->type) {
        case CimType::kUInt16:
        case CimType::kUInt32:
        case CimType::kUInt64:
            return ESortKind::kNumber;
        case CimType::kDateTime:
            return ESortKind::kDateTime;
        default:
            return ESortKind::kText;
    }
}

// Points by their instant; intervals, which a process class never holds for
// the same property, by their length after every point.
std::tuple<bool, std::int64_t, unsigned> InstantOf(const NZORHVK20::TCIMDateTime& when) {
    if (when.IsInterval()) {
        // An interval of 1 day, 2 hours, 3 minutes and 4 seconds gives 93784. The leading true
        // puts it after every point, whose tuple starts with false.
        const std::int64_t seconds =
            ((std::int64_t{when.Day()} * 24 + when.Hour()) * 60 + when.Minute()) * 60 +
            when.Second();
        return {true, seconds, when.Microseconds()};
    }
    return {false, when.ToEpochSeconds(), when.Microseconds()};
}

// Decimal text compares as its number; other text after every number, bytewise.
int CompareNumericText(const std::string& a, const std::string& b) {
    const auto digits = [](const std::string& text) {
        return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
    };
    const bool da = digits(a), db = digits(b);
    if (da != db) return da ? -1 : 1;
    if (!da) return a.compare(b);
    // Leading zeros are dropped, so the longer rest is the larger number and equal lengths compare
    // digit by digit, with no limit on size: "007" becomes "7" and comes before "12". For "0" the
    // search finds nothing and min leaves an empty rest, the smallest of all.
    const std::string_view x =
        std::string_view(a).substr(std::min(a.find_first_not_of('0'), a.size()));
    const std::string_view y =
        std::string_view(b).substr(std::min(b.find_first_not_of('0'), b.size()));
    if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
    return x.compare(y);
}

template <class T>
int Order(const T& a, const T& b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}

// <0, 0 or >0 for two values that both fit the key's kind.
int CompareValues(ESortKind kind, const TCIMValue& a, const TCIMValue& b) {
    switch (kind) {
        case ESortKind::kNumber:
            // The dereference relies on CompareKey having checked both values with Fits.
            return Order(*IntegerValue(a), *IntegerValue(b));
        case ESortKind::kDateTime:
            return Order(InstantOf(a.GetDateTime()), InstantOf(b.GetDateTime()));
        case ESortKind::kNumericText:
            return CompareNumericText(a.GetString(), b.GetString());
        case ESortKind::kText:
            break;
    }
    // A string and a string array have no common order, so the values are grouped by type first.
    if (a.GetType() != b.GetType()) return Order(a.GetType(), b.GetType());
    if (a.GetType() == ECIMType::kString)
        return Order(a.GetString(), b.GetString());  // std::string compares bytes as unsigned
    return Order(a.GetStringArray(), b.GetStringArray());
}

bool Fits(ESortKind kind, const TCIMValue& value) {
    switch (kind) {
        case ESortKind::kNumber:
            return IntegerValue(value).has_value();
        case ESortKind::kDateTime:
            return value.GetType() == ECIMType::kDateTime;
        case ESortKind::kNumericText:
            return value.GetType() == ECIMType::kString;
        case ESortKind::kText:
            break;
    }
    return value.GetType() == ECIMType::kString || value.GetType() == ECIMType::kStringArray;
}

// The sum of the key's two integers, or nothing when either is missing.
std::optional<std::uint64_t> SumOf(const SortKey& key, const ICIMInstance& instance) {
    // Both addends are required; a lone one would rank the instance by a partial time.
    const TCIMValue* first = instance.FindProperty(key.property);
    const TCIMValue* second = instance.FindProperty(key.plus);
    if (!first || !second || !IntegerValue(*first) || !IntegerValue(*second)) return std::nullopt;
    return *IntegerValue(*first) + *IntegerValue(*second);
}

// <0, 0 or >0, or nothing when either lacks the key (which then sorts last).
std::optional<int> CompareKey(const SortKey& key, const ICIMInstance& a, const ICIMInstance& b,
                              bool& hasA, bool& hasB) {
    // A key with a second property compares the sums and ignores key.kind. With times 5 + 20 and
    // 10 + 10 the sums are 25 and 20, so the second instance comes first when ascending.
    if (!key.plus.empty()) {
        const std::optional<std::uint64_t> x = SumOf(key, a), y = SumOf(key, b);
        hasA = x.has_value(), hasB = y.has_value();
        if (!hasA || !hasB) return std::nullopt;
        return Order(*x, *y);
    }
    const TCIMValue* x = a.FindProperty(key.property);
    const TCIMValue* y = b.FindProperty(key.property);
    // A value of the wrong type counts as missing, which keeps CompareValues from reading it as
    // something it is not.
    hasA = x && Fits(key.kind, *x), hasB = y && Fits(key.kind, *y);
    if (!hasA || !hasB) return std::nullopt;
    return CompareValues(key.kind, *x, *y);
}

bool Before(const std::vector<SortKey>& keys, const ICIMInstance& a, const ICIMInstance& b) {
    for (const SortKey& key : keys) {
        bool hasX = false, hasY = false;
        const std::optional<int> compared = CompareKey(key, a, b, hasX, hasY);
        if (hasX != hasY) return hasX;  // missing last, in either direction
        // Neither instance has the key, so the next one decides.
        if (!compared) continue;
        const int order = *compared;
        if (order != 0) return key.descending ? order > 0 : order < 0;
    }
    // Instances equal on all keys must give false both ways, as std::stable_sort requires a strict
    // ordering.
    return false;
}

}  // namespace

std::vector<SortKey> ParseSortKeys(const std::string& list,
                                   const std::vector<std::string>& classes) {
    std::vector<SortKey> keys;
    for (std::string item : SplitList(list)) {
        SortKey key;
        if (!item.empty() && item[0] == '-') {
            key.descending = true;
            // Blanks after the minus go too, so "- rss" leaves "rss"; a lone "-" leaves an empty
            // name for MatchColumn to deal with.
            item.erase(0, item.find_first_not_of(" \t", 1));
        }
        const TableColumn column = MatchColumn("--sort", item, classes);
        key.property = std::string(column.property);
        key.kind = KindOf(key.property);
        // Keeps the second addend, so that the sort follows the total the column shows and not its
        // first property alone.
        if (column.form == ECellForm::kCpuTime) key.plus = std::string(column.plus);
        // The longest elapsed is the earliest start.
        if (column.form == ECellForm::kElapsed) key.descending = !key.descending;
        keys.push_back(std::move(key));
    }
    return keys;
}

// Handle is among the numeric text properties, so process 9 comes before process 10.
std::vector<SortKey> DefaultTableOrder() { return {SortKey{"Handle", false, KindOf("Handle")}}; }

SortingWriter::SortingWriter(std::unique_ptr<InstanceWriter> next, std::vector<SortKey> keys)
    : next_(std::move(next)), keys_(std::move(keys)) {}

void SortingWriter::Write(const ICIMInstance& instance) {
    // Output waits until Finish, so the values are copied into an instance this writer owns.
    auto copy = std::make_unique<NZORHVK20::TMemoryCIMInstance>(instance.GetClassName(), nullptr);
    for (const auto& [name, value] : instance.GetProperties()) copy->SetProperty(name, value, {});
    kept_.push_back(std::move(copy));
}

void SortingWriter::Finish() {
    // Stable, so instances with equal keys keep the order in which they arrived.
    std::stable_sort(kept_.begin(), kept_.end(),
                     [this](const auto& a, const auto& b) { return Before(keys_, *a, *b); });
    for (const auto& instance : kept_) next_->Write(*instance);
    kept_.clear();
    next_->Finish();
}

}  // namespace hvk::runner
