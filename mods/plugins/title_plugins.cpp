/*
 * Static objects at the end register activations and hooks with the mod runtime, and each
 * activation sets a switch or a display option. The select-screen hook then edits cursor records
 * and the button register before the game's function sees them, while the desperation patch is
 * written on activation and again at vblank. For widescreen, the ordering-table hook walks the
 * list, finds packets that lie in known pools, computes their screen boxes and passes an anchor to
 * the tag table. The backdrop hook tags a single primitive as it is made. The hooks share only the
 * switches and that table.
 */
#include "mods/plugins/title_plugins.h"

#include <algorithm>
#include <climits>
#include <cstdint>

#include "host/mod_presentation.h"
#include "mods/runtime/mod_runtime.h"
#include "runtime/core/cpu_state.h"
#include "runtime/gpu/gpu_ws.h"

// The hooks call through these pointers, so replacing an entry redirects the tags without touching
// the GPU layer.
TitleWsTags g_title_ws_tags = {gpu_ws_tag_screen_prim, gpu_ws_tag_stretched_prim, gpu_ws_tag_tiled_strip};

namespace {

// The four switches start false and are set by activation callbacks; nothing here clears them
// again.
bool s_boss_roster = false;
bool s_desperation = false;
bool s_backdrop = false;
bool s_ws_tagging = false;

// ---- boss roster selection ----------------------------------------------------------------

constexpr uint32_t kSelectContext = 0x801CA584u;
// Offsets within a cursor record: +6 fighter id, +52 address of the partner's record, +64 flags,
// where bit 0 is the alternate colour and bit 1 the lock.
constexpr uint32_t kCursor[2] = {0x801BC114u, 0x801BC1E8u};
constexpr uint32_t kDpad = 0x00F0u, kFace = 0xF000u;
constexpr uint32_t kTriangle = 0x1000u, kCircle = 0x2000u, kCross = 0x4000u, kSquare = 0x8000u;
constexpr uint16_t kBossA = 8, kBossB = 9;

uint16_t fighter(uint32_t cursor) { return psx_mod_read_half(cursor + 6); }
uint16_t flags(uint32_t cursor) { return psx_mod_read_half(cursor + 64); }

// Unlocked and paired with the other cursor: the flags without alternate colour and lock,
// plus the partner's inverted alternate colour when both hold the same fighter.
void recolour(uint32_t cursor, uint32_t other) {
    const uint16_t f = flags(cursor);
    if (psx_mod_read_word(cursor + 52) != other || (f & 2)) return;
    uint16_t next = uint16_t(f & ~3u);
    // With both on the same fighter, a partner flag of 0 gives 1 here and a flag of 1 gives 0, so
    // the two differ in colour.
    if (fighter(other) == fighter(cursor)) next |= uint16_t(~flags(other) & 1u);
    psx_mod_write_half(cursor + 64, next);
}

// Clearing the whole flag word drops the alternate colour and the lock along with the old fighter.
void set_fighter(uint32_t cursor, uint16_t id) {
    psx_mod_write_half(cursor + 6, id);
    psx_mod_write_half(cursor + 64, 0);
}

// ---- desperation at any health ------------------------------------------------------------

void apply_desperation() {
    // The word is replaced only when its neighbours also match, so other code loaded at these
    // addresses is left alone. The patched value is accepted too, which makes repeated calls
    // harmless.
    const uint32_t test = psx_mod_read_word(0x80186C48u);
    if ((test == 0x34030001u || test == 0x2C630050u) && psx_mod_read_word(0x80186C40u) == 0x8F830280u &&
        psx_mod_read_word(0x80186C4Cu) == 0x14600003u)
        psx_mod_write_code_word(0x80186C48u, 0x34030001u);
}

// ---- packet tagging -------------------------------------------------------------------------

struct Pool {
    char kind;
    uint32_t base, size;
};
// The kind letter selects the rules in glimmerax_tag_packet_commands. The two 'Q' ranges are
// 0x2910 bytes apart, like the two ordering-table heads.
constexpr Pool kPools[] = {
    {'P', 0x801BC2BCu, 38488}, {'Q', 0x801F2B44u, 96},   {'Q', 0x801F5454u, 96},
    {'R', 0x801C5914u, 8320},  {'S', 0x801D3474u, 320},  {'T', 0x801D63F4u, 21600},
};
// Offsets in a pool are taken modulo this, so the same packet in either half gets the same number:
// 19540 and 300 both give 300.
constexpr uint32_t kPoolHalf = 19240;
constexpr uint32_t kOtHeads[2] = {0x801F25C0u, 0x801F4ED0u};
constexpr uint32_t kOtEntries = 2048;
constexpr uint32_t kMaxNodes = 8191;

const Pool* pool_of(uint32_t addr) {
    const uint32_t phys = addr & 0x1FFFFFFFu;
    for (const Pool& p : kPools)
        if (phys - (p.base & 0x1FFFFFFFu) < p.size) return &p;
    return nullptr;
}

}  // namespace

