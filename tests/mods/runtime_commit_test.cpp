// The mod runtime's start-up and commit: the kept plan, the saved selection, the stock
// overlay checks and their failure texts, and what a failed commit leaves.
#include "tests/mods/runtime_fixture.h"

#include <gmock/gmock.h>

#include <string>

using namespace KelvarothV4;
using namespace mod_test;
namespace fs = std::filesystem;

namespace {

// A raw image of `sectors` sectors whose byte i is (i * 7 + 3) & 0xFF.
std::string raw_image_bytes(size_t sectors) {
    // The step of 7 is odd, so any 256 neighbouring bytes all differ. Since 2352 is not a multiple
    // of 256, sectors also start differently: byte 0 is 3 and byte 2352 is 83. A range read from a
    // slightly wrong position therefore gives another digest.
    std::string b(sectors * 2352, '\0');
    for (size_t i = 0; i < b.size(); ++i) b[i] = char((i * 7 + 3) & 0xFF);
    return b;
}

// Gives the same text as the runtime's own digest of a file with these bytes, so the tests can
// compare it directly with exe_sha256 and disc_sha256 and write it into manifests.
std::string digest_of(const std::string& bytes) { return fingerprint_text(bytes); }

class Commit : public RuntimeTest {
protected:
    fs::path make_disc(size_t sectors = 3) {
        disc_bytes_ = raw_image_bytes(sectors);
        return dir_.write("disc.bin", disc_bytes_);
    }
    // A package with one overlay of `payload` at `offset` whose stock digest is `expected`.
    void add_overlay(const std::string& target, uint64_t offset, const std::string& payload,
                     const std::string& expected, const std::string& disc_sha) {
        // The manifest carries two digests: sha256 covers the payload file written here, and
        // expected_sha256 covers the stock bytes the overlay will replace. A wrong second digest
        // fails the commit even when the payload is intact.
        dir_.write("mods/installed/p/1.0.0/o.bin", payload);
        add("p",
            kFeatureOn + "[[overlay]]\nfeature = \"f\"\ntarget = \"" + target + "\"\noffset = " +
                std::to_string(offset) + "\nfile = \"o.bin\"\nsha256 = \"" + digest_of(payload) +
                "\"\nexpected_sha256 = \"" + expected + "\"\n",
            disc_sha);
    }
    // Contents of the last image from make_disc, kept so that a test can cut the stock bytes under
    // an overlay from it instead of reading the file back.
    std::string disc_bytes_;
};

}  // namespace

// Both commits return true although none.bin was never written: with no usable start-up there is
// nothing to resolve, and a mod problem must not keep the game from booting.
TEST_F(Commit, BeforeOrAfterFailedInitialiseBootsUnmodified) {
    std::string err;
    EXPECT_TRUE(mod_runtime_commit(dir_ / "none.bin", &err, true));
    EXPECT_TRUE(mod_runtime_fingerprint().empty());

    // The unclosed array makes the saved selection unreadable, which fails the initialisation. The
    // commit that follows must neither report that failure again nor keep a plan.
    dir_.write("mods/state.toml", "format_version = [\n");
    EXPECT_FALSE(mod_runtime_initialize(dir_ / "mods", "g", 0x80010000u, dir_ / "game.exe", &err));
    EXPECT_FALSE(err.empty());
    EXPECT_TRUE(mod_runtime_commit(dir_ / "none.bin", &err, true));
    EXPECT_FALSE(state().committed_plan.ok);
    EXPECT_TRUE(mod_runtime_effective_disc_path().empty());
}

TEST_F(Commit, KeepsPlanAndSavesOnlyLocalSelections) {
    const fs::path exe = dir_.write("game.exe", "EXE");
    add("p", kFeatureOn + "[[patch]]\nfeature = \"f\"\ntarget = \"main_exe\"\naddress = 0x80010000\nexpected = \"00\"\n"
                          "replace = \"01\"\n");
    ASSERT_TRUE(init());
    EXPECT_EQ(state().exe_sha256, digest_of("EXE"));
    EXPECT_EQ(state().entry_pc, 0x00010000u);

    // The netplay commit has to come first, because the local one creates state.toml and would
    // hide a file saved by mistake. The flag governs saving the selection; both calls resolve the
    // same plan.
    std::string err;
    ASSERT_TRUE(mod_runtime_commit(fs::path(), &err, false)) << err;
    EXPECT_FALSE(fs::exists(dir_ / "mods/state.toml"));  // a netplay commit saves nothing
    EXPECT_TRUE(state().disc_sha256.empty());            // an empty first path is not hashed
    ASSERT_TRUE(mod_runtime_commit(fs::path(), &err, true)) << err;
    EXPECT_TRUE(fs::exists(dir_ / "mods/state.toml"));
    EXPECT_EQ(mod_runtime_fingerprint().size(), 64u);
    EXPECT_EQ(state().committed_plan.writes.size(), 1u);
    EXPECT_EQ(state().entry_state, ModEntryState::pending);
    EXPECT_TRUE(mod_runtime_last_error().empty());
}

