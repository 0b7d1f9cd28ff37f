#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "host/CIMInstance.h"
#include "server/cim/WbemRequestRunner.h"
#include "server/http/WbemRoutes.h"
#include "server/metrics/ProcessEventCounts.h"

namespace hvk::server {

struct WbemServerOptions {
    std::string host = "127.0.0.1";
    int port = 5988;
    // --serve systemd: the listening socket systemd passes instead of host
    // and port, under the same loopback rule (SystemdSocket.h).
    bool systemdSocket = false;
    std::string tlsCert;
    std::string tlsKey;
    std::string authFile;
    int maxConnections = 1000;  // kDefaultMaxConnections
    std::string accessLog;      // empty: the err stream of RunWbemServer
    // The largest reply; a larger one ends as a CIM error (kDefaultMaxReplyBytes).
    std::uint64_t maxReplyBytes = std::uint64_t{512} * 1024 * 1024;
    // GET routes besides /cimom, by path (no query), under the same TLS and
    // authentication as /cimom.
    std::map<std::string, WbemGetHandler> getRoutes;
    // Lookups by pid (GetInstance, Handle queries, a process at an
    // association's end) go here instead of to a shared full inventory;
    // empty: never.
    WbemProcessRunner narrowed;

    // Indication subscriptions: kept in DIR/indications.json with a state
    // directory (else in memory only); destinations may have loopback
    // addresses and those of these ranges ("10.0.0.0/8"); the narrowed
    // request completes events with their ZORQM_UnixProcess instances (none:
    // the full request, filtered by Handle); polling, where the process
    // connector is not available, scans this often.
    std::string stateDir;
    std::vector<std::string> indicationDestinations;
    WbemUnixProcessRunner processRunner;
    std::chrono::milliseconds indicationPollInterval{1000};
    // Where the process events also go, for the metrics; the event source
    // then runs from the start, shared with the indications.
    std::shared_ptr<ProcessEventTap> processEvents;
};

// "[HOST:]PORT"; a bare port means 127.0.0.1; "systemd" the socket systemd
// passes. Throws std::invalid_argument with a message fit for a usage error.
WbemServerOptions ParseServeAddress(const std::string& value);

// Serves CIM-XML on POST /cimom until SIGINT or SIGTERM. Returns the exit
// status: 0 after a signal, 2 when the address or the TLS and authentication
// settings cannot be used. The listening and stop lines, errors and (without
// accessLog) the access log go to err. A plug-in still inside GetData when the
// shutdown grace has passed ends the process with _exit(0).
int RunWbemServer(const WbemServerOptions& options, const WbemRequestRunner& run,
                  std::ostream& err);

}  // namespace hvk::server
