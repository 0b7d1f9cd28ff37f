/*
 * Reads a YAML list of process_names entries and uses it to give processes a group name. Parse
 * checks the whole text up front and throws at the first fault with its origin and line, so
 * Classify works only on entries known to be valid. Each entry holds its selectors and a name
 * template already cut into pieces. Classify walks the entries in file order, takes the first
 * whose selectors all match, and builds the name from the process's facts and the named groups its
 * regexes captured.
 */
#include "server/metrics/ExporterConfig.h"

#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <memory>
#include <set>
#include <utility>
#include <variant>

#include "host/HVKException.h"
#include "host/OSSpecific.h"
#include "host/TextSanitize.h"
#include "server/http/AsciiText.h"

using NZORHVK20::THVKException;
using NZORHVK20::THVKStatusCode;

namespace hvk::server {

namespace {

constexpr std::string_view kDefaultTemplate = "{{.ExeBase}}";

// ---- paths ----------------------------------------------------------------------

// The last element of a path as the exporter's Go library gives it: trailing
// slashes ignored, "/" for only slashes, "." for nothing.
std::string Basename(std::string_view path) {
    if (path.empty()) return ".";
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    // The loop above stops at one character, so "///" ends up here as "/". For "/usr/bin/" it
    // leaves "/usr/bin", whose last slash is at 4, and the result is "bin".
    if (path == "/") return "/";
    const std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// ---- errors ---------------------------------------------------------------------

class Errors {
public:
    // Keeps a copy of the origin, the text that each message starts with.
    explicit Errors(std::string_view origin) : origin_(origin) {}

    // Throws a message of the form origin:line: what, with the line counted from 1. Being
    // noreturn, it lets the parsing code go on after a check without an else or a return.
    [[noreturn]] void At(const YAML::Mark& mark, const std::string& what) const {
        // yaml-cpp counts lines from 0, and has no mark for an empty document.
        const int line = mark.line < 0 ? 1 : mark.line + 1;
        throw THVKException(THVKStatusCode::kInvalidArgument,
                            origin_ + ":" + std::to_string(line) + ": " + what);
    }
    [[noreturn]] void At(const YAML::Node& node, const std::string& what) const {
        At(node.Mark(), what);
    }

private:
    std::string origin_;
};

// ---- name templates -----------------------------------------------------------------

enum class Field { kLiteral, kComm, kExeBase, kExeFull, kUsername, kPid, kMatch };

// A template is a list of these, written out one after another by Classify. The text is empty for
// the kinds that come straight from the process.
struct Piece {
    Field field;
    std::string text;  // the literal, or the name of the match
};

// Compares ranges by hand, so the result does not depend on the locale; an empty name is refused.
bool IsIdentifier(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_';
    });
}

// One {{...}} action's inside as a piece; the message says what is wrong.
std::variant<Piece, std::string> ParseAction(std::string_view action) {
    static const std::pair<std::string_view, Field> kFields[] = {
        {".Comm", Field::kComm},       {".ExeBase", Field::kExeBase},
        {".ExeFull", Field::kExeFull}, {".Username", Field::kUsername},
        {".PID", Field::kPid},
    };
    // Spaces inside the braces do not count, so {{ .Comm }} equals {{.Comm}}; error messages still
    // show the action as it was written.
    const std::string_view field = Trim(action);
    for (const auto& [name, kind] : kFields) {
        if (field == name) return Piece{kind, {}};
    }
    constexpr std::string_view kMatches = ".Matches.";
    // With the nine characters of the prefix removed, .Matches.port gives the group name port. A
    // bare .Matches. has an empty name and falls through to the errors below. Whether the group
    // exists is checked later, in ParseEntry, where the regexes are known.
    if (field.substr(0, kMatches.size()) == kMatches && IsIdentifier(field.substr(kMatches.size())))
        return Piece{Field::kMatch, std::string(field.substr(kMatches.size()))};
    const std::string shown = "{{" + std::string(action) + "}}";
    if (field == ".StartTime")
        return shown + " is not supported: it would make a group of every process";
    if (field == ".Cgroups") return shown + " is not supported: the inventory has no cgroups";
    return shown +
           " is not a field this server fills (only {{.Comm}}, {{.ExeBase}}, {{.ExeFull}}, "
           "{{.Username}}, {{.PID}} and {{.Matches.NAME}}, with literal text)";
}

// The pieces of a name template; the message of the first fault otherwise.
std::variant<std::vector<Piece>, std::string> ParseTemplate(std::string_view text) {
    // For app-{{.Username}} the first braces are at 4, so "app-" becomes a literal and is cut off.
    // The closing braces are then at 11, the action is the 9 characters from 2 on, and removing 13
    // characters leaves nothing. Empty text gives no pieces, which ParseEntry replaces with the
    // default.
    std::vector<Piece> pieces;
    while (!text.empty()) {
        const std::size_t open = text.find("{{");
        // Also true when there are no more braces: npos makes the literal take all of the
        // remaining text, and the loop ends.
        if (open != 0) {
            pieces.push_back({Field::kLiteral, std::string(text.substr(0, open))});
            if (open == std::string_view::npos) break;
            text.remove_prefix(open);
        }
        // The text starts with the opening braces here, so the search begins behind them.
        const std::size_t close = text.find("}}", 2);
        // The message quotes at most 40 bytes of the text.
        if (close == std::string_view::npos)
            return "\"" + std::string(text.substr(0, 40)) + "\": {{ without }}";
        auto piece = ParseAction(text.substr(2, close - 2));
        if (auto* message = std::get_if<std::string>(&piece)) return *message;
        pieces.push_back(std::get<Piece>(std::move(piece)));
        text.remove_prefix(close + 2);
    }
    return pieces;
}

// ---- selectors ------------------------------------------------------------------------

struct Exe {
    std::string name;
    bool fullPath;  // the entry has a '/': argv[0] must equal it
};

// RE2 objects can be neither copied nor moved, so each is held by pointer; that lets entries move
// into the vector, though not be copied.
struct Regex {
    std::unique_ptr<RE2> re;
    // Index of each named group among the capturing groups (1-based).
    std::vector<std::pair<std::string, int>> names;
};

std::vector<std::string> Strings(const YAML::Node& list, std::string_view key,
                                 const Errors& errors) {
    if (!list.IsSequence()) errors.At(list, std::string(key) + ": a list of strings expected");
    std::vector<std::string> values;
    for (const YAML::Node& item : list) {
        if (!item.IsScalar()) errors.At(item, std::string(key) + ": a string expected");
        // Takes the scalar's text as written, so an unquoted 123 is the string "123".
        values.push_back(item.Scalar());
    }
    return values;
}

Regex CompileRegex(const YAML::Node& item, const Errors& errors) {
    if (!item.IsScalar()) errors.At(item, "cmdline: a string expected");
    RE2::Options options;
    // RE2 would otherwise log a bad pattern itself; the fault is reported through the exception
    // below.
    options.set_log_errors(false);
    Regex regex{std::make_unique<RE2>(item.Scalar(), options), {}};
    if (!regex.re->ok())
        errors.At(item, "cmdline: bad regex \"" + item.Scalar() + "\": " + regex.re->error());
    for (const auto& [name, index] : regex.re->NamedCapturingGroups())
        regex.names.emplace_back(name, index);
    return regex;
}

}  // namespace

