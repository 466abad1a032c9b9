// The code-generation host: finds the project that holds the code generator, offers the
// launcher its set-up callbacks and texts, records the user's disc and BIOS choice, runs the
// generate and rebuild jobs, finds Python, cmake and the toolchain's bin folder, and relaunches
// the program after a rebuild. Linux form: the generator is "python3 <script>", the deferred
// rebuild helper a POSIX shell script, programs carry no ".exe" and search paths use ":".
#pragma once

#include <cstddef>
#include <string>

#include "launcher/recomp_launcher_c.h"

struct CodegenConfig {
    const char* title;
    const char* project_root_env;
    const char* build_dir_env;
    const char* force_setup_env;
    const char* cli_script;
    const char* project_marker;
    const char* config_file;
    const char* game_dispatch_source;
    const char* build_subdir;
    const char* cmake_target;
    const char* exe_basename;
    const char* summary_build_in_place;
    const char* summary_rebuild_helper;
    const char* summary_generate_only;
};

extern const CodegenConfig kCodegenConfig;

// Start-up's three entry points (the game's own configuration unit).
void psx_game_codegen_forward_if_built(int argc, char** argv);
void psx_game_codegen_setup_apply(RecompLauncherCDescriptor* d);
// Never returns. relaunch_path: what the launcher recorded as the job's output (the helper
// script after a rebuild, else the program to start); null or empty ends with status 1.
[[noreturn]] void psx_game_codegen_relaunch_or_exit(const char* disc_path, const char* relaunch_path);

void kelvaroth_codegen_host_forward_if_built(const CodegenConfig* cfg, int argc, char** argv);
int kelvaroth_codegen_host_apply(RecompLauncherCDescriptor* d, const CodegenConfig* cfg);
[[noreturn]] void kelvaroth_codegen_host_relaunch_or_exit(const char* disc_path, const char* relaunch_path);
int kelvaroth_codegen_host_sources_missing(const CodegenConfig* cfg);

// The launcher's callbacks.
int host_persist_setup(void* user, const char* disc_path, const char* bios_path);
int host_persist_setup_discs(void* user, const char* const* disc_paths, int count, const char* bios_path);
const char* host_loop_breaker_note(void);
void host_clear_generate_stamp(void);
int host_prepare_generate(const char* disc_path, char* out, size_t out_size, char* err, size_t err_size,
                          RecompLauncherCProgressFn progress, void* user);
int host_rebuild_game(const char* disc_path, char* out, size_t out_size, char* err, size_t err_size,
                      RecompLauncherCProgressFn progress, void* user);
int host_pgo_optimize(const char* disc_path, char* out, size_t out_size, char* err, size_t err_size,
                      RecompLauncherCProgressFn progress, void* user);
int host_rebuild_game_ex(const char* disc_path, int pgo, char* out, size_t out_size, char* err, size_t err_size,
                         RecompLauncherCProgressFn progress, void* user);
int host_toolchain_is_ready_cb(void);
int host_ensure_toolchain_with_progress_cb(int mode, const char* zip_path, char* err, size_t err_size,
                                           RecompLauncherCProgressFn progress, void* user);
int host_toolchain_update_available_cb(char* current, size_t current_size, char* latest, size_t latest_size);
const char* host_toolchain_repair_note_cb(void);

// Python and toolchain discovery.
int resolve_toolchain_bin(std::string& out);
int resolve_toolchain_bin_under(const std::string& dir, std::string& out);
int collect_toolchain_cache_bases(std::string bases[12]);
int activate_toolchain_path(void);
int find_python(void);
int find_cmake(void);
int python_env_usable(const char* path);
int python_path_is_store(const char* path);
int mkdir_p(const char* path);

// The host's state as the jobs and the tests see it.
struct CodegenHostView {
    bool ready = false;
    bool relaunch_is_helper = false;
    std::string project_root, cli_path, game_toml, python, cmake, build_dir, exe_path, helper_path;
    std::string toolchain_bin, cli_toolchain_bin;
    int num_discs = 0;
    std::string disc_paths[8];
    std::string wizard_bios;
    bool wizard_bios_explicit = false;
};
CodegenHostView codegen_host_view(void);
// Tests: forget everything, the whole-process state included; the program's own folder (where
// the toolchain pack is installed) becomes `program_dir`.
void codegen_host_reset_for_tests(const std::string& program_dir);
// The program's folder: the shared toolchain base lies inside it.
void codegen_host_set_program_dir(const std::string& program_dir);

// One set-up job as the launcher's worker runs it, from the command line: the descriptor is
// filled by apply, the job runs through its callback with progress on standard output, and a
// rebuild ends in the relaunch. Returns the exit status when the job does not relaunch.
int codegen_host_run_job_from_command_line(const char* job, const char* disc_path);
