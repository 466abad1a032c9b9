// Feeds arbitrary server messages to the lobby client's dispatcher from a state inside a
// lobby with signals accepted: every record stays terminated and within its limits.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "netplay/lobby/lobby_internal.h"
#include "netplay/lobby/psx_lobby.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kv::lobby;
    psx_lobby_disconnect();
    dispatch_message("{\"op\":\"joined\",\"lobby_id\":\"L\",\"host_endpoint\":\"1.2.3.4:5\"}");
    psx_lobby_set_ice_signal_accept(1);
    // Messages are separated by NUL bytes, as frames would carry them one by one.
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    for (size_t at = 0; at < text.size();) {
        const char* msg = text.data() + at;
        dispatch_message(msg);
        at += std::strlen(msg) + 1;
    }
    if (g_lc.list_count > PSX_LOBBY_MAX_LIST || g_lc.online_count > PSX_LOBBY_MAX_ONLINE ||
        g_lc.member_count > PSX_LOBBY_MAX_MEMBERS || g_lc.caps.mod_count > PSX_LOBBY_MAX_MODS ||
        g_lc.need_mods_count > PSX_LOBBY_MAX_MODS || g_lc.sig_count > PSX_LOBBY_SIGNALS)
        __builtin_trap();
    for (int i = 0; i < g_lc.member_count; ++i)
        if (std::strlen(g_lc.members[i].display_name) >= sizeof g_lc.members[i].display_name) __builtin_trap();
    if (std::strlen(g_lc.join.status_key) >= sizeof g_lc.join.status_key) __builtin_trap();
    return 0;
}
