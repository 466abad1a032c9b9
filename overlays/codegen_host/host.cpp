// The code-generation host's side of the launcher: applying the configuration to the launcher
// descriptor, finding the project, the disc list, the sources check, recording the user's disc
// and BIOS choice, the loop breaker and the relaunch.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "config/crc32.h"
#include "overlays/codegen_host/host_internal.h"
#include "overlays/codegen_host/protocol.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace fs = std::filesystem;

// The project here is the source checkout: its CMakeLists.txt marks it, the stand-in
// generator's script lives under tools/, the game description under assets/, and the build
// writes the program into <build>/bin.
const CodegenConfig kCodegenConfig = {
    "Glimmerax",
    "GLIMMERAXRECOMP_PROJECT_ROOT",
    "GLIMMERAXRECOMP_BUILD_DIR",
    "GLIMMERAXRECOMP_FORCE_SETUP",
    "tools/codegen_cli/kelvaroth_cli.py",
    "CMakeLists.txt",
    "assets/game.toml",
    "generated/game/game_tables.cpp",
    "build-release",
    "kelvaroth",
    "kelvaroth",
    "Uses your legal disc with the local kelvaroth SDK to generate the game's C++, then cmake --build. The product "
    "lives under build-release/bin/.",
    "Uses your legal disc with the local kelvaroth SDK to generate the game's C++, then quits and rebuilds via a "
    "helper. Afterward the rebuilt program starts from build-release/bin/ (bios, mods, settings).",
    "Uses your legal disc with the local kelvaroth SDK to generate the game's C++. Rebuild into build-release/, then "
    "relaunch.",
};

