// The resolver: the active packages of a selection for one game image, their checks and
// dependency order, the plan built from what their enabled features own, the conflicts
// between its entries, and the fingerprint of the finished plan.
#include "mods/mod_registry.h"
#include "mods/mod_store.h"

#include <algorithm>
#include <cstdio>

namespace KelvarothV4 {

namespace {

using Write = ModResolution::Write;
using u128 = unsigned __int128;

std::string hex_number(uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%llx", (unsigned long long)v);
    return buf;
}

// An id without a record gets one shared default selection, which lives as long as the process, so
// callers may hold the reference.
const ModSelection& selection_in(const ModSelections& selections, const std::string& id) {
    static const ModSelection none;
    const auto it = selections.find(id);
    return it == selections.end() ? none : it->second;
}

// A feature id the package does not declare counts as off, not as an error.
bool feature_on_by_id(const ModPackage& p, const ModSelection& s, const std::string& feature_id) {
    const ModFeature* f = find_feature(p, feature_id);
    return f && mod_feature_on(p, s, *f);
}

// x = v + addend as the encoding's bytes; false when the value does not fit.
bool encoded_value(const std::string& text, int64_t addend, ModValueEncoding encoding, uint64_t& x) {
    int64_t v = 0, sum = 0;
    // The addition is checked because signed overflow is undefined. As u8, text "300" with addend
    // -50 gives 250 and fits, while "300" with addend 0 is refused.
    if (!parse_canonical_int64(text, v) || __builtin_add_overflow(v, addend, &sum)) return false;
    if (sum < 0 || uint64_t(sum) > encoding_max(encoding)) return false;
    x = uint64_t(sum);
    return true;
}

// The sort is stable, so entries of equal order keep their manifest sequence: orders 5, 0, 5 come
// out as second, first, third.
template <typename T>
std::vector<const T*> sorted_by_order(std::vector<const T*> items) {
    std::stable_sort(items.begin(), items.end(), [](const T* a, const T* b) { return a->order < b->order; });
    return items;
}

// Adds the entries of one active package to the resolution that all packages share. Failures go to
// the error list and planning mostly carries on, so one resolve can report several problems. The
// object keeps only references, so what it is built from must outlive it.
class Planner {
public:
    Planner(const ModPackage& p, const ModSelection& s, ModResolution& r,
            const std::map<std::string, const ModPackage*>& active, const ModSelections& selections)
        : p_(p), s_(s), r_(r), active_(active), selections_(selections) {}

    // A built-in resolver takes the place of the declared patches and derived discs only;
    // overlays, plug-ins and resources come from the manifest in both cases.
    void run() {
        if (p_.resolver == "declarative") {
            derived_discs();
            patches();
        } else {
            builtin();
        }
        overlays();
        plugins();
        resources();
    }

private:
    std::string owner(const std::string& feature) const { return p_.id + "/" + feature; }
    std::string value(const std::string& feature, const std::string& option) const {
        return effective_option_value(p_, s_, feature, option);
    }

    // A derived disc has no feature of its own. It counts only when the package's first feature is
    // a legacy one and the selection's package-wide switch is on, and its conditions are looked up
    // under the feature id "legacy".
    void derived_discs() {
        if (p_.features.empty() || !p_.features[0].legacy || !s_.enabled) return;
        for (const ModDerivedDisc& d : p_.derived_discs) {
            if (!conditions_match(p_, s_, "legacy", d.conditions)) continue;
            r_.derived_discs.push_back({d.kind, d.patch, d.patch_sha256, uint64_t(d.output_size), d.output_sha256, p_.id});
        }
    }

