#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <string>

namespace hvk::server {

// The listening socket that systemd passes to a socket-activated service
// (--serve systemd), taken by the sd_listen_fds protocol without libsystemd:
// LISTEN_PID names the process the sockets are for, LISTEN_FDS counts them,
// and they are the descriptors from 3 on.
struct SystemdSocket {
    int fd = -1;
    int family = AF_UNSPEC;  // AF_INET or AF_INET6
    std::string host;        // its address as getsockname gives it: "127.0.0.1", "::1"
    int port = 0;
    bool loopback = false;  // the address is a loopback address
};

// The first descriptor passed to self, from the values of LISTEN_PID and
// LISTEN_FDS (null when unset). Throws std::runtime_error with the reason
// when none is passed to this process or more than one is.
int PassedDescriptor(const char* listenPid, const char* listenFds, pid_t self);

// The address of fd, which must be a listening TCP socket; throws
// std::runtime_error with the reason when it is not one.
SystemdSocket InspectListeningSocket(int fd);

// Both for this process. The socket becomes close-on-exec, and LISTEN_PID,
// LISTEN_FDS and LISTEN_FDNAMES are removed from the environment, so no
// child takes them for its own.
SystemdSocket TakeSystemdSocket();

// 127.0.0.0/8, ::1 and IPv4-mapped 127.0.0.0/8; any other address, or family, is not.
bool IsLoopbackAddress(const sockaddr* address);

}  // namespace hvk::server
