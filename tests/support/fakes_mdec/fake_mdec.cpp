// The recording MDEC, installed into the core's port before any test runs and again by every
// kv_test::fake::reset().
#include "runtime/core/device_ports.h"
#include "tests/support/fakes/fake_calls.h"
#include "tests/support/fakes_ports/fake_ports.h"

namespace {

using kv_test::fake::ptr_arg;
using kv_test::fake::record;

const MdecPort kPort{
    // Bring-up calls it; machines with the recording decoder have nothing to power on.
    [] { return (int32_t)record("mdec_init", 1, {}); },
    [](uint32_t addr) { return (uint32_t)record("mdec_read", 0, {addr}); },
    [](uint32_t addr, uint32_t value) { record("mdec_write", 0, {addr, value}); },
    [] { return (int)record("mdec_dma_read_ready", 0, {}); },
    [] { return (uint32_t)record("mdec_dma_read_word", 0, {}); },
    [] { return (int)record("mdec_dma_write_ready", 0, {}); },
    [](uint32_t word) { record("mdec_dma_write_word", 0, {word}); },
    [](const uint32_t* words, uint32_t count) { return (uint32_t)record("mdec_dma_write_words", 0, {ptr_arg(words), count}); },
    [](uint32_t addr) { record("mdec_debug_dma_in_start", 0, {addr}); },
    [](uint32_t end_addr, uint32_t words) { record("mdec_debug_dma_in_end", 0, {end_addr, words}); },
    [](uint32_t addr) { record("mdec_debug_dma_out_start", 0, {addr}); },
    [](uint32_t end_addr, uint32_t words) { record("mdec_debug_dma_out_end", 0, {end_addr, words}); },
    [](uint32_t n) { return (int32_t)record("mdec_recently_active", 0, {n}); },
};

void install() { mdec_port_install(&kPort); }

[[maybe_unused]] const bool s_installed = (install(), kv_test::fake::on_reset(install), true);

}  // namespace

namespace kv_test::fake {

const MdecPort* mdec_port() { return &kPort; }

}  // namespace kv_test::fake
