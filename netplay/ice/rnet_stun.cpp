/*
 * Finds the IPv4 addresses and UDP ports a player can be reached at. For the outside view, the two
 * discover functions share binding_discover, which sends a STUN binding request, resends it until
 * a deadline and hands matching replies to the parser. For the inside view, rnet_ipv4_enumerate
 * collects the interface addresses and has rnet_ipv4_normalize_candidates filter, rank and
 * deduplicate them, with the default route's address first. The rest are small helpers for ports
 * and endpoint text. Addresses are passed around as host-order integers, and discovery blocks its
 * caller.
 */
#include "netplay/ice/rnet_stun.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "netplay/rnet/rnet_transport.h"

extern "C" {
const char RNET_STUN_DEFAULT_HOST[] = "stun.kelvaroth.net";
}

namespace {

// The STUN magic cookie: it marks a message as STUN and is also the mask for the XOR-mapped
// address and port.
constexpr uint32_t kCookie = 0x2112A442u;

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Refuses 0.x.x.x, everything from 224 up (multicast and reserved) and port 0, none of which can
// be a peer's endpoint.
bool usable(uint32_t address, uint16_t port) {
    const uint32_t first = address >> 24;
    return first != 0 && first < 224 && port != 0;
}

// Takes the first IPv4 result. The AF_INET hint is what makes the cast to sockaddr_in valid, and
// the copy has to be made before freeaddrinfo releases the list.
int resolve_ipv4(const char* host, uint16_t port, sockaddr_in* out) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return -1;
    *out = *reinterpret_cast<const sockaddr_in*>(res->ai_addr);
    out->sin_port = htons(port);
    freeaddrinfo(res);
    return 0;
}

uint64_t now_ms() { return rnet_os_monotonic_ms(); }

// The exchange; 0 with the mapped address and port.
int binding_discover(const RNetExternalIpv4Config* config, const char* bind_text, uint32_t* address,
                     uint16_t* port) {
    const char* host = config && config->stun_host && config->stun_host[0] ? config->stun_host : RNET_STUN_DEFAULT_HOST;
    const uint16_t server_port = config && config->stun_port ? config->stun_port : RNET_STUN_DEFAULT_PORT;
    const int32_t t = config ? config->timeout_ms : 0;
    // Zero or a negative value means 750 ms, and 5000 is cut to 1000. The name lookup below runs
    // before the clock starts, so it can add to the total wait.
    const uint64_t timeout = t <= 0 ? 750u : uint64_t(std::min<int32_t>(t, 1000));
    sockaddr_in server{};
    if (resolve_ipv4(host, server_port, &server) != 0) return RNET_STUN_RESOLVE;
    uint8_t txid[12];
    if (rnet_os_random_bytes(txid, sizeof txid) != 0) return RNET_STUN_NO_RANDOM;
    uint8_t request[20];
    rnet_stun_write_binding_request(txid, request);

    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (bind_text) {
        char bhost[128];
        uint16_t bport = 0;
        // The port is required, because the mapping the NAT reports belongs to the local port the
        // request leaves from. The host part may be empty, and then the socket binds to any
        // address.
        if (rnet_os_parse_hostport(bind_text, bhost, sizeof bhost, &bport) != 0 || bport == 0)
            return RNET_STUN_BAD_BIND;
        if (bhost[0] && resolve_ipv4(bhost, bport, &local) != 0) return RNET_STUN_RESOLVE;
        local.sin_port = htons(bport);
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return RNET_STUN_SOCKET;
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd);
        return RNET_STUN_BIND_FAILED;
    }
    const uint64_t start = now_ms();
    uint64_t interval = 250;
    bool bad_seen = false;
    int result = RNET_STUN_TIMEOUT;
    // Each round sends the same request and waits up to interval before the next. With a 750 ms
    // timeout the sends fall at 0 and 250; with 1000 ms they fall at 0, 250 and 750. Since the
    // transaction id stays the same, a late answer to an earlier send still counts.
    for (;;) {
        if (::sendto(fd, request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&server), sizeof server) !=
            ssize_t(sizeof request)) {
            result = RNET_STUN_SOCKET;
            break;
        }
        const uint64_t sent = now_ms();
        bool done = false;
        for (;;) {
            const uint64_t now = now_ms();
            const uint64_t waited = now - sent, total = now - start;
            if (waited >= interval || total >= timeout) break;
            pollfd p{fd, POLLIN, 0};
            // Both differences are above zero after the test before, so poll gets a finite wait
            // and not the negative value that would block without limit.
            const int r = ::poll(&p, 1, int(std::min(interval - waited, timeout - total)));
            if (r < 0) {
                result = RNET_STUN_SOCKET;
                done = true;
                break;
            }
            if (r == 0) continue;
            // One wake-up may stand for several datagrams, so the non-blocking socket is read
            // until it reports that nothing is left.
            for (;;) {
                uint8_t buf[1500];
                sockaddr_in from{};
                socklen_t flen = sizeof from;
                const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
                if (n < 0) {
                    if (errno != EAGAIN && errno != EWOULDBLOCK) result = RNET_STUN_SOCKET, done = true;
                    break;
                }
                // Only the server that was asked may answer; a datagram from another address or
                // port is dropped without counting as malformed.
                if (from.sin_family != server.sin_family || from.sin_port != server.sin_port ||
                    from.sin_addr.s_addr != server.sin_addr.s_addr)
                    continue;
                const int pr = rnet_stun_parse_binding_response_ex(buf, size_t(n), txid, address, port);
                if (pr == 0) {
                    result = 0;
                    done = true;
                    break;
                }
                // A malformed reply does not end the exchange, since a good one may still follow.
                // It only changes which timeout code is returned. A reply with another transaction
                // id (1) is passed over.
                if (pr < 0) bad_seen = true;
            }
            if (done) break;
        }
        if (done) break;
        if (now_ms() - start >= timeout) {
            result = bad_seen ? RNET_STUN_TIMEOUT_MALFORMED : RNET_STUN_TIMEOUT;
            break;
        }
        interval = interval < timeout / 2 ? interval * 2 : timeout;
    }
    ::close(fd);
    return result;
}

