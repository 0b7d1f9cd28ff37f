#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace hvk::server {

// crypt(3) of a password under a setting (a stored hash): the hash, or an
// empty or '*'-led text on failure. Tests put their own in its place.
using WbemCryptFunction =
    std::function<std::string(const std::string& password, const std::string& setting)>;
std::string WbemCrypt(const std::string& password, const std::string& setting);

// A relative estimate of what checking a password against the hash costs,
// from its method and parameters (rounds, cost, N); 0 for a hash that
// cannot match (locked with '!' or '*', empty).
double WbemHashCost(std::string_view hash);

// What checking one Authorization header gave.
struct WbemAuthOutcome {
    std::optional<std::string> user;  // accepted: the user
    // Refused without hashing: too many failures from the client lately.
    bool throttled = false;
};

// The users of --auth-file: lines "user:hash", the hash in crypt(3) form
// of SHA-crypt, yescrypt, bcrypt or MD5-crypt, or locked by a leading '!'
// or '*'; empty lines and lines starting with '#' are skipped.
//
// Checks spare the hash where they can. A successful check is remembered
// for kRememberFor, by an HMAC-SHA256 of the credentials under a key made
// with the file, for at most kRemembered credentials (the oldest go first);
// the memory belongs to this object, so a file loaded anew starts with none.
// A client address that failed kFailures times within kFailureWindow (from
// its first failure) is refused unhashed for the rest of that window, unless
// its credentials are remembered: one failing client cannot lock out the
// others behind the same address.
class WbemAuthFile {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::chrono::seconds kRememberFor{60};
    static constexpr std::size_t kRemembered = 1024;
    static constexpr std::size_t kFailures = 5;
    static constexpr std::chrono::seconds kFailureWindow{10};
    // Addresses whose failures are counted at once; past it, windows that
    // have ended go first, then the oldest.
    static constexpr std::size_t kTrackedClients = 4096;

    ~WbemAuthFile();
    WbemAuthFile(WbemAuthFile&&) noexcept;
    WbemAuthFile& operator=(WbemAuthFile&&) noexcept;

    // Read through TOSSpecific::CaptureFile (a regular file of at most
    // 16 MiB). Throws std::runtime_error naming the file and the reason or
    // the line (never a hash).
    static WbemAuthFile Load(const std::string& path);
    static WbemAuthFile Parse(std::string_view text, const std::string& origin,
                              WbemCryptFunction crypt = WbemCrypt);

    // Whether the value of an Authorization header carries Basic
    // credentials of a listed user with the right password, asked by the
    // client at that address (empty: not limited). Safe for concurrent calls.
    WbemAuthOutcome Authenticate(std::string_view authorization, const std::string& client) const;
    std::optional<std::string> Authenticate(std::string_view authorization) const {
        return Authenticate(authorization, {}).user;
    }
    bool Accepts(std::string_view authorization) const {
        return Authenticate(authorization).has_value();
    }

    std::size_t UserCount() const noexcept { return users_.size(); }

    // Tests put their own clock in place of the steady clock.
    void UseClock(Clock now);

private:
    struct Memory;

    WbemAuthFile();
    // The check itself: one crypt(3).
    bool Matches(const std::string& user, const std::string& password) const;

    std::map<std::string, std::string> users_;
    // What an unknown user, or one whose hash cannot match, is checked
    // against: the dearest hash of the file, so the time to answer tells no
    // user names apart.
    std::string decoy_;
    WbemCryptFunction crypt_;
    std::unique_ptr<Memory> memory_;
};

}  // namespace hvk::server
