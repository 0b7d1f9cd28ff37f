// The HTTP layer against hostile and careless clients, over the fake
// inventory: limits answered at once, slow clients that hold nothing,
// pipelining, authentication before the body, shutdown, the access log.
#include <crypt.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "tests/server/CimRequests.h"
#include "tests/server/FakeServer.h"
#include "tests/server/HttpTestClient.h"
#include "tests/server/ServerProcess.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Takes the body by value, so the caller's text stays as it was, and rewrites the first ID="4711"
// it finds. The marker must be there: without it find yields npos and replace throws
// std::out_of_range.
std::string WithMessageId(std::string body, int id) {
    const std::string from = "ID=\"4711\"";
    body.replace(body.find(from), from.size(), "ID=\"" + std::to_string(id) + "\"");
    return body;
}

// Writes a one-line users file for alice and returns what the tests hand to the server as its
// users argument. The salt is fixed, so the hash is the same on every run. The password is the one
// the log and throttling tests send as the right one.
std::string UsersFile(const TempDir& dir) {
    // crypt_r needs zeroed state on first use, and the hash it returns may point into that state,
    // so it is copied into the file text while data is still in scope.
    crypt_data data{};
    const char* hash = crypt_r("open-sesame", "$6$wbemtest$", &data);
    return dir.Write("users", std::string("alice:") + (hash ? hash : "") + "\n");
}

// The outcome of one Timed call: reply is empty when no complete answer came, so tests assert on
// it before they dereference it. took spans the whole HttpExchange call.
struct Exchange {
    std::optional<HttpReply> reply;
    Clock::duration took;
};

// One request on a fresh connection; a server that answers early may
// close before every byte is sent.
Exchange Timed(int port, bool tls, const std::string& request) {
    // A steady clock cannot jump when the system time is set, so the limits compared with took
    // hold on any machine.
    const auto start = Clock::now();
    Exchange exchange;
    exchange.reply = HttpExchange(port, tls, request);
    exchange.took = Clock::now() - start;
    return exchange;
}

