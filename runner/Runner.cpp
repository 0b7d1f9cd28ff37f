#include "runner/Runner.h"

#include <algorithm>
#include <atomic>
#include <boost/make_shared.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>


#include "catalog/ClassCatalog.h"
#include "host/CoreLogger.h"
#include "host/HVKException.h"
#include "host/PluginProcessQueryCallbacks.h"
#include "host/RequestCounters.h"
#include "host/RootObject.h"
#include "runner/LogSinks.h"
#include "runner/PluginHost.h"
#include "runner/PropertySelection.h"
#include "runner/StatFailureLog.h"
#include "runner/TextEscape.h"
#include "runner/WatchMode.h"
#include "server/MetricsRoute.h"

namespace hvk::runner {

using NZORHVK20::ICIMInstance;
using NZORHVK20::THVKException;

namespace {

constexpr char kProgram[] = "hvk-inventory: ";

void Complain(std::ostream& err, const std::string& text) {
    err << kProgram << EscapeTerminalText(text) << '\n';
}

std::string ExceptionText(const THVKException& error) {
    std::string text =
        "status " + std::to_string(error.GetStatusCode().GetCode()) + ": " + error.what();
    if (!error.Detail().empty()) text += " (" + error.Detail() + ")";
    return text;
}

bool OutputWritten(std::ostream& out, std::ostream& err) {
    out.flush();
    if (out) return true;
    Complain(err, "cannot write standard output");
    return false;
}

// The catalog's classes that a plug-in of this name serves, "a,b"; "-" for
// a plug-in the catalog does not know.
std::string ClassesOf(const std::string& pluginName) {
    std::string classes;
    for (const ClassFact& fact : kClasses) {
        if (fact.source == ClassSource::kPlugin && fact.plugin == pluginName)
            classes += (classes.empty() ? "" : ",") + std::string(fact.name);
    }
    return classes.empty() ? "-" : classes;
}

// One object a plug-in, as --list-plugins -f json and jsonl write them:
// the table's columns, Classes as an array (empty for a plug-in the catalog
// does not know), Type as a number.
void ListPluginsAsJson(const PluginHost& host, std::ostream& out, bool lines) {
    std::string text = lines ? "" : "[";
    for (const auto& plugin : host.Plugins()) {
        const std::string name = plugin.callbacks->GetName();
        nlohmann::ordered_json object = {
            {"name", name},
            {"version", plugin.callbacks->GetVersion()},
            {"interface", plugin.callbacks->GetInterfaceVersion()},
            {"type", plugin.callbacks->GetType()},
            {"classes", nlohmann::ordered_json::array()},
            {"file", plugin.file},
        };
        const std::string classes = ClassesOf(name);
        if (classes != "-") {
            for (const std::string& item : SplitList(classes)) object["classes"].push_back(item);
        }
        if (!lines) text += text.size() > 1 ? ",\n" : "\n";
        text += object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        if (lines) text += '\n';
    }
    out << text << (lines ? "" : "\n]\n");
}

void ListPlugins(const PluginHost& host, std::ostream& out) {
    std::vector<std::vector<std::string>> rows = {
        {"Name", "Version", "Interface", "Type", "Classes", "File"}};
    for (const auto& plugin : host.Plugins()) {
        const std::string name = plugin.callbacks->GetName();
        rows.push_back({EscapeTerminalText(name),
                        EscapeTerminalText(plugin.callbacks->GetVersion()),
                        EscapeTerminalText(plugin.callbacks->GetInterfaceVersion()),
                        std::to_string(plugin.callbacks->GetType()), ClassesOf(name),
                        EscapeTerminalText(plugin.file)});
    }
    std::vector<std::size_t> widths(rows.front().size(), 0);
    for (const auto& row : rows) {
        for (std::size_t i = 0; i < row.size(); ++i)
            widths[i] = std::max(widths[i], DisplayWidth(row[i]));
    }
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            if (i > 0) line += "  ";
            line += row[i];
            if (i + 1 < row.size()) line += std::string(widths[i] - DisplayWidth(row[i]), ' ');
        }
        out << line << '\n';
    }
}

