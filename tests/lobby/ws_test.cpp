// The WebSocket client pieces: address rules, the opening handshake's judgement, SHA-1 and the
// accept key, frames written and cut at the length-form edges, a ping answered, and the
// framing checked against an independent implementation (Python's websockets).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "netplay/lobby/rnet_ws.h"
#include "platform/net.h"
#include "platform/tcp_client.h"
#include "tests/support/python_server.h"

namespace {

struct SocketPair {
    int a = -1, b = -1;
    SocketPair() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
            a = fds[0];
            b = fds[1];
        }
    }
    ~SocketPair() {
        close(a);
        close(b);
    }
};

// Takes whatever is already queued on the socket without waiting for more. A read that would
// block, a closed peer and an error all end the loop alike, and the descriptor is left
// non-blocking for the caller.
std::vector<uint8_t> drain(int fd) {
    std::vector<uint8_t> out;
    // Larger than the longest frame these tests write, 8 + 65535 = 65543 bytes, though the loop
    // also joins frames that arrive in pieces.
    uint8_t buf[70000];
    for (;;) {
        bool wb = false;
        platform_tcp_set_blocking(fd, false);
        const long n = platform_tcp_recv(fd, buf, sizeof buf, &wb);
        if (n <= 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

std::string hex(const uint8_t* d, size_t n) {
    std::string s;
    // Two digits and the terminator that snprintf adds for each byte.
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", d[i]);
        s += b;
    }
    return s;
}

// The scheme may be left out, a missing port becomes 8765 and a missing path becomes "/". A port
// that is not a number still parses, with port 0, while wss is refused.
TEST(WsAddress, UrlRules) {
    struct Case {
        const char* url;
        int rc;
        const char* host;
        int port;
        const char* path;
    } cases[] = {
        {"ws://lobby.example:9000/lobby", 0, "lobby.example", 9000, "/lobby"},
        {"ws://lobby.example", 0, "lobby.example", 8765, "/"},
        {"lobby.example:81/a/b", 0, "lobby.example", 81, "/a/b"},
        {"ws://[::1]:9000/x", 0, "[::1]:9000", 8765, "/x"},
        {"ws://host:abc/", 0, "host", 0, "/"},
        {"wss://secure.example/", -1, "", 0, ""},
    };
    for (const Case& c : cases) {
        RNetWsAddress a{};
        EXPECT_EQ(rnet_ws_parse_url(c.url, &a), c.rc) << c.url;
        // After a refusal the address fields are not compared, so the empty values in that row
        // only fill the columns.
        if (c.rc != 0) continue;
        EXPECT_STREQ(a.host, c.host) << c.url;
        EXPECT_EQ(a.port, c.port) << c.url;
        EXPECT_STREQ(a.path, c.path) << c.url;
    }
}

// The lengths exercise the padding. The 56-byte message needs 56 + 1 + 8 = 65 bytes with its
// marker and length, so it spills into a second 64-byte block; a million bytes is exactly 15625
// blocks, which leaves the padding a block of its own.
TEST(WsDigest, Sha1AndAcceptKey) {
    struct Case {
        std::string in, digest;
    } cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const Case& c : cases) {
        uint8_t d[20];
        rnet_sha1(reinterpret_cast<const uint8_t*>(c.in.data()), c.in.size(), d);
        EXPECT_EQ(hex(d, 20), c.digest) << c.in.size();
    }
    // A 20-byte digest takes 28 base64 characters, and the terminator makes 29.
    char out[29];
    ASSERT_EQ(rnet_ws_accept_key("dGhlIHNhbXBsZSBub25jZQ==", out), 0);
    EXPECT_STREQ(out, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    EXPECT_EQ(rnet_ws_accept_key(nullptr, out), -1);
    EXPECT_EQ(rnet_ws_accept_key(std::string(100, 'k').c_str(), out), -1);
}

TEST(WsHandshake, RequestAndAnswer) {
    char key[25];
    rnet_ws_make_key(key);
    ASSERT_EQ(std::strlen(key), 24u);
    // Sixteen key bytes are five groups of three and one byte over, so their base64 form has to
    // end in two padding signs.
    EXPECT_EQ(std::string(key + 22), "==");
    RNetWsAddress a{};
    rnet_ws_parse_url("ws://h:9/p", &a);
    char req[512];
    ASSERT_GT(rnet_ws_format_request(&a, key, req, sizeof req), 0);
    // Finding the text at position 0 pins only the start of the request; the headers after
    // Upgrade, the key among them, are not compared here.
    EXPECT_EQ(std::string(req).find("GET /p HTTP/1.1\r\nHost: h:9\r\nUpgrade: websocket\r\n"), 0u);
    char accept[29], other[29];
    rnet_ws_accept_key(key, accept);
    // The accept value of a different key: well formed, but it must not pass as the answer to
    // ours.
    rnet_ws_accept_key("b3RoZXIga2V5IG9mIDE2IQ==", other);
    // The header name is in lower case here and in mixed case in the rows below, because HTTP
    // header names ignore case.
    const std::string ok = std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nsec-websocket-accept: ") + accept + "\r\n\r\n";
    // Verdict 0 means the blank line has not arrived yet, so read on; 1 accepts the answer; -1
    // refuses it for a wrong accept value, a status other than 101 or a missing accept header.
    struct Case {
        std::string text;
        int verdict;
    } cases[] = {
        {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n", 0},
        {ok, 1},
        {ok + "\x81\x02hi", 1},
        {std::string("HTTP/1.1 101 OK\r\nSec-WebSocket-Accept: ") + other + "\r\n\r\n", -1},
        {std::string("HTTP/1.1 200 OK\r\nSec-WebSocket-Accept: ") + accept + "\r\n\r\n", -1},
        {"HTTP/1.1 101 OK\r\n\r\n", -1},
    };
    for (const Case& c : cases) {
        size_t head = 0;
        EXPECT_EQ(rnet_ws_judge_answer(c.text.c_str(), key, &head), c.verdict) << c.text;
        if (c.verdict == 1) {
            // The head length stops after the blank line even when a frame follows in the same
            // bytes, so a caller knows where frame data begins.
            EXPECT_EQ(head, ok.size());
        }
    }
}

TEST(WsFrames, WriterLengthFormsAndMask) {
    struct Case {
        size_t len;
        int rc;
        // Two fixed bytes and the key make 6; from 126 on, a 16-bit length adds two more. 65536 no
        // longer fits 16 bits and is refused.
        size_t header;  // with the 4-byte mask key
    } cases[] = {{0, 0, 6}, {125, 0, 6}, {126, 0, 8}, {65535, 0, 8}, {65536, -1, 0}};
    for (const Case& c : cases) {
        SocketPair sp;
        // Writing and draining happen on one thread, so the whole frame has to fit in the socket
        // buffers or the write would wait for a reader that never runs.
        int big = 1 << 20;
        setsockopt(sp.a, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
        setsockopt(sp.b, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        const std::string text(c.len, 'x');
        EXPECT_EQ(rnet_ws_write_text(sp.a, text.c_str(), 1), c.rc) << c.len;
        const std::vector<uint8_t> got = drain(sp.b);
        if (c.rc != 0) {
            // A refused text must leave nothing on the wire, since a partial frame would put the
            // peer out of step.
            EXPECT_TRUE(got.empty());
            continue;
        }
        ASSERT_EQ(got.size(), c.header + c.len) << c.len;
        // 0x81 is a final fragment with the text opcode. The top bit of the next byte says the
        // payload is masked, which the protocol demands of clients.
        EXPECT_EQ(got[0], 0x81);
        EXPECT_EQ(got[1] & 0x80, 0x80);
        EXPECT_EQ(got[1] & 127, c.len <= 125 ? int(c.len) : 126);
        // The key is the last four bytes of the header: with an 8-byte header it sits at 4 to 7
        // and the payload starts at 8.
        const uint8_t* key = got.data() + c.header - 4;
        for (size_t i = 0; i < c.len; ++i) ASSERT_EQ(got[c.header + i] ^ key[i & 3], 'x');
    }
}

TEST(WsFrames, CutterTable) {
    std::vector<uint8_t> mid(4 + 300, 'a');
    // A 16-bit length with the high byte first: 1 x 256 + 44 = 300.
    mid[0] = 0x81, mid[1] = 126, mid[2] = 1, mid[3] = 44;
    // 0 asks for more bytes, 1 is a whole frame, and -1 refuses a masked frame or the 64-bit
    // length form.
    struct Case {
        std::vector<uint8_t> bytes;
        int rc, opcode;
        size_t off, len;
    } cases[] = {
        {{0x81}, 0, 0, 0, 0},
        {{0x81, 0x02, 'h'}, 0, 0, 0, 0},
        {{0x81, 0x02, 'h', 'i'}, 1, 1, 2, 2},
        {{0x89, 0x00}, 1, 9, 2, 0},
        {{0x81, 126, 1}, 0, 0, 0, 0},
        {mid, 1, 1, 4, 300},
        {{0x81, 0x82, 1, 2, 3, 4, 'h', 'i'}, -1, 0, 0, 0},
        {{0x81, 127, 0, 0, 0, 0, 0, 0, 0, 1, 'x'}, -1, 0, 0, 0},
    };
    for (const Case& c : cases) {
        RNetWsFrame f{};
        EXPECT_EQ(rnet_ws_cut_frame(c.bytes.data(), c.bytes.size(), &f), c.rc);
        if (c.rc != 1) continue;
        EXPECT_EQ(f.opcode, c.opcode);
        EXPECT_EQ(f.payload_off, c.off);
        EXPECT_EQ(f.payload_len, c.len);
        EXPECT_EQ(f.frame_len, c.off + c.len);
    }
}

TEST(WsFrames, BlockingReaderAnswersPingAndSeesClose) {
    SocketPair sp;
    // A masked ping with a payload, then a text frame, then a close frame.
    const uint8_t ping[] = {0x89, 0x83, 1, 2, 3, 4, 'a' ^ 1, 'b' ^ 2, 'c' ^ 3};
    const uint8_t text[] = {0x81, 0x03, 'y', 'e', 's'};
    const uint8_t closef[] = {0x88, 0x00};
    ASSERT_EQ(write(sp.b, ping, sizeof ping), ssize_t(sizeof ping));
    ASSERT_EQ(write(sp.b, text, sizeof text), ssize_t(sizeof text));
    ASSERT_EQ(write(sp.b, closef, sizeof closef), ssize_t(sizeof closef));
    char buf[16];
    // Starts at a value the reader would not give, so the check for 0 proves that the call wrote
    // it.
    int closed = 7;
    // One call handles one frame: the ping is answered inside it and 0 tells the caller that no
    // text came yet.
    EXPECT_EQ(rnet_ws_read_text(sp.a, buf, sizeof buf, &closed), 0);
    EXPECT_EQ(closed, 0);
    const std::vector<uint8_t> pong = drain(sp.b);
    // The pong echoes the payload and is masked like any client frame: 2 header bytes, 4 of key, 3
    // of payload.
    ASSERT_EQ(pong.size(), 2u + 4u + 3u);
    EXPECT_EQ(pong[0], 0x8A);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(pong[6 + i] ^ pong[2 + (i & 3)], "abc"[i]);
    platform_tcp_set_blocking(sp.a, true);
    EXPECT_EQ(rnet_ws_read_text(sp.a, buf, sizeof buf, &closed), 3);
    EXPECT_STREQ(buf, "yes");
    EXPECT_EQ(rnet_ws_read_text(sp.a, buf, sizeof buf, &closed), -1);
    EXPECT_EQ(closed, 1);
    // A payload that does not fit the caller's buffer is refused.
    const uint8_t longer[] = {0x81, 0x05, '1', '2', '3', '4', '5'};
    ASSERT_EQ(write(sp.b, longer, sizeof longer), ssize_t(sizeof longer));
    // Five characters and their terminator need six bytes, so a buffer of five is one short.
    EXPECT_EQ(rnet_ws_read_text(sp.a, buf, 5, &closed), -1);
}

// Our handshake, writer and reader against Python's websockets server.
TEST(WsInterop, IndependentServer) {
    PythonServer py;
    if (!py.start({std::string(KV_SOURCE_DIR) + "/tests/lobby/ws_echo_server.py", "20"}))
        GTEST_SKIP() << py.why;
    RNetWsAddress a{};
    char url[64];
    std::snprintf(url, sizeof url, "ws://127.0.0.1:%d/", py.ports[0]);
    ASSERT_EQ(rnet_ws_parse_url(url, &a), 0);
    sockaddr_in addr[2];
    ASSERT_EQ(platform_tcp_resolve(a.host, a.port, addr, 2), 1);
    const int fd = platform_tcp_connect(addr[0], 3000);
    ASSERT_GE(fd, 0);
    platform_tcp_set_blocking(fd, true);
    char key[25], req[512];
    rnet_ws_make_key(key);
    const int n = rnet_ws_format_request(&a, key, req, sizeof req);
    ASSERT_EQ(platform_tcp_send(fd, req, size_t(n)), n);
    std::string answer;
    size_t head = 0;
    // Reading a byte at a time stops exactly at the end of the head, leaving any frame behind it
    // in the socket for rnet_ws_read_text. The size limit ends the loop if no verdict comes.
    while (answer.size() < 4000) {
        char c;
        if (platform_tcp_recv(fd, &c, 1, nullptr) != 1) break;
        answer += c;
        if (rnet_ws_judge_answer(answer.c_str(), key, &head) != 0) break;
    }
    ASSERT_EQ(rnet_ws_judge_answer(answer.c_str(), key, &head), 1) << answer;
    const std::vector<std::string> texts = {"hi", std::string(125, 'm'), std::string(126, 'n'), std::string(3000, 'q'),
                                            "{\"op\":\"x\",\"t\":\"\xC3\xA9\"}"};
    static char buf[70000];
    for (const std::string& t : texts) {
        ASSERT_EQ(rnet_ws_write_text(fd, t.c_str(), 1), 0);
        int closed = 0, got = 0;
        // A return of 0 can be a control frame, so it tries again, up to 50 times, until the echo
        // arrives.
        for (int i = 0; i < 50 && got == 0; ++i) got = rnet_ws_read_text(fd, buf, sizeof buf, &closed);
        ASSERT_EQ(got, int(t.size() + 5)) << t.size();
        EXPECT_EQ(std::string(buf), "echo:" + t);
    }
    ASSERT_EQ(rnet_ws_write_text(fd, "ping-me", 1), 0);
    int closed = 0, got = 0;
    for (int i = 0; i < 50 && got <= 0; ++i) got = rnet_ws_read_text(fd, buf, sizeof buf, &closed);
    EXPECT_STREQ(buf, "pong-ok");
    ASSERT_EQ(rnet_ws_write_text(fd, "close-me", 1), 0);
    EXPECT_EQ(rnet_ws_read_text(fd, buf, sizeof buf, &closed), -1);
    EXPECT_EQ(closed, 1);
    platform_tcp_close(fd);
}

}  // namespace
