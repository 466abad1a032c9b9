#include "savestate/boot_state.h"

#include <zlib.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "runtime/cdrom/cdrom.h"
#include "runtime/cdrom/mdec_services.h"
#include "runtime/core/clock.h"
#include "runtime/core/code_guard.h"
#include "runtime/core/cpu_section.h"
#include "runtime/core/devices.h"
#include "runtime/core/dma.h"
#include "runtime/core/memory.h"
#include "runtime/core/timers.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_backend.h"
#include "runtime/sio/sio.h"
#include "runtime/spu/audio_out.h"
#include "runtime/spu/spu.h"
#include "savestate/core_sections.h"

static_assert(std::endian::native == std::endian::little, "sections are stored in host order");

namespace {

constexpr uint32_t kRamBytes = 2u << 20;
constexpr uint32_t kScratchBytes = 1024;
constexpr int kVramW = 1024, kVramH = 512;
constexpr size_t kVramBytes = size_t(kVramW) * kVramH * 2;
constexpr size_t kRowBytes = size_t(kVramW) * 2;
constexpr size_t kRawCapacity = 5u << 20;
constexpr size_t kPackedCapacity = 2u << 20;

// ---- VRAM mirror and one-shot capture -------------------------------------------------

uint16_t s_vram_mirror[kVramW * kVramH];
bool s_vram_mirror_valid = false;
uint32_t s_last_vram_dirty_rows = 512;
int s_last_vram_incremental = 0;

std::string s_capture_path;
uint32_t s_capture_checksum = 0;
uint32_t s_capture_entry_pc = 0;

// Scratch for device sections, kept between saves so a snapshot rarely allocates.
std::vector<uint8_t> s_section_scratch;

// ---- writing --------------------------------------------------------------------------

int put_bytes(SaveStateWriter* w, const void* data, size_t len) {
    if (len == 0) return 1;
    if (w->file) return std::fwrite(data, 1, len, w->file) == len;
    if (len > SIZE_MAX - w->used) return 0;
    if (w->used + len > w->capacity) {
        size_t cap = w->capacity ? w->capacity * 2 : 262144;
        while (cap < w->used + len) {
            if (cap > size_t(INT64_MAX) / 2) return 0;
            cap *= 2;
        }
        void* grown = std::realloc(w->buffer, cap);
        if (!grown) return 0;
        w->buffer = static_cast<uint8_t*>(grown);
        w->capacity = cap;
    }
    std::memcpy(w->buffer + w->used, data, len);
    w->used += len;
    return 1;
}

// How the image is taken: the save paths flush the clock and use the mirror for raw
// snapshots; the loader's own backup touches neither.
struct SaveMode {
    bool settle;
    bool use_mirror;
};

int write_device_section(SaveStateWriter* w, uint32_t tag, size_t bytes, void (*fill)(uint8_t*)) {
    s_section_scratch.resize(bytes ? bytes : 1);
    if (bytes) fill(s_section_scratch.data());
    return write_section(w, tag, s_section_scratch.data(), bytes);
}

void fill_gpu(uint8_t* p) { gpu_snapshot_write(p); }
void fill_spu(uint8_t* p) { spu_snapshot_write(p); }
void fill_cdrom(uint8_t* p) { cdrom_snapshot_write(p); }
void fill_dma(uint8_t* p) { dma_snapshot_write(p); }
void fill_sio(uint8_t* p) { sio_snapshot_write(p); }
void fill_mdec(uint8_t* p) { mdec_snapshot_write(p); }
void fill_modmem(uint8_t* p) { memory_mod_snapshot_write(p); }

int write_vram_from(SaveStateWriter* w, const uint16_t* pixels) {
    return write_section(w, PSX_TAG_VRAM, pixels, kVramBytes);
}

int serialize(SaveStateWriter* w, const CPUState* cpu, uint32_t bios, uint32_t entry, SaveMode mode) {
    if (!w || !cpu) return 0;
    if (mode.settle) {
        // Every charged cycle committed, every device advanced and the sound rendered up to
        // now before any section is written: a load marks the devices current at the restored
        // clock, so cycles they had not yet seen would be lost, and servicing them may raise
        // interrupts that the interrupt section must already hold.
        psx_cyc_batch_flush();
        psx_devices_service_to_now();
        sdl_audio_pump_midframe();
    }
    const SaveStateHeader h{PSX_STATE_MAGIC, PSX_STATE_VERSION, bios, entry, PSX_STATE_CODEGEN_HASH,
                            PSX_STATE_ABI_TAG, PSX_STATE_CODEGEN_VER, PSX_STATE_SECTION_COUNT, 0};
    if (!put_bytes(w, &h, sizeof h)) return 0;

    uint8_t cpu_bytes[PSX_CPU_SECTION_BYTES];
    psx_cpu_section_save(cpu, cpu_bytes);
    if (!write_section(w, PSX_TAG_CPU, cpu_bytes, sizeof cpu_bytes)) return 0;
    if (!write_section(w, PSX_TAG_RAM, memory_get_ram_ptr(), kRamBytes)) return 0;
    if (!write_section(w, PSX_TAG_SCRATCH, memory_get_scratchpad_ptr(), kScratchBytes)) return 0;

    uint8_t irq[PSX_IRQ_SECTION_BYTES];
    psx_irq_section_write(irq);
    if (!write_section_raw(w, PSX_TAG_IRQ, PSX_SECTION_STORED, irq, sizeof irq)) return 0;
    uint8_t timers[TIMERS_SNAPSHOT_BYTES];
    timers_snapshot_write(timers);
    if (!write_section_raw(w, PSX_TAG_TIMERS, PSX_SECTION_STORED, timers, sizeof timers)) return 0;
    uint8_t clock[PSX_CLOCK_SECTION_BYTES];
    psx_clock_section_write(clock);
    if (!write_section_raw(w, PSX_TAG_CLOCK, PSX_SECTION_STORED, clock, sizeof clock)) return 0;

    if (!write_device_section(w, PSX_TAG_GPU, gpu_snapshot_bytes(), fill_gpu)) return 0;
    if (mode.use_mirror && w->raw && gpu_vram_dirty_tracking()) {
        sync_vram_mirror_for_save();
        if (!write_vram_from(w, s_vram_mirror)) return 0;
    } else if (mode.use_mirror) {
        if (!write_vram_section_full(w)) return 0;
    } else {
        auto pixels = std::make_unique<uint16_t[]>(size_t(kVramW) * kVramH);
        gr_vram_transfer_out(0, 0, kVramW, kVramH, pixels.get());
        if (!write_vram_from(w, pixels.get())) return 0;
    }
    if (!write_device_section(w, PSX_TAG_SPU, spu_snapshot_bytes(), fill_spu)) return 0;
    if (!write_section(w, PSX_TAG_SPU_RAM, spu_get_ram_ptr(), spu_get_ram_bytes())) return 0;
    if (!write_device_section(w, PSX_TAG_CDROM, cdrom_snapshot_bytes(), fill_cdrom)) return 0;
    if (!write_device_section(w, PSX_TAG_DMA, dma_snapshot_bytes(), fill_dma)) return 0;
    if (!write_device_section(w, PSX_TAG_SIO, sio_snapshot_bytes(), fill_sio)) return 0;
    if (!write_device_section(w, PSX_TAG_MDEC, mdec_snapshot_bytes(), fill_mdec)) return 0;
    if (!write_device_section(w, PSX_TAG_MODMEM, memory_mod_snapshot_bytes(), fill_modmem)) return 0;
    uint8_t icache[PSX_ICACHE_SECTION_BYTES];
    psx_icache_section_write(icache);
    if (!write_section(w, PSX_TAG_ICACHE, icache, sizeof icache)) return 0;
    uint8_t dirty[4 * PSX_DIRTY_SECTION_MAX_WORDS];
    const size_t dirty_len = psx_dirty_section_bytes();
    psx_dirty_section_write(dirty);
    return write_section(w, PSX_TAG_DIRTY, dirty, dirty_len);
}

int save_buffer(const CPUState* cpu, uint32_t bios, uint32_t entry, uint8_t** out, size_t* out_size, int raw,
                size_t capacity, SaveMode mode) {
    if (!out || !out_size) return 0;
    *out = nullptr;
    *out_size = 0;
    SaveStateWriter w{nullptr, static_cast<uint8_t*>(std::malloc(capacity)), 0, capacity, raw};
    if (!w.buffer) w.capacity = 0;
    if (!serialize(&w, cpu, bios, entry, mode)) {
        std::free(w.buffer);
        return 0;
    }
    *out = w.buffer;
    *out_size = w.used;
    return 1;
}

// ---- reading --------------------------------------------------------------------------

uint32_t le32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

void append_reason(char* buf, size_t cap, const char* reason) {
    if (!buf || cap == 0) return;
    size_t len = std::strlen(buf);
    const bool sep = len > 0;
    // Room for the separator and at least the first character.
    if (len + (sep ? 1 : 0) + 1 >= cap) return;
    std::snprintf(buf + len, cap - len, "%s%s", sep ? "," : "", reason);
}

// One section of an image, decoded: the payload points into the image (stored) or into
// `owned` (inflated).
struct Decoded {
    uint32_t tag = 0;
    const uint8_t* data = nullptr;
    size_t len = 0;
    std::vector<uint8_t> owned;
};

struct Timing {
    double inflate = 0, ram = 0, vram = 0, spuram = 0, other = 0;
};

// Fixed lengths and the checks that need no device; 1 when the section may be applied.
bool section_acceptable(const Decoded& d) {
    switch (d.tag) {
    case PSX_TAG_CPU: return d.len == PSX_CPU_SECTION_BYTES;
    case PSX_TAG_RAM: return d.len == kRamBytes;
    case PSX_TAG_SCRATCH: return d.len == kScratchBytes;
    case PSX_TAG_IRQ: return psx_irq_section_check(d.data, d.len);
    case PSX_TAG_TIMERS: return d.len == TIMERS_SNAPSHOT_BYTES;
    case PSX_TAG_CLOCK: return psx_clock_section_check(d.data, d.len);
    case PSX_TAG_VRAM: return d.len == kVramBytes;
    case PSX_TAG_SPU_RAM: return d.len == spu_get_ram_bytes();
    case PSX_TAG_DIRTY: return psx_dirty_section_check(d.data, d.len);
    case PSX_TAG_ICACHE: return psx_icache_section_check(d.data, d.len);
    case PSX_TAG_MODMEM: return memory_mod_snapshot_check(d.data, d.len);
    default: return true;  // device sections: their readers decide; unknown tags are skipped
    }
}

// Walks and decodes every counted section and checks what can be checked without
// changing anything. On failure `why` says what was wrong.
bool decode_image(const uint8_t* image, size_t size, std::vector<Decoded>& out, std::string& why, Timing& t) {
    const uint32_t count = le32(image + 28);
    size_t off = PSX_STATE_HEADER_BYTES;
    uint32_t seen = 0;
    out.clear();
    out.reserve(count < 64 ? count : 64);
    for (uint32_t i = 0; i < count; ++i) {
        char buf[128];
        if (size - off < PSX_STATE_SECTION_HEADER_BYTES) {
            std::snprintf(buf, sizeof buf, "section %u truncated at offset %zu", i, off);
            why = buf;
            return false;
        }
        SaveStateSection s;
        std::memcpy(&s, image + off, sizeof s);
        off += PSX_STATE_SECTION_HEADER_BYTES;
        if (s.length > PSX_STATE_MAX_BYTES || s.length > size - off) {
            std::snprintf(buf, sizeof buf, "section %u (tag %u) length %llu past the end", i, s.tag,
                          (unsigned long long)s.length);
            why = buf;
            return false;
        }
        Decoded d;
        d.tag = s.tag;
        const uint8_t* payload = image + off;
        off += size_t(s.length);
        if (s.encoding == PSX_SECTION_STORED) {
            d.data = payload;
            d.len = size_t(s.length);
        } else if (s.encoding == PSX_SECTION_ZLIB) {
            const uint32_t raw = s.length >= 4 ? le32(payload) : 0;
            if (raw == 0 || raw > PSX_STATE_MAX_BYTES) {
                std::snprintf(buf, sizeof buf, "section %u (tag %u) bad compressed length", i, s.tag);
                why = buf;
                return false;
            }
            const double t0 = boot_state_mono_ms();
            d.owned.resize(raw);
            uLongf got = raw;
            const int rc = uncompress(d.owned.data(), &got, payload + 4, uLong(s.length - 4));
            t.inflate += boot_state_mono_ms() - t0;
            if (rc != Z_OK || got != raw) {
                std::snprintf(buf, sizeof buf, "section %u (tag %u) does not inflate to %u bytes", i, s.tag, raw);
                why = buf;
                return false;
            }
            d.data = d.owned.data();
            d.len = raw;
        } else {
            std::snprintf(buf, sizeof buf, "section %u (tag %u) unknown encoding %u", i, s.tag, s.encoding);
            why = buf;
            return false;
        }
        if (!section_acceptable(d)) {
            std::snprintf(buf, sizeof buf, "section %u (tag %u) refused (length %zu)", i, d.tag, d.len);
            why = buf;
            return false;
        }
        if (d.tag < 32) seen |= 1u << d.tag;
        out.push_back(std::move(d));
    }
    if (!(seen & (1u << PSX_TAG_MODMEM)) && memory_mod_snapshot_required()) {
        why = "missing mod memory section while mod allocations are active";
        return false;
    }
    if (count == 0) {
        why = "no sections";
        return false;
    }
    constexpr uint32_t kRequired = 0xFFFEu;  // tags 1 to 15
    if ((seen & kRequired) != kRequired) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "missing sections (mask %08X)", seen & kRequired);
        why = buf;
        return false;
    }
    return true;
}

