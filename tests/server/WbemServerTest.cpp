/*
 * Checks the parts around the inventory server without sending it an HTTP request: the serve
 * address, XML escaping, CIM status codes, Basic login against a users file, and settings that
 * stop the server from starting. The tables of cases carry a name or the input itself, which is
 * printed when a check fails. Some login tests pass their own hash function to WbemAuthFile::Parse
 * to see which hashes are computed, and CountedAuth adds a clock that moves by hand. The start-up
 * tests call RunWbemServer with a string stream and expect status 2 and a message there, so the
 * call has to return by itself.
 */
#include "server/WbemServer.h"

#include <arpa/inet.h>
#include <crypt.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "server/cim/CimXml.h"
#include "server/http/WbemAuth.h"
#include "tests/server/HttpTestClient.h"
#include "tests/server/FakeInventory.h"
#include "tests/server/StrictXml.h"

using namespace hvk::server;
using namespace hvk::server::internal;

namespace {

TEST(ParseServeAddressTest, AcceptsPortHostAndBracketedIpv6) {
    struct Case {
        const char* value;
        const char* host;
        int port;
    } cases[] = {
        {"5988", "127.0.0.1", 5988},
        {"0", "127.0.0.1", 0},
        {"127.0.0.1:1", "127.0.0.1", 1},
        {"localhost:65535", "localhost", 65535},
        {"[::1]:5989", "::1", 5989},
        {"0.0.0.0:5988", "0.0.0.0", 5988},
        {"example-host.lan:80", "example-host.lan", 80},
    };
    for (const auto& c : cases) {
        const WbemServerOptions options = ParseServeAddress(c.value);
        EXPECT_EQ(options.host, c.host) << c.value;
        EXPECT_EQ(options.port, c.port) << c.value;
        // An address carries no TLS or login settings, so parsing has to leave these empty.
        EXPECT_TRUE(options.tlsCert.empty() && options.tlsKey.empty() && options.authFile.empty());
    }
}

TEST(ParseServeAddressTest, RejectsMalformedValues) {
    // Besides ports out of range, this covers signs, a trailing space, and a missing host or port.
    // "::1:5988" is refused because without brackets the last colon could belong to the address,
    // and brackets around anything but an IPv6 address are refused too.
    for (const char* value : {"", "65536", "99999", "123456", "-1", "+80", "http", "5988 ", ":5988",
                              "127.0.0.1:", "127.0.0.1", "::1:5988", "[::1]", "[::1]5988",
                              "[127.0.0.1]:5988", "[zz]:1", "host name:80", "a/b:80"}) {
        EXPECT_THROW(ParseServeAddress(value), std::invalid_argument) << "'" << value << "'";
    }
}

TEST(XmlEscapeTest, TextAndAttributesEscapeWhatTheirContextNeeds) {
    struct Case {
        const char* name;
        // A std::string and not a C string, because the row of control characters starts with a
        // zero byte and is built with an explicit length of 6.
        std::string raw;
        const char* text;
        // Differs from the text form in the row of line ends. An XML parser turns a raw tab or
        // newline in an attribute into a space, so both become character references there. A
        // carriage return is written as a reference in both forms, since a parser would otherwise
        // fold it into the newline.
        const char* attribute;
    } cases[] = {
        {"markup", "<a href=\"x\">&</a>", "&lt;a href=&quot;x&quot;&gt;&amp;&lt;/a&gt;",
         "&lt;a href=&quot;x&quot;&gt;&amp;&lt;/a&gt;"},
        {"CDATA end", "]]>", "]]&gt;", "]]&gt;"},
        {"apostrophe kept", "it's", "it's", "it's"},
        {"line ends", "a\r\nb\tc", "a&#13;\nb\tc", "a&#13;&#10;b&#9;c"},
        {"C0 controls", std::string("\x00\x01\x08\x0b\x0c\x1f", 6),
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"non-characters", "\xEF\xBF\xBE\xEF\xBF\xBF\xEF\xBF\xBD",
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"invalid UTF-8", "\xC0\xAF\xED\xA0\x80x",
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx",
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx"},
        {"valid UTF-8 kept", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x7F",
         "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x7F", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x7F"},
    };
    // Invalid input is replaced and not dropped: the five bad bytes of the UTF-8 row give five
    // replacement characters, while a non-character of three bytes gives one. Both results are
    // then placed in one element, so the strict parser checks them in the context they were
    // escaped for.
    for (const auto& c : cases) {
        std::string text, attribute;
        AppendXmlEscaped(text, c.raw, false);
        AppendXmlEscaped(attribute, c.raw, true);
        EXPECT_EQ(text, c.text) << c.name;
        EXPECT_EQ(attribute, c.attribute) << c.name;
        EXPECT_EQ(StrictXmlError("<a b=\"" + attribute + "\">" + text + "</a>"), "") << c.name;
    }
}

// The numbers and names as CIM operations over HTTP fix them; a gap or an
// unknown value reads as a failure.
TEST(CimStatusTest, EveryCodeHasItsStandardNumberAndName) {
    const struct {
        ECimStatus status;
        // The number passes through unchanged even for a value with no enumerator. The rows cast
        // from 0, 18 and 29 keep their number, and the name falls back to CIM_ERR_FAILED.
        unsigned code;
        const char* name;
    } cases[] = {
        {ECimStatus::kFailed, 1, "CIM_ERR_FAILED"},
        {ECimStatus::kAccessDenied, 2, "CIM_ERR_ACCESS_DENIED"},
        {ECimStatus::kInvalidNamespace, 3, "CIM_ERR_INVALID_NAMESPACE"},
        {ECimStatus::kInvalidParameter, 4, "CIM_ERR_INVALID_PARAMETER"},
        {ECimStatus::kInvalidClass, 5, "CIM_ERR_INVALID_CLASS"},
        {ECimStatus::kNotFound, 6, "CIM_ERR_NOT_FOUND"},
        {ECimStatus::kNotSupported, 7, "CIM_ERR_NOT_SUPPORTED"},
        {ECimStatus::kClassHasChildren, 8, "CIM_ERR_CLASS_HAS_CHILDREN"},
        {ECimStatus::kClassHasInstances, 9, "CIM_ERR_CLASS_HAS_INSTANCES"},
        {ECimStatus::kInvalidSuperclass, 10, "CIM_ERR_INVALID_SUPERCLASS"},
        {ECimStatus::kAlreadyExists, 11, "CIM_ERR_ALREADY_EXISTS"},
        {ECimStatus::kNoSuchProperty, 12, "CIM_ERR_NO_SUCH_PROPERTY"},
        {ECimStatus::kTypeMismatch, 13, "CIM_ERR_TYPE_MISMATCH"},
        {ECimStatus::kQueryLanguageNotSupported, 14, "CIM_ERR_QUERY_LANGUAGE_NOT_SUPPORTED"},
        {ECimStatus::kInvalidQuery, 15, "CIM_ERR_INVALID_QUERY"},
        {ECimStatus::kMethodNotAvailable, 16, "CIM_ERR_METHOD_NOT_AVAILABLE"},
        {ECimStatus::kMethodNotFound, 17, "CIM_ERR_METHOD_NOT_FOUND"},
        {static_cast<ECimStatus>(18), 18, "CIM_ERR_FAILED"},
        {ECimStatus::kNamespaceNotEmpty, 20, "CIM_ERR_NAMESPACE_NOT_EMPTY"},
        {ECimStatus::kInvalidEnumerationContext, 21, "CIM_ERR_INVALID_ENUMERATION_CONTEXT"},
        {ECimStatus::kInvalidOperationTimeout, 22, "CIM_ERR_INVALID_OPERATION_TIMEOUT"},
        {ECimStatus::kPullHasBeenAbandoned, 23, "CIM_ERR_PULL_HAS_BEEN_ABANDONED"},
        {ECimStatus::kPullCannotBeAbandoned, 24, "CIM_ERR_PULL_CANNOT_BE_ABANDONED"},
        {ECimStatus::kFilteredEnumerationNotSupported, 25,
         "CIM_ERR_FILTERED_ENUMERATION_NOT_SUPPORTED"},
        {ECimStatus::kContinuationOnErrorNotSupported, 26,
         "CIM_ERR_CONTINUATION_ON_ERROR_NOT_SUPPORTED"},
        {ECimStatus::kServerLimitsExceeded, 27, "CIM_ERR_SERVER_LIMITS_EXCEEDED"},
        {ECimStatus::kServerIsShuttingDown, 28, "CIM_ERR_SERVER_IS_SHUTTING_DOWN"},
        {static_cast<ECimStatus>(0), 0, "CIM_ERR_FAILED"},
        {static_cast<ECimStatus>(29), 29, "CIM_ERR_FAILED"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CimStatusCode(c.status), c.code) << c.name;
        EXPECT_STREQ(CimStatusName(c.status), c.name) << c.code;
    }
}

TEST(XmlEscapeTest, ErrorDescriptionFromTheClientIsEscaped) {
    const std::string body =
        WriteCimError("1\"2", "Get<Instance>", true, ECimStatus::kInvalidNamespace,
                      "no namespace root/\x01\"&]]>");
    // The message id holds a quote and the method name holds angle brackets, so this check also
    // covers the escaping of those two, which the search below doesn't look at.
    EXPECT_EQ(StrictXmlError(body), "") << body;
    // The description is the status name, a colon and the caller's text. The control character
    // becomes a replacement character, and the quote, the ampersand and the end of "]]>" become
    // entities.
    EXPECT_NE(body.find("<ERROR CODE=\"3\" DESCRIPTION=\"CIM_ERR_INVALID_NAMESPACE: no namespace "
                        "root/\xEF\xBF\xBD&quot;&amp;]]&gt;\"></ERROR>"),
              std::string::npos)
        << body;
}

std::string Hash(const std::string& password, const char* salt) {
    // crypt_r needs its work area zeroed before the first use. The result may point into this
    // local object, so it is copied into a string before the function returns.
    crypt_data data{};
    const char* hash = crypt_r(password.c_str(), salt, &data);
    // A null result, as for a salt the library doesn't support, becomes an empty string, because
    // building a std::string from null is undefined.
    return hash ? hash : "";
}

TEST(WbemAuthTest, AcceptsOnlyListedUsersWithTheirPassword) {
    // Puts a comment, a blank line, a CRLF line end, a password with a colon and a hash locked by
    // a leading "!" into one file. The count of 3 below shows that the locked user is counted and
    // the comment and blank line are not.
    const std::string text = "# users of the endpoint\n\nalice:" + Hash("s3cret", "$6$abcdefgh$") +
                             "\r\nbob:" + Hash("pa:ss", "$5$saltsalt$") + "\nlocked:!" +
                             Hash("x", "$6$abcdefgh$") + "\n";
    const WbemAuthFile auth = WbemAuthFile::Parse(text, "users");
    EXPECT_EQ(auth.UserCount(), 3u);
    struct Case {
        // The whole header value. The scheme matches in any case and with extra spaces, and the
        // user name ends at the first colon, so "bob:pa:ss" is bob with "pa:ss". The row with an
        // embedded zero byte matters because crypt reads a C string and would stop there, seeing
        // just the correct password.
        std::string header;
        bool accepted;
    } cases[] = {
        {Basic("alice:s3cret"), true},
        {"basic  " + Basic("alice:s3cret").substr(6) + " ", true},
        {Basic("bob:pa:ss"), true},
        {Basic("alice:S3cret"), false},
        {Basic("alice:s3cret\n"), false},
        {Basic("alice:s3c"), false},
        {Basic("alice:"), false},
        {Basic("carol:s3cret"), false},
        {Basic("locked:x"), false},
        {Basic(std::string("alice:s3cret\0tail", 17)), false},
        {Basic("alice"), false},
        {"Bearer " + Basic("alice:s3cret").substr(6), false},
        {"Basic !!!!", false},
        {"Basic YWxpY2U6czNjcmV0=", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(auth.Accepts(c.header), c.accepted) << c.header;
}

// The crypt seam records which stored hashes a check computed against.
TEST(WbemAuthTest, UnknownUserCostsTheDearestHashOfTheFile) {
    const std::string md5 = "$1$saltsalt$qjXMvbEw8oaL.CzflDugX/";
    // The rounds given here are more than the 5000 that SHA-crypt uses by default, so this entry
    // has to rank above shaDefault, although both are of the SHA family.
    const std::string sha = "$6$rounds=20000$saltsalt$hash";
    const std::string shaDefault = "$5$saltsalt$hash";
    const std::string yescrypt = "$y$j9T$saltsaltsaltsalt$hash";
    const std::string bcrypt = "$2b$12$saltsaltsaltsaltsaltsuhash";
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> users;
        std::string user;  // who logs in
        // The stored hash the check has to compute against. For an unknown or locked user it is
        // the costliest in the file, so the time taken doesn't tell such a name from a listed one.
        // In the first row that is the yescrypt entry, third of four, so position doesn't decide.
        std::string computed;
    } cases[] = {
        {"yescrypt is dearest",
         {{"a", md5}, {"b", sha}, {"c", yescrypt}, {"d", shaDefault}},
         "mallory",
         yescrypt},
        {"rounds count", {{"a", shaDefault}, {"b", md5}, {"c", sha}}, "mallory", sha},
        {"bcrypt cost 12", {{"a", sha}, {"b", bcrypt}, {"c", yescrypt}}, "mallory", bcrypt},
        {"a known user costs its own", {{"a", md5}, {"b", yescrypt}}, "a", md5},
        {"a locked user costs the dearest", {{"a", "!" + md5}, {"b", sha}}, "a", sha},
    };
    for (const auto& c : cases) {
        std::string text;
        for (const auto& [user, hash] : c.users) text += user + ":" + hash + "\n";
        std::vector<std::string> computed;
        const WbemAuthFile auth =
            WbemAuthFile::Parse(text, "users", [&](const std::string&, const std::string& setting) {
                computed.push_back(setting);
                // "*0" is what crypt returns on failure. It equals none of the stored hashes, so
                // the login fails whichever entry was tried.
                return std::string("*0");
            });
        EXPECT_FALSE(auth.Accepts(Basic(c.user + ":guess"))) << c.name;
        // Comparing the whole list also proves that one attempt computes exactly one hash.
        EXPECT_EQ(computed, std::vector<std::string>{c.computed}) << c.name;
    }
}

// A file whose crypt seam counts its hashes and takes "good" as everyone's
// password, on a clock the test moves.
class CountedAuth {
public:
    // hashes_ is declared before auth_, so the counter exists when Make receives it here.
    explicit CountedAuth(std::size_t users = 2) : auth_(Make(users, hashes_)) {
        // The clock captures this, so the object has to stay where it was built and must not be
        // copied or moved.
        auth_.UseClock([this] { return now_; });
    }
    // Whether it was accepted, and whether a hash was computed for it.
    struct Result {
        bool accepted;
        bool hashed;
        bool throttled;
        bool operator==(const Result& other) const {
            return accepted == other.accepted && hashed == other.hashed &&
                   throttled == other.throttled;
        }
    };
    Result Try(const std::string& credentials, const std::string& client = "127.0.0.1") {
        // Authenticate doesn't report whether it computed a hash, so that is derived from the
        // counter before and after the call.
        const int before = *hashes_;
        const WbemAuthOutcome outcome = auth_.Authenticate(Basic(credentials), client);
        return {outcome.user.has_value(), *hashes_ > before, outcome.throttled};
    }
    void Advance(std::chrono::milliseconds by) { now_ += by; }

private:
    static WbemAuthFile Make(std::size_t users, const std::shared_ptr<int>& hashes) {
        std::string text;
        for (std::size_t i = 0; i < users; ++i) text += "u" + std::to_string(i) + ":$6$salt$h\n";
        // The hash function holds its own shared pointer to the counter and so doesn't depend on
        // the CountedAuth object itself.
        return WbemAuthFile::Parse(
            text, "users", [hashes](const std::string& password, const std::string& setting) {
                ++*hashes;
                // Returning the stored setting counts as a match, because a login is accepted when
                // the computed hash equals the stored one. "*0" can't equal it.
                return password == "good" ? setting : std::string("*0");
            });
    }

    std::shared_ptr<int> hashes_ = std::make_shared<int>(0);
    std::chrono::steady_clock::time_point now_{};
    WbemAuthFile auth_;
};

using std::chrono::milliseconds;
// The outcomes differ in whether a hash was computed: a recalled login is accepted without one,
// and a throttled login is refused without one.
constexpr CountedAuth::Result kHashed{true, true, false}, kRecalled{true, false, false},
    kWrong{false, true, false}, kThrottled{false, false, true};

TEST(WbemAuthTest, GoodCredentialsAreRememberedForALimitedTimeAndNumber) {
    // One user more than the memory holds, so that it overflows by exactly one entry below.
    CountedAuth auth(WbemAuthFile::kRemembered + 1);
    EXPECT_EQ(auth.Try("u0:good"), kHashed);
    EXPECT_EQ(auth.Try("u0:good", "127.0.0.9"), kRecalled);  // from any address
    EXPECT_EQ(auth.Try("u0:bad"), kWrong);                   // other credentials are checked
    EXPECT_EQ(auth.Try("u1:good"), kHashed);
    // One millisecond before the limit the login is still recalled, and at the limit it is hashed
    // again. The recall in between doesn't extend its time.
    auth.Advance(WbemAuthFile::kRememberFor - milliseconds(1));
    EXPECT_EQ(auth.Try("u0:good"), kRecalled);
    auth.Advance(milliseconds(1));
    EXPECT_EQ(auth.Try("u0:good"), kHashed);

    // Past the size the earliest remembered goes first (u1 here, then u0).
    for (std::size_t i = 2; i <= WbemAuthFile::kRemembered; ++i) {
        auth.Advance(milliseconds(1));
        ASSERT_EQ(auth.Try("u" + std::to_string(i) + ":good"), kHashed) << i;
    }
    EXPECT_EQ(auth.Try("u1:good"), kHashed);
    EXPECT_EQ(auth.Try(std::to_string(WbemAuthFile::kRemembered).insert(0, "u") + ":good"),
              kRecalled);
}

TEST(WbemAuthTest, FailuresOfOneAddressStopItsHashingForTheWindow) {
    CountedAuth auth;
    // Remembers u0 from another address, so that the table below can show a remembered login
    // passing from the throttled one.
    EXPECT_EQ(auth.Try("u0:good", "127.0.0.2"), kHashed);
    for (std::size_t i = 0; i < WbemAuthFile::kFailures; ++i) {
        auth.Advance(milliseconds(100));
        // The attempts that fill the limit are still hashed; the refusal starts with the one after
        // them.
        ASSERT_EQ(auth.Try("u1:bad"), kWrong) << i;
    }
    struct Case {
        const char* credentials;
        const char* client;
        CountedAuth::Result result;
    } during[] = {
        {"u1:bad", "127.0.0.1", kThrottled},
        {"nobody:good", "127.0.0.1", kThrottled},
        {"u1:good", "127.0.0.1", kThrottled},  // good, but not remembered yet
        {"u0:good", "127.0.0.1", kRecalled},   // remembered: still passes
        {"u1:bad", "127.0.0.3", kWrong},       // another address is checked
        {"u1:bad", "", kWrong},                // no address: never limited
    };
    // The clock stands still during these rows, so a row differs from the next in its credentials
    // and address and not in time.
    for (const Case& c : during) {
        EXPECT_EQ(auth.Try(c.credentials, c.client), c.result) << c.credentials << " " << c.client;
    }
    // The window runs from the first failure, whatever came after.
    auth.Advance(WbemAuthFile::kFailureWindow - milliseconds(100 * WbemAuthFile::kFailures - 99));
    EXPECT_EQ(auth.Try("u1:good"), kThrottled);
    auth.Advance(milliseconds(1));
    EXPECT_EQ(auth.Try("u1:good"), kHashed);
}

TEST(WbemAuthTest, MalformedFilesAreRefusedWithoutShowingHashes) {
    struct Case {
        std::string text;
        // The full message, made of the label passed to Parse, the line and the reason. Comparing
        // it whole shows that no hash is quoted; a user listed twice is named, but without the
        // hash.
        const char* message;
    } cases[] = {
        {"", "users lists no user"},
        {"# nobody\n", "users lists no user"},
        {"alice\n", "users line 1: expected user:hash"},
        {"alice:$6$x$y\n:$6$x$y\n", "users line 2: expected user:hash"},
        {"alice:\n", "users line 1: expected user:hash"},
        {"alice:$6$x$secrethash\nalice:$6$x$secrethash\n",
         "users line 2: user alice is listed twice"},
    };
    for (const auto& c : cases) {
        // Caught by hand and not with EXPECT_THROW, since the text of the exception is compared as
        // well.
        try {
            WbemAuthFile::Parse(c.text, "users");
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
    EXPECT_THROW(WbemAuthFile::Load("/nonexistent/users"), std::runtime_error);
}

std::string TempFile(const std::string& name, const std::string& text) {
    const std::string path =
        ::testing::TempDir() + "/wbem-" + std::to_string(getpid()) + "-" + name;
    // The temporary stream is closed at the end of this statement, so the content is written
    // before the path is returned.
    std::ofstream(path) << text;
    return path;
}

WbemServerOptions Settings(const std::string& host, const std::string& cert, const std::string& key,
                           const std::string& authFile, int port = 0) {
    WbemServerOptions options;
    options.host = host;
    options.port = port;
    options.tlsCert = cert;
    options.tlsKey = key;
    options.authFile = authFile;
    return options;
}

// Settings that cannot work end the server before it binds, with status 2.
TEST(RunWbemServerTest, RefusesUnsafeOrBrokenSettings) {
    // A valid file with a real hash, so a case that uses it fails for its other settings, and the
    // search for "$6$" below has something it could find.
    const std::string users = TempFile("users", "alice:" + Hash("pw", "$6$abcdefgh$") + "\n");
    const std::string garbage = TempFile("garbage.pem", "not a certificate\n");
    struct Case {
        const char* name;
        WbemServerOptions options;
        const char* message;
    } cases[] = {
        {"any address, plain", Settings("0.0.0.0", "", "", ""),
         "hvk-inventory: 0.0.0.0 is not a loopback address: serving it needs --tls-cert, "
         "--tls-key and --auth-file\n"},
        {"any address, TLS only", Settings("0.0.0.0", garbage, garbage, ""),
         "hvk-inventory: 0.0.0.0 is not a loopback address: serving it needs --tls-cert, "
         "--tls-key and --auth-file\n"},
        {"any IPv6 address, auth only", Settings("::", "", "", users),
         "hvk-inventory: :: is not a loopback address: serving it needs --tls-cert, "
         "--tls-key and --auth-file\n"},
        {"certificate without key", Settings("127.0.0.1", garbage, "", ""),
         "hvk-inventory: --tls-cert and --tls-key must be given together\n"},
        {"missing auth file", Settings("127.0.0.1", "", "", "/nonexistent/users"),
         "hvk-inventory: cannot read the authentication file /nonexistent/users: open: No such "
         "file or directory\n"},
        {"bad certificate", Settings("127.0.0.1", garbage, garbage, users), nullptr},
        {"unresolvable host", Settings("no-such-host.invalid", "", "", ""),
         "hvk-inventory: cannot resolve the address no-such-host.invalid\n"},
    };
    for (const auto& c : cases) {
        std::ostringstream err;
        int calls = 0;
        const int status = RunWbemServer(
            c.options, [&](const auto&, const auto&) { ++calls; }, err);
        EXPECT_EQ(status, 2) << c.name;
        if (c.message) {
            EXPECT_EQ(err.str(), c.message) << c.name;
        } else {
            EXPECT_NE(err.str().find("cannot load the TLS certificate"), std::string::npos)
                << c.name << ": " << err.str();
        }
        EXPECT_EQ(err.str().find("$6$"), std::string::npos) << c.name;
        EXPECT_EQ(calls, 0);
    }
}

// A key that is not the certificate's, of its type or another, ends the
// server before it listens.
TEST(RunWbemServerTest, KeyOfAnotherCertificateIsStatusTwo) {
    const std::string dir = ::testing::TempDir() + "/wbem-keys-" + std::to_string(getpid());
    // Needs the openssl program on the path. It makes a certificate with its own key, then a
    // second key of the same type and one of another type. The steps are joined with &&, so the
    // status below is zero only if all of them worked.
    const std::string make =
        "mkdir -p " + dir + " && cd " + dir +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "
        "ec.pem -out cert.pem -days 1 -subj /CN=127.0.0.1 2>/dev/null"
        " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out other.pem"
        " 2>/dev/null && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "
        "rsa.pem 2>/dev/null";
    ASSERT_EQ(std::system(make.c_str()), 0);
    for (const char* key : {"other.pem", "rsa.pem"}) {
        std::ostringstream err;
        int calls = 0;
        const int status = RunWbemServer(
            Settings("127.0.0.1", dir + "/cert.pem", dir + "/" + key, ""),
            [&](const auto&, const auto&) { ++calls; }, err);
        EXPECT_EQ(status, 2) << key;
        // Both files are readable and valid by themselves, so the message has to name the pair and
        // not report a load error.
        EXPECT_EQ(err.str(), "hvk-inventory: the TLS key " + dir + "/" + key +
                                 " does not match the certificate " + dir + "/cert.pem\n");
        EXPECT_EQ(calls, 0);
    }
    std::system(("rm -rf " + dir).c_str());
}

TEST(RunWbemServerTest, PortInUseIsStatusTwo) {
    // Takes a port before the server does: the zeroed port number in the address lets the system
    // choose one, and getsockname then tells which.
    const int holder = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // Binding alone is not enough on Linux, where a second socket may share a bound port if both
    // set SO_REUSEADDR. A listening socket rules that out.
    ASSERT_EQ(listen(holder, 1), 0);
    socklen_t length = sizeof(address);
    ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int port = ntohs(address.sin_port);

    std::ostringstream err;
    const int status = RunWbemServer(Settings("127.0.0.1", "", "", "", port), FakeRunner({}), err);
    // Closed after the server has returned, because the port has to stay taken during the whole
    // call.
    close(holder);
    EXPECT_EQ(status, 2);
    EXPECT_EQ(err.str(), "hvk-inventory: cannot listen on 127.0.0.1:" + std::to_string(port) +
                             ": Address already in use\n");
}

}  // namespace
