// The code-generation host: applying the configuration to the launcher descriptor over a small
// project folder, the disc list, the loop breaker, the recorded choices, the generate job
// against generator scripts that succeed, fail, print garbage or hang, the rebuild helper run
// for real, and the Python and toolchain searches.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "overlays/codegen_host/codegen_host.h"
#include "tests/support/switch_env.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using kv_test::ScopedSwitch;

// A process environment variable for one scope.
class ScopedEnv {
public:
    // Remembers the old value before changing it; a null value removes the variable for the scope.
    // The text is copied because setenv may invalidate the pointer getenv returned.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* v = std::getenv(name)) {
            had_ = true;
            old_ = v;
        }
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    ~ScopedEnv() {
        // had_ tells a variable that was unset from one that was empty, so each is restored as it
        // was.
        if (had_) setenv(name_.c_str(), old_.c_str(), 1);
        else unsetenv(name_.c_str());
    }

private:
    std::string name_, old_;
    bool had_ = false;
};

// Records the progress callbacks of a job. The static sink gets its object through the user
// pointer, so the Progress must outlive the job.
struct Progress {
    std::vector<std::pair<float, std::string>> seen;
    static void sink(void* user, float f, const char* msg) {
        static_cast<Progress*>(user)->seen.emplace_back(f, msg ? msg : "");
    }
    // A wanted value below -0.5 matches any negative progress, which is how log messages without a
    // percentage arrive. Other values must agree to within 0.0001.
    bool has(float f, const std::string& msg) const {
        for (const auto& [pf, pm] : seen)
            if (pm == msg && (f < -0.5f ? pf < 0 : std::abs(pf - f) < 1e-4f)) return true;
        return false;
    }
};

// A project folder as the host looks for it: the marker, the generator script and the game
// description; `sources` adds the generated dispatcher and the open BIOS's sources.
class CodegenHost : public ::testing::Test {
protected:
    void SetUp() override {
        // The host also records choices in the working folder; parallel test processes must
        // not read each other's.
        old_cwd_ = fs::current_path();
        fs::create_directories(tmp_ / "cwd");
        fs::current_path(tmp_ / "cwd");
        root_ = (tmp_ / "proj").string();
        fs::create_directories(root_);
        std::ofstream(root_ + "/CMakeLists.txt") << "project(x)\n";
        write_script("import sys\nsys.exit(0)\n");
        set_toml("[game]\nexe = \"DEMO.EXE\"\n");
        // Comes last, so that the host starts from a clean state with the project folder in place.
        // The program folder it is given is not created.
        codegen_host_reset_for_tests((tmp_ / "prog").string());
    }
    // The working folder lies inside tmp_, so the process must leave it before the fixture removes
    // that tree.
    void TearDown() override { fs::current_path(old_cwd_); }
    void write_script(const std::string& body) {
        fs::create_directories(root_ + "/tools/codegen_cli");
        std::ofstream(root_ + "/tools/codegen_cli/kelvaroth_cli.py") << body;
    }
    void set_toml(const std::string& text) {
        fs::create_directories(root_ + "/assets");
        std::ofstream(root_ + "/assets/game.toml") << text;
    }
    // These two files are what makes the sources count as complete; without them apply asks for
    // setup.
    void add_sources() {
        fs::create_directories(root_ + "/generated/game");
        std::ofstream(root_ + "/generated/game/game_tables.cpp") << "\n";
        fs::create_directories(root_ + "/guest/openbios");
        std::ofstream(root_ + "/guest/openbios/CMakeLists.txt") << "\n";
    }
    RecompLauncherCDescriptor apply() {
        RecompLauncherCDescriptor d;
        // The descriptor is a plain C struct. Zeroing it first lets a test read an untouched field
        // as null or 0.
        std::memset(&d, 0, sizeof d);
        psx_game_codegen_setup_apply(&d);
        return d;
    }
    // Runs the generate job with the system's temporary folder moved away from the project.
    int generate(const char* disc, std::string& err, Progress* p = nullptr) {
        // The host refuses a project below the system's temporary folder, and a test project
        // usually lies there. Pointing TMPDIR at a sibling folder for this call keeps that check
        // out of the way.
        const std::string systmp = (tmp_ / "systmp").string();
        fs::create_directories(systmp);
        ScopedEnv t("TMPDIR", systmp.c_str());
        char out[512] = {0}, e[256] = {0};
        const int ok = host_prepare_generate(disc, out, sizeof out, e, sizeof e, p ? Progress::sink : nullptr, p);
        err = e;
        // On success the host hands the disc path back in out.
        if (ok) {
            EXPECT_STREQ(out, disc);
        }
        return ok;
    }

