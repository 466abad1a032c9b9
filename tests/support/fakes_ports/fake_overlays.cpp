// The recording overlay layer: nothing captured, compiled or resident unless a test says so.
#include "runtime/core/overlay_port.h"
#include "tests/support/fakes/fake_calls.h"
#include "tests/support/fakes_ports/fake_ports.h"

namespace {

using kv_test::fake::ptr_arg;
using kv_test::fake::record;

// Entries are matched to the port's members by position. Each query defaults to 0, so without a
// test's settings the native call and the dispatch both report 0 and the caller takes its path for
// that answer.
const OverlayPort kPort{
    [](uint32_t addr, uint32_t len) { record("overlay_capture_before_dma", 0, {addr, len}); },
    [](uint32_t addr, uint32_t len, const uint8_t* bytes) { record("overlay_capture_on_dma", 0, {addr, len, ptr_arg(bytes)}); },
    [] { return (int)record("overlay_fp_enabled", 0, {}); },
    [](uint32_t pc, const void* snapshot, CPUState* cpu, int native) {
        // The snapshot is logged by pointer and its contents are not compared or copied. The
        // snapshot call below likewise leaves the caller's buffer unfilled.
        record("overlay_fp_log", 0, {pc, ptr_arg(snapshot), ptr_arg(cpu), (uint64_t)native});
    },
    [](void* snapshot, const CPUState* cpu) { record("overlay_regs_snap", 0, {ptr_arg(snapshot), ptr_arg(cpu)}); },
    [](uint32_t ram_off, uint32_t width) { return (int)record("overlay_loader_active_write_check", 0, {ram_off, width}); },
    [](CPUState* cpu, uint32_t target) { return (int)record("overlay_loader_call_native", 0, {ptr_arg(cpu), target}); },
    [](CPUState* cpu, uint32_t pc) { return (int)record("overlay_loader_dispatch", 0, {ptr_arg(cpu), pc}); },
    [](uint32_t phys) { return (int)record("overlay_loader_is_candidate", 0, {phys}); },
    [] { record("overlay_loader_note_code_write", 0, {}); },
    [] { record("overlay_loader_resync_validation_after_restore", 0, {}); },
    [](uint32_t epoch) { record("overlay_loader_shadow_escape_fixup", 0, {epoch}); },
    [] { return (int)record("overlay_loader_shadow_native_thread_switch_bail", 0, {}); },
    [] { record("overlay_loader_shadow_scheduler_escape_fixup", 0, {}); },
    [](uint32_t addr, int* out_flag) {
        // The flag is optional and is cleared whatever the test has set. If a test makes the CRC
        // 0x1234, the caller gets 0x1234 together with a flag of 0.
        if (out_flag) *out_flag = 0;
        // The flag pointer is left out of the log, so an expectation for this call lists the
        // address alone.
        return (uint32_t)record("psx_overlay_resident_crc_at", 0, {addr});
    },
};

}  // namespace

namespace kv_test::fake {

// Handed to overlay_port_install() by install_ports(), at start-up and again on reset.
const OverlayPort* overlay_port() { return &kPort; }

}  // namespace kv_test::fake