// Words of the GP0 command `cmd`, 0 for a command that ends the walk.
uint32_t glimmerax_gp0_command_words(uint32_t cmd) {
    if (cmd == 0x00 || cmd == 0x01 || cmd == 0x1F || (cmd >= 0xE1 && cmd <= 0xE6)) return 1;
    if (cmd == 0x02) return 3;
    if (cmd >= 0x20 && cmd < 0x40) {
        const uint32_t n = (cmd & 0x08) ? 4 : 3;
        // The first colour shares the command word, hence n - 1 more for shaded shapes. 0x2C gives
        // 1 + 4 + 4 = 9 words, 0x39 gives 1 + 4 + 3 = 8.
        return 1 + n + ((cmd & 0x04) ? n : 0) + ((cmd & 0x10) ? n - 1 : 0);
    }
    // Rectangles have command and position, a texture word if bit 2 is set, and a size word only
    // for size code 0: 0x65 gives 4, 0x74 gives 3.
    if (cmd >= 0x60 && cmd < 0x80) return 2 + ((cmd & 0x04) ? 1 : 0) + (((cmd >> 3) & 3) == 0 ? 1 : 0);
    return 0;
}

namespace {

struct Box {
    int32_t x0, y0, x1, y1;
};

// The screen box of the command at `at` (its first word), false when it has none.
bool command_box(uint32_t at, uint32_t cmd, Box& box) {
    auto xy = [](uint32_t w, int32_t& x, int32_t& y) {
        x = int16_t(w & 0xFFFF);
        y = int16_t(w >> 16);
    };
    if (cmd >= 0x60 && cmd < 0x80) {
        int32_t x, y;
        xy(psx_mod_read_word(at + 4), x, y);
        int32_t w = 0, h = 0;
        switch ((cmd >> 3) & 3) {
        case 1: w = h = 1; break;
        case 2: w = h = 8; break;
        case 3: w = h = 16; break;
        default: {
            // The size word comes after the texture word when there is one, so it is at +12
            // instead of +8.
            const uint32_t wh = psx_mod_read_word(at + ((cmd & 0x04) ? 12 : 8));
            w = int32_t(wh & 0xFFFF);
            h = int32_t(wh >> 16);
        }
        }
        box = {x, y, x + w, y + h};
    } else if (cmd >= 0x20 && cmd < 0x40) {
        const uint32_t n = (cmd & 0x08) ? 4 : 3;
        uint32_t idx = 1;
        // Starts inside out, so that the first vertex sets all four edges.
        box = {INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN};
        for (uint32_t i = 0; i < n; ++i) {
            // Vertices after the first have a colour word in front. For a shaded textured quad
            // (0x3C) the positions are therefore words 1, 4, 7 and 10.
            if ((cmd & 0x10) && i > 0) ++idx;
            int32_t x, y;
            xy(psx_mod_read_word(at + idx * 4), x, y);
            ++idx;
            if (cmd & 0x04) ++idx;
            box = {std::min(box.x0, x), std::min(box.y0, y), std::max(box.x1, x), std::max(box.y1, y)};
        }
    } else {
        return false;
    }
    // An empty box counts as none, so lines and points of zero area get no tag.
    return box.x1 > box.x0 && box.y1 > box.y0;
}

}  // namespace

