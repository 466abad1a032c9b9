// The recording session: no plug-ins, no netplay, no self-check, and the save-state polls
// logged, unless a test sets results.
#include "runtime/core/session_port.h"
#include "tests/support/fakes/fake_calls.h"
#include "tests/support/fakes_ports/fake_ports.h"

namespace {

using kv_test::fake::ptr_arg;
using kv_test::fake::record;

// Entries are matched to the port's members by position, so the null ones must keep their places
// or the polls after them would shift. Five entries are null, and a caller has to test those
// before calling. The logged names are the same strings the plain C fakes use, so expectations by
// name read alike for both routes.
const SessionPort kPort{
    [](CPUState* cpu, uint32_t entry) { record("psx_mod_function_entry", 0, {ptr_arg(cpu), entry}); },
    [] { record("mod_runtime_on_vblank", 0, {}); },
    [](int32_t x, int32_t y, int32_t w, int32_t h) {
        // Signed coordinates are widened with their sign: y = -2 is logged as 0xFFFFFFFFFFFFFFFE,
        // and a test must widen its expected value the same way.
        record("text_xlate_vram_upload", 0, {(uint64_t)(int64_t)x, (uint64_t)(int64_t)y, (uint64_t)(int64_t)w, (uint64_t)(int64_t)h});
    },
    [] { record("mod_runtime_on_savestate_loaded", 0, {}); },
    [] { return (int)record("psx_netplay_active", 0, {}); },
    [](CPUState* cpu, uint32_t resume_pc) { record("psx_netplay_poll_snap", 0, {ptr_arg(cpu), resume_pc}); },
    [] { record("psx_netplay_pump", 0, {}); },
    [](CPUState* cpu, uint32_t pc) { record("psx_netplay_rb_flush_resume", 0, {ptr_arg(cpu), pc}); },
    [](CPUState* cpu, uint32_t*) { return (int)record("psx_netplay_rb_recover_null_pc", 0, {ptr_arg(cpu)}); },
    [] { return (uint32_t)record("psx_netplay_rb_sticky_bb_pc", 0, {}); },
    [](const char* reason) { record("netplay_soft_exit", 0, {ptr_arg(reason)}); },
    [] { return (int)record("psx_netplay_is_host", 0, {}); },
    [](int slot) { return (int)record("psx_netplay_request_save", 0, {uint64_t(slot)}); },
    [](int slot) { return (int)record("psx_netplay_request_load", 0, {uint64_t(slot)}); },
    [] { record("psx_netplay_on_rb_snap_loaded", 0, {}); },
    nullptr,  // no session tick,
    nullptr,  // no resimulation,
    nullptr,  // no CD command log
    [] { return (int)record("psx_selfcheck_enabled", 0, {}); },
    [](CPUState* cpu, uint32_t resume_pc) { record("psx_selfcheck_poll", 0, {ptr_arg(cpu), resume_pc}); },
    [](CPUState* cpu, uint32_t resume_pc) { record("savestate_poll", 0, {ptr_arg(cpu), resume_pc}); },
    [](CPUState* cpu, uint32_t resume_pc) { record("psx_rewind_poll", 0, {ptr_arg(cpu), resume_pc}); },
    nullptr,
    nullptr,
};

}  // namespace

namespace kv_test::fake {

// Also lets a test put this table back after it has installed a session port of its own.
const SessionPort* session_port() { return &kPort; }

}  // namespace kv_test::fake
