// Locating runtime files, the BIOS image and the disc image; matching a BIOS file against
// the registered BIOS images; the one-line side-car files "bios.cfg" and "disc.cfg".
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "host/host_services.h"

extern bool g_headless;                  // no window and no message boxes
extern const char* g_active_config_path;  // the game description in use, or null

// Executable folder: the running image's folder, else $APPIMAGE's, else argv[0]'s, else ".".
std::filesystem::path exe_dir_from_argv(const char* argv0);

// Side-car files next to the executable: one path on the first line.
std::filesystem::path sidecar_cfg_path(const char* argv0, const char* name);
std::string read_cached_path(const char* argv0, const char* name);
void write_cached_path(const char* argv0, const char* name, const std::string& path);

// The nearest folder at or above `start` that contains `name`, else empty.
std::filesystem::path find_upward(const std::filesystem::path& start, const std::filesystem::path& name);

// An existing runtime file ("game.toml", a configured disc): the name as given, beside the
// executable, or in a folder between the executable and the project that holds it (never
// above that project). Empty when not found.
std::filesystem::path resolve_existing_runtime_path(const std::filesystem::path& name, const char* argv0);
// The folder part of that search, from a given executable folder.
std::filesystem::path find_runtime_file_near(const std::filesystem::path& exe_dir, const std::filesystem::path& name);

// A BIOS image by path or model name, searched near the executable. Empty when not found.
std::filesystem::path resolve_bios_path(const std::string& name, const char* argv0);

// A retail BIOS in the usual folders at or above the executable, canonical; else empty.
std::filesystem::path discover_retail_bios_near(const char* argv0);
std::filesystem::path discover_retail_bios_from(const std::filesystem::path& exe_dir);

// "SCPH-1001 (512 KB)"-style list of the retail images this build accepts.
std::string bios_accepted_images();

// Matches the file against the registered images and activates the match. A mismatch is
// reported ("BIOS Mismatch") and gives false.
bool validate_bios_for_launch(const std::filesystem::path& path);

// The BIOS a netplay match requires by its session token ("openbios", "scph1001").
bool resolve_match_session_bios_path(const std::string& selected, const std::string& configured_name,
                                     const std::string& session_token, const char* argv0,
                                     std::string& out_path);

// The absolute path of the image to mount: a cue sheet whole (its CD audio tracks and the
// track table the disc's identity fingerprints), a payload file as the cue sheet that owns it,
// an unusable cue sheet as the payload it falls back to. A substitution is said on standard
// output, a fall-back (no CD audio) on standard error; a path that resolves to nothing stays.
std::filesystem::path normalize_disc_path_for_launch(const std::filesystem::path& path);

struct DiscCheck {
    bool identified = false;   // the image was opened and recognised
    bool header_read = false;  // the disc header could be read
    bool serial_ok = true;     // the boot serial matches (true when none is expected)
    std::string text;          // error or warning
};
DiscCheck validate_disc_image(const std::filesystem::path& disc, const std::string& expected_serial);
bool validate_disc_for_launch(const std::filesystem::path& disc, const std::string& expected_serial);

// "(USA)", "(Europe)", "(Japan)" or empty.
std::string region_label_from_serial(const std::string& serial);

// Asks for a file. This program has no file dialog: it explains how to supply the file and
// returns false.
bool pick_runtime_file(const std::string& title, const char* filter, std::string& out_path,
                       const char* option_name);

// Writes "%s: %s\n" (caption, text) to standard error and, once the program has allowed
// boxes (a display and not headless), shows the text in a message box and waits for it to be
// dismissed. `info` picks the information icon instead of the warning one.
void host_message_box(const char* caption, const std::string& text, bool info = false);
// The program allows boxes once it knows it has a display; off until then (tests, tools).
void host_message_boxes_enable(bool on);

std::string trim_copy(const std::string& text);

namespace KelvarothV4 {
std::string bios_model_token(const std::filesystem::path& path);
bool bios_name_matches(const std::filesystem::path& path, const std::string& token);
std::string normalize_launcher_device(const std::string& text);
}  // namespace KelvarothV4
