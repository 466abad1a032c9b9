// The lobby connection against a scripted server on 127.0.0.1: the connect worker and the
// upgrade, and the server's bad inputs (a refused key, frames too long, a close in the middle
// of a frame, text that is no JSON object, an unknown op, masked frames), each named, after
// which the client can go on or connect again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "netplay/lobby/lobby_internal.h"
#include "netplay/lobby/psx_lobby.h"
#include "netplay/lobby/rnet_ws.h"
#include "platform/loopback_tcp.h"
#include "platform/tcp_client.h"
#include "tests/lobby/lobby_fixture.h"

namespace {

using lobby_test::server_frame;

// Accepts one connection, answers the opening request (with the right accept key unless told
// otherwise) followed by `first`, and hands the socket to the test.
class ScriptedServer {
public:
    explicit ScriptedServer(std::string first, bool wrong_key = false) : first_(std::move(first)), wrong_key_(wrong_key) {
        LoopbackFail fail;
        int err = 0;
        listen_ = platform_loopback_listen(0, 4, &port_, &fail, &err);
        thread_ = std::thread([this] { run(); });
    }
    ~ScriptedServer() {
        stop_ = true;
        thread_.join();
        platform_loopback_close(listen_);
        if (conn_ >= 0) platform_loopback_close(conn_);
    }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/lobby"; }
    int accepted() const { return accepted_; }
    // Waits for the answer to have gone out; the connection's socket.
    int conn() {
        for (int i = 0; i < 300 && !answered_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return conn_;
    }
    void send(const std::string& bytes) { platform_tcp_send(conn(), bytes.data(), bytes.size()); }
    void close_conn() {
        platform_loopback_close(conn());
        conn_ = -1;
    }
    // Everything the client wrote after its request, unmasked.
    std::string request;

private:
    void run() {
        while (!stop_ && conn_ < 0) {
            bool lo = false;
            const int c = platform_loopback_accept(listen_, 50, &lo);
            if (c < 0) continue;
            ++accepted_;
            std::string req;
            char buf[1024];
            while (req.find("\r\n\r\n") == std::string::npos) {
                const long n = platform_loopback_recv(c, buf, sizeof buf, 2000);
                if (n <= 0) break;
                req.append(buf, size_t(n));
            }
            request = req;
            const size_t k = req.find("Sec-WebSocket-Key: ");
            const std::string key = k == std::string::npos ? "" : req.substr(k + 19, 24);
            char accept[29];
            rnet_ws_accept_key(wrong_key_ ? "b3RoZXIga2V5IG9mIDE2IQ==" : key.c_str(), accept);
            const std::string answer = std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                                   "Connection: Upgrade\r\nSec-WebSocket-Accept: ") +
                                       accept + "\r\n\r\n" + first_;
            platform_tcp_send(c, answer.data(), answer.size());
            conn_ = c;
            answered_ = true;
        }
    }
    std::string first_;
    bool wrong_key_;
    int listen_ = -1, port_ = 0;
    std::atomic<int> conn_{-1};
    std::atomic<int> accepted_{0};
    std::atomic<bool> answered_{false}, stop_{false};
    std::thread thread_;
};

// Pumps until `done` holds or about two seconds passed.
template <class F>
bool pump_until(F done) {
    for (int i = 0; i < 400; ++i) {
        psx_lobby_pump();
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

class Connection : public ::testing::Test {
protected:
    void SetUp() override { psx_lobby_disconnect(); }
    void TearDown() override { psx_lobby_disconnect(); }
};

TEST_F(Connection, UpgradeAndWelcomeInOneRead) {
    ScriptedServer srv(server_frame("{\"op\":\"welcome\",\"player_id\":\"p1\"}"));
    ASSERT_EQ(psx_lobby_connect(srv.url().c_str()), 0);
    EXPECT_EQ(psx_lobby_connect(srv.url().c_str()), 0);  // an attempt is running: nothing new
    EXPECT_EQ(psx_lobby_connecting(), 1);
    ASSERT_TRUE(pump_until([] { return psx_lobby_player_id()[0] != 0; })) << psx_lobby_last_problem();
    EXPECT_STREQ(psx_lobby_player_id(), "p1");
    EXPECT_EQ(psx_lobby_connected(), 1);
    EXPECT_EQ(psx_lobby_connecting(), 0);
    EXPECT_EQ(srv.accepted(), 1);
    EXPECT_EQ(srv.request.find("GET /lobby HTTP/1.1\r\n"), 0u);
    // A ping from the server is answered with a pong carrying its payload.
    srv.send(server_frame("hb", 9));
    psx_lobby_pump();
    std::string raw;
    char buf[4096];
    for (int i = 0; i < 10; ++i) {
        const long n = platform_loopback_recv(srv.conn(), buf, sizeof buf, 50);
        if (n > 0) raw.append(buf, size_t(n));
    }
    bool ponged = false;
    for (const lobby_test::ClientFrame& f : lobby_test::parse_client_frames(raw)) ponged = ponged || (f.opcode == 10 && f.text == "hb");
    EXPECT_TRUE(ponged);
}

TEST_F(Connection, BadInputIsNamedAndTheClientGoesOn) {
    struct Case {
        const char* what;
        std::string bytes;
        bool stays;
        const char* problem;  // a piece of the named problem
    } cases[] = {
        {"not json", server_frame("op welcome"), true, "not a JSON object"},
        {"unclosed json", server_frame("{\"op\":\"chat\""), true, "not a JSON object"},
        {"unknown op", server_frame("{\"op\":\"teleport\"}"), true, "unknown op \"teleport\""},
        {"masked frame", std::string("\x81\x82\x01\x02\x03\x04hi", 8), true, "must not send"},
        {"largest frame", server_frame("{\"op\":\"chat\",\"text\":\"" + std::string(4092 - 23, 'x') + "\"}"), true, nullptr},
        {"frame too long", server_frame(std::string(4093, 'x')), false, "longer than 4096"},
        {"close in a frame", std::string("\x81\x10{\"op\":", 8), false, "middle of a frame"},
        {"close frame", server_frame("{\"op\":\"server_chat\",\"text\":\"bye\"}") + server_frame("", 8), false, "closed the connection"},
    };
    for (const Case& c : cases) {
        psx_lobby_disconnect();
        ScriptedServer srv(server_frame("{\"op\":\"welcome\",\"player_id\":\"p1\"}"));
        ASSERT_EQ(psx_lobby_connect(srv.url().c_str()), 0);
        ASSERT_TRUE(pump_until([] { return psx_lobby_player_id()[0] != 0; })) << c.what;
        kv::lobby::note_problem("%s", "");
        srv.send(c.bytes);
        if (std::string(c.what) == "close in a frame") srv.close_conn();
        pump_until([&] { return !psx_lobby_connected() || kv::lobby::g_lc.frame_len == 0; });
        for (int i = 0; i < 20; ++i) psx_lobby_pump();
        EXPECT_EQ(psx_lobby_connected(), c.stays ? 1 : 0) << c.what;
        if (c.problem) {
            EXPECT_NE(std::strstr(psx_lobby_last_problem(), c.problem), nullptr) << c.what << ": " << psx_lobby_last_problem();
        }
        if (!c.stays) continue;
        // Still usable: the next good message is read.
        srv.send(server_frame("{\"op\":\"server_chat\",\"text\":\"after\"}"));
        EXPECT_TRUE(pump_until([] { return psx_lobby_server_chat_count() > 0; })) << c.what;
    }
}

TEST_F(Connection, FailedAttemptsLeaveTheClientIdle) {
    {
        ScriptedServer srv("", true);
        ASSERT_EQ(psx_lobby_connect(srv.url().c_str()), 0);
        EXPECT_TRUE(pump_until([] { return !psx_lobby_connected() && !psx_lobby_connecting(); }));
        EXPECT_NE(std::strstr(psx_lobby_last_problem(), "refused the WebSocket upgrade"), nullptr);
    }
    EXPECT_EQ(psx_lobby_connect("wss://lobby.example/"), -1);
    EXPECT_NE(std::strstr(psx_lobby_last_problem(), "wss://"), nullptr);
    ASSERT_EQ(psx_lobby_connect("ws://[::1]:9000/"), 0);
    EXPECT_TRUE(pump_until([] { return !psx_lobby_connecting(); }));
    EXPECT_EQ(psx_lobby_connected(), 0);
    EXPECT_NE(std::strstr(psx_lobby_last_problem(), "cannot be resolved"), nullptr) << psx_lobby_last_problem();
    // A port nobody listens on.
    LoopbackFail fail;
    int err = 0, port = 0;
    const int l = platform_loopback_listen(0, 1, &port, &fail, &err);
    platform_loopback_close(l);
    ASSERT_EQ(psx_lobby_connect(("ws://127.0.0.1:" + std::to_string(port) + "/").c_str()), 0);
    EXPECT_TRUE(pump_until([] { return !psx_lobby_connecting(); }));
    EXPECT_NE(std::strstr(psx_lobby_last_problem(), "no address accepted"), nullptr) << psx_lobby_last_problem();
    // A disconnect while an attempt runs returns at once; the stale result is discarded.
    ScriptedServer srv(server_frame("{\"op\":\"welcome\",\"player_id\":\"p2\"}"));
    ASSERT_EQ(psx_lobby_connect(srv.url().c_str()), 0);
    psx_lobby_disconnect();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (int i = 0; i < 20; ++i) psx_lobby_pump();
    EXPECT_EQ(psx_lobby_connected(), 0);
    EXPECT_EQ(psx_lobby_connecting(), 0);
}

}  // namespace
