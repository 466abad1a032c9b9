// The resolver: activation, package checks, dependency order, plan building, conflicts and
// the plan fingerprint.
#include "mods/mod_registry.h"
#include "tests/mods/mod_fixtures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace KelvarothV4;
using mod_test::manifest;
using testing::ElementsAre;

namespace fs = std::filesystem;

namespace {

// Runs the resolver over packages written to a temporary folder and checks the plan it returns. A
// test adds packages, which rescans the store, sets options or switches, calls run(), and compares
// error texts, writes, overlays or the fingerprint. The same resolution then shows two rules: a
// plan that fails comes back with its lists empty, and the fingerprint is the hash of a canonical
// text that some tests spell out in full. The disc hash used throughout is a made-up text of 64
// characters, the length of a SHA-256 in hex.
const std::string kDisc(64, 'd');
// On by default, so a package with this feature is active without a record in the state, and the
// tests need no switch call.
const std::string kFeatureOn = "[[feature]]\nid = \"f\"\nname = \"F\"\ndefault_enabled = true\n";

// Each test gets a fresh folder and store. Adding the same id and version again replaces the
// manifest, which several tests use to change a package halfway through.
class Resolve : public testing::Test {
protected:
    // Adds an installed package and scans again.
    void add(const std::string& id, const std::string& tables, const std::string& top = "",
             const std::string& version = "1.0.0") {
        mod_test::put_package(dir_, "installed", id, version, manifest(tables, 6, top, id, version));
        rescan();
    }
    // The same with one target that names the disc exactly (packages with overlays need it).
    void add_for_disc(const std::string& id, const std::string& tables) {
        // manifest() would add a target with game "*" that names no disc, so the text is built
        // here with the exact hash that run() passes.
        mod_test::put_package(dir_, "installed", id, "1.0.0",
                              "format_version = 6\nid = \"" + id + "\"\nversion = \"1.0.0\"\nname = \"P\"\n"
                              "[[target]]\ngame_id = \"g\"\ndisc_sha256 = \"" + kDisc + "\"\n" + tables);
        rescan();
    }
    // Returns void because the ASSERT macros leave the function with a plain return. They end this
    // helper only, not the test that called it.
    void rescan() {
        std::string err;
        ASSERT_TRUE(store_.scan(&err)) << err;
        // A scan can succeed and still have something to say about a package, so both are checked.
        // The first diagnostic is read only when the assertion fails, and then there is at least
        // one.
        ASSERT_TRUE(store_.diagnostics().empty()) << store_.diagnostics()[0];
    }
    ModResolution run() const { return store_.resolve("g", "e", kDisc); }
    static std::vector<std::string> ids(const ModResolution& r) {
        std::vector<std::string> out;
        // The resolution lists packages as pointers; their ids are copied out so that the matchers
        // compare plain text.
        for (const ModPackage* p : r.packages) out.push_back(p->id);
        return out;
    }

    // Must stay ahead of store_: members are built in order of declaration, and the store takes
    // its root from this folder. It is also destroyed last.
    TempDir dir_;
    ModPackageManager store_{dir_.path()};
};

// Opens a patch table for feature f; the body adds the address, the guard in expected, and the
// replacement.
std::string patch(const std::string& body) { return "[[patch]]\nfeature = \"f\"\ntarget = \"main_exe\"\n" + body; }

}  // namespace

TEST_F(Resolve, EmptyCatalogue) {
    const ModResolution r = run();
    EXPECT_TRUE(r.ok);
    // With nothing active the plan is still valid, and its name depends on the disc alone.
    EXPECT_EQ(r.fingerprint, fingerprint_text("source_disc=" + kDisc + "\n"));
}

TEST_F(Resolve, CanonicalTextOfOneFeature) {
    add("p", kFeatureOn + "[[option]]\nfeature = \"f\"\nid = \"n\"\nlabel = \"N\"\ntype = \"integer\"\nmin = 0\nmax = 9\ndefault = 4\n");
    const ModResolution r = run();
    ASSERT_TRUE(r.ok);
    // Each active feature adds a line, followed by its options. n appears with 4 although nobody
    // set it, so a changed default also changes the fingerprint.
    EXPECT_EQ(r.fingerprint, fingerprint_text("source_disc=" + kDisc + "\np@1.0.0\nfeature:f=enabled\nfeature:f:n=4\n"));
}

