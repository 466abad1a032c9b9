// State transfers (one blob of up to 8 MiB in windowed, cumulatively acknowledged chunks),
// state probes, and the inboxes of the rollback and side-channel messages.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "netplay/rnet/rnet_session_internal.h"

namespace {

// Window for transports other than the attached kind, fixed for the whole transfer. The byte limit
// bounds data beyond the last acknowledgement, the chunk limit bounds one pass of drive_sender:
// with 1,120-byte chunks, 128 chunks are 143,360 bytes, so filling the byte window takes two
// passes.
constexpr uint32_t kUdpWindowBytes = 262144;
constexpr uint32_t kUdpWindowChunks = 128;
// Each end numbers its transfers from its own counter, and op 5 travels the opposite way to the
// others. The bit keeps the two id ranges apart, so counter 3 gives id 3 for ops 0 to 4 and
// 0x40000003 for op 5.
constexpr uint32_t kOp5IdBit = 0x40000000u;

// Zero in a time field means "never", so a clock reading of 0 is stored as 1.
uint64_t stamp(uint64_t now) { return now ? now : 1; }

// A last of 0 counts as elapsed, which makes the first send immediate. The now >= last test keeps
// the unsigned difference from wrapping when the clock reads earlier than the stored time.
bool elapsed(uint64_t now, uint64_t last, uint64_t ms) { return last == 0 || (now >= last && now - last >= ms); }

// A negative rb_peer_slot accepts messages from any slot.
bool peer_ok(const RNetSession* s, const RNetMessage& m) { return s->rb_peer_slot < 0 || s->rb_peer_slot == m.slot; }

bool from_self(const RNetSession* s, const RNetMessage& m) { return m.slot == s->wire_slot; }

// Seat 0 starts ops 0 to 4 and asks the probes; the other ends start op 5 and answer. An observer
// is never seat 0, even with local_slot 0.
bool is_seat0(const RNetSession* s) { return !s->is_observer && s->cfg.local_slot == 0; }

// ---- transfer

void send_ack(RNetSession* s, uint32_t id, uint32_t value) {
    uint8_t buf[RNET_MAX_DATAGRAM];
    // The value is cumulative: the count of bytes held without a gap from the start of the blob,
    // not the offset of one chunk.
    rnet_session_send_raw(s, buf,
                          rnet_proto_encode_state_ack(buf, sizeof buf, rnet_magic(s), rnet_sid(s), s->wire_slot, id,
                                                      value));
    // The receiver spaces its acknowledgements by this time. On the sending side the same field is
    // the reference for the resend timeout.
    s->last_ack_ms = stamp(rnet_session_now(s));
}

// Carries the size and checksum from which the receiver allocates its blob and later verifies it.
void send_begin(RNetSession* s, uint64_t now) {
    uint8_t buf[RNET_MAX_DATAGRAM];
    rnet_session_send_raw(s, buf,
                          rnet_proto_encode_state_begin(buf, sizeof buf, rnet_magic(s), rnet_sid(s), s->wire_slot,
                                                        s->xfer_op, s->xfer_value, s->xfer_id, s->xfer_size,
                                                        s->xfer_checksum));
    s->last_begin_ms = stamp(now);
}

// An attached transport resumes from the window earlier transfers learned, held within bounds:
// learned values of 0 start at 32768 bytes and 16 chunks with an 80 ms timeout. Other transports
// get the fixed window and 40 ms.
void setup_window(RNetSession* s) {
    if (rnet_on_attached(s)) {
        s->cwnd_bytes = std::clamp<uint32_t>(s->learned_bytes, 32768, 262144);
        s->cwnd_chunks = std::clamp<uint32_t>(s->learned_chunks, 16, 64);
        s->timeout_ms = 80;
    } else {
        s->cwnd_bytes = kUdpWindowBytes;
        s->cwnd_chunks = kUdpWindowChunks;
        s->timeout_ms = 40;
    }
}

// Forgets the transfer; keeps the id counter, the last finished id and the learned window.
void reset_transfer(RNetSession* s) {
    // Any pointer that rnet_session_state_take_ready gave out ends here. inputs_frozen is left
    // alone, so each caller has to settle it.
    std::free(s->blob);
    s->blob = nullptr;
    s->xfer_active = s->xfer_sending = s->xfer_complete = 0;
    s->xfer_op = s->xfer_value = 0;
    s->xfer_id = s->xfer_size = s->xfer_checksum = 0;
    s->rx_contiguous = s->acked = s->send_pos = 0;
    // Bits left from an earlier transfer would let on_chunk count bytes of the next one that have
    // not arrived.
    std::memset(s->chunk_map, 0, sizeof s->chunk_map);
    s->last_send_ms = s->last_ack_ms = s->last_begin_ms = s->last_progress_ms = s->xfer_start_ms = 0;
    s->progress_printed = 0;
    s->last_logged_acked = 0;
    s->cwnd_bytes = s->cwnd_chunks = s->timeout_ms = 0;
}

// Leaves inputs_frozen as it is, since a transfer may own the freeze; callers set it themselves.
void clear_probe(RNetSession* s) {
    s->probe_active = s->probe_asking = s->probe_replied = s->probe_pending = s->probe_match = 0;
    s->probe_mode = s->probe_slot = 0;
    s->probe_size = s->probe_value = 0;
    s->last_probe_ms = 0;
}

// The sender is complete once every byte is acknowledged, the receiver once the blob has no gap
// and its checksum matches.
void check_complete(RNetSession* s) {
    if (!s->xfer_active || s->xfer_complete) return;
    if (s->xfer_sending) {
        if (s->acked < s->xfer_size) return;
        s->xfer_complete = 1;
        if (rnet_on_attached(s)) {
            // Timeouts lower the learned window during a transfer; a completed one raises it again
            // to the window it ended with, so the next transfer starts there.
            s->learned_bytes = std::max(s->learned_bytes, s->cwnd_bytes);
            s->learned_chunks = std::max(s->learned_chunks, s->cwnd_chunks);
        }
        return;
    }
    if (s->rx_contiguous < s->xfer_size) return;
    // The checksum covers the whole blob, so it can be tested only after the last gap closes. A
    // received blob is not offered by rnet_session_state_take_ready until it matches.
    if (rnet_checksum(s->blob, s->xfer_size) == s->xfer_checksum)
        s->xfer_complete = 1;
    else
        s->rx_contiguous = 0;
    send_ack(s, s->xfer_id, s->rx_contiguous);
}

// One pass of the sender: repeat BEGIN if needed, rewind after a timeout, send what the window
// allows, then test for completion. It returns at once on a receiver, so rnet_state_pump can call
// it for either side.
void drive_sender(RNetSession* s) {
    if (!s->xfer_active || !s->xfer_sending || s->xfer_complete) return;
    if (s->cwnd_bytes == 0 || s->cwnd_chunks == 0) setup_window(s);
    const bool ice = rnet_on_attached(s);
    const uint32_t base = ice ? 80 : 40;
    const uint32_t rto = s->timeout_ms ? s->timeout_ms : base;
    const uint64_t now = rnet_session_now(s);
    // BEGIN is repeated until some bytes are acknowledged. The receiver's reply of 0 to a BEGIN
    // does not stop it, because acked stays 0.
    if (s->acked == 0 && elapsed(now, s->last_begin_ms, base)) send_begin(s, now);
    if (s->acked < s->xfer_size) {
        // Before the first acknowledgement the start of the transfer stands in for it, so a
        // window lost whole is sent again.
        const uint64_t ref = s->last_ack_ms ? s->last_ack_ms : s->xfer_start_ms;
        // On a timeout everything after the acknowledged prefix is sent again, including chunks
        // the receiver may already hold. Restarting last_ack_ms limits this to one rewind per
        // timeout period.
        if (ref && now >= ref && now - ref >= rto) {
            s->send_pos = s->acked;
            s->last_ack_ms = stamp(now);
            if (ice) {
                // Halves the window with floors of 8192 bytes and 4 chunks and lengthens the
                // timeout: 65536 bytes, 32 chunks and 80 ms become 32768, 16 and 100 ms. The
                // learned window follows it down.
                s->cwnd_bytes = std::max<uint32_t>(s->cwnd_bytes, 16384) / 2;
                s->cwnd_chunks = std::max<uint32_t>(s->cwnd_chunks, 8) / 2;
                s->timeout_ms = std::min<uint32_t>(s->timeout_ms + 20, 180);
                s->learned_bytes = std::min(s->learned_bytes, s->cwnd_bytes);
                s->learned_chunks = std::min(s->learned_chunks, s->cwnd_chunks);
            }
        } else if (s->send_pos < s->acked) {
            s->send_pos = s->acked;
        }
        // The limit applies to where a chunk starts, so the last one may run past it. With acked
        // at 112000 and a 32768-byte window, end is 144768; the chunk at 144480 is still sent
        // whole.
        const uint32_t end = uint32_t(std::min<uint64_t>(uint64_t(s->acked) + s->cwnd_bytes, s->xfer_size));
        uint8_t buf[RNET_MAX_DATAGRAM];
        for (uint32_t sent = 0; s->send_pos < end && sent < s->cwnd_chunks; ++sent) {
            // Only the final chunk may be short. send_pos therefore stays on a chunk boundary,
            // which on_chunk requires.
            const uint32_t len = std::min(s->xfer_size - s->send_pos, RNET_CHUNK_MAX);
            rnet_session_send_raw(s, buf,
                                  rnet_proto_encode_state_chunk(buf, sizeof buf, rnet_magic(s), rnet_sid(s),
                                                                s->wire_slot, s->xfer_id, s->send_pos,
                                                                s->blob + s->send_pos, len));
            s->send_pos += len;
        }
        s->last_send_ms = stamp(now);
        // Logs the first pass, each advance of the acknowledged count, and otherwise at most once
        // per 500 ms while stalled.
        if (s->acked != s->last_logged_acked || !s->progress_printed || elapsed(now, s->last_progress_ms, 500)) {
            const uint64_t dt = now > s->xfer_start_ms ? now - s->xfer_start_ms : 0;
            // Average since the start, in KiB/s: 1,120,000 bytes in 500 ms give 2,240,000 bytes a
            // second, printed as 2187. A dt of 0 gives 0 rather than a division by zero.
            const uint64_t rate = dt ? uint64_t(s->acked) * 1000 / dt / 1024 : 0;
            std::fprintf(stderr, "rnet_state: xfer_id=%u op=%u %u/%u acked (%llu KiB/s) cwnd=%u chunks=%u to=%ums%s\n",
                         s->xfer_id, unsigned(s->xfer_op), s->acked, s->xfer_size, (unsigned long long)rate,
                         s->cwnd_bytes, s->cwnd_chunks, s->timeout_ms, ice ? " (ice)" : "");
            std::fflush(stderr);
            s->last_progress_ms = stamp(now);
            s->last_logged_acked = s->acked;
            s->progress_printed = 1;
        }
    }
    check_complete(s);
}

// Opens the receiving side. A repeated BEGIN is only acknowledged; one with a new id replaces
// whatever probe or transfer is active.
void on_begin(RNetSession* s, const RNetMessage& m) {
    if (!peer_ok(s, m) || from_self(s, m)) return;
    // Op 5 is accepted only at seat 0 and from another slot; ops 0 to 4 only at ends that are not
    // seat 0. This mirrors the check in rnet_session_state_begin.
    if (m.op == 5) {
        if (!is_seat0(s) || m.slot == 0) return;
    } else if (m.op > 5 || is_seat0(s)) {
        return;  // operations past 5 do not exist
    }
    // Bounds the allocation below and the chunk numbers that index chunk_map.
    if (m.size < 1 || m.size > RNET_STATE_MAX) return;
    // The sender may still repeat BEGIN after this end has finished. Acknowledging the full size
    // lets it complete without starting the transfer over. An id of 0 stands for no finished
    // transfer.
    if (s->xfer_last_finished != 0 && m.xfer_id == s->xfer_last_finished) {
        send_ack(s, m.xfer_id, m.size);
        return;
    }
    // A repeat of the current BEGIN must not reset anything, or the chunks already received would
    // be lost.
    if (s->xfer_active && m.xfer_id == s->xfer_id && s->blob) {
        send_ack(s, m.xfer_id, s->rx_contiguous);
        return;
    }
    clear_probe(s);
    if (!s->xfer_active) s->inputs_frozen = 0;
    reset_transfer(s);
    s->blob = static_cast<uint8_t*>(std::calloc(m.size, 1));
    // No acknowledgement goes out on a failed allocation, so the sender repeats BEGIN and the
    // allocation is tried again.
    if (!s->blob) {
        s->inputs_frozen = 0;
        return;
    }
    s->xfer_active = 1;
    // Inputs stay frozen after the blob is complete, until rnet_session_state_finish releases
    // them.
    s->inputs_frozen = 1;
    s->xfer_op = m.op;
    s->xfer_value = m.value;
    s->xfer_id = m.xfer_id;
    s->xfer_size = m.size;
    s->xfer_checksum = m.checksum;
    s->xfer_start_ms = stamp(rnet_session_now(s));
    send_ack(s, m.xfer_id, 0);
}

// Stores a chunk in whatever order it arrives, extends the gapless prefix and acknowledges that
// prefix. Duplicates just overwrite the same place.
void on_chunk(RNetSession* s, const RNetMessage& m) {
    if (!peer_ok(s, m)) return;
    const bool current = s->xfer_active && !s->xfer_sending && s->blob && m.xfer_id == s->xfer_id;
    if (!current) {
        // The receiver's last acknowledgement may have been lost: tell the sender again.
        if (s->xfer_last_finished != 0 && m.xfer_id == s->xfer_last_finished && s->xfer_last_finished_size)
            send_ack(s, m.xfer_id, s->xfer_last_finished_size);
        return;
    }
    // The sender only sends whole chunks from chunk boundaries; anything else would mark bytes
    // that never arrived.
    if (m.offset % RNET_CHUNK_MAX != 0 || uint64_t(m.offset) + m.chunk_len > s->xfer_size) return;
    if (s->xfer_complete) {
        // A verified blob is no longer written: its reader may already hold it.
        send_ack(s, s->xfer_id, s->rx_contiguous);
        return;
    }
    std::memcpy(s->blob + m.offset, m.chunk, m.chunk_len);
    const uint32_t chunk = m.offset / RNET_CHUNK_MAX;
    s->chunk_map[chunk / 8] |= uint8_t(1u << (chunk % 8));
    // Walks over marked chunks from the current prefix. With chunks 0 and 2 held the prefix is
    // 1120; when chunk 1 arrives it moves to 2240 and then 3360. The minimum handles a short last
    // chunk: a 3000-byte blob ends at 3000, not 3360.
    for (uint32_t c = s->rx_contiguous / RNET_CHUNK_MAX;
         s->rx_contiguous < s->xfer_size && (s->chunk_map[c / 8] >> (c % 8)) & 1u; ++c)
        s->rx_contiguous = uint32_t(std::min<uint64_t>(uint64_t(c + 1) * RNET_CHUNK_MAX, s->xfer_size));
    const uint64_t now = rnet_session_now(s);
    // An attached transport acknowledges every chunk, since its sender's window grows with each
    // advance. Others wait until more than 3 ms have passed, except for the chunk that closes the
    // last gap.
    if (rnet_on_attached(s) || !s->last_ack_ms || (now >= s->last_ack_ms && now - s->last_ack_ms > 3) ||
        s->rx_contiguous >= s->xfer_size)
        send_ack(s, s->xfer_id, s->rx_contiguous);
    check_complete(s);
}

// Acknowledgements are cumulative, so a late or repeated one with a lower or equal count changes
// nothing.
void on_ack(RNetSession* s, const RNetMessage& m) {
    if (!peer_ok(s, m) || !s->xfer_active || !s->xfer_sending || m.xfer_id != s->xfer_id) return;
    if (m.acked > s->acked) {
        // Clamped because send_pos may be moved up to acked, and must not pass the end of the
        // blob.
        s->acked = std::min(m.acked, s->xfer_size);
        s->last_ack_ms = stamp(rnet_session_now(s));
        s->last_send_ms = 0;
        if (rnet_on_attached(s)) {
            // Each advance widens the attached window a step: 32768 bytes, 16 chunks and 80 ms
            // become 40960, 18 and 75 ms. The limits are 262144 bytes, 64 chunks and 40 ms.
            s->cwnd_bytes = std::min<uint32_t>(s->cwnd_bytes + 8192, 262144);
            s->cwnd_chunks = std::min<uint32_t>(s->cwnd_chunks + 2, 64);
            // The inner test keeps the unsigned subtraction from wrapping for timeouts below 5.
            s->timeout_ms = std::max<uint32_t>(s->timeout_ms > 5 ? s->timeout_ms - 5 : 0, 40);
        }
    }
    check_complete(s);
}

// ---- probes

void send_probe(RNetSession* s, uint64_t now) {
    uint8_t buf[RNET_MAX_DATAGRAM];
    rnet_session_send_raw(s, buf,
                          rnet_proto_encode_state_probe(buf, sizeof buf, rnet_magic(s), rnet_sid(s), s->wire_slot,
                                                        s->probe_mode, s->probe_slot, s->probe_size,
                                                        s->probe_value));
    s->last_probe_ms = stamp(now);
}

// Echoes the question's four values along with the answer, since the asker matches replies by
// them.
void send_probe_reply(RNetSession* s) {
    uint8_t buf[RNET_MAX_DATAGRAM];
    rnet_session_send_raw(s, buf,
                          rnet_proto_encode_state_probe_reply(buf, sizeof buf, rnet_magic(s), rnet_sid(s),
                                                              s->wire_slot, s->probe_mode, s->probe_slot,
                                                              s->probe_match, s->probe_size, s->probe_value));
}

// These four values together are a probe's identity; both ends use them to tell a repeat or a
// matching reply from another probe.
bool same_probe(const RNetSession* s, const RNetMessage& m) {
    return m.op == s->probe_mode && m.value == s->probe_slot && m.size == s->probe_size &&
           m.checksum == s->probe_value;
}

// A new probe is stored as pending for the owner of the session to answer through
// rnet_session_state_probe_reply. A repeat of one already answered and still remembered gets the
// stored answer again, as the first reply may have been lost. Probes are ignored during a
// transfer.
void on_probe(RNetSession* s, const RNetMessage& m) {
    if (!peer_ok(s, m) || from_self(s, m) || is_seat0(s) || s->xfer_active) return;
    if (!s->probe_active || s->probe_asking || s->probe_pending || !same_probe(s, m)) {
        clear_probe(s);
        s->probe_active = 1;
        s->probe_pending = 1;
        s->probe_mode = m.op;
        s->probe_slot = m.value;
        s->probe_size = m.size;
        s->probe_value = m.checksum;
        // The freeze is the probe's: one without a size lifts the freeze of the probe it replaces.
        s->inputs_frozen = m.size != 0;
        return;
    }
    send_probe_reply(s);
}

// Only records the answer; setting probe_replied also stops the repeats in rnet_state_pump.
void on_probe_reply(RNetSession* s, const RNetMessage& m) {
    if (!peer_ok(s, m) || !s->probe_active || !s->probe_asking || from_self(s, m) || !same_probe(s, m)) return;
    s->probe_match = m.match ? 1 : 0;
    s->probe_replied = 1;
}

// ---- inboxes

void on_inbox(RNetSession* s, const RNetMessage& m) {
    if (from_self(s, m)) return;
    // Commits and SIO entries replace the oldest when their inbox is full; the other queues
    // discard the newcomer, so a ninth untaken sync is dropped. Only sync, baseline and post are
    // filtered by the peer slot.
    switch (m.type) {
    case RNET_MSG_RB_SYNC:
        if (peer_ok(s, m)) s->in_sync.push({m.epoch, m.mismatch, m.load, m.target, m.seat, m.kind, m.flags}, false);
        break;
    case RNET_MSG_RB_BASELINE:
        if (peer_ok(s, m)) s->in_baseline.push({m.epoch, m.tick, m.core, m.ready, m.av, m.ext}, false);
        break;
    case RNET_MSG_RB_POST:
        if (peer_ok(s, m)) s->in_post.push({m.epoch, m.tick, m.core, m.av, m.flag}, false);
        break;
    case RNET_MSG_RB_SEAL_ROWS: {
        RNetRbSeal e{};
        e.epoch = m.epoch;
        e.base = m.base;
        e.target = m.target;
        e.first_row = m.first_row;
        e.seat = m.seat;
        e.count = m.row_count;
        std::memcpy(e.rows, m.rows, sizeof e.rows);
        s->in_seal.push(e, false);
        break;
    }
    case RNET_MSG_RB_RESOLVED: s->in_resolved.push(m.tick, false); break;
    case RNET_MSG_RB_FRAME_COMMIT: s->in_commit.push({m.tick, m.core}, true); break;
    case RNET_MSG_SIO_MULTI_XFER: s->in_sio.push({m.sio_second, m.sio_third, m.sio_fourth, m.sio_first}, true); break;
    case RNET_MSG_MODSET:
        // There is a single place for the text, so a newer one overwrites an untaken one. The
        // forced terminator keeps the later strlen within the array.
        std::memcpy(s->modset, m.modset_text, sizeof s->modset);
        s->modset[sizeof s->modset - 1] = '\0';
        s->modset_pending = 1;
        break;
    case RNET_MSG_MODSET_ACK:
        std::memcpy(s->modset_ack, m.modset_ack_text, sizeof s->modset_ack);
        s->modset_ack[sizeof s->modset_ack - 1] = '\0';
        s->modset_ack_code = m.code;
        s->modset_ack_pending = 1;
        break;
    default: break;
    }
}

// Sends one encoded datagram of a RUNNING session: 0 after sending, -1 otherwise.
int send_running(RNetSession* s, const uint8_t* buf, int len) {
    // A negative length means the encoder failed, which is reported here to the caller.
    if (len < 0) return -1;
    rnet_session_send_raw(s, buf, len);
    return 0;
}

// Null counts as not running, so senders that test this need no null check of their own.
bool running(const RNetSession* s) { return s && s->hs_state == 3; }

}  // namespace

