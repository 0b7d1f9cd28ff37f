// The interop namespace: what a standard client's server discovery reads
// (CIM_Namespace in interop or root/interop, then CIM_ObjectManager and
// CIM_RegisteredProfile), and the class operations there.
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <string>
#include <vector>

#include "hvk/Version.h"
#include "server/cim/CimEnumerations.h"
#include "server/cim/CimOperations.h"
#include "tests/server/CimDtd.h"
#include "tests/server/CimRequests.h"
#include "tests/server/FakeInventory.h"
#include "tests/server/StrictXml.h"

using namespace hvk::server;
using namespace hvk::server::internal;

namespace {

// Plays a client that discovers the server: it lists the namespaces, then the object manager and
// the registered profile, and reads the classes of the interop namespace. Post wraps a method and
// its parameters in a CIM-XML call, sends it through HandleCimPost with a counting fake runner,
// checks the reply's form and returns the parsed document. Tests feed keys taken from one reply
// into the next request, as a client would. The namespace appears twice in a request, as a path in
// the body and as an object name beside it, so the two are passed as a matching pair.
const char kInteropPath[] = "<NAMESPACE NAME=\"interop\"></NAMESPACE>";
// A namespace path has one element for each level, so root/interop takes two, while the alias
// interop is a single level.
const char kRootInteropPath[] =
    "<NAMESPACE NAME=\"root\"></NAMESPACE><NAMESPACE NAME=\"interop\"></NAMESPACE>";

// No subscription store is passed to HandleCimPost here, so the expected lists hold the server's
// own instances and no filters or destinations.
class CimInteropTest : public ::testing::Test {
protected:
    pugi::xml_document Post(const std::string& method, const std::string& params,
                            const std::string& path = kRootInteropPath,
                            const std::string& object = "root/interop") {
        WbemPost post;
        post.cimOperation = "MethodCall";
        post.cimMethod = method;
        post.cimObject = object;
        post.body = CimCall(method, params, path);
        const WbemReply reply = HandleCimPost(
            post,
            [this](const std::string& className, const auto& onInstance) {
                // Counts requests that reach the inventory, so a test can show that an answer was
                // made without one.
                ++calls_;
                FakeRunner({{"1", "(init)"}})(className, onInstance);
            },
            enumerations_);
        // A CIM error still travels with HTTP status 200, so this holds for refusals too. Post
        // does not look for an ERROR element; a test that expects one reads its CODE itself.
        EXPECT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(StrictXmlError(reply.body), "") << reply.body;
        EXPECT_EQ(Dsp0201Error(reply.body), "") << reply.body;
        pugi::xml_document document;
        document.load_string(reply.body.c_str());
        // Nodes are handles into this document, so a caller has to keep it in a variable for as
        // long as it uses nodes selected from it.
        return document;
    }

    // A missing property or value gives an empty string through pugixml's null nodes, so the
    // checks for non-empty values also catch a property that is absent.
    static std::string Value(pugi::xml_node instance, const char* property) {
        return instance.find_child_by_attribute("PROPERTY", "NAME", property).child_value("VALUE");
    }

