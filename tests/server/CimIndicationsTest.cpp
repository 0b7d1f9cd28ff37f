// The indication subscriptions of root/interop through the CIM operations,
// their filter queries, and their state file.
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <memory>
#include <string>
#include <vector>

#include "server/cim/CimEnumerations.h"
#include "server/cim/CimIndications.h"
#include "server/cim/CimOperations.h"
#include "server/cim/IndicationQuery.h"
#include "tests/server/CimDtd.h"
#include "tests/server/FakeInventory.h"
#include "tests/server/IndicationRequests.h"
#include "tests/server/StrictXml.h"
#include "tests/support/TempDir.h"

using namespace hvk::server;
using namespace hvk::server::internal;

namespace {

// Drives the indication subscription store through CIM-XML requests as a client would, and tests
// its parts directly: the destination rule, the state file and the matching of filter queries. The
// fixture hands one store to HandleCimPost for all the requests of a test, so what one request
// creates the next can list, read or delete. A subscription joins a filter and a destination, so
// those two are created first. Post checks the XML of a reply before a test looks at its content.
// This query, which asks for the creation of a process named sleep, is the filter text most tests
// share.
const char kQuery[] =
    "SELECT * FROM CIM_InstCreation WHERE SourceInstance ISA ZORQM_UnixProcess AND "
    "SourceInstance.Name = 'sleep'";

// GoogleTest builds a new fixture for each test, so each has its own store, and f1 in one test
// cannot collide with f1 in another.
class CimIndicationsTest : public ::testing::Test {
protected:
    explicit CimIndicationsTest(bool authenticated = true, std::vector<std::string> ranges = {})
        : indications_(std::make_unique<CimIndications>(
              authenticated, DestinationRule::Parse(ranges), std::string())) {}

    // The reply body; its ERROR code in code (0 for none).
    std::string Post(const std::string& body, const std::string& owner = "alice",
                     unsigned* code = nullptr) {
        // The method name is read back out of the body, so a test states it once and the header
        // value cannot disagree with the IMETHODCALL element.
        pugi::xml_document request;
        request.load_string(body.c_str());
        WbemPost post;
        post.cimOperation = "MethodCall";
        post.cimMethod = request.select_node("//IMETHODCALL").node().attribute("NAME").value();
        post.cimObject = "root/interop";
        post.body = body;
        post.owner = owner;
        // The store is lent by pointer and stays owned by the fixture. What this call changes in
        // it is what the next Post meets.
        const WbemReply reply =
            HandleCimPost(post, FakeRunner({}), enumerations_, {}, indications_.get());
        // Both checks also run on error replies, so a refusal has to be as well formed as a
        // success.
        EXPECT_EQ(StrictXmlError(reply.body), "") << reply.body;
        EXPECT_EQ(Dsp0201Error(reply.body), "") << reply.body;
        pugi::xml_document document;
        document.load_string(reply.body.c_str());
        // pugixml returns null nodes when nothing matches, and a missing attribute converts to 0,
        // so a reply without an ERROR element reads as code 0.
        const unsigned error = document.select_node("//ERROR").node().attribute("CODE").as_uint();
        // A caller that passes code takes over judging the result. Without it an ERROR fails the
        // test here, so set-up requests such as those in Subscribe cannot fail unnoticed.
        if (code) *code = error;
        else EXPECT_EQ(error, 0u) << body << "\n" << reply.body;
        return reply.body;
    }

    // Handing code to Post keeps a refusal from failing the test, so the caller can compare the
    // number with the one it expects.
    unsigned Code(const std::string& body, const std::string& owner = "alice") {
        unsigned code = 0;
        Post(body, owner, &code);
        return code;
    }

    // The order matters: a subscription whose filter does not exist is refused with code 6. The
    // suffix keeps names apart: "1" gives f1, d1 and the subscription that joins them.
    void Subscribe(const std::string& owner, const std::string& suffix) {
        Post(CreateFilter("f" + suffix, kQuery), owner);
        Post(CreateDestination("d" + suffix, "http://127.0.0.1:5999/listener"), owner);
        Post(CreateSubscription("f" + suffix, "d" + suffix), owner);
    }