// 0 private (10/8, 172.16/12, 192.168/16), 1 carrier-grade NAT, 3 link-local, 2 other below
// 127/8, 4 the rest.
int address_class(uint32_t a) {
    const uint32_t o1 = a >> 24, o2 = (a >> 16) & 0xFFu;
    // Lower classes sort first in rnet_ipv4_normalize_candidates. The masks test prefixes:
    // 172.20.x.x has 20 & 0xF0 = 16 and is private, and 100.100.x.x has 100 & 0xC0 = 64 and is
    // carrier-grade. Loopback and public addresses above 127 both end up in class 4.
    if (o1 == 10 || (o1 == 172 && (o2 & 0xF0u) == 16) || (o1 == 192 && o2 == 168)) return 0;
    if (o1 == 100 && (o2 & 0xC0u) == 64) return 1;
    if (o1 == 169 && o2 == 254) return 3;
    if (o1 < 127) return 2;
    return 4;
}

// The default route's local address: a UDP socket connected (nothing is sent) to a public
// documentation address.
uint32_t route_address() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(53);
    inet_pton(AF_INET, "192.0.2.1", &to.sin_addr);
    // Stays 0 when there is no route, which rnet_ipv4_normalize_candidates takes as no preferred
    // address.
    uint32_t result = 0;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0)
        result = ntohl(local.sin_addr.s_addr);
    ::close(fd);
    return result;
}

}  // namespace

