#include "runtime/core/cpu_section.h"

#include <cstring>

#include "runtime/gpu/gpu_services.h"

static_assert(PSX_CPU_SECTION_BYTES == PSX_CPU_REGFILE_BYTES, "CPU section is the register file");

namespace {

// The register file as consecutive words, in field order.
constexpr size_t kWords = PSX_CPU_SECTION_BYTES / 4;

void put32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

extern "C" {

void psx_cpu_section_save(const CPUState* cpu, uint8_t* out) {
    uint32_t words[kWords];
    std::memcpy(words, cpu, sizeof(words));
    for (size_t i = 0; i < kWords; ++i)
        put32(out + 4 * i, words[i]);
}

int psx_cpu_section_load(CPUState* cpu, const uint8_t* data, size_t len) {
    if (!cpu || !data || len != PSX_CPU_SECTION_BYTES)
        return 0;
    uint32_t words[kWords];
    for (size_t i = 0; i < kWords; ++i)
        words[i] = get32(data + 4 * i);
    std::memcpy(static_cast<void*>(cpu), words, sizeof(words));
    gte_canonicalize_cpu_state(cpu);
    return 1;
}

}  // extern "C"
