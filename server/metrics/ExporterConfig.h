#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hvk::server {

// What grouping reads of one process.
struct ProcessFacts {
    std::uint32_t pid = 0;
    std::string comm;                    // the kernel's name (stat field 2), at most 15 bytes
    std::vector<std::string> arguments;  // argv, the program name first; empty for a kernel thread
    std::string effectiveUser;           // the effective user's name, else its uid in decimal
    bool kernelThread = false;           // the PF_KTHREAD mark
};

// The group name without a configuration file: the process's name, except
// that a kernel thread's stops at its first '/' ("kworker/13:1-events" is
// "kworker"), since the rest changes with the work item and would churn the
// series.
std::string DefaultGroupName(const ProcessFacts& process);

// The per-process exporter's YAML configuration, with its semantics:
//
//   process_names:
//     - name: "{{.ExeBase}}:{{.Matches.port}}"  # {{.ExeBase}} when absent
//       comm: [nginx]                           # any may match
//       exe: [nginx, /usr/sbin/nginx]           # argv[0]'s basename; argv[0] itself with a '/'
//       cmdline: ['-p (?P<port>\d+)']           # RE2 over argv joined by blanks; all must match
//
// An entry's selectors must all match; the first matching entry names the
// process, and a process no entry matches has no group. Names are templates
// of literal text and {{.Comm}}, {{.ExeBase}} (argv[0]'s basename, the comm
// without arguments), {{.ExeFull}} (argv[0], likewise), {{.Username}} (the
// effective user), {{.PID}} and {{.Matches.NAME}} (a named group of one of
// the entry's regexes). {{.StartTime}} and {{.Cgroups}} are refused: the
// first makes a group per process and the inventory has no cgroups.
class ExporterConfig {
public:
    // Throws NZORHVK20::THVKException kInvalidArgument for a text that is not
    // such a configuration (bad YAML, an unknown key, an entry without
    // selectors, a bad regex, a bad template); Detail() is
    // "<origin>:<line>: <what is wrong>".
    static ExporterConfig Parse(std::string_view text, std::string_view origin);

    // Parse of the file's text, read by TOSSpecific::CaptureFile (so a FIFO or
    // a huge file is refused), with the path as origin. Throws THVKException
    // as CaptureFile (code 5) or as Parse.
    static ExporterConfig FromFile(const std::string& path);

    ExporterConfig(ExporterConfig&&) noexcept;
    ExporterConfig& operator=(ExporterConfig&&) noexcept;
    ~ExporterConfig();

    // The group of the process, nullopt when no entry matches. The name is
    // raw (any bytes, any length): LabelValue makes it a label. Safe to call
    // from several threads at once.
    std::optional<std::string> Classify(const ProcessFacts& process) const;

    std::size_t EntryCount() const noexcept;

    struct Entry;  // one item of process_names, compiled

private:
    explicit ExporterConfig(std::vector<Entry> entries);

    std::vector<Entry> entries_;
};

}  // namespace hvk::server
