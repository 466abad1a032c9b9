// Text that never passes a printing call: fixed glyph labels, messages edited in place and
// message separators in RAM, glyph pictures in VRAM; and the debugger's JSON report.
#include "mods/text_xlate/text_xlate.h"
#include "mods/text_xlate/text_xlate_state.h"

#include <cstdarg>
#include <cstdio>

#include "runtime/core/code_guard.h"
#include "runtime/core/memory.h"
#include "runtime/gpu/gpu_backend.h"

namespace kv::xlate {

namespace {

// A RAM range [addr, addr + n) lies in one RAM window (so every byte of it does).
bool range_in_window(uint32_t addr, uint64_t n) {
    // A length of 0 is refused because the last byte would then lie before the start.
    if (n == 0 || n > 0x800000u || !in_ram_window(addr)) return false;
    const uint64_t last = uint64_t(addr) + n - 1;
    // The 64-bit sum exposes a wrap past the top of the address space, and equal upper nine bits
    // put both ends in the same 8 MB window. Four bytes at 0x807FFFFE end at 0x80800001 and are
    // refused.
    return last <= 0xFFFFFFFFu && in_ram_window(uint32_t(last)) && (addr & 0xFF800000u) == (uint32_t(last) & 0xFF800000u);
}

// An empty list matches at once. The caller must have checked the range beforehand.
bool ram_holds(const uint8_t* ram, uint32_t addr, const std::vector<uint8_t>& bytes) {
    for (size_t i = 0; i < bytes.size(); ++i)
        if (ram_rd(ram, addr + uint32_t(i)) != bytes[i]) return false;
    return true;
}

// Writes the bytes and tells the dirty-code handling that the program itself wrote them.
void ram_write_blessed(uint8_t* ram, uint32_t addr, const std::vector<uint8_t>& bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) ram_wr(ram, addr + uint32_t(i), bytes[i]);
    dirty_ram_text_bless(addr & 0x1FFFFFu, bytes.data(), uint32_t(bytes.size()));
}

// Low byte first, so 0x8140 is stored as 40 81.
void push_code(std::vector<uint8_t>& out, uint16_t code) {
    out.push_back(uint8_t(code));
    out.push_back(uint8_t(code >> 8));
}

}  // namespace

// The caller holds g_mtx. Each label is written once, when its source bytes have appeared in RAM;
// until then it counts as waiting. Without RAM the pending count is left unchanged, so a later
// call tries again.
void glyph_labels_patch_locked() {
    uint8_t* ram = memory_get_ram_ptr();
    if (!ram) return;
    int32_t waiting = 0;
    for (GlyphLabel& g : g_glyph_labels) {
        // Labels without text or width are skipped without counting as waiting, since they would
        // otherwise keep the pending count above zero.
        if (g.patched || g.text.empty() || g.width == 0) continue;
        // The width must cover the source bytes, because only the width was checked against the
        // RAM window before they are compared.
        if (!range_in_window(g.addr, g.width) || g.width < g.src.size() || !ram_holds(ram, g.addr, g.src)) {
            ++waiting;
            continue;
        }
        // Whole two-byte codes only: a width of 7 gives 6 usable bytes, so "ABCD" is cut to "ABC"
        // and "A" is followed by two full-width spaces.
        const size_t usable = g.width & ~1u;
        std::vector<uint8_t> out;
        for (const uint32_t cp : utf8_decode(g.text)) {
            if (out.size() + 2 > usable) break;
            push_code(out, fw_code(cp));
        }
        while (out.size() + 2 <= usable) push_code(out, 0x8140);
        // A width of 1 has no room for a code, so the label stays waiting.
        if (out.empty()) {
            ++waiting;
            continue;
        }
        ram_write_blessed(ram, g.addr, out);
        g.patched = true;
    }
    // At zero, on_dispatch stops calling this function.
    g_glyph_pending = waiting;
}

