// hvk-inventory --serve delivering CIM_InstCreation to one loopback listener
// of our own: the delay from fork() to the indication's arrival (p50, p99)
// for children started at a steady pace and then in a burst, the burst's
// delivered rate, and how many never arrived within 30 s.
//   hvk-indication-bench [--inventory PATH] [--paced N] [--interval MS] [--burst N]
// The children run `sleep` through a link named hvkibench, which is what the
// filter matches; they are killed by pid at the end.
#include <crypt.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <pugixml.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/server/HttpTestClient.h"
#include "tests/server/IndicationRequests.h"

namespace {

using Clock = std::chrono::steady_clock;
// Counted from a phase's last fork rather than its first, so early children of a long paced run
// get more time than this.
constexpr std::chrono::seconds kPatience{30};

// std::exit does not unwind the stack, so no destructor of a local Listener or Server runs here.
// Children still alive at that point are ended by the parent-death signal each one sets after its
// fork.
[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "hvk-indication-bench: %s\n", what.c_str());
    std::exit(1);
}

// The SourceInstance Handle of an ExportIndication body, empty when it is
// not a CIM_InstCreation.
std::string CreatedHandle(const std::string& body) {
    // pugixml answers a failed lookup with an empty node, whose attributes and child values read
    // as "". Malformed XML or another message therefore falls through to an empty result without
    // separate checks.
    pugi::xml_document document;
    document.load_string(body.c_str());
    const pugi::xml_node indication =
        document
            .select_node(
                "/CIM/MESSAGE/SIMPLEEXPREQ/EXPMETHODCALL[@NAME='ExportIndication']/"
                "EXPPARAMVALUE[@NAME='NewIndication']/INSTANCE")
            .node();
    if (std::strcmp(indication.attribute("CLASSNAME").value(), "CIM_InstCreation") != 0) return {};
    const pugi::xml_node source =
        indication.select_node("PROPERTY[@NAME='SourceInstance'][@EmbeddedObject='instance']")
            .node();
    // The embedded instance travels as escaped text inside VALUE. The first parse only unescapes
    // it, so a second document is needed to reach its properties.
    pugi::xml_document embedded;
    embedded.load_string(source.child_value("VALUE"));
    return embedded.select_node("/INSTANCE/PROPERTY[@NAME='Handle']").node().child_value("VALUE");
}

// Accepts on a free loopback port, answers every POST with 200 and notes
// when each pid's creation arrived (the first time only).
class Listener {
public:
    Listener() {
        // sin_port stays zero, so the kernel picks a free port; getsockname then writes the chosen
        // one back into address. The thread starts last, once fd_ is listening.
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            listen(fd_, 128) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            Fail("listener socket");
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~Listener() {
        // On Linux shutdown wakes a thread blocked in accept4, which close alone would not do. The
        // join also needs Serve to be out of recv, so the peer must have closed its connection
        // first; main ensures this by stopping the server before the listener goes out of scope.
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    int Port() const { return port_; }

    // Hands out a copy made under the lock, so callers can search it while Serve keeps adding
    // arrivals.
    std::map<pid_t, Clock::time_point> Arrivals() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return arrivals_;
    }
    long Posts() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return posts_;
    }

private:
    // Runs on thread_ and handles one connection at a time: a second client waits in the listen
    // backlog until the current one closes or asks to close.
    void Serve() {
        for (;;) {
            const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                // These two errors concern a single call or a single client. Other errors,
                // including the one that follows shutdown in the destructor, end the thread.
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;
            }
            // Kept-alive connections are read request by request.
            std::string held;
            char buffer[16384];
            for (bool open = true; open;) {
                std::size_t head = held.find("\r\n\r\n");
                // Reads until the blank line and the whole body are in held. With the headers
                // ending at offset 120 and a Content-Length of 500, that takes 120 + 4 + 500 = 624
                // bytes. BodyLength is evaluated only once head is valid.
                while (head == std::string::npos ||
                       held.size() < head + 4 + BodyLength(held, head)) {
                    const ssize_t got = recv(client, buffer, sizeof(buffer), 0);
                    if (got <= 0) {
                        open = false;
                        break;
                    }
                    held.append(buffer, static_cast<std::size_t>(got));
                    head = held.find("\r\n\r\n");
                }
                if (!open) break;
                // Taken before the answer and the XML parsing, so the listener's own work on this
                // request is not counted in its delay.
                const auto now = Clock::now();
                const std::size_t length = BodyLength(held, head);
                const std::string body = held.substr(head + 4, length);
                const bool close_ =
                    held.substr(0, head).find("\r\nConnection: close") != std::string::npos;
                // Removes just this request; bytes of a following one that came in the same recv
                // stay in held for the next round.
                held.erase(0, head + 4 + length);
                const std::string answer =
                    "HTTP/1.1 200 OK\r\nCIMExport: MethodResponse\r\nContent-Length: 0\r\n\r\n";
                // Answering before the body is parsed spares the sender that wait. MSG_NOSIGNAL
                // turns a connection closed by the peer into an error return instead of SIGPIPE.
                send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
                const std::string handle = CreatedHandle(body);
                {
                    const std::lock_guard<std::mutex> lock(mutex_);
                    // Counts each POST, whether or not it carried a creation, so the total can
                    // exceed the number of arrivals. emplace leaves an existing entry alone, which
                    // is what keeps the first arrival time of a pid.
                    ++posts_;
                    if (!handle.empty())
                        arrivals_.emplace(static_cast<pid_t>(std::atol(handle.c_str())), now);
                }
                if (close_) break;
            }
            close(client);
        }
    }
    // head is the offset of the blank line. A match beyond it lies in the body and is ignored, and
    // a missing header means length 0. The 18 skips the searched text itself, two line-end bytes
    // plus 16 characters, to reach the digits.
    static std::size_t BodyLength(const std::string& held, std::size_t head) {
        const std::size_t at = held.find("\r\nContent-Length: ");
        if (at == std::string::npos || at > head) return 0;
        return std::strtoul(held.c_str() + at + 18, nullptr, 10);
    }

    int fd_ = -1;
    int port_ = 0;
    std::mutex mutex_;
    std::map<pid_t, Clock::time_point> arrivals_;
    long posts_ = 0;
    std::thread thread_;
};

