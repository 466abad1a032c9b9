/*
 * Carries text messages over a WebSocket on a plain TCP socket, from the opening handshake to
 * single frames. A connection begins by splitting the address, making a random key and formatting
 * the request; the key must be kept until the answer is judged, since the expected reply is
 * computed from it with SHA-1 and base64. After that, frames are written to the socket and come in
 * either through a reader that waits on it or through a cutter that works on bytes already
 * buffered. No connection state is kept here: the caller holds the socket, the key and the
 * buffers.
 */
#include "netplay/lobby/rnet_ws.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <vector>

#include "config/sha1.h"
#include "platform/net.h"
#include "platform/tcp_client.h"

namespace {

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Fixed by the WebSocket standard: the server appends the same text to the key, so one altered
// character makes each handshake fail.
const char kGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// The longest wait for the rest of a frame whose first bytes have arrived.
constexpr int kFrameRestMs = 3000;

// Cuts silently to cap - 1 characters and ends with a NUL; cap must be at least 1, as 0 would wrap
// around.
void copy_cut(char* dst, size_t cap, const char* src, size_t n) {
    if (n > cap - 1) n = cap - 1;
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

bool send_all(int sock, const uint8_t* p, size_t n) {
    while (n > 0) {
        // A send may take only part of the bytes, so the loop goes on from where it stopped. After
        // a failure the peer may be left with part of a frame.
        const long r = platform_tcp_send(sock, p, n);
        if (r <= 0) return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

// Reads exactly n bytes; 1 done, 0 nothing arrived yet (only when `may_be_empty`), -1 error,
// -2 the peer closed.
int read_exact(int sock, uint8_t* p, size_t n, bool may_be_empty) {
    size_t got = 0;
    while (got < n) {
        bool would_block = false;
        const long r = platform_tcp_recv(sock, p + got, n - got, &would_block);
        if (r == 0) return -2;
        if (r < 0) {
            if (!would_block) return -1;
            // Only a read that has not taken a byte may give up; leaving later would lose the
            // bytes read and start the next call inside a frame.
            if (got == 0 && may_be_empty) return 0;
            if (platform_socket_wait_readable(sock, kFrameRestMs) != 1) return -1;
            continue;
        }
        got += size_t(r);
    }
    return 1;
}

}  // namespace

extern "C" {

void rnet_sha1(const uint8_t* data, size_t len, uint8_t out[20]) { psx_sha1_compute(data, len, out); }

// Needs 4 characters for each started group of 3 bytes plus a NUL: 16 bytes need 25, 20 bytes need
// 29. The single byte 0x4D gives v = 0x4D0000, indexes 19 and 16, and so "TQ==".
size_t rnet_base64(const uint8_t* data, size_t len, char* out) {
    size_t o = 0;
    for (size_t i = 0; i < len; i += 3) {
        const uint32_t b0 = data[i], b1 = i + 1 < len ? data[i + 1] : 0, b2 = i + 2 < len ? data[i + 2] : 0;
        const uint32_t v = b0 << 16 | b1 << 8 | b2;
        out[o++] = kB64[(v >> 18) & 63];
        out[o++] = kB64[(v >> 12) & 63];
        out[o++] = i + 1 < len ? kB64[(v >> 6) & 63] : '=';
        out[o++] = i + 2 < len ? kB64[v & 63] : '=';
    }
    out[o] = '\0';
    return o;
}

int rnet_ws_accept_key(const char* key, char* out) {
    if (!key || !out) return -1;
    char joined[128];
    const int n = std::snprintf(joined, sizeof joined, "%s%s", key, kGuid);
    // snprintf returns the length it wanted, so 128 or more means the text was cut and its digest
    // would be wrong.
    if (n <= 0 || n > 127) return -1;
    uint8_t digest[20];
    rnet_sha1(reinterpret_cast<const uint8_t*>(joined), size_t(n), digest);
    rnet_base64(digest, 20, out);
    return 0;
}

int rnet_ws_parse_url(const char* url, RNetWsAddress* out) {
    if (!url || !out) return -1;
    if (std::strncmp(url, "wss://", 6) == 0) return -1;
    if (std::strncmp(url, "ws://", 5) == 0) url += 5;
    std::memset(out, 0, sizeof *out);
    const char* slash = std::strchr(url, '/');
    char authority[192];
    copy_cut(authority, sizeof authority, url, slash ? size_t(slash - url) : std::strlen(url));
    if (slash)
        copy_cut(out->path, sizeof out->path, slash, std::strlen(slash));
    else
        std::strcpy(out->path, "/");
    const char* colon = std::strrchr(authority, ':');
    if (colon && !std::strchr(authority, ']')) {
        out->port = std::atoi(colon + 1);
        copy_cut(out->host, sizeof out->host, authority, size_t(colon - authority));
    } else {
        out->port = RNET_WS_DEFAULT_PORT;
        copy_cut(out->host, sizeof out->host, authority, std::strlen(authority));
    }
    return 0;
}

void rnet_ws_make_key(char out[25]) {
    uint8_t raw[16];
    if (!platform_random_bytes(raw, sizeof raw))
        for (uint8_t& b : raw) b = uint8_t(std::rand());
    rnet_base64(raw, sizeof raw, out);
}

int rnet_ws_format_request(const RNetWsAddress* addr, const char* key, char* out, size_t cap) {
    if (!addr || !key || !out) return -1;
    const int n = std::snprintf(out, cap,
                                "GET %s HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n",
                                addr->path, addr->host, addr->port, key);
    return n > 0 && size_t(n) < cap ? n : -1;
}

int rnet_ws_judge_answer(const char* text, const char* key, size_t* head_len) {
    const char* end = text ? std::strstr(text, "\r\n\r\n") : nullptr;
    if (!end) return 0;
    if (head_len) *head_len = size_t(end - text) + 4;
    // Status line: "HTTP/x.y 101 ...".
    const char* sp = std::strchr(text, ' ');
    // The character after 101 must not be a digit, so a status such as 1010 is refused.
    if (!sp || sp > end || std::strncmp(sp + 1, "101", 3) != 0 || std::isdigit(static_cast<unsigned char>(sp[4])))
        return -1;
    char want[29];
    if (rnet_ws_accept_key(key, want) != 0) return -1;
    static const char kName[] = "sec-websocket-accept:";
    // Stopping at the blank line keeps text after the header from being read as a header field.
    for (const char* line = std::strstr(text, "\r\n"); line && line < end; line = std::strstr(line + 2, "\r\n")) {
        const char* h = line + 2;
        if (strncasecmp(h, kName, sizeof kName - 1) != 0) continue;
        const char* v = h + sizeof kName - 1;
        while (*v == ' ' || *v == '\t') ++v;
        const char* ve = std::strstr(v, "\r\n");
        while (ve > v && (ve[-1] == ' ' || ve[-1] == '\t')) --ve;
        // Twenty digest bytes encode to 28 characters. The first matching field decides, and a
        // later one is not looked at.
        return size_t(ve - v) == 28 && std::memcmp(v, want, 28) == 0 ? 1 : -1;
    }
    return -1;
}

int rnet_ws_write_frame(int sock, int opcode, const uint8_t* payload, size_t len, int mask) {
    if (len > 65535 || (len && !payload)) return -1;
    uint8_t head[8];
    size_t hn = 0;
    head[hn++] = uint8_t(0x80 | (opcode & 15));
    const uint8_t mbit = mask ? 0x80 : 0;
    if (len <= 125) {
        head[hn++] = uint8_t(mbit | len);
    } else {
        head[hn++] = uint8_t(mbit | 126);
        // The length goes out high byte first: 300 becomes 126, 0x01, 0x2C.
        head[hn++] = uint8_t(len >> 8);
        head[hn++] = uint8_t(len);
    }
    std::vector<uint8_t> body;
    const uint8_t* out = payload;
    if (mask) {
        uint8_t key[4];
        if (!platform_random_bytes(key, 4)) {
            const uint32_t r = uint32_t(std::rand());
            for (int i = 0; i < 4; ++i) key[i] = uint8_t(r >> (8 * i));
        }
        std::memcpy(head + hn, key, 4);
        hn += 4;
        // Failure is reported by return value here, so a failed allocation becomes -1 before
        // anything is sent.
        try {
            body.resize(len);
        } catch (...) {
            return -1;
        }
        for (size_t i = 0; i < len; ++i) body[i] = payload[i] ^ key[i & 3];
        out = body.data();
    }
    if (!send_all(sock, head, hn)) return -1;
    return send_all(sock, out, len) ? 0 : -1;
}

int rnet_ws_write_text(int sock, const char* text, int mask) {
    if (!text) return -1;
    const size_t len = std::strlen(text);
    if (len > 65535) return -1;
    return rnet_ws_write_frame(sock, 1, reinterpret_cast<const uint8_t*>(text), len, mask);
}

// A return of 0 means that no frame has begun, a ping was answered or an empty text arrived. After
// -1 the stream may stand inside a frame, so reading should not go on.
int rnet_ws_read_text(int sock, char* buf, size_t cap, int* closed) {
    if (closed) *closed = 0;
    uint8_t head[2];
    int r = read_exact(sock, head, 2, true);
    if (r == 0) return 0;
    if (r < 0) {
        if (r == -2 && closed) *closed = 1;
        return -1;
    }
    const int opcode = head[0] & 15;
    if (opcode == 8) {
        if (closed) *closed = 1;
        return -1;
    }
    if (opcode != 1 && opcode != 9) return -1;
    size_t len = head[1] & 127;
    if (len == 127) return -1;
    if (len == 126) {
        uint8_t ext[2];
        if (read_exact(sock, ext, 2, false) != 1) return -1;
        len = size_t(ext[0]) << 8 | ext[1];
    }
    uint8_t key[4] = {};
    const bool masked = head[1] & 0x80;
    if (masked && read_exact(sock, key, 4, false) != 1) return -1;
    if (opcode == 9) {
        // A ping is answered with a pong carrying its payload; the caller sees nothing.
        std::vector<uint8_t> body(len);
        if (len && read_exact(sock, body.data(), len, false) != 1) return -1;
        for (size_t i = 0; masked && i < len; ++i) body[i] ^= key[i & 3];
        rnet_ws_write_frame(sock, 10, body.data(), len, 1);
        return 0;
    }
    // One byte is kept for the NUL, so a text of cap - 1 bytes is the longest accepted.
    if (!buf || len >= cap) return -1;
    if (len && read_exact(sock, reinterpret_cast<uint8_t*>(buf), len, false) != 1) return -1;
    for (size_t i = 0; masked && i < len; ++i) buf[i] = char(uint8_t(buf[i]) ^ key[i & 3]);
    buf[len] = '\0';
    return int(len);
}

// Leaves the buffer alone; payload_off counts from buf, so use the payload before moving the rest
// down by frame_len. Bytes 0x81 0x05 and "hello" give opcode 1, offset 2, length 5 and frame
// length 7.
int rnet_ws_cut_frame(const uint8_t* buf, size_t len, RNetWsFrame* out) {
    if (len < 2) return 0;
    if ((buf[1] & 0x80) || (buf[1] & 127) == 127) return -1;
    size_t head = 2, plen = buf[1] & 127;
    if (plen == 126) {
        if (len < 4) return 0;
        plen = size_t(buf[2]) << 8 | buf[3];
        head = 4;
    }
    if (len < head + plen) return 0;
    out->opcode = buf[0] & 15;
    out->payload_off = head;
    out->payload_len = plen;
    out->frame_len = head + plen;
    return 1;
}

}  // extern "C"
