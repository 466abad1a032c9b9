// The mod plan of a netplay match: both machines run the host's selection (its versions,
// features and option values), proven by the portable plan fingerprint; the user's own
// selection is restored whenever that plan cannot be reproduced, and is never saved over.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace KelvarothV4 {

// What the lobby's match capabilities say of the host's mods.
struct ModLobbyPackage {
    std::string id;
    std::string version;
    std::string feats;  // "feature[=option~value+option~value],feature"
};
struct ModLobbyCaps {
    uint32_t version = 0;  // 0: no capabilities
    std::string plan_fp;
    std::vector<ModLobbyPackage> mods;
};
// Reads the current match's capabilities; false when there are none. Installed by the lobby
// client; without one every match is vanilla.
using ModLobbyCapsReader = bool (*)(ModLobbyCaps& caps);
void mod_runtime_set_lobby_caps_reader(ModLobbyCapsReader reader);

bool mod_runtime_commit_for_netplay(const std::filesystem::path& disc_path, std::string* error = nullptr);
bool mod_runtime_clear_for_netplay(std::string* error = nullptr);
std::string mod_runtime_plan_fingerprint_portable();
void mod_runtime_set_session_plan_fp(const std::string& fingerprint);
const std::string& mod_runtime_session_plan_fp();
bool mod_runtime_verify_session_plan_fp(std::string* error = nullptr);

bool feat_csv_wants(std::string_view tokens, std::string_view feature_id);
void feat_token_split(std::string_view token, std::string& feature_id, std::string& settings);

}  // namespace KelvarothV4