void glimmerax_boss_select_helper_entry(CPUState* cpu, uint32_t) {
    // The hook reads the function's first three arguments, a0 to a2: the context, the cursor
    // record and the pressed buttons.
    if (!s_boss_roster || cpu->gpr[4] != kSelectContext) return;
    const uint32_t cursor = cpu->gpr[5];
    int player = -1;
    for (int i = 0; i < 2; ++i)
        if (cursor == kCursor[i]) player = i;
    if (player < 0) return;
    const uint32_t other = kCursor[1 - player];
    // A reference into the register, so bits cleared below are gone for the game's function as
    // well.
    uint32_t& buttons = cpu->gpr[6];
    const uint16_t id = fighter(cursor);
    const bool on_boss = id == kBossA || id == kBossB;
    // A direction takes precedence over the face buttons. On a boss the colour is settled first
    // and only the face bits are removed, leaving the move to the game.
    if (buttons & kDpad) {
        if (!on_boss) return;
        recolour(cursor, other);
        buttons &= ~kFace;
        return;
    }
    if (!on_boss) {
        // From an ordinary fighter Triangle goes to kBossB and Cross to kBossA; with both pressed
        // Triangle wins. Other buttons pass through unchanged.
        if (buttons & kTriangle)
            set_fighter(cursor, kBossB);
        else if (buttons & kCross)
            set_fighter(cursor, kBossA);
        else
            return;
        buttons &= ~kFace;
        return;
    }
    if (buttons & (kTriangle | kCross)) {
        // Triangle on boss 8 or Cross on boss 9 leaves the bosses for the fighter numbered like
        // the player, 0 or 1. The opposite pairs, Cross on 8 and Triangle on 9, switch to the
        // other boss.
        if (((buttons & kTriangle) && id == kBossA) || ((buttons & kCross) && id == kBossB)) {
            set_fighter(cursor, uint16_t(player));
        } else {
            psx_mod_write_half(cursor + 6, id == kBossA ? kBossB : kBossA);
            // Must follow the write of the new id, because recolour compares the two cursors'
            // current fighters.
            recolour(cursor, other);
        }
        buttons &= ~kFace;
    } else if (buttons & (kCircle | kSquare)) {
        buttons &= ~(kDpad | kFace);
    }
}

void glimmerax_desperation_vblank() {
    // Repeated at vblank, so the patch returns if the game loads that code again.
    if (s_desperation) apply_desperation();
}

