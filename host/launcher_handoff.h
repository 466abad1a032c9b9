// The host's hand-off to and from the launcher window: deciding whether it runs, filling the
// settings record and the descriptor, running it, and applying what the user chose (settings
// saved to settings.toml, the BIOS and disc caches, the [controller] upsert) before the mods
// are committed and the machine comes up. Main thread only.
#pragma once

#include <filesystem>
#include <string>

#include "config/user_settings.h"
#include "host/cmdline.h"
#include "host/startup_config.h"
#include "launcher/recomp_launcher_c.h"

namespace kv::host {

// Whether the launcher is to run (the force switch wins over every reason to skip it).
bool launcher_wanted(const StartupOptions& opts, const StartupState& st);

// The settings snapshot as start-up left it (what settings.toml receives after the launcher).
KelvarothV4::UserSettings launcher_settings_snapshot(const StartupState& st);
// The launcher's settings record filled from a snapshot.
void launcher_fill_settings(const KelvarothV4::UserSettings& snap, const StartupState& st,
                            RecompLauncherCSettings& rec);
// The record's choices applied to the snapshot (the snapshot's entries become present).
void launcher_apply_record(const RecompLauncherCSettings& rec, const StartupState& st,
                           KelvarothV4::UserSettings& snap);

// Runs the launcher when wanted (always for a `rematch`, after a lobby's match). Returns -1 to go
// on to the machine (played, skipped or no window), else the status `main` ends with (closed:
// 0, relaunch: 1; after a match any other end of the window is 0 too).
int run_launcher_handoff(StartupOptions& opts, StartupState& st, const char* argv0,
                         const std::filesystem::path& exe_dir, bool rematch = false);

// The BIOS of a lobby's next match by the lobby's session BIOS token (the built-in image, or a
// validated retail dump found here); false (after a message) when the lobby requires a retail
// dump this machine lacks. Without netplay or a token, the launcher's choice stands.
bool choose_rematch_session_bios(StartupOptions& opts, const char* argv0);

}  // namespace kv::host
