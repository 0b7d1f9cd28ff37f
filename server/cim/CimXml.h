#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/ClassCatalog.h"
#include "host/CIMInstance.h"
#include "server/cim/CimClassView.h"
#include "server/cim/CimStatus.h"

namespace hvk::server::internal {

// CIM-XML text as the stock clients accept it: no self-closing VALUE,
// KEYVALUE, PROPERTY or IRETURNVALUE, a declaration with version and
// encoding only, and text that any XML 1.0 parser takes.

// Appends the text escaped for element content or (attribute = true) for a
// double-quoted attribute value. Invalid UTF-8 and the characters XML 1.0
// forbids (C0 controls but tab, line feed and carriage return; U+FFFE,
// U+FFFF) become U+FFFD. A carriage return is written as &#13; so that it
// survives end-of-line normalisation; `"` is &quot; in text too, because the
// client escapes a quote on output only when it arrived as the entity.
void AppendXmlEscaped(std::string& out, std::string_view text, bool attribute);

// One instance as its source made it, copied so that the XML is written
// after the plug-in call has returned.
struct CimInstanceData {
    const ClassFact* fact;
    NZORHVK20::TCIMPropertyList properties;  // write order
};

// The keys of the process class, in the order of its instance names.
const std::vector<std::string>& CimKeyNames();

// <INSTANCENAME CLASSNAME=...> with every key the instance has, in catalog
// order; each KEYVALUE carries VALUETYPE and TYPE.
void AppendInstanceName(std::string& out, const CimInstanceData& instance);

// <INSTANCE>: the selected properties the instance has, in write order, then
// the selected ones it lacks, in catalog order, as PROPERTY without VALUE.
// Properties the catalog does not list for the class are left out.
void AppendInstance(std::string& out, const CimInstanceData& instance,
                    const CimSelection& selection, bool classOrigin);

// <INSTANCEPATH><NAMESPACEPATH><HOST>..</HOST><LOCALNAMESPACEPATH>..
void AppendInstancePath(std::string& out, std::string_view host, std::string_view nameSpace,
                        const CimInstanceData& instance);

// An instance of an association class: the instances its references name,
// by role. Its other properties are NULL.
struct CimAssociationData {
    const ClassFact* fact;
    std::vector<std::pair<std::string_view, const CimInstanceData*>> ends;
};

// <INSTANCENAME> of an association: each reference key a KEYBINDING with a
// VALUE.REFERENCE holding the INSTANCEPATH of its end.
void AppendAssociationName(std::string& out, std::string_view host, std::string_view nameSpace,
                           const CimAssociationData& association);

// <INSTANCEPATH> of an association.
void AppendAssociationPath(std::string& out, std::string_view host, std::string_view nameSpace,
                           const CimAssociationData& association);

// <INSTANCE> of an association: the selected references as PROPERTY.REFERENCE
// with VALUE.REFERENCE, the other selected properties without VALUE.
void AppendAssociationInstance(std::string& out, std::string_view host, std::string_view nameSpace,
                               const CimAssociationData& association, const CimSelection& selection,
                               bool classOrigin);

// <CLASSPATH><NAMESPACEPATH>..</NAMESPACEPATH><CLASSNAME NAME=.../></CLASSPATH>
void AppendClassPath(std::string& out, std::string_view host, std::string_view nameSpace,
                     std::string_view className);

// <QUALIFIER.DECLARATION> with its SCOPE and default.
void AppendQualifierDeclaration(std::string& out, const QualifierDeclFact& declaration);

struct CimClassOptions {
    bool localOnly = true;
    bool includeQualifiers = true;
    bool includeClassOrigin = false;
    const std::vector<std::string>* propertyList = nullptr;  // null: every property
};

// <CLASS NAME=... SUPERCLASS=...> with its qualifiers and properties.
void AppendClass(std::string& out, const ClassFact& fact, const CimClassOptions& options);

// <CLASSNAME NAME=.../>
void AppendClassName(std::string& out, std::string_view name);

// <VALUE>text</VALUE>
void AppendValue(std::string& out, std::string_view text);

// The head of a response up to and including <IRETURNVALUE> (or, without a
// return value, the IMETHODRESPONSE start tag).
std::string BeginCimResponse(const std::string& messageId, const std::string& method,
                             bool returnValue = true);

// An output parameter: <PARAMVALUE NAME= PARAMTYPE=><VALUE>..</VALUE>; a NULL
// value has no VALUE.
struct CimOutParameter {
    const char* name;
    const char* type;
    std::optional<std::string> value;
};

// Closes what BeginCimResponse opened, with the output parameters after the
// return value.
void EndCimResponse(std::string& out, const std::vector<CimOutParameter>& parameters = {},
                    bool returnValue = true);

// A CIM error response; intrinsic chooses IMETHODRESPONSE or METHODRESPONSE.
std::string WriteCimError(const std::string& messageId, const std::string& method, bool intrinsic,
                          ECimStatus code, const std::string& description);


}  // namespace hvk::server::internal