// Runs a table of requests against one server, a fresh connection for each, and compares status,
// CIMError header and elapsed time. The peak memory of the server is read before and after the
// whole table, so one request that makes it buffer too much shows up at the end.
TEST(WbemHttpTest, LimitsAndStrictnessAreAnsweredAtOnce) {
    FakeServer server({"127.0.0.1:0"});
    ASSERT_GT(server.Port(), 0) << server.Err();
    // VmHWM is the peak resident size and does not fall again when memory is freed, so a short
    // spike in the middle of the table still counts in the difference.
    const long before = server.StatusKb("VmHWM:");
    const std::string call = CimCall("EnumerateInstanceNames", ClassNameParam());
    const auto post = [&](const HttpHeaders& headers, const std::string& body) {
        return HttpRequestText("POST", "/cimom", headers, body);
    };
    const HttpHeaders cim = {{"CIMOperation", "MethodCall"},
                             {"CIMMethod", "EnumerateInstanceNames"},
                             {"CIMObject", "root%2Fcimv2"}};
    // Copies the three CIM headers and appends the extras without merging names. That is what lets
    // a case send Content-Length twice with different values.
    const auto with = [&](HttpHeaders extra) {
        HttpHeaders headers = cim;
        headers.insert(headers.end(), extra.begin(), extra.end());
        return headers;
    };
    // With Host and Content-Length: 101 fields, and one fewer at the limit.
    HttpHeaders many = with({{"Content-Type", "application/xml"}});
    // Three CIM headers, one Content-Type and these 95 make 99; Host and Content-Length bring the
    // request to 101. Dropping the last one for the next list gives exactly 100, the largest count
    // the table expects to pass.
    for (int i = 0; i < 95; ++i) many.emplace_back("X-Field-" + std::to_string(i), "x");
    const HttpHeaders hundred(many.begin(), many.end() - 1);
    // The blank line that would end the head is never added, so the 431 has to come while the head
    // is still arriving. At 11 bytes a line the loop adds about 2.2 MB.
    std::string endless = "POST /cimom HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (int i = 0; i < 200000; ++i) endless += "X-Line: x\r\n";

    // An empty cimError expects no CIMError text in the reply. The bodies are chosen so that only
    // the tested detail can fail: with both Content-Length 5 and chunked, the body "0\r\n\r\n" is
    // five bytes long and a valid last chunk, so either framing alone would fit. The 2 GiB case
    // sends no body, so its 413 must rest on the announced length.
    struct Case {
        const char* name;
        std::string request;
        int status;
        const char* cimError;
    } cases[] = {
        {"2 GiB announced",
         post(with({{"Content-Type", "application/xml"}, {"Content-Length", "2147483648"}}), ""),
         413, ""},
        {"conflicting Content-Length",
         post(with({{"Content-Type", "application/xml"},
                    {"Content-Length", std::to_string(call.size())},
                    {"Content-Length", std::to_string(call.size() + 1)}}),
              call),
         400, ""},
        {"malformed Content-Length",
         post(with({{"Content-Type", "application/xml"}, {"Content-Length", "12abc"}}), call), 400,
         ""},
        {"Content-Length and chunked",
         post(with({{"Content-Type", "application/xml"},
                    {"Content-Length", "5"},
                    {"Transfer-Encoding", "chunked"}}),
              "0\r\n\r\n"),
         400, ""},
        {"101 fields", post(many, call), 431, ""},
        {"exactly 100 fields", post(hundred, call), 200, ""},
        {"200,000 header lines", endless, 431, ""},
        {"a 70 KiB field",
         post(with({{"Content-Type", "application/xml"}, {"X-Big", std::string(70000, 'x')}}),
              call),
         431, ""},
        {"gzip coding",
         post(with({{"Content-Type", "application/xml"}, {"Transfer-Encoding", "gzip"}}), ""), 501,
         ""},
        {"text/plain", post(with({{"Content-Type", "text/plain"}}), call), 415, ""},
        {"no Content-Type", post(cim, call), 415, ""},
        {"latin-1", post(with({{"Content-Type", "text/xml; charset=iso-8859-1"}}), call), 415, ""},
        {"quoted utf-8", post(with({{"Content-Type", "application/xml; charset=\"utf-8\""}}), call),
         200, ""},
        {"bare UTF-8", post(with({{"Content-Type", "text/xml; charset=UTF-8"}}), call), 200, ""},
        {"chunked body",
         post(with({{"Content-Type", "application/xml"}, {"Transfer-Encoding", "chunked"}}),
              [&] {
                  // The chunk size has to be hexadecimal: a body of 300 bytes is announced as 12c.
                  // The zero-sized chunk and the empty line after it end the body; without them
                  // the server would go on waiting.
                  std::ostringstream chunked;
                  chunked << std::hex << call.size() << "\r\n" << call << "\r\n0\r\n\r\n";
                  return chunked.str();
              }()),
         200, ""},
        {"text after </CIM>", post(with({{"Content-Type", "application/xml"}}), call + "junk"), 400,
         "request-not-well-formed"},
        {"a second root", post(with({{"Content-Type", "application/xml"}}), call + "<CIM/>"), 400,
         "request-not-well-formed"},
        {"comment after </CIM>",
         post(with({{"Content-Type", "application/xml"}}), call + "\n<!-- end --><?pi x?>\n"), 200,
         ""},
        {"protocol 2.0",
         post(with({{"Content-Type", "application/xml"}, {"CIMProtocolVersion", "2.0"}}), call),
         501, "unsupported-protocol-version"},
        {"protocol 1.0",
         post(with({{"Content-Type", "application/xml"}, {"CIMProtocolVersion", "1.0"}}), call),
         200, ""},
        {"M-POST",
         HttpRequestText("M-POST", "/cimom",
                         {{"Man", "http://www.dmtf.org/cim/mapping/http/v1.0;ns=73"},
                          {"Content-Type", "application/xml"}},
                         call),
         501, ""},
        {"OPTIONS", HttpRequestText("OPTIONS", "/cimom", {}), 200, ""},
    };
    // A connection of its own for each case keeps a refused request, and bytes left over from it,
    // from affecting the next one.
    for (const auto& c : cases) {
        const Exchange exchange = Timed(server.Port(), false, c.request);
        ASSERT_TRUE(exchange.reply) << c.name;
        EXPECT_EQ(exchange.reply->status, c.status) << c.name << ": " << exchange.reply->body;
        EXPECT_EQ(exchange.reply->Header("CIMError"), c.cimError) << c.name;
        // Three seconds is well under the server's 10 s deadline, so a reply that came only
        // because a wait ran out fails here even when its status is right.
        EXPECT_LT(exchange.took, seconds(3)) << c.name << " waited for a deadline";
        // The name is a char pointer, so it is turned into a string to compare the text and not
        // the address.
        if (std::string(c.name) == "OPTIONS") {
            EXPECT_EQ(exchange.reply->Header("CIMProtocolVersion"), "1.0");
            // The functional groups served, by their DSP0200 names.
            EXPECT_EQ(exchange.reply->Header("CIMSupportedFunctionalGroups"),
                      "basic-read, association-traversal, query-execution, qualifier-declaration");
        }
    }
    // 200,000 header lines cost the server no memory to speak of (counted
    // from its start: under ASan the program alone is near 60 MiB).
    EXPECT_LT(server.StatusKb("VmHWM:") - before, 24 * 1024) << "kB";
    // Stopping comes last because the memory figures can only be read while the server process
    // lives.
    EXPECT_EQ(server.Stop(), 0);
}

// Offers up to 64 MiB in chunks with no total announced, so the limit can only be noticed while
// counting what arrives. The test passes when the 413 comes, the sending breaks off early and the
// server's memory has hardly grown.
TEST(WbemHttpTest, ChunkedBodyPastTheLimitIsRefusedWhileItIsRead) {
    FakeServer server({"127.0.0.1:0"});
    ASSERT_GT(server.Port(), 0) << server.Err();
    // The current resident size serves as the baseline and the later peak is measured against it.
    // A peak from start-up counts as growth too, which can only make the check stricter.
    const long before = server.StatusKb("VmRSS:");
    const auto connection = HttpTestConnection::Open(server.Port(), false);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->Send(HttpRequestText("POST", "/cimom",
                                                 {{"Content-Type", "application/xml"},
                                                  {"CIMOperation", "MethodCall"},
                                                  {"CIMMethod", "EnumerateInstanceNames"},
                                                  {"CIMObject", "root%2Fcimv2"},
                                                  {"Transfer-Encoding", "chunked"}})));
    std::optional<HttpReply> reply;
    // The reply is read while the main thread is still sending. If the server answers and closes
    // with unread data, the connection may be reset and a reply not yet fetched could be lost.
    // Until the join no ASSERT may return from the test, since destroying a joinable thread
    // terminates the program.
    std::thread reader([&] { reply = connection->Read(); });
    // 10000 is hexadecimal and matches the 0x10000, or 65,536, bytes of data behind it. Change one
    // and the other must follow, or the chunk framing breaks and the reply would be about that
    // instead of the size.
    const std::string chunk = "10000\r\n" + std::string(0x10000, '<') + "\r\n";
    std::size_t sent = 0;
    // 64 MiB is 1,024 of these chunks. The loop ends there if the server never refuses, so a
    // server without a limit fails the test instead of hanging it.
    constexpr std::size_t kTotal = 64u << 20;
    while (sent < kTotal && connection->Send(chunk)) sent += 0x10000;
    // Joining makes the reader's write to reply visible here; before this line reply must not be
    // touched.
    reader.join();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 413);
    // sent grows only after a successful Send, so staying below the total means that the
    // connection was closed on the sender.
    EXPECT_LT(sent, kTotal) << "the server read all of it";
    const long growth = server.StatusKb("VmHWM:") - before;
    // 16 MiB is a quarter of what was on offer, so a server that stored the whole body before
    // judging it could not stay below this.
    EXPECT_LT(growth, 16 * 1024) << "kB";
    EXPECT_EQ(server.Stop(), 0);
}

