// The settings record of a match: its defaults and the environment switches that override it.
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "config/switches.h"
#include "netplay/session/netplay.h"

namespace {

// Folds an unset and an empty switch into null, so the callers below treat either as no override
// and keep the value they have.
const char* text(kv::Switch s) {
    const char* v = kv::switch_text(s);
    return v && v[0] ? v : nullptr;
}

// strncpy leaves out the terminator when the source has 63 characters or more, so byte 63 is
// written by hand; longer text is cut.
void copy63(char (&dst)[64], const char* src) {
    std::strncpy(dst, src, 63);
    dst[63] = '\0';
}

// Looks at the first character alone: "1" and "yes" are on, "0" and "01" are off, and so is null.
bool on_unless_zero(const char* v) { return v && v[0] != '0'; }

}  // namespace

extern "C" {

void psx_netplay_config_defaults(PsxNetplayConfig* c) {
    if (!c) return;
    std::memset(c, 0, sizeof *c);
    // Has to follow the memset, which would wipe the -1 back to 0.
    for (int32_t& p : c->port_of_slot) p = -1;
    c->slots = 2;
    c->input_player = -1;
    c->delay = 2;
    c->prediction = 4;
    c->session = 1;
    copy63(c->bind, "0.0.0.0:7777");
}

// Changes just the fields whose switch has a value, so it must run after the defaults, which would
// erase its work.
void psx_netplay_apply_env(PsxNetplayConfig* c) {
    if (!c) return;
    using kv::Switch;
    if (kv::switch_is_set(Switch::Netplay) && kv::switch_on(Switch::Netplay)) c->enabled = 1;
    if (const char* v = text(Switch::NetSlot)) c->slot = int32_t(std::strtol(v, nullptr, 10));
    if (const char* v = text(Switch::NetSlots)) c->slots = int32_t(std::strtol(v, nullptr, 10));
    if (const char* v = text(Switch::NetInputPlayer)) c->input_player = int32_t(std::strtol(v, nullptr, 10));
    if (const char* v = text(Switch::NetDelay)) c->delay = int32_t(std::strtol(v, nullptr, 10));
    if (const char* v = text(Switch::NetPrediction)) c->prediction = int32_t(std::strtol(v, nullptr, 10));
    if (const char* v = text(Switch::NetSessionId)) c->session = uint32_t(std::strtoul(v, nullptr, 10));
    if (const char* v = text(Switch::NetBind)) copy63(c->bind, v);
    if (const char* v = text(Switch::NetPeer)) copy63(c->peer, v);
    if (const char* v = text(Switch::NetTransport)) {
        const std::string_view t = v;
        // A word that matches neither spelling leaves transport as it was.
        if (t == "ice" || t == "ICE") c->transport = 1;
        else if (t == "lan" || t == "LAN") c->transport = 2;
    }
    // Can turn the flag on but not off, unlike the two switches at the end, which also write 0.
    if (on_unless_zero(text(Switch::NetForceTurn))) c->force_turn = 1;
    if (const char* v = text(Switch::NetMode)) {
        const std::string_view m = v;
        if (m == "rollback" || m == "rb") c->mode = 1;
        else if (m == "delay" || m == "delay-sync") c->mode = 0;
    }
    if (const char* v = text(Switch::NetGuestMemcard)) c->guest_memcard = on_unless_zero(v) ? 1 : 0;
    if (const char* v = text(Switch::NetHostSpectates)) c->host_spectates = on_unless_zero(v) ? 1 : 0;
}

// dflt covers a null or unknown name and an empty value; text that does not parse as a number
// gives 0 instead.
uint32_t env_u(const char* name, uint32_t dflt) {
    kv::Switch s;
    if (!name || !kv::switch_by_name(name, &s)) return dflt;
    const char* v = text(s);
    return v ? uint32_t(std::strtoul(v, nullptr, 10)) : dflt;
}

}  // extern "C"