// One scrape's inventory: the Unix plug-in's process and statistics classes
// in one request, with the processes that ended while it read them (as the
// plug-in's lines tell and its counters count). Without the plug-in, the
// kClassNotSupported that GET /metrics answers 503.
server::MetricsInventory ScrapeInventory(PluginHost& host) {
    return [&host](const std::function<void(const ICIMInstance&)>& onInstance) -> std::uint64_t {
        if (host.PluginsFor(kUnixProcessClassName).empty() ||
            host.PluginsFor(kUnixProcessStatisticsClassName).empty())
            throw THVKException(NZORHVK20::THVKStatusCode::kClassNotSupported,
                                "the Unix process plug-in is not loaded");
        const NZORHVK20::TRequestCounters counters;
        const std::vector<std::string> failed = StatFailureLog::Watch([&] {
            host.Request({kUnixProcessClassName, kUnixProcessStatisticsClassName}, onInstance);
        });
        return CountEndedProcesses(failed, DirectoryExistsNow) +
               counters.Get(NZORHVK20::ERequestCounter::kProcessesEnded);
    };
}

int Serve(PluginHost& host, server::WbemServerOptions server, const RunnerOptions& options,
          std::ostream& err) {
    server::MetricsSettings metrics;
    metrics.mode = options.metrics;
    metrics.names = options.metricsNames;
    if (!options.metricsConfig.empty()) {
        try {
            metrics.config = server::LoadMetricsConfig(options.metricsConfig);
        } catch (const THVKException& error) {
            Complain(err, "--metrics-config: " + (error.Detail().empty() ? std::string(error.what())
                                                                         : error.Detail()));
            return 2;
        }
    }
    // Called from several server workers at once: the host layer is safe for
    // concurrent requests, each with its own classes and commit sinks.
    const auto request = [&](const std::string& className,
                             const std::function<void(const ICIMInstance&)>& onInstance,
                             const std::vector<pid_t>* pids) {
        // A class that no loaded plug-in serves, or that one refuses, has no
        // instances here: a polymorphic enumeration lists the others.
        if (host.PluginsFor(className).empty()) return;
        try {
            host.Request({className}, onInstance, pids);
        } catch (const THVKException& error) {
            if (error.GetStatusCode().GetCode() == NZORHVK20::THVKStatusCode::kClassNotSupported)
                return;
            throw;
        } catch (const std::exception& error) {
            throw THVKException(NZORHVK20::THVKStatusCode::kGeneralFailure, error.what());
        }
    };
    const server::WbemRequestRunner run = [&](const std::string& className,
                                              const auto& onInstance) {
        request(className, onInstance, nullptr);
    };
    server.narrowed = [&](const std::string& className, const std::vector<pid_t>& pids,
                          const std::function<void(const ICIMInstance&)>& onInstance) {
        if (!host.Narrows(className)) return false;
        request(className, onInstance, &pids);
        return true;
    };
    // Indications are completed for one process at a time, by the narrowed
    // request where the plug-in serving the class offers one.
    if (host.Narrows(kUnixProcessClassName)) {
        server.processRunner = [&](const std::vector<pid_t>& pids,
                                   const std::function<void(const ICIMInstance&)>& onInstance) {
            request(kUnixProcessClassName, onInstance, &pids);
        };
    }
    // The starts and exits by group, from the server's event source; a start
    // is grouped by the same narrowed request (without it, by its parent).
    if (metrics.names == server::EMetricsNames::kHvk) {
        server.processEvents = std::make_shared<server::ProcessEventTap>(server.processRunner);
        metrics.events = server.processEvents;
    }
    server.getRoutes["/metrics"] = server::MetricsRoute(std::move(metrics), ScrapeInventory(host));
    const int status = server::RunWbemServer(server, run, err);
    // The metrics route's event worker calls request: it is stopped here,
    // while request still lives (server, a parameter, would outlive it).
    server.getRoutes.clear();
    server.processEvents.reset();
    return status;
}

