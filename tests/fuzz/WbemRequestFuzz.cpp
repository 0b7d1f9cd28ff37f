// The server's network-facing parse: arbitrary bytes as one request, its
// head and body read with the HTTP layer's limits, the head checks, then the
// body as a CIM-XML request, up to where an operation would run. Whatever
// the bytes, nothing grows past a limit and every refusal is an HTTP error.
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "server/cim/CimRequest.h"
#include "server/http/WbemLimits.h"
#include "server/http/WbemRequestParser.h"

using namespace hvk::server;
using namespace hvk::server::internal;

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

void CheckRefusal(const WbemHttpError& error) {
    Check(error.status >= 400 && error.status <= 599);
    Check(!error.reason.empty() && error.reason.find('\n') == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    WbemRequestParser parser;
    boost::beast::error_code ec;
    // Fed in two pieces, as two reads would bring it: the first byte alone.
    std::size_t at = 0;
    for (std::size_t limit : {std::min<std::size_t>(size, 1), size}) {
        while (!ec && !parser.is_done() && at < limit) {
            const std::size_t used = parser.put(boost::asio::buffer(data + at, limit - at), ec);
            at += used;
            if (ec == boost::beast::http::error::need_more) {
                ec = {};
                break;
            }
            if (used == 0) break;
        }
    }
    if (!ec && !parser.is_done()) parser.put_eof(ec);
    Check(parser.BodySize() <= kMaxBodyBytes);
    Check(parser.Head().fields.size() <= kMaxHeaderFields);
    if (ec) {
        if (const auto answer = ParseErrorAnswer(ec)) CheckRefusal(*answer);
        return 0;
    }
    const WbemRequestHead& head = parser.Head();
    const WbemRoute route =
        RouteRequest(head, [](const std::string& path) { return path == "/metrics"; });
    if (route == WbemRoute::kRefused) {
        CheckRefusal(RefusedAnswer(head));
        return 0;
    }
    if (route != WbemRoute::kCimPost) return 0;
    if (const auto refused = CheckCimPostHead(head)) {
        CheckRefusal(*refused);
        return 0;
    }
    const std::string body = parser.TakeBody();
    try {
        const CimRequest request = ParseCimRequest(body);
        Check(!request.messageId.empty() && !request.method.empty());
    } catch (const CimProtocolError& error) {
        Check(error.HttpStatus() == 400 || error.HttpStatus() == 501);
        Check(!error.CimError().empty());
    }
    return 0;
}
