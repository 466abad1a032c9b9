// "manifest.toml": one package version, validated as far as the manifest alone allows. The
// first broken rule ends the reading; its message, the TOML library's own texts included,
// is reported after the manifest's path.
#include "config/toml_guard.h"
#include "config/toml_parse.h"
#include "mods/mod_store.h"

#include <toml.hpp>

#include <set>
#include <sstream>
#include <stdexcept>

namespace KelvarothV4 {
namespace {

namespace fs = std::filesystem;

// Ends the reading from any depth; read_manifest catches the exception and puts the path in front.
// Because it does not return, code after a failed check may rely on the checked condition, such as
// a pointer being non-null.
[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// Required: missing or of another type is the TOML library's error.
template <typename T>
T req(const toml::value& v, const char* key) {
    return toml::find<T>(v, key);
}

// Optional: absent gives the default, another type is the library's error.
template <typename T>
T opt(const toml::value& v, const char* key, T def) {
    return v.contains(key) ? toml::find<T>(v, key) : def;
}

// Lenient: absent or of another type gives the default.
std::string len_str(const toml::value& v, const char* key, const std::string& def) {
    if (!v.contains(key)) return def;
    const toml::value& x = v.at(key);
    return x.is_string() ? x.as_string().str : def;
}
// With this reader, an `order` written as a string counts as absent and gives the entry's default
// place, where req would stop the whole manifest.
int64_t len_int(const toml::value& v, const char* key, int64_t def) {
    if (!v.contains(key)) return def;
    const toml::value& x = v.at(key);
    return x.is_integer() ? x.as_integer() : def;
}
bool len_bool(const toml::value& v, const char* key, bool def) {
    if (!v.contains(key)) return def;
    const toml::value& x = v.at(key);
    return x.is_boolean() ? x.as_boolean() : def;
}

// An array key; each entry read with keys must be a table.
const toml::array& array_of(const toml::value& v, const char* key) { return toml::find(v, key).as_array(); }
// as_table throws for anything that is not a table. Callers wrap the first read of an entry in
// this and then use the entry directly.
const toml::value& table_entry(const toml::value& e) {
    (void)e.as_table();
    return e;
}

// Turns a misspelt key into an error instead of a silently ignored setting. The message is
// expected to end with its separator, because the key's name is appended to it.
void only_keys(const toml::value& table, std::initializer_list<const char*> allowed, const std::string& message) {
    for (const auto& [k, _] : table.as_table()) {
        bool ok = false;
        for (const char* a : allowed) ok = ok || k == a;
        if (!ok) fail(message + k);
    }
}

// Tells whether eight bytes at `at` are a MIPS pair that builds a 32-bit constant in one register:
// LUI (opcode 15, source field 0) followed by ORI (opcode 13) with that register as both source
// and destination. The words 0x3C088001 and 0x35081234 pass, both using register 8. Register 0 is
// refused because writes to it are discarded.
bool linked_lui_ori(const ModBytes& g, size_t at) {
    if (g.size() < at + 8) return false;
    auto word = [&](size_t i) {
        return uint32_t(g[i]) | uint32_t(g[i + 1]) << 8 | uint32_t(g[i + 2]) << 16 | uint32_t(g[i + 3]) << 24;
    };
    // Words are little-endian, so 0x3C088001 lies in the bytes as 01 80 08 3C.
    const uint32_t w0 = word(at), w1 = word(at + 4);
    const uint32_t r = (w0 >> 16) & 31;
    return (w0 >> 26) == 15 && ((w0 >> 21) & 31) == 0 && r != 0 && (w1 >> 26) == 13 && ((w1 >> 21) & 31) == r &&
           ((w1 >> 16) & 31) == r;
}

// The encoded value o.min + a .. o.max + a must fit the encoding.
bool value_range_fits(const ModOption& o, int64_t addend, ModValueEncoding encoding) {
    // Testing the two ends is enough, since adding a constant keeps the order of the values
    // between them. A range of 1 to 10 with addend -1 starts at 0 and may fit, while addend -2
    // starts at -1 and is refused. The cast of hi relies on min <= max, which options() has
    // enforced.
    int64_t lo = 0, hi = 0;
    if (__builtin_add_overflow(o.min, addend, &lo) || __builtin_add_overflow(o.max, addend, &hi)) return false;
    return lo >= 0 && uint64_t(hi) <= encoding_max(encoding);
}

// Null both for an unknown option and for one of another type, so callers report the two cases
// with a single message.
const ModOption* integer_option(const ModPackage& p, const std::string& feature, const std::string& id) {
    const ModOption* o = find_option(p, feature, id);
    return o && o->type == ModOptionType::integer ? o : nullptr;
}

// Merges the two ways to write a condition, the when_option/when_value pair and the `when` table,
// into one map, then checks each entry against the options of the owning feature. Those options
// must have been read already. `name` is the kind of entry, used to begin the messages.
void read_conditions(const toml::value& entry, const ModPackage& package, const std::string& feature,
                     ModConditions& conditions, const std::string& name) {
    const std::string when_option = opt<std::string>(entry, "when_option", "");
    const std::string when_value = opt<std::string>(entry, "when_value", "");
    // An empty string counts as absent here, so a pair with one half empty is refused as
    // incomplete.
    if (when_option.empty() != when_value.empty()) fail(name + " condition requires both when_option and when_value");
    if (!when_option.empty()) conditions[when_option] = when_value;
    if (entry.contains("when")) {
        // The sorted copy makes the first conflict reported depend on key order and not on the
        // order in which the TOML table is walked.
        std::map<std::string, std::string> when;
        for (const auto& [k, v] : toml::find(entry, "when").as_table()) when[k] = toml::get<std::string>(v);
        for (const auto& [k, v] : when) {
            const auto it = conditions.find(k);
            // Repeating an option with the same value is harmless. If the pair says mode is "fast"
            // and the table says "slow", the manifest is refused instead of one silently winning.
            if (it != conditions.end() && it->second != v) fail(name + " has conflicting conditions for " + k);
            conditions[k] = v;
        }
    }
    for (const auto& [k, v] : conditions) {
        const ModOption* o = find_option(package, feature, k);
        if (!o) fail(name + " references unknown option");
        if (!valid_option_value(*o, v)) fail(name + " condition has invalid option value");
    }
}

// Fills the single option/value pair kept beside the full map. With several conditions the pair
// holds just the first, so it does not stand for the whole condition; with none both strings stay
// as they were.
void first_condition(const ModConditions& c, std::string& option, std::string& value) {
    if (c.empty()) return;
    option = c.begin()->first;
    value = c.begin()->second;
}

// Fills one ModPackage from one manifest, section by section, each step checking its entries
// against what earlier steps stored. It holds references to the path and the package, so both must
// outlive it; read_manifest uses it as a temporary within one statement.
class Reader {
public:
    Reader(const fs::path& path, ModPackage& p) : path_(path), p_(p) {}

    // The order of the steps matters. identity() sets the format version and directory that later
    // steps test or use, features() must precede whatever names an owner, and options() must
    // precede the constraints, patches, overlays, plugins and derived discs whose conditions or
    // values refer to options.
    void run() {
        ModBytes bytes;
        std::string err;
        if (!read_file(path_, bytes, &err)) fail(err);
        const std::string text(bytes.begin(), bytes.end());
        // The raw text is examined before the parser sees it, so a problem found here is reported
        // in place of a parse error.
        if (std::string problem = toml_text_problem(text); !problem.empty()) fail(problem);
        std::istringstream in(text);
        const toml::value doc = KelvarothV4::parse_toml(in, path_.string());
        // The package is cleared after the parse has succeeded. An unreadable or malformed file
        // thus leaves the caller's package alone, while a rule broken later leaves it partly
        // filled.
        p_ = ModPackage();
        identity(doc);
        relations(doc);
        features(doc);
        options(doc);
        resources(doc);
        constraints(doc);
        patches(doc);
        overlays(doc);
        plugins(doc);
        derived_discs(doc);
    }

private:
    void identity(const toml::value& doc) {
        // The number is read first but its range is tested further down, so a missing name or a
        // bad author link is reported before an unsupported format.
        const int64_t format = req<int64_t>(doc, "format_version");
        p_.id = req<std::string>(doc, "id");
        p_.version = req<std::string>(doc, "version");
        p_.name = req<std::string>(doc, "name");
        p_.author = opt<std::string>(doc, "author", "");
        if (doc.contains("author_link")) {
            for (const toml::value& e : array_of(doc, "author_link")) {
                // Braced initialisers are evaluated left to right, so the table check on the first
                // one comes before the read of "url".
                ModAuthorLink link{req<std::string>(table_entry(e), "name"), req<std::string>(e, "url")};
                bool seen = false;
                for (const ModAuthorLink& l : p_.author_links) seen = seen || l.name == link.name;
                if (link.name.empty() || seen) fail("empty or duplicate author link name");
                if (!valid_web_url(link.url)) fail("author link URL must use http or https");
                p_.author_links.push_back(std::move(link));
            }
        }
        p_.description = opt<std::string>(doc, "description", "");
        p_.license = opt<std::string>(doc, "license", "");
        p_.source_name = opt<std::string>(doc, "source_name", "");
        p_.source_url = opt<std::string>(doc, "source_url", "");
        // A source address without a name gets a default label. A name without an address is kept
        // as written.
        if (!p_.source_url.empty()) {
            if (!valid_web_url(p_.source_url)) fail("source URL must use http or https");
            if (p_.source_name.empty()) p_.source_name = "Project page";
        }
        p_.resolver = opt<std::string>(doc, "resolver", "declarative");
        p_.save_compatibility = opt<std::string>(doc, "save_compatibility", "shared");
        if (!mod_channel_from_name(opt<std::string>(doc, "channel", "stable"), p_.channel))
            fail("channel must be stable, experimental or developer");
        // Overlay files and derived-disc patches are later resolved against the folder that holds
        // the manifest.
        p_.directory = path_.parent_path();

        // The range is tested on the 64-bit value, before the narrowing below. Later version tests
        // build on it: a section that needs format 3, for instance, just has to refuse 1 and 2.
        if (format < 1 || format > 6) fail("unsupported format_version");
        p_.format_version = int32_t(format);
        if (!valid_mod_identifier(p_.id)) fail("invalid package id");
        if (!parse_semver(p_.version)) fail("invalid semantic version");
        if (p_.name.empty()) fail("package name is empty");
        if (p_.resolver != "declarative" && !p_.resolver.starts_with("builtin:"))
            fail("resolver must be declarative or builtin:<id>");
        if (p_.save_compatibility != "shared" && p_.save_compatibility != "isolated")
            fail("save_compatibility must be shared or isolated");
    }

    void relations(const toml::value& doc) {
        if (doc.contains("target")) {
            for (const toml::value& e : array_of(doc, "target")) {
                ModTarget t;
                t.game_id = req<std::string>(table_entry(e), "game_id");
                // Both digests may be left out here. overlays() comes back to the targets and
                // demands a disc digest from each when the package has overlays.
                t.exe_sha256 = opt<std::string>(e, "exe_sha256", "");
                t.disc_sha256 = opt<std::string>(e, "disc_sha256", "");
                if (t.game_id.empty()) fail("target game_id is empty");
                p_.targets.push_back(std::move(t));
            }
        }
        // Covers a missing `target` key as well as an empty array.
        if (p_.targets.empty()) fail("package has no [[target]] entries");
        if (doc.contains("dependency")) {
            for (const toml::value& e : array_of(doc, "dependency")) {
                ModRequirement r;
                r.id = req<std::string>(table_entry(e), "id");
                r.version = opt<std::string>(e, "version", "*");
                if (!valid_mod_identifier(r.id)) fail("invalid dependency id");
                p_.dependencies.push_back(std::move(r));
            }
        }
        if (doc.contains("conflicts")) {
            // Read as a list of strings in one call, so an element of another type is the
            // library's error and not a message from here.
            p_.conflicts = toml::find<std::vector<std::string>>(doc, "conflicts");
            for (const std::string& c : p_.conflicts)
                if (!valid_mod_identifier(c)) fail("invalid conflict id");
        }
    }

    // Reads the declared features, or makes one with the id "legacy" from the package's own name,
    // author, description and channel. Later steps can then treat every entry as owned by some
    // feature. The presence of the key decides: an empty `feature` array counts as declared and
    // fails at the end instead of falling back.
    void features(const toml::value& doc) {
        has_features_ = doc.contains("feature");
        if (!has_features_) {
            ModFeature f;
            f.id = "legacy";
            f.name = p_.name;
            f.author = p_.author;
            f.description = p_.description;
            f.channel = p_.channel;
            f.legacy = true;
            p_.features.push_back(std::move(f));
            return;
        }
        for (const toml::value& e : array_of(doc, "feature")) {
            ModFeature f;
            f.id = req<std::string>(table_entry(e), "id");
            f.name = req<std::string>(e, "name");
            f.author = opt<std::string>(e, "author", "");
            f.description = opt<std::string>(e, "description", "");
            f.group = opt<std::string>(e, "group", "General");
            f.default_enabled = len_bool(e, "default_enabled", false);
            f.hidden = len_bool(e, "hidden", false);
            // A feature takes the package's channel unless it names its own, which needs format 6.
            f.channel = p_.channel;
            if (e.contains("channel")) {
                if (p_.format_version < 6) fail("per-feature channel requires format_version 6");
                if (!mod_channel_from_name(req<std::string>(e, "channel"), f.channel))
                    fail("channel must be stable, experimental or developer");
            }
            // The search covers the features stored so far. Since this one is added afterwards, a
            // hit means an earlier feature has the same id.
            if (!valid_mod_identifier(f.id) || find_feature(p_, f.id)) fail("invalid or duplicate feature id");
            if (f.name.empty()) fail("feature name is empty");
            p_.features.push_back(std::move(f));
        }
        if (p_.features.empty()) fail("package has no [[feature]] entries");
    }

    // Without declared features the `feature` key is not read at all, so such a manifest's
    // options, resources and patches can leave it out.
    std::string owning_feature(const toml::value& e) const {
        return has_features_ ? req<std::string>(e, "feature") : std::string("legacy");
    }

    // Option ids are unique within a feature and not across the package, so two features may each
    // have an option "speed". That is why each lookup takes the feature along with the id.
    void options(const toml::value& doc) {
        if (!doc.contains("option")) return;
        for (const toml::value& e : array_of(doc, "option")) {
            ModOption o;
            o.feature = owning_feature(table_entry(e));
            o.id = req<std::string>(e, "id");
            o.label = req<std::string>(e, "label");
            o.description = opt<std::string>(e, "description", "");
            o.group = opt<std::string>(e, "group", "General");
            o.disabled_by = opt<std::string>(e, "disabled_by", "");
            const std::string type = req<std::string>(e, "type");
            if (!find_feature(p_, o.feature)) fail("option references unknown feature");
            if (!valid_mod_identifier(o.id) || find_option(p_, o.feature, o.id)) fail("invalid or duplicate option id");
            if (type == "boolean") {
                o.type = ModOptionType::boolean;
                o.default_value = len_str(e, "default", "false");
                if (o.default_value != "true" && o.default_value != "false")
                    fail("boolean default must be true or false");
            } else if (type == "choice") {
                o.type = ModOptionType::choice;
                o.default_value = req<std::string>(e, "default");
                // The choices must be in place before the default is tested, since the default has
                // to be one of them.
                for (const toml::value& c : array_of(e, "choice"))
                    o.choices.push_back({req<std::string>(table_entry(c), "value"), req<std::string>(c, "label")});
                if (!valid_option_value(o, o.default_value)) fail("choice default is not declared");
            } else if (type == "integer") {
                o.type = ModOptionType::integer;
                o.min = req<int64_t>(e, "min");
                o.max = req<int64_t>(e, "max");
                const int64_t def = req<int64_t>(e, "default");
                // Bounds and step are stored before the test of the default, because
                // valid_option_value is given the whole option to judge by.
                o.step = len_int(e, "step", 1);
                o.default_value = std::to_string(def);
                // The min <= max rule kept here is what value_range_fits later depends on when it
                // tests just the ends of a range.
                if (o.min > o.max || !valid_option_value(o, o.default_value)) fail("invalid integer bounds/default");
            } else {
                fail("unknown option type");
            }
            p_.options.push_back(std::move(o));
        }
        // A second pass, so that disabled_by can name an option declared further down. The switch
        // has to be a boolean of the same feature, and an option cannot name itself.
        for (const ModOption& o : p_.options) {
            if (o.disabled_by.empty()) continue;
            if (o.disabled_by == o.id) fail("option disabled_by references itself");
            const ModOption* by = find_option(p_, o.feature, o.disabled_by);
            if (!by || by->type != ModOptionType::boolean)
                fail("option disabled_by must name a boolean option in the same feature");
        }
    }

    void resources(const toml::value& doc) {
        if (!doc.contains("resource")) return;
        if (p_.format_version <= 4) fail("resources require format_version 5");
        for (const toml::value& e : array_of(doc, "resource")) {
            ModResource r;
            r.feature = owning_feature(table_entry(e));
            r.id = req<std::string>(e, "id");
            r.label = req<std::string>(e, "label");
            r.description = len_str(e, "description", "");
            r.file_patterns = len_str(e, "file_patterns", "");
            r.file_description = len_str(e, "file_description", "");
            r.format = len_str(e, "format", "file");
            r.required = len_bool(e, "required", false);
            if (!find_feature(p_, r.feature)) fail("resource references unknown feature");
            bool dup = false;
            // As with options, the same id may appear under different features.
            for (const ModResource& x : p_.resources) dup = dup || (x.feature == r.feature && x.id == r.id);
            if (!valid_mod_identifier(r.id) || dup) fail("invalid or duplicate resource id");
            if (r.label.empty()) fail("resource label is empty");
            // "folder" is accepted beside "directory" and stored as written, so code that reads
            // the format has to know both words.
            if (r.format != "file" && r.format != "directory" && r.format != "folder")
                fail("resource format must be file or directory");
            p_.resources.push_back(std::move(r));
        }
    }

    // Rules between settings, checked once all features and options are known. Unlike options and
    // patches, a constraint must write its `feature` key even in a package without declared
    // features, where the one id that matches is "legacy".
    void constraints(const toml::value& doc) {
        if (!doc.contains("constraint")) return;
        if (p_.format_version <= 2) fail("constraints require format_version 3");
        for (const toml::value& e : array_of(doc, "constraint")) {
            ModConstraint c;
            c.feature = req<std::string>(table_entry(e), "feature");
            const std::string kind = req<std::string>(e, "kind");
            if (!find_feature(p_, c.feature)) fail("constraint references unknown feature");
            if (kind == "ordered_integer") {
                c.kind = ModConstraintKind::ordered_integer;
                const std::string direction = req<std::string>(e, "direction");
                c.options = toml::find<std::vector<std::string>>(e, "options");
                if (direction == "nondecreasing") c.direction = ModConstraintDirection::nondecreasing;
                else if (direction == "nonincreasing") c.direction = ModConstraintDirection::nonincreasing;
                else fail("ordered_integer direction must be nondecreasing or nonincreasing");
                // An order needs two members to say anything, and a repeated option would be
                // compared with itself.
                if (c.options.size() < 2) fail("ordered_integer requires at least two options");
                std::set<std::string> seen;
                for (const std::string& id : c.options) {
                    if (!integer_option(p_, c.feature, id)) fail("ordered_integer must reference same-feature integer options");
                    if (!seen.insert(id).second) fail("ordered_integer contains a duplicate option");
                }
                std::string why;
                // Looks up the default of each option, so that the constraint is tested against
                // the package's initial settings. For a nondecreasing pair, defaults 2 and 5 pass
                // while 5 and 2 refuse the manifest.
                const auto defaults = [&](const std::string& id) {
                    const ModOption* o = find_option(p_, c.feature, id);
                    return o ? o->default_value : std::string();
                };
                if (!constraint_satisfied(p_, c, defaults, &why)) fail("constraint defaults are invalid: " + why);
            } else if (kind == "requires_feature") {
                c.kind = ModConstraintKind::requires_feature;
                // Comparing with 3 alone is enough: lower versions were refused at the top of this
                // step.
                if (p_.format_version == 3) fail("requires_feature constraints require format_version 4");
                c.requires_feature = req<std::string>(e, "requires_feature");
                // All features have been read by now, so the required one may stand before or
                // after the owner in the manifest.
                if (!find_feature(p_, c.requires_feature)) fail("requires_feature references unknown feature");
                c.requires_option = len_str(e, "requires_option", "");
                c.requires_value = len_str(e, "requires_value", "");
                if (c.requires_option.empty() != c.requires_value.empty())
                    fail("requires_feature option constraint requires both requires_option and requires_value");
                if (!c.requires_option.empty()) {
                    // The option is looked up in the required feature and not in the one that owns
                    // the constraint.
                    const ModOption* o = find_option(p_, c.requires_feature, c.requires_option);
                    if (!o) fail("requires_feature references unknown option");
                    if (!valid_option_value(*o, c.requires_value))
                        fail("requires_feature references invalid option value");
                }
            } else {
                fail("unknown constraint kind");
            }
            p_.constraints.push_back(std::move(c));
        }
    }

    // Reads a patch whose new bytes come from an integer option. The option's whole range is
    // checked against the encoding here, so a value that cannot be encoded is found when the
    // manifest is read and not when a user picks it.
    void replace_from(const toml::value& e, ModPatch& patch) {
        if (p_.format_version < 2) fail("replace_from requires format_version 2");
        const toml::value& t = toml::find(e, "replace_from");
        only_keys(t, {"option", "encoding", "offset", "addend", "omit_when_default"}, "replace_from has unknown field: ");
        patch.replace_from_option = req<std::string>(t, "option");
        const std::string encoding = req<std::string>(t, "encoding");
        patch.replace_from_offset = len_int(t, "offset", 0);
        if (patch.replace_from_offset < 0) fail("replace_from offset must not be negative");
        patch.replace_from_addend = len_int(t, "addend", 0);
        patch.omit_when_default = len_bool(t, "omit_when_default", false);
        if (!parse_value_encoding(encoding, patch.replace_from_encoding)) fail("replace_from encoding is unsupported");
        // Has to follow the parsing of the encoding one line up, which sets the field it reads.
        const bool mips = patch.replace_from_encoding == ModValueEncoding::mips_lui_ori_u32;
        if (p_.format_version < 3 && (mips || patch.omit_when_default))
            fail("typed MIPS encodings and omit_when_default require format_version 3");
        const ModOption* o = integer_option(p_, patch.feature, patch.replace_from_option);
        if (!o) fail("replace_from must reference a same-feature integer option");
        // The value must lie inside the expected bytes. With 8 expected bytes and a 4-byte
        // encoding, offset 4 ends at 8 and fits, while offset 5 is refused. The offset is known to
        // be non-negative, so the unsigned sum cannot wrap.
        if (uint64_t(patch.replace_from_offset) + uint64_t(encoding_width(patch.replace_from_encoding)) >
            patch.expected.size())
            fail("replace_from value exceeds expected byte range");
        if (!value_range_fits(*o, patch.replace_from_addend, patch.replace_from_encoding))
            fail("replace_from option range/addend does not fit encoding");
        if (mips) {
            // This encoding covers a whole instruction pair, so the patch must be exactly that
            // pair: eight expected bytes in the executable, on a four-byte boundary, with no
            // offset or addend.
            if (patch.target != ModPatchTarget::main_exe || patch.expected.size() != 8 || patch.replace_from_offset != 0 ||
                patch.replace_from_addend != 0 || patch.address % 4 != 0)
                fail("typed MIPS LUI/ORI encoding requires one aligned complete main_exe instruction pair at offset "
                     "zero without an addend");
            // The expected bytes must themselves be a linked pair, or the immediates would go into
            // instructions that do not build a constant together.
            if (!linked_lui_ori(patch.expected, 0))
                fail("typed MIPS encoding guard is not a linked LUI/ORI register pair");
        }
    }

    // Reads a patch made of small pieces inside one run of expected bytes. A piece is either
    // literal hex or an encoded integer option. Pieces may come in any order but may not overlap
    // or reach past the expected bytes.
    void sparse_fields(const toml::value& e, ModPatch& patch) {
        if (p_.format_version < 4) fail("sparse patch fields require format_version 4");
        const toml::array& fields = array_of(e, "fields");
        if (fields.empty()) fail("sparse patch fields must not be empty");
        std::vector<std::pair<uint64_t, uint64_t>> covered;  // [start, end) of earlier pieces
        for (const toml::value& fv : fields) {
            only_keys(table_entry(fv), {"offset", "replace", "option", "encoding", "addend"},
                      "sparse patch field has unknown field: ");
            ModPatchField f;
            f.offset = len_int(fv, "offset", 0);
            if (f.offset < 0) fail("sparse patch field offset must not be negative");
            const bool has_replace = fv.contains("replace"), has_option = fv.contains("option"),
                       has_encoding = fv.contains("encoding"), has_addend = fv.contains("addend");
            const bool dynamic_keys = has_option || has_encoding || has_addend;
            // The two flags are equal when both forms are present and when neither is, so one
            // comparison refuses both cases. An addend alone counts as the option form and then
            // fails for want of option and encoding.
            if (has_replace == dynamic_keys)
                fail("sparse patch field requires exactly one of literal replace or option encoding");
            // The byte ranges this piece claims, kept apart from `covered` until the overlap test
            // is done so that a piece is not compared with itself.
            std::vector<std::pair<uint64_t, uint64_t>> mine;
            const uint64_t at = uint64_t(f.offset);
            uint64_t width = 0;
            if (has_replace) {
                if (!parse_hex_bytes(req<std::string>(fv, "replace"), f.replace) || f.replace.empty())
                    fail("sparse patch literal field must be non-empty hex");
                width = f.replace.size();
                mine.push_back({at, at + width});
            } else {
                if (!has_option || !has_encoding) fail("sparse dynamic field requires option and encoding");
                f.option = req<std::string>(fv, "option");
                f.addend = len_int(fv, "addend", 0);
                if (!parse_value_encoding(req<std::string>(fv, "encoding"), f.encoding))
                    fail("sparse dynamic field encoding is unsupported");
                const ModOption* o = integer_option(p_, patch.feature, f.option);
                if (!o) fail("sparse dynamic field must reference a same-feature integer option");
                if (!value_range_fits(*o, f.addend, f.encoding))
                    fail("sparse dynamic field option range/addend does not fit encoding");
                width = uint64_t(encoding_width(f.encoding));
                if (f.encoding == ModValueEncoding::mips_lui_ori_u32) {
                    // The length is tested before linked_lui_ori is called, and alignment is
                    // judged by the final address: a patch address ending in 2 needs a piece
                    // offset that brings the sum back to a multiple of 4.
                    if (f.addend != 0 || patch.target != ModPatchTarget::main_exe ||
                        (uint64_t(patch.address) + at) % 4 != 0 || patch.expected.size() < at + 8 ||
                        !linked_lui_ori(patch.expected, size_t(at)))
                        fail("sparse typed MIPS field requires an aligned linked main_exe LUI/ORI guard without an "
                             "addend");
                    // Just the 16-bit immediates are claimed, the low two bytes of each
                    // little-endian instruction. A pair at offset 8 takes [8, 10) and [12, 14), so
                    // another piece may still change bytes 10 and 11, which hold opcode and
                    // register fields.
                    mine.push_back({at, at + 2});
                    mine.push_back({at + 4, at + 6});
                } else {
                    mine.push_back({at, at + width});
                }
            }
            if (at + width > patch.expected.size()) fail("sparse patch field exceeds expected guard");
            // Ranges are half-open, so [0, 4) and [4, 6) merely touch and pass. [0, 4) and [3, 5)
            // overlap, since 0 < 5 and 3 < 4.
            for (const auto& a : mine)
                for (const auto& b : covered)
                    if (a.first < b.second && b.first < a.second) fail("sparse patch fields overlap");
            covered.insert(covered.end(), mine.begin(), mine.end());
            patch.fields.push_back(std::move(f));
        }
    }

    // Reads a condition that compares an integer option with a number. It is stored apart from the
    // equality conditions that read_conditions gathers, and a patch may carry both.
    void when_integer(const toml::value& e, ModPatch& patch) {
        if (p_.format_version < 4) fail("when_integer requires format_version 4");
        const toml::value& t = toml::find(e, "when_integer");
        only_keys(t, {"option", "op", "value"}, "when_integer has unknown field: ");
        patch.has_when_integer = true;
        patch.when_integer_option = req<std::string>(t, "option");
        if (!parse_integer_predicate_op(req<std::string>(t, "op"), patch.when_integer_op))
            fail("when_integer op must be eq, ne, lt, le, gt, or ge");
        patch.when_integer_value = req<int64_t>(t, "value");
        const ModOption* o = integer_option(p_, patch.feature, patch.when_integer_option);
        if (!o) fail("when_integer must reference a same-feature integer option");
        const int64_t v = patch.when_integer_value;
        if (v < o->min || v > o->max) fail("when_integer value is outside option bounds");
        // A threshold for lt, le, gt or ge just has to lie within the bounds. For eq and ne the
        // number must also be one the option accepts, as the comparison would otherwise have the
        // same result for every setting.
        if ((patch.when_integer_op == ModIntegerPredicateOp::eq || patch.when_integer_op == ModIntegerPredicateOp::ne) &&
            !valid_option_value(*o, std::to_string(v)))
            fail("when_integer equality value is not selectable");
    }

    void patches(const toml::value& doc) {
        if (!doc.contains("patch")) return;
        int64_t index = 0;
        for (const toml::value& e : array_of(doc, "patch")) {
            ModPatch patch;
            patch.feature = owning_feature(table_entry(e));
            if (!find_feature(p_, patch.feature)) fail("patch references unknown feature");
            const std::string target = req<std::string>(e, "target");
            if (target == "main_exe") patch.target = ModPatchTarget::main_exe;
            else if (target == "disc_raw" || target == "disc") patch.target = ModPatchTarget::disc_raw;
            else if (target == "disc_user") patch.target = ModPatchTarget::disc_user;
            else fail("patch target must be main_exe, disc_raw, or disc_user");
            // The manifest key differs by target, `address` for the executable and `offset` for a
            // disc, but both land in patch.address. Code that uses the field has to look at the
            // target to know what it counts from.
            if (patch.target == ModPatchTarget::main_exe) {
                patch.address = req<int64_t>(e, "address");
                if (patch.address < 0) fail("patch address is negative");
            } else {
                patch.address = req<int64_t>(e, "offset");
                if (patch.address < 0) fail("patch offset is negative");
            }
            if (!parse_hex_bytes(req<std::string>(e, "expected"), patch.expected) || patch.expected.empty())
                fail("patch expected must be non-empty hex");
            // Counting the three forms refuses a patch with none of them as well as one with
            // several, so the last branch below can assume `fields`.
            const int forms = int(e.contains("replace")) + int(e.contains("replace_from")) + int(e.contains("fields"));
            if (forms != 1) fail("patch requires exactly one of replace, replace_from, or fields");
            if (e.contains("replace")) {
                // Equal lengths mean a patch overwrites bytes in place and does not shift what
                // follows.
                if (!parse_hex_bytes(req<std::string>(e, "replace"), patch.replace) ||
                    patch.replace.size() != patch.expected.size())
                    fail("patch expected/replace must be equal-length non-empty hex");
            } else if (e.contains("replace_from")) {
                replace_from(e, patch);
            } else {
                sparse_fields(e, patch);
            }
            const uint64_t addr = uint64_t(patch.address), n = patch.expected.size();
            const uint64_t sector =
                patch.target == ModPatchTarget::disc_raw ? kModRawSectorBytes : kModUserSectorBytes;
            // A patch that starts two bytes before the end of a sector may be two bytes long, but
            // not three. The sector size depends on whether the offset counts raw sectors or user
            // data.
            if (patch.target != ModPatchTarget::main_exe && addr % sector + n > sector)
                fail("disc patch may not cross a sector boundary");
            // The start is tested before the sum, so the sum cannot wrap. A patch may end exactly
            // at the top: four bytes at 0xFFFFFFFC pass.
            if (patch.target == ModPatchTarget::main_exe && (addr >= (1ull << 32) || addr + n > (1ull << 32)))
                fail("main_exe patch exceeds 32-bit guest address space");
            // The sector number, and not the byte offset, has to fit in 32 bits.
            if (patch.target != ModPatchTarget::main_exe && addr / sector >= (1ull << 32))
                fail("disc patch LBA exceeds runtime index range");
            // Without an explicit order a patch takes its position in the manifest, counted from
            // zero. The counter also advances past entries that set their own order, so the third
            // patch defaults to 2 in either case.
            patch.order = len_int(e, "order", index);
            read_conditions(e, p_, patch.feature, patch.conditions, "patch");
            first_condition(patch.conditions, patch.when_option, patch.when_value);
            if (e.contains("when_integer")) when_integer(e, patch);
            p_.patches.push_back(std::move(patch));
            ++index;
        }
    }

    // Reads disc overlays, whose bytes come from a file in the package instead of hex in the
    // manifest. Each file is opened and hashed during this step, so a damaged package is refused
    // before anything is applied.
    void overlays(const toml::value& doc) {
        if (!doc.contains("overlay")) return;
        if (!has_features_) fail("disc overlays require explicit [[feature]] ownership");
        const toml::array& entries = array_of(doc, "overlay");
        int64_t index = 0;
        for (const toml::value& e : entries) {
            ModOverlay o;
            o.feature = req<std::string>(table_entry(e), "feature");
            if (!find_feature(p_, o.feature)) fail("overlay references unknown feature");
            const std::string target = req<std::string>(e, "target");
            if (target == "disc_raw") o.target = ModPatchTarget::disc_raw;
            else if (target == "disc_user") o.target = ModPatchTarget::disc_user;
            else fail("overlay target must be disc_raw or disc_user");
            o.offset = req<int64_t>(e, "offset");
            if (o.offset < 0) fail("overlay offset is negative");
            const std::string file = req<std::string>(e, "file");
            // The name is checked before it is joined to the package folder and opened.
            if (!safe_archive_name(file)) fail("overlay file path is unsafe");
            o.file = p_.directory / file;
            o.sha256 = req<std::string>(e, "sha256");
            o.expected_sha256 = opt<std::string>(e, "expected_sha256", "");
            // The digests are compared as text, so upper-case hex would not match even for the
            // right bytes and is refused up front.
            if (!valid_lower_sha256(o.sha256) || (!o.expected_sha256.empty() && !valid_lower_sha256(o.expected_sha256)))
                fail("overlay hashes must be lowercase SHA-256");
            // The whole payload is held for this one entry and then dropped. The package keeps its
            // path, size and digest, so later users have to read the file again.
            ModBytes payload;
            std::string err;
            if (!read_file(o.file, payload, &err)) fail(err);
            if (payload.empty()) fail("overlay payload is empty");
            if (fingerprint_text(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size())) !=
                o.sha256)
                fail("overlay payload checksum failed");
            o.size = int64_t(payload.size());
            if (uint64_t(o.offset) + uint64_t(o.size) < uint64_t(o.offset)) fail("overlay range overflows");
            o.order = len_int(e, "order", index);
            read_conditions(e, p_, o.feature, o.conditions, "overlay");
            // The condition names a package as well as a feature, and that package may be a
            // different one. Just the form of the two ids can be checked here, not whether they
            // exist.
            if (e.contains("when_feature")) {
                if (p_.format_version < 4) fail("overlay when_feature requires format_version 4");
                const toml::value& t = toml::find(e, "when_feature");
                only_keys(t, {"package", "feature", "enabled"}, "overlay when_feature has unknown field: ");
                o.has_when_feature = true;
                o.when_feature_package = req<std::string>(t, "package");
                o.when_feature_id = req<std::string>(t, "feature");
                o.when_feature_enabled = req<bool>(t, "enabled");
                if (!valid_mod_identifier(o.when_feature_package) || !valid_mod_identifier(o.when_feature_id))
                    fail("overlay when_feature references an invalid id");
            }
            p_.overlays.push_back(std::move(o));
            ++index;
        }
        // Checked once after the loop and just when there are overlays, so an empty `overlay`
        // array asks nothing of the targets.
        if (!entries.empty())
            for (const ModTarget& t : p_.targets)
                if (!valid_lower_sha256(t.disc_sha256))
                    fail("feature disc overlays require an exact disc_sha256 on every [[target]]");
    }

    // Reads plugin entries, which hold an id, an order and conditions but no code or file path.
    // They need declared features and format 5.
    void plugins(const toml::value& doc) {
        if (!doc.contains("plugin")) return;
        if (!has_features_) fail("plugins require explicit [[feature]] ownership");
        if (p_.format_version < 5) fail("plugins require format_version 5");
        int64_t index = 0;
        for (const toml::value& e : array_of(doc, "plugin")) {
            ModPlugin pl;
            pl.feature = req<std::string>(table_entry(e), "feature");
            if (!find_feature(p_, pl.feature)) fail("plugin references unknown feature");
            pl.id = req<std::string>(e, "id");
            if (!valid_mod_identifier(pl.id)) fail("invalid plugin id");
            pl.order = len_int(e, "order", index);
            read_conditions(e, p_, pl.feature, pl.conditions, "plugin");
            p_.plugins.push_back(std::move(pl));
            ++index;
        }
    }

    // Reads whole-disc deltas, allowed just in packages without declared features. Their
    // conditions are therefore looked up under "legacy", the feature that features() makes for
    // such packages.
    void derived_discs(const toml::value& doc) {
        if (!doc.contains("derived_disc")) return;
        if (has_features_)
            fail("derived_disc is a legacy conversion artifact and may not be used by feature-style packages");
        for (const toml::value& e : array_of(doc, "derived_disc")) {
            ModDerivedDisc d;
            d.kind = len_str(table_entry(e), "kind", "vcdiff");
            const std::string patch = req<std::string>(e, "patch");
            d.patch_sha256 = req<std::string>(e, "patch_sha256");
            d.output_size = req<int64_t>(e, "output_size");
            d.output_sha256 = req<std::string>(e, "output_sha256");
            if (d.kind != "vcdiff") fail("derived_disc kind must be vcdiff");
            if (!safe_archive_name(patch)) fail("derived_disc patch path is unsafe");
            if (!valid_lower_sha256(d.patch_sha256) || !valid_lower_sha256(d.output_sha256))
                fail("derived_disc hashes must be lowercase SHA-256");
            // A positive size also makes it harmless to compare the signed number with an unsigned
            // file size later.
            if (d.output_size <= 0) fail("derived_disc output_size must be positive");
            read_conditions(e, p_, "legacy", d.conditions, "derived_disc");
            first_condition(d.conditions, d.when_option, d.when_value);
            d.patch = p_.directory / patch;
            std::error_code ec;
            // Just the presence of the patch file is tested here. derived_disc_build compares a
            // patch's digest before it decodes.
            if (!fs::is_regular_file(d.patch, ec)) fail("derived_disc patch asset is missing: " + patch);
            p_.derived_discs.push_back(std::move(d));
        }
    }

    const fs::path& path_;
    ModPackage& p_;
    // Set by features() and read by the steps after it, so it has no meaning before that step has
    // run.
    bool has_features_ = false;
};

}  // namespace

// Turns the exceptions of the checks and of the TOML library into a false result with a message.
// `error` may be null. After a failure the package may hold the sections read so far, so its
// contents should not be used.
bool ModPackageManager::read_manifest(const fs::path& path, ModPackage& package, std::string* error) {
    try {
        Reader(path, package).run();
        return true;
    } catch (const std::exception& e) {
        if (error) *error = path.string() + ": " + e.what();
        return false;
    }
}

}  // namespace KelvarothV4