// The server child; its standard error is drained once it listens.
class Server {
public:
    // Returns only when the server has announced its port on standard error; otherwise the program
    // ends through Fail.
    explicit Server(std::vector<std::string> argv) {
        int err[2];
        // Both pipe ends close on exec, but the copy dup2 makes at descriptor 2 does not, so the
        // server keeps exactly that one.
        if (pipe2(err, O_CLOEXEC) != 0) Fail("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            const int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(err[1], 2);
            std::vector<char*> args;
            // argv was taken by value, so its strings are writable and outlive the execv call that
            // uses these pointers.
            for (auto& arg : argv) args.push_back(arg.data());
            args.push_back(nullptr);
            execv(args[0], args.data());
            // _exit skips the exit handlers and stdio buffers inherited from the parent. The
            // closing pipe then ends the parent's read loop with no port found.
            _exit(127);
        }
        // While the parent held a write end, read would not report end of file, and the drainer
        // joined in Stop would not finish.
        close(err[1]);
        errFd_ = err[0];
        std::string text;
        const std::string marker = "serving CIM-XML on ";
        for (const auto until = Clock::now() + std::chrono::seconds(20); Clock::now() < until;) {
            pollfd fd{errFd_, POLLIN, 0};
            // The 100 ms slices let the loop look at its 20 s deadline even when the server prints
            // nothing.
            if (poll(&fd, 1, 100) <= 0) continue;
            char buffer[4096];
            const ssize_t got = read(errFd_, buffer, sizeof(buffer));
            if (got <= 0) break;
            text.append(buffer, static_cast<std::size_t>(got));
            const std::size_t at = text.find(marker);
            // Waits for the end of the line, because a read may stop in the middle of the port:
            // "8080" cut after two digits would parse as 80.
            if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
                const std::string url = text.substr(at + marker.size());
                port_ = std::atoi(url.c_str() + url.rfind(':') + 1);
                break;
            }
        }
        if (port_ <= 0) {
            // Reaps the child here, since Fail will not run the destructor.
            Stop();
            Fail("the server did not start: " + text);
        }
        // Without a reader the pipe would fill up and the server would block on its next log
        // write. The thread starts after the loop above, so the two do not compete for the same
        // bytes.
        drainer_ = std::thread([fd = errFd_] {
            char buffer[65536];
            while (read(fd, buffer, sizeof(buffer)) > 0) {}
        });
    }
    ~Server() { Stop(); }
    int Port() const { return port_; }

    // The order matters: once the server is dead its write end is closed, the drainer reads end of
    // file and can be joined, and only then is the descriptor closed. Resetting pid_ and errFd_
    // makes a second call, such as the destructor's after main's, do nothing.
    void Stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (drainer_.joinable()) drainer_.join();
        if (errFd_ >= 0) close(errFd_);
        errFd_ = -1;
    }

