// The recording serial port, installed into the core's port before any test runs and again by
// every kv_test::fake::reset().
#include "runtime/core/device_ports.h"
#include "runtime/core/memory.h"
#include "tests/support/fakes/fake_calls.h"
#include "tests/support/fakes_ports/fake_ports.h"

namespace {

using kv_test::fake::record;

const SioPort kPort{
    [] { record("sio_init", 0, {}); },
    [](uint32_t addr) { return (uint32_t)record("sio_read", 0, {addr}); },
    [](uint32_t addr, uint32_t value) { record("sio_write", 0, {addr, value}); },
    [](uint32_t cycles) { record("sio_tick", 0, {cycles}); },
    [](int32_t n) { record("sio_advance", 0, {(uint64_t)(int64_t)n}); },
    [](uint32_t imask) { return (uint32_t)record("sio_cycles_to_irq", 0xFFFFFFFFu, {imask}); },
    [] { return (uint32_t)record("sio_get_seq", 0, {}); },
    [] { return (int)record("sio_card_protocol_active", 0, {}); },
    [] { return (int)record("sio_card_should_hold_imask_bit7", 0, {}); },
    [](uint32_t prev_mask, uint32_t new_mask) { record("sio_card_handoff_on_imask", 0, {prev_mask, new_mask}); },
    [] { record("sio_yul_card_unstick_pump", 0, {}); },
    [] { return (int)record("sio_hold_present_for_card", 0, {}); },
};

// The recording port watches every store, as an armed memory-card probe would.
int card_store_watch(uint32_t ram_off, uint32_t value, uint32_t width) {
    return (int)record("card_data_writes_check", 0, {ram_off, value, width});
}

void install() {
    sio_port_install(&kPort);
    memory_set_card_store_watch(card_store_watch);
}

[[maybe_unused]] const bool s_installed = (install(), kv_test::fake::on_reset(install), true);

}  // namespace

namespace kv_test::fake {

const SioPort* sio_port() { return &kPort; }

}  // namespace kv_test::fake
