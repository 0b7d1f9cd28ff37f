#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace hvk::server {

// What the HTTP layer hands to the routes that server/ gives it, and what
// they hand back: a POST /cimom and its reply, and a GET on an extra route.

// Where a worker writes a reply that is sent while it is written: in HTTP
// chunks, through the connection's output buffer (kOutputBufferBytes).
class WbemReplyStream {
public:
    // Thrown by Write once the connection is gone (closed by its write
    // deadline, evicted, the server stopping): the request is abandoned.
    struct Abandoned : std::runtime_error {
        Abandoned() : std::runtime_error("the connection was closed") {}
    };

    virtual ~WbemReplyStream() = default;
    // Status 200 with these header fields, before the first Write.
    virtual void Begin(std::vector<std::pair<std::string, std::string>> headers,
                       std::string contentType) = 0;
    // Waits while the buffer is full, then queues the text as one chunk.
    virtual void Write(std::string text) = 0;
};

// Lets a POST give its worker back while it waits for what others compute,
// and run again from its start once that is ready. Made by the HTTP layer,
// one per request; a run reads it on its worker only.
class WbemResumable {
public:
    // Thrown by the route, once it has handed Resumer() on: the worker is
    // given back and the request is not answered yet. No std::exception, so
    // no handler of errors takes it.
    struct Parked {};

    virtual ~WbemResumable() = default;
    // False once any of the reply was written: the request must then wait
    // where it is.
    virtual bool CanPark() const = 0;
    // What runs the request again on a worker; call it once, from any thread.
    virtual std::function<void()> Resumer() = 0;
    // What runs a job on a worker, or on its caller's thread when none can
    // take it; callable from any thread while the server runs.
    virtual std::function<void(std::function<void()>)> Starter() = 0;

    // What the request's earlier runs waited for, in the order they asked; a
    // later run takes them again in that order (next counts, from 0 each run).
    std::vector<std::shared_ptr<void>> taken;
    std::size_t next = 0;
};

// A request on one of the server's extra routes, after authentication. The
// handler answers any method; for HEAD the server sends its header fields
// and Content-Length, not its body.
struct WbemGetRequest {
    std::string method;  // as sent: "GET", "HEAD", ...
    std::string target;  // path and query as sent, e.g. "/metrics?group=process"
    std::string user;    // the authenticated user; empty without --auth-file
    // The request's header fields in order, Authorization left out.
    std::vector<std::pair<std::string, std::string>> headers;
};

struct WbemGetResponse {
    int status = 200;
    std::string contentType = "text/plain; charset=utf-8";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // e.g. Vary
    std::size_t instances = 0;                                 // for the access log
};

// Runs on a worker thread, possibly on several at once; what it throws is
// answered 500.
using WbemGetHandler = std::function<WbemGetResponse(const WbemGetRequest&)>;

// What the HTTP layer hands over of one POST /cimom.
struct WbemPost {
    std::optional<std::string> cimOperation;  // CIMOperation header
    std::optional<std::string> cimMethod;     // CIMMethod header
    std::optional<std::string> cimObject;     // CIMObject header, still %-encoded
    std::string body;
    // Whose pull contexts it may use: the authenticated user, or the
    // client's address without authentication.
    std::string owner;
    // Null: the whole reply comes back in WbemReply::body. Else a reply
    // that grows past kReplyChunkBytes is written to it while it is made.
    WbemReplyStream* stream = nullptr;
    std::uint64_t maxReplyBytes = 0;  // 0: no cap
    // Null: the request cannot give its worker back.
    WbemResumable* resumable = nullptr;
};

// The failure of a reply whose first part was already sent.
struct WbemLateFailure {
    unsigned cimStatus;
    std::string description;
};

struct WbemReply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // For the access log: what was asked, and the CIM status (none for an
    // HTTP error) and instance count of the answer.
    std::string operation;
    std::string nameSpace;
    std::string className;
    std::optional<unsigned> cimStatus;
    std::size_t instances = 0;
    // The reply went to WbemPost::stream, and body holds the rest of it;
    // with lateFailure it did not end well and body is empty.
    bool streamed = false;
    std::optional<WbemLateFailure> lateFailure;
};

}  // namespace hvk::server