// A PS-X EXE file whose code (loaded at 0x80010000) is `code`.
std::string exe_file(const std::string& code) {
    // The header takes 2048 bytes, so code byte n is at file offset 2048 + n. The four bytes at
    // 0x18 are the load address in little-endian order: 00 00 01 80 reads as 0x80010000.
    std::string exe(2048, '\0');
    exe.replace(0, 8, "PS-X EXE");
    exe[0x18] = 0x00;
    exe[0x19] = 0x00;
    exe[0x1A] = 0x01;
    exe[0x1B] = char(0x80);
    return exe + code;
}

TEST_F(Commit, TheBootedExecutablePinsPackagesAndChecksTheirGuards) {
    // No local executable (the game boots from the disc): the booted one is the digest.
    const std::string exe = exe_file(std::string("\x00\x11\x22\x33", 4));
    const std::string pinned = "[[target]]\ngame_id = \"g\"\nexe_sha256 = \"" + digest_of(exe) + "\"\n";
    put_package(dir_, "mods/installed", "p", "1.0.0",
                "format_version = 6\nid = \"p\"\nversion = \"1.0.0\"\nname = \"P\"\n" + pinned + kFeatureOn +
                    "[[patch]]\nfeature = \"f\"\ntarget = \"main_exe\"\naddress = 0x80010001\nexpected = \"11\"\n"
                    "replace = \"99\"\n");
    ASSERT_TRUE(init());
    EXPECT_TRUE(state().exe_sha256.empty());
    mod_runtime_set_booted_executable(exe);
    // The digest covers the whole file, header included, so a package pinned to it matches this
    // exact executable and not just its code.
    EXPECT_EQ(state().exe_sha256, digest_of(exe));
    std::string err;
    ASSERT_TRUE(mod_runtime_commit(fs::path(), &err, true)) << err;
    EXPECT_EQ(state().committed_plan.writes.size(), 1u) << "the pinned package matches";

    // Another executable: the pinned package no longer matches.
    const std::string other = exe_file(std::string("\x00\x12\x22\x33", 4));
    // Only code byte 1 differs, 0x12 for 0x11. That changes the digest, so the pinned package is
    // refused by its target before its guard could matter.
    mod_runtime_set_booted_executable(other);
    EXPECT_EQ(state().exe_sha256, digest_of(other));
    EXPECT_FALSE(mod_runtime_commit(fs::path(), &err, true));

    // An unpinned plan over it whose guard fails there: nothing of it is kept.
    put_package(dir_, "mods/installed", "p", "1.0.0",
                "format_version = 6\nid = \"p\"\nversion = \"1.0.0\"\nname = \"P\"\n[[target]]\ngame_id = \"g\"\n" +
                    kFeatureOn +
                    "[[patch]]\nfeature = \"f\"\ntarget = \"main_exe\"\naddress = 0x80010001\nexpected = \"11\"\n"
                    "replace = \"99\"\n");
    // The manifest was replaced on disk, so the manager has to scan again before the commit can
    // see the version without a pinned digest.
    ASSERT_TRUE(state().manager.scan(&err)) << err;
    testing::internal::CaptureStderr();
    // A failed guard does not fail the commit: it returns true and the game boots unmodified. The
    // plan is dropped as a whole, so callers have to look at the fingerprint or at ok to learn
    // that no mods are active.
    ASSERT_TRUE(mod_runtime_commit(fs::path(), &err, true)) << err;
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                testing::HasSubstr("rejected at 0x80010001 (expected-byte guard failed; booting unmodified)"));
    EXPECT_FALSE(state().committed_plan.ok);
    EXPECT_TRUE(mod_runtime_fingerprint().empty());
    // There is exactly one notice, so the earlier commit refused for its digest showed none; that
    // one reported through its return value.
    EXPECT_THAT(FakeGuest::notices(), testing::ElementsAre(testing::HasSubstr("Mods off")));
}

