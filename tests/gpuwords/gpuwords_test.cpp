/*
 * Checks the GPU word-list parser in process and the command-line tool built on it from outside.
 * The parser test compares words, the refused line and the presence of a reason against a table.
 * The tool tests write a word list into a temporary directory, run the executable through the
 * shell, then look at its exit status, its error text and the two PNG images it leaves there.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <stb_image.h>

#include "tests/support/temp_dir.h"
#include "tools/gpuwords/gpuwords.h"

namespace {

using kv::gpuwords::Word;

struct ParseCase {
    const char* text;
    int bad_line;  // 0: accepted
    std::vector<Word> words;
};

TEST(GpuWordsParse, CasesTable) {
    const ParseCase cases[] = {
        {"", 0, {}},
        {"# only a comment\n\n   \n", 0, {}},
        {"gp0 020000FF\ngp1 08000001\n", 0, {{0, 0x020000FFu}, {1, 0x08000001u}}},
        {"  GP0\t0xdeadBEEF   # trailing comment\r\n", 0, {{0, 0xDEADBEEFu}}},
        {"gp1 5", 0, {{1, 5u}}},  // no final newline, short word
        {"gp0 02000000\ngp2 00000000\n", 2, {{0, 0x02000000u}}},
        {"gp0\n", 1, {}},
        {"gp0 123456789\n", 1, {}},
        {"gp0 12G4\n", 1, {}},
        {"gp0 0x\n", 1, {}},
        {"gp00 1\n", 1, {}},
        {"\n# x\ngp1 1 2\n", 3, {}},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<Word> out;
        int line = -1;
        std::string reason;
        const bool ok = kv::gpuwords::parse(c.text, out, &line, &reason);
        EXPECT_EQ(ok, c.bad_line == 0);
        if (!ok) {
            EXPECT_EQ(line, c.bad_line);
            EXPECT_FALSE(reason.empty());
        }
        // Holds for refusals too: words read before the bad line stay in out, as the gp2 case
        // expects its first gp0 word. The assert also keeps the loop below inside both vectors.
        ASSERT_EQ(out.size(), c.words.size());
        for (size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(out[i].port, c.words[i].port);
            EXPECT_EQ(out[i].value, c.words[i].value);
        }
    }
}

struct ToolRun {
    int status;
    std::string err;
};

ToolRun run_tool(const TempDir& dir, const std::string& words) {
    const auto in = dir.write("words.txt", words);
    // The single quotes keep spaces in the paths from splitting arguments; a path holding a single
    // quote would break the command.
    const std::string cmd = std::string(KV_GPUWORDS_EXE) + " '" + in.string() + "' '" + (dir / "vram.png").string() +
                            "' '" + (dir / "display.png").string() + "' 2>'" + (dir / "err.txt").string() + "'";
    const int rc = std::system(cmd.c_str());
    // An abnormal end of the shell gives -1, which matches neither the 0 nor the 1 the tests
    // expect.
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, TempDir::read(dir / "err.txt")};
}

struct Image {
    int w = 0, h = 0;
    std::vector<uint8_t> rgb;
    uint32_t at(int x, int y) const {
        // Rows are packed with three bytes a pixel: (35,3) in a 1024-wide image starts at byte (3
        // * 1024 + 35) * 3 = 9321. Nothing checks the range, so callers assert the size first.
        const uint8_t* p = &rgb[(size_t(y) * w + x) * 3];
        return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
    }
};

Image load(const std::filesystem::path& p) {
    Image img;
    int n = 0;
    // The final 3 forces RGB output whatever the file stores; n receives the file's own channel
    // count.
    uint8_t* data = stbi_load(p.string().c_str(), &img.w, &img.h, &n, 3);
    if (data) {
        img.rgb.assign(data, data + size_t(img.w) * img.h * 3);
        stbi_image_free(data);
    }
    return img;
}

// A red 16 x 16 fill at the origin and a green flat triangle (32,0) (48,0) (32,16).
constexpr const char* kScene =
    "gp1 00000000\n"
    "gp0 E3000000   # draw area from (0,0)\n"
    "gp0 E407FFFF   # to (1023,511)\n"
    "gp0 E5000000\n"
    "gp0 020000FF\ngp0 00000000\ngp0 00100010\n"
    "gp0 2000FF00\ngp0 00000020\ngp0 00000030\ngp0 00100020\n";

TEST(GpuWordsTool, FillAndFlatTriangleReachTheVramImage) {
    TempDir dir;
    const ToolRun r = run_tool(dir, kScene);
    ASSERT_EQ(r.status, 0) << r.err;
    const Image vram = load(dir / "vram.png");
    ASSERT_EQ(vram.w, 1024);
    ASSERT_EQ(vram.h, 512);
    struct Px {
        int x, y;
        uint32_t rgb;
    };
    // The slanted edge is x + y = 48 and is itself not drawn: (47,0) and (32,15) sum to 47 and are
    // green, (48,0) and (32,16) stay black. The fill likewise stops before x = 16 and y = 16.
    const Px cases[] = {
        {0, 0, 0xFF0000},   {15, 15, 0xFF0000}, {16, 0, 0x000000},  {0, 16, 0x000000},
        {32, 0, 0x00FF00},  {35, 3, 0x00FF00},  {47, 0, 0x00FF00},  {48, 0, 0x000000},
        {46, 14, 0x000000}, {32, 15, 0x00FF00}, {32, 16, 0x000000}, {31, 5, 0x000000},
    };
    for (const Px& c : cases) EXPECT_EQ(vram.at(c.x, c.y), c.rgb) << c.x << "," << c.y;

    const Image display = load(dir / "display.png");
    ASSERT_GT(display.w, 0);
    ASSERT_GT(display.h, 0);
    // Full red is 31 in five bits, and 31 << 3 is 0xF8, while the VRAM image shows the same pixel
    // as 0xFF.
    EXPECT_EQ(display.at(0, 0), 0xF8u << 16);  // the display model's plain 5-to-8-bit red
}

TEST(GpuWordsTool, RefusesWhatItCannotRun) {
    struct Case {
        const char* words;
        const char* message;
    };
    const Case cases[] = {
        {"gp0 02000000\n# fine\ngp3 00000000\n", "words.txt:3:"},
        {"gp0 zz\n", "words.txt:1:"},
        // A word the GPU stops on ends the run with the GPU's own message, not a crash.
        {"gp0 1F000000\n", "GPU GP0 unimplemented command 0x1F"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words);
        // A fresh directory for each case, so a display.png found below can only come from this
        // run.
        TempDir dir;
        const ToolRun r = run_tool(dir, c.words);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(dir / "display.png"));
    }
}

}  // namespace
