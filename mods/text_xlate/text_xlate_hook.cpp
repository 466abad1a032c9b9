// The translation's dispatch hook: a text pointer in a0 to a3 of any dispatched call is
// recognised by its bytes, captured when it looks like untranslated game text, and redirected
// to a translated Shift-JIS copy below the stack pointer when the tables know its hash.
#include "mods/text_xlate/text_xlate.h"
#include "mods/text_xlate/text_xlate_state.h"

#include "config/switches.h"
#include "runtime/core/memory.h"
#include "runtime/core/session_port.h"

namespace kv::xlate {

std::atomic<uint64_t> g_calls{0}, g_hits{0};
// Start addresses of the latest translated copies; 0 marks an unused slot. near_own_copy searches
// it so that the hook leaves its own output alone.
std::atomic<uint32_t> g_scratch_ring[kScratchRing];
std::atomic<uint32_t> g_scratch_pos{0};

namespace {

// Cached on first use: -1 not read yet.
int s_allow_nul = -1;
int s_le = -1;

constexpr size_t kTextMax = 512;
constexpr uint32_t kScratchBelowSp = 0x900;
// Room for one copy (512 bytes and its terminator), so that two translated registers of one
// call never share a copy.
constexpr uint32_t kScratchSlot = 520;
// Covers the 512 text bytes of a copy and its two terminator bytes.
constexpr uint32_t kScratchReach = 515;

bool printable(uint8_t b) { return b >= 0x20 && b <= 0x7E; }
bool katakana(uint8_t b) { return b >= 0xA1 && b <= 0xDF; }
bool sjis_lead(uint8_t b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }
bool sjis_trail(uint8_t b) { return (b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFC); }

bool allow_nul() {
    if (s_allow_nul < 0) s_allow_nul = kv::switch_on(kv::Switch::XlateAllowNul) ? 1 : 0;
    return s_allow_nul != 0;
}
bool little_endian_codes() {
    if (s_le < 0) s_le = kv::switch_on(kv::Switch::XlateLe) ? 1 : 0;
    return s_le != 0;
}

// The bytes as they stand in RAM, without their terminator. The term field keeps kTermNul unless
// an FF FF pair ended the text, so running into the end of the RAM window also counts as a NUL
// ending.
struct Text {
    uint8_t bytes[kTextMax];
    size_t n = 0;
    uint8_t term = kTermNul;
    int dbl = 0, visible = 0;
    int wide = 0, syllabic = 0;  // double-byte characters of common Japanese lead bytes, of kana
    bool control = false;        // a single-byte control code other than line feed and 0x10
};

bool near_own_copy(uint32_t addr) {
    for (const auto& slot : g_scratch_ring) {
        const uint32_t s = slot.load(std::memory_order_relaxed);
        // The subtraction is unsigned: an address below the copy wraps to a huge distance and does
        // not match.
        if (s != 0 && addr - s <= kScratchReach) return true;
    }
    return false;
}

// Copies the text at `addr`; false when the bytes there are no text this hook handles.
bool read_text(const uint8_t* ram, uint32_t addr, Text& t) {
    if (!in_ram_window(addr)) return false;
    const uint8_t first = ram_rd(ram, addr);
    if (!printable(first) && !katakana(first) && !sjis_lead(first)) return false;
    if (near_own_copy(addr)) return false;
    uint32_t a = addr;
    for (;;) {
        // Bit 23 is set once the walk leaves the 8 MB RAM window, which ends the text there.
        if (a & 0x800000u) break;
        const uint8_t b = ram_rd(ram, a);
        if (b == 0) break;
        // Only a pair of FF bytes terminates. A lone FF is copied as an ordinary byte.
        if (b == 0xFF && in_ram_window(a + 1) && ram_rd(ram, a + 1) == 0xFF) {
            t.term = kTermFfff;
            break;
        }
        if (sjis_lead(b)) {
            const uint8_t trail = ram_rd(ram, a + 1);
            // A lead byte without a valid trail byte falls through and is handled as a single
            // byte.
            if (sjis_trail(trail)) {
                // Overlong text is refused rather than cut, because the hash must cover the whole
                // text to match a table entry.
                if (t.n + 2 > kTextMax - 1) return false;
                t.bytes[t.n++] = b;
                t.bytes[t.n++] = trail;
                ++t.dbl;
                ++t.visible;
                if ((b >= 0x81 && b <= 0x83) || (b >= 0x88 && b <= 0x9F) || (b >= 0xE0 && b <= 0xEA)) ++t.wide;
                if (b == 0x83 || (b == 0x82 && trail > 0x4E)) ++t.syllabic;
                a += 2;
                continue;
            }
        }
        if (t.n + 1 > kTextMax - 1) return false;
        t.bytes[t.n++] = b;
        if (printable(b) || katakana(b)) ++t.visible;
        if (b < 0x20 && b != 0x0A && b != 0x10) t.control = true;
        ++a;
    }
    // Two double-byte characters or three visible ones are enough. "OK" alone has two visible
    // characters and no double-byte one, so it is refused.
    return t.dbl >= 2 || t.visible >= 3;
}

// Takes g_mtx itself, so the caller must not hold it.
void capture(const uint8_t* ram, uint32_t addr, const Text& t, uint64_t hash, const CPUState* cpu, uint32_t pc) {
    const uint8_t before = ram_rd(ram, addr - 1);
    // Only the start of a string counts: the byte before it must end another text (NUL or FF FF)
    // or lie outside RAM. This keeps pointers into the middle of a text from being captured as
    // texts of their own.
    const bool starts = !in_ram_window(addr - 1) || before == 0 || (before == 0xFF && ram_rd(ram, addr - 2) == 0xFF);
    if (!starts || t.n < 4) return;
    const size_t tot = size_t(t.dbl), w = size_t(t.wide);
    // At least 80 percent of the double-byte characters must be wide, and the wide ones must fill
    // at least half of the bytes. With 10 double-byte characters in 20 bytes, w must reach 8 for
    // the first test and 5 for the second.
    if (t.syllabic < 2 || tot < 1 || 5 * w < 4 * tot || 4 * w < t.n) return;
    std::lock_guard<std::mutex> lock(g_mtx);
    auto it = g_inv.find(hash);
    if (it == g_inv.end()) {
        // At the limit new texts are dropped, while those already recorded go on counting.
        if (g_inv.size() >= kMaxCaptured) return;
        Captured c;
        // Only the first kKeep bytes are stored, but len holds the full length.
        c.stored = uint16_t(t.n < Captured::kKeep ? t.n : Captured::kKeep);
        std::copy(t.bytes, t.bytes + c.stored, c.bytes);
        c.len = uint16_t(t.n);
        c.term = t.term;
        c.has_translation = g_table.count(hash) != 0;
        it = g_inv.emplace(hash, c).first;
    }
    Captured& c = it->second;
    ++c.count;
    // Address, pc and return address are overwritten at each sighting, so they describe the latest
    // one.
    c.addr = addr;
    c.pc = pc;
    c.ra = cpu->gpr[31];
}

}  // namespace

// Line feed becomes FE FF only in FFFF mode and is dropped otherwise. The codes for 13 and 12 have
// a fixed byte order; the le flag swaps only character codes, so 'A' (0x8260) is 82 60, or 60 82
// with le set.
std::vector<uint8_t> sj_transcode(const std::string& utf8, uint8_t mode, bool le) {
    std::vector<uint8_t> out;
    for (const uint32_t cp : utf8_decode(utf8)) {
        if (cp == 10) {
            if (mode == kTermFfff) {
                out.push_back(0xFE);
                out.push_back(0xFF);
            }
        } else if (cp == 13) {
            out.push_back(0x10);
            out.push_back(0xFC);
        } else if (cp == 12) {
            out.push_back(0x30);
            out.push_back(0xFC);
        } else {
            const uint16_t code = fw_code(cp);
            out.push_back(uint8_t(le ? code : code >> 8));
            out.push_back(uint8_t(le ? code >> 8 : code));
        }
    }
    return out;
}

void on_dispatch(CPUState* cpu, uint32_t pc) {
    const bool armed = g_apply_armed.load(std::memory_order_relaxed);
    const bool capturing = g_capture_on.load(std::memory_order_relaxed);
    if (!armed && !capturing) return;
    uint8_t* ram = memory_get_ram_ptr();
    if (!ram) return;
    // The RAM patches wait for their source bytes: every 512th call looks again.
    if (g_calls.fetch_add(1, std::memory_order_relaxed) % 512 == 0 && armed) {
        if (g_glyph_pending.load(std::memory_order_relaxed) > 0) {
            std::lock_guard<std::mutex> lock(g_mtx);
            glyph_labels_patch_locked();
        }
        if (g_msg_inplace_pending.load(std::memory_order_relaxed) > 0) {
            std::lock_guard<std::mutex> lock(g_mtx);
            msg_inplace_patch_locked();
        }
        if (g_msg_sep_pending.load(std::memory_order_relaxed) > 0) {
            std::lock_guard<std::mutex> lock(g_mtx);
            msg_seps_patch_locked();
        }
    }

    uint32_t args[4];
    for (int i = 0; i < 4; ++i) args[i] = cpu->gpr[4 + i];
    // Counts the copies made in this call, not the registers looked at, and so places each copy in
    // its own slot.
    uint32_t slot = 0;
    for (int i = 0; i < 4; ++i) {
        const uint32_t addr = args[i];
        Text t;
        if (!read_text(ram, addr, t)) continue;
        const uint64_t hash = text_hash(t.bytes, t.n);
        // Capture comes before the armed test so that it also works while translation is off.
        if (capturing) capture(ram, addr, t, hash, cpu, pc);
        if (!armed) continue;

        Entry e;
        {
            std::lock_guard<std::mutex> lock(g_mtx);
            const auto it = g_table.find(hash);
            if (it == g_table.end()) continue;
            // The entry is copied so that the lock can be released before transcoding and writing
            // to RAM.
            e = it->second;
        }
        // A NUL-ended text holding control codes is left as it is unless the switch allows it;
        // FFFF-ended texts are not held back.
        if (t.term == kTermNul && t.control && !allow_nul()) continue;
        // A table entry overrides the terminator only with none or FFFF. In every other case the
        // copy ends the way the game's text did. Mode none still gets a zero byte below.
        const uint8_t mode = (e.term == kTermNone || e.term == kTermFfff) ? e.term : t.term;
        const std::vector<uint8_t> out = sj_transcode(e.text, mode, little_endian_codes());
        if (out.empty()) continue;
        const uint32_t sp = cpu->gpr[29];
        // With sp 0x801FFF00 the first copy starts at 0x801FF600 and the second, 520 bytes lower,
        // at 0x801FF3F8. The slot size is a multiple of 8, so copies stay aligned.
        const uint32_t dst = (sp & ~7u) - kScratchBelowSp - slot * kScratchSlot;
        // The start, the stack pointer, the length and the end with its terminator are all checked
        // before the first byte is written; on failure the register keeps the game's pointer.
        if (!in_ram_window(dst) || sp < 0x80001000u || out.size() > kTextMax ||
            ((dst + uint32_t(out.size()) + 2) & 0x01800000u) != 0)
            continue;
        for (size_t k = 0; k < out.size(); ++k) ram_wr(ram, dst + uint32_t(k), out[k]);
        const uint32_t end = dst + uint32_t(out.size());
        if (mode == kTermFfff) {
            ram_wr(ram, end, 0xFF);
            ram_wr(ram, end + 1, 0xFF);
        } else {
            ram_wr(ram, end, 0);
        }
        // Recording the address lets later calls that pass this pointer on be recognised; the
        // newest copy replaces the oldest in the ring.
        g_scratch_ring[g_scratch_pos.fetch_add(1, std::memory_order_relaxed) % kScratchRing].store(
            dst, std::memory_order_relaxed);
        // Only the register changes. The game's own text stays in RAM as it was.
        cpu->gpr[4 + i] = dst;
        ++slot;
        g_hits.fetch_add(1, std::memory_order_relaxed);
    }
}

void reset() {
    std::lock_guard<std::mutex> lock(g_mtx);
    g_lang = "en";
    g_dir.clear();
    clear_tables_locked();
    g_inv.clear();
    g_apply_armed = false;
    g_capture_on = false;
    g_calls = 0;
    g_hits = 0;
    for (auto& s : g_scratch_ring) s = 0;
    g_scratch_pos = 0;
    // Back to unread, so the next use asks the switches again.
    s_allow_nul = -1;
    s_le = -1;
}

void fill_session_port(SessionPort& port) {
    port.text_xlate_on_dispatch = on_dispatch;
    port.text_xlate_vram_upload = vram_upload;
}

}  // namespace kv::xlate