TEST_F(Resolve, Activation) {
    add("legacy", "");                 // legacy without a record: inactive
    add("upper", kFeatureOn, "", "1.0.0");
    // Rewrites the manifest so that its target also asks for an executable. The 13 characters
    // replaced are exactly game_id = "*". The test resolves with "e", and "E" does not match it,
    // since case counts.
    mod_test::put_package(dir_, "installed", "upper", "1.0.0",
                          manifest(kFeatureOn, 6, "", "upper").replace(manifest(kFeatureOn, 6, "", "upper").find("game_id"), 13,
                                                                       "game_id = \"g\"\nexe_sha256 = \"E\""));
    add("other", kFeatureOn + "[[target]]\ngame_id = \"zz\"\n");  // the fixture's "*" target matches anyway
    rescan();
    std::string err;
    ModResolution r = run();
    // Only the active package is reported; legacy is inactive and stays silent. One error is
    // enough to empty the package list, although "other" would have been fine.
    EXPECT_THAT(r.errors, ElementsAre("package does not target this game/image: upper"));
    EXPECT_TRUE(r.packages.empty());

    // With its only feature off, upper is inactive and its target no longer matters.
    ASSERT_TRUE(store_.set_feature_enabled("upper", "f", false, &err));
    // Choosing a version makes a record for legacy but does not enable it, so it stays out of the
    // list below.
    ASSERT_TRUE(store_.select_version("legacy", "1.0.0", &err));
    r = run();
    ASSERT_TRUE(r.ok) << r.errors[0];
    EXPECT_THAT(ids(r), ElementsAre("other"));

    // A record naming a version that is not installed fails, enabled or not.
    add("gone", "", "", "1.0.0");
    ASSERT_TRUE(store_.select_version("gone", "1.0.0", &err));
    fs::remove_all(dir_ / "installed/gone/1.0.0");
    mod_test::put_package(dir_, "installed", "gone", "2.0.0", manifest("", 6, "", "gone", "2.0.0"));
    rescan();
    r = run();
    // The resolver does not fall back to the installed 2.0.0.
    EXPECT_THAT(r.errors, ElementsAre("selected package/version is not installed: gone"));
}

TEST_F(Resolve, PackageChecksAndOrder) {
    add("a", kFeatureOn + "[[dependency]]\nid = \"c\"\n");
    add("b", kFeatureOn);
    add("c", kFeatureOn);
    ModResolution r = run();
    ASSERT_TRUE(r.ok);
    // Packages are taken by id, each behind its dependencies: a pulls c in front of itself, b
    // follows, and c is already placed when its turn comes.
    EXPECT_THAT(ids(r), ElementsAre("c", "a", "b"));

    // Three faults at once: b is installed as 1.0.0, x is not there yet, and a is active. The
    // rescan in add() must still stay quiet, because dependencies are judged by the resolver and
    // not by the scan. conflicts goes through top because it is a key of the manifest itself and
    // has to stand before the first table.
    add("d", kFeatureOn + "[[dependency]]\nid = \"b\"\nversion = \">=2.0.0\"\n[[dependency]]\nid = \"x\"\n", "conflicts = [\"a\"]");
    // Installed, but its feature is off by default, so it cannot satisfy the dependency of d.
    add("x", "[[feature]]\nid = \"f\"\nname = \"F\"\n");
    r = run();
    // All faults are collected, first the dependencies in manifest order, then the conflicts.
    EXPECT_THAT(r.errors, ElementsAre("d requires b >=2.0.0", "d requires enabled package x", "d conflicts with a"));
    EXPECT_TRUE(r.packages.empty());
    // A failed plan gets no fingerprint, so it cannot be mistaken for one that can be applied.
    EXPECT_TRUE(r.fingerprint.empty());
}

TEST_F(Resolve, DependencyCycle) {
    add("a", kFeatureOn + "[[dependency]]\nid = \"b\"\n");
    add("b", kFeatureOn + "[[dependency]]\nid = \"a\"\n");
    const ModResolution r = run();
    // The cycle is reported once, by the package where the walk that started at a comes round
    // again.
    EXPECT_THAT(r.errors, ElementsAre("dependency cycle includes a"));
    EXPECT_TRUE(r.packages.empty());
}

