// The machine-state image: a 36-byte header and seventeen tagged sections, written by the
// serializer into a file or a memory buffer and restored by the loader. Save slots, rewind
// entries and netplay snapshots are all images of this format. Main thread only, at a safe
// guest point chosen by the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "runtime/core/cpu_state.h"

extern "C" {

enum : uint32_t {
    PSX_STATE_MAGIC = 0x50535842u,  // bytes "BXSP"
    PSX_STATE_VERSION = 8,
    PSX_STATE_VERSION_MIN = 7,
    PSX_STATE_CODEGEN_HASH = 0xEA3D3259u,
    PSX_STATE_ABI_TAG = 22,
    PSX_STATE_CODEGEN_VER = 10,
    PSX_STATE_SECTION_COUNT = 17,
    PSX_STATE_HEADER_BYTES = 36,
    PSX_STATE_SECTION_HEADER_BYTES = 16,
    PSX_STATE_MAX_BYTES = 64u << 20,  // largest image and largest section
};

// Section tags. The MDEC has tag 15 and the mod arenas 17; both come after the SIO.
enum : uint32_t {
    PSX_TAG_CPU = 1, PSX_TAG_RAM = 2, PSX_TAG_SCRATCH = 3, PSX_TAG_IRQ = 4, PSX_TAG_TIMERS = 5,
    PSX_TAG_CLOCK = 6, PSX_TAG_GPU = 7, PSX_TAG_VRAM = 8, PSX_TAG_SPU = 9, PSX_TAG_SPU_RAM = 10,
    PSX_TAG_CDROM = 11, PSX_TAG_DMA = 12, PSX_TAG_SIO = 13, PSX_TAG_DIRTY = 14, PSX_TAG_MDEC = 15,
    PSX_TAG_ICACHE = 16, PSX_TAG_MODMEM = 17,
};

enum : uint32_t { PSX_SECTION_STORED = 0, PSX_SECTION_ZLIB = 1 };

struct SaveStateHeader {
    uint32_t magic;
    uint32_t version;
    uint32_t bios;
    uint32_t entry;
    uint32_t codegen_hash;
    uint32_t abi_tag;
    uint32_t codegen_ver;
    uint32_t section_count;
    uint32_t reserved;
};
static_assert(sizeof(SaveStateHeader) == PSX_STATE_HEADER_BYTES);

struct SaveStateSection {
    uint32_t tag;
    uint32_t encoding;
    uint64_t length;
};
static_assert(sizeof(SaveStateSection) == PSX_STATE_SECTION_HEADER_BYTES);

// Output of one save: a file, or a heap buffer grown by realloc (the caller frees it).
struct SaveStateWriter {
    FILE* file;
    uint8_t* buffer;
    size_t used;
    size_t capacity;
    int raw;  // 1: no compression, VRAM from the mirror when dirty tracking is on
};

// Writes the image of the running machine with `cpu` (whose pc is the resume address) to
// path, through a temporary file renamed over the old one: a failed save leaves the old
// file as it was.
int boot_state_save(const CPUState* cpu, uint32_t bios_checksum, uint32_t entry, const char* path);
int boot_state_save_to(SaveStateWriter* w, const CPUState* cpu, uint32_t bios_checksum, uint32_t entry);
// Raw (uncompressed) and compressed images in a new buffer the caller frees; null and 0 on
// failure.
int boot_state_save_buffer_raw(const CPUState* cpu, uint32_t bios_checksum, uint32_t entry, uint8_t** out,
                               size_t* out_size);
int boot_state_save_buffer(const CPUState* cpu, uint32_t bios_checksum, uint32_t entry, uint8_t** out,
                           size_t* out_size);

// Header check: 1 when the image belongs to this build, BIOS and game. The reasons of a
// refusal are joined by "," into `reason` (when given).
int boot_state_check_buffer(const uint8_t* image, size_t size, uint32_t bios_checksum, uint32_t entry,
                            char* reason, size_t reason_cap);
// Restores the machine from an image. Every section is decoded and checked before anything
// changes; a refused image leaves the machine (and `cpu`) exactly as it was. The caller
// resynchronises the scheduler and resumes the guest.
int boot_state_load_buffer(const uint8_t* image, size_t size, uint32_t bios_checksum, uint32_t entry,
                           CPUState* cpu);
// The same, and then `accept` is asked about the loaded machine (and `cpu`); a refusal puts
// the machine and `cpu` back as they were and the result is 0.
int boot_state_load_buffer_checked(const uint8_t* image, size_t size, uint32_t bios_checksum, uint32_t entry,
                                   CPUState* cpu, int (*accept)(const CPUState* cpu));
int boot_state_load(const char* path, uint32_t bios_checksum, uint32_t entry, CPUState* cpu);
int boot_state_load_checked(const char* path, uint32_t bios_checksum, uint32_t entry, CPUState* cpu,
                            int (*accept)(const CPUState* cpu));

int write_section(SaveStateWriter* w, uint32_t tag, const void* data, uint64_t length);
int write_section_raw(SaveStateWriter* w, uint32_t tag, uint32_t encoding, const void* data, uint64_t length);
int write_vram_section_full(SaveStateWriter* w);

// The VRAM mirror kept for raw snapshots: only rows written since the last one are copied.
void sync_vram_mirror_for_save(void);
void boot_state_vram_mirror_reset(void);
uint32_t boot_state_last_vram_dirty_rows(void);
int boot_state_last_vram_incremental(void);

// One-shot capture when the game first starts (armed by nothing in this program).
void boot_state_set_capture(const char* path, uint32_t bios_checksum, uint32_t entry);
int boot_state_trigger_capture(const CPUState* cpu);

double boot_state_mono_ms(void);

}  // extern "C"
