// The launcher's long set-up jobs: generate (runs the code generator on the user's disc and
// streams its JSON progress lines), rebuild and PGO (write the deferred rebuild helper that the
// relaunch starts once this program has ended), and the toolchain callbacks.
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "config/switches.h"
#include "overlays/codegen_host/host_internal.h"
#include "overlays/codegen_host/protocol.h"
#include "overlays/compile/toolchain.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace fs = std::filesystem;
using namespace kv::cg;

namespace {

// Both jobs check what they need, fill the caller's error text and return 0 on a failure, and
// report through an optional callback. Generating runs as a child of this process:
// host_prepare_generate makes sure of a Python, starts the generator, reads its pipe to the end
// and turns exit status and last output into one message. Rebuilding does not happen in this
// process: host_rebuild_game_ex writes a shell script and sets relaunch_is_helper. The functions
// share the HostState returned by S(), and find_python has to succeed before s.python goes into a
// command.
constexpr const char* kNoPython =
    "No usable Python. Install the portable toolchain step (includes CPython under python/), or set VELLOCH_PYTHON.";

// A null callback is allowed, so the jobs can report without testing for one.
void report(RecompLauncherCProgressFn progress, void* user, float f, const char* msg) {
    if (progress) progress(user, f, msg);
}

// Without a recorded program folder the folder of the running executable stands in, so the
// toolchain code gets a base folder in both cases.
kv::ovl::ToolchainSettings tc_settings() {
    const HostState& s = S();
    const std::string dir = s.program_dir.empty() ? platform_exe_dir().string() : s.program_dir;
    return kv::ovl::toolchain_settings_for(dir, s.project_root);
}

// A line that is not JSON is ignored here; cli_tail_note still keeps it for the error text. A
// result event names the toolchain's bin folder, a phase event moves the progress value, and log
// or error events pass on only their text.
void handle_progress_line(const std::string& line, RecompLauncherCProgressFn progress, void* user) {
    const ProgressLine p = parse_progress_line(line);
    if (!p.json) return;
    if (p.event == "result") {
        if (is_dir(p.toolchain_bin)) {
            S().cli_toolchain_bin = p.toolchain_bin;
            // The variable gets the folder above bin: /opt/pack/bin gives /opt/pack.
            env_set("KELVAROTH_TOOLCHAIN_DIR", parent_of(p.toolchain_bin));
        }
    } else if (p.event == "phase") {
        // The message is preferred and the phase name is the fallback. When both are empty the
        // callback gets a null text, so it must accept one together with a new value.
        const std::string& msg = p.message.empty() ? p.phase : p.message;
        report(progress, user, p.pct, msg.empty() ? nullptr : msg.c_str());
    } else if ((p.event == "log" || p.event == "error") && !p.message.empty()) {
        // The position is left out for these events: -1 goes out in place of a fraction, the same
        // value ProgressLine uses for an absent one.
        report(progress, user, -1.0f, p.message.c_str());
    }
}

// Records a disc set of two or more discs in the configuration through the generator's helper
// script; a failure only costs the extra discs.
void host_update_disc_set(RecompLauncherCProgressFn progress, void* user) {
    const HostState& s = S();
    // A single disc already reaches the generator through --disc, so only two or more need this
    // step. The Python path must be known, which is why host_prepare_generate calls this after
    // find_python.
    if (s.wizard_disc_count < 2 || s.python.empty() || s.cli_path.empty() || s.game_toml.empty()) return;
    const std::string script = join_path(parent_of(s.cli_path), "tools/new_project_layout/update_disc_set.py");
    if (!is_file(script)) return;
    std::vector<std::string> argv{s.python, script, "--game-toml", s.game_toml};
    size_t total = 0;
    for (int i = 0; i < s.wizard_disc_count; ++i) {
        // One empty slot drops the whole update, so a set with a gap is not recorded.
        if (s.wizard_discs[i].empty()) return;
        argv.push_back(s.wizard_discs[i]);
    }
    // Each argument counts three characters more than its length, and a total of 4096 or more
    // skips the step without a message: six arguments of 700 characters give 6 * 703 = 4218 and
    // are not passed on.
    for (const std::string& a : argv) total += a.size() + 3;
    if (total >= 4096) return;
    report(progress, user, 0.03f, "Recording the disc set\xE2\x80\xA6");
    // Starts at 1, so a status that was not filled in counts as a failure.
    int status = 1;
    if (!run_argv_wait(argv, &status) || status != 0)
        report(progress, user, 0.03f, "Could not record every disc \xE2\x80\x94 continuing with the boot disc.");
}

// The BIOS to pass to the generator: the staged choice, else a recorded one; empty for the
// open BIOS. (No retail image is registered in this build, so there is nothing to search for.)
std::string resolve_bios_arg() {
    HostState& s = S();
    std::string b = absolutize_existing_file(s.wizard_bios);
    if (!b.empty()) {
        s.wizard_bios = b;
        return b;
    }
    // The first bios.cfg whose first line names an existing file wins: project folder, then the
    // executable's folder, then the current one. A file with a stale path is passed over and the
    // search goes on.
    std::error_code ec;
    for (const std::string& cfg : {join_path(s.project_root, "bios.cfg"),
                                   s.exe_path.empty() ? std::string() : join_path(parent_of(s.exe_path), "bios.cfg"),
                                   join_path(fs::current_path(ec).string(), "bios.cfg")}) {
        if (cfg.empty()) continue;
        b = absolutize_existing_file(read_first_line(cfg, 1099));
        if (!b.empty()) return b;
    }
    return {};
}

uint64_t job_timeout_ms() {
    // A setting of zero or less becomes one second, so the watchdog gets a positive limit; 90
    // gives 90000 ms.
    const int64_t s = kv::switch_int(kv::Switch::CodegenJobTimeout);
    return uint64_t(s > 0 ? s : 1) * 1000;
}

// Single quotes for the helper script: nothing inside them is expanded by the shell.
std::string sh_quote(const std::string& v) {
    // A quote in the value closes the text, adds an escaped quote and opens the text again: it's
    // becomes 'it'\''s'.
    std::string out = "'";
    for (char c : v) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

bool ensure_build_tools(char* err, size_t err_size, RecompLauncherCProgressFn progress, void* user) {
    // The installer's message goes to a local buffer first, so err stays untouched when the
    // system's own compilers turn out to be enough.
    char tc_err[512] = {0};
    if (host_ensure_toolchain_with_progress_cb(1, nullptr, tc_err, sizeof tc_err, progress, user)) return true;
    // Debian's own cmake and compilers serve when no pack is installed.
    if (find_cmake() && (!platform_which("c++").empty() || !platform_which("clang++").empty())) {
        report(progress, user, 0.1f, "Using the system's cmake and compilers.");
        return true;
    }
    kv::ovl::fail_into(err, err_size, "%s", tc_err);
    return false;
}

}  // namespace

// Returns 1 only when the generator ended with status 0. The quick checks (folder, write access,
// Python, BIOS) come before the spawn, so a set-up mistake is told at once and not after a long
// run.
int host_prepare_generate(const char* disc_path, char* out, size_t out_size, char* err, size_t err_size,
                          RecompLauncherCProgressFn progress, void* user) {
    HostState& s = S();
    if (!s.ready) {
        kv::ovl::fail_into(err, err_size, "Local codegen tools are not available.");
        return 0;
    }
    if (!disc_path || !*disc_path) {
        kv::ovl::fail_into(err, err_size, "No disc selected.");
        return 0;
    }
    // A failed lookup of the temporary folder sets ec and only skips the check below.
    std::error_code ec;
    std::string tmp = fs::temp_directory_path(ec).string();
    while (tmp.size() > 1 && tmp.back() == '/') tmp.pop_back();
    // The prefix must end at a path boundary: with /tmp, both /tmp and /tmp/game are refused while
    // /tmpgame passes. The trailing slashes are cut off first so that this comparison works.
    if (!ec && !tmp.empty() && tmp.size() < 260 && s.project_root.compare(0, tmp.size(), tmp) == 0 &&
        (s.project_root.size() == tmp.size() || s.project_root[tmp.size()] == '/')) {
        kv::ovl::fail_into(err, err_size,
             "This game is running from a temporary folder (%s), usually because the downloaded archive was opened "
             "without extracting it. Extract the whole archive to a normal folder, then run the game from there.",
             s.project_root.c_str());
        return 0;
    }
    // Creating a file answers for permissions and read-only mounts in one go. The probe is removed
    // again at once.
    const std::string probe = join_path(s.project_root, ".kelvaroth_write_probe");
    {
        std::FILE* f = std::fopen(probe.c_str(), "wb");
        if (!f) {
            kv::ovl::fail_into(err, err_size,
                 "The install folder is not writable: %s. Move the game folder somewhere writable (e.g. your home "
                 "folder) or fix its permissions, then retry.",
                 s.project_root.c_str());
            return 0;
        }
        std::fclose(f);
        fs::remove(probe, ec);
    }
    activate_toolchain_path();
    if (!find_python()) {
        // Here the installer's error text goes straight to the caller, as a missing Python has no
        // fallback. After a successful install the search is done once more.
        if (!host_ensure_toolchain_with_progress_cb(1, nullptr, err, err_size, progress, user)) return 0;
        activate_toolchain_path();
        if (!find_python()) {
            kv::ovl::fail_into(err, err_size, "%s", kNoPython);
            return 0;
        }
    }
    report(progress, user, 0.02f, "Starting kelvaroth generate\xE2\x80\xA6");
    // Needs the Python found above, and has to finish before the generator reads the
    // configuration.
    host_update_disc_set(progress, user);
    std::string bios;
    // Nothing staged and no explicit choice looks for a recorded BIOS. An explicit empty choice
    // leaves bios empty, which means the open BIOS. A staged path must still exist, or the job
    // stops instead of quietly using another one.
    if (s.wizard_bios.empty() && !s.wizard_bios_explicit) {
        bios = resolve_bios_arg();
    } else if (!s.wizard_bios.empty()) {
        bios = absolutize_existing_file(s.wizard_bios);
        if (bios.empty()) {
            kv::ovl::fail_into(err, err_size, "Staged BIOS not found: %s", s.wizard_bios.c_str());
            return 0;
        }
    }
    host_persist_setup(nullptr, disc_path, bios.c_str());
    std::fprintf(stderr, "kelvaroth-codegen: generate disc=%s bios=%s\n", disc_path,
                 bios.empty() ? "(OpenBIOS)" : bios.c_str());
    const std::string marker = last_component(s.cfg && s.cfg->game_dispatch_source ? s.cfg->game_dispatch_source : "");
    std::vector<std::string> argv{s.python, s.cli_path, "generate", "--project-root", s.project_root,
                                  "--config", s.game_toml, "--disc", disc_path};
    // Leaving out --bios is how the open BIOS is chosen.
    if (!bios.empty()) {
        argv.push_back("--bios");
        argv.push_back(bios);
    }
    argv.insert(argv.end(), {"--gen-marker", marker, "--json-progress"});
    // A name with a slash is taken as a path, a bare one such as python3 is looked up. A failed
    // lookup leaves program empty, which skips the spawn and ends in the same error as a failed
    // one.
    const std::string program = s.python.find('/') != std::string::npos ? s.python : platform_which(s.python.c_str());
    argv[0] = program;
    int fd = -1, spawn_err = 0;
    const int pid = program.empty() ? -1 : platform_spawn_piped(argv, {}, s.project_root.c_str(), &fd, &spawn_err);
    if (pid < 0) {
        kv::ovl::fail_into(err, err_size, "Failed to spawn %s.", "kelvaroth generate");
        return 0;
    }
    TailNotes notes;
    bool timed_out = false;
    {
        // The loop below ends only when the pipe closes or fails, so a generator that hangs has to
        // be stopped from outside before read can return.
        GroupWatchdog guard(pid, job_timeout_ms());
        std::string line;
        bool overlong = false;
        // Each line serves twice: for the progress display now, and as a note for the message if
        // the run fails.
        auto flush = [&] {
            handle_progress_line(line, progress, user);
            cli_tail_note(line, notes);
            line.clear();
            overlong = false;
        };
        char buf[512];
        for (;;) {
            const ssize_t n = read(fd, buf, sizeof buf);
            // An interrupted read has lost nothing and is tried again; zero means that the writers
            // have closed the pipe.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            for (ssize_t i = 0; i < n; ++i) {
                const char c = buf[i];
                if (c == '\r') continue;
                if (c == '\n') {
                    flush();
                } else if (line.size() < 16383) {
                    // Characters past 16383 are dropped, which bounds the memory one endless line
                    // can take.
                    line += c;
                } else {
                    overlong = true;
                }
            }
        }
        // The last line may come without a line feed.
        if (!line.empty()) flush();
        (void)overlong;
        close(fd);
        // The generator may leave children behind that still hold nothing we wait for.
        timed_out = guard.fired();
    }
    // Waiting comes after the pipe has ended; the other way round, a child blocked on a full pipe
    // would never exit.
    const int status = platform_wait_child(pid);
    platform_kill_group(pid);
    // Tested before the status, or a stopped generator would be reported by whatever status the
    // stop left behind.
    if (timed_out) {
        kv::ovl::fail_into(err, err_size, "%s timed out after %lld s and was stopped.", "kelvaroth generate",
             static_cast<long long>(job_timeout_ms() / 1000));
        return 0;
    }
    if (status == 3) {
        kv::ovl::fail_into(err, err_size, "Disc verification failed (wrong dump).");
        return 0;
    }
    if (status != 0) {
        // The last line that looked like an error is preferred to the very last one, which may be
        // an ordinary closing remark.
        const std::string& note = !notes.last_error.empty() ? notes.last_error : notes.last;
        if (!note.empty())
            kv::ovl::fail_into(err, err_size, "%s failed (exit %ld): %s", "kelvaroth generate", long(status), note.c_str());
        else
            kv::ovl::fail_into(err, err_size, "%s failed (exit %ld).", "kelvaroth generate", long(status));
        return 0;
    }
    // Written only after success, as seconds.
    write_line_file(join_path(s.project_root, ".kelvaroth_last_generate"), std::to_string(static_cast<long long>(std::time(nullptr))));
    if (out && out_size) std::snprintf(out, out_size, "%s", disc_path);
    report(progress, user, 1.0f, "Generate complete");
    return 1;
}

