// The code-generation host's jobs as the launcher's setup worker runs them, one at a time, and
// its readiness queries: the same callbacks the launcher descriptor carries once
// psx_game_codegen_setup_apply has filled it.
#pragma once

#include <cstddef>
#include <string>

#include "launcher/recomp_launcher_c.h"

namespace kv::ovl {

enum class CodegenJob : int { kGenerate = 0, kRebuild = 1, kEnsureToolchain = 2, kPgoRebuild = 3 };

struct CodegenJobArgs {
    std::string disc;         // generate, rebuild, PGO: the disc image
    int toolchain_mode = 1;   // ensure: 0 reuse or repair, 1 also download, 2 update
    std::string archive;      // ensure: a pack archive the user picked (empty: none)
};

// The program's folder (the toolchain pack is installed inside it), set once at start-up.
void codegen_host_configure(const std::string& program_dir);
// 1 on success (out: the job's output path), 0 with the reason in err.
int codegen_job_run(CodegenJob job, const CodegenJobArgs& args, char* out, size_t out_size, char* err,
                    size_t err_size, RecompLauncherCProgressFn progress, void* user);
int codegen_toolchain_is_ready(void);
const char* codegen_toolchain_repair_note(void);
int codegen_toolchain_update_available(char* current, size_t current_size, char* latest, size_t latest_size);

}  // namespace kv::ovl
