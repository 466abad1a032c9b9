/*
 * Turns the command line into StartupOptions and applies those options to the netplay
 * configuration and the search for the game description. Parsing does not stop at a bad argument:
 * it reports it and goes on. Netplay values carry a bit in `given`, so apply_netplay_options
 * overwrites only the settings the user named and leaves the rest of the configuration alone.
 * Headless mode is kept both in the options and in the global g_headless, which the message code
 * in host/bios_disc.cpp reads.
 */
#include "host/cmdline.h"

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>

#include "config/switches.h"
#include "host/bios_disc.h"
#include "platform/platform.h"

bool g_headless = false;
const char* g_active_config_path = nullptr;

namespace kv::host {

namespace fs = std::filesystem;

namespace {

bool path_exists(const std::string& p) {
    std::error_code ec;
    const fs::file_status st = fs::status(p, ec);
    return !ec && st.type() != fs::file_type::not_found && st.type() != fs::file_type::none;
}

bool begins_with(std::string_view s, std::string_view prefix) {
    // substr clamps to the text's length, so a text shorter than the prefix compares unequal
    // instead of reading past its end.
    return s.substr(0, prefix.size()) == prefix;
}

// A path the shell split at blanks: the longest run of following words (up to the next
// "--" word) that names an existing entry, else the single next word. Returns the number
// of words used.
int take_path_value(int argc, char** argv, int first, std::string& out) {
    // For an unquoted "--bios /games/My Bios.bin --headless" the first try, "/games/My", does not
    // exist, the second, "/games/My Bios.bin", does, and "--headless" ends the run: the result is
    // 2 words. Words are rejoined with one blank, so a name with several blanks in a row is not
    // found this way. The caller must make sure that argv[first] exists.
    std::string joined;
    int best = 0;
    std::string best_text;
    for (int k = first; k < argc; ++k) {
        const std::string_view word = argv[k];
        if (begins_with(word, "--")) break;
        if (k > first) joined += ' ';
        joined += word;
        // The loop goes on after a hit so that a longer name wins when "My" and "My Bios.bin" both
        // exist.
        if (path_exists(joined)) {
            best = k - first + 1;
            best_text = joined;
        }
    }
    // Nothing exists under any joined name: the single word is kept, so later messages can still
    // name what was typed.
    if (best == 0) {
        out = argv[first];
        return 1;
    }
    out = std::move(best_text);
    return best;
}

void copy_net_address(std::string& dst, const char* src) {
    // An address longer than kNetAddressMax is cut to that length.
    dst.assign(src, std::min(std::strlen(src), kNetAddressMax));
}

// The options that take a value, for the messages about a missing one.
bool takes_value(std::string_view a) {
    // Keep this list in step with the branches of parse_command_line: a valued option left out
    // here would be called unknown when it stands last without its value.
    static constexpr std::string_view kValued[] = {
        "--bios",     "--game",     "--disc",    "--memcard-dir",     "--debug-port", "--renderer",
        "--window-title", "--dump-frame", "--net-slot", "--net-input-player", "--net-delay", "--net-session-id",
        "--net-bind", "--net-peer", "--setup-job"};
    for (std::string_view v : kValued)
        if (a == v) return true;
    return false;
}

}  // namespace

void parse_command_line(int argc, char** argv, StartupOptions& o, std::FILE* err) {
    // Every argument the run will not use is named, with what would have been accepted; the
    // run goes on without it.
    auto ignored = [err](const std::string& what) {
        if (err) std::fprintf(err, "kelvaroth: %s; ignored (see --help)\n", what.c_str());
    };
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        const bool has_value = i + 1 < argc;
        if (!begins_with(a, "-")) {
            // The first bare word is the BIOS unless --bios came before it. A later --bios still
            // replaces it, while a further bare word is only reported.
            if (!o.bios_from_cli) {
                o.bios_path = argv[i];
                o.bios_explicit = o.bios_from_cli = true;
            } else if (err) {
                std::fprintf(err, "kelvaroth: ignoring unexpected positional argument after BIOS selection: %s\n",
                             argv[i]);
            }
            continue;
        }
        if (a == "--help" || a == "-h") { o.help = true; continue; }
        // Keeps the first netplay word as typed. This runs before the word is checked, so a
        // misspelt "--net-" option or one without its value is recorded too.
        if ((a == "--netplay" || begins_with(a, "--net-")) && o.netplay_option.empty()) o.netplay_option = argv[i];
        // The options without a value are handled before the has_value test, so they also work as
        // the last word.
        if (a == "--launcher") { o.force_launcher = true; continue; }
        if (a == "--no-launcher") { o.skip_launcher = true; continue; }
        // A launcher needs a window, so headless also skips it.
        if (a == "--headless") { o.headless = g_headless = true; o.skip_launcher = true; continue; }
        if (a == "--netplay") { o.netplay.enabled = true; continue; }
        // Reached only by the last word on the line, which is either a valued option with nothing
        // after it or an unknown one.
        if (!has_value) {
            if (takes_value(a))
                ignored(std::string(a) + " needs a value");
            else
                ignored("unknown option " + std::string(a));
            continue;
        }
        const char* v = argv[i + 1];
        if (a == "--bios") {
            // The return value counts the words used, and the loop's own ++i steps over the option
            // itself. With the option at i = 1 and a path of two words, i becomes 3 here and the
            // loop goes on at 4.
            i += take_path_value(argc, argv, i + 1, o.bios_path);
            o.bios_explicit = o.bios_from_cli = true;
        } else if (a == "--game") {
            i += take_path_value(argc, argv, i + 1, o.game_path);
            o.has_game = true;
        } else if (a == "--disc") {
            i += take_path_value(argc, argv, i + 1, o.disc_path);
            o.has_disc = true;
        } else if (a == "--memcard-dir") {
            i += take_path_value(argc, argv, i + 1, o.memcard_dir);
            o.has_memcard_dir = true;
        } else if (a == "--debug-port") {
            char* end = nullptr;
            const long port = v ? std::strtol(v, &end, 10) : -1;
            // Rejects text without digits, trailing characters ("80x") and numbers out of range;
            // strtol clamps an overflowing number, which then fails the range test. A rejected
            // port leaves the option unchanged, but its word is still consumed.
            if (!v || end == v || *end || port < 1 || port > 65535)
                std::fprintf(err, "kelvaroth: --debug-port needs a port from 1 to 65535, got '%s'\n", v ? v : "");
            else
                o.debug_port = int(port);
            ++i;
        } else if (a == "--renderer") {
            // An unknown name leaves the renderer as it was, and its word is skipped so that it is
            // not taken for a BIOS path.
            const std::string_view r = v;
            if (r == "software") o.renderer = 0;
            else if (r == "opengl") o.renderer = 1;
            else if (r == "vulkan") o.renderer = 2;
            else ignored("--renderer " + std::string(r) + ": unknown renderer, expected software, opengl or vulkan");
            ++i;
        } else if (a == "--window-title") {
            o.window_title = v;
            o.has_window_title = true;
            ++i;
        } else if (a == "--dump-frame") {
            o.dump_frame = v;
            ++i;
        } else if (a == "--setup-job") {
            o.setup_job = v;
            ++i;
        } else if (a == "--net-slot") {
            // Each valued netplay option sets its own bit and also turns netplay on, so --netplay
            // is not needed beside it.
            o.netplay.slot = std::atoi(v);
            o.netplay.given |= kNetSlot;
            o.netplay.enabled = true;
            ++i;
        } else if (a == "--net-input-player") {
            o.netplay.input_player = std::atoi(v);
            o.netplay.given |= kNetInputPlayer;
            o.netplay.enabled = true;
            ++i;
        } else if (a == "--net-delay") {
            o.netplay.delay = std::atoi(v);
            o.netplay.given |= kNetDelay;
            o.netplay.enabled = true;
            ++i;
        } else if (a == "--net-session-id") {
            o.netplay.session_id = uint32_t(std::strtoul(v, nullptr, 10));
            o.netplay.given |= kNetSessionId;
            o.netplay.enabled = true;
            ++i;
        } else if (a == "--net-bind") {
            copy_net_address(o.netplay.bind, v);
            o.netplay.given |= kNetBind;
            o.netplay.enabled = true;
            ++i;
        } else if (a == "--net-peer") {
            copy_net_address(o.netplay.peer, v);
            o.netplay.given |= kNetPeer;
            o.netplay.enabled = true;
            ++i;
        } else {
            // Only the option word is skipped. The word after it is parsed on its own and, if it
            // is bare, may become the BIOS path.
            ignored("unknown option " + std::string(a));
        }
    }
}