    TempDir tmp_;
    fs::path old_cwd_;
    std::string root_;
    // The switches are cleared for each test, so a setting in the developer's environment cannot
    // steer the host.
    ScopedSwitch root_env_{"GLIMMERAXRECOMP_PROJECT_ROOT", nullptr};
    ScopedSwitch build_env_{"GLIMMERAXRECOMP_BUILD_DIR", nullptr};
    ScopedSwitch force_env_{"GLIMMERAXRECOMP_FORCE_SETUP", nullptr};
    ScopedSwitch timeout_{"PSX_CODEGEN_JOB_TIMEOUT", nullptr};
    // PATH is set to its own value on purpose: the guard then restores it after a test that
    // activates a toolchain.
    ScopedEnv path_{"PATH", std::getenv("PATH")};
    ScopedEnv prefix_{"CMAKE_PREFIX_PATH", nullptr};
    // The system's interpreter starts quickest (a version manager's shim takes seconds).
    ScopedSwitch python_{"VELLOCH_PYTHON", fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : nullptr};
};

TEST_F(CodegenHost, ApplyOffersWhatTheProjectAllows) {
    // The first four flags build the situation, the last three are what apply must offer for it.
    struct Case {
        const char* name;
        bool project, sources, forced, build_dir_exists;
        bool generate, rebuild, setup;
    } cases[] = {
        // A root the environment names is taken as it stands; without the script the sources
        // count as missing.
        {"no project", false, false, false, false, false, false, true},
        {"no project, forced", false, false, true, false, false, false, true},
        {"sources missing", true, false, false, false, true, true, true},
        {"sources complete", true, true, false, true, true, true, false},
        {"sources complete, forced", true, true, true, true, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one project folder, so what an earlier case generated or built is
        // removed first.
        fs::remove_all(root_ + "/generated");
        fs::remove_all(root_ + "/build");
        if (c.sources) add_sources();
        if (c.build_dir_exists) fs::create_directories(root_ + "/build/bin");
        kv_test::set_switch("GLIMMERAXRECOMP_PROJECT_ROOT", c.project ? root_.c_str() : (tmp_ / "nowhere").c_str());
        // The switch takes yes as on and 0 as off.
        kv_test::set_switch("GLIMMERAXRECOMP_FORCE_SETUP", c.forced ? "yes" : "0");
        // Written anew for each case, so that its absence after apply shows that this apply
        // removed it.
        std::ofstream(root_ + "/.kelvaroth_last_generate") << std::time(nullptr) << "\n";
        const RecompLauncherCDescriptor d = apply();
        EXPECT_EQ(d.offers_codegen, 1);
        EXPECT_EQ(d.offers_bios_choice, 1);
        EXPECT_EQ(d.generate != nullptr, c.generate);
        EXPECT_EQ(d.rebuild != nullptr, c.rebuild);
        // The two fields go together: the launcher opens on setup exactly when a generate is
        // required.
        EXPECT_EQ(d.start_setup == 1 && d.generate_required == 1, c.setup);
        if (c.rebuild) {
            // An existing build folder is taken; without one the configured one is still used.
            const std::string build = root_ + (c.build_dir_exists ? "/build" : "/build-release");
            EXPECT_EQ(codegen_host_view().build_dir, build);
            EXPECT_EQ(codegen_host_view().exe_path, build + "/bin/kelvaroth");
            EXPECT_EQ(d.offers_toolchain, 1);
        }
        // Complete sources without the switch clear the last-generate stamp.
        EXPECT_EQ(fs::exists(root_ + "/.kelvaroth_last_generate"), !(c.project && c.sources && !c.forced));
    }
    // A configuration without a target leaves the descriptor untouched.
    CodegenConfig partial = kCodegenConfig;
    // An empty target makes the configuration incomplete. Apply then returns 0 and must not have
    // set a single offer, so the launcher shows nothing it could not carry out.
    partial.cmake_target = "";
    RecompLauncherCDescriptor d;
    std::memset(&d, 0, sizeof d);
    EXPECT_EQ(kelvaroth_codegen_host_apply(&d, &partial), 0);
    EXPECT_EQ(d.offers_codegen, 0);
}

// One disc needs no roster, so the count stays 0 and there is no callback for saving a set. A list
// in another section and text after the closing bracket are ignored, and of nine discs the first
// eight are kept.
TEST_F(CodegenHost, TheDiscListBecomesARosterOfTwoOrMore) {
    struct Case {
        const char* toml;
        std::vector<std::string> discs;
    } cases[] = {
        {"[game]\ndiscs = [\"a.cue\"]\n", {}},
        {"[game]\ndiscs = [\n  \"/d/one.cue\", # first\n  \"two.cue\"\n]\n", {"/d/one.cue", "@/two.cue"}},
        {"[other]\ndiscs = [\"/x.cue\", \"/y.cue\"]\n[game]\nname = \"g\"\n", {}},
        {"[game]\ndiscs = [\"/1\",\"/2\"] \"/after\"\n", {"/1", "/2"}},
        {"[game]\ndiscs = [\"/1\",\"/2\",\"/3\",\"/4\",\"/5\",\"/6\",\"/7\",\"/8\",\"/9\"]\n",
         {"/1", "/2", "/3", "/4", "/5", "/6", "/7", "/8"}},
    };
    kv_test::set_switch("GLIMMERAXRECOMP_PROJECT_ROOT", root_.c_str());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.toml);
        set_toml(c.toml);
        const RecompLauncherCDescriptor d = apply();
        ASSERT_EQ(d.disc_count, int(c.discs.size()));
        EXPECT_EQ(d.persist_setup_discs != nullptr, !c.discs.empty());
        for (size_t i = 0; i < c.discs.size(); ++i) {
            std::string want = c.discs[i];
            // An @ in the table stands for the project root: relative paths are resolved against
            // the root, not against the assets folder that holds game.toml.
            if (want[0] == '@') want = root_ + want.substr(1);
            // Disc numbers start at 1 while the array starts at 0.
            EXPECT_EQ(d.discs[i].number, int(i + 1));
            EXPECT_STREQ(d.discs[i].path, want.c_str());
        }
    }
}

