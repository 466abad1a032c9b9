// Lockstep input exchange: redundant INPUT bundles, confirmation of every tick by a hash over
// all seats' inputs, admission, agreed delay changes, liveness and the goodbye.
#include <algorithm>
#include <cstring>

#include "netplay/rnet/rnet_session_internal.h"

namespace {

// Both bounds are inclusive and hold for this peer's own requests as well as for delays received
// from a peer.
constexpr uint8_t kMinDelay = 2;
constexpr uint8_t kMaxDelay = 20;

// Zero means "never" in the stored times, so a clock reading of 0 is kept as 1.
uint64_t stamp(uint64_t now) { return now ? now : 1; }

// A time that was never set counts as old, and a clock that runs backwards does not. The limit is
// exclusive: with ms = 3, a gap of 3 is not enough and 4 is.
bool older_than(uint64_t now, uint64_t last, uint64_t ms) { return last == 0 || (now >= last && now - last > ms); }

// A mask of 0 means that every seat is taken. Otherwise bit n stands for seat n, so mask 5 gives
// seats 0 and 2.
bool occupied(const RNetSession* s, int seat) {
    return seat < RNET_MAX_SEATS && (s->cfg.occupied_mask == 0 || (s->cfg.occupied_mask >> seat) & 1u);
}

// An observer has no local seat, so it reads all occupied seats from the remote rings.
bool is_local(const RNetSession* s, int seat) { return !s->is_observer && seat == s->cfg.local_slot; }

// Valid, but with length 0: an empty seat then adds the same two zero bytes to the hash on every
// peer.
RNetInput neutral(uint32_t tick) {
    RNetInput e{};
    e.tick = tick;
    e.valid = 1;
    return e;
}

// Peers compare these hashes, so the layout is part of the protocol: the tick with its low byte
// first, then for each seat its length, a zero byte and that many payload bytes. Two seats with
// payloads of 3 and 0 bytes give 4 + 5 + 2 = 11 hashed bytes. Bytes beyond an entry's length do
// not count.
uint32_t input_hash(uint32_t tick, const RNetInput* entries, int seats) {
    uint8_t buf[4 + RNET_MAX_SEATS * (2 + RNET_MAX_PAYLOAD)];
    size_t n = 0;
    for (int i = 0; i < 4; ++i) buf[n++] = uint8_t(tick >> (8 * i));
    for (int i = 0; i < seats; ++i) {
        const uint8_t len = uint8_t(std::min<uint16_t>(entries[i].len, RNET_MAX_PAYLOAD));
        buf[n++] = len;
        buf[n++] = 0;
        std::memcpy(buf + n, entries[i].payload, len);
        n += len;
    }
    return rnet_checksum(buf, n);
}

// The flag stays up, and admit refuses with it, until rnet_session_hard_resync clears it.
void set_desync(RNetSession* s, uint32_t tick, uint32_t local, uint32_t other) {
    if (s->desync) return;  // the first mismatch is the one worth reporting
    s->desync = 1;
    s->desync_tick = tick;
    s->desync_local = local;
    s->desync_other = other;
}

// Noting the send time here, in the tick's slot, is what lets the callers limit repeats of the
// same confirmation.
void send_confirm(RNetSession* s, uint32_t tick, uint32_t hash, uint64_t now) {
    uint8_t buf[RNET_MAX_DATAGRAM];
    rnet_session_send_raw(s, buf,
                          rnet_proto_encode_input_confirm(buf, sizeof buf, rnet_magic(s), rnet_sid(s), s->wire_slot,
                                                          s->generation, tick, hash));
    s->confirm_sent_ms[tick % RNET_RING_SIZE] = stamp(now);
}

// Collects every seat's entry of tick t; false when an occupied seat's entry is missing.
bool collect(const RNetSession* s, uint32_t t, RNetInput* entries) {
    for (int seat = 0; seat < s->cfg.seats; ++seat) {
        if (is_local(s, seat)) {
            if (!rnet_ring_get(&s->local_ring, t, &entries[seat])) return false;
        } else if (occupied(s, seat)) {
            if (!rnet_ring_get(&s->remote[seat], t, &entries[seat])) return false;
        } else {
            // The hash runs over all cfg.seats entries, so an empty seat needs a defined one too.
            entries[seat] = neutral(t);
        }
    }
    return true;
}

// Hashes the inputs of tick t, stores the hash as this peer's confirmation and compares it with
// those already received. A result of 0 means either that an input is still missing or that a peer
// disagrees; the caller tells them apart by s->desync.
int prepare_wire_confirm(RNetSession* s, uint32_t t) {
    RNetInput entries[RNET_MAX_SEATS];
    if (!collect(s, t, entries)) return 0;
    const uint32_t hash = input_hash(t, entries, s->cfg.seats);
    const uint32_t idx = t % RNET_RING_SIZE;
    s->local_confirm[idx] = {t, hash, 1};
    bool agree = true;
    for (int seat = 0; seat < s->cfg.seats; ++seat) {
        if (is_local(s, seat) || !occupied(s, seat)) continue;
        const RNetConfirm& rc = s->remote_confirm[idx][seat];
        // Slots are reused, so the stored tick must match as well: in a 128-tick ring, ticks 5 and
        // 133 share slot 5.
        if (rc.valid && rc.tick == t && rc.hash != hash) {
            set_desync(s, t, hash, rc.hash);
            agree = false;
        }
    }
    // Sent even on a mismatch: the peer learns of the desync only from this confirmation.
    const uint64_t now = rnet_session_now(s);
    if (older_than(now, s->confirm_sent_ms[idx], 3)) send_confirm(s, t, hash, now);
    return agree ? 1 : 0;
}

// False when the slot is empty or still holds another tick that maps to it. The hash pointer may
// be null when only the presence matters.
bool local_confirm(const RNetSession* s, uint32_t t, uint32_t* hash) {
    const RNetConfirm& c = s->local_confirm[t % RNET_RING_SIZE];
    if (!c.valid || c.tick != t) return false;
    if (hash) *hash = c.hash;
    return true;
}

// Runs after each change of the tick, so a new delay is in force before its first tick is
// admitted. The comparison is >= because rnet_session_set_sim_tick can jump past the agreed tick.
void apply_due_delay(RNetSession* s) {
    if (s->delay_pending && s->tick >= s->pending_tick) {
        s->committed_delay = s->pending_delay;
        s->cfg.delay = s->pending_delay;
        s->delay_pending = 0;
    }
}

// Sends the pending pair, so pending_delay and pending_tick must be set before the call.
void send_delay_sync(RNetSession* s, uint64_t now) {
    uint8_t buf[RNET_MAX_DATAGRAM];
    rnet_session_send_raw(s, buf,
                          rnet_proto_encode_delay_sync(buf, sizeof buf, rnet_magic(s), rnet_sid(s), s->pending_delay,
                                                       s->pending_tick));
    s->last_delay_sync_ms = stamp(now);
}

void on_input(RNetSession* s, const RNetMessage& m) {
    // After a hard resync the ticks start again at 0; the generation keeps bundles of the earlier
    // run from being stored as inputs of the new one.
    if (m.generation != s->generation) return;
    if (m.entry_count > 0 && m.slot < s->cfg.seats && !is_local(s, m.slot)) {
        RNetInputRing& ring = s->remote[m.slot];
        const bool running = s->hs_state == 3;
        // The newest tick accepted: at tick 100 with prediction 4 and delay 3 it is 115. The sum
        // is taken in 64 bits so that it cannot wrap near the end of the tick range.
        const uint64_t hi = uint64_t(s->tick) + s->cfg.prediction + s->committed_delay + 8;
        const uint32_t back = uint32_t(s->cfg.prediction) + 8;
        const uint64_t now = rnet_session_now(s);
        for (int i = 0; i < m.entry_count; ++i) {
            RNetInput e = m.entries[i];
            if (running) {
                if (e.tick > hi) continue;
                // With prediction 4, back is 12: at tick 100, entries below 88 are dropped unless
                // they are newer than all the ring holds for that seat and at most 64 ticks old.
                // Tick 80 can pass that way, tick 35 cannot.
                if (s->tick > back && e.tick < s->tick - back) {
                    const bool newest = e.tick > rnet_ring_highest_valid(&ring);
                    if (!newest || (s->tick > 64 && s->tick - e.tick > 64)) continue;
                }
            }
            if (rnet_ring_get(&ring, e.tick, nullptr)) continue;  // the first copy wins
            e.valid = 1;
            rnet_ring_store(&ring, &e);
            // Repeated copies never get here, so this is the arrival time of the first one.
            s->arrival[m.slot][e.tick % RNET_RING_SIZE] = {e.tick, stamp(now)};
        }
    }
    // The maximum keeps a late, reordered bundle from lowering the acknowledgement, which would
    // make the next bundles longer again. It is taken from bundles without entries too.
    s->acked_tick = std::max(s->acked_tick, m.ack_tick);
}

void on_confirm(RNetSession* s, const RNetMessage& m) {
    if (m.generation != s->generation || m.slot >= s->cfg.seats || is_local(s, m.slot)) return;
    // Stored even when this peer has no hash of the tick yet; prepare_wire_confirm makes the
    // comparison then. A mismatch is thus found whichever side is ready first.
    s->remote_confirm[m.tick % RNET_RING_SIZE][m.slot] = {m.tick, m.hash, 1};
    uint32_t mine = 0;
    if (local_confirm(s, m.tick, &mine) && mine != m.hash) set_desync(s, m.tick, mine, m.hash);
}

void on_delay_sync(RNetSession* s, const RNetMessage& m) {
    // A peer's delay beyond the handshake's range would alias the 128-tick rings.
    const uint8_t d = std::clamp(m.delay, kMinDelay, kMaxDelay);
    // At tick 40 of a running session, a change for tick 60 waits for apply_due_delay, while one
    // for tick 40 takes effect at once. Either way it replaces a change that was still pending.
    if (s->hs_state == 3 && s->tick < m.tick) {
        s->delay_pending = 1;
        s->pending_delay = d;
        s->pending_tick = m.tick;
    } else {
        s->committed_delay = d;
        s->cfg.delay = d;
        s->delay_pending = 0;
    }
}

// Keeps the stall statistics. Refusals at 1000 and 1005 ms and an admission at 1016 ms make one
// episode: stall_count reaches 2 and returns to 0, and stall_ms ends at 16, which stays readable
// until the next stall.
void record_admission(RNetSession* s, uint32_t code) {
    const uint64_t now = rnet_session_now(s);
    if (code == RNET_ADMIT_OK) {
        if (s->stall_start_ms) {
            s->stall_ms = now > s->stall_start_ms ? uint32_t(now - s->stall_start_ms) : 0;
            s->stall_max_ms = std::max(s->stall_max_ms, s->stall_ms);
            s->stall_start_ms = 0;
        }
        s->stall_reason = 0;
        s->stall_count = 0;
        ++s->admits;
        return;
    }
    s->stall_reason = code;
    ++s->stall_count;
    if (!s->stall_start_ms) {
        ++s->stall_episodes;
        s->stall_start_ms = stamp(now);
    }
    s->stall_ms = now > s->stall_start_ms ? uint32_t(now - s->stall_start_ms) : 0;
    s->stall_max_ms = std::max(s->stall_max_ms, s->stall_ms);
}

// Computes and (re)sends this peer's confirmations of the ticks around `tick`: the peer admits
// a tick only with them.
void confirm_window(RNetSession* s, uint32_t tick) {
    const uint8_t delay = s->committed_delay;
    // With prediction 4 and delay 3, w is 8, and at tick 100 the window runs from 84 to 103. At
    // its widest it reaches 64 ticks back and kMaxDelay ahead, 85 ticks in all, so no two of them
    // share a slot of the 128-tick ring.
    const uint32_t w = std::min<uint32_t>(std::max<uint32_t>(uint32_t(s->cfg.prediction) + delay, 8), 56);
    const uint32_t from = tick > w + 8 ? tick - (w + 8) : 0;
    // If tick + delay wraps around, the window shrinks to its first tick; otherwise the loop would
    // run through almost the whole tick range.
    const uint32_t to = std::max(tick + delay, from);
    const uint64_t now = rnet_session_now(s);
    for (uint32_t u = from;; ++u) {
        uint32_t hash = 0;
        if (!local_confirm(s, u, &hash))
            prepare_wire_confirm(s, u);
        else if (older_than(now, s->confirm_sent_ms[u % RNET_RING_SIZE], 3))
            send_confirm(s, u, hash, now);
        // Testing after the body handles the last tick too and ends even when that is the highest
        // 32-bit value.
        if (u == to) break;
    }
}

// Decides whether a tick may be simulated and, if so, publishes its inputs. Sampling and sending
// come before the waiting checks, so a refused attempt still gives the peers what they need to go
// on. The tick does not move here: the caller must call rnet_session_advance after a success, or
// the same tick is published again.
uint32_t admit(RNetSession* s, uint32_t tick) {
    if (s->hs_state != 3) return RNET_ADMIT_NOT_RUNNING;
    if (s->inputs_frozen) return RNET_ADMIT_STATE_XFER;
    if (tick != s->tick) return RNET_ADMIT_SIM_MISMATCH;
    if (s->desync) return RNET_ADMIT_DESYNC;
    const uint8_t delay = s->committed_delay;
    // Input sampled now is played delay ticks later: at tick 100 with delay 3 it is stored for
    // 103. The lookup keeps a retry from sampling again; peers keep the first copy they receive,
    // so a changed one would give differing hashes.
    if (!s->is_observer && !rnet_ring_get(&s->local_ring, tick + delay, nullptr)) {
        RNetInput e{};
        s->cb.sample_local(tick, &e, s->cb.user);
        // Set after the callback, so whatever tick the callback leaves in the entry has no effect.
        e.tick = tick + delay;
        e.len = std::min<uint16_t>(e.len, RNET_MAX_PAYLOAD);
        e.valid = 1;
        rnet_ring_store(&s->local_ring, &e);
    }
    rnet_input_send_bundle(s);
    confirm_window(s, tick);

    // With delay 0 the step above has just stored this very tick. With a delay, the entry must
    // come from an earlier admission or, for the first ticks, from one of the functions that fill
    // them in advance.
    if (!s->is_observer && !rnet_ring_get(&s->local_ring, tick, nullptr) && delay != 0) {
        rnet_input_send_bundle(s);
        return RNET_ADMIT_WAIT_LOCAL_INPUT;
    }
    for (int seat = 0; seat < s->cfg.seats; ++seat) {
        if (is_local(s, seat) || !occupied(s, seat)) continue;
        if (!rnet_ring_get(&s->remote[seat], tick, nullptr)) {
            rnet_input_send_bundle(s);
            return RNET_ADMIT_WAIT_REMOTE_INPUT;
        }
    }
    RNetInput entries[RNET_MAX_SEATS];
    if (!collect(s, tick, entries)) return RNET_ADMIT_WAIT_LOCAL_INPUT;
    for (int seat = 0; seat < s->cfg.seats; ++seat) entries[seat].tick = tick;
    const uint32_t hash = input_hash(tick, entries, s->cfg.seats);
    if (!prepare_wire_confirm(s, tick) || s->desync) return s->desync ? RNET_ADMIT_DESYNC : RNET_ADMIT_WAIT_CONFIRM;
    uint32_t stored = 0;
    if (local_confirm(s, tick, &stored) && stored != hash) {
        set_desync(s, tick, hash, stored);
        return RNET_ADMIT_DESYNC;
    }
    const uint32_t idx = tick % RNET_RING_SIZE;
    for (int seat = 0; seat < s->cfg.seats; ++seat) {
        if (is_local(s, seat) || !occupied(s, seat)) continue;
        const RNetConfirm& rc = s->remote_confirm[idx][seat];
        // A missing confirmation, or one left over from another tick, means waiting and not a
        // desync. Only when all occupied remote seats have confirmed the same hash does the game
        // get the inputs.
        if (!rc.valid || rc.tick != tick || rc.hash != hash) {
            rnet_input_send_bundle(s);
            return RNET_ADMIT_WAIT_CONFIRM;
        }
    }
    s->cb.publish(tick, entries, s->cfg.seats, s->cb.user);
    return RNET_ADMIT_OK;
}

}  // namespace

