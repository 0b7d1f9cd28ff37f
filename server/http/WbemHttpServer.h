#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "server/http/WbemRoutes.h"

namespace hvk::server {

class WbemAccessLog;
class WbemAuthFile;
class WbemWorkerPool;

struct WbemHttpSettings {
    boost::asio::ssl::context* tls = nullptr;  // null: plain HTTP
    const WbemAuthFile* auth = nullptr;        // null: no authentication
    std::size_t maxConnections = 1000;
    std::uint64_t maxReplyBytes = 0;  // 0: no cap
    const std::map<std::string, WbemGetHandler>* getRoutes = nullptr;
    // Answers one CIM operation; runs on a worker.
    std::function<WbemReply(const WbemPost&)> cim;
    WbemAccessLog* accessLog = nullptr;
    WbemWorkerPool* pool = nullptr;
};

// The HTTP layer: accepts connections and reads, checks and answers their
// requests, all on the thread that runs the io_context; authentication and
// the operations run on the worker pool.
class WbemHttpServer {
public:
    WbemHttpServer(boost::asio::io_context& io, boost::asio::ip::tcp::acceptor acceptor,
                   WbemHttpSettings settings);
    ~WbemHttpServer();
    WbemHttpServer(const WbemHttpServer&) = delete;
    WbemHttpServer& operator=(const WbemHttpServer&) = delete;

    void Start();
    // Stops accepting and closes every connection that is not being served;
    // the others close after their answer. onDrained runs (on the io
    // thread) once no connection is left.
    void Shutdown(std::function<void()> onDrained);
    // Closes every connection, served or not.
    void CloseAll();
    std::size_t Connections() const;

    struct Shared;

private:
    void Accept();

    std::shared_ptr<Shared> shared_;
};

}  // namespace hvk::server
