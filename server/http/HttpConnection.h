#pragma once

// The connection of the HTTP layer, a template over plain and TLS streams.
// Only WbemHttpServer.cpp and the two units that instantiate it
// (HttpConnectionPlain.cpp, HttpConnectionTls.cpp) include this header:
// each instantiation is a long compile, so they build side by side.
#include "server/http/WbemHttpServer.h"

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "server/http/AsciiText.h"
#include "server/http/TlsFirstByte.h"
#include "server/http/WbemAccessLog.h"
#include "server/http/WbemAuth.h"
#include "server/http/WbemLimits.h"
#include "server/http/WbemRequestParser.h"
#include "server/http/WbemWorkerPool.h"

namespace hvk::server::internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The head, and a read buffer's worth of body, fit; a head that does not
// is refused (431) before the buffer grows past this.
inline constexpr std::size_t kReadBufferBytes = kMaxHeaderBytes + 16 * 1024;
// What a kept-alive TLS connection reads while it waits for a request.
inline constexpr std::size_t kIdleReadBytes = 512;
inline constexpr char kPlainText[] = "text/plain; charset=utf-8";

class Connection;

}  // namespace hvk::server::internal

namespace hvk::server {

struct WbemHttpServer::Shared {
    Shared(boost::asio::io_context& context, boost::asio::ip::tcp::acceptor listening,
           WbemHttpSettings given)
        : io(context),
          acceptor(std::move(listening)),
          settings(std::move(given)),
          retryTimer(context) {}

    boost::asio::io_context& io;
    boost::asio::ip::tcp::acceptor acceptor;
    WbemHttpSettings settings;
    boost::asio::steady_timer retryTimer;
    bool shuttingDown = false;
    std::function<void()> onDrained;
    // Least recently active first; only the io thread touches it.
    std::list<internal::Connection*> connections;

    void Drained() {
        if (shuttingDown && connections.empty() && onDrained) {
            auto done = std::move(onDrained);
            onDrained = nullptr;
            done();
        }
    }
};

}  // namespace hvk::server

namespace hvk::server::internal {

using Shared = WbemHttpServer::Shared;

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(std::shared_ptr<Shared> shared, std::string client)
        : shared_(std::move(shared)), client_(std::move(client)) {
        shared_->connections.push_back(this);
        position_ = std::prev(shared_->connections.end());
    }
    // A connection goes when its last handler has run; it never leaves its
    // node behind (nor calls back a server that may be gone).
    virtual ~Connection() {
        if (registered_) shared_->connections.erase(position_);
    }

    virtual void Start() = 0;
    // The one way a connection ends (an error, a deadline, eviction,
    // shutdown): cancels its operations and leaves the list at once; the
    // queued handlers still run, find it closed and return.
    virtual void Close() = 0;
    // A request of this connection is with a worker or being answered.
    bool Served() const noexcept { return served_; }
    // Nothing to do but wait for its client: no request, or an answer the
    // client is not taking. Past the cap, the least recently active of
    // these goes first.
    bool Evictable() const noexcept { return !served_ || writing_; }

protected:
    // Moves the connection to the most recently active end of the list.
    void Touch() {
        if (!registered_) return;
        auto& list = shared_->connections;
        list.splice(list.end(), list, position_);
    }
    void Forget() {
        if (registered_) {
            shared_->connections.erase(position_);
            registered_ = false;
            shared_->Drained();
        }
    }

    std::shared_ptr<Shared> shared_;
    std::string client_;
    bool served_ = false;
    bool writing_ = false;  // a write to the client is under way

private:
    std::list<Connection*>::iterator position_;
    bool registered_ = true;
};

inline bool HasToken(const std::optional<std::string>& list, std::string_view token) {
    if (!list) return false;
    std::string lower = *list;
    for (char& c : lower) c = LowerAscii(c);
    return lower.find(token) != std::string::npos;
}

template <bool kTls>
class HttpConnection final : public Connection, public WbemReplyStream {
public:
    using Stream =
        std::conditional_t<kTls, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;

    HttpConnection(std::shared_ptr<Shared> shared, tcp::socket socket, std::string client)
        : Connection(std::move(shared), std::move(client)),
          stream_(MakeStream(std::move(socket), shared_->settings.tls)),
          buffer_(kReadBufferBytes),
          idleTimer_(shared_->io) {}