// ---- one entry -------------------------------------------------------------------------

struct ExporterConfig::Entry {
    // The kinds of selector are joined by "and", the values within comms or exes by "or", and the
    // regexes must all match. An empty list sets no condition, and ParseEntry refuses an entry
    // where all three are empty.
    std::vector<Piece> name;
    std::set<std::string, std::less<>> comms;
    std::vector<Exe> exes;
    std::vector<Regex> regexes;

    bool MatchesExe(const ProcessFacts& process) const {
        // Without arguments there is no argv[0] to compare, so an entry with an exe list cannot
        // match such a process.
        if (process.arguments.empty()) return false;
        const std::string& argv0 = process.arguments.front();
        const std::string base = Basename(argv0);
        return std::any_of(exes.begin(), exes.end(), [&](const Exe& exe) {
            // An entry nginx matches argv[0] /usr/sbin/nginx by its last element, while an entry
            // /usr/sbin/nginx needs exactly that argv[0].
            return exe.name == (exe.fullPath ? argv0 : base);
        });
    }

    // Whether every regex matches the joined arguments; matches gets their
    // named groups, a later regex's winning over an earlier one's.
    bool MatchesCmdline(const std::string& joined,
                        std::vector<std::pair<std::string_view, std::string>>& matches) const {
        std::vector<re2::StringPiece> groups;
        for (const Regex& regex : regexes) {
            // Slot 0 receives the whole match, hence the extra one: a regex with three groups
            // needs four slots, and the 1-based index of a named group is its slot.
            groups.assign(static_cast<std::size_t>(regex.re->NumberOfCapturingGroups()) + 1, {});
            // The search is unanchored, so a pattern may match anywhere in the line. On a failure
            // matches may already hold groups of earlier regexes; Classify clears it before the
            // next entry.
            if (!regex.re->Match(joined, 0, joined.size(), RE2::UNANCHORED, groups.data(),
                                 static_cast<int>(groups.size())))
                return false;
            for (const auto& named : regex.names) {
                const re2::StringPiece& group = groups[static_cast<std::size_t>(named.second)];
                // The names in matches are views of the strings in this entry's regexes, so they
                // are valid only as long as the entry is. Each name appears once, because a
                // repeated one replaces the value.
                auto found = std::find_if(matches.begin(), matches.end(), [&](const auto& match) {
                    return match.first == named.first;
                });
                // Copies the value out of the joined line. A group that took no part in the match
                // gives an empty string, which replaces an earlier value as well.
                std::string value(group.data(), group.size());
                if (found == matches.end()) matches.emplace_back(named.first, std::move(value));
                else found->second = std::move(value);
            }
        }
        return true;
    }