// The first sample, taken at tick 0, lands on tick delay, so nothing would ever fill the ticks
// before it: with delay 3 these are 0, 1 and 2. Entries already present are kept.
void rnet_input_store_neutral_prefix(RNetSession* s) {
    for (uint32_t t = 0; t < s->committed_delay; ++t)
        if (!rnet_ring_get(&s->local_ring, t, nullptr)) {
            const RNetInput e = neutral(t);
            rnet_ring_store(&s->local_ring, &e);
        }
}

// Sends the newest local inputs up to tick + delay, repeating earlier ones so that a lost datagram
// is made good by the next. Does nothing for an observer or while inputs are frozen or sending is
// suppressed.
void rnet_input_send_bundle(RNetSession* s) {
    if (s->is_observer || s->hs_state != 3 || s->inputs_frozen || s->send_suppressed) return;
    const uint64_t now = rnet_session_now(s);
    const uint32_t tip = s->tick + s->committed_delay;
    // Callers may retry as often as they like: the same tip goes out again only after 8 ms, a new
    // tip at once.
    if (s->bundle_sent && s->last_bundle_tip == tip && now >= s->last_bundle_ms && now - s->last_bundle_ms < 8) return;
    const uint32_t pred = s->cfg.prediction;
    // With prediction 4, delay 3 gives 4 ticks and, at tip 103, a start of 100; delay 5 gives 6
    // ticks, from 100 to 105.
    const uint32_t span = s->committed_delay < pred ? std::max<uint32_t>(pred, 1) : uint32_t(s->committed_delay) + 1;
    uint32_t start = tip + 1 >= span ? tip + 1 - span : 0;
    // Reaches further back to the first tick not yet acknowledged, but covers 64 ticks at most.
    // Tip 103 with 90 acknowledged starts at 91; tip 200 with 100 acknowledged starts at 137.
    if (s->acked_tick < tip) {
        const uint32_t from =
            (tip < 64 || uint64_t(tip) < uint64_t(s->acked_tick) + 65) ? s->acked_tick + 1 : tip - 63;
        start = std::min(start, from);
    }
    // The acknowledgement speaks for one seat only, the one after the local seat, wrapping around
    // at the last. With two seats that is the other player.
    const RNetInputRing& next = s->remote[(s->cfg.local_slot + 1) % s->cfg.seats];
    const uint32_t ack = rnet_ring_highest_valid(&next);

    RNetInput group[RNET_MAX_INPUT_ENTRIES];
    int count = 0;
    bool sent = false;
    auto flush = [&] {
        if (count == 0) return;
        uint8_t buf[RNET_MAX_DATAGRAM];
        const int len = rnet_proto_encode_input(buf, sizeof buf, rnet_magic(s), rnet_sid(s), s->wire_slot,
                                                s->generation, ack, group, count);
        rnet_session_send_raw(s, buf, len);
        ++s->tx_input_datagrams;
        sent = true;
        count = 0;
    };
    for (uint32_t t = start;; ++t) {
        // count moves only for ticks the ring holds, so gaps are skipped. Flushing as soon as the
        // group is full keeps group[count] inside the array.
        if (rnet_ring_get(&s->local_ring, t, &group[count]) && ++count == RNET_MAX_INPUT_ENTRIES) flush();
        if (t == tip) break;
    }
    flush();
    // Without this check, an empty ring would start the 8 ms pause and hold back the first real
    // bundle.
    if (sent) {
        s->last_bundle_ms = stamp(now);
        s->last_bundle_tip = tip;
        s->bundle_sent = 1;
    }
}

