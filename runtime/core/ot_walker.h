// Walker for GPU linked-list (ordering-table) DMA: sends the chain one node header or one
// command word per guest cycle. It knows nothing of the GPU: every memory access and every
// effect goes through a GpuLinkedListOps table.
#pragma once

#include <cstdint>

extern "C" {

// Walker states.
enum : uint8_t { GPU_LL_IDLE = 0, GPU_LL_READ_HEADER = 1, GPU_LL_BEGIN_NODE = 2, GPU_LL_EMIT_WORD = 3 };

constexpr uint32_t GPU_LL_END_MARKER = 0xFFFFFF;
constexpr uint32_t GPU_LL_DEFAULT_NODE_LIMIT = 0x40000;

struct GpuLinkedList {
    uint8_t active;
    uint8_t state;
    uint8_t node_accepted;
    uint8_t cut_short;      // ended by the node limit or an invalid state
    uint32_t start_addr;
    uint32_t node_addr;
    uint32_t next_addr;
    uint32_t node_words;
    uint32_t words_emitted;
    uint32_t pending_cycles;
    uint32_t nodes_visited;
    uint32_t node_limit;
    uint32_t steps;         // headers read plus words handled
    int32_t ot_slot;        // empty nodes seen minus one
};

// Slot order is fixed. `user` is passed through unchanged.
struct GpuLinkedListOps {
    uint32_t (*resolve_address)(void* user, uint32_t addr);               // optional
    uint32_t (*read_word)(void* user, uint32_t addr);                     // required
    void (*observe_header)(void* user, uint32_t node_addr, uint32_t header);  // optional
    int (*begin_node)(void* user, uint32_t node_addr, uint32_t word_count);   // optional; 0 skips the words
    void (*emit_word)(void* user, uint32_t word_addr, uint32_t word);     // optional
    void (*complete)(void* user, int cut_short);                          // optional
};

void dma_gpu_ll_start(GpuLinkedList* w, uint32_t start_addr, uint32_t node_limit);
void dma_gpu_ll_cancel(GpuLinkedList* w);
// 0xFFFFFFFF when inactive, else the pending cycles (at least 1).
uint32_t dma_gpu_ll_cycles_to_event(const GpuLinkedList* w);
void dma_gpu_ll_advance(GpuLinkedList* w, uint32_t cycles, const GpuLinkedListOps* ops, void* user);

}  // extern "C"
