/*
 * Answers the association operations by joining the classes at the two ends of each catalog
 * association on their linked key values, compared as text. AnswerAssociationCall picks the
 * method, turns the request's parameters into filters and selects the declared associations. A
 * class-level call is then answered from the catalog alone; an instance-level call first resolves
 * the object, and ForEachLink looks for its partners; an enumeration of an association class joins
 * both ends in full. One Inventories object per call owns the instances read, and links and
 * results point into it, so it must outlive them.
 */
#include "server/cim/CimAssociations.h"

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <unordered_map>

#include "server/cim/CimInterop.h"

namespace hvk::server::internal {

namespace {

// The instances the call has taken, one inventory per class at most.
class Inventories {
public:
    explicit Inventories(const CimAssociationCall& call) : call_(call) {}

    // Takes the whole class through Each with a visitor that does nothing, for callers that want
    // the finished list rather than instances as they arrive.
    const std::deque<CimInstanceData>& Of(const ClassFact& fact) {
        return Each(fact, [](const CimInstanceData&) {});
    }

    // Calls each with every instance of fact, as it arrives the first time
    // (so that the reply is written while the inventory runs), and keeps them.
    template <typename Visit>
    const std::deque<CimInstanceData>& Each(const ClassFact& fact, Visit each) {
        const auto found = taken_.find(&fact);
        if (found != taken_.end()) {
            for (const CimInstanceData& instance : found->second) each(instance);
            return found->second;
        }
        // The entry exists before the visit starts, so the visitor must not ask for the same class
        // again: it would be given the list as far as it is filled.
        std::deque<CimInstanceData>& list = taken_[&fact];
        call_.visit(
            fact, [](const NZORHVK20::TCIMPropertyList&) { return true; },
            [&](CimInstanceData&& instance) {
                list.push_back(std::move(instance));
                // The visitor gets the stored element, not the moved-from argument, so it may keep
                // the address: push_back on a deque leaves references to its elements valid.
                each(list.back());
            },
            nullptr);
        return list;
    }

    // As Each, where only the processes pids can match: a class taken
    // already is gone through, another read for those pids only and not
    // taken (what it gives stays valid for the call).
    template <typename Visit>
    void EachOf(const ClassFact& fact, const std::vector<pid_t>& pids, Visit each) {
        const auto found = taken_.find(&fact);
        if (found != taken_.end()) {
            for (const CimInstanceData& instance : found->second) each(instance);
            return;
        }
        call_.visit(
            fact, [](const NZORHVK20::TCIMPropertyList&) { return true; },
            [&](CimInstanceData&& instance) {
                // Kept apart from taken_ because the list is not the whole class; under taken_ a
                // later Each would take these few processes for all of them.
                narrowed_.push_back(std::move(instance));
                each(narrowed_.back());
            },
            &pids);
    }

    // The first instance of fact that match admits. Without keepAll only
    // that one is copied, and the class is not taken again in this call.
    template <typename Match>
    const CimInstanceData* FindOne(const ClassFact& fact, Match match, bool keepAll,
                                   const std::vector<pid_t>* pids) {
        // A class already taken is searched in memory. With keepAll the whole class is read
        // through Of and pids is ignored, since later steps need the other instances too.
        if (keepAll || taken_.count(&fact)) {
            for (const CimInstanceData& instance : Of(fact)) {
                if (match(instance.properties)) return &instance;
            }
            return nullptr;
        }
        std::deque<CimInstanceData>& list = taken_[&fact];
        call_.visit(
            fact,
            [&](const NZORHVK20::TCIMPropertyList& properties) {
                // Once the list holds a match, keep refuses the rest, so the first match wins even
                // though the visit itself runs on to its end.
                return list.empty() && match(properties);
            },
            [&list](CimInstanceData&& instance) { list.push_back(std::move(instance)); }, pids);
        // The list stays in taken_ with one instance or none, and a later Of or Each on this class
        // goes through just that. Pass keepAll for a class whose other instances are still needed.
        return list.empty() ? nullptr : &list.front();
    }

