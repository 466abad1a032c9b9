// The overlay worker. Linux form of the fixed locations: the cache "cache" beside the program,
// and, in place of a bundled interpreter with its compile script, the program's own code
// generator "kv_codegen" beside it ("kv_codegen overlay-compile"), with the system's gcc or
// Debian's tcc found on PATH.
#include "overlays/compile/worker.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "config/switches.h"
#include "overlays/capture/autocapture.h"
#include "overlays/capture/capture_store.h"
#include "overlays/compile/autocompile.h"
#include "overlays/loader/overlay_loader.h"
#include "platform/platform.h"
#include "runtime/core/cpu_state.h"

namespace fs = std::filesystem;

namespace kv::ovl {

namespace {

// Shrinks the range [a, b) from both ends, so an all-blank string ends with a == b and gives an
// empty result. The unsigned char casts matter because isspace is undefined for negative char
// values.
std::string trim(const std::string& s) {
    size_t a = 0, b = s.size();
    while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
    while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
    return s.substr(a, b - a);
}

// One env file: true when it named either key.
bool read_env_file(const fs::path& file, CaptureEnv& out) {
    std::ifstream f(file);
    // A file that cannot be opened is simply no hit, and the caller goes on to its next candidate.
    if (!f) return false;
    std::string line;
    bool hit = false;
    while (std::getline(f, line)) {
        line = trim(line);
        if (line.empty() || line[0] == '#') continue;
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = trim(line.substr(0, eq));
        std::string value = trim(line.substr(eq + 1));
        // Strips one matching pair of quotes; a value whose ends differ keeps them. The size test
        // stops a lone quote character from matching itself as both ends.
        if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
            value = value.substr(1, value.size() - 2);
        // A repeated key overwrites the earlier value. An empty value still counts as a hit, so
        // such a file ends the search.
        if (key == "PSX_OVERLAY_CAPTURES") {
            out.captures = value;
            hit = true;
        } else if (key == "PSX_OVERLAY_CAPTURE_ROOT") {
            out.root = value;
            hit = true;
        }
    }
    if (hit) {
        // Relative paths in the file are later resolved against the folder that holds it.
        out.base = file.parent_path();
        out.found = true;
    }
    return hit;
}

fs::path resolve_capture_path(const std::string& p, const fs::path& base) {
    // Paths with two leading slashes or backslashes are returned untouched. On Linux the backslash
    // form is not absolute, so without this test it would be joined to base.
    if (p.size() >= 2 && (p.compare(0, 2, "//") == 0 || p.compare(0, 2, "\\\\") == 0)) return p;
    const fs::path path(p);
    return path.is_absolute() ? path : base / path;
}

// Looks at the first character alone: "0" and "0x1" are off, "no" is on, null and empty are off.
bool text_on(const char* v) { return v && *v && v[0] != '0'; }

}  // namespace

// The first file that names a key wins as a whole; keys are not merged across files. The project
// root is tried before the program folder and its parents.
CaptureEnv overlay_capture_env_from_files(const fs::path& project_root, const fs::path& program_dir) {
    CaptureEnv env;
    if (read_env_file(project_root / ".kelvaroth.env", env) || read_env_file(project_root / ".env", env)) return env;
    fs::path dir = program_dir;
    // Visits at most eight folders, the program folder included. The parent of the root is the
    // root itself, which the up == dir test catches; a relative path runs out to empty instead.
    for (int i = 0; i < 8 && !dir.empty(); ++i) {
        if (read_env_file(dir / ".kelvaroth.env", env)) return env;
        const fs::path up = dir.parent_path();
        if (up == dir) break;
        dir = up;
    }
    return env;
}

// Builds the command as separate arguments, so a path with spaces stays one argument. A null
// game_toml becomes "game.toml", while compiler must not be null.
std::vector<std::string> overlay_built_command(const fs::path& program_dir, const std::string& captures,
                                               const char* game_toml, const std::string& cache_dir,
                                               const char* compiler) {
    std::vector<std::string> argv = {(program_dir / "kv_codegen").string(), "overlay-compile", "--captures", captures,
                                     "--game-toml", game_toml ? game_toml : "game.toml", "--out-dir", cache_dir};
    if (g_psx_cps_mode) argv.push_back("--cps");
    argv.push_back("--compiler");
    argv.push_back(compiler);
    // overlay_worker_run asks for this form only after finding tcc on PATH; otherwise an empty
    // argument would follow --tcc.
    if (std::strcmp(compiler, "tcc") == 0) {
        argv.push_back("--tcc");
        argv.push_back(platform_which("tcc"));
    }
    return argv;
}

// Later steps use the results of earlier ones: the capture path goes into the built command, and
// the resolved backend decides which command is built. Folder and loader failures are printed and
// the set-up goes on.
OverlayWorkerResult overlay_worker_run(const OverlayWorkerConfig& cfg) {
    OverlayWorkerResult res;
    const fs::path cache = cfg.program_dir / "cache";
    res.cache_dir = cache.string();

    // 1. The capture store.
    CaptureEnv env;
    env.captures = kv::switch_text(kv::Switch::OverlayCaptures) ? kv::switch_text(kv::Switch::OverlayCaptures) : "";
    env.root = kv::switch_text(kv::Switch::OverlayCaptureRoot) ? kv::switch_text(kv::Switch::OverlayCaptureRoot) : "";
    env.base = cfg.project_root;
    // The switches take precedence: when either one has text, the env files are not read at all.
    if (env.captures.empty() && env.root.empty()) {
        CaptureEnv files = overlay_capture_env_from_files(cfg.project_root, cfg.program_dir);
        if (files.found) env = files;
    }
    fs::path capture;
    // A full capture path beats a capture root, and a root gets the game id and file name
    // appended. Root "caps" with base /p and game id G gives /p/caps/G/overlay_captures.json.
    if (!env.captures.empty()) capture = resolve_capture_path(env.captures, env.base);
    else if (!env.root.empty()) capture = resolve_capture_path(env.root, env.base) / cfg.game_id / "overlay_captures.json";
    else capture = cfg.program_dir / "overlay_captures.json";
    std::error_code ec;
    fs::create_directories(capture.parent_path(), ec);
    if (ec) {
        std::fprintf(stderr, "kelvaroth: cannot create overlay capture store %s: %s\n", capture.parent_path().c_str(),
                     ec.message().c_str());
        capture = cfg.program_dir / "overlay_captures.json";
    } else {
        capture = capture.lexically_normal();
    }
    // A refused path gets one more try with the default beside the program. If that is refused
    // too, the exception ends the set-up before the loader is touched.
    if (!overlay_capture_set_path(capture.c_str())) {
        capture = cfg.program_dir / "overlay_captures.json";
        if (!overlay_capture_set_path(capture.c_str())) throw std::runtime_error("overlay capture path exceeds runtime limit");
    }
    res.capture_path = capture.string();
    overlay_capture_set_enabled(1);
    std::printf("kelvaroth: additive overlay capture store = %s (+ .d history)\n", res.capture_path.c_str());

    // 2. History.
    std::string persist;
    // The folder is passed on only if it exists or could be created. On failure the history flag
    // stays as configured and the folder is given as null.
    if (cfg.capture_history && !cfg.persist_dir.empty()) {
        const fs::path dir = cfg.project_root / cfg.persist_dir;
        fs::create_directories(dir, ec);
        if (ec) std::fprintf(stderr, "kelvaroth: cannot create overlay capture history %s: %s\n", dir.c_str(), ec.message().c_str());
        else persist = dir.string();
    }
    overlay_capture_configure_history(cfg.capture_history ? 1 : 0, persist.empty() ? nullptr : persist.c_str(),
                                      cfg.game_id.c_str());

    // 3. The loader.
    if (!overlay_loader_init(res.cache_dir.c_str(), cfg.game_id.c_str(), cfg.codegen_hash))
        std::fprintf(stderr, "kelvaroth: overlay cache %s not usable: %s\n", res.cache_dir.c_str(), overlay_loader_last_msg());
    for (uint32_t a : cfg.native_block) overlay_loader_native_block_add(a);
    if (const size_t n = cfg.native_block.size())
        std::printf("kelvaroth: overlay native blocklist seeded with %zu entr%s\n", n, n == 1 ? "y" : "ies");
    // Autocapture stays off until a compile command has been configured further down.
    overlay_autocapture_set_enabled(0);

    // 4. The tier.
    const fs::path toolchain = cfg.program_dir / "kv_codegen";
    const bool present = fs::exists(toolchain, ec);
    // The toolchain is probed only when there is something to run: the generator beside the
    // program or a configured gcc command.
    const int gcc_available = (present || !cfg.gcc_cmd.empty()) ? autocompile_toolchain_available() : 0;
    const char* backend_setting = cfg.backend.empty() ? nullptr : cfg.backend.c_str();
    res.backend = overlay_backend_resolve(backend_setting, gcc_available);

    // 5. The command.
    std::string cmd;
    std::vector<std::string> argv;
    // In both branches a configured text beats the built command, so at most one of cmd and argv
    // is filled. Both may stay empty, and then background compilation is not set up.
    if (res.backend == 3) {
        if (!cfg.tcc_cmd.empty()) cmd = cfg.tcc_cmd;
        else if (present && !platform_which("tcc").empty()) {
            argv = overlay_built_command(cfg.program_dir, res.capture_path, cfg.game_toml, res.cache_dir, "tcc");
            std::printf("kelvaroth: tcc tier using bundled toolchain (%s)\n", cfg.program_dir.c_str());
        } else {
            std::printf("kelvaroth: tcc tier active but no bundled toolchain at %s (overlay gaps -> interpreter)\n",
                        toolchain.c_str());
        }
    } else {
        if (!cfg.gcc_cmd.empty()) cmd = cfg.gcc_cmd;
        else if (present) {
            argv = overlay_built_command(cfg.program_dir, res.capture_path, cfg.game_toml, res.cache_dir, "gcc");
            std::printf("kelvaroth: gcc tier using bundled toolchain (%s) with gcc from PATH\n", cfg.program_dir.c_str());
        }
    }
    // Replaces the choice of either tier. argv has to be cleared because it is preferred over cmd
    // below and would hide the override.
    if (const char* o = kv::switch_text(kv::Switch::OverlayAutocompileCmd); o && *o) {
        cmd = o;
        argv.clear();
        std::printf("kelvaroth: overlay autocompile command overridden by environment\n");
    }
    bool off = false;
    if (text_on(kv::switch_text(kv::Switch::OverlayAutocompileOff))) {
        off = true;
        std::printf("kelvaroth: overlay autocompile disabled by environment\n");
    }
    const char* cwd_switch = kv::switch_text(kv::Switch::OverlayAutocompileCwd);
    const std::string cwd = cwd_switch && *cwd_switch ? std::string(cwd_switch) : cfg.project_root.string();
    if ((!cmd.empty() || !argv.empty()) && !off) {
        autocompile_set_cache_paths(res.cache_dir.c_str(), res.capture_path.c_str());
        if (!argv.empty()) autocompile_configure_argv(argv, cwd.c_str());
        else autocompile_configure(cmd.c_str(), cwd.c_str());
        // Switched on last, once the cache paths and the command are in place.
        overlay_autocapture_set_enabled(1);
        res.autocompile = true;
        std::printf("kelvaroth: overlay autocompile enabled (%s); cache=%s; captures=%s\n",
                    overlay_backend_name(res.backend), res.cache_dir.c_str(), res.capture_path.c_str());
    }
    // The command is reported even when the environment turned compilation off; res.autocompile
    // tells whether it was configured.
    res.argv = argv;
    res.command = argv.empty() ? cmd : std::string();
    code_provider_init(backend_setting, gcc_available);
    std::fflush(stdout);
    return res;
}

// The thread owns its copy of cfg but also captures this, so the object must stay alive and in
// place until join(). cfg.game_toml is a raw pointer whose text must outlive the run. Calling
// start again before join() would terminate the program, as std::thread does when a joinable
// thread is assigned to.
void OverlayWorker::start(OverlayWorkerConfig cfg) {
    started_ = true;
    thread_ = std::thread([this, cfg = std::move(cfg)] {
        try {
            overlay_worker_run(cfg);
        } catch (...) {
            // An exception leaving a thread function would terminate the process, so it is stored
            // for join().
            error_ = std::current_exception();
        }
    });
}

// error_ is read after the thread has ended, so it needs no lock. Without a start this does
// nothing; after a failure each further call throws the same exception again.
void OverlayWorker::join() {
    if (thread_.joinable()) thread_.join();
    if (error_) std::rethrow_exception(error_);
}

}  // namespace kv::ovl
