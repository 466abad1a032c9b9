// The slot menu and rewind browser pictures, checked by pixel probes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "savestate/menu.h"
#include "savestate/rewind.h"
#include "savestate/savestate_services.h"
#include "savestate/slots.h"
#include "tests/savestate/state_fixture.h"
#include "tests/support/switch_env.h"

namespace fs = std::filesystem;

namespace {

// Draws the slot menu and the rewind panel into memory and probes them through a small view that
// borrows the overlay's pixels and does not free them. Each fixture powers the machine on,
// configures its feature and undoes that in TearDown, because the menu, slot and rewind state is
// global. Flat areas are compared exactly, while text is checked by a minimum count of pixels in
// its colour, so the probes do not depend on exact glyph shapes.
struct Image {
    const uint32_t* px = nullptr;
    int w = 0, h = 0;
    // Rows are stored one after another without padding. There is no bounds check, so callers must
    // keep x and y inside w and h; count has the same requirement for its whole rectangle.
    uint32_t at(int x, int y) const { return px[y * w + x]; }
    // Count of pixels of `color` in the rectangle.
    int count(int x, int y, int cw, int ch, uint32_t color) const {
        int n = 0;
        for (int j = y; j < y + ch; ++j)
            for (int i = x; i < x + cw; ++i) n += at(i, j) == color;
        return n;
    }
};

// Colours are 32-bit with alpha in the top byte, then red, green and blue.
constexpr uint32_t kAccent = 0xFFFFD24Du;

class MenuImage : public ::testing::Test {
protected:
    void SetUp() override {
        savestate_test::bring_up();
        // The process id keeps test processes that run at the same time out of each other's slot
        // folders.
        root = fs::path(::testing::TempDir()) / ("ss_menu_" + std::to_string(getpid()));
        fs::remove_all(root);
        savestate_reset_for_tests();
        savestate_configure(root.c_str(), savestate_test::kBios, savestate_test::kEntry, "openbios", 0);
    }
    void TearDown() override {
        psx_savestate_menu_set_state(0, 0);
        savestate_reset_for_tests();
        fs::remove_all(root);
    }
    // Opens the menu on the given slot and fetches its picture. The menu stays open afterwards;
    // TearDown closes it.
    Image draw(int slot) {
        psx_savestate_menu_set_state(1, slot);
        Image im;
        EXPECT_EQ(psx_savestate_menu_overlay_image(&im.px, &im.w, &im.h), 1);
        return im;
    }
    fs::path root;
};

TEST_F(MenuImage, SelectionRowFollowsTheSlot) {
    // The selected card is outlined in the accent colour: row 0 for slot 0, the middle for
    // slot 5, the last for slot 11.
    const struct {
        // Slot 15 must look like slot 11, with the selection staying in the bottom row.
        int slot, row;
    } cases[] = {{0, 0}, {5, 1}, {11, 2}, {15, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.slot);
        const Image im = draw(c.slot);
        ASSERT_EQ(im.w, 640);
        ASSERT_EQ(im.h, 480);
        for (int r = 0; r < 3; ++r) {
            // Cards start at y 58, 172 and 286. Comparing two booleans below checks both
            // directions: the selected row has the accent outline and the other two do not.
            const int y0 = 58 + 114 * r;
            EXPECT_EQ(im.at(28, y0) == kAccent, r == c.row) << "row " << r;
            EXPECT_EQ(im.at(300, y0 + 50), r == c.row ? 0xFF2B2830u : 0xFF191D27u);
        }
        // The top and bottom bands share one colour, and the area between them has another.
        EXPECT_EQ(im.at(5, 5), 0xFF171B25u);
        EXPECT_EQ(im.at(5, 300), 0xFF0F1118u);
        EXPECT_EQ(im.at(5, 470), 0xFF171B25u);
    }
    psx_savestate_menu_set_state(0, 0);
    Image closed;
    EXPECT_EQ(psx_savestate_menu_overlay_image(&closed.px, &closed.w, &closed.h), 0);
    EXPECT_EQ(closed.px, nullptr);
}

TEST_F(MenuImage, SlotsShowThumbnailsOrTheEmptyCard) {
    // Slot 1 (second row when slot 1 is selected) gets a thumbnail of solid red; slot 2 has
    // a state file but no thumbnail.
    std::vector<uint32_t> file(3 + 128 * 96, 0xFFFF0000u);
    file[0] = PSX_THUMB_MAGIC;
    file[1] = 128;
    file[2] = 96;
    char path[600];
    ASSERT_EQ(savestate_slot_path(1, path, sizeof path), 1);
    std::string thumb(path);
    // The thumbnail sits beside the state file, under the same name with its last four characters
    // replaced.
    thumb.replace(thumb.size() - 4, 4, ".thumb");
    std::ofstream(thumb, std::ios::binary).write(reinterpret_cast<char*>(file.data()), file.size() * 4);
    ASSERT_EQ(savestate_slot_path(2, path, sizeof path), 1);
    std::ofstream(path) << "state";
    const Image im = draw(1);
    const int y1 = 58 + 114, y2 = 58 + 228;
    // The picture must fill the whole 136 by 102 area. Both sides of 128 by 96 grow by the same
    // factor, 1.0625, so the shape is kept.
    EXPECT_EQ(im.count(146, y1 + 3, 136, 102, 0xFFFF0000u), 136 * 102);
    EXPECT_EQ(im.at(150, y2 + 10), 0xFF242A35u) << "empty thumbnail area";
    EXPECT_EQ(im.at(146, y2 + 3), 0xFF3A4352u);
    EXPECT_GT(im.count(197, y2 + 46, 24, 8, 0xFF707887u), 10) << "NEW";
    // The time line: a saved slot shows a date, an unsaved one "NEW SLOT"; both are text.
    EXPECT_GT(im.count(306, y2 + 42, 128, 8, 0xFFB2B8C2u), 30);
    // Characters are 8 pixels wide: the 8 of "NEW SLOT" need 64 pixels.
    EXPECT_GT(im.count(306, y1 + 42, 64, 8, 0xFFFFFFFFu), 20) << "the selected slot's time in white";
    // Footer glyphs: the cross and the circle with its hole in the band colour.
    EXPECT_EQ(im.at(132 + 3, 426 + 1), 0xFF5FA8FFu);
    EXPECT_EQ(im.at(328 + 9, 426 + 7), 0xFF171B25u);
    EXPECT_EQ(im.at(328 + 9 + 7, 426 + 7), 0xFFFF6B6Bu);
    EXPECT_EQ(im.at(32 + 9, 426 + 7), 0xFFD7DCE6u);
}

class PanelImage : public ::testing::Test {
protected:
    void SetUp() override {
        savestate_test::bring_up();
        cpu = g_psx_cpu;
        savestate_test::scribble(&cpu, 5);
        psx_rewind_reset_for_tests();
        // The switches are set before the configure call, and TearDown clears them so that later
        // tests do not inherit them.
        kv_test::set_switch("PSX_REWIND", "1");
        kv_test::set_switch("PSX_REWIND_INTERVAL", "1");
        testing::internal::CaptureStderr();
        psx_rewind_configure(savestate_test::kBios, savestate_test::kEntry);
        testing::internal::GetCapturedStderr();
    }
    void TearDown() override {
        kv_test::set_switch("PSX_REWIND", nullptr);
        kv_test::set_switch("PSX_REWIND_INTERVAL", nullptr);
        psx_rewind_reset_for_tests();
    }
    // Toggles the panel and ticks it twice. The second tick is 500 later, which gives the slide-in
    // time to finish before the picture is fetched.
    Image open_panel(uint64_t now) {
        psx_rewind_toggle();
        psx_rewind_present_tick(now);
        psx_rewind_present_tick(now + 500);
        Image im;
        EXPECT_EQ(psx_rewind_overlay_image(&im.px, &im.w, &im.h), 1);
        return im;
    }
    CPUState cpu{};
};

TEST_F(PanelImage, EmptyListShowsNoCards) {
    const Image im = open_panel(1000);
    ASSERT_EQ(im.w, 640);
    ASSERT_EQ(im.h, 176);
    // An exact count over the whole strip: a single pixel of a card among the 76800 would fail it.
    EXPECT_EQ(im.count(0, 17, 640, 120, 0xE0101218u), 640 * 120) << "no cards";
    EXPECT_GT(im.count(120, 8, 128, 8, 0xFF888888u), 40) << "NO SNAPSHOTS YET";
    EXPECT_GT(im.count(12, 8, 48, 8, kAccent), 40) << "REWIND";
    EXPECT_GT(im.count(512, 159, 64, 8, 0xFFAAAAAAu), 20) << "F8 MENU";
}

TEST_F(PanelImage, StripKeepsTheSelectionAtX260) {
    for (int f = 0; f < 50; ++f) {
        // With the interval at 1, each noted frame followed by a poll adds one snapshot, hence 50
        // entries.
        psx_rewind_note_frame();
        psx_rewind_poll(&cpu, cpu.pc);
    }
    ASSERT_EQ(psx_rewind_count(), 50u);
    Image im = open_panel(1000);  // the newest is selected
    EXPECT_EQ(im.at(257, 17), kAccent) << "the selected card's frame";
    // The selected card covers x 260 to 379 and its frame the 3 pixels on either side, so x 383 is
    // the first column of background.
    EXPECT_EQ(im.at(260 + 120 + 3, 60), 0xE0101218u) << "nothing right of the newest";
    EXPECT_EQ(im.at(639, 60), 0xE0101218u);
    EXPECT_EQ(im.at(260 - 106 - 1, 27), 0xFF3A3A3Au) << "the previous card's frame";
    // The first entry selected: the next cards from x 390 onwards.
    for (int i = 0; i < 60; ++i) psx_rewind_move(-1);
    ASSERT_EQ(psx_rewind_selected(), 0);
    ASSERT_EQ(psx_rewind_overlay_image(&im.px, &im.w, &im.h), 1);
    EXPECT_EQ(im.at(257, 17), kAccent);
    EXPECT_EQ(im.at(389, 27), 0xFF3A3A3Au);
    EXPECT_EQ(im.at(100, 60), 0xE0101218u) << "nothing left of the first";
    EXPECT_NE(im.at(620, 60), 0xE0101218u) << "cards reach the right edge";
    // Closed and slid out: no picture.
    psx_rewind_cancel();
    // Cancelling only starts the slide-out. The later tick lets it finish, after which the overlay
    // reports no image.
    psx_rewind_present_tick(5000);
    psx_rewind_present_tick(5200);
    EXPECT_EQ(psx_rewind_overlay_image(&im.px, &im.w, &im.h), 0);
}

}  // namespace
