// Recording widescreen hooks of the interpreter, apart from the support library: machines that
// link the real widescreen layer (in the GPU library) must not find a second set there.
#include "runtime/gpu/gpu_services.h"
#include "tests/support/fakes/fake_calls.h"

using kv_test::fake::ptr_arg;
using kv_test::fake::record;

extern "C" {

// These globals need storage in a program that links the fakes. Nothing in this file registers a
// reset for them, so a test that changes one must restore it itself.
uint32_t g_ws_bd_from_interp = 0;
uint32_t g_ws_backdrop_lo = 0;
uint32_t g_ws_backdrop_hi = 0;
uint32_t g_ws_hook_gen = 0;

uint32_t psx_ws_activation_margin(void) { return (uint32_t)record("psx_ws_activation_margin", 0, {}); }
uint32_t psx_ws_x_margin(void) { return (uint32_t)record("psx_ws_x_margin", 0, {}); }
int psx_ws_angle_site(uint32_t pc, uint32_t instr, int32_t* out) {
    (void)out;
    // The out value is not written. If a test makes this answer nonzero, the caller reads whatever
    // its own variable held before the call.
    return (int)record("psx_ws_angle_site", 0, {pc, instr});
}
int psx_ws_aspect_cone_site(CPUState* cpu, uint32_t pc, uint32_t instr, uint32_t plain, uint32_t* out) {
    (void)out;
    // As with the angle site, out stays untouched and is not logged; the plain result is logged so
    // a test can see what the caller had computed.
    return (int)record("psx_ws_aspect_cone_site", 0, {ptr_arg(cpu), pc, instr, plain});
}
int psx_ws_auto_cull_on(void) { return (int)record("psx_ws_auto_cull_on", 0, {}); }
int psx_ws_hooked_at(uint32_t pc, uint32_t instr) { return (int)record("psx_ws_hooked_at", 0, {pc, instr}); }
int psx_ws_backdrop_preload(void) { return (int)record("psx_ws_backdrop_preload", 0, {}); }
void psx_ws_backdrop_ring_note(uint32_t pc, uint32_t kind, uint32_t param, uint32_t base, uint32_t result, uint32_t count,
                               uint16_t camera, uint8_t extra, uint32_t table, uint32_t dl) {
    // All ten arguments are unsigned, so the 16-bit camera and the 8-bit extra widen to the log's
    // words without a cast.
    record("psx_ws_backdrop_ring_note", 0, {pc, kind, param, base, result, count, camera, extra, table, dl});
}
int psx_ws_backdrop_value(int base, int right_side, int param) {
    // Cleared on each call, so a caller that raises the flag beforehand finds it at 0 afterwards.
    g_ws_bd_from_interp = 0;
    // The default answer is base itself, leaving the backdrop where it was. A base of -5 is
    // widened with its sign and comes back as -5.
    return (int)record("psx_ws_backdrop_value", (uint64_t)(int64_t)base, {(uint64_t)(int64_t)base, (uint64_t)(int64_t)right_side, (uint64_t)(int64_t)param});
}
// Passes x through by default, with the sign kept on the way through the 64-bit result.
int psx_ws_backdrop_x(int x) { return (int)record("psx_ws_backdrop_x", (uint64_t)(int64_t)x, {(uint64_t)(int64_t)x}); }
int psx_ws_cull_bltz_at(const uint32_t* words, uint32_t count, uint32_t index) { return (int)record("psx_ws_cull_bltz_at", 0, {ptr_arg(words), count, index}); }
int psx_ws_cull_keep_site(uint32_t pc, uint32_t instr, uint32_t plain, uint32_t* out) {
    (void)out;
    return (int)record("psx_ws_cull_keep_site", 0, {pc, instr, plain});
}
// The default is the plain signed comparison: 0xFFFFFFFF is -1 and lies below 10, giving 1. imm is
// compared in all 32 bits, so the caller must already have sign-extended it.
int psx_ws_cull_slti(uint32_t value, uint32_t imm) { return (int)record("psx_ws_cull_slti", (int32_t)value < (int32_t)imm, {value, imm}); }
// Unlike the hook above, this one sign-extends the low half of imm itself: 0xFFF0 counts as -16
// here but would be 65520 there.
int psx_ws_cull_slti_lower(uint32_t value, uint32_t imm) { return (int)record("psx_ws_cull_slti_lower", (int32_t)value < (int16_t)imm, {value, imm}); }
// Only the low half of value counts, sign-extended and then compared unsigned. 0x10005 becomes 5
// and is below 0x140, while 0xFFFF becomes 0xFFFFFFFF and is not.
int psx_ws_cull_sltiu(uint32_t value, uint32_t imm) { return (int)record("psx_ws_cull_sltiu", (uint32_t)(int32_t)(int16_t)value < imm, {value, imm}); }
// Here value is zero-extended from 16 bits and imm is sign-extended. 0xFFFF stays 65535 and fails
// against 0x140, but an imm of 0x8000 becomes 0xFFFF8000 and passes any value.
int psx_ws_cull_vxrange(uint32_t value, uint32_t imm) { return (int)record("psx_ws_cull_vxrange", (value & 0xFFFF) < (uint32_t)(int32_t)(int16_t)imm, {value, imm}); }
// Answers the sign bit by default, so 0x80000000 gives 1 and 0 gives 0.
int psx_ws_cull_bltz(uint32_t value) { return (int)record("psx_ws_cull_bltz", (int32_t)value < 0, {value}); }
// Returns the bound unchanged by default, so a depth test that uses it behaves as if unhooked.
uint32_t psx_ws_depth_bound(uint32_t imm) { return (uint32_t)record("psx_ws_depth_bound", imm, {imm}); }
int psx_ws_func_has_screen_cull(const uint32_t* words, uint32_t count) { return (int)record("psx_ws_func_has_screen_cull", 0, {ptr_arg(words), count}); }
// This and the site queries below default to 0, so no address counts as a site until a test sets a
// result.
int psx_ws_is_backdrop_site(uint32_t pc) { return (int)record("psx_ws_is_backdrop_site", 0, {pc}); }
int psx_ws_is_cull_bias_site(uint32_t pc) { return (int)record("psx_ws_is_cull_bias_site", 0, {pc}); }
int psx_ws_is_cull_depth_site(uint32_t pc) { return (int)record("psx_ws_is_cull_depth_site", 0, {pc}); }
int psx_ws_is_cull_slti_site(uint32_t pc) { return (int)record("psx_ws_is_cull_slti_site", 0, {pc}); }
int psx_ws_is_cull_slti_lower_site(uint32_t pc) { return (int)record("psx_ws_is_cull_slti_lower_site", 0, {pc}); }
int psx_ws_is_cull_range_site(uint32_t pc) { return (int)record("psx_ws_is_cull_range_site", 0, {pc}); }
int psx_ws_is_cull_vxrange_site(uint32_t pc) { return (int)record("psx_ws_is_cull_vxrange_site", 0, {pc}); }
int psx_ws_is_cull_negsub_site(uint32_t pc) { return (int)record("psx_ws_is_cull_negsub_site", 0, {pc}); }
int psx_ws_is_cull_plane_nx_site(uint32_t pc) { return (int)record("psx_ws_is_cull_plane_nx_site", 0, {pc}); }
int psx_ws_is_cull_xclip_load_site(uint32_t pc) { return (int)record("psx_ws_is_cull_xclip_load_site", 0, {pc}); }
int psx_ws_is_cull_w_imm(uint16_t imm) { return (int)record("psx_ws_is_cull_w_imm", 0, {imm}); }
int psx_ws_is_signed_x_bound_site(uint32_t pc, uint32_t instr) { return (int)record("psx_ws_is_signed_x_bound_site", 0, {pc, instr}); }
// The three value hooks from here on return their input by default, which makes them neutral even
// when a test marks the site as hooked.
uint32_t psx_ws_plane_nx(uint32_t value) { return (uint32_t)record("psx_ws_plane_nx", value, {value}); }
uint32_t psx_ws_player_x_bound(uint32_t value) { return (uint32_t)record("psx_ws_player_x_bound", value, {value}); }
uint32_t psx_ws_xclip_bound(uint32_t value) { return (uint32_t)record("psx_ws_xclip_bound", value, {value}); }

}  // extern "C"