TEST_F(Resolve, StoredValuesAndBuiltinResolvers) {
    // With step 5 from 0 to 10 the valid values are 0, 5 and 10, so the 7 in the state file below
    // is in range but off the grid.
    add("p", kFeatureOn + "[[option]]\nfeature = \"f\"\nid = \"n\"\nlabel = \"N\"\ntype = \"integer\"\nmin = 0\nmax = 10\nstep = 5\ndefault = 5\n");
    // A state file can carry any value text.
    dir_.write("state.toml", "format_version = 2\n[[feature]]\npackage_id = \"p\"\nid = \"f\"\nenabled = true\nvalues = { n = 7 }\n");
    std::string err;
    // Loading accepts the value as text; it is checked against the option only when the plan is
    // built.
    ASSERT_TRUE(store_.load_state(&err)) << err;
    EXPECT_THAT(run().errors, ElementsAre("p/f: invalid value for n"));
    // Values of a switched-off feature are not checked, so the bad 7 no longer blocks the plan. It
    // also leaves p inactive for the rest of the test.
    ASSERT_TRUE(store_.set_feature_enabled("p", "f", false, &err));
    EXPECT_TRUE(run().ok);

    // The scan accepts a resolver name that nobody has registered; the failure comes from
    // resolving.
    add("q", kFeatureOn, "resolver = \"builtin:nobody-registered\"");
    EXPECT_THAT(run().errors, ElementsAre("q: built-in resolver is unavailable: nobody-registered"));

    // Refuses without adding an error text, so the resolver has to supply a general message, which
    // the last check expects.
    ASSERT_TRUE(mod_register_builtin_resolver("test-refuses", [](const ModPackage&, const ModSelection&,
                                                                  const ModBuiltinResolverContext&,
                                                                  std::vector<ModResolution::Write>&,
                                                                  std::vector<std::string>&) { return false; }));
    ASSERT_TRUE(mod_register_builtin_resolver(
        "test-writes", [](const ModPackage& p, const ModSelection&, const ModBuiltinResolverContext& ctx,
                          std::vector<ModResolution::Write>& writes, std::vector<std::string>&) {
            ModResolution::Write w;
            // Puts the number of active packages into the address, so that the test can read back
            // what the context held.
            w.address = 0x80000000u + uint32_t(ctx.packages.size());
            w.expected = {1};
            w.replacement = {2};
            w.package_id = p.id;
            w.feature = "f";
            writes.push_back(w);
            return true;
        }));
    // A name can be registered once. The second callback, which adds no write, is refused, and the
    // single write below shows that the first is still in place.
    EXPECT_FALSE(mod_register_builtin_resolver("test-writes", [](auto&&...) { return true; }));
    add("q", kFeatureOn, "resolver = \"builtin:test-writes\"");
    ModResolution r = run();
    ASSERT_TRUE(r.ok) << r.errors[0];
    ASSERT_EQ(r.writes.size(), 1u);
    EXPECT_EQ(r.writes[0].address, 0x80000001u);  // q alone is active
    // Replaces the manifest of q once more, now with the callback that returns false.
    add("q", kFeatureOn, "resolver = \"builtin:test-refuses\"");
    EXPECT_THAT(run().errors, ElementsAre("q: built-in resolver failed"));
}