void apply_vram(const uint8_t* data) {
    // The payload may sit at any offset of the image: copy it to aligned pixels first.
    s_section_scratch.resize(kVramBytes);
    uint16_t* pixels = reinterpret_cast<uint16_t*>(s_section_scratch.data());
    std::memcpy(pixels, data, kVramBytes);
    gr_vram_transfer_in(0, 0, kVramW, kVramH, pixels);
    if (gpu_vram_dirty_tracking()) {
        std::memcpy(s_vram_mirror, data, kVramBytes);
        s_vram_mirror_valid = true;
        gpu_vram_dirty_clear();
    } else {
        s_vram_mirror_valid = false;
    }
}

// Applies one decoded section; 0 when its reader refuses it (the reader then changed
// nothing).
int apply_section(const Decoded& d, CPUState* cpu, Timing& t) {
    const double t0 = boot_state_mono_ms();
    int ok = 1;
    double* bucket = &t.other;
    switch (d.tag) {
    case PSX_TAG_CPU: ok = psx_cpu_section_load(cpu, d.data, d.len); break;
    case PSX_TAG_RAM:
        std::memcpy(memory_get_ram_ptr(), d.data, kRamBytes);
        psx_kernel_bless_note_range(0, kRamBytes);
        bucket = &t.ram;
        break;
    case PSX_TAG_SCRATCH: std::memcpy(memory_get_scratchpad_ptr(), d.data, kScratchBytes); break;
    case PSX_TAG_IRQ: ok = psx_irq_section_read(d.data, d.len); break;
    case PSX_TAG_TIMERS: ok = timers_snapshot_read(d.data, d.len); break;
    case PSX_TAG_CLOCK: ok = psx_clock_section_read(d.data, d.len); break;
    case PSX_TAG_GPU: ok = gpu_snapshot_read(d.data, d.len); break;
    case PSX_TAG_VRAM:
        apply_vram(d.data);
        bucket = &t.vram;
        break;
    case PSX_TAG_SPU: ok = spu_snapshot_read(d.data, d.len); break;
    case PSX_TAG_SPU_RAM:
        std::memcpy(spu_get_ram_ptr(), d.data, d.len);
        bucket = &t.spuram;
        break;
    case PSX_TAG_CDROM: ok = d.len <= UINT32_MAX && cdrom_snapshot_read(d.data, uint32_t(d.len)); break;
    case PSX_TAG_DMA: ok = dma_snapshot_read(d.data, d.len); break;
    case PSX_TAG_SIO: ok = d.len <= UINT32_MAX && sio_snapshot_read(d.data, uint32_t(d.len)); break;
    case PSX_TAG_MDEC: ok = d.len <= UINT32_MAX && mdec_snapshot_read(d.data, uint32_t(d.len)); break;
    case PSX_TAG_MODMEM: ok = memory_mod_snapshot_read(d.data, d.len); break;
    case PSX_TAG_DIRTY: ok = psx_dirty_section_read(d.data, d.len); break;
    case PSX_TAG_ICACHE: ok = psx_icache_section_read(d.data, d.len); break;
    default: break;  // a section of a later build: skipped
    }
    *bucket += boot_state_mono_ms() - t0;
    return ok;
}

}  // namespace