// Sends 100 calls that differ only in their message ID over one connection, then reads the replies
// and expects IDs 0 to 99 in that order.
TEST(WbemHttpTest, PipelinedRequestsAreAnsweredInOrder) {
    FakeServer server({"127.0.0.1:0"});
    ASSERT_GT(server.Port(), 0) << server.Err();
    std::string burst;
    for (int i = 0; i < 100; ++i) {
        burst += CimPostText("EnumerateInstanceNames",
                             WithMessageId(CimCall("EnumerateInstanceNames", ClassNameParam()), i));
    }
    const auto connection = HttpTestConnection::Open(server.Port(), false);
    ASSERT_TRUE(connection);
    // The whole burst goes out before the first Read, so later requests can already be waiting
    // while the server works on earlier ones.
    ASSERT_TRUE(connection->Send(burst));
    for (int i = 0; i < 100; ++i) {
        const auto reply = connection->Read();
        ASSERT_TRUE(reply) << "response " << i;
        EXPECT_EQ(reply->status, 200);
        // The closing quote is part of the search text; without it, looking for ID 1 would also
        // accept a reply with ID 10.
        EXPECT_NE(reply->body.find("<MESSAGE ID=\"" + std::to_string(i) + "\""), std::string::npos)
            << "response " << i << " out of order";
    }
    EXPECT_EQ(server.Stop(), 0);
}

// Connections that only trickle bytes (a request head, or a TLS hello, one
// byte at a time) or send nothing at all; each costs one descriptor here.
class Tricklers {
public:
    // Opens the trickling connections first, then the silent ones, and gives up at the first
    // failed connect; callers compare Open() with the number they asked for. bytes must not be
    // empty, because Run takes a position modulo its size.
    Tricklers(int port, int trickling, int silent, std::string bytes) : bytes_(std::move(bytes)) {
        for (int i = 0; i < trickling + silent; ++i) {
            const int fd = ConnectLoopback(port);
            if (fd < 0) break;
            (i < trickling ? trickling_ : silent_).push_back(fd);
        }
        // The thread starts after both lists are complete. Run walks trickling_ without a lock,
        // which works only because the lists do not change from here until the thread has been
        // joined.
        thread_ = std::thread([this] { Run(); });
    }
    // The thread is joined before the descriptors are closed. Otherwise Run could send to a number
    // that has been closed and given to another connection in the meantime. The join may take
    // about a quarter second, the length of Run's sleep.
    ~Tricklers() {
        stop_ = true;
        thread_.join();
        for (int fd : trickling_) close(fd);
        for (int fd : silent_) close(fd);
    }
    // Counts what the constructor opened; a connection the server has closed since is still
    // included.
    std::size_t Open() const { return trickling_.size() + silent_.size(); }

private:
    // Sends the same next byte on every trickling connection, four rounds a second, and starts
    // over at the end of the text. Within the 60 s limit that is at most about 240 bytes per
    // connection. Failed sends are ignored, since the server may well have closed some, and
    // MSG_NOSIGNAL keeps such a send from killing the test with SIGPIPE.
    void Run() {
        std::size_t at = 0;
        const auto end = Clock::now() + seconds(60);
        while (!stop_ && Clock::now() < end) {
            for (int fd : trickling_) send(fd, &bytes_[at % bytes_.size()], 1, MSG_NOSIGNAL);
            ++at;
            std::this_thread::sleep_for(milliseconds(250));
        }
    }

