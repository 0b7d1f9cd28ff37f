// Requests that wait for a shared inventory give their worker back: a
// server in this process, two workers, over an inventory the test releases.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/HVKException.h"
#include "server/WbemSharedInventory.h"
#include "server/cim/CimOperations.h"
#include "server/http/WbemAccessLog.h"
#include "server/http/WbemHttpServer.h"
#include "server/http/WbemWorkerPool.h"
#include "tests/server/CimRequests.h"
#include "tests/server/FakeInventory.h"
#include "tests/server/HttpTestClient.h"

namespace {

using namespace hvk::server;
namespace asio = boost::asio;

constexpr std::size_t kProcesses = 400;  // past one chunk of reply
constexpr int kSharing = 8;

class GatedServer {
public:
    explicit GatedServer(bool fail)
        : fail_(fail),
          fake_(FakeRunner(Processes(), {"ZORQM_UnixProcess"})),
          inventory_([this](const std::string& className, const auto& onInstance) {
              {
                  std::unique_lock<std::mutex> lock(mutex_);
                  ++entered_;
                  // One condition variable serves both directions: this call wakes WaitEntered,
                  // and Release() wakes the workers. It has to be notify_all, since notify_one
                  // could pick a waiter whose condition is still false.
                  changed_.notify_all();
                  // open_ stays true once set, so an inventory that starts after the release
                  // passes here without stopping.
                  changed_.wait(lock, [this] { return open_; });
              }
              if (fail_) {
                  throw NZORHVK20::THVKException(NZORHVK20::THVKStatusCode::kDataSourceUnavailable);
              }
              fake_(className, onInstance);
          }),
          pool_(2, 256),
          log_(logText_) {
        // Port 0 lets the system pick a free port. It has to be read here, before the acceptor is
        // moved into the server.
        asio::ip::tcp::acceptor acceptor(io_, {asio::ip::make_address("127.0.0.1"), 0});
        port_ = acceptor.local_endpoint().port();
        WbemHttpSettings settings;
        settings.cim = [this](const WbemPost& post) {
            const WbemRequestRunner run = [this, &post](const std::string& className,
                                                        const auto& onInstance) {
                inventory_.Run(className, onInstance, post.resumable);
            };
            return HandleCimPost(post, run, {}, nullptr);
        };
        settings.accessLog = &log_;
        settings.pool = &pool_;
        server_ = std::make_unique<WbemHttpServer>(io_, std::move(acceptor), settings);
        server_->Start();
        // Started last: run() returns at once when no work is pending, so Start() has to come
        // before it.
        thread_ = std::thread([this] { io_.run(); });
    }
    // The order matters. A worker may still sleep at the gate when a test ends early, so the gate
    // opens before the pool is stopped. Then io_.stop() lets run() return, and the join has to
    // come before thread_ is destroyed, as destroying a joinable std::thread ends the program.
    ~GatedServer() {
        Release();
        pool_.Stop();
        io_.stop();
        thread_.join();
    }

    int Port() const { return port_; }
    void WaitEntered(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return entered_ >= count; });
    }
    void Release() {
        const std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    std::size_t Inventories() const { return inventory_.Inventories(); }

private:
    static std::vector<FakeProcess> Processes() {
        std::vector<FakeProcess> processes;
        for (std::size_t i = 1; i <= kProcesses; ++i) {
            processes.push_back({std::to_string(i), "(worker-" + std::to_string(i) + ")"});
        }
        return processes;
    }

    const bool fail_;
    WbemRequestRunner fake_;
    std::mutex mutex_;
    std::condition_variable changed_;
    // entered_ and open_ are shared by the pool workers and the test thread, and are read and
    // written under mutex_.
    int entered_ = 0;
    bool open_ = false;
    internal::WbemSharedInventory inventory_;
    WbemWorkerPool pool_;
    std::ostringstream logText_;
    WbemAccessLog log_;
    asio::io_context io_{1};
    int port_ = 0;
    std::unique_ptr<WbemHttpServer> server_;
    std::thread thread_;
};