TEST_F(Commit, FailedResolutionKeepsPreviousPlanAndShowsPreview) {
    add("p", kFeatureOn + "[[patch]]\nfeature = \"f\"\ntarget = \"main_exe\"\naddress = 0x80010000\nexpected = \"00\"\n"
                          "replace = \"01\"\n");
    ASSERT_TRUE(init());
    std::string err;
    ASSERT_TRUE(mod_runtime_commit(fs::path(), &err, true)) << err;
    // Taken before the second package appears, since the check at the end needs the fingerprint of
    // the plan that resolved.
    const std::string kept = mod_runtime_fingerprint();

    // A second package guards the same byte differently: the resolution fails.
    add("q", kFeatureOn + "[[patch]]\nfeature = \"f\"\ntarget = \"main_exe\"\naddress = 0x80010000\nexpected = \"ff\"\n"
                          "replace = \"02\"\n");
    ASSERT_TRUE(state().manager.scan(&err)) << err;
    // The failed result goes to the preview and to the error text, while the committed plan stays
    // as it was. A caller that ignores the return value would therefore still run the earlier
    // plan. The conflict is between guards 00 and ff at one address: no single byte can satisfy
    // both.
    EXPECT_FALSE(mod_runtime_commit(fs::path(), &err, true));
    EXPECT_THAT(err, testing::HasSubstr("incompatible guard"));
    EXPECT_EQ(err, mod_runtime_last_error());
    EXPECT_FALSE(mod_runtime_preview_plan().ok);
    EXPECT_EQ(mod_runtime_fingerprint(), kept);
}

TEST_F(Commit, NetplayRefusesResourceBackedMods) {
    add("p", kFeatureOn + "[[resource]]\nfeature = \"f\"\nid = \"art\"\nlabel = \"A\"\n");
    ASSERT_TRUE(init());
    std::string err;
    // Gives the feature a local file. The same selection is then refused for netplay and accepted
    // locally, so the refusal depends on the last argument and not on the package.
    ASSERT_TRUE(state().manager.set_feature_resource_path("p", "f", "art", dir_.write("a.png", "x"), &err)) << err;
    EXPECT_FALSE(mod_runtime_commit(fs::path(), &err, false));
    EXPECT_EQ(err, "resource-backed mods are not supported in online netplay yet");
    EXPECT_TRUE(mod_runtime_commit(fs::path(), &err, true)) << err;
}

TEST_F(Commit, UserOverlayOnRawImageChecksTheStockBytes) {
    const fs::path disc = make_disc();
    const std::string disc_sha = digest_of(disc_bytes_);
    // User bytes 2040..2055: 8 at file position 24 + 2040, 8 at 2352 + 24.
    const std::string stock = disc_bytes_.substr(24 + 2040, 8) + disc_bytes_.substr(2352 + 24, 8);
    add_overlay("disc_user", 2040, std::string(16, 'Z'), digest_of(stock), disc_sha);
    ASSERT_TRUE(init());
    std::string err;
    ASSERT_TRUE(mod_runtime_commit(disc, &err, true)) << err;
    EXPECT_EQ(state().disc_sha256, disc_sha);
    EXPECT_THAT(state().user_overlay_sectors, testing::ElementsAre(testing::Key(0u), testing::Key(1u)));
}

TEST_F(Commit, StockOverlayFailures) {
    const fs::path disc = make_disc(2);
    const std::string disc_sha = digest_of(disc_bytes_);
    struct Case {
        std::string target;
        uint64_t offset;
        size_t length;
        bool right_digest;
        std::string error;
    };
    // Two sectors make 4704 raw bytes and 4096 user bytes. The second case ends at 4700 + 8 = 4708
    // and the third at 4088 + 16 = 4104, so each passes the end of its own layout. The last case
    // has no error text and must commit.
    const Case cases[] = {
        {"disc_raw", 100, 8, false, "p/o.bin: stock overlay range checksum failed"},
        {"disc_raw", 2 * 2352 - 4, 8, true, "overlay expected range exceeds stock image"},
        {"disc_user", 2048 + 2040, 16, true, "overlay expected range exceeds stock image"},
        {"disc_raw", 0, 8, true, ""},
    };
    for (const Case& c : cases) {
        SetUp();
        // For a range past the end the stock text is left empty, because substr would quietly
        // return fewer bytes. The digest does not matter there: the range error is reported, not a
        // checksum failure.
        const std::string stock = c.offset + c.length <= disc_bytes_.size() ? disc_bytes_.substr(c.offset, c.length) : "";
        add_overlay(c.target, c.offset, std::string(c.length, 'Z'), digest_of(c.right_digest ? stock : "other"),
                    disc_sha);
        ASSERT_TRUE(init());
        std::string err;
        EXPECT_EQ(mod_runtime_commit(disc, &err, true), c.error.empty()) << c.target << " " << c.offset;
        EXPECT_EQ(err, c.error) << c.target << " " << c.offset;
    }
}

