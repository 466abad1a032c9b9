// The STUN Binding client: the response reader against hand-made responses, and the exchange
// against a responder of the test's own on 127.0.0.1 that answers well, badly or not at all.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "netplay/ice/rnet_stun.h"

namespace {

// The transaction id that response() uses by default and that the parser is told to expect.
const uint8_t kTx[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// Network byte order, high byte first: 0x2112 becomes 0x21, 0x12.
void put16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
    put16(b, uint16_t(v >> 16));
    put16(b, uint16_t(v));
}

// Address and port are in host order, as ip() makes them; response() puts them into network order.
struct Attr {
    uint16_t type;
    uint32_t address;
    uint16_t port;
};

// A Binding success response; XOR-MAPPED attributes are given in the clear and encoded here.
std::vector<uint8_t> response(const std::vector<Attr>& attrs, const uint8_t* tx = kTx, uint16_t type = 0x0101) {
    // The attributes are built first because the header states their total size, which leaves out
    // the 20 bytes of the header itself.
    std::vector<uint8_t> body;
    for (const Attr& a : attrs) {
        put16(body, a.type);
        // Eight bytes of value: a zero, the family (1 for IPv4), two of port and four of address.
        // No padding is needed.
        put16(body, 8);
        body.push_back(0);
        body.push_back(1);
        // The XOR form masks the port with the upper half of the magic cookie and the address with
        // all of it: port 40000 is 0x9C40 and goes out as 0xBD52. XOR undoes itself, so a reader
        // applies the same masks.
        const bool x = a.type == 0x0020;
        put16(body, x ? a.port ^ 0x2112u : a.port);
        put32(body, x ? a.address ^ 0x2112A442u : a.address);
    }
    std::vector<uint8_t> b;
    put16(b, type);
    put16(b, uint16_t(body.size()));
    put32(b, 0x2112A442u);
    b.insert(b.end(), tx, tx + 12);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// The first octet is the highest byte: ip(203, 0, 113, 7) is 0xCB007107.
constexpr uint32_t ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a << 24 | b << 16 | c << 8 | d; }

TEST(StunParse, ResponsesGiveTheMappedAddressOrTheirFault) {
    const uint8_t other_tx[12] = {9};
    std::vector<uint8_t> unknown_attr = response({{0x0020, ip(203, 0, 113, 7), 40000}});
    // An attribute the reader does not know, padded: skipped.
    unknown_attr[3] += 8;
    // Type 0x8022 with a length of 3, then "abc" and one byte of padding that the length does not
    // count. That makes 8 bytes, by which the header's length was raised from 12 to 20. A reader
    // that skips 3 bytes and not 4 loses its place.
    for (int v : {0x80, 0x22, 0x00, 0x03, int('a'), int('b'), int('c'), 0}) unknown_attr.push_back(uint8_t(v));
    std::vector<uint8_t> truncated = response({{0x0020, ip(203, 0, 113, 7), 40000}});
    // Byte 23 is the low byte of the first attribute's length: 20 of header, 2 of type, then the
    // length. Just 8 bytes follow it.
    truncated[23] = 12;  // the attribute claims more than there is
    std::vector<uint8_t> odd_length = response({{0x0020, ip(203, 0, 113, 7), 40000}});
    // The header's length goes from 12 to 13 along with the data, so the two still agree and the
    // multiple-of-4 rule is the one that fails.
    odd_length.push_back(0);
    odd_length[3] += 1;
    std::vector<uint8_t> header_only = response({});
    // One byte short of a full header. The whole 20 bytes without attributes are the "no address"
    // case.
    header_only.resize(19);
    struct Case {
        const char* label;
        std::vector<uint8_t> bytes;
        // 0 for a usable address, 1 for a reply to some other request, -1 for a response that is
        // ours but unusable, or malformed.
        int result;
        uint32_t address;
        uint16_t port;
    };
    // An unusable XOR address is not replaced by a good plain one beside it: the response as a
    // whole is refused.
    const Case cases[] = {
        {"xor-mapped", response({{0x0020, ip(203, 0, 113, 7), 40000}}), 0, ip(203, 0, 113, 7), 40000},
        {"mapped alone", response({{0x0001, ip(198, 51, 100, 2), 5000}}), 0, ip(198, 51, 100, 2), 5000},
        {"xor-mapped wins when it comes last",
         response({{0x0001, ip(198, 51, 100, 2), 5000}, {0x0020, ip(203, 0, 113, 7), 40000}}), 0, ip(203, 0, 113, 7),
         40000},
        {"xor-mapped wins when it comes first",
         response({{0x0020, ip(203, 0, 113, 7), 40000}, {0x0001, ip(198, 51, 100, 2), 5000}}), 0, ip(203, 0, 113, 7),
         40000},
        {"an unknown attribute is skipped", unknown_attr, 0, ip(203, 0, 113, 7), 40000},
        {"another transaction", response({{0x0020, ip(203, 0, 113, 7), 40000}}, other_tx), 1, 0, 0},
        {"address 0.1.2.3", response({{0x0020, ip(0, 1, 2, 3), 40000}}), -1, 0, 0},
        {"address 240.0.0.1 beside a good one",
         response({{0x0001, ip(198, 51, 100, 2), 5000}, {0x0020, ip(240, 0, 0, 1), 40000}}), -1, 0, 0},
        {"port 0", response({{0x0020, ip(203, 0, 113, 7), 0}}), -1, 0, 0},
        {"no address", response({}), -1, 0, 0},
        {"an error response", response({{0x0020, ip(203, 0, 113, 7), 40000}}, kTx, 0x0111), -1, 0, 0},
        {"a truncated attribute", truncated, -1, 0, 0},
        {"a length not a multiple of 4", odd_length, -1, 0, 0},
        {"a header alone", header_only, -1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        uint32_t a = 0;
        uint16_t p = 0;
        EXPECT_EQ(rnet_stun_parse_binding_response_ex(c.bytes.data(), c.bytes.size(), kTx, &a, &p), c.result);
        if (c.result == 0) {
            EXPECT_EQ(a, c.address);
            EXPECT_EQ(p, c.port);
        }
    }
}

// A STUN responder on 127.0.0.1: for each request, sends what `answer` makes of its
// transaction id (nothing for an empty answer), and counts the requests.
struct Responder {
    int fd = -1;
    uint16_t port = 0;
    // Atomic, like `stop`, because the responder's thread and the test's thread both use it.
    std::atomic<int> requests{0};
    std::atomic<bool> stop{false};
    std::thread thread;

    // A plain function pointer, so the lambdas in the test's table cannot capture anything. The
    // thread starts last, once the socket and the port are ready.
    explicit Responder(std::vector<std::vector<uint8_t>> (*answer)(const uint8_t* tx, uint16_t client_port)) {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        // The port stays 0, which lets the system choose a free one; getsockname then tells which.
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        thread = std::thread([this, answer] {
            while (!stop) {
                pollfd p{fd, POLLIN, 0};
                // Wakes every 20 ms without traffic, so that the destructor's `stop` is noticed
                // soon.
                if (::poll(&p, 1, 20) <= 0) continue;
                uint8_t buf[512];
                sockaddr_in from{};
                socklen_t flen = sizeof from;
                const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
                // Counts and answers just a bare Binding request: type 0x0001 and a header with no
                // attributes.
                if (n != 20 || buf[0] != 0 || buf[1] != 1) continue;
                ++requests;
                // The transaction id starts at byte 8, after type, length and cookie. The client's
                // port is passed along so that an answer can report it as the mapping.
                for (const auto& r : answer(buf + 8, ntohs(from.sin_port)))
                    ::sendto(fd, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
            }
        });
    }
    ~Responder() {
        // Stop, join, then close: the thread uses the descriptor until it has ended.
        stop = true;
        thread.join();
        ::close(fd);
    }
};

TEST(StunExchange, LearnsTheMappingOrSaysWhyNot) {
    struct Case {
        const char* label;
        std::vector<std::vector<uint8_t>> (*answer)(const uint8_t*, uint16_t);
        int result;
    };
    // In the first case the stray answer carries port 1, so taking it by mistake would show in the
    // result. The real one echoes the port the request came from.
    const Case cases[] = {
        {"a good answer after one for another transaction",
         [](const uint8_t* tx, uint16_t port) {
             const uint8_t other[12] = {0x55};
             return std::vector<std::vector<uint8_t>>{response({{0x0020, ip(203, 0, 113, 9), 1}}, other),
                                                      response({{0x0020, ip(203, 0, 113, 9), port}}, tx)};
         },
         0},
        {"no answer", [](const uint8_t*, uint16_t) { return std::vector<std::vector<uint8_t>>{}; }, RNET_STUN_TIMEOUT},
        {"only malformed answers",
         [](const uint8_t* tx, uint16_t) {
             return std::vector<std::vector<uint8_t>>{response({{0x0020, ip(240, 0, 0, 1), 9}}, tx)};
         },
         RNET_STUN_TIMEOUT_MALFORMED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Responder server(c.answer);
        RNetExternalIpv4Config config{"127.0.0.1", server.port, 300};
        // Starts non-empty, so the empty text expected after a failure has to come from the
        // library.
        char out[64] = "x";
        EXPECT_EQ(rnet_external_udp_endpoint_discover(&config, "127.0.0.1:0", out, sizeof out), RNET_STUN_BAD_BIND)
            << "a bind text needs its port";
        // Starts the search between 20000 and 39999, depending on the responder's port: 45000
        // gives 25000.
        const int port = rnet_udp_find_free_port(20000 + (server.port % 20000), 200);
        ASSERT_GT(port, 0);
        const std::string bind = "127.0.0.1:" + std::to_string(port);
        EXPECT_EQ(rnet_external_udp_endpoint_discover(&config, bind.c_str(), out, sizeof out), c.result);
        if (c.result == 0) {
            EXPECT_EQ(std::string(out), "203.0.113.9:" + std::to_string(port)) << "the mapping of the very port";
            EXPECT_EQ(rnet_external_ipv4_discover(&config, out, sizeof out), 0);
            EXPECT_STREQ(out, "203.0.113.9");
        } else {
            EXPECT_STREQ(out, "");
            EXPECT_GE(server.requests.load(), 2) << "the request is sent again";
        }
    }
    // The .invalid domain is reserved and does not resolve.
    RNetExternalIpv4Config unknown{"host.invalid", 3478, 100};
    char out[32];
    EXPECT_EQ(rnet_external_ipv4_discover(&unknown, out, sizeof out), RNET_STUN_RESOLVE);
    // Four bytes cannot hold even the shortest dotted address, which takes 8 with its terminator.
    EXPECT_EQ(rnet_external_ipv4_discover(&unknown, out, 4), -1) << "output too small";
}

TEST(LocalAddresses, RankedRouteFirstThenByClass) {
    const uint32_t addrs[] = {ip(8, 8, 4, 4),     ip(169, 254, 3, 3), ip(10, 0, 0, 5), ip(192, 168, 1, 10),
                              ip(100, 64, 1, 1),  ip(127, 0, 0, 1),   ip(10, 0, 0, 5), ip(0, 1, 2, 3),
                              ip(230, 0, 0, 1),   ip(200, 1, 1, 1)};
    const char* names[] = {"pub", "ll", "lan", "wifi", "cgn", "lo", "lan-again", "zero", "mcast", "pub2"};
    RNetIpv4Entry out[16];
    const int n = rnet_ipv4_normalize_candidates(addrs, names, 10, ip(192, 168, 1, 10), out, 16);
    std::vector<std::string> got;
    for (int i = 0; i < n; ++i) got.emplace_back(out[i].address);
    EXPECT_EQ(got, (std::vector<std::string>{"192.168.1.10", "10.0.0.5", "100.64.1.1", "8.8.4.4", "169.254.3.3",
                                             "127.0.0.1", "200.1.1.1"}));
    // The name moves together with its address when the list is sorted.
    EXPECT_STREQ(out[0].name, "wifi");
    EXPECT_EQ(rnet_ipv4_normalize_candidates(addrs, names, 10, 0, out, 2), 7) << "the count beyond the capacity";
    RNetIpv4Entry mine[32];
    const int local = rnet_ipv4_enumerate(mine, 32);
    ASSERT_GE(local, 1);
    bool loopback = false;
    // The count may exceed the array, as the check with capacity 2 shows, so the loop needs both
    // bounds.
    for (int i = 0; i < local && i < 32; ++i) loopback |= std::string(mine[i].address) == "127.0.0.1";
    EXPECT_TRUE(loopback);
}

TEST(Endpoints, PortRewritesAndFreePorts) {
    struct Case {
        const char* text;
        size_t capacity;
        int port;
        int result;
        // After a refusal the text has to be the same as before, with no half-written port.
        const char* after;
    };
    const Case cases[] = {
        {":7777", 64, 9000, 0, "0.0.0.0:9000"},
        {"10.0.0.2", 64, 9000, 0, "10.0.0.2:9000"},
        {"host.lan:1234", 64, 80, 0, "host.lan:80"},
        {"10.0.0.2:1", 64, 0, -1, "10.0.0.2:1"},
        {"10.0.0.2:1", 64, 65536, -1, "10.0.0.2:1"},
        {"10.0.0.2:1", 3, 80, -1, "10.0.0.2:1"},
        {"10.0.0.2:1", 10, 8080, -1, "10.0.0.2:1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        char buf[64];
        std::snprintf(buf, sizeof buf, "%s", c.text);
        EXPECT_EQ(rnet_endpoint_set_port(buf, c.capacity, c.port), c.result);
        EXPECT_STREQ(buf, c.after);
    }
    // Five tries from 65534 would run past the last port, so the search has to end at 65535 and
    // not wrap round; -1 is right when both are taken.
    const int p = rnet_udp_find_free_port(65534, 5);
    EXPECT_TRUE(p == 65534 || p == 65535 || p == -1) << p;
    EXPECT_FALSE(rnet_udp_port_available(0));
    EXPECT_FALSE(rnet_udp_port_available(70000));
}

}  // namespace
