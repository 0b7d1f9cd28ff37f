#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace hvk::server::internal {

// Where a listener destination's indications go, fixed when it is created:
// the host name is resolved once, so a name that later resolves elsewhere
// cannot redirect them.
struct IndicationTarget {
    std::string url;      // as the client gave it
    std::string host;     // for the Host header
    std::string address;  // numeric, the one the sender connects to
    int port = 0;
    std::string path;  // "/" when the URL has none
};

// The addresses destinations may have: loopback always, and the ranges of
// --indication-destinations.
class DestinationRule {
public:
    // "10.0.0.0/8", "fd00::/8", "192.0.2.7" (a single address); throws
    // std::invalid_argument naming the bad entry.
    static DestinationRule Parse(const std::vector<std::string>& ranges);

    // "loopback" or "loopback, 10.0.0.0/8, ...".
    std::string Text() const;
    bool Allows(const sockaddr* address) const;
    // Parses an http URL and resolves its host; throws std::invalid_argument
    // naming the rule that refuses it.
    IndicationTarget Check(const std::string& url) const;

private:
    struct Range {
        int family = AF_INET;
        unsigned char bytes[16] = {};
        unsigned prefix = 0;
        std::string text;
    };
    std::vector<Range> ranges_;
};

}  // namespace hvk::server::internal
