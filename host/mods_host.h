// The host's side of the mod runtime: start-up over the "mods" folder beside the program, the
// commit of the selection for the disc a session boots, plug-in activation and the overrides
// the plug-ins leave, and the machine services the runtime and the core's session port use.
#pragma once

#include <filesystem>

#include "host/startup_config.h"

struct SessionPort;

namespace kv::host {

// Initialises the mod runtime; a failure is reported and the run goes on without mods.
void mods_startup(const std::filesystem::path& exe_dir, const StartupState& st);

// Commits the selection for `disc` and gives the image to mount (the mods' derived disc, else
// `disc`). The first commit of the process also activates the plan's plug-ins and applies what
// they set (pad modes into `st`, load acceleration). False after the message when the
// selection cannot be committed.
bool mods_commit(const std::filesystem::path& disc, StartupState& st, std::filesystem::path& mount);

// The mods' slots of the core's session port.
void mods_fill_session_port(SessionPort& port);

// Disc speed after the mods' override: the divisor, and the instant budget (0: keep).
int mods_disc_speed_divisor(int configured);
int mods_disc_instant_rate(int configured);

}  // namespace kv::host
