/*
 * Checks how the host finds and accepts BIOS images, runtime files and disc images before a
 * launch. The BIOS tests share two registered backends whose checksums are set from generated
 * bytes before each test, so matching runs on made-up images. Files are written into a temporary
 * folder, the host functions are called on them, and the returned paths, outputs and captured
 * messages are compared. The disc tests cover the choice between a cue sheet and its payload, the
 * serial check and region labels. Tests that change the global headless flag or capture a stream
 * must restore it before they end.
 */
#include "host/bios_disc.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "config/crc32.h"
#include "runtime/core/dispatch.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

// Two registered images for this test program: the built-in one and a retail one. Their
// checksums are set from the test images before use.
PsxBiosImage g_test_open_image = {0, 0, 0, 0, 0, 524288, 0, 0, "", "OPENBIOS", 1};
// The images are not const because SetUp fills in rom_crc32. The backends hold pointers to them,
// so a checksum written later is seen through the backends already registered.
PsxBiosImage g_test_retail_image = {0, 0, 0, 0, 0, 524288, 0, 0, "", "SCPH-1001", 0};
extern "C" const PsxBiosBackend OpenBIOS_psx_bios_backend = {&g_test_open_image, nullptr, nullptr, nullptr, 0};
extern "C" const PsxBiosBackend SCPH1001_psx_bios_backend = {&g_test_retail_image, nullptr, nullptr, nullptr, 0};

namespace {

// Registered at start-up, as the generated BIOS units register theirs.
[[maybe_unused]] const bool kRegistered =
    psx_bios_register(&OpenBIOS_psx_bios_backend) && psx_bios_register(&SCPH1001_psx_bios_backend);

// Builds a test image in which byte i is seed + 7 * i modulo 256, so seed 1 starts 1, 8, 15.
// Images of different seeds differ in every byte, and the default size is the 524288 bytes both
// registered images declare.
std::string image_bytes(char seed, size_t size = 524288) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = char(seed + char(i * 7));
    return s;
}

class HostBios : public ::testing::Test {
protected:
    // Runs before each test of the fixture, so the registered checksums belong to the images about
    // to be used. Without it both would still be 0 and no image would match.
    void SetUp() override {
        retail_ = image_bytes(1);
        open_ = image_bytes(2);
        g_test_retail_image.rom_crc32 = crc32_compute(retail_.data(), retail_.size());
        g_test_open_image.rom_crc32 = crc32_compute(open_.data(), open_.size());
    }
    std::string retail_, open_;
    TempDir dir_;
};

// A backend is found only when size and checksum both agree. The flipped image has the right size
// and one changed bit, so its checksum is reported but no backend is returned; the small file is
// turned down by size, and its checksum stays 0.
TEST_F(HostBios, MatchingBySizeAndChecksum) {
    std::string flipped = retail_;
    flipped[1000] ^= 1;
    struct Case {
        const char* name;
        std::string data;  // empty name data: no file
        const PsxBiosBackend* want;
        uint64_t size;
        bool crc_known;
    };
    const Case cases[] = {
        {"missing.bin", "", nullptr, 0, false},
        {"empty.bin", "", nullptr, 0, false},
        {"small.bin", std::string(1000, 'x'), nullptr, 1000, false},  // never read
        {"flipped.bin", flipped, nullptr, 524288, true},
        {"retail.bin", retail_, &SCPH1001_psx_bios_backend, 524288, true},
        {"open.bin", open_, &OpenBIOS_psx_bios_backend, 524288, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path p = dir_ / c.name;
        // The missing and the empty case both carry empty data, so the name decides which of them
        // gets a file.
        if (std::string(c.name) != "missing.bin") p = dir_.write(c.name, c.data);
        // The odd starting values show that both outputs are written even when no backend matches:
        // a missing file must turn them into 0 and 0.
        uint32_t crc = 123;
        uint64_t size = 456;
        EXPECT_EQ(bios_backend_for_file(p.c_str(), &crc, &size), c.want);
        EXPECT_EQ(size, c.size);
        if (c.crc_known) EXPECT_EQ(crc, crc32_compute(c.data.data(), c.data.size()));
        else EXPECT_EQ(crc, 0u);
    }
    // Both output pointers may be null, and so may the path.
    EXPECT_EQ(bios_backend_for_file(dir_.path().c_str(), nullptr, nullptr), nullptr);  // a folder
    EXPECT_EQ(bios_backend_for_file(nullptr, nullptr, nullptr), nullptr);
}

// Success has a side effect, as the matching backend becomes psx_bios_active. The list of accepted
// images names the retail one only, although the built-in one is registered too.
TEST_F(HostBios, LaunchCheckActivatesOrReportsMismatch) {
    EXPECT_EQ(bios_accepted_images(), "SCPH-1001 (512 KB)");
    const fs::path good = dir_.write("SCPH1001.BIN", retail_);
    ASSERT_TRUE(validate_bios_for_launch(good));
    EXPECT_EQ(psx_bios_active, &SCPH1001_psx_bios_backend);

    // One flipped bit leaves the size at 524288, so the checksum alone causes the refusal, and the
    // message must show the checksum of the file as it was found.
    std::string bad = retail_;
    bad[7] ^= 0x40;
    const fs::path wrong = dir_.write("bad.bin", bad);
    char want[512];
    std::snprintf(want, sizeof want,
                  "BIOS Mismatch: That BIOS (524288 bytes, CRC32 %08X) is not an image this build was compiled "
                  "from.\n\nThis build accepts: SCPH-1001 (512 KB)\n\nThe compiled-in code would execute against "
                  "mismatched data and crash.\n",
                  crc32_compute(bad.data(), bad.size()));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(validate_bios_for_launch(wrong));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), want);

    // An absent file is refused with the same kind of report, with zero for both size and
    // checksum.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(validate_bios_for_launch(dir_ / "absent.bin"));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("(0 bytes, CRC32 00000000)"), std::string::npos);
}

