#include "runtime/gpu/gpu_services.h"
#include "tests/support/fakes/fake_calls.h"

using kv_test::fake::ptr_arg;
using kv_test::fake::record;

extern "C" {

uint32_t gpu_read_gpuread(void) { return (uint32_t)record("gpu_read_gpuread", 0, {}); }
uint32_t gpu_read_gpustat(void) { return (uint32_t)record("gpu_read_gpustat", 0x1C000000u, {}); }
void gpu_write_gp0(uint32_t word) { record("gpu_write_gp0", 0, {word}); }
void gpu_write_gp1(uint32_t word) { record("gpu_write_gp1", 0, {word}); }
void gpu_set_gp0_source(uint32_t addr) { record("gpu_set_gp0_source", 0, {addr}); }

void gpu_set_gp0_linked_list_node(uint32_t node, uint32_t count) { record("gpu_set_gp0_linked_list_node", 0, {node, count}); }
void gpu_ws_begin_linked_list(void) { record("gpu_ws_begin_linked_list", 0, {}); }
void gpu_ws_end_linked_list(void) { record("gpu_ws_end_linked_list", 0, {}); }
void gpu_ws_prepass_linked_list(uint32_t start) { record("gpu_ws_prepass_linked_list", 0, {start}); }
void gpu_ws_restore_linked_list_rank(int32_t slot) { record("gpu_ws_restore_linked_list_rank", 0, {(uint64_t)(int64_t)slot}); }
void gpu_ws_validate_linked_list_header(uint32_t node, uint32_t header) { record("gpu_ws_validate_linked_list_header", 0, {node, header}); }
void gpu_ws_validate_linked_list_node(uint32_t node, uint32_t count) { record("gpu_ws_validate_linked_list_node", 0, {node, count}); }

void gpu_vblank_clear_deferred_present(void) { record("gpu_vblank_clear_deferred_present", 0, {}); }
void gpu_vblank_flush_present(void) { record("gpu_vblank_flush_present", 0, {}); }
void gpu_vblank_tick(void) { record("gpu_vblank_tick", 0, {}); }

}  // extern "C"
