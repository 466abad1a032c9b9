/*
 * Turns guest cycles into steps along a chain of nodes held in guest memory. A walk is armed by
 * the start call, and the advance call then spends cycles on it, running a step whenever the
 * pending cost is paid. Each step reads a header, begins a node or handles a word, and answers
 * what must be paid before the next one. All progress lives in the caller's GpuLinkedList, so a
 * walk can pause after any cycle.
 */
#include "runtime/core/ot_walker.h"

#include <cstring>

namespace {

inline uint32_t resolve(const GpuLinkedListOps* ops, void* user, uint32_t addr) {
    return ops->resolve_address ? ops->resolve_address(user, addr) : addr;
}

// The state is idle before the callback runs, and nothing touches the walk after it, so a callback
// that starts a new walk on the same struct keeps it.
void end_walk(GpuLinkedList* w, const GpuLinkedListOps* ops, void* user, bool cut_short) {
    w->active = 0;
    w->state = GPU_LL_IDLE;
    w->pending_cycles = 0;
    w->cut_short = cut_short ? 1 : 0;
    if (ops->complete) ops->complete(user, cut_short ? 1 : 0);
}

// One step of the walk; answers its cost in cycles, or -1 when the walk ended.
int step(GpuLinkedList* w, const GpuLinkedListOps* ops, void* user) {
    switch (w->state) {
        case GPU_LL_READ_HEADER: {
            // Tested before the read, so a chain that loops back on itself still ends, reported as
            // cut short; a limit of 0 ends it before any header.
            if (w->nodes_visited >= w->node_limit) break;
            uint32_t node = resolve(ops, user, w->node_addr);
            w->node_addr = node;
            uint32_t header = ops->read_word(user, node);
            if (ops->observe_header) ops->observe_header(user, node, header);
            // The top byte is the word count, the low 24 bits the next node: 0x03001000 means 3
            // words, then node 0x001000.
            w->node_words = header >> 24;
            w->next_addr = header & GPU_LL_END_MARKER;
            w->words_emitted = 0;
            ++w->nodes_visited;
            ++w->steps;
            if (w->node_words) {
                w->state = GPU_LL_BEGIN_NODE;
                return 0;  // beginning the node rides on the header's cycle
            }
            ++w->ot_slot;
            w->node_accepted = ops->begin_node ? (ops->begin_node(user, node, 0) != 0) : 1;
            if (w->next_addr == GPU_LL_END_MARKER) {
                end_walk(w, ops, user, false);
                return -1;
            }
            w->node_addr = resolve(ops, user, w->next_addr);
            return 1;
        }
        case GPU_LL_BEGIN_NODE:
            w->node_accepted =
                ops->begin_node ? (ops->begin_node(user, w->node_addr, w->node_words) != 0) : 1;
            w->state = GPU_LL_EMIT_WORD;
            return 1;
        case GPU_LL_EMIT_WORD: {
            uint32_t addr = resolve(ops, user, w->node_addr + 4 + 4 * w->words_emitted);
            // A refused node's words are neither read nor sent, but they still cost a cycle each
            // and count as steps.
            if (w->node_accepted) {
                uint32_t word = ops->read_word(user, addr);
                if (ops->emit_word) ops->emit_word(user, addr, word);
            }
            ++w->words_emitted;
            ++w->steps;
            if (w->words_emitted >= w->node_words) {
                if (w->next_addr == GPU_LL_END_MARKER) {
                    end_walk(w, ops, user, false);
                    return -1;
                }
                w->state = GPU_LL_READ_HEADER;
                w->node_addr = resolve(ops, user, w->next_addr);
            }
            return 1;
        }
        default:
            break;
    }
    end_walk(w, ops, user, true);
    return -1;
}

}  // namespace

extern "C" {

void dma_gpu_ll_start(GpuLinkedList* w, uint32_t start_addr, uint32_t node_limit) {
    std::memset(w, 0, sizeof *w);
    w->active = 1;
    w->state = GPU_LL_READ_HEADER;
    w->start_addr = start_addr;
    w->node_addr = start_addr;
    w->pending_cycles = 1;
    w->node_limit = node_limit;
    w->ot_slot = -1;
}

void dma_gpu_ll_cancel(GpuLinkedList* w) { std::memset(w, 0, sizeof *w); }

uint32_t dma_gpu_ll_cycles_to_event(const GpuLinkedList* w) {
    if (!w->active) return 0xFFFFFFFFu;
    return w->pending_cycles ? w->pending_cycles : 1;
}

void dma_gpu_ll_advance(GpuLinkedList* w, uint32_t cycles, const GpuLinkedListOps* ops, void* user) {
    if (!ops || !cycles || !w->active || !ops->read_word) return;
    uint32_t left = cycles;
    while (w->active) {
        // With 3 cycles on a fresh walk whose first node has 2 words, the header and the node's
        // beginning take the first, the words the other two.
        if (left < w->pending_cycles) {
            w->pending_cycles -= left;
            return;
        }
        left -= w->pending_cycles;
        w->pending_cycles = 0;
        int cost = step(w, ops, user);
        // Cycles left over when the walk ends are dropped.
        if (cost < 0) return;
        w->pending_cycles = uint32_t(cost);
    }
}

}  // extern "C"