    void Start() override {
        if constexpr (kTls) {
            WaitReadable([this] { Handshake(); });
        } else {
            WaitReadable([this] { BeginRequest(true); });
        }
    }

    void Close() override {
        if (closed_) return;
        EndLog();
        closed_ = true;
        {
            const std::lock_guard<std::mutex> lock(outMutex_);
            outClosed_ = true;
            chunks_.clear();
        }
        outSpace_.notify_all();
        idleTimer_.cancel();
        beast::error_code ignored;
        Socket().shutdown(tcp::socket::shutdown_both, ignored);
        Lowest().close();
        Forget();
    }

private:
    static Stream MakeStream(tcp::socket socket, asio::ssl::context* tls) {
        if constexpr (kTls) {
            return Stream(std::move(socket), *tls);
        } else {
            (void)tls;
            return Stream(std::move(socket));
        }
    }

    beast::tcp_stream& Lowest() { return beast::get_lowest_layer(stream_); }
    tcp::socket& Socket() { return Lowest().socket(); }

    // Waits for the first byte of a new connection or of the next request
    // of a plain one, for at most kIdleTimeout; nothing is read yet.
    template <typename Next>
    void WaitReadable(Next next) {
        served_ = false;
        idleTimer_.expires_after(kIdleTimeout);
        idleTimer_.async_wait([self = shared_from_this()](const beast::error_code& ec) {
            if (!ec) self->Close();
        });
        Socket().async_wait(tcp::socket::wait_read,
                            [self = Self(), next](const beast::error_code& ec) {
                                if (self->closed_) return;
                                self->idleTimer_.cancel();
                                if (ec) return self->Close();
                                next();
                            });
    }

    // A kept-alive TLS connection reads through the session (which may hold
    // bytes already), for at most kIdleTimeout.
    void WaitTlsData() {
        served_ = false;
        Lowest().expires_after(kIdleTimeout);
        stream_.async_read_some(buffer_.prepare(kIdleReadBytes),
                                [self = Self()](const beast::error_code& ec, std::size_t n) {
                                    if (self->closed_) return;
                                    self->buffer_.commit(n);
                                    if (ec) return self->Close();
                                    self->BeginRequest(true);
                                });
    }

    // The first bytes go to the handshake, which reads the rest itself; a
    // client that sends no handshake is answered in plain HTTP and closed.
    void Handshake() {
        StartClock();
        if constexpr (kTls) {
            ReadFirstBytes(Lowest(), buffer_, [self = Self()](const beast::error_code& ec) {
                if (self->closed_) return;
                if (ec) return self->Close();
                if (!StartsTlsHandshake(self->buffer_)) return self->RefusePlainHttp();
                self->stream_.async_handshake(
                    asio::ssl::stream_base::server, self->buffer_.data(),
                    [self](const beast::error_code& shook, std::size_t used) {
                        if (self->closed_) return;
                        self->buffer_.consume(used);
                        if (shook) return self->Close();
                        self->BeginRequest(false);
                    });
            });
        }
    }

    void RefusePlainHttp() {
        record_.httpStatus = 400;
        record_.note = "plain-http";
        AnswerPlainHttp(Lowest(), buffer_, [self = Self()](std::size_t written) {
            self->Log(written);
            self->Close();
        });
    }

    void StartClock() {
        started_ = Clock::now();
        record_ = WbemAccessRecord{};
        record_.time = std::chrono::system_clock::now();
        record_.client = client_;
        Lowest().expires_after(kRequestDeadline);
    }

    // fresh: the request's first byte starts its deadline (after a TLS
    // handshake the deadline runs from the handshake's first byte).
    void BeginRequest(bool fresh) {
        if (fresh) StartClock();
        Touch();
        parser_.emplace();
        http::async_read_header(
            stream_, buffer_, *parser_,
            [self = Self()](const beast::error_code& ec, std::size_t) { self->OnHead(ec); });
    }

