// The mod runtime: the one plan fixed for a run of the game (resolved from the user's
// selection for the chosen disc), its application to the running game (guarded executable
// writes at the game's entry and after save-state loads, disc sector patches), the hooks of
// the plan's plug-ins and the services plug-in code calls. Main thread only.
#pragma once

#include "mods/mod_registry.h"
#include "mods/mod_resolution.h"

#include <cstdint>
#include <filesystem>
#include <string>

struct CPUState;

namespace KelvarothV4 {

// What the runtime asks of the running machine. The host installs the guest's bus, code
// tracking, arenas and display read-outs; an empty slot reads 0 and does nothing.
struct ModGuestAccess {
    uint8_t (*read8)(uint32_t addr);
    uint16_t (*read16)(uint32_t addr);
    uint32_t (*read32)(uint32_t addr);
    void (*write8)(uint32_t addr, uint8_t value);
    void (*write16)(uint32_t addr, uint16_t value);
    void (*write32)(uint32_t addr, uint32_t value);
    // Marks RAM bytes (physical offset, length) as code written at run time.
    void (*mark_code)(uint32_t ram_off, uint32_t len);
    uint32_t (*alloc_memory)(uint32_t size, uint32_t align);
    uint32_t (*alloc_gpu_dma_memory)(uint32_t size, uint32_t align);
    uint32_t (*ws_x_margin)(void);
    uint32_t (*display_width)(void);
    uint32_t (*display_height)(void);
    int (*game_started)(void);
    // Shows a short text to the player (the on-screen message service); may be null.
    void (*notice)(const char* text);
};
// Copied; null empties every slot.
void mod_runtime_set_guest_access(const ModGuestAccess* access);

// What the derived-disc step gets: the plan's derived disc and where it goes.
struct ModDerivedDiscRequest {
    const ModResolution::DerivedDisc& disc;
    std::filesystem::path mods_root;
    std::filesystem::path stock_disc;
    std::string fingerprint;
};
// Builds or reuses the derived image; true with the file to mount, else one sentence.
using ModDerivedDiscBuilder = bool (*)(const ModDerivedDiscRequest& request, std::filesystem::path& image,
                                       std::string& error);
// Without a builder a plan with a derived disc cannot be committed.
void mod_runtime_set_derived_disc_builder(ModDerivedDiscBuilder builder);

bool mod_runtime_initialize(const std::filesystem::path& mods_dir, const std::string& game_id, uint32_t entry_point,
                            const std::filesystem::path& game_exe, std::string* error = nullptr);
bool mod_runtime_commit(const std::filesystem::path& disc_path, std::string* error, bool local_session);
// The executable the game boots (the whole PS-X EXE file: the local one, or the disc's boot
// program). Packages pinned to an executable are matched against its SHA-256 when no local
// executable could be hashed, and the next commits check the plan's main-executable guards
// against its code before anything of the plan applies: a plan whose guards fail there is
// dropped whole (the game boots unmodified, without its disc patches and plug-ins).
void mod_runtime_set_booted_executable(const std::string& exe);
const std::string& mod_runtime_fingerprint();
const std::filesystem::path& mod_runtime_effective_disc_path();
// The plan most recently resolved from the selection, valid or not.
const ModResolution& mod_runtime_preview_plan();
const std::string& mod_runtime_last_error();

// Image fingerprint: SHA-256 of the data file (every raw sector of a CHD); an empty path gives
// true with an empty digest.
bool sha256_file(const std::filesystem::path& image, std::string& digest, std::string* error);
// The raw image behind a disc path: the first FILE of a cue sheet, else the path itself;
// empty with the reason on failure.
std::filesystem::path raw_image_path(const std::filesystem::path& disc, std::string* error);

// Applying the plan.
void mod_runtime_on_dispatch(uint32_t addr);
void mod_runtime_on_savestate_loaded();
void mod_runtime_enable_disc_patches();
void mod_runtime_patch_disc_sector(uint32_t sector, int raw, uint8_t* buffer, uint32_t size);

// The committed plan's plug-in hooks.
void mod_runtime_activate_plugins();
void mod_runtime_on_vblank();

// Hooks at guest function entries (compared exactly with the address entered).
using ModFunctionEntryCallback = void (*)(CPUState* cpu, uint32_t addr);
void mod_clear_function_entry_plugins_for_tests();
void mod_invoke_activation_plugin(std::string_view id);
void mod_invoke_vblank_plugin(std::string_view id);

}  // namespace KelvarothV4

extern "C" {

int psx_mod_register_activation_plugin(const char* id, void (*hook)(void));
int psx_mod_register_vblank_plugin(const char* id, void (*hook)(void));
int psx_mod_register_function_entry_plugin(const char* name, uint32_t addr, void (*callback)(CPUState*, uint32_t));
// Every callback registered for exactly this address, in registration order.
void mod_runtime_function_entry(CPUState* cpu, uint32_t addr);

int psx_mod_option_value(const char* package_id, const char* feature_id, const char* option_id, char* out,
                         uint32_t size);
int psx_mod_current_resource_path(const char* resource_id, char* out, uint32_t size);
uint8_t psx_mod_read_byte(uint32_t addr);
uint16_t psx_mod_read_half(uint32_t addr);
uint32_t psx_mod_read_word(uint32_t addr);
void psx_mod_write_byte(uint32_t addr, uint8_t value);
void psx_mod_write_half(uint32_t addr, uint16_t value);
void psx_mod_write_word(uint32_t addr, uint32_t value);
void psx_mod_write_code_word(uint32_t addr, uint32_t value);
uint32_t psx_mod_alloc_guest_memory(uint32_t size, uint32_t align);
uint32_t psx_mod_alloc_gpu_dma_memory(uint32_t size, uint32_t align);
uint32_t psx_mod_widescreen_x_margin(void);
uint32_t psx_mod_display_width(void);
uint32_t psx_mod_display_height(void);
int psx_mod_game_started(void);

}  // extern "C"
