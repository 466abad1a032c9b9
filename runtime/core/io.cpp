/*
 * Routes the guest's hardware register reads and writes, in 8, 16 and 32 bits, to the device
 * ports, the interrupt registers or a few words stored here. Each access first brings the devices
 * up to date, with lighter variants for the serial port and for drive polling, and only then
 * decodes the address. Reads are traced once the value is known, writes before they take effect.
 * Narrow accesses to word registers go through a Lane, which picks out or merges the addressed
 * part. Reads that match no register return 0, and writes that match none are dropped.
 */
#include "runtime/core/io.h"

#include <cstring>

#include "runtime/core/debug_tap.h"
#include "runtime/core/device_ports.h"
#include "runtime/core/devices.h"
#include "runtime/core/dma.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/idle_skip.h"
#include "runtime/core/timers.h"
#include "runtime/core/title.h"
#include "runtime/core/tty.h"
#include "runtime/gpu/gpu_services.h"

extern "C" {
uint64_t g_mmio_access_count = 0;
uint64_t g_vblank_ack_count = 0;
}

namespace {

// Memory control words are only stored and read back; nothing here acts on them.
uint32_t mem_ctrl[16];
uint32_t ram_size_reg = 0;

constexpr uint32_t kGp0Port = 0x1F801810u;

inline bool in(uint32_t p, uint32_t lo, uint32_t hi) { return p >= lo && p <= hi; }

// Ignores the low two address bits: 0x1F801014 through 0x1F801017 all give word 5.
inline uint32_t& mem_ctrl_word(uint32_t p) { return mem_ctrl[((p - 0x1F801000u) >> 2) & 15]; }

// Lane of a narrow access: shift and mask inside the 32-bit register.
struct Lane {
    // Counted in bits; the mask below is already shifted into place.
    uint32_t shift;
    uint32_t mask;
};
// For 0x1F801072 this gives shift 16 and mask 0xFFFF0000.
inline Lane lane16(uint32_t p) { return {(p & 2u) * 8, 0xFFFFu << ((p & 2u) * 8)}; }
// For 0x1F801075 this gives shift 8 and mask 0xFF00.
inline Lane lane8(uint32_t p) { return {(p & 3u) * 8, 0xFFu << ((p & 3u) * 8)}; }
inline uint32_t take(uint32_t x, Lane l) { return (x & l.mask) >> l.shift; }
// Replaces just the lane: merging 0xAA at shift 8 into 0x11223344 gives 0x1122AA44. Bits of v that
// fall outside the lane are cut off.
inline uint32_t merge(uint32_t x, uint32_t v, Lane l) { return (x & ~l.mask) | ((v << l.shift) & l.mask); }

// I_STAT write: a 0 in the written lane acknowledges that line.
void ack_istat(uint32_t value, uint32_t lane_mask) {
    // Read before the write so that only a change from 1 to 0 counts; acknowledging a blank that
    // was not pending adds nothing.
    const bool vblank_was_set = (i_stat & 1u) != 0;
    psx_irq_ack_masked(value, lane_mask);
    if (vblank_was_set && (i_stat & 1u) == 0) ++g_vblank_ack_count;
    psx_irq_refresh_cause_ip2();
}

// Tells the GPU where a GP0 word came from: the RAM word just sent by the retail BIOS's
// block-send loop, else the port itself.
void tag_gp0_source() {
    uint32_t src = kGp0Port;
    // The loop's pointer in register 4 is already past the word by the time of the store. Adding
    // 0x1FFFFC and masking steps back 4 bytes within 2 MB: 0x80100004 gives 0x100000. Without a
    // CPU pointer the port address stands.
    if (g_debug_last_store_pc == kv::title::kGp0BlockSendStorePc && debug_cpu_ptr)
        src = (debug_cpu_ptr->gpr[4] + 0x1FFFFCu) & 0x1FFFFCu;
    gpu_set_gp0_source(src);
}

// Must come before the register is touched, so that a read sees the devices as they are at this
// access and a write acts on current state.
inline void begin_access() {
    psx_devices_mmio_sync();
    ++g_mmio_access_count;
}

// The whole serial range takes the light path in all six access functions.
inline bool sio_register(uint32_t p) { return in(p, 0x1F801040u, 0x1F80105Fu); }

// The serial port's registers concern it alone: the other devices catch up later.
inline void begin_sio_access() {
    psx_devices_sio_sync();
    ++g_mmio_access_count;
}

// The drive's index write and its status, response and flag reads: what a guest polls while
// it waits for the drive.
inline void begin_neutral_access() {
    psx_devices_mmio_sync_neutral();
    ++g_mmio_access_count;
}

// Expects an address already without segment bits, as the comparisons use the physical register
// addresses.
uint32_t decode_read32(uint32_t p) {
    if (in(p, 0x1F801000u, 0x1F80103Fu)) return mem_ctrl_word(p);
    if (in(p, 0x1F801040u, 0x1F80105Fu)) return g_sio_port.read(p);
    if (p == 0x1F801074u) return i_mask;
    if (p == 0x1F801070u) {
        // The serial port is ticked before i_stat is read, so a line raised by that tick is part
        // of the answer.
        g_sio_port.tick(0);
        return i_stat;
    }
    if (p == 0x1F801060u) return ram_size_reg;
    if (in(p, 0x1F801080u, 0x1F8010FFu)) return dma_read(p);
    if (in(p, 0x1F801100u, 0x1F80112Fu)) return timers_read(p);
    if (in(p, 0x1F801800u, 0x1F801803u)) return g_cdrom_port.read(p);
    if (p == 0x1F801814u) return gpu_read_gpustat();
    if (p == kGp0Port) return gpu_read_gpuread();
    if (p == 0x1F801820u || p == 0x1F801824u) return g_mdec_port.read(p);
    if (in(p, 0x1F801C00u, 0x1F801FFFu)) return g_spu_port.read(p);
    return 0;
}

uint32_t decode_read16(uint32_t p) {
    // Word registers are read whole and the addressed half taken out, while the serial port,
    // timers and SPU get the halfword address itself and answer in the low 16 bits.
    const Lane l = lane16(p);
    if (in(p, 0x1F801000u, 0x1F80103Fu)) return take(mem_ctrl_word(p), l);
    if (in(p, 0x1F801060u, 0x1F801063u)) return take(ram_size_reg, l);
    if (in(p, 0x1F801040u, 0x1F80105Fu)) return g_sio_port.read(p) & 0xFFFFu;
    if (p == 0x1F801070u || p == 0x1F801072u) {
        g_sio_port.tick(0);
        return take(i_stat, l);
    }
    if (p == 0x1F801074u || p == 0x1F801076u) return take(i_mask, l);
    if (in(p, 0x1F801100u, 0x1F80112Fu)) return timers_read(p) & 0xFFFFu;
    // The address is rounded down to its word: 0x1F80108A reads 0x1F801088 and returns the upper
    // half.
    if (in(p, 0x1F801080u, 0x1F8010FFu)) return take(dma_read(p & 0x1F8010FCu), l);
    // The mask leaves only the two word registers: 0x1F801822 becomes 0x1F801820 and 0x1F801826
    // becomes 0x1F801824.
    if (in(p, 0x1F801820u, 0x1F801827u)) return take(g_mdec_port.read(p & 0x1F801824u), l);
    if (in(p, 0x1F801C00u, 0x1F801FFFu)) return g_spu_port.read(p) & 0xFFFFu;
    return 0;
}

uint32_t decode_read8(uint32_t p) {
    const Lane l = lane8(p);
    if (in(p, 0x1F801000u, 0x1F80103Fu)) return take(mem_ctrl_word(p), l);
    if (in(p, 0x1F801060u, 0x1F801063u)) return take(ram_size_reg, l);
    if (in(p, 0x1F801070u, 0x1F801077u)) {
        // One range covers both registers: the first four bytes belong to i_stat, the next four to
        // i_mask.
        if (p <= 0x1F801073u) {
            g_sio_port.tick(0);
            return take(i_stat, l);
        }
        return take(i_mask, l);
    }
    // The serial port sees the word address; its answer is not shifted.
    if (in(p, 0x1F801040u, 0x1F80104Fu)) return g_sio_port.read(p & 0x1F803FFCu) & 0xFFu;
    if (in(p, 0x1F801080u, 0x1F8010FFu)) return take(dma_read(p & 0x1F8010FCu), l);
    if (in(p, 0x1F801820u, 0x1F801827u)) return take(g_mdec_port.read(p & 0x1F801824u), l);
    // The drive's registers are one byte wide, so the byte address goes through unchanged and no
    // lane is taken.
    if (in(p, 0x1F801800u, 0x1F801803u)) return g_cdrom_port.read(p) & 0xFFu;
    return 0;
}

}  // namespace

