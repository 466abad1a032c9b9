// The receive-side link simulator: delays, spreads and drops received datagrams as the
// RNET_SIM_ switches ask, to imitate a bad network on one side of a match.
#include <cstdio>
#include <cstring>
#include <new>

#include "config/switches.h"
#include "netplay/rnet/rnet_transport.h"

namespace {

// A switch's whole number as u32: negative counts as 0, beyond 32 bits as the largest.
uint32_t read_u32(kv::Switch s) {
    const int64_t v = kv::switch_int_or(s, 0);
    if (v <= 0) return 0;
    return v > int64_t(UINT32_MAX) ? UINT32_MAX : uint32_t(v);
}

// Xorshift step on the simulator's 32-bit state. A state of 0 would yield 0 forever, so
// rnet_netsim_create replaces a zero seed. Loss and jitter draw from this one sequence, so a given
// seed repeats its decisions only if datagrams arrive in the same order.
uint32_t next(RNetNetsim* sim) {
    uint32_t x = sim->rng;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    sim->rng = x;
    return x;
}

void banner(const RNetNetsim* sim, uint32_t queue) {
    std::fprintf(stderr,
                 "rnet: *** LINK SIMULATOR ENGAGED *** +%ums recv delay, +/-%ums jitter, %u%% loss (this side only; "
                 "peer adds its own). held=%llu dropped=%llu overflow=%llu queue=%u/%u\n",
                 sim->latency_ms, sim->jitter_ms, sim->loss_pct, (unsigned long long)sim->held,
                 (unsigned long long)sim->dropped, (unsigned long long)sim->overflow, queue,
                 unsigned(RNET_NETSIM_SLOTS));
    std::fflush(stderr);
}

}  // namespace

