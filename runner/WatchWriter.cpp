/*
 * Turns watch events into lines of text, as JSON Lines or as a table with fixed columns. Both
 * writers build a complete line in Write and pass it to WatchWriter::Emit, which either hands it
 * to a BlockOutput or writes and flushes it at once. Finish has to be called after the last record
 * to push out what a block still holds. The instance may be null, so the writers fall back on what
 * the event itself carries. The table escapes process text before measuring it, because padding
 * and cutting work on the columns of the escaped form.
 */
#include "runner/WatchWriter.h"

#include <string.h>
#include <sys/types.h>

#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <utility>

#include "host/TextSanitize.h"
#include "runner/JsonWriter.h"
#include "runner/TextEscape.h"

namespace hvk::runner {

using NZORHVK20::ECIMType;
using NZORHVK20::ICIMInstance;
using NZORHVK20::TCIMValue;
using procfs::ProcessEvent;
using procfs::ProcessEventKind;

namespace {

// Seconds and microseconds since the epoch, the microseconds never negative.
std::pair<std::int64_t, long> SplitTime(const ProcessEvent& event) {
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(event.time.time_since_epoch())
            .count();
    std::int64_t seconds = micros / 1000000;
    long fraction = static_cast<long>(micros % 1000000);
    // Division truncates towards zero, so a time before the epoch leaves a negative remainder. For
    // -250000 microseconds the parts are 0 and -250000, which become -1 and 750000.
    if (fraction < 0) fraction += 1000000, --seconds;
    return {seconds, fraction};
}

// Null for a missing instance, a missing property or one that is not a string, so callers need a
// single test. The pointer refers into the instance and must not outlive it.
const std::string* TextOf(const ICIMInstance* instance, const char* property) {
    if (!instance) return nullptr;
    const TCIMValue* value = instance->FindProperty(property);
    return value && value->GetType() == ECIMType::kString ? &value->GetString() : nullptr;
}

}  // namespace

std::string FormatEventTime(const ProcessEvent& event) {
    const auto [seconds, fraction] = SplitTime(event);
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm utc{};
    char buffer[64];
    // Casting back and comparing catches seconds that a narrower time_t would change. Whichever
    // step fails, the plain number of seconds is returned.
    if (static_cast<std::int64_t>(time) != seconds || gmtime_r(&time, &utc) == nullptr ||
        std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &utc) == 0)
        return std::to_string(seconds);  // past what time_t holds here
    char micros[16];
    // The zero padding keeps the place value: 5250 microseconds give ".005250Z", not ".5250Z".
    std::snprintf(micros, sizeof micros, ".%06ldZ", fraction);
    return std::string(buffer) + micros;
}

std::string FormatExitStatus(const ProcessEvent& event) {
    if (const auto code = procfs::ExitCode(event)) return std::to_string(*code);
    if (const auto signal = procfs::TermSignal(event)) {
        // glibc's sigabbrev_np gives the name without its prefix, "KILL" for SIGKILL, and null for
        // a signal it has no name for, so a real-time signal such as 34 shows as "signal34".
        const char* name = sigabbrev_np(*signal);
        return name ? std::string("SIG") + name : "signal" + std::to_string(*signal);
    }
    return "-";
}

// A null blocks_ is what selects line-at-a-time output in Emit and Finish.
WatchWriter::WatchWriter(std::ostream& out, bool blocks)
    : out_(out), blocks_(blocks ? std::make_unique<BlockOutput>(out) : nullptr) {}

WatchWriter::~WatchWriter() = default;

void WatchWriter::Emit(const std::string& line) {
    if (blocks_) return blocks_->Append(line);
    out_.write(line.data(), static_cast<std::streamsize>(line.size()));
    // Flushed per line so that a reader sees the event when it happens, not when a buffer fills.
    out_.flush();
}

void WatchWriter::Finish() {
    if (blocks_) blocks_->Flush();
    out_.flush();
}

namespace {

class JsonLinesWatchWriter : public WatchWriter {
public:
    JsonLinesWatchWriter(std::ostream& out, WatchWriterOptions options)
        : WatchWriter(out, options.blocks), properties_(std::move(options.properties)) {}

