// Times hvk-inventory --serve over this machine's processes: EnumerateInstanceNames,
// EnumerateInstances, EnumerateInstances with a PropertyList of the written
// properties, and EnumerateInstances of ZORQM_UnixProcess, with 1, 8 and 64
// clients, each on one kept-alive connection or on a new connection per
// request; then the server's memory after a burst of sequential requests
// over 5,000 idle children, and with 1,000 idle connections over HTTP and
// over HTTPS; then, at 500 processes, its peak RSS while 1,000 connections
// each ask for EnumerateInstances of CIM_Process and never read, with a
// legitimate client's latency meanwhile (target: under 256 MiB); then, at
// 2,000 processes, AssociatorNames from the operating system to its
// processes against EnumerateInstanceNames of CIM_Process, and Associators
// from one process to its OS against GetInstance of it (targets: 1.2x);
// then, at 2,200 processes and 64 clients, EnumerateInstanceNames of
// ZORQM_UnixProcess and the peak RSS, against an earlier build (--baseline).
//
//   hvk-server-bench --inventory BIN [--requests N] [--idle N]
//                    [--slow-readers N] [--slow-processes N]
//                    [--operation LABEL]... [--clients 1,8,64]
//                    [--burst-children N] [--burst-requests N]
//                    [--assoc-processes N] [--assoc-requests N] [--baseline BIN]
//                    [--keep-up-processes N] [--keep-up-clients N] [--keep-up-rounds N]
//                    [-- SERVER-ARG...]
//
// Each row: requests/s, the median and 99th percentile latency, and the
// server's peak RSS during the row (VmHWM, reset before each row where
// /proc/PID/clear_refs lets it).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/ChildFarm.h"
#include "catalog/ClassCatalog.h"
#include "tests/server/CimRequests.h"
#include "tests/server/HttpTestClient.h"

