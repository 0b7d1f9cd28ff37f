/*
 * Answers CIM-XML requests that create, delete, read and list indication filters, listener
 * destinations and the subscriptions that join them, and keeps all three in a state file. Handles
 * decides from method and class whether a request belongs here; Answer parses the body and passes
 * a Call to Create, Delete, Get or Enumerate. These work on three vectors under mutex_ and hand an
 * instance only to its owner. Create and Delete change a vector, call Save, undo the change if it
 * throws Failure, and call the observer once the lock is released. Load fills the vectors from the
 * file, and ActiveSubscriptions joins them for delivery.
 */
#include "server/cim/CimIndications.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <pugixml.hpp>
#include <sstream>
#include <utility>

#include "host/CIMSchemaHelper.h"
#include "host/HVKException.h"
#include "server/cim/CimXml.h"

namespace hvk::server::internal {

namespace {

// These names are compared with requests and written into replies. Some replies below spell them
// out in full, so a change here must be made there too.
constexpr char kFilterClass[] = "CIM_IndicationFilter";
constexpr char kDestinationClass[] = "CIM_ListenerDestinationCIMXML";
constexpr char kSubscriptionClass[] = "CIM_IndicationSubscription";
constexpr char kSourceNamespace[] = "root/cimv2";
// Load refuses a file whose format differs from this text, so changing it shuts out files already
// written.
constexpr char kStateFormat[] = "hvk-inventory indication subscriptions 1";
// CIM_ListenerDestination.PersistenceType 2 (Permanent), Protocol 2
// (CIM-XML); CIM_IndicationSubscription.SubscriptionState 2 (Enabled).
constexpr char kPermanent[] = "2";
constexpr char kCimXml[] = "2";
constexpr char kEnabled[] = "2";

// kNone means that the class is not served here. Once Handles has let a request in, the code
// treats what is neither filter nor destination as a subscription.
enum class Kind { kNone, kFilter, kDestination, kSubscription };

Kind KindOf(std::string_view className) {
    if (CimNameEquals(className, kFilterClass)) return Kind::kFilter;
    if (CimNameEquals(className, kDestinationClass) ||
        CimNameEquals(className, "CIM_ListenerDestination"))
        return Kind::kDestination;
    if (CimNameEquals(className, kSubscriptionClass)) return Kind::kSubscription;
    return Kind::kNone;
}

// Any other method makes Handles return false. Answer tests the first three by name and sends the
// rest to Enumerate, so a method added here needs a branch there.
const char* const kMethods[] = {"CreateInstance", "DeleteInstance", "GetInstance",
                                "EnumerateInstances", "EnumerateInstanceNames"};

// A value as a client writes it in an instance or an instance name.
struct Reference {
    std::string className;
    std::vector<std::pair<std::string, std::string>> keys;
};
// At most one member is set. None is set when the element carries no value, as in a PROPERTY
// without VALUE.
struct Value {
    std::optional<std::string> text;
    std::optional<std::vector<std::string>> array;
    std::optional<Reference> reference;
};
using Values = std::vector<std::pair<std::string, Value>>;

const Value* Find(const Values& values, std::string_view name) {
    for (const auto& [key, value] : values) {
        if (CimNameEquals(key, name)) return &value;
    }
    return nullptr;
}

// Gives nullopt in three cases: the name is absent, it came without a value, or it holds an array
// or a reference. Create thus treats a null property like one that was not sent.
std::optional<std::string> TextOf(const Values& values, std::string_view name) {
    const Value* value = Find(values, name);
    return value ? value->text : std::nullopt;
}

std::optional<std::string> KeyOf(const Reference& reference, std::string_view name) {
    for (const auto& [key, value] : reference.keys) {
        if (CimNameEquals(key, name)) return value;
    }
    return std::nullopt;
}

pugi::xml_node FirstElement(pugi::xml_node parent, const char* name) {
    for (pugi::xml_node child : parent.children()) {
        if (child.type() == pugi::node_element && std::strcmp(child.name(), name) == 0)
            return child;
    }
    return {};
}

// The INSTANCENAME a VALUE.REFERENCE holds, directly or in a path.
std::optional<Reference> ParseReference(pugi::xml_node reference) {
    // The search goes depth first through wrappers such as INSTANCEPATH, so a bare name and a full
    // path give the same result; host and namespace are ignored.
    const pugi::xml_node name = reference.find_node(
        [](pugi::xml_node node) { return std::strcmp(node.name(), "INSTANCENAME") == 0; });
    if (!name) return std::nullopt;
    Reference parsed{name.attribute("CLASSNAME").value(), {}};
    for (pugi::xml_node binding : name.children("KEYBINDING")) {
        parsed.keys.emplace_back(binding.attribute("NAME").value(),
                                 binding.child("KEYVALUE").text().get());
    }
    return parsed;
}

// Reads keys into the same form that ParseInstance gives, so Find, TextOf and ReferencedName serve
// both. A subscription's Filter and Handler keys come as references, a filter's or destination's
// Name as text.
Values ParseInstanceName(pugi::xml_node name) {
    Values values;
    for (pugi::xml_node binding : name.children("KEYBINDING")) {
        Value value;
        if (const pugi::xml_node text = FirstElement(binding, "KEYVALUE")) {
            value.text = text.text().get();
        } else if (const pugi::xml_node reference = FirstElement(binding, "VALUE.REFERENCE")) {
            value.reference = ParseReference(reference);
        }
        values.emplace_back(binding.attribute("NAME").value(), std::move(value));
    }
    return values;
}

Values ParseInstance(pugi::xml_node instance) {
    Values values;
    for (pugi::xml_node property : instance.children()) {
        if (property.type() != pugi::node_element) continue;
        Value value;
        const std::string_view element = property.name();
        if (element == "PROPERTY") {
            if (const pugi::xml_node text = FirstElement(property, "VALUE"))
                value.text = text.text().get();
        } else if (element == "PROPERTY.ARRAY") {
            if (const pugi::xml_node array = FirstElement(property, "VALUE.ARRAY")) {
                // Set before any item is read, so that an empty array differs from an absent one.
                value.array.emplace();
                for (pugi::xml_node item : array.children("VALUE"))
                    value.array->emplace_back(item.text().get());
            }
        } else if (element == "PROPERTY.REFERENCE") {
            if (const pugi::xml_node reference = FirstElement(property, "VALUE.REFERENCE"))
                value.reference = ParseReference(reference);
        } else {
            continue;
        }
        values.emplace_back(property.attribute("NAME").value(), std::move(value));
    }
    return values;
}

pugi::xml_node Parameter(pugi::xml_node call, const char* name) {
    for (pugi::xml_node param : call.children("IPARAMVALUE")) {
        if (CimNameEquals(param.attribute("NAME").value(), name)) return param;
    }
    return {};
}

// In pugixml a missing level yields a null node, and a child of a null node is null again, so a
// message of another shape ends as an empty call.
pugi::xml_node MethodCall(const pugi::xml_document& document) {
    return document.child("CIM").child("MESSAGE").child("SIMPLEREQ").child("IMETHODCALL");
}

// The class a call is about, or empty.
std::string ClassOfCall(const CimRequest& request, pugi::xml_node call) {
    // An enumeration has its class in the request, a get or delete in InstanceName, a create in
    // NewInstance. An empty result becomes Kind::kNone.
    if (request.className) return *request.className;
    if (const pugi::xml_node name = Parameter(call, "InstanceName").child("INSTANCENAME"))
        return name.attribute("CLASSNAME").value();
    if (const pugi::xml_node instance = Parameter(call, "NewInstance").child("INSTANCE"))
        return instance.attribute("CLASSNAME").value();
    return {};
}

// Returns the creation class name first and the system name second; callers depend on that order.
std::pair<std::string, std::string> SystemKeys() {
    std::string name = "localhost";
    try {
        name = NZORHVK20::TCIMSchemaHelper::GetSystemName({});
    } catch (const NZORHVK20::THVKException&) {
        // No host name: the loopback name still scopes the instances.
    }
    return {NZORHVK20::TCIMSchemaHelper::GetSystemCreationClassName({}), name};
}

// ---- XML ------------------------------------------------------------------

void AppendKey(std::string& out, std::string_view name, std::string_view value) {
    // name goes out unescaped, so it must be a literal that needs no escaping. value may come from
    // a client and is escaped.
    out += "<KEYBINDING NAME=\"";
    out += name;
    out += "\"><KEYVALUE VALUETYPE=\"string\" TYPE=\"string\">";
    AppendXmlEscaped(out, value, false);
    out += "</KEYVALUE></KEYBINDING>";
}

// Named is any type with name, systemCreationClassName and systemName: a Filter, a Destination or
// the local struct in AppendReference. className also serves as the CreationClassName key.
template <typename Named>
void AppendNamedName(std::string& out, const char* className, const Named& named) {
    out += "<INSTANCENAME CLASSNAME=\"";
    out += className;
    out += "\">";
    AppendKey(out, "CreationClassName", className);
    AppendKey(out, "Name", named.name);
    AppendKey(out, "SystemCreationClassName", named.systemCreationClassName);
    AppendKey(out, "SystemName", named.systemName);
    out += "</INSTANCENAME>";
}

void AppendReference(std::string& out, const char* className,
                     const std::pair<std::string, std::string>& system, const std::string& name) {
    // A subscription stores only the names of its two ends, so this struct puts a name and the
    // system keys into the shape AppendNamedName accepts.
    struct {
        std::string name, systemCreationClassName, systemName;
    } named{name, system.first, system.second};
    out += "<VALUE.REFERENCE><INSTANCEPATH><NAMESPACEPATH><HOST>";
    AppendXmlEscaped(out, system.second, false);
    out +=
        "</HOST><LOCALNAMESPACEPATH>"
        "<NAMESPACE NAME=\"root\"></NAMESPACE><NAMESPACE NAME=\"interop\"></NAMESPACE>"
        "</LOCALNAMESPACEPATH></NAMESPACEPATH>";
    AppendNamedName(out, className, named);
    out += "</INSTANCEPATH></VALUE.REFERENCE>";
}

void AppendProperty(std::string& out, std::string_view name, std::string_view value,
                    const char* type = "string") {
    out += "<PROPERTY NAME=\"";
    out += name;
    out += "\" TYPE=\"";
    out += type;
    out += "\"><VALUE>";
    AppendXmlEscaped(out, value, false);
    out += "</VALUE></PROPERTY>";
}

template <typename Named>
void AppendNamedKeys(std::string& out, const char* className, const Named& named) {
    AppendProperty(out, "CreationClassName", className);
    AppendProperty(out, "Name", named.name);
    AppendProperty(out, "SystemCreationClassName", named.systemCreationClassName);
    AppendProperty(out, "SystemName", named.systemName);
}

}  // namespace

// What Answer hands to the method it picks. request and owner are references and call points into
// Answer's document, so a Call must not outlive Answer.
struct CimIndications::Call {
    const CimRequest& request;
    pugi::xml_node call;
    Kind kind;
    const std::string& owner;
};

CimIndications::CimIndications(bool authenticated, DestinationRule rule, std::string stateFile)
    : authenticated_(authenticated), rule_(std::move(rule)), stateFile_(std::move(stateFile)) {}

// Decides, without changing anything, whether Answer may be called. When the request already names
// its class the body is not parsed; otherwise the class is taken from the body, and a body that
// does not parse is declined.
bool CimIndications::Handles(const CimRequest& request, std::string_view body) {
    bool known = false;
    for (const char* method : kMethods) known = known || CimNameEquals(request.method, method);
    if (!known) return false;
    if (request.className) return KindOf(*request.className) != Kind::kNone;
    pugi::xml_document document;
    if (!document.load_buffer(body.data(), body.size())) return false;
    return KindOf(ClassOfCall(request, MethodCall(document))) != Kind::kNone;
}

// Call it only after Handles returned true for the same request, since an unknown method would
// fall through to Enumerate. The document stays on this stack frame for the whole call because the
// pugixml nodes in Call point into it.
std::string CimIndications::Answer(const CimRequest& request, std::string_view body,
                                   const std::string& owner) {
    pugi::xml_document document;
    document.load_buffer(body.data(), body.size());
    const pugi::xml_node call = MethodCall(document);
    const Call parsed{request, call, KindOf(ClassOfCall(request, call)), owner};
    if (CimNameEquals(request.method, "CreateInstance")) return Create(parsed);
    if (CimNameEquals(request.method, "DeleteInstance")) return Delete(parsed);
    if (CimNameEquals(request.method, "GetInstance")) return Get(parsed);
    return Enumerate(parsed, CimNameEquals(request.method, "EnumerateInstanceNames"));
}

namespace {

const char* ClassNameOf(Kind kind) {
    return kind == Kind::kFilter        ? kFilterClass
           : kind == Kind::kDestination ? kDestinationClass
                                        : kSubscriptionClass;
}

std::string Described(Kind kind) {
    return kind == Kind::kFilter        ? "indication filters"
           : kind == Kind::kDestination ? "listener destinations"
                                        : "indication subscriptions";
}

// Counts over one vector, so the limit in Create applies to each kind by itself: a user's filters
// do not use up room for destinations.
template <typename Items>
std::size_t OwnedBy(const Items& items, const std::string& owner) {
    std::size_t count = 0;
    for (const auto& item : items) count += item.owner == owner;
    return count;
}

CimIndications::Failure Invalid(const std::string& text) {
    return {ECimStatus::kInvalidParameter, text};
}

// The Name of a filter or destination that a reference names.
std::string ReferencedName(const Value* value, const char* property) {
    // property serves just for the messages. An absent value and one that is not a reference are
    // reported alike. The Name key is enough to find the instance, because Create keeps names
    // unique over filters and destinations.
    if (!value || !value->reference) throw Invalid(std::string(property) + " is missing");
    const auto name = KeyOf(*value->reference, "Name");
    if (!name) throw Invalid(std::string(property) + " names no Name key");
    return *name;
}

}  // namespace

// Checks the request, adds the instance, saves and answers with its name. Looking at the vectors
// and changing them happens under one lock, so no other request can take the name or delete the
// filter between check and insertion. A Failure thrown on the way leaves the vectors as they were.
std::string CimIndications::Create(const Call& call) {
    if (!authenticated_) {
        throw Failure{ECimStatus::kAccessDenied,
                      "creating indication subscriptions needs an authenticated user "
                      "(the server runs without --auth-file)"};
    }
    const pugi::xml_node instance = Parameter(call.call, "NewInstance").child("INSTANCE");
    if (!instance) throw Invalid("NewInstance is missing");
    // KindOf lets the parent class through for look-ups, but a new destination is stored and
    // answered as the CIM-XML class, so it must be created as that.
    if (call.kind == Kind::kDestination &&
        !CimNameEquals(instance.attribute("CLASSNAME").value(), kDestinationClass)) {
        throw Failure{ECimStatus::kNotSupported,
                      std::string("only ") + kDestinationClass + " destinations can be created"};
    }
    const Values values = ParseInstance(instance);
    // Asked before the lock is taken, so that looking up the host name does not hold up other
    // requests.
    const auto system = SystemKeys();
    const auto creationClass = TextOf(values, "CreationClassName");
    if (creationClass && !CimNameEquals(*creationClass, ClassNameOf(call.kind)))
        throw Invalid("CreationClassName must be " + std::string(ClassNameOf(call.kind)));

    std::string out = BeginCimResponse(call.request.messageId, "CreateInstance");
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        std::size_t owned = call.kind == Kind::kFilter        ? OwnedBy(filters_, call.owner)
                            : call.kind == Kind::kDestination ? OwnedBy(destinations_, call.owner)
                                                              : OwnedBy(subscriptions_, call.owner);
        if (owned >= kMaxPerOwner) {
            throw Failure{ECimStatus::kServerLimitsExceeded,
                          "at most " + std::to_string(kMaxPerOwner) + " " + Described(call.kind) +
                              " per user"};
        }
        if (call.kind == Kind::kSubscription) {
            // Only the names are stored. The pointers found below serve this call alone and stay
            // valid because just subscriptions_ grows while the lock is held.
            Subscription made{call.owner, ReferencedName(Find(values, "Filter"), "Filter"),
                              ReferencedName(Find(values, "Handler"), "Handler")};
            const Filter* filter = nullptr;
            for (const Filter& each : filters_) filter = each.name == made.filter ? &each : filter;
            const Destination* handler = nullptr;
            for (const Destination& each : destinations_)
                handler = each.name == made.handler ? &each : handler;
            if (!filter || !handler) {
                throw Failure{ECimStatus::kNotFound,
                              std::string(filter ? "Handler" : "Filter") + " names no instance"};
            }
            // This check gives the subscription and both its ends one owner. Delete relies on that
            // when it looks for referring subscriptions among the caller's own, and Load demands
            // the same of the file.
            if (filter->owner != call.owner || handler->owner != call.owner) {
                throw Failure{ECimStatus::kAccessDenied,
                              "the filter and the handler must be the caller's own"};
            }
            for (const Subscription& each : subscriptions_) {
                if (each.filter == made.filter && each.handler == made.handler)
                    throw Failure{ECimStatus::kAlreadyExists, "the subscription exists"};
            }
            subscriptions_.push_back(made);
            out +=
                "<INSTANCENAME CLASSNAME=\"CIM_IndicationSubscription\">"
                "<KEYBINDING NAME=\"Filter\">";
            AppendReference(out, kFilterClass,
                            {filter->systemCreationClassName, filter->systemName}, filter->name);
            out += "</KEYBINDING><KEYBINDING NAME=\"Handler\">";
            AppendReference(out, kDestinationClass,
                            {handler->systemCreationClassName, handler->systemName}, handler->name);
            out += "</KEYBINDING></INSTANCENAME>";
        } else {
            const auto name = TextOf(values, "Name");
            if (!name || name->empty()) throw Invalid("Name is missing");
            bool taken = false;
            // Filters and destinations share one set of names across all users, so a name alone is
            // enough for the look-ups elsewhere.
            for (const Filter& each : filters_) taken = taken || each.name == *name;
            for (const Destination& each : destinations_) taken = taken || each.name == *name;
            if (taken) throw Failure{ECimStatus::kAlreadyExists, "the name " + *name + " is taken"};
            const std::string systemClass =
                TextOf(values, "SystemCreationClassName").value_or(system.first);
            const std::string systemName = TextOf(values, "SystemName").value_or(system.second);
            if (call.kind == Kind::kFilter) {
                Filter made{call.owner, *name, systemClass, systemName, {}, {}, {}, {}};
                made.query = TextOf(values, "Query").value_or("");
                const auto language = TextOf(values, "QueryLanguage");
                if (made.query.empty()) throw Invalid("Query is missing");
                if (!language) throw Invalid("QueryLanguage is missing");
                if (!CimNameEquals(*language, "WQL") && !CimNameEquals(*language, "DMTF:CQL")) {
                    throw Failure{
                        ECimStatus::kQueryLanguageNotSupported,
                        "query language " + *language + " is not supported (WQL, DMTF:CQL)"};
                }
                made.language = *language;
                const Value* namespaces = Find(values, "SourceNamespaces");
                // The array and the single property are merged. With root/cimv2 in both, the list
                // gets two entries, and both are checked below.
                if (namespaces && namespaces->array) made.sourceNamespaces = *namespaces->array;
                if (const auto single = TextOf(values, "SourceNamespace"))
                    made.sourceNamespaces.push_back(*single);
                for (const std::string& each : made.sourceNamespaces) {
                    if (!CimNameEquals(each, kSourceNamespace))
                        throw Invalid("the only source namespace is root/cimv2, not " + each);
                }
                // From here on the list is not empty; AppendFilter relies on that when it takes
                // front().
                if (made.sourceNamespaces.empty()) made.sourceNamespaces = {kSourceNamespace};
                // Parsed before the filter is stored, so a query with an error is refused now and
                // ActiveSubscriptions need not parse.
                try {
                    made.parsed =
                        std::make_shared<IndicationQuery>(ParseIndicationQuery(made.query));
                } catch (const CimQueryError& error) {
                    throw Failure{ECimStatus::kInvalidQuery, error.what()};
                }
                filters_.push_back(std::move(made));
                AppendNamedName(out, kFilterClass, filters_.back());
            } else {
                Destination made{call.owner, *name, systemClass, systemName, {}};
                const auto url = TextOf(values, "Destination");
                if (!url) throw Invalid("Destination is missing");
                try {
                    made.target = rule_.Check(*url);
                } catch (const std::invalid_argument& error) {
                    throw Invalid(error.what());
                }
                destinations_.push_back(std::move(made));
                AppendNamedName(out, kDestinationClass, destinations_.back());
            }
        }
        try {
            // Save writes the vectors as they stand, so the instance must be in place first. If it
            // throws Failure, the new instance is still the last of its vector, since the lock has
            // been held throughout, and pop_back removes exactly that one.
            Save();
        } catch (const Failure&) {
            if (call.kind == Kind::kFilter) filters_.pop_back();
            if (call.kind == Kind::kDestination) destinations_.pop_back();
            if (call.kind == Kind::kSubscription) subscriptions_.pop_back();
            throw;
        }
    }
    EndCimResponse(out);
    // Called after the lock is released: an observer that calls ActiveSubscriptions would
    // otherwise block on mutex_, which its own thread holds.
    if (observer_) observer_();
    return out;
}

