// Times hvk-inventory against ps and the /proc floor with N idle processes
// on the machine, side by side in one run, and prints one row per N; then
// the same for each class of the Unix plug-in against the floor of the files
// it reads, and ZORQM_UnixProcess against an earlier build's.
//
//   hvk-bench-driver --inventory BIN --floor BIN [--counts 500,2000,5000,20000]
//                    [--runs 15] [--rounds 3] [--timeout SECONDS] [--pin CPU]
//                    [--baseline BIN]
//
// --baseline names the hvk-inventory of an earlier build (with its own
// plug-ins); its ZORQM_UnixProcess request is timed as j beside d.
//
// --pin runs everything (the driver, its children and the commands timed)
// on that one processor. A count the machine cannot hold (pid_max,
// RLIMIT_NPROC, the cgroup's pids.max) is left out with the reason.
//
// The runs at each N are spread over rounds that visit the counts up, then
// down, then up again: a machine that slows down or speeds up during the
// call then weighs on every N alike, and the per-process figures compare.
//   hvk-bench-driver --farm N -- COMMAND [ARG]...   (COMMAND with N idle
//                    processes alive, for a profiler; its exit status is returned)
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/ChildFarm.h"
#include "bench/TimeCommand.h"

namespace {

// The tools, by index: a, b and c for ZORQM_Process; d and e for
// ZORQM_UnixProcess, f and g for its statistics, h and i for its threads
// (the inventory, then its floor); j the earlier build's d, when given; k
// d's floor on 8 threads, left out when everything runs on one core; l d
// narrowed to pid 1 (-p 1).
enum ToolIndex : std::size_t { kA, kB, kC, kD, kE, kF, kG, kH, kI, kJ, kK, kL, kTools };
constexpr char kLetters[] = "abcdefghijkl";

struct Tool {
    ToolIndex index;
    std::vector<std::string> argv;
};

// The floor's mode for each floor tool.
const char* const kFloorModes[kTools] = {
    "", "", "", "", "--unix", "", "--stats", "", "--threads", "", "--unix --parallel 8", ""};

bool IsInventory(std::size_t tool) {
    return tool == kA || tool == kD || tool == kF || tool == kH || tool == kJ || tool == kL;
}

struct Samples {
    std::vector<double> wallMs[kTools];
    std::vector<long> rssKiB[kTools];  // kept for the inventories
    std::vector<std::size_t> procs;
};

struct PeakRss {
    long min = 0, median = 0, max = 0;
};

struct Row {
    std::size_t n = 0;
    std::size_t procs = 0;
    double medianMs[kTools] = {};
    PeakRss rss[kTools];
    std::size_t runs = 0;
};

struct Options {
    std::size_t farm = 0;
    std::vector<std::string> command;
    std::string inventory;
    std::string floor;
    std::string baseline;
    std::string data;  // --data FILE: the plot's points
    std::vector<std::size_t> counts{500, 2000, 5000, 20000};
    int pin = -1;  // the one processor everything runs on; -1: all
    int runs = 15;
    int rounds = 3;
    int timeout = 60;
};

Options ParseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&] { return OptionValue(argc, argv, i); };
        if (arg == "--farm") {
            options.farm = ParseCounts(value()).back();
        } else if (arg == "--") {
            options.command.assign(argv + i + 1, argv + argc);
            break;
        } else if (arg == "--inventory") options.inventory = value();
        else if (arg == "--floor") options.floor = value();
        else if (arg == "--baseline") options.baseline = value();
        else if (arg == "--data") options.data = value();
        else if (arg == "--counts") options.counts = ParseCounts(value());
        else if (arg == "--runs") options.runs = std::max(1, std::atoi(value().c_str()));
        else if (arg == "--rounds") options.rounds = std::max(1, std::atoi(value().c_str()));
        else if (arg == "--timeout") options.timeout = std::max(1, std::atoi(value().c_str()));
        else if (arg == "--pin") options.pin = std::max(0, std::atoi(value().c_str()));
        else if (arg == "--help") {
            std::printf(
                "usage: %s --inventory BIN --floor BIN [--counts 500,2000,5000,20000] [--runs 15] "
                "[--rounds 3] [--timeout S] [--pin CPU] [--baseline BIN] [--data FILE]\n",
                argv[0]);
            std::exit(0);
        } else Fail("unknown option " + arg);
    }
    if (options.farm > 0) {
        if (options.command.empty()) Fail("--farm needs -- COMMAND");
    } else if (options.inventory.empty() || options.floor.empty()) {
        Fail("--inventory and --floor are required");
    }
    return options;
}

