// Times a scrape of GET /metrics against our own JSON Lines inventory of the
// two classes it reads, with N idle processes, and the per-process exporter
// beside them with the same configuration file, timed the same way:
//
//   hvk-scrape-bench --inventory BIN [--exporter BIN] [--counts 2000,5000]
//                    [--runs 15] [--rounds 3] [--timeout SECONDS]
//
// j: BIN -c ZORQM_UnixProcess -c stats -f jsonl --log-level 0 >/dev/null, a whole run
// s: GET /metrics of BIN --serve 127.0.0.1:0 --metrics-names namedprocess
//    --metrics-config CFG, from connect to the last byte
// p: GET /metrics of BIN --serve 127.0.0.1:0 --metrics per-process (our names)
// e: GET /metrics of the exporter -config.path CFG -gather-smaps=false -threads=false
// CFG groups every process with arguments by its command name.
#include <sched.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "bench/ChildFarm.h"
#include "bench/TimeCommand.h"
#include "tests/server/HttpTestClient.h"

namespace {

using Clock = std::chrono::steady_clock;

// The cores this process may run on (taskset narrows them), not the machine's.
unsigned UsableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return std::thread::hardware_concurrency();
    return static_cast<unsigned>(CPU_COUNT(&set));
}

// GET /metrics on a fresh connection; the time is the client's, from
// connect to the last byte, as a Prometheus server sees it. HTTP/1.0, so
// that every server sends the body whole and closes.
double TimeScrape(int port) {
    const auto start = Clock::now();
    const auto reply =
        HttpExchange(port, false, "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!reply || reply->status != 200)
        Fail("GET /metrics on port " + std::to_string(port) + ": " +
             (reply ? "status " + std::to_string(reply->status) : std::string("no answer")));
    return ms;
}

// The first line of the file that holds text, after "; ", or empty.
std::string FirstLineWith(const std::string& path, const std::string& text) {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (line.find(text) != std::string::npos) return "; " + line;
    }
    return {};
}

bool Answers(int port) {
    const auto reply =
        HttpExchange(port, false, "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    return reply && reply->status == 200;
}

// A server started for the whole run and ended by its pid.
class Server {
public:
    Server() = default;
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    ~Server() { Stop(); }

    // argv's standard error goes to a file; port 0: read it from the
    // "serving CIM-XML on URL" line, else wait until GET /metrics answers.
    void Start(const std::vector<std::string>& argv, int port, const std::string& errFile) {
        pid_ = SpawnCommand(argv, errFile);
        port_ = port;
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (Clock::now() < deadline) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                Fail(argv[0] + " ended at start; see " + errFile);
            }
            if (port_ == 0) port_ = ListeningPort(errFile);
            if (port_ > 0 && Answers(port_)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        Fail(argv[0] + " does not answer GET /metrics; see " + errFile);
    }

    int Port() const { return port_; }

    void Stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        for (int i = 0; i < 100 && waitpid(pid_, nullptr, WNOHANG) != pid_; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    static int ListeningPort(const std::string& errFile) {
        std::ifstream in(errFile);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        const std::string marker = "serving CIM-XML on ";
        const std::size_t at = text.find(marker);
        const std::size_t end = at == std::string::npos ? at : text.find("/cimom", at);
        if (end == std::string::npos) return 0;
        const std::size_t colon = text.rfind(':', end);
        return std::atoi(text.c_str() + colon + 1);
    }

    pid_t pid_ = -1;
    int port_ = 0;
};

struct Options {
    std::string inventory;
    std::string exporter;
    std::vector<std::size_t> counts{2000, 5000};
    int runs = 15;
    int rounds = 3;
    int timeout = 60;
};

Options ParseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&] { return OptionValue(argc, argv, i); };
        if (arg == "--inventory") options.inventory = value();
        else if (arg == "--exporter") options.exporter = value();
        else if (arg == "--counts") options.counts = ParseCounts(value());
        else if (arg == "--runs") options.runs = std::max(1, std::atoi(value().c_str()));
        else if (arg == "--rounds") options.rounds = std::max(1, std::atoi(value().c_str()));
        else if (arg == "--timeout") options.timeout = std::max(1, std::atoi(value().c_str()));
        else Fail("unknown option " + arg);
    }
    if (options.inventory.empty()) Fail("--inventory is required");
    return options;
}