extern "C" {

// Returns null unless a latency or a loss is set; jitter alone does not engage the simulator. The
// other functions accept that null and do nothing, so callers can pass the result on unchecked.
RNetNetsim* rnet_netsim_create() {
    uint32_t latency = read_u32(kv::Switch::RnetSimLatencyMs);
    uint32_t loss = read_u32(kv::Switch::RnetSimLossPct);
    if (latency == 0 && loss == 0) return nullptr;
    if (loss > RNET_NETSIM_MAX_LOSS_PCT) {
        std::fprintf(stderr,
                     "rnet: RNET_SIM_LOSS_PCT=%u clamped to 90 — above that the handshakes never complete and the "
                     "run measures nothing\n",
                     loss);
        loss = RNET_NETSIM_MAX_LOSS_PCT;
    }
    if (latency > RNET_NETSIM_MAX_LATENCY_MS) {
        std::fprintf(stderr,
                     "rnet: RNET_SIM_LATENCY_MS=%u exceeds the %u ms ceiling — refusing to engage (a hold that long "
                     "is indistinguishable from a hung link)\n",
                     latency, RNET_NETSIM_MAX_LATENCY_MS);
        std::fflush(stderr);
        return nullptr;
    }
    uint32_t jitter = read_u32(kv::Switch::RnetSimJitterMs);
    // Keeping jitter at or below latency means the delay computed in rnet_netsim_hold_at cannot go
    // below zero: 50 ms with 50 ms jitter spans 0 to 100 ms.
    if (jitter > latency) {
        std::fprintf(stderr,
                     "rnet: RNET_SIM_JITTER_MS=%u clamped to the %u ms latency (a wider spread would need negative "
                     "delay)\n",
                     jitter, latency);
        jitter = latency;
    }
    uint32_t seed = read_u32(kv::Switch::RnetSimSeed);
    if (seed == 0) seed = RNET_NETSIM_DEFAULT_SEED;
    auto* sim = new (std::nothrow) RNetNetsim;
    if (!sim) return nullptr;
    // Zeroing marks each slot free and clears the counters, so the settings must be stored after
    // it.
    std::memset(sim, 0, sizeof *sim);
    sim->latency_ms = latency;
    sim->jitter_ms = jitter;
    sim->loss_pct = loss;
    sim->rng = seed;
    banner(sim, 0);
    sim->next_heartbeat_ms = rnet_os_monotonic_ms() + 10000;
    return sim;
}

void rnet_netsim_destroy(RNetNetsim* sim) {
    if (!sim) return;
    std::fprintf(stderr, "rnet: link simulator released — held=%llu dropped=%llu overflow=%llu peak queue=%u\n",
                 (unsigned long long)sim->held, (unsigned long long)sim->dropped,
                 (unsigned long long)sim->overflow, sim->held_peak);
    std::fflush(stderr);
    delete sim;
}

// Returns 1 when the simulator has taken the datagram, whether held or dropped, and 0 when the
// caller still has it and must deliver it itself.
int rnet_netsim_hold_at(RNetNetsim* sim, const uint8_t* bytes, size_t len, const sockaddr_in* from, uint64_t now) {
    if (!sim || !bytes || len == 0 || len > RNET_MAX_DATAGRAM) return 0;
    if (sim->loss_pct) {
        // The remainder runs from 0 to 99, so a loss of 30 drops on 0 to 29. The draw comes before
        // the slot search, so loss applies even while the queue is full.
        if (next(sim) % 100 < sim->loss_pct) {
            ++sim->dropped;
            return 1;
        }
    }
    RNetNetsimSlot* slot = nullptr;
    for (RNetNetsimSlot& s : sim->slots)
        if (!s.in_use) {
            slot = &s;
            break;
        }
    if (!slot) {
        ++sim->overflow;
        std::fprintf(stderr,
                     "rnet: LINK SIMULATOR OVERFLOW — hold queue full at %u, delivering undelayed (total %llu). "
                     "Timings in this run are NOT the configured ones.\n",
                     unsigned(RNET_NETSIM_SLOTS), (unsigned long long)sim->overflow);
        std::fflush(stderr);
        return 0;
    }
    int64_t delay = sim->latency_ms;
    // With latency 50 and jitter 10 the draw modulo 21 gives 0 to 20, less 10 is -10 to +10, so
    // the delay is 40 to 60 ms. Unequal delays can also reorder datagrams.
    if (sim->jitter_ms) delay += int64_t(next(sim) % (2 * sim->jitter_ms + 1)) - int64_t(sim->jitter_ms);
    std::memcpy(slot->bytes, bytes, len);
    slot->len = uint32_t(len);
    slot->due_ms = now + uint64_t(delay);
    if (from)
        slot->from = *from;
    else
        std::memset(&slot->from, 0, sizeof slot->from);
    slot->in_use = 1;
    ++sim->held;
    if (++sim->held_now > sim->held_peak) sim->held_peak = sim->held_now;
    return 1;
}

// Hands out at most one datagram per call, the one with the earliest due time; on a tie the lower
// slot wins. Held datagrams have at least one byte, so 0 always means that nothing was delivered.
int rnet_netsim_due_at(RNetNetsim* sim, uint8_t* buf, size_t cap, sockaddr_in* from, uint64_t now) {
    if (!sim) return 0;
    RNetNetsimSlot* best = nullptr;
    for (RNetNetsimSlot& s : sim->slots)
        if (s.in_use && s.due_ms <= now && (!best || s.due_ms < best->due_ms)) best = &s;
    if (!best) return 0;
    // The slot is released before the buffer check, so a datagram too large for the caller is
    // discarded instead of blocking the queue on each later call. Its bytes stay intact for the
    // copy below, as only the flag changes.
    best->in_use = 0;
    --sim->held_now;
    if (!buf || cap < best->len) {
        std::fprintf(stderr,
                     "rnet: link simulator dropping a %u-byte datagram into a %u-byte buffer — this is a caller bug, "
                     "not simulated loss\n",
                     best->len, unsigned(cap));
        std::fflush(stderr);
        return 0;
    }
    std::memcpy(buf, best->bytes, best->len);
    if (from) *from = best->from;
    return int(best->len);
}

// Reports the peak queue length, not the current one. The next report is timed from now, so a late
// call prints one banner and not a burst to catch up.
void rnet_netsim_heartbeat_at(RNetNetsim* sim, uint64_t now) {
    if (!sim || now < sim->next_heartbeat_ms) return;
    banner(sim, sim->held_peak);
    sim->next_heartbeat_ms = now + 10000;
}

// The _at functions take the time as an argument; these wrappers supply the monotonic clock. Hold
// and due must use the same clock, because due_ms is compared directly with now.
int rnet_netsim_hold(RNetNetsim* sim, const uint8_t* bytes, size_t len, const sockaddr_in* from) {
    return rnet_netsim_hold_at(sim, bytes, len, from, rnet_os_monotonic_ms());
}

int rnet_netsim_due(RNetNetsim* sim, uint8_t* buf, size_t cap, sockaddr_in* from) {
    return rnet_netsim_due_at(sim, buf, cap, from, rnet_os_monotonic_ms());
}

void rnet_netsim_heartbeat(RNetNetsim* sim) { rnet_netsim_heartbeat_at(sim, rnet_os_monotonic_ms()); }

}  // extern "C"
