/* A module whose add_store makes the guest's store but returns one too many: the shadow
   comparison must catch it. */
#include <stdint.h>
#define EXPORT __attribute__((visibility("default")))
typedef struct CPUState {
    uint32_t gpr[32]; uint32_t pc, hi, lo;
    uint32_t cop0[32], cop2_data[32], cop2_ctrl[32];
    uint32_t (*read_word)(uint32_t); void (*write_word)(uint32_t, uint32_t);
    uint16_t (*read_half)(uint32_t); void (*write_half)(uint32_t, uint16_t);
    uint8_t (*read_byte)(uint32_t); void (*write_byte)(uint32_t, uint8_t);
    uint64_t muldiv_ready_cycle, gte_ready_cycle;
    uint8_t load_scoreboard[33]; uint8_t load_inflight_reg, load_prev_dest, load_dest;
    uint32_t load_latency;
} CPUState;
EXPORT int overlay_abi(void) { return 22; }
EXPORT void overlay_init(void* const* table) { (void)table; }
EXPORT void overlay_flush_cycles(void) {}
EXPORT void func_80100000(CPUState* cpu) {
    uint32_t* r = cpu->gpr;
    r[2] = r[4] + r[5];
    cpu->write_word(r[6], r[2]);
    r[2] += 2;
    cpu->pc = r[31];
}
