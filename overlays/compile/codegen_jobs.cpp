// The launcher's entry points into the code-generation host.
#include "overlays/compile/codegen_jobs.h"

#include <cstdio>

namespace kv::ovl {

namespace {
std::string s_program_dir, s_project_root;
// Built anew for each call from the two stored folders, so codegen_host_configure has to run
// before the jobs and queries.
ToolchainSettings settings() { return toolchain_settings_for(s_program_dir, s_project_root); }
}  // namespace

void codegen_host_configure(const std::string& program_dir, const std::string& project_root) {
    s_program_dir = program_dir;
    s_project_root = project_root;
}

int codegen_job_run(CodegenJob job, const CodegenJobArgs& args, char* err, size_t err_size, ToolchainProgressFn progress,
                    void* user) {
    // An empty archive becomes null, which the host takes as none picked and goes on to its mode's
    // download or refusal.
    if (job == CodegenJob::kEnsureToolchain)
        return host_ensure_toolchain_with_progress(settings(), args.toolchain_mode,
                                                   args.archive.empty() ? nullptr : args.archive.c_str(), err, err_size,
                                                   progress, user);
    // Generate, rebuild and PGO rebuild end here; the reason is written only if the caller gave a
    // buffer with room.
    if (err && err_size) std::snprintf(err, err_size, "This build cannot regenerate or rebuild the game.");
    return 0;
}

int codegen_toolchain_is_ready(void) { return host_toolchain_is_ready(settings()); }
// Null when the last readiness check left no note.
const char* codegen_toolchain_repair_note(void) { return host_toolchain_repair_note(); }
int codegen_toolchain_update_available(char* current, size_t current_size, char* latest, size_t latest_size) {
    return host_toolchain_update_available(settings(), current, current_size, latest, latest_size);
}

}  // namespace kv::ovl
