// The session pump and the barriers that change machine state outside the admitted inputs:
// memory-card agreement at the start of a match, synchronised saves and synchronised loads.
// The host (seat 0) starts each one; guests answer its probes and take its transfers.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/switches.h"
#include "netplay/rnet/rnet_proto.h"
#include "netplay/rollback/rb_engine.h"
#include "netplay/rollback/rb_media.h"
#include "netplay/rollback/rbe_sched.h"
#include "netplay/session/netplay.h"
#include "netplay/session/np_state.h"
#include "netplay/session/rollback_side.h"
#include "runtime/sio/memcard.h"
#include "savestate/slots.h"

// Keeps both peers' machines identical with a state machine in g_np.barrier_state, moved on a step
// at a time by each pump, so nothing here blocks. The host offers a size and checksum by probe; a
// guest that holds the same bytes agrees, and a miss makes the host send its own bytes as a
// transfer. A save first arms both sides for one target tick, and a load passes through states 9
// and 10, where both sides restart their input streams. New barriers start from state 0 with no
// transfer running. Answers already given are remembered apart from g_np, so that repeated probes
// do no harm.
int np_identity_step();

namespace {

constexpr uint32_t kReadyWord = 0x4C4F4144u;  // "LOAD"
// Four header bytes, of which the first two are the presence flags, then the images: card 0 starts
// at byte 4 and card 1 at 4 + 131,072 = 131,076.
constexpr uint32_t kCardBlob = 8 + 2 * MEMCARD_BYTES - 4;  // 262,148 bytes
// The same four-byte header, with byte 0 as the presence flag, but room for one image: 131,076
// bytes.
constexpr uint32_t kUpload = 4 + MEMCARD_BYTES;
// Save and load probes each come in two forms told apart by size. A save probe of size 0 arms the
// save and carries the target tick in its value; a load probe of size 0 with kReadyWord asks
// whether the load is applied. With a size, the value is the slot file's checksum.
enum : uint8_t { kProbeSave = 0, kProbeLoad = 1, kProbeCards = 2, kProbeMediaKf = 3 };
// Each op must keep its direction: kOpUpload goes from guest to host, the others from host to
// guest. take_transfer tells sender from receiver by this alone.
enum : uint8_t { kOpSave = 0, kOpLoad = 1, kOpCards = 2, kOpMediaKf = 3, kOpUpload = 5 };

int s_pending_save_slot = -1;
// A save-barrier probe this guest has answered. The host resends a probe until its answer
// arrives, so a resend can arrive after the barrier moved on: a late arm taken afresh would save
// again at a later tick (over the slot both peers just agreed on) and hold the guest for a hash
// probe that never comes, and a late hash probe would reset whatever barrier runs by then. A
// resend gets the answer already given and changes nothing. Ticks restart only with a load's
// resync, which forgets both.
struct AnsweredProbe {
    // An armed save is valid before it is answered, as the answer waits for the local write.
    // `resent` limits the log to one line per probe.
    bool valid = false, answered = false, resent = false;
    uint8_t slot = 0;
    uint32_t size = 0, value = 0;
    int match = 0;
    uint64_t at_ms = 0;  // when it was answered
    // For an arm probe the compared value is the target tick; for a hash probe it is the checksum.
    bool same(uint8_t sl, uint32_t sz, uint32_t v) const { return valid && slot == sl && size == sz && value == v; }
};
AnsweredProbe s_save_arm, s_save_hash;
// The load barrier's probes repeat unchanged from one load of a slot to the next, so a resend
// is told from a new load by time: the guest takes the same probe as a resend for
// kLateProbeMs after answering it, and the host starts no load for kLoadSettleMs after the
// last one, longer than that. A late hash probe taken afresh loaded the slot a second time
// behind the host's back, and a late ready probe held inputs frozen with no answer to come:
// either way the peers' input streams parted for good.
constexpr uint64_t kLateProbeMs = 1500;
// The 500 ms margin holds across the link: the guest's window starts when it answers, and the
// host's wait starts later, when that answer has arrived.
constexpr uint64_t kLoadSettleMs = 2000;
AnsweredProbe s_load_hash, s_load_ready;
// 0 means that no load has finished yet, so the settling check is skipped.
uint64_t s_load_end_ms = 0;
// A media key-frame probe waiting for its episode: since when, and which one.
constexpr uint64_t kKfProbeOrphanMs = 1000;
// 0 means that no probe is being timed.
uint64_t s_kf_probe_seen_ms = 0;
uint32_t s_kf_probe_size = 0, s_kf_probe_value = 0;

// A spectator counts as a guest even in seat 0, so it answers probes and starts no barrier.
bool host() { return g_np.local_slot == 0 && !g_np.spectator; }

bool xfer_busy() { return rnet_session_state_busy(g_np.session) != 0; }

// The card images blob: presence bytes, then both raw images. False when it cannot be built.
bool build_card_blob(std::vector<uint8_t>& blob) {
    // The zero fill matters for the checksum: an absent card contributes the same zero bytes on
    // both peers, so two machines without that card still agree.
    blob.assign(kCardBlob, 0);
    for (uint32_t n = 0; n < 2; ++n) {
        if (!memcard_is_present(n)) continue;
        if (memcard_export_raw(n, blob.data() + 4 + n * MEMCARD_BYTES) != 0) return false;
        blob[n] = 1;
    }
    return true;
}

// Reads the whole slot file and sums it. The outputs are written on success alone, so callers must
// test the result before they use them.
bool slot_crc(int slot, uint32_t* size, uint32_t* crc) {
    uint8_t* data = nullptr;
    size_t n = 0;
    if (!savestate_read_slot(slot, &data, &n) || !data) return false;
    *size = uint32_t(n);
    *crc = rnet_checksum(data, n);
    std::free(data);
    return true;
}

// Opens state 9 and drops every input admitted or staged before the load, since those belong to
// the machine being replaced. Clearing load_sync_committed is what lets commit_load_sync run again
// for this load.
void enter_load_applying() {
    g_np.barrier_state = 9;
    g_np.load_applied = g_np.ready_acked = g_np.load_sync_committed = g_np.load_apply_failed = 0;
    g_np.admitted = g_np.staged_for_tick = g_np.staged_valid = g_np.live_valid = 0;
}

// Resynchronises the session after an applied load, once per load.
void commit_load_sync() {
    // Both the guest's ready answer and the host's state 10 come through here; a second resync for
    // the same load would restart the ticks again.
    if (g_np.load_sync_committed) return;
    RNetSession* s = g_np.session;
    // Input sending is held before the resync, so the old stream stops before the new one is set
    // up.
    rnet_session_set_input_send_suppress(s, 1);
    rnet_session_hard_resync(s);
    // Ticks restart here, so an old record could match a new save. If slot 0 was saved at target
    // tick 500 before the load, a save aimed at tick 500 after it would pass for a resend and be
    // skipped.
    s_save_arm = s_save_hash = AnsweredProbe{};
    // enter_load_applying cleared staged_valid, so a staged pad found here was taken after the
    // load was applied. Lockstep keeps it; rollback starts from the neutral pad.
    PsxNetPad pad = g_np.staged_valid && !g_np.rollback ? g_np.staged_pad : np_neutral_pad();
    // In rollback the peer may play the first ticks after the load before these rows reach it
    // (its resync can even drop them): they hold the idle digital pad its guess holds too.
    if (g_np.rollback) pad.analog = 0;
    uint8_t payload[8];
    np_pad_to_payload(pad, payload);
    rnet_session_prime_delay_inputs(s, payload, sizeof payload);
    // The primed pad also becomes the staged one, so the local side continues from the same input
    // that fills the delay.
    g_np.staged_pad = pad;
    g_np.staged_valid = 1;
    np_rb_on_load_sync();
    g_np.load_sync_committed = 1;
    g_np.admitted = g_np.staged_for_tick = 0;
    // Both machines now hold the same loaded state: a movie's desync hold has nothing to wait for.
    if (g_np.rollback) psx_netplay_rb_clear_fmv_desync_hold("netplay load sync");
}

// Reports and fails the start but leaves barrier_state alone; a caller inside a barrier has to set
// it to 0 itself.
void fail_card_start(const char* what) {
    std::fprintf(stderr, "kelvaroth: netplay MEMCARD %s — cannot agree the memory cards; ending the start\n", what);
    np_fail_start("netplay_memcard_failed");
}

// ---- Guest side: answering the host's probes.
// Answers the pending probe and remembers the answer for its resends.
void answer_probe(AnsweredProbe& p, uint8_t slot, uint32_t size, uint32_t value, int match) {
    // Replaces the whole record, which also clears `resent`, and stamps the time from which
    // load_probe_resent counts.
    rnet_session_state_probe_reply(g_np.session, match);
    p = AnsweredProbe{true, true, false, slot, size, value, match, rbe_mono_ms()};
}

void say_resent(AnsweredProbe& p, const char* barrier, const char* what) {
    if (p.resent) return;  // a link that delays one resend delays the next few too
    p.resent = true;
    std::fprintf(stderr,
                 "kelvaroth: netplay guest %s slot=%u — %s probe resent after the barrier moved on; answered as before\n",
                 barrier, unsigned(p.slot), what);
}

void answer_save_resend(AnsweredProbe& p, const char* what) {
    // An arm that was left before its answer has no result to repeat; its `match` of 0 would read
    // as a failed save, so the probe is closed without a reply.
    if (p.answered) rnet_session_state_probe_reply(g_np.session, p.match);
    else rnet_session_state_probe_finish(g_np.session);
    say_resent(p, "save", what);
}

// A load probe this guest answered a moment ago, sent again while its answer travelled.
bool load_probe_resent(AnsweredProbe& p, uint8_t slot, uint32_t size, uint32_t value, const char* what) {
    // The limit itself already counts as a new probe: after an answer at 10,000 ms, a repeat at
    // 11,499 is a resend and one at 11,500 starts a new load.
    if (!p.same(slot, size, value) || rbe_mono_ms() - p.at_ms >= kLateProbeMs) return false;
    rnet_session_state_probe_reply(g_np.session, p.match);
    // A miss keeps inputs frozen for the transfer that follows it; that one is already done.
    if (!p.match) rnet_session_state_probe_finish(g_np.session);
    say_resent(p, "load", what);
    return true;
}

// Handles the one pending probe. Returning without a reply leaves it pending, so the next pump
// comes back to the same probe; the branches use this to wait for local work. The size 0 forms
// must be tested before the hash forms of the same mode.
void guest_answer_probe() {
    uint8_t mode = 0, slot = 0;
    uint32_t size = 0, value = 0;
    if (!rnet_session_state_probe_pending(g_np.session, &mode, &slot, &size, &value)) return;
    RNetSession* s = g_np.session;
    if (mode == kProbeMediaKf) {
        // Answered once this peer follows the key-frame realignment the probe belongs to. A
        // pending probe freezes this peer's inputs: one for an episode that never comes (refused
        // here, or given up by the host) would stall both peers for good, so it is dropped.
        if (!g_np.rollback) return;
        if (!rb_media_kf_episode()) {
            const uint64_t now = rbe_mono_ms();
            // A different size or value is another probe and restarts the clock, so it gets its
            // own full wait. A clock reading of 0 is stored as 1 because 0 means unset.
            if (!s_kf_probe_seen_ms || s_kf_probe_size != size || s_kf_probe_value != value) {
                s_kf_probe_seen_ms = now ? now : 1;
                s_kf_probe_size = size;
                s_kf_probe_value = value;
            }
            // A running rollback may still bring the episode, so it puts off the drop however long
            // it takes. Otherwise a probe first seen at 5,000 ms is dropped from 6,000 ms on.
            if (psx_netplay_rb_active() || now - s_kf_probe_seen_ms < kKfProbeOrphanMs) return;
            rnet_session_state_probe_finish(s);
            s_kf_probe_seen_ms = 0;
            std::fprintf(stderr,
                         "kelvaroth: rb MEDIA-KF probe dropped bytes=%u crc=%08x \xE2\x80\x94 no key-frame episode took it "
                         "up in %u ms\n",
                         size, value, unsigned(kKfProbeOrphanMs));
            return;
        }
        // The episode has arrived, so the next probe must start its wait afresh.
        s_kf_probe_seen_ms = 0;
        // The test switch forces a miss, which makes the host's transfer run even when the bytes
        // agree.
        const int same = kv::switch_on(kv::Switch::TestRbMediaKfMiss) ? 0 : psx_netplay_rb_media_kf_probe_match(size, value);
        rnet_session_state_probe_reply(s, same);
        std::fprintf(stderr, "kelvaroth: rb MEDIA-KF probe answer bytes=%u crc=%08x %s\n", size, value,
                     same ? "match \xE2\x80\x94 local pin sealed" : "miss (transfer follows)");
        return;
    }
    if (mode == kProbeCards) {
        std::vector<uint8_t> blob;
        // Failing to build the local blob counts as a miss, so the host's cards are sent instead.
        const bool same = build_card_blob(blob) && size == blob.size() && value == rnet_checksum(blob.data(), blob.size());
        rnet_session_state_probe_reply(s, same ? 1 : 0);
        // On a match no transfer follows, so readiness is set here; on a miss it is set once the
        // host's cards are imported.
        if (same) g_np.cards_ready = 1;
        return;
    }
    if (mode == kProbeSave && size == 0) {
        // The same arm outside state 4 is a resend. Inside state 4 it is the probe still pending
        // from an earlier pump, which must go on to the completion check below.
        if (g_np.barrier_state != 4 && s_save_arm.same(slot, 0, value)) {
            answer_save_resend(s_save_arm, "arm");
            return;
        }
        if (g_np.barrier_state != 4) {
            s_save_arm = AnsweredProbe{true, false, false, slot, 0, value, 0};
            // The new save may give the same size and checksum as an earlier one, and its hash
            // probe must be judged against the new file, not answered from the old record.
            s_save_hash = AnsweredProbe{};
            g_np.barrier_state = 4;
            g_np.barrier_slot = slot;
            g_np.save_target_tick = value;
            g_np.save_staged = g_np.guest_save_acked = 0;
            std::fprintf(stderr, "kelvaroth: netplay guest save slot=%u — armed target sim=%u\n", unsigned(slot), value);
        }
        // The reply is held back until the local write is over, because the host takes its arrival
        // as the sign that this side has finished.
        if (g_np.save_staged && !savestate_pending() && !g_np.guest_save_acked) {
            if (savestate_take_save_failed() || !savestate_slot_exists(slot)) {
                answer_probe(s_save_arm, slot, 0, value, 0);
                std::fprintf(stderr,
                             "kelvaroth: netplay guest save slot=%u — local write failed (no safe resume PC) — aborting\n",
                             unsigned(slot));
                // Leaving state 4 ends the hold. The host still sends its hash probe, and a miss
                // there brings its file over.
                g_np.barrier_state = 0;
            } else {
                answer_probe(s_save_arm, slot, 0, value, 1);
                // The state stays 4 on purpose: this peer holds at the saved tick until the hash
                // probe settles the slot.
                g_np.guest_save_acked = 1;
                std::fprintf(stderr,
                             "kelvaroth: netplay guest save slot=%u — local write done @ target sim pc=0x%08X (frozen "
                             "until hash probe)\n",
                             unsigned(slot), savestate_last_save_pc());
            }
        }
        return;
    }
    if (mode == kProbeSave) {
        if (s_save_hash.same(slot, size, value)) {
            answer_save_resend(s_save_hash, "hash");
            return;
        }
        uint32_t sz = 0, crc = 0;
        const bool same = slot_crc(slot, &sz, &crc) && sz == size && crc == value;
        answer_probe(s_save_hash, slot, size, value, same ? 1 : 0);
        if (same) {
            g_np.barrier_state = 0;
            std::fprintf(stderr, "kelvaroth: netplay guest save slot=%u — hashes match, skip transfer\n", unsigned(slot));
        } else {
            // Waits in state 6 for the host's kOpSave transfer, which sets the state back to 0.
            g_np.barrier_state = 6;
        }
        return;
    }
    if (mode == kProbeLoad && size == 0 && value == kReadyWord) {
        if (load_probe_resent(s_load_ready, slot, size, value, "ready")) return;
        // The probe stays pending while the local load runs and is looked at again on the next
        // pump.
        if (g_np.barrier_state == 9 && !g_np.load_applied) return;  // still applying
        if (g_np.barrier_state == 9) g_np.barrier_state = 10;
        if (g_np.barrier_state != 10 && !g_np.load_applied) return;
        // The host resynchronises on receiving this answer, so it may go out only when the load
        // here has been applied.
        answer_probe(s_load_ready, slot, size, value, 1);
        commit_load_sync();
        if (!g_np.ready_acked) {
            g_np.ready_acked = 1;
            std::fprintf(stderr, "kelvaroth: netplay load slot=%u — ready acked, waiting lockstep…\n", unsigned(slot));
        }
        return;
    }
    if (mode == kProbeLoad) {
        if (load_probe_resent(s_load_hash, slot, size, value, "hash")) return;
        uint32_t sz = 0, crc = 0;
        bool same = slot_crc(slot, &sz, &crc) && sz == size && crc == value;
        char why[128] = "";
        if (same && !savestate_slot_compatible(slot, why, sizeof why)) {
            std::fprintf(stderr, "kelvaroth: netplay guest load slot=%u — hash matched but unloadable (%s); requesting transfer\n",
                         unsigned(slot), why[0] ? why : "incompatible");
            same = false;
        }
        answer_probe(s_load_hash, slot, size, value, same ? 1 : 0);
        // The ready probe is identical for every load. An old record less than 1.5 s old would
        // answer the new one as a resend, before this load had been applied.
        s_load_ready = AnsweredProbe{};
        g_np.barrier_slot = slot;
        if (!same) {
            g_np.barrier_state = 8;
            std::fprintf(stderr, "kelvaroth: netplay guest load slot=%u — hash miss, waiting for transfer…\n", unsigned(slot));
        } else if (g_np.barrier_state != 9 && g_np.barrier_state != 10) {
            savestate_request_load_protocol(slot);
            enter_load_applying();
            std::fprintf(stderr, "kelvaroth: netplay guest load slot=%u — hashes match, applying…\n", unsigned(slot));
        }
        return;
    }
}

// Takes a completed transfer and acts on it.
void take_transfer() {
    RNetSession* s = g_np.session;
    uint8_t op = 0, value = 0;
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    if (!rnet_session_state_take_ready(s, &op, &value, &data, &size)) return;
    // The bytes are copied out before the finish below ends the transfer, so the later steps do
    // not depend on the session's buffer.
    const std::vector<uint8_t> blob(data, data + size);
    // On the host, op 5 is a card received and op 1 its own card blob sent; on the guest it is the
    // other way round.
    const bool mine = host() ? op != kOpUpload : op == kOpUpload;  // the sender sees its own transfer complete
    rnet_session_state_finish(s, 0);
    switch (op) {
    case kOpMediaKf:
        if (mine) {
            std::fprintf(stderr, "kelvaroth: rb MEDIA-KF transfer done (%zu bytes)\n", blob.size());
        } else if (!g_np.rollback || !psx_netplay_rb_media_kf_on_ready(blob.data(), blob.size())) {
            std::fprintf(stderr, "kelvaroth: rb MEDIA-KF ignored (%zu bytes) \xE2\x80\x94 no key-frame load waits\n",
                         blob.size());
        }
        return;
    case kOpUpload:
        if (mine) {
            g_np.barrier_state = 0;
            return;
        }
        // Only the seat that holds the second card may replace it; an upload from another seat
        // ends the barrier without settling the card.
        if (!g_np.guest_memcard || value != np_guest_card_slot()) {
            std::fprintf(stderr, "kelvaroth: netplay ignoring MEMCARD upload from seat %u (guest_memcard=%d)\n",
                         unsigned(value), g_np.guest_memcard);
            g_np.barrier_state = 0;
            g_np.admitted = 0;
            return;
        }
        // A sender without a usable card sends just four zero bytes, which fails the size test and
        // leaves the host's cards in use.
        if (blob.size() >= kUpload && blob[0]) {
            // The binding must come before the import, so that the guest's card goes into the
            // sandbox.
            psx_netplay_bind_guest_saves();  // the host card sandbox
            if (memcard_import_raw(1, blob.data() + 4) == 0)
                std::fprintf(stderr, "kelvaroth: netplay MEMCARD upload — seat 1 card installed as slot 2 (%u bytes)\n",
                             unsigned(blob.size()));
            else
                std::fprintf(stderr, "kelvaroth: netplay MEMCARD upload — slot-2 import failed; using host cards\n");
        } else {
            std::fprintf(stderr, "kelvaroth: netplay MEMCARD upload — seat 1 has no card; using host cards\n");
        }
        // Set for an installed card, a failed import and a missing card alike, because
        // host_card_probe waits for it and the start could not go on otherwise.
        g_np.guest_card_settled = 1;
        g_np.barrier_state = 0;
        g_np.admitted = 0;
        return;
    case kOpCards:
        if (!mine) {
            // The size is tested before the loop, which reads up to byte 262,148 when both cards
            // are present.
            if (blob.size() < kCardBlob) {
                g_np.barrier_state = 0;
                return;
            }
            for (uint32_t n = 0; n < 2; ++n)
                if (blob[n] && memcard_import_raw(n, blob.data() + 4 + n * MEMCARD_BYTES) != 0) {
                    fail_card_start("import");
                    g_np.barrier_state = 0;
                    return;
                }
        }
        // Both sides get here: the guest after importing, the host when its own transfer is
        // complete.
        g_np.cards_ready = 1;
        g_np.barrier_state = 0;
        g_np.admitted = 0;
        return;
    case kOpSave:
        if (mine) {
            std::fprintf(stderr, "kelvaroth: netplay save slot=%u — transfer complete\n", unsigned(value));
            if (g_np.rollback) psx_netplay_rb_clear_fmv_desync_hold("netplay save");
        } else {
            uint32_t sz = 0, crc = 0;
            if (!savestate_write_slot(value, blob.data(), blob.size()))
                std::fprintf(stderr, "kelvaroth: netplay guest save slot=%u — write failed\n", unsigned(value));
            else if (slot_crc(value, &sz, &crc) && sz == blob.size() && crc == rnet_checksum(blob.data(), blob.size()))
                std::fprintf(stderr, "kelvaroth: netplay guest save slot=%u — synced (%zu bytes)\n", unsigned(value),
                             blob.size());
            else {
                // A slot that does not hold what the host saved would load another machine.
                char path[600];
                if (savestate_slot_path(value, path, sizeof path)) std::remove(path);
                std::fprintf(stderr, "kelvaroth: netplay guest save slot=%u — post-CRC mismatch; slot removed\n",
                             unsigned(value));
            }
        }
        g_np.barrier_state = 0;
        return;
    case kOpLoad:
        // The host starts its own load when the transfer is complete, not when it begins, so it
        // does not run ahead of a guest still receiving.
        if (mine) {
            savestate_request_load_protocol(value);
        } else {
            // The guest loads from memory, so the load does not depend on the slot file. That file
            // is written afterwards, and a later hash probe can match it.
            if (!savestate_request_load_blob_protocol(blob.data(), blob.size())) {
                std::fprintf(stderr, "kelvaroth: netplay guest load slot=%u — blob stage failed (%zu bytes, sandbox='%s')\n",
                             unsigned(value), blob.size(), savestate_dir());
                g_np.barrier_state = 0;
                return;
            }
            if (!savestate_write_slot(value, blob.data(), blob.size()))
                std::fprintf(stderr,
                             "kelvaroth: netplay guest load slot=%u — sandbox mirror failed (in-memory apply continues)\n",
                             unsigned(value));
        }
        g_np.barrier_slot = value;
        enter_load_applying();
        std::fprintf(stderr, "kelvaroth: netplay load slot=%u — applying after transfer…\n", unsigned(value));
        return;
    default:
        // An op this build does not know is dropped, never applied as a load.
        std::fprintf(stderr, "kelvaroth: netplay dropped a state transfer of unknown op %u\n", unsigned(op));
        return;
    }
}

// State 9: the local load finished or failed.
void check_local_load() {
    if (g_np.barrier_state != 9 || savestate_pending()) return;
    // Both results are taken in the same pass. If both are set, the completed load wins.
    const bool failed = savestate_take_load_failed() != 0;
    const bool done = savestate_take_load_completed() != 0 || g_np.load_applied;
    if (failed && !done) {
        std::fprintf(stderr, "kelvaroth: netplay load slot=%d — apply failed (incompatible or missing .pst) — aborting barrier\n",
                     g_np.barrier_slot);
        // A failed load leaves nothing to wait for: the exchange is closed, the state returns to 0
        // and input sending is released again.
        rnet_session_state_finish(g_np.session, 0);
        g_np.barrier_state = 0;
        g_np.load_apply_failed = 1;
        rnet_session_set_input_send_suppress(g_np.session, 0);
        return;
    }
    if (!done) return;
    // Called a second time to drop inputs admitted while the load ran. It also sets state 9 and
    // clears load_applied, so the two assignments below must follow it.
    enter_load_applying();
    g_np.barrier_state = 10;
    g_np.load_applied = 1;
    if (!host()) {
        std::fprintf(stderr, "kelvaroth: netplay guest load slot=%d — applied, waiting for host…\n", g_np.barrier_slot);
        return;
    }
    // The host asks once its own machine is loaded, so the guest's answer means that both are.
    if (rnet_session_state_probe(g_np.session, kProbeLoad, uint8_t(g_np.barrier_slot), 0, kReadyWord) == 0) {
        std::fprintf(stderr, "kelvaroth: netplay load slot=%d — applied, waiting for guest…\n", g_np.barrier_slot);
    } else {
        std::fprintf(stderr, "kelvaroth: netplay load slot=%d — ready probe failed\n", g_np.barrier_slot);
        g_np.barrier_state = 0;
        g_np.load_applied = 0;
        rnet_session_set_input_send_suppress(g_np.session, 0);
    }
}

// ---- Host side: states 2 to 10.
void host_states() {
    RNetSession* s = g_np.session;
    int match = 0;
    switch (g_np.barrier_state) {
    case 2:
        if (!rnet_session_state_probe_take_reply(s, &match)) return;
        // The finished probe is closed before any transfer begins in the same exchange.
        rnet_session_state_probe_finish(s);
        if (match) {
            g_np.cards_ready = 1;
            g_np.barrier_state = 0;
            return;
        }
        {
            std::vector<uint8_t> blob;
            if (!build_card_blob(blob)) {
                fail_card_start("export");
                g_np.barrier_state = 0;
                return;
            }
            if (rnet_session_state_begin(s, kOpCards, 0, blob.data(), uint32_t(blob.size())) != 0) {
                fail_card_start("transfer");
                g_np.barrier_state = 0;
                return;
            }
            g_np.barrier_state = 3;
        }
        return;
    case 4:
        if (!g_np.save_staged || savestate_pending()) return;
        // The guest's reply may still be due, so the arm probe is closed here before the barrier
        // is dropped.
        if (savestate_take_save_failed() || !savestate_slot_exists(g_np.barrier_slot)) {
            std::fprintf(stderr, "kelvaroth: netplay save slot=%d — local write failed (no safe resume PC) — aborting\n",
                         g_np.barrier_slot);
            rnet_session_state_probe_finish(s);
            g_np.barrier_state = 0;
            return;
        }
        // The reply matters here only as a sign that the guest's write is over; its match value is
        // not used. A guest whose write failed shows up as a miss in the hash probe that follows.
        if (!rnet_session_state_probe_take_reply(s, &match)) return;
        rnet_session_state_probe_finish(s);
        {
            uint32_t size = 0, crc = 0;
            // The checksum comes from the file as written, the same bytes that state 5 would send.
            if (slot_crc(g_np.barrier_slot, &size, &crc) &&
                rnet_session_state_probe(s, kProbeSave, uint8_t(g_np.barrier_slot), size, crc) == 0) {
                std::fprintf(stderr, "kelvaroth: netplay save slot=%d — hash probe (%u bytes, pc=0x%08X)\n",
                             g_np.barrier_slot, size, savestate_last_save_pc());
                g_np.barrier_state = 5;
            } else {
                std::fprintf(stderr, "kelvaroth: netplay save slot=%d — hash probe failed\n", g_np.barrier_slot);
                g_np.barrier_state = 0;
            }
        }
        return;
    case 5:
        if (!rnet_session_state_probe_take_reply(s, &match)) return;
        rnet_session_state_probe_finish(s);
        if (match) {
            std::fprintf(stderr, "kelvaroth: netplay save slot=%d — hashes match, skip transfer\n", g_np.barrier_slot);
            if (g_np.rollback) psx_netplay_rb_clear_fmv_desync_hold("netplay save");
            g_np.barrier_state = 0;
            return;
        }
        // A save with PC 0 has no address to resume from, so it is not copied to the guest.
        if (savestate_last_save_pc() == 0) {
            std::fprintf(stderr, "kelvaroth: netplay save slot=%d — refusing null-PC transfer\n", g_np.barrier_slot);
            g_np.barrier_state = 0;
            return;
        }
        {
            uint8_t* data = nullptr;
            size_t n = 0;
            if (savestate_read_slot(g_np.barrier_slot, &data, &n) && data &&
                rnet_session_state_begin(s, kOpSave, uint8_t(g_np.barrier_slot), data, uint32_t(n)) == 0) {
                std::fprintf(stderr, "kelvaroth: netplay save slot=%d — transferring %zu bytes to guest (pc=0x%08X)\n",
                             g_np.barrier_slot, n, savestate_last_save_pc());
                g_np.barrier_state = 6;
            } else {
                std::fprintf(stderr, "kelvaroth: netplay save slot=%d — transfer begin failed\n", g_np.barrier_slot);
                g_np.barrier_state = 0;
            }
            // Reached on both outcomes; freeing a null pointer does nothing.
            std::free(data);
        }
        return;
    case 7:
        if (!rnet_session_state_probe_take_reply(s, &match)) return;
        rnet_session_state_probe_finish(s);
        if (match) {
            // On a match the guest started its load when it answered, so the host starts its own
            // now and no bytes are sent.
            savestate_request_load_protocol(g_np.barrier_slot);
            enter_load_applying();
            std::fprintf(stderr, "kelvaroth: netplay load slot=%d — hashes match, applying…\n", g_np.barrier_slot);
            return;
        }
        {
            uint8_t* data = nullptr;
            size_t n = 0;
            g_np.load_applied = g_np.load_sync_committed = 0;
            if (savestate_read_slot(g_np.barrier_slot, &data, &n) && data &&
                rnet_session_state_begin(s, kOpLoad, uint8_t(g_np.barrier_slot), data, uint32_t(n)) == 0) {
                std::fprintf(stderr, "kelvaroth: netplay load slot=%d — transferring %zu bytes\n", g_np.barrier_slot, n);
                g_np.barrier_state = 8;
            } else {
                g_np.barrier_state = 0;
            }
            std::free(data);
        }
        return;
    case 10:
        // After the mutual ready the state stays 10, so ready_acked keeps this step from running
        // again on each pump.
        if (g_np.ready_acked || !rnet_session_state_probe_take_reply(s, &match)) return;
        rnet_session_state_probe_finish(s);
        commit_load_sync();
        g_np.ready_acked = 1;
        // A clock reading of 0 is stored as 1, since 0 means that no load has finished.
        s_load_end_ms = std::max<uint64_t>(rbe_mono_ms(), 1);
        std::fprintf(stderr, "kelvaroth: netplay load slot=%d — mutual ready, waiting lockstep…\n", g_np.barrier_slot);
        return;
    default: return;
    }
}

// Sends the guest player's own first card, which the host installs as the second. If the transfer
// cannot begin, no flag is set and the next pump tries again.
void guest_card_upload() {
    if (!g_np.guest_memcard || g_np.guest_card_sent || g_np.local_slot != np_guest_card_slot()) return;
    if (g_np.barrier_state != 0 || xfer_busy()) return;
    std::vector<uint8_t> up(kUpload, 0);
    if (memcard_is_present(0) && memcard_export_raw(0, up.data() + 4) == 0) {
        up[0] = 1;
    } else if (memcard_is_present(0)) {
        std::fprintf(stderr, "kelvaroth: netplay MEMCARD upload — local slot-1 export failed; telling host to use its own cards\n");
        // Cuts the blob to its header, which drops whatever a failed export left in the image and
        // tells the host that there is no card.
        up.assign(4, 0);
    } else {
        up.assign(4, 0);
    }
    if (rnet_session_state_begin(g_np.session, kOpUpload, uint8_t(g_np.local_slot), up.data(), uint32_t(up.size())) == 0) {
        g_np.guest_card_sent = 1;
        // State 1 lasts until take_transfer sees this upload complete.
        g_np.barrier_state = 1;
        std::fprintf(stderr, "kelvaroth: netplay MEMCARD upload — sending local slot-1 card to host (%u bytes)\n",
                     unsigned(up.size()));
    }
}

void host_card_probe() {
    // The probe waits until the guest's card is settled, because its checksum must cover the
    // second card as it will be played.
    if (!host() || g_np.card_probe_sent || g_np.cards_ready || !g_np.guest_card_settled) return;
    if (g_np.barrier_state != 0 || xfer_busy()) return;
    std::vector<uint8_t> blob;
    if (!build_card_blob(blob)) {
        fail_card_start("export");
        return;
    }
    if (rnet_session_state_probe(g_np.session, kProbeCards, 0, uint32_t(blob.size()),
                                 rnet_checksum(blob.data(), blob.size())) != 0) {
        fail_card_start("probe");
        return;
    }
    g_np.card_probe_sent = 1;
    g_np.barrier_state = 2;
}

// Test hook: the host saves slot 0 at a given tick and loads it as soon as that save is over.
void test_save_then_load() {
    // -2 means that the switch has not been read yet and -1 that the test is off; otherwise it
    // holds the tick, so a text of 600 saves at the first pump at or after tick 600.
    static int64_t at = -2;
    static int step = 0;  // 0: the save is owed, 1: the load is owed, 2: done
    if (at == -2) {
        const char* v = kv::switch_text(kv::Switch::TestNetSaveLoad);
        at = v && v[0] ? int64_t(std::strtoul(v, nullptr, 10)) : -1;
    }
    if (at < 0 || step > 1 || g_np.barrier_state != 0 || xfer_busy() || !g_np.cards_ready) return;
    if (step == 0 && rnet_session_sim_tick(g_np.session) >= uint32_t(at)) {
        psx_netplay_request_save_impl(0);
        // The request returns 1 even when it starts nothing, so the state is what shows that the
        // save began. If it did not, the next pump asks again.
        if (g_np.barrier_state != 0) step = 1;
    } else if (step == 1) {
        psx_netplay_request_load_impl(0);
        step = 2;
    }
}

void pump_session() {
    RNetSession* s = g_np.session;
    np_ice_drain_lobby_signals();
    rnet_session_pump(s);
    // A running transfer gets up to twelve more pumps per call, so large blobs move faster while
    // the call stays bounded.
    for (int i = 0; i < 12 && xfer_busy(); ++i) rnet_session_pump(s);
    if (g_np.rollback) {
        np_rb_pump();
    } else {
        uint32_t t = 0, d = 0;
        // Lockstep has no use for rollback frame commits, so they are taken and dropped to keep
        // them from piling up.
        while (rnet_session_take_rb_frame_commit(s, &t, &d)) {
        }
    }
    if (!rnet_session_is_running(s)) return;
    // No probe is answered and no barrier moves until the identity step allows it.
    if (!np_identity_step()) return;
    if (!host()) guest_answer_probe();
    np_stage_barrier_save_if_due();
    take_transfer();
    // This runs before host_states, so a load that ends during this pump has reached state 10 and
    // sent its ready probe before the host looks for a reply.
    check_local_load();
    if (host()) host_states();
    guest_card_upload();
    host_card_probe();
    if (host()) test_save_then_load();
}

}  // namespace

