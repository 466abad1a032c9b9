// The package store: scan and the legacy folder, the selection state file and the
// selection operations.
#include "tests/mods/mod_fixtures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace KelvarothV4;
using mod_test::manifest;
using mod_test::put_package;
using testing::EndsWith;
using testing::HasSubstr;

namespace fs = std::filesystem;

// Checks the package store against real folders: tests write manifests into a temporary root, scan
// it, and read back packages, diagnostics and selections. The state tests save a selection and
// load it into a second store over the same root, so that nothing but the file can carry it
// across. The selection tests change features, options and resources and follow how requirements
// switch other features on or off. Packages must be scanned before a selection operation can find
// them, while loading a state file works without them.
TEST(ModStore, ScanTrees) {
    TempDir dir;
    ModPackageManager store;
    store.set_root(dir.path());
    std::string err;
    // A root without any package folders is no error: the scan succeeds and finds nothing.
    ASSERT_TRUE(store.scan(&err));
    EXPECT_TRUE(store.packages().empty());

    // The same id and version in both trees counts once, and the installed copy takes the place of
    // the bundled one.
    put_package(dir, "bundled", "a", "1.0.0", manifest("", 6, "", "a", "1.0.0"));
    put_package(dir, "installed", "a", "1.0.0", manifest("", 6, "", "a", "1.0.0"));
    // Different versions of one id are kept side by side; the installed 2.0.0 is flagged because a
    // bundled b exists as well.
    put_package(dir, "bundled", "b", "1.0.0", manifest("", 6, "", "b", "1.0.0"));
    put_package(dir, "installed", "b", "2.0.0", manifest("", 6, "", "b", "2.0.0"));
    // The folder says 1.0 but the manifest says 1.0.0. Such a package is left out, since its path
    // must match its identity.
    put_package(dir, "installed", "c", "1.0", manifest("", 6, "", "c", "1.0.0"));
    put_package(dir, "installed", "d", "1.0.0", "format_version = 9\n");
    fs::create_directories(dir / "installed/e/1.0.0");  // no manifest: skipped silently
    dir.write("installed/stray.txt", "x");
    // Broken packages do not make the scan fail; they are dropped and described in the
    // diagnostics.
    ASSERT_TRUE(store.scan(&err));

    EXPECT_EQ(store.packages().at("a").size(), 1u);
    EXPECT_EQ(store.packages().at("a").at("1.0.0").origin, ModPackageOrigin::installed);
    EXPECT_EQ(store.packages().at("b").at("1.0.0").origin, ModPackageOrigin::bundled);
    EXPECT_TRUE(store.packages().at("b").at("2.0.0").overrides_bundled);
    EXPECT_FALSE(store.packages().count("c"));
    EXPECT_FALSE(store.packages().count("e"));
    // The exact count matters: c and d are reported, while the folder without a manifest and the
    // stray file add nothing.
    ASSERT_EQ(store.diagnostics().size(), 2u);
    EXPECT_THAT(store.diagnostics(), testing::Contains(EndsWith("c/1.0/manifest.toml: package path does not match manifest id/version")));
    EXPECT_THAT(store.diagnostics(), testing::Contains(HasSubstr("d/1.0.0/manifest.toml: ")));
}

TEST(ModStore, DeveloperChannelFilter) {
    TempDir dir;
    // The option belongs to the developer feature, so it has to disappear together with it,
    // although package p itself stays.
    const std::string features = "[[feature]]\nid = \"dev\"\nname = \"D\"\nchannel = \"developer\"\n"
                                 "[[feature]]\nid = \"s\"\nname = \"S\"\n"
                                 "[[option]]\nfeature = \"dev\"\nid = \"o\"\nlabel = \"O\"\ntype = \"boolean\"\n";
    put_package(dir, "installed", "p", "1.0.0", manifest(features));
    put_package(dir, "installed", "q", "1.0.0", manifest("", 6, "channel = \"developer\"", "q"));
    ModPackageManager store(dir.path());
    // Set before the scan, because that is where developer packages and features are left out.
    store.set_developer_channel_available(false);
    ASSERT_TRUE(store.scan(nullptr));
    const ModPackage& p = store.packages().at("p").at("1.0.0");
    ASSERT_EQ(p.features.size(), 1u);
    EXPECT_EQ(p.features[0].id, "s");
    EXPECT_TRUE(p.options.empty());
    EXPECT_FALSE(store.packages().count("q"));
    // Filtered content is not a fault, so it leaves no diagnostic.
    EXPECT_TRUE(store.diagnostics().empty());
}