namespace kv::cg {

// The state is built on the first call, so code running before main can use it too, and later
// calls return the same object. Functions here take a reference to it, which means a change made
// in one shows up at once in the others.
HostState& S() {
    static HostState s;
    return s;
}

namespace {

// Null and "" both select dflt, so a config field may be left out either way.
const char* text_or(const char* t, const char* dflt) { return t && *t ? t : dflt; }

bool is_sep(char c) { return c == '/' || c == '\\'; }

// The count goes to zero before the read, so an unreadable file leaves no discs on offer. Strings
// from an earlier load stay in disc_paths; num_discs says how many entries count.
void load_disc_list(const std::string& toml_path, const std::string& root) {
    HostState& s = S();
    s.num_discs = 0;
    std::string text;
    if (!platform_read_file(toml_path, text, 4u << 20)) return;
    for (const std::string& d : kv::cg::read_disc_list(text, root)) s.disc_paths[s.num_discs++] = d;
}

// Climbs from start through up to eight folders, looking for one named "releases" in any letter
// case, and tries the src/current folder beside it. From /opt/app/releases/v2 the parent is
// "releases", so the candidate is /opt/app/src/current; starting in /opt/app/releases itself gives
// the same candidate through the first test. The candidate must still pass
// looks_like_project_root, and out is written only on success.
bool try_velloch_src_current(const std::string& start, std::string& out) {
    std::string dir = start;
    for (int n = 0; n < 8 && !dir.empty(); ++n) {
        const std::string parent = parent_of(dir);
        auto lower = [](std::string t) {
            for (char& c : t) c = char(std::tolower(static_cast<unsigned char>(c)));
            return t;
        };
        if (lower(last_component(dir)) == "releases") {
            const std::string cand = join_path(join_path(parent, "src"), "current");
            if (looks_like_project_root(cand)) {
                out = cand;
                return true;
            }
        }
        if (lower(last_component(parent)) == "releases") {
            const std::string cand = join_path(join_path(parent_of(parent), "src"), "current");
            if (looks_like_project_root(cand)) {
                out = cand;
                return true;
            }
        }
        // At the filesystem root parent_of returns its argument, and for a bare relative name it
        // returns "."; neither leads further up.
        if (parent == dir || parent == ".") break;
        dir = parent;
    }
    return false;
}

// Tests start itself first and then its parents, ten folders at most, so the nearest matching
// folder wins over one further out. Needs s.cfg set beforehand, as the marker and script names
// come from it.
bool walk_up_for_project_root(const std::string& start, std::string& out) {
    std::string dir = start;
    for (int n = 0; n < 10 && !dir.empty(); ++n) {
        if (looks_like_project_root(dir)) {
            out = dir;
            return true;
        }
        const std::string parent = parent_of(dir);
        if (parent == dir) break;
        dir = parent;
    }
    return false;
}

// An empty result means the program's path is empty or too long, and discover_project_root then
// gives up its last place to search.
std::string resolve_host_exe_dir() {
    const std::string exe = platform_exe_path().string();
    return fits(exe, kPathCap) ? parent_of(exe) : std::string();
}

// Null means the BIOS question was not answered and changes nothing. An empty string is an answer,
// "none": it sets wizard_bios_explicit, clears wizard_bios and, through write_line_file, removes
// the bios.cfg files. The flag lets the relaunch tell this from a BIOS that was never chosen.
void persist_bios(const char* bios_path) {
    HostState& s = S();
    if (!bios_path) return;
    s.wizard_bios_explicit = true;
    s.wizard_bios = *bios_path ? absolutize_existing_file(bios_path) : std::string();
    // parent_of gives "." for an empty exe_path, so the "." test in the loop skips the program's
    // folder while it is unknown; the current folder is already in the list under its full path.
    const std::string dirs[4] = {s.project_root, fs::current_path().string(), parent_of(s.exe_path), s.build_dir};
    for (const std::string& d : dirs)
        if (!d.empty() && d != ".") write_line_file(join_path(d, "bios.cfg"), s.wizard_bios);
}

// The text may hold several lines, one for each disc, as host_persist_setup_discs joins them. The
// folders are the same four that persist_bios uses.
void write_disc_cfg_everywhere(const std::string& text) {
    HostState& s = S();
    const std::string dirs[4] = {s.project_root, fs::current_path().string(), parent_of(s.exe_path), s.build_dir};
    for (const std::string& d : dirs)
        if (!d.empty() && d != ".") write_line_file(join_path(d, "disc.cfg"), text);
}

// These two adapters drop the int result so that the persist functions fit the descriptor's
// callback types.
void persist_setup_void(void* user, const char* disc, const char* bios) { host_persist_setup(user, disc, bios); }
void persist_setup_discs_void(void* user, const char* const* discs, int count, const char* bios) {
    host_persist_setup_discs(user, discs, count, bios);
}

}  // namespace

// ---- Paths.

bool fits(const std::string& p, size_t cap) { return !p.empty() && p.size() < cap; }

// Adds no second separator when dir already ends in one. An empty dir gives back name unchanged,
// so the result is then relative to the current folder.
std::string join_path(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    if (is_sep(dir.back())) return dir + name;
    return dir + "/" + name;
}

// Works on the text alone and does not touch the disk. Trailing separators are ignored: "/a/b/"
// gives "/a", "/b" gives "/", and a name without a folder, "b", gives ".". The bounds of 1 in the
// loops keep the leading "/" from being stripped, and that is what lets the upward walks notice
// the root.
std::string parent_of(const std::string& path) {
    size_t end = path.size();
    while (end > 1 && is_sep(path[end - 1])) --end;
    size_t i = end;
    while (i > 0 && !is_sep(path[i - 1])) --i;
    if (i == 0) return ".";
    size_t j = i;
    while (j > 1 && is_sep(path[j - 1])) --j;
    return path.substr(0, j);
}

// Pairs with parent_of: "/a/b/" gives "b". For "/" the result is empty.
std::string last_component(const std::string& path) {
    size_t end = path.size();
    while (end > 1 && is_sep(path[end - 1])) --end;
    size_t i = end;
    while (i > 0 && !is_sep(path[i - 1])) --i;
    return path.substr(i, end - i);
}

// Whatever exists and is not a directory passes, and links are followed. The error_code overloads
// turn an unreadable path into a result instead of an exception.
bool is_file(const std::string& p) {
    std::error_code ec;
    return !p.empty() && fs::exists(p, ec) && !fs::is_directory(p, ec);
}

bool is_dir(const std::string& p) {
    std::error_code ec;
    return !p.empty() && fs::is_directory(p, ec);
}

// The stream is binary, so the "\r" of a Windows line end may reach the trimming loop and is
// removed there. The cut to max_chars comes before the trimming, and leading blanks are kept.
std::string read_first_line(const std::string& path, size_t max_chars) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::string line;
    std::getline(in, line);
    if (line.size() > max_chars) line.resize(max_chars);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r' || line.back() == '\n'))
        line.pop_back();
    return line;
}