namespace {

using Clock = std::chrono::steady_clock;

// A default-constructed Options is the full run: ParseOptions overwrites only the fields whose
// flags are given. Zero in burstRequests, idle, slowReaders, assocProcesses or keepUpProcesses
// makes main skip that whole stage.
struct Options {
    std::string inventory;
    int requests = 800;  // per row, spread over the clients
    int idle = 1000;
    int slowReaders = 1000;
    std::size_t slowProcesses = 500;      // processes in /proc for that row
    std::vector<std::string> operations;  // labels of the rows to run; empty: all
    std::vector<int> clients{1, 8, 64};
    std::vector<std::string> serverArgs;
    std::size_t burstChildren = 5000;
    int burstRequests = 30;
    std::size_t assocProcesses = 2000;  // 0: no association rows
    int assocRequests = 100;
    // The keep-up rows: EnumerateInstanceNames of ZORQM_UnixProcess with
    // keepUpClients clients at keepUpProcesses processes, this build against
    // baseline (an earlier build's hvk-inventory) in interleaved rounds.
    std::string baseline;
    std::size_t keepUpProcesses = 2200;  // 0: no keep-up rows
    int keepUpClients = 64;
    int keepUpRounds = 3;
};

// One server child; stderr (its listening line, then its access log) is
// drained for the whole run so it never blocks.
class Server {
public:
    // Returns only once the child has printed its listening line and port_ is known, so callers
    // can use Port() straight away. A child that never gets that far ends in Fail.
    Server(const Options& options, const std::vector<std::string>& extra,
           const std::string& binary = {}) {
        // Port 0 has the kernel pick a free port, which is why the real one must be read back from
        // stderr. Arguments given after "--" come next, and the row's own extras last.
        std::vector<std::string> argv = {binary.empty() ? options.inventory : binary, "--serve",
                                         "127.0.0.1:0", "--log-level", "0"};
        argv.insert(argv.end(), options.serverArgs.begin(), options.serverArgs.end());
        argv.insert(argv.end(), extra.begin(), extra.end());
        int err[2];
        // Close-on-exec keeps both pipe ends out of the server image and of later programs. The
        // copy that dup2 puts on descriptor 2 does not inherit the flag, so the server's stderr
        // survives the exec.
        if (pipe2(err, O_CLOEXEC) != 0) Fail("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            const int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(err[1], 2);
            std::vector<char*> args;
            // execv needs a null-terminated array of writable pointers. These point into the
            // strings of argv, which live until the exec replaces the process.
            for (auto& arg : argv) args.push_back(arg.data());
            args.push_back(nullptr);
            execv(args[0], args.data());
            // Reached only when execv fails. _exit skips the exit handlers and stdio flush that
            // would repeat output buffered by the parent before the fork; the parent then sees end
            // of file on the pipe.
            _exit(127);
        }
        // The parent must drop its write end, or read would never report end of file after the
        // server exits, and the drainer joined in Stop would hang.
        close(err[1]);
        errFd_ = err[0];
        std::string text;
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        const std::string marker = "serving CIM-XML on ";
        // The poll waits at most 100 ms at a time, so the 20 second deadline is checked even when
        // the server prints nothing.
        while (Clock::now() < deadline) {
            pollfd fd{errFd_, POLLIN, 0};
            if (poll(&fd, 1, 100) <= 0) continue;
            char buffer[4096];
            const ssize_t n = read(errFd_, buffer, sizeof(buffer));
            // End of file here means that the child has closed its stderr, normally by exiting.
            // The loop ends at once with port_ still -1 instead of waiting out the deadline.
            if (n <= 0) break;
            text.append(buffer, static_cast<std::size_t>(n));
            const auto at = text.find(marker);
            // A read may deliver part of the line, so text accumulates until a newline follows the
            // marker. Parsing sooner could take 432 from a port that is really 43210.
            if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
                const std::string url = text.substr(at + marker.size());
                port_ = std::atoi(url.c_str() + url.rfind(':') + 1);
                break;
            }
        }
        if (port_ <= 0) {
            // A constructor that throws does not run its own destructor, so the child has to be
            // ended by hand here. The drainer is not started yet, and Stop skips the join.
            Stop();
            Fail("the server did not start: " + text);
        }
        // The descriptor is captured by value, so the thread never touches the Server object. It
        // ends when read returns 0, that is, once the server has exited and the write end is
        // closed.
        drainer_ = std::thread([fd = errFd_] {
            char buffer[65536];
            while (read(fd, buffer, sizeof(buffer)) > 0) {}
        });
    }
    ~Server() { Stop(); }

    int Port() const { return port_; }

    // Writing 5 makes Linux reset VmHWM to the current RSS. A failed write goes unnoticed, and the
    // next reading is then the peak since the server started or was last reset.
    void ResetPeak() const {
        std::ofstream("/proc/" + std::to_string(pid_) + "/clear_refs") << "5";
    }
    // kB from /proc/PID/status, or -1.
    long StatusField(const char* name) const {
        // The name must include its colon, as in "VmHWM:". For the line "VmHWM:   98304 kB" atol
        // skips the blanks and stops at the unit, giving 98304, which callers print as 96.0 MiB. A
        // process that is gone gives -1.
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind(name, 0) == 0) return std::atol(line.c_str() + std::strlen(name));
        }
        return -1;
    }

    // The order matters: the server's exit gives the drainer its end of file, the join then
    // returns, and only after that is the descriptor closed, so it is never closed under a blocked
    // read. Resetting the members makes a second call, such as the destructor's, do nothing.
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

// Latencies are in milliseconds. peakKb stays -1 when /proc gives no figure.
struct Row {
    double perSecond = 0, p50 = 0, p99 = 0;
    int failures = 0;
    long peakKb = -1;
};

