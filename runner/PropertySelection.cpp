/*
 * Turns the property names a user types into catalog properties and table columns, and picks the
 * matching values out of an instance. A list is split at commas, each item is matched against what
 * the plug-ins of the requested classes write and against the ps keywords, and the resulting
 * columns can be reduced to plain property names. An item that fits nothing ends in
 * std::invalid_argument, whose text suggests a near name or the classes to ask for. Lookups that
 * take user text ignore case, while comparisons between catalog names are exact.
 */
#include "runner/PropertySelection.h"

#include <algorithm>
#include <stdexcept>

#include "runner/ClassViews.h"
#include "server/http/AsciiText.h"

namespace hvk::runner {

std::vector<std::string> WrittenPropertyNames(const std::vector<std::string>& classes) {
    std::vector<std::string> names;
    for (const std::string& name : classes) {
        const ClassFact* fact = FindClass(name);
        if (!fact) continue;
        for (std::string_view written : fact->written) {
            // The linear search keeps first-seen order, which a set would lose.
            if (std::find(names.begin(), names.end(), written) == names.end())
                names.emplace_back(written);
        }
    }
    return names;
}

// The first class in catalog order that writes the name supplies the fact. The comparison is
// exact, so the name must have the catalog's spelling.
const PropertyFact* WrittenPropertyFact(std::string_view property) {
    for (const ClassFact& fact : kClasses) {
        for (std::string_view written : fact.written) {
            if (written == property) return FindProperty(fact, property);
        }
    }
    return nullptr;
}

std::optional<std::uint64_t> IntegerValue(const NZORHVK20::TCIMValue& value) {
    switch (value.GetType()) {
        case NZORHVK20::ECIMType::kUInt16:
            return value.GetUInt16();
        case NZORHVK20::ECIMType::kUInt32:
            return value.GetUInt32();
        case NZORHVK20::ECIMType::kUInt64:
            return value.GetUInt64();
        default:
            return std::nullopt;
    }
}

std::vector<std::string> SplitList(const std::string& list) {
    std::vector<std::string> items;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = list.find(',', start);
        std::string item =
            list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // Empty items are kept, so "a,,b" gives three items and "a," two; MatchPropertyName can
        // then report the empty one instead of it vanishing silently.
        items.emplace_back(server::Trim(item));
        if (comma == std::string::npos) return items;
        start = comma + 1;
    }
}

namespace {

using server::LowerAscii;

// Optimal string alignment distance: insertions, deletions, substitutions
// and swaps of neighbours, ASCII case ignored.
std::size_t EditDistance(const std::string& a, const std::string& b) {
    // d[i][j] is the distance between the first i characters of a and the first j of b; the edges
    // are pure deletions or insertions.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = LowerAscii(a[i - 1]) == LowerAscii(b[j - 1]) ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // Two swapped neighbours count as one edit: "Nmae" is 1 away from "Name", where
            // substitutions alone would make it 2.
            if (i > 1 && j > 1 && LowerAscii(a[i - 1]) == LowerAscii(b[j - 2]) &&
                LowerAscii(a[i - 2]) == LowerAscii(b[j - 1]))
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

std::string Join(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) {
        if (!text.empty()) text += ", ";
        text += name;
    }
    return text;
}

// The property under a short table header ("RSS" -> "WorkingSetSize"), or empty.
std::string PropertyUnderHeader(const std::string& header, const std::vector<std::string>& names) {
    for (const ClassView& view : kClassViews) {
        for (const TableColumn& column : view.columns) {
            // Only plain value columns qualify, and only if their property is among the valid
            // names, so a suggestion is one the caller would accept.
            if (column.form == ECellForm::kValue && CimNameEquals(column.header, header) &&
                std::find(names.begin(), names.end(), column.property) != names.end())
                return std::string(column.property);
        }
    }
    return {};
}

}  // namespace

