// Interrupt controller and scheduled events.
#include "runtime/core/interrupts.h"

#include <cstdlib>
#include <cstring>

#include "config/switches.h"
#include "runtime/core/clock.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/dispatch.h"
#include "runtime/core/devices.h"
#include "runtime/core/dma.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/timers.h"

#include "runtime/core/debug_tap.h"
#include "runtime/core/device_ports.h"
#include "runtime/gpu/gpu_services.h"


extern "C" {

uint32_t i_stat = 0;
uint32_t i_mask = 0;
// Where the mirrored interrupt bit is written. While it is null, the lines and the mask still work
// but CAUSE is not updated.
static uint32_t* s_cause_ptr = nullptr;

uint32_t vblank_cycles = PSX_VBLANK_CYCLES_NTSC;
// May exceed the period while a vertical blank is held back; the surplus is kept and served later.
uint32_t cycles_since_vblank = 0;
// Last serial sequence number seen, and below it the cycle at which it changed. Together they tell
// how long a memory card transfer has stood still.
uint32_t last_sio_seq_seen = 0;
uint64_t last_sio_progress_cycle = 0;
uint64_t g_vblank_raise_count = 0;
uint32_t dispatch_count = 0;
static void (*s_midframe_audio_pump)(void) = nullptr;

PsxImaskTraceEntry imask_trace[PSX_IMASK_TRACE_SIZE];
// Next slot to write, which wraps at the ring size, while the count below keeps rising past it.
int32_t imask_trace_idx = 0;
int32_t imask_trace_count = 0;
int32_t imask_bit7_set_count = 0;
int32_t imask_bit7_clear_count = 0;

PsxSpuSampleEventMode spu_sample_event_mode = {-1};
uint64_t g_spu_sample_deadline_queries = 0, g_spu_sample_mode_rejects = 0, g_spu_sample_pump_null_rejects = 0,
         g_spu_sample_ctrl_rejects = 0, g_spu_sample_enabled_queries = 0, g_spu_sample_service_checks = 0,
         g_spu_sample_enabled_services = 0, g_spu_sample_raw_boundaries = 0,
         g_spu_sample_deferred_mismatches = 0, g_spu_sample_service_pumps = 0;
uint32_t g_spu_sample_last_query_phase = 0, g_spu_sample_last_query_delta = 0, g_spu_sample_last_service_phase = 0;

// The eleven interrupt lines, bits 0 through 10.
static constexpr uint32_t kLineBits = 0x7FF;

// Makes CAUSE bit 10 follow the level of the raised and unmasked lines, so it drops again once the
// last of them is acknowledged or masked. Code that changes i_stat or i_mask directly must call
// this afterwards.
void psx_irq_refresh_cause_ip2(void) {
    psx_irq_gate_shut();  // every change of the lines or the mask comes through here
    if (s_cause_ptr == nullptr) return;
    if ((i_stat & i_mask & kLineBits) != 0)
        *s_cause_ptr |= 0x400u;
    else
        *s_cause_ptr &= ~0x400u;
}

void psx_irq_set_cause_ptr(uint32_t* cause) {
    s_cause_ptr = cause;
    // Brings the newly bound word in step at once, since a line may have been raised before the
    // binding.
    psx_irq_refresh_cause_ip2();
}

// Latches the line even when it is masked; it then shows in CAUSE as soon as the mask lets it
// through.
void psx_irq_raise(int32_t line, uint32_t value) {
    i_stat |= 1u << (static_cast<uint32_t>(line) & 31);
    psx_irq_refresh_cause_ip2();
    device_trace_note(static_cast<uint32_t>(line), value);
}

void psx_irq_ack_masked(uint32_t value, uint32_t lane_mask) {
    i_stat &= value | ~lane_mask | ~kLineBits;
    psx_irq_refresh_cause_ip2();
}

void interrupt_write_mask_masked(uint32_t value, uint32_t lane_mask, uint8_t width) {
    const uint32_t prev = i_mask;
    // Merges the lane into the old mask: 0x085 with the byte 0x01 written to the low lane gives
    // 0x001.
    uint32_t stored = ((prev & ~lane_mask) | (value & lane_mask)) & kLineBits;
    // The card logic can refuse to let bit 7 be masked. The bit then stays set, and its line is
    // raised too, so 0x001 from the example becomes 0x081.
    if ((prev & 0x80u) && !(stored & 0x80u) && g_sio_port.card_should_hold_imask_bit7()) {
        stored |= 0x80u;
        i_stat |= 0x80u;
    }
    i_mask = stored;

    // Compares with the stored mask, not the written one, so a refused drop is not counted as a
    // drop.
    const bool raised = !(prev & 0x80u) && (stored & 0x80u);
    const bool dropped = (prev & 0x80u) && !(stored & 0x80u);
    PsxImaskTraceEntry& e = imask_trace[static_cast<uint32_t>(imask_trace_idx) % PSX_IMASK_TRACE_SIZE];
    e.prev_mask = prev;
    e.new_mask = stored;
    e.func_addr = g_debug_current_func_addr;
    e.store_pc = g_debug_last_store_pc;
    e.width = width;
    e.bit7_raised = raised ? 1 : 0;
    e.bit7_dropped = dropped ? 1 : 0;
    e.in_exception = psx_get_in_exception();
    if (raised) ++imask_bit7_set_count;
    if (dropped) ++imask_bit7_clear_count;
    imask_trace_idx = static_cast<int32_t>((static_cast<uint32_t>(imask_trace_idx) + 1) % PSX_IMASK_TRACE_SIZE);
    ++imask_trace_count;

    // Runs after the new mask is in place and before the refresh, so CAUSE is computed from what
    // the handoff leaves.
    g_sio_port.card_handoff_on_imask(prev, stored);
    psx_irq_refresh_cause_ip2();
}

void interrupts_service_scheduled_events(void) {
    // Serial progress is noted even while a handler runs, so the time spent there does not count
    // as a stalled transfer.
    uint32_t seq = g_sio_port.seq();
    if (seq != last_sio_seq_seen) {
        last_sio_seq_seen = seq;
        last_sio_progress_cycle = psx_get_cycle_count();
    }
    // No vertical blank while a runtime-delivered handler runs; it fires after the return.
    if (psx_get_in_exception()) return;
    // Serves every period that has passed: 1,200,000 cycles at 564,480 each raise two blanks and
    // leave 71,040.
    while (cycles_since_vblank >= vblank_cycles) {
        if (g_sio_port.card_protocol_active()) {
            uint64_t now = psx_get_cycle_count();
            // Clamped at 0 because an unsigned difference would turn a clock behind the noted
            // cycle into a huge wait.
            uint64_t since = now > last_sio_progress_cycle ? now - last_sio_progress_cycle : 0;
            // The blank waits while the card made progress within the last ten periods, 5,644,800
            // cycles at the NTSC rate. Nothing is subtracted, so it is still due at the next call.
            if (since < 10ull * vblank_cycles) return;  // held for the memory card
        }
        // Subtracting instead of zeroing keeps the overshoot, so late service does not shift later
        // blanks.
        cycles_since_vblank -= vblank_cycles;
        dispatch_count = 0;
        uint64_t now = psx_get_cycle_count();
        event_ring_record_aux(10, 16, static_cast<uint32_t>(now));
        event_ring_record_aux(9, 16, static_cast<uint32_t>(now + vblank_cycles));
        i_stat |= 1u;
        psx_irq_refresh_cause_ip2();
        device_trace_note(PSX_IRQ_VBLANK, 0);
        ++g_vblank_raise_count;
        event_ring_record(3, 0);
        gpu_vblank_tick();
        if (s_midframe_audio_pump != nullptr) s_midframe_audio_pump();
        if (vblank_cycles == 0) break;  // a zero period would never leave the loop
    }
}

void interrupts_advance_cycles(uint32_t elapsed) {
    cycles_since_vblank += elapsed;
    interrupts_service_scheduled_events();
}

uint32_t interrupts_cycles_to_vblank(void) {
    // An overdue blank answers 0 instead of wrapping below zero.
    return cycles_since_vblank >= vblank_cycles ? 0 : vblank_cycles - cycles_since_vblank;
}

uint32_t interrupts_get_cycles_since_vblank(void) { return cycles_since_vblank; }
void interrupts_set_cycles_since_vblank(uint32_t cycles) { cycles_since_vblank = cycles; }

// Finds the nearest event that could interrupt under the current mask; 0xFFFFFFFF means none. A
// masked blank is left out, so it does not shorten the distance. psx_slice_block_impl compares a
// block's length with this to decide whether to interpret it.
uint32_t cycles_to_next_event(void) {
    const uint32_t m = i_mask;
    uint32_t best = (m & 1u) ? interrupts_cycles_to_vblank() : 0xFFFFFFFFu;
    uint32_t v = timers_cycles_to_irq(m);
    if (v < best) best = v;
    v = g_cdrom_port.cycles_to_irq(m);
    if (v < best) best = v;
    v = dma_cycles_to_irq(m);
    if (v < best) best = v;
    v = psx_devices_sio_cycles_to_irq(m);
    if (v < best) best = v;
    return best;
}

void psx_set_midframe_audio_pump(void (*pump)(void)) { s_midframe_audio_pump = pump; }

static bool spu_sample_switch_on(void) {
    if (spu_sample_event_mode.enabled < 0) {
        spu_sample_event_mode.enabled = kv::switch_on(kv::Switch::SpuSampleEvents) ? 1 : 0;
    }
    return spu_sample_event_mode.enabled != 0;
}

// Cycles to the next sample boundary, or 0xFFFFFFFF when the switch is off, no pump is set, or SPU
// control bit 6, the interrupt enable, is clear. Each refusal counts only the first condition that
// failed.
uint32_t psx_spu_sample_event_cycles_to_next(void) {
    ++g_spu_sample_deadline_queries;
    if (!spu_sample_switch_on()) {
        ++g_spu_sample_mode_rejects;
        return 0xFFFFFFFFu;
    }
    if (s_midframe_audio_pump == nullptr) {
        ++g_spu_sample_pump_null_rejects;
        return 0xFFFFFFFFu;
    }
    if (!(g_spu_port.ctrl_read() & 0x40u)) {
        ++g_spu_sample_ctrl_rejects;
        return 0xFFFFFFFFu;
    }
    ++g_spu_sample_enabled_queries;
    uint32_t phase = static_cast<uint32_t>(psx_get_cycle_count() % PSX_SPU_SAMPLE_CYCLES);
    // Always 1 to 768: cycle 1000 has phase 232 and gives 536, while a cycle exactly on a boundary
    // gives a full 768.
    uint32_t delta = PSX_SPU_SAMPLE_CYCLES - phase;
    g_spu_sample_last_query_phase = phase;
    g_spu_sample_last_query_delta = delta;
    return delta;
}

void psx_spu_sample_event_service(void) {
    ++g_spu_sample_service_checks;
    if (!spu_sample_switch_on() || s_midframe_audio_pump == nullptr) return;
    const bool enabled = (g_spu_port.ctrl_read() & 0x40u) != 0;
    // Two readings of the clock: the stored counter feeds the statistics, while the current time
    // decides whether the pump runs.
    const uint64_t committed = psx_cycle_count;
    const uint64_t now = psx_get_cycle_count();
    if (enabled) {
        ++g_spu_sample_enabled_services;
        g_spu_sample_last_service_phase = static_cast<uint32_t>(committed % PSX_SPU_SAMPLE_CYCLES);
    }
    if (committed % PSX_SPU_SAMPLE_CYCLES == 0) {
        ++g_spu_sample_raw_boundaries;
        // The stored counter stood on a boundary but the current time did not: 1536 against 1540,
        // for example, counts here and pumps nothing.
        if (now % PSX_SPU_SAMPLE_CYCLES != 0) ++g_spu_sample_deferred_mismatches;
    }
    if (enabled && now % PSX_SPU_SAMPLE_CYCLES == 0) {
        ++g_spu_sample_service_pumps;
        s_midframe_audio_pump();
    }
}

void interrupts_init(void) {
    i_stat = 0;
    i_mask = 0;
    cycles_since_vblank = 0;
    g_vblank_raise_count = 0;
    dispatch_count = 0;
    // Taken from the port instead of zeroed, so the first service does not mistake an old sequence
    // number for progress.
    last_sio_seq_seen = g_sio_port.seq();
    last_sio_progress_cycle = psx_get_cycle_count();
    psx_exceptions_reset_delivery_state();
}

void interrupts_reset(void) {
    interrupts_init();
    vblank_cycles = PSX_VBLANK_CYCLES_NTSC;
    s_midframe_audio_pump = nullptr;
    // After a reset the lines no longer reach CAUSE until psx_irq_set_cause_ptr is called again.
    s_cause_ptr = nullptr;
    std::memset(imask_trace, 0, sizeof imask_trace);
    imask_trace_idx = imask_trace_count = 0;
    imask_bit7_set_count = imask_bit7_clear_count = 0;
    spu_sample_event_mode = {-1};
    g_spu_sample_deadline_queries = g_spu_sample_mode_rejects = g_spu_sample_pump_null_rejects = 0;
    g_spu_sample_ctrl_rejects = g_spu_sample_enabled_queries = g_spu_sample_service_checks = 0;
    g_spu_sample_enabled_services = g_spu_sample_raw_boundaries = 0;
    g_spu_sample_deferred_mismatches = g_spu_sample_service_pumps = 0;
    g_spu_sample_last_query_phase = g_spu_sample_last_query_delta = g_spu_sample_last_service_phase = 0;
}

// Folds the state into the seed with the FNV-1a step, so calls can be chained. Bytes go in lowest
// first by shifting, which makes the result independent of the host's byte order.
uint64_t interrupts_cosim_hash(uint64_t seed) {
    uint64_t h = seed;
    auto mix = [&h](uint8_t b) {
        h ^= b;
        h *= 1099511628211ull;
    };
    for (int i = 0; i < 4; ++i) mix(static_cast<uint8_t>(cycles_since_vblank >> (8 * i)));
    for (int i = 0; i < 8; ++i) mix(static_cast<uint8_t>(last_sio_progress_cycle >> (8 * i)));
    mix(psx_get_in_exception());
    return h;
}

void interrupts_cosim_dump(uint32_t* cycles_since_vblank_out, uint32_t* in_exception_out) {
    // Either output may be null and is then skipped.
    if (cycles_since_vblank_out != nullptr) *cycles_since_vblank_out = cycles_since_vblank;
    if (in_exception_out != nullptr) *in_exception_out = psx_get_in_exception();
}

}  // extern "C"