void glimmerax_tag_packet_commands(uint32_t node, uint32_t words) {
    const Pool* pool = pool_of(node);
    if (!pool) return;
    const int32_t width = int32_t(psx_mod_display_width());
    const int32_t centre = width / 2;
    const uint32_t half_offset = ((node & 0x1FFFFFFFu) - (pool->base & 0x1FFFFFFFu)) % kPoolHalf;
    for (uint32_t i = 1; i <= words;) {
        const uint32_t at = node + i * 4;
        const uint32_t cmd = psx_mod_read_word(at) >> 24;
        const uint32_t size = glimmerax_gp0_command_words(cmd);
        // An unknown or overlong command ends the walk, since the start of the next one can't be
        // told; tags already given stay.
        if (size == 0 || i + size - 1 > words) return;
        i += size;
        if (pool->kind == 'P' && cmd == 0x39 && half_offset >= 120 && half_offset <= 479) {
            // Packets from offset 300 on use the right half: 352, 608, 320, 640. Earlier ones use
            // 32, 288, 0, 320.
            const int32_t o = half_offset >= 300 ? 352 : 32;
            g_title_ws_tags.stretched(node, o, o + 256, o - 32, o + 288);
            continue;
        }
        Box b;
        if (!command_box(at, cmd, b)) continue;
        const bool centred_pool = pool->kind == 'R' || pool->kind == 'S' || pool->kind == 'T';
        // Boxes outside the pool's vertical range stay untagged; the limits are -8 to 224 for 'P',
        // 48 to 224 for 'Q' and 0 to 240 for the others.
        if (pool->kind == 'P' ? !(b.y0 >= -8 && b.y1 <= 224)
            : pool->kind == 'Q' ? !(b.y0 >= 48 && b.y1 <= 224)
                                : !(b.y0 >= 0 && b.y1 <= 240))
            continue;
        int32_t anchor = centre;
        const bool fixed_p = pool->kind == 'P' && ((half_offset >= 480 && half_offset <= 799) ||
                                                   (half_offset >= 5160 && half_offset <= 17959));
        if (!centred_pool && b.y0 < 48 && !fixed_p) {
            const int32_t cx = (b.x0 + b.x1) / 2;
            // At a width of 640, a box centred at x = 100 is anchored to 0, one at 500 to 640, and
            // one at 300 to the centre, 320. Since 'Q' boxes start at 48 or lower on the screen,
            // only 'P' packets get here.
            anchor = cx < centre - 64 ? 0 : cx > centre + 64 ? width : centre;
        }
        g_title_ws_tags.screen(node, anchor);
    }
}

void glimmerax_final_ot_entry(CPUState* cpu, uint32_t) {
    if (!s_ws_tagging || psx_mod_widescreen_x_margin() == 0 || psx_mod_display_width() == 0) return;
    const uint32_t head = cpu->gpr[4];
    if (head != kOtHeads[0] && head != kOtHeads[1]) return;
    // The table runs downwards from its head, so its lowest entry is 2047 * 4 = 8188 bytes below.
    // Nodes in that range are table entries, not packets, and are passed over.
    const uint32_t ot_lo = (head & 0x1FFFFFFFu) - (kOtEntries - 1) * 4;
    uint32_t node = head;
    for (uint32_t n = 0; n < kMaxNodes; ++n) {
        const uint32_t header = psx_mod_read_word(node);
        const uint32_t count = header >> 24;
        const uint32_t phys = node & 0x1FFFFFFFu;
        if (count && !(phys >= ot_lo && phys <= (head & 0x1FFFFFFFu))) glimmerax_tag_packet_commands(node, count);
        const uint32_t next = header & 0xFFFFFFu;
        // Stops at the end marker or at a link beyond the 2 MB of RAM; the node limit ends a list
        // that loops.
        if (next == 0xFFFFFFu || next >= 0x200000u) return;
        node = 0x80000000u | next;
    }
}

void glimmerax_backdrop_prim_entry(CPUState* cpu, uint32_t) {
    const uint32_t packet = cpu->gpr[5];
    // Register 31 holds the return address, so only calls made from one place in the game are
    // handled. The range test keeps the reads below within main RAM.
    if (!s_backdrop || cpu->gpr[31] != 0x80183BE8u || packet < 0x80000000u || packet > 0x801FFFFFu) return;
    // The packet: its ordering-table link, then the GP0 0x65 command, position, texture word, size.
    if ((psx_mod_read_word(packet + 4) >> 24) != 0x65) return;
    const uint32_t pos = psx_mod_read_word(packet + 8), wh = psx_mod_read_word(packet + 16);
    const int32_t x = int16_t(pos & 0xFFFF), y = int16_t(pos >> 16);
    const int32_t w = int32_t(wh & 0x3FF), h = int32_t((wh >> 16) & 0x1FF);
    // Accepts pieces 128 high that touch the 240 visible lines and do not pass x = 640: x = 512
    // with w = 128 fits, x = 600 with w = 64 ends at 664 and is left alone.
    if (y < -127 || y > 239 || h != 128 || w < 1 || w > 256 || x >= 640 || x + w > 640 ||
        psx_mod_display_width() != 640)
        return;
    g_title_ws_tags.tiled(packet, 320, 512, 256);
}

