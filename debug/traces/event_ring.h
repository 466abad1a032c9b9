// The device event ring: an always-on flight recorder of the interrupt and DMA machinery,
// stamped with the guest cycle, the running code and the interrupt registers. Also the
// starvation-watchdog entry points, which do nothing. Emulation thread only.
#pragma once

#include <cstdint>
#include <cstdio>

constexpr uint32_t kEventRingSize = 65536;

struct EventRecord {
    uint64_t seq;
    uint64_t cycle;
    uint32_t pc;    // g_debug_last_store_pc
    uint32_t func;  // g_debug_current_func_addr
    uint32_t ovl;   // compiled overlay function in progress, 0 when none
    uint32_t istat, imask;
    uint32_t aux;
    uint16_t kind;
    uint8_t mode;  // 1 translated code, 2 native overlay, 3 interpreter
    uint8_t detail;
};

extern "C" {

extern EventRecord s_event_ring[kEventRingSize];
extern uint64_t s_event_seq;

void event_ring_add(uint16_t kind, uint8_t detail);
void event_ring_add_aux(uint16_t kind, uint8_t detail, uint32_t aux);
void event_ring_clear(void);
// Writes the ring to `path` ("event_ring.json" when null); the events written, -1 when the
// file cannot be created or written.
int event_ring_dump_file(const char* path);
// The same into an open file, which it closes.
int event_ring_write(std::FILE* f);
// The newest n events (256 when n <= 0) as one JSON object; the buffer must exceed 600 bytes.
int event_ring_dump_json(char* buf, int size, int n);
const char* event_kind_str(uint32_t kind);
const char* event_mode_str(uint32_t mode);

// Where the running compiled overlay function is asked (null: none runs).
void event_ring_set_overlay_query(uint32_t (*inprogress)(void));

void starvation_ring_record(uint32_t a, uint32_t b, uint32_t c, uint32_t d);
void starvation_watchdog_heartbeat(void);
void starvation_ring_dump(void);
void starvation_ring_reset(void);
void starvation_ring_pc_sample(void);
uint64_t starvation_ring_total(void);
int starvation_ring_get(uint64_t seq, void* out);

}  // extern "C"