    void OnHead(const beast::error_code& ec) {
        if (closed_) return;
        if (ec) return Fail(ec);
        Touch();
        const WbemRequestHead& head = parser_->Head();
        record_.method = head.methodText;
        record_.path = head.Path();
        if (!shared_->settings.auth) return OnAuthenticated(true, {});
        // The hash is dear: a worker computes it, the body still unread.
        const std::string authorization = head.Field("Authorization").value_or("");
        const WbemAuthFile* auth = shared_->settings.auth;
        Work([self = Self(), authorization, auth, client = client_]() mutable {
            WbemAuthOutcome outcome = auth->Authenticate(authorization, client);
            asio::post(self->shared_->io, [self, outcome = std::move(outcome)]() {
                if (outcome.throttled) self->record_.note = "auth-throttled";
                self->OnAuthenticated(outcome.user.has_value(), outcome.user.value_or(""));
            });
        });
    }

    void OnAuthenticated(bool accepted, std::string user) {
        if (closed_) return;
        if (!accepted) {
            WbemHttpError refused{401, "authentication required", {}, {}};
            refused.headers.emplace_back("WWW-Authenticate", "Basic realm=\"hvk-inventory\"");
            return AnswerError(refused, true);
        }
        user_ = std::move(user);
        record_.user = user_;
        const WbemRequestHead& head = parser_->Head();
        const auto* routes = shared_->settings.getRoutes;
        const WbemRoute route = RouteRequest(
            head, [routes](const std::string& path) { return routes && routes->count(path) > 0; });
        switch (route) {
            case WbemRoute::kCimPost:
                if (auto refused = CheckCimPostHead(head)) return AnswerError(*refused, false);
                return ReadBody();
            case WbemRoute::kOptions:
                return Answer(200, OptionsHeaders(), kPlainText, {});
            case WbemRoute::kGetRoute:
                return RunGetRoute();
            case WbemRoute::kRefused:
                return AnswerError(RefusedAnswer(head), false);
        }
    }

    void ReadBody() {
        if (parser_->is_done()) return OnBody({});
        const auto expect = parser_->Head().Field("Expect");
        if (expect && beast::iequals(*expect, "100-continue")) {
            continue_.emplace(http::status::continue_, parser_->Head().version);
            http::async_write(stream_, *continue_,
                              [self = Self()](const beast::error_code& ec, std::size_t) {
                                  self->continue_.reset();
                                  if (self->closed_) return;
                                  if (ec) return self->Close();
                                  self->ReadRest();
                              });
            return;
        }
        ReadRest();
    }

    void ReadRest() {
        http::async_read(
            stream_, buffer_, *parser_,
            [self = Self()](const beast::error_code& ec, std::size_t) { self->OnBody(ec); });
    }

    void OnBody(const beast::error_code& ec) {
        if (closed_) return;
        if (ec) return Fail(ec);
        Touch();
        served_ = true;
        Lowest().expires_never();
        const WbemRequestHead& head = parser_->Head();
        WbemPost post;
        post.cimOperation = head.Field("CIMOperation");
        post.cimMethod = head.Field("CIMMethod");
        post.cimObject = head.Field("CIMObject");
        post.body = parser_->TakeBody();
        post.owner = user_.empty() ? "address " + client_ : "user " + user_;
        // HTTP/1.0 has no chunks: its replies are sent whole.
        if (head.version >= 11) post.stream = this;
        post.maxReplyBytes = shared_->settings.maxReplyBytes;
        teTrailers_ = HasToken(head.Field("TE"), "trailers");
        {
            const std::lock_guard<std::mutex> lock(outMutex_);
            begun_ = false;
            head_.reset();
            queued_ = 0;
        }
        auto task = std::make_shared<CimTask>();
        task->connection = Self();
        task->post = std::move(post);
        task->post.resumable = task.get();
        RunCim(std::move(task));
    }

    // One POST /cimom. While it waits for what other requests compute, it
    // gives its worker back and runs again from its start once that is
    // ready; it holds its connection (and is held by whoever resumes it).
    struct CimTask final : WbemResumable, std::enable_shared_from_this<CimTask> {
        std::shared_ptr<HttpConnection> connection;
        WbemPost post;

        bool CanPark() const override { return !connection->Begun(); }
        std::function<void()> Resumer() override {
            return [task = this->shared_from_this()] {
                asio::post(task->connection->shared_->io, [task] {
                    if (!task->connection->closed_) task->connection->RunCim(task);
                });
            };
        }
        std::function<void(std::function<void()>)> Starter() override {
            return [pool = connection->shared_->settings.pool](std::function<void()> job) {
                if (!pool->TryPost(job)) job();
            };
        }
    };

