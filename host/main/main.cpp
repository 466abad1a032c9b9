// Interim start-up: until the machine boots, read the game description and the user's
// settings, show what was read and report any error.
#include "config/codegen_hash.h"
#include "config/config_helpers.h"
#include "config/game_config.h"
#include "config/user_settings.h"
#include "platform/platform.h"

#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

namespace {

namespace fs = std::filesystem;

void usage() {
    std::fputs("usage: kelvaroth [--game PATH] [--headless]\n", stderr);
}

const char* renderer_name(uint32_t r) {
    switch (r) {
        case KelvarothV4::kRendererSoftware: return "software";
        case KelvarothV4::kRendererVulkan: return "vulkan";
        default: return "opengl";
    }
}

const char* vsync_name(int32_t v) {
    return v == KelvarothV4::kVsyncOff ? "off" : v == KelvarothV4::kVsyncAdaptive ? "adaptive" : "on";
}

void print_game(const KelvarothV4::GameConfig& g) {
    fmt::print("game.toml:      {}\n", g.config_path.string());
    fmt::print("project root:   {}\n", g.project_root.string());
    fmt::print("name:           {}\n", g.name);
    fmt::print("id:             {}\n", g.id);
    fmt::print("region:         {}\n", g.region);
    fmt::print("players:        {}\n", g.players);
    fmt::print("executable:     {}\n", g.exe_path.string());
    fmt::print("load address:   0x{:08X}\n", g.load_address);
    fmt::print("entry point:    0x{:08X}\n", g.entry_pc);
    fmt::print("text size:      0x{:X}\n", g.text_size);
    fmt::print("stack base:     0x{:08X}\n", g.stack_base);
    fmt::print("discs:          {}\n", g.disc_paths.size());
    fmt::print("seeds:          {}\n", g.seeds_path.string());
    fmt::print("output:         {} ({})\n", (g.out_dir / g.out_stem).string(), g.discovery);
    fmt::print("patches:        {}\n", g.patches.size());
    fmt::print("codegen hash:   {:08x}\n", KelvarothV4::overlay_codegen_config_hash(g));
    const KelvarothV4::RuntimeConfig& r = g.runtime;
    fmt::print("language:       {}\n", r.language);
    fmt::print("renderer:       {}\n", renderer_name(r.renderer));
    fmt::print("vsync:          {}\n", vsync_name(r.vsync));
    fmt::print("aspect:         {}:{}\n", r.aspect_num, r.aspect_den);
    fmt::print("audio buffer:   {} ms\n", r.buffer_ms);
    fmt::print("pads:           {} / {}\n", KelvarothV4::pad_mode_to_string(r.p1_mode),
               KelvarothV4::pad_mode_to_string(r.p2_mode));
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path exe_dir = platform_exe_dir();
    fs::path game_path = exe_dir.empty() ? fs::path("game.toml") : exe_dir / "game.toml";
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--headless") continue;  // nothing is drawn yet
        if (arg == "--game" && i + 1 < argc) {
            game_path = argv[++i];
            continue;
        }
        std::fprintf(stderr, "kelvaroth: unknown or incomplete option: %s\n", argv[i]);
        usage();
        return 2;
    }

    KelvarothV4::GameConfig game;
    try {
        game = KelvarothV4::load_game_config(game_path);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kelvaroth: %s\n", e.what());
        return 1;
    }
    print_game(game);

    const fs::path settings_path = exe_dir.empty() ? fs::path("settings.toml") : exe_dir / "settings.toml";
    const KelvarothV4::UserSettings settings = KelvarothV4::load_user_settings(settings_path);
    if (settings.syntax_error) {
        std::fprintf(stderr, "kelvaroth: %s could not be parsed; using the defaults\n", settings_path.c_str());
    } else {
        fmt::print("settings.toml:  {}{}\n", settings_path.string(),
                   fs::exists(settings_path) ? "" : " (absent, defaults)");
    }
    if (settings.has_language) fmt::print("  language:     {}\n", settings.language);
    if (settings.has_renderer) fmt::print("  renderer:     {}\n", renderer_name(uint32_t(settings.renderer)));
    if (settings.has_supersampling) fmt::print("  supersampling: {}\n", settings.supersampling);
    if (settings.has_multitap_analog) fmt::print("  multitap analog: {}\n", settings.multitap_analog);
    std::fflush(stdout);
    return 0;
}