    // The search resumes one character after the last hit, so overlapping hits count as well: "aa"
    // is found twice in "aaa".
    static std::size_t Count(const std::string& body, const std::string& what) {
        std::size_t count = 0;
        for (std::size_t at = body.find(what); at != std::string::npos;
             at = body.find(what, at + 1))
            ++count;
        return count;
    }

    CimEnumerations enumerations_;
    std::unique_ptr<CimIndications> indications_;
};

// Access by listing and access by name differ. A listing leaves out what belongs to another user
// and reports no error, so bob gets zero instances, while naming alice's object directly is
// answered with access denied.
TEST_F(CimIndicationsTest, OnlyTheOwnerSeesAndDeletesWhatItCreated) {
    Subscribe("alice", "1");
    const std::string filters =
        InteropCall("EnumerateInstances", ClassNameParam("CIM_IndicationFilter"));
    const std::string listed = Post(filters);
    EXPECT_EQ(Count(listed, "<VALUE.NAMEDINSTANCE>"), 1u) << listed;
    EXPECT_NE(listed.find("SourceInstance.Name = 'sleep'"), std::string::npos) << listed;
    EXPECT_EQ(Count(Post(filters, "bob"), "<VALUE.NAMEDINSTANCE>"), 0u);
    const std::string names =
        Post(InteropCall("EnumerateInstanceNames", ClassNameParam("CIM_IndicationSubscription")));
    // The class name in the searched tag keeps the count to the subscription itself, because its
    // two keys are references that hold the names of a filter and a destination.
    EXPECT_EQ(Count(names, "<INSTANCENAME CLASSNAME=\"CIM_IndicationSubscription\">"), 1u) << names;
    // ASSERT ends the test when the size is wrong, since the next lines index element 0.
    ASSERT_EQ(indications_->ActiveSubscriptions().size(), 1u);
    EXPECT_EQ(indications_->ActiveSubscriptions()[0].target.address, "127.0.0.1");
    EXPECT_EQ(indications_->ActiveSubscriptions()[0].target.path, "/listener");

    const std::string getFilter = InteropCall(
        "GetInstance",
        InstanceNameParam(Key("CreationClassName", "CIM_IndicationFilter") + Key("Name", "f1"),
                          "CIM_IndicationFilter"));
    // The subscription has no name of its own: the pair f1 and d1 identifies it. The same body is
    // sent later as bob and as alice, so only the user differs between the rows.
    const std::string deleteSubscription =
        InteropCall("DeleteInstance", SubscriptionName("f1", "d1"));
    const std::string getSubscription = InteropCall("GetInstance", SubscriptionName("f1", "d1"));
    // The codes are CIM status numbers: 1 failed, 2 access denied, 6 not found, 11 already exists,
    // and 0 here for success. Bob's attempt to create f1 gives 11 although he cannot see alice's
    // f1, so filter names are shared between users.
    struct Case {
        const char* name;
        std::string body;
        std::string owner;
        unsigned code;
    } cases[] = {
        {"another user's filter", getFilter, "bob", 2},
        {"another user's subscription", getSubscription, "bob", 2},
        {"another user deletes", deleteSubscription, "bob", 2},
        {"the owner reads", getSubscription, "alice", 0},
        {"a filter still subscribed",
         InteropCall("DeleteInstance",
                     InstanceNameParam(Key("Name", "f1"), "CIM_IndicationFilter")),
         "alice", 1},
        {"the same name again", CreateFilter("f1", kQuery), "bob", 11},
        {"the owner deletes", deleteSubscription, "alice", 0},
        {"once deleted", getSubscription, "alice", 6},
    };
    // The rows run in order against one store. Alice's successful read after bob's refused delete
    // shows that the refusal left the subscription in place, her filter cannot go while it is
    // subscribed, and the last row needs the delete just before it.
    for (const Case& c : cases) EXPECT_EQ(Code(c.body, c.owner), c.code) << c.name;
    // f1 and d1 still exist at this point. With no subscription to join them, nothing is active.
    EXPECT_TRUE(indications_->ActiveSubscriptions().empty());
}

// The subscription and indication classes come from the catalog: each with
// its superclass, keys and the qualifiers clients read (the interop test
// checks the class list); a superclass name reaches the subscription store.
TEST_F(CimIndicationsTest, TheClassesAreServedInTheInteropNamespace) {
    struct Case {
        const char* name;
        const char* superclass;
        const char* key;        // a key property, or empty
        const char* qualifier;  // a class qualifier set TRUE, or empty
    } cases[] = {
        {"CIM_IndicationFilter", "CIM_ManagedElement", "Name", ""},
        {"CIM_ListenerDestination", "CIM_ManagedElement", "SystemName", "Abstract"},
        {"CIM_ListenerDestinationCIMXML", "CIM_ListenerDestination", "CreationClassName", ""},
        {"CIM_IndicationSubscription", "", "Handler", "Association"},
        {"CIM_Indication", "", "", "Indication"},
        {"CIM_InstIndication", "CIM_Indication", "", "Abstract"},
        {"CIM_InstCreation", "CIM_InstIndication", "", "Indication"},
        {"CIM_InstDeletion", "CIM_InstIndication", "", "Indication"},
        {"CIM_InstModification", "CIM_InstIndication", "", "Indication"},
    };
    // SCOPED_TRACE adds the class name to a failure raised inside Post as well, where the class
    // would otherwise be hard to tell.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pugi::xml_document reply;
        // LocalOnly FALSE asks for inherited properties too, so a key is found whether the class
        // declares it or takes it from a superclass.
        reply.load_string(Post(InteropCall("GetClass", ClassNameParam(c.name) +
                                                           "<IPARAMVALUE NAME=\"LocalOnly\">"
                                                           "<VALUE>FALSE</VALUE></IPARAMVALUE>"))
                              .c_str());
        const pugi::xml_node cls = reply.select_node("//CLASS").node();
        EXPECT_EQ(std::string(cls.attribute("NAME").value()), c.name);
        // An absent attribute reads as an empty string in pugixml, so the rows with an empty
        // superclass also pass when SUPERCLASS is left out.
        EXPECT_EQ(std::string(cls.attribute("SUPERCLASS").value()), c.superclass);
        if (*c.key) {
            // The star accepts any element name because a key may be a PROPERTY or, as with
            // Handler in an association, a PROPERTY.REFERENCE.
            const std::string path =
                "./*[@NAME='" + std::string(c.key) + "']/QUALIFIER[@NAME='Key']/VALUE";
            EXPECT_EQ(std::string(cls.select_node(path.c_str()).node().child_value()), "TRUE");
        }
        if (*c.qualifier) {
            // Without the star this path looks at qualifiers directly under CLASS, so one on a
            // property cannot satisfy the check.
            const std::string path = "./QUALIFIER[@NAME='" + std::string(c.qualifier) + "']/VALUE";
            EXPECT_EQ(std::string(cls.select_node(path.c_str()).node().child_value()), "TRUE");
        }
    }
    pugi::xml_document modification;
    modification.load_string(
        Post(InteropCall("GetClass", ClassNameParam("CIM_InstModification"))).c_str());
    // PreviousInstance carries a whole instance inside a property, and this qualifier is what
    // tells a client to parse the value as one.
    EXPECT_EQ(std::string(modification
                              .select_node("//PROPERTY[@NAME='PreviousInstance']/"
                                           "QUALIFIER[@NAME='EmbeddedObject']/VALUE")
                              .node()
                              .child_value()),
              "TRUE");
    // The table above reads class definitions alone. An instance is needed to show that
    // enumerating the abstract superclass returns the CIMXML destination under its own class name.
    Subscribe("alice", "1");
    const std::string destinations =
        Post(InteropCall("EnumerateInstances", ClassNameParam("CIM_ListenerDestination")));
    EXPECT_EQ(Count(destinations, "<INSTANCE CLASSNAME=\"CIM_ListenerDestinationCIMXML\">"), 1u)
        << destinations;
}