// Removing the file stands for "no choice": read_first_line returns an empty string for a missing
// file, so readers need no separate case. Removing a file that is not there is no error.
void write_line_file(const std::string& path, const std::string& text) {
    if (path.empty()) return;
    std::error_code ec;
    if (text.empty()) {
        fs::remove(path, ec);
        return;
    }
    platform_replace_file(path, text + "\n");
}

// Does nothing while the program's path is unknown. A bare program name has the parent ".", so the
// file then lands in the current folder.
void write_sidecar_near_exe(const std::string& exe_path, const char* name, const std::string& text) {
    if (exe_path.empty() || !name || !*name) return;
    const std::string dir = parent_of(exe_path);
    if (!fits(dir, kPathCap)) return;
    write_line_file(join_path(dir, name), text);
}

// Tries the name as given, which for a relative one means the current folder, then the project
// root, then the program's folder; the first existing file wins. With "bios/a.bin" present only
// under a project root /p, the result is "/p/bios/a.bin". An empty result means no such file, and
// callers rely on that to detect a choice that has gone.
std::string absolutize_existing_file(const std::string& name) {
    const HostState& s = S();
    if (name.empty()) return {};
    std::vector<std::string> cands{name};
    if (!name.empty() && !is_sep(name[0])) {
        if (!s.project_root.empty()) cands.push_back(join_path(s.project_root, name));
        if (!s.exe_path.empty()) cands.push_back(join_path(parent_of(s.exe_path), name));
    }
    for (const std::string& c : cands) {
        if (!is_file(c)) continue;
        std::error_code ec;
        const fs::path full = fs::absolute(c, ec);
        // If the absolute form cannot be built or does not fit, the candidate that was found is
        // returned as it stands, so an existing file is not reported as missing.
        if (ec || !fits(full.string(), kPathCap)) return c;
        // Normalising is purely textual: "." and ".." parts are folded without following links.
        return full.lexically_normal().string();
    }
    return {};
}

// The BIOS back-ends: the open BIOS is translated by the project's own build from its sources
// (guest/openbios); a generated retail back-end also counts.
bool bios_backends_missing(const std::string& root) {
    const std::string a = join_path(root, "guest/openbios/CMakeLists.txt");
    const std::string b = join_path(root, "generated/scph1001/scph1001_tables.cpp");
    if (!fits(a, kPathCap) || !fits(b, kPathCap)) return true;
    // One of the two back-ends is enough; the answer is true here only when both are absent.
    return !is_file(a) && !is_file(b);
}

// The configured script has precedence over the default location. An empty result means root has
// no generator, which also disqualifies it in looks_like_project_root.
std::string resolve_cli_path(const std::string& root) {
    const HostState& s = S();
    const char* script = s.cfg ? text_or(s.cfg->cli_script, "kelvaroth/kelvaroth_cli.py") : "kelvaroth/kelvaroth_cli.py";
    const std::string a = join_path(root, script);
    if (fits(a, kPathCap) && is_file(a)) return a;
    const std::string b = join_path(root, "kelvaroth/kelvaroth_cli.py");
    if (fits(b, kPathCap) && is_file(b)) return b;
    return {};
}

// The marker alone would accept too much, since a CMakeLists.txt is found in many source trees, so
// the generator script must be there as well.
bool looks_like_project_root(const std::string& dir) {
    const HostState& s = S();
    const char* marker = s.cfg ? text_or(s.cfg->project_marker, "game.toml") : "game.toml";
    const std::string m = join_path(dir, marker);
    return fits(m, kPathCap) && is_file(m) && !resolve_cli_path(dir).empty();
}

