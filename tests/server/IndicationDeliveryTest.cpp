// Indications from the built runner to a listener of the test's own: the
// subscription over CIM-XML, a `sleep` the test starts and kills, the
// CIM_InstCreation and CIM_InstDeletion that name it; the state across a
// restart; the destination queue's bound.
#include <crypt.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <pugixml.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/IndicationDelivery.h"
#include "server/cim/CimEnumerations.h"
#include "server/cim/CimIndications.h"
#include "server/cim/CimOperations.h"
#include "tests/server/FakeInventory.h"
#include "tests/server/HttpTestClient.h"
#include "tests/server/IndicationRequests.h"
#include "tests/server/ServerProcess.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

namespace {

// HVK_BINARY_DIR is set by the build, so the tests run the runner of their own build tree and not
// an installed one.
const std::string kRunner = std::string(HVK_BINARY_DIR) + "/bin/hvk-inventory";
// The upper bound of each wait for something to arrive. A passing run goes on as soon as its
// condition holds; only a failing one spends the full 30 s.
constexpr std::chrono::seconds kPatience{30};

// A socket listening on a free loopback port; its port goes to `port`.
int ListenOnLoopback(int backlog, int& port) {
    // SOCK_CLOEXEC keeps the listening socket out of the runner and the `sleep` children. A child
    // holding a copy would keep the port open after the test has closed it.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, which asks the kernel for any free one, so tests running side by side
    // don't collide. getsockname below reads back the port that was picked.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    // From here on the kernel completes handshakes and queues them, so a caller may hand out the
    // port before anything calls accept.
    listen(fd, backlog);
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

// Accepts on loopback and answers every ExportIndication POST with 200.
class TestListener {
public:
    // fd_ and port_ are set before the thread starts and don't change afterwards, so Serve and
    // Port read them without the lock.
    TestListener() {
        fd_ = ListenOnLoopback(16, port_);
        thread_ = std::thread([this] { Serve(); });
    }
    // shutdown makes the accept4 that Serve is blocked in fail, which ends its loop; on Linux
    // close alone would leave it blocked and join would hang. join comes last, so the thread is
    // gone before the members it uses are destroyed.
    ~TestListener() {
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    int Port() const { return port_; }

    // The SourceInstance Handle of the first indication of that class whose
    // Handle is `handle`, waiting up to kPatience; false when none came.
    bool WaitFor(const std::string& className, const std::string& handle) {
        // The predicate runs before the first wait and looks at all bodies since the start, so an
        // indication that came before the call is found too. Bodies are not removed, so callers
        // may ask for handles in another order than they arrived.
        std::unique_lock<std::mutex> lock(mutex_);
        return arrived_.wait_for(lock, kPatience, [&] {
            for (const std::string& body : bodies_) {
                if (ClassOf(body) == className && HandleOf(body) == handle) return true;
            }
            return false;
        });
    }
    // Returns a copy made under the lock, because Serve may append to bodies_ at the same time.
    std::vector<std::string> Bodies() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return bodies_;
    }

    // A body that isn't XML, or isn't an export request, gives an empty string: pugixml answers a
    // failed selection with a null node, whose attribute reads as "". WaitFor then simply finds no
    // match.
    static std::string ClassOf(const std::string& body) {
        pugi::xml_document document;
        document.load_string(body.c_str());
        return document
            .select_node(
                "/CIM/MESSAGE/SIMPLEEXPREQ/EXPMETHODCALL[@NAME='ExportIndication']/"
                "EXPPARAMVALUE[@NAME='NewIndication']/INSTANCE")
            .node()
            .attribute("CLASSNAME")
            .value();
    }
    // The SourceInstance property carries a whole instance as text inside its VALUE. Reading that
    // text undoes the escaping, so &lt;INSTANCE becomes <INSTANCE, and it is parsed as a second
    // document. The EmbeddedObject attribute is part of the selection: without it the result is an
    // empty string.
    static std::string HandleOf(const std::string& body) {
        pugi::xml_document document;
        document.load_string(body.c_str());
        const pugi::xml_node source =
            document.select_node("//PROPERTY[@NAME='SourceInstance'][@EmbeddedObject='instance']")
                .node();
        pugi::xml_document embedded;
        embedded.load_string(source.child_value("VALUE"));
        return embedded.select_node("/INSTANCE/PROPERTY[@NAME='Handle']")
            .node()
            .child_value("VALUE");
    }

private:
    // Handles one connection at a time and one request per connection. A body is recorded only
    // after its 200 was sent, so a test may see an indication slightly before the sender has read
    // the answer.
    void Serve() {
        for (;;) {
            const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            std::string request;
            char buffer[4096];
            // npos is the largest size_t, so the size check below stays false until the headers
            // are complete and the real length is known.
            std::size_t expected = std::string::npos;
            for (;;) {
                const ssize_t got = recv(client, buffer, sizeof(buffer), 0);
                if (got <= 0) break;
                request.append(buffer, static_cast<std::size_t>(got));
                const std::size_t head = request.find("\r\n\r\n");
                if (head != std::string::npos && expected == std::string::npos) {
                    // The text searched for is 16 characters long, and stoul stops at the line's
                    // end. With the blank line found at 296 and a Content-Length of 1200, expected
                    // becomes 296 + 4 + 1200 = 1500 bytes.
                    const std::size_t length = request.find("Content-Length: ");
                    expected = head + 4 + std::stoul(request.substr(length + 16));
                }
                if (request.size() >= expected) break;
            }
            const std::string answer =
                "HTTP/1.1 200 OK\r\nCIMExport: MethodResponse\r\nContent-Length: 0\r\n\r\n";
            // MSG_NOSIGNAL turns a write to a connection the peer has closed into an error.
            // Otherwise SIGPIPE would end the whole test process.
            send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
            close(client);
            // Both CIM export headers must be there, each matched from the start to the end of its
            // line. A request without them still gets its 200 but is not recorded, so WaitFor
            // times out on a sender that forgets one.
            const bool export_ =
                request.find("\r\nCIMExport: MethodRequest\r\n") != std::string::npos &&
                request.find("\r\nCIMExportMethod: ExportIndication\r\n") != std::string::npos;
            if (export_ && expected != std::string::npos) {
                const std::lock_guard<std::mutex> lock(mutex_);
                bodies_.push_back(request.substr(request.find("\r\n\r\n") + 4));
            }
            // Sent without holding the lock, and also when nothing was recorded; the waiter's
            // predicate checks again, so an extra wakeup does no harm.
            arrived_.notify_all();
        }
    }

    int fd_ = -1;
    int port_ = 0;
    // Guards bodies_, which Serve fills on its thread while the test's thread reads it.
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<std::string> bodies_;
    std::thread thread_;
};

// A SHA-512 crypt hash ($6$) with a fixed salt, in the form the users file holds after the name.
// The result of crypt_r points into `data`, so it is copied into the string before that goes out
// of scope; a null result becomes an empty string.
std::string Hash(const std::string& password) {
    crypt_data data{};
    const char* hash = crypt_r(password.c_str(), "$6$indicate$", &data);
    return hash ? hash : "";
}

// The reply body of one interop request as alice.
std::string Send(int port, const std::string& method, const std::string& body,
                 const std::string& credentials = "alice:pw") {
    // The CIMObject header carries the namespace with its slash percent-encoded. A missing reply
    // becomes the text "no reply", which fails the checks that look for an element or a code and
    // shows up in their message.
    const auto reply =
        HttpExchange(port, false,
                     HttpRequestText("POST", "/cimom",
                                     {{"Content-Type", "application/xml; charset=\"utf-8\""},
                                      {"CIMOperation", "MethodCall"},
                                      {"CIMMethod", method},
                                      {"CIMObject", "root%2Finterop"},
                                      {"Authorization", Basic(credentials)}},
                                     body));
    return reply ? reply->body : "no reply";
}

// Port 0 lets the server pick a free port, which the tests then read from ServerProcess. Users
// file and state share the one directory, so a second start with the same TempDir continues from
// the first one's state.
std::vector<std::string> ServeArgs(const TempDir& dir) {
    return {kRunner,
            "--serve",
            "127.0.0.1:0",
            "--plugin",
            HVK_PLUGIN_BUILD_DIR "/libunixprocess.pi.so",
            "--auth-file",
            dir.Path() + "/users",
            "--state-dir",
            dir.Path()};
}

// Three runs share one state directory: the first delivers, the second must bring back the
// subscriptions, the third must refuse a damaged state file. The listener is declared outside the
// first server's block, so it still answers while that server stops.
TEST(IndicationDeliveryTest, ASleepThatStartsAndEndsIsCreatedAndDeletedAtTheListener) {
    const TempDir dir;
    dir.Write("users", "alice:" + Hash("pw") + "\n");
    TestListener listener;
    const std::string destination = "http://127.0.0.1:" + std::to_string(listener.Port()) + "/";
    {
        ServerProcess server(ServeArgs(dir));
        ASSERT_FALSE(server.Url().empty()) << server.Err();
        // Other processes of the machine can match too: any `sleep` for the first query, any
        // ending process for the second. The checks therefore compare the handle with the child's
        // own pid. The second filter is sent as DMTF:CQL and the first as WQL, so both language
        // names are used.
        const char* const queries[] = {
            "SELECT * FROM CIM_InstCreation WHERE SourceInstance ISA ZORQM_UnixProcess AND "
            "SourceInstance.Name = 'sleep'",
            "SELECT * FROM CIM_InstDeletion WHERE SourceInstance ISA ZORQM_UnixProcess"};
        // A braced list is evaluated from left to right, so the filters and the destination exist
        // before the subscriptions that refer to them.
        const std::string created[] = {
            Send(server.Port(), "CreateInstance", CreateFilter("created", queries[0])),
            Send(server.Port(), "CreateInstance", CreateFilter("deleted", queries[1], "DMTF:CQL")),
            Send(server.Port(), "CreateInstance", CreateDestination("listener", destination)),
            Send(server.Port(), "CreateInstance", CreateSubscription("created", "listener")),
            Send(server.Port(), "CreateInstance", CreateSubscription("deleted", "listener"))};
        for (const std::string& reply : created)
            ASSERT_EQ(reply.find("<ERROR"), std::string::npos) << reply;
        // The loopback rule and the owner rule, over the wire.
        EXPECT_NE(Send(server.Port(), "CreateInstance",
                       CreateDestination("far", "http://192.0.2.1:5988/"))
                      .find("CODE=\"4\""),
                  std::string::npos);
        // Delivery starts with the first subscription; give the event source
        // its first scan before the child starts.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        // 60 s is longer than kPatience, so the child is still alive however late its creation is
        // reported, and its end comes from the kill below.
        ChildProcess sleep({"sleep", "60"});
        const std::string handle = std::to_string(sleep.Pid());
        EXPECT_TRUE(listener.WaitFor("CIM_InstCreation", handle)) << server.Err();
        // Killed only once the creation has arrived: a process that starts and ends between two
        // scans may never be noticed.
        sleep.Stop(SIGKILL);
        EXPECT_TRUE(listener.WaitFor("CIM_InstDeletion", handle)) << server.Err();
        // Both counted as sent once the listener's answer is read.
        std::string metrics;
        // WaitFor can return before the server has read the 200 and raised its counter, so the
        // metrics are fetched every 100 ms until the count is 2. The last reply stays in `metrics`
        // for the checks after the loop, which also run when time is up.
        for (const auto until = std::chrono::steady_clock::now() + kPatience;
             std::chrono::steady_clock::now() < until;
             std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
            const auto reply = HttpExchange(
                server.Port(), false,
                HttpRequestText("GET", "/metrics", {{"Authorization", Basic("alice:pw")}}));
            metrics = reply ? reply->body : "";
            // The leading newline ties the match to the start of a sample line, and the trailing
            // space puts the number right behind the match.
            const std::string sent = "\nhvk_indications_sent_total{destination=\"listener\"} ";
            const std::size_t at = metrics.find(sent);
            if (at != std::string::npos && std::stoul(metrics.substr(at + sent.size())) >= 2) break;
        }
        const std::string sent = "\nhvk_indications_sent_total{destination=\"listener\"} ";
        ASSERT_NE(metrics.find(sent), std::string::npos) << metrics;
        // At least 2 and not exactly 2, since the deletion filter also matches other processes
        // that end meanwhile.
        EXPECT_GE(std::stoul(metrics.substr(metrics.find(sent) + sent.size())), 2u) << metrics;
        EXPECT_NE(metrics.find("\nhvk_indications_dropped_total{destination=\"listener\"} 0\n"),
                  std::string::npos)
            << metrics;
        EXPECT_EQ(server.Stop(), 0) << server.Err();
    }
    // The subscriptions come back from the state directory.
    ServerProcess again(ServeArgs(dir));
    ASSERT_FALSE(again.Url().empty()) << again.Err();
    const std::string names =
        Send(again.Port(), "EnumerateInstanceNames",
             InteropCall("EnumerateInstanceNames", ClassNameParam("CIM_IndicationSubscription")));
    // The keys of a subscription are references with INSTANCENAME elements of their own. Matching
    // the subscription's class name up to the closing bracket leaves those out, so the two
    // subscriptions made above count as 2.
    std::size_t count = 0;
    for (std::size_t at = names.find("<INSTANCENAME CLASSNAME=\"CIM_IndicationSubscription\">");
         at != std::string::npos;
         at = names.find("<INSTANCENAME CLASSNAME=\"CIM_IndicationSubscription\">", at + 1))
        ++count;
    EXPECT_EQ(count, 2u) << names;
    EXPECT_EQ(again.Stop(), 0) << again.Err();

    // The object is cut off before its closing brace. The previous server has stopped by now, so
    // nothing else uses the file. Starting must fail with status 2 and name the file, instead of
    // going on with no subscriptions.
    dir.Write("indications.json", "{\"format\": 7");
    const ChildResult refused = RunChild(ServeArgs(dir));
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("indications.json is corrupt ("), std::string::npos) << refused.err;
}

// Over the wire, with two users: only the owner reads or deletes a filter,
// and a destination must be http on an allowed address.
TEST(IndicationDeliveryTest, TheOwnerAndDestinationRulesHoldOverHttp) {
    const TempDir dir;
    dir.Write("users", "alice:" + Hash("pw") + "\nbob:" + Hash("other") + "\n");
    ServerProcess server(ServeArgs(dir));
    ASSERT_FALSE(server.Url().empty()) << server.Err();
    const std::string filterName =
        InstanceNameParam(Key("CreationClassName", "CIM_IndicationFilter") + Key("Name", "f"),
                          "CIM_IndicationFilter");
    // The cases run in order against one server and build on each other: alice's read after bob's
    // attempt shows that his delete left the filter in place, and her own delete comes last. In
    // CIM, code 2 is access denied and 4 is invalid parameter.
    struct Case {
        const char* name;
        const char* method;
        std::string body;
        const char* user;
        const char* code;  // empty: no error
        const char* text;  // in the reply
    } cases[] = {
        {"alice creates", "CreateInstance", CreateFilter("f", "SELECT * FROM CIM_InstCreation"),
         "alice:pw", "", ""},
        {"bob reads it", "GetInstance", InteropCall("GetInstance", filterName), "bob:other", "2",
         "belongs to another user"},
        {"bob deletes it", "DeleteInstance", InteropCall("DeleteInstance", filterName), "bob:other",
         "2", "belongs to another user"},
        {"alice reads it", "GetInstance", InteropCall("GetInstance", filterName), "alice:pw", "",
         "SELECT * FROM CIM_InstCreation"},
        {"not http", "CreateInstance", CreateDestination("d1", "ftp://127.0.0.1/"), "alice:pw", "4",
         "only http://HOST[:PORT][/PATH] destinations"},
        {"outside the ranges", "CreateInstance", CreateDestination("d2", "http://192.0.2.1:5988/"),
         "alice:pw", "4", "outside the allowed destinations"},
        {"a name for loopback", "CreateInstance", CreateDestination("d3", "http://localhost:5988/"),
         "alice:pw", "", ""},
        {"alice deletes it", "DeleteInstance", InteropCall("DeleteInstance", filterName),
         "alice:pw", "", ""},
    };
    for (const Case& c : cases) {
        const std::string reply = Send(server.Port(), c.method, c.body, c.user);
        // A success must also show an IMETHODRESPONSE, because a missing reply has no ERROR
        // element either.
        if (*c.code) {
            EXPECT_NE(reply.find("<ERROR CODE=\"" + std::string(c.code) + "\""), std::string::npos)
                << c.name << "\n"
                << reply;
        } else {
            EXPECT_EQ(reply.find("<ERROR"), std::string::npos) << c.name << "\n" << reply;
            EXPECT_NE(reply.find("<IMETHODRESPONSE"), std::string::npos) << c.name << "\n" << reply;
        }
        // An empty text is found at position 0 of any reply, so cases without one pass here.
        EXPECT_NE(reply.find(c.text), std::string::npos) << c.name << "\n" << reply;
    }
    EXPECT_EQ(server.Stop(), 0) << server.Err();
}

// The parent pid of a process, from /proc/PID/stat:
// "4242 (sleep) S 4100 4242 ..." (the name may hold spaces and parentheses).
pid_t ParentOf(pid_t pid) {
    // When the process has already ended the file can't be opened, the line stays empty and the
    // result is 0, which is no test's own pid.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    // The last parenthesis ends the name even if the name contains some. In "4242 (sleep) S 4100"
    // it is at 11; a space, the state letter and another space follow, so the parent starts at 11
    // + 4 = 15 and atoi reads 4100.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos || close + 4 > line.size()) return 0;
    return static_cast<pid_t>(std::atoi(line.c_str() + close + 4));
}

// A listener that accepts (the kernel completes the handshake) and never
// reads or answers: each attempt waits for the whole timeout.
class SilentListener {
public:
    // Unaccepted connections stay in the backlog. 64 leaves room for the attempts of this test, so
    // a sender gets its connection and then waits for the answer.
    SilentListener() { fd_ = ListenOnLoopback(64, port_); }
    ~SilentListener() { close(fd_); }
    int Port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// One filter, two destinations: a listener that never answers fills and
// overflows its own small queue, while the other still gets every indication.
TEST(IndicationDeliveryTest, AListenerThatNeverAnswersCostsOnlyItsOwnQueue) {
    using namespace hvk::server;
    // Here delivery runs inside the test process, so its queue size, timeout and source of
    // processes can be set directly.
    internal::CimIndications indications(true, internal::DestinationRule::Parse({}), "");
    internal::CimEnumerations enumerations;
    TestListener good;
    const SilentListener silent;
    const auto url = [](int port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; };
    // Both subscriptions use the same filter, so each matching creation is meant for both
    // destinations. The list keeps its order: the filter and destinations come before the
    // subscriptions that name them.
    for (const std::string& body :
         {CreateFilter("mine",
                       "SELECT * FROM CIM_InstCreation WHERE SourceInstance.Name = "
                       "'hvk-test-child'"),
          CreateDestination("good", url(good.Port())),
          CreateDestination("silent", url(silent.Port())), CreateSubscription("mine", "good"),
          CreateSubscription("mine", "silent")}) {
        // Skips the HTTP layer, so the owner is set by hand and the namespace is written with a
        // plain slash.
        WbemPost post;
        post.cimOperation = "MethodCall";
        post.cimMethod = "CreateInstance";
        post.cimObject = "root/interop";
        post.body = body;
        post.owner = "alice";
        ASSERT_EQ(HandleCimPost(post, FakeRunner({}), enumerations, {}, &indications).cimStatus, 0u)
            << body;
    }
    IndicationDeliverySettings settings;
    // Only this test's children have the name the filter asks for, so the
    // machine's other processes add nothing that matches.
    settings.processes = [](const std::vector<pid_t>& pids, const auto& onInstance) {
        std::vector<FakeProcess> mine;
        for (const pid_t pid : pids) {
            // Pids that have ended meanwhile have parent 0 here and drop out with the foreign
            // ones.
            if (ParentOf(pid) == getpid()) mine.push_back({std::to_string(pid), "hvk-test-child"});
        }
        FakeRunner(mine, {"ZORQM_UnixProcess"})("ZORQM_UnixProcess", onInstance);
    };
    settings.pollInterval = std::chrono::milliseconds(100);
    settings.queueCapacity = 2;
    // The six starts below take about 0.9 s, less than one timeout. While the first message waits
    // for the silent listener, the later ones meet a queue of 2 and some must be dropped.
    settings.timeout = std::chrono::milliseconds(1000);
    std::ostringstream err;
    // Declared after the listeners, the subscriptions and `err`, and so destroyed before them
    // while they are still valid.
    IndicationDelivery delivery(indications, std::move(settings), err);
    delivery.Refresh();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the event source's first scan

    std::vector<std::unique_ptr<ChildProcess>> children;
    // Spaced so the good listener's queue of 2 never fills, even in a
    // sanitized build; the silent one's attempts take 1 s each, so it does.
    for (int i = 0; i < 6; ++i) {
        children.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{"sleep", "60"}));
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    // A start waits briefly for the child's exec, so creations of children
    // started close together need not come in pid order.
    for (const auto& child : children) {
        EXPECT_TRUE(good.WaitFor("CIM_InstCreation", std::to_string(child->Pid())))
            << child->Pid() << "\n"
            << err.str();
    }
    // Read after the good listener has all six. The exact number depends on timing, so the check
    // asks only for more than 0; a missing "silent" entry leaves 0 and fails as well.
    std::uint64_t dropped = 0;
    for (const IndicationCounts& counts : delivery.Counts()) {
        if (counts.destination == "silent") dropped = counts.dropped;
    }
    EXPECT_GT(dropped, 0u);
    for (const auto& child : children) child->Stop(SIGKILL);
}

// Ten pushes into a queue of 3 drop 0 to 6, which makes 7, and leave 7, 8 and 9, which come out
// oldest first. Push must not wait for room: no other thread is there to take anything out.
TEST(IndicationQueueTest, PastItsCapacityTheOldestAreDroppedAndCounted) {
    hvk::server::IndicationQueue queue(3);
    for (int i = 0; i < 10; ++i) queue.Push(std::to_string(i));
    EXPECT_EQ(queue.Dropped(), 7u);
    std::string kept;
    while (const auto message = queue.Pop(std::chrono::milliseconds(0))) kept += *message;
    EXPECT_EQ(kept, "789");
    queue.Close();
    // After Close a message is neither kept nor counted as dropped, so Pop finds nothing and the
    // count stays at 7.
    queue.Push("late");
    EXPECT_FALSE(queue.Pop(std::chrono::milliseconds(0)));
    EXPECT_EQ(queue.Dropped(), 7u);
}

}  // namespace
