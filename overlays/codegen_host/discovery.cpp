// Finding the outside programs the code-generation host runs: the toolchain pack's bin folder
// (put in front of PATH for every later child), a Python interpreter for the generator's
// script, and cmake; and the small process helpers the jobs share.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "config/switches.h"
#include "overlays/codegen_host/host_internal.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace fs = std::filesystem;

namespace kv::cg {

namespace {

// Outside programs the host waits for; bounded so that a hung one cannot hold the set-up
// worker forever (its whole process group is killed).
constexpr uint64_t kProgramTimeoutMs = 4ull * 3600 * 1000;
// Limit for programs that are only asked for one line of output, so that a probe that hangs costs
// eight seconds and not the hours a build may take.
constexpr uint64_t kProbeTimeoutMs = 8000;

bool bin_has_cmake(const std::string& bin) { return is_file(join_path(bin, "cmake")); }

// A name with a slash is taken as a path and not checked here; a bare name is searched for, and an
// empty result means it was not found.
std::string resolve_program(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    return platform_which(name.c_str());
}

// The pack's own interpreter under <pack>/python.
bool python_exe_under_py_root(const std::string& dir, std::string& out) {
    for (const char* n : {"python3", "python"}) {
        const std::string p = join_path(dir, n);
        if (is_file(p) && !python_path_is_store(p.c_str())) {
            out = p;
            return true;
        }
    }
    for (const char* n : {"bin/python3", "bin/python"}) {
        const std::string p = join_path(dir, n);
        if (is_file(p)) {
            out = p;
            return true;
        }
    }
    return false;
}

// Asks the interpreter for its own path, which turns a bare name or a wrapper script into the real
// executable. The answer is checked as a file before use, and out changes only on success.
bool python_prints_itself(const char* name, std::string& out) {
    std::string line;
    if (!capture_argv_first_line({name, "-c", "import sys; print(sys.executable)"}, line)) return false;
    if (!is_file(line) || python_path_is_store(line.c_str()) || !fits(line, kToolCap)) return false;
    out = line;
    return true;
}

}  // namespace

// A name known to the switch table is answered from there alone, without falling back to the
// environment. Unset and empty both come back as an empty string.
std::string env_get(const char* name) {
    if (!name || !*name) return {};
    kv::Switch sw;
    if (kv::switch_by_name(name, &sw)) {
        const char* v = kv::switch_text(sw);
        return v ? v : "";
    }
    return platform_env_get(name);
}

// Writes both places: env_get reads the switch table first for names it knows, so setting the
// environment alone would leave this process reading the old value.
void env_set(const char* name, const std::string& value) {
    platform_env_set(name, value);
    kv::Switch sw;
    if (kv::switch_by_name(name, &sw)) kv::switch_set(sw, value.c_str());
}

bool env_switch_on(const char* name) {
    const std::string v = env_get(name);
    // Only the first character counts: "0" and "01" are off, while "1" and even "no" are on.
    return !v.empty() && v[0] != '0';
}

// Returns 1 when the program was started, whatever its result; callers must look at exit_status to
// learn whether it succeeded. 0 means an empty command, a program not found or a failed start.
int run_argv_wait(const std::vector<std::string>& argv, int* exit_status) {
    if (argv.empty()) return 0;
    std::vector<std::string> a = argv;
    a[0] = resolve_program(a[0]);
    if (a[0].empty()) return 0;
    // Flushes every open output stream so that text already printed comes before the child's own
    // output.
    std::fflush(nullptr);
    const PlatformRunResult r = platform_run_program(a, kProgramTimeoutMs);
    if (!r.started) return 0;
    // Folds three endings into one number, as shells do: the exit code itself, 124 for a timeout,
    // or 128 plus the signal, so signal 9 gives 137.
    if (exit_status) *exit_status = r.exited ? r.exit_code : (r.timed_out ? 124 : 128 + r.signal);
    return 1;
}

int capture_argv_first_line(const std::vector<std::string>& argv, std::string& out) {
    out.clear();
    if (argv.empty()) return 0;
    std::vector<std::string> a = argv;
    a[0] = resolve_program(a[0]);
    if (a[0].empty()) return 0;
    int fd = -1, err = 0;
    const int pid = platform_spawn_piped(a, {}, "", &fd, &err);
    if (pid < 0) return 0;
    std::string line;
    {
        // read() below can block for as long as the child keeps the pipe open; killing the group
        // closes its end and lets the loop finish. The scope ends before the child is waited for,
        // so the watchdog thread is gone before the process id can be reused.
        GroupWatchdog guard(pid, kProbeTimeoutMs);
        char buf[512];
        bool done = false;
        while (!done) {
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            for (ssize_t i = 0; i < n && !done; ++i) {
                // Carriage returns are dropped wherever they occur, so a line ending in CR LF
                // gives the same text as one ending in LF.
                if (buf[i] == '\r') continue;
                if (buf[i] == '\n') done = true;
                else if (line.size() < 1099) line += buf[i];
            }
        }
        close(fd);
    }
    // The child may still be running, since reading stops at the first newline. It is killed and
    // then waited for so that no zombie remains; its exit status plays no part in the result.
    platform_kill_group(pid);
    platform_wait_child(pid);
    out = line;
    return out.empty() ? 0 : 1;
}

}  // namespace kv::cg