// The order is the environment variable, the current folder, then the program's folder; for both
// folders the upward walk comes before the releases layout. The variable's value is taken without
// checking for marker or script, so a caller may get a root for which resolve_cli_path is empty.
// s.cfg must be set first, or the variable is not looked at. On failure out keeps its old value.
bool discover_project_root(std::string& out) {
    const HostState& s = S();
    std::string found;
    const std::string env = s.cfg ? env_get(text_or(s.cfg->project_root_env, "KELVAROTH_PROJECT_ROOT")) : "";
    if (!env.empty()) {
        found = env;
    } else {
        std::error_code ec;
        const std::string cwd = fs::current_path(ec).string();
        if (!(!cwd.empty() && (walk_up_for_project_root(cwd, found) || try_velloch_src_current(cwd, found)))) {
            const std::string exe_dir = resolve_host_exe_dir();
            if (exe_dir.empty() ||
                !(walk_up_for_project_root(exe_dir, found) || try_velloch_src_current(exe_dir, found)))
                return false;
        }
    }
    // The root's limit is lower than kPathCap to leave room for names below it: a root of 1023
    // characters plus "/" still takes a 75-character name, giving 1099.
    if (!fits(found, kRootCap)) return false;
    out = found;
    return true;
}

// Clears what apply works out anew. It matters for build_dir and exe_path, where apply takes a
// non-empty value as already found. The wizard's answers, the notes, cfg, the disc list and
// program_dir are kept.
void reset_host_paths() {
    HostState& s = S();
    s.ready = false;
    s.relaunch_is_helper = false;
    for (std::string* p : {&s.project_root, &s.cli_path, &s.game_toml, &s.python, &s.cmake, &s.build_dir,
                           &s.exe_path, &s.helper_path, &s.toolchain_bin, &s.cli_toolchain_bin})
        p->clear();
}

}  // namespace kv::cg

using namespace kv::cg;

void psx_game_codegen_forward_if_built(int argc, char** argv) {
    kelvaroth_codegen_host_forward_if_built(&kCodegenConfig, argc, argv);
}
void kelvaroth_codegen_host_forward_if_built(const CodegenConfig*, int, char**) {}

void psx_game_codegen_setup_apply(RecompLauncherCDescriptor* d) { kelvaroth_codegen_host_apply(d, &kCodegenConfig); }

// Returns 1 when the root is known and the game's dispatch source or the BIOS back-ends are
// absent. 0 can also mean that nothing could be judged, because the configuration is incomplete or
// no project was found. The call may fill in s.project_root.
int kelvaroth_codegen_host_sources_missing(const CodegenConfig* cfg) {
    HostState& s = S();
    if (!cfg || !cfg->cmake_target || !*cfg->cmake_target || !cfg->exe_basename || !*cfg->exe_basename) return 0;
    // Must precede the discovery below, which reads the variable, marker and script names through
    // s.cfg.
    s.cfg = cfg;
    if (s.project_root.empty() && !discover_project_root(s.project_root)) return 0;
    const std::string disp = join_path(s.project_root, text_or(cfg->game_dispatch_source, "generated/game/game_tables.cpp"));
    if (!fits(disp, kPathCap) || !is_file(disp)) return 1;
    return bios_backends_missing(s.project_root) ? 1 : 0;
}