namespace {

// The instance a GetInstance or DeleteInstance names: its index, after the
// owner check.
template <typename Items, typename Same>
std::size_t Named(const Items& items, const std::string& owner, Same same) {
    // The index is good only while the caller holds mutex_. A match owned by another user ends the
    // search with kAccessDenied; kNotFound means that nothing matched.
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (!same(items[i])) continue;
        if (items[i].owner != owner) {
            throw CimIndications::Failure{ECimStatus::kAccessDenied,
                                          "the instance belongs to another user"};
        }
        return i;
    }
    throw CimIndications::Failure{ECimStatus::kNotFound, "no such instance"};
}

}  // namespace

// Finds, removes and saves under one lock, then tells the observer. A filter or destination that a
// subscription still uses is refused, which keeps stored subscriptions complete.
std::string CimIndications::Delete(const Call& call) {
    const pugi::xml_node name = Parameter(call.call, "InstanceName").child("INSTANCENAME");
    if (!name) throw Invalid("InstanceName is missing");
    const Values keys = ParseInstanceName(name);
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (call.kind == Kind::kSubscription) {
            const std::string filter = ReferencedName(Find(keys, "Filter"), "Filter");
            const std::string handler = ReferencedName(Find(keys, "Handler"), "Handler");
            // A subscription has no name of its own: the pair of filter and handler identifies it,
            // and Create refuses a second such pair.
            const std::size_t at = Named(subscriptions_, call.owner, [&](const Subscription& each) {
                return each.filter == filter && each.handler == handler;
            });
            // Copied before the erase so that a failed Save can put it back in its place. With at
            // = 1 in a list of three, the third item moves to index 1 and then back to 2.
            const Subscription kept = subscriptions_[at];
            subscriptions_.erase(subscriptions_.begin() + static_cast<std::ptrdiff_t>(at));
            try {
                Save();
            } catch (const Failure&) {
                subscriptions_.insert(subscriptions_.begin() + static_cast<std::ptrdiff_t>(at),
                                      kept);
                throw;
            }
        } else {
            const std::string wanted = TextOf(keys, "Name").value_or("");
            // Looking at the caller's subscriptions is enough, as a subscription and both its ends
            // have one owner. Another user's instance is refused by Named below.
            for (const Subscription& each : subscriptions_) {
                if ((call.kind == Kind::kFilter ? each.filter : each.handler) == wanted &&
                    each.owner == call.owner) {
                    throw Failure{ECimStatus::kFailed,
                                  "a subscription refers to " + wanted + "; delete it first"};
                }
            }
            // One body for both vectors: items is either filters_ or destinations_. On a failed
            // Save the copy goes back to its old index, so the order is restored as well.
            const auto erase = [&](auto& items) {
                const std::size_t at =
                    Named(items, call.owner, [&](const auto& each) { return each.name == wanted; });
                const auto kept = items[at];
                items.erase(items.begin() + static_cast<std::ptrdiff_t>(at));
                try {
                    Save();
                } catch (const Failure&) {
                    items.insert(items.begin() + static_cast<std::ptrdiff_t>(at), kept);
                    throw;
                }
            };
            if (call.kind == Kind::kFilter) erase(filters_);
            else erase(destinations_);
        }
    }
    if (observer_) observer_();
    std::string out = BeginCimResponse(call.request.messageId, "DeleteInstance", false);
    EndCimResponse(out, {}, false);
    return out;
}

