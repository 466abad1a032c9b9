// Feeds arbitrary bytes to the STUN Binding response reader and to the ICE text rules
// (description stripping, candidate class and address) as a peer or a server sends them.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "netplay/ice/rnet_ice.h"
#include "netplay/ice/rnet_stun.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint8_t tx[12] = {};
    if (size >= 20) std::memcpy(tx, data + 8, 12);  // half the inputs carry our transaction id
    if (size & 1) tx[0] ^= 1;
    uint32_t address = 0;
    uint16_t port = 0;
    const int r = rnet_stun_parse_binding_response_ex(data, size, tx, &address, &port);
    if (r < -1 || r > 1) __builtin_trap();
    if (r == 0 && ((address >> 24) == 0 || (address >> 24) >= 224 || port == 0)) __builtin_trap();
    const std::string text(reinterpret_cast<const char*>(data), size);
    char out[4096];
    if (rnet_ice_sdp_strip_non_relay(text.c_str(), out, sizeof out) == 0 && std::strlen(out) > 4094) __builtin_trap();
    rnet_ice_candidate_class(text.c_str());
    const int pub = rnet_ice_candidate_is_public(text.c_str());
    if (pub < -1 || pub > 1) __builtin_trap();
    return 0;
}