TEST_F(CimIndicationsTest, EachUserHasAtMostAHundredOfEach) {
    // Fills alice's quota exactly, with f0 up to f99 when the limit is 100. Post checks each one
    // for success, so a limit that took effect too early would fail inside this loop.
    for (std::size_t i = 0; i < CimIndications::kMaxPerOwner; ++i)
        Post(CreateFilter("f" + std::to_string(i), kQuery));
    unsigned code = 0;
    const std::string refused = Post(CreateFilter("one more", kQuery), "alice", &code);
    // 27 is the CIM status for server limits exceeded. The message below spells out 100, so a
    // change of kMaxPerOwner has to be carried into that text too.
    EXPECT_EQ(code, 27u);
    EXPECT_NE(refused.find("at most 100 indication filters per user"), std::string::npos)
        << refused;
    // The quota is counted per owner: alice is full, yet bob's first filter is accepted.
    EXPECT_EQ(Code(CreateFilter("bob's", kQuery), "bob"), 0u);
}

TEST_F(CimIndicationsTest, RefusesBadFiltersAndDestinations) {
    // Codes tell the kinds of refusal apart: 15 for an invalid query, 14 for an unsupported query
    // language, 4 for an invalid parameter and 6 for a filter that is not found. No row creates
    // anything, so rows can be added or moved freely.
    struct Case {
        const char* name;
        std::string body;
        unsigned code;
        const char* text;
    } cases[] = {
        {"unparsed query", CreateFilter("q1", "SELECT * FROM"), 15, "expected a class name"},
        {"not an indication class", CreateFilter("q2", "SELECT * FROM ZORQM_UnixProcess"), 15,
         "no indication class"},
        {"an unknown property",
         CreateFilter("q3", "SELECT * FROM CIM_InstDeletion WHERE SourceInstance.Nothing = 1"), 15,
         "no property Nothing"},
        {"the indication's own property",
         CreateFilter("q4", "SELECT * FROM CIM_InstDeletion WHERE IndicationTime IS NULL"), 15,
         "only SourceInstance and PreviousInstance"},
        {"language", CreateFilter("q5", kQuery, "XPath"), 14, "not supported"},
        {"https", CreateDestination("d1", "https://127.0.0.1:5999"), 4,
         "only http://HOST[:PORT][/PATH] destinations"},
        {"not loopback", CreateDestination("d2", "http://192.0.2.7:5999"), 4,
         "192.0.2.7 is outside the allowed destinations (loopback;"},
        {"no port", CreateDestination("d3", "http://127.0.0.1:/x"), 4, "port must be 1-65535"},
        {"a subscription without its filter", CreateSubscription("none", "none"), 6, ""},
    };
    for (const Case& c : cases) {
        unsigned code = 0;
        const std::string reply = Post(c.body, "alice", &code);
        EXPECT_EQ(code, c.code) << c.name;
        // An empty text is found at position 0 in any reply, so the last row checks its code
        // alone.
        EXPECT_NE(reply.find(c.text), std::string::npos) << c.name << "\n" << reply;
    }
}

