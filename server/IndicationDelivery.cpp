/*
 * Turns process events into CIM-XML indications and posts them to subscribed listeners. One event
 * thread reads the source, asks the inventory for the process's instance, matches it against the
 * subscriptions and pushes the finished message onto the queue of each matching destination; a
 * thread per destination takes it from there, so a slow listener holds up its own messages only.
 * The threads meet in State, whose mutex guards the subscriptions and the senders, and in the
 * queues, which lock for themselves. No thread runs until Refresh is called, and Refresh has to be
 * called again whenever the subscriptions change.
 */
#include "server/IndicationDelivery.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <map>
#include <thread>
#include <utility>

#include "catalog/ClassCatalog.h"
#include "host/HVKException.h"
#include "procfs/EventStream.h"
#include "procfs/OpenEventSource.h"
#include "server/cim/CimIndications.h"
#include "server/cim/CimXml.h"

namespace hvk::server {

using internal::IndicationKind;
using NZORHVK20::TCIMPropertyList;
using NZORHVK20::TCIMValue;

// ---- the queue --------------------------------------------------------------

void IndicationQueue::Push(std::string message) {
    {
        // A message pushed after Close is discarded without being counted. Otherwise the new
        // message goes in first and the oldest go out until the queue fits: with a capacity of 2
        // holding A and B, pushing C leaves B and C and adds one to the dropped count.
        const std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return;
        messages_.push_back(std::move(message));
        while (messages_.size() > capacity_) {
            messages_.pop_front();
            ++dropped_;
        }
    }
    // Notified after the lock is released, so the woken thread does not run straight into a mutex
    // still held here.
    ready_.notify_one();
}

std::optional<std::string> IndicationQueue::Pop(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is tested under the lock before and after each wait, so a message pushed
    // before the call is not missed and a spurious wake-up does not end the wait.
    ready_.wait_for(lock, limit, [this] { return closed_ || !messages_.empty(); });
    // Closing wins over messages still queued: they stay unsent, which lets the sender's thread
    // end without working through a backlog.
    if (closed_ || messages_.empty()) return std::nullopt;
    std::string message = std::move(messages_.front());
    messages_.pop_front();
    return message;
}

void IndicationQueue::Close() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    ready_.notify_all();
}

bool IndicationQueue::Closed() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
}

std::uint64_t IndicationQueue::Dropped() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
}

void AppendIndicationCounts(std::string& text, bool openMetrics,
                            const std::vector<IndicationCounts>& counts) {
    // Returning here keeps HELP and TYPE lines from being written for families without a sample.
    if (counts.empty()) return;
    const std::string eof = "# EOF\n";
    // The end mark has to stay the last line of an OpenMetrics text, so it is cut off here and put
    // back after the new families. A text that came without it is left without it.
    const bool ended =
        text.size() >= eof.size() && text.compare(text.size() - eof.size(), eof.size(), eof) == 0;
    if (ended) text.resize(text.size() - eof.size());
    struct Metric {
        const char* name;
        const char* help;
        std::uint64_t IndicationCounts::*field;
    } const metrics[] = {
        {"hvk_indications_sent", "Indications a listener accepted.", &IndicationCounts::sent},
        {"hvk_indications_failed", "Indications given up after the retries.",
         &IndicationCounts::failed},
        {"hvk_indications_dropped", "Indications dropped from a full destination queue.",
         &IndicationCounts::dropped},
    };
    for (const Metric& metric : metrics) {
        // The two formats name a counter's family differently: OpenMetrics declares
        // hvk_indications_sent, the Prometheus text format hvk_indications_sent_total. The sample
        // lines below carry _total in both.
        const std::string family = std::string(metric.name) + (openMetrics ? "" : "_total");
        text += "# HELP " + family + " " + metric.help + "\n# TYPE " + family + " counter\n";
        for (const IndicationCounts& each : counts) {
            std::string label;
            // Label values are quoted, so a backslash and a quote get a backslash in front and a
            // line feed becomes the two characters \n. A destination named a"b is written as a\"b;
            // unescaped, its quote would end the label early.
            for (char c : each.destination) {
                if (c == '\\' || c == '"') label += '\\';
                if (c == '\n') {
                    label += "\\n";
                    continue;
                }
                label += c;
            }
            text += std::string(metric.name) + "_total{destination=\"" + label + "\"} " +
                    std::to_string(each.*metric.field) + "\n";
        }
    }
    if (ended) text += eof;
}

