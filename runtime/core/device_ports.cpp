/*
 * Builds, for the serial port, sound processor, CD-ROM drive and MDEC, a full table of function
 * pointers that the core can call without a null test. Constant fallback tables describe an absent
 * device, and the live global tables start as copies of them. An install then settles each slot
 * separately, taking the caller's function or else the fallback. No install calls into a device,
 * so powering it on is a separate step for the caller.
 */
#include "runtime/core/device_ports.h"

#include <cstring>

namespace {

// "No device here": what the bus shows where nothing answers.
constexpr SioPort kNoSio{
    [] {},
    [](uint32_t) { return 0u; },
    [](uint32_t, uint32_t) {},
    [](uint32_t) {},
    [](int32_t) {},
    [](uint32_t) { return 0xFFFFFFFFu; },
    [] { return 0u; },
    [] { return 0; },
    [] { return 0; },
    [](uint32_t, uint32_t) {},
    [] {},
    [] { return 0; },
};

// Entries are positional and must follow the field order of SpuPort: ctrl_read and dma_read share
// a signature, so swapping them would still compile. The control register reads 0, which leaves
// bit 6, the SPU interrupt enable, clear.
constexpr SpuPort kNoSpu{
    [] {},
    [](uint32_t) { return 0u; },
    [](uint32_t, uint32_t) {},
    [] { return 0u; },
    [] { return 0u; },
    [](uint32_t) {},
    [](uint32_t, uint32_t, uint32_t) {},
    [](const int16_t*, int) {},
    [] {},
};

// Both cycle queries answer 0xFFFFFFFF, which never wins the minimum in psx_devices_horizon; a 0
// there would mean an event is due and bring the service deadline down to one cycle.
constexpr CdromPort kNoCdrom{
    [](const char*) {},
    [] { return int32_t(0); },
    [] { return "this machine has no CD-ROM drive"; },
    [](uint32_t) {},
    [](uint32_t) { return 0xFFFFFFFFu; },
    [] { return 0xFFFFFFFFu; },
    [](uint32_t) { return 0u; },
    [](uint32_t, uint32_t) {},
    [] { return 0u; },
    [] { return 0; },
    [] { return 512u; },  // one sector's words, so that a block size of 0 stays a sector
    [](CdromDebugSnapshot* out) {
        // Zeroes the caller's snapshot so that it holds no stale bytes when no drive fills it.
        if (out) std::memset(out, 0, sizeof *out);
    },
    [] { return int32_t(-1); },
    [] { return 0; },
};

// The ready slots answer 0 and the bulk write reports 0 words taken, so a caller never sees data
// as consumed.
constexpr MdecPort kNoMdec{
    [] { return int32_t(1); },
    [](uint32_t) { return 0u; },
    [](uint32_t, uint32_t) {},
    [] { return 0; },
    [] { return 0u; },
    [] { return 0; },
    [](uint32_t) {},
    [](const uint32_t*, uint32_t) { return 0u; },
    [](uint32_t) {},
    [](uint32_t, uint32_t) {},
    [](uint32_t) {},
    [](uint32_t, uint32_t) {},
    [](uint32_t) { return int32_t(0); },
};

// The installed slot: the device's own where it has one, else the core's.
template <class Fn>
void take(Fn& slot, Fn given, Fn none) {
    // All three arguments must have one pointer type, so a slot paired with a field of another
    // signature fails to compile.
    slot = given ? given : none;
}

}  // namespace

extern "C" {

// The initialisers are constant expressions, so these tables are usable even by code that runs
// during static initialisation.
SioPort g_sio_port = kNoSio;
SpuPort g_spu_port = kNoSpu;
CdromPort g_cdrom_port = kNoCdrom;
MdecPort g_mdec_port = kNoMdec;

}  // extern "C"

// A new SioPort field needs both a fallback entry and a take line here; without the line, the slot
// would keep the pointer of an earlier install.
void sio_port_install(const SioPort* port) {
    // A null port becomes a table of null pointers, so every slot falls back. Nothing merges with
    // the previous install: a fake that sets only read gets the fallback for the other slots, even
    // where a real device was installed before.
    const SioPort& p = port ? *port : SioPort{};
    SioPort& g = g_sio_port;
    take(g.power_on, p.power_on, kNoSio.power_on);
    take(g.read, p.read, kNoSio.read);
    take(g.write, p.write, kNoSio.write);
    take(g.tick, p.tick, kNoSio.tick);
    take(g.advance, p.advance, kNoSio.advance);
    take(g.cycles_to_irq, p.cycles_to_irq, kNoSio.cycles_to_irq);
    take(g.seq, p.seq, kNoSio.seq);
    take(g.card_protocol_active, p.card_protocol_active, kNoSio.card_protocol_active);
    take(g.card_should_hold_imask_bit7, p.card_should_hold_imask_bit7, kNoSio.card_should_hold_imask_bit7);
    take(g.card_handoff_on_imask, p.card_handoff_on_imask, kNoSio.card_handoff_on_imask);
    take(g.card_unstick_pump, p.card_unstick_pump, kNoSio.card_unstick_pump);
    take(g.hold_present_for_card, p.hold_present_for_card, kNoSio.hold_present_for_card);
}

