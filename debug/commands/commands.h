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

// Screenshots and surface dumps.
#define KV_DEBUG_SCREENSHOT(X)                                                                                 \
    X(present_screenshot) X(screenshot_file) X(screenshot_hires) X(present_shot) X(present_shot_seq)              \
    X(dump_buffer) X(wide_shot) X(wide_full)

// Run-time switches and statistics.
#define KV_DEBUG_SWITCHES(X)                                                                                   \
    X(idle_skip) X(kernel_bless) X(data_shards) X(vsync_query_hle) X(warm_cd_route) X(lockstep) X(lockstep_func)  \
    X(xprobe) X(xprobe_arm) X(xprobe_watch) X(xlate) X(game_options) X(latency) X(vk_perf)

// Precise geometry and widescreen tuning.
#define KV_DEBUG_GEOMETRY(X)                                                                                   \
    X(pgxp) X(geom_correction) X(ws_margin) X(ws_hud_mode) X(ws_aspect) X(ws_nw) X(ws_backdrop_margin) X(ws_far_threshold)  \
    X(ws_dome) X(ws_dome_probe) X(ws_aspect_cone_site) X(ws_backdrop_ring) X(ws_ui_groups) X(ws_census)                 \
    X(ws_backdrop_stretch) X(ws_dbg_stretch) X(vrkq_freshfix)

// The thread-context ring and the traces without a recorder.
#define KV_DEBUG_THREAD_TRACES(X)                                                                              \
    X(thread_ctx_ring) X(chain_trace) X(sio_pc_trace) X(sio_pc_window) X(sio_ctrl_reg_trace)                     \
    X(sio_ctrl_reg_window) X(restore_trace) X(restore_trace_window) X(thread_trace) X(sreg_trace_dump)            \
    X(sreg_trace_find) X(sreg_trace_stats) X(probe_trace) X(trace_clear_ok)

// Trace capture: the parity and device traces, the fingerprints and the access recorder.
#define KV_DEBUG_TRACE_CAPTURE(X)                                                                              \
    X(parity_dump) X(parity_ctl) X(devtrace_dump) X(devtrace_ctl) X(frame_fingerprint) X(record_frame)            \
    X(record_frame_dump) X(record_reads_dump)

// The renderers' and the present path's diagnostics.
#define KV_DEBUG_RENDER_DIAG(X)                                                                                \
    X(scanline) X(gl_coh_ring) X(gl_present_ring) X(present_ring) X(frame_perf) X(gl_ws_ablate) X(gl_interp)      \
    X(gl_wide_fast) X(synth_recurse) X(gl_fbo_peek) X(gl_vram_diff)

// Code run from RAM outside the translated image.
#define KV_DEBUG_DIRTY_RAM(X)                                                                                  \
    X(dirty_ram_stats) X(dirty_ram_unsupported) X(dirty_block_log) X(dirty_flow_log) X(dirty_insn_log)            \
    X(dirty_insn_dump_file) X(dirty_block_dump_file)

// The function trace, the dispatch counters and the function-entry filter.
#define KV_DEBUG_FNTRACE(X)                                                                                    \
    X(fntrace_arm) X(fntrace_arm_clear) X(fntrace_armed) X(fntrace_clear) X(fntrace_dump) X(dispatch_stats)       \
    X(dispatch_check) X(dispatch_tail) X(card_mgr_trace) X(card_mgr_clear) X(fn_filter) X(fn_disable) X(fn_clear) \
    X(fn_stats) X(fn_entry_dump) X(fn_entry_tail) X(fn_exit_dump)

// Dispatch misses, BIOS calls and the BIOS image.
#define KV_DEBUG_BIOS_REPORTS(X) X(unknown_dispatch_log) X(bioscall_dump) X(bios_info) X(hle_dump)

// Memory-card records, the SIO interrupt ring, the interrupt-mask trace and the event blocks.
#define KV_DEBUG_CARD_REPORTS(X)                                                                               \
    X(card_trace_dump) X(card_txn_dump) X(card_read_summary) X(card_read_summary_reset) X(card_data_writes)       \
    X(card_data_writes_reset) X(card_handoff) X(sio_irq_dump) X(sio_irq_window) X(evcb_snapshot) X(evcb_walk_dump) \
    X(evcb_walk_stats) X(imask_trace)

