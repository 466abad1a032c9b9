// Card accesses followed as transactions for the debug server, and the title's card
// workaround: when a card read is torn off after its command byte and the game's card code
// is left waiting, the SIO interrupt is pulsed until it stops waiting.
#include <cstdlib>
#include <cstring>

#include "config/switches.h"
#include "runtime/core/clock.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/dispatch.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "runtime/core/title.h"
#include "runtime/sio/sio_internal.h"

namespace kv::sio {

namespace {

constexpr uint64_t kDeferWindow = 1128960;
constexpr uint64_t kPulseSpacing = 17640;
constexpr int32_t kMaxPulses = 128;
constexpr int32_t kHoldBudget = 32;

enum : uint8_t {
    kEndCompleted = 1, kEndRefused = 5, kEndAbandoned = 6,
};

// Workaround state: it acts on the guest's interrupt controller.
struct Workaround {
    int env;  // PSX_YUL_CARD_UNSTICK: -1 not read yet, 0 off, 1 on
    int armed;
    int pending;
    uint64_t cool_until;
    int32_t pulses;
    int32_t hold_left;
    uint64_t defer_until;
};

// Diagnostics: transactions and hand-off records, kept for the whole process.
struct Tracking {
    uint8_t open;
    CardTxnRecord live;
    uint32_t idx, seq;
    uint32_t handoff_idx, handoff_count;
};

Workaround s_wa = {};
Tracking s_trk = {};
CardTxnRecord s_txn_ring[SIO_TXN_RING];
CardHandoffRecord s_handoff[SIO_HANDOFF_RING];

bool workaround_on() {
    if (s_wa.env < 0) {
        s_wa.env = kv::switch_on(kv::Switch::YulCardUnstick) ? 1 : 0;
    }
    return s_wa.env == 1;
}

int32_t gate_word() { return int32_t(psx_read_word(kv::title::kCardHoldWordA)); }
uint32_t block_word() { return psx_read_word(kv::title::kCardHoldWordB); }
uint32_t wait_word() { return psx_read_word(kv::title::kCardWaitWord); }

void force_line7() {
    i_mask |= 0x80u;
    i_stat &= ~0x80u;
    psx_irq_raise(PSX_IRQ_SIO, 0);
}

void extend_defer() {
    const uint64_t until = psx_get_cycle_count() + kDeferWindow;
    if (until > s_wa.defer_until) s_wa.defer_until = until;
}

}  // namespace

void txn_reset(void) {
    // Power-on: the transaction history starts again (it would otherwise grow into new pages
    // of its ring with every boot).
    s_trk.idx = 0;
    s_trk.seq = 0;
    s_trk.open = 0;
    s_wa.env = -1;
    s_wa.armed = 0;
    s_wa.pending = 0;
    s_wa.cool_until = 0;
    s_wa.pulses = 0;
    s_wa.hold_left = -1;
    s_wa.defer_until = 0;
}

int txn_is_open(void) { return s_trk.open; }

void txn_open(void) {
    CardTxnRecord& r = s_trk.live;
    std::memset(&r, 0, sizeof r);
    r.seq = s_trk.seq;
    r.seq_open = g_sio.trace_seq;
    r.func_open = g_debug_current_func_addr;
    r.slot = uint8_t(g_sio.mc_slot);
    r.sector = -1;
    s_trk.open = 1;
}

void txn_note_byte(uint8_t sent, uint8_t recv, int32_t state_before, int32_t state_after, int acked_address) {
    CardTxnRecord& r = s_trk.live;
    if (r.byte_count < 256) {
        r.sent[r.byte_count] = sent;
        r.recv[r.byte_count] = recv;
    }
    if (r.byte_count < 0xFFFF) ++r.byte_count;
    r.seq_last = g_sio.trace_seq;
    if (!r.cmd && g_sio.mc.cmd) r.cmd = g_sio.mc.cmd;
    if (state_after >= 6) r.sector = int16_t(g_sio.mc.sector);
    if (acked_address) ++r.addr_acked;
    if (state_after != 0 || state_before == 0) return;
    uint8_t reason = kEndAbandoned;
    if (state_before == 1) reason = kEndRefused;
    else if (state_before == 12 || state_before == 18 || state_before == 22) reason = kEndCompleted;
    txn_close(reason, 0, g_debug_current_func_addr);
}

void handoff_note_tx(uint8_t byte) {
    if (byte == 0x81 && (g_sio.ctrl & 0x0002)) s_wa.armed = 1;
    if (s_wa.armed && (byte == 0x81 || byte == 0x52 || byte == 0x53 || byte == 0x57)) card_handoff_push(4, byte);
}

void handoff_extend_defer(void) { extend_defer(); }

int handoff_unstick_pending(void) { return s_wa.pending; }

}  // namespace kv::sio

using namespace kv::sio;

