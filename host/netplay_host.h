// The host's side of a netplay match: the settings record filled from the defaults, the
// environment and the command line; the services the session driver asks of the program
// (devices, window events, scripted pads, the process end); and the match's start before
// the guest runs.
#pragma once

#include <string>

#include "host/cmdline.h"
#include "netplay/session/netplay.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/session_port.h"

namespace kv::host {

// The record of this run (enabled 0: no netplay).
extern PsxNetplayConfig g_netplay_config;

// Defaults, then the environment, then the command line.
void netplay_configure(const StartupOptions& opts);
// The netplay slots of the session port, when a match was asked for.
void netplay_fill_session_port(SessionPort& port);
// Starts the match once the machine is up and blocks until tick 0 is admitted; false (after
// its message) when it cannot start. `identity` names the disc and the BIOS.
bool netplay_begin(CPUState& cpu, const std::string& identity);

}  // namespace kv::host