    std::string bytes_;
    std::vector<int> trickling_, silent_;
    // Written by the destructor and read by the thread, hence atomic; the lists need no such care
    // because they stay fixed while the thread runs.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Loads the server with 2,000 slow or silent connections and times 20 ordinary requests beside
// them, over HTTP and then HTTPS. The cap of 3,000 is above the load, so the requests have to be
// served next to the slow clients and not by evicting them.
TEST(WbemHttpTest, SlowClientsHoldNothing) {
    std::string why;
    // The 2,000 client sockets live in this process and need a raised descriptor limit. Where the
    // system does not allow it the test is skipped, as it would say nothing about the server.
    if (!RaiseFileLimit(4096, why)) GTEST_SKIP() << why;
    TempDir dir;
    ASSERT_TRUE(MakeCertificate(dir));
    for (const bool tls : {false, true}) {
        std::vector<std::string> args = {"--max-connections", "3000", "127.0.0.1:0"};
        if (tls) args.insert(args.end(), {dir.Path() + "/cert.pem", dir.Path() + "/key.pem"});
        FakeServer server(args);
        ASSERT_GT(server.Port(), 0) << server.Err();
        // Over TLS the trickled bytes are a client hello, so those connections linger in the
        // handshake; over plain HTTP they linger in the request head.
        const Tricklers tricklers(server.Port(), 1000, 1000, tls ? TlsClientHello() : EinRequest());
        // Checked before timing: with fewer connections than planned the requests would be quick
        // without proving anything.
        ASSERT_EQ(tricklers.Open(), 2000u);
        Clock::duration worst{};
        for (int i = 0; i < 20; ++i) {
            const Exchange exchange = Timed(server.Port(), tls, EinRequest());
            ASSERT_TRUE(exchange.reply) << (tls ? "HTTPS" : "HTTP") << " request " << i;
            EXPECT_EQ(exchange.reply->status, 200);
            // The slowest of the 20 is what counts; an average could hide a single request that
            // waited behind a slow client.
            worst = std::max(worst, exchange.took);
        }
        EXPECT_LT(worst, seconds(5)) << (tls ? "HTTPS" : "HTTP");
        // The tricklers are still connected and sending here, so this also covers a shutdown under
        // that load.
        EXPECT_EQ(server.Stop(), 0);
    }
}

// Fills a cap of 10 exactly, connects an eleventh client and expects the oldest idle connection to
// be closed while the newest still works. A second server then gets a cap too large for its
// descriptor limit and has to start with a warning.
TEST(WbemHttpTest, IdlestConnectionGoesFirstPastTheCap) {
    FakeServer server({"--max-connections", "10", "127.0.0.1:0"});
    ASSERT_GT(server.Port(), 0) << server.Err();
    std::vector<std::unique_ptr<HttpTestConnection>> idle;
    for (int i = 0; i < 10; ++i) {
        idle.push_back(HttpTestConnection::Open(server.Port(), false, nullptr, seconds(3)));
        ASSERT_TRUE(idle.back());
        std::this_thread::sleep_for(milliseconds(20));  // the first is the idlest
    }
    // The eleventh connection: it can only be served once one of the ten has made room.
    const auto fresh = HttpExchange(server.Port(), false, EinRequest());
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->status, 200);
    EXPECT_TRUE(idle.front()->WaitClosed());
    // The newest idle connection must still answer, which tells evicting the idlest apart from
    // dropping connections at random or all at once.
    ASSERT_TRUE(idle.back()->Send(EinRequest()));
    const auto last = idle.back()->Read();
    ASSERT_TRUE(last) << "a newer connection was closed";
    EXPECT_EQ(last->status, 200);
    EXPECT_EQ(server.Stop(), 0);

    FakeServer clamped({"--max-connections", "100000000", "127.0.0.1:0"});
    ASSERT_GT(clamped.Port(), 0) << clamped.Err();
    EXPECT_NE(clamped.Err().find("does not fit the open-file limit"), std::string::npos)
        << clamped.Err();
    EXPECT_EQ(clamped.Stop(), 0);
}

// Clients that connect, send nothing, half a head or a whole request, and
// hang up, ten times the cap at once: every accept past the cap evicts a
// connection whose handlers (head read, wait done) may already be queued.
void Churn(int port, const Clock::time_point until) {
    // Binding to a const reference holds whether EinRequest returns a reference or a temporary.
    // The threads below use parts by reference, so it has to outlive the joins at the end.
    const std::string& whole = EinRequest();
    const std::string parts[] = {std::string(), whole.substr(0, 40), whole};
    std::vector<std::thread> clients;
    for (int c = 0; c < 200; ++c) {
        // c is captured by value because the loop changes it while earlier threads run; the other
        // captures refer to locals that stay alive until the threads are joined.
        clients.emplace_back([&, c] {
            // Starting at c puts the threads out of step. The part repeats every 3 rounds and the
            // pause every 7, so over 21 rounds each part meets each pause from 0 to 6 ms. For
            // example, i = 8 sends the whole request and closes after 1 ms.
            for (int i = c; Clock::now() < until; ++i) {
                const int fd = ConnectLoopback(port);
                // Refused connects are expected while the server is full or going down; the thread
                // just tries again until its time is up.
                if (fd < 0) continue;
                const std::string& part = parts[i % 3];
                if (!part.empty()) send(fd, part.data(), part.size(), MSG_NOSIGNAL);
                std::this_thread::sleep_for(milliseconds(i % 7));
                // Hangs up without reading, so a reply may still be on its way or in production
                // when the connection goes.
                close(fd);
            }
        });
    }
    for (auto& client : clients) client.join();
}

// First checks that a server at its cap survives three seconds of churn and still answers, then
// stops servers in the middle of such a flood. A handler that ran after its connection was gone
// would most likely show as a crash or a non-zero exit status.
TEST(WbemHttpTest, EvictionAndShutdownLeaveNoHandlerBehind) {
    FakeServer server({"--max-connections", "20", "127.0.0.1:0"});
    ASSERT_GT(server.Port(), 0) << server.Err();
    Churn(server.Port(), Clock::now() + seconds(3));
    ASSERT_TRUE(server.Running()) << server.Err();
    const auto after = HttpExchange(server.Port(), false, EinRequest());
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
    EXPECT_EQ(server.Stop(), 0) << server.Err();

    // SIGTERM while the flood goes on.
    for (int round = 0; round < 3; ++round) {
        FakeServer flooded({"127.0.0.1:0"});
        ASSERT_GT(flooded.Port(), 0) << flooded.Err();
        std::thread flood([port = flooded.Port()] { Churn(port, Clock::now() + seconds(2)); });
        // The signal falls at 500, 800 and 1,100 ms, inside the flood's two seconds each time, so
        // shutdown meets the traffic at different moments.
        std::this_thread::sleep_for(milliseconds(500 + 300 * round));
        EXPECT_EQ(flooded.Stop(), 0) << flooded.Err();
        // The flood outlives the server by up to a second and a half. It has to be joined before
        // the thread object goes out of scope, which is why the check above is an EXPECT and not
        // an ASSERT.
        flood.join();
    }
}

// Asks for whole instances where EinRequest asks for names only, so the reply is far larger for
// the same number of processes. The extra headers let a caller announce that it accepts trailers.
std::string EiRequest(const HttpHeaders& extra = {}) {
    return CimPostText("EnumerateInstances", CimCall("EnumerateInstances", ClassNameParam()),
                       extra);
}