    void RunCim(std::shared_ptr<CimTask> task) {
        Work([task = std::move(task)]() mutable {
            const std::shared_ptr<HttpConnection> self = task->connection;
            task->next = 0;
            WbemReply reply;
            try {
                reply = self->shared_->settings.cim(task->post);
                if (reply.streamed && !reply.body.empty()) self->Write(std::move(reply.body));
            } catch (const WbemResumable::Parked&) {
                return;
            } catch (const Abandoned&) {
                return;
            } catch (const std::exception&) {
                reply = WbemReply{};
                if (self->Begun()) {
                    reply.streamed = true;
                    // CIM_ERR_FAILED: the table is CIM's (server/cim), not this layer's.
                    reply.lateFailure = WbemLateFailure{1, "internal error"};
                } else {
                    reply.status = 500;
                    reply.body = "internal error\n";
                }
            }
            asio::post(self->shared_->io, [self, reply = std::move(reply)]() mutable {
                if (!self->closed_) self->AnswerCim(reply);
            });
        });
    }

    // ---- a reply sent while it is written (WbemReplyStream, on a worker) ----

    void Begin(WbemHeaderList headers, std::string contentType) override {
        {
            const std::lock_guard<std::mutex> lock(outMutex_);
            if (outClosed_) throw Abandoned();
            begun_ = true;
            head_ = std::move(headers);
            headType_ = std::move(contentType);
        }
        Wake();
    }

    void Write(std::string text) override {
        {
            std::unique_lock<std::mutex> lock(outMutex_);
            outSpace_.wait(lock, [&] {
                return outClosed_ || queued_ == 0 || queued_ + text.size() <= kOutputBufferBytes;
            });
            if (outClosed_) throw Abandoned();
            queued_ += text.size();
            chunks_.push_back(std::move(text));
        }
        Wake();
    }

    bool Begun() {
        const std::lock_guard<std::mutex> lock(outMutex_);
        return begun_;
    }

    void Wake() {
        asio::post(shared_->io, [self = Self()] { self->Pump(); });
    }

    // ---- the same, on the io thread ----

    // Starts the next write of a streamed reply: its head, a chunk, or its end.
    void Pump() {
        if (closed_ || writing_) return;
        std::unique_lock<std::mutex> lock(outMutex_);
        if (!streaming_) {
            if (!head_) return;
            WbemHeaderList headers = std::move(*head_);
            head_.reset();
            lock.unlock();
            return WriteStreamHead(std::move(headers));
        }
        if (!chunks_.empty()) {
            current_ = std::move(chunks_.front());
            chunks_.pop_front();
            lock.unlock();
            StartWrite();
            asio::async_write(stream_, http::make_chunk(asio::buffer(current_)),
                              [self = Self()](const beast::error_code& ec, std::size_t n) {
                                  self->OnChunkWritten(ec, n);
                              });
            return;
        }
        lock.unlock();
        if (ended_) EndStream();
    }

    void StartWrite() {
        writing_ = true;
        Lowest().expires_after(kWriteDeadline);
    }

    void WriteStreamHead(WbemHeaderList headers) {
        keepAlive_ = parser_->keep_alive() && !shared_->shuttingDown;
        streamHead_.emplace(http::status::ok, parser_->Head().version);
        for (auto& [name, value] : headers) streamHead_->set(name, value);
        streamHead_->set(http::field::content_type, headType_);
        if (teTrailers_) {
            streamHead_->set(http::field::trailer, "CIMStatusCode, CIMStatusCodeDescription");
        }
        streamHead_->keep_alive(keepAlive_);
        streamHead_->chunked(true);
        record_.httpStatus = 200;
        streaming_ = true;
        streamedBytes_ = 0;
        serializer_.emplace(*streamHead_);
        StartWrite();
        http::async_write_header(stream_, *serializer_,
                                 [self = Self()](const beast::error_code& ec, std::size_t n) {
                                     self->OnChunkWritten(ec, n);
                                 });
    }

