// The twelve save slots: where their files live (one folder per BIOS under the save-state
// root, optionally one name per disc), the one-time move of older files into that layout,
// the thumbnail beside every saved slot, and the save and load requests carried out at the
// next safe guest point. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "runtime/core/cpu_state.h"

extern "C" {

enum : int { PSX_SAVE_SLOTS = 12, PSX_THUMB_W = 128, PSX_THUMB_H = 96 };
enum : uint32_t { PSX_THUMB_MAGIC = 0x48545350u, PSX_SLOT_READ_MAX = 8u << 20 };

void savestate_set_disc_scope(int disc);
void savestate_configure(const char* root, uint32_t bios_checksum, uint32_t entry, const char* bios_token,
                         uint32_t openbios_wordsum);
const char* savestate_dir(void);
const char* savestate_root_dir(void);
const char* savestate_bios_token(void);
uint32_t savestate_openbios_wordsum(void);
void savestate_get_integrity(uint32_t* bios_checksum, uint32_t* entry);

int savestate_slot_path(int slot, char* buf, size_t cap);
int savestate_slot_exists(int slot);
int savestate_slot_mtime(int slot, time_t* out);
int savestate_capture_thumb(int slot);
int savestate_read_thumb(int slot, uint32_t* pixels, int width, int height);
int savestate_read_slot(int slot, uint8_t** out, size_t* out_size);
int savestate_write_slot(int slot, const uint8_t* data, size_t length);
int savestate_slot_compatible(int slot, char* reason, size_t cap);

int savestate_request_save(int slot);
int savestate_request_load(int slot);
int savestate_request_save_protocol(int slot);
int savestate_request_load_protocol(int slot);
int savestate_request_load_blob_protocol(const uint8_t* data, size_t size);
int savestate_pending(void);
int savestate_status_json(char* buf, size_t cap);
int savestate_take_load_completed(void);
int savestate_take_load_failed(void);
int savestate_take_save_failed(void);
uint32_t savestate_last_save_pc(void);
void ensure_dir(const char* path);

// The thumbnail picture of the current display: 128 x 96 ARGB, alpha 0xFF; a disabled
// display gives `disabled_pixel` everywhere.
void savestate_sample_display(uint32_t* pixels, uint32_t disabled_pixel);

// The resume address a capture may use: the first candidate (interrupt-resume site, hint,
// pc, compiled resume, last interrupt check, rollback sticky block, ra) that is non-zero,
// word-aligned, no exception vector and dispatchable; 0 when none is.
uint32_t savestate_choose_resume_pc(const CPUState* cpu, uint32_t hint);
int savestate_resume_pc_ok(uint32_t pc);

// The start-up switch PSX_LOAD_SLOT: a slot 0 to 11 is requested for loading.
void savestate_stage_env_load_slot(void);

// Forgets every request, the configuration and the status (tests).
void savestate_reset_for_tests(void);

}  // extern "C"
