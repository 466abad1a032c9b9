#include "runtime/spu/spu.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "config/crc32.h"
#include "runtime/core/debug_tap.h"
#include "runtime/core/clock.h"
#include "runtime/core/interrupts.h"
#include "runtime/spu/audio_taps.h"
#include "runtime/spu/spu_shadow.h"
#include "runtime/core/le_bytes.h"

namespace {

constexpr uint32_t kBase = 0x1F801C00;
constexpr uint32_t kRamMask = SPU_RAM_BYTES - 1;

// Register offsets.
constexpr uint32_t kMainL = 0x180, kMainR = 0x182, kRevOutL = 0x184, kRevOutR = 0x186;
constexpr uint32_t kKonLo = 0x188, kKonHi = 0x18A, kKoffLo = 0x18C, kKoffHi = 0x18E;
constexpr uint32_t kNonLo = 0x194, kEonLo = 0x198, kEndxLo = 0x19C, kEndxHi = 0x19E;
constexpr uint32_t kRevBase = 0x1A2, kIrqAddr = 0x1A4, kTransferAddr = 0x1A6, kTransferData = 0x1A8;
constexpr uint32_t kCtrl = 0x1AA, kStatus = 0x1AE, kCdL = 0x1B0, kCdR = 0x1B2, kCurMainL = 0x1B8,
                   kCurMainR = 0x1BA;

// Control bits.
constexpr uint16_t kCtrlEnable = 0x8000, kCtrlReverb = 0x80, kCtrlIrq = 0x40, kCtrlCdReverb = 0x4,
                   kCtrlCd = 0x1;

enum : uint8_t { kAttack, kDecay, kSustain, kRelease };
enum : uint8_t { kEvKeyOn = 1, kEvKeyOff, kEvEndStop, kEvEndLoop, kEvIrq };

struct CdRing {
    int16_t frames[SPU_CD_RING_FRAMES * 2];
    uint32_t read_pos, write_pos, count;
    uint64_t pushed, overflow, underflow;
};

// Machine state: everything the snapshot section carries, plus sound RAM and the CD ring.
struct SpuState {
    uint8_t ram[SPU_RAM_BYTES];
    uint16_t regs[256];
    SpuVoice voices[24];
    SpuSweep sweep_voice[24][2];
    SpuSweep sweep_main[2];
    uint32_t endx_latch, kon_latch, koff_latch;
    uint8_t irq_flag;
    int32_t transfer_addr;
    int32_t capture_pos;
    uint16_t noise_lfsr;
    int32_t noise_timer;
    int32_t rev_cur;
    uint8_t rev_phase;
    int32_t rev_in_hold_l, rev_in_hold_r, rev_out_l, rev_out_r;
    uint32_t key_on_count;
};

// Diagnostics: statistics and the event log; nothing the mix depends on.
struct SpuDiag {
    uint64_t render_frames, nonzero_frames;
    int32_t last_peak, peak;
    uint64_t event_seq, event_idx;
    SpuEvent events[SPU_EVENT_RING];
    int16_t dry[2048 * 2];
    uint8_t* digest_scratch;
};

SpuState s;
CdRing s_cd;
SpuDiag d;

constexpr int16_t kFilter[5][2] = {{0, 0}, {60, 0}, {115, -52}, {98, -55}, {122, -60}};

inline int32_t clamp16(int64_t v) { return int32_t(v < -32768 ? -32768 : v > 32767 ? 32767 : v); }
inline uint16_t reg(uint32_t off) { return s.regs[(off >> 1) & 0xFF]; }
inline int16_t sreg(uint32_t off) { return int16_t(s.regs[(off >> 1) & 0xFF]); }
inline uint32_t voice_reg(int v, uint32_t r) { return uint32_t(v) * 16 + r; }

inline int16_t eff_volume(uint16_t r, const SpuSweep& sw) {
    return (r & 0x8000) ? sw.level : int16_t(uint16_t(r << 1));
}

inline void put_ram16(uint32_t a, int32_t v) {
    s.ram[a & kRamMask] = uint8_t(v);
    s.ram[(a + 1) & kRamMask] = uint8_t(uint32_t(v) >> 8);
}

void log_event(uint8_t kind, uint8_t voice, uint32_t address) {
    SpuEvent& e = d.events[d.event_idx & (SPU_EVENT_RING - 1)];
    e.seq = d.event_seq;
    e.frame = uint32_t(s_frame_count);
    e.kind = kind;
    e.voice = voice;
    e.address = address;
    if (voice < 24) {
        e.pitch = reg(voice_reg(voice, 4));
        e.adsr = reg(voice_reg(voice, 8)) | uint32_t(reg(voice_reg(voice, 0xA))) << 16;
        e.volume = reg(voice_reg(voice, 0)) | uint32_t(reg(voice_reg(voice, 2))) << 16;
    } else {
        e.pitch = 0;
        e.adsr = 0;
        e.volume = 0;
    }
    ++d.event_seq;
    ++d.event_idx;
}

// The SPU interrupt: raised when an access touches the 8-byte unit irq_addr names.
void irq_check(uint32_t addr, uint32_t bytes) {
    if (!(reg(kCtrl) & kCtrlIrq) || s.irq_flag) return;
    const uint32_t unit = reg(kIrqAddr);
    const uint32_t first = addr >> 3, last = (addr + bytes - 1) >> 3;
    if (unit < first || unit > last) return;
    s.irq_flag = 1;
    psx_irq_raise(9, unit * 8);
    log_event(kEvIrq, 0xFF, unit * 8);
}

// --- Envelope rate rule, shared by the ADSR and the volume sweeps ---

struct Rate {
    int32_t step;
    int32_t inc;
};

inline __attribute__((always_inline)) Rate rate_for(int r, bool decreasing, bool exponential, int32_t level,
                                                 int slowest) {
    const int shift = r >> 2, bits = r & 3;
    const int32_t unadjusted = r < 48 ? 0x8000 : (0x8000 >> (shift - 11));
    int32_t inc = unadjusted;
    if (inc == 0 && r != slowest) inc = 1;
    int32_t step = decreasing ? -8 + bits : 7 - bits;
    if (r < 44) step <<= (11 - shift);
    if (exponential && decreasing) {
        step = (level * step) >> 15;
    } else if (exponential && level >= 0x6000) {
        if (r < 40) {
            step >>= 2;
        } else if (r < 44) {
            step >>= 1;
            inc = 0x4000;
        } else {
            inc = unadjusted >> 2;
            if (inc == 0 && r != 127) inc = 1;
        }
    }
    return {step, inc};
}

// Counter overflow: true when the level moves this frame.
inline bool tick(int32_t& counter, int32_t inc) {
    counter += inc;
    if (!(counter & 0x8000)) return false;
    counter = 0;
    return true;
}

// The envelope's rate for the current phase and level; an attack at full level becomes the
// decay first. It changes only when the level or the phase moves.
Rate env_rate(SpuVoice& v, uint16_t lo, uint16_t hi) {
    if (v.env_phase == kAttack && v.env == 0x7FFF) v.env_phase = kDecay;
    const int32_t old = v.env;
    switch (v.env_phase) {
        case kAttack: return rate_for((lo >> 8) & 0x7F, false, (lo & 0x8000) != 0, old, 127);
        case kDecay: return rate_for(4 * ((lo >> 4) & 0xF), true, true, old, -1);
        case kSustain: return rate_for((hi >> 6) & 0x7F, (hi & 0x4000) != 0, (hi & 0x8000) != 0, old, 127);
        default: return rate_for(4 * (hi & 0x1F), true, (hi & 0x20) != 0, old, 124);
    }
}

// The level's move when the rate counter overflows.
void env_move(SpuVoice& v, uint16_t lo, uint16_t hi, int32_t step) {
    const int32_t old = v.env;
    const int16_t n = int16_t(old + step);
    switch (v.env_phase) {
        case kAttack: v.env = (n < 0 && old >= 0) ? int16_t(0x7FFF) : n; return;
        case kDecay: {
            const int16_t c = n < 0 ? int16_t(0) : n;
            v.env = c;
            if (uint16_t(c) < ((lo & 0xF) + 1) * 0x800) v.env_phase = kSustain;
            return;
        }
        case kSustain: v.env = n < 0 ? ((hi & 0x4000) ? int16_t(0) : int16_t(0x7FFF)) : n; return;
        default: v.env = n < 0 ? int16_t(0) : n; return;
    }
}

void key_on(int idx) {
    SpuVoice& v = s.voices[idx];
    std::memset(&v.decoded, 0, sizeof(SpuVoice) - offsetof(SpuVoice, decoded));
    v.active = 1;
    v.cur_addr = int32_t(reg(voice_reg(idx, 6)) & 0xFFFE) * 8;
    v.repeat_addr = int32_t(reg(voice_reg(idx, 0xE)) & 0xFFFE) * 8;
    v.sample_idx = 28;
    ++s.key_on_count;
    s.endx_latch &= ~(1u << idx);
    log_event(kEvKeyOn, uint8_t(idx), uint32_t(v.cur_addr));
}

void key_off(int idx) {
    SpuVoice& v = s.voices[idx];
    if (!v.active) return;
    log_event(kEvKeyOff, uint8_t(idx), uint32_t(v.cur_addr));
    v.env_phase = kRelease;
    v.env_counter = 0;
}

// --- The mix of one render call, in chunks: every voice over the whole chunk, then the
// per-frame work (capture, reverb, output) over the same frames ---

constexpr int kChunk = 512;


// Keys order what happens within a chunk as the hardware does it, frame by frame: the
// voices 0 to 23, the four capture writes, then the reverb accesses. Odd keys are
// interrupt checks, even keys the voice's block events before them.
inline uint32_t order_key(int frame, int stage) { return (uint32_t(frame) * 64 + uint32_t(stage)) * 2; }
constexpr int kStageCapture = 24, kStageReverb = 28;

struct PendingEvent {
    uint32_t key;
    uint8_t kind, voice;
    uint32_t address;
};

// The interrupt address watch of a chunk: the earliest access that touches the unit wins.
// Registers cannot change while a chunk renders, so the flag is raised once, at its end.
struct IrqWatch {
    bool armed;
    uint32_t unit;
    uint32_t hit;  // key of the earliest hit, kNoHit for none
};
constexpr uint32_t kNoHit = 0xFFFFFFFFu;

// One frame's voice sums: dry left, dry right, reverb input left, right.
struct alignas(16) VoiceSums {
    int32_t v[4];
};

// A voice's volumes as the sums take them: left, right, and the same again when the voice
// feeds the reverb (else 0), each in the low half of a 32-bit lane.
struct alignas(16) SumVolumes {
    int16_t v[8];
};
inline SumVolumes sum_volumes(int32_t vl, int32_t vr, bool reverb) {
    return {{int16_t(vl), 0, int16_t(vr), 0, int16_t(reverb ? vl : 0), 0, int16_t(reverb ? vr : 0), 0}};
}

// sums += (volume * out) >> 15 per lane, the products exact in 32 bits.
inline void add_voice(VoiceSums& sums, const SumVolumes& vol, int32_t out) {
#if defined(__SSE2__)
    const __m128i p = _mm_madd_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(vol.v)),
                                     _mm_set1_epi32(int32_t(uint32_t(out) & 0xFFFFu)));
    __m128i* acc = reinterpret_cast<__m128i*>(sums.v);
    _mm_store_si128(acc, _mm_add_epi32(_mm_load_si128(acc), _mm_srai_epi32(p, 15)));
