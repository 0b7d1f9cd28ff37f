#include "server/http/TlsFirstByte.h"

#include <algorithm>
#include <boost/asio/write.hpp>
#include <utility>

namespace hvk::server::internal {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

// A TLS record starts with its content type; a ClientHello comes in a
// handshake record. Every HTTP method starts with a letter.
constexpr unsigned char kHandshakeRecord = 0x16;
// Most ClientHellos, post-quantum key shares included, fit: the handshake
// then reads no more than it would have read itself.
constexpr std::size_t kFirstReadBytes = 4096;
// What is read and dropped after the answer before the connection closes.
constexpr std::size_t kDrainBytes = 64 * 1024;

constexpr char kBody[] = "this port speaks HTTPS; use an https:// URL\n";
const std::string& Answer() {
    static const std::string answer =
        "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Content-Length: " +
        std::to_string(sizeof kBody - 1) + "\r\nConnection: close\r\n\r\n" + kBody;
    return answer;
}

void Drain(beast::tcp_stream& stream, beast::flat_buffer& buffer, std::size_t left,
           std::size_t written, PlainAnswerDone done) {
    buffer.clear();
    stream.async_read_some(buffer.prepare(std::min(left, kFirstReadBytes)),
                           [&stream, &buffer, left, written, done = std::move(done)](
                               const boost::system::error_code& ec, std::size_t n) mutable {
                               if (ec || n >= left) return done(written);
                               Drain(stream, buffer, left - n, written, std::move(done));
                           });
}

}  // namespace

void ReadFirstBytes(beast::tcp_stream& stream, beast::flat_buffer& buffer, FirstBytesDone done) {
    stream.async_read_some(
        buffer.prepare(kFirstReadBytes),
        [&buffer, done = std::move(done)](const boost::system::error_code& ec, std::size_t n) {
            buffer.commit(n);
            done(ec);
        });
}

bool StartsTlsHandshake(const beast::flat_buffer& buffer) {
    return buffer.size() > 0 &&
           *static_cast<const unsigned char*>(buffer.data().data()) == kHandshakeRecord;
}

void AnswerPlainHttp(beast::tcp_stream& stream, beast::flat_buffer& buffer, PlainAnswerDone done) {
    asio::async_write(stream, asio::buffer(Answer()),
                      [&stream, &buffer, done = std::move(done)](
                          const boost::system::error_code& ec, std::size_t written) mutable {
                          if (ec) return done(written);
                          boost::system::error_code ignored;
                          stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
                          Drain(stream, buffer, kDrainBytes, written, std::move(done));
                      });
}

}  // namespace hvk::server::internal
