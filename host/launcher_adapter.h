// The host's side of the launcher's checks: the BIOS, disc and memory-card callbacks the
// launcher descriptor carries (verify_bios, verify_disc, inspect_memcard), the binding-file
// paths handed to the launcher, and the netplay session BIOS token. Each check fills the
// launcher's result record and never throws; a failure is a message in the record. Main
// thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "launcher/recomp_launcher_c.h"
#include "runtime/disc/disc_identity.h"

namespace kv::host {

// What the checks know of the game, set once the game description is read.
struct LauncherGameFacts {
    const char* argv0 = "";
    std::string expected_serial;
    bool has_crc = false;
    uint32_t expected_crc = 0;
    int players = 1;
    KelvarothV4::NetplayDiscExpect netplay_expect;
};
void launcher_adapter_set_game(const LauncherGameFacts& facts);

// Fingerprint and netplay flag of the last verified disc (empty and false without netplay).
const std::string& launcher_adapter_session_disc_fp();
bool launcher_adapter_session_netplay_disc_ok();
// The session BIOS token a netplay match settled on: "openbios", "scph1001" or empty.
const char* launcher_adapter_session_bios();
// The binding files beside the executable, as set by qe_rui_set_sidecar_paths.
const std::string& launcher_adapter_keybinds_path();
const std::string& launcher_adapter_config_ini_path();

struct StartupState;
// Runs the three checks on the run's BIOS, disc and memory cards and reports each verdict on
// standard output (standard error for an unusable choice), as the launcher would show them.
void report_launcher_checks(const std::string& bios, const std::filesystem::path& disc, const StartupState& st);

}  // namespace kv::host

extern "C" {
int qe_bios_verify(const char* path, RecompLauncherCBiosVerify* out);
int qe_disc_verify(const char* path, RecompLauncherCDiscVerify* out);
int qe_memcard_inspect(const char* path, RecompLauncherCMemcard* out);
void qe_rui_set_sidecar_paths(const char* argv0);
void qe_np_set_session_bios_token(const char* token);
}