// Types not listed go to on_inbox, which ignores the ones it does not know.
void rnet_state_on_message(RNetSession* s, const RNetMessage& m) {
    switch (m.type) {
    case RNET_MSG_STATE_BEGIN: on_begin(s, m); break;
    case RNET_MSG_STATE_CHUNK: on_chunk(s, m); break;
    case RNET_MSG_STATE_ACK: on_ack(s, m); break;
    case RNET_MSG_STATE_PROBE: on_probe(s, m); break;
    case RNET_MSG_STATE_PROBE_REPLY: on_probe_reply(s, m); break;
    default: on_inbox(s, m); break;
    }
}

void rnet_state_pump(RNetSession* s) {
    // Neither the probe nor its reply is acknowledged separately, so the question is repeated
    // every 8 ms until a reply is recorded.
    if (s->probe_active && s->probe_asking && !s->probe_replied) {
        const uint64_t now = rnet_session_now(s);
        if (elapsed(now, s->last_probe_ms, 8)) send_probe(s, now);
    }
    if (!s->xfer_active) return;
    drive_sender(s);
    // Acknowledgements received in one round open the window for the next, so a single pump can
    // send up to four passes instead of one. The receive after the loop picks up answers to the
    // last pass.
    for (int i = 0; i < 3 && s->xfer_active && !s->xfer_complete; ++i) {
        rnet_session_pump_recv(s);
        drive_sender(s);
    }
    rnet_session_pump_recv(s);
}

