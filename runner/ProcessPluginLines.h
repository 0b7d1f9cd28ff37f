#pragma once

#include <string_view>

namespace hvk::runner {

// The lines of the process plug-in (ZORQM_Process) that the runner acts on.
// That plug-in's lines are fixed and it has no other way to tell what
// happened (docs/compatibility.md), so ProcessPluginLineOf is the one place
// that knows their wording; other plug-ins count through the host's
// TRequestCounters.
enum class EProcessPluginLine {
    kOther,
    kStart,                 // "Collecting Process List..."
    kCount,                 // "numberOfProcDirs=N"
    kCompletion,            // "Collect Process List complete"
    kStatCaptureFailure,    // "Unable to capture /proc/N/stat"
    kStatusCaptureFailure,  // "Process Users Unavailable:Unable to capture /proc/N/status"
};

struct ProcessPluginLine {
    EProcessPluginLine kind = EProcessPluginLine::kOther;
    std::string_view path;  // a capture failure's "/proc/N/stat" or "/proc/N/status"
};

// What a line of that severity is; N is a process number.
ProcessPluginLine ProcessPluginLineOf(int severity, std::string_view line);

}  // namespace hvk::runner
