// Widescreen guest-code hooks: widened versions of the game's own visibility tests at
// configured instruction sites (screen x bounds, depth bounds, frustum planes, view-cone
// angles and cosines), and the backdrop extension. Every hook gives the game's own result
// while the cull margin is inactive, so a site list is harmless outside widened gameplay.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "runtime/gpu/gpu_ws_internal.h"

// Answers the game's visibility tests at configured guest instructions with widened bounds, and
// moves backdrop edges outward. Setters fill one shared block of site lists, recognised immediates
// and cone settings. Lookup functions tell whether an address, in some cases together with its
// instruction word, is a site, and the matching hook works out the replacement result from the
// current margin. The view-cone hook also remembers objects between frames, and that memory is
// dropped when the margin goes inactive. Backdrop edits go into a ring that a JSON report reads
// back.
uint32_t g_ws_bd_from_interp = 0;
uint32_t g_ws_backdrop_lo = 0;
uint32_t g_ws_backdrop_hi = 0;
uint32_t g_ws_hook_gen = 0;

namespace kv::ws {
namespace {

// Clears the top three address bits, so 0x80012340 and 0xA0012340 both become 0x00012340. Stored
// sites and looked-up addresses must both pass through it, or they would not compare equal.
constexpr uint32_t kPhys = 0x1FFFFFFFu;

struct SiteList {
    uint32_t addr[64];
    int n;
};

bool in_list(const SiteList& l, uint32_t pc) {
    const uint32_t p = pc & kPhys;
    for (int i = 0; i < l.n; ++i)
        if (l.addr[i] == p) return true;
    return false;
}

void set_list(SiteList& l, const uint32_t* sites, int count, int cap) {
    // Raised even for a null or empty list, because removing sites also changes what
    // psx_ws_hooked_at answers.
    ++g_ws_hook_gen;
    l.n = 0;
    if (!sites || count <= 0) return;
    // The arrays hold 64 addresses, so cap must not exceed that; entries past the cap are dropped.
    if (count > cap) count = cap;
    for (int i = 0; i < count; ++i) l.addr[i] = sites[i] & kPhys;
    l.n = count;
}

// A site that applies only while the guest holds the given instruction word at the address. Only
// the keep list gives result a meaning, the forced answer; the other lists store 0.
struct WordSite {
    uint32_t addr, word, result;
};

struct ConeSite {
    WsAspectConeSiteCfg cfg;
    uint64_t counters[8];  // calls, identity, vanilla, visible, guard, hysteresis, outside, queue
};

// One remembered site and object pair. A slot with both site and object zero counts as free, and
// inside is the memory that hysteresis works from.
struct ConeEntry {
    uint32_t site, object, last_frame;
    uint8_t inside;
};

// The slots are, in order, frame, pc, before, after, base, dl, kind, wc, extra, camera and cnt.
// The JSON report reads them by index, so both places must change together.
struct BdRecord {
    uint32_t f[11];
};

// All state of the hooks in one block. hooks_reset clears it with memset, so each member must be
// valid as zero bytes.
struct Hooks {
    SiteList bias, slti, range, slti_lower, negsub, vxrange, depth, plane_nx, xclip_load, backdrop;
    WordSite keep[64];
    int nkeep;
    WordSite angle[64];
    int nangle;
    WordSite xbound[64];
    int nxbound;
    uint16_t w_imms[8], h_imms[8];
    int nw_imms, nh_imms;
    int auto_screen_x, auto_backdrop;
    WsAspectConeCfg cone;
    ConeSite cone_sites[64];
    int ncone;
    ConeEntry cone_state[512];
    // Set once a cone call has run with the margin active, so that repeated inactive notices need
    // not clear the 512 entries again.
    int cone_latched;
    uint64_t cone_counters[8];
    uint64_t cone_high[3];
    uint64_t angle_calls, angle_identity;
    int32_t angle_max_given, angle_max_returned;
    BdRecord bd_ring[512];
    uint32_t bd_seq;
};

Hooks s_h;

// Indexes into the counters arrays. gpu_ws_get_aspect_cone_site_debug copies a site's counters out
// raw, so the order is also the layout its callers see.
enum { kCalls, kIdentity, kVanilla, kVisible, kGuard, kHysteresis, kOutside, kQueue };

// A null site means the address is not in the cone list; the call still shows in the totals.
void count(ConeSite* site, int which) {
    ++s_h.cone_counters[which];
    if (site) ++site->counters[which];
}

// Reads the aligned word and picks a half in little-endian order: an address ending in 6 reads the
// word at 4 and takes its upper 16 bits. Bit 0 of the address is ignored.
uint16_t guest_half(uint32_t addr) {
    const uint32_t w = ws_guest_word(addr & ~3u);
    return uint16_t((addr & 2) ? w >> 16 : w);
}

uint8_t guest_byte(uint32_t addr) { return uint8_t(ws_guest_word(addr & ~3u) >> ((addr & 3) * 8)); }

// Stores at bd_seq modulo 512, so once the ring is full each new record replaces the oldest one.
void bd_ring_add(uint32_t pc, uint32_t kind, uint32_t wc, uint32_t before, uint32_t after, uint32_t extra,
                 uint32_t camera, uint32_t cnt, uint32_t base, uint32_t dl) {
    BdRecord& r = s_h.bd_ring[s_h.bd_seq % 512];
    const uint32_t v[11] = {frame(), pc, before, after, base, dl, kind, wc, extra, camera, cnt};
    std::memcpy(r.f, v, sizeof v);
    ++s_h.bd_seq;
}

}  // namespace

// Forgets the configuration as well as the counters, so the site lists have to be set again
// afterwards. The generation is raised, not zeroed, so that an earlier value does not come back.
void hooks_reset() {
    std::memset(&s_h, 0, sizeof s_h);
    ++g_ws_hook_gen;
    g_ws_bd_from_interp = 0;
    g_ws_bd_margin = 0;
}

// Drops the remembered cone objects, so an object that was inside before the margin went away gets
// no hysteresis when it returns.
void hooks_note_margin_inactive() {
    if (!s_h.cone_latched) return;
    std::memset(s_h.cone_state, 0, sizeof s_h.cone_state);
    s_h.cone_latched = 0;
}

}  // namespace kv::ws

