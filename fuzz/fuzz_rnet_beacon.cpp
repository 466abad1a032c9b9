// Feeds arbitrary bytes to the LAN room beacon's announcement reader, as a listener hears them.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "netplay/rnet/rnet_lan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static RNetLanBeacon b = [] {
        RNetLanBeacon x;
        std::memset(&x, 0, sizeof x);
        x.sock = RNET_INVALID_SOCKET;
        return x;
    }();
    if (rnet_lan_beacon_listen_inject(&b, data, size) == 1) {
        RNetLanRoom r;
        const int n = rnet_lan_beacon_count(&b);
        if (n < 1 || n > RNET_LAN_BEACON_ROOMS || b.heard_count > RNET_LAN_BEACON_ROOMS) __builtin_trap();
        for (int i = 0; i < n; ++i) {
            if (!rnet_lan_beacon_get(&b, i, &r)) __builtin_trap();
            // Every kept room formats back into an announcement.
            char text[512];
            if (rnet_lan_beacon_format_announce(&r, text, sizeof text) < 0) __builtin_trap();
        }
    }
    return 0;
}