private:
    pid_t pid_ = -1;
    int errFd_ = -1;
    int port_ = -1;
    std::thread drainer_;
};

const char kUser[] = "ibench:pw";

std::string Send(int port, const std::string& method, const std::string& body) {
    const auto reply =
        HttpExchange(port, false,
                     HttpRequestText("POST", "/cimom",
                                     {{"Content-Type", "application/xml; charset=\"utf-8\""},
                                      {"CIMOperation", "MethodCall"},
                                      {"CIMMethod", method},
                                      {"CIMObject", "root%2Finterop"},
                                      {"Authorization", Basic(kUser)}},
                                     body));
    // This text lacks "<IMETHODRESPONSE", so the caller's check treats a lost connection as a
    // failed request.
    return reply ? reply->body : "no reply";
}

// A counter of the server's /metrics for our destination, or -1.
long Metric(int port, const std::string& name) {
    const auto reply = HttpExchange(
        port, false, HttpRequestText("GET", "/metrics", {{"Authorization", Basic(kUser)}}));
    if (!reply) return -1;
    // The leading newline ties the match to the start of a line, and the trailing space puts the
    // value right after the key.
    const std::string key = "\n" + name + "{destination=\"ibench\"} ";
    const std::size_t at = reply->body.find(key);
    return at == std::string::npos ? -1 : std::atol(reply->body.c_str() + at + key.size());
}

// Each child is recorded by pid with the moment just before its fork. Await and Report join these
// with the listener's arrivals through the pid.
struct Phase {
    const char* label;
    std::map<pid_t, Clock::time_point> forked;
    Clock::time_point first, last;  // first and last fork
};

// Linux names a process after the last part of the path given to exec, here the link and not its
// target. The 600 s sleep keeps the child alive until main kills it, and the death signal covers
// an early exit of the benchmark.
pid_t StartChild(const std::string& link) {
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        execl(link.c_str(), "hvkibench", "600", static_cast<char*>(nullptr));
        _exit(127);
    }
    if (pid < 0) Fail(std::string("fork: ") + std::strerror(errno));
    return pid;
}

