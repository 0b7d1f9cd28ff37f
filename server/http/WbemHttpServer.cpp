/*
 * Runs the accept loop of the HTTP layer and its two ways of closing connections. Start puts one
 * accept in flight; its handler hands the socket to a new Connection and then calls Accept again,
 * so the loop feeds itself. The handlers hold their own reference to Shared and test shuttingDown
 * there before they touch the server object.
 */
#include "server/http/WbemHttpServer.h"

#include "server/http/HttpConnection.h"

namespace hvk::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using internal::Connection;
using internal::MakePlainConnection;
using internal::MakeTlsConnection;

namespace {

// Uses the error_code overload, since a client may already be gone when its accept is handled; the
// address is then empty and nothing is thrown.
std::string PeerAddress(const tcp::socket& socket) {
    beast::error_code ec;
    const tcp::endpoint peer = socket.remote_endpoint(ec);
    return ec ? std::string() : peer.address().to_string();
}

}  // namespace

WbemHttpServer::WbemHttpServer(asio::io_context& io, tcp::acceptor acceptor,
                               WbemHttpSettings settings)
    : shared_(std::make_shared<Shared>(io, std::move(acceptor), std::move(settings))) {}

WbemHttpServer::~WbemHttpServer() = default;

void WbemHttpServer::Start() { Accept(); }

std::size_t WbemHttpServer::Connections() const { return shared_->connections.size(); }

void WbemHttpServer::Accept() {
    shared_->acceptor.async_accept(
        [this, shared = shared_](const beast::error_code& ec, tcp::socket socket) {
            if (shared->shuttingDown) return;
            if (ec) {
                // Out of descriptors (or a passing failure): try again shortly
                // instead of spinning.
                shared->retryTimer.expires_after(std::chrono::milliseconds(50));
                // Both tests count: a cancelled wait arrives with an error in waited, while a
                // timer that had already expired when Shutdown ran is held back by shuttingDown
                // alone.
                shared->retryTimer.async_wait([this, shared](const beast::error_code& waited) {
                    if (!waited && !shared->shuttingDown) Accept();
                });
                return;
            }
            // At the limit, the first evictable connection in list order is closed to make room.
            // If there is none, the new socket is closed, and the is_open test below then skips
            // it.
            if (shared->connections.size() >= shared->settings.maxConnections) {
                Connection* idlest = nullptr;
                for (Connection* connection : shared->connections) {
                    if (connection->Evictable()) {
                        idlest = connection;
                        break;
                    }
                }
                if (idlest) {
                    idlest->Close();
                } else {
                    beast::error_code ignored;
                    socket.close(ignored);
                }
            }
            if (socket.is_open()) {
                beast::error_code ignored;
                socket.set_option(tcp::no_delay(true), ignored);
                std::string client = PeerAddress(socket);
                std::shared_ptr<Connection> connection;
                if (shared->settings.tls) {
                    connection = MakeTlsConnection(shared, std::move(socket), std::move(client));
                } else {
                    connection = MakePlainConnection(shared, std::move(socket), std::move(client));
                }
                connection->Start();
            }
            Accept();
        });
}

void WbemHttpServer::Shutdown(std::function<void()> onDrained) {
    // Set before the acceptor closes: the aborted accept ends in an error, and its handler would
    // otherwise start the retry timer.
    shared_->shuttingDown = true;
    shared_->onDrained = std::move(onDrained);
    beast::error_code ignored;
    shared_->acceptor.close(ignored);
    shared_->retryTimer.cancel();
    // Walks a copy, so that the loop stays valid even if Close takes a connection off the list.
    const std::list<Connection*> open = shared_->connections;
    for (Connection* connection : open) {
        if (!connection->Served()) connection->Close();
    }
    shared_->Drained();
}

void WbemHttpServer::CloseAll() {
    const std::list<Connection*> open = shared_->connections;
    for (Connection* connection : open) connection->Close();
}

}  // namespace hvk::server