TEST_F(Resolve, WritesFromPatches) {
    const std::string options =
        "[[option]]\nfeature = \"f\"\nid = \"v\"\nlabel = \"V\"\ntype = \"integer\"\nmin = 0\nmax = 4294967295\ndefault = 0\n"
        "[[option]]\nfeature = \"f\"\nid = \"w\"\nlabel = \"W\"\ntype = \"integer\"\nmin = 0\nmax = 65535\ndefault = 0\n"
        "[[option]]\nfeature = \"f\"\nid = \"k\"\nlabel = \"K\"\ntype = \"integer\"\nmin = -5\nmax = 250\ndefault = 1\n";
    // A patch without an order takes its position in the manifest, counted from 0: 0x200 is at 3
    // and 0x300 at 4, so both come before the two patches with order 5. Equal orders keep the
    // manifest order, which is why 0x100 stays ahead of 0x104.
    add("p", kFeatureOn + options +
                 patch("address = 0x100\nexpected = \"00\"\nreplace = \"05\"\norder = 5\n") +
                 patch("address = 0x104\nexpected = \"00\"\nreplace = \"06\"\norder = 5\n") +
                 patch("address = 0x108\nexpected = \"00\"\nreplace = \"01\"\norder = 1\n") +
                 patch("address = 0x200\nexpected = \"00000000\"\nreplace_from = { option = \"w\", encoding = \"u16le\", offset = 2 }\n") +
                 patch("address = 0x300\nexpected = \"0000083c00000835\"\nreplace_from = { option = \"v\", encoding = \"mips_lui_ori_u32\" }\n") +
                 patch("address = 0x400\nexpected = \"01\"\nreplace_from = { option = \"k\", encoding = \"u8\", addend = 5, omit_when_default = true }\n") +
                 patch("address = 0x500\nexpected = \"01\"\nreplace_from = { option = \"k\", encoding = \"u8\", addend = 5 }\n") +
                 patch("address = 0x600\nexpected = \"aa\"\nfields = [{ replace = \"aa\" }]\n") +
                 patch("address = 0x700\nexpected = \"0000083c00000835\"\nfields = [{ option = \"v\", encoding = \"mips_lui_ori_u32\" }]\n") +
                 patch("address = 0x800\nexpected = \"00\"\nreplace = \"01\"\nwhen_integer = { option = \"k\", op = \"lt\", value = 3 }\n"));
    std::string err;
    // Option values are stored as decimal text, hence to_string; the hex constants only make the
    // expected bytes easy to follow.
    ASSERT_TRUE(store_.set_feature_option("p", "f", "v", std::to_string(0x12345678), &err)) << err;
    ASSERT_TRUE(store_.set_feature_option("p", "f", "w", std::to_string(0x1234), &err)) << err;
    ModResolution r = run();
    ASSERT_TRUE(r.ok) << r.errors[0];
    std::vector<uint64_t> addresses;
    for (const auto& w : r.writes) addresses.push_back(w.address);
    // Sorted by order (the position when none is given); 0x400 is left out at its default;
    // 0x600 writes nothing new; 0x800 holds while k < 3.
    EXPECT_THAT(addresses, ElementsAre(0x108, 0x200, 0x300, 0x100, 0x104, 0x500, 0x700, 0x800));
    // w is 0x1234, low byte first, placed at offset 2; the two bytes before it keep their guard
    // value.
    EXPECT_EQ(r.writes[1].replacement, (ModBytes{0, 0, 0x34, 0x12}));
    // The value is split over two MIPS instructions stored low byte first: 0x1234 goes into the
    // immediate of lui and 0x5678 into that of ori. The upper two bytes of each word, 08 3C and 08
    // 35, stay as they are. ori does not extend the sign, so the high half needs no correction.
    EXPECT_EQ(r.writes[2].replacement, (ModBytes{0x34, 0x12, 0x08, 0x3C, 0x78, 0x56, 0x08, 0x35}));
    // k is at its default 1, plus the addend 5.
    EXPECT_EQ(r.writes[5].replacement, (ModBytes{6}));
    // The same encoding as fields gives only the runs that differ from the guard: the two
    // immediates at offsets 0 and 4, without the opcode bytes between them.
    ASSERT_EQ(r.writes[6].fields.size(), 2u);
    EXPECT_EQ(r.writes[6].fields[1].offset, 4u);

    // Only the low half changes: one run at offset 4. k at -4 encodes to the guard of 0x400,
    // which omit_when_default still writes; 0x500's guard now equals its encoding and it goes.
    ASSERT_TRUE(store_.set_feature_option("p", "f", "v", std::to_string(0x5678), &err));
    // -4 plus the addend 5 gives 1, the guard byte of both patches that use k this way.
    ASSERT_TRUE(store_.set_feature_option("p", "f", "k", "-4", &err));
    r = run();
    ASSERT_TRUE(r.ok) << r.errors[0];
    addresses.clear();
    for (const auto& w : r.writes) addresses.push_back(w.address);
    EXPECT_THAT(addresses, ElementsAre(0x108, 0x200, 0x300, 0x100, 0x104, 0x400, 0x700, 0x800));
    ASSERT_EQ(r.writes[6].fields.size(), 1u);
    EXPECT_EQ(r.writes[6].fields[0].offset, 4u);
    // The condition is strictly less than 3, so at 3 itself the patch at 0x800 drops out and the
    // list ends with an earlier one.
    ASSERT_TRUE(store_.set_feature_option("p", "f", "k", "3", &err));
    r = run();
    EXPECT_NE(r.writes.back().address, 0x800u);
}

