// Interrupt controller (I_STAT, I_MASK, the IP2 mirror in CAUSE) and the scheduled events
// that belong to no device: the vertical blank and the SPU sample tick.
#pragma once

#include <cstdint>

extern "C" {

extern uint32_t i_stat;  // bits 0-10: raised, not yet acknowledged lines
extern uint32_t i_mask;  // only bits 0-10 are stored
extern uint32_t vblank_cycles;
extern uint32_t cycles_since_vblank;
extern uint32_t last_sio_seq_seen;
extern uint64_t last_sio_progress_cycle;
extern uint64_t g_vblank_raise_count;
extern uint32_t dispatch_count;

constexpr uint32_t PSX_VBLANK_CYCLES_NTSC = 564480;  // 60 frames per second
constexpr uint32_t PSX_VBLANK_CYCLES_PAL = 677376;   // 50 frames per second
constexpr uint32_t PSX_SPU_SAMPLE_CYCLES = 768;      // one 44,100 Hz output sample

enum : int32_t {
    PSX_IRQ_VBLANK = 0, PSX_IRQ_GPU = 1, PSX_IRQ_CDROM = 2, PSX_IRQ_DMA = 3,
    PSX_IRQ_TIMER0 = 4, PSX_IRQ_TIMER1 = 5, PSX_IRQ_TIMER2 = 6, PSX_IRQ_SIO = 7, PSX_IRQ_SPU = 9
};

struct PsxImaskTraceEntry {
    uint32_t prev_mask;
    uint32_t new_mask;
    uint32_t func_addr;
    uint32_t store_pc;
    uint8_t width;
    uint8_t bit7_raised;
    uint8_t bit7_dropped;
    uint8_t in_exception;
};

constexpr uint32_t PSX_IMASK_TRACE_SIZE = 4096;
extern PsxImaskTraceEntry imask_trace[PSX_IMASK_TRACE_SIZE];
extern int32_t imask_trace_idx;
extern int32_t imask_trace_count;
extern int32_t imask_bit7_set_count;
extern int32_t imask_bit7_clear_count;

struct PsxSpuSampleEventMode {
    int32_t enabled;  // -1 until PSX_SPU_SAMPLE_EVENTS has been read
};
extern PsxSpuSampleEventMode spu_sample_event_mode;
extern uint64_t g_spu_sample_deadline_queries, g_spu_sample_mode_rejects, g_spu_sample_pump_null_rejects,
    g_spu_sample_ctrl_rejects, g_spu_sample_enabled_queries, g_spu_sample_service_checks,
    g_spu_sample_enabled_services, g_spu_sample_raw_boundaries, g_spu_sample_deferred_mismatches,
    g_spu_sample_service_pumps;
extern uint32_t g_spu_sample_last_query_phase, g_spu_sample_last_query_delta, g_spu_sample_last_service_phase;

void psx_irq_raise(int32_t line, uint32_t value);
void psx_irq_refresh_cause_ip2(void);
void psx_irq_set_cause_ptr(uint32_t* cause);

// The guest's I_STAT write: a 0 in a written lane acknowledges that line; bits above 10 stay.
void psx_irq_ack_masked(uint32_t value, uint32_t lane_mask);
void interrupt_write_mask_masked(uint32_t value, uint32_t lane_mask, uint8_t width);

void interrupts_service_scheduled_events(void);
void interrupts_advance_cycles(uint32_t elapsed);
uint32_t interrupts_cycles_to_vblank(void);
uint32_t interrupts_get_cycles_since_vblank(void);
void interrupts_set_cycles_since_vblank(uint32_t cycles);
uint32_t cycles_to_next_event(void);

void psx_set_midframe_audio_pump(void (*pump)(void));
uint32_t psx_spu_sample_event_cycles_to_next(void);
void psx_spu_sample_event_service(void);

void interrupts_init(void);
// interrupts_init, and what the program binds or sets before power-on (the VBlank period,
// the CAUSE pointer, the mid-frame audio pump), the mask trace and the sample-event counters
// back to a fresh process's (tests).
void interrupts_reset(void);
uint64_t interrupts_cosim_hash(uint64_t seed);
void interrupts_cosim_dump(uint32_t* cycles_since_vblank_out, uint32_t* in_exception_out);

}  // extern "C"
