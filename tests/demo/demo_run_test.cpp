// The main job: the program boots the open BIOS, which runs the demo title from its disc
// image until the guest stops.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "guest/demo/demo.h"
#include "tests/demo/program_run.h"
#include "tests/support/movie_decode.h"
#include "tests/support/temp_dir.h"
#include "tools/mkdisc/iso_image.h"

namespace fs = std::filesystem;

namespace {

using demo_test::ProgramRun;
using demo_test::RunOptions;
using demo_test::run_program;

const std::string kBin = std::string(KV_BINARY_DIR) + "/bin";

// The line the demo prints: its frame count and the state it stepped once per frame.
std::string expected_line() {
    uint32_t s = 0x12345678u;
    for (uint32_t f = 0; f < DEMO_FRAMES; ++f) {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        s += f;
    }
    char buf[128];
    std::snprintf(buf, sizeof buf, "%s %u/%u state %08x\n", DEMO_DONE_TEXT, unsigned(DEMO_FRAMES),
                  unsigned(DEMO_FRAMES), s);
    return buf;
}

// The line the demo prints after its movie: the hash of what the host's decoder makes of it.
std::string movie_line() {
    char buf[128];
    std::snprintf(buf, sizeof buf, "%s %d pictures %dx%d hash %08x\n", DEMO_MOVIE_TEXT, DEMO_MOVIE_FRAMES,
                  DEMO_MOVIE_WIDTH, DEMO_MOVIE_HEIGHT,
                  kv_test::movie::movie_hash(kv_test::movie::decode_movie(kv_test::movie::demo_movie())));
    return buf;
}

// The number after `key` in the run report, or -1.
long long report_number(const std::string& report, const std::string& key) {
    const size_t at = report.find("\"" + key + "\": ");
    return at == std::string::npos ? -1 : std::atoll(report.c_str() + at + key.size() + 4);
}

}  // namespace

TEST(DemoRun, BootsTheDemoDiscAndStops) {
    TempDir dir;
    struct Case {
        const char* label;
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> env;
        bool shell_runs;  // the BIOS shell prints its banner; otherwise it is skipped natively
        bool sheet_for_bin = false;  // the raw image was chosen: its cue sheet is mounted instead
    };
    const Case cases[] = {
        {"the disc game.toml names", {}, {}, false},
        {"--disc with the cue sheet", {"--disc", kBin + "/demo/demo.cue"}, {}, false},
        {"--disc with the raw image", {"--disc", kBin + "/demo/demo.bin"}, {}, false, true},
        {"BIOS emulation switched off", {}, {{"PSX_BIOS_HLE", "0"}}, true},
        {"the intro kept", {}, {{"PSX_BIOS_HLE_KEEP_INTRO", "1"}}, true},
    };
    const std::string line = expected_line(), movie = movie_line();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        RunOptions opt;
        opt.env = c.env;
        const ProgramRun r = run_program(c.args, dir.path(), opt);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
        // The movie came from the disc and went through the decoder (translated, while the open
        // BIOS disc tests run it interpreted) to the same words.
        EXPECT_NE(r.out.find(movie), std::string::npos) << r.out;
        // The whole cue sheet is mounted, its CD-DA track with it.
        EXPECT_NE(r.out.find(DEMO_CDDA_TEXT " playing track 2\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("kelvaroth: Mounting \"demo.cue\" instead of \"demo.bin\" so the disc's 2 tracks "
                             "(including CD audio) are available.\n") != std::string::npos,
                  c.sheet_for_bin)
            << r.out;
        EXPECT_EQ(r.out.find("OpenBIOS\n" DEMO_DATA_TEXT) != std::string::npos, c.shell_runs) << r.out;
        EXPECT_NE(r.out.find(c.shell_runs ? "  bios_boot=LLE (real intro)  image=OPENBIOS\n"
                                          : "  bios_boot=HLE (shell skipped)  image=OPENBIOS\n"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("kelvaroth runtime: execution completed, PC=0x00000000\n"), std::string::npos) << r.out;
        // Native dispatch checks the game's code against the EXE that came from the disc.
        const size_t guard = r.out.find("kelvaroth: text image guard armed (0x80176E90..");
        ASSERT_NE(guard, std::string::npos) << r.out;
        const std::string guard_line = r.out.substr(guard, r.out.find('\n', guard) - guard);
        EXPECT_TRUE(guard_line.ends_with(", disc boot EXE)")) << guard_line;
        // The host's per-frame work ran at every vertical blank the demo waited for.
        EXPECT_NE(r.report.find("  \"reason\": \"atexit\",\n  \"exit_origin\": \"unknown\",\n"), std::string::npos)
            << r.report.substr(0, 300);
        EXPECT_GE(report_number(r.report, "frame"), DEMO_FRAMES);
    }
}

