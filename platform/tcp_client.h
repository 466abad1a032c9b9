// Outgoing TCP connections for the lobby client: name resolution, a connect bounded in time,
// blocking or non-blocking sends and receives, the peer's numeric address.
#pragma once

#include <cstddef>
#include <netinet/in.h>

// The IPv4 stream addresses of host:port (at most `max`), in the resolver's order; -1 when
// the name cannot be resolved.
int platform_tcp_resolve(const char* host, int port, sockaddr_in* out, int max);
// A connected socket (left non-blocking), or -1 when it did not connect within timeout_ms.
int platform_tcp_connect(const sockaddr_in& addr, int timeout_ms);
bool platform_tcp_set_blocking(int fd, bool blocking);
// Bytes sent (a signal's interruption is retried), or -1.
long platform_tcp_send(int fd, const void* data, size_t n);
// Bytes received; 0 when the peer closed; -1 on an error or, with *would_block set, when
// nothing is waiting on a non-blocking socket.
long platform_tcp_recv(int fd, void* buf, size_t cap, bool* would_block);
// The peer's numeric address (IPv4 or IPv6) as text; false when it cannot be told.
bool platform_tcp_peer_text(int fd, char* out, size_t cap);
void platform_tcp_close(int fd);
