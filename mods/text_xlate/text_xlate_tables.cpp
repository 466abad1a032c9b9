// Translation tables: the files under "translations", the language, and the module's state.
#include "mods/text_xlate/text_xlate.h"
#include "config/toml_parse.h"
#include "mods/text_xlate/text_xlate_state.h"

#include <toml.hpp>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <system_error>

#include "config/switches.h"
#include "config/toml_guard.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace kv::xlate {

// text_xlate_init and text_xlate_set_language hold this for the whole reload, file reading
// included, so code that takes it sees either the old tables or the new ones, not a mix.
std::mutex g_mtx;
std::string g_lang = "en";
std::string g_dir;
// Keyed by text_hash of the source bytes, which are not kept: two sources with one hash share a
// slot, and the later replaces the earlier. g_inv has to use the same hash, because
// load_tables_locked looks its keys up here.
std::unordered_map<uint64_t, Entry> g_table;
std::unordered_map<uint64_t, Captured> g_inv;
std::vector<GlyphLabel> g_glyph_labels;
std::vector<MsgInplace> g_msg_inplace;
std::vector<MsgSep> g_msg_seps;
std::vector<VramPatch> g_vram_patches;
std::atomic<int32_t> g_glyph_pending{0}, g_msg_inplace_pending{0}, g_msg_sep_pending{0};
std::atomic<size_t> g_vram_patch_n{0};
std::atomic<bool> g_apply_armed{false}, g_capture_on{false};

namespace {

// Far beyond any real table; keeps a stray huge file from being read whole.
constexpr size_t kMaxFileBytes = size_t(64) << 20;

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool language_applies(const std::string& lang) { return !lang.empty() && lang != "off" && lang != "jp"; }

// A key of the wrong type counts as missing.
const toml::value* find_key(const toml::value& table, const std::string& key) {
    const auto& t = table.as_table();
    const auto it = t.find(key);
    return it == t.end() ? nullptr : &it->second;
}

// On failure `out` keeps what it held. read_entry counts on this for its "nul" default, and int_or
// does the same with get_int.
bool get_string(const toml::value& table, const std::string& key, std::string& out) {
    const toml::value* v = find_key(table, key);
    if (!v || !v->is_string()) return false;
    out = v->as_string().str;
    return true;
}

bool get_int(const toml::value& table, const std::string& key, int64_t& out) {
    const toml::value* v = find_key(table, key);
    if (!v || !v->is_integer()) return false;
    out = v->as_integer();
    return true;
}

int64_t int_or(const toml::value& table, const std::string& key, int64_t fallback) {
    int64_t v = fallback;
    get_int(table, key, v);
    return v;
}

// The value under the language's own key, else under "en"; empty when neither is a string.
std::string translation(const toml::value& table, const std::string& lang, const char* suffix) {
    // For language "de" and suffix "_hex" this tries "de_hex", then "en_hex". A string that is
    // present but empty counts as found, so there is no fallback to English and the readers drop
    // the item.
    std::string out;
    if (!get_string(table, lang + suffix, out)) get_string(table, std::string("en") + suffix, out);
    return out;
}

// Only these exact spellings count; a value such as "Ffff" ends up as the NUL mode.
uint8_t term_mode(const std::string& t) {
    if (t == "ffff" || t == "FFFF") return kTermFfff;
    if (t == "none") return kTermNone;
    return kTermNul;
}

// The tables of one of the four arrays; items that are not tables are passed over.
template <typename Fn>
void each_table(const toml::value& doc, const char* array, Fn&& fn) {
    const toml::value* v = find_key(doc, array);
    if (!v || !v->is_array()) return;
    for (const toml::value& item : v->as_array())
        if (item.is_table()) fn(item);
}

void read_entry(const toml::value& t, const std::string& lang, FileItems& out) {
    std::string hex;
    if (!get_string(t, "src_hex", hex)) return;
    std::vector<uint8_t> src = hex_to_bytes(hex);
    Entry e;
    e.text = translation(t, lang, "");
    if (src.empty() || e.text.empty()) return;
    std::string term = "nul";
    get_string(t, "term", term);
    e.term = term_mode(term);
    // An entry with a RAM address is used twice: as a patch of the text in place and as a table
    // entry. The source is copied here because the next statement moves it away. The cast keeps
    // the low 32 bits of the address.
    if (const int64_t ram_addr = int_or(t, "ram_addr", 0); ram_addr != 0)
        out.msg_inplace.push_back(MsgInplace{uint32_t(uint64_t(ram_addr)), src, e.text, e.term, false});
    out.entries.emplace_back(std::move(src), std::move(e));
}

void read_glyph_label(const toml::value& t, const std::string& lang, FileItems& out) {
    int64_t addr = 0;
    std::string hex;
    if (!get_int(t, "addr", addr) || !get_string(t, "src_hex", hex)) return;
    GlyphLabel g;
    g.src = hex_to_bytes(hex);
    g.text = translation(t, lang, "");
    // The width must hold at least the source: 8 source bytes with a width of 6 are refused. A
    // missing width reads as 0 and is refused too.
    const int64_t width = int_or(t, "width", 0);
    // The width is a 32-bit byte count: anything else is no width at all.
    if (g.src.empty() || g.text.empty() || addr == 0 || width <= 0 || width > int64_t(UINT32_MAX) ||
        uint64_t(width) < g.src.size())
        return;
    g.addr = uint32_t(uint64_t(addr));
    g.width = uint32_t(width);
    out.glyph_labels.push_back(std::move(g));
}

void read_vram_patch(const toml::value& t, const std::string& lang, FileItems& out) {
    std::string hex;
    if (!get_string(t, "src_hex", hex)) return;
    // The fallbacks are chosen to fail the check below: 0 is a valid coordinate, so a missing x or
    // y becomes -1, while a missing size becomes 0.
    const int64_t x = int_or(t, "x", -1), y = int_or(t, "y", -1), w = int_or(t, "w", 0), h = int_or(t, "h", 0);
    // Each value within VRAM before any sum: a huge one would overflow it.
    if (x < 0 || x >= 1024 || y < 0 || y >= 512 || w <= 0 || w > 1024 || h <= 0 || h > 512) return;
    // With x = 1000 a width of 24 just fits, since 1000 + 24 = 1024; 25 is refused.
    if (x + w > 1024 || y + h > 512) return;
    VramPatch p;
    p.src = hex_to_halfwords(hex);
    p.dst = hex_to_halfwords(translation(t, lang, "_hex"));
    // Both pictures must have exactly one halfword a pixel: a 16 by 8 patch needs 128 halfwords,
    // so 512 hex digits, in each string. The range checks above keep w * h at 524288 or less.
    if (p.src.size() != size_t(w * h) || p.dst.size() != size_t(w * h)) return;
    p.x = int32_t(x);
    p.y = int32_t(y);
    p.w = int32_t(w);
    p.h = int32_t(h);
    out.vram_patches.push_back(std::move(p));
}

void read_msg_sep(const toml::value& t, FileItems& out) {
    const int64_t addr = int_or(t, "addr", 0);
    if (addr != 0) out.msg_seps.push_back(MsgSep{uint32_t(uint64_t(addr)), false});
}

}  // namespace