    CimEnumerations enumerations_;
    // Runs on over all the posts of one test and is not reset between them.
    int calls_ = 0;
};

TEST_F(CimInteropTest, ServerDiscoveryFindsTheNamespacesAndTheObjectManager) {
    // The first pair spells out its type so that the type of the braced list can be deduced; the
    // second converts to it. It also writes the slash as %2F, so the object name has to be decoded
    // before it is matched with the path in the body.
    for (const auto& [path, object] : {std::pair<std::string, std::string>{kInteropPath, "interop"},
                                       {kRootInteropPath, "root%2Finterop"}}) {
        const auto namespaces =
            Post("EnumerateInstances", ClassNameParam("CIM_Namespace"), path, object);
        std::vector<std::string> names;
        for (auto named : namespaces.select_nodes("//VALUE.NAMEDINSTANCE")) {
            const auto instance = named.node().child("INSTANCE");
            names.push_back(Value(instance, "Name"));
            EXPECT_EQ(Value(instance, "ObjectManagerCreationClassName"), "CIM_ObjectManager");
            // A client needs the full set of keys to ask for the instance again, so the name must
            // carry all six, not just Name.
            EXPECT_EQ(named.node().child("INSTANCENAME").select_nodes("KEYBINDING").size(), 6u);
        }
        // Every name a namespace answers to, the alias too.
        EXPECT_EQ(names, (std::vector<std::string>{"root/cimv2", "root/interop", "interop"}))
            << object;
    }

    const auto managers = Post("EnumerateInstances", ClassNameParam("CIM_ObjectManager"));
    const auto manager = managers.select_nodes("//VALUE.NAMEDINSTANCE");
    // ASSERT stops here if there is no manager or more than one, since the checks below read the
    // first.
    ASSERT_EQ(manager.size(), 1u);
    const auto instance = manager.first().node().child("INSTANCE");
    EXPECT_EQ(Value(instance, "ElementName"), "hvk-inventory");
    // Built from HVK_VERSION, so a new release does not need a change here.
    EXPECT_NE(Value(instance, "Description").find(std::string("version ") + HVK_VERSION),
              std::string::npos);
    // These two are checked only for being present, and no fixed text is expected.
    EXPECT_FALSE(Value(instance, "Name").empty());
    EXPECT_FALSE(Value(instance, "SystemName").empty());
    std::vector<std::string> keys;
    for (auto key : manager.first().node().select_nodes("INSTANCENAME/KEYBINDING")) {
        keys.emplace_back(key.node().attribute("NAME").value());
    }
    // Compares the order as well as the names, so moving a key in the object manager's definition
    // fails here.
    EXPECT_EQ(keys, (std::vector<std::string>{"SystemCreationClassName", "SystemName",
                                              "CreationClassName", "Name"}));
    // The namespace instances name this object manager.
    const auto namespaces = Post("EnumerateInstances", ClassNameParam("CIM_Namespace"));
    // A client follows this value from a namespace to its manager, so the two must be equal. The
    // first namespace instance stands for the rest.
    EXPECT_EQ(Value(namespaces.select_node("//INSTANCE").node(), "ObjectManagerName"),
              Value(instance, "Name"));

    // One profile: DMTF (2) Profile Registration 1.0.0, joined to the object manager.
    const auto profiles = Post("EnumerateInstances", ClassNameParam("CIM_RegisteredProfile"));
    const auto profile = profiles.select_nodes("//VALUE.NAMEDINSTANCE/INSTANCE");
    ASSERT_EQ(profile.size(), 1u);
    // RegisteredOrganization is a value map, so the organization arrives as the number 2 and not
    // as its name.
    EXPECT_EQ(Value(profile.first().node(), "RegisteredOrganization"), "2");
    EXPECT_EQ(Value(profile.first().node(), "RegisteredName"), "Profile Registration");
    EXPECT_EQ(Value(profile.first().node(), "RegisteredVersion"), "1.0.0");
    const auto conforms =
        Post("EnumerateInstanceNames", ClassNameParam("CIM_ElementConformsToProfile"));
    std::vector<std::string> ends;
    // The association's keys are references, so each key holds a complete instance path. The XPath
    // descends into it and collects the class at either end, the profile first and then the
    // manager.
    for (auto path :
         conforms.select_nodes("//KEYBINDING/VALUE.REFERENCE/INSTANCEPATH/INSTANCENAME")) {
        ends.emplace_back(path.node().attribute("CLASSNAME").value());
    }
    EXPECT_EQ(ends, (std::vector<std::string>{"CIM_RegisteredProfile", "CIM_ObjectManager"}));
    // Covers every post above, since the counter is never cleared: discovery must work without
    // taking an inventory.
    EXPECT_EQ(calls_, 0);  // no plug-in request for any of it
}

TEST_F(CimInteropTest, TheInteropClassesLiveInTheirNamespace) {
    // The object manager through its superclasses, and found again by its name.
    const std::vector<std::string> manager = {"CIM_ObjectManager"};
    // CIM_Namespace stands here three times because root/cimv2, root/interop and the alias interop
    // are separate instances. The comparison is by order too, so the manager comes first and the
    // profile last.
    const std::vector<std::string> everything = {"CIM_ObjectManager", "CIM_Namespace",
                                                 "CIM_Namespace", "CIM_Namespace",
                                                 "CIM_RegisteredProfile"};
    // Each class asked for is a superclass, and the reply must name the concrete classes below it.
    // CIM_Service reaches the manager alone, while CIM_ManagedElement also reaches the namespaces
    // and the profile.
    for (const auto& [cls, expected] :
         {std::pair<const char*, std::vector<std::string>>{"CIM_WBEMService", manager},
          {"CIM_Service", manager},
          {"CIM_ManagedElement", everything}}) {
        const auto names = Post("EnumerateInstanceNames", ClassNameParam(cls));
        std::vector<std::string> classes;
        // Limited to direct children of IRETURNVALUE, so a name nested inside a reference key
        // would not be counted as a result.
        for (auto name : names.select_nodes("//IRETURNVALUE/INSTANCENAME")) {
            classes.emplace_back(name.node().attribute("CLASSNAME").value());
        }
        EXPECT_EQ(classes, expected) << cls;
    }
    // GetInstance of the object manager by its keys, through the superclass path.
    const auto managers = Post("EnumerateInstanceNames", ClassNameParam("CIM_ObjectManager"));
    // The keys are copied from the reply and not written out, because the manager's Name and
    // SystemName are not fixed in the test.
    std::string managerKeys;
    for (auto key : managers.select_nodes("//INSTANCENAME/KEYBINDING")) {
        managerKeys +=
            Key(key.node().attribute("NAME").value(), key.node().child_value("KEYVALUE"));
    }
    const auto viaService = Post("GetInstance", InstanceNameParam(managerKeys, "CIM_Service"));
    // The request names CIM_Service, but the instance comes back under the class it really has.
    EXPECT_EQ(std::string(viaService.select_node("//IRETURNVALUE/INSTANCE")
                              .node()
                              .attribute("CLASSNAME")
                              .value()),
              "CIM_ObjectManager");
    const auto namespaces = Post("EnumerateInstanceNames", ClassNameParam("CIM_Namespace"));
    std::string bindings;
    // The parentheses make [2] count over the whole document; without them it would count among
    // the children of each parent. The second name is root/interop, after root/cimv2 and before
    // the alias.
    for (auto key : namespaces.select_nodes("(//INSTANCENAME)[2]/KEYBINDING")) {
        bindings += Key(key.node().attribute("NAME").value(), key.node().child_value("KEYVALUE"));
    }
    const auto found = Post("GetInstance", InstanceNameParam(bindings, "CIM_Namespace"));
    EXPECT_EQ(Value(found.select_node("//IRETURNVALUE/INSTANCE").node(), "Name"), "root/interop");

    // LocalOnly FALSE brings in inherited properties, so Started is found whichever class in the
    // chain declares it.
    const auto cls = Post("GetClass", ClassNameParam("CIM_ObjectManager") +
                                          "<IPARAMVALUE NAME=\"LocalOnly\"><VALUE>FALSE</VALUE>"
                                          "</IPARAMVALUE>");
    const auto started =
        cls.select_node("//CLASS/PROPERTY[@NAME='Started']").node().attribute("TYPE").value();
    EXPECT_EQ(std::string(started), "boolean");
    EXPECT_EQ(std::string(cls.select_node("//CLASS").node().attribute("SUPERCLASS").value()),
              "CIM_WBEMService");

    // DeepInheritance with no class name asks for the whole tree; without it the reply would hold
    // just the classes that have no superclass.
    const auto all =
        Post("EnumerateClassNames",
             "<IPARAMVALUE NAME=\"DeepInheritance\"><VALUE>TRUE</VALUE></IPARAMVALUE>");
    std::vector<std::string> names;
    for (auto name : all.select_nodes("//CLASSNAME"))
        names.emplace_back(name.node().attribute("NAME").value());
    // The full list in order, with a superclass ahead of its subclasses. A class added to the
    // interop namespace has to be entered here at its place.
    EXPECT_EQ(names, (std::vector<std::string>{
                         "CIM_ManagedElement", "CIM_ManagedSystemElement", "CIM_LogicalElement",
                         "CIM_EnabledLogicalElement", "CIM_Service", "CIM_WBEMService",
                         "CIM_ObjectManager", "CIM_Namespace", "CIM_RegisteredProfile",
                         "CIM_ElementConformsToProfile", "CIM_IndicationFilter",
                         "CIM_ListenerDestination", "CIM_ListenerDestinationCIMXML",
                         "CIM_IndicationSubscription", "CIM_Indication", "CIM_InstIndication",
                         "CIM_InstCreation", "CIM_InstDeletion", "CIM_InstModification"}));

    // Each namespace keeps its own classes.
    const auto elsewhere =
        Post("EnumerateInstances", ClassNameParam("CIM_Namespace"),
             "<NAMESPACE NAME=\"root\"></NAMESPACE><NAMESPACE NAME=\"cimv2\"></NAMESPACE>",
             "root/cimv2");
    // 5 is the CIM status for an invalid class. The same request succeeds in root/interop, so it
    // is the namespace that makes the class unknown.
    EXPECT_EQ(std::string(elsewhere.select_node("//ERROR").node().attribute("CODE").value()), "5");
    // The opposite direction: a process class asked for in root/interop, the default of Post, is
    // refused in the same way.
    const auto processes = Post("EnumerateInstanceNames", ClassNameParam("CIM_Process"));
    EXPECT_EQ(std::string(processes.select_node("//ERROR").node().attribute("CODE").value()), "5");
}

}  // namespace
