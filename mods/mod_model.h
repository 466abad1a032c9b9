// One installed mod package version as its manifest declares it, and the small lookups and
// text checks that the manifest reader, the store and the resolver share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace KelvarothV4 {

using ModBytes = std::vector<uint8_t>;
// Option id to required value text, ordered by byte-wise comparison; empty means "always".
using ModConditions = std::map<std::string, std::string>;

enum class ModChannel : int32_t { stable = 0, experimental = 1, developer = 2 };
enum class ModPackageOrigin : int32_t { bundled = 0, installed = 1 };
enum class ModPatchTarget : int32_t { main_exe = 0, disc_raw = 1, disc_user = 2 };
enum class ModValueEncoding : int32_t { u8 = 0, u16le = 1, u32le = 2, mips_lui_ori_u32 = 3 };
enum class ModIntegerPredicateOp : int32_t { eq = 0, ne = 1, lt = 2, le = 3, gt = 4, ge = 5 };
enum class ModOptionType : int32_t { boolean = 0, choice = 1, integer = 2 };
enum class ModConstraintKind : int32_t { ordered_integer = 0, requires_feature = 1 };
enum class ModConstraintDirection : int32_t { nondecreasing = 0, nonincreasing = 1 };

struct ModAuthorLink {
    std::string name;
    std::string url;
};

struct ModTarget {
    std::string game_id;      // "*" matches every game
    std::string exe_sha256;   // empty matches every executable
    std::string disc_sha256;  // empty matches every disc
};

struct ModRequirement {
    std::string id;
    std::string version = "*";
};

struct ModFeature {
    std::string id;
    std::string name;
    std::string author;
    std::string description;
    std::string group = "General";
    ModChannel channel = ModChannel::stable;
    bool default_enabled = false;
    bool hidden = false;
    bool legacy = false;
};

struct ModChoice {
    std::string value;
    std::string label;
};

struct ModOption {
    std::string feature;
    std::string id;
    std::string label;
    std::string description;
    std::string group = "General";
    ModOptionType type = ModOptionType::boolean;
    std::string default_value;
    int64_t min = 0;
    int64_t max = 0;
    int64_t step = 1;
    std::vector<ModChoice> choices;
    std::string disabled_by;
};

struct ModResource {
    std::string feature;
    std::string id;
    std::string label;
    std::string description;
    std::string file_patterns;
    std::string file_description;
    std::string format = "file";
    bool required = false;
};

struct ModConstraint {
    std::string feature;
    ModConstraintKind kind = ModConstraintKind::ordered_integer;
    ModConstraintDirection direction = ModConstraintDirection::nondecreasing;
    std::vector<std::string> options;
    std::string requires_feature;
    std::string requires_option;
    std::string requires_value;
};

struct ModPatchField {
    int64_t offset = 0;
    ModBytes replace;
    std::string option;
    ModValueEncoding encoding = ModValueEncoding::u8;
    int64_t addend = 0;
};

struct ModPatch {
    std::string feature;
    ModPatchTarget target = ModPatchTarget::main_exe;
    int64_t address = 0;
    ModBytes expected;
    ModBytes replace;
    std::string replace_from_option;
    ModValueEncoding replace_from_encoding = ModValueEncoding::u8;
    int64_t replace_from_offset = 0;
    int64_t replace_from_addend = 0;
    bool omit_when_default = false;
    std::string when_option;
    std::string when_value;
    ModConditions conditions;
    bool has_when_integer = false;
    std::string when_integer_option;
    ModIntegerPredicateOp when_integer_op = ModIntegerPredicateOp::eq;
    int64_t when_integer_value = 0;
    std::vector<ModPatchField> fields;
    int64_t order = 0;
};

struct ModOverlay {
    std::string feature;
    ModPatchTarget target = ModPatchTarget::disc_raw;
    int64_t offset = 0;
    std::filesystem::path file;
    std::string sha256;
    std::string expected_sha256;
    int64_t size = 0;
    ModConditions conditions;
    bool has_when_feature = false;
    std::string when_feature_package;
    std::string when_feature_id;
    bool when_feature_enabled = true;
    int64_t order = 0;
};

