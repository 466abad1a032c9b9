// Game options: small values the game keeps in guest RAM (a menu choice, a volume) that are
// kept across runs. game_options.toml describes them; a plain "name=value" file named after
// the game holds their values between runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace KelvarothV4 {

struct GameOption {
    std::string name;            // key in the values file
    uint32_t addr = 0;           // guest address of the value
    int32_t size = 1;            // bytes, 1 or 2
    uint32_t init_store_pc = 0;  // guest address of the first store; 0 when not given
    bool has_range = false;      // set when the description gives `max`
    int64_t min = 0;
    int64_t max = 0;
};

struct GameOptions {
    std::vector<GameOption> options;  // in file order
};

// Reads game_options.toml. An empty path or a path naming nothing gives no options; any
// other problem throws (std::runtime_error, or the TOML library's own exception for a syntax
// error, a missing key or a wrong type).
GameOptions load_game_options(const std::filesystem::path& path);

// The values file for a game: `dir` / "<id>.options", the id reduced to a plain file name
// (path separators and control characters become "_"; an empty id is "game"), so an id can
// never name a file outside `dir`.
std::filesystem::path game_options_values_path(const std::filesystem::path& dir,
                                               std::string_view game_id);

}  // namespace KelvarothV4

// Longest values-file path accepted; a longer one is refused rather than cut.
inline constexpr size_t kGameOptionsMaxPath = 1023;
inline constexpr int kGameOptionsMaxCount = 32;

// The persistence side has C linkage like the other runtime services that translated code
// may call.
extern "C" {

// Arms persistence for up to 32 options and reads their saved values from `path`. A name
// missing from `names` (or no `names` at all) is "f"; names are cut to 31 characters.
// Without `mins`/`maxs` the bounds are the whole signed 32-bit range. A null path, a count
// of 0 or less, or a path longer than kGameOptionsMaxPath leaves persistence off. Returns
// the number of armed options.
int game_options_configure(const char* path, const uint32_t* addrs, const int32_t* widths,
                           const char* const* names, const int32_t* mins, const int32_t* maxs,
                           int count);

// Store hook: the saved value for an armed option at `addr` (any of its KUSEG/KSEG0/KSEG1
// forms), else `value` unchanged.
uint32_t psx_game_option_store(uint32_t addr, uint32_t value);

// Where the values are read from guest memory (the bus's byte read); until it is set
// nothing is read and nothing is saved.
void game_options_set_guest_reader(uint8_t (*read_byte)(uint32_t addr));

// Writes the current guest values of the armed options to the values file (through a
// temporary file, so a failed write keeps the previous values).
void game_options_save_now();

// Diagnostics as one JSON object, written with snprintf semantics: at most cap - 1
// characters and a terminating zero; returns the length of the whole text.
int game_options_debug_json(char* buf, size_t cap);

}  // extern "C"
