// Source lists of "input.ini", stick conversion, and gamepads read through the maps (SDL
// virtual gamepads).
#include "host/input/controller_map.h"
#include "host/input/pad_sampling.h"
#include "tests/input/input_fixture.h"

namespace input_test {
namespace {

using Sources = std::vector<ControllerSource>;
// First field of a ControllerSource in the expected lists: 1 goes with an SDL button number, 2
// with an axis number in its positive direction, 3 with an axis in its negative direction.
constexpr int32_t B = 1, P = 2, N = 3;

// Names are trimmed and matched without regard to case, and repeats are kept. A stick axis needs a
// sign, so a bare "leftx" yields nothing, while a bare trigger name means its positive direction.
// A sign after a button or a stick direction is ignored: "lsup+" is still axis 1 negative, because
// SDL's Y axis grows downwards.
TEST(SourceList, Grammar) {
    struct Case {
        const char* text;
        Sources want;
    } cases[] = {
        {"A, B", {{B, 0}, {B, 1}}},
        {"  LeftX-  ", {{N, 0}}},
        {"leftx", {}},
        {"lt", {{P, 4}}},
        {"lefttrigger-", {{N, 4}}},
        {"none", {}},
        {"", {}},
        {"disabled, a", {{B, 0}}},
        {"dpup, dpadup", {{B, 11}, {B, 11}}},
        {"a+", {{B, 0}}},
        {"lsup+", {{N, 1}}},
        {"rsright", {{P, 2}}},
        {"view, menu, guide", {{B, 4}, {B, 6}, {B, 5}}},
        {"rb, l1", {{B, 10}, {B, 9}}},
        {"misc1", {{B, 15}}},           // SDL's own button name
        {"righty+", {{P, 3}}},
        {"triggerright", {}},           // names nothing
        {"-", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_source_list(c.text), c.want) << c.text;
    // Rejected names are collected in list order, and a bad name does not stop the ones after it
    // from being read.
    std::vector<std::string> unknown;
    parse_source_list("a, frob, leftx, b", &unknown);
    EXPECT_EQ(unknown, (std::vector<std::string>{"frob", "leftx"}));
}

TEST(StickConversion, DeadzoneAndAntiDeadzone) {
    struct Case {
        int32_t x, y, dz, anti;
        uint8_t ox, oy;
    } cases[] = {
        {16384, 0, 3277, 0, 0xB8, 0x80}, {32767, 0, 3277, 0, 0xFF, 0x80}, {-32768, 0, 3277, 0, 0x00, 0x80},
        {3000, 0, 3277, 0, 0x80, 0x80},  {4000, 0, 3277, 8000, 0xA1, 0x80}, {0, 0, 0, 0, 0x80, 0x80},
        {0, -32768, 3277, 0, 0x80, 0x00}, {32767, 0, 32767, 0, 0x80, 0x80},  {-32768, -32768, 3277, 0, 0x25, 0x25},
    };
    for (const Case& c : cases) {
        uint8_t x = 0, y = 0;
        psx_stick_to_dualshock(c.x, c.y, c.dz, c.anti, &x, &y);
        EXPECT_EQ(x, c.ox) << c.x << "," << c.y << " dz " << c.dz << " anti " << c.anti;
        EXPECT_EQ(y, c.oy) << c.x << "," << c.y << " dz " << c.dz << " anti " << c.anti;
    }
}

using GamepadTest = InputTest;

TEST_F(GamepadTest, ButtonsAxesAndTriggersThroughTheMap) {
    VirtualPad vp;
    SDL_GameController* pad = SDL_GameControllerOpen(vp.device_index());
    ASSERT_NE(pad, nullptr);
    // The button word is active low: a pressed button clears its bit, so no gamepad and an idle
    // gamepad both read 0xFFFF.
    EXPECT_EQ(controller_pad_buttons(controller_map, nullptr, false, 0), 0xFFFF);
    EXPECT_EQ(controller_pad_buttons(controller_map, pad, false, 0), 0xFFFF);
    vp.button(SDL_CONTROLLER_BUTTON_A, true);
    vp.button(SDL_CONTROLLER_BUTTON_START, true);
    // Cross is bit 0x4000 and start is bit 0x0008.
    EXPECT_EQ(controller_pad_buttons(controller_map, pad, false, 0), 0xFFFF & ~0x4000 & ~0x0008);
    vp.button(SDL_CONTROLLER_BUTTON_A, false);
    vp.button(SDL_CONTROLLER_BUTTON_START, false);

    // Left stick fully left: the d-pad on a digital pad, nothing in the word on an analog one.
    vp.axis(SDL_CONTROLLER_AXIS_LEFTX, -32768);
    EXPECT_EQ(controller_pad_buttons(controller_map, pad, false, 0), 0xFFFF & ~0x0080);
    EXPECT_EQ(controller_pad_buttons(controller_map, pad, true, 0), 0xFFFF);
    // Back to the centre, or the digital words below would also have 0x0080 cleared.
    vp.axis(SDL_CONTROLLER_AXIS_LEFTX, 0);

    // Cross on the left trigger: pressed past the threshold only.
    ControllerMap m = controller_map;
    // The change goes to a copy, so the global map keeps its default cross entry.
    apply_sources_to_map(m, "cross", "lefttrigger");
    // SDL maps the joystick range -32768..32767 onto 0..32767 for a trigger, so 6000 above the
    // bottom reads as about 3000.
    vp.axis(SDL_CONTROLLER_AXIS_TRIGGERLEFT, -32768 + 2 * 3000);  // about 3000 on the trigger
    EXPECT_EQ(controller_pad_buttons(m, pad, false, 0), 0xFFFF);
    vp.axis(SDL_CONTROLLER_AXIS_TRIGGERLEFT, 32767);
    // Two bits clear, because the entry behind 0x0100 still lists the same trigger: one input may
    // feed several buttons.
    EXPECT_EQ(controller_pad_buttons(m, pad, false, 0), 0xFFFF & ~0x4000 & ~0x0100);
    SDL_GameControllerClose(pad);
}

TEST_F(GamepadTest, SticksFromAxesOrFromTheEntries) {
    VirtualPad vp;
    g_players[0].kind = 2;
    // The virtual pad must be attached before this call, which gives player 1 its gamepad.
    refresh_player_devices();
    ASSERT_NE(g_players[0].gamepad, nullptr);
    uint8_t s[4];
    vp.axis(SDL_CONTROLLER_AXIS_LEFTX, -32768);
    vp.axis(SDL_CONTROLLER_AXIS_RIGHTY, 32767);
    // The bytes come out as left X, left Y, right X, right Y, with 0x80 as the centre.
    pad_sticks_for(g_players[0], 1, s);
    EXPECT_EQ(s[0], 0x00);
    EXPECT_EQ(s[1], 0x80);
    EXPECT_EQ(s[2], 0x80);
    EXPECT_EQ(s[3], 0xFF);

    // ls_left moved to the d-pad: the left stick bytes come from the entries.
    apply_sources_to_map(controller_map, "ls_left", "dpleft");
    pad_sticks_for(g_players[0], 1, s);
    EXPECT_EQ(s[0], 0x80) << "the physical stick no longer drives X";
    vp.button(SDL_CONTROLLER_BUTTON_DPAD_LEFT, true);
    pad_sticks_for(g_players[0], 1, s);
    EXPECT_EQ(s[0], 0x00);
}

TEST_F(GamepadTest, InputIniMapsPerDeviceAndReportsUnknownNames) {
    const std::string text =
        "[controller]\n"
        "deadzone = 99999\n"
        "[mapping]\n"
        "cross = b\n"
        "circle = frob\n"           // 5: unknown input, entry kept
        "jump = a\n"                // 6: unknown button
        "[mapping.0300abcd]\n"
        "cross = x, y\n";
    testing::internal::CaptureStderr();
    // The result counts the two lines that were reported, 5 and 6. The oversized deadzone is
    // clamped to 32767 without counting as a problem.
    EXPECT_EQ(controller_maps_load_input_text(text, "input.ini"), 2);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("input.ini:5: unknown gamepad input 'frob' for circle"), std::string::npos) << err;
    EXPECT_NE(err.find("input.ini:6: unknown button 'jump'"), std::string::npos) << err;
    EXPECT_EQ(controller_deadzone, 32767);
    EXPECT_EQ(controller_map[4].sources, (Sources{{B, 1}}));
    EXPECT_EQ(controller_map[5].sources, (Sources{{B, 1}})) << "circle keeps its default";
    // The second field is what selects a [mapping.<id>] section; this one matches the section in
    // the text.
    PlayerInput p{2, "0300abcd", 1, 0, nullptr, -1, {}};
    EXPECT_EQ(controller_map_for(p)[4].sources, (Sources{{B, 2}, {B, 3}}));
    EXPECT_EQ(controller_map_for(p)[5].sources, (Sources{{B, 1}})) << "a device map starts as the global one";
    PlayerInput q{2, "ffff", 1, 0, nullptr, -1, {}};
    // Comparing addresses shows that a device without a section of its own gets the global map
    // itself, not a copy.
    EXPECT_EQ(&controller_map_for(q), &controller_map);

    // A line before any section still counts here, and switching off empties the entries for both
    // the global map and the listed device.
    controller_maps_load_input_text("enabled = off\n", "input.ini");
    EXPECT_TRUE(controller_map[0].sources.empty());
    EXPECT_TRUE(controller_map_for(p)[4].sources.empty());
}

}  // namespace
}  // namespace input_test