struct ModPlugin {
    std::string feature;
    std::string id;
    ModConditions conditions;
    int64_t order = 0;
};

struct ModDerivedDisc {
    std::string kind = "vcdiff";
    std::filesystem::path patch;
    std::string patch_sha256;
    int64_t output_size = 0;
    std::string output_sha256;
    std::string when_option;
    std::string when_value;
    ModConditions conditions;
};

struct ModPackage {
    int32_t format_version = 0;
    std::string id;
    std::string version;
    std::string name;
    std::string author;
    std::vector<ModAuthorLink> author_links;
    std::string description;
    std::string license;
    std::string source_name;
    std::string source_url;
    std::string resolver = "declarative";
    std::string save_compatibility = "shared";
    ModChannel channel = ModChannel::stable;
    ModPackageOrigin origin = ModPackageOrigin::installed;
    bool overrides_bundled = false;
    std::filesystem::path directory;
    std::vector<ModTarget> targets;
    std::vector<ModRequirement> dependencies;
    std::vector<std::string> conflicts;
    std::vector<ModFeature> features;
    std::vector<ModOption> options;
    std::vector<ModConstraint> constraints;
    std::vector<ModPatch> patches;
    std::vector<ModOverlay> overlays;
    std::vector<ModPlugin> plugins;
    std::vector<ModResource> resources;
    std::vector<ModDerivedDisc> derived_discs;
};

struct ModSemver {
    int64_t major = 0;
    int64_t minor = 0;
    int64_t patch = 0;
    std::string prerelease;
};

// Disc sector sizes the disc targets count in.
inline constexpr uint64_t kModRawSectorBytes = 2352;
inline constexpr uint64_t kModUserSectorBytes = 2048;
// Whole-file reads and archives stop here.
inline constexpr uint64_t kModMaxFileBytes = 268435456;

// 1 to 96 bytes of a-z, 0-9, "-", "." and "_", not beginning or ending with ".".
bool valid_mod_identifier(std::string_view text);
// 64 characters of 0-9 and a-f.
bool valid_lower_sha256(std::string_view text);

// Any value other than experimental and developer names "stable".
const char* mod_channel_name(ModChannel channel);
bool mod_channel_from_name(std::string_view text, ModChannel& channel);
const char* mod_target_name(ModPatchTarget target);

const ModFeature* find_feature(const ModPackage& package, std::string_view id);
const ModOption* find_option(const ModPackage& package, std::string_view feature, std::string_view id);
bool valid_option_value(const ModOption& option, std::string_view text);
bool constraint_satisfied(const ModPackage& package, const ModConstraint& constraint,
                          const std::function<std::string(const std::string&)>& value_of,
                          std::string* error);

// The canonical decimal form of a signed 64-bit integer: what printing the number gives back.
bool parse_canonical_int64(std::string_view text, int64_t& value);
bool valid_web_url(std::string_view text);
std::optional<ModSemver> parse_semver(std::string_view text);

// Hexadecimal text; "_" and white space are dropped, either letter case is accepted.
bool parse_hex_bytes(std::string_view text, ModBytes& bytes);
bool parse_value_encoding(std::string_view text, ModValueEncoding& encoding);
bool parse_integer_predicate_op(std::string_view text, ModIntegerPredicateOp& op);
// Bytes an encoding occupies in a guard, and the largest value it carries.
int encoding_width(ModValueEncoding encoding);
uint64_t encoding_max(ModValueEncoding encoding);

// A relative name that may be joined under a package or staging folder: no absolute path,
// drive name, empty element, "." or "..", after Windows-style lexical normalisation.
bool safe_archive_name(std::string_view name);
// Reads a whole file of at most kModMaxFileBytes bytes.
bool read_file(const std::filesystem::path& path, ModBytes& bytes, std::string* error);
// Lower-case hexadecimal SHA-256 of the bytes.
std::string fingerprint_text(std::string_view text);
std::string hex_bytes(const ModBytes& bytes);
// "main_exe:0x10-0x11": the name of one byte of a target.
std::string byte_resource(ModPatchTarget target, uint64_t address);

}  // namespace KelvarothV4
