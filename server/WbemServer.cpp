#include "server/WbemServer.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <stdexcept>
#include <thread>
#include <utility>

#include "host/HVKException.h"
#include "host/Logger.h"
#include "host/OSSpecific.h"
#include "host/RootObject.h"
#include "server/IndicationDelivery.h"
#include "server/WbemSharedInventory.h"
#include "server/cim/CimIndications.h"
#include "server/cim/CimOperations.h"
#include "server/http/SystemdSocket.h"
#include "server/http/WbemAccessLog.h"
#include "server/http/WbemAuth.h"
#include "server/http/WbemHttpServer.h"
#include "server/http/WbemLimits.h"
#include "server/http/WbemWorkerPool.h"

namespace hvk::server {

namespace asio = boost::asio;
using asio::ip::tcp;
using internal::WbemSharedInventory;

namespace {

const char kPrefix[] = "hvk-inventory: ";

constexpr std::chrono::seconds kIdleTrimPeriod{1};
constexpr std::size_t kIdleTrimFree = std::size_t{64} << 10;
// glibc gives each thread that allocates concurrently an arena of its own
// (up to 8 a core); every worker's arena would keep what its largest reply
// left behind. Two arenas bring idle memory back within twice its level
// before a burst in every run; four did not always, for a third more
// throughput at eight clients.
constexpr int kMallocArenas = 2;
// A fixed threshold: blocks above it are mapped and unmapped on their own.
// glibc would otherwise raise it to the largest block freed, and the
// buffers of a large reply would stay in the heaps.
constexpr int kMallocMapThreshold = 128 << 10;

bool IsPort(const std::string& text, int& port) {
    if (text.empty() || text.size() > 5) return false;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    port = std::stoi(text);
    return port <= 65535;
}

bool IsHostName(const std::string& host) {
    for (char c : host) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') return false;
    }
    return !host.empty();
}

bool IsIpv6Literal(const std::string& host) {
    in6_addr address;
    return inet_pton(AF_INET6, host.c_str(), &address) == 1;
}

// True when every address the host name stands for is a loopback address;
// nullopt when it does not resolve.
std::optional<bool> ResolvesToLoopbackOnly(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return std::nullopt;
    bool loopback = true;
    for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
        loopback = loopback && IsLoopbackAddress(entry->ai_addr);
    }
    freeaddrinfo(found);
    return loopback;
}

std::string Url(const std::string& address, bool tls, int port) {
    const std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
    return std::string(tls ? "https" : "http") + "://" + host + ":" + std::to_string(port) +
           "/cimom";
}


// The reason OpenSSL queued, else the call's own.
std::string OpenSslError(const boost::system::error_code& ec) {
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code == 0) return ec ? ec.message() : "unknown reason";
    char text[256];
    ERR_error_string_n(code, text, sizeof(text));
    return text;
}

// The key's text, wiped before its memory is given back.
class SecretText {
public:
    explicit SecretText(std::string text) : text_(std::move(text)) {}
    ~SecretText() { OPENSSL_cleanse(text_.data(), text_.size()); }
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    asio::const_buffer Buffer() const { return asio::buffer(text_); }

private:
    std::string text_;
};

// The certificate or key file, read like any operator file (a regular file
// of at most TOSSpecific::kCaptureLimit), so a FIFO cannot hang the start.
std::string ReadTlsFile(const std::string& what, const std::string& path) {
    try {
        return NZORHVK20::TOSSpecific::CaptureFile(path);
    } catch (const NZORHVK20::THVKException& error) {
        throw std::runtime_error("cannot read the TLS " + what + " " + error.Detail());
    }
}