    // The feature must be on and the text conditions must hold before the optional integer
    // comparison is tried; a patch without one is then selected.
    bool patch_selected(const ModPatch& patch) const {
        if (!feature_on_by_id(p_, s_, patch.feature) || !conditions_match(p_, s_, patch.feature, patch.conditions))
            return false;
        if (!patch.has_when_integer) return true;
        int64_t v = 0;
        // Option text that is not a canonical integer leaves the patch out without an error.
        if (!parse_canonical_int64(value(patch.feature, patch.when_integer_option), v)) return false;
        const int64_t w = patch.when_integer_value;
        switch (patch.when_integer_op) {
        case ModIntegerPredicateOp::eq: return v == w;
        case ModIntegerPredicateOp::ne: return v != w;
        case ModIntegerPredicateOp::lt: return v < w;
        case ModIntegerPredicateOp::le: return v <= w;
        case ModIntegerPredicateOp::gt: return v > w;
        case ModIntegerPredicateOp::ge: return v >= w;
        }
        return false;
    }

    void patches() {
        std::vector<const ModPatch*> chosen;
        for (const ModPatch& patch : p_.patches)
            if (patch_selected(patch)) chosen.push_back(&patch);
        for (const ModPatch* patch : sorted_by_order(chosen)) build_write(*patch);
    }

    // Builds one write from the first source present: sparse fields, then an option's value, then
    // the fixed replacement bytes. A return before the final push_back leaves the patch out of the
    // plan, either after an error or because there is nothing to change.
    void build_write(const ModPatch& patch) {
        Write w;
        w.target = patch.target;
        w.address = uint64_t(patch.address);
        w.expected = patch.expected;
        w.package_id = p_.id;
        w.feature = patch.feature;
        if (!patch.fields.empty()) {
            if (!sparse_fields(patch, w)) return;
        } else if (!patch.replace_from_option.empty()) {
            const std::string v = value(patch.feature, patch.replace_from_option);
            const ModOption* o = find_option(p_, patch.feature, patch.replace_from_option);
            // With omit_when_default, an option at its default yields no write. This compares the
            // text, before any encoding.
            if (patch.omit_when_default && o && v == o->default_value) return;
            uint64_t x = 0;
            if (!encoded_value(v, patch.replace_from_addend, patch.replace_from_encoding, x)) {
                r_.errors.push_back(owner(patch.feature) + ": could not encode replace_from option " +
                                    patch.replace_from_option);
                return;
            }
            // Starting from the guard bytes means everything around the encoded value is written
            // back unchanged and the replacement keeps the guard's length, which valid_write
            // demands.
            w.replacement = w.expected;
            if (patch.replace_from_encoding == ModValueEncoding::mips_lui_ori_u32) {
                // The second immediate ends at byte 5, so the guard must hold at least six bytes.
                if (w.replacement.size() < 6) {
                    r_.errors.push_back(owner(patch.feature) + ": could not encode replace_from option " +
                                        patch.replace_from_option);
                    return;
                }
                // The value is split over the 16-bit little-endian immediates of two instructions,
                // at bytes 0 and 4. For 0x12345678, bytes 0 and 1 become 34 12 and bytes 4 and 5
                // become 78 56. The upper half needs no carry correction because ori zero-extends
                // its immediate.
                w.replacement[0] = uint8_t(x >> 16);
                w.replacement[1] = uint8_t(x >> 24);
                w.replacement[4] = uint8_t(x);
                w.replacement[5] = uint8_t(x >> 8);
            } else {
                const size_t at = size_t(patch.replace_from_offset);
                const int width = encoding_width(patch.replace_from_encoding);
                // The whole value must lie inside the guard, or the loop below would write past
                // the end of the replacement.
                if (at + size_t(width) > w.replacement.size()) {
                    r_.errors.push_back(owner(patch.feature) + ": could not encode replace_from option " +
                                        patch.replace_from_option);
                    return;
                }
                // Lowest byte first: 0x1234 as u16le is stored as 34 12.
                for (int i = 0; i < width; ++i) w.replacement[at + size_t(i)] = uint8_t(x >> (8 * i));
            }
            // A value that reproduces the guard normally needs no write. With omit_when_default
            // the write stays, because the option is not at its default here; it then still claims
            // its bytes when conflicts are looked for.
            if (w.replacement == w.expected && !patch.omit_when_default) return;
        } else {
            w.replacement = patch.replace;
        }
        r_.writes.push_back(std::move(w));
    }

