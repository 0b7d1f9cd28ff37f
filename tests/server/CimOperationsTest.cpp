/*
 * Checks HandleCimPost from the outside: a test builds a CIM-XML request, sends it with the header
 * values that go with it, and reads the reply as parsed XML or raw text. The fixture supplies an
 * in-memory process inventory, a count of inventory runs, a hand-moved clock and a store of open
 * enumeration contexts, which tests change between requests. CIM-level failures arrive as HTTP 200
 * with an ERROR element, malformed calls as HTTP errors with a CIMError header. Pull tests carry
 * state from request to request in the context string. The last tests use the store or the handler
 * without the fixture.
 */
#include "server/cim/CimOperations.h"

#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <algorithm>
#include <atomic>
#include <thread>

#include "catalog/ClassCatalog.h"
#include "host/HVKException.h"
#include "host/MemoryCIMClass.h"
#include "server/cim/CimEnumerations.h"
#include "server/cim/CimXml.h"
#include "tests/server/CimDtd.h"
#include "tests/server/CimRequests.h"
#include "tests/server/FakeInventory.h"
#include "tests/server/StrictXml.h"

using namespace hvk::server;
using namespace hvk::server::internal;

namespace {

// The members are plain settings read at the moment of a request, so a test sets them first and
// then calls Post or Send. gtest builds a new fixture for each test, so nothing set here leaks
// from one test into the next; within one test the state stays, which is why loops over cases
// reset calls_ themselves.
class CimOperationsTest : public ::testing::Test {
protected:
    // The method name travels twice, in the body and in the header value given here, and the
    // handler compares them: a caller that passes two different names gets a 400 with
    // header-mismatch instead of the answer under test. Letter case may differ, as
    // EnumerateInstanceNamesWritesOnlyNames shows. The default object is the percent-encoded form
    // of root/cimv2 and has to agree with the namespace in the body as well.
    WbemReply Post(const std::string& body, const std::string& method,
                   const std::string& object = "root%2Fcimv2") {
        WbemPost post;
        post.cimOperation = "MethodCall";
        post.cimMethod = method;
        post.cimObject = object;
        post.body = body;
        post.owner = owner_;
        return Send(post);
    }

    WbemReply Send(const WbemPost& post) {
        // The runner is rebuilt from processes_ and served_ on each call, so a test can swap the
        // inventory between two requests. An enumeration context opened earlier does not notice
        // such a change, since its items were collected during the Open.
        const WbemRequestRunner fake = FakeRunner(processes_, served_);
        return HandleCimPost(
            post,
            [&](const std::string& className, const auto& onInstance) {
                // A class no plug-in serves has no instances and costs no request.
                if (std::find(served_.begin(), served_.end(), className) == served_.end()) return;
                // Counted before the failure is thrown, so a request that fails still shows as one
                // run. Classes outside served_ returned above and are not counted; a query on a
                // superclass with one plug-in served below it therefore counts 1, not one per
                // class.
                ++calls_;
                if (failure_) throw NZORHVK20::THVKException(*failure_);
                fake(className, onInstance);
            },
            enumerations_);
    }

    // The response as a document, after the strict parser accepted it.
    pugi::xml_document Parse(const WbemReply& reply) {
        // These are EXPECT and not ASSERT because gtest's fatal assertions work only in functions
        // returning void. After a failed check the function goes on and returns whatever was
        // loaded; later lookups in an empty document give empty nodes and empty strings, so a
        // broken reply causes follow-up failures but no crash. A reply with an HTTP error status
        // cannot go through here, since 200 is required.
        EXPECT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(StrictXmlError(reply.body), "") << reply.body;
        EXPECT_EQ(Dsp0201Error(reply.body), "") << reply.body;
        pugi::xml_document document;
        EXPECT_TRUE(document.load_string(reply.body.c_str()));
        return document;
    }

    // Returns an empty string when the reply holds no ERROR: pugixml gives a null node, then a
    // null attribute, whose value is "". Tables of cases rely on this and write "" for success.
    // The reply is parsed again here, with all the checks of Parse.
    std::string ErrorCode(const WbemReply& reply) {
        const auto document = Parse(reply);
        return document.select_node("//ERROR").node().attribute("CODE").value();
    }

