// A lobby client wired to one end of a socket pair as if the server had accepted the upgrade:
// the test plays the server on the other end, reading the client's masked frames and writing
// its own. The client's clocks are the test's.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "netplay/lobby/lobby_internal.h"
#include "netplay/lobby/psx_lobby.h"
#include "platform/tcp_client.h"

namespace lobby_test {

inline uint64_t g_fake_ms = 1000;
inline int64_t g_fake_secs = 1700000000;
inline uint64_t fake_ms() { return g_fake_ms; }
inline int64_t fake_secs() { return g_fake_secs; }

// One server frame (unmasked, as a server writes).
inline std::string server_frame(const std::string& payload, int opcode = 1) {
    std::string f;
    f += char(0x80 | opcode);
    if (payload.size() <= 125) {
        f += char(payload.size());
    } else {
        f += char(126);
        f += char(payload.size() >> 8);
        f += char(payload.size() & 255);
    }
    return f + payload;
}

struct ClientFrame {
    int opcode;
    std::string text;
};

// The masked frames a client wrote, in order.
inline std::vector<ClientFrame> parse_client_frames(const std::string& raw) {
    std::vector<ClientFrame> out;
    size_t p = 0;
    while (p + 2 <= raw.size()) {
        const uint8_t b1 = uint8_t(raw[p + 1]);
        size_t len = b1 & 127, head = 2;
        if (len == 126) {
            len = size_t(uint8_t(raw[p + 2])) << 8 | uint8_t(raw[p + 3]);
            head = 4;
        }
        const uint8_t* key = reinterpret_cast<const uint8_t*>(raw.data() + p + head);
        head += (b1 & 0x80) ? 4 : 0;
        std::string t = raw.substr(p + head, len);
        if (b1 & 0x80)
            for (size_t i = 0; i < t.size(); ++i) t[i] = char(uint8_t(t[i]) ^ key[i & 3]);
        out.push_back({uint8_t(raw[p]) & 15, t});
        p += head + len;
    }
    return out;
}

class Wired : public ::testing::Test {
protected:
    int server = -1;

    void SetUp() override {
        kv::lobby::set_clocks(fake_ms, fake_secs);
        psx_lobby_disconnect();
        psx_lobby_set_display_name("");
        psx_lobby_set_game_identity("", "");
        psx_lobby_set_disc_fp(nullptr);
        psx_lobby_set_bios_offer(nullptr);
        psx_lobby_set_memcard_offer(nullptr);
        psx_lobby_set_mod_offer(nullptr);
        psx_lobby_set_max_slots(2);
        psx_lobby_set_allow_spectators(0);
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        int big = 1 << 20;
        setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
        platform_tcp_set_blocking(fds[0], false);
        platform_tcp_set_blocking(fds[1], false);
        kv::lobby::g_lc.sock = fds[0];
        kv::lobby::g_lc.connected = 1;
        kv::lobby::g_lc.upgraded = 1;
        server = fds[1];
    }
    void TearDown() override {
        psx_lobby_disconnect();
        close(server);
        kv::lobby::set_clocks(nullptr, nullptr);
    }

    // The texts of every frame the client wrote since the last call.
    std::vector<std::string> sent() {
        std::string raw;
        char buf[65536];
        for (;;) {
            bool wb = false;
            const long n = platform_tcp_recv(server, buf, sizeof buf, &wb);
            if (n <= 0) break;
            raw.append(buf, size_t(n));
        }
        std::vector<std::string> out;
        for (const ClientFrame& f : parse_client_frames(raw)) out.push_back(f.text);
        return out;
    }
    // The sent messages whose op is `op`.
    std::vector<std::string> sent_op(const std::string& op) {
        std::vector<std::string> r;
        for (const std::string& s : sent())
            if (s.find("\"op\":\"" + op + "\"") != std::string::npos) r.push_back(s);
        return r;
    }
    void raw(const std::string& bytes) {
        ASSERT_EQ(write(server, bytes.data(), bytes.size()), ssize_t(bytes.size()));
        psx_lobby_pump();
    }
    void feed(const std::string& json) { raw(server_frame(json)); }
    // Welcomed as `id` and in a lobby created by this client (`host`) or joined.
    void enter_lobby(bool host, const std::string& extra = "") {
        feed("{\"op\":\"welcome\",\"player_id\":\"me\"}");
        feed(std::string("{\"op\":\"") + (host ? "created" : "joined") +
             "\",\"lobby_id\":\"L1\",\"host_endpoint\":\"127.0.0.1:7777\",\"guest_endpoint\":\"127.0.0.1:7778\"" + extra + "}");
        sent();
    }
};

}  // namespace lobby_test
