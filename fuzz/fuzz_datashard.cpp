// Feeds arbitrary bytes to the shard-file loader as the one file of a routine. A file is
// replayed only when it is whole and consistent (every range inside guest memory, both byte
// counts equal to the range sums, nothing after the last part); a replay writes exactly the
// file's bytes at its ranges; and nothing is touched outside the guest arrays (the sanitizers
// watch that).
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/core_support.h"
#include "runtime/core/clock.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/data_shards.h"
#include "runtime/core/dma.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/machine.h"
#include "runtime/core/memory.h"
#include "runtime/core/timers.h"
#include "runtime/cdrom/cdrom.h"
#include "runtime/devices/machine_devices.h"
#include "runtime/sio/sio.h"

using kv::fuzz::le32;
using kv::fuzz::require;

namespace {

constexpr uint32_t kKey = 0x80070100u;

std::string s_root;
std::string s_file;
CPUState s_cpu;

void bring_up() {
    char tmpl[] = "/tmp/fuzz_datashard_XXXXXX";
    const char* dir = mkdtemp(tmpl);
    if (dir == nullptr) kv::fuzz::fail("no temporary folder");
    s_root = dir;
    MachinePowerOn power;
    power.devices = machine_devices();
    power.cpu = &s_cpu;
    std::string err;
    if (!machine_power_on(power, &err)) kv::fuzz::fail(err.c_str());
    s_cpu.cop0[PSX_COP0_SR] = 0;
    ds_init(s_root.c_str(), "t");
    char name[32];
    std::snprintf(name, sizeof name, "/%08X_00000000.dss", kKey);
    s_file = std::string(ds_cache_dir()) + name;
}

uint8_t footprint(uint32_t off) {
    return off < PSX_DS_SCRATCH_BASE ? memory_get_ram_ptr()[off]
                                     : memory_get_scratchpad_ptr()[off - PSX_DS_SCRATCH_BASE];
}

// Walks the file as the format says; false when it is not whole and consistent.
bool consistent(const std::vector<uint8_t>& d, std::vector<std::pair<uint32_t, uint32_t>>* writes,
                size_t* write_bytes_at) {
    if (d.size() < PSX_DS_HEADER_SIZE) return false;
    if (le32(&d[0]) != PSX_DS_MAGIC || le32(&d[4]) != kKey || le32(&d[12]) != 0) return false;
    const uint64_t nr = le32(&d[16]), nw = le32(&d[20]), rb = le32(&d[24]), wb = le32(&d[28]);
    size_t pos = PSX_DS_HEADER_SIZE;
    auto ranges = [&](uint64_t n, uint64_t bytes, std::vector<std::pair<uint32_t, uint32_t>>* out) {
        if ((d.size() - pos) / 8 < n) return false;
        uint64_t sum = 0;
        for (uint64_t i = 0; i < n; ++i, pos += 8) {
            const uint32_t a = le32(&d[pos]), l = le32(&d[pos + 4]);
            if (uint64_t(a) + l > PSX_DS_FOOTPRINT_SIZE) return false;
            sum += l;
            if (out) out->push_back({a, l});
        }
        if (sum != bytes || d.size() - pos < bytes) return false;
        pos += bytes;
        return true;
    };
    if (!ranges(nr, rb, nullptr)) return false;
    const size_t wranges_at = pos;
    if (!ranges(nw, wb, writes)) return false;
    *write_bytes_at = wranges_at + 8 * nw;
    return pos == d.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (s_root.empty()) bring_up();
    std::vector<uint8_t> file(data, data + size);
    // Long credits only cost time: keep the cycle count small.
    if (file.size() >= 16) std::memset(&file[9], 0, 7);

    std::memset(memory_get_ram_ptr(), 0, PSX_RAM_SIZE);
    std::memset(memory_get_scratchpad_ptr(), 0, PSX_SCRATCHPAD_SIZE);
    ds_reset();
    ds_init(s_root.c_str(), "t");
    ds_set_enabled(1);
    FILE* f = std::fopen(s_file.c_str(), "wb");
    if (f == nullptr) kv::fuzz::fail("cannot write the shard file");
    if (!file.empty()) std::fwrite(file.data(), 1, file.size(), f);
    std::fclose(f);

    std::memset(s_cpu.gpr, 0, sizeof s_cpu.gpr);
    s_cpu.gpr[29] = 0x801FFF00u;
    s_cpu.gpr[31] = 0x80031000u;
    if (file.size() >= 48) {
        for (int i = 0; i < 4; ++i) s_cpu.gpr[4 + i] = le32(&file[32 + 4 * i]);  // the file's arguments
    }
    const int replayed = psx_datashard_enter(&s_cpu, kKey);

    std::vector<std::pair<uint32_t, uint32_t>> writes;
    size_t at = 0;
    const bool ok = consistent(file, &writes, &at);
    if (replayed) {
        require(ok, "an inconsistent shard file was replayed");
        require(s_cpu.pc == 0x80031000u, "a replay did not continue at the return address");
        // Later ranges may overwrite earlier ones: check the last writer of each byte.
        std::vector<int32_t> last(PSX_DS_FOOTPRINT_SIZE, -1);
        size_t b = at;
        for (const auto& [a, l] : writes)
            for (uint32_t i = 0; i < l; ++i, ++b) last[a + i] = static_cast<int32_t>(b);
        for (uint32_t off = 0; off < PSX_DS_FOOTPRINT_SIZE; ++off)
            if (last[off] >= 0) require(footprint(off) == file[last[off]], "a replay wrote another byte");
    }
    if (g_ds_recording) psx_datashard_ret(&s_cpu);
    unlink(s_file.c_str());
    return 0;
}
