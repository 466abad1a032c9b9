// ZIP installation and removal of package versions.
#include "mods/mod_zip.h"
#include "tests/mods/mod_fixtures.h"
#include "tests/mods/zip_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace KelvarothV4;
using mod_test::manifest;
using mod_test::put_package;
using mod_test::zip_archive;
using mod_test::ZipItem;
using testing::HasSubstr;

namespace fs = std::filesystem;

namespace {

// The run of 300 equal letters makes the text shrink well under deflate, so a compressed manifest
// has clearly different packed and unpacked sizes.
const std::string kManifest = manifest("", 6, "description = \"" + std::string(300, 'x') + "\"");

// The store's folders hold nothing but what was there before: no staging leftovers.
bool staging_is_empty(const TempDir& dir) {
    // A missing staging folder counts as empty. With the error code overload, a folder that can't
    // be read makes is_empty return false, so the check then fails instead of throwing.
    std::error_code ec;
    return !fs::exists(dir / ".staging") || fs::is_empty(dir / ".staging", ec);
}

// Writes the archive into the test's own folder and hands that file to the store. The result is
// the error text, with "" standing for success, so a failed comparison prints the reason. The id
// and version pointers go straight through and may be left null.
std::string install(ModPackageManager& store, const TempDir& dir, const std::string& archive, std::string* id = nullptr,
                    std::string* version = nullptr) {
    const fs::path file = dir.write("in.zip", archive);
    std::string err;
    return store.install_archive(file, id, version, &err) ? std::string() : err;
}

}  // namespace

TEST(ModZip, InstallsStoredAndDeflatedEntries) {
    TempDir dir;
    ModPackageManager store(dir.path());
    const std::string big(5000, 'q');
    // Mixes the accepted forms of entry: a folder marked by a trailing slash, a backslash used as
    // a separator, an empty file, and a path whose ".." stays inside the package, so that
    // "a/../b.txt" lands as "b.txt". The 100-byte comment pushes the end record away from the end
    // of the file, so a reader has to search backwards for it.
    const std::string archive = zip_archive({{"manifest.toml", kManifest, true},
                                             {"data/", ""},
                                             {"data\\inner.bin", big, true},
                                             {"empty.bin", ""},
                                             {"a/../b.txt", "b"}},
                                            std::string(100, 'c'));
    std::string id, version;
    // This must stop the test on failure, because the lookups below use at(), which throws if the
    // package was not registered.
    ASSERT_EQ(install(store, dir, archive, &id, &version), "");
    EXPECT_EQ(id, "p");
    EXPECT_EQ(version, "1.0.0");
    const fs::path home = dir / "installed/p/1.0.0";
    EXPECT_EQ(TempDir::read(home / "data/inner.bin"), big);
    // An entry with no data must still create its file; there are no bytes to compare, so the file
    // itself is checked.
    EXPECT_TRUE(fs::is_regular_file(home / "empty.bin"));
    EXPECT_EQ(TempDir::read(home / "b.txt"), "b");
    EXPECT_TRUE(staging_is_empty(dir));
    const ModPackage& p = store.packages().at("p").at("1.0.0");
    EXPECT_EQ(p.directory, home);
    EXPECT_EQ(p.origin, ModPackageOrigin::installed);

    // The staging name comes from the archive's checksum, so this second install of the same bytes
    // would use the same folder as the first. Getting this error, and not the one about an
    // existing staging path, also shows that the first run cleaned up.
    EXPECT_EQ(install(store, dir, archive), "package version is already installed");
    EXPECT_TRUE(staging_is_empty(dir));
}

