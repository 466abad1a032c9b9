// The demo's picture: the demo under the open BIOS in the guest runner, stopped at chosen
// frames and at its end, translated and interpreted (--written: its translation disowned, so
// the runtime interprets it). Both runs must end in the same state with the same VRAM, and the
// displayed frame must match the golden PNG in tests/demo/golden pixel for pixel.
//
// The goldens were made by our software renderer and checked by eye. To remake them after a
// deliberate change of the demo's scene or of the drawing rules, run
//   KV_UPDATE_GOLDEN=1 build/bin/test_demo --gtest_filter='DemoFrames.*'
// look at the new PNGs in tests/demo/golden and commit them.
#include <gtest/gtest.h>
#include <stb_image.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/demo/program_run.h"
#include "tests/support/shell.h"
#include "tests/support/temp_dir.h"

namespace {

struct Shot {
    int status = -1;
    std::string json, err, vram, png;
};

// One run of kv_run_demo_openbios; `limit` is empty (run to the end) or "--frames N".
Shot run_demo(const TempDir& dir, const std::string& limit, bool interp) {
    const std::string tag = (interp ? "interp" : "translated") + std::string(limit.empty() ? "_end" : "_cut");
    const std::string vram = (dir / (tag + ".vram")).string(), png = (dir / (tag + ".png")).string(),
                      err = (dir / (tag + ".err")).string();
    const std::string cmd = std::string("cd '") + dir.path().string() + "' && " + KV_BINARY_DIR +
                            "/bin/kv_run_demo_openbios --bios " + KV_OPENBIOS_ROM + " --exe " + KV_DEMO_EXE +
                            (interp ? " --written " : " ") + limit + " --dump-vram '" + vram + "' --dump-frame '" + png +
                            "' 2>'" + err + "'";
    Shot s;
    const ShellRun sh = run_shell(cmd);
    s.status = sh.status;
    s.json = sh.out;
    s.err = TempDir::read(err);
    s.vram = TempDir::read(vram);
    s.png = png;
    return s;
}

// Where two VRAM dumps first differ, as text.
std::string first_difference(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size());
    for (size_t i = 0; i + 1 < a.size(); i += 2)
        if (a[i] != b[i] || a[i + 1] != b[i + 1])
            return "first at pixel (" + std::to_string(i / 2 % 1024) + ", " + std::to_string(i / 2 / 1024) + ")";
    return "none";
}

struct Image {
    int w = 0, h = 0;
    std::string rgb;
};

Image load_png(const std::string& path) {
    Image img;
    int n = 0;
    unsigned char* px = stbi_load(path.c_str(), &img.w, &img.h, &n, 3);
    if (px) img.rgb.assign(reinterpret_cast<const char*>(px), size_t(img.w) * size_t(img.h) * 3);
    stbi_image_free(px);
    return img;
}

void check_golden(const std::string& made, const char* name) {
    const std::string golden = std::string(KV_SOURCE_DIR) + "/tests/demo/golden/" + name;
    if (const char* u = std::getenv("KV_UPDATE_GOLDEN"); u && u[0] == '1') {
        std::FILE* f = std::fopen(golden.c_str(), "wb");
        ASSERT_NE(f, nullptr) << golden;
        const std::string bytes = TempDir::read(made);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        return;
    }
    const Image want = load_png(golden), got = load_png(made);
    ASSERT_FALSE(want.rgb.empty()) << "cannot read " << golden;
    ASSERT_FALSE(got.rgb.empty()) << "cannot read " << made;
    ASSERT_EQ(got.w, want.w);
    ASSERT_EQ(got.h, want.h);
    size_t wrong = 0;
    for (size_t i = 0; i < want.rgb.size(); i += 3) wrong += want.rgb.compare(i, 3, got.rgb, i, 3) != 0;
    EXPECT_EQ(wrong, 0u) << "pixels that differ from " << golden;
}

}  // namespace

TEST(DemoFrames, TranslatedAndInterpretedDrawTheSameGoldenFrames) {
    struct Case {
        const char* limit;
        const char* golden;
    };
    const Case cases[] = {
        {"--frames 5", "demo_frame_5.png"},    // the bar round the masked panel
        {"--frames 33", "demo_frame_33.png"},  // the bar half over it
        {"", "demo_last.png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.golden);
        TempDir dir;
        const Shot t = run_demo(dir, c.limit, false), i = run_demo(dir, c.limit, true);
        ASSERT_EQ(t.status, 0) << t.err;
        ASSERT_EQ(i.status, 0) << i.err;
        const std::string interpreted = "instructions through the path for written code";
        EXPECT_EQ(t.err.find(interpreted), std::string::npos) << t.err;
        EXPECT_NE(i.err.find(interpreted), std::string::npos) << i.err;
        EXPECT_EQ(t.json, i.json) << "registers, cycles and RAM";
        ASSERT_EQ(t.vram.size(), 1024u * 512u * 2u);
        EXPECT_TRUE(t.vram == i.vram) << "VRAM differs: " << first_difference(t.vram, i.vram);
        EXPECT_EQ(TempDir::read(t.png), TempDir::read(i.png));
        check_golden(t.png, c.golden);
    }
}

// The program's headless run writes the frame shown when the game ended: the demo's last frame,
// the same picture as in the runner. A file that cannot be written fails the run with a word.
TEST(DemoFrames, TheProgramWritesItsLastFrame) {
    TempDir dir;
    const std::string png = (dir / "last.png").string();
    const demo_test::ProgramRun r = demo_test::run_program({"--dump-frame", png}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("kelvaroth demo: frames done"), std::string::npos) << r.out;
    check_golden(png, "demo_last.png");

    const std::string bad = (dir / "no such folder" / "last.png").string();
    const demo_test::ProgramRun f = demo_test::run_program({"--dump-frame", bad}, dir.path());
    EXPECT_EQ(f.status, 1);
    EXPECT_NE(f.err.find("kelvaroth: --dump-frame " + bad + ": cannot write the image"), std::string::npos) << f.err;
    EXPECT_NE(f.out.find("kelvaroth demo: frames done"), std::string::npos) << "the game itself ran to its end";
}
