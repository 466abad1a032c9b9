// The recording sound processor, installed into the core's port before any test runs and again
// by every kv_test::fake::reset(); for the core's own tests, every other machine runs the real
// SPU.
#include "runtime/core/device_ports.h"
#include "tests/support/fakes/fake_calls.h"
#include "tests/support/fakes_ports/fake_ports.h"

namespace {

using kv_test::fake::ptr_arg;
using kv_test::fake::record;

const SpuPort kPort{
    [] { record("spu_init", 0, {}); },
    [](uint32_t addr) { return (uint32_t)record("spu_read", 0, {addr}); },
    [](uint32_t addr, uint32_t value) { record("spu_write", 0, {addr, value}); },
    [] { return (uint32_t)record("spu_ctrl_read", 0, {}); },
    [] { return (uint32_t)record("spu_dma_read", 0, {}); },
    [](uint32_t word) { record("spu_dma_write", 0, {word}); },
    [](uint32_t type, uint32_t value, uint32_t addr) { record("audio_trace_event", 0, {type, value, addr}); },
    [](const int16_t* frames, int count) { record("spu_cd_audio_push", 0, {ptr_arg(frames), uint64_t(count)}); },
    [] { record("spu_cd_audio_reset", 0, {}); },
};

void install() { spu_port_install(&kPort); }

[[maybe_unused]] const bool s_installed = (install(), kv_test::fake::on_reset(install), true);

}  // namespace

namespace kv_test::fake {

const SpuPort* spu_port() { return &kPort; }

}  // namespace kv_test::fake
