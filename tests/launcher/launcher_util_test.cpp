/*
 * Checks the launcher's small helpers through their return codes and output buffers: UDP port
 * search, endpoint text, blank memory card images, and digests. The port tests use real sockets,
 * so they accept more than one outcome where another program could hold a port. Endpoint refusals
 * are checked together with the buffer they must leave unchanged. The card image is read back raw
 * and then through the runtime's own card reader.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "launcher/launcher_util.h"
#include "runtime/sio/memcard.h"
#include "tests/support/temp_dir.h"

namespace {

// Holds a UDP port on all addresses for the life of the object.
struct HeldPort {
    int fd = -1;
    int port = 0;
    HeldPort() {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        // Port 0 in the zeroed address lets the system choose a free port; if bind fails, port
        // stays 0 and the test's ASSERT_GT stops there.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
        socklen_t n = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        port = ntohs(a.sin_port);
    }
    ~HeldPort() { ::close(fd); }
};

TEST(UdpPorts, ABoundPortIsTakenAndTheSearchStepsOverIt) {
    HeldPort held;
    ASSERT_GT(held.port, 0);
    EXPECT_EQ(launcher_udp_port_available(unsigned(held.port)), 0);
    // The search starts at the held port itself and tries four, so a result above it shows the
    // step; with a count of one, no candidate is left and it gives -1.
    const int next = launcher_udp_find_free_port(held.port, 4);
    EXPECT_GT(next, held.port);
    EXPECT_EQ(launcher_udp_find_free_port(held.port, 1), -1);
}

TEST(UdpPorts, PortsOutsideTheRangeAreNeverAvailable) {
    EXPECT_EQ(launcher_udp_port_available(0), 0);
    EXPECT_EQ(launcher_udp_port_available(65536), 0);
    // The search stops at 65535 instead of wrapping.
    const int last = launcher_udp_find_free_port(65535, 10);
    // Another process may hold 65535, so both outcomes are right; a wrapped search would return
    // some low port.
    EXPECT_TRUE(last == 65535 || last == -1);
}

TEST(UdpPorts, GuestBindTextNamesAFreePortOfItsRange) {
    char buf[32];
    ASSERT_EQ(launcher_udp_prepare_guest_bind(buf, sizeof buf), 0);
    ASSERT_EQ(std::strncmp(buf, "0.0.0.0:", 8), 0);
    const int port = std::stoi(buf + 8);
    EXPECT_GE(port, 7778);
    EXPECT_LE(port, 7809);
    EXPECT_EQ(launcher_udp_prepare_guest_bind(buf, 15), -1);
    EXPECT_EQ(launcher_udp_prepare_guest_bind(nullptr, 64), -1);
}

TEST(Endpoints, PortOfAnEndpointText) {
    const struct {
        const char* text;
        int port;
    } cases[] = {
        {"192.168.1.4:7780", 7780}, {"host:", 7777},       {"host:70000", 7777}, {"host:0", 7777},
        {"", 7777},                 {"no-colon", 7777},    {"[::1]:9000", 9000}, {"a:b:65535", 65535},
        {"host:12x", 7777},         {"host:-5", 7777},     {nullptr, 7777},
    };
    // The last colon divides host and port, so "a:b:65535" gives 65535. A port that is absent,
    // zero, above 65535 or not all digits gives 7777, as does null.
    for (const auto& c : cases) EXPECT_EQ(launcher_endpoint_port(c.text), c.port) << (c.text ? c.text : "(null)");
}

TEST(Endpoints, SetPortKeepsTheHost) {
    const struct {
        const char* before;
        int port;
        const char* after;
    } cases[] = {
        {"", 7780, "0.0.0.0:7780"},
        {"10.0.0.2:7777", 7790, "10.0.0.2:7790"},
        {"lanhost", 1, "lanhost:1"},
        {":5", 6000, "0.0.0.0:6000"},
    };
    for (const auto& c : cases) {
        char buf[128];
        std::snprintf(buf, sizeof buf, "%s", c.before);
        ASSERT_EQ(launcher_endpoint_set_port(buf, sizeof buf, c.port), 0) << c.before;
        EXPECT_STREQ(buf, c.after);
    }
}

TEST(Endpoints, SetPortRefusesAndLeavesTheBufferAlone) {
    char buf[16] = "1.2.3.4:7777";
    EXPECT_EQ(launcher_endpoint_set_port(buf, sizeof buf, 0), -1);
    EXPECT_EQ(launcher_endpoint_set_port(buf, sizeof buf, 65536), -1);
    EXPECT_EQ(launcher_endpoint_set_port(buf, 3, 80), -1);
    EXPECT_EQ(launcher_endpoint_set_port(nullptr, 16, 80), -1);
    char small[12] = "1.2.3.4:1";
    EXPECT_EQ(launcher_endpoint_set_port(small, sizeof small, 65535), -1);  // "1.2.3.4:65535" needs 14
    EXPECT_STREQ(small, "1.2.3.4:1");
    EXPECT_STREQ(buf, "1.2.3.4:7777");
    // A host longer than 63 characters is cut to 63.
    char big[128];
    std::string host(100, 'h');
    std::snprintf(big, sizeof big, "%s:1", host.c_str());
    ASSERT_EQ(launcher_endpoint_set_port(big, sizeof big, 2), 0);
    EXPECT_EQ(std::string(big), std::string(63, 'h') + ":2");
}

TEST(BlankCard, LayoutAndInspection) {
    TempDir dir;
    const auto path = dir / "card.mcd";
    dir.write("card.mcd", "old contents");
    ASSERT_EQ(recompui_memcard_format_file(path.c_str()), 0);
    const std::string img = TempDir::read(path);
    ASSERT_EQ(img.size(), 131072u);
    // char may be signed, so without the cast 0xA0 could compare as a negative number.
    auto byte = [&](size_t frame, size_t i) { return uint8_t(img[frame * 128 + i]); };
    EXPECT_EQ(img.substr(0, 2), "MC");
    // Byte 127 of a frame is the XOR of the bytes before it: 'M' 0x4D with 'C' 0x43 gives 0x0E.
    EXPECT_EQ(byte(0, 127), 0x0E);
    for (size_t f = 1; f <= 15; ++f) {
        EXPECT_EQ(byte(f, 0), 0xA0);
        EXPECT_EQ(byte(f, 8), 0xFF);
        EXPECT_EQ(byte(f, 127), 0xA0);
    }
    for (size_t f = 16; f <= 35; ++f) {
        EXPECT_EQ(byte(f, 0), 0xFF);
        EXPECT_EQ(byte(f, 4), 0x00);
        EXPECT_EQ(byte(f, 127), 0x00);
    }
    EXPECT_EQ(byte(40, 0), 0x00);
    // Frame 63 repeats the header frame; from frame 64, byte 8192, the data blocks are filled with
    // 0xFF.
    EXPECT_EQ(img.substr(63 * 128, 128), img.substr(0, 128));
    EXPECT_EQ(img.find_first_not_of('\xFF', 64 * 128), std::string::npos);

    MemcardSummary s;
    ASSERT_EQ(memcard_summary_path(path.c_str(), &s), 0);
    EXPECT_EQ(s.valid, 1);
    EXPECT_EQ(s.used_blocks, 0);
}

TEST(BlankCard, BadPathsFail) {
    TempDir dir;
    EXPECT_EQ(recompui_memcard_format_file(nullptr), -1);
    EXPECT_EQ(recompui_memcard_format_file(""), -1);
    EXPECT_EQ(recompui_memcard_format_file((dir / "missing" / "card.mcd").c_str()), -1);
}

std::string sha1_hex_of(const std::string& s) {
    uint8_t d[20];
    recompui_sha1_compute(s.data(), s.size(), d);
    // Forty digits and the terminator.
    char hex[41];
    recompui_sha1_hex(d, hex);
    return hex;
}

TEST(Digests, KnownAnswers) {
    EXPECT_EQ(recompui_crc32_compute("123456789", 9), 0xCBF43926u);
    EXPECT_EQ(recompui_crc32_compute("", 0), 0u);

    const struct {
        std::string in;
        const char* sha1;
    } cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        // 56 bytes: the length no longer fits the first padding block.
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const auto& c : cases) EXPECT_EQ(sha1_hex_of(c.in), c.sha1) << c.in.size();

    uint8_t d[32];
    recompui_sha256_compute("abc", 3, d);
    EXPECT_EQ(d[0], 0xBA);
    EXPECT_EQ(d[31], 0xAD);
}

}  // namespace