std::string ClosestName(const std::string& word, const std::vector<std::string>& candidates) {
    // A word of 4 letters may be 1 edit off, one of 9 letters 3. Starting bestDistance at limit +
    // 1 lets the strict comparison admit exactly the limit, and among equals the earliest
    // candidate wins.
    const std::size_t limit = std::max<std::size_t>(1, word.size() / 3);
    std::string best;
    std::size_t bestDistance = limit + 1;
    for (const std::string& candidate : candidates) {
        const std::size_t distance = EditDistance(word, candidate);
        if (distance < bestDistance) bestDistance = distance, best = candidate;
    }
    return best;
}

std::string MatchPropertyName(const std::string& option, const std::string& item,
                              const std::vector<std::string>& names) {
    const auto known = std::find_if(names.begin(), names.end(), [&](const std::string& name) {
        return !item.empty() && CimNameEquals(name, item);
    });
    if (known != names.end()) return *known;
    std::string problem = option + ": ";
    if (item.empty()) {
        problem += "empty property name";
    } else {
        problem += "unknown property '" + item + "'";
        // The header is tried first because edit distance cannot find it: "RSS" and
        // "WorkingSetSize" differ by 11 characters in length alone, against a limit of 1.
        std::string closest = PropertyUnderHeader(item, names);
        if (closest.empty()) closest = ClosestName(item, names);
        if (!closest.empty()) problem += " (did you mean '" + closest + "'?)";
    }
    // Any item that did not match ends here; MatchColumn relies on this throw for its last case.
    throw std::invalid_argument(problem + "; valid names: " + Join(names));
}

namespace {

bool Writes(const ClassFact& fact, std::string_view property) {
    return std::find(fact.written.begin(), fact.written.end(), property) != fact.written.end();
}

// A column with a second property in plus normally needs both written; with only one of them a sum
// would lack a part.
bool WritesColumn(const ClassFact& fact, const TableColumn& column) {
    // A command line without arguments falls back to the name, which every class has.
    return Writes(fact, column.property) &&
           (column.plus.empty() || column.form == ECellForm::kCommandLine ||
            Writes(fact, column.plus));
}

// The catalog's spelling of a property some plug-in writes (any case), which
// lives as long as the program.
std::optional<std::string_view> WrittenSpelling(std::string_view property) {
    for (const ClassFact& fact : kClasses) {
        for (std::string_view written : fact.written)
            if (CimNameEquals(written, property)) return written;
    }
    return std::nullopt;
}

// Classes are the outer loop, so the first class given that has any of the keyword's columns
// decides, and within it the earliest column wins. The pointer refers into the keyword's own
// columns.
const TableColumn* KeywordColumn(const PsKeyword& keyword,
                                 const std::vector<std::string>& classes) {
    for (const std::string& name : classes) {
        const ClassFact* fact = FindClass(name);
        if (!fact) continue;
        for (const TableColumn& column : keyword.columns)
            if (WritesColumn(*fact, column)) return &column;
    }
    return nullptr;
}

// "C", or "C and D", the served classes that write property, with the -c
// words that ask for them; empty when none does.
std::string ClassesToAsk(std::string_view property) {
    std::string classes, ask;
    for (const ClassFact& fact : kClasses) {
        // Only classes served by a plug-in are named, so the advice does not point to a class from
        // another source. Two of them read "C, D; ask for it with -c X or -c Y", where X and Y are
        // their short names.
        if (fact.source != ClassSource::kPlugin || !Writes(fact, property)) continue;
        const std::string_view word = ShortClassName(fact.name);
        classes += std::string(classes.empty() ? "" : ", ") + std::string(fact.name);
        ask += std::string(ask.empty() ? "" : " or ") + "-c " + std::string(word);
    }
    return classes.empty() ? classes : classes + "; ask for it with " + ask;
}

}  // namespace

