#include "config/game_config.h"
#include "config/toml_parse.h"
#include "config/toml_guard.h"

#include "config/config_helpers.h"
#include "config/config_helpers_toml.h"
#include "config/psx_exe.h"
#include "config/user_settings.h"
#include "platform/platform.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace KelvarothV4 {

using config_detail::has_key;
using config_detail::lower_ascii;
using config_detail::read_hex;
using config_detail::read_hex_list;
namespace fs = std::filesystem;

namespace {

// A game description is a few kilobytes; anything this large is not one.
constexpr size_t kMaxGameTomlBytes = 4u << 20;
[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

std::string str_key(const toml::value& t, const char* key) { return toml::find<std::string>(t, key); }

fs::path resolve(const fs::path& root, const std::string& text) {
    return fs::absolute(root / fs::path(text));
}

toml::value parse_document(const fs::path& path, const std::string& path_text) {
    std::string data, err;
    if (!platform_read_file(path, data, kMaxGameTomlBytes, &err))
        fail(fmt::format("TOML syntax error in {}: {}", path_text, err));
    if (std::string problem = toml_text_problem(data); !problem.empty())
        fail(fmt::format("TOML syntax error in {}: {}", path_text, problem));
    std::istringstream in(data);
    try {
        return KelvarothV4::parse_toml(in, path_text);
    } catch (const toml::exception& e) {
        fail(fmt::format("TOML syntax error in {}: {}", path_text, e.what()));
    }
}

void read_addresses(const toml::value& g, GameConfig& cfg) {
    const bool has_load = has_key(g, "load_address");
    const bool has_entry = has_key(g, "entry_pc");
    const bool has_size = has_key(g, "text_size");
    const bool has_stack = has_key(g, "stack_base");
    std::optional<Kelvaroth::PS1Executable> exe;
    if (!(has_load && has_entry && has_size && has_stack)) {
        std::string message;  // the reader's complaint is not ours to report
        exe = Kelvaroth::PS1ExeParser::parse_file(cfg.exe_path, message);
    }
    if (has_load)
        cfg.load_address = read_hex(g, "load_address", "game.load_address");
    else if (exe)
        cfg.load_address = exe->header.load_address;
    else
        fail("game.toml: missing 'load_address' in [game] and could not auto-detect from EXE header");

    if (has_entry)
        cfg.entry_pc = read_hex(g, "entry_pc", "game.entry_pc");
    else
        cfg.entry_pc = exe ? exe->header.entry_pc : cfg.load_address;

    if (has_size)
        cfg.text_size = read_hex(g, "text_size", "game.text_size");
    else if (exe)
        cfg.text_size = (exe->header.text_size + 0xFFFu) & ~0xFFFu;
    else
        fail("game.toml: missing 'text_size' in [game] and could not auto-detect from EXE header");

    if (has_stack)
        cfg.stack_base = read_hex(g, "stack_base", "game.stack_base");
    else if (exe && exe->header.stack_pointer != 0)
        cfg.stack_base = exe->header.stack_pointer;
    else
        cfg.stack_base = 0x801FFFF0;
}

void read_game(const toml::value& g, const std::string& path_text, GameConfig& cfg) {
    cfg.name = str_key(g, "name");
    if (has_key(g, "id")) cfg.id = str_key(g, "id");
    if (has_key(g, "region")) cfg.region = str_key(g, "region");
    if (has_key(g, "players")) cfg.players = uint32_t(toml::find<int64_t>(g, "players"));
    std::string exe_text;
    if (has_key(g, "exe"))
        exe_text = str_key(g, "exe");
    else if (has_key(g, "rom"))
        exe_text = str_key(g, "rom");
    else
        fail(fmt::format("{}: [game] missing 'exe' or 'rom' field", path_text));
    cfg.exe_path = resolve(cfg.project_root, exe_text);
    read_addresses(g, cfg);
    if (has_key(g, "discs")) {
        for (const std::string& d : toml::find<std::vector<std::string>>(g, "discs"))
            cfg.disc_paths.push_back(resolve(cfg.project_root, d));
    } else if (has_key(g, "disc")) {
        cfg.disc_paths.push_back(resolve(cfg.project_root, str_key(g, "disc")));
    }
    if (has_key(g, "disc_serials"))
        cfg.disc_serials = toml::find<std::vector<std::string>>(g, "disc_serials");
    if (has_key(g, "disc_crc")) {
        cfg.disc_crc = read_hex(g, "disc_crc", "game.disc_crc");
        cfg.has_disc_crc = true;
    }
    if (has_key(g, "disc_sha1")) cfg.disc_sha1 = lower_ascii(str_key(g, "disc_sha1"));

    // The default output stem follows the executable's file name.
    cfg.out_stem = derive_out_stem(fs::path(exe_text).filename().string());
}

void read_netplay(const toml::value& n, GameConfig& cfg) {
    if (has_key(n, "require_cue")) cfg.require_cue = toml::find<bool>(n, "require_cue");
    if (has_key(n, "required_tracks")) cfg.required_tracks = toml::find<int32_t>(n, "required_tracks");
    if (has_key(n, "required_leadout_lba")) {
        cfg.required_leadout_lba = uint32_t(toml::find<int64_t>(n, "required_leadout_lba"));
        cfg.has_required_leadout_lba = true;
    }
    if (has_key(n, "required_disc_fp")) cfg.required_disc_fp = lower_ascii(str_key(n, "required_disc_fp"));
    if (has_key(n, "required_disc_fps")) {
        for (const std::string& fp : toml::find<std::vector<std::string>>(n, "required_disc_fps"))
            cfg.required_disc_fps.push_back(lower_ascii(fp));
    }
    if (has_key(n, "local_viewport")) {
        cfg.local_viewport = lower_ascii(str_key(n, "local_viewport"));
        if (!cfg.local_viewport.empty() && cfg.local_viewport != "vertical_split")
            fail(fmt::format("[netplay] local_viewport must be \"vertical_split\", got '{}'",
                             cfg.local_viewport));
    }
    if (has_key(n, "local_viewport_aspect")) {
        const std::string a = lower_ascii(str_key(n, "local_viewport_aspect"));
        cfg.local_viewport_aspect = a;
        if (!a.empty()) {
            if (a != "16:9" && a != "21:9" && a != "adaptive")
                fail(fmt::format(
                    "[netplay] local_viewport_aspect must be \"16:9\", \"21:9\", or \"adaptive\", got '{}'", a));
            if (cfg.local_viewport.empty()) fail("[netplay] local_viewport_aspect requires local_viewport");
        }
    }
}

void read_patches(const toml::value& rec, const std::string& path_text, GameConfig& cfg) {
    std::set<std::string> ids;
    std::set<uint32_t> physical;
    for (const toml::value& e : toml::find(rec, "patch").as_array()) {
        RecompilerPatch p;
        p.id = str_key(e, "id");
        p.address = read_hex(e, "address", "recompiler.patch.address");
        p.expected = read_hex(e, "expected", "recompiler.patch.expected");
        p.replacement = read_hex(e, "replacement", "recompiler.patch.replacement");
        if (has_key(e, "note")) p.note = str_key(e, "note");
        if (p.id.empty()) fail("recompiler.patch.id must not be empty");
        if (p.address % 4 != 0)
            fail(fmt::format("{}: recompiler patch '{}' address 0x{:08X} is not instruction-aligned",
                             path_text, p.id, p.address));
        if (!ids.insert(p.id).second)
            fail(fmt::format("{}: duplicate [[recompiler.patch]] id '{}'", path_text, p.id));
        const uint32_t phys = p.address & 0x1FFFFFFFu;
        if (!physical.insert(phys).second)
            fail(fmt::format("{}: duplicate [[recompiler.patch]] physical address 0x{:08X} "
                             "(KUSEG/KSEG aliases are one site)",
                             path_text, phys));
        cfg.patches.push_back(std::move(p));
    }
}

void read_recompiler(const toml::value& rec, const std::string& path_text, GameConfig& cfg) {
    if (!has_key(rec, "seeds")) fail(fmt::format("{}: [recompiler] missing 'seeds' field", path_text));
    cfg.seeds_path = resolve(cfg.project_root, str_key(rec, "seeds"));
    if (has_key(rec, "bios_thunks")) cfg.bios_thunks_path = resolve(cfg.project_root, str_key(rec, "bios_thunks"));
    if (has_key(rec, "bios_config")) cfg.bios_config_path = resolve(cfg.project_root, str_key(rec, "bios_config"));
    cfg.out_dir = resolve(cfg.project_root, has_key(rec, "out_dir") ? str_key(rec, "out_dir") : "generated");
    if (has_key(rec, "strict")) cfg.strict = toml::find<bool>(rec, "strict");
    if (has_key(rec, "discovery")) cfg.discovery = str_key(rec, "discovery");
    if (cfg.discovery != "whole-image" && cfg.discovery != "reachable")
        fail(fmt::format("{}: [recompiler].discovery must be 'whole-image' or 'reachable'", path_text));
    if (has_key(rec, "out_stem")) cfg.out_stem = str_key(rec, "out_stem");
    if (has_key(rec, "patch")) read_patches(rec, path_text, cfg);
}

void read_vsync_query(const toml::value& doc, const std::string& path_text, GameConfig& cfg) {
    if (!has_key(doc, "load_accel")) return;
    const toml::value& la = toml::find(doc, "load_accel");
    if (!has_key(la, "vsync_query")) return;
    const toml::value& q = toml::find(la, "vsync_query");
    static const char* const kKeys[] = {"func", "counter_addr", "gpustat_ptr_addr", "timer1_ptr_addr",
                                        "timer1_cache_addr"};
    int present = 0;
    for (const char* k : kKeys) present += has_key(q, k) ? 1 : 0;
    if (present == 0) return;
    if (present < 5)
        fail(fmt::format("{}: [load_accel.vsync_query] func, counter_addr, gpustat_ptr_addr, "
                         "timer1_ptr_addr, and timer1_cache_addr must be set together",
                         path_text));
    cfg.vsync_query_func = read_hex(q, "func", "load_accel.vsync_query.func");
    cfg.vsync_query_counter_addr = read_hex(q, "counter_addr", "load_accel.vsync_query.counter_addr");
    cfg.vsync_query_gpustat_ptr_addr =
        read_hex(q, "gpustat_ptr_addr", "load_accel.vsync_query.gpustat_ptr_addr");
    cfg.vsync_query_timer1_ptr_addr = read_hex(q, "timer1_ptr_addr", "load_accel.vsync_query.timer1_ptr_addr");
    cfg.vsync_query_timer1_cache_addr =
        read_hex(q, "timer1_cache_addr", "load_accel.vsync_query.timer1_cache_addr");
    if (has_key(q, "event_horizon_sites"))
        cfg.event_horizon_sites =
            read_hex_list(q, "event_horizon_sites", "load_accel.vsync_query.event_horizon_sites");
    if (has_key(q, "event_horizon_extra_sites"))
        cfg.event_horizon_extra_sites =
            read_hex_list(q, "event_horizon_extra_sites", "load_accel.vsync_query.event_horizon_extra_sites");
    if (has_key(q, "event_horizon_any")) cfg.event_horizon_any = toml::find<bool>(q, "event_horizon_any");
}

}  // namespace

GameConfig load_game_config(const fs::path& path) {
    GameConfig cfg;
    std::error_code ec;
    cfg.config_path = fs::absolute(path, ec);
    if (ec) cfg.config_path = path;
    const std::string path_text = cfg.config_path.string();
    if (ec || !fs::exists(cfg.config_path, ec) || ec) fail(fmt::format("game config not found: {}", path_text));
    cfg.project_root = find_project_root(cfg.config_path);

    const toml::value doc = parse_document(cfg.config_path, path_text);

    const toml::value* game = nullptr;
    if (has_key(doc, "game"))
        game = &toml::find(doc, "game");
    else if (has_key(doc, "program"))
        game = &toml::find(doc, "program");
    else
        fail(fmt::format("{}: missing [game] (or [program]) block", path_text));
    read_game(*game, path_text, cfg);

    if (has_key(doc, "netplay")) read_netplay(toml::find(doc, "netplay"), cfg);

    if (!has_key(doc, "recompiler")) fail(fmt::format("{}: missing [recompiler] block", path_text));
    const toml::value& rec = toml::find(doc, "recompiler");
    read_recompiler(rec, path_text, cfg);

    if (has_key(doc, "video")) {
        const toml::value& video = toml::find(doc, "video");
        if (has_key(video, "offer_vulkan")) cfg.offer_vulkan = toml::find<bool>(video, "offer_vulkan");
    }
    if (has_key(doc, "data_shards")) {
        const toml::value& ds = toml::find(doc, "data_shards");
        if (has_key(ds, "funcs")) cfg.data_shard_funcs = read_hex_list(ds, "funcs", "data_shards.funcs");
    }
    if (has_key(rec, "mod_function_entry_funcs"))
        cfg.mod_function_entry_funcs =
            read_hex_list(rec, "mod_function_entry_funcs", "recompiler.mod_function_entry_funcs");
    if (has_key(rec, "hot_funcs")) cfg.hot_funcs = read_hex_list(rec, "hot_funcs", "recompiler.hot_funcs");
    if (has_key(rec, "load_charge_batch")) cfg.load_charge_batch = toml::find<bool>(rec, "load_charge_batch");
    if (has_key(rec, "load_charge_batch_funcs"))
        cfg.load_charge_batch_funcs =
            read_hex_list(rec, "load_charge_batch_funcs", "recompiler.load_charge_batch_funcs");
    if (cfg.load_charge_batch && cfg.load_charge_batch_funcs.empty()) cfg.load_charge_batch_funcs = cfg.hot_funcs;

    read_vsync_query(doc, path_text, cfg);
    read_widescreen_tables(doc, path_text, cfg);
    cfg.runtime = parse_runtime_block(doc, cfg.project_root);
    return cfg;
}

}  // namespace KelvarothV4
