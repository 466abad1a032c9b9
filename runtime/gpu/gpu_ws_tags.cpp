// Widescreen packet tags and primitive transforms: packets marked for a squash toward an
// anchor (by plug-ins and by the sprite-building guest hook), the per-primitive transforms the
// GP0 engine applies by mode, the backdrop question the renderers ask and the ordering-table
// rank. A tag is a cache entry: losing one only leaves a primitive untransformed.
#include <algorithm>
#include <cstring>

#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_backend.h"
#include "runtime/gpu/gpu_state.h"
#include "runtime/gpu/gpu_ws_internal.h"

namespace kv::ws {
namespace {

constexpr int kSlots = 4096;
constexpr uint32_t kNoSource = 0xFFFFFFFFu;

struct DebugGate {
    int mode;
    uint32_t value, lo, hi;
    uint32_t matches, tagged_matches;
    uint32_t frame_matches, frame_tagged;
};

// One lookup's answer within the command it was asked in (see CommandCache).
struct TagMemo {
    uint64_t serial;
    uint32_t source;
    const WsTag* tag;
};

struct Tags {
    WsTag slot[kSlots];
    int written;  // a tag was written since the reset: until then every lookup answers none
    TagMemo memo[2];  // all passes, pass 1 screen tags
    uint16_t rank = 0xFFFF;  // outside a linked-list transfer
    uint32_t bd_lo, bd_hi, bd_frame;
    int bd_frame_valid;
    int phase_over;
    uint32_t phase_frame;
    int phase_frame_valid;
    DebugGate gate;
};

Tags s_t;

bool fresh(const WsTag& t) { return t.key != 0 && frame() - t.stamp <= 2u; }
int home(uint32_t key) { return int((key >> 2) & 0xFFF); }
WsTag& probe(uint32_t key, int i) { return s_t.slot[(home(key) + i) & (kSlots - 1)]; }

WsTag& note_write(WsTag& t) {
    s_t.written = 1;
    command_cache_drop();
    return t;
}

// Slot for writing a tag: this key or a free one; else the farthest stale one; else home.
WsTag& choose_slot(uint32_t key) {
    for (int i = 0; i < 8; ++i) {
        WsTag& t = probe(key, i);
        if (t.key == key || t.key == 0) return t;
    }
    for (int i = 7; i >= 1; --i) {
        WsTag& t = probe(key, i);
        if (frame() - t.stamp >= 3u) return t;
    }
    return probe(key, 0);
}

bool write_screen_tag(uint32_t addr, int32_t anchor, int32_t period, int32_t tile_w, WsTag** out) {
    const uint32_t key = addr & 0x1FFFFCu;
    if (g_cfg.mode == 0 || key == 0) return false;
    const uint32_t cmd = ws_guest_word(addr + 4);
    const int n = gp0_command_word_count(cmd >> 24);
    if (n < 1 || int64_t(key) + 4 * n + 4 > 0x200000) return false;
    uint32_t words[16];
    for (int i = 0; i < n && i < 16; ++i) words[i] = ws_guest_word(addr + 4 + 4 * uint32_t(i));
    WsTag& t = note_write(choose_slot(key));
    t = WsTag{};
    t.key = key;
    t.stamp = frame();
    t.anchor = anchor;
    t.period = period;
    t.tile_w = tile_w;
    t.screen = 1;
    t.words = uint32_t(n);
    t.hash = ws_packet_hash(words, n > 16 ? 16 : n);
    if (out) *out = &t;
    return true;
}

const uint32_t* cmd_words(int* n) {
    const GpuState& s = g_gpu;
    int c = s.gp0_words_needed;
    if (c < 1) c = 1;
    if (c > 16) c = 16;
    *n = c;
    return s.gp0_cmd_buf;
}

// The fresh entry that marks the current command; pass1_only skips the command-address pass.
const WsTag* search_tag(uint32_t source, bool pass1_only, bool screen_only) {
    int n = 0;
    const uint32_t* w = cmd_words(&n);
    const uint32_t key1 = (source - 4) & 0x1FFFFCu;
    bool hashed = false;
    uint64_t h = 0;
    for (int i = 0; i < 8; ++i) {
        const WsTag& t = probe(key1, i);
        if (t.key != key1 || !fresh(t)) continue;
        if (!t.screen) {
            if (!screen_only) return &t;
            continue;
        }
        if (g_cfg.mode != 1) continue;
        if (!hashed) {
            h = ws_packet_hash(w, n);
            hashed = true;
        }
        if (int(t.words) == n && t.hash == h) return &t;
    }
    if (pass1_only) return nullptr;
    const uint32_t key2 = source & 0x1FFFFCu;
    for (int i = 0; i < 8; ++i) {
        const WsTag& t = probe(key2, i);
        if (t.key == key2 && fresh(t) && !t.screen) return &t;
    }
    return nullptr;
}

// All passes, or pass 1 for screen tags only: asked several times per command, searched once.
const WsTag* find_tag(uint32_t source, bool screen_pass1) {
    if (g_cfg.mode == 0 || source == kNoSource || !s_t.written) return nullptr;
    TagMemo& m = s_t.memo[screen_pass1 ? 1 : 0];
    if (cached_now(m.serial) && m.source == source) return m.tag;
    const WsTag* t = search_tag(source, screen_pass1, screen_pass1);
    if (g_cmd.depth > 0) m = TagMemo{g_cmd.serial, source, t};
    return t;
}

bool wide_frame() { return g_cfg.xnum != g_cfg.xden && !gpu_ws_present_native_43(); }

// The current command's tag: ws_tagged_anchor for callers that made its frame test.
const WsTag* current_tag() { return find_tag(g_gpu.gp0_cmd_source_addr, false); }

int32_t disp_h() {
    const GpuDisplayInfo& d = display();
    return d.height ? d.height : 240;
}

}  // namespace

void tags_reset() {
    std::memset(static_cast<void*>(&s_t), 0, sizeof s_t);
    s_t.rank = 0xFFFF;
}

}  // namespace kv::ws

