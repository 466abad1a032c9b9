// The netplay session driver without a peer: the settings record and its switches, the start
// rules (seats, delay, spectators, transports), pad normalisation, the scripted pad files and
// the diagnostics texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host/netplay_host.h"
#include "host/pad_script.h"
#include "netplay/rollback/rbe_sched.h"
#include "netplay/session/netplay.h"
#include "tests/support/switch_env.h"

namespace {

// Drives the netplay code through its C entry points inside one process and reads the results back
// through getters, return codes and captured stderr. Settings go from defaults through environment
// switches into a PsxNetplayConfig, which a start turns into a session shared by the whole
// process. Tests that start a session therefore shut it down again before the next start or
// inactive check. The pad, crop and CD bisect parsing checks need no session and work on plain
// values.
PsxNetplayConfig from_env(std::initializer_list<std::pair<const char*, const char*>> env) {
    std::vector<std::unique_ptr<kv_test::ScopedSwitch>> set;
    // The pointers keep every switch object alive until the function returns; a plain local would
    // be destroyed at the end of its loop pass, before the environment is read.
    for (auto& [name, value] : env) set.push_back(std::make_unique<kv_test::ScopedSwitch>(name, value));
    PsxNetplayConfig c;
    // Defaults come first because the environment is laid over them; in the other order they would
    // wipe out the switches.
    psx_netplay_config_defaults(&c);
    psx_netplay_apply_env(&c);
    return c;
}

TEST(NetplaySettings, DefaultsAndEnvironment) {
    const PsxNetplayConfig d = from_env({});
    EXPECT_EQ(d.enabled, 0) << "no switch, no option: no match";
    EXPECT_EQ(d.slots, 2);
    EXPECT_EQ(d.delay, 2);
    EXPECT_EQ(d.prediction, 4);
    EXPECT_EQ(d.input_player, -1);
    EXPECT_EQ(d.session, 1u);
    EXPECT_STREQ(d.bind, "0.0.0.0:7777");
    EXPECT_EQ(d.port_of_slot[2], -1);

    EXPECT_EQ(from_env({{"PSX_NETPLAY", "1"}}).enabled, 1);
    EXPECT_EQ(from_env({{"PSX_NETPLAY", "0"}}).enabled, 0);
    EXPECT_EQ(from_env({{"PSX_NET_MODE", "rb"}}).mode, 1);
    EXPECT_EQ(from_env({{"PSX_NET_MODE", "rollback"}}).mode, 1);
    EXPECT_EQ(from_env({{"PSX_NET_MODE", "Rollback"}}).mode, 0) << "other values leave the mode";
    EXPECT_EQ(from_env({{"PSX_NET_TRANSPORT", "Ice"}}).transport, 0) << "mixed case is not recognised";
    EXPECT_EQ(from_env({{"PSX_NET_TRANSPORT", "LAN"}}).transport, 2);
    EXPECT_EQ(from_env({{"PSX_NET_DELAY", "12abc"}}).delay, 12) << "leading digits";
    // Text without leading digits is not ignored: it replaces the default delay of 2 with 0.
    EXPECT_EQ(from_env({{"PSX_NET_DELAY", "abc"}}).delay, 0);
    // 4000000000 lies above the signed 32-bit limit of 2147483647, so this fails if the id is read
    // as a signed number.
    EXPECT_EQ(from_env({{"PSX_NET_SESSION_ID", "4000000000"}}).session, 4000000000u);
    EXPECT_EQ(from_env({{"PSX_NET_GUEST_MEMCARD", "0"}}).guest_memcard, 0);
    // "yes" counts as on, so this switch is not read as a number the way the delay is, where "abc"
    // gives 0.
    EXPECT_EQ(from_env({{"PSX_NET_GUEST_MEMCARD", "yes"}}).guest_memcard, 1);
    EXPECT_EQ(from_env({{"PSX_NET_FORCE_TURN", "1"}}).force_turn, 1);
    const std::string long_peer(80, '9');
    // An 80-character peer is cut to 63 characters plus the terminator.
    EXPECT_EQ(std::strlen(from_env({{"PSX_NET_PEER", long_peer.c_str()}}).peer), 63u);
    // Getting the fallback 77 also shows that the session id set by from_env above is no longer in
    // place.
    EXPECT_EQ(env_u("PSX_NET_SESSION_ID", 77), 77u);
    kv_test::ScopedSwitch sid("PSX_NET_SESSION_ID", "5349");
    EXPECT_EQ(env_u("PSX_NET_SESSION_ID", 77), 5349u);
    EXPECT_EQ(env_u("PSX_NO_SUCH_SWITCH", 3), 3u);
}

// What the start makes of the record; a failed start leaves no session.
TEST(NetplaySettings, StartRules) {
    struct Case {
        const char* label;
        void (*edit)(PsxNetplayConfig&);
        // For a failing start only rc and local_slot are compared; seats, delay and input_player
        // are filler in those rows.
        int rc, seats, local_slot, delay, input_player;
    };
    // The limits can be read from the rows: lockstep delay 25 ends as 20, while in rollback 3 ends
    // as 5 and 0 ends as 2. Three slots give 2 seats unless the host spectates, and nine with a
    // spectating host give 3. Slot 2 becomes local slot 1, as slots in the record count from 1 and
    // local slots from 0. An input player of 5 falls back to 0, and a spectator is refused with
    // relay slot 0 or 1 but sits in local slot 2 with relay slot 2.
    const Case cases[] = {
        {"delay 25 in lockstep", [](PsxNetplayConfig& c) { c.delay = 25; }, 0, 2, 0, 20, 0},
        {"delay 3 in rollback is raised", [](PsxNetplayConfig& c) { c.delay = 3, c.mode = 1; }, 0, 2, 0, 5, 0},
        {"delay 0 in rollback stays", [](PsxNetplayConfig& c) { c.delay = 0, c.mode = 1; }, 0, 2, 0, 2, 0},
        {"three seats without a spectating host", [](PsxNetplayConfig& c) { c.slots = 3, c.slot = 2; }, 0, 2, 1, 2, 0},
        {"nine seats with a spectating host", [](PsxNetplayConfig& c) { c.slots = 9, c.host_spectates = 1; }, 0, 3, 0, 2, 0},
        {"input player out of range", [](PsxNetplayConfig& c) { c.input_player = 5; }, 0, 2, 0, 2, 0},
        {"input player 1", [](PsxNetplayConfig& c) { c.input_player = 1; }, 0, 2, 0, 2, 1},
        {"spectator with relay slot 2", [](PsxNetplayConfig& c) { c.spectator = 1, c.relay_slot = 2; }, 0, 2, 2, 2, 0},
        {"spectator with relay slot 1", [](PsxNetplayConfig& c) { c.spectator = 1, c.relay_slot = 1; }, -1, 0, -1, 2, 0},
        {"spectator with relay slot 0", [](PsxNetplayConfig& c) { c.spectator = 1, c.relay_slot = 0; }, -1, 0, -1, 2, 0},
        {"ICE is not part of this build", [](PsxNetplayConfig& c) { c.transport = 1; }, -4, 0, -1, 2, 0},
        {"input relay without a peer", [](PsxNetplayConfig& c) { c.force_input_relay = 1, c.peer[0] = 0; }, -4, 0, -1, 2, 0},
        {"a bind that is no address", [](PsxNetplayConfig& c) { std::strcpy(c.bind, "nowhere"); }, -3, 0, -1, 2, 0},
        {"not enabled", [](PsxNetplayConfig& c) { c.enabled = 0; }, -1, 0, -1, 2, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        PsxNetplayConfig c;
        psx_netplay_config_defaults(&c);
        c.enabled = 1;
        // Port 0 lets the system pick a free port, so a case does not depend on a fixed one being
        // available.
        std::strcpy(c.bind, "127.0.0.1:0");
        std::strcpy(c.peer, "127.0.0.1:9");
        // The edit runs last so that a row can undo the common settings, such as enabled, bind or
        // peer.
        k.edit(c);
        ASSERT_EQ(psx_netplay_start(&c), k.rc);
        EXPECT_EQ(psx_netplay_active_impl(), k.rc == 0 ? 1 : 0);
        // Checked after failed starts too, where the slot must read -1.
        EXPECT_EQ(psx_netplay_local_slot(), k.local_slot);
        if (k.rc == 0) {
            int seats = 0, players = 0;
            char arch[16];
            EXPECT_EQ(psx_netplay_diag_snapshot(arch, sizeof arch, &seats, &players), 1);
            EXPECT_EQ(seats, k.seats);
            // The layout follows the seat count alone here: a spectator in local slot 2 of a
            // two-seat match still reports p2p.
            EXPECT_STREQ(arch, k.seats == 3 ? "host_relay" : "p2p");
            EXPECT_EQ(psx_netplay_input_delay(), k.delay);
            EXPECT_EQ(psx_netplay_input_player(), k.input_player);
            EXPECT_STREQ(psx_netplay_transport_name(), "lan");
        }
        // Runs after failed starts as well, so a shutdown without a session has to be accepted.
        psx_netplay_shutdown();
        EXPECT_EQ(psx_netplay_active_impl(), 0);
        EXPECT_STREQ(psx_netplay_transport_name(), "none");
    }
}

// Why admission waits, as the barrier's wait and timeout lines print it: in rollback play with
// no episode open, the pacing's reason before the session's stall name.
TEST(NetplayDiagnostics, RollbackWaitTextNamesThePacingReason) {
    PsxNetplayConfig c;
    psx_netplay_config_defaults(&c);
    c.enabled = 1;
    c.mode = 1;
    std::strcpy(c.bind, "127.0.0.1:0");
    std::strcpy(c.peer, "127.0.0.1:9");
    ASSERT_EQ(psx_netplay_start(&c), 0);
    char text[96];
    // The pacing reason is set in the scheduler directly, so the test needs no real timing to
    // produce it.
    rbe_sched_set_admit_stall("timesync_pace");
    // The last two outputs are optional and may be null.
    psx_netplay_admit_wait_info(text, sizeof text, nullptr, nullptr);
    EXPECT_STREQ(text, "timesync_pace");
    rbe_sched_clear_admit_stall();
    // With the pacing reason cleared the text falls back to another one; the test demands only
    // that it is different and not empty.
    psx_netplay_admit_wait_info(text, sizeof text, nullptr, nullptr);
    EXPECT_STRNE(text, "timesync_pace");
    EXPECT_STRNE(text, "");
    psx_netplay_shutdown();
    psx_netplay_admit_wait_info(text, sizeof text, nullptr, nullptr);
    EXPECT_STREQ(text, "inactive");
}

TEST(NetplayPads, Normalisation) {
    struct Case {
        uint8_t sticks[4];
        uint8_t analog;
        uint8_t want[4];
    };
    // The centre is 128: 105 and 151 are exactly 23 away and snap to 0x80, while 104 and 152 are
    // 24 away and stay as they are.
    const Case cases[] = {
        {{120, 140, 105, 151}, 1, {0x80, 0x80, 0x80, 0x80}},  // within 23 of the centre
        {{104, 152, 0, 255}, 1, {104, 152, 0, 255}},
        {{0, 255, 10, 20}, 0, {0x80, 0x80, 0x80, 0x80}},  // a digital pad's sticks are centred
    };
    for (const Case& c : cases) {
        PsxNetPad p{0xFFEF, {c.sticks[0], c.sticks[1], c.sticks[2], c.sticks[3]}, c.analog, 0};
        psx_netplay_normalize_pad(&p);
        EXPECT_EQ(0, std::memcmp(p.sticks, c.want, 4));
        // The pad was built with a last field of 0, so the call itself marks it present.
        EXPECT_EQ(p.present, 1);
        EXPECT_EQ(p.buttons, 0xFFEF);
    }
    // A null pad must be tolerated; a dereference would crash the test program.
    psx_netplay_normalize_pad(nullptr);
}

TEST(NetplayPads, ScriptFiles) {
    kv::host::PadScript s;
    std::string err;
    // Comment lines, blank lines, indentation, trailing comments and either case of hex digits are
    // accepted, leaving three entries.
    ASSERT_TRUE(kv::host::parse_pad_script("# up, then left\n10 ffef\n  40 FFFF  # released\n\n50 ff7f\n", s, err)) << err;
    ASSERT_EQ(s.size(), 3u);
    // An entry holds until the next one begins, so frame 39 still gives the value from frame 10
    // and the last entry has no end. Before the first entry nothing is pressed, which is 0xFFFF
    // because a pressed button is a cleared bit.
    EXPECT_EQ(kv::host::pad_script_buttons(s, 0), 0xFFFF);
    EXPECT_EQ(kv::host::pad_script_buttons(s, 10), 0xFFEF);
    EXPECT_EQ(kv::host::pad_script_buttons(s, 39), 0xFFEF);
    EXPECT_EQ(kv::host::pad_script_buttons(s, 40), 0xFFFF);
    EXPECT_EQ(kv::host::pad_script_buttons(s, 1000000), 0xFF7F);
    // Line numbers in the messages start at 1. Frames must rise, and 1ffff is refused because it
    // needs 17 bits where the button mask has 16.
    const struct {
        const char* text;
        const char* err;
    } bad[] = {
        {"10\n", "line 1: expected FRAME BUTTONS"},
        {"10 ffef\n5 ffff\n", "line 2: frame 5 does not follow frame 10"},
        {"10 1ffff\n", "line 1: expected"},
        {"x ffff\n", "line 1: expected"},
        {"10 ffff extra\n", "line 1: expected"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.text);
        EXPECT_FALSE(kv::host::parse_pad_script(b.text, s, err));
        // A substring search, because several rows give only the beginning of the message.
        EXPECT_NE(err.find(b.err), std::string::npos) << err;
    }
}

TEST(NetplayFrontend, SplitScreenCropKeepsTheLocalHalf) {
    for (int seat : {0, 1}) {
        SCOPED_TRACE(seat);
        // An odd width of 641 halves to 320: seat 0 keeps columns 0 to 319, seat 1 keeps 321 to
        // 640, and the middle column 320 goes to neither.
        std::vector<uint32_t> px(641 * 3);
        // Each pixel holds its column plus 1000 times its row, so a misplaced one is recognisable:
        // index 1283 is row 2, column 1, and holds 2001.
        for (size_t i = 0; i < px.size(); ++i) px[i] = uint32_t(i % 641 + 1000 * (i / 641));
        int w = 641;
        ASSERT_EQ(kv::host::crop_rows_to_half(px.data(), &w, 3, seat), 1);
        EXPECT_EQ(w, 320);
        for (int r = 0; r < 3; ++r) {
            // The kept rows are packed in place at the new width, so row r starts at r * 320 and
            // no longer at r * 641.
            EXPECT_EQ(px[size_t(r) * 320], uint32_t((seat ? 321 : 0) + 1000 * r));
            EXPECT_EQ(px[size_t(r) * 320 + 319], uint32_t((seat ? 640 : 319) + 1000 * r));
        }
    }
    uint32_t one = 7;
    int w = 1;
    EXPECT_EQ(kv::host::crop_rows_to_half(&one, &w, 1, 0), 0) << "a width of 1 is never cropped";
    w = 640;
    // The buffer holds a single pixel although w says 640, so the call has to decline before it
    // touches any row.
    EXPECT_EQ(kv::host::crop_present_to_netplay_local_viewport(&one, &w, 1), 0) << "no match, no crop";
}

// A Start press soon after a release is classified: within 2 ticks a pulse, within 60 a
// multipress, later nothing. The switch is read once, on first use.
TEST(NetplayDiagnostics, StartVerdicts) {
    kv_test::ScopedSwitch trace("PSX_RB_PAD_TRACE", "1");
    const struct {
        uint32_t press;
        const char* verdict;
    } cases[] = {{102, "VERDICT pulse src=dev sim=102 gap_after_up=2"},
                 {130, "VERDICT multipress src=dev sim=130 gap_after_up=30"},
                 {200, nullptr}};
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        // The release is set to tick 100 again in each pass, so the gap is the press minus 100: 2,
        // 30 and 100.
        np_pad_trace_start_up(100);
        np_pad_trace_start_down("dev", c.press);
        const std::string err = testing::internal::GetCapturedStderr();
        if (c.verdict)
            EXPECT_NE(err.find(c.verdict), std::string::npos) << err;
        else
            EXPECT_EQ(err.find("VERDICT"), std::string::npos) << err;
    }
}

// The CD bisect's window comes as LOW-HIGH; anything else on keeps 150-250, "0" or nothing is off.
TEST(NetplayDiagnostics, CdBisectSwitchValues) {
    // A reversed range or a bound too big for 32 bits turns the check on with the default window,
    // while a leading 0 as in "05-9" turns it off. Spans of "0", "" and "4096" leave 48 in place,
    // and "12" is taken.
    const struct {
        const char* value;
        const char* arm;
        int on;
        uint32_t lo, hi, span;
    } cases[] = {
        {nullptr, nullptr, 0, 150, 250, 48}, {"", nullptr, 0, 150, 250, 48},     {"0", nullptr, 0, 150, 250, 48},
        {"05-9", nullptr, 0, 150, 250, 48},  {"1", nullptr, 1, 150, 250, 48},    {"40-60", "12", 1, 40, 60, 12},
        {"300-200", nullptr, 1, 150, 250, 48}, {"-5", nullptr, 1, 150, 250, 48}, {"7-7", "4096", 1, 7, 7, 48},
        {"10-x", "0", 1, 150, 250, 48},      {"10-99999999999", "", 1, 150, 250, 48},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        // Starts zeroed, so the defaults expected in the rows that are off must have been written
        // by the parser.
        NpCdBisectConfig cfg{};
        EXPECT_EQ(np_cd_bisect_parse(c.value, c.arm, &cfg), c.on);
        EXPECT_EQ(cfg.lo, c.lo);
        EXPECT_EQ(cfg.hi, c.hi);
        EXPECT_EQ(cfg.arm_span, c.span);
    }
}

// Arming after a media resume extends the lines past the window, saturating at the last tick.
TEST(NetplayDiagnostics, CdBisectArmSaturates) {
    kv_test::ScopedSwitch on("PSX_RB_CD_BISECT", "10-20");
    testing::internal::CaptureStderr();
    // 0xFFFFFFF0 + 48 would wrap round to 0x20, an end before its own start; it must stop at
    // 0xFFFFFFFF.
    psx_netplay_cd_bisect_arm(0xFFFFFFF0u, 48);
    EXPECT_EQ(np_cd_bisect_arm_until(), 0xFFFFFFFFu);
    psx_netplay_cd_bisect_arm(1000, 0);
    // The end is exclusive: 1000 + 48 is 1048, and the log line names 1047 as the last tick. A
    // later arm replaces the earlier end even when that was higher.
    EXPECT_EQ(np_cd_bisect_arm_until(), 1048u) << "a span of 0 takes the configured one";
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("kelvaroth: rb CD bisect arm sim=1000..1047 (media flush_resume)"), std::string::npos) << err;
    EXPECT_EQ(psx_netplay_cd_bisect_active_impl(), 1) << "without a session the tick is 0, below the armed end";
    np_cd_bisect_reset();
    EXPECT_EQ(psx_netplay_cd_bisect_active_impl(), 0) << "0 is outside 10-20 once the arm is cleared";
}

TEST(NetplayDiagnostics, EscapingAndNatClasses) {
    char out[32];
    np_diag_escape("lob\"by\\id\x01x", out, 78);
    // Quotes and backslashes gain a backslash, and the control character 0x01 is dropped.
    EXPECT_STREQ(out, "lob\\\"by\\\\idx");
    // Three bytes hold a, b and the terminator, leaving no room for the two characters of the
    // escaped quote.
    np_diag_escape("ab\"cd", out, 3);
    EXPECT_STREQ(out, "ab") << "an escape pair is never split";
    EXPECT_STREQ(np_diag_ice_nat("relay"), "lan") << "without ICE every path is the LAN";
}

}  // namespace
