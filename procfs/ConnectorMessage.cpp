#include "procfs/ConnectorMessage.h"

#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>

#include <cstddef>
#include <cstring>
#include <string>

namespace hvk::procfs {

namespace {

// The payload types, nested in the event's unnamed union.
using AckEvent = decltype(proc_event::event_data.ack);
using ForkEvent = decltype(proc_event::event_data.fork);
using ExecEvent = decltype(proc_event::event_data.exec);
using IdEvent = decltype(proc_event::event_data.id);
using CommEvent = decltype(proc_event::event_data.comm);
using ExitEvent = decltype(proc_event::event_data.exit);

// The event's fields start here, after what, cpu and the 8-aligned timestamp.
constexpr std::size_t kHead = offsetof(proc_event, event_data);

// Messages sit at unaligned offsets of the datagram, so each struct is copied out.
template <typename T>
T Load(const unsigned char* at) {
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

std::chrono::system_clock::time_point WallTime(std::uint64_t monotonicNs, std::int64_t offset) {
    const std::chrono::nanoseconds since(static_cast<std::int64_t>(monotonicNs) + offset);
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
}

// The size of the payload that `what` needs; 0 for the kinds not reported.
std::size_t PayloadNeeded(std::uint32_t what) {
    switch (what) {
        case proc_event::PROC_EVENT_NONE:
            return sizeof(AckEvent);
        case proc_event::PROC_EVENT_FORK:
            return sizeof(ForkEvent);
        case proc_event::PROC_EVENT_EXEC:
            return sizeof(ExecEvent);
        case proc_event::PROC_EVENT_UID:
            return sizeof(IdEvent);
        case proc_event::PROC_EVENT_COMM:
            return sizeof(CommEvent);
        // Kernels before 4.18 end the exit event after exit_signal.
        case proc_event::PROC_EVENT_EXIT:
            return offsetof(ExitEvent, parent_pid);
        default:
            return 0;
    }
}

// One proc_event of `size` bytes; false when it is cut short.
bool ParseEvent(const unsigned char* at, std::size_t size, const cn_msg& header,
                std::int64_t offset, ConnectorDatagram& out) {
    if (size < kHead) return false;
    const std::uint32_t what = Load<std::uint32_t>(at + offsetof(proc_event, what));
    const std::size_t needed = PayloadNeeded(what);
    if (needed == 0) return true;
    if (size - kHead < needed) return false;
    const unsigned char* data = at + kHead;
    ProcessEvent event;
    event.time = WallTime(Load<std::uint64_t>(at + offsetof(proc_event, timestamp_ns)), offset);
    switch (what) {
        case proc_event::PROC_EVENT_NONE:
            out.acks.push_back({header.seq, header.ack, Load<std::uint32_t>(data)});
            return true;
        case proc_event::PROC_EVENT_FORK: {
            const auto fork = Load<ForkEvent>(data);
            if (fork.child_pid != fork.child_tgid) return true;
            event.kind = ProcessEventKind::kStarted;
            event.pid = fork.child_tgid;
            event.parent = fork.parent_tgid;
            break;
        }
        case proc_event::PROC_EVENT_EXEC:
            event.kind = ProcessEventKind::kExec;
            event.pid = Load<ExecEvent>(data).process_tgid;
            break;
        case proc_event::PROC_EVENT_UID: {
            const auto id = Load<IdEvent>(data);
            // setuid changes every thread, one event each; the leader's stands for all.
            if (id.process_pid != id.process_tgid) return true;
            event.kind = ProcessEventKind::kChanged;
            event.pid = id.process_tgid;
            event.uid = id.r.ruid;
            event.effectiveUid = id.e.euid;
            break;
        }
        case proc_event::PROC_EVENT_COMM: {
            const auto comm = Load<CommEvent>(data);
            // A thread's own name is not the process's command name.
            if (comm.process_pid != comm.process_tgid) return true;
            event.kind = ProcessEventKind::kChanged;
            event.pid = comm.process_tgid;
            event.comm = std::string(comm.comm, strnlen(comm.comm, sizeof comm.comm));
            break;
        }
        case proc_event::PROC_EVENT_EXIT: {
            ExitEvent exit{};
            const bool withParent = size - kHead >= sizeof exit;
            std::memcpy(&exit, data, withParent ? sizeof exit : needed);
            if (exit.process_pid != exit.process_tgid) return true;
            event.kind = ProcessEventKind::kEnded;
            event.pid = exit.process_tgid;
            if (withParent) event.parent = exit.parent_tgid;
            // exit_code is the wait status; exit_signal is only what the
            // parent is sent (SIGCHLD), not what ended the process.
            event.waitStatus = static_cast<int>(exit.exit_code);
            break;
        }
    }
    out.events.push_back(std::move(event));
    return true;
}

}  // namespace

void ParseConnectorDatagram(const unsigned char* data, std::size_t size,
                            std::int64_t wallMinusMonotonicNs, ConnectorDatagram& out) {
    std::size_t at = 0;
    while (size - at >= sizeof(nlmsghdr)) {
        const auto message = Load<nlmsghdr>(data + at);
        // A length that does not fit leaves no way to the next message.
        if (message.nlmsg_len < sizeof(nlmsghdr) || message.nlmsg_len > size - at) {
            ++out.malformed;
            return;
        }
        const unsigned char* payload = data + at + NLMSG_HDRLEN;
        const std::size_t payloadSize = message.nlmsg_len - NLMSG_HDRLEN;
        at += NLMSG_ALIGN(message.nlmsg_len);
        if (message.nlmsg_type == NLMSG_NOOP) continue;
        if (message.nlmsg_type != NLMSG_DONE || payloadSize < sizeof(cn_msg)) {
            ++out.malformed;
            continue;
        }
        const auto header = Load<cn_msg>(payload);
        if (header.id.idx != CN_IDX_PROC || header.id.val != CN_VAL_PROC ||
            header.len > payloadSize - sizeof(cn_msg) ||
            !ParseEvent(payload + sizeof(cn_msg), header.len, header, wallMinusMonotonicNs, out))
            ++out.malformed;
        if (at > size) return;
    }
    if (at < size) ++out.malformed;  // bytes too few for a message header
}

}  // namespace hvk::procfs
