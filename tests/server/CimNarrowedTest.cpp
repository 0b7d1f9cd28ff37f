// Lookups of processes by pid through the narrowed runner: each answer is
// the one the full inventory gives, and where the class's plug-in takes a
// narrowed request no full inventory of the class is taken.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "server/cim/CimEnumerations.h"
#include "server/cim/CimOperations.h"
#include "tests/server/CimRequests.h"
#include "tests/server/FakeInventory.h"

using namespace hvk::server;
using namespace hvk::server::internal;

namespace {

// Compares two ways of answering the same request: one where the server can ask for processes by
// pid, and one where it has just the full inventory. Post runs the request with or without the
// narrowed runner and counts, by class, which runner was used. The test sends each request both
// ways and requires equal reply bodies, then checks the counts to see that the full inventory was
// avoided where it could be. Both runners draw on the same fake processes, so a difference in the
// replies comes from the server's handling.
const std::vector<std::string> kServed = {"ZORQM_Process", "ZORQM_UnixProcess",
                                          "CIM_OperatingSystem", "CIM_ComputerSystem"};

// The bindings are put in as ready XML, such as the result of Key, and are not escaped here.
std::string Object(const std::string& className, const std::string& bindings) {
    return "<IPARAMVALUE NAME=\"ObjectName\"><INSTANCENAME CLASSNAME=\"" + className + "\">" +
           bindings + "</INSTANCENAME></IPARAMVALUE>";
}

// The text goes into the XML unescaped, so a query has to bring its own entities, as the row with
// &lt;&gt; does.
std::string Query(const std::string& text) {
    return "<IPARAMVALUE NAME=\"QueryLanguage\"><VALUE>WQL</VALUE></IPARAMVALUE>"
           "<IPARAMVALUE NAME=\"Query\"><VALUE>" +
           text + "</VALUE></IPARAMVALUE>";
}

class CimNarrowedTest : public ::testing::Test {
protected:
    // The reply, with the narrowed runner (which only the Unix class takes)
    // or without it.
    WbemReply Post(const std::string& method, const std::string& params, bool narrowing) {
        // Two processes are enough to show that a lookup of 42 leaves out 1.
        const WbemRequestRunner fake = FakeRunner({{"1", "(init)"}, {"42", "(bash)"}}, kServed);
        WbemPost post;
        post.cimOperation = "MethodCall";
        post.cimMethod = method;
        post.cimObject = "root/cimv2";
        post.body = CimCall(method, params);
        // Clearing first makes the counts describe the latest Post alone, so a test must read them
        // before it posts again.
        full_.clear();
        narrowed_.clear();
        const WbemProcessRunner narrowed = [&](const std::string& className,
                                               const std::vector<pid_t>& pids,
                                               const auto& onInstance) {
            // False tells the server that this class takes no narrowed request, and it then falls
            // back to the full runner, as the ZORQM_Process row shows.
            if (className != "ZORQM_UnixProcess") return false;
            ++narrowed_[className];
            fake(className, [&](const NZORHVK20::ICIMInstance& instance) {
                const std::string handle = instance.FindProperty("Handle")->GetString();
                for (const pid_t pid : pids) {
                    // Compares text and not numbers, so pid 42 fits the Handle "42" but not "042".
                    if (handle == std::to_string(pid)) onInstance(instance);
                }
            });
            // True means the request was answered, even when no process matched. Pid 7 therefore
            // ends as not found, with no full inventory taken to look again.
            return true;
        };
        return HandleCimPost(
            post,
            [&](const std::string& className, const auto& onInstance) {
                // Counts by class, because one request may read several, such as the process and
                // its operating system.
                ++full_[className];
                fake(className, onInstance);
            },
            enumerations_, narrowing ? narrowed : WbemProcessRunner{});
    }

