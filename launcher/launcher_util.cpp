/*
 * Finds usable UDP ports by trying to bind them, reads and rewrites the port in host:port texts,
 * and wraps the card formatter and the digest functions for C callers. The guest bind text is
 * built from the port search, which in turn probes one port at a time. The functions keep no state
 * between calls, so they need no set order.
 */
#include "launcher/launcher_util.h"

#include <cstdio>
#include <cstring>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "config/crc32.h"
#include "config/sha1.h"
#include "config/sha256.h"
#include "runtime/sio/memcard.h"

namespace {

constexpr int kDefaultPort = 7777;

bool valid_port(long port) { return port >= 1 && port <= 65535; }

}  // namespace

extern "C" {

int launcher_udp_port_available(unsigned port) {
    if (!valid_port(long(port))) return 0;
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(uint16_t(port));
    // The bind is the whole test, and the socket is closed straight after it. The port is
    // therefore not reserved, and the answer holds only for that moment.
    const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok ? 1 : 0;
}

int launcher_udp_find_free_port(int start, int count) {
    if (count <= 0) count = 32;
    if (!valid_port(start)) start = kDefaultPort;
    // From 65530 with 32 tries, the second limit ends the search after six ports.
    for (long port = start; port < long(start) + count && port <= 65535; ++port)
        if (launcher_udp_port_available(unsigned(port))) return int(port);
    return -1;
}

int launcher_udp_prepare_guest_bind(char* buf, size_t size) {
    if (!buf || size < 16) return -1;
    const int port = launcher_udp_find_free_port(7778, 32);
    if (port < 0) return -1;
    const int n = std::snprintf(buf, size, "0.0.0.0:%d", port);
    return (n > 0 && size_t(n) < size) ? 0 : -1;
}

int launcher_endpoint_port(const char* endpoint) {
    if (!endpoint) return kDefaultPort;
    const char* colon = std::strrchr(endpoint, ':');
    if (!colon || !colon[1]) return kDefaultPort;
    long port = 0;
    for (const char* p = colon + 1; *p; ++p) {
        if (*p < '0' || *p > '9') return kDefaultPort;
        port = port * 10 + (*p - '0');
        // Checking after each digit keeps the number small, so a long run of digits cannot
        // overflow it. "host:007" gives 7, and "host:70000" gives 7777.
        if (port > 65535) return kDefaultPort;
    }
    return valid_port(port) ? int(port) : kDefaultPort;
}

int launcher_endpoint_set_port(char* endpoint, size_t size, int port) {
    if (!endpoint || size < 4 || !valid_port(port)) return -1;
    const size_t len = strnlen(endpoint, size);
    size_t host_len = len;
    for (size_t i = len; i > 0; --i)
        if (endpoint[i - 1] == ':') {
            host_len = i - 1;
            break;
        }
    // The host is cut to fit its 64-byte buffer. With a colon, five digits and the zero, the text
    // needs at most 70 of its 80 bytes.
    if (host_len > 63) host_len = 63;
    char host[64];
    std::memcpy(host, endpoint, host_len);
    host[host_len] = '\0';
    char text[80];
    const int n = std::snprintf(text, sizeof text, "%s:%d", host_len ? host : "0.0.0.0", port);
    // The new text is built apart and copied only once it is known to fit, zero included.
    if (n <= 0 || size_t(n) >= size) return -1;
    std::memcpy(endpoint, text, size_t(n) + 1);
    return 0;
}

int recompui_memcard_format_file(const char* path) { return memcard_format_file(path) == 0 ? 0 : -1; }

uint32_t recompui_crc32_compute(const void* bytes, size_t length) {
    if (!bytes || length == 0) return 0;
    return crc32_compute(bytes, length);
}

void recompui_sha1_compute(const void* bytes, size_t length, uint8_t out[20]) {
    if (!out) return;
    // A null input gives the digest of an empty message, whatever length was passed.
    psx_sha1_compute(bytes ? bytes : "", bytes ? length : 0, out);
}

void recompui_sha256_compute(const void* bytes, size_t length, uint8_t out[32]) {
    if (!out) return;
    psx_sha256_compute(bytes ? bytes : "", bytes ? length : 0, out);
}

void recompui_sha1_hex(const uint8_t digest[20], char out[41]) {
    if (!out) return;
    static const char digits[] = "0123456789abcdef";
    if (!digest) {
        out[0] = '\0';
        return;
    }
    for (int i = 0; i < 20; ++i) {
        // The high half of each byte comes first, so 0xA7 becomes "a7".
        out[2 * i] = digits[digest[i] >> 4];
        out[2 * i + 1] = digits[digest[i] & 15];
    }
    out[40] = '\0';
}

}  // extern "C"