TEST_F(CodegenHost, TheLoopBreakerSpeaksOnlyAfterARecentGenerate) {
    kv_test::set_switch("GLIMMERAXRECOMP_PROJECT_ROOT", root_.c_str());
    // Taken once, so all three stamps are relative to the same moment: seven hours ago is too old,
    // ten minutes ahead is not believed, and five minutes ago counts as recent.
    const long long now = std::time(nullptr);
    struct Case {
        long long stamp;
        bool note;
    } cases[] = {{now - 7 * 3600, false}, {now + 600, false}, {now - 300, true}};
    for (const Case& c : cases) {
        std::ofstream(root_ + "/.kelvaroth_last_generate") << c.stamp << "\n";
        const RecompLauncherCDescriptor d = apply();
        // The help text may be null when there is nothing to say.
        const std::string help = d.prepare_help ? d.prepare_help : "";
        EXPECT_EQ(help.find("A Generate completed here recently") != std::string::npos, c.note) << c.stamp;
        // The generated sources are missing here although a generate is said to have finished, so
        // the note has to name the file that was expected.
        if (c.note) {
            EXPECT_NE(help.find("generated/game/game_tables.cpp"), std::string::npos) << help;
        }
    }
}

TEST_F(CodegenHost, TheChoiceIsRecordedBesideProjectProgramAndBuild) {
    // The build folder must exist before apply, which then picks it over the configured one. Its
    // path decides where the copies of the choice go.
    fs::create_directories(root_ + "/build/bin");
    kv_test::set_switch("GLIMMERAXRECOMP_PROJECT_ROOT", root_.c_str());
    const RecompLauncherCDescriptor d = apply();
    const std::string bios = (tmp_ / "retail.bin").string();
    std::ofstream(bios) << "bios";
    ASSERT_NE(d.persist_setup, nullptr);
    d.persist_setup(nullptr, "/discs/game.cue", bios.c_str());
    // The same two files must appear in all three folders: the project, the program's folder and
    // the build folder.
    for (const std::string& dir : {root_, root_ + "/build/bin", root_ + "/build"}) {
        EXPECT_EQ(TempDir::read(dir + "/bios.cfg"), bios + "\n") << dir;
        EXPECT_EQ(TempDir::read(dir + "/disc.cfg"), "/discs/game.cue\n") << dir;
    }
    // The explicit choice of no BIOS removes the files; a multi-disc set is one path a line.
    const char* discs[] = {"/d/1.cue", "/d/2.cue"};
    host_persist_setup_discs(nullptr, discs, 2, "");
    EXPECT_FALSE(fs::exists(root_ + "/bios.cfg"));
    EXPECT_EQ(TempDir::read(root_ + "/build/disc.cfg"), "/d/1.cue\n/d/2.cue\n");
    // The flag keeps an explicit choice of no BIOS apart from no choice at all, since neither
    // leaves a bios.cfg to tell them by.
    EXPECT_TRUE(codegen_host_view().wizard_bios_explicit);
}

