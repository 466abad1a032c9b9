#include "runtime/core/memory.h"
#include "runtime/sio/sio.h"
#include "tests/support/fakes/fake_calls.h"

using kv_test::fake::record;

extern "C" {

void sio_init(void) { record("sio_init", 0, {}); }
uint32_t sio_read(uint32_t addr) { return (uint32_t)record("sio_read", 0, {addr}); }
void sio_write(uint32_t addr, uint32_t value) { record("sio_write", 0, {addr, value}); }
void sio_tick(uint32_t cycles) { record("sio_tick", 0, {cycles}); }
void sio_advance(int32_t n) { record("sio_advance", 0, {(uint64_t)(int64_t)n}); }
uint32_t sio_cycles_to_irq(uint32_t imask) { return (uint32_t)record("sio_cycles_to_irq", 0xFFFFFFFFu, {imask}); }
uint32_t sio_get_seq(void) { return (uint32_t)record("sio_get_seq", 0, {}); }
int sio_card_protocol_active(void) { return (int)record("sio_card_protocol_active", 0, {}); }
int sio_card_should_hold_imask_bit7(void) { return (int)record("sio_card_should_hold_imask_bit7", 0, {}); }
void sio_card_handoff_on_imask(uint32_t prev_mask, uint32_t new_mask) { record("sio_card_handoff_on_imask", 0, {prev_mask, new_mask}); }
void sio_yul_card_unstick_pump(void) { record("sio_yul_card_unstick_pump", 0, {}); }
int sio_hold_present_for_card(void) { return (int)record("sio_hold_present_for_card", 0, {}); }

}  // extern "C"

namespace {

// The recording port watches every store, as an armed memory-card probe would.
int card_store_watch(uint32_t ram_off, uint32_t value, uint32_t width) {
    return (int)record("card_data_writes_check", 0, {ram_off, value, width});
}
void arm() { memory_set_card_store_watch(card_store_watch); }
[[maybe_unused]] const bool s_armed = (arm(), kv_test::fake::on_reset(arm), true);

}  // namespace
