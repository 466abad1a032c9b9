// GPU, GTE and widescreen operations that the guest machine core calls.
#pragma once

#include <cstdint>

#include "runtime/core/cpu_state.h"

extern "C" {

// Widescreen backdrop hand-over between the interpreter and the widescreen layer.
extern uint32_t g_ws_bd_from_interp;
extern uint32_t g_ws_backdrop_lo;
extern uint32_t g_ws_backdrop_hi;
// Advanced whenever a hook site or an automatic hook is configured; what psx_ws_hooked_at
// answers holds until it changes.
extern uint32_t g_ws_hook_gen;

// GPU ports (only 32-bit accesses reach the GPU).
uint32_t gpu_read_gpuread(void);   // next word of a VRAM-to-CPU transfer (0x1F801810)
uint32_t gpu_read_gpustat(void);   // GPUSTAT (0x1F801814)
void gpu_write_gp0(uint32_t word);
void gpu_write_gp1(uint32_t word);
// Address the next GP0 words are attributed to: a RAM offset, or 0x1F801810 for a port write.
void gpu_set_gp0_source(uint32_t addr);

// Ordering-table walks (channel 2 linked-list DMA).
void gpu_set_gp0_linked_list_node(uint32_t node_addr, uint32_t word_count);
void gpu_ws_begin_linked_list(void);
void gpu_ws_end_linked_list(void);
void gpu_ws_prepass_linked_list(uint32_t start_addr);
void gpu_ws_restore_linked_list_rank(int32_t slot);
void gpu_ws_validate_linked_list_header(uint32_t node_addr, uint32_t header);
void gpu_ws_validate_linked_list_node(uint32_t node_addr, uint32_t word_count);

// Vertical blank.
void gpu_vblank_clear_deferred_present(void);
void gpu_vblank_flush_present(void);
// Per-frame work; raises interrupt line 0 and runs the host's vertical-blank callback.
void gpu_vblank_tick(void);
// The host's per-frame function, run by every gpu_vblank_tick from then on.
void gpu_set_vblank_callback(void (*callback)(void));

// GTE (COP2). Reads and writes charge no cycles.
void gte_canonicalize_cpu_state(CPUState* cpu);
void gte_execute(CPUState* cpu, uint32_t command);
void gte_precision_store_word(uint32_t addr, uint32_t gte_reg);
uint32_t gte_read_data(CPUState* cpu, uint32_t reg);
uint32_t gte_read_ctrl(CPUState* cpu, uint32_t reg);
void gte_write_data(CPUState* cpu, uint32_t reg, uint32_t value);
void gte_write_ctrl(CPUState* cpu, uint32_t reg, uint32_t value);

// Precise-geometry tracking of the interpreter; no effect on guest state.
void psx_pgxp_alu(CPUState* cpu, uint32_t instr, uint32_t result, uint32_t a, uint32_t b);
void psx_pgxp_cop2(CPUState* cpu, uint32_t instr, uint32_t value, uint32_t addr);
void psx_pgxp_load(CPUState* cpu, uint32_t instr, uint32_t addr, uint32_t value);
void psx_pgxp_muldiv(CPUState* cpu, uint32_t instr, uint32_t hi, uint32_t lo);
void psx_pgxp_store(CPUState* cpu, uint32_t instr, uint32_t addr, uint32_t value);

// Widescreen hooks of the interpreter; each gives the game's own value while no widening
// is in effect.
uint32_t psx_ws_activation_margin(void);
uint32_t psx_ws_x_margin(void);
int psx_ws_angle_site(uint32_t pc, uint32_t instr, int32_t* out);
int psx_ws_aspect_cone_site(CPUState* cpu, uint32_t pc, uint32_t instr, uint32_t plain, uint32_t* out);
int psx_ws_auto_cull_on(void);
// Whether any hook below may act on the instruction `instr` at `pc` (a configured site, or an
// instruction kind that an automatic hook looks at). No counting and no other effect.
int psx_ws_hooked_at(uint32_t pc, uint32_t instr);
int psx_ws_backdrop_preload(void);
void psx_ws_backdrop_ring_note(uint32_t pc, uint32_t kind, uint32_t param, uint32_t base, uint32_t result,
                               uint32_t count, uint16_t camera, uint8_t extra, uint32_t table, uint32_t dl);
int psx_ws_backdrop_value(int base, int right_side, int param);
int psx_ws_backdrop_x(int x);
int psx_ws_cull_bltz_at(const uint32_t* words, uint32_t count, uint32_t index);
int psx_ws_cull_keep_site(uint32_t pc, uint32_t instr, uint32_t plain, uint32_t* out);
int psx_ws_cull_slti(uint32_t value, uint32_t imm);
int psx_ws_cull_slti_lower(uint32_t value, uint32_t imm);
int psx_ws_cull_sltiu(uint32_t value, uint32_t imm);
int psx_ws_cull_vxrange(uint32_t value, uint32_t imm);
int psx_ws_cull_bltz(uint32_t value);
uint32_t psx_ws_depth_bound(uint32_t imm);
int psx_ws_func_has_screen_cull(const uint32_t* words, uint32_t count);
int psx_ws_is_backdrop_site(uint32_t pc);
int psx_ws_is_cull_bias_site(uint32_t pc);
int psx_ws_is_cull_depth_site(uint32_t pc);
int psx_ws_is_cull_slti_site(uint32_t pc);
int psx_ws_is_cull_slti_lower_site(uint32_t pc);
int psx_ws_is_cull_range_site(uint32_t pc);
int psx_ws_is_cull_vxrange_site(uint32_t pc);
int psx_ws_is_cull_negsub_site(uint32_t pc);
int psx_ws_is_cull_plane_nx_site(uint32_t pc);
int psx_ws_is_cull_xclip_load_site(uint32_t pc);
int psx_ws_is_cull_w_imm(uint16_t imm);
int psx_ws_is_signed_x_bound_site(uint32_t pc, uint32_t instr);
uint32_t psx_ws_plane_nx(uint32_t value);
uint32_t psx_ws_player_x_bound(uint32_t value);
uint32_t psx_ws_xclip_bound(uint32_t value);

}  // extern "C"
