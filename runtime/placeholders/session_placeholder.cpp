// Mod, volume and netplay stand-ins: no plug-ins, nothing pending, no session.
#include "mods/mod_services.h"
#include "netplay/netplay_services.h"
#include "savestate/savestate_services.h"

extern "C" {

void psx_mod_function_entry(CPUState*, uint32_t) {}
void mod_runtime_on_vblank(void) {}
void text_xlate_vram_upload(int32_t, int32_t, int32_t, int32_t) {}
void mod_runtime_patch_disc_sector(uint32_t, int, uint8_t*, int) {}
void mod_runtime_on_savestate_loaded(void) {}

int psx_netplay_active(void) { return 0; }
void psx_netplay_poll_snap(CPUState*, uint32_t) {}
void psx_netplay_pump(void) {}
void psx_netplay_rb_flush_resume(CPUState*, uint32_t) {}
int psx_netplay_rb_recover_null_pc(CPUState*, uint32_t*) { return 0; }
uint32_t psx_netplay_rb_sticky_bb_pc(void) { return 0; }
int psx_netplay_is_host(void) { return 0; }
int psx_netplay_request_save(int) { return 0; }
int psx_netplay_request_load(int) { return 0; }
void psx_netplay_on_rb_snap_loaded(void) {}
void netplay_soft_exit(const char*) {}
int psx_selfcheck_enabled(void) { return 0; }
void psx_selfcheck_poll(CPUState*, uint32_t) {}

}  // extern "C"
