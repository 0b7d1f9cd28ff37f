#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "procfs/ConnectorMessage.h"
#include "procfs/ProcessEventSource.h"

namespace hvk::procfs {

// The calls the connector makes into the machine; each returns and sets
// errno as the system call of its name. Tests replace them to feed recorded
// datagrams and errors.
struct ConnectorCalls {
    std::function<int(int domain, int type, int protocol)> socket;
    std::function<int(int fd, int level, int name, const void* value, socklen_t size)> setsockopt;
    std::function<int(int fd, const sockaddr* address, socklen_t size)> bind;
    std::function<ssize_t(int fd, const void* data, std::size_t size, int flags)> send;
    std::function<ssize_t(int fd, void* buffer, std::size_t size, int flags, sockaddr* from,
                          socklen_t* fromSize)>
        recvfrom;
    std::function<int(pollfd* fds, nfds_t count, int timeoutMs)> poll;
    std::function<int(int fd)> close;
    // Starts a child of ours that exits at once (-1 and errno when it cannot),
    // and waits for its end.
    std::function<pid_t()> startProbe;
    std::function<void(pid_t pid)> reapProbe;
};

// The machine's own calls.
ConnectorCalls SystemConnectorCalls();

// Fork, exec, uid and comm changes and exits, each as it happens, from the
// kernel's process-event connector (netlink NETLINK_CONNECTOR, CN_IDX_PROC).
// Subscribing needs CAP_NET_ADMIN and the initial user and pid namespaces
// (another network namespace has no connector at all); where they are
// missing the kernel ignores the subscription without a word, so Start
// proves it by a child of our own.
class ConnectorEventSource : public ProcessEventSource {
public:
    explicit ConnectorEventSource(ConnectorCalls calls = SystemConnectorCalls(),
                                  std::chrono::milliseconds proofLimit = std::chrono::seconds(1));
    ~ConnectorEventSource() override;
    ConnectorEventSource(const ConnectorEventSource&) = delete;
    ConnectorEventSource& operator=(const ConnectorEventSource&) = delete;

    const char* Name() const noexcept override { return "connector"; }
    // Subscribes, waits for the kernel's acknowledgement and then for the
    // fork and exit of a child it starts, each within the proof limit.
    // Throws NZORHVK20::THVKException code 3 naming the step that failed.
    void Start() override;
    // A datagram the kernel could not queue (ENOBUFS: this reader fell
    // behind) is a kLost event of unknown count; reading goes on.
    void Read(std::vector<ProcessEvent>& out, std::chrono::milliseconds limit) override;
    std::uint64_t Malformed() const noexcept override { return malformed_.load(); }

private:
    void Subscribe();
    void AwaitAck(std::chrono::steady_clock::time_point deadline);
    void Prove(std::chrono::steady_clock::time_point deadline);
    // Reads what is there within `limit` into `out`, acknowledgements into acks_.
    void Receive(std::vector<ProcessEvent>& out, std::chrono::milliseconds limit);
    [[noreturn]] void Fail(const std::string& reason);

    ConnectorCalls calls_;
    std::chrono::milliseconds proofLimit_;
    int fd_ = -1;
    std::uint32_t ackNumber_ = 0;
    std::vector<ConnectorAck> acks_;
    // Events that came while Start waited, handed out by the first Read.
    std::vector<ProcessEvent> early_;
    std::vector<unsigned char> buffer_;
    std::atomic<std::uint64_t> malformed_{0};
};

}  // namespace hvk::procfs