// The caller holds g_mtx. The translation replaces the message at its own address, so its text may
// not grow beyond the source bytes: it is cut from the end in whole codes, or padded.
void msg_inplace_patch_locked() {
    uint8_t* ram = memory_get_ram_ptr();
    if (!ram) return;
    int32_t waiting = 0;
    for (MsgInplace& m : g_msg_inplace) {
        if (m.patched || m.text.empty() || m.src.empty()) continue;
        if (!range_in_window(m.addr, m.src.size()) || !ram_holds(ram, m.addr, m.src)) {
            ++waiting;
            continue;
        }
        std::vector<uint8_t> out;
        for (const uint32_t cp : utf8_decode(m.text)) {
            // Stored low byte first, these give 10 FC, 30 FC and FE FF, the same bytes
            // sj_transcode emits.
            if (cp == 13) push_code(out, 0xFC10);
            else if (cp == 12) push_code(out, 0xFC30);
            else if (cp == 10) push_code(out, 0xFFFE);
            else push_code(out, fw_code(cp));
        }
        while (out.size() > m.src.size()) out.resize(out.size() - 2);
        // A 6-byte text over a 10-byte source gets two full-width spaces. With kTermNone there is
        // no padding, and the rest of the source text stays in RAM.
        if (m.term != kTermNone)
            while (out.size() + 2 <= m.src.size()) push_code(out, 0x8140);
        for (size_t i = 0; i < out.size(); ++i) ram_wr(ram, m.addr + uint32_t(i), out[i]);
        // When the text fills an even-sized source, the terminator lands directly behind the
        // source bytes.
        const uint32_t end = m.addr + uint32_t(out.size());
        if (m.term == kTermNul) {
            ram_wr(ram, end, 0);
        } else if (m.term == kTermFfff) {
            ram_wr(ram, end, 0xFF);
            ram_wr(ram, end + 1, 0xFF);
        }
        // Blessing waits until the terminator is written and reads the bytes back from RAM, so
        // what it reports includes the terminator, or the untouched bytes that follow the text.
        if (!out.empty() || m.term != kTermNone) {
            // The text and the two bytes after it, as they now stand in RAM.
            std::vector<uint8_t> now(out.size() + 2);
            for (size_t i = 0; i < now.size(); ++i) now[i] = ram_rd(ram, m.addr + uint32_t(i));
            dirty_ram_text_bless(m.addr & 0x1FFFFFu, now.data(), uint32_t(now.size()));
        }
        m.patched = true;
    }
    g_msg_inplace_pending = waiting;
}

// The caller holds g_mtx. Turns a full-width space (40 81) at a listed address into the FF FF
// terminator, so the text before it ends there. An address holding anything else stays waiting.
void msg_seps_patch_locked() {
    uint8_t* ram = memory_get_ram_ptr();
    if (!ram) return;
    int32_t waiting = 0;
    for (MsgSep& s : g_msg_seps) {
        if (s.done) continue;
        if (in_ram_window(s.addr) && ((s.addr + 1) & 0x800000u) == 0 && ram_rd(ram, s.addr) == 0x40 &&
            ram_rd(ram, s.addr + 1) == 0x81) {
            ram_write_blessed(ram, s.addr, {0xFF, 0xFF});
            s.done = true;
        } else {
            ++waiting;
        }
    }
    g_msg_sep_pending = waiting;
}

