// The host's netplay callbacks for the launcher (the online lobby: connection, lists, lobbies,
// seats, chat, match options and the launch record), the match settings taken from a launch
// record, and a headless driver that walks the same callbacks from a script (a test switch).
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "launcher/launcher_netplay.h"
#include "netplay/lobby/psx_lobby.h"
#include "netplay/session/netplay.h"

namespace kv::host {

// The one table; main stores its non-static slots before the launcher opens.
extern RecompLauncherCNetplayCallbacks g_lnch_netplay_callbacks;
void netplay_callbacks_install();

// What the callbacks know of the game and the program's files.
void netplay_lobby_set_game(const std::string& game_name, int players, const std::filesystem::path& settings_path);

// Whether the installed mods (through the provider) can run a lobby's package at a version;
// when not, the reason ("not installed", "version mismatch", the package's own status).
int lobby_mod_package_usable(const RecompLauncherCModProvider* mp, const char* id, const char* version, char* status,
                             size_t size);

// The enabled mods (through the provider) as the match capabilities' mod list and portable
// plan fingerprint; false, with the caps carrying no mods, when the plan cannot be published.
bool qe_np_fill_caps_mod_plan(PsxLobbyMatchCaps* caps);

// The match a launch record describes, as the session driver's settings; false (after a
// message) when the record is not valid.
bool netplay_config_from_launch(const RecompLauncherCNetplayLaunch& launch, PsxNetplayConfig* cfg);

// With KV_TEST_LOBBY_SCRIPT set: runs its steps through the callbacks until a launch record
// arrives and makes it this run's match. True when nothing was asked or the launch is set;
// false (after a message naming the step) when a step failed or timed out.
bool lobby_script_run();
// Pumps the netplay callbacks until `done` holds; false after the scripted runs' step wait.
bool netplay_script_wait(const std::function<bool()>& done);
// A script line's step word and the rest after one blank; false for blank and comment lines.
bool netplay_script_split(const std::string& line, std::string& step, std::string& rest);
// The steps both lobby scripts know (wait_members N, chat TEXT, wait_chat N): true when `step`
// is one of them, with its result in `*ok`.
bool netplay_script_common_step(const std::string& step, const std::string& rest, bool* ok);
// Back in the lobby after the match numbered `played`: not ready, no launch pending, the match's
// signals and session BIOS token forgotten, a LAN lobby open for the next start.
void netplay_lobby_after_match(uint32_t played);
// The player closed the launcher between matches: the lobby is left and its server link closed.
void netplay_lobby_leave_and_disconnect();
// The lobby's chat and the launch record's essentials on standard output (a match begins).
void lobby_print_launch(const RecompLauncherCNetplayLaunch& rec);

}  // namespace kv::host