// Fills the launcher descriptor in stages: project, generator, game description, then build folder
// and program. An early exit returns 0 with the generate callback not installed by this call; 1
// means generation is on offer, whether or not setup is required. cfg and the strings it points to
// must outlive the call, as the state and the descriptor keep pointers to them.
int kelvaroth_codegen_host_apply(RecompLauncherCDescriptor* d, const CodegenConfig* cfg) {
    if (!d || !cfg || !cfg->cmake_target || !*cfg->cmake_target || !cfg->exe_basename || !*cfg->exe_basename) return 0;
    HostState& s = S();
    s.cfg = cfg;
    reset_host_paths();
    s.display = text_or(cfg->title, "Game");
    s.cmake_target = cfg->cmake_target;
    s.exe_basename = cfg->exe_basename;
    const bool forced = env_switch_on(text_or(cfg->force_setup_env, "KELVAROTH_FORCE_SETUP"));
    d->offers_codegen = 1;
    d->offers_bios_choice = 1;
    // Opens the setup and marks generation as required, used when sources are missing or setup is
    // forced by the environment.
    auto require_setup = [d] {
        d->start_setup = 1;
        d->generate_required = 1;
    };
    if (!discover_project_root(s.project_root)) {
        if (forced) require_setup();
        return 0;
    }
    s.cli_path = resolve_cli_path(s.project_root);
    // Roots found by walking have already passed the script check, so this is reached with a root
    // taken from the environment variable, or when the script vanished in between.
    if (s.cli_path.empty()) {
        if (kelvaroth_codegen_host_sources_missing(cfg) || forced) require_setup();
        return 0;
    }
    s.game_toml = join_path(s.project_root, text_or(cfg->config_file, "game.toml"));
    if (!fits(s.game_toml, kPathCap) || !is_file(s.game_toml)) {
        s.game_toml.clear();
        return 0;
    }
    s.ready = true;
    activate_toolchain_path();
    find_python();
    d->persist_setup = persist_setup_void;
    d->codegen_user = nullptr;
    load_disc_list(s.game_toml, s.project_root);
    // The disc roster is offered from two discs up; with fewer, the count is set back to zero and
    // the single-disc callback alone stays in use.
    if (s.num_discs >= 2) {
        // Disc numbers start at 1, so disc_paths[0] is disc 1. The roster points into the strings
        // of disc_paths, so changing those while the launcher uses the descriptor would leave its
        // pointers stale.
        for (int i = 0; i < s.num_discs; ++i) s.roster[i] = {i + 1, nullptr, s.disc_paths[i].c_str()};
        d->discs = s.roster;
        d->disc_count = s.num_discs;
        d->persist_setup_discs = persist_setup_discs_void;
    } else {
        s.num_discs = 0;
    }
    d->generate = host_prepare_generate;
    d->offers_generate_step = 1;
    d->generate_label = "Generate game C++ & rebuild";
    // The hex escapes spell UTF-8 punctuation byte by byte. A hex escape swallows the hex digits
    // that follow it, so text beginning with a to f or a digit must start a new literal.
    d->generate_busy_text = "Generating game sources\xE2\x80\xA6";
    d->generate_done_text = "Sources ready \xE2\x80\x94 building\xE2\x80\xA6";

    // The build folder: the environment's, else the first that exists, else the configured one.
    const std::string env_build = env_get(text_or(cfg->build_dir_env, "KELVAROTH_BUILD_DIR"));
    // A folder named by the environment is used even if it does not exist yet.
    if (!env_build.empty()) {
        s.build_dir = env_build;
    } else {
        const std::string sub = cfg->build_subdir && *cfg->build_subdir ? cfg->build_subdir : "build";
        // The first existing folder wins, with the configured one tried first: if a project has
        // just build/, that is used although the configuration says build-release.
        for (const char* c : {sub.c_str(), "build-release", "build", "build-ci"}) {
            const std::string p = join_path(s.project_root, c);
            if (fits(p, kPathCap) && is_dir(p)) {
                s.build_dir = p;
                break;
            }
        }
        // Before a first build none of them exists; the configured name is taken anyway so that
        // the program's path can still be worked out.
        if (s.build_dir.empty())
            s.build_dir = join_path(s.project_root, cfg->build_subdir && *cfg->build_subdir ? cfg->build_subdir
                                                                                            : "build-release");
    }
    if (!fits(s.build_dir, kPathCap)) s.build_dir.clear();
    if (!s.build_dir.empty()) {
        std::string name = s.exe_basename;
        // A name published by the build replaces the configured one. For the target kelvaroth the
        // file is kelvaroth_exe_name-kelvaroth.txt in the build folder; if its first line is
        // "foo", the program is bin/foo below that folder.
        const std::string published =
            read_first_line(join_path(s.build_dir, "kelvaroth_exe_name-" + s.cmake_target + ".txt"), 255);
        if (!published.empty()) name = published;
        // The build writes the program into its runtime folder, bin/.
        const std::string exe = join_path(join_path(s.build_dir, "bin"), name);
        // Only the length is checked, not whether the program exists, since it may still have to
        // be built.
        if (fits(exe, kPathCap)) s.exe_path = exe;
    }
    // A known program path decides between the full chain, generate then rebuild then relaunch,
    // and generating alone.
    if (!s.exe_path.empty()) {
        d->rebuild = host_rebuild_game;
        d->rebuild_after_generate = 1;
        d->relaunch_after_job = 1;
        d->rebuild_busy_text = "Scheduling rebuild\xE2\x80\xA6";
        d->rebuild_exit_text = "Exiting for the rebuild \xE2\x80\x94 a helper will finish the build\xE2\x80\xA6";
        d->pgo_optimize = host_pgo_optimize;
        d->pgo_busy_text = "Scheduling FMV PGO optimize\xE2\x80\xA6";
        d->pgo_exit_text = "Exiting for PGO train + rebuild\xE2\x80\xA6";
        d->offers_toolchain = 1;
        d->toolchain_is_ready = host_toolchain_is_ready_cb;
        d->ensure_toolchain = host_ensure_toolchain_with_progress_cb;
        d->toolchain_update_available = host_toolchain_update_available_cb;
        d->toolchain_repair_note = host_toolchain_repair_note_cb;
        d->prepare_label = "Generate & rebuild\xE2\x80\xA6";
        d->prepare_help = text_or(cfg->summary_rebuild_helper,
                                  "Uses your disc with the local kelvaroth SDK to regenerate generated/, then quits and "
                                  "rebuilds via a helper so the running program is not replaced under itself.");
    } else {
        d->prepare_label = "Generate sources\xE2\x80\xA6";
        d->prepare_help = text_or(cfg->summary_generate_only,
                                  "Regenerates generated/ with the local kelvaroth SDK. Build dir could not be resolved "
                                  "\xE2\x80\x94 rebuild manually, then relaunch.");
        // Replaces the text set earlier, which announces a build that does not follow in this
        // case.
        d->generate_done_text = "Sources generated. Rebuild manually, then relaunch.";
    }
    // With the sources in place the last generation succeeded, so its stamp is removed. Left
    // behind, it could make sources deleted soon afterwards look like a generation loop.
    if (!kelvaroth_codegen_host_sources_missing(cfg) && !forced) {
        host_clear_generate_stamp();
        return 1;
    }
    require_setup();
    // The warning takes the place of the normal help text, but not when setup was forced. Its
    // pointer refers to s.loop_breaker_note and holds until that string changes.
    if (!forced)
        if (const char* note = host_loop_breaker_note()) d->prepare_help = note;
    return 1;
}

