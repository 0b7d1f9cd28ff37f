/*
 * Collects one request from Beast's parser callbacks and decides which HTTP errors the request
 * earns. The callbacks fill head_ with the request line and fields in order of arrival, and body_
 * with plain or chunked data, both through Append. The limits are enforced while data comes in, by
 * setting an error code that stops the parse; ParseErrorAnswer later turns that code into a
 * status. RefusedAnswer and CheckCimPostHead work on the finished head alone, so they can run
 * before the body is read.
 */
#include "server/http/WbemRequestParser.h"

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <cctype>

#include "server/http/AsciiText.h"
#include "server/http/WbemLimits.h"

namespace hvk::server::internal {

namespace http = boost::beast::http;
using boost::beast::error_code;
using boost::beast::string_view;

namespace {

// Leaves the header list empty; a caller that needs one adds it afterwards, as RefusedAnswer does
// with Allow.
WbemHttpError Error(int status, std::string reason, std::string cimError = {}) {
    return WbemHttpError{status, std::move(reason), std::move(cimError), {}};
}

// "application/xml" or "text/xml", with a charset of utf-8 (quoted or not)
// or none; other parameters are ignored.
bool IsXmlContentType(std::string_view value) {
    // For text/xml; charset="utf-8" the first semicolon is at 8, so the type is text/xml. The loop
    // then cuts off the part up to the semicolon, splits the rest at '=', and strips the quotes
    // before comparing. When no semicolon is left, substr(0, npos) takes the whole remainder and
    // the loop ends after it.
    std::size_t semicolon = value.find(';');
    const std::string_view type = Trim(value.substr(0, semicolon));
    if (!EqualsNoCase(type, "application/xml") && !EqualsNoCase(type, "text/xml")) return false;
    while (semicolon != std::string_view::npos) {
        value.remove_prefix(semicolon + 1);
        semicolon = value.find(';');
        const std::string_view parameter = Trim(value.substr(0, semicolon));
        const std::size_t equals = parameter.find('=');
        if (equals == std::string_view::npos) continue;
        if (!EqualsNoCase(Trim(parameter.substr(0, equals)), "charset")) continue;
        std::string_view charset = Trim(parameter.substr(equals + 1));
        if (charset.size() >= 2 && charset.front() == '"' && charset.back() == '"') {
            charset = charset.substr(1, charset.size() - 2);
        }
        // A charset other than utf-8 refuses the type at once, even if another charset parameter
        // says utf-8.
        if (!EqualsNoCase(charset, "utf-8")) return false;
    }
    return true;
}

// "1", "1.0", "1.4": the major version this server speaks.
bool IsProtocolVersionOne(std::string_view value) {
    value = Trim(value);
    if (value.empty() || value[0] != '1') return false;
    if (value.size() == 1) return true;
    // The character after the 1 must be a dot with something behind it: "1.4" passes, while "10"
    // and "1." do not.
    if (value[1] != '.' || value.size() == 2) return false;
    for (std::size_t i = 2; i < value.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(value[i])) && value[i] != '.') return false;
    }
    return true;
}

}  // namespace

// Returns a copy of the first match; later fields of the same name are not looked at.
std::optional<std::string> WbemRequestHead::Field(std::string_view name) const {
    for (const auto& [key, value] : fields) {
        if (EqualsNoCase(key, name)) return value;
    }
    return std::nullopt;
}

// Without a '?' find gives npos, and substr then returns the whole target.
std::string WbemRequestHead::Path() const { return target.substr(0, target.find('?')); }

WbemRequestParser::WbemRequestParser() {
    header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    body_limit(kMaxBodyBytes);
}

void WbemRequestParser::on_request_impl(http::verb method, string_view methodText,
                                        string_view target, int version, error_code&) {
    head_.method = method;
    head_.methodText.assign(methodText.data(), methodText.size());
    head_.target.assign(target.data(), target.size());
    head_.version = version;
}

void WbemRequestParser::on_response_impl(int, string_view, int, error_code& ec) {
    ec = http::error::bad_method;  // never called for a request parser
}

void WbemRequestParser::on_field_impl(http::field, string_view name, string_view value,
                                      error_code& ec) {
    // The count covers what is already stored, so field 100 is taken and field 101 stops the
    // parse.
    if (head_.fields.size() >= kMaxHeaderFields) {
        ec = http::error::header_limit;
        return;
    }
    head_.fields.emplace_back(std::string(name.data(), name.size()),
                              std::string(value.data(), value.size()));
}

void WbemRequestParser::on_header_impl(error_code&) {}