TEST_F(HostBios, ModelNameTokens) {
    // The token is the file name without its extension, in upper case, and starts after a dash if
    // there is one: "ps-scph1001.bin" gives SCPH1001, but "scph-1001.bin" gives just 1001.
    const std::pair<const char*, const char*> tokens[] = {
        {"SCPH1001.BIN", "SCPH1001"}, {"ps-scph1001.bin", "SCPH1001"}, {"scph-1001.bin", "1001"},
        {"dir/bios.rom", "BIOS"},     {"noext", "NOEXT"},
    };
    for (const auto& [p, t] : tokens) EXPECT_EQ(KelvarothV4::bios_model_token(p), t) << p;
    struct Match {
        const char* path;
        const char* token;
        bool ok;
    };
    // Case does not matter, but the whole token must agree: "scph-1001.bin" yields 1001 and so
    // fails against SCPH1001. The .img name fails on its extension, and an empty token matches
    // nothing.
    const Match matches[] = {
        {"scph1001.bin", "SCPH1001", true},  {"SCPH1001.ROM", "SCPH1001", true},
        {"ps-scph1001.bin", "SCPH1001", true}, {"scph-1001.bin", "SCPH1001", false},
        {"scph1001.img", "SCPH1001", false}, {"scph1001.bin", "", false},
    };
    for (const Match& m : matches) EXPECT_EQ(KelvarothV4::bios_name_matches(m.path, m.token), m.ok) << m.path;
}

TEST_F(HostBios, ResolveByModelNameBesideOrInBiosFolder) {
    dir_.write("a/scph1001.bin", "x");
    fs::create_directories(dir_ / "b/bios");
    dir_.write("b/bios/SCPH1001.ROM", "x");
    fs::create_directories(dir_ / "c");
    dir_.write("c/scph-1001.bin", "x");
    EXPECT_EQ(KelvarothV4::resolve_bios_rom(dir_ / "a/SCPH1001.BIN"), dir_ / "a/scph1001.bin");
    EXPECT_EQ(KelvarothV4::resolve_bios_rom(dir_ / "b/SCPH1001.BIN"), dir_ / "b/bios/SCPH1001.ROM");
    // The dash makes the candidate's token 1001 instead of SCPH1001, so nothing matches and the
    // requested path comes back unchanged.
    EXPECT_EQ(KelvarothV4::resolve_bios_rom(dir_ / "c/SCPH1001.BIN"), dir_ / "c/SCPH1001.BIN");
    // An existing file is its own answer.
    EXPECT_EQ(KelvarothV4::resolve_bios_rom(dir_ / "c/scph-1001.bin"), dir_ / "c/scph-1001.bin");
    EXPECT_EQ(resolve_bios_path((dir_ / "a/SCPH1001.BIN").string(), "kelvaroth"), dir_ / "a/scph1001.bin");
    // Unlike resolve_bios_rom, which hands the request back, resolve_bios_path answers with an
    // empty path when no file is found.
    EXPECT_EQ(resolve_bios_path((dir_ / "none/none.bin").string(), "kelvaroth"), fs::path());
    EXPECT_EQ(resolve_bios_path("", "kelvaroth"), fs::path());
}