// An empty disc path leaves disc.cfg as it is, unlike an empty BIOS path, which removes bios.cfg.
int host_persist_setup(void*, const char* disc_path, const char* bios_path) {
    persist_bios(bios_path);
    if (disc_path && *disc_path) write_disc_cfg_everywhere(disc_path);
    return 0;
}

// The position in the list is the disc number, so gaps are kept as blank lines: "a.cue", null,
// "c.cue" becomes "a.cue", an empty line and "c.cue", with a wizard_disc_count of 3. A null list
// or a negative count is treated as no discs, and entries past the eighth are ignored.
int host_persist_setup_discs(void*, const char* const* disc_paths, int count, const char* bios_path) {
    HostState& s = S();
    persist_bios(bios_path);
    const int n = disc_paths ? std::min(std::max(count, 0), 8) : 0;
    s.wizard_disc_count = 0;
    // Clears all eight slots, so a shorter choice does not keep discs from a longer earlier one.
    for (int i = 0; i < 8; ++i) s.wizard_discs[i].clear();
    for (int i = 0; i < n; ++i) {
        s.wizard_discs[i] = disc_paths[i] ? disc_paths[i] : "";
        // The count is the position of the last disc given, not the number of discs given.
        if (!s.wizard_discs[i].empty()) s.wizard_disc_count = i + 1;
    }
    std::string joined;
    bool any = false;
    for (int i = 0; i < n; ++i) {
        if (i) joined += "\n";
        joined += s.wizard_discs[i];
        any |= !s.wizard_discs[i].empty();
    }
    // With no disc chosen, or a list too long to store, the existing disc.cfg files stay
    // untouched.
    if (!any || joined.size() > 8238) return 0;
    write_disc_cfg_everywhere(joined);
    return 0;
}