namespace {

// instance selects the form: false gives the name alone, true the whole INSTANCE. Get asks for the
// second, Enumerate for the name and, unless only names are wanted, the instance too.
void AppendFilter(std::string& out, const CimIndications::Filter& filter, bool instance) {
    if (!instance) return AppendNamedName(out, kFilterClass, filter);
    out += "<INSTANCE CLASSNAME=\"CIM_IndicationFilter\">";
    AppendNamedKeys(out, kFilterClass, filter);
    AppendProperty(out, "Query", filter.query);
    AppendProperty(out, "QueryLanguage", filter.language);
    out += "<PROPERTY.ARRAY NAME=\"SourceNamespaces\" TYPE=\"string\"><VALUE.ARRAY>";
    for (const std::string& each : filter.sourceNamespaces) AppendValue(out, each);
    out += "</VALUE.ARRAY></PROPERTY.ARRAY>";
    // front() needs a non-empty list: Create fills in the default and Load rejects an empty one.
    AppendProperty(out, "SourceNamespace", filter.sourceNamespaces.front());
    out += "</INSTANCE>";
}

void AppendDestination(std::string& out, const CimIndications::Destination& destination,
                       bool instance) {
    if (!instance) return AppendNamedName(out, kDestinationClass, destination);
    out += "<INSTANCE CLASSNAME=\"CIM_ListenerDestinationCIMXML\">";
    AppendNamedKeys(out, kDestinationClass, destination);
    AppendProperty(out, "Destination", destination.target.url);
    AppendProperty(out, "PersistenceType", kPermanent, "uint16");
    AppendProperty(out, "Protocol", kCimXml, "uint16");
    out += "</INSTANCE>";
}

// Its instance name, or the instance: the two references and its state.
void AppendSubscription(std::string& out, const CimIndications::Subscription& subscription,
                        const std::pair<std::string, std::string>& system, bool instance) {
    if (!instance) {
        out +=
            "<INSTANCENAME CLASSNAME=\"CIM_IndicationSubscription\">"
            "<KEYBINDING NAME=\"Filter\">";
        AppendReference(out, kFilterClass, system, subscription.filter);
        out += "</KEYBINDING><KEYBINDING NAME=\"Handler\">";
        AppendReference(out, kDestinationClass, system, subscription.handler);
        out += "</KEYBINDING></INSTANCENAME>";
        return;
    }
    out +=
        "<INSTANCE CLASSNAME=\"CIM_IndicationSubscription\">"
        "<PROPERTY.REFERENCE NAME=\"Filter\" REFERENCECLASS=\"CIM_IndicationFilter\">";
    AppendReference(out, kFilterClass, system, subscription.filter);
    out +=
        "</PROPERTY.REFERENCE><PROPERTY.REFERENCE NAME=\"Handler\" "
        "REFERENCECLASS=\"CIM_ListenerDestinationCIMXML\">";
    AppendReference(out, kDestinationClass, system, subscription.handler);
    out += "</PROPERTY.REFERENCE>";
    AppendProperty(out, "SubscriptionState", kEnabled, "uint16");
    out += "</INSTANCE>";
}

}  // namespace

