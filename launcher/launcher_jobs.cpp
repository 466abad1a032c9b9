// The first-run set-up flow and the one background job slot: the worker thread runs one host
// job at a time (generate, rebuild, build tools, FMV optimisation) and hands progress and the
// result to the launcher's thread through the slot, which the per-frame poll reads.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "launcher/launcher_model.h"

namespace {

// Runs long host jobs off the launcher's thread and turns their results into setup and launch
// state. A start method checks the model, then start_job fills the single slot under the lock and
// detaches a worker. The worker reports progress and its result into that slot, and the per-frame
// poll copies them to the model, frees the slot and calls apply_result, which may chain a rebuild
// after a generate. The predicates at the end read the same model to decide which wizard steps and
// launches are allowed. Slot fields that both threads change are touched under the lock, while the
// model belongs to the launcher's thread.
struct PrepJob {
    // Also marks whether a result is still awaited: the poll sets it to null once it has taken the
    // result.
    LauncherModel* model;
    char input_path[512];
    char output_path[512];
    char message[256];
    char progress_text[256];
    char toolchain_zip[512];
    // Negative until the job reports a fraction.
    float progress;
    int kind;  // 0 generate, 1 rebuild, 2 build tools, 3 FMV PGO, 4 FMV timing
    // Used by kind 2: 0 installs from the zip, 1 downloads, 2 updates.
    int toolchain_mode;
    int succeeded;
    int done;
    // Set by the progress callback and cleared by the poll, so unchanged progress is not copied
    // again.
    int progress_dirty;
    // The job functions, captured at start so the worker never reads the model.
    RecompLauncherCJobFn fn;
    RecompLauncherCJobFn fallback;
    int (*ensure)(int, const char*, char*, size_t, RecompLauncherCProgressFn, void*);
};

PrepJob g_prep_job;
std::mutex& prep_lock() {
    static std::mutex lock;  // created on first use
    return lock;
}
bool g_worker_busy = false;  // under the lock: a worker has not finished yet

// Runs on whichever thread the job reports from. An empty text keeps the previous one, so a job
// can move the bar without repeating its status.
void prep_progress_cb(void* user, float fraction, const char* text) {
    PrepJob* job = static_cast<PrepJob*>(user);
    std::lock_guard<std::mutex> g(prep_lock());
    job->progress = fraction;
    if (text && *text) lm_copy(job->progress_text, sizeof job->progress_text, text);
    job->progress_dirty = 1;
}

void prep_thread_main(PrepJob* job) {
    // The job writes to these local buffers because the lock cannot be held while it runs:
    // prep_progress_cb takes the same non-recursive mutex and would deadlock.
    char output[512] = {0};
    char message[256] = {0};
    int ok = 0;
    const char* missing = nullptr;
    switch (job->kind) {
        case 0:
            if (job->fn || job->fallback)
                ok = (job->fn ? job->fn : job->fallback)(job->input_path, output, sizeof output, message, sizeof message,
                                                         prep_progress_cb, job);
            else
                missing = "No prepare callback.";
            break;
        case 2:
            if (job->ensure) {
                ok = job->ensure(job->toolchain_mode, job->toolchain_mode == 0 ? job->toolchain_zip : nullptr, message,
                                 sizeof message, prep_progress_cb, job);
                // The ensure function returns no path, so a fixed word stands in for the output.
                if (ok) lm_copy(output, sizeof output, "ok");
            } else {
                missing = "No toolchain ensure callback.";
            }
            break;
        default: {
            // Indexed by kind. Only 1, 3 and 4 get here, so the entries for 0 and 2 are null; a
            // new kind needs its own entry.
            static const char* const kMissing[5] = {nullptr, "No rebuild callback.", nullptr,
                                                    "No PGO optimize callback.", "No FMV timing optimize callback."};
            if (job->fn)
                ok = job->fn(job->input_path, output, sizeof output, message, sizeof message, prep_progress_cb, job);
            else
                missing = kMissing[job->kind];
        }
    }
    std::lock_guard<std::mutex> g(prep_lock());
    lm_copy(job->output_path, sizeof job->output_path, output);
    lm_copy(job->message, sizeof job->message, missing ? missing : message);
    job->succeeded = ok != 0;
    job->done = 1;
    // Changes in the same locked section as done, so when the poll sees a finished job the slot
    // can already take the next one. The chained rebuild relies on this.
    g_worker_busy = false;
}

// Returns false if a job is running or the thread cannot start. It does not check that the host
// supplied the function; the worker reports that as a failed job.
bool start_job(LauncherModel* m, int kind, const char* input, const char* title, const char* status,
               int toolchain_mode = 0) {
    if (m->job_running) return false;
    {
        std::lock_guard<std::mutex> g(prep_lock());
        // A busy worker still reads the slot without the lock, so refilling it now would change
        // its input in mid-run. job_running covers only this model; this flag covers the whole
        // process.
        if (g_worker_busy) return false;
        // Wipes the done flag, progress and messages of the previous job, which the poll would
        // otherwise take for this one's.
        std::memset(&g_prep_job, 0, sizeof g_prep_job);
        g_prep_job.model = m;
        g_prep_job.kind = kind;
        g_prep_job.progress = -1.0f;
        g_prep_job.toolchain_mode = toolchain_mode;
        lm_copy(g_prep_job.input_path, sizeof g_prep_job.input_path, input);
        lm_copy(g_prep_job.toolchain_zip, sizeof g_prep_job.toolchain_zip, m->toolchain_zip_path);
        switch (kind) {
            case 0: g_prep_job.fn = m->generate; g_prep_job.fallback = m->prepare_disc; break;
            case 1: g_prep_job.fn = m->rebuild; break;
            case 2: g_prep_job.ensure = m->ensure_toolchain; break;
            case 3: g_prep_job.fn = m->pgo_optimize; break;
            default: g_prep_job.fn = m->fmv_timing_optimize; break;
        }
        g_worker_busy = true;
    }
    m->job_running = 1;
    m->job_spinner = 0.0f;
    m->job_progress = -1.0f;
    m->job_error[0] = 0;
    lm_copy(m->job_title, sizeof m->job_title, title);
    lm_copy(m->job_status, sizeof m->job_status, status);
    try {
        // Nothing joins the worker. The pointer stays valid because the slot is a global that
        // outlives the call.
        std::thread(prep_thread_main, &g_prep_job).detach();
    } catch (...) {
        // std::thread throws when no thread can be created. The busy flag has to be undone here,
        // since no worker will clear it and later jobs would be refused.
        std::lock_guard<std::mutex> g(prep_lock());
        g_worker_busy = false;
        g_prep_job.model = nullptr;
        m->job_running = 0;
        lm_copy(m->job_error, sizeof m->job_error, "Failed to start prepare thread.");
        std::fprintf(stderr, "launcher: Failed to start prepare thread.\n");
        return false;
    }
    return true;
}

const char* text_or(const char* text, const char* fallback) { return text && *text ? text : fallback; }

bool has_generate(const LauncherModel* m) { return m->generate || m->prepare_disc; }

// Brings the wizard back at step 1, BIOS and disc, when a regeneration was pending or generated
// sources are required. Otherwise the error is shown without reopening it.
void reopen_after_failure(LauncherModel* m) {
    if (m->bios_regen_pending || m->generate_required) {
        m->setup_open = 1;
        m->setup_step = 1;
        m->bios_regen_pending = 0;
    }
}

// Expects job_running to be cleared already, because the chained rebuild goes through start_job,
// which refuses while it is set.
void apply_result(LauncherModel* m, int kind, bool ok, const char* output, const char* message) {
    if (kind == 2) {
        m->job_title[0] = 0;
        if (ok) {
            m->toolchain_ready = 1;
            m->toolchain_update_available = 0;
            m->setup_step = 1;
            lm_copy(m->job_status, sizeof m->job_status, "Build tools ready \xE2\x80\x94 continue with BIOS and disc.");
        } else {
            m->job_status[0] = 0;
            lm_copy(m->job_error, sizeof m->job_error, text_or(message, "Toolchain install failed."));
            reopen_after_failure(m);
        }
        return;
    }
    if (kind == 0) {
        // Success without an output path counts as a failure, as there is no disc to select.
        if (ok && output[0]) {
            launcher_model_set_rom(m, output);
            if (m->rebuild_after_generate && m->rebuild) {
                lm_copy(m->job_status, sizeof m->job_status,
                        text_or(m->generate_done_text, "Sources ready \xE2\x80\x94 starting build\xE2\x80\xA6"));
                // The BIOS backup is kept across this step, so a failing rebuild can still put the
                // old choice back.
                launcher_model_begin_rebuild_locked(m);
            } else {
                // With no rebuild to follow, the new BIOS choice is final and the backup is
                // dropped.
                m->bios_backup_valid = 0;
                m->bios_backup_path[0] = 0;
                m->prepared_ready = 1;
                lm_copy(m->job_status, sizeof m->job_status, text_or(m->generate_done_text, "Disc ready."));
            }
            return;
        }
        lm_bios_revert_uncommitted(m);
        m->job_status[0] = 0;
        lm_copy(m->job_error, sizeof m->job_error, text_or(message, "Disc prepare failed."));
        reopen_after_failure(m);
        return;
    }
    // Rebuild (1), FMV optimise (3), FMV timing (4).
    const int i = kind == 1 ? 0 : kind == 3 ? 1 : 2;
    // The three text tables share the index i: kind 1 uses entry 0, kind 3 entry 1 and kind 4
    // entry 2.
    static const char* const kDone[3] = {"Build complete.", "FMV optimize complete.", "FMV timing applied."};
    static const char* const kRestart[3] = {"Build complete \xE2\x80\x94 restarting\xE2\x80\xA6",
                                            "FMV optimize complete \xE2\x80\x94 restarting\xE2\x80\xA6",
                                            "FMV timing applied \xE2\x80\x94 restarting\xE2\x80\xA6"};
    static const char* const kFailed[3] = {"Rebuild failed.", "FMV optimize failed.", "FMV timing apply failed."};
    if (ok && output[0]) {
        const char* exit_texts[3] = {m->rebuild_exit_text, m->pgo_exit_text, m->fmv_timing_exit_text};
        lm_copy(m->prepared_path, sizeof m->prepared_path, output);
        m->bios_backup_valid = 0;
        m->bios_backup_path[0] = 0;
        lm_persist_setup_sidecars(m);
        m->prepared_ready = 1;
        lm_copy(m->job_status, sizeof m->job_status, text_or(exit_texts[i], kDone[i]));
        // The restart text replaces the host's own exit text, and the exit code is set only when a
        // relaunch was asked for.
        if (m->relaunch_after_job) {
            lm_copy(m->job_status, sizeof m->job_status, kRestart[i]);
            m->exit_code = 3;
        }
        return;
    }
    // A valid backup means the BIOS choice behind this build was never committed, for example
    // after a generate that led straight into the rebuild.
    if (m->bios_backup_valid) lm_bios_revert_uncommitted(m);
    m->job_status[0] = 0;
    lm_copy(m->job_error, sizeof m->job_error, text_or(message, kFailed[i]));
    reopen_after_failure(m);
}

}  // namespace