// Exit code 3 gives the fixed wrong-dump message whatever the script printed. Other failures quote
// the first line of plain output if there is one and otherwise just the exit code.
TEST_F(CodegenHost, GenerateRunsTheGeneratorAndReadsItsProtocol) {
    struct Case {
        const char* name;
        std::string script;
        int ok;
        std::string err;
    } cases[] = {
        {"success with progress",
         "import sys, json\n"
         "print(json.dumps({'event':'phase','phase':'translate','pct':0.5}, separators=(',', ':')))\n"
         "print(json.dumps({'event':'phase','phase':'spaced','pct':0.7}))\n"
         "print('{\"event\":\"log\",\"message\":\"\"}')\n"
         "print('{\"event\":\"log\",\"message\":\"half \\\\\"way\\\\\"\"}')\n"
         "print('{\"event\":\"result\",\"toolchain_bin\":\"/no/such/bin\"}')\n"
         "print('plain text')\n",
         1, ""},
        {"wrong dump", "print('{\"event\":\"error\",\"message\":\"anything\"}')\nraise SystemExit(3)\n", 0,
         "Disc verification failed (wrong dump)."},
        {"traceback", "print('Traceback (most recent call last):')\nprint('more')\nraise SystemExit(2)\n", 0,
         "kelvaroth generate failed (exit 2): Traceback (most recent call last):"},
        {"silent failure", "raise SystemExit(5)\n", 0, "kelvaroth generate failed (exit 5)."},
        {"garbage", "import sys\nsys.stdout.buffer.write(bytes(range(256))*64)\nraise SystemExit(1)\n", 0, "*"},
        {"hang", "import time\nprint('working', flush=True)\ntime.sleep(60)\n", 0,
         "kelvaroth generate timed out after 1 s and was stopped."},
    };
    kv_test::set_switch("GLIMMERAXRECOMP_PROJECT_ROOT", root_.c_str());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the hanging generator gets a short time (a loaded machine may start Python slowly).
        kv_test::set_switch("PSX_CODEGEN_JOB_TIMEOUT", std::strcmp(c.name, "hang") == 0 ? "1" : nullptr);
        write_script(c.script);
        // Removed before the run, so a stamp found afterwards was written by this run.
        fs::remove(root_ + "/.kelvaroth_last_generate");
        apply();
        Progress p;
        std::string err;
        EXPECT_EQ(generate("/discs/game.cue", err, &p), c.ok);
        // An asterisk means that the message may contain part of the raw bytes, so only its fixed
        // beginning is looked for.
        if (c.err != "*") {
            EXPECT_EQ(err, c.err);
        } else {
            EXPECT_NE(err.find("kelvaroth generate failed (exit 1)"), std::string::npos) << err;
        }
        // A failed or stopped run must leave no stamp, or the loop breaker would speak of a
        // generate that never completed.
        EXPECT_EQ(fs::exists(root_ + "/.kelvaroth_last_generate"), c.ok == 1);
        if (c.ok) {
            EXPECT_TRUE(p.has(0.5f, "translate"));
            // Keys are found as text: "key": with a space after the colon is not read.
            EXPECT_FALSE(p.has(0.7f, "spaced"));
            // The log message arrives with its JSON escapes resolved and with a negative value in
            // place of a percentage.
            EXPECT_TRUE(p.has(-1.0f, "half \"way\""));
            EXPECT_TRUE(p.has(1.0f, "Generate complete"));
            // The script also logs an empty message, which must be dropped before it reaches the
            // sink.
            for (const auto& s : p.seen) EXPECT_FALSE(s.second.empty());
            // The result line named a toolchain folder that does not exist, so it is not kept.
            EXPECT_TRUE(codegen_host_view().cli_toolchain_bin.empty());
        }
    }
}

