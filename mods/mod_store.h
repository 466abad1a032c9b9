// The mod package store: the mods root, the catalogue of installed package versions, the
// user's selection with its state file, ZIP installation and removal, and the resolver that
// turns the selection into one plan. A plain value: copies hold the whole catalogue and
// selection. Not shared between threads.
#pragma once

#include "mods/mod_model.h"
#include "mods/mod_resolution.h"

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace KelvarothV4 {

class ModPackageManager {
public:
    ModPackageManager() : ModPackageManager(std::filesystem::path()) {}
    explicit ModPackageManager(std::filesystem::path root) : root_(std::move(root)) {}

    // Replaces the root and empties the catalogue and the selection.
    void set_root(std::filesystem::path root);
    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path installed_root() const { return root_ / "installed"; }
    std::filesystem::path bundled_root() const { return root_ / "bundled"; }

    static bool read_manifest(const std::filesystem::path& path, ModPackage& package, std::string* error);

    // Rebuilds the catalogue from "bundled" and then "installed", after moving the legacy
    // "packages" folder into "installed".
    bool scan(std::string* error);
    bool scan_root(const std::filesystem::path& folder, ModPackageOrigin origin, std::string* error);
    void migrate_legacy_root();

    bool load_state(std::string* error);
    bool save_state(std::string* error) const;

    bool install_archive(const std::filesystem::path& archive, std::string* id, std::string* version,
                         std::string* error);
    bool remove_version(const std::string& id, const std::string& version, std::string* error);

    const ModPackage* selected_package(const std::string& id) const;
    const ModFeature* selected_feature(const std::string& id, const std::string& feature_id) const;
    bool feature_enabled(const std::string& id, const std::string& feature_id) const;
    std::string feature_option_value(const std::string& id, const std::string& feature_id,
                                     const std::string& option_id) const;
    std::filesystem::path feature_resource_path(const std::string& id, const std::string& feature_id,
                                                const std::string& resource_id) const;
    bool set_enabled(const std::string& id, bool enabled, std::string* error);
    bool select_version(const std::string& id, const std::string& version, std::string* error);
    bool set_option(const std::string& id, const std::string& option_id, const std::string& value, std::string* error);
    bool set_feature_enabled(const std::string& id, const std::string& feature_id, bool enabled, std::string* error);
    bool set_feature_option(const std::string& id, const std::string& feature_id, const std::string& option_id,
                            const std::string& value, std::string* error);
    bool set_feature_resource_path(const std::string& id, const std::string& feature_id,
                                   const std::string& resource_id, const std::filesystem::path& path,
                                   std::string* error);

    // Never throws: problems are the result's errors.
    ModResolution resolve(const std::string& game_id, const std::string& exe_sha256,
                          const std::string& disc_sha256) const;

    const ModCatalogue& packages() const { return packages_; }
    const ModSelections& selections() const { return selections_; }
    const std::vector<std::string>& diagnostics() const { return diagnostics_; }
    bool developer_channel_available() const { return developer_channel_available_; }
    void set_developer_channel_available(bool available) { developer_channel_available_ = available; }

private:
    const ModSelection& selection_of(const std::string& id) const;

    std::filesystem::path root_;
    bool developer_channel_available_ = true;
    std::vector<std::string> diagnostics_;
    ModCatalogue packages_;
    ModSelections selections_;
};

// Version ordering and ranges shared by the store, the installer and the resolver.
int compare_semver(std::string_view a, std::string_view b);
bool version_satisfies(std::string_view version, std::string_view range);
const ModPackage* find_selected(const ModCatalogue& packages, const std::string& id, const ModSelection& selection);
// Removes developer-channel features and everything they own; true when a feature is left.
bool strip_developer_features(ModPackage& package);
// TOML basic-string quoting of the state writer.
std::string quote_toml(std::string_view text);
// A version text that may name one folder: only 0-9, A-Z, a-z, "." and "-".
bool safe_version_folder_name(std::string_view version);

// Selection evaluation over one package and its selection record.
bool mod_feature_on(const ModPackage& package, const ModSelection& selection, const ModFeature& feature);
const ModFeatureSelection* find_feature_selection(const ModPackage& package, const ModSelection& selection,
                                                  std::string_view feature_id);
std::string effective_option_value(const ModPackage& package, const ModSelection& selection,
                                   std::string_view feature_id, std::string_view option_id);
std::filesystem::path effective_resource_path(const ModPackage& package, const ModSelection& selection,
                                              std::string_view feature_id, std::string_view resource_id);
bool conditions_match(const ModPackage& package, const ModSelection& selection, std::string_view feature_id,
                      const ModConditions& conditions);
std::string prospective_option_value(const ModPackage& package, const ModSelection& selection,
                                     std::string_view feature_id, std::string_view option_id,
                                     const std::string* proposed_feature = nullptr,
                                     const std::string* proposed_option = nullptr,
                                     const std::string* proposed_value = nullptr);
bool runtime_constraint_satisfied(const ModPackage& package, const ModSelection& selection,
                                  const ModConstraint& constraint, std::string* error);
bool package_constraints_satisfied(const ModPackage& package, const ModSelection& selection,
                                   std::string* failed_feature, std::string* message);
bool apply_feature_requirements(const ModPackage& package, ModSelection& selection, const std::string& feature_id,
                                std::set<std::string>& visiting, std::string* error);
void cascade_unsatisfied_feature_requirements(const ModPackage& package, ModSelection& selection);

}  // namespace KelvarothV4