const std::string kNames =
    CimPostText("EnumerateInstanceNames",
                CimCall("EnumerateInstanceNames", ClassNameParam("ZORQM_UnixProcess")));

std::unique_ptr<HttpTestConnection> Send(int port, const std::string& request) {
    // Returns without reading, so several requests can be outstanding at once. A failed open gives
    // null, which callers have to check before they use the connection.
    auto connection = HttpTestConnection::Open(port, false, nullptr, std::chrono::seconds(20));
    if (connection) {
        EXPECT_TRUE(connection->Send(request));
    }
    return connection;
}

std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    // Steps one character past each match, so overlapping ones count too: "aa" is found twice in
    // "aaa".
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

// Sends kSharing requests for the gated class, the first of which holds a
// worker in the plug-in; the others wait without one, so a request of
// another kind is answered on the second worker before the release.
std::vector<std::unique_ptr<HttpTestConnection>> Crowd(GatedServer& server) {
    std::vector<std::unique_ptr<HttpTestConnection>> sharing;
    sharing.push_back(Send(server.Port(), kNames));
    // The first request has to be inside the inventory before the rest are sent. Otherwise which
    // request leads, and with it the count of inventories checked at the end, would depend on
    // timing.
    server.WaitEntered(1);
    for (int i = 1; i < kSharing; ++i) sharing.push_back(Send(server.Port(), kNames));
    for (const auto& connection : sharing) EXPECT_NE(connection, nullptr);
    // Time for the followers to reach the inventory and give their workers back.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto other =
        Send(server.Port(),
             CimPostText("GetClass", CimCall("GetClass", ClassNameParam("ZORQM_UnixProcess"))));
    const auto answer = other ? other->Read() : std::nullopt;
    EXPECT_TRUE(answer && answer->status == 200 &&
                answer->body.find("<CLASS NAME=\"ZORQM_UnixProcess\"") != std::string::npos)
        << "another request waited behind the ones that wait for the inventory";
    return sharing;
}

// The replies, whole and all alike.
std::vector<HttpReply> ReadAlike(const std::vector<std::unique_ptr<HttpTestConnection>>& sharing) {
    std::vector<HttpReply> replies;
    for (const auto& connection : sharing) {
        auto reply = connection ? connection->Read() : std::nullopt;
        EXPECT_TRUE(reply);
        // A missing reply is recorded as a failure and skipped, so the result can be shorter than
        // the input. The push below comes before the comparison because front() needs an element;
        // the first reply is compared with itself.
        if (!reply) continue;
        EXPECT_EQ(reply->status, 200);
        replies.push_back(std::move(*reply));
        EXPECT_EQ(replies.back().body, replies.front().body);
    }
    return replies;
}

TEST(WbemResumeTest, WaitingRequestsHoldNoWorkerAndGetTheSameReply) {
    GatedServer server(false);
    auto sharing = Crowd(server);
    server.Release();
    for (const HttpReply& reply : ReadAlike(sharing)) {
        EXPECT_EQ(reply.Header("Transfer-Encoding"), "chunked");
        // The trailing space limits the match to opening tags with attributes, one for each
        // process; closing tags and longer tag names don't match.
        EXPECT_EQ(Count(reply.body, "<INSTANCENAME "), kProcesses);
        EXPECT_NE(reply.body.find("</CIM>"), std::string::npos);
    }
    // The first request's own inventory, then one for all that came after it.
    EXPECT_EQ(server.Inventories(), 2u);
}

TEST(WbemResumeTest, FailedInventoryGivesEveryWaitingRequestItsError) {
    GatedServer server(true);
    auto sharing = Crowd(server);
    server.Release();
    const auto replies = ReadAlike(sharing);
    // Without this check the loop below would pass on an empty list. The failed inventory arrives
    // as a CIM error inside a reply with status 200, which ReadAlike has already checked.
    EXPECT_EQ(replies.size(), static_cast<std::size_t>(kSharing));
    for (const HttpReply& reply : replies) {
        EXPECT_NE(reply.body.find("<ERROR CODE=\"1\""), std::string::npos) << reply.body;
    }
}

}  // namespace
