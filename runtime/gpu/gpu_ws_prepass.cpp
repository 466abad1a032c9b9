// The automatic interface squash: before an ordering table is sent, walk it in guest RAM,
// collect the small axis-aligned shapes of its topmost occupied slot, group them and anchor
// each group at the left edge, the centre or the right edge. While the list is sent, each
// recorded primitive (same source address and content hash) is squashed toward its anchor.
// The list as sent must match the walk; any difference discards the result.
#include <cstdio>
#include <cstring>
#include <vector>

#include "runtime/core/memory.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_state.h"
#include "runtime/gpu/gpu_ws_internal.h"

namespace kv::ws {
namespace {

// Walks a drawing list in guest RAM before it is sent, and works out for each small flat shape of
// the topmost layer the x position it should be squashed toward. The walk records each node and
// shape with a hash, keeps the highest rank only, and groups neighbours so they share an anchor.
// While the list is sent, the validate functions compare it with the record, and the transform
// functions look up the current command by source address and hash. Any mismatch empties the
// record, and the remaining commands then go out unchanged.
constexpr int kMaxNodes = 8192;
constexpr int kMaxItems = 2048;
// Widest horizontal gap, in pixels, across which two shapes can still join a group.
constexpr int kJoinGap = 24;
// Indexes into the reject counters; the JSON report names them in this same order.
enum { kRejOpcode, kRejNotAxis, kRejDegenerate, kRejTooBig, kRejCap, kRejRank, kRejStale };

// One list node as it was at the walk: masked address, whole header word, payload length and a
// hash of the payload.
struct Node {
    uint32_t addr, header, count;
    uint64_t hash;
};

struct Dropped {
    int32_t x, w, y, h;
    uint16_t rank;
    uint8_t opcode;
};

// Holds the result of the latest walk plus the counters. It is large, so p() allocates it on first
// use, and the plain getters avoid that by testing s_p.
struct Prepass {
    Node nodes[kMaxNodes];
    int node_count;
    WsUiItem items[kMaxItems];
    int item_count;
    Dropped dropped[8];
    int dropped_count;
    uint16_t rank;
    int dense;
    uint32_t candidates, transforms;
    uint32_t reject[7];
};

Prepass* s_p = nullptr;

Prepass& p() {
    if (!s_p) {
        s_p = new Prepass();
        s_p->rank = 0xFFFF;
    }
    return *s_p;
}

// Empties the walk's result but leaves the counters and dropped samples, so a report can still
// show why nothing was squashed.
void discard() {
    Prepass& s = p();
    s.node_count = s.item_count = 0;
    s.rank = 0xFFFF;
    s.dense = 0;
}

void stale() {
    discard();
    ++p().reject[kRejStale];
}

uint32_t rd(uint32_t addr) { return ws_guest_word(psx_mod_gpu_dma_resolve_address(addr)); }

struct Box {
    int32_t x0, x1, y0, y1;
};

Box box4(const int32_t* xs, const int32_t* ys) {
    Box b{xs[0], xs[0], ys[0], ys[0]};
    for (int i = 1; i < 4; ++i) {
        b.x0 = xs[i] < b.x0 ? xs[i] : b.x0;
        b.x1 = xs[i] > b.x1 ? xs[i] : b.x1;
        b.y0 = ys[i] < b.y0 ? ys[i] : b.y0;
        b.y1 = ys[i] > b.y1 ? ys[i] : b.y1;
    }
    return b;
}

// Vertex coordinates are signed 11-bit fields, x from bit 0 and y from bit 16. Shifting left and
// back extends the sign, so 0x7FF reads as -1.
int32_t sx(uint32_t w) { return int32_t(w << 21) >> 21; }
int32_t sy(uint32_t w) { return int32_t((w >> 16) << 21) >> 21; }

struct Disp {
    int32_t base, w, h;
};

Disp disp() {
    const GpuDisplayInfo& d = display();
    return {base_x(), ws_disp_w(), d.height ? d.height : 240};
}

// Leaves backgrounds and large panels alone: anything covering the display, or both wider than
// half and taller than a quarter of it. At 320 by 240, a shape of 161 by 61 is already too big.
bool too_big(const Disp& d, int64_t l, int64_t t, int64_t w, int64_t h) {
    if (l <= d.base && l + w >= d.base + d.w && t < 1 && t + h >= d.h) return true;
    return 2 * w > d.w && 4 * h > d.h;
}

// Builds a key that shapes of one row and texture source share. The row is the vertical centre in
// steps of 24 lines, so centres 24 to 47 all give 8. The texture page sits in the second vertex's
// texture word, at index 4 for flat and 5 for shaded polygons.
uint32_t family_key(uint32_t opcode, const uint32_t* c, int32_t top, int32_t h) {
    uint32_t page = 0;
    if (opcode < 0x60 && (opcode & 0x04)) page = (c[(opcode & 0x10) ? 5 : 4] >> 5) & 0xFF800u;
    const int32_t centre = top + h / 2;
    const uint32_t band = centre >= 0 ? uint32_t(centre / 3) & 0xF8u : 0;
    uint32_t k = page ^ band ^ ((c[2] >> 16) * 0x9E3779B1u) ^ (opcode >= 0x60 ? 2u : 1u);
    return k ? k : 1;
}

// One command of a node: an item, a reject, or nothing to record.
void classify(const uint32_t* c, int n, uint32_t src, uint16_t rank, const Disp& d) {
    Prepass& s = p();
    const uint32_t opcode = c[0] >> 24;
    // Only polygon, line and rectangle commands are considered; others pass without being counted
    // as rejects.
    if (opcode < 0x20 || opcode >= 0x80) return;
    if (s.item_count >= kMaxItems) {
        ++s.reject[kRejCap];
        return;
    }
    int32_t l, t, w, h;
    // The mask ignores the shading, transparency and raw-texture bits, so this takes each textured
    // four-point polygon. Shaded ones spend three words per vertex, flat ones two.
    if ((opcode & 0xEC) == 0x2C) {
        const bool g = opcode & 0x10;
        int32_t xs[4], ys[4];
        for (int i = 0; i < 4; ++i) {
            const uint32_t v = c[g ? 1 + 3 * i : 1 + 2 * i];
            xs[i] = sx(v);
            ys[i] = sy(v);
        }
        if (!ws_axis_aligned_quad(xs, ys)) {
            ++s.reject[kRejNotAxis];
            return;
        }
        const Box b = box4(xs, ys);
        l = b.x0, t = b.y0, w = b.x1 - b.x0, h = b.y1 - b.y0;
    } else if (opcode < 0x60) {
        ++s.reject[kRejOpcode];
        return;
    } else {
        // Bits 3 and 4 select the size: 0 reads it from a word, 1 to 3 mean 1, 8 and 16 pixels
        // square. The size word follows the texture word when there is one.
        const int kind = int((opcode >> 3) & 3);
        l = sx(c[1]);
        t = sy(c[1]);
        if (kind == 0) {
            const uint32_t sz = c[(opcode & 0x04) ? 3 : 2];
            w = int32_t(sz & 0xFFFF);
            h = int32_t(sz >> 16);
            w = w > 1023 ? 1023 : w;
            h = h > 511 ? 511 : h;
        } else {
            w = h = kind == 1 ? 1 : kind == 2 ? 8 : 16;
        }
    }
    (void)n;
    if (w == 0 || h == 0) {
        ++s.reject[kRejDegenerate];
        return;
    }
    if (too_big(d, l, t, w, h)) {
        ++s.reject[kRejTooBig];
        return;
    }
    WsUiItem& it = s.items[s.item_count];
    it = WsUiItem{};
    it.key = family_key(opcode, c, t, h);
    // Made relative to the display base so grouping can work from 0 to the width; the base is
    // added back to the anchor at the end of the walk.
    it.x = l - d.base;
    it.w = w;
    it.y = t;
    it.h = h;
    it.root = uint32_t(s.item_count);
    it.src = src & 0x1FFFFCu;
    it.rank = rank;
    it.dbg_y = t;
    it.dbg_h = h;
    it.opcode = uint8_t(opcode);
    const int wc = gp0_command_word_count(opcode);
    it.words = uint32_t(wc);
    // Covers the whole command, so ws_auto_ui_anchor can tell whether the words sent are those
    // that were measured.
    it.hash = ws_packet_hash(c, wc);
    ++s.item_count;
}

int find_node(uint32_t addr) {
    const Prepass& s = p();
    const uint32_t a = addr & 0x1FFFFCu;
    for (int i = 0; i < s.node_count; ++i)
        if (s.nodes[i].addr == a) return i;
    return -1;
}

// Distance between two ranges, 0 when they touch or overlap.
int64_t gap(int64_t a0, int64_t a1, int64_t b0, int64_t b1) {
    if (a1 < b0) return b0 - a1;
    if (b1 < a0) return a0 - b1;
    return 0;
}

// Finds a group's root, pointing each visited entry at its grandparent so later searches are
// shorter.
int uf_find(std::vector<int>& par, int i) {
    while (par[size_t(i)] != i) {
        par[size_t(i)] = par[size_t(par[size_t(i)])];
        i = par[size_t(i)];
    }
    return i;
}

}  // namespace

void prepass_reset() {
    if (!s_p) return;
    *s_p = Prepass{};
    s_p->rank = 0xFFFF;
}

}  // namespace kv::ws

