/*
 * Turns the command line into a checked RunnerOptions, and supplies the help text, the option
 * names and the terminal's width. MakeApp declares the options once, so parsing, help, suggestions
 * and name lists agree. Simple values go straight into RunnerOptions; those needing conversion
 * wait in RawOptions. ParseRunnerOptions rewrites the arguments, lets CLI11 parse them, then
 * settles classes, format and filters before resolving columns and sort keys, which depend on the
 * final classes. Bad input ends as a UsageError.
 */
#include "runner/RunnerOptions.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <unordered_set>

#include "runner/ClassViews.h"
#include "runner/InstanceSorter.h"
#include "runner/PropertySelection.h"

namespace hvk::runner {

namespace {

// Option values as typed, for those options whose final form needs splitting, conversion or a test
// of whether they were given at all. MakeApp binds CLI11 to these fields by reference, and
// ParseRunnerOptions carries them over. The initial values are the defaults, so they have to agree
// with the defaults that the help texts state in words.
struct RawOptions {
    std::string format = "table";
    std::string properties;
    std::vector<std::string> pids;
    std::vector<std::string> users;
    std::string sort;
    bool tree = false;
    std::size_t verbose = 0;
    bool threads = false;
    std::string serve;
    std::string tlsCert;
    std::string tlsKey;
    std::string authFile;
    int maxConnections = 1000;
    // 512 MiB, the 536870912 that the help text of --max-reply-bytes gives.
    std::uint64_t maxReplyBytes = std::uint64_t{512} * 1024 * 1024;
    std::string accessLog;
    std::string metrics = "grouped";
    std::uint64_t watchCount = 0;
    double watchDuration = 0;
    // Indication subscriptions.
    std::string stateDir;
    std::vector<std::string> indicationDestinations;
    std::string metricsConfig;
    std::string metricsNames = "hvk";
};

// Descriptions begin at column 26, which leaves 80 - 26 = 54 columns for their text.
constexpr std::size_t kHelpWidth = 80;
constexpr std::size_t kOptionColumn = 26;

// HelpFormatter wraps option descriptions only, so the line breaks of this text are written by
// hand.
const char kFooter[] =
    "Exit status: 0 success; 1 the request failed (what was committed before is\n"
    "still written), a filter matched nothing, or the log file could not be\n"
    "written; 2 usage error, a plug-in that cannot be loaded, or a server\n"
    "address that cannot be used.";

// Words to lines of at most width columns (ASCII text).
std::string Wrap(const std::string& text, std::size_t width) {
    // Greedy filling: a word moves to a new line only when it no longer fits. A word longer than
    // width is never cut and gets an overlong line of its own. The result has no newline at its
    // end.
    std::string out, line;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(start, end - start);
        // The 1 is the space before the word: at width 54, a line of 50 and a word of 4 make 55
        // and break, while a word of 3 still fits.
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            out += line + '\n';
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
        start = end + 1;
    }
    return out + line;
}

// Option, value name and "..." for a repeatable one; descriptions wrapped so
// that every line fits 80 columns.
class HelpFormatter : public CLI::Formatter {
public:
    std::string make_option_opts(const CLI::Option* option) const override {
        // A type size of 0 marks a flag, which takes no value and so shows no value name.
        if (option->get_type_size() == 0) return {};
        std::string text = " " + option->get_type_name();
        if (option->get_expected_max() > 1) text += " ...";
        return text;
    }
    std::string make_option_name(const CLI::Option* option, bool positional) const override {
        if (positional) return CLI::Formatter::make_option_name(option, positional);
        std::string names;
        for (const std::string& name : option->get_snames()) names += "-" + name + ", ";
        for (const std::string& name : option->get_lnames()) names += "--" + name + ", ";
        // Each name was added with ", " after it; the last two characters are dropped, giving for
        // example "-c, --class".
        return names.substr(0, names.size() - 2);
    }
    std::string make_option_desc(const CLI::Option* option) const override {
        return Wrap(option->get_description(), kHelpWidth - kOptionColumn);
    }
};

// "table|json|...".
std::string FormatChoice() {
    // Built from the same list that the check on --format uses, so the help cannot offer a format
    // that the check refuses.
    std::string choice;
    for (const std::string& name : OutputFormatNames())
        choice += (choice.empty() ? "" : "|") + name;
    return choice;
}

// A process number without leading zeros, or the problem.
std::string NormalisePid(std::string& value) {
    // Edits value in place and returns an empty string on success. The limit of 19 digits counts
    // leading zeros too, because it is tested before they are removed. Signs and blanks are
    // refused along with letters.
    if (value.empty() || value.size() > 19 ||
        value.find_first_not_of("0123456789") != std::string::npos) {
        return "not a process number: " + value;
    }
    // Stopping at size - 1 keeps one digit when all are zeros: "007" loses two characters and
    // becomes "7", "000" becomes "0". Without that limit "000" would end up empty.
    value.erase(0, std::min(value.find_first_not_of('0'), value.size() - 1));
    return {};
}

// The app keeps references to options and raw and writes to them while parsing, so both must
// outlive any parse call. Options are looked up by name in needs and excludes relations, which
// makes the order of the declarations matter: an option has to be added before another one refers
// to it.
std::unique_ptr<CLI::App> MakeApp(RunnerOptions& options, RawOptions& raw) {
    auto app = std::make_unique<CLI::App>(
        "Loads inventory plug-ins and writes the instances they commit.", "hvk-inventory");
    // Removes CLI11's built-in help flag, which would end the parse with an exception. The -h
    // added below is an ordinary flag that only sets options.help.
    app->set_help_flag();
    app->formatter(std::make_shared<HelpFormatter>());
    // Acts on the formatter installed at this moment, so it has to come after the HelpFormatter is
    // set.
    app->get_formatter()->column_width(kOptionColumn);
    app->footer(kFooter);
    app->add_option("--plugin", options.plugins,
                    "Plug-in library to load (repeatable); replaces loading every *.pi.so in "
                    "the plug-in directory")
        ->type_name("FILE")
        ->take_all();
    app->add_option("-c,--class", options.classes,
                    "Class to request (repeatable; default ZORQM_Process; short names: "
                    "stats, threads)")
        ->type_name("NAME");
    app->add_flag("--threads", raw.threads, "Short for --class ZORQM_UnixThread");
    // CLI11 appends a validator's description to the value name in the help. The empty description
    // here, as on the other checks, leaves just the type name.
    app->add_option("-f,--format", raw.format, "Output format (default table)")
        ->type_name(FormatChoice())
        ->check(CLI::IsMember(OutputFormatNames()).description(""));
    app->add_option("-o,--properties", raw.properties,
                    "Properties to write, comma-separated, in this order (any case); the table "
                    "then has full property names as headers")
        ->type_name("LIST");
    // Commas are left in the values here; Items splits them later, so that it can also normalise
    // and deduplicate the numbers.
    app->add_option("-p,--pid", raw.pids,
                    "Only these process numbers (comma-separated, repeatable)")
        ->type_name("N[,N]");
    app->add_option("-u,--user", raw.users,
                    "Only processes of these users (comma-separated, "
                    "repeatable)")
        ->type_name("NAME[,NAME]");
    app->add_option("--name", options.filter.names,
                    "Only processes whose Name matches this shell pattern (repeatable)")
        ->type_name("GLOB");
    app->add_option("-s,--sort", raw.sort,
                    "Sort by these properties, comma-separated, '-' before one for descending "
                    "(default: commit order; the table by Handle)")
        ->type_name("[-]KEY[,...]");
    app->add_flag("--tree,--forest", raw.tree,
                  "Table: processes under their parents, as ps --forest draws them; implies "
                  "-c ZORQM_UnixProcess")
        ->excludes("--sort");
    // The flag is negative while the field is positive, hence a callback instead of a bound
    // variable. It holds options by reference.
    app->add_flag(
        "--no-header", [&options](std::int64_t) { options.header = false; },
        "Table and csv: no header line");
    app->add_flag("-w,--wide", options.wide,
                  "Table: never cut the last column to fit the terminal");
    app->add_flag("--bytes", options.exactBytes, "Table: sizes in bytes instead of KiB/MiB/GiB");
    // Bound to a number, so CLI11 counts the occurrences: -vv gives 2. ParseRunnerOptions adds the
    // count to --log-level.
    app->add_flag("-v,--verbose", raw.verbose,
                  "Raise the log level by one (repeatable): -v progress, -vv every line");
    app->add_option("--log-level", options.logLevel,
                    "Lines that reach standard error: 0 fatal, 1 error, 2 warning (default), "
                    "3 info, 4 debug")
        ->type_name("0-4")
        ->check(CLI::Range(0, 4).description(""));
    app->add_option("--log-file", options.logFile,
                    "Append every log line (severities 0-4) as JSON Lines")
        ->type_name("FILE");
    // Kept in a variable because the server settings below name it in needs(serve): giving one of
    // them without --serve is a usage error, so ParseRunnerOptions may ignore them when --serve is
    // absent.
    auto* serve = app->add_option("--serve", raw.serve,
                                  "Serve CIM-XML (WBEM) on POST /cimom instead of writing; a bare "
                                  "port listens on 127.0.0.1, systemd takes the socket systemd "
                                  "passes")
                      ->type_name("[HOST:]PORT|systemd");
    app->add_option("--tls-cert", raw.tlsCert, "Server certificate (PEM); with --serve")
        ->type_name("FILE")
        ->needs(serve);
    app->add_option("--tls-key", raw.tlsKey, "Server private key (PEM); with --serve")
        ->type_name("FILE")
        ->needs(serve);
    app->add_option("--auth-file", raw.authFile,
                    "user:crypt-hash lines for HTTP basic authentication; with --serve")
        ->type_name("FILE")
        ->needs(serve);
    app->add_option("--max-connections", raw.maxConnections,
                    "Open connections at most (default 1000); past it the idlest are closed; "
                    "with --serve")
        ->type_name("N")
        ->check(CLI::Range(1, 1000000).description(""))
        ->needs(serve);
    app->add_option("--max-reply-bytes", raw.maxReplyBytes,
                    "The largest reply (default 536870912); a larger one ends with "
                    "CIM_ERR_FAILED; with --serve")
        ->type_name("N")
        ->check(CLI::Range(std::uint64_t{1024}, std::uint64_t{1} << 40).description(""))
        ->needs(serve);
    app->add_option("--access-log", raw.accessLog,
                    "Append the access log (one line per request) to FILE instead of standard "
                    "error; with --serve")
        ->type_name("FILE")
        ->needs(serve);
    app->add_option("--metrics", raw.metrics,
                    "GET /metrics: series per name and user (default), or those and per process; "
                    "with --serve")
        ->type_name("grouped|per-process")
        ->check(CLI::IsMember({"grouped", "per-process"}).description(""))
        ->needs(serve);
    // Indication subscriptions.
    app->add_option("--state-dir", raw.stateDir,
                    "Keep the indication subscriptions in DIR across restarts; with --serve")
        ->type_name("DIR")
        ->needs(serve);
    // Unlike --pid and --user, this list is split at the commas by CLI11 itself.
    app->add_option("--indication-destinations", raw.indicationDestinations,
                    "Address ranges that indication listeners may have besides loopback; "
                    "with --serve")
        ->type_name("CIDR[,CIDR]")
        ->delimiter(',')
        ->needs(serve);
    // The per-process exporter's configuration file and family names.
    app->add_option("--metrics-config", raw.metricsConfig,
                    "GET /metrics: group processes by the exporter's YAML file (process_names); "
                    "read at start; with --serve")
        ->type_name("FILE")
        ->needs(serve);
    app->add_option("--metrics-names", raw.metricsNames,
                    "GET /metrics: our hvk_ families (default), or the per-process exporter's "
                    "namedprocess_ ones; with --serve")
        ->type_name("hvk|namedprocess")
        ->check(CLI::IsMember({"hvk", "namedprocess"}).description(""))
        ->needs(serve);
    app->add_flag("--list-plugins", options.listPlugins,
                  "List the loaded plug-ins: name, version, interface version, type, file");
    // The server answers with its own formats, property lists and filters.
    for (const char* option : {"--list-plugins", "--format", "--properties", "--pid", "--user",
                               "--name", "--sort", "--tree", "--no-header", "--wide", "--bytes"}) {
        // CLI11 records an exclusion on both options, so the order on the command line does not
        // matter. get_option throws for an unknown name, so a renamed option must be renamed in
        // this list too.
        serve->excludes(app->get_option(option));
    }
    // Process events (WatchMode.h).
    auto* watch = app->add_flag("--watch", options.watch,
                                "Write process events (started, exec, changed, ended, lost) as "
                                "they happen, each with its ZORQM_UnixProcess instance; format "
                                "jsonl (default) or table");
    app->add_option("--count", raw.watchCount, "With --watch: stop after N records")
        ->type_name("N")
        ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{1} << 62).description(""))
        ->needs(watch);
    // The lower bound is one millisecond, the unit that the duration is converted to.
    app->add_option("--duration", raw.watchDuration, "With --watch: stop after S seconds")
        ->type_name("S")
        ->check(CLI::Range(0.001, 1e9).description(""))
        ->needs(watch);
    // A watch chooses its class itself and writes events as they come, so class choices and
    // sorting have no place beside it. --tree is not in this list; ChooseTree decides about it by
    // the format.
    for (const char* option : {"--serve", "--list-plugins", "--class", "--threads", "--sort"})
        watch->excludes(app->get_option(option));
    app->add_flag("-h,--help", options.help, "Print this help and exit");
    app->add_flag("-V,--version", options.version, "Print the version and exit");
    return app;
}

