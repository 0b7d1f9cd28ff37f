#pragma once

#include <string_view>

#include "host/CIMInstance.h"
#include "server/cim/CimQuery.h"

namespace hvk::server::internal {

// What the server reports of the process table, each as its CIM class.
enum class IndicationKind { kCreation, kDeletion, kModification };

// "CIM_InstCreation", "CIM_InstDeletion", "CIM_InstModification".
const char* IndicationClassName(IndicationKind kind) noexcept;

// The filter query of a subscription: SELECT * FROM one of the three
// classes, its WHERE clause over SourceInstance and PreviousInstance, which
// are always ZORQM_UnixProcess instances here.
struct IndicationQuery {
    CimQuery query;
    IndicationKind kind = IndicationKind::kCreation;
};

// Throws CimQueryError (CIM_ERR_INVALID_QUERY) for a query that does not
// parse or does not fit those classes.
IndicationQuery ParseIndicationQuery(std::string_view text);

// Whether an indication of `kind` carrying these instances passes the filter;
// previous is null when there is no PreviousInstance.
bool IndicationMatches(const IndicationQuery& filter, IndicationKind kind,
                       const NZORHVK20::TCIMPropertyList& source,
                       const NZORHVK20::TCIMPropertyList* previous);

}  // namespace hvk::server::internal