    // The order 1, 42, 7 is neither numeric nor alphabetical, so a test that expects the handles
    // in this order also shows that the handler does not sort. The last process has an empty name,
    // which exercises an empty string value, as opposed to NULL.
    std::vector<FakeProcess> processes_{{"1", "(systemd)"}, {"42", "(bash)"}, {"7", ""}};
    std::vector<std::string> served_{kProcessClassName};
    // When set, the runner throws this status before it delivers an instance, so the handler sees
    // a failure with no partial result.
    std::optional<unsigned> failure_;
    int calls_ = 0;
    // Stands for the authenticated side of a request. An enumeration context belongs to the owner
    // that opened it, so changing this between two requests plays a second user.
    std::string owner_ = "user alice";
    // Read by the thread that frees expired contexts as well.
    std::atomic<std::chrono::steady_clock::time_point> now_{};
    // The load and the store are two separate steps. That is enough because the test thread is the
    // one writer; the thread that frees contexts just reads.
    void Advance(std::chrono::seconds by) { now_ = now_.load() + by; }
    // Has to stay declared after now_. Members are built in order and destroyed in reverse, and
    // the store calls this clock, also from its own thread, until it is destroyed; with the order
    // swapped it would read a destroyed now_.
    CimEnumerations enumerations_{[this] { return now_.load(); }};
};

// Collects direct children with this element name, in document order. A child without a NAME
// attribute adds an empty string instead of being skipped, so it shows up as a difference in the
// comparison.
std::vector<std::string> Names(pugi::xml_node parent, const char* element) {
    std::vector<std::string> names;
    for (auto child : parent.children(element)) names.emplace_back(child.attribute("NAME").value());
    return names;
}

// Both kinds of property element, in document order.
std::vector<std::string> PropertyNames(pugi::xml_node parent) {
    // Names() filters on one element name and would lose the position of arrays among scalars.
    // This walks the children once, so a PROPERTY.ARRAY between two PROPERTY elements keeps its
    // place in the list.
    std::vector<std::string> names;
    for (auto child : parent.children()) {
        const std::string element = child.name();
        if (element == "PROPERTY" || element == "PROPERTY.ARRAY") {
            names.emplace_back(child.attribute("NAME").value());
        }
    }
    return names;
}

// The class's properties in catalog order, and those of them the plug-in does not write.
std::vector<std::string> CatalogNames(const char* className, bool unwrittenOnly) {
    // The result of FindClass is dereferenced unchecked, so className must be a class of the
    // catalog, spelled so that FindClass finds it.
    const ClassFact& fact = *FindClass(className);
    std::vector<std::string> names;
    ForEachProperty(fact, [&](const PropertyFact& property, const ClassFact&) {
        bool written = false;
        // The written list is taken from the class that was asked for, not from the second
        // argument of the callback, which is left unnamed. With unwrittenOnly false the flag has
        // no effect and the names of all visited properties are returned.
        for (std::string_view name : fact.written) written = written || name == property.name;
        if (!unwrittenOnly || !written) names.emplace_back(property.name);
    });
    return names;
}

// Compared as an ordered list, so KEYBINDING elements in another order fail the tests even when
// the set of keys is right.
const std::vector<std::string> kKeys = CimKeyNames();

// Takes the first instance apart completely: name, keys, typed values, then the properties the
// plug-in leaves unset. The expected values are those the fake inventory gives to the process with
// Handle 1. Adding a written property to the inventory means adding a row here at the same
// position, because the comparison goes by order.
TEST_F(CimOperationsTest, EnumerateInstancesWritesNamesAndTypedProperties) {
    const WbemReply reply =
        Post(CimCall("EnumerateInstances",
                     ClassNameParam() + "<IPARAMVALUE NAME=\"LocalOnly\"><VALUE>FALSE</VALUE>"
                                        "</IPARAMVALUE>"),
             "EnumerateInstances");
    EXPECT_EQ(calls_, 1);
    // Fatal on purpose: the next line indexes element 0, which would be undefined behaviour on an
    // empty list. The check on the number of results further down guards results[0] in the same
    // way.
    ASSERT_EQ(reply.headers.size(), 1u);
    EXPECT_EQ(reply.headers[0],
              std::make_pair(std::string("CIMOperation"), std::string("MethodResponse")));
    const auto document = Parse(reply);
    // The message ID of the request has to come back unchanged; it is the value CimCall puts into
    // its body, which the malformed-body test removes by searching for the same text.
    EXPECT_EQ(document.select_node("/CIM/MESSAGE").node().attribute("ID").value(),
              std::string("4711"));
    const auto results = document.select_nodes(
        "/CIM/MESSAGE/SIMPLERSP/IMETHODRESPONSE[@NAME='EnumerateInstances']/IRETURNVALUE/"
        "VALUE.NAMEDINSTANCE");
    ASSERT_EQ(results.size(), 3u);

    const pugi::xml_node first = results[0].node();
    const pugi::xml_node name = first.child("INSTANCENAME");
    EXPECT_EQ(name.attribute("CLASSNAME").value(), std::string("ZORQM_Process"));
    EXPECT_EQ(Names(name, "KEYBINDING"), kKeys);
    EXPECT_EQ(name.find_child_by_attribute("KEYBINDING", "NAME", "Handle")
                  .child("KEYVALUE")
                  .attribute("VALUETYPE")
                  .value(),
              std::string("string"));
    EXPECT_EQ(name.find_child_by_attribute("KEYBINDING", "NAME", "Handle").child_value("KEYVALUE"),
              std::string("1"));

    struct Expected {
        const char* name;
        const char* type;
        const char* value;
    } expected[] = {
        {"CSCreationClassName", "string", "CIM_ComputerSystem"},
        {"CSName", "string", "testhost"},
        {"OSCreationClassName", "string", "CIM_OperatingSystem"},
        {"OSName", "string", "Test Linux 1.0"},
        {"CreationClassName", "string", "ZORQM_Process"},
        {"Handle", "string", "1"},
        {"Name", "string", "(systemd)"},
        {"Priority", "uint32", "20"},
        {"CreationDate", "datetime", "20261222101112.000000+060"},
        {"KernelModeTime", "uint64", "120"},
        {"UserModeTime", "uint64", "3400"},
        {"WorkingSetSize", "uint64", "4194304"},
        {"ExecutionState", "uint16", "6"},
        {"User", "string", "root"},
    };
    const pugi::xml_node instance = first.child("INSTANCE");
    // The index i splits the children in two. The first 14 are compared with the 14 rows of the
    // table; from then on i stays at 14, because the branch continues without raising it, and each
    // further property must be empty. The bounds test has to come first, or expected[14] would be
    // read past the end. An instance with fewer than 14 properties ends the loop early and is
    // caught by the check on i afterwards.
    std::size_t i = 0;
    std::vector<std::string> nulls;
    for (auto property : instance.children()) {
        if (i == std::size(expected)) {
            // Then what the plug-in does not write: NULL, no VALUE, catalog order.
            EXPECT_FALSE(property.first_child()) << property.attribute("NAME").value();
            nulls.emplace_back(property.attribute("NAME").value());
            continue;
        }
        EXPECT_EQ(property.attribute("NAME").value(), std::string(expected[i].name));
        EXPECT_EQ(property.attribute("TYPE").value(), std::string(expected[i].type))
            << expected[i].name;
        EXPECT_EQ(property.child_value("VALUE"), std::string(expected[i].value))
            << expected[i].name;
        ++i;
    }
    EXPECT_EQ(i, std::size(expected));
    EXPECT_EQ(nulls, CatalogNames(kProcessClassName, true));
    // A NULL array still says what it is: the element is PROPERTY.ARRAY and keeps its TYPE,
    // although it has no content.
    EXPECT_EQ(instance.find_child_by_attribute("PROPERTY.ARRAY", "NAME", "OperationalStatus")
                  .attribute("TYPE")
                  .value(),
              std::string("uint16"));
    // Every key value says its type (DSP0201 2.4).
    for (auto keyValue : name.select_nodes(".//KEYVALUE")) {
        EXPECT_EQ(keyValue.node().attribute("TYPE").value(), std::string("string"));
    }
}

// Works on the raw text of the reply, because after parsing an element written as one self-closing
// tag looks the same as an open and close pair with nothing between. The process with the empty
// name provides the empty VALUE. Instance names carry no such empty value, so that first check
// applies to EnumerateInstances alone.
TEST_F(CimOperationsTest, EmptyValuesAndResultsAreNeverSelfClosing) {
    processes_ = {{"7", ""}};
    for (const char* method : {"EnumerateInstances", "EnumerateInstanceNames"}) {
        const WbemReply reply = Post(CimCall(method, ClassNameParam()), method);
        if (std::string(method) == "EnumerateInstances") {
            EXPECT_NE(reply.body.find("<VALUE></VALUE>"), std::string::npos) << reply.body;
        }
        for (const char* element : {"<VALUE/>", "<KEYVALUE/>", "<PROPERTY/>", "<IRETURNVALUE/>"}) {
            EXPECT_EQ(reply.body.find(element), std::string::npos) << method << " " << element;
        }
        // A starts-with test: rfind limited to position 0 can match there or not at all, so the
        // result is 0 or npos. The declaration must match to the byte, including the space before
        // the closing mark and the newline after it.
        EXPECT_EQ(reply.body.rfind("<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n", 0), 0u);
    }
    processes_.clear();
    const WbemReply none =
        Post(CimCall("EnumerateInstances", ClassNameParam()), "EnumerateInstances");
    // With no processes the return value is still present and still written as two tags, with a
    // newline between them. Leaving it out would look like an operation that returns nothing.
    EXPECT_NE(none.body.find("<IRETURNVALUE>\n</IRETURNVALUE>"), std::string::npos) << none.body;
}

// The list chooses properties but does not order them. NAME, handle, NoSuch gives Handle, Name:
// case is ignored, the unknown name is dropped without an error, and the order is the instance's.
// The list caption, User gives User, Caption, since written properties come before the NULL ones.
// An absent list and a NULL list both mean everything, while an empty array means no properties.
TEST_F(CimOperationsTest, PropertyListSelectsCaseInsensitivelyInInstanceOrder) {
    struct Case {
        const char* name;
        std::string param;
        std::vector<std::string> properties;
    } cases[] = {
        {"absent", "", {}},
        {"null", "<IPARAMVALUE NAME=\"PropertyList\"></IPARAMVALUE>", {}},
        {"empty array",
         "<IPARAMVALUE NAME=\"PropertyList\"><VALUE.ARRAY></VALUE.ARRAY></IPARAMVALUE>",
         {}},
        {"two, any case",
         "<IPARAMVALUE NAME=\"propertylist\"><VALUE.ARRAY><VALUE>NAME</VALUE>"
         "<VALUE>handle</VALUE><VALUE>NoSuch</VALUE></VALUE.ARRAY></IPARAMVALUE>",
         {"Handle", "Name"}},
        {"a NULL one among them",
         "<IPARAMVALUE NAME=\"PropertyList\"><VALUE.ARRAY><VALUE>caption</VALUE>"
         "<VALUE>User</VALUE></VALUE.ARRAY></IPARAMVALUE>",
         {"User", "Caption"}},
    };
    for (const auto& c : cases) {
        const WbemReply reply =
            Post(CimCall("EnumerateInstances", ClassNameParam() + c.param), "EnumerateInstances");
        const auto document = Parse(reply);
        const auto named = document.select_node("//VALUE.NAMEDINSTANCE").node();
        const auto properties = PropertyNames(named.child("INSTANCE"));
        // The table has {} both for the rows that expect everything and for the one that expects
        // nothing, so the first two are told apart here. They are compared by count with the
        // catalog, 'empty array' by its empty list.
        if (c.param.empty() || std::string(c.name) == "null") {
            EXPECT_EQ(properties.size(), CatalogNames(kProcessClassName, false).size()) << c.name;
        } else {
            EXPECT_EQ(properties, c.properties) << c.name;
        }
        // The instance name keeps every key whatever the list says.
        EXPECT_EQ(Names(named.child("INSTANCENAME"), "KEYBINDING"), kKeys) << c.name;
    }
}

// The body names the operation and the class in lower case. The reply must still carry the catalog
// spelling of the operation, so the handler answers with its own name for it and does not echo the
// request.
TEST_F(CimOperationsTest, EnumerateInstanceNamesWritesOnlyNames) {
    const WbemReply reply = Post(CimCall("enumerateinstancenames", ClassNameParam("zorqm_process")),
                                 "EnumerateInstanceNames");
    const auto document = Parse(reply);
    const auto result = document.select_node("//IMETHODRESPONSE").node();
    EXPECT_EQ(result.attribute("NAME").value(), std::string("EnumerateInstanceNames"));
    std::vector<std::string> handles;
    for (auto name : result.child("IRETURNVALUE").children()) {
        ASSERT_EQ(name.name(), std::string("INSTANCENAME"));
        EXPECT_EQ(Names(name, "KEYBINDING"), kKeys);
        handles.emplace_back(
            name.find_child_by_attribute("KEYBINDING", "NAME", "Handle").child_value("KEYVALUE"));
    }
    EXPECT_EQ(handles, (std::vector<std::string>{"1", "42", "7"}));
}

// Three kinds of refusal are kept apart. Code 4 is for an instance name that cannot be right:
// Handle missing, a property that is no key, a key given twice in whatever case. Code 5 is for a
// class that does not exist. Code 6 is for a well-formed name that matches nothing; Handle 042
// ends there because keys are compared as text and 042 is not 42.
TEST_F(CimOperationsTest, GetInstanceMatchesKeysAsText) {
    // The five keys other than Handle, with the values the fake inventory uses. Added to a Handle
    // they make the full name; alone they make the row where Handle is missing. The row with
    // CIM_ManagedElement gives 4 because Handle is declared by CIM_Process, further down the tree,
    // and so is no key of the root class.
    const std::string all =
        Key("CSCreationClassName", "CIM_ComputerSystem") + Key("CSName", "testhost") +
        Key("OSCreationClassName", "CIM_OperatingSystem") + Key("OSName", "Test Linux 1.0") +
        Key("CreationClassName", "ZORQM_Process");
    struct Case {
        const char* name;
        std::string params;
        const char* error;  // "" when the instance of pid 42 comes back
    } cases[] = {
        {"Handle alone", InstanceNameParam(Key("Handle", "42")), ""},
        {"all six keys", InstanceNameParam(all + Key("Handle", "42")), ""},
        {"names in any case",
         InstanceNameParam(Key("hANDLE", "42") + Key("csname", "testhost"), "zorqm_PROCESS"), ""},
        {"text, not number", InstanceNameParam(Key("Handle", "042")), "6"},
        {"no such process", InstanceNameParam(Key("Handle", "99")), "6"},
        {"other host", InstanceNameParam(Key("Handle", "42") + Key("CSName", "elsewhere")), "6"},
        {"missing Handle", InstanceNameParam(all), "4"},
        {"no keys", InstanceNameParam(""), "4"},
        {"not a key", InstanceNameParam(Key("Handle", "42") + Key("Name", "(bash)")), "4"},
        {"key twice", InstanceNameParam(Key("Handle", "42") + Key("handle", "42")), "4"},
        {"no InstanceName", "", "4"},
        {"malformed InstanceName",
         "<IPARAMVALUE NAME=\"InstanceName\"><VALUE>42</VALUE></IPARAMVALUE>", "4"},
        {"no such class", InstanceNameParam(Key("Handle", "42"), "CIM_Nothing"), "5"},
        // A superclass path finds the process; CreationClassName picks the class.
        {"superclass path", InstanceNameParam(Key("Handle", "42"), "CIM_Process"), ""},
        {"root class path", InstanceNameParam(Key("Handle", "42"), "CIM_ManagedElement"), "4"},
        {"superclass, class named",
         InstanceNameParam(Key("CreationClassName", "ZORQM_Process") + Key("Handle", "42"),
                           "CIM_Process"),
         ""},
        {"superclass, other class named",
         InstanceNameParam(Key("CreationClassName", "CIM_Process") + Key("Handle", "42"),
                           "CIM_Process"),
         "6"},
        {"superclass, unknown class named",
         InstanceNameParam(Key("CreationClassName", "CIM_Nothing") + Key("Handle", "42"),
                           "CIM_Process"),
         "6"},
    };
    for (const auto& c : cases) {
        const WbemReply reply = Post(CimCall("GetInstance", c.params), "GetInstance");
        const auto document = Parse(reply);
        EXPECT_EQ(ErrorCode(reply), c.error) << c.name << "\n" << reply.body;
        // Error rows stop here, since their reply has no instance to look at. For the others the
        // name (bash) proves that process 42 was chosen, and the count below that exactly one
        // element was returned.
        if (*c.error) continue;
        const auto instance = document.select_node("//IRETURNVALUE/INSTANCE").node();
        EXPECT_EQ(instance.find_child_by_attribute("PROPERTY", "NAME", "Name").child_value("VALUE"),
                  std::string("(bash)"))
            << c.name;
        EXPECT_EQ(document.select_nodes("//IRETURNVALUE/*").size(), 1u) << c.name;
    }
}

// Errors found in the request itself: namespace, class, parameters and operation name. The rows
// expect no inventory run, so the handler has to validate before it asks a plug-in. The same
// unknown class gives 5 when it is the scope of an enumeration and 6 for GetClass, where the class
// is the very thing looked up.
TEST_F(CimOperationsTest, CimErrorsComeBackAsErrorElements) {
    struct Case {
        const char* name;
        std::string body;
        std::string method;
        const char* code;
        bool runs;
        // The default lets most rows leave the object out, which works only while this member is
        // last. The two rows with another namespace must set it, or the mismatch between header
        // and body would be reported before the namespace is judged.
        std::string object = "root%2Fcimv2";
    };
    std::vector<Case> cases = {
        {"other namespace",
         CimCall("EnumerateInstances", ClassNameParam(),
                 "<NAMESPACE NAME=\"root\"></NAMESPACE>"
                 "<NAMESPACE NAME=\"other\"></NAMESPACE>"),
         "EnumerateInstances", "3", false, "root%2Fother"},
        {"process class outside interop",
         CimCall("EnumerateInstances", ClassNameParam(),
                 "<NAMESPACE NAME=\"root\"></NAMESPACE>"
                 "<NAMESPACE NAME=\"interop\"></NAMESPACE>"),
         "EnumerateInstances", "5", false, "root%2Finterop"},
        {"no ClassName", CimCall("EnumerateInstances", ""), "EnumerateInstances", "4", false},
        {"malformed ClassName",
         CimCall("EnumerateInstanceNames", "<IPARAMVALUE NAME=\"ClassName\"></IPARAMVALUE>"),
         "EnumerateInstanceNames", "4", false},
        {"malformed PropertyList",
         CimCall("EnumerateInstances", ClassNameParam() +
                                           "<IPARAMVALUE NAME=\"PropertyList\"><VALUE>x</VALUE>"
                                           "</IPARAMVALUE>"),
         "EnumerateInstances", "4", false},
        {"malformed flag",
         CimCall("EnumerateInstances", ClassNameParam() +
                                           "<IPARAMVALUE NAME=\"DeepInheritance\"><VALUE>yes"
                                           "</VALUE></IPARAMVALUE>"),
         "EnumerateInstances", "4", false},
        {"unknown class", CimCall("EnumerateInstances", ClassNameParam("CIM_Nothing")),
         "EnumerateInstances", "5", false},
        {"unknown class, names", CimCall("EnumerateInstanceNames", ClassNameParam("CIM_Nothing")),
         "EnumerateInstanceNames", "5", false},
        {"GetClass of an unknown class", CimCall("GetClass", ClassNameParam("CIM_Nothing")),
         "GetClass", "6", false},
        {"EnumerateClasses below an unknown class",
         CimCall("EnumerateClasses", ClassNameParam("CIM_Nothing")), "EnumerateClasses", "5",
         false},
        {"EnumerateClassNames below an unknown class",
         CimCall("EnumerateClassNames", ClassNameParam("CIM_Nothing")), "EnumerateClassNames", "5",
         false},
        {"GetClass without ClassName", CimCall("GetClass", ""), "GetClass", "4", false},
    };
    // The write operations are not served.
    for (const char* method :
         {"CreateInstance", "ModifyInstance", "DeleteInstance", "SetProperty", "GetProperty",
          "CreateClass", "ModifyClass", "DeleteClass", "SetQualifier", "DeleteQualifier",
          "NoSuchOperation"}) {
        // The same InstanceName parameter goes with each operation, whether it would take one or
        // not. Code 7 must therefore come from the operation name alone, ahead of a look at the
        // parameters.
        cases.push_back(
            {method, CimCall(method, InstanceNameParam(Key("Handle", "1"))), method, "7", false});
    }
    for (const auto& c : cases) {
        // The counter adds up over the whole test, so it is cleared per row to tell which row
        // caused a run.
        calls_ = 0;
        const WbemReply reply = Post(c.body, c.method, c.object);
        EXPECT_EQ(ErrorCode(reply), c.code) << c.name << "\n" << reply.body;
        EXPECT_EQ(calls_, c.runs ? 1 : 0) << c.name;
    }
}

// A call to a method of an instance, not to an operation of the server. The body is written out
// because it needs METHODCALL with a LOCALINSTANCEPATH, and the object header names an instance,
// root/cimv2:ZORQM_Process.Handle="1" once decoded. The answer must use METHODRESPONSE, not the
// IMETHODRESPONSE of the other operations, and the refusal is a CIM error in a 200 reply, not an
// HTTP error.
TEST_F(CimOperationsTest, ExtrinsicMethodIsNotSupported) {
    WbemPost post;
    post.cimOperation = "MethodCall";
    post.cimMethod = "Terminate";
    post.cimObject = "root%2Fcimv2%3AZORQM_Process.Handle%3D%221%22";
    post.body =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\">"
        "<MESSAGE ID=\"9\" PROTOCOLVERSION=\"1.0\"><SIMPLEREQ><METHODCALL NAME=\"Terminate\">"
        "<LOCALINSTANCEPATH></LOCALINSTANCEPATH></METHODCALL></SIMPLEREQ></MESSAGE></CIM>";
    const WbemReply reply = Send(post);
    const auto document = Parse(reply);
    const auto error = document.select_node("//SIMPLERSP/METHODRESPONSE[@NAME='Terminate']/ERROR");
    EXPECT_EQ(error.node().attribute("CODE").value(), std::string("7")) << reply.body;
    EXPECT_EQ(calls_, 0);
}

// The inventory is reached and fails, so the count is 1 and the error is the general code 1 with
// the cause in its description. No instance may appear beside the error.
TEST_F(CimOperationsTest, FailedRequestIsErrorOneWithTheStatusText) {
    failure_ = NZORHVK20::THVKStatusCode::kDataSourceUnavailable;
    const WbemReply reply =
        Post(CimCall("EnumerateInstances", ClassNameParam()), "EnumerateInstances");
    const auto document = Parse(reply);
    const auto error = document.select_node("//IMETHODRESPONSE/ERROR").node();
    EXPECT_EQ(error.attribute("CODE").value(), std::string("1"));
    // The text comes from the status class itself, so rewording it there does not break this test.
    // The number 3 in the expected sentence is fixed, however, and has to match
    // kDataSourceUnavailable.
    const std::string text =
        NZORHVK20::THVKStatusCode(NZORHVK20::THVKStatusCode::kDataSourceUnavailable)
            .TranslateStatusCode();
    EXPECT_EQ(error.attribute("DESCRIPTION").value(),
              "CIM_ERR_FAILED: the request failed with status 3: " + text);
    EXPECT_FALSE(error.first_child()) << "the client rejects children inside ERROR";
    EXPECT_EQ(document.select_nodes("//VALUE.NAMEDINSTANCE").size(), 0u);
    EXPECT_EQ(calls_, 1);
}

// These requests are refused at the HTTP level, before there is a message that could carry a CIM
// error. Each row changes one thing in an otherwise valid request, so the CIMError value points at
// that one change. Parse is not used, as it insists on status 200.
TEST_F(CimOperationsTest, BodiesThatAreNoMethodCallAreHttpErrors) {
    const std::string good = CimCall("EnumerateInstances", ClassNameParam());
    // The search resumes behind the inserted text. That matters when the new text contains the old
    // one: replacing <SIMPLEREQ> by <MULTIREQ><SIMPLEREQ> and searching again from the same
    // position would find it forever. If the old text does not occur, the body comes back
    // unchanged, and the row fails because a valid request is accepted.
    auto replaceIn = [](std::string body, const std::string& from, const std::string& to) {
        for (auto at = body.find(from); at != std::string::npos;
             at = body.find(from, at + to.size())) {
            body.replace(at, from.size(), to);
        }
        return body;
    };
    // Starts from the valid body each time, so rows do not build on each other. Replacing
    // SIMPLEREQ> without its opening bracket hits the start tag and the end tag alike; the body
    // stays well-formed and is refused as not valid, not as not well-formed.
    auto replace = [&](const std::string& from, const std::string& to) {
        return replaceIn(good, from, to);
    };
    struct Case {
        const char* name;
        // An empty optional means the header was not sent, which is a different case from a header
        // with a wrong value. Both are covered for the operation and the method.
        std::optional<std::string> operation, method, object;
        std::string body;
        int status;
        const char* cimError;
    } cases[] = {
        {"not XML", "MethodCall", "EnumerateInstances", "root%2Fcimv2", "hello", 400,
         "request-not-well-formed"},
        {"truncated", "MethodCall", "EnumerateInstances", "root%2Fcimv2", good.substr(0, 120), 400,
         "request-not-well-formed"},
        {"empty", "MethodCall", "EnumerateInstances", "root%2Fcimv2", "", 400,
         "request-not-well-formed"},
        {"other root", "MethodCall", "EnumerateInstances", "root%2Fcimv2",
         "<?xml version=\"1.0\"?><HTML></HTML>", 400, "request-not-valid"},
        {"no MESSAGE ID", "MethodCall", "EnumerateInstances", "root%2Fcimv2",
         replace(" ID=\"4711\"", ""), 400, "request-not-valid"},
        {"no SIMPLEREQ", "MethodCall", "EnumerateInstances", "root%2Fcimv2",
         replace("SIMPLEREQ>", "SIMPLEREQX>"), 400, "request-not-valid"},
        {"no namespace", "MethodCall", "EnumerateInstances", "root%2Fcimv2",
         replace("<NAMESPACE NAME=\"root\"></NAMESPACE><NAMESPACE NAME=\"cimv2\"></NAMESPACE>", ""),
         400, "request-not-valid"},
        {"CIM version 3", "MethodCall", "EnumerateInstances", "root%2Fcimv2",
         replace("CIMVERSION=\"2.0\"", "CIMVERSION=\"3.0\""), 400, "unsupported-cim-version"},
        {"protocol 2", "MethodCall", "EnumerateInstances", "root%2Fcimv2",
         replace("PROTOCOLVERSION=\"1.0\"", "PROTOCOLVERSION=\"2.0\""), 400,
         "unsupported-protocol-version"},
        {"no CIMOperation", std::nullopt, "EnumerateInstances", "root%2Fcimv2", good, 400,
         "unsupported-operation"},
        {"CIMOperation response", "MethodResponse", "EnumerateInstances", "root%2Fcimv2", good, 400,
         "unsupported-operation"},
        {"CIMMethod differs", "MethodCall", "GetInstance", "root%2Fcimv2", good, 400,
         "header-mismatch"},
        {"no CIMMethod", "MethodCall", std::nullopt, "root%2Fcimv2", good, 400, "header-mismatch"},
        {"CIMObject differs", "MethodCall", "EnumerateInstances", "root%2Finterop", good, 400,
         "header-mismatch"},
        {"multiple requests", "MethodCall", "EnumerateInstances", "root%2Fcimv2",
         replaceIn(replace("<SIMPLEREQ>", "<MULTIREQ><SIMPLEREQ>"), "</SIMPLEREQ>",
                   "</SIMPLEREQ></MULTIREQ>"),
         501, "multiple-requests-unsupported"},
    };
    for (const auto& c : cases) {
        calls_ = 0;
        WbemPost post;
        post.cimOperation = c.operation;
        post.cimMethod = c.method;
        post.cimObject = c.object;
        post.body = c.body;
        const WbemReply reply = Send(post);
        EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
        // Fatal because the next two lines read headers[0].
        ASSERT_EQ(reply.headers.size(), 1u) << c.name;
        EXPECT_EQ(reply.headers[0].first, "CIMError") << c.name;
        EXPECT_EQ(reply.headers[0].second, c.cimError) << c.name << ": " << reply.body;
        EXPECT_EQ(calls_, 0) << c.name;
    }
}

// A process name is text from outside and may hold markup, control characters and broken UTF-8.
// The test checks it twice: parsed, to see that what can be represented survives, and raw, to see
// how it was escaped.
TEST_F(CimOperationsTest, HostileNamesStayWellFormedAndUnambiguous) {
    processes_ = {{"4242", kHostileName}};
    for (const char* method : {"EnumerateInstances", "EnumerateInstanceNames"}) {
        const WbemReply reply = Post(CimCall(method, ClassNameParam()), method);
        EXPECT_EQ(StrictXmlError(reply.body), "") << reply.body;
        // The sequence ]]> may not stand in XML text unescaped. A raw carriage return is forbidden
        // here for another reason: an XML parser turns CR LF into a single LF, so the character
        // would be lost on reading.
        EXPECT_EQ(reply.body.find("]]>"), std::string::npos);
        EXPECT_EQ(reply.body.find('\r'), std::string::npos);
    }
    const WbemReply reply =
        Post(CimCall("EnumerateInstances", ClassNameParam()), "EnumerateInstances");
    const auto document = Parse(reply);
    const std::string name =
        document.select_node("//PROPERTY[@NAME='Name']/VALUE").node().text().get();
    // Controls and bad bytes are U+FFFD, everything else survives the round trip.
    EXPECT_EQ(name,
              "(a\xEF\xBF\xBD\xEF\xBF\xBD[31m\"q\"'&<b>]]>\r\n\t\xEF\xBF\xBD\xEF\xBF\xBD("
              "\xEF\xBF\xBD)");
    // Parsing alone would not show which characters were escaped. The raw text pins it: the
    // carriage return is a character reference, while newline and tab, which survive in element
    // content, stand as they are.
    EXPECT_NE(reply.body.find("&quot;q&quot;'&amp;&lt;b&gt;]]&gt;&#13;\n\t"), std::string::npos)
        << reply.body;
}

}  // namespace

