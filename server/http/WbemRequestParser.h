#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hvk::server::internal {

using WbemHeaderList = std::vector<std::pair<std::string, std::string>>;

// The head of one request as it came.
struct WbemRequestHead {
    boost::beast::http::verb method = boost::beast::http::verb::unknown;
    std::string methodText;
    std::string target;
    int version = 11;
    WbemHeaderList fields;  // in order; trailer fields of a chunked body appended

    // The first field of that name (any case).
    std::optional<std::string> Field(std::string_view name) const;
    // The target up to '?'.
    std::string Path() const;
};

// Parses one request with the limits of WbemLimits.h: the head, then (once
// the caller decides to read it) the body, which never grows past
// kMaxBodyBytes. Errors are Beast's (body_limit, header_limit, ...).
class WbemRequestParser : public boost::beast::http::basic_parser<true> {
public:
    WbemRequestParser();

    const WbemRequestHead& Head() const noexcept { return head_; }
    std::string TakeBody() { return std::move(body_); }
    std::size_t BodySize() const noexcept { return body_.size(); }

private:
    void on_request_impl(boost::beast::http::verb method, boost::beast::string_view methodText,
                         boost::beast::string_view target, int version,
                         boost::beast::error_code& ec) override;
    void on_response_impl(int, boost::beast::string_view, int,
                          boost::beast::error_code& ec) override;
    void on_field_impl(boost::beast::http::field, boost::beast::string_view name,
                       boost::beast::string_view value, boost::beast::error_code& ec) override;
    void on_header_impl(boost::beast::error_code& ec) override;
    void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                           boost::beast::error_code& ec) override;
    std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) override;
    void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view extensions,
                              boost::beast::error_code& ec) override;
    std::size_t on_chunk_body_impl(std::uint64_t remain, boost::beast::string_view body,
                                   boost::beast::error_code& ec) override;
    void on_finish_impl(boost::beast::error_code& ec) override;

    std::size_t Append(boost::beast::string_view body, boost::beast::error_code& ec);

    WbemRequestHead head_;
    std::string body_;
};

// An answer decided by the HTTP layer alone (no CIM operation ran).
struct WbemHttpError {
    int status;
    std::string reason;      // the body, one line
    std::string cimError;    // CIMError header, empty for none
    WbemHeaderList headers;  // e.g. Allow
};

// What a parse error is answered with (413, 431 or 400); nullopt when the
// client went away, the deadline passed or the connection broke, and
// nothing is to be answered.
std::optional<WbemHttpError> ParseErrorAnswer(const boost::beast::error_code& error);

// Where a request goes once its head is read.
enum class WbemRoute {
    kCimPost,   // POST /cimom
    kOptions,   // OPTIONS
    kGetRoute,  // GET on a path given to the server
    kRefused,   // answered with RefusedAnswer
};

// isGetRoute tells whether a path is one of the server's extra GET routes.
template <typename IsGetRoute>
WbemRoute RouteRequest(const WbemRequestHead& head, IsGetRoute isGetRoute);

// 404, 405 or 501 for a request that RouteRequest refused.
WbemHttpError RefusedAnswer(const WbemRequestHead& head);

// The head checks of a CIM operation POST: transfer coding (501),
// Content-Type (415), CIMProtocolVersion (501 unsupported-protocol-version).
std::optional<WbemHttpError> CheckCimPostHead(const WbemRequestHead& head);

// The headers of the OPTIONS answer (DSP0200: what the server supports).
WbemHeaderList OptionsHeaders();

template <typename IsGetRoute>
WbemRoute RouteRequest(const WbemRequestHead& head, IsGetRoute isGetRoute) {
    using boost::beast::http::verb;
    const std::string path = head.Path();
    if (head.method == verb::post && path == "/cimom") return WbemRoute::kCimPost;
    if (head.method == verb::options) return WbemRoute::kOptions;
    if (isGetRoute(path)) return WbemRoute::kGetRoute;
    return WbemRoute::kRefused;
}

}  // namespace hvk::server::internal
