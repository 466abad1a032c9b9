// The netplay library's OS layer, over the platform's socket, clock and random services.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>

#include "netplay/rnet/rnet_transport.h"
#include "platform/platform.h"

extern "C" {

int rnet_os_startup() { return 0; }  // POSIX sockets need no start-up

int rnet_os_socket_valid(RNetSocket s) { return s != RNET_INVALID_SOCKET; }

RNetSocket rnet_os_socket_create_dgram() {
    rnet_os_startup();
    return platform_udp_socket();
}

void rnet_os_socket_destroy(RNetSocket* s) { platform_socket_close(s); }

// Turns the platform's true or false into the 0 or -1 that this layer returns; the other option
// setters, bind and the non-blocking call do the same.
int rnet_os_setsockopt_reuseaddr(RNetSocket s, int on) {
    return platform_socket_set_option(s, PlatformSockOpt::kReuseAddr, on ? 1 : 0) ? 0 : -1;
}

int rnet_os_setsockopt_broadcast(RNetSocket s, int on) {
    return platform_socket_set_option(s, PlatformSockOpt::kBroadcast, on ? 1 : 0) ? 0 : -1;
}

int rnet_os_setsockopt_recvbuf(RNetSocket s, int bytes) {
    return platform_socket_set_option(s, PlatformSockOpt::kRecvBuf, bytes) ? 0 : -1;
}

int rnet_os_bind(RNetSocket s, const sockaddr_in* addr) {
    return addr && platform_socket_bind(s, *addr) ? 0 : -1;
}

int rnet_os_set_nonblocking(RNetSocket s) { return platform_socket_set_nonblocking(s) ? 0 : -1; }

// The platform's flag goes through a local bool, so would_block is optional and is written as
// exactly 0 or 1 on each call that supplies it.
int rnet_os_recvfrom(RNetSocket s, void* buf, size_t cap, sockaddr_in* from, int* would_block) {
    bool wb = false;
    const long n = platform_socket_recvfrom(s, buf, cap, from, &wb);
    if (would_block) *would_block = wb ? 1 : 0;
    return int(n);
}

int rnet_os_sendto(RNetSocket s, const void* data, size_t len, const sockaddr_in* to) {
    return to ? int(platform_socket_sendto(s, data, len, *to)) : -1;
}

uint64_t rnet_os_wall_ms() { return platform_wall_ms(); }

uint64_t rnet_os_monotonic_ms() { return platform_mono_ms(); }

void rnet_os_sleep_micros(uint64_t us) {
    if (us) platform_sleep_micros(us);
}

// A negative timeout becomes 0, so it cannot reach the platform wait as a negative value.
int rnet_os_poll_recv(RNetSocket s, int timeout_ms) {
    if (s == RNET_INVALID_SOCKET) return -1;
    return platform_socket_wait_readable(s, timeout_ms < 0 ? 0 : timeout_ms);
}

int rnet_os_last_error() { return platform_socket_last_error(); }

// A zero length succeeds even with a null buffer, which is why it is tested first.
int rnet_os_random_bytes(void* buf, size_t len) {
    if (len == 0) return 0;
    if (!buf) return -1;
    return platform_random_bytes(buf, len) ? 0 : -1;
}

int rnet_os_parse_hostport(const char* text, char* host, size_t host_cap, uint16_t* port) {
    if (!text) return -1;
    const char* colon = std::strrchr(text, ':');
    if (!colon) return -1;
    const size_t host_len = size_t(colon - text);
    if (host && host_len >= host_cap) return -1;
    const char* p = colon + 1;
    if (*p == '\0') return -1;
    uint32_t value = 0;
    for (; *p; ++p) {
        if (*p < '0' || *p > '9') return -1;
        value = value * 10 + uint32_t(*p - '0');
        // Testing after each digit keeps value at 655359 or less before the test, so a long run of
        // digits cannot wrap round. Port 0 is accepted.
        if (value >= 65536) return -1;
    }
    if (host) {
        // An empty host, as in ":7777", becomes the any-address, which needs eight bytes with its
        // terminator.
        if (host_len == 0) {
            if (host_cap < 8) return -1;
            std::strcpy(host, "0.0.0.0");
        } else {
            std::memcpy(host, text, host_len);
            host[host_len] = '\0';
        }
    }
    if (port) *port = uint16_t(value);
    return 0;
}

int rnet_os_resolve_sockaddr(const char* host, uint16_t port, sockaddr_in* out) {
    if (!out) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (!host || host[0] == '\0' || std::strcmp(host, "0.0.0.0") == 0) {
        a.sin_addr.s_addr = htonl(INADDR_ANY);
    } else if (inet_pton(AF_INET, host, &a.sin_addr) != 1 && !platform_resolve_ipv4(host, &a.sin_addr)) {
        return -1;
    }
    *out = a;
    return 0;
}

}  // extern "C"
