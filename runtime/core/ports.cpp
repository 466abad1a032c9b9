/*
 * Defines the service tables and shared globals through which the core reaches the program around
 * it. Installers replace a whole table by copy, so slots of an earlier one do not survive, and
 * null empties it. Game start is detected here too: an entry address is registered, dispatched
 * addresses are compared with it, and the first match notifies the session port and then the
 * listener.
 */
#include "runtime/core/ports.h"

#include <cstdio>
#include <cstdlib>

#include "runtime/core/debug_tap.h"
#include "runtime/core/memory.h"
#include "runtime/core/overlay_port.h"
#include "runtime/core/session_port.h"

namespace {

HostPort s_host_port{};
void (*s_game_start_listener)(void) = nullptr;

}  // namespace

void host_port_install(const HostPort* port) { s_host_port = port ? *port : HostPort{}; }

// Also forgets the registered game entry and the started flag, so the range has to be set after
// the tap is installed.
void debug_tap_install(const DebugTap* tap) {
    g_debug_tap = tap ? *tap : DebugTap{};
    g_game_start = {};
    memory_arm_store_watch(kStoreWatchDebug, g_debug_tap.trace_write_check != nullptr);
    memory_arm_store_watch(kStoreWatchParity, g_debug_tap.parity_trace_note_write != nullptr);
}

void overlay_port_install(const OverlayPort* port) { g_overlay_port = port ? *port : OverlayPort{}; }

void session_port_install(const SessionPort* port) { g_session_port = port ? *port : SessionPort{}; }

extern "C" {

DebugTap g_debug_tap{};
OverlayPort g_overlay_port{};
SessionPort g_session_port{};

CPUState* debug_cpu_ptr = nullptr;
uint64_t s_frame_count = 0;
int g_ram_read_watch_active = 0;
int g_call_unit_depth = 0;
void (*g_overlay_flush_pending_cycles)(void) = nullptr;
GameStartState g_game_start{};

void psx_fatal_halt(const char* message) {
    // Falling through to the exit keeps the no-return promise even if the installed handler comes
    // back.
    if (s_host_port.fatal_halt) s_host_port.fatal_halt(message);
    std::fprintf(stderr, "FATAL: %s\n", message ? message : "(fatal)");
    std::fflush(nullptr);
    std::exit(1);
}

void psx_crash_trace_dump(const char* reason, const void* extra) {
    if (s_host_port.crash_dump) s_host_port.crash_dump(reason, extra);
}

void game_start_set_listener(void (*on_start)(void)) { s_game_start_listener = on_start; }

void fntrace_set_game_range(uint32_t entry, uint64_t unused) {
    if (g_debug_tap.fntrace_set_game_range) return g_debug_tap.fntrace_set_game_range(entry, unused);
    // Dropping the top three bits makes segment mirrors compare equal: 0x80010000 and 0xA0010000
    // both become 0x00010000.
    g_game_start.entry_phys = entry & 0x1FFFFFFFu;
    g_game_start.started = 0;
}

void fntrace_maybe_mark_game_started(CPUState* cpu, uint32_t pc) {
    if (g_debug_tap.fntrace_maybe_mark_game_started) return g_debug_tap.fntrace_maybe_mark_game_started(cpu, pc);
    if (!g_game_start.entry_phys || g_game_start.started || (pc & 0x1FFFFFFFu) != g_game_start.entry_phys) return;
    game_start_mark(pc);
}

// The flag is set before the notifications, so reaching the entry again from inside one does not
// announce the start twice.
void game_start_mark(uint32_t pc) {
    g_game_start.started = 1;
    KV_PORT_CALL(g_session_port, mod_on_dispatch, pc);
    if (s_game_start_listener) s_game_start_listener();
}

void psx_mod_function_entry(CPUState* cpu, uint32_t entry) { KV_PORT_CALL(g_session_port, mod_function_entry, cpu, entry); }

}  // extern "C"
