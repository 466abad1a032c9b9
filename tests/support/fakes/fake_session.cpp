// Mods, volume and netplay.
#include "mods/mod_services.h"
#include "netplay/netplay_services.h"
#include "savestate/savestate_services.h"
#include "tests/support/fakes/fake_calls.h"

using kv_fake::ptr_arg;
using kv_fake::record;

extern "C" {

// The guest CPU goes into the log as a pointer argument and nothing is read through it, so a test
// can check which CPU was passed but not what its registers held.
void psx_mod_function_entry(CPUState* cpu, uint32_t entry) { record("psx_mod_function_entry", 0, {ptr_arg(cpu), entry}); }
void mod_runtime_on_vblank(void) { record("mod_runtime_on_vblank", 0, {}); }
void text_xlate_vram_upload(int32_t x, int32_t y, int32_t w, int32_t h) {
    // The casts make the signed values acceptable in a braced list of 64-bit words and keep their
    // sign: x = -1 is logged as 0xFFFFFFFFFFFFFFFF, so an expectation must be widened the same
    // way.
    record("text_xlate_vram_upload", 0, {(uint64_t)(int64_t)x, (uint64_t)(int64_t)y, (uint64_t)(int64_t)w, (uint64_t)(int64_t)h});
}
void mod_runtime_patch_disc_sector(uint32_t lba, int form, uint8_t* buffer, int size) {
    // The buffer is logged by pointer and left unwritten, so the sector keeps the bytes the caller
    // put there.
    record("mod_runtime_patch_disc_sector", 0, {lba, uint64_t(form), ptr_arg(buffer), uint64_t(size)});
}

void mod_runtime_on_savestate_loaded(void) { record("mod_runtime_on_savestate_loaded", 0, {}); }

// There is no volume state behind these three calls. After host_volume_set(30) this still answers
// 100 unless the test has set another result.
int host_volume_get(void) { return (int)record("host_volume_get", 100, {}); }
void host_volume_set(int percent) { record("host_volume_set", 0, {(uint64_t)(int64_t)percent}); }
void host_volume_adjust(int delta) { record("host_volume_adjust", 0, {(uint64_t)(int64_t)delta}); }

int psx_netplay_active(void) { return (int)record("psx_netplay_active", 0, {}); }
void psx_netplay_poll_snap(CPUState* cpu, uint32_t resume_pc) { record("psx_netplay_poll_snap", 0, {ptr_arg(cpu), resume_pc}); }
void psx_netplay_pump(void) { record("psx_netplay_pump", 0, {}); }
// Returns to the caller like any other fake, so code after the call keeps running in a test.
void netplay_soft_exit(const char* reason) { record("netplay_soft_exit", 0, {ptr_arg(reason)}); }
void psx_netplay_rb_flush_resume(CPUState* cpu, uint32_t pc) { record("psx_netplay_rb_flush_resume", 0, {ptr_arg(cpu), pc}); }
int psx_netplay_rb_recover_null_pc(CPUState* cpu, uint32_t* out) {
    // The out pointer is neither logged nor written. A test that makes this answer nonzero must
    // have the caller's variable already hold a usable value.
    uint64_t r = record("psx_netplay_rb_recover_null_pc", 0, {ptr_arg(cpu)});
    (void)out;
    return (int)r;
}
uint32_t psx_netplay_rb_sticky_bb_pc(void) { return (uint32_t)record("psx_netplay_rb_sticky_bb_pc", 0, {}); }
int psx_netplay_is_host(void) { return (int)record("psx_netplay_is_host", 0, {}); }
int psx_netplay_request_save(int slot) { return (int)record("psx_netplay_request_save", 0, {uint64_t(slot)}); }
int psx_netplay_request_load(int slot) { return (int)record("psx_netplay_request_load", 0, {uint64_t(slot)}); }
void psx_netplay_on_rb_snap_loaded(void) { record("psx_netplay_on_rb_snap_loaded", 0, {}); }
int psx_selfcheck_enabled(void) { return (int)record("psx_selfcheck_enabled", 0, {}); }
void psx_selfcheck_poll(CPUState* cpu, uint32_t resume_pc) { record("psx_selfcheck_poll", 0, {ptr_arg(cpu), resume_pc}); }

}  // extern "C"