TEST(DemoRun, BiosEmulationPlanFollowsTheGameDescription) {
    struct Case {
        const char* label;
        const char* entry_pc;
        const char* runtime;  // the [runtime] table
        bool shell_skipped;
        const char* err = "";  // in standard error
    };
    const Case cases[] = {
        {"fast boot without BIOS emulation", "0x80176E90", "bios_hle = false\nfast_boot = true\n", true},
        {"neither", "0x80176E90", "bios_hle = false\nfast_boot = false\n", false},
        {"fast boot, entry address unknown", "0x0", "bios_hle = true\nfast_boot = true\n", false},
        {"a disc speed the drive does not know", "0x80176E90", "bios_hle = false\nfast_boot = true\ndisc_speed = \"8x\"\n",
         true, "kelvaroth: [runtime] disc_speed \"8x\" is not 1x, 2x, 4x or instant; the disc reads at 1x\n"},
    };
    const std::string line = expected_line();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        const std::string toml = std::string("[game]\nname = \"Kelvaroth Demo\"\nid = \"KVDEMO-01\"\nexe = \"DEMO.EXE\"\n") +
                                 "load_address = \"0x80176E90\"\nentry_pc = \"" + c.entry_pc + "\"\n" +
                                 "text_size = \"0x35620\"\nstack_base = \"0x801EFF00\"\n" +
                                 "disc = \"" + kBin + "/demo/demo.cue\"\n" +
                                 "[recompiler]\nseeds = \"seeds.txt\"\n[runtime]\n" + c.runtime;
        const fs::path game = dir.write("game.toml", toml);
        const ProgramRun r = run_program({"--game", game.string()}, dir.path());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("OpenBIOS\n") == std::string::npos, c.shell_skipped) << r.out;
        EXPECT_NE(r.out.find(std::string("kelvaroth: bios_backend=LLE (recompiled BIOS)  bios_boot=") +
                             (c.shell_skipped ? "HLE (shell skipped)" : "LLE (real intro)") + "  image=OPENBIOS\n"),
                  std::string::npos)
            << r.out;
        // The open BIOS has its shell anchor, so a skip is never reported unavailable.
        EXPECT_EQ(r.out.find("BIOS boot-skip unavailable"), std::string::npos) << r.out;
    }
}