// Builds the reply while holding the lock, since the instance found is a reference into its
// vector. A failure leaves by exception and the half-written reply is dropped.
std::string CimIndications::Get(const Call& call) {
    const pugi::xml_node name = Parameter(call.call, "InstanceName").child("INSTANCENAME");
    if (!name) throw Invalid("InstanceName is missing");
    const Values keys = ParseInstanceName(name);
    std::string out = BeginCimResponse(call.request.messageId, "GetInstance");
    const std::lock_guard<std::mutex> lock(mutex_);
    if (call.kind == Kind::kSubscription) {
        const std::string filter = ReferencedName(Find(keys, "Filter"), "Filter");
        const std::string handler = ReferencedName(Find(keys, "Handler"), "Handler");
        const Subscription& found =
            subscriptions_[Named(subscriptions_, call.owner, [&](const Subscription& each) {
                return each.filter == filter && each.handler == handler;
            })];
        AppendSubscription(out, found, SystemKeys(), true);
    } else {
        const std::string wanted = TextOf(keys, "Name").value_or("");
        if (call.kind == Kind::kFilter) {
            AppendFilter(out,
                         filters_[Named(filters_, call.owner,
                                        [&](const Filter& each) { return each.name == wanted; })],
                         true);
        } else {
            AppendDestination(
                out,
                destinations_[Named(destinations_, call.owner,
                                    [&](const Destination& each) { return each.name == wanted; })],
                true);
        }
    }
    EndCimResponse(out);
    return out;
}

