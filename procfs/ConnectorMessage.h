#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "procfs/ProcessEvent.h"

namespace hvk::procfs {

// The kernel's answer to a subscription: the request's sequence number, its
// ack number plus one, and an errno (0: subscribed).
struct ConnectorAck {
    std::uint32_t sequence = 0;
    std::uint32_t ack = 0;
    std::uint32_t error = 0;
};

// What one datagram of the process connector held.
struct ConnectorDatagram {
    std::vector<ProcessEvent> events;
    std::vector<ConnectorAck> acks;
    // Messages that could not be read (cut short, a length that overruns,
    // another connector's id); each costs only itself, or the rest of the
    // datagram when its own length cannot be trusted.
    std::size_t malformed = 0;
};

// Appends the process events of a datagram: netlink messages, each a
// connector message around a proc_event (linux/cn_proc.h). Thread forks and
// exits (pid != tgid), and a thread's own uid or comm change, are not process
// events and are skipped, as are the kinds not reported (gid, sid, ptrace,
// coredump, any later one). The kernel's timestamp is CLOCK_MONOTONIC;
// adding `wallMinusMonotonicNs` makes it a wall-clock time.
void ParseConnectorDatagram(const unsigned char* data, std::size_t size,
                            std::int64_t wallMinusMonotonicNs, ConnectorDatagram& out);

}  // namespace hvk::procfs