TEST(ModZip, RefusedArchivesLeaveTheStoreAlone) {
    const std::string m = kManifest;
    std::string far_back = "\x03\x02\x00";  // a fixed block whose first match reaches before the data
    std::vector<ZipItem> many;
    // The names differ, so the archive is refused for its 4,097 entries and not for duplicates.
    for (int i = 0; i < 4097; ++i) many.push_back({"f" + std::to_string(i), ""});
    // Most archives carry a good manifest, so that the named defect is what stops them. An end
    // record takes 22 bytes, hence 21 for the shortest case. The two "huge" entries declare
    // 2,415,919,104 bytes each; their sum, 4,831,838,208, would wrap to 536,870,912 in 32 bits, so
    // the total has to be kept in a wider type. "One byte short" declares 10 bytes for 9 of data.
    // The "climbing folder" error shows "../" for "..\", since backslashes are turned into slashes
    // before the path is reported.
    const struct { const char* what; std::string archive; std::string error; } cases[] = {
        {"21 bytes", std::string(21, '\0'), "not a ZIP archive"},
        {"no end record", std::string(100, 'x'), "ZIP end record is missing"},
        {"too many entries", zip_archive(many), "ZIP central directory is invalid"},
        {"empty", zip_archive({}), "archive root does not contain manifest.toml"},
        {"manifest in a folder", zip_archive({{"pkg/manifest.toml", m}}), "archive root does not contain manifest.toml"},
        {"manifest as folder", zip_archive({{"manifest.toml/", ""}}), "archive root does not contain manifest.toml"},
        {"absolute", zip_archive({{"manifest.toml", m}, {"/etc/x", "x"}}), "unsafe ZIP path: /etc/x"},
        {"drive", zip_archive({{"manifest.toml", m}, {"C:x", "x"}}), "unsafe ZIP path: C:x"},
        {"climbs", zip_archive({{"manifest.toml", m}, {"a/../../x", "x"}}), "unsafe ZIP path: a/../../x"},
        {"climbing folder", zip_archive({{"manifest.toml", m}, {"..\\", ""}}), "unsafe ZIP path: ../"},
        {"encrypted", zip_archive({{"manifest.toml", m, false, -1, -1, 1}}), "encrypted ZIP entries are not supported"},
        {"method", zip_archive({{"manifest.toml", m, false, -1, -1, 0, 12}}), "ZIP compression method is not supported"},
        {"huge", zip_archive({{"manifest.toml", m}, {"a", "", false, 0x90000000}, {"b", "", false, 0x90000000}}),
         "expanded archive exceeds the size limit"},
        {"stored sizes", zip_archive({{"manifest.toml", m}, {"a", "abc", false, 4}}), "stored ZIP entry has inconsistent size"},
        {"one byte short", zip_archive({{"manifest.toml", m}, {"a", "abcabcabc", true, 10}}), "cannot inflate ZIP entry: a"},
        {"far back", zip_archive({{"manifest.toml", m}, {"a", "aaa", true, -1, -1, 0, 0xFFFF, far_back}}),
         "cannot inflate ZIP entry: a"},
        {"garbage deflate", zip_archive({{"manifest.toml", m}, {"a", "aaa", true, -1, -1, 0, 0xFFFF, "\xff\xff\xff"}}),
         "cannot inflate ZIP entry: a"},
        {"checksum", zip_archive({{"manifest.toml", m}, {"a", "abc", false, -1, 1234}}), "ZIP entry checksum failed: a"},
        {"bad manifest", zip_archive({{"manifest.toml", "format_version = 1\n"}}), "manifest.toml: "},
        {"unsafe version", zip_archive({{"manifest.toml", manifest("", 6, "", "p", "1.0.0-a\\b")}}),
         "package version cannot be used as a folder name"},
    };
    for (const auto& c : cases) {
        // A new folder and store for each case keep one refusal from hiding or causing another.
        TempDir dir;
        ModPackageManager store(dir.path());
        // A substring is enough because the "bad manifest" case fixes only the prefix; the rest is
        // the parser's own message.
        EXPECT_THAT(install(store, dir, c.archive), HasSubstr(c.error)) << c.what;
        EXPECT_TRUE(staging_is_empty(dir)) << c.what;
        // The "installed" folder must not even be created, so every check has to come before the
        // store makes its target path.
        EXPECT_FALSE(fs::exists(dir / "installed")) << c.what;
        EXPECT_TRUE(store.packages().empty()) << c.what;
    }
}

TEST(ModZip, LeftoverStagingBlocksTheSameArchive) {
    TempDir dir;
    ModPackageManager store(dir.path());
    const std::string archive = zip_archive({{"manifest.toml", kManifest}});
    // Rebuilds the name the installer will choose: "install-" and the CRC-32 of the whole archive
    // file in decimal. If that scheme changes, this line must change with it, or the folder made
    // here blocks nothing.
    const fs::path staging = dir / ".staging" / ("install-" + std::to_string(crc32_compute(archive.data(), archive.size())));
    fs::create_directories(staging);
    EXPECT_EQ(install(store, dir, archive), "install staging path already exists; remove " + staging.string());
    // The refusal must leave the folder in place; the message asks the user to remove it.
    EXPECT_TRUE(fs::exists(staging));
}

TEST(ModZip, DeveloperOnlyPackages) {
    TempDir dir;
    ModPackageManager store(dir.path());
    // The switch has to be off before the install, since the refusal happens there and not when a
    // feature is enabled.
    store.set_developer_channel_available(false);
    const std::string archive = zip_archive({{"manifest.toml", manifest("", 6, "channel = \"developer\"")}});
    EXPECT_EQ(install(store, dir, archive),
              "this package contains only developer-channel features, which are not available in this build");
}