using namespace kv::ws;

extern "C" {

// Unlike discard, this also zeroes the running totals, which a new walk leaves standing.
void ws_ui_prepass_clear(void) {
    Prepass& s = p();
    discard();
    s.dropped_count = 0;
    s.candidates = s.transforms = 0;
    std::memset(s.reject, 0, sizeof s.reject);
}

int ws_ui_prepass_count(void) { return s_p ? s_p->item_count : 0; }
int ws_ui_prepass_rank(void) { return s_p && s_p->rank != 0xFFFF ? s_p->rank : -1; }
int ws_ui_dense(void) { return s_p ? s_p->dense : 0; }
uint32_t ws_ui_reject(int which) { return s_p && which >= 0 && which < 7 ? s_p->reject[which] : 0; }
uint32_t ws_auto_ui_candidate_count(void) { return s_p ? s_p->candidates : 0; }
uint32_t ws_auto_ui_transform_count(void) { return s_p ? s_p->transforms : 0; }

// Gives each shape its anchor, 0, half of W or W, depending on which third of the width holds its
// group's centre. For W = 320, a centre of 100 goes left, 160 to the middle and 214 right, since 3
// * 428 = 1284 exceeds 1280.
void ws_ui_group_assign(WsUiItem* items, int count, int W, int dense) {
    if (!items || count <= 0) return;
    auto anchor_of = [W](int64_t l, int64_t r) -> int32_t {
        const int64_t e = 3 * l + 3 * r;
        return e < 2 * int64_t(W) ? 0 : e <= 4 * int64_t(W) ? W / 2 : W;
    };
    // A dense screen is squashed as a whole about the centre, so neighbouring shapes keep their
    // relative places.
    if (dense) {
        for (int i = 0; i < count; ++i) {
            items[i].anchor = W / 2;
            items[i].root = uint32_t(i);
        }
        return;
    }
    std::vector<int> par;
    try {
        par.resize(size_t(count));
    } catch (...) {
        // Without memory for grouping, each shape is anchored by its own position.
        for (int i = 0; i < count; ++i) items[i].anchor = anchor_of(items[i].x, int64_t(items[i].x) + items[i].w);
        return;
    }
    for (int i = 0; i < count; ++i) par[size_t(i)] = i;
    for (int i = 0; i < count; ++i)
        for (int j = i + 1; j < count; ++j) {
            const WsUiItem &a = items[i], &b = items[j];
            const int64_t hx = gap(a.x, int64_t(a.x) + a.w, b.x, int64_t(b.x) + b.w);
            const int64_t vy = gap(a.y, int64_t(a.y) + a.h, b.y, int64_t(b.y) + b.h);
            const bool x_overlap = int64_t(a.x) < int64_t(b.x) + b.w && int64_t(b.x) < int64_t(a.x) + a.w;
            // Joins shapes that overlap in x and lie within 4 lines, shapes with equal keys at
            // most 24 pixels apart, and shapes next to each other in the list that are close both
            // ways. Joins chain, so a long row becomes one group.
            if ((x_overlap && vy <= 4) || (a.key == b.key && hx <= kJoinGap) ||
                (j == i + 1 && hx <= kJoinGap && vy <= 4)) {
                const int ra = uf_find(par, i), rb = uf_find(par, j);
                if (ra != rb) par[size_t(rb)] = ra;
            }
        }
    std::vector<int64_t> lo(size_t(count), INT64_MAX), hi(size_t(count), INT64_MIN);
    for (int i = 0; i < count; ++i) {
        const int r = uf_find(par, i);
        lo[size_t(r)] = std::min<int64_t>(lo[size_t(r)], items[i].x);
        hi[size_t(r)] = std::max<int64_t>(hi[size_t(r)], int64_t(items[i].x) + items[i].w);
    }
    for (int i = 0; i < count; ++i) {
        const int r = uf_find(par, i);
        // All members use the anchor of the group's full extent, so the group shrinks about one
        // point and stays together.
        items[i].anchor = anchor_of(lo[size_t(r)], hi[size_t(r)]);
        items[i].root = uint32_t(r);
    }
}

// Walks the list from start and rebuilds the record. It must run before the list is sent, because
// the validation and lookups compare against what it stored.
void gpu_ws_prepass_linked_list(uint32_t start) {
    Prepass& s = p();
    discard();
    s.dropped_count = 0;
    std::memset(s.reject, 0, sizeof s.reject);
    if (!g_cfg.auto_ui_squash || !ws_squash_active() || gpu_ws_present_native_43()) return;
    const Disp d = disp();
    uint16_t rank = 0xFFFF;
    uint32_t addr = start & 0xFFFFFFu;
    // A cyclic list ends at the node cap, like an overlong one.
    for (;;) {
        if (s.node_count >= kMaxNodes) {
            ++s.reject[kRejCap];
            discard();
            return;
        }
        const uint32_t header = rd(addr);
        const uint32_t n = header >> 24;
        uint32_t words[256];
        for (uint32_t i = 0; i < n; ++i) words[i] = rd(addr + 4 + 4 * i);
        s.nodes[s.node_count++] = {addr & 0x1FFFFCu, header, n, ws_packet_hash(words, int(n))};
        // An empty node starts the next rank. The counter begins at 0xFFFF, so the first one wraps
        // it to 0, and shapes before that keep 0xFFFF and are never chosen.
        if (n == 0) ++rank;
        uint32_t at = 0;
        while (at < n) {
            const uint32_t opcode = words[at] >> 24;
            const int wc = gp0_command_word_count(opcode);
            // Stops reading this node at a command of unknown length, at an image upload, whose
            // data words are not commands, or at a command that runs past the node's end. The walk
            // goes on with the next node.
            if (wc <= 0 || (opcode >= 0xA0 && opcode <= 0xBF) || at + uint32_t(wc) > n) break;
            classify(words + at, wc, addr + 4 + 4 * at, rank, d);
            at += uint32_t(wc);
        }
        if ((header & 0xFFFFFFu) == 0xFFFFFFu) break;
        addr = header & 0xFFFFFFu;
    }
    // Keep the topmost rank only.
    uint16_t top = 0;
    bool any = false;
    for (int i = 0; i < s.item_count; ++i)
        if (s.items[i].rank != 0xFFFF && (!any || s.items[i].rank > top)) {
            top = s.items[i].rank;
            any = true;
        }
    int kept = 0;
    // Compacts in place; kept never passes i, so an unread item is not overwritten. Roots are
    // renumbered to the new positions.
    for (int i = 0; i < s.item_count; ++i) {
        const WsUiItem& it = s.items[i];
        if (any && it.rank == top) {
            s.items[kept] = it;
            s.items[kept].root = uint32_t(kept);
            ++kept;
            continue;
        }
        ++s.reject[kRejRank];
        if (s.dropped_count < 8) s.dropped[s.dropped_count++] = {it.x, it.w, it.y, it.h, it.rank, it.opcode};
    }
    s.item_count = kept;
    s.rank = kept ? top : 0xFFFF;
    // More than 31 shapes in the top rank counts as dense, unless the GTE game mode is set.
    s.dense = !g_cfg.gte_game_mode && kept > 31;
    ws_ui_group_assign(s.items, kept, d.w, s.dense);
    for (int i = 0; i < kept; ++i) s.items[i].anchor += d.base;
}

// Meant for each node header as it is sent. With no items recorded there is nothing to protect, so
// it returns at once.
void gpu_ws_validate_linked_list_header(uint32_t node, uint32_t header) {
    if (!s_p || s_p->item_count == 0) return;
    const int i = find_node(node);
    if (i < 0 || s_p->nodes[i].header != header) stale();
}

void gpu_ws_validate_linked_list_node(uint32_t node, uint32_t count) {
    if (!s_p || s_p->item_count == 0) return;
    const int i = find_node(node);
    if (i < 0 || s_p->nodes[i].count != count) return stale();
    uint32_t words[256];
    const uint32_t n = count > 255 ? 255 : count;
    // Reads the payload again from guest RAM, which catches a game that changed the node after the
    // walk.
    for (uint32_t k = 0; k < n; ++k) words[k] = rd(node + 4 + 4 * k);
    if (ws_packet_hash(words, int(n)) != s_p->nodes[i].hash) stale();
}

// Finds the anchor of the command being drawn by its source address. Returns 0 when squashing is
// off, the source is unknown or the command was not recorded.
int ws_auto_ui_anchor(int32_t* anchor) {
    if (!s_p || s_p->item_count == 0 || !g_cfg.auto_ui_squash || !ws_squash_active() || gpu_ws_present_native_43())
        return 0;
    const uint32_t src = g_gpu.gp0_cmd_source_addr;
    if (src == 0xFFFFFFFFu) return 0;
    const uint32_t key = src & 0x1FFFFCu;
    for (int i = 0; i < s_p->item_count; ++i) {
        const WsUiItem& it = s_p->items[i];
        if (it.src != key) continue;
        int n = g_gpu.gp0_words_needed;
        n = n < 1 ? 1 : n > 16 ? 16 : n;
        // The same address with different words means the record no longer describes this list, so
        // all of it is dropped, not just this item.
        if (int(it.words) != n || it.hash != ws_packet_hash(g_gpu.gp0_cmd_buf, n)) {
            stale();
            return 0;
        }
        if (anchor) *anchor = it.anchor;
        ++s_p->candidates;
        return 1;
    }
    return 0;
}

int ws_auto_ui_transform_quad(int32_t xs[4], int32_t ys[4]) {
    if (!s_p || s_p->item_count == 0) return 0;
    // These tests come before the anchor lookup, so tagged or unsuitable shapes do not raise the
    // candidate count.
    if (psx_ws_prim_is_tagged(g_gpu.gp0_cmd_source_addr) || !ws_axis_aligned_quad(xs, ys)) return 0;
    const Box b = box4(xs, ys);
    if (too_big(disp(), b.x0, b.y0, int64_t(b.x1) - b.x0, int64_t(b.y1) - b.y0)) return 0;
    int32_t a = 0;
    if (!ws_auto_ui_anchor(&a)) return 0;
    for (int i = 0; i < 4; ++i) xs[i] = ws_squash_x(xs[i], a);
    ++s_p->transforms;
    return 1;
}

int ws_auto_ui_transform_rect(int32_t* x, int32_t y, int32_t* w, int32_t h) {
    if (!s_p || s_p->item_count == 0 || !x || !w || *w <= 0) return 0;
    if (psx_ws_prim_is_tagged(g_gpu.gp0_cmd_source_addr)) return 0;
    if (too_big(disp(), *x, y, *w, h)) return 0;
    int32_t a = 0;
    if (!ws_auto_ui_anchor(&a)) return 0;
    *x = ws_squash_x(*x, a);
    // The width shrinks by the same ratio as the position, rounded, and stays at least 1 so a thin
    // shape does not vanish. At 3/4, a width of 10 becomes 32 / 4 = 8.
    const int64_t nw = (int64_t(*w) * g_cfg.xnum + g_cfg.xden / 2) / g_cfg.xden;
    *w = int32_t(nw < 1 ? 1 : nw);
    ++s_p->transforms;
    return 1;
}

int psx_ws_ui_groups_json(char* buf, int size) {
    if (!buf || size <= 0) return 0;
    Prepass& s = p();
    const Disp d = disp();
    int at = std::snprintf(
        buf, size_t(size),
        "\"active\":%d,\"squash\":%d,\"dense\":%d,\"rank\":%d,\"disp_x\":%d,\"disp_w\":%d,\"join_gap\":%d,"
        "\"rejected\":{\"opcode\":%u,\"not_axis\":%u,\"degenerate\":%u,\"too_big\":%u,\"cap\":%u,\"rank\":%u,"
        "\"stale\":%u},\"n\":%u,",
        g_cfg.auto_ui_squash, ws_squash_active(), s.dense, ws_ui_prepass_rank(), d.base, d.w, kJoinGap,
        s.reject[0], s.reject[1], s.reject[2], s.reject[3], s.reject[4], s.reject[5], s.reject[6],
        unsigned(s.item_count));
    if (at < 0 || at >= size) return size - 1;
    // On truncation at stops at size - 1, so the space left never drops below one byte and later
    // calls stay within the buffer.
    auto put = [&](const char* text) {
        const int r = std::snprintf(buf + at, size_t(size - at), "%s", text);
        at = r < 0 || r >= size - at ? size - 1 : at + r;
    };
    put("\"rank_dropped\":[");
    for (int i = 0; i < s.dropped_count && size - at >= 120; ++i) {
        const Dropped& r = s.dropped[i];
        at += std::snprintf(buf + at, size_t(size - at), "%s{\"op\":\"%02x\",\"rank\":%u,\"x\":%d,\"w\":%d,\"y\":%d,\"h\":%d}",
                            i ? "," : "", r.opcode, unsigned(r.rank), r.x, r.w, r.y, r.h);
    }
    put("],\"items\":[");
    // Stops while there is still room for a whole entry, so a small buffer gives fewer items
    // instead of a broken one.
    for (int i = 0; i < s.item_count && size - at >= 220; ++i) {
        const WsUiItem& it = s.items[i];
        const int32_t c = it.y + it.h / 2;
        at += std::snprintf(buf + at, size_t(size - at),
                            "%s{\"i\":%u,\"op\":\"%02x\",\"key\":\"%08x\",\"root\":%u,\"x\":%d,\"w\":%d,\"y\":%d,"
                            "\"h\":%d,\"band\":%u,\"family\":%u,\"anchor\":%d,\"src\":\"%08x\"}",
                            i ? "," : "", unsigned(i), it.opcode, it.key, it.root, it.x, it.w, it.dbg_y, it.dbg_h,
                            c >= 0 ? unsigned(c / 24) & 31u : 0u, it.opcode < 0x60 ? 1u : 2u, it.anchor, it.src);
    }
    put("]");
    return at;
}

}  // extern "C"