// Tries the exactly spelled keyword, then a property name in any case, then the keyword again
// however it was spelled. An exact keyword that none of the classes has therefore still gets its
// chance as a property name before the error.
TableColumn MatchColumn(const std::string& option, const std::string& item,
                        const std::vector<std::string>& classes) {
    const std::vector<std::string> names = WrittenPropertyNames(classes);
    const PsKeyword* keyword = FindPsKeyword(item);
    // "user" as ps spells it is ps's column; "User" the property under its name.
    if (keyword && keyword->keyword == item) {
        if (const TableColumn* column = KeywordColumn(*keyword, classes)) return *column;
    }
    for (const std::string& name : names) {
        if (CimNameEquals(name, item)) {
            // The column takes the catalog's spelling rather than name, because names is local and
            // a view of it would dangle after the return. The dereference relies on names holding
            // only names from the catalog's written lists.
            const std::string_view spelled = *WrittenSpelling(name);
            return TableColumn{spelled, spelled};
        }
    }
    if (keyword) {
        if (const TableColumn* column = KeywordColumn(*keyword, classes)) return *column;
        // The general meaning, which the last column has (pid: Handle).
        const TableColumn& general = keyword->columns[keyword->columns.size() - 1];
        const std::string property(general.property);
        throw std::invalid_argument(option + ": " + item + " is " + property + ", a property of " +
                                    ClassesToAsk(property));
    }
    // Only a class the catalog knows is known not to have it.
    const bool allKnown = std::all_of(classes.begin(), classes.end(), [](const std::string& name) {
        const ClassFact* fact = FindClass(name);
        return fact && fact->source == ClassSource::kPlugin;
    });
    const std::optional<std::string_view> spelled = WrittenSpelling(item);
    // If one requested class is unknown to the catalog or not served by a plug-in, this advice is
    // skipped and the item is reported as an unknown property below.
    if (allKnown && spelled) {
        const std::string property(*spelled);
        const std::string ask = ClassesToAsk(property);
        if (!ask.empty())
            throw std::invalid_argument(option + ": " + property + " is a property of " + ask);
    }
    // The loop above already compared item with these same names, so no match is possible here and
    // the return below is not reached.
    MatchPropertyName(option, item, names);  // throws: no such property
    return {};
}

std::vector<TableColumn> ParseColumnList(const std::string& list,
                                         const std::vector<std::string>& classes) {
    std::vector<TableColumn> selected;
    for (const std::string& item : SplitList(list)) {
        // The first bad item throws out of the whole call, so a partial list is never returned.
        // Errors name --properties as the option.
        const TableColumn column = MatchColumn("--properties", item, classes);
        const auto same = [&](const TableColumn& other) {
            // Both parts must agree for a repeat: one property under two different headers stays
            // as two columns.
            return other.header == column.header && other.property == column.property;
        };
        if (std::find_if(selected.begin(), selected.end(), same) == selected.end())
            selected.push_back(column);
    }
    return selected;
}

std::vector<std::string> ColumnProperties(const std::vector<TableColumn>& columns) {
    std::vector<std::string> properties;
    const auto add = [&](std::string_view property) {
        if (std::find(properties.begin(), properties.end(), property) == properties.end())
            properties.emplace_back(property);
    };
    for (const TableColumn& column : columns) {
        add(column.property);
        // Only a CPU time column adds its second property; a command line column contributes just
        // its main one. Repeats are dropped again here because columns with different headers may
        // share a property.
        if (column.form == ECellForm::kCpuTime) add(column.plus);
    }
    return properties;
}

std::vector<std::string> ParsePropertyList(const std::string& list,
                                           const std::vector<std::string>& classes) {
    return ColumnProperties(ParseColumnList(list, classes));
}

// The result points at the instance's own values instead of copying them, so the instance must
// outlive it and stay unchanged meanwhile.
std::vector<std::pair<std::string, const NZORHVK20::TCIMValue*>> SelectProperties(
    const NZORHVK20::ICIMInstance& instance, const std::vector<std::string>& names) {
    std::vector<std::pair<std::string, const NZORHVK20::TCIMValue*>> selected;
    if (names.empty()) {
        for (const auto& property : instance.GetProperties())
            selected.emplace_back(property.first, &property.second);
        return selected;
    }
    for (const std::string& name : names) {
        // A name the instance lacks is skipped, so the result can be shorter than names and must
        // not be paired with it by position.
        if (const NZORHVK20::TCIMValue* value = instance.FindProperty(name))
            selected.emplace_back(name, value);
    }
    return selected;
}

}  // namespace hvk::runner