    // Asked by ParseEntry for each match piece, so that a template cannot name a group that no
    // regex captures.
    bool HasGroup(std::string_view group) const {
        return std::any_of(regexes.begin(), regexes.end(), [&](const Regex& regex) {
            return std::any_of(regex.names.begin(), regex.names.end(),
                               [&](const auto& name) { return name.first == group; });
        });
    }
};

namespace {

using Entry = ExporterConfig::Entry;

void SetName(Entry& entry, const YAML::Node& value, const Errors& errors) {
    if (value.IsNull()) return;  // "name:" with nothing: the default, as in the exporter
    if (!value.IsScalar()) errors.At(value, "name: a string expected");
    auto pieces = ParseTemplate(value.Scalar());
    if (auto* message = std::get_if<std::string>(&pieces)) errors.At(value, "name: " + *message);
    entry.name = std::get<std::vector<Piece>>(std::move(pieces));
}

Entry ParseEntry(const YAML::Node& node, const Errors& errors) {
    if (!node.IsMap()) errors.At(node, "process_names: each entry must be a map");
    Entry entry;
    // Kept aside until the whole map is read, because cmdline may come after name and the
    // template's groups can only be checked once the regexes are there.
    std::optional<YAML::Node> name;
    std::set<std::string> seen;
    for (const auto& pair : node) {
        const YAML::Node& keyNode = pair.first;
        // A key that is not a scalar becomes an empty string, which ends up in the unknown-key
        // error.
        const std::string key = keyNode.IsScalar() ? keyNode.Scalar() : std::string();
        if (!seen.insert(key).second) errors.At(keyNode, "\"" + key + "\" given twice");
        if (key == "name") {
            name = pair.second;
        } else if (key == "comm") {
            for (std::string& comm : Strings(pair.second, key, errors))
                entry.comms.insert(std::move(comm));
        } else if (key == "exe") {
            for (std::string& exe : Strings(pair.second, key, errors)) {
                // Worked out before the string is moved into the entry, since the moved-from
                // string can no longer be searched.
                const bool fullPath = exe.find('/') != std::string::npos;
                entry.exes.push_back({std::move(exe), fullPath});
            }
        } else if (key == "cmdline") {
            if (!pair.second.IsSequence())
                errors.At(pair.second, "cmdline: a list of regexes expected");
            for (const YAML::Node& item : pair.second)
                entry.regexes.push_back(CompileRegex(item, errors));
        } else {
            errors.At(keyNode,
                      "unknown key \"" + key + "\" (name, comm, exe and cmdline are known)");
        }
    }
    // Empty lists select nothing, as in the exporter: such an entry has no selector.
    if (entry.comms.empty() && entry.exes.empty() && entry.regexes.empty())
        errors.At(node, "the entry has no selector (comm, exe or cmdline)");
    if (name) {
        SetName(entry, *name, errors);
        for (const Piece& piece : entry.name) {
            if (piece.field == Field::kMatch && !entry.HasGroup(piece.text))
                errors.At(*name, "name: {{.Matches." + piece.text + "}} is no named group (?P<" +
                                     piece.text + ">...) of the entry's cmdline");
        }
    }
    // Reached without pieces when name is absent, null or an empty string; all three get the
    // default template.
    if (entry.name.empty())
        entry.name = std::get<std::vector<Piece>>(ParseTemplate(kDefaultTemplate));
    return entry;
}

// Joins with single spaces, so the bounds between arguments are lost to the regexes: nginx, -g and
// "daemon off;" become "nginx -g daemon off;", and one pattern can span several arguments.
std::string Join(const std::vector<std::string>& arguments) {
    std::string joined;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (i > 0) joined += ' ';
        joined += arguments[i];
    }
    // Go's regexes read a bad byte as U+FFFD; RE2 in UTF-8 mode would not
    // match it at all.
    return NZORHVK20::IsValidUtf8(joined) ? joined : NZORHVK20::ToValidUtf8(joined);
}

}  // namespace

