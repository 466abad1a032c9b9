// The user's selection records and the one validated plan the store resolves them into.
#pragma once

#include "mods/mod_model.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace KelvarothV4 {

struct ModFeatureSelection {
    std::optional<bool> enabled;  // unset: the manifest's default_enabled
    std::map<std::string, std::string> values;
    std::map<std::string, std::string> resources;
};

struct ModSelection {
    bool enabled = false;  // legacy packages only
    std::string version;   // empty: the newest installed version
    std::map<std::string, std::string> values;  // legacy packages only
    std::map<std::string, ModFeatureSelection> features;
};

using ModCatalogue = std::map<std::string, std::map<std::string, ModPackage>>;
using ModSelections = std::map<std::string, ModSelection>;

struct ModResolution {
    struct Write {
        struct Field {
            uint64_t offset = 0;
            ModBytes bytes;
        };
        ModPatchTarget target = ModPatchTarget::main_exe;
        uint64_t address = 0;
        ModBytes expected;
        ModBytes replacement;  // whole writes only
        std::vector<Field> fields;  // sparse writes only
        std::string package_id;
        std::string feature;
    };
    struct Overlay {
        ModPatchTarget target = ModPatchTarget::disc_raw;
        uint64_t offset = 0;
        ModBytes bytes;
        std::string sha256;
        std::string expected_sha256;
        std::string package_id;
        std::string feature;
        std::string file;  // the overlay file's name, for messages
    };
    struct DerivedDisc {
        std::string kind;
        std::filesystem::path patch;
        std::string patch_sha256;
        uint64_t output_size = 0;
        std::string output_sha256;
        std::string package_id;
    };
    struct Plugin {
        std::string id;
        std::string package_id;
        std::string feature;
    };
    struct Resource {
        std::string package_id;
        std::string feature;
        std::string id;
        std::filesystem::path path;
    };
    struct Diagnostic {
        std::string message;
        std::string resource;
        std::string package_id;
        std::string feature;
        std::string other_package_id;
        std::string other_feature;
    };

    bool ok = false;
    std::string fingerprint;
    std::vector<const ModPackage*> packages;
    std::vector<Write> writes;
    std::vector<Overlay> overlays;
    std::vector<DerivedDisc> derived_discs;
    std::vector<Plugin> plugins;
    std::vector<Resource> resources;
    std::vector<Diagnostic> diagnostics;
    std::vector<std::string> errors;
};

// What a built-in resolver sees besides its own package: the active set and every selection.
struct ModBuiltinResolverContext {
    const std::map<std::string, const ModPackage*>& packages;
    const ModSelections& selections;
};

using ModBuiltinResolver = std::function<bool(const ModPackage&, const ModSelection&, const ModBuiltinResolverContext&,
                                              std::vector<ModResolution::Write>&, std::vector<std::string>&)>;

}  // namespace KelvarothV4
