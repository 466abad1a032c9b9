// The serial controller port: five registers, one byte shifted at a time in guest cycles,
// the device acknowledge and interrupt line 7, and the router between pads and cards.
#include <cstdlib>
#include <cstring>

#include "config/switches.h"
#include "runtime/core/debug_tap.h"
#include "runtime/core/clock.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/dispatch.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "runtime/sio/sio_internal.h"

namespace kv::sio {

SioMachine g_sio;

namespace {

constexpr uint32_t kBase = 0x1F801040u;
constexpr uint32_t kPresentStallCycles = 5644800u;
constexpr uint16_t kEvDevice = 9;
constexpr uint16_t kEvIrq = 10;
constexpr uint8_t kEvSio = 28;

enum AuditClass { kAuditCard = 0, kAuditPad = 1, kAuditNone = 2 };

// Counters, rings and audits: nothing the guest can see depends on them.
struct SioDiag {
    uint32_t access_count;
    uint16_t last_stat_read;
    uint32_t tx_writes, tx_gated;
    uint16_t last_ctrl_on_tx;
    uint64_t tx_buffered, tx_dropped_busy, promoted, promoted_during_card, pad_in_card_data;
    uint64_t shift_completes, ack_fires, advance_called, advance_with_work;
    SioArmAudit audit;
    uint32_t audit_countdown_after[3];
    uint32_t irq_seq;
    uint32_t trace_idx, irq_idx;
    int sync_rx;  // PSX_SIO_PAD_SYNC_RX: -1 not read yet
};

SioDiag s_diag = {};
SioTraceRecord s_trace[SIO_TRACE_RING];
SioIrqRecord s_irq_ring[SIO_IRQ_RING];

void clear_transfer() {
    SioMachine& m = g_sio;
    m.shift_active = 0;
    m.shift_remaining = 0;
    m.shift_ack_irq_en = 0;
    m.tx_buffered = 0;
    m.tx_buffer = 0;
    m.tx_buffer_ack_irq_en = 0;
    m.pending_ack = 0;
    m.ack_remaining = 0;
    m.pending_ack_irq_en = 0;
}

bool transfer_outstanding() { return g_sio.shift_active || g_sio.tx_buffered || g_sio.pending_ack; }

void fill_descriptor(uint8_t source) {
    SioMachine& m = g_sio;
    m.irq_src = source;
    m.irq_slot = uint8_t(m.selected_slot);
    m.irq_delay = uint8_t(kAckDelay);
    m.irq_mc_state = uint8_t(m.mc.state);
    m.irq_byte_seq = m.trace_seq;
}

void append_irq_record(uint32_t istat_before) {
    SioIrqRecord& r = s_irq_ring[s_diag.irq_idx];
    const SioMachine& m = g_sio;
    r.irq_seq = s_diag.irq_seq;
    r.byte_seq = m.irq_byte_seq;
    r.istat_before = istat_before;
    r.istat_after = i_stat;
    r.mc_state = m.irq_mc_state;
    r.active_device = uint32_t(m.active_device);
    r.ctrl = m.ctrl;
    r.func = g_debug_current_func_addr;
    r.guest_byte_7514 = psx_read_byte(0x00007514u);
    r.source = m.irq_src;
    r.slot = m.irq_slot;
    r.delay = m.irq_delay;
    s_diag.irq_idx = (s_diag.irq_idx + 1) & (SIO_IRQ_RING - 1);
    ++s_diag.irq_seq;
}

void raise_line7(uint32_t value) {
    const uint32_t before = i_stat;
    psx_irq_raise(PSX_IRQ_SIO, value);
    event_ring_record_aux(kEvIrq, kEvSio, value);
    append_irq_record(before);
}

void poll_debug_server() {
    if ((++s_diag.access_count & 0x3FFu) == 0x3FFu) debug_server_poll();
}

bool sync_rx_enabled() {
    if (s_diag.sync_rx < 0) {
        s_diag.sync_rx = kv::switch_on(kv::Switch::SioPadSyncRx) ? 1 : 0;
    }
    return s_diag.sync_rx == 1;
}

void audit(int cls, uint16_t ctrl, uint16_t stat_before, bool ack_scheduled, bool acked) {
    uint32_t* a = s_diag.audit.cls[cls];
    ++a[0];
    if (ack_scheduled) ++a[1];
    if (!acked) ++a[2];
    if (acked && !(ctrl & 0x1000)) ++a[3];
    a[4] = ctrl;
    a[5] = stat_before;
    a[6] = g_sio.stat;
    s_diag.audit_countdown_after[cls] = uint32_t(g_sio.irq_countdown);
}

// Byte answered at once (PSX_SIO_PAD_SYNC_RX): the acknowledge follows one shift and delay later.
void sync_pad_receive(uint8_t byte) {
    SioMachine& m = g_sio;
    clear_transfer();
    m.bus_owner = 2;
    ++m.bus_byte_index;
    m.timing_active = 0;
    const uint16_t stat_before = m.stat;
    sio_process_byte(byte);
    const bool acked = (m.stat & kStatAck) != 0;
    bool scheduled = false;
    if (acked && (m.ctrl & 0x1000)) {
        m.stat &= uint16_t(~(kStatTxReady | kStatTxDone | kStatAck));
        m.pending_ack = 1;
        m.ack_remaining = kSyncAckDelay;
        m.pending_ack_irq_en = 1;
        m.timing_active = 1;
        fill_descriptor(2);
        event_ring_record_aux(kEvDevice, kEvSio, uint32_t(kSyncAckDelay));
        scheduled = true;
    } else {
        m.stat |= kStatIdle;
    }
    const int cls = m.active_device == kDevCard ? kAuditCard : m.active_device == kDevPad ? kAuditPad : kAuditNone;
    audit(cls, m.ctrl, stat_before, scheduled, acked);
}

void tx_write(uint8_t byte) {
    SioMachine& m = g_sio;
    m.tx_data = byte;
    ++s_diag.tx_writes;
    s_diag.last_ctrl_on_tx = m.ctrl;
    handoff_note_tx(byte);
    if (!(m.ctrl & 0x0001)) {
        ++s_diag.tx_gated;
        return;
    }
    if (sync_rx_enabled() && m.active_device != kDevCard &&
        (byte == 0x01 || m.active_device == kDevPad || m.bus_owner == 2)) {
        sync_pad_receive(byte);
        return;
    }
    if (m.bus_byte_index == 0) m.bus_owner = byte == 0x81 ? 1 : byte == 0x01 ? 2 : 3;
    ++m.bus_byte_index;
    const int32_t ack_en = (m.ctrl >> 12) & 1;
    if (m.shift_active && m.tx_buffered) {
        ++s_diag.tx_dropped_busy;
    } else if (m.shift_active) {
        m.tx_buffer = byte;
        m.tx_buffered = 1;
        m.tx_buffer_ack_irq_en = ack_en;
        m.stat &= uint16_t(~kStatTxDone);
        ++s_diag.tx_buffered;
    } else {
        m.shift_byte = byte;
        m.shift_active = 1;
        m.shift_remaining = kShiftCycles;
        m.shift_ack_irq_en = ack_en;
        m.stat &= uint16_t(~(kStatTxReady | kStatTxDone));
        m.timing_active = 1;
    }
}

void port_reset() {
    SioMachine& m = g_sio;
    if (m.mc.state != 0) {
        mc_count_abort(m.mc.state, m.ctrl);
        txn_close(3, uint8_t(m.mc.state), g_debug_current_func_addr);
    }
    m.stat = kStatIdle;
    m.mode = 0;
    m.ctrl = 0;
    m.baud = 0;
    pad_end_exchange();
    m.mc.state = 0;
    m.mc_slots[0].state = 0;
    m.mc_slots[1].state = 0;
    m.active_device = kDevNone;
    m.irq_pending = 0;
    m.irq_countdown = 0;
    m.ack_visible_reads = 0;
    clear_transfer();
    m.bus_owner = 0;
    m.bus_byte_index = 0;
    m.timing_active = 0;
}

void deselect() {
    SioMachine& m = g_sio;
    bool redeliver = false;
    int32_t redeliver_after = 0;
    if (m.active_device == kDevCard) {
        if (m.shift_active && m.shift_remaining < 1) sio_handle_shift_complete();
        if (m.pending_ack) {
            card_handoff_push(7, 0);
            m.pending_ack = 0;
            m.ack_remaining = 0;
            sio_fire_ack_irq();
            if (m.pending_ack) {  // still blocked by an unacknowledged SIO interrupt
                redeliver = true;
                redeliver_after = m.ack_remaining;
            }
        }
        if (m.mc.state != 0) txn_close(6, uint8_t(m.mc.state), g_debug_current_func_addr);
        if (m.mc_slot <= 1) m.mc_slots[m.mc_slot].flag = m.mc.flag;
    }
    m.mc.state = 0;
    for (CardSlotState& s : m.mc_slots) {
        s.state = 0;
        s.cmd = 0;
        s.sector = 0;
        s.msb = s.lsb = 0;
        s.data_idx = 0;
        s.checksum = 0;
    }
    pad_end_exchange();
    m.active_device = kDevNone;
    clear_transfer();
    m.bus_owner = 0;
    m.bus_byte_index = 0;
    m.timing_active = 0;
    if (redeliver) {
        m.pending_ack = 1;
        m.pending_ack_irq_en = 1;
        m.ack_remaining = redeliver_after < 1 ? kCardAckRetry : redeliver_after;
        m.irq_src = 1;
        m.timing_active = 1;
    }
    m.stat |= kStatIdle;
    yul_card_unstick_maybe();
}

void ctrl_write(uint16_t value) {
    SioMachine& m = g_sio;
    const uint16_t old = m.ctrl;
    m.ctrl = value;
    if (value & 0x0010) {
        m.stat &= uint16_t(~(kStatAck | kStatIrq));
        m.ack_visible_reads = 0;
    }
    if (value & 0x0040) {
        port_reset();
        return;
    }
    if (!(old & 2) && (value & 2)) {
        m.bus_owner = 0;
        m.bus_byte_index = 0;
    }
    if ((old & 1) && !(value & 1) && transfer_outstanding()) {
        clear_transfer();
        if (!(value & 2)) {
            m.bus_owner = 0;
            m.bus_byte_index = 0;
        }
        m.timing_active = 0;
        m.stat |= kStatIdle;
    }
    if ((old & 2) && !(value & 2)) deselect();
}

void append_trace(uint8_t tx, int32_t state_before, int32_t dev_before, bool aborted) {
    const SioMachine& m = g_sio;
    SioTraceRecord& r = s_trace[s_diag.trace_idx];
    r.seq = m.trace_seq;
    r.tx = tx;
    r.rx = m.rx_data;
    r.mc_state_before = uint8_t(state_before);
    r.mc_state_after = uint8_t(m.mc.state);
    r.device_before = uint8_t(dev_before);
    r.device_after = uint8_t(m.active_device);
    r.ctrl = m.ctrl;
    r.func = g_debug_current_func_addr;
    r.card_abort = aborted ? 1 : 0;
    r.legacy_countdown = uint8_t(m.irq_countdown < 0 ? 0 : m.irq_countdown > 255 ? 255 : m.irq_countdown);
    r.in_exception = psx_get_in_exception();
    r.guest_byte_7514 = psx_read_byte(0x00007514u);
    r.sr = memory_get_sr();
    r.slot0_state = uint8_t(m.mc_slots[0].state);
    r.slot1_state = uint8_t(m.mc_slots[1].state);
    s_diag.trace_idx = (s_diag.trace_idx + 1) & (SIO_TRACE_RING - 1);
}

void card_takes(uint8_t byte) {
    const int32_t before = g_sio.mc.state;
    const bool was_open = txn_is_open();
    mc_process_byte(byte);
    if (was_open || txn_is_open()) {
        const bool acked_address = before == 0 && (g_sio.stat & kStatAck);
        txn_note_byte(byte, g_sio.rx_data, before, g_sio.mc.state, acked_address);
    }
}

void nobody_answers() {
    g_sio.rx_data = 0xFF;
    g_sio.stat |= kStatIdle;
}

}  // namespace
}  // namespace kv::sio