#else
    for (int k = 0; k < 4; ++k) sums.v[k] += (int32_t(vol.v[2 * k]) * int16_t(out)) >> 15;
#endif
}

// The interpolation weights of one phase step, in the order of the four samples they weigh.
struct alignas(8) GaussRow {
    int16_t w[4];
};
struct GaussRows {
    GaussRow row[256];
    GaussRows() {
        const int16_t* g = spu_gauss_table;
        for (int i = 0; i < 256; ++i) row[i] = {{g[0xFF - i], g[0x1FF - i], g[0x100 + i], g[i]}};
    }
};

// Four neighbouring samples weighed by the row, >> 15. No sum can overflow: the weights of
// a row add up to less than 32,768 in magnitude.
inline int32_t interpolate(const GaussRow& row, const int16_t* d) {
#if defined(__SSE2__)
    const __m128i p = _mm_madd_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row.w)),
                                     _mm_loadl_epi64(reinterpret_cast<const __m128i*>(d)));
    return _mm_cvtsi128_si32(_mm_add_epi32(p, _mm_shuffle_epi32(p, 1))) >> 15;
#else
    return (row.w[0] * d[0] + row.w[1] * d[1] + row.w[2] * d[2] + row.w[3] * d[3]) >> 15;
#endif
}

struct Mix {
    IrqWatch irq;
    std::vector<PendingEvent> events;
    VoiceSums sum[kChunk];
    int32_t cap[3][kChunk];  // voices 1 and 3, then the other voices' (unread)
    int16_t noise[kChunk];
};
Mix mx;

void watch_begin() {
    mx.irq.armed = (reg(kCtrl) & kCtrlIrq) && !s.irq_flag;
    mx.irq.unit = reg(kIrqAddr);
    mx.irq.hit = kNoHit;
}

inline void watch(uint32_t addr, uint32_t bytes, uint32_t key) {
    if (!mx.irq.armed || key >= mx.irq.hit) return;
    const uint32_t unit = mx.irq.unit;
    if (unit < (addr >> 3) || unit > ((addr + bytes - 1) >> 3)) return;
    mx.irq.hit = key;
}

// Raises the chunk's interrupt and logs its events in hardware order.
void watch_settle() {
    if (mx.irq.hit != kNoHit) {
        mx.events.push_back({mx.irq.hit, kEvIrq, 0xFF, mx.irq.unit * 8});
        s.irq_flag = 1;
        psx_irq_raise(9, mx.irq.unit * 8);
        mx.irq.armed = false;
        mx.irq.hit = kNoHit;
    }
    if (mx.events.empty()) return;
    std::sort(mx.events.begin(), mx.events.end(),
              [](const PendingEvent& a, const PendingEvent& b) { return a.key < b.key; });
    for (const PendingEvent& e : mx.events) log_event(e.kind, e.voice, e.address);
    mx.events.clear();
}

void fetch_block(SpuVoice& v, int idx, uint32_t key) {
    uint32_t addr = uint32_t((v.flags & 1) ? v.repeat_addr : v.cur_addr) & kRamMask;
    if (addr > 0x7FFF0) addr = 0;
    if (v.flags & 1) {
        if (v.flags & 2) {
            mx.events.push_back({key, kEvEndLoop, uint8_t(idx), uint32_t(v.repeat_addr)});
        } else {
            mx.events.push_back({key, kEvEndStop, uint8_t(idx), uint32_t(v.repeat_addr)});
            v.env_phase = kRelease;
            v.env = 0;
            v.env_counter = 0;
        }
    }
    watch(addr, 16, key + 1);
    v.prev_tail[0] = v.decoded[25];
    v.prev_tail[1] = v.decoded[26];
    v.prev_tail[2] = v.decoded[27];
    const uint8_t* block = s.ram + addr;
    spu_decode_block(block, v.decoded, &v.hist1, &v.hist2);
    const uint8_t flags = block[1];
    if (flags & 4) {
        v.repeat_addr = int32_t(addr);
        s.regs[(voice_reg(idx, 0xE) >> 1)] = uint16_t(addr >> 3);
    }
    v.flags = flags;
    v.sample_idx = 0;
    v.cur_addr = int32_t((addr + 16) & kRamMask);
    if (flags & 1) s.endx_latch |= 1u << idx;
}

inline void step_voice_sweeps(int idx, uint16_t vreg_l, uint16_t vreg_r) {
    if (vreg_l & 0x8000) sweep_env_step(&s.sweep_voice[idx][0], vreg_l);
    if (vreg_r & 0x8000) sweep_env_step(&s.sweep_voice[idx][1], vreg_r);
}

