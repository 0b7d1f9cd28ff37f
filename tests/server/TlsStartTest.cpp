// What `--serve` says at start about its certificate, key and
// authentication file, and what a plain HTTP client gets on its TLS port.
#include <crypt.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/server/FakeServer.h"
#include "tests/server/HttpTestClient.h"
#include "tests/server/ServerProcess.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

const std::string kRunner = HVK_BINARY_DIR "/bin/hvk-inventory";

std::string Hash(const std::string& password, const char* setting = "$6$tlsstart$") {
    crypt_data data{};
    const char* hash = crypt_r(password.c_str(), setting, &data);
    return hash ? hash : "";
}

// A P-256 certificate for 127.0.0.1 at DIR/NAME.crt with its key at
// DIR/NAME.key, with a subjectAltName or with the CN alone.
bool MakeCertificate(const std::string& dir, const std::string& name, bool withNames) {
    std::vector<std::string> argv = {"openssl",
                                     "req",
                                     "-x509",
                                     "-newkey",
                                     "ec",
                                     "-pkeyopt",
                                     "ec_paramgen_curve:P-256",
                                     "-nodes",
                                     "-days",
                                     "1",
                                     "-subj",
                                     "/CN=127.0.0.1",
                                     "-keyout",
                                     dir + "/" + name + ".key",
                                     "-out",
                                     dir + "/" + name + ".crt"};
    if (withNames) argv.insert(argv.end(), {"-addext", "subjectAltName=IP:127.0.0.1"});
    return RunChild(argv).status == 0;
}

std::string Written(const TempDir& dir, const std::string& name, const std::string& text,
                    mode_t mode) {
    const std::string path = dir.Write(name, text);
    ::chmod(path.c_str(), mode);
    return path;
}

std::vector<std::string> WarningLines(const std::string& err) {
    std::vector<std::string> lines;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("warning: ", 0) == 0) lines.push_back(line);
    }
    return lines;
}

// One table for every start-up check: a server that starts shows exactly
// these warnings; one that is refused ends with status 2 and this one line.
TEST(TlsStartTest, StartWarnsOrRefusesAsTheFilesDeserve) {
    const TempDir dir("hvk-tls-start");
    ASSERT_TRUE(MakeCertificate(dir.Path(), "san", true));
    ASSERT_TRUE(MakeCertificate(dir.Path(), "cn", false));
    const std::string san = dir.Path() + "/san.crt", cn = dir.Path() + "/cn.crt";
    const std::string key = dir.Path() + "/san.key", cnKey = dir.Path() + "/cn.key";
    ::chmod(key.c_str(), 0600);
    ::chmod(cnKey.c_str(), 0600);
    const std::string openKey = Written(dir, "open.key", ReadFile(key), 0644);
    const std::string alice = "alice:" + Hash("pw") + "\n";
    const std::string users = Written(dir, "users", alice, 0600);
    const std::string openUsers = Written(dir, "open-users", alice, 0644);
    // bcrypt as htpasswd -B writes it ($2y$) is taken too.
    const std::string locked = Written(dir, "locked",
                                       alice + "bob:!" + Hash("x") + "\ncarol:*\ndave:" +
                                           Hash("pw", "$2y$05$abcdefghijklmnopqrstuv") + "\n",
                                       0600);
    const std::string plain = Written(dir, "plain", "# users\n" + alice + "bob:secret\n", 0600);
    const std::string apr1 =
        Written(dir, "apr1", "carol:$apr1$abcdefgh$0123456789abcdefghij\n", 0600);
    // Where systemd puts credentials (0400, or 0440 through an ACL for the
    // service's user): the directory guards them.
    const TempDir credentials("hvk-credentials");
    const std::string passedKey = Written(credentials, "tls.key", ReadFile(key), 0440);
    const std::string refusedHash =
        " starts with none of $6$, $5$, $y$, $2b$, $1$ (a plaintext password, an Apache $apr1$ "
        "hash?); make one with openssl passwd -6";

    const std::string noNames =
        " has no subjectAltName: Prometheus, curl and other clients that check the host name "
        "refuse it (EXAMPLES in hvk-inventory(1) makes one with it)";
    const auto exposed = [](const std::string& what, const std::string& path) {
        return "warning: the " + what + " " + path +
               " can be read or changed by its group or others (mode 0644): chmod 600 " + path;
    };
    const std::string unreadable = "hvk-inventory: cannot read the authentication file ";

    struct Case {
        const char* name;
        std::string cert, key, auth;
        std::vector<std::string> warnings;  // of a server that starts
        std::string refused;                // or the one line of a refused start
    } cases[] = {
        {"certificate with subjectAltName, private files", san, key, users, {}, ""},
        {"CN-only certificate",
         cn,
         cnKey,
         users,
         {"warning: the TLS certificate " + cn + noNames},
         ""},
        {"key 0644", san, openKey, users, {exposed("TLS key", openKey)}, ""},
        {"auth file 0644", san, key, openUsers, {exposed("authentication file", openUsers)}, ""},
        {"key in $CREDENTIALS_DIRECTORY", san, passedKey, users, {}, ""},
        {"lines locked with ! and *, a $2y$ hash", san, key, locked, {}, ""},
        {"plaintext line",
         san,
         key,
         plain,
         {},
         "hvk-inventory: " + plain + " line 3: the hash of bob" + refusedHash},
        {"apr1 line",
         san,
         key,
         apr1,
         {},
         "hvk-inventory: " + apr1 + " line 1: the hash of carol" + refusedHash},
        {"missing auth file",
         san,
         key,
         dir.Path() + "/none",
         {},
         unreadable + dir.Path() + "/none: open: No such file or directory"},
        {"auth file that is a directory",
         san,
         key,
         dir.Path(),
         {},
         unreadable + dir.Path() + ": Is a directory"},
    };
    ChildOptions options;
    options.env = {{"CREDENTIALS_DIRECTORY", credentials.Path()}};
    options.timeLimit = seconds(20);
    for (const Case& c : cases) {
        const std::vector<std::string> argv = {kRunner,      "--serve",     "127.0.0.1:0",
                                               "--tls-cert", c.cert,        "--tls-key",
                                               c.key,        "--auth-file", c.auth};
        if (!c.refused.empty()) {
            const ChildResult result = RunChild(argv, options);
            EXPECT_EQ(result.status, 2) << c.name;
            EXPECT_EQ(result.err, c.refused + "\n") << c.name;
            continue;
        }
        ServerProcess server(argv, options);
        EXPECT_EQ(server.Url().rfind("https://127.0.0.1:", 0), 0u)
            << c.name << ": " << server.Err();
        EXPECT_EQ(server.Stop(), 0) << c.name;
        EXPECT_EQ(WarningLines(server.Err()), c.warnings) << c.name << ":\n" << server.Err();
    }
}