TEST(ModZip, AssetPathsFollowThePackage) {
    TempDir dir;
    ModPackageManager store(dir.path());
    // The patch path is relative to the package root and matches the second archive entry. Each
    // digest has 64 hex digits, the length of a SHA-256 in text form.
    const std::string text = manifest("[[derived_disc]]\npatch = \"d/x.vcdiff\"\npatch_sha256 = \"" + std::string(64, 'a') +
                                      "\"\noutput_size = 4\noutput_sha256 = \"" + std::string(64, 'b') + "\"\n");
    ASSERT_EQ(install(store, dir, zip_archive({{"manifest.toml", text}, {"d/x.vcdiff", "delta"}})), "");
    // Read in the staging folder, published under "installed": the paths point at the latter.
    EXPECT_EQ(store.packages().at("p").at("1.0.0").derived_discs.at(0).patch, dir / "installed/p/1.0.0/d/x.vcdiff");
}

TEST(ModZip, InstalledCopyReplacesTheShippedOne) {
    TempDir dir;
    put_package(dir, "bundled", "p", "1.0.0", kManifest);
    ModPackageManager store(dir.path());
    // The scan has to come first, so that the store already knows the bundled 1.0.0. The install
    // of the same id and version must then succeed: only an installed copy counts as "already
    // installed".
    ASSERT_TRUE(store.scan(nullptr));
    ASSERT_EQ(install(store, dir, zip_archive({{"manifest.toml", kManifest}})), "");
    EXPECT_EQ(store.packages().at("p").at("1.0.0").origin, ModPackageOrigin::installed);
    EXPECT_EQ(store.packages().at("p").at("1.0.0").directory, dir / "installed/p/1.0.0");
}

TEST(ModZip, Removal) {
    TempDir dir;
    const std::string feature = "[[feature]]\nid = \"f\"\nname = \"F\"\n";
    put_package(dir, "installed", "lib", "1.2.0", manifest(feature, 6, "", "lib", "1.2.0"));
    put_package(dir, "installed", "lib", "0.9.0", manifest(feature, 6, "", "lib", "0.9.0"));
    // Only lib 1.2.0 meets ">=1.0.0"; 0.9.0 does not. The refusal for app below rests on this.
    put_package(dir, "installed", "app", "1.0.0", manifest(feature + "[[dependency]]\nid = \"lib\"\nversion = \">=1.0.0\"\n", 6, "", "app"));
    put_package(dir, "bundled", "ship", "1.0.0", manifest("", 6, "", "ship"));
    ModPackageManager store(dir.path());
    ASSERT_TRUE(store.scan(nullptr));
    std::string err;
    // No version has been selected yet, so enabling the feature makes the newer 1.2.0 the active
    // one, and its removal is refused.
    ASSERT_TRUE(store.set_feature_enabled("lib", "f", true, &err));
    EXPECT_FALSE(store.remove_version("lib", "1.2.0", &err));
    EXPECT_EQ(err, "cannot remove an active package version");
    // Moving lib to 0.9.0 lifts the "active" refusal from 1.2.0, so that the next attempt reaches
    // the dependency check.
    ASSERT_TRUE(store.select_version("lib", "0.9.0", &err));
    ASSERT_TRUE(store.set_feature_enabled("app", "f", true, &err));
    EXPECT_FALSE(store.remove_version("lib", "1.2.0", &err));
    EXPECT_EQ(err, "cannot remove a version required by app");
    EXPECT_FALSE(store.remove_version("lib", "0.5.0", &err));
    EXPECT_EQ(err, "package version is not installed");
    EXPECT_FALSE(store.remove_version("ship", "1.0.0", &err));
    EXPECT_EQ(err, "cannot remove a bundled package; it ships with the game");

    // A dependency holds a version only while the package that declares it has an enabled feature.
    // With app's feature off, 1.2.0 can go although app is still installed.
    ASSERT_TRUE(store.set_feature_enabled("app", "f", false, &err));
    ASSERT_TRUE(store.remove_version("lib", "1.2.0", &err)) << err;
    EXPECT_FALSE(fs::exists(dir / "installed/lib/1.2.0"));
    EXPECT_EQ(store.packages().at("lib").count("1.2.0"), 0u);
    ASSERT_TRUE(store.select_version("lib", "0.9.0", &err));
    // The last version is active until its feature is switched off, so this must come before the
    // removal.
    ASSERT_TRUE(store.set_feature_enabled("lib", "f", false, &err));
    ASSERT_TRUE(store.remove_version("lib", "0.9.0", &err)) << err;
    // Removing the last version drops the whole lib entry, not just the version inside it.
    EXPECT_EQ(store.packages().count("lib"), 0u);
    EXPECT_TRUE(store.selections().count("lib"));  // the selection record stays
}
