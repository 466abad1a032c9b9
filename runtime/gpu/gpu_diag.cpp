// GPU diagnostics: command counters, the GP0 ring with each command's guest origin, the
// histories of the first CPU-to-VRAM and VRAM-to-CPU transfers, the shaded-quad capture, the
// widescreen census and the texture-correction counters.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "runtime/core/debug_tap.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/dispatch.h"
#include "runtime/core/memory.h"
#include "runtime/core/title.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_state.h"
#include "runtime/gpu/gpu_ws.h"

namespace {

// Gathers counters and short histories of GPU activity in one static GpuDiag, filled by the
// gpu_diag_ functions and reported through the extern "C" ones. A command enters at
// gpu_diag_command, is sorted into a class counter and then goes to the GP0 ring. A transfer takes
// several calls: open claims a history slot, and the following words land in it until it is
// closed. The ring and the census are allocated on first use and overwrite their oldest entries,
// while the transfer histories and the quad capture stop when full. gpu_diag_reset has to come
// first: it marks the slots closed and turns the census on.
constexpr int kA0Max = 128;
constexpr int kC0Max = 32;
constexpr int kQuadMax = 32;
// Must stay a power of two, because slots are found by masking the sequence number with capacity -
// 1. At 24 bytes a record the buffer takes 48 MiB.
constexpr uint32_t kCensusCapacity = 0x200000;
// The title's camera position, as scratchpad offsets.
constexpr uint32_t kCamXOffset = kv::title::kCameraX - 0x1F800000u;
constexpr uint32_t kCamYOffset = kv::title::kCameraY - 0x1F800000u;

struct UploadRecord {  // 100 bytes as the debug side reads it
    uint16_t x, y, w, h;
    uint32_t words[4];
    uint32_t word_count;
    uint32_t func, sp, ra, s1, s2, a0, a1, frame;
    uint32_t stack[10];
};

// Like UploadRecord, keeps only the first four words, but value_count goes on counting, so it can
// exceed the size of values.
struct DownloadRecord {
    uint16_t x, y, w, h;
    uint32_t func, sp, s1;
    uint32_t values[4];
    uint32_t value_count;
};

struct CensusRecord {  // 24 bytes
    uint32_t frame, src_addr;
    int16_t cam_x, cam_y, x, y, xmin, xmax, base_x;
    uint8_t opcode, tagged;
};
// Two words, seven halfwords and two bytes fill 24 bytes with no padding; store_record also needs
// a size divisible by 4.
static_assert(sizeof(CensusRecord) == 24);

// Must stay plain data, since gpu_diag_reset clears it with memset. A new field that owns memory
// or holds a setting has to be saved and restored there, or the reset loses it.
struct GpuDiag {
    uint64_t gp0_write_count;
    uint32_t gp0_opcode_count[256];
    uint64_t gp0_nop_count, gp0_fill_count, gp0_draw_count, gp0_env_count, gp0_copy_count;

    Gp0RingEntry* gp0_ring;  // allocated on the first record
    uint32_t gp0_ring_head;
    // Total entries recorded since the reset, not the number held. It advances together with
    // gp0_ring_head, so the head equals this value modulo the capacity.
    uint64_t gp0_ring_seq;
    uint32_t g_gp0_last_copy_sp;

    UploadRecord a0_history[kA0Max];
    int a0_history_count;
    // Index of the record now receiving words, or -1 when no transfer is being captured.
    int a0_capture_slot;
    DownloadRecord c0_history_fwd[kC0Max];
    int c0_history_count_fwd;
    int c0_capture_slot_fwd;

    int sq_cap_armed, sq_cap_count;
    GpuShadedQuad sq_cap_buf[kQuadMax];

    CensusRecord* ws_census;
    uint64_t ws_census_seq;
    int ws_census_on;