// "--sort -Name": CLI11 would take "-Name" for an option, so a value that
// starts with '-' after the sort option is joined to it; "-s=-Name" is
// taken as "--sort=-Name".
std::vector<std::string> JoinSortValues(int argc, const char* const argv[]) {
    // argv[0], the program name, is skipped.
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // A next argument that starts with "--" is left alone as an option of its own. Any other
        // one that starts with '-' counts as the sort value, even if it spells a short option.
        if ((arg == "-s" || arg == "--sort") && i + 1 < argc && argv[i + 1][0] == '-' &&
            std::string(argv[i + 1]).rfind("--", 0) != 0) {
            // The increment consumes the value as well, so "-s -Name" becomes the single argument
            // "--sort=-Name".
            args.push_back("--sort=" + std::string(argv[++i]));
        } else if (arg.rfind("-s=", 0) == 0) {  // as --sort= is written
            args.push_back("--sort=" + arg.substr(3));
        } else {
            args.push_back(arg);
        }
    }
    std::reverse(args.begin(), args.end());  // CLI11 parses a reversed vector
    return args;
}

// Every long option name, for suggestions.
std::vector<std::string> LongOptionNames(const CLI::App& app) {
    // Names come with their dashes, so they compare directly with what the user typed.
    std::vector<std::string> names;
    for (const CLI::Option* option : app.get_options()) {
        for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
    }
    return names;
}