    CimEnumerations enumerations_;
    std::map<std::string, int> full_, narrowed_;
};

TEST_F(CimNarrowedTest, LookupsByPidReadOnlyThoseProcessesAndAnswerAsTheFullInventory) {
    const char* const kUnix = "ZORQM_UnixProcess";
    const std::string os =
        "<IPARAMVALUE NAME=\"AssocClass\"><CLASSNAME NAME=\"CIM_OSProcess\"/></IPARAMVALUE>";
    // Narrowing is possible when the condition limits Handle to known values. Handle = '1' OR
    // Handle = '42' gives two pids, but Handle = '1' OR Name = '(bash)' could match any pid, so it
    // needs them all. With AND, the pid read still has to pass the other term: 42 is named (bash),
    // so asking for (init) gives an empty result.
    const struct Case {
        const char* label;
        const char* method;
        std::string params;
        const char* className;
        bool narrows;        // one narrowed request of the class, no full one
        const char* expect;  // in the reply
    } cases[] = {
        {"GetInstance", "GetInstance", InstanceNameParam(Key("Handle", "42"), "ZORQM_UnixProcess"),
         kUnix, true, "(bash)"},
        {"GetInstance of no process", "GetInstance",
         InstanceNameParam(Key("Handle", "7"), "ZORQM_UnixProcess"), kUnix, true, "CODE=\"6\""},
        {"GetInstance of a Handle no plug-in writes", "GetInstance",
         InstanceNameParam(Key("Handle", "042"), "ZORQM_UnixProcess"), kUnix, true, "CODE=\"6\""},
        {"GetInstance of a class whose plug-in reads all", "GetInstance",
         InstanceNameParam(Key("Handle", "42")), "ZORQM_Process", false, "(bash)"},
        {"Handle =", "ExecQuery", Query("SELECT * FROM ZORQM_UnixProcess WHERE Handle = '42'"),
         kUnix, true, "(bash)"},
        {"Handle = or Handle =", "ExecQuery",
         Query("SELECT Name FROM CIM_Process WHERE Handle = '1' OR Handle = '42'"), kUnix, true,
         "(init)"},
        {"Handle = and another term", "ExecQuery",
         Query("SELECT * FROM ZORQM_UnixProcess WHERE Name = '(init)' AND Handle = '42'"), kUnix,
         true, "<IRETURNVALUE>"},
        {"Handle <>", "ExecQuery",
         Query("SELECT * FROM ZORQM_UnixProcess WHERE Handle &lt;&gt; '1'"), kUnix, false,
         "(bash)"},
        {"Handle = or another term", "ExecQuery",
         Query("SELECT * FROM ZORQM_UnixProcess WHERE Handle = '1' OR Name = '(bash)'"), kUnix,
         false, "(bash)"},
        {"Associators from a process to its OS", "Associators",
         Object("ZORQM_UnixProcess", Key("Handle", "42")) + os, kUnix, true, "Test Linux 1.0"},
        {"References from a process", "References", Object("ZORQM_UnixProcess", Key("Handle", "1")),
         kUnix, true, "CIM_OSProcess"},
    };
    for (const Case& c : cases) {
        // The full run comes first because the counts checked below must be those of the narrowed
        // run.
        const WbemReply full = Post(c.method, c.params, false);
        const WbemReply narrowed = Post(c.method, c.params, true);
        // The whole body must be equal, errors included. The expected text is checked as well,
        // since two replies could agree and both be wrong.
        EXPECT_EQ(narrowed.body, full.body) << c.label;
        EXPECT_NE(narrowed.body.find(c.expect), std::string::npos) << c.label << "\n"
                                                                   << narrowed.body;
        // Looks at the row's own class alone; an association may still take a full inventory of
        // the operating system class.
        EXPECT_EQ(full_.count(c.className) == 0, c.narrows) << c.label;
        // Exactly one request, so a query for two pids must send them together and not one at a
        // time.
        EXPECT_EQ(narrowed_[c.className], c.narrows ? 1 : 0) << c.label;
    }
}

}  // namespace
