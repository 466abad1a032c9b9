// The program with mods beside it: a copy of the program (a hard link, so its own folder is a
// temporary one) with the demo title, running headless with packages in its "mods" folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "mods/runtime/mod_provider.h"
#include "mods/runtime/mod_runtime_state.h"
#include "tests/mods/zip_writer.h"
#include "tests/support/demo_mod.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using demo_mod::package;
// Runs the real program as a child process and judges it by its exit status, its output and the
// files it leaves. The fixture installs the program into a temporary folder, a test puts packages
// or a state file under "mods" there, and run() starts the program and collects the result. The
// folder is the only link between test and child, so what one run leaves on disk is seen by the
// next run in the same test.
const std::string kEntryStock = demo_mod::entry(false);
const std::string kEntrySame = demo_mod::entry(true);

// A status of 120 means the child could not enter the folder, 121 that the program could not be
// started, and 200 that it did not exit normally, for instance because of a signal.
struct Outcome {
    int status = -1;
    std::string out, err;
};

class ProgramMods : public ::testing::Test {
protected:
    void SetUp() override { demo_mod::install_program(dir_.path()); }
    Outcome run() {
        const fs::path exe = dir_ / "kelvaroth";
        const fs::path out = dir_ / "stdout.txt", err = dir_ / "stderr.txt";
        const pid_t pid = fork();
        if (pid == 0) {
            // The child leaves through _exit, which skips the exit handlers and stdio buffers it
            // inherited from the test process.
            if (chdir(dir_.path().c_str()) != 0) _exit(120);
            dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
            dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
            setenv("PSX_HEADLESS", "1", 1);
            // On success this call does not return, so the line after it is reached only when the
            // program could not be started.
            execl(exe.c_str(), exe.c_str(), "--headless", static_cast<char*>(nullptr));
            _exit(121);
        }
        int st = 0;
        // Waiting comes before reading the two files, since the child may still be writing to
        // them.
        waitpid(pid, &st, 0);
        return {WIFEXITED(st) ? WEXITSTATUS(st) : 200, TempDir::read(out), TempDir::read(err)};
    }
    TempDir dir_;
};

}  // namespace

TEST_F(ProgramMods, PlanAppliesAtTheGamesEntryOrIsRefused) {
    // In the second row the bytes to expect and to write differ only in the fourth, and the
    // refusal names 0x80176E93, three bytes past the entry at 0x80176E90.
    const struct {
        const char* name;
        std::string expected, replace;
        const char* out;
        const char* err;
    } cases[] = {
        {"guard holds", kEntryStock, kEntrySame, "kelvaroth: applied mod plan ", ""},
        {"guard fails", "1880083d", "1880083c", "", "rejected at 0x80176E93 (expected-byte guard failed; booting unmodified)"},
    };
    for (const auto& c : cases) {
        // Both rows write to the same path, so the second package replaces the first instead of
        // joining it.
        dir_.write("mods/installed/demo.check/1.0.0/manifest.toml", package("demo.check", c.expected, c.replace));
        const Outcome r = run();
        // A refused plan is no launch failure: the program runs unmodified and still exits with 0.
        EXPECT_EQ(r.status, 0) << c.name << "\n" << r.err;
        EXPECT_NE(r.out.find("kelvaroth runtime: execution completed"), std::string::npos) << c.name;
        EXPECT_NE(r.out.find(c.out), std::string::npos) << c.name << "\n" << r.out;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.name << "\n" << r.err;
    }
    // The test wrote only the manifest, so the state file comes from the program's own run.
    EXPECT_TRUE(fs::exists(dir_ / "mods/state.toml"));
}

TEST_F(ProgramMods, BrokenStateRunsWithoutModsAndAConflictStopsTheLaunch) {
    dir_.write("mods/installed/demo.check/1.0.0/manifest.toml", package("demo.check", kEntryStock, kEntrySame));
    // The array is left open, which makes the file invalid TOML.
    dir_.write("mods/state.toml", "format_version = [\n");
    Outcome r = run();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("kelvaroth: mods unavailable: "), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("applied mod plan"), std::string::npos);

    // The broken state has to go first; with it in place the program would run without mods again
    // and not get as far as the conflict.
    fs::remove(dir_ / "mods/state.toml");
    dir_.write("mods/installed/demo.other/1.0.0/manifest.toml", package("demo.other", "1880083d", "1880083c"));
    r = run();
    // Unlike an unreadable state or a failed guard, a conflict between selected mods ends the
    // program with 1.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("kelvaroth: cannot launch with selected mods: "), std::string::npos) << r.err;
}

// The launcher's way in: a package installed and committed through the provider table is
// what the next start of the program applies.
TEST_F(ProgramMods, PackageInstalledThroughTheProviderIsAppliedAtTheNextStart) {
    std::string err;
    // The runtime is set up in the test process on the same mods folder that the child will use
    // later.
    ASSERT_TRUE(KelvarothV4::mod_runtime_initialize(dir_ / "mods", "KVDEMO-01", 0x80176E90u, fs::path(), &err)) << err;
    RecompLauncherCModProvider* p = mod_runtime_launcher_provider();
    const fs::path zip = dir_.write(
        "check.zip", mod_test::zip_archive({{"manifest.toml", package("demo.check", kEntryStock, kEntrySame)}}));
    ASSERT_EQ(p->install(p->user_data, zip.c_str()), 1) << p->error(p->user_data);
    ASSERT_EQ(p->commit(p->user_data, (dir_ / "demo/demo.cue").c_str()), 1) << p->error(p->user_data);
    // Clears the runtime state held in this process, so later tests do not inherit it; the child
    // works from the files on disk.
    KelvarothV4::mod_runtime_state() = KelvarothV4::RuntimeMods{};
    EXPECT_TRUE(fs::exists(dir_ / "mods/installed/demo.check/1.0.0/manifest.toml"));
    EXPECT_NE(TempDir::read(dir_ / "mods/state.toml").find("demo.check"), std::string::npos);

    const Outcome r = run();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("kelvaroth: applied mod plan "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("kelvaroth: launcher check: disc "), std::string::npos) << r.out;
}
