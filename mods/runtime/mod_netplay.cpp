/*
 * Brings the mod store to the selection a netplay lobby announces, commits the resulting plan and
 * compares its fingerprint with the host's. The lobby's capabilities come through an installed
 * reader, and without usable ones the session is cleared to vanilla. A commit first copies the
 * store, then selects versions, aligns feature switches, sets options, and finally resolves and
 * verifies. If one of these steps fails, the copy is put back. The session fingerprint is shared
 * state and must be set before verification, since an empty one passes.
 */
#include "mods/runtime/mod_netplay.h"

#include "mods/runtime/mod_runtime_state.h"

#include <cstdio>

namespace KelvarothV4 {

namespace {

// Null until the lobby client installs a reader, which the commit treats as a match without mods.
ModLobbyCapsReader s_caps_reader = nullptr;

std::string& session_plan_fp() {
    static std::string fp;
    return fp;
}

// Such a package is switched as a whole through set_enabled, and the lobby's feature list is not
// consulted for it.
bool is_legacy(const ModPackage& p) { return p.features.size() == 1 && p.features[0].legacy; }

bool package_has_enabled_feature(const ModPackageManager& store, const ModPackage& p) {
    for (const ModFeature& f : p.features)
        if (store.feature_enabled(p.id, f.id)) return true;
    return false;
}

// The result points into caps.mods and holds only while that list is unchanged. With duplicate ids
// the first entry counts.
const ModLobbyPackage* lobby_package(const ModLobbyCaps& caps, const std::string& id) {
    for (const ModLobbyPackage& m : caps.mods)
        if (m.id == id) return &m;
    return nullptr;
}

std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> out;
    // Empty text gives no pieces at all, but empty pieces around separators are kept: "a,,b" gives
    // "a", "" and "b". The pieces are views, so the text must outlive them.
    if (text.empty()) return out;
    size_t start = 0;
    for (;;) {
        const size_t at = text.find(sep, start);
        out.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return out;
        start = at + 1;
    }
}

// Step 6: one pass bringing the store's feature switches to the lobby's; true when it changed
// something. False in `ok` (with the message) when a feature could not be enabled.
bool sync_pass(ModPackageManager& store, const ModLobbyCaps& caps, bool& ok, std::string& error) {
    bool changed = false;
    // The ids are copied first, so the loop that flips switches does not iterate over the store it
    // is changing.
    std::vector<std::string> ids;
    for (const auto& entry : store.packages()) ids.push_back(entry.first);
    for (const std::string& id : ids) {
        const ModPackage* p = store.selected_package(id);
        if (!p) continue;
        const ModLobbyPackage* lobby = lobby_package(caps, id);
        if (is_legacy(*p)) {
            const bool on = package_has_enabled_feature(store, *p);
            // For a legacy package, being listed by the lobby is what means on.
            if (on == (lobby != nullptr)) continue;
            std::string err;
            if (lobby) {
                if (!store.set_enabled(id, true, &err)) {
                    ok = false;
                    error = err;
                    return changed;
                }
            } else {
                store.set_enabled(id, false, &err);
            }
            changed = true;
            continue;
        }
        // A copy, because p points into the store that the calls below change.
        const std::vector<ModFeature> features = p->features;
        for (const ModFeature& f : features) {
            // A package the lobby does not list has all its features wanted off.
            const bool want = lobby && feat_csv_wants(lobby->feats, f.id);
            if (store.feature_enabled(id, f.id) == want) continue;
            std::string err;
            // Failing to switch a feature on ends the pass with an error. Failing to switch one
            // off is tolerated and does not count as a change, so it cannot keep the caller's loop
            // going.
            if (store.set_feature_enabled(id, f.id, want, &err)) {
                changed = true;
            } else if (want) {
                ok = false;
                error = err;
                return changed;
            }
        }
    }
    return changed;
}

// Step 7: the lobby's packages, features and option values; false with the message.
bool apply_lobby(ModPackageManager& store, const ModLobbyCaps& caps, std::string& error) {
    for (const ModLobbyPackage& m : caps.mods) {
        if (m.id.empty()) continue;
        const ModPackage* p = store.selected_package(m.id);
        if (!p) {
            error = m.id + " is not installed";
            return false;
        }
        std::string err;
        if (is_legacy(*p)) {
            if (!store.set_enabled(m.id, true, &err)) {
                error = err;
                return false;
            }
            continue;
        }
        const std::vector<std::string_view> tokens = split(m.feats, ',');
        // All names are checked before a switch of this package is touched, so an unknown feature
        // fails early.
        for (std::string_view token : tokens) {
            std::string fid, settings;
            feat_token_split(token, fid, settings);
            if (!find_feature(*p, fid)) {
                error = m.id + ": unknown netplay feature " + fid;
                return false;
            }
        }
        const std::vector<ModFeature> features = p->features;
        for (const ModFeature& f : features) {
            const bool want = feat_csv_wants(m.feats, f.id);
            if (!store.set_feature_enabled(m.id, f.id, want, &err) && want) {
                error = err;
                return false;
            }
            if (!want) continue;
            for (std::string_view token : tokens) {
                std::string fid, settings;
                feat_token_split(token, fid, settings);
                if (fid != f.id || settings.empty()) continue;
                // For the token "hud=scale~2+tint~red" the settings are "scale~2+tint~red", which
                // split into the option scale with value 2 and tint with value red.
                for (std::string_view setting : split(settings, '+')) {
                    const size_t tilde = setting.find('~');
                    // An option needs a name before the tilde, but its value may be empty:
                    // "scale~" passes and sets an empty text.
                    if (tilde == std::string_view::npos || tilde == 0) {
                        error = m.id + "/" + f.id + ": malformed option in netplay mod plan";
                        return false;
                    }
                    const std::string option(setting.substr(0, tilde)), value(setting.substr(tilde + 1));
                    // A tolerated failure to switch off an earlier feature may have left its
                    // message in err, which must not be reported for this option.
                    err.clear();
                    if (!store.set_feature_option(m.id, f.id, option, value, &err)) {
                        error = err.empty() ? m.id + "/" + f.id + ": unsupported netplay option " + option : err;
                        return false;
                    }
                }
                // Only the first token that carries settings for this feature is used.
                break;
            }
        }
    }
    return true;
}

}  // namespace

