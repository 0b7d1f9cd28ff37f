/*
 * Sorts one log line by its severity and fixed wording: info lines can be the start, completion or
 * count line, error lines one of two capture failures, which also hand back their /proc path.
 * Anything else comes back as kOther with an empty path. The path is a view into the caller's
 * line, so it may be used only while that text lives.
 */
#include "runner/ProcessPluginLines.h"

#include "host/Logger.h"

namespace hvk::runner {

namespace {

constexpr std::string_view kStartLine = "Collecting Process List...";
constexpr std::string_view kCountLine = "numberOfProcDirs=";
constexpr std::string_view kCompletionLine = "Collect Process List complete";
constexpr std::string_view kStatFailure = "Unable to capture ";
constexpr std::string_view kStatusFailure = "Process Users Unavailable:Unable to capture ";
constexpr std::string_view kProc = "/proc/";
constexpr std::string_view kStat = "/stat";
constexpr std::string_view kStatus = "/status";

bool StartsWith(std::string_view text, std::string_view start) {
    return text.substr(0, start.size()) == start;
}

// "/proc/N" + file with N a process number: the path, else empty.
std::string_view ProcessFile(std::string_view path, std::string_view file) {
    // The strict size test leaves at least one character for the number and keeps the subtractions
    // below from wrapping: "/proc//stat" has 11 characters, 6 + 5, and is turned away.
    if (path.size() <= kProc.size() + file.size() || !StartsWith(path, kProc) ||
        path.substr(path.size() - file.size()) != file)
        return {};
    const std::string_view pid =
        path.substr(kProc.size(), path.size() - kProc.size() - file.size());
    if (pid.find_first_not_of("0123456789") != std::string_view::npos) return {};
    return path;
}

}  // namespace

ProcessPluginLine ProcessPluginLineOf(int severity, std::string_view line) {
    using Kind = EProcessPluginLine;
    if (severity == NZORHVK20::ILogger::kInfo) {
        if (line == kStartLine) return {Kind::kStart, {}};
        if (line == kCompletionLine) return {Kind::kCompletion, {}};
        if (StartsWith(line, kCountLine)) return {Kind::kCount, {}};
    } else if (severity == NZORHVK20::ILogger::kError) {
        // A failure about another file stays kOther: "Unable to capture /proc/12/status" has the
        // first wording but does not end in "/stat".
        if (StartsWith(line, kStatFailure)) {
            const std::string_view path = ProcessFile(line.substr(kStatFailure.size()), kStat);
            if (!path.empty()) return {Kind::kStatCaptureFailure, path};
        } else if (StartsWith(line, kStatusFailure)) {
            const std::string_view path = ProcessFile(line.substr(kStatusFailure.size()), kStatus);
            if (!path.empty()) return {Kind::kStatusCaptureFailure, path};
        }
    }
    return {};
}

}  // namespace hvk::runner