using namespace kv::ws;

extern "C" {

uint64_t ws_packet_hash(const uint32_t* words, int n) {
    uint64_t h = 0x14650FB0739D0383ull;
    for (int i = 0; words && i < n; ++i)
        for (int b = 0; b < 4; ++b) h = (h ^ ((words[i] >> (8 * b)) & 0xFF)) * 0x100000001B3ull;
    return (h ^ uint64_t(uint32_t(n < 0 ? 0 : n))) * 0x100000001B3ull;
}

void gpu_ws_tag_screen_prim(uint32_t addr, int32_t anchor) { write_screen_tag(addr, anchor, 0, 0, nullptr); }

void gpu_ws_tag_tiled_strip(uint32_t addr, int32_t anchor, int32_t period, int32_t tile_w) {
    if (tile_w < 1 || tile_w > 256 || period > 4096 || period < tile_w) return;
    write_screen_tag(addr, anchor, period, tile_w, nullptr);
}

void gpu_ws_tag_stretched_prim(uint32_t addr, int32_t lo, int32_t hi, int32_t left_anchor, int32_t right_anchor) {
    if (!(lo < hi)) return;
    WsTag* t = nullptr;
    if (!write_screen_tag(addr, left_anchor, 0, 0, &t) || !t) return;
    t->stretch_lo = lo;
    t->stretch_hi = hi;
    t->left_anchor = left_anchor;
    t->right_anchor = right_anchor;
}

void psx_ws_sprite_tag(CPUState* cpu) {
    if (!cpu || g_cfg.mode == 0 || g_cfg.anchor_addr == 0) return;
    const uint32_t key = cpu->gpr[4] & 0x1FFFFCu;
    if (key == 0) return;
    const int32_t anchor = cpu->read_word ? int16_t(cpu->read_word(g_cfg.anchor_addr)) : 0;
    WsTag& t = note_write(choose_slot(key));
    t.key = key;
    t.stamp = frame();
    t.anchor = anchor;
    t.period = 0;
    t.tile_w = 0;
    t.screen = 0;
    g_act.last_tag_stamp = frame();
}

uint32_t ws_last_tag_stamp(void) { return g_act.last_tag_stamp; }

uint32_t ws_current_source(void) { return g_gpu.gp0_cmd_source_addr; }

int psx_ws_prim_is_tagged(uint32_t source) { return find_tag(source, false) != nullptr; }

const WsTag* ws_screen_tag(void) {
    if (g_cfg.mode != 1 || !wide_frame()) return nullptr;
    return find_tag(g_gpu.gp0_cmd_source_addr, true);
}

int ws_tagged_anchor(int32_t* anchor) {
    if (!wide_frame()) return 0;
    const WsTag* t = find_tag(g_gpu.gp0_cmd_source_addr, false);
    if (!t) return 0;
    if (anchor) *anchor = t->anchor;
    return 1;
}

int32_t ws_squash_x(int32_t x, int32_t anchor) {
    return int32_t(anchor + div_round((int64_t(x) - anchor) * g_cfg.xnum, g_cfg.xden));
}

void ws_screen_transform_quad(int32_t xs[4], int32_t ys[4]) {
    (void)ys;
    const WsTag* t = ws_screen_tag();
    if (!t) return;
    if (t->stretch_hi <= t->stretch_lo) {
        for (int i = 0; i < 4; ++i) xs[i] = ws_squash_x(xs[i], t->anchor);
        return;
    }
    const int64_t lo = t->stretch_lo, hi = t->stretch_hi;
    const int64_t nlo = ws_squash_x(int32_t(lo), t->left_anchor), nhi = ws_squash_x(int32_t(hi), t->right_anchor);
    for (int i = 0; i < 4; ++i) xs[i] = int32_t(nlo + div_round((xs[i] - lo) * (nhi - nlo), hi - lo));
}

void ws_expand_fullscreen_rect(int32_t* x, int32_t y, int32_t* w, int32_t h) {
    if (!ws_native_wide_active()) return;
    const int32_t off = ws_nw_configured_offset(), b = base_x(), dw = ws_disp_w();
    if (off <= 0) return;
    if (*x <= b && y <= 0 && int64_t(*x) + *w >= b + dw && int64_t(y) + h >= disp_h()) {
        *x -= off;
        *w += 2 * off;
    }
}

void ws_nw_backdrop_stretch_quad(int32_t xs[4], int32_t ys[4]) {
    if (!g_cfg.nw_backdrop || !ws_native_wide_active()) return;
    const int64_t off = ws_nw_configured_offset();
    if (off < 1) return;
    const int64_t b = base_x(), w = ws_disp_w();
    const int32_t x0 = *std::min_element(xs, xs + 4), x1 = *std::max_element(xs, xs + 4);
    const int32_t y0 = *std::min_element(ys, ys + 4), y1 = *std::max_element(ys, ys + 4);
    if (!(x0 <= b + 24 && x1 >= b + w - 24) || int64_t(y1) - y0 <= 63 || w <= 0) return;
    for (int i = 0; i < 4; ++i) {
        const bool near_x = xs[i] - x0 <= 24 || x1 - xs[i] <= 24;
        const bool near_y = ys[i] - y0 <= 24 || y1 - ys[i] <= 24;
        if (!near_x || !near_y) return;
    }
    const int64_t c = b + w / 2;
    for (int i = 0; i < 4; ++i) {
        const int64_t d = (xs[i] - c) * (w + 2 * off);
        xs[i] = int32_t(c + (d + (d >= 0 ? w / 2 : -(w / 2))) / w);
    }
}

int32_t ws_hud_pivot(int32_t x, int32_t w) {
    const int64_t b = base_x(), dw = ws_disp_w();
    const int64_t e = 6 * int64_t(x) + 3 * int64_t(w) - 6 * b;
    if (e < 2 * dw) return int32_t(b);
    if (e > 4 * dw) return int32_t(b + dw);
    return int32_t(b + dw / 2);
}

int32_t ws_ui_anchor_for_bounds(int32_t x, int32_t w, int32_t dw) {
    const int64_t e = 6 * int64_t(x) + 3 * int64_t(w);
    if (e < 2 * int64_t(dw)) return 0;
    if (e > 4 * int64_t(dw)) return dw;
    return dw / 2;
}

int32_t ws_nw_hud_shift(int32_t x, int32_t w) {
    if (g_cfg.mode != 2) return 0;
    const uint32_t src = g_gpu.gp0_cmd_source_addr & 0x1FFFFFFFu;
    const bool in_range = g_cfg.nw_left_hud_lo < g_cfg.nw_left_hud_hi && src >= g_cfg.nw_left_hud_lo &&
                          src < g_cfg.nw_left_hud_hi && g_gpu.gp0_cmd_source_addr != kNoSource;
    if (!g_cfg.nw_hud_corners && !in_range) return 0;
    if (!ws_native_wide_active()) return 0;
    const int32_t off = ws_nw_configured_offset();
    if (off <= 0) return 0;
    if (g_cfg.anchor_addr && !g_cfg.nw_hud_tag_rects && psx_ws_prim_is_tagged(g_gpu.gp0_cmd_source_addr)) return 0;
    const int64_t b = base_x(), dw = ws_disp_w();
    const int64_t e = 6 * int64_t(x) + 3 * int64_t(w) - 6 * b;
    if (e < 2 * dw) return -off;
    if (e > 4 * dw) return off;
    return 0;
}

int32_t ws_sprt_fixed_transform(int32_t* x, int32_t w) {
    if (!wide_frame()) return 0;
    const WsTag* tag = current_tag();
    int32_t anchor = tag ? tag->anchor : 0;
    if (!tag) {
        int32_t ax = *x, aw = w;
        if (ws_auto_ui_transform_rect(&ax, 0, &aw, w)) {
            *x = ax;
            return aw;
        }
        if (!g_cfg.hud_sprt) return 0;
        anchor = ws_hud_pivot(*x, w);
    }
    *x = ws_squash_x(*x, anchor);
    const int64_t nw = (int64_t(w) * g_cfg.xnum + g_cfg.xden / 2) / g_cfg.xden;
    return int32_t(nw < 1 ? 1 : nw);
}

void ws_textured_quad_transform(int32_t xs[4], int32_t ys[4]) {
    int32_t anchor = 0;
    if (ws_tagged_anchor(&anchor)) {
        for (int i = 0; i < 4; ++i) xs[i] = ws_squash_x(xs[i], anchor);
        return;
    }
    ws_auto_ui_transform_quad(xs, ys);
}

void ws_variable_rect_transform(int32_t* x, int32_t y, int32_t* w, int32_t h) {
    if (!wide_frame() || *w <= 0) return;
    if (const WsTag* t = g_cfg.mode == 1 ? find_tag(g_gpu.gp0_cmd_source_addr, true) : nullptr) {
        const int32_t l = ws_squash_x(*x, t->anchor), r = ws_squash_x(*x + *w, t->anchor);
        *x = l;
        *w = r - l < 1 ? 1 : r - l;
        return;
    }
    if (const WsTag* t = current_tag()) {
        const int32_t nw = int32_t((int64_t(*w) * g_cfg.xnum + g_cfg.xden / 2) / g_cfg.xden);
        *x = ws_squash_x(*x, t->anchor);
        *w = nw < 1 ? 1 : nw;
        return;
    }
    if (ws_auto_ui_transform_rect(x, y, w, h)) return;
    if (g_cfg.hud_sprt) {
        const int32_t a = ws_hud_pivot(*x, *w);
        const int32_t nw = int32_t((int64_t(*w) * g_cfg.xnum + g_cfg.xden / 2) / g_cfg.xden);
        *x = ws_squash_x(*x, a);
        *w = nw < 1 ? 1 : nw;
    }
}

int ws_axis_aligned_quad(const int32_t xs[4], const int32_t ys[4]) {
    const int32_t x0 = *std::min_element(xs, xs + 4), x1 = *std::max_element(xs, xs + 4);
    const int32_t y0 = *std::min_element(ys, ys + 4), y1 = *std::max_element(ys, ys + 4);
    int seen = 0;
    for (int i = 0; i < 4; ++i) {
        const int cx = xs[i] == x0 ? 0 : xs[i] == x1 ? 1 : -1;
        const int cy = ys[i] == y0 ? 0 : ys[i] == y1 ? 1 : -1;
        if (cx < 0 || cy < 0) return 0;
        seen |= 1 << (cx | cy << 1);
    }
    return seen == 0xF;
}

// ---- backdrop classification ----

void gpu_ws_set_debug_gate(int mode, uint32_t value, uint32_t lo, uint32_t hi) {
    s_t.gate = DebugGate{mode >= 1 && mode <= 8 ? mode : 0, value, lo, hi, 0, 0, 0, 0};
}

uint32_t ws_bg_phase_note(uint32_t opcode) {
    const uint32_t f = frame();
    if (!s_t.phase_frame_valid || s_t.phase_frame != f) {
        s_t.phase_frame = f;
        s_t.phase_frame_valid = 1;
        s_t.phase_over = 0;
    }
    if (opcode >= 0x30 && opcode <= 0x3F) {
        s_t.phase_over = 1;
        g_act.last_3d_stamp = f;
    }
    return f;
}

int psx_ws_prim_in_backdrop(void) {
    const uint32_t src = g_gpu.gp0_cmd_source_addr;
    const uint32_t f = frame();
    if (src != kNoSource) {
        if (!s_t.bd_frame_valid || s_t.bd_frame != f) {
            s_t.bd_frame = f;
            s_t.bd_frame_valid = 1;
            s_t.bd_lo = s_t.bd_hi = src;
        } else {
            s_t.bd_lo = std::min(s_t.bd_lo, src);
            s_t.bd_hi = std::max(s_t.bd_hi, src);
        }
    }
    const uint32_t opcode = g_gpu.gp0_cmd_buf[0] >> 24;
    const bool textured_poly = (opcode & 0xE4) == 0x24;
    if (s_t.gate.mode) {
        const bool tagged = psx_ws_prim_is_tagged(src) != 0;
        bool match = false;
        switch (s_t.gate.mode) {
            case 1: match = src >= s_t.gate.lo && src < s_t.gate.hi; break;
            case 2: match = textured_poly && (g_gpu.gp0_cmd_buf[2] >> 16) == (s_t.gate.value & 0xFFFF); break;
            case 3: {
                const int n = (opcode & 0x10) ? 5 : 4;
                match = textured_poly && ((g_gpu.gp0_cmd_buf[n] >> 16) & 0x1FF) == (s_t.gate.value & 0x1FF);
                break;
            }
            case 4: match = tagged; break;
            case 5: match = textured_poly && !tagged; break;
            case 6: match = textured_poly; break;
            case 7: match = true; break;
            default: match = !textured_poly; break;
        }
        if (match) {
            ++s_t.gate.matches;
            if (tagged) ++s_t.gate.tagged_matches;
        }
        return match ? 1 : 0;
    }
    if (g_cfg.nw_textured_edges && textured_poly) return 2;
    if (g_cfg.nw_phase_backdrop) {
        ws_bg_phase_note(0);
        return s_t.phase_over ? 0 : 1;
    }
    if (!s_t.phase_frame_valid || s_t.phase_frame != f) {
        ws_bg_phase_note(0);
        return psx_ws_prim_is_tagged(src);
    }
    return s_t.phase_over ? 0 : psx_ws_prim_is_tagged(src);
}

void psx_ws_dbg_gate_frame_snapshot(void) {
    s_t.gate.frame_matches = s_t.gate.matches;
    s_t.gate.frame_tagged = s_t.gate.tagged_matches;
    s_t.gate.matches = s_t.gate.tagged_matches = 0;
}

// ---- ordering-table rank ----

uint16_t gpu_ws_ot_rank(void) { return s_t.rank; }
void gpu_ws_begin_linked_list(void) { s_t.rank = 0xFFFF; }
void gpu_ws_end_linked_list(void) { s_t.rank = 0xFFFF; }
void gpu_set_gp0_linked_list_node(uint32_t, uint32_t count) {
    if (count == 0) ++s_t.rank;
}
void gpu_ws_restore_linked_list_rank(int32_t value) { s_t.rank = uint16_t(value); }

}  // extern "C"
