#pragma once

// The first bytes of a connection on a TLS listener, read before the
// handshake: a client that speaks plain HTTP there gets a plain answer
// instead of a handshake failure. Apart from HttpConnection.h, so its
// TLS unit, the slowest to build, gains no template of these.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <cstddef>
#include <functional>

namespace hvk::server::internal {

using FirstBytesDone = std::function<void(const boost::system::error_code&)>;
using PlainAnswerDone = std::function<void(std::size_t written)>;

// Reads what the client has sent so far (one read, at least a byte) into
// buffer, under the stream's deadline; the handshake takes it from there.
void ReadFirstBytes(boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer,
                    FirstBytesDone done);

// Whether the bytes read start a TLS handshake record.
bool StartsTlsHandshake(const boost::beast::flat_buffer& buffer);

// Answers plain HTTP on the TLS port with a 400 saying "this port speaks
// HTTPS", ends the sending side and reads what the client still sends until
// it closes (or the stream's deadline passes, or past a bound): closing
// with unread bytes would reset the connection and lose the answer. done
// gets the bytes written; the connection closes after it.
void AnswerPlainHttp(boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer,
                     PlainAnswerDone done);

}  // namespace hvk::server::internal