TEST_F(Resolve, OverlaysPluginsResources) {
    const fs::path payload = dir_.write("installed/p/1.0.0/o.bin", "xyz");
    // The overlay applies only while feature g of q is off. Its hash is computed from the same
    // three bytes that were written as the payload.
    add_for_disc("p", kFeatureOn +
                          "[[overlay]]\nfeature = \"f\"\ntarget = \"disc_user\"\noffset = 0\nfile = \"o.bin\"\nsha256 = \"" +
                          fingerprint_text("xyz") + "\"\nwhen_feature = { package = \"q\", feature = \"g\", enabled = false }\n"
                          "[[plugin]]\nfeature = \"f\"\nid = \"test-plugin\"\n"
                          "[[plugin]]\nfeature = \"f\"\nid = \"test-hookless\"\n"
                          "[[resource]]\nfeature = \"f\"\nid = \"bios\"\nlabel = \"B\"\nrequired = true\n");
    // No default_enabled here, so q is installed but inactive.
    add("q", "[[feature]]\nid = \"g\"\nname = \"G\"\n");
    ASSERT_TRUE(mod_register_activation_plugin("test-plugin", [] {}));
    // Indexing creates the entry. A plug-in therefore counts as available only when it has a hook,
    // not merely when its name is known.
    registered_plugins()["test-hookless"];  // an entry without hooks
    ModResolution r = run();
    // The missing hook and the missing resource are both reported in one run. test-plugin, which
    // has a hook, is not mentioned.
    EXPECT_THAT(r.errors, ElementsAre("p/f: trusted plugin is unavailable: test-hookless",
                                      "p/f: required resource not selected: bios"));
    EXPECT_TRUE(r.overlays.empty());

    // Any kind of hook will do: this one is for vblank while the other plug-in has an activation
    // hook, and both end up in the plan.
    ASSERT_TRUE(mod_register_vblank_plugin("test-hookless", [] {}));
    std::string err;
    ASSERT_TRUE(store_.set_feature_resource_path("p", "f", "bios", payload, &err)) << err;
    r = run();
    ASSERT_TRUE(r.ok) << r.errors[0];
    ASSERT_EQ(r.overlays.size(), 1u);  // q is inactive, so its feature counts as off
    EXPECT_EQ(r.overlays[0].bytes, (ModBytes{'x', 'y', 'z'}));
    EXPECT_EQ(r.plugins.size(), 2u);
    ASSERT_EQ(r.resources.size(), 1u);
    const std::string before = r.fingerprint;

    dir_.write("installed/p/1.0.0/o2.bin", "2");
    // Choosing another resource file must give the plan another name, although the package and its
    // options are unchanged.
    ASSERT_TRUE(store_.set_feature_resource_path("p", "f", "bios", dir_ / "installed/p/1.0.0/o2.bin", &err));
    EXPECT_NE(run().fingerprint, before);

    // With g on the condition no longer holds, and the overlay is left out without an error.
    ASSERT_TRUE(store_.set_feature_enabled("q", "g", true, &err));
    r = run();
    ASSERT_TRUE(r.ok);
    EXPECT_TRUE(r.overlays.empty());

    // Switches the overlay back into the plan before its payload is altered, so that the changed
    // bytes are in use when the plan is built.
    ASSERT_TRUE(store_.set_feature_enabled("q", "g", false, &err));
    dir_.write("installed/p/1.0.0/o.bin", "abc");
    // The payload is hashed again when the plan is built and compared with the manifest, so a file
    // edited after installation stops the plan.
    EXPECT_THAT(run().errors, ElementsAre("p/f: overlay payload changed after installation"));
}