// Sets the size of the fake inventory through the environment of the server process; it takes
// effect only when passed at start.
ChildOptions Processes(int count) {
    ChildOptions options;
    options.env = {{"FAKE_PROCESSES", std::to_string(count)}};
    return options;
}

// Looks at one large reply in three situations: complete, over the limit before the first byte,
// and over the limit in mid-stream. In the last one the head has already gone out, so the failure
// can only be shown by how the body ends.
TEST(WbemHttpTest, ReplyCutMidwayNeverLooksComplete) {
    {
        FakeServer whole({"127.0.0.1:0"}, Processes(3000));
        ASSERT_GT(whole.Port(), 0) << whole.Err();
        const auto reply = HttpExchange(whole.Port(), false, EinRequest());
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->Header("Transfer-Encoding"), "chunked");
        std::size_t names = 0;
        // Searching on from at + 1 finds the next opening tag. Closing tags start with "</" and
        // are not counted.
        for (auto at = reply->body.find("<INSTANCENAME"); at != std::string::npos;
             at = reply->body.find("<INSTANCENAME", at + 1))
            ++names;
        // The 3,000 processes asked for through the environment and three more.
        EXPECT_EQ(names, 3003u);
        EXPECT_NE(reply->body.find("</CIM>"), std::string::npos);
        EXPECT_EQ(whole.Stop(), 0);
    }
    // Past the cap before anything was sent: a plain CIM error.
    {
        FakeServer early({"--max-reply-bytes", "2000", "127.0.0.1:0"}, Processes(3000));
        ASSERT_GT(early.Port(), 0) << early.Err();
        const auto reply = HttpExchange(early.Port(), false, EiRequest());
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->Header("Transfer-Encoding"), "");
        EXPECT_NE(
            reply->body.find("<ERROR CODE=\"1\" DESCRIPTION=\"CIM_ERR_FAILED: reply too large"),
            std::string::npos)
            << reply->body.substr(0, 2000);
        EXPECT_EQ(early.Stop(), 0);
    }
    // 400,000 bytes are enough for the reply to get under way and too few for 3,000 instances, so
    // the limit strikes in mid-stream.
    FakeServer server({"--max-reply-bytes", "400000", "127.0.0.1:0"}, Processes(3000));
    ASSERT_GT(server.Port(), 0) << server.Err();
    const auto cut = HttpTestConnection::Open(server.Port(), false);
    ASSERT_TRUE(cut && cut->Send(EiRequest()));
    // This client did not offer to accept trailers, so the reply is broken off without a proper
    // end and Read must return nothing.
    EXPECT_FALSE(cut->Read()) << "a cut reply was read as whole";
    const auto told = HttpTestConnection::Open(server.Port(), false);
    // With TE: trailers the server can finish the chunked framing and put the CIM error behind the
    // body, so here Read succeeds and the status is found in the trailers.
    ASSERT_TRUE(told && told->Send(EiRequest({{"TE", "trailers"}})));
    const auto reply = told->Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Header("Trailer"), "CIMStatusCode, CIMStatusCodeDescription");
    // Even with correct framing the document lacks its closing tag, so a client that ignores
    // trailers still cannot parse it as complete.
    EXPECT_EQ(reply->body.find("</CIM>"), std::string::npos);
    // Shows that a good part of the reply was streamed first and that this is not the early error
    // from above.
    EXPECT_GT(reply->body.size(), 100000u);
    EXPECT_EQ(reply->trailers,
              (HttpHeaders{{"CIMStatusCode", "1"},
                           {"CIMStatusCodeDescription",
                            "reply too large; use a pull operation or a PropertyList"}}));

    const std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/root/cimv2";
    // Real clients are tried only where they are installed. They must report failure, since a
    // short list with exit status 0 would pass for the full answer.
    if (RunChild({"sh", "-c", "command -v wbemcli"}).status == 0) {
        const ChildResult wbemcli = RunChild({"wbemcli", "ei", url + ":ZORQM_Process"});
        EXPECT_NE(wbemcli.status, 0) << wbemcli.out;
    }
    if (RunChild({"python3", "-c", "import pywbem"}).status == 0) {
        const ChildResult pywbem =
            RunChild({"python3", "-c",
                      "import sys, pywbem\n"
                      "c = pywbem.WBEMConnection(sys.argv[1].rsplit('/', 2)[0], "
                      "default_namespace='root/cimv2')\n"
                      "print(len(c.EnumerateInstances('ZORQM_Process')))\n",
                      url});
        EXPECT_NE(pywbem.status, 0) << pywbem.out;
    }
    EXPECT_EQ(server.Stop(), 0);
}

// Splits on runs of whitespace, so an empty field would vanish and shift the rest. Fixed indexes
// work because the log writes "-" for a value it does not have.
std::vector<std::string> Fields(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> fields;
    std::string field;
    while (in >> field) fields.push_back(field);
    return fields;
}

