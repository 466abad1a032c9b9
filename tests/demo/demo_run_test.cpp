// The main job: the program boots the open BIOS, which runs the demo title from its disc
// image until the guest stops.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "guest/demo/demo.h"
#include "tests/support/temp_dir.h"
#include "tools/mkdisc/iso_image.h"

namespace fs = std::filesystem;

namespace {

const std::string kBin = std::string(KV_BINARY_DIR) + "/bin";

struct ProgramRun {
    int status = -1;
    std::string out, err;
};

// Runs the program headless in `cwd` (where it leaves its run reports).
ProgramRun run_program(const std::vector<std::string>& args, const fs::path& cwd) {
    const std::string exe = kBin + "/kelvaroth";
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0) _exit(120);
        const int out = open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(err, 2);
        std::vector<char*> argv{const_cast<char*>(exe.c_str())};
        argv.push_back(const_cast<char*>("--headless"));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(exe.c_str(), argv.data());
        _exit(121);
    }
    ProgramRun r;
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 200 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
    r.out = TempDir::read(cwd / "stdout.txt");
    r.err = TempDir::read(cwd / "stderr.txt");
    return r;
}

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

}  // namespace

TEST(DemoRun, BootsTheDemoDiscAndStops) {
    TempDir dir;
    struct Case { const char* label; std::vector<std::string> args; };
    const Case cases[] = {
        {"the disc game.toml names", {}},
        {"--disc with the cue sheet", {"--disc", kBin + "/demo/demo.cue"}},
        {"--disc with the raw image", {"--disc", kBin + "/demo/demo.bin"}},
    };
    const std::string line = expected_line();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const ProgramRun r = run_program(c.args, dir.path());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("OpenBIOS\n" + line), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("kelvaroth runtime: execution completed, PC=0x00000000\n"), std::string::npos) << r.out;
        // Native dispatch checks the game's code against the EXE that came from the disc.
        const size_t guard = r.out.find("kelvaroth: text image guard armed (0x80176E90..");
        ASSERT_NE(guard, std::string::npos) << r.out;
        const std::string guard_line = r.out.substr(guard, r.out.find('\n', guard) - guard);
        EXPECT_TRUE(guard_line.ends_with(", disc boot EXE)")) << guard_line;
    }
}

TEST(DemoRun, ADiscWithoutABootableProgramOnlyRunsTheShell) {
    TempDir dir;
    std::string err;
    ASSERT_TRUE(kvdisc::write_disc(dir / "nothing", {{"SYSTEM.CNF", "BOOT = cdrom:\\NONE.EXE;1\r\n"}},
                                   kvdisc::DiscLayout{}, err))
        << err;
    const ProgramRun r = run_program({"--disc", (dir / "nothing.cue").string()}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("kelvaroth: cannot boot the disc's program: no file NONE.EXE;1 on the disc"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find("OpenBIOS\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(DEMO_DONE_TEXT), std::string::npos) << r.out;
}
