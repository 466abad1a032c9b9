// The boss roster overlay: while the select screen is up, the two bosses the game's own
// screen does not show get a large portrait under each player's cursor and a small card each
// with the players' frames and tags. Everything is guest memory: a packet chain built in a
// GPU-DMA arena and linked at the end of the game's ordering table, plus a few fixes to the
// game's own packets. VRAM the chain uploads portraits into is put back by the same chain.
#include <array>
#include <cstdint>
#include <cstring>

#include "mods/plugins/title_plugins.h"
#include "mods/runtime/mod_runtime.h"
#include "runtime/core/cpu_state.h"
#include "runtime/gpu/gpu.h"

namespace {

// The hook is registered for this address and compares its own `addr` argument with it again
// before doing anything else.
constexpr uint32_t kFinalOt = 0x80197C70u;
// The heads lie 0x801F4ED0 - 0x801F25C0 = 0x2910 bytes apart, the same step as kBufferStride. The
// label, panel, hidden and COM packet addresses below are those of buffer 0 and need that shift
// for buffer 1.
constexpr uint32_t kHeads[2] = {0x801F25C0u, 0x801F4ED0u};
constexpr uint32_t kBufferStride = 0x2910u;  // buffer 1's packets lie this much above buffer 0's
constexpr uint32_t kScreenState = 0x801CA6D8u;
constexpr uint32_t kFighter[2] = {0x801BC11Au, 0x801BC1EEu};
constexpr uint32_t kCursorFlags[2] = {0x801BC154u, 0x801BC228u};
constexpr uint32_t kP2Computer = 0x801BC1EAu;
constexpr uint32_t kLabels = 0x801F28ECu;  // eight label packets, 40 bytes apart
constexpr uint32_t kCentrePanel = 0x801F2B1Cu;
constexpr uint32_t kHidden[2][3] = {{0x801F2B44u, 0x801F2A2Cu, 0x801F2A54u}, {0x801F2B54u, 0x801F2A7Cu, 0x801F2AA4u}};
constexpr uint32_t kComLabels[2] = {0x801F2ACCu, 0x801F2AF4u};
// One upload is 4 + 8192 words in 33 packets, so 8229 words with the headers, or 32916 bytes. With
// both players on a boss the chain holds six uploads, 197496 bytes, and the rest of the arena is
// left for rectangles and quads.
constexpr uint32_t kArenaBytes = 262144;
constexpr uint32_t kMaxNodes = 8192;
constexpr uint32_t kEnd = 0xFFFFFFu;
// The top byte is the GP0 command and the rest the colour that multiplies the texture; 0x80 in
// each channel leaves the texels as they are, 0x64 darkens them.
constexpr uint32_t kGrey = 0x2C646464u, kNeutral = 0x2C808080u;
constexpr uint16_t kBossA = 8, kBossB = 9;
constexpr int kSide = 128;
// The x of the two VRAM columns used for portraits. kPage holds the matching texture page words:
// 0x0A * 64 = 640 and 0x0C * 64 = 768, both in 15-bit colour.
constexpr uint32_t kPageX[2] = {640, 768};
constexpr uint32_t kPage[2] = {0x010Au, 0x010Cu};

bool s_enabled = false;
uint32_t s_dma_buffers[2] = {0, 0};
// The pixels found in the two VRAM columns, x = 640 here and x = 768 in the next array, read again
// for each overlay frame before the chain that overwrites them is built.
uint16_t s_rulf_restore[kSide * kSide];
uint16_t s_vek_restore[kSide * kSide];
bool s_restore_valid = false;

using Portrait = std::array<uint16_t, kSide * kSide>;

// The title's portraits of the two bosses, normal and alternate colour: a round face on a
// banded ground, in the boss's own colours.
Portrait paint(uint16_t ground, uint16_t face, uint16_t band) {
    Portrait p{};
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x) {
            const int dx = x - 64, dy = y - 60;
            // Stripes of eight rows: rows 0 to 7 take the band colour, rows 8 to 15 the ground,
            // and so on. The face is then laid over them as a disc of radius 40 around (64, 60).
            uint16_t c = ((y / 8) & 1) ? ground : band;
            if (dx * dx + dy * dy < 40 * 40) c = face;
            if (dx * dx + (dy + 12) * (dy + 12) < 6 * 6 && (dx < -14 || dx > 14)) c = 0x0000;
            // A texel of 0x0000 is not drawn by the GPU at all, so bit 15 is set to keep black
            // pixels opaque.
            p[size_t(y) * kSide + size_t(x)] = uint16_t(c | 0x8000u);
        }
    return p;
}
// 15-bit colour: red in the low five bits.
constexpr uint16_t rgb(int r, int g, int b) { return uint16_t(r | g << 5 | b << 10); }
const Portrait glimmerax_rulf_portrait = paint(rgb(6, 2, 2), rgb(28, 10, 4), rgb(12, 3, 3));
const Portrait glimmerax_rulf_alt_portrait = paint(rgb(2, 2, 8), rgb(6, 14, 28), rgb(3, 3, 14));
const Portrait glimmerax_vek_portrait = paint(rgb(2, 6, 2), rgb(10, 26, 8), rgb(3, 12, 3));
const Portrait glimmerax_vek_alt_portrait = paint(rgb(6, 2, 8), rgb(24, 8, 26), rgb(12, 3, 14));