void launcher_model_start_prepare_disc(LauncherModel* m, const char* path) {
    if (!m || !path || !*path || !has_generate(m) || m->job_running) return;
    // Selects the disc again only if the path differs, so the state of an already selected disc is
    // left as it is.
    if (std::strcmp(path, m->rom_path) != 0) launcher_model_set_rom(m, path);
    lm_persist_setup_sidecars(m);
    start_job(m, 0, path, "", text_or(m->generate_busy_text, "Preparing disc image\xE2\x80\xA6"));
}

void launcher_model_begin_rebuild_locked(LauncherModel* m) {
    if (!m) return;
    // Called from the poll, which has already cleared job_running for the finished step.
    start_job(m, 1, m->rom_path, "", text_or(m->rebuild_busy_text, "Building game\xE2\x80\xA6"));
}

void launcher_model_start_rebuild(LauncherModel* m) {
    if (!m || !m->rebuild || m->job_running) return;
    if (!m->rom_path[0]) {
        lm_copy(m->job_error, sizeof m->job_error, "Select a ROM before rebuilding.");
        return;
    }
    launcher_model_begin_rebuild_locked(m);
}

// Either finds the present tools good enough and moves to step 1, or starts an install. Every
// refusal leaves a text in job_error and the step unchanged.
void launcher_model_start_ensure_toolchain(LauncherModel* m) {
    if (!m || m->job_running) return;
    if (!m->offers_toolchain) {
        m->toolchain_ready = 1;
        m->setup_step = 1;
        return;
    }
    bool install = false;
    bool update = false;
    // Ready tools with an update pending are updated unless the user skipped it, and ready tools
    // without one are kept. In the remaining case the host is asked, and anything but a positive
    // answer means install.
    if (m->toolchain_update_available && m->toolchain_ready) {
        install = update = !m->toolchain_update_skipped;
    } else if (!m->toolchain_update_available && m->toolchain_ready) {
        install = false;
    } else {
        install = !(m->toolchain_is_ready && m->toolchain_is_ready() > 0);
    }
    if (!install) {
        m->toolchain_ready = 1;
        m->setup_step = 1;
        m->job_error[0] = 0;
        lm_copy(m->job_status, sizeof m->job_status, "Using existing portable toolchain.");
        return;
    }
    if (!m->ensure_toolchain) {
        lm_copy(m->job_error, sizeof m->job_error, "Toolchain install is not available in this build.");
        return;
    }
    // Only a first install needs a zip or permission to download; an update does not.
    if (!update && !m->toolchain_download && !m->toolchain_zip_path[0]) {
        lm_copy(m->job_error, sizeof m->job_error,
                "Select a cmake-clang-v1 toolchain zip, or enable automatic download.");
        return;
    }
    // An update comes first, then download, then zip: with both a zip chosen and download enabled,
    // the mode is 1 and the zip is not used.
    const int mode = update ? 2 : m->toolchain_download ? 1 : 0;
    static const char* const kStatus[3] = {"Installing toolchain from zip\xE2\x80\xA6",
                                           "Downloading portable cmake/clang\xE2\x80\xA6",
                                           "Downloading toolchain update\xE2\x80\xA6"};
    start_job(m, 2, m->toolchain_zip_path, update ? "Updating build tools\xE2\x80\xA6" : "Installing build tools\xE2\x80\xA6",
              kStatus[mode], mode);
}