// Picks the nearest rank and does not interpolate, so the values must already be in ascending
// order. With 100 samples, 0.99 gives 0.99 * 99 + 0.5 = 98.51, so index 98; with 30 samples it
// gives index 29, the slowest request. No samples give 0.
double Percentile(std::vector<double>& sorted, double fraction) {
    if (sorted.empty()) return 0;
    const std::size_t at =
        std::min(sorted.size() - 1, static_cast<std::size_t>(fraction * (sorted.size() - 1) + 0.5));
    return sorted[at];
}

// A CIM error arrives with HTTP status 200 and an ERROR element in the body, so the status alone
// proves nothing. The closing CIM tag shows that the body came through to its end.
bool Answered(const std::optional<HttpReply>& reply) {
    return reply && reply->status == 200 && reply->body.find("<ERROR") == std::string::npos &&
           reply->body.find("</CIM>") != std::string::npos;
}

// Each client waits for its reply before it sends the next request, so there are at most `clients`
// requests in flight and the rate depends on the latency.
Row RunRow(const Server& server, const std::string& method, const std::string& params, int clients,
           bool keepAlive, int requests) {
    const std::string request = CimPostText(method, CimCall(method, params));
    // Integer division drops the remainder: 800 requests over 64 clients are 12 each, 768 in all.
    // With fewer requests than clients, each client still sends one.
    const int each = std::max(1, requests / clients);
    // Each thread appends only to its own inner vector, and the outer one is never resized while
    // they run, so no lock is needed. The failure count is shared and therefore atomic.
    std::vector<std::vector<double>> latencies(clients);
    std::atomic<int> failures{0};
    server.ResetPeak();
    const auto begin = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            std::unique_ptr<HttpTestConnection> connection;
            for (int r = 0; r < each; ++r) {
                const auto start = Clock::now();
                // Opening happens inside the timed stretch. A row with new connections pays for a
                // connect in every request, a keep-alive row normally only in each client's first.
                if (!connection) connection = HttpTestConnection::Open(server.Port(), false);
                std::optional<HttpReply> reply;
                if (connection && connection->Send(request)) reply = connection->Read();
                // A failed request is timed and counted in the rate like an answered one, so the
                // row's figures have to be read together with its failures.
                latencies[c].push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - start).count());
                if (!Answered(reply)) ++failures;
                // Without a reply the state of the stream is unknown, so the connection is dropped
                // as it is when the server announces a close. The next request opens another
                // within its own time.
                if (!keepAlive || !reply || reply->Header("Connection") == "close") {
                    connection.reset();
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // Wall time over all clients, thread starts included, so 768 requests in 2 seconds make 384
    // requests/s however many clients sent them.
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    std::vector<double> all;
    for (const auto& list : latencies) all.insert(all.end(), list.begin(), list.end());
    std::sort(all.begin(), all.end());
    Row row;
    row.perSecond = all.size() / seconds;
    row.p50 = Percentile(all, 0.50);
    row.p99 = Percentile(all, 0.99);
    row.failures = failures;
    row.peakKb = server.StatusField("VmHWM:");
    return row;
}

// Opens count connections (a TLS handshake each for tls), sends one
// request on each, and reports the server's RSS while they all sit idle.
void IdleRow(const Server& server, bool tls, int count) {
    const long before = server.StatusField("VmRSS:");
    server.ResetPeak();
    const std::string request =
        CimPostText("EnumerateInstanceNames", CimCall("EnumerateInstanceNames", ClassNameParam()));
    // Fifty threads share the opening, each taking every fiftieth index: thread 3 opens
    // connections 3, 53, 103 and so on. For 1,000 connections that is 20 each, stored in the
    // thread's own list.
    constexpr int kThreads = 50;
    std::vector<std::vector<std::unique_ptr<HttpTestConnection>>> held(kThreads);
    std::atomic<int> open{0}, answered{0};
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = t; i < count && Clock::now() < deadline; i += kThreads) {
                auto connection =
                    HttpTestConnection::Open(server.Port(), tls, nullptr, std::chrono::seconds(5));
                // A connection that cannot be opened is not retried; the thread moves to its next
                // index, and the printed open count falls below the requested one.
                if (!connection) continue;
                ++open;
                if (connection->Send(request) && Answered(connection->Read())) ++answered;
                // Kept even when unanswered. The connections must outlive the RSS reading below,
                // and they close only when held is destroyed on return.
                held[t].push_back(std::move(connection));
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // Gives the server time to finish its work on the last replies, so that the RSS read next is
    // that of idle connections.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long rss = server.StatusField("VmRSS:");
    const long peak = server.StatusField("VmHWM:");
    std::printf(
        "%-5s idle  %5d open, %5d answered   RSS %6.1f MiB (%.1f before)   peak %6.1f MiB\n",
        tls ? "HTTPS" : "HTTP", open.load(), answered.load(), rss / 1024.0, before / 1024.0,
        peak / 1024.0);
}