TEST_F(Resolve, DerivedDiscs) {
    // The hashes are filler that no file here matches, and the plan is still good: the resolver
    // passes on the declared values and does not hash the delta.
    const std::string disc = "[[derived_disc]]\npatch = \"d.vcdiff\"\npatch_sha256 = \"" + std::string(64, 'a') +
                             "\"\noutput_size = 2048\noutput_sha256 = \"" + std::string(64, 'b') + "\"\n";
    dir_.write("installed/p/1.0.0/d.vcdiff", "delta");
    dir_.write("installed/q/1.0.0/d.vcdiff", "delta");
    add("p", disc);
    add("q", disc);
    std::string err;
    // These packages have no features, so nothing makes them active by default and the package
    // itself is enabled. q is left off, which is why a single derived disc is expected.
    ASSERT_TRUE(store_.set_enabled("p", true, &err));
    ModResolution r = run();
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.derived_discs.size(), 1u);
    EXPECT_EQ(r.derived_discs[0].output_size, 2048u);
    EXPECT_EQ(r.derived_discs[0].package_id, "p");
    const std::string one = r.fingerprint;

    // The delta's location is no part of the plan's name.
    fs::rename(dir_ / "installed", dir_ / "moved");
    store_.set_root(dir_ / "x");
    // A second store over the same root starts without any selection, so p has to be enabled again
    // below.
    ModPackageManager moved(dir_.path());
    fs::create_directories(dir_ / "installed");
    fs::rename(dir_ / "moved/p", dir_ / "installed/p");
    ASSERT_TRUE(moved.scan(&err));
    ASSERT_TRUE(moved.set_enabled("p", true, &err));
    EXPECT_EQ(moved.resolve("g", "e", kDisc).fingerprint, one);
    // q joins only after the fingerprint of p alone has been compared.
    fs::rename(dir_ / "moved/q", dir_ / "installed/q");
    ASSERT_TRUE(moved.scan(&err));
    ASSERT_TRUE(moved.set_enabled("q", true, &err));
    r = moved.resolve("g", "e", kDisc);
    // There can be one derived disc at most. With two candidates the resolver picks neither and
    // names both.
    EXPECT_THAT(r.errors, ElementsAre("more than one derived-disc provider is active: p, q"));
    EXPECT_TRUE(r.derived_discs.empty());
}

TEST_F(Resolve, WriteConflicts) {
    const std::string at = "address = 0x80010000\n";
    // Sets up three overlaps with b that are allowed. At 0x80010000 both write the same byte over
    // the same guard. At 0x80020000 one owns offset 0 and the other offset 2. At 0x80030000 a
    // writes 01 02, and b writes the same 02 one byte further on.
    add("a", kFeatureOn + patch(at + "expected = \"00\"\nreplace = \"01\"\n") +
                 patch("address = 0x80020000\nexpected = \"000000\"\nfields = [{ replace = \"01\" }]\n") +
                 patch("address = 0x80030000\nexpected = \"0000\"\nreplace = \"0102\"\n"));
    add("b", kFeatureOn + patch(at + "expected = \"00\"\nreplace = \"01\"\n") +
                 patch("address = 0x80020000\nexpected = \"000000\"\nfields = [{ offset = 2, replace = \"02\" }]\n") +
                 patch("address = 0x80030001\nexpected = \"00\"\nreplace = \"02\"\n"));
    ModResolution r = run();
    ASSERT_TRUE(r.ok) << r.errors[0];  // duplicates, disjoint fields and equal overlaps all stay quiet
    // Six patches give five writes: the identical pair at 0x80010000 is merged, while the disjoint
    // and the overlapping ones stay separate.
    EXPECT_EQ(r.writes.size(), 5u);

    add("c", kFeatureOn + patch(at + "expected = \"00\"\nreplace = \"02\"\n"));
    r = run();
    // The message names a, the first package to write there, and not b, whose equal write was
    // merged.
    EXPECT_THAT(r.errors, ElementsAre("c/f collides at main_exe:0x80010000-0x80010001 with a/f"));
    // The same conflict is also available in parts, so that a caller need not take the message
    // apart.
    ASSERT_EQ(r.diagnostics.size(), 1u);
    EXPECT_EQ(r.diagnostics[0].resource, "main_exe:0x80010000-0x80010001");
    EXPECT_EQ(r.diagnostics[0].other_package_id, "a");
    // The whole list is emptied, including the writes that nobody disputes.
    EXPECT_TRUE(r.writes.empty());

    // The replacement now agrees with a, but the two guards expect different bytes at one address
    // and cannot both hold.
    add("c", kFeatureOn + patch(at + "expected = \"ff\"\nreplace = \"01\"\n"));
    EXPECT_THAT(run().errors, ElementsAre("c/f has an incompatible guard at main_exe:0x80010000-0x80010001 with a/f"));
}

