// Handlers of the debug command table, one source per family. Each takes the request's id and
// line and writes its reply through the server's reply writers; all run on the emulation
// thread at a safe point.
#pragma once

namespace kv::debug {

#define KV_DEBUG_HANDLER(name) void handle_##name(int id, const char* line);

// Liveness and frame counter.
#define KV_DEBUG_LIVENESS(X) X(ping) X(frame)
// Machine state and memory.
#define KV_DEBUG_MACHINE(X) X(get_registers) X(read_ram) X(write_ram) X(mem_words) X(vram_peek) X(gpu_state)

KV_DEBUG_LIVENESS(KV_DEBUG_HANDLER)
KV_DEBUG_MACHINE(KV_DEBUG_HANDLER)

}  // namespace kv::debug