    // Collects the bytes the fields really change, at offsets relative to the start of the guard.
    // False means "no write": either an encoding error was recorded, or every field already equals
    // the guard.
    bool sparse_fields(const ModPatch& patch, Write& w) {
        std::vector<Write::Field> runs;
        auto add_run = [&](uint64_t offset, ModBytes bytes) {
            // The length test comes first so that the comparison never reads beyond the guard. A
            // run reaching past the end counts as changed and is kept, and valid_write rejects it
            // later.
            const bool same = offset + bytes.size() <= w.expected.size() &&
                              std::equal(bytes.begin(), bytes.end(), w.expected.begin() + ptrdiff_t(offset));
            if (!same) runs.push_back({offset, std::move(bytes)});
        };
        for (const ModPatchField& f : patch.fields) {
            const uint64_t at = uint64_t(f.offset);
            if (!f.replace.empty()) {
                add_run(at, f.replace);
                continue;
            }
            uint64_t x = 0;
            if (!encoded_value(value(patch.feature, f.option), f.addend, f.encoding, x)) {
                r_.errors.push_back(owner(patch.feature) + ": could not encode sparse field option " + f.option);
                return false;
            }
            if (f.encoding == ModValueEncoding::mips_lui_ori_u32) {
                // The two halves become separate runs, so bytes 2 and 3 between them stay unowned,
                // and a half that equals the guard is dropped by itself.
                add_run(at, {uint8_t(x >> 16), uint8_t(x >> 24)});
                add_run(at + 4, {uint8_t(x), uint8_t(x >> 8)});
            } else {
                ModBytes bytes;
                for (int i = 0; i < encoding_width(f.encoding); ++i) bytes.push_back(uint8_t(x >> (8 * i)));
                add_run(at, std::move(bytes));
            }
        }
        if (runs.empty()) return false;
        // Manifest order is free, but valid_write accepts only ascending offsets that do not
        // overlap.
        std::stable_sort(runs.begin(), runs.end(), [](const Write::Field& a, const Write::Field& b) {
            return a.offset < b.offset;
        });
        w.fields = std::move(runs);
        return true;
    }

    void builtin() {
        // Drops the eight characters of "builtin:", leaving the registry key.
        const std::string rid = p_.resolver.substr(8);
        const auto& registry = builtin_resolvers();
        const auto it = registry.find(rid);
        if (it == registry.end()) return;  // pass 2 has reported it
        const ModBuiltinResolverContext context{active_, selections_};
        bool ok = false;
        try {
            // The resolver appends straight to the shared writes and errors. Its writes get the
            // same validity and conflict checks as declared ones in detect_conflicts.
            ok = it->second(p_, s_, context, r_.writes, r_.errors);
        } catch (const std::exception&) {
            ok = false;  // resolve itself never throws
        }
        // The general message is added only when the error list is still empty; one entry from any
        // package is enough to make the resolve fail.
        if (!ok && r_.errors.empty()) r_.errors.push_back(p_.id + ": built-in resolver failed");
    }

    // A package outside the active set counts as having the feature off, so an overlay that asks
    // for the feature to be disabled also applies when that package is absent.
    bool other_feature_on(const std::string& package_id, const std::string& feature_id) const {
        const auto it = active_.find(package_id);
        if (it == active_.end()) return false;
        return feature_on_by_id(*it->second, selection_in(selections_, package_id), feature_id);
    }