// The disc path has no effect on a plain rebuild: without pgo the script gets an empty DISC.
int host_rebuild_game(const char* disc_path, char* out, size_t out_size, char* err, size_t err_size,
                      RecompLauncherCProgressFn progress, void* user) {
    return host_rebuild_game_ex(disc_path, 0, out, out_size, err, err_size, progress, user);
}

// Unlike the plain rebuild this needs an existing disc image, which the script hands on through
// --disc.
int host_pgo_optimize(const char* disc_path, char* out, size_t out_size, char* err, size_t err_size,
                      RecompLauncherCProgressFn progress, void* user) {
    return host_rebuild_game_ex(disc_path, 1, out, out_size, err, err_size, progress, user);
}

// Returns 1 once the helper script is written, with nothing built yet. The script waits for this
// process to end, so the caller has to exit for the build to begin; out receives the script's
// path.
int host_rebuild_game_ex(const char* disc_path, int pgo, char* out, size_t out_size, char* err, size_t err_size,
                         RecompLauncherCProgressFn progress, void* user) {
    HostState& s = S();
    // Cleared first, so an early return cannot leave a flag from a former call that points the
    // relaunch at a stale script.
    s.relaunch_is_helper = false;
    if (!s.ready || s.build_dir.empty()) {
        kv::ovl::fail_into(err, err_size, "CMake build environment is not available.");
        return 0;
    }
    const std::string disc = disc_path ? disc_path : "";
    if (pgo) {
        if (kelvaroth_codegen_host_sources_missing(s.cfg)) {
            kv::ovl::fail_into(err, err_size, "Generated game C is missing \xE2\x80\x94 finish Generate & rebuild in the setup wizard first.");
            return 0;
        }
        if (disc.empty() || !is_file(disc)) {
            kv::ovl::fail_into(err, err_size, "Select a playable disc image before optimizing FMV.");
            return 0;
        }
    }
    if (!ensure_build_tools(err, err_size, progress, user)) return 0;
    activate_toolchain_path();
    if (!find_python()) {
        kv::ovl::fail_into(err, err_size, "%s", kNoPython);
        return 0;
    }
    report(progress, user, 0.4f, pgo ? "Scheduling PGO optimize after exit\xE2\x80\xA6" : "Scheduling rebuild after exit\xE2\x80\xA6");
    s.helper_path = join_path(s.build_dir, "recomp_deferred_rebuild.sh");
    // A path that does not fit is cleared and not cut, as a shortened path could name another
    // file.
    if (!fits(s.helper_path, kPathCap)) {
        s.helper_path.clear();
        kv::ovl::fail_into(err, err_size, "Failed to form helper path.");
        return 0;
    }
    if (!mkdir_p(s.build_dir.c_str())) {
        kv::ovl::fail_into(err, err_size, "Failed to create build dir: %s", s.build_dir.c_str());
        return 0;
    }
    std::string t;
    // Paths enter the script as quoted assignments at the top. The fixed text below refers to them
    // as "$NAME", so blanks, quotes or dollar signs in a folder name stay plain data.
    auto var = [&t](const char* name, const std::string& value) { t += std::string(name) + "=" + sh_quote(value) + "\n"; };
    t += "#!/bin/sh\n";
    t += "# " + s.display + " - " + (pgo ? "PGO optimize" : "rebuilding") + "\n";
    // The script polls this number until the process is gone; kill -0 sends no signal and only
    // tests whether the process exists.
    var("PARENT_PID", std::to_string(getpid()));
    var("PYTHON", s.python);
    var("CLI", s.cli_path);
    var("ROOT", s.project_root);
    var("CONFIG", s.game_toml);
    var("BUILD_DIR", s.build_dir);
    var("TARGET", s.cmake_target);
    var("EXE_BASE", s.exe_basename);
    var("EXE", s.exe_path);
    var("DISPLAY_NAME", s.display);
    const std::string marker = join_path(s.project_root, s.cfg && s.cfg->game_dispatch_source ? s.cfg->game_dispatch_source : "");
    // A path of 1200 characters or more becomes empty, and an empty GEN_MARKER switches off the
    // script's test for missing generated code.
    var("GEN_MARKER", marker.size() < 1200 ? marker : "");
    var("DISC", pgo ? disc : "");
    var("TC_BIN", s.toolchain_bin);
    // A failed cd ends the script, since the later commands would otherwise run in whatever folder
    // it was started from. An empty TC_BIN leaves PATH as it is.
    t += "echo \"Waiting for $DISPLAY_NAME to exit...\"\n"
         "while kill -0 \"$PARENT_PID\" 2>/dev/null; do sleep 1; done\n"
         "echo \"Ensuring toolchain...\"\n"
         "cd \"$ROOT\" || exit 1\n"
         "if [ -n \"$TC_BIN\" ]; then PATH=\"$TC_BIN:$PATH\"; export PATH; fi\n"
         "if ! \"$PYTHON\" \"$CLI\" ensure-toolchain --project-root \"$ROOT\"; then\n"
         "  echo\n"
         "  echo \"Toolchain missing. Install cmake-clang-v1 or Debian's cmake and compilers, or set\"\n"
         "  echo \"VELLOCH_TOOLCHAIN_DIR.\"\n"
         "  exit 1\n"
         "fi\n";
    // Both branches must end with the rebuild command itself: the text added next tests $?, which
    // a command in between would overwrite.
    if (pgo)
        t += "echo \"PGO optimize (instrument + train + rebuild)...\"\n"
             "\"$PYTHON\" \"$CLI\" rebuild --project-root \"$ROOT\" --config \"$CONFIG\" --build-dir \"$BUILD_DIR\" "
             "--target \"$TARGET\" --exe-basename \"$EXE_BASE\" --disc \"$DISC\" --force-pgo --pgo-video\n";
    else
        t += "echo \"Building...\"\n"
             "\"$PYTHON\" \"$CLI\" rebuild --project-root \"$ROOT\" --config \"$CONFIG\" --build-dir \"$BUILD_DIR\" "
             "--target \"$TARGET\" --exe-basename \"$EXE_BASE\" --no-pgo --prune-after build-intermediates\n";
    // The build may publish the name of its executable in a text file. That name is used only if
    // bin holds such a file, else the recorded EXE stands. The tests before exec stop a build that
    // left no generated code or no executable.
    t += "if [ $? -ne 0 ]; then\n"
         "  echo\n"
         "  echo \"Build failed. Fix the errors above, then rebuild manually.\"\n"
         "  exit 1\n"
         "fi\n"
         "EXE_FINAL=\"$EXE\"\n"
         "PUBLISHED=\n"
         "if [ -f \"$BUILD_DIR/kelvaroth_exe_name-$TARGET.txt\" ]; then\n"
         "  IFS= read -r PUBLISHED < \"$BUILD_DIR/kelvaroth_exe_name-$TARGET.txt\"\n"
         "fi\n"
         "if [ -n \"$PUBLISHED\" ] && [ -f \"$BUILD_DIR/bin/$PUBLISHED\" ]; then EXE_FINAL=\"$BUILD_DIR/bin/$PUBLISHED\"; fi\n"
         "if [ -n \"$GEN_MARKER\" ] && [ ! -f \"$GEN_MARKER\" ]; then\n"
         "  echo\n"
         "  echo \"Build finished but the generated game code is missing:\"\n"
         "  echo \"  $GEN_MARKER\"\n"
         "  echo \"Launching now would reopen setup in a loop. Please report this to the port maintainer.\"\n"
         "  exit 1\n"
         "fi\n"
         "if [ ! -x \"$EXE_FINAL\" ]; then\n"
         "  echo\n"
         "  echo \"Build finished but the game executable is missing:\"\n"
         "  echo \"  $EXE_FINAL\"\n"
         "  exit 1\n"
         "fi\n"
         "echo \"Starting $DISPLAY_NAME...\"\n"
         "exec \"$EXE_FINAL\" --launcher\n";
    std::string werr;
    if (!platform_replace_file(s.helper_path, t, &werr)) {
        kv::ovl::fail_into(err, err_size, "Failed to write rebuild helper: %s", s.helper_path.c_str());
        return 0;
    }
    s.relaunch_is_helper = true;
    if (out && out_size) std::snprintf(out, out_size, "%s", s.helper_path.c_str());
    report(progress, user, 1.0f, pgo ? "Exiting so the PGO train + rebuild can run\xE2\x80\xA6" : "Exiting so the rebuild can run safely\xE2\x80\xA6");
    return 1;
}