// CLI11's text, with the closest option for a mistyped one.
std::string UsageText(const CLI::ParseError& error, const CLI::App& app,
                      const std::vector<std::string>& args) {
    // Only arguments that CLI11 could not place get a suggestion; for other errors its own text is
    // returned unchanged.
    std::string text = error.what();
    if (dynamic_cast<const CLI::ExtrasError*>(&error) == nullptr) return text;
    // args is in CLI11's reversed order, so walking it backwards visits the arguments as typed and
    // the first mistyped one gets the suggestion.
    for (auto arg = args.rbegin(); arg != args.rend(); ++arg) {
        if (arg->rfind("--", 0) != 0 || text.find(*arg) == std::string::npos) continue;
        // The value is cut off before comparing: "--formt=json" is looked up as "--formt". Without
        // '=' the whole argument is used.
        const std::string closest =
            ClosestName(arg->substr(0, arg->find('=')), LongOptionNames(app));
        if (!closest.empty()) return text + " (did you mean " + closest + "?)";
    }
    return text;
}

// Each item of every value once, in the order given.
std::vector<std::string> Items(const std::vector<std::string>& values, const char* option,
                               bool pids) {
    // With pids set, each item is normalised before the duplicate test, so "7,007" yields one "7".
    // The option name serves the error messages only.
    std::vector<std::string> items;
    std::unordered_set<std::string> seen;
    for (const std::string& value : values) {
        for (std::string item : SplitList(value)) {
            if (pids) {
                const std::string problem = NormalisePid(item);
                if (!problem.empty()) throw UsageError(std::string(option) + ": " + problem);
            } else if (item.empty()) {
                throw UsageError(std::string(option) + ": empty name");
            }
            // The set takes its copy first; only then may the item be moved into the result.
            if (seen.insert(item).second) items.push_back(std::move(item));
        }
    }
    return items;
}

