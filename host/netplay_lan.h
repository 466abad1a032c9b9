// The LAN lobby's side of the host's netplay callbacks: every slot decides per call between the
// LAN lobby (while this process hosts or has joined one) and the online lobby client.
#pragma once

#include <string>

#include "launcher/launcher_netplay.h"

namespace kv::host {

// Puts the LAN routing in front of the table's slots (once; the online functions stay behind).
void netplay_lan_route(RecompLauncherCNetplayCallbacks& t);
// Publishes what this machine's BIOS images allow (psx_lobby_set_bios_offer): the built-in
// image when the build allows it, a retail dump given, cached in "bios.cfg" or found near the
// executable, and which one the player prefers.
void qe_np_refresh_bios_offer(const char* bios_path);
// The game name LAN lobbies carry.
void netplay_lan_set_game(const std::string& game);

// With KV_TEST_LAN_SCRIPT set: walks a LAN lobby through the callbacks until a launch record
// arrives and makes it this run's match. 0 when nothing was asked or the launch is set, 1 when
// a step failed (after a message naming it), 2 when the script ended without a match.
int lan_script_run();

}  // namespace kv::host