TEST_F(CodegenHost, GenerateRefusesBeforeRunningAnything) {
    kv_test::set_switch("GLIMMERAXRECOMP_PROJECT_ROOT", root_.c_str());
    // The script leaves a .ran file beside itself if it is ever started; the last check uses that
    // to prove that each refusal came first.
    write_script("open(__file__ + '.ran', 'w').write('x')\n");
    std::string err;
    // Nothing applied yet: no project known.
    EXPECT_EQ(generate("/d.cue", err), 0);
    EXPECT_EQ(err, "Local codegen tools are not available.");
    apply();
    // The project is known now, so the next check, the empty disc, gives the reason.
    EXPECT_EQ(generate("", err), 0);
    EXPECT_EQ(err, "No disc selected.");
    {
        // A project inside the system's temporary folder.
        ScopedEnv t("TMPDIR", tmp_.path().c_str());
        // Calls the host directly, because generate() would point TMPDIR away from the project and
        // hide the refusal.
        char out[64], e[512];
        EXPECT_EQ(host_prepare_generate("/d.cue", out, sizeof out, e, sizeof e, nullptr, nullptr), 0);
        EXPECT_NE(std::string(e).find("This game is running from a temporary folder (" + root_ + ")"), std::string::npos) << e;
    }
    EXPECT_FALSE(fs::exists(root_ + "/tools/codegen_cli/kelvaroth_cli.py.ran"));
}

TEST_F(CodegenHost, TheRebuildHelperWaitsBuildsAndStartsTheNewProgram) {
    // A project path with characters a shell would otherwise expand or split on.
    const std::string odd = (tmp_ / "it's $HOME dir").string();
    fs::create_directories(odd);
    // Moves the project SetUp made and lets root_ follow, so the fixture's helpers write to the
    // new place.
    fs::rename(root_, odd + "/proj");
    root_ = odd + "/proj";
    const std::string log = (tmp_ / "calls.txt").string();
    write_script("import sys\nopen(" + std::string("'") + log + "', 'a').write(' '.join(sys.argv[1:]) + '\\n')\n");
    fs::create_directories(root_ + "/build/bin");
    const std::string exe = root_ + "/build/bin/kelvaroth";
    // The program in the build folder is a script too. It logs how it was started, so the relaunch
    // can be seen in the same file.
    std::ofstream(exe) << "#!/bin/sh\necho \"started $*\" >> '" << log << "'\n";
    chmod(exe.c_str(), 0755);
    kv_test::set_switch("GLIMMERAXRECOMP_PROJECT_ROOT", root_.c_str());
    const RecompLauncherCDescriptor d = apply();
    add_sources();
    ASSERT_NE(d.rebuild, nullptr);
    char out[1200] = {0}, err[256] = {0};
    Progress p;
    // The rebuild does not build anything itself. It writes a helper script, returns its path in
    // out and asks the launcher to exit, because the helper waits for this process to end first.
    ASSERT_EQ(d.rebuild("/discs/game.cue", out, sizeof out, err, sizeof err, Progress::sink, &p), 1) << err;
    EXPECT_EQ(std::string(out), root_ + "/build/recomp_deferred_rebuild.sh");
    EXPECT_TRUE(codegen_host_view().relaunch_is_helper);
    EXPECT_TRUE(p.has(1.0f, "Exiting so the rebuild can run safely\xE2\x80\xA6"));
    // Run the helper as the relaunch would, with the waiting on this process taken out.
    std::string script = TempDir::read(out);
    const std::string pid_line = "PARENT_PID='" + std::to_string(getpid()) + "'";
    ASSERT_NE(script.find(pid_line), std::string::npos);
    // The test process is still running while the helper runs, so the helper would wait for it in
    // vain. The replacement is above Linux's highest possible process id, 4194304, so it counts as
    // gone at once.
    script.replace(script.find(pid_line), pid_line.size(), "PARENT_PID='999999999'");
    const fs::path copy = tmp_ / "helper.sh";
    std::ofstream(copy) << script;
    ASSERT_EQ(std::system(("/bin/sh '" + copy.string() + "' > /dev/null 2>&1").c_str()), 0);
    const std::string calls = TempDir::read(log);
    // The path must come through with its quote and its $HOME unchanged, which shows that the
    // helper script quotes what it passes on.
    EXPECT_NE(calls.find("ensure-toolchain --project-root " + root_ + "\n"), std::string::npos) << calls;
    EXPECT_NE(calls.find("rebuild --project-root " + root_ + " --config " + root_ + "/assets/game.toml --build-dir " +
                         root_ + "/build --target kelvaroth --exe-basename kelvaroth --no-pgo"),
              std::string::npos)
        << calls;
    EXPECT_NE(calls.find("started --launcher\n"), std::string::npos) << calls;

    // The relaunch starts the helper only with a path the launcher recorded.
    EXPECT_EXIT(psx_game_codegen_relaunch_or_exit("", ""), ::testing::ExitedWithCode(1),
                "kelvaroth-codegen: relaunch requested but no path");

    // A PGO request without a disc fails before the toolchain is touched.
    EXPECT_EQ(d.pgo_optimize("", out, sizeof out, err, sizeof err, nullptr, nullptr), 0);
    EXPECT_STREQ(err, "Select a playable disc image before optimizing FMV.");
    // The rebuild above had set this flag. The failed request clears it, so a later relaunch does
    // not start the old helper.
    EXPECT_FALSE(codegen_host_view().relaunch_is_helper);
}