void launcher_model_skip_toolchain_update(LauncherModel* m) {
    if (!m || !m->toolchain_ready || !m->toolchain_update_available) return;
    // Both start_ensure_toolchain and can_advance_toolchain read this flag, so the update stops
    // holding up the wizard.
    m->toolchain_update_skipped = 1;
    m->setup_step = 1;
    m->job_error[0] = 0;
    lm_copy(m->job_status, sizeof m->job_status, "Keeping current toolchain \xE2\x80\x94 continue with BIOS and disc.");
}

bool launcher_model_can_advance_toolchain(const LauncherModel* m) {
    if (!m) return false;
    if (!m->offers_toolchain) return true;
    if (m->job_running) return false;
    if (m->toolchain_ready && (!m->toolchain_update_available || m->toolchain_update_skipped)) return true;
    // True also when an install could be started from here, so a true result does not mean the
    // tools are ready.
    return m->toolchain_download || m->toolchain_zip_path[0];
}

void launcher_model_request_pgo_optimize(LauncherModel* m) {
    // Only opens the question; the job starts in the accept method.
    if (m && !m->job_running && m->pgo_optimize) m->pgo_confirm_open = 1;
}
void launcher_model_pgo_confirm_cancel(LauncherModel* m) {
    if (m) m->pgo_confirm_open = 0;
}
void launcher_model_pgo_confirm_accept(LauncherModel* m) {
    if (!m || !m->pgo_optimize) return;
    // Closed before the disc check, so the error is not hidden behind the dialog.
    m->pgo_confirm_open = 0;
    if (!m->rom_path[0]) {
        lm_copy(m->job_error, sizeof m->job_error, "Select a disc image before optimizing FMV.");
        return;
    }
    start_job(m, 3, m->rom_path, "Optimize FMV Playback",
              text_or(m->pgo_busy_text, "Optimizing FMV (instrument \xE2\x86\x92 train \xE2\x86\x92 rebuild)\xE2\x80\xA6"));
}

