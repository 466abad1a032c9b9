// The debug protocol over real loopback connections: liveness, the hand-over to the
// emulation thread, malformed and over-long lines, unknown commands, and the listening address.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "debug/server/debug_server.h"
#include "debug/server/request.h"
#include "tests/debug/debug_client.h"

namespace {

using debug_test::request;
using debug_test::send_raw;
using debug_test::server_port;

TEST(DebugServer, ListensOnLoopbackOnly) {
    const int port = server_port();
    int listening = 0, p = 0, err = -1;
    debug_server_get_status(&listening, &p, &err);
    EXPECT_EQ(listening, 1);
    EXPECT_EQ(p, port);
    EXPECT_EQ(err, 0);

    // Every other address of this machine refuses the connection.
    ifaddrs* list = nullptr;
    ASSERT_EQ(getifaddrs(&list), 0);
    int tried = 0;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        sockaddr_in a = *reinterpret_cast<sockaddr_in*>(i->ifa_addr);
        if ((ntohl(a.sin_addr.s_addr) >> 24) == 127) continue;
        a.sin_port = htons(uint16_t(port));
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << i->ifa_name;
        ::close(fd);
        ++tried;
    }
    freeifaddrs(list);
    if (tried == 0) GTEST_SKIP() << "no address other than loopback on this machine";
}

TEST(DebugServer, JsonPingIsAnsweredWithoutTheEmulationThread) {
    // Nobody polls: the I/O thread answers by itself, always with id 0.
    EXPECT_EQ(send_raw(server_port(), "{\"cmd\":\"ping\",\"id\":5}\n"),
              "{\"id\":0,\"ok\":true,\"pong\":true,\"io_thread\":true}\n");
}

TEST(DebugServer, RepliesOfTheCommandTable) {
    struct Case {
        const char* line;
        const char* want;
    } cases[] = {
        {R"({"cmd":"no_such_command","id":3})", "{\"id\":3,\"ok\":false,\"error\":\"unknown command\"}\n"},
        {"no_such_command", "{\"id\":0,\"ok\":false,\"error\":\"unknown command\"}\n"},
        {R"({"id":4})", "{\"id\":4,\"ok\":false,\"error\":\"unknown command\"}\n"},
        {R"({"cmd":"Ping","id":1})", "{\"id\":1,\"ok\":false,\"error\":\"unknown command\"}\n"},
        // "ping" inside a value is not the liveness probe.
        {R"({"cmd":"frame","note":"ping","id":2})", "{\"id\":2,\"ok\":true,\"frame\":0}\n"},
        {"", ""},
        {R"({"cmd":"frame","id":"0x10"})", "{\"id\":16,\"ok\":true,\"frame\":0}\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(request(c.line), c.want) << c.line;
    // A bare ping reaches the table's command on the emulation thread.
    EXPECT_EQ(request("ping").rfind("{\"id\":0,\"ok\":true,\"frame\":", 0), 0u);
}

TEST(DebugServer, MalformedLinesAreRefused) {
    const std::string refused = "{\"id\":0,\"ok\":false,\"error\":\"malformed request\"}\n";
    for (const char* line : {R"({"cmd":"frame")", R"({"cmd":"frame",})", R"({cmd:"frame"})", R"({"cmd":"fr\x"})",
                             "{\"cmd\":\"frame\"}}", "{\"cmd\":\"fr\x01\"}"})
        EXPECT_EQ(request(line), refused) << line;
}

TEST(DebugServer, OverLongLinesAreCut) {
    // A line that fills the buffer without a line feed still runs...
    std::string full = "frame" + std::string(kDebugRequestMax - 5, ' ');
    ASSERT_EQ(full.size(), kDebugRequestMax);
    EXPECT_EQ(request(full + std::string(100, 'x')).rfind("{\"id\":0,\"ok\":true,\"frame\":", 0), 0u);
    // ...and a JSON object longer than that is cut, so it no longer closes.
    const std::string big = "{\"cmd\":\"frame\",\"pad\":\"" + std::string(kDebugRequestMax, 'a') + "\"}";
    EXPECT_EQ(request(big), "{\"id\":0,\"ok\":false,\"error\":\"malformed request\"}\n");
}

TEST(DebugServer, AnIdleClientHoldsUpNobody) {
    // A client connects and sends nothing; the others are served meanwhile.
    const int port = server_port();
    const int idle = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(idle, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(send_raw(port, "{\"cmd\":\"ping\"}\n", 2000), "{\"id\":0,\"ok\":true,\"pong\":true,\"io_thread\":true}\n");
    EXPECT_EQ(request(R"({"cmd":"frame","id":9})"), "{\"id\":9,\"ok\":true,\"frame\":0}\n");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    ::close(idle);
}

TEST(DebugServer, ClientThatClosesEarlyGetsNothingAndTheServerGoesOn) {
    bool connected = false;
    EXPECT_EQ(send_raw(server_port(), "{\"cmd\":\"fra", 200, &connected), "");
    EXPECT_TRUE(connected);
    EXPECT_EQ(request(R"({"cmd":"frame","id":7})"), "{\"id\":7,\"ok\":true,\"frame\":0}\n");
}

TEST(DebugServer, WritersOutsideACommandDropTheirText) {
    debug_server_send_fmt("{\"stray\":%d}", 1);
    debug_server_send_line("stray");
    send_ok(9);
    EXPECT_EQ(request(R"({"cmd":"frame","id":1})"), "{\"id\":1,\"ok\":true,\"frame\":0}\n");
}

TEST(DebugServer, BindFailureIsReportedAndShutdownStopsListening) {
    const int port = server_port();
    debug_server_shutdown();
    int listening = 1, p = 0, err = 0;
    debug_server_get_status(&listening, &p, &err);
    EXPECT_EQ(listening, 0);
    bool connected = true;
    send_raw(port, "{\"cmd\":\"ping\"}\n", 200, &connected);
    EXPECT_FALSE(connected);

    // A port that another socket holds is refused with the system's reason.
    const int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(blocker, 1), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(::getsockname(blocker, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const int held = ntohs(a.sin_port);
    EXPECT_EQ(kv::debug::server_start(held), -1);
    debug_server_get_status(&listening, &p, &err);
    EXPECT_EQ(listening, 0);
    EXPECT_EQ(p, held);
    EXPECT_EQ(err, EADDRINUSE);
    ::close(blocker);

    // Started again where it was, for the tests after this one.
    ASSERT_EQ(kv::debug::server_start(port), 0);
    EXPECT_EQ(request(R"({"cmd":"frame","id":2})"), "{\"id\":2,\"ok\":true,\"frame\":0}\n");
}

TEST(DebugServer, WordArrays) {
    char buf[64];
    size_t pos = 0;
    const uint32_t words[] = {1, 0xDEADBEEF};
    append_word_array(buf, sizeof buf, &pos, words, 2);
    EXPECT_STREQ(buf, "[\"0x00000001\",\"0xDEADBEEF\"]");
    EXPECT_EQ(pos, std::string(buf).size());
    // A small buffer keeps the words that fit and still closes the array.
    char small[28];
    pos = 0;
    append_word_array(small, sizeof small, &pos, words, 2);
    EXPECT_STREQ(small, "[\"0x00000001\"]");
}

}  // namespace
