// The code-generation host's shared state and path helpers (one set of file-level variables,
// as the launcher's worker runs one job at a time).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "overlays/codegen_host/codegen_host.h"

namespace kv::cg {

// Capacities of the host's paths (bytes, so one less in characters): a path that does not fit
// counts as absent.
constexpr size_t kRootCap = 1024, kPathCap = 1100, kBinCap = 1400, kToolCap = 512;

struct HostState {
    const CodegenConfig* cfg = nullptr;
    std::string project_root, cli_path, game_toml, python, cmake, build_dir, exe_path, helper_path;
    std::string toolchain_bin, cli_toolchain_bin;
    std::string display = "Game", cmake_target, exe_basename;
    bool ready = false;
    bool relaunch_is_helper = false;
    std::string disc_paths[8];
    int num_discs = 0;
    RecompLauncherCDisc roster[8] = {};
    // These live for the whole process.
    std::string wizard_bios;
    bool wizard_bios_explicit = false;
    std::string wizard_discs[8];
    int wizard_disc_count = 0;
    std::string tc_repair_note;
    std::string loop_breaker_note;
    std::string program_dir;
};
HostState& S();

// Path helpers: both "/" and "\\" separate; a path longer than cap - 1 (or empty) is absent.
bool fits(const std::string& p, size_t cap);
std::string join_path(const std::string& dir, const std::string& name);
std::string parent_of(const std::string& path);
std::string last_component(const std::string& path);
bool is_file(const std::string& p);
bool is_dir(const std::string& p);
// The first line, trailing blanks and line ends removed; empty when unreadable.
std::string read_first_line(const std::string& path, size_t max_chars);
// Writes text + "\n" (or removes the file when text is empty); failures are ignored.
void write_line_file(const std::string& path, const std::string& text);
void write_sidecar_near_exe(const std::string& exe_path, const char* name, const std::string& text);
std::string absolutize_existing_file(const std::string& name);
bool bios_backends_missing(const std::string& root);

// The environment: a name in the switch registry reads through it; writes reach the process
// environment (and so every later child) and the registry alike.
std::string env_get(const char* name);
void env_set(const char* name, const std::string& value);
bool env_switch_on(const char* name);

// Outside programs, always from argument vectors.
// Runs with the host's standard output and error; 1 when it started (status set), else 0.
int run_argv_wait(const std::vector<std::string>& argv, int* exit_status);
// The first non-empty line the program prints on standard output.
int capture_argv_first_line(const std::vector<std::string>& argv, std::string& out);

// Kills a child's whole process group when it outlives its time.
class GroupWatchdog {
public:
    GroupWatchdog(int pid, uint64_t timeout_ms);
    ~GroupWatchdog();
    bool fired() const { return fired_.load(); }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::atomic<bool> fired_{false};
    std::thread thread_;
};

bool discover_project_root(std::string& out);
bool looks_like_project_root(const std::string& dir);
std::string resolve_cli_path(const std::string& root);
void reset_host_paths();

}  // namespace kv::cg