extern "C" {

double boot_state_mono_ms(void) { return double(platform_mono_ns()) / 1e6; }

int write_section_raw(SaveStateWriter* w, uint32_t tag, uint32_t encoding, const void* data, uint64_t length) {
    if (!w || (!data && length)) return 0;
    if (length > SIZE_MAX) return 0;
    const SaveStateSection s{tag, encoding, length};
    return put_bytes(w, &s, sizeof s) && put_bytes(w, data, size_t(length));
}

int write_section(SaveStateWriter* w, uint32_t tag, const void* data, uint64_t length) {
    if (!w || (!data && length)) return 0;
    if (!w->raw && length >= 256 && length <= 0xFFFFFFFFull) {
        const uLong bound = compressBound(uLong(length));
        uint8_t* packed = static_cast<uint8_t*>(std::malloc(size_t(bound) + 4));
        if (packed) {
            const uint32_t raw_len = uint32_t(length);
            std::memcpy(packed, &raw_len, 4);
            uLongf packed_len = bound;
            const int rc = compress2(packed + 4, &packed_len, static_cast<const Bytef*>(data), uLong(length), 1);
            int ok = -1;
            if (rc == Z_OK) ok = write_section_raw(w, tag, PSX_SECTION_ZLIB, packed, uint64_t(packed_len) + 4);
            std::free(packed);
            if (ok >= 0) return ok;
        }
    }
    return write_section_raw(w, tag, PSX_SECTION_STORED, data, length);
}

int write_vram_section_full(SaveStateWriter* w) {
    auto pixels = std::make_unique<uint16_t[]>(size_t(kVramW) * kVramH);
    gr_vram_transfer_out(0, 0, kVramW, kVramH, pixels.get());
    s_last_vram_dirty_rows = 512;
    s_last_vram_incremental = 0;
    return write_vram_from(w, pixels.get());
}

void sync_vram_mirror_for_save(void) {
    uint16_t* vram = gpu_get_vram();
    const bool tracking = gpu_vram_dirty_tracking();
    const uint32_t dirty = tracking ? uint32_t(gpu_vram_dirty_row_count()) : 512u;
    s_last_vram_dirty_rows = dirty > 512 ? 512 : dirty;
    if (vram) {
        const bool was_valid = s_vram_mirror_valid;
        if (tracking && dirty < 512 && was_valid) {
            const uint64_t* mask = gpu_vram_dirty_mask();
            for (uint32_t r = 0; r < 512; ++r)
                if (mask[r / 64] >> (r % 64) & 1)
                    std::memcpy(s_vram_mirror + size_t(r) * kVramW, vram + size_t(r) * kVramW, kRowBytes);
        } else {
            std::memcpy(s_vram_mirror, vram, kVramBytes);
            s_vram_mirror_valid = true;
        }
        s_last_vram_incremental = tracking && dirty < 512 && was_valid;
        if (tracking && gpu_vram_dirty_verify_enabled()) {
            auto check = std::unique_ptr<uint16_t[]>(new (std::nothrow) uint16_t[size_t(kVramW) * kVramH]);
            if (check) {
                gr_vram_transfer_out(0, 0, kVramW, kVramH, check.get());
                if (std::memcmp(check.get(), s_vram_mirror, kVramBytes) != 0) {
                    std::fprintf(stderr, "kelvaroth: VRAM dirty VERIFY FAIL dirty_rows=%u incr=%d — forcing full mirror\n",
                                 s_last_vram_dirty_rows, s_last_vram_incremental);
                    std::fflush(stderr);
                    std::memcpy(s_vram_mirror, check.get(), kVramBytes);
                    s_last_vram_dirty_rows = 512;
                    s_last_vram_incremental = 0;
                }
            }
        }
    } else {
        gr_vram_transfer_out(0, 0, kVramW, kVramH, s_vram_mirror);
        s_vram_mirror_valid = true;
        s_last_vram_dirty_rows = 512;
        s_last_vram_incremental = 0;
    }
    if (!tracking) {
        s_last_vram_dirty_rows = 512;
        s_last_vram_incremental = 0;
    }
    gpu_vram_dirty_clear();
}

void boot_state_vram_mirror_reset(void) {
    s_vram_mirror_valid = false;
    s_last_vram_dirty_rows = 512;
    s_last_vram_incremental = 0;
}

uint32_t boot_state_last_vram_dirty_rows(void) { return s_last_vram_dirty_rows; }
int boot_state_last_vram_incremental(void) { return s_last_vram_incremental; }

int boot_state_save_to(SaveStateWriter* w, const CPUState* cpu, uint32_t bios_checksum, uint32_t entry) {
    return serialize(w, cpu, bios_checksum, entry, SaveMode{true, true});
}

int boot_state_save_buffer_raw(const CPUState* cpu, uint32_t bios_checksum, uint32_t entry, uint8_t** out,
                               size_t* out_size) {
    return save_buffer(cpu, bios_checksum, entry, out, out_size, 1, kRawCapacity, SaveMode{true, true});
}

int boot_state_save_buffer(const CPUState* cpu, uint32_t bios_checksum, uint32_t entry, uint8_t** out,
                           size_t* out_size) {
    return save_buffer(cpu, bios_checksum, entry, out, out_size, 0, kPackedCapacity, SaveMode{true, true});
}

int boot_state_save(const CPUState* cpu, uint32_t bios_checksum, uint32_t entry, const char* path) {
    if (!path || !*path) return 0;
    uint8_t* image = nullptr;
    size_t size = 0;
    if (!boot_state_save_buffer(cpu, bios_checksum, entry, &image, &size)) return 0;
    std::string err;
    const bool ok = platform_replace_file(path, std::string_view(reinterpret_cast<char*>(image), size), &err);
    std::free(image);
    if (!ok) std::fprintf(stderr, "savestate: cannot write %s: %s\n", path, err.c_str());
    return ok;
}

int boot_state_check_buffer(const uint8_t* image, size_t size, uint32_t bios_checksum, uint32_t entry, char* reason,
                            size_t reason_cap) {
    if (reason && reason_cap) reason[0] = 0;
    if (!image || size < PSX_STATE_HEADER_BYTES) {
        append_reason(reason, reason_cap, "missing_or_truncated");
        return 0;
    }
    if (size > PSX_STATE_MAX_BYTES) {
        append_reason(reason, reason_cap, "too_large");
        return 0;
    }
    SaveStateHeader h;
    std::memcpy(&h, image, sizeof h);
    bool ok = true;
    char r[96];
    auto fail = [&](int n) {
        (void)n;
        ok = false;
        append_reason(reason, reason_cap, r);
    };
    if (h.magic != PSX_STATE_MAGIC)
        fail(std::snprintf(r, sizeof r, "magic=%08X(want %08X)", h.magic, unsigned(PSX_STATE_MAGIC)));
    if (h.version < PSX_STATE_VERSION_MIN || h.version > PSX_STATE_VERSION)
        fail(std::snprintf(r, sizeof r, "version=%u(want %u..%u)", h.version, unsigned(PSX_STATE_VERSION_MIN),
                           unsigned(PSX_STATE_VERSION)));
    if (h.bios != bios_checksum) fail(std::snprintf(r, sizeof r, "bios=%08X(want %08X)", h.bios, bios_checksum));
    if (h.entry != entry) fail(std::snprintf(r, sizeof r, "entry=%08X(want %08X)", h.entry, entry));
    if (h.codegen_hash != PSX_STATE_CODEGEN_HASH)
        fail(std::snprintf(r, sizeof r, "codegen_hash=%08X(want %08X)", h.codegen_hash,
                           unsigned(PSX_STATE_CODEGEN_HASH)));
    if (h.abi_tag != PSX_STATE_ABI_TAG)
        fail(std::snprintf(r, sizeof r, "abi_tag=%d(want %d)", int(h.abi_tag), int(PSX_STATE_ABI_TAG)));
    if (h.codegen_ver != PSX_STATE_CODEGEN_VER)
        fail(std::snprintf(r, sizeof r, "codegen_ver=%u(want %u)", h.codegen_ver, unsigned(PSX_STATE_CODEGEN_VER)));
    return ok;
}

int boot_state_load_buffer_checked(const uint8_t* image, size_t size, uint32_t bios_checksum, uint32_t entry,
                                   CPUState* cpu, int (*accept)(const CPUState* cpu)) {
    const double t_start = boot_state_mono_ms();
    if (!cpu) return 0;
    char reason[256];
    if (!boot_state_check_buffer(image, size, bios_checksum, entry, reason, sizeof reason)) {
        std::fprintf(stderr, "boot_state: reject — %s\n", reason[0] ? reason : "unknown");
        return 0;
    }
    Timing t;
    std::vector<Decoded> sections;
    std::string why;
    if (!decode_image(image, size, sections, why, t)) {
        std::fprintf(stderr, "boot_state: reject — %s\n", why.c_str());
        return 0;
    }

    // Device readers check their own sections only as they load them: keep the machine as
    // it is, so that a section refused late can be undone whole.
    const CPUState cpu_before = *cpu;
    uint8_t* backup = nullptr;
    size_t backup_size = 0;
    if (!save_buffer(cpu, bios_checksum, entry, &backup, &backup_size, 1, kRawCapacity, SaveMode{false, false})) {
        std::fprintf(stderr, "boot_state: reject — no memory to keep the running machine\n");
        return 0;
    }
    const bool mirror_valid_before = s_vram_mirror_valid;
    const auto put_back = [&] {
        std::vector<Decoded> old;
        std::string old_why;
        Timing ignored;
        bool restored = decode_image(backup, backup_size, old, old_why, ignored);
        for (const Decoded& o : old)
            if (restored && !apply_section(o, cpu, ignored)) restored = false;
        *cpu = cpu_before;
        if (!mirror_valid_before) s_vram_mirror_valid = false;
        if (!restored) std::fprintf(stderr, "boot_state: the machine could not be put back as it was\n");
        std::free(backup);
        return 0;
    };
    for (const Decoded& d : sections) {
        if (apply_section(d, cpu, t)) continue;
        std::fprintf(stderr, "boot_state: reject — section tag %u refused by its reader (%zu bytes)\n", d.tag, d.len);
        return put_back();
    }
    // What only the loaded machine can answer (where it can resume) is asked of the caller.
    if (accept && !accept(cpu)) return put_back();
    std::free(backup);
    overlay_watch_invalidate_after_ram_restore();
    std::fprintf(stderr,
                 "savestate: load_timing read=0.0 inflate=%.1f apply_ram=%.1f apply_vram=%.1f apply_spuram=%.1f "
                 "apply_other=%.1f total=%.1f ms (file=%zu)\n",
                 t.inflate, t.ram, t.vram, t.spuram, t.other, boot_state_mono_ms() - t_start, size);
    return 1;
}

int boot_state_load_buffer(const uint8_t* image, size_t size, uint32_t bios_checksum, uint32_t entry, CPUState* cpu) {
    return boot_state_load_buffer_checked(image, size, bios_checksum, entry, cpu, nullptr);
}

int boot_state_load(const char* path, uint32_t bios_checksum, uint32_t entry, CPUState* cpu) {
    return boot_state_load_checked(path, bios_checksum, entry, cpu, nullptr);
}

int boot_state_load_checked(const char* path, uint32_t bios_checksum, uint32_t entry, CPUState* cpu,
                            int (*accept)(const CPUState* cpu)) {
    FILE* f = path ? std::fopen(path, "rb") : nullptr;
    if (!f) {
        std::fprintf(stderr, "boot_state: reject — missing %s\n", path ? path : "(null)");
        return 0;
    }
    long size = -1;
    if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
    if (size < long(PSX_STATE_HEADER_BYTES) || size > long(PSX_STATE_MAX_BYTES)) {
        std::fprintf(stderr, "boot_state: reject — bad size %ld for %s\n", size, path);
        std::fclose(f);
        return 0;
    }
    std::rewind(f);
    std::vector<uint8_t> image(static_cast<size_t>(size));
    const bool read = std::fread(image.data(), 1, image.size(), f) == image.size();
    std::fclose(f);
    if (!read) {
        std::fprintf(stderr, "boot_state: reject — cannot read %s\n", path);
        return 0;
    }
    return boot_state_load_buffer_checked(image.data(), image.size(), bios_checksum, entry, cpu, accept);
}

void boot_state_set_capture(const char* path, uint32_t bios_checksum, uint32_t entry) {
    s_capture_path.assign(path ? path : "");
    if (s_capture_path.size() > 511) s_capture_path.resize(511);
    s_capture_checksum = bios_checksum;
    s_capture_entry_pc = entry;
}

int boot_state_trigger_capture(const CPUState* cpu) {
    if (s_capture_path.empty()) return 0;
    const std::string path = std::move(s_capture_path);
    s_capture_path.clear();
    return boot_state_save(cpu, s_capture_checksum, s_capture_entry_pc, path.c_str());
}

}  // extern "C"