    // Chooses overlays by feature, conditions and the optional state of another package's feature,
    // then loads each payload into the plan. A bad payload is reported and skipped so that the
    // remaining ones are still checked.
    void overlays() {
        std::vector<const ModOverlay*> chosen;
        for (const ModOverlay& o : p_.overlays) {
            if (!feature_on_by_id(p_, s_, o.feature) || !conditions_match(p_, s_, o.feature, o.conditions)) continue;
            if (o.has_when_feature && other_feature_on(o.when_feature_package, o.when_feature_id) != o.when_feature_enabled)
                continue;
            chosen.push_back(&o);
        }
        for (const ModOverlay* o : sorted_by_order(chosen)) {
            ModBytes bytes;
            std::string err;
            if (!read_file(o->file, bytes, &err)) {
                r_.errors.push_back(owner(o->feature) + ": " + err);
                continue;
            }
            // The bytes just read are the ones checked and the ones put in the plan. The cheap
            // size test goes first, so the hash is computed only when the size agrees.
            if (int64_t(bytes.size()) != o->size ||
                fingerprint_text(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())) != o->sha256) {
                r_.errors.push_back(owner(o->feature) + ": overlay payload changed after installation");
                continue;
            }
            r_.overlays.push_back({o->target, uint64_t(o->offset), std::move(bytes), o->sha256, o->expected_sha256, p_.id,
                                   o->feature, o->file.lexically_relative(p_.directory).generic_string()});
        }
    }

    // Selected plug-ins enter the plan in manifest order value; an id with no registered hook
    // becomes an error and so fails the resolve.
    void plugins() {
        std::vector<const ModPlugin*> chosen;
        for (const ModPlugin& pl : p_.plugins)
            if (feature_on_by_id(p_, s_, pl.feature) && conditions_match(p_, s_, pl.feature, pl.conditions))
                chosen.push_back(&pl);
        for (const ModPlugin* pl : sorted_by_order(chosen)) {
            if (mod_plugin_registered(pl->id)) r_.plugins.push_back({pl->id, p_.id, pl->feature});
            else r_.errors.push_back(owner(pl->feature) + ": trusted plugin is unavailable: " + pl->id);
        }
    }

    // An enabled feature's resource with no path is an error only when it is required; an optional
    // one is simply left out of the plan.
    void resources() {
        for (const ModResource& res : p_.resources) {
            if (!feature_on_by_id(p_, s_, res.feature)) continue;
            const std::filesystem::path path = effective_resource_path(p_, s_, res.feature, res.id);
            if (!path.empty()) r_.resources.push_back({p_.id, res.feature, res.id, path});
            else if (res.required)
                r_.errors.push_back(owner(res.feature) + ": required resource not selected: " + res.id);
        }
    }