void rnet_input_on_message(RNetSession* s, const RNetMessage& m) {
    switch (m.type) {
    case RNET_MSG_INPUT: on_input(s, m); break;
    case RNET_MSG_INPUT_CONFIRM: on_confirm(s, m); break;
    case RNET_MSG_DELAY_SYNC: on_delay_sync(s, m); break;
    case RNET_MSG_BYE:
        // A goodbye that carries this peer's own wire slot does not end the session.
        if (m.slot != s->wire_slot) s->bye_received = 1;
        break;
    default: break;
    }
}

// Repeats the announced change about every 50 ms until its tick comes, because a single datagram
// may be lost.
void rnet_input_pump_delay_sync(RNetSession* s) {
    if (s->hs_state != 3 || !s->delay_pending) return;
    const uint64_t now = rnet_session_now(s);
    if (s->last_delay_sync_ms == 0 || (now >= s->last_delay_sync_ms && now - s->last_delay_sync_ms >= 50))
        send_delay_sync(s, now);
}

extern "C" {

int rnet_session_try_admit(RNetSession* s, uint32_t tick) {
    if (!s) return 0;
    const uint32_t code = admit(s, tick);
    record_admission(s, code);
    return code == RNET_ADMIT_OK;
}

void rnet_session_advance(RNetSession* s) {
    if (!s) return;
    ++s->tick;
    apply_due_delay(s);
}

// Moves only the tick, forwards or backwards; the rings and confirmations keep their contents.
void rnet_session_set_sim_tick(RNetSession* s, uint32_t tick) {
    if (!s) return;
    s->tick = tick;
    apply_due_delay(s);
}

uint8_t rnet_session_committed_delay(const RNetSession* s) { return s ? s->committed_delay : 0; }

// Announces a new delay for a later tick, so that all sides can switch together. Returns 0 when
// the session is not running or the delay is already in force with no change pending.
int rnet_session_request_delay_change(RNetSession* s, uint8_t delay) {
    if (!s || s->hs_state != 3) return 0;
    const uint8_t target = std::clamp(delay, kMinDelay, kMaxDelay);
    // The lead gives the announcement and its repeats time to arrive: at tick 100 with delay 3 the
    // change falls on tick 114.
    const uint32_t candidate = s->tick + 2u * s->committed_delay + 8;
    if (target == s->committed_delay && !s->delay_pending) return 0;
    // Asking again for the same target keeps the tick already announced; otherwise repeated
    // requests would keep pushing the change back.
    if (!s->delay_pending || s->tick >= s->pending_tick || s->pending_delay != target) {
        s->delay_pending = 1;
        s->pending_delay = target;
        s->pending_tick = candidate;
    }
    send_delay_sync(s, rnet_session_now(s));
    return 1;
}

int rnet_session_input_desync(const RNetSession* s, uint32_t* tick, uint32_t* local_hash, uint32_t* other_hash) {
    if (!s || !s->desync) return 0;
    if (tick) *tick = s->desync_tick;
    if (local_hash) *local_hash = s->desync_local;
    if (other_hash) *other_hash = s->desync_other;
    return 1;
}

// Fills each gap from the current tick to tick + delay and sends the result, without admitting
// anything. Entries already stored are not sampled again.
int rnet_session_prepare_local_tip(RNetSession* s, uint32_t tick) {
    if (!s || s->hs_state != 3 || tick != s->tick) return 0;
    const uint32_t d = s->committed_delay;
    for (uint32_t t = tick;; ++t) {
        if (!rnet_ring_get(&s->local_ring, t, nullptr)) {
            // Each tick is asked for as the admission that stores it under this delay would
            // have asked: after a delay increase a source that knows its ticks stays on them.
            RNetInput e{};
            // At tick 100 with delay 5, tick 105 is asked for as 100 and 104 as 99. Below d there
            // is no earlier tick to name, so the current one is used.
            s->cb.sample_local(t >= tick + d || t < d ? tick : t - d, &e, s->cb.user);
            e.len = std::min<uint16_t>(e.len, RNET_MAX_PAYLOAD);
            e.valid = 1;
            e.tick = t;
            rnet_ring_store(&s->local_ring, &e);
        }
        if (t == tick + d) break;
    }
    rnet_input_send_bundle(s);
    return 1;
}

// Stores the same payload for the ticks from the current one up to, but not including, tick +
// delay, replacing what was there. The entry at tick + delay is left for admit to sample.
void rnet_session_prime_delay_inputs(RNetSession* s, const uint8_t* payload, size_t len) {
    if (!s || s->hs_state != 3 || !payload || len < 1 || len > RNET_MAX_PAYLOAD) return;
    for (uint32_t i = 0; i < s->committed_delay; ++i) {
        RNetInput e{};
        e.tick = s->tick + i;
        e.len = uint16_t(len);
        std::memcpy(e.payload, payload, len);
        e.valid = 1;
        rnet_ring_store(&s->local_ring, &e);
    }
    // Clearing the send record and the suppression lets the bundle go out at once, without the 8
    // ms pause. Suppression stays off afterwards.
    s->bundle_sent = 0;
    s->last_bundle_ms = 0;
    s->send_suppressed = 0;
    const int32_t frozen = s->inputs_frozen;
    // rnet_input_send_bundle refuses while inputs are frozen, so the freeze is lifted for this one
    // send and then restored.
    s->inputs_frozen = 0;
    rnet_input_send_bundle(s);
    s->inputs_frozen = frozen;
}

// Restarts the exchange at tick 0. Each peer must do this equally often, since messages with
// another generation are ignored. The committed delay and the stall statistics remain. With a
// delay above 0, the first ticks must be filled again before admit can pass them, and sending
// stays off until it is released.
void rnet_session_hard_resync(RNetSession* s) {
    if (!s) return;
    rnet_ring_clear(&s->local_ring);
    for (RNetInputRing& r : s->remote) rnet_ring_clear(&r);
    std::memset(s->local_confirm, 0, sizeof s->local_confirm);
    std::memset(s->remote_confirm, 0, sizeof s->remote_confirm);
    std::memset(s->confirm_sent_ms, 0, sizeof s->confirm_sent_ms);
    std::memset(s->arrival, 0, sizeof s->arrival);
    s->desync = 0;
    s->desync_tick = s->desync_local = s->desync_other = 0;
    s->bundle_sent = 0;
    s->last_bundle_ms = 0;
    s->last_bundle_tip = 0;
    s->tick = 0;
    s->acked_tick = 0;
    s->delay_pending = 0;
    ++s->generation;
    s->send_suppressed = 1;
}

void rnet_session_set_input_send_suppress(RNetSession* s, int on) {
    if (s) s->send_suppressed = on ? 1 : 0;
}

int rnet_session_peek_input(const RNetSession* s, int seat, uint32_t tick, RNetInput* out) {
    if (!s || seat < 0 || seat >= s->cfg.seats) return 0;
    return rnet_ring_get(is_local(s, seat) ? &s->local_ring : &s->remote[seat], tick, out);
}

// Unlike rnet_session_peek_input, it reports an empty seat as present with a neutral entry. A null
// out is accepted only for such a seat.
int rnet_session_peek_remote_input(const RNetSession* s, int seat, uint32_t tick, RNetInput* out) {
    if (!s || seat < 0 || seat >= s->cfg.seats || is_local(s, seat)) return 0;
    if (occupied(s, seat)) return out ? rnet_ring_get(&s->remote[seat], tick, out) : 0;
    if (out) *out = neutral(tick);
    return 1;
}

// 0xFFFFFFFF means that no arrival is known for this tick; real ages are capped one below it so
// that the two cannot be confused.
uint32_t rnet_session_remote_arrival_age_ms(const RNetSession* s, int seat, uint32_t tick) {
    if (!s || seat < 0 || seat >= s->cfg.seats || is_local(s, seat)) return 0xFFFFFFFFu;
    const RNetArrival& a = s->arrival[seat][tick % RNET_RING_SIZE];
    if (!a.when_ms || a.tick != tick) return 0xFFFFFFFFu;
    const uint64_t now = rnet_session_now(s);
    return now > a.when_ms ? uint32_t(std::min<uint64_t>(now - a.when_ms, 0xFFFFFFFEu)) : 0;
}

void rnet_session_clear_remote_inputs(RNetSession* s) {
    if (!s) return;
    for (int seat = 0; seat < RNET_MAX_SEATS; ++seat)
        if (!is_local(s, seat)) rnet_ring_clear(&s->remote[seat]);
    // With nothing acknowledged, the next bundle reaches back as far as it may: at tip 103 it
    // covers ticks 40 to 103.
    s->acked_tick = 0;
}

// A goodbye is final: once it has been received, this no longer renews the peer's sign of life.
void rnet_session_touch_peer_liveness(RNetSession* s) {
    if (s && !s->bye_received) s->last_arrival_ms = stamp(rnet_session_now(s));
}

// Keeps confirmations flowing while this side is not admitting ticks, so that a peer waiting for
// them can go on. Nothing is sampled or published.
void rnet_session_refresh_confirms(RNetSession* s) {
    if (!s || s->hs_state != 3 || s->inputs_frozen || s->desync) return;
    confirm_window(s, s->tick);
}

// Tells only that confirmations of this tick have arrived from all occupied remote seats; their
// hashes are not compared here.
int rnet_session_peer_confirmed(const RNetSession* s, uint32_t tick) {
    if (!s) return 0;
    const uint32_t idx = tick % RNET_RING_SIZE;
    for (int seat = 0; seat < s->cfg.seats; ++seat) {
        if (is_local(s, seat) || !occupied(s, seat)) continue;
        const RNetConfirm& rc = s->remote_confirm[idx][seat];
        if (!rc.valid || rc.tick != tick) return 0;
    }
    return 1;
}

// A goodbye counts even with a timeout of 0, which otherwise turns the check off.
int rnet_session_peer_disconnected(const RNetSession* s, uint32_t timeout_ms) {
    if (!s) return 0;
    if (s->bye_received) return 1;
    if (timeout_ms == 0) return 0;
    const uint64_t now = rnet_session_now(s);
    if (s->last_arrival_ms) return now > s->last_arrival_ms && now - s->last_arrival_ms >= timeout_ms;
    if (s->hs_state != 1 && s->hs_state != 3) return 0;
    // Before the first arrival the limit is far longer, leaving time to connect: a timeout of 1000
    // ms gives 90 seconds, one of 5000 ms gives 300.
    const uint64_t limit = std::max<uint64_t>(60ull * timeout_ms, 90000);
    return now > s->created_ms && now - s->created_ms > limit;
}

int rnet_session_send_bye(RNetSession* s) {
    if (!s || s->transport.kind == 0) return -1;
    uint8_t buf[RNET_MAX_DATAGRAM];
    const int len = rnet_proto_encode_bye(buf, sizeof buf, rnet_magic(s), rnet_sid(s), s->wire_slot);
    // Sent three times because a datagram can be lost and no answer is awaited. The result is 0
    // whether or not the sends succeeded.
    for (int i = 0; i < 3; ++i) rnet_session_send_raw(s, buf, len);
    return 0;
}

const char* rnet_admit_stall_name(uint32_t code) {
    // Indexed by the admission code, so the order must follow the values of the RNET_ADMIT
    // constants.
    static const char* const kNames[] = {"ok",    "not_running",      "state_xfer",        "sim_mismatch",
                                         "desync", "wait_local_input", "wait_remote_input", "wait_confirm"};
    return code < sizeof kNames / sizeof kNames[0] ? kNames[code] : "unknown";
}

}  // extern "C"
