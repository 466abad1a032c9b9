// A TCP listener on the loopback address only, for the local debug protocol. Every wait is
// bounded, so the thread that serves it can be stopped.
#pragma once

#include <cstddef>
#include <cstdint>

enum class LoopbackFail { kNone, kSocket, kBind, kListen };

// A listening socket on 127.0.0.1:port (port 0: the system picks one), with address reuse.
// Returns the socket, or -1 with `*fail` and `*err` (errno) set. `*bound_port` is the port in use.
int platform_loopback_listen(int port, int backlog, int* bound_port, LoopbackFail* fail, int* err);

// Waits up to timeout_ms for a connection: its socket, -1 when none came, -2 on an error.
// `*peer_loopback` tells whether the peer's address is in 127.0.0.0/8.
int platform_loopback_accept(int listen_fd, int timeout_ms, bool* peer_loopback);

// Waits up to timeout_ms until one of n (at most 64) sockets can be read (or has closed);
// ready[i] tells which. Returns how many are ready, 0 when none came in time, -1 on an error.
int platform_loopback_wait_any(const int* fds, int n, int timeout_ms, bool* ready);

// Waits up to timeout_ms for bytes: the count read, 0 when the peer closed, -1 on an error,
// -2 when nothing came in time.
long platform_loopback_recv(int fd, char* buf, size_t cap, int timeout_ms);

// Sends all bytes in blocking pieces of at most `piece` bytes, each with a send time-out of
// piece_timeout_ms, stopping after total_ms in all; `on_piece` (may be null) runs after each.
// Returns the bytes sent.
size_t platform_loopback_send_all(int fd, const char* data, size_t n, size_t piece, int piece_timeout_ms,
                                  uint64_t total_ms, void (*on_piece)(void));

void platform_loopback_close(int fd);

// Ends the sending side, reads and drops what the peer still sends (a request longer than
// the server reads) until it closes or a short time passes, then closes: a close with unread
// bytes would reset the connection and could discard the reply before the peer reads it.
void platform_loopback_close_after_reply(int fd);
