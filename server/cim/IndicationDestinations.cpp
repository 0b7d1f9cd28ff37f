/*
 * Decides which addresses indications may be sent to and turns a destination URL into a fixed
 * numeric target. Parse builds a rule from textual ranges; Check splits an http URL, resolves its
 * host and hands the first resolved address to Allows, which accepts loopback or a match in one of
 * the ranges. Matching works on network-order address bytes within one family. Bad input is
 * refused with std::invalid_argument whose text quotes the range or URL concerned.
 */
#include "server/cim/IndicationDestinations.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cctype>
#include <cstring>
#include <memory>

namespace hvk::server::internal {

namespace {

bool InRange(const unsigned char* bytes, const unsigned char* base, unsigned prefix) {
    const unsigned whole = prefix / 8, rest = prefix % 8;
    if (std::memcmp(bytes, base, whole) != 0) return false;
    // Needed for more than speed: with a prefix of 128, whole is 16 and bytes[whole] would lie
    // past the end of the array.
    if (rest == 0) return true;
    const unsigned char mask = static_cast<unsigned char>(0xFF << (8 - rest));
    return (bytes[whole] & mask) == (base[whole] & mask);
}

// The address as its family's bytes; an IPv4-mapped IPv6 address as IPv4.
int BytesOf(const sockaddr* address, unsigned char* bytes) {
    if (address->sa_family == AF_INET) {
        std::memcpy(bytes, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, 4);
        return AF_INET;
    }
    if (address->sa_family != AF_INET6) return AF_UNSPEC;
    const in6_addr& six = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&six)) {
        std::memcpy(bytes, six.s6_addr + 12, 4);
        return AF_INET;
    }
    std::memcpy(bytes, six.s6_addr, 16);
    return AF_INET6;
}

// NI_NUMERICHOST keeps this from doing a reverse name lookup. A failure gives an empty string,
// which Check tests for.
std::string Numeric(const sockaddr* address, socklen_t length) {
    char text[NI_MAXHOST];
    if (getnameinfo(address, length, text, sizeof(text), nullptr, 0, NI_NUMERICHOST) != 0)
        return {};
    return text;
}

}  // namespace

DestinationRule DestinationRule::Parse(const std::vector<std::string>& ranges) {
    DestinationRule rule;
    for (const std::string& text : ranges) {
        Range range;
        range.text = text;
        const std::size_t slash = text.find('/');
        // Without a slash, find returns npos and substr takes the whole text. inet_pton reads only
        // numeric addresses, so a host name is refused here.
        const std::string address = text.substr(0, slash);
        if (inet_pton(AF_INET, address.c_str(), range.bytes) == 1) {
            range.family = AF_INET;
        } else if (inet_pton(AF_INET6, address.c_str(), range.bytes) == 1) {
            range.family = AF_INET6;
        } else {
            throw std::invalid_argument("--indication-destinations " + text +
                                        ": expected ADDRESS/PREFIX, as in 10.0.0.0/8");
        }
        const unsigned longest = range.family == AF_INET ? 32 : 128;
        // An entry without a prefix keeps the full length and so matches one address only.
        range.prefix = longest;
        if (slash != std::string::npos) {
            const std::string prefix = text.substr(slash + 1);
            // The length and digit tests come before stoi, so it sees one to three digits and
            // cannot throw. A prefix of 0 is accepted and matches every address of that family.
            if (prefix.empty() || prefix.size() > 3 ||
                prefix.find_first_not_of("0123456789") != std::string::npos ||
                static_cast<unsigned>(std::stoi(prefix)) > longest) {
                throw std::invalid_argument("--indication-destinations " + text +
                                            ": the prefix length must be 0-" +
                                            std::to_string(longest));
            }
            range.prefix = static_cast<unsigned>(std::stoi(prefix));
        }
        rule.ranges_.push_back(range);
    }
    return rule;
}

std::string DestinationRule::Text() const {
    std::string text = "loopback";
    for (const Range& range : ranges_) text += ", " + range.text;
    return text;
}

bool DestinationRule::Allows(const sockaddr* address) const {
    unsigned char bytes[16];
    const int family = BytesOf(address, bytes);
    static const unsigned char kLoopback4[4] = {127, 0, 0, 0};
    static const unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (family == AF_INET && InRange(bytes, kLoopback4, 8)) return true;
    if (family == AF_INET6 && InRange(bytes, kLoopback6, 128)) return true;
    for (const Range& range : ranges_) {
        if (range.family == family && InRange(bytes, range.bytes, range.prefix)) return true;
    }
    return false;
}

IndicationTarget DestinationRule::Check(const std::string& url) const {
    const std::string scheme = "http://";
    // The scheme is compared without regard to case; a URL shorter than the scheme gives a shorter
    // string and is refused.
    std::string lower = url.substr(0, scheme.size());
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower != scheme) {
        throw std::invalid_argument("Destination " + url +
                                    ": only http://HOST[:PORT][/PATH] destinations are served");
    }
    IndicationTarget target;
    target.url = url;
    const std::size_t start = scheme.size();
    std::size_t end = url.find('/', start);
    if (end == std::string::npos) end = url.size();
    std::string authority = url.substr(start, end - start);
    target.path = end < url.size() ? url.substr(end) : "/";
    std::string port = "80";
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string::npos) {
            throw std::invalid_argument("Destination " + url + ": unclosed [ in the host");
        }
        target.host = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':')
                throw std::invalid_argument("Destination " + url + ": bad port");
            port = authority.substr(close + 2);
        }
    } else {
        // The last colon starts the port, so an IPv6 literal has to be bracketed. With no colon,
        // the whole authority is the host and the port stays 80.
        const std::size_t colon = authority.rfind(':');
        target.host = authority.substr(0, colon);
        if (colon != std::string::npos) port = authority.substr(colon + 1);
    }
    if (target.host.empty() || target.host.find('@') != std::string::npos) {
        throw std::invalid_argument("Destination " + url + ": no host");
    }
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) < 1 ||
        std::stoi(port) > 65535) {
        throw std::invalid_argument("Destination " + url + ": the port must be 1-65535");
    }
    target.port = std::stoi(port);

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(target.host.c_str(), nullptr, &hints, &found) != 0 || !found) {
        throw std::invalid_argument("Destination " + url + ": cannot resolve " + target.host);
    }
    // Takes ownership before the checks below, so the list is freed when they throw as well.
    const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> held(found, &freeaddrinfo);
    // The first address is the one used from now on, and the one checked.
    if (!Allows(found->ai_addr)) {
        throw std::invalid_argument("Destination " + url + ": " +
                                    Numeric(found->ai_addr, found->ai_addrlen) +
                                    " is outside the allowed destinations (" + Text() +
                                    "; --indication-destinations adds ranges)");
    }
    // Written from the same entry that Allows judged, so the stored address is the one that
    // passed.
    target.address = Numeric(found->ai_addr, found->ai_addrlen);
    if (target.address.empty()) {
        throw std::invalid_argument("Destination " + url + ": cannot resolve " + target.host);
    }
    return target;
}

}  // namespace hvk::server::internal