int host_toolchain_is_ready_cb(void) {
    if (S().project_root.empty()) return 0;
    return kv::ovl::host_toolchain_is_ready(tc_settings());
}

// On success the pack's bin is stored and PATH is set up at once, so a caller can go straight on
// to look for Python or cmake.
int host_ensure_toolchain_with_progress_cb(int mode, const char* zip_path, char* err, size_t err_size,
                                           RecompLauncherCProgressFn progress, void* user) {
    if (S().project_root.empty()) {
        kv::ovl::fail_into(err, err_size, "Project root is not available.");
        return 0;
    }
    const int ok = kv::ovl::host_ensure_toolchain_with_progress(tc_settings(), mode, zip_path, err, err_size, progress, user);
    if (ok) {
        // The installed pack's bin wins every later search.
        const std::string bin = kv::ovl::toolchain_active_bin();
        if (!bin.empty()) S().cli_toolchain_bin = bin;
        activate_toolchain_path();
    }
    return ok;
}

int host_toolchain_update_available_cb(char* current, size_t current_size, char* latest, size_t latest_size) {
    // Both texts are emptied first, so the caller reads valid empty strings also when the project
    // folder is unknown and nothing is looked up.
    if (current && current_size) current[0] = 0;
    if (latest && latest_size) latest[0] = 0;
    if (S().project_root.empty()) return 0;
    return kv::ovl::host_toolchain_update_available(tc_settings(), current, current_size, latest, latest_size);
}

const char* host_toolchain_repair_note_cb(void) { return kv::ovl::host_toolchain_repair_note(); }
