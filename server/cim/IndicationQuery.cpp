/*
 * Turns the text of an indication filter into a checked query tied to one kind of event, then
 * tests events against it. ParseIndicationQuery must come first, since it sets the kind that
 * IndicationMatches compares before evaluating the query. Both pass the same source class to the
 * query functions.
 */
#include "server/cim/IndicationQuery.h"

#include "catalog/ClassCatalog.h"

namespace hvk::server::internal {

namespace {

const ClassFact& SourceClass() {
    static const ClassFact* const fact = FindClass(kUnixProcessClassName);
    return *fact;
}

// The returned function holds a reference, so the list must outlive it. Names are compared
// exactly, the first of any duplicates wins, and a missing property gives null.
CimPropertyLookup LookupIn(const NZORHVK20::TCIMPropertyList& properties) {
    return [&properties](std::string_view name) -> const NZORHVK20::TCIMValue* {
        for (const auto& property : properties) {
            if (property.first == name) return &property.second;
        }
        return nullptr;
    };
}

}  // namespace

const char* IndicationClassName(IndicationKind kind) noexcept {
    switch (kind) {
        case IndicationKind::kCreation:
            return "CIM_InstCreation";
        case IndicationKind::kDeletion:
            return "CIM_InstDeletion";
        case IndicationKind::kModification:
            return "CIM_InstModification";
    }
    return "CIM_InstCreation";
}

IndicationQuery ParseIndicationQuery(std::string_view text) {
    IndicationQuery filter{ParseCimQuery(text, CimQueryKind::kIndications)};
    bool known = false;
    for (IndicationKind kind :
         {IndicationKind::kCreation, IndicationKind::kDeletion, IndicationKind::kModification}) {
        if (CimNameEquals(filter.query.className, IndicationClassName(kind))) {
            filter.kind = kind;
            known = true;
        }
    }
    if (!known) {
        // The error carries the position of the class name in the query text.
        throw CimQueryError(filter.query.classPosition,
                            "no indication class " + filter.query.className +
                                " (CIM_InstCreation, CIM_InstDeletion, CIM_InstModification)");
    }
    CheckCimIndicationQuery(filter.query, SourceClass());
    return filter;
}

bool IndicationMatches(const IndicationQuery& filter, IndicationKind kind,
                       const NZORHVK20::TCIMPropertyList& source,
                       const NZORHVK20::TCIMPropertyList* previous) {
    // An event of another kind is rejected before any property is looked up.
    if (filter.kind != kind) return false;
    const CimPropertyLookup current = LookupIn(source);
    // Without a previous instance the query gets a null lookup, not an empty one.
    if (!previous) return CimIndicationMatches(filter.query, SourceClass(), current, nullptr);
    const CimPropertyLookup before = LookupIn(*previous);
    return CimIndicationMatches(filter.query, SourceClass(), current, &before);
}

}  // namespace hvk::server::internal