// The FNV-1a scheme: xor the byte in, then multiply by the 64-bit FNV prime, with overflow
// wrapping. Keys of g_table and g_inv are compared with each other, so a change to either constant
// must reach all code that makes such keys.
uint64_t text_hash(const uint8_t* data, size_t n) {
    uint64_t h = 0x14650FB0739D0383ull;
    for (size_t i = 0; i < n; ++i) {
        h ^= data[i];
        h *= 0x100000001B3ull;
    }
    return h;
}

std::vector<uint8_t> hex_to_bytes(std::string_view hex) {
    std::vector<uint8_t> out;
    out.reserve(hex.size() / 2);
    // "82A0" gives 82 A0 and "82A" gives just 82, while "82 A0" gives nothing, since a space is no
    // hex digit. An empty result therefore stands for both empty and malformed input.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        const int hi = hex_digit(hex[i]), lo = hex_digit(hex[i + 1]);
        if (hi < 0 || lo < 0) return {};
        out.push_back(uint8_t(hi << 4 | lo));
    }
    // A single trailing digit is ignored, anything else there spoils the value.
    if (hex.size() % 2 && hex_digit(hex.back()) < 0) return {};
    return out;
}

std::vector<uint16_t> hex_to_halfwords(std::string_view hex) {
    const std::vector<uint8_t> b = hex_to_bytes(hex);
    if (b.size() % 2) return {};
    std::vector<uint16_t> out(b.size() / 2);
    // Low byte first: the digits "3412" become 0x1234.
    for (size_t i = 0; i < out.size(); ++i) out[i] = uint16_t(b[2 * i] | b[2 * i + 1] << 8);
    return out;
}

bool read_translation_text(std::string_view text, const std::string& lang, bool lang_applies, FileItems& out) {
    if (!KelvarothV4::toml_text_is_safe(text)) return false;
    toml::value doc;
    try {
        std::istringstream in{std::string(text)};
        doc = KelvarothV4::parse_toml(in, "translation");
    } catch (const std::exception&) {
        return false;
    }
    if (!doc.is_table()) return false;
    // Entries are read even when the language does not apply, so load_tables_locked can still mark
    // captured texts that have a translation.
    each_table(doc, "entry", [&](const toml::value& t) { read_entry(t, lang, out); });
    if (lang_applies) {
        each_table(doc, "glyph_label", [&](const toml::value& t) { read_glyph_label(t, lang, out); });
        each_table(doc, "vram_patch", [&](const toml::value& t) { read_vram_patch(t, lang, out); });
        each_table(doc, "msg_sep", [&](const toml::value& t) { read_msg_sep(t, out); });
    }
    return true;
}