// One visit to N: a warm-up of each tool (not counted), then runs rounds of
// the three, their order rotated so that none always follows another.
void MeasureVisit(std::size_t n, int runs, ChildFarm& farm, const std::vector<Tool>& tools,
                  const Options& options, Samples& samples) {
    farm.Resize(n);
    samples.procs.push_back(CountProcesses());
    for (const Tool& tool : tools) TimeCommand(tool.argv, options.timeout);
    for (int run = 0; run < runs; ++run) {
        for (std::size_t k = 0; k < tools.size(); ++k) {
            if (interrupted) Fail("interrupted");
            const Tool& tool = tools[(k + static_cast<std::size_t>(run)) % tools.size()];
            const RunResult result = TimeCommand(tool.argv, options.timeout);
            samples.wallMs[tool.index].push_back(result.wallMs);
            if (IsInventory(tool.index)) samples.rssKiB[tool.index].push_back(result.maxRssKiB);
        }
    }
}

PeakRss SummarizeRss(const std::vector<long>& kib) {
    if (kib.empty()) return {};
    return {*std::min_element(kib.begin(), kib.end()), Median(kib),
            *std::max_element(kib.begin(), kib.end())};
}

Row Summarize(std::size_t n, const Samples& samples) {
    Row row;
    row.n = n;
    row.procs = Median(samples.procs);
    for (std::size_t k = 0; k < kTools; ++k) {
        if (!samples.wallMs[k].empty()) row.medianMs[k] = Median(samples.wallMs[k]);
        row.rss[k] = SummarizeRss(samples.rssKiB[k]);
    }
    row.runs = samples.rssKiB[kA].size();
    return row;
}

void PrintHeader() {
    std::printf("%6s %6s %9s %9s %9s %6s %6s %9s %9s %9s %9s  %s\n", "N", "procs", "a ms", "b ms",
                "c ms", "a/b", "a/c", "a us/N", "a us/proc", "b us/proc", "c us/proc",
                "a peak RSS KiB min/med/max");
}

void PrintRow(const Row& row) {
    const double a = row.medianMs[0], b = row.medianMs[1], c = row.medianMs[2];
    const double procs = static_cast<double>(row.procs);
    std::printf("%6zu %6zu %9.2f %9.2f %9.2f %6.2f %6.2f %9.2f %9.2f %9.2f %9.2f  %ld/%ld/%ld\n",
                row.n, row.procs, a, b, c, a / b, a / c, a * 1000.0 / static_cast<double>(row.n),
                a * 1000.0 / procs, b * 1000.0 / procs, c * 1000.0 / procs, row.rss[kA].min,
                row.rss[kA].median, row.rss[kA].max);
    std::fflush(stdout);
}

// A column head naming a tool: "d ms", "d/e".
std::string Head(std::size_t tool, const char* what) { return kLetters[tool] + std::string(what); }

// One class's table: the inventory `top` against `bottom` (its floor, or the
// earlier build).
void PrintClassHeader(std::size_t top, std::size_t bottom) {
    std::printf("%6s %6s %9s %9s %6s %9s %9s  %s\n", "N", "procs", Head(top, " ms").c_str(),
                Head(bottom, " ms").c_str(), (Head(top, "/") + kLetters[bottom]).c_str(),
                Head(top, " us/proc").c_str(), Head(bottom, " us/proc").c_str(),
                Head(top, " peak RSS KiB min/med/max").c_str());
}

void PrintClassRow(const Row& row, std::size_t top, std::size_t bottom) {
    const double d = row.medianMs[top], e = row.medianMs[bottom];
    const double procs = static_cast<double>(row.procs);
    std::printf("%6zu %6zu %9.2f %9.2f %6.2f %9.2f %9.2f  %ld/%ld/%ld\n", row.n, row.procs, d, e,
                d / e, d * 1000.0 / procs, e * 1000.0 / procs, row.rss[top].min,
                row.rss[top].median, row.rss[top].max);
    std::fflush(stdout);
}

void PrintClassTable(const std::vector<Row>& rows, std::size_t top, std::size_t bottom) {
    PrintClassHeader(top, bottom);
    for (const Row& row : rows) PrintClassRow(row, top, bottom);
}

