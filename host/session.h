// The BIOS and disc choice made once per process, the emulation session (machine bring-up
// in its fixed order, the guest run) and the exit path.
#pragma once

#include <filesystem>
#include <string>

#include "host/cmdline.h"
#include "host/startup_config.h"
#include "runtime/core/cpu_state.h"

// Game name shown in the prompts ("Kelvaroth" unless the game description names one).
extern std::string s_picker_game_name;
// Place of the built-in BIOS image relative to the executable.
extern std::string s_bundled_bios_rel;

// Stops the runtime's long-lived services; only when the process ends. 0, or 1 when a memory
// card could not be saved (named on standard error): the run's saves to it are lost.
int shutdown_runtime();

// Writes every changed memory card; 0 when all reached their files and none was lost earlier
// in this process, else 1 (each card that did not is named on standard error).
int save_cards_before_exit();

namespace kv::host {

// The BIOS the sessions boot, activated; empty (after "no BIOS selected") when there is none.
std::string choose_bios(const StartupOptions& opts, const char* argv0);

// The disc the sessions mount. False (after "no disc image selected") when a game
// description is in use and no acceptable disc was found; `disc` stays empty without one.
bool choose_disc(const StartupOptions& opts, const StartupState& st, const char* argv0, std::filesystem::path& disc);

// --dump-frame: when not empty, the exit path writes the last displayed frame there as PNG.
extern std::string g_dump_frame_path;

// run_session's result for a lobby match that ended: the launcher opens in that lobby again.
constexpr int kSessionBackToLobby = -2;

// One emulation session from reset to the guest loop's return; returns the process status
// (1 when the requested last frame could not be written), or kSessionBackToLobby.
int run_session(const std::string& bios_path, const std::filesystem::path& disc, const StartupState& st,
                CPUState& cpu);

// The host's work at every emulated vertical blank (registered with the GPU at bring-up):
// counts the frame, and ends the run when a stop signal is pending (status 0).
void vblank_frame();

// The video settings handed to the active back-end at bring-up: scale (read back), texture
// filter, scanlines, movie filter, screen colour model and the precise-geometry switches.
void apply_video_settings();

// PSX_FRAME_LIMIT ended the guest loop: the run ends, in a window too.
extern bool g_frame_limit_reached;

// "psx_cps_exit_trace.json" in the working folder.
void write_exit_trace(const CPUState& cpu);

}  // namespace kv::host