int Collect(PluginHost& host, const RunnerOptions& options, std::ostream& out, std::ostream& err) {
    for (const std::string& name : options.classes) {
        if (host.PluginsFor(name).empty()) {
            Complain(err, host.NotServedText(name));
            return 2;
        }
    }
    InstanceFilter filter(options.filter);
    WriterOptions written;
    written.properties = options.properties;
    written.columns = options.columns;
    written.tree = options.tree;
    written.matches = [&filter](const ICIMInstance& instance) { return filter.Accept(instance); };
    written.exactBytes = options.exactBytes;
    written.classes = options.classes;
    written.header = options.header;
    written.width = options.wide ? 0 : options.terminalWidth;
    written.sort = options.sort;
    written.blocks = !options.outputIsTerminal;
    const auto writer = MakeInstanceWriter(options.format, out, std::move(written));
    // The tree takes every process, for the ancestors of the matches.
    const NZORHVK20::TCommitSink sink = [&](const ICIMInstance& instance) {
        if (options.tree || filter.Accept(instance)) writer->Write(instance);
    };

    // -p narrows what a plug-in reads; the filter still decides what is written.
    // The tree keeps the ancestors of matches, so it needs every process.
    const bool narrow = !options.filter.pids.empty() && !options.tree;
    const std::vector<pid_t> pids = PidsOf(options.filter.pids);
    std::string failure;
    try {
        host.Request(options.classes, sink, narrow ? &pids : nullptr);
    } catch (const THVKException& error) {
        failure = "request failed: " + ExceptionText(error);
    } catch (const std::exception& error) {
        // Not the host's type, but the plug-in's request ended all the same.
        failure = std::string("request failed: ") + error.what();
    }
    writer->Finish();
    out.flush();

    int status = 0;
    if (!failure.empty()) {
        Complain(err, failure);
        status = 1;
    } else {
        for (const std::string& line : filter.Unmatched()) {
            Complain(err, line);
            status = 1;
        }
    }
    return OutputWritten(out, err) ? status : 1;
}

int RunWithLogger(const RunnerOptions& options, const std::string& pluginDirectory,
                  std::ostream& out, std::ostream& err,
                  const std::shared_ptr<std::atomic<bool>>& logFileFailed) {
    const auto logger = boost::make_shared<NZORHVK20::TCoreLogger>();
    logger->AddSink(options.logLevel,
                    MakeConsoleLogSink(err, options.logLevel, DirectoryExistsNow));
    // The stat capture failures of each scrape, for its lost-to-races count.
    if (options.serve) logger->AddSink(NZORHVK20::ILogger::kError, StatFailureLog::Sink());
    if (!options.logFile.empty()) {
        try {
            logger->AddSink(4, MakeJsonLinesLogSink(options.logFile,
                                                    [&err, logFileFailed](const std::string& why) {
                                                        logFileFailed->store(true);
                                                        Complain(err, why);
                                                    }));
        } catch (const std::runtime_error& error) {
            Complain(err, error.what());
            return 2;
        }
    }
    NZORHVK20::TRootObject::SetCoreLogger(logger);

    std::vector<std::string> files = options.plugins;
    if (files.empty()) {
        std::string directory;
        try {
            directory = DefaultPluginDirectory(pluginDirectory);
        } catch (const THVKException& error) {
            Complain(err, "cannot find the plug-in directory: " + error.Detail());
            return 2;
        }
        files = DiscoverPlugins(directory);
        if (files.empty()) {
            Complain(err, "no plug-in (*.pi.so) in " + directory + "; name one with --plugin FILE");
            return 2;
        }
    }

    PluginHost host;
    try {
        host.Load(files);
    } catch (const THVKException& error) {
        Complain(err, "cannot load plug-in " +
                          (error.Detail().empty() ? std::string(error.what()) : error.Detail()));
        return 2;
    }

    if (options.listPlugins) {
        if (options.format == EOutputFormat::kJson || options.format == EOutputFormat::kJsonLines)
            ListPluginsAsJson(host, out, options.format == EOutputFormat::kJsonLines);
        else ListPlugins(host, out);
        return OutputWritten(out, err) ? 0 : 1;
    }
    if (options.serve) return Serve(host, *options.serve, options, err);
    if (options.watch) return Watch(host, options, out, err);
    return Collect(host, options, out, err);
}

}  // namespace

int RunInventory(const RunnerOptions& options, const std::string& pluginDirectory,
                 std::ostream& out, std::ostream& err) {
    // A log file that loses lines is reported at once and fails the run at its end.
    const auto logFileFailed = std::make_shared<std::atomic<bool>>(false);
    const int status = RunWithLogger(options, pluginDirectory, out, err, logFileFailed);
    return *logFileFailed ? std::max(status, 1) : status;
}

}  // namespace hvk::runner