// Lists the caller's own instances and skips the others silently, unlike Named, which refuses
// them. A caller with none still gets a complete reply.
std::string CimIndications::Enumerate(const Call& call, bool names) {
    std::string out = BeginCimResponse(call.request.messageId,
                                       names ? "EnumerateInstanceNames" : "EnumerateInstances");
    // append(false) writes the name and append(true) the instance. A names request needs just the
    // first; otherwise both go into one VALUE.NAMEDINSTANCE, name first.
    const auto wrap = [&](auto append) {
        if (!names) out += "<VALUE.NAMEDINSTANCE>";
        append(false);
        if (!names) {
            append(true);
            out += "</VALUE.NAMEDINSTANCE>";
        }
    };
    const std::lock_guard<std::mutex> lock(mutex_);
    if (call.kind == Kind::kFilter) {
        for (const Filter& each : filters_) {
            if (each.owner == call.owner)
                wrap([&](bool instance) { AppendFilter(out, each, instance); });
        }
    } else if (call.kind == Kind::kDestination) {
        for (const Destination& each : destinations_) {
            if (each.owner == call.owner)
                wrap([&](bool instance) { AppendDestination(out, each, instance); });
        }
    } else {
        const auto system = SystemKeys();
        for (const Subscription& each : subscriptions_) {
            if (each.owner != call.owner) continue;
            wrap([&](bool instance) { AppendSubscription(out, each, system, instance); });
        }
    }
    EndCimResponse(out);
    return out;
}

