// The package store's folders: the scan that rebuilds the catalogue, the move of the legacy
// catalogue folder, version ordering, and the selection state file "state.toml".
#include "mods/mod_store.h"
#include "config/toml_parse.h"

#include "config/toml_guard.h"

#include <toml.hpp>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <unistd.h>

namespace KelvarothV4 {

namespace fs = std::filesystem;

void ModPackageManager::set_root(fs::path root) {
    root_ = std::move(root);
    packages_.clear();
    selections_.clear();
}

const ModSelection& ModPackageManager::selection_of(const std::string& id) const {
    static const ModSelection none;
    const auto it = selections_.find(id);
    return it == selections_.end() ? none : it->second;
}

int compare_semver(std::string_view a, std::string_view b) {
    const auto va = parse_semver(a), vb = parse_semver(b);
    if (!va || !vb) return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
    if (va->major != vb->major) return va->major < vb->major ? -1 : 1;
    if (va->minor != vb->minor) return va->minor < vb->minor ? -1 : 1;
    if (va->patch != vb->patch) return va->patch < vb->patch ? -1 : 1;
    const bool pa = !va->prerelease.empty(), pb = !vb->prerelease.empty();
    if (pa != pb) return pa ? -1 : 1;
    const int c = va->prerelease.compare(vb->prerelease);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

bool version_satisfies(std::string_view version, std::string_view range) {
    if (range.empty() || range == "*") return true;
    if (range.starts_with(">=")) return compare_semver(version, range.substr(2)) >= 0;
    if (range.starts_with("<=")) return compare_semver(version, range.substr(2)) <= 0;
    if (range.starts_with(">")) return compare_semver(version, range.substr(1)) > 0;
    if (range.starts_with("<")) return compare_semver(version, range.substr(1)) < 0;
    if (range.starts_with("^")) {
        const auto v = parse_semver(version), r = parse_semver(range.substr(1));
        return v && r && v->major == r->major && compare_semver(version, range.substr(1)) >= 0;
    }
    return version == range;
}

const ModPackage* find_selected(const ModCatalogue& packages, const std::string& id, const ModSelection& selection) {
    const auto it = packages.find(id);
    if (it == packages.end() || it->second.empty()) return nullptr;
    if (selection.version.empty()) {
        const ModPackage* best = nullptr;
        for (const auto& [version, package] : it->second)
            if (!best || compare_semver(version, best->version) > 0) best = &package;
        return best;
    }
    const auto v = it->second.find(selection.version);
    return v == it->second.end() ? nullptr : &v->second;
}

bool strip_developer_features(ModPackage& package) {
    std::set<std::string> gone;
    for (const ModFeature& f : package.features)
        if (f.channel == ModChannel::developer) gone.insert(f.id);
    if (!gone.empty()) {
        auto drop = [&](auto& list, auto owner) {
            std::erase_if(list, [&](const auto& item) { return gone.count(owner(item)) != 0; });
        };
        drop(package.features, [](const ModFeature& f) { return f.id; });
        drop(package.options, [](const ModOption& o) { return o.feature; });
        drop(package.constraints, [](const ModConstraint& c) { return c.feature; });
        drop(package.patches, [](const ModPatch& p) { return p.feature; });
        drop(package.overlays, [](const ModOverlay& o) { return o.feature; });
        drop(package.plugins, [](const ModPlugin& p) { return p.feature; });
        drop(package.resources, [](const ModResource& r) { return r.feature; });
    }
    return !package.features.empty();
}

bool safe_version_folder_name(std::string_view version) {
    if (version.empty() || version == "." || version == "..") return false;
    for (char c : version) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-';
        if (!ok) return false;
    }
    return true;
}

bool ModPackageManager::scan(std::string* error) {
    packages_.clear();
    diagnostics_.clear();
    migrate_legacy_root();
    if (!scan_root(bundled_root(), ModPackageOrigin::bundled, error)) return false;
    return scan_root(installed_root(), ModPackageOrigin::installed, error);
}

bool ModPackageManager::scan_root(const fs::path& folder, ModPackageOrigin origin, std::string* error) {
    std::error_code ec;
    if (!fs::exists(folder, ec) || ec) return true;
    auto walk_failed = [&](const std::error_code& e) {
        if (error) *error = "cannot scan packages: " + e.message();
        return false;
    };
    fs::directory_iterator ids(folder, ec);
    if (ec) return walk_failed(ec);
    for (; ids != fs::directory_iterator(); ids.increment(ec)) {
        if (ec) return walk_failed(ec);
        std::error_code e2;
        if (!ids->is_directory(e2)) continue;
        fs::directory_iterator versions(ids->path(), ec);
        if (ec) return walk_failed(ec);
        for (; versions != fs::directory_iterator(); versions.increment(ec)) {
            if (ec) return walk_failed(ec);
            if (!versions->is_directory(e2)) continue;
            const fs::path manifest = versions->path() / "manifest.toml";
            if (!fs::exists(manifest, e2)) continue;
            ModPackage package;
            std::string why;
            if (!read_manifest(manifest, package, &why)) {
                diagnostics_.push_back(why);
                continue;
            }
            if (package.id != ids->path().filename().string() || package.version != versions->path().filename().string()) {
                diagnostics_.push_back(manifest.string() + ": package path does not match manifest id/version");
                continue;
            }
            if (!developer_channel_available_ && !strip_developer_features(package)) continue;
            package.origin = origin;
            if (origin == ModPackageOrigin::installed) {
                const auto it = packages_.find(package.id);
                if (it != packages_.end())
                    for (const auto& [v, p] : it->second)
                        if (p.origin == ModPackageOrigin::bundled) package.overrides_bundled = true;
            }
            packages_[package.id][package.version] = std::move(package);
        }
        if (ec) return walk_failed(ec);
    }
    if (ec) return walk_failed(ec);
    return true;
}

void ModPackageManager::migrate_legacy_root() {
    const fs::path legacy = root_ / "packages";
    std::error_code ec;
    if (!fs::exists(legacy, ec)) return;
    int failures = 0;
    bool walk_failed = false;
    fs::directory_iterator ids(legacy, ec);
    if (ec) walk_failed = true;
    for (; !walk_failed && ids != fs::directory_iterator(); ids.increment(ec)) {
        if (ec) { walk_failed = true; break; }
        std::error_code e2;
        if (!ids->is_directory(e2)) continue;
        const std::string id = ids->path().filename().string();
        // Collect first: the walk must not see its own renames.
        std::vector<fs::path> versions;
        fs::directory_iterator it(ids->path(), ec);
        if (ec) { walk_failed = true; break; }
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) { walk_failed = true; break; }
            if (it->is_directory(e2)) versions.push_back(it->path());
        }
        if (walk_failed) break;
        for (const fs::path& from : versions) {
            const fs::path version = from.filename();
            if (fs::exists(bundled_root() / id / version, e2) || fs::exists(installed_root() / id / version, e2)) {
                fs::remove_all(from, e2);
                continue;
            }
            const fs::path to = installed_root() / id / version;
            fs::create_directories(to.parent_path(), e2);
            if (e2) {
                ++failures;
                continue;
            }
            fs::rename(from, to, e2);
            if (!e2) continue;
            e2.clear();
            fs::copy(from, to, fs::copy_options::recursive, e2);
            if (e2) {
                ++failures;
                continue;
            }
            fs::remove_all(from, e2);
        }
    }
    if (failures || walk_failed) {
        diagnostics_.push_back(legacy.string() + ": could not migrate " + std::to_string(failures) +
                               " package version(s) to " + installed_root().string() + "; the old catalog was left in place");
        return;
    }
    fs::remove_all(legacy, ec);
}