// Memory given back: the server's RSS once it is up, its peak during
// `requests` sequential EnumerateInstances of CIM_Process over `children`
// idle processes (a new connection each, so the requests land on any
// worker), and its RSS after two idle seconds.
void BurstRow(const Options& options) {
    CheckRoom(options.burstChildren);
    ChildFarm farm;
    // burstChildren counts the children themselves, not the total in /proc as the association,
    // slow-reader and keep-up sizes do. The farm is declared before the server, so on return the
    // server stops first and the children go after it.
    farm.GrowTo(options.burstChildren);
    const Server server(options, {});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long before = server.StatusField("VmRSS:");
    // Reset after the first RSS reading, so that the peak covers the requests and not the server's
    // start.
    server.ResetPeak();
    const std::string request =
        CimPostText("EnumerateInstances", CimCall("EnumerateInstances", ClassNameParam()));
    int failures = 0;
    for (int i = 0; i < options.burstRequests; ++i) {
        auto connection = HttpTestConnection::Open(server.Port(), false);
        if (!connection || !connection->Send(request) || !Answered(connection->Read())) ++failures;
    }
    const long peak = server.StatusField("VmHWM:");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long after = server.StatusField("VmRSS:");
    std::printf(
        "burst %5zu processes, %3d sequential EI: RSS before %6.1f MiB, peak %6.1f MiB, "
        "idle after %6.1f MiB (%.2f x before), %d failed\n",
        farm.Size(), options.burstRequests, before / 1024.0, peak / 1024.0, after / 1024.0,
        before > 0 ? static_cast<double>(after) / before : 0.0, failures);
    // Redirected output is buffered in blocks; flushing keeps this result visible during the long
    // stages that follow, and in the log if one of them fails.
    std::fflush(stdout);
}

// count connections each send one EnumerateInstances of CIM_Process and
// never read; a legitimate client meanwhile asks for instance names over
// the write deadline and a little more.
void SlowReaderRow(const Server& server, int count) {
    server.ResetPeak();
    const std::string request = CimPostText(
        "EnumerateInstances", CimCall("EnumerateInstances", ClassNameParam("CIM_Process")));
    std::vector<int> readers;
    // Bare sockets are used because nothing may read from them: once the socket buffers are full,
    // the rest of each reply is the server's to hold. The loop stops at the first failed connect,
    // and the row prints how many readers it really had.
    for (int i = 0; i < count; ++i) {
        const int fd = ConnectLoopback(server.Port());
        if (fd < 0) break;
        if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) > 0) readers.push_back(fd);
    }
    const std::string names =
        CimPostText("EnumerateInstanceNames", CimCall("EnumerateInstanceNames", ClassNameParam()));
    std::vector<double> latencies;
    int failures = 0;
    // With a 50 ms pause after each probe, the 12 seconds give at most about 240 samples, fewer as
    // the replies get slower. Every probe uses a connection of its own.
    const auto end = Clock::now() + std::chrono::seconds(12);
    while (Clock::now() < end) {
        const auto start = Clock::now();
        if (!Answered(HttpExchange(server.Port(), false, names))) ++failures;
        latencies.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const long peak = server.StatusField("VmHWM:");
    // The readers stay open until the peak has been read; closing them earlier would let the
    // server drop the pending replies and relieve the very load being measured.
    for (int fd : readers) close(fd);
    std::sort(latencies.begin(), latencies.end());
    std::printf(
        "HTTP  slow readers %5zu unread EnumerateInstances CIM_Process at %zu processes   "
        "peak %6.1f MiB   legitimate p50 %.1f ms p99 %.1f ms, %d failed of %zu\n",
        readers.size(), CountProcesses(), peak / 1024.0, Percentile(latencies, 0.50),
        Percentile(latencies, 0.99), failures, latencies.size());
}