    // The classes with a source below base in the call's namespace.
    std::vector<const ClassFact*> Below(const ClassFact& base) const {
        return InstanceClassesBelow(base, call_.nameSpace);
    }

private:
    const CimAssociationCall& call_;
    // Keyed by the address of the catalog entry, so callers must pass the catalog's own ClassFact
    // and not a copy. Map nodes and deque elements keep their place as more is added, which is
    // what lets links hold plain pointers.
    std::map<const ClassFact*, std::deque<CimInstanceData>> taken_;
    std::deque<CimInstanceData> narrowed_;
};

// An association the catalog declares, with the classes its ends refer to.
struct Declared {
    const AssociationFact* fact;
    const ClassFact* association;
    const ClassFact* fromClass;
    const ClassFact* toClass;

    // Throughout, a flag of true means the `from` end and false the `to` end, so Role(!x) and
    // End(!x) give the opposite end.
    std::string_view Role(bool from) const { return from ? fact->fromRole : fact->toRole; }
    const ClassFact& End(bool from) const { return from ? *fromClass : *toClass; }
};

// Finds the class an end refers to through the reference property named by the role. A role
// without one is a mistake in the catalog and not in the request, hence logic_error instead of a
// CIM failure.
const ClassFact& ReferenceClass(const ClassFact& association, std::string_view role) {
    const PropertyFact* property = FindProperty(association, role);
    const ClassFact* end = property ? FindClass(property->referenceClass) : nullptr;
    if (!end)
        throw std::logic_error("association " + std::string(association.name) +
                               " has no reference " + std::string(role));
    return *end;
}

// The concrete associations of the namespace below within (null: all).
std::vector<Declared> DeclaredIn(unsigned nameSpace, const ClassFact* within) {
    std::vector<Declared> declared;
    for (const AssociationFact& fact : kAssociations) {
        const ClassFact* association = FindClass(fact.association);
        if (!association || !(association->namespaces & nameSpace)) continue;
        // The AssocClass filter is applied here, once, so a base association class selects the
        // declared associations derived from it and later steps need not test it again.
        if (within && !IsSubclassOf(*association, *within)) continue;
        declared.push_back({&fact, association, &ReferenceClass(*association, fact.fromRole),
                            &ReferenceClass(*association, fact.toRole)});
    }
    return declared;
}

// Null when the instance has no such property. The result points into properties and lives no
// longer than that list.
const NZORHVK20::TCIMValue* ValueOf(const NZORHVK20::TCIMPropertyList& properties,
                                    std::string_view name) {
    for (const auto& property : properties) {
        if (CimNameEquals(property.first, name)) return &property.second;
    }
    return nullptr;
}

// The values of the linked keys, as the `from` end (asFrom) or the `to` end
// holds them; nullopt when one is missing, or when this instance cannot be
// that end of a keyless association (only the object manager conforms to
// the registered profiles).
std::optional<std::string> LinkKey(const Declared& declared, const CimInstanceData& instance,
                                   bool asFrom) {
    if (declared.fact->keys.empty()) {
        if (asFrom && !IsConformingElement(*instance.fact)) return std::nullopt;
        // With no keys to compare, both ends get the same empty key, so a conforming `from`
        // instance matches whatever stands at the other end.
        return std::string();
    }
    std::string key;
    for (const KeyLink& link : declared.fact->keys) {
        const NZORHVK20::TCIMValue* value =
            ValueOf(instance.properties, asFrom ? link.from : link.to);
        if (!value) return std::nullopt;
        key += value->ToString();
        // The terminator keeps neighbouring values apart: without it the pairs 1, 23 and 12, 3
        // would both give 123 and link instances that do not belong together.
        key += '\0';
    }
    return key;
}

// An absent parameter gives null, which means no filter. A name that is unknown or outside the
// call's namespace is an error rather than a filter that matches nothing.
const ClassFact* ParameterClass(const CimAssociationCall& call,
                                const std::optional<std::string>& name, const char* parameter) {
    if (!name) return nullptr;
    const ClassFact* fact = FindClass(*name);
    if (!fact || !(fact->namespaces & call.nameSpace)) {
        throw CimAssociationFailure{ECimStatus::kInvalidParameter,
                                    std::string(parameter) + " " + *name + " is not a class"};
    }
    return fact;
}

// The process a Handle value names, for a narrowed read (none when it names
// no process).
std::vector<pid_t> PidsOf(std::string_view handle) {
    // An empty list differs from no list at all: it says that no process can match, while a null
    // pids pointer asks for the whole class. Handle 4711 gives a list of one, abc an empty one.
    const auto pid = PidOfHandle(handle);
    return pid ? std::vector<pid_t>{*pid} : std::vector<pid_t>{};
}

// An absent role admits both ends; a given one must name the end.
bool RoleAdmits(const std::optional<std::string>& wanted, std::string_view role) {
    return !wanted || CimNameEquals(*wanted, role);
}

// The instance the path names: every key given must match, compared as text.
const CimInstanceData& ResolveObject(const CimAssociationCall& call, Inventories& inventories,
                                     const std::vector<Declared>& declared,
                                     const CimInstanceName& name) {
    // An unknown class in the object's name is reported as not found, unlike an unknown class in a
    // filter parameter, which is an invalid parameter.
    const ClassFact* requested = FindClass(name.className);
    if (!requested || !(requested->namespaces & call.nameSpace)) {
        throw CimAssociationFailure{ECimStatus::kNotFound, "no class " + name.className};
    }
    if (name.keys.empty())
        throw CimAssociationFailure{ECimStatus::kInvalidParameter, "ObjectName has no keys"};
    // The name may give a base class, so the candidates are the classes with a source below it,
    // tried in this order until one holds a match.
    std::vector<const ClassFact*> classes = inventories.Below(*requested);
    for (const auto& [key, value] : name.keys) {
        if (!CimNameEquals(key, "CreationClassName")) continue;
        const ClassFact* created = FindClass(value);
        // CreationClassName settles the class, so one candidate replaces the list and the other
        // inventories are spared. If that class is unknown, not below the requested one, without a
        // source or in another namespace, the count is 0, the list becomes empty and the call ends
        // as not found.
        classes.assign(created && IsSubclassOf(*created, *requested) &&
                               created->source != ClassSource::kNone &&
                               (created->namespaces & call.nameSpace)
                           ? 1
                           : 0,
                       created);
    }
    const auto matches = [&name](const NZORHVK20::TCIMPropertyList& properties) {
        for (const auto& [key, text] : name.keys) {
            const NZORHVK20::TCIMValue* value = ValueOf(properties, key);
            // A key the instance lacks is a mismatch. Keys the caller left out are not tested, so
            // a partial name resolves to the first instance that agrees with those given.
            if (!value || value->ToString() != text) return false;
        }
        return true;
    };
    // Unset means that the name has no Handle and nothing can be narrowed; set but empty means
    // that its Handle is no pid.
    std::optional<std::vector<pid_t>> pids;
    for (const auto& [key, value] : name.keys) {
        if (CimNameEquals(key, "Handle")) pids = PidsOf(value);
    }
    for (const ClassFact* fact : classes) {
        // The whole inventory only where the class may also stand at the
        // other end of one of the associations.
        bool keepAll = false;
        for (const Declared& association : declared) {
            // Such a class can be both the object and its partner. FindOne without keepAll would
            // leave only the object in taken_, and ForEachLink would then find no other instance
            // of the class to link it to.
            keepAll = keepAll || (IsSubclassOf(*fact, *association.fromClass) &&
                                  IsSubclassOf(*fact, *association.toClass));
        }
        // A narrowed read needs a class whose Handle really is a pid; elsewhere the digits of a
        // Handle say nothing about processes. It also must not stand in for a list that has to be
        // whole.
        const bool narrow = pids && !keepAll && HandleIsPid(*fact);
        if (const CimInstanceData* found =
                inventories.FindOne(*fact, matches, keepAll, narrow ? &*pids : nullptr)) {
            return *found;
        }
    }
    throw CimAssociationFailure{ECimStatus::kNotFound, "no such instance"};
}

// One association instance met from the object.
struct Link {
    const Declared* declared;
    bool objectIsFrom;
    const CimInstanceData* other;