const Row* Find(const std::vector<Row>& rows, std::size_t n) {
    for (const Row& row : rows)
        if (row.n == n) return &row;
    return nullptr;
}

const char* Verdict(bool met) { return met ? "met" : "MISSED"; }

// What each added process costs between two counts: the part of the time
// that grows with N, free of start-up and of the processes already running.
// Returns tool k's cost of the last step against its first, in percent.
std::optional<double> PrintMarginalCost(const std::vector<Row>& rows,
                                        std::initializer_list<std::size_t> tools) {
    std::vector<double> costs;
    for (std::size_t i = 1; i < rows.size(); ++i) {
        const double added =
            static_cast<double>(rows[i].procs) - static_cast<double>(rows[i - 1].procs);
        if (added <= 0) continue;
        std::printf("  cost per added process, N=%zu to N=%zu:", rows[i - 1].n, rows[i].n);
        for (std::size_t k : tools) {
            const double cost = (rows[i].medianMs[k] - rows[i - 1].medianMs[k]) * 1000.0 / added;
            std::printf(" %c %.2f us", kLetters[k], cost);
            if (k == *tools.begin()) costs.push_back(cost);
        }
        std::printf("\n");
    }
    if (costs.size() < 2) return std::nullopt;
    return (costs.back() / costs.front() - 1.0) * 100.0;
}

// The targets both classes share: a flat cost per added process from the
// smallest count to the largest, and a flat peak RSS.
void PrintGrowthTargets(const std::vector<Row>& rows, std::size_t tool) {
    const char name = kLetters[tool];
    const Row* small = Find(rows, 500);
    const Row* large = Find(rows, 20000);
    const std::optional<double> growth = PrintMarginalCost(rows, {tool, tool == kA ? kC : kE});
    if (!small || !large || !growth) {
        std::printf(
            "target %c's cost per added process flat within 15%% from N=500 to N=20000: "
            "not measured (needs both counts)\n",
            name);
        std::printf("target %c peak RSS at N=20000 <= N=500 + 4096 KiB: not measured\n", name);
        return;
    }
    std::printf(
        "target %c's cost per added process flat within 15%% from N=500 to N=20000 (last step "
        "against first): %+.1f%% %s\n",
        name, *growth, Verdict(*growth <= 15.0 && *growth >= -15.0));
    const long rssGrowth = large->rss[tool].max - small->rss[tool].min;
    std::printf(
        "target %c peak RSS at N=20000 <= N=500 + 4096 KiB: %+ld KiB (max at 20000 - min at 500) "
        "%s\n",
        name, rssGrowth, Verdict(rssGrowth <= 4096));
}

void PrintRatioTarget(const std::vector<Row>& rows, std::size_t n, std::size_t top,
                      std::size_t bottom, double bound, const char* where) {
    const Row* row = Find(rows, n);
    if (!row) return;
    const double ratio = row->medianMs[top] / row->medianMs[bottom];
    std::printf("target %c/%c <= %.2f at N=%zu (%s): %.2f %s\n", kLetters[top], kLetters[bottom],
                bound, n, where, ratio, Verdict(ratio <= bound));
}

void PrintTargets(const std::vector<Row>& rows, const std::string& where) {
    PrintRatioTarget(rows, 5000, kA, kB, 0.45, where.c_str());
    PrintRatioTarget(rows, 5000, kA, kC, 1.30, where.c_str());
    PrintGrowthTargets(rows, kA);
}

// The peak RSS of `tool` at 5000 against that at 500.
void PrintRssTarget(const std::vector<Row>& rows, std::size_t tool) {
    const Row* small = Find(rows, 500);
    const Row* large = Find(rows, 5000);
    if (!small || !large) return;
    const long growth = large->rss[tool].max - small->rss[tool].min;
    std::printf(
        "target %c peak RSS at N=5000 <= N=500 + 4096 KiB: %+ld KiB (max at 5000 - min at 500) "
        "%s\n",
        kLetters[tool], growth, Verdict(growth <= 4096));
}