// Joins each subscription, whoever owns it, with its filter's parsed query and its destination's
// target. The list is built under the lock and later changes do not show in it, so ask again after
// the observer has been called.
std::vector<CimIndications::Active> CimIndications::ActiveSubscriptions() const {
    std::vector<Active> active;
    const std::lock_guard<std::mutex> lock(mutex_);
    for (const Subscription& each : subscriptions_) {
        Active item;
        for (const Filter& filter : filters_) {
            if (filter.name == each.filter) item.query = filter.parsed;
        }
        for (const Destination& destination : destinations_) {
            if (destination.name == each.handler) {
                item.destination = destination.name;
                item.target = destination.target;
            }
        }
        // An empty destination name marks a handler that was not found; Create refuses empty
        // names. A subscription that lacks either end is left out.
        if (item.query && !item.destination.empty()) active.push_back(std::move(item));
    }
    return active;
}

// Keeps one observer, the latest. It is stored and called without mutex_, so set it before
// requests start to run.
void CimIndications::OnChange(std::function<void()> observer) { observer_ = std::move(observer); }

// ---- the state file ---------------------------------------------------------

void CimIndications::Save() const {
    // The caller must hold mutex_, because the vectors are read here without locking. An empty
    // path means that the state lives in memory only.
    if (stateFile_.empty()) return;
    nlohmann::json state = {{"format", kStateFormat}};
    state["filters"] = nlohmann::json::array();
    // The query goes out as text and Load parses it again. The keys written here must match those
    // Load asks for with at().
    for (const Filter& each : filters_) {
        state["filters"].push_back({{"owner", each.owner},
                                    {"name", each.name},
                                    {"systemCreationClassName", each.systemCreationClassName},
                                    {"systemName", each.systemName},
                                    {"query", each.query},
                                    {"language", each.language},
                                    {"sourceNamespaces", each.sourceNamespaces}});
    }
    state["destinations"] = nlohmann::json::array();
    for (const Destination& each : destinations_) {
        // The resolved address is stored along with the URL, so Load can restore the target
        // without calling Check or looking up a name.
        state["destinations"].push_back({{"owner", each.owner},
                                         {"name", each.name},
                                         {"systemCreationClassName", each.systemCreationClassName},
                                         {"systemName", each.systemName},
                                         {"url", each.target.url},
                                         {"host", each.target.host},
                                         {"address", each.target.address},
                                         {"port", each.target.port},
                                         {"path", each.target.path}});
    }
    state["subscriptions"] = nlohmann::json::array();
    for (const Subscription& each : subscriptions_) {
        state["subscriptions"].push_back(
            {{"owner", each.owner}, {"filter", each.filter}, {"handler", each.handler}});
    }
    const std::string text = state.dump(1) + "\n";
    // A new file renamed over the old one: a crash leaves the one or the other.
    const std::string temporary = stateFile_ + ".tmp";
    const auto fail = [&](const char* what) {
        // Read first, because unlink may set errno itself.
        const std::string reason = std::strerror(errno);
        unlink(temporary.c_str());
        return Failure{ECimStatus::kFailed, "cannot " + std::string(what) + " the state file " +
                                                stateFile_ + ": " + reason};
    };
    // O_TRUNC clears what an interrupted save may have left. The temporary file lies beside the
    // real one because rename cannot cross file systems.
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw fail("write");
    // write may take only part of the text: of 10000 bytes it may accept 4096, and the next round
    // goes on at offset 4096 with 5904 left.
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t wrote = write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            close(fd);
            throw fail("write");
        }
        done += static_cast<std::size_t>(wrote);
    }
    // The content must be on disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    if (fsync(fd) != 0) {
        close(fd);
        throw fail("sync");
    }
    close(fd);
    if (rename(temporary.c_str(), stateFile_.c_str()) != 0) throw fail("replace");
    // The rename is recorded in the directory, which needs its own fsync to survive a crash. For
    // data/state.json that is data; a bare file name gives the current directory.
    const std::size_t slash = stateFile_.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : stateFile_.substr(0, slash);
    const int dir = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A failure here is not reported: the new file is already in place, and throwing would make
    // the caller undo a change that was saved.
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
}

