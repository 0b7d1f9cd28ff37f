/*
 * Gathers the stat paths whose capture failed while a request ran: Watch points a thread-local at
 * its own list, and the sink appends to that list on whichever thread logs the line.
 */
#include "runner/StatFailureLog.h"

#include <unistd.h>

#include "runner/ProcessPluginLines.h"

namespace hvk::runner {

namespace {

thread_local std::vector<std::string>* tWatched = nullptr;

}  // namespace

std::string_view ProcessDirectoryOf(std::string_view path) {
    // "/proc/12/stat" gives "/proc/12"; a path without a slash comes back whole.
    return path.substr(0, path.rfind('/'));
}

bool DirectoryExistsNow(const std::string& directory) {
    return access(directory.c_str(), F_OK) == 0;
}

NZORHVK20::TLogSink StatFailureLog::Sink() {
    return [](NZORHVK20::ILogger::EHVKLogSeverity severity, const std::string& line) {
        if (tWatched == nullptr) return;
        const ProcessPluginLine seen = ProcessPluginLineOf(severity, line);
        if (seen.kind == EProcessPluginLine::kStatCaptureFailure) tWatched->emplace_back(seen.path);
    };
}

std::vector<std::string> StatFailureLog::Watch(const std::function<void()>& request) {
    std::vector<std::string> failed;
    // The destructor puts the outer list back even when the request throws, so tWatched does not
    // outlive the list it points at, and a nested Watch collects into its own.
    struct Scope {
        std::vector<std::string>* previous;
        ~Scope() { tWatched = previous; }
    } scope{tWatched};
    tWatched = &failed;
    request();
    return failed;
}

std::uint64_t CountEndedProcesses(const std::vector<std::string>& statPaths,
                                  const std::function<bool(const std::string&)>& directoryExists) {
    std::uint64_t ended = 0;
    for (const std::string& path : statPaths) {
        if (!directoryExists(std::string(ProcessDirectoryOf(path)))) ++ended;
    }
    return ended;
}

}  // namespace hvk::runner
