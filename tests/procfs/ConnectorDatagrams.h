#pragma once

// Connector datagrams as the kernel writes them, for the tests to feed.

#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>

// The bytes of 32-bit words, in this machine's order.
inline std::string Words(std::initializer_list<std::uint32_t> words) {
    std::string bytes;
    for (const std::uint32_t word : words)
        bytes.append(reinterpret_cast<const char*>(&word), sizeof word);
    return bytes;
}

// One netlink message holding a connector message holding a proc_event of
// kind `what` whose event data is `payload` (cut where the payload ends).
inline std::string EventMessage(std::uint32_t what, const std::string& payload,
                                std::uint64_t timestampNs = 0, std::uint32_t ack = 0) {
    std::string event(offsetof(proc_event, event_data), '\0');
    std::memcpy(&event[offsetof(proc_event, what)], &what, sizeof what);
    std::memcpy(&event[offsetof(proc_event, timestamp_ns)], &timestampNs, sizeof timestampNs);
    event += payload;
    cn_msg connector{};
    connector.id = {CN_IDX_PROC, CN_VAL_PROC};
    connector.ack = ack;
    connector.len = static_cast<std::uint16_t>(event.size());
    nlmsghdr netlink{};
    netlink.nlmsg_len = static_cast<std::uint32_t>(NLMSG_HDRLEN + sizeof connector + event.size());
    netlink.nlmsg_type = NLMSG_DONE;
    std::string message(reinterpret_cast<const char*>(&netlink), sizeof netlink);
    message.append(reinterpret_cast<const char*>(&connector), sizeof connector);
    return message + event;
}

inline std::string ForkMessage(std::uint32_t parent, std::uint32_t child, std::uint32_t childTgid) {
    return EventMessage(proc_event::PROC_EVENT_FORK, Words({parent, parent, child, childTgid}));
}

inline std::string ExitMessage(std::uint32_t pid, std::uint32_t tgid, std::uint32_t status,
                               std::uint32_t parent) {
    return EventMessage(proc_event::PROC_EVENT_EXIT,
                        Words({pid, tgid, status, 17 /* SIGCHLD */, parent, parent}));
}

inline std::string AckMessage(std::uint32_t ack, std::uint32_t error) {
    return EventMessage(proc_event::PROC_EVENT_NONE, Words({error}), 0, ack);
}

// A datagram written in hexadecimal, as captured.
inline std::string FromHex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}
