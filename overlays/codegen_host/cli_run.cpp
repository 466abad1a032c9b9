// One set-up job from the command line, through the same descriptor callbacks the launcher's
// worker calls: generate (followed by the rebuild, as the wizard does), rebuild, PGO or the
// toolchain. A job that leaves a relaunch path ends in the relaunch, as the launcher's exit
// code 3 does.
#include <cstdio>
#include <cstring>
#include <string>

#include "overlays/codegen_host/codegen_host.h"

namespace {

// Drops null or empty messages, so a job can report without text and leave no blank line. A
// negative fraction means the percentage is unknown and prints the message alone. Otherwise the
// percentage is rounded to the nearest whole number: 0.126 gives 12.6 + 0.5 = 13.1, shown as 13.
void print_progress(void*, float fraction, const char* message) {
    if (!message || !*message) return;
    if (fraction >= 0.0f)
        std::printf("kelvaroth-codegen: [%3d%%] %s\n", int(fraction * 100.0f + 0.5f), message);
    else
        std::printf("kelvaroth-codegen: %s\n", message);
    // Standard output is fully buffered when it goes to a pipe or file; without the flush,
    // progress would show up late and in bursts.
    std::fflush(stdout);
}

// The callbacks return nonzero for success. The output argument is assigned only then, so after a
// failure it keeps its old value.
bool run(RecompLauncherCJobFn fn, const char* name, const std::string& input, std::string& output) {
    // Both buffers start as empty strings, so a callback that fails without writing a reason gives
    // "(no reason given)".
    char out[1024] = {0}, err[256] = {0};
    if (!fn) {
        std::fprintf(stderr, "kelvaroth: set-up job %s is not available here: no project with the code generator "
                             "and a build folder was found (GLIMMERAXRECOMP_PROJECT_ROOT names one)\n", name);
        return false;
    }
    if (!fn(input.c_str(), out, sizeof out, err, sizeof err, print_progress, nullptr)) {
        std::fprintf(stderr, "kelvaroth: set-up job %s failed: %s\n", name, err[0] ? err : "(no reason given)");
        return false;
    }
    output = out;
    return true;
}

}  // namespace

int codegen_host_run_job_from_command_line(const char* job, const char* disc_path) {
    RecompLauncherCDescriptor d;
    // Zeroed first so that a callback the set-up leaves unfilled is null, which is what the
    // availability checks here and in run() test.
    std::memset(&d, 0, sizeof d);
    psx_game_codegen_setup_apply(&d);
    const CodegenHostView v = codegen_host_view();
    std::printf("kelvaroth-codegen: project %s, generator %s, python %s, build %s\n",
                v.project_root.empty() ? "(none)" : v.project_root.c_str(), v.cli_path.empty() ? "(none)" : v.cli_path.c_str(),
                v.python.empty() ? "(none)" : v.python.c_str(), v.build_dir.empty() ? "(none)" : v.build_dir.c_str());
    // A null job becomes an empty name, matches no branch and ends as an unknown job with status
    // 1.
    const std::string j = job ? job : "";
    const std::string disc = disc_path ? disc_path : "";
    std::string relaunch;
    if (j == "toolchain") {
        char err[256] = {0};
        if (!d.ensure_toolchain) {
            std::fprintf(stderr, "kelvaroth: set-up job toolchain is not available here: no project was found\n");
            return 1;
        }
        if (!d.ensure_toolchain(1, nullptr, err, sizeof err, print_progress, nullptr)) {
            std::fprintf(stderr, "kelvaroth: set-up job toolchain failed: %s\n", err[0] ? err : "(no reason given)");
            return 1;
        }
        std::printf("kelvaroth-codegen: toolchain ready\n");
        return 0;
    }
    if (j == "generate") {
        std::string generated;
        // What generate puts in its output buffer, not the disc path, becomes the input of the
        // rebuild below.
        if (!run(d.generate, "generate", disc, generated)) return 1;
        // Without a rebuild step the run ends here with status 0, and no relaunch follows even if
        // the descriptor asks for one.
        if (!(d.rebuild_after_generate && d.rebuild)) {
            std::printf("kelvaroth-codegen: %s\n", d.generate_done_text ? d.generate_done_text : "Sources generated.");
            return 0;
        }
        if (!run(d.rebuild, "rebuild", generated, relaunch)) return 1;
    } else if (j == "rebuild") {
        if (!run(d.rebuild, "rebuild", disc, relaunch)) return 1;
    } else if (j == "pgo") {
        if (!run(d.pgo_optimize, "pgo", disc, relaunch)) return 1;
    } else {
        std::fprintf(stderr, "kelvaroth: unknown set-up job \"%s\": expected generate, rebuild, pgo or toolchain\n",
                     j.c_str());
        return 1;
    }
    if (!d.relaunch_after_job) return 0;
    std::printf("kelvaroth: relaunch after generate/rebuild\n");
    std::fflush(stdout);
    // This call never returns, which is why the function has no return statement after it.
    psx_game_codegen_relaunch_or_exit(disc.c_str(), relaunch.c_str());
}