// --tree draws the Unix process class in the table, and nothing else.
void ChooseTree(RunnerOptions& options, bool classGiven) {
    // Expects the final format and the class list after short names and --threads have been
    // applied. classGiven tells a user's choice from the default list, which is replaced without
    // complaint. --threads alone fails the name test, and --threads beside -c ZORQM_UnixProcess
    // fails the size test.
    if (options.format != EOutputFormat::kTable)
        throw UsageError("--tree draws a table; it takes no --format but table");
    if (classGiven && (options.classes.size() != 1 ||
                       !CimNameEquals(options.classes.front(), kUnixProcessClassName)))
        throw UsageError("--tree draws ZORQM_UnixProcess only; leave out --class and --threads");
    options.classes = {std::string(kUnixProcessClassName)};
    options.tree = true;
}

}  // namespace

// The order of the steps matters: classes and format are settled by --threads, --watch and --tree
// before columns and sort keys are resolved against them. app->count tells a value that was given
// from a default, which the value alone could not show.
RunnerOptions ParseRunnerOptions(int argc, const char* const argv[]) {
    RunnerOptions options;
    RawOptions raw;
    const auto app = MakeApp(options, raw);
    std::vector<std::string> args = JoinSortValues(argc, argv);
    // CLI11 consumes the vector while parsing, so UsageText needs this copy to look through the
    // arguments.
    const std::vector<std::string> given = args;
    try {
        app->parse(args);
    } catch (const CLI::ParseError& error) {
        throw UsageError(UsageText(error, *app, given));
    }
    // Help and version skip the checks below, but an error found by CLI11 itself has already been
    // thrown.
    if (options.help || options.version) return options;

    for (std::string& name : options.classes) name = std::string(ClassNameOf(name));
    // Alone, --threads replaces the default class; with --class it adds the thread class to those
    // named.
    if (raw.threads) {
        if (app->count("--class") == 0) options.classes.clear();
        options.classes.emplace_back(kUnixThreadClassName);
    }
    // Dereferenced without a test because the check on --format lets only names from
    // OutputFormatNames through.
    options.format = *ParseOutputFormat(raw.format);
    if (options.watch) {
        options.classes = {kUnixProcessClassName};
        // raw.format holds "table" both by default and when the user asks for it. Only the count
        // separates the two, so an explicit table stays a table.
        if (app->count("--format") == 0) options.format = EOutputFormat::kJsonLines;
        if (options.format != EOutputFormat::kJsonLines && options.format != EOutputFormat::kTable)
            throw UsageError("--watch writes jsonl or table, not " + raw.format);
        if (app->count("--count") > 0) options.watchCount = raw.watchCount;
        // Rounds to the nearest millisecond, as the cast alone would cut off the fraction: 0.0016
        // s gives 1.6 + 0.5 = 2.1 and so 2 ms.
        if (app->count("--duration") > 0)
            options.watchDuration = std::chrono::milliseconds(
                static_cast<std::chrono::milliseconds::rep>(raw.watchDuration * 1000 + 0.5));
    }
    // Capped at 4, the most detailed level: from level 2, -v gives 3, -vv gives 4, and further
    // ones change nothing.
    options.logLevel = std::min<int>(4, options.logLevel + static_cast<int>(raw.verbose));
    options.filter.pids = Items(raw.pids, "--pid", true);
    options.filter.users = Items(raw.users, "--user", false);
    // With --watch and no --format the format is jsonl by now, so ChooseTree refuses that
    // combination.
    if (raw.tree) ChooseTree(options, app->count("--class") > 0 || raw.threads);
    try {
        // The count lets an explicitly empty list reach ParseColumnList too, instead of passing
        // for an option that was not given.
        if (!raw.properties.empty() || app->count("--properties") > 0) {
            options.columns = ParseColumnList(raw.properties, options.classes);
            options.properties = ColumnProperties(options.columns);
        }
        if (app->count("--sort") > 0) options.sort = ParseSortKeys(raw.sort, options.classes);
    } catch (const std::invalid_argument& error) {
        throw UsageError(error.what());
    }
    // The checks on --metrics and --metrics-names allow two values each, so one comparison
    // decides.
    options.metrics = raw.metrics == "per-process" ? server::EMetricsMode::kPerProcess
                                                   : server::EMetricsMode::kGrouped;
    options.metricsConfig = raw.metricsConfig;
    options.metricsNames = raw.metricsNames == "namedprocess" ? server::EMetricsNames::kNamedProcess
                                                              : server::EMetricsNames::kHvk;
    // options.serve stays unset without --serve, and RunInventory takes a set value as the order
    // to run the server.
    if (app->count("--serve") > 0) {
        try {
            server::WbemServerOptions server = server::ParseServeAddress(raw.serve);
            server.tlsCert = raw.tlsCert;
            server.tlsKey = raw.tlsKey;
            server.authFile = raw.authFile;
            server.maxConnections = raw.maxConnections;
            server.maxReplyBytes = raw.maxReplyBytes;
            server.accessLog = raw.accessLog;
            server.stateDir = raw.stateDir;
            server.indicationDestinations = raw.indicationDestinations;
            options.serve = server;
        } catch (const std::invalid_argument& error) {
            throw UsageError(error.what());  // already names the option and the value
        }
    }
    return options;
}

