// The rollback self-check in the play session: its slots in the core's session port, the pad
// sampling's reports and what it asks of the host (frame number, overlay loader).
#include "host/selfcheck_host.h"

#include "host/input/pad_sampling.h"
#include "netplay/rollback/selfcheck.h"
#include "overlays/loader/overlay_loader.h"
#include "runtime/core/debug_tap.h"

namespace kv::host {

void selfcheck_host_fill_port(SessionPort& port) {
    port.selfcheck_enabled = psx_selfcheck_enabled_impl;
    port.selfcheck_poll = psx_selfcheck_poll_impl;
}

void selfcheck_host_start(CPUState* cpu, uint32_t bios_checksum, uint32_t entry) {
    static const SelfcheckHostHooks hooks = {
        [] { return s_frame_count; },
        [](uint64_t frame) { s_frame_count = frame; },
        [](int on) { kv::ovl::overlay_loader_set_load_freeze(on); },
        kv::ovl::overlay_loader_clear_lazy_miss,
        kv::ovl::overlay_loader_registered_count,
        kv::ovl::overlay_loader_load_frozen,
    };
    psx_selfcheck_set_host_hooks(&hooks);
    psx_selfcheck_init(cpu, bios_checksum, entry);
    if (!psx_selfcheck_enabled_impl()) return;
    PadSampleReports reports{};
    reports.selfcheck_mash_override = psx_selfcheck_mash_override;
    reports.selfcheck_note_pad = psx_selfcheck_note_pad;
    pad_sampling_set_reports(&reports);
}

}  // namespace kv::host
