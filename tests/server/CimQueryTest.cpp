// ExecQuery and OpenQueryInstances over a fake inventory: one table of query
// texts against the handles they find, one of the queries refused.
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <string>
#include <vector>

#include "server/cim/CimEnumerations.h"
#include "server/cim/CimOperations.h"
#include "server/cim/CimQuery.h"
#include "server/cim/CimXml.h"
#include "tests/server/CimDtd.h"
#include "tests/server/CimRequests.h"
#include "tests/server/FakeInventory.h"
#include "tests/server/StrictXml.h"

using namespace hvk::server;
using namespace hvk::server::internal;

namespace {

// A name with every character a query literal must quote or escape, and
// LIKE's wildcards, all of it legal XML.
const char kQuotedName[] = "it's \"q\" \\ ]]> <b>&amp; 100%_x";

// Query text travels inside a VALUE element, so a raw < or & in it would break the request body.
// Escaping here means the server has to undo it before parsing, and the positions it reports then
// count characters of the plain query.
std::string XmlText(const std::string& text) {
    std::string out;
    AppendXmlEscaped(out, text, false);
    return out;
}

// A WQL literal: quotes and backslashes escaped with a backslash.
std::string Literal(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        // The literal is wrapped in single quotes, so double quotes pass through unchanged. For
        // example it's becomes 'it\'s', and a lone backslash becomes two.
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + "'";
}

// What the tests read from one reply. An empty error means the reply held no ERROR element. Use a
// fresh Answer for each call, because handles is only ever appended to. The document is kept so
// that tests can run their own XPath on it after Post has returned.
struct Answer {
    std::string error;
    std::string description;
    std::vector<std::string> handles;
    pugi::xml_document document;
};

class CimQueryTest : public ::testing::Test {
protected:
    // Sends one call through HandleCimPost and fills the answer. It returns void because the
    // ASSERT macros need that, and a failed ASSERT leaves only this function, so the calling test
    // goes on with a partly filled answer. The object and the namespace elements name the same
    // namespace in two forms, so a caller that changes one changes both.
    void Post(const std::string& method, const std::string& params, Answer& answer,
              const std::string& object = "root%2Fcimv2",
              const std::string& nameSpace =
                  "<NAMESPACE NAME=\"root\"></NAMESPACE>"
                  "<NAMESPACE NAME=\"cimv2\"></NAMESPACE>") {
        WbemPost post;
        post.cimOperation = "MethodCall";
        post.cimMethod = method;
        post.cimObject = object;
        post.body = CimCall(method, params, nameSpace);
        // The runner is made anew from processes_ for each call, while enumerations_ outlives the
        // call. That is what lets a context opened by one Post be pulled by a later one.
        const WbemReply reply = HandleCimPost(post, FakeRunner(processes_), enumerations_);
        // Refusals also arrive with status 200, since the CIM error is carried in the body. The
        // two XML checks that follow therefore cover error replies as well as results.
        ASSERT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(StrictXmlError(reply.body), "") << reply.body;
        EXPECT_EQ(Dsp0201Error(reply.body), "") << reply.body;
        ASSERT_TRUE(answer.document.load_string(reply.body.c_str()));
        // Without an ERROR element this is a null node, whose attributes read as empty strings, so
        // success needs no branch of its own.
        const auto error = answer.document.select_node("//ERROR").node();
        answer.error = error.attribute("CODE").value();
        answer.description = error.attribute("DESCRIPTION").value();
        // The * accepts whatever element wraps a result, as long as it carries a path with a
        // Handle key. Results returned as bare INSTANCE elements have no KEYBINDING and leave
        // handles empty.
        for (auto key : answer.document.select_nodes(
                 "//IRETURNVALUE/*//KEYBINDING[@NAME='Handle']/KEYVALUE")) {
            answer.handles.emplace_back(key.node().text().get());
        }
    }

    // Only the query is escaped; the language is pasted in as it stands.
    void Query(const std::string& query, Answer& answer, const std::string& language = "WQL") {
        Post("ExecQuery",
             "<IPARAMVALUE NAME=\"QueryLanguage\"><VALUE>" + language +
                 "</VALUE></IPARAMVALUE><IPARAMVALUE NAME=\"Query\"><VALUE>" + XmlText(query) +
                 "</VALUE></IPARAMVALUE>",
             answer);
    }

