// The recording CD-ROM drive, installed into the core's port before any test runs and again by
// every kv_test::fake::reset(). Its service query answers "nothing due" like its interrupt query.
#include <cstring>

#include "runtime/core/device_ports.h"
#include "tests/support/fakes/fake_calls.h"
#include "tests/support/fakes_ports/fake_ports.h"

namespace {

using kv_test::fake::ptr_arg;
using kv_test::fake::record;

// The entries are matched to the port's members by position. Two neighbours with the same
// signature could be swapped without a compile error and would then log under each other's name.
// The default sector length is 512 words, or 2048 bytes.
const CdromPort kPort{
    [](const char* path) { record("cdrom_init", 0, {ptr_arg(path)}); },
    [] { return (int32_t)record("cdrom_has_disc", 0, {}); },
    [] { return "the recording drive mounts nothing"; },
    [](uint32_t n) { record("cdrom_advance", 0, {n}); },
    [](uint32_t imask) { return (uint32_t)record("cdrom_cycles_to_irq", 0xFFFFFFFFu, {imask}); },
    [] { return (uint32_t)record("cdrom_cycles_to_service", 0xFFFFFFFFu, {}); },
    [](uint32_t addr) { return (uint32_t)record("cdrom_read", 0, {addr}); },
    [](uint32_t addr, uint32_t value) { record("cdrom_write", 0, {addr, value}); },
    [] { return (uint32_t)record("cdrom_dma_read", 0, {}); },
    [] { return (int)record("cdrom_dma_ready", 0, {}); },
    [] { return (uint32_t)record("cdrom_dma_sector_word_count", 512, {}); },
    [](CdromDebugSnapshot* out) {
        // Logged before the null check, so a call with a null snapshot still appears in the log. A
        // real snapshot is zeroed to give the caller defined contents.
        record("cdrom_debug_snapshot", 0, {ptr_arg(out)});
        if (out) std::memset(out, 0, sizeof *out);
    },
    [] { return (int32_t)record("cdrom_get_setloc_lba", (uint64_t)(int64_t)-1, {}); },
    [] { return (int)record("cdrom_load_in_progress", 0, {}); },
};

void install() { cdrom_port_install(&kPort); }

// The comma expression installs the port, registers the same function for later resets and yields
// true. It needs kPort above it, as initialisation within a file runs from top to bottom.
[[maybe_unused]] const bool s_installed = (install(), kv_test::fake::on_reset(install), true);

}  // namespace

namespace kv_test::fake {

// The table has internal linkage, so other files reach it through this accessor. It lives as long
// as the program.
const CdromPort* cdrom_port() { return &kPort; }

}  // namespace kv_test::fake