using namespace kv::cg;

kv::cg::GroupWatchdog::GroupWatchdog(int pid, uint64_t timeout_ms) {
    thread_ = std::thread([this, pid, timeout_ms] {
        std::unique_lock<std::mutex> lk(mu_);
        // The predicate covers spurious wake-ups and a stop requested before this thread began to
        // wait. The wait yields false only if the time ran out with stop_ still unset.
        if (!cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [this] { return stop_; })) {
            fired_ = true;
            platform_kill_group(pid);
        }
    });
}

kv::cg::GroupWatchdog::~GroupWatchdog() {
    {
        // Setting the flag under the lock keeps it from slipping in between the thread's check and
        // its sleep, which would lose the notification and hold the destructor until the timeout.
        std::lock_guard<std::mutex> lk(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

int mkdir_p(const char* path) {
    if (!path || !*path || std::strlen(path) >= kBinCap) return 0;
    std::error_code ec;
    fs::create_directories(path, ec);
    // Judged by the folder's existence and not by the error code, so a folder that was already
    // there is a success.
    return is_dir(path) ? 1 : 0;
}

int python_path_is_store(const char* path) {
    std::string lower(path ? path : "");
    lower.resize(std::min<size_t>(lower.size(), 1099));
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    return lower.find("windowsapps") != std::string::npos || lower.find("pythonsoftwarefoundation") != std::string::npos;
}

int python_env_usable(const char* path) {
    return path && *path && is_file(path) && !python_path_is_store(path) ? 1 : 0;
}

// The order is the search priority, and a repeated path keeps its first place. With XDG_DATA_HOME
// set to $HOME/.local/share, the two HOME entries equal the XDG ones and are not added again. The
// caller's array must hold 12 strings.
int collect_toolchain_cache_bases(std::string bases[12]) {
    std::vector<std::string> list;
    auto add = [&list](const std::string& p) {
        if (!fits(p, kBinCap)) return;
        if (std::find(list.begin(), list.end(), p) == list.end() && list.size() < 12) list.push_back(p);
    };
    const std::string cache = env_get("VELLOCH_TOOLCHAIN_CACHE");
    if (!cache.empty()) add(cache);
    const std::string data = env_get("VELLOCH_DATA_HOME");
    if (!data.empty()) add(join_path(data, "toolchains/cmake-clang-v1"));
    // The program's own folder: where its toolchain job installs packs.
    if (!S().program_dir.empty()) add(join_path(S().program_dir, "toolchains/cmake-clang-v1"));
    const std::string xdg = env_get("XDG_DATA_HOME");
    if (!xdg.empty()) {
        add(join_path(xdg, "velloch/toolchains/cmake-clang-v1"));
        add(join_path(xdg, "kelvaroth/toolchains/cmake-clang-v1"));
    }
    const std::string home = env_get("HOME");
    if (!home.empty()) {
        add(join_path(home, ".local/share/velloch/toolchains/cmake-clang-v1"));
        add(join_path(home, ".local/share/kelvaroth/toolchains/cmake-clang-v1"));
    }
    for (size_t i = 0; i < list.size(); ++i) bases[i] = list[i];
    return int(list.size());
}

// Accepts a pack folder itself or a folder holding packs one level down: for /t it tries /t/bin,
// then /t/<name>/bin. Holding cmake is what makes a bin folder count, and out is written only on
// success.
int resolve_toolchain_bin_under(const std::string& dir, std::string& out) {
    if (!is_dir(dir)) return 0;
    const std::string direct = join_path(dir, "bin");
    if (bin_has_cmake(direct) && fits(direct, kBinCap)) {
        out = direct;
        return 1;
    }
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (name.empty() || name[0] == '.' || !e.is_directory(ec)) continue;
        const std::string bin = join_path(join_path(dir, name), "bin");
        if (bin_has_cmake(bin) && fits(bin, kBinCap)) {
            out = bin;
            return 1;
        }
    }
    return 0;
}

// Searches from the most explicit choice to the most general: the configured bin folder,
// environment variables, the project, then the shared bases. It changes no state, so find_python
// and find_cmake can use it without touching PATH.
int resolve_toolchain_bin(std::string& out) {
    const HostState& s = S();
    if (!s.cli_toolchain_bin.empty() && is_dir(s.cli_toolchain_bin) && bin_has_cmake(s.cli_toolchain_bin)) {
        out = s.cli_toolchain_bin;
        return 1;
    }
    for (const char* v : {"VELLOCH_TOOLCHAIN_DIR", "KELVAROTH_TOOLCHAIN_DIR", "TOOLCHAIN_DIR", "WDQ_TOOLCHAIN_DIR"}) {
        const std::string dir = env_get(v);
        if (!dir.empty() && resolve_toolchain_bin_under(dir, out)) return 1;
    }
    if (!s.project_root.empty()) {
        // The pointer file names the bin folder itself, not the pack's root. If it no longer leads
        // to a cmake, the search goes on in the project's toolchain folder.
        const std::string pointer = read_first_line(join_path(s.project_root, "toolchain/.kelvaroth-bin"), 1399);
        if (!pointer.empty() && is_dir(pointer) && bin_has_cmake(pointer)) {
            out = pointer;
            return 1;
        }
        if (resolve_toolchain_bin_under(join_path(s.project_root, "toolchain"), out)) return 1;
    }
    std::string bases[12];
    const int n = collect_toolchain_cache_bases(bases);
    for (int i = 0; i < n; ++i)
        for (const std::string& d : {join_path(bases[i], "latest"), join_path(bases[i], "offline"), bases[i]})
            if (resolve_toolchain_bin_under(d, out)) return 1;
    return 0;
}

int activate_toolchain_path(void) {
    HostState& s = S();
    // Cleared first so that a failed search does not leave the previous pack's folder on record.
    s.toolchain_bin.clear();
    std::string bin;
    if (!resolve_toolchain_bin(bin)) return 0;
    s.toolchain_bin = bin;
    const std::string root = parent_of(bin);
    std::string py;
    const bool has_py = python_exe_under_py_root(join_path(root, "python"), py);
    const std::string old_path = platform_env_get("PATH");
    // The pack's Python folder goes before its bin folder, and both before the old entries. For a
    // pack at /p with python/bin/python3, PATH starts with /p/python/bin:/p/bin.
    std::string path = has_py ? parent_of(py) + ":" + bin : bin;
    if (!old_path.empty()) path += ":" + old_path;
    if (path.size() > 8191) path.resize(8191);
    env_set("PATH", path);
    if (has_py) env_set("VELLOCH_PYTHON", py);
    // Later searches read this variable ahead of the project and the shared bases, so they settle
    // on the same pack.
    env_set("VELLOCH_TOOLCHAIN_DIR", root);
    env_set("ZLIB_ROOT", root);
    const std::string prefix = platform_env_get("CMAKE_PREFIX_PATH");
    if (prefix.empty()) {
        env_set("CMAKE_PREFIX_PATH", root);
    } else if (prefix.find(root) == std::string::npos) {
        std::string p = root + ":" + prefix;
        if (p.size() > 8191) p.resize(8191);
        env_set("CMAKE_PREFIX_PATH", p);
    }
    return 1;
}

// Tries the environment, the toolchain pack, interpreters that report a usable path, and last a
// bare name found on PATH. The host's python field is therefore not always a path, and it keeps
// its old value when 0 is returned.
int find_python(void) {
    HostState& s = S();
    std::string found;
    for (const char* v : {"VELLOCH_PYTHON", "PYTHON"}) {
        const std::string p = env_get(v);
        if (python_env_usable(p.c_str()) && fits(p, kToolCap)) {
            s.python = p;
            return 1;
        }
    }
    std::string bin;
    if (resolve_toolchain_bin(bin) && python_exe_under_py_root(join_path(parent_of(bin), "python"), found) &&
        fits(found, kToolCap)) {
        s.python = found;
        return 1;
    }
    for (const char* name : {"python3", "python"})
        if (python_prints_itself(name, found)) {
            s.python = found;
            return 1;
        }
    for (const char* name : {"python3", "python"})
        if (!platform_which(name).empty()) {
            // Stores the bare name; run_argv_wait looks it up again when the program is run.
            s.python = name;
            return 1;
        }
    return 0;
}

// An explicit CMAKE file wins over the pack, and the pack over PATH. In the last case the field
// holds just "cmake", so it must not be tested as a file.
int find_cmake(void) {
    HostState& s = S();
    const std::string env = env_get("CMAKE");
    if (is_file(env) && fits(env, kToolCap)) {
        s.cmake = env;
        return 1;
    }
    std::string bin;
    if (resolve_toolchain_bin(bin)) {
        const std::string c = join_path(bin, "cmake");
        if (is_file(c) && fits(c, kPathCap)) {
            s.cmake = c;
            return 1;
        }
    }
    if (!platform_which("cmake").empty()) {
        s.cmake = "cmake";
        return 1;
    }
    return 0;
}