TEST(DemoRun, ADiscWithoutABootableProgramEndsTheRun) {
    struct Case {
        const char* label;
        std::vector<kv::disc::DiscFile> files;
        const char* why;
    };
    const Case cases[] = {
        {"boot file missing", {{"SYSTEM.CNF", "BOOT = cdrom:\\NONE.EXE;1\r\n"}}, "no file NONE.EXE;1 on the disc"},
        {"boot file is no program",
         {{"SYSTEM.CNF", "BOOT = cdrom:\\JUNK.EXE;1\r\n"}, {"JUNK.EXE", std::string(4096, 'j')}}, "JUNK.EXE;1: "},
        {"no SYSTEM.CNF", {{"README.TXT", "hello\n"}}, "SYSTEM.CNF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        std::string err;
        ASSERT_TRUE(kv::disc::write_disc(dir / "nothing", c.files, kv::disc::DiscLayout{}, err)) << err;
        RunOptions opt;
        opt.env = {{"PSX_BIOS_HLE", "0"}};  // the shell would run rather than being skipped
        const ProgramRun r = run_program({"--disc", (dir / "nothing.cue").string()}, dir.path(), opt);
        EXPECT_EQ(r.status, 1) << r.err;
        const std::string line = std::string("kelvaroth: cannot boot the disc's program: ");
        const size_t at = r.err.find(line);
        ASSERT_NE(at, std::string::npos) << r.err;
        EXPECT_NE(r.err.substr(at, r.err.find('\n', at) - at).find(c.why), std::string::npos) << r.err;
        // The guest never starts: no shell, no completed run.
        EXPECT_EQ(r.out.find("OpenBIOS\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("kelvaroth runtime: execution completed"), std::string::npos) << r.out;
    }
}

// A disc that cannot be mounted ends the run with the disc reader's own reason.
TEST(DemoRun, ADiscThatCannotBeMountedSaysWhy) {
    TempDir dir;
    const std::string data = "FILE \"" + kBin + "/demo/demo.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n";
    dir.write("cut.cue", data + "FILE \"empty.bin\" BINARY\n  TRACK 02 AUDIO\n    INDEX 01 00:00:00\n");
    dir.write("empty.bin", "");
    dir.write("nobin.cue", "FILE \"missing.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
    struct Case {
        const char* disc;
        std::string why;
    };
    const Case cases[] = {
        {"cut.cue", "Disc Could Not Be Mounted: " + (dir / "cut.cue").string() +
                        ": cut.cue: FILE \"empty.bin\" is empty or unreadable\n"},
        {"nobin.cue", "Disc Image Not Found: The cue sheet \"nobin.cue\" references files that are not next to it: "
                      "\"missing.bin\".\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.disc);
        const ProgramRun r = run_program({"--disc", (dir / c.disc).string()}, dir.path());
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("ISO9660"), std::string::npos) << r.err;
    }
}

TEST(DemoRun, TheSaveOnTheMemoryCardOutlivesTheRun) {
    TempDir dir;
    const std::string cards = (dir / "cards").string();
    // Two runs on the same card: the first finds no save and writes run 1, the second loads it
    // (the object where the first left it) and writes run 2.
    const char* const want[][2] = {
        {DEMO_SAVE_TEXT " none yet\n", DEMO_SAVE_TEXT " written run 1\n"},
        {DEMO_SAVE_TEXT " loaded run 1 object 160,120\n", DEMO_SAVE_TEXT " written run 2\n"},
    };
    for (const auto& w : want) {
        const ProgramRun r = run_program({"--memcard-dir", cards}, dir.path());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(w[0]), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(w[1]), std::string::npos) << r.out;
    }
    // The save is a file of the card's directory: the first entry (block 1) names it, one block
    // long; its third frame (card frame 64 + 2) holds the magic, run 2 and the object's place.
    const std::string card = TempDir::read(dir / "cards" / "card1.mcd");
    ASSERT_EQ(card.size(), 131072u);
    const unsigned char* d = reinterpret_cast<const unsigned char*>(card.data()) + 128;
    EXPECT_EQ(d[0], 0x51);
    EXPECT_EQ(d[4] | d[5] << 8 | d[6] << 16, 0x2000);
    EXPECT_STREQ(reinterpret_cast<const char*>(d + 10), DEMO_SAVE_FILE);
    EXPECT_EQ(card.substr(64 * 128, 2), "SC");
    const std::string frame = card.substr((64 + DEMO_SAVE_RECORD_FRAME) * 128, 20);
    const std::string magic = DEMO_SAVE_MAGIC;
    EXPECT_EQ(frame.substr(0, magic.size()), magic);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(frame.data());
    EXPECT_EQ(p[8], 2);
    EXPECT_EQ(p[12] | p[13] << 8, DEMO_OBJECT_START_X);
    EXPECT_EQ(p[16] | p[17] << 8, DEMO_OBJECT_START_Y);
}
