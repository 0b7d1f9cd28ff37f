#pragma once

#include <functional>
#include <ostream>
#include <string>

#include "host/CoreLogger.h"

namespace hvk::runner {

// "warning: text", control characters other than line feed and tab escaped,
// each further line of a multi-line message indented by four blanks; ends
// with a line feed.
std::string FormatLogLine(int severity, const std::string& message);

// {"severity":2,"message":"text"} and a line feed; invalid UTF-8 as U+FFFD,
// DEL and the C1 controls as \u00xx.
std::string FormatJsonLogLine(int severity, const std::string& message);

// Writes FormatLogLine text to the stream, one write a line.
NZORHVK20::TLogSink MakeTextLogSink(std::ostream& out);

// True when a process directory (/proc/N) exists.
using DirectoryExists = std::function<bool(const std::string&)>;

// Whether a line reaches standard error at a level (0-4); the plug-in's
// severities stay as they are, this only chooses:
//   0-2  severities up to the level, but not the capture failure lines of a
//        process that has ended (its /proc/N is gone when the line comes);
//   3    also the request's start, count and completion lines;
//   4    every line: those capture failures, the per-process lines (severity
//        3 between the count and the completion line of a request) and the
//        dumps included.
// Called for every line of a severity up to the level, in log order: it
// follows each request on the thread that logs it.
bool ShownOnConsole(int level, int severity, const std::string& line,
                    const DirectoryExists& exists);

// MakeTextLogSink for the lines ShownOnConsole lets through; added to the
// core logger with the level as its threshold.
NZORHVK20::TLogSink MakeConsoleLogSink(std::ostream& out, int level, DirectoryExists exists);

// Called once, with "cannot write log file PATH: reason", when a line of the
// log file is first lost.
using LogFileFailure = std::function<void(const std::string&)>;

// Appends FormatJsonLogLine text to the file, created when missing, one
// write a line (a line cut short by a full disk is removed again). Throws
// std::runtime_error naming the file and the reason when it cannot be
// opened or is refused (TOSSpecific::OpenAppendFile: a FIFO or a device);
// the sink itself never throws.
NZORHVK20::TLogSink MakeJsonLinesLogSink(const std::string& path, LogFileFailure onFailure = {});

}  // namespace hvk::runner