// Reads until the peer closes; false when it does not within the limit.
bool ClosedWithin(int fd, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, 500) != 1) continue;
        char buffer[512];
        if (recv(fd, buffer, sizeof buffer, 0) <= 0) return true;
    }
    return false;
}

TEST(TlsStartTest, PlainHttpOnTheTlsPortIsTold) {
    const TempDir dir("hvk-tls-plain");
    ASSERT_TRUE(MakeCertificate(dir.Path(), "san", true));
    FakeServer server({"127.0.0.1:0", dir.Path() + "/san.crt", dir.Path() + "/san.key"});
    ASSERT_GT(server.Port(), 0) << server.Err();

    // A handshake begun and never finished is cut at the request deadline
    // (10 s from its first byte), as before the first byte was looked at.
    const int stalled = ConnectLoopback(server.Port());
    ASSERT_GE(stalled, 0);
    const auto stalledSince = Clock::now();
    ASSERT_EQ(send(stalled, "\x16\x03\x01", 3, 0), 3);

    const std::string post = HttpRequestText(
        "POST", "/cimom", {{"Content-Type", "application/xml"}}, std::string(48 * 1024, 'x'));
    struct Case {
        const char* name;
        std::string request;
        std::size_t sentFirst;  // the rest goes once the answer has come
    } cases[] = {
        {"a GET", HttpRequestText("GET", "/cimom", {}), std::string::npos},
        // A client still sending when it is answered: the server reads on
        // until it is done, else the rest would meet a reset.
        {"a POST answered while it is sent", post, 16 * 1024},
    };
    for (const Case& c : cases) {
        const auto connection = HttpTestConnection::Open(server.Port(), false);
        ASSERT_TRUE(connection) << c.name;
        const std::string first = c.request.substr(0, c.sentFirst);
        ASSERT_TRUE(connection->Send(first)) << c.name;
        if (first.size() < c.request.size()) {
            pollfd answered{connection->Fd(), POLLIN, 0};
            ASSERT_EQ(poll(&answered, 1, 20000), 1) << c.name;
            // Time for a close, were the server to close at once.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            EXPECT_TRUE(connection->Send(c.request.substr(first.size()))) << c.name;
        }
        const auto reply = connection->Read();
        ASSERT_TRUE(reply) << c.name;
        EXPECT_EQ(reply->status, 400) << c.name;
        EXPECT_EQ(reply->Header("Connection"), "close") << c.name;
        EXPECT_EQ(reply->Header("Content-Type"), "text/plain; charset=utf-8") << c.name;
        EXPECT_EQ(reply->body, "this port speaks HTTPS; use an https:// URL\n") << c.name;
        EXPECT_TRUE(connection->WaitClosed()) << c.name;
    }

    const auto served = HttpExchange(server.Port(), true, EinRequest());
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200);

    EXPECT_TRUE(ClosedWithin(stalled, seconds(30)));
    const auto waited = Clock::now() - stalledSince;
    EXPECT_GE(waited, seconds(8));
    close(stalled);
    EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
