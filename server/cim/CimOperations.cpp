/*
 * Turns one CIM-XML POST into a finished WbemReply. HandleCimPost checks the headers against the
 * parsed body, passes calls on the indication classes to CimIndications, and otherwise finds the
 * method in a table and runs its handler through Execute. A handler receives its surroundings in a
 * Call and returns response text; instances are read through VisitInstances, and long replies
 * leave early through Spill. Refusals travel as CimFailure up to HandleCimPost, which alone knows
 * whether part of the reply has already gone out. The Open and Pull handlers meet in a
 * CimEnumerations object, which carries results from one request to the next.
 */
#include "server/cim/CimOperations.h"

#include <cstddef>
#include <string_view>

#include <unistd.h>

#include "host/HVKException.h"
#include "server/cim/CimAssociations.h"
#include "server/cim/CimClassView.h"
#include "server/cim/CimEnumerations.h"
#include "server/cim/CimIndications.h"
#include "server/cim/CimInterop.h"
#include "server/cim/CimQualifiers.h"
#include "server/cim/CimQuery.h"
#include "server/cim/CimRequest.h"
#include "server/cim/CimXml.h"
#include "server/http/AsciiText.h"
#include "server/http/WbemLimits.h"

namespace hvk::server {

// The operations are the one public face of the folder's internals.
using namespace internal;

namespace {

// A request that reached the operation and failed there: HTTP 200 with ERROR.
// Thrown and caught only within this file.
struct CimFailure {
    ECimStatus code;
    std::string description;
};

// Returns 0 to 15, or -1 when c is no hex digit; PercentDecode needs the negative value to leave a
// malformed escape as it is.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes %XX byte by byte and copies the rest: "root%2Fcimv2" becomes "root/cimv2", since 2 * 16
// + 15 = 47 is the slash. Malformed escapes such as "%zz" stay in the text, so decoding has no
// failure of its own and the later comparison decides.
std::string PercentDecode(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie within the text: in "%2F" (size 3) 0 + 2 < 3 holds, in "%2" it does
        // not, and the percent sign is copied as it stands.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = HexDigit(text[i + 1]), low = HexDigit(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                // Moves to the second digit; the loop's own ++i then steps past it.
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// For requests refused before an operation runs. The answer is an HTTP error status with a
// CIMError header and a plain text body, not a CIM-XML document.
WbemReply HttpError(const CimProtocolError& error) {
    WbemReply reply;
    reply.status = error.HttpStatus();
    reply.headers.emplace_back("CIMError", error.CimError());
    reply.body = std::string(error.what()) + "\n";
    return reply;
}

// Used for replies returned whole and for the head that Spill sends, so that both kinds carry the
// same CIM headers.
std::vector<std::pair<std::string, std::string>> CimHeaders() {
    return {{"CIMOperation", "MethodResponse"}};
}

WbemReply CimResponse(std::string body) {
    WbemReply reply;
    reply.headers = CimHeaders();
    reply.body = std::move(body);
    return reply;
}

// DSP0200: CIMOperation must say MethodCall; CIMMethod and CIMObject must be
// present and agree with the body.
void CheckHeaders(const WbemPost& post, const CimRequest& request) {
    // A missing header is refused just as a wrong one is. The comparison trims the header and
    // ignores case.
    if (!post.cimMethod || !CimNameEquals(Trim(*post.cimMethod), request.method)) {
        throw CimProtocolError(400, "header-mismatch",
                               "the CIMMethod header does not match the method call");
    }
    if (!post.cimObject) {
        throw CimProtocolError(400, "header-mismatch", "the CIMObject header is missing");
    }
    // An extrinsic call's CIMObject names an object path instead of a bare namespace, so for those
    // its presence is enough. Clients may percent-encode the header, hence the decoding before the
    // comparison.
    if (request.intrinsic &&
        !CimNameEquals(PercentDecode(std::string(Trim(*post.cimObject))), request.nameSpace)) {
        throw CimProtocolError(400, "header-mismatch",
                               "the CIMObject header does not match the namespace");
    }
}

// ---- one call -------------------------------------------------------------

const char kTooLarge[] = "reply too large; use a pull operation or a PropertyList";

// How much of the reply has gone out while it is made.
struct Streaming {
    WbemReplyStream* stream;  // null: the reply is returned whole
    std::uint64_t cap;        // 0: none
    // Bytes already handed to the stream; CheckCap adds to them what is about to follow.
    std::uint64_t sent = 0;
    // Set once the head has gone out. From then on status and headers are fixed, and a failure can
    // be reported only as a late one.
    bool begun = false;

    // Reaching the cap exactly is allowed: with a cap of 1000 and 900 bytes sent, 100 more pass
    // and 101 throw. For a reply returned whole, sent stays 0 and the size of the text alone
    // counts.
    void CheckCap(std::size_t more) const {
        if (cap && sent + more > cap) throw CimFailure{ECimStatus::kFailed, kTooLarge};
    }
};

// What a handler needs for one request, put together in Execute. It holds references, pointers and
// views to objects owned elsewhere, so neither a Call nor a lambda that captures it may be kept
// after the handler returns.
struct Call {
    const CimRequest& request;
    const std::string& method;  // canonical spelling
    const WbemRequestRunner& run;
    const WbemProcessRunner& narrowed;
    CimEnumerations& enumerations;
    // A single bit, tested against ClassFact::namespaces, which is a mask and may have several
    // bits set.
    unsigned nameSpace;       // CatalogNamespace bit
    std::string_view nsName;  // the namespace's own name, for paths and contexts
    std::size_t* kept;        // instances collected (the access log's count)
    // Whose pull contexts this call may use.
    const std::string& owner;
    Streaming* streaming;
};

const char kXmlType[] = "application/xml; charset=\"utf-8\"";

// Called between instances: past a chunk's worth, what out holds goes to the
// stream (the head first), and out starts again.
void Spill(const Call& call, std::string& out) {
    Streaming& streaming = *call.streaming;
    // Checked before the stream is looked at, so the cap also stops a reply that is gathered
    // whole, while it is still growing and not just at its end.
    streaming.CheckCap(out.size());
    // A reply that stays below kReplyChunkBytes does not begin streaming, so a failure in it can
    // still be answered with an ordinary CIM error.
    if (!streaming.stream || out.size() < kReplyChunkBytes) return;
    if (!streaming.begun) {
        streaming.stream->Begin(CimHeaders(), kXmlType);
        streaming.begun = true;
    }
    // Counted before the move, because the size of out cannot be relied on afterwards.
    streaming.sent += out.size();
    streaming.stream->Write(std::move(out));
    // A moved-from string is valid but its content is unspecified; clearing it makes sure that the
    // next chunk starts empty.
    out.clear();
}

// "root/cimv2", "root/interop" and its alias "interop", in any case.
unsigned NamespaceBit(const std::string& name) {
    if (CimNameEquals(name, kCimV2Namespace)) return kCimV2;
    if (CimNameEquals(name, kInteropNamespace) || CimNameEquals(name, kInteropAlias))
        return kInterop;
    // Zero shares no bit with any class; Execute turns it into an invalid namespace error before a
    // handler runs.
    return 0;
}

// An explicit FALSE wins over a default of true. The default belongs to the operation, not to the
// parameter: LocalOnly defaults to true for classes and to false for instances, while
// DeepInheritance defaults to true for instance enumerations and to false for class enumerations.
bool Flag(const std::optional<bool>& value, bool byDefault) { return value ? *value : byDefault; }

// The class of that name in the call's namespace, or null.
const ClassFact* ClassIn(const Call& call, std::string_view name) {
    const ClassFact* fact = FindClass(name);
    // A class that the catalog has, but not in this namespace, counts as unknown, so the error is
    // the same as for a name that does not exist.
    return fact && (fact->namespaces & call.nameSpace) ? fact : nullptr;
}

// missingCode is the status for an unknown class, since operations differ: GetClass answers not
// found, the instance enumerations answer invalid class. A request without ClassName is an invalid
// parameter in both cases.
const ClassFact& RequiredClass(const Call& call, ECimStatus missingCode) {
    if (!call.request.className)
        throw CimFailure{ECimStatus::kInvalidParameter, "ClassName is missing"};
    const ClassFact* fact = ClassIn(call, *call.request.className);
    if (!fact) throw CimFailure{missingCode, "no class " + *call.request.className};
    return *fact;
}

std::vector<const ClassFact*> InstanceClasses(const Call& call, const ClassFact& base) {
    return InstanceClassesBelow(base, call.nameSpace);
}

// The one kind of call into a plug-in; its failures become CIM_ERR_FAILED.
template <typename Request>
void CallPlugin(Request request) {
    // Only THVKException is translated. A CimFailure thrown from within the request, as by Spill
    // when the reply passes its cap, is not caught here and keeps its own code and text.
    try {
        request();
    } catch (const NZORHVK20::THVKException& error) {
        const auto& code = error.GetStatusCode();
        throw CimFailure{ECimStatus::kFailed, "the request failed with status " +
                                                  std::to_string(code.GetCode()) + ": " +
                                                  code.TranslateStatusCode()};
    }
}

// Every instance of fact that keep admits, handed to use as its source
// makes them. With pids, where fact's Handle is a pid and its plug-in takes
// a narrowed request, only those processes are read (keep still decides).
template <typename Keep, typename Use>
void VisitInstances(const Call& call, const ClassFact& fact, Keep keep, Use use,
                    const std::vector<pid_t>* pids = nullptr) {
    // A class whose source is neither kPlugin nor kServer, such as kNone, passes both branches and
    // yields no instances without an error.
    if (fact.source == ClassSource::kPlugin) {
        const std::string name(fact.name);
        const std::function<void(const NZORHVK20::ICIMInstance&)> collect =
            [&](const NZORHVK20::ICIMInstance& instance) {
                // keep sees the properties before a CimInstanceData is built, so a rejected
                // instance costs no such object and is not counted.
                if (keep(instance.GetProperties())) {
                    ++*call.kept;
                    use(CimInstanceData{&fact, instance.GetProperties()});
                }
            };
        // Tells whether the narrowed runner took the request; if not, the class is read in full. A
        // narrowed runner that returns false must not have called collect, or instances would come
        // twice. Null pids means no restriction, while an empty list is a restriction to no
        // process at all.
        bool narrowed = false;
        if (pids && call.narrowed && HandleIsPid(fact))
            CallPlugin([&] { narrowed = call.narrowed(name, *pids, collect); });
        if (!narrowed) CallPlugin([&] { call.run(name, collect); });
    } else if (fact.source == ClassSource::kServer) {
        for (CimInstanceData& instance : ServerInstances(fact)) {
            // The loop owns these instances, so use may take them over by move.
            if (keep(instance.properties)) use(std::move(instance));
        }
    }
}

const auto kEvery = [](const auto&) { return true; };

// Every instance of fact that keep admits, copied.
template <typename Keep>
void CollectInstances(const Call& call, const ClassFact& fact, std::vector<CimInstanceData>& out,
                      Keep keep, const std::vector<pid_t>* pids = nullptr) {
    // Instances are appended while the visit runs, so keep may look at out to see what has been
    // found so far; GetInstance stops collecting after its first match that way.
    VisitInstances(
        call, fact, keep, [&](CimInstanceData&& instance) { out.push_back(std::move(instance)); },
        pids);
}

// Every instance below base, as it comes.
template <typename Use>
void VisitAllInstances(const Call& call, const ClassFact& base, Use use) {
    for (const ClassFact* fact : InstanceClasses(call, base)) {
        VisitInstances(call, *fact, kEvery, use);
    }
}

// The properties of instances of `fact` that a reply to a request on
// `requested` carries. DeepInheritance false keeps the requested class's
// properties only; LocalOnly keeps those defined or overridden in the
// requested class (and, with DeepInheritance, in its subclasses).
CimSelection Selection(const ClassFact& fact, const ClassFact& requested, bool deep, bool localOnly,
                       const std::optional<std::vector<std::string>>& list) {
    const auto& properties = ViewOf(fact).Properties();
    // Starts with everything kept, and the tests below can only clear a flag, so a property must
    // pass the depth, LocalOnly and list tests together. The flags are indexed by this class's
    // property view, which makes a selection usable for instances of fact alone.
    CimSelection keep(properties.size(), true);
    for (std::size_t i = 0; i < properties.size(); ++i) {
        const PropertyFact& property = *properties[i].fact;
        // Drops what a subclass adds: a property in the view of fact that requested does not know
        // disappears when deep is false.
        if (!deep && !FindProperty(requested, property.name)) keep[i] = false;
        if (localOnly) {
            bool local = false;
            if (deep) {
                // With depth, what counts is the class the property comes from: one whose origin
                // lies above requested is not local, one that a subclass introduces is.
                local = IsSubclassOf(*properties[i].origin, requested);
            } else {
                // Without depth, the properties that requested itself lists decide; one that it
                // merely inherits is not among them.
                for (const PropertyFact& own : requested.properties) {
                    local = local || CimNameEquals(own.name, property.name);
                }
            }
            keep[i] = keep[i] && local;
        }
        // No list leaves the selection alone, but an empty list clears every flag, so the
        // instances come without properties. Names in the list that the class does not have are
        // ignored.
        if (list) {
            bool listed = false;
            for (const std::string& name : *list)
                listed = listed || CimNameEquals(name, property.name);
            keep[i] = keep[i] && listed;
        }
    }
    return keep;
}

// LocalOnly defaults to true in DSP0200 but is deprecated for instances;
// only an explicit TRUE narrows the properties.
CimSelection InstanceSelection(const Call& call, const ClassFact& fact, const ClassFact& requested,
                               bool deep) {
    return Selection(fact, requested, deep, Flag(call.request.localOnly, false),
                     call.request.propertyList);
}

// ---- instance operations --------------------------------------------------

std::string Associations(const Call& call);

std::string EnumerateInstances(const Call& call) {
    const ClassFact& requested = RequiredClass(call, ECimStatus::kInvalidClass);
    // Associations receives the same Call and tells the operation from call.method, so one
    // function can stand in for this handler and for the other enumerations.
    if (IsAssociationClass(requested)) return Associations(call);
    const bool deep = Flag(call.request.deepInheritance, true);
    const bool classOrigin = Flag(call.request.includeClassOrigin, false);
    std::string out = BeginCimResponse(call.request.messageId, call.method);
    for (const ClassFact* fact : InstanceClasses(call, requested)) {
        // Made once per class and not once per request, because the flags follow the property
        // order of that class.
        const CimSelection selection = InstanceSelection(call, *fact, requested, deep);
        VisitInstances(call, *fact, kEvery, [&](const CimInstanceData& instance) {
            out += "<VALUE.NAMEDINSTANCE>\n";
            AppendInstanceName(out, instance);
            AppendInstance(out, instance, selection, classOrigin);
            out += "</VALUE.NAMEDINSTANCE>\n";
            // Comes after the closing tag, so what is sent consists of whole instances and a chunk
            // does not end inside one.
            Spill(call, out);
        });
    }
    EndCimResponse(out);
    // After a spill this is just the tail of the reply; HandleCimPost returns it as the body that
    // follows the streamed part.
    return out;
}

std::string EnumerateInstanceNames(const Call& call) {
    const ClassFact& requested = RequiredClass(call, ECimStatus::kInvalidClass);
    if (IsAssociationClass(requested)) return Associations(call);
    std::string out = BeginCimResponse(call.request.messageId, call.method);
    VisitAllInstances(call, requested, [&](const CimInstanceData& instance) {
        AppendInstanceName(out, instance);
        Spill(call, out);
    });
    EndCimResponse(out);
    return out;
}

// Key bindings of an instance name: keys of the class, each at most once,
// and the last key among them (the one that tells instances apart within
// their scope, as Handle does for a process).
void CheckKeys(const CimInstanceName& name, const ClassFact& fact) {
    const CimClassView& view = ViewOf(fact);
    if (view.Keys().empty())
        throw CimFailure{ECimStatus::kInvalidParameter, "the class has no keys"};
    // Keys() holds positions in Properties(). back() needs at least one key, which is why the
    // empty case is refused first.
    const std::string last(view.Properties()[view.Keys().back()].fact->name);
    bool named = false;
    for (std::size_t i = 0; i < name.keys.size(); ++i) {
        const std::string& key = name.keys[i].first;
        const auto index = view.Find(key);
        if (!index || !view.Properties()[*index].fact->key) {
            throw CimFailure{ECimStatus::kInvalidParameter,
                             key + " is not a key of " + std::string(fact.name)};
        }
        // Compared with the bindings before it and without regard to case, so Handle and HANDLE in
        // one path are the same key bound twice.
        for (std::size_t j = 0; j < i; ++j) {
            if (CimNameEquals(name.keys[j].first, key)) {
                throw CimFailure{ECimStatus::kInvalidParameter,
                                 "InstanceName binds " + key + " twice"};
            }
        }
        named = named || CimNameEquals(key, last);
    }
    // Keys other than the last may be left out; Matches then does not compare them, so a shorter
    // path is accepted.
    if (!named)
        throw CimFailure{ECimStatus::kInvalidParameter, "InstanceName lacks the key " + last};
}

// Key names compare without regard to case, values by their exact text, so a number must be
// written just as ToString writes it. An empty key list would match any instance; CheckKeys
// prevents that by demanding the last key.
bool Matches(const NZORHVK20::TCIMPropertyList& properties, const CimInstanceName& name) {
    for (const auto& [key, text] : name.keys) {
        const NZORHVK20::TCIMValue* value = nullptr;
        for (const auto& property : properties) {
            if (CimNameEquals(property.first, key)) {
                value = &property.second;
                break;
            }
        }
        if (!value || value->ToString() != text) return false;
    }
    return true;
}

// The process a path's Handle names (none when its text names no process);
// nullopt for a path without Handle.
std::optional<std::vector<pid_t>> PidsNamed(const CimInstanceName& name) {
    // The two empty results differ. An empty list, from a Handle that is not a pid, makes a
    // narrowed visit read no process; nullopt, from a path without Handle, makes VisitInstances
    // read the class without narrowing.
    for (const auto& [key, value] : name.keys) {
        if (!CimNameEquals(key, "Handle")) continue;
        const auto pid = PidOfHandle(value);
        return pid ? std::vector<pid_t>{*pid} : std::vector<pid_t>{};
    }
    return std::nullopt;
}

// The class whose instances may hold the named one: the one its
// CreationClassName key names, else the first under the path's class.
const ClassFact* ChosenClass(const Call& call, const CimInstanceName& name,
                             const ClassFact& requested) {
    for (const auto& [key, value] : name.keys) {
        if (!CimNameEquals(key, "CreationClassName")) continue;
        const ClassFact* chosen = ClassIn(call, value);
        // A CreationClassName that is unknown here, has no source of instances or does not lie
        // under the path's class cannot lead to a match. The caller answers not found, not invalid
        // class, because the path's own class is valid.
        if (!chosen || chosen->source == ClassSource::kNone || !IsSubclassOf(*chosen, requested)) {
            return nullptr;
        }
        return chosen;
    }
    const auto classes = InstanceClasses(call, requested);
    // No class below requested may have instances in this namespace, and front() on an empty
    // vector would be undefined.
    return classes.empty() ? nullptr : classes.front();
}

std::string GetInstance(const Call& call) {
    if (!call.request.instanceName) {
        throw CimFailure{ECimStatus::kInvalidParameter, "InstanceName is missing"};
    }
    const CimInstanceName& name = *call.request.instanceName;
    const ClassFact* requested = ClassIn(call, name.className);
    if (!requested) throw CimFailure{ECimStatus::kInvalidClass, "no class " + name.className};
    // Bad keys are refused before a plug-in is asked, and after the class check, since the keys
    // can only be judged against a known class.
    CheckKeys(name, *requested);
    const ClassFact* fact = ChosenClass(call, name, *requested);
    if (!fact) throw CimFailure{ECimStatus::kNotFound, "no such instance"};
    const auto pids = PidsNamed(name);
    std::vector<CimInstanceData> instances;
    CollectInstances(
        call, *fact, instances,
        [&](const NZORHVK20::TCIMPropertyList& properties) {
            // Once one instance is held, the filter rejects the rest, so at most one is collected.
            // The visit itself is not cut short.
            return instances.empty() && Matches(properties, name);
        },
        pids ? &*pids : nullptr);
    if (instances.empty()) throw CimFailure{ECimStatus::kNotFound, "no such instance"};
    std::string out = BeginCimResponse(call.request.messageId, call.method);
    // The selection is made for the class the instance was found in, with depth on, so properties
    // that a subclass adds to the path's class are included.
    AppendInstance(out, instances.front(), InstanceSelection(call, *fact, *requested, true),
                   Flag(call.request.includeClassOrigin, false));
    EndCimResponse(out);
    return out;
}

// ---- class operations -----------------------------------------------------

CimClassOptions ClassOptions(const Call& call) {
    CimClassOptions options;
    options.localOnly = Flag(call.request.localOnly, true);
    options.includeQualifiers = Flag(call.request.includeQualifiers, true);
    options.includeClassOrigin = Flag(call.request.includeClassOrigin, false);
    // Points into the request, so the options must not outlive the call; null stands for no
    // PropertyList, which differs from an empty one.
    options.propertyList = call.request.propertyList ? &*call.request.propertyList : nullptr;
    return options;
}

std::string GetClass(const Call& call) {
    const ClassFact& fact = RequiredClass(call, ECimStatus::kNotFound);
    std::string out = BeginCimResponse(call.request.messageId, call.method);
    AppendClass(out, fact, ClassOptions(call));
    EndCimResponse(out);
    return out;
}

// The classes EnumerateClasses and EnumerateClassNames answer with: with no
// ClassName the root classes (or all), else the direct subclasses (or all
// below), in catalog order.
std::vector<const ClassFact*> ClassesBelow(const Call& call) {
    const ClassFact* base = nullptr;
    if (call.request.className) {
        base = ClassIn(call, *call.request.className);
        if (!base)
            throw CimFailure{ECimStatus::kInvalidClass, "no class " + *call.request.className};
    }
    const bool deep = Flag(call.request.deepInheritance, false);
    std::vector<const ClassFact*> classes;
    for (const ClassFact& fact : kClasses) {
        // The base class is not part of its own result, with or without depth.
        if (!(fact.namespaces & call.nameSpace) || &fact == base) continue;
        const ClassFact* super = FindClass(fact.superclass);
        // A class without a superclass in the catalog counts as a root. If root A has child B and
        // B has child C, a request on A gives B, and with depth B and C; a request without
        // ClassName gives A, and with depth all three.
        const bool below =
            base ? (deep ? IsSubclassOf(fact, *base) : super == base) : (deep || !super);
        if (below) classes.push_back(&fact);
    }
    return classes;
}

std::string EnumerateClasses(const Call& call) {
    const CimClassOptions options = ClassOptions(call);
    std::string out = BeginCimResponse(call.request.messageId, call.method);
    // Class replies are gathered whole and not spilled, so their size is first checked against the
    // cap in HandleCimPost.
    for (const ClassFact* fact : ClassesBelow(call)) AppendClass(out, *fact, options);
    EndCimResponse(out);
    return out;
}

std::string EnumerateClassNames(const Call& call) {
    std::string out = BeginCimResponse(call.request.messageId, call.method);
    for (const ClassFact* fact : ClassesBelow(call)) AppendClassName(out, fact->name);
    EndCimResponse(out);
    return out;
}

// ---- pull operations ------------------------------------------------------

const std::string& HostName() {
    // Read on first use and then kept until the process ends, so a later change of the host name
    // is not seen. The language makes this initialisation safe when several requests arrive at
    // once.
    static const std::string name = [] {
        char buffer[256] = {};
        // Passing 255 of the 256 zeroed bytes keeps a final zero in place, so the text ends within
        // the buffer even if a long name is cut off without a terminator. A failed call or an
        // empty name falls back to localhost.
        if (gethostname(buffer, sizeof buffer - 1) != 0 || !buffer[0])
            return std::string("localhost");
        return std::string(buffer);
    }();
    return name;
}

// Makes one finished item of an enumeration. Items are kept as XML text, so a later Pull can send
// them without reading the inventory again.
std::string InstanceWithPath(const Call& call, const CimInstanceData& instance,
                             const CimSelection& selection, bool classOrigin) {
    std::string item = "<VALUE.INSTANCEWITHPATH>\n";
    AppendInstancePath(item, HostName(), call.nsName, instance);
    AppendInstance(item, instance, selection, classOrigin);
    item += "</VALUE.INSTANCEWITHPATH>\n";
    return item;
}

// The parameters every Open shares: refused before any inventory is taken.
std::chrono::seconds CheckOpen(const Call& call) {
    if (Flag(call.request.continueOnError, false)) {
        throw CimFailure{ECimStatus::kContinuationOnErrorNotSupported,
                         "ContinueOnError is not supported"};
    }
    // The same two request fields serve FilterQuery and Query, with filterQuery telling them
    // apart. A filter language sent without a filter is therefore refused here too.
    if (call.request.query || call.request.queryLanguage) {
        throw CimFailure{ECimStatus::kFilteredEnumerationNotSupported,
                         "FilterQuery is not supported; use OpenQueryInstances"};
    }
    return CimEnumerations::Timeout(call.request.operationTimeout);
}

// Used by Open and Pull alike. At the end of the sequence the context is given without a value, as
// there is nothing left to pull; until then the client sends it back with its next Pull.
std::string PullResponse(const Call& call, const CimEnumerations::Batch& batch) {
    std::string out = BeginCimResponse(call.request.messageId, call.method);
    for (const std::string& item : batch.items) out += item;
    EndCimResponse(
        out, {{"EnumerationContext", "string",
               batch.endOfSequence ? std::nullopt : std::optional<std::string>(batch.context)},
              {"EndOfSequence", "boolean", batch.endOfSequence ? "TRUE" : "FALSE"}});
    return out;
}

std::string OpenEnumerateInstances(const Call& call) {
    // Runs before the class is looked up, so an unsupported parameter is reported ahead of an
    // unknown class, and both ahead of any reading.
    const std::chrono::seconds timeout = CheckOpen(call);
    const ClassFact& requested = RequiredClass(call, ECimStatus::kInvalidClass);
    if (IsAssociationClass(requested)) return Associations(call);
    const bool deep = Flag(call.request.deepInheritance, true);
    const bool classOrigin = Flag(call.request.includeClassOrigin, false);
    std::vector<std::string> items;
    for (const ClassFact* fact : InstanceClasses(call, requested)) {
        // Open has no LocalOnly: every property of the requested depth.
        const CimSelection selection =
            Selection(*fact, requested, deep, false, call.request.propertyList);
        VisitInstances(call, *fact, kEvery, [&](const CimInstanceData& instance) {
            items.push_back(InstanceWithPath(call, instance, selection, classOrigin));
        });
    }
    // All items are rendered before the enumeration opens, so later pulls see the inventory as it
    // was at this moment. A missing MaxObjectCount counts as 0 here, whereas Pull insists on the
    // parameter.
    return PullResponse(
        call, call.enumerations.Open(CimEnumerations::Kind::kInstancesWithPath,
                                     std::string(call.nsName), std::move(items),
                                     call.request.maxObjectCount.value_or(0), timeout, call.owner));
}

std::string OpenEnumerateInstancePaths(const Call& call) {
    const std::chrono::seconds timeout = CheckOpen(call);
    const ClassFact& requested = RequiredClass(call, ECimStatus::kInvalidClass);
    if (IsAssociationClass(requested)) return Associations(call);
    std::vector<std::string> items;
    VisitAllInstances(call, requested, [&](const CimInstanceData& instance) {
        std::string item;
        AppendInstancePath(item, HostName(), call.nsName, instance);
        items.push_back(std::move(item));
    });
    return PullResponse(
        call, call.enumerations.Open(CimEnumerations::Kind::kInstancePaths,
                                     std::string(call.nsName), std::move(items),
                                     call.request.maxObjectCount.value_or(0), timeout, call.owner));
}

const std::string& RequiredContext(const Call& call) {
    if (!call.request.enumerationContext) {
        throw CimFailure{ECimStatus::kInvalidParameter, "EnumerationContext is missing"};
    }
    return *call.request.enumerationContext;
}

// Hands over kind, namespace and owner along with the context, so that CimEnumerations can judge
// whether this call fits the enumeration. Its refusals are not handled here; Execute turns them
// into CIM errors.
std::string Pull(const Call& call, CimEnumerations::Kind kind) {
    const std::string& context = RequiredContext(call);
    if (!call.request.maxObjectCount) {
        throw CimFailure{ECimStatus::kInvalidParameter, "MaxObjectCount is missing"};
    }
    return PullResponse(call, call.enumerations.Pull(context, kind, std::string(call.nsName),
                                                     *call.request.maxObjectCount, call.owner));
}

std::string PullInstancesWithPath(const Call& call) {
    return Pull(call, CimEnumerations::Kind::kInstancesWithPath);
}

std::string PullInstancePaths(const Call& call) {
    return Pull(call, CimEnumerations::Kind::kInstancePaths);
}

std::string CloseEnumeration(const Call& call) {
    call.enumerations.Close(RequiredContext(call), std::string(call.nsName), call.owner);
    // Closing returns no value, so Begin and End both get false; the two flags must agree for the
    // markup to match.
    std::string out = BeginCimResponse(call.request.messageId, call.method, false);
    EndCimResponse(out, {}, false);
    return out;
}

std::string EnumerationCount(const Call& call) {
    const std::uint64_t count =
        call.enumerations.Count(RequiredContext(call), std::string(call.nsName), call.owner);
    std::string out = BeginCimResponse(call.request.messageId, call.method);
    AppendValue(out, std::to_string(count));
    out += '\n';
    EndCimResponse(out);
    return out;
}

// ---- queries --------------------------------------------------------------

struct PreparedQuery {
    CimQuery query;
    const ClassFact* fact;  // the FROM class
};

// Parses and checks the query for ExecQuery and OpenQueryInstances; the fact it returns is not
// null, which RunQuery relies on. The two operations name their parameters differently, and
// filterQuery picks the names used in the error texts.
PreparedQuery PrepareQuery(const Call& call) {
    const char* languageName = call.request.filterQuery ? "FilterQueryLanguage" : "QueryLanguage";
    if (!call.request.queryLanguage) {
        throw CimFailure{ECimStatus::kInvalidParameter, std::string(languageName) + " is missing"};
    }
    if (!call.request.query) {
        throw CimFailure{ECimStatus::kInvalidParameter,
                         call.request.filterQuery ? "FilterQuery is missing" : "Query is missing"};
    }
    const std::string& language = *call.request.queryLanguage;
    // Judged before parsing, so a query in another language is refused for its language and not
    // for its syntax. Both accepted languages go through the same parser.
    if (!CimNameEquals(language, "WQL") && !CimNameEquals(language, "DMTF:CQL")) {
        throw CimFailure{ECimStatus::kQueryLanguageNotSupported,
                         "query language " + language + " is not supported (WQL, DMTF:CQL)"};
    }
    try {
        PreparedQuery prepared{ParseCimQuery(*call.request.query), nullptr};
        prepared.fact = ClassIn(call, prepared.query.className);
        if (!prepared.fact) {
            // Thrown as a query error, with the position of the class name, so that an unknown
            // FROM class is reported through the catch below as an invalid query, like a mistake
            // in the syntax.
            throw CimQueryError(prepared.query.classPosition,
                                "no class " + prepared.query.className);
        }
        CheckCimQuery(prepared.query, *prepared.fact);
        return prepared;
    } catch (const CimQueryError& error) {
        throw CimFailure{ECimStatus::kInvalidQuery, error.what()};
    }
}

// Every instance below the FROM class that the WHERE clause admits, with the
// selection of the SELECT list for each of their classes.
template <typename Emit>
void RunQuery(const Call& call, const PreparedQuery& prepared, Emit emit) {
    // A WHERE clause that names the Handles reads only those processes.
    std::optional<std::vector<pid_t>> pids;
    if (const auto handles = CimQueryEqualTexts(prepared.query, "Handle")) {
        // Set even if none of the texts turns out to be a pid: the list is then empty and a
        // narrowed visit reads no process. Without such a condition pids stays unset and the
        // classes are read without narrowing.
        pids.emplace();
        for (const std::string& handle : *handles) {
            if (const auto pid = PidOfHandle(handle)) pids->push_back(*pid);
        }
    }
    for (const ClassFact* fact : InstanceClasses(call, *prepared.fact)) {
        std::optional<std::vector<std::string>> list;
        // Stays unset when the query asks for all properties, which Selection takes as no
        // restriction; an empty list would remove them all.
        if (!prepared.query.allProperties) list = prepared.query.properties;
        // The class stands in as its own requested class with depth on, so the SELECT list is all
        // that can narrow the properties, and subclass properties stay available.
        const CimSelection selection = Selection(*fact, *fact, true, false, list);
        VisitInstances(
            call, *fact,
            [&](const NZORHVK20::TCIMPropertyList& properties) {
                // The whole WHERE clause is tested again on the narrowed instances, since the pids
                // only reduce what is read. It is evaluated against the FROM class, as it was
                // checked, and a property that the instance lacks is passed as null.
                return CimQueryMatches(prepared.query, *prepared.fact, [&](std::string_view name) {
                    for (const auto& property : properties) {
                        if (property.first == name) return &property.second;
                    }
                    return static_cast<const NZORHVK20::TCIMValue*>(nullptr);
                });
            },
            [&](const CimInstanceData& instance) { emit(instance, selection); },
            pids ? &*pids : nullptr);
    }
}

std::string ExecQuery(const Call& call) {
    const PreparedQuery prepared = PrepareQuery(call);
    std::string out = BeginCimResponse(call.request.messageId, call.method);
    RunQuery(call, prepared, [&](const CimInstanceData& instance, const CimSelection& selection) {
        out += "<VALUE.OBJECTWITHPATH>\n";
        AppendInstancePath(out, HostName(), call.nsName, instance);
        AppendInstance(out, instance, selection, false);
        out += "</VALUE.OBJECTWITHPATH>\n";
        Spill(call, out);
    });
    EndCimResponse(out);
    return out;
}

std::string OpenQueryInstances(const Call& call) {
    // CheckOpen cannot be used here, because it refuses any query and this operation requires one.
    // The checks still come before the inventory is read.
    if (Flag(call.request.continueOnError, false)) {
        throw CimFailure{ECimStatus::kContinuationOnErrorNotSupported,
                         "ContinueOnError is not supported"};
    }
    if (Flag(call.request.returnQueryResultClass, false)) {
        throw CimFailure{ECimStatus::kNotSupported, "ReturnQueryResultClass is not supported"};
    }
    const std::chrono::seconds timeout = CimEnumerations::Timeout(call.request.operationTimeout);
    const PreparedQuery prepared = PrepareQuery(call);
    std::vector<std::string> items;
    RunQuery(call, prepared, [&](const CimInstanceData& instance, const CimSelection& selection) {
        std::string item;
        // These items carry no path, unlike those of the other Open operations, and are filed
        // under a kind of their own, which PullInstances names.
        AppendInstance(item, instance, selection, false);
        items.push_back(std::move(item));
    });
    return PullResponse(
        call, call.enumerations.Open(CimEnumerations::Kind::kInstances, std::string(call.nsName),
                                     std::move(items), call.request.maxObjectCount.value_or(0),
                                     timeout, call.owner));
}

std::string PullInstances(const Call& call) {
    return Pull(call, CimEnumerations::Kind::kInstances);
}

// ---- associations and qualifiers ------------------------------------------

std::string Associations(const Call& call) {
    std::chrono::seconds timeout{};
    // rfind from position 0 is a prefix test: "OpenReferenceInstances" passes, "References" does
    // not. It may be case sensitive because call.method holds the table's spelling. Other methods
    // leave the timeout at zero.
    if (call.method.rfind("Open", 0) == 0) timeout = CheckOpen(call);
    // Lends this file's reading, selecting, spilling and opening to the association code as
    // callbacks. They capture call by reference and so are valid only while this function runs.
    return AnswerAssociationCall(CimAssociationCall{
        call.request, call.method, call.nameSpace, call.nsName, HostName(),
        [&call](const ClassFact& fact, const auto& keep, const auto& use,
                const std::vector<pid_t>* pids) { VisitInstances(call, fact, keep, use, pids); },
        [&call](const ClassFact& fact) {
            return Selection(fact, fact, true, false, call.request.propertyList);
        },
        [&call](std::string& out) { Spill(call, out); },
        [&call, timeout](CimEnumerations::Kind kind, std::vector<std::string> items) {
            return PullResponse(
                call, call.enumerations.Open(kind, std::string(call.nsName), std::move(items),
                                             call.request.maxObjectCount.value_or(0), timeout,
                                             call.owner));
        }});
}

// Qualifier declarations are found without looking at the call's namespace, so the answer is the
// same in both.
std::string EnumerateQualifiers(const Call& call) {
    return EnumerateQualifierDeclarations(call.request.messageId, call.method);
}

std::string GetQualifier(const Call& call) {
    if (!call.request.qualifierName) {
        throw CimFailure{ECimStatus::kInvalidParameter, "QualifierName is missing"};
    }
    const QualifierDeclFact* declaration = FindQualifierDecl(*call.request.qualifierName);
    if (!declaration) {
        throw CimFailure{ECimStatus::kNotFound, "no qualifier " + *call.request.qualifierName};
    }
    return GetQualifierDeclaration(call.request.messageId, call.method, *declaration);
}

// ---- dispatch -------------------------------------------------------------

struct Operation {
    // The spelling that Call::method and the reply use, whatever case the client wrote.
    std::string name;
    std::string (*handle)(const Call&);
};

// Everything else (the write operations, ...) is NOT_SUPPORTED.
const Operation* FindOperation(const std::string& name) {
    // Several names may share a handler, which then goes by call.method. The table is static, so a
    // returned pointer stays valid after the function ends.
    static const Operation kOperations[] = {
        {"EnumerateInstances", &EnumerateInstances},
        {"EnumerateInstanceNames", &EnumerateInstanceNames},
        {"GetInstance", &GetInstance},
        {"GetClass", &GetClass},
        {"EnumerateClasses", &EnumerateClasses},
        {"EnumerateClassNames", &EnumerateClassNames},
        {"OpenEnumerateInstances", &OpenEnumerateInstances},
        {"OpenEnumerateInstancePaths", &OpenEnumerateInstancePaths},
        {"PullInstancesWithPath", &PullInstancesWithPath},
        {"PullInstancePaths", &PullInstancePaths},
        {"CloseEnumeration", &CloseEnumeration},
        {"EnumerationCount", &EnumerationCount},
        {"ExecQuery", &ExecQuery},
        {"OpenQueryInstances", &OpenQueryInstances},
        {"PullInstances", &PullInstances},
        {"Associators", &Associations},
        {"AssociatorNames", &Associations},
        {"References", &Associations},
        {"ReferenceNames", &Associations},
        {"OpenAssociatorInstances", &Associations},
        {"OpenAssociatorInstancePaths", &Associations},
        {"OpenReferenceInstances", &Associations},
        {"OpenReferenceInstancePaths", &Associations},
        {"EnumerateQualifiers", &EnumerateQualifiers},
        {"GetQualifier", &GetQualifier},
    };
    for (const Operation& operation : kOperations) {
        if (CimNameEquals(operation.name, name)) return &operation;
    }
    return nullptr;
}

std::string Execute(const CimRequest& request, const Operation& operation,
                    const WbemRequestRunner& run, const WbemProcessRunner& narrowed,
                    CimEnumerations& enumerations, const std::string& owner, std::size_t& kept,
                    Streaming& streaming) {
    const unsigned nameSpace = NamespaceBit(request.nameSpace);
    if (!nameSpace)
        throw CimFailure{ECimStatus::kInvalidNamespace, "no namespace " + request.nameSpace};
    // The parser leaves this text instead of throwing, so a bad parameter is answered as a CIM
    // error and not as an HTTP one. It is looked at after the namespace, whose error therefore
    // comes first.
    if (!request.parameterError.empty()) {
        throw CimFailure{ECimStatus::kInvalidParameter, request.parameterError};
    }
    // The alias is replaced by root/interop in paths and contexts, so an enumeration opened
    // through interop can be continued through root/interop.
    const std::string_view name = nameSpace == kCimV2 ? kCimV2Namespace : kInteropNamespace;
    // The helpers throw failure types of their own; translating them here leaves HandleCimPost
    // with CimFailure alone to catch.
    try {
        return operation.handle(Call{request, operation.name, run, narrowed, enumerations,
                                     nameSpace, name, &kept, owner, &streaming});
    } catch (const CimEnumerations::Refusal& refusal) {
        throw CimFailure{refusal.code, refusal.description};
    } catch (const CimAssociationFailure& failure) {
        throw CimFailure{failure.code, failure.description};
    }
}

// ---- indication subscriptions -----------------------------------------------

WbemReply AnswerIndications(const CimRequest& request, const WbemPost& post,
                            CimIndications& indications) {
    // These replies are made whole and do not use the stream, so a failure can always replace the
    // body. WriteCimError gets true for intrinsic because the caller passes on intrinsic calls
    // only.
    WbemReply reply;
    try {
        reply = CimResponse(indications.Answer(request, post.body, post.owner));
        reply.cimStatus = 0;
    } catch (const CimIndications::Failure& failure) {
        reply = CimResponse(
            WriteCimError(request.messageId, request.method, true, failure.code, failure.description));
        reply.cimStatus = CimStatusCode(failure.code);
    }
    reply.operation = request.method;
    reply.nameSpace = request.nameSpace;
    if (request.className) reply.className = *request.className;
    return reply;
}

}  // namespace

WbemReply HandleCimPost(const WbemPost& post, const WbemRequestRunner& run,
                        const WbemProcessRunner& narrowed,
                        internal::CimIndications* indications) {
    // One object for the whole process, shared by the requests that use this overload; a context
    // opened by one POST would otherwise be unknown to the next.
    static CimEnumerations enumerations;
    return HandleCimPost(post, run, enumerations, narrowed, indications);
}

WbemReply HandleCimPost(const WbemPost& post, const WbemRequestRunner& run,
                        internal::CimEnumerations& enumerations,
                        const WbemProcessRunner& narrowed,
                        internal::CimIndications* indications) {
    CimRequest request;
    try {
        // Checked before the body is parsed. Failures in this block are HTTP errors; later ones
        // are CIM errors in an ordinary reply.
        if (!post.cimOperation || Trim(*post.cimOperation) != "MethodCall") {
            throw CimProtocolError(400, "unsupported-operation", "CIMOperation must be MethodCall");
        }
        request = ParseCimRequest(post.body);
        CheckHeaders(post, request);
    } catch (const CimProtocolError& error) {
        return HttpError(error);
    }
    // Must come before the table lookup: the table also has GetInstance and EnumerateInstances,
    // which would answer from the catalog, and it has no operation that creates or deletes. With
    // no indications object such calls go on to the table.
    if (indications && request.intrinsic && NamespaceBit(request.nameSpace) == kInterop &&
        CimIndications::Handles(request, post.body)) {
        return AnswerIndications(request, post, *indications);
    }

    // Extrinsic methods are not looked up, even if their name is in the table, and end as not
    // supported.
    const Operation* operation = request.intrinsic ? FindOperation(request.method) : nullptr;
    const std::string& method = operation ? operation->name : request.method;
    WbemReply reply;
    std::size_t kept = 0;
    Streaming streaming{post.stream, post.maxReplyBytes};
    try {
        if (!operation) {
            throw CimFailure{ECimStatus::kNotSupported,
                             "method " + request.method + " is not supported"};
        }
        std::string rest =
            Execute(request, *operation, run, narrowed, enumerations, post.owner, kept, streaming);
        // Covers what was added after the last Spill, such as the closing markup. In a streamed
        // reply a failure here becomes a late one.
        streaming.CheckCap(rest.size());
        reply = CimResponse(std::move(rest));
        reply.cimStatus = 0;
    } catch (const CimFailure& failure) {
        if (streaming.begun) {
            // The head and some instances have already gone out, so an error document can no
            // longer take their place. The body stays empty, the error goes into lateFailure, and
            // the count of instances is kept.
            reply = CimResponse({});
            reply.lateFailure = WbemLateFailure{CimStatusCode(failure.code), failure.description};
        } else {
            reply = CimResponse(WriteCimError(request.messageId, method, request.intrinsic,
                                              failure.code, failure.description));
            // Nothing that was collected reaches the client in this case, so the count goes back
            // to zero.
            kept = 0;
        }
        reply.cimStatus = CimStatusCode(failure.code);
    }
    // When true, the body is not a complete document but what follows the chunks already written.
    reply.streamed = streaming.begun;
    reply.operation = method;
    reply.nameSpace = request.nameSpace;
    if (request.className) reply.className = *request.className;
    // If a request has both, the class of the instance path takes precedence over ClassName.
    if (request.instanceName) reply.className = request.instanceName->className;
    reply.instances = kept;
    return reply;
}

}  // namespace hvk::server