using namespace kv::ws;

extern "C" {

// Distance by which psx_ws_backdrop_value moves each edge. A negative value asks for the widest
// extent instead of a distance.
int g_ws_bd_margin = 0;

// ---- site lists ----

void gpu_ws_set_explicit_cull_sites(const uint32_t* bias, int nbias, const uint32_t* slti, int nslti,
                                    const uint32_t* range, int nrange) {
    set_list(s_h.bias, bias, nbias, 64);
    set_list(s_h.slti, slti, nslti, 64);
    set_list(s_h.range, range, nrange, 64);
}
void gpu_ws_set_slti_lower_cull_sites(const uint32_t* s, int n) { set_list(s_h.slti_lower, s, n, 64); }
void gpu_ws_set_negsub_cull_sites(const uint32_t* s, int n) { set_list(s_h.negsub, s, n, 64); }
void gpu_ws_set_vxrange_cull_sites(const uint32_t* s, int n) { set_list(s_h.vxrange, s, n, 64); }
void gpu_ws_set_depth_cull_sites(const uint32_t* s, int n) { set_list(s_h.depth, s, n, 64); }
void gpu_ws_set_plane_nx_sites(const uint32_t* s, int n) { set_list(s_h.plane_nx, s, n, 64); }
void gpu_ws_set_xclip_load_sites(const uint32_t* s, int n) { set_list(s_h.xclip_load, s, n, 64); }
void psx_ws_set_backdrop_sites(const uint32_t* s, int n) { set_list(s_h.backdrop, s, n, 16); }

// Fills a word-checked list and returns how many entries it holds, at most 64. Null addresses or
// words empty the list; a null results array stores 0 for each entry, and any nonzero result
// becomes 1.
static int set_word_sites(WordSite* out, const uint32_t* addrs, const uint32_t* words, const uint32_t* results,
                          int count) {
    ++g_ws_hook_gen;
    if (!addrs || !words || count <= 0) return 0;
    if (count > 64) count = 64;
    for (int i = 0; i < count; ++i) out[i] = {addrs[i] & kPhys, words[i], results ? (results[i] ? 1u : 0u) : 0u};
    return count;
}
void gpu_ws_set_cull_keep_sites(const uint32_t* a, const uint32_t* w, const uint32_t* r, int n) {
    s_h.nkeep = r ? set_word_sites(s_h.keep, a, w, r, n) : 0;
}
void gpu_ws_set_angle_sites(const uint32_t* a, const uint32_t* w, int n) {
    s_h.nangle = set_word_sites(s_h.angle, a, w, nullptr, n);
}
void gpu_ws_set_signed_x_bound_sites(const uint32_t* a, const uint32_t* w, int n) {
    s_h.nxbound = set_word_sites(s_h.xbound, a, w, nullptr, n);
}
// Replaces both sets, keeping the first 8 of each. Values are cut to 16 bits because they are
// compared with the immediate field of an instruction.
void gpu_ws_set_cull_imms(const uint32_t* widths, int nw, const uint32_t* heights, int nh) {
    ++g_ws_hook_gen;
    s_h.nw_imms = s_h.nh_imms = 0;
    for (int i = 0; widths && i < nw && i < 8; ++i) s_h.w_imms[s_h.nw_imms++] = uint16_t(widths[i]);
    for (int i = 0; heights && i < nh && i < 8; ++i) s_h.h_imms[s_h.nh_imms++] = uint16_t(heights[i]);
}
void gpu_ws_set_auto_hooks(int auto_screen_x, int auto_backdrop) {
    ++g_ws_hook_gen;
    s_h.auto_screen_x = auto_screen_x ? 1 : 0;
    s_h.auto_backdrop = auto_backdrop ? 1 : 0;
}

int psx_ws_is_cull_bias_site(uint32_t pc) { return in_list(s_h.bias, pc); }
int psx_ws_is_cull_slti_site(uint32_t pc) { return in_list(s_h.slti, pc); }
int psx_ws_is_cull_range_site(uint32_t pc) { return in_list(s_h.range, pc); }
int psx_ws_is_cull_slti_lower_site(uint32_t pc) { return in_list(s_h.slti_lower, pc); }
int psx_ws_is_cull_negsub_site(uint32_t pc) { return in_list(s_h.negsub, pc); }
int psx_ws_is_cull_vxrange_site(uint32_t pc) { return in_list(s_h.vxrange, pc); }
int psx_ws_is_cull_depth_site(uint32_t pc) { return in_list(s_h.depth, pc); }
int psx_ws_is_cull_plane_nx_site(uint32_t pc) { return in_list(s_h.plane_nx, pc); }
int psx_ws_is_cull_xclip_load_site(uint32_t pc) { return in_list(s_h.xclip_load, pc); }
int psx_ws_is_backdrop_site(uint32_t pc) { return in_list(s_h.backdrop, pc); }
// The instruction word must match too, so different code loaded at the same address is left alone.
int psx_ws_is_signed_x_bound_site(uint32_t pc, uint32_t instr) {
    const uint32_t p = pc & kPhys;
    for (int i = 0; i < s_h.nxbound; ++i)
        if (s_h.xbound[i].addr == p && s_h.xbound[i].word == instr) return 1;
    return 0;
}
int psx_ws_is_cull_w_imm(uint16_t imm) {
    for (int i = 0; i < s_h.nw_imms; ++i)
        if (s_h.w_imms[i] == imm) return 1;
    return 0;
}
static int is_h_imm(uint16_t imm) {
    for (int i = 0; i < s_h.nh_imms; ++i)
        if (s_h.h_imms[i] == imm) return 1;
    return 0;
}
int psx_ws_auto_cull_on(void) { return s_h.auto_screen_x; }

// Tells whether any hook could apply at this instruction. It is a coarse filter: the word-checked
// lists and cone sites are compared by address only, so a 1 still needs the specific site function
// to confirm the instruction word.
int psx_ws_hooked_at(uint32_t pc, uint32_t instr) {
    const uint32_t op = instr >> 26, fn = instr & 63;
    // With automatic backdrops on, each ADDI, ADDIU, ADDU and OR counts as hooked, whatever its
    // address.
    if (s_h.auto_backdrop && (op == 8 || op == 9 || (op == 0 && (fn == 0x21 || fn == 0x25)))) return 1;
    // Opcode 1 holds BLTZ and its relatives, 10 is SLTI and 11 is SLTIU, the instructions a screen
    // test is built from.
    if (s_h.auto_screen_x && (op == 1 || op == 10 || op == 11)) return 1;
    const uint32_t p = pc & kPhys;
    for (const SiteList* l : {&s_h.bias, &s_h.slti, &s_h.range, &s_h.slti_lower, &s_h.negsub, &s_h.vxrange,
                              &s_h.depth, &s_h.plane_nx, &s_h.xclip_load, &s_h.backdrop})
        if (in_list(*l, p)) return 1;
    for (int i = 0; i < s_h.nkeep; ++i)
        if (s_h.keep[i].addr == p) return 1;
    for (int i = 0; i < s_h.nangle; ++i)
        if (s_h.angle[i].addr == p) return 1;
    for (int i = 0; i < s_h.nxbound; ++i)
        if (s_h.xbound[i].addr == p) return 1;
    for (int i = 0; i < s_h.ncone; ++i)
        if (s_h.cone_sites[i].cfg.address == p) return 1;
    return 0;
}

// ---- the hooks ----

int psx_ws_cull_slti(uint32_t value, uint32_t imm) {
    const int64_t m = psx_ws_x_margin();
    return int64_t(int32_t(value)) < int64_t(int32_t(imm)) + m;
}
// Moves a left bound outward, so the margin is subtracted. With imm 0 and margin 53, -53 is no
// longer below the bound while -54 is. Only the low 16 bits of imm are used, sign-extended here.
int psx_ws_cull_slti_lower(uint32_t value, uint32_t imm) {
    const int64_t m = psx_ws_x_margin();
    return int64_t(int32_t(value)) < int64_t(int16_t(imm)) - m;
}
// Tests both sides with one unsigned compare: adding the margin shifts the left bound to zero, and
// the limit grows by twice the margin. With imm 320 and margin 53, -53 gives 0 and 372 gives 425,
// both under 426; -54 wraps to a huge number and fails.
int psx_ws_cull_sltiu(uint32_t value, uint32_t imm) {
    const uint32_t m = psx_ws_x_margin();
    return uint32_t(int32_t(int16_t(value)) + int32_t(m)) < imm + 2 * m;
}
// The same two-sided test for a value held as 16 bits. The sum is masked to a halfword, so 0xFFCB,
// which is -53, plus a margin of 53 wraps to 0 and passes.
int psx_ws_cull_vxrange(uint32_t value, uint32_t imm) {
    const uint32_t m = psx_ws_x_margin();
    return ((value + m) & 0xFFFFu) < uint32_t(int32_t(int16_t(imm))) + 2 * m;
}
int psx_ws_cull_bltz(uint32_t value) { return int64_t(int32_t(value)) < -int64_t(psx_ws_x_margin()); }

// Scales the bound by the configured aspect relative to 4:3. For 16:9 a bound of 1000 becomes 1000
// * 48 / 36, rounded to 1333.
uint32_t psx_ws_depth_bound(uint32_t bound) {
    if (!margin_active(nullptr)) return bound;
    const int64_t v = int64_t(int32_t(bound)) * 3 * g_cfg.cfg_num;
    return uint32_t(int32_t(div_round(v, int64_t(4) * g_cfg.cfg_den)));
}
// Uses the inverse ratio of psx_ws_depth_bound, because a smaller x part of the normal tilts a
// side plane outward. For 16:9, 4096 becomes 3072.
uint32_t psx_ws_plane_nx(uint32_t nx) {
    if (!margin_active(nullptr)) return nx;
    const int64_t v = int64_t(int32_t(nx)) * 4 * g_cfg.cfg_den;
    return uint32_t(int32_t(div_round(v, int64_t(3) * g_cfg.cfg_num)));
}
// The largest signed value, so a signed test for x above the bound cannot succeed.
uint32_t psx_ws_xclip_bound(uint32_t bound) { return margin_active(nullptr) ? 0x7FFFFFFFu : bound; }
// Scales in proportion to a 320-wide screen and truncates toward zero: with margin 53, a bound of
// 100 becomes 426 * 100 / 320 = 133.
uint32_t psx_ws_player_x_bound(uint32_t bound) {
    int m = 0;
    if (!margin_active(&m)) return bound;
    return uint32_t(int32_t((int64_t(2 * m + 320) * int32_t(bound)) / 320));
}
// While the margin is active the configured answer replaces the game's result outright, whatever
// the test found.
int psx_ws_cull_keep_result(int game_result, int forced) {
    return margin_active(nullptr) ? (forced ? 1 : 0) : game_result;
}
// Returns 1 when the site matched and out holds the answer. On 0 out is untouched and the caller
// keeps the plain result.
int psx_ws_cull_keep_site(uint32_t pc, uint32_t instr, uint32_t plain, uint32_t* out) {
    const uint32_t p = pc & kPhys;
    for (int i = 0; i < s_h.nkeep; ++i)
        if (s_h.keep[i].addr == p && s_h.keep[i].word == instr) {
            if (out) *out = uint32_t(psx_ws_cull_keep_result(int(plain), int(s_h.keep[i].result)));
            return 1;
        }
    return 0;
}

int psx_ws_widen_angle_q12(int a, int m) {
    ++s_h.angle_calls;
    if (a > s_h.angle_max_given) s_h.angle_max_given = a;
    int r;
    if (m <= 0) {
        ++s_h.angle_identity;
        r = a;
    } else if (a == 0) {
        r = 0;
    } else if (uint32_t(a) < 1 || uint32_t(a) > 1023) {
        // The unsigned compare also sends negative angles here. From a quarter turn (1024) on the
        // tangent no longer describes an opening, so the widest usable angle is given.
        r = 1023;
    } else {
        const double kTurn = 6.283185307179586;
        const double t = std::tan(a * kTurn / 4096.0) * (m + 160.0) / 160.0;
        r = int(std::lround(std::atan(t) * 4096.0 / kTurn));
        // Rounding must not reach 0 or a full quarter turn, so the result stays within 1 to 1023.
        r = r < 1 ? 1 : r > 1023 ? 1023 : r;
    }
    if (r > s_h.angle_max_returned) s_h.angle_max_returned = r;
    return r;
}
int psx_ws_angle_widen(int angle) { return psx_ws_widen_angle_q12(angle, int(psx_ws_x_margin())); }
// The angle comes from the instruction's own signed 16-bit immediate, so no register value is
// needed.
int psx_ws_angle_site(uint32_t pc, uint32_t instr, int32_t* out) {
    const uint32_t p = pc & kPhys;
    for (int i = 0; i < s_h.nangle; ++i)
        if (s_h.angle[i].addr == p && s_h.angle[i].word == instr) {
            if (out) *out = psx_ws_angle_widen(int(int16_t(instr & 0xFFFFu)));
            return 1;
        }
    return 0;
}

// ---- aspect cone ----

void gpu_ws_set_aspect_cone(const WsAspectConeCfg* cfg, const WsAspectConeSiteCfg* sites, int count) {
    ++g_ws_hook_gen;
    s_h.cone = cfg ? *cfg : WsAspectConeCfg{};
    s_h.ncone = 0;
    for (int i = 0; sites && i < count && i < 64; ++i) {
        s_h.cone_sites[i] = ConeSite{sites[i], {}};
        s_h.cone_sites[i].cfg.address &= kPhys;
        ++s_h.ncone;
    }
    std::memset(s_h.cone_state, 0, sizeof s_h.cone_state);
    s_h.cone_latched = 0;
}

// Tests a camera-relative point against the view, with the forward vector in 4096ths. At depth d
// the unwidened half extent is t = d * tan(angle), the angle coming from cosine / 1024. Height
// must stay within t, and only the sideways offset gets the wider limit. Looking along z with
// cosine 724, a point 1000 ahead has t of about 1000, so margin 53 admits x up to about 1331.
int psx_ws_aspect_cone_contains(double x, double z, double y, double fx, double fz, double fy, int cosine,
                                double margin) {
    // A cosine of 0 would divide by zero below. Writing the margin test as a negation also turns
    // away NaN.
    if (cosine < 1 || cosine > 1023 || !(margin >= 0)) return 0;
    const double h = std::hypot(fx, fz);
    // A forward vector that is almost vertical has no usable sideways direction, and h is a
    // divisor below.
    if (!(h >= 1)) return 0;
    const double d = (fx * x + fz * z + fy * y) / 4096.0;
    // Points at or behind the camera plane are outside.
    if (!(d > 0)) return 0;
    const double k = cosine / 1024.0;
    const double t = d * std::sqrt((1 - k * k) / (k * k));
    if (std::fabs((fy * (fx * x + fz * z) - h * h * y) / (4096.0 * h)) > t) return 0;
    return std::fabs((fz * x - fx * z) / h) <= (margin + 160.0) / 160.0 * t;
}

// Decides one object's fate, where 0 keeps it and nonzero rejects it as in the game's own test.
// The steps run from cheapest and surest to least sure: the game's own keep, the margin less the
// guard, the full margin, then hysteresis for objects already inside. The last two may still be
// refused when a draw queue is nearly full.
int psx_ws_aspect_cone_result(uint32_t pc, int r, uint32_t object, int x, int z, int y) {
    const uint32_t p = pc & kPhys;
    ConeSite* site = nullptr;
    for (int i = 0; i < s_h.ncone && !site; ++i)
        if (s_h.cone_sites[i].cfg.address == p) site = &s_h.cone_sites[i];
    count(site, kCalls);
    int m = 0;
    if (!margin_active(&m)) {
        count(site, kIdentity);
        hooks_note_margin_inactive();
        return r;
    }
    s_h.cone_latched = 1;
    // Sampled on each active call before any decision, so the high marks also cover objects the
    // game keeps by itself.
    for (int k = 0; k < 3; ++k)
        if (s_h.cone.queue_count_addr[k]) {
            const uint64_t c = guest_half(s_h.cone.queue_count_addr[k]);
            if (c > s_h.cone_high[k]) s_h.cone_high[k] = c;
        }
    // The object's entry: probe 8 slots from its hash.
    const uint32_t f = frame();
    const uint32_t home = ((object >> 2) * 433u ^ (p >> 2) * 119u) & 0x1FFu;
    ConeEntry* e = nullptr;
    for (int i = 0; i < 8 && !e; ++i) {
        ConeEntry& c = s_h.cone_state[(home + i) & 0x1FF];
        // The last condition stops a free slot from matching when both site and object are zero.
        if (c.site == p && c.object == object && (c.site || c.object)) e = &c;
    }
    for (int i = 0; i < 8 && !e; ++i) {
        ConeEntry& c = s_h.cone_state[(home + i) & 0x1FF];
        // A slot unused for 121 frames may be taken over. The unsigned difference stays right when
        // the frame counter wraps.
        if ((c.site == 0 && c.object == 0) || f - c.last_frame >= 121u) {
            c = ConeEntry{p, object, f, 0};
            e = &c;
        }
    }
    // With no free slot among the eight, the one unused for longest is overwritten, which costs
    // that object its hysteresis.
    if (!e) {
        ConeEntry* lru = &s_h.cone_state[home];
        for (int i = 1; i < 8; ++i) {
            ConeEntry& c = s_h.cone_state[(home + i) & 0x1FF];
            if (f - c.last_frame > f - lru->last_frame) lru = &c;
        }
        *lru = ConeEntry{p, object, f, 0};
        e = lru;
    }
    e->last_frame = f;
    // The game's keep is final and skips the queue check. Marking the object inside lets
    // hysteresis hold it once the game starts to reject it.
    if (r == 0) {
        e->inside = 1;
        count(site, kVanilla);
        return 0;
    }
    const uint32_t fa = s_h.cone.forward_addr;
    const double fx = int16_t(guest_half(fa)), fz = int16_t(guest_half(fa + 2)), fy = int16_t(guest_half(fa + 4));
    // An unlisted site gets cosine 0, which psx_ws_aspect_cone_contains refuses, so the object
    // ends up outside.
    const int cosine = site ? site->cfg.cosine : 0;
    const int g = g_cfg.cull_guard;
    // Inside the margin less the guard the object counts as visible and is kept without looking at
    // the queues. With margin 53 and guard 8 the inner margin is 45.
    if (psx_ws_aspect_cone_contains(x, z, y, fx, fz, fy, cosine, m - g > 0 ? m - g : 0)) {
        e->inside = 1;
        count(site, kVisible);
        return 0;
    }
    const bool in_m = psx_ws_aspect_cone_contains(x, z, y, fx, fz, fy, cosine, m);
    // Only an object that was inside at its last call gets the extra width, so one hovering at the
    // edge does not flicker.
    const bool in_h = !in_m && e->inside &&
                      psx_ws_aspect_cone_contains(x, z, y, fx, fz, fy, cosine, m + double(s_h.cone.hysteresis));
    if (in_m || in_h) {
        bool reject = false;
        if (site && site->cfg.queue_guard) {
            if (object == 0) {
                reject = true;
            } else {
                const uint32_t type = guest_byte(object + s_h.cone.type_offset);
                // Types above 31 have no bit in the masks and are not limited. The first queue
                // whose mask holds the type decides, and the rest are not looked at.
                for (int k = 0; k < 3 && type <= 31; ++k) {
                    if (!(s_h.cone.queue_type_mask[k] & (1u << type))) continue;
                    const int64_t cap = s_h.cone.queue_capacity[k];
                    if (cap != 0 && s_h.cone.queue_count_addr[k]) {
                        // Leaves the reserve free: capacity 64 with reserve 8 rejects from a count
                        // of 56. A reserve larger than the capacity gives limit 0, which rejects
                        // every time.
                        const int64_t lim = cap - int64_t(s_h.cone.queue_reserve);
                        reject = int64_t(guest_half(s_h.cone.queue_count_addr[k])) >= (lim > 0 ? lim : 0);
                    }
                    break;
                }
            }
        }
        if (reject) {
            // Forgetting the object here means it cannot come back through hysteresis alone.
            e->inside = 0;
            count(site, kQueue);
            return 1;
        }
        e->inside = 1;
        count(site, in_m ? kGuard : kHysteresis);
        return 0;
    }
    e->inside = 0;
    count(site, kOutside);
    return 1;
}

// Fetches the object and its coordinates from the registers named by the site, the coordinates as
// signed low halves. An instr of 0 skips the word check. Returns 0 with out untouched when nothing
// matches or there is no CPU state.
int psx_ws_aspect_cone_site(CPUState* cpu, uint32_t pc, uint32_t instr, uint32_t plain, uint32_t* out) {
    const uint32_t p = pc & kPhys;
    for (int i = 0; i < s_h.ncone; ++i) {
        const WsAspectConeSiteCfg& c = s_h.cone_sites[i].cfg;
        if (c.address != p || (instr != 0 && c.expected != instr)) continue;
        if (!cpu) return 0;
        const uint32_t* g = cpu->gpr;
        const int r = psx_ws_aspect_cone_result(pc, int(plain), g[c.object_reg & 31], int16_t(g[c.x_reg & 31]),
                                                int16_t(g[c.z_reg & 31]), int16_t(g[c.y_reg & 31]));
        if (out) *out = uint32_t(r);
        return 1;
    }
    return 0;
}

// Writes 72 bytes: the address with its top bit set, a zero word, then the eight 64-bit counters.
int gpu_ws_get_aspect_cone_site_debug(uint32_t addr, uint8_t* out) {
    const uint32_t p = addr & kPhys;
    for (int i = 0; i < s_h.ncone; ++i)
        if (s_h.cone_sites[i].cfg.address == p) {
            if (!out) return 0;
            const uint32_t head[2] = {p | 0x80000000u, 0};
            std::memcpy(out, head, 8);
            std::memcpy(out + 8, s_h.cone_sites[i].counters, sizeof s_h.cone_sites[i].counters);
            return 1;
        }
    return 0;
}

// ---- backdrop ----

int psx_ws_backdrop_x(int x) {
    x = int16_t(x);
    const int mode = g_cfg.mode;
    if (mode == 0 || gpu_ws_present_native_43()) return x;
    const int64_t cx = base_x() + ws_disp_w() / 2;
    if (mode == 1) {
        if (!ws_squash_active()) return x;
        return int(cx + div_round((x - cx) * g_cfg.xnum, g_cfg.xden));
    }
    const int64_t w = ws_disp_w();
    if (w <= 0) return x;
    return int(cx + div_round((x - cx) * (w + 2 * ws_nw_configured_offset()), w));
}

int psx_ws_backdrop_preload(void) { return s_h.auto_backdrop && ws_native_wide_active(); }

// Moves a left edge down or a right edge up by the backdrop margin: with margin 32, 0 becomes -32
// and 320 becomes 352. A negative margin gives 0 and 0x7FFF instead.
int psx_ws_backdrop_value(int v, int right, int cnt) {
    if (!psx_ws_backdrop_preload()) {
        g_ws_bd_from_interp = 0;
        return v;
    }
    const int e = g_ws_bd_margin;
    const int result = e < 0 ? (right ? 0x7FFF : 0) : right ? v + e : v - e;
    // The flag suppresses the record for one call only, since it is cleared on each way out.
    if (!g_ws_bd_from_interp)
        bd_ring_add(0, right ? 2 : 1, uint32_t(cnt < 0 ? -int64_t(cnt) : cnt), uint32_t(v), uint32_t(result), 0, 0,
                    0, 0, 0);
    g_ws_bd_from_interp = 0;
    return result;
}

void psx_ws_backdrop_ring_note(uint32_t pc, uint32_t kind, uint32_t param, uint32_t base, uint32_t result,
                               uint32_t count_n, uint16_t camera, uint8_t extra, uint32_t table, uint32_t dl) {
    bd_ring_add(pc, kind, param, base, result, extra, camera, count_n, table, dl);
}

// Writes a fragment without outer braces, oldest record first, and returns its length. When even
// the header does not fit it returns size - 1.
int psx_ws_backdrop_ring_json(char* buf, int size) {
    if (!buf || size <= 0) return 0;
    const uint32_t n = s_h.bd_seq < 512 ? s_h.bd_seq : 512;
    int at = std::snprintf(buf, size_t(size), "\"seq\":%u,\"n\":%d,\"ents\":[", s_h.bd_seq, int(n));
    if (at < 0 || at >= size) return size - 1;
    // A record takes at most 188 characters, so 200 free bytes hold one whole and entries are not
    // cut short.
    for (uint32_t i = 0; i < n && size - at >= 200; ++i) {
        const BdRecord& r = s_h.bd_ring[(s_h.bd_seq - n + i) % 512];
        at += std::snprintf(buf + at, size_t(size - at),
                            "%s{\"f\":%u,\"pc\":\"%08x\",\"k\":%d,\"wc\":%d,\"o\":%d,\"fin\":%d,\"ext\":%d,"
                            "\"cam\":%d,\"cnt\":%d,\"base\":\"%08x\",\"dl\":\"%08x\"}",
                            i ? "," : "", r.f[0], r.f[1], int(r.f[6]), int(r.f[7]), int(r.f[2]), int(r.f[3]),
                            int(r.f[8]), int(r.f[9]), int(r.f[10]), r.f[4], r.f[5]);
    }
    if (size - at >= 2) at += std::snprintf(buf + at, size_t(size - at), "]");
    return at;
}

// ---- automatic screen-test recognition ----

static bool slti_with(uint32_t w, bool width) {
    if (w < 0x28000000u || w > 0x2FFFFFFFu) return false;
    const uint16_t imm = uint16_t(w);
    return width ? psx_ws_is_cull_w_imm(imm) : is_h_imm(imm);
}

// Needs a compare with a known width and one with a known height, in either order, since a width
// alone could be an ordinary number.
int psx_ws_func_has_screen_cull(const uint32_t* words, uint32_t count) {
    if (!words) return 0;
    bool w = false, h = false;
    for (uint32_t i = 0; i < count; ++i) {
        w = w || slti_with(words[i], true);
        h = h || slti_with(words[i], false);
    }
    return w && h;
}

// Recognises a BLTZ that tests the left screen edge, in two shapes. Either the very next word
// compares with a screen width, or the branch tests a sum made just before it, and a difference
// from the same first register is soon compared with a width, as in x + r < 0 followed by x - r <
// 320.
int psx_ws_cull_bltz_at(const uint32_t* words, uint32_t count, uint32_t i) {
    if (!words || i >= count || (words[i] & 0xFC1F0000u) != 0x04000000u) return 0;
    if (i + 1 < count && slti_with(words[i + 1], true)) return 1;
    if (i == 0) return 0;
    const uint32_t addu = words[i - 1];
    const uint32_t rs = (words[i] >> 21) & 31;
    // The word before must be an ADDU whose destination is the register the branch tests.
    if ((addu & 0xFC00003Fu) != 0x21u || ((addu >> 11) & 31) != rs) return 0;
    for (uint32_t j = i + 1; j <= i + 4 && j < count; ++j) {
        const uint32_t s = words[j];
        // Looks for a SUBU with the same first source register; the second one is not compared.
        if ((s & 0xFC00003Fu) != 0x23u || (s & 0xFFE00000u) != (addu & 0xFFE00000u)) continue;
        if ((j + 1 < count && slti_with(words[j + 1], true)) || (j + 2 < count && slti_with(words[j + 2], true)))
            return 1;
    }
    return 0;
}

// ---- the debug record ----

void gpu_ws_get_debug(GpuWsDebug* out) {
    if (!out) return;
    *out = GpuWsDebug{};
    int m = 0;
    const int active = margin_active(&m);
    out->squash_active = ws_squash_active();
    out->native_43 = gpu_ws_present_native_43();
    out->wide_this_frame = out->squash_active && !out->native_43;
    out->game_mode = ws_game_mode();
    out->cull_margin = active ? m : 0;
    out->activation_margin = active ? m + g_cfg.activation_guard : 0;
    out->xnum = g_cfg.xnum;
    out->xden = g_cfg.xden;
    out->mode = g_cfg.mode;
    out->nw_extra = ws_nw_extra();
    out->frame = s_frame_count;
    out->last_tag_stamp = g_act.last_tag_stamp;
    out->last_3d_stamp = g_act.last_3d_stamp;
    out->gte_prev_verts = g_act.gte_prev_verts;
    out->sust_world3d_stamp = g_act.sust_world3d_stamp;
    out->sust_ovh_stamp = g_act.sust_ovh_stamp;
    out->auto_ui_squash = g_cfg.auto_ui_squash;
    out->auto_ui_dense = ws_ui_dense();
    out->ui_prepass_rank = ws_ui_prepass_rank();
    out->auto_ui_candidates = int32_t(ws_auto_ui_candidate_count());
    out->auto_ui_transforms = int32_t(ws_auto_ui_transform_count());
    out->cone_calls = s_h.cone_counters[kCalls];
    out->cone_identity = s_h.cone_counters[kIdentity];
    out->cone_vanilla_keep = s_h.cone_counters[kVanilla];
    out->cone_visible_keep = s_h.cone_counters[kVisible];
    out->cone_guard_keep = s_h.cone_counters[kGuard];
    out->cone_hysteresis_keep = s_h.cone_counters[kHysteresis];
    out->cone_outside_reject = s_h.cone_counters[kOutside];
    out->cone_queue_reject = s_h.cone_counters[kQueue];
    for (int k = 0; k < 3; ++k) out->cone_queue_high[k] = s_h.cone_high[k];
    out->angle_calls = s_h.angle_calls;
    out->angle_identity = s_h.angle_identity;
    out->angle_max_given = s_h.angle_max_given;
    out->angle_max_returned = s_h.angle_max_returned;
}

}  // extern "C"