TEST(ModStore, LegacyFolderMoves) {
    TempDir dir;
    put_package(dir, "packages", "a", "1.0.0", manifest("", 6, "", "a"));
    put_package(dir, "packages", "b", "1.0.0", manifest("", 6, "", "b"));
    // This extra file marks the legacy copy of b, so the checks below can tell which of the two
    // copies survived.
    dir.write("packages/b/1.0.0/old.txt", "legacy");
    put_package(dir, "installed", "b", "1.0.0", manifest("", 6, "", "b"));
    ModPackageManager store(dir.path());
    ASSERT_TRUE(store.scan(nullptr));
    // The scan does the move itself and removes the old folder entirely, including the copy of b
    // that lost. Package a is then found in the same scan.
    EXPECT_FALSE(fs::exists(dir / "packages"));
    EXPECT_TRUE(fs::exists(dir / "installed/a/1.0.0/manifest.toml"));
    EXPECT_FALSE(fs::exists(dir / "installed/b/1.0.0/old.txt"));  // the installed copy wins
    EXPECT_EQ(store.packages().count("a"), 1u);
    EXPECT_TRUE(store.diagnostics().empty());
}

TEST(ModState, RoundTrip) {
    TempDir dir;
    // This package has no feature tables, so it is switched and configured as a whole. Its option
    // is read back further down under the feature id "legacy".
    put_package(dir, "installed", "leg", "1.0.0",
                manifest("[[option]]\nid = \"n\"\nlabel = \"N\"\ntype = \"integer\"\nmin = 0\nmax = 9\ndefault = 1\n", 6, "", "leg"));
    put_package(dir, "installed", "fs", "1.0.0",
                manifest("[[feature]]\nid = \"f\"\nname = \"F\"\ndefault_enabled = true\n"
                         "[[option]]\nfeature = \"f\"\nid = \"a.b\"\nlabel = \"AB\"\ntype = \"boolean\"\n",
                         6, "", "fs"));
    ModPackageManager store(dir.path());
    ASSERT_TRUE(store.scan(nullptr));
    std::string err;
    ASSERT_TRUE(store.set_enabled("leg", true, &err)) << err;
    ASSERT_TRUE(store.set_option("leg", "n", "4", &err)) << err;
    // Choosing a version creates a selection without deciding whether the package is on, which is
    // why the saved record carries no enabled line.
    ASSERT_TRUE(store.select_version("fs", "1.0.0", &err)) << err;
    // The dot is part of the option id. Written without quotes, TOML would read a.b as a key b
    // inside a table a, and the value would be lost to the loader.
    ASSERT_TRUE(store.set_feature_option("fs", "f", "a.b", "true", &err)) << err;
    ASSERT_TRUE(store.save_state(&err)) << err;
    const std::string first = TempDir::read(dir / "state.toml");
    ASSERT_TRUE(store.save_state(&err));
    // Saving an unchanged selection again must give the same bytes.
    EXPECT_EQ(TempDir::read(dir / "state.toml"), first);
    EXPECT_EQ(first.back(), '\n');
    EXPECT_THAT(first, HasSubstr("[[package]]\nid = \"fs\"\nversion = \"1.0.0\"\n\n"));  // no enabled line
    // A feature record never switched is written with its effective state.
    EXPECT_THAT(first, HasSubstr("id = \"f\"\nenabled = true\n[feature.values]\n\"a.b\" = \"true\"\n"));

    ModPackageManager again(dir.path());
    ASSERT_TRUE(again.scan(nullptr));
    ASSERT_TRUE(again.load_state(&err)) << err;
    EXPECT_TRUE(again.selections().at("leg").enabled);
    EXPECT_EQ(again.feature_option_value("leg", "legacy", "n"), "4");
    EXPECT_EQ(again.feature_option_value("fs", "f", "a.b"), "true");
    // The feature was on merely by default, yet it comes back as an explicit true, because the
    // file stores the effective state.
    EXPECT_EQ(again.selections().at("fs").features.at("f").enabled, std::optional<bool>(true));
}

