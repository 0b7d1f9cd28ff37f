/*
 * Turns the bytes of a request body into a CimRequest by walking a pugixml tree from the root
 * element down to the single method call. ParseCimRequest settles the envelope first, in a fixed
 * order: well-formed XML, one root, versions, message ID, then the call; the first failure throws
 * CimProtocolError and no request is returned. For an intrinsic call it then reads the namespace
 * and hands the parameters to ParseParameters, which does not throw for a malformed one but notes
 * it in the request. The node handles passed between the helpers point into a document local to
 * ParseCimRequest, so the request keeps copied strings only.
 */
#include "server/cim/CimRequest.h"

#include <cstring>
#include <pugixml.hpp>

#include "server/cim/CimXml.h"

namespace hvk::server::internal {

namespace {

// The 400 for XML that parses but has the wrong structure. As it never returns, callers go
// straight on after a failed test without an else branch.
[[noreturn]] void NotValid(const std::string& reason) {
    throw CimProtocolError(400, "request-not-valid", reason);
}

// The one child element with this name, or NotValid.
pugi::xml_node OnlyChild(pugi::xml_node parent, const char* name) {
    // A default node tests false, so it also serves as "none seen yet". The loop goes on after the
    // first match only to catch a second one; children with other names are ignored.
    pugi::xml_node found;
    for (pugi::xml_node child : parent.children(name)) {
        if (found) {
            NotValid(std::string(parent.name()) + " must hold exactly one " + name);
        }
        found = child;
    }
    if (!found) NotValid(std::string(parent.name()) + " must hold exactly one " + name);
    return found;
}

// "2", "2.0", "2.3.1": a version whose major part is the given one.
bool HasMajorVersion(const char* version, const char* major) {
    // The character after the major part must end the text or be a dot: for "2", "2.3" passes
    // while "20.1" fails on its '0'. A missing attribute reads as an empty string in pugixml and
    // fails the comparison, so version[length] is read only when the first length characters
    // exist.
    const std::size_t length = std::strlen(major);
    return std::strncmp(version, major, length) == 0 &&
           (version[length] == '\0' || version[length] == '.');
}

// Each attribute has its own CIMError value, so the order of the tests decides what a client with
// several wrong versions is told.
void CheckVersions(pugi::xml_node cim, pugi::xml_node message) {
    if (!HasMajorVersion(cim.attribute("CIMVERSION").value(), "2")) {
        throw CimProtocolError(400, "unsupported-cim-version", "CIMVERSION must be 2.x");
    }
    if (!HasMajorVersion(cim.attribute("DTDVERSION").value(), "2")) {
        throw CimProtocolError(400, "unsupported-dtd-version", "DTDVERSION must be 2.x");
    }
    if (!HasMajorVersion(message.attribute("PROTOCOLVERSION").value(), "1")) {
        throw CimProtocolError(400, "unsupported-protocol-version", "PROTOCOLVERSION must be 1.x");
    }
}

// Joins the NAMESPACE names with slashes: "root" and "cimv2" give "root/cimv2".
std::string NamespacePath(pugi::xml_node call) {
    const pugi::xml_node path = OnlyChild(call, "LOCALNAMESPACEPATH");
    std::string joined;
    for (pugi::xml_node part : path.children("NAMESPACE")) {
        const pugi::xml_attribute name = part.attribute("NAME");
        // An absent and an empty NAME are both refused; an empty part would leave a stray slash,
        // as in "root/".
        if (!name || !*name.value()) NotValid("NAMESPACE without NAME");
        if (!joined.empty()) joined += '/';
        joined += name.value();
    }
    // Empty names were refused in the loop, so an empty result means that there was no NAMESPACE
    // child at all.
    if (joined.empty()) NotValid("LOCALNAMESPACEPATH without NAMESPACE");
    return joined;
}

// Leaves out text, comments and processing instructions, so that they do not disturb the element
// counts the callers test.
std::vector<pugi::xml_node> Elements(pugi::xml_node parent) {
    std::vector<pugi::xml_node> elements;
    for (pugi::xml_node child : parent.children()) {
        if (child.type() == pugi::node_element) elements.push_back(child);
    }
    return elements;
}

// <CLASSNAME NAME="..."/>
std::optional<std::string> ParseClassName(pugi::xml_node param) {
    const auto elements = Elements(param);
    // No element and a wrong element both give nullopt here. A caller that must tell NULL from
    // malformed has to look at the elements itself first.
    if (elements.size() != 1 || std::strcmp(elements[0].name(), "CLASSNAME") != 0) return {};
    const pugi::xml_attribute name = elements[0].attribute("NAME");
    if (!name || !*name.value()) return {};
    return std::string(name.value());
}

// Empty: NULL, every property. <VALUE.ARRAY><VALUE>Name</VALUE>...</VALUE.ARRAY>.
bool ParsePropertyList(pugi::xml_node param, std::optional<std::vector<std::string>>& list) {
    // The return value says whether the parameter is well formed, and list says what it holds.
    // list is assigned only after every item has passed, so a failure leaves it as it was.
    const auto elements = Elements(param);
    if (elements.empty()) {
        list.reset();
        return true;
    }
    if (elements.size() != 1 || std::strcmp(elements[0].name(), "VALUE.ARRAY") != 0) {
        return false;
    }
    // A VALUE.ARRAY without items ends as a present but empty list, which is not the same as
    // nullopt: it names no property instead of standing for all of them.
    std::vector<std::string> names;
    for (pugi::xml_node value : Elements(elements[0])) {
        if (std::strcmp(value.name(), "VALUE") != 0) return false;
        names.emplace_back(value.text().get());
    }
    list = std::move(names);
    return true;
}

// <INSTANCENAME CLASSNAME="..."><KEYBINDING NAME="..."><KEYVALUE>text</KEYVALUE>...
std::optional<CimInstanceName> ParseInstanceName(pugi::xml_node param) {
    // All or nothing: one bad binding discards the whole name, so a caller never sees a path with
    // only some of its keys.
    const auto elements = Elements(param);
    if (elements.size() != 1 || std::strcmp(elements[0].name(), "INSTANCENAME") != 0) return {};
    const pugi::xml_node instanceName = elements[0];
    CimInstanceName parsed;
    parsed.className = instanceName.attribute("CLASSNAME").value();
    if (parsed.className.empty()) return {};
    for (pugi::xml_node binding : Elements(instanceName)) {
        if (std::strcmp(binding.name(), "KEYBINDING") != 0) return {};
        const std::string name = binding.attribute("NAME").value();
        const auto values = Elements(binding);
        // Only a KEYVALUE is taken; a binding that holds a VALUE.REFERENCE makes the name
        // malformed. The type attributes of KEYVALUE are not read, so fitting the text to the
        // key's type is left to the user of the name.
        if (name.empty() || values.size() != 1 || std::strcmp(values[0].name(), "KEYVALUE") != 0) {
            return {};
        }
        parsed.keys.emplace_back(name, values[0].text().get());
    }
    return parsed;
}

// <VALUE>text</VALUE>, or nothing for NULL. False when malformed.
bool ParseText(pugi::xml_node param, std::optional<std::string>& text) {
    // Keeps NULL and the empty string apart: no element gives nullopt, while an empty VALUE gives
    // "".
    const auto elements = Elements(param);
    if (elements.empty()) {
        text.reset();
        return true;
    }
    if (elements.size() != 1 || std::strcmp(elements[0].name(), "VALUE") != 0 ||
        !Elements(elements[0]).empty()) {
        return false;
    }
    text = elements[0].text().get();
    return true;
}

// ParseText sorts out NULL and structure, so only the word is left to judge. An empty VALUE is
// neither word and counts as malformed, not as NULL.
bool ParseBoolean(pugi::xml_node param, std::optional<bool>& flag) {
    std::optional<std::string> text;
    if (!ParseText(param, text)) return false;
    if (!text) {
        flag.reset();
        return true;
    }
    if (CimNameEquals(*text, "true")) {
        flag = true;
    } else if (CimNameEquals(*text, "false")) {
        flag = false;
    } else {
        return false;
    }
    return true;
}

bool ParseUInt32(pugi::xml_node param, std::optional<std::uint32_t>& number) {
    std::optional<std::string> text;
    if (!ParseText(param, text)) return false;
    if (!text) {
        number.reset();
        return true;
    }
    // Ten digits are at most 9999999999, which fits unsigned long long, so stoull cannot throw.
    // The digit test also keeps out signs and spaces, which stoull would accept: "-1" would wrap
    // to a huge number.
    if (text->empty() || text->size() > 10 ||
        text->find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const unsigned long long value = std::stoull(*text);
    // Ten digits can still exceed 32 bits: 4294967295 passes, 4294967296 is refused.
    if (value > 0xFFFFFFFFull) return false;
    number = static_cast<std::uint32_t>(value);
    return true;
}

// Parameters with a structure of their own go through the if chain, plain ones through the three
// tables; no name stands in both, so a parameter is parsed once.
void ParseParameters(pugi::xml_node call, CimRequest& request) {
    // Keeps the first malformed name only, spelled as the client sent it. Parsing goes on, so
    // later parameters still reach their fields.
    auto fail = [&request](const std::string& name) {
        if (request.parameterError.empty()) request.parameterError = "malformed " + name;
    };
    // The member pointer lets a row name the field to fill, so another boolean parameter needs a
    // row and a field but no new branch.
    struct Flag {
        const char* name;
        std::optional<bool> CimRequest::*field;
    };
    static const Flag kFlags[] = {
        {"LocalOnly", &CimRequest::localOnly},
        {"DeepInheritance", &CimRequest::deepInheritance},
        {"IncludeQualifiers", &CimRequest::includeQualifiers},
        {"IncludeClassOrigin", &CimRequest::includeClassOrigin},
        {"ContinueOnError", &CimRequest::continueOnError},
        {"ReturnQueryResultClass", &CimRequest::returnQueryResultClass},
    };
    struct Number {
        const char* name;
        std::optional<std::uint32_t> CimRequest::*field;
    };
    static const Number kNumbers[] = {
        {"MaxObjectCount", &CimRequest::maxObjectCount},
        {"OperationTimeout", &CimRequest::operationTimeout},
    };
    struct Text {
        const char* name;
        std::optional<std::string> CimRequest::*field;
    };
    // Query and FilterQuery share a field, as do their language parameters; if a request holds
    // both, the later one decides.
    static const Text kTexts[] = {
        {"EnumerationContext", &CimRequest::enumerationContext},
        {"QueryLanguage", &CimRequest::queryLanguage},
        {"FilterQueryLanguage", &CimRequest::queryLanguage},
        {"Query", &CimRequest::query},
        {"FilterQuery", &CimRequest::query},
        {"Role", &CimRequest::role},
        {"ResultRole", &CimRequest::resultRole},
        {"QualifierName", &CimRequest::qualifierName},
    };
    for (pugi::xml_node param : call.children("IPARAMVALUE")) {
        const std::string name = param.attribute("NAME").value();
        if (CimNameEquals(name, "ClassName")) {
            request.className = ParseClassName(param);
            if (!request.className) fail(name);
        } else if (CimNameEquals(name, "PropertyList")) {
            if (!ParsePropertyList(param, request.propertyList)) fail(name);
        } else if (CimNameEquals(name, "InstanceName")) {
            request.instanceName = ParseInstanceName(param);
            if (!request.instanceName) fail(name);
        } else if (CimNameEquals(name, "AssocClass") || CimNameEquals(name, "ResultClass")) {
            auto& field =
                CimNameEquals(name, "AssocClass") ? request.assocClass : request.resultClass;
            // NULL (no element) is no filter.
            if (!Elements(param).empty()) {
                // NULL had to be split off before this call, because ParseClassName answers
                // nullopt for it too and it would be reported as malformed.
                field = ParseClassName(param);
                if (!field) fail(name);
            }
        } else if (CimNameEquals(name, "ObjectName")) {
            // The child element decides which kind of object this is, so one ObjectName sets at
            // most one of the two fields. A NULL fits neither and is reported as malformed, as it
            // is for ClassName and InstanceName.
            request.objectClass = ParseClassName(param);
            if (!request.objectClass) request.objectInstance = ParseInstanceName(param);
            if (!request.objectClass && !request.objectInstance) fail(name);
        }
        for (const Flag& flag : kFlags) {
            if (CimNameEquals(name, flag.name) && !ParseBoolean(param, request.*flag.field)) {
                fail(name);
            }
        }
        for (const Number& number : kNumbers) {
            if (CimNameEquals(name, number.name) && !ParseUInt32(param, request.*number.field)) {
                fail(name);
            }
        }
        for (const Text& text : kTexts) {
            if (CimNameEquals(name, text.name) && !ParseText(param, request.*text.field)) {
                fail(name);
            }
        }
        // Depends on the name alone, so it is set even when the query itself is NULL or malformed.
        if (CimNameEquals(name, "FilterQuery")) request.filterQuery = true;
        // Other parameters are accepted and change nothing.
    }
}

}  // namespace

CimRequest ParseCimRequest(std::string_view body) {
    pugi::xml_document document;
    // load_buffer works on a copy, so body has to live only for this call. Naming UTF-8 turns off
    // pugixml's guess of the encoding from the first bytes.
    const pugi::xml_parse_result parsed = document.load_buffer(
        body.data(), body.size(), pugi::parse_default | pugi::parse_fragment, pugi::encoding_utf8);
    if (!parsed) {
        throw CimProtocolError(400, "request-not-well-formed",
                               std::string("XML error at offset ") + std::to_string(parsed.offset) +
                                   ": " + parsed.description());
    }

    // Parsed as a fragment, so that text beside the root element is kept
    // (pugixml drops it otherwise): XML allows one element and, around it,
    // only whitespace, comments and processing instructions.
    std::size_t elements = 0;
    for (pugi::xml_node node : document.children()) {
        // parse_default makes no node for text that is only whitespace, so a text node at this
        // level is real content.
        const bool text = node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata;
        if (node.type() == pugi::node_element) ++elements;
        if (text || elements > 1) {
            throw CimProtocolError(400, "request-not-well-formed",
                                   "content outside the root element");
        }
    }
    // As a fragment, a body that is empty or holds only comments parses without an error and has
    // to be caught here.
    if (elements == 0) {
        throw CimProtocolError(400, "request-not-well-formed", "no root element");
    }
    const pugi::xml_node cim = document.document_element();
    if (std::strcmp(cim.name(), "CIM") != 0) NotValid("the root element is not CIM");
    const pugi::xml_node message = OnlyChild(cim, "MESSAGE");
    CheckVersions(cim, message);

    CimRequest request;
    const pugi::xml_attribute id = message.attribute("ID");
    if (!id || !*id.value()) NotValid("MESSAGE without ID");
    request.messageId = id.value();

    // Tested before SIMPLEREQ is looked for; otherwise a multiple request would be answered with a
    // 400 for the missing element instead of the 501.
    if (message.child("MULTIREQ")) {
        throw CimProtocolError(501, "multiple-requests-unsupported",
                               "multiple requests are not supported");
    }
    const pugi::xml_node simple = OnlyChild(message, "SIMPLEREQ");
    const auto calls = Elements(simple);
    if (calls.size() != 1) NotValid("SIMPLEREQ must hold one method call");
    const pugi::xml_node call = calls[0];
    if (std::strcmp(call.name(), "IMETHODCALL") == 0) {
        request.intrinsic = true;
    } else if (std::strcmp(call.name(), "METHODCALL") == 0) {
        request.intrinsic = false;
    } else {
        NotValid("SIMPLEREQ holds neither IMETHODCALL nor METHODCALL");
    }
    request.method = call.attribute("NAME").value();
    if (request.method.empty()) NotValid("method call without NAME");

    // Of an extrinsic call only the method name is kept; its path and parameters are not read, and
    // the fields for them stay empty.
    if (request.intrinsic) {
        request.nameSpace = NamespacePath(call);
        ParseParameters(call, request);
    }
    return request;
}

}  // namespace hvk::server::internal
