// The program in a window driven by real key presses (xdotool through the X server): holding
// Left moves the demo's object, which the screenshot shows; the place is saved on the memory
// card, and a second run of the program shows the object where the first left it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "guest/demo/demo.h"
#include "tests/support/temp_dir.h"
#include "tests/window/program_util.h"

namespace {

using window_test::Child;
using window_test::Image;
using window_test::wait_for;

constexpr const char* kTitle = "kv-program-keys-test";

// What an xdotool command prints; nullopt when it fails.
std::optional<std::string> xdotool(const std::string& args) {
    std::FILE* p = popen(("xdotool " + args + " 2>/dev/null").c_str(), "r");
    if (!p) return std::nullopt;
    std::string out;
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    return pclose(p) == 0 ? std::optional<std::string>(out) : std::nullopt;
}

// The place the demo printed for its object at the end of its last finished run (x, y), or
// (-1, -1).
std::pair<int, int> last_object(const std::string& out) {
    const std::string key = std::string(DEMO_OBJECT_TEXT) + " ";
    const size_t at = out.rfind(key);
    int x = -1, y = -1;
    if (at == std::string::npos || std::sscanf(out.c_str() + at + key.size(), "%d,%d", &x, &y) != 2) return {-1, -1};
    return {x, y};
}

bool is_object_colour(const Image& im, int x, int y) {
    const uint8_t* p = &im.rgb[(size_t(y) * size_t(im.w) + size_t(x)) * 3];
    return p[0] >= 240 && p[1] <= 16 && p[2] >= 240;
}

// The object's centre in the demo's 320 x 240 picture, found on the screenshot: the first
// square of its colour nearly the object's size (the window's scaling may blend its edges).
// (-1, -1) when there is none.
std::pair<int, int> find_object(const Image& im) {
    const int scale = im.w / 320, size = DEMO_OBJECT_SIZE;
    if (scale < 1 || im.h < 240 * scale) return {-1, -1};
    auto at = [&](int x, int y) {
        return x < 320 && y < 240 && is_object_colour(im, x * scale + scale / 2, y * scale + scale / 2);
    };
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 320; ++x) {
            bool whole = true;
            for (int dy = 0; dy < size - 4 && whole; ++dy)
                for (int dx = 0; dx < size - 4 && whole; ++dx) whole = at(x + dx, y + dy);
            if (!whole) continue;
            int right = x, bottom = y;
            while (at(right + 1, y)) ++right;
            while (at(x, bottom + 1)) ++bottom;
            if (right - x + 1 > size || bottom - y + 1 > size) return {-1, -1};
            return {(x + right + 1) / 2, (y + bottom + 1) / 2};
        }
    return {-1, -1};
}

bool near(std::pair<int, int> seen, int x, int y) { return std::abs(seen.first - x) <= 1 && std::abs(seen.second - y) <= 1; }

// One run of the program with the card folder `cards`, a screenshot of frame 90 at `shot`.
struct ProgramRun {
    TempDir dir;
    Child child;
    std::string shot = (dir / "shot.png").string();
    std::string out() const { return TempDir::read(dir / "stdout.txt"); }
    std::string err() const { return TempDir::read(dir / "stderr.txt"); }
};

void start(ProgramRun& r, const std::string& cards) {
    r.child.pid = window_test::start_program(r.dir.path(), r.shot, kTitle,
                                                {"--renderer", "software", "--memcard-dir", cards}, {}, 90);
}

}  // namespace

TEST(ProgramKeys, HeldKeyMovesTheObjectAndTheSaveKeepsItsPlace) {
    TempDir cards;
    int first_x = -1;
    {
        SCOPED_TRACE("first run: Left held");
        ProgramRun r;
        start(r, cards.path().string());
        ASSERT_GT(r.child.pid, 0);
        // The key goes down as soon as the window shows, long before the demo's first frame.
        std::optional<std::string> id;
        ASSERT_TRUE(wait_for(
            [&] { return (id = xdotool(std::string("search --onlyvisible --name ") + kTitle)) && !id->empty(); }, 120))
            << r.err();
        // A window can be listed a moment before the server lets it take the focus.
        const std::string win = id->substr(0, id->find('\n'));
        ASSERT_TRUE(wait_for([&] { return xdotool("windowfocus --sync " + win).has_value(); }, 30))
            << "cannot focus window " << win;
        ASSERT_TRUE(xdotool("keydown Left"));
        const bool saved = wait_for(
            [&] { return r.out().find(DEMO_SAVE_TEXT " written run 1\n") != std::string::npos; }, 180);
        xdotool("keyup Left");
        ASSERT_TRUE(saved) << r.out() << r.err();
        EXPECT_NE(r.out().find(DEMO_SAVE_TEXT " none yet\n"), std::string::npos) << r.out();
        // Every frame the key was down moved the object one step left.
        const auto [x, y] = last_object(r.out());
        EXPECT_EQ(y, DEMO_OBJECT_START_Y);
        EXPECT_LT(x, DEMO_OBJECT_START_X) << r.out();
        EXPECT_EQ((DEMO_OBJECT_START_X - x) % DEMO_OBJECT_STEP, 0);
        // Frame 90 is one of the demo's: the object is drawn left of where it started.
        Image png;
        ASSERT_TRUE(wait_for([&] { return window_test::load_png(r.shot, png); }, 60));
        const auto seen = find_object(png);
        EXPECT_GT(seen.first, 0) << "no object on the screenshot";
        EXPECT_LT(seen.first, DEMO_OBJECT_START_X - 1);
        EXPECT_TRUE(near(seen, seen.first, DEMO_OBJECT_START_Y)) << seen.second;
        int st = 0;
        ASSERT_TRUE(window_test::close_and_wait(r.child, kTitle, &st)) << "still running";
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << r.err();
        // The run the window started again may have finished too: its place is the one saved.
        first_x = last_object(r.out()).first;
    }
    {
        SCOPED_TRACE("second run: no key");
        ProgramRun r;
        start(r, cards.path().string());
        ASSERT_GT(r.child.pid, 0);
        Image png;
        ASSERT_TRUE(wait_for([&] { return window_test::load_png(r.shot, png); }, 120)) << r.err();
        const auto seen = find_object(png);
        EXPECT_TRUE(near(seen, first_x, DEMO_OBJECT_START_Y)) << seen.first << "," << seen.second;
        ASSERT_TRUE(wait_for([&] { return r.out().find(DEMO_SAVE_TEXT " written run") != std::string::npos; }, 180))
            << r.out();
        // The first run's last save was loaded.
        const std::string out = r.out();
        const size_t at = out.find(DEMO_SAVE_TEXT " loaded run ");
        ASSERT_NE(at, std::string::npos) << out;
        const std::string line = out.substr(at, out.find('\n', at) - at);
        EXPECT_TRUE(line.ends_with(" object " + std::to_string(first_x) + "," + std::to_string(DEMO_OBJECT_START_Y)))
            << line;
        int st = 0;
        ASSERT_TRUE(window_test::close_and_wait(r.child, kTitle, &st)) << "still running";
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << r.err();
    }
}