// ---- Selection state ----

std::string quote_toml(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '"' || c == '\\') (out += '\\') += c;
        else out += c;
    }
    // Other control bytes may not appear raw in a basic string; the escape keeps the file
    // readable for the loader.
    std::string safe;
    for (char c : out) {
        const unsigned char u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t') || u == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04X", u);
            safe += buf;
        } else {
            safe += c;
        }
    }
    return safe + "\"";
}

namespace {

std::string scalar_text(const toml::value& v, const char* message) {
    if (v.is_boolean()) return v.as_boolean() ? "true" : "false";
    if (v.is_integer()) return std::to_string(v.as_integer());
    if (v.is_string()) return v.as_string().str;
    throw std::runtime_error(message);
}

std::map<std::string, std::string> scalar_values(const toml::value& table, const char* message) {
    std::map<std::string, std::string> out;
    for (const auto& [k, v] : toml::find(table, "values").as_table()) out[k] = scalar_text(v, message);
    return out;
}

}  // namespace

bool ModPackageManager::load_state(std::string* error) {
    selections_.clear();
    const fs::path file = root_ / "state.toml";
    std::error_code ec;
    const bool present = fs::exists(file, ec);
    if (ec) {
        if (error) *error = file.string() + ": " + ec.message();
        return false;
    }
    if (!present) return true;
    try {
        ModBytes bytes;
        std::string err;
        if (!read_file(file, bytes, &err)) throw std::runtime_error(err);
        const std::string text(bytes.begin(), bytes.end());
        if (std::string problem = toml_text_problem(text); !problem.empty()) throw std::runtime_error(problem);
        std::istringstream in(text);
        const toml::value doc = KelvarothV4::parse_toml(in, file.string());
        const int64_t format = toml::find<int64_t>(doc, "format_version");
        if (format != 1 && format != 2) throw std::runtime_error("unsupported state format_version");
        if (doc.contains("package")) {
            for (const toml::value& e : toml::find(doc, "package").as_array()) {
                (void)e.as_table();
                const std::string id = toml::find<std::string>(e, "id");
                if (!valid_mod_identifier(id)) throw std::runtime_error("invalid state package id");
                ModSelection s;
                // A value of the wrong type is a broken file, never a silent default.
                if (e.contains("enabled")) s.enabled = toml::find<bool>(e, "enabled");
                if (e.contains("version")) s.version = toml::find<std::string>(e, "version");
                if (e.contains("values")) s.values = scalar_values(e, "state option values must be scalar");
                selections_[id] = std::move(s);
            }
        }
        if (format == 2 && doc.contains("feature")) {
            for (const toml::value& e : toml::find(doc, "feature").as_array()) {
                (void)e.as_table();
                const std::string package_id = toml::find<std::string>(e, "package_id");
                const std::string id = toml::find<std::string>(e, "id");
                const bool enabled = toml::find<bool>(e, "enabled");
                if (!valid_mod_identifier(package_id) || !valid_mod_identifier(id))
                    throw std::runtime_error("invalid state feature identity");
                ModFeatureSelection f;
                f.enabled = enabled;
                if (e.contains("values")) f.values = scalar_values(e, "state feature option values must be scalar");
                if (e.contains("resources")) {
                    for (const auto& [k, v] : toml::find(e, "resources").as_table()) {
                        if (!valid_mod_identifier(k)) throw std::runtime_error("invalid state feature resource id");
                        if (!v.is_string()) throw std::runtime_error("state feature resource paths must be strings");
                        f.resources[k] = v.as_string().str;
                    }
                }
                selections_[package_id].features[id] = std::move(f);
            }
        }
        return true;
    } catch (const std::exception& e) {
        if (error) *error = file.string() + ": " + e.what();
        return false;
    }
}