TEST_F(CodegenHost, TheToolchainSearchAndActivation) {
    // One pack in a subfolder of a folder the environment names.
    const fs::path packs = tmp_ / "packs";
    // A pack is recognised by a cmake in its bin folder, and an empty file is enough for the
    // search.
    fs::create_directories(packs / "v1/bin");
    std::ofstream(packs / "v1/bin/cmake") << "";
    // A staging folder holds an unfinished pack by its name, so the search must pass over it even
    // though it contains a cmake.
    fs::create_directories(tmp_ / "staging-only/.staging-host/bin");
    std::ofstream(tmp_ / "staging-only/.staging-host/bin/cmake") << "";
    ScopedSwitch home("KELVAROTH_TOOLCHAIN_DIR", (tmp_ / "staging-only").c_str());
    // Data and home folders are pointed at places that do not exist, or a toolchain installed on
    // the machine could be found instead.
    ScopedEnv xdg("XDG_DATA_HOME", (tmp_ / "xdg").c_str());
    ScopedEnv h("HOME", (tmp_ / "home").c_str());
    std::string bin;
    EXPECT_EQ(resolve_toolchain_bin(bin), 0);
    kv_test::set_switch("KELVAROTH_TOOLCHAIN_DIR", packs.c_str());
    ASSERT_EQ(resolve_toolchain_bin(bin), 1);
    EXPECT_EQ(bin, (packs / "v1/bin").string());

    // Activation sets this switch itself; the guards restore it and the interpreter's switch when
    // the test ends.
    ScopedSwitch vd("VELLOCH_TOOLCHAIN_DIR", nullptr);
    ScopedSwitch vp("VELLOCH_PYTHON", nullptr);
    const std::string old_path = std::getenv("PATH");
    // Activated twice to pin down the result: the bin folder is put in front of PATH each time,
    // while CMAKE_PREFIX_PATH still holds the pack's folder once.
    ASSERT_EQ(activate_toolchain_path(), 1);
    ASSERT_EQ(activate_toolchain_path(), 1);
    EXPECT_EQ(std::string(std::getenv("PATH")), bin + ":" + bin + ":" + old_path);
    EXPECT_EQ(std::string(std::getenv("CMAKE_PREFIX_PATH")), (packs / "v1").string());
    EXPECT_EQ(std::string(kv::switch_text(kv::Switch::VellochToolchainDir)), (packs / "v1").string());

    // Interpreters named by the environment must be real files outside the Store's folders.
    const fs::path store = tmp_ / "WindowsApps";
    fs::create_directories(store);
    // This file exists, so it is refused for the WindowsApps folder in its path and nothing else.
    std::ofstream(store / "python3") << "";
    for (const std::string& bad : {tmp_.path().string(), (tmp_ / "missing").string(), (store / "python3").string()})
        EXPECT_EQ(python_env_usable(bad.c_str()), 0) << bad;
    ScopedSwitch vp2("VELLOCH_PYTHON", (store / "python3").c_str());
    // Forgets what the host found earlier. The search must then pass over the refused interpreter
    // and find another, so the machine needs a Python of its own.
    codegen_host_reset_for_tests("");
    ASSERT_EQ(find_python(), 1);
    EXPECT_NE(codegen_host_view().python, (store / "python3").string());

    // Cache bases: the same folder twice counts once.
    ScopedSwitch cache("VELLOCH_TOOLCHAIN_CACHE", (tmp_ / "xdg/velloch/toolchains/cmake-clang-v1").c_str());
    std::string bases[12];
    // The switch names the very folder that XDG_DATA_HOME leads to, so the collector meets it
    // twice and must list it once.
    const int n = collect_toolchain_cache_bases(bases);
    int same = 0;
    for (int i = 0; i < n; ++i) same += bases[i] == (tmp_ / "xdg/velloch/toolchains/cmake-clang-v1").string();
    EXPECT_EQ(same, 1);
}

}  // namespace