    // Lists the object's end first whichever end it is: with objectIsFrom false the object goes
    // under toRole and other under fromRole. The result keeps the address of object, so do not
    // pass a temporary.
    CimAssociationData Data(const CimInstanceData& object) const {
        return {declared->association,
                {{declared->Role(objectIsFrom), &object}, {declared->Role(!objectIsFrom), other}}};
    }
};

// A null member means that the filter does not apply. The role pointers refer to the request's own
// optionals, which must outlive this; assocClass is not read by ForEachLink or ClassAnswer, as
// DeclaredIn has already applied it.
struct Filters {
    const ClassFact* assocClass = nullptr;
    const ClassFact* resultClass = nullptr;
    const std::optional<std::string>* role = nullptr;
    const std::optional<std::string>* resultRole = nullptr;
};

// Calls emit with each association instance met from the object.
template <typename Emit>
void ForEachLink(const std::vector<Declared>& declared, Inventories& inventories,
                 const CimInstanceData& object, const Filters& filters, Emit emit) {
    static const std::optional<std::string> kAny;
    const auto& role = filters.role ? *filters.role : kAny;
    const auto& resultRole = filters.resultRole ? *filters.resultRole : kAny;
    for (const Declared& association : declared) {
        // Both directions are tried because a class may fit both ends: in an association of a
        // class with itself, one instance can have a partner as `from` and others as `to`.
        for (const bool objectIsFrom : {true, false}) {
            if (!IsSubclassOf(*object.fact, association.End(objectIsFrom))) continue;
            if (!RoleAdmits(role, association.Role(objectIsFrom)) ||
                !RoleAdmits(resultRole, association.Role(!objectIsFrom))) {
                continue;
            }
            const std::optional<std::string> key = LinkKey(association, object, objectIsFrom);
            // Without all its linked values the object cannot take part in this association from
            // this end, and no inventory is read for it.
            if (!key) continue;
            // Where the other end's Handle is linked, it is the process that
            // the object's linked value names.
            std::optional<std::vector<pid_t>> pids;
            for (const KeyLink& link : association.fact->keys) {
                if (!CimNameEquals(objectIsFrom ? link.to : link.from, "Handle")) continue;
                const auto* value = ValueOf(object.properties, objectIsFrom ? link.from : link.to);
                // If the object's linked value is 4711 and the property across is Handle, only
                // process 4711 can match. A value that is no pid leaves an empty list, so process
                // classes give nothing.
                if (value) pids = PidsOf(value->ToString());
            }
            // A `from` instance has one `to` instance.
            const bool one = objectIsFrom && !association.fact->keys.empty();
            bool found = false;
            for (const ClassFact* fact : inventories.Below(association.End(!objectIsFrom))) {
                if (filters.resultClass && !IsSubclassOf(*fact, *filters.resultClass)) continue;
                const auto visit = [&](const CimInstanceData& other) {
                    // The keys are compared even after a narrowed read, since pids covers only the
                    // Handle and an association may link more. A visit cannot be stopped halfway,
                    // so found turns the remaining instances away.
                    if (found || LinkKey(association, other, !objectIsFrom) != key) return;
                    emit(Link{&association, objectIsFrom, &other});
                    // From the `to` side this stays false, so all the `from` instances with the
                    // same key are emitted.
                    found = one;
                };
                if (pids && HandleIsPid(*fact)) {
                    inventories.EachOf(*fact, *pids, visit);
                } else {
                    inventories.Each(*fact, visit);
                }
                // Saves reading the remaining classes once the single partner is known.
                if (found) break;
            }
        }
    }
}

// Every instance of the associations, each `from` end with its `to` end.
std::vector<CimAssociationData> AllInstances(const std::vector<Declared>& declared,
                                             Inventories& inventories) {
    std::vector<CimAssociationData> all;
    for (const Declared& association : declared) {
        // Indexing the `to` ends by link key lets each `from` end find its partner by one lookup
        // instead of a pass over all targets.
        std::unordered_map<std::string, const CimInstanceData*> targets;
        for (const ClassFact* fact : inventories.Below(*association.toClass)) {
            for (const CimInstanceData& to : inventories.Of(*fact)) {
                // emplace leaves an existing entry alone, so of several targets with one key the
                // first read stays.
                if (auto key = LinkKey(association, to, false)) targets.emplace(*key, &to);
            }
        }
        for (const ClassFact* fact : inventories.Below(*association.fromClass)) {
            for (const CimInstanceData& from : inventories.Of(*fact)) {
                const auto key = LinkKey(association, from, true);
                // A `from` instance with a missing linked value and one whose target does not
                // exist end alike: no association instance is made for it.
                const auto to = key ? targets.find(*key) : targets.end();
                if (to == targets.end()) continue;
                all.push_back({association.association,
                               {{association.fact->fromRole, &from},
                                {association.fact->toRole, to->second}}});
            }
        }
    }
    return all;
}

// kNames is a path alone and kObjects a path with its instance or class. The two kOpen shapes are
// the pull counterparts, whose items go to call.open instead of straight into the response.
enum class Shape { kNames, kObjects, kOpenObjects, kOpenPaths };

struct Method {
    const char* name;
    bool references;  // the association instances, not the other ends
    Shape shape;
};

// Both IsAssociationMethod and AnswerAssociationCall decide by this table; a method not listed is
// treated by the latter as an enumeration of an association class.
constexpr Method kMethods[] = {
    {"AssociatorNames", false, Shape::kNames},
    {"Associators", false, Shape::kObjects},
    {"ReferenceNames", true, Shape::kNames},
    {"References", true, Shape::kObjects},
    {"OpenAssociatorInstances", false, Shape::kOpenObjects},
    {"OpenAssociatorInstancePaths", false, Shape::kOpenPaths},
    {"OpenReferenceInstances", true, Shape::kOpenObjects},
    {"OpenReferenceInstancePaths", true, Shape::kOpenPaths},
};

const Method* FindMethod(std::string_view name) {
    for (const Method& method : kMethods) {
        if (CimNameEquals(method.name, name)) return &method;
    }
    return nullptr;
}

bool Flag(const std::optional<bool>& value, bool byDefault) { return value ? *value : byDefault; }

// Class-level calls: the classes at the other ends, or the association classes.
std::string ClassAnswer(const CimAssociationCall& call, const Method& method,
                        const std::vector<Declared>& declared, const ClassFact& object,
                        const Filters& filters) {
    std::vector<const ClassFact*> classes;
    for (const Declared& association : declared) {
        for (const bool objectIsFrom : {true, false}) {
            // filters.role is dereferenced unchecked and must be set, while resultRole is null for
            // the reference methods, which have no such parameter.
            if (!IsSubclassOf(object, association.End(objectIsFrom)) ||
                !RoleAdmits(*filters.role, association.Role(objectIsFrom)) ||
                (filters.resultRole &&
                 !RoleAdmits(*filters.resultRole, association.Role(!objectIsFrom)))) {
                continue;
            }
            const ClassFact* result = association.association;
            if (!method.references) {
                result = &association.End(!objectIsFrom);
                // An end already within ResultClass stays as declared. If ResultClass is the
                // narrower of the two, it is the answer: for an end of CIM_LogicalElement and a
                // ResultClass of CIM_Process, the reply names CIM_Process. Unrelated classes drop
                // out.
                if (filters.resultClass && !IsSubclassOf(*result, *filters.resultClass)) {
                    if (!IsSubclassOf(*filters.resultClass, *result)) continue;
                    result = filters.resultClass;
                }
            }
            bool seen = false;
            // Several associations, or both directions of one, can lead to the same class;
            // comparing addresses is enough as they point at catalog entries.
            for (const ClassFact* each : classes) seen = seen || each == result;
            if (!seen) classes.push_back(result);
        }
    }
    CimClassOptions options;
    options.localOnly = false;
    options.includeQualifiers = Flag(call.request.includeQualifiers, false);
    options.includeClassOrigin = Flag(call.request.includeClassOrigin, false);
    options.propertyList = call.request.propertyList ? &*call.request.propertyList : nullptr;
    std::string out = BeginCimResponse(call.request.messageId, call.method);
    for (const ClassFact* fact : classes) {
        out += method.shape == Shape::kNames ? "<OBJECTPATH>\n" : "<VALUE.OBJECTWITHPATH>\n";
        AppendClassPath(out, call.host, call.nsName, fact->name);
        if (method.shape != Shape::kNames) AppendClass(out, *fact, options);
        out += method.shape == Shape::kNames ? "</OBJECTPATH>\n" : "</VALUE.OBJECTWITHPATH>\n";
    }
    EndCimResponse(out);
    return out;
}

// One result: the path, and with objects the instance too.
std::string Item(const CimAssociationCall& call, Shape shape, const CimInstanceData* instance,
                 const CimAssociationData* association) {
    const bool classOrigin = Flag(call.request.includeClassOrigin, false);
    std::string item;
    // kOpenPaths has no wrapper, so its item is the bare path.
    const char* wrapper = shape == Shape::kNames         ? "OBJECTPATH"
                          : shape == Shape::kObjects     ? "VALUE.OBJECTWITHPATH"
                          : shape == Shape::kOpenObjects ? "VALUE.INSTANCEWITHPATH"
                                                         : nullptr;
    if (wrapper) {
        item += '<';
        item += wrapper;
        item += ">\n";
    }
    // The caller passes either association or instance and null for the other; with association
    // null, instance is dereferenced.
    if (association) {
        AppendAssociationPath(item, call.host, call.nsName, *association);
    } else {
        AppendInstancePath(item, call.host, call.nsName, *instance);
    }
    if (shape == Shape::kObjects || shape == Shape::kOpenObjects) {
        if (association) {
            AppendAssociationInstance(item, call.host, call.nsName, *association,
                                      call.select(*association->fact), classOrigin);
        } else {
            AppendInstance(item, *instance, call.select(*instance->fact), classOrigin);
        }
    }
    if (wrapper) {
        item += "</";
        item += wrapper;
        item += ">\n";
    }
    return item;
}

// Takes the finished items. For the open shapes call.open writes the whole response, so nothing
// may be put around it here.
std::string Respond(const CimAssociationCall& call, Shape shape, std::vector<std::string> items) {
    if (shape == Shape::kOpenObjects || shape == Shape::kOpenPaths) {
        return call.open(shape == Shape::kOpenPaths ? CimEnumerations::Kind::kInstancePaths
                                                    : CimEnumerations::Kind::kInstancesWithPath,
                         std::move(items));
    }
    std::string out = BeginCimResponse(call.request.messageId, call.method);
    for (const std::string& item : items) out += item;
    EndCimResponse(out);
    return out;
}

// EnumerateInstances and its kin on an association class.
std::string EnumerateAssociations(const CimAssociationCall& call, const ClassFact& requested) {
    // Must be declared before the results below, which point into it.
    Inventories inventories(call);
    const std::vector<CimAssociationData> all =
        AllInstances(DeclaredIn(call.nameSpace, &requested), inventories);
    const bool open = CimNameEquals(call.method, "OpenEnumerateInstances") ||
                      CimNameEquals(call.method, "OpenEnumerateInstancePaths");
    // The paths flag matters only together with open, which covers both Open methods.
    const bool paths = CimNameEquals(call.method, "OpenEnumerateInstancePaths");
    const bool names = CimNameEquals(call.method, "EnumerateInstanceNames");
    const bool classOrigin = Flag(call.request.includeClassOrigin, false);
    std::vector<std::string> items;
    for (const CimAssociationData& association : all) {
        if (open) {
            items.push_back(
                Item(call, paths ? Shape::kOpenPaths : Shape::kOpenObjects, nullptr, &association));
            continue;
        }
        std::string item;
        // An item is a name followed by its instance inside one wrapper; EnumerateInstanceNames
        // wants the name alone, so the wrapper goes too.
        if (!names) item += "<VALUE.NAMEDINSTANCE>\n";
        AppendAssociationName(item, call.host, call.nsName, association);
        if (!names) {
            AppendAssociationInstance(item, call.host, call.nsName, association,
                                      call.select(*association.fact), classOrigin);
            item += "</VALUE.NAMEDINSTANCE>\n";
        }
        items.push_back(std::move(item));
    }
    // kNames here only selects the plain reply. The items are already complete, and Respond does
    // not look at the shape any further.
    return Respond(call, open ? (paths ? Shape::kOpenPaths : Shape::kOpenObjects) : Shape::kNames,
                   std::move(items));
}

}  // namespace

bool IsAssociationMethod(std::string_view method) { return FindMethod(method) != nullptr; }

bool IsAssociationClass(const ClassFact& fact) { return (fact.qualifiers & kAssociation) != 0; }

std::string AnswerAssociationCall(const CimAssociationCall& call) {
    const Method* method = FindMethod(call.method);
    if (!method) {
        if (!call.request.className) {
            throw CimAssociationFailure{ECimStatus::kInvalidParameter, "ClassName is missing"};
        }
        // The class must be one the catalog knows, as the result of FindClass is dereferenced at
        // once.
        return EnumerateAssociations(call, *FindClass(*call.request.className));
    }
    const CimRequest& request = call.request;
    Filters filters;
    filters.role = &request.role;
    // The reference methods return the associations themselves, so their ResultClass filters the
    // association class; resultClass and resultRole stay null.
    if (method->references) {
        filters.assocClass = ParameterClass(call, request.resultClass, "ResultClass");
    } else {
        filters.assocClass = ParameterClass(call, request.assocClass, "AssocClass");
        filters.resultClass = ParameterClass(call, request.resultClass, "ResultClass");
        filters.resultRole = &request.resultRole;
    }
    const bool open = method->shape == Shape::kOpenObjects || method->shape == Shape::kOpenPaths;
    // An instance is accepted by every method, a class only by those that are not Open. With
    // neither, the call fails.
    if (!request.objectInstance && !(request.objectClass && !open)) {
        throw CimAssociationFailure{
            ECimStatus::kInvalidParameter,
            open ? "ObjectName must name an instance" : "ObjectName is missing"};
    }
    const std::vector<Declared> declared = DeclaredIn(call.nameSpace, filters.assocClass);
    // Asks about the namespace without the AssocClass filter: where it has no associations at all,
    // the reply is empty and the object is not even looked up. Bad class parameters have already
    // failed above.
    if (DeclaredIn(call.nameSpace, nullptr).empty()) return Respond(call, method->shape, {});
    if (request.objectClass) {
        const ClassFact* object = FindClass(*request.objectClass);
        if (!object || !(object->namespaces & call.nameSpace)) {
            throw CimAssociationFailure{ECimStatus::kInvalidParameter,
                                        "ObjectName " + *request.objectClass + " is not a class"};
        }
        return ClassAnswer(call, *method, declared, *object, filters);
    }
    Inventories inventories(call);
    // Resolved before any output is begun, so that an object that does not exist can still be
    // answered with an error instead of a broken reply.
    const CimInstanceData& object =
        ResolveObject(call, inventories, declared, *request.objectInstance);
    // Plain replies are written while the inventories run; pulls keep items.
    std::string out = open ? std::string() : BeginCimResponse(request.messageId, call.method);
    std::vector<std::string> items;
    std::vector<const CimInstanceData*> seen;  // an instance two associations reach, once
    ForEachLink(declared, inventories, object, filters, [&](const Link& link) {
        std::string item;
        if (method->references) {
            // Item is done with association when it returns, so a local is enough; what it points
            // to belongs to inventories.
            const CimAssociationData association = link.Data(object);
            item = Item(call, method->shape, nullptr, &association);
        } else if (std::find(seen.begin(), seen.end(), link.other) == seen.end()) {
            seen.push_back(link.other);
            item = Item(call, method->shape, link.other, nullptr);
        } else {
            return;
        }
        if (open) {
            items.push_back(std::move(item));
        } else {
            out += item;
            // spill may send and clear out between items, so only whole items are added before it,
            // and what is returned at the end may be just the rest of the reply.
            call.spill(out);
        }
    });
    if (open) return Respond(call, method->shape, std::move(items));
    EndCimResponse(out);
    return out;
}

}  // namespace hvk::server::internal
