/*
 * Sends the whole request, then gathers the reply until the peer closes, a read fails or the time
 * is up; a refused connection and a silent server both give an empty string, which only
 * `connected` tells apart.
 */
#include "tests/support/loopback_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

std::string loopback_exchange(int port, const std::string& bytes, int timeout_ms, bool* connected) {
    if (connected) *connected = false;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return {};
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string out;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        if (connected) *connected = true;
        size_t sent = 0;
        while (sent < bytes.size()) {
            // MSG_NOSIGNAL makes a closed peer a failed send instead of a SIGPIPE that would end
            // the test process.
            const ssize_t r = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (r <= 0) break;
            sent += size_t(r);
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        char buf[65536];
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{fd, POLLIN, 0};
            // Short waits bring the loop back to the deadline check while the server is silent.
            if (::poll(&p, 1, 50) <= 0) continue;
            const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
            if (r <= 0) break;
            out.append(buf, size_t(r));
        }
    }
    ::close(fd);
    return out;
}
