/*
 * Keeps records of presents, loads, stack use and frame latency, and works on the picture before
 * it is shown. The records sit in rings indexed by a running total, so old entries are overwritten
 * without any cleanup. The picture work is a blend that smooths repeated frames and the staging of
 * 24-bit frames with blanked edges. Screenshot requests pass through one mutex-guarded slot, with
 * atomics reporting the result; the rings and picture state have no lock, so their callers must
 * not overlap across threads.
 */
#include "host/present_services.h"


#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "runtime/core/debug_tap.h"
#include "host/pacing.h"
#include "host/startup_config.h"
#include "platform/platform.h"
#include "runtime/gpu/gpu_ws.h"

namespace {

// The total is both the count of records ever written and the next sequence number; the slot is
// the total modulo the ring size.
PresentRecord s_present_ring[PRESENT_RING_SIZE];
uint64_t s_present_total = 0;
LoadTransitionRecord s_load_ring[LOAD_TRANSITION_RING_SIZE];
uint64_t s_load_total = 0;

struct StackSample {
    uint32_t frame, kb;
};
StackSample g_stack_prof[512];

std::mutex s_present_shot_mtx;
// Path and pending flag change together under the mutex, so a taker cannot see a half-written
// path.
char s_present_shot_path[512];
int s_present_shot_pending = 0;
std::atomic<int> s_present_shot_ok{0};
std::atomic<uint32_t> s_present_shot_seq{0};
std::atomic<int> s_shot_refuse_headless{0}, s_shot_refuse_vulkan{0};

// Here prev holds the last guest picture before blending, and repeat says that it has been
// presented again unchanged since it arrived.
struct Smooth60 {
    std::vector<uint32_t> prev;
    uint64_t hash = 0;
    uint32_t w = 0, h = 0;
    uint8_t valid = 0, repeat = 0, announced = 0;
} g_smooth_60_state;

int s_d24_cutover_blank = 0;
bool s_d24_saw_gap = true;
int s_d24_prev_mdec = 0;

LatencyRecord s_lat[LATENCY_RING_SIZE];
uint64_t s_lat_total = 0;
char s_lat_backend[16] = "software";
int s_lat_present_mode = 0;

template <typename T, size_t N>
int ring_get(const T (&ring)[N], uint64_t total, uint64_t seq, T* out) {
    // With 10 records written to a ring of 4, sequences 6 to 9 can be read and 5 is already
    // overwritten. Testing seq against total first keeps the subtraction from wrapping.
    if (seq >= total || total - seq > N || !out) return 0;
    *out = ring[seq % N];
    return 1;
}

// Appends printf output to buf at *pos without running past size; returns false when cut.
bool put(char* buf, size_t size, size_t* pos, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
bool put(char* buf, size_t size, size_t* pos, const char* fmt, ...) {
    if (*pos >= size) return false;
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(buf + *pos, size - *pos, fmt, ap);
    va_end(ap);
    if (n < 0) return false;
    // The text was cut: pos moves to the terminator, so it stays below size and callers can go on
    // computing size - pos without wrapping.
    if (size_t(n) >= size - *pos) {
        *pos = size - 1;
        return false;
    }
    *pos += size_t(n);
    return true;
}

uint64_t sample_hash(const uint32_t* px, uint64_t n) {
    // Looks at roughly 4096 pixels whatever the size: 320 x 240 is 76,800 pixels, so every 18th is
    // read, 4267 in all. Changes between samples go unseen, so equal hashes do not prove equal
    // pictures.
    const uint64_t step = std::max<uint64_t>(1, n / 4096);
    uint64_t h = 0x14650fb0739d0383ull;
    for (uint64_t i = 0; i < n; i += step) {
        h ^= px[i];
        h *= 0x100000001b3ull;
    }
    h ^= n;
    h *= 0x100000001b3ull;
    return h;
}

uint32_t half_blend(uint32_t a, uint32_t b) {
    // Each channel is halved before adding, so no sum exceeds 0xFE and none carries into its
    // neighbour; the mask removes the bit shifted in from the channel above. The dropped low bits
    // turn white blended with white into 0xFE.
    return 0xFF000000u | (((a >> 1) & 0x7f7f7fu) + ((b >> 1) & 0x7f7f7fu));
}

}  // namespace

extern "C" {

uint32_t g_stack_frame_now = 0, g_stack_used_now_kb = 0, g_stack_used_max_kb = 0, g_stack_prof_seq = 0;

// Fills in what is known here and returns the slot itself, so the caller can add to the record.
// The record already counts as written, and the pointer refers to it until the ring comes round to
// the slot again.
PresentRecord* present_ring_commit(uint8_t kind, uint16_t display_w, uint16_t display_h, uint16_t presented_w) {
    PresentRecord& r = s_present_ring[s_present_total % PRESENT_RING_SIZE];
    r = PresentRecord{};
    r.frame = uint32_t(s_frame_count);
    r.display_w = display_w;
    r.display_h = display_h;
    r.presented_w = presented_w;
    // The extra width counts on both sides, hence the doubling, and applies in mode 2 when the
    // picture is not presented as native 4:3.
    const int extra = ws_mode() == 2 && !gpu_ws_present_native_43() ? 2 * ws_nw_configured_offset() : 0;
    r.nw_extra = uint16_t(std::clamp(extra, 0, 0xFFFF));
    r.kind = kind;
    r.ws_game_mode = uint8_t(ws_mode());
    r.ws_native43 = uint8_t(gpu_ws_present_native_43() ? 1 : 0);
    r.frames_since_ws_tag = 0x7fffffff;
    ++s_present_total;
    return &r;
}

uint64_t present_ring_total(void) { return s_present_total; }
int present_ring_get(uint64_t seq, PresentRecord* out) { return ring_get(s_present_ring, s_present_total, seq, out); }

const char* present_kind_name(uint8_t kind) {
    static const char* const names[] = {"blank", "native43", "wide", "canonical"};
    return kind < 4 ? names[kind] : "?";
}

void load_transition_note(uint32_t load_run, int cd_read, int loading, int accel) {
    LoadTransitionRecord& r = s_load_ring[s_load_total % LOAD_TRANSITION_RING_SIZE];
    r.frame = uint32_t(s_frame_count);
    r.time_ms = uint32_t(psx_host_mono_ms());
    // Held at 65,535 so that a very long run does not wrap to a small number.
    r.load_run = uint16_t(std::min<uint32_t>(load_run, 0xFFFF));
    r.cd_read = uint8_t(cd_read ? 1 : 0);
    r.loading = uint8_t(loading ? 1 : 0);
    r.accel = uint8_t(accel ? 1 : 0);
    ++s_load_total;
}
uint64_t load_transition_total(void) { return s_load_total; }
int load_transition_get(uint64_t seq, LoadTransitionRecord* out) {
    return ring_get(s_load_ring, s_load_total, seq, out);
}

void stack_profile_sample(const void* locals, uint32_t frame) {
    // The stack grows down from its base (the highest address of the thread's stack). The
    // base never moves, and asking for it reads the process's memory map: once per thread.
    static thread_local uintptr_t base = 0;
    static thread_local bool asked = false;
    if (!asked) {
        // Set before the lookup, so a failure is not retried on each sample; base then stays 0 and
        // the use reads as 0 KB.
        asked = true;
        uintptr_t lo = 0;
        if (!platform_thread_stack_bounds(&lo, &base)) base = 0;
    }
    const uintptr_t here = uintptr_t(locals);
    // A local 20,480 bytes below the base gives 20 KB. An address at or above the base gives 0
    // instead of wrapping.
    const uint32_t kb = base > here ? uint32_t((base - here) / 1024) : 0;
    g_stack_frame_now = frame;
    g_stack_used_now_kb = kb;
    g_stack_used_max_kb = std::max(g_stack_used_max_kb, kb);
    // One sample in 128 frames and 512 slots cover the last 65,536 frames when every frame is
    // sampled; the maximum above still sees each call.
    if (frame % 128 == 0) g_stack_prof[g_stack_prof_seq++ % 512] = {frame, kb};
}

int stack_profile_json(char* buf, size_t size) {
    if (!buf || size == 0) return 0;
    size_t pos = 0;
    buf[0] = '\0';
    const uint32_t count = std::min<uint32_t>(g_stack_prof_seq, 512);
    put(buf, size, &pos, "{\"now\":{\"f\":%u,\"kb\":%u},\"max_kb\":%u,\"stride\":%u,\"count\":%u,\"samples\":[",
        g_stack_frame_now, g_stack_used_now_kb, g_stack_used_max_kb, 128u, count);
    const uint32_t first = g_stack_prof_seq - count;
    for (uint32_t i = 0; i < count; ++i) {
        // An entry takes at most 33 characters, so this margin leaves room for the closing
        // brackets. The count printed earlier is that of the ring and can exceed the entries
        // listed.
        if (size - pos < 48) break;
        const StackSample& s = g_stack_prof[(first + i) % 512];
        put(buf, size, &pos, "%s{\"f\":%u,\"kb\":%u}", i ? "," : "", s.frame, s.kb);
    }
    put(buf, size, &pos, "]}");
    return int(pos);
}

void present_shot_set_refusal(int headless, int vulkan) {
    s_shot_refuse_headless = headless ? 1 : 0;
    s_shot_refuse_vulkan = vulkan ? 1 : 0;
}

int present_shot_request(const char* path) {
    if (!path || !*path || s_shot_refuse_headless || s_shot_refuse_vulkan) return 0;
    std::lock_guard<std::mutex> lock(s_present_shot_mtx);
    std::snprintf(s_present_shot_path, sizeof s_present_shot_path, "%s", path);
    // There is one slot: a second request before the first is taken replaces its path.
    s_present_shot_pending = 1;
    return 1;
}

int present_shot_available(void) { return s_shot_refuse_headless || s_shot_refuse_vulkan ? 0 : 1; }

// Hands a request out once by clearing the flag. A null buffer discards it.
int present_shot_take(char* buf, size_t size) {
    std::lock_guard<std::mutex> lock(s_present_shot_mtx);
    if (!s_present_shot_pending) return 0;
    if (buf && size) std::snprintf(buf, size, "%s", s_present_shot_path);
    s_present_shot_pending = 0;
    return 1;
}

void present_shot_done(int ok) {
    // The result is stored before the sequence number moves, so a reader that sees the new number
    // also finds its result.
    s_present_shot_ok = ok ? 1 : 0;
    s_present_shot_seq.fetch_add(1);
}
uint32_t present_shot_seq(void) { return s_present_shot_seq.load(); }
int present_shot_ok(void) { return s_present_shot_ok.load(); }

// The announced flag is left alone, so the message is not printed again each time smoothing
// restarts.
void smooth_60_reset(void) {
    g_smooth_60_state.prev.clear();
    g_smooth_60_state.prev.shrink_to_fit();
    g_smooth_60_state.valid = g_smooth_60_state.repeat = 0;
    g_smooth_60_state.hash = 0;
    g_smooth_60_state.w = g_smooth_60_state.h = 0;
}

bool smooth_60_holds_frame(void) { return g_smooth_60_state.valid != 0; }

// Changes px in place, and only where a new picture follows a repeated one. Presents of A A B B C
// C come out as A, A, A/B mixed, B, B/C mixed, C. A picture that changes on every present passes
// through untouched, since repeat stays 0.
void smooth_60_present(uint32_t* px, uint32_t w, uint32_t h, bool enable) {
    Smooth60& s = g_smooth_60_state;
    const uint64_t n = uint64_t(w) * h;
    if (!enable || !px || !g_smooth_60fps || n == 0) {
        smooth_60_reset();
        return;
    }
    const uint64_t hash = sample_hash(px, n);
    if (!s.valid || s.w != w || s.h != h) {
        s.prev.assign(px, px + n);
        s.hash = hash;
        s.w = w;
        s.h = h;
        s.valid = 1;
        s.repeat = 0;
        return;
    }
    // The full comparison settles what the sampled hash cannot; the hash spares it for most
    // changed pictures.
    if (hash == s.hash && std::memcmp(px, s.prev.data(), size_t(n) * 4) == 0) {
        s.repeat = 1;
        return;
    }
    if (!s.repeat) {
        s.hash = hash;
        s.prev.assign(px, px + n);
        return;
    }
    s.repeat = 0;
    s.hash = hash;
    // A scene cut is shown as it is: most sampled pixels differ strongly.
    const uint64_t step = std::max<uint64_t>(1, n / 4096);
    uint64_t samples = 0, big = 0, total = 0;
    for (uint64_t i = 0; i < n; i += step) {
        const uint32_t a = px[i], b = s.prev[i];
        const int d = std::abs(int((a >> 16) & 0xFF) - int((b >> 16) & 0xFF)) +
                      std::abs(int((a >> 8) & 0xFF) - int((b >> 8) & 0xFF)) + std::abs(int(a & 0xFF) - int(b & 0xFF));
        ++samples;
        total += uint64_t(d);
        if (d > 320) ++big;
    }
    // The difference d runs from 0 to 765. A cut needs more than three quarters of the samples
    // above 320 and an average above 360: black to white gives 765 everywhere and is shown
    // unblended.
    if (big * 4 > samples * 3 && double(total) / double(samples) > 360.0) {
        s.prev.assign(px, px + n);
        return;
    }
    for (uint64_t i = 0; i < n; ++i) {
        const uint32_t cur = px[i];
        px[i] = half_blend(cur, s.prev[i]);
        // Stores the unblended pixel; keeping the mix would make the next repeat of this picture
        // look like a change.
        s.prev[i] = cur;
    }
    if (!s.announced) {
        s.announced = 1;
        std::printf("kelvaroth: 60 FPS smoothing active (guest timing preserved)\n");
    }
}

// Asks for two blanked scanouts when recent35 turns on in 24-bit mode after a gap. A gap is a
// spell outside 24-bit mode or a call with recent305 at zero. The gap is used up by the blanking,
// so recent35 going off and on again while recent305 holds does not blank a second time.
void depth24_cutover_tick(int depth24, int recent35, int recent305) {
    if (!depth24) {
        s_d24_cutover_blank = 0;
        s_d24_prev_mdec = 0;
        s_d24_saw_gap = true;
        return;
    }
    if (!recent305) s_d24_saw_gap = true;
    if (recent35 && s_d24_saw_gap && !s_d24_prev_mdec) {
        s_d24_cutover_blank = 2;
        s_d24_saw_gap = false;
    }
    s_d24_prev_mdec = recent35 ? 1 : 0;
}

// The buffer must hold width times scan_height pixels, since all of it is written. Rows outside
// the picture stay black.
void depth24_stage_scanout(const GpuDisplayInfo* info, uint32_t* dst, int32_t width) {
    if (!info || !dst || width <= 0 || info->scan_height <= 0) return;
    const int32_t full = info->scan_height;
    std::fill(dst, dst + size_t(width) * size_t(full), 0xFF000000u);
    const int32_t top = std::clamp(info->scan_top, 0, full);
    // Cut to what fits below top: with 240 scan lines, a top of 16 and a height of 240, 224 rows
    // are drawn.
    const int32_t rows = std::max(0, std::min(info->height, full - top));
    for (int32_t j = 0; j < rows; ++j)
        gpu_depth24_present_row(info, info->src_row_skip + j, dst + size_t(top + j) * size_t(width), width);
    // Below 8 pixels the edge start, width - 8, would be negative. A pending blank is not counted
    // down in that case.
    if (width < 8) return;
    auto blacken = [&](int32_t from) {
        for (int32_t j = 0; j < rows; ++j) {
            uint32_t* r = dst + size_t(top + j) * size_t(width);
            std::fill(r + from, r + width, 0xFF000000u);
        }
    };
    if (s_d24_cutover_blank > 0) {
        --s_d24_cutover_blank;
        blacken(0);
        return;
    }
    const int32_t lim = gpu_depth24_rgb_limit(info->display_x, width);
    // At least the last 8 columns go black. For a width of 320, a limit of 300 blackens from 300,
    // while 0 or 316 blackens from 312.
    blacken(lim != 0 && lim < width - 8 ? lim : width - 8);
}

// Opens the record that later marks write to, so it has to run before them in each frame. Stamps
// not yet made are zero, which the reports treat as missing.
uint64_t latency_ring_frame_begin(void) {
    const uint64_t f = s_lat_total;
    LatencyRecord& r = s_lat[f % LATENCY_RING_SIZE];
    r = LatencyRecord{};
    r.frame = f;
    r.input = host_perf_counter();
    ++s_lat_total;
    return r.input;
}

// Stamps the newest record: 1 is paced, 2 the start of the swap, 3 its end. Other kinds, or a call
// before the first frame, return 0.
uint64_t latency_ring_mark(int kind) {
    if (kind < 1 || kind > 3 || s_lat_total == 0) return 0;
    LatencyRecord& r = s_lat[(s_lat_total - 1) % LATENCY_RING_SIZE];
    const uint64_t now = host_perf_counter();
    (kind == 1 ? r.paced : kind == 2 ? r.swap_begin : r.swap_end) = now;
    return now;
}

void latency_ring_restamp_input(void) {
    // Moves the input stamp of the current frame forward, so latency is then measured from this
    // later moment.
    if (s_lat_total) s_lat[(s_lat_total - 1) % LATENCY_RING_SIZE].input = host_perf_counter();
}

void latency_ring_set_backend(const char* name) {
    // Cut to 15 characters and later printed into JSON as it stands, so the name must not contain
    // quotes or backslashes.
    std::snprintf(s_lat_backend, sizeof s_lat_backend, "%s", name ? name : "");
}
void latency_ring_set_present_mode(int mode) { s_lat_present_mode = mode; }

namespace {

// The valid record of frame number f, or null.
const LatencyRecord* lat_get(uint64_t f) {
    if (f >= s_lat_total || s_lat_total - f > LATENCY_RING_SIZE) return nullptr;
    const LatencyRecord& r = s_lat[f % LATENCY_RING_SIZE];
    return r.frame == f ? &r : nullptr;
}

// A clock frequency of zero is treated as 1 to avoid a division by zero.
double ticks_us(uint64_t t) { return double(t) * 1000000.0 / double(std::max<uint64_t>(1, host_perf_frequency())); }

}  // namespace

int latency_ring_summary_json(char* buf, size_t size, int window) {
    if (!buf || size == 0) return 0;
    buf[0] = '\0';
    const uint64_t win = std::min<uint64_t>(window <= 0 ? 240 : uint64_t(window), LATENCY_RING_SIZE);
    const uint64_t from = s_lat_total > win ? s_lat_total - win : 0;
    std::vector<double> st[4];
    // Each frame gives up to four intervals, and one with a missing or out-of-order stamp is left
    // out, so the four n values can differ. The frame period also uses the record just before the
    // window if the ring still has it.
    for (uint64_t f = from; f < s_lat_total; ++f) {
        const LatencyRecord* r = lat_get(f);
        if (!r) continue;
        if (f > 0)
            if (const LatencyRecord* p = lat_get(f - 1); p && p->input && r->input && r->input > p->input)
                st[0].push_back(ticks_us(r->input - p->input));
        if (r->input && r->swap_begin && r->swap_begin > r->input) st[1].push_back(ticks_us(r->swap_begin - r->input));
        if (r->swap_begin && r->swap_end && r->swap_end > r->swap_begin)
            st[2].push_back(ticks_us(r->swap_end - r->swap_begin));
        if (r->input && r->paced && r->paced > r->input) st[3].push_back(ticks_us(r->paced - r->input));
    }
    size_t pos = 0;
    put(buf, size, &pos, "{\"backend\":\"%s\",\"present_mode\":%d,\"frames\":%llu,", s_lat_backend, s_lat_present_mode,
        (unsigned long long)s_lat_total);
    static const char* const names[4] = {"frame_period", "input_to_swap", "swap_block", "input_to_paced"};
    for (int k = 0; k < 4; ++k) {
        std::vector<double>& v = st[k];
        std::sort(v.begin(), v.end());
        const size_t n = v.size();
        double sum = 0;
        for (double d : v) sum += d;
        // Percentiles pick a sorted element without interpolating: with 10 values, p50 is index 5
        // and p95 index 9. An empty list reports zeros.
        const double mn = n ? v.front() : 0, mx = n ? v.back() : 0, p50 = n ? v[size_t(0.5 * double(n))] : 0,
                     p95 = n ? v[size_t(0.95 * double(n))] : 0, mean = n ? sum / double(n) : 0;
        put(buf, size, &pos,
            "%s\"%s\":{\"mean_us\":%.1f,\"min_us\":%.1f,\"max_us\":%.1f,\"p50_us\":%.1f,\"p95_us\":%.1f,\"n\":%d}",
            k ? "," : "", names[k], mean, mn, mx, p50, p95, int(n));
    }
    put(buf, size, &pos, "}");
    return int(pos);
}

int latency_ring_dump_json(char* buf, size_t size, int window) {
    if (!buf || size == 0) return 0;
    buf[0] = '\0';
    const uint64_t win = std::min<uint64_t>(window <= 0 ? 120 : uint64_t(window), LATENCY_RING_SIZE);
    const uint64_t from = s_lat_total > win ? s_lat_total - win : 0;
    size_t pos = 0;
    put(buf, size, &pos, "[");
    bool first = true;
    uint64_t base = 0;
    for (uint64_t f = from; f < s_lat_total; ++f) {
        const LatencyRecord* r = lat_get(f);
        if (!r) continue;
        if (size - pos < 128) break;
        if (first) base = r->input;
        // Times are microseconds from the input stamp of the first record listed; a missing stamp
        // prints -1.0. At 1,000,000,000 ticks a second, a stamp 2,500,000 ticks after the base
        // prints 2500.0.
        auto rel = [&](uint64_t t) { return t ? ticks_us(t) - ticks_us(base) : -1.0; };
        put(buf, size, &pos, "%s{\"f\":%llu,\"input\":%.1f,\"paced\":%.1f,\"swap_begin\":%.1f,\"swap_end\":%.1f}",
            first ? "" : ",", (unsigned long long)r->frame, rel(r->input), rel(r->paced), rel(r->swap_begin),
            rel(r->swap_end));
        first = false;
    }
    put(buf, size, &pos, "]");
    return int(pos);
}

void present_services_reset_for_test(void) {
    // Rewinding the totals is enough to hide old records, because the readers check against them.
    // Screenshot refusals, the shot sequence and the backend name are kept.
    s_present_total = 0;
    s_load_total = 0;
    s_lat_total = 0;
    g_stack_prof_seq = 0;
    g_stack_used_max_kb = 0;
    smooth_60_reset();
    g_smooth_60_state.announced = 0;
    s_d24_cutover_blank = 0;
    s_d24_saw_gap = true;
    s_d24_prev_mdec = 0;
    present_shot_take(nullptr, 0);
}

}  // extern "C"