// Finds the seat whose player uses the second port, numbered 1 here. With ports {0, 2, 1} for
// seats 0 to 2 the answer is seat 2; a map without port 1 gives seat 1.
int np_guest_card_slot() {
    if (g_np_ports.valid) {
        for (int s = 0; s < 3; ++s)
            if (g_np_ports.port_of_slot[s] == 1) return s;
        return 1;
    }
    return g_np_ports.host_spectates ? 2 : 1;
}

// Old records must not outlive their session: a new one could reach the same slot and tick, and
// its first save would then be taken for a resend.
void np_barriers_reset() {
    s_pending_save_slot = -1;
    s_save_arm = s_save_hash = AnsweredProbe{};
    s_load_hash = s_load_ready = AnsweredProbe{};
    s_load_end_ms = 0;
}

// Called from both the pump and the admission check, so whichever first sees the target tick
// stages the save. save_staged allows one request per barrier; a refused request leaves it 0 and
// is tried again.
void np_stage_barrier_save_if_due() {
    if (g_np.barrier_state != 4 || g_np.save_staged || !g_np.session) return;
    if (rnet_session_sim_tick(g_np.session) < g_np.save_target_tick) return;
    if (savestate_request_save_protocol(g_np.barrier_slot)) {
        g_np.save_staged = 1;
        std::fprintf(stderr, "kelvaroth: netplay %s save slot=%d — staging @ sim=%u (target=%u)\n",
                     host() ? "host" : "guest", g_np.barrier_slot, rnet_session_sim_tick(g_np.session),
                     g_np.save_target_tick);
    }
}

