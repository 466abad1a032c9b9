// Disc identification and path resolution: the fingerprint text, serials and regions, the
// netplay expectation, and which file a chosen path mounts with what message.
#include <gtest/gtest.h>

#include <cstring>

#include "config/sha256.h"
#include "runtime/disc/disc_identity.h"
#include "runtime/disc/disc_path.h"
#include "tests/disc/disc_fixture.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using namespace KelvarothV4;

namespace {

// Checks how a disc is recognised and which file is mounted for a chosen path. Identification is
// tested bottom up: the serial found in boot text, the region taken from it, then a whole
// generated dump whose table of contents is written out again here and hashed with sha_hex for
// comparison. The netplay check takes an identity that is already filled in and adds a verdict to
// it. Path resolution needs just file names and cue text, so its payloads are mostly single bytes.
std::string sha_hex(const std::string& s) {
    uint8_t d[32];
    psx_sha256_compute(s.data(), s.size(), d);
    std::string o;
    char b[3];
    for (uint8_t x : d) {
        std::snprintf(b, sizeof b, "%02x", x);
        o += b;
    }
    return o;
}

}  // namespace

TEST(DiscIdentity, SerialsAndRegions) {
    struct Case {
        const char* text;
        const char* serial;
    };
    // The underscore turns into a dash, while the dot, the folder and the version suffix go, and
    // letters become capitals: "/dir/slps_012.34;1" gives "SLPS-01234". A boot file that is no
    // serial, such as PSX.EXE, does not end the scan; the next "cdrom:" is tried. Text that stops
    // right after the prefix gives an empty serial.
    const Case cases[] = {
        {"BOOT = cdrom:\\ABCD_123.45;1\r\n", "ABCD-12345"},
        {"BOOT=CDROM:/dir/slps_012.34;1", "SLPS-01234"},
        {"BOOT = cdrom:PSX.EXE;1\nX cdrom:SCES_999.99", "SCES-99999"},
        {"BOOT = cdrom:PSX.EXE;1", ""},
        {"cdrom:", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(scan_boot_serial(reinterpret_cast<const uint8_t*>(c.text), std::strlen(c.text)), c.serial) << c.text;
    // The region follows from the letters before the dash, in either case. An unknown prefix or
    // one that is too short gives an empty region.
    EXPECT_EQ(region_from_serial("SLES-12345"), "PAL");
    EXPECT_EQ(region_from_serial("slpm-12345"), "NTSC-J");
    EXPECT_EQ(region_from_serial("SCUS-12345"), "NTSC-U");
    EXPECT_EQ(region_from_serial("XYZW-12345"), "");
    EXPECT_EQ(region_from_serial("SLE"), "");
}

TEST(DiscIdentity, FingerprintSerialRegionAndCrcOfADump) {
    TempDir dir;
    disc_test::make_xa_audio_disc(dir / "xa");
    // The expected serial is in small letters and still has to match the disc's SLES-12345. The
    // expected CRC is 0, so crc_matches stays false although the CRC is computed.
    const DiscIdentity id = identify_disc(dir / "xa.cue", "sles-12345", 0, true, true);
    EXPECT_TRUE(id.opened);
    EXPECT_TRUE(id.has_iso_header);
    EXPECT_EQ(id.volume_id, "KV TEST");
    EXPECT_EQ(id.boot_serial, "SLES-12345");
    EXPECT_EQ(id.region, "PAL");
    EXPECT_TRUE(id.serial_matches);
    EXPECT_TRUE(id.mounts_cue);
    EXPECT_TRUE(id.toc_available);
    EXPECT_EQ(id.track_count, 2);
    const std::string bin = disc_test::read_all(dir / "xa.bin");
    // Both tracks lie in the one .bin, so its length in raw sectors is the lead-out.
    EXPECT_EQ(id.leadout_lba, bin.size() / 2352);
    EXPECT_TRUE(id.crc_computed);
    EXPECT_FALSE(id.crc_matches);
    EXPECT_TRUE(id.error.empty()) << id.error;
    // The fingerprint hashes the text of the table of contents.
    const uint32_t pregap = id.leadout_lba - 37 - 150;
    // The audio track takes up the last 187 sectors: a pregap of 150, then 37 from its start to
    // the lead-out. The hash covers the exact bytes, so field order, separators and the final
    // newline are all part of the fingerprint; changing one makes stored fingerprints useless.
    const std::string toc = "kelvaroth-toc-v1\ntracks=2\nleadout=" + std::to_string(id.leadout_lba) +
                            "\nt=1,a=0,start=0,pregap=0\nt=2,a=1,start=" + std::to_string(pregap + 150) +
                            ",pregap=" + std::to_string(pregap) + "\n";
    EXPECT_EQ(id.toc_fingerprint, sha_hex(toc));
    // The CRC of the data file, and the same identity through the chosen .bin.
    const DiscIdentity by_bin = identify_disc(dir / "xa.bin", "", id.crc32, true, true);
    // The CRC from the first call is now the expected one. Choosing the .bin leads back to its cue
    // sheet, so the fingerprint again covers both tracks.
    EXPECT_TRUE(by_bin.crc_matches);
    EXPECT_TRUE(by_bin.mounts_cue);
    EXPECT_TRUE(by_bin.cue_found_for_payload);
    EXPECT_EQ(by_bin.toc_fingerprint, id.toc_fingerprint);
    // One raw image of 1000 sectors.
    disc_test::write_all(dir / "plain.img", std::string(2352 * 1000, '\0'));
    // Zeroed sectors hold no file system, so there is no boot serial and the region comes from the
    // expected serial, SCUS-00001. The fingerprint needs the geometry alone and is still made.
    const DiscIdentity plain = identify_disc(dir / "plain.img", "SCUS-00001", 0, false, false);
    EXPECT_EQ(plain.toc_fingerprint, sha_hex("kelvaroth-toc-v1\ntracks=1\nleadout=1000\nt=1,a=0,start=0,pregap=0\n"));
    EXPECT_EQ(plain.error, "No ISO9660 CD001 header was found at the standard PS1 disc locations.");
    EXPECT_EQ(plain.region, "NTSC-U");
}

TEST(DiscIdentity, NetplayExpectations) {
    DiscIdentity id;
    id.toc_available = true;
    id.mounts_cue = true;
    id.track_count = 2;
    id.leadout_lba = 1500;
    id.toc_fingerprint = "ab";
    struct Case {
        const char* label;
        NetplayDiscExpect expect;
        bool fell_back;
        const char* error;
    };
    // A false, 0 or empty field in the expectation checks nothing, so the first case accepts the
    // disc. The last case passes the track count (2) and the lead-out (1500) to reach the
    // fingerprint, "cd" against "ab".
    const Case cases[] = {
        {"anything", {}, false, ""},
        {"fell back", {true, 0, false, 0, ""}, true,
         "Netplay requires the full .cue (with all track files), not a bare .bin / incomplete dump."},
        {"tracks", {false, 3, false, 0, ""}, false,
         "Disc has 2 track(s); netplay requires 3 (use the supported multi-track .cue dump)."},
        {"lead-out", {false, 0, true, 1501, ""}, false, "Disc lead-out LBA 1500 != required 1501."},
        {"fingerprint", {false, 2, true, 1500, "cd"}, false,
         "Disc TOC fingerprint does not match this build's required dump."},
    };
    for (const Case& c : cases) {
        id.fell_back = c.fell_back;
        // One identity serves all the cases, so a call has to replace the verdict and the message
        // left by the one before.
        apply_netplay_disc_expect(id, c.expect);
        EXPECT_EQ(id.netplay_ok, *c.error == 0) << c.label;
        EXPECT_EQ(id.netplay_error, c.error) << c.label;
    }
}

TEST(DiscPath, ResolutionAndMessages) {
    TempDir dir;
    dir.write("game.bin", std::string(2352 * 4, 'x'));
    // The sheet names GAME.BIN while the file is game.bin: payload names match without regard to
    // case. With a single track the switch to the cue sheet goes without a message.
    dir.write("game.cue", "FILE \"GAME.BIN\" BINARY\n TRACK 01 MODE2/2352\n  INDEX 01 00:00:00\n");
    DiscPathResolution r = resolve_disc_path(dir / "game.bin");
    EXPECT_EQ(r.mount_path, dir / "game.cue");
    EXPECT_TRUE(r.mounts_cue);
    EXPECT_TRUE(r.cue_found_for_payload);
    EXPECT_TRUE(r.message.empty());

    fs::create_directories(dir / "multi");
    dir.write("multi/track01.bin", "x");
    dir.write("multi/track02.bin", "x");
    // The sheet's name has nothing in common with track01.bin, so it can be found only through its
    // FILE lines.
    dir.write("multi/dump.cue",
              "FILE \"track01.bin\" BINARY\n TRACK 01 MODE2/2352\n  INDEX 01 00:00:00\n"
              "FILE \"track02.bin\" BINARY\n TRACK 02 AUDIO\n  INDEX 01 00:00:00\n");
    r = resolve_disc_path(dir / "multi/track01.bin");
    EXPECT_EQ(r.mount_path, dir / "multi/dump.cue");
    EXPECT_EQ(r.message,
              "Mounting \"dump.cue\" instead of \"track01.bin\" so the disc's 2 tracks (including CD audio) are "
              "available.");

    fs::create_directories(dir / "fb");
    dir.write("fb/game.bin", "x");
    // The named payload does not exist, but a .bin with the sheet's own stem does, and that one
    // becomes the fallback.
    dir.write("fb/game.cue", "FILE \"renamed.bin\" BINARY\n");
    r = resolve_disc_path(dir / "fb/game.cue");
    EXPECT_TRUE(r.fell_back);
    EXPECT_EQ(r.mount_path, dir / "fb/game.bin");
    EXPECT_EQ(r.message,
              "The cue sheet \"game.cue\" does not resolve to a usable BINARY payload; falling back to \"game.bin\". CD "
              "audio tracks described by the cue will not be available.");

    fs::create_directories(dir / "gone");
    // Neither file here may serve as a fallback: this one merely has ".bin" inside its name, and
    // a.bin does not share the stem of d.cue or e.cue.
    dir.write("gone/x.bin.keep", "");
    dir.write("gone/a.bin", "x");
    // With one payload missing and another of type WAVE, the message is about the type.
    dir.write("gone/d.cue", "FILE \"missing.bin\" BINARY\nFILE \"a.bin\" WAVE\n");
    r = resolve_disc_path(dir / "gone/d.cue");
    EXPECT_FALSE(r.fell_back);
    EXPECT_EQ(r.message,
              "The cue sheet \"d.cue\" references a non-BINARY track payload (WAVE/MP3), which has no fixed sector "
              "geometry and cannot be mounted.");
    // Missing files are listed in the order of the sheet.
    dir.write("gone/e.cue", "FILE \"missing.bin\" BINARY\nFILE \"other.bin\" BINARY\n");
    r = resolve_disc_path(dir / "gone/e.cue");
    EXPECT_EQ(r.message,
              "The cue sheet \"e.cue\" references files that are not next to it: \"missing.bin\", \"other.bin\".");
    // This file does not exist; a .chd path is passed through without a look at the disc.
    EXPECT_EQ(resolve_disc_path(dir / "x.chd").mount_path, dir / "x.chd");
    EXPECT_TRUE(resolve_disc_path("").mount_path.empty());
}
