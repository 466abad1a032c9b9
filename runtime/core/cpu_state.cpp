/*
 * Holds the one guest CPU context and the globals shared with translated code, and sets them to a
 * reset-vector start or to all zeros.
 */
#include "runtime/core/cpu_state.h"

#include <cstring>

#include "runtime/core/memory.h"

extern "C" {

uint32_t g_psx_last_fn_entry = 0;
uint32_t g_debug_last_store_pc = 0;
int g_psx_cyc_bb_defer = 0;
int g_psx_precise_slice = 0;
int g_psx_cps_mode = 0;

CPUState g_psx_cpu;

void psx_cpu_state_setup(CPUState* cpu) {
    std::memset(cpu, 0, sizeof *cpu);
    cpu->read_word = psx_read_word;
    cpu->write_word = psx_write_word;
    cpu->read_half = psx_read_half;
    cpu->write_half = psx_write_half;
    cpu->read_byte = psx_read_byte;
    cpu->write_byte = psx_write_byte;
    cpu->pc = 0xBFC00000u;
    cpu->cop0[PSX_COP0_SR] = 0x00400000u;
    cpu->load_dest = 32;
}

// Leaves the bus accessors null and load_dest 0, so psx_cpu_state_setup must follow before guest
// code uses the context.
void psx_cpu_state_reset(void) {
    std::memset(&g_psx_cpu, 0, sizeof g_psx_cpu);
    g_psx_last_fn_entry = 0;
    g_debug_last_store_pc = 0;
    g_psx_cyc_bb_defer = 0;
    g_psx_precise_slice = 0;
    g_psx_cps_mode = 0;
}

}  // extern "C"
