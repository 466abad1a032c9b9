// Package records and the text checks the mod readers share.
#include "mods/mod_store.h"

#include <gtest/gtest.h>

using namespace KelvarothV4;

// Checks the package record defaults and the shared text functions on their own: identifiers,
// option values, integers, versions, hex, archive names and version selection. Each test builds
// its values in memory, so the tests share no state and need no order. Where a test walks a table
// of accepted and refused inputs, it streams the input into the assertion so that a failure names
// its case.
TEST(ModModel, DefaultsAndChannelNames) {
    const ModPackage p;
    EXPECT_EQ(p.resolver, "declarative");
    EXPECT_EQ(p.save_compatibility, "shared");
    EXPECT_EQ(p.channel, ModChannel::stable);
    EXPECT_EQ(p.origin, ModPackageOrigin::installed);
    EXPECT_STREQ(mod_channel_name(static_cast<ModChannel>(7)), "stable");
    EXPECT_STREQ(mod_channel_name(ModChannel::developer), "developer");
    // Starts from a channel other than the default, so that a failed lookup that wrote to c would
    // show.
    ModChannel c = ModChannel::experimental;
    EXPECT_FALSE(mod_channel_from_name("Stable", c));
    EXPECT_EQ(c, ModChannel::experimental);
}

TEST(ModModel, Identifiers) {
    // Lengths 96 and 97 sit on either side of the limit. A dot is accepted inside an identifier
    // but not at its start or end.
    const struct { std::string text; bool ok; } cases[] = {
        {std::string(96, 'a'), true}, {std::string(97, 'a'), false}, {"", false}, {"a.b", true},
        {".a", false}, {"a.", false}, {"A", false}, {"my-mod_2", true}, {"a/b", false},
    };
    for (const auto& c : cases) EXPECT_EQ(valid_mod_identifier(c.text), c.ok) << c.text;
}

TEST(ModModel, OptionValues) {
    ModOption n;
    n.type = ModOptionType::integer;
    n.min = 0;
    n.max = 10;
    n.step = 5;
    for (const char* ok : {"0", "5", "10"}) EXPECT_TRUE(valid_option_value(n, ok)) << ok;
    // 3 is off the step grid 0, 5, 10 and 11 is past the maximum. "05", "+5", " 5" and "-0" amount
    // to numbers on the grid, but only the canonical spelling counts.
    for (const char* bad : {"3", "05", "+5", " 5", "11", "-0", ""}) EXPECT_FALSE(valid_option_value(n, bad)) << bad;
    // With step 0 even the minimum, accepted a moment ago, is refused; no value can be measured
    // against such a grid.
    n.step = 0;
    EXPECT_FALSE(valid_option_value(n, "0"));

    ModOption c;
    c.type = ModOptionType::choice;
    c.choices = {{"fast", "Fast"}, {"slow", "Slow"}};
    EXPECT_TRUE(valid_option_value(c, "fast"));
    // The comparison is with the stored value and keeps case, so the label "Fast" does not match
    // "fast".
    EXPECT_FALSE(valid_option_value(c, "Fast"));

    // The type is left unset: a fresh option behaves as a boolean.
    ModOption b;
    EXPECT_TRUE(valid_option_value(b, "false"));
    EXPECT_FALSE(valid_option_value(b, "yes"));
}

TEST(ModModel, CanonicalIntegers) {
    int64_t v = 0;
    // The magnitude of INT64_MIN is one more than INT64_MAX, so a parser that read the digits as
    // positive and then negated them would overflow here.
    EXPECT_TRUE(parse_canonical_int64("-9223372036854775808", v));
    EXPECT_EQ(v, INT64_MIN);
    for (const char* bad : {"9223372036854775808", "1e3", "+5", "05", "-0", "", " 1", "1 "})
        EXPECT_FALSE(parse_canonical_int64(bad, v)) << bad;
}

TEST(ModModel, OrderedIntegerConstraint) {
    ModPackage p;
    for (const char* id : {"a", "b", "c"}) {
        ModOption o;
        o.feature = "f";
        o.id = id;
        o.label = std::string("Label ") + id;
        o.type = ModOptionType::integer;
        p.options.push_back(o);
    }
    ModConstraint c;
    c.feature = "f";
    c.options = {"a", "b", "c"};
    std::map<std::string, std::string> values = {{"a", "1"}, {"b", "1"}, {"c", "2"}};
    // Captures the map by reference, so each reassignment of values below changes what the
    // constraint sees.
    auto of = [&](const std::string& id) { return values[id]; };
    std::string err;
    EXPECT_TRUE(constraint_satisfied(p, c, of, &err));
    // The first pair already fails, 2 > 1. The message uses the labels of the options, not their
    // ids.
    values = {{"a", "2"}, {"b", "1"}, {"c", "5"}};
    EXPECT_FALSE(constraint_satisfied(p, c, of, &err));
    EXPECT_EQ(err, "Label a must be less than or equal to Label b");
    c.direction = ModConstraintDirection::nonincreasing;
    values = {{"a", "2"}, {"b", "x"}, {"c", "1"}};
    EXPECT_FALSE(constraint_satisfied(p, c, of, &err));
    EXPECT_EQ(err, "constraint references a non-integer value");
}