extern "C" {

uint32_t mmio_read32(uint32_t addr) {
    // The serial path is bracketed: sync, access, then the synced call. An early return added
    // between them would skip the closing call.
    if (sio_register(addr)) {
        begin_sio_access();
        const uint32_t v = decode_read32(addr);
        psx_devices_sio_synced();
        debug_server_trace_mmio_read(addr, v, 4);
        return uint32_t(v);
    }
    begin_access();
    const uint32_t v = decode_read32(addr);
    debug_server_trace_mmio_read(addr, v, 4);
    return v;
}

uint16_t mmio_read16(uint32_t addr) {
    if (sio_register(addr)) {
        begin_sio_access();
        const uint32_t v = decode_read16(addr);
        psx_devices_sio_synced();
        debug_server_trace_mmio_read(addr, v, 2);
        return uint16_t(v);
    }
    begin_access();
    const uint32_t v = decode_read16(addr);
    debug_server_trace_mmio_read(addr, v, 2);
    return uint16_t(v);
}

uint8_t mmio_read8(uint32_t addr) {
    if (sio_register(addr)) {
        begin_sio_access();
        const uint32_t v = decode_read8(addr);
        psx_devices_sio_synced();
        debug_server_trace_mmio_read(addr, v, 1);
        return uint8_t(v);
    }
    // The data port at 0x1F801802 is left out and takes the full sync like an ordinary register.
    if (in(addr, 0x1F801800u, 0x1F801803u) && addr != 0x1F801802u) {
        begin_neutral_access();
        // Status and flag reads change nothing in the drive: the next check looks for a
        // poll loop to charge in bulk.
        if (addr != 0x1F801801u) {
            ++g_drive_poll_access_count;
            g_drive_poll_armed = 1;
            // Shut so that the next interrupt check is really made and can act on the armed poll.
            psx_irq_gate_shut();
        }
    } else {
        begin_access();
    }
    const uint32_t v = decode_read8(addr);
    debug_server_trace_mmio_read(addr, v, 1);
    return uint8_t(v);
}

void mmio_write32(uint32_t p, uint32_t v) {
    if (sio_register(p)) {
        begin_sio_access();
        // Traced before the port acts, so the trace shows the write ahead of anything it sets off.
        debug_server_trace_mmio_write(p, v, 4);
        g_sio_port.write(p, v);
        psx_devices_sio_synced();
        return;
    }
    begin_access();
    debug_server_trace_mmio_write(p, v, 4);
    // Full words need no lane. The width given to the mask write is in bits, 32, 16 or 8, while
    // the trace calls take bytes.
    if (in(p, 0x1F801000u, 0x1F80103Fu)) mem_ctrl_word(p) = v;
    else if (in(p, 0x1F801040u, 0x1F80105Fu)) g_sio_port.write(p, v);
    else if (p == 0x1F801074u) interrupt_write_mask_masked(v, 0xFFFFFFFFu, 32);
    else if (p == 0x1F801070u) ack_istat(v, 0xFFFFFFFFu);
    else if (p == 0x1F801060u) ram_size_reg = v;
    else if (in(p, 0x1F801080u, 0x1F8010FFu)) dma_write(p, v);
    else if (in(p, 0x1F801100u, 0x1F80112Fu)) timers_write(p, v);
    else if (in(p, 0x1F801800u, 0x1F801803u)) g_cdrom_port.write(p, v);
    else if (p == 0x1F801814u) gpu_write_gp1(v);
    else if (p == kGp0Port) {
        // The source has to be set before the word is sent, because it describes the word that
        // follows.
        tag_gp0_source();
        gpu_write_gp0(v);
    } else if (p == 0x1F801820u || p == 0x1F801824u) g_mdec_port.write(p, v);
    else if (in(p, 0x1F801C00u, 0x1F801FFFu)) g_spu_port.write(p, v);
}

void mmio_write16(uint32_t p, uint32_t value) {
    if (sio_register(p)) {
        begin_sio_access();
        debug_server_trace_mmio_write(p, value & 0xFFFFu, 2);
        g_sio_port.write(p, value & 0xFFFFu);
        psx_devices_sio_synced();
        return;
    }
    begin_access();
    // Drops the upper half of the guest register, which is not part of a halfword store.
    const uint32_t v = value & 0xFFFFu;
    debug_server_trace_mmio_write(p, v, 2);
    // Registers with their own masked write get the value shifted into place together with the
    // lane mask; the locally stored words are merged here.
    const Lane l = lane16(p);
    if (in(p, 0x1F801000u, 0x1F80103Fu)) mem_ctrl_word(p) = merge(mem_ctrl_word(p), v, l);
    else if (in(p, 0x1F801060u, 0x1F801063u)) ram_size_reg = merge(ram_size_reg, v, l);
    else if (in(p, 0x1F801040u, 0x1F80105Fu)) g_sio_port.write(p, v);
    else if (p == 0x1F801070u || p == 0x1F801072u) ack_istat(v << l.shift, l.mask);
    else if (p == 0x1F801074u || p == 0x1F801076u) interrupt_write_mask_masked(v << l.shift, l.mask, 16);
    else if (in(p, 0x1F801100u, 0x1F80112Fu)) timers_write(p, v);
    else if (in(p, 0x1F801080u, 0x1F8010FFu)) dma_write_masked(p & 0x1F8010FCu, v << l.shift, l.mask);
    else if (in(p, 0x1F801820u, 0x1F801827u)) {
        // This port is written in whole words, so the half is merged into what a read of the same
        // register returns: a write to 0x1F801822 replaces the upper half at 0x1F801820.
        const uint32_t reg = p & 0x1F801824u;
        g_mdec_port.write(reg, merge(g_mdec_port.read(reg), v, l));
    } else if (in(p, 0x1F801C00u, 0x1F801FFFu)) g_spu_port.write(p, v);
}

void mmio_write8(uint32_t p, uint32_t value) {
    if (sio_register(p)) {
        begin_sio_access();
        debug_server_trace_mmio_write(p, value & 0xFFu, 1);
        // The serial port gets the word address and the bare byte, unshifted, matching the byte
        // read.
        g_sio_port.write(p & 0x1F803FFCu, value & 0xFFu);
        psx_devices_sio_synced();
        return;
    }
    // Selecting the drive's index is part of polling it, so this write takes the neutral sync and
    // is counted both as a poll access and as a poll write. The other drive writes take the full
    // sync.
    if (p == 0x1F801800u) {
        begin_neutral_access();
        ++g_drive_poll_access_count;
        ++g_drive_poll_write_count;
    } else {
        begin_access();
    }
    const uint32_t v = value & 0xFFu;
    debug_server_trace_mmio_write(p, v, 1);
    // Used by the word registers below; the drive and the terminal port at the end of the chain
    // take the plain byte.
    const Lane l = lane8(p);
    if (in(p, 0x1F801000u, 0x1F80103Fu)) mem_ctrl_word(p) = merge(mem_ctrl_word(p), v, l);
    else if (in(p, 0x1F801074u, 0x1F801077u)) interrupt_write_mask_masked(v << l.shift, l.mask, 8);
    else if (in(p, 0x1F801070u, 0x1F801073u)) ack_istat(v << l.shift, l.mask);
    else if (in(p, 0x1F801060u, 0x1F801063u)) ram_size_reg = merge(ram_size_reg, v, l);
    else if (in(p, 0x1F801040u, 0x1F80105Fu)) g_sio_port.write(p & 0x1F803FFCu, v);
    else if (in(p, 0x1F801080u, 0x1F8010FFu)) dma_write_masked(p & 0x1F8010FCu, v << l.shift, l.mask);
    else if (in(p, 0x1F801100u, 0x1F80112Fu)) {
        // Rounds down to the timer's word: 0x1F801115 becomes 0x1F801114, and the byte replaces
        // bits 8 to 15 of the value read back.
        const uint32_t reg = p & 0x1F80113Cu;
        timers_write(reg, merge(timers_read(reg), v, l));
    } else if (in(p, 0x1F801820u, 0x1F801827u)) {
        const uint32_t reg = p & 0x1F801824u;
        g_mdec_port.write(reg, merge(g_mdec_port.read(reg), v, l));
    } else if (in(p, 0x1F801800u, 0x1F801803u)) g_cdrom_port.write(p, v);
    else if (p == kTtyTransmitPort) tty_write8(uint8_t(v));
}

// Clears just what this module stores; the devices and the interrupt registers keep their state.
void mmio_reset_registers(void) {
    std::memset(mem_ctrl, 0, sizeof mem_ctrl);
    ram_size_reg = 0;
    g_mmio_access_count = 0;
    g_vblank_ack_count = 0;
}

int32_t memory_get_imask_bit7_set_count(void) { return imask_bit7_set_count; }
int32_t memory_get_imask_bit7_clear_count(void) { return imask_bit7_clear_count; }

// Hands out the live ring, not a copy, so later mask writes change what the caller sees. The count
// is the total written: above 4096 the oldest surviving entry is the one at the write index.
// Either output may be null.
const PsxImaskTraceEntry* memory_get_imask_trace(int32_t* out_write_index, int32_t* out_count) {
    if (out_write_index) *out_write_index = imask_trace_idx;
    if (out_count) *out_count = imask_trace_count;
    return imask_trace;
}

}  // extern "C"