TEST(ModState, LoadRules) {
    TempDir dir;
    ModPackageManager store(dir.path());
    std::string err;
    // A missing file is a normal first start, not a failure.
    EXPECT_TRUE(store.load_state(&err));  // no file: nothing selected
    const std::string ok96(96, 'a');
    // An empty error marks text that must load; otherwise the error needs to contain the given
    // part. The id rows test both sides of the limit, 96 accepted and 97 refused. A package record
    // may omit enabled, as the 96-character row does, but a feature record may not.
    const struct { const char* what; std::string text; std::string error; } cases[] = {
        {"format 3", "format_version = 3\n", "unsupported state format_version"},
        {"upper id", "format_version = 2\n[[package]]\nid = \"Ab\"\n", "invalid state package id"},
        {"dot id", "format_version = 2\n[[package]]\nid = \".a\"\n", "invalid state package id"},
        {"long id", "format_version = 2\n[[package]]\nid = \"" + std::string(97, 'a') + "\"\n", "invalid state package id"},
        {"96 id", "format_version = 2\n[[package]]\nid = \"" + ok96 + "\"\n", ""},
        {"float value", "format_version = 2\n[[package]]\nid = \"a\"\nvalues = { x = 1.5 }\n", "state option values must be scalar"},
        {"feature without enabled", "format_version = 2\n[[feature]]\npackage_id = \"a\"\nid = \"f\"\n", "enabled"},
        {"bad feature id", "format_version = 2\n[[feature]]\npackage_id = \"a\"\nid = \"F\"\nenabled = true\n", "invalid state feature identity"},
        {"bad resource id", "format_version = 2\n[[feature]]\npackage_id = \"a\"\nid = \"f\"\nenabled = true\nresources = { R = \"x\" }\n",
         "invalid state feature resource id"},
        {"resource number", "format_version = 2\n[[feature]]\npackage_id = \"a\"\nid = \"f\"\nenabled = true\nresources = { r = 1 }\n",
         "state feature resource paths must be strings"},
        {"feature value table", "format_version = 2\n[[feature]]\npackage_id = \"a\"\nid = \"f\"\nenabled = true\nvalues = { x = [1] }\n",
         "state feature option values must be scalar"},
        {"syntax", "format_version = \n", "state.toml"},
        {"enabled not a boolean", "format_version = 2\n[[package]]\nid = \"a\"\nenabled = \"yes\"\n", "enabled"},
        {"version not a string", "format_version = 2\n[[package]]\nid = \"a\"\nversion = 1\n", "version"},
    };
    for (const auto& c : cases) {
        dir.write("state.toml", c.text);
        // The string is shared by the rows, so it is emptied to keep one row's message from
        // satisfying the next.
        err.clear();
        const bool ok = store.load_state(&err);
        if (c.error.empty()) EXPECT_TRUE(ok) << c.what << ": " << err;
        else {
            EXPECT_FALSE(ok) << c.what;
            // Errors begin with the full path of the state file, whether the syntax or a value is
            // at fault.
            EXPECT_THAT(err, testing::StartsWith((dir / "state.toml").string() + ": ")) << c.what;
            EXPECT_THAT(err, HasSubstr(c.error)) << c.what;
        }
    }

    dir.write("state.toml", "format_version = 1\n[[package]]\nid = \"a\"\nvalues = { n = 7, b = true }\n"
                            "[[feature]]\npackage_id = \"a\"\nid = \"f\"\nenabled = true\n");
    ASSERT_TRUE(store.load_state(&err)) << err;
    // No package a is installed and the store was not scanned, so loading keeps records of
    // packages it does not know. A missing enabled reads as off, and the number and boolean become
    // the texts "7" and "true".
    const ModSelection& a = store.selections().at("a");
    EXPECT_FALSE(a.enabled);
    EXPECT_EQ(a.values.at("n"), "7");
    EXPECT_EQ(a.values.at("b"), "true");
    EXPECT_TRUE(a.features.empty());  // format 1 has no feature tables
}