    void Write(const ProcessEvent& event, const ICIMInstance* instance) override {
        // The ordered type keeps insertion order, so the order of the statements below is the
        // order of the fields in the line.
        nlohmann::ordered_json record = nlohmann::ordered_json::object();
        record["event"] = procfs::KindName(event.kind);
        record["time"] = FormatEventTime(event);
        if (event.kind == ProcessEventKind::kLost) {
            // The count is a number when the source knows it and the string "unknown" when not, so
            // a reader of the records must accept both types.
            if (event.lostCount) record["count"] = *event.lostCount;
            else record["count"] = "unknown";
        } else {
            record["pid"] = event.pid;
            if (event.parent) record["parent"] = *event.parent;
        }
        if (const auto code = procfs::ExitCode(event)) record["exitCode"] = *code;
        if (const auto signal = procfs::TermSignal(event)) record["signal"] = *signal;
        if (event.uid) record["uid"] = *event.uid;
        if (event.effectiveUid) record["effectiveUid"] = *event.effectiveUid;
        // A command name can hold arbitrary bytes, while a JSON string must be valid UTF-8.
        if (event.comm) record["comm"] = NZORHVK20::ToValidUtf8(*event.comm);
        if (event.resynced) record["resynced"] = true;
        if (instance) {
            nlohmann::ordered_json values = InstanceToJson(*instance, properties_);
            // Class and properties are lifted to the top level of the record. Without an instance
            // both fields are absent rather than null.
            record["class"] = std::move(values["class"]);
            record["properties"] = std::move(values["properties"]);
        }
        // Valid UTF-8 already; replace keeps dump from ever throwing.
        std::string line =
            record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        // Done on the finished text because dump leaves these characters as they are. The line
        // feed is added afterwards and, as dump is called without indentation, it is the sole one
        // in the record.
        EscapeJsonDelAndC1(line);
        line.push_back('\n');
        Emit(line);
    }

private:
    std::vector<std::string> properties_;
};

// One word, as the table writes a string cell before its last column: an
// empty text as "", a blank as \x20.
std::string WordCell(const std::string& text) {
    if (text.empty()) return "\"\"";
    std::string cell = EscapeTerminalText(text);
    // The step of 4 moves past the inserted \x20: in "a b" the blank is at 1 and the search
    // resumes at 5. Backslashes from the text were doubled before, so they cannot be mistaken for
    // this escape.
    for (std::size_t at = 0; (at = cell.find(' ', at)) != std::string::npos; at += 4)
        cell.replace(at, 1, "\\x20");
    return cell;
}

class TableWatchWriter : public WatchWriter {
public:
    TableWatchWriter(std::ostream& out, WatchWriterOptions options)
        : WatchWriter(out, options.blocks), width_(options.width) {
        // The header goes through Row like the records, so its titles line up with their columns.
        if (options.header) Row({"TIME", "EVENT", "PID", "PPID", "USER", "EXIT", "COMMAND"});
    }

    void Write(const ProcessEvent& event, const ICIMInstance* instance) override {
        const bool lost = event.kind == ProcessEventKind::kLost;
        std::string parent = "-";
        // The parent the event carries comes first, then the one in the instance, then "-".
        if (event.parent) parent = std::to_string(*event.parent);
        else if (const std::string* text = TextOf(instance, "ParentProcessID"))
            parent = WordCell(*text);
        // Here the instance comes first, because it has the user's name where the event has a
        // number.
        std::string user = "-";
        if (const std::string* name = TextOf(instance, "User")) user = WordCell(*name);
        else if (event.uid) user = std::to_string(*event.uid);
        // A lost record has no pid or command, so its count goes into the last column.
        Row({LocalTime(event), procfs::KindName(event.kind), lost ? "-" : std::to_string(event.pid),
             parent, user, FormatExitStatus(event),
             lost ? "count=" + (event.lostCount ? std::to_string(*event.lostCount) : "unknown")
                  : Command(event, instance)});
    }

private:
    static std::string LocalTime(const ProcessEvent& event) {
        const std::time_t time = static_cast<std::time_t>(SplitTime(event).first);
        std::tm local{};
        char buffer[16];
        if (localtime_r(&time, &local) == nullptr ||
            std::strftime(buffer, sizeof buffer, "%H:%M:%S", &local) == 0)
            return "-";
        return buffer;
    }

    // The arguments as the table shows a command line; else the command
    // name in brackets (a kernel thread, or a process whose arguments are
    // gone), else the name the event gave.
    static std::string Command(const ProcessEvent& event, const ICIMInstance* instance) {
        if (instance) {
            const TCIMValue* parameters = instance->FindProperty("Parameters");
            // An empty argument list falls through to the name in brackets.
            if (parameters && parameters->GetType() == ECIMType::kStringArray &&
                !parameters->GetStringArray().empty())
                return JoinTerminalItems(parameters->GetStringArray());
            if (const std::string* name = TextOf(instance, "Name"))
                return "[" + EscapeTerminalText(*name) + "]";
        }
        if (event.comm) return "[" + EscapeTerminalText(*event.comm) + "]";
        return "-";
    }

    // Fixed widths, since a stream cannot wait for its widest row: a cell
    // that is wider pushes the rest of its line along.
    void Row(const std::vector<std::string>& cells) {
        // One entry for each column but the last, so a row may have at most seven cells. The
        // widths add up to 44 and the six separating blanks make 50, which is where COMMAND starts
        // if no cell is too wide.
        static constexpr std::size_t kWidths[] = {8, 7, 7, 7, 8, 7};
        static constexpr bool kRight[] = {false, false, true, true, false, true};
        std::string line;
        for (std::size_t i = 0; i + 1 < cells.size(); ++i) {
            const std::size_t shown = DisplayWidth(cells[i]);
            // The comparison guards the unsigned subtraction, which would wrap to a huge padding
            // for a cell wider than its column.
            const std::string pad(shown < kWidths[i] ? kWidths[i] - shown : 0, ' ');
            line += kRight[i] ? pad + cells[i] : cells[i] + pad;
            line += ' ';
        }
        const std::size_t used = DisplayWidth(line);
        std::string last = cells.back();
        // With a width of 80 and 50 columns used, COMMAND is cut to 30. When the cells before it
        // leave no room, it still gets one column, which holds just the ellipsis.
        if (width_ > 0 && used + DisplayWidth(last) > width_)
            last = CutToWidth(last, width_ > used + 1 ? width_ - used : 1);
        Emit(line + last + '\n');
    }

    std::size_t width_;
};

}  // namespace

std::unique_ptr<WatchWriter> MakeJsonLinesWatchWriter(std::ostream& out,
                                                      WatchWriterOptions options) {
    return std::make_unique<JsonLinesWatchWriter>(out, std::move(options));
}

std::unique_ptr<WatchWriter> MakeTableWatchWriter(std::ostream& out, WatchWriterOptions options) {
    return std::make_unique<TableWatchWriter>(out, std::move(options));
}

}  // namespace hvk::runner