// A kernel thread's name is cut at its first slash, so that kworker/0:1 and kworker/1:2 both give
// kworker; without a slash, npos keeps all of it. Other processes keep their name even if it holds
// a slash.
std::string DefaultGroupName(const ProcessFacts& process) {
    if (!process.kernelThread) return process.comm;
    return process.comm.substr(0, process.comm.find('/'));
}

ExporterConfig::ExporterConfig(std::vector<Entry> entries) : entries_(std::move(entries)) {}
ExporterConfig::ExporterConfig(ExporterConfig&&) noexcept = default;
ExporterConfig& ExporterConfig::operator=(ExporterConfig&&) noexcept = default;
// Defined here because destroying or moving the entries needs the full definition of Entry, which
// stands in this source file.
ExporterConfig::~ExporterConfig() = default;

std::size_t ExporterConfig::EntryCount() const noexcept { return entries_.size(); }

ExporterConfig ExporterConfig::Parse(std::string_view text, std::string_view origin) {
    const Errors errors(origin);
    YAML::Node root;
    try {
        root = YAML::Load(std::string(text));
    } catch (const YAML::Exception& error) {
        // Gives YAML syntax errors the same form and exception type as the checks below.
        errors.At(error.mark, error.msg);
    }
    // An empty document is null, not a map, and is refused here too.
    if (!root.IsMap()) errors.At(root, "a map with process_names expected");
    std::optional<YAML::Node> list;
    for (const auto& pair : root) {
        const YAML::Node& keyNode = pair.first;
        if (!keyNode.IsScalar() || keyNode.Scalar() != "process_names") {
            errors.At(keyNode, "unknown key \"" + (keyNode.IsScalar() ? keyNode.Scalar() : "") +
                                   "\" (process_names is known)");
        }
        if (list) errors.At(keyNode, "\"process_names\" given twice");
        list = pair.second;
    }
    if (!list) errors.At(root, "no process_names");
    // A process_names key with nothing after it is allowed: looping over a null node gives no
    // items, so the configuration has no entries and Classify never finds a name.
    if (!list->IsSequence() && !list->IsNull()) errors.At(*list, "process_names: a list expected");
    std::vector<Entry> entries;
    for (const YAML::Node& node : *list) entries.push_back(ParseEntry(node, errors));
    return ExporterConfig(std::move(entries));
}

// The path is also the origin, so errors name the file and line.
ExporterConfig ExporterConfig::FromFile(const std::string& path) {
    return Parse(NZORHVK20::TOSSpecific::CaptureFile(path), path);
}

// The order of entries matters: a broad entry hides the narrower ones behind it. The comm and exe
// checks come before the regexes, so a process they rule out costs no joined line.
std::optional<std::string> ExporterConfig::Classify(const ProcessFacts& process) const {
    std::optional<std::string> joined;
    std::vector<std::pair<std::string_view, std::string>> matches;
    for (const Entry& entry : entries_) {
        if (!entry.comms.empty() && entry.comms.find(process.comm) == entry.comms.end()) continue;
        if (!entry.exes.empty() && !entry.MatchesExe(process)) continue;
        matches.clear();
        if (!entry.regexes.empty()) {
            // Joined at most once per process, when the first entry with regexes needs it, and
            // then shared by later entries.
            if (!joined) joined = Join(process.arguments);
            if (!entry.MatchesCmdline(*joined, matches)) continue;
        }

        // With no argv[0], both exe fields fall back to comm, so the name does not lose that part.
        const bool noArguments = process.arguments.empty();
        std::string name;
        for (const Piece& piece : entry.name) {
            switch (piece.field) {
                case Field::kLiteral:
                    name += piece.text;
                    break;
                case Field::kComm:
                    name += process.comm;
                    break;
                case Field::kExeBase:
                    name += noArguments ? process.comm : Basename(process.arguments.front());
                    break;
                case Field::kExeFull:
                    name += noArguments ? process.comm : process.arguments.front();
                    break;
                case Field::kUsername:
                    name += process.effectiveUser;
                    break;
                // Puts the process id in the name, which keeps processes that run at the same time
                // in separate groups.
                case Field::kPid:
                    name += std::to_string(process.pid);
                    break;
                // Adds one value at most, since names in matches are unique. The group is there,
                // because ParseEntry checked it and every regex of the entry has matched.
                case Field::kMatch:
                    for (const auto& [group, value] : matches) {
                        if (group == piece.text) name += value;
                    }
                    break;
            }
        }
        // With the template {{.ExeBase}}:{{.Matches.port}}, the regex --port=(?P<port>[0-9]+) and
        // the arguments /opt/db/dbd --port=5432, the pieces give "dbd", ":" and "5432", so the
        // name is dbd:5432.
        return name;
    }
    // No entry took the process; this differs from an entry whose pieces all came out empty, which
    // gives an empty string.
    return std::nullopt;
}

}  // namespace hvk::server