    const ModPackage& p_;
    const ModSelection& s_;
    ModResolution& r_;
    const std::map<std::string, const ModPackage*>& active_;
    const ModSelections& selections_;
};

// ---- Conflicts ----

struct Run {
    uint64_t at;
    // Borrowed from a write or an overlay, which must stay in place and unmoved while the run is
    // in use.
    const ModBytes* bytes;
};

// Lists the bytes a write really changes, with field offsets turned into target addresses: a field
// at offset 4 of a write at 0x100 becomes a run at 0x104. Guard bytes outside the fields are not
// listed.
std::vector<Run> written_runs(const Write& w) {
    std::vector<Run> runs;
    if (w.fields.empty()) runs.push_back({w.address, &w.replacement});
    else
        for (const Write::Field& f : w.fields) runs.push_back({w.address + f.offset, &f.bytes});
    return runs;
}

// First position, walking `outer` runs in order and ascending inside each, where a byte of
// an `inner` run lies too and differs.
bool first_difference(const std::vector<Run>& outer, const std::vector<Run>& inner, uint64_t& where) {
    // Overlap alone is no difference. With AA BB at 0x10 outside and CC at 0x11 inside, 0x10 is
    // not shared, and 0x11 holds BB against CC, so 0x11 is reported. Swapping the arguments gives
    // the same verdict but may name another position.
    for (const Run& o : outer) {
        for (size_t i = 0; i < o.bytes->size(); ++i) {
            // 128-bit arithmetic keeps a run near the top of the 64-bit range from wrapping round
            // to low addresses.
            const u128 pos = u128(o.at) + i;
            for (const Run& in : inner) {
                if (pos < in.at || pos >= u128(in.at) + in.bytes->size()) continue;
                if ((*in.bytes)[size_t(pos - in.at)] != (*o.bytes)[i]) {
                    where = uint64_t(pos);
                    return true;
                }
            }
        }
    }
    return false;
}

// A whole write replaces exactly its guard. A sparse write has no whole replacement, and its
// fields are non-empty, ascending, apart and inside the guard. The conflict search relies on this
// when it skips writes whose guards do not meet.
bool valid_write(const Write& w) {
    if (w.expected.empty()) return false;
    if (w.fields.empty()) return w.replacement.size() == w.expected.size();
    if (!w.replacement.empty()) return false;
    uint64_t end = 0;
    for (const Write::Field& f : w.fields) {
        // Touching fields are allowed: after two bytes at offset 0, a field at offset 2 passes and
        // one at offset 1 fails.
        if (f.bytes.empty() || f.offset < end) return false;
        if (u128(f.offset) + f.bytes.size() > w.expected.size()) return false;
        end = f.offset + f.bytes.size();
    }
    return true;
}

// Compares content only. The owners may differ, and the caller must already have matched the
// targets.
bool same_write(const Write& a, const Write& b) {
    if (a.address != b.address || a.expected != b.expected || a.replacement != b.replacement ||
        a.fields.size() != b.fields.size())
        return false;
    for (size_t i = 0; i < a.fields.size(); ++i)
        if (a.fields[i].offset != b.fields[i].offset || a.fields[i].bytes != b.fields[i].bytes) return false;
    return true;
}

// Records a conflict twice: as separate parts for callers that need the two owners, and as text in
// the error list, which is what makes the resolve fail.
void report(ModResolution& r, const std::string& verb, const std::string& resource, const std::string& package,
            const std::string& feature, const std::string& other_package, const std::string& other_feature) {
    const std::string message = package + "/" + feature + verb + resource + " with " + other_package + "/" + other_feature;
    r.diagnostics.push_back({message, resource, package, feature, other_package, other_feature});
    r.errors.push_back(message);
}

// Goes through each kind of entry in plan order and compares every newcomer with those already
// kept. Exact repeats are folded into the first, contradictions are reported against it, and the
// lists are replaced by what was kept.
void detect_conflicts(ModResolution& r) {
    // Two derived discs are refused even when they come from the same package or are identical.
    if (r.derived_discs.size() > 1) {
        std::string ids;
        for (const auto& d : r.derived_discs) ids += (ids.empty() ? "" : ", ") + d.package_id;
        r.errors.push_back("more than one derived-disc provider is active: " + ids);
    }

    std::vector<ModResolution::Plugin> plugins;
    for (ModResolution::Plugin& p : r.plugins) {
        // The first owner of an id keeps it. A repeat by the same package and feature vanishes
        // silently, one by another owner is reported, and neither enters the list again.
        const auto k = std::find_if(plugins.begin(), plugins.end(), [&](const auto& x) { return x.id == p.id; });
        if (k == plugins.end()) plugins.push_back(std::move(p));
        else if (k->package_id != p.package_id || k->feature != p.feature)
            report(r, " collides at ", "plugin:" + p.id, p.package_id, p.feature, k->package_id, k->feature);
    }
    r.plugins = std::move(plugins);

    std::vector<Write> writes;
    for (Write& w : r.writes) {
        if (!valid_write(w)) {
            r.errors.push_back(w.package_id + "/" + w.feature + ": resolver emitted invalid write");
            continue;
        }
        bool dropped = false;
        for (const Write& k : writes) {
            // Addresses of different targets are unrelated, so the same number in two targets is
            // no overlap.
            if (k.target != w.target) continue;
            // Two packages asking for the very same change do not conflict; the plan names only
            // the first as owner.
            if (same_write(w, k)) {
                dropped = true;
                break;
            }
            // A valid write's bytes lie inside its guard: apart guards cannot meet.
            if (u128(w.address) + w.expected.size() <= k.address || u128(k.address) + k.expected.size() <= w.address)
                continue;
            uint64_t where = 0;
            // Both guards state what the shared bytes hold before patching. If they disagree, no
            // image can satisfy both, whatever the replacements are.
            const std::vector<Run> wg{{w.address, &w.expected}}, kg{{k.address, &k.expected}};
            if (first_difference(wg, kg, where)) {
                report(r, " has an incompatible guard at ", byte_resource(w.target, where), w.package_id, w.feature,
                       k.package_id, k.feature);
                dropped = true;
                break;
            }
            // Only changed bytes can collide here. Two sparse writes over one guard may live
            // together when their fields are apart, and overlapping writes both stay when every
            // shared byte agrees.
            const std::vector<Run> wr = written_runs(w), kr = written_runs(k);
            // K's fields lead whenever K is sparse; otherwise W's runs do.
            const bool found = !k.fields.empty() ? first_difference(kr, wr, where) : first_difference(wr, kr, where);
            if (found) {
                report(r, " collides at ", byte_resource(w.target, where), w.package_id, w.feature, k.package_id,
                       k.feature);
                dropped = true;
                break;
            }
        }
        if (!dropped) writes.push_back(std::move(w));
    }
    // The overlays below are compared with this reduced list, so a rejected write causes no
    // further reports.
    r.writes = std::move(writes);

    std::vector<ModResolution::Overlay> overlays;
    for (ModResolution::Overlay& o : r.overlays) {
        const std::vector<Run> orun{{o.offset, &o.bytes}};
        bool dropped = false;
        uint64_t where = 0;
        for (const Write& k : r.writes) {
            // An overlay may cover a written byte as long as it carries the same value there.
            if (k.target != o.target || !first_difference(orun, written_runs(k), where)) continue;
            report(r, " collides at ", byte_resource(o.target, where), o.package_id, o.feature, k.package_id, k.feature);
            dropped = true;
            break;
        }
        for (size_t i = 0; !dropped && i < overlays.size(); ++i) {
            const ModResolution::Overlay& k = overlays[i];
            if (k.target != o.target) continue;
            // Ranges are half open: four bytes at offset 0 and four at offset 4 touch but do not
            // overlap.
            const bool overlap = u128(o.offset) < u128(k.offset) + k.bytes.size() &&
                                 u128(k.offset) < u128(o.offset) + o.bytes.size();
            if (!overlap) continue;
            // A repeat is folded only when the expected hash agrees too. If just that hash
            // differs, no byte differs either and both overlays are kept.
            if (k.offset == o.offset && k.bytes == o.bytes && k.expected_sha256 == o.expected_sha256) {
                dropped = true;
                break;
            }
            if (first_difference(orun, {{k.offset, &k.bytes}}, where)) {
                report(r, " collides at ", byte_resource(o.target, where), o.package_id, o.feature, k.package_id,
                       k.feature);
                dropped = true;
            }
        }
        if (!dropped) overlays.push_back(std::move(o));
    }
    r.overlays = std::move(overlays);
}

// Spells out the finished plan as text for the fingerprint. Layout and order are part of the
// result: changing a separator or the sequence of entries changes the fingerprint of an otherwise
// equal plan.
std::string canonical_text(const ModResolution& r, const ModSelections& selections, const std::string& disc) {
    std::string t = "source_disc=" + disc + "\n";
    for (const ModPackage* p : r.packages) {
        const ModSelection& s = selection_in(selections, p->id);
        t += p->id + "@" + p->version + "\n";
        // Disabled features and their options are written as well, so switching a feature changes
        // the text even if it contributes no entry to the plan.
        for (const ModFeature& f : p->features) {
            t += "feature:" + f.id + "=" + (mod_feature_on(*p, s, f) ? "enabled" : "disabled") + "\n";
            for (const ModOption& o : p->options)
                if (o.feature == f.id)
                    t += "feature:" + f.id + ":" + o.id + "=" + effective_option_value(*p, s, f.id, o.id) + "\n";
        }
    }
    for (const Write& w : r.writes) {
        const std::string target = mod_target_name(w.target);
        if (w.fields.empty()) {
            t += target + "@" + hex_number(w.address) + ":" + hex_bytes(w.expected) + ">" + hex_bytes(w.replacement);
        } else {
            // The prefix and the guard/owned parts keep a sparse write distinct from a whole write
            // at the same address. Each field appears as offset=bytes followed by a comma, the
            // last one included.
            t += "sparse_" + target + "@" + hex_number(w.address) + ":guard=" + hex_bytes(w.expected) + ":owned=";
            for (const Write::Field& f : w.fields) t += hex_number(f.offset) + "=" + hex_bytes(f.bytes) + ",";
        }
        t += ":" + w.package_id + ":" + w.feature + "\n";
    }
    // Payloads and derived discs are represented by their hashes, which keeps the text short.
    for (const auto& o : r.overlays)
        t += std::string(o.target == ModPatchTarget::disc_raw ? "disc_raw_overlay" : "disc_user_overlay") + "@" +
             hex_number(o.offset) + ":" + o.sha256 + ":" + o.expected_sha256 + ":" + o.package_id + ":" + o.feature + "\n";
    for (const auto& d : r.derived_discs)
        t += "derived_disc:" + d.kind + ":" + d.patch_sha256 + ":" + std::to_string(d.output_size) + ":" +
             d.output_sha256 + ":" + d.package_id + "\n";
    for (const auto& p : r.plugins) t += "plugin:" + p.id + ":" + p.package_id + ":" + p.feature + "\n";
    // A resource is represented by its path, so choosing a different file gives a different
    // fingerprint.
    for (const auto& res : r.resources)
        t += "resource:" + res.package_id + ":" + res.feature + ":" + res.id + "=" + res.path.string() + "\n";
    return t;
}

}  // namespace

