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

// Runs the launcher when wanted. Returns -1 to go on to the machine (played, skipped or no
// window), else the status `main` ends with (closed: 0, relaunch: 1).
int run_launcher_handoff(StartupOptions& opts, StartupState& st, const char* argv0,
                         const std::filesystem::path& exe_dir);

}  // namespace kv::host