void clear_tables_locked() {
    g_table.clear();
    g_glyph_labels.clear();
    g_vram_patches.clear();
    g_msg_inplace.clear();
    g_msg_seps.clear();
    g_glyph_pending = 0;
    g_msg_inplace_pending = 0;
    g_msg_sep_pending = 0;
    g_vram_patch_n = 0;
}

void load_tables_locked() {
    clear_tables_locked();
    // Cleared before the early return below, so that without a directory no captured text still
    // claims a translation from the old tables.
    for (auto& [hash, c] : g_inv) c.has_translation = false;

    std::error_code ec;
    if (g_dir.empty() || !fs::is_directory(g_dir, ec)) {
        g_apply_armed = false;
        return;
    }
    const bool applies = language_applies(g_lang);
    size_t used = 0, files = 0;
    // The error_code forms don't throw: a failure while listing ends the loop, and what was read
    // until then is kept.
    for (fs::directory_iterator it(g_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& path = it->path();
        const std::string name = path.filename().string();
        std::error_code sec;
        // The length test comes first because size() - 5 would wrap for a shorter name. The suffix
        // match is case-sensitive, so "A.TOML" is passed over.
        if (name.size() < 5 || name.compare(name.size() - 5, 5, ".toml") != 0 || !fs::is_regular_file(path, sec))
            continue;
        std::string text, err;
        // Each file fills its own items, merged only once the whole file has been read, so a
        // skipped file leaves nothing behind in the tables.
        FileItems items;
        if (!platform_read_file(path, text, kMaxFileBytes, &err)) {
            std::fprintf(stderr, "[xlate] skipped %s: %s\n", path.c_str(), err.c_str());
            continue;
        }
        if (!read_translation_text(text, g_lang, applies, items)) {
            std::fprintf(stderr, "[xlate] skipped %s: not a valid TOML document\n", path.c_str());
            continue;
        }
        ++files;
        for (auto& [src, e] : items.entries) {
            // A repeated source overwrites the earlier translation, yet `used` counts both, so the
            // logged number can be larger than g_table.
            g_table[text_hash(src.data(), src.size())] = std::move(e);
            ++used;
        }
        auto append = [](auto& to, auto& from) { to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end())); };
        append(g_glyph_labels, items.glyph_labels);
        append(g_msg_inplace, items.msg_inplace);
        append(g_msg_seps, items.msg_seps);
        append(g_vram_patches, items.vram_patches);
    }
    g_glyph_pending = int32_t(g_glyph_labels.size());
    g_msg_inplace_pending = int32_t(g_msg_inplace.size());
    g_msg_sep_pending = int32_t(g_msg_seps.size());
    g_vram_patch_n = g_vram_patches.size();
    g_apply_armed = applies && (!g_table.empty() || !g_glyph_labels.empty() || !g_vram_patches.empty() ||
                                !g_msg_inplace.empty() || !g_msg_seps.empty());
    for (auto& [hash, c] : g_inv) c.has_translation = g_table.count(hash) != 0;
    std::fprintf(stderr,
                 "[xlate] loaded %zu entries + %zu glyph-labels + %zu vram-patches + %zu msg-inplace from %zu file(s) in %s "
                 "(lang=%s apply=%s)\n",
                 used, g_glyph_labels.size(), g_vram_patches.size(), g_msg_inplace.size(), files, g_dir.c_str(),
                 g_lang.c_str(), g_apply_armed ? "on" : "off");
}

}  // namespace kv::xlate

using namespace kv::xlate;

extern "C" void text_xlate_init(const char* base_dir, const char* language) {
    std::lock_guard<std::mutex> lock(g_mtx);
    // The switch wins over the argument; when neither holds text, g_lang keeps its value, "en"
    // from start-up.
    if (const char* env = kv::switch_text(kv::Switch::Lang); env && *env) g_lang = env;
    else if (language && *language) g_lang = language;
    if (base_dir && *base_dir) g_dir = (fs::path(base_dir) / "translations").string();
    if (const char* cap = kv::switch_text(kv::Switch::XlateCapture); cap && *cap) {
        if (cap[0] == '0') g_capture_on = false;
        else if (cap[0] == '1') g_capture_on = true;
    }
    load_tables_locked();
}

extern "C" void text_xlate_set_language(const char* language) {
    std::lock_guard<std::mutex> lock(g_mtx);
    // Null becomes the empty language, which language_applies refuses, so the tables load with
    // patching off.
    std::string lang = language ? language : "";
    if (const char* env = kv::switch_text(kv::Switch::Lang); env && *env) lang = env;
    if (lang == g_lang) return;
    g_lang = lang;
    load_tables_locked();
}
