#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "runner/InstanceFilter.h"
#include "runner/InstanceWriter.h"
#include "server/WbemServer.h"
#include "server/metrics/Metrics.h"

namespace hvk::runner {

struct RunnerOptions {
    std::vector<std::string> plugins;  // empty: every *.pi.so in the plug-in directory
    std::vector<std::string> classes{"ZORQM_Process"};
    EOutputFormat format = EOutputFormat::kTable;
    std::vector<std::string> properties;  // committed spelling, order given
    std::vector<TableColumn> columns;     // the table's columns for -o, ps keywords included
    FilterOptions filter;                 // pids, users, name globs; each value once
    std::vector<SortKey> sort;            // empty: commit order (the table: Handle)
    bool tree = false;                    // the table as a process tree (ZORQM_UnixProcess)
    bool header = true;                   // table and csv
    bool wide = false;                    // the table is never cut
    std::size_t terminalWidth = 0;        // set by main: TerminalWidth of standard output
    bool outputIsTerminal = false;        // set by main: JSON Lines then go a line at a time
    bool exactBytes = false;
    int logLevel = 2;  // with each -v added, at most 4
    std::string logFile;
    std::optional<server::WbemServerOptions> serve;
    server::EMetricsMode metrics = server::EMetricsMode::kGrouped;  // what GET /metrics answers
    // --metrics-config and --metrics-names: the exporter's grouping file and names.
    std::string metricsConfig;
    server::EMetricsNames metricsNames = server::EMetricsNames::kHvk;
    bool listPlugins = false;
    // --watch: process events instead of one request (WatchMode.h); format
    // jsonl unless --format table; ended by the count or the duration.
    bool watch = false;
    std::optional<std::uint64_t> watchCount;
    std::optional<std::chrono::milliseconds> watchDuration;
    bool help = false;
    bool version = false;
};

// A command line that cannot be run; what() is one line naming the problem.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws UsageError. With --help or --version the other options are still
// checked but need not make sense together.
RunnerOptions ParseRunnerOptions(int argc, const char* const argv[]);

// The text of --help; no line is wider than 80 columns.
std::string RunnerHelp();

// Every option's names, long ("--format") and short ("-f").
std::vector<std::string> RunnerOptionNames();

// The columns the table may take on fd: 0 (never cut) unless fd is a
// terminal; then COLUMNS when it is a positive number, else the terminal's
// own width, else 0.
std::size_t TerminalWidth(int fd);

}  // namespace hvk::runner
