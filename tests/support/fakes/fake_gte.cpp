// Recording fakes of the GTE entry points the core calls; the register accesses keep the
// values as written.
#include "runtime/gpu/gpu_services.h"
#include "tests/support/fakes/fake_calls.h"

using kv_test::fake::ptr_arg;
using kv_test::fake::record;

extern "C" {

void gte_canonicalize_cpu_state(CPUState* cpu) { record("gte_canonicalize_cpu_state", 0, {ptr_arg(cpu)}); }
void gte_execute(CPUState* cpu, uint32_t command) { record("gte_execute", 0, {ptr_arg(cpu), command}); }
void gte_precision_store_word(uint32_t addr, uint32_t reg) { record("gte_precision_store_word", 0, {addr, reg}); }
uint32_t gte_read_data(CPUState* cpu, uint32_t reg) {
    return (uint32_t)record("gte_read_data", cpu ? cpu->cop2_data[reg & 31] : 0, {ptr_arg(cpu), reg});
}
uint32_t gte_read_ctrl(CPUState* cpu, uint32_t reg) {
    return (uint32_t)record("gte_read_ctrl", cpu ? cpu->cop2_ctrl[reg & 31] : 0, {ptr_arg(cpu), reg});
}
void gte_write_data(CPUState* cpu, uint32_t reg, uint32_t value) {
    record("gte_write_data", 0, {ptr_arg(cpu), reg, value});
    if (cpu) cpu->cop2_data[reg & 31] = value;
}
void gte_write_ctrl(CPUState* cpu, uint32_t reg, uint32_t value) {
    record("gte_write_ctrl", 0, {ptr_arg(cpu), reg, value});
    if (cpu) cpu->cop2_ctrl[reg & 31] = value;
}

}  // extern "C"