void launcher_model_request_fmv_timing_optimize(LauncherModel* m) {
    if (m && !m->job_running && m->fmv_timing_optimize) m->fmv_timing_confirm_open = 1;
}
void launcher_model_fmv_timing_confirm_cancel(LauncherModel* m) {
    if (m) m->fmv_timing_confirm_open = 0;
}
void launcher_model_fmv_timing_confirm_accept(LauncherModel* m) {
    if (!m) return;
    m->fmv_timing_confirm_open = 0;
    if (!m->rom_path[0]) {
        lm_copy(m->job_error, sizeof m->job_error, "Select a disc image before applying FMV timing.");
        return;
    }
    // The worker reports a missing timing job as the job's own failure.
    start_job(m, 4, m->rom_path, "Apply FMV Timing Opt",
              text_or(m->fmv_timing_busy_text, "Regenerating sources and rebuilding\xE2\x80\xA6"));
}

void launcher_model_poll_prepare_disc(LauncherModel* m) {
    if (!m || !m->job_running) return;
    // Adds 0.02 per poll and wraps past 1, so the spinner's speed follows the frame rate.
    m->job_spinner += 0.02f;
    if (m->job_spinner > 1.0f) m->job_spinner = 0.0f;
    char output[512], message[256];
    int kind = 0;
    bool ok = false;
    {
        std::lock_guard<std::mutex> g(prep_lock());
        // The slot may belong to another model, whose result must not be taken here.
        if (g_prep_job.model != m) return;
        if (g_prep_job.progress_dirty) {
            // A negative fraction leaves the bar where it was, while the text below can still
            // change.
            if (g_prep_job.progress >= 0.0f) m->job_progress = g_prep_job.progress;
            if (g_prep_job.progress_text[0]) lm_copy(m->job_status, sizeof m->job_status, g_prep_job.progress_text);
            g_prep_job.progress_dirty = 0;
        }
        if (!g_prep_job.done) return;
        // The result is copied out so the lock is released before apply_result runs; that may call
        // start_job, which locks the same mutex.
        lm_copy(output, sizeof output, g_prep_job.output_path);
        lm_copy(message, sizeof message, g_prep_job.message);
        kind = g_prep_job.kind;
        ok = g_prep_job.succeeded != 0;
        g_prep_job.model = nullptr;
    }
    // Cleared before apply_result so that a generate can start its rebuild at once.
    m->job_running = 0;
    m->job_progress = -1.0f;
    apply_result(m, kind, ok, output, message);
}