    int s_texture_correction_enabled;
    uint64_t tc_calls, tc_corrected, tc_disabled, tc_no_source, tc_no_depth;
};
GpuDiag d;

// Reads a guest register by its MIPS number, or gives 0 while no CPU state is attached.
uint32_t reg(int i) { return debug_cpu_ptr ? debug_cpu_ptr->gpr[i] : 0; }

// The ring and the census are far larger than any cache and only read on request: their
// records are written around the cache so that appending does not first fetch the old lines.
template <class T>
inline void store_record(T* dst, const T& src) {
    static_assert(sizeof(T) % 4 == 0);
#if defined(__SSE2__)
    // The record goes through an int array so that it can be streamed one 32-bit word at a time
    // without reading T through an int pointer.
    int words[sizeof(T) / 4];
    std::memcpy(words, &src, sizeof(T));
    int* to = reinterpret_cast<int*>(dst);
    for (size_t i = 0; i < sizeof(T) / 4; ++i) _mm_stream_si32(to + i, words[i]);
#else
    std::memcpy(dst, &src, sizeof(T));
#endif
}

// Guest RAM word at a KSEG address, or 0 past the end of RAM.
bool ram_word(uint32_t addr, uint32_t* out) {
    const uint8_t* ram = memory_get_ram_ptr();
    // Dropping the top three bits removes the segment: 0x80012340 becomes offset 0x12340. RAM
    // mirrors are not folded back, so an offset beyond the last whole word returns false and
    // leaves *out untouched; callers must test the result.
    const uint32_t off = addr & 0x1FFFFFFFu;
    if (!ram || off > PSX_RAM_SIZE - 4) return false;
    std::memcpy(out, ram + off, 4);
    return true;
}

// Return addresses on the guest stack at the time of a VRAM copy (0x80).
void scan_stack(Gp0RingEntry& e) {
    if (!memory_get_ram_ptr()) return;
    const uint32_t sp = debug_guest_sp();
    d.g_gp0_last_copy_sp = sp;
    e.copy_sp = sp;
    // Stacks outside the low 8 MiB of a segment are not scanned: 0x1F8003F0 in the scratchpad is
    // rejected, 0x801FFF00 passes. The stack pointer itself has already been recorded.
    if ((sp & 0x1F800000u) != 0) return;
    int found = 0;
    // The first pass accepts only words that follow a real call. The second runs only if that
    // found nothing, and takes each aligned word in the code range, so its results are weaker
    // evidence.
    for (int pass = 0; pass < 2 && found == 0; ++pass) {
        for (uint32_t i = 0; i < 256 && found < 6; ++i) {
            uint32_t w;
            if (!ram_word(sp + 4 * i, &w)) break;
            if ((w & 3) || w < 0x80010000u || w >= 0x80120000u) continue;
            if (pass == 0) {
                uint32_t ins;
                // A MIPS call returns past its delay slot, so the call sits 8 bytes before the
                // return address: for 0x80012348 the instruction at 0x80012340 must be jal (opcode
                // 3) or jalr (opcode 0, function 9).
                if (!ram_word(w - 8, &ins)) continue;
                const bool jal = (ins >> 26) == 3, jalr = (ins >> 26) == 0 && (ins & 0x3F) == 9;
                if (!jal && !jalr) continue;
            }
            e.stack_ra[found++] = w;
        }
    }
}

// The census file stays inside the dump folder: a plain relative path without "..".
bool census_path(const char* path, std::filesystem::path* out) {
    if (!path || !*path) return false;
    const std::filesystem::path p(path);
    // On Windows "C:x" and "\x" are not absolute, yet joining them to "dumps" would discard that
    // folder, hence the separate root tests.
    if (p.is_absolute() || p.has_root_name() || p.has_root_directory()) return false;
    // Whole path components are compared, so "a/../b" is refused while a file named "a..b" is
    // accepted.
    for (const auto& part : p)
        if (part == "..") return false;
    *out = std::filesystem::path("dumps") / p;
    return true;
}

}  // namespace