    void OnChunkWritten(const beast::error_code& ec, std::size_t n) {
        writing_ = false;
        if (closed_) return;
        const std::size_t size = current_.size();
        std::string().swap(current_);
        {
            const std::lock_guard<std::mutex> lock(outMutex_);
            queued_ -= size;
        }
        outSpace_.notify_all();
        streamedBytes_ += n;
        if (ec) return Close();
        Touch();
        Pump();
    }

    // The producer is done; the last chunk goes once the others have. A
    // failure cuts the reply before it, unless the client takes trailers.
    void EndStream() {
        ended_ = false;
        if (lateFailure_ && !teTrailers_) return Close();
        trailer_.clear();
        if (lateFailure_) {
            trailer_.set("CIMStatusCode", std::to_string(lateFailure_->cimStatus));
            trailer_.set("CIMStatusCodeDescription", lateFailure_->description);
        }
        lastChunk_.emplace(http::make_chunk_last(trailer_));
        StartWrite();
        asio::async_write(stream_, *lastChunk_,
                          [self = Self()](const beast::error_code& ec, std::size_t n) {
                              self->writing_ = false;
                              self->lastChunk_.reset();
                              self->serializer_.reset();
                              self->streamHead_.reset();
                              self->streaming_ = false;
                              const bool failed = self->lateFailure_.has_value();
                              self->OnWritten(failed ? beast::error_code(asio::error::broken_pipe)
                                                     : ec,
                                              self->streamedBytes_ + n);
                          });
    }

    // The access log line of a streamed reply that ends before its last chunk.
    void EndLog() {
        if (!streaming_) return;
        streaming_ = false;
        Log(streamedBytes_);
    }

    void AnswerCim(WbemReply& reply) {
        record_.operation = std::move(reply.operation);
        record_.nameSpace = std::move(reply.nameSpace);
        record_.className = std::move(reply.className);
        record_.cimStatus = reply.cimStatus;
        record_.instances = reply.instances;
        if (reply.streamed) {
            ended_ = true;
            lateFailure_ = std::move(reply.lateFailure);
            return Pump();
        }
        Answer(reply.status, std::move(reply.headers),
               reply.status == 200 ? "application/xml; charset=\"utf-8\"" : kPlainText,
               std::move(reply.body));
    }

    void RunGetRoute() {
        served_ = true;
        Lowest().expires_never();
        const WbemRequestHead& head = parser_->Head();
        WbemGetRequest request;
        request.method = head.methodText;
        request.target = head.target;
        request.user = user_;
        for (const auto& field : head.fields) {
            if (!beast::iequals(field.first, "Authorization")) request.headers.push_back(field);
        }
        const WbemGetHandler& handler = shared_->settings.getRoutes->at(head.Path());
        const bool headOnly = head.method == http::verb::head;
        Work([self = Self(), request = std::move(request), &handler, headOnly]() mutable {
            WbemGetResponse response;
            try {
                response = handler(request);
            } catch (const std::exception&) {
                response = WbemGetResponse{};
                response.status = 500;
                response.body = "internal error\n";
            }
            const std::uint64_t cap = self->shared_->settings.maxReplyBytes;
            if (cap && response.body.size() > cap) {
                response = WbemGetResponse{};
                response.status = 500;
                response.body = "reply too large\n";
            }
            asio::post(self->shared_->io, [self, response = std::move(response), headOnly]() mutable {
                if (self->closed_) return;
                self->record_.instances = response.instances;
                std::optional<std::size_t> headLength;
                if (headOnly) {
                    headLength = response.body.size();
                    response.body.clear();
                }
                self->Answer(response.status, std::move(response.headers), response.contentType,
                             std::move(response.body), false, headLength);
            });
        });
    }

    // Hands a job to the pool; a full queue is answered 503 at once.
    template <typename Job>
    void Work(Job job) {
        served_ = true;
        std::function<void()> task = std::move(job);
        if (shared_->settings.pool->TryPost(task)) return;
        WbemHttpError busy{503, "the server is busy; try again", {}, {}};
        busy.headers.emplace_back("Retry-After", std::to_string(kRetryAfterSeconds));
        AnswerError(busy, false);
    }

    void Fail(const beast::error_code& ec) {
        if (ec.category() == asio::error::get_ssl_category()) return Close();
        const std::optional<WbemHttpError> answer = ParseErrorAnswer(ec);
        if (!answer) return Close();
        AnswerError(*answer, true);
    }