// A chunked body has no length here, so nothing is reserved and body_ grows as Append runs.
void WbemRequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length,
                                          error_code&) {
    // Beast has already refused a length past the limit.
    if (length) body_.reserve(static_cast<std::size_t>(*length));
}

// Checked before appending, so body_ stays within the limit even when no length was announced:
// with 1048000 bytes held, a piece of 600 would make 1048600, more than 1048576, and is refused
// whole. The return value tells Beast how many bytes were consumed.
std::size_t WbemRequestParser::Append(string_view body, error_code& ec) {
    if (body_.size() + body.size() > kMaxBodyBytes) {
        ec = http::error::body_limit;
        return 0;
    }
    body_.append(body.data(), body.size());
    return body.size();
}

std::size_t WbemRequestParser::on_body_impl(string_view body, error_code& ec) {
    return Append(body, ec);
}

void WbemRequestParser::on_chunk_header_impl(std::uint64_t, string_view, error_code&) {}

std::size_t WbemRequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) {
    return Append(body, ec);
}

void WbemRequestParser::on_finish_impl(error_code&) {}

// The end-of-file codes are listed one by one because they do not belong to the system category,
// which the last test covers as a whole. What remains is the client's mistake: the known limits
// and header faults get their own text, and the rest a 400 with Beast's message.
std::optional<WbemHttpError> ParseErrorAnswer(const error_code& error) {
    if (error == http::error::end_of_stream || error == http::error::partial_message ||
        error == boost::asio::error::eof || error == boost::asio::error::connection_reset ||
        error == boost::asio::error::operation_aborted ||
        error == boost::asio::error::broken_pipe || error == boost::beast::error::timeout ||
        error.category() == boost::asio::error::get_system_category()) {
        // Beast closes the socket on a timeout: nothing can be answered.
        return std::nullopt;
    }
    if (error == http::error::body_limit) {
        return Error(413, "the body is larger than " + std::to_string(kMaxBodyBytes) + " bytes");
    }
    if (error == http::error::header_limit || error == http::error::buffer_overflow) {
        return Error(431, "the header is larger than " + std::to_string(kMaxHeaderBytes) +
                              " bytes or has more than " + std::to_string(kMaxHeaderFields) +
                              " fields");
    }
    if (error == http::error::bad_content_length) {
        return Error(400, "malformed or conflicting Content-Length");
    }
    if (error == http::error::bad_transfer_encoding) {
        return Error(400, "malformed or conflicting Transfer-Encoding");
    }
    return Error(400, "malformed request: " + error.message());
}

// The order decides the status: an unknown method gets 501 on any path, then a known method on a
// path other than /cimom gets 404, and only what is left, such as GET /cimom, gets 405 with the
// Allow header that goes with it.
WbemHttpError RefusedAnswer(const WbemRequestHead& head) {
    if (head.methodText == "M-POST") {
        return Error(501, "M-POST is not supported; send POST");
    }
    if (head.method == http::verb::unknown) {
        return Error(501, "method " + head.methodText + " is not implemented");
    }
    if (head.Path() != "/cimom") return Error(404, "no such resource");
    WbemHttpError error = Error(405, "CIM operations are POSTed to /cimom");
    error.headers.emplace_back("Allow", "POST, OPTIONS");
    return error;
}

// The first failed check gives the answer. A missing Transfer-Encoding or CIMProtocolVersion
// passes, but a missing Content-Type is refused. Only chunked alone is taken as coding, so "gzip,
// chunked" gets 501.
std::optional<WbemHttpError> CheckCimPostHead(const WbemRequestHead& head) {
    const std::optional<std::string> coding = head.Field("Transfer-Encoding");
    if (coding && !EqualsNoCase(Trim(*coding), "chunked")) {
        return Error(501, "transfer coding " + *coding + " is not implemented");
    }
    const std::optional<std::string> type = head.Field("Content-Type");
    if (!type || !IsXmlContentType(*type)) {
        return Error(415, "the body must be application/xml or text/xml in UTF-8");
    }
    const std::optional<std::string> version = head.Field("CIMProtocolVersion");
    if (version && !IsProtocolVersionOne(*version)) {
        return Error(501, "CIMProtocolVersion " + *version + " is not supported",
                     "unsupported-protocol-version");
    }
    return std::nullopt;
}

WbemHeaderList OptionsHeaders() {
    return {{"Allow", "POST, OPTIONS"},
            {"CIMProtocolVersion", "1.0"},
            {"CIMSupportedFunctionalGroups",
             "basic-read, association-traversal, query-execution, qualifier-declaration"},
            {"CIMValidation", "loosely-validating"}};
}

}  // namespace hvk::server::internal