// One voice over frames [0, n) of the chunk, added into the chunk's sums. kPlain: fixed volumes, no noise and no shadow tap, the usual case.
template <bool kPlain>
void run_voice(int idx, int n, uint32_t pitch, bool noise, bool reverb, SpuShadowFrame* tap,
               int tap_frames) {
    SpuVoice& v = s.voices[idx];
    const uint16_t lo = reg(voice_reg(idx, 8)), hi = reg(voice_reg(idx, 0xA));
    const uint16_t vreg_l = reg(voice_reg(idx, 0)), vreg_r = reg(voice_reg(idx, 2));
    const bool sweep = !kPlain && ((vreg_l | vreg_r) & 0x8000);
    int32_t vl = eff_volume(vreg_l, s.sweep_voice[idx][0]), vr = eff_volume(vreg_r, s.sweep_voice[idx][1]);
    int32_t* cap = idx == 1 ? mx.cap[0] : idx == 3 ? mx.cap[1] : mx.cap[2];
    static const GaussRows rows;
    SumVolumes vols = sum_volumes(vl, vr, reverb);
    // The previous block's last three samples, then this block's 28: the four taps of the
    // interpolation are always four neighbours here.
    int16_t buf[31];
    std::memcpy(buf, v.prev_tail, sizeof v.prev_tail);
    std::memcpy(buf + 3, v.decoded, sizeof v.decoded);
    uint32_t phase = v.phase;
    int m = v.sample_idx;
    int32_t env = v.env, counter = v.env_counter;
    Rate rt{0, 0};
    bool rate_ok = false, check_off = true;
    // The next block; false when it moved the envelope (a block that ends the voice).
    const auto fetch = [&](int j) {
        const bool stops = (v.flags & 3) == 1;
        v.env = int16_t(env);
        v.env_counter = counter;
        fetch_block(v, idx, order_key(j, idx));
        env = v.env;
        counter = v.env_counter;
        m = 0;
        std::memcpy(buf, buf + 28, 3 * sizeof(int16_t));
        std::memcpy(buf + 3, v.decoded, sizeof v.decoded);
        if (stops) rate_ok = false, check_off = true;
        return !stops;
    };
    int j = 0;
    for (; j < n; ++j) {
        if (kPlain && rate_ok && !check_off && counter >= 0 && counter < 0x8000) {
            // Frames before the rate counter overflows: the level holds, only the samples move.
            int q = n - j;
            if (rt.inc > 0) q = std::min(q, (0x7FFF - counter) / rt.inc);
            const int end = j + q;
            for (; j < end; ++j) {
                if (m > 27 && !fetch(j)) break;
                counter += rt.inc;
                const int32_t out = std::min((interpolate(rows.row[(phase >> 4) & 0xFF], buf + m) * env) >> 15, 0x7FFF);
                phase += pitch;
                const uint32_t whole = std::min<uint32_t>(phase >> 12, uint32_t(28 - m));
                phase -= whole << 12;
                m += int(whole);
                add_voice(mx.sum[j], vols, out);
                cap[j] = out;
            }
            if (j == n) break;
        }
        if (sweep) {
            step_voice_sweeps(idx, vreg_l, vreg_r);
            vl = eff_volume(vreg_l, s.sweep_voice[idx][0]);
            vr = eff_volume(vreg_r, s.sweep_voice[idx][1]);
        }
        if (m > 27) fetch(j);
        int32_t sample;
        if (!kPlain && noise) {
            sample = mx.noise[j];
        } else {
            sample = interpolate(rows.row[(phase >> 4) & 0xFF], buf + m);
        }
        const int32_t out = std::min((sample * env) >> 15, 0x7FFF);
        if (!kPlain && tap && j < tap_frames) {
            SpuShadowVoice* tv = &tap[j].voices[idx];
            tv->s[0] = v.decoded[std::max(m - 1, 0)];
            tv->s[1] = v.decoded[m];
            tv->s[2] = v.decoded[std::min(m + 1, 27)];
            tv->s[3] = v.decoded[std::min(m + 2, 27)];
            tv->frac = float(phase) / 4096.0f;
            tv->env = uint16_t(env);
            tv->present = 1;
            tv->vol_l = int16_t(vl >> 1);
            tv->vol_r = int16_t(vr >> 1);
        }
        if (!rate_ok) {
            rt = env_rate(v, lo, hi);
            rate_ok = true;
        }
        counter += rt.inc;
        if (counter & 0x8000) {
            counter = 0;
            v.env = int16_t(env);
            env_move(v, lo, hi, rt.step);
            env = v.env;
            rate_ok = false;
            check_off = true;
        }
        const bool ends = check_off && v.env_phase == kRelease && env == 0;
        check_off = false;
        phase += pitch;
        // Whole samples passed, up to the end of the block.
        const uint32_t whole = std::min<uint32_t>(phase >> 12, uint32_t(28 - m));
        phase -= whole << 12;
        m += int(whole);
        if (sweep) vols = sum_volumes(vl, vr, reverb);
        add_voice(mx.sum[j], vols, out);
        cap[j] = out;
        if (ends) {
            v.active = 0;
            ++j;
            break;
        }
    }
    v.env = int16_t(env);
    v.env_counter = counter;
    v.phase = phase;
    v.sample_idx = m;
    // The volume sweeps of a voice that has ended still move.
    if (sweep)
        for (; j < n; ++j) step_voice_sweeps(idx, vreg_l, vreg_r);
}

// --- Reverb ---

// Where each reverb access of a step falls, as a displacement from the buffer address,
// worked out once per render: the registers cannot change during it.
enum RevTap {
    kSameLm, kSameLsrc, kSameL, kSameRm, kSameRsrc, kSameR,
    kDiffLm, kDiffLsrc, kDiffL, kDiffRm, kDiffRsrc, kDiffR,
    kCombL0, kCombR0 = kCombL0 + 4,
    kApf1Lm = kCombR0 + 4, kApf1L, kApf1Rm, kApf1R, kApf2Lm, kApf2L, kApf2Rm, kApf2R,
    kRevTaps
};

struct RevCtx {
    uint32_t base, size;
    uint32_t cur;  // rev_cur - base, within [0, size)
    uint32_t off[kRevTaps];
    int32_t in_l, in_r, iir, wall, comb[4], apf1, apf2, out_l, out_r;  // volumes
    bool watch;  // the interrupt unit lies in the work area
};

inline uint32_t wrap_mod(int64_t x, uint32_t size) {
    int64_t r = x % int64_t(size);
    if (r < 0) r += size;
    return uint32_t(r);
}

RevCtx rev_ctx() {
    RevCtx rc{};
    rc.base = uint32_t(reg(kRevBase)) * 8;
    rc.size = SPU_RAM_BYTES - rc.base;
    rc.cur = wrap_mod(int64_t(s.rev_cur) - int64_t(rc.base), rc.size);
    const auto at = [&](RevTap t, uint32_t a_reg, int64_t disp) { rc.off[t] = wrap_mod(int64_t(reg(a_reg)) * 8 + disp, rc.size); };
    const int64_t apf1 = -int64_t(reg(0x1C0)) * 8, apf2 = -int64_t(reg(0x1C2)) * 8;
    at(kSameLm, 0x1D4, -2), at(kSameLsrc, 0x1E0, 0), at(kSameL, 0x1D4, 0);
    at(kSameRm, 0x1D6, -2), at(kSameRsrc, 0x1E2, 0), at(kSameR, 0x1D6, 0);
    at(kDiffLm, 0x1E4, -2), at(kDiffLsrc, 0x1F2, 0), at(kDiffL, 0x1E4, 0);
    at(kDiffRm, 0x1E6, -2), at(kDiffRsrc, 0x1F0, 0), at(kDiffR, 0x1E6, 0);
    static const uint32_t kCombL[4] = {0x1D8, 0x1DC, 0x1E8, 0x1EC}, kCombR[4] = {0x1DA, 0x1DE, 0x1EA, 0x1EE};
    for (int k = 0; k < 4; ++k) {
        at(RevTap(kCombL0 + k), kCombL[k], 0);
        at(RevTap(kCombR0 + k), kCombR[k], 0);
        rc.comb[k] = sreg(0x1C6 + 2 * uint32_t(k));
    }
    at(kApf1Lm, 0x1F4, apf1), at(kApf1L, 0x1F4, 0), at(kApf1Rm, 0x1F6, apf1), at(kApf1R, 0x1F6, 0);
    at(kApf2Lm, 0x1F8, apf2), at(kApf2L, 0x1F8, 0), at(kApf2Rm, 0x1FA, apf2), at(kApf2R, 0x1FA, 0);
    rc.in_l = sreg(0x1FC), rc.in_r = sreg(0x1FE), rc.iir = sreg(0x1C4), rc.wall = sreg(0x1CE);
    rc.apf1 = sreg(0x1D0), rc.apf2 = sreg(0x1D2), rc.out_l = sreg(kRevOutL), rc.out_r = sreg(kRevOutR);
    rc.watch = mx.irq.armed && mx.irq.unit * 8 + 7 >= rc.base;
    return rc;
}