TEST(CimIndicationsRuleTest, RangesAllowMoreThanLoopback) {
    const DestinationRule rule = DestinationRule::Parse({"192.0.2.0/24", "2001:db8::/32"});
    // Loopback stands first although it was not passed in: ranges add to it and do not replace it.
    EXPECT_EQ(rule.Text(), "loopback, 192.0.2.0/24, 2001:db8::/32");
    struct Case {
        const char* url;
        bool allowed;
    } cases[] = {{"http://192.0.2.7:80", true},       {"http://192.0.3.1", false},
                 {"http://[2001:db8::1]:5000", true}, {"http://[::1]:5000/x", true},
                 {"http://127.8.9.10", true},         {"http://[::ffff:192.0.2.9]", true},
                 {"http://10.0.0.1", false}};
    for (const Case& c : cases) {
        // Check reports a refusal by throwing and returns normally otherwise, so allowed starts
        // true and the handler clears it. An exception of another type is not caught and fails the
        // test.
        bool allowed = true;
        try {
            rule.Check(c.url);
        } catch (const std::invalid_argument&) {
            allowed = false;
        }
        EXPECT_EQ(allowed, c.allowed) << c.url;
    }
    // Bad ranges are refused when parsed, before a destination is checked. A prefix may not exceed
    // the address width, 32 bits for IPv4 and 128 for IPv6, and it may not be left empty after the
    // slash.
    for (const char* bad : {"10.0.0.0/33", "nonsense", "::/129", "10.0.0.0/"})
        EXPECT_THROW(DestinationRule::Parse({bad}), std::invalid_argument) << bad;
}