TEST(ModState, SavedTextStaysLoadable) {
    TempDir dir;
    ModPackageManager store(dir.path());
    dir.write("r.bin", "x");
    put_package(dir, "installed", "p", "1.0.0",
                manifest("[[feature]]\nid = \"f\"\nname = \"F\"\n[[resource]]\nfeature = \"f\"\nid = \"r\"\nlabel = \"R\"\n"));
    ASSERT_TRUE(store.scan(nullptr));
    // Control bytes and quotes in a path must not break the file.
    const fs::path odd = dir / "q\"\x01\\n.bin";
    // The file has to exist, because the store refuses a resource path that is not a file. Its
    // name holds a quote, the byte 0x01 and a backslash followed by n, which would read back as a
    // line break if the backslash were not escaped.
    dir.write(odd.filename().string(), "y");
    std::string err;
    ASSERT_TRUE(store.set_feature_resource_path("p", "f", "r", odd, &err)) << err;
    ASSERT_TRUE(store.save_state(&err)) << err;
    ModPackageManager again(dir.path());
    ASSERT_TRUE(again.scan(nullptr));
    ASSERT_TRUE(again.load_state(&err)) << err;
    EXPECT_EQ(again.feature_resource_path("p", "f", "r"), odd);
}

namespace {

// Features a, b, z and c with requirements a -> b (b's speed = 4), b -> z; d is on by default
// and requires b; x and y require each other; e requires a feature that does not exist.
std::string requirement_package() {
    // Speed runs from 0 to 8 in steps of 2 and starts at 2, so enabling a has to change it to 4.
    // The order of the constraint tables matters too: a's requirement comes first, and a later
    // test picks it as constraints[0].
    return "[[feature]]\nid = \"a\"\nname = \"A\"\n"
           "[[feature]]\nid = \"b\"\nname = \"Fast load\"\n"
           "[[feature]]\nid = \"z\"\nname = \"Z\"\n"
           "[[feature]]\nid = \"d\"\nname = \"D\"\ndefault_enabled = true\n"
           "[[feature]]\nid = \"x\"\nname = \"X\"\n"
           "[[feature]]\nid = \"y\"\nname = \"Y\"\n"
           "[[feature]]\nid = \"o\"\nname = \"O\"\n"
           "[[option]]\nfeature = \"b\"\nid = \"speed\"\nlabel = \"Speed\"\ntype = \"integer\"\nmin = 0\nmax = 8\nstep = 2\ndefault = 2\n"
           "[[option]]\nfeature = \"o\"\nid = \"lo\"\nlabel = \"Low\"\ntype = \"integer\"\nmin = 0\nmax = 9\ndefault = 1\n"
           "[[option]]\nfeature = \"o\"\nid = \"hi\"\nlabel = \"High\"\ntype = \"integer\"\nmin = 0\nmax = 9\ndefault = 5\n"
           "[[constraint]]\nfeature = \"a\"\nkind = \"requires_feature\"\nrequires_feature = \"b\"\nrequires_option = \"speed\"\nrequires_value = \"4\"\n"
           "[[constraint]]\nfeature = \"b\"\nkind = \"requires_feature\"\nrequires_feature = \"z\"\n"
           "[[constraint]]\nfeature = \"d\"\nkind = \"requires_feature\"\nrequires_feature = \"b\"\n"
           "[[constraint]]\nfeature = \"x\"\nkind = \"requires_feature\"\nrequires_feature = \"y\"\n"
           "[[constraint]]\nfeature = \"y\"\nkind = \"requires_feature\"\nrequires_feature = \"x\"\n"
           "[[constraint]]\nfeature = \"o\"\nkind = \"ordered_integer\"\ndirection = \"nondecreasing\"\noptions = [\"lo\", \"hi\"]\n";
}

}  // namespace

