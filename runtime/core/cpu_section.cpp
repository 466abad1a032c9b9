/*
 * Converts the CPU register file between its place at the start of CPUState and a little-endian
 * save-state section, one word at a time, so the bytes do not depend on the host's byte order.
 */
#include "runtime/core/cpu_section.h"

#include <cstring>

#include "runtime/gpu/gpu_services.h"
#include "runtime/core/le_bytes.h"

static_assert(PSX_CPU_SECTION_BYTES == PSX_CPU_REGFILE_BYTES, "CPU section is the register file");

namespace {

// The register file as consecutive words, in field order.
constexpr size_t kWords = PSX_CPU_SECTION_BYTES / 4;


}  // namespace

extern "C" {

void psx_cpu_section_save(const CPUState* cpu, uint8_t* out) {
    uint32_t words[kWords];
    std::memcpy(words, cpu, sizeof(words));
    for (size_t i = 0; i < kWords; ++i)
        le::put32(out + 4 * i, words[i]);
}

int psx_cpu_section_load(CPUState* cpu, const uint8_t* data, size_t len) {
    if (!cpu || !data || len != PSX_CPU_SECTION_BYTES)
        return 0;
    uint32_t words[kWords];
    for (size_t i = 0; i < kWords; ++i)
        words[i] = le::get32(data + 4 * i);
    // Replaces only the leading register words; the bus accessors and timing fields behind them
    // keep their values.
    std::memcpy(static_cast<void*>(cpu), words, sizeof(words));
    gte_canonicalize_cpu_state(cpu);
    return 1;
}

}  // extern "C"