using namespace kv::sio;

extern "C" {

void sio_init(void) {
    std::memset(&g_sio, 0, sizeof g_sio);
    SioMachine& m = g_sio;
    m.rx_data = 0xFF;
    m.stat = kStatIdle;
    pad_reset();
    mc_reset();
    txn_reset();
    // The byte and interrupt histories start again with the machine.
    s_diag.trace_idx = s_diag.irq_idx = s_diag.irq_seq = 0;
    s_diag.last_stat_read = 0;
    s_diag.sync_rx = -1;
}

uint32_t sio_read(uint32_t addr) {
    poll_debug_server();
    sio_tick(0);
    SioMachine& m = g_sio;
    switch (addr - kBase) {
        case 0x0: {
            const uint8_t r = m.rx_data;
            m.stat &= uint16_t(~kStatRxWaiting);
            if (m.active_device == kDevCard && m.mc.state >= 10 && m.mc.state <= 12)
                card_data_writes_arm(r, m.mc.state, uint8_t(m.mc.data_idx), uint8_t(m.mc_slot));
            return r;
        }
        case 0x4: {
            const uint16_t r = m.stat;
            s_diag.last_stat_read = r;
            if (m.ack_visible_reads > 0 && --m.ack_visible_reads == 0) m.stat &= uint16_t(~kStatAck);
            return r;
        }
        case 0x8: return m.mode;
        case 0xA: return m.ctrl;
        case 0xE: return m.baud;
        default: return 0;
    }
}

void sio_write(uint32_t addr, uint32_t value) {
    poll_debug_server();
    switch (addr - kBase) {
        case 0x0: tx_write(uint8_t(value)); break;
        case 0x8: g_sio.mode = uint16_t(value); break;
        case 0xA: ctrl_write(uint16_t(value)); break;
        case 0xE: g_sio.baud = uint16_t(value); break;
        default: break;
    }
    sio_tick(0);
}

void sio_handle_shift_complete(void) {
    SioMachine& m = g_sio;
    if (m.shift_byte == 0x01 && m.mc.state >= 10 && m.mc.state <= 12) ++s_diag.pad_in_card_data;
    sio_process_byte(m.shift_byte);
    m.shift_active = 0;
    ++s_diag.shift_completes;
    fill_descriptor(m.active_device == kDevCard ? 1 : 2);
    if (m.stat & kStatAck) {
        m.pending_ack = 1;
        m.ack_remaining = kAckDelay;
        m.pending_ack_irq_en = m.shift_ack_irq_en;
    }
    m.stat &= uint16_t(~kStatAck);  // the guest sees the acknowledge only when it is delivered
    if (m.tx_buffered) {
        m.shift_byte = m.tx_buffer;
        m.shift_active = 1;
        m.shift_remaining = kShiftCycles;
        m.shift_ack_irq_en = m.tx_buffer_ack_irq_en;
        m.tx_buffered = 0;
        m.tx_buffer_ack_irq_en = 0;
        ++m.bus_byte_index;
        ++s_diag.promoted;
        if (m.bus_owner == 1) ++s_diag.promoted_during_card;
        m.stat |= kStatRxWaiting | kStatTxDone;
    } else {
        m.stat |= kStatAnswered;
        if (!m.pending_ack) m.timing_active = 0;
    }
}

void sio_fire_ack_irq(void) {
    SioMachine& m = g_sio;
    m.stat |= kStatAck;
    m.ack_visible_reads = 2;
    if (!m.pending_ack_irq_en && !(m.ctrl & 0x1000)) {
        m.pending_ack_irq_en = 0;
        if (!transfer_outstanding()) m.timing_active = 0;
        return;
    }
    const bool pad_event = m.irq_src != 1 && m.active_device != kDevCard;
    if (pad_event || !(i_stat & 0x80u)) {
        m.pending_ack_irq_en = 0;
        m.stat |= kStatIrq;
        if (!pad_event) {
            handoff_extend_defer();
            card_handoff_push(5, 0);
        }
        raise_line7(0);
        ++s_diag.ack_fires;
        if (!transfer_outstanding()) m.timing_active = 0;
    } else {
        // Never merge a card interrupt into one the guest has not acknowledged yet.
        m.pending_ack = 1;
        m.ack_remaining = kCardAckRetry;
        m.pending_ack_irq_en = 1;
        m.timing_active = 1;
        card_handoff_push(8, 0);
    }
}

// Walks n cycles, firing every event on its own cycle: any split of a span ends in the same
// state, so the device service may step the port over whatever spans it likes.
void sio_pace_walk(int32_t n) {
    SioMachine& m = g_sio;
    // Each pass fires an event or moves at least one cycle, and a fired event arms the next
    // one at least a cycle ahead, so the walk ends.
    for (;;) {
        // Events due now fire first, the shift before the acknowledge.
        if (m.shift_active && m.shift_remaining <= 0) {
            sio_handle_shift_complete();
            continue;
        }
        if (m.pending_ack && m.ack_remaining <= 0) {
            m.pending_ack = 0;
            sio_fire_ack_irq();
            continue;
        }
        if (n <= 0) return;
        int32_t step = n;
        if (m.shift_active && m.shift_remaining < step) step = m.shift_remaining;
        if (m.pending_ack && m.ack_remaining < step) step = m.ack_remaining;
        if (m.shift_active) m.shift_remaining -= step;
        if (m.pending_ack) m.ack_remaining -= step;
        n -= step;
    }
}

void sio_advance(int32_t n) {
    if (n == 0) return;
    ++s_diag.advance_called;
    if (!g_sio.timing_active) return;
    ++s_diag.advance_with_work;
    sio_pace_walk(n);
}

uint32_t sio_cycles_to_irq(uint32_t mask) {
    if (!(mask & 0x80u)) return 0xFFFFFFFFu;
    const SioMachine& m = g_sio;
    uint32_t best = 0xFFFFFFFFu;
    auto take = [&best](int32_t v) {
        if (v > 0 && uint32_t(v) < best) best = uint32_t(v);
    };
    if (m.irq_pending) take(m.irq_countdown);
    if (m.timing_active) {
        if (m.pending_ack) take(m.ack_remaining);
        if (m.shift_active) take(m.shift_remaining);
    }
    return best;
}

void sio_tick(uint32_t cycles) {
    SioMachine& m = g_sio;
    if (int32_t(cycles) > 0) sio_pace_walk(int32_t(cycles));
    if (m.irq_pending && m.irq_countdown > 0 && --m.irq_countdown == 0) {
        m.stat |= kStatIdle | kStatAck | kStatIrq;
        m.irq_pending = 0;
        m.ack_visible_reads = 2;
        raise_line7(1);
    }
    if (handoff_unstick_pending()) yul_card_unstick_maybe();
}

void sio_tick_quantum(void) { sio_tick(64); }

uint32_t sio_get_seq(void) { return g_sio.trace_seq; }

void sio_process_byte(uint8_t byte) {
    SioMachine& m = g_sio;
    const uint32_t slot = (m.ctrl >> 13) & 1u;
    const int32_t state_before = m.mc.state;
    const int32_t dev_before = m.active_device;
    bool aborted = false;
    if (m.active_device == kDevCard) {
        if (m.mc.state != 0) {
            card_takes(byte);
        } else if (byte == 0x81) {
            if (!txn_is_open()) txn_open();
            card_takes(byte);
        } else {
            m.active_device = kDevNone;
            m.selected_slot = slot;
            if (byte == 0x01) {
                m.active_device = kDevPad;
                pad_process_byte(byte);
            } else {
                nobody_answers();
            }
        }
    } else if (m.active_device == kDevPad) {
        pad_process_byte(byte);
    } else {
        m.selected_slot = slot;
        if (byte == 0x81) {
            mc_load_working(slot);
            if (m.mc.state != 0) {
                mc_count_abort(m.mc.state, m.ctrl);
                txn_close(2, uint8_t(m.mc.state), g_debug_current_func_addr);
                m.mc.state = 0;
                aborted = true;
            }
            m.active_device = kDevCard;
            m.mc_slot = slot;
            mc_count_probe();
            if (!txn_is_open()) txn_open();
            card_takes(byte);
        } else if (byte == 0x01) {
            if (m.mc.state != 0) {
                if (m.mc_slot <= 1) mc_save_working(m.mc_slot);
                m.mc.state = 0;
            }
            m.active_device = kDevPad;
            pad_process_byte(byte);
        } else {
            mc_load_working(slot);
            if (m.mc.state != 0 && slot == m.mc_slot) {
                m.active_device = kDevCard;
                if (!txn_is_open()) txn_open();
                card_takes(byte);
            } else {
                if (m.mc.state != 0) txn_close(4, uint8_t(m.mc.state), g_debug_current_func_addr);
                m.mc.state = 0;
                nobody_answers();
            }
        }
    }
    append_trace(byte, state_before, dev_before, aborted);
    ++m.trace_seq;
}

int sio_card_protocol_active(void) {
    const SioMachine& m = g_sio;
    return (m.mc.state != 0 || m.mc_slots[0].state != 0 || m.mc_slots[1].state != 0) ? 1 : 0;
}

int sio_hold_present_for_card(void) {
    SioMachine& m = g_sio;
    if (!sio_card_protocol_active()) {
        m.hold_armed = 0;
        return 0;
    }
    if (m.hold_armed && m.trace_seq == m.hold_seq)
        return psx_get_cycle_count() - m.hold_cycle < kPresentStallCycles ? 1 : 0;
    m.hold_seq = m.trace_seq;
    m.hold_cycle = psx_get_cycle_count();
    m.hold_armed = 1;
    return 1;
}

int sio_timing_active(void) { return g_sio.timing_active; }
uint16_t sio_peek_stat(void) { return g_sio.stat; }
uint16_t sio_peek_ctrl(void) { return g_sio.ctrl; }
uint8_t sio_peek_rx_data(void) { return g_sio.rx_data; }

uint32_t sio_get_trace(const SioTraceRecord** ring, uint32_t* write_index) {
    if (ring) *ring = s_trace;
    if (write_index) *write_index = s_diag.trace_idx;
    return g_sio.trace_seq;
}

uint32_t sio_get_irq_ring(const SioIrqRecord** ring, uint32_t* write_index) {
    if (ring) *ring = s_irq_ring;
    if (write_index) *write_index = s_diag.irq_idx;
    return s_diag.irq_seq;
}

void sio_get_freeze_diag(int32_t* legacy_pending, int32_t* legacy_countdown, uint32_t* stat, uint32_t* ctrl,
                         int32_t* card_busy) {
    if (legacy_pending) *legacy_pending = g_sio.irq_pending;
    if (legacy_countdown) *legacy_countdown = g_sio.irq_countdown;
    if (stat) *stat = g_sio.stat;
    if (ctrl) *ctrl = g_sio.ctrl;
    if (card_busy) *card_busy = sio_card_protocol_active();
}

void sio_get_pace_state(SioPaceState* out) {
    if (!out) return;
    const SioMachine& m = g_sio;
    const uint64_t v[16] = {1,
                            64,
                            uint64_t(m.shift_active),
                            uint64_t(int64_t(m.shift_remaining)),
                            uint64_t(m.tx_buffered),
                            uint64_t(m.pending_ack),
                            uint64_t(int64_t(m.ack_remaining)),
                            m.bus_owner,
                            m.bus_byte_index,
                            s_diag.tx_buffered,
                            s_diag.tx_dropped_busy,
                            0,
                            s_diag.promoted,
                            s_diag.promoted_during_card,
                            s_diag.pad_in_card_data,
                            0};
    std::memcpy(out->v, v, sizeof v);
}

void sio_get_burst_stats(SioBurstStats* out) {
    if (out) std::memset(out, 0, sizeof *out);
}

uint64_t sio_get_advance_called(void) { return s_diag.advance_called; }
uint64_t sio_get_advance_with_work(void) { return s_diag.advance_with_work; }
uint32_t sio_get_tx_writes(void) { return s_diag.tx_writes; }
uint32_t sio_get_tx_gated(void) { return s_diag.tx_gated; }
uint16_t sio_get_last_ctrl_on_tx(void) { return s_diag.last_ctrl_on_tx; }

void sio_get_card_arm_audit(SioArmAudit* out) {
    if (out) *out = s_diag.audit;
}

uint32_t sio_get_card_arm_countdown_after(void) { return s_diag.audit_countdown_after[kAuditCard]; }

}  // extern "C"

extern "C" void sio_run_cycles(uint32_t cycles) {
    while (cycles) {
        const uint32_t h = sio_cycles_to_irq(0xFF);
        uint32_t step = h < cycles ? h : cycles;
        if (step == 0) step = 1;
        psx_cycle_count += step;
        sio_advance(int32_t(step));
        cycles -= step;
    }
}

const SioPort* sio_port(void) {
    static constexpr SioPort kPort{
        .power_on = sio_init,
        .read = sio_read,
        .write = sio_write,
        .tick = sio_tick,
        .advance = sio_advance,
        .cycles_to_irq = sio_cycles_to_irq,
        .seq = sio_get_seq,
        .card_protocol_active = sio_card_protocol_active,
        .card_should_hold_imask_bit7 = sio_card_should_hold_imask_bit7,
        .card_handoff_on_imask = sio_card_handoff_on_imask,
        .card_unstick_pump = sio_yul_card_unstick_pump,
        .hold_present_for_card = sio_hold_present_for_card,
    };
    return &kPort;
}