namespace {

// Covers the two explicit values. Leaving the parameter out is a third case in which the
// operation's default applies, and the tests use it as such.
std::string Flag(const char* name, bool value) {
    return std::string("<IPARAMVALUE NAME=\"") + name + "\"><VALUE>" + (value ? "TRUE" : "FALSE") +
           "</VALUE></IPARAMVALUE>";
}

// Three requests for the same class: with defaults, with the defaults turned round, and with a
// property list. The class name is sent in lower case and must come back in catalog spelling.
TEST_F(CimOperationsTest, GetClassFollowsTheCatalogAndItsFlags) {
    auto getClass = [&](const std::string& flags) {
        const WbemReply reply =
            Post(CimCall("GetClass", ClassNameParam("cim_process") + flags), "GetClass");
        pugi::xml_document document;
        // Copies the parsed reply into the returned document. Callers keep that document in a
        // named variable, because a pugixml node is a handle into its document and must not
        // outlive it.
        document.reset(Parse(reply));
        return document;
    };
    // Defaults: LocalOnly and IncludeQualifiers true, no class origin.
    pugi::xml_document local = getClass("");
    const pugi::xml_node cls = local.select_node("//IRETURNVALUE/CLASS").node();
    EXPECT_EQ(cls.attribute("NAME").value(), std::string("CIM_Process"));
    EXPECT_EQ(cls.attribute("SUPERCLASS").value(), std::string("CIM_EnabledLogicalElement"));
    std::vector<std::string> own;
    // Builds the expected order of the class's own properties. Name is taken out and put in front:
    // CIM_Process overrides an inherited Name, and an override stays in the slot of the property
    // it replaces, ahead of those the class adds.
    for (const PropertyFact& property : FindClass("CIM_Process")->properties) {
        if (property.name != "Name") own.emplace_back(property.name);
    }
    own.insert(own.begin(), "Name");  // the override keeps its first place
    EXPECT_EQ(PropertyNames(cls), own);
    const pugi::xml_node handle = cls.find_child_by_attribute("PROPERTY", "NAME", "Handle");
    EXPECT_EQ(handle.find_child_by_attribute("QUALIFIER", "NAME", "Key").child_value("VALUE"),
              std::string("TRUE"));
    // A missing attribute converts to false, so this checks that the origin is left out when it
    // was not asked for, not that it is empty.
    EXPECT_FALSE(handle.attribute("CLASSORIGIN"));
    EXPECT_EQ(cls.find_child_by_attribute("PROPERTY", "NAME", "WorkingSetSize")
                  .find_child_by_attribute("QUALIFIER", "NAME", "Units")
                  .child_value("VALUE"),
              std::string("Bytes"));

    pugi::xml_document all = getClass(Flag("LocalOnly", false) + Flag("IncludeQualifiers", false) +
                                      Flag("IncludeClassOrigin", true));
    const pugi::xml_node full = all.select_node("//CLASS").node();
    EXPECT_EQ(PropertyNames(full), CatalogNames("CIM_Process", false));
    EXPECT_TRUE(all.select_nodes("//QUALIFIER").empty());
    struct Origin {
        const char* property;
        const char* origin;
        bool propagated;
    } origins[] = {{"InstanceID", "CIM_ManagedElement", true},
                   {"Name", "CIM_Process", false},
                   {"EnabledState", "CIM_EnabledLogicalElement", true},
                   {"Handle", "CIM_Process", false}};
    // The two-argument search ignores the element name, so it finds PROPERTY and PROPERTY.ARRAY
    // alike. Name counts as CIM_Process's own, with no propagation, although an ancestor has it
    // too, because the override is a declaration. as_bool gives false for an absent PROPAGATED, so
    // writing FALSE and leaving it out both pass.
    for (const Origin& o : origins) {
        const pugi::xml_node property = full.find_child_by_attribute("NAME", o.property);
        EXPECT_EQ(property.attribute("CLASSORIGIN").value(), std::string(o.origin)) << o.property;
        EXPECT_EQ(property.attribute("PROPAGATED").as_bool(), o.propagated) << o.property;
    }

    // Caption is inherited, so it would be missing without LocalOnly set to false. The list asks
    // for handle first, and the reply has Caption first: as with instances, the class decides the
    // order.
    pugi::xml_document some = getClass(Flag("LocalOnly", false) +
                                       "<IPARAMVALUE NAME=\"PropertyList\"><VALUE.ARRAY><VALUE>"
                                       "handle</VALUE><VALUE>Caption</VALUE></VALUE.ARRAY>"
                                       "</IPARAMVALUE>");
    EXPECT_EQ(PropertyNames(some.select_node("//CLASS").node()),
              (std::vector<std::string>{"Caption", "Handle"}));
}

TEST_F(CimOperationsTest, ClassEnumerationsWalkTheTree) {
    // The 17 classes from CIM_ManagedElement down, in the order the replies use. It is not a
    // strict depth-first walk: the three statistics classes stand before CIM_System, although they
    // are not below CIM_EnabledLogicalElement and CIM_System is. A reply for a branch keeps this
    // order and leaves out what does not belong to it.
    const std::vector<std::string> chain = {"CIM_ManagedElement", "CIM_ManagedSystemElement",
                                            "CIM_LogicalElement", "CIM_EnabledLogicalElement",
                                            "CIM_Process",        "ZORQM_Process",
                                            "CIM_UnixProcess",    "ZORQM_UnixProcess",
                                            "CIM_Thread",         "CIM_UnixThread",
                                            "ZORQM_UnixThread",   "CIM_StatisticalInformation",
                                            "CIM_UnixProcessStatisticalInformation",
                                            "ZORQM_UnixProcessStatisticalInformation",
                                            "CIM_System",         "CIM_ComputerSystem",
                                            "CIM_OperatingSystem"};
    // The association classes are roots of their own.
    std::vector<std::string> all = chain;
    // Of these nine, CIM_Component, CIM_Dependency and CIM_Statistics are top-level, as the first
    // row below shows; the other six hang below them. They go into a copy, because chain is used
    // again for the row that lists what lies under CIM_ManagedElement, where they must not appear.
    for (const char* name : {"CIM_Component", "CIM_Dependency", "CIM_SystemComponent",
                             "CIM_OSProcess", "CIM_RunningOS", "CIM_InstalledOS",
                             "CIM_ProcessThread", "CIM_Statistics", "CIM_UnixProcessStatistics"})
        all.emplace_back(name);
    struct Case {
        const char* className;  // "" for none
        // An empty optional leaves the flag out. The first row shows what that means: direct
        // children only, here the top-level classes. The requested class is not part of its own
        // result, so a leaf such as ZORQM_Process gives an empty list and no error.
        std::optional<bool> deep;
        std::vector<std::string> names;
    } cases[] = {
        {"",
         std::nullopt,
         {"CIM_ManagedElement", "CIM_Component", "CIM_Dependency", "CIM_Statistics"}},
        {"", true, all},
        {"CIM_EnabledLogicalElement",
         false,
         {"CIM_Process", "CIM_Thread", "CIM_System", "CIM_OperatingSystem"}},
        {"cim_enabledlogicalelement",
         true,
         {"CIM_Process", "ZORQM_Process", "CIM_UnixProcess", "ZORQM_UnixProcess", "CIM_Thread",
          "CIM_UnixThread", "ZORQM_UnixThread", "CIM_System", "CIM_ComputerSystem",
          "CIM_OperatingSystem"}},
        {"CIM_ManagedElement", true, {chain.begin() + 1, chain.end()}},
        {"CIM_Process", false, {"ZORQM_Process", "CIM_UnixProcess"}},
        {"CIM_UnixProcess", true, {"ZORQM_UnixProcess"}},
        {"ZORQM_Process", true, {}},
    };
    for (const Case& c : cases) {
        const std::string params = (*c.className ? ClassNameParam(c.className) : "") +
                                   (c.deep ? Flag("DeepInheritance", *c.deep) : "");
        const auto names =
            Parse(Post(CimCall("EnumerateClassNames", params), "EnumerateClassNames"));
        std::vector<std::string> got;
        for (auto name : names.select_nodes("//IRETURNVALUE/CLASSNAME")) {
            got.emplace_back(name.node().attribute("NAME").value());
        }
        EXPECT_EQ(got, c.names) << c.className;
        const auto classes = Parse(Post(CimCall("EnumerateClasses", params), "EnumerateClasses"));
        std::vector<std::string> whole;
        for (auto cls : classes.select_nodes("//IRETURNVALUE/CLASS")) {
            whole.emplace_back(cls.node().attribute("NAME").value());
        }
        EXPECT_EQ(whole, c.names) << c.className;
    }
    // Class operations are answered from the catalog; not one of the requests above may start an
    // inventory.
    EXPECT_EQ(calls_, 0);
}

// The class asked for widens or narrows the search, but the names returned carry the class of the
// instance itself. With one plug-in served, each of the six classes costs one run and yields the
// same three handles, with no duplicates.
TEST_F(CimOperationsTest, EveryClassOfTheChainReturnsTheProcesses) {
    for (const char* cls : {"CIM_ManagedElement", "CIM_ManagedSystemElement", "CIM_LogicalElement",
                            "CIM_EnabledLogicalElement", "CIM_Process", "ZORQM_Process"}) {
        calls_ = 0;
        const auto document = Parse(
            Post(CimCall("EnumerateInstanceNames", ClassNameParam(cls)), "EnumerateInstanceNames"));
        std::vector<std::string> handles;
        for (auto name : document.select_nodes("//IRETURNVALUE/INSTANCENAME")) {
            EXPECT_EQ(name.node().attribute("CLASSNAME").value(), std::string(kProcessClassName));
            handles.emplace_back(
                name.node().select_node("KEYBINDING[@NAME='Handle']/KEYVALUE").node().text().get());
        }
        EXPECT_EQ(handles, (std::vector<std::string>{"1", "42", "7"})) << cls;
        EXPECT_EQ(calls_, 1) << cls;
    }
}

// With both process plug-ins: an enumeration of CIM_Process lists each
// process once per class, CIM_UnixProcess finds the Unix class alone, and a
// GetInstance by its CreationClassName reaches it.
TEST_F(CimOperationsTest, BothProcessClassesUnderTheirSuperclasses) {
    // Both plug-ins report the same three processes, so the results come in blocks: first the
    // three of ZORQM_Process, then the three of ZORQM_UnixProcess, not alternating by process. A
    // query on CIM_UnixProcess has no way to ZORQM_Process, which sits on another branch.
    served_ = {kProcessClassName, kUnixProcessClassName};
    struct Case {
        const char* className;
        std::vector<std::string> classes;  // of the names, in order
    } cases[] = {
        {"CIM_Process",
         {"ZORQM_Process", "ZORQM_Process", "ZORQM_Process", "ZORQM_UnixProcess",
          "ZORQM_UnixProcess", "ZORQM_UnixProcess"}},
        {"CIM_ManagedElement",
         {"ZORQM_Process", "ZORQM_Process", "ZORQM_Process", "ZORQM_UnixProcess",
          "ZORQM_UnixProcess", "ZORQM_UnixProcess"}},
        {"CIM_UnixProcess", {"ZORQM_UnixProcess", "ZORQM_UnixProcess", "ZORQM_UnixProcess"}},
        {"ZORQM_UnixProcess", {"ZORQM_UnixProcess", "ZORQM_UnixProcess", "ZORQM_UnixProcess"}},
    };
    for (const Case& c : cases) {
        const auto document =
            Parse(Post(CimCall("EnumerateInstanceNames", ClassNameParam(c.className)),
                       "EnumerateInstanceNames"));
        std::vector<std::string> classes;
        for (auto name : document.select_nodes("//IRETURNVALUE/INSTANCENAME")) {
            classes.emplace_back(name.node().attribute("CLASSNAME").value());
            // The class is stated twice in a name, as attribute and as key. They have to agree, or
            // a client that sends the name back would ask for a different instance.
            EXPECT_EQ(std::string(name.node()
                                      .select_node("KEYBINDING[@NAME='CreationClassName']/KEYVALUE")
                                      .node()
                                      .text()
                                      .get()),
                      classes.back());
        }
        EXPECT_EQ(classes, c.classes) << c.className;
    }
    // Handle 42 exists under both classes and the path names their common superclass, so
    // CreationClassName is what decides. CLASSNAME in the reply shows which of the two was picked.
    const auto one = Parse(Post(
        CimCall("GetInstance", InstanceNameParam(Key("CreationClassName", "ZORQM_UnixProcess") +
                                                     Key("Handle", "42"),
                                                 "CIM_Process")),
        "GetInstance"));
    const auto instance = one.select_node("//IRETURNVALUE/INSTANCE").node();
    EXPECT_EQ(std::string(instance.attribute("CLASSNAME").value()), "ZORQM_UnixProcess");
    EXPECT_EQ(std::string(
                  instance.find_child_by_attribute("NAME", "ParentProcessID").child_value("VALUE")),
              "1");
}

// wbemcli prints an empty array and a NULL alike: the reply tells them apart.
TEST_F(CimOperationsTest, AnEmptyArgumentListIsNotANullOne) {
    served_ = {kUnixProcessClassName};
    processes_ = {{"2", "kthreadd"}, {"9", "gone"}, {"42", "sleep"}};
    // The three processes stand for three states: a list that is set but empty, one that was not
    // set at all, and one with entries. The last has an empty string in the middle, which must
    // stay an entry of its own.
    processes_[0].parameters = std::vector<std::string>{};
    processes_[2].parameters = std::vector<std::string>{"sleep", "", "a b"};
    const WbemReply reply = Post(CimCall("EnumerateInstances", ClassNameParam("ZORQM_UnixProcess")),
                                 "EnumerateInstances");
    Parse(reply);
    const std::string start = R"(<PROPERTY.ARRAY NAME="Parameters" TYPE="string">)";
    std::vector<std::string> parameters;
    // Cuts the content of each Parameters element out of the raw reply. The length is the distance
    // between the tags less the 48 characters of the start tag: with at = 100 and the end tag at
    // 175 it is 175 - 100 - 48 = 27, the length of an empty VALUE.ARRAY pair. Moving at to the end
    // tag lets the next search find the following instance. A NULL list leaves an empty string, so
    // it still takes its place among the results.
    for (std::size_t at = 0; (at = reply.body.find(start, at)) != std::string::npos;) {
        const std::size_t end = reply.body.find("</PROPERTY.ARRAY>", at);
        parameters.push_back(reply.body.substr(at + start.size(), end - at - start.size()));
        at = end;
    }
    EXPECT_EQ(parameters,
              (std::vector<std::string>{"<VALUE.ARRAY></VALUE.ARRAY>", "",
                                        "<VALUE.ARRAY><VALUE>sleep</VALUE><VALUE></VALUE><VALUE>a "
                                        "b</VALUE></VALUE.ARRAY>"}));

    // The class declares it an array of strings.
    const auto cls = Parse(
        Post(CimCall("GetClass", ClassNameParam("ZORQM_UnixProcess") + Flag("LocalOnly", false)),
             "GetClass"));
    const auto declared = cls.select_node("//CLASS/PROPERTY.ARRAY[@NAME='Parameters']").node();
    // Fatal, since the attribute of a missing node reads as "" and the CLASSORIGIN check below
    // would pass for a property that is not there.
    ASSERT_TRUE(declared);
    EXPECT_EQ(std::string(declared.attribute("TYPE").value()), "string");
    EXPECT_EQ(std::string(declared.attribute("CLASSORIGIN").value()), "");
}

// Shows how two flags cut the property set. DeepInheritance decides whether properties added below
// the requested class appear, LocalOnly whether those inherited from above it do. With both set
// from CIM_EnabledLogicalElement, User stays because a subclass adds it, EnabledState because the
// class declares it, and Caption goes because CIM_ManagedElement does. Without flags all
// properties come back, unlike GetClass, which is local by default.
TEST_F(CimOperationsTest, DeepInheritanceLocalOnlyAndClassOriginShapeInstances) {
    struct Case {
        const char* name;
        const char* className;
        std::string flags;
        std::vector<std::string> properties;  // empty: every one of the class
    } cases[] = {
        {"deep, the default", "CIM_Process", "", {}},
        {"shallow drops the subclass's User", "CIM_Process", Flag("DeepInheritance", false),
         CatalogNames("CIM_Process", false)},
        {"local and shallow: the requested class's own",
         "CIM_Process",
         Flag("DeepInheritance", false) + Flag("LocalOnly", true),
         {"CSCreationClassName", "CSName", "OSCreationClassName", "OSName", "CreationClassName",
          "Handle", "Name", "Priority", "CreationDate", "KernelModeTime", "UserModeTime",
          "WorkingSetSize", "ExecutionState", "OtherExecutionDescription", "TerminationDate"}},
        {"local and deep on the subclass", "ZORQM_Process", Flag("LocalOnly", true), {"User"}},
        {"local and deep from the superclass",
         "CIM_EnabledLogicalElement",
         Flag("LocalOnly", true) + Flag("DeepInheritance", true) +
             "<IPARAMVALUE NAME=\"PropertyList\"><VALUE.ARRAY><VALUE>User</VALUE><VALUE>Caption"
             "</VALUE><VALUE>EnabledState</VALUE></VALUE.ARRAY></IPARAMVALUE>",
         {"User", "EnabledState"}},
    };
    for (const Case& c : cases) {
        const auto document =
            Parse(Post(CimCall("EnumerateInstances", ClassNameParam(c.className) + c.flags),
                       "EnumerateInstances"));
        const auto instance = document.select_node("//VALUE.NAMEDINSTANCE/INSTANCE").node();
        EXPECT_EQ(instance.attribute("CLASSNAME").value(), std::string(kProcessClassName))
            << c.name;
        std::vector<std::string> got = PropertyNames(instance);
        // Both lists are sorted because the reply puts written properties before NULL ones,
        // whereas the catalog has its own order. This test is about which properties appear; their
        // order is checked elsewhere.
        std::sort(got.begin(), got.end());
        std::vector<std::string> want =
            c.properties.empty() ? CatalogNames(kProcessClassName, false) : c.properties;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want) << c.name;
        EXPECT_TRUE(document.select_nodes("//@CLASSORIGIN").empty()) << c.name;
    }