TEST_F(Commit, CueSheetFirstFileIsTheRawImage) {
    const struct {
        std::string sheet;
        std::string file;
        std::string error;
    } cases[] = {
        {"FILE \"a b.bin\" BINARY\n  TRACK 01 MODE2/2352\n", "a b.bin", ""},
        {"  file a b.bin BINARY\n", "a", ""},
        {"FILE \"open\n\tFILE c.bin BINARY\n", "c.bin", ""},
        {"TRACK 01 MODE2/2352\n", "", "disc CUE has no source file: "},
    };
    // None of the named images is created, so the result comes from the sheet's text alone. A
    // relative name is taken from the sheet's folder, an unquoted name ends at the first blank,
    // and a line with an unclosed quote is skipped.
    for (const auto& c : cases) {
        const fs::path cue = dir_.write("d.cue", c.sheet);
        std::string err;
        const fs::path got = raw_image_path(cue, &err);
        if (c.error.empty())
            EXPECT_EQ(got, (dir_.path() / c.file).lexically_normal()) << c.sheet;
        else
            EXPECT_EQ(err, c.error + cue.string());
    }
    std::string err;
    EXPECT_TRUE(raw_image_path(dir_ / "missing.cue", &err).empty());
    EXPECT_EQ(err, "cannot open disc CUE: " + (dir_ / "missing.cue").string());
    // A path without the cue extension comes back unchanged and is not opened; x.iso does not
    // exist, and that is no error here.
    EXPECT_EQ(raw_image_path(dir_ / "x.iso", &err), dir_ / "x.iso");
}

TEST_F(Commit, DiscIsHashedOnceAndDerivedDiscMounts) {
    const fs::path disc = make_disc(1);
    ASSERT_TRUE(init());
    std::string err;
    ASSERT_TRUE(mod_runtime_commit(disc, &err, true)) << err;
    const std::string sha = state().disc_sha256;
    ASSERT_EQ(sha, digest_of(disc_bytes_));
    // With the image gone, the next commit can only get the digest from the one kept for this
    // path. The same rule means that an image changed under an unchanged path is not hashed again.
    fs::remove(disc);
    ASSERT_TRUE(mod_runtime_commit(disc, &err, true)) << err;
    EXPECT_EQ(state().disc_sha256, sha);
    // Another path that cannot be hashed leaves the digest empty, without failing.
    ASSERT_TRUE(mod_runtime_commit(dir_ / "gone.bin", &err, true)) << err;
    EXPECT_TRUE(state().disc_sha256.empty());

    const fs::path patch = dir_.write("mods/installed/p/1.0.0/d.vcdiff", "delta");
    // The all-a output digest does not have to match anything, because no image is built in this
    // test; only the patch digest belongs to a real file.
    add("p", "[[derived_disc]]\npatch = \"d.vcdiff\"\npatch_sha256 = \"" + digest_of("delta") +
                 "\"\noutput_size = 2352\noutput_sha256 = \"" + std::string(64, 'a') + "\"\n");
    ASSERT_TRUE(state().manager.scan(&err)) << err;
    ASSERT_TRUE(state().manager.set_enabled("p", true, &err)) << err;
    // The missing disc does not cause this failure, since the same path committed above. A plan
    // with a derived disc needs a builder, and none is set yet.
    EXPECT_FALSE(mod_runtime_commit(dir_ / "gone.bin", &err, true));
    EXPECT_EQ(err, "p: derived discs are not supported in this build");
    // This builder only names an image and creates nothing. The commit still succeeds, so it takes
    // the builder's path as given, and making sure that the file is there and correct is the
    // builder's duty.
    mod_runtime_set_derived_disc_builder([](const ModDerivedDiscRequest& r, fs::path& image, std::string&) {
        image = r.mods_root / "cache" / (r.fingerprint + ".bin");
        return true;
    });
    ASSERT_TRUE(mod_runtime_commit(dir_ / "gone.bin", &err, true)) << err;
    // The request carried the fingerprint of the plan being committed, so the path built from it
    // matches the one asked for after the commit.
    EXPECT_EQ(mod_runtime_effective_disc_path(), dir_ / "mods" / "cache" / (mod_runtime_fingerprint() + ".bin"));
}