// Clients that ask for a large reply and never read it: each is closed at
// the write deadline, and past the cap goes before a client that waits for
// its request to be read.
TEST(WbemHttpTest, ReaderThatTakesNothingIsClosedAndCanBeEvicted) {
    // The cap equals the number of stalled readers, so the next client depends on an eviction.
    // With 20,000 processes the reply is meant to be far larger than the socket buffers can
    // absorb.
    FakeServer server({"--max-connections", "4", "127.0.0.1:0"}, Processes(20000));
    ASSERT_GT(server.Port(), 0) << server.Err();
    std::vector<int> stalled;
    for (int i = 0; i < 4; ++i) {
        const int fd = ConnectLoopback(server.Port());
        ASSERT_GE(fd, 0);
        // A small receive buffer, set before the request is sent, fills quickly, so the server
        // soon has nowhere to write the rest of the reply.
        const int small = 4096;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        const std::string request = EiRequest();
        ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        stalled.push_back(fd);
        // The pause spaces out the four requests and makes the first connection the one that has
        // been stalled longest.
        std::this_thread::sleep_for(milliseconds(300));
    }
    // A reply still being produced is not idle yet; once its reader's buffer
    // is full it is, so a client that is refused at first gets in soon.
    // Both bounds stay below the 10 s write deadline, which would free a
    // slot without any eviction; sanitized builds run several times slower.
#ifdef HVK_SANITIZED
    constexpr auto kRetryFor = seconds(7);
    constexpr auto kAdmittedWithin = seconds(8);
#else
    constexpr auto kRetryFor = seconds(4);
    // One second more than the retry time, because the last attempt may start just before that
    // time is up and still has to finish.
    constexpr auto kAdmittedWithin = seconds(5);
#endif
    const auto start = Clock::now();
    auto fresh = HttpExchange(server.Port(), false, EinRequest());
    // An empty result means that the connection was turned away, which is allowed at first; a
    // fresh attempt follows every 200 ms.
    while (!fresh && Clock::now() - start < kRetryFor) {
        std::this_thread::sleep_for(milliseconds(200));
        fresh = HttpExchange(server.Port(), false, EinRequest());
    }
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->status, 200);
    EXPECT_LT(Clock::now() - start, kAdmittedWithin);
    // The first was evicted; the others go at the write deadline, each
    // with an access log line that says how long it was held.
#ifdef HVK_SANITIZED
    constexpr double kLatest = 20000;
#else
    // In milliseconds, like the last log field: the 10 s write deadline plus 2.5 s of slack.
    constexpr double kLatest = 12500;
#endif
    std::vector<double> held;
    // Counted from after the last stalled request was sent, so all of their deadlines fall well
    // inside this window of 14.5 s, or 22 s in a sanitized build.
    const auto waitUntil = start + milliseconds(static_cast<int>(kLatest) + 2000);
    do {
        std::this_thread::sleep_for(milliseconds(250));
        // The whole log is read again on each pass, so the list is emptied first; otherwise the
        // same lines would be counted twice.
        held.clear();
        std::istringstream log(server.Err());
        for (std::string line; std::getline(log, line);) {
            const std::vector<std::string> fields = Fields(line);
            // Field 8 is the HTTP status and field 12 the duration. The "-" in field 5, where a
            // finished call has its method name, keeps out the lines of the small requests that
            // were admitted above.
            if (fields.size() == 13 && fields[5] == "-" && fields[8] == "200") {
                held.push_back(std::stod(fields[12]));
            }
        }
    } while (held.size() < 4 && Clock::now() < waitUntil);
    ASSERT_EQ(held.size(), 4u) << server.Err();
    // After sorting, the evicted connection comes first with its short time, and the other three
    // must have lasted until the 10,000 ms deadline.
    std::sort(held.begin(), held.end());
    EXPECT_LT(held[0], 3000);
    EXPECT_GE(held[1], 10000);
    EXPECT_LT(held[3], kLatest);
    for (int fd : stalled) close(fd);
    // With the four stalled connections gone their slots must be free again, so this request has
    // to succeed at the first try.
    const auto later = HttpExchange(server.Port(), false, EinRequest());
    ASSERT_TRUE(later);
    EXPECT_EQ(later->status, 200);
    EXPECT_EQ(server.Stop(), 0) << server.Err();
}

// Stops one server while slow, silent and kept-alive clients are connected, and a second one while
// a request is stuck in the inventory. Both must exit with status 0 within kExitLimit.
TEST(WbemHttpTest, SignalEndsTheServerPromptlyWhateverTheClientsDo) {
    {
        FakeServer server({"127.0.0.1:0"});
        ASSERT_GT(server.Port(), 0) << server.Err();
        const Tricklers tricklers(server.Port(), 50, 50, EinRequest());
        const auto kept = HttpTestConnection::Open(server.Port(), false);
        // Reading the reply first leaves a connection that has been served and is now idle, a
        // different state from the clients that never finish a request.
        ASSERT_TRUE(kept && kept->Send(EinRequest()) && kept->Read());
        const auto start = Clock::now();
        EXPECT_EQ(server.Stop(SIGTERM), 0);
        EXPECT_LT(Clock::now() - start, kExitLimit);
        EXPECT_NE(server.Err().find("hvk-inventory: stopped serving CIM-XML on http://"),
                  std::string::npos)
            << server.Err();
    }
    // An inventory that never ends in time: the process leaves without
    // waiting for it (and without unloading anything under it).
    ChildOptions slow;
    // The workers are left running on purpose; ThreadSanitizer would call
    // that a thread leak and change the exit status.
    slow.env = {{"FAKE_SLOW", "60"}, {"TSAN_OPTIONS", "report_thread_leaks=0"}};
    FakeServer server({"127.0.0.1:0"}, slow);
    ASSERT_GT(server.Port(), 0) << server.Err();
    const auto stuck = HttpTestConnection::Open(server.Port(), false);
    ASSERT_TRUE(stuck && stuck->Send(EinRequest()));
    // Gives the request time to reach the slow inventory; a signal that came earlier would find
    // nothing in progress.
    std::this_thread::sleep_for(milliseconds(300));
    const auto start = Clock::now();
    EXPECT_EQ(server.Stop(SIGINT), 0);
    EXPECT_LT(Clock::now() - start, kExitLimit);
}

