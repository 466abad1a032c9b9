// The save-state menu and the rewind browser in the real program's window: keys sent to the
// window open them, move, save, load and close, and the X window shows the menu's picture
// over the paused game (software and OpenGL presentation).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/temp_dir.h"
#include "tests/window/program_util.h"

namespace {

using window_test::Child;
using window_test::Image;
using window_test::wait_for;

// Colours of the menu picture and the rewind panel (RGB).
constexpr uint32_t kBand = 0x171B25, kCard = 0x191D27, kCardSelected = 0x2B2830, kEmptyThumb = 0x242A35,
                   kAccent = 0xFFD24D;

uint32_t rgb_at(const Image& im, int x, int y) {
    if (x < 0 || y < 0 || x >= im.w || y >= im.h) return 0xFFFFFFFFu;
    const size_t i = (size_t(y) * size_t(im.w) + size_t(x)) * 3;
    return uint32_t(im.rgb[i]) << 16 | uint32_t(im.rgb[i + 1]) << 8 | im.rgb[i + 2];
}

// The menu covers the whole window: the centre of its pixel (x, y).
uint32_t menu_at(const Image& im, int x, int y) {
    return rgb_at(im, (2 * x + 1) * im.w / 1280, (2 * y + 1) * im.h / 960);
}

// The rewind panel spans the width and slides up to H * 176 / 480 rows from the bottom.
uint32_t panel_at(const Image& im, int x, int y) {
    const int u = im.h * 176 / 480;
    return rgb_at(im, (2 * x + 1) * im.w / 1280, im.h - u + (2 * y + 1) * u / 352);
}

// A point inside the card of menu row r, clear of its text and thumbnail, and one inside its
// thumbnail area clear of the outline.
uint32_t card(const Image& im, int row) { return menu_at(im, 100, 58 + 114 * row + 80); }
uint32_t thumb(const Image& im, int row) { return menu_at(im, 170, 58 + 114 * row + 20); }
bool menu_shown(const Image& im) { return menu_at(im, 600, 8) == kBand && menu_at(im, 300, 470) == kBand; }
// The left edge of the selected entry's 3-pixel accent frame.
bool rewind_shown(const Image& im) { return panel_at(im, 258, 65) == kAccent; }

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(ProgramMenus, KeysDriveTheSaveStateMenuAndTheRewindBrowserInTheWindow) {
    for (const char* renderer : {"software", "opengl"}) {
        SCOPED_TRACE(renderer);
        const std::string title = std::string("kv-program-menus-") + renderer;
        TempDir dir;
        const std::string shot = (dir / "shot.png").string();
        Child child;
        child.pid = window_test::start_program(dir.path(), shot, title,
                                                  {"--renderer", renderer, "--memcard-dir", dir.path().string()},
                                                  {{"PSX_REWIND", "1"}, {"PSX_POST_LOAD_PROBE", "1"}}, 60);
        ASSERT_GT(child.pid, 0);
        Image png;
        ASSERT_TRUE(wait_for([&] { return window_test::load_png(shot, png); }, 120))
            << TempDir::read(dir / "stderr.txt");
        const auto err = [&] { return TempDir::read(dir / "stderr.txt"); };
        const auto key = [&](const char* name) {
            ASSERT_TRUE(window_test::send_key_named(title, name, true)) << name;
            std::this_thread::sleep_for(std::chrono::milliseconds(120));
            ASSERT_TRUE(window_test::send_key_named(title, name, false)) << name;
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        };
        Image cap;
        std::string why;
        // Captures the window until `shown` holds of it.
        const auto until = [&](auto shown) {
            return wait_for([&] { return window_test::capture_window("-name " + title, cap, &why) && shown(cap); },
                            20);
        };

        // F7 opens the menu on slot 1, the first row selected and every thumbnail empty.
        key("F7");
        ASSERT_TRUE(until([](const Image& im) {
            return menu_shown(im) && card(im, 0) == kCardSelected && card(im, 1) == kCard && thumb(im, 1) == kEmptyThumb;
        })) << why << " band=" << std::hex << menu_at(cap, 600, 8) << " card0=" << card(cap, 0);
        // Right selects slot 2 in the second row.
        key("Right");
        ASSERT_TRUE(until([](const Image& im) { return card(im, 0) == kCard && card(im, 1) == kCardSelected; }))
            << why << std::hex << " card0=" << card(cap, 0) << " card1=" << card(cap, 1);
        // S saves it and closes the menu; the game runs on and the slot is written.
        key("s");
        ASSERT_TRUE(wait_for([&] { return err().find("savestate: SAVED slot 2 @") != std::string::npos; }, 30))
            << err();
        ASSERT_TRUE(until([](const Image& im) { return !menu_shown(im); })) << why;
        // Opened again, slot 2 shows its thumbnail; Return loads it.
        key("F7");
        ASSERT_TRUE(until([](const Image& im) {
            return menu_shown(im) && card(im, 1) == kCardSelected && thumb(im, 1) != kEmptyThumb &&
                   thumb(im, 0) == kEmptyThumb;
        })) << why << std::hex << " thumb1=" << thumb(cap, 1);
        key("Return");
        ASSERT_TRUE(wait_for([&] { return err().find("savestate: LOADED slot 2 ->") != std::string::npos; }, 30))
            << err();
        // The probe follows the frames after the load.
        ASSERT_TRUE(wait_for([&] { return err().find("post_load_probe #2: ") != std::string::npos; }, 30)) << err();

        // F8 slides the rewind browser up with the newest entry framed; Left and Return load
        // the entry before it, and the program goes on from there.
        key("F8");
        ASSERT_TRUE(until(rewind_shown)) << why << std::hex << " frame=" << panel_at(cap, 258, 65);
        key("Left");
        key("Return");
        ASSERT_TRUE(wait_for([&] { return count_of(err(), "post_load_probe armed") >= 2; }, 30)) << err();
        ASSERT_TRUE(until([](const Image& im) { return !rewind_shown(im); })) << why;

        // A window close while the menu is open ends the program as a close does elsewhere.
        key("F7");
        ASSERT_TRUE(until(menu_shown)) << why;
        int st = 0;
        ASSERT_TRUE(window_test::close_and_wait(child, title, &st)) << "still running";
        ASSERT_TRUE(WIFEXITED(st));
        EXPECT_EQ(WEXITSTATUS(st), 0) << err();
        const std::string report = TempDir::read(dir / "psx_last_run_report.json");
        EXPECT_NE(report.find("\"exit_origin\": \"sdl_window_close\""), std::string::npos) << report;
    }
}

}  // namespace
