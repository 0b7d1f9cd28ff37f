#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "catalog/ClassCatalog.h"
#include "host/CIMInstance.h"
#include "runner/ClassViews.h"

namespace hvk::runner {

// The properties that the plug-ins of these classes write, in write order,
// each name once; a class the catalog does not know adds none.
std::vector<std::string> WrittenPropertyNames(const std::vector<std::string>& classes);

// The catalog's fact for a property that some plug-in writes, or null.
const PropertyFact* WrittenPropertyFact(std::string_view property);

// The number an unsigned integer value holds; nothing for any other type.
std::optional<std::uint64_t> IntegerValue(const NZORHVK20::TCIMValue& value);

// "a, b,c" -> {"a", "b", "c"}: split at commas, blanks and tabs around each
// item dropped; an empty list is one empty item.
std::vector<std::string> SplitList(const std::string& list);

// The closest of candidates to a mistyped word (case-insensitive edit
// distance at most a third of its length, at least 1), or empty.
std::string ClosestName(const std::string& word, const std::vector<std::string>& candidates);

// The name of names that item spells (case-insensitive). Throws
// std::invalid_argument "OPTION: unknown property 'X' (did you mean 'Y'?);
// valid names: ..." or "OPTION: empty property name; ...". A short table
// header ("rss") suggests the property under it.
std::string MatchPropertyName(const std::string& option, const std::string& item,
                              const std::vector<std::string>& names);

// One item of -o or -s: a property that the plug-ins of these classes write
// (any case; a column headed by its name), else a ps keyword (kPsKeywords)
// that one of them has. A property or keyword that only other classes have
// throws std::invalid_argument "OPTION: X is a property of C; ask for it
// with -c C"; anything else throws as MatchPropertyName.
TableColumn MatchColumn(const std::string& option, const std::string& item,
                        const std::vector<std::string>& classes);

// " name, pid" -> the columns of SplitList's items by MatchColumn, in the
// order given, a repeated one kept once.
std::vector<TableColumn> ParseColumnList(const std::string& list,
                                         const std::vector<std::string>& classes);

// What the columns show, for the formats that write properties: each
// property once, in column order (a sum of two is both of them).
std::vector<std::string> ColumnProperties(const std::vector<TableColumn>& columns);

// ColumnProperties(ParseColumnList(list, classes)).
std::vector<std::string> ParsePropertyList(const std::string& list,
                                           const std::vector<std::string>& classes);

// The instance's properties to write: all of them in write order when names
// is empty, else those of names that the instance has, in the order of names.
std::vector<std::pair<std::string, const NZORHVK20::TCIMValue*>> SelectProperties(
    const NZORHVK20::ICIMInstance& instance, const std::vector<std::string>& names);

}  // namespace hvk::runner
