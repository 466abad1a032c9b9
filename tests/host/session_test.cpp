/*
 * Checks what the host does between launch and the first guest code: which BIOS and which disc it
 * takes, and how it leaves when it has neither. The choice functions are first called inside the
 * test process, where the BIOS tests steer them through process-wide variables that the fixture
 * sets up and restores. The later tests start the built program as a child in a temporary folder
 * and judge it by its exit status, its two output streams and the run report it leaves behind.
 * Settings for the child travel through its arguments and the environment it inherits.
 */
#include "host/session.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "config/crc32.h"
#include "config/switches.h"
#include "host/bios_disc.h"
#include "runtime/core/dispatch.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

// The registered images of this test program (defined with the BIOS matching tests).
extern PsxBiosImage g_test_open_image;
// SetUp gives both image records the checksums of generated files, and one case turns the builtin
// flag of this one on for a single call.
extern PsxBiosImage g_test_retail_image;
// Only the addresses of the two back ends are used: each case names the one psx_bios_active must
// point at after the choice, or null when no BIOS is chosen.
extern "C" const PsxBiosBackend OpenBIOS_psx_bios_backend;
extern "C" const PsxBiosBackend SCPH1001_psx_bios_backend;

namespace {

// Builds a 524288-byte image, the 512 KB that the BIOS prompt asks for. Each byte is the seed plus
// 13 times its index, wrapped to 8 bits, so seed 5 starts 5, 18, 31 and seed 9 differs from it at
// each position.
std::string image(char seed) {
    std::string s(524288, '\0');
    for (size_t i = 0; i < s.size(); ++i) s[i] = char(seed + char(i * 13));
    return s;
}

class HostBiosChoice : public ::testing::Test {
protected:
    void SetUp() override {
        open_ = image(5);
        retail_ = image(9);
        // The checksums come from the generated contents, so the files written below are
        // recognised as registered images and no real ROM is needed.
        g_test_open_image.rom_crc32 = crc32_compute(open_.data(), open_.size());
        g_test_retail_image.rom_crc32 = crc32_compute(retail_.data(), retail_.size());
        open_path_ = dir_.write("bios/openbios.bin", open_);
        retail_path_ = dir_.write("SCPH1001.BIN", retail_);
        // This file has the right size but contents that belong to neither registered image, so a
        // refusal comes from the contents and not from the length.
        wrong_path_ = dir_.write("wrong.bin", std::string(524288, 'w'));
        // The cases overwrite the bundled path, so the original is kept here and put back in
        // TearDown for the other tests of this process.
        saved_rel_ = s_bundled_bios_rel;
        s_openbios_allowed = true;
        psx_bios_active = nullptr;
    }
    void TearDown() override {
        s_bundled_bios_rel = saved_rel_;
        s_openbios_allowed = true;
    }
    TempDir dir_;
    std::string open_, retail_, saved_rel_;
    fs::path open_path_, retail_path_, wrong_path_;
};

TEST_F(HostBiosChoice, ChoicesInOrder) {
    // One row is one start-up. The last two members have defaults, so only the rows about a build
    // without a selectable image or a BIOS named in the settings need to spell them out.
    struct Case {
        const char* label;
        std::string explicit_path;  // empty: none given
        bool openbios_allowed;
        bool bundled_present;
        std::string want;  // empty: no BIOS
        const PsxBiosBackend* active;
        const char* err_part;
        const char* not_used;  // why the named BIOS was not booted; null: no such line
        bool retail_registered = true;
        bool from_cli = true;
    };
    // Neither the folder nor the file is created, so this path cannot be opened.
    const std::string missing = (dir_ / "nowhere/none.bin").string();
    const Case cases[] = {
        {"explicit retail image", retail_path_.string(), true, true, retail_path_.string(), &SCPH1001_psx_bios_backend,
         "", nullptr},
        {"mismatch falls back to the built-in image", wrong_path_.string(), true, true, open_path_.string(),
         &OpenBIOS_psx_bios_backend, "BIOS Mismatch: ", "it is not an image this build was compiled from"},
        {"mismatch without the built-in image", wrong_path_.string(), false, true, "", nullptr,
         "kelvaroth: no BIOS selected; exiting.\n", "it is not an image this build was compiled from"},
        {"nothing given: built-in image", "", true, true, open_path_.string(), &OpenBIOS_psx_bios_backend, "", nullptr},
        {"built-in image missing", "", true, false, "", nullptr, "Bundled BIOS Missing: This build ships its own BIOS (OPENBIOS)",
         nullptr},
        {"nothing usable: headless prompt", "", false, true, "", nullptr,
         "kelvaroth: headless \xE2\x80\x94 cannot prompt for 'Kelvaroth \xE2\x80\x94 Step 1 of 2: select PlayStation "
         "BIOS (SCPH-1001 (512 KB))'",
         nullptr},
        {"named file missing falls back to the built-in image", missing, true, true, open_path_.string(),
         &OpenBIOS_psx_bios_backend, "", "no such file"},
        {"named file missing from the settings", missing, true, true, open_path_.string(), &OpenBIOS_psx_bios_backend,
         "(settings.toml) not used: ", "no such file", true, false},
        {"named image unused: the build boots only its own", retail_path_.string(), true, true, open_path_.string(),
         &OpenBIOS_psx_bios_backend, "", "this build boots only its built-in BIOS (OPENBIOS)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Cleared for each row; a back end left by the row before could otherwise pass for the
        // result of this one.
        psx_bios_active = nullptr;
        s_openbios_allowed = c.openbios_allowed;
        // A missing built-in image is played by a path that the fixture never writes to.
        s_bundled_bios_rel = c.bundled_present ? open_path_.string() : (dir_ / "bios/none.bin").string();
        // Without a selectable image the build has nothing but its built-in BIOS.
        g_test_retail_image.builtin = c.retail_registered ? 0 : 1;
        kv::host::StartupOptions o;
        // The options are filled only when a row names a file. bios_from_cli then decides whether
        // the messages speak of the command line or of settings.toml.
        if (!c.explicit_path.empty()) {
            o.bios_path = c.explicit_path;
            o.bios_explicit = true;
            o.bios_from_cli = c.from_cli;
        }
        testing::internal::CaptureStderr();
        const std::string got = kv::host::choose_bios(o, "kelvaroth");
        const std::string err = testing::internal::GetCapturedStderr();
        // Put back straight after the call so that the flag cannot reach the next row or another
        // test.
        g_test_retail_image.builtin = 0;
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(psx_bios_active, c.active);
        EXPECT_NE(err.find(c.err_part), std::string::npos) << err;
        // An empty result means start-up cannot go on, and the exit line must be printed whichever
        // way the choice failed.
        if (c.want.empty()) {
            EXPECT_NE(err.find("kelvaroth: no BIOS selected; exiting.\n"), std::string::npos);
        }
        // A named BIOS that was passed over must be reported with its path, its source and the
        // reason, as in "(settings.toml) not used: no such file". A row without a reason must
        // print no such line.
        if (c.not_used) {
            const std::string line = "kelvaroth: BIOS " + c.explicit_path + (c.from_cli ? " (command line)" : " (settings.toml)") +
                                     " not used: " + c.not_used + "\n";
            EXPECT_NE(err.find(line), std::string::npos) << err;
        } else {
            EXPECT_EQ(err.find(" not used: "), std::string::npos) << err;
        }
    }
}

TEST(HostDiscChoice, NoGameNoDiscAndRefusals) {
    TempDir dir;
    kv::host::StartupOptions o;
    kv::host::StartupState st;
    // Starts out non-empty so that the check below shows the call cleared it.
    fs::path disc = "x";
    EXPECT_TRUE(kv::host::choose_disc(o, st, "kelvaroth", disc));  // nothing configured: empty drive
    EXPECT_TRUE(disc.empty());

    // --disc naming a missing image with a game description: refused without a dialog.
    st.has_game = true;
    o.has_disc = true;
    o.disc_path = (dir / "missing.cue").string();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(kv::host::choose_disc(o, st, "kelvaroth", disc));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Disc Image Not Found: "), std::string::npos);
    EXPECT_EQ(err.find("cannot prompt"), std::string::npos);
    EXPECT_NE(err.find("kelvaroth: no disc image selected; exiting.\n"), std::string::npos);

    // A configured disc that exists is taken, its .cue swapped for the .bin.
    dir.write("game.cue", "");
    // The file holds 40 blocks of 2048 bytes, 81920 in all.
    const fs::path bin = dir.write("game.bin", std::string(40 * 2048, '\0'));
    // Fresh options are needed because o still names the missing disc. The state keeps has_game
    // from the step above and only its disc path changes.
    kv::host::StartupOptions none;
    st.disc_path = (dir / "game.cue").string();
    testing::internal::CaptureStderr();
    EXPECT_TRUE(kv::host::choose_disc(none, st, "kelvaroth", disc));
    // The text is not checked, but the capture has to be ended: GoogleTest allows only one stderr
    // capture at a time.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(disc, bin);
}

// The program itself: start-up exits and their statuses.
struct ProgramRun {
    int status = -1;
    std::string out, err;
};

// Runs the built program in cwd and waits for it to end. Both streams go to files there instead of
// pipes, because the parent reads only after the wait and a child writing to a full pipe would
// never finish.
ProgramRun run_program(const std::vector<std::string>& args, const fs::path& cwd) {
    const std::string exe = std::string(KV_BINARY_DIR) + "/bin/kelvaroth";
    const fs::path err_file = cwd / "stderr.txt";
    const fs::path out_file = cwd / "stdout.txt";
    // Pending stdio output is written out first, since fork would give the child a copy of the
    // buffers.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // The child leaves with _exit so that the test program's own exit handlers do not run a
        // second time. The tests here expect status 0 or 1, so 120 for the folder and 121 for a
        // failed exec stand out.
        if (chdir(cwd.c_str()) != 0) _exit(120);
        const int fd = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 2);
        dup2(out, 1);
        // execv wants an array of pointers ending in null, with the program's path first. The
        // strings belong to exe and args, which stay alive up to the call.
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(exe.c_str()));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // Set after the fork, so only the child becomes headless and the test process keeps its
        // own environment.
        setenv("PSX_HEADLESS", "1", 1);
        execv(exe.c_str(), argv.data());
        _exit(121);
    }
    ProgramRun r;
    int st = 0;
    waitpid(pid, &st, 0);
    // A normal exit gives its own status and a death by signal gives 200 plus the signal number,
    // so an abort (signal 6) reads as 206 and cannot be taken for an ordinary refusal.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 200 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
    r.err = TempDir::read(err_file);
    r.out = TempDir::read(out_file);
    return r;
}