TEST_F(HostBios, RetailDiscoveryNearTheExecutable) {
    fs::create_directories(dir_ / "x/y/bios");
    fs::create_directories(dir_ / "x/bios");
    std::string wrong = retail_;
    wrong[0] ^= 1;
    // This name and the next differ only in case, so the test needs a file system that tells them
    // apart; otherwise the second write would replace the first file.
    dir_.write("x/y/bios/SCPH1001.BIN", wrong);  // first in order, but not the image
    dir_.write("x/y/bios/scph1001.bin", open_);  // matches only the built-in image
    EXPECT_EQ(discover_retail_bios_from(dir_ / "x/y"), fs::path());
    // The search goes on from x/y/bios to the parent's bios folder, and since contents decide
    // there, the dash in this name does no harm.
    dir_.write("x/bios/scph-1001.bin", retail_);
    // The found path is returned in canonical form, so the expected one is put through the same
    // step in case the temporary folder is reached by a symbolic link.
    EXPECT_EQ(discover_retail_bios_from(dir_ / "x/y"), fs::weakly_canonical(dir_ / "x/bios/scph-1001.bin"));
}

TEST_F(HostBios, SessionTokens) {
    std::string out = "unchanged";
    // An empty or unknown token fails and leaves out as it was. The openbios token succeeds with
    // an empty path, since that image needs no file, whereas scph1001 returns the selected file,
    // which here holds the retail image.
    EXPECT_FALSE(resolve_match_session_bios_path("sel", "", "", "kelvaroth", out));
    EXPECT_EQ(out, "unchanged");
    EXPECT_FALSE(resolve_match_session_bios_path("sel", "", "psx", "kelvaroth", out));
    EXPECT_TRUE(resolve_match_session_bios_path("sel", "", "openbios", "kelvaroth", out));
    EXPECT_EQ(out, "");
    const fs::path good = dir_.write("retail.bin", retail_);
    EXPECT_TRUE(resolve_match_session_bios_path(good.string(), "", "scph1001", "kelvaroth", out));
    EXPECT_EQ(out, good.string());
}

TEST(HostRuntimeFiles, SearchStaysInsideTheProject) {
    TempDir dir;
    fs::create_directories(dir / "proj/build/bin");
    // CMakeLists.txt marks the top of the project, and the upward search ends at the folder that
    // holds it. Within that limit the nearest file wins, so the copy beside the executable later
    // hides the one at the top.
    dir.write("proj/CMakeLists.txt", "");
    dir.write("game.toml", "");  // above the project: never used
    EXPECT_EQ(find_runtime_file_near(dir / "proj/build/bin", "game.toml"), fs::path());
    dir.write("proj/game.toml", "");
    EXPECT_EQ(find_runtime_file_near(dir / "proj/build/bin", "game.toml"), dir / "proj/game.toml");
    dir.write("proj/build/bin/game.toml", "");
    EXPECT_EQ(find_runtime_file_near(dir / "proj/build/bin", "game.toml"), dir / "proj/build/bin/game.toml");

    // Outside any project only the executable's folder counts.
    fs::create_directories(dir / "loose/a/b");
    dir.write("loose/a/game.toml", "");
    EXPECT_EQ(find_runtime_file_near(dir / "loose/a/b", "game.toml"), fs::path());

    // A name that exists as given wins.
    const fs::path direct = dir.write("direct.toml", "");
    EXPECT_EQ(resolve_existing_runtime_path(direct, "kelvaroth"), direct);
    EXPECT_EQ(resolve_existing_runtime_path(dir / "absent.toml", "kelvaroth"), fs::path());
    EXPECT_EQ(resolve_existing_runtime_path("", "kelvaroth"), fs::path());
}

TEST(HostRuntimeFiles, FindUpward) {
    TempDir dir;
    fs::create_directories(dir / "a/b/c");
    dir.write("a/marker", "");
    // The result is the folder that contains the marker, not the path of the marker itself.
    EXPECT_EQ(find_upward(dir / "a/b/c", "marker"), dir / "a");
    EXPECT_EQ(find_upward(dir.write("a/b/c/file", ""), "marker"), dir / "a");  // a file starts at its folder
    // The unusual name keeps a file somewhere above the temporary folder from answering by chance.
    EXPECT_EQ(find_upward(dir / "a/b/c", "no-such-marker-anywhere-9f3e"), fs::path());
}