// The INSTANCENAME of the first instance of the class, or empty.
std::string FirstInstanceName(const Server& server, const std::string& className) {
    const auto reply =
        HttpExchange(server.Port(), false,
                     CimPostText("EnumerateInstanceNames",
                                 CimCall("EnumerateInstanceNames", ClassNameParam(className))));
    if (!Answered(reply)) return {};
    // Cuts the element out with both its tags, so that it can go unchanged into an ObjectName or
    // InstanceName parameter. When no opening tag is found, the second search starts at npos and
    // fails too, and the check below covers both.
    const std::size_t start = reply->body.find("<INSTANCENAME");
    const std::size_t end = reply->body.find("</INSTANCENAME>", start);
    if (start == std::string::npos || end == std::string::npos) return {};
    return reply->body.substr(start, end + std::strlen("</INSTANCENAME>") - start);
}

// Each association row beside the row it is measured against, with the
// ratio of their medians.
void AssociationRows(const Options& options) {
    ChildFarm farm;
    const std::size_t now = CountProcesses();
    // assocProcesses is a total: with 180 processes already running and 2,000 wanted, 1,820
    // children are added. A machine that already has more gets none, and the heading prints the
    // actual count.
    if (now < options.assocProcesses) farm.GrowTo(options.assocProcesses - now);
    Server server(options, {});
    const std::string os = FirstInstanceName(server, "CIM_OperatingSystem");
    const std::string process = FirstInstanceName(server, kProcessClassName);
    const std::string unixProcess = FirstInstanceName(server, kUnixProcessClassName);
    // The rows below need all three names, the operating system's in two of them, so one missing
    // name skips the whole stage without failing the run.
    if (os.empty() || process.empty() || unixProcess.empty()) {
        std::printf("associations: skipped, no CIM_OperatingSystem instance (system plug-in)\n");
        return;
    }
    auto param = [](const char* name, const std::string& value) {
        return "<IPARAMVALUE NAME=\"" + std::string(name) + "\">" + value + "</IPARAMVALUE>";
    };
    // Limits both association operations to CIM_OSProcess, so that links through other association
    // classes do not enter the comparison.
    const std::string osProcess = param("AssocClass", "<CLASSNAME NAME=\"CIM_OSProcess\"/>");
    const struct {
        const char* label;
        const char* method;
        std::string params;
        const char* baseLabel;
        const char* baseMethod;
        std::string baseParams;
    } pairs[] = {
        {"AssociatorNames OS->procs", "AssociatorNames", param("ObjectName", os) + osProcess,
         "EIN CIM_Process", "EnumerateInstanceNames", ClassNameParam("CIM_Process")},
        {"Associators proc->OS", "Associators", param("ObjectName", process) + osProcess,
         "GetInstance proc", "GetInstance", param("InstanceName", process)},
        // The Unix class reads only the one process (a narrowed request).
        {"Associators unixproc->OS", "Associators", param("ObjectName", unixProcess) + osProcess,
         "GetInstance OS", "GetInstance", param("InstanceName", os)},
    };
    std::printf("at %zu processes, 1 client, keep-alive, %d requests a row\n", CountProcesses(),
                options.assocRequests);
    for (const auto& pair : pairs) {
        // The base runs just before its row, on the same server and over the same processes, so
        // the ratio compares the operations alone. A base median of 10 ms and a row median of 11.5
        // ms print 1.15x, within the target.
        const Row base =
            RunRow(server, pair.baseMethod, pair.baseParams, 1, true, options.assocRequests);
        const Row row = RunRow(server, pair.method, pair.params, 1, true, options.assocRequests);
        for (const auto& [label, measured] :
             {std::pair<const char*, const Row&>{pair.baseLabel, base}, {pair.label, row}}) {
            std::printf("%-26s %9.1f req/s p50 %8.2f ms p99 %8.2f ms peak %7.1f MiB %d failed\n",
                        label, measured.perSecond, measured.p50, measured.p99,
                        measured.peakKb / 1024.0, measured.failures);
        }
        std::printf("%-26s %.2fx the median of %s (target <= 1.20x)\n", pair.label,
                    base.p50 > 0 ? row.p50 / base.p50 : 0.0, pair.baseLabel);
        std::fflush(stdout);
    }
}