// Whatever is not kBossA gets the other boss's picture, so a caller must first make sure the id is
// one of the two.
const Portrait& portrait_of(uint16_t boss, bool alt) {
    if (boss == kBossA) return alt ? glimmerax_rulf_alt_portrait : glimmerax_rulf_portrait;
    return alt ? glimmerax_vek_alt_portrait : glimmerax_vek_portrait;
}

// Font rows, top first; leftmost column in bit 4.
struct Glyph {
    char c;
    uint8_t rows[7];
};
// In 'T' the first row 0x1F fills all five columns and 0x04 only the middle one. J, K, Q, V, Y and
// Z have no glyph.
constexpr Glyph kFont[] = {
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}}, {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}}, {'3', {0x1E, 0x01, 0x01, 0x0E, 0x01, 0x01, 0x1E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}}, {'5', {0x1F, 0x10, 0x10, 0x1E, 0x01, 0x01, 0x1E}},
    {'6', {0x0E, 0x10, 0x10, 0x1E, 0x11, 0x11, 0x0E}}, {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}}, {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x01, 0x0E}},
    {'/', {0x01, 0x02, 0x02, 0x04, 0x08, 0x08, 0x10}}, {':', {0x00, 0x04, 0x04, 0x00, 0x04, 0x04, 0x00}},
    {'A', {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}}, {'B', {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E}},
    {'C', {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}}, {'D', {0x1E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x1E}},
    {'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}}, {'F', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}},
    {'G', {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F}}, {'H', {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {'I', {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}}, {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}},
    {'M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}}, {'N', {0x11, 0x19, 0x15, 0x13, 0x11, 0x11, 0x11}},
    {'O', {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}}, {'P', {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}},
    {'R', {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}}, {'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}},
    {'T', {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}}, {'U', {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
    {'W', {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A}}, {'X', {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11}},
};

const Glyph* glyph(char c) {
    for (const Glyph& g : kFont)
        if (g.c == c) return &g;
    return nullptr;
}

uint32_t rd(uint32_t a) { return psx_mod_read_word(a); }
void wr(uint32_t a, uint32_t v) { psx_mod_write_word(a, v); }
// Links carry 24 address bits; the top bit puts them back into the 0x80000000 segment, the form in
// which node addresses are compared here.
uint32_t addr_of(uint32_t link) { return 0x80000000u | (link & kEnd); }

// Keeps an arena it already has and asks only for a missing one, so it can be called again after a
// partial failure and costs nothing once both exist.
bool allocate_arenas() {
    for (uint32_t& b : s_dma_buffers)
        if (!b) b = psx_mod_alloc_gpu_dma_memory(kArenaBytes, 4);
    return s_dma_buffers[0] && s_dma_buffers[1];
}

// Segment bits are masked off on both sides, so a node matches whichever mirror of RAM its address
// uses. An arena that was not allocated is skipped, as 0 would otherwise match low memory.
bool in_arena(uint32_t node) {
    const uint32_t p = node & 0x1FFFFFFFu;
    for (uint32_t b : s_dma_buffers)
        if (b && p >= (b & 0x1FFFFFFFu) && p < (b & 0x1FFFFFFFu) + kArenaBytes) return true;
    return false;
}

// A node's successor; false at the end marker or on a link that is not word-aligned.
bool next_node(uint32_t node, uint32_t& next, bool& ended) {
    // The top byte of a node's first word is its word count and is dropped here. `ended` tells a
    // caller whether a false result means a complete list or a broken link.
    const uint32_t link = rd(node) & kEnd;
    ended = link == kEnd;
    if (ended || (link & 3)) return false;
    next = addr_of(link);
    return true;
}

// The packet chain being built, one per frame.
struct Emitter {
    // `next` is the write position and `end` the first byte past the arena. `first` and `last`
    // stay 0 until a packet is written; `last_words` is kept because linking the next packet
    // rewrites the whole header word of the last one.
    uint32_t start = 0, end = 0, next = 0;
    uint32_t first = 0, last = 0, last_words = 0;
    bool overflow = false;

    bool packet(const uint32_t* words, uint32_t n) {
        // Overflow is sticky: a smaller packet that would still fit is refused too, so the chain
        // cannot go on with a piece missing. The drawing helpers ignore the result, which is why
        // the hook tests `overflow` before linking.
        if (overflow) return false;
        // The extra word is the header: a packet of 3 words takes 16 bytes. `n` must not exceed
        // 255, since the count has only eight bits.
        if (next + (n + 1) * 4 > end) {
            overflow = true;
            return false;
        }
        const uint32_t at = next;
        if (last) wr(last, last_words << 24 | (at & kEnd));
        else first = at;
        // Each new packet carries the end marker until a later one replaces it, so the chain is
        // terminated after every call.
        wr(at, n << 24 | kEnd);
        for (uint32_t i = 0; i < n; ++i) wr(at + 4 + i * 4, words[i]);
        last = at;
        last_words = n;
        next = at + (n + 1) * 4;
        return true;
    }
    bool one(uint32_t word) { return packet(&word, 1); }
};

// A monochrome rectangle clipped to the 640 x 240 screen; nothing when it falls outside.
void rect(Emitter& e, int x, int y, int w, int h, uint32_t colour) {
    // The edges are clipped, not the size: x = -10 with w = 30 gives x0 = 0 and x1 = 20, a width
    // of 20.
    const int x0 = x < 0 ? 0 : x, y0 = y < 0 ? 0 : y;
    const int x1 = x + w > 640 ? 640 : x + w, y1 = y + h > 240 ? 240 : y + h;
    if (x1 <= x0 || y1 <= y0) return;
    // Command 0x60 is an opaque rectangle with its size in the third word. Colours have red in the
    // low byte, so 0x3040F8 is a red and 0xFF8050 a blue.
    const uint32_t words[3] = {0x60000000u | (colour & 0xFFFFFFu), uint32_t(y0) << 16 | uint32_t(x0),
                               uint32_t(y1 - y0) << 16 | uint32_t(x1 - x0)};
    e.packet(words, 3);
}

// The portrait in VRAM page `page` scaled into the rectangle.
void portrait_quad(Emitter& e, int x, int y, int w, int h, int page) {
    auto xy = [](int px, int py) { return uint32_t(uint16_t(py)) << 16 | uint16_t(px); };
    // Command 0x2D draws the texture without colouring. Each vertex is followed by its texture
    // position, and the second of these also carries the page. v runs from 128 to 255 because the
    // portraits lie at VRAM y = 128.
    const uint32_t words[9] = {0x2D808080u,       xy(x, y),          128u << 8 | 0u,
                               xy(x + w, y),      kPage[page] << 16 | 128u << 8 | 127u,
                               xy(x, y + h),      255u << 8 | 0u,    xy(x + w, y + h),
                               255u << 8 | 127u};
    e.packet(words, 9);
}

// 128 x 128 pixels to VRAM (x, 128), in packets of at most 255 words.
bool upload(Emitter& e, uint32_t x, const uint16_t* pixels) {
    uint32_t words[255];
    // Clears the mask setting first, so that pixels are stored with their own bit 15 and no masked
    // pixel in VRAM resists the copy. The next three words are the copy command, its target and
    // its size.
    words[0] = 0xE6000000u;
    words[1] = 0xA0000000u;
    words[2] = 128u << 16 | x;
    words[3] = uint32_t(kSide) << 16 | uint32_t(kSide);
    uint32_t n = 4;
    // Two pixels go into a word, the left one in the low half. Only the first packet has the four
    // header words; later ones continue the pixel data, so nothing may be emitted between them.
    for (uint32_t i = 0; i < kSide * kSide / 2; ++i) {
        words[n++] = uint32_t(pixels[2 * i]) | uint32_t(pixels[2 * i + 1]) << 16;
        if (n == 255) {
            if (!e.packet(words, n)) return false;
            n = 0;
        }
    }
    return n == 0 || e.packet(words, n);
}

// Each font pixel is two screen pixels wide and one high, and a character advances by 12. A
// character without a glyph still advances, leaving a gap.
void text(Emitter& e, int x, int y, const char* s, uint32_t colour) {
    for (; *s; ++s, x += 12) {
        const Glyph* g = glyph(*s);
        if (!g) continue;
        for (int row = 0; row < 7; ++row)
            for (int col = 0; col < 5;) {
                if (!(g->rows[row] >> (4 - col) & 1)) {
                    ++col;
                    continue;
                }
                // Lit neighbours are joined into one rectangle to save packets: 0x1F becomes a
                // single 10 x 1 bar, 0x11 two bars of 2 x 1.
                int run = 0;
                while (col + run < 5 && (g->rows[row] >> (4 - col - run) & 1)) ++run;
                rect(e, x + 2 * col, y + row, 2 * run, 1, colour);
                col += run;
            }
    }
}

void frame_lines(Emitter& e, int x, int y, int w, int h, uint32_t colour) {
    rect(e, x, y, w, 1, colour);
    rect(e, x, y + h - 1, w, 1, colour);
    rect(e, x, y, 1, h, colour);
    rect(e, x + w - 1, y, 1, h, colour);
}

// The GPU draws in chain order, so backing, portrait, frames and tags are emitted from back to
// front.
void card(Emitter& e, uint16_t boss, int y, const uint16_t fighters[2], bool computer) {
    rect(e, 284, y - 2, 72, 38, 0x201818);
    rect(e, 286, y, 68, 34, 0x000000);
    portrait_quad(e, 286, y, 68, 34, boss == kBossA ? 0 : 1);
    frame_lines(e, 285, y - 1, 70, 36, 0x988888);
    const bool p1 = fighters[0] == boss, p2 = fighters[1] == boss;
    if (p1) {
        frame_lines(e, 288, y + 2, 64, 30, 0x3040F8);
        rect(e, 289, y + 3, 26, 10, 0x080824);
        text(e, 291, y + 5, "1P", 0x3040F8);
    }
    if (p2) {
        // With both players on the same boss the second frame moves in by 3 pixels on each side
        // (288..352 becomes 291..349), so both stay visible.
        if (p1) frame_lines(e, 291, y + 5, 58, 24, 0xFF8050);
        else frame_lines(e, 288, y + 2, 64, 30, 0xFF8050);
        if (computer) {
            // The COM and 2P boxes both end at x = 351, which keeps either tag at the right edge
            // of the card.
            rect(e, 313, y + 3, 38, 10, 0x281008);
            text(e, 315, y + 5, "COM", 0xFF8050);
        } else {
            rect(e, 325, y + 3, 26, 10, 0x281008);
            text(e, 327, y + 5, "2P", 0xFF8050);
        }
    }
}

// Takes a packet out of the chain: the node that points at it gets its link.
void unlink(uint32_t head, uint32_t packet) {
    uint32_t node = head;
    for (uint32_t n = 0; n < kMaxNodes; ++n) {
        uint32_t next = 0;
        bool ended = false;
        if (!next_node(node, next, ended)) return;
        if (next == packet) {
            // The top byte is kept because it is the word count of the predecessor. The head
            // itself cannot be removed, having no predecessor, and a packet that is not in the
            // list changes nothing.
            wr(node, (rd(node) & 0xFF000000u) | (rd(packet) & kEnd));
            return;
        }
        node = next;
    }
}

// 40 bytes are one link word and the nine words of a flat textured quad.
bool is_label(uint32_t node, uint32_t shift) {
    for (uint32_t k = 0; k < 8; ++k)
        if (node == kLabels + shift + 40 * k) return true;
    return false;
}

uint32_t cmd_at(uint32_t node) { return rd(node + 4) >> 24; }
// The cast through int16_t keeps the sign, as packet coordinates can be negative.
int vy(uint32_t word) { return int16_t(word >> 16); }
int vx(uint32_t word) { return int16_t(word & 0xFFFF); }

bool textured_quad(uint32_t node) {
    const uint32_t c = cmd_at(node);
    return c == 0x2C || c == 0x2D;
}

// Step 4: every command of every node is one the overlay can walk past; the last texture
// window and mask setting are kept to be restored after the chain.
bool scan_commands(uint32_t head, uint32_t& window, uint32_t& mask) {
    window = 0xE2000000u;
    mask = 0xE6000000u;
    uint32_t node = head;
    for (uint32_t n = 0; n < kMaxNodes; ++n) {
        const uint32_t words = rd(node) >> 24;
        for (uint32_t i = 1; i <= words;) {
            const uint32_t w = rd(node + i * 4), cmd = w >> 24;
            // Polylines and VRAM copies are refused. The hook then gives up the frame while the
            // game's packets are still unchanged, because this scan comes before its first write
            // to them.
            if ((cmd >= 0x48 && cmd <= 0x4F) || (cmd >= 0x58 && cmd <= 0x5F) || (cmd >= 0x80 && cmd <= 0xDF))
                return false;
            const uint32_t size = glimmerax_gp0_command_words(cmd);
            // A command must end inside its node: a quad of 9 words at i = 1 just fits a node of
            // 9, but not one of 8.
            if (size == 0 || i + size - 1 > words) return false;
            if (cmd == 0xE2) window = w;
            if (cmd == 0xE6) mask = w;
            i += size;
        }
        uint32_t next = 0;
        bool ended = false;
        // Only the end marker counts as success; a misaligned link, or a list longer than
        // kMaxNodes, gives false.
        if (!next_node(node, next, ended)) return ended;
        node = next;
    }
    return false;
}

}  // namespace

int glimmerax_boss_roster_ui_activate() {
    // The overlay is switched on only when both arenas exist, since the two display buffers each
    // build into their own.
    if (!allocate_arenas()) return 0;
    s_enabled = true;
    return 1;
}

void glimmerax_boss_roster_ui_final_ot(CPUState* cpu, uint32_t addr) {
    if (!cpu || addr != kFinalOt || !s_enabled) return;
    // The head is the hooked function's first argument (register a0). It also tells which buffer
    // is in use, and so the packet shift and the arena.
    const uint32_t head = cpu->gpr[4];
    const int buf = head == kHeads[0] ? 0 : head == kHeads[1] ? 1 : -1;
    if (buf < 0) return;
    const uint16_t state = psx_mod_read_half(kScreenState);
    if (state < 5 || state > 13) return;
    const uint32_t shift = uint32_t(buf) * kBufferStride;

    // 2: the select screen's name labels are in this frame.
    uint32_t labels = 0;
    bool ended = false;
    for (uint32_t node = head, n = 0; n < kMaxNodes; ++n) {
        // In a textured quad +8 is the first vertex and +24 the third, so this asks for a label
        // whose top is at y = 190 and bottom at y = 224.
        if (is_label(node, shift) && textured_quad(node) && vy(rd(node + 8)) == 190 && vy(rd(node + 24)) == 224)
            ++labels;
        uint32_t next = 0;
        if (!next_node(node, next, ended)) break;
        node = next;
    }
    // A list that did not reach its end marker is left alone, as is a frame without a single
    // label.
    if (!ended || labels == 0) return;
    // 3, 4.
    if (!allocate_arenas()) return;
    uint32_t window = 0, mask = 0;
    if (!scan_commands(head, window, mask)) return;

    // 5: the fighters, and the VRAM the chain is going to overwrite.
    const uint16_t fighters[2] = {psx_mod_read_half(kFighter[0]), psx_mod_read_half(kFighter[1])};
    const bool on_boss[2] = {fighters[0] == kBossA || fighters[0] == kBossB,
                             fighters[1] == kBossA || fighters[1] == kBossB};
    const bool computer = psx_mod_read_half(kP2Computer) & 1;
    // The copy has to be taken before the chain is linked, while the two columns still hold the
    // game's pixels; the tail of the chain uploads it again.
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x) {
            s_rulf_restore[y * kSide + x] = gpu_vram_peek(uint32_t(640 + x), uint32_t(128 + y));
            s_vek_restore[y * kSide + x] = gpu_vram_peek(uint32_t(768 + x), uint32_t(128 + y));
        }
    s_restore_valid = true;

    // 6: the game's own packets.
    for (uint32_t k = 0; k < 8; ++k) {
        // The colour word follows the link word. This reset must come before the loop over the
        // players, which greys a label on purpose.
        const uint32_t colour = kLabels + shift + 40 * k + 4;
        if (rd(colour) == kGrey) wr(colour, kNeutral);
    }
    const uint32_t panel = kCentrePanel + shift;
    static const uint32_t kPanelWords[5] = {0x2C808080u, 0x00620100u, 0x00620180u, 0x00A20100u, 0x00A20180u};
    bool panel_match = true;
    for (uint32_t i = 0; i < 5; ++i) panel_match &= rd(panel + 4 + i * 4) == kPanelWords[i];
    if (panel_match) unlink(head, panel);
    for (int p = 0; p < 2; ++p) {
        if (!on_boss[p]) continue;
        // These belong to the player whose cursor is on a boss; the other player's packets stay in
        // the list.
        for (uint32_t hidden : kHidden[p]) unlink(head, hidden + shift);
        if (p == 1 && computer)
            for (uint32_t label : kComLabels) {
                const uint32_t node = label + shift;
                if (textured_quad(node) && (rd(node + 4) & 0xFFFFFFu) == 0x808080u &&
                    vx(rd(node + 12)) - vx(rd(node + 8)) == 17 && vy(rd(node + 8)) == 178 && vy(rd(node + 24)) == 187)
                    unlink(head, node);
            }
        // Boss 8 gives 0 and boss 9 gives 1. That label is greyed, unless the other player really
        // is on fighter 0 or 1 and it has to stay lit.
        const uint32_t low = fighters[p] & 1u;
        if (fighters[1 - p] != low) wr(kLabels + shift + 40 * low + 4, kGrey);
    }

    // 7: the chain.
    Emitter e;
    e.start = s_dma_buffers[buf];
    // The chain must lie wholly within the 2 MB of main RAM.
    if ((e.start & 0x1FFFFFFFu) + kArenaBytes > 0x200000u) return;
    e.end = e.start + kArenaBytes;
    e.next = e.start;
    // Removes the game's texture window, which would otherwise wrap the portraits' texture
    // positions.
    e.one(0xE2000000u);
    bool ok = true;
    for (int p = 0; p < 2 && ok; ++p) {
        if (!on_boss[p]) continue;
        // Both players use the page at x = 640. This works because the GPU takes packets in order:
        // the first quad is drawn before the second upload replaces its texels. Bit 0 of the
        // cursor flags picks the alternate colours.
        ok = upload(e, kPageX[0], portrait_of(fighters[p], psx_mod_read_half(kCursorFlags[p]) & 1).data());
        rect(e, p == 0 ? 22 : 362, 34, 256, 128, 0x000000);
        portrait_quad(e, p == 0 ? 22 : 362, 34, 256, 128, 0);
    }
    // The cards show the normal colours, so both pages are loaded afresh after the large portraits
    // are drawn.
    if (ok && upload(e, kPageX[0], glimmerax_rulf_portrait.data()) && upload(e, kPageX[1], glimmerax_vek_portrait.data())) {
        card(e, kBossA, 68, fighters, computer);
        card(e, kBossB, 120, fighters, computer);
    } else {
        ok = false;
    }
    // The mask setting comes after the last upload because each upload clears it. Mask and window
    // then have the values the game's list left.
    ok = ok && s_restore_valid && upload(e, kPageX[0], s_rulf_restore) && upload(e, kPageX[1], s_vek_restore) &&
         e.one(mask) && e.one(window);
    // Up to here the chain is linked to nothing, so a failed build simply goes undrawn.
    if (!ok || e.overflow) return;
    wr(e.last, e.last_words << 24 | kEnd);

    // Link it after the game's last packet, once.
    uint32_t node = head;
    for (uint32_t n = 0; n < kMaxNodes; ++n) {
        // Meeting an arena node means the list already leads into the chain; linking its end to
        // `first` would then close a loop.
        if (in_arena(node)) return;
        uint32_t next = 0;
        bool end = false;
        if (!next_node(node, next, end)) {
            if (end) wr(node, (rd(node) & 0xFF000000u) | (e.first & kEnd));
            return;
        }
        node = next;
    }
}

// Forgets the arenas without freeing them, so the next activation allocates new ones.
void glimmerax_boss_roster_ui_reset_for_tests() {
    s_enabled = false;
    s_dma_buffers[0] = s_dma_buffers[1] = 0;
    s_restore_valid = false;
}

namespace {

struct Registration {
    // Runs during static initialisation. The entry hook is registered at once, but returns early
    // until the activation has set s_enabled.
    Registration() {
        psx_mod_register_activation_plugin("glimmerax.boss-roster.ui", [] { glimmerax_boss_roster_ui_activate(); });
        psx_mod_register_function_entry_plugin("glimmerax.boss-roster.ui-final-ot", kFinalOt,
                                               glimmerax_boss_roster_ui_final_ot);
    }
};
const Registration s_registration;

}  // namespace