class UnauthenticatedTest : public CimIndicationsTest {
protected:
    // False is the authenticated flag, the one difference from the base fixture.
    UnauthenticatedTest() : CimIndicationsTest(false) {}
};

TEST_F(UnauthenticatedTest, NobodyMayCreate) {
    unsigned code = 0;
    // An owner is given here too, so the refusal does not come from a missing name. The same
    // request succeeds for bob in the authenticated fixture.
    const std::string reply = Post(CreateFilter("f", kQuery), "127.0.0.1", &code);
    EXPECT_EQ(code, 2u);
    EXPECT_NE(reply.find("needs an authenticated user"), std::string::npos) << reply;
}

// Builds its stores by hand, without the fixture, because it needs two of them in turn on the same
// file.
TEST(CimIndicationsStateTest, TheStateFileSurvivesARestartAndACorruptOneIsRefused) {
    const TempDir dir;
    const std::string file = dir.Path() + "/indications.json";
    {
        // The inner block destroys this store before the second one loads the file, as a restart
        // would.
        CimIndications first(true, DestinationRule::Parse({}), file);
        // A state file that does not exist yet is a normal first start, so Load must return
        // without throwing.
        first.Load();  // none yet
        CimEnumerations enumerations;
        // The list order is the order of creation, and the subscription comes last because it
        // refers to f and d.
        for (const std::string& body :
             {CreateFilter("f", kQuery), CreateDestination("d", "http://localhost:5999"),
              CreateSubscription("f", "d")}) {
            WbemPost post;
            post.cimOperation = "MethodCall";
            post.cimMethod = "CreateInstance";
            post.cimObject = "root/interop";
            post.body = body;
            post.owner = "alice";
            const WbemReply reply = HandleCimPost(post, FakeRunner({}), enumerations, {}, &first);
            EXPECT_EQ(reply.cimStatus, 0u) << reply.body;
        }
    }
    // Nothing is shared with the first store but the path, so what it reports after Load can only
    // have come from the file.
    CimIndications second(true, DestinationRule::Parse({}), file);
    second.Load();
    const auto active = second.ActiveSubscriptions();
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0].destination, "d");
    EXPECT_EQ(active[0].target.url, "http://localhost:5999");
    // The query is compared after being parsed and printed again, so kQuery has to be spelled
    // exactly as CimQueryText writes it, spacing and capitals included.
    EXPECT_EQ(CimQueryText(active[0].query->query), kQuery);

    // Each row fails at a later stage than the one before: text cut off in the middle of the JSON,
    // sound JSON with a foreign format mark, then the right format with a query that does not
    // parse. The last message names filter f, so the bad entry can be found.
    struct Case {
        const char* name;
        std::string text;
        const char* message;
    } cases[] = {
        {"not JSON", "{\"format\":", "is corrupt ("},
        {"another format",
         "{\"format\":\"x\",\"filters\":[],\"destinations\":[],\"subscriptions\":[]}",
         "not this server's format"},
        {"a bad query",
         "{\"format\":\"hvk-inventory indication subscriptions 1\",\"filters\":[{\"owner\":\"a\","
         "\"name\":\"f\",\"systemCreationClassName\":\"s\",\"systemName\":\"n\",\"query\":"
         "\"SELECT\",\"language\":\"WQL\",\"sourceNamespaces\":[\"root/cimv2\"]}],"
         "\"destinations\":[],\"subscriptions\":[]}",
         "filter f: expected"},
    };
    for (const Case& c : cases) {
        // Replaces the file written by the first store. The name must stay the same as in the path
        // above, or Load would read the old, valid state.
        dir.Write("indications.json", c.text);
        CimIndications corrupt(true, DestinationRule::Parse({}), file);
        try {
            corrupt.Load();
            // Reached only when Load accepts the text, which would mean that a corrupt state went
            // unnoticed.
            ADD_FAILURE() << c.name;
        } catch (const CimIndications::StateError& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos)
                << c.name << ": " << error.what();
        }
    }
}