// Keeps the two large buffers to avoid allocating them again. Their old contents stay in memory
// but are out of reach, because the readers go by the sequence numbers, which restart at 0.
void gpu_diag_reset(void) {
    Gp0RingEntry* ring = d.gp0_ring;
    CensusRecord* census = d.ws_census;
    const int texture_correction = d.s_texture_correction_enabled;  // a setting, kept over power-on
    std::memset(&d, 0, sizeof d);
    d.gp0_ring = ring;
    d.ws_census = census;
    d.s_texture_correction_enabled = texture_correction;
    // Zero would name the first history record, so the closed state has to be set explicitly after
    // the memset.
    d.a0_capture_slot = -1;
    d.c0_capture_slot_fwd = -1;
    d.ws_census_on = 1;
}

void gpu_diag_gp0_word(void) { ++d.gp0_write_count; }

// A negative count marks a polyline start, whose length is not yet known. Opcodes outside the
// listed ranges, such as 0x03 or 0xE0, raise only their own per-opcode counter. words[0] is read
// whatever the count.
void gpu_diag_command(const uint32_t* words, int count) {
    const uint32_t op = words[0] >> 24;
    ++d.gp0_opcode_count[op];
    if (count < 0) {
        ++d.gp0_draw_count;  // a polyline start
    } else if (op <= 0x01) {
        ++d.gp0_nop_count;
    } else if (op == 0x02) {
        ++d.gp0_fill_count;
    } else if (op >= 0x20 && op <= 0x7F) {
        ++d.gp0_draw_count;
    } else if (op >= 0x80 && op <= 0xDF) {
        ++d.gp0_copy_count;
    } else if (op >= 0xE1 && op <= 0xE6) {
        ++d.gp0_env_count;
    }
    gp0_ring_record(words, count);
}

void gpu_diag_upload_open(uint16_t x, uint16_t y, uint16_t w, uint16_t h) {
    // Once the history is full the slot is closed as well, so the words of this transfer cannot be
    // added to an earlier record.
    if (d.a0_history_count >= kA0Max) {
        d.a0_capture_slot = -1;
        return;
    }
    UploadRecord& r = d.a0_history[d.a0_history_count];
    std::memset(&r, 0, sizeof r);
    r.x = x;
    r.y = y;
    r.w = w;
    r.h = h;
    r.func = g_debug_current_func_addr;
    r.sp = reg(29);
    r.ra = reg(31);
    r.s1 = reg(17);
    r.s2 = reg(18);
    r.a0 = reg(4);
    r.a1 = reg(5);
    r.frame = uint32_t(s_frame_count);
    if (debug_cpu_ptr) {
        // Only words below the end of the 2 MiB RAM window that holds sp.
        const uint32_t window_end = (r.sp & ~(PSX_RAM_SIZE - 1)) + PSX_RAM_SIZE;
        // With sp at 0x801FFFF0 four words fit below 0x80200000 and the fifth ends the loop; the
        // remaining entries stay 0 from the memset. The a < r.sp test catches an address that
        // wraps past 32 bits.
        for (uint32_t i = 0; i < 10; ++i) {
            const uint32_t a = r.sp + 4 * i;
            if (a < r.sp || a + 4 > window_end) break;
            uint32_t w32;
            if (ram_word(a, &w32)) r.stack[i] = w32;
        }
    }
    d.a0_capture_slot = d.a0_history_count++;
}

void gpu_diag_upload_word(uint32_t word) {
    if (d.a0_capture_slot < 0) return;
    UploadRecord& r = d.a0_history[d.a0_capture_slot];
    if (r.word_count < 4) r.words[r.word_count] = word;
    // Counted even when the word is not kept, so the record shows the real length of the transfer.
    ++r.word_count;
}

void gpu_diag_upload_close(void) { d.a0_capture_slot = -1; }

