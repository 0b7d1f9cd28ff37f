/*
 * Writes CIM-XML by appending to one string that the caller owns; no tree is built, so calls must
 * come in document order and what one call opens a later one must close. A result is
 * BeginCimResponse, then the Append functions, then EndCimResponse with the same returnValue,
 * while WriteCimError writes a whole error document by itself. Names and texts reach the output
 * through AppendXmlEscaped, mostly by way of AppendAttribute and AppendValue. The class and
 * instance writers take property order, origins and keys from the view that ViewOf gives for a
 * class, and a CimSelection is indexed by the positions in that view.
 */
#include "server/cim/CimXml.h"

#include <bitset>
#include <charconv>
#include <cstddef>
#include <iterator>
#include <stdexcept>

#include "host/CIMValue.h"
#include "host/TextSanitize.h"

namespace hvk::server::internal {

namespace {

// Takes the place of characters that XML 1.0 forbids even as character references, so that
// escaping them is no way out.
const char kReplacement[] = "\xEF\xBF\xBD";

// name is written as it stands and must be a valid XML name; only value is escaped.
void AppendAttribute(std::string& out, const char* name, std::string_view value) {
    out += ' ';
    out += name;
    out += "=\"";
    AppendXmlEscaped(out, value, true);
    out += '"';
}

// The VALUETYPE of a key. A datetime counts as a string because its value is written as text; the
// default takes the integer types, so a further one needs no case.
const char* ValueType(CimType type) {
    switch (type) {
        case CimType::kString:
        case CimType::kDateTime:
            return "string";
        case CimType::kBoolean:
            return "boolean";
        default:
            return "numeric";
    }
}

// Opens CIM, MESSAGE and SIMPLERSP, which kTail closes; the two must change together. The ID
// repeats the request's, so that the client can match the answer to it.
void AppendHead(std::string& out, const std::string& messageId) {
    out +=
        "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n"
        "<CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\">\n<MESSAGE";
    AppendAttribute(out, "ID", messageId);
    out += " PROTOCOLVERSION=\"1.0\">\n<SIMPLERSP>\n";
}

bool Agrees(const NZORHVK20::TCIMValue& value, const PropertyFact& fact) {
    using NZORHVK20::ECIMType;
    // Type and arrayness must match exactly, with no widening: a uint16 value does not agree with
    // a uint32 property. A value type without a case here agrees with nothing, so AppendInstance
    // would write its properties as NULL.
    switch (value.GetType()) {
        case ECIMType::kString:
            return fact.type == CimType::kString && !fact.array;
        case ECIMType::kUInt16:
            return fact.type == CimType::kUInt16 && !fact.array;
        case ECIMType::kUInt32:
            return fact.type == CimType::kUInt32 && !fact.array;
        case ECIMType::kUInt64:
            return fact.type == CimType::kUInt64 && !fact.array;
        case ECIMType::kDateTime:
            return fact.type == CimType::kDateTime && !fact.array;
        case ECIMType::kStringArray:
            return fact.type == CimType::kString && fact.array;
        case ECIMType::kBoolean:
            return fact.type == CimType::kBoolean && !fact.array;
        case ECIMType::kSInt16:
            return fact.type == CimType::kSInt16 && !fact.array;
        case ECIMType::kUInt16Array:
            return fact.type == CimType::kUInt16 && fact.array;
    }
    return false;
}

// Closes what AppendHead opened, innermost element first.
const char kTail[] = "</SIMPLERSP>\n</MESSAGE>\n</CIM>\n";

// PROPERTY or PROPERTY.ARRAY start tag with NAME, TYPE and, if asked, CLASSORIGIN.
const char* AppendPropertyStart(std::string& out, const CimPropertyView& property, bool classOrigin,
                                const ClassFact* owner) {
    // Returns the element name for the matching AppendEnd; it is a literal, so the pointer stays
    // valid. owner is the class being declared, or null for an instance, which carries no
    // PROPAGATED.
    const bool reference = property.fact->type == CimType::kReference;
    const char* element = reference              ? "PROPERTY.REFERENCE"
                          : property.fact->array ? "PROPERTY.ARRAY"
                                                 : "PROPERTY";
    out += '<';
    out += element;
    AppendAttribute(out, "NAME", property.fact->name);
    // A reference names the class it points to in place of a TYPE.
    if (reference) AppendAttribute(out, "REFERENCECLASS", property.fact->referenceClass);
    else AppendAttribute(out, "TYPE", CimTypeName(property.fact->type));
    if (classOrigin) AppendAttribute(out, "CLASSORIGIN", property.origin->name);
    // Origins are compared by address, so owner must be the catalog's own ClassFact object and not
    // a copy.
    if (owner && property.origin != owner) out += " PROPAGATED=\"true\"";
    out += '>';
    return element;
}

void AppendEnd(std::string& out, const char* element) {
    out += "</";
    out += element;
    out += ">\n";
}

// A qualifier as its declaration in the catalog gives its type and flavors,
// each flavor written only where it differs from the DSP0201 default;
// propagated: it comes from a superclass. values: the array's items, or the
// one value.
void AppendQualifier(std::string& out, std::string_view name, FactList<std::string_view> values,
                     bool propagated = false) {
    const QualifierDeclFact* declaration = FindQualifierDecl(name);
    // The names come from literals in this file, so a missing declaration is a mistake in the
    // program and not in the request; hence logic_error.
    if (!declaration) throw std::logic_error("no declaration of qualifier " + std::string(name));
    out += "<QUALIFIER";
    AppendAttribute(out, "NAME", declaration->name);
    AppendAttribute(out, "TYPE", CimTypeName(declaration->type));
    if (propagated) out += " PROPAGATED=\"true\"";
    if (!declaration->overridable) out += " OVERRIDABLE=\"false\"";
    if (!declaration->toSubclass) out += " TOSUBCLASS=\"false\"";
    if (declaration->translatable) out += " TRANSLATABLE=\"true\"";
    out += '>';
    if (declaration->array) {
        out += "<VALUE.ARRAY>";
        for (std::string_view value : values) AppendValue(out, value);
        out += "</VALUE.ARRAY>";
    } else {
        // values must hold at least one item here; the overload for a single text sees to that.
        AppendValue(out, values[0]);
    }
    out += "</QUALIFIER>\n";
}

void AppendQualifier(std::string& out, std::string_view name, std::string_view value,
                     bool propagated = false) {
    // The array only has to outlive the inner call, which reads it before returning.
    const std::string_view one[] = {value};
    AppendQualifier(out, name, one, propagated);
}

// The qualifiers of a property of fact, from the catalog; those of a property
// fact inherits are propagated, and the restricted ones (Override) stay in
// the class that gives them.
void AppendPropertyQualifiers(std::string& out, const CimPropertyView& property,
                              const ClassFact& fact) {
    const PropertyFact& p = *property.fact;
    // Decided by address, as in AppendPropertyStart: fact must be the class whose view the
    // property was taken from.
    const bool inherited = property.origin != &fact;
    if (p.key) AppendQualifier(out, "Key", "TRUE", inherited);
    if (p.aggregate) AppendQualifier(out, "Aggregate", "TRUE", inherited);
    if (p.weak) AppendQualifier(out, "Weak", "TRUE", inherited);
    // Zero stands for "not given", so a Min or Max of 0 is not written. The temporary string lives
    // until the call ends, long enough for the view taken of it.
    if (p.min) AppendQualifier(out, "Min", std::to_string(p.min), inherited);
    if (p.max) AppendQualifier(out, "Max", std::to_string(p.max), inherited);
    if (p.overrides && !inherited) AppendQualifier(out, "Override", p.name);
    AppendQualifier(out, "Description", p.description, inherited);
    if (!p.unit.empty()) AppendQualifier(out, "Units", p.unit, inherited);
    if (p.embeddedObject) AppendQualifier(out, "EmbeddedObject", "TRUE", inherited);
    if (!p.valueMap.empty()) {
        AppendQualifier(out, "ValueMap", p.valueMap.valueMap, inherited);
        // Values gives the texts for the ValueMap entries by position, so it is written only
        // together with a ValueMap.
        if (!p.valueMap.values.empty()) {
            AppendQualifier(out, "Values", p.valueMap.values, inherited);
        }
    }
}

// Abstract (restricted to its class) and the association and indication
// qualifiers, which pass to subclasses: propagated where the superclass has
// them too.
void AppendClassQualifiers(std::string& out, const ClassFact& fact) {
    if (fact.abstract) AppendQualifier(out, "Abstract", "TRUE");
    const ClassFact* super = FindClass(fact.superclass);
    // Without a superclass no bit is inherited, and each qualifier found below counts as the
    // class's own.
    const unsigned inherited = super ? super->qualifiers : 0;
    const std::pair<ClassQualifier, const char*> kinds[] = {{kAssociation, "Association"},
                                                            {kAggregation, "Aggregation"},
                                                            {kComposition, "Composition"},
                                                            {kIndication, "Indication"}};
    for (const auto& [bit, name] : kinds) {
        // If the class and its superclass both have kAssociation, Association is written as
        // propagated; if only the class has it, the attribute is left out.
        if (fact.qualifiers & bit) AppendQualifier(out, name, "TRUE", (inherited & bit) != 0);
    }
    AppendQualifier(out, "Description", fact.description);
}

void AppendNamespacePath(std::string& out, std::string_view nameSpace) {
    out += "<LOCALNAMESPACEPATH>";
    // The reverse of NamespacePath in CimRequest.cpp. For "root/cimv2" the first round finds the
    // slash at 4, writes "root" and sets start to 5; the second finds no slash, writes the rest,
    // "cimv2", and stops.
    std::size_t start = 0;
    // start may equal the size, where substr still gives an empty part: an empty path yields one
    // NAMESPACE with an empty NAME.
    while (start <= nameSpace.size()) {
        const std::size_t slash = nameSpace.find('/', start);
        const std::string_view part =
            nameSpace.substr(start, slash == std::string_view::npos ? slash : slash - start);
        out += "<NAMESPACE";
        AppendAttribute(out, "NAME", part);
        out += "></NAMESPACE>";
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    out += "</LOCALNAMESPACEPATH>";
}

// The full form of a path, with the host in front; the local path is nested inside it.
void AppendNamespaceWithHost(std::string& out, std::string_view host, std::string_view nameSpace) {
    out += "<NAMESPACEPATH><HOST>";
    AppendXmlEscaped(out, host, false);
    out += "</HOST>";
    AppendNamespacePath(out, nameSpace);
    out += "</NAMESPACEPATH>\n";
}

}  // namespace

// Makes text fit for element content or, with attribute set, for a value between double quotes. A
// first scan lets plain text be copied in one piece; the rest is repaired to valid UTF-8 and
// walked byte by byte. That works because the bytes of a multi-byte character are all 0x80 or
// above and cannot be mistaken for markup.
void AppendXmlEscaped(std::string& out, std::string_view text, bool attribute) {
    // Most texts (names, numbers, datetimes) are printable ASCII with nothing to escape.
    bool plain = true;
    for (const char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        // A byte above 0x7E only leads to the slower path, which still copies it where it is
        // valid. The single quote needs no escape, since attributes are written in double quotes.
        if (byte < 0x20 || byte > 0x7E || c == '&' || c == '<' || c == '>' || c == '"') {
            plain = false;
            break;
        }
    }
    if (plain) {
        out.append(text);
        return;
    }
    // A copy only where invalid sequences must be replaced.
    std::string replaced;
    // valid looks at either text or replaced, so replaced has to be declared outside the branch to
    // outlive the loop.
    std::string_view valid = text;
    if (!NZORHVK20::IsValidUtf8(text)) {
        replaced = NZORHVK20::ToValidUtf8(text);
        valid = replaced;
    }
    for (std::size_t i = 0; i < valid.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(valid[i]);
        switch (c) {
            case '&':
                out += "&amp;";
                continue;
            case '<':
                out += "&lt;";
                continue;
            case '>':
                out += "&gt;";
                continue;
            case '"':
                out += "&quot;";
                continue;
            case '\r':
                // Escaped in content too: an XML parser turns a literal carriage return into a
                // line feed, and the original would be lost.
                out += "&#13;";
                continue;
            case '\t':
                // In an attribute a parser turns a literal tab or line feed into a space, but
                // keeps one given as a character reference. In content both survive as they are.
                out += attribute ? "&#9;" : "\t";
                continue;
            case '\n':
                out += attribute ? "&#10;" : "\n";
                continue;
            default:
                break;
        }
        // Tab, line feed and carriage return were handled above, so what is left here are control
        // characters that XML 1.0 does not allow: "a\x01b" becomes a, the replacement, b.
        if (c < 0x20) {
            out += kReplacement;
        } else if (c == 0xEF && i + 2 < valid.size() && valid[i + 1] == '\xBF' &&
                   (valid[i + 2] == '\xBE' || valid[i + 2] == '\xBF')) {
            // U+FFFE and U+FFFF are valid UTF-8 but not XML characters.
            out += kReplacement;
            // Together with the loop's own step this passes all three bytes; otherwise the last
            // two would follow the replacement as stray bytes.
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
}

const std::vector<std::string>& CimKeyNames() {
    // Built on the first call and shared from then on. C++ makes the initialization of a local
    // static safe across threads, and the returned reference stays valid until the program ends.
    static const std::vector<std::string> kKeys = [] {
        std::vector<std::string> keys;
        // kProcessClassName must be a class of the catalog, since the result of the lookup is
        // dereferenced directly.
        const CimClassView& view = ViewOf(*FindClass(kProcessClassName));
        // Keys() gives positions in Properties(), not names.
        for (std::size_t key : view.Keys()) keys.emplace_back(view.Properties()[key].fact->name);
        return keys;
    }();
    return kKeys;
}

namespace {

void AppendNumber(std::string& out, std::uint64_t number) {
    // The largest 64-bit number has 20 digits, so to_chars cannot run out of room and its ptr
    // marks the end of the digits. It writes no terminating null.
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, number).ptr);
}

// The value's text as TCIMValue::ToString spells it, escaped, appended
// without a string of its own for a text, a number or a boolean.
void AppendValueText(std::string& out, const NZORHVK20::TCIMValue& value) {
    using NZORHVK20::ECIMType;
    switch (value.GetType()) {
        case ECIMType::kString:
            AppendXmlEscaped(out, value.GetString(), false);
            return;
        case ECIMType::kUInt16:
            AppendNumber(out, value.GetUInt16());
            return;
        case ECIMType::kUInt32:
            AppendNumber(out, value.GetUInt32());
            return;
        case ECIMType::kUInt64:
            AppendNumber(out, value.GetUInt64());
            return;
        case ECIMType::kBoolean:
            out += value.GetBoolean() ? "true" : "false";
            return;
        case ECIMType::kSInt16: {
            // Not left to AppendNumber, which takes an unsigned number and would turn -1 into
            // 18446744073709551615. The longest value, -32768, needs six characters.
            char digits[8];
            out.append(digits,
                       std::to_chars(digits, digits + sizeof digits, value.GetSInt16()).ptr);
            return;
        }
        default:
            // Datetimes come this way, at the cost of a temporary string.
            AppendXmlEscaped(out, value.ToString(), false);
            return;
    }
}

}  // namespace

// An empty text still gives a VALUE element, meaning the empty string. NULL is shown by writing no
// VALUE, so a caller with NULL must not call this.
void AppendValue(std::string& out, std::string_view text) {
    out += "<VALUE>";
    AppendXmlEscaped(out, text, false);
    out += "</VALUE>";
}

void AppendClassName(std::string& out, std::string_view name) {
    out += "<CLASSNAME";
    AppendAttribute(out, "NAME", name);
    out += "></CLASSNAME>\n";
}

void AppendInstanceName(std::string& out, const CimInstanceData& instance) {
    const CimClassView& view = ViewOf(*instance.fact);
    out += "<INSTANCENAME";
    AppendAttribute(out, "CLASSNAME", instance.fact->name);
    out += ">\n";
    // Bindings follow the key order of the class, whatever order the instance's properties are in,
    // so two instances of a class list their keys alike.
    for (std::size_t key : view.Keys()) {
        const PropertyFact& fact = *view.Properties()[key].fact;
        const NZORHVK20::TCIMValue* value = nullptr;
        for (const auto& property : instance.properties) {
            if (property.first == fact.name) value = &property.second;
        }
        // A key without a value, or with an array for one, is left out of the name; the other keys
        // are still written.
        if (!value || NZORHVK20::CIMTypeIsArray(value->GetType())) continue;
        out += "<KEYBINDING";
        AppendAttribute(out, "NAME", fact.name);
        out += "><KEYVALUE";
        AppendAttribute(out, "VALUETYPE", ValueType(fact.type));
        AppendAttribute(out, "TYPE", CimTypeName(fact.type));
        out += '>';
        AppendValueText(out, *value);
        out += "</KEYVALUE></KEYBINDING>\n";
    }
    out += "</INSTANCENAME>\n";
}

void AppendInstance(std::string& out, const CimInstanceData& instance,
                    const CimSelection& selection, bool classOrigin) {
    // Works in two passes: the first writes the values in the order the instance holds them, the
    // second adds the selected properties that got none. written links the two, so that no
    // property appears twice. selection must have an entry for each property of the class.
    const CimClassView& view = ViewOf(*instance.fact);
    const auto& properties = view.Properties();
    // Positions in the view index a bitset of fixed size. Exactly 128 properties still fit; a
    // larger class needs a larger bitset and a new limit here.
    if (properties.size() > 128) throw std::logic_error("a class with over 128 properties");
    std::bitset<128> written;
    out += "<INSTANCE";
    AppendAttribute(out, "CLASSNAME", instance.fact->name);
    out += ">\n";
    for (const auto& [name, value] : instance.properties) {
        const auto index = view.IndexOf(name);
        // Passes over names the class does not have, properties not selected and those already
        // written; of a name given twice, the first value that agrees is kept.
        if (!index || !selection[*index] || written[*index]) continue;
        // A value of another type than the class declares stays NULL.
        if (!Agrees(value, *properties[*index].fact)) continue;
        const bool array = properties[*index].fact->array;
        // Set only after the type test, so a property whose value did not agree stays open for the
        // second pass, which writes it as NULL.
        written[*index] = true;
        const char* element = AppendPropertyStart(out, properties[*index], classOrigin, nullptr);
        if (array) {
            out += "<VALUE.ARRAY>";
            // Agrees lets only two array types through, so the other branch can rely on a string
            // array.
            if (value.GetType() == NZORHVK20::ECIMType::kUInt16Array) {
                for (std::uint16_t item : value.GetUInt16Array()) {
                    out += "<VALUE>";
                    AppendNumber(out, item);
                    out += "</VALUE>";
                }
            } else {
                for (const std::string& item : value.GetStringArray()) AppendValue(out, item);
            }
            out += "</VALUE.ARRAY>";
        } else {
            out += "<VALUE>";
            AppendValueText(out, value);
            out += "</VALUE>";
        }
        AppendEnd(out, element);
    }
    for (std::size_t i = 0; i < properties.size(); ++i) {
        if (!selection[i] || written[i]) continue;
        // A start tag followed at once by its end tag, with no VALUE between them, is how CIM-XML
        // says NULL.
        AppendEnd(out, AppendPropertyStart(out, properties[i], classOrigin, nullptr));
    }
    out += "</INSTANCE>\n";
}

void AppendInstancePath(std::string& out, std::string_view host, std::string_view nameSpace,
                        const CimInstanceData& instance) {
    out += "<INSTANCEPATH>";
    // The namespace path has to come before the instance name inside INSTANCEPATH.
    AppendNamespaceWithHost(out, host, nameSpace);
    AppendInstanceName(out, instance);
    out += "</INSTANCEPATH>\n";
}

namespace {

// The result points into the caller's data and is not owned. Null means that the association has
// no end under this role.
const CimInstanceData* EndOf(const CimAssociationData& association, std::string_view role) {
    for (const auto& [name, end] : association.ends) {
        if (CimNameEquals(name, role)) return end;
    }
    return nullptr;
}

void AppendReference(std::string& out, std::string_view host, std::string_view nameSpace,
                     const CimInstanceData& end) {
    out += "<VALUE.REFERENCE>";
    AppendInstancePath(out, host, nameSpace, end);
    out += "</VALUE.REFERENCE>";
}

}  // namespace

void AppendAssociationName(std::string& out, std::string_view host, std::string_view nameSpace,
                           const CimAssociationData& association) {
    const CimClassView& view = ViewOf(*association.fact);
    out += "<INSTANCENAME";
    AppendAttribute(out, "CLASSNAME", association.fact->name);
    out += ">\n";
    // The keys of an association are its references, so a binding holds a VALUE.REFERENCE with the
    // full path of the end instead of a KEYVALUE. A key with no end is left out.
    for (std::size_t key : view.Keys()) {
        const PropertyFact& fact = *view.Properties()[key].fact;
        const CimInstanceData* end = EndOf(association, fact.name);
        if (!end) continue;
        out += "<KEYBINDING";
        AppendAttribute(out, "NAME", fact.name);
        out += '>';
        AppendReference(out, host, nameSpace, *end);
        out += "</KEYBINDING>\n";
    }
    out += "</INSTANCENAME>\n";
}

void AppendAssociationPath(std::string& out, std::string_view host, std::string_view nameSpace,
                           const CimAssociationData& association) {
    out += "<INSTANCEPATH>";
    AppendNamespaceWithHost(out, host, nameSpace);
    AppendAssociationName(out, host, nameSpace, association);
    out += "</INSTANCEPATH>\n";
}

void AppendAssociationInstance(std::string& out, std::string_view host, std::string_view nameSpace,
                               const CimAssociationData& association, const CimSelection& selection,
                               bool classOrigin) {
    const auto& properties = ViewOf(*association.fact).Properties();
    out += "<INSTANCE";
    AppendAttribute(out, "CLASSNAME", association.fact->name);
    out += ">\n";
    // One pass is enough here, as the ends are looked up by property name; the output follows the
    // order of the class.
    for (std::size_t i = 0; i < properties.size(); ++i) {
        if (!selection[i]) continue;
        const char* element = AppendPropertyStart(out, properties[i], classOrigin, nullptr);
        const CimInstanceData* end = properties[i].fact->type == CimType::kReference
                                         ? EndOf(association, properties[i].fact->name)
                                         : nullptr;
        // A reference without an end, and a property that is no reference, get an empty element
        // and so read as NULL.
        if (end) AppendReference(out, host, nameSpace, *end);
        AppendEnd(out, element);
    }
    out += "</INSTANCE>\n";
}

void AppendClassPath(std::string& out, std::string_view host, std::string_view nameSpace,
                     std::string_view className) {
    out += "<CLASSPATH>";
    AppendNamespaceWithHost(out, host, nameSpace);
    AppendClassName(out, className);
    out += "</CLASSPATH>\n";
}

// Unlike AppendQualifier, which gives a qualifier's value on one element, this describes the
// qualifier itself: whether it is an array, where it may stand and its default.
void AppendQualifierDeclaration(std::string& out, const QualifierDeclFact& declaration) {
    out += "<QUALIFIER.DECLARATION";
    AppendAttribute(out, "NAME", declaration.name);
    AppendAttribute(out, "TYPE", CimTypeName(declaration.type));
    if (declaration.array) out += " ISARRAY=\"true\"";
    if (!declaration.overridable) out += " OVERRIDABLE=\"false\"";
    if (!declaration.toSubclass) out += " TOSUBCLASS=\"false\"";
    if (declaration.translatable) out += " TRANSLATABLE=\"true\"";
    out += ">\n<SCOPE";
    const std::pair<QualifierScope, const char*> kScopes[] = {
        {kScopeClass, "CLASS"},          {kScopeAssociation, "ASSOCIATION"},
        {kScopeReference, "REFERENCE"},  {kScopeProperty, "PROPERTY"},
        {kScopeMethod, "METHOD"},        {kScopeParameter, "PARAMETER"},
        {kScopeIndication, "INDICATION"}};
    for (const auto& [bit, name] : kScopes) {
        // Each set bit becomes one attribute: kScopeClass with kScopeProperty gives CLASS="true"
        // PROPERTY="true".
        if (declaration.scopes & bit) {
            out += ' ';
            out += name;
            out += "=\"true\"";
        }
    }
    out += "></SCOPE>\n";
    // An empty default is taken as none, and no VALUE is written.
    if (!declaration.defaultValue.empty()) AppendValue(out, declaration.defaultValue);
    out += "</QUALIFIER.DECLARATION>\n";
}

void AppendClass(std::string& out, const ClassFact& fact, const CimClassOptions& options) {
    out += "<CLASS";
    AppendAttribute(out, "NAME", fact.name);
    // A class at the top of its tree has no SUPERCLASS attribute.
    if (!fact.superclass.empty()) AppendAttribute(out, "SUPERCLASS", fact.superclass);
    out += ">\n";
    // The class's own qualifiers must come before its properties.
    if (options.includeQualifiers) AppendClassQualifiers(out, fact);
    for (const CimPropertyView& property : ViewOf(fact).Properties()) {
        // Both filters must let a property through: with localOnly set, an inherited property is
        // dropped even when the list names it.
        if (options.localOnly && property.origin != &fact) continue;
        // Without a list all properties pass; an empty list lets none through. A listed name that
        // the class does not have has no effect.
        if (options.propertyList) {
            bool listed = false;
            for (const std::string& name : *options.propertyList) {
                listed = listed || CimNameEquals(name, property.fact->name);
            }
            if (!listed) continue;
        }
        // Passing the class as owner is what marks inherited properties as propagated.
        const char* element = AppendPropertyStart(out, property, options.includeClassOrigin, &fact);
        if (options.includeQualifiers) {
            out += '\n';
            AppendPropertyQualifiers(out, property, fact);
        }
        AppendEnd(out, element);
    }
    out += "</CLASS>\n";
}

// Returns an open document for the caller to append results to. returnValue is false for a method
// that returns nothing, and then IRETURNVALUE is not opened at all.
std::string BeginCimResponse(const std::string& messageId, const std::string& method,
                             bool returnValue) {
    std::string out;
    AppendHead(out, messageId);
    out += "<IMETHODRESPONSE";
    AppendAttribute(out, "NAME", method);
    out += returnValue ? ">\n<IRETURNVALUE>\n" : ">\n";
    return out;
}

void EndCimResponse(std::string& out, const std::vector<CimOutParameter>& parameters,
                    bool returnValue) {
    // Must match what BeginCimResponse was given, or the tags do not pair up. Output parameters
    // stand after the return value, so it is closed first.
    if (returnValue) out += "</IRETURNVALUE>\n";
    for (const CimOutParameter& parameter : parameters) {
        out += "<PARAMVALUE";
        AppendAttribute(out, "NAME", parameter.name);
        AppendAttribute(out, "PARAMTYPE", parameter.type);
        out += '>';
        // A parameter without a value keeps its name and type but holds no VALUE, which reads as
        // NULL.
        if (parameter.value) AppendValue(out, *parameter.value);
        out += "</PARAMVALUE>\n";
    }
    out += "</IMETHODRESPONSE>\n";
    out += kTail;
}

// Starts a string of its own, so a response already begun has to be dropped when a call fails
// midway and this is sent in its place.
std::string WriteCimError(const std::string& messageId, const std::string& method, bool intrinsic,
                          ECimStatus code, const std::string& description) {
    const char* element = intrinsic ? "IMETHODRESPONSE" : "METHODRESPONSE";
    std::string out;
    AppendHead(out, messageId);
    out += '<';
    out += element;
    AppendAttribute(out, "NAME", method);
    out += ">\n<ERROR";
    AppendAttribute(out, "CODE", std::to_string(CimStatusCode(code)));
    // The name goes before the reason for readers of the text: kNotFound gives CODE "6" and a
    // description that starts with "CIM_ERR_NOT_FOUND: ".
    AppendAttribute(out, "DESCRIPTION", std::string(CimStatusName(code)) + ": " + description);
    out += "></ERROR>\n</";
    out += element;
    out += ">\n";
    out += kTail;
    return out;
}


}  // namespace hvk::server::internal
