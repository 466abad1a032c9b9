// Widescreen hooks of the interpreter that leave every value as the game made it. The GPU, the
// GTE and precise geometry themselves are runtime/gpu.
#include <cstdint>

#include "runtime/gpu/gpu_services.h"

extern "C" {

uint32_t g_ws_bd_from_interp = 0;
uint32_t g_ws_backdrop_lo = 0;
uint32_t g_ws_backdrop_hi = 0;


uint32_t psx_ws_activation_margin(void) { return 0; }
uint32_t psx_ws_x_margin(void) { return 0; }
int psx_ws_angle_site(uint32_t, uint32_t, int32_t*) { return 0; }
int psx_ws_aspect_cone_site(CPUState*, uint32_t, uint32_t, uint32_t, uint32_t*) { return 0; }
int psx_ws_auto_cull_on(void) { return 0; }
int psx_ws_backdrop_preload(void) { return 0; }
void psx_ws_backdrop_ring_note(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint16_t, uint8_t, uint32_t,
                               uint32_t) {}
int psx_ws_backdrop_value(int base, int, int) {
    g_ws_bd_from_interp = 0;
    return base;
}
int psx_ws_backdrop_x(int x) { return x; }
int psx_ws_cull_bltz_at(const uint32_t*, uint32_t, uint32_t) { return 0; }
int psx_ws_cull_keep_site(uint32_t, uint32_t, uint32_t, uint32_t*) { return 0; }
int psx_ws_cull_slti(uint32_t value, uint32_t imm) { return (int32_t)value < (int32_t)imm; }
int psx_ws_cull_slti_lower(uint32_t value, uint32_t imm) { return (int32_t)value < (int16_t)imm; }
int psx_ws_cull_sltiu(uint32_t value, uint32_t imm) { return (uint32_t)(int32_t)(int16_t)value < imm; }
int psx_ws_cull_vxrange(uint32_t value, uint32_t imm) { return (value & 0xFFFF) < (uint32_t)(int32_t)(int16_t)imm; }
int psx_ws_cull_bltz(uint32_t value) { return (int32_t)value < 0; }
uint32_t psx_ws_depth_bound(uint32_t imm) { return imm; }
int psx_ws_func_has_screen_cull(const uint32_t*, uint32_t) { return 0; }
int psx_ws_is_backdrop_site(uint32_t) { return 0; }
int psx_ws_is_cull_bias_site(uint32_t) { return 0; }
int psx_ws_is_cull_depth_site(uint32_t) { return 0; }
int psx_ws_is_cull_slti_site(uint32_t) { return 0; }
int psx_ws_is_cull_slti_lower_site(uint32_t) { return 0; }
int psx_ws_is_cull_range_site(uint32_t) { return 0; }
int psx_ws_is_cull_vxrange_site(uint32_t) { return 0; }
int psx_ws_is_cull_negsub_site(uint32_t) { return 0; }
int psx_ws_is_cull_plane_nx_site(uint32_t) { return 0; }
int psx_ws_is_cull_xclip_load_site(uint32_t) { return 0; }
int psx_ws_is_cull_w_imm(uint16_t) { return 0; }
int psx_ws_is_signed_x_bound_site(uint32_t, uint32_t) { return 0; }
uint32_t psx_ws_plane_nx(uint32_t value) { return value; }
uint32_t psx_ws_player_x_bound(uint32_t value) { return value; }
uint32_t psx_ws_xclip_bound(uint32_t value) { return value; }

}  // extern "C"
