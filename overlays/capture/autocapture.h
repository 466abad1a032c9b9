// Autocapture: once per vertical blank, decides whether enough uncompiled RAM code ran to be
// worth a snapshot, writes it off the main thread and asks the code provider to compile it.
#pragma once

#include <cstdint>

#include "overlays/capture/capture_store.h"
#include "overlays/capture/code_provider.h"

namespace kv::ovl {

void overlay_autocapture_tick(void);
void overlay_autocapture_set_enabled(int on);
void overlay_autocapture_shutdown(void);
void overlay_autocapture_get_status(int* enabled, int* triggers, uint64_t* last_delta);
uint64_t overlay_autocapture_last_insns_delta(void);
void overlay_autocapture_get_futility(uint32_t* backoff, uint32_t* futile);
const char* overlay_autocapture_gate_name(void);
uint64_t overlay_autocapture_ms_since_sample(void);
void overlay_autocapture_get_gates(int* game_started, int* write_state, int* write_pending, int* write_retries,
                                   int* provider_pending, int* provider_attempts);
int autocap_write_start(void);
void autocap_provider_request_try(const CodeProvider* provider, uint64_t frame);
// The job waiting for a retry, with its writer joined; the caller owns it (shutdown).
CaptureSnapshot* overlay_autocapture_take_pending(void);
// The clock autocapture reads in milliseconds (tests replace it; null restores the host's).
void overlay_autocapture_set_clock(uint64_t (*now_ms)(void));
// Back to a fresh process (tests).
void overlay_autocapture_reset(void);

}  // namespace kv::ovl