void gpu_diag_download_open(uint16_t x, uint16_t y, uint16_t w, uint16_t h) {
    if (d.c0_history_count_fwd >= kC0Max) {
        d.c0_capture_slot_fwd = -1;
        return;
    }
    DownloadRecord& r = d.c0_history_fwd[d.c0_history_count_fwd];
    std::memset(&r, 0, sizeof r);
    r.x = x;
    r.y = y;
    r.w = w;
    r.h = h;
    r.func = g_debug_current_func_addr;
    r.sp = reg(29);
    r.s1 = reg(17);
    d.c0_capture_slot_fwd = d.c0_history_count_fwd++;
}

void gpu_diag_download_value(uint32_t value, int ended) {
    if (d.c0_capture_slot_fwd < 0) return;
    DownloadRecord& r = d.c0_history_fwd[d.c0_capture_slot_fwd];
    if (r.value_count < 4) r.values[r.value_count] = value;
    ++r.value_count;
    // The last value is counted before the slot closes; downloads have no separate close call.
    if (ended) d.c0_capture_slot_fwd = -1;
}

void gpu_diag_census(uint32_t opcode, int32_t x, int32_t y, int32_t xmin, int32_t xmax) {
    if (!d.ws_census_on) return;
    if (!d.ws_census) {
        d.ws_census = static_cast<CensusRecord*>(std::calloc(kCensusCapacity, sizeof(CensusRecord)));
        if (!d.ws_census) {
            // A failed allocation switches the census off, so it is not tried again for each
            // primitive.
            d.ws_census_on = 0;
            return;
        }
    }
    CensusRecord r;
    r.frame = uint32_t(s_frame_count);
    r.src_addr = g_gpu.gp0_cmd_source_addr;
    const uint8_t* sp = memory_get_scratchpad_ptr();
    int16_t cx = 0, cy = 0;
    if (sp) {
        std::memcpy(&cx, sp + kCamXOffset, 2);
        std::memcpy(&cy, sp + kCamYOffset, 2);
    }
    r.cam_x = cx;
    r.cam_y = cy;
    // Coordinates are cut to 16 bits to keep the record small; a value outside -32768 to 32767
    // wraps.
    r.x = int16_t(x);
    r.y = int16_t(y);
    r.xmin = int16_t(xmin);
    r.xmax = int16_t(xmax);
    r.base_x = int16_t(g_gpu.draw_area_left);
    r.opcode = uint8_t(opcode);
    r.tagged = uint8_t(psx_ws_prim_is_tagged(g_gpu.gp0_cmd_source_addr) ? 1 : 0);
    store_record(&d.ws_census[d.ws_census_seq & (kCensusCapacity - 1)], r);
    ++d.ws_census_seq;
}

void gpu_diag_shaded_quad(const int32_t xs[4], const int32_t ys[4], const uint32_t cs[4]) {
    // Quads beyond the 32nd are dropped, so a capture holds the first ones drawn after arming.
    if (!d.sq_cap_armed || d.sq_cap_count >= kQuadMax) return;
    GpuShadedQuad& q = d.sq_cap_buf[d.sq_cap_count++];
    for (int i = 0; i < 4; ++i) {
        q.x[i] = xs[i];
        q.y[i] = ys[i];
        q.color[i] = cs[i];
    }
}

// Code -1 counts the call itself and the others count its outcome, so tc_calls is not the sum of a
// single switch pass. Codes not listed fall in with "no depth".
void gpu_diag_texture_call(int outcome) {
    switch (outcome) {
        case -1: ++d.tc_calls; break;
        case 0: ++d.tc_corrected; break;
        case 1: ++d.tc_disabled; break;
        case 2: ++d.tc_no_source; break;
        default: ++d.tc_no_depth; break;
    }
}

int gpu_diag_texture_correction_on(void) { return d.s_texture_correction_enabled; }

