// Handlers of the debug command table, one source per family. Each takes the request's id and
// line and writes its reply through the server's reply writers; all run on the emulation
// thread at a safe point.
#pragma once

namespace kv::debug {

#define KV_DEBUG_HANDLER(name) void handle_##name(int id, const char* line);

// Execution profile, liveness and the frame counter.
#define KV_DEBUG_LIVENESS(X) \
    X(ping) X(frame) X(phase_profile) X(phase_hot) X(starv_ring) X(ce_profile) X(stack_profile)
// Machine state and memory.
#define KV_DEBUG_MACHINE(X) X(get_registers) X(read_ram) X(write_ram) X(mem_words) X(vram_peek) X(gpu_state)

// Interrupts, timers and DMA.
#define KV_DEBUG_IRQ_DMA(X)                                                                                    \
    X(irq_state) X(vblank_rate) X(cycles_to_next_event) X(timers_state) X(dma_state) X(dma_trace_dump)            \
    X(dma_trace_clear) X(dma_cdrom_history)

// CD-ROM controller.
#define KV_DEBUG_CDROM(X)                                                                                      \
    X(cdrom_state) X(cdrom_sector_dump) X(cdrom_sector_history) X(cdrom_sector_history_clear)                    \
    X(cdrom_command_history) X(cdrom_command_history_clear) X(cdrom_trace_dump) X(cdrom_trace_clear)

// Serial port, pads and memory cards.
#define KV_DEBUG_SIO(X)                                                                                        \
    X(sio_state) X(mc_status) X(card_buffer_dump) X(sio_arm_audit) X(sio_burst_stats) X(pace_state) X(sio_trace)  \
    X(sio_trace_window)

// SPU and audio.
#define KV_DEBUG_SPU(X)                                                                                        \
    X(spu_status) X(spu_voices) X(spu_ram) X(spu_events) X(spu_events_reset) X(audio_stats) X(audio_wav)         \
    X(audio_events)

// MDEC and movie playback.
#define KV_DEBUG_MDEC(X) X(mdec_state) X(mdec_trace) X(fmv_state) X(mdec_trace_clear)

// GPU and GTE.
#define KV_DEBUG_GPU_GTE(X)                                                                                    \
    X(gpu_opcodes) X(gpu_ring_stats) X(gpu_frame_dump) X(a0_history) X(c0_history) X(capture_quads) X(get_quads) \
    X(gte_state) X(gte_ring_dump) X(gte_intpl_dump) X(gte_frame_stats) X(gte_latch_dump)

// Save states, turbo, stop and the dirty break.
#define KV_DEBUG_CONTROL(X)                                                                                    \
    X(savestate) X(savestate_status) X(turbo) X(turbo_state) X(pause) X(continue) X(step) X(run_to_frame)         \
    X(dirty_break_range) X(dirty_break_clear) X(dirty_break_state) X(quit)

// Screenshots and surface dumps. The whole wide surface ("wide_full") waits for the renderers
// to report its size.
#define KV_DEBUG_SCREENSHOT(X)                                                                                 \
    X(present_screenshot) X(screenshot_file) X(screenshot_hires) X(present_shot) X(present_shot_seq)              \
    X(dump_buffer) X(wide_shot)

// Run-time switches and statistics. Text translation ("xlate") comes with the mod runtime.
#define KV_DEBUG_SWITCHES(X)                                                                                   \
    X(idle_skip) X(kernel_bless) X(data_shards) X(vsync_query_hle) X(warm_cd_route) X(lockstep) X(lockstep_func)  \
    X(xprobe) X(xprobe_arm) X(xprobe_watch) X(game_options) X(latency) X(vk_perf)

// Precise geometry and widescreen tuning. The backdrop stretch with its debug matcher and the
// streaming variant's switch wait for their settings to be exposed.
#define KV_DEBUG_GEOMETRY(X)                                                                                   \
    X(pgxp) X(geom_correction) X(ws_margin) X(ws_hud_mode) X(ws_aspect) X(ws_nw) X(ws_backdrop_margin) X(ws_far_threshold)  \
    X(ws_dome) X(ws_dome_probe) X(ws_aspect_cone_site) X(ws_backdrop_ring) X(ws_ui_groups) X(ws_census)

// The thread-context ring and the traces without a recorder.
#define KV_DEBUG_THREAD_TRACES(X)                                                                              \
    X(thread_ctx_ring) X(chain_trace) X(sio_pc_trace) X(sio_pc_window) X(sio_ctrl_reg_trace)                     \
    X(sio_ctrl_reg_window) X(restore_trace) X(restore_trace_window) X(thread_trace) X(sreg_trace_dump)            \
    X(sreg_trace_find) X(sreg_trace_stats) X(probe_trace) X(trace_clear_ok)

KV_DEBUG_LIVENESS(KV_DEBUG_HANDLER)
KV_DEBUG_THREAD_TRACES(KV_DEBUG_HANDLER)
KV_DEBUG_GEOMETRY(KV_DEBUG_HANDLER)
KV_DEBUG_SWITCHES(KV_DEBUG_HANDLER)
KV_DEBUG_SCREENSHOT(KV_DEBUG_HANDLER)
KV_DEBUG_CONTROL(KV_DEBUG_HANDLER)
KV_DEBUG_GPU_GTE(KV_DEBUG_HANDLER)
KV_DEBUG_MDEC(KV_DEBUG_HANDLER)
KV_DEBUG_SPU(KV_DEBUG_HANDLER)
KV_DEBUG_SIO(KV_DEBUG_HANDLER)
KV_DEBUG_CDROM(KV_DEBUG_HANDLER)
KV_DEBUG_MACHINE(KV_DEBUG_HANDLER)
KV_DEBUG_IRQ_DMA(KV_DEBUG_HANDLER)

// The turbo flag the turbo command sets.
int debug_server_turbo_enabled();

}  // namespace kv::debug