void spu_port_install(const SpuPort* port) {
    const SpuPort& p = port ? *port : SpuPort{};
    SpuPort& g = g_spu_port;
    take(g.power_on, p.power_on, kNoSpu.power_on);
    take(g.read, p.read, kNoSpu.read);
    take(g.write, p.write, kNoSpu.write);
    take(g.ctrl_read, p.ctrl_read, kNoSpu.ctrl_read);
    take(g.dma_read, p.dma_read, kNoSpu.dma_read);
    take(g.dma_write, p.dma_write, kNoSpu.dma_write);
    take(g.trace_event, p.trace_event, kNoSpu.trace_event);
    take(g.cd_audio_push, p.cd_audio_push, kNoSpu.cd_audio_push);
    take(g.cd_audio_reset, p.cd_audio_reset, kNoSpu.cd_audio_reset);
}

void cdrom_port_install(const CdromPort* port) {
    const CdromPort& p = port ? *port : CdromPort{};
    CdromPort& g = g_cdrom_port;
    take(g.power_on, p.power_on, kNoCdrom.power_on);
    take(g.has_disc, p.has_disc, kNoCdrom.has_disc);
    take(g.mount_error, p.mount_error, kNoCdrom.mount_error);
    take(g.advance, p.advance, kNoCdrom.advance);
    take(g.cycles_to_irq, p.cycles_to_irq, kNoCdrom.cycles_to_irq);
    take(g.cycles_to_service, p.cycles_to_service, kNoCdrom.cycles_to_service);
    take(g.read, p.read, kNoCdrom.read);
    take(g.write, p.write, kNoCdrom.write);
    take(g.dma_read, p.dma_read, kNoCdrom.dma_read);
    take(g.dma_ready, p.dma_ready, kNoCdrom.dma_ready);
    // A drive that leaves this slot empty gets 512 words, 512 x 4 = 2048 bytes.
    take(g.dma_sector_word_count, p.dma_sector_word_count, kNoCdrom.dma_sector_word_count);
    take(g.debug_snapshot, p.debug_snapshot, kNoCdrom.debug_snapshot);
    take(g.setloc_lba, p.setloc_lba, kNoCdrom.setloc_lba);
    take(g.load_in_progress, p.load_in_progress, kNoCdrom.load_in_progress);
}

void mdec_port_install(const MdecPort* port) {
    const MdecPort& p = port ? *port : MdecPort{};
    MdecPort& g = g_mdec_port;
    take(g.power_on, p.power_on, kNoMdec.power_on);
    take(g.read, p.read, kNoMdec.read);
    take(g.write, p.write, kNoMdec.write);
    take(g.dma_read_ready, p.dma_read_ready, kNoMdec.dma_read_ready);
    take(g.dma_read_word, p.dma_read_word, kNoMdec.dma_read_word);
    take(g.dma_write_ready, p.dma_write_ready, kNoMdec.dma_write_ready);
    take(g.dma_write_word, p.dma_write_word, kNoMdec.dma_write_word);
    take(g.dma_write_words, p.dma_write_words, kNoMdec.dma_write_words);
    take(g.dma_in_start, p.dma_in_start, kNoMdec.dma_in_start);
    take(g.dma_in_end, p.dma_in_end, kNoMdec.dma_in_end);
    take(g.dma_out_start, p.dma_out_start, kNoMdec.dma_out_start);
    take(g.dma_out_end, p.dma_out_end, kNoMdec.dma_out_end);
    take(g.recently_active, p.recently_active, kNoMdec.recently_active);
}

// The order is free, since each call touches only its own table. A default DevicePorts removes all
// four devices.
void device_ports_install(const DevicePorts& ports) {
    sio_port_install(ports.sio);
    spu_port_install(ports.spu);
    cdrom_port_install(ports.cdrom);
    mdec_port_install(ports.mdec);
}
