#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace hvk::server {

// The hard limits of the HTTP layer; docs/hvk-inventory.1 lists them.

// Request line and header fields together, and their number (trailer
// fields of a chunked body count too).
inline constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
inline constexpr std::size_t kMaxHeaderFields = 100;
// A request body, whatever its transfer encoding; counted while it is read.
inline constexpr std::size_t kMaxBodyBytes = 1024 * 1024;
// From the first byte of a request (or of the TLS handshake) to its last.
inline constexpr std::chrono::seconds kRequestDeadline{10};
// A kept-alive connection without a request, or a new one before its first byte.
inline constexpr std::chrono::seconds kIdleTimeout{30};
// A client that takes no byte of its response for this long is closed, and
// the request writing it is abandoned.
inline constexpr std::chrono::seconds kWriteDeadline{10};
// What one connection holds of a reply that its client has not taken yet;
// the worker writing it waits while it is full. Replies that carry
// instances go out in chunks of about kReplyChunkBytes.
inline constexpr std::size_t kOutputBufferBytes = 1024 * 1024;
inline constexpr std::size_t kReplyChunkBytes = 64 * 1024;
// One reply's size, unless --max-reply-bytes says otherwise.
inline constexpr std::uint64_t kDefaultMaxReplyBytes = std::uint64_t{512} * 1024 * 1024;
inline constexpr int kDefaultMaxConnections = 1000;
// Descriptors kept for what is not a connection (plug-ins, /proc, logs).
inline constexpr int kReservedDescriptors = 64;
// Workers: one per core, never more than this; requests wait in a queue of
// at most kMaxQueuedRequests, past which they are answered 503.
inline constexpr std::size_t kMaxWorkers = 16;
inline constexpr std::size_t kMaxQueuedRequests = 256;
inline constexpr int kRetryAfterSeconds = 1;
// After SIGINT or SIGTERM, how long running requests may still take.
inline constexpr std::chrono::seconds kShutdownGrace{2};

}  // namespace hvk::server