extern "C" {

void rnet_stun_write_binding_request(const uint8_t txid[12], uint8_t out[20]) {
    // A bare header: type 0x0001, then length 0 because no attributes follow, then the cookie in
    // network byte order.
    out[0] = 0x00, out[1] = 0x01, out[2] = 0, out[3] = 0;
    out[4] = 0x21, out[5] = 0x12, out[6] = 0xA4, out[7] = 0x42;
    std::memcpy(out + 8, txid, 12);
}

int rnet_stun_parse_binding_response_ex(const uint8_t* b, size_t n, const uint8_t txid[12], uint32_t* out_address,
                                        uint16_t* out_port) {
    if (!b || n < 20 || be16(b) != 0x0101u || be32(b + 4) != kCookie) return -1;
    // Checked before the length and the attributes, so that a reply to some other request yields 1
    // and is not reported as malformed.
    if (!txid || std::memcmp(b + 8, txid, 12) != 0) return 1;
    const size_t length = be16(b + 2);
    if (length != n - 20 || length == 0 || length % 4 != 0) return -1;
    bool have_xor = false, have_mapped = false;
    uint32_t xor_addr = 0, mapped_addr = 0;
    uint16_t xor_port = 0, mapped_port = 0;
    for (size_t at = 20; at < n;) {
        if (n - at < 4) return -1;
        const uint16_t type = be16(b + at), len = be16(b + at + 2);
        // The length field leaves out the padding to four bytes: an attribute with len 5 takes 8
        // bytes after its 4-byte header, so the next one starts 12 bytes on.
        const size_t padded = (size_t(len) + 3u) & ~size_t(3);
        if (len > n - at - 4 || padded > n - at - 4) return -1;
        const uint8_t* v = b + at + 4;
        if (type == 0x0020 || type == 0x0001) {
            // Family 1 is IPv4 with an 8-byte value. A mapped address of another family fails the
            // whole reply, while attributes of other types are skipped.
            if (len != 8 || v[0] != 0 || v[1] != 1) return -1;
            uint16_t port = be16(v + 2);
            uint32_t addr = be32(v + 4);
            // The port is masked with the cookie's upper 16 bits and the address with all 32. A
            // port sent as 0xBD52 becomes 0xBD52 ^ 0x2112 = 0x9C40, which is 40000.
            if (type == 0x0020) port ^= 0x2112u, addr ^= kCookie;
            if (!usable(addr, port)) return -1;
            if (type == 0x0020) have_xor = true, xor_addr = addr, xor_port = port;
            else have_mapped = true, mapped_addr = addr, mapped_port = port;
        }
        at += 4 + padded;
    }
    if (!have_xor && !have_mapped) return -1;
    // The XOR form wins wherever it stood in the message, because a NAT that rewrites addresses
    // inside payloads can alter the plain one. The outputs are written only on success.
    if (out_address) *out_address = have_xor ? xor_addr : mapped_addr;
    if (out_port) *out_port = have_xor ? xor_port : mapped_port;
    return 0;
}

int rnet_stun_parse_binding_response(const uint8_t* b, size_t n, const uint8_t txid[12], uint32_t* out_address) {
    return rnet_stun_parse_binding_response_ex(b, n, txid, out_address, nullptr);
}

void rnet_external_ipv4_config_init(RNetExternalIpv4Config* c) {
    if (!c) return;
    c->stun_host = RNET_STUN_DEFAULT_HOST;
    c->stun_port = RNET_STUN_DEFAULT_PORT;
    c->timeout_ms = 750;
}

int rnet_external_ipv4_discover(const RNetExternalIpv4Config* config, char* out, size_t capacity) {
    if (!out || capacity < 16) return -1;
    out[0] = 0;
    uint32_t a = 0;
    uint16_t port = 0;
    const int r = binding_discover(config, nullptr, &a, &port);
    if (r != 0) return r;
    std::snprintf(out, capacity, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFFu, (a >> 8) & 0xFFu, a & 0xFFu);
    return 0;
}

int rnet_external_udp_endpoint_discover(const RNetExternalIpv4Config* config, const char* bind_text, char* out,
                                        size_t capacity) {
    if (!out || !bind_text || !bind_text[0]) return -1;
    out[0] = 0;
    uint32_t a = 0;
    uint16_t port = 0;
    const int r = binding_discover(config, bind_text, &a, &port);
    if (r != 0) return r;
    const int n = std::snprintf(out, capacity, "%u.%u.%u.%u:%u", a >> 24, (a >> 16) & 0xFFu, (a >> 8) & 0xFFu,
                                a & 0xFFu, unsigned(port));
    // A cut-off endpoint could pass for a valid one with a shorter port, so the text is cleared
    // instead. The longest endpoint needs 22 bytes with its NUL.
    if (n < 0 || size_t(n) >= capacity) {
        if (capacity) out[0] = 0;
        return -1;
    }
    return 0;
}

int rnet_ipv4_normalize_candidates(const uint32_t* addresses, const char* const* names, int count,
                                   uint32_t route, RNetIpv4Entry* out, int capacity) {
    // The result is the number of distinct addresses, not of entries written: five addresses with
    // capacity 3 fill three entries and return 5. With a null out the call only counts.
    if (count < 0 || (count > 0 && !addresses)) return -1;
    struct Item {
        uint32_t address;
        int route, cls;
        std::string name;
    };
    std::vector<Item> items;
    for (int i = 0; i < count; ++i) {
        const uint32_t a = addresses[i];
        if ((a >> 24) == 0 || (a >> 24) >= 224) continue;
        items.push_back({a, a == route && route != 0 ? 0 : 1, address_class(a), names && names[i] ? names[i] : ""});
    }
    // The route's address comes first, then the lower class, then the lower address. The name
    // breaks ties, so among duplicates the alphabetically first interface name is the one kept
    // below.
    std::sort(items.begin(), items.end(), [](const Item& x, const Item& y) {
        if (x.route != y.route) return x.route < y.route;
        if (x.cls != y.cls) return x.cls < y.cls;
        if (x.address != y.address) return x.address < y.address;
        return x.name < y.name;
    });
    int written = 0;
    for (size_t i = 0; i < items.size(); ++i) {
        bool seen = false;
        for (size_t j = 0; j < i && !seen; ++j) seen = items[j].address == items[i].address;
        if (seen) continue;
        if (out && written < capacity) {
            const uint32_t a = items[i].address;
            std::snprintf(out[written].address, sizeof out[written].address, "%u.%u.%u.%u", a >> 24,
                          (a >> 16) & 0xFFu, (a >> 8) & 0xFFu, a & 0xFFu);
            std::snprintf(out[written].name, sizeof out[written].name, "%s", items[i].name.c_str());
        }
        ++written;
    }
    return written;
}

int rnet_ipv4_enumerate(RNetIpv4Entry* out, int capacity) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return -1;
    std::vector<uint32_t> addresses;
    std::vector<std::string> names;
    for (const ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
        addresses.push_back(ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr));
        // The name is copied because ifa_name points into the list that freeifaddrs releases.
        names.emplace_back(i->ifa_name && i->ifa_name[0] ? i->ifa_name : "Unnamed interface");
    }
    freeifaddrs(list);
    std::vector<const char*> name_ptrs;
    // The pointers are gathered only once names is complete; growing the vector could move its
    // strings and leave them dangling.
    for (const std::string& n : names) name_ptrs.push_back(n.c_str());
    return rnet_ipv4_normalize_candidates(addresses.data(), name_ptrs.data(), int(addresses.size()), route_address(),
                                          out, capacity);
}