// The order of a step's sound-RAM accesses, with and without the writes.
constexpr uint8_t kRevOrderOn[] = {
    kSameLm, kSameLsrc, kSameL, kSameRm, kSameRsrc, kSameR, kDiffLm, kDiffLsrc, kDiffL, kDiffRm, kDiffRsrc, kDiffR,
    kCombL0, kCombL0 + 1, kCombL0 + 2, kCombL0 + 3, kCombR0, kCombR0 + 1, kCombR0 + 2, kCombR0 + 3,
    kApf1Lm, kApf1L, kApf1Lm, kApf1Rm, kApf1R, kApf1Rm, kApf2Lm, kApf2L, kApf2Lm, kApf2Rm, kApf2R, kApf2Rm};
constexpr uint8_t kRevOrderOff[] = {
    kSameLm, kSameLsrc, kSameRm, kSameRsrc, kDiffLm, kDiffLsrc, kDiffRm, kDiffRsrc,
    kCombL0, kCombL0 + 1, kCombL0 + 2, kCombL0 + 3, kCombR0, kCombR0 + 1, kCombR0 + 2, kCombR0 + 3,
    kApf1Lm, kApf1Lm, kApf1Rm, kApf1Rm, kApf2Lm, kApf2Lm, kApf2Rm, kApf2Rm};

inline int32_t vmul(int32_t vol, int64_t x) { return int32_t((int64_t(vol) * x) >> 15); }

// One reverb step; `key` orders its interrupt checks within the chunk.
void rev_step(RevCtx& rc, int32_t in_l, int32_t in_r, bool en, uint32_t key) {
    uint32_t loc[kRevTaps];
    for (int t = 0; t < kRevTaps; ++t) {
        uint32_t o = rc.off[t] + rc.cur;
        if (o >= rc.size) o -= rc.size;
        loc[t] = (rc.base + o) & ~1u;
    }
    if (rc.watch) {
        const uint8_t* order = en ? kRevOrderOn : kRevOrderOff;
        const size_t n = en ? sizeof kRevOrderOn : sizeof kRevOrderOff;
        for (size_t k = 0; k < n; ++k) watch(loc[order[k]], 2, key + 1 + 2 * uint32_t(k));
    }
    uint8_t* ram = s.ram;
    const auto rd = [&](RevTap t) {
        int16_t v;
        std::memcpy(&v, ram + loc[t], 2);
        return int32_t(v);
    };
    const auto wr = [&](RevTap t, int32_t value) {
        const int16_t v = int16_t(value);
        std::memcpy(ram + loc[t], &v, 2);
    };
    const int32_t L = vmul(rc.in_l, in_l), R = vmul(rc.in_r, in_r);
    // The same-side and cross reflections.
    const auto reflect = [&](RevTap m_at, RevTap src, RevTap dst, int32_t in) {
        const int32_t m = rd(m_at);
        if (!en) return;
        const int64_t x = int64_t(in) + vmul(rc.wall, rd(src)) - m;
        wr(dst, clamp16(m + vmul(rc.iir, x)));
    };
    reflect(kSameLm, kSameLsrc, kSameL, L);
    reflect(kSameRm, kSameRsrc, kSameR, R);
    reflect(kDiffLm, kDiffLsrc, kDiffL, L);
    reflect(kDiffRm, kDiffRsrc, kDiffR, R);
    // Comb taps 1 to 4, left then right, each product shifted before adding.
    int64_t lo = 0, ro = 0;
    for (int k = 0; k < 4; ++k) lo += vmul(rc.comb[k], rd(RevTap(kCombL0 + k)));
    for (int k = 0; k < 4; ++k) ro += vmul(rc.comb[k], rd(RevTap(kCombR0 + k)));
    const int32_t apf1_vol = rc.apf1, apf2_vol = rc.apf2;
    // All-pass 1, both sides.
    const int64_t a = rd(kApf1Lm);
    lo = clamp16(lo - vmul(apf1_vol, a));
    if (en) wr(kApf1L, int32_t(lo));
    const int64_t a2 = rd(kApf1Lm);
    const int64_t b = rd(kApf1Rm);
    ro = clamp16(ro - vmul(apf1_vol, b));
    if (en) wr(kApf1R, int32_t(ro));
    const int64_t b2 = rd(kApf1Rm);
    lo = vmul(apf1_vol, lo) + a2;
    // All-pass 2, left then right.
    const int64_t c = rd(kApf2Lm);
    lo = clamp16(lo - vmul(apf2_vol, c));
    if (en) wr(kApf2L, int32_t(lo));
    const int64_t c2 = rd(kApf2Lm);
    ro = vmul(apf1_vol, ro) + b2;
    const int64_t dd = rd(kApf2Rm);
    ro = clamp16(ro - vmul(apf2_vol, dd));
    if (en) wr(kApf2R, int32_t(ro));
    const int64_t d2 = rd(kApf2Rm);
    s.rev_out_l = vmul(rc.out_l, clamp16(c2 + vmul(apf2_vol, lo)));
    s.rev_out_r = vmul(rc.out_r, clamp16(d2 + vmul(apf2_vol, ro)));
    s.rev_cur = std::max(int32_t(rc.base), int32_t((uint32_t(s.rev_cur) + 2) & 0x7FFFE));
    rc.cur = uint32_t(s.rev_cur) - rc.base;
}

// One block with its prediction filter's weights as constants.
template <int kF>
inline void decode_filtered(const uint8_t* block, int shift, int16_t* out, int16_t* hist1, int16_t* hist2) {
    constexpr int32_t f0 = kFilter[kF][0], f1 = kFilter[kF][1];
    // A nibble in the top of a 32-bit word, shifted down arithmetically: the nibble in the
    // top of a 16-bit word shifted by `shift`.
    const int down = 16 + shift;
    int32_t h1 = *hist1, h2 = *hist2;
    // raw + ((p + 32) >> 6) == (p + 32 + raw * 64) >> 6: the sample's own term and the older
    // history's are added off the chain from one sample to the next.
    const auto predict = [](int32_t p) {
        const int32_t v = p >> 6;
        return __builtin_expect(v == int16_t(v), 1) ? v : std::clamp(v, -32768, 32767);
    };
    for (int i = 0; i < 28; i += 2) {
        const uint32_t byte = block[2 + i / 2];
        // Low nibble first.
        const int32_t raw0 = int32_t(byte << 28) >> down;
        const int32_t raw1 = int32_t((byte & 0xF0u) << 24) >> down;
        const int32_t v0 = predict(f0 * h1 + (f1 * h2 + 32 + raw0 * 64));
        const int32_t v1 = predict(f0 * v0 + (f1 * h1 + 32 + raw1 * 64));
        out[i] = int16_t(v0);
        out[i + 1] = int16_t(v1);
        h2 = v0;
        h1 = v1;
    }
    *hist1 = int16_t(h1);
    *hist2 = int16_t(h2);
}


constexpr size_t kVoiceBlock = 106, kVoicesAt = 512, kTailAt = 3056;

}  // namespace

