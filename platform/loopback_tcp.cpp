// BSD sockets behind the loopback listener.
#include "platform/loopback_tcp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/platform.h"

namespace {

// A hang-up or socket error also makes poll return a positive count, so true means the next accept
// or recv has something to report, not that data is there.
bool wait_readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        const int r = ::poll(&p, 1, timeout_ms);
        if (r < 0 && errno == EINTR) continue;
        return r > 0;
    }
}

void set_blocking(int fd, bool blocking) {
    const int fl = ::fcntl(fd, F_GETFL, 0);
    if (fl < 0) return;
    ::fcntl(fd, F_SETFL, blocking ? (fl & ~O_NONBLOCK) : (fl | O_NONBLOCK));
}

}  // namespace

int platform_loopback_listen(int port, int backlog, int* bound_port, LoopbackFail* fail, int* err) {
    auto failed = [&](LoopbackFail f, int fd) {
        if (fail) *fail = f;
        // errno is copied before close, which could overwrite it.
        if (err) *err = errno;
        if (fd >= 0) ::close(fd);
        return -1;
    };
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return failed(LoopbackFail::kSocket, -1);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return failed(LoopbackFail::kBind, fd);
    if (::listen(fd, backlog) != 0) return failed(LoopbackFail::kListen, fd);
    socklen_t len = sizeof a;
    // With port 0 the real number is known only after bind, so it is read back from the socket.
    if (bound_port && ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) *bound_port = ntohs(a.sin_port);
    if (fail) *fail = LoopbackFail::kNone;
    if (err) *err = 0;
    return fd;
}

int platform_loopback_accept(int listen_fd, int timeout_ms, bool* peer_loopback) {
    if (listen_fd < 0) return -2;
    if (!wait_readable(listen_fd, timeout_ms)) return -1;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    const int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    // These errors leave the listener usable, for instance when a client gave up before it was
    // accepted, so they count as no connection; other errors give -2.
    if (fd < 0) return (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) ? -1 : -2;
    bool loop = false;
    if (peer.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&peer);
        loop = (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    }
    if (peer_loopback) *peer_loopback = loop;
    return fd;
}

int platform_loopback_wait_any(const int* fds, int n, int timeout_ms, bool* ready) {
    pollfd p[64];
    if (n < 0 || n > 64) return -1;
    for (int i = 0; i < n; ++i) p[i] = pollfd{fds[i], POLLIN, 0};
    int r;
    do {
        r = ::poll(p, nfds_t(n), timeout_ms);
    } while (r < 0 && errno == EINTR);
    // Without a positive result each flag is cleared, so after a time-out or a failed poll the
    // caller finds no stale true. A count out of range returns earlier and leaves ready untouched.
    for (int i = 0; i < n; ++i) ready[i] = r > 0 && (p[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    return r < 0 ? -1 : r;
}

long platform_loopback_recv(int fd, char* buf, size_t cap, int timeout_ms) {
    if (!wait_readable(fd, timeout_ms)) return -2;
    for (;;) {
        const ssize_t r = ::recv(fd, buf, cap, 0);
        if (r < 0 && errno == EINTR) continue;
        return r < 0 ? -1 : long(r);
    }
}

size_t platform_loopback_send_all(int fd, const char* data, size_t n, size_t piece, int piece_timeout_ms,
                                  uint64_t total_ms, void (*on_piece)(void)) {
    const uint64_t t0 = platform_mono_ms();
    set_blocking(fd, true);
    // Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000.
    timeval tv{piece_timeout_ms / 1000, (piece_timeout_ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    size_t sent = 0;
    while (sent < n) {
        // The total is checked between pieces only, so the call can run past total_ms by about one
        // piece's time-out.
        if (platform_mono_ms() - t0 > total_ms) break;
        const size_t want = n - sent < piece ? n - sent : piece;
        // MSG_NOSIGNAL turns a vanished peer into an error return; otherwise SIGPIPE could end the
        // process.
        const ssize_t r = ::send(fd, data + sent, want, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        // send may take less than asked, so the next piece starts at the first unsent byte.
        sent += size_t(r);
        if (on_piece) on_piece();
    }
    // The socket is left non-blocking, whatever its mode was before the call.
    set_blocking(fd, false);
    return sent;
}

void platform_loopback_close(int fd) {
    if (fd >= 0) ::close(fd);
}

void platform_loopback_close_after_reply(int fd) {
    if (fd < 0) return;
    ::shutdown(fd, SHUT_WR);
    const uint64_t t0 = platform_mono_ms();
    char sink[4096];
    size_t dropped = 0;
    // Two limits end the draining, 1 MiB dropped or 500 ms passed, so a peer that keeps sending
    // cannot hold the thread. The short 50 ms waits let the clock be checked again while the peer
    // is silent.
    while (dropped < (size_t(1) << 20) && platform_mono_ms() - t0 < 500) {
        if (!wait_readable(fd, 50)) continue;
        const ssize_t r = ::recv(fd, sink, sizeof sink, 0);
        if (r <= 0) break;
        dropped += size_t(r);
    }
    ::close(fd);
}