// Returns a warning when a generation finished recently and the sources are still not found, else
// null. It relies on the stamp file, which holds a time in seconds, and on the same two checks as
// kelvaroth_codegen_host_sources_missing.
const char* host_loop_breaker_note(void) {
    HostState& s = S();
    if (s.project_root.empty() || !s.cfg) return nullptr;
    const std::string stamp = read_first_line(join_path(s.project_root, ".kelvaroth_last_generate"), 63);
    char* end = nullptr;
    const long long t = std::strtoll(stamp.c_str(), &end, 10);
    const long long now = static_cast<long long>(std::time(nullptr));
    // The stamp must be a whole number, positive, not in the future and at most 21600 seconds, six
    // hours, old. An age of 3600 passes, 21601 does not, and "123x" fails because end stops at the
    // x.
    if (stamp.empty() || *end || t <= 0 || t > now || now - t > 21600) return nullptr;
    const char* src = text_or(s.cfg->game_dispatch_source, "generated/game/game_tables.cpp");
    const bool disp_missing = !is_file(join_path(s.project_root, src));
    const bool bios_missing = bios_backends_missing(s.project_root);
    if (!disp_missing && !bios_missing) return nullptr;
    std::string listing;
    std::error_code ec;
    std::vector<std::string> names;
    // If generated/ cannot be opened, ec takes the error and the loop does not run, which leads to
    // the "no generated units" text.
    for (const auto& e : fs::directory_iterator(join_path(s.project_root, "generated"), ec)) {
        const std::string n = e.path().filename().string();
        // The suffix has 11 characters, and the size test demands at least one before it. A folder
        // counts when it holds a table file of its own name: game/ with game_tables.cpp is listed
        // as "game/".
        if (n.size() > 11 && n.compare(n.size() - 11, 11, "_dispatch.c") == 0) names.push_back(n);
        else if (e.is_directory(ec) && is_file((e.path() / (n + "_tables.cpp")).string())) names.push_back(n + "/");
    }
    // Directory order is unspecified, so sorting keeps the message the same from run to run.
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
        const std::string next = listing.empty() ? n : listing + ", " + n;
        // Stops before a name that would pass 511 characters, so the list is cut between names and
        // not inside one.
        if (next.size() > 511) break;
        listing = next;
    }
    if (listing.empty()) listing = "no generated units at all";
    char buf[1024];
    std::snprintf(buf, sizeof buf,
                  "A Generate completed here recently, yet the launcher still cannot find %s%s%s. generated/ contains: "
                  "%s. Running Generate again will very likely loop \xE2\x80\x94 please report this to the port "
                  "maintainer: the project's boot-EXE names disagree.",
                  disp_missing ? src : "", disp_missing && bios_missing ? " and " : "",
                  bios_missing ? "the BIOS backends" : "", listing.c_str());
    // Copied into the shared state because buf ends with this function while the caller goes on
    // using the pointer.
    s.loop_breaker_note = buf;
    std::fprintf(stderr, "kelvaroth-codegen: %s\n", buf);
    return s.loop_breaker_note.c_str();
}

void host_clear_generate_stamp(void) {
    const HostState& s = S();
    if (s.project_root.empty()) return;
    std::error_code ec;
    fs::remove(join_path(s.project_root, ".kelvaroth_last_generate"), ec);
}

void psx_game_codegen_relaunch_or_exit(const char* disc_path, const char* relaunch_path) {
    kelvaroth_codegen_host_relaunch_or_exit(disc_path, relaunch_path);
}

