// --serve systemd: the socket systemd passes. The protocol and the socket
// checks on their own, then the built runner with sockets passed the way
// systemd passes them, and once started by systemd-socket-activate and
// queried with wbemcli.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/http/SystemdSocket.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

using namespace hvk::server;

namespace {

const std::string kRunner = HVK_BINARY_DIR "/bin/hvk-inventory";

// A socket held for the test's length.
class Socket {
public:
    Socket(int family, int type) : fd_(socket(family, type | SOCK_CLOEXEC, 0)) {}
    ~Socket() {
        if (fd_ >= 0) close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int Fd() const { return fd_; }

private:
    int fd_;
};

// Binds to the loopback address of the family on a free port.
bool BindLoopback(const Socket& socket, int family) {
    if (family == AF_INET) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return bind(socket.Fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    return bind(socket.Fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

int PortOf(int fd) {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return -1;
    return ntohs(address.ss_family == AF_INET
                     ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                     : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
}

std::string ErrorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "(no error)";
}

TEST(SystemdSocketTest, PassedDescriptorFollowsTheProtocol) {
    struct Case {
        const char* pid;
        const char* fds;
        const char* error;  // null: descriptor 3
    } cases[] = {
        {"4242", "1", nullptr},
        {nullptr, nullptr, "no socket passed: LISTEN_PID and LISTEN_FDS are not set"},
        {"4242", nullptr, "no socket passed: LISTEN_PID and LISTEN_FDS are not set"},
        {"4243", "1", "the passed sockets are for process 4243, not this one (4242)"},
        {" 4242", "1", "the passed sockets are for process  4242, not this one (4242)"},
        {"4242x", "1", "the passed sockets are for process 4242x, not this one (4242)"},
        {"4242", "0", "no socket passed: LISTEN_FDS is 0"},
        {"4242", "-1", "no socket passed: LISTEN_FDS is -1"},
        {"4242", "one", "no socket passed: LISTEN_FDS is one"},
        {"4242", "2", "2 sockets passed; the server listens on one (one ListenStream=)"},
    };
    for (const auto& c : cases) {
        const std::string label = std::string(c.pid ? c.pid : "-") + "/" + (c.fds ? c.fds : "-");
        if (c.error == nullptr) {
            EXPECT_EQ(PassedDescriptor(c.pid, c.fds, 4242), 3) << label;
        } else {
            EXPECT_EQ(ErrorOf([&] { PassedDescriptor(c.pid, c.fds, 4242); }), c.error) << label;
        }
    }
}

TEST(SystemdSocketTest, ALoopbackListenerIsTakenWithItsAddress) {
    for (const int family : {AF_INET, AF_INET6}) {
        const Socket listener(family, SOCK_STREAM);
        ASSERT_GE(listener.Fd(), 0);
        if (!BindLoopback(listener, family)) {
            ASSERT_EQ(family, AF_INET6) << "cannot bind 127.0.0.1";
            continue;  // no IPv6 loopback here
        }
        ASSERT_EQ(listen(listener.Fd(), 4), 0);
        const SystemdSocket taken = InspectListeningSocket(listener.Fd());
        EXPECT_EQ(taken.fd, listener.Fd());
        EXPECT_EQ(taken.family, family);
        EXPECT_EQ(taken.host, family == AF_INET ? "127.0.0.1" : "::1");
        EXPECT_EQ(taken.port, PortOf(listener.Fd()));
        EXPECT_TRUE(taken.loopback) << taken.host;
    }
}

TEST(SystemdSocketTest, WhatIsNotAListeningTcpSocketIsRefused) {
    const Socket bound(AF_INET, SOCK_STREAM);
    ASSERT_TRUE(BindLoopback(bound, AF_INET));
    const Socket datagram(AF_INET, SOCK_DGRAM);
    ASSERT_TRUE(BindLoopback(datagram, AF_INET));
    const Socket local(AF_UNIX, SOCK_STREAM);
    TempDir dir;
    sockaddr_un path{};
    path.sun_family = AF_UNIX;
    const std::string file = dir.Path() + "/socket";
    ASSERT_LT(file.size(), sizeof path.sun_path);
    file.copy(path.sun_path, file.size());
    ASSERT_EQ(bind(local.Fd(), reinterpret_cast<sockaddr*>(&path), sizeof path), 0);
    ASSERT_EQ(listen(local.Fd(), 1), 0);
    int pipeEnds[2];
    ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);

    struct Case {
        int fd;
        std::string error;
    } cases[] = {
        {bound.Fd(), "is not listening (the socket unit needs Accept=no)"},
        {datagram.Fd(), "is not a TCP socket (ListenStream= takes an address)"},
        {local.Fd(), "is not a TCP socket (ListenStream= takes an address)"},
        {pipeEnds[0], "is not a socket: Socket operation on non-socket"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ErrorOf([&] { InspectListeningSocket(c.fd); }),
                  "descriptor " + std::to_string(c.fd) + " " + c.error);
    }
    close(pipeEnds[0]);
    close(pipeEnds[1]);
}

TEST(SystemdSocketTest, OnlyLoopbackAddressesAreLoopback) {
    struct Case {
        const char* address;
        bool loopback;
    } cases[] = {
        {"127.0.0.1", true},
        {"127.255.3.4", true},
        {"126.255.255.255", false},
        {"128.0.0.1", false},
        {"0.0.0.0", false},
        {"10.0.0.1", false},
        {"::1", true},
        {"::", false},
        {"::ffff:127.0.0.9", true},
        {"::ffff:10.0.0.1", false},
        {"fe80::1", false},
        {"::2", false},
    };
    for (const auto& c : cases) {
        sockaddr_storage storage{};
        if (std::string(c.address).find(':') == std::string::npos) {
            auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
            v4->sin_family = AF_INET;
            ASSERT_EQ(inet_pton(AF_INET, c.address, &v4->sin_addr), 1) << c.address;
        } else {
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
            v6->sin6_family = AF_INET6;
            ASSERT_EQ(inet_pton(AF_INET6, c.address, &v6->sin6_addr), 1) << c.address;
        }
        EXPECT_EQ(IsLoopbackAddress(reinterpret_cast<sockaddr*>(&storage)), c.loopback)
            << c.address;
    }
    sockaddr_un local{};
    local.sun_family = AF_UNIX;
    EXPECT_FALSE(IsLoopbackAddress(reinterpret_cast<sockaddr*>(&local)));
}

// How the runner is handed its socket in one case.
enum class Passing {
    kNothing,            // no LISTEN_* variables
    kForAnotherProcess,  // LISTEN_PID names pid 1
    kAnyAddress,         // a socket on 0.0.0.0, in a network namespace of its own
};

struct RunnerResult {
    int status = -1;
    std::string err;
    bool namespaceRefused = false;
};

// Runs `hvk-inventory --serve systemd` with a socket passed as systemd
// passes it (descriptor 3, LISTEN_FDS=1, LISTEN_PID its own pid). The
// any-address socket is made inside a new network namespace, where nothing
// but an unconfigured loopback interface exists.
RunnerResult RunWithPassedSocket(Passing passing) {
    TempDir dir;
    const std::string errFile = dir.Path() + "/stderr";
    // Everything the child needs is made before fork: it only calls what
    // takes no lock.
    const char* argv[] = {kRunner.c_str(), "--serve", "systemd", nullptr};
    char listenPid[32] = "LISTEN_PID=1";
    char listenFds[] = "LISTEN_FDS=1";
    char* envWith[] = {listenPid, listenFds, nullptr};
    char* envWithout[] = {nullptr};
    const pid_t child = fork();
    if (child == 0) {
        const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (err < 0 || dup2(err, 2) < 0) _exit(126);
        if (passing == Passing::kAnyAddress) {
            if (unshare(CLONE_NEWNET) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
                _exit(125);
            const int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in any{};
            any.sin_family = AF_INET;
            any.sin_addr.s_addr = htonl(INADDR_ANY);
            if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
                listen(fd, 1) != 0 || dup2(fd, 3) != 3)
                _exit(124);
            // LISTEN_PID=<this pid>, written by hand.
            char digits[16];
            int n = 0;
            for (pid_t pid = getpid(); pid > 0; pid /= 10) digits[n++] = char('0' + pid % 10);
            char* at = listenPid + std::strlen("LISTEN_PID=");
            while (n > 0) *at++ = digits[--n];
            *at = '\0';
        }
        execve(argv[0], const_cast<char* const*>(argv),
               passing == Passing::kNothing ? envWithout : envWith);
        _exit(127);
    }
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    RunnerResult result;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.namespaceRefused = result.status == 125;
    result.err = ReadFile(errFile);
    return result;
}

TEST(SystemdSocketRunnerTest, UnusablePassedSocketsEndTheRunWithStatusTwo) {
    RunnerResult result = RunWithPassedSocket(Passing::kNothing);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err,
              "hvk-inventory: --serve systemd: no socket passed: LISTEN_PID and LISTEN_FDS are "
              "not set\n");

    result = RunWithPassedSocket(Passing::kForAnotherProcess);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err.rfind("hvk-inventory: --serve systemd: the passed sockets are for "
                               "process 1, not this one (",
                               0),
              0u)
        << result.err;

    result = RunWithPassedSocket(Passing::kAnyAddress);
    if (result.namespaceRefused) GTEST_SKIP() << "no network namespace may be made here";
    // As for a bound address: no plain or unauthenticated service off loopback.
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err,
              "hvk-inventory: 0.0.0.0 is not a loopback address: serving it needs --tls-cert, "
              "--tls-key and --auth-file\n");
}

bool OnPath(const std::string& program) {
    return RunChild({"sh", "-c", "command -v " + program}).status == 0;
}

// A loopback port that was free a moment ago.
int FreePort() {
    const Socket probe(AF_INET, SOCK_STREAM);
    return BindLoopback(probe, AF_INET) ? PortOf(probe.Fd()) : -1;
}

// systemd-socket-activate starts the program at the first connection, so
// the client connects first and the server's start-up line comes after.
TEST(SystemdSocketRunnerTest, SocketActivatedServerAnswersWbemcli) {
    for (const char* program : {"systemd-socket-activate", "wbemcli"}) {
        if (!OnPath(program)) GTEST_SKIP() << program << " is not installed";
    }
    const std::string port = std::to_string(FreePort());
    ChildProcess activator({"systemd-socket-activate", "-l", "127.0.0.1:" + port, kRunner,
                            "--serve", "systemd", "--log-level", "0"});
    ASSERT_TRUE(activator.WaitForErrLine("Listening on", std::chrono::seconds(20)))
        << activator.Err();

    const std::string path = "http://127.0.0.1:" + port + "/root/cimv2:ZORQM_Process";
    const ChildResult names = RunChild({"wbemcli", "ein", path});
    ASSERT_EQ(names.status, 0) << names.err << activator.Err();
    EXPECT_NE(names.out.find(",Handle=\"" + std::to_string(getpid()) + "\""), std::string::npos)
        << names.out;
    EXPECT_TRUE(activator.WaitForErrLine(
        "hvk-inventory: serving CIM-XML on http://127.0.0.1:" + port + "/cimom",
        std::chrono::seconds(5)))
        << activator.Err();

    const ChildResult one = RunChild(
        {"wbemcli", "-nl", "gi", path + ".Handle=\"" + std::to_string(getpid()) + "\"", "Handle"});
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_NE(one.out.find("-Handle=\"" + std::to_string(getpid()) + "\""), std::string::npos)
        << one.out;
    EXPECT_EQ(activator.Stop(SIGTERM), 0) << activator.Err();
}

}  // namespace