extern "C" {

uint64_t gpu_get_gp0_count(void) { return d.gp0_write_count; }

void gpu_get_gp0_stats(uint64_t* nop, uint64_t* fill, uint64_t* draw, uint64_t* env, uint64_t* copy) {
    if (nop) *nop = d.gp0_nop_count;
    if (fill) *fill = d.gp0_fill_count;
    if (draw) *draw = d.gp0_draw_count;
    if (env) *env = d.gp0_env_count;
    if (copy) *copy = d.gp0_copy_count;
}

uint32_t gpu_get_opcode_count(uint32_t opcode) { return d.gp0_opcode_count[opcode & 0xFF]; }

// If the allocation fails, neither head nor sequence moves, and the next command tries again.
void gp0_ring_record(const uint32_t* words, int count) {
    if (!d.gp0_ring) {
        d.gp0_ring = static_cast<Gp0RingEntry*>(std::calloc(GPU_GP0_RING_CAPACITY, sizeof(Gp0RingEntry)));
        if (!d.gp0_ring) return;
    }
    // The entry is built on the stack and stored in one go, since the ring's lines are written
    // around the cache. Every field has to be set here, because a reused slot is overwritten
    // whole.
    Gp0RingEntry e;
    Gp0RingEntry* slot = &d.gp0_ring[d.gp0_ring_head];
    d.gp0_ring_head = (d.gp0_ring_head + 1) & (GPU_GP0_RING_CAPACITY - 1);
    const int n = count < 0 ? 1 : count;
    e.frame = uint32_t(s_frame_count);
    e.seq = uint32_t(d.gp0_ring_seq++);
    e.source_addr = g_gpu.gp0_cmd_source_addr;
    e.last_store_pc = g_debug_last_store_pc;
    e.func_addr = g_debug_current_func_addr;
    e.ra = debug_guest_ra();
    e.opcode = uint8_t(words[0] >> 24);
    // Holds the command's length up to 255, which may exceed the number of words kept; unused word
    // places are zeroed.
    e.word_count = uint8_t(n > 255 ? 255 : n);
    e.ot_rank = gpu_ws_ot_rank();
    const int kept = n < int(GPU_GP0_RING_MAX_WORDS) ? n : int(GPU_GP0_RING_MAX_WORDS);
    for (int i = 0; i < int(GPU_GP0_RING_MAX_WORDS); ++i) e.words[i] = i < kept ? words[i] : 0;
    std::memset(e.stack_ra, 0, sizeof e.stack_ra);
    e.copy_sp = 0;
    // Has to follow the clearing of stack_ra and copy_sp and precede the store, which copies the
    // finished entry.
    if (e.opcode == 0x80) scan_stack(e);
    store_record(slot, e);
}

uint64_t gpu_gp0_ring_total(void) { return d.gp0_ring_seq; }
uint32_t gpu_gp0_ring_capacity(void) { return GPU_GP0_RING_CAPACITY; }
uint32_t gpu_gp0_ring_max_words(void) { return GPU_GP0_RING_MAX_WORDS; }

static uint64_t ring_held(void) {
    return d.gp0_ring_seq < GPU_GP0_RING_CAPACITY ? d.gp0_ring_seq : GPU_GP0_RING_CAPACITY;
}
// Entry i counted from the oldest; i must be below ring_held() and the ring allocated. If the
// capacity were 8 and the sequence 10, 8 entries would be held, the oldest being number 2 in slot
// 2, which is also the next one to be overwritten.
static const Gp0RingEntry& ring_oldest(uint64_t i) {
    const uint64_t first = d.gp0_ring_seq - ring_held();
    return d.gp0_ring[(first + i) & (GPU_GP0_RING_CAPACITY - 1)];
}

// Gives 0 and 0 for an empty ring, which looks the same as a ring holding only frame 0.
void gpu_gp0_ring_frame_span(uint32_t* first, uint32_t* last) {
    uint32_t f = 0, l = 0;
    if (d.gp0_ring && d.gp0_ring_seq) {
        f = ring_oldest(0).frame;
        l = ring_oldest(ring_held() - 1).frame;
    }
    if (first) *first = f;
    if (last) *last = l;
}

// Copies in recording order and stops at max, so a short buffer receives the start of the frame.
int gpu_gp0_ring_dump_frame(uint32_t frame, Gp0RingEntry* out, int max) {
    if (!d.gp0_ring || !d.gp0_ring_seq || max <= 0 || !out) return 0;
    int n = 0;
    const uint64_t held = ring_held();
    for (uint64_t i = 0; i < held && n < max; ++i) {
        const Gp0RingEntry& e = ring_oldest(i);
        if (e.frame == frame) out[n++] = e;
    }
    return n;
}

int gpu_get_a0_count(void) { return d.a0_history_count; }

// Returns 0 and leaves the outputs untouched for an index out of range; null outputs are skipped.
// A word that did not arrive reads as 0, so word_count tells it apart from a real zero.
int gpu_get_a0_history(int i, uint16_t* x, uint16_t* y, uint16_t* w, uint16_t* h, uint32_t* word0,
                       uint32_t* word1, uint32_t* word_count) {
    if (i < 0 || i >= d.a0_history_count) return 0;
    const UploadRecord& r = d.a0_history[i];
    if (x) *x = r.x;
    if (y) *y = r.y;
    if (w) *w = r.w;
    if (h) *h = r.h;
    if (word0) *word0 = r.words[0];
    if (word1) *word1 = r.words[1];
    if (word_count) *word_count = r.word_count;
    return 1;
}

int gpu_get_a0_extra(int i, uint32_t* func, uint32_t* sp, uint32_t* ra, uint32_t* s1, uint32_t stack[10]) {
    if (i < 0 || i >= d.a0_history_count) return 0;
    const UploadRecord& r = d.a0_history[i];
    if (func) *func = r.func;
    if (sp) *sp = r.sp;
    if (ra) *ra = r.ra;
    if (s1) *s1 = r.s1;
    // The caller's array must have room for ten words.
    if (stack) std::memcpy(stack, r.stack, sizeof r.stack);
    return 1;
}

int gpu_get_a0_src(int i, uint32_t* s2, uint32_t* a0, uint32_t* a1, uint32_t* frame) {
    if (i < 0 || i >= d.a0_history_count) return 0;
    const UploadRecord& r = d.a0_history[i];
    if (s2) *s2 = r.s2;
    if (a0) *a0 = r.a0;
    if (a1) *a1 = r.a1;
    if (frame) *frame = r.frame;
    return 1;
}

int gpu_get_c0_count(void) { return d.c0_history_count_fwd; }

int gpu_get_c0_history(int i, uint16_t* x, uint16_t* y, uint16_t* w, uint16_t* h, uint32_t* func,
                       uint32_t* sp, uint32_t* s1, uint32_t* value0, uint32_t* value1, uint32_t* value_count) {
    if (i < 0 || i >= d.c0_history_count_fwd) return 0;
    const DownloadRecord& r = d.c0_history_fwd[i];
    if (x) *x = r.x;
    if (y) *y = r.y;
    if (w) *w = r.w;
    if (h) *h = r.h;
    if (func) *func = r.func;
    if (sp) *sp = r.sp;
    if (s1) *s1 = r.s1;
    if (value0) *value0 = r.values[0];
    if (value1) *value1 = r.values[1];
    if (value_count) *value_count = r.value_count;
    return 1;
}

void gpu_arm_shaded_quad_capture(void) {
    d.sq_cap_armed = 1;
    d.sq_cap_count = 0;
}

// Reading disarms the capture, so the returned buffer stays unchanged until it is armed again. It
// belongs to this module and must not be freed.
int gpu_get_shaded_quad_capture(const GpuShadedQuad** out) {
    d.sq_cap_armed = 0;
    if (out) *out = d.sq_cap_buf;
    return d.sq_cap_count;
}

void gpu_ws_census_set(int on) { d.ws_census_on = on != 0; }
uint64_t gpu_ws_census_seq(void) { return d.ws_census_seq; }

uint32_t gpu_ws_census_dump(uint32_t first_frame, uint32_t last_frame, const char* path) {
    std::filesystem::path target;
    if (!census_path(path, &target)) {
        std::fprintf(stderr, "kelvaroth: census dump refused: %s (a relative path inside \"dumps\" is needed)\n",
                     path ? path : "(none)");
        return 0xFFFFFFFFu;
    }
    // With no census buffer the result is 0 rows and no file is created.
    if (!d.ws_census) return 0;
    std::error_code ec;
    // An error here is ignored because the fopen that follows fails and reports it.
    std::filesystem::create_directories(target.parent_path(), ec);
    std::FILE* f = std::fopen(target.string().c_str(), "w");
    if (!f) {
        std::fprintf(stderr, "kelvaroth: cannot write %s: %s\n", target.string().c_str(), std::strerror(errno));
        return 0xFFFFFFFFu;
    }
    const uint32_t rows = gpu_ws_census_write(first_frame, last_frame, f);
    if (rows == 0xFFFFFFFFu) std::fprintf(stderr, "kelvaroth: cannot write %s\n", target.string().c_str());
    return rows;
}

int gpu_ws_census_has_records(void) { return d.ws_census ? 1 : 0; }

// Takes over f and closes it on success and on failure alike, so the caller must not use it
// afterwards. Both frame limits are inclusive. 0xFFFFFFFF means failure and cannot be a row count,
// as at most 0x200000 records are held.
uint32_t gpu_ws_census_write(uint32_t first_frame, uint32_t last_frame, std::FILE* f) {
    if (!f) return 0xFFFFFFFFu;
    std::fputs("frame,src_addr,cam_x,cam_y,x,y,xmin,xmax,base_x,opcode,tagged\n", f);
    const uint64_t held = !d.ws_census ? 0 : d.ws_census_seq < kCensusCapacity ? d.ws_census_seq : kCensusCapacity;
    uint32_t rows = 0;
    // Runs over sequence numbers, which gives the oldest first: at sequence 0x200003 it starts
    // with record 3, in slot 3.
    for (uint64_t i = d.ws_census_seq - held; i < d.ws_census_seq; ++i) {
        const CensusRecord& r = d.ws_census[i & (kCensusCapacity - 1)];
        if (r.frame < first_frame || r.frame > last_frame) continue;
        std::fprintf(f, "%u,0x%08X,%d,%d,%d,%d,%d,%d,%d,0x%02X,%u\n", r.frame, r.src_addr, r.cam_x, r.cam_y, r.x,
                     r.y, r.xmin, r.xmax, r.base_x, unsigned(r.opcode), unsigned(r.tagged));
        ++rows;
    }
    // The error flag is read before fclose, which ends the stream's life; fclose itself can still
    // fail when it flushes the last rows.
    const bool failed = std::ferror(f) != 0;
    if (std::fclose(f) != 0 || failed) return 0xFFFFFFFFu;
    return rows;
}

// The setting is stored first so that gpu_pgxp_rederive_enable runs with the new value in place.
// The result comes from that call and is not the previous setting.
int gpu_texture_correction_set(int on) {
    d.s_texture_correction_enabled = on != 0;
    return gpu_pgxp_rederive_enable();
}
int gpu_texture_correction_enabled(void) { return d.s_texture_correction_enabled; }
uint64_t gpu_texture_correction_hits(void) { return d.tc_corrected; }

void gpu_texture_correction_stats(uint64_t* calls, uint64_t* corrected, uint64_t* disabled, uint64_t* no_source,
                                  uint64_t* no_depth) {
    if (calls) *calls = d.tc_calls;
    if (corrected) *corrected = d.tc_corrected;
    if (disabled) *disabled = d.tc_disabled;
    if (no_source) *no_source = d.tc_no_source;
    if (no_depth) *no_depth = d.tc_no_depth;
}

}  // extern "C"
