/*
 * Wraps IPv4 datagram sockets, name lookup, the wall clock and the kernel's random source in small
 * calls that report failure by return value. Most socket calls pass their result through note,
 * which keeps errno in a per-thread variable for platform_socket_last_error. Closing a socket and
 * resolving a name do not touch that variable.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
thread_local int s_last_error = 0;

// Passes the result through unchanged, so it can wrap a call in place. A success does not clear
// the stored code, so it has meaning only right after a failure.
long note(long r) {
    if (r < 0) s_last_error = errno;
    return r;
}
}  // namespace

PlatformSocket platform_udp_socket() {
    return PlatformSocket(note(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP)));
}

void platform_socket_close(PlatformSocket* s) {
    if (!s || *s == kPlatformNoSocket) return;
    ::close(*s);
    *s = kPlatformNoSocket;
}

bool platform_socket_set_option(PlatformSocket s, PlatformSockOpt opt, int value) {
    // kReuseAddr has no branch of its own; it is the starting value.
    int name = SO_REUSEADDR;
    if (opt == PlatformSockOpt::kBroadcast) name = SO_BROADCAST;
    if (opt == PlatformSockOpt::kRecvBuf) name = SO_RCVBUF;
    return note(::setsockopt(s, SOL_SOCKET, name, &value, sizeof value)) == 0;
}

bool platform_socket_bind(PlatformSocket s, const sockaddr_in& addr) {
    return note(::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr)) == 0;
}

bool platform_socket_set_nonblocking(PlatformSocket s) {
    const int flags = int(note(::fcntl(s, F_GETFL, 0)));
    return flags >= 0 && note(::fcntl(s, F_SETFL, flags | O_NONBLOCK)) == 0;
}

bool platform_socket_local_addr(PlatformSocket s, sockaddr_in* out) {
    socklen_t len = sizeof *out;
    // A socket of another family also gives false, but then no error code is stored.
    return note(::getsockname(s, reinterpret_cast<sockaddr*>(out), &len)) == 0 && out->sin_family == AF_INET;
}

long platform_socket_recvfrom(PlatformSocket s, void* buf, size_t cap, sockaddr_in* from, bool* would_block) {
    sockaddr_in src{};
    socklen_t len = sizeof src;
    long n;
    do {
        n = ::recvfrom(s, buf, cap, 0, reinterpret_cast<sockaddr*>(&src), &len);
    } while (n < 0 && errno == EINTR);
    // Decided while errno still belongs to recvfrom. An empty queue also returns -1 and stores its
    // code as the last error, so callers need would_block to tell the cases apart.
    if (would_block) *would_block = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    if (n < 0) {
        s_last_error = errno;
        return -1;
    }
    if (from) *from = src;
    return n;
}

long platform_socket_sendto(PlatformSocket s, const void* data, size_t n, const sockaddr_in& to) {
    long r;
    do {
        r = ::sendto(s, data, n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    } while (r < 0 && errno == EINTR);
    return note(r);
}

int platform_socket_wait_readable(PlatformSocket s, int timeout_ms) {
    pollfd p{s, POLLIN, 0};
    // A negative time-out would make poll wait without end, so it becomes an immediate check.
    const int r = int(note(::poll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms)));
    if (r <= 0) return r;
    return (p.revents & (POLLIN | POLLHUP | POLLERR)) ? 1 : 0;
}

int platform_socket_last_error() { return s_last_error; }

bool platform_resolve_ipv4(const char* host, in_addr* out) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    addrinfo* res = nullptr;
    // getaddrinfo reports through its own codes and not through errno, so the stored error stays
    // as it was.
    if (::getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return false;
    bool found = false;
    for (addrinfo* a = res; a; a = a->ai_next) {
        if (a->ai_family == AF_INET && a->ai_addrlen == sizeof(sockaddr_in)) {
            *out = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
            found = true;
            break;
        }
    }
    ::freeaddrinfo(res);
    return found;
}

uint64_t platform_wall_ms() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // Whole seconds and the truncated nanosecond part are joined: 5 s and 250999999 ns give 5250.
    return uint64_t(ts.tv_sec) * 1000ull + uint64_t(ts.tv_nsec) / 1000000ull;
}

bool platform_random_bytes(void* buf, size_t n) {
    auto* p = static_cast<unsigned char*>(buf);
    while (n > 0) {
        // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
        // goes on from the first unfilled byte. On false the buffer may be partly filled.
        const ssize_t r = ::getrandom(p, n, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += r;
        n -= size_t(r);
    }
    return true;
}