// Does not return: it stores the disc and BIOS choice for the next process, starts that process
// and exits, with 0 if it was started and 1 otherwise. The files must be written before the start,
// since the new process may read them at once.
void kelvaroth_codegen_host_relaunch_or_exit(const char* disc_path, const char* relaunch_path) {
    HostState& s = S();
    // A path of kToolCap characters or more counts as no path, like null.
    const std::string path = relaunch_path && std::strlen(relaunch_path) < kToolCap ? relaunch_path : "";
    if (path.empty()) {
        std::fprintf(stderr, "kelvaroth-codegen: relaunch requested but no path\n");
        std::fflush(nullptr);
        std::exit(1);
    }
    // When a helper is started, path names its script and not the program, so the program's own
    // path decides where the files beside it go.
    const std::string exe = !s.exe_path.empty() ? s.exe_path : path;
    std::error_code ec;
    const std::string cwd = fs::current_path(ec).string();
    if (disc_path && *disc_path) {
        write_sidecar_near_exe(exe, "disc.cfg", disc_path);
        write_line_file(join_path(cwd, "disc.cfg"), disc_path);
        if (!s.project_root.empty()) write_line_file(join_path(s.project_root, "disc.cfg"), disc_path);
    }
    // The BIOS has three cases: a chosen file that still exists is stored, an explicit choice
    // without a usable file removes the stored ones, and with no choice made the stored bios.cfg
    // is looked up, first in the current folder and then in the project root.
    std::string bios = absolutize_existing_file(s.wizard_bios);
    bool skip = false;
    if (bios.empty() && s.wizard_bios_explicit) {
        // Empty text makes these calls delete the files, so the next start does not pick up an
        // earlier BIOS.
        write_sidecar_near_exe(exe, "bios.cfg", "");
        write_line_file(join_path(cwd, "bios.cfg"), "");
        if (!s.project_root.empty()) write_line_file(join_path(s.project_root, "bios.cfg"), "");
        if (!s.build_dir.empty()) write_line_file(join_path(s.build_dir, "bios.cfg"), "");
        skip = true;
    } else if (bios.empty()) {
        std::string line = read_first_line(join_path(cwd, "bios.cfg"), 1099);
        if (line.empty() && !s.project_root.empty()) line = read_first_line(join_path(s.project_root, "bios.cfg"), 1099);
        bios = absolutize_existing_file(line);
    }
    if (!skip && !bios.empty()) {
        // Stores the resolved path, as the new process may start in another folder, where a
        // relative one would mean a different file.
        s.wizard_bios = bios;
        write_sidecar_near_exe(exe, "bios.cfg", bios);
        write_line_file(join_path(cwd, "bios.cfg"), bios);
        if (!s.project_root.empty()) write_line_file(join_path(s.project_root, "bios.cfg"), bios);
    }
    std::vector<std::string> argv;
    if (s.relaunch_is_helper) {
        std::fprintf(stderr, "kelvaroth-codegen: starting deferred rebuild helper\n");
        // Passing the script to /bin/sh means it needs no execute permission.
        argv = {"/bin/sh", path};
    } else {
        std::fprintf(stderr, "kelvaroth-codegen: relaunching %s\n", path.c_str());
        argv = {path, "--launcher"};
    }
    std::fflush(nullptr);
    // The new process starts in the project root when that is known, so its search for the project
    // from the current folder begins at the right place.
    const std::string dir = s.project_root.empty() ? cwd : s.project_root;
    if (platform_spawn_detached(argv, dir.c_str())) std::exit(0);
    std::fprintf(stderr, "kelvaroth-codegen: cannot start %s\n", argv[0].c_str());
    std::fflush(nullptr);
    std::exit(1);
}

CodegenHostView codegen_host_view(void) {
    const HostState& s = S();
    CodegenHostView v;
    v.ready = s.ready;
    v.relaunch_is_helper = s.relaunch_is_helper;
    v.project_root = s.project_root;
    v.cli_path = s.cli_path;
    v.game_toml = s.game_toml;
    v.python = s.python;
    v.cmake = s.cmake;
    v.build_dir = s.build_dir;
    v.exe_path = s.exe_path;
    v.helper_path = s.helper_path;
    v.toolchain_bin = s.toolchain_bin;
    v.cli_toolchain_bin = s.cli_toolchain_bin;
    v.num_discs = s.num_discs;
    // Copies all eight slots, including those past num_discs, which can hold a single disc not
    // offered as a roster or leftovers of an earlier load.
    for (int i = 0; i < 8; ++i) v.disc_paths[i] = s.disc_paths[i];
    v.wizard_bios = s.wizard_bios;
    v.wizard_bios_explicit = s.wizard_bios_explicit;
    return v;
}

// Resets everything, unlike reset_host_paths, including the wizard's answers. program_dir is set
// afterwards because the assignment clears it. Text pointers taken from the old state, such as the
// loop breaker's note, must not be used after this.
void codegen_host_reset_for_tests(const std::string& program_dir) {
    S() = HostState{};
    S().program_dir = program_dir;
}

void codegen_host_set_program_dir(const std::string& program_dir) { S().program_dir = program_dir; }
