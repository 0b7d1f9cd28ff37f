#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "host/CoreLogger.h"

namespace hvk::runner {

// "/proc/N" of a capture failure's path (ProcessPluginLine::path).
std::string_view ProcessDirectoryOf(std::string_view path);

// True when the directory exists now.
bool DirectoryExistsNow(const std::string& directory);

// The stat captures that failed during one request, read from the process
// plug-in's own lines, which it logs on the thread that runs the request.
class StatFailureLog {
public:
    // Added to the core logger with threshold 1 before serving starts; it
    // keeps a line only on a thread that is inside Watch.
    static NZORHVK20::TLogSink Sink();

    // Runs the request on this thread; returns the stat paths whose capture
    // failed in it, in log order.
    static std::vector<std::string> Watch(const std::function<void()>& request);
};

// How many of those paths belong to a process that has ended: its directory
// (/proc/N) no longer exists.
std::uint64_t CountEndedProcesses(const std::vector<std::string>& statPaths,
                                  const std::function<bool(const std::string&)>& directoryExists);

}  // namespace hvk::runner