void print_usage(std::FILE* out, const char* program) {
    std::fprintf(out,
                 "usage: %s [options] [BIOS]\n"
                 "\n"
                 "Runs the game described by game.toml beside the program (or --game).\n"
                 "\n"
                 "  --bios PATH          BIOS image (also the first positional argument)\n"
                 "  --game PATH          game description file instead of the one beside the program\n"
                 "  --disc PATH          disc image (.cue, .bin, .img, .iso)\n"
                 "  --memcard-dir PATH   folder for memory cards and other saved state\n"
                 "  --renderer NAME      software, opengl or vulkan\n"
                 "  --window-title TEXT  window title\n"
                 "  --headless           no window and no dialogs (also PSX_HEADLESS=1)\n"
                 "  --dump-frame FILE    when the game ends, write its last displayed frame as PNG\n"
                 "  --launcher           show the launcher even when it would be skipped\n"
                 "  --no-launcher        skip the launcher\n"
                 "  --debug-port N       serve the debug protocol on 127.0.0.1 port N\n"
                 "  --setup-job JOB      run one launcher set-up job and end: generate (then rebuild),\n"
                 "                       rebuild, pgo or toolchain; --disc names the disc\n"
                 "  -h, --help           this text\n"
                 "\n"
                 "Netplay (two programs, one per player, each naming the other as its peer):\n"
                 "  --netplay            play a match (also PSX_NETPLAY=1)\n"
                 "  --net-slot N         this peer's seat: 0 hosts, 1 joins\n"
                 "  --net-input-player N local player (0 or 1) whose keyboard or pad plays\n"
                 "  --net-bind ADDR:PORT local UDP address (default 0.0.0.0:7777)\n"
                 "  --net-peer ADDR:PORT the other program's address\n"
                 "  --net-delay N        input delay in frames (default 2)\n"
                 "  --net-session-id N   session id, the same on both sides (default 1)\n"
                 "\n",
                 program && *program ? fs::path(program).filename().c_str() : "kelvaroth");
    // The switches print their own help, so the text above does not have to list them.
    kv::switches_print_help(out);
}

