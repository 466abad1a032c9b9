// The host's side of a netplay match: the settings record filled from the defaults, the
// environment and the command line; the services the session driver asks of the program
// (devices, window events, scripted pads, the process end); and the match's start before
// the guest runs.
#pragma once

#include <filesystem>
#include <string>

#include "runtime/disc/disc_identity.h"

#include "host/cmdline.h"
#include "netplay/session/netplay.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/session_port.h"

namespace kv::host {

// The record of this run (enabled 0: no netplay).
extern PsxNetplayConfig g_netplay_config;
// The match was started from a lobby: its end goes back to the launcher, not out of the program.
extern bool g_netplay_from_lobby;
// That lobby's number for the match (its launch record's session id).
extern uint32_t g_netplay_lobby_session;

// Defaults, then the environment, then the command line.
void netplay_configure(const StartupOptions& opts);
// The netplay slots of the session port, when a match was asked for.
void netplay_fill_session_port(SessionPort& port);
// Starts the match once the machine is up and blocks until tick 0 is admitted; false (after
// its message) when it cannot start. `identity` names the disc and the BIOS.
bool netplay_begin(CPUState& cpu, const std::string& identity);

// The serial expected for a disc: the game description's entry for its stem when it lists
// serials per disc (empty when it has none for this one), else the default.
std::string expected_serial_for_disc(const std::filesystem::path& disc, const std::string& default_serial);
// What netplay requires of that disc (the game description's, with its per-disc fingerprint).
KelvarothV4::NetplayDiscExpect netplay_expect_for_disc(const std::filesystem::path& disc);
// False (after a message naming the disc and what it lacks) when a match cannot use the disc.
bool netplay_disc_acceptable(const std::filesystem::path& disc, const std::string& default_serial);

// The split-screen local viewport at launch: on for this peer's seat with its display aspect
// when the game asks for it and a match runs, else off.
void apply_netplay_local_viewport_aspect(int netplay_enabled);
// The seat (0 or 1) whose half of a vertically split picture is shown, or -1.
int netplay_local_viewport_slot();
// Crops packed 32-bit rows in place to the local seat's half; 1 when cropped (width updated).
int crop_present_to_netplay_local_viewport(uint32_t* pixels, int* width, int rows);
// The crop itself: seat 0 keeps columns 0..w/2-1, seat 1 the last w/2, rows packed in place.
int crop_rows_to_half(uint32_t* pixels, int* width, int rows, int seat);

}  // namespace kv::host
