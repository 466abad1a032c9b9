// The launcher's mod provider: a stateless adapter that turns the live store and the runtime's
// preview plan into the launcher's fixed-size records and forwards its changes to the store.
// Getters walk the ordered catalogue from the start on every call (the launcher asks every
// frame; there is no cache to go stale).
#include "mods/runtime/mod_provider.h"

#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "mods/runtime/mod_netplay.h"
#include "mods/runtime/mod_runtime_state.h"

namespace fs = std::filesystem;
using namespace KelvarothV4;

namespace {

// Copies at most N - 1 bytes and terminates the result, so with N = 8 the text "abcdefghij"
// becomes "abcdefg". N is deduced from the destination, so a record field that became a pointer
// would no longer compile here. Bytes after the terminator keep their old contents, which is why
// the getters clear a record before filling it.
template <size_t N>
void put(char (&dst)[N], const std::string& src) {
    const size_t n = src.size() < N - 1 ? src.size() : N - 1;
    std::memcpy(dst, src.data(), n);
    dst[n] = 0;
}

RuntimeMods& st() { return mod_runtime_state(); }

// The package of the index-th id in catalogue order, and its id.
const ModPackage* package_at(int index, std::string* id_out = nullptr) {
    if (index < 0) return nullptr;
    const ModCatalogue& cat = st().manager.packages();
    if (size_t(index) >= cat.size()) return nullptr;
    auto it = cat.begin();
    std::advance(it, index);
    if (id_out) *id_out = it->first;
    // An index counts ids, not versions: an id with three versions takes one place and yields its
    // selected one. Callers test the result for null even when the index was in range.
    return st().manager.selected_package(it->first);
}

// A null id gives a null package, so slots that start here cover a missing id and a missing
// package with one test.
const ModPackage* package_of(const char* id) { return id ? st().manager.selected_package(id) : nullptr; }

// One enabled feature is enough to make the package count as enabled, and a package without
// features is not. Both removable flags, for packages and for versions, depend on this answer.
bool package_has_enabled_feature(const ModPackage& p) {
    for (const ModFeature& f : p.features)
        if (st().manager.feature_enabled(p.id, f.id)) return true;
    return false;
}

// A stored choice wins over the package's default. The default is used both when the package has
// no stored selections and when they do not mention this option.
std::string selected_value(const ModPackage& p, const ModOption& o) {
    const ModSelections& sels = st().manager.selections();
    const auto sel = sels.find(p.id);
    if (sel != sels.end()) {
        const auto v = sel->second.values.find(o.id);
        if (v != sel->second.values.end()) return v->second;
    }
    return o.default_value;
}

// An option is greyed out while the option of the same feature named by disabled_by reads exactly
// "true". The comparison is on text, and a default of "true" counts as much as a stored one. A
// name that matches no option of that feature leaves the option usable.
bool option_is_disabled(const ModPackage& p, const ModOption& o) {
    if (o.disabled_by.empty()) return false;
    for (const ModOption& c : p.options)
        if (c.feature == o.feature && c.id == o.disabled_by) return selected_value(p, c) == "true";
    return false;
}

// The reference to an array of exactly 8 ties this to the record's own size. With 11 links the
// count is 8 and the last three are dropped; with 2, the other slots stay as the caller's clearing
// left them.
void fill_links(RecompLauncherCModAuthorLink (&links)[8], int32_t& count, const ModPackage& p) {
    count = int32_t(p.author_links.size() < 8 ? p.author_links.size() : 8);
    for (int i = 0; i < count; ++i) {
        put(links[i].label, p.author_links[size_t(i)].name);
        put(links[i].url, p.author_links[size_t(i)].url);
    }
}

// The value is passed in because the package slot and the feature slot obtain it from different
// lookups; the rest of the record is built the same way for both.
void fill_option(RecompLauncherCModOption* out, const ModPackage& p, const ModOption& o, const std::string& value) {
    std::memset(out, 0, sizeof *out);
    put(out->id, o.id);
    put(out->label, o.label);
    put(out->description, o.description);
    put(out->group, o.group);
    put(out->value, value);
    put(out->default_value, o.default_value);
    // The launcher's codes are 0 for boolean, 1 for choice and 2 for whatever other type there is,
    // so a new option type would be reported as 2 until it gets its own case.
    out->type = o.type == ModOptionType::boolean ? 0 : o.type == ModOptionType::choice ? 1 : 2;
    out->min = o.min;
    out->max = o.max;
    out->step = o.step;
    out->choice_count = int32_t(o.choices.size());
    out->disabled = option_is_disabled(p, o);
}

// The record is written only on success; with a bad index the caller's memory is left as it was.
int fill_choice(const ModOption* o, int index, RecompLauncherCModChoice* out) {
    if (!o || index < 0 || size_t(index) >= o->choices.size()) return 0;
    std::memset(out, 0, sizeof *out);
    put(out->value, o->choices[size_t(index)].value);
    put(out->label, o->choices[size_t(index)].label);
    return 1;
}

// The pointers refer into p.options, so they must not outlive the package; callers use them within
// a single call. Package order is kept, so the count and the indexed getter agree on which option
// an index names.
std::vector<const ModOption*> feature_options(const ModPackage& p, const std::string& feature) {
    std::vector<const ModOption*> out;
    for (const ModOption& o : p.options)
        if (o.feature == feature) out.push_back(&o);
    return out;
}

// Serves both the resource count and the resource getter, so an index below the reported count
// names a resource of this feature.
std::vector<const ModResource*> feature_resources(const ModPackage& p, const std::string& feature) {
    std::vector<const ModResource*> out;
    for (const ModResource& r : p.resources)
        if (r.feature == feature) out.push_back(&r);
    return out;
}

// The comparison is by content and needs a non-null feature_id, which the callers check first.
const ModFeature* feature_of(const ModPackage& p, const char* feature_id) {
    for (const ModFeature& f : p.features)
        if (f.id == feature_id) return &f;
    return nullptr;
}

// A diagnostic between two features belongs to both of them: one about a/x with b/y as the other
// side matches a/x and b/y, but not a/y, because package and feature must agree on the same side.
bool diagnostic_matches(const ModResolution::Diagnostic& d, const char* package, const char* feature) {
    return (d.package_id == package && d.feature == feature) ||
           (d.other_package_id == package && d.other_feature == feature);
}

// After every accepted change: the diagnostics describe the selection as it now stands.
void refresh_preview() {
    RuntimeMods& s = st();
    // With no disc path known yet the preview is emptied instead of resolved, so no diagnostics
    // are shown until a commit has supplied a disc.
    if (!s.disc_path.empty())
        s.preview_plan = s.manager.resolve(s.game_id, s.exe_sha256, s.disc_sha256);
    else
        s.preview_plan = ModResolution{};
    // A change that succeeds also clears the message left by an earlier failure.
    s.last_error.clear();
}

// The error has to stay a reference. Callers pass it next to the very call that fills it, and C++
// does not fix the order in which arguments are evaluated, so a by-value parameter could be copied
// while still empty. A refused change leaves the preview plan as it was.
int changed(bool ok, const std::string& error) {
    if (!ok) {
        st().last_error = error;
        return 0;
    }
    refresh_preview();
    return 1;
}

// ---- the slots ----------------------------------------------------------------------------

int provider_package_count(void*) { return int(st().manager.packages().size()); }

int provider_package_get(void*, int index, RecompLauncherCModPackage* out) {
    if (!out) return 0;
    const ModPackage* p = package_at(index);
    if (!p) return 0;
    std::memset(out, 0, sizeof *out);
    put(out->id, p->id);
    put(out->version, p->version);
    put(out->name, p->name);
    put(out->author, p->author);
    fill_links(out->author_links, out->author_link_count, *p);
    put(out->description, p->description);
    put(out->license, p->license);
    put(out->source_name, p->source_name);
    put(out->source_url, p->source_url);
    const bool enabled = package_has_enabled_feature(*p);
    out->enabled = enabled;
    // Counts the options of all features together, matching the index range of
    // provider_option_get; a feature record counts only its own.
    out->option_count = int32_t(p->options.size());
    // Only installed packages can be removed, and only once all their features are off.
    out->removable = !enabled && p->origin == ModPackageOrigin::installed;
    return 1;
}

int provider_option_get(void*, const char* package_id, int index, RecompLauncherCModOption* out) {
    const ModPackage* p = package_of(package_id);
    if (!p || !out || index < 0 || size_t(index) >= p->options.size()) return 0;
    // The index runs over the whole package, whichever feature an option belongs to.
    const ModOption& o = p->options[size_t(index)];
    fill_option(out, *p, o, selected_value(*p, o));
    return 1;
}

int provider_choice_get(void*, const char* package_id, const char* option_id, int index,
                        RecompLauncherCModChoice* out) {
    const ModPackage* p = package_of(package_id);
    if (!p || !option_id || !out) return 0;
    for (const ModOption& o : p->options)
        if (o.id == option_id) return fill_choice(&o, index, out);
    return 0;
}

int provider_version_count(void*, const char* package_id) {
    if (!package_id) return 0;
    const ModCatalogue& cat = st().manager.packages();
    const auto it = cat.find(package_id);
    return it == cat.end() ? 0 : int(it->second.size());
}

int provider_version_get(void*, const char* package_id, int index, RecompLauncherCModVersion* out) {
    if (!package_id || !out || index < 0) return 0;
    const ModCatalogue& cat = st().manager.packages();
    const auto it = cat.find(package_id);
    if (it == cat.end() || size_t(index) >= it->second.size()) return 0;
    auto v = it->second.begin();
    std::advance(v, index);
    const ModPackage* sel = st().manager.selected_package(package_id);
    std::memset(out, 0, sizeof *out);
    put(out->version, v->first);
    // Without a selected package no version is marked as selected.
    const bool selected = sel && sel->version == v->first;
    out->selected = selected;
    // An enabled feature blocks removal of the selected version only; other installed versions of
    // the same package stay removable.
    if (selected && package_has_enabled_feature(*sel))
        out->removable = 0;
    else
        out->removable = v->second.origin == ModPackageOrigin::installed;
    return 1;
}

// The order matters: installing yields the id and version, the scan rereads the store so the
// catalogue can include them, and only then are they selected. A failure at any step stops the
// sequence and reports that step's message.
int provider_install(void*, const char* archive_path) {
    if (!archive_path) return 0;
    ModPackageManager& m = st().manager;
    std::string id, version, error;
    if (!m.install_archive(fs::path(archive_path), &id, &version, &error)) return changed(false, error);
    if (!m.scan(&error)) return changed(false, error);
    return changed(m.select_version(id, version, &error), error);
}

int provider_remove(void*, const char* package_id, const char* version) {
    if (!package_id || !version) return 0;
    std::string error;
    return changed(st().manager.remove_version(package_id, version, &error), error);
}

// Any non-zero value switches the whole package on; provider_feature_enable is the slot for a
// single feature.
int provider_enable(void*, const char* package_id, int enabled) {
    if (!package_id) return 0;
    std::string error;
    return changed(st().manager.set_enabled(package_id, enabled != 0, &error), error);
}

int provider_select(void*, const char* package_id, const char* version) {
    if (!package_id || !version) return 0;
    std::string error;
    return changed(st().manager.select_version(package_id, version, &error), error);
}

int provider_set_option(void*, const char* package_id, const char* option_id, const char* value) {
    if (!package_id || !option_id || !value) return 0;
    std::string error;
    return changed(st().manager.set_option(package_id, option_id, value, &error), error);
}

// This does not go through changed(), because the commit resolves the selection and stores the
// preview itself. A null path is handed on as an empty one, and the final true marks the session
// as local, which permits resource-backed mods and saves the selection.
int provider_commit(void*, const char* disc_path) {
    std::string error;
    if (!mod_runtime_commit(fs::path(disc_path ? disc_path : ""), &error, true)) {
        st().last_error = error;
        return 0;
    }
    st().last_error.clear();
    return 1;
}

// The pointer leads into the shared string and holds only until last_error next changes, so a
// caller that wants to keep the text must copy it. With no error it is an empty string, not null.
const char* provider_error(void*) { return st().last_error.c_str(); }

int provider_feature_count(void*) {
    int n = 0;
    // Skips ids without a selected package exactly as provider_feature_get does; the two walks
    // must agree, or valid indices would run past the end.
    for (const auto& [id, versions] : st().manager.packages())
        if (const ModPackage* p = st().manager.selected_package(id)) n += int(p->features.size());
    return n;
}

int provider_feature_get(void*, int index, RecompLauncherCModFeature* out) {
    if (!out || index < 0) return 0;
    for (const auto& [id, versions] : st().manager.packages()) {
        const ModPackage* p = st().manager.selected_package(id);
        if (!p) continue;
        // Features of all packages form one flat list. With packages of 2, 0 and 3 features, index
        // 3 drops to 1 after the first, stays 1 after the second and picks the second feature of
        // the third.
        if (size_t(index) >= p->features.size()) {
            index -= int(p->features.size());
            continue;
        }
        const ModFeature& f = p->features[size_t(index)];
        std::memset(out, 0, sizeof *out);
        put(out->id, f.id);
        put(out->package_id, p->id);
        put(out->package_version, p->version);
        put(out->package_name, p->name);
        put(out->name, f.name);
        // A feature without an author of its own shows the package's author.
        put(out->author, f.author.empty() ? p->author : f.author);
        fill_links(out->author_links, out->author_link_count, *p);
        put(out->description, f.description);
        put(out->source_name, p->source_name);
        put(out->source_url, p->source_url);
        put(out->group, f.group);
        // The record has room for one message, so the first matching diagnostic is used;
        // provider_diagnostic_get gives the full list.
        for (const ModResolution::Diagnostic& d : st().preview_plan.diagnostics)
            if (diagnostic_matches(d, p->id.c_str(), f.id.c_str())) {
                put(out->diagnostic, d.message);
                out->has_diagnostic = 1;
                break;
            }
        out->enabled = st().manager.feature_enabled(p->id, f.id);
        out->option_count = int32_t(feature_options(*p, f.id).size());
        out->hidden = f.hidden;
        const int channel = int(f.channel);
        // A channel outside 0 to 2 is reported as 0, so the launcher never receives a number
        // beyond that range.
        out->channel = channel >= 0 && channel <= 2 ? channel : 0;
        return 1;
    }
    return 0;
}

int provider_feature_option_get(void*, const char* package_id, const char* feature_id, int index,
                                RecompLauncherCModOption* out) {
    const ModPackage* p = package_of(package_id);
    if (!p || !feature_id || !out || index < 0) return 0;
    // The index counts this feature's options only: if a package has options a, b and c and b
    // belongs elsewhere, index 1 is c.
    const std::vector<const ModOption*> opts = feature_options(*p, feature_id);
    if (size_t(index) >= opts.size()) return 0;
    const ModOption& o = *opts[size_t(index)];
    fill_option(out, *p, o, st().manager.feature_option_value(p->id, feature_id, o.id));
    return 1;
}

int provider_feature_choice_get(void*, const char* package_id, const char* feature_id, const char* option_id,
                                int index, RecompLauncherCModChoice* out) {
    const ModPackage* p = package_of(package_id);
    if (!p || !feature_id || !option_id || !out) return 0;
    // Both ids must match, so two features may use the same option id with different choices.
    for (const ModOption& o : p->options)
        if (o.feature == feature_id && o.id == option_id) return fill_choice(&o, index, out);
    return 0;
}

int provider_feature_enable(void*, const char* package_id, const char* feature_id, int enabled) {
    if (!package_id || !feature_id) return 0;
    std::string error;
    const ModPackage* p = package_of(package_id);
    const ModFeature* f = p ? feature_of(*p, feature_id) : nullptr;
    // A legacy feature is switched through the package as a whole. An unknown package or feature
    // takes the second call, leaving the outcome and the message to the manager.
    if (f && f->legacy) return changed(st().manager.set_enabled(package_id, enabled != 0, &error), error);
    return changed(st().manager.set_feature_enabled(package_id, feature_id, enabled != 0, &error), error);
}

int provider_feature_set_option(void*, const char* package_id, const char* feature_id, const char* option_id,
                                const char* value) {
    if (!package_id || !feature_id || !option_id || !value) return 0;
    std::string error;
    const ModPackage* p = package_of(package_id);
    const ModFeature* f = p ? feature_of(*p, feature_id) : nullptr;
    // Values follow the same routing as the switch: a legacy feature's options are stored for the
    // package, others for the feature.
    if (f && f->legacy) return changed(st().manager.set_option(package_id, option_id, value, &error), error);
    return changed(st().manager.set_feature_option(package_id, feature_id, option_id, value, &error), error);
}

int provider_diagnostic_count(void*, const char* package_id, const char* feature_id) {
    if (!package_id || !feature_id) return 0;
    int n = 0;
    // Each match adds 1, using the same test as provider_diagnostic_get so that the count bounds
    // its index.
    for (const ModResolution::Diagnostic& d : st().preview_plan.diagnostics) n += diagnostic_matches(d, package_id, feature_id);
    return n;
}

int provider_diagnostic_get(void*, const char* package_id, const char* feature_id, int index,
                            RecompLauncherCModDiagnostic* out) {
    if (!package_id || !feature_id || !out || index < 0) return 0;
    for (const ModResolution::Diagnostic& d : st().preview_plan.diagnostics) {
        // The index drops only on a match, because a failed match ends the test before the
        // decrement. With index 1 and the sequence match, other, match, the first match lowers it
        // to 0, the second entry is passed over and the third is returned.
        if (!diagnostic_matches(d, package_id, feature_id) || index-- > 0) continue;
        std::memset(out, 0, sizeof *out);
        out->severity = 2;
        put(out->resource, d.resource);
        put(out->message, d.message);
        // The "other" side is always seen from the feature asked about, so when that feature is
        // the second party of the diagnostic the two sides are swapped.
        const bool subject = d.package_id == package_id && d.feature == feature_id;
        put(out->other_package, subject ? d.other_package_id : d.package_id);
        put(out->other_feature, subject ? d.other_feature : d.feature);
        return 1;
    }
    return 0;
}

// Runs the separate netplay commit but reports its result through last_error as provider_commit
// does.
int provider_commit_netplay(void*, const char* disc_path) {
    std::string error;
    if (!mod_runtime_commit_for_netplay(fs::path(disc_path ? disc_path : ""), &error)) {
        st().last_error = error;
        return 0;
    }
    st().last_error.clear();
    return 1;
}

int provider_feature_resource_count(void*, const char* package_id, const char* feature_id) {
    const ModPackage* p = package_of(package_id);
    if (!p || !feature_id) return 0;
    return int(feature_resources(*p, feature_id).size());
}

int provider_feature_resource_get(void*, const char* package_id, const char* feature_id, int index,
                                  RecompLauncherCModResource* out) {
    const ModPackage* p = package_of(package_id);
    if (!p || !feature_id || !out || index < 0) return 0;
    const std::vector<const ModResource*> res = feature_resources(*p, feature_id);
    if (size_t(index) >= res.size()) return 0;
    const ModResource& r = *res[size_t(index)];
    std::memset(out, 0, sizeof *out);
    put(out->id, r.id);
    put(out->label, r.label);
    put(out->description, r.description);
    const fs::path chosen = st().manager.feature_resource_path(p->id, feature_id, r.id);
    put(out->path, chosen.string());  // paths are UTF-8 on this system
    put(out->file_patterns, r.file_patterns);
    put(out->file_description, r.file_description);
    put(out->format, r.format);
    out->required = r.required;
    const bool want_dir = r.format == "folder" || r.format == "directory";
    // With no path chosen, valid stays 0 from the clearing above, even for a resource that is not
    // required.
    if (chosen.empty()) {
        put(out->status, "Not selected");
    } else {
        std::error_code ec;
        // The overload with an error code does not throw on a file system error, which matters
        // since the launcher calls through a C table. The disk is asked on every call, so a file
        // deleted meanwhile shows up at the next one.
        const fs::file_status fst = fs::status(chosen, ec);
        // The kind must fit as well: a plain file chosen where a folder is wanted is reported as
        // missing.
        const bool ok = !ec && (want_dir ? fs::is_directory(fst) : fs::is_regular_file(fst));
        put(out->status, ok ? "Selected" : "Selected path is missing");
        out->valid = ok;
    }
    return 1;
}

int provider_feature_resource_set_path(void*, const char* package_id, const char* feature_id, const char* resource_id,
                                       const char* path) {
    if (!package_id || !feature_id || !resource_id || !path) return 0;
    std::string error;
    return changed(st().manager.set_feature_resource_path(package_id, feature_id, resource_id, fs::path(path), &error),
                   error);
}

// Entries are matched to the struct by position alone. Neighbours with different signatures fail
// to compile when swapped, but some share one, such as provider_remove and provider_select or the
// two commits, and swapping those would go unnoticed. The slots themselves ignore the user data
// pointer.
RecompLauncherCModProvider provider = {
    nullptr,
    provider_package_count,
    provider_package_get,
    provider_option_get,
    provider_choice_get,
    provider_version_count,
    provider_version_get,
    provider_install,
    provider_remove,
    provider_enable,
    provider_select,
    provider_set_option,
    provider_commit,
    provider_error,
    provider_feature_count,
    provider_feature_get,
    provider_feature_option_get,
    provider_feature_choice_get,
    provider_feature_enable,
    provider_feature_set_option,
    provider_diagnostic_count,
    provider_diagnostic_get,
    nullptr,
    nullptr,
    provider_commit_netplay,
    provider_feature_resource_count,
    provider_feature_resource_get,
    provider_feature_resource_set_path,
    nullptr,
    nullptr,
};

}  // namespace

// The table lives as long as the program, so the caller must not free it.
RecompLauncherCModProvider* mod_runtime_launcher_provider() { return &provider; }