TEST(IndicationQueryTest, MatchesTheSourceInstanceOfItsOwnClass) {
    // Handle is a string although it looks like a number, so the queries below compare it with
    // quoted values. Neither list carries a class name.
    const NZORHVK20::TCIMPropertyList sleep = {{"Name", NZORHVK20::TCIMValue("sleep")},
                                               {"Handle", NZORHVK20::TCIMValue("42")}};
    const NZORHVK20::TCIMPropertyList before = {{"Name", NZORHVK20::TCIMValue("bash")}};
    // A filter matches only its own kind of event, so kQuery fails for a deletion with the same
    // instance. Keywords and property names ignore case. For LIKE 'sl%' AND NOT Handle = '7',
    // sleep fits the pattern and 42 is not 7, so the row matches.
    struct Case {
        const char* query;
        IndicationKind kind;
        bool previous;
        bool matches;
    } cases[] = {
        {kQuery, IndicationKind::kCreation, false, true},
        {kQuery, IndicationKind::kDeletion, false, false},
        {"SELECT * FROM CIM_InstDeletion WHERE SourceInstance ISA CIM_Process",
         IndicationKind::kDeletion, false, true},
        {"select * from cim_instdeletion where sourceinstance isa CIM_OperatingSystem",
         IndicationKind::kDeletion, false, false},
        {"SELECT * FROM CIM_InstCreation WHERE SourceInstance.Name LIKE 'sl%' AND "
         "NOT SourceInstance.Handle = '7'",
         IndicationKind::kCreation, false, true},
        {"SELECT * FROM CIM_InstModification WHERE PreviousInstance.Name = 'bash'",
         IndicationKind::kModification, true, true},
        {"SELECT * FROM CIM_InstModification WHERE PreviousInstance.Name = 'bash'",
         IndicationKind::kModification, false, false},
        {"SELECT * FROM CIM_InstModification WHERE PreviousInstance ISA ZORQM_UnixProcess",
         IndicationKind::kModification, false, false},
        {"SELECT * FROM CIM_InstCreation", IndicationKind::kCreation, false, true},
    };
    for (const Case& c : cases) {
        const IndicationQuery filter = ParseIndicationQuery(c.query);
        // The previous instance is a null pointer when the row has none. A condition on it is then
        // false and not an error, as the two modification rows without one show.
        EXPECT_EQ(IndicationMatches(filter, c.kind, sleep, c.previous ? &before : nullptr),
                  c.matches)
            << c.query;
        // Printing and parsing again must give the same text. The state file keeps a query as
        // text, so a difference here would change a filter over a restart.
        EXPECT_EQ(CimQueryText(ParseIndicationQuery(CimQueryText(filter.query)).query),
                  CimQueryText(filter.query))
            << c.query;
    }
    // These are refused when parsed, before there is an event to match: a column list in place of
    // the star, an object other than the two instances, an unknown class, and a path one step too
    // deep.
    for (const char* bad : {"SELECT Name FROM CIM_InstCreation",
                            "SELECT * FROM CIM_InstCreation WHERE Other.Name = 'x'",
                            "SELECT * FROM CIM_InstCreation WHERE SourceInstance ISA NoSuchClass",
                            "SELECT * FROM CIM_InstCreation WHERE SourceInstance.Name.X = 'x'"})
        EXPECT_THROW(ParseIndicationQuery(bad), CimQueryError) << bad;
    // Instance queries keep their own rules.
    EXPECT_THROW(ParseCimQuery("SELECT * FROM ZORQM_Process WHERE SourceInstance.Name = 'x'"),
                 CimQueryError);
}

}  // namespace
