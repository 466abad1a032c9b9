/*
 * Works on plain strings and numbers and keeps no state between calls. Candidate lines are classed
 * by their typ field and by the address cut out of them, and a description can be reduced to its
 * relayed candidates. The fallback is split in two: rnet_ice_fallback_times reads the limits from
 * the switches, and rnet_ice_fallback_decide weighs them against a snapshot of the session.
 */
#include <cstring>
#include <string>

#include "config/switches.h"
#include "netplay/ice/rnet_ice.h"
#include "netplay/ice/rnet_stun.h"

// The agent's text rules (descriptions, candidate lines) and the relay fallback's timing:
// everything of the ICE layer that needs no ICE library.

namespace {

// The fifth blank-separated field after an optional "a=" and "candidate:": the address.
std::string candidate_address(const char* c) {
    if (!c) return {};
    if (!std::strncmp(c, "a=", 2)) c += 2;
    if (!std::strncmp(c, "candidate:", 10)) c += 10;
    int n = 0;
    for (const char* p = c; *p;) {
        while (*p == ' ') ++p;
        const char* e = p;
        while (*e && *e != ' ') ++e;
        if (e == p) break;
        if (++n == 5) return std::string(p, e);
        p = e;
    }
    return {};
}

}  // namespace

extern "C" {

const char* rnet_ice_state_name(int state) {
    static const char* const names[] = {"idle", "gathering", "connecting", "connected", "completed", "failed"};
    return state >= 0 && state <= 5 ? names[state] : "unknown";
}

const char* rnet_ice_candidate_class(const char* c) {
    if (!c) return "unknown";
    if (std::strstr(c, " typ relay")) return "relay";
    if (std::strstr(c, " typ srflx")) return "srflx";
    if (std::strstr(c, " typ prflx")) return "prflx";
    if (std::strstr(c, " typ host")) return "host";
    return "unknown";
}

int rnet_ice_candidate_is_public(const char* c) {
    const int priv = rnet_ipv4_text_is_private(candidate_address(c).c_str());
    return priv < 0 ? -1 : priv ? 0 : 1;
}

int rnet_ice_sdp_strip_non_relay(const char* sdp, char* out, size_t capacity) {
    if (!sdp || !out) return -1;
    const size_t limit = capacity < 4095 ? capacity : 4095;  // 4,094 bytes and the NUL
    size_t n = 0;
    for (const char* p = sdp; *p;) {
        const char* e = p;
        while (*e && *e != '\n' && *e != '\r') ++e;
        const std::string line(p, e);
        size_t lead = 0;
        while (lead < line.size() && (line[lead] == ' ' || line[lead] == '\t')) ++lead;
        const bool candidate =
            line.compare(lead, 12, "a=candidate:") == 0 || line.compare(lead, 10, "candidate:") == 0;
        if (!candidate || line.find(" typ relay") != std::string::npos) {
            // The 1 counts the newline, and >= leaves a byte for the NUL. On -1 the buffer may
            // hold lines already copied, with no NUL after them, so the caller must not read it as
            // a string.
            if (n + line.size() + 1 >= limit) return -1;
            std::memcpy(out + n, line.data(), line.size());
            n += line.size();
            out[n++] = '\n';
        }
        if (*e == '\r' && e[1] == '\n') e += 2;
        else if (*e) ++e;
        p = e;
    }
    out[n] = 0;
    return 0;
}

RNetIceFallbackTimes rnet_ice_fallback_times() {
    // An out-of-range value is replaced, not clamped: a stall time of 500 gives the default 5000,
    // not the lower bound 2000.
    auto ranged = [](kv::Switch s, int64_t lo, int64_t hi, uint64_t fallback) {
        const int64_t v = kv::switch_int(s);
        return v >= lo && v <= hi ? uint64_t(v) : fallback;
    };
    RNetIceFallbackTimes t;
    t.enabled = !(kv::switch_is_set(kv::Switch::RnetIceNoRelayFallback) && kv::switch_on(kv::Switch::RnetIceNoRelayFallback));
    t.stall_ms = ranged(kv::Switch::RnetIceRelayFallbackMs, 2000, 60000, 5000);
    t.private_ms = ranged(kv::Switch::RnetIceRelayPrivateMs, 1000, 30000, 2500);
    t.dead_ms = ranged(kv::Switch::RnetIceRelayDeadMs, 2000, 30000, 6000);
    return t;
}

int rnet_ice_fallback_decide(const RNetIceFallbackView* v, const RNetIceFallbackTimes* t) {
    if (!v || !t || !t->enabled || !v->has_turn || v->force_relay || v->fallback_done) return 0;
    const uint64_t early = t->private_ms < t->stall_ms ? t->private_ms : t->stall_ms;
    const uint64_t elapsed = v->heard_since == 0 || v->heard_since > v->now ? 0 : v->now - v->heard_since;
    if (v->state == 5) return v->remote_only_private ? 2 : 1;
    if (v->state == 3 || v->state == 4) {
        // A connected path is given up only if it is a direct one that has delivered nothing valid
        // for dead_ms; a relayed path would gain nothing from a relay restart.
        const bool known = v->path && std::strcmp(v->path, "unknown") != 0 && std::strcmp(v->path, "relay") != 0;
        return !v->valid_datagram_seen && v->connected_since && v->now - v->connected_since >= t->dead_ms && known ? 1
                                                                                                                  : 0;
    }
    // With the default times, a peer first heard at 1000 brings the early answer at 3500 if these
    // conditions hold, and otherwise the stall answer at 6000.
    if (v->remote_only_private && v->remote_gathering_done && elapsed >= early) return 2;
    return elapsed >= t->stall_ms ? 1 : 0;
}

}  // extern "C"
