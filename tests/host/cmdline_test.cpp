/*
 * Checks how the program's arguments and PSX_ environment switches become startup options. Most
 * tests feed a list of words through one helper, which builds an argument vector, runs the parser
 * and returns the options together with the text it reported. Others start from hand-made options
 * or from the environment, including the merge in which netplay settings go through defaults, then
 * environment, then command line. The headless flag and the environment belong to the whole
 * process, so whoever changes them has to put them back for the tests that follow.
 */
#include "host/cmdline.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/bios_disc.h"
#include "tests/support/switch_env.h"
#include "tests/support/temp_dir.h"

namespace {

using kv::host::StartupOptions;

// What one parse produced: the options, and the text written to the error stream it was given.
struct Parsed {
    StartupOptions opts;
    std::string err;
};

// Takes the words by value because the parser wants writable char pointers, which must stay valid
// during the call. The program name is inserted before any pointer is taken, since growing the
// vector afterwards could move the strings.
Parsed parse(std::vector<std::string> args) {
    args.insert(args.begin(), "kelvaroth");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    Parsed p;
    char* buf = nullptr;
    size_t len = 0;
    std::FILE* err = open_memstream(&buf, &len);
    kv::host::parse_command_line(int(argv.size()), argv.data(), p.opts, err);
    // With open_memstream, buf and len are only dependable after a flush or close, so the stream
    // is closed before the text is copied. The buffer was allocated by the library and must be
    // freed here.
    std::fclose(err);
    p.err.assign(buf, len);
    std::free(buf);
    // Undoes what a --headless argument may have set, so that one case cannot affect the next.
    g_headless = false;
    return p;
}

TEST(HostCommandLine, OptionsAndValues) {
    struct Case {
        std::vector<std::string> args;
        std::string bios;
        bool bios_cli;
        std::string game, disc, memcard, title;
        int renderer;
        bool headless, skip, force;
    };
    // A --bios value beats a positional one given before it, and the last --bios wins. Renderer
    // names are case-sensitive and map to 0, 1 and 2; an unknown name changes nothing, so "vulkan"
    // followed by "metal" stays at 2. Headless also skips the launcher.
    const Case cases[] = {
        {{}, "bios/SCPH1001.BIN", false, "", "", "", "", -1, false, false, false},
        {{"--bios", "a.bin"}, "a.bin", true, "", "", "", "", -1, false, false, false},
        {{"my.bin"}, "my.bin", true, "", "", "", "", -1, false, false, false},
        {{"pos.bin", "--bios", "opt.bin"}, "opt.bin", true, "", "", "", "", -1, false, false, false},
        {{"--bios", "one.bin", "--bios", "two.bin"}, "two.bin", true, "", "", "", "", -1, false, false, false},
        {{"--game", "g.toml", "--disc", "d.cue", "--memcard-dir", "cards"},
         "bios/SCPH1001.BIN", false, "g.toml", "d.cue", "cards", "", -1, false, false, false},
        {{"--renderer", "software"}, "bios/SCPH1001.BIN", false, "", "", "", "", 0, false, false, false},
        {{"--renderer", "opengl"}, "bios/SCPH1001.BIN", false, "", "", "", "", 1, false, false, false},
        {{"--renderer", "vulkan"}, "bios/SCPH1001.BIN", false, "", "", "", "", 2, false, false, false},
        {{"--renderer", "Vulkan"}, "bios/SCPH1001.BIN", false, "", "", "", "", -1, false, false, false},
        {{"--renderer", "vulkan", "--renderer", "metal"}, "bios/SCPH1001.BIN", false, "", "", "", "", 2, false,
         false, false},
        {{"--window-title", "A  B"}, "bios/SCPH1001.BIN", false, "", "", "", "A  B", -1, false, false, false},
        {{"--headless"}, "bios/SCPH1001.BIN", false, "", "", "", "", -1, true, true, false},
        {{"--no-launcher", "--launcher"}, "bios/SCPH1001.BIN", false, "", "", "", "", -1, false, true, true},
        // the debug port's value is consumed, not taken as the positional BIOS
        {{"--debug-port", "4370"}, "bios/SCPH1001.BIN", false, "", "", "", "", -1, false, false, false},
        // unknown options are ignored silently; so is a value option at the end
        {{"--frobnicate", "-x", "--bios"}, "bios/SCPH1001.BIN", false, "", "", "", "", -1, false, false, false},
        {{"--HEADLESS"}, "bios/SCPH1001.BIN", false, "", "", "", "", -1, false, false, false},
        // a value is taken even when it looks like an option
        {{"--game", "--headless"}, "bios/SCPH1001.BIN", false, "--headless", "", "", "", -1, false, false, false},
    };
    for (const Case& c : cases) {
        std::string label;
        for (const auto& a : c.args) label += a + " ";
        SCOPED_TRACE(label);
        const Parsed p = parse(c.args);
        EXPECT_EQ(p.opts.bios_path, c.bios);
        EXPECT_EQ(p.opts.bios_from_cli, c.bios_cli);
        EXPECT_EQ(p.opts.bios_explicit, c.bios_cli);
        EXPECT_EQ(p.opts.game_path, c.game);
        EXPECT_EQ(p.opts.has_game, !c.game.empty());
        EXPECT_EQ(p.opts.disc_path, c.disc);
        EXPECT_EQ(p.opts.memcard_dir, c.memcard);
        EXPECT_EQ(p.opts.window_title, c.title);
        EXPECT_EQ(p.opts.renderer, c.renderer);
        EXPECT_EQ(p.opts.headless, c.headless);
        EXPECT_EQ(p.opts.skip_launcher, c.skip);
        EXPECT_EQ(p.opts.force_launcher, c.force);
        // None of these cases may report anything, not even those with unknown options or a
        // missing value.
        EXPECT_EQ(p.err, "");
    }
}

TEST(HostCommandLine, DebugPort) {
    struct Case {
        const char* value;
        int port;
        // Ports from 1 to 65535 are accepted, and the whole text must be a number, so "12x" is
        // refused. A refused value leaves the port at 0 and is reported, but it is still consumed,
        // so it never turns into the BIOS path.
        bool refused;
    } cases[] = {{"4370", 4370, false}, {"1", 1, false}, {"65535", 65535, false}, {"0", 0, true},
                 {"65536", 0, true},    {"12x", 0, true}, {"", 0, true}};
    for (const Case& c : cases) {
        const Parsed p = parse({"--debug-port", c.value});
        EXPECT_EQ(p.opts.debug_port, c.port) << c.value;
        EXPECT_EQ(p.opts.bios_path, "bios/SCPH1001.BIN") << c.value;
        EXPECT_EQ(p.err.find("--debug-port") != std::string::npos, c.refused) << c.value << ": " << p.err;
    }
}

TEST(HostCommandLine, SecondPositionalIsReportedAndSkipped) {
    const Parsed p = parse({"first.bin", "second.bin"});
    EXPECT_EQ(p.opts.bios_path, "first.bin");
    EXPECT_EQ(p.err, "kelvaroth: ignoring unexpected positional argument after BIOS selection: second.bin\n");

    // A path from --bios counts as the selection too, so a word after it is reported. In the
    // reverse order, a positional followed by --bios, the option takes over without a message.
    const Parsed q = parse({"--bios", "x.bin", "stray"});
    EXPECT_EQ(q.opts.bios_path, "x.bin");
    EXPECT_EQ(q.err, "kelvaroth: ignoring unexpected positional argument after BIOS selection: stray\n");
}

TEST(HostCommandLine, NetplayOptions) {
    struct Case {
        std::vector<std::string> args;
        bool enabled;
        int slot, input, delay;
        uint32_t session;
        std::string bind, peer;
    };
    // Longer than the address field allows: of these 80 characters the first 63 are kept.
    const std::string long_addr(80, 'a');
    // Any of these options turns netplay on, provided that its value is present. The session
    // number 4000000000 is above the signed 32-bit limit of 2147483647, so it has to be parsed as
    // unsigned.
    const Case cases[] = {
        {{"--netplay"}, true, 0, -1, 0, 0, "", ""},
        {{"--net-slot", "1"}, true, 1, -1, 0, 0, "", ""},
        {{"--net-slot"}, false, 0, -1, 0, 0, "", ""},  // value missing: ignored, netplay stays off
        {{"--net-input-player", "2", "--net-delay", "3"}, true, 0, 2, 3, 0, "", ""},
        {{"--net-slot", "x"}, true, 0, -1, 0, 0, "", ""},  // atoi
        {{"--net-session-id", "4000000000"}, true, 0, -1, 0, 4000000000u, "", ""},
        {{"--net-bind", "0.0.0.0:7777", "--net-peer", "10.0.0.2:7777"}, true, 0, -1, 0, 0, "0.0.0.0:7777",
         "10.0.0.2:7777"},
        {{"--net-bind", long_addr}, true, 0, -1, 0, 0, std::string(63, 'a'), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        const Parsed p = parse(c.args);
        EXPECT_EQ(p.opts.netplay.enabled, c.enabled);
        EXPECT_EQ(p.opts.netplay.slot, c.slot);
        EXPECT_EQ(p.opts.netplay.input_player, c.input);
        EXPECT_EQ(p.opts.netplay.delay, c.delay);
        EXPECT_EQ(p.opts.netplay.session_id, c.session);
        EXPECT_EQ(p.opts.netplay.bind, c.bind);
        EXPECT_EQ(p.opts.netplay.peer, c.peer);
    }
}

TEST(HostCommandLine, HelpAndNetplayOptionsAreNoted) {
    struct Case {
        std::vector<std::string> args;
        bool help;
        std::string netplay_option;  // the first one given
    };
    // The option name is recorded even when its value is missing, although netplay itself then
    // stays off. Names are matched in full, so "--network-thing" does not count just because it
    // starts alike.
    const Case cases[] = {
        {{}, false, ""},
        {{"--help"}, true, ""},
        {{"-h", "a.bin"}, true, ""},
        {{"--netplay", "--net-slot", "1"}, false, "--netplay"},
        {{"--net-delay", "2"}, false, "--net-delay"},
        {{"--net-bind"}, false, "--net-bind"},  // even without its value
        {{"--network-thing"}, false, ""},  // unknown options stay ignored
        {{"--bios", "x.bin", "--help"}, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
        const Parsed p = parse(c.args);
        EXPECT_EQ(p.opts.help, c.help);
        EXPECT_EQ(p.opts.netplay_option, c.netplay_option);
    }
}

// The options win over the environment, and only those given do.
TEST(HostCommandLine, NetplayOptionsOverTheEnvironment) {
    kv_test::set_switch("PSX_NET_DELAY", "7");
    kv_test::set_switch("PSX_NET_PEER", "10.0.0.9:7000");
    kv_test::set_switch("PSX_NET_SLOT", "1");
    const Parsed p = parse({"--net-delay", "4", "--net-bind", "127.0.0.1:9"});
    PsxNetplayConfig c;
    // The order matters, as each step overwrites the one before: defaults, then environment, then
    // options. Delay therefore ends as 4 instead of 7, while peer and slot keep their environment
    // values.
    psx_netplay_config_defaults(&c);
    psx_netplay_apply_env(&c);
    kv::host::apply_netplay_options(p.opts, &c);
    EXPECT_EQ(c.enabled, 1);
    EXPECT_EQ(c.delay, 4);
    EXPECT_EQ(c.slot, 1);
    EXPECT_STREQ(c.bind, "127.0.0.1:9");
    EXPECT_STREQ(c.peer, "10.0.0.9:7000");
    // The parsed session_id is 0 when the option is absent, yet 1 remains here, which shows that
    // values not given are not copied over.
    EXPECT_EQ(c.session, 1u);
    // The environment outlives this test, so the switches are unset again. The checks above do not
    // end the test on failure, so this line is reached either way.
    for (const char* name : {"PSX_NET_DELAY", "PSX_NET_PEER", "PSX_NET_SLOT"}) kv_test::set_switch(name, nullptr);
}

TEST(HostCommandLine, PathSplitAtBlanksIsJoinedBack) {
    TempDir dir;
    const std::string spaced = (dir / "My BIOS dir").string();
    std::filesystem::create_directories(spaced);
    dir.write("My BIOS dir/scph 1001.bin", "x");
    const std::string file = spaced + "/scph 1001.bin";
    // "<dir>/My", "BIOS", "dir/scph", "1001.bin" as a shell would split them
    const std::string w1 = (dir / "My").string();

    // The words after the option are joined with single blanks for as long as that leads to an
    // existing path. Here all four are needed to rebuild the file name, and --headless after them
    // is still seen as an option.
    const Parsed p = parse({"--bios", w1, "BIOS", "dir/scph", "1001.bin", "--headless"});
    EXPECT_EQ(p.opts.bios_path, file);
    EXPECT_TRUE(p.opts.headless);
    EXPECT_EQ(p.err, "");

    // A shorter existing prefix is taken when the longer join does not exist; the rest is positional.
    const Parsed q = parse({"--disc", w1, "BIOS", "dir", "extra"});
    EXPECT_EQ(q.opts.disc_path, spaced);
    EXPECT_EQ(q.opts.bios_path, "extra");

    // Joining stops before an option word.
    const Parsed r = parse({"--disc", "nowhere.cue", "--no-launcher"});
    EXPECT_EQ(r.opts.disc_path, "nowhere.cue");
    EXPECT_TRUE(r.opts.skip_launcher);

    // Nothing exists: the single next word, the rest positional.
    const Parsed s = parse({"--game", "a b", "c"});
    EXPECT_EQ(s.opts.game_path, "a b");
    EXPECT_EQ(s.opts.bios_path, "c");
}

TEST(HostCommandLine, SwitchesFromTheEnvironment) {
    struct Case {
        const char* value;  // null: unset
        bool on;
    };
    // An empty value or one that starts with 0 counts as off, so "0x" is off too, while "yes" is
    // on.
    const Case cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"0x", false}, {"1", true}, {"yes", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value) kv_test::set_switch("PSX_HEADLESS", c.value);
        else kv_test::set_switch("PSX_HEADLESS", nullptr);
        StartupOptions o;
        kv::host::apply_headless_env(o);
        EXPECT_EQ(o.headless, c.on);
        // Headless from the environment skips the launcher just as the option does, and it sets
        // the global flag as well.
        EXPECT_EQ(o.skip_launcher, c.on);
        EXPECT_EQ(g_headless, c.on);
        g_headless = false;
    }
    kv_test::set_switch("PSX_HEADLESS", nullptr);
}

TEST(HostCommandLine, AbsolutePathForms) {
    // Windows forms are recognised by their text on every host, where std::filesystem on Linux
    // would call "C:\games" relative. "C:g.toml" is not absolute, since without a slash it depends
    // on the drive's current folder.
    const std::pair<const char*, bool> cases[] = {
        {"C:\\games\\game.toml", true}, {"c:/g.toml", true}, {"//server/share/g.toml", true},
        {"\\\\server\\g.toml", true},   {"/abs/g.toml", true}, {"C:g.toml", false},
        {"rel/g.toml", false},          {"game.toml", false},
    };
    for (const auto& [text, abs] : cases) EXPECT_EQ(kv::host::is_absolute_path_text(text), abs) << text;
}

TEST(HostCommandLine, GameDescriptionLocation) {
    TempDir dir;
    const auto g = dir.write("mine.toml", "");
    // Filled in by hand instead of parsed, so has_game has to be set along with the path.
    StartupOptions o;
    o.has_game = true;
    o.game_path = g.string();
    EXPECT_EQ(kv::host::locate_game_description(o, "kelvaroth"), g);
    // An absolute path is used unchanged even when missing.
    o.game_path = (dir / "missing.toml").string();
    EXPECT_EQ(kv::host::locate_game_description(o, "kelvaroth"), dir / "missing.toml");
    // A relative path found nowhere stays as given.
    o.game_path = "no/such/game.toml";
    EXPECT_EQ(kv::host::locate_game_description(o, "kelvaroth"), std::filesystem::path("no/such/game.toml"));
}

}  // namespace
