// Netplay session and rollback operations that the guest machine core calls.
#pragma once

#include <cstdint>

#include "runtime/core/cpu_state.h"

extern "C" {

int psx_netplay_active(void);
void psx_netplay_poll_snap(CPUState* cpu, uint32_t resume_pc);
void psx_netplay_pump(void);
// Drops the open cycle batch and continues the guest at the rollback's pc.
void psx_netplay_rb_flush_resume(CPUState* cpu, uint32_t pc);
// 1 with a plausible resume address stored in out, else 0.
int psx_netplay_rb_recover_null_pc(CPUState* cpu, uint32_t* out);
// The last known safe guest block address kept by the rollback driver, 0 when none.
uint32_t psx_netplay_rb_sticky_bb_pc(void);
// Ends a netplay match (records the reason as exit origin).
void netplay_soft_exit(const char* reason);

// 1 on the hosting peer of a session.
int psx_netplay_is_host(void);
// The host's synchronised save and load of a slot during a session; 0 when refused.
int psx_netplay_request_save(int slot);
int psx_netplay_request_load(int slot);
// After a rollback snapshot load: primes the session's pad state again.
void psx_netplay_on_rb_snap_loaded(void);
int psx_selfcheck_enabled(void);
void psx_selfcheck_poll(CPUState* cpu, uint32_t resume_pc);

}  // extern "C"
