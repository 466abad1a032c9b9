// The launcher's entry points into the code-generation host.
#include "overlays/codegen_host/codegen_jobs.h"

#include "overlays/codegen_host/codegen_host.h"

namespace kv::ovl {

void codegen_host_configure(const std::string& program_dir) { codegen_host_set_program_dir(program_dir); }

int codegen_job_run(CodegenJob job, const CodegenJobArgs& args, char* out, size_t out_size, char* err,
                    size_t err_size, RecompLauncherCProgressFn progress, void* user) {
    // The toolchain job is not given the output buffer, so clearing it here keeps text from an
    // earlier job from being taken for this one's result.
    if (out && out_size) out[0] = 0;
    switch (job) {
        case CodegenJob::kGenerate:
            return host_prepare_generate(args.disc.c_str(), out, out_size, err, err_size, progress, user);
        case CodegenJob::kRebuild:
            return host_rebuild_game(args.disc.c_str(), out, out_size, err, err_size, progress, user);
        case CodegenJob::kPgoRebuild:
            return host_pgo_optimize(args.disc.c_str(), out, out_size, err, err_size, progress, user);
        case CodegenJob::kEnsureToolchain:
            // An empty archive name is passed as null, the callback's form for no archive picked
            // by the user.
            return host_ensure_toolchain_with_progress_cb(args.toolchain_mode,
                                                          args.archive.empty() ? nullptr : args.archive.c_str(), err,
                                                          err_size, progress, user);
    }
    // Reached only when the value matches no enumerator, for example one cast from an int. It
    // counts as failure, and err is left untouched, so the caller must have initialised it.
    return 0;
}

int codegen_toolchain_is_ready(void) { return host_toolchain_is_ready_cb(); }
const char* codegen_toolchain_repair_note(void) { return host_toolchain_repair_note_cb(); }
// Both buffers belong to the caller, and their sizes pass through unchanged.
int codegen_toolchain_update_available(char* current, size_t current_size, char* latest, size_t latest_size) {
    return host_toolchain_update_available_cb(current, current_size, latest, latest_size);
}

}  // namespace kv::ovl
