// Manifest texts and package folders for the mod tests.
#pragma once

#include "mods/mod_store.h"
#include "tests/support/temp_dir.h"

#include <string>

namespace mod_test {

// A manifest of the given format with the identity keys, `top` (more top-level keys) and one
// target matching every game, followed by `tables` (array tables and the like).
inline std::string manifest(const std::string& tables, int format = 6, const std::string& top = "",
                            const std::string& id = "p", const std::string& version = "1.0.0") {
    return "format_version = " + std::to_string(format) + "\nid = \"" + id + "\"\nversion = \"" + version +
           "\"\nname = \"P\"\n" + top + "\n[[target]]\ngame_id = \"*\"\n" + tables;
}

// Writes `text` as root/<tree>/<id>/<version>/manifest.toml and returns the folder.
inline std::filesystem::path put_package(const TempDir& dir, const std::string& tree, const std::string& id,
                                         const std::string& version, const std::string& text) {
    const std::string folder = tree + "/" + id + "/" + version;
    dir.write(folder + "/manifest.toml", text);
    return dir / folder;
}

// Reads a manifest text; the error text, or "" on success.
inline std::string read_error(const TempDir& dir, const std::string& text, KelvarothV4::ModPackage* out = nullptr) {
    const auto path = dir.write("m/manifest.toml", text);
    KelvarothV4::ModPackage p;
    std::string err;
    const bool ok = KelvarothV4::ModPackageManager::read_manifest(path, p, &err);
    if (out) *out = p;
    return ok ? std::string() : err;
}

}  // namespace mod_test
