// The MDEC: command and parameter words in (register 0x1F801820 or DMA channel 0), decoded
// pixels out (the same register read, or DMA channel 1), status and control at 0x1F801824.
// A command executes as soon as its last parameter halfword arrives; there is no decoding
// delay in guest cycles. Run-length decoding and dequantisation are here; the inverse DCT and
// the colour conversion are in mdec_transform.cpp.
#include "runtime/mdec/mdec.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <vector>

#include "runtime/core/clock.h"
#include "runtime/mdec/mdec_internal.h"
#include "runtime/core/le_bytes.h"

namespace {

using namespace kv::mdec;

constexpr uint64_t kNever = uint64_t(-1000);
// The saved age of a decoder that never decoded in colour. A finite age would come back as a
// decode shortly before the load: the reloaded machine would then count as showing a movie
// and digest a growing age where the run it was taken from holds "never".
constexpr uint64_t kNeverAge = ~uint64_t(0);
constexpr uint32_t kMaxSnapshotReceived = 0x400000;
constexpr uint32_t kMaxSnapshotOutput = 0x800000;
constexpr uint64_t kMaxSnapshotAge = uint64_t(1) << 40;
constexpr int16_t kScaleMin = -4096, kScaleMax = 4095;  // a halfword shifted right by 3

// Everything the guest can observe; saved in the section.
struct MdecMachine {
    uint32_t command;
    uint32_t expected;  // parameter halfwords the current command needs
    uint32_t received;
    uint32_t out_len;
    uint32_t out_pos;
    uint8_t quant_luma[64];    // zig-zag order
    uint8_t quant_chroma[64];
    int16_t scale[64];         // scale[x * 8 + u] = M(u, x) >> 3
    uint8_t bit15, is_signed, depth, current_block, busy, reserved, dma_in_en, dma_out_en;
    uint32_t last_status;
    uint32_t macroblocks;
    uint32_t blocks;
    uint32_t result;           // 0 running, 1 all input used, 2..7 ran out at Cr, Cb, Y1..Y4
    uint32_t consumed;
    uint32_t decode_size;
    uint32_t dma_in_words;
    uint32_t words_read;
    uint32_t reads_past_end;
    uint64_t last_color_cycle;  // kNever when no colour decode happened
};

// The two growable buffers; their sizes are their capacities. Kept across resets.
struct MdecBuffers {
    std::vector<uint16_t> in;
    std::vector<uint8_t> out;
};

// Counters for the host and the debug server; not saved.
struct MdecDiag {
    uint32_t decode_count;  // decode commands since power-on
};

MdecMachine m;
MdecBuffers buf;
MdecDiag diag;
bool s_self_tested = false;

bool output_pending() { return m.out_pos < m.out_len; }
bool input_full() { return output_pending() || (m.busy && m.received >= m.expected); }

// Doubling from the current size (or `first`) until `need` fits; false when memory runs out.
uint64_t grown(uint64_t size, uint64_t need, uint32_t first) {
    uint64_t cap = size ? size : first;
    while (cap < need) cap *= 2;
    return cap;
}

template <typename T>
bool grow(std::vector<T>& v, uint64_t need, uint32_t first) {
    if (v.size() >= need) return true;
    try {
        v.resize(grown(v.size(), need, first));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void reset_registers() {
    const MdecMachine keep = m;
    m = MdecMachine{};
    std::memcpy(m.quant_luma, keep.quant_luma, 64);
    std::memcpy(m.quant_chroma, keep.quant_chroma, 64);
    std::memcpy(m.scale, keep.scale, sizeof m.scale);
    m.last_color_cycle = keep.last_color_cycle;
    m.depth = 3;
    m.current_block = 4;
}

uint32_t status_word() {
    const bool pending = output_pending();
    const bool full = input_full();
    uint32_t st = (m.busy && !full) ? ((m.expected - m.received + 1) / 2 - 1) & 0xFFFFu : 0xFFFFu;
    st |= uint32_t(m.current_block & 7) << 16;
    st |= uint32_t(m.bit15) << 23 | uint32_t(m.is_signed) << 24 | uint32_t(m.depth & 3) << 25;
    if (pending && m.dma_out_en) st |= 1u << 27;
    if (!pending && (!m.busy || m.received < m.expected) && m.dma_in_en) st |= 1u << 28;
    if (m.busy) st |= 1u << 29;
    if (full) st |= 1u << 30;
    if (!pending) st |= 1u << 31;
    return st;
}

// ---- decoding ----

inline int32_t signed10(uint16_t w) { return int32_t(uint32_t(w) << 22) >> 22; }
inline int32_t rounding(int32_t c) { return c == 0 ? 0 : c < 0 ? 8 : -8; }
inline int16_t clamp_coef(int32_t v) { return int16_t(v < -16384 ? -16384 : v > 16383 ? 16383 : v); }

struct Cursor {
    const uint16_t* in;
    uint32_t n;
    uint32_t p;
};

// One 8 x 8 block: run-length data to coefficients, then the inverse DCT. False when the
// input is exhausted before the block can start.
bool decode_block(Cursor& c, const uint8_t q[64], int8_t out[64]) {
    if (c.p >= c.n) return false;
    ++m.blocks;
    int16_t coef[64] = {};
    while (c.in[c.p] == 0xFE00 && c.p + 1 < c.n) ++c.p;
    const uint16_t dcw = c.in[c.p++];
    const int32_t dc = signed10(dcw);
    coef[0] = clamp_coef(q[0] ? int32_t(q[0]) * dc * 16 + rounding(dc) : dc * 32);
    const int32_t s = dcw >> 10;
    bool dc_only = true;
    if (c.p < c.n) {
        uint32_t k = 0;
        for (;;) {
            const uint16_t w = c.in[c.p++];
            if (w == 0xFE00) break;
            k += (w >> 10) + 1u;
            if (k > 63) break;
            const int32_t v = signed10(w), qk = int32_t(q[k]) * s;
            const int16_t val = clamp_coef(qk ? ((qk * v) & ~7) * 2 + rounding(v) : v * 32);
            coef[kZigzagToLinear[k]] = val;
            if (val) dc_only = false;
            if (c.p >= c.n || k == 63) break;
        }
    }
    (vector_paths() ? idct_vector : idct_scalar)(coef, m.scale, dc_only, out);
    return true;
}

// Y1..Y4 and the chroma blocks to 16 x 16 pixels, row-major.
void convert_macroblock(const int8_t cr[64], const int8_t cb[64], const int8_t y[4][64], uint8_t* out) {
    const RowFormat f{m.depth, m.is_signed, m.bit15};
    const uint32_t half = f.depth == 2 ? 24 : 16;  // bytes per eight pixels
    auto row = vector_paths() ? color_row_vector : color_row_scalar;
    for (int i = 0; i < 16; ++i) {
        const int8_t* ys = y[(i >> 3) * 2];
        const int8_t* cbr = cb + (i >> 1) * 8;
        const int8_t* crr = cr + (i >> 1) * 8;
        row(ys + (i & 7) * 8, cbr, crr, f, out);
        row(y[(i >> 3) * 2 + 1] + (i & 7) * 8, cbr + 4, crr + 4, f, out + half);
        out += 2 * half;
    }
}

void decode() {
    ++diag.decode_count;
    m.out_len = m.out_pos = 0;
    m.macroblocks = m.blocks = m.result = m.consumed = m.words_read = m.reads_past_end = 0;
    m.decode_size = m.received;
    Cursor c{buf.in.data(), m.received, 0};
    if (m.depth >= 2) {
        const uint32_t mb_bytes = m.depth == 2 ? 768 : 512;
        alignas(16) int8_t blk[6][64];
        alignas(16) uint8_t pixels[768];
        while (c.p < c.n) {
            bool whole = true;
            for (int b = 0; b < 6; ++b) {
                if (!decode_block(c, b < 2 ? m.quant_chroma : m.quant_luma, blk[b])) {
                    m.result = uint32_t(2 + b);
                    whole = false;
                    break;
                }
            }
            if (!whole) break;
            if (grow(buf.out, uint64_t(m.out_len) + mb_bytes, 4096)) {
                convert_macroblock(blk[0], blk[1], &blk[2], pixels);
                std::memcpy(buf.out.data() + m.out_len, pixels, mb_bytes);
                m.out_len += mb_bytes;
            }
            ++m.macroblocks;
        }
        if (m.result == 0) m.result = 1;
        m.last_color_cycle = psx_get_cycle_count();
    } else {
        alignas(16) int8_t blk[64];
        while (c.p < c.n) {
            decode_block(c, m.quant_luma, blk);
            if (grow(buf.out, uint64_t(m.out_len) + 64, 4096)) {
                // Values are already clamped; unsigned output flips the sign bit. Four-bit
                // depth gives the same bytes as eight-bit.
                const uint8_t flip = m.is_signed ? 0 : 0x80;
                for (int i = 0; i < 64; ++i) buf.out[m.out_len + i] = uint8_t(blk[i]) ^ flip;
                m.out_len += 64;
            }
            ++m.macroblocks;
        }
        m.result = 1;
    }
    m.consumed = c.p;
}

void execute() {
    switch (m.command >> 29) {
        case 1: decode(); break;
        case 2: {
            // Halfwords hold their bytes low first, as the host does.
            uint8_t raw[128] = {};
            for (uint32_t i = 0; i < m.received && i < 64; ++i) {
                raw[2 * i] = uint8_t(buf.in[i]);
                raw[2 * i + 1] = uint8_t(buf.in[i] >> 8);
            }
            std::memcpy(m.quant_luma, raw, 64);
            std::memcpy(m.quant_chroma, (m.command & 1) ? raw + 64 : raw, 64);
            break;
        }
        case 3:
            for (int i = 0; i < 64; ++i) {
                const int r = i / 8, col = i % 8;
                m.scale[col * 8 + r] = int16_t(int16_t(buf.in[i]) >> 3);
            }
            break;
        default: break;
    }
    m.expected = m.received = 0;
    m.busy = 0;
}

// Parameter halfwords of a command: 2N for a decode of N words, the tables' sizes, else none.
uint32_t expected_for(uint32_t command) {
    switch (command >> 29) {
        case 1: return 2 * (command & 0xFFFFu);
        case 2: return (command & 1) ? 64 : 32;
        case 3: return 64;
        default: return 0;
    }
}

void take_command(uint32_t w) {
    m.command = w;
    m.bit15 = (w >> 25) & 1;
    m.is_signed = (w >> 26) & 1;
    m.depth = (w >> 27) & 3;
    m.current_block = 4;
    m.received = 0;
    m.busy = 1;
    m.expected = expected_for(w);
    if (m.expected == 0) {
        m.busy = 0;
        return;
    }
    if (!grow(buf.in, m.expected, 256)) {  // dropped, as the guest cannot be told
        m.busy = 0;
        m.expected = 0;
    }
}

// Halfword pairs of up to `count` words into the current command; returns the words used.
uint32_t take_parameters(const uint32_t* words, uint32_t count) {
    uint32_t used = 0;
    while (used < count && m.received < m.expected) {
        const uint32_t w = words[used++];
        buf.in[m.received++] = uint16_t(w);
        if (m.received < m.expected) buf.in[m.received++] = uint16_t(w >> 16);
    }
    if (m.received >= m.expected) execute();
    return used;
}

void write_data(uint32_t w) {
    if (m.busy && m.received < m.expected)
        take_parameters(&w, 1);
    else
        take_command(w);
}

uint32_t read_data() {
    ++m.words_read;
    if (!output_pending()) {
        ++m.reads_past_end;
        return 0;
    }
    uint32_t v = 0;
    for (uint32_t i = 0; i < 4 && m.out_pos < m.out_len; ++i) v |= uint32_t(buf.out[m.out_pos++]) << (8 * i);
    if (m.out_pos >= m.out_len) m.out_len = m.out_pos = 0;
    return v;
}

// ---- save-state section ----


// The section's words at offset 4 and its flag bytes at offset 60, in order.
constexpr uint32_t MdecMachine::*kWords[] = {
    &MdecMachine::command,     &MdecMachine::expected,    &MdecMachine::last_status, &MdecMachine::macroblocks,
    &MdecMachine::blocks,      &MdecMachine::result,      &MdecMachine::consumed,    &MdecMachine::decode_size,
    &MdecMachine::dma_in_words, &MdecMachine::words_read, &MdecMachine::reads_past_end, &MdecMachine::out_pos};
constexpr uint8_t MdecMachine::*kFlags[] = {&MdecMachine::bit15,   &MdecMachine::is_signed, &MdecMachine::depth,
                                            &MdecMachine::current_block, &MdecMachine::busy, &MdecMachine::reserved,
                                            &MdecMachine::dma_in_en, &MdecMachine::dma_out_en};

}  // namespace

extern "C" {

int32_t mdec_init(void) {
    if (!s_self_tested) {
        const uint32_t bad = self_test();
        if (bad) {
            std::fprintf(stderr, "kelvaroth: MDEC vector paths disagree with the reference in %u blocks/rows\n", bad);
            std::abort();
        }
        s_self_tested = true;
    }
    m = MdecMachine{};
    buf = MdecBuffers{};
    std::memset(m.quant_luma, 1, 64);
    std::memset(m.quant_chroma, 1, 64);
    m.depth = 3;
    m.current_block = 4;
    m.last_color_cycle = kNever;
    diag = MdecDiag{};
    return 1;
}

uint32_t mdec_read(uint32_t addr) {
    if (addr & 4) return m.last_status = status_word();
    return read_data();
}

void mdec_write(uint32_t addr, uint32_t value) {
    if ((addr & 7) == 0) {
        write_data(value);
        return;
    }
    if (value & 0x80000000u) reset_registers();
    m.dma_in_en = (value >> 30) & 1;
    m.dma_out_en = (value >> 29) & 1;
}

int mdec_dma_write_ready(void) { return !input_full(); }
void mdec_dma_write_word(uint32_t word) { write_data(word); }

uint32_t mdec_dma_write_words(const uint32_t* words, uint32_t count) {
    uint32_t taken = 0;
    while (taken < count && !input_full()) {
        if (m.busy)
            taken += take_parameters(words + taken, count - taken);
        else
            take_command(words[taken++]);
    }
    return taken;
}

int mdec_dma_read_ready(void) { return output_pending(); }
uint32_t mdec_dma_read_word(void) { return read_data(); }

uint32_t mdec_dma_read_words(uint32_t* dest, uint32_t count) {
    uint32_t n = 0;
    while (n < count && output_pending()) dest[n++] = read_data();
    return n;
}

void mdec_debug_dma_in_start(uint32_t) {}
void mdec_debug_dma_in_end(uint32_t, uint32_t words) { m.dma_in_words += words; }
void mdec_debug_dma_out_start(uint32_t) {}
void mdec_debug_dma_out_end(uint32_t, uint32_t) {}

uint32_t mdec_get_decode_count(void) { return diag.decode_count; }

int32_t mdec_recently_active(uint32_t n) {
    const uint64_t now = psx_get_cycle_count();
    if (now < m.last_color_cycle) return 0;
    return now - m.last_color_cycle <= uint64_t(n) * 338688u + 169344u;
}

int64_t mdec_color_age_cycles(void) {
    const uint64_t now = psx_get_cycle_count();
    if (m.last_color_cycle == kNever || now < m.last_color_cycle) return -1;
    return int64_t(now - m.last_color_cycle);
}

void mdec_debug_get_state(MdecDebugState* out) {
    if (!out) return;
    *out = MdecDebugState{m.command,      m.expected,    m.received,   m.out_len,     m.out_pos,
                          m.depth,        m.is_signed,   m.bit15,      m.busy,        m.reserved,
                          m.dma_in_en,    m.dma_out_en,  m.last_status, m.macroblocks, m.blocks,
                          m.result,       m.consumed,    m.decode_size, m.dma_in_words, m.words_read,
                          m.reads_past_end};
}

uint32_t mdec_debug_get_event_total(void) { return 0; }
uint32_t mdec_debug_copy_events(void*, uint32_t) { return 0; }
void mdec_debug_clear(void) {}

uint32_t mdec_snapshot_bytes(void) { return MDEC_SNAPSHOT_FIXED_BYTES + 2 * m.received + m.out_len; }

void mdec_snapshot_write(uint8_t* b) {
    std::memset(b, 0, MDEC_SNAPSHOT_FIXED_BYTES);
    le::put32(b, 1);
    for (size_t i = 0; i < std::size(kWords); ++i) le::put32(b + 4 + 4 * i, m.*kWords[i]);
    for (size_t i = 0; i < std::size(kFlags); ++i) b[60 + i] = m.*kFlags[i];
    std::memcpy(b + 68, m.quant_luma, 64);
    std::memcpy(b + 132, m.quant_chroma, 64);
    for (int i = 0; i < 64; ++i) {
        b[196 + 2 * i] = uint8_t(m.scale[i]);
        b[197 + 2 * i] = uint8_t(uint16_t(m.scale[i]) >> 8);
    }
    le::put32(b + 324, m.received);
    le::put32(b + 328, m.out_len);
    const uint64_t now = psx_get_cycle_count();
    const uint64_t age = m.last_color_cycle == kNever    ? kNeverAge
                         : now < m.last_color_cycle ? 1000
                                                    : now - m.last_color_cycle;
    le::put32(b + 332, uint32_t(age));
    le::put32(b + 336, uint32_t(age >> 32));
    uint8_t* p = b + MDEC_SNAPSHOT_FIXED_BYTES;
    for (uint32_t i = 0; i < m.received; ++i) {
        *p++ = uint8_t(buf.in[i]);
        *p++ = uint8_t(buf.in[i] >> 8);
    }
    if (m.out_len) std::memcpy(p, buf.out.data(), m.out_len);
}

int32_t mdec_snapshot_read(const uint8_t* d, uint32_t length) {
    if (!d || length < MDEC_SNAPSHOT_FIXED_BYTES || le::get32(d) != 1) return 0;
    // Everything is checked into a copy first; a refused section changes nothing.
    MdecMachine n = m;
    for (size_t i = 0; i < std::size(kWords); ++i) n.*kWords[i] = le::get32(d + 4 + 4 * i);
    for (int i = 52; i < 60; ++i)
        if (d[i]) return 0;
    for (size_t i = 0; i < std::size(kFlags); ++i) n.*kFlags[i] = d[60 + i];
    if (n.bit15 > 1 || n.is_signed > 1 || n.depth > 3 || n.current_block > 7 || n.busy > 1 || n.reserved ||
        n.dma_in_en > 1 || n.dma_out_en > 1 || n.result > 7)
        return 0;
    std::memcpy(n.quant_luma, d + 68, 64);
    std::memcpy(n.quant_chroma, d + 132, 64);
    for (int i = 0; i < 64; ++i) {
        n.scale[i] = int16_t(uint16_t(d[196 + 2 * i] | d[197 + 2 * i] << 8));
        if (n.scale[i] < kScaleMin || n.scale[i] > kScaleMax) return 0;
    }
    n.received = le::get32(d + 324);
    n.out_len = le::get32(d + 328);
    uint64_t age = le::get64(d + 332);
    // A command collects exactly its own parameter count and runs when it is complete.
    if (n.received > kMaxSnapshotReceived || n.out_len > kMaxSnapshotOutput || n.out_pos > n.out_len) return 0;
    if (n.busy ? (n.expected != expected_for(n.command) || n.received >= n.expected)
               : (n.expected != 0 || n.received != 0))
        return 0;
    if (uint64_t(length) != uint64_t(MDEC_SNAPSHOT_FIXED_BYTES) + 2ull * n.received + n.out_len) return 0;
    // The input buffer must also hold the parameters still to come of a collecting command.
    const uint64_t need_in = n.expected > n.received ? n.expected : n.received ? n.received : 1;
    const uint64_t need_out = n.out_len ? n.out_len : 1;
    // Both buffers are made big enough before either is touched: a failure changes nothing.
    std::vector<uint16_t> new_in;
    std::vector<uint8_t> new_out;
    try {
        if (buf.in.size() < need_in) new_in.resize(grown(buf.in.size(), need_in, 256));
        if (buf.out.size() < need_out) new_out.resize(grown(buf.out.size(), need_out, 4096));
    } catch (const std::bad_alloc&) {
        return 0;
    }
    if (!new_in.empty()) buf.in.swap(new_in);
    if (!new_out.empty()) buf.out.swap(new_out);
    const uint8_t* p = d + MDEC_SNAPSHOT_FIXED_BYTES;
    for (uint32_t i = 0; i < n.received; ++i, p += 2) buf.in[i] = uint16_t(p[0] | p[1] << 8);
    if (n.out_len) std::memcpy(buf.out.data(), p, n.out_len);
    const uint64_t now = psx_get_cycle_count();
    if (age == kNeverAge) {
        n.last_color_cycle = kNever;
    } else {
        if (age > kMaxSnapshotAge) age = kMaxSnapshotAge;
        n.last_color_cycle = now < age ? 0 : now - age;
    }
    m = n;
    return 1;
}

}  // extern "C"

const MdecPort* mdec_port(void) {
    static constexpr MdecPort kPort{
        .power_on = mdec_init,
        .read = mdec_read,
        .write = mdec_write,
        .dma_read_ready = mdec_dma_read_ready,
        .dma_read_word = mdec_dma_read_word,
        .dma_write_ready = mdec_dma_write_ready,
        .dma_write_word = mdec_dma_write_word,
        .dma_write_words = mdec_dma_write_words,
        .dma_in_start = mdec_debug_dma_in_start,
        .dma_in_end = mdec_debug_dma_in_end,
        .dma_out_start = mdec_debug_dma_out_start,
        .dma_out_end = mdec_debug_dma_out_end,
        .recently_active = mdec_recently_active,
    };
    return &kPort;
}