    const auto origins =
        Parse(Post(CimCall("EnumerateInstances",
                           ClassNameParam("CIM_Process") + Flag("IncludeClassOrigin", true)),
                   "EnumerateInstances"));
    const auto instance = origins.select_node("//INSTANCE").node();
    // Only the first pair spells out its type; the rest are bare braces, from which the element
    // type of the list cannot be deduced. The origin is the class that declares the property, so
    // one instance names several: User comes from the subclass, Name from CIM_Process because of
    // its override, Caption from the root.
    for (const auto& [property, origin] :
         {std::pair<const char*, const char*>{"Handle", "CIM_Process"},
          {"Name", "CIM_Process"},
          {"User", "ZORQM_Process"},
          {"Caption", "CIM_ManagedElement"},
          {"OperationalStatus", "CIM_ManagedSystemElement"}}) {
        EXPECT_EQ(
            instance.find_child_by_attribute("NAME", property).attribute("CLASSORIGIN").value(),
            std::string(origin))
            << property;
    }
}

}  // namespace

namespace {

// The value goes into the body as it is, without escaping, so it must not contain markup
// characters.
std::string Param(const char* name, const std::string& value) {
    return std::string("<IPARAMVALUE NAME=\"") + name + "\"><VALUE>" + value +
           "</VALUE></IPARAMVALUE>";
}

// One pull reply taken apart.
struct Pulled {
    std::string error;  // the ERROR CODE, or empty
    std::string description;
    std::vector<std::string> handles;
    // Overwritten for each item, so it holds the name of the last one and stays empty when the
    // reply has no items.
    std::string items;  // element name of the items
    // False also covers a reply without that parameter, such as an error. A test that expects more
    // to come should check the error as well.
    bool endOfSequence = false;
    std::string context;
};

// Keeps the fixture's inventory, clock and owner and adds short forms of the pull operations.
// Their results are plain values, so a test can hold several replies side by side without keeping
// the documents.
class PullTest : public CimOperationsTest {
protected:
    // Serves successes and errors alike: whatever the reply lacks is read from a null node and
    // becomes an empty string or false. The Handle is searched at every depth below an item,
    // because a full instance with its path nests the keys deeper than a bare path does.
    Pulled Do(const std::string& method, const std::string& params) {
        const auto document = Parse(Post(CimCall(method, params), method));
        Pulled pulled;
        pulled.error = document.select_node("//ERROR").node().attribute("CODE").value();
        pulled.description =
            document.select_node("//ERROR").node().attribute("DESCRIPTION").value();
        for (auto item : document.select_node("//IRETURNVALUE").node().children()) {
            pulled.items = item.name();
            pulled.handles.emplace_back(
                item.select_node(".//KEYBINDING[@NAME='Handle']/KEYVALUE").node().text().get());
        }
        const auto end = document.select_node("//PARAMVALUE[@NAME='EndOfSequence']").node();
        pulled.endOfSequence = std::string(end.child_value("VALUE")) == "TRUE";
        pulled.context = document.select_node("//PARAMVALUE[@NAME='EnumerationContext']/VALUE")
                             .node()
                             .text()
                             .get();
        return pulled;
    }