// Reading ahead on several cores the inventory beats one thread's floor;
// on one core it reads inline and stays near it. ZORQM_UnixProcess also
// stays near the floor that reads its files on 8 threads (k), and on one
// core nearer its own floor.
void PrintUnixTargets(const std::vector<Row>& rows, const std::string& where, bool pinned,
                      std::size_t top, std::size_t bottom) {
    const double bound = top == kD && pinned ? 1.10 : pinned ? 1.30 : 0.80;
    for (std::size_t n : {5000u, 20000u}) {
        PrintRatioTarget(rows, n, top, bottom, bound, where.c_str());
        if (top == kD && !pinned) PrintRatioTarget(rows, n, kD, kK, 1.15, where.c_str());
    }
    PrintRssTarget(rows, top);
}

// d against the floor on 8 threads, and, given an earlier build, its d (j)
// against the same floor: the figures before and after, from the same rounds.
void PrintParallelFloor(const std::vector<Row>& rows, const Options& options) {
    std::printf(
        "\nclass ZORQM_UnixProcess against its files read on 8 threads:\n"
        "k: %s --unix --parallel 8 (each thread with its own descriptor table)\n\n",
        options.floor.c_str());
    PrintClassTable(rows, kD, kK);
    if (options.baseline.empty()) return;
    std::printf("\n");
    PrintClassTable(rows, kJ, kK);
}

struct ClassBench {
    const char* className;
    std::size_t inventory, floor;
    const char* floorReads;
};

const ClassBench kClassBenches[] = {
    {"ZORQM_UnixProcess", kD, kE, "stat, status, cmdline, exe and wchan"},
    {"ZORQM_UnixProcessStatisticalInformation", kF, kG, "stat, status, statm, io and fd/ counted"},
    {"ZORQM_UnixThread", kH, kI, "task/ listed, every task's stat and status"},
};

void PrintClassBenches(const std::vector<Row>& rows, const Options& options,
                       const std::string& where) {
    if (options.pin < 0) PrintParallelFloor(rows, options);
    for (const ClassBench& bench : kClassBenches) {
        std::printf(
            "\nclass %s, timed in the same rounds:\n"
            "%c: %s --class %s --format jsonl --log-level 0 >/dev/null\n"
            "%c: %s %s (reads /proc/N/%s, one thread)\n\n",
            bench.className, kLetters[bench.inventory], options.inventory.c_str(), bench.className,
            kLetters[bench.floor], options.floor.c_str(), kFloorModes[bench.floor],
            bench.floorReads);
        PrintClassTable(rows, bench.inventory, bench.floor);
        std::printf("\n");
        PrintUnixTargets(rows, where, options.pin >= 0, bench.inventory, bench.floor);
        if (bench.inventory == kD) PrintGrowthTargets(rows, kD);
    }
    std::printf(
        "\nclass ZORQM_UnixProcess for one pid, against the full listing (d):\n"
        "l: %s --class ZORQM_UnixProcess --pid 1 --format jsonl --log-level 0 >/dev/null\n\n",
        options.inventory.c_str());
    PrintClassTable(rows, kL, kD);
    std::printf("\n");
    PrintRatioTarget(rows, 20000, kL, kD, 1.0 / 50, where.c_str());
    if (options.baseline.empty()) return;
    std::printf(
        "\nclass ZORQM_UnixProcess asked alone, against the earlier build:\n"
        "j: %s --class ZORQM_UnixProcess --format jsonl --log-level 0 >/dev/null\n\n",
        options.baseline.c_str());
    PrintClassTable(rows, kD, kJ);
    std::printf("\n");
    PrintRatioTarget(rows, 5000, kD, kJ, 1.05, where.c_str());
}

// The plot's points: for each tool, the processes in /proc and the median's
// microseconds per process at each count (appended, so that the runs on all
// cores and pinned share one file).
void WriteData(const Options& options, const std::vector<Tool>& tools, const std::vector<Row>& rows,
               const std::string& where) {
    if (options.data.empty()) return;
    FILE* out = std::fopen(options.data.c_str(), "a");
    if (!out) Fail(Errno("fopen " + options.data));
    for (const Tool& tool : tools) {
        std::string command = tool.argv[0].substr(tool.argv[0].rfind('/') + 1);
        for (std::size_t i = 1; i < tool.argv.size(); ++i) command += " " + tool.argv[i];
        // One gnuplot data block a tool: its title, then "procs us/proc" lines.
        std::fprintf(out, "\"%c, %s: %s\"\n", kLetters[tool.index], where.c_str(), command.c_str());
        for (const Row& row : rows) {
            if (row.medianMs[tool.index] <= 0) continue;
            std::fprintf(out, "%zu %.3f\n", row.procs,
                         row.medianMs[tool.index] * 1000.0 / static_cast<double>(row.procs));
        }
        std::fprintf(out, "\n\n");
    }
    std::fclose(out);
}

}  // namespace