void apply_netplay_options(const StartupOptions& o, PsxNetplayConfig* c) {
    if (!c) return;
    const NetplayCliSettings& n = o.netplay;
    // Netplay is only ever turned on here; a configuration that already enables it stays enabled
    // without any option.
    if (n.enabled) c->enabled = 1;
    if (n.given & kNetSlot) c->slot = n.slot;
    if (n.given & kNetInputPlayer) c->input_player = n.input_player;
    if (n.given & kNetDelay) c->delay = n.delay;
    if (n.given & kNetSessionId) c->session = n.session_id;
    // snprintf cuts the address to the fixed buffer and always ends it with a zero.
    if (n.given & kNetBind) std::snprintf(c->bind, sizeof c->bind, "%s", n.bind.c_str());
    if (n.given & kNetPeer) std::snprintf(c->peer, sizeof c->peer, "%s", n.peer.c_str());
}

void apply_headless_env(StartupOptions& o) {
    // The switch can add headless mode but not cancel it, so --headless holds whatever the switch
    // says.
    if (kv::switch_on(kv::Switch::Headless)) {
        o.headless = g_headless = true;
        o.skip_launcher = true;
    }
}

// Drive and double-separator forms count as absolute on every host, although fs::path on a POSIX
// system would call "C:\\games" relative. "C:games" has no separator after the colon and is not
// matched by the drive test.
bool is_absolute_path_text(const std::string& p) {
    auto sep = [](char c) { return c == '/' || c == '\\'; };
    if (p.size() >= 3 && p[1] == ':' && sep(p[2])) return true;
    if (p.size() >= 2 && sep(p[0]) && sep(p[1])) return true;
    return fs::path(p).is_absolute();
}

fs::path locate_game_description(const StartupOptions& o, const char* argv0) {
    // The description holds command texts the program runs, so a file that merely lies in
    // the working folder is never taken: only one beside the program (or in its project).
    if (!o.has_game) return find_runtime_file_near(exe_dir_from_argv(argv0), "game.toml");
    // Returned without a check that it exists. A relative name that is not found also comes back
    // as typed, so the caller can name it when opening fails.
    if (is_absolute_path_text(o.game_path)) return fs::path(o.game_path);
    fs::path found = resolve_existing_runtime_path(o.game_path, argv0);
    return found.empty() ? fs::path(o.game_path) : found;
}

void boot_timing_mark(const char* mark) {
    // Both statics are set on the first call: the switches are read once, and the clock starts
    // there, so the first mark shows about 0 ms and later ones the time since it. A difference of
    // 12345 microseconds prints as 12.345 ms.
    static const bool on = kv::switch_on(kv::Switch::LauncherBootTiming) || kv::switch_on(kv::Switch::LngBootTiming);
    static const uint64_t t0 = platform_mono_us();
    if (!on) return;
    const uint64_t dt = platform_mono_us() - t0;
    std::fprintf(stderr, "[boot] %8.3f ms %s\n", double(dt) / 1000.0, mark);
    std::fflush(stderr);
}

}  // namespace kv::host
