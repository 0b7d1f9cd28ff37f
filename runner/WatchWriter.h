#pragma once

#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "host/CIMInstance.h"
#include "procfs/ProcessEvent.h"
#include "runner/BlockOutput.h"

namespace hvk::runner {

// "2026-03-01T12:00:05.250000Z": the event's time in ISO 8601, UTC, to the
// microsecond.
std::string FormatEventTime(const procfs::ProcessEvent& event);

// The EXIT cell: the exit code ("3"), the signal that ended the process
// ("SIGKILL"), or "-" where the source does not say (polling) and for every
// other kind.
std::string FormatExitStatus(const procfs::ProcessEvent& event);

struct WatchWriterOptions {
    std::vector<std::string> properties;  // committed spelling; empty: every property
    bool header = true;                   // table: the header line
    std::size_t width = 0;                // table: cut the COMMAND column to fit; 0: never
    bool blocks = false;                  // in blocks (BlockOutput) rather than a line at a time
};

// Writes the watch's records, one line each, in the order given. `instance`
// is the process's ZORQM_UnixProcess instance, or null when there is none
// (the process was gone before it could be read, and for lost records).
class WatchWriter {
public:
    WatchWriter(std::ostream& out, bool blocks);
    virtual ~WatchWriter();
    virtual void Write(const procfs::ProcessEvent& event,
                       const NZORHVK20::ICIMInstance* instance) = 0;
    // Writes and flushes what is held.
    void Finish();

protected:
    void Emit(const std::string& line);

private:
    std::ostream& out_;
    std::unique_ptr<BlockOutput> blocks_;
};

// JSON Lines: {"event":"ended","time":"…","pid":42,"parent":1,"exitCode":3,
// "class":"ZORQM_UnixProcess","properties":{…}}; see the man page for every
// field.
std::unique_ptr<WatchWriter> MakeJsonLinesWatchWriter(std::ostream& out,
                                                      WatchWriterOptions options);

// One line per event for people:
// TIME EVENT PID PPID USER EXIT COMMAND, local time, cells escaped and one
// word each as the table's (only COMMAND may hold blanks), COMMAND cut to
// the width.
std::unique_ptr<WatchWriter> MakeTableWatchWriter(std::ostream& out, WatchWriterOptions options);

}  // namespace hvk::runner