// TLS 1.2 and later; the key must belong to the certificate, whatever
// their types. Empty on success, else the message.
std::string ConfigureTls(asio::ssl::context& context, const WbemServerOptions& options) {
    SSL_CTX* native = context.native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    // Idle sessions give their read and write buffers back.
    SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
    context.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                        asio::ssl::context::no_sslv3 | asio::ssl::context::single_dh_use);
    std::string chain;
    std::optional<SecretText> key;
    try {
        chain = ReadTlsFile("certificate", options.tlsCert);
        key.emplace(ReadTlsFile("key", options.tlsKey));
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    boost::system::error_code ec;
    ERR_clear_error();
    if (context.use_certificate_chain(asio::buffer(chain), ec)) {
        return "cannot load the TLS certificate " + options.tlsCert + ": " + OpenSslError(ec);
    }
    const std::string mismatch =
        "the TLS key " + options.tlsKey + " does not match the certificate " + options.tlsCert;
    // A key of the certificate's type is checked as it loads; one of
    // another type only by the check after it.
    if (context.use_private_key(key->Buffer(), asio::ssl::context::pem, ec)) {
        if (ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH ||
            ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == X509_R_KEY_VALUES_MISMATCH) {
            ERR_clear_error();
            return mismatch;
        }
        return "cannot load the TLS key " + options.tlsKey + ": " + OpenSslError(ec);
    }
    if (SSL_CTX_check_private_key(native) != 1) {
        ERR_clear_error();
        return mismatch;
    }
    return {};
}

// Through the host's logger: the runner shows warnings on standard error.
void Warn(const std::string& text) {
    NZORHVK20::TRootObject::GetCoreLogger()->Log(NZORHVK20::ILogger::kWarning, text);
}

// Clients that check the host name look in the subjectAltName only; the CN
// no longer counts.
void WarnWithoutSubjectAltName(asio::ssl::context& context, const std::string& path) {
    X509* certificate = SSL_CTX_get0_certificate(context.native_handle());
    if (!certificate) return;
    auto* names = static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    if (names) {
        GENERAL_NAMES_free(names);
        return;
    }
    ERR_clear_error();
    Warn("the TLS certificate " + path +
         " has no subjectAltName: Prometheus, curl and other clients that check the host name "
         "refuse it (EXAMPLES in hvk-inventory(1) makes one with it)");
}

// A secret open to its group or others. Files in $CREDENTIALS_DIRECTORY are
// exempt: the directory is the service's alone, and the ACL through which
// systemd may give them to the service's user shows in their group bits.
void WarnIfOpen(const std::string& what, const std::string& path) {
    const char* credentials = std::getenv("CREDENTIALS_DIRECTORY");
    if (credentials && *credentials) {
        const std::string directory = std::string(credentials) + "/";
        if (path.compare(0, directory.size(), directory) == 0) return;
    }
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || (info.st_mode & 077) == 0) return;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    Warn("the " + what + " " + path + " can be read or changed by its group or others (mode " +
         mode + "): chmod 600 " + path);
}

// Raises the soft open-file limit to the hard one and fits the connection
// cap into it.
std::size_t FitConnectionsToFileLimit(int wanted, std::ostream& err) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return static_cast<std::size_t>(wanted);
    if (limit.rlim_cur != limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur == RLIM_INFINITY) return static_cast<std::size_t>(wanted);
    const rlim_t room = limit.rlim_cur > static_cast<rlim_t>(kReservedDescriptors) * 2
                            ? limit.rlim_cur - kReservedDescriptors
                            : limit.rlim_cur / 2;
    if (static_cast<rlim_t>(wanted) <= room) return static_cast<std::size_t>(wanted);
    err << kPrefix << "--max-connections " << wanted << " does not fit the open-file limit "
        << limit.rlim_cur << "; serving at most " << room << " connections" << std::endl;
    return static_cast<std::size_t>(room);
}

// The workers, taken from the process's thread budget (what is left is
// for the plug-ins' readers); given back when the server ends.
class WorkerThreads {
public:
    WorkerThreads() {
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        taken_ = NZORHVK20::TRootObject::GetThreadBudget().Take(
            std::min<std::size_t>(cores, kMaxWorkers));
    }
    ~WorkerThreads() { NZORHVK20::TRootObject::GetThreadBudget().Give(taken_); }
    // At least one, budget or not: the server cannot answer without.
    std::size_t Count() const { return std::max<std::size_t>(taken_, 1); }

private:
    std::size_t taken_ = 0;
};