// Returns the number of patches written; the caller holds g_mtx. Without force a patch must lie
// wholly inside the uploaded rectangle: one at x 10 with width 8 needs the upload to reach at
// least x 18. The sums are 64-bit so that large coordinates cannot overflow.
int vram_patches_apply_locked(int32_t x, int32_t y, int32_t w, int32_t h, bool force) {
    int written = 0;
    for (VramPatch& p : g_vram_patches) {
        if (!force && !(p.x >= x && p.y >= y && int64_t(p.x) + p.w <= int64_t(x) + w && int64_t(p.y) + p.h <= int64_t(y) + h))
            continue;
        // Every pixel must equal the source picture before any is written, so other graphics at
        // the same place are left alone. If the game uploads the original picture again, it
        // matches again and is patched again, which is why applied is a counter and not a flag.
        bool same = true;
        for (int32_t r = 0; r < p.h && same; ++r)
            for (int32_t c = 0; c < p.w && same; ++c) same = gr_vram_read(p.x + c, p.y + r) == p.src[size_t(r) * p.w + c];
        if (!same) continue;
        for (int32_t r = 0; r < p.h; ++r)
            for (int32_t c = 0; c < p.w; ++c) gr_vram_write(p.x + c, p.y + r, p.dst[size_t(r) * p.w + c]);
        ++p.applied;
        ++written;
    }
    return written;
}

void vram_upload(int32_t x, int32_t y, int32_t w, int32_t h) {
    // Both flags are read without the lock, so uploads cost little when there is nothing to patch.
    if (g_vram_patch_n.load(std::memory_order_relaxed) == 0 || !g_apply_armed.load(std::memory_order_relaxed)) return;
    std::lock_guard<std::mutex> lock(g_mtx);
    vram_patches_apply_locked(x, y, w, h, false);
}

namespace {

// snprintf into one buffer piece by piece: never past its end, always terminated, and the
// length counts what the whole text would take.
class Report {
public:
    // The size must be at least 1, which text_xlate_debug_json checks first.
    Report(char* buf, int size) : buf_(buf), size_(size_t(size)) { buf_[0] = 0; }

