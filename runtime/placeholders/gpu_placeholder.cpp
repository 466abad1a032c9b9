// Precise-geometry hooks of the interpreter that leave every value as the game made it. The
// GPU, the GTE and the widescreen layer themselves are runtime/gpu.
#include <cstdint>

#include "runtime/gpu/gpu_services.h"

extern "C" {

void psx_pgxp_alu(CPUState*, uint32_t, uint32_t, uint32_t, uint32_t) {}
void psx_pgxp_cop2(CPUState*, uint32_t, uint32_t, uint32_t) {}
void psx_pgxp_load(CPUState*, uint32_t, uint32_t, uint32_t) {}
void psx_pgxp_muldiv(CPUState*, uint32_t, uint32_t, uint32_t) {}
void psx_pgxp_store(CPUState*, uint32_t, uint32_t, uint32_t) {}

}  // extern "C"