// Reads and checks the whole file into local vectors and moves them into the members at the end,
// so a refused file leaves the members untouched. A file that does not exist counts as having no
// state yet.
void CimIndications::Load() {
    if (stateFile_.empty()) return;
    std::ifstream in(stateFile_, std::ios::binary);
    if (!in) {
        if (errno == ENOENT) return;
        throw StateError("cannot read the state file " + stateFile_ + ": " + std::strerror(errno));
    }
    std::stringstream text;
    text << in.rdbuf();
    const auto corrupt = [&](const std::string& why) {
        return StateError("the state file " + stateFile_ + " is corrupt (" + why +
                          "); move it away to start without its subscriptions");
    };
    std::vector<Filter> filters;
    std::vector<Destination> destinations;
    std::vector<Subscription> subscriptions;
    try {
        // parse, at and get throw a JSON exception for bad syntax, a missing key or a wrong type,
        // and the handler below turns it into the corrupt message.
        const nlohmann::json state = nlohmann::json::parse(text.str());
        if (state.at("format").get<std::string>() != kStateFormat)
            throw corrupt("not this server's format");
        for (const auto& each : state.at("filters")) {
            Filter filter{each.at("owner").get<std::string>(),
                          each.at("name").get<std::string>(),
                          each.at("systemCreationClassName").get<std::string>(),
                          each.at("systemName").get<std::string>(),
                          each.at("query").get<std::string>(),
                          each.at("language").get<std::string>(),
                          each.at("sourceNamespaces").get<std::vector<std::string>>(),
                          {}};
            if (filter.sourceNamespaces.empty()) throw corrupt("a filter without namespaces");
            // Only the text was saved, so it is parsed as for a new filter; a query that fails
            // stops the load.
            try {
                filter.parsed =
                    std::make_shared<IndicationQuery>(ParseIndicationQuery(filter.query));
            } catch (const CimQueryError& error) {
                throw corrupt("filter " + filter.name + ": " + error.what());
            }
            filters.push_back(std::move(filter));
        }
        for (const auto& each : state.at("destinations")) {
            Destination destination{each.at("owner").get<std::string>(),
                                    each.at("name").get<std::string>(),
                                    each.at("systemCreationClassName").get<std::string>(),
                                    each.at("systemName").get<std::string>(),
                                    {}};
            IndicationTarget& target = destination.target;
            target.url = each.at("url").get<std::string>();
            target.host = each.at("host").get<std::string>();
            target.address = each.at("address").get<std::string>();
            target.port = each.at("port").get<int>();
            target.path = each.at("path").get<std::string>();
            addrinfo hints{};
            // Only a numeric address is accepted, so no name server is asked while loading.
            hints.ai_flags = AI_NUMERICHOST;
            addrinfo* found = nullptr;
            if (getaddrinfo(target.address.c_str(), nullptr, &hints, &found) != 0 || !found)
                throw corrupt("destination " + destination.name + ": bad address");
            // Checked again because the rule belongs to this run and may be narrower than when the
            // destination was created. The result is kept in allowed so that found is freed before
            // the throw.
            const bool allowed = rule_.Allows(found->ai_addr);
            freeaddrinfo(found);
            if (!allowed) {
                throw StateError("the state file " + stateFile_ + ": destination " +
                                 destination.name + " (" + target.address +
                                 ") is outside the allowed destinations (" + rule_.Text() + ")");
            }
            destinations.push_back(std::move(destination));
        }
        for (const auto& each : state.at("subscriptions")) {
            Subscription subscription{each.at("owner").get<std::string>(),
                                      each.at("filter").get<std::string>(),
                                      each.at("handler").get<std::string>()};
            // The filters and destinations must be read before this loop. Both ends must exist and
            // belong to the subscription's owner, the rule that Create enforces.
            bool filter = false, handler = false;
            for (const Filter& f : filters)
                filter = filter || (f.name == subscription.filter && f.owner == subscription.owner);
            for (const Destination& d : destinations) {
                handler =
                    handler || (d.name == subscription.handler && d.owner == subscription.owner);
            }
            if (!filter || !handler) throw corrupt("a subscription without its filter or handler");
            subscriptions.push_back(std::move(subscription));
        }
    } catch (const nlohmann::json::exception& error) {
        throw corrupt(error.what());
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    filters_ = std::move(filters);
    destinations_ = std::move(destinations);
    subscriptions_ = std::move(subscriptions);
}

}  // namespace hvk::server::internal
