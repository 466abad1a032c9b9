// Services of the netplay library around a match: a STUN Binding client (RFC 5389, IPv4) that
// learns this host's public address and mapped UDP port, the local IPv4 addresses ranked for
// netplay, and small UDP port and endpoint utilities.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// No public STUN server is built in: the default is the settings' STUN host, or none.
constexpr uint16_t RNET_STUN_DEFAULT_PORT = 19302;

struct RNetExternalIpv4Config {
    const char* stun_host;  // empty or null: RNET_STUN_DEFAULT_HOST
    uint16_t stun_port;     // 0: 19302
    int32_t timeout_ms;     // 0 or negative: 750; above 1000 counts as 1000
};

// The host asked when a configuration names none.
extern const char RNET_STUN_DEFAULT_HOST[];

// Result codes of the Binding exchange.
enum {
    RNET_STUN_BAD_BIND = -1,
    RNET_STUN_RESOLVE = -2,
    RNET_STUN_SOCKET = -3,
    RNET_STUN_TIMEOUT = -4,
    RNET_STUN_TIMEOUT_MALFORMED = -5,
    RNET_STUN_NO_RANDOM = -6,
    RNET_STUN_BIND_FAILED = -7,
};

void rnet_external_ipv4_config_init(RNetExternalIpv4Config* config);
// The public address as "a.b.c.d"; 0 or a result code (-1 also when the output is missing or
// too small).
int rnet_external_ipv4_discover(const RNetExternalIpv4Config* config, char* out, size_t capacity);
// The mapping of the very socket `bind_text` ("host:port", port non-zero) names: "a.b.c.d:port".
int rnet_external_udp_endpoint_discover(const RNetExternalIpv4Config* config, const char* bind_text, char* out,
                                        size_t capacity);

// One Binding success response: 0 with the address (first octet in the top byte) and port; 1
// when the transaction id is not ours; -1 when malformed or unusable.
int rnet_stun_parse_binding_response_ex(const uint8_t* bytes, size_t length, const uint8_t txid[12],
                                        uint32_t* out_address, uint16_t* out_port);
int rnet_stun_parse_binding_response(const uint8_t* bytes, size_t length, const uint8_t txid[12],
                                     uint32_t* out_address);
// The 20-byte Binding request for a transaction id.
void rnet_stun_write_binding_request(const uint8_t txid[12], uint8_t out[20]);

struct RNetIpv4Entry {
    char address[16];
    char name[128];
};

// The local IPv4 addresses, ranked and de-duplicated; the count may exceed the capacity (only
// the first `capacity` entries are written); -1 when the system cannot list them.
int rnet_ipv4_enumerate(RNetIpv4Entry* out, int capacity);
// The ranking on its own: addresses (host order) with their interface names, the default
// route's address (0 when unknown).
int rnet_ipv4_normalize_candidates(const uint32_t* addresses, const char* const* names, int count,
                                   uint32_t route_address, RNetIpv4Entry* out, int capacity);

// Whether a fresh UDP socket can bind the any-address on `port` (1..65535).
bool rnet_udp_port_available(int port);
// The first port from `start` (7777 outside 1..65535) that binds, trying at most `tries` (32
// when not positive) and never past 65535; -1 when none.
int rnet_udp_find_free_port(int start, int tries);
// Rewrites "host:port" in place with another port; -1 for a capacity below 4, a port outside
// 1..65535 or a result that does not fit.
int rnet_endpoint_set_port(char* text, size_t capacity, int port);

// Whether a dotted IPv4 text is an address of the private, loopback or link-local ranges;
// -1 when the text is no IPv4 address.
int rnet_ipv4_text_is_private(const char* text);

}  // extern "C"