// Until every child of the phase has arrived, or kPatience after its last fork.
void Await(Listener& listener, const Phase& phase) {
    // The 20 ms polling only decides how soon the wait ends; delays use the time stamps Serve
    // took, so they do not depend on it.
    while (Clock::now() < phase.last + kPatience) {
        const auto arrivals = listener.Arrivals();
        std::size_t seen = 0;
        for (const auto& [pid, at] : phase.forked) seen += arrivals.count(pid);
        if (seen == phase.forked.size()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void Report(const Phase& phase, const std::map<pid_t, Clock::time_point>& arrivals) {
    std::vector<double> delays;
    // Starting from the first fork leaves span at 0 when nothing arrived, which suppresses the
    // rate line and its division.
    Clock::time_point lastArrival = phase.first;
    for (const auto& [pid, at] : phase.forked) {
        const auto found = arrivals.find(pid);
        // Children without an arrival are left out of the percentiles and show up only in the "not
        // within" count.
        if (found == arrivals.end()) continue;
        delays.push_back(std::chrono::duration<double, std::milli>(found->second - at).count());
        lastArrival = std::max(lastArrival, found->second);
    }
    std::sort(delays.begin(), delays.end());
    // Takes the sorted element at the truncated index without interpolating: for 200 delays p99 is
    // 0.99 * 199 = 197.01, so element 197, and p50 is element 99.
    const auto quantile = [&](double q) {
        return delays.empty() ? 0.0 : delays[static_cast<std::size_t>(q * (delays.size() - 1))];
    };
    const double forkSeconds = std::chrono::duration<double>(phase.last - phase.first).count();
    const double span = std::chrono::duration<double>(lastArrival - phase.first).count();
    std::printf("%s: %zu forks in %.3f s, %zu arrived, %zu not within %lld s\n", phase.label,
                phase.forked.size(), forkSeconds, delays.size(),
                phase.forked.size() - delays.size(), static_cast<long long>(kPatience.count()));
    std::printf(
        "%s: fork -> CIM_InstCreation at the listener: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
        phase.label, quantile(0.5), quantile(0.99), delays.empty() ? 0.0 : delays.back());
    if (span > 0)
        std::printf("%s: %.0f indications/s (first fork to last arrival, %.3f s)\n", phase.label,
                    delays.size() / span, span);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char* argv[]) {
    std::string inventory = HVK_BINARY_DIR "/bin/hvk-inventory";
    long paced = 200, interval = 20, burst = 1000;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Advances i past the value it consumes. An option given last without a value yields an
        // empty string, which atol reads as 0.
        const auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
        if (arg == "--inventory") inventory = next();
        else if (arg == "--paced") paced = std::atol(next().c_str());
        else if (arg == "--interval") interval = std::atol(next().c_str());
        else if (arg == "--burst") burst = std::atol(next().c_str());
        else {
            std::fprintf(stderr,
                         "usage: %s [--inventory PATH] [--paced N] [--interval MS] [--burst N]\n",
                         argv[0]);
            return 2;
        }
    }
    // A request to a server that has died then fails with an error instead of killing the
    // benchmark.
    signal(SIGPIPE, SIG_IGN);

    char dirTemplate[] = "/tmp/hvk-ibench-XXXXXX";
    if (!mkdtemp(dirTemplate)) Fail("mkdtemp");
    const std::string dir = dirTemplate;
    crypt_data data{};
    const char* hash = crypt_r("pw", "$6$ibench$", &data);
    // crypt_r may signal failure by null or by a string starting with '*', so both are checked.
    if (!hash || hash[0] != '$') Fail("crypt_r");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the server starts.
    std::ofstream(dir + "/users") << "ibench:" << hash << "\n";
    const std::string link = dir + "/hvkibench";
    std::filesystem::create_symlink("/bin/sleep", link);

    // Declared outside the server's block: its port is needed for the destination, and it must
    // outlive the server that posts to it.
    Listener listener;
    std::vector<pid_t> children;
    {
        Server server({inventory, "--serve", "127.0.0.1:0", "--log-level", "0", "--plugin",
                       HVK_PLUGIN_BUILD_DIR "/libunixprocess.pi.so", "--auth-file", dir + "/users",
                       "--state-dir", dir});
        const std::string destination = "http://127.0.0.1:" + std::to_string(listener.Port()) + "/";
        // The order is needed, as the subscription refers to the filter and the destination by
        // name.
        for (const std::string& body :
             {CreateFilter("ibench-created",
                           "SELECT * FROM CIM_InstCreation WHERE SourceInstance ISA "
                           "ZORQM_UnixProcess AND SourceInstance.Name = 'hvkibench'"),
              CreateDestination("ibench", destination),
              CreateSubscription("ibench-created", "ibench")}) {
            const std::string reply = Send(server.Port(), "CreateInstance", body);
            // A method response can itself carry an ERROR element, so finding the response tag
            // alone does not prove success.
            if (reply.find("<IMETHODRESPONSE") == std::string::npos ||
                reply.find("<ERROR") != std::string::npos)
                Fail("CreateInstance: " + reply);
        }
        // The event source's first scan, before the first child.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));

        // count children, `gap` apart (none: as fast as fork goes).
        const auto run = [&](const char* label, long count, std::chrono::milliseconds gap) {
            Phase phase{label, {}, {}, {}};
            phase.first = Clock::now();
            for (long i = 0; i < count; ++i) {
                // Due times are computed from the start of the phase, so a slow fork does not
                // shift later ones: at 20 ms, child 10 is due at 200 ms. With a gap of 0 the time
                // has already passed and there is no wait.
                std::this_thread::sleep_until(phase.first + i * gap);
                // Taken before the fork, so the delay includes the cost of fork itself.
                const auto at = Clock::now();
                const pid_t pid = StartChild(link);
                phase.forked[pid] = at;
                phase.last = at;
                // Children are not reaped until the end. Even one that exits early keeps its pid,
                // so the burst cannot reuse a pid whose arrival the paced phase already recorded.
                children.push_back(pid);
            }
            Await(listener, phase);
            Report(phase, listener.Arrivals());
        };
        run("paced", paced, std::chrono::milliseconds(interval));
        run("burst", burst, std::chrono::milliseconds(0));

        // The counters come from the running server, so they are read before Stop.
        std::printf("listener: %ld POSTs; server: sent %ld, dropped %ld\n", listener.Posts(),
                    Metric(server.Port(), "hvk_indications_sent_total"),
                    Metric(server.Port(), "hvk_indications_dropped_total"));
        // All are signalled before the first wait, so they die side by side rather than one after
        // another.
        for (const pid_t pid : children) kill(pid, SIGKILL);
        for (const pid_t pid : children) {
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
        }
        // The server keeps its state in dir, so it has to be gone before the directory is removed.
        server.Stop();
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return 0;
}