void rnet_state_free(RNetSession* s) {
    std::free(s->blob);
    s->blob = nullptr;
}

extern "C" {

// Starts sending a blob. It fails with -1 while another transfer is active, even a completed one
// that has not been finished.
int rnet_session_state_begin(RNetSession* s, uint8_t op, uint8_t value, const void* data, uint32_t size) {
    if (!s || !data || size < 1 || size > RNET_STATE_MAX || s->hs_state != 3 || s->xfer_active) return -1;
    // Seat 0 may send ops 0 to 4 and the other ends only op 5: op 5 at seat 0 compares true with
    // true and is refused, as is op 2 elsewhere with false and false.
    if (op > 5 || (op == 5) == is_seat0(s)) return -1;
    // The session sends from its own copy, so the caller's buffer may go once this returns.
    // Allocating before any state changes leaves the session as it was on failure.
    auto* copy = static_cast<uint8_t*>(std::malloc(size));
    if (!copy) return -1;
    std::memcpy(copy, data, size);
    clear_probe(s);
    s->inputs_frozen = 0;
    reset_transfer(s);
    s->blob = copy;
    // Skips 0 when the counter wraps, since an id of 0 means no finished transfer.
    if (++s->xfer_counter == 0) ++s->xfer_counter;
    s->xfer_id = s->xfer_counter | (op == 5 ? kOp5IdBit : 0);
    s->xfer_active = 1;
    s->xfer_sending = 1;
    s->inputs_frozen = 1;
    s->xfer_op = op;
    s->xfer_value = value;
    s->xfer_size = size;
    s->xfer_checksum = rnet_checksum(copy, size);
    const uint64_t now = rnet_session_now(s);
    s->xfer_start_ms = stamp(now);
    setup_window(s);
    // BEGIN goes first because chunks for an unknown id are dropped. If it is lost or overtaken,
    // the repeats and the timeout in drive_sender recover.
    send_begin(s, now);
    drive_sender(s);
    return 0;
}

// Does not consume the result: it returns 1 on every call until rnet_session_state_finish. The
// data pointer is borrowed from the session. On the sending side it reports completion with the
// sender's own copy.
int rnet_session_state_take_ready(RNetSession* s, uint8_t* op, uint8_t* value, const uint8_t** data, uint32_t* size) {
    if (!s || !s->xfer_active || !s->xfer_complete) return 0;
    if (op) *op = s->xfer_op;
    if (value) *value = s->xfer_value;
    if (data) *data = s->blob;
    if (size) *size = s->xfer_size;
    return 1;
}

void rnet_session_state_finish(RNetSession* s, int reset) {
    if (!s) return;
    if (reset) rnet_session_hard_resync(s);
    // The id has to be recorded before reset_transfer clears it; on_begin and on_chunk use it to
    // answer late datagrams.
    if (s->xfer_active) {
        s->xfer_last_finished = s->xfer_id;
        // Nonzero only for a blob received whole. An abandoned or sent transfer stores 0, so
        // on_chunk does not acknowledge it as received.
        s->xfer_last_finished_size = !s->xfer_sending && s->xfer_complete ? s->xfer_size : 0;
    }
    reset_transfer(s);
    // A freeze outlives the transfer only while a probe is active.
    s->inputs_frozen = s->inputs_frozen && s->probe_active;
}

// Busy means a question without an answer, on either side, or an incomplete transfer. A complete
// transfer still waiting to be taken is not busy.
int rnet_session_state_busy(const RNetSession* s) {
    if (!s) return 0;
    if (s->probe_active && ((s->probe_asking && !s->probe_replied) || s->probe_pending)) return 1;
    return s->xfer_active && !s->xfer_complete;
}

int rnet_session_state_probe(RNetSession* s, uint8_t mode, uint8_t slot, uint32_t size, uint32_t value) {
    if (!s || !is_seat0(s) || s->hs_state != 3 || s->xfer_active || mode >= 5 || size > RNET_STATE_MAX) return -1;
    // An unanswered probe blocks a new one; an answered probe may be replaced without being
    // finished first.
    if (s->probe_active && s->probe_asking && !s->probe_replied) return -1;
    clear_probe(s);
    s->probe_active = 1;
    s->probe_asking = 1;
    s->probe_mode = mode;
    s->probe_slot = slot;
    s->probe_size = size;
    s->probe_value = value;
    // A probe with a size freezes inputs at the asker, as on_probe does at the other end; a size
    // of 0 leaves them running.
    s->inputs_frozen = size != 0;
    send_probe(s, rnet_session_now(s));
    return 0;
}

// The answer stays readable until the probe is finished or replaced.
int rnet_session_state_probe_take_reply(RNetSession* s, int* match) {
    if (!s || !s->probe_active || !s->probe_asking || !s->probe_replied) return 0;
    if (match) *match = s->probe_match;
    return 1;
}

// Only looks at the question; it stays pending until rnet_session_state_probe_reply.
int rnet_session_state_probe_pending(const RNetSession* s, uint8_t* mode, uint8_t* slot, uint32_t* size,
                                     uint32_t* value) {
    if (!s || !s->probe_active || !s->probe_pending) return 0;
    if (mode) *mode = s->probe_mode;
    if (slot) *slot = s->probe_slot;
    if (size) *size = s->probe_size;
    if (value) *value = s->probe_value;
    return 1;
}

int rnet_session_state_probe_reply(RNetSession* s, int match) {
    if (!s || !s->probe_active || s->probe_asking || !s->probe_pending) return -1;
    s->probe_match = match ? 1 : 0;
    // Must precede the clearing below, because the reply is built from the stored probe fields.
    send_probe_reply(s);
    s->probe_pending = 0;
    // Without a size the freeze is lifted, and modes 1 and 4 also forget the probe. With a size, a
    // match forgets it and lifts the freeze, while a mismatch keeps both until a transfer or
    // another call replaces them. A forgotten probe that is repeated becomes pending again.
    if (s->probe_size == 0) {
        if (!s->xfer_active) s->inputs_frozen = 0;
        if (s->probe_mode == 1 || s->probe_mode == 4) clear_probe(s);
    } else if (s->probe_match) {
        clear_probe(s);
        if (!s->xfer_active) s->inputs_frozen = 0;
    }
    return 0;
}

void rnet_session_state_probe_finish(RNetSession* s) {
    if (!s) return;
    clear_probe(s);
    // During a transfer the freeze belongs to the transfer and must stay.
    if (!s->xfer_active) s->inputs_frozen = 0;
}

// Like the other rollback senders, returns 0 once the datagram is handed on, which says nothing of
// its arrival; nothing here repeats it.
int rnet_session_send_rb_sync(RNetSession* s, uint32_t epoch, uint32_t mismatch, uint32_t load, uint32_t target,
                              uint8_t seat, uint8_t kind, uint8_t flags) {
    if (!running(s)) return -1;
    uint8_t buf[RNET_MAX_DATAGRAM];
    return send_running(s, buf,
                        rnet_proto_encode_rb_sync(buf, sizeof buf, rnet_magic(s), rnet_sid(s), s->wire_slot, epoch,
                                                  mismatch, load, target, seat, kind, flags));
}

// The take functions remove the oldest entry and return 1, or return 0 when the inbox is empty. A
// field whose pointer is null is lost with the entry.
int rnet_session_take_rb_sync(RNetSession* s, uint32_t* epoch, uint32_t* mismatch, uint32_t* load, uint32_t* target,
                              uint8_t* seat, uint8_t* kind, uint8_t* flags) {
    RNetRbSync e;
    if (!s || !s->in_sync.take(&e)) return 0;
    if (epoch) *epoch = e.epoch;
    if (mismatch) *mismatch = e.mismatch;
    if (load) *load = e.load;
    if (target) *target = e.target;
    if (seat) *seat = e.seat;
    if (kind) *kind = e.kind;
    if (flags) *flags = e.flags;
    return 1;
}

int rnet_session_send_rb_seal_rows(RNetSession* s, uint32_t epoch, uint32_t base, uint32_t target, uint8_t seat,
                                   uint32_t first_row, const RbeInputFrame* rows, int count) {
    if (!running(s) || !rows || count < 0) return -1;
    // Rows beyond the limit are cut off without an error, so a longer range has to be sent in
    // several calls with a later first_row.
    count = std::min(count, RNET_SEAL_ROWS_MAX);
    // Each row takes 8 bytes, buttons low byte first: 0x1234 is packed as 0x34, 0x12. The last
    // byte stays 0. The tick is not packed, as the receiver derives it from first_row.
    uint8_t packed[RNET_SEAL_ROWS_MAX][8] = {};
    for (int i = 0; i < count; ++i) {
        packed[i][0] = uint8_t(rows[i].buttons);
        packed[i][1] = uint8_t(rows[i].buttons >> 8);
        packed[i][2] = uint8_t(rows[i].stick_x);
        packed[i][3] = uint8_t(rows[i].stick_y);
        packed[i][4] = rows[i].analog ? 1 : 0;
        packed[i][5] = rows[i].predicted;
        packed[i][6] = rows[i].present;
    }
    uint8_t buf[RNET_MAX_DATAGRAM];
    return send_running(s, buf,
                        rnet_proto_encode_rb_seal_rows(buf, sizeof buf, rnet_magic(s), rnet_sid(s), s->wire_slot,
                                                       epoch, base, target, seat, first_row, &packed[0][0], count));
}

int rnet_session_take_rb_seal_rows(RNetSession* s, uint32_t* epoch, uint32_t* base, uint32_t* target, uint8_t* seat,
                                   uint32_t* first_row, RbeInputFrame* rows, int* count) {
    RNetRbSeal e;
    if (!s || !s->in_seal.take(&e)) return 0;
    if (epoch) *epoch = e.epoch;
    if (base) *base = e.base;
    if (target) *target = e.target;
    if (seat) *seat = e.seat;
    if (first_row) *first_row = e.first_row;
    if (count) *count = e.count;
    // The caller's array needs room for every row of the entry, up to RNET_SEAL_ROWS_MAX, since
    // its size is not passed in.
    if (rows) {
        for (int i = 0; i < e.count; ++i) {
            const uint8_t* r = e.rows[i];
            // Rows are consecutive ticks: with first_row 100, row 2 is tick 102.
            rows[i].tick = e.first_row + uint32_t(i);
            rows[i].buttons = uint16_t(r[0] | (r[1] << 8));
            // The cast restores the sign lost in packing: 0xFB becomes -5.
            rows[i].stick_x = int8_t(r[2]);
            rows[i].stick_y = int8_t(r[3]);
            rows[i].analog = r[4] ? 1 : 0;
            rows[i].predicted = r[5];
            rows[i].present = r[6];
        }
    }
    return 1;
}

int rnet_session_send_rb_baseline(RNetSession* s, uint32_t epoch, uint32_t load_tick, uint32_t core, uint32_t ready,
                                  uint32_t av, uint32_t ext) {
    if (!running(s)) return -1;
    uint8_t buf[RNET_MAX_DATAGRAM];
    return send_running(s, buf,
                        rnet_proto_encode_rb_baseline(buf, sizeof buf, rnet_magic(s), rnet_sid(s), s->wire_slot,
                                                      epoch, load_tick, core, ready, av, ext));
}

int rnet_session_take_rb_baseline(RNetSession* s, uint32_t* epoch, uint32_t* load_tick, uint32_t* core,
                                  uint32_t* ready, uint32_t* av, uint32_t* ext) {
    RNetRbBaseline e;
    if (!s || !s->in_baseline.take(&e)) return 0;
    if (epoch) *epoch = e.epoch;
    if (load_tick) *load_tick = e.load_tick;
    if (core) *core = e.core;
    if (ready) *ready = e.ready;
    if (av) *av = e.av;
    if (ext) *ext = e.ext;
    return 1;
}

int rnet_session_send_rb_post(RNetSession* s, uint32_t epoch, uint32_t tip, uint32_t core, uint32_t av, int flag) {
    if (!running(s)) return -1;
    uint8_t buf[RNET_MAX_DATAGRAM];
    return send_running(s, buf,
                        rnet_proto_encode_rb_post(buf, sizeof buf, rnet_magic(s), rnet_sid(s), s->wire_slot, epoch,
                                                  tip, core, av, flag));
}

int rnet_session_take_rb_post(RNetSession* s, uint32_t* epoch, uint32_t* tip, uint32_t* core, uint32_t* av,
                              uint8_t* flag) {
    RNetRbPost e;
    if (!s || !s->in_post.take(&e)) return 0;
    if (epoch) *epoch = e.epoch;
    if (tip) *tip = e.tip;
    if (core) *core = e.core;
    if (av) *av = e.av;
    if (flag) *flag = e.flag;
    return 1;
}

int rnet_session_send_rb_frame_commit(RNetSession* s, uint32_t tick, uint32_t digest) {
    if (!running(s)) return -1;
    uint8_t buf[RNET_MAX_DATAGRAM];
    return send_running(s, buf,
                        rnet_proto_encode_rb_frame_commit(buf, sizeof buf, rnet_magic(s), rnet_sid(s), s->wire_slot,
                                                          tick, digest));
}

int rnet_session_take_rb_frame_commit(RNetSession* s, uint32_t* tick, uint32_t* digest) {
    RNetRbCommit e;
    if (!s || !s->in_commit.take(&e)) return 0;
    if (tick) *tick = e.tick;
    if (digest) *digest = e.digest;
    return 1;
}

int rnet_session_send_rb_resolved(RNetSession* s, uint32_t tick) {
    if (!running(s)) return -1;
    uint8_t buf[RNET_MAX_DATAGRAM];
    return send_running(s, buf,
                        rnet_proto_encode_rb_resolved(buf, sizeof buf, rnet_magic(s), rnet_sid(s), s->wire_slot, tick));
}

int rnet_session_take_rb_resolved(RNetSession* s, uint32_t* tick) {
    uint32_t e;
    if (!s || !s->in_resolved.take(&e)) return 0;
    if (tick) *tick = e;
    return 1;
}

int rnet_session_send_sio_multi_xfer(RNetSession* s, uint8_t first, uint32_t second, uint16_t third, uint16_t fourth) {
    // Unlike the rollback messages, this one may also go out in READY, before the session runs.
    // send_running looks only at the length, so the state has to be tested here.
    if (!s || s->transport.kind == 0 || (s->hs_state != 2 && s->hs_state != 3)) return -1;
    uint8_t buf[RNET_MAX_DATAGRAM];
    const int len = rnet_proto_encode_sio_multi_xfer(buf, sizeof buf, rnet_magic(s), rnet_sid(s), s->wire_slot, first,
                                                     second, third, fourth);
    rnet_session_send_raw(s, buf, len);
    return send_running(s, buf, len);
}

int rnet_session_poll_sio_multi_xfer(RNetSession* s, uint8_t* first, uint32_t* second, uint16_t* third,
                                     uint16_t* fourth) {
    RNetSio e;
    if (!s || !s->in_sio.take(&e)) return 0;
    if (first) *first = e.first;
    if (second) *second = e.second;
    if (third) *third = e.third;
    if (fourth) *fourth = e.fourth;
    return 1;
}

int rnet_session_send_modset(RNetSession* s, const char* text) {
    if (!running(s) || !text) return -1;
    uint8_t buf[RNET_MAX_DATAGRAM];
    return send_running(s, buf, rnet_proto_encode_modset(buf, sizeof buf, rnet_magic(s), rnet_sid(s), s->wire_slot, text));
}

int rnet_session_take_modset(RNetSession* s, char* out, size_t cap) {
    if (!s || !s->modset_pending) return 0;
    s->modset_pending = 0;
    const size_t n = std::strlen(s->modset);
    // The terminator needs room too: a 10-character text needs a cap of 11. When it does not fit,
    // the result is 0 and the text is no longer pending.
    if (!out || n >= cap) return 0;
    std::memcpy(out, s->modset, n + 1);
    return 1;
}

int rnet_session_send_modset_ack(RNetSession* s, uint8_t code, const char* text) {
    if (!running(s)) return -1;
    uint8_t buf[RNET_MAX_DATAGRAM];
    return send_running(s, buf,
                        rnet_proto_encode_modset_ack(buf, sizeof buf, rnet_magic(s), rnet_sid(s), s->wire_slot, code,
                                                     text));
}

int rnet_session_take_modset_ack(RNetSession* s, uint8_t* code, char* out, size_t cap) {
    if (!s || !s->modset_ack_pending) return 0;
    s->modset_ack_pending = 0;
    if (code) *code = s->modset_ack_code;
    if (out && cap > 0) {
        // Unlike the modset text, a long acknowledgement is cut to fit: a cap of 8 keeps 7
        // characters and the terminator.
        const size_t n = std::min(std::strlen(s->modset_ack), cap - 1);
        std::memcpy(out, s->modset_ack, n);
        out[n] = '\0';
    }
    return 1;
}

// Limits transfers, probes and the sync, baseline and post messages to one sender; a negative slot
// lifts the limit.
void rnet_session_set_rb_peer_slot(RNetSession* s, int slot) {
    if (s) s->rb_peer_slot = slot;
}

}  // extern "C"
