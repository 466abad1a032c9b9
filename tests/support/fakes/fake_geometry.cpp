// Precise-geometry hooks of the interpreter.
#include "runtime/gpu/gpu_services.h"
#include "tests/support/fakes/fake_calls.h"

using kv_fake::ptr_arg;
using kv_fake::record;

extern "C" {

void psx_pgxp_alu(CPUState* cpu, uint32_t instr, uint32_t result, uint32_t a, uint32_t b) { record("psx_pgxp_alu", 0, {ptr_arg(cpu), instr, result, a, b}); }
void psx_pgxp_cop2(CPUState* cpu, uint32_t instr, uint32_t value, uint32_t addr) { record("psx_pgxp_cop2", 0, {ptr_arg(cpu), instr, value, addr}); }
void psx_pgxp_load(CPUState* cpu, uint32_t instr, uint32_t addr, uint32_t value) { record("psx_pgxp_load", 0, {ptr_arg(cpu), instr, addr, value}); }
void psx_pgxp_muldiv(CPUState* cpu, uint32_t instr, uint32_t hi, uint32_t lo) { record("psx_pgxp_muldiv", 0, {ptr_arg(cpu), instr, hi, lo}); }
void psx_pgxp_store(CPUState* cpu, uint32_t instr, uint32_t addr, uint32_t value) { record("psx_pgxp_store", 0, {ptr_arg(cpu), instr, addr, value}); }

}  // extern "C"