// Sends only a head with wrong credentials and waits for the 401, over HTTP and HTTPS and with
// both ways of announcing a body.
TEST(WbemHttpTest, UnauthenticatedRequestIsRefusedBeforeItsBody) {
    TempDir dir;
    ASSERT_TRUE(MakeCertificate(dir));
    const std::string users = UsersFile(dir);
    for (const bool tls : {false, true}) {
        std::vector<std::string> args = {"127.0.0.1:0"};
        if (tls) args.insert(args.end(), {dir.Path() + "/cert.pem", dir.Path() + "/key.pem"});
        // The users file goes after the address and the optional certificate and key.
        args.push_back(users);
        FakeServer server(args);
        ASSERT_GT(server.Port(), 0) << server.Err();
        // Both framings promise a body that is never sent, one with a known length and one
        // without.
        for (const HttpHeaders& framing : {HttpHeaders{{"Content-Length", "1000000"}},
                                           HttpHeaders{{"Transfer-Encoding", "chunked"}}}) {
            HttpHeaders headers = {{"Content-Type", "application/xml"},
                                   {"CIMOperation", "MethodCall"},
                                   {"CIMMethod", "EnumerateInstanceNames"},
                                   {"CIMObject", "root%2Fcimv2"},
                                   {"Authorization", Basic("alice:guess")}};
            headers.insert(headers.end(), framing.begin(), framing.end());
            // The head only: a server that waited for the body would answer
            // at its deadline, 10 s on.
            const auto connection = HttpTestConnection::Open(server.Port(), tls);
            ASSERT_TRUE(connection);
            const auto start = Clock::now();
            ASSERT_TRUE(connection->Send(HttpRequestText("POST", "/cimom", headers)));
            const auto reply = connection->Read();
            ASSERT_TRUE(reply) << framing[0].first;
            EXPECT_EQ(reply->status, 401);
            EXPECT_EQ(reply->Header("WWW-Authenticate"), "Basic realm=\"hvk-inventory\"");
            // The connection has to close: the server has not read the announced body, and bytes
            // of it arriving later could be taken for a new request.
            EXPECT_TRUE(connection->WaitClosed());
            EXPECT_LT(Clock::now() - start, seconds(3));
        }
        EXPECT_EQ(server.Stop(), 0);
    }
}

// 2026-12-24T08:00:00.123Z
bool IsIsoUtcMillis(const std::string& text) {
    // A d stands for any digit and every other character for itself. Only the form is checked, so
    // a month of 99 would pass.
    const std::string shape = "dddd-dd-ddTdd:dd:dd.dddZ";
    // The loop indexes text by the length of shape, so a different length must be ruled out first.
    if (text.size() != shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        // isdigit is undefined for negative values, which a plain char can hold, hence the cast.
        const bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
        if (shape[i] == 'd' ? !digit : text[i] != shape[i]) return false;
    }
    return true;
}

// The access log's lines split into fields.
std::vector<std::vector<std::string>> LogRows(const std::string& path) {
    std::istringstream lines(ReadFile(path));
    std::vector<std::vector<std::string>> rows;
    std::string line;
    while (std::getline(lines, line)) rows.push_back(Fields(line));
    return rows;
}

// Makes three requests, an accepted one, one with a wrong password and one for an unknown path,
// and compares the log field by field. Each is awaited before the next, so the lines come in a
// known order.
TEST(WbemHttpTest, AccessLogLineHoldsEveryFieldAndNoCredentials) {
    TempDir dir;
    const std::string log = dir.Path() + "/access.log";
    FakeServer server({"--access-log", log, "127.0.0.1:0", UsersFile(dir)});
    ASSERT_GT(server.Port(), 0) << server.Err();
    const std::string body = CimCall("EnumerateInstanceNames", ClassNameParam());
    const auto good = HttpExchange(server.Port(), false,
                                   CimPostText("EnumerateInstanceNames", body,
                                               {{"Authorization", Basic("alice:open-sesame")}}));
    ASSERT_TRUE(good);
    ASSERT_EQ(good->status, 200);
    const auto bad = HttpExchange(
        server.Port(), false,
        CimPostText("EnumerateInstanceNames", body, {{"Authorization", Basic("alice:guess")}}));
    ASSERT_TRUE(bad);
    ASSERT_EQ(bad->status, 401);
    // The query string is there to show that the log keeps the path alone: the expected field is
    // /nothing.
    const auto missing = HttpExchange(
        server.Port(), false,
        HttpRequestText("GET", "/nothing?x=1", {{"Authorization", Basic("alice:open-sesame")}}));
    ASSERT_TRUE(missing);
    ASSERT_EQ(missing->status, 404);
    // The log is read only after the server has exited, so no line can still be on its way.
    EXPECT_EQ(server.Stop(), 0);

    const std::string text = ReadFile(log);
    const auto rows = LogRows(log);
    ASSERT_EQ(rows.size(), 3u) << text;
    // Fields 1 to 10 of each line; the time stamp, byte count and duration vary and are checked
    // apart. The refused request has "-" for its user although it named alice.
    const std::vector<std::vector<std::string>> expected = {
        {"127.0.0.1", "alice", "POST", "/cimom", "EnumerateInstanceNames", "root/cimv2",
         "ZORQM_Process", "200", "0", "3"},
        {"127.0.0.1", "-", "POST", "/cimom", "-", "-", "-", "401", "-", "0"},
        {"127.0.0.1", "alice", "GET", "/nothing", "-", "-", "-", "404", "-", "0"},
    };
    const std::size_t bodies[] = {good->body.size(), bad->body.size(), missing->body.size()};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        ASSERT_EQ(rows[i].size(), 13u) << text;
        EXPECT_TRUE(IsIsoUtcMillis(rows[i][0])) << rows[i][0];
        // The range from begin + 1 up to but not including begin + 11 holds ten fields, the same
        // number as a row of expected.
        EXPECT_EQ(std::vector<std::string>(rows[i].begin() + 1, rows[i].begin() + 11), expected[i])
            << text;
        const std::size_t bytes = std::stoul(rows[i][11]);
        EXPECT_GT(bytes, bodies[i]);  // the head counts as well
        // 512 bytes leave room for the head and any framing, while a count that is badly off still
        // fails.
        EXPECT_LT(bytes, bodies[i] + 512);
        EXPECT_GE(std::stod(rows[i][12]), 0.0);
    }
    // Fragments are searched for instead of whole credentials, so a shortened copy in the log
    // would be found as well.
    for (const char* secret : {"sesame", "guess", "Authorization", "YWxpY2"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
}

}  // namespace

