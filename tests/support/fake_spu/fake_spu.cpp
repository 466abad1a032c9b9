// Recording fake of the sound processor's services to the guest machine core, for the
// core's own tests; every other machine links the real SPU.
#include "runtime/spu/spu_services.h"
#include "tests/support/fakes/fake_calls.h"

using kv_test::fake::ptr_arg;
using kv_test::fake::record;

extern "C" {

uint32_t spu_read(uint32_t addr) { return (uint32_t)record("spu_read", 0, {addr}); }
void spu_write(uint32_t addr, uint32_t value) { record("spu_write", 0, {addr, value}); }
uint32_t spu_ctrl_read(void) { return (uint32_t)record("spu_ctrl_read", 0, {}); }
uint32_t spu_dma_read(void) { return (uint32_t)record("spu_dma_read", 0, {}); }
void spu_dma_write(uint32_t word) { record("spu_dma_write", 0, {word}); }
void audio_trace_event(uint32_t type, uint32_t value, uint32_t addr) { record("audio_trace_event", 0, {type, value, addr}); }
void spu_cd_audio_push(const int16_t* frames, int count) { record("spu_cd_audio_push", 0, {ptr_arg(frames), uint64_t(count)}); }
void spu_cd_audio_reset(void) { record("spu_cd_audio_reset", 0, {}); }
void sdl_audio_pump_midframe(void) { record("sdl_audio_pump_midframe", 0, {}); }

}  // extern "C"
