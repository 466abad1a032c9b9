// Diagnostics stand-ins: no server, empty rings. Of the function trace only the game-start
// detection by the entry point is here, because the CD-ROM drive takes its configured speed
// from it.
#include "debug/debug_services.h"
#include "runtime/cdrom/cdrom.h"

namespace {
uint32_t s_game_entry_phys = 0;  // 0: detection off
int s_game_started = 0;
}  // namespace

extern "C" {

CPUState* debug_cpu_ptr = nullptr;
uint64_t s_frame_count = 0;
int g_ram_read_watch_active = 0;

uint64_t crash_trace_dispatch_seq_get(void) { return 0; }
uint32_t crash_trace_dispatch_ring_get(uint32_t) { return 0; }
void debug_server_log_probe(CPUState*, uint32_t) {}
void debug_server_log_restore_event(int, CPUState*, uint32_t, uint32_t) {}
void debug_server_log_thread_event(int, CPUState*, uint32_t, uint32_t, uint32_t) {}
void debug_server_poll(void) {}
void debug_server_wait_if_paused(void) {}
void debug_server_trace_dispatch(uint32_t) {}
void debug_server_trace_mmio_read(uint32_t, uint32_t, uint32_t) {}
void debug_server_trace_mmio_write(uint32_t, uint32_t, uint32_t) {}
void debug_server_trace_ram_read_watch(uint32_t, uint32_t) {}
void debug_server_trace_write_check(uint32_t, uint32_t, uint32_t, uint32_t) {}
uint32_t debug_guest_ra(void) { return debug_cpu_ptr ? debug_cpu_ptr->gpr[31] : 0; }
uint32_t debug_guest_sp(void) { return debug_cpu_ptr ? debug_cpu_ptr->gpr[29] : 0; }
void device_trace_note(uint32_t, uint32_t) {}
void event_ring_record(uint16_t, uint8_t) {}
void event_ring_record_aux(uint16_t, uint8_t, uint32_t) {}
void fntrace_set_game_range(uint32_t entry, uint64_t) {
    s_game_entry_phys = entry & 0x1FFFFFFFu;
    s_game_started = 0;
}
int fntrace_is_game_started(void) { return s_game_started; }
void fntrace_maybe_mark_game_started(CPUState*, uint32_t target) {
    if (!s_game_entry_phys || s_game_started || (target & 0x1FFFFFFFu) != s_game_entry_phys) return;
    s_game_started = 1;
    cdrom_notify_game_started();
}
void fntrace_record(CPUState* cpu, uint32_t target) {
    if (!s_game_started && s_game_entry_phys) fntrace_maybe_mark_game_started(cpu, target);
}
int parity_trace_is_armed(void) { return 0; }
void parity_trace_record(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, ParityReadFn, CPUState*) {}
void parity_trace_note_write(uint32_t, uint32_t, uint32_t) {}
void psx_unknown_dispatch_record(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
void starvation_watchdog_check(void) {}

}  // extern "C"
