// Services of neighbouring components that the root counters, the DMA controller and the
// ordering-table walker call. Each group comes from its owner's header when that exists;
// otherwise it is declared here with the owner's names.
#pragma once

#include <cstdint>

#include "runtime/core/cpu_state.h"

#if __has_include("runtime/core/clock.h")
#include "runtime/core/clock.h"
#else
extern "C" {
extern uint64_t psx_cycle_count;
}
#endif

#if __has_include("runtime/core/interrupts.h")
#include "runtime/core/interrupts.h"
#else
extern "C" {
extern uint32_t i_stat;
void psx_irq_raise(int32_t line, uint32_t value);
}
#endif

#if __has_include("runtime/core/memory.h")
#include "runtime/core/memory.h"
#else
extern "C" {
uint32_t psx_read_word(uint32_t addr);
void psx_write_word(uint32_t addr, uint32_t value);
uint8_t* memory_get_ram_ptr(void);
uint32_t psx_mod_gpu_dma_resolve_address(uint32_t addr);
}
#endif

#if __has_include("runtime/core/dispatch.h")
#include "runtime/core/dispatch.h"
#else
extern "C" {
extern uint32_t g_debug_current_func_addr;
}
#endif

#if __has_include("debug/debug_services.h")
#include "debug/debug_services.h"
#else
extern "C" {
extern uint64_t s_frame_count;
void event_ring_record_aux(uint16_t kind, uint8_t mode, uint32_t value);
}
#endif

#if __has_include("host/host_services.h")
#include "host/host_services.h"
#else
extern "C" {
[[noreturn]] void psx_fatal_halt(const char* message);
}
#endif

#if __has_include("runtime/gpu/gpu_services.h")
#include "runtime/gpu/gpu_services.h"
#else
extern "C" {
uint32_t gpu_read_gpuread(void);
void gpu_write_gp0(uint32_t word);
void gpu_set_gp0_source(uint32_t addr);
void gpu_set_gp0_linked_list_node(uint32_t node_addr, uint32_t word_count);
void gpu_ws_begin_linked_list(void);
void gpu_ws_end_linked_list(void);
void gpu_ws_prepass_linked_list(uint32_t start_addr);
void gpu_ws_restore_linked_list_rank(int32_t slot);
void gpu_ws_validate_linked_list_header(uint32_t node_addr, uint32_t header);
void gpu_ws_validate_linked_list_node(uint32_t node_addr, uint32_t word_count);
}
#endif

#if __has_include("runtime/cdrom/mdec_services.h")
#include "runtime/cdrom/mdec_services.h"
#else
extern "C" {
int mdec_dma_write_ready(void);
void mdec_dma_write_word(uint32_t word);
uint32_t mdec_dma_write_words(const uint32_t* words, uint32_t count);
int mdec_dma_read_ready(void);
uint32_t mdec_dma_read_word(void);
void mdec_debug_dma_in_start(uint32_t addr);
void mdec_debug_dma_out_start(uint32_t addr);
void mdec_debug_dma_in_end(uint32_t end_addr, uint32_t words);
void mdec_debug_dma_out_end(uint32_t end_addr, uint32_t words);
}
#endif

#if __has_include("runtime/cdrom/cdrom_services.h")
#include "runtime/cdrom/cdrom_services.h"
#else
extern "C" {
int cdrom_dma_ready(void);
uint32_t cdrom_dma_read(void);
uint32_t cdrom_dma_sector_word_count(void);
int32_t cdrom_get_setloc_lba(void);
}
#endif

#if __has_include("runtime/spu/spu_services.h")
#include "runtime/spu/spu_services.h"
#else
extern "C" {
void spu_dma_write(uint32_t word);
uint32_t spu_dma_read(void);
void audio_trace_event(uint32_t type, uint32_t value, uint32_t addr);
}
#endif

#if __has_include("overlays/overlay_services.h")
#include "overlays/overlay_services.h"
#else
extern "C" {
void overlay_capture_before_dma(uint32_t addr, uint32_t bytes);
void overlay_capture_on_dma(uint32_t addr, uint32_t bytes, const uint8_t* data);
}
#endif

// Code guard: not yet in the tree.
extern "C" {
void dirty_ram_mark_executable_range(uint32_t off, uint32_t len);
}