// State 4 admission: admit while the save is not yet written; then hold.
void np_barrier_admission_state4(int* result) {
    np_stage_barrier_save_if_due();
    if (!g_np.save_staged || savestate_pending()) {
        *result = -1;  // admit normally
        return;
    }
    // The save is written. The guest holds at once, until the hash probe moves its state on; the
    // host holds while the remote lead is zero or more and still admits while it is negative.
    if (!host()) {
        *result = 0;
        return;
    }
    *result = psx_netplay_remote_lead() >= 0 ? 0 : -1;
}

extern "C" {

void psx_netplay_pump_impl(void) {
    if (!g_np.enabled || !g_np.session) return;
    pump_session();
    psx_netplay_diag_tick();
}

// Returns 0 when no session is running; 1 means that netplay has dealt with the request, even if
// it was refused because this is a guest, a barrier is busy or the cards are not agreed.
int psx_netplay_request_save_impl(int slot) {
    if (!g_np.enabled || !g_np.session || !rnet_session_is_running(g_np.session)) return 0;
    if (!host() || g_np.barrier_state != 0 || xfer_busy() || !g_np.cards_ready) return 1;
    slot = slot < 0 ? 0 : slot > 11 ? 11 : slot;
    const uint32_t now = rnet_session_sim_tick(g_np.session);
    // The target lies beyond the ticks that the input delay covers, which leaves the arm probe
    // time to reach the guest. At tick 100 with a delay of 3 it is 105.
    const uint32_t target = now + uint32_t(psx_netplay_input_delay()) + 2;
    // The state changes only after the probe is under way, so a failed send leaves no barrier to
    // undo.
    if (rnet_session_state_probe(g_np.session, kProbeSave, uint8_t(slot), 0, target) != 0) return 1;
    g_np.barrier_state = 4;
    g_np.barrier_slot = slot;
    g_np.save_target_tick = target;
    g_np.save_staged = 0;
    std::fprintf(stderr, "kelvaroth: netplay save slot=%d — coordinating local writes (target sim=%u, now=%u)…\n", slot,
                 target, now);
    return 1;
}

// The return values mean the same as for a save. The slot is checked here before the guest hears
// of it, so a file this build cannot load costs no barrier.
int psx_netplay_request_load_impl(int slot) {
    if (!g_np.enabled || !g_np.session || !rnet_session_is_running(g_np.session)) return 0;
    if (!host() || g_np.barrier_state != 0 || xfer_busy() || !g_np.cards_ready) return 1;
    slot = slot < 0 ? 0 : slot > 11 ? 11 : slot;
    char why[128] = "";
    if (!savestate_slot_compatible(slot, why, sizeof why)) {
        std::fprintf(stderr, "kelvaroth: netplay load slot=%d refused — %s (resave with this build: Shift+F%d)\n", slot,
                     why[0] ? why : "incompatible", slot + 1);
        return 1;
    }
    // If the last load ended at 8,000 ms, a request at 9,400 is refused with 600 ms left, and one
    // at 10,000 goes through.
    if (s_load_end_ms && rbe_mono_ms() - s_load_end_ms < kLoadSettleMs) {
        std::fprintf(stderr, "kelvaroth: netplay load slot=%d refused — the last load is still settling (%u ms left)\n", slot,
                     unsigned(kLoadSettleMs - (rbe_mono_ms() - s_load_end_ms)));
        return 1;
    }
    uint32_t size = 0, crc = 0;
    if (!slot_crc(slot, &size, &crc) || rnet_session_state_probe(g_np.session, kProbeLoad, uint8_t(slot), size, crc) != 0)
        return 1;
    g_np.barrier_state = 7;
    g_np.barrier_slot = slot;
    // Clears what the previous load left behind; a leftover ready_acked would keep state 10 from
    // taking the guest's reply.
    g_np.load_applied = g_np.ready_acked = g_np.load_apply_failed = 0;
    std::fprintf(stderr, "kelvaroth: netplay load slot=%d — hash probe (%u bytes)\n", slot, size);
    return 1;
}

}  // extern "C"
