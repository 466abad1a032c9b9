// The user's selection of one package: effective feature states and option values, the
// constraints between them, and the store's operations that change them. Changes are worked
// out on a copy and stored only when every constraint still holds.
#include "mods/mod_store.h"

namespace KelvarothV4 {

namespace fs = std::filesystem;

static bool is_legacy_package(const ModPackage& p) { return p.features.size() == 1 && p.features[0].legacy; }

bool mod_feature_on(const ModPackage& package, const ModSelection& selection, const ModFeature& feature) {
    if (feature.legacy) return selection.enabled;
    (void)package;
    const auto it = selection.features.find(feature.id);
    if (it != selection.features.end() && it->second.enabled) return *it->second.enabled;
    return feature.default_enabled;
}

const ModFeatureSelection* find_feature_selection(const ModPackage& package, const ModSelection& selection,
                                                  std::string_view feature_id) {
    const ModFeature* f = find_feature(package, feature_id);
    if (!f || f->legacy) return nullptr;
    const auto it = selection.features.find(std::string(feature_id));
    return it == selection.features.end() ? nullptr : &it->second;
}

std::string effective_option_value(const ModPackage& package, const ModSelection& selection,
                                   std::string_view feature_id, std::string_view option_id) {
    const ModFeature* f = find_feature(package, feature_id);
    const std::map<std::string, std::string>* values = nullptr;
    if (f && f->legacy) values = &selection.values;
    else if (const ModFeatureSelection* rec = find_feature_selection(package, selection, feature_id)) values = &rec->values;
    if (values) {
        const auto it = values->find(std::string(option_id));
        if (it != values->end()) return it->second;
    }
    const ModOption* o = find_option(package, feature_id, option_id);
    return o ? o->default_value : std::string();
}

fs::path effective_resource_path(const ModPackage& package, const ModSelection& selection,
                                 std::string_view feature_id, std::string_view resource_id) {
    const ModFeatureSelection* rec = find_feature_selection(package, selection, feature_id);
    if (!rec) return {};
    const auto it = rec->resources.find(std::string(resource_id));
    return it == rec->resources.end() ? fs::path() : fs::path(it->second);
}

bool conditions_match(const ModPackage& package, const ModSelection& selection, std::string_view feature_id,
                      const ModConditions& conditions) {
    for (const auto& [option, value] : conditions)
        if (effective_option_value(package, selection, feature_id, option) != value) return false;
    return true;
}

std::string prospective_option_value(const ModPackage& package, const ModSelection& selection,
                                     std::string_view feature_id, std::string_view option_id,
                                     const std::string* proposed_feature, const std::string* proposed_option,
                                     const std::string* proposed_value) {
    if (proposed_feature && proposed_option && proposed_value && feature_id == *proposed_feature &&
        option_id == *proposed_option)
        return *proposed_value;
    return effective_option_value(package, selection, feature_id, option_id);
}

bool runtime_constraint_satisfied(const ModPackage& package, const ModSelection& selection,
                                  const ModConstraint& constraint, std::string* error) {
    const ModFeature* owner = find_feature(package, constraint.feature);
    if (!owner || !mod_feature_on(package, selection, *owner)) return true;
    switch (constraint.kind) {
    case ModConstraintKind::requires_feature: {
        const ModFeature* required = find_feature(package, constraint.requires_feature);
        const std::string label = required && !required->name.empty() ? required->name : constraint.requires_feature;
        if (!required || !mod_feature_on(package, selection, *required)) {
            if (error) *error = "requires " + label + " to be enabled";
            return false;
        }
        if (constraint.requires_option.empty()) return true;
        if (prospective_option_value(package, selection, constraint.requires_feature, constraint.requires_option) ==
            constraint.requires_value)
            return true;
        if (error) {
            const ModOption* o = find_option(package, constraint.requires_feature, constraint.requires_option);
            const std::string option = o && !o->label.empty() ? o->label : constraint.requires_option;
            *error = "requires " + label + " " + option + " = " + constraint.requires_value;
        }
        return false;
    }
    case ModConstraintKind::ordered_integer:
        return constraint_satisfied(
            package, constraint,
            [&](const std::string& id) { return prospective_option_value(package, selection, constraint.feature, id); },
            error);
    }
    if (error) *error = "unsupported constraint kind";
    return false;
}

bool package_constraints_satisfied(const ModPackage& package, const ModSelection& selection,
                                   std::string* failed_feature, std::string* message) {
    for (const ModConstraint& c : package.constraints) {
        if (!runtime_constraint_satisfied(package, selection, c, message)) {
            if (failed_feature) *failed_feature = c.feature;
            return false;
        }
    }
    return true;
}

bool apply_feature_requirements(const ModPackage& package, ModSelection& selection, const std::string& feature_id,
                                std::set<std::string>& visiting, std::string* error) {
    if (!visiting.insert(feature_id).second) return true;
    for (const ModConstraint& c : package.constraints) {
        if (c.kind != ModConstraintKind::requires_feature || c.feature != feature_id) continue;
        const ModFeature* required = find_feature(package, c.requires_feature);
        if (!required || required->legacy) {
            if (error) *error = feature_id + ": has an invalid feature requirement";
            visiting.erase(feature_id);
            return false;
        }
        ModFeatureSelection& record = selection.features[required->id];
        record.enabled = true;
        if (!c.requires_option.empty()) record.values[c.requires_option] = c.requires_value;
        if (!apply_feature_requirements(package, selection, required->id, visiting, error)) {
            visiting.erase(feature_id);
            return false;
        }
    }
    visiting.erase(feature_id);
    return true;
}

void cascade_unsatisfied_feature_requirements(const ModPackage& package, ModSelection& selection) {
    for (bool changed = true; changed;) {
        changed = false;
        for (const ModConstraint& c : package.constraints) {
            if (c.kind != ModConstraintKind::requires_feature) continue;
            const ModFeature* owner = find_feature(package, c.feature);
            if (!owner || owner->legacy || !mod_feature_on(package, selection, *owner)) continue;
            if (runtime_constraint_satisfied(package, selection, c, nullptr)) continue;
            selection.features[owner->id].enabled = false;
            changed = true;
        }
    }
}

// ---- Store operations ----

const ModPackage* ModPackageManager::selected_package(const std::string& id) const {
    return find_selected(packages_, id, selection_of(id));
}

const ModFeature* ModPackageManager::selected_feature(const std::string& id, const std::string& feature_id) const {
    const ModPackage* p = selected_package(id);
    return p ? find_feature(*p, feature_id) : nullptr;
}

bool ModPackageManager::feature_enabled(const std::string& id, const std::string& feature_id) const {
    const ModPackage* p = selected_package(id);
    const ModFeature* f = p ? find_feature(*p, feature_id) : nullptr;
    return f && mod_feature_on(*p, selection_of(id), *f);
}

std::string ModPackageManager::feature_option_value(const std::string& id, const std::string& feature_id,
                                                    const std::string& option_id) const {
    const ModPackage* p = selected_package(id);
    return p ? effective_option_value(*p, selection_of(id), feature_id, option_id) : std::string();
}

fs::path ModPackageManager::feature_resource_path(const std::string& id, const std::string& feature_id,
                                                  const std::string& resource_id) const {
    const ModPackage* p = selected_package(id);
    return p ? effective_resource_path(*p, selection_of(id), feature_id, resource_id) : fs::path();
}

static bool failed(std::string* error, std::string text) {
    if (error) *error = std::move(text);
    return false;
}

bool ModPackageManager::set_enabled(const std::string& id, bool enabled, std::string* error) {
    if (!packages_.count(id)) return failed(error, "package is not installed");
    const ModPackage* p = selected_package(id);
    if (!p) return failed(error, "package/version is not installed");
    if (!is_legacy_package(*p)) return failed(error, "feature-style packages must be enabled per feature");
    selections_[id].enabled = enabled;
    return true;
}

bool ModPackageManager::select_version(const std::string& id, const std::string& version, std::string* error) {
    const auto it = packages_.find(id);
    if (it == packages_.end() || !it->second.count(version)) return failed(error, "package version is not installed");
    selections_[id].version = version;
    return true;
}

bool ModPackageManager::set_option(const std::string& id, const std::string& option_id, const std::string& value,
                                   std::string* error) {
    const ModPackage* p = selected_package(id);
    if (!p) return failed(error, "package/version is not installed");
    if (!is_legacy_package(*p)) return failed(error, "feature-style package options must name a feature");
    const ModOption* o = find_option(*p, "legacy", option_id);
    if (!o) return failed(error, "unknown package option");
    if (!valid_option_value(*o, value)) return failed(error, "invalid option value");
    selections_[id].values[option_id] = value;
    return true;
}

// Stores the changed copy when every constraint of the package holds.
static bool commit_if_consistent(const ModPackage& p, const std::string& id, const std::string& feature_id,
                                 ModSelection& copy, ModSelections& selections, std::string* error) {
    std::string feature, message;
    if (!package_constraints_satisfied(p, copy, &feature, &message))
        return failed(error, id + "/" + (feature.empty() ? feature_id : feature) + ": " + message);
    selections[id] = std::move(copy);
    return true;
}

bool ModPackageManager::set_feature_enabled(const std::string& id, const std::string& feature_id, bool enabled,
                                            std::string* error) {
    const ModPackage* p = selected_package(id);
    const ModFeature* f = p ? find_feature(*p, feature_id) : nullptr;
    if (!f || f->legacy) return failed(error, "unknown package feature");
    ModSelection copy = selections_[id];
    if (enabled) {
        std::set<std::string> visiting;
        if (!apply_feature_requirements(*p, copy, feature_id, visiting, error)) return false;
    }
    copy.features[feature_id].enabled = enabled;
    if (!enabled) cascade_unsatisfied_feature_requirements(*p, copy);
    return commit_if_consistent(*p, id, feature_id, copy, selections_, error);
}

bool ModPackageManager::set_feature_option(const std::string& id, const std::string& feature_id,
                                           const std::string& option_id, const std::string& value,
                                           std::string* error) {
    const ModPackage* p = selected_package(id);
    const ModFeature* f = p ? find_feature(*p, feature_id) : nullptr;
    const ModOption* o = f ? find_option(*p, feature_id, option_id) : nullptr;
    if (!o || f->legacy) return failed(error, "unknown feature option");
    if (!valid_option_value(*o, value)) return failed(error, "invalid feature option value");
    ModSelection copy = selections_[id];
    copy.features[feature_id].values[option_id] = value;
    cascade_unsatisfied_feature_requirements(*p, copy);
    return commit_if_consistent(*p, id, feature_id, copy, selections_, error);
}

bool ModPackageManager::set_feature_resource_path(const std::string& id, const std::string& feature_id,
                                                  const std::string& resource_id, const fs::path& path,
                                                  std::string* error) {
    const ModPackage* p = selected_package(id);
    const ModFeature* f = p ? find_feature(*p, feature_id) : nullptr;
    const ModResource* r = nullptr;
    if (f)
        for (const ModResource& x : p->resources)
            if (x.feature == feature_id && x.id == resource_id) r = &x;
    if (!r || f->legacy) return failed(error, "unknown feature resource");
    if (path.empty()) return failed(error, "resource path is empty");
    std::error_code ec;
    if (r->format == "directory" || r->format == "folder") {
        if (!fs::is_directory(path, ec)) return failed(error, "selected resource path is not a directory");
    } else if (!fs::is_regular_file(path, ec)) {
        return failed(error, "selected resource path is not a file");
    }
    selections_[id].features[feature_id].resources[resource_id] = path.string();
    return true;
}

}  // namespace KelvarothV4