TEST(HostProgram, StartUpExits) {
    TempDir dir;
    const fs::path bad = dir.write("bad.toml", "[game\nname = 1\n");
    // A plain file under this name makes it impossible to create a cards folder beneath it.
    dir.write("blocked", "");
    struct Case {
        const char* label;
        std::vector<std::string> args;
        const char* err_part;
    };
    const Case cases[] = {
        {"game description with a syntax error", {"--game", bad.string()}, "kelvaroth: failed to load --game "},
        {"memory-card folder that cannot be created", {"--memcard-dir", (dir / "blocked/cards").string()},
         "kelvaroth: cannot create --memcard-dir "},
        // The program ships its built-in BIOS and the demo's game description, so a run
        // whose disc cannot be found ends at the disc choice without a dialog.
        {"disc image missing", {"--headless", "--disc", (dir / "none.cue").string()},
         "kelvaroth: no disc image selected; exiting.\n"},
        // A match that cannot start ends the run instead of playing alone.
        {"netplay with an empty bind", {"--netplay", "--net-bind", ""},
         "kelvaroth: netplay refused — empty bind (bind='' peer='' session=1)\n"},
        {"netplay with a bind that is no address", {"--headless", "--net-bind", "nowhere", "--net-peer", "127.0.0.1:9"},
         "kelvaroth: netplay start failed (-3) — built without tarnweld, or bind/peer invalid (slot=0 bind=nowhere "
         "peer=127.0.0.1:9)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const ProgramRun r = run_program(c.args, dir.path());
        EXPECT_EQ(r.status, 1);
        // Searching backwards from position 0 can match only at the start, so this asks whether
        // the text begins with that line.
        EXPECT_EQ(r.err.rfind("kelvaroth: main() entered\n", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
        // Every way out leaves the run report in the working folder.
        EXPECT_NE(TempDir::read(dir / "psx_last_run_report.json").find("\"reason\": \"atexit\""), std::string::npos);
    }
}

TEST(HostProgram, HelpPrintsTheUsage) {
    TempDir dir;
    // A further option follows the flag to show that help wins and the match is not started.
    for (const char* flag : {"--help", "-h"}) {
        SCOPED_TRACE(flag);
        const ProgramRun r = run_program({flag, "--netplay"}, dir.path());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.rfind("usage: kelvaroth [options] [BIOS]\n", 0), 0u) << r.out;
        for (const char* option : {"--bios", "--game", "--disc", "--memcard-dir", "--renderer", "--headless"})
            EXPECT_NE(r.out.find(std::string("  ") + option + " "), std::string::npos) << option;
        // The loop runs over the switch table itself, so a newly added switch must show up in the
        // usage as well. The spaces around the name keep a longer name from matching in its place.
        for (size_t i = 0; i < size_t(kv::Switch::kCount); ++i) {
            const char* name = kv::switch_info(kv::Switch(i)).name;
            EXPECT_NE(r.out.find(std::string("  ") + name + " "), std::string::npos) << name;
        }
        // Nothing else ran: no BIOS, no guest.
        EXPECT_EQ(r.out.find("kelvaroth runtime:"), std::string::npos) << r.out;
    }
}

TEST(HostProgram, NetplayFromTheEnvironment) {
    TempDir dir;
    // The child inherits the variables, so they are set in this process before the run and removed
    // right after it, ahead of the checks, to keep them from later runs.
    setenv("PSX_NETPLAY", "1", 1);
    setenv("PSX_NET_TRANSPORT", "ice", 1);
    const ProgramRun r = run_program({}, dir.path());
    unsetenv("PSX_NETPLAY");
    unsetenv("PSX_NET_TRANSPORT");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("psx_netplay: ICE transport is not part of this build"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("kelvaroth: netplay start failed (-4)"), std::string::npos) << r.err;
}

TEST(HostProgram, WorkingFolderGameDescriptionOnlyWhenNamed) {
    TempDir dir;
    dir.write("game.toml", "[game\nname = 1\n");  // would end the run if it were read
    const std::string none = (dir / "none.cue").string();
    // Not named: the one beside the program is used, and the run gets as far as the disc.
    const ProgramRun plain = run_program({"--disc", none}, dir.path());
    EXPECT_EQ(plain.status, 1);
    EXPECT_EQ(plain.err.find("kelvaroth: failed to load --game"), std::string::npos) << plain.err;
    EXPECT_NE(plain.err.find("kelvaroth: no disc image selected; exiting.\n"), std::string::npos) << plain.err;
    // Named by --game: taken from the working folder.
    const ProgramRun named = run_program({"--game", "game.toml", "--disc", none}, dir.path());
    EXPECT_EQ(named.status, 1);
    // The argument was relative, yet the message must show the full path in the working folder,
    // which proves which file was read.
    EXPECT_NE(named.err.find("kelvaroth: failed to load --game " + (dir / "game.toml").string() + ": "),
              std::string::npos)
        << named.err;
}

}  // namespace
