// The SIO section of a save state: registers, pad and card protocol state and the byte
// timing, 557 little-endian bytes (541 in the older form without the rumble fields). One
// emitter measures and writes, so the size and the layout cannot disagree.
#include <cstring>

#include "runtime/sio/sio_internal.h"

namespace kv::sio {

namespace {

// Cumulative ends of the blocks: 10 bytes of registers, 28 of pad state, 437 of card state, 58 of
// timing. The remaining 24 bytes, up to 557, are 8 of interrupt bookkeeping and 16 of rumble
// fields. A field added to or widened in an emitter shifts these numbers, so they have to change
// with it.
constexpr uint32_t kPadStart = 10, kPadEnd = 38, kCardEnd = 475, kTimingEnd = 533;

// Writes within the buffer's end, or only adds up the size when there is no buffer.
struct Emitter {
    uint8_t* out;
    uint32_t cap;
    uint32_t pos;
    void u8(uint8_t v) {
        if (out && pos < cap) out[pos] = v;
        // Advances even when the byte was not stored, so pos ends as the size the whole layout
        // needs.
        ++pos;
    }
    void u16(uint16_t v) { u8(uint8_t(v)), u8(uint8_t(v >> 8)); }
    void u32(uint32_t v) {
        // Low byte first: 0x12345678 goes out as 78 56 34 12.
        for (int i = 0; i < 4; ++i) u8(uint8_t(v >> (8 * i)));
    }
    void bytes(const uint8_t* p, uint32_t n) {
        for (uint32_t i = 0; i < n; ++i) u8(p[i]);
    }
};

// Counterpart of Emitter, without a length of its own: it relies on sio_snapshot_read having
// checked the section's size before the first read.
struct Reader {
    const uint8_t* p;
    uint32_t pos;
    uint8_t u8() { return p[pos++]; }
    uint16_t u16() {
        const uint16_t v = uint16_t(p[pos] | p[pos + 1] << 8);
        pos += 2;
        return v;
    }
    uint32_t u32() {
        const uint32_t v = uint32_t(p[pos]) | uint32_t(p[pos + 1]) << 8 | uint32_t(p[pos + 2]) << 16 |
                           uint32_t(p[pos + 3]) << 24;
        pos += 4;
        return v;
    }
    void bytes(uint8_t* d, uint32_t n) {
        std::memcpy(d, p + pos, n);
        pos += n;
    }
};

// Emits 143 bytes for one slot. sio_r_mcslot must take the same fields in the same order and
// widths.
void sio_w_mcslot(Emitter& e, const CardSlotState& s) {
    e.u32(uint32_t(s.state));
    e.u8(s.cmd);
    e.u16(s.sector);
    e.u8(s.msb);
    e.u8(s.lsb);
    e.bytes(s.data, 128);
    e.u32(uint32_t(s.data_idx));
    e.u8(s.checksum);
    e.u8(s.flag);
}

void sio_r_mcslot(Reader& r, CardSlotState& s) {
    s.state = int32_t(r.u32());
    s.cmd = r.u8();
    s.sector = r.u16();
    s.msb = r.u8();
    s.lsb = r.u8();
    r.bytes(s.data, 128);
    s.data_idx = int32_t(r.u32());
    s.checksum = r.u8();
    s.flag = r.u8();
}

// Emits the 28 bytes between kPadStart and kPadEnd.
void sio_snap_emit_pads(Emitter& e, const SioMachine& m) {
    e.u8(m.pad_analog[0]);
    e.u8(m.pad_analog[1]);
    e.u8(m.pad_connected);
    e.u32(m.pad_state);
    e.u32(m.selected_slot);
    e.bytes(m.pad_response, 8);
    e.u8(m.pad_resp_len);
    e.u8(m.pad_resp_idx);
    e.u8(m.pad_cmd);
    e.u8(m.pad_in_config[0]);
    e.u8(m.pad_in_config[1]);
    // The signed 8-bit request is widened with its sign, so -1 is stored as FF FF and the reader
    // can tell it from 255.
    e.u16(uint16_t(int16_t(m.pad_type_req[0])));
    e.u16(uint16_t(int16_t(m.pad_type_req[1])));
}

// The live card state has mc_slot between state and cmd, so it is written out here instead of
// through sio_w_mcslot: 147 bytes, then two slots of 143 and the 4 of active_device, 437 in all.
void sio_snap_emit_mc(Emitter& e, const SioMachine& m) {
    const CardSlotState& c = m.mc;
    e.u32(uint32_t(c.state));
    e.u32(m.mc_slot);
    e.u8(c.cmd);
    e.u16(c.sector);
    e.u8(c.msb);
    e.u8(c.lsb);
    e.bytes(c.data, 128);
    e.u32(uint32_t(c.data_idx));
    e.u8(c.checksum);
    e.u8(c.flag);
    sio_w_mcslot(e, m.mc_slots[0]);
    sio_w_mcslot(e, m.mc_slots[1]);
    e.u32(uint32_t(m.active_device));
}

// Flags and countdowns take four bytes each although their values are small; only the two data
// bytes are single. That gives 14 * 4 + 2 = 58 bytes.
void sio_snap_emit_fsm_pace(Emitter& e, const SioMachine& m) {
    e.u32(uint32_t(m.timing_active));
    e.u32(uint32_t(m.shift_active));
    e.u8(m.shift_byte);
    e.u32(uint32_t(m.shift_remaining));
    e.u32(uint32_t(m.tx_buffered));
    e.u8(m.tx_buffer);
    e.u32(uint32_t(m.shift_ack_irq_en));
    e.u32(uint32_t(m.tx_buffer_ack_irq_en));
    e.u32(uint32_t(m.pending_ack));
    e.u32(uint32_t(m.ack_remaining));
    e.u32(uint32_t(m.pending_ack_irq_en));
    e.u32(m.bus_owner);
    e.u32(m.bus_byte_index);
    e.u32(uint32_t(m.irq_pending));
    e.u32(uint32_t(m.irq_countdown));
    e.u32(uint32_t(m.ack_visible_reads));
}

// The order here is the file layout and must match the reads in sio_snapshot_read.
void sio_snap_emit(Emitter& e, const SioMachine& m) {
    e.u8(m.tx_data);
    e.u8(m.rx_data);
    e.u16(m.stat);
    e.u16(m.mode);
    e.u16(m.ctrl);
    e.u16(m.baud);
    sio_snap_emit_pads(e, m);
    sio_snap_emit_mc(e, m);
    sio_snap_emit_fsm_pace(e, m);
    e.u8(m.irq_src);
    e.u8(m.irq_slot);
    e.u8(m.irq_delay);
    e.u8(m.irq_mc_state);
    e.u32(m.irq_byte_seq);
    // The rumble fields start at byte 541 and stay last: that makes the older, shorter form a
    // plain prefix of this one.
    e.bytes(m.rumble_map[0], 6);
    e.bytes(m.rumble_map[1], 6);
    e.u8(m.rumble_small[0]);
    e.u8(m.rumble_small[1]);
    e.u8(m.rumble_large[0]);
    e.u8(m.rumble_large[1]);
}

bool flag_ok(int32_t v) { return v == 0 || v == 1; }

// data_idx may be 128, the position after the last of the 128 data bytes.
bool card_ok(const CardSlotState& s) {
    return s.state >= 0 && s.state <= kMaxCardState && s.data_idx >= 0 && s.data_idx <= 128;
}

// Both ends count as sound: 0 for a countdown that has run out, kSyncAckDelay for the longest one.
bool remaining_ok(int32_t v) { return v >= 0 && v <= kSyncAckDelay; }

// Values the port itself can hold; anything else would index outside its buffers or run
// the protocols from a state they never reach.
bool machine_ok(const SioMachine& m) {
    for (int p = 0; p < 2; ++p) {
        if (m.pad_analog[p] > 1 || m.pad_in_config[p] > 1) return false;
        if (m.pad_type_req[p] < -1 || m.pad_type_req[p] > 1) return false;
    }
    if (m.pad_connected > 3 || m.pad_state > 2 || m.selected_slot > 1) return false;
    // The reader has already reset a response longer than 8 bytes, so for a loaded section the
    // index is what this line tests; 8 is the position after the last response byte.
    if (m.pad_resp_len <= 8 && m.pad_resp_idx > 8) return false;
    if (!card_ok(m.mc) || !card_ok(m.mc_slots[0]) || !card_ok(m.mc_slots[1]) || m.mc_slot > 1) return false;
    if (m.active_device < kDevNone || m.active_device > kDevCard) return false;
    if (!flag_ok(m.timing_active) || !flag_ok(m.shift_active) || !flag_ok(m.tx_buffered) ||
        !flag_ok(m.shift_ack_irq_en) || !flag_ok(m.tx_buffer_ack_irq_en) || !flag_ok(m.pending_ack) ||
        !flag_ok(m.pending_ack_irq_en) || !flag_ok(m.irq_pending))
        return false;
    if (!remaining_ok(m.shift_remaining) || !remaining_ok(m.ack_remaining)) return false;
    if (m.bus_owner > 3 || m.irq_countdown < 0 || m.ack_visible_reads < 0 || m.ack_visible_reads > 2) return false;
    return true;
}

}  // namespace
}  // namespace kv::sio