TEST(ModModel, SemanticVersions) {
    for (const char* ok : {"1.2.3", "1.2.3-beta.1", "01.2.3", "1.2.3-", "1.2.3."})
        EXPECT_TRUE(parse_semver(ok).has_value()) << ok;
    // The last text has twenty digits, more than 64 bits can hold, so overflow is a parse failure
    // and does not wrap.
    for (const char* bad : {"1.2", "1.2.3.4", "1.2.3+build", "v1.2.3", "1..3", "99999999999999999999.0.0"})
        EXPECT_FALSE(parse_semver(bad).has_value()) << bad;
    EXPECT_EQ(parse_semver("1.2.3-rc-1")->prerelease, "rc-1");
}

TEST(ModModel, VersionOrderAndRanges) {
    EXPECT_GT(compare_semver("1.10.0", "1.9.0"), 0);
    EXPECT_LT(compare_semver("1.0.0-beta", "1.0.0"), 0);
    // Prerelease parts are ordered as text: "rc.10" comes before "rc.9" because '1' sorts before
    // '9'.
    EXPECT_LT(compare_semver("1.0.0-rc.10", "1.0.0-rc.9"), 0);
    EXPECT_LT(compare_semver("1.0", "1.0.0"), 0);
    EXPECT_EQ(compare_semver("1.0.0", "01.0.0"), 0);

    // The caret fixes the major number only, so ^0.2.3 takes 0.9.0. A range with a leading space
    // is not read as an operator and matches just the identical text. The range "*" takes even a
    // version that does not parse.
    const struct { const char* version; const char* range; bool ok; } cases[] = {
        {"1.5.0", "^1.2.0", true}, {"2.0.0", "^1.2.0", false}, {"0.9.0", "^0.2.3", true},
        {"1.0.0", " >=1.0.0", false}, {" >=1.0.0", " >=1.0.0", true}, {"junk", "", true}, {"junk", "*", true},
        {"1.0.0", ">=1.0.0", true}, {"1.0.0", ">1.0.0", false}, {"0.9.0", "<1.0.0", true}, {"1.0.0", "<=1.0.0", true},
        {"1.0.0", "1.0.0", true}, {"1.0.1", "1.0.0", false},
    };
    for (const auto& c : cases) EXPECT_EQ(version_satisfies(c.version, c.range), c.ok) << c.version << " " << c.range;
}

TEST(ModModel, HexAndNames) {
    ModBytes b;
    ASSERT_TRUE(parse_hex_bytes("de ad_be EF", b));
    EXPECT_EQ(b, (ModBytes{0xDE, 0xAD, 0xBE, 0xEF}));
    EXPECT_FALSE(parse_hex_bytes("abc", b));
    EXPECT_FALSE(parse_hex_bytes("zz", b));
    EXPECT_EQ(hex_bytes({0x00, 0x0A, 0xFF}), "000aff");
    // The end of the range is exclusive and the length defaults to one byte, hence 0x9c40-0x9c41.
    EXPECT_EQ(byte_resource(ModPatchTarget::disc_user, 0x9C40), "disc_user:0x9c40-0x9c41");
    EXPECT_EQ(byte_resource(ModPatchTarget::main_exe, 0), "main_exe:0x0-0x1");
    EXPECT_EQ(fingerprint_text("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(ModModel, SafeArchiveNames) {
    // A name may step up as long as it stays inside the root: "a/../b" ends at b, while "a/../.."
    // leaves. The last case gives its length explicitly, because a plain C string would stop at
    // the embedded NUL.
    const struct { std::string name; bool ok; } cases[] = {
        {"data/file.bin", true}, {"a/../b", true}, {"a\\b", true}, {"../b", false}, {"a/", false},
        {"C:x", false}, {"/abs", false}, {"\\abs", false}, {std::string(513, 'a'), false},
        {std::string(512, 'a'), true}, {"a/../..", false}, {".", false}, {"a/./b", true}, {"", false},
        {std::string("..\0/x", 5), false},
    };
    for (const auto& c : cases) EXPECT_EQ(safe_archive_name(c.name), c.ok) << c.name;
}

TEST(ModModel, SelectedVersion) {
    ModCatalogue cat;
    cat["p"]["1.2.0"].version = "1.2.0";
    cat["p"]["1.10.0"].version = "1.10.0";
    ModSelection s;
    // With no version named the highest one wins by number; in text order 1.2.0 would come after
    // 1.10.0.
    EXPECT_EQ(find_selected(cat, "p", s)->version, "1.10.0");
    s.version = "1.2.0";
    EXPECT_EQ(find_selected(cat, "p", s)->version, "1.2.0");
    // A named version that is gone gives null; the remaining 1.10.0 is not taken in its place.
    cat["p"].erase("1.2.0");
    EXPECT_EQ(find_selected(cat, "p", s), nullptr);
    EXPECT_EQ(find_selected(cat, "q", ModSelection{}), nullptr);
}

TEST(ModModel, CopiesAreIndependent) {
    ModPackage a;
    a.features.push_back({});
    a.features[0].id = "f";
    ModPackage b = a;
    b.features[0].id = "g";
    b.options.push_back({});
    EXPECT_EQ(a.features[0].id, "f");
    EXPECT_TRUE(a.options.empty());
}
