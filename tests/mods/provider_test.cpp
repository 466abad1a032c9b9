// The launcher's mod provider table over a real store: records as the launcher reads them,
// changes forwarded to the store, the preview plan after each accepted change, install and
// remove, and commit, including the bad inputs a user can bring (a ZIP that escapes, a package
// for another game, a broken state file).
#include "mods/runtime/mod_provider.h"
#include "tests/mods/runtime_fixture.h"
#include "tests/mods/zip_writer.h"

#include <cstring>
#include <string>

using namespace KelvarothV4;
using namespace mod_test;
namespace fs = std::filesystem;

namespace {

// Drives the mod runtime through the C function table the launcher uses, with package folders
// written to a temporary directory. A test adds packages, initializes the runtime, then calls
// table entries and reads back filled records, return codes and the error text. Packages must be
// on disk before initialization or arrive through install. Entries return 1 on success and 0 on
// refusal, and a refusal leaves its reason in the error text.
class Provider : public RuntimeTest {
protected:
    RecompLauncherCModProvider* p = mod_runtime_launcher_provider();
    // Copies the text into a string, so a comparison does not depend on how long the provider
    // keeps its buffer.
    std::string error() { return p->error(p->user_data); }
    // The records of every package, in the launcher's enumeration.
    std::vector<std::string> package_ids() {
        std::vector<std::string> ids;
        // Packages are addressed by position, from 0 up to the count; the id in the filled record
        // tells which one it is.
        for (int i = 0; i < p->package_count(nullptr); ++i) {
            RecompLauncherCModPackage rec;
            if (p->package_get(nullptr, i, &rec)) ids.push_back(rec.id);
        }
        return ids;
    }
};

// Options that name no feature belong to the package as a whole, which the provider shows as one
// feature called "legacy". The bounds of speed do not fit in 32 bits, so a narrowing anywhere on
// the way to the launcher would show.
const char kLegacy[] =
    "[[option]]\nid = \"fast\"\nlabel = \"Fast\"\ntype = \"boolean\"\ndefault = \"false\"\n"
    "[[option]]\nid = \"speed\"\nlabel = \"Speed\"\ntype = \"integer\"\nmin = -9000000000\nmax = 9000000000\n"
    "default = 0\nstep = 5\ndisabled_by = \"fast\"\n";

// Feature b names its own author and is hidden, while a leaves both out, so a record can be
// checked for values that come from the feature itself.
const char kFeatures[] =
    "[[feature]]\nid = \"a\"\nname = \"A\"\n"
    "[[feature]]\nid = \"b\"\nname = \"B\"\nauthor = \"Own\"\nhidden = true\n"
    "[[option]]\nfeature = \"a\"\nid = \"mode\"\nlabel = \"Mode\"\ntype = \"choice\"\ndefault = \"x\"\n"
    "choice = [{ value = \"x\", label = \"Ex\" }, { value = \"y\", label = \"\" }]\n"
    "[[resource]]\nfeature = \"a\"\nid = \"dir\"\nlabel = \"Folder\"\nformat = \"folder\"\n";

TEST_F(Provider, RecordsAsTheLauncherReadsThem) {
    std::string links;
    // Ten links are two more than a launcher record reports; the test below expects eight, the
    // last of them number 7.
    for (int i = 0; i < 10; ++i)
        links += "[[author_link]]\nname = \"n" + std::to_string(i) + "\"\nurl = \"https://example.org/" +
                 std::to_string(i) + "\"\n";
    const std::string long_name(200, 'N');
    // The manifest is spelled out because the manifest() helper fixes the name to "P" and this
    // case needs one of 200 characters.
    put_package(dir_, "mods/installed", "leg", "1.0.0",
                "format_version = 6\nid = \"leg\"\nversion = \"1.0.0\"\nname = \"" + long_name +
                    "\"\nauthor = \"Pat\"\n" + links + "[[target]]\ngame_id = \"g\"\n" + kLegacy);
    add("feat", kFeatures);
    ASSERT_TRUE(init());

    // The enumeration goes by id, not by the order of writing: feat is at 0 and leg at 1, the
    // positions used below.
    EXPECT_EQ(package_ids(), (std::vector<std::string>{"feat", "leg"}));
    RecompLauncherCModPackage pkg;
    ASSERT_EQ(p->package_get(nullptr, 1, &pkg), 1);
    // A longer name is cut, not refused: 127 of the 200 characters remain, followed by the
    // terminating NUL.
    EXPECT_EQ(std::strlen(pkg.name), 127u);
    EXPECT_EQ(pkg.author_link_count, 8);
    EXPECT_STREQ(pkg.author_links[7].url, "https://example.org/7");
    EXPECT_EQ(pkg.enabled, 0);
    EXPECT_EQ(pkg.removable, 1);
    EXPECT_EQ(pkg.option_count, 2);
    // Two packages have positions 0 and 1, so 2 is the first past the end. It and a negative
    // position are refused.
    EXPECT_EQ(p->package_get(nullptr, 2, &pkg), 0);
    EXPECT_EQ(p->package_get(nullptr, -1, &pkg), 0);

    RecompLauncherCModOption opt;
    // Options keep their manifest order, so position 1 is speed. The launcher sees an integer
    // option as type 2.
    ASSERT_EQ(p->option_get(nullptr, "leg", 1, &opt), 1);
    EXPECT_EQ(opt.type, 2);
    EXPECT_EQ(opt.min, -9000000000LL);
    EXPECT_EQ(opt.max, 9000000000LL);
    EXPECT_EQ(opt.step, 5);
    // speed is disabled by fast, whose default is "false", so it starts out usable.
    EXPECT_EQ(opt.disabled, 0);
    RecompLauncherCModChoice ch;
    ASSERT_EQ(p->choice_get(nullptr, "feat", "mode", 1, &ch), 1);
    EXPECT_STREQ(ch.value, "y");
    EXPECT_EQ(p->choice_get(nullptr, "feat", "mode", 2, &ch), 0);

    // Features are counted across packages: a and b from feat, then the single legacy one that
    // stands for leg.
    EXPECT_EQ(p->feature_count(nullptr), 3);
    RecompLauncherCModFeature f;
    ASSERT_EQ(p->feature_get(nullptr, 1, &f), 1);
    EXPECT_STREQ(f.id, "b");
    EXPECT_STREQ(f.author, "Own");
    EXPECT_EQ(f.hidden, 1);
    ASSERT_EQ(p->feature_get(nullptr, 2, &f), 1);
    EXPECT_STREQ(f.package_id, "leg");
    // The legacy feature has no author of its own and shows that of its package.
    EXPECT_STREQ(f.author, "Pat");
    EXPECT_EQ(p->feature_get(nullptr, 3, &f), 0);

    // Before the first commit every change leaves an empty preview plan.
    EXPECT_EQ(p->feature_enable(nullptr, "feat", "a", 1), 1);
    EXPECT_EQ(p->diagnostic_count(nullptr, "feat", "a"), 0);

    // Slots the program does not offer are empty.
    EXPECT_EQ(p->package_extension, nullptr);
    EXPECT_EQ(p->package_file_label, nullptr);
    EXPECT_EQ(p->rejected_count, nullptr);
    EXPECT_EQ(p->rejected_get, nullptr);
}

TEST_F(Provider, SwitchingAndOptionsFollowTheStoreRules) {
    add("leg", kLegacy);
    add("feat", kFeatures);
    ASSERT_TRUE(init());
    // feat has features, so the switch for a whole package is refused; leg below is the opposite
    // case.
    EXPECT_EQ(p->enable(nullptr, "feat", 1), 0);
    EXPECT_EQ(error(), "feature-style packages must be enabled per feature");
    EXPECT_EQ(p->feature_enable(nullptr, "feat", "a", 1), 1);
    // An accepted change clears the text left by the refusal before it.
    EXPECT_EQ(error(), "");
    EXPECT_EQ(p->feature_enable(nullptr, "feat", "zzz", 1), 0);
    EXPECT_EQ(error(), "unknown package feature");

    // A legacy feature switches and configures the whole package.
    EXPECT_EQ(p->feature_enable(nullptr, "leg", "legacy", 1), 1);
    RecompLauncherCModPackage pkg;
    p->package_get(nullptr, 1, &pkg);
    EXPECT_EQ(pkg.enabled, 1);
    // Once active, the package can no longer be removed.
    EXPECT_EQ(pkg.removable, 0);
    // 25 is within the bounds and on the step of 5, so the store accepts it; the record read next
    // must show it.
    EXPECT_EQ(p->feature_set_option(nullptr, "leg", "legacy", "speed", "25"), 1);
    RecompLauncherCModOption opt;
    p->option_get(nullptr, "leg", 1, &opt);
    EXPECT_STREQ(opt.value, "25");

    // disabled_by follows exactly the text "true".
    const struct {
        const char* value;
        int disabled;
    } cases[] = {{"true", 1}, {"false", 0}};
    // Going from "true" back to "false" shows that the flag follows the current value and does not
    // stick.
    for (const auto& c : cases) {
        ASSERT_EQ(p->set_option(nullptr, "leg", "fast", c.value), 1);
        p->option_get(nullptr, "leg", 1, &opt);
        EXPECT_EQ(opt.disabled, c.disabled) << c.value;
    }
    // A boolean in another case is refused when it is set, so it never becomes the value that
    // disabled_by compares.
    EXPECT_EQ(p->set_option(nullptr, "leg", "fast", "TRUE"), 0);
    EXPECT_EQ(error(), "invalid option value");

    // Resources: the status of the chosen path, as it stands when the launcher asks.
    const fs::path chosen = dir_ / "chosen";
    // The folder has to exist before it is chosen, since the provider checks the path when it is
    // set, as the refused "nowhere" shows.
    fs::create_directory(chosen);
    RecompLauncherCModResource res;
    ASSERT_EQ(p->feature_resource_get(nullptr, "feat", "a", 0, &res), 1);
    EXPECT_STREQ(res.status, "Not selected");
    EXPECT_EQ(p->feature_resource_set_path(nullptr, "feat", "a", "dir", (dir_ / "nowhere").c_str()), 0);
    EXPECT_EQ(error(), "selected resource path is not a directory");
    ASSERT_EQ(p->feature_resource_set_path(nullptr, "feat", "a", "dir", chosen.c_str()), 1) << error();
    p->feature_resource_get(nullptr, "feat", "a", 0, &res);
    EXPECT_STREQ(res.status, "Selected");
    EXPECT_EQ(res.valid, 1);
    EXPECT_STREQ(res.path, chosen.c_str());
    // The resource asks for a folder. With a file now at the same path the choice is kept, but its
    // status turns to missing and it is no longer valid.
    fs::remove(chosen);
    dir_.write("chosen", "now a file");
    p->feature_resource_get(nullptr, "feat", "a", 0, &res);
    EXPECT_STREQ(res.status, "Selected path is missing");
    EXPECT_EQ(res.valid, 0);
}

TEST_F(Provider, InstallRemoveCommitAndBadPackages) {
    ASSERT_TRUE(init());
    const fs::path disc = dir_.write("disc.bin", std::string(2352 * 4, '\0'));
    const std::string good = manifest(kFeatureOn, 6, "", "zipped", "2.0.0");
    const fs::path zip = dir_.write("good.zip", zip_archive({{"manifest.toml", good}}));
    ASSERT_EQ(p->install(nullptr, zip.c_str()), 1) << error();
    EXPECT_EQ(package_ids(), (std::vector<std::string>{"zipped"}));
    RecompLauncherCModVersion v;
    ASSERT_EQ(p->version_get(nullptr, "zipped", 0, &v), 1);
    EXPECT_STREQ(v.version, "2.0.0");
    EXPECT_EQ(v.selected, 1);
    // Installing also selects the version, and its feature is on by default, so it is active at
    // once.
    EXPECT_EQ(v.removable, 0);  // selected with an enabled feature
    // The same id and version cannot be installed twice, even from the identical archive.
    EXPECT_EQ(p->install(nullptr, zip.c_str()), 0);
    EXPECT_EQ(error(), "package version is already installed");
    EXPECT_EQ(p->remove(nullptr, "zipped", "2.0.0"), 0);
    EXPECT_EQ(error(), "cannot remove an active package version");

    // An archive that would write outside the mods folder is refused and leaves nothing.
    const fs::path evil = dir_.write("evil.zip", zip_archive({{"manifest.toml", good}, {"../../escape.txt", "x"}}));
    EXPECT_EQ(p->install(nullptr, evil.c_str()), 0);
    EXPECT_NE(error(), "");
    EXPECT_FALSE(fs::exists(dir_ / "escape.txt"));

    // Commit writes the selection; a null path commits with an empty one.
    ASSERT_EQ(p->commit(nullptr, disc.c_str()), 1) << error();
    EXPECT_TRUE(fs::exists(dir_ / "mods/state.toml"));
    EXPECT_EQ(p->commit(nullptr, nullptr), 1) << error();

    // A package for another game: the commit says why, the old state file stays, and the
    // package can be switched off through the provider.
    const std::string state_before = TempDir::read(dir_ / "mods/state.toml");
    const std::string other = "format_version = 6\nid = \"alien\"\nversion = \"1.0.0\"\nname = \"A\"\n"
                              "[[target]]\ngame_id = \"other\"\n" + kFeatureOn;
    // The temporary path lives until the end of the full expression, so its c_str() stays valid
    // during the call.
    ASSERT_EQ(p->install(nullptr, dir_.write("other.zip", zip_archive({{"manifest.toml", other}})).c_str()), 1)
        << error();
    // Install accepted the package; the mismatch of game is found only now, when the plan is built
    // for the commit.
    EXPECT_EQ(p->commit(nullptr, disc.c_str()), 0);
    EXPECT_NE(error().find("alien"), std::string::npos) << error();
    EXPECT_EQ(TempDir::read(dir_ / "mods/state.toml"), state_before);
    // An inactive package is not checked against the game, so the commit passes again. Switching
    // it off also has to come before remove, which refuses an active version.
    ASSERT_EQ(p->feature_enable(nullptr, "alien", "f", 0), 1);
    EXPECT_EQ(p->commit(nullptr, disc.c_str()), 1) << error();
    EXPECT_EQ(p->remove(nullptr, "alien", "1.0.0"), 1) << error();
    EXPECT_EQ(package_ids(), (std::vector<std::string>{"zipped"}));
}

TEST_F(Provider, BrokenStateFileIsReportedAndKept) {
    add("p", kFeatureOn);
    // Written before initialization, because that is when the state file is read.
    dir_.write("mods/state.toml", "this is [ not toml");
    std::string err;
    EXPECT_FALSE(mod_runtime_initialize(dir_ / "mods", "g", 0x80010000u, dir_ / "game.exe", &err));
    EXPECT_FALSE(err.empty());
    // The provider reports the same text that the failed initialization returned, so the launcher
    // can show it.
    EXPECT_EQ(error(), err);
    // The unreadable file is not overwritten with an empty state, so its content is still there to
    // be repaired.
    EXPECT_EQ(TempDir::read(dir_ / "mods/state.toml"), "this is [ not toml");
}

}  // namespace