using namespace kv::sio;

extern "C" {

// Runs the emitter without a buffer, so nothing is written and the final position is the size.
uint32_t sio_snapshot_bytes(void) {
    Emitter e{nullptr, 0, 0};
    sio_snap_emit(e, g_sio);
    return e.pos;
}

// The buffer must have room for SIO_SNAPSHOT_BYTES; a null one is ignored.
void sio_snapshot_write(uint8_t* buffer) {
    if (!buffer) return;
    Emitter e{buffer, SIO_SNAPSHOT_BYTES, 0};
    sio_snap_emit(e, g_sio);
}

// Returns 1 once the section is installed in g_sio, or 0 with g_sio untouched for a null section,
// a wrong length or an unacceptable value.
int32_t sio_snapshot_read(const uint8_t* section, uint32_t length) {
    if (!section || (length != SIO_SNAPSHOT_BYTES && length != SIO_SNAPSHOT_LEGACY_BYTES)) return 0;
    // Decode into a copy; the port changes only when the whole section is sound.
    SioMachine m = g_sio;
    // Fields that the section does not carry keep the running port's values from the copy, unless
    // they are set below.
    Reader r{section, 0};
    m.tx_data = r.u8();
    m.rx_data = r.u8();
    m.stat = r.u16();
    m.mode = r.u16();
    m.ctrl = r.u16();
    m.baud = r.u16();
    m.pad_analog[0] = r.u8();
    m.pad_analog[1] = r.u8();
    m.pad_connected = r.u8();
    m.pad_state = r.u32();
    m.selected_slot = r.u32();
    r.bytes(m.pad_response, 8);
    m.pad_resp_len = r.u8();
    m.pad_resp_idx = r.u8();
    m.pad_cmd = r.u8();
    m.pad_in_config[0] = r.u8();
    m.pad_in_config[1] = r.u8();
    // Written sign-extended from -1, 0 or 1; any other word is not a section of this port.
    const int16_t req0 = int16_t(r.u16()), req1 = int16_t(r.u16());
    // Tested before the narrowing to 8 bits: 256 would become 0 there and pass machine_ok as a
    // valid request.
    if (req0 < -1 || req0 > 1 || req1 < -1 || req1 > 1) return 0;
    m.pad_type_req[0] = int8_t(req0);
    m.pad_type_req[1] = int8_t(req1);
    // Not stored but derived from the selected slot. A slot above 1 gives -1 here, and machine_ok
    // then refuses the section.
    m.pad_active_logical = m.selected_slot <= 1 ? int32_t(m.selected_slot) : -1;
    // pad_response holds 8 bytes, so a longer response cannot be resumed. The pad exchange is put
    // back to its zero state and the rest of the section is still used.
    if (m.pad_resp_len > 8) {
        m.pad_state = 0;
        m.pad_resp_len = m.pad_resp_idx = m.pad_cmd = 0;
    }
    m.mc.state = int32_t(r.u32());
    m.mc_slot = r.u32();
    m.mc.cmd = r.u8();
    m.mc.sector = r.u16();
    m.mc.msb = r.u8();
    m.mc.lsb = r.u8();
    r.bytes(m.mc.data, 128);
    m.mc.data_idx = int32_t(r.u32());
    m.mc.checksum = r.u8();
    m.mc.flag = r.u8();
    sio_r_mcslot(r, m.mc_slots[0]);
    sio_r_mcslot(r, m.mc_slots[1]);
    m.active_device = int32_t(r.u32());
    m.timing_active = int32_t(r.u32());
    m.shift_active = int32_t(r.u32());
    m.shift_byte = r.u8();
    m.shift_remaining = int32_t(r.u32());
    m.tx_buffered = int32_t(r.u32());
    m.tx_buffer = r.u8();
    m.shift_ack_irq_en = int32_t(r.u32());
    m.tx_buffer_ack_irq_en = int32_t(r.u32());
    m.pending_ack = int32_t(r.u32());
    m.ack_remaining = int32_t(r.u32());
    m.pending_ack_irq_en = int32_t(r.u32());
    m.bus_owner = r.u32();
    m.bus_byte_index = r.u32();
    m.irq_pending = int32_t(r.u32());
    m.irq_countdown = int32_t(r.u32());
    m.ack_visible_reads = int32_t(r.u32());
    m.irq_src = r.u8();
    m.irq_slot = r.u8();
    m.irq_delay = r.u8();
    m.irq_mc_state = r.u8();
    m.irq_byte_seq = r.u32();
    // trace_seq has no bytes of its own in the section; it restarts level with the restored
    // interrupt sequence.
    m.trace_seq = m.irq_byte_seq;
    if (length == SIO_SNAPSHOT_BYTES) {
        r.bytes(m.rumble_map[0], 6);
        r.bytes(m.rumble_map[1], 6);
        m.rumble_small[0] = r.u8();
        m.rumble_small[1] = r.u8();
        m.rumble_large[0] = r.u8();
        m.rumble_large[1] = r.u8();
    } else {
        // The older form ends before the rumble fields. Fixed defaults replace them, since the
        // copy would otherwise keep those of the machine running before the load.
        static const uint8_t kLegacyMap[6] = {0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF};
        for (int p = 0; p < 2; ++p) {
            std::memcpy(m.rumble_map[p], kLegacyMap, 6);
            m.rumble_small[p] = m.rumble_large[p] = 0;
        }
    }
    if (!machine_ok(m)) return 0;
    // The hold is not part of the section, so one armed before the load must not carry over into
    // the restored state.
    m.hold_armed = 0;
    g_sio = m;
    return 1;
}

// Fills in the exclusive end of each of the five blocks, the first being the registers, and
// returns their number. A null array asks for the number alone. The last end is that of the
// current form, not the older 541.
uint32_t sio_snapshot_section_ends(uint32_t out[5]) {
    if (out) {
        out[0] = kPadStart;
        out[1] = kPadEnd;
        out[2] = kCardEnd;
        out[3] = kTimingEnd;
        out[4] = SIO_SNAPSHOT_BYTES;
    }
    return 5;
}

}  // extern "C"
