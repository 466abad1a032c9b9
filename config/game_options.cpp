#include "config/game_options.h"
#include "config/toml_parse.h"

#include "config/config_helpers.h"
#include "config/user_settings.h"
#include "platform/platform.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <toml.hpp>

namespace fs = std::filesystem;

// Guest memory, as the program that runs the machine hands it over; without it nothing is
// read and nothing is saved.
namespace {
uint8_t (*s_read_guest_byte)(uint32_t addr) = nullptr;
}

namespace KelvarothV4 {

namespace {
constexpr size_t kMaxDescriptionBytes = 16u << 20;
}

GameOptions load_game_options(const fs::path& path) {
    GameOptions out;
    if (path.empty()) return out;
    std::error_code ec;
    fs::file_status st = fs::status(path, ec);
    if (ec || !fs::exists(st)) return out;

    std::string text, err;
    if (!platform_read_file(path, text, kMaxDescriptionBytes, &err)) throw std::runtime_error(err);
    if (!toml_text_is_safe(text))
        throw std::runtime_error(
            fmt::format("{}: not UTF-8 text, or nested too deeply", path.string()));
    std::istringstream in(std::move(text));
    const toml::value root = KelvarothV4::parse_toml(in, path.string());
    if (!root.contains("option")) return out;

    for (const toml::value& elem : toml::find(root, "option").as_array()) {
        GameOption o;
        o.name = toml::find<std::string>(elem, "name");
        o.addr = parse_hex(toml::find<std::string>(elem, "addr"),
                           fmt::format("game_options [[option]] '{}' addr", o.name));
        const int32_t size = int32_t(uint32_t(uint64_t(toml::find<int64_t>(elem, "size"))));
        if (size != 1 && size != 2)
            throw std::runtime_error(
                fmt::format("game_options [[option]] '{}' size must be 1 or 2: {}", o.name, size));
        o.size = size;
        if (elem.contains("init_store_pc"))
            o.init_store_pc = parse_hex(toml::find<std::string>(elem, "init_store_pc"),
                                        fmt::format("game_options '{}' init_store_pc", o.name));
        if (elem.contains("max")) {
            o.max = toml::find<int64_t>(elem, "max");
            o.min = elem.contains("min") ? toml::find<int64_t>(elem, "min") : 0;
            if (o.max < o.min)
                throw std::runtime_error(
                    fmt::format("game_options '{}' max ({}) < min ({})", o.name, o.max, o.min));
            o.has_range = true;
        }
        out.options.push_back(std::move(o));
    }
    return out;
}

fs::path game_options_values_path(const fs::path& dir, std::string_view game_id) {
    std::string name = game_id.empty() ? std::string("game") : std::string(game_id);
    for (char& c : name) {
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || u < 0x20 || u == 0x7F) c = '_';
    }
    return dir / (name + ".options");
}

}  // namespace KelvarothV4

namespace {

constexpr size_t kNameMax = 31;

int g_count = 0;
char g_path[kGameOptionsMaxPath + 1] = {};
uint32_t g_addr[kGameOptionsMaxCount];
int g_size[kGameOptionsMaxCount];
char g_name[kGameOptionsMaxCount][kNameMax + 1];
int32_t g_vmin[kGameOptionsMaxCount];
int32_t g_vmax[kGameOptionsMaxCount];
int32_t g_loaded[kGameOptionsMaxCount];
bool g_loaded_valid[kGameOptionsMaxCount];
bool g_have_file = false;
int g_dbg_fopen = 0;
int g_dbg_matched = 0;
int g_dbg_rejected = 0;
int g_dbg_ver_bad = 0;

// strtol with base 0, saturated to 32 bits.
int32_t parse_value(const char* s) {
    long v = std::strtol(s, nullptr, 0);
    return int32_t(std::clamp<long>(v, INT32_MIN, INT32_MAX));
}

void read_values_file() {
    std::FILE* f = std::fopen(g_path, "r");
    if (!f) return;
    g_dbg_fopen = 1;
    int accepted = 0;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
        if (line[0] == '\n' || line[0] == '\r' || line[0] == '#') continue;
        char* eq = std::strchr(line, '=');
        if (!eq) continue;
        *eq = '\0';
        const int32_t value = parse_value(eq + 1);
        if (std::strcmp(line, "format_version") == 0) {
            if (value >= 2) {
                // Written by a newer runtime: none of it is trusted for this run.
                g_dbg_ver_bad = 1;
                std::fclose(f);
                return;
            }
            continue;
        }
        for (int i = 0; i < g_count; ++i) {
            if (std::strcmp(line, g_name[i]) != 0) continue;
            if (value < g_vmin[i] || value > g_vmax[i]) {
                ++g_dbg_rejected;
            } else {
                g_loaded[i] = value;
                g_loaded_valid[i] = true;
                ++accepted;
            }
            break;
        }
    }
    std::fclose(f);
    g_dbg_matched = accepted;
    g_have_file = accepted > 0;
}

