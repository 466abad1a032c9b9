// Feeds arbitrary bytes to the state image loader. The header's BIOS and game words are
// taken from the input itself, so everything past the build check is reached. A refused
// image must leave the whole machine as it was; an accepted one must save again to an
// image that loads and saves to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/core_support.h"
#include "runtime/core/clock.h"
#include "runtime/core/machine.h"
#include "runtime/core/memory.h"
#include "runtime/devices/machine_devices.h"
#include "savestate/boot_state.h"

using kv::fuzz::require;

namespace {

CPUState s_cpu;
bool s_up = false;
// The machine's image as it stands between inputs (saved with header words 0: the words are
// the caller's, not the machine's): a refused input must leave it exactly so, and only an
// accepted one changes it. Kept, so that a refused input costs one save, not two.
std::vector<uint8_t> s_before;

void bring_up() {
    MachinePowerOn power;
    power.devices = machine_devices();
    power.cpu = &s_cpu;
    std::string err;
    if (!machine_power_on(power, &err)) kv::fuzz::fail(err.c_str());
    s_cpu.cop0[PSX_COP0_SR] = 0;
    // Ages saved as time before the clock (the MDEC's last colour decode) only travel exactly
    // once the clock has run a little, as in any real save.
    psx_cycle_count = 1000000;
    s_up = true;
}

std::vector<uint8_t> image(uint32_t bios, uint32_t entry) {
    uint8_t* p = nullptr;
    size_t n = 0;
    require(boot_state_save_buffer_raw(&s_cpu, bios, entry, &p, &n) == 1, "the machine cannot be saved");
    std::vector<uint8_t> v(p, p + n);
    std::free(p);
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!s_up) bring_up();
    uint32_t bios = 0, entry = 0;
    if (size >= 16) {
        std::memcpy(&bios, data + 8, 4);
        std::memcpy(&entry, data + 12, 4);
    }
    if (s_before.empty()) s_before = image(0, 0);
    const CPUState cpu_before = s_cpu;
    std::fflush(stderr);
    if (!boot_state_load_buffer(data, size, bios, entry, &s_cpu)) {
        require(std::memcmp(&s_cpu, &cpu_before, sizeof s_cpu) == 0, "a refused image changed the CPU");
        require(kv::fuzz::same(image(0, 0), s_before), "a refused image changed the machine");
        return 0;
    }
    const std::vector<uint8_t> loaded = image(bios, entry);
    require(boot_state_load_buffer(loaded.data(), loaded.size(), bios, entry, &s_cpu) == 1,
            "a saved image is refused");
    require(kv::fuzz::same(image(bios, entry), loaded), "loading a saved image changed the machine");
    s_before = image(0, 0);
    return 0;
}