// Works in stages: find the active packages, check each one, order them by dependency, plan, then
// look for conflicts. Errors are gathered within a stage, but planning starts only if there are
// none so far. The result refers to its packages by pointer, so it must not be used after they are
// gone.
ModResolution ModPackageManager::resolve(const std::string& game_id, const std::string& exe_sha256,
                                         const std::string& disc_sha256) const {
    ModResolution r;
    std::map<std::string, const ModPackage*> active;

    for (const auto& [id, versions] : packages_) {
        const ModSelection& s = selection_of(id);
        const ModPackage* p = find_selected(packages_, id, s);
        if (!p) {
            // A package that cannot be found is an error only if the user has a record for it;
            // otherwise it is passed over.
            if (selections_.count(id)) r.errors.push_back("selected package/version is not installed: " + id);
            continue;
        }
        // One enabled feature makes the package active. A package with every feature off is
        // skipped before its targets are looked at.
        bool on = false;
        for (const ModFeature& f : p->features) on = on || mod_feature_on(*p, s, f);
        if (!on) continue;
        // One matching target is enough, but its game, executable and disc must all match. A
        // package that declares no target therefore never matches.
        bool matched = false;
        for (const ModTarget& t : p->targets)
            matched = matched || ((t.game_id == "*" || t.game_id == game_id) &&
                                  (t.exe_sha256.empty() || t.exe_sha256 == exe_sha256) &&
                                  (t.disc_sha256.empty() || t.disc_sha256 == disc_sha256));
        if (matched) active[id] = p;
        else r.errors.push_back("package does not target this game/image: " + id);
    }

    for (const auto& [id, p] : active) {
        const ModSelection& s = selection_of(id);
        for (const ModRequirement& d : p->dependencies) {
            // Being installed is not enough: the dependency must be active itself, and in a
            // version that meets the requirement.
            const auto dep = active.find(d.id);
            if (dep == active.end()) r.errors.push_back(id + " requires enabled package " + d.id);
            else if (!version_satisfies(dep->second->version, d.version))
                r.errors.push_back(id + " requires " + d.id + " " + d.version);
        }
        // A conflict declared by either side is enough, since every active package has its own
        // list checked.
        for (const std::string& c : p->conflicts)
            if (active.count(c)) r.errors.push_back(id + " conflicts with " + c);
        std::string feature, message;
        if (!package_constraints_satisfied(*p, s, &feature, &message))
            r.errors.push_back(id + "/" + feature + ": " + message);
        // Checks the values recorded by the user. Legacy features keep them on the package
        // selection, others in their own feature record, and values of features that are off are
        // not checked.
        if (selections_.count(id)) {
            for (const ModOption& o : p->options) {
                const ModFeature* f = find_feature(*p, o.feature);
                if (!f) continue;
                const std::map<std::string, std::string>* values = nullptr;
                if (f->legacy) {
                    if (!s.enabled) continue;
                    values = &s.values;
                } else {
                    if (!mod_feature_on(*p, s, *f)) continue;
                    const auto rec = s.features.find(f->id);
                    if (rec != s.features.end()) values = &rec->second.values;
                }
                if (!values) continue;
                const auto v = values->find(o.id);
                if (v != values->end() && !valid_option_value(o, v->second))
                    r.errors.push_back(id + "/" + f->id + ": invalid value for " + o.id);
            }
        }
        if (p->resolver.starts_with("builtin:")) {
            const std::string rid = p->resolver.substr(8);
            // Reported here so that the planner's own lookup can return without a message.
            if (!builtin_resolvers().count(rid)) r.errors.push_back(id + ": built-in resolver is unavailable: " + rid);
        }
    }

    std::map<std::string, int> state;  // 1 in progress, 2 done
    // Depth-first visit that appends a package after its dependencies. If A needs C and B, the
    // order is B, C, A. Meeting a package still in progress means a cycle: with A needing B and B
    // needing A, the second visit to A reports it.
    std::function<void(const std::string&)> visit = [&](const std::string& id) {
        int& st = state[id];
        if (st == 2) return;
        if (st == 1) {
            r.errors.push_back("dependency cycle includes " + id);
            return;
        }
        st = 1;
        const ModPackage* p = active.at(id);
        std::vector<std::string> deps;
        // Dependencies that are not active were reported above; following them would make
        // active.at throw.
        for (const ModRequirement& d : p->dependencies)
            if (active.count(d.id)) deps.push_back(d.id);
        // Sorting makes the order, and with it the fingerprint, independent of how the manifest
        // lists its dependencies.
        std::sort(deps.begin(), deps.end());
        for (const std::string& d : deps) visit(d);
        state[id] = 2;
        r.packages.push_back(p);
    };
    for (const auto& [id, p] : active) visit(id);
    if (!r.errors.empty()) {
        r.packages.clear();
        return r;
    }

    // Dependencies are planned first, so their entries are the ones kept in a conflict and the
    // dependent package is named as the one colliding.
    for (const ModPackage* p : r.packages) Planner(*p, selection_of(p->id), r, active, selections_).run();
    detect_conflicts(r);

    if (r.errors.empty()) {
        r.fingerprint = fingerprint_text(canonical_text(r, selections_, disc_sha256));
        r.ok = true;
    } else {
        // A failed resolve returns no part of the plan. Errors and diagnostics stay for the
        // caller, ok remains false and the fingerprint stays empty.
        r.packages.clear();
        r.writes.clear();
        r.overlays.clear();
        r.derived_discs.clear();
        r.plugins.clear();
        r.resources.clear();
    }
    return r;
}

}  // namespace KelvarothV4