// Watchpoints, trace windows and the trace rings.
#define KV_DEBUG_WATCH(X)                                                                                      \
    X(watch) X(unwatch) X(wtrace_add) X(wtrace_del) X(wtrace_disarm_all) X(wtrace_range) X(wtrace_ranges)         \
    X(rtrace_arm) X(rtrace_ranges) X(wtrace_dump) X(wtrace_boot_dump) X(wtrace_boot_summary) X(wtrace_all_dump)   \
    X(wtrace_trans_dump) X(call_focus_dump) X(mmio_dump) X(rtrace_dump) X(gp1_dump) X(wtrace_stats)               \
    X(wtrace_boot_stats) X(wtrace_all_stats) X(wtrace_trans_stats) X(call_focus_stats) X(rtrace_stats)            \
    X(wtrace_clear) X(wtrace_boot_clear) X(wtrace_all_reset) X(wtrace_trans_reset) X(call_focus_reset)            \
    X(mmio_clear) X(rtrace_clear)

// The freeze snapshot, the guest-context rings, the cycle watch and the PC probe.
#define KV_DEBUG_FREEZE_RINGS(X)                                                                               \
    X(freeze_check) X(d44_ring) X(irqctx_ring) X(sp_ring) X(disp_ring) X(cdrom_timing_dump) X(capture_freeze)      \
    X(cyc_watch) X(cyc_watch_dump) X(cyc_watch_clear) X(pc_probe_arm) X(pc_probe_dump) X(pc_probe_clear)

// Pad overrides and input routes.
#define KV_DEBUG_INPUT(X)                                                                                      \
    X(set_input) X(press) X(pad_status) X(clear_input) X(input_route_clear) X(input_route_append)                 \
    X(input_route_start) X(input_route_stop) X(input_route_status)

// The frame history, RAM snapshots and the display ring.
#define KV_DEBUG_HISTORY(X)                                                                                    \
    X(history) X(get_frame) X(frame_range) X(frame_timeseries) X(first_failure) X(read_frame_ram) X(set_snapshot) \
    X(get_snapshots) X(display_ring_get) X(display_ring_aux) X(display_ring_stats)

// The compiled-overlay loader, the overlay workflow and the event ring.
#define KV_DEBUG_OVERLAYS(X)                                                                                   \
    X(overlay_loader_status) X(overlay_candidates) X(overlay_native_ring) X(overlay_irq_suppress_on)              \
    X(overlay_irq_suppress_off) X(overlay_irq_ratelimit) X(overlay_native_event_granularity) X(overlay_diff_on)   \
    X(overlay_diff_off) X(overlay_shadow_dump) X(overlay_shadow_detail) X(overlay_fp_dump) X(overlay_native_on)   \
    X(overlay_native_off) X(overlay_native_block) X(overlay_cps_probe) X(overlay_rescan) X(overlay_dump)          \
    X(overlay_capture_dump) X(autocompile_status) X(autocompile_run) X(event_ring_dump) X(event_ring_tail)        \
    X(event_ring_clear)

// Guest-code watches and the instruction-log freeze.
#define KV_DEBUG_CODE_WATCH(X)                                                                                 \
    X(dirty_insn_gate) X(insn_freeze) X(insn_freeze_status) X(insn_freeze_target) X(s3_smear_watch)               \
    X(callret_watch) X(insn_freeze_snapshot) X(ra_load_watch)

// Disc loading, CD-ROM timing and the load turbo.
#define KV_DEBUG_DISC_LOAD(X)                                                                                  \
    X(cd_read_log) X(cdrom_instant_rate) X(cd_overwrite) X(cdrom_bursts) X(cdrom_timing) X(turbo_loads)           \
    X(turbo_audio_sink) X(load_transitions)

KV_DEBUG_TRACE_CAPTURE(KV_DEBUG_HANDLER)
KV_DEBUG_RENDER_DIAG(KV_DEBUG_HANDLER)
KV_DEBUG_DIRTY_RAM(KV_DEBUG_HANDLER)
KV_DEBUG_FNTRACE(KV_DEBUG_HANDLER)
KV_DEBUG_BIOS_REPORTS(KV_DEBUG_HANDLER)
KV_DEBUG_CARD_REPORTS(KV_DEBUG_HANDLER)
KV_DEBUG_WATCH(KV_DEBUG_HANDLER)
KV_DEBUG_FREEZE_RINGS(KV_DEBUG_HANDLER)
KV_DEBUG_INPUT(KV_DEBUG_HANDLER)
KV_DEBUG_HISTORY(KV_DEBUG_HANDLER)
KV_DEBUG_OVERLAYS(KV_DEBUG_HANDLER)
KV_DEBUG_CODE_WATCH(KV_DEBUG_HANDLER)
KV_DEBUG_DISC_LOAD(KV_DEBUG_HANDLER)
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

}  // namespace kv::debug
