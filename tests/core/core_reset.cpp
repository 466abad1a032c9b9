#include "tests/core/core_reset.h"

#include <cstring>

#include "runtime/core/bios_hle.h"
#include "runtime/core/clock.h"
#include "runtime/core/code_guard.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/data_shards.h"
#include "runtime/core/devices.h"
#include "runtime/core/dirty_ram.h"
#include "runtime/core/dispatch.h"
#include "runtime/core/dma.h"
#include "runtime/core/exception_delivery.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/icache.h"
#include "runtime/core/idle_skip.h"
#include "runtime/core/interp.h"
#include "runtime/core/interp_boundary.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/io.h"
#include "runtime/core/ls_shadow.h"
#include "runtime/core/mem_timing.h"
#include "runtime/core/memory.h"
#include "runtime/core/scheduler.h"
#include "runtime/core/threads.h"
#include "runtime/core/timers.h"
#include "tests/support/fakes/fake_calls.h"

namespace core_test {
namespace {

constexpr PsxSiteCounter kFreshSite = {{}, 0, 0, 0xFFFFFFFFu, 0};

void reset_clock_and_devices() {
    psx_cycles_reset_for_boot();
    g_event_step_conservative = 0;
    s_cycle_replay_active = 0;
    s_cycle_replay_live = 0;
    s_net_pump_throttle = 0;
    g_plp_cycle_diag = 0;
    g_plp_svc_calls = 0;
    g_psx_load_delay = -1;
    g_psx_mmio_wait = -1;
    g_psx_poll_proof = -1;
    psx_icache_reset();
    g_psx_icache_active = -1;
    s_icache_shadow_state = 0;
}

void reset_cpu_globals() {
    std::memset(&g_psx_cpu, 0, sizeof g_psx_cpu);
    g_psx_last_fn_entry = 0;
    g_debug_last_store_pc = 0;
    g_psx_cyc_bb_defer = 0;
    g_psx_precise_slice = 0;
    g_psx_cps_mode = 0;
}

void reset_bus() {
    std::memset(memory_get_ram_ptr(), 0, PSX_RAM_SIZE);
    std::memset(memory_get_scratchpad_ptr(), 0, PSX_SCRATCHPAD_SIZE);
    mmio_reset_registers();
    memory_reset_switches();
    memory_set_sr_ptr(nullptr);
    g_guest_store_count = 0;
    g_d44_seq = 0;
    std::memset(g_d44_ring, 0, sizeof g_d44_ring);
    g_mmio_access_count = 0;
    g_vblank_ack_count = 0;
}

void reset_interrupts_timers_dma() {
    timers_init();
    std::memset(g_timer_irq_fired, 0, sizeof g_timer_irq_fired);
    dma_init();
    interrupts_init();
    vblank_cycles = PSX_VBLANK_CYCLES_NTSC;
    psx_set_midframe_audio_pump(nullptr);
    psx_irq_set_cause_ptr(nullptr);
    std::memset(imask_trace, 0, sizeof imask_trace);
    imask_trace_idx = imask_trace_count = 0;
    imask_bit7_set_count = imask_bit7_clear_count = 0;
    spu_sample_event_mode.enabled = -1;
    g_spu_sample_deadline_queries = g_spu_sample_mode_rejects = g_spu_sample_pump_null_rejects = 0;
    g_spu_sample_ctrl_rejects = g_spu_sample_enabled_queries = g_spu_sample_service_checks = 0;
    g_spu_sample_enabled_services = g_spu_sample_raw_boundaries = 0;
    g_spu_sample_deferred_mismatches = g_spu_sample_service_pumps = 0;
    g_spu_sample_last_query_phase = g_spu_sample_last_query_delta = g_spu_sample_last_service_phase = 0;
}

void reset_exception_delivery() {
    psx_exception_delivery_reset_switches();
    s_irq_path_entry = s_irq_path_fast_sr = s_irq_path_fast_none = s_irq_path_eval = 0;
    s_need_defer = s_need_irq = s_skip_none = s_skip_sr = s_skip_cooldown = s_skip_nested = 0;
    g_nestgate_depth = g_nestgate_rfepend = g_nestgate_escreason = g_nestgate_iec = 0;
    g_irq_deliver_count = g_vblank_deliver_count = g_cdrom_deliver_count = 0;
    g_psx_bail_anomaly = 0;
    g_irq_last_outcome = 0;
    psx_exception_delivery_abandon();
    g_irqctx_seq = 0;
    std::memset(g_irqctx_ring, 0, sizeof g_irqctx_ring);
}

void reset_dispatch_and_scheduler() {
    psx_bios_active = nullptr;
    psx_bios_image = PsxBiosImage{};
    psx_bios_kernel_bodies = nullptr;
    psx_bios_kernel_body_count = 0;
    psx_bios_hle_configure(0, 0);
    g_psx_bios_hle_hook = nullptr;
    psx_game_tables_install(nullptr, 0, nullptr, 0);
    g_psx_dispatch_depth = 0;
    g_psx_call_bail = 0;
    g_psx_bail_first = g_psx_bail_resolved = g_psx_bail_flattened = 0;
    g_dispatch_static_hits = 0;
    g_debug_current_func_addr = 0;
    g_sentinel_reach_traps = 0;
    g_fail_fast_unknown_dispatch = -1;

    g_sched_escape = {};
    g_sched_return_tcb = 0;
    g_in_scheduler_run = 0;
    g_return_to_lobby_req = 0;
    g_sched_top_level_resume = 0;
    g_sched_escape_seq = 0;
    std::memset(g_sched_escape_ring, 0, sizeof g_sched_escape_ring);
    g_pc0_reason = 0;
    std::memset(s_bail_ledger, 0, sizeof s_bail_ledger);
    s_bail_unique = 0;
    g_ra_tw_site = g_ra_tw_pc = g_ra_tw_prev_ra = g_ra_tw_frame = g_ra_tw_in_exc = g_ra_tw_sp = 0;
    g_ra_tw_latched = 0;

    s_hle_sched_default = 1;
    s_hle_sched_mode = -1;
    s_fiber_stack_kb = -1;
    psx_threads_reset_fibers();
    g_psx_stop_cycle = 0;
    g_thread_ctx_ring_seq = 0;
    std::memset(g_thread_ctx_ring, 0, sizeof g_thread_ctx_ring);
}

void reset_code_guard() {
    // The bump of the code generation inside drops every cached view of code.
    code_guard_reset();
    text_ref_image = nullptr;
    text_ref_lo = text_ref_hi = 0;
    g_text_image_lo = 0x10000u;
    g_overlay_region_floor = 0x98000u;
    code_guard_reset_switches();
}

void reset_dirty_ram_and_interpreter() {
    g_exec_phase = 0;
    g_dirty_interp_active = 0;
    g_dirty_safe_resume_pc = 0;
    g_cosim_dirty_pump_site = 0;
    g_dirty_interp_chain_target = 0;
    g_dirty_ram_blocks_run = g_dirty_ram_insns_run = g_dirty_ram_aborts = g_dirty_ram_guard_yields = 0;
    g_dirty_ram_native_handoffs = g_dirty_window_dispatches = g_dirty_ram_unsupported_midblock = 0;
    g_dirty_pump_count = g_dirty_pump_max_gap_insns = g_async_rfe_fire_count = 0;
    g_sentinel_reach_dirty = g_pczero_count = 0;
    g_async_rfe_resume_pc = 0;
    g_sentinel_reach_async = 0;
    g_dirty_ram_last_unsupported_entry = g_dirty_ram_last_unsupported_entry_ra = 0;
    g_dirty_ram_last_unsupported_entry_sp = g_dirty_ram_last_unsupported_insns = 0;
    g_dirty_ram_last_unsupported_pc = g_dirty_ram_last_unsupported_insn = 0;
    g_dirty_ram_last_unsupported_reason = nullptr;
    g_pczero_latched = g_pczero_addr = g_pczero_ra = g_pczero_in_exc = g_pczero_async_rfe = 0;
    g_pczero_dirty_safe = 0;
    std::memset(g_dirty_ram_pc_table, 0, sizeof g_dirty_ram_pc_table);
    g_site_dd264 = kFreshSite;
    g_site_dd954 = kFreshSite;
    g_insn_freeze_addr = g_insn_freeze_nth = g_insn_freeze_count = 0;
    g_insn_log_frozen = 0;
    g_dirty_ram_insn_log = {};
    g_dirty_ram_insn_log_seq = 0;
    // After the counters: the pump gap is measured from the instruction count.
    dirty_ram_reset_switches();
    dirty_ram_ld_delay_discard();

    g_unsupported_seen = 0;
    g_unsupported_pc = g_unsupported_insn = 0;
    g_unsupported_reason = nullptr;

    interp_boundary_reset_switches();
    g_precise_mode = 0;
    g_mixed_depth = 0;
    g_site_interp = kFreshSite;
    g_nl_exit_code = 0;
    std::memset(g_callret_ring, 0, sizeof g_callret_ring);
    g_callret_seq = 0;
    g_callret_lo = g_callret_hi = 0;
    g_slice_fired = g_slice_irq_taken = 0;
    g_slice_entry_deliverable = g_slice_last_block = g_slice_last_first_pc = g_slice_last_first_insn = 0;
    g_slice_last_committed = g_slice_last_istat = g_slice_last_imask = g_slice_last_sr = 0;
    g_slice_exit_pc = g_slice_exit_reason = g_slice_exit_iter = g_slice_exit_want = 0;
    g_slice_exit_dispatchable = g_slice_exit_dirty = g_slice_exit_in_text = 0;
}

// Neighbouring modules the core calls on its hot paths, through their own resets.
void reset_shadow_shards_idle() {
    ls_shadow_reset();
    dirty_ram_xprobe_reset();
    ds_reset();
    idle_skip_reset();
    psx_vsync_query_hle_reset();
    g_idle_skip_enabled = -1;
}

}  // namespace

void reset_core_modules() {
    reset_clock_and_devices();
    reset_cpu_globals();
    reset_bus();
    reset_interrupts_timers_dma();
    reset_exception_delivery();
    reset_dispatch_and_scheduler();
    reset_code_guard();
    reset_dirty_ram_and_interpreter();
    reset_shadow_shards_idle();
    // Last: some resets above ask the fakes (the SIO sequence) and must not show in the log.
    kv_fake::reset();
}

}  // namespace core_test
