/*
 * Wraps the socket calls a TCP client needs, so that callers deal with descriptors and byte
 * counts. A host name is turned into IPv4 addresses, one of them goes to the connect call, and the
 * descriptor that comes back is used for sending, receiving, asking for the peer and closing. The
 * caller owns that descriptor, which starts out non-blocking. Sends and receives hide
 * interruptions by signals but may still move fewer bytes than asked.
 */
#include "platform/tcp_client.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

int platform_tcp_resolve(const char* host, int port, sockaddr_in* out, int max) {
    if (!host || !out || max <= 0) return -1;
    char service[16];
    std::snprintf(service, sizeof service, "%d", port);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host, service, &hints, &res) != 0 || !res) return -1;
    int n = 0;
    for (addrinfo* a = res; a && n < max; a = a->ai_next)
        if (a->ai_family == AF_INET && a->ai_addrlen == sizeof(sockaddr_in))
            out[n++] = *reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    ::freeaddrinfo(res);
    return n > 0 ? n : -1;
}

int platform_tcp_connect(const sockaddr_in& addr, int timeout_ms) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (errno == EINPROGRESS || errno == EWOULDBLOCK) {
        pollfd p{fd, POLLOUT, 0};
        int r;
        do r = ::poll(&p, 1, timeout_ms);
        while (r < 0 && errno == EINTR);
        // The socket turns writable when the connection stands and also when it failed, so poll
        // alone proves nothing; SO_ERROR holds the real outcome.
        int err = 0;
        socklen_t len = sizeof err;
        if (r == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) return fd;
    }
    ::close(fd);
    return -1;
}

bool platform_tcp_set_blocking(int fd, bool blocking) {
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0) return false;
    // The other status flags are written back as they were read; only O_NONBLOCK changes.
    return ::fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK)) == 0;
}

long platform_tcp_send(int fd, const void* data, size_t n) {
    for (;;) {
        // Without MSG_NOSIGNAL, sending to a peer that has closed would raise SIGPIPE, whose
        // default action ends the process. With it the call returns -1.
        const ssize_t r = ::send(fd, data, n, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        return long(r);
    }
}

long platform_tcp_recv(int fd, void* buf, size_t cap, bool* would_block) {
    if (would_block) *would_block = false;
    for (;;) {
        const ssize_t r = ::recv(fd, buf, cap, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && would_block) *would_block = true;
        return long(r);
    }
}

bool platform_tcp_peer_text(int fd, char* out, size_t cap) {
    if (!out || cap == 0) return false;
    out[0] = '\0';
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
    const void* a = ss.ss_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&ss)->sin_addr)
                                           : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr);
    return ::inet_ntop(ss.ss_family, a, out, socklen_t(cap)) != nullptr;
}

void platform_tcp_close(int fd) {
    if (fd >= 0) ::close(fd);
}
