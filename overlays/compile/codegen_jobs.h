// The code-generation host's jobs as the launcher's setup worker runs them, one at a time, and
// its readiness queries. The launcher window calls these; the program's folder and project
// root are set once at start-up.
#pragma once

#include <cstddef>
#include <string>

#include "overlays/compile/toolchain.h"

namespace kv::ovl {

enum class CodegenJob : int { kGenerate = 0, kRebuild = 1, kEnsureToolchain = 2, kPgoRebuild = 3 };

struct CodegenJobArgs {
    int toolchain_mode = 1;   // ensure: 0 reuse or repair, 1 also download, 2 update
    std::string archive;      // ensure: a pack archive the user picked (empty: none)
};

void codegen_host_configure(const std::string& program_dir, const std::string& project_root);
// 1 on success, 0 with the reason in err. Only the toolchain job is served in this build; the
// others fail with their reason.
int codegen_job_run(CodegenJob job, const CodegenJobArgs& args, char* err, size_t err_size, ToolchainProgressFn progress,
                    void* user);
int codegen_toolchain_is_ready(void);
const char* codegen_toolchain_repair_note(void);
int codegen_toolchain_update_available(char* current, size_t current_size, char* latest, size_t latest_size);

}  // namespace kv::ovl
