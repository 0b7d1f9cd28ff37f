#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/ClassCatalog.h"
#include "host/CIMValue.h"

namespace hvk::server::internal {

// The query subset that ExecQuery and OpenQueryInstances take, the same for
// WQL and DMTF:CQL:
//
//   query      = SELECT ( "*" | name { "," name } ) FROM name [ WHERE condition ]
//   condition  = term { OR term }
//   term       = factor { AND factor }
//   factor     = NOT factor | "(" condition ")" | comparison
//   comparison = name ( "=" | "<>" | "!=" | "<" | "<=" | ">" | ">=" ) literal
//              | name [ NOT ] LIKE string
//              | name IS [ NOT ] NULL
//   literal    = string | integer | TRUE | FALSE
//
// Keywords and names are case-insensitive. Strings are quoted with ' or ",
// the quote doubled or escaped with a backslash (\\ for a backslash) inside;
// a string compared with a datetime property is a CIM datetime. Integers are
// decimal with an optional sign. In LIKE, % stands for any characters and _
// for one character.
//
// A filter query of an indication subscription (CimQueryKind::kIndications)
// tests the instances the indication carries instead of the FROM class:
//
//   comparison = ... | object "." name ( ... as above ) | object ISA name
//   object     = SourceInstance | PreviousInstance

// A query that cannot be parsed or does not fit its class: CIM_ERR_INVALID_QUERY.
// position is the 1-based character offset where the trouble starts.
class CimQueryError : public std::runtime_error {
public:
    CimQueryError(std::size_t position, const std::string& reason);
    std::size_t Position() const noexcept { return position_; }

private:
    std::size_t position_;
};

struct CimQueryLiteral {
    enum class Kind { kString, kInteger, kBoolean } kind = Kind::kString;
    std::string text;       // kString
    bool negative = false;  // kInteger: sign and magnitude
    std::uint64_t magnitude = 0;
    bool boolean = false;
};

struct CimQueryNode {
    enum class Kind { kOr, kAnd, kNot, kCompare, kLike, kIsNull, kIsa } kind = Kind::kCompare;
    std::vector<std::unique_ptr<CimQueryNode>> operands;  // kOr, kAnd, kNot
    std::string property;                                 // kCompare, kLike, kIsNull
    std::size_t position = 0;                             // of the property name
    std::string op;                                       // kCompare: "=", "<>", "<", ...
    CimQueryLiteral literal;                              // kCompare, kLike
    bool negated = false;                                 // NOT LIKE, IS NOT NULL
    // Indication queries: "SourceInstance" or "PreviousInstance" (property is
    // then that instance's; kIsa holds the class in literal.text).
    std::string object;
};

struct CimQuery {
    bool allProperties = false;
    std::vector<std::string> properties;  // as written
    std::vector<std::size_t> propertyPositions;
    std::string className;
    std::size_t classPosition = 0;
    std::unique_ptr<CimQueryNode> where;  // null: every instance
};

// Nesting deeper than this is refused, so no text can exhaust the stack.
inline constexpr std::size_t kMaxQueryDepth = 64;
// Comparisons (each comparison, LIKE or IS [NOT] NULL) in one query; the
// parser stops at the first one past it, so a long query costs no more.
inline constexpr std::size_t kMaxQueryTerms = 1000;

enum class CimQueryKind { kInstances, kIndications };

// Throws CimQueryError.
CimQuery ParseCimQuery(std::string_view text, CimQueryKind kind = CimQueryKind::kInstances);

// Checks every name against the class (the FROM class) and every literal
// against its property's type. Throws CimQueryError.
void CheckCimQuery(const CimQuery& query, const ClassFact& fact);

// The property of an instance by its catalog name, or null when NULL.
using CimPropertyLookup = std::function<const NZORHVK20::TCIMValue*(std::string_view name)>;

// Whether the instance satisfies the WHERE clause of a checked query; a
// comparison with NULL is unknown, which does not satisfy it.
bool CimQueryMatches(const CimQuery& query, const ClassFact& fact, const CimPropertyLookup& lookup);

// The texts one string property must equal for the WHERE clause to hold,
// where the clause says so: `name = 'text'`, an OR of only such terms, or an
// AND with one among its operands. nullopt where other values may pass.
std::optional<std::vector<std::string>> CimQueryEqualTexts(const CimQuery& query,
                                                           std::string_view name);

// An indication query's WHERE clause against the class of the instances it
// carries: every comparison must name SourceInstance or PreviousInstance.
// The FROM class is the caller's to check. Throws CimQueryError.
void CheckCimIndicationQuery(const CimQuery& query, const ClassFact& source);

// Whether an indication carrying instances of `source` satisfies the WHERE
// clause of a checked indication query; previous is null when the
// indication has no PreviousInstance.
bool CimIndicationMatches(const CimQuery& query, const ClassFact& source,
                          const CimPropertyLookup& current, const CimPropertyLookup* previous);

// The query in one canonical spelling; parsing it gives the same text again.
std::string CimQueryText(const CimQuery& query);

}  // namespace hvk::server::internal