namespace {

// One request from a loopback address of its own, on a fresh connection.
std::optional<HttpReply> From(const std::string& address, int port, const std::string& request) {
    std::string error;
    auto reply = HttpExchange(port, false, request, &error, address);
    // Reports the address and the error here, where they are known; callers still assert on the
    // reply before using it.
    EXPECT_TRUE(reply) << address << ": " << error;
    return reply;
}

// One address that keeps failing is refused unhashed, and says so in the
// log; remembered credentials from it, and other addresses, still pass.
TEST(WbemHttpTest, FailedLoginsAreLimitedPerAddress) {
    TempDir dir;
    const std::string log = dir.Path() + "/access.log";
    FakeServer server({"--access-log", log, "127.0.0.1:0", UsersFile(dir)});
    ASSERT_GT(server.Port(), 0) << server.Err();
    const std::string body = CimCall("EnumerateInstanceNames", ClassNameParam());
    auto as = [&](const char* credentials) {
        return CimPostText("EnumerateInstanceNames", body, {{"Authorization", Basic(credentials)}});
    };
    struct Step {
        const char* from;
        const char* credentials;
        int status;
        const char* note;  // the access log's fourteenth field
    } steps[] = {
        {"127.0.0.3", "alice:open-sesame", 200, nullptr},
        {"127.0.0.1", "alice:guess", 401, nullptr},
        {"127.0.0.1", "alice:guess", 401, nullptr},
        {"127.0.0.1", "mallory:guess", 401, nullptr},
        {"127.0.0.1", "alice:guess", 401, nullptr},
        {"127.0.0.1", "alice:guess", 401, nullptr},
        {"127.0.0.1", "alice:guess", 401, "auth-throttled"},
        {"127.0.0.1", "alice:open-sesame", 200, nullptr},
        {"127.0.0.2", "alice:guess", 401, nullptr},
    };
    for (const Step& step : steps) {
        const auto reply = From(step.from, server.Port(), as(step.credentials));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, step.status) << step.from << " " << step.credentials;
    }
    EXPECT_EQ(server.Stop(), 0);
    const auto rows = LogRows(log);
    // One log line per step is what allows row i to be compared with step i below.
    ASSERT_EQ(rows.size(), std::size(steps));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // A throttled login gets the same 401 as any other, so only the extra fourteenth field
        // tells them apart.
        ASSERT_EQ(rows[i].size(), steps[i].note ? 14u : 13u) << i;
        EXPECT_EQ(rows[i][1], steps[i].from);
        if (steps[i].note) {
            EXPECT_EQ(rows[i][13], steps[i].note);
        }
    }
}

// Finds the parameter by name and returns the text of the first VALUE after it, or an empty string
// when either is missing. The text is not unescaped, which suits the caller, as it is pasted into
// the next request unchanged.
std::string ContextOf(const std::string& body) {
    const std::string marker = "<PARAMVALUE NAME=\"EnumerationContext\"";
    const std::size_t at = body.find(marker);
    const std::size_t start = at == std::string::npos ? at : body.find("<VALUE>", at);
    if (start == std::string::npos) return {};
    const std::size_t end = body.find("</VALUE>", start);
    // 7 is the length of "<VALUE>". In "<VALUE>ab</VALUE>" start is 0 and end is 9, so two
    // characters are taken from position 7.
    return body.substr(start + 7, end - start - 7);
}

// Without authentication a pull context is its client address's.
TEST(WbemHttpTest, PullContextsBelongToTheirClientAddress) {
    FakeServer server({"127.0.0.1:0"});
    ASSERT_GT(server.Port(), 0) << server.Err();
    auto value = [](const char* name, const std::string& text) {
        return std::string("<IPARAMVALUE NAME=\"") + name + "\"><VALUE>" + text +
               "</VALUE></IPARAMVALUE>";
    };
    // A MaxObjectCount of 0 opens the enumeration without fetching anything, so objects remain and
    // the context stays valid for the pulls below.
    const auto open = From("127.0.0.2", server.Port(),
                           CimPostText("OpenEnumerateInstances",
                                       CimCall("OpenEnumerateInstances",
                                               ClassNameParam() + value("MaxObjectCount", "0"))));
    ASSERT_TRUE(open);
    const std::string context = ContextOf(open->body);
    ASSERT_FALSE(context.empty()) << open->body;
    // Both clients send this same text, so the client address is the only difference between the
    // refused pull and the accepted one.
    const std::string pull =
        CimPostText("PullInstancesWithPath",
                    CimCall("PullInstancesWithPath",
                            value("EnumerationContext", context) + value("MaxObjectCount", "1")));
    // The foreign address goes first on purpose: its refused attempt must not use up or close the
    // context, or the owner's pull after it would fail.
    const auto other = From("127.0.0.3", server.Port(), pull);
    ASSERT_TRUE(other);
    EXPECT_NE(other->body.find("<ERROR CODE=\"21\""), std::string::npos) << other->body;
    const auto owner = From("127.0.0.2", server.Port(), pull);
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->body.find("<ERROR"), std::string::npos) << owner->body;
    EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