// The error text, empty when the acceptor listens.
std::string Listen(asio::io_context& io, tcp::acceptor& acceptor,
                   const WbemServerOptions& options) {
    boost::system::error_code ec;
    tcp::resolver resolver(io);
    const auto found =
        resolver.resolve(options.host, std::to_string(options.port),
                         tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || found.empty()) return ec ? ec.message() : "no address";
    const tcp::endpoint endpoint = *found.begin();
    // Only SO_REUSEADDR: with SO_REUSEPORT a second server could bind the
    // same port and the clients would be split between the two.
    if (acceptor.open(endpoint.protocol(), ec) ||
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec) ||
        acceptor.bind(endpoint, ec) || acceptor.listen(SOMAXCONN, ec)) {
        return ec.message();
    }
    return {};
}

// The allocator's bounds, unless the operator set them through the
// environment (MALLOC_ARENA_MAX, MALLOC_MMAP_THRESHOLD_, GLIBC_TUNABLES).
void BoundMallocArenas() {
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    if (std::getenv("MALLOC_ARENA_MAX") == nullptr &&
        (tunables == nullptr || std::strstr(tunables, "glibc.malloc.arena_max") == nullptr))
        mallopt(M_ARENA_MAX, kMallocArenas);
    if (std::getenv("MALLOC_MMAP_THRESHOLD_") == nullptr &&
        (tunables == nullptr || std::strstr(tunables, "glibc.malloc.mmap_threshold") == nullptr))
        mallopt(M_MMAP_THRESHOLD, kMallocMapThreshold);
}

// While no request runs, free heap beyond 1 MiB goes back to the
// system: glibc returns only the top of a heap by itself, and a large reply
// leaves free holes below what is still in use.
class IdleTrim {
public:
    IdleTrim(asio::io_context& io, const WbemWorkerPool& pool) : timer_(io), pool_(pool) {
        Arm();
    }
    void Stop() { timer_.cancel(); }

private:
    void Arm() {
        timer_.expires_after(kIdleTrimPeriod);
        timer_.async_wait([this](const boost::system::error_code& ec) {
            if (ec) return;
            if (pool_.Busy() == 0 && mallinfo2().fordblks > kIdleTrimFree) malloc_trim(0);
            Arm();
        });
    }

    asio::steady_timer timer_;
    const WbemWorkerPool& pool_;
};

// SIGPIPE ignored while serving: a client that hangs up costs its
// connection only. The previous disposition comes back at the end.
class IgnoreSigpipe {
public:
    IgnoreSigpipe() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ignore, &previous_);
    }
    ~IgnoreSigpipe() { sigaction(SIGPIPE, &previous_, nullptr); }

private:
    struct sigaction previous_ {};
};

}  // namespace

WbemServerOptions ParseServeAddress(const std::string& value) {
    WbemServerOptions options;
    if (value == "systemd") {
        options.systemdSocket = true;
        options.host.clear();
        options.port = 0;
        return options;
    }
    std::string port;
    if (!value.empty() && value.front() == '[') {
        const std::size_t close = value.find(']');
        if (close == std::string::npos || close + 1 >= value.size() || value[close + 1] != ':') {
            throw std::invalid_argument("--serve " + value + ": expected [IPV6]:PORT");
        }
        options.host = value.substr(1, close - 1);
        port = value.substr(close + 2);
        if (!IsIpv6Literal(options.host)) {
            throw std::invalid_argument("--serve " + value + ": not an IPv6 address in brackets");
        }
    } else {
        const std::size_t colon = value.rfind(':');
        if (colon == std::string::npos) {
            port = value;
        } else if (value.find(':') != colon) {
            throw std::invalid_argument("--serve " + value +
                                        ": put an IPv6 address in brackets, as in [::1]:5988");
        } else {
            options.host = value.substr(0, colon);
            port = value.substr(colon + 1);
            if (!IsHostName(options.host)) {
                throw std::invalid_argument("--serve " + value + ": bad host name");
            }
        }
    }
    if (!IsPort(port, options.port)) {
        throw std::invalid_argument("--serve " + value +
                                    ": expected [HOST:]PORT with PORT 0-65535 (0: any free port)");
    }
    return options;
}