// Puts a throwaway key and certificate in a new directory and hands its path back through dir; the
// caller removes it. The key is left unencrypted, so the server can load it without a passphrase.
std::string MakeCertificate(std::string& dir) {
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/hvk-server-bench-XXXXXX";
    if (!mkdtemp(pattern)) Fail("mkdtemp");
    dir = pattern;
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + dir +
        "/key.pem -out " + dir + "/cert.pem -days 1 -subj /CN=127.0.0.1 2>/dev/null";
    if (std::system(command.c_str()) != 0) Fail("openssl could not make a certificate");
    return dir;
}

// Each build's rate and peak RSS, the median of the rounds (each round
// starts a fresh server of each build, in turn).
void KeepUpRows(const Options& options) {
    // One farm serves all rounds, so both builds list the same idle children.
    ChildFarm farm;
    const std::size_t now = CountProcesses();
    if (now < options.keepUpProcesses) farm.GrowTo(options.keepUpProcesses - now);
    std::vector<std::string> builds = {options.inventory};
    if (!options.baseline.empty()) builds.push_back(options.baseline);
    const std::string params = ClassNameParam(kUnixProcessClassName);
    std::printf(
        "\nkeep-up: EnumerateInstanceNames of ZORQM_UnixProcess at %zu processes, %d clients, "
        "keep-alive, %d requests a row, %d rounds\n",
        CountProcesses(), options.keepUpClients, options.requests, options.keepUpRounds);
    std::vector<std::vector<double>> rates(builds.size()), peaks(builds.size());
    for (int round = 0; round < options.keepUpRounds; ++round) {
        // Taking the builds in turn within a round spreads a slow drift of the machine's load over
        // both, where running one build's rounds first would charge it to one of them.
        for (std::size_t b = 0; b < builds.size(); ++b) {
            // Destroyed at the end of each pass, so two builds never compete for the cores and
            // each peak belongs to a fresh process.
            Server server(options, {}, builds[b]);
            const Row row = RunRow(server, "EnumerateInstanceNames", params, options.keepUpClients,
                                   true, options.requests);
            rates[b].push_back(row.perSecond);
            peaks[b].push_back(row.peakKb / 1024.0);
            std::printf("  %-60s %9.1f req/s p50 %8.2f ms p99 %8.2f ms peak %7.1f MiB %d failed\n",
                        builds[b].c_str(), row.perSecond, row.p50, row.p99, row.peakKb / 1024.0,
                        row.failures);
            std::fflush(stdout);
        }
    }
    // Takes a copy because it sorts. It needs at least one value, which the floor of 1 on
    // --keep-up-rounds ensures. Three rounds give the middle one; an even count gives the upper of
    // the two middle values.
    const auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    std::printf("target peak RSS <= 96 MiB: %.1f MiB %s\n", median(peaks[0]),
                median(peaks[0]) <= 96 ? "met" : "MISSED");
    // Without --baseline there is no second entry in rates or peaks to compare with.
    if (builds.size() < 2) return;
    const double ratio = median(rates[0]) / median(rates[1]);
    std::printf(
        "target EnumerateInstanceNames/s >= 2x the earlier build: %.1f against %.1f, "
        "%.2fx %s (its peak %.1f MiB)\n",
        median(rates[0]), median(rates[1]), ratio, ratio >= 2 ? "met" : "MISSED", median(peaks[1]));
}

