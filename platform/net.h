// IPv4 datagram sockets, name resolution, wall-clock time and system random bytes: the
// operating-system services behind the netplay library's own OS layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

// A socket handle; kPlatformNoSocket when none.
using PlatformSocket = int;
constexpr PlatformSocket kPlatformNoSocket = -1;

// A new IPv4 UDP socket, or kPlatformNoSocket.
PlatformSocket platform_udp_socket();
// Closes a valid socket and stores kPlatformNoSocket.
void platform_socket_close(PlatformSocket* s);

enum class PlatformSockOpt { kReuseAddr, kBroadcast, kRecvBuf };
// Sets an integer socket option; false on failure.
bool platform_socket_set_option(PlatformSocket s, PlatformSockOpt opt, int value);
bool platform_socket_bind(PlatformSocket s, const sockaddr_in& addr);
bool platform_socket_set_nonblocking(PlatformSocket s);
// The address the socket is bound to; false when it cannot be told.
bool platform_socket_local_addr(PlatformSocket s, sockaddr_in* out);

// One datagram: its length, or -1 (would_block tells "nothing waiting" apart from an error).
// `from` may be null.
long platform_socket_recvfrom(PlatformSocket s, void* buf, size_t cap, sockaddr_in* from, bool* would_block);
// Bytes sent or -1.
long platform_socket_sendto(PlatformSocket s, const void* data, size_t n, const sockaddr_in& to);
// Waits up to timeout_ms: 1 readable (or hung up, or in error), 0 timed out, -1 failed.
int platform_socket_wait_readable(PlatformSocket s, int timeout_ms);
// The error code of the last failed socket call.
int platform_socket_last_error();

// Resolves an IPv4 host name (datagram, UDP); false when nothing is found.
bool platform_resolve_ipv4(const char* host, in_addr* out);

// Milliseconds since 1970-01-01 UTC.
uint64_t platform_wall_ms();

// Fills the buffer from the system's cryptographic generator; false on failure.
bool platform_random_bytes(void* buf, size_t n);