void mod_runtime_set_lobby_caps_reader(ModLobbyCapsReader reader) { s_caps_reader = reader; }

void feat_token_split(std::string_view token, std::string& feature_id, std::string& settings) {
    // Cuts at the first equals sign only, so later ones stay in the settings. Without one, find
    // gives npos and substr returns the whole token as the id.
    const size_t eq = token.find('=');
    feature_id = std::string(token.substr(0, eq));
    settings = eq == std::string_view::npos ? std::string() : std::string(token.substr(eq + 1));
}

bool feat_csv_wants(std::string_view tokens, std::string_view feature_id) {
    for (std::string_view token : split(tokens, ',')) {
        std::string fid, settings;
        feat_token_split(token, fid, settings);
        // Whole ids are compared, so "hud" is not found in "hud2=scale~1".
        if (fid == feature_id) return true;
    }
    return false;
}

bool mod_runtime_clear_for_netplay(std::string* error) {
    if (error) error->clear();
    RuntimeMods& s = mod_runtime_state();
    if (!s.initialized) return true;
    // Only the plans are dropped here; this function does not change the user's switches in the
    // store.
    mod_runtime_drop_plans(s);
    std::printf("kelvaroth: mods cleared for netplay (vanilla session)\n");
    return true;
}

std::string mod_runtime_plan_fingerprint_portable() {
    const RuntimeMods& s = mod_runtime_state();
    if (!s.initialized) return {};
    const ModResolution r = s.manager.resolve(s.game_id, s.exe_sha256, "");
    // A plan that uses resources counts as having no portable fingerprint, the same answer as a
    // failed resolve. Verification against a host fingerprint then fails.
    return r.ok && r.resources.empty() ? r.fingerprint : std::string();
}

void mod_runtime_set_session_plan_fp(const std::string& fingerprint) { session_plan_fp() = fingerprint; }
const std::string& mod_runtime_session_plan_fp() { return session_plan_fp(); }

bool mod_runtime_verify_session_plan_fp(std::string* error) {
    const std::string& want = session_plan_fp();
    // Without a session fingerprint there is nothing to match, so vanilla sessions pass.
    if (want.empty()) return true;
    const std::string here = mod_runtime_plan_fingerprint_portable();
    if (!here.empty() && here == want) return true;
    if (error) {
        *error = "this machine resolves the session's mods differently from the host";
        if (!here.empty()) *error += " (host " + want.substr(0, 16) + ", here " + here.substr(0, 16) + ")";
    }
    return false;
}

bool mod_runtime_commit_for_netplay(const std::filesystem::path& disc_path, std::string* error) {
    ModLobbyCaps caps;
    if (!s_caps_reader || !s_caps_reader(caps) || caps.version == 0 || caps.mods.empty()) {
        session_plan_fp().clear();
        return mod_runtime_clear_for_netplay(error);
    }
    auto fail = [&](const std::string& message) {
        if (error) *error = message;
        return false;
    };
    // The store is still untouched at this point, so a plain failure is enough.
    if (caps.plan_fp.empty()) return fail("Netplay mod plan is missing its fingerprint.");
    RuntimeMods& s = mod_runtime_state();
    // A full copy of the user's selection, taken before the first change so that later failures
    // can put it back.
    const ModPackageManager saved = s.manager;
    auto restore_and_fail = [&](const std::string& message) {
        s.manager = saved;
        // The plans' package pointers named the catalogue just replaced.
        s.committed_plan.packages.clear();
        s.preview_plan.packages.clear();
        return fail(message);
    };
    session_plan_fp() = caps.plan_fp;
    if (s.initialized) {
        // Versions come first because the steps below read the features of the selected version.
        // Entries without a version keep the one already selected.
        for (const ModLobbyPackage& m : caps.mods) {
            if (m.id.empty() || m.version.empty()) continue;
            std::string err;
            if (!s.manager.select_version(m.id, m.version, &err))
                return restore_and_fail(err.empty() ? m.id + " " + m.version + " is not installed" : err);
        }
        bool ok = true;
        std::string err;
        // Repeats until a pass finds nothing left to change: after a pass that flipped switches, a
        // second one confirms the result. Eight passes is the limit if the store never settles.
        for (int pass = 0; pass < 8 && ok && sync_pass(s.manager, caps, ok, err);) ++pass;
        if (!ok) return restore_and_fail(err);
        if (!apply_lobby(s.manager, caps, err)) return restore_and_fail(err);
    }
    std::string err;
    // Verification resolves the store again, so it must run while the lobby's selection is still
    // in place, and only after the commit succeeded.
    if (!mod_runtime_commit(disc_path, &err, false) || !mod_runtime_verify_session_plan_fp(&err))
        return restore_and_fail(err);
    return true;
}

}  // namespace KelvarothV4
