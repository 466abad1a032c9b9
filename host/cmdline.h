// The command line and the environment switches read before the configuration files.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "netplay/session/netplay.h"

namespace kv::host {

// What the command line may set of the netplay settings; `given` holds one bit per option
// present (NetOpt), so that only those override the environment.
enum NetOpt : uint32_t { kNetSlot = 1, kNetInputPlayer = 2, kNetDelay = 4, kNetSessionId = 8, kNetBind = 16, kNetPeer = 32 };
struct NetplayCliSettings {
    bool enabled = false;
    uint32_t given = 0;
    int32_t slot = 0;
    int32_t input_player = -1;  // negative: chosen automatically
    int32_t delay = 0;
    uint32_t session_id = 0;
    std::string bind;  // at most 63 characters
    std::string peer;  // at most 63 characters
};

// Start-up values gathered from the command line and the environment. The strings own the
// accepted option values for the whole run.
struct StartupOptions {
    std::string bios_path = "bios/SCPH1001.BIN";
    bool bios_explicit = false;  // chosen by the command line, settings or launcher
    bool bios_from_cli = false;  // given on the command line
    bool has_game = false;
    std::string game_path;
    bool has_disc = false;
    std::string disc_path;
    bool has_memcard_dir = false;
    std::string memcard_dir;
    bool has_window_title = false;
    std::string window_title;
    bool force_launcher = false;
    bool skip_launcher = false;
    bool headless = false;
    int32_t renderer = -1;  // 0 software, 1 OpenGL, 2 Vulkan, -1 none
    int debug_port = 0;      // --debug-port: start the debug server on 127.0.0.1 at this port
    std::string dump_frame;  // --dump-frame: PNG of the last displayed frame, written at the end
    std::string setup_job;   // --setup-job: one code-generation set-up job, then the program ends
    NetplayCliSettings netplay;
    std::string netplay_option;  // the first "--net..." argument, even without its value
    bool help = false;           // --help or -h
};

constexpr size_t kNetAddressMax = 63;

// Reads argv[1..argc). Unknown options, options without their value, an unknown renderer
// name and a second positional argument are named on `err` and skipped.
void parse_command_line(int argc, char** argv, StartupOptions& opts, std::FILE* err);

// The usage text of --help.
void print_usage(std::FILE* out, const char* program);

// The options' netplay settings over a record already filled from its defaults and the
// environment (the options win).
void apply_netplay_options(const StartupOptions& opts, PsxNetplayConfig* cfg);

// PSX_HEADLESS: headless and no launcher.
void apply_headless_env(StartupOptions& opts);

// The "absolute" test used for --game, --memcard-dir and configured disc paths: a drive
// root ("X:" then a separator), a path beginning with two separators, or a rooted path.
bool is_absolute_path_text(const std::string& path);

// The game description in use: --game (absolute as given; relative from the working folder,
// else beside the executable) or "game.toml" beside the executable or in its project folders,
// never from the working folder; empty when there is none.
std::filesystem::path locate_game_description(const StartupOptions& opts, const char* argv0);

// Boot timing marks: printed to standard error only when PSX_LAUNCHER_BOOT_TIMING or
// LNG_BOOT_TIMING is set.
void boot_timing_mark(const char* mark);

}  // namespace kv::host