extern "C" {

uint32_t card_handoff_push(uint8_t kind, uint8_t detail) {
    if (!s_wa.armed) return s_trk.handoff_idx;
    CardHandoffRecord& r = s_handoff[s_trk.handoff_idx];
    r.kind = kind;
    r.detail = detail;
    r.imask = uint16_t(i_mask & 0x7FFu);
    r.store_pc = g_debug_last_store_pc;
    r.func = g_debug_current_func_addr;
    r.gate_word = uint32_t(gate_word());
    r.wait_word = wait_word();
    r.block_word = block_word();
    r.cycle = psx_get_cycle_count();
    s_trk.handoff_idx = (s_trk.handoff_idx + 1) % SIO_HANDOFF_RING;
    ++s_trk.handoff_count;
    return s_trk.handoff_idx;
}

void txn_close(uint8_t reason, uint8_t state, uint32_t func) {
    if (!s_trk.open) return;
    CardTxnRecord& r = s_trk.live;
    r.end_reason = reason;
    r.state_close = state;
    r.func_close = func;
    if (reason == kEndAbandoned && r.byte_count == 3 && r.sent[0] == 0x81 && r.sent[1] == 0x52) {
        // A read torn off after its command: the game's card code waits for an interrupt.
        s_wa.armed = 1;
        s_wa.pulses = 0;
        card_handoff_push(1, 0x52);
        extend_defer();
        if (workaround_on()) {
            const int32_t gate = gate_word();
            if (gate >= 0 && block_word() == 0) {
                i_mask |= 0x80u;
                i_stat &= ~0x80u;
                card_handoff_push(9, uint8_t(gate));
                psx_irq_raise(PSX_IRQ_SIO, 0);
            }
        }
    }
    if (workaround_on()) s_wa.pending = 1;
    s_txn_ring[s_trk.idx] = r;
    s_trk.idx = (s_trk.idx + 1) % SIO_TXN_RING;
    ++s_trk.seq;
    s_trk.open = 0;
    yul_card_unstick_maybe();
}

void yul_card_unstick_maybe(void) {
    if (!workaround_on() || !s_wa.pending || s_trk.open) return;
    const uint64_t now = psx_get_cycle_count();
    if (now < s_wa.cool_until) return;
    const int32_t gate = gate_word();
    if (block_word() != 0 || gate < 0) {
        s_wa.pending = 0;
        s_wa.pulses = 0;
        return;
    }
    if (wait_word() == 0) {
        s_wa.pending = 0;
        return;
    }
    force_line7();
    s_wa.cool_until = now + kPulseSpacing;
    card_handoff_push(6, uint8_t(gate));
    if (++s_wa.pulses >= kMaxPulses) s_wa.pending = 0;
}

void sio_yul_card_unstick_pump(void) {
    if (s_wa.pending) yul_card_unstick_maybe();
}

int sio_card_should_hold_imask_bit7(void) {
    if (!workaround_on()) {
        s_wa.hold_left = -1;
        return 0;
    }
    if ((s_wa.armed || s_wa.pending) && gate_word() >= 0 && block_word() == 0) {
        if (s_wa.hold_left == -1) s_wa.hold_left = kHoldBudget;
        if (s_wa.hold_left == 0) return 0;
        --s_wa.hold_left;
        card_handoff_push(10, uint8_t(gate_word()));
        return 1;
    }
    s_wa.hold_left = -1;
    return 0;
}

void sio_card_handoff_on_imask(uint32_t prev_mask, uint32_t new_mask) {
    if (!s_wa.armed) return;
    if ((new_mask & 0x80u) && !(prev_mask & 0x80u)) {
        card_handoff_push(2, 0);
    } else if ((prev_mask & 0x80u) && !(new_mask & 0x80u)) {
        card_handoff_push(3, 0);
        yul_card_unstick_maybe();
    }
}

int sio_should_defer_thread_switch(void) {
    return (s_trk.open || sio_card_protocol_active() || psx_get_cycle_count() < s_wa.defer_until) ? 1 : 0;
}

uint32_t sio_get_card_txns(const CardTxnRecord** ring, uint32_t* index, uint8_t* open) {
    if (ring) *ring = s_txn_ring;
    if (index) *index = s_trk.idx;
    if (open) *open = s_trk.open;
    return s_trk.seq;
}

const CardTxnRecord* sio_get_card_txn_live(void) { return s_trk.open ? &s_trk.live : nullptr; }

const CardHandoffRecord* sio_get_card_handoff(uint32_t* index, uint32_t* count) {
    if (index) *index = s_trk.handoff_idx;
    if (count) *count = s_trk.handoff_count;
    return s_handoff;
}

uint32_t sio_card_handoff_cap(void) { return SIO_HANDOFF_RING; }
int32_t sio_card_handoff_armed(void) { return s_wa.armed; }

}  // extern "C"