TEST_F(Resolve, OverlayAndPluginConflicts) {
    // Two bytes at 0x10 cover 0x10 and 0x11, so the patch of b at 0x11 lands on the B, which is
    // 0x42.
    const std::string o = "[[overlay]]\nfeature = \"f\"\ntarget = \"disc_raw\"\noffset = 0x10\nfile = \"o.bin\"\nsha256 = \"" +
                          fingerprint_text("AB") + "\"\n";
    dir_.write("installed/a/1.0.0/o.bin", "AB");
    // The same plug-in is listed twice in one feature, which is harmless: the duplicate is
    // dropped.
    add_for_disc("a", kFeatureOn + o + "[[plugin]]\nfeature = \"f\"\nid = \"test-shared\"\n[[plugin]]\nfeature = \"f\"\nid = \"test-shared\"\n");
    add_for_disc("b", kFeatureOn + "[[patch]]\nfeature = \"f\"\ntarget = \"disc_raw\"\noffset = 0x11\nexpected = \"00\"\nreplace = \"42\"\n");
    ASSERT_TRUE(mod_register_activation_plugin("test-shared", [] {}));
    ModResolution r = run();
    ASSERT_TRUE(r.ok) << r.errors[0];  // the overlay's B equals the write's byte; one plug-in entry kept
    EXPECT_EQ(r.plugins.size(), 1u);

    // Now 0x43 disagrees with the B of the overlay, and b asks for the plug-in that a already
    // holds. Across packages that is a conflict, unlike the duplicate inside a.
    add_for_disc("b", kFeatureOn + "[[patch]]\nfeature = \"f\"\ntarget = \"disc_raw\"\noffset = 0x11\nexpected = \"00\"\nreplace = \"43\"\n"
                                   "[[plugin]]\nfeature = \"f\"\nid = \"test-shared\"\n");
    r = run();
    // Writes are settled first: the earlier package's overlay is the one dropped.
    EXPECT_THAT(r.errors, ElementsAre("b/f collides at plugin:test-shared with a/f",
                                      "a/f collides at disc_raw:0x11-0x12 with b/f"));
    EXPECT_EQ(r.diagnostics.size(), 2u);
    EXPECT_TRUE(r.overlays.empty() && r.writes.empty() && r.plugins.empty());
}

TEST_F(Resolve, SparseCanonicalLine) {
    // The guard is 17 bytes long, 01 02 and fifteen zeros, so offset 16 is its last byte. The
    // fields are given in reverse order on purpose.
    add("p", kFeatureOn + patch("address = 0x80010000\nexpected = \"0102" + std::string(30, '0') +
                                "\"\nfields = [{ offset = 16, replace = \"bb\" }, { replace = \"aa\" }]\n") +
                 patch("address = 0x80020000\nexpected = \"0102\"\nreplace = \"0304\"\n"));
    const ModResolution r = run();
    ASSERT_TRUE(r.ok) << r.errors[0];
    // The canonical text sorts the fields by offset and writes offsets in hex, so 16 becomes 10
    // and comes after 0. A sparse write lists its guard and the bytes it owns; a plain one is
    // written as guard>replacement. Both end with the package and feature. A change to this format
    // would change the fingerprint of every plan that has writes.
    const std::string text = "source_disc=" + kDisc + "\np@1.0.0\nfeature:f=enabled\n"
                             "sparse_main_exe@80010000:guard=0102" + std::string(30, '0') + ":owned=0=aa,10=bb,:p:f\n"
                             "main_exe@80020000:0102>0304:p:f\n";
    EXPECT_EQ(r.fingerprint, fingerprint_text(text));
}
