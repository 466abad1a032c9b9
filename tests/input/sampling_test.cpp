// Per-frame sampling as the guest sees it: keys and virtual gamepads in, the serial port's
// pad poll answer out; device assignment, hot-plug, the input guard and the mod policy.
#include "host/input/controller_map.h"
#include "host/input/hotkeys.h"
#include "host/input/input_host.h"
#include "host/input/keybinds.h"
#include "host/input/pad_sampling.h"
#include "runtime/sio/pad_input.h"
#include "tests/input/input_fixture.h"
#include "tests/sio/sio_fixture.h"
#include "tests/support/switch_env.h"
#include "tests/support/temp_dir.h"

namespace input_test {
namespace {

using Bytes = std::vector<uint8_t>;
using sio_test::rx_of;
using sio_test::transfer;

// The five-byte exchange leaves room for the pad id, 0x5A and the two button bytes; the nine-byte
// one adds the four stick bytes of an analog pad. Index 1 of an answer is the id, 0x41 for digital
// and 0x73 for analog.
const Bytes kDigitalPoll = {0x01, 0x42, 0, 0, 0};
const Bytes kAnalogPoll = {0x01, 0x42, 0, 0, 0, 0, 0, 0, 0};

// The tests share one order of steps: pushed keys become visible through pump_events(), frame()
// samples the devices into the serial port's pads, and poll() then runs one exchange and returns
// what the guest received. A poll without a new frame() still answers with the previous sample.
// The serial port is powered on after the base fixture is set up.
class SamplingTest : public InputTest {
protected:
    void SetUp() override {
        InputTest::SetUp();
        sio_test::power_on();
    }
    static Bytes poll(const Bytes& bytes = kDigitalPoll) { return rx_of(transfer(bytes)); }
    static void frame() { input_sample_frame(true); }
};

TEST_F(SamplingTest, KeyPressReachesThePollAnswer) {
    g_players[0].kind = 1;
    refresh_player_devices();
    frame();
    EXPECT_EQ(poll(), (Bytes{0xFF, 0x41, 0x5A, 0xFF, 0xFF}));
    push_key(SDL_SCANCODE_X, true);     // cross
    push_key(SDL_SCANCODE_RETURN, true);  // start
    pump_events();
    frame();
    // Buttons are active low and the low byte is sent first. Start is bit 0x0008, so the low byte
    // goes from 0xFF to 0xF7; cross is 0x4000, so the high byte goes from 0xFF to 0xBF.
    EXPECT_EQ(poll(), (Bytes{0xFF, 0x41, 0x5A, 0xF7, 0xBF}));
    push_key(SDL_SCANCODE_X, false);
    pump_events();
    frame();
    EXPECT_EQ(poll(), (Bytes{0xFF, 0x41, 0x5A, 0xF7, 0xFF}));
    // Without a window the pads read neutral.
    input_sample_frame(false);
    // Return has not been released, so the neutral answer can only come from the false argument.
    EXPECT_EQ(poll(), (Bytes{0xFF, 0x41, 0x5A, 0xFF, 0xFF}));
}

// A keyboard player is digital without configuration mode and its sticks stay neutral.
TEST_F(SamplingTest, KeyboardPlayerIsDigital) {
    // The third field asks for an analog pad, as in the gamepad tests below; the keyboard kind
    // overrides it.
    g_players[0] = PlayerInput{1, "", 1, 0, nullptr, -1, {}};
    refresh_player_devices();
    push_key(SDL_SCANCODE_LEFT, true);
    pump_events();
    frame();
    EXPECT_EQ(sio_get_pad_analog(0), 0);
    uint8_t s[4];
    sio_get_pad_sticks(0, s);
    EXPECT_EQ(Bytes(s, s + 4), (Bytes{0x80, 0x80, 0x80, 0x80}));
    // Left is bit 0x0080, which turns the low byte into 0x7F.
    EXPECT_EQ(poll(), (Bytes{0xFF, 0x41, 0x5A, 0x7F, 0xFF}));
    // Entering configuration mode is refused: the answer stays a plain digital poll.
    transfer({0x01, 0x43, 0x00, 0x01, 0x00});
    // A pad that had entered configuration mode would answer with id 0xF3 instead.
    EXPECT_EQ(poll()[1], 0x41);
}

TEST_F(SamplingTest, AnalogGamepadSticksAndKeyboardMerge) {
    // The virtual gamepad has to exist before refresh_player_devices(), which opens the device for
    // the player.
    VirtualPad vp;
    g_players[0] = PlayerInput{2, "", 1, 0, nullptr, -1, {}};
    refresh_player_devices();
    ASSERT_NE(g_players[0].gamepad, nullptr);
    vp.axis(SDL_CONTROLLER_AXIS_LEFTX, -32768);
    vp.axis(SDL_CONTROLLER_AXIS_RIGHTX, 32767);
    vp.button(SDL_CONTROLLER_BUTTON_DPAD_UP, true);
    // The key comes from the keyboard while the player's device is a gamepad, so circle and d-pad
    // up in the answer show both sources merged into one button word: 0xFFFF without 0x0010 and
    // 0x2000 is sent as 0xEF, 0xDF.
    push_key(SDL_SCANCODE_S, true);  // circle, bound for player 1
    pump_events();
    frame();
    EXPECT_EQ(sio_get_pad_analog(0), 1);
    // Right stick before the left one in the answer; the stick does not touch the d-pad bits.
    EXPECT_EQ(poll(kAnalogPoll), (Bytes{0xFF, 0x73, 0x5A, 0xEF, 0xDF, 0xFF, 0x80, 0x00, 0x80}));
}

TEST_F(SamplingTest, DigitalGamepadStickPressesTheDpad) {
    VirtualPad vp;
    // The same gamepad player with the third field 0, which makes the pad digital.
    g_players[0] = PlayerInput{2, "", 0, 0, nullptr, -1, {}};
    refresh_player_devices();
    vp.axis(SDL_CONTROLLER_AXIS_LEFTX, -32768);
    frame();
    EXPECT_EQ(sio_get_pad_analog(0), 0);
    // A digital pad has no stick bytes to send, so full left on the stick becomes the Left bit
    // (0x0080), and the stick values themselves stay centred at 0x80.
    EXPECT_EQ(poll(), (Bytes{0xFF, 0x41, 0x5A, 0x7F, 0xFF}));
    uint8_t s[4];
    sio_get_pad_sticks(0, s);
    EXPECT_EQ(Bytes(s, s + 4), (Bytes{0x80, 0x80, 0x80, 0x80}));
}

TEST_F(SamplingTest, HotPlugOpensAndClosesThePlayersGamepad) {
    g_players[1] = PlayerInput{2, "", 1, 0, nullptr, -1, {}};
    refresh_player_devices();
    EXPECT_EQ(g_players[1].gamepad, nullptr);
    EXPECT_EQ(sio_get_pad_connected(1), 1) << "the pad is plugged in while the gamepad is missing";
    {
        // The inner scope is the unplugging: its end destroys the virtual gamepad with B still
        // pressed, and the next pump_events() handles the removal.
        VirtualPad vp;
        pump_events();
        ASSERT_NE(g_players[1].gamepad, nullptr) << "opened on the gamepad-added event";
        EXPECT_EQ(g_players[1].joystick_id, vp.instance());
        EXPECT_EQ(std::string(g_players[1].guid).size(), 32u);
        vp.button(SDL_CONTROLLER_BUTTON_B, true);
        frame();
        // B on the gamepad is circle, bit 0x2000, so the word reads 0xDFFF.
        EXPECT_EQ(sio_get_pad_buttons_slot(1), 0xFFFF & ~0x2000);
    }
    pump_events();  // removed
    EXPECT_EQ(g_players[1].gamepad, nullptr);
    EXPECT_EQ(g_players[1].joystick_id, -1);
    // The slot keeps its last sample until the next frame, so a new one is needed before the held
    // B disappears.
    frame();
    EXPECT_EQ(sio_get_pad_buttons_slot(1), 0xFFFF);
}

TEST_F(SamplingTest, SameGuidForBothPlayersOpensTwoGamepads) {
    VirtualPad a, b;
    g_players[0] = PlayerInput{2, "", 1, 0, nullptr, -1, {}};
    refresh_player_devices();
    // The first refresh serves only to learn the guid that the virtual gamepads report. Everything
    // is then closed and both entries are rebuilt, so that the second refresh has to look up the
    // same guid twice.
    const std::string guid = g_players[0].guid;
    close_controller();
    g_players[0] = PlayerInput{2, "", 1, 0, nullptr, -1, {}};
    g_players[1] = PlayerInput{2, "", 1, 0, nullptr, -1, {}};
    std::snprintf(g_players[0].guid, 40, "%s", guid.c_str());
    std::snprintf(g_players[1].guid, 40, "%s", guid.c_str());
    refresh_player_devices();
    ASSERT_NE(g_players[0].gamepad, nullptr);
    ASSERT_NE(g_players[1].gamepad, nullptr);
    // The guid is equal for both, so only the joystick id tells the devices apart. The search for
    // the second player must pass over the gamepad the first one already holds.
    EXPECT_NE(g_players[0].joystick_id, g_players[1].joystick_id);
}

// Within 90 ms of a load the pads read neutral; until 700 ms they stay neutral while
// anything is held; after that input flows regardless.
TEST_F(SamplingTest, InputGuardAfterALoad) {
    g_players[0].kind = 1;
    refresh_player_devices();
    push_key(SDL_SCANCODE_X, true);
    pump_events();
    // Both limits are absolute times on the test's clock g_now, and the key is already down when
    // they are set.
    g_savestate_input_guard_min_until = g_now + 90;
    g_savestate_input_guard_max_until = g_now + 700;
    frame();
    EXPECT_EQ(sio_get_pad_buttons_slot(0), 0xFFFF);
    // At 100 ms the 90 ms minimum is over and the 700 ms maximum is not, so only the held key
    // keeps the pad neutral.
    g_now += 100;
    frame();
    EXPECT_EQ(sio_get_pad_buttons_slot(0), 0xFFFF) << "still held";
    push_key(SDL_SCANCODE_X, false);
    pump_events();
    frame();
    EXPECT_EQ(g_savestate_input_guard_max_until, 0u) << "released: the guard ends";
    push_key(SDL_SCANCODE_X, true);
    pump_events();
    // The clock has not moved since the 100 ms step, so a press that gets through before 700 ms
    // shows that the release ended the guard early.
    frame();
    EXPECT_EQ(sio_get_pad_buttons_slot(0), 0xFFFF & ~0x4000);

    g_savestate_input_guard_min_until = g_now + 90;
    g_savestate_input_guard_max_until = g_now + 700;
    // The clock lands exactly on the maximum, which already counts as past it. X is still held
    // from the step above.
    g_now += 700;
    frame();
    EXPECT_EQ(sio_get_pad_buttons_slot(0), 0xFFFF & ~0x4000) << "past 700 ms input flows while held";
}

uint32_t policy_answer = 3;
uint32_t policy(const PadPolicyQuery*) { return policy_answer; }

TEST_F(SamplingTest, ModPolicyChoosesTheModeOrIsRefused) {
    VirtualPad vp;
    g_players[0] = PlayerInput{2, "", 1, 0, nullptr, -1, {}};
    // Initial mode 2 means digital and has to win over the analog mode that the player entry asks
    // for.
    EXPECT_EQ(psx_mod_set_controller_presentation_policy(0, policy, 2, 0), 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(psx_mod_set_controller_presentation_policy(2, policy, 1, 0), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("player 2, initial mode 1"), std::string::npos);
    refresh_player_devices();
    EXPECT_EQ(sio_get_pad_analog(0), 0) << "the policy's initial mode";

    policy_answer = 2;
    frame();
    EXPECT_EQ(sio_get_pad_analog(0), 0);
    policy_answer = 3;
    testing::internal::CaptureStderr();
    frame();
    // The message counts players from one, so slot 0 is player 1. The refused answer falls back to
    // the player's own analog mode, hence the 0x73 below.
    EXPECT_NE(testing::internal::GetCapturedStderr().find("invalid mode 3 (player 1)"), std::string::npos);
    EXPECT_EQ(poll(kAnalogPoll)[1], 0x73) << "the requested mode, taken at the next exchange";
}

TEST_F(SamplingTest, NetplayCaptureOfOneSlot) {
    PsxNetPad pad{};
    // Slot 1 has no player, yet the zeroed structure comes back with 0xFFFF and 0x80: the capture
    // writes a neutral pad even when it returns 0.
    EXPECT_EQ(capture_pad_slot_exclusive(1, &pad, 0), 0);
    EXPECT_EQ(pad.buttons, 0xFFFF);
    EXPECT_EQ(pad.present, 0);
    EXPECT_EQ(pad.sticks[0], 0x80);
    g_players[0].kind = 1;
    push_key(SDL_SCANCODE_Z, true);  // square
    pump_events();
    // Neither refresh_player_devices() nor frame() runs here; the capture reads the keyboard
    // itself. Square is bit 0x8000.
    EXPECT_EQ(capture_pad_slot_exclusive(0, &pad, 0), 1);
    EXPECT_EQ(pad.buttons, 0xFFFF & ~0x8000);
    EXPECT_EQ(pad.analog, 0);
    EXPECT_EQ(pad.present, 1);
}

TEST_F(SamplingTest, OverrideWordDrivesPadOne) {
    g_players[0] = PlayerInput{2, "", 1, 0, nullptr, -1, {}};
    // No device refresh runs in this test, so the pad is plugged in by hand.
    sio_set_pad_connected(0, 1);
    apply_input_override_to_sio(0xFFFF & ~0x0020 & ~0x0010);  // right and up
    EXPECT_EQ(sio_get_pad_buttons_slot(0), 0xFFCF);
    EXPECT_EQ(poll(kAnalogPoll)[1], 0x73);
    uint8_t s[4];
    sio_get_pad_sticks(0, s);
    // The held directions also deflect a stick: right gives X 0xFF and up gives Y 0x00. This
    // getter returns the left stick first, unlike the poll answer.
    EXPECT_EQ(Bytes(s, s + 4), (Bytes{0xFF, 0x00, 0x80, 0x80}));
}

// The session's self-check and Start diagnostics see every sampled pad; the self-check's
// mash word replaces the players' input for the frame.
struct RecordedReports {
    // The hooks are lambdas without captures, so what they share with the test lives in statics,
    // which outlive a test and have to be reset by it.
    static std::vector<std::string>& lines() {
        static std::vector<std::string> l;
        return l;
    }
    static inline bool mash = false;
    static PadSampleReports table() {
        PadSampleReports r{};
        // Returning 0 leaves the word alone and the players' input stands; returning 1 replaces it
        // with 0xFFF7, which the reports print as 65527.
        r.selfcheck_mash_override = [](uint16_t* word) {
            if (!mash) return 0;
            *word = 0xFFFF & ~0x0008;  // Start
            return 1;
        };
        r.selfcheck_note_pad = [](uint32_t slot, uint16_t buttons, uint8_t, uint8_t, uint8_t, uint8_t, int analog) {
            lines().push_back("note " + std::to_string(slot) + " " + std::to_string(buttons) + " " +
                              std::to_string(analog));
        };
        r.start_consumer_enabled = [] { return 1; };
        // Each call advances the count, so tick 1 in both players' lines means that it is asked
        // once per frame, not once per pad.
        r.start_consumer_offline_frame = [] {
            static uint32_t n = 0;
            return ++n;
        };
        r.start_consumer_note = [](uint32_t port, uint32_t tick, uint16_t buttons) {
            lines().push_back("consumer " + std::to_string(port) + " " + std::to_string(tick) + " " +
                              std::to_string(buttons));
        };
        r.start_bisect_enabled = [] { return 1; };
        // The three middle values are written without separators, so "-1-1-1" is three times -1,
        // followed by the serial port's value.
        r.start_bisect_log = [](const char* path, uint32_t tick, int sdl, int cap, int deb, int sio, int, int, int) {
            lines().push_back(std::string("bisect ") + path + " " + std::to_string(tick) + " " + std::to_string(sdl) +
                              std::to_string(cap) + std::to_string(deb) + " " + std::to_string(sio));
        };
        return r;
    }
};

TEST_F(SamplingTest, SelfCheckAndStartDiagnosticsSeeEverySample) {
    RecordedReports::lines().clear();
    RecordedReports::mash = false;
    const PadSampleReports table = RecordedReports::table();
    pad_sampling_set_reports(&table);
    g_players[0].kind = 1;
    g_players[1].kind = 1;
    refresh_player_devices();
    push_key(SDL_SCANCODE_RETURN, true);  // start, player 1
    pump_events();
    frame();
    EXPECT_EQ(RecordedReports::lines(),
              (std::vector<std::string>{"note 0 65527 0", "consumer 0 1 65527", "bisect sio 1 -1-1-1 1",
                                        "note 1 65527 0", "consumer 1 1 65527"}))
        << "Return is Start for both keyboard players";

    RecordedReports::lines().clear();
    RecordedReports::mash = true;
    // With Return released, Start can reach pad 1 only through the mash word.
    push_key(SDL_SCANCODE_RETURN, false);
    pump_events();
    frame();
    EXPECT_EQ(sio_get_pad_buttons_slot(0), 0xFFF7) << "the mash word drives pad 1";
    // A mashed frame is noted for slot 0 alone, and neither Start diagnostic runs.
    EXPECT_EQ(RecordedReports::lines(), (std::vector<std::string>{"note 0 65527 0"}));
    // The hooks are taken out again so that they do not record the samples of later tests.
    pad_sampling_set_reports(nullptr);
}

TEST_F(SamplingTest, RumbleReachesThePlayersGamepadOnce) {
    VirtualPad vp;
    g_players[0] = PlayerInput{2, "", 1, 0, nullptr, -1, {}};
    refresh_player_devices();
    ASSERT_NE(g_players[0].gamepad, nullptr);
    // Enter configuration mode, map the motors, leave, then poll with motor bytes.
    transfer({0x01, 0x43, 0x00, 0x01, 0x00});
    // Command 0x4D assigns the bytes of a poll to motors: 0x00 puts the small motor on the first
    // byte, 0x01 the large one on the second, and 0xFF leaves a byte unused. The poll below
    // therefore sends 0x01 to the small motor and 0xC0 to the large one.
    transfer({0x01, 0x4D, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF});
    transfer({0x01, 0x43, 0x00, 0x00, 0x00, 0, 0, 0, 0});
    transfer({0x01, 0x42, 0x00, 0x01, 0xC0, 0, 0, 0, 0});
    uint8_t small = 0, large = 0;
    sio_get_pad_rumble(0, &small, &large);
    ASSERT_EQ(large, 0xC0);
    testing::internal::CaptureStdout();
    input_forward_rumble();
    input_forward_rumble();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(g_players[0].rumble[1], 0xC0);
    // The virtual gamepad has no motors: the refusal is told once.
    const std::string told = "controller for slot 0 rejected rumble";
    const size_t first = out.find(told);
    EXPECT_NE(first, std::string::npos) << out;
    // If the message was not found at all, first + 1 wraps to 0 and this search also finds
    // nothing, so only the check above fails.
    EXPECT_EQ(out.find(told, first + 1), std::string::npos) << out;
}

// With PSX_DEV_INPUT player 1 listens to every gamepad: its pad stays plugged in without a
// device of its own, and any gamepad drives it.
TEST_F(SamplingTest, DeveloperSwitchListensToEveryGamepad) {
    kv_test::set_switch("PSX_DEV_INPUT", "1");
    // Needed after each change of the switch and before the next refresh, here and at the end of
    // the test.
    dev_any_input_forget();
    VirtualPad vp;
    refresh_player_devices();
    EXPECT_EQ(sio_get_pad_connected(0), 1);
    EXPECT_EQ(g_players[0].gamepad, nullptr);
    vp.button(SDL_CONTROLLER_BUTTON_Y, true);
    vp.axis(SDL_CONTROLLER_AXIS_LEFTY, 32767);
    frame();
    // Y is triangle, bit 0x1000, which makes the high byte 0xEF. The left stick's Y is the last
    // byte, 0xFF for fully down.
    EXPECT_EQ(poll(kAnalogPoll), (Bytes{0xFF, 0x73, 0x5A, 0xFF, 0xEF, 0x80, 0x80, 0x80, 0xFF}));
    kv_test::set_switch("PSX_DEV_INPUT", nullptr);
    dev_any_input_forget();
    refresh_player_devices();
    EXPECT_EQ(sio_get_pad_connected(0), 0);
}

// Start-up reads the three binding files beside the program and plugs the players in.
TEST_F(SamplingTest, StartupReadsTheBindingFiles) {
    TempDir dir;
    // The bad name stands on the third line, the number the message must give. The valid line
    // before it still takes effect: cross is entry 4 of the map, and its source becomes SDL button
    // 3, which is Y.
    dir.write("input.ini", "[mapping]\ncross = y\ncircle = warp\n");
    dir.write("config.ini", "[KeyMap]\nRewind = F10\n");
    InputSettings s;
    s.exe_dir = dir.path().string();
    s.device[0] = "keyboard";
    s.device[1] = "03000000de280000ff11000001000000";
    s.pad_mode[1] = 1;
    // Above the largest SDL axis value, so start-up has to clamp it to 32767.
    s.anti_deadzone = 40000;
    s.open_gamepads = false;
    testing::internal::CaptureStderr();
    input_startup(s);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("input.ini:3: unknown gamepad input 'warp' for circle"), std::string::npos) << err;
    EXPECT_TRUE(std::filesystem::exists(dir / "keybinds.ini")) << "written when missing";
    EXPECT_EQ(controller_map[4].sources.size(), 1u);
    EXPECT_EQ(controller_map[4].sources[0].code, 3);
    EXPECT_EQ(controller_anti_deadzone, 32767);
    // The key map is asked with a made-up keyboard state, so no key event is needed to check that
    // F10 is bound.
    uint8_t keys[SDL_NUM_SCANCODES] = {};
    keys[SDL_SCANCODE_F10] = 1;
    EXPECT_EQ(host_keymap_down(HK_REWIND, keys, 0), 1);
    EXPECT_EQ(g_players[0].kind, 1);
    EXPECT_EQ(g_players[1].kind, 2);
    EXPECT_STREQ(g_players[1].guid, "03000000de280000ff11000001000000");
    EXPECT_EQ(sio_get_pad_connected(0), 1);
    EXPECT_EQ(sio_get_pad_connected(1), 1);
    EXPECT_EQ(sio_get_pad_analog(0), 0) << "keyboard players are digital";
    EXPECT_EQ(sio_get_pad_analog(1), 1);
}

}  // namespace
}  // namespace input_test