// The image to mount is the whole cue sheet: chosen itself, or for the payload it owns; an
// unusable sheet gives way to its payload with a word on standard error.
TEST(HostDisc, DiscPathsMountTheWholeCueSheet) {
    TempDir dir;
    const std::string two_tracks = "FILE \"game.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"
                                   "  TRACK 02 AUDIO\n    INDEX 01 00:02:00\n";
    dir.write("game.cue", two_tracks);
    // Track 2 starts at 00:02:00, which at 75 sectors a second is sector 150, so a payload of 300
    // raw sectors of 2352 bytes holds both tracks.
    dir.write("game.bin", std::string(300 * 2352, '\0'));
    dir.write("solo.bin", std::string(20 * 2352, '\0'));
    dir.write("broken.cue", "FILE \"gone.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
    // This shares its stem with broken.cue, whose named payload does not exist, so it becomes the
    // fallback in spite of the upper-case extension. lost.cue has no such neighbour and is
    // returned as it is.
    dir.write("broken.BIN", std::string(20 * 2352, '\0'));
    dir.write("lost.cue", "FILE \"gone.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
    dir.write("four.iso", "");
    struct Case {
        const char* chosen;
        const char* mounted;
        const char* out;  // in standard output
        const char* err;  // in standard error
    };
    const Case cases[] = {
        {"game.cue", "game.cue", "", ""},
        {"game.bin", "game.cue",
         "kelvaroth: Mounting \"game.cue\" instead of \"game.bin\" so the disc's 2 tracks (including CD audio) are "
         "available.\n",
         ""},
        {"solo.bin", "solo.bin", "", ""},
        {"broken.cue", "broken.BIN", "",
         "kelvaroth: The cue sheet \"broken.cue\" does not resolve to a usable BINARY payload; falling back to "
         "\"broken.BIN\". CD audio tracks described by the cue will not be available.\n"},
        {"lost.cue", "lost.cue", "", ""},
        {"four.iso", "four.iso", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chosen);
        // Each capture must be ended by its GetCaptured call before the next one starts, as gtest
        // allows one capturer per stream.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(normalize_disc_path_for_launch(dir / c.chosen), dir / c.mounted);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    }
    EXPECT_TRUE(normalize_disc_path_for_launch("rel.iso").is_absolute());
}

TEST(HostDisc, LaunchCheckOfAMissingImage) {
    TempDir dir;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(validate_disc_for_launch(dir / "none.bin", ""));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("Disc Image Not Found: ", 0), 0u) << err;
    EXPECT_NE(err.find("\n\nSelected path:\n" + (dir / "none.bin").string()), std::string::npos);

    // A readable image with the serial in its early sectors goes ahead without a warning.
    std::string img(40 * 2048, '\0');
    // Byte 30000 lies in sector 14 of 2048 bytes. The disc spells the serial SLUS_012.34 while the
    // caller asks for SLUS-01234, so the comparison has to see past the punctuation.
    img.replace(30000, 11, "SLUS_012.34");
    // ISO 9660 puts the first volume descriptor in sector 16. The literal is split after \x01
    // because the C that follows is a hex digit and would otherwise be read as part of the escape.
    img.replace(16 * 2048, 7, std::string("\x01" "CD001" "\x01", 7));  // the volume descriptor
    const fs::path disc = dir.write("game.bin", img);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(validate_disc_for_launch(disc, "SLUS-01234"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The wrong serial warns but still goes ahead.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(validate_disc_for_launch(disc, "sces-00001"));
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "Disc Image Warning: The disc header is readable, but it does not contain the expected game ID "
                  "SCES-00001 in the early disc metadata."),
              std::string::npos);
}

TEST(HostDisc, RegionLabels) {
    // The letters at the front decide, in either case. All four count in the SCE group: SCES is
    // Europe, but SCED gets no label, and neither does a serial too short to hold a prefix.
    const std::pair<const char*, const char*> cases[] = {
        {"SLUS_012.34", "(USA)"},  {"scus-94900", "(USA)"},   {"LSP-12345", "(USA)"},
        {"SLES_123.45", "(Europe)"}, {"SCES-00001", "(Europe)"}, {"slps_012.34", "(Japan)"},
        {"SLPM-86000", "(Japan)"}, {"SCPS-10001", "(Japan)"}, {"SCED-00001", ""},
        {"SL", ""},                {"", ""},
    };
    for (const auto& [s, l] : cases) EXPECT_EQ(region_label_from_serial(s), l) << s;
}

// There is no file dialog: headless or in a window, the prompt says how to give the file.
TEST(HostDisc, PromptExplainsInstead) {
    for (const bool headless : {true, false}) {
        // The flag is a global shared with the other tests of this program, hence the reset after
        // the loop.
        g_headless = headless;
        std::string out = "keep";
        testing::internal::CaptureStderr();
        EXPECT_FALSE(pick_runtime_file("Step 1", "*.bin", out, "--bios"));
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  std::string("kelvaroth: ") + (headless ? "headless" : "no file dialog in this program") +
                      " \xE2\x80\x94 cannot prompt for 'Step 1'.\n  Supply it on the command line:  --bios "
                      "<path>   (or set it in game.toml).\n");
        // A refused prompt must leave the caller's path alone.
        EXPECT_EQ(out, "keep");
    }
    g_headless = false;
}

TEST(HostText, TrimAndDevices) {
    // Blanks are removed at the ends only; the one between the words stays.
    EXPECT_EQ(trim_copy("  a b \t\n"), "a b");
    EXPECT_EQ(trim_copy(""), "");
    EXPECT_EQ(KelvarothV4::normalize_launcher_device("  GamePad "), "gamepad");
}

}  // namespace
