// The mod runtime's one state record, shared by every mod entry point.
#pragma once

#include "mods/mod_store.h"
#include "mods/runtime/mod_runtime.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace KelvarothV4 {

enum class ModEntryState { pending, applied, rejected };

// Sector number to the indices of the plan's writes or overlays there, in plan order.
using ModSectorMap = std::map<uint32_t, std::vector<uint64_t>>;

struct RuntimeMods {
    ModPackageManager manager;
    ModResolution committed_plan;
    ModResolution preview_plan;
    ModSectorMap raw_write_sectors;
    ModSectorMap user_write_sectors;
    ModSectorMap raw_overlay_sectors;
    ModSectorMap user_overlay_sectors;
    std::string game_id;
    std::string last_error;
    std::string exe_sha256;
    std::string disc_sha256;
    std::filesystem::path disc_path;
    std::filesystem::path derived_disc_path;
    uint32_t entry_pc = 0;
    bool initialized = false;
    ModEntryState entry_state = ModEntryState::pending;
    bool disc_patches_enabled = false;
    bool disc_guard_failed = false;
    const ModResolution::Plugin* current_plugin = nullptr;
    // The booted executable's bytes (empty when unknown), for the guards checked at commit.
    std::string booted_exe;
    // exe_sha256 is the booted executable's (no local executable could be hashed).
    bool exe_from_boot = false;
    // The entry guard refused the plan: nothing of it applies for the rest of the session.
    bool plan_refused = false;
};

// Tells the player a mod failure on screen (standard error has the details).
void mod_runtime_notice(const char* text);

// Both plans, the sector maps and the derived disc emptied; disc patching off; entry pending.
void mod_runtime_drop_plans(RuntimeMods& s);
// Created on first use.
RuntimeMods& mod_runtime_state();
const ModGuestAccess& mod_guest();
// Makes `plan` the committed plan of an initialised runtime, as a commit would.
void mod_runtime_adopt_plan_for_tests(ModResolution plan);

}  // namespace KelvarothV4