// A process may raise its soft limit to the hard one without privileges. A usual soft limit of
// 1,024 leaves little room beside 1,000 connections. Children inherit the limit, so this has to
// run before the first Server is started.
void RaiseFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

Options ParseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Advances i past the value, so the loop does not take it for an option. A flag at the
        // very end of the line fails here.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) Fail(arg + " needs a value");
            return argv[++i];
        };
        // atoi gives 0 for text that is no number, and the floors in this chain then decide:
        // --requests becomes 1, while --idle becomes 0 and turns its stage off.
        if (arg == "--inventory") options.inventory = value();
        else if (arg == "--requests") options.requests = std::max(1, std::atoi(value().c_str()));
        else if (arg == "--idle") options.idle = std::max(0, std::atoi(value().c_str()));
        else if (arg == "--slow-readers")
            options.slowReaders = std::max(0, std::atoi(value().c_str()));
        else if (arg == "--slow-processes")
            options.slowProcesses = std::strtoul(value().c_str(), nullptr, 10);
        else if (arg == "--operation") options.operations.push_back(value());
        else if (arg == "--burst-children") options.burstChildren = ParseCounts(value()).front();
        else if (arg == "--burst-requests")
            options.burstRequests = std::max(0, std::atoi(value().c_str()));
        else if (arg == "--assoc-processes")
            options.assocProcesses = std::strtoul(value().c_str(), nullptr, 10);
        else if (arg == "--baseline") options.baseline = value();
        else if (arg == "--keep-up-processes")
            options.keepUpProcesses = static_cast<std::size_t>(std::atol(value().c_str()));
        else if (arg == "--keep-up-clients")
            options.keepUpClients = std::max(1, std::atoi(value().c_str()));
        else if (arg == "--keep-up-rounds")
            options.keepUpRounds = std::max(1, std::atoi(value().c_str()));
        else if (arg == "--assoc-requests")
            options.assocRequests = std::max(1, std::atoi(value().c_str()));
        else if (arg == "--clients") {
            // A given list replaces the default 1, 8 and 64 instead of extending it: "1,4" leaves
            // exactly 1 and 4.
            options.clients.clear();
            std::istringstream list(value());
            for (std::string item; std::getline(list, item, ',');)
                options.clients.push_back(std::max(1, std::atoi(item.c_str())));
        } else if (arg == "--") {
            // Everything after "--" goes to each server as it stands, so options of this program
            // have to come before it.
            options.serverArgs.assign(argv + i + 1, argv + argc);
            break;
        } else {
            Fail(
                "usage: hvk-server-bench --inventory BIN [--requests N] [--idle N] "
                "[--slow-readers N] [--slow-processes N] "
                "[--operation LABEL]... [--clients 1,8,64] [--burst-children N] "
                "[--burst-requests N] [--assoc-processes N] [--assoc-requests N] "
                "[--baseline BIN] [--keep-up-processes N] [--keep-up-clients N] "
                "[--keep-up-rounds N] "
                "[-- SERVER-ARG...]");
        }
    }
    if (options.inventory.empty()) Fail("--inventory is required");
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const Options options = ParseOptions(argc, argv);
        // A write to a connection that the server has closed then returns an error, which is
        // counted as a failed request, instead of killing the benchmark. An ignored signal stays
        // ignored across execv, so the servers start with it ignored too.
        signal(SIGPIPE, SIG_IGN);
        RaiseFileLimit();
        std::printf("server: %s --serve 127.0.0.1:0 on %u cores; %d requests a row\n",
                    options.inventory.c_str(), std::thread::hardware_concurrency(),
                    options.requests);
        {
            // The enclosing block ends this server before the later stages, which start their own,
            // so no memory figure carries over from one stage to another.
            Server server(options, {});
            std::printf("%-24s %7s %-10s %9s %9s %9s %10s %s\n", "operation", "clients",
                        "connection", "req/s", "p50 ms", "p99 ms", "peak MiB", "failed");
            // The third row asks for the properties the plug-in writes: the
            // reply of the instance operations before the NULL properties.
            std::string written = "<IPARAMVALUE NAME=\"PropertyList\"><VALUE.ARRAY>";
            for (std::string_view name : FindClass(kProcessClassName)->written) {
                written += "<VALUE>" + std::string(name) + "</VALUE>";
            }
            written += "</VALUE.ARRAY></IPARAMVALUE>";
            const struct {
                const char* label;
                const char* method;
                std::string params;
            } operations[] = {
                {"EnumerateInstanceNames", "EnumerateInstanceNames", ClassNameParam()},
                {"EnumerateInstances", "EnumerateInstances", ClassNameParam()},
                {"EI PropertyList=written", "EnumerateInstances", ClassNameParam() + written},
                {"EI ZORQM_UnixProcess", "EnumerateInstances",
                 ClassNameParam(kUnixProcessClassName)},
            };
            for (const auto& operation : operations) {
                // This is the printed label, which --operation has to match exactly, spaces
                // included, as in "EI ZORQM_UnixProcess". The request itself uses
                // operation.method. The filter covers only this table; the later stages run
                // regardless.
                const char* method = operation.label;
                if (!options.operations.empty() &&
                    std::find(options.operations.begin(), options.operations.end(), method) ==
                        options.operations.end())
                    continue;
                for (const int clients : options.clients) {
                    // By default 4 operations, 3 client counts and 2 connection modes make 24
                    // rows.
                    for (const bool keepAlive : {true, false}) {
                        const Row row = RunRow(server, operation.method, operation.params, clients,
                                               keepAlive, options.requests);
                        std::printf("%-24s %7d %-10s %9.1f %9.1f %9.1f %10.1f %d\n", method,
                                    clients, keepAlive ? "keep-alive" : "new", row.perSecond,
                                    row.p50, row.p99, row.peakKb / 1024.0, row.failures);
                        std::fflush(stdout);
                    }
                }
            }
        }
        if (options.burstRequests > 0) BurstRow(options);
        if (options.idle > 0) {
            {
                Server server(options, {});
                IdleRow(server, false, options.idle);
            }
            std::string dir;
            MakeCertificate(dir);
            {
                Server server(options,
                              {"--tls-cert", dir + "/cert.pem", "--tls-key", dir + "/key.pem"});
                IdleRow(server, true, options.idle);
            }
            // Runs after the block above has stopped the server that was given these files.
            std::system(("rm -rf " + dir).c_str());
        }
        if (options.slowReaders > 0) {
            ChildFarm farm;
            const std::size_t now = CountProcesses();
            // slowProcesses is a total as well: with 180 running and 500 wanted, 320 children are
            // started. They are there before the server and its readers, so each reply covers
            // them.
            if (now < options.slowProcesses) farm.GrowTo(options.slowProcesses - now);
            Server server(options, {});
            SlowReaderRow(server, options.slowReaders);
        }
        if (options.assocProcesses > 0) AssociationRows(options);
        if (options.keepUpProcesses > 0) KeepUpRows(options);
    } catch (const std::exception& error) {
        // Catching here also makes the stack unwind, so the destructors stop a running server. A
        // missed target is only printed and leaves the exit status at 0; just an exception makes
        // it 1.
        std::fprintf(stderr, "hvk-server-bench: %s\n", error.what());
        return 1;
    }
    return 0;
}
