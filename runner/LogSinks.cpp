#include "runner/LogSinks.h"

#include <fcntl.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "host/HVKException.h"
#include "host/OSSpecific.h"
#include "host/TextSanitize.h"
#include "runner/ProcessPluginLines.h"
#include "runner/StatFailureLog.h"
#include "runner/TextEscape.h"

namespace hvk::runner {

namespace {

const char* SeverityName(int severity) {
    static const char* const names[] = {"fatal", "error", "warning", "info", "debug"};
    return severity >= 0 && severity <= 4 ? names[severity] : nullptr;
}

// One write a line, so lines of concurrent requests never interleave. A
// short write (the disk filled midway) is cut off again, so the next run
// never appends to half a line. Returns 0 or the errno of the failure.
int WriteLine(int fd, const std::string& line) noexcept {
    ssize_t written;
    do {
        written = ::write(fd, line.data(), line.size());
    } while (written < 0 && errno == EINTR);
    if (written < 0) return errno;
    if (static_cast<std::size_t>(written) == line.size()) return 0;
    const off_t end = ::lseek(fd, 0, SEEK_CUR);
    if (end >= written && ::ftruncate(fd, end - written) != 0) {
        // Nothing more can be done: the failure is reported all the same.
    }
    return written == 0 ? EIO : ENOSPC;
}

}  // namespace

std::string FormatLogLine(int severity, const std::string& message) {
    const char* name = SeverityName(severity);
    std::string line = (name ? std::string(name) : std::to_string(severity)) + ": ";
    const std::string text = EscapeTerminalText(message, true);
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find('\n', start);
        line.append(text, start, end == std::string::npos ? std::string::npos : end - start);
        line += '\n';
        // A message that ends in a line feed gets no empty continuation line.
        if (end == std::string::npos || end + 1 == text.size()) break;
        line += "    ";
        start = end + 1;
    }
    return line;
}

std::string FormatJsonLogLine(int severity, const std::string& message) {
    nlohmann::ordered_json line;
    line["severity"] = severity;
    line["message"] = NZORHVK20::ToValidUtf8(message);
    std::string text =
        line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
    EscapeJsonDelAndC1(text);
    return text;
}

NZORHVK20::TLogSink MakeTextLogSink(std::ostream& out) {
    return [&out](NZORHVK20::ILogger::EHVKLogSeverity severity, const std::string& message) {
        try {
            out << FormatLogLine(severity, message) << std::flush;
        } catch (const std::exception&) {
            // Out of memory while logging: the line is lost, the request goes on.
        }
    };
}

namespace {

// Between a request's count line and its completion line on this thread.
thread_local bool tInScan = false;

}  // namespace

bool ShownOnConsole(int level, int severity, const std::string& line,
                    const DirectoryExists& exists) {
    // The process plug-in's per-process lines lie between its count line and
    // its completion line.
    const ProcessPluginLine seen = ProcessPluginLineOf(severity, line);
    if (seen.kind == EProcessPluginLine::kStart || seen.kind == EProcessPluginLine::kCompletion) {
        tInScan = false;
    } else if (seen.kind == EProcessPluginLine::kCount) {
        tInScan = true;
    } else if (tInScan && severity == NZORHVK20::ILogger::kInfo) {
        return level >= 4;
    }
    if (severity > level) return false;
    if (level <= 3 && !seen.path.empty() && !exists(std::string(ProcessDirectoryOf(seen.path))))
        return false;
    return true;
}

NZORHVK20::TLogSink MakeConsoleLogSink(std::ostream& out, int level, DirectoryExists exists) {
    return [text = MakeTextLogSink(out), level, exists](
               NZORHVK20::ILogger::EHVKLogSeverity severity, const std::string& message) {
        if (ShownOnConsole(level, severity, message, exists)) text(severity, message);
    };
}

NZORHVK20::TLogSink MakeJsonLinesLogSink(const std::string& path, LogFileFailure onFailure) {
    int fd;
    try {
        fd = NZORHVK20::TOSSpecific::OpenAppendFile(path);
    } catch (const NZORHVK20::THVKException& error) {
        throw std::runtime_error("cannot open log file " + error.Detail());
    }
    const auto file = std::shared_ptr<int>(new int(fd), [](int* descriptor) {
        ::close(*descriptor);
        delete descriptor;
    });
    const auto reported = std::make_shared<std::atomic<bool>>(false);
    return [file, path, onFailure, reported](NZORHVK20::ILogger::EHVKLogSeverity severity,
                                             const std::string& message) {
        try {
            const int error = WriteLine(*file, FormatJsonLogLine(severity, message));
            // The first failure is reported; later lines are still tried.
            if (error != 0 && onFailure && !reported->exchange(true))
                onFailure("cannot write log file " + path + ": " + std::strerror(error));
        } catch (const std::exception&) {
            // Out of memory while logging: the line is lost, the request goes on.
        }
    };
}

}  // namespace hvk::runner