bool rnet_udp_port_available(int port) {
    if (port < 1 || port > 65535) return false;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    // SO_REUSEADDR is left unset, so a port already bound elsewhere makes this fail. The probe
    // socket is closed again, so the answer describes this moment and reserves nothing.
    const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

int rnet_udp_find_free_port(int start, int tries) {
    if (start < 1 || start > 65535) start = 7777;
    if (tries <= 0) tries = 32;
    // The range stops at the last valid port: from 65530 with 32 tries, only the six ports up to
    // 65535 are tested.
    for (int p = start; p <= 65535 && p < start + tries; ++p)
        if (rnet_udp_port_available(p)) return p;
    return -1;
}

int rnet_endpoint_set_port(char* text, size_t capacity, int port) {
    if (!text || capacity < 4 || port < 1 || port > 65535) return -1;
    char host[64] = "";
    const char* colon = std::strrchr(text, ':');
    if (!colon) std::snprintf(host, sizeof host, "%s", text);
    else if (colon != text) std::snprintf(host, sizeof host, "%.*s", int(std::min<size_t>(colon - text, 63)), text);
    if (!host[0] || text[0] == ':') std::snprintf(host, sizeof host, "0.0.0.0");
    char result[96];
    const int n = std::snprintf(result, sizeof result, "%s:%d", host, port);
    if (n < 0 || size_t(n) >= capacity) return -1;
    // The result is built aside and copied only when it fits, so a failed call leaves the caller's
    // text as it was.
    std::memcpy(text, result, size_t(n) + 1);
    return 0;
}

int rnet_ipv4_text_is_private(const char* text) {
    in_addr a{};
    if (!text || inet_pton(AF_INET, text, &a) != 1) return -1;
    const uint32_t v = ntohl(a.s_addr), o1 = v >> 24, o2 = (v >> 16) & 0xFFu;
    // Broader than class 0 of address_class, as loopback and link-local count as private too.
    // Carrier-grade 100.64/10 does not and returns 0, which rnet_ice_candidate_is_public then
    // reports as public.
    return o1 == 10 || o1 == 127 || (o1 == 169 && o2 == 254) || (o1 == 172 && (o2 & 0xF0u) == 16) ||
           (o1 == 192 && o2 == 168);
}

}  // extern "C"