int RunWbemServer(const WbemServerOptions& options, const WbemRequestRunner& run,
                  std::ostream& err) {
    const bool tls = !options.tlsCert.empty() || !options.tlsKey.empty();
    if (tls && (options.tlsCert.empty() || options.tlsKey.empty())) {
        err << kPrefix << "--tls-cert and --tls-key must be given together" << std::endl;
        return 2;
    }
    // A passed socket is checked by the address it is bound to, as a host
    // name is by every address it resolves to.
    std::optional<SystemdSocket> passed;
    if (options.systemdSocket) {
        try {
            passed = TakeSystemdSocket();
        } catch (const std::runtime_error& error) {
            err << kPrefix << "--serve systemd: " << error.what() << std::endl;
            return 2;
        }
    }
    const std::string host = passed ? passed->host : options.host;
    const std::optional<bool> loopback =
        passed ? std::optional<bool>(passed->loopback) : ResolvesToLoopbackOnly(host);
    if (!loopback) {
        err << kPrefix << "cannot resolve the address " << host << std::endl;
        return 2;
    }
    if (!*loopback && (!tls || options.authFile.empty())) {
        err << kPrefix << host
            << " is not a loopback address: serving it needs --tls-cert, --tls-key and --auth-file"
            << std::endl;
        return 2;
    }
    std::optional<WbemAuthFile> auth;
    if (!options.authFile.empty()) {
        try {
            auth = WbemAuthFile::Load(options.authFile);
        } catch (const std::runtime_error& error) {
            err << kPrefix << error.what() << std::endl;
            return 2;
        }
        WarnIfOpen("authentication file", options.authFile);
    }

    // Subscriptions are owned by authenticated users: without an auth file
    // nobody may create one.
    std::unique_ptr<internal::CimIndications> indications;
    try {
        indications = std::make_unique<internal::CimIndications>(
            auth.has_value(), internal::DestinationRule::Parse(options.indicationDestinations),
            options.stateDir.empty() ? std::string() : options.stateDir + "/indications.json");
        indications->Load();
    } catch (const std::invalid_argument& error) {
        err << kPrefix << error.what() << std::endl;
        return 2;
    } catch (const internal::CimIndications::StateError& error) {
        err << kPrefix << error.what() << std::endl;
        return 2;
    }

    std::optional<asio::ssl::context> tlsContext;
    if (tls) {
        tlsContext.emplace(asio::ssl::context::tls_server);
        const std::string problem = ConfigureTls(*tlsContext, options);
        if (!problem.empty()) {
            err << kPrefix << problem << std::endl;
            return 2;
        }
        WarnWithoutSubjectAltName(*tlsContext, options.tlsCert);
        WarnIfOpen("TLS key", options.tlsKey);
    }
    if (options.maxConnections < 1) {
        err << kPrefix << "--max-connections must be at least 1" << std::endl;
        return 2;
    }
    const std::size_t maxConnections = FitConnectionsToFileLimit(options.maxConnections, err);
    std::unique_ptr<WbemAccessLog> accessLog;
    try {
        accessLog = options.accessLog.empty() ? std::make_unique<WbemAccessLog>(err)
                                              : std::make_unique<WbemAccessLog>(options.accessLog);
    } catch (const std::runtime_error& error) {
        err << kPrefix << error.what() << std::endl;
        return 2;
    }

    BoundMallocArenas();
    asio::io_context io(1);
    tcp::acceptor acceptor(io);
    if (passed) {
        boost::system::error_code ec;
        acceptor.assign(passed->family == AF_INET6 ? tcp::v6() : tcp::v4(), passed->fd, ec);
        if (ec) {
            err << kPrefix << "--serve systemd: " << ec.message() << std::endl;
            return 2;
        }
    } else {
        const std::string listenError = Listen(io, acceptor, options);
        if (!listenError.empty()) {
            err << kPrefix << "cannot listen on " << options.host << ":" << options.port << ": "
                << listenError << std::endl;
            return 2;
        }
    }
    const std::string url = Url(host, tls, acceptor.local_endpoint().port());

    const IgnoreSigpipe ignoreSigpipe;
    WbemSharedInventory inventory(run);
    const WbemRequestRunner shared = [&inventory](const std::string& className,
                                                  const auto& onInstance) {
        inventory.Run(className, onInstance);
    };
    IndicationDeliverySettings deliverySettings;
    deliverySettings.processes = options.processRunner;
    deliverySettings.run = shared;
    deliverySettings.pollInterval = options.indicationPollInterval;
    deliverySettings.tap = options.processEvents;
    IndicationDelivery delivery(*indications, std::move(deliverySettings), err);
    indications->OnChange([&delivery] { delivery.Refresh(); });
    delivery.Refresh();
    const WorkerThreads workers;
    WbemWorkerPool pool(workers.Count(), kMaxQueuedRequests);
    WbemHttpSettings settings;
    settings.tls = tlsContext ? &*tlsContext : nullptr;
    settings.auth = auth ? &*auth : nullptr;
    settings.maxConnections = maxConnections;
    settings.maxReplyBytes = options.maxReplyBytes;
    // The indication counters follow what the /metrics route writes.
    std::map<std::string, WbemGetHandler> routes = options.getRoutes;
    if (const auto metrics = routes.find("/metrics"); metrics != routes.end()) {
        metrics->second = [inner = metrics->second, &delivery](const WbemGetRequest& request) {
            WbemGetResponse response = inner(request);
            if (response.status == 200) {
                AppendIndicationCounts(
                    response.body, response.contentType.find("openmetrics") != std::string::npos,
                    delivery.Counts());
            }
            return response;
        };
    }
    settings.getRoutes = &routes;
    settings.cim = [&inventory, &options, &indications](const WbemPost& post) {
        // A request that would wait for an inventory gives its worker back.
        const WbemRequestRunner resumable = [&inventory, &post](const std::string& className,
                                                                const auto& onInstance) {
            inventory.Run(className, onInstance, post.resumable);
        };
        return HandleCimPost(post, resumable, options.narrowed, indications.get());
    };
    settings.accessLog = accessLog.get();
    settings.pool = &pool;
    WbemHttpServer server(io, std::move(acceptor), settings);
    IdleTrim idleTrim(io, pool);

    const auto stopLine = [&] {
        accessLog->Flush();
        err << kPrefix << "stopped serving CIM-XML on " << url << std::endl;
    };
    asio::signal_set signals(io, SIGINT, SIGTERM);
    asio::steady_timer grace(io);
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (ec) return;
        idleTrim.Stop();
        server.Shutdown([&] {
            grace.cancel();
            io.stop();
        });
        grace.expires_after(kShutdownGrace);
        grace.async_wait([&](const boost::system::error_code& waited) {
            if (waited) return;
            pool.DropQueued();
            if (pool.Busy() > 0) {
                // A plug-in is still inside GetData: unloading it, or any
                // static destructor, could pull its code away under it.
                stopLine();
                _exit(0);
            }
            server.CloseAll();
            io.stop();
        });
    });

    err << kPrefix << "serving CIM-XML on " << url << std::endl;
    server.Start();
    try {
        io.run();
    } catch (const std::exception& error) {
        err << kPrefix << "the server on " << url << " stopped unexpectedly: " << error.what()
            << std::endl;
        pool.DropQueued();
        if (pool.Busy() > 0) _exit(2);
        return 2;
    }
    pool.Stop();
    stopLine();
    return 0;
}

}  // namespace hvk::server
