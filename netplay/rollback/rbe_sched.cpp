#include "netplay/rollback/rbe_sched.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/switches.h"
#include "netplay/rnet/rnet_transport.h"

namespace {

struct Sched {
    RbeSchedBinding b;
    bool bound;
    char stall[80];
    RbeSchedCounters n;
    uint32_t miss_wire;
    bool miss_counted;
    uint64_t miss_ms;
    bool frozen;
    bool boot_tip_logged;
    uint64_t last_invent_line_ms;
    uint32_t burst;
};
Sched s;
int s_grace = -1;

int delay() { return s.b.delay ? std::max(*s.b.delay, 0) : 0; }

// A pair of switches: the RBE_ name first, the PSX_ one when it is unset or empty.
int read_pair(kv::Switch first, kv::Switch second, int dflt, int lo, int hi) {
    const char* v = kv::switch_text(first);
    if (!v || !v[0]) v = kv::switch_text(second);
    if (!v || !v[0]) return dflt;
    return std::clamp(int(std::strtol(v, nullptr, 10)), lo, hi);
}

}  // namespace

extern "C" {

uint64_t rbe_mono_ms(void) { return rnet_os_monotonic_ms(); }

int rbe_sched_invent_grace_ms(void) {
    if (s_grace < 0) {
        s_grace = read_pair(kv::Switch::RbeInventGraceMs, kv::Switch::RbInventGraceMs, 8, 0, 200);
        std::fprintf(stderr, "rbe: invent grace floor=%d ms (minimum stall before hold-last invent)\n", s_grace);
    }
    return s_grace;
}

void rbe_sched_bind(const RbeSchedBinding* b) {
    s = Sched{};
    if (b) {
        s.b = *b;
        s.bound = true;
    }
}

void rbe_sched_reset_session(void) {
    const RbeSchedBinding b = s.b;
    const bool bound = s.bound;
    s = Sched{};
    s.b = b;
    s.bound = bound;
}

uint32_t rbe_sched_wire_for_sim(uint32_t sim) { return sim; }

void rbe_sched_sync_delay_from_session(void) {
    if (!s.bound || !s.b.session || !*s.b.session || !s.b.delay) return;
    const int c = rnet_session_committed_delay(*s.b.session);
    if (c < 2 || c == *s.b.delay) return;
    std::fprintf(stderr, "rbe: delay committed %d → %u (session)\n", *s.b.delay, unsigned(c));
    *s.b.delay = c;
}

int rbe_sched_pre_admit(uint32_t, uint32_t, const RNetSessionStats* stats) {
    if (!stats) return 0;
    const char* reason = nullptr;
    if (s.b.pre_admit_hold && s.b.pre_admit_hold(&reason)) {
        rbe_sched_set_admit_stall(reason && reason[0] ? reason : "pre_admit_hold");
        return 1;
    }
    return 0;
}

int rbe_sched_on_remote_miss(int seat, uint32_t sim, uint32_t wire, const RNetSessionStats* st, int plim,
                             const char** reason) {
    if (reason) *reason = nullptr;
    if (!st) return 1;
    const uint64_t now = rbe_mono_ms();
    if (wire != s.miss_wire || !s.miss_ms) {
        s.miss_wire = wire;
        s.miss_ms = now ? now : 1;
        s.miss_counted = false;
    }
    if (!s.miss_counted) {
        ++s.n.misses;
        s.miss_counted = true;
    }
    auto wait = [&](const char* why) {
        if (reason) *reason = why;
        rbe_sched_set_admit_stall(why);
        return 1;
    };
    if (s.bound && s.b.lockstep_no_invent && s.b.lockstep_no_invent()) {
        const char* tag = s.b.lockstep_stall_tag ? s.b.lockstep_stall_tag() : nullptr;
        return wait(tag && tag[0] ? tag : "lockstep_no_invent");
    }
    const int d = delay();
    const uint32_t tip = st->remote_tip;
    const uint32_t f = d >= 3 ? uint32_t(d) : 2u;
    // Before the peer is past its delay prefix nothing of its play is known: no invention.
    if (tip <= f) {
        ++s.n.waits_boot_tip;
        if (!s.boot_tip_logged) {
            s.boot_tip_logged = true;
            std::fprintf(stderr, "rbe: boot tip wait sim=%u wire=%u remote_tip=%u D=%d (no invent until peer past delay-prefix)\n",
                         sim, wire, tip, d);
        }
        return wait("boot_tip_wait");
    }
    if (wire > tip + uint32_t(std::max(plim, 0))) {
        ++s.n.pcap_stalls;
        if (!s.frozen) {
            s.frozen = true;
            ++s.n.pcap_enters;
            std::fprintf(stderr, "rbe: pcap FREEZE enter wire=%u remote=%u P=%d gap=%u D=%d\n", wire, tip, plim,
                         wire - tip, d);
        }
        return wait("pcap_freeze");
    }
    const int grace = rbe_sched_invent_grace_ms();
    if (grace > 0 && now - s.miss_ms < uint64_t(grace)) {
        ++s.n.grace_waits;
        return wait(wire < tip ? "wire_hole" : wire - tip == 1 ? "gap1_grace" : "runway_grace");
    }
    const char* why = wire <= tip + 1 ? "GAP1_LEGACY" : "RUNWAY_EMPTY";
    ++s.n.invented;
    ++s.burst;
    if (now - s.last_invent_line_ms >= 50 || s.burst % 16 == 0) {
        std::fprintf(stderr, "rbe: invent sim=%u wire=%u remote_tip=%u D=%d pred_depth=%u remote_lead=%d reason=%s%s\n",
                     sim, wire, tip, d, wire > tip ? wire - tip : 0, st->remote_lead, why,
                     now - s.last_invent_line_ms >= 50 ? "" : " (burst)");
        if (now - s.last_invent_line_ms >= 50) s.burst = 0;
        s.last_invent_line_ms = now;
    }
    (void)seat;
    if (reason) *reason = why;
    rbe_sched_clear_admit_stall();
    return 0;
}

void rbe_sched_note_remote_hit(void) {}

void rbe_sched_post_admit(int) {
    rbe_sched_clear_admit_stall();
    if (s.frozen) {
        s.frozen = false;
        std::fprintf(stderr, "rbe: pcap FREEZE exit (remote caught up / invent ok) D=%d enters=%u\n", delay(),
                     s.n.pcap_enters);
    }
}

void rbe_sched_note_mispredict(uint32_t age) {
    ++s.n.mispredicts;
    s.n.mispredict_age_max = std::max(s.n.mispredict_age_max, age);
}

void rbe_sched_note_episode_boundary(void) {}

void rbe_sched_set_admit_stall(const char* text) {
    if (!text || !text[0]) {
        s.stall[0] = 0;
        return;
    }
    std::snprintf(s.stall, sizeof s.stall, "%s", text);
}

void rbe_sched_clear_admit_stall(void) { s.stall[0] = 0; }
const char* rbe_sched_admit_stall_tag(void) { return s.stall; }

void rbe_sched_counters(RbeSchedCounters* out) {
    if (out) *out = s.n;
}

}  // extern "C"