// ---- the export message -----------------------------------------------------

namespace {

// The class is looked up once and dereferenced unchecked: the catalogue must contain
// kUnixProcessClassName.
const ClassFact& ProcessClass() {
    static const ClassFact* const fact = FindClass(kUnixProcessClassName);
    return *fact;
}

// yyyymmddhhmmss.mmmmmm+000, in UTC.
std::string DateTime(std::chrono::system_clock::time_point time) {
    // Split into whole seconds for gmtime_r and the microseconds left over. A time of 1500000
    // microseconds after the epoch gives second 1 and remainder 500000, written as
    // 19700101000001.500000+000.
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[96];
    std::snprintf(text, sizeof(text), "%04d%02d%02d%02d%02d%02d.%06lld+000", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<long long>(micros % 1000000));
    return text;
}

// Writes the instance as XML of its own first, with every property of the class selected, then
// escapes that text into the VALUE. The listener therefore sees a string property whose content is
// itself an XML instance; without the escaping its tags would become part of the message.
void AppendEmbedded(std::string& out, const char* name, const TCIMPropertyList& properties) {
    const internal::CimInstanceData instance{&ProcessClass(), properties};
    std::string embedded;
    internal::AppendInstance(
        embedded, instance,
        internal::CimSelection(internal::ViewOf(ProcessClass()).Properties().size(), true), false);
    out += "<PROPERTY NAME=\"";
    out += name;
    out += "\" TYPE=\"string\" EmbeddedObject=\"instance\"><VALUE>";
    internal::AppendXmlEscaped(out, embedded, false);
    out += "</VALUE></PROPERTY>\n";
}

}  // namespace

std::string WriteExportIndication(std::uint64_t messageId, IndicationKind kind,
                                  const TCIMPropertyList& source, const TCIMPropertyList* previous,
                                  std::chrono::system_clock::time_point time) {
    // The number serves as both the message's ID and the indication's identifier: messageId 7
    // gives ID="7" and hvk:7.
    const std::string id = std::to_string(messageId);
    std::string out =
        "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n"
        "<CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.4\">\n<MESSAGE ID=\"" +
        id +
        "\" PROTOCOLVERSION=\"1.0\">\n<SIMPLEEXPREQ>\n<EXPMETHODCALL NAME=\"ExportIndication\">\n"
        "<EXPPARAMVALUE NAME=\"NewIndication\">\n<INSTANCE CLASSNAME=\"";
    out += internal::IndicationClassName(kind);
    out += "\">\n<PROPERTY NAME=\"IndicationIdentifier\" TYPE=\"string\"><VALUE>hvk:" + id +
           "</VALUE></PROPERTY>\n<PROPERTY NAME=\"IndicationTime\" TYPE=\"datetime\"><VALUE>" +
           DateTime(time) + "</VALUE></PROPERTY>\n";
    AppendEmbedded(out, "SourceInstance", source);
    // A null previous leaves the property out altogether; creations and deletions are sent that
    // way, and so is a change of a process that was not in the cache.
    if (previous) AppendEmbedded(out, "PreviousInstance", *previous);
    out += "</INSTANCE>\n</EXPPARAMVALUE>\n</EXPMETHODCALL>\n</SIMPLEEXPREQ>\n</MESSAGE>\n</CIM>\n";
    return out;
}

// ---- sending ------------------------------------------------------------------

namespace {

// The wait doubles after each failure, so a message is tried, tried again after 500 ms, and a last
// time after another 1000 ms. With a timeout of 5 s per attempt it can occupy its sender for about
// 16.5 s.
constexpr int kAttempts = 3;
constexpr std::chrono::milliseconds kFirstBackoff{500};
// Processes whose last instance is kept for their deletion.
constexpr std::size_t kCachedProcesses = 4096;
// A fork is reported once the child has run its program (or after this),
// so that SourceInstance names the program rather than its parent's copy.
constexpr std::chrono::milliseconds kExecWait{100};

// A socket closed when it goes out of scope.
class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) close(fd_);
    }
    // A copy would close the same descriptor a second time, perhaps after the number had been
    // given to another file.
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int Fd() const { return fd_; }