bool ModPackageManager::save_state(std::string* error) const {
    auto fail = [&](std::string text) {
        if (error) *error = std::move(text);
        return false;
    };
    std::error_code ec;
    fs::create_directories(root_, ec);
    if (ec) return fail("cannot create mods directory: " + ec.message());

    std::string text = "format_version = 2\n";
    for (const auto& [id, s] : selections_) {
        text += "\n[[package]]\nid = " + quote_toml(id) + "\n";
        if (!s.version.empty()) text += "version = " + quote_toml(s.version) + "\n";
        const ModPackage* p = find_selected(packages_, id, s);
        if (p && p->features.size() == 1 && p->features[0].legacy) {
            text += std::string("enabled = ") + (s.enabled ? "true" : "false") + "\n";
            if (!s.values.empty()) {
                text += "[package.values]\n";
                for (const auto& [k, v] : s.values) text += quote_toml(k) + " = " + quote_toml(v) + "\n";
            }
        }
    }
    for (const auto& [id, s] : selections_) {
        const ModPackage* p = find_selected(packages_, id, s);
        for (const auto& [fid, f] : s.features) {
            bool on = false;
            if (f.enabled) on = *f.enabled;
            else if (const ModFeature* feat = p ? find_feature(*p, fid) : nullptr) on = feat->default_enabled;
            text += "\n[[feature]]\npackage_id = " + quote_toml(id) + "\nid = " + quote_toml(fid) + "\nenabled = " +
                    (on ? "true" : "false") + "\n";
            if (!f.values.empty()) {
                text += "[feature.values]\n";
                for (const auto& [k, v] : f.values) text += quote_toml(k) + " = " + quote_toml(v) + "\n";
            }
            if (!f.resources.empty()) {
                text += "[feature.resources]\n";
                for (const auto& [k, v] : f.resources) text += quote_toml(k) + " = " + quote_toml(v) + "\n";
            }
        }
    }

    // An unchanged selection is not written again: a program installed read-only still runs.
    {
        std::ifstream in(root_ / "state.toml", std::ios::binary);
        std::string old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.is_open() && !in.bad() && old == text) return true;
    }
    // A temporary file of this process's own: two programs saving at once must not write
    // into, or publish, each other's file.
    const fs::path tmp = root_ / ("state.toml.tmp." + std::to_string(getpid()));
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) return fail("cannot write " + tmp.string());
        out.write(text.data(), std::streamsize(text.size()));
        out.flush();
        out.close();
        if (out.fail()) return fail("cannot finish " + tmp.string());
    }
    // rename() replaces the old file in one step; the old state is never deleted first.
    fs::rename(tmp, root_ / "state.toml", ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(tmp, ignored);
        return fail("cannot publish state: " + ec.message());
    }
    return true;
}

}  // namespace KelvarothV4