// Waits for the worker only, for 20000 rounds of at least 1 ms, so about 20 seconds or more, and
// returns silently if time runs out. The result still needs a poll to reach the model.
void launcher_model_wait_job_for_tests(void) {
    for (int i = 0; i < 20000; ++i) {
        {
            std::lock_guard<std::mutex> g(prep_lock());
            if (!g_worker_busy) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Starts the generate that a changed BIOS calls for. When it cannot start, it either undoes the
// uncommitted BIOS choice or reopens the wizard at the step that needs attention.
void lm_bios_kick_generate(LauncherModel* m) {
    if (!m || m->job_running) return;
    if (!m->offers_codegen) {
        lm_bios_revert_uncommitted(m);
        m->bios_regen_pending = 0;
        return;
    }
    // The dialogs close first; the branches below reopen the wizard where something is still
    // needed.
    m->setup_open = 0;
    m->bios_confirm_open = 0;
    m->bios_play_prompt_open = 0;
    if (m->offers_toolchain) {
        if (m->toolchain_is_ready && m->toolchain_is_ready()) m->toolchain_ready = 1;
        if (!m->toolchain_ready) {
            // The wizard opens at the tools step with the BIOS choice kept if generating is wanted
            // or required; otherwise the choice is reverted.
            if (m->bios_regen_pending || m->generate_required) {
                m->setup_open = 1;
                m->setup_step = 0;
                m->bios_regen_pending = 0;
            } else {
                m->bios_regen_pending = 0;
                lm_bios_revert_uncommitted(m);
            }
            return;
        }
    }
    // bios_regen_pending stays set on this path, so a failing job can find its way back to the
    // wizard through reopen_after_failure.
    if (m->rom_path[0] && has_generate(m)) {
        lm_persist_setup_sidecars(m);
        char path[512];
        lm_copy(path, sizeof path, m->rom_path);
        launcher_model_start_prepare_disc(m, path);
        return;
    }
    lm_bios_revert_uncommitted(m);
    m->bios_regen_pending = 0;
    m->setup_open = 1;
    m->setup_step = 1;
}

// ---- wizard predicates --------------------------------------------------------------------

bool launcher_model_setup_media_confirm_only(const LauncherModel* m) {
    return m && m->offers_codegen && !m->generate_required && has_generate(m);
}

bool launcher_model_setup_needs_bios_regen(const LauncherModel* m) {
    return m && m->offers_codegen && m->offers_bios_choice && m->settings.bios_path[0] && m->bios_needs_generate;
}

const char* launcher_model_setup_bios_regen_blocker(const LauncherModel* m) {
    // Null has two meanings, no regeneration needed or nothing in its way, which is why
    // can_start_bios_regen tests both. The checks run in order and the first obstacle found is the
    // one reported.
    if (!launcher_model_setup_needs_bios_regen(m)) return nullptr;
    if (m->job_running) return "Wait for the current job to finish";
    if (!has_generate(m)) return "Generate is unavailable (project/SDK not found)";
    if (!m->rom_present || std::strcmp(m->rom_size_text, "--") == 0) return "Select a disc image first";
    for (int i = 0; i < m->disc_count; ++i)
        if (!launcher_model_disc_ready(m, i)) return "Locate every disc of the set first";
    if (m->disc_info.verdict == 0 || m->disc_info.verdict == 3) return "Disc image not accepted";
    return nullptr;
}

bool launcher_model_can_start_bios_regen(const LauncherModel* m) {
    return launcher_model_setup_needs_bios_regen(m) && !launcher_model_setup_bios_regen_blocker(m);
}

void launcher_model_setup_start_bios_regen(LauncherModel* m) {
    if (!launcher_model_can_start_bios_regen(m)) return;
    // Has to be recorded before the call, because lm_bios_kick_generate closes the wizard.
    if (m->setup_open) m->bios_regen_pending = 1;
    lm_bios_kick_generate(m);
}

bool launcher_model_can_finish_setup(const LauncherModel* m) {
    if (!m || m->job_running || !m->rom_present) return false;
    if (m->offers_bios_choice && !m->bios_ok) return false;
    for (int i = 0; i < m->disc_count; ++i)
        if (!launcher_model_disc_ready(m, i)) return false;
    // Where generated sources are required, a selected disc is not enough: a job must have set
    // prepared_ready first.
    if (m->generate_required && !m->prepared_ready) return false;
    if (m->profile && m->profile->uses_disc_identity) {
        // Verdicts 0 and 3 are the refused ones; 1 and 2 pass here.
        if (m->disc_info.verdict == 0 || m->disc_info.verdict == 3) return false;
        if (m->offers_netplay && !m->disc_info.netplay_disc_ok) return false;
    }
    return true;
}

void launcher_model_finish_setup(LauncherModel* m) {
    if (!launcher_model_can_finish_setup(m)) return;
    lm_persist_setup_sidecars(m);
    m->setup_open = 0;
    m->job_status[0] = 0;
    m->job_error[0] = 0;
}

bool launcher_model_can_launch(const LauncherModel* m) {
    if (!m || !m->rom_present || std::strcmp(m->rom_size_text, "--") == 0) return false;
    // A patch that is switched on without a file blocks the launch instead of being ignored.
    if (m->settings.rom_patch_enabled && !m->settings.rom_patch_path[0]) return false;
    if (m->profile && m->profile->uses_disc_identity) {
        if (m->disc_info.verdict == 0 || m->disc_info.verdict == 3) return false;
    } else {
        // A checksum counts only if the game supplies expected values, but each kind supplied must
        // match: a correct CRC32 with a wrong SHA-256 is refused. With none supplied, any present
        // ROM passes.
        if (m->rom_crc32_known && !m->rom_crc_ok) return false;
        if (m->rom_sha256_count && !m->rom_sha256_ok) return false;
        if (m->rom_sha1_count && !m->rom_sha1_ok) return false;
    }
    if (m->offers_bios_choice && !m->bios_ok) return false;
    return !m->job_running;
}

bool launcher_model_netplay_disc_ok(const LauncherModel* m) {
    if (!m || !m->offers_netplay) return false;
    // Systems without disc identity pass on the netplay offer alone. A model with no profile goes
    // on to the disc checks.
    if (m->profile && !m->profile->uses_disc_identity) return true;
    // Stricter than can_launch, which also accepts verdict 2: netplay needs verdict 1, the disc's
    // own netplay flag and a non-empty title.
    return m->rom_present && m->disc_info.verdict == 1 && m->disc_info.netplay_disc_ok && m->title && m->title[0];
}
