// Feeds arbitrary bytes to the CPU section reader. Only the exact length loads, and a refusal
// leaves the whole CPU record as it was; a load touches nothing past the register file, and
// the registers it leaves write out to a section that loads to the same registers again. The
// loaded CPU is then brought back in step as after a state load, and its registers are used
// as bus addresses.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/core_support.h"
#include "runtime/core/clock.h"
#include "runtime/core/cpu_section.h"
#include "runtime/core/exception_delivery.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/memory.h"

using kv::fuzz::require;

namespace {

CPUState s_cpu;

std::vector<uint8_t> record() {
    std::vector<uint8_t> out(sizeof(CPUState));
    std::memcpy(out.data(), static_cast<const void*>(&s_cpu), sizeof(CPUState));
    return out;
}

std::vector<uint8_t> section() {
    std::vector<uint8_t> out(PSX_CPU_SECTION_BYTES);
    psx_cpu_section_save(&s_cpu, out.data());
    return out;
}

// A CPU part-way through a run, so that a refusal has something to disturb.
void running_cpu() {
    psx_cpu_state_setup(&s_cpu);
    for (uint32_t r = 1; r < 32; ++r) s_cpu.gpr[r] = 0x80010000u + 0x111u * r;
    s_cpu.pc = 0x80012340u;
    s_cpu.hi = 0x12345678u;
    s_cpu.lo = 0x9ABCDEF0u;
    s_cpu.cop0[PSX_COP0_SR] = 0x40000401u;
    s_cpu.cop0[PSX_COP0_EPC] = 0x80010200u;
    s_cpu.cop2_ctrl[31] = 0x80000000u;
    s_cpu.load_dest = 7;
    s_cpu.load_scoreboard[7] = 2;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    running_cpu();
    const std::vector<uint8_t> before = record();
    if (!psx_cpu_section_load(&s_cpu, data, size)) {
        require(size != PSX_CPU_SECTION_BYTES, "a section of the right length was refused");
        require(kv::fuzz::same(record(), before), "a refused section changed the CPU");
        return 0;
    }
    require(size == PSX_CPU_SECTION_BYTES, "a section of another length was loaded");
    const std::vector<uint8_t> after = record();
    require(std::memcmp(after.data() + PSX_CPU_REGFILE_BYTES, before.data() + PSX_CPU_REGFILE_BYTES,
                        sizeof(CPUState) - PSX_CPU_REGFILE_BYTES) == 0,
            "a load changed the CPU record past the register file");
    const std::vector<uint8_t> saved = section();
    require(psx_cpu_section_load(&s_cpu, saved.data(), saved.size()) == 1, "a written section is refused");
    require(kv::fuzz::same(section(), saved), "a written section loads to other registers");

    // As after a state load: clock and interrupt delivery brought in step with the new CPU.
    memory_set_sr_ptr(&s_cpu.cop0[PSX_COP0_SR]);
    psx_cycles_resync_after_restore(&s_cpu);
    interrupts_resync_after_restore();
    (void)psx_interrupt_delivery_needed(&s_cpu);
    require(s_cpu.load_dest == 32, "a resync left a load in flight");
    uint32_t sink = s_cpu.read_word(s_cpu.pc & ~3u);
    for (uint32_t r = 0; r < 32; ++r) sink ^= s_cpu.read_word(s_cpu.gpr[r] & ~3u) ^ s_cpu.read_half(s_cpu.gpr[r] & ~1u);
    sink ^= s_cpu.read_byte(s_cpu.cop0[PSX_COP0_EPC]);
    memory_set_sr_ptr(nullptr);
    return sink == 0x5EEDu ? 0 : 0;
}