    // A maximum of 0 is the usual way in these tests to get a context with all three instances
    // still waiting. A maximum of 3 or more ends the sequence at once and gives back no context.
    Pulled Open(unsigned max, const std::string& extra = "",
                const char* method = "OpenEnumerateInstances") {
        return Do(method, ClassNameParam("CIM_Process") +
                              Param("MaxObjectCount", std::to_string(max)) + extra);
    }

    // The method has to fit the kind of Open the context came from; the default goes with
    // OpenEnumerateInstances.
    Pulled PullFrom(const std::string& context, unsigned max,
                    const char* method = "PullInstancesWithPath") {
        return Do(method, Param("EnumerationContext", context) +
                              Param("MaxObjectCount", std::to_string(max)));
    }
};

// With three processes and one object per request, the Open returns 1, the first pull 42 and the
// second 7 together with the end mark. The end comes with the last object, not with an extra empty
// pull, and the context is gone from then on. One run of the inventory feeds the whole sequence.
TEST_F(PullTest, SequencesHandOutEveryInstanceOnce) {
    Pulled open = Open(1);
    EXPECT_EQ(open.error, "");
    EXPECT_EQ(open.items, "VALUE.INSTANCEWITHPATH");
    EXPECT_EQ(open.handles, std::vector<std::string>{"1"});
    EXPECT_FALSE(open.endOfSequence);
    // Fatal because the pulls below need a usable context.
    ASSERT_EQ(open.context.size(), 32u);
    Pulled next = PullFrom(open.context, 1);
    EXPECT_EQ(next.handles, std::vector<std::string>{"42"});
    EXPECT_FALSE(next.endOfSequence);
    EXPECT_EQ(next.context, open.context);
    Pulled last = PullFrom(open.context, 1);
    EXPECT_EQ(last.handles, std::vector<std::string>{"7"});
    EXPECT_TRUE(last.endOfSequence);
    EXPECT_EQ(last.context, "");
    EXPECT_EQ(PullFrom(open.context, 1).error, "21");  // ended means closed
    EXPECT_EQ(calls_, 1);                              // the inventory of the Open, nothing after

    // MaxObjectCount 0 hands out nothing and keeps the context.
    Pulled idle = Open(0);
    EXPECT_TRUE(idle.handles.empty());
    EXPECT_FALSE(idle.endOfSequence);
    const auto count =
        Parse(Post(CimCall("EnumerationCount", Param("EnumerationContext", idle.context)),
                   "EnumerationCount"));
    EXPECT_EQ(std::string(count.select_node("//IRETURNVALUE/VALUE").node().text().get()), "3");
    EXPECT_TRUE(PullFrom(idle.context, 0).handles.empty());
    // Asking for more than is left is no error: 100 requested, the remaining 3 returned, and the
    // sequence ended. The two requests for 0 objects before it took nothing away.
    Pulled rest = PullFrom(idle.context, 100);
    EXPECT_EQ(rest.handles, (std::vector<std::string>{"1", "42", "7"}));
    EXPECT_TRUE(rest.endOfSequence);

    // Paths: all at once ends the sequence in the Open; the path names its host and namespace.
    const WbemReply paths =
        Post(CimCall("OpenEnumerateInstancePaths",
                     ClassNameParam("CIM_ManagedElement") + Param("MaxObjectCount", "5")),
             "OpenEnumerateInstancePaths");
    const auto document = Parse(paths);
    EXPECT_EQ(document.select_nodes("//IRETURNVALUE/INSTANCEPATH").size(), 3u);
    EXPECT_FALSE(
        std::string(document.select_node("//INSTANCEPATH/NAMESPACEPATH/HOST").node().text().get())
            .empty());
    std::vector<std::string> parts;
    // The parentheses make [1] pick the first match of the whole document. Without them it would
    // mean the first one within each parent, and the namespace parts of all three paths would be
    // collected.
    for (auto part : document.select_nodes("(//LOCALNAMESPACEPATH)[1]/NAMESPACE")) {
        parts.emplace_back(part.node().attribute("NAME").value());
    }
    EXPECT_EQ(parts, (std::vector<std::string>{"root", "cimv2"}));
    EXPECT_TRUE(
        document.select_node("//PARAMVALUE[@NAME='EnumerationContext']/VALUE").node().empty());
    // All the sequences above ran to their end, and that alone has freed them; none was closed
    // explicitly.
    EXPECT_EQ(enumerations_.OpenContexts(), 0u);
}

// A refused operation must leave the context as it was. The same context is refused for the wrong
// kind of pull and for a missing count, and still closes without error afterwards. After the
// close, pulling and closing again both give 21, the answer for a context that was never known.
TEST_F(PullTest, ContextsRefuseWhatTheyWereNotOpenedFor) {
    const Pulled open = Open(0);
    EXPECT_EQ(PullFrom(open.context, 1, "PullInstancePaths").error, "21");
    EXPECT_EQ(PullFrom("0123456789abcdef0123456789abcdef", 1).error, "21");
    EXPECT_EQ(Do("PullInstancesWithPath", Param("EnumerationContext", open.context)).error, "4");
    EXPECT_EQ(Do("PullInstancesWithPath", Param("MaxObjectCount", "1")).error, "4");
    // Posted without Do, because the point is that the reply has no return value at all, which Do
    // cannot tell apart from an empty one.
    const auto closed =
        Parse(Post(CimCall("CloseEnumeration", Param("EnumerationContext", open.context)),
                   "CloseEnumeration"));
    EXPECT_TRUE(closed.select_node("//ERROR").node().empty());
    EXPECT_TRUE(closed.select_node("//IRETURNVALUE").node().empty());
    EXPECT_EQ(PullFrom(open.context, 1).error, "21");
    EXPECT_EQ(Do("CloseEnumeration", Param("EnumerationContext", open.context)).error, "21");

    // The timeout is accepted from 1 to 300 seconds: 300 passes, 0 and 301 give 22, and -1 is no
    // valid number and gives 4. ContinueOnError may be sent as long as it is false. A refusal has
    // to come before the inventory runs, so error rows expect a count of 0.
    struct Case {
        const char* name;
        std::string extra;
        const char* error;
    } cases[] = {
        {"timeout 0", Param("OperationTimeout", "0"), "22"},
        {"timeout over the maximum", Param("OperationTimeout", "301"), "22"},
        {"timeout at the maximum", Param("OperationTimeout", "300"), ""},
        {"continue on error", Flag("ContinueOnError", true), "26"},
        {"no continue on error", Flag("ContinueOnError", false), ""},
        {"a filter", Param("FilterQueryLanguage", "DMTF:FQL") + Param("FilterQuery", "Handle=1"),
         "25"},
        {"malformed count", Param("OperationTimeout", "-1"), "4"},
    };
    for (const Case& c : cases) {
        calls_ = 0;
        EXPECT_EQ(Open(0, c.extra).error, c.error) << c.name;
        EXPECT_EQ(calls_, *c.error ? 0 : 1) << c.name;
    }
}

// The short context has 5 s and is used at 4, 8, 12 and 16 s, each time before it runs out, so its
// life starts again each time. At 21 s it has been idle for exactly 5 s and is gone: reaching the
// timeout counts as expired. The other one, untouched since 0, still answers at 29 s, which gives
// it another 30 s, and is gone at 59 s.
TEST_F(PullTest, ContextsExpireAfterTheirTimeoutSinceTheLastOperation) {
    const Pulled shortOne = Open(0, Param("OperationTimeout", "5"));
    const Pulled standard = Open(0);
    Advance(std::chrono::seconds(4));
    EXPECT_EQ(PullFrom(shortOne.context, 0).error, "");  // restarts its 5 s
    Advance(std::chrono::seconds(4));
    EXPECT_EQ(PullFrom(shortOne.context, 1).handles, std::vector<std::string>{"1"});
    Advance(std::chrono::seconds(4));
    EXPECT_EQ(Do("EnumerationCount", Param("EnumerationContext", shortOne.context)).error,
              "");  // an operation too: its 5 s start again
    Advance(std::chrono::seconds(4));
    EXPECT_EQ(PullFrom(shortOne.context, 0).error, "");
    Advance(std::chrono::seconds(5));
    EXPECT_EQ(PullFrom(shortOne.context, 1).error, "21");
    // The default is 30 s from the Open, untouched since.
    Advance(std::chrono::seconds(8));
    EXPECT_EQ(PullFrom(standard.context, 0).error, "");
    Advance(std::chrono::seconds(30));
    EXPECT_EQ(PullFrom(standard.context, 0).error, "21");
    EXPECT_EQ(enumerations_.OpenContexts(), 0u);
}

// Fills the store to its overall limit without letting one owner reach its own quota. The contexts
// are spread over four owners, so the refusal for user 4, who holds none, can only come from the
// total.
TEST_F(PullTest, OpenContextsAreBoundedInNumberAndBytes) {
    std::vector<std::string> contexts;
    for (std::size_t i = 0; i < CimEnumerations::kMaxContexts; ++i) {
        owner_ = "user " + std::to_string(i % 4);
        const Pulled open = Open(0);
        ASSERT_EQ(open.error, "") << i;
        contexts.push_back(open.context);
    }
    owner_ = "user 4";
    EXPECT_EQ(Open(0).error, "27");
    EXPECT_EQ(Open(0, "", "OpenEnumerateInstancePaths").error, "27");
    // One that ends at once needs no context.
    EXPECT_TRUE(Open(3).endOfSequence);
    // Closing works for the owner alone, so the test has to become the one that opened the last
    // context. That is user 3 as long as kMaxContexts is a multiple of 4.
    owner_ = "user 3";
    Do("CloseEnumeration", Param("EnumerationContext", contexts.back()));
    owner_ = "user 4";
    EXPECT_EQ(Open(0).error, "");
    // Expired contexts free their places.
    Advance(std::chrono::seconds(31));
    // 31 s exceed the default timeout of 30 s, so all contexts opened before are gone and the
    // count below is 1, the new one. Expired contexts count neither against the limit nor as open.
    EXPECT_EQ(Open(0).error, "");
    EXPECT_EQ(enumerations_.OpenContexts(), 1u);
}

// Another owner's context is unknown to the rest, whatever they try with it,
// and one owner's quota leaves the others theirs.
TEST_F(PullTest, EachOwnerHoldsItsOwnContextsUpToItsQuota) {
    // Uses up the quota of the fixture's default owner. The 16 in the message checked below is
    // written as text, so a change of kMaxContextsPerOwner needs that string changed too.
    std::vector<std::string> alices;
    for (std::size_t i = 0; i < CimEnumerations::kMaxContextsPerOwner; ++i) {
        const Pulled open = Open(0);
        ASSERT_EQ(open.error, "") << i;
        alices.push_back(open.context);
    }
    const Pulled over = Open(0);
    EXPECT_EQ(over.error, "27");
    EXPECT_NE(over.description.find("16 open enumeration contexts of this user or client"),
              std::string::npos)
        << over.description;

    owner_ = "address 127.0.0.2";
    const Pulled bobs = Open(0);
    EXPECT_EQ(bobs.error, "");
    // The reply for a context that does not exist, taken as the yardstick. Attempts on alice's
    // context must give the same code and the same description, or the difference would tell bob
    // that it exists.
    const Pulled unknown = PullFrom("0123456789abcdef0123456789abcdef", 1);
    const std::string alicesContext = Param("EnumerationContext", alices.front());
    const Pulled tries[] = {PullFrom(alices.front(), 1), Do("EnumerationCount", alicesContext),
                            Do("CloseEnumeration", alicesContext)};
    for (const Pulled& tried : tries) {
        EXPECT_EQ(tried.error, "21");
        EXPECT_EQ(tried.description, unknown.description);
    }
    // Back as the first owner: the pull shows that bob's attempt to close the context changed
    // nothing. It takes one of three objects, so the context stays open and the total is the full
    // quota plus bob's one.
    owner_ = "user alice";
    EXPECT_EQ(PullFrom(bobs.context, 1).error, "21");
    EXPECT_EQ(PullFrom(alices.front(), 1).handles, std::vector<std::string>{"1"});
    EXPECT_EQ(enumerations_.OpenContexts(), CimEnumerations::kMaxContextsPerOwner + 1);
}

// Counts bytes, with contexts of 40 items of 1 MiB each. The first fits; a second would make 80
// MiB and is refused. After ten items are pulled it would be 70 MiB, still refused, and after ten
// more 60 MiB, which is accepted. Handing out items therefore has to give their bytes back at
// once, not at the end of the sequence.
TEST(CimEnumerations, TheBytesOfAllContextsAreCapped) {
    CimEnumerations enumerations;
    auto items = [] { return std::vector<std::string>(40, std::string(1u << 20, 'x')); };
    auto open = [&] {
        try {
            return enumerations.Open(CimEnumerations::Kind::kInstances, "root/cimv2", items(), 0,
                                     CimEnumerations::kDefaultTimeout, "user alice");
        } catch (const CimEnumerations::Refusal& refusal) {
            return CimEnumerations::Batch{
                {}, false, "refused " + std::to_string(CimStatusCode(refusal.code))};
        }
    };
    const CimEnumerations::Batch first = open();  // 40 MiB
    ASSERT_EQ(first.context.size(), 32u);
    EXPECT_EQ(open().context, "refused 27");
    auto pull = [&](std::uint32_t count) {
        return enumerations
            .Pull(first.context, CimEnumerations::Kind::kInstances, "root/cimv2", count,
                  "user alice")
            .items.size();
    };
    EXPECT_EQ(pull(10), 10u);  // 30 MiB left: 70 would be too many
    EXPECT_EQ(open().context, "refused 27");
    EXPECT_EQ(pull(10), 10u);  // 20 MiB left
    EXPECT_EQ(open().context.size(), 32u);
    // The context is still open and has items, so both refusals come from the mismatch alone:
    // first in the kind of enumeration, then in the namespace.
    EXPECT_THROW(enumerations.Pull(first.context, CimEnumerations::Kind::kInstancePaths,
                                   "root/cimv2", 1, "user alice"),
                 CimEnumerations::Refusal);
    EXPECT_THROW(enumerations.Pull(first.context, CimEnumerations::Kind::kInstances, "root/interop",
                                   1, "user alice"),
                 CimEnumerations::Refusal);
}

// Real time: a context is freed when it expires, with no operation to notice;
// one that expires sooner than those before it wakes the freeing early.
TEST(CimEnumerations, ExpiredContextsAreFreedWithoutAnotherOperation) {
    using std::chrono::seconds;
    // Taken before the first Open, so the measured times can be longer than the timeouts but not
    // shorter. This is what makes the lower bounds below reliable on a slow machine.
    const auto start = std::chrono::steady_clock::now();
    CimEnumerations enumerations;
    auto open = [&](seconds timeout) {
        enumerations.Open(CimEnumerations::Kind::kInstances, "root/cimv2",
                          std::vector<std::string>(3, std::string(1024, 'x')), 0, timeout,
                          "user alice");
    };
    open(seconds(3));
    // Time for the freeing thread to go to sleep until the first one expires.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    open(seconds(1));
    EXPECT_EQ(enumerations.Held().contexts, 2u);
    // Two contexts of three 1024-byte strings hold 6144 bytes of payload. The count has to be
    // larger than that, so it includes more than the characters themselves.
    EXPECT_GT(enumerations.Held().bytes, 6u * 1024);
    // Until the held count falls to `left`; the time since start.
    auto until = [&](std::size_t left) {
        // The limit keeps a store that never frees from hanging the test; the count checked after
        // the call then reports the failure. Held() is polled since asking through an operation
        // could itself remove the expired context.
        const auto limit = std::chrono::steady_clock::now() + seconds(20);
        while (enumerations.Held().contexts > left && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::chrono::steady_clock::now() - start;
    };
    const auto first = until(1);
    EXPECT_EQ(enumerations.Held().contexts, 1u);
    // The second context was opened at least 300 ms after the start and lives for 1 s, hence 1.3 s
    // as the lower bound. Staying below 3 s shows that the thread did not sleep until the first
    // context's end.
    EXPECT_GE(first, seconds(1) + std::chrono::milliseconds(300));
    EXPECT_LT(first, seconds(3));
    const auto second = until(0);
    EXPECT_GE(second, seconds(3));
    EXPECT_EQ(enumerations.Held().contexts, 0u);
    EXPECT_EQ(enumerations.Held().bytes, 0u);
    // Ending the store does not wait for this one.
    open(CimEnumerations::kMaxTimeout);
}

}  // namespace

namespace {

// Tests how typed values are written when the plug-in's type differs from the catalog's. A
// property of the wrong type becomes NULL and is not converted, even if the value would fit: the
// string 2 is not taken for a uint16, nor is the short 2. The rest of the instance is unaffected.
TEST(CimValues, ArraysAndValuesOfAnotherTypeThanDeclared) {
    // A runner of its own, because the fake inventory sets its properties with the declared types.
    // It answers for whatever class it is asked for, with a single instance.
    const WbemRequestRunner run = [](const std::string& className, const auto& onInstance) {
        NZORHVK20::TMemoryCIMClass cimClass(className, onInstance);
        const auto instance = cimClass.CreateInstance({});
        instance->SetProperty("Handle", std::string("9"), {});
        instance->SetProperty("StatusDescriptions", std::vector<std::string>{"fine", "<b>&\"q\""},
                              {});
        instance->SetProperty("OperationalStatus", std::vector<std::string>{"2"}, {});
        instance->SetProperty("Caption", static_cast<unsigned short>(3), {});
        instance->SetProperty("Priority", std::string("high"), {});
        instance->SetProperty("AvailableRequestedStates", std::vector<std::uint16_t>{2, 3}, {});
        instance->SetProperty("EnabledState", static_cast<short>(2), {});
        instance->Commit({});
    };
    WbemPost post;
    post.cimOperation = "MethodCall";
    post.cimMethod = "EnumerateInstances";
    // Not percent-encoded, unlike the fixture's default; the handler accepts the plain form too.
    post.cimObject = "root/cimv2";
    post.body = CimCall("EnumerateInstances", ClassNameParam());
    CimEnumerations enumerations;
    const WbemReply reply = HandleCimPost(post, run, enumerations);
    EXPECT_EQ(Dsp0201Error(reply.body), "") << reply.body;
    pugi::xml_document document;
    ASSERT_TRUE(document.load_string(reply.body.c_str()));
    const auto instance = document.select_node("//INSTANCE").node();
    std::vector<std::string> items;
    for (auto value :
         instance.select_nodes("PROPERTY.ARRAY[@NAME='StatusDescriptions']/VALUE.ARRAY/VALUE")) {
        items.emplace_back(value.node().text().get());
    }
    EXPECT_EQ(items, (std::vector<std::string>{"fine", "<b>&\"q\""}));
    items.clear();
    for (auto value : instance.select_nodes(
             "PROPERTY.ARRAY[@NAME='AvailableRequestedStates']/VALUE.ARRAY/VALUE")) {
        items.emplace_back(value.node().text().get());
    }
    EXPECT_EQ(items, (std::vector<std::string>{"2", "3"}));
    // uint16[] written as strings, a uint16 Caption, a string Priority, a
    // sint16 for a uint16: NULL.
    for (const char* name : {"OperationalStatus", "Caption", "Priority", "EnabledState"}) {
        const auto property = instance.find_child_by_attribute("NAME", name);
        // Fatal, because a null node has no first child either: the next check would pass for a
        // property that is missing altogether, while the rule is that it is present and empty.
        ASSERT_TRUE(property) << name;
        EXPECT_FALSE(property.first_child()) << name;
    }
    EXPECT_EQ(std::string(instance.find_child_by_attribute("NAME", "Handle").child_value("VALUE")),
              "9");
}

}  // namespace