    __attribute__((format(printf, 2, 3))) void add(const char* fmt, ...) {
        va_list ap;
        va_start(ap, fmt);
        // When the buffer is full, vsnprintf writes into the one-byte scratch but still returns
        // the full length, so len_ keeps growing past size_.
        const size_t room = len_ < size_ ? size_ - len_ : 0;
        char scratch[1];
        const int n = std::vsnprintf(room ? buf_ + len_ : scratch, room ? room : 1, fmt, ap);
        va_end(ap);
        if (n > 0) len_ += size_t(n);
    }
    // A JSON string's contents.
    void escaped(const std::string& s) {
        for (const char ch : s) {
            const unsigned char c = static_cast<unsigned char>(ch);
            // Bytes from 0x80 up pass through unchanged, which keeps UTF-8 text intact.
            if (c == '"' || c == '\\') add("\\%c", ch);
            else if (c < 0x20) add("\\u%04x", c);
            else add("%c", ch);
        }
    }
    size_t len() const { return len_; }
    size_t size() const { return size_; }

private:
    char* buf_;
    size_t size_;
    size_t len_ = 0;
};

// Once the text passes size - margin no further record is added.
bool full(const Report& r, size_t margin) { return r.size() < margin || r.len() > r.size() - margin; }

// Like the other report functions, this reads the shared tables under the lock that
// text_xlate_debug_json holds.
void report_stats(Report& r) {
    size_t glyph_patched = 0, msg_patched = 0;
    uint64_t vram_applied = 0;
    for (const GlyphLabel& g : g_glyph_labels) glyph_patched += g.patched;
    for (const MsgInplace& m : g_msg_inplace) msg_patched += m.patched;
    for (const VramPatch& p : g_vram_patches) vram_applied += p.applied;
    r.add("{\"lang\":\"");
    r.escaped(g_lang);
    r.add("\",\"apply\":%s,\"capture\":%s,\"table_entries\":%zu,\"distinct_captured\":%zu,\"calls\":%llu,\"hits\":%llu,"
          "\"glyph_labels\":%zu,\"glyph_patched\":%zu,\"glyph_pending\":%d,\"vram_patches\":%zu,\"vram_applied\":%llu,"
          "\"msg_inplace\":%zu,\"msg_inplace_patched\":%zu,\"msg_inplace_pending\":%d}",
          g_apply_armed ? "true" : "false", g_capture_on ? "true" : "false", g_table.size(), g_inv.size(),
          (unsigned long long)g_calls.load(), (unsigned long long)g_hits.load(), g_glyph_labels.size(), glyph_patched,
          int(g_glyph_pending), g_vram_patches.size(), (unsigned long long)vram_applied, g_msg_inplace.size(), msg_patched,
          int(g_msg_inplace_pending));
}

void report_glyphs(Report& r) {
    r.add("[");
    bool first = true;
    for (const GlyphLabel& g : g_glyph_labels) {
        // Stopping between records, not inside one, lets the list still be closed with its
        // bracket.
        if (full(r, 256)) break;
        r.add("%s{\"addr\":\"%08x\",\"width\":%u,\"patched\":%s,\"en\":\"", first ? "" : ",", g.addr, g.width,
              g.patched ? "true" : "false");
        r.escaped(g.text);
        r.add("\"}");
        first = false;
    }
    r.add("]");
}

void report_vram(Report& r) {
    // This report also acts: while translation is armed it tries every patch at once. Force
    // ignores the rectangle, hence the zeros.
    const int now = g_apply_armed ? vram_patches_apply_locked(0, 0, 0, 0, true) : 0;
    r.add("{\"applied_now\":%d,\"patches\":[", now);
    bool first = true;
    for (const VramPatch& p : g_vram_patches) {
        if (full(r, 160)) break;
        r.add("%s{\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d,\"applied\":%llu}", first ? "" : ",", p.x, p.y, p.w, p.h,
              (unsigned long long)p.applied);
        first = false;
    }
    r.add("]}");
}

void report_captured(Report& r, bool todo_only) {
    r.add("[");
    bool first = true;
    for (const auto& [hash, c] : g_inv) {
        if (todo_only && c.has_translation) continue;
        if (full(r, 512)) break;
        r.add("%s{\"hash\":\"%016llx\",\"addr\":\"%08x\",\"pc\":\"%08x\",\"ra\":\"%08x\",\"len\":%u,\"count\":%llu,"
              "\"term\":\"%s\",\"xl\":%s,\"hex\":\"",
              first ? "" : ",", (unsigned long long)hash, c.addr, c.pc, c.ra, unsigned(c.len),
              (unsigned long long)c.count, c.term == kTermFfff ? "ffff" : "nul", c.has_translation ? "true" : "false");
        // Each byte takes two digits, and the 4 spare bytes hold the closing quote, brace and
        // bracket and the terminator. With a size of 100 the last pair starts at length 94 at the
        // latest, and the closed text ends at 99.
        for (size_t i = 0; i < c.stored && r.len() + 2 + 4 <= r.size(); ++i) r.add("%02x", c.bytes[i]);
        r.add("\"}");
        first = false;
    }
    r.add("]");
}

}  // namespace

}  // namespace kv::xlate

using namespace kv::xlate;

// A null command means "stats", and an unknown one lists all captured texts.
extern "C" int text_xlate_debug_json(const char* command, char* buffer, int size) {
    if (!buffer || size < 1) return 0;
    const std::string cmd = command ? command : "stats";
    // Held for the whole report. The functions called below do not lock again, which a std::mutex
    // would not allow.
    std::lock_guard<std::mutex> lock(g_mtx);
    Report r(buffer, size);
    if (cmd == "stats") {
        report_stats(r);
    } else if (cmd == "glyph") {
        report_glyphs(r);
    } else if (cmd == "reload") {
        load_tables_locked();
        r.add("{\"reloaded\":true,\"entries\":%zu}", g_table.size());
    } else if (cmd == "vpatch") {
        report_vram(r);
    } else {
        report_captured(r, cmd == "todo");
    }
    // A result of size or more tells the caller that the text was cut.
    return r.len() > size_t(INT32_MAX) ? INT32_MAX : int(r.len());
}