// The steps share one store and build on each other, so moving one changes the starting point of
// those after it.
TEST(ModSelectionOps, Requirements) {
    TempDir dir;
    put_package(dir, "installed", "p", "1.0.0", manifest(requirement_package()));
    ModPackageManager store(dir.path());
    ASSERT_TRUE(store.scan(nullptr));
    std::string err;

    // Never touched: d is on by default, though b is off.
    EXPECT_TRUE(store.feature_enabled("p", "d"));
    // Unknown features and packages read as off, and an unknown option as an empty string, without
    // an error.
    EXPECT_FALSE(store.feature_enabled("p", "nope"));
    EXPECT_FALSE(store.feature_enabled("q", "a"));
    EXPECT_EQ(store.feature_option_value("p", "b", "speed"), "2");
    EXPECT_EQ(store.feature_option_value("p", "b", "nope"), "");

    // Enabling a follows its chain: b comes on with speed raised from 2 to 4, then z because b
    // needs it.
    ASSERT_TRUE(store.set_feature_enabled("p", "a", true, &err)) << err;
    EXPECT_TRUE(store.feature_enabled("p", "a"));
    EXPECT_TRUE(store.feature_enabled("p", "b"));
    EXPECT_TRUE(store.feature_enabled("p", "z"));
    EXPECT_EQ(store.feature_option_value("p", "b", "speed"), "4");

    // Changing b's speed turns a off; turning b off turns d off explicitly.
    ASSERT_TRUE(store.set_feature_option("p", "b", "speed", "6", &err)) << err;
    EXPECT_FALSE(store.feature_enabled("p", "a"));
    ASSERT_TRUE(store.set_feature_enabled("p", "b", false, &err)) << err;
    // Looks at the stored record instead of the effective state: d was on by default with no
    // choice recorded, and switching b off has to write an explicit false.
    EXPECT_EQ(store.selections().at("p").features.at("d").enabled, std::optional<bool>(false));

    // These two require each other, so the walk through the requirements has to stop at a feature
    // it is already visiting.
    ASSERT_TRUE(store.set_feature_enabled("p", "x", true, &err)) << err;
    EXPECT_TRUE(store.feature_enabled("p", "y"));

    // An ordering that fails rejects the change and keeps the old values.
    ASSERT_TRUE(store.set_feature_enabled("p", "o", true, &err)) << err;
    // Low would become 7 while High is 5, so the change is refused. This differs from a broken
    // feature requirement, where the change stands and the dependent feature is switched off.
    EXPECT_FALSE(store.set_feature_option("p", "o", "lo", "7", &err));
    EXPECT_EQ(err, "p/o: Low must be less than or equal to High");
    EXPECT_EQ(store.feature_option_value("p", "o", "lo"), "1");

    // The value 3 lies within 0 to 8 but not on a step of 2. An unknown feature gives the same
    // message as an unknown option.
    const struct { const char* feature; const char* option; const char* value; const char* error; } bad[] = {
        {"b", "speed", "3", "invalid feature option value"},
        {"b", "nope", "1", "unknown feature option"},
        {"nope", "speed", "2", "unknown feature option"},
    };
    for (const auto& b : bad) {
        EXPECT_FALSE(store.set_feature_option("p", b.feature, b.option, b.value, &err));
        EXPECT_EQ(err, b.error);
    }
    EXPECT_FALSE(store.set_feature_enabled("p", "nope", true, &err));
    EXPECT_EQ(err, "unknown package feature");
    // A package with features has no switch of its own, so the calls that work on whole packages
    // refuse it instead of guessing a feature.
    EXPECT_FALSE(store.set_enabled("p", true, &err));
    EXPECT_EQ(err, "feature-style packages must be enabled per feature");
    EXPECT_FALSE(store.set_option("p", "speed", "2", &err));
    EXPECT_EQ(err, "feature-style package options must name a feature");
    EXPECT_FALSE(store.set_enabled("q", true, &err));
    EXPECT_EQ(err, "package is not installed");
    EXPECT_FALSE(store.select_version("p", "2.0.0", &err));
    EXPECT_EQ(err, "package version is not installed");
}

TEST(ModSelectionOps, InvalidRequirementLeavesSelection) {
    TempDir dir;
    ModPackage p;
    // Built in memory rather than from a manifest, so the requirement on a feature that does not
    // exist reaches the functions under test directly.
    p.id = "p";
    p.version = "1.0.0";
    for (const char* id : {"a", "b"}) {
        ModFeature f;
        f.id = id;
        f.name = id;
        p.features.push_back(f);
    }
    ModConstraint c;
    c.feature = "b";
    c.kind = ModConstraintKind::requires_feature;
    c.requires_feature = "ghost";
    p.constraints.push_back(c);
    // The constraint object is reused and keeps its kind, giving the chain a to b to ghost, with
    // the broken link stored first.
    c.feature = "a";
    c.requires_feature = "b";
    p.constraints.push_back(c);
    ModSelection s;
    std::set<std::string> visiting;
    std::string err;
    EXPECT_FALSE(apply_feature_requirements(p, s, "a", visiting, &err));
    // The error names b, which owns the broken requirement, not a, which was asked for.
    EXPECT_EQ(err, "b: has an invalid feature requirement");
    // The set of features being visited is unwound on failure as well, so it holds no leftovers
    // for a later walk.
    EXPECT_TRUE(visiting.empty());

    // The owning feature off: the constraint holds even though its target does not exist.
    s = ModSelection();
    std::string why;
    EXPECT_TRUE(runtime_constraint_satisfied(p, s, p.constraints[0], &why));
    // Indexing creates the record for b. With its owner now on, the same constraint is really
    // checked and fails.
    s.features["b"].enabled = true;
    EXPECT_FALSE(runtime_constraint_satisfied(p, s, p.constraints[0], &why));
    EXPECT_EQ(why, "requires ghost to be enabled");
    ModConstraint odd = p.constraints[0];
    // Casts a number to a kind the check does not support. It must be reported as unsatisfied
    // instead of passing unnoticed.
    odd.kind = static_cast<ModConstraintKind>(5);
    EXPECT_FALSE(runtime_constraint_satisfied(p, s, odd, &why));
    EXPECT_EQ(why, "unsupported constraint kind");
}