// Nothing is parsed: the two structures exist only so that MakeApp has something to bind to.
std::string RunnerHelp() {
    RunnerOptions options;
    RawOptions raw;
    return MakeApp(options, raw)->help();
}

// Long names come first, then the short ones, each with its dashes. An option that has both forms
// appears twice.
std::vector<std::string> RunnerOptionNames() {
    RunnerOptions options;
    RawOptions raw;
    const auto app = MakeApp(options, raw);
    std::vector<std::string> names = LongOptionNames(*app);
    for (const CLI::Option* option : app->get_options()) {
        for (const std::string& name : option->get_snames()) names.push_back("-" + name);
    }
    return names;
}

// 0 means that no width is known, and the caller passes the same 0 to the writer for --wide.
// COLUMNS is read only when fd is a terminal, so output to a file or pipe is not affected by it.
std::size_t TerminalWidth(int fd) {
    if (!isatty(fd)) return 0;
    if (const char* columns = std::getenv("COLUMNS")) {
        char* end = nullptr;
        const long value = std::strtol(columns, &end, 10);
        // The whole value has to be a positive number: "120" wins over the terminal's own size,
        // while "", "80x" and "0" fall through to the ioctl.
        if (end != columns && *end == '\0' && value > 0) return static_cast<std::size_t>(value);
    }
    winsize size{};
    // A terminal can report 0 columns when its size was never set; that counts as unknown.
    if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 0;
}

}  // namespace hvk::runner