uint32_t current_value(int i) {
    uint32_t v = s_read_guest_byte(g_addr[i]);
    if (g_size[i] == 2) v |= uint32_t(s_read_guest_byte(g_addr[i] + 1)) << 8;
    return v;
}

// Valid UTF-8 passes through; any other byte becomes U+FFFD so the reply stays valid JSON.
std::string json_escape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            size_t n = KelvarothV4::utf8_sequence_length(s, i);
            if (n) out.append(s.substr(i, n));
            else out += "\\uFFFD";
            i += n ? n : 1;
            continue;
        }
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) out += fmt::format("\\u{:04X}", unsigned(c));
            else out += char(c);
        }
        ++i;
    }
    return out;
}

}  // namespace

extern "C" {

void game_options_set_guest_reader(uint8_t (*read_byte)(uint32_t addr)) { s_read_guest_byte = read_byte; }

int game_options_configure(const char* path, const uint32_t* addrs, const int32_t* widths,
                           const char* const* names, const int32_t* mins, const int32_t* maxs,
                           int count) {
    g_count = 0;
    if (!path || count <= 0 || !addrs) return 0;
    const size_t len = std::strlen(path);
    if (len > kGameOptionsMaxPath) {
        // A cut path would name some other file; better to keep nothing than the wrong file.
        g_path[0] = '\0';
        std::fprintf(stderr,
                     "kelvaroth: game options path too long (%zu characters), persistence off\n",
                     len);
        return 0;
    }
    const int n = std::min(count, kGameOptionsMaxCount);
    std::memcpy(g_path, path, len + 1);
    for (int i = 0; i < n; ++i) {
        g_addr[i] = addrs[i];
        g_size[i] = (widths && widths[i] == 2) ? 2 : 1;
        const char* name = (names && names[i]) ? names[i] : "f";
        std::snprintf(g_name[i], sizeof g_name[i], "%s", name);
        g_vmin[i] = mins ? mins[i] : INT32_MIN;
        g_vmax[i] = maxs ? maxs[i] : INT32_MAX;
        g_loaded_valid[i] = false;
        g_loaded[i] = 0;
    }
    g_count = n;
    g_have_file = false;
    g_dbg_fopen = g_dbg_matched = g_dbg_rejected = g_dbg_ver_bad = 0;
    read_values_file();
    return g_count;
}

uint32_t psx_game_option_store(uint32_t addr, uint32_t value) {
    if (!g_have_file) return value;
    for (int i = 0; i < g_count; ++i) {
        if ((g_addr[i] & 0x1FFFFFFFu) != (addr & 0x1FFFFFFFu)) continue;
        return g_loaded_valid[i] ? uint32_t(g_loaded[i]) : value;
    }
    return value;
}

void game_options_save_now() {
    if (g_count <= 0 || !s_read_guest_byte) return;
    uint32_t values[kGameOptionsMaxCount];
    bool any = false;
    for (int i = 0; i < g_count; ++i) {
        values[i] = current_value(i);
        any = any || values[i] != 0;
    }
    // No file of zeros before the game has stored anything.
    if (!any && !g_have_file) return;
    std::string text = "# Persistent game options (issue #5). Written by the runtime on exit.\n";
    text += "format_version=1\n";
    for (int i = 0; i < g_count; ++i) text += fmt::format("{}={}\n", g_name[i], values[i]);
    platform_replace_file(g_path, text);
}

int game_options_debug_json(char* buf, size_t cap) {
    std::string path = g_path;
    std::replace(path.begin(), path.end(), '\\', '/');
    std::string out = fmt::format(
        "{{\"count\":{},\"have_file\":{},\"fopen\":{},\"matched\":{},\"rejected\":{},"
        "\"version_rejected\":{},\"format_version\":{},\"path\":\"{}\",\"fields\":[",
        g_count, int(g_have_file), g_dbg_fopen, g_dbg_matched, g_dbg_rejected, g_dbg_ver_bad, 1,
        json_escape(path));
    for (int i = 0; i < g_count; ++i) {
        out += fmt::format(
            "{}{{\"name\":\"{}\",\"addr\":\"0x{:08X}\",\"size\":{},\"min\":{},\"max\":{},"
            "\"loaded\":{},\"valid\":{},\"cur\":{}}}",
            i ? "," : "", json_escape(g_name[i]), g_addr[i], g_size[i], g_vmin[i], g_vmax[i],
            uint32_t(g_loaded[i]), int(g_loaded_valid[i]), s_read_guest_byte ? current_value(i) : 0u);
    }
    out += "]}";
    if (buf && cap > 0) {
        const size_t n = std::min(out.size(), cap - 1);
        std::memcpy(buf, out.data(), n);
        buf[n] = '\0';
    }
    return int(out.size());
}

}  // extern "C"