TEST(ModSelectionOps, RequiredOptionSentence) {
    TempDir dir;
    put_package(dir, "installed", "p", "1.0.0", manifest(requirement_package()));
    ModPackageManager store(dir.path());
    ASSERT_TRUE(store.scan(nullptr));
    const ModPackage& p = store.packages().at("p").at("1.0.0");
    ModSelection s;
    // Filled in by hand, because the store would switch b on together with a and this conflict
    // could not arise.
    s.features["a"].enabled = true;
    s.features["b"].enabled = false;
    std::string why;
    EXPECT_FALSE(runtime_constraint_satisfied(p, s, p.constraints[0], &why));
    EXPECT_EQ(why, "requires Fast load to be enabled");
    s.features["b"].enabled = true;
    EXPECT_FALSE(runtime_constraint_satisfied(p, s, p.constraints[0], &why));
    // With b on, the check moves on to the option. No speed is recorded, so the default 2 counts
    // and misses the required 4. The sentence uses the display name and label, not the ids.
    EXPECT_EQ(why, "requires Fast load Speed = 4");
    // The selection has no record under this id, and the lookup answers with null instead of
    // creating one.
    EXPECT_EQ(find_feature_selection(p, s, "legacy"), nullptr);
}

TEST(ModSelectionOps, ResourcePaths) {
    TempDir dir;
    put_package(dir, "installed", "p", "1.0.0",
                manifest("[[feature]]\nid = \"f\"\nname = \"F\"\n"
                         "[[resource]]\nfeature = \"f\"\nid = \"file\"\nlabel = \"File\"\n"
                         "[[resource]]\nfeature = \"f\"\nid = \"dir\"\nlabel = \"Dir\"\nformat = \"directory\"\n"));
    const fs::path file = dir.write("pick.bin", "x");
    ModPackageManager store(dir.path());
    ASSERT_TRUE(store.scan(nullptr));
    std::string err;
    // The format decides what is accepted: this resource is declared as a directory and refuses a
    // file, while the one without a format expects a file.
    EXPECT_FALSE(store.set_feature_resource_path("p", "f", "dir", file, &err));
    EXPECT_EQ(err, "selected resource path is not a directory");
    EXPECT_FALSE(store.set_feature_resource_path("p", "f", "file", dir / "missing", &err));
    EXPECT_EQ(err, "selected resource path is not a file");
    EXPECT_FALSE(store.set_feature_resource_path("p", "f", "file", "", &err));
    // An empty path gets its own message rather than being reported as a missing file.
    EXPECT_EQ(err, "resource path is empty");
    EXPECT_FALSE(store.set_feature_resource_path("p", "f", "nope", file, &err));
    EXPECT_EQ(err, "unknown feature resource");
    ASSERT_TRUE(store.set_feature_resource_path("p", "f", "dir", dir.path(), &err)) << err;
    ASSERT_TRUE(store.set_feature_resource_path("p", "f", "file", file, &err)) << err;
    EXPECT_EQ(store.feature_resource_path("p", "f", "file"), file);

    // The store is a value: a copy keeps the selection as it was.
    const ModPackageManager copy = store;
    ASSERT_TRUE(store.set_feature_enabled("p", "f", true, &err));
    // The copy was taken while f was off and must not follow the original. Saving a manager and
    // assigning it back, as the netplay tests do, relies on this.
    EXPECT_FALSE(copy.feature_enabled("p", "f"));
    EXPECT_TRUE(store.feature_enabled("p", "f"));
}
