// The translation module's state and the helpers its three parts share (tables, the dispatch
// hook, the RAM and VRAM patches). Not for other subsystems: they use text_xlate.h.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kv::xlate {

// Terminator modes of a table entry and terminator types of a text in RAM.
enum : uint8_t { kTermNone = 0, kTermNul = 1, kTermFfff = 2 };

struct Entry {
    std::string text;  // UTF-8
    uint8_t term = kTermNul;
};

struct GlyphLabel {
    uint32_t addr = 0;
    uint32_t width = 0;
    std::vector<uint8_t> src;
    std::string text;
    bool patched = false;
};

struct MsgInplace {
    uint32_t addr = 0;
    std::vector<uint8_t> src;
    std::string text;
    uint32_t term = kTermNul;
    bool patched = false;
};

struct MsgSep {
    uint32_t addr = 0;
    bool done = false;
};

struct VramPatch {
    int32_t x = 0, y = 0, w = 0, h = 0;
    std::vector<uint16_t> src, dst;  // w * h pixels each, row by row
    uint64_t applied = 0;
};

// A text the hook saw that looked like the game's Japanese text.
struct Captured {
    static constexpr size_t kKeep = 96;
    uint8_t bytes[kKeep] = {};
    uint16_t stored = 0;  // bytes kept, at most kKeep
    uint16_t len = 0;     // full length
    uint32_t addr = 0, pc = 0, ra = 0;
    uint64_t count = 0;
    uint8_t term = kTermNul;
    bool has_translation = false;
};

constexpr size_t kMaxCaptured = 60000;
constexpr size_t kScratchRing = 32;

// What one translation file gives; entries are (source bytes, translation) pairs in file order.
struct FileItems {
    std::vector<std::pair<std::vector<uint8_t>, Entry>> entries;
    std::vector<GlyphLabel> glyph_labels;
    std::vector<MsgInplace> msg_inplace;
    std::vector<MsgSep> msg_seps;
    std::vector<VramPatch> vram_patches;
};

// ---- State, guarded by g_mtx (the switches and counters are also read without it, as a
// cheap early exit of the hooks).
extern std::mutex g_mtx;
extern std::string g_lang;
extern std::string g_dir;
extern std::unordered_map<uint64_t, Entry> g_table;
extern std::unordered_map<uint64_t, Captured> g_inv;
extern std::vector<GlyphLabel> g_glyph_labels;
extern std::vector<MsgInplace> g_msg_inplace;
extern std::vector<MsgSep> g_msg_seps;
extern std::vector<VramPatch> g_vram_patches;
extern std::atomic<int32_t> g_glyph_pending, g_msg_inplace_pending, g_msg_sep_pending;
extern std::atomic<size_t> g_vram_patch_n;
extern std::atomic<bool> g_apply_armed, g_capture_on;
// Hook statistics and the addresses of its latest scratch copies.
extern std::atomic<uint64_t> g_calls, g_hits;
extern std::atomic<uint32_t> g_scratch_ring[kScratchRing];
extern std::atomic<uint32_t> g_scratch_pos;

// Back to start-up: no tables, language "en", no directory, capture off, statistics cleared,
// cached switches forgotten.
void reset();

// ---- Tables.
uint64_t text_hash(const uint8_t* data, size_t n);
std::vector<uint8_t> hex_to_bytes(std::string_view hex);
std::vector<uint16_t> hex_to_halfwords(std::string_view hex);
// Reads one translation file's text; false when it is not a TOML document.
bool read_translation_text(std::string_view text, const std::string& lang, bool lang_applies, FileItems& out);
// Empties every table, list and pending count (captured texts stay).
void clear_tables_locked();
// Replaces every table from the files in g_dir for g_lang and logs the result.
void load_tables_locked();

// ---- Text codes.
// UTF-8 as translations are decoded: a broken or cut sequence gives one blank.
std::vector<uint32_t> utf8_decode(std::string_view text);
uint16_t fw_sjis_for_ascii(uint32_t c);
// The full-width Shift-JIS code of a character.
uint16_t fw_code(uint32_t cp);

// A translation as the game's text: full-width codes (high byte first unless `le`), line
// breaks and page codes for the terminator mode; empty when nothing is left.
std::vector<uint8_t> sj_transcode(const std::string& utf8, uint8_t mode, bool le);

// ---- Guest RAM: the window is every address whose bits 23 to 28 are clear.
inline bool in_ram_window(uint32_t addr) { return ((addr >> 23) & 0x3Fu) == 0; }
inline uint8_t ram_rd(const uint8_t* ram, uint32_t addr) { return in_ram_window(addr) ? ram[addr & 0x1FFFFFu] : 0; }
inline void ram_wr(uint8_t* ram, uint32_t addr, uint8_t v) {
    if (in_ram_window(addr)) ram[addr & 0x1FFFFFu] = v;
}

// ---- RAM and VRAM patches (the caller holds g_mtx).
void glyph_labels_patch_locked();
void msg_inplace_patch_locked();
void msg_seps_patch_locked();
// Writes every patch whose source pixels are in VRAM and, unless forced, that lies inside the
// rectangle; the number written.
int vram_patches_apply_locked(int32_t x, int32_t y, int32_t w, int32_t h, bool force);

}  // namespace kv::xlate