private:
    int fd_;
};

// One POST on a connection of its own; true on a 2xx answer within timeout.
bool PostOnce(const internal::IndicationTarget& target, const std::string& body,
              std::chrono::milliseconds timeout) {
    addrinfo hints{};
    // Only numeric addresses and ports are accepted, so no name lookup takes place here, which the
    // timeout below would not cover.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(target.address.c_str(), std::to_string(target.port).c_str(), &hints, &found) !=
            0 ||
        !found)
        return false;
    // Non-blocking, so that connect, send and recv return at once and the waiting is done in poll,
    // where the deadline applies.
    const Socket socket(::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const int connected =
        socket.Fd() >= 0 ? connect(socket.Fd(), found->ai_addr, found->ai_addrlen) : -1;
    freeaddrinfo(found);
    if (socket.Fd() < 0 || (connected != 0 && errno != EINPROGRESS)) return false;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Every wait draws on the same deadline, so a peer that takes or sends a byte at a time cannot
    // stretch the attempt. If connecting used 3 s of 5, about 2 s are left for the request and the
    // answer together.
    const auto wait = [&](short events) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd one{socket.Fd(), events, 0};
        return poll(&one, 1, static_cast<int>(left.count())) == 1;
    };
    if (!wait(POLLOUT)) return false;
    // A socket also turns writable when its connection has failed; SO_ERROR tells the two apart.
    int error = 0;
    socklen_t length = sizeof(error);
    if (getsockopt(socket.Fd(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
        return false;
    // An IPv6 address needs brackets in the Host header, or its colons would run into the port:
    // ::1 becomes [::1]. The header carries target.host, while the connection went to
    // target.address.
    const std::string host =
        target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host;
    const std::string request = "POST " + target.path + " HTTP/1.1\r\nHost: " + host + ":" +
                                std::to_string(target.port) +
                                "\r\nContent-Type: application/xml; charset=\"utf-8\"\r\n"
                                "Content-Length: " +
                                std::to_string(body.size()) +
                                "\r\nCIMExport: MethodRequest\r\nCIMExportMethod: "
                                "ExportIndication\r\nConnection: close\r\n\r\n" +
                                body;
    // send may take only part of the request, so the loop carries on from the first byte not yet
    // taken. MSG_NOSIGNAL turns a connection closed by the peer into an error return, where
    // SIGPIPE would by default end the process.
    for (std::size_t sent = 0; sent < request.size();) {
        if (!wait(POLLOUT)) return false;
        const ssize_t wrote =
            send(socket.Fd(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (wrote < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (wrote <= 0) return false;
        sent += static_cast<std::size_t>(wrote);
    }
    // Only the status line matters, so reading stops at the first line end or once 1024 bytes have
    // come in. A peer that closes before either counts as a failure. In the example below, index 9
    // is the first digit of the status.
    std::string answer;
    while (answer.find("\r\n") == std::string::npos && answer.size() < 1024) {
        if (!wait(POLLIN)) return false;
        char buffer[512];
        const ssize_t got = recv(socket.Fd(), buffer, sizeof(buffer), 0);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (got <= 0) return false;
        answer.append(buffer, static_cast<std::size_t>(got));
    }
    // "HTTP/1.1 200 OK"
    return answer.rfind("HTTP/1.", 0) == 0 && answer.size() > 12 && answer[9] == '2';
}

}  // namespace

// One destination: its queue and the thread that empties it.
struct Sender {
    // The thread starts in the body, once all members are constructed, and keeps the address of
    // this object, which therefore must not move. Before a Sender is destroyed its queue must be
    // closed and its thread joined: destroying a joinable std::thread terminates the program.
    Sender(std::string name, internal::IndicationTarget target, std::size_t capacity,
           std::chrono::milliseconds timeout)
        : name(std::move(name)), target(std::move(target)), queue(capacity), timeout(timeout) {
        thread = std::thread([this] { Run(); });
    }

    // Takes one message at a time and stays with it until it is sent or given up, which keeps the
    // order. Each message taken adds one to either sent or failed, however many attempts it
    // needed. Newer messages wait in the queue meanwhile and may push out older ones.
    void Run() {
        while (!queue.Closed()) {
            const auto message = queue.Pop(std::chrono::seconds(1));
            if (!message) continue;
            std::chrono::milliseconds backoff = kFirstBackoff;
            for (int attempt = 1;; ++attempt) {
                if (PostOnce(target, *message, timeout)) {
                    ++sent;
                    break;
                }
                // Closing ends the retries at the next failure, but does not cut short an attempt
                // or a backoff under way; whoever joins the thread waits for those.
                if (attempt == kAttempts || queue.Closed()) {
                    ++failed;
                    break;
                }
                std::this_thread::sleep_for(backoff);
                backoff *= 2;
            }
        }
    }

    const std::string name;
    const internal::IndicationTarget target;
    IndicationQueue queue;
    const std::chrono::milliseconds timeout;
    std::atomic<std::uint64_t> sent{0};
    std::atomic<std::uint64_t> failed{0};
    std::thread thread;
};

void TapEvent(ProcessEventTap& tap, const procfs::ProcessEvent& event) {
    using procfs::ProcessEventKind;
    ProcessEventNote note;
    note.pid = event.pid;
    // 0 stands for a parent the event did not name.
    note.parent = event.parent.value_or(0);
    switch (event.kind) {
        case ProcessEventKind::kStarted:
            note.kind = ProcessEventNote::Kind::kStarted;
            break;
        case ProcessEventKind::kExec:
            note.kind = ProcessEventNote::Kind::kExec;
            break;
        case ProcessEventKind::kEnded:
            note.kind = ProcessEventNote::Kind::kEnded;
            note.waitStatus = event.waitStatus;
            break;
        case ProcessEventKind::kLost:
            note.kind = ProcessEventNote::Kind::kLost;
            note.lost = event.lostCount.value_or(0);
            break;
        case ProcessEventKind::kChanged:
            // Returns before Record, so this kind leaves no note in the tap.
            return;
    }
    tap.Record(note);
}

// The mutex covers subscriptions, senders and retired, which Refresh changes while the event
// thread reads the first two. The two flags are atomic because the event thread reads them without
// the mutex. The members from cache on are touched by the event thread alone and need no lock.
struct IndicationDelivery::State {
    internal::CimIndications& indications;
    IndicationDeliverySettings settings;
    std::ostream& err;
    mutable std::mutex mutex;
    std::vector<internal::CimIndications::Active> subscriptions;
    std::map<std::string, std::unique_ptr<Sender>> senders;
    std::vector<std::unique_ptr<Sender>> retired;
    std::atomic<bool> stopping{false};
    std::atomic<bool> subscribed{false};
    std::thread events;
    // The event thread's own.
    std::map<pid_t, TCIMPropertyList> cache;
    std::deque<pid_t> cacheOrder;
    std::map<pid_t, std::chrono::steady_clock::time_point> pending;
    std::uint64_t nextId = 1;

    // Asks the inventory for the process as it is now. The handle is compared with either runner,
    // since the general one delivers every process of the class. Nothing comes back if the process
    // is gone or the request fails. It can be slow, so it is called without the mutex held.
    std::optional<TCIMPropertyList> Complete(pid_t pid) {
        std::optional<TCIMPropertyList> found;
        const std::string handle = std::to_string(pid);
        const auto keep = [&](const NZORHVK20::ICIMInstance& instance) {
            for (const auto& [name, value] : instance.GetProperties()) {
                if (name == "Handle" && value.ToString() == handle)
                    found = instance.GetProperties();
            }
        };
        try {
            if (settings.processes) settings.processes({pid}, keep);
            else settings.run(kUnixProcessClassName, keep);
        } catch (const NZORHVK20::THVKException&) {
            return std::nullopt;  // gone, or the request failed: the keys will do
        }
        return found;
    }

    // Stores the latest instance, which a later change uses as its previous state and a deletion
    // as its source. Replacing an instance leaves the pid's place in the order as it was, so
    // eviction goes by when a pid was added, not by its last use. A process evicted here is later
    // reported deleted with its keys alone.
    void Remember(pid_t pid, const TCIMPropertyList& properties) {
        if (cache.emplace(pid, properties).second) {
            cacheOrder.push_back(pid);
        } else {
            cache[pid] = properties;
        }
        while (cache.size() > kCachedProcesses) {
            cache.erase(cacheOrder.front());
            cacheOrder.pop_front();
        }
    }

    // The stand-by when no instance can be had: just enough properties to identify the process.
    static TCIMPropertyList Keys(pid_t pid) {
        return {{"CreationClassName", TCIMValue(kUnixProcessClassName)},
                {"Handle", TCIMValue(std::to_string(pid))}};
    }

    // The message is built at the first match and shared by all later ones, so listeners of one
    // event get the same identifier, and an event nobody asked for uses up no number. Each
    // matching subscription pushes it once. The mutex is held throughout, but pushing only queues;
    // no network traffic happens under it.
    void Emit(IndicationKind kind, const TCIMPropertyList& source,
              const TCIMPropertyList* previous) {
        std::string message;
        const std::lock_guard<std::mutex> lock(mutex);
        for (const auto& subscription : subscriptions) {
            if (!internal::IndicationMatches(*subscription.query, kind, source, previous)) continue;
            const auto sender = senders.find(subscription.destination);
            if (sender == senders.end()) continue;
            if (message.empty()) {
                message = WriteExportIndication(nextId++, kind, source, previous,
                                                std::chrono::system_clock::now());
            }
            sender->second->queue.Push(message);
        }
    }

    // Remembers even the bare keys, so a process too short-lived to be read still has an entry for
    // its deletion.
    void Created(pid_t pid) {
        const TCIMPropertyList properties = Complete(pid).value_or(Keys(pid));
        Remember(pid, properties);
        Emit(IndicationKind::kCreation, properties, nullptr);
    }

    void Handle(const procfs::ProcessEvent& event) {
        using procfs::ProcessEventKind;
        const pid_t pid = event.pid;
        switch (event.kind) {
            case ProcessEventKind::kStarted:
                // Nothing is sent yet. A program run after 20 ms brings the creation forward to
                // that moment; without one, FlushPending sends it once 100 ms have passed.
                pending[pid] = std::chrono::steady_clock::now() + kExecWait;
                return;
            case ProcessEventKind::kExec:
                // The first exec of a waiting process completes its creation. Any other exec only
                // refreshes the cached instance, so that a later deletion names the program that
                // was running last.
                if (pending.erase(pid)) return Created(pid);
                if (const auto now = Complete(pid)) Remember(pid, *now);
                return;
            case ProcessEventKind::kChanged: {
                const auto now = Complete(pid);
                if (!now) return;
                const auto before = cache.find(pid);
                // Copied before Remember overwrites the cached entry it comes from; otherwise the
                // old and the new state would be the same.
                const std::optional<TCIMPropertyList> previous =
                    before == cache.end() ? std::nullopt
                                          : std::optional<TCIMPropertyList>(before->second);
                Remember(pid, *now);
                Emit(IndicationKind::kModification, *now, previous ? &*previous : nullptr);
                return;
            }
            case ProcessEventKind::kEnded: {
                // A process that ends while still waiting is reported as created first, so a
                // listener does not get a deletion without its creation.
                if (pending.erase(pid)) Created(pid);
                const auto last = cache.find(pid);
                // The source is a copy because the entry is erased before it is sent. The entry
                // has to go: the kernel reuses pids, and the next process with this one must not
                // inherit the instance.
                const TCIMPropertyList source = last == cache.end() ? Keys(pid) : last->second;
                if (last != cache.end()) cache.erase(last);
                Emit(IndicationKind::kDeletion, source, nullptr);
                return;
            }
            case ProcessEventKind::kLost:
                return;
        }
    }

    // The map is ordered by pid, not by due time, so every entry is looked at. An entry is erased
    // before Created runs, and erase supplies the next position, as the old iterator is no longer
    // valid.
    void FlushPending() {
        const auto now = std::chrono::steady_clock::now();
        for (auto at = pending.begin(); at != pending.end();) {
            if (at->second > now) {
                ++at;
                continue;
            }
            const pid_t pid = at->first;
            at = pending.erase(at);
            Created(pid);
        }
    }

    void ReadEvents() {
        std::optional<procfs::EventStream> stream;
        try {
            procfs::OpenedSource opened =
                procfs::OpenEventSource(procfs::ProcTree(), settings.pollInterval);
            if (opened.fallback) {
                err << "hvk-inventory: " << (settings.tap ? "process events: " : "indications: ")
                    << *opened.fallback << "\n";
            }
            stream.emplace(std::move(opened.source), procfs::ProcTree());
            if (settings.tap) settings.tap->Opened(stream->SourceName());
            while (!stopping) {
                // With creations waiting, the limit falls from 200 ms to 25 ms, so that they go
                // out soon after they are due. The limit also decides how soon a quiet loop
                // notices stopping.
                const auto event =
                    stream->Next(pending.empty() ? std::chrono::milliseconds(200) : kExecWait / 4);
                // Runs even when no event came, and ahead of the new event, so an overdue creation
                // goes out before a deletion of the same process.
                FlushPending();
                if (!event) continue;
                if (settings.tap) TapEvent(*settings.tap, *event);
                // Completing events costs a request each: only for a subscriber.
                if (subscribed || !settings.tap) Handle(*event);
            }
        } catch (const NZORHVK20::THVKException& error) {
            err << "hvk-inventory: indications: the process events stopped: " << error.Detail()
                << "\n";
        }
    }
};

// Keeps references to indications and err, which must outlive this object. The braces follow the
// order in which State declares its members, so inserting or moving one there shifts what they
// set.
IndicationDelivery::IndicationDelivery(internal::CimIndications& indications,
                                       IndicationDeliverySettings settings, std::ostream& err)
    : state_(new State{
          indications, std::move(settings), err, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}}) {}

// The event thread goes first, since it pushes to the senders. All queues are then closed before
// any sender is joined, so the senders wind down side by side: two caught in a 5 s attempt cost
// about 5 s, not 10.
IndicationDelivery::~IndicationDelivery() {
    state_->stopping = true;
    if (state_->events.joinable()) state_->events.join();
    for (auto& [name, sender] : state_->senders) sender->queue.Close();
    for (auto& sender : state_->retired) sender->queue.Close();
    for (auto& [name, sender] : state_->senders) sender->thread.join();
    for (auto& sender : state_->retired) sender->thread.join();
}

void IndicationDelivery::Refresh() {
    // Fetched before the mutex is taken, so the event thread is not held up meanwhile.
    auto active = state_->indications.ActiveSubscriptions();
    const std::lock_guard<std::mutex> lock(state_->mutex);
    for (const auto& subscription : active) {
        // Senders are kept by destination name, so several subscriptions to one destination share
        // a queue and a thread. The lookup inserts an empty pointer for a new name, filled in just
        // below.
        auto& sender = state_->senders[subscription.destination];
        if (!sender) {
            sender =
                std::make_unique<Sender>(subscription.destination, subscription.target,
                                         state_->settings.queueCapacity, state_->settings.timeout);
        }
    }
    for (auto at = state_->senders.begin(); at != state_->senders.end();) {
        bool used = false;
        for (const auto& subscription : active)
            used = used || subscription.destination == at->first;
        if (used) {
            ++at;
            continue;
        }
        // The sender may be in the middle of an attempt, and joining it here would block the
        // caller with the mutex held. It is closed and set aside, and the destructor joins it.
        at->second->queue.Close();
        state_->retired.push_back(std::move(at->second));
        at = state_->senders.erase(at);
    }
    state_->subscriptions = std::move(active);
    state_->subscribed = !state_->subscriptions.empty();
    // The thread starts at most once, as it stays joinable until the destructor joins it. A tap is
    // reason enough to start it without a subscription.
    if ((state_->subscribed || state_->settings.tap) && !state_->events.joinable()) {
        state_->events = std::thread([state = state_.get()] { state->ReadEvents(); });
    }
}

std::vector<IndicationCounts> IndicationDelivery::Counts() const {
    std::vector<IndicationCounts> counts;
    // The state's mutex is taken before a queue's, here through Dropped and likewise in Emit and
    // Refresh. Keep that order: the reverse anywhere could deadlock.
    const std::lock_guard<std::mutex> lock(state_->mutex);
    for (const auto& [name, sender] : state_->senders)
        counts.push_back({name, sender->sent, sender->failed, sender->queue.Dropped()});
    return counts;
}

}  // namespace hvk::server