extern "C" {

const int16_t spu_gauss_table[512] = {
#include "runtime/spu/spu_gauss.inc"
};

void spu_decode_block(const uint8_t block[16], int16_t out[28], int16_t* hist1, int16_t* hist2) {
    int shift = block[0] & 0xF;
    if (shift > 12) shift = 12;
    switch (block[0] >= 0x50 ? 0 : block[0] >> 4) {
        case 0: decode_filtered<0>(block, shift, out, hist1, hist2); break;
        case 1: decode_filtered<1>(block, shift, out, hist1, hist2); break;
        case 2: decode_filtered<2>(block, shift, out, hist1, hist2); break;
        case 3: decode_filtered<3>(block, shift, out, hist1, hist2); break;
        default: decode_filtered<4>(block, shift, out, hist1, hist2); break;
    }
}

void spu_init(void) {
    std::memset(&s, 0, sizeof s);
    d.render_frames = d.nonzero_frames = 0;
    d.last_peak = d.peak = 0;
    spu_event_reset();
    spu_cd_audio_reset();
    spu_shadow_tap_set_count(0);
    spu_shadow_reset();
}

uint8_t* spu_get_ram(void) { return s.ram; }
uint8_t* spu_get_ram_ptr(void) { return s.ram; }
uint32_t spu_get_ram_bytes(void) { return SPU_RAM_BYTES; }
uint32_t spu_ctrl_read(void) { return reg(kCtrl); }

void spu_write(uint32_t addr, uint32_t value) {
    const uint32_t off = addr - kBase;
    if (addr < kBase || off > 0x1FF) return;
    const uint16_t v16 = uint16_t(value);
    audio_trace_event(AUDIO_EV_REG, addr, v16);
    const uint32_t r = off & ~1u;
    s.regs[r >> 1] = v16;
    if (r < 0x180) {
        const int idx = int(r >> 4);
        switch (r & 0xF) {
            case 0x0:
            case 0x2: {
                SpuSweep& sw = s.sweep_voice[idx][(r & 2) >> 1];
                if (!(v16 & 0x8000)) sw.level = int16_t(uint16_t(v16 << 1));
                sw.counter = 0;
                break;
            }
            case 0xE: s.voices[idx].repeat_addr = int32_t((uint32_t(v16) * 8) & 0x7FFF0); break;
            default: break;
        }
        return;
    }
    switch (r) {
        case kMainL:
        case kMainR: {
            SpuSweep& sw = s.sweep_main[(r & 2) >> 1];
            if (!(v16 & 0x8000)) sw.level = int16_t(uint16_t(v16 << 1));
            sw.counter = 0;
            break;
        }
        case kKonLo:
        case kKonHi: {
            const bool hi = r == kKonHi;
            s.kon_latch = hi ? (s.kon_latch & 0xFFFF) | uint32_t(v16) << 16 : (s.kon_latch & 0xFFFF0000u) | v16;
            const int first = hi ? 16 : 0, n = hi ? 8 : 16;
            for (int b = 0; b < n; ++b)
                if (v16 >> b & 1) key_on(first + b);
            break;
        }
        case kKoffLo:
        case kKoffHi: {
            const bool hi = r == kKoffHi;
            s.koff_latch = hi ? (s.koff_latch & 0xFFFF) | uint32_t(v16) << 16 : (s.koff_latch & 0xFFFF0000u) | v16;
            const int first = hi ? 16 : 0, n = hi ? 8 : 16;
            for (int b = 0; b < n; ++b)
                if (v16 >> b & 1) key_off(first + b);
            break;
        }
        case kRevBase: s.rev_cur = int32_t(uint32_t(v16) * 8); break;
        case kTransferAddr:
            s.transfer_addr = int32_t(uint32_t(v16) * 8);
            if ((reg(kCtrl) & kCtrlIrq) && !s.irq_flag && v16 == reg(kIrqAddr)) irq_check(uint32_t(v16) * 8, 1);
            break;
        case kTransferData: {
            const uint32_t ta = uint32_t(s.transfer_addr);
            irq_check(ta, 2);
            if (ta + 1 <= 0x7FFFF) put_ram16(ta, v16);
            s.transfer_addr = int32_t((ta + 2) & kRamMask);
            break;
        }
        case kIrqAddr: irq_check(uint32_t(s.transfer_addr), 2); break;
        case kCtrl:
            if (!(v16 & kCtrlIrq))
                s.irq_flag = 0;
            else
                irq_check(uint32_t(s.transfer_addr), 2);
            break;
        default: break;
    }
}

uint32_t spu_read(uint32_t addr) {
    const uint32_t off = addr - kBase;
    if (addr < kBase || off > 0x3FF) return 0;
    const uint32_t r = off & ~1u;
    if (r >= 0x200) {
        if (r >= 0x260) return 0;
        const int idx = int((r - 0x200) / 4);
        const int side = (r & 2) ? 1 : 0;
        return uint16_t(eff_volume(reg(voice_reg(idx, side * 2)), s.sweep_voice[idx][side]));
    }
    if (r == kCurMainR) return uint16_t(eff_volume(reg(kMainR), s.sweep_main[1]));
    if (r == kCurMainL) return uint16_t(eff_volume(reg(kMainL), s.sweep_main[0]));
    if (r == kStatus) {
        const uint16_t c = reg(kCtrl);
        return (c & 0x3F) | (s.irq_flag ? 0x40u : 0u) | ((c & 0x20) << 2) | ((s.capture_pos & 0x200) ? 0x800u : 0u);
    }
    if (r < 0x180) {
        const int idx = int(r >> 4);
        const uint32_t vr = r & 0xF;
        if ((vr == 0 || vr == 2) && (reg(r) & 0x8000)) return uint16_t(s.sweep_voice[idx][vr >> 1].level);
        if (vr == 0xC) return uint16_t(s.voices[idx].env);
        return reg(r);
    }
    if ((r == kMainL || r == kMainR) && (reg(r) & 0x8000)) return uint16_t(s.sweep_main[(r & 2) >> 1].level);
    if (r == kEndxLo) return s.endx_latch & 0xFFFF;
    if (r == kEndxHi) return (s.endx_latch >> 16) & 0xFF;
    return reg(r);
}

void sweep_env_step(SpuSweep* sw, uint16_t r) {
    if (!sw || !(r & 0x8000)) return;
    const bool neg = (r & 0x1000) != 0;
    int32_t level = neg ? -int32_t(sw->level) : sw->level;
    level = std::clamp(level, 0, 0x7FFF);
    const Rate rt = rate_for(r & 0x7F, (r & 0x2000) != 0, (r & 0x4000) != 0, level, 127);
    if (!tick(sw->counter, rt.inc)) return;
    level = std::clamp(level + rt.step, 0, 0x7FFF);
    sw->level = int16_t(neg ? -level : level);
}

void reverb_step(int32_t in_l, int32_t in_r, int master_enable) {
    watch_begin();
    RevCtx rc = rev_ctx();
    rev_step(rc, in_l, in_r, master_enable != 0, order_key(0, kStageReverb));
    watch_settle();
}

void spu_cd_audio_push(const int16_t* frames, int count) {
    if (!frames || count <= 0) return;
    uint32_t n = uint32_t(count);
    if (n > SPU_CD_RING_FRAMES) {
        s_cd.overflow += n - SPU_CD_RING_FRAMES;
        frames += size_t(n - SPU_CD_RING_FRAMES) * 2;
        n = SPU_CD_RING_FRAMES;
    }
    if (s_cd.count + n > SPU_CD_RING_FRAMES) {
        const uint32_t excess = s_cd.count + n - SPU_CD_RING_FRAMES;
        s_cd.read_pos = (s_cd.read_pos + excess) % SPU_CD_RING_FRAMES;
        s_cd.overflow += excess;
        s_cd.count = SPU_CD_RING_FRAMES - n;
    }
    const uint32_t first = std::min(n, SPU_CD_RING_FRAMES - s_cd.write_pos);
    std::memcpy(&s_cd.frames[s_cd.write_pos * 2], frames, size_t(first) * 4);
    if (n > first) std::memcpy(&s_cd.frames[0], frames + size_t(first) * 2, size_t(n - first) * 4);
    s_cd.write_pos = (s_cd.write_pos + n) % SPU_CD_RING_FRAMES;
    s_cd.count += n;
    s_cd.pushed += n;
    audio_trace_pcm(1, frames, int(n));
    audio_trace_event(AUDIO_EV_CD_PUSH, uint32_t(psx_cycle_count), s_cd.count);
}

void spu_cd_audio_reset(void) {
    // Only the frames ever written need zeroing: the rest of the ring is still zero.
    if (s_cd.pushed) std::memset(s_cd.frames, 0, sizeof s_cd.frames);
    s_cd.read_pos = s_cd.write_pos = s_cd.count = 0;
    s_cd.pushed = s_cd.overflow = s_cd.underflow = 0;
}

uint32_t spu_cd_audio_queued(void) { return s_cd.count; }

uint32_t spu_cd_audio_copy(int16_t* out, uint32_t max_frames) {
    const uint32_t n = std::min(s_cd.count, max_frames);
    if (!out) return 0;
    const uint32_t first = std::min(n, SPU_CD_RING_FRAMES - s_cd.read_pos);
    std::memcpy(out, &s_cd.frames[s_cd.read_pos * 2], size_t(first) * 4);
    if (n > first) std::memcpy(out + size_t(first) * 2, &s_cd.frames[0], size_t(n - first) * 4);
    return n;
}

void spu_cd_audio_refill(const int16_t* frames, uint32_t count) {
    spu_cd_audio_reset();
    const uint32_t n = std::min(count, SPU_CD_RING_FRAMES);
    if (!frames || n == 0) return;
    std::memcpy(s_cd.frames, frames, size_t(n) * 4);
    s_cd.write_pos = n % SPU_CD_RING_FRAMES;
    s_cd.count = n;
    s_cd.pushed = n;
}

void spu_render(int16_t* frames, int count) {
    if (!frames || count < 1) return;
    const uint16_t ctrl = reg(kCtrl);
    const bool enabled = (ctrl & kCtrlEnable) != 0, cd_on = (ctrl & kCtrlCd) != 0;
    const bool cd_rev = cd_on && (ctrl & kCtrlCdReverb), rev_master = (ctrl & kCtrlReverb) != 0;
    const int noise_step = (ctrl >> 8) & 3, noise_shift = (ctrl >> 10) & 0xF;
    bool any_active = false;
    for (const SpuVoice& v : s.voices) any_active |= v.active != 0;
    any_active &= enabled;
    const int32_t cd_vol_l = sreg(kCdL), cd_vol_r = sreg(kCdR);
    // Registers do not change while a call renders: what every frame reads, read once.
    const uint32_t eon = reg(kEonLo) | uint32_t(reg(kEonLo + 2)) << 16;
    const uint32_t non = reg(kNonLo) | uint32_t(reg(kNonLo + 2)) << 16;
    uint32_t sweeping = 0, pitch[24];
    for (int v = 0; v < 24; ++v) {
        if ((reg(voice_reg(v, 0)) | reg(voice_reg(v, 2))) & 0x8000) sweeping |= 1u << v;
        pitch[v] = reg(voice_reg(v, 4)) & 0x3FFFu;
    }
    const bool shadow = spu_shadow_enabled() != 0;
    SpuShadowFrame* tap = shadow ? spu_shadow_tap_buffer() : nullptr;
    if (tap) {
        spu_shadow_tap_set_count(0);
        std::memset(tap, 0, sizeof(SpuShadowFrame) * size_t(std::min(count, SPU_SHADOW_TAP_FRAMES)));
    }
    if (!enabled) {
        std::memset(frames, 0, size_t(count) * 4);
        std::memset(d.dry, 0, size_t(std::min(count, 2048)) * 4);
    }
    watch_begin();
    RevCtx rc = rev_ctx();
    // Capture writes can only meet the interrupt unit in the first 4 KiB.
    const bool capture_watch = mx.irq.unit < 0x200;
    for (int i0 = 0; enabled && i0 < count; i0 += kChunk) {
        const int n = std::min(kChunk, count - i0);
        // The noise level each frame's voices see, then its step.
        for (int j = 0; j < n; ++j) {
            mx.noise[j] = int16_t(s.noise_lfsr);
            s.noise_timer -= noise_step + 4;
            if (s.noise_timer < 0) {
                const uint16_t nz = s.noise_lfsr;
                const uint16_t bit = ((nz >> 15) ^ (nz >> 12) ^ (nz >> 11) ^ (nz >> 10) ^ 1) & 1;
                s.noise_lfsr = uint16_t((nz << 1) | bit);
                s.noise_timer += 0x20000 >> noise_shift;
                if (s.noise_timer < 0) s.noise_timer += 0x20000 >> noise_shift;
            }
        }
        std::memset(mx.sum, 0, sizeof(VoiceSums) * size_t(n));
        std::memset(mx.cap, 0, sizeof mx.cap[0] * 2);
        SpuShadowFrame* ctap = (tap && i0 < SPU_SHADOW_TAP_FRAMES) ? tap + i0 : nullptr;
        const int tap_frames = ctap ? std::min(n, SPU_SHADOW_TAP_FRAMES - i0) : 0;
        if (any_active) {
            for (int v = 0; v < 24; ++v) {
                const bool sw = (sweeping >> v) & 1, nz = (non >> v) & 1, rev = (eon >> v) & 1;
                if (!s.voices[v].active) {
                    if (sw)
                        for (int j = 0; j < n; ++j)
                            step_voice_sweeps(v, reg(voice_reg(v, 0)), reg(voice_reg(v, 2)));
                    continue;
                }
                if (!sw && !nz && !ctap)
                    run_voice<true>(v, n, pitch[v], false, rev, nullptr, 0);
                else
                    run_voice<false>(v, n, pitch[v], nz, rev, ctap, tap_frames);
            }
        }
        for (int j = 0; j < n; ++j) {
            const int i = i0 + j;
            const int32_t mvl = eff_volume(reg(kMainL), s.sweep_main[0]);
            const int32_t mvr = eff_volume(reg(kMainR), s.sweep_main[1]);
            sweep_env_step(&s.sweep_main[0], reg(kMainL));
            sweep_env_step(&s.sweep_main[1], reg(kMainR));
            int32_t cdl = 0, cdr = 0;
            if (s_cd.count > 0) {
                cdl = s_cd.frames[s_cd.read_pos * 2];
                cdr = s_cd.frames[s_cd.read_pos * 2 + 1];
                if (++s_cd.read_pos == SPU_CD_RING_FRAMES) s_cd.read_pos = 0;
                --s_cd.count;
            } else if (cd_on && s_cd.pushed > 0) {
                ++s_cd.underflow;
            }
            const uint32_t cp = uint32_t(s.capture_pos);
            if (capture_watch)
                for (uint32_t k = 0; k < 4; ++k) watch(0x400 * k + cp, 2, order_key(j, kStageCapture + int(k)) + 1);
            const int16_t capv[4] = {int16_t(cdl), int16_t(cdr), int16_t(mx.cap[0][j]), int16_t(mx.cap[1][j])};
            for (uint32_t k = 0; k < 4; ++k) std::memcpy(s.ram + 0x400 * k + cp, &capv[k], 2);
            s.capture_pos = int32_t((cp + 2) & 0x3FF);
            int64_t rev_l = mx.sum[j].v[2], rev_r = mx.sum[j].v[3];
            const int32_t cd_mix_l = (cd_vol_l * cdl) >> 15, cd_mix_r = (cd_vol_r * cdr) >> 15;
            if (cd_rev) {
                rev_l += cd_mix_l;
                rev_r += cd_mix_r;
            }
            int64_t rout_l, rout_r;
            if (s.rev_phase == 0) {
                s.rev_in_hold_l = int32_t(rev_l);
                s.rev_in_hold_r = int32_t(rev_r);
                rout_l = s.rev_out_l;
                rout_r = s.rev_out_r;
                s.rev_phase = 1;
            } else {
                const int32_t old_l = s.rev_out_l, old_r = s.rev_out_r;
                rev_step(rc, clamp16((rev_l + s.rev_in_hold_l) >> 1), clamp16((rev_r + s.rev_in_hold_r) >> 1),
                         rev_master, order_key(j, kStageReverb));
                rout_l = (int64_t(old_l) + s.rev_out_l) >> 1;
                rout_r = (int64_t(old_r) + s.rev_out_r) >> 1;
                s.rev_phase = 0;
            }
            const int64_t dry_l = mx.sum[j].v[0], dry_r = mx.sum[j].v[1];
            const int64_t sum_l = rout_l + dry_l + (cd_on ? cd_mix_l : 0);
            const int64_t sum_r = rout_r + dry_r + (cd_on ? cd_mix_r : 0);
            const int64_t pl = int64_t(clamp16(sum_l)) * mvl, pr = int64_t(clamp16(sum_r)) * mvr;
            int16_t* outp = frames + size_t(i) * 2;
            outp[0] = int16_t(pl > 0x3FFF7FFF ? 0x7FFF : pl >> 15);
            outp[1] = int16_t(pr > 0x3FFF7FFF ? 0x7FFF : pr >> 15);
            if (i < 2048) {
                d.dry[i * 2] = int16_t(clamp16(dry_l));
                d.dry[i * 2 + 1] = int16_t(clamp16(dry_r));
            }
            if (tap && i < SPU_SHADOW_TAP_FRAMES) {
                SpuShadowFrame* tf = tap + i;
                tf->main_l = int16_t(mvl >> 1);
                tf->main_r = int16_t(mvr >> 1);
                tf->spu_enabled = 1;
                spu_shadow_tap_set_count(i + 1);
            }
        }
        watch_settle();
    }
    uint64_t nonzero = 0;
    int32_t call_peak = 0;
    for (int i = 0; i < count; ++i) {
        const int32_t l = std::abs(int32_t(frames[2 * i])), r = std::abs(int32_t(frames[2 * i + 1]));
        if (l | r) ++nonzero;
        call_peak = std::max(call_peak, std::max(l, r));
    }
    d.render_frames += uint64_t(count);
    d.nonzero_frames += nonzero;
    d.last_peak = call_peak;
    d.peak = std::max(d.peak, call_peak);
    spu_shadow_process(frames, count);
    audio_trace_pcm(0, frames, count);
    if (enabled) {
        const int n = std::min(count, 2048);
        audio_trace_pcm(3, d.dry, n);
        static const int16_t kSilence[2048 * 2] = {};
        for (int left = count - n; left > 0; left -= 2048) audio_trace_pcm(3, kSilence, std::min(left, 2048));
    }
}

// --- DMA channel 4 ---

void spu_dma_write(uint32_t word) {
    const uint32_t ta = uint32_t(s.transfer_addr);
    irq_check(ta, 4);
    if (ta + 3 <= 0x7FFFF) {
        for (int i = 0; i < 4; ++i) s.ram[ta + i] = uint8_t(word >> (8 * i));
    }
    s.transfer_addr = int32_t((ta + 4) & kRamMask);
}

uint32_t spu_dma_read(void) {
    const uint32_t ta = uint32_t(s.transfer_addr);
    irq_check(ta, 4);
    uint32_t w = 0;
    if (ta + 3 <= 0x7FFFF) w = le::get32(s.ram + ta);
    s.transfer_addr = int32_t((ta + 4) & kRamMask);
    return w;
}

int spu_dma_ready(void) { return 1; }

// --- The save-state section ---

uint32_t spu_snapshot_bytes(void) { return SPU_SNAPSHOT_BYTES; }

void spu_snapshot_write(uint8_t* b) {
    if (!b) return;
    for (int i = 0; i < 256; ++i) le::put16(b + 2 * i, s.regs[i]);
    for (int vi = 0; vi < 24; ++vi) {
        uint8_t* p = b + kVoicesAt + size_t(vi) * kVoiceBlock;
        const SpuVoice& v = s.voices[vi];
        le::put32(p + 0, uint32_t(v.active));
        le::put32(p + 4, uint32_t(v.cur_addr));
        le::put32(p + 8, uint32_t(v.repeat_addr));
        for (int k = 0; k < 28; ++k) le::put16(p + 12 + 2 * k, uint16_t(v.decoded[k]));
        for (int k = 0; k < 3; ++k) le::put16(p + 68 + 2 * k, uint16_t(v.prev_tail[k]));
        le::put32(p + 74, uint32_t(v.sample_idx));
        le::put32(p + 78, v.phase);
        le::put16(p + 82, uint16_t(v.hist1));
        le::put16(p + 84, uint16_t(v.hist2));
        p[86] = v.flags;
        le::put16(p + 87, uint16_t(v.env));
        le::put32(p + 89, uint32_t(v.env_counter));
        p[93] = v.env_phase;
        le::put16(p + 94, uint16_t(s.sweep_voice[vi][0].level));
        le::put32(p + 96, uint32_t(s.sweep_voice[vi][0].counter));
        le::put16(p + 100, uint16_t(s.sweep_voice[vi][1].level));
        le::put32(p + 102, uint32_t(s.sweep_voice[vi][1].counter));
    }
    uint8_t* t = b + kTailAt;
    le::put32(t + 0, uint32_t(s.transfer_addr));
    le::put32(t + 4, s.key_on_count);
    le::put32(t + 8, s.endx_latch);
    le::put32(t + 12, s.kon_latch);
    le::put32(t + 16, s.koff_latch);
    t[20] = s.irq_flag;
    le::put16(t + 21, s.noise_lfsr);
    le::put32(t + 23, uint32_t(s.noise_timer));
    le::put32(t + 27, uint32_t(s.rev_cur));
    t[31] = s.rev_phase;
    le::put32(t + 32, uint32_t(s.rev_in_hold_l));
    le::put32(t + 36, uint32_t(s.rev_in_hold_r));
    le::put32(t + 40, uint32_t(s.rev_out_l));
    le::put32(t + 44, uint32_t(s.rev_out_r));
    le::put32(t + 48, uint32_t(s.capture_pos));
    le::put16(t + 52, uint16_t(s.sweep_main[0].level));
    le::put32(t + 54, uint32_t(s.sweep_main[0].counter));
    le::put16(t + 58, uint16_t(s.sweep_main[1].level));
    le::put32(t + 60, uint32_t(s.sweep_main[1].counter));
}

int spu_snapshot_read(const uint8_t* b, size_t length) {
    if (!b || length != SPU_SNAPSHOT_BYTES) return 0;
    // Every value is checked against what the SPU can hold before anything changes.
    auto counter_ok = [](int32_t c) { return c >= 0 && c < 0x8000; };
    static uint16_t regs[256];
    static SpuVoice voices[24];
    static SpuSweep sweeps[24][2], mains[2];
    for (int i = 0; i < 256; ++i) regs[i] = le::get16(b + 2 * i);
    for (int vi = 0; vi < 24; ++vi) {
        const uint8_t* p = b + kVoicesAt + size_t(vi) * kVoiceBlock;
        SpuVoice& v = voices[vi];
        v.active = int32_t(le::get32(p + 0));
        v.cur_addr = int32_t(le::get32(p + 4));
        v.repeat_addr = int32_t(le::get32(p + 8));
        for (int k = 0; k < 28; ++k) v.decoded[k] = int16_t(le::get16(p + 12 + 2 * k));
        for (int k = 0; k < 3; ++k) v.prev_tail[k] = int16_t(le::get16(p + 68 + 2 * k));
        v.sample_idx = int32_t(le::get32(p + 74));
        v.phase = le::get32(p + 78);
        v.hist1 = int16_t(le::get16(p + 82));
        v.hist2 = int16_t(le::get16(p + 84));
        v.flags = p[86];
        v.env = int16_t(le::get16(p + 87));
        v.env_counter = int32_t(le::get32(p + 89));
        v.env_phase = p[93];
        sweeps[vi][0] = {int16_t(le::get16(p + 94)), int32_t(le::get32(p + 96))};
        sweeps[vi][1] = {int16_t(le::get16(p + 100)), int32_t(le::get32(p + 102))};
        if (v.active < 0 || v.active > 1) return 0;
        if (v.cur_addr < 0 || v.cur_addr > 0x7FFFF || v.repeat_addr < 0 || v.repeat_addr > 0x7FFFF) return 0;
        if (v.sample_idx < 0 || v.sample_idx > 28) return 0;
        if (v.phase > 0x1FFFF) return 0;
        if (v.env < 0 || v.env_phase > kRelease || !counter_ok(v.env_counter)) return 0;
        if (!counter_ok(sweeps[vi][0].counter) || !counter_ok(sweeps[vi][1].counter)) return 0;
    }
    const uint8_t* t = b + kTailAt;
    const int32_t transfer_addr = int32_t(le::get32(t + 0));
    const uint32_t endx = le::get32(t + 8);
    const uint8_t irq_flag = t[20];
    const int32_t noise_timer = int32_t(le::get32(t + 23));
    const int32_t rev_cur = int32_t(le::get32(t + 27));
    const uint8_t rev_phase = t[31];
    const int32_t hold_l = int32_t(le::get32(t + 32)), hold_r = int32_t(le::get32(t + 36));
    const int32_t out_l = int32_t(le::get32(t + 40)), out_r = int32_t(le::get32(t + 44));
    const int32_t capture_pos = int32_t(le::get32(t + 48));
    mains[0] = {int16_t(le::get16(t + 52)), int32_t(le::get32(t + 54))};
    mains[1] = {int16_t(le::get16(t + 58)), int32_t(le::get32(t + 60))};
    auto in = [](int32_t x, int32_t lo, int32_t hi) { return x >= lo && x <= hi; };
    if (!in(transfer_addr, 0, 0x7FFFF) || endx > 0xFFFFFF || irq_flag > 1) return 0;
    if (!in(noise_timer, -0x40000, 0x40000) || !in(rev_cur, 0, 0x7FFFE) || (rev_cur & 1) || rev_phase > 1) return 0;
    if (!in(hold_l, -(1 << 24), 1 << 24) || !in(hold_r, -(1 << 24), 1 << 24)) return 0;
    if (!in(out_l, -32768, 32767) || !in(out_r, -32768, 32767)) return 0;
    if (!in(capture_pos, 0, 0x3FE) || (capture_pos & 1)) return 0;
    if (!counter_ok(mains[0].counter) || !counter_ok(mains[1].counter)) return 0;

    std::memcpy(s.regs, regs, sizeof regs);
    std::memcpy(s.voices, voices, sizeof voices);
    std::memcpy(s.sweep_voice, sweeps, sizeof sweeps);
    std::memcpy(s.sweep_main, mains, sizeof mains);
    s.transfer_addr = transfer_addr;
    s.key_on_count = le::get32(t + 4);
    s.endx_latch = endx;
    s.kon_latch = le::get32(t + 12);
    s.koff_latch = le::get32(t + 16);
    s.irq_flag = irq_flag;
    s.noise_lfsr = le::get16(t + 21);
    s.noise_timer = noise_timer;
    s.rev_cur = rev_cur;
    s.rev_phase = rev_phase;
    s.rev_in_hold_l = hold_l;
    s.rev_in_hold_r = hold_r;
    s.rev_out_l = out_l;
    s.rev_out_r = out_r;
    s.capture_pos = capture_pos;
    return 1;
}

void spu_snapshot_part_digests(SpuPartDigests* out) {
    if (!out) return;
    if (!d.digest_scratch) d.digest_scratch = static_cast<uint8_t*>(std::malloc(SPU_SNAPSHOT_BYTES));
    if (!d.digest_scratch) return;
    spu_snapshot_write(d.digest_scratch);
    out->regs = crc32_compute(d.digest_scratch, kVoicesAt);
    out->voices = crc32_compute(d.digest_scratch + kVoicesAt, kTailAt - kVoicesAt);
    out->tail = crc32_compute(d.digest_scratch + kTailAt, SPU_SNAPSHOT_BYTES - kTailAt);
}

// --- Debug records ---

namespace {
uint32_t active_mask() {
    uint32_t m = 0;
    for (int v = 0; v < 24; ++v)
        if (s.voices[v].active) m |= 1u << v;
    return m;
}
}  // namespace

void spu_debug_info(SpuDebugInfo* out) {
    if (!out) return;
    std::memset(out, 0, sizeof *out);
    out->ctrl = reg(kCtrl);
    out->active_mask = active_mask();
    out->main_l = int16_t(eff_volume(reg(kMainL), s.sweep_main[0]) >> 1);
    out->main_r = int16_t(eff_volume(reg(kMainR), s.sweep_main[1]) >> 1);
    out->cd_l = sreg(kCdL);
    out->cd_r = sreg(kCdR);
    out->key_on_count = s.key_on_count;
    out->render_frames = d.render_frames;
    out->nonzero_frames = d.nonzero_frames;
    out->last_peak = d.last_peak;
    out->peak = d.peak;
    out->cd_frame_count = s_cd.count;
    out->cd_push_frames = s_cd.pushed;
    out->cd_overflow_frames = s_cd.overflow;
    out->cd_underflow_frames = s_cd.underflow;
}

void spu_get_global_state(SpuGlobalState* out) {
    if (!out) return;
    std::memset(out, 0, sizeof *out);
    out->ctrl = reg(kCtrl);
    out->main_l = reg(kMainL);
    out->main_r = reg(kMainR);
    out->kon = s.kon_latch & 0xFFFFFF;
    out->koff = s.koff_latch & 0xFFFFFF;
    out->pmon[0] = reg(0x190);
    out->pmon[1] = reg(0x192);
    out->non[0] = reg(0x194);
    out->non[1] = reg(0x196);
    out->eon[0] = reg(0x198);
    out->eon[1] = reg(0x19A);
    out->endx = s.endx_latch & 0xFFFFFF;
    out->active_mask = active_mask();
    out->irq_flag = s.irq_flag;
    out->reverb_enabled = (reg(kCtrl) >> 7) & 1;
    out->irq_addr = uint32_t(reg(kIrqAddr)) * 8;
    out->reverb_base = uint32_t(reg(kRevBase)) * 8;
    out->rev_cur = uint32_t(s.rev_cur);
    out->capture_pos = uint32_t(s.capture_pos);
    out->noise_lfsr = s.noise_lfsr;
    for (int v = 0; v < 24; ++v) {
        if (reg(voice_reg(v, 0)) & 0x8000) out->sweep_mask_l |= 1u << v;
        if (reg(voice_reg(v, 2)) & 0x8000) out->sweep_mask_r |= 1u << v;
    }
    out->main_sweep_mask = ((reg(kMainL) >> 15) & 1) | (((reg(kMainR) >> 15) & 1) << 1);
}

void spu_get_voice_state(uint32_t voice, SpuVoiceState* out) {
    if (!out) return;
    std::memset(out, 0, sizeof *out);
    if (voice > 23) return;
    const int v = int(voice);
    const SpuVoice& vo = s.voices[v];
    out->active = vo.active;
    out->vol_l = reg(voice_reg(v, 0));
    out->vol_r = reg(voice_reg(v, 2));
    out->pitch = reg(voice_reg(v, 4));
    out->start = reg(voice_reg(v, 6));
    out->adsr_lo = reg(voice_reg(v, 8));
    out->adsr_hi = reg(voice_reg(v, 0xA));
    out->loop = reg(voice_reg(v, 0xE));
    out->cur_addr = uint32_t(vo.cur_addr);
    out->repeat_addr = uint32_t(vo.repeat_addr);
    out->flags = vo.flags;
    out->sample_idx = uint8_t(vo.sample_idx);
    out->phase = uint16_t(vo.phase);
    out->env = vo.env;
    out->env_phase = vo.env_phase;
    out->eff_vol_l = eff_volume(out->vol_l, s.sweep_voice[v][0]);
    out->eff_vol_r = eff_volume(out->vol_r, s.sweep_voice[v][1]);
}

uint32_t spu_ram_peek(uint32_t address, uint8_t* dst, uint32_t length) {
    if (address > 0x7FFFF || !dst) return 0;
    const uint32_t n = std::min(length, SPU_RAM_BYTES - address);
    std::memcpy(dst, s.ram + address, n);
    return n;
}

uint64_t spu_event_total(void) { return d.event_seq; }

uint32_t spu_event_get(SpuEvent* out, uint32_t count) {
    if (!out || count == 0) return 0;
    const uint64_t n = std::min<uint64_t>({d.event_seq, count, SPU_EVENT_RING});
    const uint64_t first = d.event_idx - n;
    for (uint64_t k = 0; k < n; ++k) out[k] = d.events[(first + k) & (SPU_EVENT_RING - 1)];
    return uint32_t(n);
}

void spu_event_reset(void) {
    // Entries past the ones ever written are still zero.
    const uint64_t written = std::min<uint64_t>(d.event_seq, SPU_EVENT_RING);
    if (d.event_seq > SPU_EVENT_RING)
        std::memset(d.events, 0, sizeof d.events);
    else if (written)
        std::memset(d.events, 0, sizeof(SpuEvent) * written);
    d.event_seq = d.event_idx = 0;
}

}  // extern "C"

const SpuPort* spu_port(void) {
    static constexpr SpuPort kPort{
        .power_on = spu_init,
        .read = spu_read,
        .write = spu_write,
        .ctrl_read = spu_ctrl_read,
        .dma_read = spu_dma_read,
        .dma_write = spu_dma_write,
        .trace_event = audio_trace_event,
        .cd_audio_push = spu_cd_audio_push,
        .cd_audio_reset = spu_cd_audio_reset,
    };
    return &kPort;
}