constexpr std::size_t kTools = 4;  // j, s, p, e

struct Samples {
    std::vector<double> ms[kTools];
    std::vector<std::size_t> procs;
};

}  // namespace

int main(int argc, char** argv) {
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &action, nullptr);

    char pattern[] = "/tmp/hvk-scrape-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string directory = pattern;
    int status = 0;
    std::string exporterEnded;  // why the exporter stopped answering, if it did
    try {
        const Options options = ParseOptions(argc, argv);
        CheckRoom(options.counts.back());
        const bool withExporter =
            !options.exporter.empty() && access(options.exporter.c_str(), X_OK) == 0;

        // One group per command name, for both servers.
        const std::string config = directory + "/exporter.yml";
        std::ofstream(config) << "process_names:\n  - name: \"{{.Comm}}\"\n    cmdline:\n    - '.+'\n";

        Server grouped, perProcess, exporter;
        grouped.Start({options.inventory, "--serve", "127.0.0.1:0", "--log-level", "0",
                       "--metrics-names", "namedprocess", "--metrics-config", config},
                      0, directory + "/grouped.err");
        perProcess.Start({options.inventory, "--serve", "127.0.0.1:0", "--log-level", "0",
                          "--metrics", "per-process"},
                         0, directory + "/per-process.err");
        // The exporter may end, at its start or later: it panics on a
        // process name that is not valid UTF-8. The other figures still count.
        // The exporter ends when it meets a process name that is not valid
        // UTF-8 (it panics; some tests start such processes). It is started
        // again before a later run of it, five times in all; the other
        // figures count whatever it does.
        int exporterStarts = 0;
        bool exporterUp = false;
        const auto startExporter = [&] {
            ++exporterStarts;
            exporter.Stop();
            const int port = FreeLoopbackPort();
            try {
                exporter.Start(
                    {options.exporter, "-web.listen-address", "127.0.0.1:" + std::to_string(port),
                     "-config.path", config, "-gather-smaps=false",
                     "-threads=false"},
                    port, directory + "/exporter.err");
                exporterUp = true;
            } catch (const std::runtime_error& error) {
                exporterEnded = error.what() + FirstLineWith(directory + "/exporter.err", "panic:");
            }
            return exporterUp;
        };
        if (withExporter) startExporter();

        const int perVisit = (options.runs + options.rounds - 1) / options.rounds;
        std::printf(
            "cores %u, %d runs of each per N in %d rounds, idle children added to %zu "
            "processes already running\n",
            UsableCores(), perVisit * options.rounds, options.rounds,
            CountProcesses());
        std::printf(
            "j: %s -c ZORQM_UnixProcess -c stats -f jsonl --log-level 0 >/dev/null (a whole run)\n",
            options.inventory.c_str());
        std::printf("s: GET /metrics of --serve --metrics-names namedprocess --metrics-config CFG,\n"
                    "   connect to last byte\n");
        std::printf("p: GET /metrics of --serve --metrics per-process\n");
        std::printf("e: GET /metrics of %s -config.path CFG -gather-smaps=false -threads=false\n",
                    withExporter ? options.exporter.c_str() : "(no exporter)");
        std::printf("CFG: every process with arguments, grouped by command name\n\n");
        std::printf("%6s %6s %9s %9s %9s %9s %6s %6s %6s %6s\n", "N", "procs", "j ms", "s ms",
                    "p ms", "e ms", "s/j", "p/j", "e/j", "s/e");

        auto measure = [&](std::size_t tool) {
            switch (tool) {
                case 0:
                    return TimeCommand({options.inventory, "-c", "ZORQM_UnixProcess", "-c", "stats",
                                        "-f", "jsonl", "--log-level", "0"},
                                       options.timeout)
                        .wallMs;
                case 1:
                    return TimeScrape(grouped.Port());
                case 2:
                    return TimeScrape(perProcess.Port());
                default:
                    return TimeScrape(exporter.Port());
            }
        };
        auto sample = [&](std::size_t tool, std::vector<double>* into) {
            if (tool == 3 && !exporterUp && (exporterStarts >= 5 || !startExporter())) return;
            try {
                const double ms = measure(tool);
                if (into) into->push_back(ms);
            } catch (const std::runtime_error& error) {
                if (tool != 3) throw;
                exporterUp = false;
                exporterEnded = error.what() + FirstLineWith(directory + "/exporter.err", "panic:");
            }
        };
        const std::size_t tools = withExporter ? kTools : kTools - 1;
        ChildFarm farm;
        std::vector<Samples> samples(options.counts.size());
        for (int round = 0; round < options.rounds; ++round) {
            for (std::size_t i = 0; i < options.counts.size(); ++i) {
                const std::size_t at = round % 2 == 0 ? i : options.counts.size() - 1 - i;
                farm.Resize(options.counts[at]);
                samples[at].procs.push_back(CountProcesses());
                for (std::size_t k = 0; k < tools; ++k) sample(k, nullptr);  // warm-up
                for (int run = 0; run < perVisit; ++run) {
                    for (std::size_t k = 0; k < tools; ++k) {
                        if (interrupted) Fail("interrupted");
                        const std::size_t which = (k + static_cast<std::size_t>(run)) % tools;
                        sample(which, &samples[at].ms[which]);
                    }
                }
            }
        }
        farm.EndAll();

        std::vector<double> ratios, exporterRatios;
        for (std::size_t i = 0; i < options.counts.size(); ++i) {
            double median[kTools] = {};
            for (std::size_t k = 0; k < tools; ++k)
                median[k] = samples[i].ms[k].empty() ? 0 : Median(samples[i].ms[k]);
            const bool exporterFigure = withExporter && !samples[i].ms[3].empty();
            std::printf("%6zu %6zu %9.2f %9.2f %9.2f", options.counts[i], Median(samples[i].procs),
                        median[0], median[1], median[2]);
            if (exporterFigure) std::printf(" %9.2f", median[3]);
            else std::printf(" %9s", "-");
            std::printf(" %6.2f %6.2f", median[1] / median[0], median[2] / median[0]);
            if (exporterFigure)
                std::printf(" %6.2f %6.2f", median[3] / median[0], median[1] / median[3]);
            std::printf("\n");
            ratios.push_back(median[1] / median[0]);
            exporterRatios.push_back(exporterFigure ? median[1] / median[3] : -1);
        }
        if (!exporterEnded.empty())
            std::printf("e: the exporter was started %d times; it last ended: %s\n", exporterStarts,
                        exporterEnded.c_str());
        std::printf("\n");
        for (std::size_t i = 0; i < options.counts.size(); ++i) {
            std::printf("target s/j <= 1.20 at N=%zu: %.2f %s\n", options.counts[i], ratios[i],
                        ratios[i] <= 1.2 ? "met" : "MISSED");
            if (exporterRatios[i] < 0)
                std::printf("target s/e <= 0.25 at N=%zu: no exporter figure\n", options.counts[i]);
            else
                std::printf("target s/e <= 0.25 at N=%zu: %.3f %s\n", options.counts[i],
                            exporterRatios[i], exporterRatios[i] <= 0.25 ? "met" : "MISSED");
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "hvk-scrape-bench: %s (server logs in %s)\n", error.what(),
                     directory.c_str());
        status = 1;
    }
    if (status == 0 && exporterEnded.empty()) std::filesystem::remove_all(directory);
    return status;
}