    void AnswerError(const WbemHttpError& error, bool close) {
        WbemHeaderList headers = error.headers;
        if (!error.cimError.empty()) headers.emplace_back("CIMError", error.cimError);
        Answer(error.status, std::move(headers), kPlainText, error.reason + "\n", close);
    }

    // close: the connection ends after this answer; it does as well when the
    // request's body was not read, the client asked for it, or the server stops.
    // headLength: a HEAD's answer, with the Content-Length its GET would have.
    void Answer(int status, WbemHeaderList headers, const std::string& contentType,
                std::string body, bool close = false,
                std::optional<std::size_t> headLength = std::nullopt) {
        if (closed_) return;
        served_ = true;
        const bool bodyRead = parser_ && parser_->is_done();
        keepAlive_ = !close && bodyRead && parser_->keep_alive() && !shared_->shuttingDown;
        response_.emplace();
        response_->version(parser_ ? parser_->Head().version : 11);
        response_->result(static_cast<unsigned>(status));
        for (auto& [name, value] : headers) response_->set(name, value);
        if (!body.empty() || status != 200 || headLength)
            response_->set(http::field::content_type, contentType);
        response_->body() = std::move(body);
        response_->keep_alive(keepAlive_);
        response_->prepare_payload();
        if (headLength) response_->content_length(*headLength);
        record_.httpStatus = status;
        StartWrite();
        http::async_write(stream_, *response_,
                          [self = Self()](const beast::error_code& ec, std::size_t bytes) {
                              self->writing_ = false;
                              self->OnWritten(ec, bytes);
                          });
    }

    void Log(std::size_t bytes) {
        record_.bytes = bytes;
        record_.milliseconds =
            std::chrono::duration<double, std::milli>(Clock::now() - started_).count();
        shared_->settings.accessLog->Write(record_);
    }

    void OnWritten(const beast::error_code& ec, std::size_t bytes) {
        Log(bytes);
        response_.reset();
        parser_.reset();
        if (closed_) return;
        if (ec || !keepAlive_ || shared_->shuttingDown) return Close();
        served_ = false;
        Touch();
        if (buffer_.size() > 0) return BeginRequest(true);  // pipelined
        buffer_.shrink_to_fit();
        if constexpr (kTls) {
            WaitTlsData();
        } else {
            WaitReadable([this] { BeginRequest(true); });
        }
    }

    std::shared_ptr<HttpConnection> Self() {
        return std::static_pointer_cast<HttpConnection>(shared_from_this());
    }

    Stream stream_;
    beast::flat_buffer buffer_;
    asio::steady_timer idleTimer_;
    std::optional<WbemRequestParser> parser_;
    std::optional<http::response<http::string_body>> response_;
    std::optional<http::response<http::empty_body>> continue_;
    // A streamed reply. The worker's side, under outMutex_:
    std::mutex outMutex_;
    std::condition_variable outSpace_;
    bool outClosed_ = false;
    bool begun_ = false;
    std::optional<WbemHeaderList> head_;  // Begin's, until it is written
    std::string headType_;
    std::deque<std::string> chunks_;
    std::size_t queued_ = 0;  // bytes in chunks_ and current_
    // The io thread's side:
    bool teTrailers_ = false;
    bool streaming_ = false;  // its head is sent or being sent
    bool ended_ = false;      // the producer is done
    std::optional<WbemLateFailure> lateFailure_;
    std::string current_;  // the chunk being written
    std::size_t streamedBytes_ = 0;
    std::optional<http::response<http::empty_body>> streamHead_;
    std::optional<http::response_serializer<http::empty_body>> serializer_;
    http::fields trailer_;
    std::optional<http::chunk_last<http::fields>> lastChunk_;
    WbemAccessRecord record_;
    Clock::time_point started_;
    std::string user_;
    bool keepAlive_ = false;
    bool closed_ = false;
};

// The two instantiations, one unit each.
std::shared_ptr<Connection> MakePlainConnection(std::shared_ptr<Shared> shared, tcp::socket socket,
                                                std::string client);
std::shared_ptr<Connection> MakeTlsConnection(std::shared_ptr<Shared> shared, tcp::socket socket,
                                              std::string client);

}  // namespace hvk::server::internal