    // The order matters: expected handles are listed in this order, which is neither numeric nor
    // alphabetical. Process 7 covers the odd cases: an empty name, no CreationDate, and a priority
    // of 4294967291, which has the same 32 bits as -5. It must compare as the large number, so it
    // matches Priority > 19 and not Priority <= 0.
    std::vector<FakeProcess> processes_{
        {"1", "(systemd)", 20, 4194304, "root"},
        {"42", "(b\u00e4sh)", 0, 8388608, "alice"},  // _ is one character, two bytes here
        {"7", "", 4294967291u, 12288, "bob", false},
        {"300", kQuotedName, 39, 4194304, "root"},
    };
    // Shared by the calls within one test. Each test gets its own fixture object, so no context
    // leaks into another test.
    CimEnumerations enumerations_;
};

using Handles = std::vector<std::string>;

TEST_F(CimQueryTest, QueriesFindTheirProcesses) {
    const Handles all = {"1", "42", "7", "300"};
    const std::string from = "SELECT * FROM ZORQM_Process WHERE ";
    // Vector comparison makes the order of handles count too. In the date cases the offset is in
    // minutes: 10:11:12 at +060 is the same instant as 09:11:12 at +000. So the processes with a
    // date match that equality, match < 09:11:13, and do not match > 09:11:12.
    struct Case {
        std::string query;
        Handles handles;
    } cases[] = {
        {"SELECT * FROM ZORQM_Process", all},
        {"SELECT * FROM CIM_ManagedElement", all},
        {"select handle from zorqm_process where HANDLE = '42'", {"42"}},
        {"SELECT * FROM CIM_Process WHERE Priority > 19", {"1", "7", "300"}},
        {"SELECT Name FROM CIM_ManagedSystemElement WHERE Name LIKE '(%'", {"1", "42"}},
        {from + "Priority >= -5", all},
        {from + "Priority < 20", {"42"}},
        {from + "Priority <> 20", {"42", "7", "300"}},
        {from + "Priority != 20", {"42", "7", "300"}},
        {from + "Priority <= 0", {"42"}},
        {from + "User = 'root' AND WorkingSetSize = 4194304", {"1", "300"}},
        {from + "User = 'root' OR Priority = 0", {"1", "42", "300"}},
        {from + "NOT User = 'root'", {"42", "7"}},
        {from + "NOT (User = 'root' OR User = \"bob\")", {"42"}},
        {from + "(Handle = '1' OR (Handle = '7' AND User = 'bob')) AND NOT Priority = 0",
         {"1", "7"}},
        {from + "User = 'ROOT'", {}},  // values compare exactly
        {from + "Name LIKE '(%)'", {"1", "42"}},
        {from + "Name LIKE '(b_sh)'", {"42"}},
        {from + "Name LIKE '(b__sh)'", {}},
        {from + "Name NOT LIKE '(%'", {"7", "300"}},
        {from + "Name LIKE '%100%'", {"300"}},
        {from + "Name LIKE ''", {"7"}},
        {from + "CreationDate IS NULL", {"7"}},
        {from + "CreationDate IS NOT NULL", {"1", "42", "300"}},
        {from + "CreationDate < '20261222091113.000000+000'", {"1", "42", "300"}},
        {from + "CreationDate = '20261222101112.000000+060'", {"1", "42", "300"}},
        {from + "CreationDate > '20261222091112.000000+000'", {}},
        {from + "Caption IS NULL", all},
        {from + "Caption = 'x'", {}},      // NULL compares unknown,
        {from + "NOT Caption = 'x'", {}},  // and NOT unknown stays unknown
        {from + "Name = " + Literal(kQuotedName), {"300"}},
        {from + "Name = 'it''s \"q\" \\\\ ]]> <b>&amp; 100%_x'", {"300"}},
    };
    for (const Case& c : cases) {
        // Both language names must give the same result for the same text.
        for (const char* language : {"WQL", "DMTF:CQL"}) {
            Answer answer;
            Query(c.query, answer, language);
            EXPECT_EQ(answer.error, "") << c.query << ": " << answer.description;
            EXPECT_EQ(answer.handles, c.handles) << language << ": " << c.query;
            // An empty result gives this loop nothing to check, so queries that find no process
            // pass here.
            for (auto item : answer.document.select_nodes("//IRETURNVALUE/*")) {
                EXPECT_EQ(std::string(item.node().name()), "VALUE.OBJECTWITHPATH");
            }
        }
    }
}

// The select list is written in another case and another order than the reply: user comes back as
// User, after Handle. Properties left out of the list must not appear in the instance, though the
// path is unaffected by the list.
TEST_F(CimQueryTest, TheSelectListChoosesTheProperties) {
    Answer answer;
    Query("SELECT user, Handle FROM ZORQM_Process WHERE Handle = '42'", answer);
    const auto instance = answer.document.select_node("//VALUE.OBJECTWITHPATH/INSTANCE").node();
    EXPECT_EQ(std::string(instance.attribute("CLASSNAME").value()), "ZORQM_Process");
    std::vector<std::string> names;
    for (auto property : instance.children())
        names.emplace_back(property.attribute("NAME").value());
    EXPECT_EQ(names, (std::vector<std::string>{"Handle", "User"}));  // the instance's order
    // The path keeps every key.
    EXPECT_EQ(answer.document.select_nodes("//INSTANCEPATH//KEYBINDING").size(), 6u);
}

// Positions count from 1, so the first character after the 34 of the prefix is 35. A type mismatch
// is reported at the property name (35), a bad operand at the operand: in Name LIKE 5 the 5 is at
// 35 + 10 = 45. Input that ends too early is reported one past its end: (Handle = '1' has 13
// characters, giving 34 + 13 + 1 = 48. The number refused at 46 is 2 to the power 64, one more
// than an unsigned 64-bit integer holds.
TEST_F(CimQueryTest, RefusedQueriesSayWhyAndWhere) {
    const std::string from = "SELECT * FROM ZORQM_Process WHERE ";  // 34 characters
    struct Case {
        std::string query;
        std::string language;
        const char* code;
        // The nesting case puts a piece of the message here instead of a position.
        std::string where;  // "at position N", or empty
    } cases[] = {
        {"SELECT * FROM ZORQM_Process", "SQL", "14", ""},
        {"", "WQL", "15", "at position 1"},
        {"SELECT FROM ZORQM_Process", "WQL", "15", "at position 8"},
        {"SELECT * FROM", "WQL", "15", "at position 14"},
        {"SELECT * FROM CIM_Nothing", "WQL", "15", "at position 15"},
        {"SELECT Colour FROM ZORQM_Process", "WQL", "15", "at position 8"},
        {"SELECT * FROM ZORQM_Process extra", "WQL", "15", "at position 29"},
        {from + "Priority = 'high'", "WQL", "15", "at position 35"},
        {from + "Handle = 1", "WQL", "15", "at position 35"},
        {from + "CreationDate < 'yesterday'", "WQL", "15", "at position 35"},
        {from + "CreationDate < '20261322000000.000000+000'", "WQL", "15", "at position 35"},
        {from + "Priority LIKE '2%'", "WQL", "15", "at position 35"},
        {from + "Name LIKE 5", "WQL", "15", "at position 45"},
        {from + "User = 'x", "WQL", "15", "at position 42"},
        {from + "Priority = 18446744073709551616", "WQL", "15", "at position 46"},
        {from + "(Handle = '1'", "WQL", "15", "at position 48"},
        {from + "Priority > 1 AND", "WQL", "15", "at position 51"},
        {from + "Priority @ 1", "WQL", "15", "at position 44"},
        {from + "OperationalStatus = 2", "WQL", "15", "at position 35"},
        {from + std::string(100, '(') + "Handle = '1'" + std::string(100, ')'), "WQL", "15",
         "nested too deep"},
    };
    for (const Case& c : cases) {
        Answer answer;
        Query(c.query, answer, c.language);
        EXPECT_EQ(answer.error, c.code) << c.query;
        // Searching for an empty string succeeds at offset 0, so a case with an empty where checks
        // the code alone.
        EXPECT_NE(answer.description.find(c.where), std::string::npos)
            << c.query << ": " << answer.description;
    }
    // Leaving the Query parameter out gives a different code from sending an empty query, which is
    // parsed and refused with 15.
    Answer noQuery;
    Post("ExecQuery", "<IPARAMVALUE NAME=\"QueryLanguage\"><VALUE>WQL</VALUE></IPARAMVALUE>",
         noQuery);
    EXPECT_EQ(noQuery.error, "4");
    // User can be queried on ZORQM_Process but not through CIM_Process, although the same
    // processes are found there. Names are checked against the class in FROM, not against the
    // instances behind it.
    Answer subclassProperty;
    Query("SELECT * FROM CIM_Process WHERE User = 'root'", subclassProperty);
    EXPECT_EQ(subclassProperty.error, "15");
    EXPECT_NE(subclassProperty.description.find("no property User in CIM_Process at position 33"),
              std::string::npos)
        << subclassProperty.description;
    // The same kind of query is refused in another namespace, with the code that an unknown class
    // gets.
    Answer elsewhere;
    Post("ExecQuery",
         "<IPARAMVALUE NAME=\"QueryLanguage\"><VALUE>WQL</VALUE></IPARAMVALUE>"
         "<IPARAMVALUE NAME=\"Query\"><VALUE>SELECT * FROM CIM_Process</VALUE></IPARAMVALUE>",
         elsewhere, "root%2Finterop",
         "<NAMESPACE NAME=\"root\"></NAMESPACE><NAMESPACE NAME=\"interop\"></NAMESPACE>");
    EXPECT_EQ(elsewhere.error, "15");
}

// A WHERE clause of `terms` comparisons of every kind, nested, only the first
// of which matches (process 42); position: where the comparison past
// kMaxQueryTerms starts, 0 when there is none.
struct LongQuery {
    std::string text;
    std::size_t position = 0;
};

// The first comparison is already in the text, so the loop adds terms - 1 more. Odd terms are
// joined with OR and even ones with AND, which binds tighter: A OR b AND c OR d AND e. Each group
// after A starts with the Name or the '999999' form, both false for every process, so only Handle
// = '42' can match. Evaluated strictly left to right, the AND with NOT User IS NOT NULL would lose
// process 42 as well.
LongQuery QueryOfTerms(std::size_t terms, const std::string& tail = "") {
    struct Form {
        const char* text;
        std::size_t nameAt;  // where its property name starts
    };
    // The forms mix bare, bracketed and negated comparisons, so the limit has to count comparisons
    // rather than joints or brackets. Reordering them would change which ones follow OR, and with
    // that the expected result.
    static const Form kForms[] = {{"Priority = 77", 0},
                                  {"(Name LIKE 'zz%')", 1},
                                  {"NOT User IS NOT NULL", 4},
                                  {"((Handle = '999999'))", 2}};
    LongQuery query{"SELECT Handle FROM ZORQM_Process WHERE Handle = '42'"};
    for (std::size_t i = 1; i < terms; ++i) {
        const std::string joint = i % 2 ? " OR " : " AND ";
        const Form& form = kForms[i % 4];
        // At this point the text holds exactly kMaxQueryTerms comparisons, so the one about to be
        // added is the first too many. The position skips the joint and any bracket or NOT: after
        // " OR " with the name at offset 1, it is the current size + 4 + 1 + 1.
        if (i == kMaxQueryTerms)
            query.position = query.text.size() + joint.size() + form.nameAt + 1;
        query.text += joint + form.text;
    }
    query.text += tail;
    return query;
}

// The limit holds for both languages and both operations; the parser stops
// at the first term past it, so what follows (here an unterminated string)
// is never read.
TEST_F(CimQueryTest, AQueryHoldsAtMostAThousandTerms) {
    struct Case {
        LongQuery query;
        bool refused;
    } cases[] = {
        {QueryOfTerms(kMaxQueryTerms), false},
        {QueryOfTerms(kMaxQueryTerms + 1), true},
        {QueryOfTerms(20000, " OR Name = 'never closed"), true},
    };
    for (const Case& c : cases) {
        for (const char* language : {"WQL", "DMTF:CQL"}) {
            Answer exec;
            Query(c.query.text, exec, language);
            Answer open;
            Post("OpenQueryInstances",
                 "<IPARAMVALUE NAME=\"FilterQueryLanguage\"><VALUE>" + std::string(language) +
                     "</VALUE></IPARAMVALUE><IPARAMVALUE NAME=\"FilterQuery\"><VALUE>" +
                     XmlText(c.query.text) + "</VALUE></IPARAMVALUE>",
                 open);
            // Pointers, because an Answer holds a pugi document and cannot be copied.
            for (const Answer* answer : {&exec, &open}) {
                // Failures are labelled with the length, as the queries themselves are far too
                // long to print.
                const std::string size = std::to_string(c.query.text.size()) + " bytes";
                if (!c.refused) {
                    EXPECT_EQ(answer->error, "") << size << ": " << answer->description;
                    continue;
                }
                EXPECT_EQ(answer->error, "15") << size;
                EXPECT_EQ(answer->description,
                          "CIM_ERR_INVALID_QUERY: query too complex at position " +
                              std::to_string(c.query.position))
                    << size;
            }
            if (!c.refused) {
                // Only ExecQuery is checked for handles here, since OpenQueryInstances returns
                // instances without the paths that Post reads them from.
                EXPECT_EQ(exec.handles, Handles{"42"}) << language;
            }
        }
    }
}

// Walks one enumeration to its end: the open call returns one of the two root processes, and the
// pull returns the other and closes the sequence. The calls after that cover refusals.
TEST_F(CimQueryTest, OpenQueryInstancesPullsTheSameInstances) {
    // The value is not escaped, so a caller whose text may contain markup characters passes it
    // through XmlText first.
    auto param = [](const char* name, const std::string& value) {
        return std::string("<IPARAMVALUE NAME=\"") + name + "\"><VALUE>" + value +
               "</VALUE></IPARAMVALUE>";
    };
    Answer open;
    Post("OpenQueryInstances",
         param("FilterQueryLanguage", "DMTF:CQL") +
             param("FilterQuery", XmlText("SELECT Handle FROM ZORQM_Process WHERE User = 'root'")) +
             param("MaxObjectCount", "1"),
         open);
    EXPECT_EQ(open.error, "") << open.description;
    // Reads Handle from the properties, as there is no path here. This works only while the query
    // selects Handle.
    auto items = [](const Answer& answer) {
        std::vector<std::string> handles;
        for (auto handle : answer.document.select_nodes(
                 "//IRETURNVALUE/INSTANCE/PROPERTY[@NAME='Handle']/VALUE")) {
            handles.emplace_back(handle.node().text().get());
        }
        return handles;
    };
    EXPECT_EQ(items(open), Handles{"1"});
    // Copied out as a string and sent back unchanged; the test assumes nothing about its form.
    const std::string context =
        open.document.select_node("//PARAMVALUE[@NAME='EnumerationContext']/VALUE")
            .node()
            .text()
            .get();
    Answer rest;
    // Asking for 9 with one instance left must give just that one and report the end of the
    // sequence.
    Post("PullInstances", param("EnumerationContext", context) + param("MaxObjectCount", "9"),
         rest);
    EXPECT_EQ(items(rest), Handles{"300"});
    EXPECT_EQ(std::string(rest.document.select_node("//PARAMVALUE[@NAME='EndOfSequence']/VALUE")
                              .node()
                              .text()
                              .get()),
              "TRUE");

    // The first context has reached its end, so a second one is opened. It is then passed to the
    // pull operation that returns paths, which must refuse a context opened by OpenQueryInstances.
    Answer wrongPull;
    Answer again;
    Post("OpenQueryInstances",
         param("FilterQueryLanguage", "WQL") + param("FilterQuery", "SELECT * FROM CIM_Process"),
         again);
    const std::string second =
        again.document.select_node("//PARAMVALUE[@NAME='EnumerationContext']/VALUE")
            .node()
            .text()
            .get();
    Post("PullInstancesWithPath",
         param("EnumerationContext", second) + param("MaxObjectCount", "1"), wrongPull);
    EXPECT_EQ(wrongPull.error, "21");
    // A malformed filter is refused by the open call itself, with the same code as in ExecQuery.
    Answer badQuery;
    Post("OpenQueryInstances",
         param("FilterQueryLanguage", "WQL") + param("FilterQuery", "SELECT * FROM"), badQuery);
    EXPECT_EQ(badQuery.error, "15");
    // The query text is the one used for the second enumeration, so the refusal comes from asking
    // for the result class.
    Answer resultClass;
    Post("OpenQueryInstances",
         param("FilterQueryLanguage", "WQL") + param("FilterQuery", "SELECT * FROM CIM_Process") +
             "<IPARAMVALUE NAME=\"ReturnQueryResultClass\"><VALUE>TRUE</VALUE></IPARAMVALUE>",
         resultClass);
    EXPECT_EQ(resultClass.error, "7");
}

}  // namespace