int RunWithFarm(const Options& options) {
    CheckRoom(options.farm);
    ChildFarm farm;
    farm.GrowTo(options.farm);
    std::fflush(stdout);
    pid_t pid = 0;
    std::vector<char*> args;
    for (const std::string& arg : options.command) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const int spawned = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
    if (spawned != 0) Fail(options.command[0] + ": " + std::strerror(spawned));
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) Fail(Errno("waitpid"));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int main(int argc, char** argv) {
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &action, nullptr);

    try {
        const Options options = ParseOptions(argc, argv);
        if (options.farm > 0) return RunWithFarm(options);
        auto classOf = [](const std::string& inventory, const char* className) {
            return std::vector<std::string>{inventory, "--class",     className, "--format",
                                            "jsonl",   "--log-level", "0"};
        };
        std::vector<Tool> tools = {
            {kA, {options.inventory, "--format", "jsonl", "--log-level", "0"}},
            {kB, {"/usr/bin/ps", "-e", "-o", "pid,user,stat,pri,rss,lstart,time,comm"}},
            {kC, {options.floor}},
            {kD, classOf(options.inventory, "ZORQM_UnixProcess")},
            {kE, {options.floor, "--unix"}},
            {kF, classOf(options.inventory, "ZORQM_UnixProcessStatisticalInformation")},
            {kG, {options.floor, "--stats"}},
            {kH, classOf(options.inventory, "ZORQM_UnixThread")},
            {kI, {options.floor, "--threads"}},
            {kL,
             {options.inventory, "--class", "ZORQM_UnixProcess", "--pid", "1", "--format", "jsonl",
              "--log-level", "0"}},
        };
        if (!options.baseline.empty())
            tools.push_back({kJ, classOf(options.baseline, "ZORQM_UnixProcess")});
        if (options.pin < 0) tools.push_back({kK, {options.floor, "--unix", "--parallel", "8"}});
        std::string where = "all cores";
        if (options.pin >= 0) {
            // Children and commands inherit the mask, so everything shares the one core.
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(options.pin, &one);
            if (sched_setaffinity(0, sizeof one, &one) != 0) Fail(Errno("sched_setaffinity"));
            where = "pinned to CPU " + std::to_string(options.pin);
        }
        std::vector<std::size_t> counts;
        for (const std::size_t n : options.counts) {
            const std::string noRoom = RoomFor(n);
            if (noRoom.empty()) counts.push_back(n);
            else std::printf("N=%zu left out: %s\n", n, noRoom.c_str());
        }
        if (counts.empty()) Fail("no count fits this machine");
        const int perVisit = (options.runs + options.rounds - 1) / options.rounds;
        std::printf(
            "%s, %d runs of each per N in %d rounds over the counts, idle children added to "
            "%zu processes already running\n",
            where.c_str(), perVisit * options.rounds, options.rounds, CountProcesses());
        std::printf("a: %s --format jsonl --log-level 0 >/dev/null\n", options.inventory.c_str());
        std::printf("b: ps -e -o pid,user,stat,pri,rss,lstart,time,comm >/dev/null\n");
        std::printf("c: %s (reads /proc/N/stat and /proc/N/status, nothing else)\n",
                    options.floor.c_str());
        std::printf(
            "wall times are medians; per-process cost is median / N and median / procs (all in "
            "/proc)\n\n");
        PrintHeader();

        ChildFarm farm;
        std::vector<Samples> samples(counts.size());
        for (int round = 0; round < options.rounds; ++round) {
            for (std::size_t i = 0; i < counts.size(); ++i) {
                const std::size_t at = round % 2 == 0 ? i : counts.size() - 1 - i;
                MeasureVisit(counts[at], perVisit, farm, tools, options, samples[at]);
            }
        }
        std::vector<Row> rows;
        for (std::size_t i = 0; i < counts.size(); ++i) {
            rows.push_back(Summarize(counts[i], samples[i]));
            PrintRow(rows.back());
        }
        farm.EndAll();
        std::printf("\n");
        PrintTargets(rows, where);

        PrintClassBenches(rows, options, where);
        WriteData(options, tools, rows, where);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "hvk-bench-driver: %s\n", error.what());
        return 1;
    }
    return 0;
}