namespace {

// Every frame-rate activation goes through here, so blending is switched on whatever the target.
void frame_rate(uint32_t fps) {
    psx_mod_set_frame_interpolation_blend(1);
    psx_mod_set_frame_interpolation(fps);
}

struct Registration {
    // Calls the function from the constructor, which makes a static object enough to register a
    // group of plug-ins before main.
    explicit Registration(void (*fn)()) { fn(); }
};

void glimmerax_register_boss_roster_plugins() {
    psx_mod_register_activation_plugin("glimmerax.boss-roster.enable", [] { s_boss_roster = true; });
    psx_mod_register_function_entry_plugin("glimmerax.boss-roster.select-helper", 0x8017A0D4u,
                                           glimmerax_boss_select_helper_entry);
}

void glimmerax_register_desperation_plugin() {
    psx_mod_register_activation_plugin("glimmerax.desperation.any-health", [] {
        // Sets the switch for later vblanks and patches at once, without waiting for the next one.
        s_desperation = true;
        apply_desperation();
    });
    psx_mod_register_vblank_plugin("glimmerax.desperation.any-health", glimmerax_desperation_vblank);
}

void glimmerax_register_frame_rate_plugins() {
    psx_mod_register_activation_plugin("glimmerax.framerate.display", [] { frame_rate(0); });
    psx_mod_register_activation_plugin("glimmerax.framerate.60", [] { frame_rate(60); });
    psx_mod_register_activation_plugin("glimmerax.framerate.90", [] { frame_rate(90); });
    psx_mod_register_activation_plugin("glimmerax.framerate.120", [] { frame_rate(120); });
    psx_mod_register_activation_plugin("glimmerax.framerate.144", [] { frame_rate(144); });
    psx_mod_register_activation_plugin("glimmerax.framerate.165", [] { frame_rate(165); });
    psx_mod_register_activation_plugin("glimmerax.framerate.240", [] { frame_rate(240); });
}

void glimmerax_register_widescreen_backdrop_plugin() {
    // This switch is separate from s_ws_tagging, so the backdrop can be enabled without either
    // aspect activation.
    psx_mod_register_activation_plugin("glimmerax.widescreen.backdrop-preserve", [] { s_backdrop = true; });
    psx_mod_register_function_entry_plugin("glimmerax.widescreen.backdrop-prim", 0x80196874u,
                                           glimmerax_backdrop_prim_entry);
}

void glimmerax_register_widescreen_plugins() {
    psx_mod_register_activation_plugin("glimmerax.widescreen.16-9", [] {
        psx_mod_set_fixed_display_aspect(16, 9);
        s_ws_tagging = true;
    });
    psx_mod_register_activation_plugin("glimmerax.widescreen.adaptive", [] {
        psx_mod_set_fixed_display_aspect(16, 9);
        psx_mod_set_adaptive_display_aspect(32, 9);
        s_ws_tagging = true;
    });
    // One hook serves both aspects. It stays idle until one of them has set s_ws_tagging, and also
    // while the widescreen margin is 0.
    psx_mod_register_function_entry_plugin("glimmerax.widescreen.final-ot", 0x80197C70u, glimmerax_final_ot_entry);
}

// The switches have constant initial values, set before any constructor runs, so these objects
// cannot have their effects undone by later initialisation.
const Registration s_boss_roster_registration(glimmerax_register_boss_roster_plugins);
const Registration s_desperation_registration(glimmerax_register_desperation_plugin);
const Registration s_frame_rate_registration(glimmerax_register_frame_rate_plugins);
const Registration s_backdrop_registration(glimmerax_register_widescreen_backdrop_plugin);
const Registration s_widescreen_registration(glimmerax_register_widescreen_plugins);

}  // namespace
